// "integrate" (and "integ"), "copy" and "merge": open target files for
// integration from a source. The options become the integrate state, each
// group of file arguments gets its integrate procedure (dmc/integ), and
// every file the procedure decides on is delivered, deleted, made
// writable or left as it is in the workspace, recorded through the
// client's "dm-IntegFile" confirmation, the integration batch or a
// pending resolve row, and reported.
#include "server/integ/userintegrate.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/forms/dmjob.h"
#include "dm/ident/dmprotect.h"
#include "dm/streams/dmstream.h"
#include "dmc/integ/dmintegdata.h"
#include "dmc/integ/dmistat.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabnumbers.h"
#include "server/files/msguseropen.h"
#include "server/frame/dispatch.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhbatch.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serverlocks.h"
#include "server/graph/usergraphmerge.h"
#include "server/graph/usergraphopen.h"
#include "server/integ/msguserinteg.h"
#include "server/integ/msguserinterchanges.h"
#include "server/submit/userpopulatemsg.h"
#include "support/options.h"
#include "support/protolevels.h"
#include "support/tunables.h"

namespace {

struct Usages {
    const ErrorId *general, *branch, *stream;
};

// Copy is tested first, so it wins if both flags are set. The tables are static, so the reference
// stays valid after the call.
const Usages &UsagesOf(int isCopy, int isMerge) {
    static const Usages integ = {&MsgUserInteg::UsageInteg, &MsgUserInteg::UsageIntegBranch,
                                 &MsgUserInteg::UsageIntegStream};
    static const Usages copy = {&MsgUserInteg::UsageCopy, &MsgUserInteg::UsageCopyBranch,
                                &MsgUserInteg::UsageCopyStream};
    static const Usages merge = {&MsgUserInteg::UsageMerge, &MsgUserInteg::UsageMergeBranch,
                                 &MsgUserInteg::UsageMergeStream};
    return isCopy ? copy : isMerge ? merge : integ;
}

// An option with no short letter, so it is asked for through args.Taken and not through the option
// table.
enum : int { BypassLock = RhLong::Own };

// The long options of integrate, copy and merge.
const RhLong integLongs[] = {
    {"--bypass-exclusive-lock", BypassLock, RhLong::Flag},
    {"--branch", 'b', RhLong::Letter, true},
    {"--reverse", 'r', RhLong::Letter},
    {"--change", 'c', RhLong::Letter, true},
    {"--source-file", 's', RhLong::Letter, true},
    {"--delete-flags", 'D', RhLong::Letter, true},
    {"--integ-flags", 'R', RhLong::Letter, true},
    {"--output-flags", 'O', RhLong::Letter, true},
    {"--keep-have", 'h', RhLong::Letter},
    {"--bypass-flow", 'F', RhLong::Letter},
};
const int integCodes[] = {'m', 'P', 'n', 'q', 'S', 'v', 'f', LO_FROM, LO_EXISTS};

// A missing or empty value passes. For "ist", the value "si" is accepted and "sx" fails at the x.
// The loops in userIntegrate that turn letters into bits rely on this check.
bool OnlyLetters(const StrPtr *v, const char *allowed) {
    if (!v) return true;
    for (const char *p = v->Text(); *p; p++)
        if (!strchr(allowed, *p)) return false;
    return true;
}

// An unloaded task stream counts as a task stream in all the checks here.
bool Task(int type) { return type == ST_TASK || type == ST_UNLOADED_TASK; }

enum { OPT_MERGEANY = 0x10 };

// Empties the buffer first, so the same one can be packed again after the row changes, as PerFile
// does with workRec.
void Packed(const DbRecord &layout, const void *row, StrBuf &out) {
    out.Clear();
    layout.Pack(row, out);
}

}   // namespace

