// "move" and "rename": the move procedure plans the argument pair, each
// file's outcome is reported, and for every file that moves the client is
// asked to move it on disk ("client-MoveFile", or only to acknowledge it,
// "client-Ack", with -k). The client confirms each file with "dm-MoveFile",
// whose rows go to the move batch. Every row and name the request carried
// is bound into the callback token, so a client can only confirm the move
// the server planned.
#include <memory>
#include <vector>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/ident/dmprotect.h"
#include "dmc/files/dmackrows.h"
#include "dmc/files/dmmove.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabmsgs.h"
#include "server/files/msgusermove.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhbatch.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "support/options.h"
#include "support/protolevels.h"
#include "support/tunables.h"

namespace {

// A bit of the workspace's options; when it is set, Request adds "rmdir" to what the client is
// sent.
constexpr int OptRmdir = 0x40;
// Argument syntax: a plain path, and a target whose "%xx" may only stand
// for "@", "#", "%" and "*".
constexpr int SyntaxPlain = 1, SyntaxEscaped = 4;
const char *const MoveCallback = "dm-MoveFile";

// Carries the command's switches through the per-file work. Report walks the planned results,
// prints each through StatusMessage or Tagged, and hands those that really move to Request, which
// sends them to the client without waiting for the confirmation.
struct MoveCommand {
    Rh *rh = nullptr;
    bool keepClient = false, preview = false, rename = false, tagged = false;

    // The fields describe the target of the move. For a MovedOn result the source name comes from
    // the second working row, otherwise from the first.
    void Tagged(const DmMoveResult &r, const StrPtr &local2) {
        const DmrWorking &w2 = r.work2;
        const bool movedOn = r.status == DmMoveResult::MovedOn;
        rh->SetVar("clientFile", r.toClientFile);
        rh->SetVar("depotFile", r.toDepotFile);
        rh->SetVar("path", local2);
        rh->SetVar("action", DmvFmtAction(w2.WOaction, rh->ActionTextLevel()));
        rh->SetVar("change", DmvFmtChange(w2.WOchange));
        rh->SetVar("type", DmvFileType::Fmt(w2.WOtype, rh->FullFileTypes(Rh::LevelOf::Api)));
        rh->SetVar("fromFile", movedOn ? w2.WOdfile : r.work.WOdfile);
        rh->Invoke("client-FstatInfo");
    }

    // Packs the rows the confirmation will need and sends them along, since dmMoveFile runs on a
    // later message and sees none of this function's state. The optional parts are set both in v,
    // which goes into the token, and as request variables, and the two must agree: a part sent but
    // not bound, or bound but not sent, would no longer match the plan.
    void Request(DmMoveResult &r, const StrPtr &local, const StrPtr &local2) {
        const DbRecord &working = *GetSchemas().working;
        StrBuf workRec, workRec2, integRec, haveRec;
        working.Pack(&r.work, workRec);
        working.Pack(&r.work2, workRec2);
        if (r.hasResolve) GetSchemas().resolve->Pack(&r.resolve, integRec);
        if (r.hasHave) GetSchemas().have->Pack(&r.have, haveRec);
        // The members of v are addresses of locals in this function, so the locals have to live
        // until RhSetMoveFunc2 has read them.
        const StrRef action(r.ActionWord());
        RhMoveVars v;
        v.workRec = &workRec;
        v.workRec2 = &workRec2;
        v.action = &action;
        v.updateTrait = rename;
        if (r.hasResolve) v.integRec = &integRec;
        if (r.hasHave) v.haveRec = &haveRec;
        // Client and depot path are sent for this status alone; dmMoveFile insists on both when
        // the action is "move".
        if (r.status == DmMoveResult::MovedOn) {
            v.clientFile = &r.toClientFile;
            v.depotFile = &r.toDepotFile;
        }

        if (v.integRec) rh->SetVar("integRec", integRec);
        if (v.clientFile) {
            rh->SetVar("clientFile", r.toClientFile);
            rh->SetVar("depotFile", r.toDepotFile);
        }
        if (v.haveRec) rh->SetVar("haveRec", haveRec);
        // The variable has no value: its presence alone tells the client.
        if (r.status == DmMoveResult::Synced) rh->SetVar("force");
        RhSetMoveFunc2(rh, v);
        rh->SetVar("path2", local2);
        rh->SetVar("path", local);
        rh->SetFileType(r.work.WOtype, 0, 0);
        rh->SetVar("type2", DmvFileType::ClientCode(r.work2.WOtype, ClientOptions(), false, false));
        if (ClientOptions() & OptRmdir) rh->SetVar("rmdir");
        if (rename) rh->SetVar("updateTrait");
        rh->SetVar("workRec", workRec);
        rh->SetVar("workRec2", workRec2);
        rh->SetVar("action", action);
        // Names the function the client's answer is dispatched to, which is dmMoveFile.
        rh->SetVar("confirm", MoveCallback);
        if (rh->settings->Unicode()) rh->SetCharset(r.work);
        rh->InvokeFlowControlled(keepClient ? "client-Ack" : "client-MoveFile");
    }

