// The admin command and the small handlers of the administration family.
#include <memory>
#include <string>
#include <vector>

#include "dm/dm.h"
#include "dm/dmadmin.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/ident/dmprotect.h"
#include "dm/msgdmadmin.h"
#include "server/admin/useradminmsg.h"
#include "server/auth/rhauth.h"
#include "server/forms/rhspec.h"
#include "server/frame/msgserver.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/rhshortargs.h"
#include "server/journal/xmode.h"
#include "support/options.h"
#include "support/strops.h"
#include "sys/threader.h"

// A client's way to give up a two-phase command (the decline of a
// confirmation): the command ends as failed on the client's side.
void dmAbortCommand(Rh *rh, Error *e) {
    Error abort;
    abort.Set(MsgServer::ClientFailed);
    rh->ReportError(&abort);
    rh->Release(e);
}

void userTickets(Rh *rh, Error *e) {
    rh->LoadLanguage();
    Error w;
    w.Set(MsgUserAdmin::Tickets);
    rh->ReportError(&w);
    rh->Release(e);
}

// Reports the server id to a list user; setting it (once) needs super.
void userServerid(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs a(rh);
    a.Parse("", Options::NONE | Options::ONE, MsgUserAdmin::UsageServerId, e);
    if (e->Test()) return;
    if (rh->CheckService(SVCF_META_READ, e)) return;
    DmFileArgs *ctx = nullptr;
    const bool ok = rh->MakePermContext(a.argc ? PB_SUPER : PB_LIST, &ctx, e);
    delete ctx;
    if (!ok) return;
    Error done;
    ServerIdOperation(rh->settings, a.argc, a.argv, &done);
    if (done.Test()) {
        *e = done;
        return;
    }
    rh->ReportError(&done);
    rh->Release(e);
}

