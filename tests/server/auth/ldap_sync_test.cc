// "ldapsync" through the real q9d against a real slapd, after changes made
// with ldapadd, ldapmodify and ldapdelete: group members follow the
// directory (owners kept), users are created, updated and deleted (the
// runner never), -n changes nothing, and -i keeps pinging the client.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dm/ident/dmldap.h"
#include "dm/ident/dmusers.h"
#include "kit/serverproc.h"
#include "tests/server/ldap_helper.h"
#include "tests/server/login_helper.h"

using namespace kit;

namespace {

const char Runner[] = "admin";
// The user row stores this value while the client presents Md5Text of it as its ticket, so SetUp
// and the clients must use the same constant.
const char Secret[] = "00112233445566778899AABBCCDDEEFF";

// gtest builds a new fixture for each test, so every test has its own server root and directory,
// and changes made with d.Add, d.Modify or d.Delete don't reach the next one.
struct LdapSync : ::testing::Test {
    AuthServer s;
    Slapd d;

    void SetUp() override {
        // Skipping, or a failed ASSERT below, leaves SetUp at once and gtest then doesn't run the
        // test body.
        if (!Slapd::Installed())
            GTEST_SKIP() << "slapd is not installed (scripts/install-deps installs slapd and ldap-utils)";
        ASSERT_TRUE(d.Start());
        DmrLdap conf = d.Search("dir");
        conf.LDattruid.Set("uid");
        conf.LDattrname.Set("cn");
        conf.LDattremail.Set("mail");
        conf.LDgrpbasedn.Set("ou=groups,dc=example,dc=com");
        PutLdapRow(s.root.Dir(), conf);
        s.Set("auth.ldap.order.1", "dir");
        // The runner is an LDAP user the directory does not know, with a
        // ticket of its own.
        s.PutAuthUser(Runner, "", UA_LDAP, 0, Secret);
    }
    // Runs one pass on a connection of its own, logged in by ticket so that no prompt has to be
    // answered. The check is an EXPECT because a function that returns a value can't use ASSERT;
    // callers get the result even when it fails.
    RunResult Sync(const std::vector<std::string> &args) {
        auto c = s.TicketClient(Runner, Md5Text(Secret));
        RunResult r = c->Run("user-ldapsync", {}, args);
        EXPECT_TRUE(r.Released()) << r.Describe();
        return r;
    }
};

// A row for the group "devs"; a caller that wants another group overwrites GRgroup. The type works
// as bits in these tests: 1 is a member, 4 an owner, 5 both.
DmrGroup Member(const char *user, int type) {
    DmrGroup g;
    g.GRuser.Set(user);
    g.GRgroup.Set("devs");
    g.GRtype = type;
    g.GRmaxr = 100;
    return g;
}

}   // namespace

