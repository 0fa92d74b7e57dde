// The logger list of a data manager and its flush into db.logger, numbered
// by the "logger" counter. Without that counter the feature is off and the
// list is kept (and dropped with the data manager).
#include "db/dbarray.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"

void Dm::LogRecord(const StrPtr &key, const StrPtr &attr) {
    DmrLogger r;
    r.LGkey.Set(key);
    r.LGattr.Set(attr);
    loggerRows->New(&r);
}

void Dm::LogChange(int change) {
    if (!change) return;
    LogRecord(StrRef("change"), StrNum(change));
}

void Dm::LogJob(const DmrJob &row) { LogRecord(StrRef("job"), row.JOjob); }

void Dm::LogJob(const DmrFix &row) { LogRecord(StrRef("job"), row.FXjob); }

void Dm::FlushLogger(Error *e) {
    if (!loggerRows->Count()) return;
    DbLockSet ls(Env());
    DbTable *counters = ls.GetDb(TBL_COUNTERS, DbLockSet::WRITE);
    DbTable *logger = ls.GetDb(TBL_LOGGER, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DmrCounter counter;
    counter.COname.Set("logger");
    if (!counters->Get(&counter, e)) return;

    int64_t value = StrPtr::Atoi64(counter.COvalue.Text());
    const DmrLogger *prev = nullptr;
    for (int i = 0; i < loggerRows->Count(); i++) {
        const DmrLogger &r = *(const DmrLogger *)loggerRows->Get(i);
        // A run of the same entry gives one row.
        if (prev && !StrPtr::SCompare(prev->LGkey, r.LGkey) && !StrPtr::SCompare(prev->LGattr, r.LGattr)) continue;
        DmrLogger out = r;
        out.LGseq = (int32_t)++value;
        logger->Put(&out, e);
        if (e->Test()) return;
        prev = &r;
    }
    loggerRows->Clear();
    counter.COvalue.Set(StrNum(value));
    counters->Put(&counter, e);
}

void Dm::ClearLogger(Error *e) {
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_LOGGER, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    std::vector<DmrLogger> rows;
    DbCursor c(t);
    c.Position(nullptr);
    DmrLogger r;
    while (c.Next(&r, e)) rows.push_back(r);
    for (const DmrLogger &x : rows) {
        if (e->Test()) return;
        t->Delete(&x, e);
    }
}
