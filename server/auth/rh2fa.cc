/*
 * Runs a second-factor login as a table of steps whose progress lives in three places: the flag
 * word F that goes to the client and comes back with its answer, the state word of the ticket row,
 * and a holder among the connection's handles. RhLogin2 loads the ticket, picks a starting step
 * from F and the state, and runs steps until one must wait for the client or the login ends. Steps
 * that run a trigger turn its answer into state bits and write the row, so a later command can
 * resume from it. RhCheckSecondFactor reads the same row for the command gate and may itself poll
 * or run the pre trigger. RhStartSecondFactor wraps a login in a nested dispatch when the calling
 * command has to go on afterwards.
 */
#include "server/auth/rh2fa.h"
#include "dm/ident/dmprotect.h"
#include "server/auth/rhauthforward.h"

#include <memory>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "rpc/rpc.h"
#include "schema/dmrrows.h"
#include "server/auth/msglogin.h"
#include "server/auth/rh2faanswer.h"
#include "server/auth/rhauth.h"
#include "server/frame/msggate.h"
#include "server/frame/msgserver.h"
#include "server/frame/rh.h"
#include "server/frame/rhtrigger.h"
#include "server/frame/serversettings.h"
#include "support/protolevels.h"
#include "support/tunables.h"

namespace {

constexpr const char *HolderName = "2faMethods";

enum Action { LIST = 0, INIT = 1, PROMPT = 2, CHECK = 3, END = 4 };

// Indexed by the scheme in the ticket state, then by step. Row 0 is the state before a method is
// started. Schemes 1 to 3 prompt at step 2 and check at step 3. Scheme 4 has no code to ask for,
// so a login ends after the init, and its check at step 3 is reached only by starting there.
const int StepTable[5][4] = {
    // clang-format off
    {LIST, INIT, END, END},
    {LIST, INIT, PROMPT, CHECK},
    {LIST, INIT, PROMPT, CHECK},
    {LIST, INIT, PROMPT, CHECK},
    {LIST, INIT, END, CHECK},
    // clang-format on
};

// The message goes out through a local Error, so the caller's e stays clear and the message is not
// taken for a failure.
void Report(Rh *rh, const ErrorId &id, const StrPtr *arg = nullptr) {
    Error info;
    info.Set(id);
    if (arg) info << *arg;
    rh->ReportError(&info);
}

// Removing the name first means the result does not depend on what SetVar does with a name already
// set.
void SetVarOnce(RhTrigger &t, const char *name, const StrPtr &value) {
    t.RemoveVar(name);
    t.SetVar(name, value);
}

// Before a method is chosen the scheme and method are passed as "unknown", as is a null or empty
// method later on, so the trigger line finds a value for each variable.
void SetFactorVars(RhTrigger &t, const DmrTicket &row, bool pre, const StrPtr *method) {
    SetVarOnce(t, "user", row.UTuser);
    SetVarOnce(t, "host", row.UThost);
    SetVarOnce(t, "token", row.UTtoken);
    SetVarOnce(t, "scheme", StrRef(pre ? "unknown" : SecondFactorSchemeName(row.UTstate & SF_SCHEME)));
    SetVarOnce(t, "method", method && !pre && !method->IsEmpty() ? *method : StrRef("unknown"));
}

bool Tagged(Rh *rh) { return rh->taggedOutput != 0; }

// Writes the row; a failure is the caller's unless one is already set.
void WriteRow(Rh *rh, DmrTicket &row, Error *e) {
    if (!e->Test()) {
        rh->dm->PutTicket(row, 0, e);
        return;
    }
    // Reached, for instance, when a rejected external check has already set e: the new state must
    // still be stored, and the first error is the one to keep.
    Error we;
    rh->dm->PutTicket(row, 0, &we);
}

}   // namespace

