// obliterate through q9d: lazy-copy reference counting decides which
// archives go (checked with ls, GNU rlog and co), previews count what -y
// removes and change nothing, and every table that names a removed
// revision loses its rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/scratch.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/files_helper.h"

using kit::RunResult;

namespace {

std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

struct ObliterateTest : ReportServer {
    // //depot/a/f (two revisions) and //depot/a/g, branched to //depot/b/.
    void SetUp() override {
        ReportServer::SetUp();
        if (HasFatalFailure()) return;
        RunShell("mkdir -p " + ws.Path("a"));
        ws.Write("a/f", "one\n");
        ws.Write("a/g", "gee\n");
        ASSERT_TRUE(c.Run("user-add", {}, {"a/f", "a/g"}).Released());
        ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "first"}).HasMessage("submitted."));
        Edit("a/f", "one\ntwo\n");
        RunResult p = c.Run("user-populate", {}, {"-d", "branch", "//depot/a/...", "//depot/b/..."});
        ASSERT_TRUE(p.HasMessage("files branched")) << p.AllText();
    }
    void Edit(const std::string &file, const std::string &text) {
        ASSERT_TRUE(c.Run("user-edit", {}, {file}).Released());
        ws.Write(file, text);
        RunResult s = c.Run("user-submit", {}, {"-d", "edit"});
        ASSERT_TRUE(s.HasMessage("submitted.")) << s.AllText();
    }
    RunResult Obliterate(const std::vector<std::string> &args) { return Untagged("user-obliterate", args); }
    // Every table an obliterate may touch, as text.
    std::string Dump() {
        std::string out;
        auto rev = [&](const char *tag, int table) {
            for (const DmrRev &r : Rows<DmrRev>(table))
                out += std::string(tag) + " " + S(r.REdfile) + "#" + std::to_string(r.RErev) + " " + S(r.REafile) +
                       " " + S(r.REarev) + "\n";
        };
        rev("rev", TBL_REV);
        rev("hx", TBL_REVHX);
        rev("dx", TBL_REVDX);
        rev("sx", TBL_REVSX);
        for (const DmrRevCx &x : Rows<DmrRevCx>(TBL_REVCX))
            out += "cx " + std::to_string(x.RXchange) + " " + S(x.RXdfile) + "\n";
        for (const DmrInteged &i : Rows<DmrInteged>(TBL_INTEGED)) out += "integ " + Integ(i) + "\n";
        for (const DmrHave &h : Rows<DmrHave>(TBL_HAVE)) out += "have " + S(h.HAdfile) + "\n";
        for (const DmrLabel &l : Rows<DmrLabel>(TBL_LABEL)) out += "label " + S(l.LAfile) + "\n";
        for (const DmrWorking &w : Rows<DmrWorking>(TBL_WORKING)) out += "working " + S(w.WOdfile) + "\n";
        for (const DmrLocks &l : Rows<DmrLocks>(TBL_LOCKS)) out += "locks " + S(l.LOdfile) + "\n";
        return out;
    }
    static std::string Integ(const DmrInteged &i) {
        return S(i.INtfile) + "<" + S(i.INffile) + " " + std::to_string(i.INsfrev) + "," + std::to_string(i.INefrev) +
               " " + std::to_string(i.INstrev) + "," + std::to_string(i.INetrev) + " how " + std::to_string(i.INhow);
    }
    std::vector<std::string> Integs() {
        std::vector<std::string> out;
        for (const DmrInteged &i : Rows<DmrInteged>(TBL_INTEGED)) out.push_back(Integ(i));
        return out;
    }
    std::string Journal() { return ReadFileBytes(root.Path("journal")); }
};

TEST_F(ObliterateTest, SharedArchiveStaysUntilItsLastUserGoes) {
    std::string archive = root.Path("depot/a/f,v");
    RunResult r = Obliterate({"-y", "//depot/a/f"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    // //depot/b/f#1 shares #2's archive revision 1.2; #1's 1.1 is a/f's own.
    EXPECT_EQ(Lines(r), "//depot/a/f#1 - purged\nDeleted 1 client 2 integration 2 revision record(s).");
    ASSERT_TRUE(PathExists(archive));
    EXPECT_EQ(ShellOutput("co -q -p -r1.2 " + archive), "one\ntwo\n");
    EXPECT_NE(RunShell("co -q -p -r1.1 " + archive + " >/dev/null 2>&1"), 0) << "1.1 is gone from the archive";
    EXPECT_EQ(Count(Journal(), "@obliterate@"), 1u) << Journal();

    RunResult b = Obliterate({"-y", "//depot/b/f"});
    ASSERT_TRUE(b.Released()) << b.Describe();
    EXPECT_TRUE(b.HasMessage("//depot/b/f#1 - purged")) << b.AllText();
    EXPECT_FALSE(PathExists(archive)) << ShellOutput("ls -R " + root.Path("depot"));
    std::string journal = Journal();
    EXPECT_EQ(Count(journal, "@obliterate@"), 2u) << journal;
    EXPECT_EQ(Count(journal, "@dl@ @//depot/a/f@ @1.1@"), 1u) << journal;
    EXPECT_EQ(Count(journal, "@dl@ @//depot/a/f@ @1.2@"), 1u) << journal;
    // //depot/a/g, shared with //depot/b/g, was never named: untouched.
    EXPECT_EQ(ShellOutput("co -q -p -r1.1 " + root.Path("depot/a/g,v")), "gee\n");
}

}   // namespace
