// The dialogue of the resolve kinds other than content: the announcement,
// the prompt's texts and the choices the procedure describes, then the
// client asks the user ("client-ActionResolve") or the server chooses and
// has the client confirm ("client-Ack"). The filetype, attribute,
// charset, branch, delete and move kinds have their steps.
#include "dm/dmcaller.h"
#include "dmc/integ/dmresolve.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "server/files/msguseropen.h"
#include "server/frame/rh.h"
#include "server/frame/rhbatch.h"
#include "server/integ/msguserresolve.h"
#include "server/integ/userresolve.h"
#include "support/protolevels.h"

namespace {

using namespace ResolveKind;

const char *const kindLetter[] = {"c", "t", "b", "d", "m", "a", "Q"};

int StepOfKind(int kind) {
    switch (kind) {
    case Filetype: return StepFiletype;
    case Charset: return StepCharset;
    case Branch: return StepBranch;
    case Delete: return StepDelete;
    case Attributes: return StepTrait;
    case Move: return StepMove;
    default: return 0;
    }
}

const char *ConfirmOf(int step) {
    for (const ResolveStepName &s : resolveSteps)
        if (s.step == step) return s.name;
    return "none";
}

void Announce(Rh *rh, const DmpResolve &row, const DmResolveData &data, const StrPtr &local, int kind,
              const ResolveOptions &o) {
    const DmrResolve &r = row.resolve;
    if (!o.tagged) {
        Error m;
        data.ResolvingMessage(row, local, kind, o.showBase, rh->FullFileTypes(Rh::LevelOf::Api), &m);
        if (m.GetSeverity() != E_EMPTY) rh->ReportError(&m);
        return;
    }
    const bool shelved = DepotNameIsNumeric(r.RSffile);
    rh->SetVar("clientFile", local);
    rh->SetVar("fromFile", shelved ? r.RSbfile : r.RSffile);
    rh->SetVar("startFromRev", DmvFmtRev(r.RSsfrev));
    rh->SetVar("endFromRev", DmvFmtRev(r.RSefrev));
    if (shelved) rh->SetVar("shelvedChange", DepotNameNumber(r.RSffile));
    if (o.showBase) {
        rh->SetVar("baseFile", r.RSbfile);
        rh->SetVar("baseRev", DmvFmtRev(r.RSbrev));
        if (kind == Filetype) rh->SetVar("baseType", DmvFileType::Fmt(row.base.REtype, true));
    }
    if (kind == Move) rh->SetVar("contentTheirs", row.contentTheirs);
    rh->SetVar("resolveType", FmtResolveType(kind));
    rh->SetVar("resolveFlag", kindLetter[kind]);
    rh->Invoke("client-FstatInfo");
}

void SendPromptTexts(Rh *rh) {
    rh->SendMessageVar("rOptAuto", MsgUserResolve::OptAuto);
    rh->SendMessageVar("rOptHelp", MsgUserResolve::OptHelp);
    rh->SendMessageVar("rOptMerge", MsgUserResolve::OptMerge);
    rh->SendMessageVar("rOptSkip", MsgUserResolve::OptSkip);
    rh->SendMessageVar("rOptTheirs", MsgUserResolve::OptTheirs);
    rh->SendMessageVar("rOptYours", MsgUserResolve::OptYours);
    rh->SendMessageVar("rPromptMerge", MsgUserResolve::PromptMerge);
    rh->SendMessageVar("rPromptTheirs", MsgUserResolve::PromptTheirs);
    rh->SendMessageVar("rPromptYours", MsgUserResolve::PromptYours);
    rh->SendMessageVar("rPromptType", MsgUserResolve::PromptType);
    rh->SendMessageVar("rUserError", MsgUserResolve::UserError);
    rh->SendMessageVar("rUserHelp", MsgUserResolve::UserHelp);
}

const char *OptionOf(int choice) {
    switch (choice) {
    case ResolveChoices::Merge: return "rOptMerge";
    case ResolveChoices::Yours: return "rOptYours";
    case ResolveChoices::Theirs: return "rOptTheirs";
    default: return "rOptSkip";
    }
}

// The automatic answer, or null to skip.
const char *Choose(const DmpResolve &row, const ResolveOptions &o, int suggestion) {
    if (o.acceptChoice == 1 || row.kind == DmpResolve::AcceptYours) return "rOptYours";
    if (o.acceptChoice == 2) return "rOptTheirs";
    if (o.acceptChoice == 0) {
        if (suggestion == ResolveChoices::Yours) return "rOptYours";
        if (suggestion == ResolveChoices::Theirs) return "rOptTheirs";
    }
    if (o.acceptFlag == 's') return nullptr;
    return suggestion == ResolveChoices::Merge ? "rOptMerge" : nullptr;
}

}   // namespace

