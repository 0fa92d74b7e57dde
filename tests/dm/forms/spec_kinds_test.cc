// Form kinds, stored form definitions and the form-manager base.
#include <gtest/gtest.h>

#include <string>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dmtypemap.h"
#include "dm/forms/dmspec.h"
#include "kit/errortext.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/dm/dm_helper.h"

namespace {

// Looks up form kinds by index and name, decodes their built-in definitions and checks how stored
// text takes the place of those definitions. Stored text lies in the body text table, where
// attribute 0 holds a definition and attribute 1 a comment. The tests write it with PutBody or
// with Store, and a DmxSpec or form manager built afterwards picks it up. The managers defined
// here stub the form methods, so that only the behaviour of their base is seen.
TEST(SpecKinds, LookupByIndexAndName) {
    struct Case {
        int index;
        const char *key;   // null: not found
        const char *type;
    } cases[] = {
        // clang-format off
        {0, "branch", "branch"},   {3, "client", "client"},     {4, "client041", "client"},
        {5, "clientx", "client"},  {10, "ldap", "ldap"},        {11, nullptr, nullptr},
        {12, "protect", "protect"}, {16, "spec", "spec"},       {17, "specw", "spec"},
        {18, "stream", "stream"},  {21, "user", "user"},        {22, nullptr, nullptr},
        {-1, nullptr, nullptr},
        // clang-format on
    };
    for (const Case &c : cases) {
        Error e;
        const SpecKind *k = SpecKindByIndex(c.index, &e);
        // An index in a gap, such as 11, and one out of range, such as -1, end the same way: a
        // null result and an error naming the number. The lookup without an error object also
        // returns null.
        if (!c.key) {
            EXPECT_EQ(k, nullptr) << c.index;
            EXPECT_EQ(ErrorText(e), "Unknown spec type " + std::to_string(c.index) + ".");
            EXPECT_EQ(SpecKindByIndex(c.index), nullptr);
            continue;
        }
        ASSERT_NE(k, nullptr) << c.index;
        EXPECT_FALSE(e.Test());
        EXPECT_STREQ(k->key, c.key);
        EXPECT_STREQ(k->typeName, c.type);
        // Both lookups must return the same entry, not an equal one. The key is needed for this,
        // because the type name is shared: client, client041 and clientx all have the type client.
        const SpecKind *byName = SpecKindByName(StrRef(c.key), &e);
        EXPECT_EQ(byName, k) << c.key;
    }
    Error e;
    EXPECT_EQ(SpecKindByName(StrRef("Server"), &e), nullptr);
    EXPECT_EQ(ErrorText(e), "Unknown spec type Server.");
    EXPECT_EQ(SpecKindByName(StrRef("client041"))->index, 4);
}

TEST(SpecKinds, BuiltInDefinitionsDecodeWithinTheirCodes) {
    for (int i = 0; i < SPK_COUNT; ++i) {
        const SpecKind *k = SpecKindByIndex(i);
        // The index range has gaps that hold no kind.
        if (!k) continue;
        Spec s;
        Error e;
        s.Decode(StrRef(k->definition), &e);
        ASSERT_FALSE(e.Test()) << k->key << ": " << ErrorText(e);
        ASSERT_GT(s.Count(), 0) << k->key;
        for (int f = 0; f < s.Count(); ++f) {
            // Each kind has its own range of field codes, and both ends belong to it.
            int code = s.Get(f)->code;
            EXPECT_GE(code, k->lowCode) << k->key;
            EXPECT_LE(code, k->highCode) << k->key << " " << code;
        }
    }
}

// The framework builds this anew for each test, so a definition stored in one test does not reach
// the next.
struct StoredSpecTest : ::testing::Test {
    DmFixture f;
    Dm &dm() { return *f.dm; }

