// LDAP configuration rows: written only when they change, deleted with a
// message when missing, the list authentication walks in the order of
// "auth.ldap.order.N", and the scrambled search password.
#include <gtest/gtest.h>

#include <string>

#include "dm/ident/dmldap.h"
#include "kit/errortext.h"
#include "tests/dm/dm_helper.h"

namespace {

// Only the name, host and port are set; the rest keep their defaults, and the "simple" expected
// from Describe below comes from such an untouched row.
DmrLdap Row(const char *name, const char *host) {
    DmrLdap r;
    r.LDname.Set(name);
    r.LDhost.Set(host);
    r.LDport = 389;
    return r;
}

std::string Names(DmLdapList &list) {
    std::string s;
    for (int i = 0; i < list.Count(); i++) s += (s.empty() ? "" : " ") + std::string(list.Get(i)->LDname.Text());
    return s;
}

}   // namespace

TEST(LdapRows, WriteDeleteAndList) {
    DmFixture f;
    Error e;
    EXPECT_TRUE(DmPutLdap(f.dm.get(), Row("b", "h1"), &e));
    EXPECT_FALSE(DmPutLdap(f.dm.get(), Row("b", "h1"), &e)) << "unchanged";
    EXPECT_TRUE(DmPutLdap(f.dm.get(), Row("b", "h2"), &e));
    EXPECT_TRUE(DmPutLdap(f.dm.get(), Row("a", "h"), &e));
    EXPECT_TRUE(DmPutLdap(f.dm.get(), Row("c", "h"), &e));
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    DmrLdap got;
    ASSERT_TRUE(DmGetLdap(f.dm.get(), StrRef("b"), got, &e));
    EXPECT_STREQ(got.LDhost.Text(), "h2");

    // Sorted as text the keys would run 10, 2, 3, 7 and give "a c c". By number they run 2, 3, 7,
    // 10, which gives c, gone, c, a.
    StrBufDict order;
    order.SetVar("10", StrRef("a"));
    order.SetVar("2", StrRef("c"));
    order.SetVar("3", StrRef("gone"));
    order.SetVar("7", StrRef("c"));
    DmLdapList active(f.dm.get(), &order, true, &e);
    EXPECT_EQ(Names(active), "c c a") << "by number, twice when named twice, missing ones skipped";
    // With false the list holds all rows by name, and the order serves only to tell active from
    // disabled: "a" stands under key 10, "b" under none.
    DmLdapList all(f.dm.get(), &order, false, &e);
    EXPECT_EQ(Names(all), "a b c");
    EXPECT_TRUE(all.IsActive(*all.Get(0)));
    EXPECT_FALSE(all.IsActive(*all.Get(1)));
    Error line;
    all.Describe(*all.Get(1), &line);
    EXPECT_EQ(ErrorText(line), "b h2:389 simple (disabled)");
    EXPECT_EQ(all.Find(StrRef("c")), all.Get(2));
    EXPECT_EQ(all.Find(StrRef("nope")), nullptr);

    DmDelLdap(f.dm.get(), StrRef("b"), &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    DmDelLdap(f.dm.get(), StrRef("b"), &e);
    EXPECT_EQ(ErrorText(e), "LDAP configuration 'b' doesn't exist.");
}

TEST(LdapRows, ScrambledPasswords) {
    StrBuf stored, clear;
    Error e;
    DmLdapScramblePassword(StrRef("corp"), StrRef("a much longer password than one block"), stored, &e);
    ASSERT_FALSE(e.Test());
    // The password has 37 characters, no multiple of 32, so text passed through at its own length
    // would fail here.
    EXPECT_EQ(stored.Length() % 32, 0);
    EXPECT_EQ(std::string(stored.Text()).find("password"), std::string::npos);
    EXPECT_TRUE(DmLdapUnscramblePassword(StrRef("corp"), stored, clear));
    EXPECT_STREQ(clear.Text(), "a much longer password than one block");
    EXPECT_FALSE(DmLdapUnscramblePassword(StrRef("other"), stored, clear)) << "made for another name";
    // The buffer still held the password from the successful call above, so this shows that a
    // refused call empties its output.
    EXPECT_TRUE(clear.IsEmpty());
    EXPECT_FALSE(DmLdapUnscramblePassword(StrRef("corp"), StrRef("not hex"), clear));
}
