#include "tests/server/login_helper.h"
#include "kit/tablerows.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <memory>
#include <sstream>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "kit/errortext.h"
#include "schema/schemas.h"
#include "support/digest.h"
#include "support/mangle.h"

using namespace kit;

namespace {

template <class Fn>
void WithDm(const std::string &root, Fn fn) {
    Dm dm(GetTableList(), root.c_str(), nullptr, nullptr);
    fn(dm);
}

}   // namespace

void AuthServer::PutAuthUser(const std::string &name, const std::string &password, int auth, int type,
                             const std::string &ticketSecret) {
    DmrUser u;
    u.USuser.Set(name.c_str());
    u.USemail.Set((name + "@t-ws").c_str());
    u.USfullname.Set(name.c_str());
    u.USupdate = u.USaccess = 1700000000;
    if (!password.empty()) u.USpassword.Set(StoredPassword(name, password).c_str());
    u.USstrength = 1;
    u.UStype = type;
    u.USauth = auth;
    if (!ticketSecret.empty()) {
        u.USticket.Set(StoredPassword(name, ticketSecret).c_str());
        u.USenddate = (int32_t)time(nullptr) + 3600;
    }
    PutUserRow(u);
}

void AuthServer::PutUserRow(DmrUser &row) {
    WithDm(root.Dir(), [&](Dm &dm) { kit::PutRow(dm, TBL_USER, row); });
}

void AuthServer::PutTicketRow(const DmrTicket &row) {
    DmrTicket copy = row;
    WithDm(root.Dir(), [&](Dm &dm) { kit::PutRow(dm, TBL_TICKET, copy); });
}

void AuthServer::PutGroupTimeout(const std::string &group, const std::string &user, int timeout) {
    DmrGroup g;
    g.GRuser.Set(user.c_str());
    g.GRgroup.Set(group.c_str());
    g.GRtype = 1;
    g.GRtimeout = timeout;
    WithDm(root.Dir(), [&](Dm &dm) { kit::PutRow(dm, TBL_GROUP, g); });
}

