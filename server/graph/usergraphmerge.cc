/*
 * Merges source commits into a graph branch, in a workspace that maps exactly one repository or in
 * a named repository without a workspace. Unless the target can fast-forward, files changed on
 * both sides are merged in a dry run, then in a writing pass, and the resulting commit is checked,
 * stored and named by the target. Conflicts in a workspace split the command over two requests:
 * the merge object waits in the handles while the change form is out, and the form's callback
 * resumes it. The engine holds the per-file results that these steps share.
 */
#include "server/graph/usergraphmerge.h"

#include <cstring>

#include "db/journal.h"
#include "db/lockset.h"
#include "db/table.h"
#include "diff/diffoptions.h"
#include "diff/threewaymerge.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/dmworkrows.h"
#include "dm/forms/dmchangeform.h"
#include "dm/graph/graphcache.h"
#include "dm/graph/graphobjects.h"
#include "dm/graph/graphpermcheck.h"
#include "dm/graph/graphtreecheck.h"
#include "dm/ident/dmprotect.h"
#include "dm/ident/msgdmident.h"
#include "dmc/graph/dmmergegraph.h"
#include "dmc/graph/dmopengraph.h"
#include "dmc/graph/dmsubmitgraph.h"
#include "lbr/gitobjectstore.h"
#include "lbr/lbr.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabnames.h"
#include "server/forms/rhspec.h"
#include "server/frame/msgserver.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serverlocks.h"
#include "server/graph/usergraph.h"
#include "server/graph/usergraphopen.h"
#include "server/graph/usergraphsubmit.h"
#include "server/submit/usersubmitmsg.h"
#include "support/debug.h"
#include "support/hashmap.h"
#include "support/options.h"
#include "support/protolevels.h"
#include "support/strdict.h"
#include "support/tunables.h"
#include "sys/filesys.h"
#include "sys/readfile.h"

namespace {

// The comparison is strict: Debug(2) prints from a tunable value of 3 up, Debug(4) from 5.
bool Debug(int level) { return Tunables::Get(DT_GRAPH) > level; }

// An all-zero id means that this side has no file: no common base, or a deletion.
bool IsZero(const unsigned char *id) {
    static const unsigned char zero[GraphSha::Size] = {};
    return !memcmp(id, zero, GraphSha::Size);
}

// What the file merge can take: text or nothing. A mark of a Unicode
// form, a NUL byte in the first block: not text.
bool IsText(const StrPtr &content) {
    const int type = FileSys::CheckType(content.Text(), content.Length());
    return type == FST_TEXT || type == FST_EMPTY;
}

// Appends the blob's content to out. A failed lookup becomes BlobMissing whatever its cause, while
// errors in opening and reading reach e as they are. Close runs after a failed read too.
bool ReadBlob(GitObjectStore &store, const unsigned char *id, StrBuf &out, Error *e) {
    Error find;
    std::unique_ptr<LbrGit> blob(store.OpenObject(ShaHex(id), &find, true));
    if (!blob || find.Test()) {
        e->Set(MsgUserGraphOpen::BlobMissing) << ShaHex(id);
        return false;
    }
    blob->Open(0, e);
    char buf[4096];
    int n;
    while (!e->Test() && (n = blob->Read(buf, sizeof buf, e)) > 0) out.Append(buf, n);
    blob->Close(e);
    return !e->Test();
}

}   // namespace

