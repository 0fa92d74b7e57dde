// Logging in through q9p: the password exchange and the server's ticket
// pass through the proxy, and the ticket opens later connections through it.
#include <gtest/gtest.h>

#include <string>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "kit/tablerows.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabusers.h"
#include "support/digest.h"
#include "support/mangle.h"
#include "tests/proxy/pxfixture.h"

using kit::RunResult;
using kit::TestClient;

namespace {

const char User[] = "tester";
const char Password[] = "Secret123";

std::string Md5(const std::string &a, const std::string &b = "") {
    MD5 md5;
    md5.Update(StrRef(a.c_str()));
    md5.Update(StrRef(b.c_str()));
    StrBuf out;
    md5.Final(out);
    return out.Text();
}

void PutUser(const std::string &root) {
    Dm dm(GetTableList(), root.c_str(), nullptr, nullptr);
    DmrUser u;
    u.USuser.Set(User);
    u.USemail.Set("tester@t-ws");
    u.USfullname.Set(User);
    u.USupdate = u.USaccess = 1700000000;
    StrBuf stored;
    DmvPassword::Set(stored, StrRef(Password), StrRef(User));
    u.USpassword.Set(stored);
    u.USstrength = 1;
    kit::PutRow(dm, TBL_USER, u);
}

// The ticket a client keeps from "client-SetPassword": "data", unmasked
// with the password's key when the server sent a "digest".
std::string Ticket(const WireMsg &m) {
    const std::string *data = m.Get("data");
    const std::string *digest = m.Get("digest");
    if (!data || !digest) return data ? *data : "";
    Mangle mg;
    StrBuf x, k(data->c_str());
    Error e;
    mg.DoIt(StrRef(digest->c_str()), StrRef(Md5(Password).c_str()), x, 0, true, &e);
    Mangle::Xor(k, x, &e);
    return e.Test() ? "" : k.Text();
}

// The answer to the gate's challenge for a ticket.
std::string Proof(const WireMsg &challenge, const std::string &ticket) {
    const std::string *token = challenge.Get("token");
    return Md5(token ? *token : "", ticket);
}

}   // namespace

TEST(Login, PasswordAndTicketPassThroughTheProxy) {
    pxtest::Pair pair;
    std::string why;
    ASSERT_TRUE(pair.Start(&why)) << why;
    // The first command upgrades the fresh root; the user row comes after
    // it, in its current form.
    TestClient first;
    ASSERT_TRUE(pair.ConnectDirect(first));
    ASSERT_TRUE(first.Run("user-nosuch").Released());
    PutUser(pair.root.Dir());

    // Without a login the server's gate stops the command.
    TestClient anon;
    anon.SetVar("user", User);
    ASSERT_TRUE(pair.ConnectProxy(anon));
    RunResult r = anon.Run("user-counters");
    EXPECT_GE(r.WorstSeverity(), 3) << r.Describe();

    TestClient c;
    c.SetVar("user", User);
    c.QueueAnswer(Password);
    std::string ticket;
    c.SetHandler("client-SetPassword", [&](TestClient &, const WireMsg &m) {
        ticket = Ticket(m);
        return true;
    });
    // As a client does, the later challenges are answered from the ticket.
    c.cryptoToken = [&ticket](const WireMsg &m) { return Proof(m, ticket); };
    ASSERT_TRUE(pair.ConnectProxy(c));
    r = c.Run("user-login");
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_LT(r.WorstSeverity(), 3) << r.Describe();
    ASSERT_EQ(ticket.size(), 32u) << r.Describe();
    r = c.Run("user-counters");
    EXPECT_TRUE(r.Released()) << r.Describe();
    EXPECT_LT(r.WorstSeverity(), 3) << r.Describe();

    // A new connection through the proxy proves the ticket at the gate's
    // challenge; a wrong one is refused.
    for (bool right : {true, false}) {
        TestClient t;
        t.SetVar("user", User);
        std::string k = right ? ticket : Md5("not the ticket");
        t.cryptoToken = [k](const WireMsg &m) { return Proof(m, k); };
        ASSERT_TRUE(pair.ConnectProxy(t));
        r = t.Run("user-counters");
        EXPECT_TRUE(r.Released()) << r.Describe();
        EXPECT_EQ(r.WorstSeverity() < 3, right) << r.Describe();
    }
}
