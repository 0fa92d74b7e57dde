// The form edit flow: one command's exchange of a form with the client,
// and the update step its callback runs.
#include "server/forms/rhspec.h"

#include "dm/dm.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/forms/dmchangeform.h"
#include "schema/vocabnumbers.h"
#include "server/forms/rhspecform.h"
#include "server/forms/rhspecmsgs.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhtrigger.h"
#include "server/frame/serversettings.h"
#include "support/options.h"
#include "support/protolevels.h"

#include <vector>

namespace {

// A step of the flow stops at a warning or worse; confirmations (info)
// do not stop it.
bool Stop(const Error *e) { return e->GetSeverity() >= E_WARN; }

// The client's identity variables, copied back with a request that the
// client answers with a callback. A flow variable of the same name (the
// "user" a token is made over) is not overwritten.
void EchoClientVars(Rh *rh, StrDict *flowVars = nullptr) {
    static const char *const names[] = {"client", "cwd", "initroot", "os", "user", "unicode", "language"};
    for (const char *n : names) {
        // The caller has already copied flowVars to the outgoing message. Setting the client's own
        // "user" over the flow's would leave the callback with another user than the one the token
        // was made over.
        if (flowVars && flowVars->GetVar(n)) continue;
        StrPtr *v = rh->GetVar(n);
        if (v) {
            // The value is copied first because v belongs to the same rh that SetVar then changes
            // under the same name.
            StrBuf copy(*v);
            rh->SetVar(n, copy);
        }
    }
}

// Every variable echoed on a retry when it came in: with its value, or
// only its presence.
struct EchoVar {
    const char *name;
    bool value;
};
// SendRetry sends these back with the form. A callback knows only what the client returns, so a
// value left out of the retry message is gone on the next try.
const EchoVar retryEcho[] = {
    // clang-format off
    {"altArg", true},         {"altArg2", true},        {"fixStatus", true},      {"reopen", true},
    {"force", true},          {"state", true},          {"leaveUnchanged", true}, {"revertUnchanged", true},
    {"allTamperCheck", true}, {"doPromote", true},      {"doFiles", true},        {"doStream", true},
    {"parallelOpts", true},
    // clang-format on
};

// Accepts plain digits only: "42" gives 42, while null, an empty text, "-2" and "12a" give 0. A
// caller therefore cannot tell a bad value from an absent one.
int NumberOrZero(const StrPtr *v) {
    if (!v || v->IsEmpty()) return 0;
    for (int i = 0; i < v->Length(); ++i)
        if (v->Text()[i] < '0' || v->Text()[i] > '9') return 0;
    return v->Atoi();
}

// The kinds for which Update runs the fix triggers before the save and archives the jobs after it.
bool IsChangeKind(int kind) {
    return kind == RSK_CHANGE || kind == RSK_CHANGE_FIX || kind == RSK_SUBMIT || kind == RSK_SUBMIT_FIX;
}

}   // namespace

// Options::NONE makes any argument left after the flags a usage error. The mode is written only on
// success, so a caller must not read it after false.
bool RhSpecFormOptions(Rh *rh, const ErrorId &usage, int &mode, Error *e) {
    RhArgs argList(rh);
    argList.Parse("io", Options::NONE, usage, e);
    if (e->Test()) return false;
    if (argList.opts['i'] && argList.opts['o']) {
        e->Set(usage);
        return false;
    }
    mode = argList.opts['i'] ? RSM_INPUT : argList.opts['o'] ? RSM_OUTPUT : RSM_EDIT;
    return true;
}

// True means stop, the reverse of RhSpecFormOptions. When the service check already ends the
// command, the access gate is not asked; otherwise the result is whatever error the gate left.
bool RhSpecGate(Rh *rh, SvcFlags serviceFlags, Error *e, int gateKind) {
    if (rh->CheckService(serviceFlags, e)) return true;
    rh->CheckAccess(gateKind, 0, e);
    return e->Test();
}

