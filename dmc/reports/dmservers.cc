/*
 * Copies one whole table into memory within a single lock set, so that Next afterwards walks plain
 * vectors and needs no database access.
 */
#include "dmc/reports/dmservers.h"

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "schema/schemas.h"

namespace {

template <class Row>
void ReadAll(Dm *dm, int table, std::vector<Row> &rows, Error *e) {
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(table, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    DbCursor cur(t);
    Row r;
    while (cur.Next(&r, e) && !e->Test()) {
        rows.push_back(r);
        r = Row();
    }
    // A read that fails midway lists nothing, not a part.
    if (e->Test()) rows.clear();
}

}   // namespace

DmServersList::DmServersList(Dm *dm, Error *e) { ReadAll(dm, TBL_SERVER, rows, e); }

DmJnlAcksList::DmJnlAcksList(Dm *dm, Error *e) { ReadAll(dm, TBL_JNLACK, rows, e); }
