// changes through q9d on changes made by real submits: order, the option
// table, tagged variables and the restricted-change rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dm/dm.h"
#include "schema/dmrrows.h"
#include "tests/server/files_helper.h"

using kit::RunResult;

namespace {

struct ChangesTest : ReportServer {
    void SetUp() override {
        ReportServer::SetUp();
        if (HasFatalFailure()) return;
        // Changes 1 to 3 submitted (a.c, then b.c, then a.c again), 4
        // pending.
        ws.Write("a.c", "one\n");
        Ok(c.Run("user-add", {}, {"a.c"}));
        Ok(c.Run("user-submit", {}, {"-d", "first change"}));
        ws.Write("b.c", "bee\n");
        Ok(c.Run("user-add", {}, {"b.c"}));
        Ok(c.Run("user-submit", {}, {"-d", "second change"}));
        Ok(c.Run("user-edit", {}, {"a.c"}));
        ws.Write("a.c", "two\n");
        Ok(c.Run("user-submit", {}, {"-d", "third change"}));
        // No change form command yet: the pending change is written as
        // its rows.
        WithDm([&](Dm &dm) {
            DmrChange ch;
            ch.CHchange = ch.CHkey = 4;
            ch.CHclient.Set("t-ws");
            ch.CHuser.Set(User().c_str());
            ch.CHdate = 1700000000;
            ch.CHdesc.Set("pending work\n");
            DmrDesc d;
            d.DEkey = 4;
            d.DEdesc.Set("pending work\n");
            Error e;
            dm.PutChange(ch, &d, &e);
            ASSERT_FALSE(e.Test());
        });
    }

    std::string User() {
        for (const auto &[k, v] : c.CommandVars())
            if (k == "user") return v;
        return "";
    }

