/*
 * Gathers the changes a user can submit again and hands them out from memory. The constructor
 * collects unsubmitted shelves, then stashed tangent changes, and sorts both into one list by
 * change number. Next moves through that list, and Current, CurrentFresh, Accumulate and
 * ReopenDeletedAsAdd all act on the row it returned last, so they have no row to work on before
 * the first Next. The mark and the accumulated copies are separate walks that leave the main
 * position alone.
 */
#include "dmc/submit/dmresubmit.h"

#include <algorithm>
#include <memory>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmscan.h"
#include "dm/dmservices.h"
#include "dmc/reports/dmreportmsg.h"
#include "dmc/submit/dmsubmitint.h"
#include "dmc/submit/msgdmresubmit.h"
#include "schema/dbpipedb.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabnumbers.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

enum { CH_SHELVED = 0x02, CH_UNSUBMITTED = 0x20, DEPOT_STREAM = 3, STASH_TANGENT = 1 };

// Gates most of the debug output here; one message about damaged data is printed regardless.
bool Dvcs() { return Tunables::Get(DT_DVCS) >= 1; }

}   // namespace

const ErrorId *UnsubmittedShelvesSelector::Reason() { return &MsgDmReport::NoSuchChange; }

// Both status bits are required: 0x22 qualifies, 0x02 alone does not. SCompare gives 0 for equal
// names, hence the negation.
int UnsubmittedShelvesSelector::Select(const void *row) {
    const DmrChange &c = *static_cast<const DmrChange *>(row);
    return (c.CHstatus & CH_SHELVED) && (c.CHstatus & CH_UNSUBMITTED) && !StrPtr::SCompare(c.CHuser, user);
}

DmResubmitData::DmResubmitData(DmFileArgs &a, DmServices *s, Dm *d, Error *e) : dm(d), services(s), args(a) {
    FindUnsubmittedShelves(e);
    if (!e->Test()) FindTangents(e);
    // Stable, so a shelf stays ahead of a tangent with the same change number. The sort also runs
    // after an error, when the list may be incomplete.
    std::stable_sort(list.begin(), list.end(), [](const DmpResubmitChange &x, const DmpResubmitChange &y) {
        return x.change.CHchange < y.change.CHchange;
    });
}

// Takes each matching change and looks at a single shelved file to learn which kind of depot it
// lies in. Any error ends the search with the rows found so far still in the list.
void DmResubmitData::FindUnsubmittedShelves(Error *e) {
    DmCaller *caller = args.Caller();
    DbLockSet ls(dm->Env(), caller);
    DbPipeSelect changes(new DbPipeDb(&ls, TBL_CHANGEX, DbLockSet::PEEK, 0),
                         new UnsubmittedShelvesSelector(caller->user.USuser));
    DbTable *wx = ls.GetDb(TBL_WORKINGX, DbLockSet::READ);
    if (!ls.Lock(e)) return;

    int streamChanges = 0, classicChanges = 0;
    DmpResubmitChange row;
    while (!e->Test() && changes.Fetch(&row.change, e)) {
        StrBuf prefix;
        // Shelved files are stored under the change number in place of a client name, so change 42
        // is found with "//42/". The closing slash keeps 42 from matching 420.
        prefix << "//" << row.change.CHchange << "/";
        DmrWorking shelved;
        bool found = false;
        DmScanPrefix(
            wx, &DmrWorking::WOcfile, prefix,
            [&](DmrWorking &w) {
                shelved = w;
                found = true;
                // Stops the scan: one file is enough to represent the change.
                return false;
            },
            e);
        if (e->Test()) break;
        if (!found) {
            e->Set(MsgDmResubmit::NoShelvedFiles) << FmtChangeTitleLower(row.change.CHchange);
            break;
        }
        if (services && services->DepotType(shelved.WOdfile) == DEPOT_STREAM) {
            streamChanges++;
            services->StreamFromPath(shelved.WOdfile, row.stream);
            // One file can stand for all because the change's root is compared with its stream.
            // For a file in "//ace/main", a root of "//ace/..." does not begin with the stream, so
            // the change reaches beyond it and is refused.
            if (StrPtr::SCompareN(row.stream, row.change.CHroot)) {
                e->Set(MsgDmResubmit::MultipleStreams) << StrNum(row.change.CHchange);
                break;
            }
            if (Dvcs())
                DebugPrintf("Since change contains %s,  it's in stream %s\n", shelved.WOdfile.Text(),
                            row.stream.Text());
        } else {
            classicChanges++;
        }
        if (Dvcs()) DebugPrintf("Resubmittable change: %d\n", row.change.CHchange);
        row.kind = DmpResubmitChange::UNSUBMITTED;
        list.push_back(row);
        // A fresh row keeps this change's stream from showing up on a following classic one.
        row = DmpResubmitChange();
    }
    // Only shelves are counted here; tangent changes do not take part in the mix test.
    if (!e->Test() && streamChanges && classicChanges) e->Set(MsgDmResubmit::MixedDepots);
}

