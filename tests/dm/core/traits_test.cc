// Trait sets: copy on write of shared sets, the last attribute removing
// its set, the reference operations, the edge-server refusal and reading
// sets with a name filter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "dm/dmtraits.h"
#include "map/viewmap.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/dm/dm16_helper.h"
#include "tests/dm/dm_helper.h"

namespace {

using Lines = std::vector<std::string>;

// Checks how numbered trait sets are shared, copied, counted and removed, by comparing whole table
// dumps before and after each DmTraits call. A set is a group of rows under one number, and its
// "refs" row of type 0 holds the number of holders as decimal text. The tests seed rows directly,
// pass changes to DmTraits together with Allocator::Take as the source of new set numbers, then
// read the trait rows and the holder's row back. Numbers start at 20, clear of the seeded sets, so
// a 20 in the results marks a newly made set.
struct Allocator {
    int next = 20;
    int calls = 0;
    // Static, so that it can be passed as a plain callback with the Allocator as its untyped
    // argument. Successive calls give 20, 21 and so on, and the call count shows whether a number
    // was spent at all.
    static int Take(void *arg, Error *) {
        auto *a = (Allocator *)arg;
        a->calls++;
        return a->next++;
    }
};

// Type 0 is the reference count, 1 an ordinary attribute and 2 a propagating one. DmTableRows
// prints a row in the same order as these parameters, so Trait(7, "color", 1, "red") reads "7
// color 1 red".
DmrTraits Trait(int set, const char *name, int type, const char *value) {
    DmrTraits t;
    t.TTtraitlot = set;
    t.TTname.Set(name);
    t.TTtype = type;
    t.TTvalue.Set(value);
    return t;
}

void PutSet(Dm &dm, std::vector<DmrTraits> rows) {
    for (DmrTraits &r : rows) DmPutRow(dm, TBL_TRAITS, &r);
}

// Writes the same revision to both tables, because a change of set has to reach both and the tests
// look the number up in each.
void PutRev(Dm &dm, const char *file, int set) {
    DmrRev r;
    r.REdfile.Set(file);
    r.RErev = 1;
    r.REaction = ActAdd;
    r.REtraitlot = set;
    DmPutRow(dm, TBL_REV, &r);
    DmPutRow(dm, TBL_REVHX, &r);
}

// Gives the set number stored for a file's revision, or -1 if the table has no row for it.
int RevSet(Dm &dm, int table, const char *file) {
    for (const std::string &row : DmTableRows(dm, table)) {
        // The added space makes the whole file name match, so "//d/f" does not pick up a row for
        // "//d/foo".
        if (row.rfind(std::string(file) + " ", 0) != 0) continue;
        // REdfile RErev REtype REaction REchange REdate REmodtime REdigest REsize REtraitlot ...
        std::vector<std::string> f;
        size_t at = 0, sp;
        // Two spaces in a row give an empty field instead of being merged, so an empty column does
        // not shift the ones after it and index 9 stays the set number.
        while ((sp = row.find(' ', at)) != std::string::npos) {
            f.push_back(row.substr(at, sp - at));
            at = sp + 1;
        }
        f.push_back(row.substr(at));
        return std::stoi(f[9]);
    }
    return -1;
}

DbArray *Traits() { return new DbArray(*GetSchemas().traits); }

}   // namespace

// Three revisions hold set 7. Changing one of them must leave the other two with the old
// attributes, so the set is copied under number 20, its own count drops from 3 to 2 and the copy
// starts at 1.
TEST(Traits, SharedSetIsCopiedOnWrite) {
    DmFixture f;
    Dm &dm = *f.dm;
    PutSet(dm, {Trait(7, "refs", 0, "3"), Trait(7, "color", 1, "red"), Trait(7, "carry", 2, "yes")});
    for (const char *file : {"//d/f", "//d/g", "//d/h"}) PutRev(dm, file, 7);

    Allocator a;
    Error e;
    std::unique_ptr<DbArray> rows(Traits());
    DmrTraits owner = Trait(7, "owner", 1, "bob");
    rows->New(&owner);
    EXPECT_EQ(DmTraits::SetFileTraits(dm, *rows, 0, 0, 0, 0, StrRef("//d/g"), 1, Allocator::Take, &a, 0,
                                      StrRef("//d/g#1"), &e),
              1);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(DmTableRows(dm, TBL_TRAITS), (Lines{"7 carry 2 yes", "7 color 1 red", "7 refs 0 2", "20 carry 2 yes",
                                                  "20 color 1 red", "20 owner 1 bob", "20 refs 0 1"}));
    EXPECT_EQ(RevSet(dm, TBL_REV, "//d/g"), 20);
    EXPECT_EQ(RevSet(dm, TBL_REVHX, "//d/g"), 20);
    EXPECT_EQ(RevSet(dm, TBL_REV, "//d/f"), 7);
    EXPECT_EQ(RevSet(dm, TBL_REV, "//d/h"), 7);

    // The new set has one holder: a further change is made in place.
    DmrTraits more = Trait(20, "size", 1, "big");
    std::unique_ptr<DbArray> rows2(Traits());
    rows2->New(&more);
    EXPECT_EQ(DmTraits::SetFileTraits(dm, *rows2, 0, 0, 0, 0, StrRef("//d/g"), 1, Allocator::Take, &a, 0,
                                      StrRef("//d/g#1"), &e),
              1);
    EXPECT_EQ(a.calls, 1);
    // Set 7 keeps its 3 rows and set 20 grows from 4 to 5. A second copy would have added more
    // rows and another allocator call.
    EXPECT_EQ(DmTableRows(dm, TBL_TRAITS).size(), 8u);
}

