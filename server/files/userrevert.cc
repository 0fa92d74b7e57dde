// "revert": discards the opening of files. Each argument's opened files are
// decided by the revert procedure; the driver then deletes, restores or
// leaves each workspace file and removes the opened row, at once or when
// the client acknowledges ("dm-ReleaseFile"). In the two-phase form the
// client first compares its file with the have revision and answers
// "server-ReleaseFile". Everything the client echoes is bound into the
// callback token, so a client can only release the rows it was handed.
#include <memory>
#include <vector>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/ident/dmprotect.h"
#include "dm/msgdm.h"
#include "dmc/files/dmrevert.h"
#include "lbr/lbr.h"
#include "schema/dmrrows.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabnumbers.h"
#include "server/files/msguserrevert.h"
#include "server/files/userrevert.h"
#include "server/frame/dispatch.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhbatch.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "server/graph/usergraphopen.h"
#include "server/replica/rhremote.h"
#include "support/msgsupport.h"
#include "support/options.h"
#include "support/protolevels.h"
#include "support/tunables.h"

namespace {

// Walks the opened files that DmRevertData yields and sends each one down a path chosen by its
// outcome and by clientCheck. ActNow removes the opened row at once, OnePhase sends the have
// revision and leaves the row until the client acknowledges, and AskClient has the client compare
// its file first. The answer to that arrives in serverReleaseFile, which has no Reverter to look
// at, so rows, messages and flags travel through the client. CheckName ties them together, and
// both sides must build it from the same values in the same order. Run ends by waiting for the
// answers, flushing the release batch and then sending the lock releases.
constexpr int TypeExclusive = 0x40;
// A type matches when its bits under the mask equal KindUtf8 exactly: 0x1060000 masks to 0x1040000
// and matches, while 0x1080000 stays 0x1080000 and doesn't.
constexpr int KindMaskUtf8 = 0x10d0000, KindUtf8 = 0x1040000;

// The token of "server-ReleaseFile": the rows and texts the client echoes,
// and what the request told the callback to do.
const char *const CheckedVars[] = {"path", "clientFile", "workRec", "workRec2", "haveRec", "message", "message2"};
// The order fixes the digit positions in CheckName, and the flags array in AskClient has to follow
// it.
const char *const CheckedFlags[] = {"do", "leaveUnchanged", "save", "tag", "unlocked"};
constexpr int CheckedCount = 7, FlagCount = 5;

// Holds only pointers, so the strings behind them must live until CheckName has run. A null
// pointer stands for a variable that isn't sent.
struct CheckParts {
    const StrPtr *vars[CheckedCount] = {};
    bool flags[FlagCount] = {};
    const StrPtr *action = nullptr;
};

// The flags become a row of digits and the action follows if there is one: with "do" and "tag" set
// and the action "reverted", the name ends in "/10010/reverted". A preview for an untagged client
// ends in "/01000".
StrBuf CheckName(const CheckParts &p) {
    StrBuf out = RhBoundName("server-ReleaseFile", p.vars, CheckedCount);
    out << "/";
    for (bool f : p.flags) out << (f ? "1" : "0");
    if (p.action) out << "/" << *p.action;
    return out;
}

// Rebuilds on the callback side what AskClient bound. A flag counts as set when its variable is
// present, whatever its value.
CheckParts Received(Rh *rh) {
    CheckParts p;
    for (int i = 0; i < CheckedCount; i++) p.vars[i] = rh->GetVar(CheckedVars[i]);
    for (int i = 0; i < FlagCount; i++) p.flags[i] = rh->GetVar(CheckedFlags[i]) != nullptr;
    p.action = rh->GetVar("action");
    return p;
}

// The packed message travels in a variable and serverReleaseFile unpacks it, so the text is
// settled here while the row's outcome is still known.
void Marshalled(const Error &msg, StrBuf &out) {
    out.Clear();
    msg.Marshall2(out);
}

enum : int { Remote = RhLong::Own };

// The long options: the "--name[=value]" forms of the short ones, and the
// remote a personal server reverts from.
const RhLong LongForms[] = {
    {"--remote", Remote, RhLong::Filled},    {"--unchanged", 'a', RhLong::Letter},
    {"--keep-client", 'k', RhLong::Letter},  {"--preview", 'n', RhLong::Letter},
    {"--erase", 'w', RhLong::Letter},        {"--change", 'c', RhLong::Letter, true},
    {"--client", 'C', RhLong::Letter, true},
};

}   // namespace

