/*
 * Copies all of db.config into memory and hands the rows out one at a time, so a caller can walk
 * them without holding a lock. If the read fails, e is set and the list behaves as empty.
 */
#include "dm/dmconfiglist.h"

#include "db/dbarray.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/msgdm.h"
#include "schema/dbpipedb.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"

DmConfigList::DmConfigList(Dm *dm, Error *e) {
    DbLockSet ls(dm->Env());
    DbPipeDb scan(&ls, TBL_CONFIG, DbLockSet::READ, 0);
    if (!ls.Lock(e)) return;
    rows.reset(scan.ToArray(e));
    if (e->Test()) {
        rows.reset();
        return;
    }
    // Next casts raw entries to DmrConfig, so their size has to agree first.
    if (rows) rows->CheckSize((int)sizeof(DmrConfig), "DmpConfig");
}

DmConfigList::~DmConfigList() = default;

const DmrConfig *DmConfigList::Next() {
    if (!rows || next >= rows->Count()) return nullptr;
    return (const DmrConfig *)rows->Get(next++);
}

void DmConfigList::Format(const DmrConfig &row, Error *e) {
    e->Set(MsgDm::ConfigListRow) << row.CFsname << row.CFname << row.CFvalue;
}
