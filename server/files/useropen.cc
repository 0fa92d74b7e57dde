// "add", "edit" ("open") and "delete": every file argument is decided by
// the open procedure, then each file's outcome is reported and the client
// is asked to make the file writable, delete it or check its type. The
// client confirms each file with "dm-OpenFile", whose row goes to the open
// batch. The row the client echoes back is bound into the callback token,
// so a client can only confirm the very row the server handed out.
#include <cstring>
#include <memory>
#include <vector>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmtraits.h"
#include "dm/ident/dmprotect.h"
#include "dm/msgcaller.h"
#include "dm/streams/dmstream.h"
#include "dmc/files/dmackrows.h"
#include "dmc/files/dmopen.h"
#include "dmc/files/msgdmopen.h"
#include "map/viewmap.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "server/files/msguseropen.h"
#include "server/files/msguserrevert.h"
#include "server/files/walkstart.h"
#include "server/frame/crashpoint.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhbatch.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "server/graph/usergraphopen.h"
#include "support/charset.h"
#include "support/options.h"
#include "support/protolevels.h"
#include "support/tunables.h"

namespace {

// SendForAck puts this name in "confirm", which routes the client's answer to dmOpenFile. That
// handler runs while UserOpen waits for acknowledgements, and UserOpen flushes the rows it
// collects.
const char *const OpenCallback = "dm-OpenFile";

// True when the server cannot settle the type alone: none is known, only modifiers were given, or
// the kind is automatic. The client then has to look at the file's content.
bool TypeNeedsCheck(int type) {
    return type == DmvFileType::Unset || (type & DmvFileType::KindMask) == DmvFileType::Partial ||
           (type & DmvFileType::KindMask) == DmvFileType::Automatic;
}

// Holds the decisions UserOpen makes from the options, so that the per-file steps need no access
// to them. Report is the centre: for each result it prints the outcome and then either writes the
// row at once with WriteNow or sends it out with SendForAck. AskForFiles comes before it, and only
// for a wildcard add.
struct OpenCommand {
    Rh *rh = nullptr;
    DmAction action = ActEdit;
    DmOpenSettings set;
    bool keepClient = false;
    bool honourIgnore = true;
    bool tagged = false;
    bool force = false;
    int checkLinksN = 0;

    // Hands the packed row to the client, to come back through dmOpenFile. The row must be
    // complete before it is packed, since the packed form is what the token binds and later
    // changes to r.row would not travel with it.
    void SendForAck(DmOpenResult &r, const StrPtr &local, bool needsCheck) {
        StrBuf packed;
        GetSchemas().working->Pack(&r.row, packed);
        bool bypass = set.bypassExclusive != 0;
        rh->SetVar("workRec", packed);
        rh->SetVar("confirm", OpenCallback);
        if (bypass) rh->SetVar("bypassExclusiveLock");
        // The character set number sits in bits 24 to 30 of WOstatus. A status of 0x05000001 gives
        // 5, and 0 means that no character set is sent.
        int charset = (r.row.WOstatus >> 24) & 0x7f;
        if (needsCheck) {
            // These switches come back with the answer or steer the check: "tag" makes dmOpenFile
            // send the tagged row, "nodm" makes it stop before the batch.
            if (tagged) rh->SetVar("tag");
            if (set.preview) rh->SetVar("nodm");
            if (honourIgnore) rh->SetVar("ignore");
            int t = r.row.WOtype;
            const char *sent = nullptr;
            // A partial type holds only modifiers and goes out as "type2", to be merged onto the
            // kind the client finds. An unset or automatic type has nothing to add, and sent stays
            // null.
            if (t != DmvFileType::Unset && (t & DmvFileType::KindMask) == DmvFileType::Partial) sent = "type2";
            else if (t != DmvFileType::Unset && (t & DmvFileType::KindMask) != DmvFileType::Automatic)
                sent = "forceType";
            RhSetCheckType(rh, packed, sent, t, bypass);
            rh->SetVar("fileSize", Tunables::Get(TN_FILETYPE_MAXTEXTSIZE));
            if (Tunables::IsSet(TN_FILESYS_BINARYSCAN)) rh->SetVar("scanSize", Tunables::Get(TN_FILESYS_BINARYSCAN));
            if (charset) rh->SetVar("charset", charset);
            rh->SetVar("path", local);
            SetCheckLinks();
            rh->InvokeFlowControlled("client-CheckFile");
            return;
        }
        // The type is the depot's or the one asked for: the client only
        // echoes it.
        StrBuf type;
        type.Set(DmvFileType::Fmt(r.row.WOtype));
        RhSetOpenFunc2(rh, packed, &type, nullptr, bypass);
        rh->SetVar("type", type);
        // The type is settled, but a new file must still be held against the client's ignore
        // rules, so it goes through client-CheckFile all the same, with client-Ack named as the
        // function in "ignore".
        if (r.status == DmOpenResult::Added && honourIgnore) {
            rh->SetVar("path", local);
            rh->SetVar("ignore", "client-Ack");
            if (charset) rh->SetVar("charset", charset);
            SetCheckLinks();
            rh->InvokeFlowControlled("client-CheckFile");
            return;
        }
        rh->InvokeFlowControlled("client-Ack");
    }

