// Archive access of commands through the request handler: grep with
// before and after context and its separators, the file-name outputs, the
// line-length limit, tagged output; text streaming cut at line ends and
// whole characters.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kit/testclient.h"
#include "tests/server/delivery_helper.h"

namespace {

using kit::RunResult;
using kit::TestClient;

// Runs the "user-testgrep" and "user-testtext" commands on a test server and compares what the
// client receives with exact expected output. Revisions and settings go onto the server first;
// each helper call then makes a new client, serves one command and finishes, so a test can change
// a setting between calls. Plain grep output is read from the messages, tagged output from the
// records, and streamed text from the chunks in the order they arrived.
class GrepTest : public ::testing::Test {
protected:
    DeliveryServer server;

    void SetUp() override {
        std::string lines;
        for (int i = 1; i <= 12; i++) lines += "line " + std::to_string(i) + "\n";
        server.AddRevision("//depot/g", 1, 0x1, lines);
        server.AddRevision("//depot/h", 1, 0x1, "nothing here\n");
    }

    // The "tag" variable has to be in place before Serve and Run; its presence with an empty value
    // is enough to switch to tagged output.
    RunResult Grep(const WireVars &vars, const std::vector<std::string> &files, bool tagged = false) {
        TestClient c;
        if (tagged) c.ProtocolVars().push_back({"tag", ""});
        server.Serve(c);
        RunResult r = c.Run("user-testgrep", vars, files);
        c.End();
        server.Finish();
        return r;
    }

