/*
 * Gathers the opened files of a graph workspace that one file argument reaches, for listing,
 * reverting or reopening. The constructors do the work: they read the rows, sort them by depot
 * path, apply the change filter or plan the change, and leave the result in rows, which stays
 * empty when a read fails. The caller therefore tests the error first, then walks Next and passes
 * the rows to Report; ReportNoRows speaks only when nothing was collected. Revert and reopen share
 * OwnRows and ReadLocks, while a listing wider than the caller's own workspace goes through
 * DmScanOpenedGraph.
 */
#include "dmc/graph/dmopenedgraph.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "db/env.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmscan.h"
#include "dm/graph/dmgraphpipe.h"
#include "dm/pipes/dmpipeclient.h"
#include "map/viewmap.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"

namespace {

// Bit of WOtype that makes Report choose the *exclusive* message for a row that is not locked.
constexpr int TypeExclusive = 0x40;

bool Same(const StrPtr &a, const StrPtr &b) { return !StrPtr::SCompare(a, b); }

// Change 0 is the default changelist: 0 gives "default change", 12 gives "change 12".
StrBuf ChangeText(int change) {
    StrBuf out;
    if (change) out << "change " << change;
    else out << "default change";
    return out;
}

// Rows of several clients can share a depot file, so the client name breaks the tie and keeps the
// listing order fixed.
void SortByDepotFile(std::vector<DmrWorkingG> &rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const DmrWorkingG &a, const DmrWorkingG &b) {
        const int c = StrPtr::SCompare(a.WOdfile, b.WOdfile);
        return c ? c < 0 : StrPtr::SCompare(a.WOclient, b.WOclient) < 0;
    });
}

// The caller's own opened rows the argument reaches, in depot order.
std::vector<DmrWorkingG> OwnRows(DmFileArgs &args, Error *e) {
    std::vector<DmrWorkingG> out;
    Dm *dm = args.GetDm();
    DmCaller *caller = args.Caller();
    DbLockSet ls(dm->Env(), caller);
    // The pipe is tied to the lock set before Lock, and rows are fetched only once Lock has
    // succeeded. Being declared after ls, the pipe is also destroyed before it.
    std::unique_ptr<DbPipe> wp(DmOpenWorkingPipe(ls, args, 1, 0, TBL_WORKINGG));
    if (!ls.Lock(e)) return out;
    DmrWorkingG w;
    while (wp->Fetch(&w, e)) {
        // Only the client is compared, not the user: a row another user opened in this workspace
        // is kept. Own and the reopen plan depend on that.
        if (Same(w.WOclient, caller->ClientName())) out.push_back(std::move(w));
        // w may just have been moved from, so it is reset before the next Fetch fills it.
        w = DmrWorkingG();
    }
    // A scan that failed midway must not pass for a complete, shorter list.
    if (e->Test()) out.clear();
    SortByDepotFile(out);
    return out;
}

// The workspace's lock row of each opened row; false (with the out of
// sync error) when one has none.
template <class Row>
bool ReadLocks(Dm *dm, std::vector<Row> &rows, Error *e) {
    // Works for the revert and the reopen rows alike, as both have a work and a locks member. The
    // depot file and the client form the key, and Get completes r.locks in place.
    DbLockSet ls(dm->Env());
    DbTable *lt = ls.GetDb(TBL_LOCKSG, DbLockSet::READ);
    if (!ls.Lock(e)) return false;
    for (Row &r : rows) {
        r.locks.LOdfile.Set(r.work.WOdfile);
        r.locks.LOclient.Set(r.work.WOclient);
        if (!lt->Get(&r.locks, e)) {
            // Get also returns false on a read error; that error is kept, and OutOfSync is set
            // only when the row is simply absent.
            if (!e->Test()) e->Set(MsgOpenedGraph::OutOfSync);
            return false;
        }
    }
    return true;
}

}   // namespace