    void SetCheckLinks() {
        // With 0 neither variable is sent. Otherwise the workspace root goes along as the place
        // the check relates to.
        if (!checkLinksN) return;
        rh->SetVar("checkLinksN", checkLinksN);
        rh->SetVar("checkLinks", rh->caller->root);
    }

    // Written at once, without the client: reopens and re-adds.
    void WriteNow(DmOpenResult &r, bool reAdd) {
        Error we;
        DmrWorking &w = r.row;
        // A reopened row must not carry over what was recorded about earlier content, so digest
        // and the two flags are reset. A re-add keeps them.
        if (!reAdd) {
            for (unsigned char &b : w.WOdigest) b = 0;
            w.WOtampered = 0;
            w.WOvirtual = 0;
        }
        // The traits have to be taken before the row is stored, because the call works on w
        // itself; if it fails, the row is not written.
        if (reAdd) DmTakeTraits(rh->dm, rh->services, w, DmTraits::PassOn, &we);
        if (!we.Test()) rh->dm->PutWorking(w, rh->peekLocks, 0, &we);
        if (!we.Test() && reAdd && r.headAction == ActMoveDelete) {
            // The file moved away: this add starts a new file.
            Error msg;
            msg.Set(MsgDmOpen::AddedAsNew) << DmvFmtAction(w.WOaction, 1);
            rh->ReportError(&msg);
        } else if (!we.Test() && reAdd) {
            // A re-add on top of a deleted revision also records a resolve, built from the same
            // result. It follows the row, so a failed write leaves no resolve without an opened
            // file.
            DmrResolve res;
            DmOpenData::ReAddResolve(r, res);
            rh->dm->PutResolve(res, rh->peekLocks, &we);
        }
        // Messages of information level are passed on too, not just failures.
        if (we.GetSeverity() >= E_INFO) rh->ReportError(&we);
    }