void RhSpecMsg::Message(const ErrorId &id, StrBuf *out, Error *) { rh->FormatLocalized(id, *out); }

RhSpec::RhSpec(Rh *r, int k) : rh(r), kind(k) {}

// The form holds a plain pointer to the manager, so it goes first, and the managers go before the
// file arguments their maker was given. Left to the compiler, members would go in reverse order of
// declaration, and msg, which the maker was also given, would be gone before the managers.
RhSpec::~RhSpec() {
    form.reset();
    jobOwned.reset();
    mgr.reset();
    fileArgs.reset();
}

// The first right wins. In Edit the command's right builds the bundle, and the kind's own right in
// MakeMgr then changes nothing. In Update the kind's right counts, unless the caller built a
// bundle before. A repeated call after a failure returns without setting the error again.
void RhSpec::CheckAccess(DmRight access, Error *e) {
    if (fileArgs) return;
    fileArgs = std::make_unique<DmFileArgs>(rh->dm, rh->services, rh->caller, access, e);
}

// Checks come first and the members are set last, so an error on the way leaves mgr and form as
// they were. Edit and Update both depend on this call before they touch either.
void RhSpec::MakeMgr(const StrPtr *arg1, const StrPtr *arg2, int kindFlag, int mode, int force, int state,
                     const StrPtr *change, StrDict *kindDict, Error *e) {
    if (!msg) msg = std::make_unique<RhSpecMsg>(rh);

    int changeNo = 0;
    if (change) {
        // The change number is 0 with no change given, -2 for "now" and otherwise the parsed
        // number, so "120" becomes 120.
        if (*change == "now") changeNo = -2;
        else DmvParseChange(changeNo, *change, e);
        if (e->Test()) return;
    }

    // Writing a form needs room for the tables and the journal.
    if (mode != RSM_OUTPUT && rh->services) {
        rh->services->CheckDiskSpace(DmServices::FS_ROOT | DmServices::FS_JOURNAL, 0, e);
        if (e->Test()) return;
    }

    const RhSpecKindEntry *entry = RhSpecKindOf(kind);
    if (!entry || !entry->maker) {
        e->Set(MsgDmSpec::UnknownSpecType) << kind;
        return;
    }
    // With no right on the entry and no earlier CheckAccess, fileArgs stays null and the maker is
    // handed null.
    if (!entry->access.IsNone()) {
        CheckAccess(entry->access, e);
        if (e->Test()) return;
    }

    // The struct carries the arguments in and the change and job managers out; the maker fills in
    // the last three fields.
    RhSpecMakeArgs a{rh, kind, msg.get(), fileArgs.get(), arg1, arg2, kindFlag, mode, force, state, changeNo, kindDict};
    DmSpecMgr *m = entry->maker(a, e);
    // Nothing is owned by a smart pointer yet, so a manager returned along with an error, and its
    // job manager, are deleted here. A null manager without an error is turned into one, so that
    // callers need to test only e.
    if (e->Test() || !m) {
        delete m;
        delete a.jobMgrOwned;
        if (!e->Test()) e->Set(MsgDmSpec::UnknownSpecType) << kind;
        return;
    }
    mgr.reset(m);
    // Not owned: for change kinds this is the object mgr holds. The job manager is owned through
    // jobOwned, and jobMgr is only its typed view.
    changeMgr = a.changeMgr;
    jobMgr = a.jobMgr;
    jobOwned.reset(a.jobMgrOwned);
    form = std::make_unique<RhSpecForm>(rh, mgr.get());
}

// A null dictionary copies nothing.
void RhSpec::CopyVars(StrDict *d) {
    StrRef n, v;
    for (int i = 0; d && d->GetVar(i, n, v); ++i) rh->SetVar(n, v);
}

