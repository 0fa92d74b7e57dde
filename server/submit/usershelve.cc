// "shelve": stores a pending change's opened files on the server without
// submitting them. `userShelve` parses the options and runs a `Shelver`
// for -c, or first saves the change form of the default changelist and
// goes on in "dm-ShelveChange". Each file's content comes from the client
// with "client-SendFile" (answered with "dm-ShelveOpen", "lbr-WriteFile"
// chunks and "dm-SubmitFile"), through the parallel-transfer planner, or
// is copied or shared on the server from the file's integration source.
#include "server/submit/usershelve.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/forms/dmchangeform.h"
#include "dm/forms/dmchangeformmsg.h"
#include "dm/ident/dmprotect.h"
#include "dmc/submit/dmparallel.h"
#include "dmc/submit/dmshelve.h"
#include "lbr/lbr.h"
#include "lbr/lbrstatus.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnumbers.h"
#include "schema/vocaboptions.h"
#include "schema/vocabserver.h"
#include "server/delivery/rhcontent.h"
#include "server/files/msguseropened.h"
#include "server/forms/msguserstreams.h"
#include "server/forms/rhspec.h"
#include "server/frame/msgserver.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhbatch.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/rhtrigger.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "server/frame/slogrh.h"
#include "server/replica/msgforward.h"
#include "server/submit/usershelvemsg.h"
#include "server/submit/usersubmit.h"
#include "server/submit/usersubmitmsg.h"
#include "support/handlers.h"
#include "support/options.h"
#include "support/protolevels.h"
#include "support/strdict.h"
#include "support/tunables.h"

namespace {

// Shelves in two planning passes with the file transfer between them. The first checks the files
// under table locks and marks their shelved rows; with those locks released, triggers run and
// content arrives. The final pass plans again, as the tables may have changed meanwhile, and
// writes the rows. The steps share the plan in data, the locks and flags such as nothingShelved
// and pushToCommit, so their order matters. New content for an existing shelf can be staged apart
// until its rows are written, and UnmarkShelvedFiles clears marks and staged archives after a
// failure.
constexpr int OptLeaveUnchanged = 0x2000;
// Change status bits.
constexpr int CH_SHELVED = 0x02, CH_SUBMITTING = 0x08, CH_PROMOTED = 0x10, CH_SHELF_OTHER = 0x20;

bool Same(const StrPtr &a, const StrPtr &b) { return !StrPtr::SCompare(a, b); }

}   // namespace

// A null list makes argCount 0 whatever count says, and Prepare then selects by doFiles. If the
// default bundle fails, the planner is not created, so later code tests it for null.
Shelver::Shelver(Rh *handler, DmRight perm, int count, StrPtr *list, Error *e)
    : handle("shelve"), rh(handler), permission(perm), argCount(list ? count : 0), argList(list) {
    fileArgs = std::make_unique<DmFileArgs>(rh->dm, rh->services, rh->caller, permission, e);
    if (e->GetSeverity() > E_INFO) return;
    planner = std::make_unique<DmParallelSendData>(rh->dm, true);
    fileArgs->SetArg(nullptr, 1, e);
}

// Runs on each way out of the command, so table locks left by an early return are freed here.
Shelver::~Shelver() {
    ReleaseLocks();
    // The commit server's shelf lock goes with its connection.
    if (lockedOnCommit) rh->CloseMasterConnections();
}

// Destroying the DbLockSet frees its table locks. A second call finds a null pointer and does
// nothing, so error paths may call it freely.
void Shelver::ReleaseLocks() { locks.reset(); }

// An edge submit goes through the same steps, but its user must read of a submit and not of a
// shelve.
const ErrorId &Shelver::AbortMessage() const { return edgeSubmit ? MsgUserSubmit::Aborted : MsgUserShelve::Aborted; }

// --- The passes --------------------------------------------------------------

void Shelver::Prepare(int validationPass, Error *e) {
    // The count comes from the previous pass's plan, so it must be read before data is replaced.
    // It decides below whether the attribute tables are locked. On success this method returns
    // with the table locks held, and the caller must release them; for promoteOnly it returns with
    // no files selected and no locks.
    int attributes = data ? data->AttributeFiles() : 0;
    data = std::make_unique<DmShelveData>(*fileArgs, change);
    filesChanged = false;
    if (promoteOnly) return;
    if (argCount) {
        for (int i = 0; i < argCount && e->GetSeverity() <= E_INFO; i++) {
            DmFileArgs bundle(rh->dm, rh->services, rh->caller, permission, e);
            if (e->GetSeverity() > E_INFO) break;
            Error argError;
            bundle.SetArg(&argList[i], 1, &argError);
            if (argError.GetSeverity() <= E_INFO) {
                argError.Clear();
                data->SelectFiles(bundle, del, &argList[i], &argError, e);
            }
            // A bad argument does not stop the others. Its message is told in the validation pass
            // only, so that the final pass does not repeat it.
            if (validationPass && argError.GetSeverity() >= E_WARN) rh->ReportError(&argError);
        }
    } else if (doFiles) {
        Error argError;
        data->SelectFiles(*fileArgs, del, nullptr, &argError, e);
    }
    if (e->GetSeverity() > E_INFO) return;
    hasShelvedStream = doStream && rh->dm->GetShelvedStreamTemplate(change, nullptr, e, nullptr) > 0;
    if (e->GetSeverity() > E_INFO) return;
    // An open stream spec that still needs a resolve cannot be shelved, but deleting a shelf may
    // go on.
    if (hasShelvedStream && !del && rh->dm->HasStreamResolve(rh->caller->ClientName(), e))
        e->Set(MsgUserStreams::OutOfDate) << rh->caller->client.DOstream;
    if (e->GetSeverity() > E_INFO) return;
    if (validationPass) {
        firstSelection = data->Selected();
        haveFirstSelection = true;
    } else if (haveFirstSelection && data->SameSelection(firstSelection)) {
        data->SetSelected(firstSelection);
        filesChanged = true;
    }

    // The validation pass reads the shelved resolves and revisions but takes TBL_WORKINGX for
    // writing in both passes, because MarkShelvedFiles rewrites shelved rows before the locks go.
    const DbLockSet::Mode lockMode = validationPass ? DbLockSet::READ : DbLockSet::WRITE;
    locks = std::make_unique<DbLockSet>(rh->dm->Env());
    locks->GetDb(TBL_RESOLVEX, lockMode);
    locks->GetDb(TBL_REVSH, lockMode);
    locks->GetDb(TBL_WORKINGX, DbLockSet::WRITE);
    locks->GetDb(rh->dm->ResolveTable(), DbLockSet::READ);
    locks->GetDb(rh->dm->WorkingTable(), DbLockSet::READ);
    locks->GetDb(rh->dm->LocksTable(), DbLockSet::READ);
    locks->GetDb(TBL_REVSX, DbLockSet::READ);
    locks->GetDb(TBL_REV, DbLockSet::READ);
    if (leaveUnchanged) {
        locks->GetDb(TBL_REVHX, DbLockSet::READ);
        locks->GetDb(TBL_REVDX, DbLockSet::READ);
    }
    if (rh->dm->RevtxMap()) locks->GetDb(TBL_REVTX, DbLockSet::READ);
    // Attributes are written in the final pass only, so the validation pass leaves these tables
    // free for others. They are also left alone when the earlier plan held no files with
    // attributes.
    if (!validationPass && attributes) {
        locks->GetDb(TBL_TRAITS, DbLockSet::WRITE);
        locks->GetDb(TBL_COUNTERS, DbLockSet::WRITE);
    }
    // The tables are taken together in one call. When the final pass fails here, the marks set by
    // the validation pass must be cleared too.
    if (!locks->Lock(e)) {
        ReleaseLocks();
        if (!validationPass) UnmarkShelvedFiles();
        return;
    }
    data->Plan(*fileArgs, force, replace, del, validationPass, keepRcsType, leaveUnchanged, edgeSubmit, e);
    if (filesChanged && e->GetSeverity() <= E_INFO) {
        Error changed;
        changed.Set(MsgUserSubmit::FilesChanged);
        rh->ReportError(&changed);
        e->Set(AbortMessage()) << change;
    }
    if (e->GetSeverity() > E_INFO) {
        ReleaseLocks();
        if (!validationPass) UnmarkShelvedFiles();
    }
}

// Returns true when the triggers pass or none apply. A failing submit or delete trigger has its
// text reported, and e becomes ValidationFailed. For a commit trigger e keeps the trigger's own
// error, which the caller reports without failing, as the shelf is already stored.
bool RhRunShelveTriggers(Rh *rh, int type, const std::vector<StrBuf> &files, int change, Error *e) {
    RhTrigger trig(rh);
    trig.AddForFiles(type, files, e);
    if (e->Test()) return false;
    if (!trig.Count()) return true;
    trig.SetVar("changelist", change);
    trig.SetVar("change", change);
    trig.RunType(type, e);
    if (!e->Test()) return true;
    if (type != ShelveCommitTrigger) {
        rh->ReportError(e);
        e->Set(MsgUserShelve::ValidationFailed);
    }
    return false;
}

