/*
 * Checks the MD5, SHA-1 and SHA-256 digests against well-known results, along with the hex
 * conversions, the UUID form and the random range. A digest object is fed through Update and read
 * out through Final, after which it can be used for the next text. The SHA classes leave raw bytes
 * that FmtHex turns into text, and Sha1::FromHex goes the other way. The UUID and random tests
 * cannot expect fixed values, so they check the form and the limits over many draws.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/digest.h"
#include "support/random.h"
#include "support/uuid.h"

TEST(Digest, KnownVectors) {
    struct {
        const char *in;
        // MD5 prints in upper case and the two SHA digests in lower case; the comparison is exact.
        const char *md5, *sha1, *sha256;
    } cases[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72", "a9993e364706816aba3e25717850c26c9cd0d89d",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"The quick brown fox jumps over the lazy dog", "9E107D9D372BB6826BD81D3542A419D6",
         "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12",
         "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592"},
    };
    for (auto &c : cases) {
        std::string s = c.in;
        // For "abc" the pieces are one byte and two bytes; for the empty text both are empty.
        MD5 m;
        // Fed in two pieces: the digest is of the concatenation.
        m.Update(s.data(), (int)s.size() / 2);
        m.Update(StrRef(s.data() + s.size() / 2, (int)(s.size() - s.size() / 2)));
        StrBuf md5;
        m.Final(md5);
        EXPECT_STREQ(md5.Text(), c.md5);

        Sha1 h1;
        h1.Update(StrRef(c.in));
        unsigned char d1[Sha1::Size];
        h1.Final(d1);
        StrBuf x1;
        Sha1::FmtHex(d1, x1);
        EXPECT_STREQ(x1.Text(), c.sha1);
        unsigned char back[Sha1::Size];
        ASSERT_TRUE(Sha1::FromHex(x1, back));
        EXPECT_EQ(memcmp(back, d1, 20), 0);

        Sha256 h2;
        h2.Update(StrRef(c.in));
        unsigned char d2[Sha256::Size];
        h2.Final(d2);
        StrBuf x2;
        Sha256::FmtHex(d2, x2);
        EXPECT_STREQ(x2.Text(), c.sha256);
    }
    // A NUL inside the length counts; a finished digest starts afresh.
    Sha1 h;
    // If the input were cut at the NUL, this digest and the next would both be of "a" alone and
    // come out equal.
    h.Update("a\0b", 3);
    unsigned char d[20], e[20];
    h.Final(d);
    h.Update("a", 1);
    h.Final(e);
    EXPECT_NE(memcmp(d, e, 20), 0);
    unsigned char zero[20] = {};
    EXPECT_FALSE(Sha1::IsSet(zero));
    EXPECT_TRUE(Sha1::IsSet(d));
    EXPECT_FALSE(Sha1::FromHex(StrRef("xyz"), e));
    // The length is right here, so the refusal must come from the digits.
    EXPECT_FALSE(Sha1::FromHex(StrRef(std::string(40, 'g').c_str()), e));
    unsigned char raw[16];
    MD5 m;
    // Final without an Update gives the digest of no bytes, here as raw bytes instead of hex.
    m.Final(raw);
    EXPECT_EQ(raw[0], 0xD4);
}

// Hex digits of either case and nothing else, in any place: the
// neighbours of the digit ranges, and their case-folded forms, refused;
// a refused text leaves the output as it was.
TEST(Sha1FromHex, EitherCaseAndNothingElse) {
    unsigned char out[Sha1::Size];
    ASSERT_TRUE(Sha1::FromHex(StrRef("0123456789abcdefABCDEF00ff11Ee22dD33cC44"), out));
    const unsigned char want[Sha1::Size] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xab, 0xcd,
                                            0xef, 0x00, 0xff, 0x11, 0xee, 0x22, 0xdd, 0x33, 0xcc, 0x44};
    EXPECT_EQ(memcmp(out, want, sizeof(want)), 0);
    // The last two values are 'A' and 'a' with the top bit set, which a reader that ignores that
    // bit would accept.
    for (const char bad : {'/', ':', '@', 'G', '`', 'g', ' ', '\0', '\x86', '\xc1', '\xe1'})
        for (const int at : {0, 1, 20, 39}) {
            std::string hex(40, 'a');
            hex[(size_t)at] = bad;
            unsigned char kept[Sha1::Size];
            // The fill shows whether a refused text wrote anything. With the bad digit at 39, the
            // 39 before it are good, so a reader that stored bytes as it went would already have
            // put 0xaa into kept[0].
            memset(kept, 7, sizeof(kept));
            EXPECT_FALSE(Sha1::FromHex(StrRef(hex.data(), 40), kept)) << (int)(unsigned char)bad << " at " << at;
            EXPECT_EQ(kept[0], 7);
        }
    // Both lengths are even, so they would make 19 and 21 whole bytes; only exactly 40 digits will
    // do.
    EXPECT_FALSE(Sha1::FromHex(StrRef(std::string(38, 'a').c_str()), out));
    EXPECT_FALSE(Sha1::FromHex(StrRef(std::string(42, 'a').c_str()), out));
}

TEST(WeakUUID, VersionVariantAndForm) {
    std::string prev;
    for (int i = 0; i < 1000; ++i) {
        WeakUUID u;
        EXPECT_EQ(u.Version(), 4);
        EXPECT_EQ(u.Variant(), 2);
        StrBuf t;
        u.Fmt(t);
        ASSERT_EQ(t.Length(), 36);
        // The groups have 8, 4, 4, 4 and 12 digits, which with four dashes makes 36 characters.
        // Position 14 opens the third group and holds the version.
        for (int at : {8, 13, 18, 23}) EXPECT_EQ(t.Text()[at], '-');
        EXPECT_EQ(t.Text()[14], '4');
        // Compares with the previous value only, so it catches a generator that repeats itself at
        // once.
        EXPECT_NE(std::string(t.Text()), prev);
        prev = t.Text();
    }
    const unsigned char b[16] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0, 1, 2, 3, 4, 5, 6, 7};
    StrBuf t;
    // The bytes print in the order given, whatever the byte order of the machine. BaseUUID leaves
    // them as they are: the third group starts with d, not with a version 4.
    BaseUUID(b).Fmt(t);
    EXPECT_STREQ(t.Text(), "12345678-9abc-def0-0001-020304050607");
}

TEST(Random, StaysInRangeAndReachesBothEnds) {
    bool low = false, high = false;
    // With five possible values, 2000 even draws miss one of the ends with a chance of about 0.8
    // to the power 2000, so a failure here means a fault and not bad luck.
    for (int i = 0; i < 2000; ++i) {
        int v = RandomInRange(3, 7);
        ASSERT_GE(v, 3);
        ASSERT_LE(v, 7);
        low |= v == 3;
        high |= v == 7;
    }
    EXPECT_TRUE(low && high);
    EXPECT_EQ(RandomInRange(5, 5), 5);
    // The limits may come in either order.
    int w = RandomInRange(9, 1);
    EXPECT_TRUE(w >= 1 && w <= 9);
}
