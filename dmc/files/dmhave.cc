#include "dmc/files/dmhave.h"

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "map/viewmap.h"

DmHaveData::DmHaveData(DmFileArgs &args, Error *e) {
    Dm *dm = args.GetDm();
    limit = args.LimitMap();
    if (!limit || !limit->Count()) return;
    ls = std::make_unique<DbLockSet>(dm->Env());
    DbTable *ht = ls->GetDb(dm->HaveTable(), DbLockSet::READ);
    if (!ls->Lock(e)) {
        Finish();
        return;
    }
    // The client's rows are the ones under its "//client/" prefix.
    prefix << "//" << args.Caller()->ClientName() << "/";
    DmrHave pos;
    ht->Key()->SetLowest(&pos);
    pos.HAcfile.Set(prefix);
    cursor = std::make_unique<DbCursor>(ht);
    cursor->Position(&pos);
}

DmHaveData::~DmHaveData() = default;

void DmHaveData::Finish() {
    cursor.reset();
    if (ls) ls->UnlockAll();
}

const DmrHave *DmHaveData::Next(Error *e) {
    while (cursor) {
        row = DmrHave();
        if (!cursor->Next(&row, e) || StrPtr::SCompareN(prefix, row.HAcfile)) break;
        if (limit->Check(1, row.HAcfile)) {
            given++;
            return &row;
        }
    }
    Finish();
    return nullptr;
}
