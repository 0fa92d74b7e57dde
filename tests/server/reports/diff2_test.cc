// diff2 through q9d on depots built by real submits and a populate: the
// headers of each kind of pair, bodies equal to GNU diff of the two
// revisions' archive texts, the quiet forms, lazy copies found identical
// without reading their archives, and pairing through a branch view.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "kit/scratch.h"
#include "schema/schemas.h"
#include "tests/server/files_helper.h"

using kit::RunResult;

namespace {

const std::string X1 = "one\ntwo\nthree\nfour\n";
const std::string X2 = "one\n2\nthree\nfour\nfive\n";
const std::string Y1 = "same\n";

struct Diff2Test : ReportServer {
    ScratchDir tmp{"q9diff2"};

    void Configure() override { Config("any", "Q9AUDIT", "audit.log"); }

    void SetUp() override {
        ReportServer::SetUp();
        if (HasFatalFailure()) return;
        mkdir(ws.Path("main").c_str(), 0755);
        mkdir(ws.Path("rel").c_str(), 0755);
        ws.Write("main/x.c", X1);
        ws.Write("main/y.c", Y1);
        ws.Write("main/bin", std::string("\x01\x00\x02", 3));
        ws.Write("main/gone.c", "gone\n");
        Ok(c.Run("user-add", {}, {"main/x.c", "main/y.c", "main/gone.c"}));
        Ok(c.Run("user-add", {}, {"-t", "binary", "main/bin"}));
        Ok(c.Run("user-submit", {}, {"-d", "first"}));
        Ok(c.Run("user-populate", {}, {"//depot/main/...", "//depot/rel/..."}));
        Ok(c.Run("user-sync", {}, {}));
        Ok(c.Run("user-edit", {}, {"main/x.c", "main/bin"}));
        Chmod("main/x.c");
        Chmod("main/bin");
        ws.Write("main/x.c", X2);
        ws.Write("main/bin", std::string("\x01\x00\x03", 3));
        ws.Write("main/only.c", "left\n");
        ws.Write("rel/r.c", "right\n");
        Ok(c.Run("user-add", {}, {"main/only.c", "rel/r.c"}));
        Ok(c.Run("user-delete", {}, {"rel/gone.c"}));
        Ok(c.Run("user-submit", {}, {"-d", "second"}));
    }
    void Chmod(const char *name) { ::chmod(ws.Path(name).c_str(), 0644); }