Reverter::Reverter(Rh *handler, int count, const StrPtr *list)
    : rh(handler), argc(count), argv(list), handle("revert") {}

// Run sets data to null or to a new object after each delete, so the same object isn't freed
// twice.
Reverter::~Reverter() { delete data; }

bool Reverter::Tagged() const { return rh->TaggedRows(); }

// With keep the workspace file isn't touched, so "deleted" and "reverted" would be untrue and both
// become "cleared".
const char *Reverter::ActionText(const DmpRelease &row) const {
    switch (row.outcome) {
    case DmpRelease::Abandoned: return "abandoned";
    case DmpRelease::Cleared: return "cleared";
    case DmpRelease::Deleted: return keep ? "cleared" : "deleted";
    case DmpRelease::Reverted: return keep ? "cleared" : "reverted";
    default: return "";
    }
}

bool Reverter::WorkspacePath(const DmrWorking &w, StrBuf &out) {
    // Another client's path is used unmapped. That is enough because userRevert turns keep on for
    // another client, so the path is only shown and no file is written to it.
    if (!otherClient.IsEmpty()) {
        out.Set(w.WOcfile);
        return true;
    }
    Error le;
    if (RhClientToLocal(rh, w.WOcfile, out, &le)) return true;
    // The failure is reported here, so callers only need to skip the row.
    rh->ReportError(&le);
    return false;
}

void Reverter::Output(const DmpRelease &row, const StrPtr &path, bool asDeleted) {
    if (quiet) return;
    const int level = rh->ActionTextLevel();
    if (Tagged()) {
        rh->SetVar("depotFile", row.work.WOdfile);
        rh->SetVar("clientFile", path);
        rh->SetVar("haveRev", DmvFmtRev(row.work.WOhrev));
        rh->SetVar("oldAction", DmvFmtAction(row.work.WOaction, level));
        // asDeleted is for the second half of a move, which is shown as deleted whatever its own
        // outcome says. It has no effect on the untagged message.
        rh->SetVar("action", asDeleted ? "deleted" : ActionText(row));
        if (row.unlocked) rh->SetVar("unlocked");
        rh->Invoke("client-FstatInfo");
        return;
    }
    Error msg;
    DmRevertData::ReportOutcome(row, keep, level, &msg);
    rh->ReportError(&msg);
}

// Outcomes 0-2: the opened row goes now, the workspace file as the
// outcome says.
void Reverter::ActNow(DmpRelease &row, const StrPtr &path) {
    Error e;
    // Traits, workspace file and opened row go in that order, each step only if the one before
    // left no error. The row goes last, so a failure on the way leaves the file opened.
    if (row.outcome == DmpRelease::Deleted) {
        RhDropTraits(rh, row.work, false, &e);
        if (!e.Test() && !keep) {
            rh->SetCharset(row.work);
            rh->SendDeleteFile(1, path, handle, row.work.WOtype, &e);
        }
        if (!e.Test()) RhRemoveOpened(rh, row.work, &e);
        rh->ReportIfError(&e);
        return;
    }
    // Taking the half with NextRow also removes it from the loop in Run, so it is handled once,
    // together with its partner.
    if (row.paired) {
        // The move/add half follows: it goes with this one.
        DmpRelease *half = data->NextRow();
        StrBuf halfPath;
        if (half && WorkspacePath(half->work, halfPath)) {
            Output(*half, halfPath, true);
            RhDropTraits(rh, half->work, false, &e);
            if (!e.Test() && !keep) rh->SendDeleteFile(1, halfPath, handle, half->work.WOtype, &e);
            if (!e.Test()) RhRemoveOpened(rh, half->work, &e);
            if (!e.Test()) {
                // The have row named here carries the paths of the first row, not those of the
                // half that was just removed.
                DmrHave gone;
                gone.HAcfile.Set(row.work.WOcfile);
                gone.HAdfile.Set(row.work.WOdfile);
                rh->dm->UpdateHave(ActMoveDelete, gone, rh->peekLocks, &e);
            }
            // Returning here leaves the first row untouched, so it stays opened when its half
            // could not be released.
            if (rh->ReportIfError(&e)) return;
        }
    }
    // The workspace file is left alone for this row; only its traits and its opened row go.
    RhDropTraits(rh, row.work, false, &e);
    if (!e.Test()) RhRemoveOpened(rh, row.work, &e);
    rh->ReportIfError(&e);
}