// Without a repo the merge is in client mode and works on the one repository the workspace maps.
// The constructor returns at the first error and may leave perm and engine null, so a caller has
// to test e before Run. The bundle comes first, then the permission check, then the engine, which
// uses both.
GraphMerge::GraphMerge(Rh *r, int argc, const StrPtr *argv, const StrPtr *repo, const StrPtr *target, Error *e)
    : rh(r), clientMode(!repo) {
    Dm *dm = rh->dm;
    DmCaller *caller = rh->caller;
    args = std::make_unique<DmFileArgs>(dm, rh->services, caller, PB_WRITE, e);
    if (e->Test()) return;
    DmrRepo row;
    if (repo) {
        DmvSetRepoName(repoName, *repo, e);
        if (e->Test()) return;
        if (!dm->GetRepo(repoName, row, 0, e)) {
            if (!e->Test()) e->Set(MsgDmIdent::NoSuchRepo) << StripGitSuffix(repoName);
            return;
        }
    } else {
        DbArray *repos = args->ClientRepos();
        if (e->Test()) return;
        if (!repos || repos->Count() != 1) {
            e->Set(MsgUserGraphMerge::OneRepo) << caller->ClientName();
            return;
        }
        row = *(const DmrRepo *)repos->Get(0);
        repoName.Set(row.RPrepo);
    }
    repoId = row.RPid;
    StrBuf whole;
    // For a workspace ws this is //ws/..., so the bundle covers the whole workspace, also when the
    // repository was named.
    whole << "//" << caller->ClientName() << "/...";
    args->SetArg(&whole, 1, e);
    if (e->Test()) return;
    if (!row.RPmirror.IsEmpty()) {
        e->Set(MsgOpenGraph::Mirrored) << StrRef("merge") << (target ? *target : (const StrPtr &)whole)
                                       << StripGitSuffix(repoName);
        return;
    }
    if (!GraphCanRead(rh, repoName, caller->user.USuser, e)) return;
    perm = std::make_unique<GraphPermCheck>(dm, rh->services, caller, repoName, caller->user.USuser, e);
    if (e->Test()) return;
    engine = std::make_unique<DmMergeGraphData>(*args, repoName, *perm, clientMode, target ? *target : StrRef(""), e);
    if (e->Test()) return;
    engine->AddSources(argc, argv, e);
}

// waiting is set just while a change form is out. Resume clears it first, so a merge that got its
// answer does not have its files taken back here.
GraphMerge::~GraphMerge() {
    // A change form never answered leaves nothing opened.
    if (waiting && engine) {
        Error undo;
        UndoResolves(&undo);
    }
    submitter.reset();
    // The engine reads through the bundle and the permission check.
    engine.reset();
    perm.reset();
    args.reset();
}

void GraphMerge::Run(Error *e) {
    // Nothing is stored or moved for a user without a user record.
    DmrUser user;
    if (!rh->dm->GetUser(rh->caller->user.USuser, user, e)) {
        if (!e->Test()) e->Set(MsgDmIdent::NoSuchUser) << rh->caller->user.USuser;
        return;
    }
    if (engine->NothingToMerge()) {
        Error m;
        m.Set(MsgUserGraphMerge::NothingToMerge);
        rh->ReportError(&m);
        return;
    }
    // Three outcomes: a warning in e is a refusal, a failure in e ends the command, and otherwise
    // the answer counts. The warning has to be looked for first, because Test() is false for it
    // and a refused merge would run on. Clearing it lets the caller release the command normally.
    const bool ff = engine->CanFastForward(ffOnly, e);
    if (e->GetSeverity() == E_WARN) {
        // Refused, not failed: told, and nothing moves.
        rh->ReportError(e);
        e->Clear();
        return;
    }
    if (e->Test()) return;
    // With --squash the branch is not simply moved, even where it could be: the merge goes on to
    // build a commit below.
    if (ff && !squash) {
        if (!preview && noFf) {
            CommitNoFastForward(e);
            return;
        }
        if (!preview) engine->FastForward(e);
        if (e->Test()) return;
        Error m;
        engine->FastForwardMessage(preview, &m);
        rh->ReportError(&m);
        return;
    }
    engine->FilesTouched(e);
    // Counts the files that both sides changed. At 0 no content has to be merged, and Finish goes
    // directly to the commit or its preview.
    const int both = e->Test() ? 0 : engine->SplitTouched(e);
    if (e->Test()) return;
    if (both > 0) {
        if (clientMode) {
            // NoteConflict walks on past a conflict so that each conflicting row is marked before
            // the user is asked. The branch for a named repository has nobody to ask and stops at
            // the first one.
            AutoResolve(DryRun, NoteConflict, e);
            if (e->Test()) {
                // Just a plain conflict can be handed to the user. Another error, or a conflicting
                // file without a common base, ends the merge here.
                if (!e->CheckId(MsgUserGraphMerge::Conflict) || noBase) return;
                e->Clear();
                engine->ResetResolves();
                // Set before the early return below: when the form's answer comes, Resume goes to
                // Finish, which reads this policy for the writing pass.
                writePolicy = SkipConflict;
                ResolveInteractively(e);
                // The rest follows the change form's answer.
                if (e->Test() || waiting) return;
            } else {
                engine->ClearClientMode();
            }
            writePolicy = SkipConflict;
        } else {
            AutoResolve(DryRun, FailAtConflict, e);
            if (e->Test()) return;
        }
    }
    Finish(both > 0, e);
}

