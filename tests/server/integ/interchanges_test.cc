// interchanges through q9d and the test client: between two branches made
// by real submits, the changes not yet integrated oldest first, each once,
// with their files, limited by user and change, in text and tagged form;
// the changes agree with the revisions "integrate -n" would open; engine 2
// and 3 agree; a source deletion whose target is already gone is owed
// nothing.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kit/errortext.h"
#include "kit/scratch.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/form_helper.h"

using kit::RunResult;

namespace {

std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

struct InterchangesTest : FormServer {
    ScratchDir ws{"q9ichanges"};

    void SetUp() override {
        FormServer::SetUp();
        if (HasFatalFailure()) return;
        c.SetWorkspace(ws.Dir());
        c.SetVar("client", "t-ws");
        c.QueueForm("Client: t-ws\nRoot: " + ws.Dir() + "\nView:\n\t//depot/... //t-ws/...\n");
        Ok(c.Run("user-client", {}, {"-i"}));
    }
    void Ok(const RunResult &r) {
        ASSERT_TRUE(r.Released()) << r.Describe();
        ASSERT_LT(r.WorstSeverity(), 2) << r.Describe();
    }
    void Write(const std::string &name, const std::string &content) {
        ShellOutput("mkdir -p $(dirname " + ws.Path(name) + ") && chmod u+w " + ws.Path(name) + " 2>/dev/null");
        ws.Write(name, content);
    }
    void Add(const std::string &name, const std::string &content) {
        Write(name, content);
        Ok(c.Run("user-add", {}, {name}));
    }
    void Edit(const std::string &name, const std::string &content) {
        Ok(c.Run("user-edit", {}, {name}));
        Write(name, content);
    }
    void Submit(const std::string &desc) {
        RunResult r = c.Run("user-submit", {}, {"-d", desc});
        ASSERT_TRUE(r.HasMessage("submitted.")) << r.Describe();
    }
    // Change numbers of the tagged records, in order.
    static std::string Changes(const RunResult &r) {
        std::string out;
        for (const kit::TaggedRecord &t : r.records) out += (out.empty() ? "" : " ") + t.Value("change");
        return out;
    }
    static std::string Text(const RunResult &r) {
        std::string all;
        for (const kit::ClientMessage &m : r.messages) all += m.Text() + "\n";
        return all;
    }
    // A file of nine lines in which each edit owns a line of its own.
    static std::string Lines(const std::set<int> &edits) {
        std::string out;
        for (int i = 1; i <= 9; i++)
            out += (i % 2 == 0 && edits.count(i / 2) ? "e" + std::to_string(i / 2) : "L" + std::to_string(i)) + "\n";
        return out;
    }
    void Merge(const char *from, const char *to) {
        Ok(c.Run("user-integrate", {}, {from, to}));
        Ok(c.Run("user-resolve", {}, {"-am", "//t-ws/..."}));
    }
    // main: a, b (1); rel populated (2); a edited (3); a and b edited (4);
    // c added (5, described over two lines).
    void History() {
        Add("main/a", "a1\n");
        Add("main/b", "b1\n");
        Submit("one");
        Ok(c.Run("user-populate", {}, {"//depot/main/...", "//depot/rel/..."}));
        Ok(c.Run("user-sync"));
        Edit("main/a", "a2\n");
        Submit("three");
        Edit("main/a", "a3\n");
        Edit("main/b", "b2\n");
        Submit("four");
        Add("main/c", "c1\n");
        Submit("five\nsecond line");
    }
    // The changes of the revisions "integrate -n" would open.
    std::string PreviewChanges(const std::vector<std::string> &args) {
        std::vector<std::string> all = {"-n"};
        all.insert(all.end(), args.begin(), args.end());
        RunResult r = c.Run("user-integrate", {{"tag", ""}}, all);
        std::set<int> changes;
        std::vector<DmrRev> revs = Rows<DmrRev>(TBL_REV);
        for (const kit::TaggedRecord &t : r.records) {
            const std::string from = t.Value("fromFile");
            auto rev = [](const std::string &v) {
                return v.empty() || !isdigit((unsigned char)v[0]) ? 0 : std::stoi(v);
            };
            const int lo = rev(t.Value("startFromRev")), hi = rev(t.Value("endFromRev"));
            for (const DmrRev &x : revs)
                if (S(x.REdfile) == from && x.RErev > lo && x.RErev <= hi) changes.insert(x.REchange);
        }
        std::string out;
        for (int n : changes) out += (out.empty() ? "" : " ") + std::to_string(n);
        return out;
    }
};

TEST_F(InterchangesTest, PendingChangesOldestFirstOnceWithTheirFiles) {
    History();
    RunResult r = c.Run("user-interchanges", {{"tag", ""}}, {"-f", "//depot/main/...", "//depot/rel/..."});
    Ok(r);
    EXPECT_EQ(Changes(r), "3 4 5");
    ASSERT_EQ(r.records.size(), 3u) << r.Describe();
    const kit::TaggedRecord &four = r.records[1];
    EXPECT_EQ(four.Value("user"), "tester");
    EXPECT_EQ(four.Value("client"), "t-ws");
    EXPECT_EQ(four.Value("desc"), "four\n");
    EXPECT_EQ(four.Value("depotFile0") + four.Value("rev0") + four.Value("action0") + four.Value("type0"),
              "//depot/main/a3edittext");
    EXPECT_EQ(four.Value("depotFile1") + four.Value("rev1"), "//depot/main/b2");
    EXPECT_EQ(four.Value("depotFile2"), "");
    EXPECT_EQ(r.records[2].Value("action0"), "add");
    EXPECT_EQ(PreviewChanges({"//depot/main/...", "//depot/rel/..."}), "3 4 5");

    // "ichanges" is the same command; engine 2 gives the same changes.
    for (const char *engine : {"-2", "-3"}) {
        RunResult same = c.Run("user-ichanges", {{"tag", ""}}, {engine, "//depot/main/...", "//depot/rel/..."});
        Ok(same);
        EXPECT_EQ(Changes(same), "3 4 5") << engine;
    }
}

TEST_F(InterchangesTest, TextLinesLongDescriptionsAndLimits) {
    History();
    RunResult r = c.Run("user-interchanges", {}, {"-f", "//depot/main/...", "//depot/rel/..."});
    Ok(r);
    const std::string text = Text(r);
    EXPECT_NE(text.find("Change 3 on "), std::string::npos) << text;
    EXPECT_NE(text.find(" by tester@t-ws 'three '"), std::string::npos) << text;
    EXPECT_NE(text.find("//depot/main/a#3 edit\n//depot/main/b#2 edit\n"), std::string::npos) << text;
    EXPECT_LT(text.find("Change 3 "), text.find("Change 4 "));
    EXPECT_LT(text.find("Change 4 "), text.find("Change 5 "));

    RunResult full = c.Run("user-interchanges", {}, {"-l", "//depot/main/c", "//depot/rel/c"});
    Ok(full);
    EXPECT_NE(Text(full).find("\n\n\tfive\n\tsecond line\n"), std::string::npos) << Text(full);
    // -t: the date with the time of day.
    RunResult timed = c.Run("user-interchanges", {}, {"-t", "//depot/main/c", "//depot/rel/c"});
    EXPECT_NE(Text(timed).find(":"), std::string::npos) << Text(timed);

    RunResult limited = c.Run("user-interchanges", {{"tag", ""}}, {"-C", "4", "//depot/main/...", "//depot/rel/..."});
    Ok(limited);
    EXPECT_EQ(Changes(limited), "3 4");
    RunResult ann = c.Run("user-interchanges", {{"tag", ""}}, {"-u", "ann", "//depot/main/...", "//depot/rel/..."});
    EXPECT_EQ(Changes(ann), "");
    EXPECT_TRUE(ann.HasMessage("//depot/main/... - all revision(s) already integrated.")) << ann.Describe();
}

TEST_F(InterchangesTest, OtherUsersChangesAreLeftOutButTheOnesAfterStay) {
    History();
    kit::TestClient other;
    ASSERT_TRUE(Spawn(other));
    other.SetVar("user", "ann");
    other.SetVar("client", "a-ws");
    ScratchDir aws{"q9ichanges-ann"};
    other.SetWorkspace(aws.Dir());
    other.QueueForm("Client: a-ws\nRoot: " + aws.Dir() + "\nView:\n\t//depot/... //a-ws/...\n");
    Ok(other.Run("user-client", {}, {"-i"}));
    Ok(other.Run("user-sync"));
    ShellOutput("chmod u+w " + aws.Path("main/b"));
    Ok(other.Run("user-edit", {}, {"main/b"}));
    aws.Write("main/b", "b-ann\n");
    ASSERT_TRUE(other.Run("user-submit", {}, {"-d", "ann's"}).HasMessage("submitted."));   // 6
    Ok(c.Run("user-sync"));
    Edit("main/a", "a4\n");
    Submit("seven");

    RunResult all = c.Run("user-interchanges", {{"tag", ""}}, {"//depot/main/...", "//depot/rel/..."});
    EXPECT_EQ(Changes(all), "3 4 5 6 7");
    RunResult mine = c.Run("user-interchanges", {{"tag", ""}}, {"-u", "tester", "//depot/main/...", "//depot/rel/..."});
    EXPECT_EQ(Changes(mine), "3 4 5 7");
    RunResult hers = c.Run("user-interchanges", {{"tag", ""}}, {"--user=ann", "//depot/main/...", "//depot/rel/..."});
    EXPECT_EQ(Changes(hers), "6");
}

TEST_F(InterchangesTest, IntegratedChangesAreNoLongerListed) {
    History();
    Ok(c.Run("user-copy", {}, {"//depot/main/a", "//depot/rel/a"}));
    Submit("copy a");   // 6
    RunResult r = c.Run("user-interchanges", {{"tag", ""}}, {"//depot/main/...", "//depot/rel/..."});
    Ok(r);
    // Change 4 still holds b#2; c is new.
    EXPECT_EQ(Changes(r), "4 5");
    EXPECT_EQ(PreviewChanges({"//depot/main/...", "//depot/rel/..."}), "4 5");
    Ok(c.Run("user-copy", {}, {"//depot/main/...", "//depot/rel/..."}));
    Submit("copy all");
    RunResult none = c.Run("user-interchanges", {}, {"//depot/main/...", "//depot/rel/..."});
    ASSERT_TRUE(none.Released()) << none.Describe();
    EXPECT_TRUE(none.HasMessage("//depot/main/... - all revision(s) already integrated.")) << none.Describe();
    EXPECT_EQ(PreviewChanges({"//depot/main/...", "//depot/rel/..."}), "");
}

TEST_F(InterchangesTest, ADeletionWhoseTargetIsAlreadyDeletedIsNotPending) {
    History();
    Ok(c.Run("user-copy", {}, {"//depot/main/...", "//depot/rel/..."}));
    Submit("copy all");   // 6
    // Files left writable are not clobbered by a delete.
    ShellOutput("chmod -R a-w " + ws.Path("main") + " " + ws.Path("rel"));
    Ok(c.Run("user-delete", {}, {"rel/b"}));
    Submit("rel deletes b");   // 7
    Ok(c.Run("user-delete", {}, {"main/b"}));
    Submit("main deletes b");   // 8
    Ok(c.Run("user-delete", {}, {"main/c"}));
    Submit("main deletes c");   // 9
    RunResult r = c.Run("user-interchanges", {{"tag", ""}}, {"//depot/main/...", "//depot/rel/..."});
    Ok(r);
    EXPECT_EQ(Changes(r), "9");
}

// A copy back from the target replaces what the source had: the source's
// revisions up to the copy are owed nothing, and the copy is the base of
// what follows.
TEST_F(InterchangesTest, ACopyBackFromTheTargetOwesNothingUpToIt) {
    Add("main/a", "a1\n");
    Submit("one");
    Ok(c.Run("user-populate", {}, {"//depot/main/...", "//depot/rel/..."}));   // 2
    Ok(c.Run("user-sync"));
    Edit("main/a", "a2\n");
    Submit("three");
    Ok(c.Run("user-copy", {}, {"//depot/rel/...", "//depot/main/..."}));
    Submit("copy back");   // 4: main/a#3 is rel/a#1
    ShellOutput("chmod -R a-w " + ws.Path("main"));
    Edit("main/a", "a5\n");
    Submit("five");
    for (const char *engine : {"-3", "-2"}) {
        RunResult r = c.Run("user-interchanges", {{"tag", ""}}, {engine, "//depot/main/...", "//depot/rel/..."});
        Ok(r);
        EXPECT_EQ(Changes(r), "5") << engine;
    }
    RunResult n = c.Run("user-integrate", {}, {"-n", "-o", "//depot/main/...", "//depot/rel/..."});
    EXPECT_TRUE(n.HasMessage("//depot/rel/a#1 - integrate from //depot/main/a#4 using base //depot/main/a#3"))
        << n.Describe();
}

// The same after the file was deleted on main and branched back from rel:
// the copy keeps what the deletion dropped, and is a copy all the same.
TEST_F(InterchangesTest, ACopyBackAfterADeletionOwesNothingUpToIt) {
    Add("main/a", "a1\n");
    Submit("one");
    Ok(c.Run("user-populate", {}, {"//depot/main/...", "//depot/rel/..."}));   // 2
    Ok(c.Run("user-sync"));
    Edit("main/a", "a2\n");
    Submit("three");
    ShellOutput("chmod -R a-w " + ws.Path("main"));
    Ok(c.Run("user-delete", {}, {"main/a"}));
    Submit("four");
    for (const char *desc : {"copy back", "edit", "copy back again"}) {   // 5, 6, 7
        if (desc[0] == 'e') Edit("main/a", "a6\n");
        else Ok(c.Run("user-copy", {}, {"//depot/rel/...", "//depot/main/..."}));
        Submit(desc);
        ShellOutput("chmod -R a-w " + ws.Path("main"));
    }
    Edit("main/a", "a8\n");
    Submit("eight");
    for (const char *engine : {"-3", "-2"}) {
        RunResult r = c.Run("user-interchanges", {{"tag", ""}}, {engine, "//depot/main/...", "//depot/rel/..."});
        Ok(r);
        EXPECT_EQ(Changes(r), "8") << engine;
    }
    RunResult n = c.Run("user-integrate", {}, {"-n", "-o", "//depot/main/...", "//depot/rel/..."});
    EXPECT_TRUE(n.HasMessage("//depot/rel/a#1 - integrate from //depot/main/a#7 using base //depot/main/a#6"))
        << n.Describe();
}

// Two branches that hold copies of one revision owe each other nothing
// for them: main and dev branched a from main/a#1; main, after an edit,
// takes back rel's copy of that revision; b, edited on rel, is copied into
// dev and main.
TEST_F(InterchangesTest, CopiesOfOneRevisionOweEachOtherNothing) {
    Add("main/a", "a1\n");
    Add("main/b", "b1\n");
    Submit("one");
    Ok(c.Run("user-populate", {}, {"//depot/main/...", "//depot/rel/..."}));   // 2
    Ok(c.Run("user-populate", {}, {"//depot/main/...", "//depot/dev/..."}));   // 3
    Ok(c.Run("user-sync"));
    Edit("main/a", "a-main\n");
    Submit("main");   // 4
    Edit("rel/b", "b-rel\n");
    Submit("rel");   // 5
    ShellOutput("chmod -R a-w " + ws.Path("main") + " " + ws.Path("rel"));
    Ok(c.Run("user-copy", {}, {"//depot/rel/b", "//depot/dev/b"}));
    Submit("rel to dev");   // 6
    Ok(c.Run("user-copy", {}, {"//depot/rel/...", "//depot/main/..."}));
    Submit("rel to main");   // 7
    for (const char *engine : {"-3", "-2"})
        for (const auto &[from, to] : {std::pair{"main", "dev"}, std::pair{"dev", "main"}}) {
            RunResult r =
                c.Run("user-interchanges", {{"tag", ""}},
                      {"-f", engine, std::string("//depot/") + from + "/...", std::string("//depot/") + to + "/..."});
            EXPECT_EQ(Changes(r), "") << engine << " " << from << " " << to << "\n" << r.Describe();
        }
}

// Past a copy point the credit found before it still counts: main takes
// back rel's copy of the revision dev was branched from, then merges an
// edit of dev; that merge owes dev nothing, and neither does anything up
// to the copy.
TEST_F(InterchangesTest, AMergeAfterACopyPointOwesItsSourceNothing) {
    Add("main/a", "1\n2\n3\n4\n5\n");
    Submit("one");
    Ok(c.Run("user-populate", {}, {"//depot/main/...", "//depot/rel/..."}));   // 2
    Ok(c.Run("user-populate", {}, {"//depot/main/...", "//depot/dev/..."}));   // 3
    Ok(c.Run("user-sync"));
    Edit("main/a", "1\nM\n3\n4\n5\n");
    Submit("main");   // 4
    ShellOutput("chmod -R a-w " + ws.Path("main"));
    Ok(c.Run("user-copy", {}, {"//depot/main/...", "//depot/dev/..."}));
    Submit("main to dev");   // 5
    Ok(c.Run("user-copy", {}, {"//depot/rel/...", "//depot/main/..."}));
    Submit("rel to main");   // 6
    ShellOutput("chmod -R a-w " + ws.Path("main") + " " + ws.Path("dev"));
    Edit("dev/a", "1\nM\n3\nD\n5\n");
    Submit("dev");   // 7
    Ok(c.Run("user-integrate", {}, {"//depot/dev/...", "//depot/main/..."}));
    Ok(c.Run("user-resolve", {}, {"-am", "//t-ws/..."}));
    Submit("dev to main");   // 8
    ASSERT_EQ(ShellOutput("cat " + ws.Path("main/a")), "1\n2\n3\nD\n5\n");
    for (const char *engine : {"-3", "-2"}) {
        RunResult r = c.Run("user-interchanges", {{"tag", ""}}, {"-f", engine, "//depot/main/...", "//depot/dev/..."});
        EXPECT_EQ(Changes(r), "") << engine << "\n" << r.Describe();
    }
}

// A line the target took from the source and the source dropped later is
// owed, in whichever order the history walk meets the two revisions: dev
// merges main's edit (change 7), main then takes rel's copy, which drops
// it (8), and merges dev's later change back (11), which brings dev
// nothing: integrate carries both, interchanges lists the drop. Each edit
// has a line of its own.
TEST_F(InterchangesTest, ALineDroppedAfterTheTargetTookItIsOwed) {
    Add("rel/f", Lines({}));
    Submit("add");                                                             // 1
    Ok(c.Run("user-populate", {}, {"//depot/rel/...", "//depot/main/..."}));   // 2
    Ok(c.Run("user-populate", {}, {"//depot/rel/...", "//depot/dev/..."}));    // 3
    Ok(c.Run("user-sync"));
    const struct {
        const char *branch;
        std::set<int> edits;
    } edits[] = {{"rel", {1}}, {"main", {2}}, {"dev", {3}}};   // 4, 5, 6
    for (const auto &k : edits) {
        Edit(std::string(k.branch) + "/f", Lines(k.edits));
        Submit("edit");
        ShellOutput("chmod -R a-w " + ws.Dir());
    }
    Merge("//depot/main/...", "//depot/dev/...");
    Submit("main to dev");   // 7
    Ok(c.Run("user-copy", {}, {"//depot/rel/...", "//depot/main/..."}));
    Submit("rel to main");   // 8
    ShellOutput("chmod -R a-w " + ws.Dir());
    Edit("rel/f", Lines({1, 4}));
    Submit("edit");   // 9
    Merge("//depot/rel/...", "//depot/dev/...");
    Submit("rel to dev");   // 10
    Merge("//depot/dev/...@10,@10", "//depot/main/...");
    Submit("dev to main");   // 11
    ASSERT_EQ(ShellOutput("cat " + ws.Path("dev/f")), Lines({1, 2, 3, 4}));
    ASSERT_EQ(ShellOutput("cat " + ws.Path("main/f")), Lines({1, 4}));
    RunResult r = c.Run("user-interchanges", {{"tag", ""}}, {"-3", "//depot/main/...", "//depot/dev/..."});
    EXPECT_EQ(Changes(r), "8") << r.Describe();
    RunResult n = c.Run("user-integrate", {}, {"-n", "//depot/main/...", "//depot/dev/..."});
    EXPECT_TRUE(n.HasMessage("//depot/dev/f#4 - integrate from //depot/main/f#3,#4")) << n.Describe();
}

// Engine 3 lists only the changes that bring the target something: main
// merges rel's edit through dev (change 6) and, after an edit of its own
// (7), rel's next edit straight back (9); neither merge brings rel a line
// it lacks, so only change 7 is owed.
TEST_F(InterchangesTest, MergesThatBringTheTargetNothingAreNotListed) {
    Add("rel/f", Lines({}));
    Submit("add");                                                             // 1
    Ok(c.Run("user-populate", {}, {"//depot/rel/...", "//depot/main/..."}));   // 2
    Ok(c.Run("user-populate", {}, {"//depot/rel/...", "//depot/dev/..."}));    // 3
    Ok(c.Run("user-sync"));
    auto edit = [&](const char *path, const std::set<int> &edits) {
        Edit(path, Lines(edits));
        Submit("edit");
        ShellOutput("chmod -R a-w " + ws.Dir());
    };
    edit("rel/f", {1});   // 4
    Merge("//depot/rel/...", "//depot/dev/...");
    Submit("rel to dev");   // 5
    Merge("//depot/dev/...", "//depot/main/...");
    Submit("dev to main");    // 6
    edit("main/f", {1, 2});   // 7
    edit("rel/f", {1, 3});    // 8
    Merge("//depot/rel/...", "//depot/main/...");
    Submit("rel to main");   // 9
    ASSERT_EQ(ShellOutput("cat " + ws.Path("main/f")), Lines({1, 2, 3}));
    RunResult r = c.Run("user-interchanges", {{"tag", ""}}, {"-3", "-f", "//depot/main/...", "//depot/rel/..."});
    Ok(r);
    EXPECT_EQ(Changes(r), "7") << r.Describe();
    ASSERT_EQ(r.records.size(), 1u);
    EXPECT_EQ(r.records[0].Value("depotFile0"), "//depot/main/f");
    EXPECT_EQ(r.records[0].Value("rev0"), "3");
    // The other way round, rel's edits came to main and owe it nothing.
    RunResult back = c.Run("user-interchanges", {{"tag", ""}}, {"-3", "//depot/rel/...", "//depot/main/..."});
    EXPECT_EQ(Changes(back), "") << back.Describe();
}

// A merge from the target between two edits splits the source's range in
// two runs: both edits are listed, the merge between them is not, also
// when the source file is the last file of the depot.
TEST_F(InterchangesTest, BothRunsAroundAMergeFromTheTargetAreListed) {
    Add("rel/f", Lines({}));
    Submit("add");                                                             // 1
    Ok(c.Run("user-populate", {}, {"//depot/rel/...", "//depot/main/..."}));   // 2
    Ok(c.Run("user-sync"));
    auto edit = [&](const char *path, const std::set<int> &edits) {
        Edit(path, Lines(edits));
        Submit("edit");
        ShellOutput("chmod -R a-w " + ws.Dir());
    };
    edit("rel/f", {1});    // 3
    edit("main/f", {2});   // 4
    Merge("//depot/main/...", "//depot/rel/...");
    Submit("main to rel");      // 5
    edit("rel/f", {1, 2, 3});   // 6
    RunResult r = c.Run("user-interchanges", {{"tag", ""}}, {"-3", "-f", "//depot/rel/...", "//depot/main/..."});
    Ok(r);
    EXPECT_EQ(Changes(r), "3 6") << r.Describe();
}

// Both files deleted at head: the edit before the merge is a run of its
// own, but it carries the head's deletion, so neither interchanges nor
// integrate -Rs brings main anything.
TEST_F(InterchangesTest, ARunBeforeADeletionIsNotListedToADeletedTarget) {
    Add("rel/f", Lines({}));
    Submit("add");                                                             // 1
    Ok(c.Run("user-populate", {}, {"//depot/rel/...", "//depot/main/..."}));   // 2
    Ok(c.Run("user-sync"));
    auto submit = [&](const char *what) {
        Submit(what);
        ShellOutput("chmod -R a-w " + ws.Dir());
    };
    Edit("rel/f", Lines({1}));
    submit("edit");   // 3
    Edit("main/f", Lines({2}));
    submit("edit");   // 4
    Merge("//depot/main/...", "//depot/rel/...");
    submit("main to rel");   // 5
    for (const char *f : {"rel/f", "main/f"}) {
        Ok(c.Run("user-delete", {}, {f}));
        submit("delete");   // 6, 7
    }
    RunResult r = c.Run("user-interchanges", {{"tag", ""}}, {"-3", "-f", "//depot/rel/...", "//depot/main/..."});
    EXPECT_EQ(Changes(r), "") << r.Describe();
    EXPECT_TRUE(r.HasMessage("all revision(s) already integrated.")) << r.Describe();
    RunResult n = c.Run("user-integrate", {}, {"-Rs", "-n", "//depot/rel/...", "//depot/main/..."});
    EXPECT_TRUE(n.HasMessage("all revision(s) already integrated.")) << n.Describe();
    // A live target is owed the edit and the deletion, in two runs.
    Add("main/f", Lines({}));
    submit("re-add");   // 8
    RunResult live = c.Run("user-interchanges", {{"tag", ""}}, {"-3", "//depot/rel/...", "//depot/main/..."});
    EXPECT_EQ(Changes(live), "3 6") << live.Describe();
}

// Engine 2 credits through the branch the target took from, by the
// records of that branch inside the range it took: main merges rel's
// first edit of a (6) and later copies its second (8); dev merges main's
// range over both (10), so neither edit is owed, though the copy came
// after the merge. A copy is credited only through one record that took
// its whole range: dev takes rel's edits of b by a copy (12) and a merge
// (15), main copies the range over both (16); engine 2 cannot credit
// that copy to dev, engine 3 sees dev holds its lines.
TEST_F(InterchangesTest, Engine2CreditsThroughTheRecordsOfTheBranchBetween) {
    Add("rel/a", Lines({}));
    Add("rel/b", Lines({}));
    Submit("add");                                                             // 1
    Ok(c.Run("user-populate", {}, {"//depot/rel/...", "//depot/main/..."}));   // 2
    Ok(c.Run("user-populate", {}, {"//depot/rel/...", "//depot/dev/..."}));    // 3
    Ok(c.Run("user-sync"));
    auto edit = [&](const char *path, const std::set<int> &edits) {
        Edit(path, Lines(edits));
        Submit("edit");
        ShellOutput("chmod -R a-w " + ws.Dir());
    };
    edit("rel/a", {1});    // 4
    edit("main/a", {3});   // 5
    Merge("//depot/rel/a", "//depot/main/a");
    Submit("rel to main");   // 6
    edit("rel/a", {1, 2});   // 7
    ShellOutput("chmod -R a-w " + ws.Dir());
    Ok(c.Run("user-copy", {}, {"//depot/rel/a", "//depot/main/a"}));
    Submit("copy rel to main");   // 8
    ShellOutput("chmod -R a-w " + ws.Dir());
    edit("dev/a", {4});   // 9
    Merge("//depot/main/a", "//depot/dev/a");
    Submit("main to dev");   // 10
    ASSERT_EQ(ShellOutput("cat " + ws.Path("dev/a")), Lines({1, 2, 4}));

    edit("rel/b", {1});   // 11
    Ok(c.Run("user-copy", {}, {"//depot/rel/b", "//depot/dev/b"}));
    Submit("copy rel to dev");   // 12
    ShellOutput("chmod -R a-w " + ws.Dir());
    edit("rel/b", {1, 2});   // 13
    edit("dev/b", {1, 3});   // 14
    Merge("//depot/rel/b", "//depot/dev/b");
    Submit("rel to dev");   // 15
    Ok(c.Run("user-copy", {}, {"//depot/rel/b", "//depot/main/b"}));
    Submit("copy rel to main");   // 16
    ASSERT_EQ(ShellOutput("cat " + ws.Path("dev/b")), Lines({1, 2, 3}));

    const struct {
        const char *engine, *from, *to, *owed;
    } cases[] = {
        {"-2", "//depot/rel/a", "//depot/dev/a", ""},
        {"-3", "//depot/rel/a", "//depot/dev/a", ""},
        {"-2", "//depot/main/b", "//depot/dev/b", "16"},
        {"-3", "//depot/main/b", "//depot/dev/b", ""},
    };
    for (const auto &k : cases) {
        RunResult r = c.Run("user-interchanges", {{"tag", ""}}, {k.engine, k.from, k.to});
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_EQ(Changes(r), k.owed) << k.engine << " " << k.from << "\n" << r.Describe();
    }
}

// A deletion the source took from the target credits the target with
// that revision alone, and engine 2 leaves it out at the end of the
// range: dev edits a (3) and takes rel's deletion of it (5); rel adds a
// again (6). dev owes rel its edit, not the deletion.
TEST_F(InterchangesTest, ADeletionTakenFromTheTargetIsCreditedAlone) {
    Add("rel/a", Lines({}));
    Submit("add");                                                            // 1
    Ok(c.Run("user-populate", {}, {"//depot/rel/...", "//depot/dev/..."}));   // 2
    Ok(c.Run("user-sync"));
    Edit("dev/a", Lines({1}));
    Submit("edit a");   // 3
    ShellOutput("chmod -R a-w " + ws.Dir());
    Ok(c.Run("user-delete", {}, {"rel/a"}));
    Submit("delete a");   // 4
    Ok(c.Run("user-integrate", {}, {"//depot/rel/...", "//depot/dev/..."}));
    Ok(c.Run("user-resolve", {}, {"-at", "//t-ws/..."}));
    Submit("rel to dev");   // 5
    Add("rel/a", Lines({2}));
    Submit("add a again");   // 6
    RunResult r = c.Run("user-interchanges", {{"tag", ""}}, {"-2", "-f", "//depot/dev/...", "//depot/rel/..."});
    Ok(r);
    EXPECT_EQ(Changes(r), "3") << r.Describe();
    ASSERT_EQ(r.records.size(), 1u);
    EXPECT_EQ(r.records[0].Value("depotFile0") + r.records[0].Value("rev0"), "//depot/dev/a2");
    EXPECT_EQ(r.records[0].Value("depotFile1"), "");
}

TEST_F(InterchangesTest, BranchViewAndUsage) {
    History();
    c.QueueForm("Branch: br\nView:\n\t//depot/main/... //depot/rel/...\n");
    Ok(c.Run("user-branch", {}, {"-i"}));
    RunResult r = c.Run("user-interchanges", {{"tag", ""}}, {"-b", "br"});
    Ok(r);
    EXPECT_EQ(Changes(r), "3 4 5");
    RunResult some = c.Run("user-interchanges", {{"tag", ""}}, {"-b", "br", "//depot/rel/b", "//depot/rel/c"});
    Ok(some);
    EXPECT_EQ(Changes(some), "4 5");
    // Reversed: rel's population came from main and owes it nothing; an
    // edit on rel does.
    RunResult back = c.Run("user-interchanges", {{"tag", ""}}, {"-r", "-b", "br"});
    ASSERT_TRUE(back.Released()) << back.Describe();
    EXPECT_EQ(Changes(back), "");
    EXPECT_TRUE(back.HasMessage("All revision(s) already integrated.")) << back.Describe();
    c.Run("user-sync");
    Edit("rel/b", "b-rel\n");
    Submit("rel's own");   // 6
    back = c.Run("user-interchanges", {{"tag", ""}}, {"-r", "-b", "br"});
    EXPECT_EQ(Changes(back), "6");

    struct Case {
        std::vector<std::string> args;
        const char *usage;
    } cases[] = {
        {{"//depot/main/..."}, "interchanges -f -l -t -r -u user -F [ -b branch to... | -S stream"},
        {{"-b", "br", "-S", "//s/dev"}, "interchanges -f -l -t -r -u user -F [ -b branch to..."},
        {{"-P", "//s/main", "a", "b"}, "interchanges -f -l -t -r -u user -F [ -b branch to..."},
        {{"-x", "a", "b"}, "interchanges -f -l -t -r -u user -F [ -b branch to..."},
    };
    for (const Case &k : cases) {
        RunResult u = c.Run("user-interchanges", {}, k.args);
        EXPECT_TRUE(u.HasMessage(k.usage)) << u.Describe();
    }
    RunResult missing = c.Run("user-interchanges", {}, {"-b", "nosuch"});
    EXPECT_TRUE(missing.HasMessage("nosuch")) << missing.Describe();
}

}   // namespace
