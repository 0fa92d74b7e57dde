// "login": log in (a ticket for this host, all hosts or a named one, or
// printed), a super user's login of another user, and the status of one's
// own or another user's tickets (-s).
#include <vector>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/ident/dmprotect.h"
#include "dm/ident/dmusers.h"
#include "schema/dmrrows.h"
#include "schema/vocabusers.h"
#include "server/auth/msglogin.h"
#include "server/auth/pusher.h"
#include "server/auth/rh2fa.h"
#include "server/auth/rhauth.h"
#include "server/auth/rhldaplogin.h"
#include "server/auth/rhlogin.h"
#include "server/frame/msggate.h"
#include "server/frame/msgserver.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhtrigger.h"
#include "server/frame/serversettings.h"
#include "support/datetime.h"
#include "support/options.h"
#include "support/protolevels.h"
#include "support/strdict.h"
#include "support/tunables.h"

namespace {

// The arguments fill the message in the order given and a null one is skipped, so a later argument
// should not be passed without those before it.
void Info(Rh *rh, const ErrorId &id, const StrPtr *a = nullptr, const StrPtr *b = nullptr, const StrPtr *c = nullptr) {
    Error info;
    info.Set(id);
    if (a) info << *a;
    if (b) info << *b;
    if (c) info << *c;
    rh->ReportError(&info);
}

// Seconds left over are cut off: 45000 seconds show as 12 hours 30 minutes, and 59 seconds as 0
// hours 0 minutes. A time already past counts as 0.
void ExpiresIn(Rh *rh, const StrPtr &user, int64_t left) {
    if (left < 0) left = 0;
    StrNum hours(left / 3600), minutes((left % 3600) / 60);
    Info(rh, MsgLogin::TicketExpires, &user, &hours, &minutes);
}

// These words go to the client as field values, so changing one changes what scripts read. Any
// other state gives null, and OwnStatus then leaves the field out.
const char *AuthedBy(int state) {
    switch (state) {
    case 1: return "Q9PASSWD";
    case 2: return "UnlockedTicket";
    case 3: return "IPLockedTicket";
    case 4: return "HostTicket";
    default: return nullptr;
    }
}

// A password field holding only the mask text counts as no password.
bool HasPassword(const DmrUser &u) { return !u.USpassword.IsEmpty() && u.USpassword != DmvPassword::MaskText; }

bool Tagged67(Rh *rh) { return rh->taggedOutput && rh->apiLevel >= ClientLevels::TaggedLogins; }

// Answers from what the connection already knows about its caller, without reading the user table.
// That is why it serves only the caller's own status on the client's own host.
void OwnStatus(Rh *rh, const StrPtr &user, Error *e) {
    DmCaller *c = rh->caller;
    if (Tagged67(rh)) {
        rh->SetVar("User", user);
        // A time of 0 means there is nothing to tell, so the field is left out rather than sent as
        // 0.
        if (c->ticketTimeLeft) rh->SetVar("TicketExpiration", StrNum(c->ticketTimeLeft));
        if (c->passwordTimeLeft) rh->SetVar("PasswordExpiration", StrNum(c->passwordTimeLeft));
        if (const char *by = AuthedBy(rh->authState)) rh->SetVar("AuthedBy", by);
        if (c->NeedsSecondFactor()) {
            StrBuf words;
            SecondFactorWords(c->ticket.UTstate, words);
            rh->SetVar("2FA", words);
        }
        rh->Invoke("client-FstatInfo");
    } else if (!HasPassword(c->user) && c->user.USticket.IsEmpty()) {
        // The order of these tests matters: a user with neither password nor ticket needs no login
        // at all, and only after that is it asked whether this connection came in by password or
        // by ticket.
        Info(rh, MsgLogin::NotNecessary);
    } else if (rh->authState == 1) {
        Info(rh, MsgLogin::ByPassword, &c->user.USuser);
    } else {
        ExpiresIn(rh, user, c->ticketTimeLeft);
    }
    rh->Release(e);
}

// Whether the second factor is shown depends on the user's row, but its state comes from the
// ticket row, as it can differ from host to host.
void TicketRowLine(Rh *rh, const DmrUser &u, const DmrTicket &t) {
    const bool twoFactor = u.USauth & UA_SECOND_FACTOR;
    StrBuf words;
    if (twoFactor) SecondFactorWords(t.UTstate, words);
    if (Tagged67(rh)) {
        rh->SetVar("Host", t.UThost);
        rh->SetVar("Ticket", t.UTticket.IsEmpty() ? "unset" : "set");
        if (twoFactor) rh->SetVar("2FA", words);
        rh->Invoke("client-FstatInfo");
        return;
    }
    StrBuf status(t.UTticket.IsEmpty() ? "Ticket: Unset" : "Ticket: Set");
    if (twoFactor) status << ", 2FA: " << words;
    Info(rh, MsgLogin::HostStatus, &u.USuser, &t.UThost, &status);
}

// Answers from the tables, for another user or for one's own tickets on other hosts. A null
// hostFilter asks for the rows of all hosts.
void OtherStatus(Rh *rh, const StrPtr &user, const StrPtr *hostFilter, Error *e) {
    DmrUser u;
    if (!rh->dm->GetUser(user, u, e)) {
        if (!e->Test()) e->Set(MsgLogin::NoSuchUser) << user;
        return;
    }
    const int64_t now = DateTime::Now();
    // An end date of 0 means none is set, which does not count as expired.
    const bool ticketExpired = u.USenddate && u.USenddate < now;
    const bool passwordExpired = u.USpassexpire && u.USpassexpire < now;
    // Authentication outside the server, for everyone or by this user's own method, means the
    // stored password says nothing, so its state is not judged below.
    const bool external = rh->UsesExternalAuth() || (u.USauth & UA_METHOD_MASK) != 0;
    const bool strict = rh->SecurityAtLeast2();
    const bool enforced = rh->SecurityAtLeast1();
    if (Tagged67(rh)) {
        rh->SetVar("User", u.USuser);
        if (!u.USticket.IsEmpty()) rh->SetVar("TicketStatus", ticketExpired ? "expired" : "valid");
        if (u.USenddate) rh->SetVar("TicketExpiration", StrNum((int64_t)u.USenddate));
        if (external) {
            rh->SetVar("Password", "external");
        } else if (HasPassword(u)) {
            rh->SetVar("Password", "set");
            // Expired goes before weak. Weak is reported only at the strict level, for a strength
            // other than 1.
            rh->SetVar("PasswordStatus", passwordExpired ? "expired" : strict && u.USstrength != 1 ? "weak" : "valid");
            if (u.USpassexpire) rh->SetVar("PasswordExpiration", StrNum((int64_t)u.USpassexpire));
        } else {
            rh->SetVar("Password", enforced ? "required" : "unset");
        }
        if (u.USauth & UA_SECOND_FACTOR) rh->SetVar("Requires2FA", "");
        rh->Invoke("client-FstatInfo");
    } else {
        // Set once a line about the password has gone out, which then replaces the line about the
        // ticket. A user with an expired password and two hours left on the ticket sees only the
        // first.
        bool said = false;
        if (!external) {
            if (!enforced || HasPassword(u)) {
                if (passwordExpired) {
                    Info(rh, MsgLogin::StatusPasswordExpired, &u.USuser);
                    // Past this point a user without a password can only be on a server that does
                    // not enforce one, because the enforced case went to the else branch below.
                    said = true;
                } else if (!HasPassword(u)) {
                    Info(rh, MsgLogin::NotNecessary, &u.USuser);
                    said = true;
                } else if (strict && u.USstrength != 1) {
                    Info(rh, MsgLogin::StatusPasswordWeak, &u.USuser);
                    said = true;
                }
            } else {
                Info(rh, MsgLogin::StatusPasswordUnset, &u.USuser);
                said = true;
            }
        }
        if (!said) {
            // Without an end date the time left is given as 0, so the line reads 0 hours 0
            // minutes.
            if (ticketExpired) Info(rh, MsgLogin::StatusSessionExpired, &u.USuser);
            else ExpiresIn(rh, u.USuser, u.USenddate ? (int64_t)u.USenddate - now : 0);
        }
    }

    std::vector<DmrTicket> rows;
    if (hostFilter) {
        DmrTicket t;
        // A host without a ticket row still gets its line: the row is made up with the host's name
        // and an empty ticket, which shows as unset.
        if (!rh->dm->GetTicket(u.USuser, *hostFilter, t, 1, e)) {
            t.UThost.Set(*hostFilter);
            t.UTticket.Clear();
        }
        rows.push_back(t);
    } else {
        RhTicketRows(rh, u.USuser, rows, e);
    }
    if (e->Test()) return;
    for (const DmrTicket &t : rows) TicketRowLine(rh, u, t);
    rh->Release(e);
}

// The login runs on the server the remote spec names, for its remote user;
// the client answers that server's prompts and keeps its ticket.
void RemoteLogin(Rh *rh, const StrPtr &remoteName, const Options &opts, Error *e) {
    StrBuf address, user;
    DmrRemote spec;
    if (!GetRemoteTarget(rh, address, spec, remoteName, user, e)) {
        if (!e->Test()) e->Set(MsgLogin::RemoteNoAddress) << remoteName;
        return;
    }
    // A user given with the option takes the place of the one the remote spec names.
    if (const StrPtr *u = opts[LO_REMOTE_USER]) user.Set(*u);
    StrBufDict request;
    StrRef n, v;
    // Only named variables are copied. The arguments, which have an empty name, are rebuilt from
    // the flags below, so the option naming the remote is not passed on to the other server.
    for (int i = 0; rh->GetVar(i, n, v); i++)
        if (!n.IsEmpty()) request.AddVar(n, v);
    for (int flag : {'a', 'p', 's'}) {
        if (!opts[flag]) continue;
        // Makes the flag's text, for example '-', 'a' and the closing zero for -a.
        const char arg[] = {'-', (char)flag, 0};
        request.AddVar(StrRef(""), StrRef(arg));
    }
    Pusher pusher(rh, address, user);
    pusher.Login(&request, "user-login", e);
    if (!e->Test()) rh->Release(e);
}

}   // namespace