    // The change numbers of an untagged listing, in order.
    std::string Numbers(const RunResult &r) {
        std::string out;
        for (const kit::ClientMessage &m : r.messages) {
            std::string t = m.Text();
            if (t.rfind("Change ", 0) != 0) continue;
            out += (out.empty() ? "" : " ") + t.substr(7, t.find(' ', 7) - 7);
        }
        return out;
    }
};

TEST_F(ChangesTest, OptionTable) {
    struct Case {
        std::vector<std::string> args;
        std::string numbers;
    } cases[] = {
        {{}, "4 3 2 1"},
        {{"-m", "2"}, "4 3"},
        {{"-r", "-m", "3"}, "1 2 3"},
        {{"-s", "pending"}, "4"},
        {{"-s", "submitted"}, "3 2 1"},
        {{"-s", "shelved"}, ""},
        {{"-e", "2"}, "4 3 2"},
        {{"-c", "t-ws", "-s", "submitted", "-m", "1"}, "3"},
        {{"-c", "other"}, ""},
        {{"-u", "nobody"}, ""},
        {{"//depot/a.c"}, "3 1"},
        {{"//depot/b.c", "//depot/a.c"}, "2 3 1"},
        {{"//depot/...@2"}, "2 1"},
    };
    for (const Case &k : cases) {
        RunResult r = Untagged("user-changes", k.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_LT(r.WorstSeverity(), 2) << r.AllText();
        EXPECT_EQ(Numbers(r), k.numbers) << r.AllText();
    }
}

TEST_F(ChangesTest, LineFormsAndErrors) {
    RunResult r = Untagged("user-changes", {"-m", "2"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    std::string all = Lines(r);
    // Line ends in a short description show as blanks.
    EXPECT_NE(all.find(" by " + User() + "@t-ws *pending* 'pending work '"), std::string::npos) << all;
    EXPECT_NE(all.find(" by " + User() + "@t-ws 'third change '"), std::string::npos) << all;

    RunResult l = Untagged("user-changes", {"-l", "-m", "1", "-s", "submitted"});
    ASSERT_EQ(l.messages.size(), 1u) << l.AllText();
    std::string t = l.messages[0].Text();
    EXPECT_NE(t.find(User() + "@t-ws\n\n\tthird change\n"), std::string::npos) << t;

    struct Bad {
        std::vector<std::string> args;
        std::string text;
    } bad[] = {
        {{"-s", "bogus"}, "Invalid status 'bogus'."},
        {{"-e", "0"}, "Invalid changelist number '0'."},
    };
    for (const Bad &b : bad) {
        RunResult x = Untagged("user-changes", b.args);
        ASSERT_TRUE(x.Released()) << x.Describe();
        EXPECT_TRUE(x.HasMessage(b.text)) << x.AllText();
        EXPECT_EQ(x.WorstSeverity(), 3) << x.AllText();
    }
}

TEST_F(ChangesTest, TaggedVariables) {
    RunResult r = c.Run("user-changes", {{"tag", ""}}, {"-m", "2"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_EQ(r.records.size(), 2u) << r.Describe();
    const kit::TaggedRecord &p = r.records[0];
    EXPECT_EQ(p.Value("change"), "4");
    EXPECT_EQ(p.Value("status"), "pending");
    EXPECT_EQ(p.Value("changeType"), "public");
    EXPECT_EQ(p.Get("path"), nullptr);
    EXPECT_EQ(p.Value("client"), "t-ws");
    EXPECT_EQ(p.Value("user"), User());
    const kit::TaggedRecord &s = r.records[1];
    EXPECT_EQ(s.Value("change"), "3");
    EXPECT_EQ(s.Value("status"), "submitted");
    EXPECT_EQ(s.Value("path"), "//depot/*");
    EXPECT_EQ(s.Value("desc"), "third change\n");
    EXPECT_FALSE(s.Value("time").empty());
    EXPECT_EQ(s.Get("oldChange"), nullptr);
}

TEST_F(ChangesTest, RestrictedPendingChangeOfAnotherUserNeedsForce) {
    WithDm([&](Dm &dm) {
        DmrChange ch;
        ch.CHchange = ch.CHkey = 5;
        ch.CHclient.Set("elsewhere");
        ch.CHuser.Set("other");
        ch.CHstatus = 0x04;
        ch.CHdesc.Set("secret\n");
        DmrDesc d;
        d.DEkey = 5;
        d.DEdesc.Set("secret\n");
        Error e;
        dm.PutChange(ch, &d, &e);
        ASSERT_FALSE(e.Test());
    });
    EXPECT_EQ(Numbers(Untagged("user-changes", {})), "4 3 2 1");
    EXPECT_EQ(Numbers(Untagged("user-changes", {"-f"})), "5 4 3 2 1");
    EXPECT_EQ(Numbers(Untagged("user-changes", {"-u", "-other"})), "4 3 2 1");
    EXPECT_EQ(Numbers(Untagged("user-changes", {"-f", "-u", "other"})), "5");
}

TEST_F(ChangesTest, ShowFiles) {
    RunResult r = Untagged("user-changes", {"--show-files", "-s", "submitted", "-m", "2"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    std::string all = Lines(r);
    size_t c3 = all.find("Change 3 on"), a2 = all.find("//depot/a.c#2 edit"), c2 = all.find("Change 2 on"),
           b1 = all.find("//depot/b.c#1 add");
    ASSERT_NE(b1, std::string::npos) << all;
    EXPECT_LT(c3, a2);
    EXPECT_LT(a2, c2);
    EXPECT_LT(c2, b1);

    // Above level 80 the change's variables go ahead as a partial record.
    RunResult t = c.Run("user-changes", {{"tag", ""}}, {"--show-files", "-m", "1", "-s", "submitted"});
    ASSERT_EQ(t.records.size(), 1u) << t.Describe();
    EXPECT_EQ(t.records[0].Value("depotFile0"), "//depot/a.c");
    EXPECT_EQ(t.records[0].Value("rev0"), "2");
    EXPECT_EQ(t.records[0].Value("action0"), "edit");
    EXPECT_GE(t.Count("client-FstatPartial"), 1) << t.Describe();
    kit::TestClient old;
    old.SetLevel(80);
    ASSERT_TRUE(Spawn(old));
    old.SetVar("client", "t-ws");
    RunResult o = old.Run("user-changes", {{"tag", ""}}, {"--show-files", "-m", "1", "-s", "submitted"});
    EXPECT_EQ(o.Count("client-FstatPartial"), 0) << o.Describe();
    EXPECT_EQ(o.records.size(), 1u);
}

}   // namespace
