#include "dm/remote/dmreplayhooks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "db/env.h"
#include "db/journal.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmscan.h"
#include "dm/dmservices.h"
#include "dm/dmtraits.h"
#include "dm/msgdm16.h"
#include "dm/remote/msgdmremote.h"
#include "lbr/lbr.h"
#include "lbr/lbrstatus.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnames.h"
#include "support/debug.h"
#include "support/errorlog.h"
#include "support/tunables.h"

namespace {

// Revision actions.

bool Lazy(const DmrRev *r) { return r->REalazy & 1; }

}   // namespace

void DmHookTracking::Report(LbrStatus &status) const {
    if (log) status.ReportTracking(level, command, *log);
}

ReplicaHook::ReplicaHook(const StrPtr &root) : status(std::make_unique<LbrStatus>(0, &root)) {}

ReplicaHook::~ReplicaHook() {
    Error e;
    CommitWaiting(&e);
    if (e.Test()) ErrorLog::Process().Report(&e);
    tracking.Report(*status);
}

int ReplicaHook::Put(int table, int, int phase, void *row, Error *e) {
    const DmrRev *r = static_cast<const DmrRev *>(row);
    // A batch replayed with its tables locked up front has no LockTables
    // of its own: its rows go before its first revision is written.
    if (phase == 1) CommitWaiting(e);
    if (phase != 0 || Lazy(r)) return 0;
    if (r->REaction == ActDelete || r->REaction == ActMoveDelete) return 0;
    // A purged or archived revision has no archive left to copy.
    if (r->REaction == ActPurge || r->REaction == ActArchive) return Del(table, 0, 1, row, e);
    if (filter && !filter(*r, e)) return 0;
    if (e->Test()) return 0;
    Queue(table, row);
    return 0;
}

void ReplicaHook::Queue(int table, const void *row) {
    const DmrRev *r = static_cast<const DmrRev *>(row);
    Waiting w{false, table, LbrStatusEntry()};
    LbrStatusEntry &en = w.row;
    en.file.Set(r->REafile);
    en.rev.Set(r->REarev);
    en.type = r->REatype;
    en.action = r->REaction;
    // Content kept elsewhere, or shared, has no digest of its own to check.
    bool digest =
        table != TBL_REVSH && !((r->REatype | r->REtype) & 0x30) && !(table == TBL_REVUX && (r->REatype & 0xf) == 3);
    if (digest) memcpy(en.digest, r->REdigest, sizeof(en.digest));
    en.size = r->REsize;
    en.change = r->REchange;
    en.date = r->REdate;
    en.modTime = r->REmodtime;
    en.origin = table == TBL_REVSH ? 2 : table == TBL_REVSX ? 3 : table == TBL_REVUX ? 4 : 1;
    waiting.push_back(std::move(w));
}

int ReplicaHook::ScheduleCopy(int table, const void *row, Error *e) {
    Queue(table, row);
    CommitWaiting(e);
    return 0;
}

void ReplicaHook::CommitWaiting(Error *e) {
    if (failed.Test()) {
        if (!e->Test()) *e = failed;
        failed.Clear();
    }
    if (waiting.empty() || e->Test()) return;
    const bool trace = Tunables::Get(DT_RPL) >= 4;
    if (status->Hold(e)) {
        for (Waiting &w : waiting) {
            LbrStatusEntry &en = w.row;
            if (w.cancel) {
                // A shelved revision's deletion cancels only the shelf's
                // copy.
                if (status->TransferPending(en, e) && (w.table != TBL_REVSH || en.origin == 2))
                    status->Do(LS_DONE, en, e);
            } else {
                const int state = status->Do(LS_NEW, en, e);
                if (trace)
                    DebugPrintf("Journal says: %s#%s (%s, %s) -- status %d\n", en.file.Text(), en.rev.Text(),
                                DmvFmtAction(en.action, SchemaServerLevel).Text(), DmvFileType::Fmt(en.type).Text(),
                                state);
            }
            if (e->Test()) break;
        }
        Error ce;
        status->Commit(&ce);
        if (ce.Test() && !e->Test()) *e = ce;
    }
    waiting.clear();
}

int ReplicaHook::Del(int table, int phase, int, void *row, Error *e) {
    const DmrRev *r = static_cast<const DmrRev *>(row);
    if (phase == 1) CommitWaiting(e);
    if (phase != 0) return 0;
    if (Tunables::Get(DT_RPL) >= 4)
        DebugPrintf("Journal says DEL %s#%s (is%s lazy)\n", r->REafile.Text(), r->REarev.Text(), Lazy(r) ? "" : " NOT");
    if (!Lazy(r)) {
        Waiting w{true, table, LbrStatusEntry()};
        w.row.file.Set(r->REafile);
        w.row.rev.Set(r->REarev);
        waiting.push_back(std::move(w));
    }
    return 0;
}

