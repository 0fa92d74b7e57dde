// The login engine's turns: single sign-on, the password prompt, the
// check of the answer (local proof, or external triggers), then the ticket
// (server/auth/rhloginticket.cc); "dm-Login", the client's answer; and the
// automatic login the gate runs for a client without a ticket.
#include "server/auth/rhlogin.h"

#include <unistd.h>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/ident/dmusers.h"
#include "rpc/rpc.h"
#include "schema/dmrrows.h"
#include "schema/vocabnames.h"
#include "schema/vocabusers.h"
#include "server/auth/msglogin.h"
#include "server/auth/rh2fa.h"
#include "server/auth/rhauth.h"
#include "server/auth/rhauthforward.h"
#include "server/auth/rhldaplogin.h"
#include "server/auth/rhpasswordturn.h"
#include "server/frame/msggate.h"
#include "server/frame/msgserver.h"
#include "server/frame/rh.h"
#include "server/frame/rhgate.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhtrigger.h"
#include "server/frame/serversettings.h"
#include "support/datetime.h"
#include "support/strdict.h"
#include "support/tunables.h"

namespace {

constexpr const char *TurnName = "loginTurn";

bool IsLdapMethod(const DmrUser &u) { return (u.USauth & UA_METHOD_MASK) == UA_LDAP; }

// The local check: the stored digest, with the challenge (and the address
// the client dialled) mixed in by clients from level 56.
void CheckLocalPassword(Rh *rh, const DmrUser &u, const StrPtr *answer, bool known, Error *e) {
    StrBuf P;
    if (known) UnscrambleSecret(u.USpassword, u.USuser, P, e);
    if (e->Test()) return;
    if (answer && rh->clientLevel > 55 && !RhMixChallenge(rh, P, e)) return;
    StrBuf host;
    RhAuthHost(rh, host, true);
    if (!known || !answer || !RhSameProof(P, *answer)) {
        rh->failedPasswords++;
        if (known) {
            Error ce;
            rh->dm->CountLoginFailure(u.USuser, &ce);
        }
        e->Set(MsgLogin::PasswordInvalid);
        RhLogAuthEvent(rh, u.USuser, host, "passwd", false, e);
        return;
    }
    RhLogAuthEvent(rh, u.USuser, host, "passwd", true, nullptr);
}

// The prompt of a turn.
void SendPrompt(Rh *rh, const DmrUser &u, const StrPtr &user, const StrPtr *host, int S, bool local, Error *e) {
    if (rh->clientLevel < 56) {
        RhForgetChallenges(rh);
        rh->SetVar("digest", "");
    } else {
        StrBuf challenge;
        RhIssueChallenge(rh, local ? "digest" : "mangle", user, challenge, e);
        if (e->Test()) return;
        rh->SetVar(local ? "digest" : "mangle", challenge);
        if (rh->clientLevel < 70 && u.USstrength == 1) rh->SetVar("truncate", "");
    }
    const int next = S & ~LS_PROMPT;
    rh->SetFunc2("dm-Login", next, &user);
    rh->SetVar("state", StrNum(next));
    rh->SetVar("noecho", "");
    Error prompt;
    prompt.Set(MsgLogin::EnterPassword);
    rh->SetErrorVars(&prompt);
    rh->SetVar("user", user);
    if (host) rh->SetVar("host", *host);
    rh->SetVar("confirm", "dm-Login");
    if (rh->replicaLevel && !(S & (LS_REPLICA_PROMPT | LS_NESTED))) rh->SetVar("noprompt", "");
    rh->InvokeAndFlush("client-Prompt");
}

}   // namespace

LoginTurn *RhLoginTurn(Rh *rh, bool create, Error *e) {
    if (auto *t = dynamic_cast<LoginTurn *>(rh->Handles().Get(TurnName))) return t;
    if (!create) return nullptr;
    auto *t = new LoginTurn;
    rh->Handles().Install(TurnName, t, e);
    if (e->Test()) {
        delete t;
        return nullptr;
    }
    return t;
}

void RhDropLoginTurn(Rh *rh) {
    if (LastChance *h = rh->Handles().Get(TurnName)) delete h;
}

void RhLoginForwardArgs(const StrPtr &user, const StrPtr *host, int S, StrBufDict &args) {
    if (S & LS_PRINT) args.AddVar(StrRef(""), StrRef("-p"));
    if (S & LS_ALL_HOSTS) args.AddVar(StrRef(""), StrRef("-a"));
    if (host) {
        args.AddVar(StrRef(""), StrRef("-h"));
        args.AddVar(StrRef(""), *host);
    }
    if (S & LS_OTHER_USER) args.AddVar(StrRef(""), user);
}

