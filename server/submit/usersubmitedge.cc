// "submit" on an edge server. The edge keeps its workspaces' opened files
// but not the depot: the change's files are locked here (and globally on
// the commit server), shelved, and the commit server is asked to submit
// that shelf ("rmt-SubmitShelf"). Whether it did is judged from its answer
// alone; the answer comes once this server's pull has replayed the commit
// server's journal up to the submit, so that the user's next command here
// sees the change. Then the workspace is brought up to date and the edge's
// pending change and shelf go. A failed submit there puts the change back
// as it was here.
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmscan.h"
#include "dm/dmservices.h"
#include "dm/forms/dmchangeformmsg.h"
#include "dm/forms/dmjob.h"
#include "dm/ident/dmprotect.h"
#include "dm/remote/msgdmremote.h"
#include "dmc/files/dmackrows.h"
#include "dmc/submit/dmparallel.h"
#include "dmc/submit/dmsubmitcommit.h"
#include "dmc/submit/dmsubmitlists.h"
#include "map/viewmap.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnumbers.h"
#include "server/frame/crashpoint.h"
#include "server/frame/rh.h"
#include "server/frame/rhbatch.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "server/replica/msgrmtshelf.h"
#include "server/replica/rhforward.h"
#include "server/submit/usershelve.h"
#include "server/submit/usersubmit.h"
#include "server/submit/usersubmitmsg.h"
#include "support/debug.h"
#include "support/protolevels.h"
#include "support/strdict.h"
#include "support/tunables.h"

namespace {

constexpr int LockedGlobally = 0x2;
constexpr int Submitted = 0x1, Submitting = 0x8;

bool Same(const StrPtr &a, const StrPtr &b) { return !StrPtr::SCompare(a, b); }

bool IsAction(int a, int b) { return a == b; }

}   // namespace

namespace {

// The variables of "rmt-GlobalLock" and "rmt-GlobalUnlock" for the files.
void GlobalVars(Rh *rh, const StrPtr &client, const std::vector<DmrWorking> &files, StrBufDict &vars) {
    vars.SetVar("clientName", client);
    vars.SetVar("userName", files[0].WOuser);
    for (size_t i = 0; i < files.size(); i++) {
        const DmrWorking &w = files[i];
        const int n = (int)i;
        StrBuf digest;
        DmvDigest::FmtHex(w.WOdigest, digest);
        vars.SetVar("depotFile", n, w.WOdfile);
        vars.SetVar("clientFile", n, w.WOcfile);
        vars.SetVar("rev", n, DmvFmtRev(w.WOwrev));
        vars.SetVar("haveRev", n, DmvFmtRev(w.WOhrev));
        vars.SetVar("action", n, DmvFmtAction(w.WOaction, rh->ActionTextLevel()));
        if (IsAction(w.WOaction, ActMoveDelete) || IsAction(w.WOaction, ActMoveAdd))
            vars.SetVar("movedFile", n, w.WOmfile);
        vars.SetVar("change", n, DmvFmtChange(w.WOchange));
        vars.SetVar("type", n, DmvFileType::Fmt(w.WOtype, true));
        vars.SetVar("digest", n, digest);
    }
}

}   // namespace

bool RhSubmit::GlobalLock(Error *e) {
    if (!rh->settings->HasService(ServerSettings::SVC_LOCAL_OPENS)) return true;
    std::vector<DmrWorking> files;
    for (const DmpSubmit &row : Rows())
        if (!row.excluded) files.push_back(row.work);
    if (files.empty()) return true;
    StrBufDict vars;
    GlobalVars(rh, doShelve ? rh->caller->ClientName() : files[0].WOclient, files, vars);
    // The marks go first: a lock the commit server grants is never
    // without its mark here. They are written together.
    {
        DmClientLock cl(rh->peekLocks, files[0].WOclient, e);
        DbLockSet ls(rh->dm->Env());
        ls.GetDb(rh->dm->LocksTable(), DbLockSet::WRITE);
        ls.GetDb(rh->dm->WorkingTable(), DbLockSet::WRITE);
        if (e->Test() || !ls.Lock(e)) return false;
        for (DmpSubmit &row : Rows()) {
            if (row.excluded || (row.work.WOislocked & LockedGlobally)) continue;
            row.work.WOislocked |= LockedGlobally;
            globalMarked.push_back(row.work);
            rh->dm->PutWorking(row.work, rh->peekLocks, 0, e, 0);
            if (e->Test()) return false;
        }
    }
    int failed = 0;
    rh->ForwardRequest(&vars, "rmt-GlobalLock", &files[0].WOclient, 1, &failed, 0, e);
    if (e->Test() || failed) {
        if (!e->Test()) {
            Error line;
            line.Set(MsgUserSubmit::LockedOnCommit);
            rh->ReportError(&line);
        }
        e->Set(MsgUserSubmit::CouldntLock);
        return false;
    }
    return true;
}

