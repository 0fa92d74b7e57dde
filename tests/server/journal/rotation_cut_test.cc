// A rotation that fails after its trailer was written and synced takes the
// trailer back out of the live journal. The journal's shared sync state
// must learn of that cut: its durable end is what the mend after a failed
// fsync cuts back to and what a replica is served up to, and writers that
// regrow the file past the old end would otherwise have their unsynced
// text taken for durable. The engine runs in-process beside a serving
// connection's journal, over the file-system fault double.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "db/journalsync.h"
#include "server/journal/jnlengine.h"
#include "support/options.h"
#include "sys/filesys.h"
#include "tests/db/btfault_helper.h"
#include "tests/server/journal_fixture.h"

using namespace jnltest;

namespace {

int64_t Size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (int64_t)st.st_size : -1;
}

// The durable end the journal's shared state holds now (-2: none known).
int64_t DurableEndOf(const std::string &path) {
    DbJournalSync *group = DbJournalSync::Attach(StrRef(path.c_str()));
    std::unique_ptr<FileSys> f = FileSys::CreatePlain(FST_BINARY);
    f->Set(StrRef(path.c_str()));
    Error e;
    f->Open(FOM_READ, &e);
    int64_t end = -2;
    bool stopped = false, syncing = false;
    if (!e.Test() && group && !group->DurableEnd(f.get(), end, stopped, syncing)) end = -2;
    f->Close(&e);
    DbJournalSync::Detach(group);
    return end;
}

std::string Text(const Error &e) {
    StrBuf t;
    e.Fmt(t, Error::EF_PLAIN);
    return t.Text();
}

}   // namespace

TEST(RotationCut, AFailedRotationsCutLowersTheDurableEnd) {
    JRoot r("q9rotcut");
    r.SetCounter("journal", "7");
    r.PutRevs({"//depot/a/one", "//depot/a/two"});
    const std::string live = r.Path("journal");
    std::string synced;
    {
        JournalFaults faults;
        // A serving connection's journal: it keeps the shared state.
        auto writer = r.Open();
        Error e;
        writer->SetCounter(StrRef("kept"), StrRef("1"), nullptr, 0, 1, 0, &e);
        writer->JournalFlush(&e);
        ASSERT_FALSE(e.Test()) << Text(e);
        synced = r.Read("journal");
        const int64_t before = (int64_t)synced.size();
        ASSERT_EQ(DurableEndOf(live), before);

        // The rename fails after the trailer was written and synced: a
        // reader synced it, as a master's reader serving a replica syncs
        // the notes no writer syncs. A coordinated rotation (a replica's,
        // with its master's) bumps no counter, so nothing of its own
        // syncs the journal after the cut. The engine's tables are the
        // working directory's.
        int64_t withTrailer = -1;
        faults.beforeRename = [&] {
            DbJournalSync *group = DbJournalSync::Attach(StrRef(live.c_str()));
            std::unique_ptr<FileSys> f = FileSys::CreatePlain(FST_BINARY);
            f->Set(StrRef(live.c_str()));
            Error se;
            f->Open(FOM_READ, &se);
            if (!se.Test()) group->Sync(f.get(), 0, &se);
            f->Close(&se);
            DbJournalSync::Detach(group);
            withTrailer = DurableEndOf(live);
        };
        faults.plan.failRenameAt = faults.plan.renames + 1;
        Options opts;
        StrBuf journal(live.c_str()), root(r.Dir().c_str());
        StrBuf prefix(r.Path("site").c_str());
        int rotated = 0;
        Error re;
        char here[4096];
        ASSERT_TRUE(getcwd(here, sizeof here) && chdir(r.Dir().c_str()) == 0);
        RunJournalOperation(&journal, nullptr, StrRef("j"), &opts, root, 1, &prefix, 1, &rotated, 1, nullptr, &re);
        ASSERT_EQ(chdir(here), 0);
        EXPECT_TRUE(re.Test());
        EXPECT_EQ(rotated, 0);
        ASSERT_GT(withTrailer, before) << "the trailer was to be synced before the rename";
        ASSERT_EQ(r.Read("journal"), synced) << "the trailer stayed";
        EXPECT_FALSE(r.Exists("site.jnl.6"));
        EXPECT_LE(DurableEndOf(live), before) << "the durable end still counts the trailer taken out";

        // A commit longer than the trailer, whose fsync fails: its text
        // passes the old end, and none of it is durable.
        faults.plan.failFsyncAt = faults.plan.fsyncs + 1;
        Error we;
        writer->SetCounter(StrRef("lost"), StrRef(std::string(300, 'x').c_str()), nullptr, 0, 1, 0, &we);
        writer->JournalFlush(&we);
        EXPECT_NE(Text(we).find("Input/output error"), std::string::npos) << Text(we);
        ASSERT_GT(Size(live), withTrailer);
        EXPECT_LE(DurableEndOf(live), before);
        writer.reset();

        DbEnv mender(GetTableList(), r.Dir().c_str());
        Error report, me;
        EXPECT_TRUE(mender.MendStopped(StrRef(live.c_str()), &report, &me)) << Text(me);
    }
    EXPECT_EQ(r.Read("journal"), synced) << "the mend kept text whose fsync failed";
    EXPECT_EQ(r.Counter("lost"), "0");
    EXPECT_EQ(r.Counter("kept"), "1");
    ExpectRowsAsReplayed(r.Dir());
    ForgetSyncState(r.Dir());
}
