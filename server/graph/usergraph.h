// The graph command's sub-commands and what they share.
#pragma once

#include "support/error.h"
#include "support/strbuf.h"

class Rh;

// The service check (read metadata) and the command gate; true when the
// command must end.
bool GraphGate(Rh *rh, Error *e);
// Whether the user may read the repository; else "%repo% - access denied.".
bool GraphCanRead(Rh *rh, const StrPtr &repo, const StrPtr &user, Error *e);
// The repository exists and the user may read it.
bool GraphReadableRepo(Rh *rh, const StrPtr &repo, const StrPtr &user, Error *e);

class RhArgs;
// repo --create-index or --drop-index (the flags taken out of args).
void RhRepoIndex(Rh *rh, RhArgs &args, bool create, bool drop, Error *e);

// Each takes the command's arguments, the sub-command word first.
void GraphLsTree(Rh *rh, Error *e);
void GraphShowRef(Rh *rh, Error *e);
void GraphRevList(Rh *rh, Error *e);
void GraphLog(Rh *rh, Error *e);
void GraphFindBase(Rh *rh, Error *e);
void GraphFindBranches(Rh *rh, Error *e);
void GraphPackObjectsCmd(Rh *rh, Error *e);
void GraphLfsFetch(Rh *rh, Error *e);
void GraphLfsStat(Rh *rh, Error *e);
void GraphTagCmd(Rh *rh, Error *e);
void GraphTagsCmd(Rh *rh, Error *e);
// collect, fork-repo, verify, submodule and pack-info (server/graph/usergraphmaint.cc).
void GraphCollect(Rh *rh, Error *e);
void GraphForkRepo(Rh *rh, Error *e);
void GraphVerify(Rh *rh, Error *e);
void GraphSubmodule(Rh *rh, Error *e);
void GraphPackInfo(Rh *rh, Error *e);
// The server lock that keeps collection and stored-but-unreferenced
// objects apart: a command that stores graph objects holds it shared
// until its references are written, collect exclusively; released with
// the command's other locks.
bool GraphObjectsLock(Rh *rh, bool exclusive, Error *e);
void GraphReceivePackCmd(Rh *rh, Error *e);
void GraphUpdateRefCmd(Rh *rh, Error *e);
void GraphLfsPushCmd(Rh *rh, Error *e);
