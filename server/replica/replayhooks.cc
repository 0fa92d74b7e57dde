/*
 * Reacts to journal rows while they are replayed into a running server's tables. Entity hooks
 * gather client and label names from rows into lists they share, LockTables turns those lists into
 * entity locks, and Flush releases the locks. The remaining hooks act on single tables: one raises
 * counter values that would fall, one unsets tunables whose rows are deleted, and one makes the
 * replay skip domains and views this server keeps. Which phase a row arrives in decides what most
 * of these do with it.
 */
#include "server/replica/replayhooks.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmscan.h"
#include "dm/dmservices.h"
#include "dm/dmtraits.h"
#include "dm/msgdm16.h"
#include "lbr/lbr.h"
#include "lbr/lbrstatus.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "server/frame/serverlocks.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {
const StrRef kClientEntity("clientEntity");
const StrRef kLabelEntity("labelEntity");
}   // namespace

// The lists belong to the caller and are shared, so they must outlive every hook; clearing them
// here keeps names from leaking into a later replay.
EntityHook::~EntityHook() {
    Flush();
    names->labels.clear();
    names->clients.clear();
}

int EntityHook::Put(int, int, int, void *row, Error *) {
    AddEntity(row);
    return 0;
}

int EntityHook::Del(int, int, int, void *row, Error *) {
    AddEntity(row);
    return 0;
}

// A linear search keeps each name once, so a batch with thousands of rows of one client still asks
// for a single lock.
void EntityHook::AddName(std::vector<StrBuf> &list, const StrPtr &name) {
    if (!name.Length()) return;
    for (const StrBuf &n : list)
        if (n == name) return;
    list.emplace_back(name);
}

// "//ws/src/a.c" yields "ws", and "//ws" without a further slash also yields "ws". "///a" yields
// an empty name, which AddName drops; a path without the leading slashes names no client.
void EntityHook::AddClientOf(const StrPtr &clientFile) {
    if (!clientFile.StartsWith("//", 2)) return;
    const char *from = clientFile.Text() + 2;
    const char *slash = (const char *)memchr(from, '/', (size_t)(clientFile.End() - from));
    AddName(names->clients, StrRef(from, (int)((slash ? slash : clientFile.End()) - from)));
}

int EntityHook::LockTables(DbLockSet *) {
    // The hooks share the lists: whichever is called first takes the
    // phase's locks, the others find the lists empty.
    if (locks) {
        // Labels, then clients, each in name order: one order for every
        // batch, so that two holders of several never wait on each other.
        bool fold = StrPtr::CaseFolds();
        // The comparison follows the server's case rule: "alpha" sorts before "Beta" when case
        // folds, but after it when it does not.
        auto before = [fold](const StrBuf &a, const StrBuf &b) {
            return (fold ? strcasecmp(a.Text(), b.Text()) : strcmp(a.Text(), b.Text())) < 0;
        };
        std::sort(names->labels.begin(), names->labels.end(), before);
        std::sort(names->clients.begin(), names->clients.end(), before);
        for (const StrBuf &l : names->labels) {
            // Each lock gets its own Error, which is dropped: one failed lock neither stops the
            // remaining ones nor fails the replay.
            Error le;
            locks->Lock(kLabelEntity, l, 1, &le);
        }
        for (const StrBuf &c : names->clients) {
            Error le;
            locks->Lock(kClientEntity, c, 1, &le);
        }
    }
    names->labels.clear();
    names->clients.clear();
    return 0;
}

void EntityHook::Flush() {
    // Every hook is flushed after every phase of a batch, also after the
    // phases before its own table's: the names stay for the LockTables of
    // that later phase, or its rows would be written without their locks.
    if (locks) {
        Error le;
        locks->UnlockEntities(&le);
    }
}

void HaveEntityHook::AddEntity(const void *row) { AddClientOf(static_cast<const DmrHave *>(row)->HAcfile); }

void WorkingEntityHook::AddEntity(const void *row) { AddClientOf(static_cast<const DmrWorking *>(row)->WOcfile); }

void ResolveEntityHook::AddEntity(const void *row) { AddClientOf(static_cast<const DmrResolve *>(row)->RStfile); }

void LabelEntityHook::AddEntity(const void *row) { AddName(names->labels, static_cast<const DmrLabel *>(row)->LAname); }

namespace {

// Counters that number things; the server settings kept as counters
// ("minClient", "monitor", "security", ...) are not among them.
bool Protected(const StrPtr &name) { return Dm::IsProtectedCounter(name) && !Dm::IsConfigCounter(name); }

}   // namespace

