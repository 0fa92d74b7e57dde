// DmResubmitData: the changes of the caller that wait to be submitted
// again, in change order: the user's unsubmitted shelves and the changes
// the tangent command stashed for the client. The resubmit command walks
// them one at a time; submit only asks whether there are any.
//
// The list is read under read and peek locks released before the
// constructor returns; the walk, the mark and the accumulated list work in
// memory only.
#pragma once

#include <vector>

#include "schema/dbpipeselect.h"
#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/strbuf.h"

class Dm;
class DmFileArgs;
class DmServices;
class EntityLocks;

struct DmpResubmitChange {
    enum { UNSUBMITTED = 1, TANGENT = 2 };
    DmrChange change;
    DmrStash stash;
    StrBuf stream;   // the stream the change lies in, empty in a classic depot
    int kind = 0;
};

// Changes that are unsubmitted shelves of one user.
class UnsubmittedShelvesSelector : public DbPipeSelector {
public:
    explicit UnsubmittedShelvesSelector(const StrPtr &name) : user(name) {}
    const ErrorId *Reason() override;
    int Select(const void *row) override;

private:
    StrBuf user;
};

class DmResubmitData {
public:
    DmResubmitData(DmFileArgs &args, DmServices *services, Dm *dm, Error *e);
    DmResubmitData(const DmResubmitData &) = delete;
    DmResubmitData &operator=(const DmResubmitData &) = delete;

    int Count() const { return (int)list.size(); }
    const DmpResubmitChange *Next(Error *e);
    const DmpResubmitChange *Current(Error *e);
    // Current, its change columns read again from db.change.
    const DmpResubmitChange *CurrentFresh(Error *e);

    void ResetMark() { mark = 0; }
    void MarkCurrent() { mark = position - 1; }
    const DmpResubmitChange *NextFromMark();

    // "change N on date by user@client 'description'" as an info message.
    void Describe(const DmpResubmitChange &row, Error *e) const;

    void Accumulate(Error *e);
    const DmpResubmitChange *NextAccumulated();
    void ClearAccumulated() { accumulated.clear(); }

    // The current change's files opened for edit (or another non-adding,
    // non-deleting action) whose head revision was deleted are reopened
    // for add at that revision.
    void ReopenDeletedAsAdd(EntityLocks *locks, Error *e);

private:
    void FindUnsubmittedShelves(Error *e);
    void FindTangents(Error *e);

    std::vector<DmpResubmitChange> list;
    int position = 0;
    int mark = 0;
    std::vector<DmpResubmitChange> accumulated;
    bool accumulating = false;
    size_t accumulatedPosition = 0;
    Dm *dm;
    DmServices *services;
    DmFileArgs &args;
};
