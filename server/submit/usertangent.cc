// tangent: moves the history of one path from a change on into the
// tangent depot (a command left out of the help: its usage is the text of
// an unknown command).
#include <memory>

#include "dm/dm.h"
#include "dm/dmfileargs.h"
#include "dm/ident/dmprotect.h"
#include "dmc/submit/dmtangent.h"
#include "schema/dmvwords.h"
#include "server/frame/msgserver.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/serverlocks.h"
#include "server/submit/msguserunsubmit.h"
#include "support/options.h"
#include "support/tunables.h"

void userTangent(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs argList(rh);
    argList.Parse("c:ns", Options::ONE, MsgServer::UnknownCommand, e);
    if (e->Test()) return;
    const StrPtr *changeText = argList.opts['c'];
    if (!changeText) {
        e->Clear();
        e->Set(MsgServer::UnknownCommand);
        return;
    }
    int change = 0;
    DmvParseChange(change, *changeText, e);
    if (e->Test()) return;
    if (Tunables::Get(TN_SERVER_ALLOWREWRITE) <= 0) {
        e->Set(MsgUserUnsubmit::NotConfigured);
        return;
    }
    rh->CheckAccess(Rh::GATE_CLIENT, 0, e);
    if (e->Test()) return;
    DmFileArgs args(rh->dm, rh->services, rh->caller, PB_ADMIN, e);
    if (e->Test()) return;
    args.SetArg(&argList.argv[0], 4, e);
    if (e->Test()) return;
    const bool preview = argList.opts['n'] != nullptr;

    // No other command may write between the plan and its writes.
    if (rh->locks) {
        rh->locks->LockDbExclusive(e);
        if (e->Test()) return;
    }
    struct Unlock {
        ServerLocks *locks;
        ~Unlock() {
            Error ignored;
            if (locks) locks->UnlockDb(&ignored);
        }
    } unlock{rh->locks};

    DmTangentData data(args, change, preview, nullptr, nullptr, nullptr, e);
    if (e->Test()) return;
    while (const DmpTangentResult *row = data.Next()) {
        Error m;
        if (data.BranchedMessage(*row, &m)) rh->ReportError(&m);
        m.Clear();
        if (data.RelocatedMessage(*row, &m)) rh->ReportError(&m);
    }
    data.Execute(!preview, argList.opts['s'] != nullptr, e);
    if (e->Test()) return;
    Error done;
    done.Set(MsgUserUnsubmit::Relocated) << data.ChangeCount() << data.TangentPath();
    rh->ReportError(&done);
    rh->Release(e);
}
