// The change command ("user-change", "user-changelist"), its callbacks,
// and the makers of the change and job form managers.
#include <cstring>
#include <vector>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/forms/dmchangeform.h"
#include "dm/forms/dmchangeformmsg.h"
#include "dm/forms/dmjob.h"
#include "dm/ident/dmprotect.h"
#include "dm/msgdm.h"
#include "schema/dmrrows.h"
#include "schema/vocabnumbers.h"
#include "server/forms/rhspec.h"
#include "server/forms/userchangeformmsg.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "support/options.h"
#include "support/strdict.h"

namespace {

// The long options, turned into their short letters before parsing; any
// other long option is answered with the usage.
constexpr RhLong kChangeLongForms[] = {
    {"--delete", 'd', RhLong::Letter},   {"--input", 'i', RhLong::Letter},    {"--output", 'o', RhLong::Letter},
    {"--force", 'f', RhLong::Letter},    {"--status", 's', RhLong::Letter},   {"--type", 't', RhLong::Letter},
    {"--update", 'u', RhLong::Letter},   {"--original", 'O', RhLong::Letter}, {"--new-user", 'U', RhLong::Letter},
    {"--serverid", 'P', RhLong::Letter},
};

// Only the letters allowed in the mode.
bool OnlyLetters(const Options &opts, const char *allowed) {
    static const char all[] = "diofsutIOPU";
    for (const char *p = all; *p; p++)
        if (opts[*p] && !strchr(allowed, *p)) return false;
    return true;
}

bool IsSubmitKind(int kind) { return kind == RSK_SUBMIT || kind == RSK_SUBMIT_FIX; }

}   // namespace

// On an edge or a commit server, a pending change of a client bound to
// another server is deleted only by the commit server with -f and -P
// naming that server.
void CheckLocalChangeDelete(Rh *rh, const StrPtr &client, const StrPtr &changeText, bool force,
                            const StrPtr *serverIdArg, Error *e) {
    ServerSettings *s = rh->settings;
    if (!s || !rh->dm) return;
    const bool commit = s->HasService(ServerSettings::SVC_DISTRIBUTED_MASTER);
    if (!commit && !s->HasService(ServerSettings::SVC_LOCAL_OPENS)) return;
    DmrDomain row;
    Error ge;
    if (!rh->dm->GetDomain('c', client, row, 0, &ge)) return;
    if (row.DOserverid.IsEmpty() ? commit : !StrPtr::SCompare(row.DOserverid, s->ServerId())) return;
    int number = 0;
    Error pe;
    DmvParseChange(number, changeText, &pe);
    DmrChange ch;
    if (pe.Test() || !rh->dm->GetChange(number, ch, 0, &pe) || (ch.CHstatus & 0x01)) return;
    if (commit && force && serverIdArg && !StrPtr::SCompare(*serverIdArg, row.DOserverid)) return;
    e->Set(MsgChangeForm::NotLocal) << changeText;
    e->Set(MsgChangeForm::NotRestrictedHere) << client;
}

DmSpecMgr *RhMakeJobMgr(RhSpecMakeArgs &a, Error *e) {
    auto *m = new JobMgr(a.rh->dm, a.rh->services, a.rh->caller, a.msg, e);
    if (e->Test()) {
        delete m;
        return nullptr;
    }
    return m;
}

DmSpecMgr *RhMakeChangeMgr(RhSpecMakeArgs &a, Error *e) {
    Rh *rh = a.rh;
    auto *jobs = new JobMgr(rh->dm, rh->services, rh->caller, a.msg, e);
    if (e->Test()) {
        delete jobs;
        return nullptr;
    }
    auto *in = new ChangeMgrInputs;
    in->fileArgs = a.fileArgs;
    in->services = rh->services;
    in->entityLocks = rh->peekLocks;
    in->jobs = jobs;
    in->fixVariant = a.kind == RSK_CHANGE_FIX || a.kind == RSK_SUBMIT_FIX;
    in->submitMode = IsSubmitKind(a.kind);
    in->oldGui = rh->winGui >= 1 && rh->winGui <= 4;
    in->actionLevel = rh->ActionTextLevel();
    in->force = a.force != 0;
    if (ServerSettings *s = rh->settings) {
        SvcMask svc = s->Services();
        in->localOpens = bool(svc & ServerSettings::SVC_LOCAL_OPENS);
        in->commitServer = bool(svc & ServerSettings::SVC_DISTRIBUTED_MASTER);
        in->distributed = in->localOpens || in->commitServer;
        in->serverId.Set(s->ServerId());
        in->defaultType.Set(s->Text(ST_DEFAULT_CHANGE_TYPE));
    }
    if (a.arg1 && !in->submitMode) {
        in->hasNewType = true;
        in->newType.Set(*a.arg1);
    }
    if (a.arg2) {
        if (in->submitMode) {
            in->hasNewDesc = true;
            in->newDesc.Set(*a.arg2);
        } else if (a.kindFlag) {
            in->hasNewUser = true;
            in->newUser.Set(*a.arg2);
        } else {
            in->updateSubmitted = true;
        }
    }
    auto *m = new ChangeMgr(rh->dm, rh->caller, a.msg, in, e);
    if (e->Test()) {
        delete m;
        delete jobs;
        return nullptr;
    }
    a.changeMgr = m;
    a.jobMgr = jobs;
    a.jobMgrOwned = jobs;
    return m;
}

