// The checks and rows of a graph submit's data side over rows written
// straight into the tables: the refusals of a workspace that is not at the
// head of its branch or may not write it, the quiet stop without opened
// files, and the rows of a first submit to a new branch (send, lock state,
// changes flag) with the LFS refusal.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/dbarray.h"
#include "dm/dm.h"
#include "dm/dmfileargs.h"
#include "dm/graph/graphobjects.h"
#include "dm/graph/graphpermcheck.h"
#include "dm/ident/dmprotect.h"
#include "dmc/graph/dmsubmitgraph.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "kit/tablerows.h"
#include "schema/graphvocab.h"
#include "schema/schemas.h"
#include "tests/dm/dm16_helper.h"
#include "tests/dm/fileargs_helper.h"

namespace {

// Loads DmSubmitGraphData over prepared tables and checks what it refuses, which rows it yields
// and which commit it builds. The fixture lays down the depot, repository, client, change, user
// and protections; a test adds opened files, locks and references, then Load returns error text
// and rows as one string. For the commit tests Build runs Load and BuildCommit, and Store writes
// the new objects both to a real git repository and to db.object, where a second commit can build
// on them. The argument bundle belongs to the fixture and must outlive the submit data that a test
// keeps.
const StrRef Repo("//gd/r.git");
const StrRef Main("refs/heads/main");

struct SubmitGraph : ::testing::Test, FileArgsFixture {
    // The file arguments of the last load: the submit data kept by a test
    // reads through them.
    std::unique_ptr<DmFileArgs> bundle;
    SubmitGraph() {
        AddDepot("gd", 7);
        DmrDomain depot;
        depot.DOname = "gd";
        depot.DOtype = 'd';
        DmPutRow(*dm, TBL_DOMAIN, &depot);
        DmrRepo r;
        r.RPrepo = Repo;
        // The repository's default branch: a submit finds its branch here when the tables hold no
        // reference for it yet.
        r.RPbranch = Main;
        DmPutRow(*dm, TBL_REPO, &r);
        AddClient("ws", "/home/ws", {"//gd/r/... //ws/..."});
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
        DmSetRowRight(p, PB_WRITE);
        p.PRdfile = "//...";
        DmPutRow(*dm, TBL_PROTECT, &p);
        Protect({"write //..."});
        Start("ws");
        caller.user.USuser = "alice";
    }
    // The file is a path below both //ws/ and //gd/r/, so one name gives the workspace and the
    // depot side. A given id replaces the bytes filled in from blob.
    void Open(const char *file, DmAction action, int change = 5, int type = 0, const char *user = "alice",
              unsigned char blob = 0, const unsigned char *id = nullptr) {
        DmrWorkingG w =
            kit::WorkingRow<DmrWorkingG>(("//ws/" + std::string(file)).c_str(), ("//gd/r/" + std::string(file)).c_str(),
                                         "ws", user, 0, action, change);
        w.WOtype = type;
        w.WOrepo.Set(Repo);
        // With the default fill of 0 the row counts as having no new content and Load prints a
        // last flag of 0; a fill of 0xcc gives 1.
        memset(w.WObsha, blob, sizeof w.WObsha);
        if (id) memcpy(w.WObsha, id, sizeof w.WObsha);
        DmPutRow(*dm, TBL_WORKINGG, &w);
    }
    // Whose lock it is decides the lock state that Load prints: 0 without a lock row, 1 for alice
    // on ws, 2 for bob on ws2.
    void LockBy(const char *file, const char *client, const char *user) {
        DmrLocks l;
        l.LOdfile.Set(("//gd/r/" + std::string(file)).c_str());
        l.LOclient.Set(client);
        l.LOuser.Set(user);
        l.LOislocked = 1;
        DmPutRow(*dm, TBL_LOCKSG, &l);
    }
    // Every byte of the commit id is the fill, so its hex text is known in advance: 0xbb gives
    // forty times b. A branch reference is named by its full ref, a have reference by the client.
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
    // The change that Load submits; tests that build a second commit set it to 6 first.
    int loadChange = 5;
    // The permission counts on the first call only, since granted then stays true and a later Load
    // keeps the first grant. The submit data is handed to keep even after a refusal.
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
        // This frees the arguments of the previous load, so submit data kept from that load must
        // not be read any more.
        bundle = Bundle(PB_LIST, &e);
        auto &a = bundle;
        StrRef all("//...");
        if (!e.Test()) a->SetArg(&all, 1, &e);
        // The prefix tells a failure of the file arguments from a refusal by the submit data.
        if (e.Test()) return "arg: " + ErrorText(e);
        GraphPermCheck check(dm.get(), services.get(), &caller, Repo, caller.user.USuser, &e);
        // The permission check and the submit data share one error, so a failure of either ends up
        // in the returned text.
        auto d = std::make_unique<DmSubmitGraphData>(*a, 0, Repo, lfs, check, loadChange, false, &e);
        std::string out = e.Test() ? ErrorText(e) : "";
        // Rows are appended even after an error, so a test that expects bare error text also
        // proves that no row came out. Adding 7 drops //gd/r/, leaving for example a.txt:1,0,0.
        while (const DmpSubmitGraph *r = d->NextRow())
            out += std::string(r->work.WOdfile.Text() + 7) + ":" + std::to_string(r->send) + "," +
                   std::to_string(r->lockState) + "," + std::to_string(r->blobChanged) + " ";
        // Build looks for this word and goes no further without it.
        if (!e.Test() && d->Changed()) out += "changed";
        if (keep) *keep = std::move(d);
        return out;
    }
};