void RhEndLogin(Rh *rh, int S, Error *e) {
    RhForgetChallenges(rh);
    if (S & LS_NESTED) {
        if (LoginTurn *t = RhLoginTurn(rh, false, e)) t->nestedDone = true;
        rh->EndDispatch();
        return;
    }
    RhDropLoginTurn(rh);
    rh->Release(e);
}

void RhLogin(Rh *rh, const StrPtr &user, const StrPtr *answer, const StrPtr *host, int S, Error *e) {
    ServerSettings *s = rh->settings;
    const bool ldap = rh->UsesLdapAuth();

    // 1. An unknown user is asked for a password like any other, and told
    // what a wrong password is told: nothing shows who exists.
    DmrUser u;
    bool known = rh->dm->GetUser(user, u, e);
    if (e->Test()) return;
    // With LDAP as the default method and auto-creation on, the directory
    // decides, and an accepted user's row is written at the end.
    const bool create =
        !known && !(S & LS_NEW_USER) && ldap && s->AuthDefaultMethod() == UA_LDAP && s->Number(SN_LDAP_AUTOCREATE) != 0;
    if (create) {
        if (!StrPtr::CaseFolding() && rh->dm->FindUserNoCase(user, e)) {
            e->Set(MsgLogin::NoSuchUser) << user;
            return;
        }
        if (e->Test()) return;
        u = DmrUser();
        u.USuser.Set(user);
        DmvValidateName(u.USuser, VN_BLANK_TO_UNDERSCORE | VN_ALLOW_SLASH | VN_NO_PATH_CHECK, e);
        if (e->Test()) return;
        rh->dm->InitNewUser(u, rh->caller->host, s->AuthDefaultMethod());
        S &= ~(LS_SSO | LS_SSO_ANSWER);
        S |= LS_NEW_USER;
        // A replica makes no users: its master does, and the row comes
        // back through the journal.
        if (s->GetReplicaFlags()) {
            if (!s->MayForward()) {
                e->Set(MsgGate::ReplicaUnsupported);
                return;
            }
            S |= LS_FORWARD_FIRST;
        }
    } else if (!known && (S & LS_NEW_USER)) {
        // A later turn of a login that creates the user.
        u = DmrUser();
        u.USuser.Set(user);
        rh->dm->InitNewUser(u, rh->caller->host, s->AuthDefaultMethod());
    } else if (!known) {
        u = DmrUser();
        u.USuser.Set(user);
        u.USstrength = 1;
        S &= ~(LS_SSO | LS_SSO_ANSWER | LS_OTHER_USER | LS_SECOND_FACTOR);
        if (!(S & (LS_PROMPT | LS_VERIFY))) {
            e->Set(MsgLogin::NoSuchUser) << user;
            return;
        }
    }
    const bool creating = !known && (S & LS_NEW_USER);

    // 2-5.
    if (known && u.UStype == UT_SERVICE && (S & LS_ALL_HOSTS)) {
        e->Set(MsgLogin::ServiceAllHosts);
        return;
    }
    if (IsLdapMethod(u) && !ldap) {
        e->Set(MsgLogin::LdapNotEnabled);
        return;
    }
    if (ldap && !IsLdapMethod(u)) S &= ~(LS_SSO | LS_SSO_ANSWER);
    if (u.USauth & UA_SECOND_FACTOR) {
        if (!rh->Uses2faTriggers() || !RhHasSecondFactorTriggers(rh, e)) {
            if (!e->Test()) e->Set(MsgLogin::No2faConfigured);
            return;
        }
    } else {
        S &= ~LS_SECOND_FACTOR;
    }

    // 6, 7.
    int delay = LoginDelay(u.USattempts);
    const int mask = s->AuthTriggerMask();
    const bool external = mask != 0;
    int kind = 0;
    if (external && !ldap) {
        if (u.UStype != UT_SERVICE) kind = (mask & ServerSettings::AT_AUTH_CHECK) ? 1 : 0;
        else kind = (mask & ServerSettings::AT_SERVICE_CHECK) ? 2 : 0;
    }

    // 8.
    if (known && (!external || ldap) && !IsLdapMethod(u)) {
        if (u.USpassword.IsEmpty() || u.USpassword == DmvPassword::MaskText) {
            Error m;
            if (rh->SecurityAtLeast1()) m.Set(MsgGate::PasswordMustBeSet);
            else m.Set(MsgLogin::NotNecessary);
            rh->ReportError(&m);
            RhEndLogin(rh, S, e);
            return;
        }
        if (rh->SecurityAtLeast2() && u.USstrength != 1) {
            e->Set(MsgGate::PasswordMustReset);
            return;
        }
    }

    // 9.
    if (rh->GetVar("userChanged")) rh->SetVar("userChanged", "");

    // 10. The steps.
    bool haveSso = false;
    StrBuf ssoText;
    for (;;) {
        if (S & LS_FORWARD_FIRST) {
            StrBufDict args, extra;
            RhLoginForwardArgs(user, host, S, args);
            extra.SetVar("replicaMustPrompt", "");
            int failed = 0;
            rh->ForwardRequest(&args, "user-login", nullptr, 1, &failed, 0, e, &extra);
            if (e->Test()) return;
            if (failed) {
                RhEndLogin(rh, S, e);
                return;
            }
            if (!rh->dm->GetUser(user, u, e)) {
                if (!e->Test()) e->Set(MsgLogin::NoSuchUser) << user;
                return;
            }
            if ((int64_t)u.USenddate <= DateTime::Now()) {
                RhEndLogin(rh, S, e);
                return;
            }
            known = true;
            S &= ~(LS_FORWARD_FIRST | LS_NEW_USER | LS_FORWARD_AFTER | LS_VERIFY | LS_PROMPT);
            S |= LS_MASTER_DONE;
            continue;
        }
        if (S & LS_SSO) {
            const int next = S & ~LS_SSO;
            rh->SetFunc2("dm-Login", next, &user);
            rh->SetVar("state", StrNum(next));
            rh->SetVar("user", user);
            rh->SetVar("confirm", "dm-Login");
            if (host) rh->SetVar("host", *host);
            rh->SetServerAddressVar();
            LoginTurn *t = RhLoginTurn(rh, true, e);
            if (e->Test()) return;
            t->haveHost = host != nullptr;
            t->host.Set(host ? *host : StrRef(""));
            rh->InvokeAndFlush("client-SSO");
            return;
        }
        if (S & LS_SSO_ANSWER) {
            StrPtr *status = rh->GetVar("status", e);
            StrPtr *sso = status ? rh->GetVar("sso", e) : nullptr;
            if (e->Test()) return;
            if (*status == "pass") {
                S &= ~(LS_SSO_ANSWER | LS_PROMPT);
                haveSso = true;
                ssoText.Set(*sso);
            } else if (*status == "fail") {
                Error m;
                m.Set(MsgLogin::SsoFailed) << *sso;
                rh->ReportError(&m);
                RhEndLogin(rh, S, e);
                return;
            } else {
                S &= ~LS_SSO_ANSWER;
                if (*status == "unset" && kind == 0 && !IsLdapMethod(u)) {
                    Error m;
                    m.Set(MsgLogin::SsoNotSet);
                    rh->ReportError(&m);
                    RhEndLogin(rh, S, e);
                    return;
                }
            }
            continue;
        }
        if (S & LS_PROMPT) {
            LoginTurn *t = RhLoginTurn(rh, true, e);
            if (e->Test()) return;
            t->haveHost = host != nullptr;
            t->host.Set(host ? *host : StrRef(""));
            SendPrompt(rh, u, user, host, S, kind == 0 && !IsLdapMethod(u), e);
            return;
        }
        if (S & LS_VERIFY) {
            S &= ~LS_VERIFY;
            const StrBuf empty;
            // The check waits its turn among all checks of this user and
            // takes the delay before it looks at the answer; none follows.
            RhPasswordTurn turn(rh, known ? StrRef(u.USuser) : StrRef(user));
            delay = 0;
            if (haveSso && (mask & ServerSettings::AT_AUTH_CHECK_SSO)) {
                RhRunAuthTrigger(rh, user, ssoText, TRIG_AUTH_CHECK_SSO, 0, e);
                // The directories authorize what the trigger accepted.
                if (!e->Test() && ldap) RhLdapLogin(rh, u, nullptr, false, known, e);
            } else if (kind) {
                RhRunAuthTrigger(rh, user, answer ? *answer : empty, kind == 1 ? TRIG_AUTH_CHECK : TRIG_SERVICE_CHECK,
                                 0, e);
            } else if (IsLdapMethod(u)) {
                RhLdapLogin(rh, u, answer ? answer : &empty, creating, known, e);
            } else {
                CheckLocalPassword(rh, u, answer, known, e);
            }
            if (!e->Test() && !known && !creating) e->Set(MsgLogin::PasswordInvalid);
            if (e->Test()) return;
            continue;
        }
        if (S & LS_NEW_USER) {
            // The directory may have folded the name.
            const StrBuf name(u.USuser);
            rh->dm->PutUser(u, 0, 1, e);
            if (e->Test()) return;
            if (!rh->dm->GetUser(name, u, e)) {
                if (!e->Test()) e->Set(MsgLogin::NoSuchUser) << name;
                return;
            }
            S &= ~LS_NEW_USER;
            continue;
        }
        if (S & LS_TICKET) RhIssueTicket(rh, u, host, S, delay, e);
        return;
    }
}