// Reached from Run when nothing has to wait, and from Resume once the form is answered. The
// writing pass also runs for a preview, since the engine needs its results; AutoResolve then
// stores no blob.
void GraphMerge::Finish(bool merge, Error *e) {
    if (merge) AutoResolve(Write, writePolicy, e);
    if (e->Test()) return;
    if (preview) {
        Preview(e);
        return;
    }
    Commit(e);
    if (!e->Test() && submitter) FinishSubmit(e);
}

// Walks the files both sides changed and sets each row's status. DryRun finds out what would
// conflict; Write also collects the merged text, stores it as a blob and gives the result to the
// engine. The policy rules conflicts: FailAtConflict ends the walk at the first, NoteConflict
// finishes it and then fails, SkipConflict leaves the file to the user's resolve and succeeds.
void GraphMerge::AutoResolve(int action, int policy, Error *e) {
    StrBuf pack, mapped;
    DmServices::RepoNamePackDir(repoName, pack, e);
    if (e->Test() || !rh->services->MapArchive(pack, mapped, e)) return;
    GitObjectStore store(mapped);
    Error first;
    engine->ResetResolves();
    while (DmpMergeResolveGraph *row = e->Test() ? nullptr : engine->NextResolve()) {
        row->status = DmpMergeResolveGraph::NotMerged;
        const StrPtr &file = row->work.WOdfile;
        const unsigned char *base = row->resolve.RSbasesha;
        const unsigned char *leg1 = row->work.WObsha;
        const unsigned char *leg2 = row->resolve.RSwantsha;
        if (Debug(2)) {
            DebugPrintf("\nAutoResolve: merge[%s]\n", file.Text());
            DebugPrintf("baseSha: %s\n", ShaHex(base).Text());
            DebugPrintf("leg1Sha: %s\n", ShaHex(leg1).Text());
            DebugPrintf("leg2Sha: %s\n", ShaHex(leg2).Text());
            DebugPrintf("action: %d  on_conflict: %d\n", action, policy);
        }
        // first keeps the earliest conflict. If a.txt and c.txt conflict under NoteConflict, both
        // rows are marked and the final error names a.txt.
        auto conflict = [&]() {
            row->status = DmpMergeResolveGraph::Conflict;
            if (IsZero(base)) noBase = true;
            if (!first.Test()) first.Set(MsgUserGraphMerge::Conflict) << file;
            if (policy == FailAtConflict) *e = first;
        };
        if (row->manySources) {
            // Two sources changed it: theirs never met each other.
            conflict();
            continue;
        }
        // Has to come before the test for a missing side: a file deleted on both sides has two
        // zero ids, which are equal here and merge into a deletion, but would count as a conflict
        // there.
        if (!memcmp(leg1, leg2, GraphSha::Size)) {
            // Both sides made the same change (a deletion too).
            row->status = DmpMergeResolveGraph::Merged;
            if (action == Write) {
                DmrWorkingG w = row->work;
                if (IsZero(leg1)) w.WOaction = ActDelete;
                engine->AddResult(w, e);
            }
            continue;
        }
        // Deleted on one side and changed on the other. This sets e directly and ends the walk
        // under every policy, SkipConflict included.
        if (IsZero(leg1) || IsZero(leg2)) {
            e->Set(MsgUserGraphMerge::Conflict) << file;
            return;
        }
        StrBuf texts[3];
        // Without a common base texts[0] stays empty, which IsText accepts, so the text test holds
        // for all three inputs alike.
        if (!IsZero(base) && !ReadBlob(store, base, texts[0], e)) return;
        if (!ReadBlob(store, leg1, texts[1], e) || !ReadBlob(store, leg2, texts[2], e)) return;
        for (const StrBuf &t : texts)
            if (!IsText(t)) {
                if (Debug(2)) DebugPrintf("*invalid filetype*\n");
                e->Set(MsgUserGraphMerge::NonText) << file;
                return;
            }
        FileStrPtr fb(texts[0]), f1(texts[1]), f2(texts[2]);
        ThreeWayMerge merge;
        merge.Open(&fb, &f1, &f2, DiffOptions(IsZero(base) ? "t" : ""), 0, e);
        if (e->Test()) return;
        row->status = DmpMergeResolveGraph::Merged;
        StrBuf merged;
        char buf[4096];
        int len = 0, bits;
        bool skip = false;
        // Read returns 0 at the end, otherwise the bits of one chunk. A chunk of 8 belongs to the
        // result; one of 24 belongs to it and also carries the conflict bit 16. The status test
        // lets conflict() run once a file, however many chunks conflict, and a merged text with a
        // conflict is dropped after the loop.
        while (!skip && (bits = merge.Read(buf, sizeof buf, &len)) != 0) {
            if ((bits & 16) && row->status != DmpMergeResolveGraph::Conflict) {
                if (Debug(2)) DebugPrintf("*conflict detected* %s %s\n", file.Text(), ThreeWayMerge::BitsName(bits));
                conflict();
                if (action == Write && policy == SkipConflict) {
                    if (Debug(2)) DebugPrintf("*conflict detected* - skipping %s\n", file.Text());
                    skip = true;
                }
                if (policy == NoteConflict || policy == FailAtConflict) skip = true;
            }
            if (action == Write && (bits & 8)) merged.Append(buf, len);
        }
        if (e->Test()) return;
        // The one way on to storing: a writing pass, no preview, and a file that merged without
        // conflict.
        if (action != Write || preview || row->status != DmpMergeResolveGraph::Merged) continue;
        if (Debug(2)) DebugPrintf("AutoResolve committing %s\n", file.Text());
        LbrGraphLooseWriter writer(store.ObjectsDir(), 0);
        writer.Open(1, e);
        const int piece = Lbr::BufferSize();
        // Writes in pieces of at most the buffer size: 10000 bytes with a buffer of 4096 go out as
        // 4096, 4096 and 1808. An empty result writes no piece and is still checked in.
        for (int at = 0; at < merged.Length() && !e->Test(); at += piece)
            writer.Write(merged.Text() + at, merged.Length() - at < piece ? merged.Length() - at : piece, e);
        if (!e->Test()) writer.Checkin(e);
        if (e->Test()) return;
        StrBuf id;
        writer.BlobId(id);
        if (Debug(2)) DebugPrintf("ResultSha: %s\n", id.Text());
        GraphSha sha;
        sha.FromHex(id);
        // Kept for JournalObjects, which notes these blobs as archive files.
        blobs.push_back(sha);
        DmrWorkingG w = row->work;
        memcpy(w.WObsha, sha.bytes, GraphSha::Size);
        engine->AddResult(w, e);
    }
    // Skipped conflicts are the workspace's resolved files: no failure.
    if (!e->Test() && first.Test() && policy != SkipConflict) *e = first;
}