    // Writes the row directly instead of through Store, so a test can put in text that does not
    // parse.
    void PutBody(const char *key, int attr, const char *text) {
        DbLockSet ls(dm().Env());
        DbTable *t = ls.GetDb(TBL_BODTEXT, DbLockSet::WRITE);
        Error e;
        ASSERT_TRUE(ls.Lock(&e));
        DmrBodText r;
        r.BTkey.Set(key);
        r.BTattr = attr;
        r.BTtext.Set(text);
        t->Put(&r, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
};

const char *const jobDef = "Job;code:101;rq;len:32;;Status;code:102;type:select;rq;len:10;;";

// Follows one definition from built in to stored and back. The length of the first field shows
// which one is in use: 32 is built in and 64 is stored.
TEST_F(StoredSpecTest, DefaultsUntilStoredAndAgainAfterRemove) {
    Error e;
    DmxSpec a(&dm(), StrRef("job"), StrRef(jobDef), StrRef("# built in\n"), &e);
    a.Parse(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_FALSE(a.IsCustomised());
    EXPECT_EQ(a.Text(), StrRef(jobDef));
    EXPECT_EQ(a.GetComment(), StrRef("# built in\n"));

    // Storing a changed definition customises every later one.
    a.Get(0)->len = 64;
    // Store returns whether it wrote something.
    EXPECT_TRUE(a.Store(&e));
    EXPECT_FALSE(a.Store(&e)) << "an identical definition is not written again";
    // This one is also given the built-in text with length 32, so a length of 64 can only come
    // from the stored row.
    DmxSpec b(&dm(), StrRef("job"), StrRef(jobDef), StrRef("# built in\n"), &e);
    b.Parse(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_TRUE(b.IsCustomised());
    EXPECT_EQ(b.Get(0)->len, 64);

    b.Remove(&e);
    // With the stored row removed, the same arguments give the built-in definition again.
    DmxSpec c(&dm(), StrRef("job"), StrRef(jobDef), StrRef("# built in\n"), &e);
    c.Parse(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_FALSE(c.IsCustomised());
    EXPECT_EQ(c.Get(0)->len, 32);
}

// Only the comment is stored and the definition stays built in, yet the form already counts as
// customised.
TEST_F(StoredSpecTest, StoredCommentAloneCustomises) {
    PutBody("typemap", 1, "# ours\n");
    Error e;
    DmTypeMapMgr m(&dm(), nullptr, nullptr, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_TRUE(m.IsCustomised());
    EXPECT_EQ(m.GetSpec()->GetComment(), StrRef("# ours\n"));
    EXPECT_TRUE(m.comment.IsEmpty()) << "no sink, no header comment of its own";
}

// The stored text names a field type that does not exist. The error appears while the manager is
// being built, so a caller has to test it before using the manager.
TEST_F(StoredSpecTest, BrokenStoredDefinitionFailsTheManager) {
    PutBody("typemap", 0, "TypeMap;code:601;type:nosuchtype;;");
    Error e;
    DmTypeMapMgr m(&dm(), nullptr, nullptr, &e);
    EXPECT_TRUE(e.Test());
    EXPECT_NE(ErrorText(e).find("typemap spec template unusable!"), std::string::npos) << ErrorText(e);
}

// The letter chooses the definition. An unknown one sets an error, while 's' gives a definition
// that has a Parent field.
TEST_F(StoredSpecTest, UnknownTypeLetter) {
    Error e;
    DmxSpec s(&dm(), 'x', &e);
    EXPECT_EQ(ErrorText(e), "Internal error: Unknown DmxSpec type");
    Error e2;
    DmxSpec st(&dm(), 's', &e2);
    EXPECT_FALSE(e2.Test()) << ErrorText(e2);
    EXPECT_NE(st.FindTag(StrRef("Parent")), nullptr);
}

// A manager overriding nothing from CheckName on: nothing deleted, the
// form editable, the kind's type name.
class BareMgr : public DmSpecMgr {
public:
    BareMgr(Dm *d, Error *e) : DmSpecMgr(d, nullptr, nullptr, SPK_TRIGGERS, e) {}
    SpecData *MakeSpecData(bool, bool, Error *) override { return nullptr; }
    void Load(const StrPtr *, SpecData *, Error *) override {}
    void Validate(SpecData *, Error *) override {}
    int Save(SpecData *, Error *) override { return 0; }
};

TEST_F(StoredSpecTest, BaseOperations) {
    Error e;
    BareMgr m(&dm(), &e);
    ASSERT_FALSE(e.Test());
    StrRef n("x");
    EXPECT_EQ(m.CheckName(&n, &e), 1);
    EXPECT_EQ(m.Delete(&n, false, &e), 0);
    EXPECT_FALSE(m.ViewOnly());
    EXPECT_FALSE(m.NothingToEdit());
    EXPECT_EQ(m.NextListEntry(&e), nullptr);
    EXPECT_STREQ(m.SpecName(), "triggers");
    // This has to stop the test on null, because the next line reads through the pointer.
    ASSERT_NE(m.SpecText(), nullptr);
    // Nothing is stored here, so the text is the built-in definition of the index that BareMgr
    // passes on.
    EXPECT_EQ(*m.SpecText(), StrRef("Triggers;code:551;type:wlist;words:4;len:64;opt:default;"));
}

TEST_F(StoredSpecTest, ManagerOfAnUnknownIndexFails) {
    Error e;
    struct Hole : DmSpecMgr {
        // Index 11 is a gap in the kinds. The constructor still finishes, but with an error and
        // without a spec, so GetSpec returns null.
        Hole(Dm *d, Error *err) : DmSpecMgr(d, nullptr, nullptr, 11, err) {}
        SpecData *MakeSpecData(bool, bool, Error *) override { return nullptr; }
        void Load(const StrPtr *, SpecData *, Error *) override {}
        void Validate(SpecData *, Error *) override {}
        int Save(SpecData *, Error *) override { return 0; }
    } h(&dm(), &e);
    EXPECT_EQ(ErrorText(e), "Unknown spec type 11.");
    EXPECT_EQ(h.GetSpec(), nullptr);
}

}   // namespace
