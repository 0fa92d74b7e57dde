/*
 * Submits a change of a graph workspace as one commit for each repository it has files in.
 * usergraphsubmit installs a GraphSubmitter under a handle and takes the change number from -c or
 * a saved form; an edited form continues in dmSubmitGraphChange. Run walks the repositories: rows
 * are loaded and locked, the client sends its files, and its last acknowledgement brings
 * dmCommitSubmitGraph while Run still waits. That handler finds the same object and calls Confirm,
 * which stores objects, moves the branch and settles the rows. Run and Confirm share data,
 * triggers and the failed flag, so their order must hold.
 */
#include "server/graph/usergraphsubmit.h"

#include <cstring>
#include <vector>

#include "db/journal.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmscan.h"
#include "dm/dmservices.h"
#include "dm/dmworkrows.h"
#include "dm/forms/dmchangeform.h"
#include "dm/graph/dmrefupdate.h"
#include "dm/graph/graphpermcheck.h"
#include "dm/ident/dmprotect.h"
#include "dm/msgdm.h"
#include "dmc/files/dmackrows.h"
#include "dmc/graph/dmsubmitgraph.h"
#include "dmc/submit/dmsubmitlists.h"
#include "lbr/gitobjectstore.h"
#include "schema/dmvwords.h"
#include "schema/graphvocab.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "schema/vocaboptions.h"
#include "server/forms/rhspec.h"
#include "server/frame/msggate.h"
#include "server/frame/msgserver.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhbatch.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhtrigger.h"
#include "server/frame/serverlocks.h"
#include "server/graph/msggraph.h"
#include "server/graph/usergraph.h"
#include "server/submit/usersubmit.h"
#include "server/submit/usersubmitmsg.h"
#include "support/debug.h"
#include "support/msgsupport.h"
#include "support/options.h"
#include "support/protolevels.h"
#include "support/tunables.h"

namespace {

enum { TrigStart = 27, TrigComplete = 28, TrigReference = 29, TrigReferenceComplete = 30 };
constexpr int OptLeaveUnchanged = 0x2000, OptReopen = 0x4000;

bool Debug(int level) { return Tunables::Get(DT_GRAPH) > level; }

// A row counts as changed for the leave-unchanged and reopen rules when
// its content or its presence changes.
bool RowChanged(const DmpSubmitGraph &r) {
    // An edit whose blob is the same is unchanged, but an add or a delete counts even if
    // blobChanged is false.
    return r.blobChanged || DmActionAdds(r.work.WOaction) || DmActionDeletes(r.work.WOaction);
}

// The calls on Dm take a DmrWorking. It is a copy, so what they or the caller set on it does not
// reach the graph row unless it is copied back, as LockFiles does with WOislocked.
DmrWorking AsWorking(const DmrWorkingG &g) {
    DmrWorking w;
    DmCopyWorkingColumns(w, g);
    return w;
}

// The server lock receive-pack holds over a reference it moves.
StrBuf RefLockName(const StrPtr &repo, const StrPtr &ref) {
    // For repository //gd/app and reference refs/heads/main the result is
    // rp__gd_app--refs_heads_main. Both sides must build the name the same way, or a push and a
    // submit would take different locks.
    StrBuf name;
    name << "rp" << repo << "--" << ref;
    for (char *p = name.Text(); *p; ++p)
        if (*p == '/') *p = '_';
    return name;
}

enum : int { NoRetransfer = RhLong::Own, ForceNoRetransfer, Parallel, AllowEmpty };

// The long options of submit; the retransfer and parallel ones are taken
// and have no effect here.
const RhLong kLongForms[] = {
    {"--noretransfer", NoRetransfer, RhLong::Value},
    {"--forcenoretransfer", ForceNoRetransfer, RhLong::Flag},
    {"--parallel", Parallel, RhLong::Value},
    {"--allow-empty", AllowEmpty, RhLong::Flag},
    {"--input", 'i', RhLong::Letter},
    {"--change", 'c', RhLong::Letter, true},
    {"--description", 'd', RhLong::Letter, true},
    {"--shelf", 'e', RhLong::Letter, true},
    {"--submit-options", 'f', RhLong::Letter, true},
    {"--reopen", 'r', RhLong::Letter},
    {"--status", 's', RhLong::Letter},
    {"--tamper-check", 't', RhLong::Letter},
};

GraphSubmitter *Installed(Rh *rh, Error *e) {
    auto *s = dynamic_cast<GraphSubmitter *>(rh->Handles().Get(GraphSubmitter::HandleName, e));
    // A handle of another kind casts to null with no error, so IllegalUsage is set and a null
    // result comes with e set.
    if (!s && !e->Test()) e->Set(MsgServer::IllegalUsage);
    return s;
}

// The walk, then the submitter goes; the command is released once.
void RunAndDrop(Rh *rh, GraphSubmitter *s, Error *e) {
    s->Run(e);
    const bool released = s->Released();
    delete s;
    if (!released && !e->Test()) rh->Release(e);
}

}   // namespace

