/*
 * Repairs server tables, one free function per repair, each reporting failure through the caller's
 * Error. A typical repair checks its arguments, locks its tables through a DbLockSet, reads rows
 * into memory, decides what to change, writes the rows back and prints a count. Repairs that walk
 * a table read it in full first, so their own writes never feed back into the walk. Where a key
 * field may change, Move puts the new row before it deletes the old one. Rows written before a
 * failure are not rolled back here, so the order of the writes matters. RepairTinyDb differs in
 * building its own environment around a single table.
 */
#include "dm/upgrade/dmrepair.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "db/env.h"
#include "db/journalfile.h"
#include "db/lockset.h"
#include "db/table.h"
#include "map/viewmap.h"
#include "schema/dmrrows.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabnames.h"
#include "schema/vocabserver.h"
#include "support/errorlog.h"
#include "support/strops.h"
#include "support/uuid.h"

namespace {

std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

// Every row of a table, in key order.
template <class R>
std::vector<R> AllRows(DbTable *t, Error *e) {
    // The rows are copies held in memory, so a caller may put or delete in the same table while
    // going through them, at the cost of memory for the whole table.
    std::vector<R> rows;
    R row;
    DbCursor c(t);
    c.Position(nullptr);
    while (c.Next(&row, e)) rows.push_back(row);
    return rows;
}

// Compares the packed keys, so a change confined to columns outside the key counts as the same
// key.
bool SameKey(DbTable *t, const void *a, const void *b) {
    StrBuf ka, kb;
    t->PackKey(a, ka);
    t->PackKey(b, kb);
    return ka == kb;
}

// Each changed row is written before its old key goes, so a failure
// between the two leaves the row under one key or both, never under none.
template <class R>
void Move(DbTable *t, const std::vector<std::pair<R, R>> &moves, DmRepairFault *fault, Error *e) {
    // Pairs are handled in the order given. A put replaces a row that has the same key, so the
    // caller must order them so that no new key is still held by a row waiting its turn.
    for (const auto &m : moves) {
        // A non-null fault can stop the run before a put or, further down, between a put and its
        // delete.
        if (fault && fault->Hit(e)) return;
        t->Put(&m.second, e);
        if (e->Test()) return;
        // With an unchanged key the put has already replaced the row, and a delete would remove
        // the new version.
        if (SameKey(t, &m.first, &m.second)) continue;
        if (fault && fault->Hit(e)) return;
        t->Delete(&m.first, e);
        if (e->Test()) return;
    }
}

// Names compare under the server's case mode.
std::string Key(std::string s) {
    // The cast keeps bytes above 127 from reaching tolower as negative values, for which its
    // behaviour is undefined.
    if (StrPtr::CaseFolds())
        for (char &c : s) c = (char)tolower((unsigned char)c);
    return s;
}

// Old client names and their new ones.
class Renames {
public:
    // Only the lookup key is folded; the new name keeps its spelling.
    void Add(const StrPtr &from, const StrPtr &to) { names[Key(S(from))] = S(to); }
    bool Empty() const { return names.empty(); }
    // The new name of a client, or null.
    const std::string *Of(const StrPtr &name) const {
        auto it = names.find(Key(S(name)));
        return it == names.end() ? nullptr : &it->second;
    }
    // "//old/rest" as "//new/rest" when some old name leads the path.
    bool Path(const StrPtr &path, StrBuf &out) const {
        // Old names contain slashes themselves, so the path does not show where the client name
        // ends. Each slash after the leading pair is tried as the end, shortest name first. With
        // "a/b" renamed to "a_b", "//a/b/src" looks up "a", then "a/b", and becomes "//a_b/src". A
        // path with no slash after the name is not matched.
        std::string p = S(path);
        if (p.rfind("//", 0) != 0) return false;
        for (size_t slash = p.find('/', 2); slash != std::string::npos; slash = p.find('/', slash + 1)) {
            auto it = names.find(Key(p.substr(2, slash - 2)));
            if (it == names.end()) continue;
            out.Set(("//" + it->second + p.substr(slash)).c_str());
            return true;
        }
        return false;
    }
    bool Name(StrBuf &name) const {
        const std::string *n = Of(name);
        if (n) name.Set(n->c_str());
        return n != nullptr;
    }

private:
    std::map<std::string, std::string> names;
};

// The change callback edits a copy and returns whether the row is to be written. The original is
// kept beside it because Move needs the old key for its delete.
template <class R, class F>
std::vector<std::pair<R, R>> Changed(DbTable *t, F change, Error *e) {
    std::vector<std::pair<R, R>> moves;
    for (const R &r : AllRows<R>(t, e)) {
        R n = r;
        if (change(n)) moves.emplace_back(r, n);
    }
    return moves;
}

}   // namespace

