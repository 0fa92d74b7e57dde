// snap through q9d: lazy copies get their own archives (checked with GNU
// co and cmp), delete-like rows are renamed without a copy, previews
// change nothing, and the archive path limits the selection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/scratch.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/files_helper.h"

using kit::RunResult;

namespace {

std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

struct SnapTest : ReportServer {
    void SetUp() override {
        ReportServer::SetUp();
        if (HasFatalFailure()) return;
        // //depot/main/a.txt and b.txt in change 1; lazy copies of both in
        // //depot/rel/ made by change 1234.
        RunShell("mkdir -p " + ws.Path("main"));
        ws.Write("main/a.txt", "alpha\nline two\n");
        ws.Write("main/b.txt", "beta\n");
        ASSERT_TRUE(c.Run("user-add", {}, {"main/a.txt", "main/b.txt"}).Released());
        ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "files"}).HasMessage("submitted."));
        ASSERT_TRUE(c.Run("user-counter", {}, {"-f", "change", "1233"}).Released());
        RunResult p = c.Run("user-populate", {}, {"-d", "rel", "//depot/main/...", "//depot/rel/..."});
        ASSERT_TRUE(p.HasMessage("(change 1234)")) << p.AllText();
    }
    DmrRev Rev(const std::string &file) {
        for (const DmrRev &r : Rows<DmrRev>(TBL_REV))
            if (S(r.REdfile) == file) return r;
        ADD_FAILURE() << "no row for " << file;
        return DmrRev();
    }
    std::string Print(const std::string &file) {
        RunResult r = c.Run("user-print", {}, {"-q", file});
        std::string all;
        for (const std::string &t : r.texts) all += t;
        return all + r.binary;
    }
    std::string Dump() {
        std::string out;
        for (const DmrRev &r : Rows<DmrRev>(TBL_REV))
            out += S(r.REdfile) + " " + S(r.REafile) + " " + S(r.REarev) + " " + std::to_string(r.REalazy) + "\n";
        for (const DmrRev &r : Rows<DmrRev>(TBL_REVHX)) out += "head " + S(r.REdfile) + " " + S(r.REafile) + "\n";
        return out;
    }
};

TEST_F(SnapTest, LazyCopyGetsItsOwnArchiveAndOutlivesTheSource) {
    std::string source = root.Path("depot/main/a.txt,v");
    std::string before = ShellOutput("co -q -p -r1.1 " + source);
    RunResult r = c.Run("user-snap", {}, {"//depot/rel/a.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/rel/a.txt#1 - copy from //depot/main/a.txt 1.1")) << r.AllText();

    DmrRev row = Rev("//depot/rel/a.txt");
    EXPECT_EQ(S(row.REafile), "//depot/rel/a.txt");
    EXPECT_EQ(S(row.REarev), "1.1234");
    EXPECT_EQ(row.REalazy, 0);
    EXPECT_EQ(row.REchange, 1234);
    EXPECT_EQ(row.REatype, Rev("//depot/main/a.txt").REatype);
    for (const DmrRev &h : Rows<DmrRev>(TBL_REVHX))
        if (S(h.REdfile) == "//depot/rel/a.txt") { EXPECT_EQ(S(h.REarev), "1.1234"); }

    // The new archive holds the same bytes; the source archive then goes
    // (as an obliterate's purge removes it) and the copy still prints.
    std::string own = root.Path("depot/rel/a.txt,v");
    WriteFileBytes(root.Path("before"), before);
    EXPECT_EQ(RunShell("co -q -p -r1.1234 " + own + " > " + root.Path("after") + " && cmp " + root.Path("before") +
                       " " + root.Path("after")),
              0);
    ASSERT_EQ(RunShell("rm " + source), 0);
    EXPECT_EQ(Print("//depot/rel/a.txt"), "alpha\nline two\n");
    // The other lazy copy was not selected and still names the source.
    EXPECT_EQ(S(Rev("//depot/rel/b.txt").REafile), "//depot/main/b.txt");
}