// Words follow the table's order, not the order of the bits. For example 0x0300 gives "validated
// persistent" and 0x1004 gives "required waiting"; the scheme number and SF_PRE_RAN have no word.
void SecondFactorWords(int st, StrBuf &out) {
    out.Clear();
    out.Append(st & SF_VALIDATED ? "validated" : "required");
    static const struct {
        int bit;
        const char *word;
    } words[] = {{SF_PERSISTENT, "persistent"}, {SF_FORCED, "forced"}, {SF_SKIPPED, "skipped"},
                 {SF_WAITING, "waiting"},       {SF_TOKEN, "token"},   {SF_REJECTED, "rejected"}};
    for (const auto &w : words)
        if (st & w.bit) out << " " << w.word;
}

// The result points into methods, so it is good only until the list is cleared or replaced.
const StrPtr *SecondFactorMethods::Find(const StrPtr &id) const {
    for (const auto &m : methods)
        if (m.first == id) return &m.first;
    return nullptr;
}

// Without create, a missing holder is just null and e is untouched. With create, null means that
// the install failed and e says why, so callers test e before using the result.
SecondFactorMethods *RhSecondFactorMethods(Rh *rh, bool create, Error *e) {
    if (auto *h = dynamic_cast<SecondFactorMethods *>(rh->Handles().Get(HolderName))) return h;
    if (!create) return nullptr;
    auto *h = new SecondFactorMethods;
    rh->Handles().Install(HolderName, h, e);
    if (e->Test()) {
        delete h;
        return nullptr;
    }
    return h;
}

void RhDropSecondFactorMethods(Rh *rh) {
    if (LastChance *h = rh->Handles().Get(HolderName)) delete h;
}

void RhLogSecondFactorEvent(Rh *rh, const DmrTicket &row, bool success, const ErrorId &message) {
    Error why;
    why.Set(message);
    RhLogAuthEvent(rh, row.UTuser, row.UThost, "2fa", success, &why);
}

// All three triggers must be present; one missing counts as not configured. False with e set means
// the trigger table could not be used, which callers tell apart by testing e.
bool RhHasSecondFactorTriggers(Rh *rh, Error *e) {
    RhTrigger t(rh, StrRef("auth"), e);
    if (e->Test()) return false;
    return t.FindType(TRIG_AUTH_CHECK_2FA) && t.FindType(TRIG_AUTH_PRE_2FA) && t.FindType(TRIG_AUTH_INIT_2FA);
}

// The list is emptied before anything can fail, so after a failure the holder offers no methods
// from an earlier run.
int RhRunPreSecondFactor(Rh *rh, SecondFactorMethods &holder, DmrTicket &row, Error *e) {
    // 1.
    holder.methods.clear();
    if (!CheckAuthTrigger(rh, TRIG_AUTH_PRE_2FA, e)) return 0;
    RhTrigger t(rh, StrRef("auth"), e);
    if (e->Test()) return 0;
    const DmrTrigger *line = t.FindType(TRIG_AUTH_PRE_2FA);
    if (!line) return 0;
    DmrTrigger l = *line;

    // 2.
    SetFactorVars(t, row, true, nullptr);
    StrBuf output;
    int status = 0;
    t.Run(&l, e, &output, &status);
    if (e->Test()) return 0;
    // Two kinds of failure are kept apart: e says the trigger could not be run, while a nonzero
    // status means it ran and refused. In the second case its output is not parsed but reported as
    // it stands.
    if (status) {
        t.ReportResult(l, 0, output, 1, e);
        return 0;
    }

    // 3-5.
    PreSecondFactorAnswer a;
    ParsePreSecondFactor(output, a, e);
    // 6.
    switch (a.result) {
    // The trigger's numbers and the return values differ: its 0 (methods offered) returns 1, its 1
    // (refused) returns 0, and its 2 (no factor needed) returns 2. Any other result is a failure
    // that shows the raw output.
    case 0:
        holder.methods = a.methods;
        t.ReportResult(l, 1, a.message, 0, e);
        return 1;
    case 1: t.ReportResult(l, 0, a.message, 1, e); return 0;
    case 2: t.ReportResult(l, 1, a.message, 1, e); return 2;
    default: t.ReportResult(l, 0, output, 1, e); return 0;
    }
}

