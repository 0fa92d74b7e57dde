#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmidentrows.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"

void Dm::ListTriggers(DbArray &rows, Error *e) {
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_TRIGGER, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    DmScanAll<DmrTrigger>(t, rows, [](const DmrTrigger &) { return true; }, e);
}

bool Dm::PutTriggerTable(DbArray &rows, Error *e) {
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_TRIGGER, DbLockSet::WRITE);
    if (!ls.Lock(e)) return false;
    auto differs = [](const DmrTrigger &s, const DmrTrigger &g) { return DmrTrigger::Differs(s, g) != 0; };
    return DmReplaceNumbered(t, rows, DmrTrigger(), &DmrTrigger::TRseq, 0, [](DmrTrigger &) {}, false, differs,
                             differs, e);
}

int Dm::AuthTriggerKinds(Error *e) {
    // Trigger types auth-check, auth-check-sso, service-check,
    // auth-pre-2fa, auth-init-2fa and auth-check-2fa.
    static const struct { int type, bit; } kinds[] = {{8, 1}, {9, 2}, {17, 4}, {34, 8}, {35, 16}, {36, 32}};
    DbArray rows(*GetSchemas().trigger);
    ListTriggers(rows, e);
    int bits = 0;
    for (int i = 0; i < rows.Count(); i++) {
        const DmrTrigger &r = *(const DmrTrigger *)rows.Get(i);
        if (r.TRdfile != "auth" || r.TRmapflag != 0) continue;
        for (const auto &k : kinds)
            if (r.TRtrigger == k.type) bits |= k.bit;
    }
    return bits;
}