// Copy and merge with a stream: the stream's flow rules allow the
// direction and the command, and a copy does not go over merges still
// owed the other way. keep is set when a task stream is the copy's source.
bool RhInteg::FlowChecks(Rh *rh, DmFileArgs &source, DmFileArgs &target, bool &keep, Error *e) {
    StrBuf stream, parent;
    RhExpandStreamName(rh, *streamName, stream);
    if (parentName) RhExpandStreamName(rh, *parentName, parent);
    // Null means that no parent was named, and the stream's own parent applies.
    const StrPtr *given = parentName ? &parent : nullptr;
    // Without reverse the flow runs from the stream up to its parent; with reverse it runs from
    // the parent down to the stream.
    const int up = reverse ? 0 : 1;
    // Bypassing skips the rules but not the question of keep. The source of a copy is the stream
    // itself or, with reverse, the named parent or the stream's own, so that stream is read to see
    // whether it is a task stream.
    if (bypassFlow) {
        if (!isCopy) return true;
        DmrStream st;
        if (!rh->dm->GetStream(stream, st, 2, e)) return false;
        if (reverse && !rh->dm->GetStream(given ? *given : (const StrPtr &)st.STparent, st, 2, e)) return false;
        keep = Task(st.STtype);
        return true;
    }
    DmIstatData status(source, target, nullptr, stream, given, up, reverse, 1, 0, 0, e);
    if (e->Test()) return false;
    const DmrStream &from = up ? status.stream : status.parent;
    const DmrStream &to = up ? status.parent : status.stream;
    // The configured flow is checked against the stream's own parent; naming another parent skips
    // this block. Virtual streams skip it too, as does a merge when the stream has OPT_MERGEANY.
    if (!status.parentGiven) {
        const bool mergeAny = isMerge && (status.streamSpec.DOoptions & OPT_MERGEANY);
        if (!status.virtualStream && !mergeAny) {
            if (status.none) e->Set(MsgUserInterchanges::NotConfigured) << stream;
            else if (isCopy && !status.copy) e->Set(MsgUserInteg::NeedsMerge) << stream;
            else if (isMerge && status.copy) e->Set(MsgUserInteg::NeedsCopy) << stream;
            if (e->Test()) return false;
        }
    }
    // A task stream goes to and from its own parent only.
    const bool ownParent = !status.parentGiven && Task(status.stream.STtype);
    // Two streams of equal type pass this test. If a parent was named and just one side is a task
    // stream, the flow is refused, and the message names the task stream.
    if ((Task(from.STtype) || Task(to.STtype)) && from.STtype != to.STtype && !ownParent) {
        e->Set(MsgUserInteg::TaskFlow) << (Task(from.STtype) ? from.STstream : to.STstream);
        return false;
    }
    // The caller adds this to keepTargets for the request, so it has to be set before the function
    // returns true.
    if (isCopy) keep = Task(from.STtype);
    if (isCopy) {
        // Merges still owed the other way would be lost under the copy.
        DmFileArgs swapped(rh->dm, rh->services, rh->caller, PB_READ, e);
        if (e->Test()) return false;
        swapped.SetArg(nullptr, 1, e);
        if (e->Test()) return false;
        // Asks the same status question with the arguments, direction and reverse flag all
        // swapped. Anything pending there means the copy is refused.
        DmIstatData back(swapped, source, nullptr, stream, given, !up, !reverse, 0, 0, 1, e);
        if (e->Test()) return false;
        if (back.pending) {
            e->Set(MsgUserInteg::CopyOverMerges) << stream;
            return false;
        }
    }
    return true;
}

RhInteg::RhInteg() {
    const int e = Tunables::Get(TN_DM_INTEG_ENGINE);
    // Tunable values other than 2 and 3 select engine 3, and the value 1 also turns indirect off.
    // So 2 gives engine 2 with indirect, 1 gives engine 3 without it, and 0 gives engine 3 with
    // it.
    engine = e == 2 || e == 3 ? e : 3;
    indirect = e != 1;
    tweaks = Tunables::Get(TN_DM_INTEG_TWEAKS);
    // The same bit that the letter u of -R sets, so the tunable turns it on for all runs.
    if (Tunables::Get(TN_DM_INTEG_UNDO)) integFlags |= 0x40;
}

