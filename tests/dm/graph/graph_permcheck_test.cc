// The graph permission check of one command on one repository: the named
// questions over db.graphperm rows and protections, the cached answers,
// and which user's rights are asked when a command acts for another.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dm/graph/graphpermcheck.h"
#include "dm/graph/msggraphdata.h"
#include "dm/ident/dmprotect.h"
#include "kit/errortext.h"
#include "schema/schemas.h"
#include "tests/dm/dm16_helper.h"
#include "tests/dm/fileargs_helper.h"
#include "tests/dm/ident_helper.h"

namespace {

const StrRef Repo("//gd/r.git");
const StrRef Main("refs/heads/main");

DmrGraphPerm Perm(const char *who, int perm) {
    DmrGraphPerm p;
    p.GPname = "gd";
    p.GPrepo = Repo;
    p.GPref = "*";
    p.GPtype = 1;
    p.GPuser = who;
    p.GPperm = perm;
    return p;
}

// Depot gd owned by downer; //gd/r.git owned by rowner. alice has
// write-all, bob write-ref, carol admin, dave read. Everybody may write
// //gd/... except //gd/r/locked/..., which carol alone may write; sue is
// super.
struct PermCheck : ::testing::Test, FileArgsFixture {
    PermCheck() {
        AddDepot("gd", 7);
        DmrDomain depot;
        depot.DOname = "gd";
        depot.DOtype = 'd';
        depot.DOowner = "downer";
        DmPutRow(*dm, TBL_DOMAIN, &depot);
        DmrRepo r;
        r.RPrepo = Repo;
        r.RPowner = "rowner";
        DmPutRow(*dm, TBL_REPO, &r);
        Error e;
        for (const DmrGraphPerm &p : {Perm("alice", 4), Perm("bob", 2), Perm("carol", 256), Perm("dave", 1)})
            dm->PutGraphPerm(p, &e);
        int seq = 0;
        for (DmrProtect p : {IdentProtect(PK_USER, "*", "*", PB_WRITE, "//gd/..."),
                             IdentProtect(PK_USER, "*", "*", PB_WRITE, "//gd/r/locked/...", 1),
                             IdentProtect(PK_USER, "sue", "*", PB_SUPER, "//..."),
                             IdentProtect(PK_USER, "carol", "*", PB_WRITE, "//gd/r/locked/...")}) {
            p.PRseq = seq++;
            DmPutRow(*dm, TBL_PROTECT, &p);
        }
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        Start();
    }
    std::unique_ptr<GraphPermCheck> As(const char *who, const char *acting = nullptr) {
        caller.user.USuser = who;
        Error e;
        auto c = std::make_unique<GraphPermCheck>(dm.get(), services.get(), &caller, Repo,
                                                  StrRef(acting ? acting : who), &e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        return c;
    }
};

TEST_F(PermCheck, NamedQuestions) {
    Error e;
    auto bob = As("bob");
    EXPECT_TRUE(bob->CanWriteRef(Main, &e));
    EXPECT_FALSE(bob->CanWriteAll(&e));
    EXPECT_TRUE(bob->IsWriteRefOnly(Main, &e));
    EXPECT_FALSE(bob->CheckAdmin(&e));
    EXPECT_FALSE(bob->IsAdmin());
    auto alice = As("alice");
    EXPECT_TRUE(alice->CanWriteAll(&e));
    EXPECT_FALSE(alice->IsWriteRefOnly(Main, &e));
    auto carol = As("carol");
    EXPECT_TRUE(carol->CheckAdmin(&e));
    EXPECT_TRUE(carol->IsAdmin());
    auto dave = As("dave");
    EXPECT_TRUE(dave->CanRead(&e));
    EXPECT_FALSE(dave->CanWriteRef(Main, &e));
    EXPECT_FALSE(dave->CanDeleteRepo(&e));
    // Owners of the repository and of its depot administer it.
    EXPECT_TRUE(As("rowner")->CheckAdmin(&e));
    EXPECT_TRUE(As("downer")->CanDeleteRepo(&e));
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

TEST_F(PermCheck, ImportedFilesAndProtections) {
    StrArray paths;
    paths.Put(StrRef("//gd/r/src/a.c"));
    paths.Put(StrRef("//gd/r/locked/b.c"));
    paths.Put(StrRef("//gd/r/c.c"));
    Error e;
    // write-all: no path is looked at.
    EXPECT_TRUE(As("alice")->CanImportFiles(paths, &e));
    auto bob = As("bob");
    EXPECT_TRUE(bob->CanWritePath(StrRef("//gd/r/src/a.c")));
    EXPECT_FALSE(bob->CanWritePath(StrRef("//gd/r/locked/b.c")));
    EXPECT_FALSE(bob->CanImportFiles(paths, &e));
    EXPECT_TRUE(e.CheckId(MsgGraphData::CannotImport)) << ErrorText(e);
    EXPECT_EQ(ErrorText(e), "Cannot import '//gd/r/locked/b.c' - protected namespace - access denied");
    e.Clear();
    StrArray none;
    EXPECT_TRUE(bob->CanImportFiles(none, &e));
    EXPECT_FALSE(e.Test());
}

TEST_F(PermCheck, WriteAllIsAskedOnce) {
    Error e;
    auto alice = As("alice");
    EXPECT_TRUE(alice->CanWriteAll(&e));
    DmrGraphPerm gone = Perm("alice", 4);
    dm->DelGraphPerm(gone, &e);
    EXPECT_TRUE(alice->CanWriteAll(&e));
    EXPECT_FALSE(As("alice")->CanWriteAll(&e));
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

// Acting for another user: only a privileged caller gets that user's
// rights; any other caller gets none.
TEST_F(PermCheck, ActingUsers) {
    const struct {
        const char *caller, *acting;
        bool proxy, read, writeRef, writeAll, admin, writePath;
    } cases[] = {
        // clang-format off
        {"dave",   "rowner", true,  false, false, false, false, false},   // naming the owner lends nothing
        {"dave",   "alice",  true,  false, false, false, false, false},
        {"bob",    "downer", true,  false, false, false, false, false},
        {"carol",  "bob",    false, true,  true,  false, false, true},    // an admin gets bob's rights
        {"carol",  "dave",   false, true,  false, false, false, true},
        {"rowner", "alice",  false, true,  true,  true,  false, true},
        {"downer", "bob",    false, true,  true,  false, false, true},
        {"sue",    "dave",   false, true,  false, false, false, true},    // super on //...
        {"carol",  "rowner", false, true,  true,  true,  true,  true},
        // clang-format on
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.caller) + " as " + c.acting);
        Error e;
        auto check = As(c.caller, c.acting);
        EXPECT_EQ(check->Proxy(), c.proxy);
        EXPECT_EQ(check->CanRead(&e), c.read);
        EXPECT_EQ(check->CanWriteRef(Main, &e), c.writeRef);
        EXPECT_EQ(check->CanWriteAll(&e), c.writeAll);
        EXPECT_EQ(check->CheckAdmin(&e), c.admin);
        EXPECT_EQ(check->CanWritePath(StrRef("//gd/r/src/a.c")), c.writePath);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
    }
    // Acting for bob, carol writes only where bob may.
    const StrRef locked("//gd/r/locked/b.c");
    EXPECT_TRUE(As("carol")->CanWritePath(locked));
    EXPECT_FALSE(As("carol", "bob")->CanWritePath(locked));
}

}   // namespace