void dmLogin(Rh *rh, Error *e) {
    rh->CheckFunc2("dm-Login", e);
    if (e->Test()) return;
    StrPtr *userV = rh->GetVar("user", e);
    StrPtr *stateV = userV ? rh->GetVar("state", e) : nullptr;
    if (e->Test()) return;
    StrBuf user(*userV);
    const int S = stateV->Atoi();
    StrPtr *data = rh->GetVar("data");
    StrBuf answer(data ? StrRef(*data) : StrRef(""));
    // The host is the one the login asked about, not what the answer says.
    LoginTurn *turn = RhLoginTurn(rh, false, e);
    StrBuf host;
    bool haveHost = false;
    if (turn) {
        haveHost = turn->haveHost;
        host.Set(turn->host);
    } else if (StrPtr *h = rh->GetVar("host")) {
        haveHost = true;
        host.Set(*h);
    }
    RhLogin(rh, user, data ? &answer : nullptr, haveHost ? &host : nullptr, S, e);
    for (int i = 0; i < answer.Length(); i++) answer.Text()[i] = 0;

    if (e->Test() && (S & LS_NESTED)) {
        if ((turn = RhLoginTurn(rh, false, nullptr))) {
            turn->nestedError = *e;
            e->Clear();
        }
        rh->EndDispatch();
    }
}

