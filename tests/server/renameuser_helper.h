// A server root with one user named in every table that records users,
// and a dump of those tables, for the renameuser tests.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/server/login_helper.h"

// Rows naming the user in the 22 tables (and a few that must stay:
// a subgroup entry, a group's protection line, job fields other than
// "User"). copies: how many opened files, reviews and monitor rows.
void PutUserEverywhere(AuthServer &s, const std::string &user, int copies = 1);
// Every row of the 22 tables as text, table by table; a user row shows
// its password's digest, not its stored form.
std::map<std::string, std::vector<std::string>> DumpUserTables(const std::string &root);
// How many rows of the dump name the user.
int Mentions(const std::map<std::string, std::vector<std::string>> &dump, const std::string &user);
