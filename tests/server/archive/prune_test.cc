// prune through q9d: a release or development stream loses the files that
// were only branched (or, with -d, only branched and merged down) there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/scratch.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/task_helper.h"

using kit::RunResult;

namespace {

// //s/main with a.txt, b.txt, c.txt and d.txt; //s/rel (release) and
// //s/dev (development) populated from it; a virtual and a task stream.
struct PruneTest : TaskStreamTest {
    ScratchDir relWs{"q9rel"};
    TestClient r;

    void SetUp() override {
        TaskStreamTest::SetUp();
        if (HasFatalFailure()) return;
        Stream("//s/rel", "release", "//s/main");
        Stream("//s/dev", "development", "//s/main");
        Stream("//s/virt", "virtual", "//s/main");
        for (const char *f : {"a.txt", "b.txt", "c.txt", "d.txt"}) mainWs.Write(f, std::string(f) + "\n");
        ASSERT_TRUE(c.Run("user-add", {}, {"a.txt", "b.txt", "c.txt", "d.txt"}).Released());
        ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "main"}).HasMessage("submitted."));
        for (const char *s : {"//s/rel", "//s/dev"}) {
            RunResult p = c.Run("user-populate", {}, {"-S", s});
            ASSERT_TRUE(p.HasMessage("4 files branched")) << p.AllText();
        }
        StreamClient("rel-ws", "//s/rel", relWs);
        ASSERT_TRUE(Spawn(r));
        r.SetWorkspace(relWs.Dir());
        r.SetVar("client", "rel-ws");
        ASSERT_TRUE(r.Run("user-sync", {}, {}).Released());
    }
    std::vector<std::string> Files(const std::string &prefix) {
        std::vector<std::string> out;
        for (const std::string &f : Revs(TBL_REV, prefix)) out.push_back(f);
        return out;
    }
    std::string Prune(TestClient &cl, const std::vector<std::string> &args) {
        cl.UnsetVar("tag");
        RunResult res = cl.Run("user-prune", {}, args);
        std::string all;
        for (const kit::ClientMessage &m : res.messages) all += (all.empty() ? "" : "\n") + m.Text();
        return all;
    }
};

TEST_F(PruneTest, ReleaseStreamKeepsOnlyWhatWasEditedThere) {
    // b.txt edited in the release stream; a.txt opened there at #1.
    ASSERT_TRUE(r.Run("user-edit", {}, {"b.txt"}).Released());
    relWs.Write("b.txt", "changed\n");
    ASSERT_TRUE(r.Run("user-submit", {}, {"-d", "fix"}).HasMessage("submitted."));
    ASSERT_TRUE(r.Run("user-edit", {}, {"a.txt", "b.txt"}).Released());

    std::string preview = Prune(c, {"-S", "//s/rel"});
    EXPECT_NE(preview.find("Would delete "), std::string::npos) << preview;
    EXPECT_NE(preview.find("This was report mode."), std::string::npos) << preview;
    ASSERT_EQ(Files("//s/rel/").size(), 5u);

    std::string done = Prune(c, {"-y", "-S", "//s/rel"});
    EXPECT_NE(done.find("Deleted "), std::string::npos) << done;
    EXPECT_EQ(Files("//s/rel/"), (std::vector<std::string>{"//s/rel/b.txt#2", "//s/rel/b.txt#1"})) << done;
    // The opened row of the kept file stays; that of a pruned file goes.
    std::vector<std::string> opened;
    for (const DmrWorking &w : Rows<DmrWorking>(TBL_WORKING)) opened.push_back(S(w.WOdfile));
    EXPECT_EQ(opened, std::vector<std::string>{"//s/rel/b.txt"});
    // The mainline's archives are untouched: prune never purges.
    EXPECT_EQ(Files("//s/main/").size(), 4u);
    for (const char *f : {"a.txt", "c.txt", "d.txt"})
        EXPECT_TRUE(PathExists(root.Path(std::string("s/main/") + f + ",v"))) << f;
}

TEST_F(PruneTest, DeepPruneKeepsEditedIntegratedAndTwoSourceFiles) {
    // a.txt: branched, then copied down again from the mainline (#2).
    DmrRev a2;
    for (const DmrRev &rv : Rows<DmrRev>(TBL_REV))
        if (S(rv.REdfile) == "//s/dev/a.txt") a2 = rv;
    a2.RErev = 2;
    a2.REaction = ActInteg;
    PutRow(TBL_REV, &a2);
    DmrInteged down;
    down.INtfile.Set("//s/dev/a.txt");
    down.INffile.Set("//s/main/a.txt");
    down.INsfrev = 0;
    down.INefrev = 1;
    down.INstrev = 1;
    down.INetrev = 2;
    down.INhow = HowCopyFrom;
    PutRow(TBL_INTEGED, &down);
    // b.txt edited; c.txt's #1 an integrate; d.txt copied from a second
    // source too.
    DmrRev b2, c1;
    for (const DmrRev &rv : Rows<DmrRev>(TBL_REV)) {
        if (S(rv.REdfile) == "//s/dev/b.txt") b2 = rv;
        if (S(rv.REdfile) == "//s/dev/c.txt") c1 = rv;
    }
    b2.RErev = 2;
    b2.REaction = ActEdit;
    PutRow(TBL_REV, &b2);
    c1.REaction = ActInteg;
    PutRow(TBL_REV, &c1);
    DmrInteged other = down;
    other.INtfile.Set("//s/dev/d.txt");
    other.INffile.Set("//s/main/b.txt");
    PutRow(TBL_INTEGED, &other);

    std::string done = Prune(c, {"-y", "-d", "-S", "//s/dev"});
    EXPECT_NE(done.find("Deleted "), std::string::npos) << done;
    EXPECT_EQ(Files("//s/dev/"),
              (std::vector<std::string>{"//s/dev/b.txt#2", "//s/dev/b.txt#1", "//s/dev/c.txt#1", "//s/dev/d.txt#1"}))
        << done;
}

TEST_F(PruneTest, RefusalsTable) {
    TestClient bob;
    ASSERT_TRUE(Spawn(bob));
    bob.SetVar("user", "bob");
    struct Case {
        TestClient *who;
        std::vector<std::string> args;
        std::string lines;
    };
    const std::vector<Case> cases = {
        {&c, {"-S", "//s/main"}, "Can't perform this operation on a mainline stream."},
        {&c, {"-S", "//s/virt"}, "Can't perform this operation on a virtual stream."},
        {&c, {"-S", "//s/task"}, "Can't perform this operation on a task stream."},
        {&bob, {"-y", "-S", "//s/rel"}, "Stream '//s/rel' is owned by user 'tester'."},
        {&c, {"-y"}, "Usage: prune -d [ -y ] -S stream"},
        {&c, {"-y", "-S", "//s/rel", "//s/rel/a.txt"}, "Usage: prune -d [ -y ] -S stream\nUnexpected arguments."},
    };
    for (const Case &k : cases) EXPECT_EQ(Prune(*k.who, k.args), k.lines) << k.args.back();
    EXPECT_EQ(Files("//s/rel/").size(), 4u);

    Config("any", "run.prune.allow", "0");
    TestClient d;
    ASSERT_TRUE(Spawn(d));
    EXPECT_EQ(Prune(d, {"-y", "-S", "//s/rel"}), "Operation 'prune' disabled on this server.");
    EXPECT_EQ(Files("//s/rel/").size(), 4u);
}

}   // namespace
