// Repository selection by name patterns for file arguments: a repository
// matches when its name followed by "/...", or its name without ".git"
// followed by "/...", meets the name map's left side.
#pragma once

#include "support/error.h"

class DbArray;
class Dm;
class ViewMap;
struct DmrRepo;

bool DmRepoNameMatches(const DmrRepo &r, ViewMap &names);
// The rows of db.repo that match, in key order; 0 when db.repo is empty.
int DmReposMatching(Dm &dm, DbArray &out, ViewMap &names, Error *e);
void DmMatchRepos(const DbArray &in, DbArray &out, ViewMap &names);
