// shelve through q9d and the test client: a pending change's opened files
// go into its shelf (db.workingx, db.revsh and a compressed copy of each
// file at archive revision "1.<change>"), -f updates, -r replaces, -d
// deletes, and the refusals leave the shelf as it was. submit -e of such a
// shelf commits the shelved bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "kit/workspace.h"
#include "schema/vocabnumbers.h"
#include "tests/server/shelf_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

const char BinaryBytes[] = "\x01\x02\x00\xff\xfe shelved\x00 binary\n";
const std::string Binary(BinaryBytes, sizeof BinaryBytes - 1);

struct ShelveTest : ShelfRows<OpenTest> {
    // a.txt#1 submitted and opened for edit again in a new change N with
    // its new content, b.bin opened for add there.
    int n = 0;
    void Prepare() {
        ws.Write("a.txt", "first\n");
        ASSERT_TRUE(c.Run("user-add", {}, {"a.txt"}).Released());
        RunResult s = c.Run("user-submit", {}, {"-d", "first"});
        ASSERT_TRUE(s.HasMessage("Change 1 submitted.")) << s.AllText();
        n = NewChange();
        Open("user-edit", {"a.txt"});
        chmod(ws.Path("a.txt").c_str(), 0644);
        ws.Write("a.txt", "second\n");
        ws.Write("b.bin", Binary);
        Open("user-add", {"-t", "binary", "b.bin"});
    }
    void Open(const char *func, std::vector<std::string> args) {
        args.insert(args.begin(), {"-c", std::to_string(n)});
        RunResult r = c.Run(func, {}, args);
        ASSERT_TRUE(r.Released() && r.WorstSeverity() < 3) << r.Describe();
    }
    RunResult Shelve(std::vector<std::string> args) {
        args.insert(args.begin(), {"-c", std::to_string(n)});
        return c.Run("user-shelve", {}, args);
    }
    std::string Gz(const std::string &file) { return Archive("//depot/" + file) + ",d/1." + std::to_string(n) + ".gz"; }
    std::map<std::string, DmrRev> Shelved() {
        std::map<std::string, DmrRev> out;
        for (const DmrRev &r : Rows<DmrRev>(TBL_REVSH)) out[S(r.REdfile)] = r;
        return out;
    }
    // Every shelved revision's digest is that of its archive's content.
    void ExpectDigestsMatchArchives() {
        for (const auto &[file, rev] : Shelved()) {
            // A keyword file's digest is the client's, of its expanded
            // content; the archive holds it folded.
            if ((rev.REalazy & 1) || (rev.REtype & 0x30)) continue;
            std::string path = Archive(file) + ",d/" + S(rev.REarev) + ".gz";
            ASSERT_EQ(RunShell("gzip -t '" + path + "'"), 0) << path;
            std::string bytes = ShellOutput("zcat '" + path + "'");
            StrBuf hex;
            DmvDigest::FmtHex(rev.REdigest, hex);
            EXPECT_EQ(S(hex), kit::Md5Hex(bytes)) << file;
            EXPECT_EQ(rev.REsize, (int64_t)bytes.size()) << file;
        }
    }
};

TEST_F(ShelveTest, EditAndAddGoIntoTheShelf) {
    Prepare();
    ws.Write("empty", "");
    ws.Write("run.sh", "#!/bin/sh\necho run\n");
    chmod(ws.Path("run.sh").c_str(), 0755);
    ws.Write("k.txt", "id $Id: //depot/k.txt#3 $ here\n");
    Open("user-add", {"empty"});
    Open("user-add", {"-t", "text+x", "run.sh"});
    Open("user-add", {"-t", "text+k", "k.txt"});

    RunResult r = Shelve({});
    ASSERT_TRUE(r.Released()) << r.Describe();
    std::string all = r.AllText();
    size_t first = all.find("Shelving files for change " + std::to_string(n) + ".");
    size_t edit = all.find("edit //depot/a.txt#1");
    size_t done = all.find("Change " + std::to_string(n) + " files shelved.");
    ASSERT_NE(first, std::string::npos) << all;
    ASSERT_NE(edit, std::string::npos) << all;
    ASSERT_NE(done, std::string::npos) << all;
    EXPECT_TRUE(first < edit && edit < done) << all;
    EXPECT_NE(all.find("add //depot/b.bin#1"), std::string::npos) << all;
    ASSERT_EQ(r.Count("client-SendFile"), 5) << r.Describe();
    for (int i = 0; const WireMsg *m = r.Find("client-SendFile", i); i++) {
        EXPECT_EQ(Val(*m, "open"), "dm-ShelveOpen");
        EXPECT_EQ(Val(*m, "handle"), "shelve");
        EXPECT_NE(m->Get("shelved"), nullptr);
    }

    std::vector<DmrWorking> shelf = Rows<DmrWorking>(TBL_WORKINGX);
    ASSERT_EQ(shelf.size(), 5u);
    const DmrWorking *a = Find(shelf, "//" + std::to_string(n) + "/depot/a.txt");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(S(a->WOclient), std::to_string(n));
    EXPECT_EQ(S(a->WOdfile), "//depot/a.txt");
    EXPECT_EQ(a->WOaction, 1);
    EXPECT_EQ(a->WOislocked, 0);
    // The workspace keeps its opened files.
    EXPECT_EQ(Working().size(), 5u);

    std::map<std::string, DmrRev> revs = Shelved();
    ASSERT_EQ(revs.size(), 5u);
    for (const char *f : {"a.txt", "b.bin", "empty", "run.sh", "k.txt"}) {
        const DmrRev &rev = revs["//depot/" + std::string(f)];
        EXPECT_EQ(S(rev.REafile), "//depot/" + std::string(f));
        EXPECT_EQ(S(rev.REarev), "1." + std::to_string(n));
        EXPECT_EQ(rev.REatype & 0xf, 3) << f;
        EXPECT_EQ(rev.REchange, n);
        std::string gz = Gz(f);
        ASSERT_EQ(RunShell("gzip -t '" + gz + "'"), 0) << gz;
        std::string content = ShellOutput("zcat '" + gz + "'");
        if (std::string(f) == "k.txt") EXPECT_EQ(content, "id $Id$ here\n");
        else EXPECT_EQ(content, ws.Read(f)) << f;
    }
    EXPECT_EQ(revs["//depot/a.txt"].RErev, 1);
    ExpectDigestsMatchArchives();
    DmrChange ch = Change(n);
    EXPECT_EQ(ch.CHstatus & 3, 2);

    // Submitted from the shelf (once the workspace no longer holds the
    // files open), the revisions hold the shelved bytes.
    ASSERT_TRUE(c.Run("user-revert", {}, {"-k", "//..."}).Released());
    RunResult sub = c.Run("user-submit", {}, {"-e", std::to_string(n)});
    ASSERT_TRUE(sub.HasMessage("Change " + std::to_string(n) + " submitted.")) << sub.AllText();
    EXPECT_EQ(ShellOutput("co -q -p1." + std::to_string(n) + " '" + Archive("//depot/a.txt") + ",v' 2>/dev/null"),
              "second\n");
    EXPECT_EQ(ShellOutput("zcat '" + Gz("b.bin") + "'"), Binary);
}

}   // namespace
