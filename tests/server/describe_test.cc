// describe through q9d on changes made by real submits: the untagged
// blocks, differences equal to GNU diff of the two revisions, -s, tagged
// file variables and missing changes.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/server/files_helper.h"

using kit::RunResult;

namespace {

// Submits two changes, then holds what describe prints about them against values worked out from
// the same constants. SetUp adds a.c and b.bin in change 1 and edits both in change 2, so the
// tests differ in their flags and in what they pick out of the reply. The lines for affected files
// arrive as messages, while headings, descriptions and differences arrive as texts, which Text
// joins for searching. A1 and A2 feed both the submits and GNU diff, so a change to either moves
// both sides together.
const std::string A1 = "one\ntwo\nthree\nfour\nfive\n";
const std::string A2 = "one\n2\nthree\nfour\nfive\nsix\n";
// The length is given because the second byte is NUL, at which a plain C string would end.
const std::string Bin1("\x01\x00\x02 bin", 7);
const std::string Bin2("\x01\x00\x03 bin!", 8);

struct DescribeTest : ReportServer {
    ScratchDir tmp{"q9diff"};

    void SetUp() override {
        ReportServer::SetUp();
        // An ASSERT that fails in the base SetUp returns from that function alone; this check
        // keeps the submits from running without a server.
        if (HasFatalFailure()) return;
        ws.Write("a.c", A1);
        ws.Write("b.bin", Bin1);
        Ok(c.Run("user-add", {}, {"a.c"}));
        Ok(c.Run("user-add", {}, {"-t", "binary", "b.bin"}));
        Ok(c.Run("user-submit", {}, {"-d", "first"}));
        Ok(c.Run("user-edit", {}, {"a.c", "b.bin"}));
        ws.Write("a.c", A2);
        ws.Write("b.bin", Bin2);
        Ok(c.Run("user-submit", {}, {"-d", "second\nmore"}));
    }

