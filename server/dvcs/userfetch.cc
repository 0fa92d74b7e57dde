// fetch: copies changes of a partner server (the remote spec's, "origin"
// by default, or -p) into this one, relocating (-t) or unsubmitting (-u)
// local changes that conflict, then syncs the workspace.
#include <memory>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/ident/dmprotect.h"
#include "dmc/files/dmopened.h"
#include "schema/dmrrows.h"
#include "server/delivery/rhdeliver.h"
#include "server/dvcs/fetcher.h"
#include "server/dvcs/importsteps.h"
#include "server/dvcs/msgpush.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/submit/msguserunsubmit.h"
#include "support/tunables.h"

namespace {

bool SyncWorkspace(Rh *rh, bool preview, Error *e) {
    Syncer s(rh, 1, nullptr);
    s.preview = preview;
    s.Deliver(e);
    return !e->Test() && !rh->IsTerminated(1);
}

bool OpenedFiles(Rh *rh, Error *e) {
    DmFileArgs args(rh->dm, rh->services, rh->caller, PB_LIST, e);
    if (e->Test()) return false;
    const StrRef everything("//...");
    args.SetArg(&everything, 0, e);
    if (e->Test()) return false;
    DmOpenedQuery q;
    q.limited = true;
    q.client = &rh->caller->ClientName();
    q.userGiven = true;
    q.user.Set(rh->caller->user.USuser);
    DmOpenedData opened(args, q, e);
    if (e->GetSeverity() > E_WARN) return false;
    e->Clear();
    return !opened.Empty();
}

}   // namespace

