// LbrUTF8 over a real full-copy archive: the byte order mark on reading,
// validation on writing, checked against iconv.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include <stdlib.h>
#include <unistd.h>

#include "kit/errortext.h"
#include "kit/scratch.h"
#include "lbr/lbrfile.h"
#include "lbr/lbrutf8.h"
#include "lbr/msglbrsvc.h"
#include "support/tunables.h"

namespace {

class Utf8Test : public ::testing::Test {
protected:
    // WritingDropsTheMarkAndKeepsSplitCharacters sets lbr.bufsize for the whole process; without
    // this reset its last value would carry over into the tests that follow.
    void TearDown() override { Tunables::ResetAll(); }

    // Each call makes a new handle on the same archive file, so revisions written through one
    // handle are read back through another. The tests delete a handle only when they use it bare,
    // not when they pass it to LbrUTF8.
    Lbr *Archive(const char *rev) {
        std::string f = dir + "/file";
        return new LbrBinary(StrRef(f.c_str()), StrRef(rev));
    }

    // Writes the text in pieces through the wrapper and checks it in;
    // returns the error.
    Error Store(const std::string &text, const std::vector<int> &pieces, const char *rev = "1.1") {
        // The sizes in pieces are used in rotation: {1, 2, 4} cuts nine bytes into 1, 2, 4, 1 and
        // a last 1. The list must not be empty, and its sizes must be positive or the loop would
        // not advance.
        Error e;
        LbrUTF8 u(Archive(rev), 0);
        u.Open(1, &e);
        size_t at = 0, i = 0;
        while (at < text.size() && !e.Test() && !e.IsWarning()) {
            size_t n = std::min((size_t)pieces[i++ % pieces.size()], text.size() - at);
            u.Write(text.data() + at, (int)n, &e);
            at += n;
        }
        // Content that ends inside a character can't be told from a split one while writes may
        // still follow, so the error is looked at again after Close and before Checkin.
        u.Close(&e);
        if (!e.Test() && !e.IsWarning()) u.Checkin(&e);
        return e;
    }

    // Reads the revision's file directly, not through LbrUTF8, so a mark added on reading can't
    // hide what was really stored.
    std::string Stored(const char *rev = "1.1") { return ReadFileBytes(dir + "/file,d/" + rev); }

    // iconv's verdict: accepted, or the line of the first bad byte.
    bool IconvAccepts(const std::string &text, int *line) {
        std::string in = dir + "/in", out = dir + "/out", err = dir + "/err";
        WriteFileBytes(in, text);
        std::string cmd = "iconv -f UTF-8 -t UTF-8 '" + in + "' > '" + out + "' 2> '" + err + "'";
        int st = RunShell(cmd);
        if (st == 0) return true;
        std::string msg = ReadFileBytes(err);
        size_t p = msg.find("position ");
        size_t pos = p == std::string::npos ? text.size() : std::stoul(msg.substr(p + 9));
        *line = 1 + (int)std::count(text.begin(), text.begin() + (long)pos, '\n');
        return false;
    }

