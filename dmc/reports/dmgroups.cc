/*
 * Builds the groups listing in one pass at construction and hands the finished rows out
 * afterwards. Candidate rows come from the member's direct and indirect groups or from a scan of
 * the whole table, are narrowed by member kind, then sorted and made unique before the maximum is
 * applied. The full table copy stays in the object, because IsValid searches it for group names
 * later.
 */
#include "dmc/reports/dmgroups.h"

#include "dm/dm.h"
#include "dm/ident/dmgroups.h"
#include "schema/schemas.h"

namespace {

const DmrGroup &Row(const DbArray &a, int i) { return *(const DmrGroup *)a.Get(i); }

}   // namespace

DmGroupsData::DmGroupsData(Dm *d, const DmGroupsQuery &q, Error *e) : dm(d), all(*GetSchemas().group) {
    const DbSchema &layout = *GetSchemas().group;
    DbArray found(layout);
    dm->GroupRows(all, e);
    if (e->Test()) return;
    if (q.member && q.indirect) {
        // The member's groups and, through subgroups, theirs.
        dm->GroupsOfUser(*q.member, 0, found, e);
        DbArray asGroup(layout);
        dm->GroupsOfUser(*q.member, 1, asGroup, e);
        // One test serves both lookups, so nothing is merged after a failure in either.
        if (e->Test()) return;
        found.CopyFrom(asGroup);
    } else {
        for (int i = 0; i < all.Count(); i++) {
            const DmrGroup &r = Row(all, i);
            if (q.group && StrPtr::SCompare(r.GRgroup, *q.group)) continue;
            if (q.member && StrPtr::SCompare(r.GRuser, *q.member)) continue;
            found.New(&r);
        }
    }
    DbArray kept(layout);
    for (int i = 0; i < found.Count(); i++) {
        const DmrGroup &r = Row(found, i);
        // The kind filters add up: with subgroups and users both set, a row needs both type bits
        // to stay.
        if (q.subgroups && !(r.GRtype & GT_SUBGROUP)) continue;
        if (q.users && !(r.GRtype & GT_USER)) continue;
        if (q.owners && !(r.GRtype & GT_OWNER)) continue;
        kept.New(&r);
    }
    // The walk below detects a new group by comparing neighbours, so rows of one group must be
    // adjacent. Uniq uses the same order and leaves one row per group and user pair.
    DbRecord order;
    order.SetOrder(layout, "GRgroup,GRuser");
    kept.Sort(order);
    kept.Uniq(&order);

    // With a maximum of 2 and groups a (3 rows), b (2 rows) and c, quick mode returns 5 rows and
    // breaks at the first row of c, when groupsSeen reaches 3. Otherwise the walk ends once 2 rows
    // are stored.
    const bool quickMax = q.detailed && !q.member && !q.group;
    int groupsSeen = 0;
    const StrPtr *lastGroup = nullptr;
    for (int i = 0; i < kept.Count(); i++) {
        const DmrGroup &r = Row(kept, i);
        const bool newGroup = !lastGroup || StrPtr::SCompare(*lastGroup, r.GRgroup);
        if (newGroup) groupsSeen++;
        lastGroup = &r.GRgroup;
        if (!q.detailed && !newGroup) continue;
        if (q.max > 0 && (quickMax ? groupsSeen > q.max : (int)rows.size() >= q.max)) break;
        rows.push_back(r);
    }
}

bool DmGroupsData::IsValid(const DmrGroup &row, bool asGroup) const {
    if (asGroup) {
        for (int i = 0; i < all.Count(); i++)
            if (!StrPtr::SCompare(Row(all, i).GRgroup, row.GRuser)) return true;
        return false;
    }
    // The lookup's error stays local, so a failed lookup only makes the member invalid.
    Error le;
    DmrUser u;
    return dm->GetUser(row.GRuser, u, &le);
}