bool Shelver::RunTriggers(int type, Error *e) {
    std::vector<StrBuf> files;
    // A row need not have an opened file; its path then comes from the shelved revision.
    for (const DmpShelve &row : data->Rows()) files.push_back(row.hasOpened ? row.opened.WOdfile : row.rev.REdfile);
    return RhRunShelveTriggers(rh, type, files, change, e);
}

// Counts the planned rows and decides whether the command can go on. One problem is enough to
// abort, but all are printed first. A delete needs a file to remove or a shelved stream. A shelve
// needs a file to store, unless replace is set: then nothingShelved tells the later steps that the
// shelf is to be emptied.
void Shelver::ReportProblems(Error *e) {
    int problems = 0, toShelve = 0, removals = 0;
    for (const DmpShelve &row : data->Rows()) {
        if (e->GetSeverity() > E_INFO) return;
        int p = row.problem;
        // Lock conflicts and broken moves are not problems here. They count as files to shelve or
        // remove, and ReportLockConflicts and ReportBrokenMoves deal with them.
        if (p == DmpShelve::ShelfResolve || p == DmpShelve::UnshelvedOpen || p == DmpShelve::NoPermission ||
            p == DmpShelve::Propagating) {
            Error line;
            DmShelveData::ProblemMessage(row, change, &line);
            rh->ReportError(&line);
            problems++;
        } else if (row.shelveAction == DmpShelve::Remove) {
            removals++;
        } else {
            toShelve++;
        }
    }
    if (problems) e->Set(AbortMessage()) << change;
    else if (toShelve || del || promoteOnly) {
        if (del && !removals && !hasShelvedStream) e->Set(MsgUserShelve::NoDeleteFiles);
    } else if (!replace) {
        e->Set(MsgUserShelve::NoFiles);
    } else {
        nothingShelved = 1;
    }
}

// Does nothing when CheckMoves finds no fault. Otherwise it prints each MoveHalf row before
// aborting, so the user sees all of them in one run.
void Shelver::ReportBrokenMoves(Error *e) {
    if (!data->CheckMoves()) return;
    for (const DmpShelve &row : data->Rows()) {
        if (row.problem != DmpShelve::MoveHalf) continue;
        Error line;
        DmShelveData::ProblemMessage(row, change, &line);
        rh->ReportError(&line);
    }
    e->Set(AbortMessage()) << change;
}

// Call this only when LockProblems is true: it sets the abort error even if no row matches. It
// reads nothing but the plan, so callers release the table locks first.
void Shelver::ReportLockConflicts(Error *e) {
    for (const DmpShelve &row : data->Rows()) {
        if (row.problem != DmpShelve::ShelfLocked && row.problem != DmpShelve::ShelfUnlocked) continue;
        Error line;
        DmShelveData::ProblemMessage(row, change, &line);
        rh->ReportError(&line);
    }
    e->Set(AbortMessage()) << change;
}

void Shelver::MarkShelvedFiles(int set, Error *e) {
    if (!data) return;
    for (DmpShelve &row : data->Rows()) {
        // An added file has no shelved row yet, so there is nothing to mark.
        if (row.shelveAction == DmpShelve::Add || !row.hasShelved || row.problem == DmpShelve::UnshelvedOpen) continue;
        // Only the row as it is stored now is marked or cleared: another
        // command may have rewritten it meanwhile.
        DmrWorking &s = row.shelved;
        if (set) s.WOislocked |= 2;
        else s.WOislocked = 0;
        rh->dm->PutShelvedWorking(s, e);
        if (e->Test()) return;
    }
}

// Undoes what a failed shelve has left: the marks on shelved rows and the staged archives. Its own
// Error keeps the failure that brought the caller here from being overwritten.
void Shelver::UnmarkShelvedFiles() {
    Error ue;
    MarkShelvedFiles(0, &ue);
    DropStagedArchives();
}

// True when no stream spec is open or the open one needs no resolve. It is asked before the rows
// are written, in Transfer, and again in ShelveStreamSpec, as the state may have changed between.
bool Shelver::StreamSpecCurrent(Error *e) {
    if (!doStream || !rh->caller->OpenStreamSpec(nullptr)) return true;
    if (rh->dm->HasStreamResolve(rh->caller->ClientName(), e))
        e->Set(MsgUserStreams::OutOfDate) << rh->caller->client.DOstream;
    return e->GetSeverity() <= E_INFO;
}

// Nonzero means that a spec was really shelved, and SettleChange then announces it. 0 stands for
// nothing to do as well as for a failure, so the caller must look at e too.
int Shelver::ShelveStreamSpec(Error *e) {
    if (!doStream || !rh->caller->OpenStreamSpec(nullptr)) return 0;
    if (!StreamSpecCurrent(e)) return 0;
    rh->dm->ShelveOpenedStream(rh->caller->ClientName(), change, e);
    return e->GetSeverity() <= E_INFO;
}

// Must follow WriteShelf, which sets row.unchanged. Two unchanged files and one removal leave
// counted at 0, so nothingShelved becomes 1; a single changed file is enough to prevent that.
void Shelver::ReportUnchanged(Error *e) {
    if (!leaveUnchanged || nothingShelved) return;
    int counted = 0;
    for (DmpShelve &row : data->Rows()) {
        if (e->GetSeverity() > E_INFO) return;
        if (!row.unchanged) {
            if (row.shelveAction != DmpShelve::Remove) counted++;
            continue;
        }
        // With replace, WriteShelf has already deleted the shelved rows of an unchanged file.
        // Turning the action into Remove makes RemoveReplacedArchives delete the archive as well.
        if (replace) row.shelveAction = DmpShelve::Remove;
        if (edgeSubmit) continue;
        if (tagged) {
            rh->SetVar("depotFile", row.opened.WOdfile);
            if (row.rev.RErev) rh->SetVar("rev", row.rev.RErev);
            else rh->SetVar("rev", "none");
            rh->SetVar("action", "unchanged, not shelved");
            rh->InvokeFlowControlled("client-FstatInfo");
        } else {
            Error line;
            DmShelveData::UnchangedMessage(row, &line);
            rh->ReportError(&line);
        }
    }
    if (!counted) nothingShelved = 1;
}

// --- Transfer and storage ------------------------------------------------------

bool Shelver::CopyFromSource(DmpShelve &row, Error *e) {
    // The walk's current row is this one: its resolves are the cursor's.
    const DmrRev *source = nullptr;
    // Takes the first resolve that is of a branch-to-copy kind and names a source file. source is
    // tested before NextResolve is called, so the cursor stays on the match and the pointer into
    // it remains good.
    while (const DmpShelveResolve *r = source ? nullptr : data->NextResolve()) {
        DmIntegHow how = r->resolve.RShow;
        if (how >= HowBranchFrom && how <= HowCopyInto && r->rev.REdfile.Length()) source = &r->rev;
    }
    if (!source) {
        e->Set(MsgUserShelve::MissingInteg) << row.opened.WOdfile;
        return false;
    }
    // A purged revision has no content left to copy. Failing here names the file and revision to
    // the user.
    if (source->REaction == ActPurge) {
        e->Set(MsgUserShelve::Purged) << source->REdfile << FmtRevSpec(source->RErev);
        return false;
    }
    std::unique_ptr<Lbr> from(rh->services->OpenRevArchive(*source, e));
    if (e->Test()) return false;
    // With a staging revision the copy goes beside the shelf's present archive, which stays whole
    // until WriteShelf puts the new content in its place.
    const StrPtr &arev = row.stagingArev.Length() ? row.stagingArev : row.rev.REarev;
    std::unique_ptr<Lbr> to(rh->services->MakeLbr(row.rev.REafile, arev, row.rev.REatype, e));
    if (e->Test()) return false;
    Lbr::Copy(to.get(), from.get(), e);
    // Without this flag DropStagedArchives would return at once and leave the copy behind after a
    // later failure.
    if (!e->Test() && row.stagingArev.Length()) staged = true;
    return !e->Test();
}

// For a file whose content the server supplied itself, asks the client to check the workspace file
// against the recorded digest. It does nothing unless lazyCheck is set, a digest is known, the
// file is not virtual and WOtampered is set. The answer comes back through dm-LazyCheck.
void Shelver::CheckLazy(const DmpShelve &row, const StrPtr &local) {
    const DmrWorking &w = row.opened;
    if (!lazyCheck || !DmvDigest::IsSet(w.WOdigest) || w.WOvirtual || !w.WOtampered) return;
    StrBuf depotRec, workRec, digest;
    GetSchemas().rev->Pack(&row.rev, depotRec);
    GetSchemas().working->Pack(&w, workRec);
    DmvDigest::FmtHex(w.WOdigest, digest);
    StrBuf bound;
    // The binding is made from the packed revision, the handle and the shelved value, so the same
    // three must be sent unchanged in the variables below.
    RhShelveTransferBinding(depotRec, handle, StrRef(ShelvedValue()), bound);
    rh->SetFunc2("dm-LazyCheck", 0, nullptr, &bound);
    rh->SetVar("shelved", ShelvedValue());
    rh->SetVar("path", local);
    rh->SetVar("digest", digest);
    rh->SetVar("type", DmvFileType::Fmt(w.WOtype));
    rh->SetVar("handle", handle);
    rh->SetVar("confirm", "dm-LazyCheck");
    rh->SetVar("workRec", workRec);
    rh->SetVar("depotRec", depotRec);
    rh->SetCharset(w);
    rh->InvokeFlowControlled("client-CheckFile");
}