// The whole workspace is mapped to find its repositories, which are put into a list of the
// submitter's own. On an error the object is left part built, and the caller must test e and
// delete it.
GraphSubmitter::GraphSubmitter(Rh *r, Error *e) : rh(r) {
    tagged = rh->TaggedRows();
    args = std::make_unique<DmFileArgs>(rh->dm, rh->services, rh->caller, PB_WRITE, e);
    if (e->Test()) return;
    pusher.Set(rh->caller->user.USuser);
    StrBuf all;
    all << "//" << rh->caller->ClientName() << "/...";
    args->SetArg(&all, 1, e);
    if (e->Test()) return;
    repos = std::make_unique<DbArray>(*GetSchemas().repo);
    args->ClientRepoCount();
    if (DbArray *mine = args->ClientRepos())
        for (int i = 0; i < mine->Count() && !e->Test(); i++) repos->Put(mine->Get(i), e);
    SetCurrent(0);
}

GraphSubmitter::~GraphSubmitter() = default;

// Name and id are cleared before the range test, so an index past the end leaves an empty name and
// id 0, while index itself still moves, which NextRepo uses to see the end.
void GraphSubmitter::SetCurrent(int at) {
    index = at;
    repoName.Clear();
    indexId = 0;
    if (!repos || at >= repos->Count()) return;
    const DmrRepo &r = *(const DmrRepo *)repos->Get(at);
    repoName.Set(r.RPrepo);
    indexId = r.RPid;
}