// The two refusals differ by one row: with only the branch at bb the workspace counts as not
// synced to the repository, and with a have reference at aa it counts as synced to another commit
// than the head.
TEST_F(SubmitGraph, RefusalsOfTheReferences) {
    Open("a.txt", ActEdit);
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

// GraphReposOfChange narrows the offered repositories to those where the caller has files opened
// in the change. Three are offered here; //gd/none.git has no opened file and drops out.
TEST_F(SubmitGraph, RepositoriesOfTheChange) {
    DmrRepo other;
    other.RPrepo = "//gd/a.git";
    DmPutRow(*dm, TBL_REPO, &other);
    Open("x.txt", ActEdit);
    // A second file in the same repository must not give a second entry.
    Open("y.txt", ActEdit);
    Open("z.txt", ActEdit, 6);             // another change
    Open("w.txt", ActEdit, 5, 0, "bob");   // another user
    DmrWorkingG w = kit::WorkingRow<DmrWorkingG>("//ws/a/f", "//gd/a/f", "ws", "alice", 0, ActAdd, 5);
    w.WOrepo = "//gd/a.git";
    DmPutRow(*dm, TBL_WORKINGG, &w);
    DbArray repos(*GetSchemas().repo);
    Error e;
    for (const DmrRepo &r : kit::TableRows<DmrRepo>(*dm, TBL_REPO)) repos.Put(&r, &e);
    DmrRepo unopened;
    unopened.RPrepo = "//gd/none.git";
    repos.Put(&unopened, &e);
    auto a = Bundle(PB_LIST, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    std::vector<DmrRepo> out;
    EXPECT_EQ(GraphReposOfChange(*a, repos, out, 5, &e), 2);
    ASSERT_EQ(out.size(), 2u);
    // The fixture wrote //gd/r.git first, yet //gd/a.git comes out ahead of it.
    EXPECT_STREQ(out[0].RPrepo.Text(), "//gd/a.git");
    EXPECT_STREQ(out[1].RPrepo.Text(), "//gd/r.git");
    EXPECT_STREQ(out[1].RPbranch.Text(), "refs/heads/main");   // the caller's row
    // A change without opened files gives 0 and is no error.
    EXPECT_EQ(GraphReposOfChange(*a, repos, out, 7, &e), 0);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

// No reference rows exist, so the checks on the head have nothing to refuse and the missing
// privilege is what gets reported.
TEST_F(SubmitGraph, NoWriteRef) {
    Open("a.txt", ActEdit);
    EXPECT_EQ(Load(1), "User alice does not have write-ref privilege for reference refs/heads/main.");
}

// The permission is the one that NoWriteRef is refused with. The difference is that no row here
// belongs to both change 5 and alice.
TEST_F(SubmitGraph, NoOpenedFileOfTheChangeStopsQuietly) {
    Open("a.txt", ActEdit, 6);             // another change
    Open("b.txt", ActEdit, 5, 0, "bob");   // another user
    std::unique_ptr<DmSubmitGraphData> d;
    EXPECT_EQ(Load(1, true, &d), "");   // not even the write-ref check
    EXPECT_EQ(d->OpenedCount(), 0);
}

TEST_F(SubmitGraph, RowsOfAFirstSubmitToANewBranch) {
    Open("a.txt", ActAdd);                         // add
    Open("b.txt", ActDelete);                      // delete
    Open("c.txt", ActEdit, 5, 0, "alice", 0xcc);   // edit, new content
    Open("d.txt", ActEdit);                        // edit, no new blob
    LockBy("b.txt", "ws", "alice");
    LockBy("c.txt", "ws2", "bob");
    std::unique_ptr<DmSubmitGraphData> d;
    // The first flag is 0 for the delete alone, as it has no content to send. The last is 1 for
    // c.txt alone, the one file opened with a content id.
    EXPECT_EQ(Load(4, true, &d), "a.txt:1,0,0 b.txt:0,1,0 c.txt:1,2,1 d.txt:1,0,0 changed");
    StrBuf branch;
    d->Branch(branch);
    EXPECT_STREQ(branch.Text(), "refs/heads/main");   // the repository's default
    // Branch already names where the commit will go although no such reference exists.
    EXPECT_FALSE(d->BranchFound());
    // Load has walked the rows to their end to print them, so the cursor must go back before they
    // can be read again.
    d->SetCursor(0);
    std::vector<std::string> lines;
    while (const DmpSubmitGraph *r = d->NextRow()) {
        // A new error for each row keeps the messages from piling up in one text.
        Error m;
        DmSubmitGraphData::ReportLock(*r, &m);
        lines.push_back(ErrorText(m));
        EXPECT_EQ(r->rev.REaction, 2) << r->work.WOdfile.Text();   // not in the workspace's commit
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"//gd/r/a.txt - locking", "//gd/r/b.txt - already locked",
                                               "//gd/r/c.txt - already locked by bob@ws2", "//gd/r/d.txt - locking"}));
}

TEST_F(SubmitGraph, BinaryFileWithoutLfs) {
    Open("a.txt", ActEdit);
    Open("pic.bin", ActAdd, 5, 0x10000);
    // One such file refuses the whole submit: the text holds no row, not even that of a.txt. With
    // LFS on, the same tables give both files as ordinary rows.
    EXPECT_EQ(Load(4, false), "Import of LFS objects is disabled for '//gd/r'.");
    EXPECT_EQ(Load(4, true), "a.txt:1,0,0 pic.bin:1,0,0 changed");
}

// Commits built from the rows, checked by git itself: each new object is
// stored with git hash-object (which must give the same id), then the
// branch is checked with fsck --strict and listed.
struct SubmitGraphCommit : SubmitGraph {
    ScratchDir dir{"q9submitgraph"};
    // The prefix of each git command; -C makes git run inside the scratch directory, so plain file
    // names resolve there.
    std::string git;
    SubmitGraphCommit() {
        git = "git -C " + dir.Dir() + " ";
        RunShell(git + "init -q");
        // The base fixture's alice has no full name, and the author in the git log is checked by
        // it.
        DmrUser u;
        u.USuser = "alice";
        u.USemail = "alice@example.com";
        u.USfullname = "Alice Liddell";
        DmPutRow(*dm, TBL_USER, &u);
    }
    // A blob in the git repository; its id.
    GraphSha Blob(const std::string &name, const std::string &bytes) {
        dir.Write(name, bytes);
        GraphSha id;
        // The blob has to be stored in git here, because the submit data hands out commits and
        // trees but takes file content by id alone. The output ends in a newline, so only the 40
        // hex digits are kept.
        std::string hex = ShellOutput(git + "hash-object -w " + name);
        id.FromHex(StrRef(hex.substr(0, 40).c_str()));
        return id;
    }
    // Stores every new object in git and in db.object; the commit's id.
    std::string Store(DmSubmitGraphData &d) {
        std::string last;
        while (const DmrObject *o = d.NextObject()) {
            // The length is passed explicitly because a tree holds raw id bytes, and a zero byte
            // among them would cut the text short.
            dir.Write("obj", std::string(o->OBdata.Text(), (size_t)o->OBdata.Length()));
            // Anything that is not a commit is stored as a tree, so an object of a third kind
            // would fail the id check below.
            const char *kind = o->OBtype == GOT_COMMIT ? "commit" : "tree";
            std::string got = ShellOutput(git + "hash-object -w -t " + kind + " " + dir.Path("obj"));
            GraphSha id;
            id.Set(o->OBsha);
            StrBuf hex;
            id.Fmt(hex);
            // Git hashes the kind and the length along with the bytes, so equal ids mean that both
            // sides agree on the whole object.
            EXPECT_EQ(got.substr(0, 40), hex.Text());
            // The next commit of the same test finds its parent and the parent's trees here.
            DmPutRow(*dm, TBL_OBJECT, o);
            // Ends as the id of the last object handed out. Build compares it with CommitId, which
            // holds only if the commit comes after its trees.
            last = hex.Text();
        }
        return last;
    }
    // Returns the commit id, or a text starting with "load: " or "build: " on failure. Callers
    // therefore check for a size of 40 before using it.
    std::string Build(std::unique_ptr<DmSubmitGraphData> *keep = nullptr) {
        std::unique_ptr<DmSubmitGraphData> d;
        std::string rows = Load(4, true, &d);
        if (!d || rows.find("changed") == std::string::npos) return "load: " + rows;
        Error e;
        // This must run before Store, which drains the objects made here.
        d->BuildCommit(&e);
        if (e.Test()) return "build: " + ErrorText(e);
        std::string id = Store(*d);
        GraphSha c;
        d->CommitId(c);
        StrBuf hex;
        c.Fmt(hex);
        EXPECT_EQ(id, hex.Text());
        if (keep) *keep = std::move(d);
        return id;
    }
};

TEST_F(SubmitGraphCommit, RootCommitThenOneOnTheHead) {
    const GraphSha a = Blob("a", "alpha\n"), x = Blob("x", "#!/bin/sh\necho hi\n"), l = Blob("l", "a.txt");
    Open("a.txt", ActAdd, 5, 0, "alice", 0, a.bytes);
    Open("bin/x.sh", ActAdd, 5, 0x20000, "alice", 0, x.bytes);   // executable
    Open("link", ActAdd, 5, 0x40000, "alice", 0, l.bytes);       // symlink
    std::unique_ptr<DmSubmitGraphData> d;
    const std::string first = Build(&d);
    ASSERT_EQ(first.size(), 40u) << first;
    // The test moves the branch itself, so that fsck, log and ls-tree have a reference to start
    // from.
    RunShell(git + "update-ref refs/heads/main " + first);
    EXPECT_EQ(RunShell(git + "fsck --strict --no-dangling 2>&1"), 0) << ShellOutput(git + "fsck --strict");
    // The parent comes first in the format and is empty for a root commit, hence the leading
    // slash. The subject shows the description without its newline.
    EXPECT_EQ(ShellOutput(git + "log --format=%P/%an/%ae/%s main"), "/Alice Liddell/alice@example.com/the change\n");
    // The modes follow from the types given to Open: 0 becomes 100644, 0x20000 becomes 100755 and
    // 0x40000 becomes 120000.
    EXPECT_EQ(ShellOutput(git + "ls-tree -r main | awk '{print $1, $4}'"),
              "100644 a.txt\n100755 bin/x.sh\n120000 link\n");
    StrBuf ahex;
    a.Fmt(ahex);
    EXPECT_EQ(ShellOutput(git + "rev-parse main:a.txt"), std::string(ahex.Text()) + "\n");
    // The index rows name the files below the repository.
    Error e;
    d->AddToGraphIndex(7, &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    std::vector<std::string> names;
    for (const DmrGraphIndex &g : kit::TableRows<DmrGraphIndex>(*dm, TBL_GRAPHINDEX)) {
        EXPECT_EQ(g.GIid, 7);
        GraphSha c;
        d->CommitId(c);
        EXPECT_EQ(memcmp(g.GIcommitsha, c.bytes, 20), 0);
        names.push_back(g.GIname.Text());
    }
    // A name is what remains of the depot path after the repository: //gd/r/a.txt gives /a.txt,
    // with its slash.
    EXPECT_EQ(names, (std::vector<std::string>{"/a.txt", "/bin/x.sh", "/link"}));
    // The next Build replaces the argument bundle that this data reads through, so the data goes
    // first.
    d.reset();

    // The workspace synced to it: edit one file, delete another.
    Ref(RT_BRANCH, "refs/heads/main", 0);
    GraphSha head;
    head.FromHex(StrRef(first.c_str()));
    // Ref can only repeat one byte, so the real commit id needs rows of its own. Branch and have
    // reference must carry the same id, or the load is refused with the request to sync to the
    // head.
    DmrReference br;
    br.RFrepo = Repo;
    br.RFname = "refs/heads/main";
    br.RFtype = RT_BRANCH;
    memcpy(br.RFref, head.bytes, 20);
    DmPutRow(*dm, TBL_REF, &br);
    // Only name and type change; the repository and commit id stay from the branch row.
    br.RFname = "ws";
    br.RFtype = RT_HAVE;
    DmPutRow(*dm, TBL_REF, &br);
    // The next change of the workspace.
    AddChange(6, 0, "ws");
    DmrDesc desc;
    desc.DEkey = 6;
    desc.DEdesc = "second\n";
    DmPutRow(*dm, TBL_DESC, &desc);
    loadChange = 6;
    const GraphSha a2 = Blob("a2", "alpha two\n");
    Open("a.txt", ActEdit, 6, 0, "alice", 0, a2.bytes);
    Open("link", ActDelete, 6);
    const std::string second = Build();
    ASSERT_EQ(second.size(), 40u) << second;
    RunShell(git + "update-ref refs/heads/main " + second);
    EXPECT_EQ(RunShell(git + "fsck --strict --no-dangling 2>&1"), 0);
    EXPECT_EQ(ShellOutput(git + "rev-parse main^"), first + "\n");
    // bin/x.sh is not opened in the second change and must not be listed: it carries over from the
    // parent as it was.
    EXPECT_EQ(ShellOutput(git + "diff-tree -r --no-renames --name-status main^ main"), "M\ta.txt\nD\tlink\n");
}

// Only the have reference is written, none for the branch. The second commit must then take its
// parent and its files from the workspace's commit, so a.txt stays although only b.txt is opened.
TEST_F(SubmitGraphCommit, ABranchDeletedAfterTheSyncKeepsTheWorkspacesFiles) {
    const GraphSha a = Blob("a", "alpha\n"), b = Blob("b", "beta\n");
    Open("a.txt", ActAdd, 5, 0, "alice", 0, a.bytes);
    const std::string first = Build();
    ASSERT_EQ(first.size(), 40u) << first;
    // The workspace has the commit; its branch is gone.
    DmrReference have;
    have.RFrepo = Repo;
    have.RFname = "ws";
    have.RFtype = RT_HAVE;
    GraphSha id;
    id.FromHex(StrRef(first.c_str()));
    memcpy(have.RFref, id.bytes, 20);
    DmPutRow(*dm, TBL_REF, &have);
    AddChange(6, 0, "ws");
    DmrDesc desc;
    desc.DEkey = 6;
    desc.DEdesc = "again\n";
    DmPutRow(*dm, TBL_DESC, &desc);
    loadChange = 6;
    Open("b.txt", ActAdd, 6, 0, "alice", 0, b.bytes);
    const std::string second = Build();
    ASSERT_EQ(second.size(), 40u) << second;
    // The scratch repository gets its branch only now; the first commit was stored as a loose
    // object and is reached as the parent.
    RunShell(git + "update-ref refs/heads/main " + second);
    EXPECT_EQ(RunShell(git + "fsck --strict --no-dangling 2>&1"), 0);
    EXPECT_EQ(ShellOutput(git + "rev-parse main^"), first + "\n");
    EXPECT_EQ(ShellOutput(git + "ls-tree -r --name-only main"), "a.txt\nb.txt\n");
}

// The cases run in order on one row. It starts at 11; 22 differs and is taken over; 22 again
// equals the stored id and clears it to 00; 33 is then taken over.
TEST_F(SubmitGraphCommit, UpdateOrUnsetBlobSha1) {
    Open("a.txt", ActEdit, 5, 0, "alice", 0x11);
    std::unique_ptr<DmSubmitGraphData> d;
    Load(4, true, &d);
    DmrWorkingG w;
    w.WOdfile = "//gd/r/a.txt";
    struct Case {
        unsigned char given, want;
    } cases[] = {{0x22, 0x22}, {0x22, 0x00}, {0x33, 0x33}};
    for (const Case &c : cases) {
        memset(w.WObsha, c.given, 20);
        Error e;
        d->UpdateOrUnsetBlobSha1(w, &e);
        // The change is made in the loaded rows, so the cursor is set back and the first row read
        // again.
        d->SetCursor(0);
        EXPECT_EQ(d->NextRow()->work.WObsha[0], c.want) << (int)c.given;
    }
}

}   // namespace