// Here the holder is a working row instead of a revision. Once no attribute is left, the "refs"
// row goes too and the holder's set number returns to 0, so nothing points at a set that no longer
// exists.
TEST(Traits, DeletingTheLastAttributeRemovesTheSet) {
    DmFixture f;
    Dm &dm = *f.dm;
    PutSet(dm, {Trait(9, "refs", 0, "1"), Trait(9, "color", 1, "red")});
    DmrWorking w;
    w.WOcfile.Set("//ws/f");
    w.WOdfile.Set("//d/f");
    w.WOtraitlot = 9;
    DmPutRow(dm, TBL_WORKING, &w);

    Allocator a;
    Error e;
    std::unique_ptr<DbArray> rows(Traits());
    DmrTraits missing = Trait(9, "nosuch", 1, "");
    rows->New(&missing);
    // A missing attribute: nothing changes.
    EXPECT_EQ(DmTraits::SetFileTraits(dm, *rows, 1, 1, 0, 0, StrRef("//ws/f"), 0, Allocator::Take, &a, 0,
                                      StrRef("//ws/f"), &e),
              0);
    EXPECT_EQ(DmTableRows(dm, TBL_TRAITS).size(), 2u);

    rows->Clear();
    DmrTraits color = Trait(9, "color", 1, "");
    rows->New(&color);
    EXPECT_EQ(DmTraits::SetFileTraits(dm, *rows, 1, 1, 0, 0, StrRef("//ws/f"), 0, Allocator::Take, &a, 0,
                                      StrRef("//ws/f"), &e),
              1);
    ASSERT_FALSE(e.Test());
    EXPECT_TRUE(DmTableRows(dm, TBL_TRAITS).empty());
    // With a count of 1 the set is changed in place, so no number is drawn even though the set
    // disappears.
    EXPECT_EQ(a.calls, 0);
    Error e2;
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(TBL_WORKING, DbLockSet::READ);
    ASSERT_TRUE(ls.Lock(&e2));
    DmrWorking got;
    got.WOcfile.Set("//ws/f");
    ASSERT_TRUE(t->Get(&got, &e2));
    EXPECT_EQ(got.WOtraitlot, 0);
}