    void Report(DmOpenData &od, Error *e) {
        // Tested with the full count before the first file is handled, so going over the limit
        // opens none of this argument's files.
        rh->caller->CheckLimit(DbKeepAlive::OpenFiles, (int64_t)od.Results().size(), e);
        if (e->Test()) return;
        int level = rh->ActionTextLevel();
        for (DmOpenResult &r : od.Results()) {
            if (rh->IsTerminated()) return;
            Error le;
            StrBuf local;
            // Without a local name there is nothing the client could be asked to do, so the file
            // is reported and passed over.
            if (!RhClientToLocal(rh, r.row.WOcfile, local, &le)) {
                rh->ReportError(&le);
                continue;
            }
            bool needsCheck = TypeNeedsCheck(r.row.WOtype);
            // A repeated delete is left out, so it gets its text message even in tagged mode.
            bool success = r.Success() && r.status != DmOpenResult::ReDeleted;
            // There are three cases. Tagged with a settled type sends the row now; tagged with an
            // unsettled type prints nothing, because dmOpenFile sends the row once the type is
            // found; the rest get the status message.
            if (tagged && success && !needsCheck) {
                rh->SetVar("depotFile", r.row.WOdfile);
                rh->SetVar("clientFile", local);
                rh->SetVar("workRev", DmvFmtRev(r.row.WOwrev));
                rh->SetVar("action", DmvFmtAction(r.row.WOaction, level));
                rh->SetVar("type", DmvFileType::Fmt(r.row.WOtype, rh->FullFileTypes(Rh::LevelOf::Api)));
                rh->Invoke("client-FstatInfo");
            } else if (!(tagged && success && needsCheck)) {
                Error msg;
                DmOpenData::StatusMessage(r, level, &msg);
                rh->ReportError(&msg);
            }
            Error msg;
            if (DmOpenData::WarningMessage(r, level, &msg)) rh->ReportError(&msg);
            if (r.status == DmOpenResult::Edited && r.outOfDate) {
                StrBuf revs;
                int wrev = r.row.WOwrev;
                // Builds the revisions still to be synced. With work revision 3 and head 4 it is
                // just the head revision; with head 6 the text becomes "#4,#6". A head of 0 also
                // takes the single form.
                if (r.headRev == wrev + 1 || r.headRev == 0) revs << FmtRevSpec(r.headRev);
                else revs << "#" << (wrev + 1) << ",#" << r.headRev;
                msg.Set(MsgUserOpen::SyncBeforeSubmit) << r.row.WOdfile << revs;
                rh->ReportError(&msg);
            }
            for (const DmrLocks &l : r.lockRows) {
                DmOpenData::LockMessage(l, &msg);
                rh->ReportError(&msg);
            }
            // Older clients would not expect this warning, so it depends on the API level.
            if (rh->apiLevel >= ClientLevels::StreamWarnings && r.Opened() && od.StreamWarning(r, &msg))
                rh->ReportError(&msg);
            // A preview normally ends here. The exception is the tagged row whose type is unknown:
            // the client must still be asked, and "nodm" keeps the answer from being stored.
            if (set.preview && !(needsCheck && tagged)) continue;
            switch (r.status) {
            case DmOpenResult::ReAdded:
            case DmOpenResult::ReEdited:
                // For an edit with -k the file on disk is left as it is.
                if (!(action == ActEdit && keepClient) && !set.preview) Chmod(r, local);
                // The file may be here for a tagged preview, and nothing below may be written
                // then.
                if (set.preview) break;
                if (r.status == DmOpenResult::ReAdded && r.workAction == ActMoveAdd) {
                    // The file is no longer the target of a move.
                    Error re;
                    rh->dm->ResetMovedResolves(r.row, HowMovedFrom, &re);
                    if (re.GetSeverity() >= E_INFO) rh->ReportError(&re);
                }
                WriteNow(r, false);
                break;
            case DmOpenResult::ReDeleted:
                if (!set.preview) WriteNow(r, false);
                break;
            case DmOpenResult::Edited:
                if (!(action == ActEdit && keepClient) && !set.preview) Chmod(r, local);
                SendForAck(r, local, needsCheck);
                break;
            case DmOpenResult::Deleted: {
                // The file is removed on disk before the row is sent for confirmation. If the
                // request cannot be sent, the file is skipped, and no delete is recorded for a
                // file that is still there.
                if (!keepClient && !set.preview) {
                    Error de;
                    rh->SendDeleteFile(0, local, StrRef("delete"), r.row.WOtype, &de);
                    if (de.Test()) {
                        rh->ReportError(&de);
                        continue;
                    }
                }
                rh->SetVar("handle", "delete");
                SendForAck(r, local, needsCheck);
                break;
            }
            case DmOpenResult::Added:
                // A file with no have revision is new and goes through the client. With WOhrev 3,
                // for instance, it is a re-add whose type is already settled, and the row can be
                // written without asking.
                if (needsCheck || set.preview || r.row.WOhrev < 1) SendForAck(r, local, needsCheck);
                else WriteNow(r, true);
                break;
            default: break;
            }
        }
        // A warning without a name; UserOpen recognises its severity and replaces it with one that
        // shows the argument.
        if (!e->Test() && od.Results().empty()) { e->Set(MsgUserOpen::NoSuchFiles) << StrRef(""); }
    }

