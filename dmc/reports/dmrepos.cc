/*
 * Builds the whole list in the constructor, and Next only walks it. Each round reads one batch,
 * lets the lock set go out of scope, narrows the batch by the client's view, applies the cheap
 * text filters and last the permission check. A name read by key takes a single round and skips
 * the pattern.
 */
#include "dmc/reports/dmrepos.h"

#include <cstring>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/graph/graphpermcheck.h"
#include "dmc/reports/dmnamematch.h"
#include "schema/schemas.h"

DmReposList::DmReposList(Dm *dm, DmServices *services, DmCaller *caller, const DmReposQuery &q, Error *e) {
    constexpr int batch = 256;
    StrBuf after;
    bool more = true;
    while (more) {
        DbArray read(*GetSchemas().repo);
        if (q.exact) {
            DmrRepo r;
            if (dm->GetRepo(*q.exact, r, 0, e)) read.Put(&r, e);
            more = false;
        } else {
            DbLockSet ls(dm->Env());
            DbTable *t = ls.GetDb(TBL_REPO, DbLockSet::READ);
            if (!ls.Lock(e)) return;
            DbCursor cur(t);
            DmrRepo r;
            if (!after.IsEmpty()) {
                r.RPrepo.Set(after);
                cur.Position(&r);
            }
            while (read.Count() < batch && cur.Next(&r, e)) {
                // The cursor restarts at the last name of the previous batch, so that row is
                // dropped when it is met again.
                if (after.IsEmpty() || r.RPrepo != after) read.Put(&r, e);
                r = DmrRepo();
            }
            // A full batch may have more behind it. With exactly 256 rows a second round reads
            // nothing new and ends the loop.
            more = read.Count() == batch;
            if (read.Count()) after.Set(((const DmrRepo *)read.Get(read.Count() - 1))->RPrepo);
        }
        if (e->Test()) return;
        DbArray mapped(*GetSchemas().repo);
        DbArray *candidates = &read;
        if (q.clientView) {
            dm->MatchRepos(read, mapped, *q.clientView, e);
            if (e->Test()) return;
            candidates = &mapped;
        }
        for (int i = 0; i < candidates->Count(); i++) {
            const DmrRepo &r = *(const DmrRepo *)candidates->Get(i);
            if (q.pattern && !q.exact && !DmNameMatches(q.pattern->Text(), r.RPrepo.Text(), q.fold)) continue;
            if (q.owner && StrPtr::SCompare(r.RPowner, *q.owner)) continue;
            if (q.forked && StrPtr::SCompare(r.RPforked, *q.forked)) continue;
            if (q.mirror && (r.RPmirror.IsEmpty() || !strstr(r.RPmirror.Text(), q.mirror->Text()))) continue;
            // A separate Error lets a refused repository be skipped without failing the listing;
            // only a fatal error is passed on to the caller.
            Error check;
            GraphPermCheck perm(dm, services, caller, r.RPrepo, q.user ? *q.user : StrRef(""), &check);
            if (check.Test() || !perm.CanRead(&check)) {
                if (check.IsFatal()) {
                    *e = check;
                    return;
                }
                continue;
            }
            rows.push_back(r);
            if (q.max && (int)rows.size() >= q.max) return;
        }
    }
}
