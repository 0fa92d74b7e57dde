// pubkey and pubkeys through q9d, with ssh-keygen as the oracle of the
// keys and their digests: what is stored, what is refused, replacing,
// deleting and acting for another user.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/form_helper.h"
#include "tests/server/graph_repo_helper.h"

using namespace kit;

namespace {

// Runs a shell command and gives back its standard output without trailing newlines, so that a key
// file read through it compares equal to the stored key line. A command that fails marks the test
// as failed, but the output so far is still returned.
std::string Sh(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose waits for the command and gives its exit status, so it comes after the output has
    // been read to the end.
    EXPECT_EQ(pclose(p), 0) << command;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The cast to unsigned char matters: tolower is undefined for negative values other than EOF, and
// a plain char may be negative.
std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return (char)std::tolower(c); });
    return s;
}

struct PubKeyCmd : FormServer {
    ScratchDir keys{"q9keys"};

    void Configure() override {
        GraphUsers(*this, {"tester", "ann", "bob"});
        // The user rows have to exist because pubkey refuses to act for a user without one, as the
        // "nobody" case in OtherUsersAndUsage shows.
        for (const char *u : {"tester", "ann", "bob"}) {
            DmrUser row;
            row.USuser.Set(u);
            PutRow(TBL_USER, &row);
        }
    }
    // A new key pair of the type; the public key file's path.
    std::string MakeKey(const std::string &type, const std::string &name) {
        // ssh-keygen writes the private key to path and the public one beside it with ".pub"
        // added. It asks before overwriting a file, so a name may be used once per test.
        const std::string path = keys.Path(name);
        Sh("ssh-keygen -q -t " + type + " -N '' -C " + name + "@test -f '" + path + "'");
        return path + ".pub";
    }
    std::string Read(const std::string &path) { return Sh("cat '" + path + "'"); }
    RunResult Upload(const std::string &text, const std::vector<std::string> &opts = {}, const char *user = nullptr) {
        // The text must be queued before the command runs: the server asks for the key in the
        // middle of pubkey -i, and the client answers from the queue.
        c.QueueForm(text);
        std::vector<std::string> args = {"-i"};
        args.insert(args.end(), opts.begin(), opts.end());
        return Run("user-pubkey", args, user);
    }
    RunResult Run(const char *func, const std::vector<std::string> &args, const char *user = nullptr,
                  bool tagged = false) {
        WireVars vars;
        if (tagged) vars.emplace_back("tag", "");
        if (user) vars.emplace_back("user", user);
        return c.Run(func, vars, args);
    }
    // Reads the stored rows directly, so the checks on what was kept do not depend on the pubkeys
    // command.
    std::vector<DmrPubKey> Keys() { return Rows<DmrPubKey>(TBL_PUBKEY); }
};

TEST_F(PubKeyCmd, DigestsEqualSshKeygens) {
    // Each type is stored under a scope of the same name. That lets one user hold all three keys,
    // and lets the listing below pick out a single one with -s.
    const char *types[] = {"ed25519", "rsa", "ecdsa"};
    for (const char *type : types) {
        const std::string pub = MakeKey(type, std::string("k_") + type);
        const std::string line = Read(pub);
        RunResult up = Upload(line, {"-s", type});
        ASSERT_TRUE(up.Released()) << type << "\n" << up.Describe();
        EXPECT_TRUE(up.HasMessage(std::string("Public Key for tester with ") + type + " scope updated."))
            << up.AllText();
        RunResult listed = Run("user-pubkeys", {"-u", "tester", "-s", type}, nullptr, true);
        ASSERT_EQ(listed.records.size(), 1u) << listed.Describe();
        const TaggedRecord &r = listed.records[0];
        // "256 MD5:ab:cd:... comment (ED25519)"
        std::string print = Sh("ssh-keygen -l -E md5 -f '" + pub + "'");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(print, m, std::regex("MD5:([0-9a-f:]+)"))) << print;
        std::string expected = m[1];
        // ssh-keygen separates the bytes with colons and the server does not: "ab:cd" becomes
        // "abcd" before the comparison. Only the server's digest goes through Lower, as the
        // pattern accepts lower-case hex alone.
        expected.erase(std::remove(expected.begin(), expected.end(), ':'), expected.end());
        EXPECT_EQ(Lower(r.Value("digest")), expected) << type;
        EXPECT_EQ(r.Value("key"), line);
        EXPECT_EQ(r.Value("user"), "tester");
        EXPECT_EQ(r.Value("scope"), type);
        // The time differs from run to run, so just its form is checked.
        EXPECT_TRUE(std::regex_match(r.Value("lastUpdate"), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)")))
            << r.Value("lastUpdate");
    }
    // Untagged: the key lines.
    RunResult plain = Run("user-pubkeys", {"-u", "tester"});
    ASSERT_TRUE(plain.Released()) << plain.Describe();
    // One message for each of the three keys, with no heading line.
    EXPECT_EQ(plain.messages.size(), 3u) << plain.AllText();
    EXPECT_TRUE(plain.HasMessage(Read(keys.Path("k_rsa.pub")))) << plain.AllText();
}