    // A wildcard add: the client walks the directories the argument can
    // reach and sends back the files it found ("server-OpenAdds").
    void AskForFiles(DmOpenData &od, DmFileArgs &fileArgs, Error *e) {
        RhBatches *b = RhBatches::Of(rh, e);
        if (!b) return;
        ViewMap *limit = fileArgs.LimitMap();
        std::unique_ptr<MapStrings> fixed(limit->Strings(1));
        // The found files arrive in a separate handler, serverOpenAdds, which reaches this
        // command's data through the batch object. The pointer is valid only until the wait below
        // has ended, since od is a local of the caller's loop.
        b->openData = &od;
        b->openForce = force;
        for (int i = 0; i < fixed->Count(); i++) {
            StrRef text;
            int flag = 0;
            fixed->Get(i, text, flag);
            StrBuf dir;
            const char *cut = text.Text() + text.Length();
            // For a flagged entry the text is cut back to the last slash, so that a whole
            // directory is left: "//ws/src/ab" becomes "//ws/src/", and the next step drops the
            // slash to give "//ws/src". An unflagged entry is used in full.
            if (flag)
                while (cut > text.Text() && cut[-1] != '/') cut--;
            dir.Set(text.Text(), (int)(cut - text.Text()));
            // The length test keeps a lone "/" from becoming empty.
            if (flag && dir.Length() > 1 && dir.Text()[dir.Length() - 1] == '/') dir.SetLength(dir.Length() - 1);
            Error le;
            StrBuf localDir;
            if (!RhClientToLocal(rh, dir, localDir, &le)) {
                rh->ReportError(&le);
                continue;
            }
            rh->SetFunc2("server-OpenAdds");
            if (flag) rh->SetVar("traverse", 1);
            if (force) rh->SetVar("force");
            if (!honourIgnore) rh->SetVar("skipIgnore");
            if (set.preview) rh->SetVar("nodm");
            rh->SetVar("dir", localDir);
            rh->SetVar("handle", "add");
            // The client sends its findings to the same function whose token was set above, not to
            // dm-OpenFile; the opens are confirmed one by one later.
            rh->SetVar("confirm", "server-OpenAdds");
            int n = limit->Count();
            // The whole limit map goes with each directory, so that the client can leave out files
            // the argument does not cover. A leading "-" marks an exclusion and "+" an overlay.
            for (int k = 0; k < n; k++) {
                ViewMapEntry *line = limit->GetEntry(k);
                StrBuf value;
                switch (line->Type()) {
                case MapInclude: break;
                case MapExclude: value.Set("-"); break;
                case MapOverlay: value.Set("+"); break;
                default: value.Append(StrRef(&"$@&"[0], 1)); break;
                }
                Error pe;
                const StrPtr *pattern = rh->caller->ClientToLocal(line->Half(1).Text(), &pe);
                if (pattern) value.Append(*pattern);
                StrBuf name;
                // The lines are numbered in reverse: of three lines, the first read becomes
                // "mapTable2" and the last "mapTable0". Since later map lines override earlier
                // ones, a changed numbering would change which files match.
                name << "mapTable" << (n - 1 - k);
                rh->SetVar(name, value);
            }
            rh->InvokeFlowControlled("client-ReconcileAdd");
            if (rh->IsTerminated()) {
                rh->Invoke("client-ReconcileFlush");
                break;
            }
        }
        // The client's answers are dispatched while the acknowledgements
        // are awaited.
        rh->WaitFlowAcks();
        // Cleared only after the wait, so no answer loses its target, and before od goes away, so
        // a late message finds null.
        b->openData = nullptr;
    }