// Gets the content of each planned file. Server copies are made at once, lazy ones need none, and
// the others are queued for parallel transfer or requested one by one. A bad file adds to failures
// and the loop goes on, so the user learns of the other problems too before the abort at the end.
// A fatal copy error stops the loop at once.
void Shelver::TransferFiles(Error *e) {
    int failures = 0;
    const bool reopen = edgeSubmit && !noReopen;
    const bool parallel = planner && planner->Enabled();
    const int level = rh->ActionTextLevel();
    const StrRef shelved(ShelvedValue());
    if (parallel) planner->SetOwner(rh->caller->user.USuser, rh->caller->ClientName());
    data->Rewind();
    while (DmpShelve *at = data->Next()) {
        DmpShelve &row = *at;
        // This only leaves the loop; Transfer tests IsTerminated again and ends the command.
        if (rh->IsTerminated()) break;
        if (row.shelveAction == DmpShelve::Remove) continue;
        const DmrWorking &w = row.opened;
        if (!quiet) {
            if (tagged) {
                rh->SetVar("depotFile", w.WOdfile);
                if (row.rev.RErev) rh->SetVar("rev", row.rev.RErev);
                else rh->SetVar("rev", "none");
                rh->SetVar("action", DmvFmtAction(w.WOaction, level));
                rh->InvokeFlowControlled("client-FstatInfo");
            } else {
                Error line;
                DmShelveData::ActionMessage(row, level, &line);
                rh->ReportError(&line);
            }
        }
        // Only a warning: the file is shelved all the same. An edge submit skips it, since its
        // shelf is just a step of the submit.
        if (!edgeSubmit && (w.WOtype & 0x40)) {
            Error warn;
            warn.Set(MsgUserShelve::ExclusiveWarning) << w.WOdfile;
            rh->ReportError(&warn);
        }
        StrBuf local;
        Error le;
        if (!RhClientToLocal(rh, w.WOcfile, local, &le)) {
            rh->ReportError(&le);
            failures++;
            continue;
        }
        if (row.source == DmpShelve::ServerCopy) {
            Error ce;
            if (!CopyFromSource(row, &ce)) {
                if (ce.GetSeverity() >= E_FATAL) {
                    *e = ce;
                    return;
                }
                rh->ReportError(&ce);
                failures++;
                continue;
            }
        }
        // The server has the content already. The client is at most asked to check its own copy
        // and sends nothing.
        if (row.source == DmpShelve::ServerCopy || row.source == DmpShelve::LazyCopy) {
            CheckLazy(row, local);
            continue;
        }
        // What remains besides FromClient, such as NoContent, has nothing to transfer.
        if (row.source != DmpShelve::FromClient) continue;

        // The revision as the transfer writes it: an update's content goes
        // apart first.
        DmrRev target = row.rev;
        if (row.stagingArev.Length()) {
            target.REarev.Set(row.stagingArev);
            staged = true;
        }
        // A client below the Utf8Files level gets no digests for files of this kind: both digest
        // variables and their flag bits are held back, so no comparison can make it skip sending.
        const bool utf8Old =
            (w.WOtype & DmvFileType::KindMask) == 0x1040000 && rh->clientLevel < ClientLevels::Utf8Files;
        int flags = 0;
        StrBuf serverDigest, pendingDigest;
        unsigned char second[DmvDigest::Size] = {};
        // The head digest lets an edited file be recognized as unchanged. Type and attributes must
        // agree as well, or a file whose type alone was changed would pass for unchanged.
        if (leaveUnchanged && w.WOaction == ActEdit && DmvDigest::IsSet(row.headDigest) && row.headType == w.WOtype &&
            (!w.WOtraitlot || w.WOtraitlot == row.headTraitlot)) {
            DmvDigest::FmtHex(row.headDigest, serverDigest);
            flags |= 0x20;
        }
        // A digest is not enough to keep the old archive. The shelf must really have one, which
        // prevAfile shows, and the type must be the same, since the kept archive is used under the
        // new row.
        if (row.shelveAction == DmpShelve::Update && w.WOaction == ActEdit && DmvDigest::IsSet(row.shelved.WOdigest) &&
            row.shelved.WOtype == w.WOtype && row.prevAfile.Length() &&
            (row.shelved.WOaction == ActEdit || row.shelved.WOaction == ActInteg)) {
            // The shelf may already hold this content: the client then
            // sends none and the old archive stays.
            DmvDigest::FmtHex(row.shelved.WOdigest, pendingDigest);
            memcpy(second, row.shelved.WOdigest, sizeof second);
            flags |= 0x40;
        }
        StrBuf skipDigest;
        // In mode 2 the digest of the stored archive is sent along for the client to judge. In
        // mode 1 the server compares first and offers the recorded digest only if it equals the
        // archive's.
        if (row.shelveAction == DmpShelve::Add && (w.WOaction == ActAdd || w.WOaction == ActEdit) &&
            (digestMode == 2 || (digestMode == 1 && DmvDigest::IsSet(w.WOdigest)))) {
            // An edge submit whose archive is already here: its digest
            // decides whether the client sends anything.
            Error de;
            StrBuf archiveDigest;
            int got = 0;
            std::unique_ptr<Lbr> existing(rh->services->MakeLbr(target.REafile, target.REarev, target.REatype, &de));
            if (!de.Test() && existing->Exists())
                got = Lbr::Digest(existing.get(), &archiveDigest, nullptr, nullptr, &de);
            if (digestMode == 2) {
                if (got && !de.Test()) skipDigest.Set(archiveDigest);
            } else if (got && !de.Test()) {
                DmvDigest::FmtHex(w.WOdigest, pendingDigest);
                // The archive holds other content than the open file, so the digest is withdrawn
                // and the client has to send the file.
                if (pendingDigest.CCompare(archiveDigest)) pendingDigest.Clear();
                else {
                    memcpy(second, w.WOdigest, sizeof second);
                    flags |= 0x40;
                }
            }
        }
        if (noReopen) flags |= 0x80;
        if (reopen) flags |= 0x10;
        // A file with skipDigest goes the sequential way, because Queue has no argument for that
        // digest.
        if (parallel && skipDigest.IsEmpty()) {
            DmrRev queued = target;
            if (flags & 0x20) memcpy(queued.REdigest, row.headDigest, sizeof queued.REdigest);
            if (utf8Old) flags &= ~0x60;
            // True means that the file travels with the batch and needs no message of its own.
            // False without an error falls through to client-SendFile below.
            if (planner->Queue(queued, flags, w.WOtype, w.WOcfile, w.WOhrev,
                               DmvDigest::IsSet(second) ? second : nullptr, e)) {
                rh->ClearSend();
                continue;
            }
            if (e->Test()) return;
        }
        rh->SetVar("path", local);
        rh->SetVar("type", DmvFileType::Fmt(w.WOtype));
        if (!utf8Old) {
            if (pendingDigest.Length()) rh->SetVar("pendingDigest", pendingDigest);
            if (serverDigest.Length()) rh->SetVar("serverDigest", serverDigest);
        }
        if (noReopen) rh->SetPerms(w.WOtype, 0);
        if (reopen) rh->SetVar("reopen");
        if (skipDigest.Length()) rh->SetVar("skipDigestCheck", skipDigest);
        StrBuf depotRec, workRec, bound;
        GetSchemas().rev->Pack(&target, depotRec);
        GetSchemas().working->Pack(&w, workRec);
        // depotRec was packed from target, so it names the staging revision and the client's
        // content does not land on the shelf's present archive. dmShelveOpen builds the binding
        // again from the returned values and refuses the transfer if they differ.
        RhShelveTransferBinding(depotRec, handle, shelved, bound);
        rh->SetFunc2("dm-Transfer", 0, nullptr, &bound);
        rh->SetVar("handle", handle);
        rh->SetVar("shelved", shelved);
        rh->SetVar("depotRec", depotRec);
        rh->SetVar("workRec", workRec);
        // These name the server functions that the client calls back: one to open the transfer,
        // one for the chunks, and one each to confirm or decline the file.
        rh->SetVar("open", "dm-ShelveOpen");
        rh->SetVar("write", "lbr-WriteFile");
        rh->SetVar("confirm", "dm-SubmitFile");
        rh->SetVar("decline", "lbr-ForsakeFile");
        rh->SetCharset(w);
        rh->InvokeWithReply("client-SendFile");
    }
    // Queued files go out together once the loop is over. A failed flush counts as one failure,
    // and the sequential transfers are still waited for before the abort.
    if (parallel && planner->Queued()) {
        Error fe;
        planner->Flush(&fe);
        if (fe.Test()) {
            rh->ReportError(&fe);
            failures++;
        } else {
            planner->SetVariables(rh);
            if (!rh->appName.IsEmpty()) rh->SetVar("app", rh->appName);
            rh->SetFunc2("dm-SubmitXferFail", 0, nullptr, &handle);
            rh->SetVar("handle", handle);
            rh->SetVar("confirm", "dm-SubmitXferFail");
            rh->InvokeFlowControlled("client-ReceiveFiles");
        }
    }
    // Replies still under way must be in before the result is judged. A transfer that fails late
    // puts its error on the handle, and AnyErrors would miss it if asked earlier.
    rh->WaitFlowAcks();
    RhSubmitBatchFlush(rh, e);
    if (e->Test()) return;
    if (failures) {
        e->Set(AbortMessage()) << change;
        return;
    }
    if (rh->Handles().AnyErrors(handle)) {
        Error x;
        x.Set(MsgUserSubmit::NotTransferred);
        rh->ReportError(&x);
        e->Set(AbortMessage()) << change;
    }
}

