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
#include "support/protolevels.h"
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
    if (answer && rh->clientLevel >= ClientLevels::ChallengeDigest && !RhMixChallenge(rh, P, e)) return;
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
    if (rh->clientLevel < ClientLevels::ChallengeDigest) {
        RhForgetChallenges(rh);
        rh->SetVar("digest", "");
    } else {
        StrBuf challenge;
        RhIssueChallenge(rh, local ? "digest" : "mangle", user, challenge, e);
        if (e->Test()) return;
        rh->SetVar(local ? "digest" : "mangle", challenge);
        if (rh->clientLevel < ClientLevels::LongPasswords && u.USstrength == 1) rh->SetVar("truncate", "");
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

// One turn of a login: the user's row (made up for an unknown user), the
// login state and what the checks found out.
struct LoginRun {
    LoginRun(Rh *handler, const StrPtr &name, const StrPtr *ans, const StrPtr *h, int state)
        : rh(handler), user(name), answer(ans), host(h), S(state) {}
    Rh *rh;
    const StrPtr &user;
    const StrPtr *answer, *host;
    int S;
    DmrUser u;
    bool ldap = false, known = false, creating = false;
    // The external check to run: 1 the user's, 2 the service user's.
    int kind = 0, mask = 0, delay = 0;
    bool haveSso = false;
    StrBuf ssoText;
};

// An unknown user is asked for a password like any other, and told what a
// wrong password is told: nothing shows who exists. False when the login
// ends here.
bool FindLoginUser(LoginRun &r, Error *e) {
    Rh *rh = r.rh;
    ServerSettings *s = rh->settings;
    r.known = rh->dm->GetUser(r.user, r.u, e);
    if (e->Test()) return false;
    // With LDAP as the default method and auto-creation on, the directory
    // decides, and an accepted user's row is written at the end.
    const bool create = !r.known && !(r.S & LS_NEW_USER) && r.ldap && s->AuthDefaultMethod() == UA_LDAP &&
                        s->Number(SN_LDAP_AUTOCREATE) != 0;
    if (create) {
        if (!StrPtr::CaseFolding() && rh->dm->FindUserNoCase(r.user, e)) {
            e->Set(MsgLogin::NoSuchUser) << r.user;
            return false;
        }
        if (e->Test()) return false;
        r.u = DmrUser();
        r.u.USuser.Set(r.user);
        DmvValidateName(r.u.USuser, VN_BLANK_TO_UNDERSCORE | VN_ALLOW_SLASH | VN_NO_PATH_CHECK, e);
        if (e->Test()) return false;
        rh->dm->InitNewUser(r.u, rh->caller->host, s->AuthDefaultMethod());
        r.S &= ~(LS_SSO | LS_SSO_ANSWER);
        r.S |= LS_NEW_USER;
        // A replica makes no users: its master does, and the row comes
        // back through the journal.
        if (s->GetReplicaFlags()) {
            if (!s->MayForward()) {
                e->Set(MsgGate::ReplicaUnsupported);
                return false;
            }
            r.S |= LS_FORWARD_FIRST;
        }
    } else if (!r.known && (r.S & LS_NEW_USER)) {
        // A later turn of a login that creates the user.
        r.u = DmrUser();
        r.u.USuser.Set(r.user);
        rh->dm->InitNewUser(r.u, rh->caller->host, s->AuthDefaultMethod());
    } else if (!r.known) {
        r.u = DmrUser();
        r.u.USuser.Set(r.user);
        r.u.USstrength = 1;
        r.S &= ~(LS_SSO | LS_SSO_ANSWER | LS_OTHER_USER | LS_SECOND_FACTOR);
        if (!(r.S & (LS_PROMPT | LS_VERIFY))) {
            e->Set(MsgLogin::NoSuchUser) << r.user;
            return false;
        }
    }
    r.creating = !r.known && (r.S & LS_NEW_USER);
    return true;
}

// The user's method is one this server runs, and a second factor has its
// triggers.
bool MethodUsable(LoginRun &r, Error *e) {
    Rh *rh = r.rh;
    if (r.known && r.u.UStype == UT_SERVICE && (r.S & LS_ALL_HOSTS)) {
        e->Set(MsgLogin::ServiceAllHosts);
        return false;
    }
    if (IsLdapMethod(r.u) && !r.ldap) {
        e->Set(MsgLogin::LdapNotEnabled);
        return false;
    }
    if (r.ldap && !IsLdapMethod(r.u)) r.S &= ~(LS_SSO | LS_SSO_ANSWER);
    if (r.u.USauth & UA_SECOND_FACTOR) {
        if (!rh->Uses2faTriggers() || !RhHasSecondFactorTriggers(rh, e)) {
            if (!e->Test()) e->Set(MsgLogin::No2faConfigured);
            return false;
        }
    } else {
        r.S &= ~LS_SECOND_FACTOR;
    }
    return true;
}

void ChooseCheck(LoginRun &r) {
    ServerSettings *s = r.rh->settings;
    r.delay = LoginDelay(r.u.USattempts);
    r.mask = s->AuthTriggerMask();
    const bool external = r.mask != 0;
    if (external && !r.ldap) {
        if (r.u.UStype != UT_SERVICE) r.kind = (r.mask & ServerSettings::AT_AUTH_CHECK) ? 1 : 0;
        else r.kind = (r.mask & ServerSettings::AT_SERVICE_CHECK) ? 2 : 0;
    }
}

// A locally checked user needs a password, of the strength security asks.
// False when the login ends here.
bool PasswordUsable(LoginRun &r, Error *e) {
    Rh *rh = r.rh;
    if (!r.known || (r.mask != 0 && !r.ldap) || IsLdapMethod(r.u)) return true;
    if (r.u.USpassword.IsEmpty() || r.u.USpassword == DmvPassword::MaskText) {
        Error m;
        if (rh->SecurityAtLeast1()) m.Set(MsgGate::PasswordMustBeSet);
        else m.Set(MsgLogin::NotNecessary);
        rh->ReportError(&m);
        RhEndLogin(rh, r.S, e);
        return false;
    }
    if (rh->SecurityAtLeast2() && r.u.USstrength != 1) {
        e->Set(MsgGate::PasswordMustReset);
        return false;
    }
    return true;
}

// The master logs the user in first; its row comes back through the
// journal.
bool ForwardFirst(LoginRun &r, Error *e) {
    Rh *rh = r.rh;
    StrBufDict args, extra;
    RhLoginForwardArgs(r.user, r.host, r.S, args);
    extra.SetVar("replicaMustPrompt", "");
    int failed = 0;
    rh->ForwardRequest(&args, "user-login", nullptr, 1, &failed, 0, e, &extra);
    if (e->Test()) return false;
    if (failed) {
        RhEndLogin(rh, r.S, e);
        return false;
    }
    if (!rh->dm->GetUser(r.user, r.u, e)) {
        if (!e->Test()) e->Set(MsgLogin::NoSuchUser) << r.user;
        return false;
    }
    if ((int64_t)r.u.USenddate <= DateTime::Now()) {
        RhEndLogin(rh, r.S, e);
        return false;
    }
    r.known = true;
    r.S &= ~(LS_FORWARD_FIRST | LS_NEW_USER | LS_FORWARD_AFTER | LS_VERIFY | LS_PROMPT);
    r.S |= LS_MASTER_DONE;
    return true;
}

// The host the next turn is for, kept across the client's answer.
void KeepTurnHost(LoginRun &r, Error *e) {
    LoginTurn *t = RhLoginTurn(r.rh, true, e);
    if (e->Test()) return;
    t->haveHost = r.host != nullptr;
    t->host.Set(r.host ? *r.host : StrRef(""));
}

void AskSso(LoginRun &r, Error *e) {
    Rh *rh = r.rh;
    const int next = r.S & ~LS_SSO;
    rh->SetFunc2("dm-Login", next, &r.user);
    rh->SetVar("state", StrNum(next));
    rh->SetVar("user", r.user);
    rh->SetVar("confirm", "dm-Login");
    if (r.host) rh->SetVar("host", *r.host);
    rh->SetServerAddressVar();
    KeepTurnHost(r, e);
    if (e->Test()) return;
    rh->InvokeAndFlush("client-SSO");
}

// False when the login ends here.
bool TakeSsoAnswer(LoginRun &r, Error *e) {
    Rh *rh = r.rh;
    StrPtr *status = rh->GetVar("status", e);
    StrPtr *sso = status ? rh->GetVar("sso", e) : nullptr;
    if (e->Test()) return false;
    if (*status == "pass") {
        r.S &= ~(LS_SSO_ANSWER | LS_PROMPT);
        r.haveSso = true;
        r.ssoText.Set(*sso);
    } else if (*status == "fail") {
        Error m;
        m.Set(MsgLogin::SsoFailed) << *sso;
        rh->ReportError(&m);
        RhEndLogin(rh, r.S, e);
        return false;
    } else {
        r.S &= ~LS_SSO_ANSWER;
        if (*status == "unset" && r.kind == 0 && !IsLdapMethod(r.u)) {
            Error m;
            m.Set(MsgLogin::SsoNotSet);
            rh->ReportError(&m);
            RhEndLogin(rh, r.S, e);
            return false;
        }
    }
    return true;
}

// The check of the answer: the external triggers, the directory, or the
// local digest. False when the login ends here.
bool VerifyAnswer(LoginRun &r, Error *e) {
    Rh *rh = r.rh;
    r.S &= ~LS_VERIFY;
    const StrBuf empty;
    // The check waits its turn among all checks of this user and takes the
    // delay before it looks at the answer; none follows.
    RhPasswordTurn turn(rh, r.known ? StrRef(r.u.USuser) : StrRef(r.user));
    r.delay = 0;
    if (r.haveSso && (r.mask & ServerSettings::AT_AUTH_CHECK_SSO)) {
        RhRunAuthTrigger(rh, r.user, r.ssoText, TRIG_AUTH_CHECK_SSO, 0, e);
        // The directories authorize what the trigger accepted.
        if (!e->Test() && r.ldap) RhLdapLogin(rh, r.u, nullptr, false, r.known, e);
    } else if (r.kind) {
        RhRunAuthTrigger(rh, r.user, r.answer ? *r.answer : empty, r.kind == 1 ? TRIG_AUTH_CHECK : TRIG_SERVICE_CHECK,
                         0, e);
    } else if (IsLdapMethod(r.u)) {
        RhLdapLogin(rh, r.u, r.answer ? r.answer : &empty, r.creating, r.known, e);
    } else {
        CheckLocalPassword(rh, r.u, r.answer, r.known, e);
    }
    if (!e->Test() && !r.known && !r.creating) e->Set(MsgLogin::PasswordInvalid);
    return !e->Test();
}

bool WriteNewUser(LoginRun &r, Error *e) {
    Rh *rh = r.rh;
    // The directory may have folded the name.
    const StrBuf name(r.u.USuser);
    rh->dm->PutUser(r.u, 0, 1, e);
    if (e->Test()) return false;
    if (!rh->dm->GetUser(name, r.u, e)) {
        if (!e->Test()) e->Set(MsgLogin::NoSuchUser) << name;
        return false;
    }
    r.S &= ~LS_NEW_USER;
    return true;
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
    LoginRun r(rh, user, answer, host, S);
    r.ldap = rh->UsesLdapAuth();
    if (!FindLoginUser(r, e) || !MethodUsable(r, e)) return;
    ChooseCheck(r);
    if (!PasswordUsable(r, e)) return;
    if (rh->GetVar("userChanged")) rh->SetVar("userChanged", "");

    // The steps the state names, one after another.
    for (;;) {
        if (r.S & LS_FORWARD_FIRST) {
            if (!ForwardFirst(r, e)) return;
            continue;
        }
        if (r.S & LS_SSO) {
            AskSso(r, e);
            return;
        }
        if (r.S & LS_SSO_ANSWER) {
            if (!TakeSsoAnswer(r, e)) return;
            continue;
        }
        if (r.S & LS_PROMPT) {
            KeepTurnHost(r, e);
            if (e->Test()) return;
            SendPrompt(rh, r.u, user, host, r.S, r.kind == 0 && !IsLdapMethod(r.u), e);
            return;
        }
        if (r.S & LS_VERIFY) {
            if (!VerifyAnswer(r, e)) return;
            continue;
        }
        if (r.S & LS_NEW_USER) {
            if (!WriteNewUser(r, e)) return;
            continue;
        }
        if (r.S & LS_TICKET) RhIssueTicket(rh, r.u, host, r.S, r.delay, e);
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
        if (!e->Test() && !(mask & ServerSettings::AT_AUTH_CHECK) && rh->clientLevel < ClientLevels::LoginSso)
            e->Set(MsgLogin::SsoNeedsClient);
        if (e->Test()) return 0;
        if (rh->clientLevel >= ClientLevels::LoginSso) S = LS_SSO | LS_SSO_ANSWER | LS_PROMPT | LS_VERIFY | LS_TICKET;
    }
    if (rh->UsesLdapAuth()) {
        RhRequireLdapConfigs(rh, e);
        if (e->Test()) return 0;
    }
    if (rh->GetVar("replicaMustPrompt")) S |= LS_REPLICA_PROMPT;
    if (rh->clientLevel >= ClientLevels::LoginForwarding && rh->settings->MayForward()) S |= LS_FORWARD_AFTER;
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
