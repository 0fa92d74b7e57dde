// duplicate through q9d: target revisions share the source's archives as
// lazy copies, with the source's changes, digests and integration records;
// existing, opened and non-local targets are told and left alone; a
// preview writes nothing at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/scratch.h"
#include "schema/dmrrows.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "tests/server/files_helper.h"

using kit::RunResult;

namespace {

std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

struct DuplicateTest : ReportServer {
    void Configure() override {
        Depot("depot", 0);
        Depot("rem", 1);
    }
    void SetUp() override {
        ReportServer::SetUp();
        if (HasFatalFailure()) return;
        // //depot/a/f at #1-#3 in changes 1-3, //depot/a/k.txt (text+k)
        // in change 4.
        RunShell("mkdir -p " + ws.Path("a"));
        for (int i = 1; i <= 3; i++) {
            std::string f = ws.Path("a/f");
            if (i == 1) {
                ws.Write("a/f", "one\n");
                ASSERT_TRUE(c.Run("user-add", {}, {"a/f"}).Released());
            } else {
                ASSERT_TRUE(c.Run("user-edit", {}, {"a/f"}).Released());
                ws.Write("a/f", "one\n" + std::to_string(i) + "\n");
            }
            RunResult s = c.Run("user-submit", {}, {"-d", "f" + std::to_string(i)});
            ASSERT_TRUE(s.HasMessage("submitted.")) << s.AllText();
        }
        ws.Write("a/k.txt", "$Id$\n");
        ASSERT_TRUE(c.Run("user-add", {}, {"-t", "text+k", "a/k.txt"}).Released());
        ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "k"}).HasMessage("submitted."));
    }
    std::vector<DmrRev> Revs(const std::string &file, int table = TBL_REV) {
        std::vector<DmrRev> out;
        for (const DmrRev &r : Rows<DmrRev>(table))
            if (S(r.REdfile) == file) out.push_back(r);
        return out;
    }
    std::string Print(const std::string &file) {
        RunResult r = c.Run("user-print", {}, {"-q", file});
        std::string all;
        for (const std::string &t : r.texts) all += t;
        return all + r.binary;
    }
    // Every table a duplicate may write, as text.
    std::string Dump() {
        std::string out;
        for (int t : {TBL_REV, TBL_REVHX, TBL_REVDX})
            for (const DmrRev &r : Rows<DmrRev>(t))
                out += std::to_string(t) + " " + S(r.REdfile) + "#" + std::to_string(r.RErev) + " " + S(r.REafile) +
                       " " + S(r.REarev) + " " + S(DmvFmtDigest(r.REdigest)) + "\n";
        for (const DmrRevCx &x : Rows<DmrRevCx>(TBL_REVCX))
            out += "cx " + std::to_string(x.RXchange) + " " + S(x.RXdfile) + "\n";
        for (const DmrInteged &i : Rows<DmrInteged>(TBL_INTEGED))
            out += "in " + S(i.INtfile) + " " + S(i.INffile) + " " + std::to_string(i.INetrev) + "\n";
        for (const DmrArchMap &a : Rows<DmrArchMap>(TBL_ARCHMAP))
            out += "am " + S(a.AMafile) + " " + S(a.AMdfile) + "\n";
        for (const DmrChange &ch : Rows<DmrChange>(TBL_CHANGE))
            out += "ch " + std::to_string(ch.CHchange) + " " + S(ch.CHroot) + "\n";
        return out;
    }
};