// The commit server's global locks of files this server no longer holds
// locked: a submit that did not commit and released its files.
void RhSubmit::GlobalUnlock(const std::vector<DmrWorking> &files, Error *e) {
    if (files.empty() || !rh->settings->HasService(ServerSettings::SVC_LOCAL_OPENS)) return;
    StrBufDict vars;
    GlobalVars(rh, files[0].WOclient, files, vars);
    int failed = 0;
    const int waits = rh->noJournalWait;
    rh->noJournalWait = 1;
    rh->ForwardRequest(&vars, "rmt-GlobalUnlock", &files[0].WOclient, 1, &failed, 0, e);
    rh->noJournalWait = waits;
    rh->CloseMasterConnections();
    if (!e->Test() && failed) e->Set(MsgDmRemote::GlobalLockFailed);
}

void RhSubmit::ClearGlobalLockMarks(Error *e) {
    if (!globalMarked.empty()) {
        DmClientLock cl(rh->peekLocks, globalMarked[0].WOclient, e);
        DbLockSet ls(rh->dm->Env());
        ls.GetDb(rh->dm->LocksTable(), DbLockSet::WRITE);
        ls.GetDb(rh->dm->WorkingTable(), DbLockSet::WRITE);
        if (!e->Test() && ls.Lock(e))
            for (DmrWorking &w : globalMarked) {
                w.WOislocked &= ~LockedGlobally;
                rh->dm->PutWorkingLocked(w, rh->peekLocks, e);
            }
    }
    globalMarked.clear();
}

bool RhSubmit::EdgeLockFiles(Error *e) {
    if (!CheckChange(e)) return false;
    if (canParallel) {
        parallel = std::make_unique<DmParallelSendData>(rh->dm, true);
        if (!parallel->Setup(parallelGiven ? &parallelOpts : nullptr, "submit",
                             rh->clientLevel >= ClientLevels::ParallelSubmit, DmParallelSendData::SUBMIT, e))
            return false;
        if (parallel->Enabled()) {
            DmrServer spec;
            const StrPtr &id = rh->settings->ServerId();
            if (!rh->dm->GetServer(id, spec, 0, e) || spec.SVexternalAddress.IsEmpty()) {
                if (!e->Test()) e->Set(MsgUserSubmit::ParallelNeedsAddress);
                return false;
            }
            externalAddress.Set(spec.SVexternalAddress);
        }
    }
    if (doShelve && changeState == 3) rh->FetchShelfIfMissing(change, 0, e);
    if (e->Test()) return false;
    // Global locks need a commit server of level 40 or above.
    {
        Error ce;
        rh->ConnectToMaster(1, &ce);
        globalLocks =
            !ce.Test() && rh->masterConnection && rh->masterConnection->SendServerID(ServerLevels::GlobalLocks, &ce);
        rh->CloseMasterConnections();
        if (ce.Test()) {
            *e = ce;
            return false;
        }
    }
    if (!tag) {
        Error info;
        info.Set(MsgUserSubmit::Submitting) << change;
        rh->ReportError(&info);
    }
    List(e);
    if (e->Test() || !ValidateAndLock(e)) return false;
    filesLocked = inTransfer = true;
    if (globalLocks && !doShelve) {
        if (!GlobalLock(e) || rh->IsTerminated()) {
            Error ce;
            ClearGlobalLockMarks(&ce);
            commitLocks = true;
            return false;
        }
        commitLocks = true;
    }
    RhCrashPoint("edge-submit-locked");
    if (tag) {
        std::vector<DmrFix> fixes;
        DmJobs::FixesOfChange(rh->dm, change, fixes, e);
        if (e->Test()) return false;
        rh->SetVar("change", change);
        rh->SetVar("openFiles", (int)Rows().size());
        rh->SetVar("fixes", (int)fixes.size());
        rh->SetVar("locked", lockedCount);
        rh->InvokeFlowControlled("client-FstatInfo");
    }
    if (!RunTriggers(TrigEdgeSubmit, e) || rh->IsTerminated()) return false;
    if (!CheckMovePairs(e) || rh->IsTerminated()) return false;
    ListFiles();
    return !rh->IsTerminated();
}