// Returns how many client files have no stored archive, or 0 when nothing was queued. Each missing
// file is reported and one abort is set in e, so the caller can rely on the result alone.
int Shelver::VerifyParallelTransfers(Error *e) {
    if (!planner || !planner->Enabled() || !planner->Queued()) return 0;
    int missing = 0;
    for (const DmpShelve &row : data->Rows()) {
        const DmAction a = row.rev.REaction;
        if (row.source != DmpShelve::FromClient || row.shelveAction == DmpShelve::Remove || DmActionDeletes(a))
            continue;
        if (leaveUnchanged && DmShelveData::IsUnchanged(row)) continue;
        DmrRev target = row.rev;
        if (row.stagingArev.Length()) target.REarev.Set(row.stagingArev);
        Error le;
        std::unique_ptr<Lbr> lbr(rh->OpenLbrFile(target, Rh::KEYWORDS_NONE, Rh::ACCESS_SUBMIT, &le));
        if (!lbr || le.Test() || !lbr->Exists()) {
            Error f;
            f.Set(MsgForward::TransferFailed) << target.REafile;
            rh->ReportError(&f);
            missing++;
        }
    }
    if (missing) e->Set(AbortMessage()) << change;
    return missing;
}

// Tells whether a row may be written. Removals, deletes, shared archives and unchanged files need
// no new content. For the rest the archive must exist, under the staging revision if there is one
// and under the final revision otherwise.
bool Shelver::ContentArrived(const DmpShelve &row) {
    if (row.source != DmpShelve::FromClient && row.source != DmpShelve::ServerCopy) return true;
    if (row.shelveAction == DmpShelve::Remove || DmActionDeletes(row.rev.REaction)) return true;
    if (leaveUnchanged && DmShelveData::IsUnchanged(row)) return true;
    Error le;
    const StrPtr &arev = row.stagingArev.Length() ? row.stagingArev : row.rev.REarev;
    std::unique_ptr<Lbr> lbr(rh->services->MakeLbr(row.rev.REafile, arev, row.rev.REatype, &le));
    if (!le.Test() && lbr->Exists()) return true;
    // Nothing new came for an update: the shelf keeps its content, which
    // must be what the client has.
    return row.stagingArev.Length() && !DmvDigest::Differs(row.opened.WOdigest, row.shelved.WOdigest);
}

// Writes the shelf under the final pass's locks. For each row the old shelved rows go first, then
// staged content takes its final place, and then the working, resolve and revision rows are put.
// The loop must go through data->Next, because NextResolve yields the resolves of the row that
// Next is on.
void Shelver::WriteShelf(Error *e) {
    Dm *dm = rh->dm;
    // No row is written unless every file's content is there.
    int missing = 0;
    for (const DmpShelve &row : data->Rows()) {
        if (ContentArrived(row)) continue;
        Error f;
        f.Set(MsgForward::TransferFailed) << row.rev.REafile;
        rh->ReportError(&f);
        missing++;
    }
    if (missing) {
        e->Set(AbortMessage()) << change;
        return;
    }
    data->Rewind();
    while (DmpShelve *at = data->Next()) {
        DmpShelve &row = *at;
        if (e->GetSeverity() > E_INFO) return;
        bool changed = true;
        // An unchanged file that is already on the shelf just loses its mark. With replace it goes
        // on with changed false, so its old rows are deleted below and no new ones are written.
        if (leaveUnchanged && DmShelveData::IsUnchanged(row)) {
            if (row.shelveAction == DmpShelve::Update) {
                row.shelved.WOislocked = 0;
                dm->PutShelvedWorking(row.shelved, e);
            }
            row.unchanged = 1;
            if (!replace) continue;
            changed = false;
        }
        if (row.shelveAction != DmpShelve::Add) {
            if (row.shelved.WOtraitlot) {
                int set = row.shelved.WOtraitlot;
                // A failure to drop the old attributes is kept in its own Error and does not stop
                // the shelve.
                Error te;
                dm->UpdateTraits(set, 2, nullptr, nullptr, 0, row.shelved.WOdfile, &te);
            }
            dm->DelShelvedWorking(row.shelved, row.shelveAction == DmpShelve::Update, e);
            DmrRev old;
            DmrRev::SetFromWorking(old, row.shelved);
            if (!e->Test()) dm->DelShelvedRev(old, e);
        }
        // Removals and replaced unchanged files are finished here: their old rows are gone and
        // nothing new is stored.
        if (e->Test() || !changed || row.shelveAction == DmpShelve::Remove) continue;

        // The content written apart takes the old one's place now.
        if (row.stagingArev.Length() && row.source != DmpShelve::NoContent) {
            std::unique_ptr<Lbr> from(rh->services->MakeLbr(row.rev.REafile, row.stagingArev, row.rev.REatype, e));
            std::unique_ptr<Lbr> to;
            // There may be no staged archive: ContentArrived also accepts an update whose content
            // equals the shelf's. The archive already in place is then kept as it is.
            if (!e->Test() && from->Exists()) {
                to.reset(rh->services->MakeLbr(row.rev.REafile, row.rev.REarev, row.rev.REatype, e));
                if (!e->Test()) Lbr::Copy(to.get(), from.get(), e);
                // The content is in its final place by now, so a staged copy that cannot be
                // deleted is no reason to fail.
                Error de;
                if (!e->Test()) from->Delete(&de);
            }
            if (e->Test()) return;
        }
        // The shelved row is the opened row moved to the shelf: its client is the change number as
        // text, so for change 1234 WOclient becomes 1234, and its client file is the path that
        // ShelfFile builds.
        DmrWorking s = row.opened;
        DmShelveData::ShelfFile(change, s.WOdfile, s.WOcfile);
        s.WOclient.Clear();
        s.WOclient << change;
        s.WOislocked = 0;
        DmrRev &rev = row.rev;
        // A lazy copy whose opened row has no digest keeps the digest and size that the plan put
        // into rev; copying the unset ones would lose them.
        if (row.source != DmpShelve::LazyCopy || DmvDigest::IsSet(s.WOdigest)) {
            memcpy(rev.REdigest, s.WOdigest, sizeof rev.REdigest);
            rev.REsize = s.WOsize;
        }
        rev.REmodtime = s.WOmodtime;
        rev.REdate = (int)time(nullptr);
        // UpdateTraits may change set, so the result is stored in both rows; they have to name the
        // same attributes.
        if (s.WOtraitlot) {
            int set = s.WOtraitlot;
            dm->UpdateTraits(set, 1, nullptr, nullptr, 0, s.WOdfile, e);
            if (!e->Test()) s.WOtraitlot = rev.REtraitlot = set;
        }
        if (!e->Test()) dm->PutShelvedWorking(s, e);
        // The error test comes first, so no further resolve is read after a failure. Each resolve
        // must point at the shelf path, as the working row does, to be found with it.
        while (const DmpShelveResolve *res = e->Test() ? nullptr : data->NextResolve()) {
            DmrResolve r = res->resolve;
            r.RStfile.Set(s.WOcfile);
            dm->PutShelvedResolve(r, e);
        }
        if (!e->Test()) dm->PutShelvedRev(rev, e);
    }
    // Staged content has reached its final place, so a later failure has nothing to drop.
    staged = false;
}

// Marks a transfer still pending for this archive as done. It applies only to a server with local
// opens, is skipped in replication modes 3 and -1, and leaves a lazy revision alone, whose archive
// is not its own.
void Shelver::ClearTransferStatus(const DmrRev &rev, LbrStatus &status, Error *e) {
    const int mode = rh->settings->GetLbrReplicationMode();
    if (!rh->settings->HasService(ServerSettings::SVC_LOCAL_OPENS) || mode == 3 || mode == -1 || (rev.REalazy & 1))
        return;
    LbrStatusEntry entry;
    entry.file.Set(rev.REafile);
    entry.rev.Set(rev.REarev);
    entry.type = 0xffff;
    if (status.TransferPending(entry, e)) status.Do(LS_DONE, entry, e);
    // Runs also when the look-up fails, so that the status table does not stay locked.
    status.Unlock();
}

