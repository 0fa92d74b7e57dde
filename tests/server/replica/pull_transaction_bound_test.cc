// What a master can make a replica's pull hold: a real q9d replica whose
// background pull ("pull -i 1 -b 1") takes its journal from a scripted master
// that opens a transaction and never ends it. The pull holds a
// transaction's text until its end, so past a bound it gives the exchange
// up: nothing of it applied, the position where it was, the failure in
// the log, and the next cycle asks again from there on a fresh connection.
#include <atomic>
#include <string>
#include <vector>

#include "kit/scriptedserver.h"
#include "kit/testclient.h"
#include "kit/workers.h"
#include "server/replica/rpljournal.h"
#include "tests/server/replica_helper.h"

using kit::ScriptedServer;

namespace {

const std::string Mx = "@mx@ 77 1700000000 \n";
const std::string Ex = "@ex@ 77 1700000000 \n";
const std::string Row = "@pv@ 1 @db.counters@ @pulled@ @7@ \n";
const std::string Endless = "@pv@ 1 @db.counters@ @endless@ @1@ \n";

// Lowered through the server's test switch: the default is near 2 GiB.
const int64_t Bound = int64_t(64) << 20;

struct PullBound : ReplicaPair {
    kit::ScriptedConnections masters;
    const char *Services() override { return "replica"; }
    std::string Target() override { return "127.0.0.1:" + std::to_string(masters.port); }
    void Configure() override {
        SetReplica("lbr.replication", "none");
        SetReplica("startup.1", "pull -i 1 -b 1");
        replicaEnv.push_back("Q9_PULL_TRANSACTION_BOUND=" + std::to_string(Bound));
    }
    // The request of a pull from the start of journal 0.
    static ScriptedServer &Asked(ScriptedServer &s) {
        return s.ExpectProtocol({{"replica", "44"}})
            .Expect("rmt-Journal",
                    {{"counter", "0"}, {"sequence", "0"}, {"token", "0"}, {"confirm", "rpl-JournalXfer"}});
    }
};

// A transaction that never ends, in 1 MiB chunks up to half as much again
// as the bound: the pull stops reading it at the bound, and the worker's
// peak stays near the bound. Before, it held all that came (and past 2 GiB
// its buffer's length overflowed and the worker died).
TEST_F(PullBound, ATransactionWithoutEndIsGivenUpAtTheBound) {
    ASSERT_GT(masters.port, 0);
    const int64_t bound = Bound;
    ASSERT_LT(bound, JournalPuller::TransactionBound);
    std::string rows;
    while (rows.size() < (1u << 20)) rows += Endless;
    const int64_t chunks = (bound + bound / 2) / (int64_t)rows.size();
    std::atomic<bool> go{false};
    std::atomic<int64_t> sent{0};
    ScriptedServer &endless = masters.Next();
    Asked(endless).Do([&](ScriptedServer &m, std::string *why) {
        // Held until the test has read the worker's peak.
        if (!WaitsFor([&] { return go.load(); }, 3000)) {
            *why = "not let go";
            return false;
        }
        if (!m.SendNow("rpl-JournalXfer", {{"data", Mx}})) return true;
        // Sent until the replica stops taking them.
        while (sent < chunks && m.SendNow("rpl-JournalXfer", {{"data", rows}})) sent++;
        if (sent == chunks) m.SendNow("release");
        return true;
    });
    endless.SetTimeout(60000);
    // The next cycle asks from the same position, and a whole transaction
    // from there applies.
    const int64_t one = (int64_t)(Mx.size() + Row.size() + Ex.size());
    ScriptedServer &whole = masters.Next();
    Asked(whole)
        .Send("rpl-JournalXfer", {{"data", Mx}})
        .Send("rpl-JournalXfer", {{"data", Row}})
        .Send("rpl-JournalXfer",
              {{"data", Ex}, {"complete", std::to_string(Ex.size())}, {"pos", "0/" + std::to_string(one)}})
        .Release();
    whole.SetTimeout(60000);
    masters.Start();
    StartServers();
    std::vector<int> workers;
    ASSERT_TRUE(WaitsFor([&] { return (workers = kit::workers::Children(replicaProc.Pid())).size() == 1; }, 3000))
        << Logs();
    const long before = kit::workers::PeakKb(workers[0]);
    go = true;

    const std::string applied = "0/" + std::to_string(one) + "\n";
    const bool caught = WaitsFor([&] { return replica.root.Read("state") == applied; }, 12000);
    [[maybe_unused]] const long peak = kit::workers::PeakKb(workers[0]);
    const std::string told = "Journal data from the master after 0/0 passes " + std::to_string(bound) +
                             " bytes before its transaction ends; none of it was applied.";
    EXPECT_NE(replica.Log().find(told), std::string::npos) << Logs().substr(0, 4000);
    EXPECT_LT(sent, chunks) << "the replica read the whole exchange";
    EXPECT_TRUE(caught) << replica.root.Read("state") << Logs().substr(0, 4000);
    EXPECT_EQ(CounterIn(replica.root.Dir(), "pulled"), "7");
    EXPECT_EQ(CounterIn(replica.root.Dir(), "endless"), "0") << "applied in part";
    EXPECT_GT(before, 0);
    EXPECT_EQ(kit::workers::Children(replicaProc.Pid()), workers) << "the pull's worker went";
#if !defined(__SANITIZE_ADDRESS__)
    // The address sanitizer's quarantine and shadow inflate it.
    EXPECT_LT(peak - before, (bound + bound / 8) >> 10) << "kB held beyond the start";
#endif
    EXPECT_EQ(masters.Check(), "");
}

}   // namespace
