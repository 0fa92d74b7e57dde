// integrate, copy and merge through q9d and the test client: what the
// client is sent for each file, the rows the confirmations write
// (db.working, db.resolve), the per-file lines, and the usage refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>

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

// Forty one-word lines, line n replaced by its new text.
std::string Lines(const std::vector<std::pair<int, std::string>> &changes = {}) {
    std::string out;
    for (int i = 1; i <= 40; i++) {
        std::string line = "L" + std::to_string(i);
        // A later entry for the same line wins, and a number outside 1 to 40 changes nothing.
        // Lines({{3, "main3"}}) gives L1, L2, main3, L4 and so on to L40.
        for (const auto &c : changes)
            if (c.first == i) line = c.second;
        out += line + "\n";
    }
    return out;
}

// The workspace t-ws maps the whole depot, so //depot/main/f is main/f below ws and the helpers
// take names relative to that root. Add, Edit and Delete just open files; nothing reaches the
// depot until Submit.
struct IntegrateTest : FormServer {
    ScratchDir ws{"q9integ"};

    void SetUp() override {
        FormServer::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone, so without this
        // check the workspace would be set up on a fixture that is not ready.
        if (HasFatalFailure()) return;
        c.SetWorkspace(ws.Dir());
        c.SetVar("client", "t-ws");
        c.QueueForm("Client: t-ws\nRoot: " + ws.Dir() + "\nView:\n\t//depot/... //t-ws/...\n");
        RunResult r = c.Run("user-client", {}, {"-i"});
        ASSERT_TRUE(r.Released()) << r.Describe();
    }

    // An ASSERT leaves just this function: the failure is recorded, but the calling test goes on.
    // Severity 2 already fails here, so a run expected to report that much has to check Released
    // itself.
    void Ok(const RunResult &r) {
        ASSERT_TRUE(r.Released()) << r.Describe();
        ASSERT_LT(r.WorstSeverity(), 2) << r.Describe();
    }
    void Add(const std::string &name, const std::string &content) {
        ShellOutput("mkdir -p $(dirname " + ws.Path(name) + ")");
        ws.Write(name, content);
        Ok(c.Run("user-add", {}, {name}));
    }
    // Takes the whole new content, so a second edit has to repeat the first one's changes, as {3,
    // "main3"} beside {5, "main5"} does. The chmod comes before the write so that the write does
    // not depend on the mode the command left on the file.
    void Edit(const std::string &name, const std::string &content) {
        Ok(c.Run("user-edit", {}, {name}));
        chmod(ws.Path(name).c_str(), 0644);
        ws.Write(name, content);
    }
    void Delete(const std::string &name) { Ok(c.Run("user-delete", {}, {name})); }
    // Names no files, so it takes what is open in the default changelist, whichever helper or
    // integrate opened it. Success is read from the message rather than from a severity.
    void Submit(const std::string &desc) {
        RunResult r = c.Run("user-submit", {}, {"-d", desc});
        ASSERT_TRUE(r.HasMessage("submitted.")) << r.Describe();
    }
    std::string Rcs(const std::string &depotFile) { return root.Path(depotFile.substr(2)) + ",v"; }

    // The message lines of a run, one per line.
    static std::string Text(const RunResult &r) {
        std::string all;
        for (const kit::ClientMessage &m : r.messages) {
            // Trailing newlines and blanks go, and the separator is put in front of later lines,
            // so a run with one message equals the bare text and a run without messages gives an
            // empty string.
            std::string line = m.Text();
            while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
            all += (all.empty() ? "" : "\n") + line;
        }
        return all;
    }
};

