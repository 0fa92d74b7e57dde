// The commit server's side of the records its edge servers keep here:
// names (clients, labels, streams, branches), global locks of opened files
// and exclusive-open reservations. Each look-up and write runs under one
// lock set, so two edges racing for one name get one "added" and one
// "exists". The request side checks the caller and sends the answer.
#pragma once

#include <functional>
#include <vector>

#include "schema/dmrrows.h"
#include "support/error.h"

class DbArray;
class Dm;

enum class DmEdgeOutcome { Added, Exists, Removed, Missing, Refused };

// Writes a domain row and its views. A name held by a domain of another
// type is left (Exists), so without replace is one bound to another
// server; with replace mayReplace decides on the stored row, and Refused
// leaves it (stored tells whose it is). views/changeViews are written when
// writeViews.
DmEdgeOutcome DmEdgeAddDomain(Dm &dm, DmrDomain &row, bool replace, bool writeViews, DbArray &views,
                              DbArray *changeViews, const std::function<bool(const DmrDomain &)> &mayReplace,
                              DmrDomain &stored, Error *e);

// Deletes the stored domain of row's name and type with its views. owns
// decides on the stored row; Refused leaves it (stored tells whose it is).
DmEdgeOutcome DmEdgeDelDomain(Dm &dm, const DmrDomain &row, const std::function<bool(const DmrDomain &)> &owns,
                              DmrDomain &stored, Error *e);

// The revisions a change holds (db.revcx).
int DmEdgeChangeRevisions(Dm &dm, int change, Error *e);

// Global locks of one workspace's opened files. A file locked by another
// workspace or user is a conflict (reported through conflict, which may
// stop the call by returning false before anything is written); the rest
// are locked, or unlocked, each row's failure reported through rowError.
void DmEdgeGlobalLocks(Dm &dm, const StrPtr &client, const StrPtr &user, bool lock, const std::vector<DmrWorking> &rows,
                       const std::function<bool(const DmrWorking &, const DmrLocks &held)> &conflict,
                       const std::function<void(Error *)> &rowError, Error *e);

// Exclusive-open rows of a workspace and user for files; with enforce a
// file held by another workspace stops the call: its index, else -1.
int DmEdgeExclusive(Dm &dm, const std::vector<StrBuf> &files, const StrPtr &client, const StrPtr &owner, bool lock,
                    bool enforce, Error *e);

// A shelf's stream spec sent by an edge (its db.templatesx and
// db.bodtextsx rows): while a DmEdgeSpecCapture lives, the rows a replay
// brings are kept apart; DmEdgeWriteReceivedSpec writes those of the change
// and drops the rest. DmEdgeDeleteShelvedSpec removes a shelf's spec rows.
class DmEdgeSpecCapture {
public:
    explicit DmEdgeSpecCapture(Dm *dm);
    ~DmEdgeSpecCapture();
    DmEdgeSpecCapture(const DmEdgeSpecCapture &) = delete;
    DmEdgeSpecCapture &operator=(const DmEdgeSpecCapture &) = delete;

private:
    Dm *dm;
};
void DmEdgeWriteReceivedSpec(Dm *dm, int change, Error *e);
void DmEdgeDeleteShelvedSpec(Dm *dm, int change, Error *e);