int RhRunSecondFactorTrigger(Rh *rh, DmrTicket &row, bool check, const StrPtr *method, const StrPtr *answer,
                             StrBuf *challengeOut, bool setVars, Error *e) {
    // 1.
    StrBuf clear;
    // The client sent its answer encoded with the "mangle" challenge that PromptOtp issued, so
    // that challenge is needed to get the text back. A poll passes no answer, skips this, and
    // gives the trigger an input of just a newline.
    if (check && answer) {
        StrBuf challenge;
        if (!RhTakeChallenge(rh, "mangle", challenge, e)) return 0;
        RhDecodeClientPassword(rh, row.UTuser, *answer, challenge, nullptr, clear, e);
        if (e->Test()) return 0;
    }
    if (challengeOut) challengeOut->Clear();

    // 2.
    const int type = check ? TRIG_AUTH_CHECK_2FA : TRIG_AUTH_INIT_2FA;
    if (!CheckAuthTrigger(rh, type, e)) return 0;
    RhTrigger t(rh, StrRef("auth"), e);
    if (e->Test()) return 0;
    const DmrTrigger *line = t.FindType(type);
    if (!line) return 0;
    DmrTrigger l = *line;

    // 3.
    StrBuf input(clear);
    input << "\n";
    t.SetInput(input);
    SetFactorVars(t, row, false, method);
    StrBuf output;
    int status = 0;
    t.Run(&l, e, &output, &status);
    for (int i = 0; i < input.Length(); i++) input.Text()[i] = 0;
    if (e->Test()) return 0;
    if (status) {
        t.ReportResult(l, 0, output, 1, e);
        return 0;
    }

    // 4, 5.
    SecondFactorAnswer a;
    ParseSecondFactor(output, a, e);
    // A negative a.m falls back to the raw output, as a.message is not relied on here.
    if (a.m < 0) {
        t.ReportResult(l, 0, output, 1, e);
        return 0;
    }
    // 6.
    if (check && a.m == 2) {
        if ((row.UTstate & SF_SCHEME) == 4) {
            t.ReportResult(l, 1, a.message, 1, e);
            return 2;
        }
        t.ReportResult(l, 0, a.message, 1, e);
        return 0;
    }
    // 7.
    if (a.m != 0) {
        t.ReportResult(l, 0, a.message, 1, e);
        return 0;
    }
    // 8.
    if (check) {
        t.ReportResult(l, 1, a.message, 1, e);
        return 1;
    }
    // 9.
    const int scheme = SecondFactorScheme(a.scheme);
    if (!scheme) {
        e->Set(MsgLogin::UnknownScheme) << a.scheme;
        return 0;
    }
    // Only the low byte is replaced: 0x0201 with new scheme 4 becomes 0x0204, still persistent.
    // The row changes in memory only; the caller must write it. Every failure above returns before
    // this point, leaving the row as it was.
    row.UTstate = (row.UTstate & ~SF_SCHEME) | scheme;
    if (challengeOut) challengeOut->Set(a.challenge);
    row.UTtoken.Set(a.token);
    t.ReportResult(l, 1, a.message, setVars ? 0 : 1, e);
    // These variables are not sent here; they go out with the "client-FstatInfo" that RunMethod
    // invokes at the end of a scripted init.
    if (setVars) {
        rh->SetVar("trigger", l.TRname);
        rh->SetVar("successMsg", a.message);
    }
    return 1;
}

// Challenges are forgotten on both paths, so none outlives the login step it was issued for.
void RhEndLoginStep(Rh *rh, int F, Error *e) {
    RhForgetChallenges(rh);
    if (F & 0x01) {
        RhDropSecondFactorMethods(rh);
        rh->Release(e);
        return;
    }
    // The holder must survive here: RhStartSecondFactor reads nestedDone from it once EndDispatch
    // has let its nested Dispatch return. Without the mark it would take the login as unfinished.
    if (SecondFactorMethods *h = RhSecondFactorMethods(rh, false, e)) h->nestedDone = true;
    rh->EndDispatch();
}

