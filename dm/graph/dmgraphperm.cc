// Graph permissions (db.graphperm) and public keys (db.pubkey). The checks
// read with peek locks so that long graph operations do not hold up
// writers.
#include <cstring>
#include <vector>

#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmscan.h"
#include "dm/ident/dmidentrows.h"
#include "dm/ident/msgdmident.h"
#include "map/mappattern.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "schema/vocabusers.h"

namespace {

constexpr int GraphRead = 1, GraphRestrictedRef = 4096;

bool Same(const StrPtr &a, const StrPtr &b) { return !StrPtr::SCompare(a, b); }

// GPtype 1 user row, 2 group row, 4 a repository owner's row (a user).
bool NamesUser(const DmrGraphPerm &r) { return (r.GPtype & (1 | 4)) != 0; }

// A reference pattern of a row covers ref: "*" or a matching pattern.
bool RefCovers(const StrPtr &pattern, const StrPtr &ref) {
    return pattern == "*" || MapPattern::MatchOnce(pattern, ref);
}

// "*" or a pattern that matches name.
bool NameCovers(const StrPtr &pattern, const StrPtr &name) {
    return Same(pattern, StrRef("*")) || MapPattern::MatchOnce(pattern, name);
}

// The rows of one depot, in key order, read with a peek lock.
std::vector<DmrGraphPerm> DepotRows(Dm &dm, const StrPtr &depot, Error *e) {
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(TBL_GRAPHPERM, DbLockSet::PEEK);
    if (!ls.Lock(e)) return {};
    return DmRowsUnder(t, depot, &DmrGraphPerm::GPname, e);
}

}   // namespace

void Dm::PutGraphPerm(const DmrGraphPerm &row, Error *e) { DmKeyedPut(Env(), TBL_GRAPHPERM, row, e); }

void Dm::DelGraphPerm(const DmrGraphPerm &row, Error *e) {
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_GRAPHPERM, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DmrGraphPerm stored = row;
    if (!t->Get(&stored, e)) {
        if (!e->Test()) e->Set(MsgDmIdent::NoMatchingPerms);
        return;
    }
    t->Delete(&stored, e);
}

bool Dm::GraphPermApplies(const DmrGraphPerm &row, const StrPtr &user, const DbArray *groups, int wanted) {
    if (wanted >= 0 && !GraphPermGrants(row.GPperm, wanted)) return false;
    if (NamesUser(row)) return NameCovers(row.GPuser, user);
    if (Same(row.GPuser, StrRef("*"))) return true;
    MapPattern p;
    p.Set(row.GPuser);
    MapParams params;
    for (int i = 0; groups && i < groups->Count(); i++)
        if (p.Match(((const DmrGroup *)groups->Get(i))->GRgroup, params)) return true;
    return false;
}

int Dm::RestrictedRefAccess(const StrPtr &depot, const StrPtr &repo, const StrPtr &user, const StrPtr &ref, Error *e) {
    DbArray groups(*GetSchemas().group);
    GroupsOfUser(user, 0, groups, e);
    if (e->Test()) return -1;
    int counted = 0;
    for (const DmrGraphPerm &r : DepotRows(*this, depot, e)) {
        if (!Same(r.GPrepo, repo) || r.GPperm != GraphRestrictedRef || !RefCovers(r.GPref, ref)) continue;
        counted++;
        if (GraphPermApplies(r, user, &groups, GraphRestrictedRef)) return 1;
    }
    if (e->Test()) return -1;
    return counted ? -1 : 0;
}

bool Dm::GraphPermission(const StrPtr &depot, const StrPtr &repo, const StrPtr &user, int wanted, const StrPtr *ref,
                         Error *e) {
    if (ref && (wanted == 2 || wanted == 4)) {
        const int restricted = RestrictedRefAccess(depot, repo, user, *ref, e);
        if (restricted) return restricted > 0;
    }
    DbArray groups(*GetSchemas().group);
    GroupsOfUser(user, 0, groups, e);
    if (e->Test()) return false;
    for (const DmrGraphPerm &r : DepotRows(*this, depot, e)) {
        if (!GraphPermApplies(r, user, &groups, wanted)) continue;
        StrBuf depotWide;
        MakeDepotWild(depotWide, r.GPname);
        if (!Same(r.GPrepo, repo) && r.GPrepo != depotWide) continue;
        if (!ref || RefCovers(r.GPref, *ref)) return !e->Test();
    }
    return false;
}