// Each file the commit server is to submit, with the revision it gets.
void RhSubmit::ListFiles() {
    const int level = rh->ActionTextLevel();
    for (const DmpSubmit &row : Rows()) {
        if (rh->IsTerminated()) return;
        if (!row.excluded) AnnounceFile(row, level);
    }
}

bool RhSubmit::SubmitOnCommit(Error *e) {
    inTransfer = false;
    rh->dm->MarkShelfSubmitting(change, e);
    if (e->Test()) return false;
    if (Tunables::Get(DT_RPL) >= 2) DebugPrintf("Initiating Edge Server submit of shelf %d\n", change);
    StrBufDict args;
    args.AddVar(StrRef(""), StrRef("-e"));
    args.AddVar(StrRef(""), StrNum(change));
    StrBufDict vars;
    vars.SetVar("change", change);
    if (!doShelve) vars.SetVar("edgePending", "");
    sharedArchives = rh->settings->GetLbrReplicationMode() == 3;
    if (sharedArchives) vars.SetVar("sharedCache", "");
    if (changeState == 3) vars.SetVar("isPromoted", "");
    // The content triggers here have read the archives where the commit
    // server reads them: it checks they are there instead of copying.
    if (Tunables::Get(TN_RPL_SUBMIT_NOCOPY) == 1 && edgeContentTriggers) {
        vars.SetVar("checkArchives", "");
        sharedArchives = true;
    }
    if (noRetransfer) vars.SetVar("noRetransfer", noRetransfer);
    if (parallel && parallel->Enabled()) {
        vars.SetVar("parallelTarget", externalAddress);
        vars.SetVar("peer", parallel->Threads());
    }
    if (commitLocks && !doShelve) vars.SetVar("commitLocks", "");
    int failed = 0;
    Error fe;
    const StrPtr &client = rh->caller->ClientName();
    rh->ForwardRequest(&args, "rmt-SubmitShelf", &client, 1, &failed, 0, &fe, &vars);
    // The commit server's own answer decides: its success, or the line
    // saying the change was submitted (a later failure, such as a commit
    // trigger's, does not undo the commit).
    const bool said = rh->masterConnection && (rh->masterConnection->Relayed(MsgUserSubmit::Submitted) ||
                                               rh->masterConnection->Relayed(MsgUserSubmit::Renamed));
    const bool submitted = (!fe.Test() && !failed) || said;
    RhCrashPoint("edge-submit-answered");
    if (!submitted) {
        // Its whole answer came back, and it was a failure.
        commitRefused = !fe.Test();
        Error ce;
        rh->dm->ClearShelfSubmitting(change, &ce);
        if (fe.Test()) rh->ReportError(&fe);
        e->Set(AbortMessage()) << change;
        return false;
    }
    if (fe.Test()) rh->ReportError(&fe);
    if (!doShelve) commitLocks = false;
    return true;
}

