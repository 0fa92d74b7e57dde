#include "dmc/reports/dmfiles.h"

#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/pipes/dmpiperev.h"
#include "dm/pipes/msgdmpipe.h"
#include "map/viewmap.h"

DmFilesData::DmFilesData(DmFileArgs &args, const DmFilesQuery &q, Error *e) {
    ViewMap *map = args.ArgLimit();
    if (!map || !map->Count()) {
        mapEmpty = map ? map->EmptyReason() : nullptr;
        return;
    }
    int kind = q.all ? DMK_ALL : (q.summary || q.existing) ? DMK_LIVEHEAD : DMK_HEAD;
    int flags = q.ignoreChangeView ? DMA_NO_CHANGEVIEW : 0;
    DbLockSet ls(args.GetDm()->Env(), args.Caller());
    chain.reset(DmOpenAccessPipe(ls, args, args, map, flags, kind));
    if (!chain) return;
    if (!ls.Lock(e)) return;
    DmrRev r;
    StrBuf lastFile;
    while (chain->Fetch(&r, e)) {
        if ((q.sizes || q.existing) && DeletedLike(r.REaction)) {
            r = DmrRev();
            continue;
        }
        // -m counts files: the rows of one file follow each other.
        bool newFile = !fileCount || StrPtr::SCompare(lastFile, r.REdfile) != 0;
        if (newFile && q.max > 0 && fileCount >= q.max) break;
        if (newFile) {
            fileCount++;
            lastFile.Set(r.REdfile);
        }
        if (q.summary) {
            if (!(q.omitLazy && (r.REalazy & 1)) && r.REsize != -1) {
                totalBytes += (uint64_t)r.REsize;
                if (q.blockSize > 0) totalBlocks += (uint64_t)((r.REsize + q.blockSize - 1) / q.blockSize);
            }
        } else {
            rows.push_back(std::move(r));
        }
        r = DmrRev();
        if (e->GetSeverity() > E_WARN) break;
    }
}

DmFilesData::~DmFilesData() = default;

void DmFilesData::NoRows(const StrPtr *arg, Error *e) {
    if (!rows.empty() || fileCount) return;
    StrRef empty("");
    const StrPtr *a = arg ? arg : &empty;
    if (mapEmpty) {
        e->Set(*mapEmpty) << *a;
        return;
    }
    DmNoRowsError(e, chain.get(), 0, MsgDmPipe::NoSuchFile, a, nullptr);
}
