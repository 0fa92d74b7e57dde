/*
 * Builds the row lists for reconcile, resolve and resolved in a graph workspace. Each class does
 * all its table reading in its constructor and keeps the rows in memory, so Next and the reports
 * work from that list alone. Reconcile joins three lists (had files, opened rows, files of the
 * commit), while the other two filter resolve rows by their state bits. A constructor can stop
 * early and leave no rows, so the Error has to be looked at before an empty list is taken to mean
 * there is nothing to do.
 */
#include "dmc/graph/dmreconcilegraph.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmscan.h"
#include "dm/graph/dbpiperepouniq.h"
#include "dm/graph/dmgraphpipe.h"
#include "dm/pipes/dmpipeclient.h"
#include "dmc/graph/dmopengraph.h"
#include "lbr/gitgraph.h"
#include "map/viewmap.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"

DmReconcileGraphData::DmReconcileGraphData(DmFileArgs &a, Error *e) : args(a) {
    Dm *dm = args.GetDm();
    DmCaller *caller = args.Caller();
    if (!dm || !caller) return;
    if (!dm->GetGraphCache(e)) return;
    std::unique_ptr<ViewMap> typeMap(dm->GetView(StrRef("typemap"), e));
    if (e->Test()) return;
    // Had files, less the opened ones (by client path), each probed
    // against the files of the workspace's commits.
    std::vector<DmpGraphHave> have;
    {
        DbPipeRepoUniq pipe(new DmGraphHave(args, e), args, "HAcfile", "HArslot");
        if (e->Test()) return;
        DmpGraphHave h;
        while (pipe.Fetch(&h, e)) {
            have.push_back(h);
            h = DmpGraphHave();
        }
        if (e->Test()) return;
    }
    if (have.empty()) return;
    // Serves as a set of client paths: the value 1 is not read, and a path met twice changes
    // nothing.
    std::map<std::string, int> opened;
    {
        DbLockSet ls(dm->Env(), caller);
        std::unique_ptr<DbPipe> work(DmOpenWorkingPipe(ls, args, 1, 0, TBL_WORKINGG));
        if (!ls.Lock(e)) return;
        DmrWorkingG w;
        while (work->Fetch(&w, e)) {
            opened.emplace(w.WOcfile.Text(), 1);
            w = DmrWorkingG();
        }
        if (e->Test()) return;
    }
    std::map<std::string, DmpGraphRev> files;
    {
        DmGraphPipe pipe(dm, args, caller->ClientName(), nullptr, DmGraphRepoPipe::HaveStart, e);
        if (e->Test()) return;
        DmpGraphRev r;
        while (pipe.Fetch(&r, e)) {
            // The first revision fetched for a depot path is kept, as emplace ignores a later one.
            files.emplace(r.REdfile.Text(), r);
            r = DmpGraphRev();
        }
        if (e->Test()) return;
    }
    for (const DmpGraphHave &h : have) {
        // Opened files are matched by client path, commit files by depot path. Had files A, B and
        // C, with B opened and C not in the commit, give one row, for A.
        if (opened.count(h.HAcfile.Text())) continue;
        auto f = files.find(h.HAdfile.Text());
        if (f == files.end()) continue;
        DmpReconcileGraph row;
        row.have = h;
        row.rev = f->second;
        DmrWorkingG &w = row.work;
        w.WOdfile = row.rev.REdfile;
        w.WOcfile = h.HAcfile;
        w.WOclient = caller->ClientName();
        w.WOuser = caller->user.USuser;
        w.WOrepo.Set(DmGraphHave::RepoName(args, h.HArslot));
        memcpy(w.WObsha, row.rev.REbsha, sizeof w.WObsha);
        // GraphFileType works on a copy and only the type is taken back, so the other fields of
        // rev stay as the commit walk gave them.
        DmpGraphRev typed = row.rev;
        args.GraphFileType(&w, &typed, nullptr, typeMap.get(), e);
        // Rows pushed before this error stay in the list; the resolve and resolved constructors
        // clear theirs instead.
        if (e->Test()) return;
        row.rev.REtype = typed.REtype;
        rows.push_back(std::move(row));
    }
}

void DmReconcileGraphData::ReportNoRows(const StrPtr &arg, Error *e) {
    if (!rows.empty()) return;
    e->Set(MsgReconcileGraph::UpToDate) << arg;
}