    // Without a client row there are no options, and 0 makes each option bit test false.
    int ClientOptions() const { return rh->caller->HasClient() ? rh->caller->client.DOoptions : 0; }

    void Report(DmMoveData &md) {
        int level = rh->ActionTextLevel();
        for (DmMoveResult &r : md.Results()) {
            if (rh->IsTerminated()) return;
            StrBuf local, local2;
            Error le;
            // Local names are worked out only for results that move; the others keep both strings
            // empty and need them for nothing. If either name cannot be translated, the file is
            // reported and skipped, so no request goes out and its move is never confirmed.
            if (r.Moves() && (!RhClientToLocal(rh, r.fromClientFile, local, &le) ||
                              !RhClientToLocal(rh, r.toClientFile, local2, &le))) {
                rh->ReportError(&le);
                continue;
            }
            Error msg;
            // Results that do not move get the text message even in tagged mode, because the
            // tagged form has no way to say why.
            if (!tagged || !r.Moves()) {
                DmMoveData::StatusMessage(r, level, &msg);
                rh->ReportError(&msg);
            } else {
                Tagged(r, local2);
            }
            if (DmMoveData::HeadWarning(r, &msg)) rh->ReportError(&msg);
            if (DmMoveData::SyncWarning(r, &msg)) rh->ReportError(&msg);
            for (const DmrLocks &l : r.lockRows) {
                DmMoveData::OtherLockMessage(l, &msg);
                rh->ReportError(&msg);
            }
            // A preview stops here, after all messages and warnings, and so sends no request and
            // gets no confirmation.
            if (preview || !r.Moves()) continue;
            Request(r, local, local2);
        }
    }
};

// Reservations of exclusive targets whose moves were not confirmed go back.
void ReleaseUnmoved(Rh *rh, const std::vector<StrBuf> &reserved) {
    // Also called on paths where the command has already failed, so missing services or a missing
    // caller just end it.
    if (reserved.empty() || !rh->services || !rh->caller) return;
    rh->services->CleanExclusiveLocks(reserved, rh->caller->ClientName(), rh->caller->user.USuser);
}

}   // namespace

