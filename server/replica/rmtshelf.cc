// The commit server's side of shelves made on edge servers: the shelf
// lock an edge takes for its promotion ("rmt-LockShelf"), the promotion
// itself ("rmt-PropagateShelf": the edge's rows and changed archives
// copied here, or this server's copy dropped), the views other servers
// count ("rmt-TouchShelf"), and the archive callbacks of the edge
// ("rpl-ShelfOpen", "rpl-ShelfWrite", "rpl-ShelfClose").
//
// What an edge sends is checked against this server's own state: the
// change must be a shelf of a workspace bound to the calling server, only
// that change's rows of the shelf tables are written, only the archive
// revisions asked for are received, and no archive of a submitted
// revision is written or purged.
#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "db/dbarray.h"
#include "db/env.h"
#include "db/journal.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmscan.h"
#include "dm/dmservices.h"
#include "dm/dmtraits.h"
#include "dm/forms/dmjob.h"
#include "dm/ident/dmprotect.h"
#include "dm/msgdmcontent.h"
#include "dm/remote/dmedgerecords.h"
#include "lbr/lbr.h"
#include "lbr/lbrstatus.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabnumbers.h"
#include "schema/vocabserver.h"
#include "server/frame/rh.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "server/replica/msgrmtshelf.h"
#include "server/replica/rmtservice.h"
#include "server/replica/rmtthreads.h"
#include "server/replica/shelffetcher.h"
#include "server/replica/shelfsender.h"
#include "support/debug.h"
#include "support/strdict.h"
#include "support/tunables.h"

namespace {

constexpr int CH_PROMOTED = 0x10;

bool Debug() { return Tunables::Get(DT_RPL) > 3; }

bool Begins(const StrPtr &s, const StrPtr &prefix) {
    return s.Length() >= prefix.Length() && !StrPtr::SCompareN(prefix, s);
}

void ShelfPrefix(int change, StrBuf &out) {
    out.Set("//");
    out << change << "/";
}

// The role check, the gate and the command's file arguments; false when
// the call stops.
bool Admit(Rh *rh, DmRight permission, Error *e) {
    if (!RmtRoleCheck(rh, SvcRmtDepot, e)) return false;
    if (!rh->CheckRemoteCaller(rh->GetVar("user"), e)) return false;
    e->Clear();
    {
        DmFileArgs args(rh->dm, rh->services, rh->caller, permission, e);
        if (e->GetSeverity() > E_WARN) return false;
        e->Clear();
    }
    return !rh->CheckService(SVCF_META_RW, e);
}

bool ChangeNumber(Rh *rh, int &change, Error *e) {
    StrPtr *v = rh->GetVar("change", e);
    if (!v) return false;
    DmvParseChange(change, *v, e);
    return !e->Test();
}

// A pending change here whose workspace the calling server holds.
bool CallersChange(Rh *rh, int change, Error *e) {
    DmrChange ch;
    DmrDomain d;
    if (rh->dm->GetChange(change, ch, 0, e) && !e->Test() && rh->dm->GetDomain('c', ch.CHclient, d, 0, e) &&
        !e->Test() && RmtCallerOwns(rh, d.DOserverid, e))
        return true;
    if (e->GetSeverity() >= E_FAILED) return false;
    e->Clear();
    e->Set(MsgRmtShelf::NotCallersShelf) << StrNum(change);
    return false;
}

// The "change" lock of the shelf, held for the rest of the connection.
void KeepChangeLock(Rh *rh, int change, int exclusive, Error *e) {
    if (!rh->locks) return;
    const StrRef type("change");
    const StrNum name(change);
    if (!rh->locks->Find(type, name, nullptr)) rh->locks->Lock(type, name, exclusive, e);
    if (!e->Test()) rh->locks->KeepHeld(type, name, e);
}

}   // namespace

bool RmtSubmittedArchive(Rh *rh, const DmrRev &r, Error *e) {
    DbLockSet ls(rh->dm->Env());
    DbTable *t = ls.GetDb(TBL_REV, DbLockSet::READ);
    if (!ls.Lock(e)) return true;
    DmrRev key, row;
    GetSchemas().rev->SetLowest(&key);
    key.REdfile.Set(r.REafile);
    DbCursor c(t);
    c.Position(&key);
    while (c.Next(&row, e)) {
        if (StrPtr::SCompare(row.REdfile, r.REafile)) break;
        if (row.REafile == r.REafile && row.REarev == r.REarev) return true;
        row = DmrRev();
    }
    return e->Test();
}

