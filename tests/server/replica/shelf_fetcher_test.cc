// A handler's own shelf read into the capture arrays beside shelves
// fetched from elsewhere (ShelfFetcher::LoadLocalShelf), and what the
// replay of a fetched shelf's text leaves in this server's tables, in
// process.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/dbarray.h"
#include "db/journal.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmservices.h"
#include "kit/errortext.h"
#include "kit/tablerows.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "server/replica/shelffetcher.h"
#include "tests/server/rh_helper.h"

namespace {

DmrWorking Shelved(int change, const char *file) {
    return kit::WorkingRow(("//" + std::to_string(change) + "/depot/" + file).c_str(),
                           (std::string("//depot/") + file).c_str(), "ws", "pat", 1, ActEdit, change);
}

template <class Row>
std::vector<std::string> Captured(Dm *dm, int table, StrBuf Row::*field) {
    std::vector<std::string> out;
    DbLockSet ls(dm->Env());
    DbArray *a = ls.Capture(table);
    for (int i = 0; a && i < a->Count(); i++) out.push_back((static_cast<Row *>(a->Get(i))->*field).Text());
    return out;
}

struct LoadLocalShelf : ::testing::Test {
    RhFixture fx;
    std::unique_ptr<WirePeer> peer;
    std::unique_ptr<Rh> rh;

