// The remotes listing.
#include "dmc/reports/dmremotes.h"

#include <cstring>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dmc/reports/dmnamematch.h"
#include "schema/schemas.h"

DmRemotesList::DmRemotesList(Dm *dm, const DmRemotesQuery &q, Error *e) {
    const bool exact = q.pattern && !q.fold && !strchr(q.pattern->Text(), '*');
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(TBL_REMOTE, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    // Shared by both paths. After a read by key only the owner is left to test, as the id has
    // already matched in full.
    auto keep = [&](const DmrRemote &r) {
        if (q.owner && StrPtr::SCompare(r.RMowner, *q.owner)) return;
        if (q.pattern && !exact && !DmNameMatches(q.pattern->Text(), r.RMid.Text(), q.fold)) return;
        rows.push_back(r);
    };
    if (exact) {
        DmrRemote r;
        r.RMid.Set(*q.pattern);
        if (t->Get(&r, e) == 1) keep(r);
        return;
    }
    DbCursor cur(t);
    DmrRemote r;
    // The maximum counts kept rows, not rows read, so filtered ones do not use it up; 0 means no
    // limit.
    while ((!q.max || (int)rows.size() < q.max) && cur.Next(&r, e)) {
        keep(r);
        r = DmrRemote();
    }
}