    // Makes the workspace file writable, using the row's WOctype for both the type and the
    // permissions.
    void Chmod(DmOpenResult &r, const StrPtr &local) {
        rh->SetVar("path", local);
        rh->SetFileType(r.row.WOctype, 0, 0);
        rh->SetPerms(r.row.WOctype, 1);
        rh->SetCharset(r.row);
        rh->Invoke("client-ChmodFile");
    }
};

// Reservations of exclusive opens whose files did not end up opened go
// back (on the commit server too).
void ReleaseUnopened(Rh *rh, const std::vector<StrBuf> &reserved, const StrPtr *remote) {
    if (reserved.empty() || !rh->services || !rh->caller) return;
    // With a remote named, the reservations are given back there, and the local clean-up is not
    // run.
    if (remote) {
        Error e;
        rh->services->ReleaseRemoteLocks(reserved, rh->caller->user.USuser, rh->caller->ClientName(), *remote, &e);
        if (e.Test()) rh->ReportError(&e);
        return;
    }
    rh->services->CleanExclusiveLocks(reserved, rh->caller->ClientName(), rh->caller->user.USuser);
}

// Shared by add, edit and delete; the action decides which options count and what syntax is
// allowed. Options and access are settled first, then each argument is decided and reported in
// turn, and the confirmed rows of all arguments are flushed together at the end. Reservations of
// exclusive files build up along the way and are sorted out after that flush.
void UserOpen(Rh *rh, DmAction action, Error *e) {
    std::vector<StrBuf> reserved;
    rh->LoadLanguage();
    rh->GetVar("func", e);
    if (e->Test()) return;

    // The long-only options are taken out before the short ones are read.
    enum : int { BypassLock = RhLong::Own, Remote };
    static const RhLong longs[] = {
        {"--bypass-exclusive-lock", BypassLock, RhLong::Flag},
        {"--remote", Remote, RhLong::Filled},
    };
    static const int codes[] = {'n'};
    RhArgs argList(rh);
    argList.Parse(longs, codes, "c:dfIkLnQ:t:v", Options::ONE | Options::TWO | Options::THREE | Options::MORE,
                  MsgUserOpen::Usage, e);
    const bool bypassGiven = argList.Taken(BypassLock) != nullptr;
    const StrPtr *remoteValue = argList.Taken(Remote);
    const bool remoteGiven = remoteValue != nullptr;
    StrBuf remote;
    if (remoteValue) remote.Set(*remoteValue);
    if (e->Test()) return;

    if (remoteGiven) {
        // The option has a meaning only on a server with the local DVCS service, and the remote
        // spec must exist as well.
        if (!rh->settings->HasService(ServerSettings::SVC_DVCS_LOCAL)) {
            e->Set(MsgUserRevert::RemoteNotHere);
            return;
        }
        DmrRemote spec;
        if (!rh->dm->GetRemote(remote, spec, 1, e)) return;
    }

    OpenCommand cmd;
    cmd.rh = rh;
    if (remoteGiven) cmd.set.remote = &remote;
    cmd.action = action;
    cmd.set.action = action;
    // An add that leaves the client's files alone is not offered, so -k is a usage error here,
    // while edit and delete accept it.
    if (action == ActAdd && argList.opts['k']) {
        e->Set(MsgUserOpen::AddUsage);
        return;
    }
    cmd.keepClient = argList.opts['k'] != nullptr;
    cmd.force = argList.opts['f'] != nullptr;
    cmd.set.preview = argList.opts['n'] != nullptr;
    // The options -d and -v are accepted for all three commands by the parser, but -d takes effect
    // for an add and -v for a delete.
    cmd.set.downgrade = action == ActAdd && argList.opts['d'];
    cmd.set.virtualDelete = action == ActDelete && argList.opts['v'];
    // Needs both the option and the tunable at 1; without the tunable the option is accepted and
    // does nothing.
    cmd.set.bypassExclusive = bypassGiven && Tunables::Get(TN_FILETYPE_BYPASSLOCK) == 1;
    cmd.honourIgnore = !argList.opts['I'] && rh->clientLevel >= ClientLevels::OpenIgnores;
    cmd.set.typeMergeFlag = rh->apiLevel >= ClientLevels::TypeMerge;
    if (const StrPtr *t = argList.opts['t']) {
        DmvFileType::Parse(cmd.set.fileType, *t, e);
        if (e->Test()) return;
        cmd.set.typeGiven = 1;
    }
    if (const StrPtr *c = argList.opts['c']) {
        DmvParseChange(cmd.set.change, *c, e);
        if (e->Test()) return;
        cmd.set.changeGiven = 1;
    }
    int links = Tunables::Get(TN_FILESYS_CHECKLINKS);
    // Values 1 and 4 hold in all cases, 2 and 3 only without -f, and another value turns the check
    // off. With the tunable at 2, "add -f" therefore gets 0 and a plain add gets 2.
    cmd.checkLinksN = links == 1 || links == 4 ? links : (links == 2 || links == 3) && !cmd.force ? links : 0;

    if (rh->CheckService(cmd.set.preview ? SVCF_META_READ : (SVCF_META_RW | SVCF_OWN_WORKSPACE), e)) return;
    rh->CheckAccess(Rh::GATE_CLIENT, 0, e);
    if (e->Test()) return;
    if (rh->caller->client.DOoptions & DmCaller::CLIENT_GRAPH) {
        usergraphopen(rh, e);
        return;
    }
    cmd.tagged = rh->TaggedRows();

    DmFileArgs fileArgs(rh->dm, rh->services, rh->caller, PB_OPEN, e);
    if (e->Test()) return;
    DmCaller *caller = rh->caller;
    // Refuses when 0x10000 is set and 0x100000 is not; with both bits set the open goes on.
    if ((caller->client.DOoptions & 0x110000) == 0x10000) {
        e->Set(MsgUserOpen::ReadonlyClient);
        return;
    }
    if (!cmd.set.preview) {
        rh->services->CheckDiskSpace(DmServices::FS_ROOT | DmServices::FS_JOURNAL, 0, e);
        if (e->Test()) return;
    }
    const StrPtr &client = caller->ClientName();
    // Held before the change is checked and the files are decided, so that both are read under the
    // workspace lock.
    if (rh->locks) {
        rh->locks->Lock(StrRef("clients"), client, 1, e);
        if (e->Test()) return;
    }
    if (cmd.set.change) {
        rh->dm->CheckChangeOwner(cmd.set.change, client, caller->user.USuser, e);
        if (e->Test()) return;
        if (cmd.set.changeGiven) rh->dm->LogChange(cmd.set.change);
    }
    // The stream the client works in: a virtual stream stands for the
    // first real one above it.
    StrBuf stream;
    const StrPtr &clientStream = caller->client.DOstream;
    // A stream name with an "@" in it is not looked up and is used as it stands, like an empty
    // one.
    if (!clientStream.IsEmpty() && !strchr(clientStream.Text(), '@')) {
        DmrStream row;
        if (rh->dm->ResolveVirtualStream(clientStream, row, e)) stream.Set(row.STstream);
        else if (e->Test()) return;
        else stream.Set(clientStream);
    } else {
        stream.Set(clientStream);
    }
    cmd.set.stream = &stream;
    // The character set of added and edited files on a unicode server:
    // -Q names one; an unknown name, "none" or "auto" keeps the client's.
    int charset = rh->ClientCharset();
    if (const StrPtr *q = argList.opts['Q']; q && rh->settings->Unicode() && action != ActDelete) {
        int id = CharSetApi::Lookup(q->Text());
        if (id > 0) charset = id;
        cmd.set.charsetGiven = 1;
    }
    // A value outside the table becomes 0, so the number stored in the row's status can always be
    // looked up again.
    if (charset < 0 || charset >= CharSetApi::Count()) charset = 0;
    cmd.set.charset = action == ActDelete ? 0 : charset;
    // Syntax: revisions allowed for edit and delete; names with "@#%*"
    // only with -f for add, stored encoded.
    int syntax = action != ActAdd ? 1 : cmd.force ? 3 : 2;

    // -L: the listed files, as one map over the whole client.
    ViewMap listMap;
    StrBuf wholeClient;
    if (argList.opts['L'] && action != ActAdd) {
        for (int i = 0; i < argList.argc; i++) {
            // A bad argument ends the command here, unlike in the main loop below. The list has to
            // be complete, as it is used as a single limit.
            fileArgs.SetArg(&argList.argv[i], syntax, e);
            if (e->Test()) return;
            ViewMap *limit = fileArgs.LimitMap();
            ViewMapEntry *line = limit && limit->Count() ? limit->GetEntry(0) : nullptr;
            if (line) listMap.Insert(line->Half(0).Text(), line->Half(1).Text());
        }
        cmd.set.listMap = &listMap;
        // The argument list is replaced by one that covers the workspace, so the main loop runs
        // once and listMap narrows it to the named files. Both strings and maps are declared
        // outside this block because argv and the settings keep pointers to them.
        wholeClient << "//" << client << "/...";
        argList.argc = 1;
        argList.argv = &wholeClient;
    }
    for (int i = 0; i < argList.argc; i++) {
        Error ae;
        fileArgs.SetArg(&argList.argv[i], syntax, &ae);
        // A bad argument is reported and the next one still runs, which is why the error is kept
        // in ae and not in e.
        if (ae.GetSeverity() >= E_WARN) {
            rh->ReportError(&ae);
            continue;
        }
        StrBuf graphPath;
        // Files that live only in a graph depot cannot be opened by this command.
        if (fileArgs.GraphOnly(&graphPath)) {
            Error ge;
            ge.Set(MsgDmOpen::NotLocalDepot) << graphPath << DmvFmtAction(action, rh->ActionTextLevel());
            rh->ReportError(&ge);
            continue;
        }
        // A wildcard add walks from the working directory, which must
        // itself make a valid pattern.
        if (action == ActAdd && strstr(argList.argv[i].Text(), "...")) {
            Error ce;
            if (!CheckWalkStart(caller->cwd, &ce)) {
                rh->ReportError(&ce);
                continue;
            }
        }
        DmOpenData od(fileArgs, cmd.set, e);
        if (e->Test()) return;
        // A wildcard add does not know its files yet. AskForFiles has the client find them, and
        // they are in od by the time it returns, so the steps below treat them like named files.
        if (od.NeedsTraversal()) {
            cmd.AskForFiles(od, fileArgs, e);
            if (e->Test()) return;
        }
        // Reserved after the results are known and before the client is asked to do anything, so
        // no file is changed on disk for an exclusive open that cannot be had.
        if (!cmd.set.preview) od.TakeExclusiveLocks(e);
        if (e->Test()) {
            ReleaseUnopened(rh, od.ExclusiveFiles(), cmd.set.remote);
            return;
        }
        // Gathered over all arguments, because the rows are flushed only after the last one and
        // until then it is not known which files end up opened.
        reserved.insert(reserved.end(), od.ExclusiveFiles().begin(), od.ExclusiveFiles().end());
        if (!od.ExclusiveFiles().empty()) RhCrashPoint("open-reserved");
        Error pe;
        cmd.Report(od, &pe);
        if (pe.Test() && pe.CheckId(MsgCaller::MaxOpenFiles)) {
            *e = pe;
            return;
        }
        if (pe.GetSeverity() == E_WARN) {
            // The empty result names its argument.
            Error w;
            w.Set(MsgUserOpen::NoSuchFiles) << argList.argv[i];
            rh->ReportError(&w);
            pe.Clear();
        }
        // Stopping early must not lose what the client has already done: the answers are awaited
        // and the batch flushed before the reservations go back. The flush error stays in fe, and
        // the reason for stopping is what the command returns.
        if (pe.Test() || rh->IsTerminated()) {
            rh->WaitFlowAcks();
            Error fe;
            RhFlushOpenBatch(rh, 2, cmd.set.bypassExclusive, &fe);
            ReleaseUnopened(rh, reserved, cmd.set.remote);
            *e = pe;
            return;
        }
    }
    rh->WaitFlowAcks();
    // Each file's own failure was reported by the flush; what is left is
    // the flush's (its locks), and then the command fails.
    RhFlushOpenBatch(rh, 0, cmd.set.bypassExclusive, e);
    // Follows the flush, which settles which files were opened, and precedes the test of e, so
    // that a failed flush gives its reservations back too.
    ReleaseUnopened(rh, reserved, cmd.set.remote);
    if (e->Test()) return;
    // Drops what is left below the level of a failure, so Release starts with a clean error.
    e->Clear();
    rh->Release(e);
}

}   // namespace

