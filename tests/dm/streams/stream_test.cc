// Stream records: lookups and their messages, writes that keep or drop the
// cached columns, the status bits a submit clears, and the hierarchy walks.
#include <gtest/gtest.h>

#include <string>

#include "dm/msgdm16.h"
#include "dm/streams/dmstream.h"
#include "dm/streams/msgdmstream.h"
#include "kit/errortext.h"
#include "schema/dmrrows.h"
#include "tests/dm/dm_helper.h"

namespace {

DmrStream Row(const char *name, const char *parent, int type, const char *title = "t") {
    DmrStream r;
    r.STstream.Set(name);
    r.STparent.Set(parent);
    r.STtype = type;
    r.STtitle.Set(title);
    return r;
}

struct StreamFixture : ::testing::Test {
    // Writes the row first and its status in a second step, since PutStreamStatus keeps a status
    // only when its change matches the stored one. change serves just to trigger that step; the
    // stored value replaces it.
    void Put(const char *name, const char *parent, int type, int status = 0, int change = 0) {
        DmrStream r = Row(name, parent, type);
        Error e;
        ASSERT_TRUE(dm().PutStream(r, true, &e)) << ErrorText(e);
        if (status || change) {
            r.STstatus = status;
            r.STchange = change;
            // A marker that PutKeepsOrDropsTheCachedColumns looks for later.
            r.SThighchg = 9;
            // Written with the stored change so the status is kept.
            DmrStream stored;
            ASSERT_TRUE(dm().GetStream(StrRef(name), stored, 0, &e));
            r.STchange = stored.STchange;
            dm().PutStreamStatus(r, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        }
    }
    DmrStream Stored(const char *name) {
        DmrStream r;
        Error e;
        EXPECT_TRUE(dm().GetStream(StrRef(name), r, 0, &e)) << name;
        return r;
    }
    Dm &dm() { return *f.dm; }
    DmFixture f;
};

// Mode 0 reports a missing stream by the return value alone; modes 1 and 2 also set an error, each
// with its own text.
TEST_F(StreamFixture, GetModes) {
    DmrStream r;
    Error e0, e1, e2;
    EXPECT_FALSE(dm().GetStream(StrRef("//s/x"), r, 0, &e0));
    EXPECT_FALSE(e0.Test());
    EXPECT_FALSE(dm().GetStream(StrRef("//s/x"), r, 1, &e1));
    EXPECT_EQ(ErrorText(e1), "Stream '//s/x' doesn't exist.");
    EXPECT_FALSE(dm().GetStream(StrRef("//s/x"), r, 2, &e2));
    EXPECT_EQ(ErrorText(e2), "Stream '//s/x' unknown - use 'stream' command to create it.");
}

// From v2 the walk passes v1 and ends at main, the first stream that isn't virtual. The name none
// and a virtual stream without a parent give false with no error, so callers must check the return
// value.
TEST_F(StreamFixture, ResolveVirtual) {
    Put("//s/main", "none", ST_MAINLINE);
    Put("//s/v1", "//s/main", ST_VIRTUAL);
    Put("//s/v2", "//s/v1", ST_VIRTUAL);
    Put("//s/lone", "none", ST_VIRTUAL);
    DmrStream r;
    Error e;
    ASSERT_TRUE(dm().ResolveVirtualStream(StrRef("//s/v2"), r, &e));
    EXPECT_EQ(std::string(r.STstream.Text()), "//s/main");
    EXPECT_FALSE(dm().ResolveVirtualStream(StrRef("none"), r, &e));
    EXPECT_FALSE(dm().ResolveVirtualStream(StrRef("//s/lone"), r, &e));
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

// v0 to v1000 are 1001 virtual streams below the mainline v1001. Starting at v0 is one too many
// and counts as a loop although the chain does end; starting at v1 leaves 1000, which still
// resolves. Parents are stored after their children here, so PutStream must accept a parent that
// isn't there yet.
TEST_F(StreamFixture, ThousandAndOneVirtualStreamsAreALoop) {
    for (int i = 0; i <= 1000; i++) {
        std::string name = "//s/v" + std::to_string(i), parent = "//s/v" + std::to_string(i + 1);
        Put(name.c_str(), parent.c_str(), ST_VIRTUAL);
    }
    Put("//s/v1001", "none", ST_MAINLINE);
    DmrStream r;
    Error e;
    EXPECT_FALSE(dm().ResolveVirtualStream(StrRef("//s/v0"), r, &e));
    EXPECT_TRUE(e.CheckId(MsgDmStream::EndlessLoop)) << ErrorText(e);
    // One fewer step is still walked to its end.
    Error e2;
    EXPECT_TRUE(dm().ResolveVirtualStream(StrRef("//s/v1"), r, &e2)) << ErrorText(e2);
}

// PutStream returns whether it wrote. A different STpreview is no reason to write, so the first
// call gives false. A new title keeps the cached columns, while a new type sets them to zero.
TEST_F(StreamFixture, PutKeepsOrDropsTheCachedColumns) {
    Put("//s/main", "none", ST_MAINLINE);
    Put("//s/dev", "//s/main", ST_DEVELOPMENT, 0xA, 0);
    Error first;
    // SetStreamChange turns 0xA into 0x8 for a development stream, so the status that has to
    // survive the new title below is not zero.
    dm().SetStreamChange(StrRef("//s/dev"), 42, &first);
    ASSERT_FALSE(first.Test()) << ErrorText(first);
    DmrStream before = Stored("//s/dev");
    ASSERT_EQ(before.STchange, 42);

    Error e;
    DmrStream same = Row("//s/dev", "//s/main", ST_DEVELOPMENT);
    same.STpreview = 77;
    EXPECT_FALSE(dm().PutStream(same, false, &e));
    EXPECT_EQ(Stored("//s/dev").STpreview, 0);

    DmrStream retitled = Row("//s/dev", "//s/main", ST_DEVELOPMENT, "new title");
    EXPECT_TRUE(dm().PutStream(retitled, false, &e));
    DmrStream after = Stored("//s/dev");
    EXPECT_EQ(std::string(after.STtitle.Text()), "new title");
    EXPECT_EQ(after.STchange, 42);
    EXPECT_EQ(after.STstatus, before.STstatus);
    EXPECT_EQ(after.SThighchg, 9);

    DmrStream retyped = Row("//s/dev", "//s/main", ST_RELEASE, "new title");
    EXPECT_TRUE(dm().PutStream(retyped, false, &e));
    after = Stored("//s/dev");
    EXPECT_EQ(after.STchange, 0);
    EXPECT_EQ(after.STstatus, 0);
    EXPECT_EQ(after.SThighchg, 0);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

// Wherever 0x1, 0x2 or 0x4 is set it is cleared, 0x10 and 0x20 stay, and 0x8 survives for
// development and task but not for release. So development 0xA becomes 0x8 and release 0x3A
// becomes 0x30.
TEST_F(StreamFixture, SetChangeClearsTheSpoiledAnswers) {
    struct Case {
        int type, status, want;
    } cases[] = {
        // clang-format off
        {ST_DEVELOPMENT, 0xA, 0x8}, {ST_DEVELOPMENT, 0x6, 0x0}, {ST_TASK, 0x9, 0x8},
        {ST_RELEASE, 0xF, 0x0},     {ST_MAINLINE, 0x5, 0x0},     {ST_RELEASE, 0x3A, 0x30},
        {ST_DEVELOPMENT, 0x32, 0x30},
        // clang-format on
    };
    Put("//s/main", "none", ST_MAINLINE);
    for (const Case &c : cases) {
        Put("//s/x", "//s/main", c.type, c.status, 0);
        ASSERT_EQ(Stored("//s/x").STstatus, c.status);
        Error e;
        dm().SetStreamChange(StrRef("//s/x"), 7, &e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        DmrStream r = Stored("//s/x");
        EXPECT_EQ(r.STstatus, c.want) << c.type << " " << c.status;
        EXPECT_EQ(r.STchange, 7);
        Error d;
        // The cases share the name //s/x, so the row is removed to keep its status and change from
        // reaching the next one.
        dm().DeleteStream(StrRef("//s/x"), &d);
    }
}

// On this error neither column may be half updated: the change stays 0 and the status 0x5.
TEST_F(StreamFixture, SetChangeUnderAMissingParentWritesNothing) {
    Put("//s/dev", "//s/gone", ST_DEVELOPMENT, 0x5, 0);
    Error e;
    dm().SetStreamChange(StrRef("//s/dev"), 7, &e);
    EXPECT_TRUE(e.CheckId(MsgDm16::UnknownDomain)) << ErrorText(e);
    DmrStream r = Stored("//s/dev");
    EXPECT_EQ(r.STchange, 0);
    EXPECT_EQ(r.STstatus, 0x5);
}

// The stored change is 5, so a status that belongs to change 4 is dropped without an error, while
// the same status for 5 is kept.
TEST_F(StreamFixture, PutStatusDropsAStatusOfAnOlderChange) {
    Put("//s/main", "none", ST_MAINLINE);
    Error e;
    dm().SetStreamChange(StrRef("//s/main"), 5, &e);
    DmrStream r = Stored("//s/main");
    r.STstatus = 0x2;
    r.STchange = 4;
    dm().PutStreamStatus(r, &e);
    EXPECT_EQ(Stored("//s/main").STstatus, 0);
    r.STchange = 5;
    dm().PutStreamStatus(r, &e);
    EXPECT_EQ(Stored("//s/main").STstatus, 0x2);
    dm().ResetStreamStatus(StrRef("//s/main"), false, &e);
    EXPECT_EQ(Stored("//s/main").STstatus, 0);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

// The second argument is the parent proposed for the first. Putting a under b loops because b is
// already under a; n under c fails at c's parent. n itself is not stored, so a stream can be
// checked before it is written.
TEST_F(StreamFixture, CheckHierarchy) {
    Put("//s/a", "none", ST_MAINLINE);
    Put("//s/b", "//s/a", ST_DEVELOPMENT);
    Put("//s/c", "//s/gone", ST_DEVELOPMENT);
    Error loop, missing, fine;
    dm().CheckStreamHierarchy(StrRef("//s/a"), StrRef("//s/b"), &loop);
    EXPECT_EQ(ErrorText(loop), "Stream hierarchy in endless loop!");
    dm().CheckStreamHierarchy(StrRef("//s/n"), StrRef("//s/c"), &missing);
    EXPECT_EQ(ErrorText(missing), "Missing stream '//s/gone' in stream hierarchy for '//s/n'.");
    dm().CheckStreamHierarchy(StrRef("//s/n"), StrRef("//s/b"), &fine);
    EXPECT_FALSE(fine.Test()) << ErrorText(fine);
}

// Types 4 and 5 share the name task; 6 and -1 lie outside the known range.
TEST(StreamTypes, Names) {
    const char *want[] = {"mainline", "release", "development", "virtual", "task", "task", "invalid"};
    for (int t = 0; t <= 6; t++) EXPECT_STREQ(DmStreams::TypeName(t), want[t]);
    EXPECT_STREQ(DmStreams::TypeName(-1), "invalid");
}

}   // namespace
