// The revision pipe of a file argument over a small depot: head plans of
// the selection kinds, lockless reads under the commit ceiling, the change
// index against the scan plan (also when it gives up), every limit kind
// under every operator with the message of an empty result, the change
// view's drop and keep modes, and the protections stage.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "db/env.h"
#include "db/lockset.h"
#include "dm/dmdepotmaps.h"
#include "dm/pipes/dmpiperev.h"
#include "dm/pipes/msgdmpipe.h"
#include "kit/errortext.h"
#include "schema/dmvtypes.h"
#include "schema/schemas.h"
#include "support/tunables.h"
#include "tests/dm/pipe_helper.h"

namespace {

using Lines = std::vector<std::string>;

// f1: add@1 edit@3 edit@5; f2: add@2 delete@4; g: add@1 edit@6; h: add@5.
class RevPipe : public ::testing::Test {
protected:
    void SetUp() override {
        f.Rev("//depot/a/f1", 1, A_ADD, 1);
        f.Rev("//depot/a/f1", 2, A_EDIT, 3);
        f.Rev("//depot/a/f1", 3, A_EDIT, 5);
        f.Rev("//depot/a/f2", 1, A_ADD, 2);
        f.Rev("//depot/a/f2", 2, A_DELETE, 4);
        f.Rev("//depot/b/g", 1, A_ADD, 1);
        f.Rev("//depot/b/g", 2, A_EDIT, 6);
        f.Rev("//depot/c/h", 1, A_ADD, 5);
        f.Flush();
    }
    PipeFixture f;
};

TEST_F(RevPipe, HeadKindsWithoutLimits) {
    EXPECT_EQ(f.Revs("//depot/...", DMK_HEAD),
              (Lines{"//depot/a/f1#3", "//depot/a/f2#2", "//depot/b/g#2", "//depot/c/h#1"}));
    EXPECT_EQ(f.Revs("//depot/...", DMK_LIVEHEAD), (Lines{"//depot/a/f1#3", "//depot/b/g#2", "//depot/c/h#1"}));
    EXPECT_EQ(f.Revs("//depot/a/...", DMK_ALL),
              (Lines{"//depot/a/f1#3", "//depot/a/f1#2", "//depot/a/f1#1", "//depot/a/f2#2", "//depot/a/f2#1"}));
    // Limits are ignored by kind 4.
    EXPECT_EQ(f.Revs("//depot/a/f1#2", DMK_NOLIMITS), (Lines{"//depot/a/f1#3", "//depot/a/f1#2", "//depot/a/f1#1"}));
}

TEST_F(RevPipe, LocklessReadsHideChangesAboveTheCeiling) {
    PipeTunable peeking(TN_DB_PEEKING, "2");
    f.dm->Env()->SetPeeking(2);
    Error e;
    f.dm->SetCounterInt(StrRef("maxCommitChange"), 4, 1, 0, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    // Change 5 is written but above the ceiling: f1 shows #2, h nothing.
    EXPECT_EQ(f.Revs("//depot/...", DMK_HEAD, DMA_PEEK), (Lines{"//depot/a/f1#2", "//depot/a/f2#2", "//depot/b/g#1"}));
    EXPECT_EQ(f.Revs("//depot/a/f1", DMK_ALL, DMA_PEEK), (Lines{"//depot/a/f1#2", "//depot/a/f1#1"}));
    // Without the peek flag the ceiling does not apply.
    EXPECT_EQ(f.Revs("//depot/a/f1", DMK_HEAD), (Lines{"//depot/a/f1#3"}));
}

TEST_F(RevPipe, ChangeIndexGivesTheScanPlansRows) {
    struct Case {
        const char *arg;
        Lines want;
    } cases[] = {
        // clang-format off
        {"//depot/...@>=5", {"//depot/a/f1#3", "//depot/b/g#2", "//depot/c/h#1"}},
        {"//depot/...@>4", {"//depot/a/f1#3", "//depot/b/g#2", "//depot/c/h#1"}},
        {"//depot/...@=3", {"//depot/a/f1#2"}},
        {"//depot/a/...@>=2,@<5", {"//depot/a/f1#2", "//depot/a/f2#2", "//depot/a/f2#1"}},
        {"//depot/a/...@3,@4", {"//depot/a/f1#2", "//depot/a/f2#2"}},
        // clang-format on
    };
    for (const Case &c : cases) {
        EXPECT_EQ(f.Revs(c.arg, DMK_ALL), c.want) << c.arg;
        // The same rows when the index lookup gives up at once: the map
        // rejects an index row before any has passed.
        PipeTunable budget(TN_DM_REVCX_THRESH1, "1");
        PipeTunable threshold(TN_DM_REVCX_THRESH2, "100000");
        EXPECT_EQ(f.Revs(c.arg, DMK_ALL), c.want) << c.arg << " (fallback)";
    }
}

TEST_F(RevPipe, EveryLimitKindAndOperator) {
    f.AddLabel("rel");
    f.Label("rel", "//depot/a/f1", 2);
    f.Label("rel", "//depot/b/g", 1);
    f.AddLabel("auto", "@3", {"//depot/a/..."});
    f.Have("//ws/a/f1", "//depot/a/f1", 1);
    f.Have("//ws/b/g", "//depot/b/g", 2);
    f.Flush();
    const std::string d3 = "//depot/...@" + PipeDateText(3), d4 = "//depot/...@" + PipeDateText(4);
    const std::string dAfter = "//depot/...@>" + PipeDateText(5), dBefore = "//depot/...@<" + PipeDateText(2);

    struct Case {
        std::string arg;
        int kind;
        Lines want;
        const ErrorId *reason;   // when want is empty
    } cases[] = {
        // "#" revision numbers.
        // clang-format off
        {"//depot/...#2", DMK_ALL, {"//depot/a/f1#2", "//depot/a/f2#2", "//depot/b/g#2"}, nullptr},
        {"//depot/...#>=3", DMK_ALL, {"//depot/a/f1#3"}, nullptr},
        {"//depot/...#>3", DMK_ALL, {}, &MsgDmPipe::AboveRevision},
        {"//depot/c/...#<=1", DMK_ALL, {"//depot/c/h#1"}, nullptr},
        {"//depot/c/...#<1", DMK_ALL, {}, &MsgDmPipe::BelowRevision},
        {"//depot/...#none", DMK_ALL, {}, &MsgDmPipe::AtRevision},
        // clang-format on
        // "@" change numbers.
        // clang-format off
        {"//depot/...@=5", DMK_ALL, {"//depot/a/f1#3", "//depot/c/h#1"}, nullptr},
        {"//depot/...@6", DMK_HEAD, {"//depot/a/f1#3", "//depot/a/f2#2", "//depot/b/g#2", "//depot/c/h#1"}, nullptr},
        {"//depot/...@3", DMK_HEAD, {"//depot/a/f1#2", "//depot/a/f2#1", "//depot/b/g#1"}, nullptr},
        {"//depot/...@<3", DMK_HEAD, {"//depot/a/f1#1", "//depot/a/f2#1", "//depot/b/g#1"}, nullptr},
        {"//depot/...@>6", DMK_ALL, {}, &MsgDmPipe::AboveChange},
        {"//depot/...@<1", DMK_ALL, {}, &MsgDmPipe::BelowChange},
        {"//depot/...@=2,@=3", DMK_ALL, {}, &MsgDmPipe::AtChange},
        // clang-format on
        // "@" dates.
        // clang-format off
        {d3, DMK_HEAD, {"//depot/a/f1#2", "//depot/a/f2#1", "//depot/b/g#1"}, nullptr},
        {d4, DMK_LIVEHEAD, {"//depot/a/f1#2", "//depot/b/g#1"}, nullptr},
        {dAfter, DMK_ALL, {"//depot/b/g#2"}, nullptr},
        {dBefore, DMK_ALL, {"//depot/a/f1#1", "//depot/b/g#1"}, nullptr},
        {"//depot/...@>" + PipeDateText(6), DMK_ALL, {}, &MsgDmPipe::AfterDate},
        {"//depot/...@<" + PipeDateText(1), DMK_ALL, {}, &MsgDmPipe::BeforeDate},
        // clang-format on
        // "@" labels: the label's revision of each file under the operator.
        // clang-format off
        {"//depot/...@rel", DMK_ALL, {"//depot/a/f1#2", "//depot/b/g#1"}, nullptr},
        {"//depot/...@>=rel", DMK_ALL, {"//depot/a/f1#3", "//depot/a/f1#2", "//depot/b/g#2", "//depot/b/g#1"}, nullptr},
        {"//depot/...@>rel", DMK_ALL, {"//depot/a/f1#3", "//depot/b/g#2"}, nullptr},
        {"//depot/...@<=rel", DMK_ALL, {"//depot/a/f1#2", "//depot/a/f1#1", "//depot/b/g#1"}, nullptr},
        {"//depot/...@<rel", DMK_ALL, {"//depot/a/f1#1"}, nullptr},
        {"//depot/c/...@rel", DMK_ALL, {}, &MsgDmPipe::NotInLabel},
        {"//depot/b/...@<rel", DMK_ALL, {}, &MsgDmPipe::BelowLabel},
        {"//depot/b/...@>=rel,@>rel,#>2", DMK_ALL, {}, &MsgDmPipe::AboveRevision},
        // clang-format on
        // An automatic label: its view at its own specifier.
        // clang-format off
        {"//depot/...@auto", DMK_ALL, {"//depot/a/f1#2", "//depot/a/f2#1"}, nullptr},
        {"//depot/...@>auto", DMK_ALL, {"//depot/a/f1#3", "//depot/a/f2#2"}, nullptr},
        {"//depot/b/...@auto", DMK_ALL, {}, &MsgDmPipe::NotInLabel},
        // clang-format on
        // "@" a client: the revisions it has.
        // clang-format off
        {"//depot/...@ws", DMK_ALL, {"//depot/a/f1#1", "//depot/b/g#2"}, nullptr},
        {"//depot/...@>ws", DMK_ALL, {"//depot/a/f1#3", "//depot/a/f1#2"}, nullptr},
        {"//depot/c/...@ws", DMK_ALL, {}, &MsgDmPipe::NotInLabel},
        // clang-format on
        // "#have".
        // clang-format off
        {"//depot/...#have", DMK_ALL, {"//depot/a/f1#1", "//depot/b/g#2"}, nullptr},
        {"//depot/...#<have", DMK_ALL, {"//depot/b/g#1"}, nullptr},
        {"//depot/b/...#>have", DMK_ALL, {}, &MsgDmPipe::AboveClient},
        {"//depot/c/...#have", DMK_ALL, {}, &MsgDmPipe::NotOnClient},
        // clang-format on
        // "#head": "=" one row per file, "<=" adds nothing.
        {"//depot/a/...#head", DMK_ALL, {"//depot/a/f1#3", "//depot/a/f2#2"}, nullptr},
        {"//depot/a/...#1,#head",
         DMK_ALL,
         {"//depot/a/f1#3", "//depot/a/f1#2", "//depot/a/f1#1", "//depot/a/f2#2", "//depot/a/f2#1"},
         nullptr},
        // "#" actions.
        {"//depot/...#delete", DMK_ALL, {"//depot/a/f2#2"}, nullptr},
        {"//depot/b/...#delete", DMK_ALL, {}, &MsgDmPipe::WithAction},
    };
    for (const Case &c : cases) {
        std::string reason;
        Lines got = f.Revs(c.arg.c_str(), c.kind, 0, &reason);
        EXPECT_EQ(got, c.want) << c.arg;
        if (c.reason) { EXPECT_EQ(reason, ReasonText(c.reason, c.arg.c_str())) << c.arg; }
    }
}

TEST_F(RevPipe, HeadOfLabelStrictlyBelow) {
    f.AddLabel("rel");
    f.Label("rel", "//depot/a/f1", 3);
    f.Flush();
    // Kind 1 with "<" gives the newest revision strictly below the label's.
    EXPECT_EQ(f.Revs("//depot/a/...@<rel", DMK_HEAD), (Lines{"//depot/a/f1#2"}));
}

TEST_F(RevPipe, TemporaryLabelAndRevisionList) {
    DbRecord layout;
    layout.PlaceField(DmvTypeFile::Get(), "LLfile");
    layout.PlaceField(DmvTypeRev::Get(), "LLrev");
    auto *rows = new DbArray(layout);
    for (auto [file, rev] : {std::pair{"//depot/a/f1", 1}, std::pair{"//depot/c/h", 1}}) {
        void *r = rows->New();
        layout.Field(0).type->GetStrBuf(layout.Value(r, 0))->Set(file);
        layout.Field(1).type->SetInt(layout.Value(r, 1), rev);
    }
    f.Start("ws", "/home/ws");
    f.services->AddTemporaryLabel(StrRef("tmp"), rows);
    EXPECT_EQ(f.Revs("//depot/...@tmp", DMK_ALL), (Lines{"//depot/a/f1#1", "//depot/c/h#1"}));
    EXPECT_EQ(f.Revs("//depot/...@>tmp", DMK_ALL), (Lines{"//depot/a/f1#3", "//depot/a/f1#2"}));

    // The explicit revision list of the bundle (each file at its highest
    // revision named).
    Error e;
    auto b = f.Bundle(PB_READ, &e);
    StrRef list[] = {StrRef("//depot/a/f1#1"), StrRef("//depot/a/f1#2"), StrRef("//depot/b/g#1")};
    int argc = 3;
    StrPtr *argv = list;
    b->SetRevList(argc, argv, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    StrRef whole("//depot/...");
    b->SetArg(&whole, 5, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    DbLockSet ls(f.dm->Env());
    EXPECT_EQ(f.Rows(ls, DmOpenAccessPipe(ls, *b, *b, b->ArgLimit(), 0, DMK_ALL)),
              (Lines{"//depot/a/f1#2", "//depot/b/g#1"}));
}

TEST_F(RevPipe, PendingAndShelvedChanges) {
    // Change 7 pending with revisions under way; change 8 shelved.
    f.AddChange(7, 0);
    f.AddChange(8, 2);
    DmrRev px;
    DmTestRev(px, "//depot/a/f1", 4, A_EDIT, 7);
    f.Put(TBL_REVPX, px);
    DmrRev sh;
    DmTestRev(sh, "//depot/b/g", 3, A_EDIT, 8);
    f.Put(TBL_REVSH, sh);
    DmrWorking w;
    DmTestWorking(w, "ws", "//8/depot/b/g", "//depot/b/g", 0, A_EDIT);
    w.WOhrev = 3;
    w.WOchange = 8;
    f.Put(TBL_WORKINGX, w);
    f.Flush();
    std::string reason;
    EXPECT_EQ(f.Revs("//depot/...@=7", DMK_ALL, 0, nullptr, 10), (Lines{"//depot/a/f1#4"}));
    EXPECT_EQ(f.Revs("//depot/...@=8", DMK_ALL, 0, nullptr, 10), (Lines{"//depot/b/g#3"}));
    // A shelf's files outside the argument: the argument matches nothing.
    EXPECT_EQ(f.Revs("//depot/a/...@=8", DMK_ALL, 0, &reason, 10), Lines{});
    EXPECT_EQ(reason, ReasonText(&MsgDmPipe::NoSuchFile, "//depot/a/...@=8"));
    // A shelf without files.
    f.AddChange(9, 2);
    EXPECT_EQ(f.Revs("//depot/...@=9", DMK_ALL, 0, &reason, 10), Lines{});
    EXPECT_EQ(reason, ReasonText(&MsgDmPipe::AtChange, "//depot/...@=9"));

    // A commit server also gives the change's pending revisions.
    DmrRev px8;
    DmTestRev(px8, "//depot/c/h", 2, A_EDIT, 8);
    f.Put(TBL_REVPX, px8);
    f.Flush();
    f.Start("ws", "/home/ws");
    f.services->SetServerServices(DmServices::SVC_DISTRIBUTED_MASTER);
    EXPECT_EQ(f.Revs("//depot/...@=8", DMK_ALL, 0, nullptr, 10), (Lines{"//depot/b/g#3", "//depot/c/h#2"}));
}

TEST_F(RevPipe, EmptyResultsExplainThemselves) {
    std::string reason;
    EXPECT_EQ(f.Revs("//depot/x/...", DMK_ALL, 0, &reason), Lines{});
    EXPECT_EQ(reason, "//depot/x/... - no such file(s).");
}

TEST_F(RevPipe, ProtectionsAndTheArgumentMap) {
    // //depot/b/... is listed but not readable.
    f.Protect({"list //...", "write //depot/a/...", "write //depot/c/..."});
    EXPECT_EQ(f.Revs("//depot/...", DMK_HEAD), (Lines{"//depot/a/f1#3", "//depot/a/f2#2", "//depot/c/h#1"}));
    // Flag 0x4 leaves out the protections stage.
    EXPECT_EQ(f.Revs("//depot/...", DMK_HEAD, DMA_NO_PROTECT),
              (Lines{"//depot/a/f1#3", "//depot/a/f2#2", "//depot/b/g#2", "//depot/c/h#1"}));
}

}   // namespace

namespace {

// Rows as "file#rev" and the named added columns.
Lines WithColumns(PipeFixture &f, const char *arg, int flags, int kind, const DmAccessColumns &cols,
                  std::vector<const char *> names) {
    auto b = f.Arg(arg);
    DbLockSet ls(f.dm->Env(), &f.caller);
    DbPipe *p = DmOpenAccessPipe(ls, *b, *b, b->ArgLimit(), flags, kind, cols);
    Error e;
    EXPECT_TRUE(ls.Lock(&e));
    return PipeColumns(p, names, true);
}

class RevColumns : public ::testing::Test {
protected:
    void SetUp() override {
        f.Rev("//depot/a/f1", 1, A_ADD, 1);
        f.Rev("//depot/a/f1", 2, A_EDIT, 2);
        f.Rev("//depot/b/g", 1, A_ADD, 3);
        f.Flush();
    }
    PipeFixture f;
};

TEST_F(RevColumns, TranslationIntoClientPaths) {
    DmAccessColumns cols;
    cols.trans = "CLfile";
    cols.lineIndex = "CLline";
    // Through the limit map (the client view): //depot/b/g is outside the
    // view and keeps an empty path.
    f.AddClient("tw", "/home/tw", {"//depot/a/... //tw/a/..."});
    f.Start("tw", "/home/tw");
    EXPECT_EQ(WithColumns(f, "//depot/...", DMA_TRANS_LIMITMAP, DMK_ALL, cols, {"CLfile", "CLline"}),
              (Lines{"//depot/a/f1#2 //tw/a/f1 0", "//depot/a/f1#1 //tw/a/f1 0", "//depot/b/g#1  -1"}));
}

TEST_F(RevColumns, DittoLinesGiveOneRowPerTranslation) {
    DmAccessColumns cols;
    cols.trans = "CLfile";
    f.AddClient("tw", "/home/tw", {"//depot/a/... //tw/a/...", "&//depot/a/... //tw/copy/..."});
    f.Start("tw", "/home/tw");
    // Each file's rows by translated path, then revision.
    EXPECT_EQ(WithColumns(f, "//depot/a/...", DMA_TRANS_LIMITMAP, DMK_ALL, cols, {"CLfile"}),
              (Lines{"//depot/a/f1#2 //tw/a/f1", "//depot/a/f1#1 //tw/a/f1", "//depot/a/f1#2 //tw/copy/f1",
                     "//depot/a/f1#1 //tw/copy/f1"}));
    // One head per file and translated path.
    EXPECT_EQ(WithColumns(f, "//depot/a/...", DMA_TRANS_LIMITMAP, DMK_HEAD, cols, {"CLfile"}),
              (Lines{"//depot/a/f1#2 //tw/a/f1", "//depot/a/f1#2 //tw/copy/f1"}));
}

TEST_F(RevColumns, ChangeViewColumns) {
    DmAccessColumns cols;
    cols.viewText = "CVtext";
    cols.viewLine = "CVline";
    // Without a change view the columns read "" and -1.
    EXPECT_EQ(WithColumns(f, "//depot/...", 0, DMK_ALL, cols, {"CVtext", "CVline"}),
              (Lines{"//depot/a/f1#2  -1", "//depot/a/f1#1  -1", "//depot/b/g#1  -1"}));

    f.AddClient("cv", "/home/cv", {"@//depot/a/... 1//depot/a/...", "//depot/... //cv/..."});
    f.Start("cv", "/home/cv");
    // Drop mode: //depot/a/f1#2 (change 2) is beyond the view's change 1;
    // the head selection then finds #1.
    EXPECT_EQ(WithColumns(f, "//depot/...", 0, DMK_ALL, cols, {"CVtext", "CVline"}),
              (Lines{"//depot/a/f1#1 //depot/a/f1@1 0", "//depot/b/g#1  -1"}));
    EXPECT_EQ(WithColumns(f, "//depot/...", 0, DMK_HEAD, cols, {"CVtext"}),
              (Lines{"//depot/a/f1#1 //depot/a/f1@1", "//depot/b/g#1 "}));
    // Keep mode marks it instead.
    EXPECT_EQ(WithColumns(f, "//depot/...", DMA_CHANGEVIEW_KEEP, DMK_ALL, cols, {"CVtext"}),
              (Lines{"//depot/a/f1#2 //depot/a/f1@1", "//depot/a/f1#1 //depot/a/f1@1", "//depot/b/g#1 "}));
    // And 0x40 leaves the change view out.
    EXPECT_EQ(f.Revs("//depot/...", DMK_HEAD, DMA_NO_CHANGEVIEW), (Lines{"//depot/a/f1#2", "//depot/b/g#1"}));
}

TEST_F(RevColumns, SpecDepotRevisionsComeFromTheirOwnTable) {
    f.AddDepot("spec", 2);
    DmrRev r;
    DmTestRev(r, "//spec/client/ws.q9s", 1, A_ADD, 4);
    f.Put(TBL_REVSX, r);
    f.Flush();
    f.Start("ws", "/home/ws");
    EXPECT_EQ(f.Revs("//...", DMK_HEAD), (Lines{"//depot/a/f1#2", "//depot/b/g#1", "//spec/client/ws.q9s#1"}));
    // 0x2 and 0x80 leave spec depots out; so does a change limit.
    EXPECT_EQ(f.Revs("//...", DMK_HEAD, DMA_NO_REMOTE_SPEC), (Lines{"//depot/a/f1#2", "//depot/b/g#1"}));
    EXPECT_EQ(f.Revs("//...", DMK_HEAD, DMA_NO_SPEC), (Lines{"//depot/a/f1#2", "//depot/b/g#1"}));
    EXPECT_EQ(f.Revs("//...@<=9", DMK_HEAD), (Lines{"//depot/a/f1#2", "//depot/b/g#1"}));
}

}   // namespace