TEST_F(IntegrateTest, FirstIntegrateOfABranchDeliversConfirmsAndRecords) {
    Add("main/f", Lines());
    Submit("one");
    Edit("main/f", Lines({{3, "main3"}}));
    Submit("two");

    RunResult r = c.Run("user-integ", {}, {"//depot/main/...", "//depot/rel/..."});
    Ok(r);
    EXPECT_EQ(Text(r), "//depot/rel/f#1 - branch/sync from //depot/main/f#1,#2") << r.Describe();
    // The file goes first, then the acknowledgement that records it.
    std::vector<std::string> funcs;
    // rfind with position 0 is a prefix test. Messages are left out, so the list shows just the
    // order in which the file and its acknowledgement reach the client.
    for (const std::string &f : r.Funcs())
        if (f.rfind("client-", 0) == 0 && f != "client-Message") funcs.push_back(f);
    EXPECT_EQ(funcs,
              (std::vector<std::string>{"client-OpenFile", "client-WriteFile", "client-CloseFile", "client-Ack"}));
    const WireMsg *open = r.Find("client-OpenFile");
    ASSERT_TRUE(open);
    EXPECT_EQ(Val(*open, "handle"), "integ");
    const WireMsg *ack = r.Find("client-Ack");
    ASSERT_TRUE(ack);
    EXPECT_EQ(Val(*ack, "confirm"), "dm-IntegFile");
    EXPECT_EQ(Val(*ack, "decline"), "dm-IntegFileFailed");
    EXPECT_EQ(Val(*ack, "handle"), "integ");

    // The archive holds #2 as RCS revision 1.2, so the delivered file is compared with what co
    // prints from the archive, not with a string of this test.
    EXPECT_EQ(ws.Read("rel/f"), ShellOutput("co -q -p1.2 " + Rcs("//depot/main/f") + " 2>/dev/null"));
    std::vector<DmrWorking> working = Rows<DmrWorking>(TBL_WORKING);
    ASSERT_EQ(working.size(), 1u);
    EXPECT_EQ(S(working[0].WOdfile), "//depot/rel/f");
    EXPECT_EQ(S(working[0].WOcfile), "//t-ws/rel/f");
    EXPECT_EQ(working[0].WOaction, 3);   // branch
    std::vector<DmrResolve> resolves = Rows<DmrResolve>(TBL_RESOLVE);
    ASSERT_EQ(resolves.size(), 1u);
    EXPECT_EQ(S(resolves[0].RStfile), "//t-ws/rel/f");
    EXPECT_EQ(S(resolves[0].RSffile), "//depot/main/f");
    EXPECT_EQ(resolves[0].RShow, 2);
    // The low two bits are tested together: 2 is a finished resolve, whereas bit 1 marks a content
    // resolve still pending, as in the -o run further down. A first branch has no target content
    // to merge, so its row is finished from the start.
    EXPECT_EQ(resolves[0].RSstate & 3, 2);   // done
    EXPECT_EQ(resolves[0].RSefrev, 2);

    // Submitted, the branch is credited: nothing is left to integrate.
    Submit("branch");
    RunResult again = c.Run("user-integ", {}, {"//depot/main/...", "//depot/rel/..."});
    ASSERT_TRUE(again.Released()) << again.Describe();
    EXPECT_EQ(Text(again), "//depot/main/... - all revision(s) already integrated.");
    EXPECT_EQ(again.Count("client-OpenFile"), 0);
}

// Histories over files of forty lines, branched with populate and synced.
struct IntegrateHistoryTest : IntegrateTest {
    // The files go in as one change. populate commits the branch by itself, so no Submit follows
    // it, and the sync then puts the rel files into the workspace at #1 with the same content as
    // main.
    void Branch(const std::vector<std::string> &files) {
        for (const std::string &f : files) Add("main/" + f, Lines());
        Submit("files");
        Ok(c.Run("user-populate", {}, {"//depot/main/...", "//depot/rel/..."}));
        Ok(c.Run("user-sync"));
    }
};