void RhSpec::Edit(const StrPtr *formName, int mode, int force, DmRight access, const char *callback, const StrPtr *arg1,
                  const StrPtr *arg2, StrDict *kindDict, StrDict *flowVars, int kindFlag, Error *e) {
    EditSteps(formName, mode, force, access, callback, arg1, arg2, kindDict, flowVars, kindFlag, e);
    // A command stopped by a warning ends here (failures go to the error
    // handler); internal callers see the error.
    if ((mode <= RSM_DELETE) && e->GetSeverity() == E_WARN) {
        rh->ReportError(e);
        rh->Release(e);
    }
}

// Common steps come first: access, manager, name. Input mode then leaves without loading a form.
// The others load it, update works on the loaded data, and the rest work on its text, which
// triggers may rewrite before it is deleted, archived or sent.
void RhSpec::EditSteps(const StrPtr *formName, int mode, int force, DmRight access, const char *callback,
                       const StrPtr *arg1, const StrPtr *arg2, StrDict *kindDict, StrDict *flowVars, int kindFlag,
                       Error *e) {
    const StrPtr *flowChange = nullptr;
    if (flowVars) {
        if (StrPtr *u = flowVars->GetVar("user")) flowUser.Set(*u);
        flowState = NumberOrZero(flowVars->GetVar("state"));
        // Points into flowVars, which MakeMgr reads below; user and state are kept in members
        // instead.
        flowChange = flowVars->GetVar("change");
    }

    // Archive only: what was reported before is told only when a revision
    // is written.
    Error aside;
    // Clearing e also matters for the steps below: an old warning left in it would make the first
    // Stop end the flow.
    if (mode == RSM_ARCHIVE) {
        aside = *e;
        e->Clear();
    }

    CheckAccess(access, e);
    if (Stop(e)) return;
    MakeMgr(arg1, arg2, kindFlag, mode, force, flowState, flowChange, kindDict, e);
    if (Stop(e)) return;

    // Set before CheckName and before the load, so that both find the manager with its name.
    if (formName) mgr->name.Set(*formName);
    if ((mode == RSM_DELETE || mode == RSM_DELETE_QUIET) && !mgr->CheckName(formName, e)) return;

    if (rh->sendSpec && mode != RSM_DELETE) {
        e->Set(MsgRhSpec::OldWinGui);
        return;
    }

    // The token covers "user" only with a "state", as its check does.
    const StrPtr *user = flowUser.IsEmpty() ? nullptr : &flowUser;

    // No form is loaded or sent, since the client supplies the text. The flow's variables are
    // copied before the client's, because EchoClientVars leaves alone the names that flowVars has.
    if (mode == RSM_INPUT) {
        CopyVars(flowVars);
        if (rh->specString)
            if (const StrPtr *t = mgr->SpecText()) rh->SetVar("specdef", *t);
        EchoClientVars(rh, flowVars);
        // Update reads this and hands a bad form's error to its caller rather than sending the
        // form back for editing.
        rh->SetVar("noretry");
        rh->SetVar("confirm", callback);
        // The token is made over the callback's name and the state, and over the user only with a
        // nonzero state: state 7 with user "ann" covers both, state 0 leaves the user out.
        rh->SetFunc2(callback, flowState, flowState ? user : nullptr);
        rh->InvokeAndFlush("client-InputData");
        return;
    }

    std::unique_ptr<SpecData> data(
        mgr->MakeSpecData(force || mode == RSM_OUTPUT || mode == RSM_ARCHIVE, force && mode == RSM_OUTPUT, e));
    if (Stop(e) || !data) return;
    mgr->Load(formName ? formName : &StrRef::Null(), data.get(), e);
    if (mode == RSM_EDIT && !Stop(e)) mgr->CheckUsable(data.get(), e);
    if (Stop(e)) return;

    if (mode == RSM_UPDATE) {
        EditUpdate(formName, data.get(), force, e);
        return;
    }

    StrBuf text;
    mgr->GetSpec()->Format(data.get(), text);
    // From here only the text counts; the triggers change that and not the parsed data.
    data.reset();
    // NothingToEdit ends the flow with no message sent and no error set here.
    if (Stop(e) || mgr->NothingToEdit()) return;

    if (mode == RSM_DELETE || mode == RSM_DELETE_QUIET) {
        EditDelete(formName, mode, force, text, e);
        return;
    }

    // Reached by edit, output and archive, so all three see the text as the trigger left it.
    form->RunFormTrigger(RST_FORM_OUT, formName, nullptr, &text, e);
    if (Stop(e)) return;

    bool fields = false;
    if (mode == RSM_OUTPUT && rh->TaggedRows()) {
        // Parsing into this table sets the form's fields as outgoing variables. If the text does
        // not parse, they are cleared, fields stays false and the plain text goes out under "data"
        // with the error reported after it.
        SpecDataTable table(rh);
        Error pe;
        mgr->GetSpec()->ParseForm(text, &table, &pe, false);
        if (pe.Test()) {
            // Fields set before the failure are dropped with the text.
            rh->ClearSend();
            e->Set(MsgRhSpec::FormOutParse);
        } else {
            mgr->ExtraTags(rh);
            fields = true;
        }
    }
    if (rh->specString)
        if (const StrPtr *t = mgr->SpecText()) rh->SetVar("specdef", *t);

    if (mode == RSM_ARCHIVE) {
        if (form->ArchiveSpec(mgr->name, &text, e)) rh->ReportError(&aside);
        return;
    }

    // Has to come after the tagged parse, whose ClearSend would drop these variables as well.
    CopyVars(flowVars);

    if (mode == RSM_OUTPUT) {
        if (fields) rh->SetVar("specFormatted");
        else rh->SetVar("data", text);
        rh->Invoke(rh->taggedOutput ? "client-FstatInfo" : "client-OutputData");
        rh->ReportIfError(e);
        rh->Release(e);
        return;
    }

    // Interactive edit.
    rh->SetVar("data", text);
    // No "confirm" is set, so no callback follows and the command is released here. With force the
    // form is offered for editing even so.
    if (!force && mgr->ViewOnly()) {
        rh->InvokeAndFlush("client-EditData");
        rh->Release(e);
        return;
    }
    EchoClientVars(rh, flowVars);
    rh->SetVar("confirm", callback);
    // The client answers with one of two calls, the callback or this one when the user declines.
    // That is why the command is not released here.
    rh->SetVar("decline", "dm-AbortCommand");
    rh->SetFunc2(callback, flowState, flowState ? user : nullptr);
    rh->InvokeAndFlush("client-EditData");
}

