/*
 * Builds the pipe of integration candidates in one of two ways and keeps the arrays that pipe may
 * borrow. OpenCopy reads the heads of both sides to the end before joining them, while OpenBranch
 * wraps a pipe still to be read and takes no locks itself.
 */
#include "dmc/integ/dmintegcands.h"

#include "db/dbarray.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/pipes/dmpiperev.h"
#include "dmc/integ/dmintegpipe.h"
#include "map/viewmap.h"
#include "schema/dbpipearray.h"
#include "schema/schemas.h"

DmIntegCandidates::DmIntegCandidates(DmFileArgs &s, DmFileArgs &l, DmFileArgs &t, ViewMap *v)
    : source(s), limits(l), target(t), view(v) {}

// Defined here, where the types held by the unique_ptr members are complete.
DmIntegCandidates::~DmIntegCandidates() = default;

bool DmIntegCandidates::OpenCopy(int sourceFlags, int targetFlags, int force, int keepTargets, Error *e) {
    Dm *dm = target.GetDm();
    std::unique_ptr<ViewMap> reverse(view->Swap());
    auto heads = [&](DmFileArgs &args, DmFileArgs &lim, ViewMap *map, int flags, std::unique_ptr<DbArray> &rows) {
        rows = std::make_unique<DbArray>(*GetSchemas().rev);
        // Declared before the pipe, so the pipe is destroyed first on every return.
        DbLockSet hl(dm->Env(), args.Caller());
        std::unique_ptr<DbPipe> p(DmOpenAccessPipe(hl, args, lim, map, flags, DMK_HEAD));
        if (!p || !hl.Lock(e)) return false;
        DmrRev r;
        while (p->Fetch(&r, e)) {
            rows->New(&r);
            r = DmrRev();
        }
        return !e->Test();
    };
    if (!heads(source, limits, view, sourceFlags, sourceHeads) ||
        !heads(target, target, reverse.get(), targetFlags, targetHeads))
        return false;
    // The join gets view itself, since the reversed map is freed on return. The copy pointer owns
    // nothing; the chain does.
    copy = new DmIntegCopy(new DbPipeArray(sourceHeads.get(), DbPipeArray::Borrowed),
                           new DbPipeArray(targetHeads.get(), DbPipeArray::Borrowed), view, force, keepTargets);
    chain.reset(copy);
    return true;
}

bool DmIntegCandidates::OpenBranch(DbLockSet &ls, int sourceFlags, int allRevisions) {
    DbPipe *src = DmOpenAccessPipe(ls, source, limits, view, sourceFlags, DMK_ALL);
    if (!src) return false;
    chain.reset(new DmIntegBranch(src, view, limits.Limits().HasRange(), allRevisions, nullptr));
    return true;
}