// Outcome 3, two-phase: the client checks its file and answers
// "server-ReleaseFile", which finishes the file.
void Reverter::AskClient(DmpRelease &row, const StrPtr &path) {
    const bool openedAdd = row.work.WOaction == ActAdd;
    // Under -a a file opened for add has no depot revision to compare with or restore, so neither
    // a digest nor depotRec is sent for it. The callback then finds no depotRec and starts from an
    // empty revision row.
    const bool withRev = !(unchangedOnly && openedAdd);
    const DmrRev &rev = row.rev;
    StrBuf digest;
    if (withRev) {
        // For a UTF-8 type and a client below Utf8Files the stored digest is passed over and one
        // is computed from the archive file instead.
        bool utf8Old = (rev.REtype & KindMaskUtf8) == KindUtf8 && rh->clientLevel < ClientLevels::Utf8Files;
        if (DmvDigest::IsSet(rev.REdigest) && !utf8Old) {
            DmvDigest::FmtHex(rev.REdigest, digest);
        } else if (rev.REaction != ActPurge) {
            // A purged revision has no archive; the callback refuses it.
            Error le;
            std::unique_ptr<Lbr> lbr(rh->OpenLbrFile(rev, Rh::KEYWORDS_FULL, Rh::ACCESS_REVERT, &le));
            if (lbr) rh->DigestLbrFile(lbr.get(), digest, &le);
            if (rh->ReportIfError(&le)) return;
        }
    }
    StrBuf workRec, workRec2, haveRec, message, message2, clientFile;
    const DbRecord &working = *GetSchemas().working;
    if (row.paired) {
        DmpRelease *half = data->NextRow();
        StrBuf halfPath;
        if (half && WorkspacePath(half->work, halfPath)) {
            // With keep the half's file stays, and in a preview nothing may change. If the delete
            // fails the request isn't sent, so both rows stay opened.
            if (!keep && !preview) {
                Error de;
                rh->SendDeleteFile(1, halfPath, handle, half->work.WOtype, &de);
                if (rh->ReportIfError(&de)) return;
            }
            clientFile.Set(halfPath);
            rh->SetVar("clientFile", clientFile);
            Error msg;
            // A copy is changed, so the row held by data keeps its real outcome while the message
            // reads as a delete, or as cleared with keep.
            DmpRelease shown = *half;
            shown.outcome = DmpRelease::Deleted;
            DmRevertData::ReportOutcome(shown, keep, rh->ActionTextLevel(), &msg);
            Marshalled(msg, message2);
            rh->SetVar("message2", message2);
            working.Pack(&half->work, workRec2);
            rh->SetVar("workRec2", workRec2);
            // The have record is sent only beside workRec2, and the callback likewise reads it
            // only when that second row arrived.
            if (row.haveRestore)
                if (const DmrHave *h = data->HaveRow(row)) {
                    GetSchemas().have->Pack(h, haveRec);
                    rh->SetVar("haveRec", haveRec);
                }
        }
    }
    // Tells the callback that this is an -a revert, in which a file that differs is to stay
    // opened.
    if (unchangedOnly) rh->SetVar("do");
    Error msg;
    DmRevertData::ReportOutcome(row, keep, rh->ActionTextLevel(), &msg);
    Marshalled(msg, message);
    rh->SetVar("message", message);
    working.Pack(&row.work, workRec);
    rh->SetVar("path", path);
    rh->SetVar("workRec", workRec);
    if (rh->settings->AuditOn()) {
        if (StrPtr *v = rh->GetVar("client")) rh->SetVar("client", *v);
        if (StrPtr *v = rh->GetVar("user")) rh->SetVar("user", *v);
        rh->SetVar("host", rh->PeerAddressText());
    }
    if (preview) rh->SetVar("leaveUnchanged");
    if (keep) rh->SetVar("save");
    if (Tagged()) {
        rh->SetVar("tag");
        rh->SetVar("action", ActionText(row));
        if (row.unlocked) rh->SetVar("unlocked");
    }
    StrBuf depotRec;
    // depotRec isn't one of the CheckedVars; it is handed to SetFunc2 as an argument of its own.
    if (withRev) {
        GetSchemas().rev->Pack(&rev, depotRec);
        rh->SetVar("depotRec", depotRec);
    }
    CheckParts parts;
    StrRef actionText(ActionText(row));
    // The order must match CheckedVars. Empty texts are passed as null because they were not sent,
    // and Received sees an absent variable as null too; a pointer to an empty string here could
    // give a different name.
    const StrPtr *values[CheckedCount] = {&path,
                                          clientFile.IsEmpty() ? nullptr : &clientFile,
                                          &workRec,
                                          workRec2.IsEmpty() ? nullptr : &workRec2,
                                          haveRec.IsEmpty() ? nullptr : &haveRec,
                                          &message,
                                          message2.IsEmpty() ? nullptr : &message2};
    for (int i = 0; i < CheckedCount; i++) parts.vars[i] = values[i];
    // The unlocked flag is sent only to a tagged client, so it is bound only then. For an untagged
    // client with an unlocked row the last digit is 0.
    const bool flags[FlagCount] = {unchangedOnly, preview, keep, Tagged(), Tagged() && row.unlocked != 0};
    for (int i = 0; i < FlagCount; i++) parts.flags[i] = flags[i];
    if (Tagged()) parts.action = &actionText;
    rh->SetFunc2(CheckName(parts).Text(), 0, nullptr, withRev ? &depotRec : nullptr);
    rh->SetFileType(rev.REtype, 0, 0);
    rh->SetVar("handle", handle);
    if (!digest.IsEmpty()) rh->SetVar("digest", digest);
    rh->SetVar("confirm", "server-ReleaseFile");
    rh->SetCharset(rev);
    // Flow control makes WaitAll wait for this request, so the answers are in before Run flushes
    // the batch.
    rh->InvokeFlowControlled("client-CheckFile");
}