namespace {

// This server's shelved revisions of the change.
std::vector<DmrRev> ShelvedRevisions(Dm *dm, int change, Error *e) {
    std::vector<DmrRev> out;
    DbLockSet ls(dm->Env());
    DbTable *wx = ls.GetDb(TBL_WORKINGX, DbLockSet::READ);
    DbTable *sh = ls.GetDb(TBL_REVSH, DbLockSet::READ);
    if (!ls.Lock(e)) return out;
    StrBuf prefix;
    prefix << "//" << change << "/";
    DmScanPrefix(
        wx, &DmrWorking::WOcfile, prefix,
        [&](DmrWorking &w) {
            DmrRev r;
            DmrRev::SetFromWorking(r, w);
            if (sh->Get(&r, e)) out.push_back(r);
            return !e->Test();
        },
        e);
    return out;
}

}   // namespace

// The archives of a shelf no submit took, once its rows are gone: each
// but a lazy copy's (another revision's file) and a deleted file's (none).
// Archives shared with the commit server stay: they are its storage too.
void RhSubmit::PurgeUnsubmittedArchives(const std::vector<DmrRev> &shelved) {
    std::vector<DmrRev> purged;
    for (const DmrRev &r : shelved)
        if (!(r.REalazy & 0x1) && !r.REafile.IsEmpty() && !DmActionDeletes(r.REaction)) purged.push_back(r);
    DmSubmitPurgeArchives(rh->dm, rh->services, purged);
}

void RhSubmit::RestoreChange(bool notSubmitted) {
    if (doShelve) return;
    Error e;
    if (!reopen) RestoreWritable();
    // The commit server surely did not submit the shelf: nothing will
    // read its archives, unless a retry may run in no-retransfer mode and
    // find its content in them instead of having the client send it again.
    const bool shared = sharedArchives || rh->settings->GetLbrReplicationMode() == 3;
    const bool retryReads =
        noRetransfer || Tunables::Get(TN_SUBMIT_FORCENORETRANSFER) || Tunables::Get(TN_SUBMIT_NORETRANSFER);
    std::vector<DmrRev> shelved;
    if (notSubmitted && !shared && !retryReads) shelved = ShelvedRevisions(rh->dm, change, &e);
    e.Clear();
    rh->dm->DelShelf(change, &e);
    if (!e.Test()) PurgeUnsubmittedArchives(shelved);
    e.Clear();
    rh->dm->DeleteShelvedStreamTemplate(change, &e);
    e.Clear();
    rh->dm->SetChangeShelved(change, 1, 0, &e);
    e.Clear();
    DmrChange ch;
    if (!rh->dm->GetChange(change, ch, 0, &e) || e.Test()) return;
    // Never a submitted change: the commit server's copy is what stands.
    if (ch.CHstatus & 0x1) return;
    DmrDesc desc;
    desc.DEkey = ch.CHkey;
    rh->dm->GetDesc(desc, 0, &e);
    e.Clear();
    if (rh->services) rh->services->AddChangeOnCommit(ch, desc, nullptr, 1, &e);
    if (e.Test()) rh->LogError(&e);
}

// The stream of the spec shelved with the change, if any. Read before the
// commit server's answer: the journal the answer waits for removes the
// shelf's spec rows here.
void RhSubmit::NoteShelvedSpec(Error *e) {
    DbArray lines(*GetSchemas().template_);
    DmrStream spec;
    if (rh->dm->GetShelvedStreamTemplate(change, &lines, e, &spec) && !e->Test()) shelvedSpec.Set(spec.STstream);
}

