/*
 * Answers a changelist query by choosing one of four scans, collecting the matching rows in memory
 * and serving them through a cursor. The constructor settles the excluded user, the snapshot limit
 * and the change ranges, then runs Scan, which picks the route and opens the tables. Whatever the
 * route, a row enters the list through Offer, which filters it and tells the scan whether to go
 * on. The scans rely on newest-first order to stop early, so reversal waits until they end.
 * LoadFiles can then fill a file list per row, and rows, briefText and files share one index.
 */
#include "dmc/reports/dmchanges.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <unordered_map>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmrevspec.h"
#include "dm/dmscan.h"
#include "dm/dmservices.h"
#include "dm/pipes/dmpipechanges.h"
#include "dm/pipes/dmpiperev.h"
#include "dmc/reports/dmreportfiles.h"
#include "map/mappipes.h"
#include "map/viewmap.h"
#include "schema/dbpipedb.h"
#include "schema/dbpipeselect.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "support/tunables.h"

namespace {

const StrRef clientEntity("clientEntity");

// Change rows the query's own filters keep, tested before a change's
// files are probed.
class ChangeFilter : public DbPipeSelector {
public:
    explicit ChangeFilter(std::function<bool(const DmrChange &)> f) : keep(std::move(f)) {}
    int Select(const void *row) override { return keep(*(const DmrChange *)row); }

private:
    std::function<bool(const DmrChange &)> keep;
};

// A table pipe over the rows of one depot-path column that the limit map
// (and the access map) reaches, read through positioned scans.
DbPipe *PathPipe(DbLockSet &ls, int table, const char *column, ViewMap *limit, ViewMap *access) {
    // Each pipe wraps the one before it, and the caller owns the outermost. Build the chain before
    // locking ls, because it adds its table to that set.
    DbPipe *p = new DbPipeDb(&ls, table, DbLockSet::PEEK, 1);
    if (limit) {
        p = new DbPipeMapScan(p, column, limit, LHS);
        p = new DbPipeMapCheck(p, column, limit, LHS);
    }
    if (access) p = new DbPipeMapCheck(p, column, access, LHS);
    return p;
}

}   // namespace

DmChangesData::DmChangesData(DmFileArgs &fileArgs, const DmChangesQuery &query, EntityLocks *entityLocks, Error *e)
    : q(query), args(fileArgs) {
    // A lone "-" is an ordinary user name, since an exclusion needs at least one character after
    // the dash: "-build" leaves "build" in exclude, and only that part is validated.
    if (q.user && q.userName.Length() > 1 && q.userName.Text()[0] == '-') {
        excluding = true;
        exclude.Set(q.userName.Text() + 1);
        DmvValidateName(exclude, 0x4F, e);
        if (e->Test()) return;
    }
    Dm *dm = args.GetDm();
    if (dm->Peeking() > 1) {
        peekChange = args.MaxCommitChange(e);
        if (e->Test()) return;
    }
    // Taken from the limits before TakeRangeOnly clears hasArg, so a pure range such as "@5,@9"
    // still counts as limited and takes the client lock.
    bool limited = false;
    for (int i = 0; i < args.Limits().Count(); i++) limited |= args.Limits().Get(i)->kind != DmRevLimit::Have;
    if (q.hasArg && TakeRangeOnly()) q.hasArg = false;

    const StrPtr *client = args.Caller() ? &args.Caller()->ClientName() : nullptr;
    bool entity = entityLocks && limited && client && client->Length();
    if (entity) {
        entityLocks->Lock(clientEntity, *client, 0, e);
        if (e->Test()) return;
    }
    Scan(e);
    // The unlock runs even when the scan failed, and reports into its own Error so that the scan's
    // result in e stays as it was.
    if (entity) {
        Error ue;
        entityLocks->Unlock(clientEntity, *client, 0, &ue);
    }
    if (e->Test()) return;
    // briefText is reversed along with rows because Description looks it up by row position.
    // Without -L it is empty.
    if (q.reverse) {
        std::reverse(rows.begin(), rows.end());
        std::reverse(briefText.begin(), briefText.end());
    }
}

