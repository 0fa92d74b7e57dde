/*
 * Loads the counters or the keys into a sorted in-memory array that Next then walks. The
 * constructor does all the reading: table rows first, then, for counters, up to five settings from
 * the configuration table. A serious error discards the array, and Next returns null from the
 * start.
 */
#include "dmc/reports/dmcounterslist.h"

#include "db/dbarray.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/msgdm.h"
#include "map/mappattern.h"
#include "map/mappipes.h"
#include "schema/dbpipedb.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"

DmCountersList::DmCountersList(Dm *dm, bool keys, const StrPtr *pattern, ViewMap *map, int max, Error *e) {
    DbLockSet ls(dm->Env());
    // The five configuration values are read under this set's locks.
    DbTable *config = keys ? nullptr : ls.GetDb(TBL_CONFIG, DbLockSet::READ);
    DbPipeDb *scan = new DbPipeDb(&ls, keys ? TBL_NAMEVAL : TBL_COUNTERS, DbLockSet::PEEK, 0);
    std::unique_ptr<DbPipe> chain(scan);
    if (map) {
        chain.reset(new DbPipeMapScan(chain.release(), "COname", map, LHS));
        chain.reset(new DbPipeMapCheck(chain.release(), "COname", map, LHS));
    }
    if (!ls.Lock(e)) return;
    rows.reset(new DbArray(*chain->Layout()));
    // Next casts stored rows back to DmrCounter, so the record size must match that struct.
    rows->CheckSize((int)sizeof(DmrCounter), "DmpCounters");
    DmrCounter row;
    // The count is tested before the fetch, so no row is read beyond max; zero or less means no
    // limit.
    while ((max <= 0 || rows->Count() < max) && chain->Fetch(&row, e) && e->GetSeverity() <= E_WARN) {
        rows->New(&row);
        row = DmrCounter();
    }
    if (e->GetSeverity() > E_WARN) {
        rows.reset();
        return;
    }
    if (!keys) {
        static const char *const settings[] = {"monitor", "security", "unicode", "minClient", "minClientMessage"};
        for (const char *n : settings) {
            StrRef name(n);
            if (pattern && !MapPattern::MatchOnce(*pattern, name)) continue;
            DmrConfig c;
            c.CFsname.Set("any");
            c.CFname.Set(name);
            // No row and no error means the setting is absent, which is skipped.
            if (!config->Get(&c, e)) {
                if (e->Test()) {
                    rows.reset();
                    return;
                }
                continue;
            }
            // Settings share the cap with the table rows: with max 10 and 9 rows read, one more
            // fits.
            if (max > 0 && rows->Count() >= max) continue;
            DmrCounter added;
            added.COname.Set(name);
            added.COvalue.Set(c.CFvalue);
            rows->New(&added);
        }
    }
    // Settings were appended last, so the sort moves them to their place by name.
    DbRecord byName;
    byName.SetOrder(*rows, "COname");
    rows->Sort(byName);
}

DmCountersList::~DmCountersList() = default;

const DmrCounter *DmCountersList::Next() {
    if (!rows || next >= rows->Count()) return nullptr;
    return (const DmrCounter *)rows->Get(next++);
}

void DmCountersList::Format(const DmrCounter &row, Error *e) {
    e->Set(MsgDm::CounterListRow) << row.COname << row.COvalue;
}
