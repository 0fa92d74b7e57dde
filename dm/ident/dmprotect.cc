#include "dm/ident/dmprotect.h"

#include <memory>

#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/ident/dmidentrows.h"
#include "dm/ident/msgdmident.h"
#include "map/mappattern.h"
#include "schema/dbpipedb.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"

namespace {

bool IsComment(const DmrProtect &r) { return r.PRgroup == PK_COMMENT || r.PRgroup == PK_LINE_COMMENT; }
bool IsOwnerEntry(const DmrProtect &r) { return DmRowRight(r) == PB_OWNER; }
bool Same(const StrPtr &a, const StrPtr &b) { return !StrPtr::SCompare(a, b); }

const DmrProtect &Row(const DbArray &a, int i) { return *(const DmrProtect *)a.Get(i); }

void Append(DbArray &out, const DmrProtect &r, int &seq) {
    DmrProtect *n = (DmrProtect *)out.New(&r);
    n->PRseq = seq++;
}

void StampMismatch(int stamp, Error *e) {
    e->Set(MsgDmIdent::ReadOnlyAlways) << "Update" << DmvFmtDate(stamp) << "protections";
}

// The literal start of a group-name pattern: its characters before the
// first wildcard.
StrRef PatternPrefix(const MapPattern &p) { return StrRef(p.Text().Text(), p.FixedLen()); }

}   // namespace

int DmaProtectPath::Select(const void *row) { return Same(((const DmrProtect *)row)->PRsubpath, path); }

DmProtectHost::DmProtectHost(const StrPtr &clientHost) : text(clientHost) { client.Set(clientHost); }

bool DmProtectHost::Matches(const StrPtr &rowHost) const {
    if (client.IsAddress() && client.Matches(rowHost)) return true;
    return MapPattern::MatchOnce(rowHost, text);
}

// --- Reading -------------------------------------------------------------------

void Dm::ProtectRows(DbArray &rows, Error *e) {
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_PROTECT, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    DmScanAll<DmrProtect>(
        t, rows, [](const DmrProtect &) { return true; }, e);
}

void Dm::ProtectRowsForPath(const StrPtr &path, DbArray &rows, Error *e) {
    DbLockSet ls(Env());
    auto *scan = new DbPipeDb(&ls, TBL_PROTECT, DbLockSet::READ, 0);
    DbPipeSelect sel(scan, new DmaProtectPath(path));
    if (!ls.Lock(e)) return;
    DbPipe::FetchAll(&sel, &rows, e);
}

void Dm::OwnerRows(DbArray &rows, Error *e) {
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_PROTECT, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    DmScanAll<DmrProtect>(
        t, rows, [](const DmrProtect &r) { return IsOwnerEntry(r); }, e);
}

DmRight Dm::OwnerAccess(const DbArray &rows, const StrPtr &path, Error *e) {
    if (path.IsEmpty() || e->Test()) return {};
    DbArray owners(*GetSchemas().protect);
    OwnerRows(owners, e);
    if (e->Test()) return {};
    bool known = false;
    for (int i = 0; i < owners.Count() && !known; i++) known = Same(Row(owners, i).PRdfile, path);

    for (int i = 0; i < rows.Count(); i++) {
        const DmrProtect &r = Row(rows, i);
        const bool owner = IsOwnerEntry(r) && Same(r.PRdfile, path);
        if (!owner && !DmRowRight(r).Grants(PB_SUPER)) continue;
        // Only a holder of owner or super access learns that the path
        // names no owner entry.
        if (!known) {
            e->Set(MsgDmIdent::NoOwnerEntry);
            return {};
        }
        return owner ? PB_OWNER : PB_SUPER;
    }
    return {};
}

// --- Replacing -------------------------------------------------------------------

bool Dm::PutProtectTable(DbArray &rows, Error *e) {
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_PROTECT, DbLockSet::WRITE);
    if (!ls.Lock(e)) return false;
    DmrProtect key;
    return DmReplaceNumbered(
        t, rows, key, &DmrProtect::PRseq, 0, [](DmrProtect &) {}, true,
        [](const DmrProtect &s, const DmrProtect &g) { return DmrProtect::Differs(s, g) != 0; },
        [](const DmrProtect &s, const DmrProtect &g) { return DmrProtect::Differs(s, g) || s.PRupdate != g.PRupdate; },
        e);
}

