// The protections table: whole-table saves (what is written and journalled),
// owned sections and their update stamps, owner access, the removal of a
// deleted user's or group's entries and the entry-applies test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dm/ident/dmgroups.h"
#include "dm/ident/dmprotect.h"
#include "dm/ident/msgdmident.h"
#include "schema/schemas.h"
#include "tests/dm/dm16_helper.h"
#include "tests/dm/ident_helper.h"

namespace {

// The stamp defaults to 100, so only rows that need a different one, such as those of an owned
// section, have to name it.
DmrProtect U(const char *user, int perm, const char *path, int update = 100) {
    return IdentProtect(PK_USER, user, "*", perm, path, 0, "", update);
}
DmrProtect G(const char *group, int perm, const char *path, int update = 100) {
    return IdentProtect(PK_GROUP, group, "*", perm, path, 0, "", update);
}
// The text goes into the path field, which is why Paths prints comments among the paths.
DmrProtect Comment(const char *text, int kind = PK_LINE_COMMENT) { return IdentProtect(kind, "", "", 0, text); }

// Also checks that each row's PRseq equals its position, so every test that compares Paths proves
// along the way that the save left the numbering without gaps.
std::vector<DmrProtect> Stored(Dm &dm) {
    Error e;
    DbArray a(*GetSchemas().protect);
    dm.ProtectRows(a, &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    std::vector<DmrProtect> out;
    for (int i = 0; i < a.Count(); i++) {
        EXPECT_EQ(At<DmrProtect>(a, i).PRseq, i);
        out.push_back(At<DmrProtect>(a, i));
    }
    return out;
}

// "path" or "path<sub" for each stored row, in order.
std::string Paths(Dm &dm) {
    std::string s;
    for (const DmrProtect &r : Stored(dm)) {
        if (!s.empty()) s += " ";
        s += r.PRdfile.Text();
        if (r.PRsubpath.Length()) s += std::string("<") + r.PRsubpath.Text();
    }
    return s;
}

// Hands on the answer of PutProtectTable: true when the save changed the table, false when the
// rows are the same or differ in their stamps only.
bool Save(Dm &dm, const std::vector<DmrProtect> &rows, Error *e) {
    DbArray a(*GetSchemas().protect);
    Fill(a, rows);
    return dm.PutProtectTable(a, e);
}

// A match of rfind at position 0 means that the entry starts with the kind, and the comparison
// adds 0 or 1. "pv" counts written rows, "dv" deleted ones.
int Count(const std::vector<std::string> &changes, const char *kind) {
    int n = 0;
    for (const std::string &c : changes) n += c.rfind(kind, 0) == 0;
    return n;
}

}   // namespace

TEST(Protect, SaveSemantics) {
    const DmrProtect a = U("bob", 31, "//a/..."), b = G("dev", 7, "//b/..."), c = U("*", 1, "//...");
    const DmrProtect x = U("eve", 15, "//x/...");
    DmrProtect redated = b;
    redated.PRupdate = 200;
    DmrProtect changed = b;
    changed.PRperm = 15;
    // Writing starts at a changed row and runs to the end: with the middle row changed, row 2 is
    // put again although it is the same, hence 2 puts. A new stamp alone writes nothing, but in
    // "changed and re-dated" the re-dated row 1 is written together with the changed row 2. A
    // shorter table puts nothing and deletes the surplus numbers, 3 - 1 = 2 for "fewer".
    struct Case {
        const char *name;
        std::vector<DmrProtect> rows;
        bool result;
        int puts, dels;
        const char *paths;
    } cases[] = {
        // clang-format off
        {"unchanged", {a, b, c}, false, 0, 0, "//a/... //b/... //..."},
        {"re-dated only", {a, redated, c}, false, 0, 0, "//a/... //b/... //..."},
        {"inserted on top", {x, a, b, c}, true, 4, 0, "//x/... //a/... //b/... //..."},
        {"appended", {a, b, c, x}, true, 1, 0, "//a/... //b/... //... //x/..."},
        {"middle changed", {a, changed, c}, true, 2, 0, "//a/... //b/... //..."},
        {"changed and re-dated", {a, redated, U("*", 7, "//...")}, true, 2, 0, "//a/... //b/... //..."},
        {"fewer", {a}, true, 0, 2, "//a/..."},
        {"emptied", {}, true, 0, 3, ""},
        // clang-format on
    };
    for (const Case &t : cases) {
        IdentFixture f;
        Dm &dm = *f.dm;
        Error e;
        ASSERT_TRUE(Save(dm, {a, b, c}, &e));
        // Reads off the journal entries of the base save, so that the counts below belong to the
        // case's own save.
        f.Changes();
        EXPECT_EQ(Save(dm, t.rows, &e), t.result) << t.name;
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        std::vector<std::string> changes = f.Changes();
        EXPECT_EQ(Count(changes, "pv"), t.puts) << t.name;
        EXPECT_EQ(Count(changes, "dv"), t.dels) << t.name;
        EXPECT_EQ(Paths(dm), t.paths) << t.name;
    }
}

// A protections table with one owned section:
//   0 write //...                1 owner alice //a/...   2 ## alice's line
//   3 //a/x<//a/...              4 //a/y<//a/...          5 list //z/...
struct OwnedTable : IdentFixture {
    // The section's rows carry stamp 300 and the others 100. The tests use the difference to show
    // that a section is checked against its own stamp and not against that of the main table.
    OwnedTable() {
        Error e;
        DmrProtect owner = U("alice", 256, "//a/...");
        DmrProtect s1 = U("bob", 7, "//a/x/...", 300), s2 = U("carl", 7, "//a/y/...", 300);
        s1.PRsubpath = s2.PRsubpath = "//a/...";
        Save(*dm, {U("*", 31, "//..."), owner, Comment("alice's line"), s1, s2, U("*", 1, "//z/...")}, &e);
        EXPECT_FALSE(e.Test());
        Changes();
    }
    // An empty path saves the main table, an owner's path saves that owner's section. The stamp is
    // the one the editor started from; 0 is accepted without matching a stored one. Paths of
    // dropped sections are appended to "removed", each ended by ";", so a caller that uses the
    // string twice must clear it in between.
    bool Update(const char *path, const std::vector<DmrProtect> &rows, int stamp, Error *e,
                std::string *removed = nullptr) {
        DbArray a(*GetSchemas().protect), r(*GetSchemas().protect);
        Fill(a, rows);
        bool done = dm->UpdateOwnedProtections(StrRef(path), a, r, stamp, e);
        if (removed)
            for (int i = 0; i < r.Count(); i++) *removed += std::string(At<DmrProtect>(r, i).PRdfile.Text()) + ";";
        return done;
    }
};

TEST(Protect, MainTableSaveKeepsOwnedSections) {
    OwnedTable f;
    Error e;
    std::string removed;
    // The owner entry moved to the end (with its comment): its section
    // follows it there.
    DmrProtect owner = U("alice", 256, "//a/...");
    // The rows passed in hold no section rows. The save has to fetch //a/x/... and //a/y/... from
    // the stored table and place them behind the owner entry and the comment that follows it.
    EXPECT_TRUE(
        f.Update("", {U("*", 31, "//..."), U("*", 1, "//z/..."), owner, Comment("alice's line")}, 100, &e, &removed));
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(Paths(*f.dm), "//... //z/... //a/... alice's line //a/x/...<//a/... //a/y/...<//a/...");
    EXPECT_EQ(removed, "");

    // Without the owner entry the section goes and is reported.
    removed.clear();
    // The owner entry is what keeps a section alive: leaving it out deletes the section's rows
    // too, even though the caller never listed them.
    EXPECT_TRUE(f.Update("", {U("*", 31, "//...")}, 0, &e, &removed));
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(Paths(*f.dm), "//...");
    // The section had two rows, yet its owner path is reported once.
    EXPECT_EQ(removed, "//a/...;");
}

TEST(Protect, OwnerSectionSave) {
    // The rows are given without a sub-path and come back with "<//a/...", so the save itself
    // marks them as part of the section, comments included. The section is replaced as a whole,
    // and the owner entry, its comment and //z/... stay where they were.
    struct Case {
        const char *name;
        std::vector<DmrProtect> rows;
        const char *paths;
    } cases[] = {
        {"replaced",
         {U("dan", 15, "//a/d/..."), Comment("dan's", PK_COMMENT), U("eve", 7, "//a/e/...")},
         "//... //a/... alice's line //a/d/...<//a/... dan's<//a/... //a/e/...<//a/... //z/..."},
        {"emptied", {}, "//... //a/... alice's line //z/..."},
    };
    for (const Case &t : cases) {
        OwnedTable f;
        Error e;
        // 300 is the stamp of the section's stored rows; the main table's 100 would be refused
        // here.
        EXPECT_TRUE(f.Update("//a/...", t.rows, 300, &e)) << t.name;
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(Paths(*f.dm), t.paths) << t.name;
    }

    // A section at the end of the table.
    IdentFixture g;
    Error e;
    // No section rows exist yet and nothing follows the owner entry, so the place for the new rows
    // is the very end of the table.
    Save(*g.dm, {U("*", 31, "//..."), U("alice", 256, "//a/...")}, &e);
    DbArray rows(*GetSchemas().protect), removed(*GetSchemas().protect);
    Fill(rows, std::vector<DmrProtect>{U("dan", 15, "//a/d/...")});
    EXPECT_TRUE(g.dm->UpdateOwnedProtections(StrRef("//a/..."), rows, removed, 0, &e));
    EXPECT_EQ(Paths(*g.dm), "//... //a/... //a/d/...<//a/...");
}

TEST(Protect, OwnerSaveRefusals) {
    const std::string stale = "Update is a read-only always field and can't be changed from '";
    // The section case passes 100, which is right for the main table but stale for rows stamped
    // 300. The case without an owner entry passes 0, so the stamp cannot be what refuses it.
    struct Case {
        const char *name, *path;
        int stamp;
        const char *message;
    } cases[] = {
        // clang-format off
        {"main table, stale stamp", "", 999, "The protections may have been updated while you were editing."},
        {"section, stale stamp", "//a/...", 100, "The protections may have been updated while you were editing."},
        {"no owner entry", "//q/...", 0, "No 'owner' entry matching path '//q/...'."},
        // clang-format on
    };
    for (const Case &t : cases) {
        OwnedTable f;
        Error e;
        const std::string before = Paths(*f.dm);
        EXPECT_FALSE(f.Update(t.path, {U("dan", 15, "//a/d/...")}, t.stamp, &e)) << t.name;
        EXPECT_EQ(Paths(*f.dm), before) << t.name;
        // Comparing the paths would not notice the same rows being written again; an empty journal
        // shows that nothing was written at all.
        EXPECT_TRUE(f.Changes().empty()) << t.name;
        std::string m = ErrorText(e);
        EXPECT_NE(m.find(t.message), std::string::npos) << t.name << ": " << m;
        // A stale stamp gives two messages, and the one about the Update field must come first, at
        // position 0.
        if (t.stamp) { EXPECT_EQ(m.rfind(stale, 0), 0u) << m; }
    }

    // An empty table has no owner entries.
    IdentFixture g;
    Error e;
    DbArray rows(*GetSchemas().protect), removed(*GetSchemas().protect);
    // The lookup of the owner entry must cope with having no rows to search and still give the
    // ordinary message.
    EXPECT_FALSE(g.dm->UpdateOwnedProtections(StrRef("//a/..."), rows, removed, 0, &e));
    EXPECT_EQ(ErrorText(e), "No 'owner' entry matching path '//a/...'.");

    // An owner path that is no valid sub-path: nothing is saved.
    e.Clear();
    // The owner entry is stored first so that the lookup succeeds and the refusal comes from the
    // check of the path, not from a missing owner.
    Save(*g.dm, {U("alice", 256, "//a/#x/...")}, &e);
    g.Changes();
    Fill(rows, std::vector<DmrProtect>{U("dan", 15, "//a/#x/d")});
    EXPECT_FALSE(g.dm->UpdateOwnedProtections(StrRef("//a/#x/..."), rows, removed, 0, &e));
    EXPECT_NE(ErrorText(e).find("Revision chars (@, #) not allowed"), std::string::npos) << ErrorText(e);
    EXPECT_TRUE(g.Changes().empty());
}

TEST(Protect, OwnerAccess) {
    OwnedTable f;
    const DmrProtect owner = U("alice", 256, "//a/..."), super = U("root", 255, "//..."), other = U("x", 31, "//...");
    const DmrProtect otherOwner = U("alice", 256, "//b/...");
    // The rights are worked out from the rows handed in, so each case brings its own list. With a
    // super entry ahead of the owner entry the answer is PB_SUPER. A missing owner entry is
    // reported only where a super entry applies; the two "neither" cases get the same silent empty
    // answer whether the path has an owner or not. An empty path gives no right and no message
    // even to a super user.
    struct Case {
        const char *name, *path;
        std::vector<DmrProtect> rows;
        DmRight access;
        const char *message;
    } cases[] = {
        // clang-format off
        {"owner", "//a/...", {other, owner}, PB_OWNER, ""},
        {"super ahead of owner", "//a/...", {super, owner}, PB_SUPER, ""},
        {"neither", "//a/...", {other, otherOwner}, DmRight(), ""},
        {"neither, no such owner", "//q/...", {other}, DmRight(), ""},
        {"super, no such owner", "//q/...", {super}, DmRight(), "No 'owner' entry matching provided path."},
        {"no path", "", {super}, DmRight(), ""},
        // clang-format on
    };
    for (const Case &t : cases) {
        Error e;
        DbArray rows(*GetSchemas().protect);
        Fill(rows, t.rows);
        EXPECT_EQ(f.dm->OwnerAccess(rows, StrRef(t.path), &e), t.access) << t.name;
        EXPECT_EQ(ErrorText(e), t.message) << t.name;
    }
}

TEST(Protect, DelUserOrGroupRefs) {
    IdentFixture f;
    Dm &dm = *f.dm;
    Error e;
    // "dev" is a user, a group and the text of a comment at once, so each deletion must pick its
    // entries by kind and not by name alone.
    Save(dm, {U("dev", 31, "//u/..."), G("dev", 7, "//g/..."), Comment("dev"), U("bob", 1, "//b/...")}, &e);
    // The "tools" row is both a user membership and an ownership: removing the group may take the
    // ownership but must leave the row for the user.
    for (DmrGroup g : {IdentGroup("dev", "all", GT_SUBGROUP), IdentGroup("dev", "tools", GT_USER | GT_OWNER),
                       IdentGroup("dev", "ops", GT_OWNER), IdentGroup("bob", "dev", GT_USER)})
        DmPutRow(dm, TBL_GROUP, &g);

    // 1 says that "dev" is a group, so only //g/... goes; the user entry for //u/... and the
    // comment stay.
    dm.DelUserOrGroupRefs(StrRef("dev"), 1, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(Paths(dm), "//u/... dev //b/...");
    // The group's rows as a subgroup and an owner go; its own rows (the
    // caller's) and its user membership stay.
    DbArray rows(*GetSchemas().group);
    dm.GroupRows(rows, &e);
    std::string left;
    for (int i = 0; i < rows.Count(); i++)
        left += std::string(At<DmrGroup>(rows, i).GRuser.Text()) + ">" + At<DmrGroup>(rows, i).GRgroup.Text() + " ";
    EXPECT_EQ(left, "bob>dev dev>tools ");

    // 0 says that "dev" is a user: now //u/... goes, and with it the membership in "tools". The
    // one group row left is bob in "dev", where "dev" is the group and not the member.
    dm.DelUserOrGroupRefs(StrRef("dev"), 0, &e);
    EXPECT_EQ(Paths(dm), "dev //b/...");
    DbArray after(*GetSchemas().group);
    dm.GroupRows(after, &e);
    EXPECT_EQ(after.Count(), 1);
}

TEST(Protect, EntryApplies) {
    // The groups of a user who is in "dev-core" and, through it, "eng".
    DbArray groups(*GetSchemas().group);
    // The first argument is the member and the second the group: "dev-core" is a subgroup of
    // "eng", and bob is a user in "dev-core".
    Fill(groups,
         std::vector<DmrGroup>{IdentGroup("dev-core", "eng", GT_SUBGROUP), IdentGroup("bob", "dev-core", GT_USER)});
    DbRecord order;
    // The rows were filled with "eng" ahead of "dev-core"; this sort puts them in order of group
    // name before the entry test gets them.
    order.SetOrder(*GetSchemas().group, "GRgroup,GRuser");
    groups.Sort(order);
    DbArray none(*GetSchemas().group);
    // With isGroup set, the name is itself a group and matches group entries by its own name even
    // when the list is empty, as in the "dev-core" case with "none". Patterns must cover the whole
    // group name: "dev" does not match "dev-core", while "de...e" does. A null list counts like an
    // empty one, and a comment entry applies to nobody.
    struct Case {
        int kind;
        const char *pattern, *name;
        int isGroup;
        const DbArray *groups;
        bool applies;
    } cases[] = {
        {PK_USER, "bob", "bob", 0, &groups, true},
        {PK_USER, "b*", "bob", 0, &groups, true},
        {PK_USER, "dev-core", "bob", 0, &groups, false},   // a user entry is the user's own name only
        {PK_USER, "bob", "bob", 1, &groups, false},        // never a group name
        {PK_GROUP, "eng", "bob", 0, &groups, true},        // through a subgroup
        {PK_GROUP, "dev-*", "bob", 0, &groups, true},
        {PK_GROUP, "*core", "bob", 0, &groups, true},   // no literal prefix
        // clang-format off
        {PK_GROUP, "de...e", "bob", 0, &groups, true},
        {PK_GROUP, "ops*", "bob", 0, &groups, false},
        {PK_GROUP, "dev", "bob", 0, &groups, false},
        {PK_GROUP, "*", "bob", 0, &groups, true},
        // clang-format on
        {PK_GROUP, "*", "bob", 0, &none, false},   // "*" needs at least one group
        {PK_GROUP, "*", "bob", 0, nullptr, false},
        {PK_GROUP, "dev-core", "dev-core", 1, &none, true},
        {PK_GROUP, "eng", "dev-core", 1, &groups, true},   // a parent group
        {PK_COMMENT, "", "bob", 0, &groups, false},
    };
    for (const Case &t : cases) {
        DmrProtect r = IdentProtect(t.kind, t.pattern, "*", 7, "//...");
        // EntryApplies is called on the class, without a Dm object, so this test needs no fixture:
        // everything it decides from is in its arguments.
        EXPECT_EQ(Dm::EntryApplies(r, StrRef(t.name), t.isGroup, t.groups), t.applies)
            << t.kind << " " << t.pattern << " " << t.name;
    }

    // Under case folding the names compare without case.
    IdentCaseMode folded(1);
    // The list was sorted before folding was switched on. That does no harm here, since its group
    // names are all in lower case and keep the same order.
    EXPECT_TRUE(Dm::EntryApplies(IdentProtect(PK_GROUP, "ENG", "*", 7, "//..."), StrRef("bob"), 0, &groups));
    EXPECT_TRUE(Dm::EntryApplies(IdentProtect(PK_GROUP, "DEV-*", "*", 7, "//..."), StrRef("bob"), 0, &groups));
    EXPECT_TRUE(Dm::EntryApplies(IdentProtect(PK_USER, "BOB", "*", 7, "//..."), StrRef("bob"), 0, &groups));
}
