// push: copies submitted changes (or one shelf) of this server to the
// partner a remote spec names ("origin" by default) or -p gives.
#include <memory>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/ident/dmprotect.h"
#include "dmc/submit/dmresubmit.h"
#include "schema/dmrrows.h"
#include "server/auth/pusher.h"
#include "server/dvcs/fetcher.h"
#include "server/dvcs/msgpush.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/submit/msguserunsubmit.h"
#include "support/tunables.h"

namespace {

bool FindPartner(bool pushing, Rh *rh, StrBuf &address, StrBuf &range, const StrPtr *&port, const StrPtr *remote,
                 StrBuf &remoteUser, const StrPtr *&fileArg, Error *e) {
    DmrRemote spec;
    if (remote) {
        if (!rh->dm->GetRemote(*remote, spec, 1, e)) return false;
        remoteUser.Set(spec.RMrmtuser);
    }
    if (remoteUser.IsEmpty() && rh->caller) remoteUser.Set(rh->caller->user.USuser);
    if (!port && remote) {
        address.Set(spec.RMaddress);
        if (!address.IsEmpty()) port = &address;
    }
    if (!port) return false;
    if (remote && !fileArg) {
        const int last = pushing ? spec.RMpush : spec.RMfetch;
        if (last) {
            range.Set("//...@>");
            range << StrNum((int64_t)last);
            fileArg = &range;
        }
    }
    return true;
}

}   // namespace

bool ReadRemoteArgs(bool pushing, Rh *rh, const StrPtr *stream, const StrPtr *remoteUserOpt, const ErrorId &usage,
                    const StrPtr *&port, const StrPtr *remote, const StrPtr *&fileArg, RemoteArgText &text,
                    StrBuf &remoteUser, Error *e) {
    if (stream) {
        text.stream.Set(*stream);
        text.stream << "/...";
        fileArg = &text.stream;
    }
    if (!FindPartner(pushing, rh, text.address, text.range, port, remote, remoteUser, fileArg, e)) {
        e->Set(usage);   // after what the spec lookup said
        return false;
    }
    if (remoteUserOpt) remoteUser.Set(*remoteUserOpt);
    return true;
}

void userPush(Rh *rh, Error *e) {
    rh->LoadLanguage();
    enum : int { RemoteUser = RhLong::Own };
    static const RhLong forms[] = {
        {"--remote-user", RemoteUser, RhLong::Value}, {"--preview", 'n', RhLong::Letter},
        {"--port", 'p', RhLong::Letter, true},        {"--shelf", 's', RhLong::Letter, true},
        {"--verbose", 'v', RhLong::Letter},           {"--output-flags", 'O', RhLong::Letter, true}};
    RhArgs argList(rh);
    if (!argList.Parse(forms, RhArgs::OtherLong::Usage, "nO:p:r:s:S:Iv", Options::NONE | Options::ONE,
                       MsgPush::PushUsage, e))
        return;
    const int allow = Tunables::Get(TN_SERVER_ALLOWPUSH);
    if (allow != 1 && allow != 3) {
        e->Set(MsgUserUnsubmit::NotConfigured);
        return;
    }
    const Options &opts = argList.opts;
    const StrPtr *port = opts['p'];
    const StrPtr *remote = opts['r'];
    const StrRef origin("origin");
    if (!remote && !port) remote = &origin;
    const bool progress = rh->GetVar("progress") != nullptr;
    const StrPtr *stream = opts['S'], *shelf = opts['s'];
    const StrPtr *fileArg = argList.argc ? &argList.argv[0] : nullptr;
    const bool noFileArg = !fileArg;
    if ((stream && fileArg) || (shelf && (stream || fileArg))) {
        e->Set(MsgPush::PushUsage);
        return;
    }
    if (rh->CheckService(SVCF_META_READ, e)) return;
    rh->CheckAccess(Rh::GATE_CLIENT, 0, e);
    if (e->Test()) return;
    RemoteArgText argText;
    StrBuf remoteUser;
    if (!ReadRemoteArgs(true, rh, stream, argList.Taken(RemoteUser), MsgPush::PushUsage, port, remote, fileArg, argText,
                        remoteUser, e))
        return;

    DmFileArgs args(rh->dm, rh->services, rh->caller, PB_READ, e);
    if (e->Test()) return;
    const StrRef everything("//...");
    const StrPtr *selection = fileArg ? fileArg : &everything;
    if (!shelf) {
        args.SetArg(selection, 7, e);
        if (!e->Test()) args.MaxCommitChange(e);
        if (e->GetSeverity() >= E_FAILED) return;
        e->Clear();
    }
    {
        DmResubmitData pending(args, rh->services, rh->dm, e);
        if (e->Test()) return;
        if (pending.Count()) {
            e->Set(MsgPush::UnsubmittedPending);
            return;
        }
    }

    Pusher pusher(rh, *port, remoteUser);
    pusher.SetModes(opts['n'] != nullptr, opts['v'] != nullptr, progress);
    pusher.PushFiles(args, shelf, fileArg, remote, !opts['I'], noFileArg, opts['O'], e);
    if (e->Test()) return;
    if (pusher.LoginFailures() > 0 && remote) {
        Error m;
        m.Set(MsgPush::NotLoggedInPush) << *remote;
        rh->ReportError(&m);
    }
    if (opts['v'] && !rh->taggedOutput) {
        Error m;
        pusher.ReportUsage(&m);
        rh->ReportError(&m);
    }
    rh->Release(e);
}