namespace {

// The prompt of a turn: what the client shows and answers with "dm-Login2".
void Prompt(Rh *rh, const DmrTicket &row, int state, const ErrorId &text, const StrPtr *arg, bool noecho,
            SecondFactorMethods *holder) {
    rh->SetFunc2("dm-Login2", state, &row.UTuser);
    rh->SetVar("state", StrNum(state));
    if (noecho) rh->SetVar("noecho", "");
    Error prompt;
    prompt.Set(text);
    if (arg && !arg->IsEmpty()) prompt << *arg;
    rh->SetErrorVars(&prompt);
    rh->SetVar("user", row.UTuser);
    rh->SetVar("host", row.UThost);
    rh->SetVar("confirm", "dm-Login2");
    // Remembers which host's ticket this prompt is about, so the answering turn can be held to it.
    if (holder) {
        holder->haveHost = true;
        holder->host.Set(row.UThost);
    }
    rh->InvokeAndFlush("client-Prompt");
}

// A second-factor login: the user's ticket row and its state word, the
// login flags and what the steps learnt.
struct FactorRun {
    FactorRun(Rh *handler, const StrPtr *ans, int flags) : rh(handler), answer(ans), F(flags) {}
    Rh *rh;
    const StrPtr *answer;
    int F;
    DmrTicket row;
    // An alias of the row's own state word, so GetTicket fills it and PutTicket stores it with no
    // copying. A copied FactorRun would still refer to the first one's row, which is why the steps
    // take it by reference.
    int &st = row.UTstate;
    int persist = 0, scheme = 0;
    SecondFactorMethods *holder = nullptr;
    StrBuf method, challenge;
};

// How a step of the machine ends: on to the next, waiting for the client
// (true to the caller), or done (false).
enum class StepEnd { Next, Wait, Done };

// The user has a second factor to check, and this server its triggers.
bool FactorUser(Rh *rh, const StrPtr &user, DmrUser &u, int F, Error *e) {
    if (!rh->dm->GetUser(user, u, e)) {
        if (!e->Test()) e->Set(MsgLogin::NoSuchUser) << user;
        return false;
    }
    // Not a failure: the user is told, the login step is ended and no error is set here, so
    // RhStartSecondFactor can still report 1.
    if (!(u.USauth & 0x10)) {
        Report(rh, MsgLogin::No2fa, &user);
        RhEndLoginStep(rh, F, e);
        return false;
    }
    if (!rh->Uses2faTriggers() || !RhHasSecondFactorTriggers(rh, e)) {
        if (!e->Test()) e->Set(MsgLogin::No2faConfigured);
        return false;
    }
    return true;
}

// A restart, and persistence as the server allows it; false when the
// ticket is approved already (or persistence is refused).
bool SettleState(FactorRun &r, Error *e) {
    int &st = r.st;
    // A restart forgets everything, including an approval and the scheme. The flag is then removed
    // because F travels on in the next prompt's state; left in, it would wipe the progress again
    // at each answer.
    if (r.F & 0x80) {
        r.F &= ~0x80;
        st = 0;
    }
    r.persist = Tunables::Get(TN_AUTH_2FA_PERSIST);
    // A setting of 0 forbids persistence: the bit is stripped from the ticket and an explicit
    // request is an error. A setting of 2 forces it on, and any other value leaves it to the
    // request.
    if (r.persist == 0) {
        st &= ~SF_PERSISTENT;
        if (r.F & 0x04) {
            e->Set(MsgLogin::PersistDisabled);
            return false;
        }
    } else if (r.persist == 2) {
        r.F |= 0x04;
    }
    // An approved ticket needs no new factor unless persistence is wanted and it lacks it. State
    // 0x0100 with flag 0x04 goes on to a fresh check; state 0x0300 stops here.
    if ((st & SF_VALIDATED) && (!(r.F & 0x04) || (st & SF_PERSISTENT))) {
        Report(r.rh, MsgLogin::AlreadyApproved);
        RhEndLoginStep(r.rh, r.F, e);
        return false;
    }
    if (r.F & 0x04) st |= SF_PERSISTENT;
    return true;
}

// A super user's override.
void Override(FactorRun &r, Error *e) {
    Rh *rh = r.rh;
    { DmFileArgs perm(rh->dm, rh->services, rh->caller, PB_SUPER, 1, e); }
    // Constructing perm above is the permission check itself; a caller without super access shows
    // up as an error in e.
    if (e->Test()) return;
    // The scheme bits are dropped along with the token, since no method was used. The approval is
    // reported and logged only after the row has been stored.
    r.st = SF_VALIDATED | SF_FORCED | (r.st & SF_PERSISTENT);
    r.row.UTtoken.Clear();
    rh->dm->PutTicket(r.row, 0, e);
    if (e->Test()) return;
    Report(rh, MsgLogin::Approved, &r.row.UTuser);
    RhLogSecondFactorEvent(rh, r.row, true, MsgLogin::LogOverride);
    RhEndLoginStep(rh, r.F, e);
}

// Plain output numbers the methods from 1, but a scripted call shows their ids instead. Tagged
// output puts the whole list in one message, as methodName1, methodDesc1, methodName2 and so on.
void SendMethods(FactorRun &r) {
    Rh *rh = r.rh;
    if (!Tagged(rh)) {
        Report(rh, MsgLogin::MethodsHeader);
        int i = 1;
        for (const auto &m : r.holder->methods) {
            Error line;
            line.Set(MsgLogin::MethodLine);
            if (r.F & 0x40) line << m.first;
            else line << i;
            line << m.second;
            rh->ReportError(&line);
            i++;
        }
        return;
    }
    int i = 1;
    for (const auto &m : r.holder->methods) {
        rh->SetVar(StrBuf("methodName") << i, m.first);
        rh->SetVar(StrBuf("methodDesc") << i, m.second);
        i++;
    }
    rh->Invoke("client-FstatInfo");
}

// The methods the user may choose from, listed or chosen alone.
StepEnd ListMethods(FactorRun &r, Error *e) {
    Rh *rh = r.rh;
    SecondFactorMethods *holder = r.holder;
    int &F = r.F;
    // The trigger runs once per holder. On a later turn got stays 1 and the list already in the
    // holder is used, so the user's choice is tested against what was offered.
    int got = 1;
    if (!holder->preRan) {
        got = RhRunPreSecondFactor(rh, *holder, r.row, e);
        holder->preRan = true;
    }
    if ((F & 0x08) && holder->Find(r.method)) return StepEnd::Next;
    // A script gets an error for a method that was not offered. An interactive user falls through
    // and is shown the list again.
    if ((F & 0x08) && (F & 0x40)) {
        if (!e->Test()) e->Set(MsgLogin::UnknownMethod) << r.method;
        return StepEnd::Done;
    }
    if (e->Test()) return StepEnd::Done;
    if (got == 2) {
        r.st = SF_VALIDATED | SF_SKIPPED | (r.st & SF_PERSISTENT);
        Report(rh, MsgLogin::Approved);
        rh->dm->PutTicket(r.row, 0, e);
        if (e->Test()) return StepEnd::Done;
        RhLogSecondFactorEvent(rh, r.row, true, MsgLogin::LogSkipped);
        RhEndLoginStep(rh, F, e);
        return StepEnd::Done;
    }
    if (got == 0) {
        e->Set(MsgLogin::UnexpectedReturn);
        return StepEnd::Done;
    }
    if (holder->methods.empty()) {
        e->Set(MsgLogin::NoMethods);
        return StepEnd::Done;
    }
    // A sole method is taken without asking, except in a scripted call, which gets the list even
    // when it has one entry.
    if (holder->methods.size() == 1 && !(F & 0x40)) {
        r.method.Set(holder->methods[0].first);
        F |= 0x08;
        return StepEnd::Next;
    }
    SendMethods(r);
    if (!(F & 0x40)) {
        // The choice is still open, so no earlier method may stay recorded. The reply comes back
        // with 0x08 set and starts at the list step again, which finds the method and moves on to
        // the init.
        holder->method.Clear();
        Prompt(rh, r.row, F | 0x08, MsgLogin::ChooseMethod, nullptr, false, holder);
        return StepEnd::Wait;
    }
    if (Tagged(rh)) {
        rh->SetVar("persist", r.persist == 0 ? "disabled" : r.persist == 2 ? "enforced" : "optional");
        rh->SetVar("nextState", "init-auth");
        rh->Invoke("client-FstatInfo");
    }
    RhEndLoginStep(rh, F, e);
    return StepEnd::Done;
}

StepEnd PromptOtp(FactorRun &r, Error *e) {
    Rh *rh = r.rh;
    if (rh->clientLevel < ClientLevels::SecondFactor) {
        e->Set(MsgLogin::ExternalNeedsClient);
        return StepEnd::Done;
    }
    StrBuf mangle;
    // The challenge must be issued before the prompt goes out, because the check takes it back to
    // decode the answer.
    RhIssueChallenge(rh, "mangle", r.row.UTuser, mangle, e);
    if (e->Test()) return StepEnd::Done;
    rh->SetVar("mangle", mangle);
    r.holder->method.Set(r.method);
    // The next turn must start at the check, so 0x20 is set and 0x10, which asked for this prompt,
    // is removed: 0x51 becomes 0x61.
    Prompt(rh, r.row, (r.F & ~0x10) | 0x20, MsgLogin::EnterOtp, &r.challenge, true, r.holder);
    return StepEnd::Wait;
}

// The trigger's answer to the start of a method (init) or to the user's
// answer (check), as the ticket's state.
StepEnd RunMethod(FactorRun &r, bool check, Error *e) {
    Rh *rh = r.rh;
    int &st = r.st;
    const bool setVars = !check && Tagged(rh) && (r.F & 0x40);
    int u2 =
        RhRunSecondFactorTrigger(rh, r.row, check, &r.method, check ? r.answer : nullptr, &r.challenge, setVars, e);
    if (u2) {
        if (e->Test()) return StepEnd::Done;
        r.scheme = st & SF_SCHEME;
        // Keeps the scheme and the persistent bit and clears every other flag, among them an old
        // token, waiting, rejected or pre-ran mark. A scheme 2 init in state 0x4202 thus becomes
        // 0x0202, then 0x2202 with SF_TOKEN, which lets a later login start at the prompt.
        st &= 0x02FF;
        switch (r.scheme) {
        case 2: st |= check ? SF_VALIDATED : SF_TOKEN; break;
        case 1:
        case 3:
            if (check) st |= SF_VALIDATED;
            break;
        case 4:
            if (check && u2 == 1) {
                st |= SF_VALIDATED;
                RhLogSecondFactorEvent(rh, r.row, true, MsgLogin::LogExternalApproved);
            } else {
                st |= SF_WAITING;
            }
            break;
        default: break;
        }
        if (check && r.scheme != 4) RhLogSecondFactorEvent(rh, r.row, true, MsgLogin::LogOtpApproved);
    } else {
        if (!check) return StepEnd::Done;
        // A wrong code returns before the write, so the stored ticket keeps its earlier state. An
        // external rejection goes on and is recorded in the row.
        if (r.scheme != 4) {
            RhLogSecondFactorEvent(rh, r.row, false, MsgLogin::LogOtpRejected);
            e->Set(MsgGate::SecondFactorRejected);
            return StepEnd::Done;
        }
        st |= SF_REJECTED;
        RhLogSecondFactorEvent(rh, r.row, false, MsgLogin::LogExternalRejected);
    }
    WriteRow(rh, r.row, e);
    // These errors are set only after the write, so the waiting or rejected state is stored even
    // though the command fails.
    if (check && r.scheme == 4) {
        if (st & SF_REJECTED) e->Set(MsgGate::SecondFactorRejected);
        else if (!(st & SF_VALIDATED)) e->Set(MsgGate::SecondFactorPending);
    }
    if (e->Test()) return StepEnd::Done;
    // A scripted login is split over several commands, so it stops after the init. The stored
    // scheme lets the later check-auth call pick up from there.
    if (!check && (r.F & 0x40)) {
        if (Tagged(rh)) {
            rh->SetVar("nextState", "check-auth");
            rh->SetVar("responseMethod", r.scheme == 4 ? "poll" : "prompt");
            if (!r.challenge.IsEmpty()) rh->SetVar("challenge", r.challenge);
            rh->Invoke("client-FstatInfo");
        }
        RhEndLoginStep(rh, r.F, e);
        return StepEnd::Done;
    }
    return StepEnd::Next;
}

StepEnd RunStep(FactorRun &r, int action, Error *e) {
    switch (action) {
    case LIST: return ListMethods(r, e);
    case PROMPT: return PromptOtp(r, e);
    case INIT:
    case CHECK: return RunMethod(r, action == CHECK, e);
    // With an error already set the step is not ended here; the caller sees the error in e.
    case END:
    default:
        if (!e->Test()) RhEndLoginStep(r.rh, r.F, e);
        return StepEnd::Done;
    }
}

}   // namespace