namespace {

// Removes this server's rows of the shelf; with old, the revisions whose
// archives this copy holds are kept there.
void RemoveShelfRows(Rh *rh, int change, std::vector<DmrRev> *old, Error *e) {
    Dm *dm = rh->dm;
    StrBuf prefix;
    ShelfPrefix(change, prefix);
    std::vector<DmrWorking> rows;
    {
        DbLockSet ls(dm->Env());
        DbTable *wx = ls.GetDb(TBL_WORKINGX, DbLockSet::READ);
        if (!ls.Lock(e)) return;
        rows = DmRowsWithPrefix(wx, &DmrWorking::WOcfile, prefix, e);
    }
    for (const DmrWorking &w : rows) {
        if (e->Test()) return;
        DmrRev r;
        DmrRev::SetFromWorking(r, w);
        bool found = false;
        {
            DbLockSet ls(dm->Env());
            DbTable *t = ls.GetDb(TBL_REVSH, DbLockSet::READ);
            if (!ls.Lock(e)) return;
            found = t->Get(&r, e) && !e->Test();
        }
        if (e->Test()) return;
        // Only the lazy-copy bit says the archive is another file's.
        if (old && found && !(r.REalazy & 0x1) && !DmActionDeletes(r.REaction)) old->push_back(r);
        if (w.WOtraitlot) {
            int set = w.WOtraitlot;
            Error te;
            dm->UpdateTraits(set, DmTraits::DropHolder, nullptr, nullptr, 0, w.WOdfile, &te);
        }
        dm->DelShelvedWorking(w, 0, e);
        if (found && !e->Test()) dm->DelShelvedRev(r, e);
    }
    if (!e->Test()) DmEdgeDeleteShelvedSpec(dm, change, e);
}

}   // namespace

bool RmtShelfArchiveNames(Rh *rh, const std::vector<DmrRev> &revs, Error *e) {
    for (const DmrRev &r : revs) {
        if (DmActionDeletes(r.REaction)) continue;
        if (RmtPlainDepotPath(r.REafile)) {
            if (Lbr::RevisionOk(r.REatype, r.REafile, r.REarev, e)) continue;
        } else {
            e->Set(MsgDmContent::BadArchivePath) << r.REafile;
        }
        // The edge hears of it; this server's operator too.
        Error logged(*e);
        rh->LogError(&logged);
        return false;
    }
    return true;
}

void RmtOwnTraitSets(Rh *rh, const std::vector<DmrTraits> &sent, std::vector<DmrWorking> &working,
                     std::vector<DmrRev> &revs, Error *e) {
    std::map<int, int> holders;
    for (const DmrWorking &w : working)
        if (w.WOtraitlot) holders[w.WOtraitlot]++;
    if (holders.empty()) return;
    std::map<int, std::vector<DmrTraits>> pairs;
    for (const DmrTraits &t : sent)
        if (holders.count(t.TTtraitlot)) pairs[t.TTtraitlot].push_back(t);
    const Dm::TraitAllocator alloc = rh->services ? DmServices::NextTraitLotCallback : Dm::LocalTraitSet;
    void *allocArg = rh->services ? static_cast<void *>(rh->services) : static_cast<void *>(rh->dm);
    std::map<int, int> renumbered;
    for (const auto &[lot, count] : holders) {
        renumbered[lot] = rh->dm->NewTraitSet(pairs[lot], count, alloc, allocArg, e);
        if (e->Test()) return;
    }
    // Each file's revision, found by name: shelves run to many files.
    std::vector<DmrRev *> byFile;
    for (DmrRev &r : revs) byFile.push_back(&r);
    const auto before = [](const DmrRev *a, const DmrRev *b) { return StrPtr::SCompare(a->REdfile, b->REdfile) < 0; };
    std::sort(byFile.begin(), byFile.end(), before);
    for (DmrWorking &w : working) {
        if (!w.WOtraitlot) continue;
        const int set = renumbered[w.WOtraitlot];
        DmrRev key;
        DmrRev::SetFromWorking(key, w);
        for (auto it = std::lower_bound(byFile.begin(), byFile.end(), &key, before);
             it != byFile.end() && !StrPtr::SCompare((*it)->REdfile, key.REdfile); ++it)
            if ((*it)->RErev == key.RErev && (*it)->REtype == key.REtype && (*it)->REaction == key.REaction &&
                (*it)->REchange == key.REchange)
                (*it)->REtraitlot = set;
        w.WOtraitlot = set;
    }
}