// Checks the options, plans the whole argument pair in one DmMoveData, lets Report send the
// requests, then waits for the client's answers and flushes the batch they filled. The order
// matters at the end: the flush must come after the wait, and the release of reservations after
// the flush, or moves still under way would be taken for unconfirmed ones.
void userMove(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs args(rh);
    static const int codes[] = {'f', 'n'};
    args.Parse(codes, "c:fknrt:", Options::TWO, MsgUserMove::Usage, e);
    if (e->Test()) return;
    Options &opts = args.opts;
    StrPtr *argv = args.argv;

    MoveCommand cmd;
    cmd.rh = rh;
    const bool force = opts['f'] != nullptr;
    cmd.keepClient = opts['k'] != nullptr;
    cmd.preview = opts['n'] != nullptr;
    cmd.rename = opts['r'] != nullptr;
    if (rh->clientLevel < ClientLevels::MoveActions) {
        e->Set(MsgUserMove::OldClient);
        return;
    }
    if (force && rh->clientLevel < ClientLevels::MoveForce) {
        e->Set(MsgUserMove::OldClientForce);
        return;
    }
    if (Tunables::Get(TN_RUN_MOVE_ALLOW) == 0) {
        e->Set(MsgUserMove::Disabled);
        return;
    }
    int fileType = DmvFileType::Unset;
    if (const StrPtr *t = opts['t']) {
        DmvFileType::Parse(fileType, *t, e);
        if (e->Test()) return;
        // An automatic type would leave the choice to a look at the file, so -t must name a
        // definite kind.
        if ((fileType & DmvFileType::KindMask) == DmvFileType::Automatic) {
            e->Set(MsgVocab::AutoType);
            return;
        }
    }
    // The -r form takes neither -f nor -t.
    if (cmd.rename && (force || opts['t'])) {
        e->Set(MsgUserMove::RenameUsage);
        return;
    }
    int change = 0;
    const bool hasChange = opts['c'] != nullptr;
    if (hasChange) {
        DmvParseChange(change, *opts['c'], e);
        if (e->Test()) return;
    }
    if (rh->settings->GetReplicaFlags()) {
        rh->InitCaller(e, 1);
        if (e->Test()) return;
    }
    // A preview writes nothing and gets by with read access to the metadata; the real move also
    // needs the workspace to belong to this server.
    if (rh->CheckService(cmd.preview ? SVCF_META_READ : SVCF_META_RW | SVCF_OWN_WORKSPACE, e)) return;
    rh->CheckAccess(Rh::GATE_CLIENT, 0, e);
    if (e->Test()) return;
    DmCaller *caller = rh->caller;
    if (caller->client.DOoptions & DmCaller::CLIENT_GRAPH) {
        e->Set(MsgUserMove::NotSupported);
        return;
    }
    cmd.tagged = rh->TaggedRows();

    DmFileArgs fromArgs(rh->dm, rh->services, caller, PB_OPEN, e);
    DmFileArgs toArgs(rh->dm, rh->services, caller, PB_OPEN, e);
    DmFileArgs wholeArgs(rh->dm, rh->services, caller, PB_OPEN, e);
    if (e->Test()) return;
    if (!cmd.preview) {
        rh->services->CheckDiskSpace(DmServices::FS_ROOT | DmServices::FS_JOURNAL, 0, e);
        if (e->Test()) return;
    }
    const StrPtr &client = caller->ClientName();
    if (rh->locks) {
        rh->locks->Lock(StrRef("clients"), client, 1, e);
        if (e->Test()) return;
    }
    toArgs.SetAltMessages();
    if (change) {
        rh->dm->CheckChangeOwner(change, client, caller->user.USuser, e);
        if (e->Test()) return;
    }
    // Goes by the option and not the number, so a -c that parses to 0 is logged too, although the
    // owner check above skips it.
    if (hasChange) rh->dm->LogChange(change);

    Error ae;
    // Each argument is set only while the earlier ones gave no error, so ae holds the first
    // failure and a later argument cannot cover it.
    wholeArgs.SetArg(nullptr, SyntaxPlain, &ae);
    if (!ae.Test()) fromArgs.SetArg(&argv[0], SyntaxPlain, &ae);
    if (!ae.Test()) toArgs.SetArg(&argv[1], SyntaxEscaped, &ae);
    if (ae.GetSeverity() >= E_WARN) {
        rh->ReportError(&ae);
        // The problem was already reported, so e stays clear and the command ends in the normal
        // way.
        rh->Release(e);
        return;
    }

    // Declared outside the block because md ends with it, while the list of reserved files is
    // needed until after the flush.
    std::vector<StrBuf> reserved;
    {
        DmMoveData md(fromArgs, toArgs, wholeArgs, hasChange, change, fileType, force, cmd.rename, e);
        if (!e->Test() && !cmd.preview) md.TakeExclusiveLocks(e);
        // Copied before e is tested: taking the locks may fail partway, and what had been reserved
        // by then must still go back.
        reserved = md.ExclusiveFiles();
        if (e->Test()) {
            ReleaseUnmoved(rh, reserved);
            return;
        }
        cmd.Report(md);
        Error ne;
        md.ReportNoRows(argv[0], &ne);
        if (ne.GetSeverity() >= E_WARN) rh->ReportError(&ne);
    }
    // The client has gone, yet moves it had confirmed are still in the batch and are written. The
    // flush error stays in fe, as nobody is left to receive it.
    if (rh->IsTerminated()) {
        rh->WaitFlowAcks();
        Error fe;
        RhFlushMoveBatch(rh, 2, cmd.rename, &fe);
        ReleaseUnmoved(rh, reserved);
        return;
    }
    rh->WaitFlowAcks();
    RhFlushMoveBatch(rh, 2, cmd.rename, e);
    // Runs before e is tested, so the reservations are given back after a failed flush as well.
    ReleaseUnmoved(rh, reserved);
    if (e->Test()) return;
    rh->Release(e);
}