// An argument of nothing but one or two change or date limits ("@5,@9")
// selects a range of changes, not files.
bool DmChangesData::TakeRangeOnly() {
    DmLimitRev &limits = args.Limits();
    if (args.ArgLength() || q.integrated || !limits.Count() || limits.Count() > 2) return false;
    // Every limit must pass the kind test before any is recorded, so a mixed pair leaves ranges
    // empty and the argument is not treated as a range.
    for (int i = 0; i < limits.Count(); i++) {
        int kind = limits.Get(i)->kind;
        if (kind != DmRevLimit::Change && kind != DmRevLimit::Date) return false;
    }
    for (int i = 0; i < limits.Count(); i++) {
        const DmRevLimit *l = limits.Get(i);
        bool isDate = l->kind == DmRevLimit::Date;
        ranges.push_back({isDate, l->op, isDate ? l->revKey.REdate : l->revKey.REchange});
    }
    return true;
}

// Null has two causes: no file argument, which means no path restriction, and an argument without
// a map, for which Scan collects no rows.
ViewMap *DmChangesData::Limit() { return q.hasArg ? args.ArgLimit() : nullptr; }

// Counts the argument's visible revisions up to "dm.changes.thresh2": a
// path with at least that many is answered by walking the changes. A map
// check that rejects "dm.changes.thresh1" rows before that many passed
// also counts as many (a wide path whose rows mostly lie outside it).
bool DmChangesData::CountsAsLarge(Error *e) {
    // The walk probes db.revcx, which a task stream's revisions are not in.
    if (args.GetDm()->RevtxMap()) return false;
    // ScanLarge finds submitted changes only and applies no revision limits, so queries that need
    // anything else must not be counted as large.
    if (!q.hasArg || q.integrated || q.status == 0 || q.status == 2 || args.Limits().Count()) return false;
    ViewMap *limit = Limit();
    if (!limit || !limit->Count()) return false;
    int thresh1 = (int)Tunables::Get(TN_DM_CHANGES_THRESH1);
    int thresh2 = (int)Tunables::Get(TN_DM_CHANGES_THRESH2);
    DbLockSet ls(args.GetDm()->Env(), args.Caller());
    DbPipe *p = new DbPipeDb(&ls, TBL_REV, DbLockSet::PEEK, 1);
    p = new DbPipeMapScan(p, "REdfile", limit, LHS);
    auto *check = new DbPipeMapCheck(p, "REdfile", limit, LHS);
    check->SetBudget(thresh1, thresh1);
    p = check;
    if (args.AccessMap()) p = new DbPipeMapCheck(p, "REdfile", args.AccessMap(), LHS);
    // Declared after ls so that the pipes are destroyed before the lock set they read through.
    std::unique_ptr<DbPipe> chain(p);
    if (!ls.Lock(e)) return false;
    int count = 0;
    DmrRev r;
    while (count < thresh2 && chain->Fetch(&r, e)) {
        if (!peekChange || r.REchange <= peekChange) count++;
        r = DmrRev();
    }
    // Giving up is an answer here and not a failure, so the error is cleared. The count becomes
    // thresh1: with thresh1 at 500 and thresh2 at 100 the path is large, with 50 and 100 it is
    // not.
    if (e->CheckId(MsgMapPipe::TooManyRejected)) {
        e->Clear();
        count = thresh1;
    }
    return count >= thresh2;
}

