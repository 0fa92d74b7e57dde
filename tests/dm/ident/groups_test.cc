// Group membership through subgroups (the feedback pipes), the group rows
// and their LDAP bindings, and the protections rows that apply to a user
// on a client host.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/lockset.h"
#include "dm/ident/dmgroups.h"
#include "dm/ident/dmgroupsclosure.h"
#include "dm/ident/dmprotect.h"
#include "map/pipejoin.h"
#include "schema/dbpipearray.h"
#include "schema/dbpipedb.h"
#include "schema/schemas.h"
#include "tests/dm/dm16_helper.h"
#include "tests/dm/ident_helper.h"

namespace {

void PutGroups(Dm &dm, const std::vector<DmrGroup> &rows) {
    for (const DmrGroup &g : rows) DmPutRow(dm, TBL_GROUP, &g);
}

// "member>group" for each row.
std::string Edges(const DbArray &a) {
    std::string s;
    for (int i = 0; i < a.Count(); i++) {
        if (i) s += " ";
        s += std::string(At<DmrGroup>(a, i).GRuser.Text()) + ">" + At<DmrGroup>(a, i).GRgroup.Text();
    }
    return s;
}

// isGroup 1 reads name as a group rather than a user. The rows come back sorted by group and then
// by member, which is why eng>all precedes bob>dev.
std::string Groups(Dm &dm, const char *name, int isGroup = 0) {
    Error e;
    DbArray out(*GetSchemas().group);
    dm.GroupsOfUser(StrRef(name), isGroup, out, &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    return Edges(out);
}

void SaveProtect(Dm &dm, const std::vector<DmrProtect> &rows) {
    Error e;
    DbArray a(*GetSchemas().protect);
    Fill(a, rows);
    dm.PutProtectTable(a, &e);
    // ASSERT returns from this helper only; the calling test goes on.
    ASSERT_FALSE(e.Test()) << ErrorText(e);
}

// The paths of the rows that apply, or the message.
std::string Applicable(Dm &dm, const char *host, const char *user, int isGroup = 0, DbArray *extra = nullptr,
                       const DbArray *pre = nullptr) {
    Error e;
    DbArray groups(*GetSchemas().group), out(*GetSchemas().protect);
    // The groups are collected before the protections are filtered, since group entries are
    // matched against them. An error becomes the returned text, so tests compare paths and
    // refusals alike; "" means no rows and no error.
    dm.GroupsOfUser(StrRef(user), isGroup, groups, &e);
    dm.ApplicableProtections(out, StrRef(host), StrRef(user), &groups, extra, pre, isGroup, &e);
    if (e.Test()) return ErrorText(e);
    std::string s;
    for (int i = 0; i < out.Count(); i++)
        s += std::string(s.empty() ? "" : " ") + At<DmrProtect>(out, i).PRdfile.Text();
    return s;
}

}   // namespace

// bob is in dev through a user row, and subgroup rows lead from dev to eng and from eng to all.
// dev>users is a user row, so it speaks of a user named dev and is not followed from the group;
// bob>owned is ownership without membership. ann's type has both bits, and the user bit is enough.
TEST(Groups, Membership) {
    IdentFixture f;
    Dm &dm = *f.dm;
    PutGroups(dm, {IdentGroup("bob", "dev", GT_USER), IdentGroup("bob", "owned", GT_OWNER),
                   IdentGroup("dev", "eng", GT_SUBGROUP), IdentGroup("eng", "all", GT_SUBGROUP),
                   IdentGroup("qa", "all", GT_SUBGROUP), IdentGroup("dev", "users", GT_USER),
                   IdentGroup("ann", "qa", GT_USER | GT_OWNER)});
    // Owner rows and user rows of a subgroup name do not make membership.
    EXPECT_EQ(Groups(dm, "bob"), "eng>all bob>dev dev>eng");
    EXPECT_EQ(Groups(dm, "dev", 1), "eng>all dev>eng");
    EXPECT_EQ(Groups(dm, "ann"), "qa>all ann>qa");
    EXPECT_EQ(Groups(dm, "nobody"), "");
}

// A and B contain each other and C contains itself. The walk must still end, with each edge
// reported once.
TEST(Groups, SubgroupCycleEnds) {
    IdentFixture f;
    Dm &dm = *f.dm;
    PutGroups(dm,
              {IdentGroup("bob", "A", GT_USER), IdentGroup("A", "B", GT_SUBGROUP), IdentGroup("B", "A", GT_SUBGROUP),
               IdentGroup("B", "C", GT_SUBGROUP), IdentGroup("C", "C", GT_SUBGROUP)});
    EXPECT_EQ(Groups(dm, "bob"), "B>A bob>A A>B B>C C>C");

    // A group entry for C applies to bob through A and B.
    SaveProtect(dm, {IdentProtect(PK_GROUP, "C", "*", 7, "//c/...")});
    EXPECT_EQ(Applicable(dm, "10.0.0.1", "bob"), "//c/...");
}

TEST(Groups, ClosureCountsPassesAndKeepsKeyOrder) {
    // The feedback pair over an array: each pass adds the next link.
    const DbSchema &layout = *GetSchemas().group;
    auto *start = new DbArray(layout);
    DmrGroup g0 = IdentGroup("u", "g1", GT_USER);
    start->New(&g0);
    auto *back1 = new DbPipeBack1(new DbPipeArray(start, DbPipeArray::Owned));
    // The step: one link up, from a chain of 5 groups held in a table.
    IdentFixture f;
    Dm &dm = *f.dm;
    // Writes g1>g2 up to g4>g5: four links for the chain of five groups.
    for (int i = 1; i < 5; i++) {
        DmrGroup g = IdentGroup(("g" + std::to_string(i)).c_str(), ("g" + std::to_string(i + 1)).c_str(), GT_SUBGROUP);
        DmPutRow(dm, TBL_GROUP, &g);
    }
    DbLockSet ls(dm.Env());
    // back1 feeds the join and is also handed to closure, which is how rows found in one pass
    // become input for the next. The join matches the group of a row with the member of a table
    // row: u>g1 finds g1>g2, which then finds g2>g3.
    auto *join = new DbPipeJoin(back1, new DbPipeDb(&ls, TBL_GROUP, DbLockSet::READ, 0), "GRgroup/GRuser",
                                DbPipeJoin::JK_SUBST2);
    DbPipeBack2 closure(join, back1, "GRuser,GRgroup");
    Error e;
    ASSERT_TRUE(ls.Lock(&e));
    DbArray out(layout);
    DbPipe::FetchAll(&closure, &out, &e);
    ASSERT_FALSE(e.Test());
    // Sorted by the key given to closure, member before group, unlike the order from GroupsOfUser.
    // The five passes are one more than the four links.
    EXPECT_EQ(Edges(out), "g1>g2 g2>g3 g3>g4 g4>g5 u>g1");
    EXPECT_EQ(closure.Passes(), 5);
}

TEST(Groups, GetAndPut) {
    IdentFixture f;
    Dm &dm = *f.dm;
    Error e;
    DmrGroup a = IdentGroup("ann", "dev", GT_USER), b = IdentGroup("bob", "dev", GT_USER | GT_OWNER);
    a.GRmaxr = b.GRmaxr = 500;
    DbArray now(*GetSchemas().group), none(*GetSchemas().group);
    Fill(now, std::vector<DmrGroup>{a, b});
    DmrGroupX x;
    x.GXgroup = "dev";

    // An empty binding for a group without one changes nothing.
    EXPECT_FALSE(dm.PutGroup(&none, &now, &x, &e));
    // Both members were stored although PutGroup returned false: its result tells of the binding,
    // not of the member rows.
    EXPECT_EQ(DmTableRows(dm, TBL_GROUP).size(), 2u);
    DmrGroup first;
    first.GRgroup = "dev";
    // FirstGroupRow is given just GRgroup and fills in the rest. In this test it returns 0 when
    // there is no such group, 1 for a group without a binding and 2 for one with a binding.
    EXPECT_EQ(dm.FirstGroupRow(first, &x, &e), 1);
    EXPECT_STREQ(first.GRuser.Text(), "ann");
    EXPECT_EQ(first.GRmaxr, 500);

    x.GXlconf = "corp";
    x.GXlgrpqry = "(cn=dev)";
    // With null for both lists the member rows stay as they are and the binding alone is written.
    EXPECT_TRUE(dm.PutGroup(nullptr, nullptr, &x, &e));
    EXPECT_FALSE(dm.PutGroup(nullptr, nullptr, &x, &e));   // unchanged
    DmrGroupX got;
    EXPECT_EQ(dm.FirstGroupRow(first, &got, &e), 2);
    EXPECT_STREQ(got.GXlgrpqry.Text(), "(cn=dev)");
    DbArray ldap(*GetSchemas().groupX);
    dm.LdapGroups(ldap, &e);
    EXPECT_EQ(ldap.Count(), 1);

    // Replace the members; an empty binding removes the stored one.
    DbArray later(*GetSchemas().group);
    Fill(later, std::vector<DmrGroup>{IdentGroup("cid", "dev", GT_USER)});
    DmrGroupX cleared;
    cleared.GXgroup = "dev";
    // The first list holds the rows to take out and the second the ones to put in, so ann and bob
    // go and cid is left.
    EXPECT_TRUE(dm.PutGroup(&now, &later, &cleared, &e));
    DbArray rows(*GetSchemas().group);
    DmrGroupX after;
    dm.GetGroup(StrRef("dev"), rows, &after, &e);
    EXPECT_EQ(Edges(rows), "cid>dev");
    EXPECT_TRUE(after.GXlconf.IsEmpty());
    // Type 0 matches no stored type here: the row is found by member and group, and the call fills
    // in the type.
    DmrGroup probe = IdentGroup("cid", "dev", 0);
    EXPECT_TRUE(dm.GetGroupRow(probe, &e));
    EXPECT_EQ(probe.GRtype, GT_USER);
    DmrGroup missing;
    missing.GRgroup = "nope";
    EXPECT_EQ(dm.FirstGroupRow(missing, nullptr, &e), 0);
    EXPECT_FALSE(e.Test());
}

TEST(Applicable, HostMatching) {
    struct Case {
        const char *rowHost, *clientHost;
        bool applies;
    } cases[] = {
        // clang-format off
        {"proxy-10.0.*", "proxy-10.0.1.2", true},
        {"proxy-10.0.*", "10.0.1.2", false},
        {"*10.0.0.0/8", "10.1.2.3", true},
        {"*10.0.0.0/8", "proxy-10.1.2.3", true},
        {"*10.0.0.0/8", "11.1.2.3", false},
        {"10.0.0.0/8", "10.1.2.3", true},
        {"10.0.0.0/8", "proxy-10.1.2.3", false},
        {"10.0.0.0/0", "192.168.1.1", true},
        {"10.1.2.3", "10.1.2.3", true},
        {"10.1.2.3", "10.1.2.4", false},
        {"10.1.2.3", "::ffff:10.1.2.3", true},
        {"::ffff:10.1.2.3", "10.1.2.3", true},
        {"10.0.0.0/8", "::ffff:10.1.2.3", true},
        {"[fe80::1]", "fe80::1", true},
        {"fe80::/16", "fe80::1234", true},
        {"fe80::/16", "fe81::1", false},
        {"10.*", "10.9.9.9", true},
        {"10.*", "proxy-10.9.9.9", false},
        {"*", "proxy-10.9.9.9", true},
        {"*", "10.9.9.9", true},
        {"*", "", true},
        {"10.*", "", false},
        {"", "", true},
        {"build*", "buildhost", true},
        {"10.0.0.0/x", "10.1.2.3", false},
        // clang-format on
    };
    for (const Case &t : cases) {
        // A new database per case, so a single row decides. When it does not apply, got is the
        // refusal text and not "", which is why the check compares with the path.
        IdentFixture f;
        SaveProtect(*f.dm, {IdentProtect(PK_USER, "bob", t.rowHost, 31, "//a/...")});
        std::string got = Applicable(*f.dm, t.clientHost, "bob");
        EXPECT_EQ(got == "//a/...", t.applies) << t.rowHost << " vs " << t.clientHost << ": " << got;
    }
}

// An empty or comment-only table gives no rows and no error. Once there is a real entry, a user
// left without an including row is refused, even if an exclusion names that user. With an
// including row, the exclusion is returned beside it.
TEST(Applicable, TablesThatEnableNothing) {
    const std::string refused = "Access for user 'bob' has not been enabled by 'q9 protect'.";
    const DmrProtect all = IdentProtect(PK_USER, "bob", "*", 31, "//...");
    const DmrProtect hide = IdentProtect(PK_USER, "bob", "*", 31, "//a/...", 1);
    struct Case {
        const char *name;
        std::vector<DmrProtect> rows;
        std::string result;
    } cases[] = {
        // clang-format off
        {"empty table", {}, ""},
        {"only comments", {IdentProtect(PK_COMMENT, "", "", 0, "a note")}, ""},
        {"only an exclusion", {hide}, refused},
        {"other users only", {IdentProtect(PK_USER, "ann", "*", 31, "//...")}, refused},
        {"other hosts only", {IdentProtect(PK_USER, "bob", "192.168.0.0/16", 31, "//...")}, refused},
        {"include and exclusion", {all, hide}, "//... //a/..."},
        // clang-format on
    };
    for (const Case &t : cases) {
        IdentFixture f;
        SaveProtect(*f.dm, t.rows);
        EXPECT_EQ(Applicable(*f.dm, "10.0.0.1", "bob"), t.result) << t.name;
    }
}

TEST(Applicable, PreRowsAndExtraRows) {
    IdentFixture f;
    Dm &dm = *f.dm;
    SaveProtect(dm, {IdentProtect(PK_USER, "bob", "*", 7, "//table/...")});
    DbArray pre(*GetSchemas().protect), extra(*GetSchemas().protect);
    Fill(pre, std::vector<DmrProtect>{IdentProtect(PK_USER, "bob", "*", 7, "//pre/..."),
                                      IdentProtect(PK_USER, "ann", "*", 7, "//ann/...")});
    // Extra rows are taken as they are, even one that names someone else.
    Fill(extra, std::vector<DmrProtect>{IdentProtect(PK_USER, "ann", "*", 7, "//extra/...")});
    // Pre-rows go through the same user check as the table, so ann's is dropped; the order is pre,
    // table, extra.
    EXPECT_EQ(Applicable(dm, "10.0.0.1", "bob", 0, &extra, &pre), "//pre/... //table/... //extra/...");
    // The call takes the rows out of extra, so a caller has to fill the array again before using
    // it a second time.
    EXPECT_EQ(extra.Count(), 0);

    // With an empty table, pre-rows that do not apply are no error.
    IdentFixture g;
    EXPECT_EQ(Applicable(*g.dm, "10.0.0.1", "bob", 0, nullptr, &pre), "//pre/...");
    DbArray other(*GetSchemas().protect);
    Fill(other, std::vector<DmrProtect>{IdentProtect(PK_USER, "ann", "*", 7, "//ann/...")});
    EXPECT_EQ(Applicable(*g.dm, "10.0.0.1", "bob", 0, nullptr, &other), "");
}

TEST(Applicable, GroupEntriesForGroups) {
    IdentFixture f;
    Dm &dm = *f.dm;
    // GroupsOfUser gives dev>eng for the group dev, so the eng entry applies by membership and the
    // dev entry because dev is the name asked about. The result follows the order of the
    // protections table.
    PutGroups(dm, {IdentGroup("dev", "eng", GT_SUBGROUP)});
    SaveProtect(
        dm, {IdentProtect(PK_USER, "dev", "*", 31, "//user-dev/..."),
             IdentProtect(PK_GROUP, "eng", "*", 7, "//eng/..."), IdentProtect(PK_GROUP, "dev", "*", 7, "//dev/...")});
    // Evaluated for the group: user entries never apply, with the empty host
    // only "*" hosts do.
    EXPECT_EQ(Applicable(dm, "", "dev", 1), "//eng/... //dev/...");
}
