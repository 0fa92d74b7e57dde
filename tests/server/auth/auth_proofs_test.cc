// The shared pieces of authentication without a server: the login delay,
// the strength rules, challenges, the recovery of a password scrambled
// under a challenge, and the JSON answers of second-factor triggers.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kit/errortext.h"
#include "schema/dmrrows.h"
#include "schema/vocabusers.h"
#include "server/auth/msglogin.h"
#include "server/auth/rh2fa.h"
#include "server/auth/rh2faanswer.h"
#include "server/auth/rhauth.h"
#include "support/digest.h"
#include "support/mangle.h"
#include "support/tunables.h"
#include "tests/server/login_helper.h"

namespace {

// An "auth-pre-2fa" answer of that many method entries, with extra
// key-value pairs: 5 + 2 * pairs + 3 * entries tokens.
std::string PreAnswer(int entries, int pairs) {
    // The 5 fixed tokens are the outer object, "status", its value, "methodlist" and its array. A
    // pair adds a key and a value; an entry adds its array and two strings. So (23, 3) gives 5 + 6
    // + 69 = 80 tokens and (24, 2) gives 5 + 4 + 72 = 81, one on each side of the limit.
    std::string s = "{\"status\":0";
    for (int i = 0; i < pairs; i++) s += ",\"k" + std::to_string(i) + "\":\"v\"";
    s += ",\"methodlist\":[";
    for (int i = 0; i < entries; i++) s += std::string(i ? "," : "") + "[\"m" + std::to_string(i) + "\",\"d\"]";
    return s + "]}";
}

}   // namespace

// Below the threshold there is no delay; from there on it is count - threshold + 1, up to 10. With
// threshold 3, 4 attempts give 2 and 12 give 10, and 100 still give 10. A threshold of 0 turns the
// delay off. The call without a threshold yields 2 for 4 attempts, which fits a default of 3.
TEST(AuthProofs, LoginDelay) {
    struct Case {
        int count, threshold, delay;
    } cases[] = {{0, 3, 0},   {1, 3, 0},    {2, 3, 0}, {3, 3, 1},   {4, 3, 2},
                 {12, 3, 10}, {100, 3, 10}, {5, 0, 0}, {100, 0, 0}, {1, 1, 1}};
    for (const auto &c : cases)
        EXPECT_EQ(LoginDelay(c.count, c.threshold), c.delay) << c.count << " attempts, threshold " << c.threshold;
    // The tunable is the default threshold.
    EXPECT_EQ(LoginDelay(4), 2);
}

// Length is judged before the mix of characters: the empty password breaks both rules and gets the
// length error. Digits alone fail the mix rule just as lower-case letters alone do.
TEST(AuthProofs, PasswordStrength) {
    struct Case {
        // The literal with \xc3\xa9 is split in two because a hex escape takes as many hex digits
        // as follow, and the "f" of "fgh" would become part of it. Those two bytes make one UTF-8
        // character, so the password has 8 characters in 9 bytes and passes by either count.
        const char *password;
        const char *error;   // null: accepted
    } cases[] = {
        // clang-format off
        {"abcdefg1", nullptr},
        {"abcdefgh", "Password should be mixed case or contain non alphabetic characters."},
        {"ABCDEFGH1", nullptr},
        {"aB1cD2e", "Password should be at least 8 characters in length."},
        {"12345678", "Password should be mixed case or contain non alphabetic characters."},
        {"abcd\xc3\xa9" "fgh", nullptr},
        {"", "Password should be at least 8 characters in length."},
        // clang-format on
    };
    for (const auto &c : cases) {
        Error e;
        CheckPasswordStrength(StrRef(c.password), &e);
        if (!c.error) {
            EXPECT_FALSE(e.Test()) << c.password << ": " << ErrorText(e);
        } else {
            EXPECT_EQ(ErrorText(e), c.error) << c.password;
        }
    }
    // "aB1" is exactly as long as the lowered minimum, which shows that the limit is inclusive.
    Tunables::Set(StrRef("dm.password.minlength=3"));
    Error e;
    CheckPasswordStrength(StrRef("aB1"), &e);
    EXPECT_FALSE(e.Test());
    // Tunables outlive the test, so a minimum left at 3 would change the results of later tests in
    // the same process. The check above is an EXPECT, which lets this line run even when it fails.
    Tunables::Unset(StrRef("dm.password.minlength"));
}