void DmChangesData::Scan(Error *e) {
    large = CountsAsLarge(e);
    if (e->Test()) return;
    Dm *dm = args.GetDm();
    DbLockSet ls(dm->Env(), args.Caller());
    bool pendingOrShelved = q.status == 0 || q.status == 2;
    DbTable *change = ls.GetDb(TBL_CHANGE, DbLockSet::PEEK);
    DbTable *changex = ls.GetDb(TBL_CHANGEX, DbLockSet::PEEK);
    // Tables join the lock set before it is locked, so each scan below adds its own pipes first
    // and then calls Lock. These pointers come from a set local to this function; Offer and
    // Visible may use them only while a scan runs.
    revcxSide = ls.GetDb(TBL_REVCX, DbLockSet::PEEK);
    workingxSide = ls.GetDb(TBL_WORKINGX, DbLockSet::PEEK);
    if (dm->RevtxMap()) revtxSide = ls.GetDb(TBL_REVTX, DbLockSet::PEEK);
    if (q.brief) descTable = ls.GetDb(TBL_DESC, DbLockSet::PEEK);

    if (q.hasArg && !Limit()) return;
    if (large) {
        ScanLarge(ls, e);
    } else if (q.hasArg && pendingOrShelved) {
        ScanShelvedOrPending(ls, changex, e);
    } else if (q.hasArg) {
        ScanRevisions(ls, change, e);
    } else if (ls.Lock(e)) {
        ScanTable(pendingOrShelved ? changex : change, e);
    }
}

// Submitted changes newest first, each kept when one of its files lies
// under the argument (and the user may see it).
void DmChangesData::ScanLarge(DbLockSet &ls, Error *e) {
    DbPipe *changes = new DbPipeDb(&ls, TBL_CHANGE, DbLockSet::PEEK, 1);
    // Even with status "any", a path lists submitted changes only on this route. Wanted runs here
    // as well as in Offer so that a change of the wrong client or user costs no file probe.
    changes = new DbPipeSelect(changes, new ChangeFilter([this](const DmrChange &c) {
                                   return (c.CHstatus & ST_SUBMITTED) && (!peekChange || c.CHchange <= peekChange) &&
                                          Wanted(c);
                               }));
    DbPipe *revcx = new DbPipeDb(&ls, TBL_REVCX, DbLockSet::PEEK, 1);
    if (args.AccessMap()) revcx = new DbPipeMapCheck(revcx, "RXdfile", args.AccessMap(), LHS);
    ViewMap *changeView = q.ignoreChangeView || !args.ChangeMapCount() ? nullptr : args.DepotChangeMap();
    std::unique_ptr<DbPipe> chain(new DmPipeChanges4(changes, revcx, Limit(), changeView));
    if (!ls.Lock(e)) return;
    DmrChange row;
    while (chain->Fetch(&row, e)) {
        if (row.CHchange < q.minChange || !Offer(row, e)) break;
        row = DmrChange();
    }
}

// The changes of the argument's revisions (with -i also those integrated
// into them), each looked up in the change table.
void DmChangesData::ScanRevisions(DbLockSet &ls, DbTable *change, Error *e) {
    // Declared before the pipe that receives its address, so it outlives that pipe.
    DmrInteged peekKey;
    peekKey.INchange = peekChange;
    std::unique_ptr<DbPipe> numbers(
        DmOpenChangesPipe(ls, args, q.integrated, q.ignoreChangeView, peekChange ? &peekKey : nullptr));
    if (!numbers || !ls.Lock(e)) return;
    const DbRecord *layout = numbers->Layout();
    void *rec = layout->NewRecord();
    while (numbers->Fetch(rec, e)) {
        int n = *(const int32_t *)layout->Value(rec, 0);
        // Numbers arrive newest first, so the first one below the minimum ends the scan.
        if (n < q.minChange) break;
        DmrChange row;
        row.CHchange = n;
        // A number without a change row is skipped. Only a read error ends the loop, and by break,
        // so that the record is still freed.
        if (change->Get(&row, e) <= 0) {
            if (e->Test()) break;
            continue;
        }
        if (!Offer(row, e)) break;
    }
    layout->FreeRecord(rec);
}

