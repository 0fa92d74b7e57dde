// The spec and jobspec commands and their callback.
#include <vector>

#include "dm/forms/dmspecedit.h"
#include "dm/ident/dmprotect.h"
#include "server/forms/msgspecforms.h"
#include "server/forms/rhspec.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/serversettings.h"
#include "support/options.h"

// Runs the spec and jobspec commands, which edit, load, print or delete the definition of one form
// type. userSpec turns the options into one RSM_ mode, settles the type name in key, checks it,
// and hands both to RhSpec::Edit. It also passes key as the extra argument that the maker here
// needs as arg1, and names dm-UpdateSpecSpec as the callback, where dmUpdateSpecSpec finishes
// through UpdateCallback.
DmSpecMgr *RhMakeSpecMgr(RhSpecMakeArgs &a, Error *e) {
    if (!a.arg1) {
        e->Set(MsgDmSpec::UnknownSpecType) << "";
        return nullptr;
    }
    return new EditSpecMgr(a.rh->dm, a.rh->caller, a.msg, a.rh->winGui, *a.arg1, e);
}

void userSpec(Rh *rh, Error *e) {
    rh->LoadLanguage();
    StrPtr *func = rh->GetVar("func", e);
    if (e->Test()) return;
    const bool jobspec = *func == "user-jobspec";
    const ErrorId &usage = jobspec ? MsgSpecForms::UsageJobspec : MsgSpecForms::UsageSpec;

    RhArgs argList(rh);
    argList.Parse(jobspec ? "io" : "dio", jobspec ? Options::NONE : Options::ONE, usage, e);
    if (e->Test()) return;

    int mode = RSM_EDIT;
    if (argList.opts['i']) {
        if (argList.opts['o'] || argList.opts['d']) {
            e->Set(usage);
            return;
        }
        mode = RSM_INPUT;
    } else if (argList.opts['o']) {
        if (argList.opts['d']) {
            e->Set(usage);
            return;
        }
        mode = RSM_OUTPUT;
    } else if (argList.opts['d']) {
        mode = RSM_DELETE;
    }

    // Every mode but output keeps read-write; output drops to read unless the replica test below
    // holds.
    SvcFlags flags = SVCF_META_RW;
    if (mode == RSM_OUTPUT) {
        ServerSettings *s = rh->settings;
        // A forwarding replica that keeps no opens of its own still needs
        // its metadata writable to answer.
        bool forwardingReplica = s && s->HasService(ServerSettings::SVC_FORWARDING) && s->GetDbReplicationMode() > 0 &&
                                 !s->HasService(ServerSettings::SVC_LOCAL_OPENS);
        if (!forwardingReplica) flags = SVCF_META_READ;
    }
    if (RhSpecGate(rh, flags, e)) return;

    StrBuf key(jobspec ? StrRef("job") : StrRef(argList.argv[0]));
    // Without streams "client" becomes "clientx"; with streams but no graph it becomes
    // "client041". The swap comes before the checks, so they and Edit see the final name.
    if (!jobspec && key == "client") {
        if (!rh->streamsEnabled) key.Set("clientx");
        else if (!rh->graphEnabled) key.Set("client041");
    }
    if (!SpecKindByName(key, e)) return;
    // MayCustomise is asked when a new definition may come in, so output and delete pass it by.
    if ((mode == RSM_EDIT || mode == RSM_INPUT) && !EditSpecMgr::MayCustomise(key, e)) return;

    StrBufDict vars;
    vars.SetVar("altArg", key);
    RhSpec spec(rh, RSK_SPEC);
    spec.Edit(&key, mode, 0, mode == RSM_OUTPUT ? PB_LIST : PB_ADMIN, "dm-UpdateSpecSpec", &key, nullptr, nullptr,
              &vars, 0, e);
}

void dmUpdateSpecSpec(Rh *rh, Error *e) {
    RhSpec spec(rh, RSK_SPEC);
    spec.UpdateCallback(e);
}
