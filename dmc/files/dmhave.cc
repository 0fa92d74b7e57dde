#include "dmc/files/dmhave.h"

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "map/viewmap.h"

DmHaveData::DmHaveData(DmFileArgs &args, Error *e) {
    Dm *dm = args.GetDm();
    ViewMap *limit = args.LimitMap();
    if (!limit || !limit->Count()) return;
    DbLockSet ls(dm->Env());
    DbTable *ht = ls.GetDb(dm->HaveTable(), DbLockSet::READ);
    if (!ls.Lock(e)) return;
    // The client's rows are the ones under its "//client/" prefix.
    StrBuf prefix;
    prefix << "//" << args.Caller()->ClientName() << "/";
    DmrHave pos;
    ht->Key()->SetLowest(&pos);
    pos.HAcfile.Set(prefix);
    DbCursor c(ht);
    c.Position(&pos);
    DmrHave h;
    while (c.Next(&h, e)) {
        if (StrPtr::SCompareN(prefix, h.HAcfile)) break;
        if (limit->Check(1, h.HAcfile)) rows.push_back(h);
        h = DmrHave();
    }
}