// The changes holding shelved revisions under the argument, and for
// pending ones also the changes with files opened there, newest first.
void DmChangesData::ScanShelvedOrPending(DbLockSet &ls, DbTable *changex, Error *e) {
    std::unique_ptr<DbPipe> shelved(PathPipe(ls, TBL_REVSH, "REdfile", Limit(), args.AccessMap()));
    std::unique_ptr<DbPipe> opened;
    if (q.status == 0) opened.reset(PathPipe(ls, args.GetDm()->LocksTable(), "LOdfile", Limit(), args.AccessMap()));
    if (!ls.Lock(e)) return;
    // The set drops duplicates and sorts downwards: revisions of changes 7, 12 and 7 give 12, then
    // 7. That order lets the loop below return at the first number under minChange.
    std::set<int, std::greater<int>> numbers;
    DmrRev r;
    while (shelved->Fetch(&r, e)) {
        numbers.insert(r.REchange);
        r = DmrRev();
    }
    DmrLocks l;
    while (!e->Test() && opened && opened->Fetch(&l, e)) {
        numbers.insert(l.LOchange);
        l = DmrLocks();
    }
    for (int n : numbers) {
        if (e->Test() || n < q.minChange) return;
        DmrChange row;
        row.CHchange = n;
        // A file under the path is not enough: Offer still tests the status, so with status 2 a
        // change without the shelved flag is dropped.
        if (changex->Get(&row, e) > 0 && !Offer(row, e)) return;
    }
}

// The change table (or the pending one) newest first, positioned at the
// top of the change ranges and left below their bottom.
void DmChangesData::ScanTable(DbTable *table, Error *e) {
    // Zero means no upper limit. For "at least 5" and "below 10" the first gives lower 5 and the
    // second upper 9, so the scan starts at 9 and ends below 5. An exact 7 sets both ends to 7.
    int top = 0;
    int bottom = q.minChange;
    for (const Range &r : ranges) {
        // A date cannot position a scan keyed by change number, so InRanges tests it row by row.
        if (r.isDate) continue;
        int upper = r.op == DmRevLimit::LT                             ? r.value - 1
                    : r.op == DmRevLimit::GE || r.op == DmRevLimit::GT ? 0
                                                                       : r.value;
        int lower = r.op == DmRevLimit::GT                             ? r.value + 1
                    : r.op == DmRevLimit::GE || r.op == DmRevLimit::EQ ? r.value
                                                                       : 0;
        if (r.op == DmRevLimit::EQ && !top) top = r.value;
        if (upper > 0 && (!top || upper < top)) top = upper;
        bottom = std::max(bottom, lower);
    }
    DbCursor cur(table);
    if (top) {
        DmrChange pos;
        pos.CHchange = top;
        cur.Position(&pos);
    }
    DmrChange row;
    while (cur.Next(&row, e)) {
        if (row.CHchange < bottom || !Offer(row, e)) break;
        row = DmrChange();
        if (e->GetSeverity() > E_WARN) break;
    }
}

// Tests run from cheap to costly, with the table reads of Visible near the end. A rejected row
// returns true because the scan should go on; an error returns false. A kept row is moved from, so
// a caller that reuses its variable must reset it.
bool DmChangesData::Offer(DmrChange &row, Error *e) {
    if (!Wanted(row) || !InRanges(row)) return true;
    // A lockless read sees no submit newer than its snapshot (pending
    // changes take their numbers from the same counter and stay).
    if (peekChange && (row.CHstatus & ST_SUBMITTED) && row.CHchange > peekChange) return true;
    // ScanLarge and ScanShelvedOrPending already match only files the access map lets through, so
    // path queries skip this. A pure range has cleared hasArg and is checked here.
    if (!q.hasArg && !Visible(row, e)) return !e->Test();
    // An entry is added even when no description is found; otherwise later texts would shift to
    // the wrong rows.
    if (q.brief) {
        DmrDesc d;
        d.DEkey = row.CHkey;
        StrBuf cut;
        if (descTable->Get(&d, e) > 0) d.DEdesc.TruncateChars(cut, 250);
        if (e->Test()) return false;
        briefText.push_back(std::move(cut));
    }
    rows.push_back(std::move(row));
    // With max 2, the second kept row returns false and ends the scan. Under reverse the count
    // does not stop it, because the oldest changes come last.
    return !(q.max > 0 && !q.reverse && (int)rows.size() >= q.max);
}

