#include "dmc/reports/dmdirs.h"

#include <memory>

#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmscan.h"
#include "dm/pipes/dmpipechanges.h"
#include "dm/pipes/dmpipeclient.h"
#include "dm/pipes/dmpiperev.h"
#include "dmc/reports/dmreportmsg.h"
#include "map/viewmap.h"
#include "schema/dbpipeselect.h"
#include "support/strops.h"

namespace {

// A directory already stored means the map sends two paths to one place.
bool Repeated(const std::vector<StrBuf> &rows, const StrPtr &dir) {
    size_t n = rows.size();
    if (n % 10000 == 9999) {
        for (const StrBuf &r : rows)
            if (!StrPtr::SCompare(r, dir)) return true;
    } else if (n % 100 == 99) {
        for (size_t i = n > 10 ? n - 10 : 0; i < n; i++)
            if (!StrPtr::SCompare(rows[i], dir)) return true;
    }
    return false;
}

// The directory of a have row in depot syntax: the client directory
// stands for the depot path of its first file less the part below it.
void DepotDirOfHave(const DbRecord &l, const void *row, StrBuf &dir) {
    StrBuf cfile, dfile;
    l.FieldText(row, l.FindField("HAcfile"), cfile);
    l.FieldText(row, l.FindField("HAdfile"), dfile);
    if (cfile.Length() <= dir.Length() || StrPtr::SCompareN(dir, cfile)) return;
    const StrRef below(cfile.Text() + dir.Length(), cfile.Length() - dir.Length());
    if (dfile.Length() <= below.Length()) return;
    const StrRef tail(dfile.Text() + dfile.Length() - below.Length(), below.Length());
    if (StrPtr::SCompare(tail, below)) return;
    dir.Set(dfile.Text(), dfile.Length() - below.Length());
}

}   // namespace

DmDirsData::DmDirsData(DmFileArgs &files, DmFileArgs &dirs, const DmDirsQuery &q, Error *e) {
    Dm *dm = files.GetDm();
    std::unique_ptr<ViewMap> casePattern;
    if (q.casePattern) {
        casePattern = std::make_unique<ViewMap>();
        casePattern->Insert(*q.casePattern, *q.casePattern);
    }
    // The have list is read in client syntax: its rows are ordered so.
    std::unique_ptr<ViewMap> relate(files.RelateMap(dirs, 0, q.have ? 1 : 0, e));
    if (e->Test() || !relate) return;
    std::unique_ptr<ViewMap> streamJoin;
    ViewMap *pathMap = nullptr;
    if (q.stream && !q.clientView && !q.have) {
        DmCaller *caller = files.Caller();
        const StrRef none("");
        std::unique_ptr<ViewMap> view(dm->ClientStreamView(
            none, *q.stream, nullptr, 0, caller ? caller->OpenStreamSpec(q.stream) : nullptr, e, nullptr, nullptr));
        if (e->Test() || !view) return;
        streamJoin.reset(ViewMap::Join(*view, LHS, *files.LimitLHS(), LHS));
        pathMap = streamJoin.get();
    } else {
        pathMap = q.clientView ? files.LimitMap() : files.LimitLHS();
    }
    if (!pathMap || !pathMap->Count()) return;

    // Nothing may change the have list while it is read.
    std::unique_ptr<DmClientLock> entity;
    DmCaller *caller = files.Caller();
    if (q.have && q.locks && caller && caller->HasClient()) {
        entity = std::make_unique<DmClientLock>(q.locks, caller->ClientName(), e, 0);
        if (e->Test()) return;
    }
    DbLockSet ls(dm->Env(), caller);
    DbPipe *p = nullptr;
    const char *fileColumn = "REdfile";
    if (q.have) {
        p = DmOpenHavePipe(ls, files, 0, 0);
        fileColumn = "HAcfile";
    } else {
        // Protections and the path map are applied per directory below.
        int flags = DMA_NO_PROTECT | DMA_NO_MAPCHECK | DMA_PEEK_NORESELECT | DMA_PEEK |
                    (q.ignoreChangeView ? DMA_NO_CHANGEVIEW : 0);
        p = DmOpenAccessPipe(ls, files, files, pathMap, flags, q.includeDeleted ? DMK_HEAD : DMK_LIVEHEAD);
        if (p && !q.includeDeleted) p = new DbPipeSelect(p, new UndeletedRev);
    }
    if (!p) return;
    std::unique_ptr<DbPipe> chain(new DmPipeDirs(p, relate.get(), fileColumn, "DIdir"));
    if (!ls.Lock(e)) return;
    const DbRecord &l = *chain->Layout();
    void *row = l.NewRecord();
    const int col = l.FindField("DIdir");
    ViewMap *access = files.AccessMap();
    while (chain->Fetch(row, e)) {
        StrBuf dir;
        l.FieldText(row, col, dir);
        bool show = true;
        if (q.have) {
            DepotDirOfHave(l, row, dir);
        } else {
            StrBuf below;
            below << dir << "/...";
            show = (!access || ViewMap::CoversPath(*access, 0, below)) && ViewMap::CoversPath(*pathMap, 0, below);
        }
        // The case variants reach more than the argument; the pattern
        // keeps what it names in any case, the have list's too.
        if (show && casePattern) {
            StrBuf folded(dir);
            StrOps::Lower(folded);
            show = ViewMap::CoversPath(*casePattern, 0, folded);
        }
        std::vector<StrBuf> &into = show ? shown : hidden;
        if (Repeated(shown, dir) || (!q.have && Repeated(hidden, dir))) {
            e->Set(MsgDmReport::TooTwisted);
            break;
        }
        into.push_back(std::move(dir));
        l.FreeRecord(row);
        row = l.NewRecord();
    }
    l.FreeRecord(row);
}