    void SetUp() override {
        rh.reset(fx.NewHandler(&peer));
        rh->dm = new Dm(GetTableList(), nullptr, nullptr, nullptr);
        Error e;
        // Change 5's shelf with a resolve, and change 50's, whose client
        // files begin with the same digit.
        for (auto [change, file] : {std::pair{5, "a.txt"}, std::pair{5, "b.txt"}, std::pair{50, "c.txt"}}) {
            DmrWorking w = Shelved(change, file);
            rh->dm->PutShelvedWorking(w, &e);
            DmrRev r;
            DmrRev::SetFromWorking(r, w);
            r.REafile.Set(w.WOdfile);
            r.REarev.Set(("1." + std::to_string(change)).c_str());
            rh->dm->PutShelvedRev(r, &e);
        }
        DmrResolve rs;
        rs.RStfile.Set("//5/depot/a.txt");
        rs.RSffile.Set("//depot/main/a.txt");
        rs.RSsfrev = 1;
        rs.RSefrev = 1;
        rh->dm->PutShelvedResolve(rs, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
};

// A shelf already in memory keeps its rows; the local one joins it, and
// the tables stay as they were.
TEST_F(LoadLocalShelf, JoinsWhatIsCapturedAlready) {
    for (bool fetched : {false, true}) {
        SCOPED_TRACE(fetched ? "beside a fetched shelf" : "alone");
        if (fetched) {
            DbLockSet ls(rh->dm->Env());
            const DbSchemas &s = GetSchemas();
            DmrWorking far = Shelved(7, "far.txt");
            DmrRev r;
            DmrRev::SetFromWorking(r, far);
            auto *w = new DbArray(*s.working);
            w->New(&far);
            auto *v = new DbArray(*s.rev);
            v->New(&r);
            ls.SetCapture(TBL_WORKINGX, w);
            ls.SetCapture(TBL_RESOLVEX, new DbArray(*s.resolve));
            ls.SetCapture(TBL_REVSH, v);
        }
        ShelfFetcher f(rh.get());
        Error e;
        f.LoadLocalShelf(5, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_TRUE(f.Remote());
        std::vector<std::string> files = {"//5/depot/a.txt", "//5/depot/b.txt"};
        std::vector<std::string> revs = {"//depot/a.txt", "//depot/b.txt"};
        if (fetched) {
            files.insert(files.begin(), "//7/depot/far.txt");
            revs.insert(revs.begin(), "//depot/far.txt");
        }
        EXPECT_EQ(Captured(rh->dm, TBL_WORKINGX, &DmrWorking::WOcfile), files);
        EXPECT_EQ(Captured(rh->dm, TBL_REVSH, &DmrRev::REdfile), revs);
        EXPECT_EQ(Captured(rh->dm, TBL_RESOLVEX, &DmrResolve::RSffile), std::vector<std::string>{"//depot/main/a.txt"});
        {
            DbLockSet ls(rh->dm->Env());
            ls.FreeCaptures();
        }
        EXPECT_EQ(kit::TableRows<DmrWorking>(*rh->dm, TBL_WORKINGX).size(), 3u);
    }
}

// The text another server sends for shelf 5: its rows, with trait rows
// under that server's lot number and, as a faulty sender might, spec
// rows of another shelf and text rows of another kind. Here lot 3 is a
// file's own attributes.
TEST(ReplayFetchedShelf, WritesOnlyTheChangesSpecRowsAndNoTraits) {
    RhFixture fx;
    Dm dm(fx.Service()->Tables(), nullptr, nullptr, nullptr);
    const DbSchemas &s = GetSchemas();
    Error e;
    DmrTraits own;
    own.TTtraitlot = 3;
    own.TTname.Set("owner");
    own.TTvalue.Set("here");
    kit::PutRow(dm, TBL_TRAITS, own);

    DbJournalStrBufNoMX text;
    DmrWorking w = Shelved(5, "a.txt");
    w.WOtraitlot = 3;
    text.WriteRecord(StrRef("db.workingx"), *s.working, JNL_PV, &w, &e);
    DmrTraits theirs;
    theirs.TTtraitlot = 3;
    theirs.TTname.Set("color");
    theirs.TTvalue.Set("red");
    text.WriteRecord(StrRef("db.traits"), *s.traits, JNL_PV, &theirs, &e);
    for (int shelf : {5, 6}) {
        DmrTemplateSx t;
        t.TSshelf = shelf;
        t.TSname.Set("//s/dev");
        t.TSvfile.Set("...");
        text.WriteRecord(StrRef("db.templatesx"), *s.templateSx, JNL_PV, &t, &e);
    }
    for (auto [type, shelf] : {std::pair{'s', 5}, std::pair{'s', 6}, std::pair{'c', 5}}) {
        DmrBodTextSx b;
        b.BStype = (uint8_t)type;
        b.BSshelf = shelf;
        b.BSkey.Set("//s/dev");
        b.BStext.Set("body");
        text.WriteRecord(StrRef("db.bodtextsx"), *s.bodTextSx, JNL_PV, &b, &e);
    }
    // Not a table of a shelf at all.
    DmrCounter c;
    c.COname.Set("change");
    c.COvalue.Set("99");
    text.WriteRecord(StrRef("db.counters"), *s.counter, JNL_PV, &c, &e);
    StrBuf journal;
    text.GetText(journal, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);

    ShelfFetcher::ReplayShelf(&dm, journal, 1, &e, nullptr, 5);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    std::vector<std::string> traits;
    for (const DmrTraits &t : kit::TableRows<DmrTraits>(dm, TBL_TRAITS))
        traits.push_back(std::to_string(t.TTtraitlot) + " " + t.TTname.Text() + "=" + t.TTvalue.Text());
    EXPECT_EQ(traits, std::vector<std::string>{"3 owner=here"});
    std::vector<int> templates;
    for (const DmrTemplateSx &t : kit::TableRows<DmrTemplateSx>(dm, TBL_TEMPLATESX)) templates.push_back(t.TSshelf);
    EXPECT_EQ(templates, std::vector<int>{5});
    std::vector<std::string> bodies;
    for (const DmrBodTextSx &b : kit::TableRows<DmrBodTextSx>(dm, TBL_BODTEXTSX))
        bodies.push_back(std::string(1, (char)b.BStype) + std::to_string(b.BSshelf));
    EXPECT_EQ(bodies, std::vector<std::string>{"s5"});
    for (const DmrCounter &k : kit::TableRows<DmrCounter>(dm, TBL_COUNTERS))
        EXPECT_NE(std::string(k.COname.Text()), "change") << k.COvalue.Text();
    // The shelf itself is in memory only, and nothing else is captured.
    EXPECT_EQ(Captured(&dm, TBL_WORKINGX, &DmrWorking::WOcfile), std::vector<std::string>{"//5/depot/a.txt"});
    EXPECT_TRUE(kit::TableRows<DmrWorking>(dm, TBL_WORKINGX).empty());
    DbLockSet ls(dm.Env());
    for (int t : {TBL_TRAITS, TBL_TEMPLATESX, TBL_BODTEXTSX}) EXPECT_EQ(ls.Capture(t), nullptr) << t;
    ls.FreeCaptures();
}

}   // namespace
