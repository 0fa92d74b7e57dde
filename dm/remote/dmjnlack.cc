#include "dm/remote/dmjnlack.h"

#include <algorithm>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "schema/schemas.h"
#include "support/error.h"

namespace {

constexpr int64_t SvcJournalCopy = 1ll << 15;
constexpr int FlagCountsForLeof = 4;

}   // namespace

void DmPutJnlAck(Dm *dm, const DmrJnlAck &row, DmrJnlAck *old, bool *hadOld, Error *lockErr, Error *ioErr) {
    *hadOld = false;
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(TBL_JNLACK, DbLockSet::WRITE);
    if (!ls.Lock(lockErr)) return;
    old->JAid.Set(row.JAid);
    Error re;
    if (t->Get(old, &re) > 0) *hadOld = true;
    if (re.Test()) *ioErr = re;
    Error we;
    t->Put(&row, &we);
    if (we.Test() && !ioErr->Test()) *ioErr = we;
}

bool DmLeofPositions(Dm *dm, std::vector<JournalPos> &persisted, Error *e) {
    persisted.clear();
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(TBL_JNLACK, DbLockSet::READ);
    Error le;
    if (!ls.Lock(&le)) return false;
    DbCursor c(t);
    DmrJnlAck r;
    while (c.Next(&r, e)) {
        if (r.JAalive && (r.JAservices & SvcJournalCopy) && (r.JAjcflags & FlagCountsForLeof))
            persisted.emplace_back(r.JApjnum, r.JApjoff);
        r = DmrJnlAck();
    }
    std::sort(persisted.begin(), persisted.end(), [](const JournalPos &a, const JournalPos &b) { return b < a; });
    return true;
}
