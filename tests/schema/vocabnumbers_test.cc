/*
 * Checks the conversions between text and numbers, dates, revisions, limits and digests by
 * comparing values, formatted text and exact error messages. The Parse helper seeds the output
 * with a known value before each call, so a test can tell a parser that leaves its target alone on
 * failure from one that overwrites it. Table loops cover the boundary values, and accepted group
 * limits are also formatted back to their source text. The description test switches a static
 * Unicode setting on and off again, and the digest tests reuse an Error that has to be cleared
 * after each expected failure.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "schema/vocabnumbers.h"
#include "vocab_helper.h"

namespace {

using Msgs = std::vector<std::string>;

// T is deduced from the parser, the output pointer and the start value together, so all three must
// agree exactly. That is why the uint8_t status call casts its literal: a plain 0x01 would deduce
// int and not compile.
template <typename T>
Msgs Parse(void (*parse)(T &, const StrPtr &, Error *), const char *text, T *value, T start) {
    Error e;
    *value = start;
    parse(*value, StrRef(text), &e);
    return VocabMessages(e);
}

TEST(Numbers, PlainAndPadded) {
    EXPECT_EQ(VocabText(DmvFmtInt(-12)), "-12");
    EXPECT_EQ(VocabText(FmtZeroPad12(42)), "000000000042");
    // Twelve is a minimum width: this 13-digit number comes out whole. Job names behave the same
    // way with six digits, so 42 becomes "job000042" and 1234567 keeps all seven.
    EXPECT_EQ(VocabText(FmtZeroPad12(1234567890123LL)), "1234567890123");
    StrBuf job;
    FmtJobName(job, StrRef("job"), 42);
    EXPECT_EQ(VocabText(job), "job000042");
    FmtJobName(job, StrRef("J"), 1234567);
    EXPECT_EQ(VocabText(job), "J1234567");

    // An expected value of -1 is the start value, meaning a refused text leaves the target
    // untouched. Empty text counts as 0. Length is limited apart from value: a 1 padded to 11
    // characters passes, while the same number padded to 12 is refused.
    const struct {
        const char *text;
        int value;
        bool ok;
    } seqs[] = {{"", 0, true},
                {"17", 17, true},
                {"2147483647", 2147483647, true},
                {"2147483648", -1, false},
                {"00000000001", 1, true},
                {"000000000001", -1, false},
                {"-1", -1, false},
                {"1a", -1, false}};
    for (const auto &s : seqs) {
        int v;
        Msgs m = Parse(ParseSeqNumber, s.text, &v, -1);
        EXPECT_EQ(m, s.ok ? Msgs{} : Msgs{std::string("Invalid sequence number '") + s.text + "'."}) << s.text;
        EXPECT_EQ(v, s.value) << s.text;
    }
}

TEST(Changes, TitlesTypesStatus) {
    EXPECT_EQ(VocabText(FmtChangeTitle(0)), "Default change");
    EXPECT_EQ(VocabText(FmtChangeTitle(12)), "Change 12");
    EXPECT_EQ(VocabText(FmtChangeTitleLower(0)), "default change");
    EXPECT_EQ(VocabText(FmtChangeTitleLower(12)), "change 12");

    int t;
    EXPECT_EQ(Parse(DmvParseChangeType, "restricted", &t, -1), Msgs{});
    EXPECT_EQ(t, 1);
    EXPECT_EQ(Parse(DmvParseChangeType, "public", &t, -1), Msgs{});
    EXPECT_EQ(t, 0);
    EXPECT_EQ(Parse(DmvParseChangeType, "secret", &t, -1), Msgs{"Invalid change type 'secret'."});
    EXPECT_EQ(VocabText(FmtChangeType(1)), "restricted");
    EXPECT_EQ(VocabText(FmtChangeType(2)), "invalid");

    // The status is a set of bits. In the plain form an odd value reads "submitted" and an even
    // one "pending", except 63, which is "invalid". The shelved form looks at more bits: 0x04 is
    // "restricted", but 0x06 is "shelved", and 0x03 is "invalid" although the plain form calls it
    // "submitted".
    const struct {
        int status;
        const char *plain, *shelved;
    } statuses[] = {
        // clang-format off
        {0x00, "pending", "pending"},      {0x01, "submitted", "submitted"},
        {0x03, "submitted", "invalid"},    {0x06, "pending", "shelved"},
        {0x04, "pending", "restricted"}, {0x02, "pending", "shelved"},
        {0x08, "pending", "invalid"},      {0x05, "submitted", "submitted"},
        {0x21, "submitted", "invalid"},    {63, "invalid", "invalid"},
        {62, "pending", "shelved"},
        // clang-format on
    };
    for (const auto &s : statuses) {
        EXPECT_EQ(VocabText(FmtChangeStatus(s.status)), s.plain) << s.status;
        EXPECT_EQ(VocabText(FmtChangeStatusShelved(s.status)), s.shelved) << s.status;
    }

    uint8_t st;
    // The parsed status is merged into what the target already holds: 0x01 | 0x04 gives 0x05. The
    // target must therefore be initialised before the call.
    EXPECT_EQ(Parse(DmvParseStatusOr, "restricted", &st, (uint8_t)0x01), Msgs{});
    EXPECT_EQ(st, 0x05);
    EXPECT_EQ(Parse(DmvParseStatusOr, "gone", &st, (uint8_t)0x01), Msgs{"Invalid status 'gone'."});
}

// Revision 0 and the word "none" stand for each other. Unlike ParseSeqNumber, this parser writes
// its target even on failure: "12x" leaves 12 and "head" leaves 0, which is also what "none"
// gives. The Error is what tells them apart.
TEST(Revisions, ParseFormatRanges) {
    int r;
    EXPECT_EQ(Parse(DmvParseRev, "none", &r, -1), Msgs{});
    EXPECT_EQ(r, 0);
    EXPECT_EQ(Parse(DmvParseRev, "17", &r, -1), Msgs{});
    EXPECT_EQ(r, 17);
    EXPECT_EQ(Parse(DmvParseRev, "12x", &r, -1), Msgs{"Invalid revision number '12x'."});
    EXPECT_EQ(r, 12);   // the value read so far
    EXPECT_EQ(Parse(DmvParseRev, "head", &r, -1), Msgs{"Invalid revision number 'head'."});
    EXPECT_EQ(r, 0);
    EXPECT_EQ(Parse(DmvParseRev, "99999999999", &r, -1), Msgs{"Invalid revision number '99999999999'."});
    EXPECT_EQ(VocabText(DmvFmtRev(0)), "none");
    EXPECT_EQ(VocabText(DmvFmtRev(3)), "3");

    // The start of a range is exclusive, so 1 to 5 prints as "#2,#5". When from + 1 equals to, as
    // with 4 and 5, a single revision is printed. An end of 0 gives "#none".
    const struct {
        int from, to;
        const char *text;
    } ranges[] = {{4, 5, "#5"}, {0, 5, "#1,#5"}, {1, 5, "#2,#5"}, {3, 0, "#none"}, {0, 1, "#1"}};
    for (const auto &c : ranges) EXPECT_EQ(VocabText(FmtRevRangeSpec(c.from, c.to)), c.text);
}

TEST(Limits, ParseAndFormat) {
    const struct {
        const char *text;
        int value;
        bool ok;
    } cases[] = {{"unset", 0, true},
                 {"unlimited", -1, true},
                 {"500", 500, true},
                 {"0", 0, false},
                 {"-5", -5, false},
                 {"lots", 0, false},
                 {"2147483647", 2147483647, true},
                 // Past 32 bits: refused, not wrapped to 1.
                 {"4294967297", 0, false},
                 {"99999999999999999999999", 0, false}};
    for (const auto &c : cases) {
        int v;
        // The start value 77 appears nowhere in the table, so each case proves that the target is
        // written, refused texts included: "-5" is reported and still stores -5. The text "0" is
        // refused although "unset" stores 0.
        Msgs m = Parse(DmvParseGroupLimit, c.text, &v, 77);
        EXPECT_EQ(v, c.value) << c.text;
        EXPECT_EQ(m, c.ok ? Msgs{} : Msgs{std::string("Invalid maximum value '") + c.text + "'."});
        if (c.ok) { EXPECT_EQ(VocabText(DmvFmtGroupLimit(v)), c.text); }
    }
    EXPECT_EQ(VocabText(DmvFmtGroupLimit(-9)), "unset");
}

TEST(Dates, FormsInUtc) {
    // 2023-11-14 22:13:20 UTC.
    const int t = 1700000000;
    // 3 * 3600 + 61 seconds is 3 hours, 1 minute and 1 second. Hours are not folded into days, so
    // 120 hours print as "120:00:00".
    EXPECT_EQ(VocabText(FmtElapsed(t, t + 3 * 3600 + 61)), "03:01:01");
    EXPECT_EQ(VocabText(FmtElapsed(0, 120 * 3600)), "120:00:00");

    // The local forms agree with the C library's local time.
    char want[64];
    // localtime_r needs a pointer to time_t, and t is an int. The expected text is computed
    // instead of written out because it depends on the time zone of the machine.
    time_t tt = t;
    struct tm tm;
    localtime_r(&tt, &tm);
    strftime(want, sizeof want, "%Y/%m/%d %H:%M:%S", &tm);
    EXPECT_EQ(VocabText(DmvFmtDate(t)), want);
    strftime(want, sizeof want, "%Y/%m/%d", &tm);
    EXPECT_EQ(VocabText(DmvFmtDateDay(t)), want);

    int d;
    Error e;
    // The explicit "+0000" fixes the zone, so the result is the same on any machine.
    DmvParseDate(d, StrRef("2023/11/14 22:13:20 +0000"), &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(d, t);
    EXPECT_EQ(Parse(DmvParseDate, "yesterday", &d, 5), Msgs{"Invalid date 'yesterday'."});
    EXPECT_EQ(d, 5);
    int before = (int)time(nullptr);
    DmvDateNow(d);
    EXPECT_GE(d, before);
    // The upper bound leaves five seconds for a slow run between the two clock readings.
    EXPECT_LE(d, before + 5);
}

TEST(Descriptions, Shorten) {
    std::string desc = "First\tline of a\nlong description, forty!";
    ASSERT_EQ(desc.size(), 40u);
    // The limit counts one more than is kept: 32 yields 31 bytes, which cuts the last word to
    // "descriptio". The tab and the newline each become a blank.
    EXPECT_EQ(VocabText(DmvShortenDesc(StrRef(desc.c_str()), 32)), "First line of a long descriptio");
    EXPECT_EQ(VocabText(DmvShortenDesc(StrRef("a\r\n\nb"), 31)), "a   b");   // runs are not merged
    EXPECT_EQ(VocabText(DmvShortenDesc(StrRef("ab\0cd", 5), 31)), "ab");
    std::string huge(300, 'x');
    // Asking for 500 still yields 127 bytes, so there is a fixed ceiling besides the argument.
    EXPECT_EQ(DmvShortenDesc(StrRef(huge.c_str()), 500).Length(), 127);

    // In a Unicode server whole characters are kept.
    StrPtr::SetUnicode(true);
    std::string utf = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
    // Here the limit counts characters: 3 keeps two of them, which take four bytes.
    EXPECT_EQ(VocabText(DmvShortenDesc(StrRef(utf.c_str()), 3)), "\xc3\xa9\xc3\xa9");
    std::string cut = "ab\xe2\x82";   // a character the end cuts short
    EXPECT_EQ(VocabText(DmvShortenDesc(StrRef(cut.c_str()), 31)), "ab");
    // The Unicode setting is static on StrPtr. The byte-counting cases below, and tests that run
    // later, depend on it being off again.
    StrPtr::SetUnicode(false);
    EXPECT_TRUE(DescFits(StrRef("anything"), 3));

    // Without Unicode the limit counts bytes; a UTF-8 character it falls
    // inside is left out whole, other bytes are kept as they are.
    const std::string x125(125, 'x');
    // A limit of 128 keeps 127 bytes, so the 125 leading bytes leave room for two more and put the
    // cut exactly at the sequence under test. The Latin-1 literal is split in two because
    // "\xe9abc" would be read as one long hex escape, a, b and c being hex digits.
    struct {
        std::string text, shown;
    } bytes[] = {
        {x125 + "x\xc3\xa9z", x125 + "x"},         // 2-byte character cut after its lead
        {x125 + "\xc3\xa9z", x125 + "\xc3\xa9"},   // ends exactly at the limit
        {x125 + "\xe2\x82\xac", x125},             // 3-byte character cut after two
        {x125 + "x\xe9"
                "abc",
         x125 + "x\xe9"},                       // a Latin-1 byte is one character
        {x125 + "x\x80\x80", x125 + "x\x80"},   // stray continuation bytes stay
    };
    for (const auto &b : bytes) EXPECT_EQ(VocabText(DmvShortenDesc(StrRef(b.text.c_str()), 128)), b.shown);
}

TEST(Digests, Md5) {
    unsigned char d[16], z[16] = {};
    Error e;
    // Either case is accepted on input, while FmtHex always writes upper case. Two digits make one
    // byte, so the final "10" lands in d[15].
    DmvDigest::ParseHex(d, StrRef("0123456789abcdefFEDCBA9876543210"), &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(d[0], 0x01);
    EXPECT_EQ(d[15], 0x10);
    StrBuf hex;
    DmvDigest::FmtHex(d, hex);
    EXPECT_EQ(VocabText(hex), "0123456789ABCDEFFEDCBA9876543210");
    EXPECT_EQ(VocabText(DmvFmtDigest(d)), "0123456789ABCDEFFEDCBA9876543210");
    EXPECT_TRUE(DmvDigest::IsSet(d));
    EXPECT_TRUE(DmvDigest::Differs(d, z));
    // A cleared digest equals the zeroed array z, and that state is what IsSet reports as not set.
    DmvDigest::Clear(d);
    EXPECT_FALSE(DmvDigest::IsSet(d));
    EXPECT_FALSE(DmvDigest::Differs(d, z));

    // 31 digits are one short of the 32 that fill 16 bytes.
    std::string shortHex(31, 'a');
    DmvDigest::ParseHex(d, StrRef(shortHex.c_str()), &e);
    EXPECT_EQ(VocabMessages(e), Msgs{"Invalid digest string '" + shortHex + "'."});
}

TEST(Digests, Sha1) {
    const char *id = "0123456789abcdef0123456789ABCDEF01234567";
    unsigned char a[20], b[20];
    Error e;
    DmvSha1::ParseHex(a, StrRef(id), &e);
    EXPECT_FALSE(e.Test());
    StrBuf hex;
    DmvSha1::FmtHex(a, hex);
    EXPECT_EQ(VocabText(hex), "0123456789abcdef0123456789abcdef01234567");
    EXPECT_EQ(VocabText(DmvFmtSha1(a)), VocabText(hex));

    // Swapping one character keeps the length at 40, so the refusal can only come from the non-hex
    // "g". The 0x55 fill then shows that the target was not written.
    std::string withG = std::string(id).replace(5, 1, "g");
    memset(b, 0x55, 20);
    DmvSha1::ParseHex(b, StrRef(withG.c_str()), &e);
    EXPECT_EQ(VocabMessages(e), Msgs{"Invalid digest string '" + withG + "'."});
    EXPECT_EQ(b[0], 0x55);   // untouched
    e.Clear();

    // Six digits fill the first three bytes and the other 17 are zeroed, which removes the 0x55
    // fill. The Error was cleared just before, or the check that follows would see the earlier
    // failure.
    DmvSha1::ParseHexPrefix(b, StrRef("abcdef"), &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(b[0], 0xab);
    EXPECT_EQ(b[2], 0xef);
    EXPECT_EQ(b[3], 0);
    EXPECT_EQ(b[19], 0);
    // One prefix has an odd number of digits, the other a character that is not hex. Clearing the
    // Error in each round keeps the expected list at one message.
    for (const char *bad : {"abcde", "abcdeg"}) {
        DmvSha1::ParseHexPrefix(b, StrRef(bad), &e);
        EXPECT_EQ(VocabMessages(e), Msgs{std::string("Invalid digest string '") + bad + "'."});
        e.Clear();
    }

    // The destination comes first: b takes the bytes of a, which still holds the full id.
    DmvSha1::Copy(b, a);
    EXPECT_EQ(DmvSha1::Compare(a, b), 0);
    b[19] = 0x00;
    EXPECT_EQ(DmvSha1::Compare(a, b), 0x67);
    b[3] = 0xff;
    // Compare returns the difference at the first byte that differs. Byte 3 now decides before
    // byte 19, giving 0x67 - 0xff = -152. With signed bytes 0xff would be -1 and the result 104,
    // which reverses the order.
    EXPECT_EQ(DmvSha1::Compare(a, b), 0x67 - 0xff);   // unsigned bytes
    DmvSha1::Clear(a);
    EXPECT_FALSE(DmvSha1::IsSet(a));
}

}   // namespace