// Runs each operation on a small set in a fresh database. PassOn carries over propagating
// attributes only: an ordinary set gives 0, a purely propagating one is shared with its count
// raised, and a mixed one yields a new set with just the propagating rows, leaving the source
// count alone.
TEST(Traits, ReferenceOperations) {
    // Set 5: ordinary only, 6: propagating only, 7: mixed; refs given per
    // case.
    struct Case {
        int set, op;
        const char *refs;
        // The result is 1 in just those cases where a new set was made, which are also the ones
        // ending at 20. DropHolder on the last holder deletes the rows but leaves the caller's
        // number at 5.
        int result, setAfter;
        Lines rows;
    } cases[] = {
        // clang-format off
        {5, DmTraits::PassOn, "1", 0, 0, {"5 a 1 x", "5 refs 0 1"}},
        {6, DmTraits::PassOn, "1", 0, 6, {"6 p 2 y", "6 refs 0 2"}},
        {7, DmTraits::PassOn, "2", 1, 20, {"7 a 1 x", "7 p 2 y", "7 refs 0 2", "20 p 2 y", "20 refs 0 1"}},
        {5, DmTraits::AddHolder, "1", 0, 5, {"5 a 1 x", "5 refs 0 2"}},
        {5, DmTraits::DropHolder, "3", 0, 5, {"5 a 1 x", "5 refs 0 2"}},
        {5, DmTraits::DropHolder, "1", 0, 5, {}},
        {5, DmTraits::MakePrivate, "1", 0, 5, {"5 a 1 x", "5 refs 0 1"}},
        {5, DmTraits::MakePrivate, "2", 1, 20, {"5 a 1 x", "5 refs 0 1", "20 a 1 x", "20 refs 0 1"}},
        {0, DmTraits::MakePrivate, nullptr, 1, 20, {"20 refs 0 1"}},
        {0, DmTraits::AddHolder, nullptr, 0, 0, {}},
        // clang-format on
        // No reference row: no holders, nothing to do.
        {5, DmTraits::DropHolder, nullptr, 0, 5, {"5 a 1 x"}},
    };
    for (const Case &c : cases) {
        DmFixture f;
        Dm &dm = *f.dm;
        if (c.set == 5) PutSet(dm, {Trait(5, "a", 1, "x")});
        if (c.set == 6) PutSet(dm, {Trait(6, "p", 2, "y")});
        if (c.set == 7) PutSet(dm, {Trait(7, "a", 1, "x"), Trait(7, "p", 2, "y")});
        // A null refs leaves the count row out altogether, which is a different state from a count
        // of 1.
        if (c.refs) PutSet(dm, {Trait(c.set, "refs", 0, c.refs)});
        Allocator a;
        Error e;
        // UpdateTraits changes the number through its argument, so it works on a copy and the case
        // keeps its starting value for the messages.
        int set = c.set;
        EXPECT_EQ(DmTraits::UpdateTraits(dm, set, c.op, Allocator::Take, &a, 0, StrRef("f"), &e), c.result)
            << c.set << " op " << c.op;
        EXPECT_FALSE(e.Test());
        EXPECT_EQ(set, c.setAfter) << c.set << " op " << c.op;
        EXPECT_EQ(DmTableRows(dm, TBL_TRAITS), c.rows) << c.set << " op " << c.op;
    }
}

// The 1 after the allocator argument marks the caller as an edge server. The refusal must come
// before any write: the trait rows and the revision's set number are compared with their state
// before the call.
TEST(Traits, EdgeServerRefusesPropagatingSets) {
    DmFixture f;
    Dm &dm = *f.dm;
    PutSet(dm, {Trait(4, "refs", 0, "1"), Trait(4, "p", 2, "y")});
    PutRev(dm, "//d/f", 4);
    Lines before = DmTableRows(dm, TBL_TRAITS);
    Allocator a;
    Error e;
    std::unique_ptr<DbArray> rows(Traits());
    DmrTraits t = Trait(4, "new", 1, "v");
    rows->New(&t);
    EXPECT_EQ(DmTraits::SetFileTraits(dm, *rows, 0, 0, 0, 0, StrRef("//d/f"), 1, Allocator::Take, &a, 1,
                                      StrRef("//d/f#1"), &e),
              0);
    StrBuf m;
    e.Fmt(m, Error::EF_PLAIN);
    EXPECT_STREQ(m.Text(), "//d/f#1 - can't update file with propagating attributes from an edge server");
    EXPECT_EQ(DmTableRows(dm, TBL_TRAITS), before);
    EXPECT_EQ(RevSet(dm, TBL_REV, "//d/f"), 4);

    // Ordinary attributes only: an edge server may change them.
    PutSet(dm, {Trait(3, "refs", 0, "2"), Trait(3, "a", 1, "x")});
    Error e2;
    int set = 3;
    // Set 3 has two holders, so this succeeds by making a real copy, not by finding nothing to do.
    EXPECT_EQ(DmTraits::UpdateTraits(dm, set, DmTraits::MakePrivate, Allocator::Take, &a, 1, StrRef("f"), &e2), 1);
    EXPECT_FALSE(e2.Test());
}