void userFetch(Rh *rh, Error *e) {
    rh->LoadLanguage();
    enum : int { RemoteUser = RhLong::Own };
    static const RhLong forms[] = {{"--remote-user", RemoteUser, RhLong::Value}, {"--port", 'p', RhLong::Letter, true},
                                   {"--preview", 'n', RhLong::Letter},           {"--max", 'm', RhLong::Letter, true},
                                   {"--verbose", 'v', RhLong::Letter},           {"--shelf", 's', RhLong::Letter, true},
                                   {"--output-flags", 'O', RhLong::Letter, true}};
    RhArgs argList(rh);
    if (!argList.Parse(forms, RhArgs::OtherLong::Usage, "km#nO:p:r:ItuvAs:S:", Options::NONE | Options::ONE,
                       MsgPush::FetchUsage, e))
        return;
    const int allow = Tunables::Get(TN_SERVER_ALLOWFETCH);
    if (allow != 1 && allow != 3) {
        e->Set(MsgUserUnsubmit::NotConfigured);
        return;
    }
    const Options &opts = argList.opts;
    const bool keep = opts['k'] || opts['A'];
    const int depth = opts['m'] ? opts['m']->Atoi() : 0;
    const bool unsubmit = opts['u'] != nullptr, tangent = opts['t'] != nullptr;
    const bool preview = opts['n'] != nullptr, verbose = opts['v'] != nullptr;
    const StrPtr *port = opts['p'];
    const StrPtr *remote = opts['r'];
    const StrRef origin("origin");
    if (!remote && !port) remote = &origin;
    const bool progress = rh->GetVar("progress") != nullptr;
    if ((unsubmit || tangent) && !remote) {
        e->Set(MsgPush::FetchUsage);
        return;
    }
    if ((unsubmit || tangent) && Tunables::Get(TN_SERVER_ALLOWREWRITE) < 1) {
        e->Set(MsgUserUnsubmit::NotConfigured);
        return;
    }
    if (unsubmit && tangent) {
        e->Set(MsgPush::FetchUsage);
        return;
    }
    const StrPtr *stream = opts['S'], *shelf = opts['s'];
    const StrPtr *fileArg = argList.argc ? &argList.argv[0] : nullptr;
    const bool noFileArg = !fileArg;
    if ((stream && fileArg) ||
        (shelf && (stream || unsubmit || tangent || depth || opts['k'] || opts['A'] || fileArg))) {
        e->Set(MsgPush::FetchUsage);
        return;
    }
    if (rh->CheckService(SVCF_META_RW | SVCF_ARCHIVE_RW, e)) return;
    rh->CheckAccess(Rh::GATE_CLIENT, 0, e);
    if (e->Test()) return;
    RemoteArgText argText;
    StrBuf remoteUser;
    if (!ReadRemoteArgs(false, rh, stream, argList.Taken(RemoteUser), MsgPush::FetchUsage, port, remote, fileArg,
                        argText, remoteUser, e))
        return;

    // Before any connection: nothing may be open here but what a killed
    // import left, which goes first.
    const bool hasClient = rh->caller && rh->caller->HasClient();
    if (hasClient) {
        ClearDeadImports(rh, e);
        if (e->Test()) return;
        const bool open = OpenedFiles(rh, e);
        if (e->Test()) return;
        if (open) {
            e->Set(MsgPush::FilesOpened);
            return;
        }
    }
    DmFileArgs args(rh->dm, rh->services, rh->caller, shelf ? PB_OPEN : PB_WRITE, e);
    if (e->Test()) return;
    if (fileArg && hasClient) {
        // Paths are the depot's: one under the client's name is refused.
        StrBuf own("//");
        own << rh->caller->ClientName() << "/";
        if (fileArg->StartsWith(own.Text(), own.Length())) {
            e->Set(MsgPush::FetchUsage);
            return;
        }
    }
    if (!shelf) {
        const StrRef everything("//...");
        args.SetArg(fileArg ? fileArg : &everything, 7, e);
        if (!e->Test()) args.MaxCommitChange(e);
        if (e->GetSeverity() >= E_FAILED) return;
        e->Clear();
    }

    bool moved = false;
    for (;;) {
        if (rh->IsTerminated(1)) return;
        Fetcher fetcher(rh, *port, remoteUser, progress);
        Fetcher::Request req;
        req.remote = remote;
        req.shelf = shelf;
        req.preview = preview;
        req.depth = depth;
        req.integrations = !opts['I'];
        req.archives = !opts['A'];
        req.verbose = verbose;
        req.outputFlags = opts['O'];
        req.noFileArg = noFileArg;
        req.fileArg = fileArg;
        fetcher.Fetch(args, req, e);
        if (e->Test() || rh->IsTerminated(1)) return;
        if (fetcher.LoginFailures() > 0 && remote) {
            Error m;
            m.Set(MsgPush::NotLoggedInFetch) << *remote;
            rh->ReportError(&m);
        }
        // The partner said why it failed; the command ends there.
        if (fetcher.Failed()) {
            rh->Release(e);
            return;
        }
        if (fetcher.HasConflicts()) {
            bool again = false;
            if (unsubmit) {
                fetcher.UnsubmitConflicts(e);
                if (e->Test() || rh->IsTerminated(1)) return;
                moved = true;
                again = true;
            } else if (tangent) {
                fetcher.TangentConflicts(e);
                if (e->Test() || rh->IsTerminated(1)) return;
                if (hasClient && !SyncWorkspace(rh, preview, e)) return;
                moved = true;
                again = fetcher.RelocatedCount() > 0;
                Error m;
                fetcher.RelocatedMessage(&m);
                rh->ReportError(&m);
            } else if (verbose) {
                Error m;
                while (fetcher.NextConflictMessage(&m)) {
                    rh->ReportError(&m);
                    m.Clear();
                }
            } else {
                Error m;
                m.Set(MsgPush::CannotFetch);
                rh->ReportError(&m);
            }
            if (!preview) {
                if (again) continue;
                break;
            }
        } else if (fetcher.Committed()) {
            if (!keep && hasClient && !SyncWorkspace(rh, preview, e)) return;
            fetcher.PurgeArchiveLimits(e);
            if (e->Test()) return;
        }
        fetcher.ReportFetched(e);
        if (e->Test()) return;
        break;
    }
    if (moved) {
        Error m;
        m.Set(unsubmit ? MsgPush::UnsubmittedAdvice : MsgPush::TangentAdvice);
        rh->ReportError(&m);
    }
    rh->Release(e);
}