// The archive event of a replaced shelf archive goes to the logs of user
// records as its five values; the journal is flushed before the archive
// goes, so that the logged removal never precedes the rows that made it.
void Shelver::LogReplacedArchive(const DmpShelve &row, Error *e) {
    // Kept in a named buffer because the values below only refer to their text, so it must live as
    // long as the event.
    const StrBuf type(StrNum(row.prevAtype));
    const StrRef action(row.shelveAction == DmpShelve::Update ? "replace" : "delete");
    StrRef values[5] = {StrRef(row.prevAfile), StrRef(row.prevArev), StrRef(type), StrRef("shelve"), action};
    RhUserLoggable event(rh, 5, values);
    if (rh->settings->NoServerLogAccepts(&event)) return;
    rh->settings->LogEvent(event);
    rh->dm->JournalFlush(e);
}

// Runs after the rows are written, so a shelve that fails earlier still has its old archives. A
// failed delete is reported and the loop goes on, since the shelf itself is already correct.
void Shelver::RemoveReplacedArchives(Error *e) {
    const StrPtr &root = rh->settings->AbsRoot();
    LbrStatus status(0, root.IsEmpty() ? nullptr : &root);
    for (const DmpShelve &row : data->Rows()) {
        if (e->GetSeverity() > E_INFO) break;
        {
            // A failure to read the status table costs no shelve.
            Error se;
            ClearTransferStatus(row.rev, status, &se);
            if (se.Test()) rh->LogError(&se);
        }
        if (row.unchanged && row.source == DmpShelve::FromClient) {
            // The client may have sent an unchanged file all the same; no
            // shelf row names what it wrote.
            const StrPtr &arev = row.stagingArev.Length() ? row.stagingArev : row.rev.REarev;
            Error le;
            std::unique_ptr<Lbr> sent(rh->services->MakeLbr(row.rev.REafile, arev, row.rev.REatype, &le));
            if (!le.Test() && sent->Exists()) sent->Delete(&le);
            rh->ReportIfError(&le);
        }
        // An added file replaces nothing, and an empty prevAfile means that no earlier archive is
        // known.
        if (row.shelveAction == DmpShelve::Add || !row.prevAfile.Length()) continue;
        // An unchanged update still uses its archive. Where replace wants it gone, ReportUnchanged
        // has already turned the action into Remove and this test does not hold.
        if (row.unchanged && row.shelveAction == DmpShelve::Update) continue;
        LogReplacedArchive(row, e);
        // New content may have been stored under the same name: if prevArev and REarev are both
        // 1.500 for the same file, deleting the old archive would delete the new content.
        if (row.shelveAction == DmpShelve::Update && !DmActionDeletes(row.rev.REaction) &&
            Same(row.prevAfile, row.rev.REafile) && Same(row.prevArev, row.rev.REarev))
            continue;
        Error le;
        std::unique_ptr<Lbr> old(rh->services->MakeLbr(row.prevAfile, row.prevArev, row.prevAtype, &le));
        if (!le.Test() && old->Exists()) old->Delete(&le);
        rh->ReportIfError(&le);
    }
    rh->LogStatusNotes(status);
}

// staged is cleared first, so a second call does nothing. The archive is looked for before it is
// deleted, since a transfer that broke off may have stored some files and not others.
void Shelver::DropStagedArchives() {
    if (!staged || !data) return;
    staged = false;
    for (const DmpShelve &row : data->Rows()) {
        if (!row.stagingArev.Length()) continue;
        Error le;
        std::unique_ptr<Lbr> lbr(rh->services->MakeLbr(row.rev.REafile, row.stagingArev, row.rev.REatype, &le));
        if (!le.Test() && lbr->Exists()) lbr->Delete(&le);
    }
}

// --- Promotion ----------------------------------------------------------------------

bool RhLockShelfOnCommit(Rh *rh, int change, Error *e) {
    rh->WaitFlowAcks();
    StrBufDict vars;
    vars.SetVar("change", change);
    int failed = 0;
    // The connection stays open, holding the commit server's shelf lock,
    // until the promotion has ended.
    rh->ForwardRequest(nullptr, "rmt-LockShelf", &rh->caller->ClientName(), 1, &failed, 0, e, &vars);
    // False without an error means that the commit server refused, so callers must test the result
    // and set their own message.
    return !e->Test() && !failed;
}

// Sends the change, its description and its fixes to the commit server. The fixes are first
// gathered in an array, so the table lock is gone before the remote call is made.
void RhShelfChangeToCommit(Rh *rh, int change, Error *e) {
    Dm *dm = rh->dm;
    DmrChange ch;
    if (!dm->GetChange(change, ch, 0, e)) return;
    DmrDesc desc;
    desc.DEkey = ch.CHkey;
    dm->GetDesc(desc, 0, e);
    if (e->Test()) return;
    DbArray fixes(*GetSchemas().fix);
    {
        DbLockSet ls(dm->Env());
        DbTable *t = ls.GetDb(TBL_FIXREV, DbLockSet::READ);
        if (!ls.Lock(e)) return;
        DmrFix pos;
        // The other key fields are at their lowest, so the scan starts at the first fix of this
        // change. For change 12 it takes the rows of 12 and ends at the first row of a higher
        // change.
        t->Key()->SetLowest(&pos);
        pos.FXchange = change;
        DbCursor c(t);
        c.Position(&pos);
        DmrFix f;
        while (c.Next(&f, e) && f.FXchange == change) {
            fixes.New(&f);
            // A fresh record for each read, so that no field of the previous fix is carried over.
            f = DmrFix();
        }
        if (e->Test()) return;
    }
    rh->services->AddChangeOnCommit(ch, desc, &fixes, 1, e);
}

bool RhPropagateShelf(Rh *rh, int change, const StrBufDict &extra, Error *e) {
    return RhPropagateClientShelf(rh, rh->caller->ClientName(), change, extra, e);
}

// Returns false for an error as well as for a refusal by the commit server. In the second case e
// may still be clear, so callers test the result and set a message themselves.
bool RhPropagateClientShelf(Rh *rh, const StrPtr &client, int change, const StrBufDict &extra, Error *e) {
    StrBufDict vars;
    vars.SetVar("change", change);
    if (rh->settings->GetReplicaFlags() & ServerSettings::RF_LBR_SHARED) vars.SetVar("sharedCache", "");
    for (int i = 0; i < extra.GetCount(); i++) vars.SetVar(extra.NameAt(i), extra.ValueAt(i));
    int failed = 0;
    rh->ForwardRequest(nullptr, "rmt-PropagateShelf", &client, 1, &failed, 0, e, &vars);
    // Closing the connections also gives up the shelf lock that RhLockShelfOnCommit left open with
    // them.
    rh->CloseMasterConnections();
    if (!e->Test() && !failed) return true;
    // Not promoted after all: the change says so here and on the commit
    // server.
    Error re;
    DmrChange ch;
    // Uses a separate Error, so the first failure stays in e and trouble with this repair is only
    // logged.
    if (rh->dm->GetChange(change, ch, 0, &re) && (ch.CHstatus & CH_PROMOTED)) {
        rh->dm->SetChangeShelved(change, 0, -1, &re);
        if (!re.Test()) RhShelfChangeToCommit(rh, change, &re);
    }
    if (re.Test()) rh->LogError(&re);
    return false;
}

bool Shelver::LockShelfOnCommit(Error *e) {
    const bool locked = RhLockShelfOnCommit(rh, change, e);
    // Set even when the lock failed, so the destructor closes the connection in either case.
    lockedOnCommit = true;
    if (!e->Test() && !locked) e->Set(AbortMessage()) << change;
    return !e->Test();
}

void Shelver::CopyChangeToCommit(Error *e) { RhShelfChangeToCommit(rh, change, e); }

// Copies the finished shelf to the commit server. If a delete has left no files, the variable
// delete names the change instead. The caller must already hold the shelf lock there and have sent
// the change itself.
bool Shelver::Promote(Error *e) {
    StrBufDict vars;
    if (del && !data->Remaining()) vars.SetVar("delete", change);
    if (parallelToCommit) {
        Error se;
        DmrServer own;
        const StrPtr &id = rh->settings->ServerId();
        // Without a known external address for this server the promotion goes on without parallel
        // transfer; trouble in the look-up is not raised.
        if (!id.IsEmpty() && rh->dm->GetServer(id, own, 0, &se) && !se.Test() && !own.SVexternalAddress.IsEmpty()) {
            vars.SetVar("parallelTarget", own.SVexternalAddress);
            vars.SetVar("peer", planner->Threads());
        }
    }
    const bool promoted = RhPropagateShelf(rh, change, vars, e);
    // RhPropagateShelf has closed the connections and with them the lock, so the destructor must
    // not close them again.
    lockedOnCommit = false;
    if (!promoted && !e->Test()) e->Set(AbortMessage()) << change;
    return promoted;
}