template <class Act>
void GraphSubmitter::EachRow(Act act, Error *e) {
    // One lock set over the rows: one journal sync for them all.
    DmClientLock cl(rh->peekLocks, rh->caller->ClientName(), e);
    if (e->Test()) return;
    DbLockSet ls(rh->dm->Env(), rh->caller);
    // The tables the callbacks write are locked together here, which is why the callbacks pass
    // nullptr to DelWorkingAndResolves where a command without such a lock set passes rh->locks.
    ls.GetDb(TBL_RESOLVEG, DbLockSet::WRITE);
    ls.GetDb(TBL_LOCKSG, DbLockSet::WRITE);
    ls.GetDb(TBL_WORKINGG, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    // The cursor belongs to data and other passes move it too, so it is rewound first. Termination
    // or an error in e ends the pass part way through the rows.
    data->SetCursor(0);
    while (DmpSubmitGraph *row = rh->IsTerminated() || e->Test() ? nullptr : data->NextRow()) act(*row);
}

bool GraphSubmitter::SelectRepo(const StrPtr &name) {
    for (int i = 0; repos && i < repos->Count(); i++)
        if (!StrPtr::SCompare(((const DmrRepo *)repos->Get(i))->RPrepo, name)) {
            SetCurrent(i);
            return true;
        }
    return false;
}

bool GraphSubmitter::Run(Error *e) {
    std::vector<DmrRepo> involved;
    DbArray *mine = args->ClientRepos();
    if (mine) GraphReposOfChange(*args, *mine, involved, change, e);
    if (e->Test()) return true;
    if (involved.empty()) {
        e->Set(MsgUserGraphSubmit::NoRepos);
        return true;
    }
    // The constructor's list of all workspace repositories gives way to those the change has files
    // in, so index and the end test in NextRepo count only these.
    repos = std::make_unique<DbArray>(*GetSchemas().repo);
    for (const DmrRepo &r : involved) repos->Put(&r, e);
    if (e->Test()) return true;
    SetCurrent(0);
    for (;;) {
        PrepareRepo(e);
        if (e->Test()) failed = true;
        // A repository with nothing opened or no rows is passed over without an error, and the
        // walk goes on to the next.
        if (!failed && data && data->OpenedCount() && data->RowCount()) {
            // The triggers must be ready before the wait, since Confirm runs the first pair from
            // inside it.
            SetupTriggers(e);
            if (e->Test()) failed = true;
            // The files and then the confirmation arrive here: the commit
            // of this repository is made inside the wait.
            else rh->WaitFlowAcks();
            // Confirm leaves its outcome in failed, so the flag is tested beside e; without it the
            // post triggers could run for a commit that was not made.
            if (!failed && !e->Test()) RunPostTriggers();
        }
        if (e->Test() || failed) return true;
        if (NextRepo(e)) return true;
    }
}

void GraphSubmitter::PrepareRepo(Error *e) {
    if (Debug(0))
        DebugPrintf("Prepare loading data for repo %s (%d of %d repos)\n", StripGitSuffix(repoName).Text(), index,
                    repos->Count());
    LoadRepo(e);
    // The error test must stand first: when LoadRepo fails early, data is null.
    if (e->Test() || !data->OpenedCount() || !data->RowCount()) return;
    if (!data->RepoRow().RPmirror.IsEmpty()) {
        e->Set(MsgUserGraphSubmit::Mirrored) << StripGitSuffix(repoName);
        failed = true;
        return;
    }
    LockFiles(e);
    if (!e->Test()) TransferFiles(e);
    if (e->Test() || failed || rh->IsTerminated()) {
        failed = true;
        return;
    }
    // This request goes out last, after TransferFiles has waited for the answers and written the
    // rows, so the commit is asked for only when the files have been dealt with. Its token is made
    // for the function name that dmCommitSubmitGraph checks.
    rh->EchoClientVars();
    rh->SetFunc2("dm-CommitSubmitGraph");
    rh->SetVar("handle", TransferHandle);
    rh->SetVar("changeNo", change);
    rh->SetVar("confirm", "dm-CommitSubmitGraph");
    rh->SetVar("decline", "dm-AbortCommand");
    if (tagged) rh->SetVar("tag");
    rh->InvokeAndFlush("client-Ack");
}

// Runs twice for a repository that is committed: in PrepareRepo, and again in Confirm to read the
// rows as they stand after the transfer.
void GraphSubmitter::LoadRepo(Error *e) {
    data.reset();
    perm.reset();
    perm = std::make_unique<GraphPermCheck>(rh->dm, rh->services, rh->caller, repoName, pusher, e);
    if (e->Test()) {
        failed = true;
        return;
    }
    const bool lfs = repos && index < repos->Count() && (((const DmrRepo *)repos->Get(index))->RPoptions & 1);
    data = std::make_unique<DmSubmitGraphData>(*args, index, repoName, lfs, *perm, change, reopen, e);
    changed = data->Changed();
    if (!e->Test()) CheckFixes(e);
    if (e->Test()) failed = true;
}

// LoadRepo runs this on both loads, so a fix added while files were being sent also stops the
// commit.
void GraphSubmitter::CheckFixes(Error *e) {
    DmSubmitFixes fixes(rh->dm, change, 0, e);
    if (!e->Test() && fixes.Count()) e->Set(MsgUserGraphSubmit::HasFixes) << FmtChangeTitle(change);
}

// The first pass reports each row locked elsewhere and fails before any lock is taken; only then
// does the second pass lock the Unlocked rows. With three rows of which one is locked elsewhere,
// one line is reported and the other two are not locked.
void GraphSubmitter::LockFiles(Error *e) {
    int elsewhere = 0;
    data->SetCursor(0);
    while (DmpSubmitGraph *row = rh->IsTerminated() ? nullptr : data->NextRow()) {
        if (row->lockState != DmpSubmitGraph::LockedElsewhere) continue;
        Error line;
        DmSubmitGraphData::ReportLock(*row, &line);
        rh->ReportError(&line);
        elsewhere++;
    }
    if (elsewhere) {
        e->Set(MsgUserSubmit::Failed) << change;
        e->Set(MsgUserSubmit::CouldntLock);
        failed = true;
        return;
    }
    EachRow(
        [&](DmpSubmitGraph &row) {
            if (row.lockState != DmpSubmitGraph::Unlocked) return;
            DmrWorking w = AsWorking(row.work);
            rh->dm->PutWorkingLocked(w, nullptr, e);
            if (e->Test()) return;
            // The lock flag goes back into the row because TransferFiles packs row.work into
            // workRec.
            row.work.WOislocked = w.WOislocked;
            row.lockState = DmpSubmitGraph::LockedHere;
        },
        e);
    if (e->Test()) failed = true;
}

void GraphSubmitter::UnlockFiles(Error *e) {
    EachRow(
        [&](DmpSubmitGraph &row) {
            DmrWorking w = AsWorking(row.work);
            w.WOchange = 0;
            rh->dm->PutWorkingUnlocked(w, nullptr, e);
        },
        e);
}

void GraphSubmitter::TransferFiles(Error *e) {
    data->SetCursor(0);
    while (DmpSubmitGraph *row = rh->IsTerminated() ? nullptr : data->NextRow()) {
        if (Debug(4)) DebugPrintf("Ask client to send %s\n", row->work.WOdfile.Text());
        StrBuf local;
        // The path is mapped before the send test, so a row with nothing to send but no valid
        // local path also fails the submit.
        if (!RhClientToLocal(rh, row->work.WOcfile, local, e)) {
            failed = true;
            return;
        }
        if (!row->send) continue;
        DmrRev rev;
        rev.REdfile.Set(row->work.WOdfile);
        rev.REafile.Set(row->work.WOdfile);
        rev.RErev = row->rev.RErev;
        rev.REtype = row->work.WOtype;
        rev.REchange = change;
        rev.REaction = row->work.WOaction;
        StrBuf depotRec, workRec;
        GetSchemas().rev->Pack(&rev, depotRec);
        GetSchemas().workingG->Pack(&row->work, workRec);
        rh->SetVar("path", local);
        rh->SetVar("type", DmvFileType::Fmt(row->work.WOtype));
        if (reopen) rh->SetVar("reopen");
        else rh->SetPerms(row->work.WOtype, 0);
        rh->SetVar("handle", TransferHandle);
        rh->SetVar("depotRec", depotRec);
        rh->SetVar("workRec", workRec);
        rh->SetVar("open", "dm-LbrOpen");
        rh->SetVar("write", "lbr-WriteFile");
        rh->SetVar("confirm", "dm-SubmitFileGraph");
        rh->SetVar("decline", "lbr-ForsakeFile");
        // depotRec is folded into the token as extra text, so the record coming back must be the
        // one sent.
        rh->SetFunc2("dm-Transfer", 0, nullptr, &depotRec);
        // An add has no earlier content to compare with, so only the other actions send the old
        // blob id as serverDigest.
        if (!DmActionAdds(row->work.WOaction)) {
            rh->SetVar("digestType", DmvDigestTypeName(row->work.WOtype));
            rh->SetVar("serverDigest", ShaHex(row->rev.REbsha));
        }
        if (rh->proxyLevel >= ProxyLevels::GraphDelivery) {
            rh->SetVar("repo", row->work.WOrepo);
            rh->SetVar("lbrType", row->rev.REtype);
            rh->SetVar("lbrRev", "");
        }
        rh->InvokeWithReply("client-SendFile");
    }
    if (Debug(0)) DebugPrintf("TransferFiles invoking FlushDuplex\n");
    rh->WaitFlowAcks();
    FlushSubmitted(e);
}

void GraphSubmitter::FlushSubmitted(Error *e) {
    if (submitted.empty()) return;
    std::vector<DmrWorkingG> rows;
    // The swap empties submitted before the write, so a second call cannot write the same rows.
    // rows must outlive stale, whose pointers are used in the loop below.
    rows.swap(submitted);
    std::vector<const DmrWorkingG *> stale;
    if (!DmWriteOfferedGraphRows(rh->dm, rh->caller, rows, stale, e)) return;
    // The others are still written; the commit refuses.
    for (const DmrWorkingG *w : stale) {
        Error altered;
        altered.Set(MsgDm::AlteredDuringSubmit) << w->WOcfile;
        rh->ReportError(&altered);
        // The mark is set on the transfer handle, where AnyErrors finds it in Confirm, which then
        // aborts the commit.
        RhSubmitMarkFailed(rh, StrRef(TransferHandle));
    }
}

void GraphSubmitter::ReleaseFiles(Error *e) {
    if (!data) return;
    EachRow([&](DmpSubmitGraph &row) { rh->dm->DelWorkingAndResolves(AsWorking(row.work), nullptr, e); }, e);
}

void GraphSubmitter::Confirm(Error *e) {
    LoadRepo(e);
    if (e->Test()) return;
    // Without --allow-empty, a submit that changes nothing is refused. The files are first
    // unlocked and put in the default change, so the locks from LockFiles do not stay behind; if
    // that fails, its error is kept in place of NoModified.
    if (!changed && !allowEmpty) {
        UnlockFiles(e);
        if (!e->Test()) e->Set(MsgUserGraphSubmit::NoModified);
        failed = true;
        return;
    }
    if (rh->Handles().AnyErrors(TransferHandle)) {
        Error x;
        x.Set(MsgUserSubmit::NotTransferred);
        rh->ReportError(&x);
        e->Set(MsgUserSubmit::Aborted) << change;
        failed = true;
        return;
    }
    // The blob notes are flushed to the journal before CommitRepo starts, so they come ahead of
    // what the commit itself writes there.
    if (rh->dm->Journal()) JournalBlobs(e);
    if (!e->Test()) CommitRepo(e);
    if (e->Test()) failed = true;
}

void GraphSubmitter::JournalBlobs(Error *e) {
    StrBuf name, depot;
    const StrBuf bare = StripGitSuffix(repoName);
    if (rh->CheckRepoName(&bare, &name, nullptr, &depot, nullptr, e)) return;
    DbJournal *j = rh->dm->Journal();
    static const unsigned char zero[20] = {};
    data->SetCursor(0);
    while (DmpSubmitGraph *row = e->Test() ? nullptr : data->NextRow()) {
        if (!row->send || !memcmp(row->work.WObsha, zero, sizeof zero)) continue;
        const StrBuf hex = ShaHex(row->work.WObsha);
        DbJournalArchiveNote n;
        n.kind = JNL_PK;
        n.name.Set(depot);
        n.rev.Set(name);
        n.type = 1;
        n.source.Set(TransferHandle);
        // The id is split as Git does for loose objects: 40 hex digits starting with ab12 give
        // /objects/ab/ and then the other 38 digits starting with 12.
        n.file << repoName << "/objects/" << StrRef(hex.Text(), 2) << "/" << StrRef(hex.Text() + 2, 38);
        j->WriteArchiveNote(n, e);
    }
    if (!e->Test()) rh->dm->JournalFlush(e);
}

void GraphSubmitter::CommitRepo(Error *e) {
    data->Branch(reference);
    // The branch's reference lock, as receive-pack takes it: a push and a
    // submit to one branch go one after the other.
    const StrBuf refLock = RefLockName(repoName, reference);
    if (rh->locks) {
        rh->locks->Lock(StrRef("refs"), refLock, 1, e);
        if (e->Test()) return;
    }
    // The destructor unlocks on every return below, failures included. It uses its own error so
    // that e is kept, and it holds a reference to refLock, which must be declared earlier to
    // outlive it. The reference lock thus covers the triggers, the branch move and the settling of
    // the rows.
    struct Unlock {
        Rh *rh;
        const StrBuf &name;
        ~Unlock() {
            Error ue;
            if (rh->locks) rh->locks->Unlock(StrRef("refs"), name, 0, &ue);
        }
    } unlock{rh, refLock};

    data->BuildCommit(e);
    if (e->Test()) return;
    {
        StrBuf dir, mapped;
        DmServices::RepoNamePackDir(repoName, dir, e);
        if (e->Test() || !rh->services->MapArchive(dir, mapped, e)) return;
        GitObjectStore store(mapped);
        data->CheckCommit(store, e);
        if (e->Test()) return;
    }
    // Collection must not judge the new objects before the branch names
    // them.
    if (!GraphObjectsLock(rh, false, e)) return;
    struct UnlockObjects {
        Rh *rh;
        ~UnlockObjects() {
            Error ue;
            if (rh->locks) rh->locks->Unlock(StrRef("graph"), StrRef("objects"), 0, &ue);
        }
    } unlockObjects{rh};
    // Objects go in before the branch moves, so the branch is not pointed at a commit that is not
    // yet stored. If a trigger then refuses, the objects remain but the branch has not moved to
    // them.
    StoreObjects(e);
    if (e->Test()) return;

    StrBuf checked;
    const StrBuf bare = StripGitSuffix(repoName);
    if (rh->CheckRepoName(&bare, &checked, nullptr, &depotName, nullptr, e)) return;
    if (depotName.IsEmpty()) {
        e->Set(MsgGate::BadRepoName) << bare;
        return;
    }
    GraphSha id;
    data->CommitId(id);
    newValue.Clear();
    id.Fmt(newValue);

    // Placed between the commit id and the branch move: the triggers are given newValue, and a
    // failure can still stop the submit with the branch as it was.
    RunPreTriggers(e);
    if (e->Test()) return;
    MoveBranch(e);
    if (!e->Test()) SettleFiles(e);
    if (!e->Test()) Report(e);
}

void GraphSubmitter::StoreObjects(Error *e) { data->StoreObjects(indexId, e); }

void GraphSubmitter::MoveBranch(Error *e) {
    Dm *dm = rh->dm;
    const StrPtr &client = rh->caller->ClientName();
    DbLockSet ls(dm->Env(), rh->caller);
    ls.GetDb(TBL_REF, DbLockSet::WRITE);
    ls.GetDb(TBL_REFHIST, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    // The branch as it is now, under the reference lock: moved since the
    // submit data read it, the commit would drop what moved it.
    DmrReference now;
    const bool found = dm->GetReference(repoName, RT_BRANCH, reference, now, e) != 0;
    if (e->Test()) return;
    // Moved means that the branch appeared or vanished, or that it exists in both readings with
    // different ids. If it was absent at load and still is, found and BranchFound() are both
    // false, nothing moved, and the update below carries Create.
    const bool moved =
        found != data->BranchFound() || (found && memcmp(now.RFref, data->BranchRef().RFref, sizeof now.RFref));
    if (moved) {
        static const unsigned char zero[20] = {};
        e->Set(MsgSubmitGraph::HeadMoved)
            << StrRef("Submit") << repoName << reference << ShaHex(found ? now.RFref : zero)
            << ShaHex(data->HaveFound() ? data->HaveRef().RFref : zero);
        return;
    }
    RefUpdate u;
    u.name.Set(reference);
    data->CommitId(u.value);
    u.type = RT_BRANCH;
    u.flags = found ? 0 : RefUpdate::Create;
    std::vector<RefUpdate *> batch{&u};
    dm->UpdateReferences(repoName, pusher, batch, e);
    // A refusal of this one reference is held in u, apart from e, so it is copied over or it would
    // be lost.
    if (!e->Test() && u.Failed()) *e = u.error;
    if (e->Test()) return;
    GraphSha id;
    data->CommitId(id);
    dm->SetHaveReference(repoName, client, id.bytes, 0, e);
    if (!e->Test()) dm->PutSymbolicReference(repoName, client, reference, e);
}

void GraphSubmitter::SettleFiles(Error *e) {
    // Not cut short by a termination: the branch has moved.
    DmClientLock cl(rh->peekLocks, rh->caller->ClientName(), e);
    if (e->Test()) return;
    DbLockSet ls(rh->dm->Env(), rh->caller);
    ls.GetDb(TBL_RESOLVEG, DbLockSet::WRITE);
    ls.GetDb(TBL_LOCKSG, DbLockSet::WRITE);
    ls.GetDb(TBL_WORKINGG, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    data->SetCursor(0);
    while (DmpSubmitGraph *row = e->Test() ? nullptr : data->NextRow()) {
        const bool rowChanged = RowChanged(*row);
        // With leaveUnchanged alone, an edit with the same blob stays opened and a changed one is
        // released. With reopen alone it is the other way round: rowChanged true stays, false is
        // released. With both set, stay is true for either.
        const bool stay = (leaveUnchanged && !rowChanged) || (reopen && (rowChanged || leaveUnchanged));
        DmrWorking w = AsWorking(row->work);
        // A delete is released whatever stay says, as there is no file left to keep open.
        if (stay && !DmActionDeletes(row->work.WOaction)) {
            if (Debug(4)) DebugPrintf("leaveUnchanged: Move %s to default changelist\n", row->work.WOdfile.Text());
            w.WOchange = 0;
            rh->dm->PutWorkingUnlocked(w, nullptr, e);
        } else {
            if (Debug(4)) DebugPrintf("Releasing %s from changelist\n", row->work.WOdfile.Text());
            rh->dm->DelWorkingAndResolves(w, nullptr, e);
        }
    }
}

void GraphSubmitter::Report(Error *e) {
    (void)e;
    if (tagged) {
        rh->SetVar("submittedChange", change);
        rh->SetVar("submittedCommit", newValue);
        rh->Invoke("client-FstatInfo");
        return;
    }
    Error line;
    line.Set(MsgUserGraphSubmit::Submitted) << FmtChangeTitle(change) << newValue;
    rh->ReportError(&line);
}

// True ends the walk and false goes on. The change record is deleted only after the last
// repository, since the earlier steps still load their rows by its number.
bool GraphSubmitter::NextRepo(Error *e) {
    if (e->Test()) return true;
    SetCurrent(index + 1);
    if (index >= repos->Count()) {
        if (data) rh->dm->DelChange(data->ChangeRow(), e);
        if (!e->Test()) {
            rh->Release(e);
            released = true;
        }
        return true;
    }
    if (Debug(0))
        DebugPrintf("Advanced to repo %s (%d of %d repos)\n", StripGitSuffix(repoName).Text(), index, repos->Count());
    return false;
}

void GraphSubmitter::SetupTriggers(Error *e) {
    // The old triggers go first, so an invalid path leaves triggers null, not those of the
    // previous repository. RunTriggers takes null as nothing to run.
    triggers.reset();
    StrBuf path;
    path << StripGitSuffix(repoName) << "/trigger";
    DmvValidateName(path, 0x80, e);
    if (e->Test()) return;
    triggers = std::make_unique<RhTrigger>(rh, RhTrigger::ByPath{}, path, e);
}

void GraphSubmitter::SetTriggerVars() {
    const std::pair<const char *, StrBuf> vars[] = {
        {"depotName", depotName}, {"repo", repoName},       {"repoName", StripGitSuffix(repoName)},
        {"pusher", pusher},       {"reference", reference}, {"newValue", newValue},
    };
    for (const auto &v : vars) {
        triggers->RemoveVar(v.first);
        triggers->SetVar(v.first, v.second);
    }
}

// Runs the two types in turn for the repository; false with e set when
// one failed (without stopOnFailure the second runs all the same, and e
// holds the last failure).
bool GraphSubmitter::RunTriggers(int first, int second, bool stopOnFailure, Error *e) {
    if (!triggers || (!triggers->FindType(first) && !triggers->FindType(second))) return true;
    struct Step {
        int type;
        const char *name, *failure;
    };
    const Step steps[2] = {
        first == TrigStart
            ? Step{TrigStart, "DTT_GRAPH_PUSH_START trigger\n", "DTT_GRAPH_PUSH_START trigger failed.\n"}
            : Step{TrigComplete, "DTT_GRAPH_PUSH_COMPLETE trigger\n", "RunTrigger DTT_GRAPH_PUSH_COMPLETE failed.\n"},
        second == TrigReference
            ? Step{TrigReference, "DTT_GRAPH_PUSH_REFERENCE trigger\n", "DTT_GRAPH_PUSH_REFERENCE trigger failed.\n"}
            : Step{TrigReferenceComplete, "DTT_GRAPH_PUSH_REFERENCE_COMPLETE trigger\n",
                   "RunTrigger DTT_GRAPH_PUSH_REFERENCE_COMPLETE failed.\n"},
    };
    bool ok = true;
    for (const Step &s : steps) {
        // A fresh error for each step keeps a failure of the first from blocking the second when
        // stopOnFailure is false.
        Error te;
        const bool applies = triggers->HasTypeForRepo(s.type, repoName, &te);
        if (applies && !te.Test()) {
            if (Debug(4)) DebugPrintf("%s", s.name);
            SetTriggerVars();
            triggers->RunType(s.type, &te);
            if (te.Test()) DebugPrintf("%s", s.failure);
        }
        if (!te.Test()) continue;
        ok = false;
        *e = te;
        if (stopOnFailure) return false;
    }
    return ok;
}

void GraphSubmitter::RunPreTriggers(Error *e) {
    if (!RunTriggers(TrigStart, TrigReference, true, e)) {
        DebugPrintf("GraphSubmitter: RunPreTriggers failed.\n");
        failed = true;
    }
}

// The repository is committed: as receive-pack does, a failing trigger
// after the commit is a warning and the walk goes on.
void GraphSubmitter::RunPostTriggers() {
    Error te;
    if (RunTriggers(TrigComplete, TrigReferenceComplete, false, &te)) return;
    DebugPrintf("GraphSubmitter: RunPostTriggers failed.\n");
    StrBuf text;
    // The trigger's error is flattened to text and wrapped in TriggerMessage, so what is reported
    // has that message's severity, not that of the failure.
    te.Fmt(text, Error::EF_PLAIN);
    Error warning;
    warning.Set(MsgGraph::TriggerMessage) << text;
    rh->ReportError(&warning);
}

void usergraphsubmit(Rh *rh, Error *e) {
    RhArgs args(rh);
    if (!args.Parse(kLongForms, RhArgs::OtherLong::Usage, "A.ic:d:e:f:rts", Options::ANY, MsgUserSubmit::Usage, e))
        return;
    const bool allowEmpty = args.Taken(AllowEmpty) != nullptr;
    const Options &opts = args.opts;
    int options = -1;
    bool reopen = false;
    // -f replaces the client's stored options and -r is then not read; without -f the client's
    // options apply and -r can add reopen to them.
    if (opts['f']) {
        options = 0;
        DmvParseSubmitOptions(options, *opts['f'], e);
        if (e->Test()) return;
    } else {
        reopen = opts['r'] != nullptr;
        options = rh->caller->client.DOoptions;
    }
    // Each return below must delete s, except the one that waits for the edited form, where
    // dmSubmitGraphChange fetches it by its handle. At the end RunAndDrop deletes it.
    auto *s = new GraphSubmitter(rh, e);
    if (!e->Test()) rh->Handles().Install(GraphSubmitter::HandleName, s, e);
    if (e->Test()) {
        delete s;
        return;
    }
    if (rh->services) rh->services->CheckDiskSpace(DmServices::FS_ALL, 0, e);
    if (e->Test()) {
        delete s;
        return;
    }
    s->leaveUnchanged = (options & OptLeaveUnchanged) != 0;
    s->reopen = reopen || (options & OptReopen);
    s->allowEmpty = allowEmpty;

    if (!opts['c']) {
        if (args.argc > 1) {
            e->Set(MsgSupport::OptionWrongCount);
            e->Set(MsgUserSubmit::Usage);
            delete s;
            return;
        }
        StrBufDict flow;
        if (rh->TaggedRows()) flow.SetVar("tag", "");
        RhSpec spec(rh, RSK_SUBMIT);
        if (args.argc == 1) {
            spec.CheckAccess(PB_OPEN, e);
            if (!e->Test() && spec.FileArgs()) spec.FileArgs()->SetArg(&args.argv[0], 8, e);
            if (e->Test()) {
                delete s;
                return;
            }
        }
        StrBuf desc;
        if (opts['d']) {
            desc.Set(*opts['d']);
            // The length is tested first, so an empty text is not indexed at -1. A description of
            // Fix gets a newline added, and an empty one becomes a single newline.
            if (!desc.Length() || desc.Text()[desc.Length() - 1] != '\n') desc.Append("\n");
        }
        // -d wins over -i. With -d the form is saved within Edit, so the change number can be read
        // below; the other modes come back through dm-SubmitGraphChange.
        const int mode = opts['d'] ? RSM_UPDATE : opts['i'] ? RSM_INPUT : RSM_EDIT;
        spec.Edit(nullptr, mode, 0, PB_OPEN, "dm-SubmitGraphChange", nullptr, opts['d'] ? &desc : nullptr, nullptr,
                  &flow, 0, e);
        ChangeMgr *m = spec.GetChangeMgr();
        if (e->Test()) {
            delete s;
            return;
        }
        if (m && m->NothingToEdit()) {
            delete s;
            Error none;
            none.Set(MsgUserSubmit::NoDefaultFiles);
            rh->ReportError(&none);
            rh->Release(e);
            return;
        }
        if (!opts['d']) return;   // goes on in dmSubmitGraphChange
        const int number = m ? m->SavedChange() : 0;
        if (!number) {
            delete s;
            Error none;
            none.Set(MsgUserSubmit::NoDefaultFiles);
            rh->ReportError(&none);
            rh->Release(e);
            return;
        }
        s->SetChange(number);
    } else {
        // -c names a change that is already saved, so a description or file arguments beside it
        // are refused.
        if (opts['d'] || args.argc) {
            e->Set(MsgUserSubmit::UsageC);
            delete s;
            return;
        }
        int number = 0;
        DmvParseChange(number, *opts['c'], e);
        if (e->Test()) {
            delete s;
            return;
        }
        s->SetChange(number);
    }
    RunAndDrop(rh, s, e);
}

void dmSubmitGraphChange(Rh *rh, Error *e) {
    StrPtr *func = rh->GetVar("func", e);
    if (e->Test()) return;
    StrBuf name(*func);
    rh->CheckFunc2(name.Text(), e);
    if (e->Test()) return;
    if (Debug(0)) DebugPrintf("dmSubmitGraphChange\n");
    RhSpec spec(rh, RSK_SUBMIT);
    if (!spec.Update(e)) {
        // A warning is shown and the command is released; a harder error is left in e for the
        // caller.
        if (e->GetSeverity() == E_WARN) {
            rh->ReportError(e);
            rh->Release(e);
        }
        return;
    }
    GraphSubmitter *s = Installed(rh, e);
    if (!s) return;
    ChangeMgr *m = spec.GetChangeMgr();
    const int number = m ? m->SavedChange() : 0;
    if (!number) {
        delete s;
        rh->Release(e);
        return;
    }
    s->SetChange(number);
    RunAndDrop(rh, s, e);
}

void dmCommitSubmitGraph(Rh *rh, Error *e) {
    rh->CheckFunc2("dm-CommitSubmitGraph", e);
    StrPtr *changeNo = e->Test() ? nullptr : rh->GetVar("changeNo", e);
    if (!e->Test()) rh->GetVar("handle", e);
    if (e->Test()) return;
    if (Debug(0)) DebugPrintf("dmCommitSubmitGraph\n");
    int number = 0;
    DmvParseChange(number, *changeNo, e);
    if (e->Test()) return;
    // The submitter still belongs to the Run that is waiting, so this handler does not delete it.
    GraphSubmitter *s = Installed(rh, e);
    if (!s) return;
    // Only the change the walk asked about.
    if (number != s->Change()) {
        e->Set(MsgServer::IllegalUsage);
        return;
    }
    s->Confirm(e);
}
