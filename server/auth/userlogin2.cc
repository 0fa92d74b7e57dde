// "login2": the second factor of a user on a host, its status (-s), a
// super user's approval of another user, and the scripted steps of -S
// (list-methods, init-auth, check-auth); "dm-Login2", the client's answer
// to a prompt of the exchange; and "server-check2fa", the gate's check for
// another server.
#include <vector>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/ident/dmprotect.h"
#include "schema/dmrrows.h"
#include "server/auth/msglogin.h"
#include "server/auth/rh2fa.h"
#include "server/auth/rhauth.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "support/options.h"
#include "support/strops.h"

namespace {

// A tagged client gets the row as variables of one client-FstatInfo message, another client the
// HostStatus text; both carry the words SecondFactorWords makes from UTstate.
void StatusRow(Rh *rh, const DmrTicket &row) {
    StrBuf words;
    SecondFactorWords(row.UTstate, words);
    if (rh->taggedOutput) {
        rh->SetVar("user", row.UTuser);
        rh->SetVar("host", row.UThost);
        rh->SetVar("status", words);
        rh->Invoke("client-FstatInfo");
        return;
    }
    Error info;
    info.Set(MsgLogin::HostStatus) << row.UTuser << row.UThost << words;
    rh->ReportError(&info);
}

}   // namespace

void userLogin2(Rh *rh, Error *e) {
    // 1.
    rh->LoadLanguage();
    RhArgs a(rh);
    a.Parse("sh:pam:RS:", Options::NONE | Options::ONE, MsgLogin::Login2Usage, e);
    if (e->Test()) return;
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;
    // Looked up before the permission check because -h alone raises the level needed: plain login2
    // asks for PB_LIST, login2 -h ws1 for PB_SUPER even when the user is the caller.
    const StrPtr *hostOpt = a.opts['h'];
    { DmFileArgs perm(rh->dm, rh->services, rh->caller, a.argc || hostOpt ? PB_SUPER : PB_LIST, 1, e); }
    if (e->Test()) return;
    // Methods held from an earlier exchange go first, since dmLogin2 takes the host and method of
    // an answer from that holder.
    RhDropSecondFactorMethods(rh);
    StrBuf user(a.argc ? StrRef(a.argv[0]) : StrRef(rh->caller->user.USuser));

    // 2. Status.
    if (a.opts['s']) {
        DmrUser u;
        if (!rh->dm->GetUser(user, u, e)) {
            if (!e->Test()) e->Set(MsgLogin::NoSuchUser) << user;
            return;
        }
        // A user without this bit gets a message, not an error, so the command still ends with
        // Release.
        if (!(u.USauth & 0x10)) {
            Error info;
            info.Set(MsgLogin::No2fa) << user;
            rh->ReportError(&info);
            rh->Release(e);
            return;
        }
        // -a reports the rows RhTicketRows finds and does not look at -h; without it one row is
        // read, for -h or else the client's own address.
        if (a.opts['a']) {
            std::vector<DmrTicket> rows;
            RhTicketRows(rh, u.USuser, rows, e);
            if (e->Test()) return;
            for (const DmrTicket &r : rows) StatusRow(rh, r);
        } else {
            DmrTicket row;
            rh->dm->GetTicket(u.USuser, hostOpt ? *hostOpt : rh->clientAddress, row, 1, e);
            if (e->Test()) return;
            StatusRow(rh, row);
        }
        rh->Release(e);
        return;
    }

    // 3.
    if (a.opts['a']) {
        e->Set(MsgLogin::Login2Usage);
        return;
    }
    // These flags steer RhLogin2; on later turns dmLogin2 reads them from the client's state
    // variable. Without 0x01, dmLogin2 treats a failure as belonging to the command that started
    // the exchange.
    int F = 0x01;
    const StrPtr *method = a.opts['m'];
    if (const StrPtr *state = a.opts['S']) {
        StrBuf s(*state);
        StrOps::Lower(s);
        if (s == "list-methods") {
            if (method) {
                e->Set(MsgLogin::MethodWithList);
                return;
            }
            F = 0xC1;
        } else if (s == "init-auth") {
            if (!method) {
                e->Set(MsgLogin::MethodRequired);
                return;
            }
            F = 0xC1;
        } else if (s == "check-auth") {
            F = 0x51;
        } else {
            e->Set(MsgLogin::BadState);
            return;
        }
    }
    // list-methods and init-auth both start from 0xC1, which includes the bit of -R; this bit
    // tells them apart, as the first refuses -m and the second requires it. init-auth with a
    // method and a named user gives 0xC1 | 0x08 | 0x02 = 0xCB.
    if (method) F |= 0x08;
    if (a.argc) F |= 0x02;
    if (a.opts['p']) F |= 0x04;
    if (a.opts['R']) F |= 0x80;
    RhLogin2(rh, user, nullptr, hostOpt, method, F, e);
}

void dmLogin2(Rh *rh, Error *e) {
    rh->CheckFunc2("dm-Login2", e);
    if (e->Test()) return;
    StrPtr *userV = rh->GetVar("user", e);
    StrPtr *stateV = userV ? rh->GetVar("state", e) : nullptr;
    if (e->Test()) return;
    StrBuf user(*userV);
    const int F = stateV->Atoi();
    StrPtr *data = rh->GetVar("data");
    StrBuf answer(data ? StrRef(*data) : StrRef(""));
    StrPtr *hostV = rh->GetVar("host");
    StrPtr *methodV = rh->GetVar("method");
    StrBuf host(hostV ? StrRef(*hostV) : StrRef(""));
    StrBuf method(methodV ? StrRef(*methodV) : StrRef(""));
    bool haveHost = hostV != nullptr, haveMethod = methodV != nullptr;

    // The host and method are what this connection asked about, not what
    // the answer claims.
    SecondFactorMethods *holder = RhSecondFactorMethods(rh, false, e);
    if (holder && holder->haveHost) {
        host.Set(holder->host);
        haveHost = true;
    }
    if (holder && (F & 0x20)) {
        method.Set(holder->method);
        haveMethod = !method.IsEmpty();
    }

    bool haveAnswer = data != nullptr;
    // The answer here picks a method by its place in the list, counted from 1. Writing the number
    // back and comparing admits just its plain form: with three methods, 2 takes methods[1], while
    // 02, 2x and 4 leave no method. The pick is not a second-factor answer, so RhLogin2 is given
    // none.
    if ((F & 0x08) && !(F & 0x20)) {
        haveMethod = false;
        method.Clear();
        const int n = answer.Atoi();
        StrBuf digits;
        digits << n;
        if (holder && digits == answer && n >= 1 && n <= (int)holder->methods.size()) {
            method.Set(holder->methods[(size_t)n - 1].first);
            haveMethod = true;
        }
        haveAnswer = false;
    }
    RhLogin2(rh, user, haveAnswer ? &answer : nullptr, haveHost ? &host : nullptr, haveMethod ? &method : nullptr, F,
             e);
    for (int i = 0; i < answer.Length(); i++) answer.Text()[i] = 0;

    // A nested exchange hands its failure to the command that started it.
    if (e->Test() && !(F & 0x01)) {
        // The holder is looked up again after RhLogin2 rather than kept from before the call.
        // Without one the error stays in e; EndDispatch runs either way.
        if ((holder = RhSecondFactorMethods(rh, false, nullptr))) {
            holder->nestedError = *e;
            e->Clear();
        }
        rh->EndDispatch();
    }
}

// The access check is the entire test: passing it releases the command, failing it leaves the
// error in e.
void serverCheck2fa(Rh *rh, Error *e) {
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (!e->Test()) rh->Release(e);
}
