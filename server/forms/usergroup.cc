// The group command ("user-group"), its callback, the group listing
// ("user-groups") and the group manager's maker.
#include <string>
#include <vector>

#include "db/dbarray.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/forms/dmgroupmgr.h"
#include "dm/forms/msgdmuserforms.h"
#include "dm/ident/dmgroups.h"
#include "dm/ident/dmprotect.h"
#include "dmc/reports/dmgroups.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "server/auth/rhauth.h"
#include "server/forms/msguserforms.h"
#include "server/forms/rhspec.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serverlocks.h"
#include "support/options.h"
#include "support/protolevels.h"
#include "support/strdict.h"
#include "support/strops.h"

namespace {

constexpr int NameOpts = VN_BLANK_TO_UNDERSCORE | VN_ALLOW_SLASH | VN_NO_PATH_CHECK;

}   // namespace

DmSpecMgr *RhMakeGroupMgr(RhSpecMakeArgs &a, Error *e) {
    Rh *rh = a.rh;
    DmGroupMgrInputs in;
    in.state = a.state;
    in.showPasswordTimeout = rh->apiLevel >= ClientLevels::PasswordTimeout;
    in.forceDelete = a.kindFlag != 0;
    in.locks = rh->locks;
    auto *m = new GroupMgr(rh->dm, rh->caller, a.msg, in, e);
    if (e->Test()) {
        delete m;
        return nullptr;
    }
    return m;
}

void userGroup(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs args(rh);
    static const int codes[] = {'d', 'i', 'o', 'a', 'A', 'F', LO_EXISTS};
    args.Parse(codes, "dioaAF", Options::NONE | Options::ONE | Options::TWO | Options::THREE | Options::MORE,
               MsgUserForms::GroupUsage, e);
    if (e->Test()) return;
    const bool del = args.opts['d'], input = args.opts['i'], output = args.opts['o'], forceDelete = args.opts['F'];
    const bool owner = args.opts['a'], addOnly = args.opts['A'];
    int mode = RSM_EDIT;
    if (input) {
        mode = RSM_INPUT;
        if (args.argc || output || del || forceDelete) {
            e->Set(MsgUserForms::GroupUsageInput);
            return;
        }
    } else if (output) {
        mode = RSM_OUTPUT;
        if (args.argc != 1 || del || forceDelete) {
            e->Set(MsgUserForms::GroupUsageOutput);
            return;
        }
    } else if (del) {
        mode = RSM_DELETE;
        if (args.argc != 1) {
            e->Set(MsgUserForms::GroupUsageDelete);
            return;
        }
    } else if (forceDelete) {
        e->Set(MsgUserForms::GroupUsageDelete);
        return;
    } else if (args.argc != 1) {
        e->Set(MsgUserForms::GroupUsage);
        return;
    }

    if (rh->CheckService(mode == RSM_OUTPUT ? SVCF_META_READ : SVCF_META_RW, e)) return;
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;

    const DmRight access = output || owner ? PB_LIST : addOnly ? PB_ADMIN : PB_SUPER;
    // The modes travel with the form and come back bound into the
    // callback's token.
    StrBufDict flowVars;
    const int state = (owner ? 1 : 0) | (addOnly ? 2 : 0);
    if (state) {
        flowVars.SetVar(StrRef("state"), StrNum(state));
        flowVars.SetVar(StrRef("user"), rh->caller ? StrRef(rh->caller->user.USuser) : StrRef(""));
    }

    StrBuf name;
    if (args.argc) name.Set(args.argv[0]);
    if (mode == RSM_OUTPUT && args.opts[LO_EXISTS]) {
        StrBuf check(name);
        DmvValidateName(check, NameOpts, e);
        if (e->Test()) return;
        DbArray rows(*GetSchemas().group);
        rh->dm->GetGroup(check, rows, nullptr, e);
        if (e->Test()) return;
        if (!rows.Count()) {
            e->Set(MsgDmUserForms::NoSuchGroup) << check;
            return;
        }
    }

    RhSpec spec(rh, RSK_GROUP);
    spec.Edit(mode == RSM_INPUT ? nullptr : &name, mode, 0, access, "dm-UpdateGroupSpec", nullptr, nullptr, nullptr,
              state ? &flowVars : nullptr, forceDelete ? 1 : 0, e);
}