// Opens the files the dry run marked as conflicts and lets the user resolve them. It relies on
// those statuses outliving ResetResolves, which starts the walk over. A preview takes the files
// back afterwards and returns without waiting, so Run goes on to show the result; otherwise the
// change form goes out.
void GraphMerge::ResolveInteractively(Error *e) {
    // Opened in the workspace, each with its pending resolve.
    Dm *dm = rh->dm;
    int conflicts = 0;
    engine->ResetResolves();
    while (DmpMergeResolveGraph *row = e->Test() ? nullptr : engine->NextResolve()) {
        if (row->status != DmpMergeResolveGraph::Conflict) continue;
        DmPutWorkingGraph(dm, row->work, rh->locks, e);
        if (!e->Test()) dm->PutGraphResolve(row->resolve, e);
        ++conflicts;
    }
    if (e->Test() || !conflicts) return;
    bool skipped = false;
    if (!GraphResolvePending(rh, preview, &skipped, e)) return;
    if (skipped) {
        // An Error of its own, so a failing undo does not replace the message about the conflict
        // or the skipped file.
        Error undo;
        UndoResolves(&undo);
        if (preview) e->Set(MsgUserGraphMerge::Conflict);
        else e->Set(MsgUserGraphMerge::Skipped);
        return;
    }
    if (preview) {
        UndoResolves(e);
        return;
    }
    SubmitResolved(e);
}