// For each of three trigger types, the first row in key order with path "auth" and map flag 0 gets
// argv[1] as its action. Later matches keep theirs, and a type without a match is passed over
// silently.
void RepairAuthTriggers(DbEnv *env, int argc, const StrPtr *argv, Error *e) {
    if (argc != 2) {
        e->Set(MsgDmRepair::Usage18362);
        return;
    }
    for (int type : {8, 9, 17}) {
        // The lock set lives for one turn of the loop, so each type is handled on its own: an
        // error at the second type leaves the first already replaced.
        DbLockSet ls(env);
        DbTable *t = ls.GetDb(TBL_TRIGGER, DbLockSet::WRITE);
        if (!ls.Lock(e)) return;
        for (DmrTrigger r : AllRows<DmrTrigger>(t, e)) {
            if (r.TRdfile != "auth" || r.TRtrigger != type || r.TRmapflag != 0) continue;
            r.TRaction.Set(argv[1]);
            t->Put(&r, e);
            if (!e->Test()) ErrorLog::Console("External authentication trigger replaced successfully.\n");
            break;
        }
        if (e->Test()) return;
    }
}

// Renames clients whose names contain a slash, with '_' for each slash, and carries the new names
// into the tables that refer to them. All the tables are locked together before the first read, so
// the references cannot shift between the steps.
void RepairClientSlashes(DbEnv *env, int argc, Error *e, DmRepairFault *fault) {
    if (argc > 1) {
        e->Set(MsgDmRepair::Usage12904);
        return;
    }
    DbLockSet ls(env);
    DbTable *domain = ls.GetDb(TBL_DOMAIN, DbLockSet::WRITE);
    DbTable *view = ls.GetDb(TBL_VIEW, DbLockSet::WRITE);
    DbTable *resolve = ls.GetDb(TBL_RESOLVE, DbLockSet::WRITE);
    DbTable *resolvex = ls.GetDb(TBL_RESOLVEX, DbLockSet::WRITE);
    DbTable *haverp = ls.GetDb(TBL_HAVE_RP, DbLockSet::WRITE);
    DbTable *have = ls.GetDb(TBL_HAVE, DbLockSet::WRITE);
    DbTable *locks = ls.GetDb(TBL_LOCKS, DbLockSet::WRITE);
    DbTable *working = ls.GetDb(TBL_WORKING, DbLockSet::WRITE);
    DbTable *workingx = ls.GetDb(TBL_WORKINGX, DbLockSet::WRITE);
    DbTable *change = ls.GetDb(TBL_CHANGE, DbLockSet::WRITE);
    DbTable *changex = ls.GetDb(TBL_CHANGEX, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;

    // Every new name is checked before anything changes: a put under a
    // name already taken would overwrite that domain.
    std::vector<DmrDomain> domains = AllRows<DmrDomain>(domain, e);
    if (e->Test()) return;
    // Holds the names of all domains, not just clients, because the types share one table and one
    // set of keys.
    std::set<std::string> taken;
    for (const DmrDomain &d : domains) taken.insert(Key(S(d.DOname)));
    Renames names;
    std::vector<std::pair<DmrDomain, DmrDomain>> moves;
    for (const DmrDomain &d : domains) {
        if (d.DOtype != 'c' || !strchr(d.DOname.Text(), '/')) continue;
        std::string to = S(d.DOname);
        std::replace(to.begin(), to.end(), '/', '_');
        // The insert fails when the new name belongs to an existing domain and also when two old
        // names meet: "a/b_c" and "a_b/c" both become "a_b_c". Nothing has been written at this
        // point.
        if (!taken.insert(Key(to)).second) {
            e->Set(MsgDmRepair::RenameTaken) << d.DOname << to.c_str();
            return;
        }
        DmrDomain n = d;
        n.DOname.Set(to.c_str());
        names.Add(d.DOname, n.DOname);
        moves.emplace_back(d, n);
    }
    // With no client to rename, the other tables are not even read.
    if (names.Empty()) return;
    for (const auto &m : moves)
        ErrorLog::Console("Replacing %s with %s\n", m.first.DOname.Text(), m.second.DOname.Text());

    Move(domain, moves, fault, e);
    if (e->Test()) return;
    // A client path under a renamed client moves with it.
    auto renamePath = [&](StrBuf &path) {
        StrBuf p;
        if (!names.Path(path, p)) return false;
        path.Set(p);
        return true;
    };
    Move(view,
         Changed<DmrView>(
             view,
             [&](DmrView &r) {
                 if (!names.Name(r.VIname)) return false;
                 // The result is ignored because the new client name alone already makes this a
                 // changed row.
                 renamePath(r.VIvfile);
                 return true;
             },
             e),
         fault, e);
    for (DbTable *t : {have, haverp}) {
        if (e->Test()) return;
        Move(t,
             Changed<DmrHave>(
                 t, [&](DmrHave &r) { return renamePath(r.HAcfile); }, e),
             fault, e);
    }
    for (DbTable *t : {working, workingx}) {
        if (e->Test()) return;
        Move(t,
             Changed<DmrWorking>(
                 t,
                 [&](DmrWorking &r) {
                     // Done ahead of the || below, where a match on the client name would
                     // otherwise skip the path.
                     bool path = renamePath(r.WOcfile);
                     return names.Name(r.WOclient) || path;
                 },
                 e),
             fault, e);
    }
    for (DbTable *t : {resolve, resolvex}) {
        if (e->Test()) return;
        Move(t,
             Changed<DmrResolve>(
                 t, [&](DmrResolve &r) { return renamePath(r.RStfile); }, e),
             fault, e);
    }
    if (e->Test()) return;
    Move(locks,
         Changed<DmrLocks>(
             locks, [&](DmrLocks &r) { return names.Name(r.LOclient); }, e),
         fault, e);
    if (e->Test()) return;
    // A pending change has its row in both tables; they stay alike.
    std::set<int> pending;
    // changex has to come first: its pass fills pending, and the pass over change renames only
    // rows whose number is in that set. Other rows in change keep the old client name.
    for (DbTable *t : {changex, change}) {
        if (e->Test()) return;
        Move(t,
             Changed<DmrChange>(
                 t,
                 [&](DmrChange &r) {
                     if (t == changex) pending.insert(r.CHchange);
                     else if (!pending.count(r.CHchange)) return false;
                     return names.Name(r.CHclient);
                 },
                 e),
             fault, e);
    }
}

// Brings the lock table in line with the opened files, one lock per depot file and client. If f1
// and f2 are open on a client and it has locks on f1 and f3, the f3 lock is deleted and one for f2
// is made.
void RepairLocks(DbEnv *env, Error *e) {
    DbLockSet ls(env);
    DbTable *locks = ls.GetDb(TBL_LOCKS, DbLockSet::WRITE);
    DbTable *working = ls.GetDb(TBL_WORKING, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    std::vector<DmrWorking> opened = AllRows<DmrWorking>(working, e);
    std::vector<DmrLocks> held = AllRows<DmrLocks>(locks, e);
    if (e->Test()) return;
    std::set<std::pair<std::string, std::string>> byWorking, byLock;
    for (const DmrWorking &w : opened) byWorking.emplace(S(w.WOdfile), S(w.WOclient));
    int deleted = 0, made = 0;
    for (const DmrLocks &l : held) {
        // Recorded even when the lock is about to be deleted. That does no harm: such a pair is
        // not among the opened files, so the second loop never asks for it.
        byLock.emplace(S(l.LOdfile), S(l.LOclient));
        if (byWorking.count({S(l.LOdfile), S(l.LOclient)})) continue;
        locks->Delete(&l, e);
        if (e->Test()) return;
        ++deleted;
    }
    // Orders the new locks by depot file, then client.
    std::sort(opened.begin(), opened.end(), [](const DmrWorking &a, const DmrWorking &b) {
        int c = a.WOdfile.Compare(b.WOdfile);
        return c ? c < 0 : a.WOclient.Compare(b.WOclient) < 0;
    });
    for (const DmrWorking &w : opened) {
        if (byLock.count({S(w.WOdfile), S(w.WOclient)})) continue;
        DmrLocks l;
        l.LOdfile.Set(w.WOdfile);
        l.LOclient.Set(w.WOclient);
        l.LOuser.Set(w.WOuser);
        l.LOaction = w.WOaction;
        l.LOislocked = w.WOislocked;
        l.LOchange = w.WOchange;
        locks->Put(&l, e);
        if (e->Test()) return;
        // Noted at once, so a second opened row for the same file and client neither writes
        // another lock nor adds to the count.
        byLock.emplace(S(w.WOdfile), S(w.WOclient));
        ++made;
    }
    ErrorLog::Console("Deleted %d extra and synthesized %d missing lock records.\n", deleted, made);
}

// Gives each opened file that lacks a have row a new one, built from the opened row's file, have
// revision and type. Existing have rows are left as they are.
void RepairMissingHave(DbEnv *env, Error *e) {
    DbLockSet ls(env);
    DbTable *have = ls.GetDb(TBL_HAVE, DbLockSet::WRITE);
    DbTable *working = ls.GetDb(TBL_WORKING, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    std::vector<DmrHave> made;
    for (const DmrWorking &w : AllRows<DmrWorking>(working, e)) {
        // A file opened for an adding action is not expected to have a have row.
        if (DmActionAdds(w.WOaction)) continue;
        DmrHave h;
        h.HAcfile.Set(w.WOcfile);
        // Get answers true when the row exists. An error stays in e, so every later row is skipped
        // as well and the loop below writes nothing.
        if (have->Get(&h, e) || e->Test()) continue;
        h.HAdfile.Set(w.WOdfile);
        h.HArev = w.WOhrev;
        h.HAtype = w.WOtype;
        made.push_back(h);
    }
    for (const DmrHave &h : made) {
        if (e->Test()) return;
        have->Put(&h, e);
    }
    if (!e->Test()) ErrorLog::Console("Synthesized %d missing Have records.\n", (int)made.size());
}

// Clears bit 0x10 in one user's auth word and keeps the others: 0x13 becomes 0x03. An unknown
// user, or one without the bit, is left alone without a message.
void RepairSecondFactor(DbEnv *env, int argc, const StrPtr *argv, Error *e) {
    if (argc != 2) {
        e->Set(MsgDmRepair::Usage48959);
        return;
    }
    StrBuf name(argv[1]);
    DmvValidateName(name, 0x4f, e);
    if (e->Test()) return;
    DbLockSet ls(env);
    DbTable *users = ls.GetDb(TBL_USER, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DmrUser u;
    u.USuser.Set(name);
    if (!users->Get(&u, e) || !(u.USauth & 0x10)) return;
    u.USauth &= ~0x10;
    users->Put(&u, e);
}

void RepairStreamTimes(DbEnv *env, Error *e) {
    DbLockSet ls(env);
    DbTable *streams = ls.GetDb(TBL_STREAM, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    // Read once, so all streams get the same time however long the loop takes.
    int now = (int)time(nullptr);
    for (DmrStream s : AllRows<DmrStream>(streams, e)) {
        if (e->Test()) return;
        s.STpreview = now;
        streams->Put(&s, e);
    }
}

// Writes one index row per domain, with the owner as the word and the domain name as the value.
void RepairDomainOwnerIndex(DbEnv *env, Error *e) {
    ErrorLog::Console("Building index for domain.owner...\n");
    DbLockSet ls(env);
    DbTable *config = ls.GetDb(TBL_CONFIG, DbLockSet::WRITE);
    DbTable *domain = ls.GetDb(TBL_DOMAIN, DbLockSet::READ);
    DbTable *index = ls.GetDb(TBL_IXTEXT, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    for (const DmrDomain &d : AllRows<DmrDomain>(domain, e)) {
        if (e->Test()) return;
        DmrIxText ix;
        ix.ITword.Set(d.DOowner);
        ix.ITattr = 304;
        ix.ITvalue.Set(d.DOname);
        index->Put(&ix, e);
    }
    if (e->Test()) return;
    // The setting goes in last, after every index row has been put. A failed build returns before
    // this, so it does not announce an index it did not finish.
    DmrConfig c;
    c.CFsname.Set("any");
    c.CFname.Set("index.domain.owner");
    c.CFvalue.Set("1");
    config->Put(&c, e);
}

void RepairTemplateCounters(DbEnv *env, Error *e, DmRepairFault *fault) {
    DbLockSet ls(env);
    DbTable *templates = ls.GetDb(TBL_TEMPLATE, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    std::vector<std::pair<DmrTemplate, DmrTemplate>> moves;
    for (const DmrTemplate &t : AllRows<DmrTemplate>(templates, e)) {
        DmrTemplate n = t;
        n.TVchange = t.TVchange + 1;
        moves.emplace_back(t, n);
    }
    if (e->Test()) return;
    // Highest counters first: a row's new key is then never one that a
    // row still to be moved holds.
    std::stable_sort(moves.begin(), moves.end(),
                     [](const auto &a, const auto &b) { return a.first.TVchange > b.first.TVchange; });
    // Take counters 5 and 6 with the rest of the key equal. 6 moves to 7 first, then 5 moves into
    // the free 6. The other way round, the put for 5 would overwrite the row at 6, and the later
    // delete of 6 would then remove it.
    Move(templates, moves, fault, e);
    if (!e->Test()) ErrorLog::Console("Bugfix 66266 updated %d stream template change counters.\n", (int)moves.size());
}

// Does nothing, and prints nothing, unless the given server id has a server row whose services
// include distributed master.
void RepairPromoteShelves(DbEnv *env, const StrPtr &serverId, Error *e) {
    if (serverId.IsEmpty()) return;
    DbLockSet ls(env);
    DbTable *server = ls.GetDb(TBL_SERVER, DbLockSet::READ);
    DbTable *domain = ls.GetDb(TBL_DOMAIN, DbLockSet::READ);
    DbTable *change = ls.GetDb(TBL_CHANGE, DbLockSet::WRITE);
    DbTable *changex = ls.GetDb(TBL_CHANGEX, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DmrServer sv;
    sv.SVid.Set(serverId);
    if (!server->Get(&sv, e) || !(SvcMask::FromWord(sv.SVservices) & SvcDistributedMaster)) return;
    int promoted = 0;
    for (DmrChange c : AllRows<DmrChange>(changex, e)) {
        if (e->Test()) return;
        // Takes rows that have status bit 0x02 but not yet 0x10, the bit set below; 0x02 becomes
        // 0x12. A row already done is therefore skipped on a second run.
        if (!(c.CHstatus & 0x02) || (c.CHstatus & 0x10)) continue;
        DmrDomain d;
        d.DOname.Set(c.CHclient);
        // A separate Error, so a client that cannot be looked up skips its change instead of
        // ending the run.
        Error lookup;
        // The change counts only if its client exists, really is a client and carries no server
        // id.
        if (!domain->Get(&d, &lookup) || d.DOtype != 'c' || !d.DOserverid.IsEmpty()) continue;
        c.CHstatus |= 0x10;
        // Both tables get the same row. changex, the table being walked, comes second, so if the
        // first put fails the change still looks unpromoted to a later run.
        change->Put(&c, e);
        if (!e->Test()) changex->Put(&c, e);
        if (!e->Test()) ++promoted;
    }
    if (!e->Test()) ErrorLog::Console("Promoted %d shelved changes on commit server\n", promoted);
}

// Overwrites the digest and size of one revision. All arguments are parsed before any table is
// locked, so bad input never holds up the server.
void RepairRevDigest(DbEnv *env, int argc, const StrPtr *argv, Error *e) {
    if (argc != 4) {
        ErrorLog::Console("Syntax: -xf update.rev.digest <file#rev> <digest> <size>\n");
        return;
    }
    StrBuf pathRev;
    DmvSetPathRev(pathRev, argv[1], e);
    if (e->Test()) return;
    // The last '#' splits file from revision: "//depot/a#3" gives "//depot/a" and 3, while "#none"
    // gives revision 0.
    const char *hash = strrchr(pathRev.Text(), '#');
    StrBuf file;
    file.Set(pathRev.Text(), (int)(hash - pathRev.Text()));
    int rev = StrRef(hash + 1) == "none" ? 0 : atoi(hash + 1);
    const StrPtr &digest = argv[2];
    if (digest.Length() != 32 || !StrOps::IsHex(digest)) {
        e->Set(MsgDmRepair::BadDigest) << digest;
        return;
    }
    char *end = nullptr;
    // strtoll sets errno only on failure, so an old value has to be cleared first. The test below
    // then rejects an empty argument, trailing text such as "12k", and a number out of range.
    errno = 0;
    long long size = strtoll(argv[3].Text(), &end, 10);
    if (!argv[3].Length() || *end || errno) {
        e->Set(MsgDmRepair::BadSize) << argv[3];
        return;
    }
    DbLockSet ls(env);
    DbTable *revs = ls.GetDb(TBL_REV, DbLockSet::WRITE);
    DbTable *heads = ls.GetDb(TBL_REVHX, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DmrRev r;
    r.REdfile.Set(file);
    r.RErev = rev;
    // False means either no such row or an error; e tells the two apart, and only the missing row
    // gets the console message.
    if (!revs->Get(&r, e)) {
        if (!e->Test()) ErrorLog::Console("No such revision!\n");
        return;
    }
    if (DmActionDeletes(r.REaction)) {
        ErrorLog::Console("Can't update deleted revision!\n");
        return;
    }
    StrOps::XtoO(digest.Text(), r.REdigest, 16);
    r.REsize = size;
    revs->Put(&r, e);
    if (e->Test()) return;
    DmrRev h;
    h.REdfile.Set(file);
    DbCursor c(heads);
    c.Position(&h);
    // Next may land on another file's row, hence the file test. The head row is rewritten only if
    // it is this very revision: with revision 5 at the head, an update of revision 3 leaves heads
    // alone.
    if (c.Next(&h, e) && h.REdfile == file && h.RErev == rev) heads->Put(&r, e);
    if (!e->Test()) ErrorLog::Console("%s#%d updated.\n", file.Text(), rev);
}

// Gives an identity to changes under a path that have none. An existing identity is reported and
// never replaced, so a rerun does not alter what an earlier run assigned.
void RepairChangeIdentity(DbEnv *env, const StrPtr &identity, const StrPtr &serverId, int argc, const StrPtr *argv,
                          Error *e) {
    if (argc != 2) {
        e->Set(MsgDmRepair::UsageIdentity);
        return;
    }
    bool uuid = identity == "uuid";
    if (!uuid && identity != "serverid") {
        e->Set(MsgDmRepair::IdentityUnset);
        return;
    }
    if (!uuid && serverId.IsEmpty()) {
        e->Set(MsgDmRepair::NoServerId);
        return;
    }
    StrBuf path(argv[1]);
    DmvValidateName(path, 0x64, e);
    if (e->Test()) return;
    ViewMap map;
    // Maps the path to itself because the view serves only as an inclusion test on each change's
    // root.
    map.Insert(path, path);
    DbLockSet ls(env);
    DbTable *change = ls.GetDb(TBL_CHANGE, DbLockSet::WRITE);
    DbTable *index = ls.GetDb(TBL_CHANGEIDX, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    std::vector<DmrChange> kept;
    for (DmrChange c : AllRows<DmrChange>(change, e)) {
        if (!map.Check(0, c.CHroot)) {
            ErrorLog::Console("Change %d root %s is NOT included by %s.\n", c.CHchange, c.CHroot.Text(), path.Text());
        } else if (!c.CHidentity.IsEmpty()) {
            ErrorLog::Console("Change %d already has identity %s.\n", c.CHchange, c.CHidentity.Text());
        } else {
            if (uuid) {
                WeakUUID id;
                id.Fmt(c.CHidentity);
            } else {
                c.CHidentity.Set(serverId);
                // Server id "east" and change 1234 give "east,1234"; the change number keeps
                // identities from one server apart.
                c.CHidentity << "," << c.CHchange;
            }
            kept.push_back(c);
        }
    }
    for (const DmrChange &c : kept) {
        if (e->Test()) return;
        change->Put(&c, e);
        DmrChangeIdx x;
        x.CDidentity.Set(c.CHidentity);
        x.CDchange = c.CHchange;
        // The index row follows only if the change row went in, so the index does not name an
        // identity its change failed to get.
        if (!e->Test()) index->Put(&x, e);
    }
    if (!e->Test()) ErrorLog::Console("%d change(s) updated with identity\n", (int)kept.size());
}

// Goes through the integration records for copies and points each target revision at the archive
// file, revision and type of its source revision. Only revision rows are written; integration
// records are only read.
void RepairCopiedArchives(DbEnv *env, int argc, Error *e) {
    if (argc > 1) {
        e->Set(MsgDmRepair::Usage4164);
        return;
    }
    DbLockSet ls(env);
    DbTable *integed = ls.GetDb(TBL_INTEGED, DbLockSet::READ);
    DbTable *revs = ls.GetDb(TBL_REV, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    std::vector<DmrInteged> copies;
    for (const DmrInteged &i : AllRows<DmrInteged>(integed, e))
        if (i.INchange >= 1 && i.INhow == HowCopyFrom) copies.push_back(i);
    if (e->Test()) return;
    // Sorted by target file and, within a file, highest end revision first. The order has an
    // effect, since each turn reads both revisions from the table as earlier turns left it.
    std::stable_sort(copies.begin(), copies.end(), [](const DmrInteged &a, const DmrInteged &b) {
        int c = a.INtfile.Compare(b.INtfile);
        return c ? c < 0 : a.INetrev > b.INetrev;
    });
    auto revText = [](int rev) { return rev ? StrBuf() << "#" << rev : StrBuf("#none"); };
    int updated = 0, ignored = 0;
    for (const DmrInteged &i : copies) {
        DmrRev to, from;
        to.REdfile.Set(i.INtfile);
        to.RErev = i.INetrev;
        // A missing revision is logged through a separate Error and the run goes on, while a real
        // read error in e ends it.
        if (!revs->Get(&to, e)) {
            if (e->Test()) return;
            Error w;
            w.Set(MsgDmRepair::NoTargetRev) << i.INtfile << revText(i.INetrev);
            ErrorLog::Process().Report(&w);
            continue;
        }
        from.REdfile.Set(i.INffile);
        from.RErev = i.INefrev;
        if (!revs->Get(&from, e)) {
            if (e->Test()) return;
            Error w;
            w.Set(MsgDmRepair::NoSourceRev) << i.INffile << revText(i.INefrev);
            ErrorLog::Process().Report(&w);
            continue;
        }
        // Both already name the same archive, so there is nothing to write or count.
        if (to.REafile == from.REafile && to.REarev == from.REarev && to.REatype == from.REatype) continue;
        // Only a target with the low bit of REalazy set is redirected. Without it, a branch, integ
        // or import revision is counted as ignored, and one with another action is passed over
        // uncounted.
        if (to.REalazy & 1) {
            to.REafile.Set(from.REafile);
            to.REarev.Set(from.REarev);
            to.REatype = from.REatype;
            revs->Put(&to, e);
            if (e->Test()) return;
            ++updated;
        } else if (to.REaction == ActBranch || to.REaction == ActInteg || to.REaction == ActImport) {
            ++ignored;
        }
    }
    ErrorLog::Console("Updated %d revision records affected by bug 4164.\n", updated);
    ErrorLog::Console("Ignored %d pre-2000.1 not-so-lazy copies.\n", ignored);
}

// Corrects the "into" side of integration pairs whose two records disagree about how the
// integration was done, from a given change number upwards. The other side is taken as correct.
void RepairReverseIntegs(DbEnv *env, int argc, const StrPtr *argv, Error *e) {
    if (argc != 2) {
        e->Set(MsgDmRepair::Usage3104);
        return;
    }
    int from = 0;
    // "default" keeps from at 0, so the run starts from the lowest change numbers.
    if (argv[1] != "default") DmvParseChange(from, argv[1], e);
    if (e->Test()) return;
    DbLockSet ls(env);
    DbTable *integed = ls.GetDb(TBL_INTEGED, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    // Each record and the records of the other side of the same change,
    // paired in revision order.
    using Key = std::tuple<std::string, std::string, int>;
    std::map<Key, std::vector<DmrInteged>> byTarget, bySource;
    for (const DmrInteged &i : AllRows<DmrInteged>(integed, e)) {
        if (i.INchange < from) continue;
        // The swapped file order makes partners meet: for A to B, byTarget files the record under
        // (B, A, change), and bySource files its reverse, B to A, under the same key. Every record
        // is in both maps, so each pair comes up twice, once from either side.
        byTarget[Key(S(i.INtfile), S(i.INffile), i.INchange)].push_back(i);
        bySource[Key(S(i.INffile), S(i.INtfile), i.INchange)].push_back(i);
    }
    if (e->Test()) return;
    int updated = 0;
    for (auto &[key, lefts] : byTarget) {
        auto it = bySource.find(key);
        if (it == bySource.end()) continue;
        std::vector<DmrInteged> &rights = it->second;
        // The left record's source file is the right one's target file, so sorting one list by
        // source revision and the other by target revision lines the partners up by position.
        std::stable_sort(lefts.begin(), lefts.end(),
                         [](const DmrInteged &a, const DmrInteged &b) { return a.INefrev < b.INefrev; });
        std::stable_sort(rights.begin(), rights.end(),
                         [](const DmrInteged &a, const DmrInteged &b) { return a.INetrev < b.INetrev; });
        // Stops at the end of the shorter list; records left without a partner stay unchanged.
        for (size_t n = 0; n < lefts.size() && n < rights.size(); ++n) {
            const DmrInteged &l = lefts[n];
            DmrInteged &r = rights[n];
            bool into = r.INhow == HowMergeInto || r.INhow == HowBranchInto || r.INhow == HowCopyInto ||
                        r.INhow == HowIgnoredBy || r.INhow == HowDeleteInto;
            // Handles the pair only when the right record is the "into" side, which drops the
            // mirrored visit. A pair is in step when the right value is one above the left: left 2
            // and right 3 need no write.
            if (!into || l.INhow == r.INhow - 1) continue;
            r.INhow = DmIntegHowReverse(l.INhow);
            integed->Put(&r, e);
            if (e->Test()) return;
            ++updated;
        }
    }
    ErrorLog::Console("Updated %d integration records affected by bug 3104.\n", updated);
}

// Without a file argument, writes the tiny table as journal text to the name "-"; with one,
// replays that file into the table.
void RepairTinyDb(int argc, const StrPtr *argv, Error *e) {
    // The environment is given no count, so the blank second entry ends the list.
    DbTableDesc list[2] = {*GetTinyDesc(), DbTableDesc{}};
    DbEnv env(list);
    if (argc < 2) {
        DbJournalFile out(DbJournalFile::Text);
        out.SetName(StrRef("-"));
        out.Open(1, e);
        if (e->Test()) return;
        {
            // The lock set ends with this block, before the output is flushed and closed.
            DbLockSet ls(&env);
            ls.LockAll(DbLockSet::READ, e);
            if (!e->Test()) env.Checkpoint(&out, 0, e);
        }
        if (!e->Test()) out.Flush(e);
        Error closing;
        // After an earlier failure the close reports into a throwaway Error, so the first cause
        // stays in e. Otherwise a failed close is itself the result.
        out.Close(e->Test() ? &closing : e);
        return;
    }
    DbJournalFile in(DbJournalFile::Text);
    in.SetName(argv[1]);
    in.Open(0, e);
    if (e->Test()) return;
    DbLockSet ls(&env);
    ls.LockAll(DbLockSet::WRITE, e);
    if (e->Test()) return;
    ErrorLog::Console("Recovering from %s...\n", argv[1].Text());
    int64_t applied = 0, scanned = 0;
    env.Replay(&in, 0, 5000, &applied, &scanned, nullptr, nullptr, e);
    Error closing;
    // A failed close of the input loses no data and is not reported; e carries the result of the
    // replay.
    in.Close(&closing);
}

// Clears charset numbers that are out of range, or that sit on a type which does not use one, in
// the revision tables and the opened files. All of them are locked together before the first
// check.
void RepairCharsets(DbEnv *env, Error *e) {
    const int revTables[] = {TBL_REV, TBL_REVTX, TBL_REVDX, TBL_REVHX, TBL_REVPX, TBL_REVSX, TBL_REVSH, TBL_REVBX};
    DbLockSet ls(env);
    std::vector<DbTable *> tables;
    for (int t : revTables) tables.push_back(ls.GetDb(t, DbLockSet::WRITE));
    DbTable *working = ls.GetDb(TBL_WORKING, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    auto unicodeType = [](int type) {
        // Bits outside the mask do not count, so 0x80001 passes as 0x80000. Those inside must
        // match one value exactly: 0x10c0000 matches none of the three.
        int kind = type & 0x10d0000;
        return kind == 0x80000 || kind == 0x1040000 || kind == 0x1080000;
    };
    // What is to change, or null when the set may stay.
    auto clearing = [&](int word, int type) -> const char * {
        // The charset sits in bits 24 to 30, so 0x05000001 holds 5; 0 means none is set.
        int set = (word >> 24) & 0x7f;
        if (!set) return nullptr;
        // A set of 5 stays on a unicode type and is "unneeded" on another, while 40 is "invalid"
        // on either.
        bool valid = set >= 1 && set <= 37;
        if (valid && unicodeType(type)) return nullptr;
        return valid ? "unneeded" : "invalid";
    };
    int fixed = 0;
    for (DbTable *t : tables) {
        ErrorLog::Console("Checking charsets in %s...\n", t->Name().Text());
        for (DmrRev r : AllRows<DmrRev>(t, e)) {
            const char *why = clearing(r.REalazy, r.REtype);
            if (!why) continue;
            // The first letter is enough to tell "unneeded" from "invalid".
            if (*why == 'u') ErrorLog::Console(" clearing unneeded charset on %s#%d\n", r.REdfile.Text(), r.RErev);
            else
                ErrorLog::Console(" clearing invalid charset %d on %s#%d\n", (r.REalazy >> 24) & 0x7f, r.REdfile.Text(),
                                  r.RErev);
            // Drops the whole top byte and keeps the lower flags: 0x05000001 becomes 0x00000001.
            r.REalazy &= 0xffffff;
            t->Put(&r, e);
            if (e->Test()) return;
            ++fixed;
        }
        if (e->Test()) return;
    }
    ErrorLog::Console("Checking charsets in %s...\n", working->Name().Text());
    for (DmrWorking w : AllRows<DmrWorking>(working, e)) {
        // Opened files keep the charset in the same bits, but of the status word.
        const char *why = clearing(w.WOstatus, w.WOtype);
        if (!why) continue;
        if (*why == 'u') ErrorLog::Console(" clearing unneeded charset on %s\n", w.WOcfile.Text());
        else ErrorLog::Console(" clearing invalid charset %d on %s\n", (w.WOstatus >> 24) & 0x7f, w.WOcfile.Text());
        w.WOstatus &= 0xffffff;
        working->Put(&w, e);
        if (e->Test()) return;
        ++fixed;
    }
    if (e->Test()) return;
    if (fixed) ErrorLog::Console("Fixed %d record(s).\n", fixed);
    else ErrorLog::Console("No fixes needed.\n");
}