void RhResolveAction(Rh *rh, DmpResolve &row, int base, DmResolveData &data, const ResolveOptions &o, int kind,
                     Error *e) {
    StrBuf local;
    if (!RhClientToLocal(rh, row.resolve.RStfile, local, e)) return;
    const int step = StepOfKind(kind);
    if (!step) {
        if (o.preview && !o.previewNoncontent) return;
        Error m;
        m.Set(MsgUserResolve::ActionPending) << local << FmtResolveType(kind);
        rh->ReportError(&m);
        return;
    }
    Announce(rh, row, data, local, kind, o);
    if (o.preview && !o.previewNoncontent) return;
    const bool interactive = o.acceptFlag == 'n';
    if (interactive &&
        (rh->clientLevel < ClientLevels::ResolveActions || rh->apiLevel < ClientLevels::ResolveActions)) {
        // Reported at once; the kind stays pending.
        Error w;
        w.Set(MsgUserResolve::UpgradeForInteractive) << row.resolve.RStfile << FmtResolveType(kind);
        rh->ReportError(&w);
        return;
    }
    SendPromptTexts(rh);
    ResolveChoices choices;
    data.DescribeResolve(kind, row, choices, e);
    if (e->Test()) return;
    rh->SendErrorVar("rActionType", &choices.title);
    rh->SendErrorVar("rActionTheirs", &choices.theirs);
    rh->SendErrorVar("rActionYours", &choices.yours);
    if (choices.merged.GetErrorCount()) rh->SendErrorVar("rActionMerge", &choices.merged);
    rh->SetVar("rAutoResult", OptionOf(choices.suggestion));
    rh->SendMessageVar("rUserPrompt", choices.suggestion == ResolveChoices::Skip ? MsgUserResolve::UserPromptChoose
                                                                                 : MsgUserResolve::UserPromptAuto);
    if (o.previewNoncontent) {
        rh->SetVar("preview", "");
        rh->Invoke("client-ActionResolve");
        return;
    }
    const int index = base + row.index;
    const char *answer = interactive ? nullptr : Choose(row, o, choices.suggestion);
    if (!interactive && !answer) {
        rh->ClearSend();
        Error m;
        m.Set(MsgUserOpen::ResolveSkipped) << row.resolve.RStfile;
        rh->ReportError(&m);
        rh->WaitFlowAcks();
        return;
    }
    RhResolveProcedures *procs = RhResolveProcedures::Of(rh, e);
    if (!procs) return;
    if (o.ignoreIsEdit) rh->SetVar("ignoreIsEdit", "");
    rh->SetVar("confirm", "dm-ResolvedFile");
    rh->SetVar("confirm2", ConfirmOf(step));
    rh->SetVar("decline", "dm-ResolvedFailed");
    rh->PutRecord("integRec", *GetSchemas().resolve, &row.resolve);
    RhSetResolveFunc2(rh, index, step, nullptr);
    procs->Offer(index, step);
    if (o.tagged) rh->SetVar("tag", "");
    if (answer) rh->SetVar("rUserResult", answer);
    rh->InvokeFlowControlled(interactive ? "client-ActionResolve" : "client-Ack");
    rh->WaitFlowAcks();
}
