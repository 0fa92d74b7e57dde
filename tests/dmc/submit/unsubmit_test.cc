// The unsubmit data procedure on tables written straight into a temporary
// server: the rewrite of a change into a shelf, every refusal (with the
// tables left as they were), path mode over several changes, preview, and
// a rewrite that fails half way.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "db/lockset.h"
#include "dmc/dvcs/dmunzip.h"
#include "dmc/submit/dmunsubmit.h"
#include "kit/errortext.h"
#include "map/viewmap.h"
#include "schema/schemas.h"
#include "tests/dm/dm16_helper.h"
#include "tests/dmc/rewrite_helper.h"

namespace {

constexpr DmAction Add = ActAdd, Edit = ActEdit, Delete = ActDelete, Branch = ActBranch, Purge = ActPurge,
                   MoveDelete = ActMoveDelete, MoveAdd = ActMoveAdd, Archive = ActArchive;

// Keeps each reported message as text, in the order reported, so tests can check both the wording
// and the sequence.
struct Collect : DmErrorReporter {
    void Report(Error *e) override { lines.push_back(ErrorText(*e)); }
    std::vector<std::string> lines;
};

// Tables the rewrite reads or writes, dumped row by row.
const std::vector<int> Dumped = {TBL_REV,     TBL_REVCX,    TBL_REVHX, TBL_REVDX,  TBL_REVSH,   TBL_WORKINGX,
                                 TBL_INTEGED, TBL_RESOLVEX, TBL_HAVE,  TBL_CHANGE, TBL_CHANGEX, TBL_CHANGEIDX,
                                 TBL_FIX,     TBL_FIXREV,   TBL_LABEL, TBL_DESC};

// A temporary server with the unsubmit calls on top. It is separate from the test fixture so that
// a test can make several independent servers in one run.
struct UnsubmitBed : RewriteBed {
    // a.c #1-#3 and x#1 from changes 1-3; change 105, created as 100,
    // edits a.c into #4 and branches b from x#1.
    void History() {
        for (int n = 1; n <= 3; n++) Change(n, n);
        File("//depot/a.c", 1, Add, 1);
        File("//depot/x", 1, Add, 1);
        File("//depot/a.c", 2, Edit, 2);
        File("//depot/a.c", 3, Edit, 3);
        // The second number is the one the change was created under, which the shelf must go back
        // to: 105 becomes 100.
        Change(105, 100);
        File("//depot/a.c", 4, Edit, 105);
        File("//depot/b", 1, Branch, 105);
        // Writes the branch record and its reverse, both under change 105, so both have to go with
        // the change.
        Integ("//depot/b", "//depot/x", 0, 1, 0, 1, HowBranchFrom, HowBranchInto, 105);
    }

    // Hides the base class's Dump, which is why the call needs the qualified name. Comparing two
    // results covers all the listed tables at once.
    std::map<int, std::vector<std::string>> Dump() { return RewriteBed::Dump(Dumped); }

    // Returns null when the argument bundle can't be made. Otherwise a refusal found while
    // preparing comes back in e beside a valid object, so callers must check both.
    std::unique_ptr<DmUnsubmitData> ByChange(int n, Error *e) {
        // Kept in the bed and not in a local, so the bundle is still there while the caller works
        // with the returned object.
        args = Bundle(PB_WRITE, e);
        if (e->Test()) return nullptr;
        return std::make_unique<DmUnsubmitData>(*args, dm.get(), services.get(), n, e);
    }
    // "unsubmit -c n": prepared and, when accepted, rewritten.
    std::string UnsubmitChange(int n, bool preview = false, int failAt = 0) {
        Error e;
        std::unique_ptr<DmUnsubmitData> u = ByChange(n, &e);
        // Messages up to E_INFO are not refusals, so the rewrite goes ahead in spite of them.
        if (u && e.GetSeverity() <= E_INFO) {
            u->failAtWrite = failAt;
            u->Unsubmit(preview, &reported, &e);
        }
        // An empty string means success, and information-level messages count as success too.
        return e.GetSeverity() > E_INFO ? ErrorText(e) : "";
    }
    // Unlike the change form, preparation and rewrite happen in one call here. With a remote map,
    // a change that can't be taken is reported and passed over instead of ending the call.
    std::string UnsubmitPath(const char *arg, bool preview = false, ViewMap *remote = nullptr) {
        Error e;
        args = Bundle(PB_WRITE, &e);
        DmUnsubmitData u(*args, dm.get(), services.get());
        u.UnsubmitPath(remote, StrRef(arg), preview, &reported, &e);
        return e.GetSeverity() > E_INFO ? ErrorText(e) : "";
    }