// Runs one integration per argument or pair of arguments. The option fields must be filled in
// first. A bad argument is reported and skipped, while a failure after that ends the walk and
// leaves the error in e for the caller.
void RhInteg::Integrate(Rh *rh, int argc, StrPtr *argv, Error *e) {
    DmCaller *caller = rh->caller;
    // Overrides what the constructor took from the tunable.
    if (isCopy || isMerge) {
        indirect = 1;
        engine = 3;
    }
    // An older API gets the same bit as the letter o of -R. The bit for an older client below has
    // no letter.
    if (rh->apiLevel < ClientLevels::ResolveActions) integFlags |= 8;
    if (rh->clientLevel < ClientLevels::MoveActions) integFlags |= 0x10;
    if (rh->apiLevel >= ClientLevels::IntegResolves && isMerge) showResolves = 1;

    DmFileArgs source(rh->dm, rh->services, caller, PB_READ, e);
    if (e->Test()) return;
    DmFileArgs target(rh->dm, rh->services, caller, PB_OPEN, e);
    if (e->Test()) return;
    if (!preview) {
        rh->services->CheckDiskSpace(DmServices::FS_ROOT | DmServices::FS_JOURNAL, 0, e);
        if (e->Test()) return;
    }
    target.SetAltMessages();
    const StrPtr &client = caller->ClientName();
    const StrPtr &user = caller->user.USuser;
    // Ownership is checked before the client is locked and before any file is touched, so a
    // foreign change fails with nothing to undo.
    if (change) {
        rh->dm->CheckChangeOwner(change, client, user, e);
        if (e->Test()) return;
        rh->dm->LogChange(change);
    }
    if (rh->locks) {
        rh->locks->Lock(StrRef("clients"), client, 1, e);
        if (e->Test()) return;
    }
    // A separate error, because the run can go on without batches; the integrate procedure is then
    // owned locally.
    Error be;
    RhBatches *batches = RhBatches::Of(rh, &be);
    if (batches) {
        batches->integActive = true;
        batches->integFailures = 0;
    }

    static const StrRef everything("//...");
    const bool viewForm = branchName || streamName;
    int i = 0;
    // With a branch or stream each argument is a target, and no argument at all gives one round
    // over everything. Otherwise arguments go in pairs: four make the rounds (0,1) and (2,3), and
    // an odd one at the end is not used.
    while (viewForm ? (i < argc || (i == 0 && argc == 0)) : i + 1 < argc) {
        const StrPtr *sourceArg, *targetArg;
        DmFileArgs *limits;
        if (viewForm) {
            targetArg = argc ? &argv[i] : &everything;
            i++;
            // With a source file the named file is the source and also sets the limits; without
            // one the target argument limits the view and the source is left open.
            if (sourceFile) {
                sourceArg = sourceFile;
                source.SetArg(sourceArg, 8, e);
                if (!e->Test()) target.SetArg(targetArg, 4, e);
                limits = &source;
            } else {
                sourceArg = &everything;
                source.SetArg(nullptr, 1, e);
                if (!e->Test()) target.SetArg(targetArg, 8, e);
                limits = &target;
            }
        } else {
            sourceArg = &argv[i];
            targetArg = &argv[i + 1];
            i += 2;
            source.SetArg(sourceArg, 8, e);
            if (!e->Test()) target.SetArg(targetArg, 4, e);
            limits = &source;
            if (!e->Test() && (source.ArgPath().IsEmpty() || target.ArgPath().IsEmpty()))
                e->Set(MsgUserPopulate::EmptyPath) << (source.ArgPath().IsEmpty() ? *sourceArg : *targetArg);
        }
        int snapshot = 0;
        if (!e->Test()) snapshot = source.MaxCommitChange(e);
        // Errors in an argument itself are reported and cleared, so the next argument still gets
        // its turn.
        if (e->Test()) {
            if (e->GetSeverity() >= E_WARN) rh->ReportError(e);
            e->Clear();
            continue;
        }
        // Read after i has moved on: with four paired arguments i is 2 after the first round (3 >=
        // 4 fails) and 4 after the second, which is the last.
        const bool last = viewForm ? i >= argc : i + 1 >= argc;
        bool keepFromTask = false;
        if ((isCopy || isMerge) && streamName && !FlowChecks(rh, source, target, keepFromTask, e)) break;

        DmIntegRequest req;
        req.isCopy = isCopy;
        req.isMerge = isMerge;
        req.branch = branchName;
        req.stream = streamName;
        req.parent = parentName;
        // A source file asks for both directions, with or without reverse. Without one, exactly
        // one of the two is set: forward normally, reverse with -r.
        req.forward = !(reverse && !sourceFile);
        req.reverse = reverse || sourceFile;
        req.force = force;
        req.virtualBranch = virtualBranch;
        req.allowBaseless = allowBaseless;
        req.indirect = indirect;
        req.engine = engine;
        req.propagateType = propagateType;
        req.keepHave = keepHave;
        req.deleteFlags = deleteFlags;
        req.integFlags = integFlags;
        req.change = change;
        // Lockless reads: history as of the snapshot, and the procedure
        // built under the shared database lock.
        const bool lockless = Tunables::Get(TN_DB_PEEKING) >= 2;
        // A history change given by the user wins. Without one, lockless reading is pinned to the
        // snapshot taken above, so changes committed meanwhile don't enter the history.
        req.historyChange = lockless && !historyChange ? snapshot : historyChange;
        req.maxFiles = maxFiles;
        req.tweaks = tweaks;
        req.keepTargets = keepTargets || keepFromTask;
        req.taskStreamMode = !rh->dm->TaskStream().IsEmpty();
        req.bypassExclusive = bypassExclusive;
        req.locks = rh->locks;
        if (lockless && rh->locks) {
            rh->locks->LockDbShared(e);
            if (e->Test()) break;
        }
        auto owned = std::make_unique<DmIntegData>(source, *limits, target, req, e);
        // Unlocks even if building the procedure failed, with an error of its own so that the
        // failure in e is kept.
        if (lockless && rh->locks) {
            Error ue;
            rh->locks->UnlockDb(&ue);
        }
        // Ownership may move into the batches on the next line, so the work goes on through this
        // plain pointer. It is dead once drop has run; nothing may read data after that.
        DmIntegData *data = owned.get();
        if (batches) batches->SetProcedure("integdata", std::move(owned));
        auto drop = [&]() {
            if (batches) batches->SetProcedure("integdata", nullptr);
            else owned.reset();
        };
        // The limit applies to the number of files found, before any of them is sent to the
        // client.
        if (!e->Test()) caller->CheckLimit(4, (int64_t)data->results.size(), e);
        // A virtual stream can't be a target, and a task stream can be one only while the data
        // manager has a task stream set.
        if (!e->Test() && !data->targetStream.IsEmpty()) {
            DmrStream st;
            if (rh->dm->GetStream(data->targetStream, st, 2, e)) {
                if (st.STtype == ST_VIRTUAL) e->Set(MsgUserInteg::VirtualTarget);
                else if (Task(st.STtype) && rh->dm->TaskStream().IsEmpty())
                    e->Set(MsgUserInteg::TaskTarget) << data->targetStream;
            }
        }
        // Comes after all the checks, so a refused integration reserves nothing. From here on,
        // each way out of the round has to give back reservations that were not used.
        if (!e->Test() && !preview) data->LockExclusive(e);
        if (e->Test()) {
            drop();
            break;
        }

        bool flowSent = false;
        while (DmpIntegResult *row = data->Next()) {
            if (rh->IsTerminated()) break;
            if (PerFile(rh, *data, *row, flowSent)) break;
        }
        if (!e->Test() && !rh->IsTerminated()) {
            Error me;
            if (rh->apiLevel >= ClientLevels::IntegResolves && Tunables::Get(TN_DM_COPY_MOVEWARN)) {
                data->MoveSummary(&me);
                if (me.GetSeverity() >= E_WARN) rh->ReportError(&me);
                me.Clear();
            }
            // Uses the arguments as given, so the user sees the names that were typed. The
            // summary's error is separate from e and doesn't stop the walk.
            data->EmptySummary(*sourceArg, *targetArg, rh->apiLevel >= ClientLevels::CopyWording, &me);
            if (me.GetSeverity() >= E_WARN) rh->ReportError(&me);
            // A round that sent nothing under flow control skips the wait, except for the last
            // one, which collects whatever is still outstanding.
            if (flowSent || last) rh->WaitFlowAcks();
            // After the wait, because confirmations handled during it can still add to what is
            // written here.
            RhFlushIntegBatch(rh, 2, e);
            // Files the client could not open give their reservations back,
            // and so do those of a client that went while the last
            // acknowledgements were awaited.
            if (!data->exclusiveFiles.empty()) rh->services->CleanExclusiveLocks(data->exclusiveFiles, client, user);
            drop();
            if (e->Test()) break;
            continue;
        }
        // Failure or termination: what was acknowledged is written, the
        // exclusive reservations of files that were not opened go back.
        Error fe;
        // The wait comes first so that answers already on their way count as opened files; the
        // reservations are cleaned up after that. The flush has its own error, so the one that
        // ended the walk reaches the caller.
        rh->WaitFlowAcks();
        RhFlushIntegBatch(rh, 2, &fe);
        if (!data->exclusiveFiles.empty()) rh->services->CleanExclusiveLocks(data->exclusiveFiles, client, user);
        drop();
        break;
    }
    // No return lies between setting this flag and here; leave the loop with break so that it is
    // reset.
    if (batches) batches->integActive = false;
}

