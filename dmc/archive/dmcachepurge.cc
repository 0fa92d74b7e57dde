/*
 * Reads the revisions that may be purged into a list in one pass under one lock set, then hands
 * them out one by one, in read order, in date order or at random. The locks are gone before the
 * first Next, so a row shows its revision as it was at the read. Next keeps the running count and
 * byte total and ends the hand-out once a limit is passed.
 */
#include "dmc/archive/dmcachepurge.h"

#include <algorithm>
#include <memory>

#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/pipes/dmpiperev.h"
#include "dmc/archive/msgdmcachepurge.h"
#include "map/viewmap.h"
#include "schema/dbpipe.h"
#include "schema/vocabactions.h"
#include "support/strops.h"

namespace {}   // namespace

DmCachepurgeData::DmCachepurgeData(DmFileArgs &args, int64_t revs, int64_t bytes, bool rnd, bool oldest, int skipNewest,
                                   Error *e)
    : maxRevs(revs), maxBytes(bytes), random(rnd), pick(std::random_device{}()) {
    ViewMap *map = args.ArgLimit();
    if (!map || !map->Count()) return;
    DbLockSet ls(args.GetDm()->Env(), args.Caller());
    std::unique_ptr<DbPipe> access(DmOpenAccessPipe(ls, args, args, map, 0, DMK_ALL));
    if (!access || !ls.Lock(e)) return;
    StrBuf file;
    int nth = 0;
    DmrRev r;
    while (access->Fetch(&r, e)) {
        // The rows of a file come newest first.
        if (StrPtr::SCompare(file, r.REdfile)) {
            file.Set(r.REdfile);
            nth = 0;
        }
        // Counted before the filter, so deleted and lazy revisions use up places too: with
        // skipNewest 2 and rows #5, #4 and #3, the first that can be kept is #3 even if #5 is a
        // delete.
        const bool skip = nth++ < skipNewest;
        if (!skip && !DmActionDeletes(r.REaction) && !(r.REalazy & 1) && r.REsize != -1) {
            total += r.REsize;
            // In order, the limits already decide which rows can go.
            if (!random && !oldest &&
                ((maxRevs > 0 && (int64_t)rows.size() >= maxRevs) || (maxBytes > 0 && total >= maxBytes)))
                break;
            rows.push_back(r);
        }
        r = DmrRev();
    }
    ls.UnlockAll();
    if (oldest)
        std::stable_sort(rows.begin(), rows.end(),
                         [](const DmrRev &a, const DmrRev &b) { return a.REdate < b.REdate; });
}

const DmrRev *DmCachepurgeData::Next() {
    const DmrRev *r = nullptr;
    if (random) {
        if (handedOut >= (int64_t)rows.size()) return nullptr;
        // Both bounds are included, hence size() - 1. The test above has already turned away an
        // empty list, where that would wrap around.
        std::uniform_int_distribution<size_t> any(0, rows.size() - 1);
        r = &rows[any(pick)];
    } else {
        if (cursor >= rows.size()) return nullptr;
        r = &rows[cursor++];
    }
    handedOut++;
    handedBytes += r->REsize;
    if (maxRevs > 0 && handedOut > maxRevs) return nullptr;
    if (maxBytes > 0 && handedBytes > maxBytes) return nullptr;
    return r;
}

void DmCachepurgeData::ReportPurging(const DmrRev &r, Error *e) {
    StrBuf size;
    StrOps::FmtSize(size, r.REsize, 1024);
    e->Set(MsgDmCachepurge::Purging) << r.REafile << r.REarev << size;
}

void DmCachepurgeData::ReportNone(const StrPtr &arg, Error *e) const {
    if (!handedOut) e->Set(MsgDmCachepurge::NoneCached) << arg;
}