// g is branched but not edited, so its absence from the expected lines shows that unchanged files
// are passed over. The range of f starts at #2 because the populate already credited #1.
TEST_F(IntegrateHistoryTest, EditsOnTheSourceAreIntegratedWithTheirBase) {
    Branch({"f", "g"});
    Edit("main/f", Lines({{3, "main3"}}));
    Submit("L3");
    Edit("main/f", Lines({{3, "main3"}, {5, "main5"}}));
    Submit("L5");

    // The preview goes first. Had it opened rel/f, the real run after it would not report the same
    // range again.
    RunResult plain = c.Run("user-integrate", {}, {"-n", "//depot/main/...", "//depot/rel/..."});
    Ok(plain);
    EXPECT_EQ(Text(plain), "//depot/rel/f#1 - integrate from //depot/main/f#2,#3");
    EXPECT_EQ(plain.Count("client-ChmodFile") + plain.Count("client-OpenFile") + plain.Count("client-Ack"), 0);

    RunResult withBase = c.Run("user-integrate", {}, {"-o", "//depot/main/...", "//depot/rel/..."});
    Ok(withBase);
    EXPECT_EQ(Text(withBase), "//depot/rel/f#1 - integrate from //depot/main/f#2,#3 using base //depot/main/f#1");
    // The workspace holds the target's head: nothing is sent, the row is
    // recorded at the flush.
    EXPECT_EQ(withBase.Funcs(), (std::vector<std::string>{"client-Message", "release"}));
    std::vector<DmrResolve> resolves = Rows<DmrResolve>(TBL_RESOLVE);
    ASSERT_EQ(resolves.size(), 1u);
    EXPECT_EQ(resolves[0].RSstate & 1, 1);   // a content resolve pending
    EXPECT_EQ(resolves[0].RSbrev, 1);
    std::vector<DmrWorking> working = Rows<DmrWorking>(TBL_WORKING);
    ASSERT_EQ(working.size(), 1u);
    EXPECT_EQ(working[0].WOaction, 4);   // integrate
}

// A target whose one file is already open for integrate (a resolve row,
// pending or resolved, not submitted): each engine, the preview and merge
// take the other file and leave the open one alone, copy refuses the path
// as it stands, and the open file's source is then integrated in the
// pending change.
TEST_F(IntegrateHistoryTest, TargetWithResolveRowsOfAnEarlierIntegrate) {
    struct Case {
        const char *name;
        const char *func;
        std::vector<std::string> flags;
        bool resolveFirst, opens;
        const char *refusal = nullptr;
    } cases[] = {
        {"integrate", "user-integrate", {}, false, true},
        {"engine 2", "user-integrate", {"-2"}, false, true},
        {"engine 3", "user-integrate", {"-3"}, false, true},
        {"preview", "user-integrate", {"-n"}, false, false},
        {"merge", "user-merge", {}, false, true},
        {"merge after resolve -am", "user-merge", {}, true, true},
        {"copy", "user-copy", {}, false, false, "Can't copy to target path with files already open."},
        {"after resolve -am", "user-integrate", {}, true, true},
        {"engine 2 after resolve -am", "user-integrate", {"-2"}, true, true},
    };
    Add("main/f", Lines());
    Add("main/g", Lines());
    Submit("files");
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &k = cases[i];
        SCOPED_TRACE(k.name);
        // Each case gets a target of its own, rel0, rel1 and so on, so credit left by one case
        // cannot affect the next.
        const std::string rel = "//depot/rel" + std::to_string(i);
        Ok(c.Run("user-populate", {}, {"//depot/main/...", rel + "/..."}));
        Ok(c.Run("user-sync"));
        Edit("main/f", Lines({{3, "f" + std::to_string(i)}}));
        Edit("main/g", Lines({{5, "g" + std::to_string(i)}}));
        Submit("edits");
        // Opens f alone, so that the run under test meets one open file and one, g, that still
        // needs integrating.
        Ok(c.Run("user-integrate", {}, {"//depot/main/f", rel + "/f"}));
        if (k.resolveFirst) Ok(c.Run("user-resolve", {}, {"-am"}));
        const size_t resolvesBefore = Rows<DmrResolve>(TBL_RESOLVE).size();

        std::vector<std::string> args = k.flags;
        args.push_back("//depot/main/...");
        args.push_back(rel + "/...");
        RunResult r = c.Run(k.func, {}, args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        if (k.refusal) {
            EXPECT_EQ(Text(r), k.refusal);
        } else {
            EXPECT_LT(r.WorstSeverity(), 3) << r.Describe();
            EXPECT_NE(Text(r).find(rel + "/g#"), std::string::npos) << Text(r);
            EXPECT_EQ(Text(r).find(rel + "/f#"), std::string::npos) << Text(r);
        }
        int opened = 0;
        for (const DmrWorking &w : Rows<DmrWorking>(TBL_WORKING)) opened += S(w.WOdfile) == rel + "/g";
        EXPECT_EQ(opened, k.opens ? 1 : 0);
        // Cases that open nothing must also leave the resolve rows as they were; the count taken
        // before the run includes the row of f.
        if (!k.opens) { EXPECT_EQ(Rows<DmrResolve>(TBL_RESOLVE).size(), resolvesBefore); }

        RunResult again = c.Run("user-integrate", {}, {"//depot/main/f", rel + "/f"});
        ASSERT_TRUE(again.Released()) << again.Describe();
        EXPECT_EQ(Text(again), "//depot/main/f - all revision(s) already integrated in pending changelist.");
        // The next round's Submit takes whatever is open, so the files under this target have to
        // be closed first.
        Ok(c.Run("user-revert", {}, {rel + "/..."}));
    }
}