int ReplicaHook::LockTables(DbLockSet *) {
    // Before the phase's locks: the transfer rows are durable before any
    // revision of the batch is written.
    Error e;
    CommitWaiting(&e);
    if (e.Test()) failed = e;
    return 0;
}

void ReplicaHook::Flush() {
    Error e;
    CommitWaiting(&e);
    if (e.Test()) ErrorLog::Process().Report(&e);
    tracking.Report(*status);
    status->ClearStats();
}

int UserHook::LockTables(DbLockSet *ls) {
    userRp = ls->GetDb(TBL_USER_RP, DbLockSet::WRITE);
    user = ls->GetDb(TBL_USER, DbLockSet::READ);
    ticketRp = ls->GetDb(TBL_TICKET_RP, DbLockSet::WRITE);
    return 0;
}

int UserHook::Put(int, int, int phase, void *row, Error *e) {
    if ((phase != 1 && phase != 2) || !userRp || !user || !ticketRp) return 0;
    const DmrUser *in = static_cast<const DmrUser *>(row);
    DmrUser local;
    local.USuser.Set(in->USuser);
    int haveLocal = userRp->Get(&local, e);
    if (e->Test()) return 0;
    if (phase == 1) {
        // The master's ticket changed while the user's login stands: the
        // replica's own tickets of the user are void.
        DmrUser current;
        current.USuser.Set(in->USuser);
        if (!user->Get(&current, e) || e->Test()) return 0;
        if (current.USticket == in->USticket || current.USenddate != 0) return 0;
        if (haveLocal && local.USenddate != 0) return 0;
        for (DmrTicket &t : DmRowsUnder(ticketRp, in->USuser, &DmrTicket::UTuser, e)) {
            if (e->Test()) break;
            t.UTticket.Clear();
            ticketRp->Put(&t, e);
        }
        return 0;
    }
    if (!haveLocal) return 0;
    DmrUser merged = *in;
    merged.USaccess = std::max(local.USaccess, in->USaccess);
    if (local.USpassdate < in->USpassdate || in->USenddate == 0) {
        merged.USticket.Clear();
        merged.USenddate = 0;
    } else {
        merged.USticket.Set(local.USticket);
        merged.USenddate = local.USenddate;
    }
    userRp->Put(&merged, e);
    return 0;
}

int UserHook::Del(int, int phase, int, void *row, Error *e) {
    if (phase != 2 || !userRp || !ticketRp) return 0;
    const DmrUser *in = static_cast<const DmrUser *>(row);
    DmrUser key;
    key.USuser.Set(in->USuser);
    userRp->Delete(&key, e);
    for (const DmrTicket &t : DmRowsUnder(ticketRp, in->USuser, &DmrTicket::UTuser, e)) {
        if (e->Test()) break;
        ticketRp->Delete(&t, e);
    }
    return 0;
}

int TicketHook::LockTables(DbLockSet *ls) {
    ticketRp = ls->GetDb(TBL_TICKET_RP, DbLockSet::WRITE);
    return 0;
}

int TicketHook::Del(int, int phase, int, void *row, Error *e) {
    if (phase == 2 && ticketRp) ticketRp->Delete(row, e);
    return 0;
}

void ArchiveHook::Del(DbJournalArchiveNote &rec, Error *e) {
    // Servers that replicate from this one delete it too.
    if (journal) journal->WriteArchiveNote(rec, e);
    if (e->Test()) return;
    bool trace = Tunables::Get(DT_RPL) >= 4;
    if (trace) DebugPrintf("Journal says Del-Lbr %s#%s type %d\n", rec.name.Text(), rec.rev.Text(), rec.type);
    std::unique_ptr<Lbr> lbr(services->MakeLbr(rec.name, rec.rev, rec.type, e));
    if (!lbr || e->Test()) return;
    if (lbr->Exists()) {
        lbr->Delete(e);
    } else {
        if (trace) DebugPrintf("Unnecessary to delete %s#%s type %d\n", rec.name.Text(), rec.rev.Text(), rec.type);
        e->Clear();
    }
}

GraphHook::GraphHook(DmServices *s, const StrPtr &root) : services(s), status(std::make_unique<LbrStatus>(0, &root)) {}

GraphHook::~GraphHook() { tracking.Report(*status); }

void GraphHook::Put(DbJournalArchiveNote &rec, Error *e) {
    const int mode = Tunables::Get(TN_RPL_ARCHIVE_GRAPH);
    if (mode == 0 || (mode == 1 && (rec.type & 0x10))) return;
    DmvValidateName(rec.file, 70, e);
    if (e->Test()) return;
    LbrStatusEntry en;
    en.file.Set(rec.file);
    DmvFileType::Parse(en.type, StrRef("binary"), e);
    en.action = ActAdd;
    en.size = -1;
    en.origin = 5;
    if (!e->Test()) status->Do(LS_NEW, en, e);
    status->Unlock();
}

