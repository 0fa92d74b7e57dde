// The branch command ("user-branch") and its callback.
#include <vector>

#include "dm/dm.h"
#include "schema/dmrrows.h"
#include "server/forms/rhspec.h"
#include "server/forms/userclientmsg.h"
#include "server/frame/rh.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "support/options.h"

void userBranch(Rh *rh, Error *e) {
    rh->LoadLanguage();
    std::vector<StrRef> list;
    for (int i = 0; i < rh->GetArgc(); i++) list.push_back(StrRef(*rh->GetArgv(i)));
    int argc = (int)list.size();
    StrPtr *argv = list.data();
    Options opts;
    static const int longOpts[] = {'d', 'f', 'i', 'o', 'S', 'P', LO_EXISTS, 0};
    opts.Parse(argc, argv, "diofF:P:S:", longOpts, Options::NONE | Options::ONE, MsgUserClient::UsageBranch, e);
    if (e->Test()) return;
    const StrPtr *stream = opts['S'], *parent = opts['P'], *fflag = opts['F'];

    int mode = RSM_EDIT;
    if (opts['i']) {
        mode = RSM_INPUT;
        if (argc) {
            e->Set(MsgUserClient::UsageBranchInput);
            return;
        }
    } else if (opts['o']) {
        mode = RSM_OUTPUT;
        if (argc != 1 || (parent && !stream && !fflag)) {
            e->Set(MsgUserClient::UsageBranchOutput);
            return;
        }
    } else if (opts['d']) {
        mode = RSM_DELETE;
        if (argc != 1) {
            e->Set(MsgUserClient::UsageBranchDelete);
            return;
        }
    } else if (argc != 1) {
        e->Set(MsgUserClient::UsageBranch);
        return;
    }
    if (mode != RSM_OUTPUT && (stream || parent || fflag)) {
        e->Set(MsgUserClient::UsageBranch);
        return;
    }
    const bool force = opts['f'] != nullptr;

    if (rh->CheckService(mode == RSM_OUTPUT ? SVCF_META_READ : SVCF_META_RW, e)) return;
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;

    StrBuf name;
    if (argc) name.Set(argv[0]);
    if (mode == RSM_OUTPUT && opts[LO_EXISTS]) {
        DmrDomain row;
        if (!rh->dm->GetDomain('b', name, row, 2, e)) return;
    }

    const StrPtr *viewStream = stream ? stream : fflag;
    RhSpec spec(rh, RSK_BRANCH);
    spec.Edit(name.IsEmpty() ? nullptr : &name, mode, force ? 1 : 0,
              force                ? 128
              : mode == RSM_OUTPUT ? 1
                                   : 8,
              force ? "dm-UpdateBranchSpecF" : "dm-UpdateBranchSpec", parent, viewStream, nullptr, nullptr,
              fflag ? 1 : 0, e);
}

void dmUpdateBranchSpec(Rh *rh, Error *e) {
    RhSpec spec(rh, RSK_BRANCH);
    spec.UpdateCallback(e);
}
