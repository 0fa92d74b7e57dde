/*
 * Decides, for the opened files one argument names, what revert would do with each. The
 * constructor scans the client's rows by path prefix, filters them by the argument's maps and
 * changelist, sorts them by depot file and gives each an outcome from its action, its have
 * revision and its resolves. The two halves of a move are then joined: whichever half sorts first,
 * the paired move/delete half ends up directly before its move/add half in rows. NextRow walks the
 * result, while matched, changedRows and emptyReason let ReportEmpty explain an empty one.
 */
#include "dmc/files/dmrevert.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmscan.h"
#include "dm/pipes/msgdmpipe.h"
#include "dmc/files/msgdmrevert.h"
#include "map/viewmap.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"

namespace {

bool Same(const StrPtr &a, const StrPtr &b) { return !StrPtr::SCompare(a, b); }

// The revision at a file's have revision; false when there is none.
bool RevAt(DbTable *t, const StrPtr &dfile, int rev, DmrRev &out, Error *e) {
    // A revision below 1 means the client has none, so the table is not asked. False also covers a
    // failed read, and out is then untouched: callers have to test e.
    if (rev < 1) return false;
    DmrRev r;
    r.REdfile.Set(dfile);
    r.RErev = rev;
    if (!t->Get(&r, e)) return false;
    out = r;
    return true;
}

// The client's own locks row of an opened file: the key is the depot file
// and the client, so another client's row of the same file never stands
// in for it.
bool OwnLocks(DbTable *t, const DmrWorking &w, DmrLocks &out, Error *e) {
    // False means either no row or a read error; the callers tell them apart by e.
    DmrLocks l;
    l.LOdfile.Set(w.WOdfile);
    l.LOclient.Set(w.WOclient);
    if (!t->Get(&l, e)) return false;
    out = l;
    return true;
}

// 1 if the row's own client and user hold the lock, which selects the Unlocked form of the
// messages in ReportOutcome.
int Unlocked(const DmrWorking &w, const DmrLocks &l) {
    return (l.LOislocked & 1) && Same(l.LOclient, w.WOclient) && Same(l.LOuser, w.WOuser) ? 1 : 0;
}

// The revision columns of a row without a revision.
void LowestRev(DmrRev &r) {
    r = DmrRev();
    r.REtype = 0;
    r.REaction = ActAdd;
}

// Where to read an argument's opened rows: the fixed prefix of each of
// its client-side patterns, or the whole client when one lies elsewhere.
std::vector<StrBuf> ScanPrefixes(ViewMap *limit, const StrPtr &clientPrefix) {
    std::vector<StrBuf> out;
    if (!limit || !limit->Count()) return out;
    std::unique_ptr<MapStrings> fixed(limit->Strings(1));
    for (int i = 0; fixed && i < fixed->Count(); i++) {
        StrRef text;
        int flag = 0;
        fixed->Get(i, text, flag);
        // One pattern outside the client prefix makes the whole client the scan range. With //ws/
        // as prefix, //ws/src/ is kept, while //ws is too short and ends the loop.
        if (text.Length() < clientPrefix.Length() || StrPtr::SCompareN(clientPrefix, text)) {
            out.clear();
            break;
        }
        out.emplace_back(text);
    }
    if (out.empty()) out.emplace_back(clientPrefix);
    return out;
}

// The client's opened rows whose client path begins with prefix, each
// once.
void ScanUnder(DbTable *wt, const StrPtr &prefix, const StrPtr &client, std::vector<DmrWorking> &out,
               std::set<std::string> &seen, Error *e) {
    DmScanPrefix(
        wt, &DmrWorking::WOcfile, prefix,
        [&](DmrWorking &w) {
            // Prefixes may overlap: //ws/a and //ws/a/b both reach //ws/a/b/c. The caller shares
            // seen among its scans, so the row is taken once.
            if (Same(w.WOclient, client) &&
                seen.insert(std::string(w.WOcfile.Text(), (size_t)w.WOcfile.Length())).second)
                out.push_back(w);
            return true;
        },
        e);
}

}   // namespace

