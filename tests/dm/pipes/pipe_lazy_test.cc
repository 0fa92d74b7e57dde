// The lazy-copy pipe: the sharers of one archive revision through the
// lazy-copy map and its identity line, rows kept for the next revision of
// the same archive file, a new map for another archive file.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/lockset.h"
#include "dm/pipes/dmpipelazy.h"
#include "kit/errortext.h"
#include "schema/schemas.h"
#include "tests/dm/pipe_helper.h"

namespace {

using Lines = std::vector<std::string>;

// main/a.c has #1-#3 in its own archive; rel/a.c#1 and #2 are lazy copies
// of its 1.2 and 1.3, dev/a.c#1 of its 1.3; other/x keeps its own archive.
class Lazy : public ::testing::Test {
protected:
    void SetUp() override {
        for (int rev = 1; rev <= 3; ++rev) f.Rev("//depot/main/a.c", rev, rev == 1 ? A_ADD : A_EDIT, rev);
        Copy("//depot/rel/a.c", 1, "1.2");
        Copy("//depot/rel/a.c", 2, "1.3");
        Copy("//depot/dev/a.c", 1, "1.3");
        f.Rev("//depot/other/x", 1, A_ADD, 1);
        for (const char *to : {"//depot/rel/...", "//depot/dev/..."}) {
            DmrArchMap m;
            m.AMafile.Set("//depot/main/...");
            m.AMdfile.Set(to);
            f.Put(TBL_ARCHMAP, m);
        }
        f.Flush();
    }
    void Copy(const char *file, int rev, const char *arev) {
        DmrRev r;
        DmTestRev(r, file, rev, A_BRANCH, 4);
        r.REafile.Set("//depot/main/a.c");
        r.REarev.Set(arev);
        f.revs.push_back(r);
    }
    Lines At(DmPipeLazy &p, const char *afile, const char *arev) {
        DmrRev key;
        key.REafile.Set(afile);
        key.REarev.Set(arev);
        p.Position(&key);
        Lines out;
        DmrRev row;
        Error e;
        while (p.Fetch(&row, &e)) out.push_back(RevText(row));
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        return out;
    }
    PipeFixture f;
};

TEST_F(Lazy, SharersOfEachArchiveRevision) {
    Error e;
    DbLockSet ls(f.dm->Env());
    DmPipeLazy p(ls, f.dm.get(), 0, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    ASSERT_TRUE(ls.Lock(&e));
    EXPECT_EQ(At(p, "//depot/main/a.c", "1.3"),
              (Lines{"//depot/dev/a.c#1", "//depot/main/a.c#3", "//depot/rel/a.c#2"}));
    // 1.2 of the same archive file: the rows read while looking for 1.3
    // come first, from memory, with no new candidate map.
    EXPECT_EQ(At(p, "//depot/main/a.c", "1.2"), (Lines{"//depot/main/a.c#2", "//depot/rel/a.c#1"}));
    EXPECT_EQ(At(p, "//depot/main/a.c", "1.1"), (Lines{"//depot/main/a.c#1"}));
    EXPECT_EQ(p.MapsBuilt(), 1);
    // Another archive file: its own path through the identity line.
    EXPECT_EQ(At(p, "//depot/other/x", "1.1"), (Lines{"//depot/other/x#1"}));
    EXPECT_EQ(p.MapsBuilt(), 2);
    EXPECT_EQ(At(p, "//depot/main/a.c", "1.2"), (Lines{"//depot/main/a.c#2", "//depot/rel/a.c#1"}));
    EXPECT_EQ(p.MapsBuilt(), 3);
}

TEST(TriggerDepotFile, TheNewestRevisionWithContent) {
    PipeFixture f;
    f.Rev("//depot/t/script", 1, A_ADD, 1);
    f.Rev("//depot/t/script", 2, A_EDIT, 2);
    f.Rev("//depot/t/gone", 1, A_ADD, 1);
    f.Rev("//depot/t/gone", 2, A_DELETE, 3);
    f.Rev("//depot/t/purged", 1, A_PURGE, 1);
    f.Flush();
    struct Case {
        const char *arg;
        const char *found;   // or the file named in the error
        bool ok;
    } cases[] = {
        // clang-format off
        {"//depot/t/script", "//depot/t/script#2", true},
        {"//depot/t/script#1", "//depot/t/script#1", true},
        {"//depot/t/gone#1", "//depot/t/gone#1", true},
        {"//depot/t/gone", "//depot/t/gone", false},
        {"//depot/t/purged", "//depot/t/purged", false},
        {"//depot/t/missing#3", "//depot/t/missing#3", false},
        // clang-format on
    };
    for (const Case &c : cases) {
        auto b = f.Arg(c.arg);
        DmrRev r;
        Error e;
        int got = f.dm->CheckTriggerDepotFile(r, *b, StrRef("chk"), &e);
        EXPECT_EQ(got, c.ok ? 1 : 0) << c.arg;
        if (c.ok) {
            EXPECT_EQ(RevText(r), c.found) << c.arg;
        } else {
            EXPECT_EQ(ErrorText(e), std::string("Trigger depot file '") + c.found +
                                        "' not found, purged or wrong type for trigger 'chk'.")
                << c.arg;
        }
    }
}

}   // namespace
