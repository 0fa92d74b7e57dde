#include "dm/dmremotes.h"

#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/msgdmident.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"

int Dm::GetRemote(const StrPtr &name, DmrRemote &row, int mode, Error *e) {
    if (e->Test()) return 0;
    row.RMid.Set(name);
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_REMOTE, DbLockSet::READ);
    if (!ls.Lock(e)) return 0;
    if (t->Get(&row, e)) return 1;
    if (e->Test() || (mode != 1 && mode != 2)) return 0;
    e->Set(MsgDmIdent::NoSuchRemote) << name;
    return 0;
}

int Dm::PutRemote(const DmrRemote &row, Error *e) {
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_REMOTE, DbLockSet::WRITE);
    if (!ls.Lock(e)) return 0;
    DmrRemote stored;
    stored.RMid.Set(row.RMid);
    const int found = t->Get(&stored, e);
    // The dates take no part: a new access time alone is not written.
    if (e->Test() || (found && !DmrRemote::Differs(stored, row))) return 0;
    t->Put(&row, e);
    return e->Test() ? 0 : 1;
}

void Dm::DelRemote(const DmrRemote &row, Error *e) {
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_REMOTE, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    t->Delete(&row, e);
}