// One result row; true when the walk must stop.
bool RhInteg::PerFile(Rh *rh, DmIntegData &data, DmpIntegResult &row, bool &flowSent) {
    // Acts on the row, has it recorded, then reports it. Errors of a single row are reported and
    // the function returns false, so the next row follows. In a preview just the report is left.
    const int flag = row.openFlag;
    StrBuf local;
    Error le;
    if (!RhClientToLocal(rh, row.work.WOcfile, local, &le)) {
        // A path that can't be mapped ends the row, except under flag 24, where the name from the
        // working row is used as it is.
        if (flag != 24 && le.GetSeverity() >= E_WARN) {
            rh->ReportError(&le);
            return false;
        }
        local.Set(row.work.WOcfile);
    }
    const StrRef handle("integ");
    // Null unless the row has a move to resolve as well. Its resolve row then goes with the main
    // one through each of the ways of recording below.
    const DmpIntegMoveResolve *move = data.MoveRow(row);
    if (!preview) {
        Error fe;
        StrBuf workRec, integRec, integRec2;
        Packed(*GetSchemas().working, &row.work, workRec);
        Packed(*GetSchemas().resolve, &row.resolve, integRec);
        if (move) Packed(*GetSchemas().resolve, &move->resolve, integRec2);
        // A one-way message: the client is not asked to confirm, and the switch below records the
        // row through the batch.
        if (flag == IOF_CHMOD) {
            rh->SetVar("path", local);
            rh->SetFileType(row.work.WOtype, 0, 0);
            rh->SetPerms(row.work.WOtype, 1);
            rh->Invoke("client-ChmodFile");
        } else if (flag == IOF_DELETE_FILE) {
            rh->SendDeleteFile(0, local, handle, row.work.WOctype, &fe);
            // Returning here keeps a file that failed to go out from being confirmed or announced
            // as opened.
            if (rh->ReportIfError(&fe)) return false;
        } else if (flag == IOF_DELIVER || flag == IOF_SYNC_FIRST) {
            DmrRev &rev = row.rev;
            rh->SetDeliveryLbrType(rev);
            if (rh->UseFaultFile(rev)) {
                // The proxy's fault echoes the rows: the fault's token
                // covers them, and the confirmation's is bound to them.
                rh->AuditFile(rev, Rh::ACCESS_BRANCH, 1);
                rh->SetVar("path", local);
                rh->SetNoClobber(row.work.WOctype, 0);
                rh->SetPerms(rev.REtype, 0);
                rh->SetVar("handle", handle);
                rh->SetVar("workRec", workRec);
                rh->SetVar("integRec", integRec);
                if (move) rh->SetVar("integRec2", integRec2);
                rh->SetVar("confirm", "dm-IntegFile");
                rh->SetFileType(rev.REtype, 0, 0);
                rh->SetFaultFile(rev, &fe);
                if (rh->ReportIfError(&fe)) return false;
                if (Tunables::Get(TN_PROXY_DELIVER_FIX)) rh->InvokeFlowControlled("px-DeliverFile");
                else rh->Invoke("px-DeliverFile");
                flowSent = true;
            } else {
                // Not forced writable, as through a proxy: a branched file
                // stays as its type says after the submit, and a later
                // delete or sync must not meet it writable.
                rh->SendFile(0, 0, local, handle, rev, row.work.WOctype, Rh::ACCESS_BRANCH, &fe);
                if (rh->ReportIfError(&fe)) return false;
            }
            // Once delivered, the client's file has the type of the revision. The row is packed
            // again because the confirmation below is bound to workRec and must carry this type.
            row.work.WOctype = rev.REtype;
            Packed(*GetSchemas().working, &row.work, workRec);
        }
        // Three ways to record a row: the batch, when no file content is at stake; the client's
        // confirmation, when a file was sent or deleted; and a bare resolve row for
        // IOF_RESOLVE_ONLY. Other flags record nothing.
        switch (flag) {
        case IOF_VIRTUAL:
        case IOF_CHMOD:
        case IOF_IN_PLACE:
        case IOF_DELETE_NONE:
        case IOF_RESOLVE_RETYPE:
            RhAddIntegBatch(rh, row.work, row.resolve, move ? &move->resolve : nullptr, &fe);
            break;
        case IOF_DELETE_FILE:
        case IOF_DELIVER:
        case IOF_SYNC_FIRST:
            // Takes the same buffers that are sent as variables just below; changing one of them
            // in between would make the two disagree.
            RhSetIntegFunc2(rh, workRec, integRec, move ? &integRec2 : nullptr);
            rh->SetVar("handle", handle);
            rh->SetVar("workRec", workRec);
            rh->SetVar("integRec", integRec);
            if (move) rh->SetVar("integRec2", integRec2);
            rh->SetVar("confirm", "dm-IntegFile");
            rh->SetVar("decline", "dm-IntegFileFailed");
            rh->InvokeFlowControlled("client-Ack");
            flowSent = true;
            break;
        case IOF_RESOLVE_ONLY:
            rh->dm->PutResolve(row.resolve, rh->locks, &fe);
            // The move's row is written if the first one went in, so a failure doesn't leave it on
            // its own.
            if (!fe.Test() && move) rh->dm->PutResolve(move->resolve, rh->locks, &fe);
            break;
        default: break;
        }
        if (rh->ReportIfError(&fe)) return false;
    }

    const bool opening = DmIntegIsOpening(flag);
    // Tagged variables are for files being opened; other rows go to FileMessage even under tagged
    // output, and so does everything in quiet mode.
    if (rh->TaggedRows() && opening && !quiet) {
        const DmrResolve &rs = row.resolve;
        rh->SetVar("depotFile", row.work.WOdfile);
        rh->SetVar("clientFile", local);
        rh->SetVar("workRev", DmvFmtRev(row.work.WOwrev));
        rh->SetVar("action", DmvFmtAction(row.work.WOaction, rh->ActionTextLevel()));
        if (flag >= 34 && flag <= 36) rh->SetVar("otherAction", "sync");
        rh->SetVar("fromFile", rs.RSffile);
        rh->SetVar("startFromRev", DmvFmtRev(rs.RSsfrev));
        rh->SetVar("endFromRev", DmvFmtRev(rs.RSefrev));
        // The base is shown for four flags, and then just for a file whose action is ActInteg and
        // whose resolve row names a base.
        if (showBase && (flag == 32 || flag == 35 || flag == 37 || flag == 41) && !rs.RSbfile.IsEmpty() &&
            row.work.WOaction == ActInteg) {
            rh->SetVar("baseName", rs.RSbfile);
            rh->SetVar("baseRev", DmvFmtRev(rs.RSbrev));
        }
        if (!row.movedFrom.IsEmpty()) rh->SetVar("remappedFrom", row.movedFrom);
        if (showResolves) {
            // Numbers the pending kinds from 0. The base of a move shares the number of its kind:
            // if kind 4 comes second, the variables are resolveType1 and moveBase1.
            int n = 0;
            for (int kind : data.PendingKinds(row)) {
                StrBuf name;
                name << "resolveType" << n;
                rh->SetVar(name.Text(), DmIntegData::KindName(kind));
                if (kind == 4 && move) {
                    name.Clear();
                    name << "moveBase" << n;
                    rh->SetVar(name.Text(), move->resolve.RSbfile);
                }
                n++;
            }
        }
        rh->InvokeFlowControlled("client-FstatInfo");
        flowSent = true;
    } else {
        Error me;
        data.FileMessage(row, showBase, rh->ActionTextLevel(), quiet, &me);
        if (me.GetSeverity() != E_EMPTY) rh->ReportError(&me);
        if (showResolves && opening && !quiet) {
            for (int kind : data.PendingKinds(row)) {
                Error re;
                data.ResolveMessage(row, showBase, kind, &re);
                if (re.GetSeverity() != E_EMPTY) rh->ReportError(&re);
            }
        }
    }
    if (row.moveStatus && rh->apiLevel >= ClientLevels::IntegResolves && Tunables::Get(TN_DM_COPY_MOVEWARN)) {
        Error we;
        data.MoveWarning(row, &we);
        if (we.GetSeverity() != E_EMPTY) rh->ReportError(&we);
    }
    return false;
}

