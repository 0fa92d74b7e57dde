// The administrative sub-procedures' work lists: the forms without a
// spec-depot revision, the users to switch to LDAP authentication, and the
// users whose password must be reset.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dmadmin.h"
#include "dm/msgdmadmin.h"
#include "kit/tablerows.h"
#include "schema/schemas.h"
#include "support/datetime.h"
#include "tests/dm/ident_helper.h"

namespace {

using Lines = std::vector<std::string>;

// Each case or test builds its own AdminRows, so rows put for one can't show up in the next. The
// helpers fill only the fields the work lists are tested on and write through Put into the
// fixture's dm, which Scan and the two user lists then read.
struct AdminRows : DmFixture {
    template <class Row>
    void Put(int table, const Row &row) {
        kit::PutRow(*dm, table, row);
    }
    void Domain(const char *name, char type) {
        DmrDomain d;
        d.DOname.Set(name);
        d.DOtype = (uint8_t)type;
        Put(TBL_DOMAIN, d);
    }
    // The path is the whole depot path of the form, suffix included, as SpecPath spells it:
    // "//spec/client/ws2.q9s" is what takes ws2 out of the client scan.
    void Revision(const std::string &path) {
        DmrRev r;
        r.REdfile.Set(path.c_str());
        r.RErev = 1;
        Put(TBL_REVSX, r);
    }
    // The defaults give a user whom the LDAP switch may pick. An auth of 1 is the value the switch
    // itself sets, 0x10 is a modifier on the server's own method, and a type of 1 keeps a user out
    // of the switch.
    void User(const char *name, const char *password, int auth = 0, int type = 0) {
        DmrUser u;
        u.USuser.Set(name);
        u.USpassword.Set(password);
        u.USauth = auth;
        u.UStype = type;
        Put(TBL_USER, u);
    }
    // Gives one "name path" line for each form found. A form without a name leaves the part before
    // the blank empty, so its line starts with the blank. The suffix goes in by way of the depot
    // row, not as an argument of the scan.
    Lines Scan(int table, char letter, const char *suffix = ".q9s") {
        DmrDepot depot;
        depot.DPname.Set("spec");
        depot.DPextra.Set(suffix);
        Error e;
        SpecDepotScan scan(dm.get(), table, letter, depot, &e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        Lines out;
        // The name is copied into the line before Next is called again, so the list doesn't depend
        // on how long the scan keeps what n points at.
        while (const StrPtr *n = scan.Next()) {
            StrBuf path;
            scan.SpecPath(path, *n);
            out.push_back(std::string(n->Text()) + " " + path.Text());
        }
        return out;
    }
};

TEST(AdminScan, FormsWithoutRevisions) {
    AdminRows f;
    f.Domain("ws1", 'c');
    f.Domain("ws2", 'c');
    f.Domain("rel", 'l');
    // A stream's name is itself a path. Its leading slashes must not be doubled below the kind
    // directory: "//s/dev" becomes //spec/stream/s/dev.q9s.
    f.Domain("//s/dev", 's');
    f.Domain("typemap", 't');
    f.Revision("//spec/client/ws2.q9s");
    // Two rows for each group, put with devs first: the scan must name a group once however many
    // members it has, and the expected list has admins before devs.
    for (const char *g : {"devs", "admins"}) {
        f.Put(TBL_GROUP, IdentGroup("alice", g, 1));
        f.Put(TBL_GROUP, IdentGroup("bob", g, 1));
    }
    DmrRepo repo;
    // The ".git" ending is dropped from both the name and the path, giving "//graph/tools" and
    // //spec/repo/graph/tools.q9s.
    repo.RPrepo.Set("//graph/tools.git");
    f.Put(TBL_REPO, repo);
    DmrServer server;
    server.SVid.Set("edge1");
    f.Put(TBL_SERVER, server);
    DmrJob job;
    job.JOjob.Set("job000001");
    f.Put(TBL_JOB, job);

    struct Case {
        int table;
        char letter;
        Lines found;
    } cases[] = {
        // clang-format off
        {TBL_DOMAIN, 'c', {"ws1 //spec/client/ws1.q9s"}},
        {TBL_DOMAIN, 'l', {"rel //spec/label/rel.q9s"}},
        {TBL_DOMAIN, 'b', {}},
        {TBL_DOMAIN, 's', {"//s/dev //spec/stream/s/dev.q9s"}},
        // clang-format on
        // The typemap's form has no kind directory.
        // clang-format off
        {TBL_DOMAIN, 't', {"typemap //spec/typemap.q9s"}},
        {TBL_GROUP, 'g', {"admins //spec/group/admins.q9s", "devs //spec/group/devs.q9s"}},
        {TBL_REPO, 'R', {"//graph/tools //spec/repo/graph/tools.q9s"}},
        {TBL_SERVER, 'S', {"edge1 //spec/server/edge1.q9s"}},
        {TBL_JOB, 'j', {"job000001 //spec/job/job000001.q9s"}},
        // clang-format on
        // Empty tables give no unnamed form.
        // clang-format off
        {TBL_PROTECT, 'p', {}},
        {TBL_TRIGGER, 'T', {}},
        {TBL_BODTEXT, 'e', {}},
        // clang-format on
    };
    // This loop has to run before the protect, trigger and body text rows below are put, since its
    // last three cases expect those tables to be empty.
    for (const Case &c : cases) EXPECT_EQ(f.Scan(c.table, c.letter), c.found) << c.letter;

    // One unnamed form for a table that has rows, until it has a revision.
    f.Put(TBL_PROTECT, IdentProtect(0, "*", "*", 0x0f, "//..."));
    DmrTrigger t;
    t.TRname.Set("t1");
    f.Put(TBL_TRIGGER, t);
    DmrBodText b;
    b.BTkey.Set("job");
    f.Put(TBL_BODTEXT, b);
    EXPECT_EQ(f.Scan(TBL_PROTECT, 'p'), (Lines{" //spec/protect.q9s"}));
    EXPECT_EQ(f.Scan(TBL_TRIGGER, 'T'), (Lines{" //spec/triggers.q9s"}));
    // Unlike the two above, this form has a name, taken from BTkey. The first "spec" of the path
    // is the depot and the second the kind directory.
    EXPECT_EQ(f.Scan(TBL_BODTEXT, 'e'), (Lines{"job //spec/spec/job.q9s"}));
    f.Revision("//spec/protect.q9s");
    f.Revision("//spec/spec/job.q9s");
    EXPECT_EQ(f.Scan(TBL_PROTECT, 'p'), Lines{});
    EXPECT_EQ(f.Scan(TBL_BODTEXT, 'e'), Lines{});
    // The depot's own suffix.
    EXPECT_EQ(f.Scan(TBL_DOMAIN, 'l', ".spec"), (Lines{"rel //spec/label/rel.spec"}));

    Error e;
    // DPextra is left unset here, yet the reported path ends in .q9s, so that is the suffix used
    // when the depot row gives none.
    DmrDepot depot;
    depot.DPname.Set("spec");
    SpecDepotScan scan(f.dm.get(), TBL_DOMAIN, 'c', depot, &e);
    scan.ReportCreated(StrRef("ws1"), &e);
    EXPECT_EQ(ErrorText(e), "//spec/client/ws1.q9s - created");
}

// Users on the server's own authentication move to LDAP, except the
// super users.
TEST(AdminLdap, SwitchKeepsSuperUsers) {
    // Super holds all the bits of Write and four more. A test for any shared bit would therefore
    // take Write for super, which the "write is no super" case would catch.
    const int Super = 0xff, Write = 0x0f;
    struct Case {
        const char *what;
        // The first argument of IdentProtect tells the kind of row: 0 names a user, 1 a group, 2 a
        // comment. A last argument of 1 makes the row an exclusion.
        std::vector<DmrProtect> protects;
        // A last argument of 1 adds a user to the group, 2 a subgroup. In the cycle case admins
        // holds ops and ops holds admins, so the walk must end by itself; it reaches alice
        // directly and bob through ops, which leaves carol and root to switch.
        std::vector<DmrGroup> groups;
        // These rows are not put into the table but handed to the switch, which must weigh them as
        // if they were there.
        std::vector<DmrProtect> extra;
        Lines switched;
        // Tells a refusal from a list that is merely empty: with every user super nobody is
        // switched, but that is no error.
        bool refused;
    } cases[] = {
        {"plain super user", {IdentProtect(0, "root", "*", Super, "//...")}, {}, {}, {"alice", "bob", "carol"}, false},
        {"super through a subgroup and a cycle",
         {IdentProtect(1, "admins", "*", Super, "//...")},
         {IdentGroup("alice", "admins", 1), IdentGroup("ops", "admins", 2), IdentGroup("bob", "ops", 1),
          IdentGroup("admins", "ops", 2)},
         {},
         {"carol", "root"},
         false},
        {"wildcard group",
         {IdentProtect(1, "adm*", "*", Super, "//...")},
         {IdentGroup("carol", "admx", 1)},
         {},
         {"alice", "bob", "root"},
         false},
        // clang-format off
        {"every user super", {IdentProtect(0, "*", "*", Super, "//...")}, {}, {}, {}, false},
        {"user pattern", {IdentProtect(0, "r*", "*", Super, "//...")}, {}, {}, {"alice", "bob", "carol"}, false},
        {"exclusion grants nothing", {IdentProtect(0, "root", "*", Super, "//...", 1)}, {}, {}, {}, true},
        {"comment rows grant nothing", {IdentProtect(2, "root", "*", Super, "//...")}, {}, {}, {}, true},
        {"write is no super", {IdentProtect(0, "root", "*", Write, "//...")}, {}, {}, {}, true},
        // clang-format on
        // Only users on the server's own method with no modifier count.
        // clang-format off
        {"ldap super user", {IdentProtect(0, "dave", "*", Super, "//...")}, {}, {}, {}, true},
        {"second factor super user", {IdentProtect(0, "erin", "*", Super, "//...")}, {}, {}, {}, true},
        {"extra rows from the command", {}, {}, {IdentProtect(0, "bob", "*", Super, "//...")},
         // clang-format on
         {"alice", "carol", "root"},
         false},
    };
    for (const Case &c : cases) {
        AdminRows f;
        // These four can be switched. The three after them must not appear in any list: dave
        // already has auth 1, erin has the modifier, and svc has type 1.
        for (const char *u : {"alice", "bob", "carol", "root"}) f.User(u, "pw");
        f.User("dave", "", 1);
        f.User("erin", "pw", 0x10);
        f.User("svc", "", 0, 1);
        for (const DmrProtect &p : c.protects) f.Put(TBL_PROTECT, p);
        for (const DmrGroup &g : c.groups) f.Put(TBL_GROUP, g);
        Error e;
        // The error is not looked at before the loop, so in the refused cases Next must give no
        // user at all for the list to match.
        LdapUserSwitch sw(f.dm.get(), c.extra, &e);
        Lines got;
        while (DmrUser *u = sw.Next()) {
            // Next hands out the row with the new method already set in it; the loop checks that
            // row and doesn't read the table again.
            EXPECT_EQ(u->USauth, 1) << c.what;
            got.push_back(u->USuser.Text());
        }
        EXPECT_EQ(got, c.switched) << c.what;
        EXPECT_EQ(e.CheckId(MsgDmAdmin::NeedSuperUser), c.refused) << c.what << ": " << ErrorText(e);
    }
    Error e;
    DmrUser u;
    u.USuser.Set("alice");
    LdapUserSwitch::Report(u, &e);
    EXPECT_EQ(ErrorText(e), "alice - now authenticates against LDAP");
}

TEST(AdminReset, UsersWithStoredPasswords) {
    AdminRows f;
    // Only alice and erin are due for a reset: bob has no password, carol's is just stars, and
    // dave has auth 1. The 0x10 modifier doesn't keep erin out here, though it does in the LDAP
    // switch.
    f.User("alice", "0123456789ABCDEF0123456789ABCDEF");
    f.User("bob", "");
    f.User("carol", "******");
    f.User("dave", "0123456789ABCDEF0123456789ABCDEF", 1);
    f.User("erin", "0123456789ABCDEF0123456789ABCDEF", 0x10);
    struct Case {
        const char *user;
        Lines selected;
        // Only a malformed name such as "a@b" is an error. A user who is unknown or has nothing to
        // reset just gives an empty list.
        bool invalid;
    } cases[] = {
        {nullptr, {"alice", "erin"}, false},
        {"alice", {"alice"}, false},
        {"bob", {}, false},
        {"dave", {}, false},
        {"nosuch", {}, false},
        {"a@b", {}, true},
    };
    for (const Case &c : cases) {
        Error e;
        StrRef name(c.user ? c.user : "");
        // Taken before the reset is built, so an expiry stamped at any later point can't be below
        // it. The check is for at least this value, not for equality, because the clock may tick
        // in between.
        int32_t before = (int32_t)DateTime::Now();
        // A null pointer, not an empty name, asks for all users; name is built in either case but
        // passed only when the case has a user.
        PasswordReset reset(f.dm.get(), c.user ? &name : nullptr, &e);
        Lines got;
        while (DmrUser *u = reset.Next()) {
            EXPECT_GE(u->USpassexpire, before);
            got.push_back(u->USuser.Text());
        }
        EXPECT_EQ(got, c.selected) << (c.user ? c.user : "-a");
        EXPECT_EQ(e.Test(), c.invalid) << ErrorText(e);
    }
}

}   // namespace