// Lists the client's tangent stashes into memory, then reads each one's change and its first
// revision, which supplies the stream.
void DmResubmitData::FindTangents(Error *e) {
    DmCaller *caller = args.Caller();
    DbArray stashes(*GetSchemas().stash);
    dm->ListStashes(caller->client.DOname, STASH_TANGENT, stashes, e);
    if (e->Test()) return;

    DbLockSet ls(dm->Env(), caller);
    DbTable *changes = ls.GetDb(TBL_CHANGE, DbLockSet::READ);
    DbTable *revcx = ls.GetDb(TBL_REVCX, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    for (int i = 0; i < stashes.Count() && !e->Test(); i++) {
        DmpResubmitChange row;
        row.stash = *(const DmrStash *)stashes.Get(i);
        row.change.CHchange = row.stash.SSchange;
        // Only the number is filled in as the key and Get supplies the rest. A false result
        // without an error means the change does not exist, and the stash is skipped.
        if (!changes->Get(&row.change, e)) {
            if (e->Test()) return;
            // Written whatever the level: a stash without its change is
            // damage an administrator should see in the log.
            DebugPrintf("Damaged tangent? id %s client %s type %d seq %d change %d\n", row.stash.SSid.Text(),
                        row.stash.SSclient.Text(), row.stash.SStype, row.stash.SSseq, row.stash.SSchange);
            continue;
        }
        if (Dvcs()) DebugPrintf("Resubmittable tangent: %d\n", row.change.CHchange);
        DmrRevCx pos;
        pos.RXchange = row.change.CHchange;
        DbCursor c(revcx);
        c.Position(&pos);
        DmrRevCx first;
        // The cursor starts at the first row at or after the key, so a change without revisions
        // would yield a row of a later change: 42 could land on 43. Comparing the number rules
        // that out. When no stream depot is found, the stream stays empty.
        if (c.Next(&first, e) && first.RXchange == row.change.CHchange && services &&
            services->DepotType(first.RXdfile) == DEPOT_STREAM)
            services->StreamFromPath(first.RXdfile, row.stream);
        if (e->Test()) return;
        row.kind = DmpResubmitChange::TANGENT;
        list.push_back(std::move(row));
    }
}

// The position is one past the current row, so 0 means that nothing was fetched yet. At the end it
// stays put, and Current goes on returning the last row. The pointers stay valid for the life of
// the object because the list does not change size after construction.
const DmpResubmitChange *DmResubmitData::Next(Error *) {
    if (position >= (int)list.size()) return nullptr;
    return &list[position++];
}

const DmpResubmitChange *DmResubmitData::Current(Error *) { return position ? &list[position - 1] : nullptr; }

// Overwrites the change in the list itself, so later calls of Current see the new columns too. If
// the read fails, the old ones stay. The stash, stream and kind are not read again.
const DmpResubmitChange *DmResubmitData::CurrentFresh(Error *e) {
    if (!position) return nullptr;
    DmpResubmitChange &row = list[position - 1];
    DmrChange fresh;
    if (!dm->GetChange(row.change.CHchange, fresh, 0, e)) return nullptr;
    row.change = fresh;
    return &row;
}

// Starts with the marked row itself: after two calls of Next, MarkCurrent stores 1 and the second
// row comes back first. A mark set before any Next is -1 and yields nothing.
const DmpResubmitChange *DmResubmitData::NextFromMark() {
    if (mark < 0 || mark >= (int)list.size()) return nullptr;
    return &list[mark++];
}

void DmResubmitData::Describe(const DmpResubmitChange &row, Error *e) const {
    StrBuf desc;
    desc << " '" << DmvShortenDesc(row.change.CHdesc, 32) << "'";
    e->Set(MsgDmResubmit::Describe) << FmtChangeTitle(row.change.CHchange) << DmvFmtDate(row.change.CHdate)
                                    << row.change.CHuser << row.change.CHclient << desc;
}

void DmResubmitData::Accumulate(Error *e) {
    const DmpResubmitChange *row = Current(e);
    if (!row) {
        DebugPrintf("THERE WAS NO CHANGE TO ACCUMULATE\n");
        return;
    }
    accumulating = true;
    // Stores a copy, so a later CurrentFresh does not alter it.
    accumulated.push_back(*row);
}

// The pointer holds only until the next Accumulate, which may move the vector's storage.
const DmpResubmitChange *DmResubmitData::NextAccumulated() {
    if (!accumulating || accumulatedPosition >= accumulated.size()) return nullptr;
    return &accumulated[accumulatedPosition++];
}

// Works in two phases: the rows to change are chosen under read locks, and the inner scope
// releases these before PutWorking writes.
void DmResubmitData::ReopenDeletedAsAdd(EntityLocks *locks, Error *e) {
    const DmpResubmitChange *row = Current(e);
    if (!row) return;
    DmCaller *caller = args.Caller();
    const int change = row->change.CHchange;
    std::vector<DmrWorking> reopen;
    {
        DbLockSet ls(dm->Env(), caller);
        DbTable *working = ls.GetDb(dm->WorkingTable(), DbLockSet::READ);
        DbTable *hx = ls.GetDb(TBL_REVHX, DbLockSet::READ);
        DbTable *dx = ls.GetDb(TBL_REVDX, DbLockSet::READ);
        if (!ls.Lock(e)) return;
        std::vector<DmrWorking> opened = DmRowsWithPrefix(working, &DmrWorking::WOcfile, caller->clientPrefix, e);
        if (e->Test()) return;
        // Puts the rows, and so the later writes, in depot path order instead of client path
        // order.
        std::stable_sort(opened.begin(), opened.end(), [](const DmrWorking &x, const DmrWorking &y) {
            return StrPtr::SCompare(x.WOdfile, y.WOdfile) < 0;
        });
        for (DmrWorking &w : opened) {
            // The prefix scan covers all the client's open files, so those of other changes or
            // users are passed over here.
            if (w.WOchange != change || StrPtr::SCompare(w.WOclient, caller->client.DOname) ||
                StrPtr::SCompare(w.WOuser, caller->user.USuser))
                continue;
            if (DmActionAdds(w.WOaction) || DmActionDeletes(w.WOaction)) continue;
            DmrRev head;
            // False without an error means that the file has no head revision; it is left as it
            // was opened.
            if (!DmSubmitInt::Head(hx, dx, nullptr, w.WOdfile, head, e)) {
                if (e->Test()) return;
                continue;
            }
            if (!DmActionDeletes(head.REaction)) continue;
            // The file is now an add on top of the deletion: if the head was deleted at revision
            // 5, the have revision becomes 0 and the working revision 5.
            w.WOaction = ActAdd;
            w.WOhrev = 0;
            w.WOwrev = head.RErev;
            reopen.push_back(w);
        }
    }
    for (const DmrWorking &w : reopen) {
        dm->PutWorking(w, locks, 0, e);
        if (e->Test()) return;
    }
}
