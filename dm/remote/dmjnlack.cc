/*
 * Reads and writes the rows of db.jnlack, with a lock set of its own in each function, so nothing
 * is held from one call to the next. DmPutJnlAck replaces one server's row and hands back what it
 * held. DmSetJnlAckMembers sets the alive flag, which DmLeofPositions then requires of a row
 * before its position counts.
 */
#include "dm/remote/dmjnlack.h"

#include <algorithm>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "schema/schemas.h"
#include "schema/vocabserver.h"
#include "support/datetime.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/tunables.h"

namespace {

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
    // A failed read does not stop the write, but its error is the one kept: a write error is
    // reported only when the read went well.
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
        if (r.JAalive && (SvcMask::FromWord(r.JAservices) & SvcJournalCopy) && (r.JAjcflags & FlagCountsForLeof))
            persisted.emplace_back(r.JApjnum, r.JApjoff);
        r = DmrJnlAck();
    }
    // The operands are swapped, which turns the ascending order of sort into highest first.
    std::sort(persisted.begin(), persisted.end(), [](const JournalPos &a, const JournalPos &b) { return b < a; });
    return true;
}

void DmSetJnlAckMembers(Dm *dm, const StrPtr &type, int64_t mask, const std::vector<StrBuf> &members, Error *e) {
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(TBL_JNLACK, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    // The rows are copied out and the cursor closed before the first Put, so the scan never runs
    // over rows that are being rewritten.
    std::vector<DmrJnlAck> rows;
    {
        DbCursor cur(t);
        DmrJnlAck r;
        while (cur.Next(&r, e)) {
            rows.push_back(r);
            r = DmrJnlAck();
        }
        if (e->Test()) return;
    }
    const bool trace = Tunables::Get(DT_CLUSTER) >= 3;
    const int32_t now = (int32_t)DateTime::Now();
    for (DmrJnlAck &r : rows) {
        if (!(DmvFmtServerServices(r.JAservices) == type)) continue;
        r.JAalive = 0;
        for (const StrBuf &m : members)
            if (r.JAid == m) r.JAalive = 1;
        if (trace) DebugPrintf(DT_CLUSTER, "Updating %s '%s', alive=%d\n", type.Text(), r.JAid.Text(), r.JAalive);
        r.JAupdate = now;
        t->Put(&r, e);
        if (e->Test()) return;
    }
    for (const StrBuf &m : members) {
        // Rows of this type were updated above, so only an id with no row at all gets a new one
        // here.
        DmrJnlAck r;
        r.JAid.Set(m);
        if (t->Get(&r, e) || e->Test()) continue;
        r = DmrJnlAck();
        r.JAid.Set(m);
        r.JAservices = mask;
        r.JAupdate = now;
        r.JAalive = 1;
        t->Put(&r, e);
        if (e->Test()) return;
    }
}