void DmScanOpenedGraph(Dm *dm, DmCaller *caller, const StrPtr &client, const std::function<bool(DmrWorkingG &)> &visit,
                       Error *e) {
    StrBuf prefix;
    // The closing slash keeps the client "ws" from also matching paths of "ws2": "//ws/" is no
    // prefix of "//ws2/a".
    if (!client.IsEmpty()) prefix << "//" << client << "/";
    DbLockSet ls(dm->Env(), caller);
    DbTable *wt = ls.GetDb(TBL_WORKINGG, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    DmScanPrefix(wt, &DmrWorkingG::WOcfile, prefix, visit, e);
}

// Picks one of two plans. With no client, user or all option, and no client taken from a change,
// it lists the caller's own workspace; otherwise it scans and filters. Either way the rows are
// then cut down by change and finally by the maximum.
DmOpenedGraphData::DmOpenedGraphData(DmFileArgs &a, const DmOpenedGraphOptions &o, Error *e) : args(a) {
    Dm *dm = args.GetDm();
    DmCaller *caller = args.Caller();
    StrBuf client;
    if (o.client) client.Set(*o.client);
    // A numbered change names its client, which narrows the scan to that workspace. Change 0 has
    // no such record to look up, so by itself it leaves the choice to the own plan.
    if (o.changeGiven && o.change && !o.client) {
        // A change that is not there, or submitted, lists nothing.
        DmrChange ch;
        // A failed lookup ends in this private error, so the user sees the "not opened anywhere"
        // warning and not a lookup failure.
        Error none;
        if (!dm->GetChange(o.change, ch, 1, &none) || (ch.CHstatus & 1)) {
            empty = &MsgOpenedGraph::NotOpenedAnywhere;
            return;
        }
        client.Set(ch.CHclient);
    }
    const bool own = client.IsEmpty() && !o.user && !o.all;
    if (own) client.Set(caller->ClientName());
    // Peeking readers keep one client's rows still with its entity lock.
    std::unique_ptr<DmClientLock> entity;
    // The lock object outlives this if and is held until the constructor returns, so it covers the
    // reads below. It comes after the change lookup, which may supply the client name.
    if (dm->Env()->Peeking() > 1 && !o.all && !client.IsEmpty())
        entity = std::make_unique<DmClientLock>(o.locks, client, e, 0);
    if (e->Test()) return;

    if (own) {
        ownPlan = true;
        ownUser.Set(caller->user.USuser);
        ownClient.Set(caller->ClientName());
        empty = &MsgOpenedGraph::NotOpened;
        rows = OwnRows(args, e);
    } else {
        empty = &MsgOpenedGraph::NotOpenedAnywhere;
        ViewMap *limit = args.ArgLimit();
        DmScanOpenedGraph(
            dm, caller, client,
            [&](DmrWorkingG &w) {
                // Returning true skips the row and goes on; false would end the scan.
                if (o.user && !Same(w.WOuser, *o.user)) return true;
                // The scan selects by the client path, so the client column is compared as well.
                if (!client.IsEmpty() && !Same(w.WOclient, client)) return true;
                if (limit && !limit->Check(0, w.WOdfile)) return true;
                rows.push_back(w);
                return true;
            },
            e);
        if (e->Test()) {
            rows.clear();
            return;
        }
        SortByDepotFile(rows);
    }
    // Must come before the cut to max, so that max counts matching rows only: of five rows with
    // three in change 12, a max of 2 gives the first two of change 12.
    if (o.changeGiven)
        rows.erase(
            std::remove_if(rows.begin(), rows.end(), [&](const DmrWorkingG &w) { return w.WOchange != o.change; }),
            rows.end());
    if (o.max > 0 && (int)rows.size() > o.max) rows.resize((size_t)o.max);
}

bool DmOpenedGraphData::Own(const DmrWorkingG &w) const {
    // Without the own plan no row counts as own, so listing one's own workspace by naming it still
    // prints user and client.
    return ownPlan && Same(w.WOuser, ownUser) && Same(w.WOclient, ownClient);
}

void DmOpenedGraphData::Report(const DmrWorkingG &w, int clientLevel, bool shortForm, int typeFull, Error *e) const {
    const bool own = Own(w);
    // A lock outranks the exclusive type: a row with both is shown as *locked*. The value is the
    // column in the tables below, whose first index is own (0 other, 1 own).
    const int form = (w.WOislocked & 1) ? 0 : (w.WOtype & TypeExclusive) ? 1 : 2;
    static const ErrorId *const longIds[2][3] = {
        {&MsgOpenedGraph::LongOtherLocked, &MsgOpenedGraph::LongOtherExcl, &MsgOpenedGraph::LongOther},
        {&MsgOpenedGraph::LongOwnLocked, &MsgOpenedGraph::LongOwnExcl, &MsgOpenedGraph::LongOwn}};
    static const ErrorId *const shortIds[2][3] = {
        {&MsgOpenedGraph::ShortOtherLocked, &MsgOpenedGraph::ShortOtherExcl, &MsgOpenedGraph::ShortOther},
        {&MsgOpenedGraph::ShortOwnLocked, &MsgOpenedGraph::ShortOwnExcl, &MsgOpenedGraph::ShortOwn}};
    const StrBuf change = ChangeText(w.WOchange);
    const StrPtr &action = DmvFmtAction(w.WOaction, clientLevel);
    if (shortForm) {
        // The values fill the message's placeholders by position, so their order must follow the
        // message text.
        e->Set(*shortIds[own][form]) << w.WOdfile << action << change;
    } else {
        e->Set(*longIds[own][form]) << w.WOdfile << FmtRevSpec(w.WOwrev) << action << change
                                    << DmvFileType::Fmt(w.WOtype, typeFull != 0);
    }
    // The "Other" messages end with two more placeholders than the "Own" ones, filled here for
    // both the short and the long form.
    if (!own) *e << w.WOuser << w.WOclient;
}

void DmOpenedGraphData::ReportNoRows(const StrPtr &arg, Error *e) {
    // Looks at rows and not at the cursor, so it stays silent after Next has handed out the last
    // row.
    if (!rows.empty()) return;
    // Uses the map that matches the plan: ArgLimit is also what the wider scan filtered by.
    DmMapEmptyError(e, ownPlan ? args.LimitMap() : args.ArgLimit(), *empty, &arg, nullptr);
}

DmRevertGraphData::DmRevertGraphData(DmFileArgs &a, bool changeGiven, int change, bool erase, Error *e)
    : args(a), byChange(changeGiven) {
    std::vector<DmrWorkingG> own = OwnRows(args, e);
    if (e->Test()) return;
    for (DmrWorkingG &w : own) {
        if (changeGiven && w.WOchange != change) continue;
        DmpReleaseGraph r;
        r.work = std::move(w);
        // Reads r.work because w has been moved from. An ActAdd row has nothing to go back to, so
        // erase decides between deleted and abandoned; other actions count as reverted.
        r.outcome = r.work.WOaction != ActAdd ? GREVERT_REVERTED : erase ? GREVERT_DELETED : GREVERT_ABANDONED;
        rows.push_back(std::move(r));
    }
    if (rows.empty()) return;
    // One missing lock row fails the whole argument, so no partial revert is handed out.
    if (!ReadLocks(args.GetDm(), rows, e)) {
        rows.clear();
        return;
    }
    // The files of the workspace's own commit: what a reverted file is
    // restored from.
    DmCaller *caller = args.Caller();
    DmGraphPipe pipe(args.GetDm(), args, caller->ClientName(), nullptr, DmGraphRepoPipe::HaveStart, e);
    if (e->Test()) {
        rows.clear();
        return;
    }
    std::map<std::string, DmpGraphRev> files;
    DmpGraphRev rev;
    while (pipe.Fetch(&rev, e)) {
        // Keyed by depot file; if a path came twice, emplace would keep the first.
        files.emplace(rev.REdfile.Text(), rev);
        rev = DmpGraphRev();
    }
    if (e->Test()) {
        rows.clear();
        return;
    }
    for (DmpReleaseGraph &r : rows) {
        auto it = files.find(r.work.WOdfile.Text());
        // A file not found here is no error: its rev simply stays at the defaults.
        if (it != files.end()) r.rev = it->second;
    }
}

void DmRevertGraphData::Report(const DmpReleaseGraph &row, int clientLevel, Error *e) {
    const ErrorId &id = row.outcome == GREVERT_REVERTED  ? MsgOpenedGraph::Reverted
                        : row.outcome == GREVERT_DELETED ? MsgOpenedGraph::Deleted
                                                         : MsgOpenedGraph::Abandoned;
    // Shows the have revision, the one the workspace goes back to, where the opened listing shows
    // the working revision.
    e->Set(id) << row.work.WOdfile << FmtRevSpec(row.work.WOhrev) << DmvFmtAction(row.work.WOaction, clientLevel);
}

void DmRevertGraphData::ReportNoRows(const StrPtr &arg, Error *e) {
    if (!rows.empty()) return;
    // With a change filter the files may still be open in another change, so the message speaks of
    // that changelist only.
    DmMapEmptyError(e, args.LimitMap(), byChange ? MsgOpenedGraph::NotOpenedInChange : MsgOpenedGraph::NotOpened, &arg,
                    nullptr);
}

// Plans the new row beside the old one: work stays as read, next is the copy with the new values,
// and mask tells which columns differ.
DmReopenGraphData::DmReopenGraphData(DmFileArgs &a, bool changeGiven, int change, Error *e) : args(a) {
    std::vector<DmrWorkingG> own = OwnRows(args, e);
    if (e->Test()) return;
    for (DmrWorkingG &w : own) {
        DmpReopenGraph r;
        r.work = std::move(w);
        rows.push_back(std::move(r));
    }
    if (!ReadLocks(args.GetDm(), rows, e)) {
        rows.clear();
        return;
    }
    const StrPtr &user = args.Caller()->user.USuser;
    for (DmpReopenGraph &r : rows) {
        r.next = r.work;
        // Naming the change the file is already in sets no bit. A caller's file moved from change
        // 12 to 15 gets mask 1; if another user had opened it, the mask is 1 + 4 = 5.
        if (changeGiven && change != r.work.WOchange) {
            r.next.WOchange = change;
            r.mask |= DmpReopenGraph::Change;
        }
        if (!Same(r.work.WOuser, user)) {
            r.next.WOuser.Set(user);
            r.mask |= DmpReopenGraph::User;
        }
    }
}

void DmReopenGraphData::Report(const DmpReopenGraph &row, Error *e) {
    const DmrWorkingG &n = row.next;
    const StrRef none("");
    // Returns before Set, so e is left as it was.
    if (row.mask & ~(DmpReopenGraph::Change | DmpReopenGraph::User)) return;
    const StrBuf change = ChangeText(n.WOchange);
    // The five values are depot file, revision, user, type and change. An empty one stands for a
    // part that did not change; the type is always passed empty, as this plan never alters it.
    e->Set(row.mask ? MsgOpenedGraph::Reopened : MsgOpenedGraph::NothingChanged)
        << n.WOdfile << FmtRevSpec(n.WOwrev) << (row.mask & DmpReopenGraph::User ? (const StrPtr &)n.WOuser : none)
        << none << (row.mask & DmpReopenGraph::Change ? (const StrPtr &)change : none);
}

void DmReopenGraphData::ReportNoRows(const StrPtr &arg, Error *e) {
    if (!rows.empty()) return;
    DmMapEmptyError(e, args.LimitMap(), MsgOpenedGraph::NotOpened, &arg, nullptr);
}
