// The branch command ("user-branch") and its callback.
#include <vector>

#include "dm/dm.h"
#include "dm/ident/dmprotect.h"
#include "schema/dmrrows.h"
#include "server/forms/rhspec.h"
#include "server/forms/userclientmsg.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "support/options.h"

void userBranch(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs argList(rh);
    static const int codes[] = {'d', 'f', 'i', 'o', 'S', 'P', LO_EXISTS};
    argList.Parse(codes, "diofF:P:S:", Options::NONE | Options::ONE, MsgUserClient::UsageBranch, e);
    if (e->Test()) return;
    const StrPtr *stream = argList.opts['S'], *parent = argList.opts['P'], *fflag = argList.opts['F'];

    int mode = RSM_EDIT;
    if (argList.opts['i']) {
        mode = RSM_INPUT;
        if (argList.argc) {
            e->Set(MsgUserClient::UsageBranchInput);
            return;
        }
    } else if (argList.opts['o']) {
        mode = RSM_OUTPUT;
        if (argList.argc != 1 || (parent && !stream && !fflag)) {
            e->Set(MsgUserClient::UsageBranchOutput);
            return;
        }
    } else if (argList.opts['d']) {
        mode = RSM_DELETE;
        if (argList.argc != 1) {
            e->Set(MsgUserClient::UsageBranchDelete);
            return;
        }
    } else if (argList.argc != 1) {
        e->Set(MsgUserClient::UsageBranch);
        return;
    }
    if (mode != RSM_OUTPUT && (stream || parent || fflag)) {
        e->Set(MsgUserClient::UsageBranch);
        return;
    }
    const bool force = argList.opts['f'] != nullptr;

    if (rh->CheckService(mode == RSM_OUTPUT ? SVCF_META_READ : SVCF_META_RW, e)) return;
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;

    StrBuf name;
    if (argList.argc) name.Set(argList.argv[0]);
    if (mode == RSM_OUTPUT && argList.opts[LO_EXISTS]) {
        DmrDomain row;
        if (!rh->dm->GetDomain('b', name, row, 2, e)) return;
    }

    const StrPtr *viewStream = stream ? stream : fflag;
    RhSpec spec(rh, RSK_BRANCH);
    spec.Edit(name.IsEmpty() ? nullptr : &name, mode, force ? 1 : 0,
              force                ? PB_ADMIN
              : mode == RSM_OUTPUT ? PB_LIST
                                   : PB_OPEN,
              force ? "dm-UpdateBranchSpecF" : "dm-UpdateBranchSpec", parent, viewStream, nullptr, nullptr,
              fflag ? 1 : 0, e);
}

void dmUpdateBranchSpec(Rh *rh, Error *e) {
    RhSpec spec(rh, RSK_BRANCH);
    spec.UpdateCallback(e);
}