DmRevertData::DmRevertData(DmFileArgs &args, const DmRevertSettings &set, Error *e)
    : emptyReason(&MsgDmPipe::NotOpened) {
    Dm *dm = args.GetDm();
    DmCaller *caller = args.Caller();
    const StrPtr &client = caller->ClientName();
    const StrPtr &user = caller->user.USuser;
    const bool otherClient = !set.otherClient.IsEmpty();
    // After a view change the have map still reaches the files opened
    // under the old view.
    const bool haveLines = args.HavemapLines() > 0;
    ViewMap *limit = haveLines ? args.HaveMaps() : args.LimitMap();
    // With have lines an opened file must pass both tests, its client path against the have map
    // and its depot path against the argument.
    ViewMap *depotLimit = haveLines ? args.LimitLHS() : nullptr;
    limitMap = limit;

    DbLockSet ls(dm->Env());
    DbTable *wt = ls.GetDb(dm->WorkingTable(), DbLockSet::READ);
    DbTable *lt = ls.GetDb(dm->LocksTable(), DbLockSet::READ);
    DbTable *rt = ls.GetDb(TBL_REV, DbLockSet::READ);
    DbTable *st = ls.GetDb(dm->ResolveTable(), DbLockSet::READ);
    if (!ls.Lock(e)) return;

    // The argument's opened rows, read from the fixed prefixes of its
    // client-side map; the other halves of moves may lie outside it, so
    // the client's rows are read whole only when a move needs them.
    StrBuf prefix;
    // The closing slash keeps client ws from reaching the rows of ws2.
    prefix << "//" << client << "/";
    std::vector<DmrWorking> all;
    {
        std::set<std::string> seen;
        for (const StrBuf &p : ScanPrefixes(limit, prefix)) {
            ScanUnder(wt, p, client, all, seen, e);
            if (e->Test()) return;
        }
    }
    std::vector<DmrWorking> clientRows;
    std::multimap<std::string, size_t> byDepot;
    bool indexed = false;
    auto loadClient = [&]() {
        if (indexed) return;
        // Set before the scan, so a failed scan is not repeated; the caller tests e right after.
        indexed = true;
        std::set<std::string> seen;
        ScanUnder(wt, prefix, client, clientRows, seen, e);
        for (size_t i = 0; i < clientRows.size(); i++)
            byDepot.emplace(std::string(clientRows[i].WOdfile.Text(), (size_t)clientRows[i].WOdfile.Length()), i);
    };
    std::vector<size_t> selected;
    bool inArgument = false;
    for (size_t i = 0; i < all.size(); i++) {
        const DmrWorking &w = all[i];
        if (!limit || !limit->Count() || !limit->Check(1, w.WOcfile)) continue;
        if (depotLimit && !depotLimit->Check(0, w.WOdfile)) continue;
        // Noted before the changelist test: a file opened in change 12 but asked for in 15 leaves
        // selected empty with matched true, and the reason becomes NotInChange instead of
        // NotOpened.
        inArgument = true;
        if (set.changeGiven && w.WOchange != set.change) continue;
        selected.push_back(i);
    }
    matched = inArgument;
    if (inArgument && selected.empty()) emptyReason = &MsgDmRevert::NotInChange;
    // Depot order decides which half of a move is met first, and both orders are handled below.
    std::stable_sort(selected.begin(), selected.end(),
                     [&](size_t a, size_t b) { return StrPtr::SCompare(all[a].WOdfile, all[b].WOdfile) < 0; });

    for (size_t index : selected) {
        DmpRelease row;
        row.work = all[index];
        DmrWorking &w = row.work;
        if (!OwnLocks(lt, w, row.locks, e)) {
            if (!e->Test()) e->Set(MsgDmRevert::OutOfSync);
            rows.clear();
            haves.clear();
            return;
        }
        row.hasRev = RevAt(rt, w.WOdfile, w.WOhrev, row.rev, e);
        if (e->Test()) return;
        if (!row.hasRev) LowestRev(row.rev);
        row.unlocked = Unlocked(w, row.locks);

        bool pendingInteg = false, byIntegration = false;
        // Resolve records matter for adds and under unchangedOnly; other rows skip the lookup.
        if (w.WOaction == ActAdd || set.unchangedOnly) {
            for (const DmrResolve &r : DmRowsUnder(st, w.WOcfile, &DmrResolve::RStfile, e)) {
                if ((r.RSstate & 2) && !Same(r.RSffile, w.WOdfile)) pendingInteg = true;
                if (r.RShow == HowBranchFrom || r.RShow == HowCopyFrom || r.RShow == HowAddFrom) byIntegration = true;
                if (pendingInteg && byIntegration) break;
            }
            if (e->Test()) return;
        }

        // The first outcome, from the opened action and the have revision.
        const DmAction action = w.WOaction;
        const DmAction headAction = row.rev.REaction;
        // The first match wins, so the order counts. A plain edit with have revision 3 is Reverted
        // when revision 3 exists and is live, Abandoned when its row is missing, and Deleted, by
        // the last branch, when revision 3 is a delete. An add without a have revision is
        // Abandoned by default; erase or a branching resolve makes it Deleted.
        if (w.WOvirtual) row.outcome = DmpRelease::Cleared;
        else if (DmActionMoves(action)) row.outcome = DmpRelease::Moved;
        else if (w.WOhrev > 0 && !row.hasRev) row.outcome = DmpRelease::Abandoned;
        else if (w.WOhrev > 0 && headAction != ActDelete && headAction != ActMoveDelete && headAction != ActArchive)
            row.outcome = DmpRelease::Reverted;
        else if (action == ActAdd && (set.erase || byIntegration)) row.outcome = DmpRelease::Deleted;
        else if (action == ActAdd && set.unchangedOnly) row.outcome = DmpRelease::Reverted;
        else if (action == ActAdd) row.outcome = DmpRelease::Abandoned;
        else if (action == ActDelete) row.outcome = DmpRelease::Cleared;
        else row.outcome = DmpRelease::Deleted;

        // Under unchangedOnly a row leaves by continue, becomes PendingInteg or keeps its outcome.
        // An emptyReason set here is reported only if no row is kept and none counted as changed;
        // the last one set wins.
        if (set.unchangedOnly && !DmActionMoves(action) && !(action == ActAdd && set.erase)) {
            if (action != ActEdit && action != ActInteg && action != ActAdd && action != ActBranch &&
                action != ActImport) {
                emptyReason = &MsgDmRevert::NotEditOrAdd;
                continue;
            }
            if ((action == ActEdit || action == ActInteg) && w.WOhrev < 1) {
                emptyReason = &MsgDmPipe::NotOnClient;
                continue;
            }
            // A zero WOtraitlot is not compared; a type or nonzero trait lot that differs from the
            // have revision counts as a change. The count keeps ReportEmpty silent.
            if ((action == ActEdit || action == ActInteg) &&
                (w.WOtype != row.rev.REtype || (w.WOtraitlot && w.WOtraitlot != row.rev.REtraitlot))) {
                // Changed: silently not reverted.
                changedRows++;
                continue;
            }
            if (pendingInteg) row.outcome = DmpRelease::PendingInteg;
        }

        // Another user's move is not paired; it keeps the outcome it has until the user test below
        // makes it OtherUser.
        if (!set.unchangedOnly && DmActionMoves(action) && (Same(w.WOuser, user) || otherClient)) {
            if (action == ActMoveAdd) row.outcome = DmpRelease::Abandoned;
            else row.outcome = row.hasRev ? DmpRelease::Reverted : DmpRelease::Cleared;
            loadClient();
            if (e->Test()) return;
            auto range = byDepot.equal_range(std::string(w.WOmfile.Text(), (size_t)w.WOmfile.Length()));
            for (auto it = range.first; it != range.second; ++it) {
                const DmrWorking &other = clientRows[it->second];
                if (!DmrWorking::IsMovePair(w, other)) continue;
                // A move/delete met first stays in rows as Moved; when its move/add half is paired
                // later, MarkMovedSkip sets its skip.
                if (action == ActMoveDelete) {
                    // Only reverted together with its move/add half.
                    row.outcome = DmpRelease::Moved;
                    break;
                }
                DmpRelease partner;
                partner.work = other;
                if (!OwnLocks(lt, other, partner.locks, e)) {
                    if (!e->Test()) e->Set(MsgDmRevert::OutOfSync);
                    rows.clear();
                    haves.clear();
                    return;
                }
                partner.unlocked = Unlocked(other, partner.locks);
                // The move/add row carries the have revision of the moved file, and it goes back
                // to the move/delete half. With 4 on the move/add and 0 on the move/delete, am is
                // 4, the partner gets revision 4 of the old path, a have row at 4 is queued and
                // the move/add ends at 0.
                const int am = w.WOhrev;
                partner.haveRestore = am >= 1 && am != other.WOhrev;
                if (am > 0) {
                    partner.hasRev = RevAt(rt, other.WOdfile, am, partner.rev, e);
                    if (e->Test()) return;
                    // Without that revision the pairing is given up before anything in w is
                    // changed, and the row stays Abandoned.
                    if (!partner.hasRev) break;
                } else {
                    LowestRev(partner.rev);
                }
                w.WOhrev = 0;
                partner.work.WOhrev = am;
                if (partner.haveRestore) {
                    partner.haveIndex = (int)haves.size();
                    DmrHave h;
                    h.HAcfile.Set(other.WOcfile);
                    h.HAdfile.Set(other.WOdfile);
                    h.HArev = partner.rev.RErev;
                    h.HAtype = partner.rev.REtype;
                    haves.push_back(h);
                }
                MarkMovedSkip(other.WOdfile);
                row.outcome = DmpRelease::Deleted;
                partner.paired = 1;
                partner.skip = 0;
                partner.outcome = am < 1 ? DmpRelease::Cleared : DmpRelease::Reverted;
                // Pushed before the move/add row, which follows at the end of the loop body, so
                // the pair stays adjacent.
                rows.push_back(partner);
                break;
            }
            // It came in already as the partner of its move/add half.
            if (action == ActMoveDelete && HasMoveDelete(w.WOdfile)) continue;
        }

        if (!Same(w.WOuser, user) && !otherClient) row.outcome = DmpRelease::OtherUser;
        row.skip = 0;
        rows.push_back(row);
    }
}

