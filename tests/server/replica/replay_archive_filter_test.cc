// A replica's archive filter (its "-P" archive patterns): replayed
// revisions it refuses get no copy scheduled; their rows are written all
// the same.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/env.h"
#include "db/journal.h"
#include "dm/dm.h"
#include "dm/remote/dmreplayhooks.h"
#include "kit/tablerows.h"
#include "lbr/lbrstatus.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "server/journal/jnlfilter.h"
#include "tests/server/journal_fixture.h"

using namespace jnltest;

// Journals three db.rev records, replays them through DmReplicaHooks with an archive filter
// installed, then compares two results: the db.rev rows and the transfers LbrStatus lists under
// the root. All three rows must exist, but just one transfer. The filter reaches the hooks as a
// callback, so it takes part while the replay runs.
TEST(ReplayArchiveFilter, RefusedRevisionsScheduleNothing) {
    JRoot r;
    auto dm = r.Open(false);
    DbJournalStrBufNoMX j;
    Error e;
    std::vector<std::string> files = {"//depot/a/one", "//depot/b/two", "//depot/a/sub/three"};
    for (const std::string &f : files) {
        DmrRev rev;
        rev.REdfile.Set(f.c_str());
        rev.RErev = 1;
        rev.REafile.Set(f.c_str());
        rev.REarev.Set("1.1");
        j.WriteRecord(StrRef("db.rev"), *GetTableList()[TBL_REV].layout, JNL_PV, &rev, &e);
    }
    StrBuf text;
    j.GetText(text, &e);
    ASSERT_FALSE(e.Test());

    JournalRecordFilter filter;
    filter.AddPattern(StrRef("id://depot/a/..."), &e);
    // This line takes back part of what the first pattern lets in: //depot/a/sub/three matches
    // both and is refused, //depot/a/one matches the first alone and passes, and //depot/b/two
    // matches neither and is refused.
    filter.AddPattern(StrRef("xd://depot/a/sub/..."), &e);
    ASSERT_FALSE(e.Test());
    ASSERT_TRUE(filter.HasArchiveFilter());
    {
        DmReplicaHooks::Choice choice;
        choice.revisions = true;
        StrBuf root(r.Dir().c_str());
        DmReplicaHooks hooks(dm->Env(), root, nullptr, nullptr, choice);
        // The lambda keeps a reference to filter, which is why filter is declared outside the
        // block and outlives hooks.
        hooks.SetArchiveFilter([&filter](const DmrRev &rev, Error *fe) { return filter.AcceptArchive(&rev, fe); });
        DbJournalStrPtr in(text);
        int64_t applied = 0, scanned = 0;
        dm->Env()->Replay(&in, DbEnv::RF_FORCE | DbEnv::RF_TRANSACTIONS, 5000, &applied, &scanned, nullptr, nullptr,
                          &e);
        ASSERT_FALSE(e.Test());
    }
    EXPECT_EQ(kit::TableRows<DmrRev>(*dm, TBL_REV).size(), 3u);
    StrBuf dir(r.Dir().c_str());
    LbrStatus st(0, &dir);
    LbrStatusEntry en;
    std::vector<std::string> scheduled;
    while (st.Next(en, &e) != LS_DONE && !e.Test()) scheduled.push_back(en.file.Text());
    EXPECT_EQ(scheduled, std::vector<std::string>{"//depot/a/one"});
}
