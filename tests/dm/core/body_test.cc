// Spec-body text tables: job bodies with their word index, and stream
// bodies with open fields kept per client, submitted per change, read at
// a change, reverted and reopened.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/dbarray.h"
#include "dm/dmbody.h"
#include "dm/msgdm16.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "support/spec.h"
#include "tests/dm/dm16_helper.h"
#include "tests/dm/dm_helper.h"

namespace {

// A stream form: 701 and 712 are head-only, 710 isolated, 711 propagated.
Spec *StreamSpec(Dm &, char type, Error *e) {
    // Type 's' is the one type with a definition here. TypeWithoutDefinition relies on the null:
    // for 'x', the calls that have to tell open fields from head fields fail, while jobs of type
    // 'j' are written and read without a definition.
    if (type != 's') return nullptr;
    return new Spec(
        "Stream;code:701;rq;ro;;Description;code:710;type:text;open:isolate;;"
        "Paths;code:711;type:llist;open:propagate;;Options;code:712;open:none;;",
        "", e);
}

// The spec maker is set by a static call that takes no Dm, so it is not tied to one database. It
// has to be in place before the first call on an 's' body, hence the constructor.
struct BodyFixture : DmFixture {
    BodyFixture() { DmBodies::SetSpecMaker(StreamSpec); }
    Dm &D() { return *dm; }
};

// Field rows in field order: {code, text}, one key.
void Fill(DbArray &a, const char *key, std::vector<std::pair<int, const char *>> fields) {
    for (auto &f : fields) {
        // A fresh row for each field, so columns not set here, such as BTbulk, start from their
        // defaults and do not carry over from the field before.
        DmrBodText b;
        b.BTkey.Set(key);
        b.BTattr = f.first;
        b.BTtext.Set(f.second);
        a.New(&b);
    }
}

DbArray *Body() { return new DbArray(*GetSchemas().bodText); }

// Field code and text of each row, as the reader sees them: "code=text".
std::vector<std::string> Fields(const DbArray &a, bool firstPerField = false) {
    std::vector<std::string> out;
    std::vector<int> seen;
    for (int i = 0; i < a.Count(); i++) {
        const DmrBodText &b = *(const DmrBodText *)a.Get(i);
        // With firstPerField, the first row of a code wins. Versions come newest first, so
        // {710=v1, 710=v0} shrinks to 710=v1, the value in force at that change.
        if (firstPerField) {
            bool dup = false;
            for (int s : seen) dup |= s == b.BTattr;
            if (dup) continue;
            seen.push_back(b.BTattr);
        }
        out.push_back(std::to_string(b.BTattr) + "=" + b.BTtext.Text());
    }
    return out;
}

// Reads an 's' body. A client asks for that client's view, a change above 0 for the versions up to
// that change, and null with 0 for the plain head.
std::vector<std::string> Get(Dm &dm, const char *key, const StrPtr *client, int change, bool first = false) {
    Error e;
    std::unique_ptr<DbArray> a(Body());
    DmBodies::GetBody(dm, 's', StrRef(key), *a, &e, client, change);
    EXPECT_FALSE(e.Test());
    return Fields(*a, first);
}

using Lines = std::vector<std::string>;

}   // namespace