TEST(AuthProofs, ChallengesAreFreshHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; i++) {
        StrBuf c;
        MakeChallenge(c, StrRef("alice"));
        // The loop below indexes 32 characters, so a wrong length has to end the test here.
        ASSERT_EQ(c.Length(), 32);
        // Digits and A to F only. The casts matter because the ctype functions are undefined for
        // negative char values.
        for (int k = 0; k < 32; k++) EXPECT_TRUE(isxdigit((unsigned char)c[k]) && !islower((unsigned char)c[k]));
        seen.insert(c.Text());
    }
    // The set drops duplicates, so a size of 50 means that no challenge came twice, although the
    // user was the same.
    EXPECT_EQ(seen.size(), 50u);
}

// The client scrambles under MD5(challenge, user), or, above level 57 for
// a user with a password, MD5(challenge, user, old digest).
TEST(AuthProofs, ClientPasswordRoundTrip) {
    const std::string challenge = "0123456789ABCDEF0123456789ABCDEF";
    const std::string pw = "a password longer than sixteen bytes";
    StrBuf out;
    Error e;
    // With no user row there is no old digest, and the key is MD5(challenge, user).
    DecodeClientPassword(83, StrRef("alice"), StrRef(ScrambleForPrompt(pw, challenge, "alice").c_str()),
                         StrRef(challenge.c_str()), nullptr, out, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(out.Text(), pw);

    // With the old password's digest in the key.
    DmrUser row;
    row.USuser.Set("alice");
    DmvPassword::Set(row.USpassword, StrRef("Old123456"), StrRef("alice"));
    StrBuf old;
    MD5 md5;
    md5.Update(StrRef("Old123456"));
    md5.Final(old);
    MD5 k;
    // The order of the updates is part of the key: challenge, user, then the digest of the old
    // password. Another order gives another key, and the text would not decode.
    k.Update(StrRef(challenge.c_str()));
    k.Update(StrRef("alice"));
    k.Update(old);
    StrBuf key;
    k.Final(key);
    StrBuf scrambled;
    Mangle().ScrambleText(StrRef("New654321x"), key, scrambled, &e);
    out.Clear();
    DecodeClientPassword(83, StrRef("alice"), scrambled, StrRef(challenge.c_str()), &row, out, &e);
    EXPECT_EQ(std::string(out.Text()), "New654321x");
    // An old client leaves the digest out.
    out.Clear();
    // Level 57 is not above 57, so the old digest stays out of the key even though the row has a
    // password, and the same scrambled text no longer yields the new one. Without the Clear()
    // above, text left from the decode before could make this check fail.
    DecodeClientPassword(57, StrRef("alice"), scrambled, StrRef(challenge.c_str()), &row, out, &e);
    EXPECT_NE(std::string(out.Text()), "New654321x");
    // A text that is not whole blocks of hex is refused.
    Error bad;
    // Uses its own Error, since the decode with the wrong key may have left one in e.
    DecodeClientPassword(83, StrRef("alice"), StrRef("XYZ"), StrRef(challenge.c_str()), nullptr, out, &bad);
    EXPECT_TRUE(bad.Test());
}

TEST(AuthProofs, StoredSecretsRoundTrip) {
    StrBuf stored, back;
    StoreSecret(StrRef("00112233445566778899AABBCCDDEEFF"), StrRef("bob"), stored);
    EXPECT_STRNE(stored.Text(), "00112233445566778899AABBCCDDEEFF");
    Error e;
    // The user name has to be the one given to StoreSecret.
    UnscrambleSecret(stored, StrRef("bob"), back, &e);
    EXPECT_STREQ(back.Text(), "00112233445566778899AABBCCDDEEFF");
}

// The answers of "auth-pre-2fa".
TEST(SecondFactorAnswers, PreTable) {
    // The ids PreAnswer(23, 3) writes, m0 to m22, so the count here must follow that call.
    std::vector<std::string> eighty;
    for (int i = 0; i < 23; i++) eighty.push_back("m" + std::to_string(i));
    struct Case {
        const char *what;
        // Tokens are numbered from 0 in reading order, which explains the numbers in the errors: 0
        // is the object, 1 and 2 are "status" and its value, 3 is "methodlist", 4 its array, 5 the
        // first element and 6 that element's id.
        std::string json;
        // Status 0 gives 0 and needs a method list, 2 gives 2 without one, and the refusals 1 and
        // 5 both give 1. An answer that can't be used gives -1.
        int result;
        const char *error;   // for result -1
        std::vector<std::string> ids;
        const char *message = "";
    } cases[] = {
        {"two methods in order",
         R"({"status":0,"methodlist":[["sms","Text"],["mail","E-mail"]]})",
         0,
         nullptr,
         {"sms", "mail"}},
        // clang-format off
        {"status as a string approves", R"({"status":"2"})", 2, nullptr, {}},
        {"empty list", R"({"status":0,"methodlist":[]})", 0, nullptr, {}},
        {"refusal keeps the message as it stands", R"({"status":1,"message":"no \u00e9"})", 1, nullptr, {},
         // clang-format on
         "no \\u00e9"},
        {"refusal without message", R"({"status":5})", 1, nullptr, {}, "The trigger has indicated an error"},
        {"no status", R"({"methodlist":[]})", -1, "JSON error: not found key name \"status\" in token at index 0.", {}},
        {"no list", R"({"status":0})", -1, "JSON error: not found key name \"methodlist\" in token at index 0.", {}},
        {"list not an array",
         R"({"status":0,"methodlist":"x"})",
         -1,
         "JSON error: token not expected type. Token number 4 Expected type array Observed type string.",
         {}},
        {"element not an array",
         R"({"status":0,"methodlist":["x"]})",
         -1,
         "JSON error: token not expected type. Token number 5 Expected type array Observed type string.",
         {}},
        {"id not a string",
         R"({"status":0,"methodlist":[[1,"d"]]})",
         -1,
         "JSON error: token not expected type. Token number 6 Expected type string Observed type atom.",
         {}},
        {"short element", R"({"status":0,"methodlist":[["a"]]})", -1, "JSON error: parse failed, missing tokens.", {}},
        {"not an object",
         R"(["status",0])",
         -1,
         "JSON error: token not expected type. Token number 0 Expected type object Observed type array.",
         {}},
        // clang-format off
        {"empty output", "", -1, "JSON error: parse failed, bad syntax.", {}},
        {"unfinished", R"({"status":0,)", -1, "JSON error: parse failed, missing tokens.", {}},
        {"80 tokens", PreAnswer(23, 3), 0, nullptr, eighty},
        {"81 tokens", PreAnswer(24, 2), -1, "JSON error: parse failed, input has too many tokens. Limit is 80.", {}},
        // clang-format on
    };
    for (const auto &c : cases) {
        PreSecondFactorAnswer a;
        Error e;
        ParsePreSecondFactor(StrRef(c.json.c_str()), a, &e);
        EXPECT_EQ(a.result, c.result) << c.what << ": " << ErrorText(e);
        if (c.error) {
            EXPECT_EQ(ErrorText(e), c.error) << c.what;
        } else {
            EXPECT_FALSE(e.Test()) << c.what << ": " << ErrorText(e);
        }
        // Compared for failed cases too: their expected list is empty, so an answer refused
        // halfway must leave no methods behind.
        std::vector<std::string> ids;
        for (const auto &m : a.methods) ids.push_back(m.first.Text());
        EXPECT_EQ(ids, c.ids) << c.what;
        // The message is looked at for refusals only, so the other rows can leave it at its
        // default.
        if (c.result == 1) { EXPECT_STREQ(a.message.Text(), c.message) << c.what; }
    }
}

// The answers of "auth-init-2fa" and "auth-check-2fa".
TEST(SecondFactorAnswers, InitCheckTable) {
    struct Case {
        const char *what;
        // The limit here is 16 tokens: the object, "status" and its value, five pairs, then "f",
        // its array and "6" make 3 + 10 + 3 = 16. Adding "7" makes 17.
        std::string json;
        // Status 0 and 2 are kept, while 7 and true both become 1. A status given as a string
        // counts as missing here, unlike in the answers of "auth-pre-2fa".
        int m;
        const char *error;
        const char *challenge = "";
    } cases[] = {
        {"success with every key",
         R"({"status":0,"scheme":"challenge","challenge":"Caf\u00e9","token":"t","message":"ok"})", 0, nullptr,
         "Caf\xc3\xa9"},
        {"pending", R"({"status":2})", 2, nullptr},
        {"failure", R"({"status":7,"message":"no"})", 1, nullptr},
        {"status as a string is not found", R"({"status":"0"})", -1,
         "JSON error: not found key name \"status\" in token at index 0."},
        {"true is no status", R"({"status":true})", 1, nullptr},
        {"16 tokens", R"({"status":0,"a":"1","b":"2","c":"3","d":"4","e":"5","f":["6"]})", 0, nullptr},
        {"17 tokens", R"({"status":0,"a":"1","b":"2","c":"3","d":"4","e":"5","f":["6","7"]})", -1,
         "JSON error: parse failed, input has too many tokens. Limit is 16."},
        {"empty", "", -1, "JSON error: parse failed, bad syntax."},
        {"scheme of the wrong kind counts as absent", R"({"status":0,"scheme":4})", 0, nullptr},
    };
    for (const auto &c : cases) {
        SecondFactorAnswer a;
        Error e;
        ParseSecondFactor(StrRef(c.json.c_str()), a, &e);
        EXPECT_EQ(a.m, c.m) << c.what << ": " << ErrorText(e);
        if (c.error) {
            EXPECT_EQ(ErrorText(e), c.error) << c.what;
        } else {
            EXPECT_FALSE(e.Test()) << c.what << ": " << ErrorText(e);
        }
        EXPECT_STREQ(a.challenge.Text(), c.challenge) << c.what;
    }
}

TEST(SecondFactorAnswers, KeysMatchWhole) {
    StrRef text(R"({"statusX":2,"stat":1,"status":0})");
    JsonTokens t;
    Error e;
    // One object and three pairs make 7 tokens.
    ASSERT_EQ(JsonTokenize(text, 16, t, &e), 7);
    // The result is the index of the key, not of its value: the object is 0, "statusX" 1, "stat" 3
    // and "status" 5. A longer key ahead of it must not match, nor may "sta", which begins all
    // three.
    EXPECT_EQ(JsonFindKey(text, t, 0, 0, "status"), 5);
    EXPECT_EQ(JsonFindKey(text, t, 0, 0, "sta"), -1);
    EXPECT_STREQ(JsonTypeName(4), "atom");
    EXPECT_STREQ(JsonTypeName(9), "unknown");
}

TEST(SecondFactorAnswers, StateWords) {
    struct Case {
        // Words come from the high bits and are joined in a fixed order. 0x0100 turns "required"
        // into "validated", 0x0400 adds "forced", and 0x0B00 has 0x0100 plus the two bits for
        // "persistent" and "skipped". The low values 2 and 4 add no word, nor does 0x4000.
        int state;
        const char *words;
    } cases[] = {{0, "required"},
                 // clang-format off
                 {0x0102, "validated"},
                 {0x0B00, "validated persistent skipped"},
                 {0x0500, "validated forced"},
                 {0x1004, "required waiting"},
                 {0x2002, "required token"},
                 {0x8004, "required rejected"},
                 // clang-format on
                 {0x4000, "required"}};
    for (const auto &c : cases) {
        StrBuf w;
        SecondFactorWords(c.state, w);
        EXPECT_STREQ(w.Text(), c.words) << std::hex << c.state;
    }
}
