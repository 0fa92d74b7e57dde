// changes through q9d on changes made by real submits: order, the option
// table, tagged variables and the restricted-change rule.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dm/dm.h"
#include "kit/tablerows.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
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
        // The pending change is written as its rows, with no number
        // taken from the change counter.
        Change(4, 4, 0, User(), "pending work\n", "");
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
        // clang-format off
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
        // clang-format on
        {{"-u", "-"}, ""},   // a lone "-" is a user name, not an exclusion
        // clang-format off
        {{"-u", "nobody", "--me"}, "4 3 2 1"},
        {{"//depot/a.c"}, "3 1"},
        {{"//depot/b.c", "//depot/a.c"}, "2 3 1"},
        {{"//depot/...@2"}, "2 1"},
        // clang-format on
        // Arguments of change ranges alone select changes, not files.
        // clang-format off
        {{"@2,@3"}, "3 2"},
        {{"@2"}, "2 1"},
        {{"-m", "1", "@1,@3"}, "3"},
        {{"-r", "@2,@4"}, "2 3 4"},
        // clang-format on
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
    Change(5, 5, 0x04, "other", "secret\n", "");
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

// A path is answered either by its revisions' changes or, when it holds
// at least "dm.changes.thresh2" revisions, by walking the changes newest
// first; both give the same listing.
struct ChangesWalkTest : ChangesTest {
    void Configure() override { Config("any", "dm.changes.thresh2", "1"); }
};

void ExpectPathListings(ChangesTest &t) {
    struct Case {
        std::vector<std::string> args;
        std::string numbers;
    } cases[] = {
        // clang-format off
        {{"//depot/a.c"}, "3 1"},
        {{"//depot/..."}, "3 2 1"},
        {{"//t-ws/b.c"}, "2"},
        {{"-m", "1", "//depot/..."}, "3"},
        {{"-e", "2", "//depot/a.c"}, "3"},
        {{"-u", "nobody", "//depot/..."}, ""},
        {{"-c", "t-ws", "-s", "submitted", "//depot/b.c"}, "2"},
        {{"-r", "-m", "1", "//depot/..."}, "1"},
        // clang-format on
    };
    for (const Case &k : cases) {
        RunResult r = t.Untagged("user-changes", k.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_EQ(t.Numbers(r), k.numbers) << k.args.back() << "\n" << r.AllText();
    }
}

TEST_F(ChangesTest, PathListingByRevisions) { ExpectPathListings(*this); }
TEST_F(ChangesWalkTest, PathListingByWalkingChanges) { ExpectPathListings(*this); }

TEST_F(ChangesTest, BriefDescriptionsAreCutAt250Characters) {
    std::string text(300, 'x');
    text.replace(249, 2, "AB");   // 'A' is the 250th character, 'B' the 251st
    DmrDesc d;
    d.DEkey = 3;
    d.DEdesc.Set(text.c_str());
    PutRow(TBL_DESC, &d);
    RunResult r = c.Run("user-changes", {{"tag", ""}}, {"-L", "-m", "1", "-s", "submitted"});
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    EXPECT_EQ(r.records[0].Value("desc"), text.substr(0, 250));
    RunResult u = Untagged("user-changes", {"--brief", "-m", "1", "-s", "submitted"});
    ASSERT_EQ(u.messages.size(), 1u) << u.AllText();
    std::string line = u.messages[0].Text();
    EXPECT_NE(line.find("\t" + text.substr(0, 250) + "\n"), std::string::npos) << line;
    EXPECT_EQ(line.find("AB"), std::string::npos) << line;
}

// A shelved change 6 of b.c (written as its rows: no shelve command yet)
// and a.c opened in the pending change 4.
struct ChangesShelfTest : ChangesTest {
    void SetUp() override {
        ChangesTest::SetUp();
        if (HasFatalFailure()) return;
        Ok(c.Run("user-edit", {}, {"-c", "4", "a.c"}));
        Change(6, 6, 0x02, User(), "shelved work\n", "");
        DmrWorking w = kit::WorkingRow("//6/b.c", "//depot/b.c", "6", User().c_str(), 1, ActEdit, 6);
        PutRow(TBL_WORKINGX, &w);
        DmrRev r;
        r.REdfile.Set("//depot/b.c");
        r.RErev = 1;
        r.REaction = ActEdit;
        r.REchange = 6;
        PutRow(TBL_REVSH, &r);
    }
};

TEST_F(ChangesShelfTest, ShelvedAndPendingChangesOfAPath) {
    struct Case {
        std::vector<std::string> args;
        std::string numbers;
    } cases[] = {
        // clang-format off
        {{"-s", "shelved"}, "6"},
        {{"-s", "shelved", "//depot/b.c"}, "6"},
        {{"-s", "shelved", "//depot/a.c"}, ""},
        {{"-s", "pending", "//depot/b.c"}, "6"},
        {{"-s", "pending", "//depot/a.c"}, "4"},
        {{"-s", "pending", "//depot/..."}, "6 4"},
        // clang-format on
    };
    for (const Case &k : cases) {
        RunResult r = Untagged("user-changes", k.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_EQ(Numbers(r), k.numbers) << k.args.back() << "\n" << r.AllText();
    }
    RunResult f = c.Run("user-changes", {{"tag", ""}}, {"-s", "shelved", "--show-files"});
    ASSERT_EQ(f.records.size(), 1u) << f.Describe();
    EXPECT_EQ(f.records[0].Value("depotFile0"), "//depot/b.c");
    EXPECT_EQ(f.records[0].Value("action0"), "edit");
    EXPECT_EQ(f.records[0].Get("depotFile1"), nullptr);
}

// A lockless read lists no submit newer than its snapshot: a change whose
// rows are in place before the committed-change counter rises stays out.
TEST_F(ChangesTest, SnapshotHidesAChangeStillBeingCommitted) {
    auto setCommitted = [&](const char *value) {
        DmrCounter row;
        row.COname.Set("maxCommitChange");
        row.COvalue.Set(value);
        PutRow(TBL_COUNTERS, &row);
    };
    setCommitted("3");
    Change(5, 5, 0x01, User(), "in flight\n");
    EXPECT_EQ(Numbers(Untagged("user-changes", {})), "4 3 2 1");
    EXPECT_EQ(Numbers(Untagged("user-changes", {"-s", "submitted"})), "3 2 1");
    setCommitted("5");
    EXPECT_EQ(Numbers(Untagged("user-changes", {"-s", "submitted"})), "5 3 2 1");
}

// A revision-limited argument reads under the client's shared entity
// lock: with the lock file held exclusively the listing waits for it; a
// listing without revision limits does not.
TEST_F(ChangesTest, RevisionLimitedListingWaitsForTheClientEntityLock) {
    kit::TestClient other;
    ASSERT_TRUE(Spawn(other));
    other.SetWorkspace(ws.Dir());
    other.SetVar("client", "t-ws");
    LockHolder holder;
    HoldLock(holder, "clientEntity", "t-ws");
    EXPECT_EQ(Numbers(Untagged("user-changes", {"-s", "submitted"})), "3 2 1");
    std::atomic<bool> done{false};
    std::string numbers;
    std::thread limited([&] {
        other.UnsetVar("tag");
        numbers = Numbers(other.Run("user-changes", {}, {"//depot/...@3"}));
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_FALSE(done);
    holder.Release();
    limited.join();
    EXPECT_EQ(numbers, "3 2 1");
}

}   // namespace