namespace {

// The rows the edge sent, as replayed into captures: those of the
// change's shelf are written here, fix rows handed back, the rest
// dropped.
int WriteReceivedRows(Rh *rh, int change, std::vector<DmrFix> &fixes, std::vector<DmrRev> &revs, Error *e) {
    Dm *dm = rh->dm;
    StrBuf prefix;
    ShelfPrefix(change, prefix);
    std::vector<DmrWorking> working;
    std::vector<DmrResolve> resolves;
    {
        DbLockSet ls(dm->Env());
        auto each = [&](int table, auto take) {
            DbArray *a = ls.Capture(table);
            for (int i = 0; a && i < a->Count(); i++) take(a->Get(i));
        };
        each(TBL_WORKINGX, [&](void *p) {
            const DmrWorking &w = *static_cast<DmrWorking *>(p);
            if (w.WOchange == change && Begins(w.WOcfile, prefix)) working.push_back(w);
        });
        each(TBL_RESOLVEX, [&](void *p) {
            const DmrResolve &r = *static_cast<DmrResolve *>(p);
            if (Begins(r.RStfile, prefix)) resolves.push_back(r);
        });
        // A revision row is the shelf's only beside its opened-file row.
        each(TBL_REVSH, [&](void *p) {
            const DmrRev &r = *static_cast<DmrRev *>(p);
            for (const DmrWorking &w : working) {
                DmrRev key;
                DmrRev::SetFromWorking(key, w);
                if (!StrPtr::SCompare(key.REdfile, r.REdfile) && key.RErev == r.RErev && key.REtype == r.REtype &&
                    key.REaction == r.REaction && key.REchange == r.REchange) {
                    revs.push_back(r);
                    break;
                }
            }
        });
        each(TBL_FIXREV, [&](void *p) {
            const DmrFix &f = *static_cast<DmrFix *>(p);
            if (f.FXchange == change) fixes.push_back(f);
        });
    }
    const std::vector<DmrTraits> traits = dm->TakeCapturedTraits();
    rh->DropFetchedShelf();
    // A name that leaves its folder refuses the whole shelf before any
    // row is written.
    if (!RmtShelfArchiveNames(rh, revs, e)) return 0;
    RmtOwnTraitSets(rh, traits, working, revs, e);
    for (const DmrWorking &w : working)
        if (!e->Test()) dm->PutShelvedWorking(w, e);
    for (const DmrResolve &r : resolves)
        if (!e->Test()) dm->PutShelvedResolve(r, e);
    for (const DmrRev &r : revs)
        if (!e->Test()) dm->PutShelvedRev(r, e);
    return (int)working.size();
}

void PurgeArchive(Rh *rh, const DmrRev &r, bool journal, Error *e) {
    if (!rh->services) return;
    Error le;
    if (RmtSubmittedArchive(rh, r, &le) || le.Test()) return;
    if (Debug()) DebugPrintf("Purge file %s %s\n", r.REafile.Text(), r.REarev.Text());
    std::unique_ptr<Lbr> lbr(rh->services->MakeLbr(r.REafile, r.REarev, r.REatype, e));
    if (!lbr || e->Test()) return;
    if (lbr->Exists()) lbr->Delete(e);
    if (e->Test() || !journal) return;
    if (DbJournal *j = rh->dm->Journal()) {
        DbJournalArchiveNote note;
        note.name.Set(r.REafile);
        note.rev.Set(r.REarev);
        note.type = r.REatype;
        note.source.Set("propagate-shelf");
        note.file.Set("delete");
        j->WriteArchiveNote(note, e);
    }
}

bool ByDepotFile(const DmrRev &a, const DmrRev &b) { return StrPtr::SCompare(a.REdfile, b.REdfile) < 0; }

// Whether the earlier copy already holds this revision's content.
bool HeldAlready(const std::vector<DmrRev> &old, const DmrRev &r) {
    for (const DmrRev &o : old)
        if (!StrPtr::SCompare(o.REdfile, r.REdfile) && o.REtype == r.REtype &&
            !DmvDigest::Differs(o.REdigest, r.REdigest))
            return true;
    return false;
}

bool InList(const std::vector<DmrRev> &list, const StrPtr &dfile) {
    for (const DmrRev &r : list)
        if (!StrPtr::SCompare(r.REdfile, dfile)) return true;
    return false;
}

struct PropagateRequest {
    int change = 0;
    bool sharedCache = false, del = false;
    StrBuf parallelTarget;
    int threads = 2;
};

// Copies the edge's shelf here (rows, then the archives whose content
// changed, then purges of what the shelf no longer holds); false with e
// set when the copy failed after the old rows were gone.
bool Propagate(Rh *rh, const PropagateRequest &q, ShelfFetcher &fetcher, Error *e) {
    Dm *dm = rh->dm;
    const int change = q.change;
    std::vector<DmrRev> old;
    RemoveShelfRows(rh, change, &old, e);
    if (e->Test()) return false;

    std::vector<DmrFix> fixes;
    std::vector<DmrRev> written;
    PullShelfHook hook(change);
    bool failed = false;
    if (!q.del) {
        fetcher.FetchFromRequester(change, e);
        DmEdgeSpecCapture spec(dm);
        dm->CaptureTraits();
        if (!e->Test()) {
            StrBufDict tables;
            for (const char *t :
                 {"db.workingx", "db.resolvex", "db.revsh", "db.fixrev", "db.traits", "db.templatesx", "db.bodtextsx"})
                tables.SetVar(t, "");
            fetcher.ReplayFetched(dm, q.sharedCache ? nullptr : &hook, tables, e);
        }
        {
            // What was captured and not written is dropped in every case.
            // A shelf promoted has files: a send that failed on the edge
            // ends its text unfinished, and nothing of it counts.
            if (!e->Test() && !WriteReceivedRows(rh, change, fixes, written, e) && !e->Test())
                e->Set(MsgRmtShelf::NotTransferred);
            if (!e->Test()) DmEdgeWriteReceivedSpec(dm, change, e);
            rh->DropFetchedShelf();
            dm->TakeCapturedTraits();
        }
        if (e->Test()) return false;
    }
    if (q.sharedCache) return true;
    if (!q.del) DmJobs::SetFixesOfChange(dm, change, fixes, e);
    if (e->Test()) return false;

    std::vector<DmrRev> fresh;
    for (const DmrRev &r : hook.Revisions())
        for (const DmrRev &w : written)
            if (!StrPtr::SCompare(w.REdfile, r.REdfile) && w.RErev == r.RErev && w.REaction == r.REaction) {
                fresh.push_back(r);
                break;
            }
    if (Debug()) DebugPrintf("Fetch %d revisions\n", (int)fresh.size());
    std::sort(old.begin(), old.end(), ByDepotFile);
    std::sort(fresh.begin(), fresh.end(), ByDepotFile);
    fetcher.ClearTransferState();
    // In parallel mode the archives are rows of the transfer table, which
    // this server's own threads pull from the edge.
    const bool parallel = !q.parallelTarget.IsEmpty();
    const StrPtr &root = rh->settings->AbsRoot();
    std::unique_ptr<LbrStatus> status;
    if (parallel) status = std::make_unique<LbrStatus>(0, root.Length() ? &root : nullptr);
    const StrNum changeText(change);
    std::vector<DmrRev> requested, counted;
    for (const DmrRev &r : fresh) {
        if (failed || rh->IsTerminated()) break;
        if (HeldAlready(old, r)) continue;
        if (Debug()) DebugPrintf("Fetch file %s %s\n", r.REafile.Text(), r.REarev.Text());
        if (!RmtPlainDepotPath(r.REafile) || RmtSubmittedArchive(rh, r, e)) {
            if (!e->Test()) e->Set(MsgRmtShelf::ArchiveInUse) << r.REafile << r.REarev;
            failed = true;
            break;
        }
        if (parallel) {
            LbrStatusEntry row;
            if (!rh->AddTransferRow(r, changeText, row, *status, e)) {
                Error re;
                rh->ReapFailedTransfers(changeText, *status, &re);
                failed = true;
                break;
            }
            counted.push_back(r);
        } else {
            fetcher.RequestFile(r, 0);
            requested.push_back(r);
        }
    }
    if (parallel && !counted.empty() && !failed) {
        rh->LaunchParallelPulls(q.threads, RmtParallelBatch((int)counted.size(), q.threads), q.parallelTarget,
                                changeText, *status, e);
        failed = e->Test();
    }
    // What a thread may have written before the failure goes with the rest.
    if (failed) requested.insert(requested.end(), counted.begin(), counted.end());
    if (!requested.empty() && !parallel) fetcher.WaitReply();
    if (!failed && !requested.empty() && !parallel) {
        if (fetcher.TransferError()->Test()) *e = *fetcher.TransferError();
        else if (fetcher.TransferCount() != (int)requested.size()) e->Set(MsgRmtShelf::NotTransferred);
        failed = e->Test();
    }
    if (!failed && rh->IsTerminated()) {
        e->Set(MsgRmtShelf::NotTransferred);
        failed = true;
    }
    if (failed) old.insert(old.end(), requested.begin(), requested.end());
    for (const DmrRev &r : old) {
        if (!failed && InList(fresh, r.REdfile)) continue;
        Error pe;
        PurgeArchive(rh, r, !failed, &pe);
        if (pe.Test()) rh->LogError(&pe);
    }
    return !failed;
}

// This server's copy of the shelf goes: the change is no longer promoted
// and its shelf rows are removed.
void Discard(Rh *rh, int change, Error *e) {
    Error ignored;
    rh->dm->SetChangeShelved(change, 0, -1, &ignored);
    RemoveShelfRows(rh, change, nullptr, e);
}

}   // namespace

