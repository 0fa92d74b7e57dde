#include "dmc/archive/dmretype.h"

#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/pipes/dmpiperev.h"
#include "dmc/archive/msgdmarchive.h"
#include "dmc/archive/msgdmretype.h"
#include "map/mappipes.h"
#include "map/viewmap.h"
#include "schema/dbpipedb.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabfiletype.h"

namespace {
constexpr int DEPOT_SPEC = 2;
}

DmRetypeData::DmRetypeData(DmServices *services, DmFileArgs &args, int type, Error *e) {
    CheckTaskStreams(args, e);
    if (e->Test()) return;
    ViewMap *map = args.ArgLimit();
    if (!map || !map->Count()) {
        mapEmpty = map ? map->EmptyReason() : nullptr;
        return;
    }
    ls = std::make_unique<DbLockSet>(args.GetDm()->Env(), args.Caller());
    access.reset(DmOpenAccessPipe(*ls, args, args, map, 0, DMK_ALL));
    if (!access || !ls->Lock(e)) return;
    DmrRev r;
    while (access->Fetch(&r, e)) {
        int merged = r.REtype;
        DmvFileType::Merge(merged, type, true);
        if (merged != r.REtype) {
            DmRetypeElement el;
            el.oldRow = r;
            el.newRow = r;
            el.newRow.REtype = merged;
            el.spec = services && services->DepotType(r.REdfile) == DEPOT_SPEC;
            elements.push_back(std::move(el));
        }
        r = DmrRev();
    }
    ls->UnlockAll();
}

DmRetypeData::~DmRetypeData() { access.reset(); }

DmRetypeElement *DmRetypeData::Next() { return cursor < elements.size() ? &elements[cursor++] : nullptr; }

void DmRetypeData::Report(const DmRetypeElement &el, bool newForms, Error *e) {
    bool sameType = el.oldRow.REtype == el.newRow.REtype;
    int from = sameType ? el.oldRow.REatype : el.oldRow.REtype;
    int to = sameType ? el.newRow.REatype : el.newRow.REtype;
    StrBuf oldText(DmvFileType::Fmt(from, newForms));
    e->Set(MsgDmRetype::Line) << el.newRow.REdfile << FmtRevSpec(el.newRow.RErev) << oldText
                              << DmvFileType::Fmt(to, newForms);
}

void DmRetypeData::NoFiles(const StrPtr &arg, Error *e) {
    if (!elements.empty()) return;
    if (mapEmpty) {
        e->Set(*mapEmpty) << arg;
        return;
    }
    DmNoRowsError(e, access.get(), 0, MsgDmRetype::NoFiles, &arg, nullptr);
}

void DmRetypeData::CheckTaskStreams(DmFileArgs &args, Error *e) {
    ViewMap *map = args.ArgLimit();
    if (!map || !map->Count()) return;
    DbLockSet locks(args.GetDm()->Env(), args.Caller());
    DbPipeMapCheck scan(new DbPipeMapScan(new DbPipeDb(&locks, TBL_REVTX, DbLockSet::READ, 0), "REdfile", map, LHS),
                        "REdfile", map, LHS);
    if (!locks.Lock(e)) return;
    DmrRev r;
    if (scan.Fetch(&r, e)) e->Set(MsgDmArchive::TaskStreamFile) << "retype" << r.REdfile;
    locks.UnlockAll();
}
