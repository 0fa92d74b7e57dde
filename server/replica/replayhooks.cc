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

void EntityHook::AddName(std::vector<StrBuf> &list, const StrPtr &name) {
    if (!name.Length()) return;
    for (const StrBuf &n : list)
        if (n == name) return;
    list.emplace_back(name);
}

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
        auto before = [fold](const StrBuf &a, const StrBuf &b) {
            return (fold ? strcasecmp(a.Text(), b.Text()) : strcmp(a.Text(), b.Text())) < 0;
        };
        std::sort(names->labels.begin(), names->labels.end(), before);
        std::sort(names->clients.begin(), names->clients.end(), before);
        for (const StrBuf &l : names->labels) {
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

ProtectedCounterHook::~ProtectedCounterHook() {
    if (!locks) return;
    Error ue;
    locks->UnlockJournal(&ue);
}

int ProtectedCounterHook::LockTables(DbLockSet *ls) {
    counters = ls->GetDb(TBL_COUNTERS, DbLockSet::WRITE);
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
            locks->LockJournalExclusive(e);
        }
        return 0;
    }
    if (phase != 1 || !counters || !Protected(in->COname)) return 0;
    DmrCounter current;
    current.COname.Set(in->COname);
    if (!counters->Get(&current, e) || e->Test()) return 0;
    if (Tunables::Get(DT_RPL) >= 2)
        DebugPrintf("Replica received update for counter %s. Journal value is %s, replica currently has %s\n",
                    in->COname.Text(), in->COvalue.Text(), current.COvalue.Text());
    if (in->COvalue.Atoi64() < current.COvalue.Atoi64()) in->COvalue.Set(current.COvalue);
    return 0;
}

int ConfigHook::Del(int, int phase, int, void *row, Error *) {
    if (phase != 2) return 0;
    const DmrConfig *r = static_cast<const DmrConfig *>(row);
    if (Tunables::Get(DT_RPL) >= 4) DebugPrintf("Journal says DEL %s#%s\n", r->CFsname.Text(), r->CFname.Text());
    if (r->CFsname == "any" || (name.Length() && r->CFsname == name)) Tunables::Unset(r->CFname);
    return 0;
}

int EdgeServerHook::Put(int table, int op, int phase, void *row, Error *e) {
    if (skipArchives) return 0;
    return ReplicaHook::Put(table, op, phase, row, e);
}

int EdgeServerHook::Del(int table, int phase, int forced, void *row, Error *e) {
    if (phase == 0 && !forced) deletions++;
    if (!skipArchives) {
        ReplicaHook::Del(table, phase, forced, row, e);
        if (e->Test()) return 0;
    }
    if (table == TBL_REV && phase == 2) Purge(*static_cast<const DmrRev *>(row), e);
    return 0;
}

int EdgeServerHook::LockTables(DbLockSet *ls) {
    label = working = locks = resolve = domain = nullptr;
    if (!deletions) return 0;
    label = ls->GetDb(TBL_LABEL, DbLockSet::WRITE);
    working = ls->GetDb(TBL_WORKING, DbLockSet::WRITE);
    locks = ls->GetDb(TBL_LOCKS, DbLockSet::WRITE);
    resolve = ls->GetDb(TBL_RESOLVE, DbLockSet::WRITE);
    // The attribute sets of purged opens are let go in the same phase.
    ls->GetDb(TBL_TRAITS, DbLockSet::WRITE);
    ls->GetDb(TBL_DEPOT, DbLockSet::READ);
    domain = ls->GetDb(TBL_DOMAIN, DbLockSet::READ);
    ls->GetDb(TBL_VIEW, DbLockSet::READ);
    deletions = 0;
    return 0;
}

void EdgeServerHook::Flush() {
    ownLabels.clear();
    labelsLoaded = false;
    label = working = locks = resolve = domain = nullptr;
    ReplicaHook::Flush();
}