// The trigger runs before the delete so that it can still refuse it, and it gets the form's last
// text. An archive call with null text follows only when Delete reports that it removed something.
void RhSpec::EditDelete(const StrPtr *formName, int mode, int force, StrBuf &text, Error *e) {
    form->RunFormTrigger(RST_FORM_DELETE, formName, nullptr, &text, e);
    text.Clear();
    if (Stop(e)) return;

    if (mgr->Delete(formName, force != 0, e)) form->ArchiveSpec(mgr->name, nullptr, e);

    if (Stop(e)) {
        // A client kept for its shelved files: the refusal, then each
        // shelved change on a line of its own.
        const ErrorId *first = e->GetId(0);
        // The hook may be null, so it is tested before use. Only the first message in e is
        // compared.
        if (mode == RSM_DELETE && kind == RSK_CLIENT && first && RhSpecShelvedRefusal &&
            first->Is(*RhSpecShelvedRefusal)) {
            rh->ReportError(e);
            Error le;
            while (const StrPtr *change = mgr->NextListEntry(&le)) {
                Error one;
                one.Set(MsgRhSpec::ShelvedInChange) << *change;
                rh->ReportError(&one);
            }
            rh->ReportError(&le);
            rh->Release(e);
        }
        return;
    }
    // The quiet mode leaves e as it is, for the caller to report.
    if (mode == RSM_DELETE) {
        rh->ReportError(e);
        rh->Release(e);
    }
}