// The client's confirmation of one moved file.
void dmMoveFile(Rh *rh, Error *e) {
    // The token is checked before anything in the request is used; the records read below have
    // meaning only if they are the ones Request bound.
    RhCheckMoveFunc2(rh, e);
    if (e->Test()) return;
    StrPtr *workRec = rh->GetVar("workRec", e);
    if (e->Test()) return;
    StrPtr *workRec2 = rh->GetVar("workRec2", e);
    if (e->Test()) return;
    StrPtr *action = rh->GetVar("action", e);
    if (e->Test()) return;
    const DbRecord &working = *GetSchemas().working;
    const DbRecord &resolve = *GetSchemas().resolve;
    DmMoveAckRow row;
    if (!rh->GetRecord(*workRec, working, &row.work, e)) return;
    if (!rh->GetRecord(*workRec2, working, &row.work2, e)) return;
    row.action.Set(*action);
    // Gives resolve2 a defined value for the case that the request has no "integRec2". The lowest
    // key is set first and the file name is then cleared.
    resolve.SetLowest(&row.resolve2);
    row.resolve2.RStfile.Clear();
    // The parts each action writes are required: a row that lacks one
    // writes nothing.
    const bool needsResolve = row.action == "edit" || row.action == "sync";
    const bool needsTarget = row.action == "move";
    // The form of GetVar with e makes a missing variable an error, the form without it returns
    // null. An "edit" without "integRec" therefore ends here, while a "move" without it goes on
    // with hasResolve false.
    StrPtr *integRec = needsResolve ? rh->GetVar("integRec", e) : rh->GetVar("integRec");
    if (e->Test()) return;
    StrPtr *clientFile = needsTarget ? rh->GetVar("clientFile", e) : rh->GetVar("clientFile");
    if (e->Test()) return;
    StrPtr *depotFile = needsTarget ? rh->GetVar("depotFile", e) : rh->GetVar("depotFile");
    if (e->Test()) return;
    if (clientFile) row.clientFile.Set(*clientFile);
    if (depotFile) row.depotFile.Set(*depotFile);
    if (integRec) {
        if (!rh->GetRecord(*integRec, resolve, &row.resolve, e)) return;
        row.hasResolve = true;
    }
    // Optional for all actions; hasHave tells the batch whether the record was sent.
    if (StrPtr *haveRec = rh->GetVar("haveRec")) {
        if (!rh->GetRecord(*haveRec, *GetSchemas().have, &row.have, e)) return;
        row.hasHave = true;
    }
    if (StrPtr *integRec2 = rh->GetVar("integRec2"))
        if (!rh->GetRecord(*integRec2, resolve, &row.resolve2, e)) return;
    // Only the presence of "updateTrait" counts, which Request sets for a rename. Nothing is
    // written here: the row waits in the batch for the flush in userMove.
    RhAddMoveBatch(rh, row, rh->GetVar("updateTrait") != nullptr, e);
}
