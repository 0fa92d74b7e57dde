// The checks and rows of a graph submit's data side over rows written
// straight into the tables: the refusals of a workspace that is not at the
// head of its branch or may not write it, the quiet stop without opened
// files, and the rows of a first submit to a new branch (send, lock state,
// changes flag) with the LFS refusal.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dm/dm.h"
#include "dm/dmfileargs.h"
#include "dm/graph/graphpermcheck.h"
#include "dm/ident/dmprotect.h"
#include "dmc/graph/dmsubmitgraph.h"
#include "kit/errortext.h"
#include "schema/graphvocab.h"
#include "schema/schemas.h"
#include "tests/dm/dm16_helper.h"
#include "tests/dm/fileargs_helper.h"

namespace {

const StrRef Repo("//gd/r.git");
const StrRef Main("refs/heads/main");

struct SubmitGraph : ::testing::Test, FileArgsFixture {
    SubmitGraph() {
        AddDepot("gd", 7);
        DmrDomain depot;
        depot.DOname = "gd";
        depot.DOtype = 'd';
        DmPutRow(*dm, TBL_DOMAIN, &depot);
        DmrRepo r;
        r.RPrepo = Repo;
        r.RPbranch = Main;
        DmPutRow(*dm, TBL_REPO, &r);
        AddClient("ws", "/home/ws", {"//gd/r.git/... //ws/..."});
        AddChange(5, 0, "ws");
        DmrDesc d;
        d.DEkey = 5;
        d.DEdesc = "the change\n";
        DmPutRow(*dm, TBL_DESC, &d);
        DmrUser u;
        u.USuser = "alice";
        u.USemail = "alice@example.com";
        DmPutRow(*dm, TBL_USER, &u);
        // A protections table, so that nobody is super.
        DmrProtect p;
        p.PRgroup = PK_USER;
        p.PRuser = "*";
        p.PRhost = "*";
        p.PRperm = PB_WRITE;
        p.PRdfile = "//...";
        DmPutRow(*dm, TBL_PROTECT, &p);
        Protect({"write //..."});
        Start("ws");
        caller.user.USuser = "alice";
    }
    void Open(const char *file, int action, int change = 5, int type = 0, const char *user = "alice",
              unsigned char blob = 0) {
        DmrWorkingG w;
        w.WOcfile.Set(("//ws/" + std::string(file)).c_str());
        w.WOdfile.Set(("//gd/r.git/" + std::string(file)).c_str());
        w.WOclient.Set("ws");
        w.WOuser.Set(user);
        w.WOaction = (uint8_t)action;
        w.WOchange = change;
        w.WOtype = type;
        w.WOrepo.Set(Repo);
        memset(w.WObsha, blob, sizeof w.WObsha);
        DmPutRow(*dm, TBL_WORKINGG, &w);
    }
    void LockBy(const char *file, const char *client, const char *user) {
        DmrLocks l;
        l.LOdfile.Set(("//gd/r.git/" + std::string(file)).c_str());
        l.LOclient.Set(client);
        l.LOuser.Set(user);
        l.LOislocked = 1;
        DmPutRow(*dm, TBL_LOCKSG, &l);
    }
    void Ref(int type, const char *name, unsigned char fill) {
        DmrReference f;
        f.RFrepo = Repo;
        f.RFname.Set(name);
        f.RFtype = type;
        memset(f.RFref, fill, sizeof f.RFref);
        DmPutRow(*dm, TBL_REF, &f);
    }
    // The error text of a load, then each row as "file:send,lock,blob".
    // The first load grants alice its permission on the repository.
    bool granted = false;
    std::string Load(int perm, bool lfs = true, std::unique_ptr<DmSubmitGraphData> *keep = nullptr) {
        Error e;
        if (!granted) {
            DmrGraphPerm p;
            p.GPname = "gd";
            p.GPrepo = Repo;
            p.GPref = "*";
            p.GPtype = 1;
            p.GPuser = "alice";
            p.GPperm = perm;
            dm->PutGraphPerm(p, &e);
            GraphPerm(Repo.Text(), perm);
            granted = true;
        }
        auto a = Bundle(1, &e);
        StrRef all("//...");
        if (!e.Test()) a->SetArg(&all, 1, &e);
        if (e.Test()) return "arg: " + ErrorText(e);
        GraphPermCheck check(dm.get(), services.get(), &caller, Repo, caller.user.USuser, &e);
        auto d = std::make_unique<DmSubmitGraphData>(*a, 0, Repo, lfs, check, 5, false, &e);
        std::string out = e.Test() ? ErrorText(e) : "";
        while (const DmpSubmitGraph *r = d->NextRow())
            out += std::string(r->work.WOdfile.Text() + 11) + ":" + std::to_string(r->send) + "," +
                   std::to_string(r->lockState) + "," + std::to_string(r->blobChanged) + " ";
        if (!e.Test() && d->Changed()) out += "changed";
        if (keep) *keep = std::move(d);
        return out;
    }
};

TEST_F(SubmitGraph, RefusalsOfTheReferences) {
    Open("a.txt", 1);
    const std::string moved = "Submit failed: In //gd/r.git, the head of refs/heads/main is currently " +
                              std::string(40, 'b') + ", but your client is currently at " + std::string(40, 'a') +
                              ". Sync to the head and try again.";
    Ref(RT_BRANCH, "refs/heads/main", 0xbb);
    EXPECT_EQ(Load(4),
              "Submit failed: Your client includes //gd/r.git, but you are not currently synced to that repo. "
              "You must sync to the head before submitting.");
    Ref(RT_HAVE, "ws", 0xaa);
    EXPECT_EQ(Load(4), moved);
}

TEST_F(SubmitGraph, NoWriteRef) {
    Open("a.txt", 1);
    EXPECT_EQ(Load(1), "User alice does not have write-ref privilege for reference refs/heads/main.");
}

TEST_F(SubmitGraph, NoOpenedFileOfTheChangeStopsQuietly) {
    Open("a.txt", 1, 6);             // another change
    Open("b.txt", 1, 5, 0, "bob");   // another user
    std::unique_ptr<DmSubmitGraphData> d;
    EXPECT_EQ(Load(1, true, &d), "");   // not even the write-ref check
    EXPECT_EQ(d->OpenedCount(), 0);
}

TEST_F(SubmitGraph, RowsOfAFirstSubmitToANewBranch) {
    Open("a.txt", 0);                        // add
    Open("b.txt", 2);                        // delete
    Open("c.txt", 1, 5, 0, "alice", 0xcc);   // edit, new content
    Open("d.txt", 1);                        // edit, no new blob
    LockBy("b.txt", "ws", "alice");
    LockBy("c.txt", "ws2", "bob");
    std::unique_ptr<DmSubmitGraphData> d;
    EXPECT_EQ(Load(4, true, &d), "a.txt:1,0,0 b.txt:0,1,0 c.txt:1,2,1 d.txt:1,0,0 changed");
    StrBuf branch;
    d->Branch(branch);
    EXPECT_STREQ(branch.Text(), "refs/heads/main");   // the repository's default
    EXPECT_FALSE(d->BranchFound());
    d->SetCursor(0);
    std::vector<std::string> lines;
    while (const DmpSubmitGraph *r = d->NextRow()) {
        Error m;
        DmSubmitGraphData::ReportLock(*r, &m);
        lines.push_back(ErrorText(m));
        EXPECT_EQ(r->rev.REaction, 2) << r->work.WOdfile.Text();   // not in the workspace's commit
    }
    EXPECT_EQ(lines,
              (std::vector<std::string>{"//gd/r.git/a.txt - locking", "//gd/r.git/b.txt - already locked",
                                        "//gd/r.git/c.txt - already locked by bob@ws2", "//gd/r.git/d.txt - locking"}));
}

TEST_F(SubmitGraph, BinaryFileWithoutLfs) {
    Open("a.txt", 1);
    Open("pic.bin", 0, 5, 0x10000);
    EXPECT_EQ(Load(4, false), "Import of LFS objects is disabled for '//gd/r'.");
    EXPECT_EQ(Load(4, true), "a.txt:1,0,0 pic.bin:1,0,0 changed");
}

}   // namespace