namespace {

// The have revision through a caching proxy: the proxy serves it or faults
// it. confirm: the fault's answer ends with the release acknowledgement.
void DeliverViaProxy(Rh *rh, const DmrRev &rev, const StrPtr &path, const StrPtr &handle, const StrPtr &workRec,
                     const StrPtr *workRec2, const StrPtr *haveRec, bool confirm) {
    rh->AuditFile(rev, Rh::ACCESS_REVERT, 1);
    rh->SetVar("path", path);
    rh->SetPerms(rev.REtype, 0);
    rh->SetVar("workRec", workRec);
    if (workRec2) rh->SetVar("workRec2", *workRec2);
    if (haveRec) rh->SetVar("haveRec", *haveRec);
    rh->SetVar("handle", handle);
    if (confirm) rh->SetVar("confirm", "dm-ReleaseFile");
    rh->SetFileType(rev.REtype, 0, 0);
    Error fe;
    rh->SetFaultFile(rev, &fe);
    // Both branches send the same request; the tunable only decides whether it is flow controlled.
    if (Tunables::Get(TN_PROXY_DELIVER_FIX)) rh->InvokeFlowControlled("px-DeliverFile");
    else rh->Invoke("px-DeliverFile");
}

}   // namespace

// Outcome 3, one-phase: the have revision goes to the workspace at once
// (or, with the workspace kept, the opened row goes now).
void Reverter::OnePhase(DmpRelease &row, const StrPtr &path) {
    Error e;
    // No file is sent with keep, so there is no acknowledgement to wait for and the opened row can
    // go at once.
    if (keep) {
        RhDropTraits(rh, row.work, false, &e);
        if (!e.Test()) RhRemoveOpened(rh, row.work, &e);
        rh->ReportIfError(&e);
        return;
    }
    // A copy, so that what SetDeliveryLbrType changes doesn't reach the row held by data.
    DmrRev rev = row.rev;
    rh->SetDeliveryLbrType(rev);
    StrBuf workRec;
    GetSchemas().working->Pack(&row.work, workRec);
    if (rh->UseFaultFile(rev)) {
        DeliverViaProxy(rh, rev, path, handle, workRec, nullptr, nullptr, false);
    } else {
        rh->SendFile(1, 0, path, handle, rev, rev.REtype, Rh::ACCESS_REVERT, &e);
        // Leaving before the acknowledgement request means no release is asked for, and the file
        // stays opened when its content could not be sent.
        if (rh->ReportIfError(&e)) return;
    }
    // The opened row isn't removed here. The bound record goes to the client and comes back with
    // "dm-ReleaseFile", so the row outlives a client that never answers. The two nulls say that
    // neither a second opened row nor a have row goes along.
    RhSetReleaseFunc2(rh, workRec, nullptr, nullptr);
    rh->SetVar("handle", handle);
    rh->SetVar("workRec", workRec);
    rh->SetVar("confirm", "dm-ReleaseFile");
    rh->InvokeFlowControlled("client-Ack");
}

