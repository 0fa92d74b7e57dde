// The network message group as a table: numbers unique, in order, inside
// the range other programs map as a whole.
#include <gtest/gtest.h>

#include "net/msgnet.h"

TEST(MsgNet, GroupTableIsOrderedAndComplete) {
    int last = 0;
    for (int i = 0; i < MsgNet::AllCount; i++) {
        const ErrorId &id = *MsgNet::All[i];
        SCOPED_TRACE(id.fmt);
        EXPECT_EQ(id.Group(), MsgNet::Group);
        EXPECT_GT(id.Unique(), last);
        EXPECT_LE(id.Unique(), 51);
        last = id.Unique();
        // The argument count in the code matches the placeholders.
        int n = 0;
        for (const char *p = id.fmt; (p = strchr(p, '%')) != nullptr; p++) n++;
        EXPECT_EQ(id.ArgCount() * 2, n);
    }
    EXPECT_EQ(MsgNet::AllCount, 48);
    EXPECT_EQ(MsgNet::All[0]->Unique(), 1);
    EXPECT_STREQ(MsgNet::All[0]->fmt, "Partner exited unexpectedly.");
    EXPECT_STREQ(MsgNet::All[MsgNet::AllCount - 1]->fmt, "SSL library must be at least version %sslversion%.");
    EXPECT_EQ(MsgNet::ProxyRemote.Unique(), 52);
    EXPECT_EQ(MsgNet::TrustUnknown.Unique(), 48);
    EXPECT_EQ(MsgNet::TrustChanged.Unique(), 49);
}
