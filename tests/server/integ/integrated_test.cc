// integrated through q9d and the test client: the integration records of
// files as tagged rows and as text lines, with a branch view either way,
// protections on both files, the snapshot under lockless reads, and the
// closing warning of an argument without records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/errortext.h"
#include "kit/scratch.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/form_helper.h"

using kit::RunResult;

namespace {

// Records come from two sources: real commands, which leave a row under each of the two files, and
// Record, which writes one row directly. Rows and Text turn the output into one string, so the
// order of the rows is checked as well as their content.
struct IntegratedTest : FormServer {
    ScratchDir ws{"q9integed"};

    void SetUp() override {
        FormServer::SetUp();
        if (HasFatalFailure()) return;
        // The how words of moves and undos need a newer client.
        c.ProtocolVars().push_back({"api", "82"});
        c.SetWorkspace(ws.Dir());
        c.SetVar("client", "t-ws");
        c.QueueForm("Client: t-ws\nRoot: " + ws.Dir() + "\nView:\n\t//depot/... //t-ws/...\n");
        Ok(c.Run("user-client", {}, {"-i"}));
    }

    void Ok(const RunResult &r) {
        ASSERT_TRUE(r.Released()) << r.Describe();
        ASSERT_LT(r.WorstSeverity(), 2) << r.Describe();
    }
    void Add(const std::string &name, const std::string &content) {
        ShellOutput("mkdir -p $(dirname " + ws.Path(name) + ")");
        ws.Write(name, content);
        Ok(c.Run("user-add", {}, {name}));
    }
    void Submit(const std::string &desc) {
        RunResult r = c.Run("user-submit", {}, {"-d", desc});
        ASSERT_TRUE(r.HasMessage("submitted.")) << r.Describe();
    }
    // Two files on main, branched to rel: changes 1 and 2.
    void Branched() {
        Add("main/a", "a\n");
        Add("main/b", "b\n");
        Submit("one");
        Ok(c.Run("user-integ", {}, {"//depot/main/...", "//depot/rel/..."}));
        Submit("branch");
    }
    // Writes the row without going through a command, so the files need not exist and no mirrored
    // row appears under the source. A start revision of 0 shows as #none in a tagged row.
    void Record(const char *to, const char *from, int sf, int ef, int st, int et, DmIntegHow how, int change) {
        DmrInteged r;
        r.INtfile.Set(to);
        r.INffile.Set(from);
        r.INsfrev = sf;
        r.INefrev = ef;
        r.INstrev = st;
        r.INetrev = et;
        r.INhow = how;
        r.INchange = change;
        PutRow(TBL_INTEGED, &r);
    }