int RhAutoLogin(Rh *rh, Error *e) {
    // 1.
    StrPtr *userV = rh->GetVar("user");
    StrBuf user(userV ? StrRef(*userV) : StrRef(""));
    StrBuf port;
    if (!rh->GetServerAddress(port)) port.Set(rh->settings->Port());
    Error info;
    info.Set(MsgLogin::Attempting) << user << port;
    rh->ReportError(&info);

    // 2.
    if (rh->settings->ForwardsLogin() || !rh->settings->Auth().IsEmpty())
        return RhRemoteAuth(rh, AUTHFWD_LOGIN, rh->settings->ForwardsLogin(), e) ? 2 : 0;

    // 3-5.
    int S = LS_PROMPT | LS_VERIFY | LS_TICKET;
    const int mask = rh->settings->AuthTriggerMask();
    if (mask & ServerSettings::AT_AUTH_CHECK) CheckAuthTrigger(rh, TRIG_AUTH_CHECK, e);
    if (e->Test()) return 0;
    if (mask & ServerSettings::AT_AUTH_CHECK_SSO) {
        CheckAuthTrigger(rh, TRIG_AUTH_CHECK_SSO, e);
        if (!e->Test() && !(mask & ServerSettings::AT_AUTH_CHECK) && rh->clientLevel < 61)
            e->Set(MsgLogin::SsoNeedsClient);
        if (e->Test()) return 0;
        if (rh->clientLevel >= 61) S = LS_SSO | LS_SSO_ANSWER | LS_PROMPT | LS_VERIFY | LS_TICKET;
    }
    if (rh->UsesLdapAuth()) {
        RhRequireLdapConfigs(rh, e);
        if (e->Test()) return 0;
    }
    if (rh->GetVar("replicaMustPrompt")) S |= LS_REPLICA_PROMPT;
    if (rh->clientLevel > 70 && rh->settings->MayForward()) S |= LS_FORWARD_AFTER;
    S |= LS_NESTED;

    // 6.
    LoginTurn *turn = RhLoginTurn(rh, true, e);
    if (e->Test()) return 0;
    turn->nestedDone = false;
    turn->nestedError.Clear();
    RhLogin(rh, user, nullptr, nullptr, S, e);
    if (e->Test()) return 0;
    if ((turn = RhLoginTurn(rh, false, e)) && !turn->nestedDone) rh->Dispatch(RPC_DISPATCH_NESTED);
    turn = RhLoginTurn(rh, false, e);
    if (turn && turn->nestedError.Test()) {
        *e = turn->nestedError;
        RhDropLoginTurn(rh);
        return 0;
    }
    const bool done = turn && turn->nestedDone;
    RhDropLoginTurn(rh);
    return done ? 1 : 0;
}
