/*
 * Reads and writes server rows, their numbered view rows, remote maps and stashes, and finds
 * servers by address or role. Methods that take their own locks name their tables to a DbLockSet
 * first and touch rows only after Lock has succeeded; single rows mostly go through shared keyed
 * helpers. A remote's depot map and its archive limits live in one table, kept apart only by
 * sequence number, so code that writes one must stay clear of the other's range.
 */
#include "dm/dmservers.h"

#include <climits>

#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/ident/dmidentrows.h"
#include "dm/ident/msgdmident.h"
#include "map/viewmap.h"
#include "net/netendpoint.h"
#include "net/netportparser.h"
#include "schema/dbpipedb.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabserver.h"

namespace {

// Depot map lines take the numbers 0 to 99999, which leaves room for 100000 of them.
constexpr int32_t LimitBase = 100000;   // the first archive-limit number
constexpr int32_t MapLast = LimitBase - 1;

bool Same(const StrPtr &a, const StrPtr &b) { return !StrPtr::SCompare(a, b); }

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsIPv4(const char *p, const char *end) {
    int dots = 0;
    if (p == end) return false;
    for (; p < end; p++) {
        if (*p == '.') dots++;
        else if (*p < '0' || *p > '9') return false;
    }
    return dots == 3;
}

// The error stays local because an address that doesn't parse is only a non-match for the caller.
// Command ports count as one too.
bool ParsePort(const StrPtr &text, NetPortParser &p) {
    Error e;
    p.Parse(text, &e);
    return !e.Test() && !p.IsCommand();
}

// The address-view rows of type "authAddress".
class AuthAddressRows : public DbPipeSelector {
public:
    int Select(const void *row) override { return ((const DmrSvrView *)row)->SFtype == SV_AUTH_ADDRESS; }
};

// Reads the rows of one object's numbered lines [from, to] in key order.
template <class Row>
void NumberedRows(DbTable *t, const Row &key, StrBuf Row::*id, int32_t Row::*seq, int32_t from, int32_t to,
                  DbArray &out, Error *e, int32_t Row::*type = nullptr) {
    // The scan starts at from and ends at the first row of another id, of another type where type
    // is given, or past to.
    Row start = key;
    start.*seq = from;
    DmScanRows<Row>(
        t, &start, out,
        [&](const Row &r) { return Same(r.*id, key.*id) && (!type || r.*type == key.*type) && r.*seq <= to; },
        [](const Row &) { return true; }, e);
}

template <class Row, class Diff>
int RowsChanged(const DbArray &stored, const DbArray &rows, Diff differs) {
    // Rows are paired by position, not by sequence number. Unequal counts settle it first, which
    // also keeps Get(i) within both arrays.
    if (stored.Count() != rows.Count()) return 1;
    for (int i = 0; i < rows.Count(); i++)
        if (differs(*(const Row *)stored.Get(i), *(const Row *)rows.Get(i))) return 1;
    return 0;
}

// Writes every line: server and remote views are rewritten whole.
struct AlwaysDiffers {
    template <class A, class B>
    bool operator()(const A &, const B &) const {
        return true;
    }
};
constexpr AlwaysDiffers Always{};

}   // namespace

// Accepts dotted IPv4, and IPv6 with or without brackets, a zone or an IPv4 tail. A host name such
// as "cafe" is all hex digits but has no colon, so the final test for two colons turns it away.
bool DmIsAddressLiteral(const StrPtr &host) {
    const char *p = host.Text(), *end = p + host.Length();
    if (IsIPv4(p, end)) return true;
    if (p < end && *p == '[') {
        if (end[-1] != ']') return false;
        p++, end--;
    }
    // Splits at the first "%": "fe80::1%eth0" leaves "fe80::1" for the hex test. A zone must be
    // alphanumeric and not empty.
    const char *zone = p;
    while (zone < end && *zone != '%') zone++;
    for (const char *z = zone + 1; z < end; z++)
        if (!IsAlnum(*z)) return false;
    if (zone < end && zone + 1 == end) return false;
    end = zone;
    // A dotted IPv4 tail after the last colon.
    const char *last = end;
    while (last > p && last[-1] != ':') last--;
    const char *hexEnd = end;
    if (last < end && IsIPv4(last, end)) hexEnd = last;
    int colons = 0;
    for (const char *q = p; q < hexEnd; q++) {
        if (*q == ':') colons++;
        else if (!IsHex(*q)) return false;
    }
    return colons >= 2;
}