    // The text of a revision as RCS gives it from the archive the
    // revision names (a lazy copy's is its source's).
    std::string Co(const std::string &depotPath, int rev) {
        for (const DmrRev &r : Rows<DmrRev>(TBL_REV)) {
            if (depotPath != r.REdfile.Text() || r.RErev != rev) continue;
            std::string rcs = root.Path(std::string(r.REafile.Text() + 2) + ",v");
            return Shell(std::string("co -q -p") + r.REarev.Text() + " '" + rcs + "' 2>/dev/null");
        }
        return "(no such revision)";
    }
    // One command from a client announcing that api level.
    RunResult AtApi(const char *api, const std::vector<std::string> &args) {
        kit::TestClient other;
        other.ProtocolVars().emplace_back("api", api);
        if (!Spawn(other)) return RunResult();
        return other.Run("user-diff2", {}, args);
    }
    std::string Gnu(const char *flags, const std::string &a, const std::string &b) {
        std::ofstream(tmp.Path("a")) << a;
        std::ofstream(tmp.Path("b")) << b;
        return Shell(std::string("diff ") + flags + " '" + tmp.Path("a") + "' '" + tmp.Path("b") + "'");
    }
    static std::string Text(const RunResult &r) {
        std::string out;
        for (const std::string &t : r.texts) out += t;
        return out;
    }
    std::string Audit() { return ReadFileBytes(root.Path("audit.log")); }
};

TEST_F(Diff2Test, HeadersOfEveryKindOfPair) {
    const std::string xhead = "==== //depot/main/x.c#2 (text) - //depot/rel/x.c#1 (text) ==== content";
    const std::string differing =
        "==== //depot/main/bin#2 (binary) - //depot/rel/bin#1 (binary) ==== content\n"
        "==== //depot/main/gone.c#1 - <none> ===\n"
        "==== //depot/main/only.c#1 - <none> ===\n"
        "==== <none> - //depot/rel/r.c#1 ====\n" +
        xhead;
    struct Case {
        const char *api;
        std::vector<std::string> args;
        std::string lines;
    } cases[] = {
        {"57",
         {"//depot/main/...", "//depot/rel/..."},
         "==== //depot/main/bin#2 (binary) - //depot/rel/bin#1 (binary) ==== content\n(... files differ ...)\n"
         "==== //depot/main/gone.c#1 - <none> ===\n"
         "==== //depot/main/only.c#1 - <none> ===\n"
         "==== <none> - //depot/rel/r.c#1 ====\n" +
             xhead +
             "\n"
             "==== //depot/main/y.c#1 (text) - //depot/rel/y.c#1 (text) ==== identical"},
        {"56", {"//depot/rel/r.c", "//depot/main/r.c"}, "==== //depot/rel/r.c#1 - <none> ==="},
        {"56", {"//depot/main/r.c", "//depot/rel/r.c"}, "==== < none > - //depot/rel/r.c#1 ===="},
        {"57",
         {"//depot/main/y.c", "//depot/main/x.c#1"},
         "==== //depot/main/y.c#1 (text) - //depot/main/x.c#1 (text) ==== content"},
        // Quiet: no identical pairs and no differences.
        {"57", {"-q", "//depot/main/...", "//depot/rel/..."}, differing},
    };
    for (const Case &k : cases) {
        RunResult r = AtApi(k.api, k.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        // The bodies come as text blocks, not as lines.
        EXPECT_EQ(Lines(r), k.lines) << r.Describe();
        if (k.args[0] == "-q") { EXPECT_EQ(Text(r), ""); }
    }
    // A header's revision is the one named; the body is GNU diff of the
    // two archive texts.
    RunResult r = Untagged("user-diff2", {"//depot/main/x.c", "//depot/rel/x.c"});
    EXPECT_EQ(Lines(r), xhead);
    EXPECT_EQ(Text(r), Gnu("", Co("//depot/main/x.c", 2), Co("//depot/rel/x.c", 1)));
    EXPECT_FALSE(Text(r).empty());
    RunResult w = Untagged("user-diff2", {"-dc", "//depot/main/x.c", "//depot/rel/x.c"});
    EXPECT_EQ(Text(w), Gnu("-c", X2, X1).substr(Gnu("-c", X2, X1).find("***************")));
}

TEST_F(Diff2Test, UnifiedQuietAndTagged) {
    RunResult u = Untagged("user-diff2", {"-u", "//depot/main/x.c", "//depot/rel/x.c"});
    ASSERT_TRUE(u.Released()) << u.Describe();
    std::string gnu = Gnu("-u", X2, X1);
    gnu = gnu.substr(gnu.find('\n', gnu.find('\n') + 1) + 1);
    EXPECT_EQ(Text(u), gnu);
    EXPECT_EQ(Lines(u).rfind("--- //depot/main/x.c\t", 0), 0u) << Lines(u);
    EXPECT_NE(Lines(u).find("\n+++ //depot/rel/x.c\t"), std::string::npos) << Lines(u);
    // A binary pair under -u: one line.
    EXPECT_EQ(Lines(Untagged("user-diff2", {"-u", "//depot/main/bin", "//depot/rel/bin"})),
              "Binary files //depot/main/bin#2 and //depot/rel/bin#1 differ");
    // -t diffs it as text.
    RunResult t = Untagged("user-diff2", {"-t", "//depot/main/bin", "//depot/rel/bin"});
    EXPECT_EQ(Lines(t), "==== //depot/main/bin#2 (binary) - //depot/rel/bin#1 (binary) ==== content");
    EXPECT_FALSE(Text(t).empty());

    // Only identical pairs: quiet says so above api level 66.
    struct Case {
        const char *api, *flag;
        std::string text;
    } cases[] = {
        {"70", "-q", "//depot/main/y.c - no differing files."},
        {"60", "-q", "//depot/main/y.c - no file(s) to diff."},
        {"70", "-Od", "//depot/main/y.c - no differing files."},
    };
    for (const Case &k : cases) {
        RunResult q = AtApi(k.api, {k.flag, "//depot/main/y.c", "//depot/rel/y.c"});
        EXPECT_EQ(Lines(q), k.text) << q.Describe();
    }
    // -Od still diffs the pairs that differ.
    RunResult od = Untagged("user-diff2", {"-Od", "//depot/main/...", "//depot/rel/..."});
    EXPECT_EQ(Lines(od).find("identical"), std::string::npos) << Lines(od);
    EXPECT_EQ(Text(od), Gnu("", X2, X1));

    RunResult tg = c.Run("user-diff2", {{"tag", ""}}, {"//depot/main/...", "//depot/rel/..."});
    ASSERT_TRUE(tg.Released()) << tg.Describe();
    std::vector<std::string> got;
    for (const kit::TaggedRecord &rec : tg.records)
        got.push_back(rec.Value("status") + " " + rec.Value("depotFile") + rec.Value("rev") + " " +
                      rec.Value("depotFile2") + rec.Value("rev2") + " " + rec.Value("type2"));
    std::vector<std::string> want = {"content //depot/main/bin2 //depot/rel/bin1 binary",
                                     "left only //depot/main/gone.c1  ",
                                     "left only //depot/main/only.c1  ",
                                     "right only  //depot/rel/r.c1 text",
                                     "content //depot/main/x.c2 //depot/rel/x.c1 text",
                                     "identical //depot/main/y.c1 //depot/rel/y.c1 text"};
    EXPECT_EQ(got, want);
}

// A last line without a newline: every form marks it as GNU diff does, so
// that patch rebuilds the file from any of them.
TEST_F(Diff2Test, LastLineWithoutANewlineInEveryForm) {
    const std::string before = "one\ntwo\nthree", after = "one\ntwo\nTHREE";
    ws.Write("main/nl.c", before);
    Ok(c.Run("user-add", {}, {"main/nl.c"}));
    Ok(c.Run("user-submit", {}, {"-d", "no newline"}));
    Ok(c.Run("user-edit", {}, {"main/nl.c"}));
    Chmod("main/nl.c");
    ws.Write("main/nl.c", after);
    Ok(c.Run("user-submit", {}, {"-d", "still none"}));
    for (const char *form : {"", "-dc", "-du"}) {
        SCOPED_TRACE(form);
        std::vector<std::string> args = {"//depot/main/nl.c#1", "//depot/main/nl.c#2"};
        if (*form) args.insert(args.begin(), form);
        RunResult r = Untagged("user-diff2", args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        std::string gnu = Gnu(*form ? (form[2] == 'c' ? "-c" : "-u") : "", before, after);
        if (*form) gnu = gnu.substr(gnu.find('\n', gnu.find('\n') + 1) + 1);
        EXPECT_NE(gnu.find("\\ No newline at end of file"), std::string::npos) << gnu;
        EXPECT_EQ(Text(r), gnu);
    }
}

TEST_F(Diff2Test, LazyCopiesAreIdenticalUnread) {
    const std::string before = Audit();
    RunResult r = Untagged("user-diff2", {"//depot/main/y.c", "//depot/rel/y.c"});
    EXPECT_EQ(Lines(r), "==== //depot/main/y.c#1 (text) - //depot/rel/y.c#1 (text) ==== identical");
    EXPECT_EQ(Audit(), before);
    // A pair that differs is read, both sides.
    Untagged("user-diff2", {"//depot/main/x.c", "//depot/rel/x.c"});
    std::string after = Audit().substr(before.size());
    EXPECT_NE(after.find(" diff //depot/main/x.c#2\n"), std::string::npos) << after;
    EXPECT_NE(after.find(" diff //depot/rel/x.c#1\n"), std::string::npos) << after;
}

TEST_F(Diff2Test, BranchPairingAndUsage) {
    c.QueueForm("Branch: br\nView:\n\t//depot/main/... //depot/rel/...\n");
    Ok(c.Run("user-branch", {}, {"-i"}));
    RunResult all = Untagged("user-diff2", {"//depot/main/...", "//depot/rel/..."});
    RunResult b = Untagged("user-diff2", {"-b", "br"});
    ASSERT_TRUE(b.Released()) << b.Describe();
    EXPECT_EQ(Lines(b), Lines(all));
    // One path: the right side of the view.
    RunResult one = Untagged("user-diff2", {"-b", "br", "//depot/rel/x.c"});
    EXPECT_EQ(Lines(one), "==== //depot/main/x.c#2 (text) - //depot/rel/x.c#1 (text) ==== content");

    struct Case {
        std::vector<std::string> args;
        std::string text;
    } cases[] = {
        {{"//depot/main/x.c"}, "Usage: diff2 [ -d<flags> -Od -q -t -u ] file file2"},
        {{"-b", "br", "a", "b", "c"}, "Usage: diff2 [ -d<flags> -Od -q -t -u ] -b branchName [ [ file ] file2 ]"},
        {{"-b", "br", "-S", "//s/x"}, "Usage: diff2 [ -d<flags> -Od -q -t -u ] [ -b branchName ]"},
        {{"-Ox", "a", "b"}, "Usage: diff2 [ -d<flags> -Od -q -t -u ] [ -b branchName ]"},
        {{"-b", "nosuch"}, "nosuch"},
    };
    for (const Case &k : cases) {
        RunResult r = Untagged("user-diff2", k.args);
        EXPECT_NE(r.AllText().find(k.text), std::string::npos) << r.AllText();
    }
}

}   // namespace

namespace {

// A mainline //s/main populated from //depot and a development stream
// //s/dev populated from it; then the mainline gets a file more and an
// edit.
struct Diff2StreamTest : ReportServer {
    void Configure() override {
        Depot("depot", 0);
        Depot("s", 3, "1");
    }
    void SaveStream(const std::string &name, const std::string &parent, const std::string &type) {
        c.QueueForm("Stream: " + name + "\nOwner: tester\nName: x\nParent: " + parent + "\nType: " + type +
                    "\nDescription:\n\tmade\nPaths:\n\tshare ...\n");
        RunResult r = c.Run("user-stream", {}, {"-i"});
        ASSERT_TRUE(r.HasMessage("Stream " + name + " saved.")) << r.AllText();
    }
    void SetUp() override {
        ReportServer::SetUp();
        if (HasFatalFailure()) return;
        SaveStream("//s/main", "none", "mainline");
        SaveStream("//s/dev", "//s/main", "development");
        if (HasFatalFailure()) return;
        ws.Write("a.txt", X1);
        ws.Write("b.txt", Y1);
        Ok(c.Run("user-add", {}, {"a.txt", "b.txt"}));
        Ok(c.Run("user-submit", {}, {"-d", "first"}));
        Ok(c.Run("user-populate", {}, {"//depot/...", "//s/main/..."}));
        Ok(c.Run("user-populate", {}, {"-S", "//s/dev"}));
        Ok(c.Run("user-edit", {}, {"a.txt"}));
        ::chmod(ws.Path("a.txt").c_str(), 0644);
        ws.Write("a.txt", X2);
        Ok(c.Run("user-submit", {}, {"-d", "second"}));
        Ok(c.Run("user-populate", {}, {"//depot/a.txt", "//s/main/c.txt"}));
    }
};

TEST_F(Diff2StreamTest, StreamAgainstItsParent) {
    RunResult all = Untagged("user-diff2", {"-S", "//s/dev"});
    ASSERT_TRUE(all.Released()) << all.Describe();
    RunResult paths = Untagged("user-diff2", {"//s/dev/...", "//s/main/..."});
    EXPECT_EQ(Lines(all), Lines(paths)) << all.Describe();
    EXPECT_NE(Lines(all).find("<none> - //s/main/c.txt#1"), std::string::npos) << Lines(all);
    EXPECT_NE(Lines(all).find("//s/dev/b.txt#1 (text) - //s/main/b.txt#1 (text) ==== identical"), std::string::npos)
        << Lines(all);
    // A parent named with -P must be the stream's own depot's.
    RunResult bad = Untagged("user-diff2", {"-S", "//s/dev", "-P", "//other/main"});
    EXPECT_FALSE(bad.AllText().empty());
    EXPECT_GE(bad.WorstSeverity(), 3) << bad.Describe();
}

}   // namespace