DmResolveGraphData::DmResolveGraphData(DmFileArgs &a, Error *e) : args(a) {
    Dm *dm = args.GetDm();
    DmCaller *caller = args.Caller();
    if (!dm || !caller) return;
    DbLockSet ls(dm->Env(), caller);
    std::unique_ptr<DbPipe> scan(DmOpenResolvePipe(ls, args, 0, TBL_RESOLVEG));
    // The working table has to join the set before Lock, so that the lookups in the loop run under
    // the same lock as the scan.
    DbTable *wt = ls.GetDb(TBL_WORKINGG, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    DmrResolveG r;
    while (scan->Fetch(&r, e)) {
        // Only what is still to be resolved.
        if (r.RSstate & 1) {
            DmpResolveGraph row;
            row.resolve = r;
            memcpy(row.theirs.REbsha, r.RSwantsha, sizeof row.theirs.REbsha);
            memcpy(row.base.REbsha, r.RSbasesha, sizeof row.base.REbsha);
            row.work.WOcfile = r.RStfile;
            // The opened row is looked up by the resolve's to-file as client path. An error from
            // Get itself is kept; MissingWorking is set only when the row is simply absent. Either
            // way the rows gathered so far are dropped.
            if (!wt->Get(&row.work, e)) {
                if (!e->Test()) e->Set(MsgReconcileGraph::MissingWorking) << r.RStfile;
                rows.clear();
                return;
            }
            rows.push_back(std::move(row));
        }
        r = DmrResolveG();
    }
    if (e->Test()) rows.clear();
}

DmResolveGraphData::~DmResolveGraphData() = default;

const DmpResolveGraph *DmResolveGraphData::Next() {
    calls++;
    if (cursor >= rows.size()) return nullptr;
    // The position travels with the row, so a caller can hand it back to RowAt later; RowAt leaves
    // the cursor alone.
    rows[cursor].index = (int)cursor;
    return &rows[cursor++];
}

const DmpResolveGraph *DmResolveGraphData::RowAt(int index, Error *e) const {
    // With 3 rows, 0 to 2 are valid, and -1 or 3 gives NoSuchKey and null.
    if (index < 0 || index >= (int)rows.size()) {
        e->Set(MsgReconcileGraph::NoSuchKey) << StrNum(index);
        return nullptr;
    }
    return &rows[(size_t)index];
}

void DmResolveGraphData::ReportMerging(const DmpResolveGraph &row, const StrPtr &local, Error *e) {
    e->Set(MsgReconcileGraph::Merging) << local << row.resolve.RSffile << DmGraphHex(row.resolve.RSwantsha);
}

void DmResolveGraphData::ReportNoRows(const StrPtr &arg, Error *e) {
    // Counts calls of Next, not rows. One row takes two calls (the row, then null), so nothing is
    // reported; an empty list ends at the first call and the message is set.
    if (calls >= 2) return;
    DmMapEmptyError(e, args.LimitMap(), MsgReconcileGraph::NoResolves, &arg, nullptr);
}

DmResolvedGraphData::DmResolvedGraphData(DmFileArgs &a, EntityLocks *locks, Error *e) : args(a) {
    Dm *dm = args.GetDm();
    DmCaller *caller = args.Caller();
    if (!dm || !caller) return;
    // Taken before the table locks, and held until the constructor returns because it is a local.
    DmClientLock entity(locks, caller->ClientName(), e, 0);
    if (e->Test()) return;
    DbLockSet ls(dm->Env(), caller);
    std::unique_ptr<DbPipe> scan(DmOpenResolvePipe(ls, args, 1, TBL_RESOLVEG));
    if (!ls.Lock(e)) return;
    DmrResolveG r;
    while (scan->Fetch(&r, e)) {
        // Bit 2 selects here and bit 1 in DmResolveGraphData: state 1 is listed there only, state
        // 2 here only, state 3 in both.
        if (r.RSstate & 2) rows.push_back(r);
        r = DmrResolveG();
    }
    if (e->Test()) rows.clear();
}

void DmResolvedGraphData::Report(const DmrResolveG &row, const StrPtr &clientPath, int howLevel, Error *e) {
    e->Set(MsgReconcileGraph::ResolvedLine)
        << clientPath << DmvFmtIntegHow(row.RShow, howLevel) << row.RSffile << DmGraphHex(row.RSwantsha);
}

void DmResolvedGraphData::ReportNoRows(const StrPtr &arg, Error *e) {
    if (!rows.empty()) return;
    DmMapEmptyError(e, args.LimitMap(), MsgReconcileGraph::NoneResolved, &arg, nullptr);
}