TEST_F(IntegrateHistoryTest, DeletionsGoToTheClientBeforeAnyOtherFile) {
    Branch({"a", "f2"});
    Edit("main/a", Lines({{3, "main3"}}));
    Add("main/b", Lines({{1, "new"}}));
    Delete("main/f2");
    Submit("an edit, an add and a delete");

    RunResult r = c.Run("user-integrate", {}, {"//depot/main/...", "//depot/rel/..."});
    Ok(r);
    EXPECT_TRUE(r.HasMessage("//depot/rel/f2#1 - delete from //depot/main/f2#2")) << Text(r);
    // a adds no OpenFile, since the workspace already holds the target's head, so the list has
    // exactly two entries: the deletion of f2 and the delivery of b.
    std::vector<std::string> files;
    for (const std::string &f : r.Funcs())
        if (f == "client-DeleteFile" || f == "client-OpenFile") files.push_back(f);
    // rel/b sorts before rel/f2, yet the deletion goes first.
    EXPECT_EQ(files, (std::vector<std::string>{"client-DeleteFile", "client-OpenFile"}));
    EXPECT_EQ(ws.Read("rel/b"), Lines({{1, "new"}}));
    EXPECT_FALSE(PathExists(ws.Path("rel/f2")));
    std::vector<DmrWorking> working = Rows<DmrWorking>(TBL_WORKING);
    ASSERT_EQ(working.size(), 3u);
    for (const DmrWorking &w : working) {
        const std::string f = S(w.WOdfile);
        EXPECT_EQ(w.WOaction, f == "//depot/rel/f2" ? 2 : f == "//depot/rel/b" ? 3 : 4) << f;
    }
}