void AuthServer::PutTriggers(const std::vector<AuthTrig> &lines) {
    WithDm(root.Dir(), [&](Dm &dm) {
        DbArray rows(*GetSchemas().trigger);
        int seq = 0;
        Error e;
        for (const AuthTrig &t : lines) {
            DmrTrigger r;
            r.TRseq = seq++;
            r.TRname.Set(t.name.c_str());
            r.TRtrigger = t.type;
            r.TRdfile.Set(t.path.c_str());
            r.TRaction.Set(t.action.c_str());
            rows.Put(&r, &e);
        }
        dm.PutTriggerTable(rows, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    });
}

std::string AuthServer::Script(const std::string &name, const std::string &body) {
    std::string p = root.Write(name, "#!/bin/sh\n" + body);
    chmod(p.c_str(), 0755);
    return p;
}

bool AuthServer::User(const std::string &name, DmrUser *row) {
    bool found = false;
    WithDm(root.Dir(), [&](Dm &dm) {
        Error e;
        found = dm.GetUser(StrRef(name.c_str()), *row, &e);
    });
    return found;
}

std::vector<DmrTicket> AuthServer::Tickets(const std::string &user) {
    std::vector<DmrTicket> out;
    WithDm(root.Dir(), [&](Dm &dm) {
        DbLockSet ls(dm.Env());
        DbTable *t = ls.GetDb(TBL_TICKET, DbLockSet::READ);
        Error e;
        ASSERT_TRUE(ls.Lock(&e));
        DbCursor c(t);
        DmrTicket r;
        while (c.Next(&r, &e)) {
            if (user == r.UTuser.Text()) out.push_back(r);
            r = DmrTicket();
        }
    });
    return out;
}

DmrTicket AuthServer::OnlyTicket(const std::string &user) {
    std::vector<DmrTicket> rows = Tickets(user);
    EXPECT_EQ(rows.size(), 1u) << "ticket rows of " << user;
    return rows.empty() ? DmrTicket() : rows[0];
}

std::unique_ptr<TestClient> AuthServer::LoggedClient(const std::string &user, const std::string &password, int level) {
    auto c = Client(level);
    c->SetVar("user", user);
    c->cryptoToken = [user, password](const WireMsg &m) {
        const std::string *token = m.Get("token");
        return GateServer::Proof(token ? *token : "", user, GateServer::StoredPassword(user, password));
    };
    return c;
}

std::unique_ptr<TestClient> AuthServer::TicketClient(const std::string &user, const std::string &ticket, int level) {
    auto c = Client(level);
    c->SetVar("user", user);
    c->cryptoToken = [ticket](const WireMsg &m) {
        const std::string *token = m.Get("token");
        return TicketProof(token ? *token : "", ticket);
    };
    return c;
}

std::string Md5Text(const std::string &a, const std::string &b, const std::string &c) {
    MD5 md5;
    md5.Update(StrRef(a.c_str()));
    md5.Update(StrRef(b.c_str()));
    md5.Update(StrRef(c.c_str()));
    StrBuf out;
    md5.Final(out);
    return out.Text();
}

std::string TicketProof(const std::string &challenge, const std::string &ticket) { return Md5Text(challenge, ticket); }

std::string PromptText(const WireMsg &m) {
    if (const std::string *fmt = m.Get("fmt0")) return ExpandFormat(*fmt, m.vars);
    const std::string *d = m.Get("data");
    return d ? *d : "";
}

std::string ScrambleForPrompt(const std::string &text, const std::string &mangle, const std::string &user) {
    MD5 md5;
    md5.Update(StrRef(mangle.c_str()));
    md5.Update(StrRef(user.c_str()));
    StrBuf key;
    md5.Final(key);
    Mangle m;
    StrBuf out;
    Error e;
    m.ScrambleText(StrRef(text.c_str()), key, out, &e);
    EXPECT_FALSE(e.Test());
    return out.Text();
}

void AnswerPrompts(TestClient &c, std::function<std::optional<std::string>(const WireMsg &)> answer,
                   std::vector<WireMsg> *seen) {
    c.SetHandler("client-Prompt", [answer, seen](TestClient &cl, const WireMsg &m) {
        if (seen) seen->push_back(m);
        std::optional<std::string> a = answer(m);
        if (!a) return cl.Answer(m, false);
        return cl.Answer(m, true, {{"data", *a}});
    });
}

std::string PasswordAnswer(const WireMsg &prompt, const std::string &user, const std::string &password) {
    if (const std::string *mangle = prompt.Get("mangle")) return ScrambleForPrompt(password, *mangle, user);
    const std::string *digest = prompt.Get("digest");
    std::string md5 = Md5Text(password);
    if (!digest || digest->empty()) return md5;
    return Md5Text(md5, *digest);
}

std::string RecoverTicket(const WireMsg &m, const std::string &password) {
    const std::string *data = m.Get("data");
    const std::string *digest = m.Get("digest");
    if (!data) return "";
    if (!digest) return *data;
    Mangle mg;
    StrBuf x, k(data->c_str());
    Error e;
    mg.DoIt(StrRef(digest->c_str()), StrRef(Md5Text(password).c_str()), x, 0, true, &e);
    Mangle::Xor(k, x, &e);
    EXPECT_FALSE(e.Test());
    return k.Text();
}

void AnswerLogin(TestClient &c, const std::string &user, const std::string &password, std::vector<WireMsg> *prompts,
                 std::vector<std::string> *tickets) {
    AnswerPrompts(
        c,
        [user, password](const WireMsg &m) -> std::optional<std::string> { return PasswordAnswer(m, user, password); },
        prompts);
    c.SetHandler("client-SetPassword", [password, tickets](TestClient &, const WireMsg &m) {
        if (tickets) tickets->push_back(RecoverTicket(m, password));
        return true;
    });
}

std::vector<AuthEntry> AuthEntries(const std::string &csv) {
    std::vector<AuthEntry> out;
    std::istringstream in(csv);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("16,", 0) != 0) continue;
        // The values are encoded: a "," in one is written as %2C.
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string v; std::getline(fields, v, ',');) f.push_back(v);
        f.resize(10);
        out.push_back({f[5], f[6], f[7], f[8], f[9]});
    }
    return out;
}
