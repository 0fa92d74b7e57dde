// Character-set converters: UTF-8 validation, iconv conversions checked
// against the iconv program, byte order marks.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "i18n/charcvt.h"

namespace {

// Writes the input to a temporary file, runs the iconv program on it and returns what that program
// prints, so the expected bytes come from outside the converters under test.
std::string Oracle(const std::string &in, const char *from, const char *to) {
    // This must be a writable array, because mkstemp replaces the six X's in place; the same
    // buffer then names the file for the command and for unlink.
    char path[] = "/tmp/q9cvt.XXXXXX";
    int fd = mkstemp(path);
    FILE *f = fdopen(fd, "wb");
    fwrite(in.data(), 1, in.size(), f);
    // fclose flushes the buffered bytes and closes fd with the stream. It has to come before
    // popen, or iconv could read an incomplete file.
    fclose(f);
    std::string cmd = std::string("iconv -f ") + from + " -t " + to + " < " + path;
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    unlink(path);
    return out;
}

// Runs a whole buffer through CvtBuffer; failures reach the caller through e.
std::string Convert(CharSetCvt *c, const std::string &in, Error *e) {
    StrBuf out;
    c->CvtBuffer(StrRef(in.data(), (int)in.size()), out, e);
    // The length is passed along because UTF-16 output holds zero bytes, and a plain C string
    // would end at the first one.
    return std::string(out.Text(), (size_t)out.Length());
}

// On an error the converter must stop at the first byte of the bad or cut character, not inside
// it. For "ab\xC3\x28" the lead byte C3 is not taken, so 2 bytes are consumed and only "ab" is
// written.
TEST(CharCvtTest, Utf8ValidationStopsAtBadAndCutShortSequences) {
    struct {
        const char *what;
        std::string in;
        int err;
        int consumed;   // bytes of input taken before stopping
    } cases[] = {
        // clang-format off
        {"ascii", "plain text\n", CharSetCvt::NONE, 11},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", CharSetCvt::NONE, 9},
        {"invalid continuation", "ab\xC3\x28", CharSetCvt::NOMAPPING, 2},
        {"overlong slash", "a\xC0\xAF", CharSetCvt::NOMAPPING, 1},
        {"overlong three-byte", "\xE0\x80\xAF", CharSetCvt::NOMAPPING, 0},
        {"surrogate", "x\xED\xA0\x80", CharSetCvt::NOMAPPING, 1},
        {"above U+10FFFF", "\xF4\x90\x80\x80", CharSetCvt::NOMAPPING, 0},
        {"lone continuation", "\x80", CharSetCvt::NOMAPPING, 0},
        {"truncated three-byte", "ok\xE2\x82", CharSetCvt::PARTIALCHAR, 2},
        {"truncated four-byte", "\xF0\x9F\x98", CharSetCvt::PARTIALCHAR, 0},
        // clang-format on
    };
    for (auto &c : cases) {
        CharSetCvtUTF8UTF8 cvt(-1, CharSetCvtUTF8UTF8::NO_BOM);
        // Longer than the longest case, so a full output buffer can't be what stops the
        // conversion.
        char out[64];
        const char *src = c.in.data();
        char *dst = out;
        // Cvt moves src and dst forward itself; the checks below read from them how much was
        // consumed and written.
        int r = cvt.Cvt(src, c.in.data() + c.in.size(), dst, out + sizeof(out));
        EXPECT_EQ(r, c.err) << c.what;
        EXPECT_EQ(cvt.LastErr(), c.err) << c.what;
        EXPECT_EQ(src - c.in.data(), c.consumed) << c.what;
        EXPECT_EQ(std::string(out, (size_t)(dst - out)), c.in.substr(0, (size_t)c.consumed)) << c.what;
        // The error stays readable through LastErr until it is reset here.
        cvt.ResetErr();
        EXPECT_EQ(cvt.LastErr(), CharSetCvt::NONE);
    }
}

TEST(CharCvtTest, Utf8ConverterResumesMarksAndCountsLines) {
    // A character cut by the end of one piece completes with the next.
    std::string text = "l1\nl2\n\xE2\x82\xAC end";
    CharSetCvtUTF8UTF8 cvt(-1, CharSetCvtUTF8UTF8::NO_BOM);
    std::string got;
    // Eight bytes are enough, since each round adds one byte and pending never holds more than one
    // character, at most the three bytes of the euro sign.
    char out[8];
    size_t fed = 0;
    std::string pending;
    // Feeds one byte per round and keeps what Cvt did not take. E2 and then E2 82 give PARTIALCHAR
    // and stay in pending; once AC arrives, all three bytes go out together.
    while (fed < text.size() || !pending.empty()) {
        if (fed < text.size()) pending += text[fed++];
        const char *src = pending.data();
        char *dst = out;
        int r = cvt.Cvt(src, pending.data() + pending.size(), dst, out + sizeof(out));
        got.append(out, (size_t)(dst - out));
        pending.erase(0, (size_t)(src - pending.data()));
        if (r == CharSetCvt::PARTIALCHAR) {
            cvt.ResetErr();
            continue;
        }
        ASSERT_EQ(r, CharSetCvt::NONE);
        if (fed == text.size() && pending.empty()) break;
    }
    EXPECT_EQ(got, text);
    // Counting starts at 1 and the text has two newlines, which gives 3.
    EXPECT_EQ(cvt.LineCnt(), 3);

    // A bad sequence on line 3 is reported with that line.
    Error e;
    CharSetCvtUTF8UTF8 v(-1, 0);
    Convert(&v, "a\nb\nc\xFF", &e);
    StrBuf msg;
    e.Fmt(msg, 0);
    EXPECT_EQ(std::string(msg.Text()), "Translation of text from utf8 to utf8 failed near line 3.");

    // Marks: dropped on input when told, written only with flag 1.
    struct {
        int flags;
        bool drop;
        std::string in, want;
    } marks[] = {
        // clang-format off
        {CharSetCvtUTF8UTF8::NO_BOM, true, "\xEF\xBB\xBFx", "x"},
        {CharSetCvtUTF8UTF8::NO_BOM, false, "\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
        {CharSetCvtUTF8UTF8::WRITE_BOM, true, "\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
        {CharSetCvtUTF8UTF8::WRITE_BOM, false, "x", "\xEF\xBB\xBFx"},
        {CharSetCvtUTF8UTF8::WRITE_BOM | CharSetCvtUTF8UTF8::NO_BOM, false, "x", "x"},
        // clang-format on
    };
    // The third row expects one mark, not two: the incoming one is dropped and a new one is
    // written. In the last row NO_BOM wins over WRITE_BOM.
    for (auto &m : marks) {
        CharSetCvtUTF8UTF8 c(1, m.flags);
        c.DropBom(m.drop);
        Error me;
        EXPECT_EQ(Convert(&c, m.in, &me), m.want) << m.flags << " " << m.drop;
        EXPECT_FALSE(me.Test());
    }
}

// Each text goes from UTF-8 to the other set, is compared with iconv's output, and must then come
// back unchanged.
TEST(CharCvtTest, IconvConversionsMatchTheIconvProgram) {
    struct {
        int set;
        const char *iconvName;
        std::string utf8;
    } cases[] = {
        // clang-format off
        {CharSetApi::ISO8859_1, "ISO-8859-1", "caf\xC3\xA9 na\xC3\xAFve \xC3\x85ngstr\xC3\xB6m\n"},
        {CharSetApi::SHIFTJIS, "SHIFT_JIS", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E text\n"},
        {CharSetApi::KOI8_R, "KOI8-R", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\n"},
        {CharSetApi::WIN_CP_1251, "CP1251", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\n"},
        {CharSetApi::EUCJP, "EUC-JP", "\xE6\x97\xA5\xE6\x9C\xAC\n"},
        {CharSetApi::UTF_16_LE, "UTF-16LE", "gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80\n"},
        {CharSetApi::UTF_16_BE_BOM, "UTF-16BE", "bom\n"},
        // clang-format on
    };
    for (auto &c : cases) {
        SCOPED_TRACE(CharSetApi::Name(c.set));
        // The caller owns what FindCvt returns, hence the unique_ptr.
        std::unique_ptr<CharSetCvt> to(CharSetCvt::FindCvt(CharSetApi::UTF_8, c.set));
        std::unique_ptr<CharSetCvt> back(CharSetCvt::FindCvt(c.set, CharSetApi::UTF_8));
        ASSERT_NE(to, nullptr);
        ASSERT_NE(back, nullptr);
        Error e;
        std::string there = Convert(to.get(), c.utf8, &e);
        ASSERT_FALSE(e.Test());
        std::string want = Oracle(c.utf8, "UTF-8", c.iconvName);
        // iconv writes no mark when the byte order is part of the name, so FE FF is put in front
        // by hand.
        if (c.set == CharSetApi::UTF_16_BE_BOM) want = std::string("\xFE\xFF", 2) + want;
        EXPECT_EQ(there, want);
        EXPECT_EQ(Convert(back.get(), there, &e), c.utf8);
        EXPECT_FALSE(e.Test());
    }
}

// The euro sign has no place in ISO 8859-1, so the first text fails on its second line.
TEST(CharCvtTest, UnmappableAndCutShortInputFail) {
    std::unique_ptr<CharSetCvt> c(CharSetCvt::FindCvt(CharSetApi::UTF_8, CharSetApi::ISO8859_1));
    Error e;
    Convert(c.get(), "line 1\nprice \xE2\x82\xAC\n", &e);
    StrBuf msg;
    e.Fmt(msg, 0);
    EXPECT_EQ(std::string(msg.Text()), "Translation of text from utf8 to iso8859-1 failed near line 2.");
    Error e2;
    Convert(c.get(), "caf\xC3", &e2);
    msg.Clear();
    e2.Fmt(msg, 0);
    EXPECT_EQ(std::string(msg.Text()), "Text in utf8 ends inside a character near line 1.");
}

TEST(CharCvtTest, Utf16WithMarkTakesItsByteOrderFromTheMark) {
    std::unique_ptr<CharSetCvt> c(CharSetCvt::FindCvt(CharSetApi::UTF_16_BOM, CharSetApi::UTF_8));
    ASSERT_NE(c, nullptr);
    Error e;
    // The explicit length of 6 keeps the zero bytes in the string. Both calls share one converter,
    // so the order found in the first buffer must not carry over to the second.
    EXPECT_EQ(Convert(c.get(), std::string("\xFE\xFF\x00h\x00i", 6), &e), "hi");
    EXPECT_EQ(Convert(c.get(), std::string("\xFF\xFEh\x00i\x00", 6), &e), "hi");
    EXPECT_FALSE(e.Test());
}

// FindCvt gives null for NOCONV, for a set paired with itself here, and for the unknown number 99.
TEST(CharCvtTest, FactoryPairs) {
    EXPECT_EQ(CharSetCvt::FindCvt(CharSetApi::NOCONV, CharSetApi::UTF_8), nullptr);
    EXPECT_EQ(CharSetCvt::FindCvt(CharSetApi::ISO8859_1, CharSetApi::ISO8859_1), nullptr);
    EXPECT_EQ(CharSetCvt::FindCvt(99, CharSetApi::UTF_8), nullptr);
    std::unique_ptr<CharSetCvt> unchecked(CharSetCvt::FindCvt(CharSetApi::UTF_8_UNCHECKED, CharSetApi::UTF_8));
    Error e;
    // FF and FE can't occur in valid UTF-8, so getting them back unchanged shows that this pair
    // does no validation.
    EXPECT_EQ(Convert(unchecked.get(), "\xFF\xFE raw", &e), "\xFF\xFE raw");
    EXPECT_EQ(CharSetApi::Lookup("auto"), CharSetApi::AUTO);
}

}   // namespace
