// files, print and sizes through q9d on a depot made by real submits: the
// listing forms, print output against GNU co, sizes against the files.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/server/files_helper.h"

using kit::RunResult;

namespace {

// The array keeps its length because the bytes include zeros: a std::string built from the pointer
// alone would stop at the first one and hold 2 bytes. The literal is 22 bytes plus its terminator,
// hence the minus 1 below. The size tests spell out 22, so a change here must be carried into
// them.
constexpr char BinaryBytes[] = "\x01\x02\x00\xff\xfe binary\x00\x00 content";
const std::string Binary(BinaryBytes, sizeof BinaryBytes - 1);
// The two texts of a.c are 14 and 17 bytes. ListingRowsOnTheWire doesn't depend on them, but
// SizesAndDu has the 17 written out as well as computed.
const std::string A1 = "one\ntwo\nthree\n";
const std::string A2 = "one\n2\nthree\nfour\n";

// The tests rely on the order of the two submits: a.c#1 and b.bin#1 share change 1, and a.c#2 is
// change 2. A submit put in between would shift the numbers in nearly all the expected texts.
struct FilesTest : ReportServer {
    void SetUp() override {
        ReportServer::SetUp();
        // A fatal assertion in the base SetUp ends only that function, so without this test the
        // submits would run on a server that may not have come up.
        if (HasFatalFailure()) return;
        // a.c: add and edit in changes 1 and 2 (b.bin joins change 1).
        ws.Write("a.c", A1);
        ws.Write("b.bin", Binary);
        Ok(c.Run("user-add", {}, {"a.c"}));
        // A separate add, so that the binary type goes to b.bin and a.c stays text.
        Ok(c.Run("user-add", {}, {"-t", "binary", "b.bin"}));
        Ok(c.Run("user-submit", {}, {"-d", "first"}));
        Ok(c.Run("user-edit", {}, {"a.c"}));
        ws.Write("a.c", A2);
        Ok(c.Run("user-submit", {}, {"-d", "second"}));
    }
};

// Selection and limits in the listing. -m counts files, not revisions: with -a, -m 1 still gives
// both revisions of a.c and drops b.bin. @1 goes back to a.c#1, and an argument in client syntax
// is answered with the depot path.
TEST_F(FilesTest, ListingForms) {
    struct Case {
        std::vector<std::string> args;
        std::string text;
    } cases[] = {
        // clang-format off
        {{"//depot/..."}, "//depot/a.c#2 - edit change 2 (text)\n//depot/b.bin#1 - add change 1 (binary)"},
        {{"-e", "//depot/b.bin"}, "//depot/b.bin#1 - add change 1 (binary)"},
        {{"-a", "//depot/a.c"}, "//depot/a.c#2 - edit change 2 (text)\n//depot/a.c#1 - add change 1 (text)"},
        {{"-m", "1", "//depot/..."}, "//depot/a.c#2 - edit change 2 (text)"},
        {{"-a", "-m", "1", "//depot/..."}, "//depot/a.c#2 - edit change 2 (text)\n//depot/a.c#1 - add change 1 (text)"},
        {{"//depot/...@1"}, "//depot/a.c#1 - add change 1 (text)\n//depot/b.bin#1 - add change 1 (binary)"},
        {{"//depot/nosuch"}, "//depot/nosuch - no such file(s)."},
        {{"//t-ws/a.c"}, "//depot/a.c#2 - edit change 2 (text)"},
        // clang-format on
    };
    for (const Case &k : cases) {
        RunResult r = Untagged("user-files", k.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        // The expected texts have no final newline, so trailing ones are cut before comparing.
        // Newlines between rows stay and are checked.
        std::string all = r.AllText();
        while (!all.empty() && all.back() == '\n') all.pop_back();
        EXPECT_EQ(all, k.text) << k.args.back();
    }
}

// The listing rows on the wire at each client level, as a golden; a client
// whose language the server has no formats for gets the same bytes (its
// rows take the general message path, the others a row path of their own).
TEST_F(FilesTest, ListingRowsOnTheWire) {
    // The have rows carry the local path, which depends on where the workspace lies in this run,
    // so the expected value is built here.
    const std::string have = ws.Path("b.bin");
    struct Case {
        // Levels 83 and 60 expect a code, a format and each value as its own variable; level 50
        // expects the finished line in "data" under another function. Values already carry their
        // decoration, such as "#1" and "change 1".
        int level;
        const char *func;
        std::vector<std::string> args;
        WireVars want;
    } cases[] = {
        // clang-format off
        {83, "user-files", {"//depot/b.bin"}, {{"code0", "352328857"}, {"fmt0", "%depotFile%%depotRev% - %action% %change% (%type%)"},
            {"depotFile", "//depot/b.bin"}, {"depotRev", "#1"}, {"action", "add"}, {"change", "change 1"}, {"type", "binary"},
            {"func", "client-Message"}}},
        {60, "user-files", {"//depot/b.bin"}, {{"code0", "352328857"}, {"fmt0", "%depotFile%%depotRev% - %action% %change% (%type%)"},
            {"depotFile", "//depot/b.bin"}, {"depotRev", "#1"}, {"action", "add"}, {"change", "change 1"}, {"type", "binary"},
            {"func", "client-Message"}}},
        {50, "user-files", {"//depot/b.bin"}, {{"data", "//depot/b.bin#1 - add change 1 (binary)"}, {"func", "client-OutputInfo"}}},
        {83, "user-sizes", {"-b", "16", "//depot/b.bin"}, {{"code0", "335551642"},
            {"fmt0", "%depotFile%%depotRev% %fileSize% bytes [%blockCount% blocks]"}, {"depotFile", "//depot/b.bin"},
            {"depotRev", "#1"}, {"fileSize", "22"}, {"blockCount", "2"}, {"func", "client-Message"}}},
        {83, "user-have", {"//depot/b.bin"}, {{"code0", "318774646"}, {"fmt0", "%depotFile%%haveRev% - %lp%"},
            {"depotFile", "//depot/b.bin"}, {"haveRev", "#1"}, {"lp", have}, {"func", "client-Message"}}},
        {50, "user-have", {"//depot/b.bin"}, {{"data", "//depot/b.bin#1 - " + have}, {"func", "client-OutputInfo"}}},
        // clang-format on
    };
    for (const Case &k : cases) {
        // Both runs are held to the same expected row, which is how the two server paths are shown
        // to agree.
        for (bool language : {false, true}) {
            // A new client for each combination, so that no level or language carries over from
            // the one before.
            kit::TestClient o;
            ASSERT_TRUE(Spawn(o));
            o.SetLevel(k.level);
            o.SetWorkspace(ws.Dir());
            o.SetVar("client", "t-ws");
            if (language) o.SetVar("language", "xx");
            RunResult r = o.Run(k.func, {}, k.args);
            ASSERT_TRUE(r.Released()) << r.Describe();
            std::vector<WireVars> rows;
            // Other messages of the exchange are left out; only the two functions that can carry a
            // listing row count.
            for (const WireMsg &m : r.received)
                if (m.func == "client-Message" || m.func == "client-OutputInfo") rows.push_back(m.vars);
            // Besides catching a doubled row, this guards the rows[0] below against an empty list.
            ASSERT_EQ(rows.size(), 1u) << k.func << " at " << k.level << "\n" << r.Describe();
            EXPECT_EQ(rows[0], k.want) << k.func << " at " << k.level << (language ? " with a language" : "");
        }
    }
}

// Tagged values are bare, "1" where the listing has "#1" or "change 1".
TEST_F(FilesTest, TaggedRecordsCarryTheRevisionVariables) {
    RunResult r = c.Run("user-files", {{"tag", ""}}, {"//depot/b.bin"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    const kit::TaggedRecord &t = r.records[0];
    EXPECT_EQ(t.Value("depotFile"), "//depot/b.bin");
    EXPECT_EQ(t.Value("rev"), "1");
    EXPECT_EQ(t.Value("change"), "1");
    EXPECT_EQ(t.Value("action"), "add");
    EXPECT_EQ(t.Value("type"), "binary");
    // The time depends on when the submit ran, so only its presence is checked.
    EXPECT_FALSE(t.Value("time").empty());
    // A null result means the variable is absent, not merely empty: files sends no size.
    EXPECT_EQ(t.Get("fileSize"), nullptr);
}

TEST_F(FilesTest, PrintEqualsRcsCheckout) {
    RunResult r = Untagged("user-print", {"-q", "//depot/a.c#2"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    std::string got;
    // Text may arrive in several messages, so the pieces are joined in order before comparing.
    for (const std::string &t : r.texts) got += t;
    std::string archive = root.Path("depot/a.c,v");
    std::string co = Shell("co -q -p1.2 '" + archive + "' 2>/dev/null");
    // co's error output is discarded, so a missing program or archive shows up only as empty
    // output. Stopping here keeps that from looking like a wrong print.
    ASSERT_FALSE(co.empty()) << "no GNU co output for " << archive;
    EXPECT_EQ(got, co);
    // The comparison with the known text catches the case where the archive itself holds the wrong
    // content and both readers agree on it.
    EXPECT_EQ(got, A2);

    RunResult b = Untagged("user-print", {"//depot/b.bin"});
    ASSERT_TRUE(b.Released()) << b.Describe();
    EXPECT_TRUE(b.HasMessage("//depot/b.bin#1 - add change 1 (binary)")) << b.AllText();
    EXPECT_EQ(b.binary, Binary);
    // Two is a lower bound, even for 22 bytes; a split into more pieces would pass too.
    EXPECT_GE(b.Count("client-OutputBinary"), 2);

    // Every head, each after its header line.
    RunResult h = Untagged("user-print", {"//depot/..."});
    ASSERT_TRUE(h.Released()) << h.Describe();
    EXPECT_TRUE(h.HasMessage("//depot/a.c#2 - edit change 2 (text)")) << h.AllText();
    // Text and binary output are gathered apart, so a file sent as the wrong kind fails one of the
    // two comparisons.
    std::string text;
    for (const std::string &t : h.texts) text += t;
    EXPECT_EQ(text, A2);
    EXPECT_EQ(h.binary, Binary);

    // Printing into a client file sends no output.
    RunResult o = Untagged("user-print", {"-o", ws.Path("out"), "//depot/a.c"});
    // Without -q a header line may still come, so messages below severity 2 are accepted.
    EXPECT_LT(o.WorstSeverity(), 2) << o.AllText();
    EXPECT_TRUE(o.texts.empty());
    EXPECT_EQ(ReadFileBytes(ws.Path("out")), A2);
}

// Blocks are rounded up: 22 bytes make 3 blocks of 10 and 2 of 16. With -s -a the bytes of all
// three revisions are added, 14 + 17 + 22 = 53, yet the count stays at 2 files. Options that
// exclude each other get the usage text.
TEST_F(FilesTest, SizesAndDu) {
    struct Case {
        const char *func;
        std::vector<std::string> args;
        std::string text;
    } cases[] = {
        // clang-format off
        {"user-sizes", {"//depot/..."}, "//depot/a.c#2 17 bytes\n//depot/b.bin#1 22 bytes"},
        {"user-du", {"//depot/..."}, "//depot/a.c#2 17 bytes\n//depot/b.bin#1 22 bytes"},
        {"user-sizes", {"-h", "-b", "10", "//depot/b.bin"}, "//depot/b.bin#1 22B bytes 3 blocks"},
        {"user-sizes", {"-a", "//depot/a.c"},
         // clang-format on
         "//depot/a.c#2 " + std::to_string(A2.size()) + " bytes\n//depot/a.c#1 " + std::to_string(A1.size()) +
             " bytes"},
        {"user-sizes", {"-b", "16", "//depot/b.bin"}, "//depot/b.bin#1 22 bytes 2 blocks"},
        {"user-sizes",
         {"-s", "-a", "//depot/..."},
         "//depot/... 2 files " + std::to_string(A1.size() + A2.size() + Binary.size()) + " bytes"},
        {"user-sizes",
         {"-s", "-z", "//depot/..."},
         "Usage: sizes [ -a ] [ -s | -z ] [ -b blocksize ] [ -h | -H ] [ -m max ] [ -S | -U | -A ] files..."},
        {"user-sizes",
         {"-h", "-H", "//depot/..."},
         "Usage: sizes [ -a ] [ -s | -z ] [ -b blocksize ] [ -h | -H ] [ -m max ] [ -S | -U | -A ] files..."},
        {"user-files", {"-A", "-U", "//depot/..."}, "Usage: files [-a -A -e -i -m max] [-U] files..."},
    };
    for (const Case &k : cases) {
        RunResult r = Untagged(k.func, k.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        // Without a block count the line keeps the blank before it.
        EXPECT_EQ(Lines(r), k.text) << k.func << " " << k.args[0];
    }
}

// The steps build on one another: the label made first is read, raised, looked up from elsewhere
// and then deleted, so their order matters.
TEST_F(FilesTest, TemporaryLabelLivesWithItsConnection) {
    RunResult l = Untagged("user-list", {"-l", "tl", "//depot/...@1"});
    ASSERT_TRUE(l.Released()) << l.Describe();
    EXPECT_EQ(Lines(l), "Temporary label 'tl' updated 2 total file(s).");
    RunResult f = Untagged("user-files", {"//depot/...@tl"});
    EXPECT_EQ(Lines(f), "//depot/a.c#1 - add change 1 (text)\n//depot/b.bin#1 - add change 1 (binary)");
    // A second list keeps one row per file, the highest revision.
    RunResult again = Untagged("user-list", {"-l", "tl", "//depot/a.c"});
    // The total is that of the label, not of this call: b.bin#1 stays from the first list, while
    // a.c moves from #1 to #2.
    EXPECT_EQ(Lines(again), "Temporary label 'tl' updated 2 total file(s).");
    EXPECT_EQ(Lines(Untagged("user-files", {"//depot/a.c@tl"})), "//depot/a.c#2 - edit change 2 (text)");

    // The second client uses the same workspace name, so what hides the label from it is the
    // separate connection.
    kit::TestClient other;
    ASSERT_TRUE(Spawn(other));
    other.SetVar("client", "t-ws");
    RunResult o = other.Run("user-files", {}, {"//depot/...@tl"});
    ASSERT_TRUE(o.Released()) << o.Describe();
    EXPECT_GE(o.WorstSeverity(), 2) << o.AllText();
    EXPECT_EQ(o.AllText().find("//depot/a.c#"), std::string::npos) << o.AllText();

    EXPECT_EQ(Lines(Untagged("user-list", {"-l", "tl", "-d"})), "Temporary label tl deleted.");
    // The same command again shows that the first delete took effect.
    EXPECT_EQ(Lines(Untagged("user-list", {"-l", "tl", "-d"})), "Temporary label 'tl' doesn't exist.");
    EXPECT_EQ(Lines(Untagged("user-list", {"-d", "-l", "tl", "//depot/..."})),
              "Usage: list [-l label [-d]] [-C] [-M] files...");
    // Without -l the server makes up the name, so only its length can be checked. The count of 1
    // covers this list's file alone.
    RunResult t = c.Run("user-list", {{"tag", ""}}, {"//depot/b.bin"});
    ASSERT_EQ(t.records.size(), 1u) << t.Describe();
    EXPECT_EQ(t.records[0].Value("label").size(), 36u);
    EXPECT_EQ(t.records[0].Value("totalFileCount"), "1");
}

}   // namespace
