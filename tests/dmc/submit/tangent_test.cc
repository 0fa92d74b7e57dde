// The tangent data procedure on tables written straight into a temporary
// server: history from a change on moves into the tangent depot with its
// integration records, opened files and resolves; preview, numbering, the
// refusals, and an Execute that finds the plan changed or a write failing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dmc/submit/dmtangent.h"
#include "kit/errortext.h"
#include "schema/schemas.h"
#include "tests/dm/dm16_helper.h"
#include "tests/dmc/rewrite_helper.h"

namespace {

constexpr DmAction Add = ActAdd, Edit = ActEdit, Delete = ActDelete, Branch = ActBranch;

const std::vector<int> Dumped = {TBL_REV,    TBL_REVCX, TBL_REVHX,   TBL_REVDX, TBL_INTEGED, TBL_ARCHMAP, TBL_STASH,
                                 TBL_CHANGE, TBL_HAVE,  TBL_WORKING, TBL_LOCKS, TBL_RESOLVE, TBL_COUNTERS};

struct TangentBed : RewriteBed {
    // a.c #1-#5, one change each.
    void FiveRevisions() {
        for (int n = 1; n <= 5; n++) {
            Change(n, n);
            File("//depot/a.c", n, n == 1 ? Add : Edit, n);
        }
    }
    // With user and client, the fetch form: only that user's and client's
    // changes move, within map when one is given.
    std::unique_ptr<DmTangentData> Plan(const char *arg, int change, bool preview, Error *e, const char *user = nullptr,
                                        const char *client = nullptr, ViewMap *map = nullptr) {
        args = Bundle(PB_WRITE, e);
        if (e->Test()) return nullptr;
        StrRef a(arg);
        args->SetArg(&a, 9, e);
        if (e->Test()) return nullptr;
        const StrRef u(user ? user : ""), c(client ? client : "");
        return std::make_unique<DmTangentData>(*args, change, preview, user ? &u : nullptr, client ? &c : nullptr, map,
                                               e);
    }
    // "tangent [-n] -c change arg": the messages, then the writes.
    std::vector<std::string> Tangent(const char *arg, int change, bool preview, std::string *error, int failAt = 0) {
        Error e;
        std::vector<std::string> lines;
        std::unique_ptr<DmTangentData> t = Plan(arg, change, preview, &e);
        if (t && !e.Test()) {
            while (const DmpTangentResult *r = t->Next()) {
                Error m;
                if (t->BranchedMessage(*r, &m)) lines.push_back(ErrorText(m));
                m.Clear();
                if (t->RelocatedMessage(*r, &m)) lines.push_back(ErrorText(m));
            }
            t->failAtWrite = failAt;
            t->Execute(!preview, false, &e);
            if (!e.Test()) lines.push_back(std::to_string(t->ChangeCount()) + " " + t->TangentPath().Text());
        }
        *error = e.Test() ? ErrorText(e) : "";
        return lines;
    }
    std::vector<std::string> Rows(int t) { return DmTableRows(*dm, t); }
    // The rows of a table that begin with prefix.
    std::vector<std::string> Rows(int t, const std::string &prefix) {
        std::vector<std::string> out;
        for (const std::string &r : Rows(t))
            if (r.rfind(prefix, 0) == 0) out.push_back(r);
        return out;
    }
};

struct TangentTest : ::testing::Test, TangentBed {};

TEST_F(TangentTest, HistoryFromTheChangeMovesToTheTangent) {
    FiveRevisions();
    AddClient("ws2", "/home/ws2", {"//depot/... //ws2/..."});
    DmrWorking w;
    DmTestWorking(w, "ws2", "//ws2/a.c", "//depot/a.c", 0, Edit);
    w.WOhrev = w.WOwrev = 5;
    DmPutRow(*dm, TBL_WORKING, &w);
    Lock("//depot/a.c", "ws2", "bob");
    Have("//ws2/a.c", "//depot/a.c", 5);
    // Another workspace only synced: to #5, a moved revision, and to #3.
    AddClient("ws3", "/home/ws3", {"//depot/... //ws3/..."});
    Have("//ws3/a.c", "//depot/a.c", 5);
    AddClient("ws4", "/home/ws4", {"//depot/... //ws4/..."});
    Have("//ws4/a.c", "//depot/a.c", 3);

    std::string error;
    std::vector<std::string> lines = Tangent("//depot/a.c", 4, false, &error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(lines, (std::vector<std::string>{"//depot/a.c#3 - branched to tangent",
                                               "//depot/a.c#4,#5 - relocated to tangent", "2 //tangent/000001/..."}));

    // #4 and #5 keep their numbers, changes and archives; #3 is copied.
    std::vector<std::string> moved = Rows(TBL_REV, "//tangent/000001/depot/a.c ");
    ASSERT_EQ(moved.size(), 3u);
    EXPECT_EQ(moved[0].rfind("//tangent/000001/depot/a.c 5 0 1 5 ", 0), 0u) << moved[0];
    EXPECT_NE(moved[0].find(" //depot/a.c 1.5 "), std::string::npos) << moved[0];
    EXPECT_EQ(moved[1].rfind("//tangent/000001/depot/a.c 4 0 1 4 ", 0), 0u) << moved[1];
    EXPECT_NE(moved[1].find(" //depot/a.c 1.4 "), std::string::npos) << moved[1];
    EXPECT_EQ(moved[2].rfind("//tangent/000001/depot/a.c 3 0 3 0 ", 0), 0u) << moved[2];
    EXPECT_NE(moved[2].find(" //depot/a.c 1.3 "), std::string::npos) << moved[2];
    EXPECT_EQ(Rows(TBL_REV, "//depot/a.c ").size(), 3u);
    EXPECT_EQ(Rows(TBL_REVCX).size(), 5u);
    EXPECT_EQ(Rows(TBL_REVCX, "4 //tangent/000001/depot/a.c 4").size(), 1u);

    std::vector<std::string> heads = Rows(TBL_REVHX);
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_EQ(heads[0].rfind("//depot/a.c 3 ", 0), 0u) << heads[0];
    EXPECT_EQ(heads[1].rfind("//tangent/000001/depot/a.c 5 ", 0), 0u) << heads[1];

    // The branch copy's records; the archives the tangent shares.
    EXPECT_EQ(Rows(TBL_INTEGED), (std::vector<std::string>{"//depot/a.c //tangent/000001/depot/a.c 2 3 0 3 3 3",
                                                           "//tangent/000001/depot/a.c //depot/a.c 0 3 2 3 2 3"}));
    EXPECT_EQ(Rows(TBL_ARCHMAP), std::vector<std::string>{"//depot/a.c //tangent/000001/depot/a.c"});

    // ws2's opened file, its lock and its have row follow the revision.
    std::vector<std::string> work = Rows(TBL_WORKING);
    ASSERT_EQ(work.size(), 1u);
    EXPECT_EQ(work[0].rfind("//ws2/a.c //tangent/000001/depot/a.c ws2 ", 0), 0u) << work[0];
    EXPECT_EQ(Rows(TBL_LOCKS, "//tangent/000001/depot/a.c ws2 ").size(), 1u);
    EXPECT_EQ(Rows(TBL_LOCKS).size(), 1u);
    // ws3's row at #5 goes, so its next sync brings #3; ws4's stays.
    EXPECT_EQ(Rows(TBL_HAVE),
              (std::vector<std::string>{"//ws2/a.c //tangent/000001/depot/a.c 5 0 0", "//ws4/a.c //depot/a.c 3 0 0"}));

    // The next tangent is numbered 000002.
    Start("ws", "/home/ws");
    Change(6, 6);
    File("//depot/b.c", 1, Add, 6);
    lines = Tangent("//depot/b.c", 6, false, &error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(lines, (std::vector<std::string>{"//depot/b.c#1 - relocated to tangent", "1 //tangent/000002/..."}));
    // Every revision of b.c moved: no head, no branch copy.
    EXPECT_TRUE(Rows(TBL_REVHX, "//depot/b.c ").empty());
    EXPECT_TRUE(Rows(TBL_REV, "//depot/b.c ").empty());
    EXPECT_EQ(Rows(TBL_REV, "//tangent/000002/").size(), 1u);

    // History already in a tangent stays there.
    lines = Tangent("//tangent/...", 1, false, &error);
    EXPECT_EQ(error, "Can't create a tangent of //tangent/000001/depot/a.c because it is in a tangent.");
}

TEST_F(TangentTest, PreviewMakesTheDepotAndNothingElse) {
    FiveRevisions();
    auto before = Dump(Dumped);
    std::string error;
    std::vector<std::string> lines = Tangent("//depot/...", 4, true, &error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(lines, (std::vector<std::string>{"//depot/a.c#3 - branched to tangent",
                                               "//depot/a.c#4,#5 - relocated to tangent", "2 //tangent/000001/..."}));
    EXPECT_EQ(Dump(Dumped), before);
    EXPECT_EQ(Rows(TBL_DEPOT, "tangent ").size(), 1u);
    EXPECT_EQ(Rows(TBL_DOMAIN, "tangent 100 ").size(), 1u);
}

TEST_F(TangentTest, DeletedBaseGoesBackToTheDeleteIndex) {
    Change(1, 1);
    File("//depot/d.c", 1, Add, 1);
    File("//depot/d.c", 2, Delete, 1);
    Change(4, 4);
    File("//depot/d.c", 3, Add, 4);
    std::string error;
    EXPECT_EQ(Tangent("//depot/d.c", 4, false, &error),
              (std::vector<std::string>{"//depot/d.c#3 - relocated to tangent", "1 //tangent/000001/..."}));
    ASSERT_EQ(error, "");
    EXPECT_TRUE(Rows(TBL_REVHX, "//depot/d.c ").empty());
    EXPECT_EQ(Rows(TBL_REVDX, "//depot/d.c 2 ").size(), 1u);
    EXPECT_TRUE(Rows(TBL_INTEGED).empty());
}

TEST_F(TangentTest, TaskStreamRevisionIsRefused) {
    Change(1, 1);
    DmrRev r = File("//depot/a.c", 1, Add, 1);
    r.REalazy = 0x4;
    DmPutRow(*dm, TBL_REV, &r);
    std::string error;
    Tangent("//depot/a.c", 1, false, &error);
    EXPECT_EQ(error, "Can't create a tangent of //depot/a.c because it is in a task stream.");
}

// A branch made from the file's base revision moves with both its sides.
TEST_F(TangentTest, RecordFromTheBranchBaseMovesBothSides) {
    FiveRevisions();
    Change(6, 6);
    File("//depot/c.c", 1, Branch, 6);
    Integ("//depot/c.c", "//depot/a.c", 0, 3, 0, 1, HowBranchFrom, HowBranchInto, 6);
    std::string error;
    Tangent("//depot/...", 4, false, &error);
    ASSERT_EQ(error, "");
    for (const std::string &row : Rows(TBL_INTEGED)) EXPECT_EQ(row.find("//depot/c.c"), std::string::npos) << row;
    EXPECT_EQ(Rows(TBL_INTEGED, "//tangent/000001/depot/c.c //tangent/000001/depot/a.c 0 3 0 1 2 6").size(), 1u);
    EXPECT_EQ(Rows(TBL_INTEGED, "//tangent/000001/depot/a.c //tangent/000001/depot/c.c 0 1 0 3 3 6").size(), 1u);
}

// A submit between the plan and Execute: Execute refuses and writes
// nothing. A write failing at any point takes the others back.
TEST_F(TangentTest, ExecuteWritesWholeOrNothing) {
    FiveRevisions();
    Error e;
    std::unique_ptr<DmTangentData> t = Plan("//depot/a.c", 4, false, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    Change(6, 6);
    File("//depot/a.c", 6, Edit, 6);
    auto before = Dump(Dumped);
    t->Execute(true, false, &e);
    EXPECT_EQ(ErrorText(e), "Internal error: //depot/a.c changed since the tangent was planned");
    EXPECT_EQ(Dump(Dumped), before);

    int writes = 0;
    for (int failAt = 1;; failAt++) {
        TangentBed b;
        b.FiveRevisions();
        b.AddClient("ws2", "/home/ws2", {"//depot/... //ws2/..."});
        b.Have("//ws2/a.c", "//depot/a.c", 5);
        auto start = b.Dump(Dumped);
        std::string error;
        b.Tangent("//depot/a.c", 4, false, &error, failAt);
        if (error.empty()) break;
        EXPECT_EQ(error, "write failed (injected)") << failAt;
        // The tangent number was taken when planning.
        auto after = b.Dump(Dumped);
        after.erase(TBL_COUNTERS);
        start.erase(TBL_COUNTERS);
        EXPECT_EQ(after, start) << failAt;
        writes = failAt;
    }
    EXPECT_GE(writes, 12);
}

// The fetch form (a fetch's conflicting changes): only the changes of the
// fetching user and client move, and only the history above the newest
// revision someone else made; a map limits the files.
TEST_F(TangentTest, FetchFormMovesOnlyTheUsersOwnChanges) {
    struct Case {
        const char *what;
        bool mapped;   // the map names b.c and c.c only
        std::vector<std::string> moved;
    } cases[] = {
        {"all files", false, {"//depot/a.c 5", "//depot/b.c 1"}},
        {"within the map", true, {"//depot/b.c 1"}},
    };
    for (const Case &k : cases) {
        TangentBed b;
        for (int n = 1; n <= 5; n++) {
            b.Change(n, n, n == 4 ? "bob" : "alice", n == 4 ? "ws2" : "ws");
            b.File("//depot/a.c", n, n == 1 ? Add : Edit, n);
        }
        b.Change(6, 6, "alice", "ws");
        b.File("//depot/b.c", 1, Add, 6);
        b.Change(7, 7, "alice", "other");
        b.File("//depot/c.c", 1, Add, 7);
        ViewMap map;
        map.Insert("//depot/b.c", "//depot/b.c");
        map.Insert("//depot/c.c", "//depot/c.c");
        Error e;
        std::unique_ptr<DmTangentData> t =
            b.Plan("//depot/...", 3, false, &e, "alice", "ws", k.mapped ? &map : nullptr);
        ASSERT_FALSE(e.Test()) << k.what << ErrorText(e);
        std::vector<std::string> moved;
        for (const DmpTangentRev &m : t->Moved())
            moved.push_back(std::string(m.old.REdfile.Text()) + " " + std::to_string(m.old.RErev));
        EXPECT_EQ(moved, k.moved) << k.what;
        t->Execute(true, false, &e);
        ASSERT_FALSE(e.Test()) << k.what << ErrorText(e);
        // Bob's #4 stays the head of a.c; the other client's c.c stays.
        EXPECT_EQ(b.Rows(TBL_REV, "//depot/a.c ").size(), k.mapped ? 5u : 4u) << k.what;
        EXPECT_EQ(b.Rows(TBL_REV, "//depot/c.c ").size(), 1u) << k.what;
    }
}

}   // namespace