void userChange(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs args(rh);
    if (!args.Parse(kChangeLongForms, RhArgs::OtherLong::Usage,
                    "diofsut:IOP:U:", Options::NONE | Options::ONE | Options::TWO | Options::THREE | Options::MORE,
                    MsgUserChange::Usage, e))
        return;
    const int argc = args.argc;
    StrPtr *argv = args.argv;
    const Options &opts = args.opts;
    if (((opts['O'] || opts['I']) && !argc) || (opts['O'] && opts['I'])) {
        e->Set(MsgUserChange::Usage);
        return;
    }
    const bool force = opts['f'] != nullptr, upd = opts['u'] != nullptr;
    const StrPtr *type = opts['t'], *newUser = opts['U'];
    int mode;
    bool wantLock = false;
    if (opts['i']) {
        mode = RSM_INPUT;
        wantLock = true;
        if (!OnlyLetters(opts, "ifus") || argc || (force && upd)) {
            e->Set(MsgUserChange::UsageInput);
            return;
        }
    } else if (opts['o']) {
        mode = RSM_OUTPUT;
        if (!OnlyLetters(opts, "ofsOI")) {
            e->Set(MsgUserChange::UsageOutput);
            return;
        }
    } else if (opts['d']) {
        mode = RSM_DELETE;
        wantLock = true;
        if (!OnlyLetters(opts, "dfPOI") || argc != 1) {
            e->Set(MsgUserChange::UsageDelete);
            return;
        }
    } else if (type || newUser) {
        mode = RSM_UPDATE;
        wantLock = true;
        if (type && newUser) {
            if (!OnlyLetters(opts, "tUf") || argc != 1) {
                e->Set(MsgUserChange::UsageUserType);
                return;
            }
        } else if (newUser) {
            if (!OnlyLetters(opts, "Uf") || argc != 1) {
                e->Set(MsgUserChange::UsageUser);
                return;
            }
        } else if (!OnlyLetters(opts, "tfuOI") || argc != 1) {
            e->Set(MsgUserChange::UsageType);
            return;
        }
    } else {
        mode = RSM_EDIT;
        if (!OnlyLetters(opts, "fusOI") || (force && upd)) {
            e->Set(MsgUserChange::Usage);
            return;
        }
    }
    if (newUser && (upd || opts['O'])) {
        e->Set(MsgUserChange::UsageUser);
        return;
    }

    bool ownClient = !((mode == RSM_OUTPUT || mode == RSM_DELETE) && argc);
    if (rh->CheckService(mode == RSM_OUTPUT ? SVCF_META_READ : (SVCF_META_RW | SVCF_OWN_WORKSPACE), e)) return;
    rh->CheckAccess(ownClient ? Rh::GATE_CLIENT : Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;
    if (!rh->dm || !rh->caller) return;

    StrBuf name;
    if (argc) name.Set(argv[0]);
    if (argc && opts['O']) {
        int number = 0;
        DmvParseChange(number, name, e);
        if (e->Test()) return;
        DmrChange ch;
        if (!rh->dm->FindChange(number, ch, e)) return;
        name.Set(DmvFmtChange(ch.CHchange));
    } else if (argc && opts['I']) {
        DmrChange ch;
        if (!rh->dm->GetChangeIdentity(name, ch, 1, e)) {
            if (!e->Test()) e->Set(MsgDm::ChangeUnknown) << name;
            return;
        }
        name.Set(DmvFmtChange(ch.CHchange));
    }

    if (wantLock) {
        StrBuf client(rh->caller->ClientName());
        if (mode == RSM_DELETE && !name.IsEmpty()) {
            int number = 0;
            DmvParseChange(number, name, e);
            if (e->Test()) return;
            DmrChange ch;
            if (!rh->dm->GetChange(number, ch, 0, e)) return;
            client.Set(ch.CHclient);
            CheckLocalChangeDelete(rh, client, name, force, opts['P'], e);
            if (e->Test()) return;
        }
        if (rh->locks) {
            rh->locks->Lock(StrRef("clients"), client, 1, e);
            if (e->Test()) return;
        }
    }

    StrBufDict dict;
    bool hasDict = false;
    if (opts['s']) dict.SetVar("fixStatus", ""), hasDict = true;
    if (upd) dict.SetVar("altArg2", ""), hasDict = true;

    StrRef updFlag("");
    const StrPtr *arg2 = upd ? static_cast<const StrPtr *>(&updFlag) : newUser;
    RhSpec spec(rh, opts['s'] ? RSK_CHANGE_FIX : RSK_CHANGE);
    spec.Edit(name.IsEmpty() ? nullptr : &name, mode, force ? 1 : 0,
              force                ? PB_ADMIN
              : mode == RSM_OUTPUT ? PB_LIST
                                   : PB_OPEN,
              force ? "dm-UpdateChangeSpecF" : "dm-UpdateChangeSpec", type, arg2, nullptr, hasDict ? &dict : nullptr,
              newUser ? 1 : 0, e);
    if (mode == RSM_UPDATE && !e->Test()) rh->Release(e);
}

void userChangelist(Rh *rh, Error *e) { userChange(rh, e); }

void dmUpdateChangeSpec(Rh *rh, Error *e) {
    RhSpec spec(rh, rh->GetVar("fixStatus") ? RSK_CHANGE_FIX : RSK_CHANGE);
    spec.UpdateCallback(e);
}

void dmUpdateChangeSpecF(Rh *rh, Error *e) { dmUpdateChangeSpec(rh, e); }