void Reverter::Run(Error *e) {
    DmCaller *caller = rh->caller;
    // Reverting one's own files needs only list permission on them; another client's files need
    // admin.
    DmFileArgs fileArgs(rh->dm, rh->services, caller, otherClient.IsEmpty() ? PB_LIST : PB_ADMIN, e);
    if (e->Test()) return;
    const StrPtr &client = otherClient.IsEmpty() ? caller->ClientName() : StrRef(otherClient);
    if (rh->locks) {
        rh->locks->Lock(StrRef("clients"), client, 1, e);
        if (e->Test()) return;
    }
    // The default change has no owner to check. With another client the files aren't the caller's,
    // so the admin permission above takes the place of this test.
    if (byChange && change && otherClient.IsEmpty()) {
        rh->dm->CheckChangeOwner(change, client, caller->user.USuser, e);
        if (e->Test()) return;
    }
    DmRevertSettings set;
    set.changeGiven = byChange;
    set.change = change;
    set.unchangedOnly = unchangedOnly;
    set.erase = erase;
    set.otherClient.Set(otherClient);

    // For exits after the loop has begun, when earlier files may already be on their way. Its
    // errors go to a local Error, so they don't replace the one in e that ended the command.
    auto failed = [&]() {
        // What the client acknowledged so far is still written.
        WaitAll();
        Error fe;
        RhFlushReleaseBatch(rh, 2, &fe);
        RhSendLockReleases(rh, &fe);
    };
    for (int i = 0; i < argc; i++) {
        // An empty argument, such as the one userRevert supplies for -a without files, is passed
        // on as null instead of as an empty path.
        const StrPtr *arg = argv && argv[i].Length() ? &argv[i] : nullptr;
        Error ae;
        fileArgs.SetArg(arg, 1, &ae);
        if (ae.GetSeverity() >= E_WARN) {
            rh->ReportError(&ae);
            continue;
        }
        delete data;
        data = new DmRevertData(fileArgs, set, e);
        if (e->Test()) {
            delete data;
            data = nullptr;
            failed();
            return;
        }
        while (DmpRelease *row = data->NextRow()) {
            if (rh->IsTerminated()) break;
            if (row->skip) continue;
            StrBuf path;
            if (!WorkspacePath(row->work, path)) continue;
            const int outcome = row->outcome;
            // These outcomes leave the file opened. The message goes out even when quiet is set,
            // because it doesn't pass through Output.
            if (outcome == DmpRelease::PendingInteg || outcome == DmpRelease::OtherUser ||
                outcome == DmpRelease::Moved) {
                Error msg;
                DmRevertData::ReportOutcome(*row, keep, rh->ActionTextLevel(), &msg);
                rh->ReportError(&msg);
                continue;
            }
            const bool twoPhase = outcome == DmpRelease::Reverted && clientCheck;
            // In the two-phase form the callback reports instead, since only the client's answer
            // tells whether the file is reverted: under -a a changed file produces no line at all.
            if (!twoPhase) Output(*row, path, false);
            // Known before the client answers: the release sorts out
            // what stayed opened.
            if (!remote.IsEmpty() && row->work.WOaction != ActAdd && row->hasRev && (row->rev.REtype & TypeExclusive))
                exclusive.emplace_back(row->work.WOdfile);
            // A two-phase preview still goes to the client, because the comparison decides what
            // would be shown. The callback stops after its report when leaveUnchanged is set.
            if (preview && !twoPhase) continue;
            if (outcome != DmpRelease::Reverted) ActNow(*row, path);
            else if (twoPhase) AskClient(*row, path);
            else OnePhase(*row, path);
        }
        // The break above leaves only the row loop; this ends the command, after handling what was
        // already acknowledged.
        if (rh->IsTerminated()) {
            delete data;
            data = nullptr;
            failed();
            return;
        }
        Error w;
        data->ReportEmpty(arg ? *arg : StrRef(""), &w);
        if (w.GetSeverity() >= E_WARN) rh->ReportError(&w);
        delete data;
        data = nullptr;
    }
    // Callbacks run inside this wait and may add to the release batch, so flushing before it would
    // miss their rows.
    WaitAll();
    RhFlushReleaseBatch(rh, 2, e);
    RhSendLockReleases(rh, e);
    // The remote's locks go last, and only if the local releases were written without an error. A
    // preview collects names in exclusive but releases none.
    if (!remote.IsEmpty() && !preview && !e->Test())
        rh->services->ReleaseRemoteLocks(exclusive, caller->user.USuser, client, remote, e);
}