// SCompare gives 0 for equal strings, so nonzero means a different client or user; excluding turns
// the user test round.
bool DmChangesData::Wanted(const DmrChange &row) const {
    if (q.client && StrPtr::SCompare(row.CHclient, q.clientName)) return false;
    if (q.user) {
        if (excluding) {
            if (!StrPtr::SCompare(row.CHuser, exclude)) return false;
        } else if (StrPtr::SCompare(row.CHuser, q.userName)) {
            return false;
        }
    }
    bool submitted = row.CHstatus & ST_SUBMITTED;
    if (q.status == 0 && submitted) return false;
    if (q.status == 1 && !submitted) return false;
    if (q.status == 2 && !(row.CHstatus & ST_SHELVED)) return false;
    return row.CHchange >= q.minChange;
}

// All ranges must hold, so two limits can bound an interval, and with no ranges every row passes.
bool DmChangesData::InRanges(const DmrChange &row) const {
    for (const Range &r : ranges) {
        int v = r.isDate ? row.CHdate : row.CHchange;
        bool ok = r.op == DmRevLimit::GE   ? v >= r.value
                  : r.op == DmRevLimit::GT ? v > r.value
                  : r.op == DmRevLimit::LE ? v <= r.value
                  : r.op == DmRevLimit::LT ? v < r.value
                                           : v == r.value;
        if (!ok) return false;
    }
    return true;
}

// Another user's restricted change shows only when one of its files can
// be seen: a submitted one's revisions, a shelved one's shelved files; a
// pending change without a shelf never.
bool DmChangesData::Visible(const DmrChange &row, Error *e) {
    if (q.force || !(row.CHstatus & ST_RESTRICTED)) return true;
    if (args.Caller() && !StrPtr::SCompare(row.CHuser, args.Caller()->user.USuser)) return true;
    ViewMap *access = args.AccessMap();
    if (row.CHstatus & ST_SUBMITTED) {
        if (!access) return true;
        // The root is a cheap first test: an empty one, or one the access map does not cover,
        // hides the change without reading its files.
        if (!row.CHroot.Length() || !ViewMap::CoversPath(*access, LHS, row.CHroot)) return false;
        if (revtxSide && DmInOverlay(*args.GetDm(), row)) {
            // One scan of the stream's revisions serves every change.
            if (!visibleTaskChanges) {
                // Pointers to an unordered_map's values survive its growth, so the callback may
                // hand them out. Asking for a change creates its entry, hence the test for empty
                // lists below.
                std::unordered_map<int, std::vector<DmrRev>> byChange;
                DmOverlayRevisions(
                    revtxSide, args.GetDm()->TaskStream(), [&](int c) { return &byChange[c]; }, access, nullptr, 1, e);
                // Returning before the set is stored keeps a partial result from being reused for
                // later changes.
                if (e->Test()) return false;
                auto seen = std::make_unique<std::unordered_set<int>>();
                for (const auto &[c, revs] : byChange)
                    if (!revs.empty()) seen->insert(c);
                visibleTaskChanges = std::move(seen);
            }
            return visibleTaskChanges->count(row.CHchange) != 0;
        }
        // With only the change number set, the cursor starts at that change's first file. Its rows
        // are adjacent, so the first other number ends the search.
        DmrRevCx pos;
        pos.RXchange = row.CHchange;
        DbCursor cur(revcxSide);
        cur.Position(&pos);
        DmrRevCx x;
        while (cur.Next(&x, e) && x.RXchange == row.CHchange) {
            if (access->Check(LHS, x.RXdfile)) return true;
            x = DmrRevCx();
        }
        return false;
    }
    if (!(row.CHstatus & ST_SHELVED)) return false;
    if (!access) return true;
    StrBuf prefix;
    // The closing slash keeps change 42 apart from 421: the prefix is "//42/".
    prefix << "//" << row.CHchange << "/";
    bool visible = false;
    DmScanPrefix(
        workingxSide, &DmrWorking::WOcfile, prefix,
        [&](DmrWorking &w) {
            // The scan stops at the first visible file, so a later hidden one cannot overwrite the
            // result.
            visible = access->Check(LHS, w.WOdfile);
            return !visible;
        },
        e);
    return visible;
}

