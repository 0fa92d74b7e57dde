// The change the distributed-versioning commands integrate into: a clone
// of an old change, pending, owned by the caller, with the old text.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmservices.h"
#include "kit/errortext.h"
#include "kit/wirepeer.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "server/frame/rh.h"
#include "server/integ/userintegrate.h"
#include "tests/server/rh_helper.h"

namespace {

// Takes the length from the StrPtr, so the text need not be null-terminated.
std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

TEST(IntegrateChange, CloneKeepsTheTextUnderANewPendingNumber) {
    RhFixture fx;
    // Declared before rh, so the peer is destroyed after the handler made with it.
    std::unique_ptr<WirePeer> peer;
    std::unique_ptr<Rh> rh(fx.NewHandler(&peer));
    rh->dm = new Dm(GetTableList(), nullptr, nullptr, nullptr);
    Error e;
    // DmServices takes rh->dm, so the Dm has to be in place first.
    rh->services = new DmServices(rh->dm, nullptr, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    rh->caller = new DmCaller();
    // User and client both differ from the old change's, so an owner carried over from sam would
    // fail the checks below.
    rh->caller->user.USuser.Set("pat");
    rh->caller->client.DOname.Set("ws");

    DmrChange old;
    old.CHchange = old.CHkey = 5;
    old.CHclient.Set("elsewhere");
    old.CHuser.Set("sam");
    // Nonzero, so the clone's expected 0 cannot come from copying this field.
    old.CHstatus = 1;
    old.CHdate = 1700000000;
    old.CHdesc.Set("fix the parser\n");
    old.CHroot.Set("//depot/main/...");
    DmrDesc text;
    // The description is a row of its own, joined to the change by key 5.
    text.DEkey = 5;
    text.DEdesc.Set("fix the parser\n");
    rh->dm->PutChange(old, &text, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);

    const int fresh = RhInteg::CloneChange(rh.get(), 5, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    ASSERT_GT(fresh, 0);
    ASSERT_NE(fresh, 5);
    DmrChange made;
    ASSERT_TRUE(rh->dm->GetChange(fresh, made, 0, &e));
    EXPECT_EQ(made.CHkey, fresh);
    EXPECT_EQ(made.CHstatus, 0);
    EXPECT_EQ(S(made.CHuser), "pat");
    EXPECT_EQ(S(made.CHclient), "ws");
    EXPECT_EQ(S(made.CHroot), "//depot/main/...");
    DmrDesc desc;
    // GetDesc finds the row by this key, so a hit shows the text was stored under the new number
    // too.
    desc.DEkey = fresh;
    ASSERT_TRUE(rh->dm->GetDesc(desc, 0, &e));
    EXPECT_EQ(S(desc.DEdesc), "fix the parser\n");
    // The old change stands as it was.
    DmrChange still;
    ASSERT_TRUE(rh->dm->GetChange(5, still, 0, &e));
    EXPECT_EQ(S(still.CHuser), "sam");

    // Change 77 was never put, so cloning it must return -1.
    Error missing;
    EXPECT_EQ(RhInteg::CloneChange(rh.get(), 77, &missing), -1);
}

}   // namespace