TEST_F(PubKeyCmd, KeyTextChecks) {
    const std::string pub = MakeKey("ed25519", "checks");
    const std::string line = Read(pub);
    // Leading comment lines are not stored.
    RunResult commented = Upload("# made for the test\n#second\n" + line + "\n", {"-s", "c"});
    ASSERT_TRUE(commented.Released()) << commented.Describe();
    ASSERT_EQ(Keys().size(), 1u);
    EXPECT_EQ(std::string(Keys()[0].PKkey.Text()), line);

    // Cuts out the base64 part between the first and the last space. In an ed25519 line the spaces
    // are at 11 and 80, which gives 80 - 11 - 1 = 68 characters. It works because the comment made
    // by MakeKey has no space in it.
    const std::string body = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
    const std::string bad = "pubkey failed - error with public key!", tooLong = "pubkey failed - too long!";
    // Both lengths are multiples of four, so each is well-formed base64 without padding, and 5124
    // is the next such length after the longest one allowed. What is refused there is the length,
    // not the encoding.
    const std::string a5120(5120, 'A'), long5124(5124, 'A');
    // "AAB=" decodes to two zero bytes and leaves two spare bits, 01, that are lost. Encoding
    // those bytes again gives "AAA=", so the text does not survive the round trip. "AAA" is not a
    // whole group of four. In the last case the key part is within its limit and the line is one
    // over: 8 + 5120 + 1 + 5112 = 10241.
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {Read(keys.Path("checks")), bad},                                   // the private key file
        {"rsa-x " + body + " c", bad},                                      // not ssh- or ecdsa-
        {"ssh-ed25519 " + body.substr(0, 8) + "=" + body.substr(8), bad},   // "=" inside
        {"ssh-ed25519 " + body.substr(0, 8) + "!" + body.substr(9), bad},   // outside base64
        {"ssh-ed25519 AAB= c", bad},                                        // decodes, but not back to itself
        {"ssh-ed25519 AAA c", bad},
        {"ssh-ed25519", bad},
        {"ssh-rsa " + long5124 + " c", tooLong},
        {"ssh-rsa " + a5120 + " " + std::string(10240 - 8 - 5120, 'c'), tooLong},   // a line of 10241
    };
    for (const auto &k : cases) {
        // With -f, an existing key in the scope cannot be what stops the upload, so the refusal
        // has to come from the key text.
        RunResult r = Upload(k.text, {"-s", "bad", "-f"});
        EXPECT_TRUE(r.HasMessage(k.message)) << k.text.substr(0, 40) << "\n" << r.AllText();
    }
    EXPECT_EQ(Keys().size(), 1u);
    // The limits themselves are allowed.
    RunResult atLimit = Upload("ssh-rsa " + a5120 + " " + std::string(10240 - 9 - 5120, 'c'), {"-s", "limit"});
    // One character fewer in the comment than in the last refused case: 8 + 5120 + 1 + 5111 =
    // 10240. This covers both limits in one upload.
    EXPECT_TRUE(atLimit.HasMessage("scope updated.")) << atLimit.AllText();
}

TEST_F(PubKeyCmd, ReplaceDuplicateAndDelete) {
    const std::string one = Read(MakeKey("ed25519", "one")), two = Read(MakeKey("ed25519", "two"));
    // Without -s the key goes into the scope named "default", and the delete further down finds it
    // there in the same way.
    ASSERT_TRUE(Upload(one).HasMessage("Public Key for tester with default scope updated."));
    RunResult again = Upload(two);
    EXPECT_TRUE(again.HasMessage("Public Key for 'tester/default' already exists, use '-f' to replace."))
        << again.AllText();
    // A refused upload leaves the first key as it was.
    EXPECT_EQ(std::string(Keys()[0].PKkey.Text()), one);
    RunResult forced = Upload(two, {"-f"});
    EXPECT_TRUE(forced.HasMessage("scope updated.")) << forced.AllText();
    // Replacing keeps one row for the user and scope; a second row would mean that the old key was
    // still held.
    ASSERT_EQ(Keys().size(), 1u);
    EXPECT_EQ(std::string(Keys()[0].PKkey.Text()), two);
    // One key has one holder: not a second scope, not another user.
    EXPECT_TRUE(Upload(two, {"-s", "other"}).HasMessage("pubkey failed - duplicate key exists!"));
    EXPECT_TRUE(Upload(two, {}, "ann").HasMessage("pubkey failed - duplicate key exists!"));
    EXPECT_EQ(Keys().size(), 1u);

    // Deleting a scope that is not there is reported, but the command still finishes normally.
    RunResult missing = Run("user-pubkey", {"-d", "-s", "nosuch"});
    EXPECT_TRUE(missing.Released()) << missing.Describe();
    EXPECT_TRUE(missing.HasMessage("Public Key for tester with nosuch scope does not exist.")) << missing.AllText();
    RunResult gone = Run("user-pubkey", {"-d"});
    EXPECT_TRUE(gone.Released()) << gone.Describe();
    EXPECT_TRUE(gone.HasMessage("Public Key for tester with default scope deleted.")) << gone.AllText();
    EXPECT_TRUE(Keys().empty());
}

