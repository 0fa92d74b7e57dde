/*
 * Merges up to two user tables into one name-ordered list in memory within one lock set, filtering
 * by type and pattern on the way. Each scan holds one row ahead, so the lower name can be picked
 * before either scan moves on.
 */
#include "dmc/reports/dmusers.h"

#include <memory>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "map/mappattern.h"
#include "schema/schemas.h"

namespace {

// One table's rows in key order.
class UserScan {
public:
    explicit UserScan(DbTable *t) : cur(t) {}
    const DmrUser *Peek(Error *e) {
        if (!have && !done) {
            row = DmrUser();
            have = cur.Next(&row, e) == 1;
            done = !have;
        }
        return have ? &row : nullptr;
    }
    void Take() { have = false; }

private:
    DbCursor cur;
    DmrUser row;
    bool have = false, done = false;
};

}   // namespace

DmUsersData::DmUsersData(Dm *dm, const DmUsersQuery &q, Error *e) {
    MapPattern pattern;
    if (q.pattern) pattern.Set(*q.pattern);
    DbLockSet ls(dm->Env());
    DbTable *central = (q.sources & 1) ? ls.GetDb(TBL_USER, DbLockSet::READ) : nullptr;
    DbTable *local = (q.sources & 2) ? ls.GetDb(TBL_USER_RP, DbLockSet::READ) : nullptr;
    if (!ls.Lock(e)) return;
    std::unique_ptr<UserScan> a(central ? new UserScan(central) : nullptr), b(local ? new UserScan(local) : nullptr);
    while (!q.max || (int)rows.size() < q.max) {
        const DmrUser *x = a ? a->Peek(e) : nullptr, *y = b ? b->Peek(e) : nullptr;
        if (e->Test() || (!x && !y)) break;
        // A side that is absent or at its end loses to the other; 0 means both hold the same name.
        const int order = !x ? 1 : !y ? -1 : StrPtr::SCompare(x->USuser, y->USuser);
        // Of a name in both tables the replica's own row is listed.
        const DmrUser u = order < 0 ? *x : *y;
        // Equal names move both scans on, or the replaced db.user row would be listed next.
        if (order <= 0) a->Take();
        if (order >= 0) b->Take();
        // Rows dropped here or by the pattern do not count towards the maximum.
        if (q.type != 3 && u.UStype != q.type) continue;
        MapParams params;
        if (q.pattern && !pattern.Match(u.USuser, params)) continue;
        rows.push_back(u);
    }
    if (e->Test()) rows.clear();
}