int DmaServerPortSelector::Select(const void *row) { return MatchPort(((const DmrServer *)row)->SVexternalAddress); }

int DmaServerPortSelector::MatchPort(const StrPtr &candidate) const {
    if (candidate == wanted) return 1;
    NetPortParser want, cand;
    if (!ParsePort(wanted, want) || !ParsePort(candidate, cand)) return 0;
    // Literal candidates and those with another port are turned away before the lookup, so they
    // cost no name resolution.
    if (cand.Host().IsEmpty() || DmIsAddressLiteral(cand.Host())) return 0;
    if (cand.Port() != want.Port()) return 0;
    NetTcpEndPoint ep(cand);
    NetAddrInfo info;
    Error e;
    if (!NetTcpEndPoint::GetAddrInfo(&ep, 0, 0, &info, &e) || e.Test()) return 0;
    for (const NetAddrInfo::Entry &a : info.entries) {
        StrBuf text;
        a.Format(NAF_NUMERIC, text);
        StrRef bare(text.Text(), text.Length());
        if (bare.Length() > 1 && bare.Text()[0] == '[' && bare.Text()[bare.Length() - 1] == ']')
            bare = StrRef(bare.Text() + 1, bare.Length() - 2);
        if (bare == want.Host()) return 1;
    }
    return 0;
}

int DmaServerViewPortSelector::Select(const void *row) { return MatchPort(((const DmrSvrView *)row)->SFvfile); }

int DmaCommitServerSelector::Select(const void *row) {
    return bool(SvcMask::FromWord(((const DmrServer *)row)->SVservices) & SvcDistributedMaster);
}

// --- Servers -------------------------------------------------------------------

int Dm::GetServer(const StrPtr &id, DmrServer &row, int mode, Error *e) {
    if (e->Test()) return 0;
    row.SVid.Set(id);
    if (DmKeyedGet(Env(), TBL_SERVER, row, e)) return 1;
    // A missing row is an error only in modes 1 and 2; otherwise the caller just sees 0.
    if (!e->Test() && (mode == 1 || mode == 2)) e->Set(MsgDmIdent::NoSuchServer) << id;
    return 0;
}

int Dm::PutServer(const DmrServer &row, Error *e) {
    return DmKeyedPutChanged(Env(), TBL_SERVER, row, DmrServer::Differs, e);
}

void Dm::DelServer(const DmrServer &row, Error *e) { DmKeyedDelete(Env(), TBL_SERVER, row, e); }

// Returns 1 for a server with the address and, if given, the user; -1 when the address was found
// only under other users; 0 for no match or a failed read. The "authAddress" view rows are
// searched before the servers' external addresses. row is also the working buffer, so don't use
// its contents after 0.
int Dm::FindServerByAddress(const StrPtr &address, const StrPtr *user, DmrServer &row, Error *e) {
    DbLockSet ls(Env());
    DbTable *servers = ls.GetDb(TBL_SERVER, DbLockSet::READ);
    DbPipeSelect byServer(new DbPipeDb(&ls, TBL_SERVER, DbLockSet::READ, 0), new DmaServerPortSelector(address));
    DbPipeSelect byView(new DbPipeSelect(new DbPipeDb(&ls, TBL_SVRVIEW, DbLockSet::READ, 0), new AuthAddressRows),
                        new DmaServerViewPortSelector(address));
    if (!ls.Lock(e)) return 0;

    int result = 0;
    DmrServer saved;
    // 1 stops the search: a server with the address (and the user).
    auto consider = [&]() {
        // Later fetches overwrite row, so the last server with the wrong user is kept here for a
        // result of -1. The search goes on after it, since another server may have the right user.
        saved = row;
        result = 1;
        if (user && !Same(row.SVuser, *user)) result = -1;
        return result == 1;
    };
    DmrSvrView v;
    bool done = false;
    while (!done && byView.Fetch(&v, e)) {
        row.SVid.Set(v.SFid);
        // A view row whose server row is missing is passed over.
        if (!servers->Get(&row, e)) {
            if (e->Test()) return 0;
            continue;
        }
        done = consider();
    }
    if (e->Test()) return 0;
    while (!done && byServer.Fetch(&row, e)) done = consider();
    if (e->Test()) return 0;
    if (result == -1) row = saved;
    return result;
}