// The four commands differ only in the action passed on; userOpen and userEdit are the same.
void userAdd(Rh *rh, Error *e) { UserOpen(rh, ActAdd, e); }
void userEdit(Rh *rh, Error *e) { UserOpen(rh, ActEdit, e); }
void userOpen(Rh *rh, Error *e) { UserOpen(rh, ActEdit, e); }
void userDelete(Rh *rh, Error *e) { UserOpen(rh, ActDelete, e); }

// The files the client found for a wildcard add.
void serverOpenAdds(Rh *rh, Error *e) {
    // Accepts just the answers to a request from AskForFiles, whose token carries this name.
    rh->CheckFunc2("server-OpenAdds", e);
    if (e->Test()) return;
    RhBatches *b = RhBatches::Of(rh, e);
    if (!b) return;
    // No wildcard add is waiting, so the files have nowhere to go. An error from the handle lookup
    // is kept, and NoOpenData is set if it gave none.
    if (!b->openData) {
        rh->Handles().Get("opendata", e);
        if (!e->Test()) e->Set(MsgUserOpen::NoOpenData) << "opendata";
        return;
    }
    DmFileArgs fileArgs(rh->dm, rh->services, rh->caller, PB_OPEN, e);
    if (e->Test()) return;
    // Matches the syntax UserOpen picks for an add: 3 with -f, 2 without.
    int syntax = rh->GetVar("force") || b->openForce ? 3 : 2;
    // The files are numbered from 0 and the first missing number ends the list, so a gap would
    // hide the files after it.
    for (int i = 0;; i++) {
        StrPtr *file = rh->GetVar("file", i);
        if (!file) break;
        Error fe;
        fileArgs.SetArg(file, syntax, &fe);
        if (fe.GetSeverity() >= E_WARN) {
            rh->ReportError(&fe);
            continue;
        }
        // Only adds the file to the waiting open data. It is decided and reported later, when
        // AskForFiles has returned.
        b->openData->AddFoundFile(fileArgs, &fe);
        if (fe.Test()) {
            // The command's limits stop the whole walk.
            if (fe.CheckId(MsgCaller::MaxLockTime) || fe.CheckId(MsgCaller::MaxScanRows)) {
                *e = fe;
                return;
            }
            rh->ReportError(&fe);
        }
    }
}

