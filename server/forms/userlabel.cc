// The label command ("user-label") and its callback.
#include <vector>

#include "dm/dm.h"
#include "dm/dmservices.h"
#include "dm/ident/dmprotect.h"
#include "schema/dmrrows.h"
#include "server/forms/rhspec.h"
#include "server/forms/userclient.h"
#include "server/forms/userclientmsg.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serversettings.h"
#include "support/options.h"
#include "support/tunables.h"

void userLabel(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs argList(rh);
    static const int codes[] = {'d', 'f', 'i', 'o', LO_EXISTS};
    argList.Parse(codes, "dfgiot:", Options::NONE | Options::ONE, MsgUserClient::UsageLabel, e);
    if (e->Test()) return;

    int mode = RSM_EDIT;
    if (argList.opts['i']) {
        mode = RSM_INPUT;
        if (argList.argc || argList.opts['o'] || argList.opts['d']) {
            e->Set(MsgUserClient::UsageLabelInput);
            return;
        }
    } else if (argList.opts['o']) {
        mode = RSM_OUTPUT;
        if (argList.argc != 1 || argList.opts['d']) {
            e->Set(MsgUserClient::UsageLabelOutput);
            return;
        }
    } else if (argList.opts['d']) {
        mode = RSM_DELETE;
        if (argList.argc != 1) {
            e->Set(MsgUserClient::UsageLabelDelete);
            return;
        }
    } else if (argList.argc != 1) {
        e->Set(MsgUserClient::UsageLabel);
        return;
    }
    const bool force = argList.opts['f'] != nullptr;

    bool global = argList.opts['g'] != nullptr;
    if (Tunables::Get(TN_RPL_LABELS_GLOBAL)) global = !global;

    ServerSettings *settings = rh->settings;
    const SvcMask services = settings ? settings->Services() : SvcMask();
    const bool localOpens = bool(services & ServerSettings::SVC_LOCAL_OPENS);
    const bool edge = (services & ServerSettings::SVC_DB_REPLICATION) &&
                      (services & ServerSettings::SVC_FILE_REPLICATION) && localOpens;
    if (!(edge && !global)) {
        SvcFlags flags = mode == RSM_OUTPUT ? SVCF_META_READ : SVCF_META_RW;
        if (global) flags |= SVCF_MAY_FORWARD;
        if (rh->CheckService(flags, e)) return;
    }
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;

    StrBuf name;
    if (argList.argc) name.Set(argList.argv[0]);

    if (mode != RSM_OUTPUT && !name.IsEmpty() && RhLabelRestricted(rh, name, e)) return;

    StrBuf templateName;
    bool hasTemplate = false;
    if (const StrPtr *t = argList.opts['t']) {
        templateName.Set(*t);
        hasTemplate = true;
    } else if (!name.IsEmpty() && settings && !settings->Text(ST_TEMPLATE_LABEL).IsEmpty()) {
        DmrDomain row;
        Error ignored;
        if (!rh->dm->GetDomain('l', name, row, 0, &ignored)) {
            templateName.Set(settings->Text(ST_TEMPLATE_LABEL));
            hasTemplate = true;
        }
    }

    if (mode == RSM_OUTPUT && argList.opts[LO_EXISTS]) {
        DmrDomain row;
        if (!rh->dm->GetDomain('l', name, row, 2, e)) return;
    }

    RhSpec spec(rh, RSK_LABEL);
    spec.Edit(name.IsEmpty() ? nullptr : &name, mode, force ? 1 : 0,
              force                ? PB_ADMIN
              : mode == RSM_OUTPUT ? PB_LIST
                                   : PB_OPEN,
              force ? "dm-UpdateLabelSpecF" : "dm-UpdateLabelSpec", hasTemplate ? &templateName : nullptr, nullptr,
              nullptr, nullptr, 0, e);
}

void dmUpdateLabelSpec(Rh *rh, Error *e) {
    RhSpec spec(rh, RSK_LABEL);
    spec.UpdateCallback(e);
}