// The resolved files go into a change of their own through the change
// form; its answer comes to dm-MergeGraphChange, never to the submit's
// callback, whose walk would commit them as a plain one-parent commit.
void GraphMerge::SubmitResolved(Error *e) {
    // The submitter is made before the form goes out because Resume, in a later request, needs it
    // to load the change.
    submitter = std::make_unique<GraphSubmitter>(rh, e);
    if (e->Test()) return;
    StrBufDict flow;
    if (rh->TaggedRows()) flow.SetVar("tag", "");
    RhSpec spec(rh, RSK_SUBMIT);
    const StrBuf formText("Merge files\n");
    spec.Edit(nullptr, RSM_EDIT, 0, PB_OPEN, "dm-MergeGraphChange", nullptr, &formText, nullptr, &flow, 0, e);
    if (e->Test()) return;
    ChangeMgr *m = spec.GetChangeMgr();
    if (m && m->NothingToEdit()) {
        e->Set(MsgUserSubmit::NoDefaultFiles);
        return;
    }
    // Set last, once the form is really out. It tells Run to stop and usergraphmerge to keep the
    // object for the callback.
    waiting = true;
}

// Carries on with the change number the form was saved under: selects the repository's files in
// it, locks them, brings their content from the client and then finishes the merge. On an error
// the caller is expected to call Abandon, since clearing waiting switches off the undo in the
// destructor.
void GraphMerge::Resume(int change, Error *e) {
    waiting = false;
    submitter->SetChange(change);
    if (!submitter->SelectRepo(repoName)) {
        e->Set(MsgUserGraphSubmit::NoRepos);
        return;
    }
    submitter->LoadRepo(e);
    if (e->Test()) return;
    // Locked as a submit locks them: the client's file transfer takes
    // only a locked file of the change.
    DmSubmitGraphData *data = submitter->Data();
    data->SetCursor(0);
    while (DmpSubmitGraph *row = e->Test() ? nullptr : data->NextRow()) {
        if (row->lockState == DmpSubmitGraph::LockedHere) continue;
        DmrWorking w;
        // The locking call takes the ordinary row type, so the columns are copied over and the
        // lock flag is copied back. That keeps the row in memory in step with the stored one for
        // the steps that follow.
        DmCopyWorkingColumns(w, row->work);
        rh->dm->PutWorkingLocked(w, rh->peekLocks, e);
        row->work.WOislocked = w.WOislocked;
        row->lockState = DmpSubmitGraph::LockedHere;
    }
    if (e->Test()) return;
    submitter->TransferFiles(e);
    if (e->Test() || rh->IsTerminated()) return;
    // Transfer failures are gathered on the handle, not in e. They have to be asked for here, or
    // the commit would name content that did not arrive.
    if (rh->Handles().AnyErrors(GraphSubmitter::TransferHandle)) {
        Error x;
        x.Set(MsgUserSubmit::NotTransferred);
        rh->ReportError(&x);
        e->Set(MsgUserSubmit::Aborted) << change;
        return;
    }
    Finish(true, e);
}

// Closes the files and deletes the change after a failed Resume. Its errors stay in a local Error,
// so the caller's e still tells why the merge failed.
void GraphMerge::Abandon() {
    Error undo;
    UndoResolves(&undo);
    if (submitter && submitter->Data()) rh->dm->DelChange(submitter->Data()->ChangeRow(), &undo);
}

// The merge commit has taken the resolved files, so their change has done its work: the files are
// released first, then the change is deleted.
void GraphMerge::FinishSubmit(Error *e) {
    DmSubmitGraphData *data = submitter->Data();
    if (!data) return;
    submitter->ReleaseFiles(e);
    if (!e->Test()) rh->dm->DelChange(data->ChangeRow(), e);
}