    // One line per tagged row: "to start,end how from start,end @change".
    static std::string Rows(const RunResult &r) {
        std::string out;
        for (const kit::TaggedRecord &t : r.records)
            out += t.Value("toFile") + " " + t.Value("startToRev") + "," + t.Value("endToRev") + " " + t.Value("how") +
                   " " + t.Value("fromFile") + " " + t.Value("startFromRev") + "," + t.Value("endFromRev") + " @" +
                   t.Value("change") + "\n";
        return out;
    }
    static std::string Text(const RunResult &r) {
        std::string all;
        for (const kit::ClientMessage &m : r.messages) {
            std::string line = m.Text();
            while (!line.empty() && line.back() == '\n') line.pop_back();
            all += line + "\n";
        }
        return all;
    }
};

// Each branched file has two records, one under the target (branch from) and one under the source
// (branch into). Without arguments both sides are listed, sorted by the file the record is under;
// with //depot/rel/... the main side drops out.
TEST_F(IntegratedTest, BranchRecordsOfRealSubmitsInKeyOrderOnceWithoutArguments) {
    Branched();
    RunResult r = c.Run("user-integrated", {{"tag", ""}}, {});
    Ok(r);
    EXPECT_EQ(Rows(r),
              "//depot/main/a #none,#1 branch into //depot/rel/a #none,#1 @2\n"
              "//depot/main/b #none,#1 branch into //depot/rel/b #none,#1 @2\n"
              "//depot/rel/a #none,#1 branch from //depot/main/a #none,#1 @2\n"
              "//depot/rel/b #none,#1 branch from //depot/main/b #none,#1 @2\n");
    // "integed" is the same command.
    RunResult same = c.Run("user-integed", {{"tag", ""}}, {"//depot/rel/..."});
    Ok(same);
    EXPECT_EQ(Rows(same),
              "//depot/rel/a #none,#1 branch from //depot/main/a #none,#1 @2\n"
              "//depot/rel/b #none,#1 branch from //depot/main/b #none,#1 @2\n");
}

TEST_F(IntegratedTest, EveryKindOfRecordAsTextLinesWithTheMovedPairSplit) {
    Branched();
    // A start revision is exclusive, and the text line names the revisions after it: 1 to 3 on the
    // source and 1 to 2 on the target read as a#2 - merge from #2,#3. Where one revision is
    // covered, as with the ignore's 0 to 1, a single number is shown.
    Record("//depot/rel/a", "//depot/main/a", 1, 3, 1, 2, HowMergeFrom, 2);       // merge
    Record("//depot/rel/c", "//depot/main/c", 0, 2, 0, 1, HowCopyFrom, 2);        // copy
    Record("//depot/rel/d", "//depot/main/d", 0, 1, 1, 2, HowIgnored, 2);         // ignore
    Record("//depot/rel/m", "//depot/rel/o", 0, 2, 0, 1, HowMovedFromUndid, 2);   // moved from, undid
    kit::TestClient old;
    // The level is set before Spawn starts the client. At 52 the tag variable has no effect on the
    // output: no tagged record arrives and the rows come as messages.
    old.SetLevel(52);
    old.ProtocolVars().push_back({"api", "82"});
    ASSERT_TRUE(Spawn(old));
    RunResult r = old.Run("user-integrated", {{"tag", ""}}, {"//depot/rel/..."});
    Ok(r);
    EXPECT_TRUE(r.records.empty()) << r.Describe();
    // The one row stored for m yields two lines, moved from and undid, with the same revisions.
    // Those recorded for main/a and main/b by the branch are under other files and stay out.
    EXPECT_EQ(Text(r),
              "//depot/rel/a#1 - branch from //depot/main/a#1\n"
              "//depot/rel/a#2 - merge from //depot/main/a#2,#3\n"
              "//depot/rel/b#1 - branch from //depot/main/b#1\n"
              "//depot/rel/c#1 - copy from //depot/main/c#1,#2\n"
              "//depot/rel/d#2 - ignored //depot/main/d#1\n"
              "//depot/rel/m#1 - moved from //depot/rel/o#1,#2\n"
              "//depot/rel/m#1 - undid //depot/rel/o#1,#2\n");
}

TEST_F(IntegratedTest, BranchViewForwardAndReversed) {
    Branched();
    c.QueueForm("Branch: br\nView:\n\t//depot/main/... //depot/rel/...\n");
    Ok(c.Run("user-branch", {}, {"-i"}));
    // A record that crosses the view the other way round, and one outside.
    Record("//depot/main/b", "//depot/rel/b", 1, 2, 1, 2, HowMergeFrom, 2);
    // Its source lies in the view but its target does not, and a record needs both, so neither
    // direction lists it.
    Record("//depot/other/x", "//depot/main/a", 0, 1, 0, 1, HowBranchFrom, 2);

    // Forward, the file a record is under has to be on the right side of the view, so the merge
    // recorded under main/b is missing. It appears with -r, where the left side takes that part.
    RunResult fwd = c.Run("user-integrated", {{"tag", ""}}, {"-b", "br"});
    Ok(fwd);
    EXPECT_EQ(Rows(fwd),
              "//depot/rel/a #none,#1 branch from //depot/main/a #none,#1 @2\n"
              "//depot/rel/b #none,#1 branch from //depot/main/b #none,#1 @2\n");
    RunResult rev = c.Run("user-integrated", {{"tag", ""}}, {"--branch=br", "-r"});
    Ok(rev);
    EXPECT_EQ(Rows(rev),
              "//depot/main/a #none,#1 branch into //depot/rel/a #none,#1 @2\n"
              "//depot/main/b #none,#1 branch into //depot/rel/b #none,#1 @2\n"
              "//depot/main/b #1,#2 merge from //depot/rel/b #1,#2 @2\n");

    RunResult missing = c.Run("user-integrated", {}, {"-b", "nosuch"});
    // Either way of failing is accepted, an unreleased run or severity 2 and up, provided the
    // message names the branch.
    ASSERT_TRUE(!missing.Released() || missing.WorstSeverity() >= 2) << missing.Describe();
    EXPECT_TRUE(missing.HasMessage("nosuch")) << missing.Describe();
}

TEST_F(IntegratedTest, SourceOutsideProtectionsHidesTheRecordAndBothHalvesOfAMovedPair) {
    Branched();
    Record("//depot/rel/s", "//depot/secret/s", 0, 1, 0, 1, HowBranchFrom, 2);
    Record("//depot/rel/m", "//depot/secret/o", 0, 2, 0, 1, HowMovedFromUndid, 2);
    // The later line overrides the earlier one, so the tester can still run the commands and loses
    // //depot/secret alone. The targets rel/s and rel/m stay readable; it is the source that hides
    // their records.
    c.QueueForm("Protections:\n\tsuper user tester * //...\n\tsuper user tester * -//depot/secret/...\n");
    Ok(c.Run("user-protect", {}, {"-i"}));
    RunResult r = c.Run("user-integrated", {{"tag", ""}}, {"//depot/rel/..."});
    Ok(r);
    EXPECT_EQ(Rows(r),
              "//depot/rel/a #none,#1 branch from //depot/main/a #none,#1 @2\n"
              "//depot/rel/b #none,#1 branch from //depot/main/b #none,#1 @2\n");
}

TEST_F(IntegratedTest, ArgumentsWithoutRecordsWarnAndTheNextArgumentStillRuns) {
    Branched();
    // Three arguments with three outcomes: a warning, one row and a refusal. The single row also
    // shows that rel/a#1 did not list the record a second time. Ok would not do here, as the worst
    // severity is 3.
    RunResult r = c.Run("user-integrated", {{"tag", ""}}, {"//depot/x", "//depot/rel/a", "//depot/rel/a#1"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/x - no file(s) integrated.")) << r.Describe();
    EXPECT_EQ(Rows(r), "//depot/rel/a #none,#1 branch from //depot/main/a #none,#1 @2\n");
    // A revision specifier is refused, on its own argument.
    EXPECT_EQ(r.WorstSeverity(), 3) << r.Describe();

    RunResult usage = c.Run("user-integrated", {}, {"-x"});
    EXPECT_TRUE(usage.HasMessage("Usage: integrated [ -r ] [ -b branch ] [ files... ]")) << usage.Describe();
}

// The records real commands leave: a populate, a merge, a copy, an
// ignore and a move, tagged at each how wording level of the client.
TEST_F(IntegratedTest, RecordsOfRealCommandsAtEachWordingLevel) {
    // Three lines, so that main can change the last and rel the first; the edits do not overlap
    // and -am can accept the merge.
    Add("main/a", "1\n2\n3\n");
    Add("main/b", "b\n");
    Add("main/c", "c\n");
    Submit("one");                                                             // 1
    Ok(c.Run("user-populate", {}, {"//depot/main/...", "//depot/rel/..."}));   // 2
    Ok(c.Run("user-sync"));
    auto edit = [&](const std::string &name, const std::string &content) {
        Ok(c.Run("user-edit", {}, {name}));
        ShellOutput("chmod u+w " + ws.Path(name));
        ws.Write(name, content);
    };
    edit("main/a", "1\n2\nmain\n");
    edit("main/b", "b2\n");
    edit("main/c", "c2\n");
    Submit("main");   // 3
    // rel/a gets a change of its own before the integrate, so both sides differ from the base and
    // the resolve is recorded as a merge. rel/a is #1 from the branch, #2 from this edit and #3
    // from the merge, hence #2,#3 in its row.
    edit("rel/a", "rel\n2\n3\n");
    Submit("rel");   // 4
    Ok(c.Run("user-integrate", {}, {"//depot/main/a", "//depot/rel/a"}));
    Ok(c.Run("user-resolve", {}, {"-am", "//t-ws/rel/a"}));
    Submit("merge");   // 5
    Ok(c.Run("user-copy", {}, {"//depot/main/b", "//depot/rel/b"}));
    Submit("copy");   // 6
    Ok(c.Run("user-integrate", {}, {"//depot/main/c", "//depot/rel/c"}));
    // -ay keeps the target's content; the source revision is credited all the same and recorded as
    // ignored.
    Ok(c.Run("user-resolve", {}, {"-ay", "//t-ws/rel/c"}));
    Submit("ignore");   // 7
    // The move needs its source open, hence the edit. rel/b is at #2 by now, after the branch and
    // the copy, so the move's records cover #none,#2 of rel/b and #none,#1 of the new rel/m.
    Ok(c.Run("user-edit", {}, {"rel/b"}));
    Ok(c.Run("user-move", {}, {"rel/b", "rel/m"}));
    Submit("move");   // 8
    const struct {
        const char *api;
        const char *into, *from;   // the words of the move's two records
    } levels[] = {
        {"82", "moved into", "moved from"}, {"70", "moved into", "moved from"}, {"60", "add into", "add from"}};
    for (const auto &l : levels) {
        // The wording follows the api variable, which is set before the client starts, so each
        // level gets a client of its own. Between 70 and 60 just the two move records change their
        // words.
        kit::TestClient other;
        other.ProtocolVars().push_back({"api", l.api});
        ASSERT_TRUE(Spawn(other));
        RunResult r = other.Run("user-integrated", {{"tag", ""}}, {"//depot/rel/..."});
        Ok(r);
        EXPECT_EQ(Rows(r), std::string("//depot/rel/a #none,#1 branch from //depot/main/a #none,#1 @2\n"
                                       "//depot/rel/a #2,#3 merge from //depot/main/a #1,#2 @5\n"
                                       "//depot/rel/b #none,#1 branch from //depot/main/b #none,#1 @2\n"
                                       "//depot/rel/b #1,#2 copy from //depot/main/b #1,#2 @6\n"
                                       "//depot/rel/b #none,#2 ") +
                               l.into +
                               " //depot/rel/m #none,#1 @8\n"
                               "//depot/rel/c #none,#1 branch from //depot/main/c #none,#1 @2\n"
                               "//depot/rel/c #1,#2 ignored //depot/main/c #1,#2 @7\n"
                               "//depot/rel/m #none,#1 " +
                               l.from + " //depot/rel/b #none,#2 @8\n")
            << l.api;
    }
}

// Reads take no locks by default ("db.peeking" 2): the report stops at the
// highest committed change. With locking reads every record is listed.
TEST_F(IntegratedTest, RecordsOfChangesAboveTheSnapshotAreNotListed) {
    Branched();
    // Branched leaves change 2 as the highest committed one. This row carries change 9, which was
    // not committed, so the report has to leave it out.
    Record("//depot/rel/z", "//depot/main/z", 0, 1, 0, 1, HowBranchFrom, 9);
    RunResult r = c.Run("user-integrated", {{"tag", ""}}, {"//depot/rel/..."});
    Ok(r);
    EXPECT_EQ(Rows(r),
              "//depot/rel/a #none,#1 branch from //depot/main/a #none,#1 @2\n"
              "//depot/rel/b #none,#1 branch from //depot/main/b #none,#1 @2\n");
}

// Differs from the base fixture in this one setting. The test writes the same row at change 9, so
// its appearance comes from the locking reads alone.
struct IntegratedLockingTest : IntegratedTest {
    void Configure() override { Config("any", "db.peeking", "0"); }
};

TEST_F(IntegratedLockingTest, EveryRecordIsListed) {
    Branched();
    Record("//depot/rel/z", "//depot/main/z", 0, 1, 0, 1, HowBranchFrom, 9);
    RunResult r = c.Run("user-integrated", {{"tag", ""}}, {"//depot/rel/..."});
    Ok(r);
    EXPECT_EQ(Rows(r),
              "//depot/rel/a #none,#1 branch from //depot/main/a #none,#1 @2\n"
              "//depot/rel/b #none,#1 branch from //depot/main/b #none,#1 @2\n"
              "//depot/rel/z #none,#1 branch from //depot/main/z #none,#1 @9\n");
}

}   // namespace
