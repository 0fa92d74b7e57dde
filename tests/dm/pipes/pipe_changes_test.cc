// The directory and change pipes: one row per subdirectory, the
// integrated closure with its "from" kinds and the commit ceiling, the
// change numbers of an argument, the source revisions a pending
// integration would still bring, and changes that touch a view.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/lockset.h"
#include "dm/pipes/dmpipechanges.h"
#include "dm/pipes/dmpiperev.h"
#include "kit/errortext.h"
#include "map/mappipes.h"
#include "map/viewmap.h"
#include "schema/dbpipearray.h"
#include "schema/dbpipedb.h"
#include "schema/dbpipeprobe.h"
#include "schema/schemas.h"
#include "tests/dm/pipe_helper.h"

namespace {

using Lines = std::vector<std::string>;

// One column of each row.
Lines Column(DbLockSet &ls, DbPipe *p, const char *col) {
    Error e;
    EXPECT_TRUE(ls.Lock(&e)) << ErrorText(e);
    return PipeColumns(p, {col});
}

TEST(Dirs, OneRowPerDirectoryAndEachDirectoryReadOnce) {
    PipeFixture f;
    for (const char *file :
         {"//depot/a/f", "//depot/a/g", "//depot/a/sub/y", "//depot/a-b/x", "//depot/c/z", "//depot/top"})
        f.Rev(file, 1, A_ADD, 1);
    f.Flush();
    ViewMap map;
    map.Insert("//depot/*/...", "//depot/*///...");
    // A line whose translation has no "///" gives the path whole.
    map.Insert("//depot/top", "//depot/top");
    DbLockSet ls(f.dm->Env());
    auto *heads = new DmPipeCount(new DbPipeDb(&ls, TBL_REVHX, DbLockSet::READ, 0));
    auto *p = new DmPipeDirs(heads, &map, "REdfile", "DIdir");
    EXPECT_EQ(Column(ls, new DbPipeShare(p), "DIdir"), (Lines{"//depot/a-b", "//depot/a", "//depot/c", "//depot/top"}));
    // The files of a reported directory are skipped by positioning: four
    // rows read for six files.
    EXPECT_EQ(heads->RowsReturned(), 4);
    delete p;
}

// main/f: #1@1 #2@2; rel/f branched from main/f#1-2 in 3; dev/f copied from
// rel/f#1 in 4; ign/f had main/f ignored into it in 5. Each integration is
// stored from both sides.
class Closure : public ::testing::Test {
protected:
    void SetUp() override {
        f.Rev("//depot/main/f", 1, A_ADD, 1);
        f.Rev("//depot/main/f", 2, A_EDIT, 2);
        f.Rev("//depot/rel/f", 1, A_BRANCH, 3);
        f.Rev("//depot/dev/f", 1, A_INTEGRATE, 4);
        f.Rev("//depot/ign/f", 1, A_EDIT, 5);
        f.Integ("//depot/rel/f", "//depot/main/f", 0, 2, 0, 1, HowBranchFrom, 3);   // branch from
        f.Integ("//depot/main/f", "//depot/rel/f", 0, 1, 0, 2, HowBranchInto, 3);   // branch into
        f.Integ("//depot/dev/f", "//depot/rel/f", 0, 1, 0, 1, HowCopyFrom, 4);      // copy from
        f.Integ("//depot/rel/f", "//depot/dev/f", 0, 1, 0, 1, HowCopyInto, 4);      // copy into
        f.Integ("//depot/ign/f", "//depot/main/f", 0, 2, 0, 1, HowIgnored, 5);      // ignored
        f.Integ("//depot/main/f", "//depot/ign/f", 0, 1, 0, 2, HowIgnoredBy, 5);    // ignored by
        f.Flush();
    }
    Lines Sources(const char *arg, int ceiling = 0) {
        auto b = f.Arg(arg);
        DbLockSet ls(f.dm->Env());
        DbPipe *revs = DmOpenAccessPipe(ls, *b, *b, b->ArgLimit(), 0, DMK_ALL);
        DmrInteged peek;
        peek.INchange = ceiling;
        DbPipe *p = DmOpenIntegSourcesPipe(revs, ls, "REdfile,RErev,REchange", ceiling ? &peek : nullptr, &f.caller);
        return f.Rows(ls, p);
    }
    PipeFixture f;
};

TEST_F(Closure, EveryRevisionIntegratedIntoTheSetTransitively) {
    EXPECT_EQ(Sources("//depot/dev/..."),
              (Lines{"//depot/dev/f#1", "//depot/main/f#2", "//depot/main/f#1", "//depot/rel/f#1"}));
    // "ignored" and every "into" kind bring nothing.
    EXPECT_EQ(Sources("//depot/ign/..."), (Lines{"//depot/ign/f#1"}));
    EXPECT_EQ(Sources("//depot/main/..."), (Lines{"//depot/main/f#2", "//depot/main/f#1"}));
}

TEST_F(Closure, IntegrationsAboveTheCeilingAreInvisible) {
    EXPECT_EQ(Sources("//depot/dev/...", 3), (Lines{"//depot/dev/f#1"}));
    EXPECT_EQ(Sources("//depot/rel/...", 3), (Lines{"//depot/main/f#2", "//depot/main/f#1", "//depot/rel/f#1"}));
}

TEST_F(Closure, ChangesOfAnArgument) {
    for (int integrated : {0, 1}) {
        auto b = f.Arg("//depot/dev/...");
        DbLockSet ls(f.dm->Env(), &f.caller);
        EXPECT_EQ(Column(ls, DmOpenChangesPipe(ls, *b, integrated, 0, nullptr), "REchange"),
                  integrated ? (Lines{"4", "3", "2", "1"}) : (Lines{"4"}));
    }
    auto b = f.Arg("//depot/...");
    DbLockSet ls(f.dm->Env(), &f.caller);
    EXPECT_EQ(Column(ls, DmOpenChangesPipe(ls, *b, 0, 0, nullptr), "REchange"), (Lines{"5", "4", "3", "2", "1"}));
}

// A task stream's file //depot/task/f, branched from rel/f#1 in 6, is kept
// in db.revtx and its integration in db.integtx: with the task stream's
// paths given, the closure reads them beside the others.
TEST_F(Closure, ATaskStreamsIntegrationsAreReadBesideTheOthers) {
    DmrRev task;
    task.REdfile.Set("//depot/task/f");
    task.RErev = 1;
    task.REaction = A_BRANCH;
    task.REchange = 6;
    f.Put(TBL_REVTX, task);
    DmrInteged in;
    in.INtfile.Set("//depot/task/f");
    in.INffile.Set("//depot/rel/f");
    in.INefrev = 1;
    in.INetrev = 1;
    in.INhow = HowBranchFrom;
    in.INchange = 6;
    f.Put(TBL_INTEGTX, in);
    f.Flush();
    ViewMap taskPaths;
    taskPaths.Insert("//depot/task/...", "//depot/task/...");
    for (ViewMap *paths : {(ViewMap *)nullptr, &taskPaths}) {
        auto b = f.Arg("//depot/task/...");
        DbLockSet ls(f.dm->Env());
        DbPipe *revs = new DbPipeMapScan(new DbPipeDb(&ls, TBL_REVTX, DbLockSet::READ, 0), "REdfile", &taskPaths, LHS);
        DbPipe *p = DmOpenIntegSourcesPipe(revs, ls, "REdfile,RErev,REchange", nullptr, &f.caller, paths);
        EXPECT_EQ(f.Rows(ls, p),
                  paths ? (Lines{"//depot/main/f#2", "//depot/main/f#1", "//depot/rel/f#1", "//depot/task/f#1"})
                        : (Lines{"//depot/task/f#1"}));
    }
}

// --- Interchanges --------------------------------------------------------------------

TEST(Interchanges, ARangeEndingInADeleteNeedsALiveTarget) {
    PipeFixture f;
    f.AddDepot("st", 3);
    for (const char *src : {"//depot/s/a", "//depot/s/c", "//depot/s/d"}) {
        f.Rev(src, 1, A_ADD, 1);
        f.Rev(src, 2, A_EDIT, 2);
        f.Rev(src, 3, A_DELETE, 3);
    }
    f.Rev("//depot/s/b", 1, A_ADD, 1);
    f.Rev("//depot/s/b", 2, A_EDIT, 2);
    f.Rev("//depot/t/a", 1, A_ADD, 1);   // target deleted at head
    f.Rev("//depot/t/a", 2, A_DELETE, 2);
    f.Rev("//st/main/c", 1, A_ADD, 1);   // a live target in a stream
    f.Flush();
    f.Start("ws", "/home/ws");

    DbRecord left;
    left.Append(*GetSchemas().resolve);
    left.AddRecord(*GetSchemas().rev);
    DbArray rows(left);
    auto add = [&](const char *target, const char *source, int start, int end, int action) {
        void *r = rows.New();
        auto &rs = *(DmrResolve *)r;
        rs.RStfile.Set(target);
        rs.RSffile.Set(source);
        rs.RSsfrev = start;
        rs.RSefrev = end;
        *(uint8_t *)left.Value(r, left.FindField("REaction")) = (uint8_t)action;
    };
    add("//depot/t/a", "//depot/s/a", 0, 3, A_DELETE);   // deleted target: nothing
    add("//depot/t/b", "//depot/s/b", 0, 2, A_EDIT);     // content: both revisions
    add("//st/main/c", "//depot/s/c", 1, 3, A_DELETE);   // live target: #3 and #2
    add("//depot/t/d", "//depot/s/d", 0, 3, A_DELETE);   // no target at all: nothing

    auto b = f.Arg("//depot/...");
    DbLockSet ls(f.dm->Env());
    auto *probe = new DbPipeProbe(left, new DbPipeDb(&ls, TBL_REV, DbLockSet::READ, 0), "RStfile/REdfile");
    StrBuf stream;
    auto *p = new DmPipeChanges3(*b, new DbPipeArray(&rows, DbPipeArray::Borrowed),
                                 new DbPipeDb(&ls, TBL_REV, DbLockSet::READ, 0), probe, "RSffile/REdfile", &stream);
    EXPECT_EQ(f.Rows(ls, p), (Lines{"//depot/s/b#2", "//depot/s/b#1", "//depot/s/c#3", "//depot/s/c#2"}));
    EXPECT_STREQ(stream.Text(), "//st/main");
    delete probe;
}

// --- Changes through a view -------------------------------------------------------------

TEST(ChangesThroughAView, ChangesWithAFileInTheView) {
    PipeFixture f;
    f.Rev("//depot/main/f", 1, A_ADD, 1);
    f.Rev("//depot/rel/f", 1, A_BRANCH, 2);
    f.Rev("//depot/dev/g", 1, A_ADD, 3);
    f.Rev("//depot/rel/f", 2, A_EDIT, 4);
    f.Flush();
    const char *roots[] = {"", "//depot/main/...", "//depot/rel/...", "//depot/dev/...", ""};
    for (int c = 1; c <= 4; ++c) {
        DmrChange ch;
        ch.CHchange = c;
        ch.CHstatus = 1;
        ch.CHroot.Set(roots[c]);
        f.Put(TBL_CHANGE, ch);
    }
    f.Flush();
    // Change 4 touches //depot/rel/f but has no root: it never passes.
    ViewMap map;
    map.Insert("//depot/rel/...", "//ws/rel/...");
    map.Insert("//depot/dev/...", "//ws/dev/...");
    {
        DbLockSet ls(f.dm->Env());
        auto *p = new DmPipeChanges4(new DbPipeDb(&ls, TBL_CHANGE, DbLockSet::READ, 0),
                                     new DbPipeDb(&ls, TBL_REVCX, DbLockSet::READ, 0), &map, nullptr);
        EXPECT_EQ(Column(ls, p, "CHchange"), (Lines{"3", "2"}));
    }
    // A change view that stops //depot/rel/... at change 1.
    ViewMap changeView;
    changeView.Insert("//depot/rel/...", "1//depot/rel/...");
    DbLockSet ls(f.dm->Env());
    auto *p = new DmPipeChanges4(new DbPipeDb(&ls, TBL_CHANGE, DbLockSet::READ, 0),
                                 new DbPipeDb(&ls, TBL_REVCX, DbLockSet::READ, 0), &map, &changeView);
    EXPECT_EQ(Column(ls, p, "CHchange"), (Lines{"3"}));
}

}   // namespace