// No file is added here, so the refusals have to come from the arguments, such as an unknown
// letter after -D, -O or -R, -b beside -S, or a lone path. The expected prefix names the command,
// so a case also shows whose usage text was chosen.
TEST_F(IntegrateTest, UsageAndRefusals) {
    struct Case {
        const char *func;
        std::vector<std::string> args;
        const char *want;
    } cases[] = {
        {"user-integrate", {"-r", "//depot/a/...", "//depot/b/..."}, "Usage: integrate "},
        {"user-integrate", {"-P", "//s/p", "//depot/a/...", "//depot/b/..."}, "Usage: integrate "},
        {"user-integrate", {"-Dx", "//depot/a/...", "//depot/b/..."}, "Usage: integrate "},
        {"user-integrate", {"-Oz", "//depot/a/...", "//depot/b/..."}, "Usage: integrate "},
        {"user-integrate", {"-Rq", "//depot/a/...", "//depot/b/..."}, "Usage: integrate "},
        {"user-integrate", {"-b", "br", "-S", "//s/x"}, "Usage: integrate "},
        {"user-integrate", {"//depot/a/..."}, "Usage: integrate "},
        {"user-merge", {"-S", "//s/x", "-P", "//s/p", "--from", "//s/q"}, "Usage: merge "},
        {"user-copy", {"-r", "//depot/a/...", "//depot/b/..."}, "Usage: copy "},
    };
    for (const Case &k : cases) {
        RunResult r = c.Run(k.func, {}, k.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_NE(r.AllText().find(k.want), std::string::npos) << k.func << " " << r.AllText();
        EXPECT_EQ(r.Count("client-OpenFile"), 0);
    }
}

// A graph workspace has no integrate or copy, and its merge (like any
// merge naming a repository) is the graph merge's; the graph merge's own
// options are not refused as this command's.
TEST_F(IntegrateTest, GraphWorkspacesAndRepositoriesGoToTheGraphMerge) {
    Add("main/f", Lines());
    Submit("one");
    // Runs while t-ws is still an ordinary workspace, so the repository name alone must send the
    // merge to the graph merge.
    RunResult repo = c.Run("user-merge", {}, {"--repo", "r.git", "--target", "main", "dev"});
    ASSERT_TRUE(repo.Released()) << repo.Describe();
    EXPECT_TRUE(repo.HasMessage("Repo name 'r.git' invalid. Specify name as //depot/repo/name.")) << repo.AllText();
    WithDm([&](Dm &dm) {
        Error e;
        DmrDomain row;
        ASSERT_TRUE(dm.GetDomain('c', StrRef("t-ws"), row, 1, &e)) << ErrorText(e);
        // Changes the stored row directly and adds a single option bit, keeping the others. From
        // here on t-ws counts as a graph workspace, which is why the --repo run had to come
        // before.
        row.DOoptions |= 0x80000;
        dm.PutDomain(row, 1, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    });
    struct Case {
        const char *func;
        std::vector<std::string> args;
        const char *want;
    } cases[] = {
        {"user-integrate",
         {"//depot/main/...", "//depot/rel/..."},
         "'q9 integrate' is not supported when using a graph type client."},
        {"user-integ", {"-x"}, "'q9 integ' is not supported when using a graph type client."},
        {"user-copy",
         {"//depot/main/...", "//depot/rel/..."},
         "'q9 copy' is not supported when using a graph type client."},
        {"user-merge",
         {"--ff-only", "dev"},
         "Client 't-ws' requires an application that can fully support graph clients."},
    };
    // The refusal quotes the command as typed, integ or integrate. The integ case gives no paths
    // and still gets the graph refusal, so the workspace is checked before the arguments.
    for (const Case &k : cases) {
        RunResult r = c.Run(k.func, {}, k.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(r.HasMessage(k.want)) << k.func << "\n" << r.AllText();
        EXPECT_EQ(r.Count("client-OpenFile"), 0);
    }
    EXPECT_TRUE(Rows<DmrWorking>(TBL_WORKING).empty());
}

// A readonly workspace cannot open files for integration; a partitioned
// one can.
struct ReadonlyIntegrateTest : IntegrateTest {
    ScratchDir roDir{"q9ro"};
    void Configure() override { Config("any", "client.readonly.dir", roDir.Dir().c_str()); }
};

TEST_F(ReadonlyIntegrateTest, ReadonlyClientsAreRefused) {
    Add("main/f", Lines());
    Submit("one");
    struct Case {
        int options;
        bool refused;
    } cases[] = {{0x10000, true}, {0x110000, false}};
    for (const Case &k : cases) {
        WithDm([&](Dm &dm) {
            Error e;
            DmrDomain row;
            ASSERT_TRUE(dm.GetDomain('c', StrRef("t-ws"), row, 1, &e)) << ErrorText(e);
            // Both bits are cleared before the case's own are set, so the second case does not
            // build on the first. 0x110000 is the refused 0x10000 plus 0x100000, and the added bit
            // lifts the refusal.
            row.DOoptions = (row.DOoptions & ~0x110000) | k.options;
            dm.PutDomain(row, 1, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        });
        // With -n the run opens nothing, so the second case starts from the same state, and the
        // first shows that even a preview is refused.
        RunResult r = c.Run("user-integrate", {}, {"-n", "//depot/main/...", "//depot/rel/..."});
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_EQ(r.HasMessage("Client of type 'readonly' cannot modify files."), k.refused) << r.AllText();
        EXPECT_EQ(r.HasMessage("//depot/rel/f#1 - branch/sync from //depot/main/f#1"), !k.refused) << r.AllText();
    }
}

}   // namespace
