#include "dmc/reports/dmgrep.h"

#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/pipes/dmpiperev.h"
#include "dm/pipes/msgdmpipe.h"
#include "dmc/reports/dmgrepmsg.h"
#include "map/viewmap.h"
#include "schema/dbpipeselect.h"
#include "schema/vocabactions.h"
#include "support/tunables.h"

namespace {

// Passes revisions of a text type; with "diff.binary.rcs" set, binary
// revisions stored as deltas pass too.
class TextFinder : public DbPipeSelector {
public:
    const ErrorId *Reason() override { return &MsgDmGrep::NoTextFiles; }
    int Select(const void *row) override {
        int type = ((const DmrRev *)row)->REtype;
        if (!(type & 0x10000)) return 1;
        return Tunables::Get(TN_DIFF_BINARY_RCS) && (type & 0xf) == 0;
    }
};

bool Searchable(DmAction action) {
    // delete, move/delete, purge and archive have no content to search.
    return action != ActDelete && action != ActMoveDelete && action != ActPurge && action != ActArchive;
}

}   // namespace

DmGrepData::DmGrepData(DmFileArgs &args, bool all, bool binaryAsText, Error *e) {
    ViewMap *map = args.ArgLimit();
    if (!map || !map->Count()) {
        mapEmpty = map ? map->EmptyReason() : nullptr;
        return;
    }
    ls = std::make_unique<DbLockSet>(args.GetDm()->Env(), args.Caller());
    DbPipe *p = DmOpenAccessPipe(*ls, args, args, map, 0, all ? DMK_ALL : DMK_HEAD);
    if (p && !binaryAsText) p = new DbPipeSelect(p, new TextFinder);
    pipe.reset(p);
    if (!pipe || !ls->Lock(e)) {
        ls->UnlockAll();
        return;
    }
    DmrRev r;
    while (pipe->Fetch(&r, e)) {
        if (Searchable(r.REaction)) revs.push_back(std::move(r));
        r = DmrRev();
        if (e->GetSeverity() > E_WARN) break;
    }
    ls->UnlockAll();
    if (e->GetSeverity() > E_WARN) return;
    // Bounded before any archive is read; at 0 every revision exceeds it.
    const int64_t maxRevs = Tunables::Get(TN_DM_GREP_MAXREVS);
    if ((int64_t)revs.size() > maxRevs) {
        revs.clear();
        e->Set(MsgDmGrep::MaxRevs) << maxRevs;
    }
}

DmGrepData::~DmGrepData() = default;

const DmrRev *DmGrepData::Next() { return next < revs.size() ? &revs[next++] : nullptr; }

void DmGrepData::NoRows(const StrPtr *arg, Error *e) {
    if (!revs.empty()) return;
    StrRef empty("");
    const StrPtr *a = arg ? arg : &empty;
    if (mapEmpty) {
        e->Set(*mapEmpty) << *a;
        return;
    }
    DmNoRowsError(e, pipe.get(), 0, MsgDmPipe::NoSuchFile, a, nullptr);
}