// The journal lock outlives the batch that took it, so the last one is still held when the replay
// ends and is released here.
ProtectedCounterHook::~ProtectedCounterHook() {
    if (!locks) return;
    Error ue;
    locks->UnlockJournal(&ue);
}

int ProtectedCounterHook::LockTables(DbLockSet *ls) {
    counters = ls->GetDb(TBL_COUNTERS, DbLockSet::WRITE);
    // Phase 0 takes the journal lock only when this count is zero, so the reset lets the next
    // batch take it again.
    journalLocks = 0;
    return 0;
}

int ProtectedCounterHook::Put(int, int, int phase, void *row, Error *e) {
    DmrCounter *in = static_cast<DmrCounter *>(row);
    if (phase == 0) {
        if (in->COname != "journal") return 0;
        if (!journalLocks++ && locks) {
            // Held from an earlier batch until its rotation came: taken
            // anew, once.
            Error ue;
            locks->UnlockJournal(&ue);
            // Unlike the unlock above, a failure here goes to the caller through e.
            locks->LockJournalExclusive(e);
        }
        return 0;
    }
    if (phase != 1 || !counters || !Protected(in->COname)) return 0;
    DmrCounter current;
    current.COname.Set(in->COname);
    // A counter this server does not have yet has nothing to protect, so the journal's value
    // stands.
    if (!counters->Get(&current, e) || e->Test()) return 0;
    if (Tunables::Get(DT_RPL) >= 2)
        DebugPrintf("Replica received update for counter %s. Journal value is %s, replica currently has %s\n",
                    in->COname.Text(), in->COvalue.Text(), current.COvalue.Text());
    // Compared as numbers, since as text "99" would beat "100". With 120 here, a journal value of
    // 90 is rewritten to 120 in the row itself, while 130 passes unchanged.
    if (in->COvalue.Atoi64() < current.COvalue.Atoi64()) in->COvalue.Set(current.COvalue);
    return 0;
}

int ConfigHook::Del(int, int phase, int, void *row, Error *) {
    if (phase != 2) return 0;
    const DmrConfig *r = static_cast<const DmrConfig *>(row);
    if (Tunables::Get(DT_RPL) >= 4) DebugPrintf("Journal says DEL %s#%s\n", r->CFsname.Text(), r->CFname.Text());
    // With an empty server name only rows of "any" count.
    if (r->CFsname == "any" || (name.Length() && r->CFsname == name)) Tunables::Unset(r->CFname);
    return 0;
}

ESDomainHook::ESDomainHook(const StrPtr &serverId, std::vector<StrBuf> *sharedIgnored)
    : id(serverId), ignored(sharedIgnored) {
    if (Tunables::Get(DT_RPL) >= 1) DebugPrintf("ESDomainHook: This is server %s\n", id.Text());
}

int ESDomainHook::Put(int table, int, int phase, void *row, Error *) {
    if (phase != 0 || table != TBL_DOMAIN || !id.Length()) return 0;
    const DmrDomain *d = static_cast<const DmrDomain *>(row);
    if (d->DOserverid != id) return 0;
    if (Tunables::Get(DT_RPL) >= 1) DebugPrintf("ESDomainHook: Add to ignore list %s\n", d->DOname.Text());
    // The domain's name is noted because a view row is matched by name alone: Ignore can recognise
    // the view only if its domain row came through here first.
    for (const StrBuf &n : *ignored)
        if (n == d->DOname) return 0;
    ignored->emplace_back(d->DOname);
    return 0;
}

bool ESDomainHook::Ignore(int table, int op, void *row, Error *) {
    if (table == TBL_DOMAIN) {
        const DmrDomain *d = static_cast<const DmrDomain *>(row);
        // An empty id matches nothing, so a server without one keeps no domain of its own.
        if (op == JNL_DV || op == JNL_DEL || !id.Length() || d->DOserverid != id) return false;
        if (Tunables::Get(DT_RPL) >= 1) DebugPrintf("ESDomainHook: Preserve local version of %s\n", d->DOname.Text());
        return true;
    }
    // Every table other than TBL_DOMAIN is read as a view, so this hook may be attached to those
    // two tables only.
    const DmrView *v = static_cast<const DmrView *>(row);
    for (const StrBuf &n : *ignored)
        if (n == v->VIname) return true;
    return false;
}