void RhSubmit::DropSubmittedShelf(Error *e) {
    std::vector<DmrRev> shelved;
    if (!sharedArchives) shelved = ShelvedRevisions(rh->dm, change, e);
    if (e->Test()) return;
    // The stream spec shelved with the change was submitted with it: the
    // workspace's opened spec is done with.
    if (shelvedSpec.IsEmpty()) NoteShelvedSpec(e);
    if (!e->Test() && !shelvedSpec.IsEmpty() && rh->caller->OpenStreamSpec(&shelvedSpec))
        rh->dm->RevertOpenedStream(rh->caller->ClientName(), rh->peekLocks, e);
    if (!e->Test()) rh->dm->DeleteShelvedStreamTemplate(change, e);
    if (e->Test()) return;
    rh->dm->DelShelf(change, e);
    if (e->Test()) return;
    std::vector<DmrRev> purged;
    for (const DmrRev &r : shelved) {
        // A lazy copy's archive is another revision's; a deleted file
        // has none.
        if ((r.REalazy & 0x1) || r.REafile.IsEmpty() || DmActionDeletes(r.REaction)) continue;
        // The commit server's revision keeps the shelf's archive when it
        // is stored the same way (full files): the pull brings a revision
        // that reads this very file. A file this submit did not plan is
        // left alone.
        const DmpSubmit *planned = nullptr;
        for (const DmpSubmit &row : Rows())
            if (!row.excluded && Same(row.rev.REdfile, r.REdfile)) planned = &row;
        if (!planned) continue;
        const int storage = DmvFileType::StorageMask;
        if (!planned->archiveReused && (planned->rev.REatype & storage) == (r.REatype & storage)) continue;
        purged.push_back(r);
    }
    DmSubmitPurgeArchives(rh->dm, rh->services, purged);
}