void Dm::ListGraphPerms(DbArray &out, const StrPtr &depot, const StrPtr &repo, const StrPtr &ref,
                        const StrPtr *userFilter, const StrPtr *groupFilter, const StrPtr *perm, Error *e) {
    int wanted = -1;
    if (perm) {
        DmvParseGraphPerm(wanted, *perm, e);
        if (e->Test()) return;
    }
    StrBuf depotWide;
    MakeDepotWild(depotWide, depot);
    const bool allRepos = Same(repo, depotWide);
    for (const DmrGraphPerm &r : DepotRows(*this, depot, e)) {
        if (!allRepos && !Same(r.GPrepo, repo) && !Same(r.GPrepo, depotWide)) continue;
        if (perm && r.GPperm != wanted) continue;
        if (userFilter && (!NamesUser(r) || !NameCovers(r.GPuser, *userFilter))) continue;
        if (groupFilter && (NamesUser(r) || !NameCovers(r.GPuser, *groupFilter))) continue;
        if (ref != "*" && !RefCovers(r.GPref, ref)) continue;
        if (!out.Put(&r, e)) return;
    }
}

void Dm::ApplicableGraphPerms(DbArray &out, const StrPtr &user, const DbArray *groups, Error *e) {
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_GRAPHPERM, DbLockSet::PEEK);
    if (!ls.Lock(e)) return;
    DmScanAll<DmrGraphPerm>(
        t, out, [&](const DmrGraphPerm &r) { return GraphPermApplies(r, user, groups, -1); }, e);
}

// --- Public keys ---------------------------------------------------------------

void Dm::ListPubKeys(DbArray &out, const StrPtr *user, const StrPtr *scope, Error *e) {
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_PUBKEY, DbLockSet::PEEK);
    if (!ls.Lock(e)) return;
    if (user && scope) {
        DmrPubKey k;
        k.PKuser.Set(*user);
        k.PKscope.Set(*scope);
        if (t->Get(&k, e)) out.Put(&k, e);
        return;
    }
    if (user) {
        for (const DmrPubKey &k : DmRowsUnder(t, *user, &DmrPubKey::PKuser, e))
            if (!out.Put(&k, e)) return;
        return;
    }
    DmScanAll<DmrPubKey>(
        t, out, [&](const DmrPubKey &k) { return !scope || Same(k.PKscope, *scope); }, e);
}

void Dm::PutPubKey(const DmrPubKey &row, int force, Error *e) {
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_PUBKEY, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DbArray stored(*GetSchemas().pubKey);
    DmScanAll<DmrPubKey>(
        t, stored, [](const DmrPubKey &) { return true; }, e);
    if (e->Test()) return;
    for (int i = 0; i < stored.Count(); i++) {
        const DmrPubKey &s = *(const DmrPubKey *)stored.Get(i);
        if (Same(s.PKuser, row.PKuser) && Same(s.PKscope, row.PKscope)) {
            if (force) continue;
            e->Set(MsgDmIdent::PubKeyExists) << row.PKuser << row.PKscope;
            return;
        }
        // One key, one holder in the whole server.
        if (!memcmp(s.PKdigest, row.PKdigest, sizeof(row.PKdigest))) {
            e->Set(MsgDmIdent::PubKeyDuplicate);
            return;
        }
    }
    t->Put(&row, e);
}

void Dm::DelPubKey(const DmrPubKey &row, Error *e) {
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_PUBKEY, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DmrPubKey stored = row;
    if (!t->Get(&stored, e)) {
        if (!e->Test()) e->Set(MsgDmIdent::PubKeyMissing) << row.PKuser << row.PKscope;
        return;
    }
    t->Delete(&stored, e);
}

void Dm::DelUserPubKeys(const StrPtr &user, Error *e) {
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_PUBKEY, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    for (const DmrPubKey &k : DmRowsUnder(t, user, &DmrPubKey::PKuser, e)) {
        if (e->Test()) return;
        t->Delete(&k, e);
    }
}