int Dm::FindCommitServer(DmrServer &row, Error *e) {
    DbLockSet ls(Env());
    DbPipeSelect sel(new DbPipeDb(&ls, TBL_SERVER, DbLockSet::READ, 0), new DmaCommitServerSelector);
    if (!ls.Lock(e)) return 0;
    return sel.Fetch(&row, e) ? 1 : 0;
}

int Dm::ClientOnServer(const StrPtr &serverIdArg, int allowUnbound, const StrPtr &client, Error *e) {
    DmrDomain d;
    // A client that can't be read counts as being on the server, whether it is missing or e has
    // been set.
    if (!GetDomain('c', client, d, 0, e)) return 1;
    if (Same(d.DOserverid, serverIdArg)) return 1;
    return allowUnbound && d.DOserverid.IsEmpty() ? 1 : 0;
}

// --- Server views --------------------------------------------------------------

void Dm::ListServerView(const StrPtr &id, int type, DbArray &out, Error *e) {
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_SVRVIEW, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    DmrSvrView key;
    key.SFid.Set(id);
    key.SFtype = type;
    NumberedRows(t, key, &DmrSvrView::SFid, &DmrSvrView::SFseq, INT32_MIN, INT32_MAX, out, e, &DmrSvrView::SFtype);
}

void Dm::PutServerView(const StrPtr &id, int type, DbArray &rows, Error *e) {
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_SVRVIEW, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DmrSvrView key;
    key.SFid.Set(id);
    key.SFtype = type;
    DmReplaceNumbered(
        t, rows, key, &DmrSvrView::SFseq, 0,
        [&](DmrSvrView &r) {
            // Stamped here, so the caller needn't set the id and type of its rows.
            r.SFid.Set(id);
            r.SFtype = type;
        },
        false, Always, Always, e);
}

// Returns 0 for a failed read too, so test e before taking 0 as unchanged.
int Dm::ServerViewChanged(const StrPtr &id, int type, const DbArray &rows, Error *e) {
    DbArray stored(*GetSchemas().svrView);
    ListServerView(id, type, stored, e);
    if (e->Test()) return 0;
    return RowsChanged<DmrSvrView>(stored, rows, DmrSvrView::Differs);
}

void Dm::DelServerView(const StrPtr &id, int type, Error *e) {
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_SVRVIEW, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DmrSvrView r;
    // Deletes from 0 upwards until a number is missing, which relies on the view's numbering
    // having no gaps.
    for (int32_t i = 0;; i++) {
        r.SFid.Set(id);
        r.SFtype = type;
        r.SFseq = i;
        if (!t->Get(&r, e) || !t->Delete(&r, e)) return;
    }
}

// --- Remote views --------------------------------------------------------------