// Copies a change and its description under a new number and returns that number, or -1. Some
// failures, such as a missing data manager, return -1 without setting e, so test the result as
// well as the error.
int RhInteg::CloneChange(Rh *rh, int number, Error *e) {
    if (!rh->dm || !rh->services || !rh->caller) return -1;
    DmrChange row;
    if (!rh->dm->GetChange(number, row, 0, e) || e->Test()) return -1;
    DmrDesc desc;
    desc.DEkey = row.CHkey;
    if (!rh->dm->GetDesc(desc, 0, e) || e->Test()) return -1;
    // The number is taken after both reads have worked, so a change that can't be read uses none
    // up.
    const int fresh = rh->services->NextChange(0, e);
    if (e->Test() || fresh <= 0) return -1;
    // CHkey is the key the description is looked up by, so it has to change together with CHchange
    // and with DEkey below.
    row.CHchange = row.CHkey = fresh;
    row.CHstatus = 0;
    // The clone belongs to the caller and the caller's client, the same pair that Integrate passes
    // to CheckChangeOwner.
    row.CHuser.Set(rh->caller->user.USuser);
    row.CHclient.Set(rh->caller->ClientName());
    desc.DEkey = fresh;
    rh->dm->PutChange(row, &desc, e);
    return e->Test() ? -1 : fresh;
}