void dmUpdateGroupSpec(Rh *rh, Error *e) {
    RhSpec spec(rh, RSK_GROUP);
    spec.UpdateCallback(e);
}

void userGroups(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs args(rh);
    static const int codes[] = {'g', 'i', 'm', 'o', 'u', 'v'};
    args.Parse(codes, "gim#ouv", Options::NONE | Options::ONE, MsgDmUserForms::GroupsUsage, e);
    if (e->Test()) return;
    bool bySub = args.opts['g'], byUser = args.opts['u'], byOwner = args.opts['o'];
    bool inherited = args.opts['i'];
    const bool verbose = args.opts['v'];
    const int max = args.opts['m'] ? args.opts['m']->Atoi() : 0;
    const int kinds = bySub + byUser + byOwner;
    if (verbose && kinds == 1) {
        e->Set(MsgDmUserForms::GroupsUsage);
        return;
    }
    if (kinds > 1) bySub = byUser = byOwner = false;
    if (byOwner) inherited = false;
    StrBuf name;
    if (args.argc) name.Set(args.argv[0]);
    // -v alone names a group; otherwise the argument is a member.
    const bool groupArg = args.argc && verbose && !inherited;

    if (rh->CheckService(SVCF_META_READ, e)) return;
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;
    DmFileArgs fileArgs(rh->dm, rh->services, rh->caller, PB_LIST, 1, e);
    if (e->Test()) return;

    const bool perRow = rh->taggedOutput && rh->apiLevel >= ClientLevels::TaggedGroups;
    DmGroupsQuery q;
    q.member = args.argc && !groupArg ? &name : nullptr;
    q.group = groupArg ? &name : nullptr;
    q.subgroups = bySub;
    q.users = byUser;
    q.owners = byOwner;
    q.indirect = inherited;
    q.detailed = perRow;
    q.max = max;
    DmGroupsData list(rh->dm, q, e);
    if (e->Test()) return;
    while (const DmrGroup *row = list.Next()) {
        const DmrGroup &r = *row;
        if (perRow) {
            rh->SetVar("user", r.GRuser);
            rh->SetVar("group", r.GRgroup);
            rh->SetVar("isSubGroup", (r.GRtype & GT_SUBGROUP) ? "1" : "0");
            rh->SetVar("isOwner", (r.GRtype & GT_OWNER) ? "1" : "0");
            if (rh->clientLevel >= ClientLevels::GroupIsUser) rh->SetVar("isUser", (r.GRtype & GT_USER) ? "1" : "0");
            rh->SetVar("maxResults", StrNum(r.GRmaxr));
            rh->SetVar("maxScanRows", StrNum(r.GRmaxs));
            rh->SetVar("maxLockTime", StrNum(r.GRmaxl));
            rh->SetVar("maxOpenFiles", StrNum(r.GRmaxf));
            rh->SetVar("timeout", StrNum(r.GRtimeout));
            rh->SetVar("passTimeout", StrNum(r.GRpasstimeout));
            if (verbose) {
                if (rh->clientLevel < ClientLevels::GroupIsUser) {
                    rh->SetVar("isValidUser", list.IsValid(r, (r.GRtype & GT_SUBGROUP) != 0) ? "1" : "0");
                } else {
                    if (r.GRtype & (GT_USER | GT_OWNER)) rh->SetVar("isValidUser", list.IsValid(r, false) ? "1" : "0");
                    if (r.GRtype & GT_SUBGROUP) rh->SetVar("isValidGroup", list.IsValid(r, true) ? "1" : "0");
                }
            }
            rh->Invoke("client-FstatInfo");
        } else {
            Error line;
            if (verbose) {
                StrBuf maxr(DmvFmtGroupLimit(r.GRmaxr)), maxs(DmvFmtGroupLimit(r.GRmaxs)),
                    maxl(DmvFmtGroupLimit(r.GRmaxl)), timeout(DmvFmtGroupLimit(r.GRtimeout));
                line.Set(MsgUserForms::GroupLineVerbose) << r.GRgroup << maxr << maxs << maxl << timeout;
            } else {
                line.Set(MsgUserForms::GroupLine) << r.GRgroup;
            }
            rh->ReportError(&line);
        }
        if (rh->IsTerminated()) return;
    }
    rh->Release(e);
}
