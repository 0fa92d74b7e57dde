// The checkpoint history table on its own: rows of one operation kept side
// by side, rows read back oldest first, and the tagged form of each kind.
#include <gtest/gtest.h>

#include <string>

#include "dm/upgrade/dmckphist.h"
#include "kit/scratch.h"
#include "server/journal/jnlengine.h"
#include "support/strdict.h"

namespace {

std::string Var(StrBufDict &d, const char *name) {
    StrPtr *v = d.GetVar(name);
    return v ? v->Text() : "(none)";
}

}   // namespace

TEST(CheckpointHistory, TypeNames) {
    const char *names[] = {"journal", "checkpoint", "replay", "dump", "schedule", "invalid", "invalid"};
    int types[] = {0, 1, 2, 3, 4, 5, -1};
    for (int i = 0; i < 7; i++) EXPECT_STREQ(CkpHistTypeName(types[i]), names[i]) << types[i];
}

// Rows sharing start, pid, type and journal number (a replay of several
// files) are all kept; rows come back in start order.
TEST(CheckpointHistory, RowsOfOneOperationAreKeptApart) {
    ScratchDir dir("q9ckph");
    StrBuf root(dir.Dir().c_str());
    DmrCkpHist later;
    later.Begin();
    later.CKstart = 2000;
    later.SetSchedule(StrRef("Checkpoint scheduled"), nullptr);
    CkpHistWrite(&root, later);
    DmrCkpHist row;
    row.Begin();
    row.CKstart = 1000;
    const char *files[] = {"journal.3", "journal.1", "journal.2"};
    for (const char *f : files) {
        row.CKtype = CKH_REPLAY;
        row.CKjnum = -1;
        row.CKjfile.Set(f);
        CkpHistWrite(&root, row);
    }
    CkpHistReader r(&root);
    Error e;
    r.Open(&e);
    ASSERT_FALSE(e.Test());
    std::string seen;
    DmrCkpHist got;
    while (r.Next(got, &e)) seen += std::to_string(got.CKstart) + ":" + got.CKjfile.Text() + " ";
    EXPECT_EQ(seen, "1000:journal.1 1000:journal.2 1000:journal.3 2000: ");
}

TEST(CheckpointHistory, TaggedForms) {
    DmrCkpHist s;
    s.Begin();
    s.SetSchedule(StrRef("at 12:00 opts: -z"), nullptr);
    StrBufDict d;
    CkpHistFormat(s, d);
    EXPECT_EQ(Var(d, "type"), "schedule");
    EXPECT_EQ(Var(d, "flags"), "at 12:00 opts: -z");
    EXPECT_EQ(Var(d, "jsize"), "-1");
    EXPECT_EQ(Var(d, "jtype"), "unset");
    EXPECT_EQ(Var(d, "jdigest"), std::string(32, '0'));
    EXPECT_EQ(Var(d, "jnum"), "-1");
    EXPECT_EQ(Var(d, "failed"), "(none)");
    EXPECT_EQ(Var(d, "pid"), std::to_string(s.CKwho));
    EXPECT_EQ(Var(d, "startDate").size(), 19u);

    // A failed row keeps its error.
    Error e;
    e.Set(MsgJnl::DumpIsTable) << "db.rev";
    DmrCkpHist f;
    f.Begin();
    f.SetSchedule(StrRef(""), &e);
    StrBufDict fd;
    CkpHistFormat(f, fd);
    EXPECT_EQ(Var(fd, "failed"), "1");
    EXPECT_EQ(Var(fd, "errmsg"), "Cannot specify db name db.rev as a dump file name.");
}