// The client's edit is split by the open attribute of each field: 710 and 711 are open and go to
// the client's table, while 701 and 712 go to the head. Field 711 shows that "propagate" is stored
// like "isolate".
TEST(Body, ClientOpenFieldsGoOnlyToTheOpenVersion) {
    BodyFixture f;
    Dm &dm = f.D();
    Error e;
    StrRef ws("ws"), key("//s/main");
    std::unique_ptr<DbArray> rows(Body());
    Fill(*rows, "//s/main", {{701, "//s/main"}, {710, "secret words"}, {711, "share ..."}, {712, "locked"}});
    DmBodies::PutBody(dm, 's', nullptr, rows.get(), &e, &ws, 5);
    ASSERT_FALSE(e.Test());

    // Rows read type, client, key, field, text, change. The leading 115 is the character code of
    // 's'.
    EXPECT_EQ(DmTableRows(dm, TBL_BODTEXTWX),
              (Lines{"115 ws //s/main 710 secret words 5", "115 ws //s/main 711 share ... 5"}));
    EXPECT_EQ(DmTableRows(dm, TBL_BODTEXTHX), (Lines{"115 //s/main 701 0 //s/main", "115 //s/main 712 0 locked"}));
    EXPECT_TRUE(DmTableRows(dm, TBL_BODTEXTCX).empty());
    // Only the head fields are indexed; the client's rows came back marked.
    Lines index = DmTableRows(dm, TBL_IXTEXTHX);
    // A value is indexed whole as well as by word, so "//s/main" gives three entries: itself,
    // "main" and "s". No word of 710 or 711 may show up, since those texts belong to one client's
    // unsubmitted edit.
    EXPECT_EQ(index, (Lines{"115 //s/main 701 //s/main", "115 locked 712 //s/main", "115 main 701 //s/main",
                            "115 s 701 //s/main"}));
    // PutBody writes to the caller's array: BTbulk is set on row 1, the open field 710, and stays
    // 0 on row 0, the head field 701.
    EXPECT_EQ(((DmrBodText *)rows->Get(1))->BTbulk, 1);
    EXPECT_EQ(((DmrBodText *)rows->Get(0))->BTbulk, 0);

    // The client sees its open fields in place of the head's.
    EXPECT_EQ(Get(dm, "//s/main", &ws, 0), (Lines{"701=//s/main", "712=locked", "710=secret words", "711=share ..."}));
    EXPECT_EQ(DmBodies::GetBodyWorkChange(dm, 's', key, ws, &e), 5);
    // 0 stands for a client that has no open version of this key.
    EXPECT_EQ(DmBodies::GetBodyWorkChange(dm, 's', key, StrRef("other"), &e), 0);

    // A second edit by the same client keeps the work change.
    std::unique_ptr<DbArray> old(Body()), edit(Body());
    Fill(*old, "//s/main", {{710, "secret words"}});
    Fill(*edit, "//s/main", {{710, "new words"}});
    // The old rows name just 710, so 711 stays as it was. The change passed is 0, yet the stored
    // rows keep 5: an edit does not move the work to another change.
    DmBodies::PutBody(dm, 's', old.get(), edit.get(), &e, &ws, 0);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(DmTableRows(dm, TBL_BODTEXTWX),
              (Lines{"115 ws //s/main 710 new words 5", "115 ws //s/main 711 share ... 5"}));
    EXPECT_EQ(DmTableRows(dm, TBL_IXTEXTHX), index);
}