    Collect reported;
};

struct UnsubmitTest : ::testing::Test, UnsubmitBed {};

TEST_F(UnsubmitTest, ChangeBecomesShelfUnderItsFirstNumber) {
    History();
    Fix("job1", 105);
    // The fix for change 3 is there to show that only fixes of the unsubmitted change are
    // renumbered.
    Fix("job2", 3);
    AddClient("ws2", "/home/ws2", {"//depot/... //ws2/..."});
    // Of the three have rows, only this one must go: it is at the removed revision and belongs to
    // another client. The next is at a revision that stays, and the last belongs to the caller.
    Have("//ws2/a.c", "//depot/a.c", 4);
    Have("//ws2/x", "//depot/x", 1);
    Have("//ws/a.c", "//depot/a.c", 4);
    std::string jnl = Path("journal");
    Error je;
    // Opened after the setup, so the journal holds the rewrite without the rows that prepared it.
    dm->OpenJournal(jnl.c_str(), &je);
    ASSERT_FALSE(je.Test()) << ErrorText(je);

    ASSERT_EQ(UnsubmitChange(105), "");
    EXPECT_EQ(reported.lines, std::vector<std::string>{"Change 105 renamed as 100, unsubmitted and shelved."});

    Error e;
    DmrChange c;
    ASSERT_TRUE(dm->GetChange(100, c, 0, &e)) << ErrorText(e);
    EXPECT_EQ(c.CHstatus, 0x22);
    EXPECT_EQ(c.CHkey, 100);
    // The old number must no longer be found. Any error left by the failed lookup is cleared so
    // that e can be used again.
    EXPECT_FALSE(dm->GetChange(105, c, 0, &e));
    e.Clear();
    EXPECT_EQ(DmTableRows(*dm, TBL_CHANGEX).size(), 1u);

    // a.c#3 is the head again; b has no revision left.
    std::vector<std::string> revs = DmTableRows(*dm, TBL_REV);
    // The history made six revisions. Without a.c#4 and b#1 there remain a.c#1 to #3 and x#1.
    ASSERT_EQ(revs.size(), 4u);
    for (const std::string &r : revs) {
        EXPECT_EQ(r.find("//depot/a.c 4 "), std::string::npos) << r;
        EXPECT_EQ(r.find("//depot/b "), std::string::npos) << r;
    }
    std::vector<std::string> heads = DmTableRows(*dm, TBL_REVHX);
    // One head for a.c and one for x. A third would mean that b kept a head without having a
    // revision.
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_EQ(heads[0].rfind("//depot/a.c 3 ", 0), 0u) << heads[0];
    EXPECT_TRUE(DmTableRows(*dm, TBL_REVDX).empty());
    EXPECT_EQ(DmTableRows(*dm, TBL_REVCX).size(), 4u);

    // The shelf: opened rows of client "100" and shelved revisions at the
    // base the head falls back to.
    std::vector<std::string> work = DmTableRows(*dm, TBL_WORKINGX);
    ASSERT_EQ(work.size(), 2u);
    // The pair 3 3 is the base after a.c#4 is gone. For b nothing is left to be based on, so its
    // row below has 0 1.
    EXPECT_EQ(work[0].rfind("//100/depot/a.c //depot/a.c 100 alice 3 3 ", 0), 0u) << work[0];
    EXPECT_EQ(work[1].rfind("//100/depot/b //depot/b 100 alice 0 1 ", 0), 0u) << work[1];
    std::vector<std::string> shelved = DmTableRows(*dm, TBL_REVSH);
    ASSERT_EQ(shelved.size(), 2u);
    EXPECT_EQ(shelved[0].rfind("//depot/a.c 3 0 1 100 ", 0), 0u) << shelved[0];
    EXPECT_EQ(shelved[1].rfind("//depot/b 0 0 3 100 ", 0), 0u) << shelved[1];

    // Both branch records go; the shelf keeps the branch as resolved.
    EXPECT_TRUE(DmTableRows(*dm, TBL_INTEGED).empty());
    // The source range of the branch, 0 to 1 of x, is carried over from the integration record, so
    // the shelf still knows where b came from.
    EXPECT_EQ(DmTableRows(*dm, TBL_RESOLVEX),
              std::vector<std::string>{"//100/depot/b //depot/x 0 1 -1 0 2 2 //depot/x 1"});

    // Fixes follow the number; another client's have row at the removed
    // revision goes, its other rows and the caller's own stay.
    std::vector<std::string> fixes = DmTableRows(*dm, TBL_FIXREV);
    ASSERT_EQ(fixes.size(), 2u);
    EXPECT_EQ(fixes[0].rfind("job1 100 ", 0), 0u) << fixes[0];
    EXPECT_EQ(fixes[1].rfind("job2 3 ", 0), 0u) << fixes[1];
    EXPECT_EQ(DmTableRows(*dm, TBL_FIX).size(), 2u);
    std::vector<std::string> haves = DmTableRows(*dm, TBL_HAVE);
    ASSERT_EQ(haves.size(), 2u);
    EXPECT_EQ(haves[0].rfind("//ws/a.c //depot/a.c 4", 0), 0u) << haves[0];
    EXPECT_EQ(haves[1].rfind("//ws2/x //depot/x 1", 0), 0u) << haves[1];

    // The journal holds the rewrite in the order made.
    dm->JournalFlush(&e);
    std::string text = DmFileText(jnl);
    // For each file the revision goes first, then its index rows, the replacement head and the
    // shelf rows. The change and fix rows come after both files.
    const char *const order[] = {"@dv@ 9 @db.rev@ @//depot/a.c@ 4 ",
                                 "@dv@ 0 @db.revcx@ 105 @//depot/a.c@ 4 ",
                                 "@dv@ 9 @db.revhx@ @//depot/a.c@ 4 ",
                                 "@pv@ 9 @db.revhx@ @//depot/a.c@ 3 ",
                                 "@pv@ 5 @db.workingx@ @//100/depot/a.c@ ",
                                 "@pv@ 9 @db.revsh@ @//depot/a.c@ 3 ",
                                 "@dv@ 9 @db.rev@ @//depot/b@ 1 ",
                                 "@dv@ 0 @db.integed@ @//depot/b@ @//depot/x@ ",
                                 "@dv@ 0 @db.integed@ @//depot/x@ @//depot/b@ ",
                                 "@pv@ 0 @db.resolvex@ @//100/depot/b@ ",
                                 "@dv@ 0 @db.have@ @//ws2/a.c@ ",
                                 "@pv@ 4 @db.change@ 100 ",
                                 "@dv@ 4 @db.change@ 105 ",
                                 "@pv@ 0 @db.fixrev@ @job1@ 100 "};
    // Only moves forward, so an entry that is in the journal but too early isn't found and the
    // test fails.
    size_t at = 0;
    for (const char *o : order) {
        // Versions of the rows are the journal's business: match the rest.
        std::string want(o);
        // Splits an entry around its version number. "@dv@ 9 @db.rev@ @//depot/a.c@ 4 " gives the
        // tail from "@db.rev@" on and the four-character head "@dv@".
        size_t table = want.find("@db.");
        std::string tail = want.substr(table);
        std::string head = want.substr(0, 4);
        size_t p = at;
        for (;;) {
            p = text.find(tail, p);
            // A hit counts only if its journal line starts with the same operation. On the first
            // line rfind returns npos, and adding 1 wraps to 0, the start of the text. Otherwise
            // the search goes on one character further, since a delete and a put can share a tail.
            if (p == std::string::npos || text.compare(text.rfind('\n', p) + 1, 4, head) == 0) break;
            p++;
        }
        ASSERT_NE(p, std::string::npos) << o << "\n" << text;
        at = p;
    }
}

// Every refusal, each on its own history; none changes a table.
TEST_F(UnsubmitTest, RefusalsLeaveTablesAlone) {
    // The setup lambdas capture nothing, so they convert to plain function pointers and get the
    // bed as their argument. The text is the whole message expected, not a part of it.
    struct Case {
        const char *name;
        void (*setup)(UnsubmitBed &);
        int change;
        const char *text;
    } cases[] = {
        {"pending", [](UnsubmitBed &t) { t.Change(7, 7, "alice", "ws", 0); }, 7,
         "Cannot unsubmit change 7 because it is not a submitted change."},
        {"other user", [](UnsubmitBed &t) { t.Change(5, 5, "bob"); }, 5,
         "Cannot unsubmit change 5 because it was submitted by another user."},
        {"other client", [](UnsubmitBed &t) { t.Change(5, 5, "alice", "ws9"); }, 5,
         "Cannot unsubmit change 5 because it was submitted by another client."},
        {"empty", [](UnsubmitBed &t) { t.Change(5, 5); }, 5, "Cannot unsubmit change 5 because it is an empty change."},
        {"not at head",
         [](UnsubmitBed &t) {
             t.Change(5, 5);
             t.Change(6, 6);
             t.File("//depot/a.c", 1, Add, 5);
             // Change 6 puts #2 on top of change 5's #1. Taking out #1 would leave a gap below the
             // head.
             t.File("//depot/a.c", 2, Edit, 6);
         },
         5, "Cannot unsubmit //depot/a.c#1 because the head revision is #2"},
        {"opened",
         [](UnsubmitBed &t) {
             t.Change(5, 5);
             t.File("//depot/a.c", 1, Add, 5);
             // A lock row is enough to count as opened; no working row is written.
             t.Lock("//depot/a.c", "ws2", "bob");
         },
         5, "Cannot unsubmit //depot/a.c#1 because it is currently opened by ws2"},
        {"attributes",
         [](UnsubmitBed &t) {
             t.Change(5, 5);
             DmrRev r = t.File("//depot/a.c", 1, Add, 5);
             // File has already written the row, so it is put again with a nonzero trait number.
             r.REtraitlot = 3;
             DmPutRow(*t.dm, TBL_REV, &r);
         },
         5, "Cannot unsubmit //depot/a.c#1 because it has associated attributes."},
        {"purged",
         [](UnsubmitBed &t) {
             t.Change(5, 5);
             t.File("//depot/a.c", 1, Purge, 5);
         },
         5, "Cannot unsubmit //depot/a.c#1 - purge has occurred."},
        {"archived",
         [](UnsubmitBed &t) {
             t.Change(5, 5);
             t.File("//depot/a.c", 1, Archive, 5);
         },
         5, "Cannot unsubmit //depot/a.c#1 - archive has occurred."},
        {"task stream",
         [](UnsubmitBed &t) {
             t.AddDepot("st", 3);
             DmrStream s;
             // The file below lies under this stream's path, which is what ties the revision to
             // the task stream.
             s.STstream.Set("//st/task1");
             s.STtype = 4;
             DmPutRow(*t.dm, TBL_STREAM, &s);
             t.Start("ws", "/home/ws");
             t.Change(5, 5);
             t.File("//st/task1/a.c", 1, Add, 5);
         },
         5, "Cannot unsubmit //st/task1/a.c#1 - it is in an active task stream."},
        {"integrated elsewhere",
         [](UnsubmitBed &t) {
             t.Change(5, 5);
             t.Change(6, 6);
             t.File("//depot/a.c", 1, Add, 5);
             t.File("//depot/c", 1, Branch, 6);
             // The record belongs to change 6, outside the change being unsubmitted, so its
             // removal would take away history that another change relies on.
             t.Integ("//depot/c", "//depot/a.c", 0, 1, 0, 1, HowBranchFrom, HowBranchInto, 6);
         },
         5, "Cannot unsubmit change 5 because //depot/a.c#1 has been integrated elsewhere."},
        {"reverse record missing",
         [](UnsubmitBed &t) {
             t.Change(5, 5);
             // This revision belongs to change 4, which leaves b as the only file of change 5.
             t.File("//depot/x", 1, Add, 4);
             t.File("//depot/b", 1, Branch, 5);
             // The final false leaves the reverse record out. The rewrite removes both sides
             // together, so a missing side is a refusal.
             t.Integ("//depot/b", "//depot/x", 0, 1, 0, 1, HowBranchFrom, HowBranchInto, 5, false);
         },
         5, "Integration record mismatch."},
        {"labelled",
         [](UnsubmitBed &t) {
             t.Change(5, 5);
             t.File("//depot/a.c", 1, Add, 5);
             t.AddLabel("rel", "", {"//depot/..."});
             DmrLabel l;
             l.LAname.Set("rel");
             l.LAfile.Set("//depot/a.c");
             // The label holds exactly the revision that would disappear.
             l.LArev = 1;
             DmPutRow(*t.dm, TBL_LABEL, &l);
         },
         5, "Cannot unsubmit //depot/a.c#1 because label rel holds it."},
        {"no permission",
         [](UnsubmitBed &t) {
             // The second line takes the secret directory back out of the write access granted by
             // the first.
             t.Protect({"write //...", "write -//depot/secret/..."});
             t.Start("ws", "/home/ws");
             t.Change(5, 5);
             t.File("//depot/secret/a.c", 1, Add, 5);
         },
         5, "No permission for operation on file(s)."},
    };
    for (const Case &c : cases) {
        UnsubmitBed t;
        c.setup(t);
        // Taken after the setup, so the comparison below sees only what the refused call did.
        auto before = t.Dump();
        EXPECT_EQ(t.UnsubmitChange(c.change), c.text) << c.name;
        // A refusal comes back through the error alone; the reporter must not have announced a
        // shelf.
        EXPECT_TRUE(t.reported.lines.empty()) << c.name;
        EXPECT_EQ(t.Dump(), before) << c.name;
    }
}

// A move pair comes back as two shelved rows naming each other; the
// move/add's base is the old path's head that comes back. A move half
// alone is refused before anything is written.
TEST_F(UnsubmitTest, MovePairAndMoveHalf) {
    Change(1, 1);
    File("//depot/old.c", 1, Add, 1);
    Change(5, 5);
    File("//depot/old.c", 2, MoveDelete, 5);
    File("//depot/new.c", 1, MoveAdd, 5);
    // The record links the two halves, whose move kinds the shelf needs in order to name each
    // file's partner.
    Integ("//depot/new.c", "//depot/old.c", 0, 1, 0, 1, HowMovedFrom, HowMovedInto, 5);
    ASSERT_EQ(UnsubmitChange(5), "");
    std::vector<std::string> work = DmTableRows(*dm, TBL_WORKINGX);
    ASSERT_EQ(work.size(), 2u);
    // The base 1 1 is old.c#1. new.c has no earlier revision of its own, so a plain add would have
    // had 0 1 here.
    EXPECT_EQ(work[0].rfind("//5/depot/new.c //depot/new.c 5 alice 1 1 ", 0), 0u) << work[0];
    EXPECT_NE(work[0].find(" //depot/old.c "), std::string::npos) << work[0];
    EXPECT_EQ(work[1].rfind("//5/depot/old.c //depot/old.c 5 alice 1 1 ", 0), 0u) << work[1];
    EXPECT_NE(work[1].find(" //depot/new.c "), std::string::npos) << work[1];
    std::vector<std::string> heads = DmTableRows(*dm, TBL_REVHX);
    // old.c#1 is the head again after its move/delete goes, and new.c must not keep one.
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].rfind("//depot/old.c 1 ", 0), 0u);
    EXPECT_TRUE(DmTableRows(*dm, TBL_REVDX).empty());

    UnsubmitBed half;
    half.Change(1, 1);
    half.File("//depot/old.c", 1, Add, 1);
    half.Change(5, 5);
    // Only the adding half exists, with no deleted partner in the change and no integration
    // record.
    half.File("//depot/new.c", 1, MoveAdd, 5);
    auto before = half.Dump();
    EXPECT_EQ(half.UnsubmitChange(5), "Mismatched move on client!\n//depot/new.c - needs fromfile ");
    EXPECT_EQ(half.Dump(), before);
}