// Saves the loaded form with no client involved. Without triggers the loaded data is validated and
// saved directly; with them it goes through text, since a trigger edits text, and is parsed into
// fresh data.
void RhSpec::EditUpdate(const StrPtr *formName, SpecData *loaded, int force, Error *e) {
    StrBuf text;
    mgr->GetSpec()->Format(loaded, text);

    bool triggers = form->HasFormTrigger(RST_FORM_IN, e) || form->HasFormTrigger(RST_FORM_SAVE, e);
    if (Stop(e)) return;

    std::unique_ptr<SpecData> reparsed;
    if (triggers) {
        reparsed.reset(mgr->MakeSpecData(force, false, e));
        if (!Stop(e) && reparsed) {
            form->RunFormTrigger(RST_FORM_IN, &mgr->name, nullptr, &text, e);
            if (!Stop(e)) mgr->GetSpec()->ParseForm(text, reparsed.get(), e, true);
            if (!Stop(e)) mgr->Validate(reparsed.get(), e);
            if (!Stop(e)) form->RunFormTrigger(RST_FORM_SAVE, &mgr->name, nullptr, &text, e);
        }
        // Added on top of the error that caused it, so the message also names the kind of form.
        if (Stop(e)) e->Set(MsgRhSpec::SpecError) << mgr->SpecName();
    } else {
        mgr->Validate(loaded, e);
    }

    SpecData *data = reparsed ? reparsed.get() : loaded;
    // Holds the messages of a successful save, so that the archive step starts with an empty e.
    Error told;
    if (!Stop(e)) {
        mgr->Save(data, e);
        if (!Stop(e)) {
            told = *e;
            e->Clear();
        }
    }
    if (!Stop(e) && formName && kind != RSK_CHANGE && kind != RSK_CHANGE_FIX) form->ArchiveSpec(mgr->name, &text, e);

    if (rh->specString)
        if (const StrPtr *t = mgr->SpecText()) rh->SetVar("specdef", *t);
    // Only these kinds report what the save said; for the others, RSK_CLIENT_INTERNAL among them,
    // the messages are dropped.
    if (!Stop(e) && (kind == RSK_CHANGE || kind == RSK_CHANGE_FIX || kind == RSK_CLIENT)) rh->ReportError(&told);
}

// The token is checked before Update reads the form or runs a trigger. A true from Update releases
// the command.
void RhSpec::UpdateCallback(Error *e) {
    StrPtr *func = rh->GetVar("func", e);
    if (e->Test()) return;
    StrBuf name(*func);
    rh->CheckFunc2(name.Text(), e);
    if (e->Test()) return;
    if (Update(e)) {
        rh->Release(e);
        return;
    }
    // A warning the flow stopped at is the command's end; failures go to
    // the error handler.
    if (e->GetSeverity() == E_WARN) {
        rh->ReportError(e);
        rh->Release(e);
    }
}