TEST_F(LdapSync, GroupMembersFollowTheDirectory) {
    DmrGroupX gx;
    gx.GXgroup.Set("devs");
    gx.GXlconf.Set("dir");
    gx.GXlgrpqry.Set("(cn=devs)");
    gx.GXluidattr.Set("memberUid");
    // The three rows cover the cases: carol is a member the directory's group lacks, bob is both
    // member and owner, and the runner is only an owner, so the sync has no membership of his to
    // remove.
    PutGroupRows(s.root.Dir(), {Member("carol", 1), Member("bob", 5), Member(Runner, 4)}, gx);

    RunResult r = Sync({"--groups", "-n", "devs"});
    EXPECT_EQ(Texts(r),
              (std::vector<std::string>{"Added user alice to group devs", "Removed user carol from group devs"}))
        << r.Describe();
    EXPECT_EQ(GroupMembers(s.root.Dir(), "devs"), "admin:4 bob:5 carol:1") << "-n changes nothing";

    r = Sync({"-g", "devs"});
    EXPECT_EQ(Texts(r).size(), 2u) << r.Describe();
    // carol's row held nothing but membership and is gone, while bob's 5 is untouched because the
    // directory still lists him.
    EXPECT_EQ(GroupMembers(s.root.Dir(), "devs"), "admin:4 alice:1 bob:5");

    // bob leaves the directory's group and stays an owner; carol joins.
    ASSERT_EQ(d.Modify("dn: cn=devs,ou=groups,dc=example,dc=com\nchangetype: modify\ndelete: memberUid\n"
                       "memberUid: bob\n-\nadd: memberUid\nmemberUid: carol\n"),
              0);
    // No group is named this time, and devs is still found through its LDAP settings.
    r = Sync({"-g"});
    EXPECT_EQ(Texts(r),
              (std::vector<std::string>{"Added user carol to group devs", "Removed user bob from group devs"}))
        << r.Describe();
    // "Removed" means the member bit only: bob goes from 5 to 4 and keeps his row.
    EXPECT_EQ(GroupMembers(s.root.Dir(), "devs"), "admin:4 alice:1 bob:4 carol:1");
    r = Sync({"-g", "devs"});
    EXPECT_EQ(Texts(r), (std::vector<std::string>{"No changes made to group devs"})) << r.Describe();

    // Members named by DN: each DN's uid.
    DmrGroupX ops;
    ops.GXgroup.Set("ops");
    ops.GXlconf.Set("dir");
    ops.GXlgrpqry.Set("(cn=ops)");
    // For devs this field named the group entry's own list of users. Here GXludnattr names the
    // list, which holds DNs, and this one says which attribute gives the user name.
    ops.GXluidattr.Set("uid");
    ops.GXludnattr.Set("member");
    DmrGroup owner = Member(Runner, 4);
    owner.GRgroup.Set("ops");
    PutGroupRows(s.root.Dir(), {owner}, ops);
    r = Sync({"-g", "ops"});
    EXPECT_EQ(Texts(r), (std::vector<std::string>{"Added user bob to group ops", "Added user carol to group ops"}))
        << r.Describe();
    EXPECT_EQ(GroupMembers(s.root.Dir(), "ops"), "admin:4 bob:1 carol:1");

    r = Sync({"-g", "nosuch"});
    EXPECT_EQ(Texts(r), (std::vector<std::string>{"Group 'nosuch' doesn't exist."})) << r.Describe();
}

TEST_F(LdapSync, UsersFollowTheDirectory) {
    // One row for each outcome: carol is in the directory with other details and gets updated,
    // gone is an LDAP user it lacks and gets deleted, and local doesn't use LDAP and is left
    // alone.
    DmrUser stale;
    stale.USuser.Set("carol");
    stale.USfullname.Set("Old Name");
    stale.USemail.Set("old@example.com");
    stale.USauth = UA_LDAP;
    s.PutUserRow(stale);
    s.PutAuthUser("gone", "", UA_LDAP);
    s.PutAuthUser("local", "Local1234");

    RunResult r = Sync({"--users", "--create", "--update", "--delete", "--preview"});
    // Existing users are reported first, then the additions. bob has no mail in the directory, so
    // his address is made from his user name: bob@unknown.
    EXPECT_EQ(Texts(r), (std::vector<std::string>{
                            "User carol updated from 'Old Name' (old@example.com) to 'Carol King' (carol@example.com)",
                            "User gone deleted.", "User alice added as 'Alice Smith' (alice@example.com)",
                            "User bob added as 'Bob Jones' (bob@unknown)"}))
        << r.Describe();
    EXPECT_FALSE(s.HasUser("alice"));
    EXPECT_TRUE(s.HasUser("gone"));

    r = Sync({"-u", "-c", "-U", "-d"});
    EXPECT_EQ(Texts(r).size(), 4u) << r.Describe();
    DmrUser u;
    ASSERT_TRUE(s.User("bob", &u));
    EXPECT_STREQ(u.USemail.Text(), "bob@unknown");
    EXPECT_EQ(u.USauth, UA_LDAP);
    ASSERT_TRUE(s.User("carol", &u));
    EXPECT_STREQ(u.USfullname.Text(), "Carol King");
    EXPECT_FALSE(s.HasUser("gone"));
    EXPECT_TRUE(s.HasUser(Runner)) << "the runner is never deleted";
    // Deletion looks at LDAP users only.
    EXPECT_TRUE(s.HasUser("local"));

    // Each of the three changes needs a different option: erin needs -c, alice's new name -U, and
    // bob's removal -d.
    ASSERT_EQ(d.Add("dn: uid=erin,ou=people,dc=example,dc=com\nobjectClass: inetOrgPerson\nuid: erin\ncn: Erin\n"
                    "sn: E\n"),
              0);
    ASSERT_EQ(d.Modify("dn: uid=alice,ou=people,dc=example,dc=com\nchangetype: modify\nreplace: cn\n"
                       "cn: Alice Jones\n"),
              0);
    ASSERT_EQ(d.Delete("uid=bob,ou=people,dc=example,dc=com"), 0);
    r = Sync({"-u", "-c", "-U", "-d"});
    EXPECT_EQ(Texts(r),
              (std::vector<std::string>{"User alice updated from 'Alice Smith' (alice@example.com) to 'Alice Jones' "
                                        "(alice@example.com)",
                                        "User bob deleted.", "User erin added as 'Erin' (erin@unknown)"}))
        << r.Describe();
    // erin still has no mail, and her made-up address doesn't count as a difference, so a repeated
    // update settles.
    r = Sync({"-u", "-U"});
    EXPECT_EQ(Texts(r), (std::vector<std::string>{"No changes made to users."})) << r.Describe();

    // Refused combinations: -u with nothing to do, -g with an option for users, and neither -g nor
    // -u. Each gets the usage text of its own form.
    struct Case {
        std::vector<std::string> args;
        const char *usage;
    } usages[] = {
        // clang-format off
        {{"-u"}, "Usage: ldapsync -u [ -c -U -d ] [ -n ] [ -i <N> ] [ ldapname ... ]"},
        {{"-g", "-c"}, "Usage: ldapsync -g [ -n ] [ -i <N> ] [ groups ... ]"},
        {{"-n"}, "Usage: ldapsync [ -g | -u  [ -c -U -d ] ] [ -n ] [ -i <N> ] [ groups | ldapname ... ]"},
        // clang-format on
    };
    for (const auto &c : usages) {
        r = Sync(c.args);
        EXPECT_TRUE(r.HasMessage(c.usage)) << r.Describe();
    }
    r = Sync({"-u", "-c", "nosuch"});
    EXPECT_EQ(Texts(r), (std::vector<std::string>{"No such LDAP configuration nosuch"})) << r.Describe();
}