// True means only that a prompt is outstanding. False covers both a finished login and a failed
// one, and e tells them apart.
bool RhLogin2(Rh *rh, const StrPtr &user, const StrPtr *answer, const StrPtr *host, const StrPtr *methodIn, int F,
              Error *e) {
    DmrUser u;
    if (!FactorUser(rh, user, u, F, e)) return false;
    FactorRun r(rh, answer, F);
    const StrPtr &ticketHost = host && !host->IsEmpty() ? *host : rh->clientAddress;
    rh->dm->GetTicket(u.USuser, ticketHost, r.row, 1, e);
    if (e->Test() || !SettleState(r, e)) return false;
    if (r.F & 0x02) {
        Override(r, e);
        return false;
    }

    // The step machine.
    r.scheme = r.st & SF_SCHEME;
    // An answer goes to the check, and a stored token or check-auth goes to the prompt; check-auth
    // with scheme 4 is moved on to the check, as it has no prompt. Example: F 0x01 on a new ticket
    // lists and prompts with 0x09; the reply starts at 0, passes the list, gets scheme 2 from the
    // init and prompts with 0x29; that reply starts at 3.
    int step = (r.F & 0x20) ? 3 : ((r.st & SF_TOKEN) || (r.F & 0x10)) ? 2 : 0;
    if (r.F & 0x10) {
        if (r.scheme == 0) {
            e->Set(MsgLogin::MustInitFirst);
            return false;
        }
        if (r.scheme & 0x04) step++;
    }
    r.holder = RhSecondFactorMethods(rh, true, e);
    if (e->Test()) return false;
    if (methodIn) r.method.Set(*methodIn);
    while (step <= 3) {
        // The scheme is looked up afresh for each step because the init may just have changed it:
        // a login that began in row 0 continues in row 2 once scheme 2 is chosen.
        const int action = StepTable[r.scheme <= 4 ? r.scheme : 0][step];
        step++;
        StepEnd end = RunStep(r, action, e);
        if (end == StepEnd::Wait) return true;
        if (end == StepEnd::Done) return false;
    }
    if (r.st & SF_VALIDATED) Report(rh, MsgLogin::Approved);
    if (!e->Test()) RhEndLoginStep(rh, r.F, e);
    return false;
}

