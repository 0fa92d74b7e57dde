// "passwd": set, change or delete a user's password in as many exchanges
// as the client needs ("dm-Passwd"): the old password (unless the user has
// none or a super user names another user), the new one twice, then the
// store, or the "auth-set" triggers when the site checks passwords itself.
// Passwords travel as proofs under a challenge or scrambled under one; the
// challenges are the connection's own and an echo of another is refused.
#include <unistd.h>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/ident/dmprotect.h"
#include "dm/ident/dmusers.h"
#include "schema/dmrrows.h"
#include "schema/vocabusers.h"
#include "server/auth/msglogin.h"
#include "server/auth/rhauth.h"
#include "server/auth/rhpasswordturn.h"
#include "server/frame/msggate.h"
#include "server/frame/msgserver.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhgate.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/rhtrigger.h"
#include "server/frame/serversettings.h"
#include "support/options.h"
#include "support/protolevels.h"
#include "support/strops.h"

namespace {

constexpr int MaxLength = 1024;

// One bit for each step still to do. RhPasswd takes them from low to high and clears a bit before
// acting on it, so a prompt carries just the rest. A full run starts at 0x3f, asks for the old
// password with 0x3e, for the new one with 0x38 and again with 0x30, then compares and stores.
// BOTH_GIVEN is a note, not a step, and lies outside 0x3f.
enum Steps : int {
    PROMPT_OLD = 0x01,
    VERIFY_OLD = 0x02,
    PROMPT_NEW = 0x04,
    TAKE_NEW = 0x08,
    COMPARE = 0x10,
    STORE = 0x20,
    BOTH_GIVEN = 0x40,
};

// A field holding the mask text counts as no password, just like an empty one; FindPasswdUser then
// skips the old-password steps.
bool HasPassword(const DmrUser &u) { return !u.USpassword.IsEmpty() && u.USpassword != DmvPassword::MaskText; }

// Ends a turn. The token is made over the same state and user that go out as variables, and
// dmPasswd checks it before it resumes from them.
void Prompt(Rh *rh, const StrPtr &user, int state, const ErrorId &text) {
    rh->SetFunc2("dm-Passwd", state, &user);
    rh->SetVar("state", StrNum(state));
    rh->SetVar("noecho", "");
    Error prompt;
    prompt.Set(text);
    rh->SetErrorVars(&prompt);
    rh->SetVar("user", user);
    rh->SetVar("confirm", "dm-Passwd");
    rh->InvokeAndFlush("client-Prompt");
}

void Challenge(Rh *rh, const DmrUser &u, const char *name, Error *e) {
    if (rh->clientLevel < ClientLevels::ChallengeDigest) {
        rh->SetVar("digest", "");
        return;
    }
    StrBuf c;
    RhIssueChallenge(rh, name, u.USuser, c, e);
    if (e->Test()) return;
    rh->SetVar(name, c);
    if (rh->clientLevel < ClientLevels::LongPasswords && u.USstrength == 1) rh->SetVar("truncate", "");
}

void Info(Rh *rh, const ErrorId &id) {
    Error info;
    info.Set(id);
    rh->ReportError(&info);
}

void Wipe(StrBuf &s) {
    for (int i = 0; i < s.Length(); i++) s.Text()[i] = 0;
}

// One turn of passwd: the user's row, the steps still set in S, and how
// the password is kept (external triggers, or the local digest).
struct PasswdRun {
    PasswdRun(Rh *handler, const StrPtr &name, const StrPtr *ans, const StrPtr *second, int state)
        : rh(handler), user(name), answer(ans), data2(second), S(state) {}
    Rh *rh;
    // The user and both answers belong to the caller of RhPasswd and must outlive the run. A null
    // answer means none was sent, which differs from an empty one; calls that need a string get
    // the member empty instead of null.
    const StrPtr &user;
    const StrPtr *answer, *data2;
    int S;
    DmrUser u;
    // own compares names with SCompare, ownBytes byte for byte, so the two can differ for a name
    // typed in another form. strict is security level 2 or more, enforced level 1 or more.
    bool own = false, ownBytes = false, external = false, strict = false, enforced = false;
    const StrBuf empty;
};

// The user's row, and how its password is set. False when passwd ends
// here.
bool FindPasswdUser(PasswdRun &r, Error *e) {
    Rh *rh = r.rh;
    DmrUser &u = r.u;
    if (!rh->dm->GetUser(r.user, u, e)) {
        if (!e->Test()) e->Set(MsgLogin::NoSuchUser) << r.user;
        return false;
    }
    rh->caller->TakeUserType(u);
    if ((u.USauth & UA_METHOD_MASK) == UA_LDAP) {
        e->Set(MsgLogin::LdapPasswd);
        return false;
    }
    r.own = !StrPtr::SCompare(u.USuser, rh->caller->user.USuser);
    r.ownBytes = r.user == rh->caller->user.USuser;
    const int mask = rh->settings->AuthTriggerMask();
    // The trigger must match the type of user: with just AT_SERVICE_CHECK set, a service user is
    // external while a standard user keeps the local digest. AT_AUTH_CHECK_SSO covers a user of
    // either type.
    r.external = mask != 0 && !rh->UsesLdapAuth() &&
                 ((u.UStype == UT_STANDARD && (mask & ServerSettings::AT_AUTH_CHECK)) ||
                  (u.UStype == UT_SERVICE && (mask & ServerSettings::AT_SERVICE_CHECK)) ||
                  (mask & ServerSettings::AT_AUTH_CHECK_SSO));
    if (r.external) {
        if (!CheckAuthTrigger(rh, TRIG_AUTH_SET, e)) return false;
        if (!r.own) {
            e->Set(MsgLogin::ExternalOtherUser);
            return false;
        }
    } else if (!HasPassword(u)) {
        // With no local password there is nothing to prove, so 0x3f becomes 0x3c. External users
        // keep both steps, because the triggers judge their old password.
        r.S &= ~(PROMPT_OLD | VERIFY_OLD);
    }
    r.strict = rh->SecurityAtLeast2();
    r.enforced = rh->SecurityAtLeast1();
    return true;
}

void PromptOld(PasswdRun &r, Error *e) {
    Rh *rh = r.rh;
    r.S &= ~PROMPT_OLD;
    if (rh->clientLevel < ClientLevels::ChallengeDigest) {
        RhForgetChallenges(rh);
        rh->SetVar("digest", "");
    } else {
        StrBuf c;
        // A trigger needs the password itself, so it travels scrambled under "mangle"; the local
        // check needs just a proof under "digest".
        RhIssueChallenge(rh, r.external ? "mangle" : "digest", r.u.USuser, c, e);
        if (e->Test()) return;
        rh->SetVar(r.external ? "mangle" : "digest", c);
        if (rh->clientLevel < ClientLevels::LongPasswords && r.u.USstrength == 1) rh->SetVar("truncate", "");
    }
    // With -P but no -O the new password must survive this prompt: it goes out as data2 and comes
    // back beside the old one, and StoreLocal reads it there.
    if (r.data2) rh->SetVar("data2", *r.data2);
    Prompt(rh, r.user, r.S, MsgLogin::EnterOld);
}

// The old password, checked by the triggers or against the stored digest.
// False when passwd ends here.
bool VerifyOld(PasswdRun &r, Error *e) {
    Rh *rh = r.rh;
    const DmrUser &u = r.u;
    r.S &= ~VERIFY_OLD;
    if (r.external) {
        RhRunAuthTrigger(rh, u.USuser, r.answer ? *r.answer : r.empty,
                         u.UStype != UT_STANDARD ? TRIG_SERVICE_CHECK : TRIG_AUTH_CHECK, 1, e);
        return !e->Test();
    }
    // In turn with every other check of this user's password, after the
    // delay its failed attempts ask for (the own user's only).
    RhPasswordTurn turn(rh, u.USuser, r.own);
    bool match;
    if (!r.strict && r.answer && !rh->GetVar("digest")) {
        // The old password in clear (-O).
        StrBuf given(*r.answer);
        // Clients in this range work with 16 characters when the strength is 1, so a 20-character
        // password is cut to its first 16 before it is digested. A string of 32 hex digits is left
        // whole.
        if (rh->clientLevel >= ClientLevels::ChallengeDigest && rh->clientLevel < ClientLevels::LongPasswords &&
            u.USstrength == 1 && given.Length() > 16 && !StrOps::IsHex32(given))
            given.SetLength(16);
        StrBuf stored;
        DmvPassword::Set(stored, given, u.USuser);
        match = RhSameProof(u.USpassword, stored);
        Wipe(given);
    } else {
        // The answer is a proof: the stored digest is unscrambled, mixed with the challenge and
        // compared. Clients below ChallengeDigest were sent no challenge, so theirs is compared
        // with the bare digest.
        StrBuf P;
        UnscrambleSecret(u.USpassword, u.USuser, P, e);
        if (e->Test()) return false;
        if (rh->clientLevel >= ClientLevels::ChallengeDigest && !RhMixChallenge(rh, P, e)) return false;
        match = r.answer && RhSameProof(P, *r.answer);
    }
    if (!match) {
        rh->failedPasswords++;
        turn.Failed();
        e->Set(MsgLogin::PasswordInvalid);
        return false;
    }
    return true;
}

// The new password taken (and checked against the rules) and asked again.
void TakeNew(PasswdRun &r, Error *e) {
    Rh *rh = r.rh;
    r.S &= ~TAKE_NEW;
    StrBuf challenge;
    if (rh->clientLevel < ClientLevels::ChallengeDigest) {
        rh->SetVar("digest", "");
    } else {
        if (!RhTakeChallenge(rh, "mangle", challenge, e)) return;
        // Decoding here serves just to refuse a bad password before asking for it again; the clear
        // text is wiped and StoreLocal repeats the checks. Passwords kept by triggers are not held
        // to these rules.
        if (r.enforced && !r.external) {
            StrBuf clear;
            RhDecodeClientPassword(rh, r.u.USuser, r.answer ? *r.answer : r.empty, challenge,
                                   r.ownBytes ? &r.u : nullptr, clear, e);
            if (!e->Test() && clear.Length() > MaxLength) e->Set(MsgLogin::PasswordTooLong) << MaxLength;
            if (!e->Test()) CheckPasswordStrength(clear, e);
            Wipe(clear);
            if (e->Test()) return;
        }
        // The second entry is asked for under the same challenge as the first, because COMPARE
        // matches the two answers as sent, without decoding them. A fresh challenge would make
        // equal passwords differ.
        rh->SetVar("mangle", challenge);
        if (rh->clientLevel < ClientLevels::LongPasswords) rh->SetVar("truncate", "");
    }
    // The first entry goes back to the client and returns as data2 with the second, so no run has
    // to keep it between turns.
    rh->SetVar("data2", r.answer ? *r.answer : r.empty);
    Prompt(rh, r.user, r.S, MsgLogin::ReenterNew);
}

// The new password in the user's row; the message to report in *result.
// False when passwd ends here (released already when there is nothing to
// store).
bool StoreLocal(PasswdRun &r, const ErrorId **result, Error *e) {
    Rh *rh = r.rh;
    DmrUser &u = r.u;
    StrBuf clear;
    bool haveMangle = false;
    // The new password is either the answer, scrambled under the challenge, or data2 in clear,
    // from -P or from a client too old for challenges.
    if (rh->clientLevel >= ClientLevels::ChallengeDigest && rh->GetVar("mangle")) {
        StrBuf challenge;
        if (!RhTakeChallenge(rh, "mangle", challenge, e)) return false;
        haveMangle = true;
        RhDecodeClientPassword(rh, u.USuser, r.answer ? *r.answer : r.empty, challenge, r.ownBytes ? &u : nullptr,
                               clear, e);
        if (e->Test()) return false;
    } else if (r.data2) {
        clear.Set(*r.data2);
    } else {
        rh->Release(e);
        return false;
    }
    if (clear.Length() > MaxLength) {
        Wipe(clear);
        e->Set(MsgLogin::PasswordTooLong) << MaxLength;
        return false;
    }
    // What is stored passes the rules whatever an earlier turn checked:
    // the client sends the last answer again.
    if (r.enforced) {
        CheckPasswordStrength(clear, e);
        if (e->Test()) {
            Wipe(clear);
            return false;
        }
    }
    DmvPassword::Set(u.USpassword, clear, u.USuser);
    // A password that came under a challenge starts at strength 1, one in clear at 0. Below the
    // enforced level, one shorter than 17 characters that fails the rules drops back to 0 and is
    // stored all the same, as the error in weak is not reported.
    u.USstrength = haveMangle ? 1 : 0;
    if (haveMangle && !r.enforced && clear.Length() < 17) {
        Error weak;
        CheckPasswordStrength(clear, &weak);
        if (weak.Test()) u.USstrength = 0;
    }
    const bool deleted = clear.IsEmpty();
    Wipe(clear);
    const bool changed = rh->dm->PutUser(u, 0, 0, e);
    if (e->Test()) return false;
    // The caller's client is handed the new digest to replace the one it holds, or empty data
    // after a deletion. With both -O and -P this happens even if the row did not change.
    if (!r.strict && (changed || (r.S & BOTH_GIVEN)) && r.own) {
        StrBuf digest;
        if (!deleted) UnscrambleSecret(u.USpassword, u.USuser, digest, e);
        if (e->Test()) return false;
        rh->SetVar("data", digest);
        rh->SetServerAddressVar();
        rh->SetVar("user", u.USuser);
        rh->Invoke("client-SetPassword");
    }
    *result = !changed  ? &MsgLogin::PasswordNotChanged
              : deleted ? &MsgLogin::PasswordDeleted
                        : &MsgLogin::PasswordUpdated;
    return true;
}

void Store(PasswdRun &r, Error *e) {
    Rh *rh = r.rh;
    r.S &= ~STORE;
    const ErrorId *result = &MsgLogin::PasswordUpdated;
    if (r.external) {
        RhRunAuthTrigger(rh, r.u.USuser, r.answer ? *r.answer : r.empty, TRIG_AUTH_SET, 0, e);
        if (e->Test()) return;
    } else if (!StoreLocal(r, &result, e)) {
        // StoreLocal has already set the error or released the command, so nothing more may be
        // reported here.
        return;
    }
    RhForgetChallenges(rh);
    Info(rh, *result);
    rh->Release(e);
}

}   // namespace

