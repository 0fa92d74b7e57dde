// reload: unloaded clients, labels and task streams back into the live
// tables from their unload files.
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/forms/dmdomainmgrmsg.h"
#include "dm/ident/dmprotect.h"
#include "dmc/archive/dmreload.h"
#include "dmc/archive/msgdmunload.h"
#include "server/frame/msgserver.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "support/options.h"

namespace {

void ReloadDomain(Rh *rh, DmFileArgs &fileArgs, bool force, char letter, const StrPtr &name, Error *e) {
    const bool edge = (rh->settings->Services() & ServerSettings::SVC_LOCAL_OPENS) != 0;
    DmReloadData reload(&fileArgs, force, letter, rh->caller->user.USuser, name, rh->settings->ServerId(), edge, false,
                        nullptr, e);
    if (e->Test()) return;
    reload.LockClient(rh->locks, e);
    if (e->Test()) return;
    reload.Reload(e);
    if (e->Test()) return;
    // Told once the rows are back, so that a failed reload never reads as
    // a success.
    Error msg;
    reload.UserMessage(&msg);
    rh->ReportError(&msg);
}

}   // namespace

void userReload(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs argList(rh);
    static const RhLongForm forms[] = {
        {"--force", "f", false}, {"--client", "c", true}, {"--label", "l", true},
        {"--stream", "s", true}, {"--port", "p", true},
    };
    argList.LongToShort(forms);
    argList.Parse("fc:l:p:s:", Options::NONE, MsgDmUnload::ReloadUsage, e);
    if (e->Test()) return;
    const Options &o = argList.opts;
    if (!o['c'] && !o['l'] && !o['s']) {
        e->Set(MsgDmUnload::ReloadUsage);
        return;
    }
    const uint64_t services = rh->settings->Services();
    const bool edge = (services & ServerSettings::SVC_LOCAL_OPENS) != 0;
    if (o['p']) {
        if (!edge && !(services & ServerSettings::SVC_DISTRIBUTED_MASTER)) {
            e->Set(MsgDmUnload::NotDistributed);
            return;
        }
    }
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;
    if (!edge || o['s']) {
        if (rh->CheckService(edge ? (SVCF_META_RW | SVCF_MAY_FORWARD) : SVCF_META_RW, e)) return;
    }
    const bool force = o['f'] != nullptr;
    DmFileArgs fileArgs(rh->dm, rh->services, rh->caller, force ? PB_ADMIN : PB_LIST, e);
    if (e->Test()) return;
    if (rh->services->UnloadDepot().IsEmpty()) {
        e->Set(MsgDomainMgr::NoUnloadDepot);
        return;
    }
    if (o['p']) {
        // Fetching an unload file from another server is not built.
        e->Set(MsgServer::NotAvailable) << "reload -p";
        return;
    }
    for (char letter : {'c', 'l', 's'})
        for (int i = 0; const StrPtr *name = o.GetValue(letter, 0, i); i++) {
            ReloadDomain(rh, fileArgs, force, letter, *name, e);
            if (e->Test()) return;
        }
    if (!rh->IsTerminated()) rh->Release(e);
}