namespace {

constexpr int Any = Options::NONE | Options::ONE | Options::TWO | Options::THREE | Options::MORE;

const DmrDepot *SpecDepot(Rh *rh) {
    if (!rh->services) return nullptr;
    if (!rh->services->SpecDepot()) {
        Error ignored;
        rh->services->LoadDepotMaps(&ignored);
    }
    return rh->services->SpecDepot();
}

// Archives one form; what fails is told and the walk goes on.
void ArchiveForm(Rh *rh, int kind, const StrPtr *name, Error &reported) {
    RhSpec spec(rh, kind);
    spec.Edit(name, RSM_ARCHIVE, 1, 64, nullptr, nullptr, nullptr, nullptr, nullptr, 0, &reported);
    if (reported.Test()) rh->ReportError(&reported);
}

// Every form of a kind without a revision yet becomes one.
void UpdateSpecDepot(Rh *rh, const SpecTypeRow &row, Error *e) {
    const DmrDepot *depot = SpecDepot(rh);
    if (!depot) {
        e->Set(MsgUserAdmin::NoSpecDepot);
        return;
    }
    SpecDepotScan scan(rh->dm, row.table, row.letter, *depot, e);
    if (e->Test()) return;
    while (const StrPtr *name = scan.Next()) {
        if (rh->IsTerminated()) return;
        Error item;
        scan.ReportCreated(*name, &item);
        // The typemap is one form without a name; the jobspec is "job".
        ArchiveForm(rh, row.kind, row.kind == RSK_TYPEMAP ? nullptr : name, item);
    }
}

void AdminStopRestart(Rh *rh, bool restart, const RhArgs &a, Error *e) {
    if (rh->CheckService(SVCF_META_READ, e)) return;
    if (!rh->CheckSuperOrOperator(e)) return;
    if (a.argc > 1) {
        e->Set(MsgUserAdmin::Usage);
        return;
    }
    rh->EndMonitorRow();
    if (Threader *t = CurrentThreader()) {
        if (restart) t->Restart();
        else t->Quit();
    }
    rh->Release(e);
}

void AdminUpdateSpecDepot(Rh *rh, Error *e) {
    if (rh->CheckService(SVCF_META_RW, e)) return;
    if (!rh->CheckSuper(e)) return;
    RhShortArgs s(rh, {{"spec", "-s"}}, 1);
    static const int longs[] = {'a', 0};
    Options opts;
    opts.Parse(s.argc, s.argv, "as:", longs, Any, MsgUserAdmin::UsageUpdateSpecDepot, e);
    if (e->Test()) return;
    if (opts['a']) {
        for (const SpecTypeRow *row = SpecTypeTable; row->type && !e->Test(); row++) UpdateSpecDepot(rh, *row, e);
    } else if (const StrPtr *type = opts['s']) {
        const SpecTypeRow *row = SpecTypeTable;
        while (row->type && !(*type == row->type)) row++;
        if (!row->type) {
            // A warning would leave the command open: tell it, then end.
            Error w;
            w.Set(MsgUserAdmin::NoSpecType) << *type;
            rh->ReportError(&w);
        } else {
            UpdateSpecDepot(rh, *row, e);
        }
    } else {
        e->Set(MsgUserAdmin::UsageUpdateSpecDepot);
    }
    if (e->Test()) return;
    rh->Release(e);
}

void AdminResetPassword(Rh *rh, Error *e) {
    if (rh->CheckService(SVCF_META_RW, e)) return;
    if (!rh->CheckSuper(e)) return;
    RhShortArgs s(rh, {}, 1);
    static const int longs[] = {'a', 'u', 0};
    Options opts;
    opts.Parse(s.argc, s.argv, "au:", longs, Options::NONE, MsgUserAdmin::UsageResetPassword, e);
    if (e->Test()) return;
    const StrPtr *user = opts['u'];
    if (!opts['a'] == !user) {
        e->Set(MsgUserAdmin::UsageResetPassword);
        return;
    }
    if (rh->UsesExternalAuth()) {
        e->Set(MsgUserAdmin::ExternalAuth);
        return;
    }
    PasswordReset reset(rh->dm, user, e);
    if (e->Test()) return;
    int written = 0;
    while (DmrUser *row = reset.Next()) {
        if (rh->IsTerminated()) return;
        Error line;
        PasswordReset::Report(*row, &line);
        rh->ReportError(&line);
        if (rh->dm->PutUser(*row, 1, 0, e)) written++;
        if (e->Test()) return;
    }
    if (!written) {
        if (user) e->Set(MsgDmAdmin::NoStoredPassword) << *user;
        else e->Set(MsgDmAdmin::NoUsersWithPasswords);
        return;
    }
    rh->Release(e);
}

// "protect0", "protect1", ...: the words of a protections row in column
// order (sequence, kind, name, host, rights, exclusion, path, sub-path).
std::vector<DmrProtect> ProtectVars(Rh *rh) {
    std::vector<DmrProtect> rows;
    for (int i = 0;; i++) {
        StrPtr *v = rh->GetVar("protect", i);
        if (!v) break;
        StrBuf buf;
        char *w[9] = {};
        int n = StrOps::Words(buf, *v, w, 9);
        DmrProtect r;
        auto num = [&](int k) { return k < n ? StrRef(w[k]).Atoi() : 0; };
        auto text = [&](int k) { return k < n ? StrRef(w[k]) : StrRef(""); };
        r.PRseq = num(0);
        r.PRgroup = num(1);
        r.PRuser.Set(text(2));
        r.PRhost.Set(text(3));
        r.PRperm = num(4);
        r.PRmapflag = num(5);
        r.PRdfile.Set(text(6));
        r.PRsubpath.Set(text(7));
        r.PRupdate = num(8);
        rows.push_back(r);
    }
    return rows;
}

void AdminSetLdapUsers(Rh *rh, Error *e) {
    if (rh->CheckService(SVCF_META_RW, e)) return;
    if (!rh->CheckSuper(e)) return;
    if (!rh->UsesLdapAuth()) {
        e->Set(MsgUserAdmin::LdapNeeded);
        return;
    }
    RhShortArgs s(rh, {}, 1);
    static const int longs[] = {'n', 0};
    Options opts;
    opts.Parse(s.argc, s.argv, "n", longs, Options::NONE, MsgUserAdmin::UsageSetLdapUsers, e);
    if (e->Test()) return;
    const bool preview = opts['n'] != nullptr;
    LdapUserSwitch sw(rh->dm, ProtectVars(rh), e);
    if (e->Test()) return;
    int written = 0;
    while (DmrUser *row = sw.Next()) {
        if (rh->IsTerminated()) return;
        Error line;
        LdapUserSwitch::Report(*row, &line);
        rh->ReportError(&line);
        if (preview) continue;
        if (rh->dm->PutUser(*row, 1, 0, e)) written++;
        if (e->Test()) return;
        if (SpecDepot(rh)) {
            Error item;
            ArchiveForm(rh, RSK_USER, &row->USuser, item);
        }
    }
    if (!preview && !written) {
        e->Set(MsgUserAdmin::NoUsersUpdated);
        return;
    }
    rh->Release(e);
}

}   // namespace

void userAdmin(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs a(rh);
    {
        // The sub-command word first; its options are its own.
        int argc = a.argc > 0 ? 1 : 0;
        StrPtr *argv = a.argv;
        Options first;
        first.Parse(argc, argv, "", Options::ONE, MsgUserAdmin::Usage, e);
        if (e->Test()) return;
    }
    const StrPtr &word = a.argv[0];
    if (word == "stop" || word == "restart") {
        AdminStopRestart(rh, word == "restart", a, e);
    } else if (word == "updatespecdepot") {
        AdminUpdateSpecDepot(rh, e);
    } else if (word == "resetpassword") {
        AdminResetPassword(rh, e);
    } else if (word == "setldapusers") {
        AdminSetLdapUsers(rh, e);
    } else if (word == "lockstat") {
        userLockstat(rh, e);
    } else if (word == "dbstat") {
        userDbstat(rh, e);
    } else if (word == "logstat") {
        userLogstat(rh, e);
    } else if (word == "checkpoint" || word == "journal" || word == "dump" || word == "import") {
        // These come with the journal, checkpoint and report commands.
        StrBuf name("admin ");
        name << word;
        e->Set(MsgServer::NotAvailable) << name;
    } else {
        e->Set(MsgUserAdmin::Usage);
    }
}