// Only sets variables; they go to the client with the message that is invoked next.
void Shelver::SetTaggedChange() {
    rh->SetVar("change", change);
    if (openFiles) rh->SetVar("openFiles", openFiles);
}

// --- The procedure -----------------------------------------------------------------

void Shelver::Shelve(int skipClientLocks, Error *e) {
    // The caller fills in change and the option fields before this runs, and reads the outcome
    // from e. A nonzero skipClientLocks leaves the workspace locks out, both when locking and when
    // unlocking.
    DmrChange ch;
    if (!rh->dm->GetChange(change, ch, 0, e)) return;
    onEdge = rh->settings->HasService(ServerSettings::SVC_LOCAL_OPENS);
    onCommit = rh->settings->HasService(ServerSettings::SVC_DISTRIBUTED_MASTER);
    if (!CheckChange(ch, e)) return;
    // Only a forced delete works on another workspace's shelf, and that workspace is then locked
    // along with the caller's.
    const bool otherClient = del && force && !Same(ch.CHclient, rh->caller->ClientName());
    const StrPtr *other = otherClient ? &ch.CHclient : nullptr;
    if (!LockEntities(skipClientLocks, other, e)) return;
    AnnounceShelving();
    if (!ValidationPass(e)) return;
    UnlockEntities(skipClientLocks, other);
    if (!ReadyToTransfer(e) || !Transfer(e)) {
        // The validation pass has marked the shelved rows, so leaving here must take the marks off
        // and drop what was staged.
        UnmarkShelvedFiles();
        return;
    }
    if (!FinalPass(e) || !SettleChange(e)) return;
    // Raised after SettleChange and not before, because a replace with nothing to shelve must
    // still empty the shelf.
    if (nothingShelved && !edgeSubmit && !promoteOnly) {
        e->Set(MsgUserShelve::NoFiles);
        return;
    }
    if (rh->locks) {
        Error ue;
        UnlockChange(&ue);
    }
    if (!del && runTriggers) {
        // The shelf is stored by now, so a failing commit trigger is reported but does not fail
        // the command.
        Error te;
        if (!RunTriggers(TrigShelveCommit, &te)) rh->ReportError(&te);
    }
    ReportShelved();
}

// The change is the caller's to shelve (or, forced, to delete the shelf
// of) and its shelf is not held by another server.
bool Shelver::CheckChange(const DmrChange &ch, Error *e) {
    // Besides the checks this settles hadShelf, promote, promoteOnly and shelfElsewhere, which
    // later steps read, so it has to run before AnnounceShelving.
    Dm *dm = rh->dm;
    DmCaller *caller = rh->caller;
    if (onEdge && del && (ch.CHstatus & CH_SUBMITTING)) {
        e->Set(MsgUserShelve::NotShelved) << FmtChangeTitle(change);
        return false;
    }
    // A forced delete skips the owner check below. For another user's change userShelve has
    // already asked for the PB_ADMIN right.
    if (del && force) {
        promote = (ch.CHstatus & CH_PROMOTED) != 0;
        hadShelf = (ch.CHstatus & CH_SHELVED) != 0;
    } else {
        if (del && (ch.CHstatus & CH_SHELF_OTHER)) {
            e->Set(MsgUserShelve::PreviouslySubmitted);
            return false;
        }
        // A state above 1 means that a shelf exists, and 3 that it is promoted. So state 2 sets
        // hadShelf and leaves promote as the option gave it, while state 3 turns promote on.
        int state = dm->CheckChangeOwner(change, clientOverride ? *clientOverride : caller->ClientName(),
                                         caller->user.USuser, e);
        if (e->Test()) return false;
        hadShelf = state > 1;
        promote = promote || state == 3;
        // Without a shelf there is nothing to promote, and -p then becomes an ordinary shelve of
        // the opened files.
        promoteOnly = promoteOnly && hadShelf;
    }
    if ((onEdge || onCommit) && !clientOverride) {
        StrBuf id(rh->settings->ServerId());
        if (dm->ShelfState(change, onCommit, &id, e) == 3) {
            e->Set(MsgChangeForm::NotLocal) << change;
            return false;
        }
        if (e->Test()) return false;
    }
    // The change says it is shelved, yet no shelved file is found here. ValidationPass then lets a
    // delete pass without complaining that it has nothing to remove.
    shelfElsewhere = hadShelf && (onEdge || onCommit) && !dm->HasShelvedFiles(change, e);
    if (e->Test()) return false;
    if (parallelAllowed && !del && planner) {
        if (!planner->Setup(parallelOptions.Length() ? &parallelOptions : nullptr, handle.Text(),
                            rh->clientLevel >= ClientLevels::ParallelSubmit,
                            edgeSubmit ? DmParallelSendData::SUBMIT : DmParallelSendData::SHELVE, e))
            return false;
    }
    return true;
}

// The workspace (and, deleting another's shelf, that one too) and the
// change are held while the files are checked.
bool Shelver::LockEntities(int skipClientLocks, const StrPtr *otherClient, Error *e) {
    // The order is the caller's workspace, then the other one, then the change. otherClient is
    // null unless a forced delete concerns another workspace.
    const StrRef clients("clients");
    if (!skipClientLocks && rh->locks) {
        rh->locks->Lock(clients, rh->caller->ClientName(), 1, e);
        if (!e->Test() && otherClient) rh->locks->Lock(clients, *otherClient, 1, e);
        if (e->Test()) return false;
    }
    return LockChange(e);
}

// Called before the triggers and the transfer, so that other commands need not wait for them. Its
// own Error keeps an unlock problem from failing the shelve.
void Shelver::UnlockEntities(int skipClientLocks, const StrPtr *otherClient) {
    if (!rh->locks) return;
    const StrRef clients("clients");
    Error ue;
    UnlockChange(&ue);
    if (!skipClientLocks) {
        rh->locks->Unlock(clients, rh->caller->ClientName(), 0, &ue);
        if (otherClient) rh->locks->Unlock(clients, *otherClient, 1, &ue);
    }
}

// Counts as success when the server has no lock manager, so callers need no test of their own.
bool Shelver::LockChange(Error *e) {
    if (!rh->locks) return true;
    StrBuf changeName;
    changeName << change;
    rh->locks->Lock(StrRef("change"), changeName, 1, e);
    return !e->Test();
}

// Unlike LockChange this does not test rh->locks; the callers do so first.
void Shelver::UnlockChange(Error *ue) {
    StrBuf changeName;
    changeName << change;
    rh->locks->Unlock(StrRef("change"), changeName, 0, ue);
}

// Must follow CheckChange, which can turn promote on, and come before ReadyToTransfer, which acts
// on pushToCommit.
void Shelver::AnnounceShelving() {
    // Promotion copies the shelf to the commit server.
    pushToCommit = onEdge && !clientOverride && !edgeSubmit &&
                   ((rh->settings->GetReplicaFlags() & ServerSettings::RF_LBR_SHARED) ||
                    Tunables::Get(TN_DM_SHELVE_PROMOTE) == 1 || promote);
    // A shelf to promote names its change only once the commit server
    // has locked it.
    if (!del && !quiet) {
        if (tagged) {
            if (!pushToCommit) SetTaggedChange();
        } else if (!promoteOnly) {
            Error info;
            info.Set(MsgUserShelve::Shelving) << change;
            rh->ReportError(&info);
        }
    }
}

// The files checked and marked as being shelved, under the command's
// locks. Deleting a shelf held elsewhere has nothing here to report.
bool Shelver::ValidationPass(Error *e) {
    // On success the rows stay marked and the table locks are free again. On failure neither marks
    // nor table locks are meant to remain.
    Prepare(1, e);
    if (e->GetSeverity() > E_INFO) return false;
    if (!(del && shelfElsewhere)) {
        ReportProblems(e);
        if (e->GetSeverity() <= E_INFO) ReportBrokenMoves(e);
    }
    if (e->GetSeverity() > E_INFO) {
        ReleaseLocks();
        return false;
    }
    if (data->LockProblems()) {
        ReleaseLocks();
        ReportLockConflicts(e);
        return false;
    }
    // The marks are set while the table locks are still held, so no other command can get between
    // the check and the mark.
    MarkShelvedFiles(1, e);
    ReleaseLocks();
    if (e->Test() || rh->IsTerminated()) {
        UnmarkShelvedFiles();
        return false;
    }
    return true;
}