TEST_F(DuplicateTest, RevisionsBecomeLazyCopiesWithTheirHistory) {
    // //depot/a/f#2 came from //depot/src/g#1 (and the reverse record).
    DmrInteged in;
    in.INtfile.Set("//depot/a/f");
    in.INffile.Set("//depot/src/g");
    in.INsfrev = 0;
    in.INefrev = 1;
    in.INstrev = 1;
    in.INetrev = 2;
    in.INhow = HowBranchFrom;
    in.INchange = 2;
    PutRow(TBL_INTEGED, &in);
    DmrInteged rev;
    DmrInteged::Reverse(rev, in);
    PutRow(TBL_INTEGED, &rev);

    RunResult r = c.Run("user-duplicate", {}, {"//depot/a/f#1,#3", "//depot/b/f"});
    Ok(r);
    for (int i = 1; i <= 3; i++) {
        std::string n = "#" + std::to_string(i);
        EXPECT_TRUE(r.HasMessage("//depot/b/f" + n + " duplicated from //depot/a/f" + n)) << r.AllText();
    }
    std::vector<DmrRev> src = Revs("//depot/a/f"), dst = Revs("//depot/b/f");
    ASSERT_EQ(dst.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(dst[i].RErev, src[i].RErev);
        EXPECT_EQ(dst[i].REchange, src[i].REchange);
        EXPECT_EQ(dst[i].REdate, src[i].REdate);
        EXPECT_EQ(S(DmvFmtDigest(dst[i].REdigest)), S(DmvFmtDigest(src[i].REdigest)));
        EXPECT_EQ(S(dst[i].REafile), "//depot/a/f");
        EXPECT_EQ(S(dst[i].REarev), S(src[i].REarev));
        EXPECT_EQ(dst[i].REalazy, 1);
    }
    std::vector<DmrRev> head = Revs("//depot/b/f", TBL_REVHX);
    ASSERT_EQ(head.size(), 1u);
    EXPECT_EQ(head[0].RErev, 3);

    bool archMap = false;
    for (const DmrArchMap &a : Rows<DmrArchMap>(TBL_ARCHMAP))
        archMap |= S(a.AMafile) == "//depot/a/f" && S(a.AMdfile) == "//depot/b/f";
    EXPECT_TRUE(archMap);

    // The record of #2 and its reverse, now about //depot/b/f.
    bool forward = false, backward = false;
    for (const DmrInteged &i : Rows<DmrInteged>(TBL_INTEGED)) {
        forward |= S(i.INtfile) == "//depot/b/f" && S(i.INffile) == "//depot/src/g" && i.INetrev == 2;
        backward |= S(i.INtfile) == "//depot/src/g" && S(i.INffile) == "//depot/b/f" && i.INefrev == 2;
    }
    EXPECT_TRUE(forward);
    EXPECT_TRUE(backward);

    for (const char *n : {"#1", "#2", "#3"})
        EXPECT_EQ(Print(std::string("//depot/b/f") + n), Print(std::string("//depot/a/f") + n)) << n;
    // The changes' roots take in the new files.
    for (const DmrChange &ch : Rows<DmrChange>(TBL_CHANGE))
        if (ch.CHchange <= 3) { EXPECT_EQ(S(ch.CHroot), "//depot/...") << ch.CHchange; }
}

// A keyword revision's digest is that of its own expansion, which names
// the new file.
TEST_F(DuplicateTest, KeywordRevisionGetsTheDigestOfItsOwnExpansion) {
    Ok(c.Run("user-duplicate", {}, {"//depot/a/k.txt", "//depot/b/k.txt"}));
    std::string printed = Print("//depot/b/k.txt");
    EXPECT_NE(printed.find("$Id: //depot/b/k.txt#1 $"), std::string::npos) << printed;
    WriteFileBytes(root.Path("expanded"), printed);
    std::string md5 = ShellOutput("md5sum " + root.Path("expanded") + " | cut -c1-32 | tr a-f A-F");
    std::vector<DmrRev> dst = Revs("//depot/b/k.txt"), src = Revs("//depot/a/k.txt");
    ASSERT_EQ(dst.size(), 1u);
    EXPECT_EQ(S(DmvFmtDigest(dst[0].REdigest)) + "\n", md5);
    EXPECT_NE(S(DmvFmtDigest(dst[0].REdigest)), S(DmvFmtDigest(src[0].REdigest)));
}

