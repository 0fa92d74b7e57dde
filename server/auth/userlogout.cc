// "logout": ends the user's tickets for this connection's host, a named
// host or every host and tells the client to forget its ticket; with -2
// it withdraws second-factor approvals instead and keeps the tickets.
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/ident/dmprotect.h"
#include "dm/ident/dmusers.h"
#include "schema/dmrrows.h"
#include "server/auth/msglogin.h"
#include "server/auth/rh2fa.h"
#include "server/auth/rhauth.h"
#include "server/auth/rhlogin.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/serversettings.h"
#include "support/options.h"
#include "support/protolevels.h"

void userLogout(Rh *rh, Error *e) {
    // 1.
    rh->LoadLanguage();
    RhArgs a(rh);
    static const int codes[] = {'a', 'h'};
    a.Parse(codes, "ah:2", Options::NONE | Options::ONE, MsgLogin::LogoutUsage, e);
    if (e->Test()) return;
    const bool all = a.opts['a'], secondFactor = a.opts['2'];
    const StrPtr *hostOpt = a.opts['h'];
    if (hostOpt && *hostOpt == rh->clientAddress) hostOpt = nullptr;

    // 2. A logout that came through a replica goes on to the master.
    if (rh->settings->MayForward() && rh->replicaLevel) {
        rh->ForwardCommand(e);
        return;
    }

    // 3.
    const bool other = a.argc > 0;
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;
    { DmFileArgs perm(rh->dm, rh->services, rh->caller, other ? PB_SUPER : PB_LIST, 1, e); }
    if (e->Test()) return;
    StrBuf user(other ? StrRef(a.argv[0]) : StrRef(rh->caller->user.USuser));

    // 4.
    DmrUser u;
    if (!rh->dm->GetUser(user, u, e)) {
        if (!e->Test()) e->Set(MsgLogin::NoSuchUser) << user;
        return;
    }

    // 5, 6.
    int rows = 0;
    if (all) {
        u.USenddate = 0;
        u.USattempts = 0;
        if (secondFactor) rows = UpdateUserTickets(rh, u, nullptr, true, false, false, e);
        else rh->dm->PutUser(u, 0, 1, e);
    } else {
        rows = UpdateUserTickets(rh, u, hostOpt ? hostOpt : &rh->clientAddress, true, !secondFactor, false, e);
    }
    if (e->Test()) return;

    // 7.
    if (!secondFactor && !hostOpt) {
        rh->SetServerAddressVar();
        rh->SetVar("data", "");
        rh->SetVar("user", u.USuser);
        rh->SetVar("data2", "logout");
        rh->Invoke("client-SetPassword");
    }

    // 8.
    if (!rows) {
        Error m;
        if (secondFactor && !(u.USauth & UA_SECOND_FACTOR)) {
            m.Set(MsgLogin::No2fa) << u.USuser;
        } else if (secondFactor) {
            m.Set(MsgLogin::NoApproval) << u.USuser;
            if (!all) m << (hostOpt ? *hostOpt : rh->clientAddress);
        } else if (hostOpt) {
            m.Set(MsgLogin::NoHostTickets) << u.USuser << *hostOpt;
        }
        if (m.GetSeverity() != E_EMPTY) rh->ReportError(&m);
    }

    // 9. The master logs the client out too, and tells it so; only "-a"
    // waits for that to reach this server.
    if (rh->clientLevel >= ClientLevels::LoginForwarding && rh->settings->MayForward()) {
        const int noWait = rh->noJournalWait;
        rh->noJournalWait = !all;
        rh->ForwardCommand(e);
        rh->noJournalWait = noWait;
        return;
    }
    Error done;
    done.Set(secondFactor ? MsgLogin::Reset2fa : MsgLogin::LoggedOut) << u.USuser;
    if (hostOpt) done << *hostOpt;
    rh->ReportError(&done);
    rh->Release(e);
}