TEST(Traits, ReadingSets) {
    DmFixture f;
    Dm &dm = *f.dm;
    PutSet(dm, {Trait(4, "refs", 0, "1"), Trait(4, "p1", 2, "y"), Trait(4, "p2", 2, "z"), Trait(4, "color", 1, "r"),
                Trait(5, "other", 2, "q")});
    Error e;
    // Counts type 2 rows of the given set only: p1 and p2, not the propagating "other" of set 5.
    EXPECT_EQ(DmTraits::CountPropagatingTraits(dm, 4, &e), 2);
    EXPECT_EQ(DmTraits::CountPropagatingTraits(dm, 0, &e), 0);

    std::unique_ptr<DbArray> out(Traits());
    // A leftover row is placed in the array first. The count of 4 below is set 4 with its "refs"
    // row, which shows that reading replaces the contents instead of appending.
    out->New();
    DmTraits::GetTraitsRead(dm, 4, *out, nullptr, &e);
    EXPECT_EQ(out->Count(), 4);
    ViewMap filter;
    filter.Insert("p*", "p*");
    DmTraits::GetTraits(dm, 4, *out, &filter, DbLockMode::Peek, &e);
    ASSERT_FALSE(e.Test());
    // The filter works on attribute names, so it drops the "refs" row along with "color".
    ASSERT_EQ(out->Count(), 2);
    EXPECT_STREQ(((DmrTraits *)out->Get(0))->TTname.Text(), "p1");
    EXPECT_STREQ(((DmrTraits *)out->Get(1))->TTname.Text(), "p2");
    DmTraits::GetTraits(dm, 0, *out, nullptr, DbLockMode::Read, &e);
    EXPECT_EQ(out->Count(), 0);
}

// Copying a shared set is journalled in the order applied: the copies
// under the new number, the old set's lowered count, the new set's count,
// the changed attribute, then the holder's revision rows.
TEST(Traits, CopyOnWriteJournalOrder) {
    DmFixture f;
    Dm &dm = *f.dm;
    PutSet(dm, {Trait(7, "refs", 0, "2"), Trait(7, "color", 1, "red")});
    for (const char *file : {"//d/f", "//d/g"}) PutRev(dm, file, 7);
    Error e;
    std::string jnl = f.Path("journal");
    // Opened after the seed rows are in, so the journal holds only what SetFileTraits writes.
    dm.OpenJournal(jnl.c_str(), &e);
    Allocator a;
    std::unique_ptr<DbArray> rows(Traits());
    DmrTraits owner = Trait(7, "owner", 1, "bob");
    rows->New(&owner);
    EXPECT_EQ(DmTraits::SetFileTraits(dm, *rows, 0, 0, 0, 0, StrRef("//d/g"), 1, Allocator::Take, &a, 0,
                                      StrRef("//d/g#1"), &e),
              1);
    dm.JournalFlush(&e);
    ASSERT_FALSE(e.Test());
    std::string text = DmFileText(jnl);
    // Values are journalled as length and encoded bytes: "1 31" is "1".
    const char *const order[] = {"@db.traits@ 20 @color@ 1 ",     "@db.traits@ 7 @refs@ 0 1 31 ",
                                 "@db.traits@ 20 @refs@ 0 1 31 ", "@db.traits@ 20 @owner@ 1 ",
                                 "@db.rev@ @//d/g@ 1 ",           "@db.revhx@ @//d/g@ 1 "};
    // Each search starts where the previous record was found, so a record written too early is not
    // found and the test fails. Other records in between are allowed.
    size_t at = 0;
    for (const char *o : order) {
        size_t p = text.find(o, at);
        ASSERT_NE(p, std::string::npos) << o << "\n" << text;
        at = p;
    }
}

// A set made from another server's pairs: their set number and reference
// row are not taken; without an attribute no number is spent.
TEST(Traits, NewSetHoldsThePairsUnderItsOwnNumber) {
    DmFixture f;
    Dm &dm = *f.dm;
    PutSet(dm, {Trait(7, "refs", 0, "1"), Trait(7, "color", 1, "blue")});
    Allocator a;
    Error e;
    EXPECT_EQ(DmTraits::NewSet(dm, {Trait(7, "refs", 0, "1")}, 1, Allocator::Take, &a, &e), 0);
    EXPECT_EQ(a.calls, 0);
    const std::vector<DmrTraits> sent = {Trait(7, "color", 1, "red"), Trait(7, "refs", 0, "9"),
                                         Trait(7, "carry", 2, "yes")};
    // The count is 3 from the argument, not the 9 that was sent. The sent rows carry number 7,
    // which is already used here by another set, and that set must keep its "blue".
    EXPECT_EQ(DmTraits::NewSet(dm, sent, 3, Allocator::Take, &a, &e), 20);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(DmTableRows(dm, TBL_TRAITS),
              (Lines{"7 color 1 blue", "7 refs 0 1", "20 carry 2 yes", "20 color 1 red", "20 refs 0 3"}));
}