// A delete brings back the revision before it; an add leaves no head.
TEST_F(UnsubmitTest, DeleteAndAddHeads) {
    Change(1, 1);
    File("//depot/d.c", 1, Add, 1);
    // Change 1 leaves d.c deleted at #2 and change 5 adds it again as #3, so unsubmitting must put
    // #2 back in the delete index and not among the live heads.
    File("//depot/d.c", 2, Delete, 1);
    Change(5, 5);
    File("//depot/d.c", 3, Add, 5);
    File("//depot/gone.c", 1, Add, 1);
    File("//depot/gone.c", 2, Delete, 5);
    File("//depot/new.c", 1, Add, 5);
    ASSERT_EQ(UnsubmitChange(5), "");
    // The change was created as 5 and is still 5, so the message has no "renamed" part, unlike the
    // one for 105.
    EXPECT_EQ(reported.lines, std::vector<std::string>{"Change 5 unsubmitted and shelved."});
    std::vector<std::string> heads = DmTableRows(*dm, TBL_REVHX), dels = DmTableRows(*dm, TBL_REVDX);
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].rfind("//depot/gone.c 1 ", 0), 0u) << heads[0];
    ASSERT_EQ(dels.size(), 1u);
    EXPECT_EQ(dels[0].rfind("//depot/d.c 2 ", 0), 0u) << dels[0];
    std::vector<std::string> work = DmTableRows(*dm, TBL_WORKINGX);
    // Rows come in path order: d.c, gone.c, new.c. The last has no earlier revision, hence base 0.
    ASSERT_EQ(work.size(), 3u);
    EXPECT_EQ(work[2].rfind("//5/depot/new.c //depot/new.c 5 alice 0 1 ", 0), 0u) << work[2];
}