// Between the passes, with no lock held: the triggers, and on an edge the
// commit server's lock of the shelf; then the change is held again.
bool Shelver::ReadyToTransfer(Error *e) {
    // The triggers come first, so a shelve that they refuse takes no lock on the commit server.
    if (runTriggers && !RunTriggers(del ? TrigShelveDelete : TrigShelveSubmit, e)) return false;
    if (rh->IsTerminated()) return false;
    if (planner && planner->Enabled() && !edgeSubmit) planner->CheckSize(data->Estimates(), true);
    if (pushToCommit && !LockShelfOnCommit(e)) return false;
    // The shelf is locked on the commit server now, so the change number that AnnounceShelving
    // held back can go out.
    if (pushToCommit && !del && !quiet && tagged) SetTaggedChange();
    // The lock's connection tells the commit server's level: from 44 on
    // it takes promoted files from this server's transmit connections.
    parallelToCommit = pushToCommit && !nothingShelved &&
                       !(rh->settings->GetReplicaFlags() & ServerSettings::RF_LBR_SHARED) && planner &&
                       planner->Enabled() && rh->MasterPeerLevel() >= ServerLevels::ParallelShelve;
    return LockChange(e);
}

bool Shelver::Transfer(Error *e) {
    if (!del) {
        RhSubmitReceiptsReset(rh, change);
        TransferFiles(e);
        if (planner && planner->Enabled() && planner->Queued()) {
            // The planner's task is cleared whether or not the transfer worked, and trouble in
            // doing so is not raised.
            Error ce;
            planner->ClearTask(&ce);
        }
        if (e->GetSeverity() > E_INFO || rh->IsTerminated()) return false;
    }
    // A stream spec behind its stream stops the shelve before any row.
    return StreamSpecCurrent(e);
}

// The shelf's rows written under the command's locks again.
bool Shelver::FinalPass(Error *e) {
    // Plans afresh from the tables as they are now, because they were unlocked during the
    // transfer. Missing files and new lock conflicts are looked for before WriteShelf changes the
    // first row.
    Prepare(0, e);
    if (e->GetSeverity() > E_INFO) return false;
    if (VerifyParallelTransfers(e)) {
        ReleaseLocks();
        UnmarkShelvedFiles();
        return false;
    }
    if (data->LockProblems()) {
        ReleaseLocks();
        UnmarkShelvedFiles();
        ReportLockConflicts(e);
        return false;
    }
    WriteShelf(e);
    // Must come after WriteShelf, which finds the unchanged rows, and before
    // RemoveReplacedArchives, which goes by the actions changed here.
    if (e->GetSeverity() <= E_INFO && leaveUnchanged) ReportUnchanged(e);
    ReleaseLocks();
    if (e->GetSeverity() > E_INFO) {
        UnmarkShelvedFiles();
        return false;
    }
    return true;
}

// The stream spec, the change's shelved state, the archives the shelf no
// longer needs, and on an edge the copy to the commit server.
bool Shelver::SettleChange(Error *e) {
    // The rows are written by now, and the order of the rest matters. The change's state is set
    // before old archives are deleted, and promotion comes last, when the shelf is complete on
    // this server.
    Dm *dm = rh->dm;
    // An edge submit's shelve is quiet: the commit server tells of the
    // spec it saves.
    if (ShelveStreamSpec(e) && !quiet) {
        Error info;
        info.Set(MsgUserStreams::Shelved) << rh->caller->client.DOstream;
        rh->ReportError(&info);
    }
    if (e->GetSeverity() > E_INFO) return false;
    // Only says that the shelf may be empty, which saves a look-up in the usual case. A delete
    // that leaves 3 files keeps anyLeft true at once; one that leaves 0 has HasShelvedFiles
    // decide.
    const bool emptied = (del && !data->Remaining()) || (nothingShelved && replace) || (nothingShelved && !hadShelf);
    // Whether anything is left in the shelf decides the change's state.
    bool anyLeft = true;
    if (emptied) anyLeft = dm->HasShelvedFiles(change, e) > 0;
    if (e->Test()) return false;
    dm->SetChangeShelved(change, !anyLeft, pushToCommit || onCommit ? 1 : 0, e);
    if (e->Test()) return false;
    RemoveReplacedArchives(e);
    if (e->GetSeverity() > E_INFO) return false;
    // The shelved stream spec goes with the last file, or by itself when a delete is limited to
    // the spec with -As.
    if (!anyLeft || (del && doStream && !doFiles)) {
        dm->DeleteShelvedStreamTemplate(change, e);
        if (e->Test()) return false;
    }
    if (onEdge) {
        // The commit server keeps a copy of every change; a shelf is
        // promoted only onto a change it holds as this server has it.
        CopyChangeToCommit(e);
        if (e->Test()) return false;
        if (!nothingShelved && pushToCommit && !Promote(e)) return false;
    }
    return true;
}

// A tagged shelve prints nothing here, as SetTaggedChange has already given its change number. A
// delete reports in both modes.
void Shelver::ReportShelved() {
    if (quiet) return;
    if (del) {
        Error info;
        info.Set(MsgUserShelve::Deleted) << change;
        if (data->Remaining()) info << data->Remaining();
        rh->ReportError(&info);
    } else if (!tagged) {
        Error info;
        info.Set(promoteOnly ? MsgUserShelve::Promoted : MsgUserShelve::Shelved) << FmtChangeTitle(change);
        rh->ReportError(&info);
    }
}

// --- The command -------------------------------------------------------------------

namespace {

// Numbered from RhLong::Own, to keep these options apart from the long forms that stand for a
// letter.
enum : int { Parallel = RhLong::Own, Stream };

// The long options; --stream is taken and has no effect.
constexpr RhLong kShelveLongForms[] = {
    {"--parallel", Parallel, RhLong::Value},
    {"--stream", Stream, RhLong::Value},
    {"--change", 'c', RhLong::Letter, true},
    {"--delete", 'd', RhLong::Letter},
    {"--force", 'f', RhLong::Letter},
    {"--input", 'i', RhLong::Letter},
    {"--replace", 'r', RhLong::Letter},
    {"--promote", 'p', RhLong::Letter},
    {"--shelve-options", 'a', RhLong::Letter, true},
};

// Checks shared by both ways into the command, made before any work is done. False means stop. The
// caller and dm are tested for null here because the lines after use them without a test.
bool Gate(Rh *rh, bool clientRequired, Error *e) {
    if (rh->settings->GetReplicaFlags()) {
        rh->InitCaller(e, clientRequired ? 1 : 0);
        if (e->Test()) return false;
    }
    if (rh->CheckService(SVCF_META_RW | SVCF_ARCHIVE_RW | SVCF_OWN_WORKSPACE, e)) return false;
    rh->CheckAccess(Rh::GATE_CLIENT, 0, e);
    if (e->Test()) return false;
    if (!rh->caller || !rh->dm) {
        e->Set(MsgServer::IllegalUsage);
        return false;
    }
    rh->services->CheckDiskSpace(DmServices::FS_ROOT | DmServices::FS_JOURNAL, 0, e);
    if (e->Test()) return false;
    // A graph workspace shelves nothing; a forced delete of a shelf names
    // no workspace of its own.
    if (clientRequired && (rh->caller->client.DOoptions & DmCaller::CLIENT_GRAPH)) {
        e->Set(MsgUserShelve::NotSupported);
        return false;
    }
    return true;
}

// A warning (the stream spec out of date) is told and ends the command as
// a success does; a failure goes back to the dispatcher.
void EndCommand(Rh *rh, Error *e) {
    if (e->GetSeverity() == E_WARN) rh->ReportError(e);
    if (e->GetSeverity() <= E_INFO) rh->Release(e);
}

}   // namespace