// The client's confirmation of one file: the row it was handed, with the
// type it found.
void dmOpenFile(Rh *rh, Error *e) {
    // Checks the token and also tells which type variables it covered. That result decides below
    // which of them may be read at all.
    const RhOpenTypeBound bound = RhCheckOpenFunc2(rh, e);
    if (e->Test()) return;
    StrPtr *workRec = rh->GetVar("workRec");
    bool bypass = rh->GetVar("bypassExclusiveLock") != nullptr;
    StrPtr *type = rh->GetVar("type", e);
    if (e->Test()) return;
    // A type the server chose is taken as it was sent, nothing else merged
    // in; the modifiers it added still go onto the type the client found.
    using B = RhOpenTypeBound;
    StrPtr *type2 = bound == B::None || bound == B::Type2 ? rh->GetVar("type2") : nullptr;
    StrPtr *forceType = bound == B::None ? rh->GetVar("forceType") : nullptr;
    StrPtr *path = rh->GetVar("path");
    StrPtr *localFile = rh->GetVar("localFile");
    // The forced type replaces the found one only for clients below this level.
    if (forceType && rh->clientLevel < ClientLevels::ForceTypeIgnored) type = forceType;

    DmrWorking w;
    if (!rh->GetRecord(*workRec, *GetSchemas().working, &w, e)) return;
    // The token binds the row to this connection; the row must also be
    // this command's workspace and user.
    if (rh->caller && (StrPtr::SCompare(w.WOclient, rh->caller->ClientName()) ||
                       StrPtr::SCompare(w.WOuser, rh->caller->user.USuser))) {
        e->Set(MsgUserOpen::CantActionFile) << w.WOdfile << DmvFmtAction(w.WOaction, rh->ActionTextLevel());
        return;
    }
    // The row is stored as a fresh open, so a time or lock state that came with it is reset.
    w.WOmodtime = 0;
    w.WOislocked = 0;
    Error te;
    DmvFileType::ParseFull(w.WOtype, *type, &te);
    if (!te.Test() && type2) {
        // The modifiers are parsed apart and then merged, so the kind the client found is kept and
        // gains the modifiers the server asked for.
        int extra = 0;
        DmvFileType::Parse(extra, *type2, &te);
        if (!te.Test()) DmvFileType::Merge(w.WOtype, extra, true);
    }
    // Reported for this file alone with e left clear, so the other files of the command still go
    // through; without a batch entry the file is not opened.
    if (te.Test()) {
        te.Set(MsgUserOpen::CantActionFile) << w.WOdfile << DmvFmtAction(w.WOaction, rh->ActionTextLevel());
        rh->ReportIfError(&te);
        return;
    }
    w.WOctype = w.WOtype;
    int kind = w.WOtype & DmvFileType::KindMask;
    // For kinds other than these three the top byte of WOstatus, which holds the character set
    // number, is cleared: 0x05000001 becomes 1.
    if (kind != 0x80000 && kind != 0x1040000 && kind != 0x1080000) w.WOstatus &= 0xffffff;
    // The tagged row that Report held back while the type was unknown is sent now, with the type
    // just settled.
    if (rh->GetVar("tag")) {
        rh->SetVar("depotFile", w.WOdfile);
        if (path) rh->SetVar("clientFile", *path);
        if (localFile) rh->SetVar("localFile", *localFile);
        rh->SetVar("workRev", DmvFmtRev(w.WOwrev));
        rh->SetVar("action", DmvFmtAction(w.WOaction, rh->ActionTextLevel()));
        rh->SetVar("type", DmvFileType::Fmt(w.WOtype, rh->FullFileTypes(Rh::LevelOf::Api)));
        rh->Invoke("client-FstatInfo");
    }
    // Set for a preview: the row has been shown, and must not reach the batch.
    if (rh->GetVar("nodm")) return;
    RhAddOpenBatch(rh, w, bypass, e);
}