// A table failure at any write of the rewrite takes back the writes made:
// the tables end as they began, and the change stays submitted.
TEST_F(UnsubmitTest, FailedWriteLeavesEverythingAsItWas) {
    History();
    Fix("job1", 105);
    AddClient("ws2", "/home/ws2", {"//depot/... //ws2/..."});
    Have("//ws2/a.c", "//depot/a.c", 4);
    // This bed is never rewritten. It only supplies the expected tables, so its setup must stay
    // the same as that of the beds in the loop.
    auto before = Dump();
    int writes = 0;
    // Fails write 1, then 2, and so on, each on a new server, until the number is past the last
    // write and the rewrite succeeds. The loop has no other end.
    for (int failAt = 1;; failAt++) {
        UnsubmitBed t;
        t.History();
        t.Fix("job1", 105);
        t.AddClient("ws2", "/home/ws2", {"//depot/... //ws2/..."});
        t.Have("//ws2/a.c", "//depot/a.c", 4);
        std::string text = t.UnsubmitChange(105, false, failAt);
        if (text.empty()) break;
        EXPECT_EQ(text, "write failed (injected)") << failAt;
        EXPECT_EQ(t.Dump(), before) << failAt;
        EXPECT_TRUE(t.reported.lines.empty());
        // Remembers the highest write that failed. Had no failure been injected, the first round
        // would succeed and leave 0, which the check after the loop catches.
        writes = failAt;
    }
    // Every write of the rewrite was tried: revisions, index rows, shelf
    // rows, integration and resolve rows, the have row, the change, fixes.
    EXPECT_GE(writes, 17);
}

