#include "server/frame/commandctx.h"

#include <memory>

#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/ident/dmprotect.h"
#include "dm/ident/dmusers.h"
#include "dm/msgfileargs.h"
#include "server/frame/rh.h"
#include "support/debug.h"
#include "support/tunables.h"

CommandCtx::CommandCtx(Rh *r, Error *err) : args(r), opts(args.opts), e(err), rh(r), argc(args.argc), argv(args.argv) {}

CommandCtx::~CommandCtx() = default;

void CommandCtx::Trace(int line, const char *name) {
    if (Tunables::Get(DT_SERVER) > 3) DebugPrintf(DT_SERVER, "ENTER [%s:%d] %s.\n", "server/commandctx", line, name);
}

Error *CommandCtx::ParseOptions(const char *o, int countMask, const ErrorId &usage) {
    rh->LoadLanguage();
    args.Parse(o, countMask, usage, e);
    AfterParseArgs();
    return e;
}

void CommandCtx::AfterParseArgs() {
    argc = args.argc;
    argv = args.argv;
    if (!e->Test()) AfterParse();
}

void CommandCtx::CmdCheckCaller() {
    Trace(__LINE__, "CmdCheckCaller");
    if (rh->IsBackground()) {
        // A start-up command has no caller to check: nothing to limit.
        rh->BeginCommand(e);
        requiredAccess = DmRight();
        return;
    }
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
}

int CommandCtx::CheckCallerAndReplica() {
    Trace(__LINE__, "CheckCallerAndReplica");
    CmdCheckCaller();
    if (e->Test() || !serviceFlags) return 0;
    return rh->CheckService(serviceFlags, e);
}

void CommandCtx::LimitsCheck() {
    Trace(__LINE__, "LimitsCheck");
    // No right asks for nothing (a start-up command's context).
    if (e->Test() || rh->IsBackground() || requiredAccess.IsNone()) return;
    auto grants = [this](DmRight access) {
        DmFileArgs bundle(rh->dm, rh->services, rh->caller, access, 1, e);
        return !e->Test();
    };
    if (grants(requiredAccess) || !retryWithList) return;
    if (requiredAccess != PB_LIST) {
        e->Clear();
        if (!grants(PB_LIST)) return;
    }
    // An operator may run it with list access alone.
    if (!rh->caller || rh->caller->user.UStype != UT_OPERATOR) e->Set(MsgFileArgs::NoPermissionForOperation);
}