void EdgeServerHook::LoadOwnLabels(Error *e) {
    if (labelsLoaded) return;
    labelsLoaded = true;
    if (!id.Length()) return;
    DmScanPrefix(
        domain, &DmrDomain::DOname, StrRef(""),
        [&](DmrDomain &d) {
            if (d.DOtype == 'l' && d.DOserverid == id) ownLabels.emplace_back(d.DOname);
            return true;
        },
        e);
}

namespace {

bool NewFile(int action) {
    return action == ActAdd || action == ActBranch || action == ActMoveAdd || action == ActImport;
}

}   // namespace

void EdgeServerHook::Purge(const DmrRev &rev, Error *e) {
    if (!working || !dm) return;
    LoadOwnLabels(e);
    if (e->Test()) return;
    const bool journalMissing = label->JournalMissingDeletes();
    label->SetJournalMissingDeletes(false);
    for (const StrBuf &name : ownLabels) {
        DmrLabel key;
        key.LAname.Set(name);
        key.LAfile.Set(rev.REdfile);
        label->Delete(&key, e);
        if (e->Test()) break;
    }
    label->SetJournalMissingDeletes(journalMissing);
    if (e->Test()) return;

    const bool trace = Tunables::Get(DT_RPL) >= 4;
    std::vector<DmrWorking> opened;
    std::vector<DmrLocks> held;
    std::vector<DmrResolve> resolves;
    DmScanPrefix(
        working, &DmrWorking::WOcfile, StrRef(""),
        [&](DmrWorking &w) {
            // The opens of the deleted revision's file.
            if (NewFile(w.WOaction) || StrPtr::SCompare(w.WOdfile, rev.REdfile)) return true;
            if (!((w.WOhrev >= 1 && w.WOhrev == rev.RErev) || w.WOwrev == rev.RErev)) return true;
            opened.push_back(w);
            return true;
        },
        e);
    if (e->Test()) return;
    for (const DmrWorking &w : opened) {
        if (trace) DebugPrintf("Purge db.working %s\n", w.WOcfile.Text());
        DmrLocks l;
        DmrLocks::SetFromWorking(l, w);
        if (trace) DebugPrintf("Purge db.locks %s %s\n", l.LOdfile.Text(), l.LOclient.Text());
        held.push_back(l);
        for (DmrResolve &r : DmRowsUnder(resolve, w.WOcfile, &DmrResolve::RStfile, e)) {
            if (trace) DebugPrintf("Purge db.resolve from %s to %s\n", r.RSffile.Text(), r.RStfile.Text());
            resolves.push_back(r);
        }
        if (e->Test()) return;
        if (w.WOtraitlot) {
            int set = w.WOtraitlot;
            Error te;
            dm->UpdateTraits(set, DmTraits::DropHolder, nullptr, nullptr, 1, w.WOdfile, &te);
            if (te.Test() && !te.CheckId(MsgDm16::EdgePropagating)) {
                *e = te;
                return;
            }
        }
    }
    for (const DmrWorking &w : opened)
        if (!e->Test()) working->Delete(&w, e);
    for (const DmrLocks &l : held)
        if (!e->Test()) locks->Delete(&l, e);
    for (const DmrResolve &r : resolves)
        if (!e->Test()) resolve->Delete(&r, e);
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
    for (const StrBuf &n : *ignored)
        if (n == d->DOname) return 0;
    ignored->emplace_back(d->DOname);
    return 0;
}

bool ESDomainHook::Ignore(int table, int op, void *row, Error *) {
    if (table == TBL_DOMAIN) {
        const DmrDomain *d = static_cast<const DmrDomain *>(row);
        if (op == JNL_DV || op == JNL_DEL || !id.Length() || d->DOserverid != id) return false;
        if (Tunables::Get(DT_RPL) >= 1) DebugPrintf("ESDomainHook: Preserve local version of %s\n", d->DOname.Text());
        return true;
    }
    const DmrView *v = static_cast<const DmrView *>(row);
    for (const StrBuf &n : *ignored)
        if (n == v->VIname) return true;
    return false;
}