// Path mode: both changes of one file go, the newer first, and both
// shelves are based on the head left after both.
TEST_F(UnsubmitTest, PathTakesEveryChangeNewestFirst) {
    for (int n = 1; n <= 3; n++) {
        Change(n, n);
        File("//depot/a.c", n, n == 1 ? Add : Edit, n);
    }
    Change(5, 5);
    File("//depot/a.c", 4, Edit, 5);
    Change(6, 6);
    File("//depot/a.c", 5, Edit, 6);
    File("//depot/b.c", 1, Add, 6);

    // Preview reports both and writes nothing: the files are byte for byte
    // as they were, the journal too.
    std::string jnl = Path("journal");
    Error je;
    dm->OpenJournal(jnl.c_str(), &je);
    dm->JournalFlush(&je);
    {
        DbLockSet all(dm->Env());
        all.LockAll(DbLockSet::READ, &je);
    }
    ASSERT_FALSE(je.Test()) << ErrorText(je);
    auto files = Files();
    EXPECT_EQ(UnsubmitPath("//depot/...@5,@6", true), "");
    std::vector<std::string> both = {"Change 6 unsubmitted and shelved.", "Change 5 unsubmitted and shelved."};
    EXPECT_EQ(reported.lines, both);
    dm->JournalFlush(&je);
    // A file that appeared during the preview would be compared with an empty entry, so any bytes
    // in it fail the test.
    for (const auto &[name, bytes] : Files()) EXPECT_TRUE(files[name] == bytes) << name;

    // The preview's lines are dropped, or the real run's would be added after them.
    reported.lines.clear();
    // The path names only a.c, yet b.c from change 6 is shelved as well: a matching revision
    // selects its whole change.
    EXPECT_EQ(UnsubmitPath("//depot/a.c#4,#5"), "");
    EXPECT_EQ(reported.lines, both);
    std::vector<std::string> work = DmTableRows(*dm, TBL_WORKINGX);
    ASSERT_EQ(work.size(), 3u);
    EXPECT_EQ(work[0].rfind("//5/depot/a.c //depot/a.c 5 alice 3 3 ", 0), 0u) << work[0];
    // Change 6 edited a.c on top of #4, but #4 goes too, so its shelf is based on #3 like that of
    // change 5.
    EXPECT_EQ(work[1].rfind("//6/depot/a.c //depot/a.c 6 alice 3 3 ", 0), 0u) << work[1];
    EXPECT_EQ(work[2].rfind("//6/depot/b.c //depot/b.c 6 alice 0 1 ", 0), 0u) << work[2];
    std::vector<std::string> heads = DmTableRows(*dm, TBL_REVHX);
    // b.c had one revision only, so a.c is the one file left with a head.
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].rfind("//depot/a.c 3 ", 0), 0u) << heads[0];
}

