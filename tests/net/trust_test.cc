// The trust file: format, round trip, and the first-contact and
// changed-key outcomes of a check.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "net/msgnet.h"
#include "net/nettrust.h"
#include "net_helper.h"

namespace {

const char A[] = "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01";
const char B[] = "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33";

std::string Slurp(const std::string &p)
{
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(NetSslTrust, VerifyAndRewrite)
{
    TempDir d;
    std::string path = d.path + "/q9trust";
    std::ofstream(path) << "# servers\n10.0.0.5:1666 " << A << "\n\n"
                        << "[2001:db8::5]:1666\t" << "ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01\n";
    StrRef p(path.c_str());

    Error e;
    NetSslTrust::Verify(p, StrRef("10.0.0.5:1666"), StrRef(A), &e);
    EXPECT_FALSE(e.Test()) << ErrText(e);
    NetSslTrust::Verify(p, StrRef("[2001:db8::5]:1666"), StrRef(A), &e);
    EXPECT_FALSE(e.Test()) << ErrText(e);

    NetSslTrust::Verify(p, StrRef("10.0.0.6:1666"), StrRef(A), &e);
    EXPECT_TRUE(e.CheckId(MsgNet::TrustUnknown));
    EXPECT_EQ(e.GetId(0)->Unique(), 48);
    EXPECT_NE(ErrText(e).find(std::string("fingerprint is ") + A), std::string::npos);

    e.Clear();
    NetSslTrust::Verify(p, StrRef("10.0.0.5:1666"), StrRef(B), &e);
    EXPECT_TRUE(e.CheckId(MsgNet::TrustChanged));
    EXPECT_EQ(e.GetId(0)->Unique(), 49);
    std::string msg = ErrText(e);
    EXPECT_NE(msg.find(std::string("now ") + B), std::string::npos) << msg;
    EXPECT_NE(msg.find(std::string("holds ") + A), std::string::npos) << msg;

    // Replace one key, add one: comments and order survive.
    e.Clear();
    NetSslTrust t;
    t.Load(p, &e);
    t.Set(StrRef("10.0.0.5:1666"), StrRef(B));
    t.Set(StrRef("h:2"), StrRef(A));
    t.Save(&e);
    ASSERT_FALSE(e.Test()) << ErrText(e);
    EXPECT_EQ(Slurp(path), std::string("# servers\n10.0.0.5:1666 ") + B + "\n\n[2001:db8::5]:1666 " + A +
                               "\nh:2 " + A + "\n");
    EXPECT_TRUE(t.Remove(StrRef("h:2")));
    EXPECT_EQ(t.Find(StrRef("h:2")), nullptr);
}

TEST(NetSslTrust, MissingFileIsEmptyAndBadLinesAreReported)
{
    TempDir d;
    Error e;
    NetSslTrust t;
    t.Load(StrRef((d.path + "/none").c_str()), &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(t.Find(StrRef("x:1")), nullptr);

    const std::string bad[] = {
        "h:1\n",
        "h:1 AB:CD\n",
        std::string("h:1 ") + A + " extra\n",
        "h:1 GG:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01\n",
    };
    for (const std::string &line : bad) {
        SCOPED_TRACE(line);
        std::string path = d.path + "/bad";
        std::ofstream(path) << "# first\n" << line;
        Error be;
        t.Load(StrRef(path.c_str()), &be);
        EXPECT_EQ(ErrText(be), "Trust file " + path + " line 2 is malformed.");
    }
}

}   // namespace