// With -c the change exists and a Shelver runs at once. Without it the options travel with the
// change form, and dmShelveChange goes on once the form is saved. Usage errors are found before
// Gate checks the service and access.
void userShelve(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs args(rh);
    if (!args.Parse(kShelveLongForms, RhArgs::OtherLong::Usage, "a:A.ic:dfpr", Options::ANY, MsgUserShelve::Usage, e))
        return;
    StrBuf parallelText;
    const bool parallelGiven = args.Taken(Parallel) != nullptr;
    if (parallelGiven) parallelText.Set(*args.Taken(Parallel));
    const Options &o = args.opts;
    const int argc = args.argc;
    StrPtr *argv = args.argv;

    const bool force = o['f'] != nullptr;
    const bool del = o['d'] != nullptr;
    // -d sets replace as well, so tests that mean the option -r itself look at o['r'].
    const bool replace = o['r'] != nullptr || del;
    // Promotion is an act of a server with local opens. On a distributed master -p is accepted
    // below but promote stays false.
    const bool promote = o['p'] && rh->settings->HasService(SvcLocalOpens);
    if (o['p'] && del) {
        e->Set(MsgUserShelve::Usage);
        return;
    }
    int doFiles = 1, doStream = 1;
    if (o['A']) {
        doFiles = doStream = 0;
        for (int i = 0; const StrPtr *a = o.GetValue('A', 0, i); i++)
            for (const char *p = a->Text(); *p; p++) {
                if (*p == 'f') doFiles = 1;
                else if (*p == 's') doStream = 1;
                else {
                    e->Set(MsgUserShelve::Usage);
                    return;
                }
            }
        // Without -d the letters must include f, and with -d they must include s. So -As alone is
        // refused for a shelve, and -Af alone for a delete.
        if ((del && !doStream) || (!doFiles && !del)) {
            e->Set(MsgUserShelve::Usage);
            return;
        }
    }
    int leaveUnchanged = 0;
    if (o['a']) {
        if (del) {
            e->Set(MsgUserShelve::UsageC);
            return;
        }
        int options = 0;
        DmvParseShelveOptions(options, *o['a'], e);
        if (e->Test()) return;
        leaveUnchanged = (options & OptLeaveUnchanged) != 0;
    }
    if (o['p'] && !rh->settings->HasService(SvcLocalOpens) && !rh->settings->HasService(SvcDistributedMaster)) {
        e->Set(MsgUserOpened::DistributedOnly);
        return;
    }
    if (parallelGiven) {
        // This planner only parses the text and is thrown away, so a bad --parallel value fails
        // before the change form opens or a file is locked.
        DmParallelSendData check(rh->dm, true);
        check.ParseOptions(&parallelText, e);
        if (e->Test()) return;
    }

    if (o['c']) {
        if (o['i'] || (o['r'] && (del || force))) {
            e->Set(o['i'] ? MsgUserShelve::UsageI : MsgUserShelve::UsageC);
            return;
        }
        // -r replaces the whole shelf, so it cannot be combined with a list of files.
        if (replace && !del && argc) {
            e->Set(MsgUserShelve::UsageR);
            return;
        }
        int change = 0;
        DmvParseChange(change, *o['c'], e);
        if (e->Test()) return;
        const bool forcedDelete = del && force;
        if (!Gate(rh, !forcedDelete, e)) return;
        DmRight permission = PB_OPEN;
        // Deleting the shelf of another user's change needs the admin right on its files; for
        // one's own change PB_OPEN is enough.
        if (forcedDelete) {
            DmrChange ch;
            if (!rh->dm->GetChange(change, ch, 0, e)) return;
            if (!Same(ch.CHuser, rh->caller->user.USuser)) permission = PB_ADMIN;
        }
        Shelver s(rh, permission, argc, argc ? argv : nullptr, e);
        if (e->GetSeverity() > E_INFO) return;
        // -p without -f, -d, -r or files leaves the shelved content alone and just promotes it.
        // CheckChange drops this flag if no shelf exists.
        s.promoteOnly = promote && !force && !del && !replace && !argc;
        s.change = change;
        s.tagged = rh->TaggedRows();
        s.force = force;
        s.promote = promote;
        s.replace = replace;
        s.del = del;
        s.leaveUnchanged = leaveUnchanged;
        s.doStream = doStream;
        s.doFiles = doFiles;
        if (parallelGiven) s.parallelOptions.Set(parallelText);
        s.Shelve(0, e);
        EndCommand(rh, e);
        return;
    }

    // From here on there is no -c, and -r and -f need -i. Since replace includes -d, a delete
    // without a change number is refused here too.
    if (!o['i'] && (replace || force)) {
        e->Set(MsgUserShelve::UsageC);
        return;
    }
    if (o['i'] && (del || (o['r'] && force))) {
        e->Set(MsgUserShelve::UsageI);
        return;
    }
    if ((o['i'] && argc) || argc > 1) {
        e->Set(o['i'] ? MsgUserShelve::UsageI : MsgUserShelve::UsageFiles);
        return;
    }
    if (!Gate(rh, true, e)) return;
    // The flags travel as variables with empty values: dmShelveChange looks only at whether each
    // is present, so an option that is off must not be set at all.
    StrBufDict flow;
    if (rh->TaggedRows()) flow.SetVar("tag", "");
    if (force) flow.SetVar("doForce", "");
    if (promote) flow.SetVar("doPromote", "");
    if (replace) flow.SetVar("replace", "");
    if (doStream) flow.SetVar("doStream", "");
    if (doFiles) flow.SetVar("doFiles", "");
    if (leaveUnchanged) flow.SetVar("leaveUnchanged", "");
    if (parallelGiven) flow.SetVar("parallelOpts", parallelText);
    RhSpec spec(rh, RSK_SUBMIT);
    if (argc == 1) {
        spec.CheckAccess(PB_OPEN, e);
        if (e->Test() || !spec.FileArgs()) return;
        spec.FileArgs()->SetArg(&argv[0], 8, e);
        if (e->Test()) return;
    }
    spec.Edit(nullptr, o['i'] ? RSM_INPUT : RSM_EDIT, 0, PB_OPEN, "dm-ShelveChange", nullptr, nullptr, nullptr, &flow,
              0, e);
    // A form with nothing to edit raises no error of its own, so it is turned into one here.
    ChangeMgr *m = spec.GetChangeMgr();
    if (e->Test() || !m || !m->NothingToEdit()) return;
    e->Set(MsgUserShelve::NoDefaultFiles);
}

// Continues a shelve without -c when the client sends the form back. It saves the form through
// RhSpec and runs a Shelver for the saved change. No file arguments are passed on, so the
// selection follows the change.
void dmShelveChange(Rh *rh, Error *e) {
    StrPtr *func = rh->GetVar("func", e);
    if (e->Test()) return;
    StrBuf name(*func);
    // The function name is checked before any option variable is read, so a reply that fails the
    // check has no effect.
    rh->CheckFunc2(name.Text(), e);
    if (e->Test()) return;
    if (!rh->caller || !rh->dm) {
        e->Set(MsgServer::IllegalUsage);
        return;
    }
    if (rh->caller->client.DOoptions & DmCaller::CLIENT_GRAPH) {
        e->Set(MsgUserShelve::NotSupported);
        return;
    }
    const bool tag = rh->GetVar("tag") != nullptr;
    const bool force = rh->GetVar("doForce") != nullptr;
    const bool promote = rh->GetVar("doPromote") != nullptr;
    const bool replace = rh->GetVar("replace") != nullptr;
    const bool leave = rh->GetVar("leaveUnchanged") != nullptr;
    const bool doStream = rh->GetVar("doStream") != nullptr;
    const bool doFiles = rh->GetVar("doFiles") != nullptr;
    StrBuf parallel;
    const bool parallelGiven = rh->GetVar("parallelOpts") != nullptr;
    if (parallelGiven) parallel.Set(*rh->GetVar("parallelOpts"));
    RhSpec spec(rh, RSK_SUBMIT);
    // A warning from the form is told and ends the command as a success would. Other failures stay
    // in e.
    if (!spec.Update(e)) {
        if (e->GetSeverity() == E_WARN) {
            rh->ReportError(e);
            rh->Release(e);
        }
        return;
    }
    ChangeMgr *m = spec.GetChangeMgr();
    int change = m ? m->SavedChange() : 0;
    // A change of 0 means that the form saved none, so the command ends without shelving and
    // without an error.
    if (!change) {
        rh->Release(e);
        return;
    }
    Shelver s(rh, PB_OPEN, 0, nullptr, e);
    if (e->GetSeverity() > E_INFO) return;
    s.change = change;
    s.tagged = tag;
    s.force = force;
    s.promote = promote;
    s.replace = replace;
    s.leaveUnchanged = leave;
    s.doStream = doStream;
    s.doFiles = doFiles;
    if (parallelGiven) s.parallelOptions.Set(parallel);
    s.Shelve(0, e);
    EndCommand(rh, e);
}

// Opens the server side of one file transfer that TransferFiles asked for. The binding is built
// again from the returned values and must match before the transfer handle is opened.
void dmShelveOpen(Rh *rh, Error *e) {
    StrPtr *depotRec = rh->GetVar("depotRec", e);
    StrPtr *handle = e->Test() ? nullptr : rh->GetVar("handle", e);
    if (e->Test()) return;
    StrPtr *shelvedVar = rh->GetVar("shelved");
    StrBuf bound;
    RhShelveTransferBinding(*depotRec, *handle, shelvedVar ? *shelvedVar : StrRef(""), bound);
    rh->CheckFunc2("dm-Transfer", &bound, e);
    if (e->Test()) return;
    rh->OpenTransferHandle(e);
    if (e->Test()) return;
    // A shelve's limit is judged by what arrives: past it the rest is not
    // stored, and the confirmation refuses the file.
    if (!shelvedVar || *shelvedVar != "edgeSubmit") RhBoundTransferHandle(rh, Tunables::Get(TN_DM_SHELVE_MAXSIZE));
    StrPtr *fileSize = rh->GetVar("fileSize");
    // Space is checked only for larger files: 2000000 bytes pass without a look, 2000001 do not.
    // Without a fileSize from the client there is no check.
    if (fileSize && rh->services && fileSize->Atoi64() > 2000000) {
        Error space;
        rh->services->CheckDiskSpace(DmServices::FS_DEPOTS, fileSize->Atoi64(), &space);
        // A lack of space fails this file's transfer handle and leaves e clear, so it is not
        // raised as an error of this call.
        if (space.Test()) RhFailTransferHandle(rh, space);
    }
}