int RhStartSecondFactor(Rh *rh, const DmrUser *row, const StrPtr *host, bool other, bool release, Error *e) {
    // 1.
    StrBuf user;
    if (row) user.Set(row->USuser);
    else if (StrPtr *v = rh->GetVar("user")) user.Set(*v);
    StrBuf port;
    if (!rh->GetServerAddress(port)) port.Set(rh->settings->Port());
    Error info;
    info.Set(MsgLogin::Beginning2fa) << user << port;
    rh->ReportError(&info);

    // 2. Another server decides.
    if (rh->settings->ForwardsLogin() || !rh->settings->Auth().IsEmpty())
        return RhRemoteAuth(rh, AUTHFWD_LOGIN2, rh->settings->ForwardsLogin(), e) ? 2 : 0;

    // 3.
    SecondFactorMethods *holder = RhSecondFactorMethods(rh, true, e);
    if (e->Test()) return 0;
    holder->nestedDone = false;
    holder->nestedError.Clear();
    int F = (release ? 0x01 : 0) | (other ? 0x02 : 0);
    bool waits = RhLogin2(rh, user, nullptr, host, nullptr, F, e);
    if (e->Test()) return 0;
    // With release set, an outstanding prompt returns 1 at once and the client's answer finishes
    // the login later. Otherwise the caller still has work to do, so the client's answers are
    // served here until RhEndLoginStep ends the dispatch.
    if (waits && !release) {
        rh->Dispatch(RPC_DISPATCH_NESTED);
        // The holder is fetched again because messages served meanwhile may have dropped it. If it
        // is gone or not marked done, the exchange broke off and counts as failed.
        holder = RhSecondFactorMethods(rh, false, e);
        if (holder && holder->nestedError.Test()) {
            *e = holder->nestedError;
            holder->nestedError.Clear();
            return 0;
        }
        if (!holder || !holder->nestedDone) return 0;
    }
    return 1;
}

