/*
 * Streams one client's have rows. The constructor takes the client lock, then the table lock, and
 * positions a cursor at the client's prefix; Next reads on from there until a row leaves the
 * prefix or a read fails. When setup stops early no cursor exists, so the first Next returns null.
 */
#include "dmc/files/dmhave.h"

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmscan.h"
#include "map/viewmap.h"

DmHaveData::DmHaveData(DmFileArgs &args, EntityLocks *locks, Error *e) {
    Dm *dm = args.GetDm();
    limit = args.LimitMap();
    if (!limit || !limit->Count()) return;
    // Commands that change the have list hold the lock exclusively.
    entity = std::make_unique<DmClientLock>(locks, args.Caller()->ClientName(), e, 0);
    if (e->Test()) {
        entity.reset();
        return;
    }
    ls = std::make_unique<DbLockSet>(dm->Env(), args.Caller());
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

// The cursor reads through the lock set, so it goes first; the client lock goes last, the reverse
// of the order in which they were taken.
void DmHaveData::Finish() {
    cursor.reset();
    if (ls) ls->UnlockAll();
    entity.reset();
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
