// Checking a server's key against the trust file: the first-contact and
// changed-key outcomes, and changes written back in the file's format.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "net/msgnet.h"
#include "net/nettrust.h"
#include "net_helper.h"

namespace {

// Two different fingerprints in the form the trust file stores: 20 bytes as upper-case hex pairs
// separated by colons. A plays the key on file and B a server's changed key.
const char A[] = "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01";
const char B[] = "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33";

// Returns the whole file as text, or an empty string if it cannot be opened, so a file that was
// never written fails the comparisons below.
std::string Slurp(const std::string &p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(NetSslTrust, VerifyOutcomes) {
    TempDir d;
    std::string path = d.path + "/q9trust";
    // A lower-case entry, as a user may have typed it, still matches.
    std::ofstream(path) << "# q9 trust 1\n10.0.0.5:1666\t" << A << "\n"
                        << "[2001:db8::5]:1666\tab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01\n";
    StrRef p(path.c_str());

    struct Case {
        const char *address;
        const char *fingerprint;
        const ErrorId *want;   // null: trusted
    } cases[] = {
        // clang-format off
        {"10.0.0.5:1666", A, nullptr},
        {"[2001:db8::5]:1666", A, nullptr},
        {"10.0.0.5:1666", "ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01", nullptr},
        {"10.0.0.6:1666", A, &MsgNet::TrustUnknown},
        {"10.0.0.5:1667", A, &MsgNet::TrustUnknown},
        {"10.0.0.5:1666", B, &MsgNet::TrustChanged},
        {"10.0.0.5:1666", "", &MsgNet::SslNoPeerKey},
        // clang-format on
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.address) + " " + c.fingerprint);
        Error e;
        // A listed address with another key is reported as changed, not unknown. An empty
        // fingerprint is an error of its own, even for a listed address.
        NetSslTrust::Verify(p, StrRef(c.address), StrRef(c.fingerprint), &e);
        if (!c.want) {
            EXPECT_FALSE(e.Test()) << ErrorText(e);
            continue;
        }
        EXPECT_TRUE(e.CheckId(*c.want)) << ErrorText(e);
    }

    Error e;
    NetSslTrust::Verify(p, StrRef("10.0.0.6:1666"), StrRef(A), &e);
    // The message number is pinned too, along with the full text.
    EXPECT_EQ(e.GetId(0)->Unique(), 48);
    EXPECT_EQ(ErrorText(e), "The server at 10.0.0.6:1666 is not in the trust file " + path +
                                ".\nIts key fingerprint is " + A +
                                ".\nAdd it only after checking that fingerprint with the server's administrator.");
    e.Clear();
    NetSslTrust::Verify(p, StrRef("10.0.0.5:1666"), StrRef(B), &e);
    EXPECT_EQ(e.GetId(0)->Unique(), 49);
    std::string msg = ErrorText(e);
    // A changed key must show both fingerprints, the one offered now and the one on file, so that
    // the user can compare them.
    EXPECT_NE(msg.find(std::string("now ") + B), std::string::npos) << msg;
    EXPECT_NE(msg.find(std::string("holds ") + A), std::string::npos) << msg;
}

TEST(NetSslTrust, ChangesAreWrittenBack) {
    TempDir d;
    std::string path = d.path + "/q9trust";
    StrRef p(path.c_str());
    Error e;
    NetSslTrust t;
    t.Load(p, &e);   // no file yet: empty
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(t.Find(StrRef("h:1")), nullptr);
    t.Set(StrRef("h:1"), StrRef("ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01"));
    t.Set(StrRef("h:2"), StrRef(B));
    // Set was given lower case, yet Find returns the upper-case form.
    EXPECT_STREQ(t.Find(StrRef("h:1")), A);   // stored upper-case
    // Save takes no path: it writes to the file named in Load, which therefore has to come first
    // even when no file exists.
    t.Save(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(Slurp(path), std::string("# q9 trust 1\nh:1\t") + A + "\nh:2\t" + B + "\n");

    // A second object starts from what the first one saved, so this also checks that the written
    // format can be read back.
    NetSslTrust again;
    again.Load(p, &e);
    again.Remove(StrRef("h:1"));
    EXPECT_EQ(again.Find(StrRef("h:1")), nullptr);
    EXPECT_STREQ(again.Find(StrRef("h:2")), B);
    again.Save(&e);
    EXPECT_EQ(Slurp(path), std::string("# q9 trust 1\nh:2\t") + B + "\n");
    // Verify is given the path, not the object, so this shows that the removal reached the file.
    NetSslTrust::Verify(p, StrRef("h:1"), StrRef(A), &e);
    EXPECT_TRUE(e.CheckId(MsgNet::TrustUnknown));
}

}   // namespace