TEST_F(UnsubmitTest, PathWithAnotherUsersChange) {
    Change(1, 1);
    File("//depot/a.c", 1, Add, 1);
    Change(5, 5);
    File("//depot/a.c", 2, Edit, 5);
    Change(6, 6, "bob");
    File("//depot/b.c", 1, Add, 6);
    auto before = Dump();
    // The path also covers alice's changes 1 and 5. One change that can't be taken refuses the
    // whole call, and these two stay as well.
    EXPECT_EQ(UnsubmitPath("//depot/..."), "Cannot unsubmit change 6 because it was submitted by another user.");
    EXPECT_EQ(Dump(), before);
    EXPECT_TRUE(reported.lines.empty());

    // Under a remote's view the change is reported and skipped.
    ViewMap remote;
    remote.Insert(StrRef("//depot/..."), StrRef("//depot/..."));
    // The range keeps change 1 out. The result is empty although bob's change was passed over,
    // because that message goes to the reporter and not into the error.
    EXPECT_EQ(UnsubmitPath("//depot/...@5,@6", false, &remote), "");
    EXPECT_EQ(reported.lines,
              (std::vector<std::string>{"Cannot unsubmit change 6 because it was submitted by another user.",
                                        "Change 5 unsubmitted and shelved."}));
    Error e;
    DmrChange c;
    // The change that was skipped can still be found under its own number, with its status
    // unchanged.
    ASSERT_TRUE(dm->GetChange(6, c, 0, &e));
    EXPECT_EQ(c.CHstatus, 1);
}

