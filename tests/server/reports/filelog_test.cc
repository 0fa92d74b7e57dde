// filelog and cstat through q9d on depots built by real submits and
// populates; merge, copy, undo and damaged records are written straight
// into db.integed as a replayed journal would leave them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "schema/schemas.h"
#include "tests/server/files_helper.h"

using kit::RunResult;

namespace {

struct FilelogTest : ReportServer {
    void Edit(const char *name, const std::string &text, const char *desc) {
        Ok(c.Run("user-edit", {}, {name}));
        chmod(ws.Path(name).c_str(), 0644);
        ws.Write(name, text);
        Ok(c.Run("user-submit", {}, {"-d", desc}));
    }
    // Both rows of one integration: the target's and the source's.
    void Integ(const char *to, const char *from, int sfrev, int efrev, int strev, int etrev, DmIntegHow how,
               int change) {
        DmrInteged i;
        i.INtfile.Set(to);
        i.INffile.Set(from);
        i.INsfrev = sfrev;
        i.INefrev = efrev;
        i.INstrev = strev;
        i.INetrev = etrev;
        i.INhow = how;
        i.INchange = change;
        PutRow(TBL_INTEGED, &i);
    }
    // The chain: a.c #1-#3; b.c branched from a.c#3 and edited; c.c
    // branched from b.c#1, then given a copy of b.c#2.
    void Chain() {
        ws.Write("a.c", "a1\n");
        Ok(c.Run("user-add", {}, {"a.c"}));
        Ok(c.Run("user-submit", {}, {"-d", "a one"}));
        Edit("a.c", "a2\n", "a two");
        Edit("a.c", "a3\n", "a three");
        Ok(c.Run("user-populate", {}, {"//depot/a.c", "//depot/b.c"}));
        Ok(c.Run("user-populate", {}, {"//depot/b.c", "//depot/c.c"}));
        Ok(c.Run("user-sync", {}, {}));
        Edit("b.c", "b2\n", "b two");
        Edit("c.c", "b2\n", "copy b");
        Integ("//depot/c.c", "//depot/b.c", 1, 2, 1, 2, HowCopyFrom, 7);
        Integ("//depot/b.c", "//depot/c.c", 1, 2, 1, 2, HowCopyInto, 7);
    }
    // "file#rev" of every revision listed, in order, one per tagged
    // record's revisions.
    std::vector<std::string> Listed(const RunResult &r) {
        std::vector<std::string> out;
        for (const kit::TaggedRecord &rec : r.records)
            for (int n = 0; rec.Get("rev" + std::to_string(n)); n++)
                out.push_back(rec.Value("depotFile").substr(8) + "#" + rec.Value("rev" + std::to_string(n)));
        return out;
    }
    RunResult Tagged(const std::vector<std::string> &args) { return c.Run("user-filelog", {{"tag", ""}}, args); }
    RunResult AtLevel(int level, const std::vector<std::string> &args) {
        kit::TestClient other;
        other.SetLevel(level);
        if (!Spawn(other)) return RunResult();
        return other.Run("user-filelog", {{"tag", ""}}, args);
    }
};

using V = std::vector<std::string>;

TEST_F(FilelogTest, FollowingTheChain) {
    Chain();
    struct Case {
        V args;
        V listed;
    } cases[] = {
        {{"//depot/c.c"}, {"c.c#2", "c.c#1"}},
        {{"-i", "//depot/c.c"}, {"c.c#2", "c.c#1", "b.c#1", "a.c#3", "a.c#2", "a.c#1"}},
        // Content history stops at the copy and follows it.
        {{"-h", "//depot/c.c"}, {"c.c#2", "b.c#2", "b.c#1", "a.c#3", "a.c#2", "a.c#1"}},
        {{"-m", "2", "-i", "//depot/c.c"}, {"c.c#2", "c.c#1"}},
        {{"-m", "two", "//depot/a.c"}, {"a.c#3", "a.c#2", "a.c#1"}},
        {{"//depot/a.c#2"}, {"a.c#2", "a.c#1"}},
    };
    for (const Case &k : cases) {
        RunResult r = Tagged(k.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_EQ(Listed(r), k.listed) << k.args[0];
    }
    // An older client counts the maximum per file of the chain.
    EXPECT_EQ(Listed(AtLevel(64, {"-m", "2", "-i", "//depot/c.c"})), (V{"c.c#2", "c.c#1", "b.c#1", "a.c#3", "a.c#2"}));
    EXPECT_EQ(Listed(AtLevel(65, {"-m", "2", "-i", "//depot/c.c"})), (V{"c.c#2", "c.c#1"}));

    // The integration variables, named exactly.
    RunResult t = Tagged({"//depot/c.c"});
    ASSERT_EQ(t.records.size(), 1u);
    const kit::TaggedRecord &rec = t.records[0];
    EXPECT_EQ(rec.Value("how0,0"), "copy from");
    EXPECT_EQ(rec.Value("file0,0"), "//depot/b.c");
    EXPECT_EQ(rec.Value("srev0,0"), "#1");
    EXPECT_EQ(rec.Value("erev0,0"), "#2");
    EXPECT_EQ(rec.Value("how1,0"), "branch from");
    EXPECT_EQ(rec.Value("file1,0"), "//depot/b.c");
    // White space runs become one blank.
    EXPECT_EQ(rec.Value("desc0"), "copy b ");
    EXPECT_EQ(rec.Value("user1"), "tester");
    EXPECT_EQ(rec.Value("action1"), "branch");

    // -s drops what a revision gave to other files.
    auto hows = [&](const RunResult &r) {
        std::set<std::string> out;
        for (const kit::TaggedRecord &x : r.records)
            for (const auto &kv : x.vars)
                if (kv.first.rfind("how", 0) == 0) out.insert(kv.second);
        return out;
    };
    EXPECT_EQ(hows(Tagged({"//depot/b.c"})), (std::set<std::string>{"branch from", "branch into", "copy into"}));
    EXPECT_EQ(hows(Tagged({"-s", "//depot/b.c"})), (std::set<std::string>{"branch from"}));
}

TEST_F(FilelogTest, TextLinesAndChangeArgument) {
    Chain();
    RunResult r = Untagged("user-filelog", {"//depot/b.c"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    std::string day = Lines(r).substr(Lines(r).find(" on ") + 4, 10);
    EXPECT_EQ(Lines(r),
              "//depot/b.c\n"
              "#2 change 6 edit on " +
                  day +
                  " by tester@t-ws (text) 'b two '\n"
                  "copy into //depot/c.c#2\n"
                  "#1 change 4 branch on " +
                  day +
                  " by tester@t-ws (text) 'Populate //depot/a.c //depot/b.'\n"
                  "branch from //depot/a.c#1,#3\n"
                  "branch into //depot/c.c#1")
        << Lines(r);
    // -c lists the files of a change, each from the change's revision.
    RunResult ch = Tagged({"-c", "2", "//depot/..."});
    EXPECT_EQ(Listed(ch), (V{"a.c#2", "a.c#1"}));
    // The first argument names nothing; the second is still listed.
    RunResult two = c.Run("user-filelog", {{"tag", ""}}, {"//depot/nosuch", "//depot/a.c"});
    ASSERT_TRUE(two.Released()) << two.Describe();
    EXPECT_TRUE(two.HasMessage("//depot/nosuch - no such file(s).")) << two.Describe();
    EXPECT_EQ(Listed(two), (V{"a.c#3", "a.c#2", "a.c#1"}));
    EXPECT_TRUE(Untagged("user-filelog", {}).HasMessage("Missing/wrong number of arguments."));
    EXPECT_TRUE(Untagged("user-filelog", {"-c", "x1", "a.c"}).HasMessage("Invalid changelist number 'x1'."));
}

// Every listed revision of a plain history is one its archive holds, and
// the text RCS gives for it is what print gives.
TEST_F(FilelogTest, RevisionsAgreeWithTheArchive) {
    Chain();
    for (const char *file : {"//depot/a.c", "//depot/b.c"}) {
        RunResult r = Tagged({file});
        std::vector<DmrRev> revs = Rows<DmrRev>(TBL_REV);
        for (const std::string &listed : Listed(r)) {
            std::string path = "//depot/" + listed.substr(0, listed.find('#'));
            int rev = std::stoi(listed.substr(listed.find('#') + 1));
            const DmrRev *row = nullptr;
            for (const DmrRev &x : revs)
                if (path == x.REdfile.Text() && x.RErev == rev) row = &x;
            ASSERT_NE(row, nullptr) << listed;
            std::string rcs = "'" + root.Path(std::string(row->REafile.Text() + 2) + ",v") + "'";
            EXPECT_NE(Shell("rlog " + rcs).find("revision " + std::string(row->REarev.Text()) + "\n"),
                      std::string::npos)
                << listed;
            std::string co = Shell(std::string("co -q -p") + row->REarev.Text() + " " + rcs + " 2>/dev/null");
            RunResult p = c.Run("user-print", {}, {"-q", path + "#" + std::to_string(rev)});
            std::string printed;
            for (const std::string &t : p.texts) printed += t;
            EXPECT_EQ(co, printed) << listed;
            EXPECT_FALSE(co.empty());
        }
    }
}

TEST_F(FilelogTest, UndoAndCycles) {
    Chain();
    // An undo within one file is listed, not followed.
    Integ("//depot/a.c", "//depot/a.c", 0, 1, 2, 3, HowMovedFromUndid, 3);
    RunResult u = Tagged({"//depot/a.c"});
    EXPECT_EQ(Listed(u), (V{"a.c#3", "a.c#2", "a.c#1"}));
    ASSERT_EQ(u.records.size(), 1u);
    EXPECT_EQ(u.records[0].Value("how0,0"), "moved from");
    EXPECT_EQ(u.records[0].Value("how0,1"), "undid");

    // Damaged records that make a cycle: x.c from y.c and y.c from x.c.
    ws.Write("x.c", "x\n");
    ws.Write("y.c", "y\n");
    Ok(c.Run("user-add", {}, {"x.c", "y.c"}));
    Ok(c.Run("user-submit", {}, {"-d", "xy"}));
    Integ("//depot/x.c", "//depot/y.c", 0, 1, 0, 1, HowBranchFrom, 8);
    Integ("//depot/y.c", "//depot/x.c", 0, 1, 0, 1, HowBranchFrom, 8);
    RunResult cyc = Tagged({"-i", "//depot/x.c"});
    ASSERT_TRUE(cyc.Released()) << cyc.Describe();
    EXPECT_EQ(Listed(cyc), (V{"x.c#1", "y.c#1"}));
}

TEST_F(FilelogTest, ResultLimitEndsTheCommand) {
    ws.Write("l.c", "0\n");
    Ok(c.Run("user-add", {}, {"l.c"}));
    Ok(c.Run("user-submit", {}, {"-d", "0"}));
    for (int i = 1; i < 20; i++) Edit("l.c", std::to_string(i) + "\n", "n");
    c.QueueForm("Group: g\nMaxResults: 5\nUsers:\n\ttester\n");
    Ok(c.Run("user-group", {}, {"-i"}));
    RunResult r = Tagged({"-i", "//depot/l.c"});
    EXPECT_TRUE(r.HasMessage("Request too large (over 5)")) << r.Describe();
    EXPECT_EQ(r.WorstSeverity(), 3) << r.Describe();
    EXPECT_TRUE(r.records.empty());
}

struct CstatTest : FilelogTest {
    // change -> state, and the changes "have" and "changes" imply.
    std::map<std::string, std::string> Cstat(const V &args) {
        std::map<std::string, std::string> out;
        RunResult r = c.Run("user-cstat", {{"tag", ""}}, args);
        EXPECT_TRUE(r.Released()) << r.Describe();
        for (const kit::TaggedRecord &rec : r.records) out[rec.Value("change")] = rec.Value("status");
        return out;
    }
    // The changes of the revisions the client has, from "have" and
    // "fstat".
    std::set<std::string> HaveChanges() {
        std::set<std::string> out;
        RunResult h = c.Run("user-have", {{"tag", ""}}, {});
        for (const kit::TaggedRecord &rec : h.records) {
            RunResult f =
                c.Run("user-changes", {{"tag", ""}}, {"-m", "1", rec.Value("depotFile") + "#" + rec.Value("haveRev")});
            for (const kit::TaggedRecord &ch : f.records) out.insert(ch.Value("change"));
        }
        return out;
    }
    static std::set<std::string> Having(const std::map<std::string, std::string> &m) {
        std::set<std::string> out;
        for (const auto &kv : m)
            if (kv.second == "have") out.insert(kv.first);
        return out;
    }
};

TEST_F(CstatTest, HaveNeedAndPartial) {
    ws.Write("p.c", "p1\n");
    ws.Write("q.c", "q1\n");
    Ok(c.Run("user-add", {}, {"p.c", "q.c"}));
    Ok(c.Run("user-submit", {}, {"-d", "one"}));
    Ok(c.Run("user-edit", {}, {"p.c", "q.c"}));
    chmod(ws.Path("p.c").c_str(), 0644);
    chmod(ws.Path("q.c").c_str(), 0644);
    ws.Write("p.c", "p2\n");
    ws.Write("q.c", "q2\n");
    Ok(c.Run("user-submit", {}, {"-d", "two"}));
    using M = std::map<std::string, std::string>;
    EXPECT_EQ(Cstat({}), (M{{"2", "have"}}));
    EXPECT_EQ(Having(Cstat({})), HaveChanges());

    // One file back at #1: change 2 is partly had.
    Ok(c.Run("user-sync", {}, {"p.c#1"}));
    EXPECT_EQ(Cstat({}), (M{{"1", "have"}, {"2", "partial"}}));
    EXPECT_EQ(Cstat({"p.c"}), (M{{"1", "have"}, {"2", "need"}}));
    EXPECT_EQ(Having(Cstat({"p.c"})), (std::set<std::string>{"1"}));
    // Both back: change 2 is needed.
    Ok(c.Run("user-sync", {}, {"q.c#1"}));
    EXPECT_EQ(Cstat({}), (M{{"1", "have"}, {"2", "need"}}));
    EXPECT_EQ(Having(Cstat({})), HaveChanges());

    // A deleted head the client does not have counts as had.
    Ok(c.Run("user-sync", {}, {}));
    Ok(c.Run("user-delete", {}, {"q.c"}));
    Ok(c.Run("user-submit", {}, {"-d", "gone"}));
    EXPECT_EQ(Cstat({"q.c"}), (M{{"3", "have"}}));
    EXPECT_EQ(Cstat({}), (M{{"2", "have"}, {"3", "have"}}));
    RunResult none = Untagged("user-cstat", {"//depot/nosuch"});
    EXPECT_TRUE(none.HasMessage("//depot/nosuch - no such file(s).")) << none.Describe();
}

}   // namespace

namespace {

TEST_F(FilelogTest, DescriptionsPathsAndPromotedSources) {
    Chain();
    Edit("a.c", "a4\n", "four\nsecond line of four\n");
    RunResult l = Untagged("user-filelog", {"-l", "-m", "1", "//depot/a.c"});
    std::string lines = Lines(l);
    EXPECT_NE(lines.find(" by tester@t-ws (text)\n\n\tfour\n\tsecond line of four"), std::string::npos) << lines;
    RunResult tl = Tagged({"-L", "-m", "1", "//depot/a.c"});
    ASSERT_EQ(tl.records.size(), 1u);
    EXPECT_EQ(tl.records[0].Value("desc0"), "four\nsecond line of four\n");
    EXPECT_EQ(Tagged({"-m", "1", "//depot/a.c"}).records[0].Value("desc0"), "four second line of four ");
    // -t adds the time of day.
    std::string t = Lines(Untagged("user-filelog", {"-t", "-m", "1", "//depot/a.c"}));
    EXPECT_NE(t.find(":"), std::string::npos) << t;
    EXPECT_EQ(t.find(" on ") + 4 + 19, t.find(" by ")) << t;

    // A workspace path is read through the client's have list.
    EXPECT_EQ(Listed(Tagged({ws.Path("a.c")})), (V{"a.c#4", "a.c#3", "a.c#2", "a.c#1"}));
    EXPECT_EQ(Lines(Untagged("user-filelog", {"//t-ws/none.c"})), "//t-ws/none.c - file(s) not on client.");

    // -p with -h: a copy whose source revision is sparse is not followed;
    // the branch below it is.
    std::vector<DmrRev> revs = Rows<DmrRev>(TBL_REV);
    for (DmrRev r : revs)
        if (r.REdfile == "//depot/b.c" && r.RErev == 2) {
            r.REalazy |= 0x2;
            PutRow(TBL_REV, &r);
        }
    EXPECT_EQ(Listed(Tagged({"-h", "-p", "//depot/c.c"})), (V{"c.c#2", "c.c#1", "b.c#1", "a.c#3", "a.c#2", "a.c#1"}));
    EXPECT_EQ(Listed(Tagged({"-h", "//depot/c.c"})), (V{"c.c#2", "b.c#2", "b.c#1", "a.c#3", "a.c#2", "a.c#1"}));
    // -p alone changes nothing; nor with -i, whose branch source is
    // followed however sparse it is.
    EXPECT_EQ(Listed(Tagged({"-p", "//depot/c.c"})), Listed(Tagged({"//depot/c.c"})));
    for (DmrRev r : revs)
        if (r.REdfile == "//depot/b.c" && r.RErev == 1) {
            r.REalazy |= 0x2;
            PutRow(TBL_REV, &r);
        }
    EXPECT_EQ(Listed(Tagged({"-i", "-p", "//depot/c.c"})), (V{"c.c#2", "c.c#1", "b.c#1", "a.c#3", "a.c#2", "a.c#1"}));
    EXPECT_EQ(Listed(Tagged({"-i", "//depot/c.c"})), Listed(Tagged({"-i", "-p", "//depot/c.c"})));
}

}   // namespace
