// Have maps: the "$" lines built from a client's have and opened rows,
// the entity lock they are read under, their rows, and dropping them from
// the stored view.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "kit/errortext.h"
#include "kit/tablerows.h"
#include "map/viewmap.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/dm/dm16_helper.h"
#include "tests/dm/dm_helper.h"

namespace {

using Lines = std::vector<std::string>;

std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

// "<mark><depot side> <client side>" per row.
Lines RowLines(const DbArray &rows) {
    Lines out;
    for (int i = 0; i < rows.Count(); i++) {
        const DmrView &v = *(const DmrView *)rows.Get(i);
        // The flag is an index into the mark string: 0 is a plain line, 1 "-", 2 "+", 3 "$", 4 "@"
        // and 5 "&". It must stay within 0 to 5. View looks marks up in the same string, so the
        // two have to change together.
        out.push_back(std::string(1, " -+$@&"[v.VImapflag]) + S(v.VIdfile) + " " + S(v.VIvfile));
    }
    return out;
}

struct HaveMapTest : ::testing::Test {
    DmFixture f;
    Dm &dm() { return *f.dm; }

    void Have(const char *cfile, const char *dfile) {
        DmrHave h = kit::HaveRow(cfile, dfile, 1);
        DmPutRow(dm(), dm().HaveTable(), &h);
    }
    void Opened(const char *client, const char *cfile, const char *dfile) {
        DmrWorking w;
        DmTestWorking(w, client, cfile, dfile);
        DmPutRow(dm(), dm().WorkingTable(), &w);
    }
    // View rows of a name, numbered from 0 in the order given.
    void View(const char *name, const Lines &lines) {
        for (size_t i = 0; i < lines.size(); i++) {
            const std::string &l = lines[i];
            // The search starts at 1 because the mark itself may be a blank. In " //depot/new/...
            // //ws/..." it finds the separator at 16, so the depot side is the 15 characters from
            // 1 and the client side starts at 17.
            const size_t blank = l.find(' ', 1);
            DmrView v;
            v.VIname = name;
            // The number helps tell rows apart: saving a name again writes over rows 0, 1 and so
            // on, and a shorter list would leave the old tail in place.
            v.VIseq = (int)i;
            v.VImapflag = (int)std::string(" -+$@&").find(l[0]);
            v.VIdfile = l.substr(1, blank - 1).c_str();
            v.VIvfile = l.substr(blank + 1).c_str();
            DmPutRow(dm(), dm().ViewTable(), &v);
        }
    }
    Lines Stored(const char *name) {
        DbArray rows(*GetSchemas().view), change(*GetSchemas().view);
        Error e;
        // ViewRows delivers the "@" rows apart, in change. They are put in front below, so a test
        // gets the whole stored view as one list.
        dm().ViewRows(StrRef(name), dm().ViewTable(), rows, &e, &change);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        Lines out = RowLines(change);
        for (const std::string &l : RowLines(rows)) out.push_back(l);
        return out;
    }
    Lines Build(const char *client, Error *e) {
        ViewMap root, have;
        StrBuf r;
        r << "//" << client << "/...";
        root.Insert(r, r);
        const StrRef name(client);
        // Passing the name makes BuildHaveMap take the client's entity lock; if that fails, e is
        // set and the list comes back empty.
        dm().BuildHaveMap(root, &name, have, e);
        DbArray rows(*GetSchemas().view);
        Dm::MapToViewRows(have, rows);
        return RowLines(rows);
    }
};

// The fold strips the tail both paths share: //ws/src/a.c and //depot/main/src/a.c agree from src/
// on, which leaves //depot/main/... to //ws/..., and src/lib/b.c already fits that line. Files
// lying directly in the mapped directories give "*" lines instead, so //depot/a and //depot/b can
// both fill //ws. The names ws2 and wsx begin like ws, so a match on the bare prefix would let
// them in.
struct FoldCase {
    const char *what;
    std::vector<std::pair<const char *, const char *>> haves;    // client file, depot file
    std::vector<std::pair<const char *, const char *>> opened;   // of client ws
    Lines want;
};

class HaveMapFold : public HaveMapTest, public ::testing::WithParamInterface<FoldCase> {};

TEST_P(HaveMapFold, FilesFoldIntoLines) {
    const FoldCase &c = GetParam();
    for (auto &[cfile, dfile] : c.haves) Have(cfile, dfile);
    for (auto &[cfile, dfile] : c.opened) Opened("ws", cfile, dfile);
    Error e;
    ViewMap root, have;
    root.Insert("//ws/...", "//ws/...");
    dm().BuildHaveMap(root, nullptr, have, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    DbArray rows(*GetSchemas().view);
    Dm::MapToViewRows(have, rows);
    EXPECT_EQ(RowLines(rows), c.want) << c.what;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, HaveMapFold, ::testing::Values(
    FoldCase{"two files of one directory tree", {{"//ws/src/a.c", "//depot/main/src/a.c"},
                                                 {"//ws/src/lib/b.c", "//depot/main/src/lib/b.c"}},
             {}, {"$//depot/main/... //ws/..."}},
    FoldCase{"two depot directories into one client directory", {{"//ws/x.c", "//depot/a/x.c"},
                                                                  {"//ws/y.c", "//depot/b/y.c"}},
             {}, {"$//depot/a/* //ws/*", "$//depot/b/* //ws/*"}},
    FoldCase{"an opened file not yet synced", {{"//ws/src/a.c", "//depot/main/src/a.c"}},
             {{"//ws/new/n.c", "//depot/added/new/n.c"}},
             {"$//depot/main/... //ws/...", "$//depot/added/... //ws/..."}},
    FoldCase{"another client's files stay out", {{"//ws2/a.c", "//depot/a.c"}, {"//wsx/b.c", "//depot/b.c"}},
             {}, {}}));
// clang-format on

TEST_F(HaveMapTest, ReadUnderTheClientEntityLock) {
    Have("//ws/a.c", "//depot/a.c");
    TestEntityLocks locks;
    locks.watch = &dm();
    dm().SetServerLocks(&locks);
    Error e;
    EXPECT_EQ(Build("ws", &e), (Lines{"$//depot/* //ws/*"}));
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    // Shared: it only reads; taken before the tables and let go after them.
    EXPECT_EQ(locks.log, "lock clientEntity ws 0\nunlock clientEntity ws\n");
    EXPECT_EQ(locks.outOfOrder, "");

    // Without a client name no lock is taken.
    locks.log.clear();
    ViewMap root, have;
    root.Insert("//ws/...", "//ws/...");
    dm().BuildHaveMap(root, nullptr, have, &e);
    EXPECT_EQ(have.Count(), 1);
    EXPECT_EQ(locks.log, "");

    // A refused lock builds nothing.
    locks.refuse = true;
    Error refused;
    EXPECT_EQ(Build("ws", &refused), Lines{});
    EXPECT_TRUE(refused.Test());
    // A refused lock must not count as held, nor leave anything to unlock.
    EXPECT_EQ(locks.held, 0);
    // locks is a local that dies before the fixture's data manager, so the pointer has to be
    // withdrawn here.
    dm().SetServerLocks(nullptr);
}

TEST_F(HaveMapTest, DropHaveLinesKeepsTheViewAndOtherClients) {
    // Only the two "$" rows may go; the change line, the plain line and the exclusion stay, in the
    // same order.
    View("ws", {"@//depot/...@5 //ws/...", " //depot/new/... //ws/...", "-//depot/new/tmp/... //ws/tmp/...",
                "$//depot/old/... //ws/...", "$//depot/* //ws/*"});
    View("other", {" //depot/... //other/...", "$//depot/x/... //other/..."});
    Error e;
    dm().DropHaveLines(StrRef("ws"), &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(Stored("ws"),
              (Lines{"@//depot/...@5 //ws/...", " //depot/new/... //ws/...", "-//depot/new/tmp/... //ws/tmp/..."}));
    EXPECT_EQ(Stored("other"), (Lines{" //depot/... //other/...", "$//depot/x/... //other/..."}));

    // Nothing to drop: the view stays as it is.
    dm().DropHaveLines(StrRef("ws"), &e);
    dm().DropHaveLines(StrRef("nobody"), &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(Stored("ws").size(), 3u);
}

// A sync drops the lines it read: a view saved while it ran keeps the
// lines that save stored.
TEST_F(HaveMapTest, DropHaveLinesOnlyWhileTheyAreTheLinesRead) {
    View("ws", {" //depot/new/... //ws/...", "$//depot/old/... //ws/..."});
    Error e;
    const StrBuf read = dm().HaveLinesDigest(StrRef("ws"), &e);
    // Saved between reading the digest and dropping: rows 0 and 1 are written over and row 2 is
    // new. The have lines no longer match read, so the drop does nothing, without an error, and
    // all three rows stay.
    View("ws", {" //depot/newer/... //ws/...", "$//depot/old/... //ws/...", "$//depot/new/... //ws/..."});
    dm().DropHaveLines(StrRef("ws"), &read, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(Stored("ws").size(), 3u);

    const StrBuf now = dm().HaveLinesDigest(StrRef("ws"), &e);
    EXPECT_NE(now, read);
    // With the current digest the drop goes through and takes both "$" rows, the one read at first
    // and the one added later.
    dm().DropHaveLines(StrRef("ws"), &now, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(Stored("ws"), Lines{" //depot/newer/... //ws/..."});
}

// A view saved with its have lines compares as the view alone; the have
// lines come back for the caller to keep.
TEST_F(HaveMapTest, HaveLinesDoNotChangeTheView) {
    View("ws", {" //depot/new/... //ws/...", "$//depot/old/... //ws/..."});
    DbArray rows(*GetSchemas().view), haveRows(*GetSchemas().view);
    ViewMap given;
    given.Insert("//depot/new/...", "//ws/...");
    Dm::MapToViewRows(given, rows);
    Error e;
    // The stored "$" row is left out of the comparison, so one plain row on each side means no
    // difference. It is returned in haveRows, because saving rows alone would lose it.
    EXPECT_FALSE(dm().ViewDiffers(StrRef("ws"), rows, &e, &haveRows));
    EXPECT_EQ(RowLines(haveRows), Lines{"$//depot/old/... //ws/..."});
    given.Insert("//depot/more/...", "//ws/more/...");
    rows.Clear();
    Dm::MapToViewRows(given, rows);
    EXPECT_TRUE(dm().ViewDiffers(StrRef("ws"), rows, &e));
    ASSERT_FALSE(e.Test()) << ErrorText(e);
}

TEST(MapToViewRows, ChangeLinesFirstThenTheMapOldestFirst) {
    ViewMap map, change;
    map.Insert("//depot/...", "//ws/...");
    map.Insert("//depot/tmp/...", "//ws/tmp/...", MapExclude);
    change.Insert("//depot/lib/...@7", "//ws/lib/...");
    DbArray rows(*GetSchemas().view), changeRows(*GetSchemas().view);
    // Where the change lines go depends on the last argument: with changeRows they are kept apart,
    // without it, as in the second call, they come ahead of the map's own rows. The "@" isn't in
    // the inserted text; it comes from the line being in change.
    Dm::MapToViewRows(map, rows, &change, &changeRows);
    EXPECT_EQ(RowLines(changeRows), Lines{"@//depot/lib/...@7 //ws/lib/..."});
    EXPECT_EQ(RowLines(rows), (Lines{" //depot/... //ws/...", "-//depot/tmp/... //ws/tmp/..."}));
    rows.Clear();
    Dm::MapToViewRows(map, rows, &change);
    EXPECT_EQ(RowLines(rows),
              (Lines{"@//depot/lib/...@7 //ws/lib/...", " //depot/... //ws/...", "-//depot/tmp/... //ws/tmp/..."}));
}

}   // namespace