// Returns false after a retry was sent as well as after an error, so false does not mean that e is
// to be reported. The variables are read first, then the form is checked, saved, archived and
// passed to the commit trigger.
bool RhSpec::Update(Error *e) {
    StrPtr *pf = rh->GetVar("func", e);
    StrPtr *pd = pf ? rh->GetVar("data", e) : nullptr;
    StrPtr *p2 = pd ? rh->GetVar("func2", e) : nullptr;
    if (e->Test() || !p2 || rh->IsTerminated()) return false;
    // Copies: the variables go away as the reply is built.
    StrBuf func(*pf), received(*pd), func2(*p2);
    StrBuf specdef, altArg, altArg2;
    // The flags tell an absent argument from an empty one: absent reaches the maker as null, empty
    // as an empty string.
    bool hasSpecdef = false, hasAlt = false, hasAlt2 = false;
    if (StrPtr *v = rh->GetVar("specdef")) specdef.Set(*v), hasSpecdef = true;
    if (StrPtr *v = rh->GetVar("altArg")) altArg.Set(*v), hasAlt = true;
    if (StrPtr *v = rh->GetVar("altArg2")) altArg2.Set(*v), hasAlt2 = true;
    bool altArg3 = rh->GetVar("altArg3") != nullptr;
    bool noretry = rh->GetVar("noretry") != nullptr;
    bool tag = rh->GetVar("tag") != nullptr;
    int state = NumberOrZero(rh->GetVar("state"));
    StrPtr *compare = rh->GetVar("compare");

    // Force travels in the callback's name: "dm-UpdateClientSpecF" gives 1, "dm-UpdateClientSpec"
    // gives 0.
    int force = func.EndsWith("F", 1) ? 1 : 0;

    // Answers the "compare" that SendRetry sets: a form returned unchanged after an error ends the
    // command, where a new check would only fail and offer it again.
    if (compare && *compare == "same") {
        e->Set(MsgRhSpec::NotCorrected);
        rh->ReportError(e);
        rh->Release(e);
        return false;
    }

    MakeMgr(hasAlt ? &altArg : nullptr, hasAlt2 ? &altArg2 : nullptr, altArg3, RSM_EDIT, force, state, nullptr, nullptr,
            e);
    if (Stop(e)) return false;

    StrBuf text(received);
    std::unique_ptr<SpecData> data(mgr->MakeSpecData(force, false, e));
    if (!Stop(e) && data) {
        bool formIn = form->HasFormTrigger(RST_FORM_IN, e);
        if (!Stop(e) && formIn) {
            // The form's name for the trigger comes from a manager of its
            // own, so that this one validates the form once.
            std::unique_ptr<RhSpec> scratch(new RhSpec(rh, kind));
            // Errors of this trial pass are dropped on purpose: the trigger may yet correct the
            // text, and the real parse below reports what is still wrong.
            Error se;
            scratch->MakeMgr(hasAlt ? &altArg : nullptr, hasAlt2 ? &altArg2 : nullptr, altArg3, RSM_EDIT, force, state,
                             nullptr, nullptr, &se);
            if (!Stop(&se)) {
                std::unique_ptr<SpecData> sd(scratch->mgr->MakeSpecData(force, false, &se));
                if (sd && !Stop(&se)) scratch->mgr->GetSpec()->ParseForm(text, sd.get(), &se, true);
                if (sd && !Stop(&se)) scratch->mgr->Validate(sd.get(), &se);
                mgr->name.Set(scratch->mgr->name);
            }
            form->RunFormTrigger(RST_FORM_IN, &mgr->name, nullptr, &text, e);
        }
        // Parsed only after the form-in trigger, which may have rewritten the text. The form-save
        // trigger comes last and so sees only a form that passed Validate.
        if (!Stop(e)) mgr->GetSpec()->ParseForm(text, data.get(), e, true);
        if (!Stop(e)) mgr->Validate(data.get(), e);
        if (!Stop(e)) form->RunFormTrigger(RST_FORM_SAVE, &mgr->name, nullptr, &text, e);
    }
    if (Stop(e)) e->Set(MsgRhSpec::SpecError) << mgr->SpecName();

    int sev = e->GetSeverity();
    // Anything worse than E_FAILED is not offered again, nor is a form from input mode. The text
    // sent back includes what the triggers changed.
    if ((sev == E_WARN || sev == E_FAILED) && rh->clientLevel >= LevelFirst && !noretry) {
        // Offer the form again with the error.
        SendRetry(text, func, func2, hasSpecdef ? &specdef : nullptr, e);
        return false;
    }
    if (Stop(e)) return false;

    // Runs before Save, so a refusing trigger leaves the change unsaved.
    if (IsChangeKind(kind) && !RunFixTriggers(data.get(), e)) return false;

    int saved = mgr->Save(data.get(), e);
    if (Stop(e)) return false;

    if (kind == RSK_CLIENT && saved) {
        const StrPtr &prefix = rh->settings->Text(ST_ZEROSYNC_PREFIX);
        // With a prefix "tmp-", for example, a saved client "tmp-a" sets the variable and "main"
        // does not. An empty prefix turns this off, since it would match any name.
        if (!prefix.IsEmpty() && !prefix.SCompareN(mgr->name)) rh->SetVar("zerosync", mgr->name);
    }

    // Either way the save's messages are dealt with before e is used for the archive steps.
    if (tag) e->Clear();
    else rh->ReportError(e);

    if (IsChangeKind(kind) && jobMgr) {
        RhSpecForm jobs(rh, jobOwned.get());
        jobs.ArchiveJobs(jobMgr, e);
    }

    // A save that returned 0 without an error still counts as success, but there is nothing to
    // archive and no commit trigger to run.
    if (!saved) return true;

    StrBuf savedText;
    // Formatted again from the data, so the archive and the commit trigger get the form as it
    // stands after Save and not the text the client sent.
    mgr->GetSpec()->Format(data.get(), savedText);
    form->ArchiveSpec(mgr->name, &savedText, e);
    if (!Stop(e)) form->RunFormTrigger(RST_FORM_COMMIT, &mgr->name, nullptr, &savedText, e);
    if (Stop(e)) return false;

    if (kind == RSK_PROTECT && mgr->name.IsEmpty()) {
        // Dropped sub-tables: the protections manager's own step.
        RhSpecDroppedSubTables(this, e);
        if (Stop(e)) return false;
    }
    return e->GetSeverity() <= E_INFO;
}