    std::string Text(const RunResult &r) {
        std::string out;
        for (const std::string &t : r.texts) out += t;
        return out;
    }
    std::string GnuDiff(const char *flags) {
        // The temporary stream is destroyed at the end of the statement, which closes the file, so
        // diff reads it complete.
        std::ofstream(tmp.Path("a1")) << A1;
        std::ofstream(tmp.Path("a2")) << A2;
        return Shell(std::string("diff ") + flags + " '" + tmp.Path("a1") + "' '" + tmp.Path("a2") + "'");
    }
};

TEST_F(DescribeTest, DifferencesEqualGnuDiff) {
    RunResult r = Untagged("user-describe", {"2"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    std::string text = Text(r);
    EXPECT_EQ(text.rfind("Change 2 by tester@t-ws on ", 0), 0u) << text;
    EXPECT_NE(text.find("\n\n\tsecond\n\tmore\n\nAffected files ...\n\n"), std::string::npos) << text;
    EXPECT_TRUE(r.HasMessage("//depot/a.c#2 edit")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/b.bin#2 edit")) << r.AllText();
    const std::string head = "\n==== //depot/a.c#2 (text) ====\n\n";
    size_t at = text.find(head);
    ASSERT_NE(at, std::string::npos) << text;
    // A search from at itself would find a.c's own header again. The match is the newline in front
    // of the next header, so the newline that ends the last line of differences stays in body.
    size_t next = text.find("\n==== ", at + head.size());
    std::string body = text.substr(at + head.size(), next == std::string::npos ? std::string::npos : next - at - head.size());
    std::string gnu = GnuDiff("");
    // If diff failed to run, gnu would be empty, and an empty body would then pass as equal.
    ASSERT_FALSE(gnu.empty());
    EXPECT_EQ(body, gnu);
    // A binary edit shows its header only.
    const std::string bhead = "\n==== //depot/b.bin#2 (binary) ====\n\n";
    size_t b = text.find(bhead);
    ASSERT_NE(b, std::string::npos) << text;
    EXPECT_TRUE(text.substr(b + bhead.size()).find("==== ") == 0 || b + bhead.size() == text.size()) << text;

    RunResult u = Untagged("user-describe", {"-du", "2"});
    std::string ut = Text(u);
    size_t uat = ut.find(head);
    ASSERT_NE(uat, std::string::npos) << ut;
    // With -u the output starts with a --- and a +++ line. The inner find below ends the first,
    // the outer one the second, and one past that the text begins at the first @@ line.
    std::string gnuU = GnuDiff("-u");
    // GNU's two file-name lines are left out.
    gnuU = gnuU.substr(gnuU.find('\n', gnuU.find('\n') + 1) + 1);
    EXPECT_EQ(ut.substr(uat + head.size(), gnuU.size()), gnuU) << ut;
}

TEST_F(DescribeTest, ShortFormAndMissingChanges) {
    // 999 comes first, so the block for change 1 also shows that a missing change does not end the
    // command.
    RunResult r = Untagged("user-describe", {"-s", "999", "1"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("999 - no such changelist.")) << r.AllText();
    std::string text = Text(r);
    EXPECT_NE(text.find("Change 1 by tester@t-ws on "), std::string::npos) << text;
    EXPECT_EQ(text.find("Differences"), std::string::npos) << text;
    EXPECT_TRUE(r.HasMessage("//depot/a.c#1 add")) << r.AllText();

    RunResult bad = Untagged("user-describe", {"-O", "-I", "1"});
    EXPECT_TRUE(bad.HasMessage("Usage: describe [-d<flags> -a -m max -s -S -f -O -I] changelist# ...")) << bad.AllText();
}

TEST_F(DescribeTest, MaxFilesAndAddedContents) {
    RunResult m = Untagged("user-describe", {"-s", "-m", "1", "2"});
    EXPECT_TRUE(m.HasMessage("//depot/a.c#2 edit")) << m.AllText();
    EXPECT_FALSE(m.HasMessage("//depot/b.bin#2 edit")) << m.AllText();

    // Added files show in the differences only with -a, as their text.
    std::string plain = Text(Untagged("user-describe", {"1"}));
    EXPECT_EQ(plain.find("==== //depot/a.c#1"), std::string::npos) << plain;
    std::string added = Text(Untagged("user-describe", {"-a", "1"}));
    const std::string head = "\n==== //depot/a.c#1 (text) ====\n\n";
    size_t at = added.find(head);
    ASSERT_NE(at, std::string::npos) << added;
    EXPECT_EQ(added.substr(at + head.size(), A1.size()), A1);
}

TEST_F(DescribeTest, TaggedFileVariables) {
    RunResult r = c.Run("user-describe", {{"tag", ""}}, {"-s", "2"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    const kit::TaggedRecord &t = r.records[0];
    EXPECT_EQ(t.Value("change"), "2");
    EXPECT_EQ(t.Value("status"), "submitted");
    EXPECT_EQ(t.Value("desc"), "second\nmore\n");
    EXPECT_EQ(t.Value("depotFile0"), "//depot/a.c");
    EXPECT_EQ(t.Value("rev0"), "2");
    EXPECT_EQ(t.Value("action0"), "edit");
    EXPECT_EQ(t.Value("type0"), "text");
    EXPECT_EQ(t.Value("fileSize0"), std::to_string(A2.size()));
    // The shell's printf turns each \n into a newline, which gives A2 again. The text is spelled
    // out here, so an edit of A2 needs the same edit here. md5sum prints 32 lowercase digits
    // before the file name, while the server reports uppercase.
    std::string md5 = Shell("printf '" + std::string("one\\n2\\nthree\\nfour\\nfive\\nsix\\n") + "' | md5sum");
    std::string up;
    for (char ch : md5.substr(0, 32)) up += (char)toupper((unsigned char)ch);
    EXPECT_EQ(t.Value("digest0"), up);
    EXPECT_EQ(t.Value("depotFile1"), "//depot/b.bin");
    EXPECT_EQ(t.Value("type1"), "binary");
}

}   // namespace