// Runs the numbered steps in order, each of which may end the command: options, client level,
// forwarding, access, then the remote or status branch, and last the flags for RhLogin.
void userLogin(Rh *rh, Error *e) {
    // 1.
    rh->LoadLanguage();
    RhArgs a(rh);
    static const int codes[] = {'a', 'h', 'p', 's', LO_REMOTE_USER};
    a.Parse(codes, "ah:psr:", Options::NONE | Options::ONE, MsgLogin::LoginUsage, e);
    if (e->Test()) return;
    const bool status = a.opts['s'], print = a.opts['p'], all = a.opts['a'];
    const StrPtr *hostOpt = a.opts['h'];
    const StrPtr *remote = a.opts['r'];
    // Status and print exclude each other, and so do all hosts and one named host. A remote login
    // takes neither a user argument nor a host, so RemoteLogin has none to pass on.
    if ((status && print) || (all && hostOpt)) {
        e->Set(MsgLogin::LoginUsage);
        return;
    }
    if (remote && (a.argc || hostOpt)) {
        e->Set(MsgLogin::LoginRemoteUsage);
        return;
    }

    // 2.
    if (!status) {
        // Status is exempt, as it prompts for nothing. The external check comes first so that a
        // client too old for both gets the more specific message.
        const bool external = rh->UsesExternalAuth() || rh->UsesLdapAuth();
        if (rh->clientLevel < ClientLevels::ExternalAuth && external) {
            e->Set(MsgLogin::ExternalNeedsClient);
            return;
        }
        if (rh->clientLevel < ClientLevels::ChallengeDigest &&
            (rh->settings->Security() > 1 || external || rh->Uses2faTriggers())) {
            e->Set(MsgLogin::SecurityNeedsClient);
            return;
        }
    }

    // 3. A login that came through a replica goes on to the master.
    if (rh->settings->MayForward() && rh->replicaLevel) {
        // The steps below are then not run here, so this server decides neither access nor ticket.
        rh->ForwardCommand(e);
        return;
    }

    // 4.
    const bool other = a.argc > 0;
    // Only a plain login of one's own passes the authentication gate. Naming a user, even oneself,
    // makes other true, and the permission check that follows then asks for super.
    rh->CheckAccess(!other && !status && !remote ? Rh::GATE_AUTH : Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;
    { DmFileArgs perm(rh->dm, rh->services, rh->caller, other ? PB_SUPER : PB_LIST, 1, e); }
    if (e->Test()) return;
    // An expired password stops everything below, status and remote login included.
    if (rh->caller->passwordTimeLeft < 0) {
        e->Set(MsgGate::PasswordExpired);
        return;
    }

    // 5.
    if (remote) {
        RemoteLogin(rh, *remote, a.opts, e);
        return;
    }

    // 6.
    StrBuf user(other ? StrRef(a.argv[0]) : StrRef(rh->caller->user.USuser));

    // 7.
    if (status) {
        const StrPtr *hostFilter = all ? nullptr : hostOpt ? hostOpt : &rh->clientAddress;
        // The short answer fits only one's own status on this very host. With -a the filter is
        // null and with -h it may name another host, and both then go to the tables.
        if (!StrPtr::SCompare(user, rh->caller->user.USuser) && hostFilter && *hostFilter == rh->clientAddress) {
            OwnStatus(rh, user, e);
            return;
        }
        OtherStatus(rh, user, hostFilter, e);
        return;
    }

    // 8.
    int S = LS_PROMPT | LS_VERIFY | LS_TICKET;
    const int mask = rh->settings->AuthTriggerMask();
    if (mask & ServerSettings::AT_AUTH_CHECK) {
        CheckAuthTrigger(rh, TRIG_AUTH_CHECK, e);
        if (e->Test()) return;
    }
    if (mask & ServerSettings::AT_AUTH_CHECK_SSO) {
        CheckAuthTrigger(rh, TRIG_AUTH_CHECK_SSO, e);
        // A client too old for single sign-on is refused only when there is no other way to check
        // it, neither an auth-check trigger nor LDAP. Otherwise it goes on with the usual prompt.
        if (!e->Test() && !(mask & ServerSettings::AT_AUTH_CHECK) && !rh->UsesLdapAuth() &&
            rh->clientLevel < ClientLevels::LoginSso)
            e->Set(MsgLogin::SsoNeedsClient);
        if (e->Test()) return;
        // Sets S as a whole, so it has to stay ahead of the lines below that add single flags;
        // moved after them, it would wipe out -a and -p.
        if (!other && rh->clientLevel >= ClientLevels::LoginSso)
            S = LS_SSO | LS_SSO_ANSWER | LS_PROMPT | LS_VERIFY | LS_TICKET;
    }
    if (rh->UsesLdapAuth()) {
        RhRequireLdapConfigs(rh, e);
        if (e->Test()) return;
    }
    if (all) S |= LS_ALL_HOSTS;
    if (print) S |= LS_PRINT;
    if (rh->GetVar("replicaMustPrompt")) S |= LS_REPLICA_PROMPT;
    if (other) {
        // No password is asked for another user's login: the super permission checked in step 4
        // stands in for it.
        S &= ~(LS_PROMPT | LS_VERIFY);
        S |= LS_OTHER_USER;
    }
    StrPtr *autoLogin = rh->GetVar("autoLogin");
    // The flag needs a recent client API, an autoLogin variable set to something other than "no",
    // and the tunable switched on.
    if (rh->apiLevel >= ClientLevels::AutoLoginPrompt && autoLogin && *autoLogin != "no" &&
        Tunables::Get(TN_AUTH_AUTOLOGINPROMPT))
        S |= LS_SECOND_FACTOR;
    if (rh->clientLevel >= ClientLevels::LoginForwarding && rh->settings->MayForward()) S |= LS_FORWARD_AFTER;
    // hostOpt is null without -h. There is no Release here, unlike in the status branches, so
    // finishing the command is left to RhLogin.
    RhLogin(rh, user, nullptr, hostOpt, S, e);
}
