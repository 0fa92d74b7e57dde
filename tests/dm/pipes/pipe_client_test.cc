// The client-table pipes: the have and opened-file openers by mode and
// syntax, captured rows, resolve actions and split integration kinds; the
// rows of every client and every label for a set of files; lock, have and
// exclusive-open rows as opened-file rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/env.h"
#include "db/lockset.h"
#include "dm/pipes/dmpipeclient.h"
#include "dm/pipes/dmpiperev.h"
#include "dm/pipes/msgdmpipe.h"
#include "kit/errortext.h"
#include "schema/dbpipearray.h"
#include "schema/dbpipedb.h"
#include "schema/schemas.h"
#include "tests/dm/pipe_helper.h"

namespace {

using Lines = std::vector<std::string>;

// Selected columns of each row under the lock set's locks.
Lines Columns(PipeFixture &, DbLockSet &ls, DbPipe *p, std::vector<const char *> cols) {
    Error e;
    EXPECT_TRUE(ls.Lock(&e)) << ErrorText(e);
    return PipeColumns(p, cols);
}

// A have row of a file the view no longer maps there: //ws/a/old holds
// //depot/z/old.
class ClientRows : public ::testing::Test {
protected:
    // Client and depot paths agree for f1 and g but not for old, which sits under a on the client
    // and under z in the depot. An argument on a therefore selects different rows depending on
    // which of the two paths is compared.
    void SetUp() override {
        f.Have("//ws/a/f1", "//depot/a/f1", 1);
        f.Have("//ws/a/old", "//depot/z/old", 2);
        f.Have("//ws/b/g", "//depot/b/g", 1);
        f.Flush();
    }
    Lines Have(const char *arg, int mode) {
        auto b = f.Arg(arg);
        DbLockSet ls(f.dm->Env());
        return Columns(f, ls, DmOpenHavePipe(ls, *b, mode, 0), {"HAcfile", "HAdfile"});
    }
    PipeFixture f;
};

TEST_F(ClientRows, HaveRowsByModeAndSyntax) {
    // Everything is listed; //depot/b/... is not readable.
    f.Protect({"list //...", "write //depot/a/...", "write //depot/z/..."});
    const char *f1 = "//ws/a/f1 //depot/a/f1", *old = "//ws/a/old //depot/z/old", *g = "//ws/b/g //depot/b/g";
    // Take old under //depot/a/...: mode 0 drops it because //depot/z/old is outside the argument,
    // mode 1 takes it because //ws/a/old is within the argument on the client side, and mode 2
    // drops it again. With //ws/... mode 2 adds g, which mode 0 leaves out as listed but not
    // readable.
    struct Case {
        const char *arg;
        int mode;
        Lines want;
    } cases[] = {
        // Depot syntax: the depot path within the argument and readable.
        {"//depot/a/...", 0, {f1}},
        // Client syntax in mode 0: the protections only.
        {"//ws/a/...", 0, {f1, old}},
        {"//ws/...", 0, {f1, old}},
        // Mode 1: the depot path or the client path within the argument.
        {"//depot/a/...", 1, {f1, old}},
        // Mode 2: the depot path within the argument (in client syntax
        // every depot) and listed.
        // clang-format off
        {"//depot/a/...", 2, {f1}},
        {"//ws/...", 2, {f1, old, g}},
        {"//depot/...", 0, {f1, old}},
        // clang-format on
    };
    for (const Case &c : cases) EXPECT_EQ(Have(c.arg, c.mode), c.want) << c.arg << " mode " << c.mode;
}

TEST_F(ClientRows, EmptyResultsNameTheTable) {
    // No row lies under //depot/c/..., so both openers end empty for the same argument and only
    // the reason tells them apart.
    auto b = f.Arg("//depot/c/...");
    std::string reason;
    {
        DbLockSet ls(f.dm->Env());
        EXPECT_EQ(f.Rows(ls, DmOpenHavePipe(ls, *b, 0, 0), false, &reason, "//depot/c/..."), Lines{});
        EXPECT_EQ(reason, ReasonText(&MsgDmPipe::NotOnClient, "//depot/c/..."));
    }
    DbLockSet ls(f.dm->Env());
    EXPECT_EQ(f.Rows(ls, DmOpenWorkingPipe(ls, *b, 0, 0), false, &reason, "//depot/c/..."), Lines{});
    EXPECT_EQ(reason, ReasonText(&MsgDmPipe::NotOpened, "//depot/c/..."));
}

TEST_F(ClientRows, OpenedRowsAndResolveRows) {
    DmrWorking w;
    DmTestWorking(w, "ws", "//ws/a/f1", "//depot/a/f1");
    f.Put(TBL_WORKING, w);
    DmTestWorking(w, "ws", "//ws/b/g", "//depot/b/g");
    f.Put(TBL_WORKING, w);
    // Neither path of this row lies under //depot/a/... as written, so the match has to go by the
    // target's client path, //ws/a/f1. The source under //depot/x must not exclude it.
    DmrResolve r;
    r.RStfile.Set("//ws/a/f1");
    r.RSffile.Set("//depot/x/f1");
    f.Put(TBL_RESOLVE, r);
    f.Flush();
    auto b = f.Arg("//depot/a/...");
    {
        DbLockSet ls(f.dm->Env());
        EXPECT_EQ(Columns(f, ls, DmOpenWorkingPipe(ls, *b, 0, 0), {"WOcfile"}), Lines{"//ws/a/f1"});
    }
    DbLockSet ls(f.dm->Env());
    EXPECT_EQ(Columns(f, ls, DmOpenResolvePipe(ls, *b, 0), {"RStfile", "RSffile"}), Lines{"//ws/a/f1 //depot/x/f1"});
}

TEST_F(ClientRows, CapturedRowsAreServedFromMemory) {
    DbArray *rows = new DbArray(*GetSchemas().working);
    DmrWorking w;
    DmTestWorking(w, "ws", "//9/depot/b/g", "//depot/b/g");
    rows->New(&w);
    DmTestWorking(w, "ws", "//9/depot/a/f1", "//depot/a/f1");
    rows->New(&w);
    // The rows were added with b before a. Positioning depends on key order, so the array is
    // sorted on WOcfile, the order the pipe is opened with below.
    DbRecord byClient;
    byClient.SetOrder(*rows, "WOcfile");
    rows->Sort(byClient);
    DbLockSet ls(f.dm->Env());
    ls.SetCapture(TBL_WORKINGX, rows);
    DbPipe *p = DmOpenTablePipe(ls, TBL_WORKINGX, "WOcfile", 0);
    Error e;
    EXPECT_TRUE(p->InMemory(&e));
    DmrWorking key;
    // The key sorts after //9/depot/a/f1 and before //9/depot/b/g, so positioning skips the first
    // row and the read yields g alone.
    key.WOcfile.Set("//9/depot/b/");
    p->Position(&key);
    EXPECT_EQ(Columns(f, ls, p, {"WOdfile"}), Lines{"//depot/b/g"});
    // The capture is freed only after the pipe has been read to its end, since the pipe served its
    // rows from that array.
    ls.FreeCapture(TBL_WORKINGX);
    // Without a capture the table is read.
    DbPipe *t = DmOpenTablePipe(ls, TBL_WORKINGX, nullptr, 0);
    EXPECT_FALSE(t->InMemory(&e));
    delete t;
}

// --- Resolve actions and integration kinds ----------------------------------------------

TEST(ResolveAct, OneRowPerActionRecorded) {
    // The expected rows fit two bits per type t, at bits 2t and 2t+1. State 0 gives no row; 0x4 |
    // 0x100 sets the low bit for types 1 and 4, giving two rows with RSAres 0; 0x2000 is the high
    // bit of type 6, giving RSAres 1; 3 sets both bits of type 0 and also gives 1.
    DbArray rows(*GetSchemas().resolve);
    for (auto [file, state] : {std::pair{"//ws/none", 0}, std::pair{"//ws/content", 3},
                               std::pair{"//ws/two", 0x4 | 0x100}, std::pair{"//ws/charset", 0x2000}}) {
        DmrResolve r;
        r.RStfile.Set(file);
        r.RSstate = state;
        rows.New(&r);
    }
    auto *p = new DmPipeResolveAct(new DbPipeArray(&rows, DbPipeArray::Borrowed));
    EXPECT_EQ(PipeColumns(p, {"RStfile", "RSAtype", "RSAres"}),
              (Lines{"//ws/content 0 1", "//ws/two 1 0", "//ws/two 4 0", "//ws/charset 6 1"}));
}

TEST(ResolveHow, CombinedKindsSplitInTwo) {
    // A combined kind becomes two rows, 14 and 22 for HowMovedFromUndid, and INefrev 3 is repeated
    // in both. HowBranchFrom is a single kind and passes as one row.
    DbArray rows(*GetSchemas().integed);
    for (auto [file, how] : {std::pair{"//depot/a", HowMovedFromUndid}, std::pair{"//depot/b", HowBranchFrom},
                             std::pair{"//depot/c", HowMovedIntoUndone}}) {
        DmrInteged i;
        i.INtfile.Set(file);
        i.INffile.Set("//depot/src");
        i.INsfrev = 1;
        i.INefrev = 3;
        i.INhow = how;
        rows.New(&i);
    }
    auto *p = new DmPipeResolveHow(new DbPipeArray(&rows, DbPipeArray::Borrowed));
    EXPECT_EQ(PipeColumns(p, {"INtfile", "INhow", "INefrev"}),
              (Lines{"//depot/a 14 3", "//depot/a 22 3", "//depot/b 2 3", "//depot/c 15 3", "//depot/c 23 3"}));

    // Resolve rows keep the kind in RShow instead of INhow, so the same pipe has to split
    // whichever of the two columns its input has.
    DbArray resolves(*GetSchemas().resolve);
    DmrResolve r;
    r.RStfile.Set("//ws/a");
    r.RShow = HowMovedFromUndid;
    resolves.New(&r);
    auto *q = new DmPipeResolveHow(new DbPipeArray(&resolves, DbPipeArray::Borrowed));
    EXPECT_EQ(PipeColumns(q, {"RStfile", "RShow"}), (Lines{"//ws/a 14", "//ws/a 22"}));
}

// --- Every client, every label ----------------------------------------------------------------

class AllRows : public ::testing::Test {
protected:
    void SetUp() override {
        f.AddClient("ws2", "/home/ws2", {"//depot/b/... //ws2/b/..."});
        f.AddClient("ws3", "/home/ws3", {"//depot/c/... //ws3/c/..."});
        f.Have("//ws/a/f1", "//depot/a/f1", 1);
        f.Have("//ws/b/g", "//depot/b/g", 2);
        f.Have("//ws2/b/g", "//depot/b/g", 1);
        f.Have("//ws2/b/h", "//depot/b/h", 1);
        f.Have("//ws3/c/k", "//depot/c/k", 1);
        f.Flush();
        files.Insert("//depot/b/...", "");
    }
    PipeFixture f;
    ViewMap files;
};

TEST_F(AllRows, HaveRowsOfEveryClientWhoseViewCoversTheFiles) {
    auto b = f.Arg("//depot/...");
    DbLockSet ls(f.dm->Env());
    auto *p = new DmPipeAllClients(ls, *b, TBL_HAVE, &files, 0);
    // The pipe is read through a DbPipeShare so that p outlives the read and can still report its
    // count; it is then deleted by hand.
    EXPECT_EQ(Columns(f, ls, new DbPipeShare(p), {"HAcfile", "HArev"}),
              (Lines{"//ws/b/g 2", "//ws2/b/g 1", "//ws2/b/h 1"}));
    // ws3 is counted although its view maps only //depot/c/... and it adds no row, so this is not
    // a count of clients with results.
    EXPECT_EQ(p->ClientsVisited(), 3);
    delete p;
}

TEST_F(AllRows, OpenedRowsOfClientsHoldingLocks) {
    for (auto [client, locked] : {std::pair{"ws", 1}, std::pair{"ws2", 0}}) {
        DmrWorking w;
        std::string cfile = std::string("//") + client + "/b/g";
        DmTestWorking(w, client, cfile.c_str(), "//depot/b/g");
        w.WOislocked = locked;
        f.Put(TBL_WORKING, w);
        // Each opened row gets a lock row with the same client and flag, because the clients to
        // visit are found through their locks. With onlyLocked set, the flag of 0 keeps ws2 from
        // being visited at all, so the count falls from 2 to 1.
        DmrLocks l;
        l.LOdfile.Set("//depot/b/g");
        l.LOclient.Set(client);
        l.LOislocked = locked;
        f.Put(TBL_LOCKS, l);
    }
    f.Flush();
    auto b = f.Arg("//depot/...");
    for (int onlyLocked : {0, 1}) {
        DbLockSet ls(f.dm->Env());
        auto *p = new DmPipeAllClients(ls, *b, TBL_WORKING, &files, onlyLocked);
        Lines want = onlyLocked ? Lines{"//ws/b/g"} : Lines{"//ws/b/g", "//ws2/b/g"};
        EXPECT_EQ(Columns(f, ls, new DbPipeShare(p), {"WOcfile"}), want);
        // ws3 holds no lock on the files and is never visited.
        EXPECT_EQ(p->ClientsVisited(), onlyLocked ? 1 : 2);
        delete p;
    }
}

TEST_F(AllRows, LabelRowsOfEveryLabel) {
    f.AddLabel("rel");
    f.AddLabel("rel2");
    // Each label holds one file inside //depot/b/... and one outside, so the file filter has to
    // work within every label.
    f.Label("rel", "//depot/a/f1", 1);
    f.Label("rel", "//depot/b/g", 2);
    f.Label("rel2", "//depot/b/g", 1);
    f.Label("rel2", "//depot/c/k", 1);
    f.Flush();
    DbLockSet ls(f.dm->Env());
    EXPECT_EQ(Columns(f, ls, new DmPipeAllLabels(ls, f.dm.get(), &files), {"LAname", "LAfile", "LArev"}),
              (Lines{"rel //depot/b/g 2", "rel2 //depot/b/g 1"}));
}

// --- Other rows as opened-file rows ------------------------------------------------------

TEST(OpenedViews, LockRows) {
    DbArray rows(*GetSchemas().locks);
    DmrLocks l;
    l.LOdfile.Set("//depot/a");
    l.LOclient.Set("ws");
    l.LOuser.Set("bob");
    l.LOaction = ActDelete;
    l.LOislocked = 1;
    l.LOchange = 7;
    rows.New(&l);
    for (int table : {TBL_WORKING, TBL_WORKINGG}) {
        auto *p = new DmPipeLocksWorking(new DbPipeArray(&rows, DbPipeArray::Borrowed), table);
        EXPECT_EQ(p->Layout(), table == TBL_WORKING ? (const DbRecord *)GetSchemas().working
                                                    : (const DbRecord *)GetSchemas().workingG);
        // A lock row has no client path, so WOcfile stays empty and the expected string begins
        // with a space.
        EXPECT_EQ(PipeColumns(p, {"WOcfile", "WOdfile", "WOclient", "WOuser", "WOaction", "WOislocked", "WOchange"}),
                  (Lines{" //depot/a ws bob 2 1 7"}));
    }
}

TEST(OpenedViews, HaveRevisionsAsEdits) {
    PipeFixture f;
    DmrRev r;
    // REalazy is masked on its way to WOstatus: 0x83000001 comes out as 50331648, which is
    // 0x03000000, so the top and the lowest bit are dropped, while 0x05000000 comes out unchanged
    // as 83886080.
    for (auto [rev, traits, lazy] : {std::tuple{1, 11, 0x05000000}, std::tuple{2, 22, (int)0x83000001}}) {
        DmTestRev(r, "//depot/a/f", rev, rev == 1 ? A_ADD : A_EDIT, rev);
        r.REtraitlot = traits;
        r.REalazy = lazy;
        f.revs.push_back(r);
    }
    DmTestRev(r, "//depot/a/g", 1, A_ADD, 3);
    r.REtraitlot = 33;
    f.revs.push_back(r);
    f.Have("//ws/a/f", "//depot/a/f", 2);    // the head
    f.Have("//ws/a/f2", "//depot/a/f", 1);   // an older revision
    f.Have("//ws/a/g", "//depot/a/g", 4);    // a revision that is gone
    f.Flush();
    auto b = f.Arg("//depot/...");
    DbLockSet ls(f.dm->Env());
    auto *p = new DmPipeHaveRevWorking(ls, *b);
    // Each have row is joined to the exact revision held: f2 at #1 gets trait 11, not the head's
    // 22. g at #4 matches no revision, so its trait and status are 0, yet the row is still
    // returned with WOhrev 4.
    EXPECT_EQ(
        Columns(f, ls, p, {"WOcfile", "WOclient", "WOuser", "WOhrev", "WOaction", "WOtraitlot", "WOstatus", "WOsize"}),
        (Lines{"//ws/a/f ws alice 2 1 22 50331648 -1", "//ws/a/f2 ws alice 1 1 11 83886080 -1",
               "//ws/a/g ws alice 4 1 0 0 -1"}));
}

TEST(OpenedViews, ExclusiveOpens) {
    PipeFixture f;
    // The last argument is the id compared with the "s1" given to the pipe: here matches, there
    // differs, plain has none, and gone has no client record at all.
    f.AddClient("here", "/h", {}, "", 'c', "s1");
    f.AddClient("there", "/t", {}, "", 'c', "s2");
    f.AddClient("plain", "/p", {});
    DmrLocks l;
    l.LOdfile.Set("//depot/a");
    l.LOclient.Set("here");
    f.Put(TBL_LOCKS, l);
    f.Flush();
    DbArray rows(*GetSchemas().excl);
    for (auto [file, client] :
         {std::pair{"//depot/a", "here"}, std::pair{"//depot/b", "here"}, std::pair{"//depot/c", "there"},
          std::pair{"//depot/d", "gone"}, std::pair{"//depot/e", "plain"}}) {
        DmrExcl x;
        x.EXdfile.Set(file);
        x.EXclient.Set(client);
        x.EXuser.Set("bob");
        rows.New(&x);
    }
    for (int localWithoutId : {0, 1}) {
        DbLockSet ls(f.dm->Env());
        auto *p = new DmPipeExclWorking(ls, new DbPipeArray(&rows, DbPipeArray::Borrowed), StrRef("s1"), localWithoutId,
                                        TBL_WORKING);
        // For a local client WOislocked follows the locks table: a has a lock row and gives 1, b
        // has none and gives 0. Rows held elsewhere come out locked and virtual. plain has no id,
        // so localWithoutId decides its side.
        Lines want = {"//depot/a here 1 0", "//depot/b here 0 0", "//depot/c there 1 1", "//depot/d gone 1 1",
                      localWithoutId ? "//depot/e plain 0 0" : "//depot/e plain 1 1"};
        Lines got = Columns(f, ls, p, {"WOdfile", "WOclient", "WOislocked", "WOvirtual"});
        EXPECT_EQ(got, want) << localWithoutId;
    }
    DbLockSet ls(f.dm->Env());
    auto *p = new DmPipeExclWorking(ls, new DbPipeArray(&rows, DbPipeArray::Borrowed), StrRef("s1"), 0, TBL_WORKING);
    // For rows held elsewhere WOcfile carries the client's id instead of a path: s2 for there,
    // <unknown> when the client record is missing. plain counts as held elsewhere here too, but
    // has no id to show.
    EXPECT_EQ(Columns(f, ls, p, {"WOcfile"}), (Lines{"", "", "s2", "<unknown>", ""}));
}

}   // namespace
