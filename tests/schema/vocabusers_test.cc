/*
 * Checks the words for user types, permissions, triggers, LDAP settings and authentication
 * methods, and then how passwords and public keys are stored. The word tests pass through one
 * helper that returns the value and the messages of a single parse. For passwords and fingerprints
 * the expected values come from md5sum and ssh-keygen, run through a shell, so the code is
 * measured against other programs and not against itself. Those tests therefore need a POSIX shell
 * with both tools in its path. Key files are written to a scratch directory that belongs to the
 * fixture.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "kit/scratch.h"
#include "schema/vocabusers.h"
#include "support/mangle.h"
#include "vocab_helper.h"

namespace {

using Msgs = std::vector<std::string>;

// Returns what the command writes to its standard output. The exit status is dropped, so a command
// that fails shows up only as empty or short text, which callers have to check. The text goes to
// the shell as it is, and quoting is the caller's task.
std::string Shell(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // Waits for the command to end. The output may close earlier, as with ssh-keygen below, whose
    // output goes to /dev/null, and its key files are read right after this.
    pclose(p);
    return out;
}

// Reads in binary mode, so line ends stay as they are in the file. A file that cannot be opened
// gives an empty string and no error.
std::string ReadFile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The value is set to -99 first, which no table uses, so a 0 after a refused word was written by
// the parser.
Msgs ParseMsgs(void (*parse)(int &, const StrPtr &, Error *), const char *text, int *value) {
    Error e;
    *value = -99;
    parse(*value, StrRef(text), &e);
    return VocabMessages(e);
}

std::string Invalid(const char *type, const char *arg) { return std::string("Invalid ") + type + " '" + arg + "'."; }

TEST(UserWords, TablesRoundTrip) {
    const struct {
        void (*parse)(int &, const StrPtr &, Error *);
        StrPtr &(*fmt)(int);
        const char *type;
        // Permission values are sets of bits: "read" is 1 + 2 + 4, "open" adds 8 and "write" adds
        // 16, which makes 31. A word with "=" stands for one bit alone, as "=write" for 16.
        std::vector<std::pair<const char *, int>> words;
        // A value that has no word. 0x3 in the graph table joins two valid bits, yet only single
        // permissions have names, so it prints the fallback.
        int outside;
        const char *fallback;
    } tables[] = {
        // clang-format off
        {DmvParseUserType, FmtUserType, "user type", {{"standard", 0}, {"service", 1}, {"operator", 2}}, 3, "invalid"},
        {DmvParseLdapBind, DmvFmtLdapBind, "bind method", {{"simple", 0}, {"search", 1}, {"sasl", 2}}, 3, "invalid"},
        {DmvParseLdapEncrypt, DmvFmtLdapEncrypt, "encryption type", {{"none", 0}, {"ssl", 1}, {"tls", 2}}, -1, "invalid"},
        {DmvParseLdapScope, DmvFmtLdapScope, "search scope", {{"baseonly", 0}, {"subtree", 1}, {"children", 2}}, 9, "invalid"},
        // clang-format on
        {DmvParsePerm,
         FmtProtectLevel,
         "permission",
         {{"none", 0},
          {"list", 1},
          {"read", 7},
          {"write", 31},
          {"admin", 191},
          {"super", 255},
          {"review", 39},
          {"open", 15},
          {"owner", 256},
          {"=read", 2},
          {"=branch", 4},
          {"=write", 16},
          {"=open", 8}},
         3,
         "none"},
        {DmvParseGraphPerm,
         FmtGraphPerm,
         "permission",
         {{"none", 0},
          {"read", 0x1},
          {"write-ref", 0x2},
          {"write-all", 0x4},
          {"create-repo", 0x8},
          {"delete-repo", 0x10},
          {"create-ref", 0x20},
          {"delete-ref", 0x40},
          {"force-push", 0x80},
          {"admin", 0x100},
          {"restricted-ref", 0x1000}},
         0x3,
         "none"},
    };
    for (const auto &t : tables) {
        int v;
        for (const auto &[word, value] : t.words) {
            EXPECT_EQ(ParseMsgs(t.parse, word, &v), Msgs{}) << word;
            EXPECT_EQ(v, value) << word;
            EXPECT_EQ(VocabText(t.fmt(value)), word);
        }
        EXPECT_EQ(ParseMsgs(t.parse, "bogus", &v), Msgs{Invalid(t.type, "bogus")});
        // 0 is also the value of each table's first word, such as "none" or "standard", so the
        // value alone does not show a refusal.
        EXPECT_EQ(v, 0);
        EXPECT_EQ(VocabText(t.fmt(t.outside)), t.fallback) << t.type;
    }
}

TEST(UserWords, Triggers) {
    // The position of a name is its trigger code, so the order must match the codes.
    const char *names[] = {
        // clang-format off
        "change-submit", "change-content", "change-commit", "form-in", "form-out", "form-save", "form-delete",
        "form-commit", "auth-check", "auth-check-sso", "auth-set", "fix-add", "fix-delete", "archive",
        "shelve-submit", "shelve-commit", "shelve-delete", "service-check", "edge-submit", "edge-content",
        "change-failed", "command", "push-submit", "push-content", "push-commit", "journal-rotate",
        "journal-rotate-lock", "graph-push-start", "graph-push-complete", "graph-push-reference",
        "graph-push-reference-complete", "graph-lfs-push", "graph-fork-repo", "pull-archive", "auth-pre-2fa",
        "auth-init-2fa", "auth-check-2fa", "bgtask",
        // clang-format on
    };
    int v;
    for (int i = 0; i < 38; ++i) {
        EXPECT_EQ(ParseMsgs(DmvParseTrigger, names[i], &v), Msgs{}) << names[i];
        EXPECT_EQ(v, i);
        EXPECT_EQ(VocabText(DmvFmtTrigger(i)), names[i]);
    }
    EXPECT_EQ(VocabText(DmvFmtTrigger(38)), "invalid");
    // Short spellings for the first seven codes: "submit" gives 0 like "change-submit", and "in"
    // gives 3 like "form-in". They work only for parsing, as the formatter prints the full name.
    const char *shortWords[] = {"submit", "content", "commit", "in", "out", "save", "delete"};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(ParseMsgs(DmvParseTrigger, shortWords[i], &v), Msgs{});
        EXPECT_EQ(v, i);
    }
    // Reported once, although two tables were searched.
    EXPECT_EQ(ParseMsgs(DmvParseTrigger, "bogus", &v), Msgs{Invalid("trigger", "bogus")});
}

TEST(UserWords, AuthMethods) {
    int v;
    EXPECT_EQ(ParseMsgs(DmvParseUserAuth, "ldap+2fa", &v), Msgs{});
    EXPECT_EQ(v, 0x11);
    EXPECT_EQ(VocabText(DmvFmtUserAuth(0x11)), "ldap+2fa");
    EXPECT_EQ(ParseMsgs(DmvParseUserAuth, "varnholt", &v), Msgs{});
    EXPECT_EQ(v, 0);
    EXPECT_EQ(VocabText(DmvFmtUserAuth(0)), "varnholt");
    // The part after the plus is judged as an option of the method, so a bad one gets the option
    // message. The next case, a bad method, gets the other one.
    EXPECT_EQ(ParseMsgs(DmvParseUserAuth, "ldap+bogus", &v),
              Msgs{"Invalid option 'bogus' in auth method option field."});
    EXPECT_EQ(ParseMsgs(DmvParseUserAuth, "kerberos", &v), Msgs{Invalid("auth method", "kerberos")});
}

TEST(UserWords, GraphPermGrants) {
    // One permission can include others. With the names from the table above, "write-all" (0x4)
    // covers "read" and "write-ref" but not "create-ref", and "force-push" (0x80) covers
    // "create-ref" and "delete-ref". "admin" (0x100) does not cover "restricted-ref" (0x1000). The
    // granted value may hold several bits, of which one is enough: 0x3 grants 0x2.
    const struct {
        int granted, needed;
        bool grants;
    } cases[] = {
        // clang-format off
        {0x4, 0x1, true},   {0x4, 0x2, true},    {0x4, 0x20, false},  {0x80, 0x20, true},
        {0x80, 0x40, true}, {0x100, 0x8, true},  {0x1000, 0x4, true}, {0x1000, 0x20, false},
        {0x1, 0x2, false},  {0x8, 0x10, false},  {0x100, 0x1000, false}, {0x1000, 0x1000, true},
        // clang-format on
        {0x3, 0x2, true},
        {0x4, 0x5, true},
        {0x2, 0x5, false},   // 0x5 is no single permission
    };
    for (const auto &c : cases)
        EXPECT_EQ(GraphPermGrants(c.granted, c.needed), c.grants) << std::hex << c.granted << " " << c.needed;
}

TEST(UserWords, LdapPort) {
    const struct {
        const char *text;
        // The number is stored even when it is refused, as with 65536, so a caller must look at
        // the Error before using the value. A number too large for an int is stored as the largest
        // int.
        int stored;
        bool ok;
    } cases[] = {{"389", 389, true},
                 {"1", 1, true},
                 {"65535", 65535, true},
                 {"0", 0, false},
                 {"65536", 65536, false},
                 {"-5", -5, false},
                 // 2^64 + 389: must not wrap into a valid port.
                 {"18446744073709552005", INT32_MAX, false}};
    for (const auto &c : cases) {
        int v;
        Msgs m = ParseMsgs(DmvParseLdapPort, c.text, &v);
        EXPECT_EQ(v, c.stored) << c.text;
        EXPECT_EQ(m, c.ok ? Msgs{} : Msgs{"Port numbers must be in the range 1 to 65535."}) << c.text;
    }
    EXPECT_EQ(VocabText(DmvFmtLdapPort(636)), "636");
}

TEST(Passwords, SetMaskShown) {
    const StrRef key("0123456789ABCDEF0123456789ABCDEF");
    // The clear text is stored as its MD5 digest (as md5sum prints it, upper
    // case) scrambled under the key.
    std::string md5 = Shell("printf %s 'se cret' | md5sum").substr(0, 32);
    for (char &c : md5) c = (char)toupper((unsigned char)c);
    // md5sum prints 32 digits and then the input's name, which was cut off. A shorter text means
    // the tool did not run. The password went in through printf %s, which adds no line end that
    // would change the digest.
    ASSERT_EQ(md5.size(), 32u);

    StrBuf stored;
    DmvPassword::Set(stored, StrRef("se cret"), key);
    Error e;
    StrBuf plain;
    // Turned back under the same key, the stored form must give the digest again, so the key used
    // here has to be the one passed to Set.
    Mangle().DoIt(stored, key, plain, 1, true, &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(VocabText(plain), md5);
    EXPECT_NE(VocabText(stored), md5);

    // 32 hex digits are scrambled as they are, not digested again.
    StrBuf again;
    // A text of this shape is taken for a finished digest, even if it was meant as a clear
    // password. The match with the first result also shows that equal input and key give equal
    // output.
    DmvPassword::Set(again, StrRef(md5.c_str()), key);
    EXPECT_EQ(VocabText(again), VocabText(stored));
    StrBuf lower(md5.c_str());
    // The case of the digits must not matter, so Set has to bring them to one case before it
    // scrambles them.
    for (int i = 0; i < lower.Length(); ++i) lower.Text()[i] = (char)tolower(lower[i]);
    DmvPassword::Set(again, lower, key);
    EXPECT_EQ(VocabText(again), VocabText(stored));

    // The mask that Shown prints is stored as it is, neither digested nor scrambled, and so is an
    // empty text.
    DmvPassword::Set(again, StrRef("******"), key);
    EXPECT_EQ(VocabText(again), "******");
    DmvPassword::Set(again, StrRef(""), key);
    EXPECT_EQ(VocabText(again), "");

    EXPECT_EQ(VocabText(DmvPassword::Shown(stored)), "******");
    // An empty password is not masked, so the mask does tell that one is set.
    EXPECT_EQ(VocabText(DmvPassword::Shown(StrRef(""))), "");
}

class PubKeys : public ::testing::Test {
protected:
    // Must be declared before dir, because members are initialised in this order and dir asks
    // scratch for its path. Each test gets its own fixture object and with it its own scratch
    // member.
    ScratchDir scratch{"q9vocabkeys"};
    std::string dir = scratch.Dir();
};

TEST_F(PubKeys, FingerprintMatchesSshKeygen) {
    std::string key = dir + "/id";
    // -N '' asks for no passphrase and the input comes from /dev/null, so the command cannot stop
    // and wait for an answer.
    Shell("ssh-keygen -q -t ed25519 -N '' -C 'me@host' -f '" + key + "' </dev/null >/dev/null 2>&1");
    std::string pub = ReadFile(key + ".pub");
    ASSERT_EQ(pub.rfind("ssh-ed25519 ", 0), 0u) << "ssh-keygen made no key";

    // "256 MD5:aa:bb:... me@host (ED25519)"
    std::string listed = Shell("ssh-keygen -l -E md5 -f '" + key + ".pub'");
    size_t at = listed.find("MD5:");
    ASSERT_NE(at, std::string::npos) << listed;
    std::string want;
    // Copies from behind "MD5:" up to the next blank, without the colons and in upper case, so
    // "aa:bb" becomes "AABB". Sixteen bytes make 32 digits.
    for (size_t i = at + 4; i < listed.size() && listed[i] != ' '; ++i)
        if (listed[i] != ':') want += (char)toupper((unsigned char)listed[i]);
    ASSERT_EQ(want.size(), 32u);

    Error e;
    StrBuf fp;
    DmvPubKeyFingerprint(StrRef(pub.c_str()), fp, &e);
    // The message is fetched only when the expectation fails. On success the list is empty and has
    // no element 0.
    EXPECT_FALSE(e.Test()) << VocabMessages(e)[0];
    EXPECT_EQ(VocabText(fp), want);

    // The stored form is the key line without its line end; comment lines
    // before it are skipped.
    StrBuf stored;
    // The two comment lines end differently, one with CR LF and one with LF alone, and both must
    // be skipped.
    std::string pasted = "# my laptop\r\n# second\n" + pub;
    DmvCheckPubKey(stored, StrRef(pasted.c_str()), &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(VocabText(stored), pub.substr(0, pub.find('\n')));

    // The private key file is refused.
    std::string priv = ReadFile(key);
    // Makes sure that the file was read and is a private key, so the refusal below has the
    // intended cause.
    ASSERT_NE(priv.find("PRIVATE"), std::string::npos);
    stored.Set("old");
    DmvCheckPubKey(stored, StrRef(priv.c_str()), &e);
    EXPECT_EQ(VocabMessages(e), Msgs{"pubkey failed - error with public key!"});
    EXPECT_EQ(VocabText(stored), "old");
}

TEST(PubKeyChecks, Refusals) {
    // It is accepted behind two different type names below, so the result depends on the shape of
    // the line.
    const std::string blob = "AAAAC3NzaC1lZDI1NTE5AAAAIHc0JqTq9Hs7o1G2VJbQ1Sg0t0E6F9z1mYx2l5K8oN3P";
    const char *bad = "pubkey failed - error with public key!";
    // The 5124 characters are a multiple of four, so that row fails for its length and not for
    // incomplete base64. In the last row the key part is fine and the comment makes the line too
    // long. "PRIVATE" is refused even in the comment.
    const struct {
        std::string text;
        const char *msg;
    } cases[] = {
        {"ssh-ed25519 " + blob + " me", nullptr},
        {"ecdsa-sha2-nistp256 " + blob, nullptr},
        {"rsa " + blob, bad},            // no ssh- or ecdsa- line
        {"ssh-ed25519", bad},            // no key part
        {"ssh-ed25519 AAAA=AAA", bad},   // "=" in mid-key
        {"ssh-ed25519 AAA!", bad},
        {"ssh-ed25519 AAAAB", bad},   // not whole base64
        // clang-format off
        {"ssh-ed25519 " + blob + " PRIVATE", bad},
        {"ssh-ed25519 " + std::string(5124, 'A'), "pubkey failed - too long!"},
        {"ssh-ed25519 " + blob + " " + std::string(10240, 'c'), "pubkey failed - too long!"},
        // clang-format on
    };
    for (const auto &c : cases) {
        Error e;
        StrBuf stored;
        DmvCheckPubKey(stored, StrRef(c.text.c_str()), &e);
        // Prints only the start of the text, since two of the rows are thousands of characters
        // long.
        EXPECT_EQ(VocabMessages(e), c.msg ? Msgs{c.msg} : Msgs{}) << c.text.substr(0, 60);
        // An accepted line is stored whole, with its type word and any comment after the key.
        if (!c.msg) { EXPECT_EQ(VocabText(stored), c.text); }
    }
}

}   // namespace