TEST_F(PubKeyCmd, OtherUsersAndUsage) {
    const std::string k = Read(MakeKey("ed25519", "other"));
    // Without super, -u is refused before the client is asked for the key.
    RunResult refused = Run("user-pubkey", {"-i", "-u", "bob"}, "ann");
    EXPECT_TRUE(refused.HasMessage("You don't have permission for this operation.")) << refused.AllText();
    // No request for input reached the client, which shows that the right is checked before the
    // key is asked for.
    EXPECT_EQ(refused.Count("client-InputData"), 0);
    EXPECT_TRUE(Run("user-pubkey", {"-d", "-u", "bob"}, "ann").HasMessage("You don't have permission"));
    // Here the default user may act for others, so the refusal is about the missing user and not
    // about rights.
    RunResult noUser = Upload(k, {"-u", "nobody"});
    EXPECT_TRUE(noUser.HasMessage("User nobody doesn't exist.")) << noUser.AllText();
    RunResult forBob = Upload(k, {"-u", "bob", "-s", "work"});
    EXPECT_TRUE(forBob.HasMessage("Public Key for bob with work scope updated.")) << forBob.AllText();
    // ann sees bob's key without super: listing is open to her where storing and deleting for him
    // are not. Without -u the scope alone selects.
    RunResult listed = Run("user-pubkeys", {"-s", "work"}, "ann", true);
    ASSERT_EQ(listed.records.size(), 1u) << listed.Describe();
    EXPECT_EQ(listed.records[0].Value("user"), "bob");
    EXPECT_TRUE(Run("user-pubkeys", {"-u", "ann"}, nullptr, true).records.empty());

    // The callback carries what the command asked for: a client that adds
    // "doForce" (or names another user or scope) is refused.
    const std::string mine = Read(MakeKey("ed25519", "mine")), k2 = Read(MakeKey("ed25519", "forged"));
    ASSERT_TRUE(Upload(mine, {"-s", "mine"}, "ann").HasMessage("scope updated."));
    const struct { const char *var, *value; } forgeries[] = {{"doForce", ""}, {"scope", "stolen"}, {"userName", "ann"}};
    for (const auto &f : forgeries) {
        // Sends back the variables the server gave, with one added or changed, and the new key as
        // data. The lambda holds f by reference, so it is set again in every round and must not be
        // used after the loop.
        c.SetHandler("client-InputData", [&](TestClient &cl, const WireMsg &m) {
            WireVars v = TestClient::Echo(m);
            TestClient::Put(v, f.var, f.value);
            TestClient::Put(v, "data", k2);
            return cl.Send("dm-GetPubKey", v);
        });
        // Calls Run and not Upload because the handler supplies the key itself; a queued form
        // would be left over.
        RunResult forged = Run("user-pubkey", {"-i", "-s", "mine"}, "ann");
        EXPECT_GE(forged.WorstSeverity(), 3) << f.var << "\n" << forged.AllText();
    }
    // Puts the usual handler back before f goes out of use, so that later input requests are
    // answered from the queue again.
    c.SetHandler("client-InputData", TestClient::DefaultHandler("client-InputData"));
    // bob's "work" key and ann's "mine" are all there is. A key stored under the scope "stolen"
    // would be a third row, and a forced replacement would show in ann's key text below.
    ASSERT_EQ(Keys().size(), 2u);
    for (const DmrPubKey &row : Keys())
        if (row.PKuser == "ann") { EXPECT_EQ(std::string(row.PKkey.Text()), mine); }

    // Exactly one of -i and -d has to be given: both together and neither get the same usage text,
    // as does a stray argument.
    const struct {
        const char *func;
        std::vector<std::string> args;
        const char *usage;
    } usage[] = {
        {"user-pubkey", {"-i", "-d"}, "Usage: pubkey -d | -i"},
        {"user-pubkey", {"-s", "x"}, "Usage: pubkey -d | -i"},
        {"user-pubkey", {"-d", "extra"}, "Usage: pubkey -d | -i"},
        {"user-pubkeys", {"extra"}, "Usage: pubkeys [-u user] [-s scope]"},
    };
    for (const auto &u : usage) {
        RunResult r = Run(u.func, u.args);
        EXPECT_TRUE(r.HasMessage(u.usage)) << u.func << "\n" << r.AllText();
    }
}

}   // namespace