    ScratchDir scratch{"q9utf8"};
    // Must stay declared after scratch, since members are initialized in declaration order and
    // this one calls it.
    std::string dir = scratch.Dir();
};

TEST_F(Utf8Test, ReadingDeliversTheMarkFirstForEveryBufferSize) {
    {
        Error e;
        Lbr *a = Archive("1.1");
        a->Open(1, &e);
        // Written through the bare archive, so the revision holds just these seven bytes and no
        // mark.
        a->Write("h\xc3\xa9llo\n", 7, &e);
        a->Close(&e);
        a->Checkin(&e);
        delete a;
        ASSERT_FALSE(e.Test());
    }
    // The expected result is ten bytes, three of mark and seven of content. Sizes 1 and 2 split
    // the mark over several reads, and 11 and 12 ask for more than there is.
    for (int size = 1; size <= 12; ++size) {
        Error e;
        LbrUTF8 u(Archive("1.1"), 1);
        u.Open(0, &e);
        std::string got;
        char buf[16];
        int n;
        while ((n = u.Read(buf, size, &e)) > 0) got.append(buf, (size_t)n);
        u.Close(&e);
        EXPECT_EQ(got, "\xef\xbb\xbfh\xc3\xa9llo\n") << "size " << size;
    }
    Error e;
    LbrUTF8 plain(Archive("1.1"), 0);
    char buf[64];
    plain.Open(0, &e);
    // With 0 as the second constructor argument no mark is added, so the count is that of the
    // stored bytes.
    EXPECT_EQ(plain.Read(buf, sizeof(buf), &e), 7);
    plain.Close(&e);
}

TEST_F(Utf8Test, WritingDropsTheMarkAndKeepsSplitCharacters) {
    const std::string text =
        "\xef\xbb\xbf"
        "a\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e\nline two \xe6\x97\xa5\xe6\x9c\xac\n";
    const std::string want = text.substr(3);
    int rev = 0;
    for (const char *bufsize : {"1", "5", "4096"}) {
        ASSERT_TRUE(Tunables::SetValue(Tunables::Index(StrRef("lbr.bufsize")), StrRef(bufsize)));
        for (std::vector<int> pieces : std::vector<std::vector<int>>{{1}, {2}, {3}, {5}, {1, 2, 4}, {7, 1}, {4096}}) {
            // A fresh revision for each combination keeps one result from being taken for another.
            std::string r = std::to_string(++rev);
            Error e = Store(text, pieces, r.c_str());
            ASSERT_FALSE(e.Test() || e.IsWarning()) << bufsize;
            EXPECT_EQ(Stored(r.c_str()), want) << "bufsize " << bufsize << " first piece " << pieces[0];
        }
    }
}

TEST_F(Utf8Test, InvalidSequenceNamesItsLineAndChecksNothingIn) {
    // \xc3 needs a continuation byte and "(" is none. In pieces of four the newline falls in the
    // third write and the bad byte in the fifth, so the line count has to survive from one write
    // to the next.
    Error e = Store("first line\nsecond \xc3( line\nthird\n", {4});
    ASSERT_TRUE(e.IsWarning());
    ASSERT_TRUE(e.CheckId(MsgLbrSvc::Translation));
    EXPECT_STREQ(e.FindArg(StrRef("arg"))->Text(), "2");
    const StrPtr *name = e.FindArg(StrRef("name"));
    EXPECT_TRUE(!name || !name->Length());
    // With no file name the bracketed part is left out.
    EXPECT_EQ("Translation of file content failed near line 2", ErrorText(e));
    EXPECT_FALSE(access((dir + "/file,d/1.1").c_str(), F_OK) == 0);

    // A character cut short by the end of the content is refused too.
    Error cut = Store("ok\n\xe2\x82", {1}, "1.2");
    ASSERT_TRUE(cut.CheckId(MsgLbrSvc::Translation));
    EXPECT_STREQ(cut.FindArg(StrRef("arg"))->Text(), "2");
}

// Random byte strings, mostly near-UTF-8, against iconv's verdict. glibc's
// iconv also takes the old forms of code points above U+10FFFF (F4 90 and
// up, F5-FD leads), which UTF-8 as defined today forbids and we refuse;
// those are left out here and checked on their own below.
TEST_F(Utf8Test, CodePointsAboveTheUnicodeRangeAreRefused) {
    int rev = 0;
    // The first is U+110000, one past the last code point; the second has a lead byte that can
    // only give higher ones; the third is a five-byte form.
    for (const char *bad : {"\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xf8\x88\x80\x80\x80"}) {
        Error e = Store(std::string("x\n") + bad, {1}, std::to_string(++rev).c_str());
        EXPECT_TRUE(e.CheckId(MsgLbrSvc::Translation)) << rev;
    }
}

TEST_F(Utf8Test, AcceptsExactlyWhatIconvAccepts) {
    std::mt19937 rng(18);
    // The first 14 atoms are valid, and the clean draw below relies on that count and order.
    // Invalid atoms may still join into valid text, as "\xc3" and "\x80" do, so the verdict has to
    // come from iconv and not from the draw.
    const std::vector<std::string> atoms = {"a", "Z", " ", "\n", "\n", std::string(1, '\0'), "\xc3\xa9", "\xe2\x82\xac",
                                            "\xf0\x9d\x84\x9e", "\xef\xbb\xbf", "\xed\x9f\xbf", "\xee\x80\x80",
                                            "\xf4\x8f\xbf\xbf", "\xef\xbf\xbe",
                                            // invalid or cut short
                                            "\xc3", "\x80", "\xbf", "\xc0\x80", "\xc1\xbf", "\xe0\x80\x80",
                                            "\xed\xa0\x80", "\xff", "\xfe", "\xe2\x82", "\xf0\x9d\x84"};
    int accepted = 0, rejected = 0;
    for (int i = 0; i < 300; ++i) {
        std::string text;
        int atomsIn = 1 + (int)(rng() % 12);
        bool clean = rng() % 3 == 0;
        for (int k = 0; k < atomsIn; ++k) text += atoms[rng() % (clean ? 14 : atoms.size())];
        std::vector<int> pieces = {1 + (int)(rng() % 5), 1 + (int)(rng() % 9)};
        int want = 0;
        bool ok = IconvAccepts(text, &want);
        std::string r = std::to_string(i + 1);
        Error e = Store(text, pieces, r.c_str());
        std::string hex;
        for (unsigned char c : text) {
            char b[4];
            // The unsigned loop variable matters here: a negative char would be widened and print
            // as ffffffc3, not c3.
            snprintf(b, sizeof b, "%02x ", c);
            hex += b;
        }
        ASSERT_EQ(!e.CheckId(MsgLbrSvc::Translation), ok) << "case " << i << ": " << hex;
        if (ok) {
            ++accepted;
            // Just a mark at the very start is dropped; one further in is content and must be
            // stored.
            std::string stored = text.compare(0, 3, "\xef\xbb\xbf") == 0 ? text.substr(3) : text;
            EXPECT_EQ(Stored(r.c_str()), stored) << "case " << i;
        } else {
            ++rejected;
            EXPECT_EQ(atoi(e.FindArg(StrRef("arg"))->Text()), want) << "case " << i << ": " << hex;
        }
    }
    // Guards the test itself: if the draws drifted to one side, the comparison would pass while
    // proving little.
    EXPECT_GT(accepted, 30);
    EXPECT_GT(rejected, 30);
}

}   // namespace