bool Dm::UpdateOwnedProtections(const StrPtr &path, DbArray &rows, DbArray &removed, int stamp, Error *e) {
    // One write lock across the read and the rewrite: two saves never
    // interleave.
    DbLockSet ls(Env());
    ls.GetDb(TBL_PROTECT, DbLockSet::WRITE);
    if (!ls.Lock(e)) return false;
    DbArray old(*GetSchemas().protect);
    ProtectRows(old, e);
    if (e->Test()) return false;
    DbArray result(*GetSchemas().protect);
    int seq = 0;

    if (path.IsEmpty()) {
        if (stamp && old.Count() && stamp != Row(old, 0).PRupdate) {
            StampMismatch(stamp, e);
            return false;
        }
        DbArray kept(*GetSchemas().protect);
        for (int i = 0; i < rows.Count(); i++) {
            const DmrProtect &r = Row(rows, i);
            Append(result, r, seq);
            if (!IsOwnerEntry(r)) continue;
            while (i + 1 < rows.Count() && Row(rows, i + 1).PRgroup == PK_LINE_COMMENT)
                Append(result, Row(rows, ++i), seq);
            // The owned section travels with its owner entry.
            int j = 0;
            while (j < old.Count() && !Same(Row(old, j).PRsubpath, r.PRdfile)) j++;
            for (; j < old.Count() && Same(Row(old, j).PRsubpath, r.PRdfile); j++) Append(result, Row(old, j), seq);
            DmrProtect *k = (DmrProtect *)kept.New();
            k->PRdfile.Set(r.PRdfile);
            DmSetRowRight(*k, DmRowRight(r));
            k->PRupdate = r.PRupdate;
        }
        for (int i = 0; i < old.Count(); i++) {
            const StrPtr &sub = Row(old, i).PRsubpath;
            if (sub.IsEmpty() || (i > 0 && Same(Row(old, i - 1).PRsubpath, sub))) continue;
            DmrProtect *r = (DmrProtect *)removed.New();
            r->PRdfile.Set(sub);
        }
        DbRecord order;
        order.SetOrder(*GetSchemas().protect, "PRdfile");
        removed.Sort(order);
        kept.Sort(order);
        removed.RemoveCommon(kept, order);
    } else {
        bool found = false, inSection = false, appended = false, compared = false;
        StrBuf sub(path);
        auto appendGiven = [&]() {
            appended = true;
            DmvValidateName(sub, VN_ALLOW_SLASH | VN_ALLOW_WILDCARDS | VN_ALLOW_DASH_NUMERIC, e);
            for (int g = 0; g < rows.Count() && !e->Test(); g++) {
                DmrProtect *n = (DmrProtect *)result.New(rows.Get(g));
                n->PRseq = seq++;
                n->PRsubpath.Set(sub);
            }
        };
        for (int i = 0; i < old.Count() && !e->Test(); i++) {
            const DmrProtect &r = Row(old, i);
            if (IsOwnerEntry(r) && Same(r.PRdfile, path)) {
                Append(result, r, seq);
                found = inSection = true;
                while (i + 1 < old.Count() && Row(old, i + 1).PRgroup == PK_LINE_COMMENT)
                    Append(result, Row(old, ++i), seq);
                continue;
            }
            if (inSection && Same(r.PRsubpath, path)) {
                if (!compared && stamp && stamp != r.PRupdate) {
                    StampMismatch(stamp, e);
                    return false;
                }
                compared = true;
                continue;
            }
            if (inSection) {
                inSection = false;
                appendGiven();
                if (e->Test()) break;
            }
            Append(result, r, seq);
        }
        if (!e->Test() && inSection && !appended) appendGiven();
        if (!e->Test() && !found) { e->Set(MsgDmIdent::NoOwnerForPath) << path; }
    }
    if (e->Test()) return false;
    return PutProtectTable(result, e);
}

