// The typemap command and its callback.
#include "dm/dmtypemap.h"
#include "dm/ident/dmprotect.h"
#include "server/forms/rhspec.h"
#include "server/forms/rhspecmsgs.h"
#include "server/frame/rh.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"

// Runs the typemap command: userTypemap reads the mode from the options, passes the gate and
// starts the form flow, and dmUpdateTypeMapSpec finishes it under the same RSK_TYPEMAP kind, with
// the manager made here.
DmSpecMgr *RhMakeTypeMapMgr(RhSpecMakeArgs &a, Error *e) { return new DmTypeMapMgr(a.rh->dm, a.rh->caller, a.msg, e); }

void userTypemap(Rh *rh, Error *e) {
    rh->LoadLanguage();
    int mode = 0;
    if (!RhSpecFormOptions(rh, MsgRhSpec::UsageTypemap, mode, e)) return;
    if (RhSpecGate(rh, mode == RSM_OUTPUT ? SVCF_META_READ : SVCF_META_RW, e)) return;
    RhSpec spec(rh, RSK_TYPEMAP);
    // Printing the typemap needs PB_LIST, every other mode PB_ADMIN.
    spec.Edit(nullptr, mode, 0, mode == RSM_OUTPUT ? PB_LIST : PB_ADMIN, "dm-UpdateTypeMapSpec", nullptr, nullptr,
              nullptr, nullptr, 0, e);
}

void dmUpdateTypeMapSpec(Rh *rh, Error *e) {
    RhSpec spec(rh, RSK_TYPEMAP);
    spec.UpdateCallback(e);
}