// Takes back what ResolveInteractively opened, which is the rows with status Conflict. Just the
// names of file, workspace and user are filled in to find each row. A failure does not stop the
// walk, and the first one is what e reports.
void GraphMerge::UndoResolves(Error *e) {
    Dm *dm = rh->dm;
    engine->ResetResolves();
    while (DmpMergeResolveGraph *row = engine->NextResolve()) {
        if (row->status != DmpMergeResolveGraph::Conflict) continue;
        DmrWorking w;
        w.WOcfile.Set(row->work.WOcfile);
        w.WOdfile.Set(row->work.WOdfile);
        w.WOclient.Set(row->work.WOclient);
        w.WOuser.Set(row->work.WOuser);
        Error one;
        dm->DelWorkingAndResolves(w, rh->locks, &one);
        if (one.Test() && !e->Test()) *e = one;
    }
}

// Builds the commit in the engine under read locks and shows its message. StoreObjects is not
// called, so neither the objects nor the target change.
void GraphMerge::Preview(Error *e) {
    DbLockSet ls(rh->dm->Env(), rh->caller);
    ls.GetDb(TBL_WORKINGG, DbLockSet::READ);
    ls.GetDb(TBL_USER, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    engine->MakeCommit(hasDescription ? &description : nullptr, squash, nullptr, e);
    if (e->Test()) return;
    Error m;
    engine->ResultMessage(true, &m);
    rh->ReportError(&m);
}

void GraphMerge::Commit(Error *e) {
    // Collection must not judge the new objects before the target names
    // them.
    if (!GraphObjectsLock(rh, false, e)) return;
    // The table locks last until this function returns, through StoreObjects. The target therefore
    // cannot move between the moment MakeCommit builds on it and the moment UpdateTarget writes
    // it.
    DbLockSet ls(rh->dm->Env(), rh->caller);
    ls.GetDb(TBL_OBJECT, DbLockSet::WRITE);
    ls.GetDb(TBL_REF, DbLockSet::WRITE);
    ls.GetDb(TBL_REFHIST, DbLockSet::WRITE);
    ls.GetDb(TBL_WORKINGG, DbLockSet::WRITE);
    ls.GetDb(TBL_USER, DbLockSet::READ);
    if (repoId) ls.GetDb(TBL_GRAPHINDEX, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DmSubmitGraphData *data = submitter && repoId ? submitter->Data() : nullptr;
    engine->MakeCommit(hasDescription ? &description : nullptr, squash, data, e);
    if (e->Test()) return;
    StoreObjects(e);
}

// Used where the target could fast-forward but --no-ff asks for a commit. No opened files take
// part, so TBL_WORKINGG is not locked.
void GraphMerge::CommitNoFastForward(Error *e) {
    if (!GraphObjectsLock(rh, false, e)) return;
    DbLockSet ls(rh->dm->Env(), rh->caller);
    ls.GetDb(TBL_OBJECT, DbLockSet::WRITE);
    ls.GetDb(TBL_REF, DbLockSet::WRITE);
    ls.GetDb(TBL_REFHIST, DbLockSet::WRITE);
    ls.GetDb(TBL_USER, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    engine->MakeNoFfCommit(e);
    if (e->Test()) return;
    StoreObjects(e);
}

// The merged trees reach the repository here without receive-pack: the
// same checks (entry names, one entry a name, no link out of the tree),
// or the two sides' trees together would put a file and a directory of
// one name, or what an older tree held, before every workspace.
void GraphMerge::CheckTrees(Error *e) {
    // The new objects are not stored yet, so the check finds them through this map. It holds
    // pointers to the engine's own rows, which must stay in place until the check is done.
    HashMap pending;
    engine->ResetObjects();
    while (const DmrObject *row = engine->NextObject()) pending.Insert(row->OBsha, const_cast<DmrObject *>(row));
    StrBuf pack, mapped;
    DmServices::RepoNamePackDir(repoName, pack, e);
    if (e->Test() || !rh->services->MapArchive(pack, mapped, e)) return;
    GitObjectStore store(mapped);
    ChainedGraphCache chained(rh->dm, pending, e);
    if (e->Test()) return;
    GraphTreeCheck check(&chained, &store);
    GraphSha id;
    id.Set(engine->NewCommit().OBsha);
    check.CheckCommit(id, e);
}

// The order carries the guarantee: trees checked, objects written, target moved, journal noted,
// user told. A bad tree, a failed write or a terminated command returns before UpdateTarget, so
// the branch does not name a commit whose objects are incomplete.
void GraphMerge::StoreObjects(Error *e) {
    if (!engine->HasCommit()) return;
    CheckTrees(e);
    if (e->Test()) return;
    engine->ResetObjects();
    while (const DmrObject *row = engine->NextObject()) {
        if (rh->IsTerminated()) return;
        rh->dm->PutGraphObject(*row, e);
        if (e->Test()) return;
    }
    if (repoId) engine->AddToGraphIndex(repoId, e);
    if (e->Test()) return;
    engine->UpdateTarget(e);
    if (e->Test()) return;
    if (rh->dm->Journal()) JournalObjects(e);
    if (e->Test()) return;
    Error m;
    engine->ResultMessage(false, &m);
    rh->ReportError(&m);
}

// Notes one loose object file. The first two hex digits are its directory: an id starting ab12cd
// gives objects/ab/12cd and so on under the repository. The journal is used without a test, so
// callers must know that there is one, as StoreObjects does.
void GraphMerge::Note(const StrPtr &depot, const StrPtr &repo, const GraphSha &id, Error *e) {
    StrBuf hex;
    id.Fmt(hex);
    DbJournalArchiveNote n;
    n.kind = JNL_PK;
    n.name.Set(depot);
    n.rev.Set(repo);
    n.type = 1;
    n.source.Set("graph-merge");
    n.file << repo << "/objects/" << StrRef(hex.Text(), 2) << "/" << StrRef(hex.Text() + 2, hex.Length() - 2);
    rh->dm->Journal()->WriteArchiveNote(n, e);
    if (!e->Test()) rh->dm->JournalFlush(e);
}

void GraphMerge::JournalObjects(Error *e) {
    const StrBuf shown = StripGitSuffix(repoName);
    StrBuf repo, depot;
    if (rh->CheckRepoName(&shown, &repo, nullptr, &depot, nullptr, e)) return;
    engine->ResetObjects();
    while (const DmrObject *row = e->Test() ? nullptr : engine->NextObject()) {
        GraphSha id;
        id.Set(row->OBsha);
        if (Debug(4))
            DebugPrintf("Journal graph-merge for %s %s\n", GraphKindWord(row->OBtype), ShaHex(row->OBsha).Text());
        Note(depot, repo, id, e);
    }
    // The merged blobs and the resolved files' content are archive files
    // of the repository too.
    std::vector<GraphSha> files = blobs;
    // A deleted file has a zero id and no content, so there is no archive file to note for it.
    for (const DmrWorkingG &w : engine->Resolved())
        if (!IsZero(w.WObsha)) {
            GraphSha id;
            id.Set(w.WObsha);
            files.push_back(id);
        }
    for (const GraphSha &id : files) {
        if (e->Test()) return;
        if (Debug(4)) DebugPrintf("Journal graph-merge for blob %s\n", ShaHex(id.bytes).Text());
        Note(depot, repo, id, e);
    }
}

void usergraphmerge(Rh *rh, Error *e) {
    StrPtr *func = rh->GetVar("func", e);
    if (e->Test()) return;
    if (*func != "user-merge") {
        RefuseInGraphWorkspace(*func, e);
        return;
    }
    enum : int { Repo = RhLong::Own, Target, NoFf, FfOnly, Squash };
    static const RhLong longs[] = {
        {"--repo", Repo, RhLong::Value},     {"--target", Target, RhLong::Value}, {"--no-ff", NoFf, RhLong::Flag},
        {"--ff-only", FfOnly, RhLong::Flag}, {"--squash", Squash, RhLong::Flag},
    };
    RhArgs argList(rh);
    // The usage depends on whether the repository is named.
    argList.TakeOut(longs);
    StrBuf repo, target;
    const bool hasRepo = argList.Taken(Repo) != nullptr;
    const bool hasTarget = argList.Taken(Target) != nullptr;
    if (hasRepo) repo.Set(*argList.Taken(Repo));
    if (hasTarget) target.Set(*argList.Taken(Target));
    const bool noFf = argList.Taken(NoFf) != nullptr;
    const bool ffOnly = argList.Taken(FfOnly) != nullptr;
    const bool squash = argList.Taken(Squash) != nullptr;
    const ErrorId &usage = hasRepo || hasTarget ? MsgUserGraphMerge::UsageNamed : MsgUserGraphMerge::Usage;
    if (!argList.Parse(longs, RhArgs::OtherLong::Usage, "nd:", Options::ANY & ~Options::NONE, usage, e)) return;
    if (rh->CheckService(SVCF_META_RW | SVCF_ARCHIVE_RW, e)) return;
    // --repo and --target come together or not at all, and --no-ff contradicts --squash. "--repo
    // r" alone is therefore a usage error.
    if (hasRepo != hasTarget || (noFf && squash)) {
        e->Set(usage);
        return;
    }
    rh->CheckAccess(hasRepo ? Rh::GATE_NO_CLIENT : Rh::GATE_CLIENT, 0, e);
    if (e->Test()) return;
    auto merge = std::make_unique<GraphMerge>(rh, argList.argc, argList.argv, hasRepo ? &repo : nullptr,
                                              hasTarget ? &target : nullptr, e);
    if (e->Test()) return;
    const Options &o = argList.opts;
    // The constructor knows nothing of these options, so they have to be set between it and Run.
    merge->preview = o['n'] != nullptr;
    merge->noFf = noFf;
    merge->ffOnly = ffOnly;
    merge->squash = squash;
    if (const StrPtr *d = o['d']) {
        merge->hasDescription = true;
        merge->description.Set(*d);
    }
    merge->Run(e);
    if (!e->Test() && merge->Waiting()) {
        // Goes on in dmMergeGraphChange.
        rh->Handles().Install(GraphMerge::HandleName, merge.get(), e);
        // Ownership passes to the handles if Install succeeded. If it failed, the unique_ptr still
        // owns the merge, and its destructor takes the opened files back. The command is not
        // released here, because the form's callback continues it.
        if (!e->Test()) merge.release();
        return;
    }
    if (!e->Test() && !rh->IsTerminated()) rh->Release(e);
}

void dmMergeGraphChange(Rh *rh, Error *e) {
    StrPtr *func = rh->GetVar("func", e);
    if (e->Test()) return;
    StrBuf name(*func);
    rh->CheckFunc2(name.Text(), e);
    if (e->Test()) return;
    // Null if no merge is waiting under that name or the handle is of another type, as when this
    // function is called without a merge before it.
    auto *merge = dynamic_cast<GraphMerge *>(rh->Handles().Get(GraphMerge::HandleName, e));
    if (!merge) {
        if (!e->Test()) e->Set(MsgServer::IllegalUsage);
        return;
    }
    // From here an early return destroys the merge. waiting is still set until Resume, so a
    // refused or empty form also takes the opened files back.
    std::unique_ptr<GraphMerge> owned(merge);
    RhSpec spec(rh, RSK_SUBMIT);
    if (!spec.Update(e)) {
        // A warning means the form was not accepted but nothing failed: it is shown and the
        // command ends normally. A real error stays in e for the caller.
        if (e->GetSeverity() == E_WARN) {
            rh->ReportError(e);
            rh->Release(e);
        }
        return;
    }
    ChangeMgr *m = spec.GetChangeMgr();
    const int number = m ? m->SavedChange() : 0;
    if (!number) {
        Error none;
        none.Set(MsgUserSubmit::NoDefaultFiles);
        rh->ReportError(&none);
        rh->Release(e);
        return;
    }
    merge->Resume(number, e);
    // Abandon needs the engine and the submitter, so it must run before the merge is destroyed.
    if (e->Test()) merge->Abandon();
    owned.reset();
    if (!e->Test() && !rh->IsTerminated()) rh->Release(e);
}