// The engine: the steps still set in S, up to the first prompt.
void RhPasswd(Rh *rh, const StrPtr &user, const StrPtr *answer, const StrPtr *data2, int S, Error *e) {
    PasswdRun r(rh, user, answer, data2, S);
    if (!FindPasswdUser(r, e)) return;
    if (!(r.S & 0x3f)) {
        rh->Release(e);
        return;
    }
    if (r.S & PROMPT_OLD) {
        PromptOld(r, e);
        return;
    }
    // A verified old password does not end the turn: the same reply goes on to prompt for the new
    // one, or to store one given with -P.
    if ((r.S & VERIFY_OLD) && !VerifyOld(r, e)) return;
    if (r.S & PROMPT_NEW) {
        r.S &= ~PROMPT_NEW;
        Challenge(rh, r.u, "mangle", e);
        if (e->Test()) return;
        Prompt(rh, user, r.S, MsgLogin::EnterNew);
        return;
    }
    if (r.S & TAKE_NEW) {
        TakeNew(r, e);
        return;
    }
    if (r.S & COMPARE) {
        r.S &= ~COMPARE;
        // A missing answer counts as a difference, so nothing is stored unless both entries
        // arrived.
        if (!answer || !data2 || *answer != *data2) {
            if (LastChance *h = rh->Handles().Get("passwd")) delete h;
            e->Set(MsgLogin::PasswordsDiffer);
            return;
        }
    }
    if (r.S & STORE) {
        Store(r, e);
        return;
    }
    rh->Release(e);
}