void rmtLockShelf(Rh *rh, Error *e) {
    int change = 0;
    if (!ChangeNumber(rh, change, e)) return;
    if (!Admit(rh, PB_READ, e) || !CallersChange(rh, change, e)) return;
    KeepChangeLock(rh, change, 1, e);
    if (!e->Test()) rh->Release(e);
}

void rmtTouchShelf(Rh *rh, Error *e) {
    rh->GetVar("user", e);
    int change = 0;
    if (e->Test() || !ChangeNumber(rh, change, e)) return;
    if (!Admit(rh, PB_READ, e)) return;
    rh->dm->TouchShelvedChange(change, e);
    if (!e->Test()) rh->Release(e);
}

void rmtPropagateShelf(Rh *rh, Error *e) {
    PropagateRequest q;
    if (!ChangeNumber(rh, q.change, e)) return;
    q.sharedCache = rh->GetVar("sharedCache") != nullptr;
    q.del = rh->GetVar("delete") != nullptr;
    if (StrPtr *t = rh->GetVar("parallelTarget")) q.parallelTarget.Set(*t);
    // As many transfer threads as an edge may run at most.
    if (StrPtr *p = rh->GetVar("peer")) q.threads = std::clamp(p->Atoi(), 1, 100);
    if (!Admit(rh, PB_WRITE, e) || !CallersChange(rh, q.change, e)) return;
    // Refused before anything is touched: this server connects with its
    // own identity to where a parallel transfer says.
    if (!q.parallelTarget.IsEmpty() && !RmtTargetIsCaller(rh, q.parallelTarget, e)) return;
    KeepChangeLock(rh, q.change, 1, e);
    if (e->Test()) return;

    ShelfFetcher fetcher(rh);
    if (!Propagate(rh, q, fetcher, e)) {
        Error outcome = *e;
        e->Clear();
        Discard(rh, q.change, e);
        if (e->Test()) rh->LogError(e);
        e->Clear();
        rh->ReportError(&outcome);
    } else if (Debug()) {
        DebugPrintf("Finished dispatching and receiving the revs\n");
    }
    fetcher.Release(e);
}

