// The file status query over rows written straight into the tables: the
// lock and resolve passes, the sort and the limit, the description, and
// the client's entity lock around the snapshot of its rows.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dm/dm.h"
#include "dm/dmfileargs.h"
#include "dmc/reports/dmfstat.h"
#include "kit/errortext.h"
#include "kit/tablerows.h"
#include "schema/schemas.h"
#include "tests/dm/dm16_helper.h"
#include "tests/dmc/submit_helper.h"

namespace {

// Counts the entity locks taken and given back; can refuse them.
struct CountingLocks : EntityLocks {
    int locked = 0, unlocked = 0;
    bool refuse = false;
    void Lock(const StrPtr &kind, const StrPtr &, int exclusive, Error *e) override {
        EXPECT_EQ(kind, StrRef("clientEntity"));
        EXPECT_EQ(exclusive, 0);
        if (refuse) {
            e->Set(E_FAILED, "refused");
            return;
        }
        locked++;
    }
    void Unlock(const StrPtr &, const StrPtr &, int, Error *) override { unlocked++; }
};

struct FstatQueryFixture : ::testing::Test, SubmitFixture {
    std::unique_ptr<DmFstatData> Query(const char *arg, DmFstatQuery q, Error *e, bool passes = true) {
        args = Bundle(PB_LIST, e);
        if (e->Test()) return nullptr;
        StrRef text(arg);
        args->SetArg(&text, 11, e);
        if (e->Test()) return nullptr;
        q.clientExists = true;
        auto fd = std::make_unique<DmFstatData>(*args, q, e);
        if (passes && !e->Test()) fd->ReadLocks(*args, e);
        if (passes && !e->Test()) fd->ReadResolves(*args, false, 0, true, e);
        return fd;
    }
    void LockRow(const char *dfile, const char *client, int locked) {
        DmrLocks l;
        l.LOdfile.Set(dfile);
        l.LOclient.Set(client);
        l.LOuser.Set("bob");
        l.LOaction = ActEdit;
        l.LOislocked = locked;
        l.LOchange = 4;
        DmPutRow(*dm, dm->LocksTable(), &l);
    }
    // The files handed out, with their lock rows' clients.
    static std::string Listing(DmFstatData &fd, bool resolvedOnly = false) {
        std::string out;
        Error e;
        while (const DmpFstatResult *r = fd.Next(resolvedOnly, false, &e)) {
            out += std::string(out.empty() ? "" : " ") + (r->REdfile.Text() + 8);
            while (const DmrLocks *l = fd.NextLock()) out += std::string(":") + l->LOclient.Text();
        }
        return out;
    }
};

TEST_F(FstatQueryFixture, LockState) {
    struct Case {
        const char *name;
        std::vector<std::pair<const char *, int>> locks;   // client, lock bit
        int state;
        std::string listing;
    } cases[] = {
        {"ours locked, other open", {{"ws", 1}, {"other", 0}}, 1, "f0.c:other"},
        {"other locked", {{"other", 1}}, 2, "f1.c:other"},
        {"other open, no lock bit", {{"other", 0}}, 0, "f2.c:other"},
        {"ours without the lock bit is skipped", {{"ws", 0}}, 0, "f3.c"},
    };
    int n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const std::string file = "//depot/f" + std::to_string(n++) + ".c";
        Rev(file.c_str(), 1, ActAdd);
        Open(file.c_str(), ActEdit, 1);
        for (const auto &[client, bit] : k.locks) LockRow(file.c_str(), client, bit);
        Error e;
        auto fd = Query(file.c_str(), {}, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        ASSERT_EQ(fd->Count(), 1);
        EXPECT_EQ(fd->Row(0)->lockState, k.state);
        EXPECT_EQ(Listing(*fd), k.listing);
    }
}

TEST_F(FstatQueryFixture, ResolveCounts) {
    Rev("//depot/a.c", 1, ActAdd);
    Rev("//depot/b.c", 1, ActAdd);
    Rev("//depot/s.c", 1, ActAdd);
    Open("//depot/a.c", ActInteg, 1);
    Open("//depot/b.c", ActInteg, 1);
    // a.c: one content-resolved record by merge, one unresolved, one with
    // no end revision (ignored).
    Resolved("//depot/a.c", "//depot/s.c", 0, 1, HowMergeFrom, 2);
    Resolved("//depot/a.c", "//depot/t.c", 1, 1, HowMergeFrom, 1);
    Resolved("//depot/a.c", "//depot/u.c", 0, 0, HowMergeFrom, 2);
    // b.c: unresolved only.
    Resolved("//depot/b.c", "//depot/s.c", 0, 1, HowMergeFrom, 1);
    Error e;
    auto fd = Query("//depot/...", {}, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    ASSERT_EQ(fd->Count(), 3);
    const DmpFstatResult &a = *fd->Row(0), &b = *fd->Row(1);
    EXPECT_EQ(a.resolvedCount, 1);
    EXPECT_EQ(a.unresolvedCount, 1);
    EXPECT_EQ(a.reresolvableCount, 1);
    EXPECT_EQ(a.resolveEnd - a.resolveFirst, 2);
    EXPECT_EQ(b.resolvedCount, 0);
    EXPECT_EQ(b.unresolvedCount, 1);
    // -Rr: files whose every record is unresolved (and files not opened)
    // are skipped.
    EXPECT_EQ(Listing(*fd, true), "a.c");
}

// Sorting moves each row's lock and lazy-copy ranges with it.
TEST_F(FstatQueryFixture, SortMovesRangesWithTheRows) {
    Rev("//depot/a.c", 1, ActAdd);
    Rev("//depot/b.c", 1, ActAdd);
    Rev("//depot/c.c", 1, ActAdd);
    LockRow("//depot/a.c", "one", 0);
    LockRow("//depot/c.c", "three", 1);
    Error e;
    auto fd = Query("//depot/...", {}, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(Listing(*fd), "a.c:one b.c c.c:three");
    fd->Rewind();
    fd->Sort("REdfile=d", 0);
    EXPECT_EQ(Listing(*fd), "c.c:three b.c a.c:one");
}

// A result limit with a letter sort hands out the first rows of the
// sorted order; a file not in the depot sorts as size -1.
TEST_F(FstatQueryFixture, LimitAfterLetterSort) {
    Rev("//depot/a.c", 1, ActAdd);   // size 101
    Rev("//depot/b.c", 1, ActAdd);
    Rev("//depot/b.c", 2, ActEdit);   // size 102
    Rev("//depot/c.c", 1, ActAdd);
    Rev("//depot/c.c", 2, ActEdit);
    Rev("//depot/c.c", 3, ActEdit);   // size 103
    Open("//depot/n.c", ActAdd, 0);
    DmFstatQuery q;
    q.sort = DmFstatLetterSort('s', 1);
    q.limit = 2;
    Error e;
    auto fd = Query("//depot/...", q, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    fd->Sort(q.sort->spec, 0);
    EXPECT_EQ(Listing(*fd), "c.c b.c");
    q.sort = DmFstatLetterSort('s', 0);
    q.limit = 0;
    fd = Query("//depot/...", q, &e);
    fd->Sort(q.sort->spec, 0);
    EXPECT_EQ(Listing(*fd), "n.c a.c b.c c.c");
    EXPECT_EQ(fd->Row(0)->REsize, -1);
}

TEST_F(FstatQueryFixture, Description) {
    AddChange(7, 1);
    DmrDesc d;
    d.DEkey = 7;
    d.DEdesc.Set("seven\n");
    DmrChange ch;
    Error e;
    ASSERT_GT(dm->GetChange(7, ch, 0, &e), 0);
    ch.CHuser.Set("bob");
    ch.CHroot.Set("//secret/...");
    dm->PutChange(ch, &d, &e);
    Rev("//depot/a.c", 1, ActAdd, 0, nullptr, nullptr, 0, 7);
    auto fd = Query("//depot/a.c", {}, &e);
    StrBuf out;
    // Nothing handed out yet: no description.
    EXPECT_EQ(fd->GetDescription(7, out, &e), nullptr);
    ASSERT_TRUE(fd->Next(false, false, &e));
    const StrPtr *text = fd->GetDescription(7, out, &e);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, StrRef("seven\n"));
    // Another user's restricted change, outside what the caller may see.
    ch.CHstatus |= 0x04;
    dm->PutChange(ch, &d, &e);
    Protect({"write //depot/..."});
    Start("ws", "/home/ws");
    fd = Query("//depot/a.c", {}, &e);
    ASSERT_TRUE(fd->Next(false, false, &e));
    text = fd->GetDescription(7, out, &e);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, StrRef("<description: restricted, no permission to view>\n"));
}

// The client's rows are read under its shared entity lock, which goes on
// every way out; a refused lock ends the query with nothing read.
TEST_F(FstatQueryFixture, ClientEntityLock) {
    Rev("//depot/a.c", 1, ActAdd);
    CountingLocks locks;
    DmFstatQuery q;
    q.locks = &locks;
    Error e;
    auto fd = Query("//depot/a.c", q, &e, false);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(locks.locked, 1);
    EXPECT_EQ(locks.unlocked, 1);
    // A limit that trips while the result rows are made.
    caller.maxResults = 1;
    for (int i = 0; i < 12; i++) Rev(("//depot/m" + std::to_string(i) + ".c").c_str(), 1, ActAdd);
    fd = Query("//depot/...", q, &e, false);
    EXPECT_TRUE(e.Test());
    EXPECT_EQ(locks.locked, 2);
    EXPECT_EQ(locks.unlocked, 2);
    caller.maxResults = 0;
    e.Clear();
    locks.refuse = true;
    fd = Query("//depot/a.c", q, &e, false);
    EXPECT_TRUE(e.Test());
    EXPECT_EQ(fd->Count(), 0);
    EXPECT_EQ(locks.unlocked, 2);
}

}   // namespace

namespace {

// -e N -Rs: the shelved files of the change, with the shelved file's size
// and digest and the client file of the revision's translation.
TEST_F(FstatQueryFixture, ShelvedFiles) {
    Rev("//depot/a.c", 1, ActAdd);
    Rev("//depot/b.c", 1, ActAdd);
    DmrWorking w = kit::WorkingRow("//5/depot/b.c", "//depot/b.c", "5", "alice", 1, ActEdit, 5);
    w.WOsize = 9;
    DmPutRow(*dm, TBL_WORKINGX, &w);
    DmFstatQuery q;
    Error e;
    auto fd = Query("//depot/...", q, &e);
    ASSERT_EQ(fd->Count(), 2);
    EXPECT_EQ(std::string(fd->Row(1)->MEcfile.Text()), "//ws/b.c");
    q.exactChange = q.shelved = true;
    q.change = 5;
    fd = Query("//depot/...", q, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    ASSERT_EQ(fd->Count(), 1);
    const DmpFstatResult &r = *fd->Row(0);
    EXPECT_EQ(r.REdfile, StrRef("//depot/b.c"));
    EXPECT_EQ(std::string(r.MEcfile.Text()), "//ws/b.c");
    EXPECT_EQ(r.isMapped, 1);
    EXPECT_EQ(r.isInDepot, 1);
    EXPECT_EQ(r.RErev, 1);
    EXPECT_EQ(r.mapFlag, 0);
    EXPECT_EQ(r.REsize, 9);
    EXPECT_EQ(r.openChange, 5);
}

}   // namespace
