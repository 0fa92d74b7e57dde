// One large journal record pulled by a real replica from a real master:
// the pull holds the record a few times over (the row, its packed form,
// the replica's own journal text, the table's page; before them the
// message it came in and the transaction's text), never once more for
// every step the text passes through.
#include <unistd.h>

#include <string>
#include <vector>

#include "dm/dm.h"
#include "kit/tablerows.h"
#include "kit/testclient.h"
#include "kit/workers.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/replica_helper.h"

using kit::RunResult;

namespace {

struct PullMemory : ReplicaPair {
    const char *Services() override { return "replica"; }
    void Configure() override { SetReplica("startup.1", "pull -i 1"); }
    void SetUp() override {
        ReplicaPair::SetUp();
        StartServers();
    }
    // Waits (bounded) until the replica applied the master's whole journal.
    bool CaughtUp() {
        for (int i = 0; i < 12000; i++) {
            const std::string want = "0/" + std::to_string(FileSize(master.root.Path("journal"))) + "\n";
            if (replica.root.Read("state") == want) return true;
            usleep(10000);
        }
        return false;
    }
};

TEST_F(PullMemory, ALargeRecordIsNotCopiedAtEveryStep) {
    auto m = ToMaster();
    ASSERT_TRUE(m->Run("user-counter", {}, {"small", "1"}).Released());
    ASSERT_TRUE(CaughtUp()) << Logs();
    // The background pull is the replica's one worker.
    const std::vector<int> workers = kit::workers::Children(replicaProc.Pid());
    ASSERT_EQ(workers.size(), 1u);
    const long before = kit::workers::PeakKb(workers[0]);

    // 40 MiB of text with "@" (doubled in the journal) and line ends.
    std::string value;
    const std::string piece = "forty megabytes @ of one value\n";
    while (value.size() < (40u << 20)) value += piece;
    const long recordKb = (long)(value.size() >> 10);
    m->SetTimeout(120000);
    RunResult put = m->Run("user-key", {}, {"big", value});
    ASSERT_TRUE(put.Released()) << put.Describe().substr(0, 2000);
    ASSERT_TRUE(CaughtUp()) << Logs().substr(0, 3000);
    const long peak = kit::workers::PeakKb(workers[0]);

    std::vector<DmrCounter> keys;
    {
        Dm dm(GetTableList(), replica.root.Dir().c_str(), nullptr, nullptr);
        keys = kit::TableRows<DmrCounter>(dm, TBL_NAMEVAL);
    }
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(std::string(keys[0].COname.Text()), "big");
    // Not the value itself in a failure: it is 40 MiB.
    EXPECT_TRUE(std::string(keys[0].COvalue.Text(), (size_t)keys[0].COvalue.Length()) == value);
    // The row, its packed form, the replica's journal text and the table's
    // page are four; every step's copy held at once came to eight. The
    // address sanitizer keeps freed memory a while.
#if defined(__SANITIZE_ADDRESS__)
    const long copies = 12;
#else
    const long copies = 6;
#endif
    EXPECT_LT(peak - before, copies * recordKb)
        << "pull peak " << peak << " kB from " << before << " kB for a record of " << recordKb << " kB";
}

}   // namespace