int RhCheckSecondFactor(Rh *rh, DmrTicket &row, bool remote, Error *e) {
    int &st = row.UTstate;
    // 1, 2.
    if (st & SF_VALIDATED) return 1;
    // A waiting external approval is polled at each check. Any other unapproved ticket runs the
    // pre trigger once, after which SF_PRE_RAN answers 0 straight away.
    const bool waiting = (st & SF_SCHEME) == 4 && (st & SF_WAITING);
    if (!waiting && (st & SF_PRE_RAN)) return 0;
    // 3.
    if (rh->settings->ForwardsLogin() || !rh->settings->Auth().IsEmpty()) {
        if (!remote) return 0;
        return RhRemoteAuth(rh, AUTHFWD_CHECK2FA, rh->settings->ForwardsLogin(), e) ? 2 : 0;
    }
    // 4.
    if (!rh->Uses2faTriggers() || !RhHasSecondFactorTriggers(rh, e)) {
        if (!e->Test()) e->Set(MsgLogin::No2faConfigured);
        return 0;
    }
    // 5.
    if (waiting) {
        DmrTicket copy = row;
        int u = RhRunSecondFactorTrigger(rh, copy, true, nullptr, nullptr, nullptr, false, e);
        if (u == 1) {
            st = SF_VALIDATED | (st & SF_PERSISTENT);
            rh->dm->PutTicket(row, 0, e);
            RhLogSecondFactorEvent(rh, row, true, MsgLogin::LogExternalApproved);
            return e->Test() ? 0 : 1;
        }
        if (u == 2) return 4;
        // This clears the scheme and waiting bits too, so the next check does not poll again but
        // goes to the pre trigger.
        st = SF_REJECTED;
        Error we;
        rh->dm->PutTicket(row, 0, &we);
        if (we.Test()) *e = we;
        RhLogSecondFactorEvent(rh, row, false, MsgLogin::LogExternalRejected);
        return 3;
    }
    // 6.
    SecondFactorMethods fresh;
    // Only the result matters here. The offered methods go into a local holder and are discarded,
    // so a login on this connection still builds its own list.
    int r = RhRunPreSecondFactor(rh, fresh, row, e);
    if (r == 2) {
        e->Clear();
        st = SF_VALIDATED | SF_SKIPPED | (st & SF_PERSISTENT);
        rh->dm->PutTicket(row, 0, e);
        RhLogSecondFactorEvent(rh, row, true, MsgLogin::LogSkipped);
        return e->Test() ? 0 : 1;
    }
    // A refusal or failure of the pre trigger is not passed on; the answer is simply "not
    // approved", and the gate words it as a factor being required.
    e->Clear();
    st |= SF_PRE_RAN;
    rh->dm->PutTicket(row, 0, e);
    return 0;
}

void RhSecondFactorGate(Rh *rh, Error *e) {
    if (!rh->caller) return;
    if (rh->IsTerminated()) {
        e->Set(MsgServer::ConnectionBroken) << rh->clientAddress;
        return;
    }
    // The check works on a copy: a new state reaches the stored ticket through PutTicket, while
    // caller->ticket keeps what it held.
    DmrTicket row = rh->caller->ticket;
    int r = RhCheckSecondFactor(rh, row, true, e);
    // Set before e is tested, so a rejection is reported as such whatever the trigger run left in
    // e. The pending and required messages below apply only when no error is set.
    if (r == 3) e->Set(MsgGate::SecondFactorRejected);
    if (e->Test()) return;
    if (r == 4) e->Set(MsgGate::SecondFactorPending);
    else if (r == 0) e->Set(MsgGate::SecondFactorRequired);
}