void Dm::DelUserOrGroupRefs(const StrPtr &name, int isGroup, Error *e) {
    DbLockSet ls(Env());
    DbTable *groups = ls.GetDb(TBL_GROUP, DbLockSet::WRITE);
    ls.GetDb(TBL_PROTECT, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;

    DbArray old(*GetSchemas().protect), rest(*GetSchemas().protect);
    ProtectRows(old, e);
    if (e->Test()) return;
    for (int i = 0; i < old.Count(); i++) {
        const DmrProtect &r = Row(old, i);
        const bool kindMatches = isGroup ? r.PRgroup == PK_GROUP : r.PRgroup != PK_GROUP;
        if (!(kindMatches && Same(r.PRuser, name))) rest.New(&r);
    }
    PutProtectTable(rest, e);
    if (e->Test()) return;

    DbArray members(*GetSchemas().group);
    GroupRows(members, e);
    for (int i = 0; i < members.Count() && !e->Test(); i++) {
        const DmrGroup &g = *(const DmrGroup *)members.Get(i);
        if (!Same(g.GRuser, name)) continue;
        const bool drop = isGroup ? !(g.GRtype & 1) : (g.GRtype & (1 | 4)) != 0;
        if (drop) groups->Delete(&g, e);
    }
}

// --- Evaluation ------------------------------------------------------------------

bool Dm::EntryApplies(const DmrProtect &row, const StrPtr &name, int isGroup, const DbArray *groups) {
    MapPattern p;
    p.Set(row.PRuser);
    MapParams params;
    const bool kindMatches = isGroup ? row.PRgroup == PK_GROUP : row.PRgroup == PK_USER;
    if (kindMatches && (p.HasWild() ? p.Match(name, params) : Same(row.PRuser, name))) return true;
    if (row.PRgroup != PK_GROUP || !groups || !groups->Count()) return false;
    if (row.PRuser == "*") return true;

    // The group list is sorted by GRgroup under the server's case mode.
    auto groupAt = [&](int i) -> const StrPtr & { return ((const DmrGroup *)groups->Get(i))->GRgroup; };
    const int n = groups->Count();
    if (!p.HasWild()) {
        int lo = 0, hi = n;
        while (lo < hi) {
            int mid = (lo + hi) / 2;
            if (StrPtr::SCompare(groupAt(mid), row.PRuser) < 0) lo = mid + 1;
            else hi = mid;
        }
        return lo < n && Same(groupAt(lo), row.PRuser);
    }
    const StrRef prefix = PatternPrefix(p);
    auto hasPrefix = [&](int i) { return !StrPtr::SCompareN(prefix, groupAt(i)); };
    int lo = 0;
    if (prefix.Length()) {
        int hi = n;
        while (lo < hi) {
            int mid = (lo + hi) / 2;
            const StrPtr &g = groupAt(mid);
            StrRef head(g.Text(), g.Length() < prefix.Length() ? g.Length() : prefix.Length());
            if (StrPtr::SCompare(head, prefix) < 0) lo = mid + 1;
            else hi = mid;
        }
        // Folded orders can put an equal prefix just before the bound.
        while (lo > 0 && hasPrefix(lo - 1)) lo--;
    }
    for (int i = lo; i < n; i++) {
        if (prefix.Length() && !hasPrefix(i)) break;
        if (p.Match(groupAt(i), params)) return true;
    }
    return false;
}

void Dm::ApplicableProtections(DbArray &out, const StrPtr &host, const StrPtr &user, const DbArray *groups,
                               DbArray *extra, const DbArray *preRows, int isGroup, Error *e) {
    DmProtectHost client(host);
    auto test = [&](const DmrProtect &r) {
        if (IsComment(r)) return;
        if (EntryApplies(r, user, isGroup, groups) && client.Matches(r.PRhost)) out.Put(&r, e);
    };
    if (preRows)
        for (int i = 0; i < preRows->Count() && !e->Test(); i++) test(Row(*preRows, i));
    if (e->Test()) return;

    int tableRows = 0;
    {
        DbLockSet ls(Env());
        DbTable *t = ls.GetDb(TBL_PROTECT, DbLockSet::READ);
        if (!ls.Lock(e)) return;
        DbCursor c(t);
        c.Position(nullptr);
        DmrProtect r;
        while (!e->Test() && c.Next(&r, e)) {
            if (!IsComment(r)) tableRows++;
            test(r);
            r = DmrProtect();
        }
    }
    if (e->Test()) return;
    if (extra) out.TakeAll(*extra);

    if (!tableRows && !out.Count()) return;
    for (int i = 0; i < out.Count(); i++)
        if (Row(out, i).PRmapflag != 1) return;
    e->Set(MsgDmIdent::AccessNotEnabled) << user;
}