TEST_F(UnsubmitTest, PathRefusals) {
    // A revision above the set's, from a change outside it.
    Change(1, 1);
    File("//depot/a.c", 1, Add, 1);
    Change(5, 5);
    File("//depot/a.c", 2, Edit, 5);
    File("//depot/b.c", 1, Add, 5);
    Change(6, 6);
    File("//depot/a.c", 3, Edit, 6);
    auto before = Dump();
    // The path matches b.c only, but change 5 also made a.c#2, which lies under #3 from change 6.
    // The check therefore covers files the path doesn't name.
    EXPECT_EQ(UnsubmitPath("//depot/b.c"), "Cannot unsubmit //depot/a.c#2 because the head revision is #3");
    EXPECT_EQ(UnsubmitPath("//depot/none/..."),
              "No changes were found matching //depot/none/... that could be unsubmitted.");
    // One comparison covers both refusals above.
    EXPECT_EQ(Dump(), before);
    // With the integrating change in the set, the record is no refusal.
    UnsubmitBed t;
    t.Change(5, 5);
    t.File("//depot/a.c", 1, Add, 5);
    t.Change(6, 6);
    t.File("//depot/c", 1, Branch, 6);
    t.Integ("//depot/c", "//depot/a.c", 0, 1, 0, 1, HowBranchFrom, HowBranchInto, 6);
    // This path selects change 5 alone, so the record from change 6 still blocks it. The wider
    // path below takes both changes, and the same record no longer counts as use elsewhere.
    EXPECT_EQ(t.UnsubmitPath("//depot/a.c"),
              "Cannot unsubmit change 5 because //depot/a.c#1 has been integrated elsewhere.");
    EXPECT_EQ(t.UnsubmitPath("//depot/..."), "");
    EXPECT_TRUE(DmTableRows(*t.dm, TBL_INTEGED).empty());
    // The branch of c lives on as a single resolve row in the shelf of change 6; a.c was added and
    // has nothing to resolve.
    EXPECT_EQ(DmTableRows(*t.dm, TBL_RESOLVEX).size(), 1u);
}

}   // namespace