// With -i the passes repeat and the client is pinged between them; the
// run ends when the client goes.
TEST_F(LdapSync, IntervalPingsTheClient) {
    // Sync() won't do here: the client needs a handler, and it breaks off the run instead of being
    // released.
    auto c = s.TicketClient(Runner, Md5Text(Secret));
    int pings = 0;
    c->SetHandler("client-Ack", [&](TestClient &t, const WireMsg &m) {
        EXPECT_EQ(*m.Get("confirm"), "dm-Ping");
        // The first ping is answered so that a second pass follows; returning false on the second
        // ends the connection, and with it a run that would otherwise go on repeating.
        if (++pings == 2) return false;
        return t.Answer(m, true);
    });
    RunResult r = c->Run("user-ldapsync", {}, {"-u", "-c", "-i", "1"});
    EXPECT_EQ(pings, 2) << r.Describe();
    EXPECT_GE(r.Count("client-Message"), 2) << "one pass before each ping: " << r.Describe();
}

// As a start-up command the user pass repeats while the server runs, and
// reports nothing of its own to the log.
TEST_F(LdapSync, BackgroundRunRepeats) {
    s.Set("startup.1", "ldapsync -u -c -i 1");
    ServerProcess srv;
    ASSERT_TRUE(srv.Start(s.root.Dir(), {"-L", s.root.Path("log"), "-In", "ldapbg"})) << srv.Why();
    // Polls for up to 1000 rounds of 20 ms, about 20 seconds plus the time the checks take, and
    // returns as soon as the condition holds. The last call decides the result after a timeout.
    auto waitFor = [](const std::function<bool()> &cond) {
        for (int i = 0; i < 1000 && !cond(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return cond();
    };
    ASSERT_TRUE(waitFor([&] { return s.HasUser("carol"); })) << s.Log();
    // erin is added only once carol has been seen, so the pass that created carol can't have
    // created her too.
    ASSERT_EQ(d.Add("dn: uid=erin,ou=people,dc=example,dc=com\nobjectClass: inetOrgPerson\nuid: erin\ncn: Erin\n"
                    "sn: E\n"),
              0);
    EXPECT_TRUE(waitFor([&] { return s.HasUser("erin"); })) << "a later pass: " << s.Log();
    // The server is stopped before the log is searched, so no pass is still writing to it. "added
    // as" is the wording a foreground run reports for each new user.
    srv.Stop();
    EXPECT_EQ(s.Log().find("added as"), std::string::npos) << s.Log();
}
