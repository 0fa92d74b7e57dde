// The files of one change for the change reports: the revisions of a
// submitted change (file order) and the opened files of a pending one,
// each left out when the access map (or the limit map, when given) does
// not map it. max 0: all.
#pragma once

#include <functional>
#include <vector>

#include "schema/dmrrows.h"
#include "support/error.h"

class DbArray;
class DbTable;
class Dm;
class ViewMap;

void DmChangeRevisions(DbTable *revcx, DbTable *rev, int change, ViewMap *access, ViewMap *limit, int max,
                       std::vector<DmrRev> &out, Error *e);
void DmChangeOpened(DbTable *working, const DmrChange &change, ViewMap *access, ViewMap *limit, int max,
                    std::vector<DmrWorking> &out, Error *e);
// The same rows streamed: each is handed to each as it is read (it may
// take the row's contents); each returns false to stop.
void DmEachChangeRevision(DbTable *revcx, DbTable *rev, int change, ViewMap *access, ViewMap *limit, int max,
                          const std::function<bool(DmrRev &)> &each, Error *e);
void DmEachChangeOpened(DbTable *working, const DmrChange &change, ViewMap *access, ViewMap *limit, int max,
                        const std::function<bool(DmrWorking &)> &each, Error *e);
// The shelved revisions of a change in depot-file order: its db.workingx
// rows under "//change/" joined with their db.revsh rows (each as stored;
// with opened, also the shelf's opened-file row of each).
void DmShelvedRevisions(DbTable *workingx, DbTable *revsh, int change, ViewMap *access, ViewMap *limit, int max,
                        std::vector<DmrRev> &out, std::vector<DmrWorking> *opened, Error *e);
// The same over a shelf read into memory (the captured rows of db.workingx
// and db.revsh) instead of this server's tables.
void DmShelvedRevisions(const DbArray &workingx, const DbArray &revsh, int change, ViewMap *access, ViewMap *limit,
                        int max, std::vector<DmrRev> &out, std::vector<DmrWorking> *opened, Error *e);
// The revision before r of its file (RErev 0 when none).
void DmPriorRevision(DbTable *rev, const DmrRev &r, DmrRev &prior, Error *e);

// Whether a change's revisions are a task stream's, kept in db.revtx: the
// workspace works in a task stream, the change is submitted and its root
// lies in that stream.
bool DmInOverlay(const Dm &dm, const DmrChange &change);
// The revisions of a task stream's change in file order, read from
// db.revtx under the stream's paths (that table has no change index).
void DmOverlayRevisions(DbTable *revtx, const StrPtr &stream, int change, ViewMap *access, ViewMap *limit, int max,
                        std::vector<DmrRev> &out, Error *e);
// The same for many changes in one scan: into gives the list a change's
// revisions go to, or null for a change not wanted; max applies per list.
void DmOverlayRevisions(DbTable *revtx, const StrPtr &stream, const std::function<std::vector<DmrRev> *(int)> &into,
                        ViewMap *access, ViewMap *limit, int max, Error *e);
