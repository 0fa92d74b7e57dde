// retype: the stored file type of submitted revisions.
#include <cstring>
#include <memory>

#include "dm/dm.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/ident/dmprotect.h"
#include "dmc/archive/dmretype.h"
#include "dmc/archive/msgdmretype.h"
#include "lbr/lbr.h"
#include "schema/dmvwords.h"
#include "schema/vocabfiletype.h"
#include "server/archive/dblockhold.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "support/options.h"

namespace {

constexpr int TYPE_KEYWORDS = 0x30;

// The new row's digest when its keyword expansion changes, then the row.
// A failure leaves the revision as it was.
void Apply(Rh *rh, DmRetypeElement &el, Error *e) {
    if (!DmRetypeData::WithoutContent(el.oldRow.REaction) &&
        (el.oldRow.REtype & TYPE_KEYWORDS) != (el.newRow.REtype & TYPE_KEYWORDS)) {
        std::unique_ptr<Lbr> lbr(rh->OpenLbrFile(el.newRow, Rh::KEYWORDS_FULL, Rh::ACCESS_DIGEST, e));
        if (!lbr || e->Test()) return;
        unsigned char digest[16] = {};
        Lbr::Digest(lbr.get(), nullptr, digest, nullptr, e);
        if (e->Test()) return;
        memcpy(el.newRow.REdigest, digest, sizeof digest);
    }
    rh->dm->PutRev(el.newRow, el.spec, 0, e);
}

}   // namespace

void userRetype(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs argList(rh);
    argList.Parse("lnt:", Options::ONE | Options::TWO | Options::THREE | Options::MORE, MsgDmRetype::Usage, e);
    if (e->Test()) return;
    const StrPtr *typeText = argList.opts['t'];
    if (!typeText) {
        e->Set(MsgDmRetype::Usage);
        return;
    }
    int type = DmvFileType::Unset;
    DmvFileType::ParseNoAuto(type, *typeText, e);
    if (e->Test()) return;
    bool lbrForm = argList.opts['l'] != nullptr;
    if (lbrForm && (type & 0x80)) {
        e->Set(MsgDmRetype::BadLbrModifier);
        return;
    }
    bool preview = argList.opts['n'] != nullptr;
    if (rh->CheckService(preview ? SVCF_META_READ : (SVCF_META_RW | SVCF_ARCHIVE_RW), e)) return;
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;
    if (lbrForm) {
        e->Set(MsgDmRetype::LbrFormNotAvailable);
        return;
    }

    DmFileArgs args(rh->dm, rh->services, rh->caller, PB_ADMIN, e);
    if (e->Test()) return;
    DbLockHold hold;
    if (!preview) hold.Take(rh->locks, e);
    if (e->Test()) return;

    bool tagged = rh->taggedOutput != 0;
    bool newForms = rh->clientLevel > 78;
    for (int i = 0; i < argList.argc && !rh->IsTerminated(); i++) {
        const StrPtr &arg = argList.argv[i];
        Error ae;
        args.SetArg(&arg, 9, &ae);
        if (rh->ReportIfError(&ae)) continue;
        auto data = std::make_unique<DmRetypeData>(rh->services, args, type, e);
        if (e->Test()) return;
        while (!rh->IsTerminated()) {
            DmRetypeElement *el = data->Next();
            if (!el) break;
            if (tagged) {
                rh->SetVar("depotFile", el->newRow.REdfile);
                rh->SetVar("rev", FmtRevSpec(el->newRow.RErev));
                rh->SetVar("type", DmvFileType::Fmt(el->newRow.REtype, newForms));
                rh->SetVar("lbrFile", el->newRow.REafile);
                rh->SetVar("lbrRev", el->newRow.REarev);
                rh->SetVar("lbrType", DmvFileType::Fmt(el->newRow.REatype, newForms));
                rh->Invoke("client-FstatInfo");
            } else {
                Error line;
                DmRetypeData::Report(*el, newForms, &line);
                rh->ReportError(&line);
            }
            if (preview) continue;
            Error ee;
            Apply(rh, *el, &ee);
            rh->ReportIfError(&ee);
        }
        if (!e->Test()) {
            Error none;
            data->NoFiles(arg, &none);
            if (none.GetSeverity() != E_EMPTY) rh->ReportError(&none);
        }
    }
    if (e->GetSeverity() <= E_INFO && !rh->IsTerminated()) rh->Release(e);
}