// Gives up when the connection is gone or dropped, since the count of missing answers could then
// stay above zero and the loop would not end.
void Reverter::WaitAll() {
    // A check's answer sends the acknowledgement request from inside the
    // wait: wait again until that one is answered too.
    do rh->WaitFlowAcks();
    while (rh->GetUnacknowledged() > 0 && rh->IsConnected() && !rh->Dropped());
}

void userRevert(Rh *rh, Error *e) {
    rh->LoadLanguage();
    rh->GetVar("func", e);
    if (e->Test()) return;

    RhArgs argList(rh);
    if (!argList.Parse(LongForms,
                       "aknwc:C:", Options::NONE | Options::ONE | Options::TWO | Options::THREE | Options::MORE,
                       MsgUserRevert::Usage, e))
        return;
    const StrPtr *remoteValue = argList.Taken(Remote);
    const bool remoteGiven = remoteValue != nullptr;
    StrBuf remote;
    if (remoteValue) remote.Set(*remoteValue);

    const bool unchanged = argList.opts['a'] != nullptr;
    int change = 0;
    if (const StrPtr *c = argList.opts['c']) {
        DmvParseChange(change, *c, e);
        if (e->Test()) return;
    }
    const StrPtr *other = argList.opts['C'];
    // Naming another client implies keep: only its opened rows are cleared, and no file is sent or
    // deleted.
    const bool keep = argList.opts['k'] || other;
    // -a depends on the client comparing its own file, so a client below LevelFirst is refused
    // before anything is looked up.
    if (unchanged && rh->clientLevel < LevelFirst) {
        e->Set(MsgUserRevert::NoDiffSupport);
        return;
    }
    if (remoteGiven) {
        if (!rh->settings->HasService(ServerSettings::SVC_DVCS_LOCAL)) {
            e->Set(MsgUserRevert::RemoteNotHere);
            return;
        }
    }
    // Without -a a file argument is required.
    if (!unchanged && argList.argc == 0) {
        e->Set(MsgSupport::OptionWrongCount);
        e->Set(MsgUserRevert::Usage);
        return;
    }
    StrRef whole("");
    // Reached without arguments only under -a. One empty argument makes the loop in Run go round
    // once, and whole must outlive that run because argv points at it.
    if (argList.argc == 0) {
        argList.argc = 1;
        argList.argv = &whole;
    }
    if (rh->settings->GetReplicaFlags()) {
        rh->InitCaller(e, 1);
        if (e->Test()) return;
    }
    // The services asked for shrink with the work: a preview asks only to read metadata, and keep
    // drops the archive read because no content is sent to the workspace.
    if (rh->CheckService(argList.opts['n'] ? SVCF_META_READ
                         : keep            ? (SVCF_META_RW | SVCF_OWN_WORKSPACE)
                                           : (SVCF_META_RW | SVCF_ARCHIVE_READ | SVCF_OWN_WORKSPACE),
                         e))
        return;
    if (other) {
        // Another client's files: its rows, with the admin right.
        rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
        if (e->Test()) return;
        DmrDomain row;
        if (!rh->dm->GetDomain('c', *other, row, 1, e)) return;
        // The other client replaces the caller's own in rh->caller, so the graph test below and
        // the file arguments in Run see the client being reverted.
        rh->caller->LoadClient(rh->dm, DmCaller::CLIENT_PLAIN, *other, rh->cwd, nullptr, rh->os,
                               rh->settings->ServerId(), nullptr, 0, 0, StrRef(""), e);
        if (e->Test()) return;
    } else {
        rh->CheckAccess(Rh::GATE_CLIENT, 0, e);
        if (e->Test()) return;
    }
    if (rh->caller->client.DOoptions & DmCaller::CLIENT_GRAPH) {
        usergraphrevert(rh, e);
        return;
    }
    // The row read isn't used further; the lookup makes an unknown remote end the command before a
    // file is reverted.
    if (remoteGiven) {
        DmrRemote r;
        if (!rh->dm->GetRemote(remote, r, 1, e)) return;
    }

    Reverter rv(rh, argList.argc, argList.argv);
    rv.preview = argList.opts['n'] != nullptr;
    rv.unchangedOnly = unchanged;
    rv.byChange = argList.opts['c'] != nullptr;
    rv.keep = keep;
    rv.erase = argList.opts['w'] != nullptr;
    if (other) rv.otherClient.Set(*other);
    rv.change = change;
    // -a takes the two-phase path even with keep, and the callback then releases through the
    // batch. Keep without -a skips the client, so OnePhase removes the row directly.
    rv.clientCheck = unchanged || (rh->clientLevel > LevelNone && !keep);
    rv.remote.Set(remote);
    rv.Run(e);
    if (e->Test()) return;
    e->Clear();
    rh->Release(e);
}