void userPasswd(Rh *rh, Error *e) {
    // 1.
    rh->LoadLanguage();
    RhArgs a(rh);
    a.Parse("O:P:", Options::NONE | Options::ONE, MsgLogin::PasswdUsage, e);
    if (e->Test()) return;
    const StrPtr *oldOpt = a.opts['O'];
    const StrPtr *newOpt = a.opts['P'];
    if (oldOpt && !newOpt) {
        e->Set(MsgLogin::PasswdUsage);
        return;
    }
    // 2.
    const bool external = rh->UsesExternalAuth() || rh->UsesLdapAuth();
    const bool strict = rh->SecurityAtLeast2();
    if (rh->clientLevel < ClientLevels::SetPassword) e->Set(MsgLogin::PasswdNeedsClient);
    if (rh->clientLevel < ClientLevels::ExternalAuth && external) e->Set(MsgLogin::ExternalNeedsClient);
    if (rh->clientLevel < ClientLevels::ChallengeDigest && strict) e->Set(MsgLogin::PasswdSecurityClient);
    // -O and -P bring passwords as typed, which neither level 2 nor external checking accepts.
    if ((oldOpt || newOpt) && (strict || external)) e->Set(MsgLogin::NotAtThisSecurity);
    if (e->Test()) return;

    // 3, 4.
    if (rh->CheckService(SVCF_META_RW, e)) return;
    const bool other = a.argc > 0;
    rh->CheckAccess(other ? Rh::GATE_NO_CLIENT : Rh::GATE_AUTH, 0, e);
    if (e->Test()) return;
    { DmFileArgs perm(rh->dm, rh->services, rh->caller, other ? PB_SUPER : PB_LIST, 1, e); }
    if (e->Test()) return;
    StrBuf user(other ? StrRef(a.argv[0]) : StrRef(rh->caller->user.USuser));

    // 5.
    int S = 0x3f;
    // A super user who names himself still has to prove the old password; for another user the run
    // starts at PROMPT_NEW.
    if (other && user != rh->caller->user.USuser) S = 0x3c;
    if (oldOpt) S &= ~PROMPT_OLD;
    if (newOpt) {
        if (newOpt->Length() > MaxLength) {
            e->Set(MsgLogin::PasswordTooLong) << MaxLength;
            return;
        }
        if (rh->SecurityAtLeast1()) {
            CheckPasswordStrength(*newOpt, e);
            if (e->Test()) return;
        }
        // -P leaves 0x23 for the caller: ask for the old password, verify, store. Adding -O gives
        // 0x22, and 0x62 with BOTH_GIVEN, which runs through without a prompt. For another user
        // just STORE, 0x20, remains.
        S &= ~(PROMPT_NEW | TAKE_NEW | COMPARE);
    }
    if (oldOpt && newOpt) S |= BOTH_GIVEN;
    // 6.
    RhPasswd(rh, user, oldOpt, newOpt, S, e);
}

void dmPasswd(Rh *rh, Error *e) {
    rh->CheckFunc2("dm-Passwd", e);
    if (e->Test()) return;
    StrPtr *userV = rh->GetVar("user", e);
    StrPtr *stateV = userV ? rh->GetVar("state", e) : nullptr;
    if (e->Test()) return;
    StrBuf user(*userV);
    StrPtr *data = rh->GetVar("data");
    StrPtr *data2 = rh->GetVar("data2");
    StrBuf answer(data ? StrRef(*data) : StrRef("")), second(data2 ? StrRef(*data2) : StrRef(""));
    // An absent variable is passed on as null, an empty one as an empty string: an empty new
    // password is a real answer, which StoreLocal reports as a deletion.
    RhPasswd(rh, user, data ? &answer : nullptr, data2 ? &second : nullptr, stateV->Atoi(), e);
    Wipe(answer);
    Wipe(second);
}