    static std::vector<std::string> Lines(const RunResult &r) {
        std::vector<std::string> out;
        for (const kit::ClientMessage &m : r.messages) out.push_back(m.Text());
        return out;
    }
};

TEST_F(GrepTest, ContextGroupsAreSeparatedOnlyWhenTheyDoNotTouch) {
    RunResult r =
        Grep({{"pattern", "line 5$|line 10$"}, {"flags", "4"}, {"before", "2"}, {"after", "1"}}, {"//depot/g#1"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(Lines(r),
              (std::vector<std::string>{"//depot/g#1-3-line 3", "//depot/g#1-4-line 4", "//depot/g#1:5:line 5",
                                        "//depot/g#1-6-line 6", "--", "//depot/g#1-8-line 8", "//depot/g#1-9-line 9",
                                        "//depot/g#1:10:line 10", "//depot/g#1-11-line 11"}));

    // Matches at 5 and 9 give the groups 3-6 and 7-10, which touch, so no separator appears. With
    // "lines" set to 0 the number is dropped, but the colon or dash still tells a match from
    // context.
    r = Grep({{"pattern", "line 5$|line 9$"}, {"flags", "4"}, {"before", "2"}, {"after", "1"}, {"lines", "0"}},
             {"//depot/g#1"});
    EXPECT_EQ(Lines(r), (std::vector<std::string>{"//depot/g#1-line 3", "//depot/g#1-line 4", "//depot/g#1:line 5",
                                                  "//depot/g#1-line 6", "//depot/g#1-line 7", "//depot/g#1-line 8",
                                                  "//depot/g#1:line 9", "//depot/g#1-line 10"}));
}

TEST_F(GrepTest, FileNameOutputs) {
    // Output 1 names the files with a match, output 2 the files without one. Both calls read the
    // same two files, so each result is the complement of the other.
    RunResult r = Grep({{"pattern", "line"}, {"output", "1"}}, {"//depot/g#1", "//depot/h#1"});
    EXPECT_EQ(Lines(r), (std::vector<std::string>{"//depot/g#1"}));
    r = Grep({{"pattern", "line"}, {"output", "2"}}, {"//depot/g#1", "//depot/h#1"});
    EXPECT_EQ(Lines(r), (std::vector<std::string>{"//depot/h#1"}));
}

TEST_F(GrepTest, TooLongLineEndsTheFileWithAWarning) {
    server.SetConfig("dm.grep.maxlinelength", "128");
    server.AddRevision("//depot/long", 1, 0x1, "short\n" + std::string(300, 'x') + "\nline after\n");
    RunResult r = Grep({{"pattern", "line"}}, {"//depot/long#1"});
    EXPECT_EQ(Lines(r), (std::vector<std::string>{"//depot/long#1 - line 2: maximum line length of 128 exceeded"}));
    // "quiet" removes the warning. The file is not listed as one without a match either, although
    // none was found before the stop, because the rest of it was never searched.
    r = Grep({{"pattern", "line"}, {"quiet", "1"}, {"output", "2"}}, {"//depot/long#1"});
    EXPECT_TRUE(Lines(r).empty()) << r.Describe();
}

TEST_F(GrepTest, TaggedOutputMarksLinesAndNeedsNoSeparator) {
    RunResult r = Grep({{"pattern", "line 5$|line 10$"}, {"flags", "4"}, {"before", "1"}}, {"//depot/g#1"}, true);
    ASSERT_TRUE(r.Released()) << r.Describe();
    std::vector<std::string> got;
    for (const kit::TaggedRecord &t : r.records) got.push_back(t.Value("line") + " " + t.Value("type"));
    EXPECT_EQ(got, (std::vector<std::string>{"4 before", "5 match", "9 before", "10 match"}));
    ASSERT_EQ(r.records.size(), 4u);
    EXPECT_EQ(r.records[1].Value("matchedLine"), "line 5");
    EXPECT_EQ(r.records[1].Value("matchBegin0"), "0");
    EXPECT_EQ(r.records[1].Value("matchEnd0"), "6");
    EXPECT_TRUE(r.messages.empty()) << r.Describe();
}

TEST_F(GrepTest, EveryMatchOfALineHasItsPosition) {
    server.AddRevision("//depot/m", 1, 0x1, "ab ab xab\n");
    RunResult r = Grep({{"pattern", "ab"}}, {"//depot/m#1"}, true);
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    // In "ab ab xab" the pattern starts at 0, 3 and 7. The last match lies inside a word, and the
    // number at the end of each field name counts the matches from 0.
    const kit::TaggedRecord &t = r.records[0];
    EXPECT_EQ(t.Value("matchBegin0") + "-" + t.Value("matchEnd0"), "0-2");
    EXPECT_EQ(t.Value("matchBegin1") + "-" + t.Value("matchEnd1"), "3-5");
    EXPECT_EQ(t.Value("matchBegin2") + "-" + t.Value("matchEnd2"), "7-9");
}

class TextTest : public ::testing::Test {
protected:
    DeliveryServer server;

    // Uses EXPECT checks because the fatal ASSERT macros of googletest cannot be used in a
    // function that returns a value.
    std::vector<std::string> Chunks(const char *file, int utf8) {
        TestClient c;
        server.Serve(c);
        RunResult r = c.Run("user-testtext", {{"utf8", std::to_string(utf8)}}, {file});
        c.End();
        server.Finish();
        EXPECT_TRUE(r.Released()) << r.Describe();
        EXPECT_EQ(r.WorstSeverity(), 0) << r.Describe();
        return r.texts;
    }
};

TEST_F(TextTest, ShortTextWithoutLineEndIsOneChunk) {
    server.AddRevision("//depot/t", 1, 0x1, "0123456789");
    EXPECT_EQ(Chunks("//depot/t#1", 0), (std::vector<std::string>{"0123456789"}));
}

TEST_F(TextTest, ChunksEndAtLineEndsOrWholeCharacters) {
    server.SetConfig("lbr.bufsize", "8");
    server.AddRevision("//depot/n", 1, 0x1, "ab\ncdefghij\nk");
    // The first 8 bytes, "ab\ncdefg", are cut back to the last line end, giving "ab\n". The next
    // 8, "cdefghij", hold no line end and go out whole. Of the remaining "\nk" the line end goes
    // first, then the tail.
    EXPECT_EQ(Chunks("//depot/n#1", 0), (std::vector<std::string>{"ab\n", "cdefghij", "\n", "k"}));
    server.AddRevision("//depot/u", 1, 0x1, "abcdefg\xc3\xa9xyz");
    // The eighth byte is the first half of a two-byte character. With utf8 on, it is held back and
    // opens the next chunk, so the first chunk has 7 bytes.
    EXPECT_EQ(Chunks("//depot/u#1", 1), (std::vector<std::string>{"abcdefg", "\xc3\xa9xyz"}));
    // With utf8 off, the cut falls at exactly 8 bytes and splits the character; the chunks joined
    // together still give the stored bytes.
    EXPECT_EQ(Chunks("//depot/u#1", 0), (std::vector<std::string>{"abcdefg\xc3", "\xa9xyz"}));
}

}   // namespace