// The reference may point into row, briefText or the desc member, which a later call can
// overwrite, so use the text before asking again. With -L the row argument is ignored and Next
// must have been called.
const StrPtr &DmChangesData::Description(const DmrChange &row) {
    if (q.brief) return briefText[next - 1];
    if (!q.longDesc && DescFits(row.CHdesc, 31)) return row.CHdesc;
    desc = DmrDesc();
    desc.DEkey = row.CHkey;
    // A failed read stays in this local Error, and the change row's own text is returned instead.
    Error de;
    if (args.GetDm()->GetDesc(desc, 1, &de) > 0 && !de.Test()) return desc.DEdesc;
    return row.CHdesc;
}

const std::vector<DmrRev> &DmChangesData::Files() const {
    static const std::vector<DmrRev> none;
    // Before the first Next the subtraction wraps to the largest size_t, fails the bound test and
    // yields the empty list.
    return next - 1 < files.size() ? files[next - 1] : none;
}

void DmChangesData::LoadFiles(bool shelved, Error *e) {
    Dm *dm = args.GetDm();
    ViewMap *limit = Limit();
    ViewMap *access = args.AccessMap();
    // Sized once up front, because the callback below hands out pointers to elements that a later
    // resize would invalidate.
    files.assign(rows.size(), {});
    // A task stream's changes are read from db.revtx in one scan.
    std::unordered_map<int, size_t> overlay;
    for (size_t i = 0; !shelved && i < rows.size(); i++)
        if (DmInOverlay(*dm, rows[i])) overlay.emplace(rows[i].CHchange, i);
    if (!overlay.empty()) {
        DbLockSet ls(dm->Env(), args.Caller());
        DbTable *revtx = ls.GetDb(TBL_REVTX, DbLockSet::PEEK);
        if (!ls.Lock(e)) return;
        DmOverlayRevisions(
            revtx, dm->TaskStream(),
            [&](int change) {
                auto it = overlay.find(change);
                return it == overlay.end() ? nullptr : &files[it->second];
            },
            access, limit, 0, e);
    }
    for (size_t i = 0; i < rows.size() && !e->Test(); i++) {
        const DmrChange &row = rows[i];
        // The overlay scan has dealt with this change, even if its list stayed empty.
        if (overlay.count(row.CHchange)) continue;
        // A new lock set for each change, so locks are not held across the whole list.
        DbLockSet ls(dm->Env(), args.Caller());
        if (shelved) {
            DbTable *workingx = ls.GetDb(TBL_WORKINGX, DbLockSet::PEEK);
            DbTable *revsh = ls.GetDb(TBL_REVSH, DbLockSet::PEEK);
            if (!ls.Lock(e)) return;
            DmShelvedRevisions(workingx, revsh, row.CHchange, access, limit, 0, files[i], nullptr, e);
            continue;
        }
        if (!(row.CHstatus & ST_SUBMITTED)) {
            DbTable *working = ls.GetDb(dm->WorkingTable(), DbLockSet::PEEK);
            if (!ls.Lock(e)) return;
            std::vector<DmrWorking> opened;
            DmChangeOpened(working, row, access, limit, 0, opened, e);
            for (const DmrWorking &w : opened) {
                DmrRev r;
                r.REdfile.Set(w.WOdfile);
                r.RErev = w.WOwrev;
                r.REtype = w.WOtype;
                r.REaction = w.WOaction;
                r.REchange = w.WOchange;
                // Keeps bits 24 to 30 of the status: 0x12000003 becomes 0x12000000.
                r.REalazy = w.WOstatus & 0x7f000000;
                files[i].push_back(std::move(r));
            }
            continue;
        }
        DbTable *revcx = ls.GetDb(TBL_REVCX, DbLockSet::PEEK);
        DbTable *rev = ls.GetDb(TBL_REV, DbLockSet::PEEK);
        if (!ls.Lock(e)) return;
        DmChangeRevisions(revcx, rev, row.CHchange, access, limit, 0, files[i], e);
    }
}