// Finishes one file that AskClient started. The token is checked before a variable is used, since
// they all come back from the client. Then the answer is weighed, the records are unpacked, the
// result is reported, and the flags decide between stopping, releasing at once and restoring the
// file.
void serverReleaseFile(Rh *rh, Error *e) {
    rh->CheckFunc2(CheckName(Received(rh)).Text(), e);
    if (e->Test()) return;
    // Each lookup runs only if the one before succeeded, so the first required variable that is
    // absent is the one reported.
    StrPtr *path = rh->GetVar("path", e);
    StrPtr *workRec = path ? rh->GetVar("workRec", e) : nullptr;
    StrPtr *message = workRec ? rh->GetVar("message", e) : nullptr;
    StrPtr *handleV = message ? rh->GetVar("handle", e) : nullptr;
    StrPtr *status = handleV ? rh->GetVar("status", e) : nullptr;
    if (e->Test() || !status) return;
    StrPtr *clientFile = rh->GetVar("clientFile");
    StrPtr *depotRec = rh->GetVar("depotRec");
    StrPtr *workRec2 = rh->GetVar("workRec2");
    StrPtr *haveRec = rh->GetVar("haveRec");
    StrPtr *message2 = rh->GetVar("message2");
    const bool doCheck = rh->GetVar("do") != nullptr;
    // Under -a both "same" and "missing" go on, so a file gone from the workspace is restored;
    // another status ends the callback with the file still opened. Without -a the status only
    // chooses how the file is put back.
    const bool same = *status == "same";

    // Under -a a changed file stays opened, silently.
    if (doCheck && !same && *status != "missing") return;

    const DbRecord &working = *GetSchemas().working;
    DmReleaseAckRow release;
    if (!rh->GetRecord(*workRec, working, &release.work, e)) return;
    // Each opened row from the client must pass this test before it is reported or released; a
    // failure ends the callback with nothing sent.
    if (!RhOwnOpenedRow(rh, release.work, e)) return;
    if (workRec2) {
        if (!rh->GetRecord(*workRec2, working, &release.work2, e)) return;
        if (!RhOwnOpenedRow(rh, release.work2, e)) return;
        release.hasWork2 = 1;
    }
    // A have record without a second opened row is ignored.
    if (haveRec && release.hasWork2) {
        if (!rh->GetRecord(*haveRec, *GetSchemas().have, &release.have, e)) return;
        release.hasHave = 1;
    }
    DmrWorking &w = release.work;
    const int level = rh->ActionTextLevel();
    if (rh->GetVar("tag")) {
        StrPtr *action = rh->GetVar("action", e);
        if (e->Test()) return;
        rh->SetVar("depotFile", w.WOdfile);
        rh->SetVar("clientFile", *path);
        rh->SetVar("haveRev", DmvFmtRev(w.WOhrev));
        rh->SetVar("oldAction", DmvFmtAction(w.WOaction, level));
        rh->SetVar("action", *action);
        if (rh->GetVar("unlocked")) rh->SetVar("unlocked");
        rh->Invoke("client-FstatInfo");
        // The second half of a move gets a record of its own, with the client path that AskClient
        // sent for it and the fixed action "deleted".
        if (w.WOaction == ActMoveDelete && release.hasWork2) {
            rh->SetVar("depotFile", release.work2.WOdfile);
            if (clientFile) rh->SetVar("clientFile", *clientFile);
            rh->SetVar("haveRev", DmvFmtRev(release.work2.WOhrev));
            rh->SetVar("oldAction", DmvFmtAction(release.work2.WOaction, level));
            rh->SetVar("action", "deleted");
            rh->Invoke("client-FstatInfo");
        }
    } else {
        Error msg;
        if (msg.UnMarshall2(*message)) rh->ReportError(&msg);
        if (w.WOaction == ActMoveDelete && message2) {
            Error msg2;
            if (msg2.UnMarshall2(*message2)) rh->ReportError(&msg2);
        }
    }
    // A preview ends here: the result has been shown, and neither the file nor the opened row is
    // touched.
    if (rh->GetVar("leaveUnchanged")) return;
    // With keep no content is sent, so the release goes straight into the batch that Run flushes
    // after its wait.
    if (rh->GetVar("save")) {
        RhAddReleaseBatch(rh, release, e);
        return;
    }

    DmrRev rev;
    if (depotRec) {
        if (!rh->GetRecord(*depotRec, *GetSchemas().rev, &rev, e)) return;
    } else {
        // AskClient left the revision out for an -a revert of an added file. The lowest values
        // give the code below a filled row to work with.
        GetSchemas().rev->SetLowest(&rev);
    }
    // Refused before anything is sent and before a release is asked for, so the file stays opened
    // and its workspace copy is left as it is.
    if (rev.REaction == ActPurge) {
        e->Set(MsgUserRevert::Purged) << w.WOdfile;
        return;
    }
    StrRef handle(*handleV);
    // An unchanged file needs no new content if the client is at least RevertSetsPerms or the
    // tested option bit is off. An older client with the bit on gets the whole file again, even
    // though it answered "same".
    if (same && (rh->clientLevel >= ClientLevels::RevertSetsPerms || !(rh->caller->client.DOoptions & 0x1))) {
        // The file is unchanged: only its permissions (and time) go back.
        rh->SetVar("path", *path);
        rh->SetPerms(rev.REtype, 0);
        rh->SetFileType(rev.REtype, 0, 0);
        if (rh->caller->client.DOoptions & 0x1) rh->SetModTime(rev);
        rh->SetCharset(rev);
        rh->Invoke("client-ChmodFile");
    } else if (!(doCheck && w.WOaction == ActAdd)) {
        // Sends the have revision when the file differs or is missing, or when the shorter way
        // above isn't open to this client. An added file under -a has no revision to send and goes
        // straight on to the release.
        rh->SetDeliveryLbrType(rev);
        if (rh->UseFaultFile(rev)) {
            DeliverViaProxy(rh, rev, *path, handle, *workRec, workRec2, haveRec, true);
        } else {
            rh->SendFile(1, 0, *path, handle, rev, rev.REtype, Rh::ACCESS_REVERT, e);
            if (e->Test()) return;
        }
    }
    // Second stage: the records bound here must be the ones sent below, as the client echoes them
    // with "dm-ReleaseFile". The opened row is released only by that answer, after the file was
    // delivered, and WaitAll goes round again to wait for it.
    RhSetReleaseFunc2(rh, *workRec, workRec2, haveRec);
    rh->SetVar("handle", handle);
    rh->SetVar("workRec", *workRec);
    if (workRec2) rh->SetVar("workRec2", *workRec2);
    if (haveRec) rh->SetVar("haveRec", *haveRec);
    rh->SetVar("confirm", "dm-ReleaseFile");
    rh->InvokeFlowControlled("client-Ack");
}