TEST_F(SnapTest, DeleteLikeLazyCopyIsRenamedWithoutACopy) {
    DmrRev row = Rev("//depot/rel/b.txt");
    row.REaction = ActDelete;
    PutRow(TBL_REV, &row);
    RunResult r = c.Run("user-snap", {}, {"//depot/rel/b.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    DmrRev after = Rev("//depot/rel/b.txt");
    EXPECT_EQ(S(after.REafile), "//depot/rel/b.txt");
    EXPECT_EQ(S(after.REarev), "1.1234");
    EXPECT_EQ(after.REalazy, 0);
    EXPECT_FALSE(PathExists(root.Path("depot/rel/b.txt,v")));
}

TEST_F(SnapTest, PreviewListsTheSameLinesAndChangesNothing) {
    std::string dump = Dump();
    // A preview takes no database lock: it runs while another holds it.
    LockHolder holder;
    HoldLock(holder, "meta", "db");
    RunResult r = c.Run("user-snap", {}, {"-n", "//depot/rel/..."});
    holder.Release();
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/rel/a.txt#1 - copy from //depot/main/a.txt 1.1")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/rel/b.txt#1 - copy from //depot/main/b.txt 1.1")) << r.AllText();
    ASSERT_FALSE(r.messages.empty());
    EXPECT_EQ(r.messages.back().Text(), "This was report mode (-n),  no files were snapped (copied).") << r.AllText();
    EXPECT_EQ(Dump(), dump);
    EXPECT_FALSE(PathExists(root.Path("depot/rel")));

    c.SetVar("tag", "");
    RunResult t = c.Run("user-snap", {}, {"--preview", "//depot/rel/..."});
    c.UnsetVar("tag");
    ASSERT_TRUE(t.Released()) << t.Describe();
    std::vector<std::string> seen;
    for (const kit::TaggedRecord &rec : t.records) {
        std::string line;
        for (const char *v : {"depotFile", "rev", "lbrFile", "lbrRev", "lbrType", "reportOnly"})
            if (rec.Get(v)) line += std::string(v) + "=" + rec.Value(v) + " ";
        seen.push_back(line);
    }
    std::vector<std::string> expect = {
        "depotFile=//depot/rel/a.txt rev=#1 lbrFile=//depot/main/a.txt lbrRev=1.1 lbrType=text ",
        "depotFile=//depot/rel/b.txt rev=#1 lbrFile=//depot/main/b.txt lbrRev=1.1 lbrType=text ", "reportOnly= "};
    EXPECT_EQ(seen, expect) << t.Describe();
    EXPECT_EQ(Dump(), dump);
}

// What is selected: the argument's lazy copies, within the archive path.
TEST_F(SnapTest, SelectionTable) {
    struct Case {
        std::vector<std::string> args;
        std::string message;   // a message that must be there
        bool snapped;          // //depot/rel/a.txt has its own archive after
    };
    const std::vector<Case> cases = {
        {{"//depot/main/..."}, "//depot/main/... - no such file(s).", false},
        {{"//depot/rel/a.txt", "//depot/other/..."}, "//depot/rel/a.txt - no such file(s).", false},
        {{"//depot/rel/a.txt", "//depot/rel/a.txt", "x"}, "Usage: snap [ -n ] source target", false},
        {{}, "Missing/wrong number of arguments.", false},
        {{"//depot/rel/a.txt", "//depot/main/..."}, "copy from //depot/main/a.txt 1.1", true},
    };
    for (const Case &k : cases) {
        RunResult r = c.Run("user-snap", {}, k.args);
        EXPECT_TRUE(r.HasMessage(k.message)) << k.args.size() << " args: " << r.AllText();
        EXPECT_EQ(S(Rev("//depot/rel/a.txt").REafile) == "//depot/rel/a.txt", k.snapped) << r.AllText();
        // The file that is never a lazy copy is never rewritten.
        EXPECT_EQ(S(Rev("//depot/main/a.txt").REarev), "1.1");
    }
}

TEST_F(SnapTest, TaskStreamFileEndsTheCommandBeforeAnyCopy) {
    // A revision of //depot/rel/b.txt kept apart as a task stream's.
    DmrRev task = Rev("//depot/rel/b.txt");
    PutRow(TBL_REVTX, &task);
    std::string dump = Dump();
    RunResult r = c.Run("user-snap", {}, {"//depot/rel/..."});
    EXPECT_TRUE(r.HasMessage("Can't snap active task stream files - '//depot/rel/b.txt'")) << r.AllText();
    EXPECT_FALSE(r.HasMessage("copy from")) << r.AllText();
    EXPECT_EQ(Dump(), dump);
    EXPECT_FALSE(PathExists(root.Path("depot/rel")));
}

// Only the lazy-copy bit of the word goes: the task-stream and promoted
// bits stay as they were (rows edited to carry them).
TEST_F(SnapTest, OtherBitsOfTheLazyCopyWordStay) {
    const std::vector<int> words = {0x4, 0x2, 0x6};
    for (int word : words) {
        SCOPED_TRACE(word);
        DmrRev row = Rev("//depot/rel/b.txt");
        row.REafile.Set("//depot/main/b.txt");
        row.REarev.Set("1.1");
        row.REalazy = word | 1;
        PutRow(TBL_REV, &row);
        PutRow(TBL_REVHX, &row);
        RunResult r = c.Run("user-snap", {}, {"//depot/rel/b.txt"});
        ASSERT_TRUE(r.Released()) << r.Describe();
        ASSERT_TRUE(r.HasMessage("//depot/rel/b.txt#1 - copy from //depot/main/b.txt 1.1")) << r.AllText();
        DmrRev after = Rev("//depot/rel/b.txt");
        EXPECT_EQ(after.REalazy, word);
        EXPECT_EQ(S(after.REafile), "//depot/rel/b.txt");
        for (const DmrRev &h : Rows<DmrRev>(TBL_REVHX))
            if (S(h.REdfile) == "//depot/rel/b.txt") { EXPECT_EQ(h.REalazy, word); }
        EXPECT_EQ(Print("//depot/rel/b.txt"), "beta\n");
    }
}

// A server switched to Unicode by "q9d -xi", whose client speaks utf8: a
// revision of a unicode file carries its character set in the high byte
// of the lazy-copy word.
struct UnicodeSnap : SnapTest {
    void Configure() override {
        const std::string out = ShellOutput(kit::DefaultServerProgram() + " -r " + root.Dir() + " -xi 2>&1");
        ASSERT_NE(out.find("Server switched to Unicode mode."), std::string::npos) << out;
        Config("any", "server.filecharset", "1");
    }
    void SetUp() override {
        c.SetVar("unicode", "");
        c.SetVar("charset", "1");
        SnapTest::SetUp();
    }
};

// A snapped lazy copy of a unicode file keeps its character set and is no
// lazy copy any more: fstat reports both, and the content is the same.
TEST_F(UnicodeSnap, LazyCopyKeepsItsCharacterSet) {
    const std::string text = "caf\xc3\xa9\n";
    ws.Write("main/u.txt", text);
    Ok(c.Run("user-add", {}, {"-t", "unicode", "main/u.txt"}));
    Ok(c.Run("user-submit", {}, {"-d", "u"}));
    Ok(c.Run("user-populate", {}, {"-d", "rel u", "//depot/main/u.txt", "//depot/rel/u.txt"}));
    const DmrRev src = Rev("//depot/main/u.txt");
    ASSERT_NE((src.REalazy >> 24) & 0x7f, 0) << "a character set";
    const DmrRev lazy = Rev("//depot/rel/u.txt");
    ASSERT_EQ(lazy.REalazy, src.REalazy | 1);
    ASSERT_EQ(S(lazy.REafile), "//depot/main/u.txt");

    RunResult r = c.Run("user-snap", {}, {"//depot/rel/u.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/rel/u.txt#1 - copy from //depot/main/u.txt 1.")) << r.AllText();
    const DmrRev row = Rev("//depot/rel/u.txt");
    EXPECT_EQ(row.REalazy, src.REalazy);
    EXPECT_EQ(S(row.REafile), "//depot/rel/u.txt");
    EXPECT_EQ(row.REatype, lazy.REatype);
    EXPECT_EQ(row.REtype, lazy.REtype);

    c.SetVar("tag", "");
    RunResult f = c.Run("user-fstat", {}, {"-Oc", "//depot/rel/u.txt"});
    c.UnsetVar("tag");
    ASSERT_TRUE(f.Released()) << f.Describe();
    ASSERT_EQ(f.records.size(), 1u) << f.Describe();
    const kit::TaggedRecord &rec = f.records[0];
    EXPECT_EQ(rec.Value("lbrIsLazy"), "0") << f.Describe();
    EXPECT_EQ(rec.Value("lbrFile"), "//depot/rel/u.txt") << f.Describe();
    EXPECT_EQ(rec.Value("headCharset"), "utf8") << f.Describe();

    // The source archive goes; the snapped copy prints on its own.
    ASSERT_TRUE(PathExists(root.Path("depot/rel/u.txt,v")));
    ASSERT_EQ(RunShell("rm " + root.Path("depot/main/u.txt,v")), 0);
    EXPECT_EQ(Print("//depot/rel/u.txt"), text);
}

}   // namespace
