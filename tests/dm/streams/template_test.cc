// Stream templates: versions read as of a change, replaced and shortened
// versions, the change of a new version, opened and shelved copies and
// the comparison of given lines with the stored ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/dbarray.h"
#include "dm/forms/dmdomainmgrmsg.h"
#include "dm/msgdm16.h"
#include "dm/streams/msgdmstream.h"
#include "kit/errortext.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/dm/dm_helper.h"

namespace {

struct TemplateFixture : ::testing::Test {
    // Lines "share <view>" for each text.
    void Lines(DbArray &rows, const std::vector<const char *> &views) {
        for (const char *v : views) {
            DmrTemplate r;
            r.TVpath = 0;
            r.TVvfile.Set(v);
            rows.New(&r);
        }
    }
    void PutVersion(const char *stream, int change, const std::vector<const char *> &views,
                    const char *parent = "//s/main") {
        DbArray rows(*GetSchemas().template_);
        Lines(rows, views);
        Error e;
        dm().PutStreamTemplate(StrRef(stream), change, StrRef(parent), 2, rows, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    // "change:view,view" of what a read returns.
    std::string Read(const char *stream, int change, bool required, Error *e) {
        DbArray rows(*GetSchemas().template_);
        dm().GetStreamTemplate(StrRef(stream), rows, change, required, e);
        std::string s;
        for (int i = 0; i < rows.Count(); i++) {
            const DmrTemplate *r = (const DmrTemplate *)rows.Get(i);
            if (!i) s += std::to_string(r->TVchange) + ":";
            else s += ",";
            s += r->TVvfile.Text();
            EXPECT_EQ(r->TVseq, i);
        }
        return s;
    }
    Dm &dm() { return *f.dm; }
    DmFixture f;
};

TEST_F(TemplateFixture, VersionsAsOfAChange) {
    PutVersion("//s/dev", 10, {"a/...", "b/..."});
    PutVersion("//s/dev", 20, {"c/..."});
    PutVersion("//s/dew", 15, {"other/..."});
    struct Case {
        int change;
        const char *want;
    } cases[] = {{15, "10:a/...,b/..."}, {20, "20:c/..."}, {0, "20:c/..."}, {-2, "20:c/..."}, {25, "20:c/..."}};
    for (const Case &c : cases) {
        Error e;
        EXPECT_EQ(Read("//s/dev", c.change, true, &e), c.want) << c.change;
        EXPECT_FALSE(e.Test()) << ErrorText(e);
    }
    Error e;
    EXPECT_EQ(Read("//s/dev", 5, false, &e), "");
    EXPECT_EQ(ErrorText(e), "No stream '//s/dev' existed at change 5");
    Error n;
    EXPECT_EQ(dm().GetStreamTemplateChange(StrRef("//s/dev"), &n), 20);
    EXPECT_EQ(dm().GetStreamTemplateChange(StrRef("//s/de"), &n), 0);
}

TEST_F(TemplateFixture, StreamWithoutRows) {
    Error req, opt, at7;
    Read("//s/none", 0, true, &req);
    EXPECT_EQ(ErrorText(req), "Stream and template table out of sync for stream //s/none!");
    Read("//s/none", 0, false, &opt);
    EXPECT_FALSE(opt.Test());
    Read("//s/none", 7, false, &at7);
    EXPECT_TRUE(at7.CheckId(MsgDomainMgr::NoStreamAtChange)) << ErrorText(at7);
}

TEST_F(TemplateFixture, ShorterVersionLeavesNoStaleLines) {
    PutVersion("//s/dev", 10, {"a", "b", "c", "d", "e"});
    PutVersion("//s/dev", 10, {"x", "y", "z"});
    Error e;
    EXPECT_EQ(Read("//s/dev", 0, true, &e), "10:x,y,z");
}

TEST_F(TemplateFixture, NewVersionChange) {
    Error e;
    dm().SetMaxCommitChange(100, &e);
    dm().SetCounterInt(StrRef("change"), 104, 1, 0, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    PutVersion("//s/dev", 90, {"old"});
    PutVersion("//s/late", 110, {"old"});
    struct Case {
        const char *stream, *want;
    } cases[] = {{"//s/dev", "104:new"}, {"//s/late", "110:new"}, {"//s/fresh", "104:new"}};
    for (const Case &c : cases) {
        DbArray rows(*GetSchemas().template_);
        Lines(rows, {"new"});
        dm().PutNewStreamTemplate(StrRef(c.stream), StrRef("//s/main"), 2, rows, &e);
        EXPECT_EQ(Read(c.stream, 0, true, &e), c.want) << c.stream;
    }
    EXPECT_EQ(Read("//s/dev", 90, true, &e), "90:old");
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

TEST_F(TemplateFixture, OpenedCopyKeepsItsBaseChange) {
    Error e;
    DbArray rows(*GetSchemas().template_), got(*GetSchemas().template_);
    Lines(rows, {"a", "b"});
    dm().PutOpenedStreamTemplate(StrRef("ws"), StrRef("//s/dev"), rows, 0, &e, nullptr);
    DmrStream rec;
    dm().GetOpenedStreamTemplate(StrRef("ws"), StrRef("//s/dev"), nullptr, &e, &rec);
    EXPECT_EQ(rec.STchange, 0);
    dm().PutOpenedStreamTemplate(StrRef("ws"), StrRef("//s/dev"), rows, 30, &e, nullptr);
    DbArray one(*GetSchemas().template_);
    Lines(one, {"c"});
    DmrStream over;
    over.STparent.Set("//s/other");
    over.STtype = 1;
    dm().PutOpenedStreamTemplate(StrRef("ws"), StrRef("//s/dev"), one, 0, &e, &over);
    dm().GetOpenedStreamTemplate(StrRef("ws"), StrRef("//s/dev"), &got, &e, &rec);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    ASSERT_EQ(got.Count(), 1);
    EXPECT_EQ(rec.STchange, 30);
    EXPECT_EQ(std::string(rec.STparent.Text()), "//s/other");
    EXPECT_EQ(rec.STtype, 1);
    EXPECT_EQ(((DmrTemplate *)got.Get(0))->TVchange, 30);

    Error none, noClient;
    dm().DeleteOpenedStreamTemplate(StrRef("ws"), StrRef("//s/dev"), &e);
    dm().GetOpenedStreamTemplate(StrRef("ws"), StrRef("//s/dev"), nullptr, &none, nullptr);
    EXPECT_TRUE(none.CheckId(MsgDmStream::OutOfSync)) << ErrorText(none);
    dm().GetOpenedStreamTemplate(StrRef(""), StrRef("//s/dev"), nullptr, &noClient, nullptr);
    EXPECT_EQ(ErrorText(noClient), "Internal error: No client -- stream not open?");
}

TEST_F(TemplateFixture, ShelfOfTwoStreams) {
    Error e;
    DbArray a(*GetSchemas().template_), b(*GetSchemas().template_);
    Lines(a, {"a1", "a2"});
    Lines(b, {"b1"});
    dm().PutShelvedStreamTemplate(50, StrRef("//s/a"), a, &e);
    dm().PutShelvedStreamTemplate(51, StrRef("//s/a"), a, &e);
    DmrStream rec;
    EXPECT_EQ(dm().GetShelvedStreamTemplate(51, nullptr, &e, &rec), 2);
    EXPECT_EQ(std::string(rec.STstream.Text()), "//s/a");
    dm().PutShelvedStreamTemplate(50, StrRef("//s/b"), b, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);

    DbArray all(*GetSchemas().template_);
    EXPECT_EQ(dm().GetShelvedStreamTemplate(50, &all, &e, nullptr), 3);
    EXPECT_EQ(all.Count(), 3);
    Error multi;
    EXPECT_EQ(dm().GetShelvedStreamTemplate(50, nullptr, &multi, &rec), 0);
    EXPECT_EQ(ErrorText(multi), "Internal error: Multiple streams in one shelf!");

    dm().DeleteShelvedStreamTemplate(50, &e);
    EXPECT_EQ(dm().GetShelvedStreamTemplate(50, nullptr, &e, nullptr), 0);
    EXPECT_EQ(dm().GetShelvedStreamTemplate(51, nullptr, &e, nullptr), 2);
}

TEST_F(TemplateFixture, ChangedComparesLinesParentAndType) {
    PutVersion("//s/dev", 10, {"a", "b"});
    struct Case {
        const char *name;
        std::vector<const char *> views;
        const char *parent;
        int type, seqShift, want;
    } cases[] = {
        // clang-format off
        {"same", {"a", "b"}, "//s/main", 2, 0, 0},
        {"same, other numbers", {"a", "b"}, "//s/main", 2, 5, 0},
        {"new parent", {"a", "b"}, "//s/other", 2, 0, 1},
        {"new type", {"a", "b"}, "//s/main", 1, 0, 1},
        {"fewer", {"a"}, "//s/main", 2, 0, 1},
        {"more", {"a", "b", "c"}, "//s/main", 2, 0, 1},
        {"other line", {"a", "x"}, "//s/main", 2, 0, 1},
        // clang-format on
    };
    for (const Case &c : cases) {
        DbArray rows(*GetSchemas().template_);
        Lines(rows, c.views);
        for (int i = 0; i < rows.Count(); i++) {
            ((DmrTemplate *)rows.Get(i))->TVseq = i + c.seqShift;
            ((DmrTemplate *)rows.Get(i))->TVchange = 99;
        }
        Error e;
        EXPECT_EQ(dm().StreamTemplateChanged(StrRef("//s/dev"), nullptr, StrRef(c.parent), c.type, rows, &e), c.want)
            << c.name;
        EXPECT_FALSE(e.Test()) << ErrorText(e);
    }
}

TEST_F(TemplateFixture, DeleteRemovesEveryVersionOfOneStream) {
    PutVersion("//s/dev", 10, {"a"});
    PutVersion("//s/dev", 20, {"b", "c"});
    PutVersion("//s/dev2", 20, {"d"});
    Error e;
    dm().DeleteStreamTemplate(StrRef("//s/dev"), &e);
    EXPECT_EQ(Read("//s/dev", 0, false, &e), "");
    EXPECT_EQ(Read("//s/dev2", 0, true, &e), "20:d");
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

}   // namespace
