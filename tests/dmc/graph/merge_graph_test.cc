// The graph merge's data side over commits written straight into
// db.object: the target must be writable, and the target moves only from
// where the merge found it (a push in between is not overwritten).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dm/dm.h"
#include "dm/dmfileargs.h"
#include "dm/graph/graphobjects.h"
#include "dm/graph/graphpermcheck.h"
#include "dm/ident/dmprotect.h"
#include "dmc/graph/dmmergegraph.h"
#include "kit/errortext.h"
#include "kit/tablerows.h"
#include "schema/graphvocab.h"
#include "schema/schemas.h"
#include "tests/dm/dm16_helper.h"
#include "tests/dm/fileargs_helper.h"

namespace {

// A small commit graph is written row by row: one tree, a root commit with two children, and
// branches at the root and at one child. Make then grants a graph permission, binds an argument
// and opens the merge data on branch main. The tests add a source and fast-forward, moving main by
// hand between the steps to play the part of a push. The stored branch is read back from the table
// and not from the merge object.
const StrRef Repo("//gd/r.git");

struct MergeGraph : ::testing::Test, FileArgsFixture {
    // The merge data is built on this bundle, so the fixture keeps it alive for as long as the
    // test runs.
    std::unique_ptr<DmFileArgs> bundle;
    // ahead and other are siblings under root. Moving from root to ahead is a fast-forward; from
    // other to ahead it is not.
    GraphSha root, ahead, other;
    MergeGraph() {
        AddDepot("gd", 7);
        DmrDomain depot;
        depot.DOname = "gd";
        depot.DOtype = 'd';
        DmPutRow(*dm, TBL_DOMAIN, &depot);
        DmrRepo r;
        r.RPrepo = Repo;
        r.RPbranch = "refs/heads/main";
        DmPutRow(*dm, TBL_REPO, &r);
        AddClient("ws", "/home/ws", {"//gd/r/... //ws/..."});
        DmrUser u;
        u.USuser = "alice";
        DmPutRow(*dm, TBL_USER, &u);
        // Write on every path for every user, so a refusal in these tests comes from the graph
        // permission that Make sets.
        DmrProtect p;
        p.PRgroup = PK_USER;
        p.PRuser = "*";
        p.PRhost = "*";
        DmSetRowRight(p, PB_WRITE);
        p.PRdfile = "//...";
        DmPutRow(*dm, TBL_PROTECT, &p);
        Protect({"write //..."});
        Start("ws");
        caller.user.USuser = "alice";
        // An empty tree; the root commit and two children of it.
        DmrObject tree;
        tree.OBtype = GOT_TREE;
        GraphSha treeId;
        // The id is computed from the type and the data, so the data must be final before this
        // call. Here it stays empty.
        GraphObjectId(GOT_TREE, tree.OBdata, treeId);
        memcpy(tree.OBsha, treeId.bytes, GraphSha::Size);
        DmPutRow(*dm, TBL_OBJECT, &tree);
        root = Commit(treeId, {}, "root");
        ahead = Commit(treeId, {root}, "ahead");
        // No branch points here yet; the second test moves main to it.
        other = Commit(treeId, {root}, "other");
        Ref("refs/heads/main", root);
        Ref("refs/heads/ahead", ahead);
    }
    // MakeRow fills the whole row, its id included, and the id is read back from there. The text
    // is part of the commit, which is why ahead and other get different ids although tree and
    // parent are the same. Parents must be made first, as their ids go in.
    GraphSha Commit(const GraphSha &tree, const std::vector<GraphSha> &parents, const char *text) {
        DmrObject row;
        int64_t when = 0;
        GraphCommit::MakeRow(StrRef("A"), StrRef("a@example.com"), StrRef(text), tree, parents, row, &when);
        DmPutRow(*dm, TBL_OBJECT, &row);
        GraphSha id;
        id.Set(row.OBsha);
        return id;
    }
    // Writing a name that is already there moves the branch, which the tests use to change main.
    void Ref(const char *name, const GraphSha &id) {
        DmrReference f;
        f.RFrepo = Repo;
        f.RFname.Set(name);
        f.RFtype = RT_BRANCH;
        memcpy(f.RFref, id.bytes, sizeof f.RFref);
        DmPutRow(*dm, TBL_REF, &f);
    }
    // Scans the whole reference table and returns the hex id, or an empty string when the branch
    // has no row.
    std::string Main() {
        for (const DmrReference &r : kit::TableRows<DmrReference>(*dm, TBL_REF))
            if (r.RFname == "refs/heads/main") {
                GraphSha id;
                id.Set(r.RFref);
                StrBuf hex;
                id.Fmt(hex);
                return hex.Text();
            }
        return "";
    }
    static std::string Hex(const GraphSha &id) {
        StrBuf hex;
        id.Fmt(hex);
        return hex.Text();
    }
    // The check goes out through the reference parameter because the merge data is built on it and
    // needs it afterwards. Tests declare it before the data, so it is destroyed last.
    std::unique_ptr<DmMergeGraphData> Make(int perm, std::unique_ptr<GraphPermCheck> &check, Error *e) {
        DmrGraphPerm p;
        p.GPname = "gd";
        p.GPrepo = Repo;
        p.GPref = "*";
        p.GPtype = 1;
        p.GPuser = "alice";
        p.GPperm = perm;
        dm->PutGraphPerm(p, e);
        GraphPerm(Repo.Text(), perm);
        bundle = Bundle(PB_WRITE, e);
        StrRef all("//ws/...");
        if (!e->Test()) bundle->SetArg(&all, 1, e);
        if (e->Test()) return nullptr;
        check = std::make_unique<GraphPermCheck>(dm.get(), services.get(), &caller, Repo, caller.user.USuser, e);
        return std::make_unique<DmMergeGraphData>(*bundle, Repo, *check, false, StrRef("main"), e);
    }
};

TEST_F(MergeGraph, TheTargetMustBeWritable) {
    Error e;
    std::unique_ptr<GraphPermCheck> check;
    // Permission 1 is already refused while the merge data is being built; 4 in the next test is
    // enough.
    auto d = Make(1, check, &e);
    EXPECT_EQ(ErrorText(e), "User alice does not have write-ref privilege for reference refs/heads/main.");
}

// A push that moved the branch after the merge read it is kept.
TEST_F(MergeGraph, TheTargetMovesOnlyFromWhereTheMergeFoundIt) {
    Error e;
    std::unique_ptr<GraphPermCheck> check;
    auto d = Make(4, check, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    StrRef source("ahead");
    d->AddSources(1, &source, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    // main is at root, the parent of ahead, so no merge commit is needed.
    ASSERT_TRUE(d->CanFastForward(true, &e));
    Ref("refs/heads/main", other);
    d->FastForward(&e);
    // The message names other, where main is now, and not root, where it was when the merge read
    // it.
    EXPECT_EQ(ErrorText(e), "Reference refs/heads/main may not be set to " + Hex(ahead) +
                                " because that is not a fast-forward update from " + Hex(other) + ".");
    EXPECT_EQ(Main(), Hex(other));

    // Where the merge found it, it moves, with its history row.
    Error again;
    // The same merge object is used again. A new Error is needed because the first one still holds
    // the refusal.
    Ref("refs/heads/main", root);
    d->FastForward(&again);
    EXPECT_FALSE(again.Test()) << ErrorText(again);
    EXPECT_EQ(Main(), Hex(ahead));
    int rows = 0;
    for (const DmrReferenceHistory &h : kit::TableRows<DmrReferenceHistory>(*dm, TBL_REFHIST))
        rows += h.RHname == "refs/heads/main" && !memcmp(h.RHref, ahead.bytes, GraphSha::Size);
    // One row over both attempts: the refused one left no history of a move to ahead.
    EXPECT_EQ(rows, 1);
}

}   // namespace
