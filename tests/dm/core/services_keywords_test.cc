// Keyword values of a revision: full and limited sets, escaping, tangent
// depots, the change and author from the tables, the client's time zone;
// and the expansion they drive through the keyword librarian.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "dm/dmkeywords.h"
#include "lbr/lbrfile.h"
#include "lbr/lbrkeyed.h"
#include "schema/dmrrows.h"
#include "tests/dm/dm_helper.h"

namespace {

// Marks a keyword that is not in the set as "<null>", so it can be told from one that is in the
// set with an empty value.
std::string Get(PxKeywords &k, const char *name) {
    StrPtr *v = k.GetVar(name);
    return v ? std::string(v->Text(), (size_t)v->Length()) : std::string("<null>");
}

// Both times get the same value, so the date keywords come out the same whichever of the two they
// use.
DmrRev Rev(const char *file, int rev, int change) {
    DmrRev r;
    r.REdfile.Set(file);
    r.RErev = rev;
    r.REchange = change;
    r.REdate = 1700000000;   // 2023/11/14 22:13:20 UTC
    r.REmodtime = 1700000000;
    return r;
}

// Local dates depend on the process's time zone, so it is fixed to UTC for each test and put back
// afterwards. hadTz is kept because an unset TZ and an empty one are different states, and tzset
// makes the C library notice each change.
class KeywordsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char *tz = getenv("TZ");
        oldTz = tz ? tz : "";
        hadTz = tz != nullptr;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        if (hadTz) setenv("TZ", oldTz.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    std::string oldTz;
    bool hadTz = false;
};

TEST_F(KeywordsTest, FullAndLimitedSets) {
    // The dollar sign in the name must come out as &#36;, since a plain one would end the keyword
    // early in the expanded text.
    DmrRev r = Rev("//depot/a$b.c", 4, 12);
    // The first argument selects the full set. With no Dm and no user name given, Author is known
    // but empty. Names are compared with their case, so "id" is not "Id".
    PxKeywords full(1, &r, nullptr, nullptr, nullptr, 0);
    struct Case {
        const char *name;
        const char *value;
    } cases[] = {
        // clang-format off
        {"Id", "//depot/a&#36;b.c#4"},
        {"Header", "//depot/a&#36;b.c#4"},
        {"File", "//depot/a&#36;b.c"},
        {"Revision", "#4"},
        {"Change", "12"},
        {"Date", "2023/11/14"},
        {"DateTime", "2023/11/14 22:13:20"},
        {"DateUTC", "2023/11/14"},
        {"DateTimeUTC", "2023/11/14 22:13:20"},
        {"Author", ""},
        {"Log", "<null>"},
        {"id", "<null>"},
        // clang-format on
    };
    for (const Case &c : cases) EXPECT_EQ(Get(full, c.name), c.value) << c.name;

    PxKeywords limited(0, &r, nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(Get(limited, "Id"), "//depot/a&#36;b.c#4");
    // In the limited set the other keywords are absent, not empty, so their markers can stay as
    // they are in a file.
    EXPECT_EQ(Get(limited, "Date"), "<null>");
    EXPECT_EQ(Get(limited, "Change"), "<null>");

    // Without a revision the names are still known but have empty values.
    PxKeywords none(1, nullptr, nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(Get(none, "Id"), "");
    EXPECT_EQ(Get(none, "Date"), "");

    // Zero has a text of its own in both fields: revision 0 shows as #none and change 0 as
    // default.
    DmrRev zero = Rev("//depot/z", 0, 0);
    PxKeywords z(1, &zero, nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(Get(z, "Revision"), "#none");
    EXPECT_EQ(Get(z, "Change"), "default");
}

TEST_F(KeywordsTest, ClientOffsetShiftsLocalDatesOnly) {
    DmrRev r = Rev("//depot/f", 1, 1);
    // The offset is a text in seconds. 3600 moves 22:13:20 to 23:13:20 and shows as +0100, while
    // the UTC keywords keep the stored time.
    StrRef hour("3600");
    PxKeywords k(1, &r, nullptr, nullptr, &hour, 0);
    EXPECT_EQ(Get(k, "DateTime"), "2023/11/14 23:13:20");
    EXPECT_EQ(Get(k, "DateTimeUTC"), "2023/11/14 22:13:20");
    EXPECT_EQ(Get(k, "DateTimeTZ"), "2023/11/14 23:13:20 +0100");
}

TEST_F(KeywordsTest, TangentRevisionsTakeChangeAndAuthorFromTheTables) {
    DmFixture fx;
    DmrChange c;
    c.CHchange = 7;
    c.CHkey = 7;
    // The dollar sign checks that a user name read from the change row is escaped like a path.
    c.CHuser.Set("bob$");
    c.CHclient.Set("ws");
    c.CHstatus = 1;
    Error e;
    fx.dm->PutChange(c, nullptr, &e);
    DmrRev stored = Rev("//tan/x/depot/f.c", 2, 7);
    stored.REafile.Set("//tan/x/depot/f.c");
    fx.dm->PutRev(stored, 0, 0, &e);
    ASSERT_FALSE(e.Test());

    // The change is 0 here on purpose: the 7 expected below can then come only from the stored
    // revision row.
    DmrRev given = Rev("//tan/x/depot/f.c", 2, 0);
    PxKeywords tangent(1, &given, fx.dm.get(), nullptr, nullptr, 6);
    EXPECT_EQ(Get(tangent, "File"), "//depot/f.c");
    // The change comes from db.rev (the row of the revision's own path).
    EXPECT_EQ(Get(tangent, "Change"), "7");
    DmrRev other = Rev("//depot/g.c", 1, 0);
    // With 0 as the last argument the revision is no tangent one, and change 0 stays "default"
    // although a Dm is given.
    PxKeywords plain(1, &other, fx.dm.get(), nullptr, nullptr, 0);
    EXPECT_EQ(Get(plain, "Change"), "default");

    DmrRev known = Rev("//tan/x/depot/f.c", 2, 7);
    PxKeywords author(1, &known, fx.dm.get(), nullptr, nullptr, 0);
    EXPECT_EQ(Get(author, "Author"), "bob&#36;");
    StrRef given2("carol");
    // A name passed in wins over the user in the change row.
    PxKeywords named(1, &known, fx.dm.get(), &given2, nullptr, 0);
    EXPECT_EQ(Get(named, "Author"), "carol");
}

TEST_F(KeywordsTest, LimitedSetExpandsOnlyIdThroughTheLibrarian) {
    DmrRev r = Rev("//depot/k", 3, 5);
    // Through a temporary object holding the marked text.
    std::unique_ptr<LbrTemp> t(new LbrTemp(1));
    Error e;
    t->Open(1, &e);
    const char text[] = "$Id$ and $Date$ and $Junk$\n";
    // The size of the array includes the terminating zero byte, which must not become part of the
    // file.
    t->Write(text, (int)sizeof text - 1, &e);
    t->Close(&e);
    ASSERT_FALSE(e.Test());
    // Both objects are handed over and not freed by this test. The revision r stays with the test
    // and outlives them.
    LbrKeyed limited(t.release(), new PxKeywords(0, &r, nullptr, nullptr, nullptr, 0));
    limited.Open(0, &e);
    char buf[256];
    const int n = limited.Read(buf, sizeof buf, &e);
    limited.Close(&e);
    ASSERT_FALSE(e.Test());
    // Date is a real keyword but not in the limited set, so its marker stays unchanged, just like
    // the unknown Junk.
    EXPECT_EQ(std::string(buf, (size_t)n), "$Id: //depot/k#3 $ and $Date$ and $Junk$\n");
}

}   // namespace
