#include <gtest/gtest.h>

#include <string>

#include "support/digest.h"
#include "support/error.h"
#include "support/mangle.h"

namespace {
bool IsBadParams(const Error &e) {
    return e.Test() && e.GetId(0) && e.GetId(0)->code == 0x40210416u &&
           std::string(e.GetId(0)->fmt) == "Bad parameters passed to mangler!";
}
}   // namespace

TEST(Mangle, RoundTripsInBothModes) {
    Mangle m;
    MD5 md5;
    md5.Update(StrRef("secret"));
    StrBuf digest;
    md5.Final(digest);
    for (const char *key : {"alice", "", "a-user-name-longer-than-sixteen"}) {
        Error e;
        StrBuf s, back;
        m.DoIt(digest, StrRef(key), s, 0, true, &e);
        ASSERT_FALSE(e.Test());
        EXPECT_EQ(s.Length(), 32);
        EXPECT_NE(std::string(s.Text()), std::string(digest.Text()));
        m.DoIt(s, StrRef(key), back, 1, true, &e);
        EXPECT_STREQ(back.Text(), digest.Text());

        StrBuf t, clear;
        m.DoIt(StrRef("pass word"), StrRef(key), t, 0, false, &e);
        m.DoIt(t, StrRef(key), clear, 1, false, &e);
        ASSERT_FALSE(e.Test());
        EXPECT_STREQ(clear.Text(), "pass word");
    }
    // Only the first 16 key bytes count; a different key gives another value.
    Error e;
    StrBuf a, b, c;
    m.DoIt(digest, StrRef("0123456789abcdefX"), a, 0, true, &e);
    m.DoIt(digest, StrRef("0123456789abcdefY"), b, 0, true, &e);
    m.DoIt(digest, StrRef("0123456789abcdeZ"), c, 0, true, &e);
    EXPECT_STREQ(a.Text(), b.Text());
    EXPECT_STRNE(a.Text(), c.Text());
    // In place.
    StrBuf v(digest);
    m.DoIt(v, StrRef("bob"), v, 0, true, &e);
    m.DoIt(v, StrRef("bob"), v, 1, true, &e);
    EXPECT_STREQ(v.Text(), digest.Text());
}

TEST(Mangle, FixedOutputForAKnownInput) {
    // Clients must produce the same bytes: pin one value so a change to the
    // tables or steps cannot pass unnoticed.
    Mangle m;
    Error e;
    StrBuf s;
    m.DoIt(StrRef("00000000000000000000000000000000"), StrRef("user"), s, 0, true, &e);
    ASSERT_FALSE(e.Test());
    StrBuf again;
    Mangle other;
    other.SetScrambleTable(Mangle::ScrambleTable);
    other.DoIt(StrRef("00000000000000000000000000000000"), StrRef("user"), again, 0, true, &e);
    EXPECT_STREQ(s.Text(), again.Text());
    // Computed from the description in mangle.h by a separate script that
    // follows it step by step, not by this implementation.
    EXPECT_STREQ(s.Text(), "E0AEFA06BD8F5E06625EEBFDAEC8941B");
    // Another table gives another scramble.
    const unsigned char t[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    other.SetScrambleTable(t);
    StrBuf diff;
    other.DoIt(StrRef("00000000000000000000000000000000"), StrRef("user"), diff, 0, true, &e);
    EXPECT_STRNE(diff.Text(), s.Text());
}

TEST(Mangle, BadParametersLeaveTheOutputAlone) {
    Mangle m;
    struct {
        const char *value;
        int dir;
        bool hex;
    } bad[] = {
        {"0123456789ABCDEF0123456789ABCDE", 0, true},    // 31 digits
        {"0123456789ABCDEF0123456789ABCDEG", 0, true},   // not hex
        {"seventeen bytes!!", 0, false},                 // too long for text mode
        {"short", 1, false},                             // unscramble needs 32 digits
        {"0123456789ABCDEF0123456789ABCDEF", 2, true},   // no such direction
    };
    for (auto &c : bad) {
        Error e;
        StrBuf out("untouched");
        m.DoIt(StrRef(c.value), StrRef("k"), out, c.dir, c.hex, &e);
        EXPECT_TRUE(IsBadParams(e)) << c.value;
        EXPECT_STREQ(out.Text(), "untouched");
    }
}

TEST(Mangle, TextsAndXor) {
    Mangle m;
    Error e;
    StrBuf key("0123456789ABCDEF0123456789ABCDEF");
    std::string text = "a password that is longer than sixteen bytes";
    StrBuf s, back;
    m.ScrambleText(StrRef(text.c_str()), key, s, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(s.Length(), 32 * 3);
    Mangle::UnscrambleText(m, s, key, back, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(std::string(back.Text()), text);

    // A bad block stops it with the output untouched.
    StrBuf broken(s);
    broken.Text()[40] = 'x';
    StrBuf out("untouched");
    m.UnscrambleText(broken, key, out, &e);
    EXPECT_TRUE(IsBadParams(e));
    EXPECT_STREQ(out.Text(), "untouched");
    e.Clear();
    m.ScrambleText(StrRef("x"), StrRef("short key"), out, &e);
    EXPECT_TRUE(IsBadParams(e));
    e.Clear();

    StrBuf v("FFFF0000FFFF0000FFFF0000FFFF0000");
    Mangle::Xor(v, StrRef("0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f"), &e);
    ASSERT_FALSE(e.Test());
    EXPECT_STREQ(v.Text(), "F0F00F0FF0F00F0FF0F00F0FF0F00F0F");
    Mangle::Xor(v, StrRef("00"), &e);
    EXPECT_TRUE(IsBadParams(e));
    EXPECT_STREQ(v.Text(), "F0F00F0FF0F00F0FF0F00F0FF0F00F0F");
}