// Integrates the files of an existing change into a fresh copy of it. Returns -1 if there is no
// copy; after that it returns the new number even on error, so e has to be tested too.
int RhInteg::IntegrateChange(Rh *rh, const ChangeRecord &record, Error *e) {
    change = CloneChange(rh, record.change, e);
    if (change < 0 || e->Test()) return -1;
    StrBuf from, to("//...");
    // With the prefix //depot/a/... and change 12 the source becomes //depot/a/...@=12.
    from << record.pathPrefix << "@=" << record.change;
    StrBuf args[2];
    args[0].Set(from);
    args[1].Set(to);
    Integrate(rh, 2, args, e);
    // A failed integration leaves the fixes with the old change.
    if (e->Test()) return change;
    // The old change's fixes now belong to the new one.
    DmJobs::RenumberFixes(rh->dm, record.change, change, e);
    return change;
}

namespace {

// A graph workspace merges through the graph merge; it has no integrate
// or copy.
void HandToGraphMerge(Rh *rh, const StrPtr &func, Error *e) {
    // Every function name other than "user-merge" is refused in such a workspace.
    if (func == "user-merge") usergraphmerge(rh, e);
    else RefuseInGraphWorkspace(func, e);
}

}   // namespace

void userIntegrate(Rh *rh, Error *e) {
    rh->LoadLanguage();
    StrPtr *func = rh->GetVar("func", e);
    if (e->Test()) return;
    // The workspace's type decides before the options are read: the graph
    // merge has options of its own.
    rh->InitCaller(e, 0);
    if (e->Test()) return;
    if (rh->caller->client.DOoptions & DmCaller::CLIENT_GRAPH) {
        HandToGraphMerge(rh, *func, e);
        return;
    }
    RhInteg s;
    s.isCopy = *func == "user-copy";
    s.isMerge = *func == "user-merge";
    const Usages &usage = UsagesOf(s.isCopy, s.isMerge);

    const int wingui = rh->winGui;
    RhArgs args(rh);
    // Looked for before the options are parsed, because integLongs has no such option.
    if (s.isMerge && args.Names("--repo")) {
        HandToGraphMerge(rh, *func, e);
        return;
    }
    // Each command has its own letters: e belongs to copy alone, and the engine digits, C, D, R
    // and Z to integrate alone.
    const char *shortOpts = s.isCopy    ? "b:c:d:efFm#nP:qrs:S:v"
                            : s.isMerge ? "b:c:Fm#nO:P:qrs:S:"
                                        : "123b:dc:C:D:fhiIm#noO:P:qrR:s:S:tvZ#";
    if (!args.Parse(integLongs, integCodes, shortOpts, Options::ANY, *usage.general, e)) return;
    const bool bypass = args.Taken(BypassLock) != nullptr;
    const Options &o = args.opts;
    if (o['c']) {
        DmvParseChange(s.change, *o['c'], e);
        if (e->Test()) return;
    }
    if (o['C']) {
        DmvParseChange(s.historyChange, *o['C'], e);
        if (e->Test()) return;
    }
    // -P and the long form both name the parent, so they exclude each other. Once the letters are
    // checked here, the chains below can take the last letter of each set as their else case.
    if ((o['P'] && o[LO_FROM]) || !OnlyLetters(o['D'], "ist") || !OnlyLetters(o['O'], "br") ||
        !OnlyLetters(o['R'], "bdlosu")) {
        e->Set(*usage.general);
        return;
    }
    if (o['2']) s.engine = 2;
    if (o['3']) s.engine = 3;
    if (o['1']) s.indirect = 0;
    if (const StrPtr *d = o['D']) {
        // The letters add up: "it" gives 1 | 4 = 5, and all three give 7, the value that -d sets
        // below.
        for (const char *p = d->Text(); *p; p++) s.deleteFlags |= *p == 'i' ? 1 : *p == 's' ? 2 : 4;
    }
    // Replaces whatever -D gave. The test for -d comes later and so has the last word.
    if (wingui >= 1 && wingui <= 6) s.deleteFlags = 6;
    // Copy sets its own delete flags: its -d is a plain flag.
    if (o['d'] && !s.isCopy) s.deleteFlags = 7;
    if (const StrPtr *r = o['R']) {
        for (const char *p = r->Text(); *p; p++)
            s.integFlags |= *p == 's' ? 1 : *p == 'b' ? 2 : *p == 'd' ? 4 : *p == 'o' ? 8 : *p == 'l' ? 0x20 : 0x40;
    }
    s.preview = o['n'] != nullptr;
    s.quiet = o['q'] != nullptr;
    s.force = o['f'] != nullptr;
    s.virtualBranch = o['v'] != nullptr;
    s.bypassFlow = o['F'] != nullptr;
    // Force allows a missing base as well. The range here ends at 6 while the one for keepHave
    // below ends at 7, so the two are not interchangeable.
    s.allowBaseless = o['i'] || o['I'] || o['f'] || (wingui >= 1 && wingui <= 6);
    s.showBase = o['o'] || (o['O'] && strchr(o['O']->Text(), 'b'));
    s.showResolves = o['O'] && strchr(o['O']->Text(), 'r');
    s.keepHave = o['h'] || (wingui >= 1 && wingui <= 7);
    s.propagateType = o['t'] != nullptr;
    s.keepTargets = o['e'] || o[LO_EXISTS];
    // Without the tunable the option is accepted but has no effect.
    s.bypassExclusive = bypass && Tunables::Get(TN_FILETYPE_BYPASSLOCK) != 0;
    s.maxFiles = o['m'] ? o['m']->Atoi() : 0;
    if (o['Z']) s.tweaks = o['Z']->Atoi();
    s.branchName = o['b'];
    s.streamName = o['S'];
    s.parentName = o['P'] ? o['P'] : o[LO_FROM];
    s.sourceFile = o['s'];
    s.reverse = o['r'] != nullptr;

    // A preview asks for metadata reading alone; a real run also needs to write, to own the
    // workspace and to read the archives.
    if (rh->CheckService(s.preview ? SVCF_META_READ : SVCF_META_RW | SVCF_OWN_WORKSPACE | SVCF_ARCHIVE_READ, e)) return;
    rh->CheckAccess(Rh::GATE_CLIENT, 0, e);
    if (e->Test()) return;
    DmCaller *caller = rh->caller;
    // Refuses when bit 0x10000 is set and 0x100000 is not; with both set the client passes.
    if ((caller->client.DOoptions & 0x110000) == 0x10000) {
        e->Set(MsgUserOpen::ReadonlyClient);
        return;
    }

    int argc = args.argc;
    StrPtr *argv = args.argv;
    // Declared out here because streamName may point to it and must stay valid until Integrate
    // returns.
    StrBuf clientStream;
    if (!caller->client.DOstream.IsEmpty() && (s.isCopy || s.isMerge)) {
        if (s.branchName && s.streamName) {
            e->Set(*usage.general);
            return;
        }
        // In a stream workspace, copy and merge with fewer than two arguments default to the
        // workspace's own stream in reverse, which means from the parent into it.
        if (!s.branchName && !s.streamName && argc < 2) {
            s.reverse = 1;
            clientStream.Set(caller->client.DOstream);
            s.streamName = &clientStream;
        }
    } else if (s.branchName && s.streamName) {
        e->Set(*usage.general);
        return;
    }
    // Tested after the default above, so a parent can also be named along with the workspace's own
    // stream.
    if (s.parentName && !s.streamName) {
        e->Set(*usage.general);
        return;
    }
    // With neither branch nor stream there is no view to reverse, and exactly one source and one
    // target are needed.
    if (!s.branchName && !s.streamName && (s.reverse || argc != 2)) {
        e->Set(*usage.general);
        return;
    }
    s.Integrate(rh, argc, argv, e);
    if (!e->Test()) rh->Release(e);
}
