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
#include "support/strops.h"

namespace {

constexpr int MaxLength = 1024;

enum Steps : int {
    PROMPT_OLD = 0x01,
    VERIFY_OLD = 0x02,
    PROMPT_NEW = 0x04,
    TAKE_NEW = 0x08,
    COMPARE = 0x10,
    STORE = 0x20,
    BOTH_GIVEN = 0x40,
};

bool HasPassword(const DmrUser &u) { return !u.USpassword.IsEmpty() && u.USpassword != DmvPassword::MaskText; }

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
    if (rh->clientLevel < 56) {
        rh->SetVar("digest", "");
        return;
    }
    StrBuf c;
    RhIssueChallenge(rh, name, u.USuser, c, e);
    if (e->Test()) return;
    rh->SetVar(name, c);
    if (rh->clientLevel < 70 && u.USstrength == 1) rh->SetVar("truncate", "");
}

void Info(Rh *rh, const ErrorId &id) {
    Error info;
    info.Set(id);
    rh->ReportError(&info);
}

void Wipe(StrBuf &s) {
    for (int i = 0; i < s.Length(); i++) s.Text()[i] = 0;
}

}   // namespace

// The engine: the steps still set in S, up to the first prompt.
void RhPasswd(Rh *rh, const StrPtr &user, const StrPtr *answer, const StrPtr *data2, int S, Error *e) {
    // 1, 2.
    DmrUser u;
    if (!rh->dm->GetUser(user, u, e)) {
        if (!e->Test()) e->Set(MsgLogin::NoSuchUser) << user;
        return;
    }
    rh->caller->TakeUserType(u);
    if ((u.USauth & UA_METHOD_MASK) == UA_LDAP) {
        e->Set(MsgLogin::LdapPasswd);
        return;
    }
    // 3.
    const bool own = !StrPtr::SCompare(u.USuser, rh->caller->user.USuser);
    const bool ownBytes = user == rh->caller->user.USuser;
    // 4, 5.
    const int mask = rh->settings->AuthTriggerMask();
    const bool external = mask != 0 && !rh->UsesLdapAuth() &&
                          ((u.UStype == UT_STANDARD && (mask & ServerSettings::AT_AUTH_CHECK)) ||
                           (u.UStype == UT_SERVICE && (mask & ServerSettings::AT_SERVICE_CHECK)) ||
                           (mask & ServerSettings::AT_AUTH_CHECK_SSO));
    if (external) {
        if (!CheckAuthTrigger(rh, TRIG_AUTH_SET, e)) return;
        if (!own) {
            e->Set(MsgLogin::ExternalOtherUser);
            return;
        }
    } else if (!HasPassword(u)) {
        S &= ~(PROMPT_OLD | VERIFY_OLD);
    }
    const bool strict = rh->SecurityAtLeast2();
    const bool enforced = rh->SecurityAtLeast1();
    // 6.
    if (!(S & 0x3f)) {
        rh->Release(e);
        return;
    }
    const StrBuf empty;

    if (S & PROMPT_OLD) {
        S &= ~PROMPT_OLD;
        if (rh->clientLevel < 56) {
            RhForgetChallenges(rh);
            rh->SetVar("digest", "");
        } else {
            StrBuf c;
            RhIssueChallenge(rh, external ? "mangle" : "digest", u.USuser, c, e);
            if (e->Test()) return;
            rh->SetVar(external ? "mangle" : "digest", c);
            if (rh->clientLevel < 70 && u.USstrength == 1) rh->SetVar("truncate", "");
        }
        if (data2) rh->SetVar("data2", *data2);
        Prompt(rh, user, S, MsgLogin::EnterOld);
        return;
    }

    if (S & VERIFY_OLD) {
        S &= ~VERIFY_OLD;
        if (external) {
            RhRunAuthTrigger(rh, u.USuser, answer ? *answer : empty,
                             u.UStype != UT_STANDARD ? TRIG_SERVICE_CHECK : TRIG_AUTH_CHECK, 1, e);
            if (e->Test()) return;
        } else {
            // In turn with every other check of this user's password, after
            // the delay its failed attempts ask for (the own user's only).
            RhPasswordTurn turn(rh, u.USuser, own);
            bool match;
            if (!strict && answer && !rh->GetVar("digest")) {
                // The old password in clear (-O).
                StrBuf given(*answer);
                if (rh->clientLevel >= 56 && rh->clientLevel < 70 && u.USstrength == 1 && given.Length() > 16 &&
                    !StrOps::IsHex32(given))
                    given.SetLength(16);
                StrBuf stored;
                DmvPassword::Set(stored, given, u.USuser);
                match = RhSameProof(u.USpassword, stored);
                Wipe(given);
            } else {
                StrBuf P;
                UnscrambleSecret(u.USpassword, u.USuser, P, e);
                if (e->Test()) return;
                if (rh->clientLevel >= 56 && !RhMixChallenge(rh, P, e)) return;
                match = answer && RhSameProof(P, *answer);
            }
            if (!match) {
                rh->failedPasswords++;
                turn.Failed();
                e->Set(MsgLogin::PasswordInvalid);
                return;
            }
        }
    }

    if (S & PROMPT_NEW) {
        S &= ~PROMPT_NEW;
        Challenge(rh, u, "mangle", e);
        if (e->Test()) return;
        Prompt(rh, user, S, MsgLogin::EnterNew);
        return;
    }

    if (S & TAKE_NEW) {
        S &= ~TAKE_NEW;
        StrBuf challenge;
        if (rh->clientLevel < 56) {
            rh->SetVar("digest", "");
        } else {
            if (!RhTakeChallenge(rh, "mangle", challenge, e)) return;
            if (enforced && !external) {
                StrBuf clear;
                RhDecodeClientPassword(rh, u.USuser, answer ? *answer : empty, challenge, ownBytes ? &u : nullptr,
                                       clear, e);
                if (!e->Test() && clear.Length() > MaxLength) e->Set(MsgLogin::PasswordTooLong) << MaxLength;
                if (!e->Test()) CheckPasswordStrength(clear, e);
                Wipe(clear);
                if (e->Test()) return;
            }
            rh->SetVar("mangle", challenge);
            if (rh->clientLevel < 70) rh->SetVar("truncate", "");
        }
        rh->SetVar("data2", answer ? *answer : empty);
        Prompt(rh, user, S, MsgLogin::ReenterNew);
        return;
    }

    if (S & COMPARE) {
        S &= ~COMPARE;
        if (!answer || !data2 || *answer != *data2) {
            if (LastChance *h = rh->Handles().Get("passwd")) delete h;
            e->Set(MsgLogin::PasswordsDiffer);
            return;
        }
    }

    if (S & STORE) {
        S &= ~STORE;
        const ErrorId *result = &MsgLogin::PasswordUpdated;
        if (external) {
            RhRunAuthTrigger(rh, u.USuser, answer ? *answer : empty, TRIG_AUTH_SET, 0, e);
            if (e->Test()) return;
        } else {
            StrBuf clear;
            bool haveMangle = false;
            if (rh->clientLevel >= 56 && rh->GetVar("mangle")) {
                StrBuf challenge;
                if (!RhTakeChallenge(rh, "mangle", challenge, e)) return;
                haveMangle = true;
                RhDecodeClientPassword(rh, u.USuser, answer ? *answer : empty, challenge, ownBytes ? &u : nullptr,
                                       clear, e);
                if (e->Test()) return;
            } else if (data2) {
                clear.Set(*data2);
            } else {
                rh->Release(e);
                return;
            }
            if (clear.Length() > MaxLength) {
                Wipe(clear);
                e->Set(MsgLogin::PasswordTooLong) << MaxLength;
                return;
            }
            // What is stored passes the rules whatever an earlier turn
            // checked: the client sends the last answer again.
            if (enforced) {
                CheckPasswordStrength(clear, e);
                if (e->Test()) {
                    Wipe(clear);
                    return;
                }
            }
            DmvPassword::Set(u.USpassword, clear, u.USuser);
            u.USstrength = haveMangle ? 1 : 0;
            if (haveMangle && !enforced && clear.Length() < 17) {
                Error weak;
                CheckPasswordStrength(clear, &weak);
                if (weak.Test()) u.USstrength = 0;
            }
            const bool deleted = clear.IsEmpty();
            Wipe(clear);
            const bool changed = rh->dm->PutUser(u, 0, 0, e);
            if (e->Test()) return;
            if (!strict && (changed || (S & BOTH_GIVEN)) && own) {
                StrBuf digest;
                if (!deleted) UnscrambleSecret(u.USpassword, u.USuser, digest, e);
                if (e->Test()) return;
                rh->SetVar("data", digest);
                rh->SetServerAddressVar();
                rh->SetVar("user", u.USuser);
                rh->Invoke("client-SetPassword");
            }
            result = !changed  ? &MsgLogin::PasswordNotChanged
                     : deleted ? &MsgLogin::PasswordDeleted
                               : &MsgLogin::PasswordUpdated;
        }
        RhForgetChallenges(rh);
        Info(rh, *result);
        rh->Release(e);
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
    if (rh->clientLevel < 5) e->Set(MsgLogin::PasswdNeedsClient);
    if (rh->clientLevel < 57 && external) e->Set(MsgLogin::ExternalNeedsClient);
    if (rh->clientLevel < 56 && strict) e->Set(MsgLogin::PasswdSecurityClient);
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
    RhPasswd(rh, user, data ? &answer : nullptr, data2 ? &second : nullptr, stateV->Atoi(), e);
    Wipe(answer);
    Wipe(second);
}
