/*
 * Reads and changes group membership and the LDAP binding of groups, with a lock set of its own
 * for each operation. Membership rows are ordered by member first, so finding a member's groups is
 * a keyed scan, while finding a group's members reads the whole table. Indirect membership comes
 * from a chain of record pipes that repeats a one-step lookup until it finds no new rows.
 */
#include "dm/ident/dmgroups.h"

#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/ident/dmgroupsclosure.h"
#include "dm/ident/dmidentrows.h"
#include "map/pipejoin.h"
#include "schema/dbpipearray.h"
#include "schema/dbpipedb.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"

namespace {

bool Same(const StrPtr &a, const StrPtr &b) { return !StrPtr::SCompare(a, b); }

}   // namespace

// The type is a set of bits, so a user who is also an owner (1 + 4 = 5) passes, while a row with
// only the owner bit (4) does not.
int DmaGroupTypeUser::Select(const void *row) { return (((const DmrGroup *)row)->GRtype & GT_USER) != 0; }

int DmaGroupTypeSubgroup::Select(const void *row) { return (((const DmrGroup *)row)->GRtype & GT_SUBGROUP) != 0; }

int DmaGroupXLdapConf::Select(const void *row) { return !((const DmrGroupX *)row)->GXlconf.IsEmpty(); }

void Dm::GroupRows(DbArray &rows, Error *e) {
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_GROUP, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    DmScanAll<DmrGroup>(
        t, rows, [](const DmrGroup &) { return true; }, e);
}

// Collects direct and inherited memberships. If ann is in dev and dev is a subgroup of eng, the
// start row is (ann, dev) and the join looks up dev as a member, giving (dev, eng). A group
// reached by two ways appears in one row for each.
void Dm::GroupsOfUser(const StrPtr &name, int isGroup, DbArray &out, Error *e) {
    if (e->Test()) return;
    const DbSchema &layout = *GetSchemas().group;
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_GROUP, DbLockSet::READ);
    // The groups that hold the name directly: the leading key is the member.
    auto *start = new DbArray(layout);
    auto *back1 = new DbPipeBack1(new DbPipeArray(start, DbPipeArray::Owned));
    // One step up: the groups that hold a group found as a subgroup.
    auto *join = new DbPipeJoin(back1, new DbPipeDb(&ls, TBL_GROUP, DbLockSet::READ, 0), "GRgroup/GRuser",
                                DbPipeJoin::JK_SUBST2);
    // Only subgroup rows pass, so a user who has the same name as a group does not extend the
    // chain. The pipe is declared after the lock set and is therefore destroyed before it.
    DbPipeBack2 closure(new DbPipeSelect(join, new DmaGroupTypeSubgroup), back1, "GRuser,GRgroup");
    if (!ls.Lock(e)) return;

    const int bit = isGroup ? GT_SUBGROUP : GT_USER;
    DmrGroup from;
    from.GRuser.Set(name);
    // The start array already belongs to the pipe but is filled only now, under the lock and
    // before the first fetch.
    DmScanRows<DmrGroup>(
        t, &from, *start, [&](const DmrGroup &r) { return Same(r.GRuser, name); },
        [&](const DmrGroup &r) { return (r.GRtype & bit) != 0; }, e);
    if (e->Test()) return;

    DbArray found(layout);
    DbPipe::FetchAll(&closure, &found, e);
    if (e->Test()) return;
    DbRecord order;
    order.SetOrder(layout, "GRgroup,GRuser");
    found.Sort(order);
    out.TakeAll(found);
}

void Dm::GetGroup(const StrPtr &group, DbArray &rows, DmrGroupX *groupx, Error *e) {
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_GROUP, DbLockSet::READ);
    DbTable *tx = groupx ? ls.GetDb(TBL_GROUPX, DbLockSet::READ) : nullptr;
    if (!ls.Lock(e)) return;
    DmScanAll<DmrGroup>(
        t, rows, [&](const DmrGroup &r) { return Same(r.GRgroup, group); }, e);
    if (e->Test() || !groupx) return;
    groupx->GXgroup.Set(group);
    tx->Get(groupx, e);
}

bool Dm::GetGroupRow(DmrGroup &row, Error *e) { return DmKeyedGet(Env(), TBL_GROUP, row, e) == 1; }

int Dm::FirstGroupRow(DmrGroup &row, DmrGroupX *groupx, Error *e) {
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_GROUP, DbLockSet::READ);
    DbTable *tx = groupx ? ls.GetDb(TBL_GROUPX, DbLockSet::READ) : nullptr;
    if (!ls.Lock(e)) return 0;
    DbCursor c(t);
    c.Position(nullptr);
    // Read into a separate row, because row holds the group name being searched for and stays
    // unchanged when nothing is found.
    DmrGroup r;
    bool found = false;
    while (!found && c.Next(&r, e)) found = Same(r.GRgroup, row.GRgroup);
    if (!found) return 0;
    row = r;
    if (!groupx) return 1;
    groupx->GXgroup.Set(row.GRgroup);
    // 2 means both rows were found, 1 only the group row.
    return tx->Get(groupx, e) == 1 ? 2 : 1;
}

// The result tells only whether the LDAP row was written or deleted; it is false when just
// membership rows changed, so errors must be checked in e. Old rows are deleted before the new
// ones are put, so a row in both lists survives.
bool Dm::PutGroup(const DbArray *oldRows, const DbArray *newRows, const DmrGroupX *groupx, Error *e) {
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_GROUP, DbLockSet::WRITE);
    DbTable *tx = ls.GetDb(TBL_GROUPX, DbLockSet::WRITE);
    if (!ls.Lock(e)) return false;
    for (int i = 0; oldRows && i < oldRows->Count() && !e->Test(); i++) t->Delete(oldRows->Get(i), e);
    for (int i = 0; newRows && i < newRows->Count() && !e->Test(); i++) t->Put(newRows->Get(i), e);
    if (e->Test() || !groupx) return false;

    DmrGroupX stored;
    stored.GXgroup.Set(groupx->GXgroup);
    const int found = tx->Get(&stored, e);
    if (e->Test()) return false;
    // A group without an LDAP binding keeps no row in this table, so a stored one is deleted.
    if (DmrGroupX::HasNoLdap(*groupx)) {
        if (!found) return false;
        tx->Delete(&stored, e);
        return !e->Test();
    }
    if (found && !DmrGroupX::Differs(stored, *groupx)) return false;
    tx->Put(groupx, e);
    return !e->Test();
}

void Dm::LdapGroups(DbArray &rows, Error *e) {
    DbLockSet ls(Env());
    DbPipeSelect sel(new DbPipeDb(&ls, TBL_GROUPX, DbLockSet::READ, 0), new DmaGroupXLdapConf);
    if (!ls.Lock(e)) return;
    DbPipe::FetchAll(&sel, &rows, e);
}
