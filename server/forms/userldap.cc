// "ldap" and "ldaps": LDAP configurations edited through their form,
// listed, and tested against the directories, with the password the
// client is prompted for coming back in "dm-LdapCheck".
#include <memory>

#include "dm/forms/dmldapmgr.h"
#include "dm/ident/dmldap.h"
#include "dm/ident/dmprotect.h"
#include "schema/vocabusers.h"
#include "server/auth/authldap.h"
#include "server/auth/msgldap.h"
#include "server/auth/msglogin.h"
#include "server/auth/rhauth.h"
#include "server/forms/rhspec.h"
#include "server/frame/msgserver.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serversettings.h"
#include "support/handlers.h"
#include "support/options.h"
#include "support/protolevels.h"

namespace {

enum { LT_ASK = 1, LT_TEST = 2 };

const char TestName[] = "ldapTest";

// What a test asked for that its callback must not take from the client:
// the configuration tested (none: every active one).
class LdapTestTurn : public LastChance {
public:
    bool named = false;
    StrBuf conf;
};

void Report(Rh *rh, Error *m) {
    if (m->GetSeverity() != E_EMPTY) rh->ReportError(m);
}

void Discover(Rh *rh, AuthLdap &a, const DmrLdap &conf, const StrPtr &user, const StrPtr &password) {
    StrBuf name, email;
    Error m;
    if (a.GetUserAttributes(conf, user, password, name, email, &m)) {
        Report(rh, &m);
        return;
    }
    if (!email.IsEmpty()) {
        m.Set(MsgLdap::DiscoveredEmail) << email;
        rh->ReportError(&m);
    }
    if (!name.IsEmpty()) {
        m.Set(MsgLdap::DiscoveredName) << name;
        rh->ReportError(&m);
    }
}

}   // namespace

DmSpecMgr *RhMakeLdapMgr(RhSpecMakeArgs &a, Error *e) {
    auto *m = new LdapMgr(a.rh->dm, a.rh->caller, a.msg, e);
    if (e->Test()) {
        delete m;
        return nullptr;
    }
    return m;
}

// flags: LT_ASK prompts for the password first, LT_TEST runs the test.
void RhLdapTest(Rh *rh, const StrPtr *confName, const StrPtr &user, const StrPtr *data, int flags, Error *e) {
    DmrLdap named;
    if (confName && !DmGetLdap(rh->dm, *confName, named, e)) {
        if (!e->Test()) e->Set(MsgDmLdap::ConfigMissing) << *confName;
        return;
    }

    if (flags & LT_ASK) {
        auto *turn = new LdapTestTurn;
        turn->named = confName != nullptr;
        if (confName) turn->conf.Set(named.LDname);
        if (LastChance *old = rh->Handles().Get(TestName)) delete old;
        rh->Handles().Install(TestName, turn, e);
        if (e->Test()) {
            delete turn;
            return;
        }
        StrBuf challenge;
        RhIssueChallenge(rh, "mangle", user, challenge, e);
        if (e->Test()) return;
        const int next = flags & ~LT_ASK;
        rh->SetVar("mangle", challenge);
        if (rh->clientLevel < ClientLevels::LongPasswords) rh->SetVar("truncate", "");
        rh->SetFunc2("dm-LdapCheck", next, &user);
        rh->SetVar("state", StrNum(next));
        rh->SetVar("noecho", "");
        Error prompt;
        prompt.Set(MsgLogin::EnterPassword);
        rh->SetErrorVars(&prompt);
        rh->SetVar("user", user);
        if (confName) rh->SetVar("ldap", named.LDname);
        rh->SetVar("confirm", "dm-LdapCheck");
        rh->InvokeAndFlush("client-Prompt");
        return;
    }
    if (!(flags & LT_TEST)) return;

    // The password: refused empty before anything reaches a directory.
    StrBuf clear;
    if (data) {
        StrBuf challenge;
        if (!RhTakeChallenge(rh, "mangle", challenge, e)) return;
        if (!data->IsEmpty()) RhDecodeClientPassword(rh, user, *data, challenge, nullptr, clear, e);
        if (e->Test()) return;
        if (clear.IsEmpty()) {
            Error m;
            m.Set(MsgLogin::LdapEmptyPassword);
            rh->ReportError(&m);
            rh->Release(e);
            return;
        }
    }
    const StrPtr *password = data ? &clear : nullptr;
    AuthLdap a{LdapSettings(rh->settings)};

    // Every active configuration gets its own testing line. The attributes
    // are read as the user, so only after a success with a password.
    auto testOne = [&](const DmrLdap &conf, bool walk) {
        Error m;
        if (walk || !password)
            m.Set(password ? MsgLdap::TestingAuthentication : MsgLdap::TestingAuthorization) << conf.LDname;
        Report(rh, &m);
        const int r = a.Check(conf, user, password, &m);
        if (m.GetSeverity() < E_WARN) {
            if (r == AuthLdap::OK) m.Set(MsgLdap::AuthSuccessful);
            else m.Set(MsgLogin::AuthFailed);
        }
        Report(rh, &m);
        if (r == AuthLdap::OK && (conf.LDoptions & LDO_GETATTRS) && password) Discover(rh, a, conf, user, *password);
    };
    if (confName) {
        testOne(named, false);
    } else {
        DmLdapList list(rh->dm, &rh->settings->LdapOrder(), true, e);
        if (e->Test()) return;
        for (int i = 0; i < list.Count() && !rh->IsTerminated(); i++) testOne(*list.Get(i), true);
    }
    for (int i = 0; i < clear.Length(); i++) clear.Text()[i] = 0;
    rh->Release(e);
}