namespace {

// A path of plain components: no ".", "..", empty or NUL ones.
bool PlainPath(const StrPtr &p) {
    if (!p.Length() || memchr(p.Text(), 0, (size_t)p.Length())) return false;
    const char *at = p.Text(), *end = p.End();
    if (*at == '/') at++;
    while (at <= end) {
        const char *slash = (const char *)memchr(at, '/', (size_t)(end - at));
        const char *stop = slash ? slash : end;
        const size_t n = (size_t)(stop - at);
        if (n == 0 || (n == 1 && at[0] == '.') || (n == 2 && at[0] == '.' && at[1] == '.')) return false;
        at = stop + 1;
    }
    return true;
}

// The path made absolute against the working directory (the server root).
std::string Absolute(const StrPtr &p) {
    if (p.Text()[0] == '/') return std::string(p.Text(), (size_t)p.Length());
    char here[4096];
    if (!getcwd(here, sizeof here)) return std::string();
    return std::string(here) + "/" + std::string(p.Text(), (size_t)p.Length());
}

}   // namespace

void GraphHook::Del(DbJournalArchiveNote &rec, Error *) {
    if (Tunables::Get(DT_RPL) >= 4) DebugPrintf("Journal says Del-Graph %s\n", rec.file.Text());
    // The depot's archive directory: where its files map to.
    bool inside = false;
    Error ve;
    StrBuf probe, dir;
    probe << "//" << rec.name << "/x";
    DmvValidateName(rec.file, 70, &ve);
    if (!ve.Test() && PlainPath(rec.file) && rec.name.Length() && services && services->MapArchive(probe, dir, &ve) &&
        dir.Length() > 1 && PlainPath(dir)) {
        std::string base = Absolute(StrRef(dir.Text(), dir.Length() - 1));
        const std::string path = Absolute(rec.file);
        inside = base.size() > 1 && base.back() == '/' && path.size() > base.size() &&
                 path.compare(0, base.size(), base) == 0;
    }
    if (!inside) {
        // A master's journal names no file of ours elsewhere: told, and
        // the replay goes on.
        Error refused;
        refused.Set(MsgDmRemote::GraphDeleteRefused) << rec.name << rec.file;
        ErrorLog::Process().Report(&refused);
        return;
    }
    struct stat st;
    if (lstat(rec.file.Text(), &st) == 0) unlink(rec.file.Text());
}

void GraphHook::Flush() {
    tracking.Report(*status);
    status->ClearStats();
}

namespace {

const int HookedRevTables[] = {TBL_REV, TBL_REVSX, TBL_REVSH, TBL_REVUX, TBL_REVTX};

}   // namespace

DmReplicaHooks::DmReplicaHooks(DbEnv *e, const StrPtr &root, DmServices *services, DbJournal *journal,
                               const Choice &choice)
    : env(e) {
    if (choice.users) {
        env->SetJnlHook(TBL_USER, &users);
        env->SetJnlHook(TBL_TICKET, &tickets);
    }
    if (choice.revisions) {
        revs = std::make_unique<ReplicaHook>(root);
        for (int t : HookedRevTables)
            if ((t != TBL_REVSH || choice.shelvedRevisions) && (t != TBL_REVTX || choice.taskRevisions))
                env->SetJnlHook(t, revs.get());
    }
    if (choice.graph) {
        graph = std::make_unique<GraphHook>(services, root);
        env->SetGraphHook(graph.get());
    }
    if (choice.archives) {
        archives = std::make_unique<ArchiveHook>(services, journal);
        env->SetLbrHook(archives.get());
    }
}

void DmReplicaHooks::SetTracking(const DmHookTracking &t) {
    if (revs) revs->SetTracking(t);
    if (graph) graph->SetTracking(t);
}

void DmReplicaHooks::SetArchiveFilter(const ReplicaHook::ArchiveFilter &f) {
    if (revs) revs->SetArchiveFilter(f);
}

DmReplicaHooks::~DmReplicaHooks() {
    for (int t : HookedRevTables) env->SetJnlHook(t, nullptr);
    env->SetJnlHook(TBL_USER, nullptr);
    env->SetJnlHook(TBL_TICKET, nullptr);
    env->SetLbrHook(nullptr);
    env->SetGraphHook(nullptr);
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
    ReplicaHook::LockTables(ls);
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
            if (DmActionAdds(w.WOaction) || StrPtr::SCompare(w.WOdfile, rev.REdfile)) return true;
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