// The rows of a shelf held here, for a server that reads it: sent as
// journal text to the caller's "confirm" function, under the shelf's
// "change" lock (shared, kept for the connection).
void rmtSendShelf(Rh *rh, Error *e) {
    int change = 0;
    if (!ChangeNumber(rh, change, e)) return;
    StrPtr *confirmV = rh->GetVar("confirm", e);
    if (!confirmV) return;
    const StrBuf confirm(*confirmV);
    const bool touch = rh->GetVar("time") != nullptr;
    if (!Admit(rh, PB_READ, e)) return;
    // Only a change held here has rows to keep still while they go: a kept
    // lock is a file, and one for every number a caller names would stay.
    DmrChange ch;
    Error ge;
    const bool held = rh->dm->GetChange(change, ch, 0, &ge) && !ge.Test();
    if (touch) rh->dm->TouchShelvedChange(change, e);
    if (!e->Test() && held) KeepChangeLock(rh, change, 0, e);
    if (e->Test()) return;
    ShelfSender sender(rh, &confirm);
    sender.Send(rh->dm, StrNum(change), e);
    if (!e->Test()) rh->Release(e);
}

void rplShelfOpen(Rh *rh, Error *e) {
    StrPtr *file = rh->GetVar("lbrFile", e);
    StrPtr *rev = file ? rh->GetVar("lbrRev", e) : nullptr;
    StrPtr *type = rev ? rh->GetVar("lbrType", e) : nullptr;
    if (!type) return;
    if (!rh->shelfTransfer) {
        e->Set(MsgRmtShelf::NotRequested) << *file << *rev << *type;
        return;
    }
    rh->shelfTransfer->Open(*file, *rev, type->Atoi(), e);
}

void rplShelfWrite(Rh *rh, Error *e) {
    rh->GetVar("data", e);
    if (!e->Test() && rh->shelfTransfer) rh->shelfTransfer->Write(e);
}

void rplShelfClose(Rh *rh, Error *e) {
    if (rh->shelfTransfer) rh->shelfTransfer->Close(e);
}