void userLdap(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs args(rh);
    static const int codes[] = {'d', 'i', 'o', 't', LO_EXISTS};
    args.Parse(codes, "diot:s", Options::ANY, MsgLdap::UsageLdap, e);
    if (e->Test()) return;
    const bool i = args.opts['i'], o = args.opts['o'], d = args.opts['d'], s = args.opts['s'];
    const StrPtr *t = args.opts['t'];
    int mode = RSM_EDIT;
    if (i) {
        mode = RSM_INPUT;
        if (o || d || t || s || args.argc) e->Set(MsgLdapUnnumbered::UsageLdapInput);
    } else if (o) {
        mode = RSM_OUTPUT;
        if (d || t || s || args.argc != 1) e->Set(MsgLdapUnnumbered::UsageLdapOutput);
    } else if (d) {
        mode = RSM_DELETE;
        if (t || s || args.argc != 1) e->Set(MsgLdap::UsageLdapDelete);
    } else if ((t && t->IsEmpty()) || (s && !t)) {
        e->Set(MsgLdap::UsageLdapTest);
    } else if (args.argc != 1) {
        e->Set(t ? MsgLdap::UsageLdapTest : MsgLdap::UsageLdap);
    }
    if (e->Test()) return;

    if (rh->CheckService(mode == RSM_OUTPUT ? SVCF_META_READ : SVCF_META_RW, e)) return;
    if (!rh->CheckSuper(e)) return;
    StrBuf name(mode == RSM_INPUT ? StrRef("") : StrRef(args.argv[0]));
    if (t) {
        RhLdapTest(rh, &name, *t, nullptr, s ? LT_TEST : LT_ASK | LT_TEST, e);
        return;
    }
    if (mode == RSM_OUTPUT && args.opts[LO_EXISTS]) {
        DmrLdap row;
        if (!DmGetLdap(rh->dm, name, row, e)) {
            if (!e->Test()) e->Set(MsgDmLdap::ConfigMissing) << name;
            return;
        }
    }
    RhSpec spec(rh, RSK_LDAP);
    spec.Edit(mode == RSM_INPUT ? nullptr : &name, mode, 0, PB_SUPER, "dm-UpdateLdapSpec", nullptr, nullptr, nullptr,
              nullptr, 0, e);
}

void dmUpdateLdapSpec(Rh *rh, Error *e) {
    RhSpec spec(rh, RSK_LDAP);
    spec.UpdateCallback(e);
}

void userLdaps(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs args(rh);
    static const int codes[] = {'A', 't'};
    args.Parse(codes, "At:s", Options::NONE | Options::ONE, MsgLdap::UsageLdaps, e);
    if (e->Test()) return;
    const bool A = args.opts['A'], s = args.opts['s'];
    const StrPtr *t = args.opts['t'];
    if (A && (t || s || args.argc)) e->Set(MsgLdapUnnumbered::UsageLdapsActive);
    else if (s && (!t || t->IsEmpty())) e->Set(MsgLdap::UsageLdapsTest);
    else if (t && t->IsEmpty()) e->Set(MsgLdap::UsageLdapsTest);
    else if (args.argc) e->Set(t ? MsgLdap::UsageLdapsTest : MsgLdap::UsageLdaps);
    if (e->Test()) return;

    if (rh->CheckService(SVCF_META_READ, e)) return;
    if (!rh->CheckSuper(e)) return;
    if (t) {
        RhLdapTest(rh, nullptr, *t, nullptr, s ? LT_TEST : LT_ASK | LT_TEST, e);
        return;
    }
    DmLdapList list(rh->dm, &rh->settings->LdapOrder(), A, e);
    if (e->Test()) return;
    const bool tagged = rh->taggedOutput;
    for (int i = 0; i < list.Count(); i++) {
        if (rh->IsTerminated()) return;
        const DmrLdap &r = *list.Get(i);
        if (tagged) {
            rh->SetVar("Name", r.LDname);
            rh->SetVar("Host", r.LDhost);
            rh->SetVar("Port", StrNum(r.LDport));
            // The variable's name is part of the wire form.
            rh->SetVar("Encrytion", DmvFmtLdapEncrypt(r.LDssl));
            rh->SetVar("Type", DmvFmtLdapBind(r.LDtype));
            rh->SetVar("Status", list.IsActive(r) ? "enabled" : "disabled");
            rh->Invoke("client-FstatInfo");
            continue;
        }
        Error line;
        list.Describe(r, &line);
        rh->ReportError(&line);
    }
    rh->Release(e);
}

void dmLdapCheck(Rh *rh, Error *e) {
    rh->CheckFunc2("dm-LdapCheck", e);
    if (e->Test()) return;
    StrPtr *user = rh->GetVar("user", e);
    StrPtr *data = user ? rh->GetVar("data", e) : nullptr;
    StrPtr *state = data ? rh->GetVar("state", e) : nullptr;
    if (e->Test()) return;
    // The configuration is the one the prompt was for, whatever "ldap" says.
    auto *turn = dynamic_cast<LdapTestTurn *>(rh->Handles().Get(TestName));
    if (!turn) {
        e->Set(MsgServer::IllegalUsage);
        return;
    }
    const bool named = turn->named;
    StrBuf conf(turn->conf), u(*user), d(*data);
    delete turn;
    RhLdapTest(rh, named ? &conf : nullptr, u, &d, state->Atoi() & ~LT_ASK, e);
    for (int i = 0; i < d.Length(); i++) d.Text()[i] = 0;
}