// The client's confirmation of an integrated file.
void dmIntegFile(Rh *rh, Error *e) {
    // The token check has its own form for integrations. After it the working row and its resolve
    // travel to the batch together, so that neither is written without the other being known.
    RhCheckIntegFunc2(rh, e);
    if (e->Test()) return;
    const DbRecord &resolveLayout = *GetSchemas().resolve;
    DmrWorking w;
    DmrResolve r, r2;
    if (!rh->GetRecord(*rh->GetVar("workRec"), *GetSchemas().working, &w, e)) return;
    if (!rh->GetRecord(*rh->GetVar("integRec"), resolveLayout, &r, e)) return;
    // A second resolve is optional. When it is missing, null is passed on and r2 is never looked
    // at.
    StrPtr *second = rh->GetVar("integRec2");
    if (second && !rh->GetRecord(*second, resolveLayout, &r2, e)) return;
    RhAddIntegBatch(rh, w, r, second ? &r2 : nullptr, e);
}

// The client could not open an integrated file: the integrate command
// cleans up its exclusive opens afterwards.
void dmIntegFileFailed(Rh *rh, Error *e) {
    RhCheckIntegFunc2(rh, e);
    if (e->Test()) return;
    RhBatches *b = RhBatches::Of(rh, e);
    if (!b) return;
    // The counter belongs to a running integrate command; without one the message is refused.
    if (!b->integActive) {
        e->Set(MsgUserOpen::NoOpenData) << "integdata";
        return;
    }
    // Only counted here, so that the command can see after its wait that some files failed.
    b->integFailures++;
}

// Answers to a "dm-Transfer" request whose file could not be resolved. It changes no row: the file
// name is taken from the record and reported as skipped, and e stays clear so that the remaining
// files go on.
void dmResolvedFailed(Rh *rh, Error *e) {
    rh->CheckFunc2("dm-Transfer", e);
    if (e->Test()) return;
    StrPtr *integRec = rh->GetVar("integRec", e);
    if (e->Test()) return;
    DmrResolve r;
    if (!rh->GetRecord(*integRec, *GetSchemas().resolve, &r, e)) return;
    Error msg;
    msg.Set(MsgUserOpen::ResolveSkipped) << r.RStfile;
    rh->ReportError(&msg);
}
