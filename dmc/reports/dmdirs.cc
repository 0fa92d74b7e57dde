#include "dmc/reports/dmdirs.h"

#include <memory>

#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/pipes/dmpipechanges.h"
#include "dm/pipes/dmpiperev.h"
#include "dmc/reports/dmreportmsg.h"
#include "map/viewmap.h"
#include "schema/dbpipeselect.h"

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

}   // namespace

DmDirsData::DmDirsData(DmFileArgs &files, DmFileArgs &dirs, bool clientView, bool includeDeleted, bool ignoreChangeView,
                       Error *e) {
    std::unique_ptr<ViewMap> relate(files.RelateMap(dirs, 0, 0, e));
    if (e->Test() || !relate) return;
    ViewMap *pathMap = clientView ? files.LimitMap() : files.LimitLHS();
    if (!pathMap || !pathMap->Count()) return;
    DbLockSet ls(files.GetDm()->Env(), files.Caller());
    // Protections and the path map are applied per directory below.
    int flags =
        DMA_NO_PROTECT | DMA_NO_MAPCHECK | DMA_PEEK_NORESELECT | DMA_PEEK | (ignoreChangeView ? DMA_NO_CHANGEVIEW : 0);
    DbPipe *p = DmOpenAccessPipe(ls, files, files, pathMap, flags, includeDeleted ? DMK_HEAD : DMK_LIVEHEAD);
    if (!p) return;
    if (!includeDeleted) p = new DbPipeSelect(p, new UndeletedRev);
    std::unique_ptr<DbPipe> chain(new DmPipeDirs(p, relate.get(), "REdfile", "DIdir"));
    if (!ls.Lock(e)) return;
    const DbRecord &l = *chain->Layout();
    void *row = l.NewRecord();
    const int col = l.FindField("DIdir");
    ViewMap *access = files.AccessMap();
    while (chain->Fetch(row, e)) {
        StrBuf dir;
        l.FieldText(row, col, dir);
        StrBuf below;
        below << dir << "/...";
        bool show = (!access || ViewMap::CoversPath(*access, 0, below)) && ViewMap::CoversPath(*pathMap, 0, below);
        std::vector<StrBuf> &into = show ? shown : hidden;
        if (Repeated(shown, dir) || Repeated(hidden, dir)) {
            e->Set(MsgDmReport::TooTwisted);
            break;
        }
        into.push_back(std::move(dir));
        l.FreeRecord(row);
        row = l.NewRecord();
    }
    l.FreeRecord(row);
}
