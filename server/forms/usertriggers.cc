// The triggers command and its callback.
#include <cstring>

#include "dm/forms/dmtrigform.h"
#include "dm/ident/dmprotect.h"
#include "server/forms/rhspec.h"
#include "server/forms/rhspecmsgs.h"
#include "server/frame/dispatch.h"
#include "server/frame/rh.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "support/strarray.h"

namespace {

// The names of the server's commands, for the command-trigger patterns.
const StrArray &CommandNames() {
    // Built on the first call and kept for the life of the process, so the pointer given to the
    // trigger manager stays valid.
    static const StrArray *names = [] {
        auto *a = new StrArray;
        // The table ends at a null or empty name. Names that start with "user-" are kept whole,
        // prefix included.
        for (const RpcFuncTable *t = RhMainTable; t->name && *t->name; ++t)
            if (!strncmp(t->name, "user-", 5)) a->Put(StrRef(t->name));
        return a;
    }();
    return *names;
}

}   // namespace

DmSpecMgr *RhMakeTriggerMgr(RhSpecMakeArgs &a, Error *e) {
    return new TriggerMgr(a.rh->dm, a.rh->caller, a.rh->services, a.msg, &CommandNames(), e);
}

void userTriggers(Rh *rh, Error *e) {
    rh->LoadLanguage();
    int mode = 0;
    if (!RhSpecFormOptions(rh, MsgRhSpec::UsageTriggers, mode, e)) return;
    if (RhSpecGate(rh, mode == RSM_OUTPUT ? SVCF_META_READ : SVCF_META_RW, e)) return;
    RhSpec spec(rh, RSK_TRIGGERS);
    // PB_SUPER holds for output too, though the service gate above asks just for read access then.
    spec.Edit(nullptr, mode, 0, PB_SUPER, "dm-UpdateTriggerSpec", nullptr, nullptr, nullptr, nullptr, 0, e);
}

void dmUpdateTriggerSpec(Rh *rh, Error *e) {
    // The kind has to match the one in userTriggers.
    RhSpec spec(rh, RSK_TRIGGERS);
    spec.UpdateCallback(e);
}