// Targets that are there already, opened or outside local depots are
// told and left alone; the rest go on.
TEST_F(DuplicateTest, TargetsThatCannotTakeARevision) {
    Ok(c.Run("user-duplicate", {}, {"//depot/a/f#2", "//depot/b/f"}));
    RunResult r = c.Run("user-duplicate", {}, {"//depot/a/f", "//depot/b/f"});
    Ok(r);
    EXPECT_TRUE(r.HasMessage("//depot/b/f#2 already exists")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/b/f#3 duplicated from //depot/a/f#3")) << r.AllText();
    EXPECT_EQ(Revs("//depot/b/f").size(), 3u);

    r = c.Run("user-duplicate", {}, {"-q", "//depot/a/f", "//depot/b/f"});
    Ok(r);
    EXPECT_FALSE(r.HasMessage("already exists")) << r.AllText();

    RunShell("mkdir -p " + ws.Path("c"));
    ws.Write("c/f", "opened\n");
    Ok(c.Run("user-add", {}, {"c/f"}));
    r = c.Run("user-duplicate", {}, {"//depot/a/f#1", "//depot/c/f"});
    EXPECT_TRUE(r.HasMessage("//depot/c/f#1 is opened for add on client t-ws")) << r.AllText();
    EXPECT_TRUE(Revs("//depot/c/f").empty());

    r = c.Run("user-duplicate", {}, {"//depot/a/f#1", "//rem/f"});
    EXPECT_TRUE(r.HasMessage("//rem/f - can only duplicate into file in a local depot")) << r.AllText();
    EXPECT_TRUE(Revs("//rem/f").empty());

    r = c.Run("user-duplicate", {}, {"//depot/none/...", "//depot/b/..."});
    EXPECT_TRUE(r.HasMessage("//depot/none/... - no such file(s).")) << r.Describe();
    r = c.Run("user-duplicate", {}, {"//depot/a/f"});
    EXPECT_TRUE(r.HasMessage("Missing/wrong number of arguments.")) << r.AllText();
}

// A preview reports every row and writes nothing, the changes' roots
// included.
TEST_F(DuplicateTest, PreviewWritesNothing) {
    // A root the preview would otherwise rewrite.
    for (DmrChange ch : Rows<DmrChange>(TBL_CHANGE))
        if (ch.CHchange == 1) {
            ch.CHroot.Set("//depot/a/f");
            PutRow(TBL_CHANGE, &ch);
        }
    std::string dump = Dump();
    RunResult r = c.Run("user-duplicate", {}, {"-n", "//depot/a/...", "//depot/b/..."});
    Ok(r);
    EXPECT_TRUE(r.HasMessage("//depot/b/f#3 duplicated from //depot/a/f#3")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/b/k.txt#1 duplicated from //depot/a/k.txt#1")) << r.AllText();
    EXPECT_EQ(Dump(), dump);
}

TEST_F(DuplicateTest, TaskStreamSourceIsRefused) {
    DmrRev task = Revs("//depot/a/f")[0];
    PutRow(TBL_REVTX, &task);
    std::string dump = Dump();
    RunResult r = c.Run("user-duplicate", {}, {"//depot/a/...", "//depot/b/..."});
    EXPECT_TRUE(r.HasMessage("Can't duplicate active task stream files - '//depot/a/f'")) << r.AllText();
    EXPECT_EQ(Dump(), dump);
}

// A Unicode server whose client speaks utf8: a revision of type unicode
// carries its character set in the high byte of its lazy-copy word.
struct UnicodeDuplicate : DuplicateTest {
    void Configure() override {
        DuplicateTest::Configure();
        WithDm([&](Dm &dm) {
            Error e;
            dm.SetCounterInt(StrRef("unicode"), 1, 1, 0, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        });
        Config("any", "server.filecharset", "1");
    }
    void SetUp() override {
        c.SetVar("unicode", "");
        c.SetVar("charset", "1");
        DuplicateTest::SetUp();
    }
    std::vector<std::string> ArchMap() {
        std::vector<std::string> out;
        for (const DmrArchMap &a : Rows<DmrArchMap>(TBL_ARCHMAP)) out.push_back(S(a.AMafile) + " " + S(a.AMdfile));
        return out;
    }
};

// Only the lazy-copy bit is the target's own: the character set stays the
// source's. A copy onto another path shares the archive and is recorded in
// db.archmap; a copy back onto the path that owns the archive (after the
// source was obliterated) is no lazy copy and is not recorded.
TEST_F(UnicodeDuplicate, TargetKeepsTheCharacterSet) {
    ws.Write("a/u.txt", "caf\xc3\xa9\n");
    ASSERT_TRUE(c.Run("user-add", {}, {"-t", "unicode", "a/u.txt"}).Released());
    ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "u"}).HasMessage("submitted."));
    const std::vector<DmrRev> src = Revs("//depot/a/u.txt");
    ASSERT_EQ(src.size(), 1u);
    ASSERT_NE(src[0].REalazy >> 24, 0) << "a character set";
    ASSERT_EQ(src[0].REalazy & 1, 0);
    const std::string text = Print("//depot/a/u.txt");
    ASSERT_TRUE(ArchMap().empty());

    Ok(c.Run("user-duplicate", {}, {"//depot/a/u.txt", "//depot/b/u.txt"}));
    std::vector<DmrRev> dst = Revs("//depot/b/u.txt");
    ASSERT_EQ(dst.size(), 1u);
    EXPECT_EQ(dst[0].REalazy, src[0].REalazy | 1);
    EXPECT_EQ(S(dst[0].REafile), "//depot/a/u.txt");
    EXPECT_EQ(ArchMap(), std::vector<std::string>{"//depot/a/* //depot/b/*"});
    EXPECT_EQ(Print("//depot/b/u.txt"), text);

    // The source goes; its archive stays for the copy, which comes back.
    RunResult o = c.Run("user-obliterate", {}, {"-y", "//depot/a/u.txt"});
    ASSERT_TRUE(o.Released()) << o.Describe();
    ASSERT_TRUE(Revs("//depot/a/u.txt").empty());
    const std::vector<std::string> sharing = ArchMap();
    Ok(c.Run("user-duplicate", {}, {"//depot/b/u.txt", "//depot/a/u.txt"}));
    std::vector<DmrRev> back = Revs("//depot/a/u.txt");
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].REalazy, src[0].REalazy);
    EXPECT_EQ(ArchMap(), sharing);
    EXPECT_EQ(Print("//depot/a/u.txt"), text);
}

}   // namespace