bool DmRevertData::HasMoveDelete(const StrPtr &depotFile) const {
    for (const DmpRelease &r : rows)
        if (r.work.WOaction == ActMoveDelete && r.paired && Same(r.work.WOdfile, depotFile)) return true;
    return false;
}

// Flags the row instead of erasing it. NextRow returns flagged rows too, so the walker has to look
// at skip.
void DmRevertData::MarkMovedSkip(const StrPtr &depotFile) {
    for (DmpRelease &r : rows)
        if (r.outcome == DmpRelease::Moved && Same(r.work.WOdfile, depotFile)) r.skip = 1;
}

DmpRelease *DmRevertData::NextRow() {
    if (cursor >= rows.size()) {
        // One past the end once exhausted: with no rows the cursor stops at 1, with three it stops
        // at 4.
        cursor = rows.size() + 1;
        return nullptr;
    }
    return &rows[cursor++];
}

const DmrHave *DmRevertData::HaveRow(const DmpRelease &row) const {
    if (row.haveIndex < 0 || row.haveIndex >= (int)haves.size()) return nullptr;
    return &haves[(size_t)row.haveIndex];
}

// With keep, Deleted and Reverted are worded as Cleared, since the workspace file stays as it is.
// The outcomes without an action in their text return early; those that break have set id, which
// the last line dereferences.
void DmRevertData::ReportOutcome(const DmpRelease &row, bool keep, int actionLevel, Error *msg) {
    const DmrWorking &w = row.work;
    const ErrorId *id = nullptr;
    bool u = row.unlocked != 0;
    switch (row.outcome) {
    case DmpRelease::Abandoned: id = u ? &MsgDmRevert::UnlockedAbandoned : &MsgDmRevert::Abandoned; break;
    case DmpRelease::Cleared: id = u ? &MsgDmRevert::UnlockedCleared : &MsgDmRevert::Cleared; break;
    case DmpRelease::Deleted:
        id = keep ? (u ? &MsgDmRevert::UnlockedCleared : &MsgDmRevert::Cleared)
                  : (u ? &MsgDmRevert::UnlockedDeleted : &MsgDmRevert::Deleted);
        break;
    case DmpRelease::Reverted:
        id = keep ? (u ? &MsgDmRevert::UnlockedCleared : &MsgDmRevert::Cleared)
                  : (u ? &MsgDmRevert::UnlockedReverted : &MsgDmRevert::Reverted);
        break;
    case DmpRelease::PendingInteg: msg->Set(MsgDmRevert::PendingInteg) << w.WOdfile << FmtRevSpec(w.WOhrev); return;
    case DmpRelease::OtherUser:
        msg->Set(MsgDmRevert::OtherUser) << w.WOdfile << FmtRevSpec(w.WOhrev) << w.WOuser;
        return;
    case DmpRelease::Moved: msg->Set(MsgDmRevert::Moved) << w.WOdfile << FmtRevSpec(w.WOhrev); return;
    default: return;
    }
    msg->Set(*id) << w.WOdfile << FmtRevSpec(w.WOhrev) << DmvFmtAction(w.WOaction, actionLevel);
}

void DmRevertData::ReportEmpty(const StrPtr &arg, Error *e) {
    // Rows dropped as changed make this silent: under unchangedOnly, two edited files with new
    // types leave rows empty but changedRows at 2.
    if (cursor >= 2 || !rows.empty() || changedRows) return;
    if (!matched) {
        // The argument's map tells why it reached nothing (outside the
        // view, no permission) when it reaches nothing at all.
        DmMapEmptyError(e, limitMap, MsgDmPipe::NotOpened, &arg, nullptr);
        return;
    }
    e->Set(*emptyReason) << arg;
}