// Follows one open field through its life: v0 is written without a client and recorded under 10,
// opened by ws under 3, edited to v1, moved to 4 and submitted as 12. The last part opens it again
// and reverts it.
TEST(Body, SubmitRevertAndReopen) {
    BodyFixture f;
    Dm &dm = f.D();
    Error e;
    StrRef ws("ws"), key("//s/main");
    // Without a client the open fields are recorded under the next change:
    // max("change", "maxCommitChange" + 1), here 9 + 1.
    dm.SetCounterInt(StrRef("change"), 9, 1, 0, &e);
    std::unique_ptr<DbArray> head(Body());
    Fill(*head, "//s/main", {{701, "//s/main"}, {710, "v0"}});
    DmBodies::PutBody(dm, 's', nullptr, head.get(), &e);
    ASSERT_FALSE(e.Test());
    // Field 701 has no open attribute, so it gets no version row; it lives in the head alone.
    EXPECT_EQ(DmTableRows(dm, TBL_BODTEXTCX), (Lines{"115 //s/main 10 710 v0"}));
    EXPECT_EQ(DmBodies::GetBodyChange(dm, 's', key, &e), 10);

    // Opening copies the head's current open field, v0, into the client's table under the given
    // change. The later edit needs that row to replace.
    DmBodies::OpenBody(dm, 's', ws, key, 3, &e);
    EXPECT_EQ(DmTableRows(dm, TBL_BODTEXTWX), (Lines{"115 ws //s/main 710 v0 3"}));
    std::unique_ptr<DbArray> old(Body()), edit(Body());
    Fill(*old, "//s/main", {{710, "v0"}});
    Fill(*edit, "//s/main", {{710, "v1"}});
    DmBodies::PutBody(dm, 's', old.get(), edit.get(), &e, &ws, 0);
    // Reopening changes the number from 3 to 4 and leaves the edited text v1 alone.
    DmBodies::ReopenBody(dm, 's', ws, key, 4, &e);
    EXPECT_EQ(DmTableRows(dm, TBL_BODTEXTWX), (Lines{"115 ws //s/main 710 v1 4"}));
    // The client reads its own version in place of the head's open field;
    // others still read the head.
    EXPECT_EQ(Get(dm, "//s/main", &ws, 0), (Lines{"701=//s/main", "710=v1"}));
    EXPECT_EQ(Get(dm, "//s/main", nullptr, 0), (Lines{"701=//s/main", "710=v0"}));

    // Submitting moves the client's text into the head, records it under 12 and removes the
    // client's row. The version of 10 stays, because reads at an earlier change still need it.
    DmBodies::SubmitBody(dm, 's', ws, key, 12, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_TRUE(DmTableRows(dm, TBL_BODTEXTWX).empty());
    EXPECT_EQ(DmTableRows(dm, TBL_BODTEXTHX), (Lines{"115 //s/main 701 0 //s/main", "115 //s/main 710 0 v1"}));
    EXPECT_EQ(DmTableRows(dm, TBL_BODTEXTCX), (Lines{"115 //s/main 12 710 v1", "115 //s/main 10 710 v0"}));
    EXPECT_EQ(DmBodies::GetBodyChange(dm, 's', key, &e), 12);
    EXPECT_EQ(DmBodies::GetBodyChange(dm, 's', StrRef("//s/other"), &e), 0);

    // Reading at a change: every version at or below it, newest first.
    struct Case {
        int change;
        Lines all;
    } cases[] = {
        // clang-format off
        {5, {"701=//s/main"}},
        {10, {"701=//s/main", "710=v0"}},
        {11, {"701=//s/main", "710=v0"}},
        {12, {"701=//s/main", "710=v1", "710=v0"}},
        {99, {"701=//s/main", "710=v1", "710=v0"}},
        // clang-format on
    };
    // Change 5 lies below the first version, 10, so no 710 row comes back, but 701 is read from
    // the head at any change. At 11 the version of 10 is in force, and from 12 on both versions
    // are returned.
    for (const Case &c : cases) EXPECT_EQ(Get(dm, "//s/main", nullptr, c.change), c.all) << c.change;
    EXPECT_EQ(Get(dm, "//s/main", nullptr, 11, true), (Lines{"701=//s/main", "710=v0"}));

    // Revert drops the client's version and nothing else.
    DmBodies::OpenBody(dm, 's', ws, key, 6, &e);
    EXPECT_EQ(DmBodies::GetBodyWorkChange(dm, 's', key, ws, &e), 6);
    DmBodies::RevertBody(dm, 's', ws, key, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_TRUE(DmTableRows(dm, TBL_BODTEXTWX).empty());
    EXPECT_EQ(DmBodies::GetBodyWorkChange(dm, 's', key, ws, &e), 0);
    // The two head rows, 701 and 710, survive the revert.
    EXPECT_EQ(DmTableRows(dm, TBL_BODTEXTHX).size(), 2u);
}

TEST(Body, VersionChangeWithoutClient) {
    // The larger of "change" and "maxCommitChange" + 1.
    struct Case {
        int change, maxCommit, expect;
    } cases[] = {{9, 30, 31}, {40, 30, 40}, {30, 30, 31}};
    // Each case gets its own fixture, so counters and index start empty. With 9 and 30 the version
    // is 30 + 1 = 31; with 40 and 30 it is 40; with 30 and 30 the commit counter wins by one, 31.
    for (const Case &c : cases) {
        BodyFixture f;
        Dm &dm = f.D();
        Error e;
        dm.SetCounterInt(StrRef("change"), c.change, 1, 0, &e);
        dm.SetCounterInt(StrRef("maxCommitChange"), c.maxCommit, 1, 0, &e);
        ASSERT_FALSE(e.Test());
        std::unique_ptr<DbArray> rows(Body());
        Fill(*rows, "//s/a", {{710, "text"}});
        DmBodies::PutBody(dm, 's', nullptr, rows.get(), &e);
        ASSERT_FALSE(e.Test());
        EXPECT_EQ(DmBodies::GetBodyChange(dm, 's', StrRef("//s/a"), &e), c.expect) << c.change << " " << c.maxCommit;
        // Open fields written without a client are indexed with the head.
        EXPECT_EQ(DmTableRows(dm, TBL_IXTEXTHX), (Lines{"115 text 710 //s/a"}));
    }
}

TEST(Body, JobBodyAndItsIndex) {
    BodyFixture f;
    Dm &dm = f.D();
    Error e;
    std::unique_ptr<DbArray> first(Body()), second(Body());
    Fill(*first, "job1", {{101, "job1"}, {105, "red green"}, {106, "bulky words"}});
    ((DmrBodText *)first->Get(2))->BTbulk = 1;
    DmBodies::PutBody(dm, 'j', nullptr, first.get(), &e);
    ASSERT_FALSE(e.Test());
    // Field 106 was marked bulk above, so its words "bulky" and "words" are left out of the index.
    EXPECT_EQ(DmTableRows(dm, TBL_IXTEXT), (Lines{"green 105 job1", "job1 101 job1", "red 105 job1"}));

    Fill(*second, "job1", {{101, "job1"}, {105, "green blue"}});
    // The index is brought up to date from the old and new rows together: "red" goes, "blue"
    // comes, "green" is in both and stays. Field 106 is missing from the new rows, so its stored
    // text goes as well.
    DmBodies::PutBody(dm, 'j', first.get(), second.get(), &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(DmTableRows(dm, TBL_BODTEXT), (Lines{"job1 101 0 job1", "job1 105 0 green blue"}));
    EXPECT_EQ(DmTableRows(dm, TBL_IXTEXT), (Lines{"blue 105 job1", "green 105 job1", "job1 101 job1"}));
    std::unique_ptr<DbArray> got(Body());
    DmBodies::GetBody(dm, 'j', StrRef("job1"), *got, &e);
    EXPECT_EQ(Fields(*got), (Lines{"101=job1", "105=green blue"}));
    // Jobs need no form definition and touch no versioned table.
    EXPECT_TRUE(DmTableRows(dm, TBL_BODTEXTCX).empty());
    EXPECT_TRUE(DmTableRows(dm, TBL_BODTEXTHX).empty());
}

TEST(Body, TypeWithoutDefinition) {
    BodyFixture f;
    Dm &dm = f.D();
    StrRef ws("ws");
    std::unique_ptr<DbArray> rows(Body());
    Fill(*rows, "k", {{1, "text"}});
    struct Case {
        const char *what;
        std::function<void(Error *)> run;
    } cases[] = {
        // clang-format off
        {"put", [&](Error *e) { DmBodies::PutBody(dm, 'x', nullptr, rows.get(), e); }},
        {"put client", [&](Error *e) { DmBodies::PutBody(dm, 'x', nullptr, rows.get(), e, &ws, 1); }},
        {"get client", [&](Error *e) { DmBodies::GetBody(dm, 'x', StrRef("k"), *rows, e, &ws); }},
        {"open", [&](Error *e) { DmBodies::OpenBody(dm, 'x', ws, StrRef("k"), 1, e); }},
        // clang-format on
    };
    for (const Case &c : cases) {
        // A new Error for each case, so one case's message cannot satisfy the next.
        Error e;
        c.run(&e);
        StrBuf m;
        e.Fmt(m, Error::EF_PLAIN);
        EXPECT_STREQ(m.Text(), "Unknown DmxSpec type") << c.what;
        EXPECT_TRUE(e.IsError()) << c.what;
        // The failure has to come before any write: a put that stopped halfway would leave head
        // rows of a type nobody can interpret.
        EXPECT_TRUE(DmTableRows(dm, TBL_BODTEXTHX).empty()) << c.what;
    }
    // The head alone needs no definition.
    Error e;
    DmBodies::GetBody(dm, 'x', StrRef("k"), *rows, &e);
    EXPECT_FALSE(e.Test());
}

TEST(Body, Resolves) {
    BodyFixture f;
    Error e;
    DmrBodResolve r;
    r.BRtype = 's';
    r.BRclient.Set("ws");
    r.BRtokey.Set("//s/dev");
    r.BRattr = 710;
    r.BRfromkey.Set("//s/main");
    r.BRfromchange = 12;
    DmBodies::PutBodResolve(*f.dm, r, &e);
    EXPECT_EQ(DmTableRows(*f.dm, TBL_BODRESOLVE).size(), 1u);
    // The record that was put also serves to delete it, so its fields must still hold the same key
    // values.
    DmBodies::DelBodResolve(*f.dm, r, &e);
    EXPECT_FALSE(e.Test());
    EXPECT_TRUE(DmTableRows(*f.dm, TBL_BODRESOLVE).empty());
}