// Shows the error and sends the form back with the same callback. Update then starts over from the
// client's reply, with a new manager.
void RhSpec::SendRetry(const StrPtr &text, const StrPtr &func, const StrPtr &func2, const StrPtr *specdef, Error *e) {
    // The echoed values are read before the outgoing message is built.
    struct Kept {
        const char *name;
        StrBuf value;
    };
    std::vector<Kept> kept;
    for (const EchoVar &v : retryEcho)
        if (StrPtr *x = rh->GetVar(v.name)) kept.push_back({v.name, StrBuf(*x)});
    StrBuf data(text), f(func), f2(func2), def;
    if (specdef) def.Set(*specdef);

    // Goes out ahead of the form, so the user sees what was wrong before the editor opens.
    rh->SendErrorPause(e);
    EchoClientVars(rh);
    for (const Kept &k : kept) rh->SetVar(k.name, k.value);
    // Set without a value, it asks the client to say whether the text was changed; Update looks
    // for "same" in the answer.
    rh->SetVar("compare");
    rh->SetVar("data", data);
    if (specdef) rh->SetVar("specdef", def);
    rh->SetVar("confirm", f);
    // The received token is used again, not made anew. It still fits because the function name is
    // unchanged and the state and user it may cover are echoed.
    rh->SetVar("func2", f2);
    rh->SetVar("decline", "dm-AbortCommand");
    rh->InvokeAndFlush("client-EditData");
}

// Compares nothing itself: PendingFixes sorts the jobs into added and removed from the form not
// yet saved. Kinds without a change manager pass with true.
bool RhSpec::RunFixTriggers(SpecData *data, Error *e) {
    // The jobs the form unfixes and fixes, each followed by a blank.
    if (!changeMgr || !data) return true;
    std::vector<StrBuf> added, removed;
    ChangeMgr::PendingFixes(data, added, removed);
    auto run = [&](int type, const std::vector<StrBuf> &jobs) {
        if (jobs.empty()) return true;
        RhTrigger trig(rh, StrRef("fix"), e);
        if (e->Test()) return false;
        if (!trig.FindType(type)) return true;
        StrBuf list;
        // Jobs "job1" and "job2" give "job1 job2 ", with the last blank kept.
        for (const StrBuf &j : jobs) list << j << " ";
        trig.SetVar("jobs", list);
        trig.SetVar("change", mgr->name);
        trig.SetVar("changelist", mgr->name);
        trig.RunType(type, e);
        return !e->Test();
    };
    // Removed jobs go first, and if their trigger fails, the one for added jobs is not run.
    return run(RST_FIX_DELETE, removed) && run(RST_FIX_ADD, added);
}