void RhSubmit::RefreshUnchanged(Error *e) {
    if (!fileArgs) return;
    StrBuf shelfPath;
    shelfPath << "//" << change << "/...";
    ViewMap shelfMap;
    shelfMap.Insert(shelfPath, shelfPath, MapInclude);
    changedRevs = std::make_unique<DmChangedRevs>(fileArgs.get(), &shelfMap, change, e);
    if (e->Test()) return;
    DmChangedRevs &list = *changedRevs;
    changedShelved = list.ShelvedCount();
    // The revision planned for each file, by name: submits run to many files.
    std::unordered_map<std::string, const DmrRev *> planned;
    for (const DmpSubmit &p : Rows()) {
        if (p.excluded) continue;
        const DmrRev *&slot = planned[std::string(p.rev.REdfile.Text(), (size_t)p.rev.REdfile.Length())];
        if (!slot || p.rev.RErev > slot->RErev) slot = &p.rev;
    }
    // The workspace's rows are rewritten together, in one lock window.
    DbLockSet ls(rh->dm->Env());
    for (int t : {rh->dm->WorkingTable(), rh->dm->LocksTable(), rh->dm->ResolveTable(), rh->dm->HaveTable(),
                  (int)TBL_CHANGE, (int)TBL_CHANGEX, (int)TBL_CHANGEIDX, (int)TBL_TRAITS})
        ls.GetDb(t, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    while (const DmpChangedRev *row = list.Next()) {
        if (e->Test() || rh->IsTerminated()) return;
        if (row->work.WOdfile.IsEmpty()) continue;
        const bool inShelf = row->inShelf == 2;
        DmrRev head = row->head;
        // The commit server made the revision this server planned for the
        // file (its files were locked, its head current then); its journal
        // may not have brought that revision here yet.
        if (inShelf) {
            auto it = planned.find(std::string(row->work.WOdfile.Text(), (size_t)row->work.WOdfile.Length()));
            if (it != planned.end() && it->second->RErev > head.RErev) {
                head.RErev = it->second->RErev;
                head.REaction = it->second->REaction;
                head.REtype = it->second->REtype;
            }
        }
        if (Tunables::Get(DT_RPL) >= 5)
            DebugPrintf("Refresh %s %s to headRev %d\n", row->work.WOcfile.Text(), row->work.WOdfile.Text(),
                        head.RErev);
        const bool revert = inShelf ? !reopen : revertUnchanged;
        DmrWorking w = row->work;
        if (revert) {
            // The commit server's revision has a set of its own.
            DmDropTraits(rh->dm, w, false, true, e);
            if (!e->Test()) rh->services->RemoveWorking(w, 0, rh->peekLocks, e);
            if (!inShelf) list.Put(*row, e);
        } else {
            w.WOaction = ActEdit;
            w.WOvirtual = 0;
            w.WOtampered = 0;
            w.WOmfile.Clear();
            w.WOhrev = w.WOwrev = head.RErev;
            w.WOchange = 0;
            w.WOislocked = 0;
            rh->dm->PutWorking(w, rh->peekLocks, 0, e, 0);
        }
        if (e->Test()) return;
        if (!inShelf) {
            Error line;
            line.Set(revert ? MsgUserSubmit::UnchangedReverted : MsgUserSubmit::UnchangedMoved)
                << row->work.WOdfile << FmtRevSpec(head.RErev);
            rh->ReportError(&line);
        }
        if (w.WOvirtual) continue;
        DmrHave h;
        h.HAcfile.Set(row->work.WOcfile);
        h.HAdfile.Set(row->work.WOdfile);
        h.HArev = head.RErev;
        h.HAtype = head.REtype ? head.REtype : row->work.WOtype;
        rh->dm->UpdateHave(head.REaction, h, rh->peekLocks, e);
    }
    if (!changedShelved) {
        rh->dm->SetChangeShelved(change, 1, 0, e);
        if (!e->Test()) e->Set(MsgUserSubmit::NoFiles);
    }
}

// The unchanged files reverted here stay in the workspace as the client
// has them: read-only again, as any file not opened.
void RhSubmit::ChmodReverted() {
    static const std::vector<DmrWorking> none;
    for (const DmrWorking &w : changedRevs ? changedRevs->Unchanged() : none) {
        if (rh->IsTerminated()) break;
        StrBuf local;
        Error le;
        if (!RhClientToLocal(rh, w.WOcfile, local, &le)) continue;
        rh->SetVar("path", local);
        rh->SetFileType(w.WOtype, 0, 0);
        rh->SetPerms(w.WOtype, 0);
        rh->SetCharset(w);
        rh->Invoke("client-ChmodFile");
    }
    changedRevs.reset();
    rh->WaitFlowAcks();
}

void RhSubmit::RunEdge(Error *e) {
    origChange = change;
    // Only the client's lock: the shelve takes the change's after it, and
    // the commit is the commit server's.
    if (rh->locks && !clientsHeld) {
        rh->locks->Lock(StrRef("clients"), rh->caller->ClientName(), 1, e);
        clientsHeld = !e->Test();
        if (!clientsHeld) return;
    }
    if (!RecoverCutOff(e) || rh->IsTerminated()) return;
    if (!EdgeLockFiles(e) || rh->IsTerminated()) return;
    if (!doShelve) {
        Shelver s(rh, PB_OPEN, 0, nullptr, e);
        if (e->Test()) return;
        s.change = change;
        s.tagged = tag;
        s.edgeSubmit = 1;
        s.quiet = 1;
        s.runTriggers = 0;
        s.noReopen = !reopen;
        s.lazyCheck = allTamperCheck;
        s.leaveUnchanged = (revertUnchanged || leaveUnchanged) ? 1 : 0;
        s.digestMode = noRetransfer;
        s.parallelAllowed = canParallel && parallel && parallel->Enabled();
        if (s.parallelAllowed && parallelGiven) s.parallelOptions.Set(parallelOpts);
        s.Shelve(1, e);
        if (e->Test() || rh->IsTerminated()) return;
        // From here a cut-off submit is known by its mark: its retry asks
        // whether the commit server submitted the shelf.
        rh->dm->MarkShelfSubmitting(change, e);
        if (e->Test()) return;
        RhCrashPoint("edge-submit-shelved");
    }
    if (!RunTriggers(TrigEdgeContent, e)) {
        RestoreChange(true);
        return;
    }
    if (!doShelve) NoteShelvedSpec(e);
    if (e->Test()) {
        RestoreChange(true);
        return;
    }
    if (!SubmitOnCommit(e)) {
        inTransfer = true;
        RestoreChange(commitRefused);
        return;
    }
    FinishSubmitted(e);
}

void RhSubmit::FinishSubmitted(Error *e) {
    filesLocked = false;
    if (doShelve) {
        Error ue;
        UnlockFiles(&ue);
        // The edge's copy of the submitted shelf and its pending change
        // go: the commit server's revisions stand for them. The journal
        // pull brings no shelf rows, so nothing else removes them here.
        Error de;
        rh->dm->DelShelf(change, &de);
        if (!de.Test()) rh->dm->DeleteShelvedStreamTemplate(change, &de);
        DmrChange ch;
        ch.CHchange = change;
        if (!de.Test()) rh->dm->DelPendingChange(ch, 0, &de);
        if (de.Test()) rh->ReportError(&de);
    } else {
        if (rh->locks) rh->locks->Lock(StrRef("clientEntity"), rh->caller->ClientName(), 1, e);
        if (!e->Test()) RefreshUnchanged(e);
        if (rh->locks) {
            Error ue;
            rh->locks->Unlock(StrRef("clientEntity"), rh->caller->ClientName(), 1, &ue);
        }
        if (revertUnchanged) ChmodReverted();
        if (e->Test()) rh->ReportError(e);
        e->Clear();
        if (changedShelved) {
            Error de;
            DropSubmittedShelf(&de);
            DmrChange ch;
            ch.CHchange = change;
            if (!de.Test()) rh->dm->DelPendingChange(ch, 0, &de);
            if (de.Test()) rh->ReportError(&de);
            RefreshKeywordFiles();
        }
    }
    if (rh->services) {
        Error le;
        rh->services->ReleaseExclusiveLocks(&le);
    }
    rh->Release(e);
    released = true;
    rh->CloseMasterConnections();
}

// A submit of the change that was cut off here once it had marked its
// shelf as being submitted: what the commit server's journal says
// decides, once this server's pull has replayed it up to the commit
// server's present position. Submitted there: the workspace is brought
// up to date as that submit would have done, and nothing more runs.
// Not submitted: the change is put back as it was, and this submit goes
// on. False when the command ends here.
bool RhSubmit::RecoverCutOff(Error *e) {
    DmrChange pending;
    const bool own = rh->dm->GetPendingChange(change, pending, e);
    if (e->Test()) return false;
    bool marked = own && (pending.CHstatus & Submitting) && Same(pending.CHclient, rh->caller->ClientName()) &&
                  Same(pending.CHuser, rh->caller->user.USuser);
    DmrChange done;
    int renumbered = 0;
    int found = 0;
    if (!marked && !doShelve && (!own || (pending.CHstatus & Submitted))) {
        // The pull may have replayed the commit server's submit over this
        // server's pending row already: a submitted change that this
        // workspace still has files opened in was cut off here.
        std::vector<DmrWorking> opened;
        DmSubmitOpenedFiles(rh->dm, rh->caller->ClientName(), change, opened, e);
        if (e->Test()) return false;
        if (opened.empty()) return true;
        found = rh->dm->FindSubmittedChange(change, done, renumbered, e);
        if (e->Test()) return false;
        if (!found) return true;
    } else if (!marked) {
        // Another workspace's change is refused later, as any other.
        return true;
    }
    if (Tunables::Get(DT_RPL) >= 2) DebugPrintf("Edge Server submit of shelf %d was cut off\n", change);
    if (!found) {
        if (!rh->services || !rh->services->JournalWaitOnCommit(e)) {
            if (!e->Test()) e->Set(MsgRmtShelf::CutOffUnknown) << change;
            return false;
        }
        found = rh->dm->FindSubmittedChange(change, done, renumbered, e);
        if (e->Test()) return false;
    }
    if (!found) {
        // The commit server never submitted it; its copy is put back too.
        if (doShelve) {
            rh->dm->ClearShelfSubmitting(change, e);
        } else {
            RestoreChange();
        }
        return !e->Test();
    }
    Error line;
    if (!renumbered) line.Set(MsgUserSubmit::Submitted) << FmtChangeTitle(change);
    else line.Set(MsgUserSubmit::Renamed) << FmtChangeTitle(change) << FmtChangeTitleLower(done.CHchange);
    rh->ReportError(&line);
    if (!doShelve && !fileArgs) {
        fileArgs = std::make_unique<DmFileArgs>(rh->dm, rh->services, rh->caller, PB_WRITE, e);
        if (!e->Test()) fileArgs->SetArg(nullptr, 7, e);
        if (e->Test()) return false;
    }
    FinishSubmitted(e);
    return false;
}
