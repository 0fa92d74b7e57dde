// The protect command, its callback and the protections manager's own
// step after a save of the main table.
#include <cstring>
#include <memory>
#include <vector>

#include "db/dbarray.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/forms/dmprotectmgr.h"
#include "dm/ident/dmprotect.h"
#include "schema/dmrrows.h"
#include "server/forms/msguserprotect.h"
#include "server/forms/rhspec.h"
#include "server/forms/rhspecform.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "support/options.h"
#include "support/protolevels.h"

namespace {

bool CallerIsSuper(Rh *rh) {
    if (!rh->caller) return false;
    Error pe;
    DmFileArgs args(rh->dm, rh->services, rh->caller, PB_SUPER, 1, &pe);
    return !pe.Test();
}

bool OldAdminClient(Rh *rh) {
    if (rh->apiLevel >= ClientLevels::ProtectComments) return false;
    StrPtr *prog = rh->GetVar("prog");
    return prog && prog->Length() >= 7 && !strncmp(prog->Text(), "Q9Admin", 7) && !strstr(prog->Text(), "/2018.");
}

}   // namespace

DmSpecMgr *RhMakeProtectMgr(RhSpecMakeArgs &a, Error *e) {
    Rh *rh = a.rh;
    auto *m = new ProtectMgr(rh->dm, rh->caller, a.msg, CallerIsSuper(rh), a.kindFlag != 0,
                             rh->apiLevel >= ClientLevels::ProtectUpdate, OldAdminClient(rh), nullptr, e);
    if (e->Test()) {
        delete m;
        return nullptr;
    }
    return m;
}

void RhSpecDroppedSubTables(RhSpec *spec, Error *e) {
    auto *mgr = static_cast<ProtectMgr *>(spec->Mgr());
    for (int i = 0; const DmrProtect *r = mgr->DroppedSubTable(i); i++) {
        StrBuf path(r->PRdfile), text;
        mgr->name.Set(path);
        spec->Form()->ArchiveSpec(mgr->name, nullptr, e);
        if (e->GetSeverity() > E_WARN) return;
        spec->Form()->RunFormTrigger(RST_FORM_DELETE, &path, nullptr, &text, e);
        if (e->GetSeverity() > E_WARN) return;
    }
    mgr->name.Clear();
}

void userProtect(Rh *rh, Error *e) {
    rh->LoadLanguage();
    enum : int { Convert = RhLong::Own };
    static const RhLong longs[] = {{"--convert-q9admin-comments", Convert, RhLong::Flag}};
    RhArgs argList(rh);
    argList.Parse(longs, "io", Options::NONE | Options::ONE, MsgUserProtect::Usage, e);
    if (e->Test()) return;
    const bool convert = argList.Taken(Convert) != nullptr;
    if (argList.opts['i'] && argList.opts['o']) {
        e->Set(MsgUserProtect::Usage);
        return;
    }
    int mode = argList.opts['i'] ? RSM_INPUT : argList.opts['o'] ? RSM_OUTPUT : RSM_EDIT;
    StrBuf subPath;
    if (argList.argc) subPath.Set(argList.argv[0]);

    if (rh->CheckService(mode == RSM_OUTPUT ? SVCF_META_READ : SVCF_META_RW, e)) return;
    rh->CheckAccess(0, 0, e);
    if (e->Test()) return;

    DmRight level;
    if (!subPath.IsEmpty() && rh->caller && rh->caller->protections)
        level = rh->dm->OwnerAccess(*rh->caller->protections, subPath, e);
    if (e->Test()) return;
    if (level.IsNone()) level = PB_SUPER;

    RhSpec spec(rh, RSK_PROTECT);
    spec.Edit(subPath.IsEmpty() ? nullptr : &subPath, mode, 0, level, "dm-UpdateProtectSpec", nullptr, nullptr, nullptr,
              nullptr, convert ? 1 : 0, e);
}

void dmUpdateProtectSpec(Rh *rh, Error *e) {
    RhSpec spec(rh, RSK_PROTECT);
    spec.UpdateCallback(e);
}