namespace {

void ListRmtView(Dm &dm, const StrPtr &id, int32_t from, int32_t to, DbArray &out, Error *e) {
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(TBL_RMTVIEW, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    DmrRmtView key;
    key.VRid.Set(id);
    NumberedRows(t, key, &DmrRmtView::VRid, &DmrRmtView::VRseq, from, to, out, e);
}

void PutRmtView(Dm &dm, const StrPtr &id, int32_t base, int32_t last, DbArray &rows, Error *e) {
    // A depot map long enough to reach the archive-limit numbers would
    // overwrite them.
    if (rows.Count() > last - base + 1) {
        // The room is last - base + 1. This comes before the lock, so a refusal leaves the stored
        // rows as they were.
        e->Set(MsgDmIdent::RemoteMapTooLong) << id << (last - base + 1);
        return;
    }
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(TBL_RMTVIEW, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DmrRmtView key;
    key.VRid.Set(id);
    DmReplaceNumbered(
        t, rows, key, &DmrRmtView::VRseq, base, [&](DmrRmtView &r) { r.VRid.Set(id); }, false, Always, Always, e, last);
}

int RmtViewChanged(Dm &dm, const StrPtr &id, int32_t from, int32_t to, const DbArray &rows, Error *e) {
    DbArray stored(*GetSchemas().rmtView);
    ListRmtView(dm, id, from, to, stored, e);
    if (e->Test()) return 0;
    return RowsChanged<DmrRmtView>(stored, rows, DmrRmtView::Differs);
}

}   // namespace

// The caller owns the returned map. No rows give an empty map, while a read failure or an invalid
// line gives nullptr with e set.
ViewMap *Dm::GetRemoteView(const StrPtr &id, Error *e) {
    DbArray rows(*GetSchemas().rmtView);
    ListRmtView(*this, id, 0, MapLast, rows, e);
    if (e->Test()) return nullptr;
    auto *map = new ViewMap;
    for (int i = 0; i < rows.Count(); i++) {
        const DmrRmtView &r = *(const DmrRmtView *)rows.Get(i);
        ViewMap::ValidateLine(r.VRlfile, r.VRrfile, e);
        if (e->Test()) {
            delete map;
            return nullptr;
        }
        // Inserted in sequence order, since later lines of a view override earlier ones.
        map->Insert(r.VRlfile, r.VRrfile, (MapType)r.VRmapflag);
    }
    return map;
}

void Dm::ListRemoteView(const StrPtr &id, DbArray &out, Error *e) { ListRmtView(*this, id, 0, MapLast, out, e); }

void Dm::PutRemoteView(const StrPtr &id, DbArray &rows, Error *e) { PutRmtView(*this, id, 0, MapLast, rows, e); }

int Dm::RemoteViewChanged(const StrPtr &id, const DbArray &rows, Error *e) {
    return RmtViewChanged(*this, id, 0, MapLast, rows, e);
}

void Dm::ListArchiveLimits(const StrPtr &id, DbArray &out, Error *e) {
    ListRmtView(*this, id, LimitBase, INT32_MAX, out, e);
}

void Dm::PutArchiveLimits(const StrPtr &id, DbArray &rows, Error *e) {
    PutRmtView(*this, id, LimitBase, INT32_MAX, rows, e);
}

int Dm::ArchiveLimitsChanged(const StrPtr &id, const DbArray &rows, Error *e) {
    return RmtViewChanged(*this, id, LimitBase, INT32_MAX, rows, e);
}

void Dm::DelRemoteView(const StrPtr &id, Error *e) {
    // Every row of the remote, the archive limits too: a deleted remote
    // leaves nothing behind for a new remote of the same name to inherit.
    DbArray rows(*GetSchemas().rmtView);
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_RMTVIEW, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DmrRmtView key;
    key.VRid.Set(id);
    // Rows are collected first and deleted afterwards, under one write lock, so deleting doesn't
    // disturb the scan.
    NumberedRows(t, key, &DmrRmtView::VRid, &DmrRmtView::VRseq, INT32_MIN, INT32_MAX, rows, e);
    for (int i = 0; i < rows.Count() && !e->Test(); i++) t->Delete(rows.Get(i), e);
}

// --- Stash ---------------------------------------------------------------------

int Dm::GetStash(DmrStash &row, Error *e) { return DmKeyedGet(Env(), TBL_STASH, row, e); }

void Dm::PutStash(const DmrStash &row, Error *e) { DmKeyedPut(Env(), TBL_STASH, row, e); }

void Dm::DelStash(const DmrStash &row, Error *e) { DmKeyedDelete(Env(), TBL_STASH, row, e); }

void Dm::ListStashes(const StrPtr &client, int type, DbArray &out, Error *e) {
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_STASH, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    DmrStash start;
    start.SSclient.Set(client);
    start.SSseq = INT32_MIN;
    // Only a different client ends the scan. The type merely filters, and type 2 lists the rows of
    // all types.
    DmScanRows<DmrStash>(
        t, &start, out, [&](const DmrStash &r) { return Same(r.SSclient, client); },
        [&](const DmrStash &r) { return type == 2 || r.SStype == type; }, e);
}
