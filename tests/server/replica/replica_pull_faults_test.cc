// A replica's pull against a scripted master: one "rmt-Journal" exchange
// per case, the chunks written by the test. Only whole, well-numbered,
// intact transactions move the replica's tables and its state file.
#include <signal.h>

#include <string>
#include <vector>

#include "dm/dm.h"
#include "kit/scriptedserver.h"
#include "kit/testclient.h"
#include "schema/schemas.h"
#include "support/digest.h"
#include "sys/ticketfile.h"
#include "tests/server/replica_helper.h"

using kit::RunResult;
using kit::ScriptedServer;

namespace {

std::string Md5(const std::string &data) {
    MD5 md5;
    md5.Update(data.data(), (int)data.size());
    StrBuf hex;
    md5.Final(hex);
    return hex.Text();
}

const std::string Mx = "@mx@ 77 1700000000 \n";
const std::string Ex = "@ex@ 77 1700000000 \n";
const std::string Row = "@pv@ 1 @db.counters@ @pulled@ @7@ \n";
const std::string Bad = "@pv@ 1 @db.counters@ @broken \n";
const std::string Ex2 = "@ex@ 78 1700000000 \n";
const std::string Row2 = "@pv@ 1 @db.counters@ @later@ @8@ \n";

struct Chunk {
    std::string data;
    int sequence;               // 0: no token and sequence
    std::string token = "0";    // what the master echoes
    bool end = false;           // carries "complete" and "pos"
    std::string digest = "";    // empty: the data's own
    int64_t at = 0;             // the position "pos" names
    std::string pos = "";       // when set, "pos" as sent instead
    std::string counter = "";   // when set, a rotation to this journal
};

struct Case {
    const char *name;
    std::vector<Chunk> chunks;
    const char *message;   // expected in the pull's failure, or null
    std::string state;     // the state file afterwards ("" none)
    const char *pulled;    // counter "pulled" on the replica
    const char *later;     // counter "later"
};

std::vector<Case> Cases() {
    const int64_t one = (int64_t)(Mx.size() + Row.size() + Ex.size());
    return {
        {"whole transaction",
         {{Mx, 1}, {Row, 2}, {Ex, 3, "0", true, "", one}},
         nullptr,
         "0/" + std::to_string(one) + "\n",
         "7",
         "0"},
        {"bad digest",
         {{Mx, 1}, {Row, 2, "0", false, "00112233445566778899AABBCCDDEEFF"}, {Ex, 3, "0", true, "", one}},
         "journal data corrupted during transfer",
         "",
         "0",
         "0"},
        // A lost chunk: its successor is numbered 3.
        {"chunk missing", {{Mx, 1}, {Row, 3}, {Ex, 4, "0", true, "", one}}, "out of order", "", "0", "0"},
        {"wrong token", {{Mx, 1, "5"}, {Row, 2, "5"}, {Ex, 3, "5", true, "", one}}, "out of order", "", "0", "0"},
        // After a replay failure nothing of the exchange applies, not even
        // the whole transaction that follows.
        {"replay failure",
         {{Mx, 1}, {Bad, 2}, {Ex, 3, "0", true, "", one}, {Row2, 4}, {Ex2, 5, "0", true, "", one + 60}},
         "Journal line",
         "",
         "0",
         "0"},
        // Chunks ending inside a transaction move nothing.
        {"no transaction end", {{Mx, 1}, {Row, 2}}, nullptr, "", "0", "0"},
        // The position after a transaction, and a rotation, follow where
        // the pull asked from (0/0), or nothing of them applies.
        {"position in another journal",
         {{Mx, 1}, {Row, 2}, {Ex, 3, "0", true, "", one, "5/" + std::to_string(one)}},
         "does not follow 0/0 where this server asked from",
         "",
         "0",
         "0"},
        {"position behind an applied one",
         {{Mx, 1}, {Row, 2}, {Ex, 3, "0", true, "", one}, {Mx, 4}, {Row2, 5}, {Ex2, 6, "0", true, "", 5}},
         "ends a transaction at 0/5, which does not follow",
         "0/" + std::to_string(one) + "\n",
         "7",
         "0"},
        {"rotation to the next journal", {{"", 0, "0", false, "", 0, "", "1"}}, nullptr, "1/0\n", "0", "0"},
        {"rotation past the next journal",
         {{"", 0, "0", false, "", 0, "", "5"}},
         "names journal 5, which does not follow journal 0",
         "",
         "0",
         "0"},
        {"rotation after a transaction, to its own journal",
         {{Mx, 1}, {Row, 2}, {Ex, 3, "0", true, "", one}, {"", 0, "0", false, "", 0, "", "0"}},
         "names journal 0, which does not follow journal 0",
         "0/" + std::to_string(one) + "\n",
         "7",
         "0"},
    };
}

// A replica whose master is the script; the operator "tester" runs the
// pull by hand. Its archives are not replicated (no shared-archive probe
// goes first) unless a test asks for "readonly".
struct ScriptedReplica : ReplicaPair {
    ScriptedServer peer;
    int port = 0;
    const char *Services() override { return "replica"; }
    std::string Target() override { return "127.0.0.1:" + std::to_string(port); }
    virtual const char *Archives() { return "none"; }
    void SetUp() override {
        port = peer.Listen();
        ASSERT_GT(port, 0);
        ReplicaPair::SetUp();
        SetReplica("lbr.replication", Archives());
        replica.PutUser("tester");
    }
};

struct PullFaults : ScriptedReplica, ::testing::WithParamInterface<Case> {};

TEST_P(PullFaults, OnlyIntactTransactionsApply) {
    const Case &k = GetParam();
    peer.ExpectProtocol({{"replica", "44"}, {"serverID", "r1"}});
    peer.Expect("rmt-Journal", {{"counter", "0"},
                                {"sequence", "0"},
                                {"token", "0"},
                                {"confirm", "rpl-JournalXfer"},
                                {"journalcopyFlags", "2"}});
    for (const Chunk &c : k.chunks) {
        WireVars v;
        if (!c.counter.empty()) {
            peer.Send("rpl-JournalXfer", {{"counter", c.counter}});
            continue;
        }
        if (c.sequence) {
            v.emplace_back("token", c.token);
            v.emplace_back("sequence", std::to_string(c.sequence));
        }
        if (c.end) {
            v.emplace_back("complete", std::to_string(c.data.size()));
            v.emplace_back("pos", c.pos.empty() ? "0/" + std::to_string(c.at) : c.pos);
        }
        v.emplace_back("digest", c.digest.empty() ? Md5(c.data) : c.digest);
        v.emplace_back("data", c.data);
        peer.Send("rpl-JournalXfer", v);
    }
    peer.Release();
    peer.Expect("release2");
    peer.Start();
    StartServers();
    auto c = ToReplica();
    RunResult r = c->Run("user-pull");
    EXPECT_TRUE(peer.Wait()) << peer.Why() << r.Describe();
    if (k.message) EXPECT_TRUE(r.HasMessage(k.message)) << r.Describe() << Logs();
    else EXPECT_LT(r.WorstSeverity(), 3) << r.Describe() << Logs();
    EXPECT_EQ(replica.root.Read("state"), k.state);
    EXPECT_EQ(CounterIn(replica.root.Dir(), "pulled"), k.pulled);
    EXPECT_EQ(CounterIn(replica.root.Dir(), "later"), k.later);
}

INSTANTIATE_TEST_SUITE_P(Chunks, PullFaults, ::testing::ValuesIn(Cases()), [](const ::testing::TestParamInfo<Case> &i) {
    std::string n;
    for (const char *p = i.param.name; *p; p++) n += isalnum((unsigned char)*p) ? *p : '_';
    return n;
});

}   // namespace

namespace {

// The master's ticket challenge on the pull's own connection is answered
// from the replica's ticket of its service user (bound to the peer's
// address), and the exchange goes on.
struct CryptoPull : ScriptedReplica {
    void Configure() override {
        SetReplica("serviceUser", "svc");
        SetReplica("Q9TICKETS", replica.root.Path("tickets"));
        TicketFile t(StrRef(replica.root.Path("tickets").c_str()));
        Error e;
        t.ReplaceTicket(StrRef("master:1666"), StrRef("svc"), StrRef("TICKET"), &e);
        ASSERT_FALSE(e.Test());
    }
};

TEST_F(CryptoPull, ChallengeAnsweredFromTheServiceUsersTicket) {
    peer.ExpectProtocol({{"replica", "44"}});
    peer.Expect("rmt-Journal");
    peer.Send("client-Crypto", {{"confirm", "dm-Proof"}, {"token", "CHALLENGE"}, {"serverAddress", "master:1666"}});
    peer.Expect("dm-Proof", {{"daddr", "*"}});
    peer.Do([](ScriptedServer &m, std::string *why) {
        const std::string *addr = m.Last().Get("daddr");
        const std::string *token = m.Last().Get("token");
        const std::string want = Md5(Md5("CHALLENGETICKET") + *addr);
        if (token && *token == want) return true;
        *why = "token " + (token ? *token : std::string("none")) + ", want " + want;
        return false;
    });
    peer.Release();
    peer.Expect("release2");
    peer.Start();
    StartServers();
    auto c = ToReplica();
    RunResult r = c->Run("user-pull");
    EXPECT_TRUE(peer.Wait()) << peer.Why() << r.Describe() << Logs();
    EXPECT_LT(r.WorstSeverity(), 3) << r.Describe();
}

}   // namespace

namespace {

// A master that takes the request and then says nothing: the exchange
// ends with the wait's expiry instead of holding the pull for ever.
struct SilentMaster : ScriptedReplica {
    void Configure() override {
        for (const char *t : {"net.io.stall=1", "rpl.awaitjnl.interval=1", "rpl.awaitjnl.count=1"}) {
            const std::string set(t);
            SetReplica(set.substr(0, set.find('=')), set.substr(set.find('=') + 1));
        }
    }
};

TEST_F(SilentMaster, PullGivesUpOnAMasterThatSaysNothing) {
    peer.SetTimeout(60000);
    peer.ExpectProtocol();
    peer.Expect("rmt-Journal");
    peer.ExpectClose();
    peer.Start();
    StartServers();
    auto c = ToReplica();
    c->SetTimeout(60000);
    RunResult r = c->Run("user-pull");
    EXPECT_TRUE(peer.Wait(60000)) << peer.Why();
    EXPECT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("Replica access to Q9TARGET server failed.")) << r.Describe() << Logs();
}

// A master that stops in the middle of a request breaks the connection:
// the refusal text the connection's loss carries is kept, and beside it
// the cause.
using StoppingMaster = ScriptedReplica;

TEST_F(StoppingMaster, TheLostConnectionIsNamedAsTheCause) {
    peer.ExpectProtocol();
    peer.Expect("rmt-Journal");
    peer.Do([](ScriptedServer &s, std::string *) {
        s.Peer().Close();
        return true;
    });
    peer.Start();
    StartServers();
    auto c = ToReplica();
    RunResult r = c->Run("user-pull");
    EXPECT_TRUE(peer.Wait()) << peer.Why();
    EXPECT_TRUE(r.HasMessage("Connection to Q9TARGET server 127.0.0.1:" + std::to_string(port) +
                             " lost: it stopped or cannot be reached."))
        << r.Describe() << Logs();
    EXPECT_TRUE(r.HasMessage("Remote server refused request.")) << r.Describe();
    EXPECT_TRUE(r.HasMessage("Replica access to Q9TARGET server failed.")) << r.Describe();
}

// A master that refuses the pull's service user (no ticket for its
// address) counts the failure in its journal and, the connection being a
// replica's, sends "journalWait" before its release: the pull waits for
// nothing of its own, and the refusal is what it reports.
TEST_F(StoppingMaster, ARefusalFollowedByAJournalWaitIsReported) {
    peer.ExpectProtocol();
    peer.Expect("rmt-Journal");
    peer.Send("client-Message", Marshalled(3, "Varnholt password (Q9PASSWD) invalid or unset."));
    peer.Send("journalWait", {{"pos", "1/2048"}});
    peer.Release();
    peer.Expect("release2");
    peer.Start();
    StartServers();
    auto c = ToReplica();
    RunResult r = c->Run("user-pull");
    EXPECT_TRUE(peer.Wait()) << peer.Why() << r.Describe();
    EXPECT_TRUE(r.HasMessage("Varnholt password (Q9PASSWD) invalid or unset.")) << r.Describe() << Logs();
    EXPECT_FALSE(r.HasMessage("unknown function")) << r.Describe();
    EXPECT_EQ(Logs().find("unknown function"), std::string::npos) << Logs();
    EXPECT_EQ(replica.root.Read("state"), "");
}

}   // namespace

namespace {

// An edge server keeps its own workspaces: their tables are not asked
// for, nor the replica's own users and tickets.
struct EdgePull : ScriptedReplica {
    const char *Services() override { return "edge-server"; }
};

TEST_F(EdgePull, WorkspaceTablesAreLeftOut) {
    peer.ExpectProtocol({{"serverID", "r1"}});
    peer.Expect("rmt-Journal",
                {{"tableexcludelist",
                  "db.have,db.working,db.locks,db.resolve,db.revsh,db.workingx,db.resolvex,db.stash,db.user.rp,"
                  "db.ticket.rp"}});
    peer.Release();
    peer.Expect("release2");
    peer.Start();
    StartServers();
    auto c = ToReplica();
    RunResult r = c->Run("user-pull");
    EXPECT_TRUE(peer.Wait()) << peer.Why() << r.Describe() << Logs();
}

}   // namespace

namespace {

// "pull -i 0" never sleeps: each request asks the master to wait for new
// journal data, and the next follows the master's release.
struct ContinuousPull : ScriptedReplica {
    void Configure() override { SetReplica("startup.1", "pull -i 0"); }
};

TEST_F(ContinuousPull, EachRequestWaitsOnTheMaster) {
    peer.ExpectProtocol({{"replica", "44"}});
    for (int i = 0; i < 3; i++) {
        peer.Expect("rmt-Journal", {{"wait", ""}, {"journalcopyFlags", "10"}});
        peer.Release();
    }
    peer.Start();
    StartServers();
    EXPECT_TRUE(peer.Wait()) << peer.Why() << Logs();
}

}   // namespace

namespace {

// The master goes away in the middle of the exchange: the pull says the
// replica's access to its master failed, and nothing was applied.
using DroppedMaster = ScriptedReplica;

TEST_F(DroppedMaster, PullReportsTheFailedAccess) {
    peer.ExpectProtocol();
    peer.Expect("rmt-Journal");
    peer.Send("rpl-JournalXfer", {{"digest", Md5(Mx)}, {"data", Mx}});
    peer.Do([](ScriptedServer &s, std::string *) {
        s.Peer().Close();
        return true;
    });
    peer.Start();
    StartServers();
    auto c = ToReplica();
    RunResult r = c->Run("user-pull");
    EXPECT_TRUE(peer.Wait()) << peer.Why();
    EXPECT_TRUE(r.HasMessage("Remote server refused request.")) << r.Describe() << Logs();
    EXPECT_TRUE(r.HasMessage("Replica access to Q9TARGET server failed.")) << r.Describe();
    EXPECT_EQ(replica.root.Read("state"), "");
}

}   // namespace

namespace {

// The option grammar: each refused combination gives the usage, the size
// options their own messages; nothing reaches the master.
struct OptionCase {
    std::vector<std::string> args;
    const char *message;
};

using PullOptions = ScriptedReplica;

TEST_F(PullOptions, RefusedCombinations) {
    const char *usage = "-l [ -s | -j ] | -d -f file -r rev";
    const std::vector<OptionCase> cases = {
        {{"-u", "-J", "x"}, usage},
        {{"-u", "-l"}, usage},
        {{"-s"}, usage},
        {{"-l", "-s", "-j"}, usage},
        {{"-l", "-J", "x"}, usage},
        {{"-R", "-l"}, usage},
        {{"--no-rejournal", "-u"}, usage},
        {{"--no-rejournal", "-R"}, usage},
        {{"-u", "-L"}, usage},
        {{"-T", "db.have", "-l"}, usage},
        {{"-F", "x", "-u"}, usage},
        {{"-P", "r2", "-d", "-f", "x", "-r", "1.1"}, usage},
        {{"--batch=2"}, usage},
        {{"-u", "-c", "5", "--batch=2"}, usage},
        {{"-d", "-f", "x"}, usage},
        {{"-d", "-f", "x", "-r", "1.1", "-i", "1"}, usage},
        {{"-c", "5"}, usage},
        {{"-u", "--batch=0"}, usage},
        {{"-u", "--batch=10001"}, usage},
        {{"afile"}, usage},
        {{"-i", "-3"}, usage},
        {{"--trigger"}, "Pull --min-size, --max-size and --trigger are only supported with the -u option"},
        {{"--max-size=1K"}, "Pull --min-size, --max-size and --trigger are only supported with the -u option"},
        {{"-u", "--min-size=1"}, "Pull needs --batch > 1 for --min-size, --max-size and --triger."},
        {{"-u", "--batch=2", "--max-size=1KK"}, "Option: -max-size needs a non-negative integer argument."},
        {{"-u", "--batch=2", "--min-size=x"}, "Option: -min-size needs a non-negative integer argument."},
        // Accepted by the grammar: the archive modes answer them.
        {{"-u", "--batch=2", "--max-size=10m", "--trigger"}, "pull --trigger requires config 'pull.trigger.dir'"},
        {{"-R", "afile"}, "No file transfer failures have been found."},
    };
    StartServers();
    auto c = ToReplica();
    for (const OptionCase &k : cases) {
        RunResult r = c->Run("user-pull", {}, k.args);
        std::string line;
        for (const std::string &a : k.args) line += a + " ";
        EXPECT_TRUE(r.HasMessage(k.message)) << line << r.Describe();
    }
    EXPECT_EQ(replica.root.Read("state"), "");
}

}   // namespace

namespace {

// -l -j: the replica's applied position beside the master's journal and
// its current one.
using PullJournalState = ScriptedReplica;

TEST_F(PullJournalState, ReportsBothSides) {
    replica.root.Write("state", "3/120\n");
    peer.ExpectProtocol();
    peer.Expect("rmt-JournalPos", {{"counter", "3"}, {"fileSize", ""}, {"confirm", "rpl-JournalSize"}});
    peer.Send("rpl-JournalSize", {{"counter", "3"}, {"sequence", "500"}, {"leofNum", "3"}, {"leofSequence", "400"}});
    peer.Release();
    peer.Expect("rmt-JournalPos", {{"counter", "0"}});
    peer.Send("rpl-JournalSize", {{"counter", "4"}, {"sequence", "70"}, {"leofNum", "4"}, {"leofSequence", "60"}});
    peer.Release();
    peer.Expect("release2");
    peer.Start();
    StartServers();
    auto c = ToReplica();
    RunResult r = c->Run("user-pull", {}, {"-l", "-j"});
    EXPECT_TRUE(peer.Wait()) << peer.Why() << r.Describe();
    EXPECT_TRUE(r.HasMessage("Current replica journal state is:\tJournal 3,\tSequence 120.")) << r.Describe();
    EXPECT_TRUE(r.HasMessage("Current master journal state is:\tJournal 3,\tSequence 500.")) << r.Describe();
    EXPECT_TRUE(r.HasMessage("Current master journal state is:\tJournal 4,\tSequence 70.")) << r.Describe();
    EXPECT_TRUE(r.HasMessage("The statefile was last modified at:")) << r.Describe();
    EXPECT_LT(r.WorstSeverity(), 3) << r.Describe();
}

// A master that refuses the question (a service user without a ticket for
// it) gave no position: the report says so, and shows no master journal
// made of the question's defaults.
TEST_F(PullJournalState, ARefusedQuestionReportsNoMasterJournal) {
    replica.root.Write("state", "3/120\n");
    peer.ExpectProtocol();
    peer.Expect("rmt-JournalPos", {{"counter", "3"}});
    peer.Send("client-Message", Marshalled(3, "Varnholt password (Q9PASSWD) invalid or unset."));
    peer.Release();
    peer.Expect("release2");
    peer.Start();
    StartServers();
    auto c = ToReplica();
    RunResult r = c->Run("user-pull", {}, {"-l", "-j"});
    EXPECT_TRUE(peer.Wait()) << peer.Why() << r.Describe();
    EXPECT_TRUE(r.HasMessage("Current replica journal state is:\tJournal 3,\tSequence 120.")) << r.Describe();
    EXPECT_FALSE(r.HasMessage("Current master journal state")) << r.Describe();
    EXPECT_TRUE(r.HasMessage("Varnholt password (Q9PASSWD) invalid or unset.")) << r.Describe();
    EXPECT_TRUE(r.HasMessage("Replica access to Q9TARGET server failed.")) << r.Describe();
    EXPECT_EQ(r.WorstSeverity(), 3) << r.Describe();
}

// -T, -F and -P go to the master with the request.
TEST_F(PullJournalState, FiltersGoWithTheRequest) {
    peer.ExpectProtocol();
    peer.Expect("rmt-Journal", {{"tableexcludelist", "db.have,db.label,db.user.rp,db.ticket.rp"},
                                {"filter", "somefilter"},
                                {"depotFile", "if://depot/a/..."}});
    peer.Release();
    peer.Expect("release2");
    peer.Start();
    StartServers();
    auto c = ToReplica();
    RunResult r = c->Run("user-pull", {}, {"-T", "db.have,db.label", "-F", "somefilter", "-P", "if://depot/a/..."});
    EXPECT_TRUE(peer.Wait()) << peer.Why() << r.Describe() << Logs();
}

}   // namespace

namespace {

// -L: the journal copy kept by journalcopy is replayed up to the copy
// position; a copied journal applied whole moves the replica on to the
// next at offset 0.
using LocalJournalPull = ScriptedReplica;

TEST_F(LocalJournalPull, ReplaysTheCopyUpToItsPosition) {
    const std::string first = Mx + Row + Ex;
    const std::string second = "@mx@ 78 1700000000 \n" + Row2 + Ex2;
    replica.root.Write("journal.0", first + second);
    replica.root.Write("statejcopy", "0/" + std::to_string(first.size()) + "\n");
    StartServers();
    auto c = ToReplica();
    RunResult r = c->Run("user-pull", {}, {"-L"});
    EXPECT_LT(r.WorstSeverity(), 3) << r.Describe() << Logs();
    EXPECT_EQ(replica.root.Read("state"), "0/" + std::to_string(first.size()) + "\n");
    EXPECT_EQ(CounterIn(replica.root.Dir(), "pulled"), "7");
    EXPECT_EQ(CounterIn(replica.root.Dir(), "later"), "0");
    // Nothing new: nothing moves.
    r = c->Run("user-pull", {}, {"-L"});
    EXPECT_LT(r.WorstSeverity(), 3) << r.Describe();
    EXPECT_EQ(replica.root.Read("state"), "0/" + std::to_string(first.size()) + "\n");

    // The copy went on into journal 1: journal 0 is applied to its end,
    // then the replica moves on.
    replica.root.Write("statejcopy", "1/0\n");
    r = c->Run("user-pull", {}, {"-L"});
    EXPECT_LT(r.WorstSeverity(), 3) << r.Describe() << Logs();
    EXPECT_EQ(replica.root.Read("state"), "0/" + std::to_string(first.size() + second.size()) + "\n");
    EXPECT_EQ(CounterIn(replica.root.Dir(), "later"), "8");
    r = c->Run("user-pull", {}, {"-L"});
    EXPECT_EQ(replica.root.Read("state"), "1/0\n");
    // The applied records were not journalled again.
    EXPECT_EQ(replica.root.Read("journal").find("@later@"), std::string::npos);
}

// A rotated journal ends with its closing note and an end marker; applied
// up to the rows before them, the replica still reaches the next journal.
TEST_F(LocalJournalPull, PassesARotatedJournalsClosingNote) {
    const std::string rows = Mx + Row + Ex;
    const std::string closing = "@nx@ 3 1700000001 @44@ 0 0 0 0 0 @@ @@ @@ @@ @@ \n@ex@ 77 1700000001 \n";
    replica.root.Write("journal.0", rows + closing);
    replica.root.Write("journal.1", Mx + Row2 + Ex);
    replica.root.Write("state", "0/" + std::to_string(rows.size()) + "\n");
    replica.root.Write("statejcopy", "1/" + std::to_string((Mx + Row2 + Ex).size()) + "\n");
    StartServers();
    auto c = ToReplica();
    for (int i = 0; i < 4 && replica.root.Read("state") != replica.root.Read("statejcopy"); i++) {
        RunResult r = c->Run("user-pull", {}, {"-L"});
        ASSERT_LT(r.WorstSeverity(), 3) << r.Describe() << Logs();
    }
    EXPECT_EQ(replica.root.Read("state"), replica.root.Read("statejcopy")) << Logs();
    EXPECT_EQ(CounterIn(replica.root.Dir(), "later"), "8");
}

}   // namespace

namespace {

// "pull -L" asked to stop applies what was copied first; a replay that
// keeps failing there, its position not moving, ends it all the same.
struct StuckLocalPull : ScriptedReplica {
    void Configure() override {
        replica.root.Write("journal.0", Mx + Bad + Ex);
        replica.root.Write("statejcopy", "0/" + std::to_string(Mx.size() + Bad.size() + Ex.size()) + "\n");
        SetReplica("startup.1", "pull -L -i 1");
    }
};

TEST_F(StuckLocalPull, StopsWhenTheReplayCannotGoOn) {
    StartServers();
    bool failed = false;
    for (int i = 0; i < 3000 && !failed; i++) {
        failed = Logs().find("Journal line") != std::string::npos;
        if (!failed) usleep(10000);
    }
    ASSERT_TRUE(failed) << Logs();
    std::string lock;
    RunShell("find " + replica.root.Dir() + " -path '*replica*' -name pull -type f", &lock);
    while (!lock.empty() && lock.back() == '\n') lock.pop_back();
    ASSERT_FALSE(lock.empty());
    replicaProc.Stop(SIGTERM, 10000);
    // No pull is left holding its lock once the server is gone.
    std::string out;
    bool freed = false;
    for (int i = 0; i < 500 && !freed; i++) {
        freed = RunShell("flock -n " + lock + " true 2>&1", &out) == 0;
        if (!freed) usleep(10000);
    }
    EXPECT_TRUE(freed) << out << Logs();
    EXPECT_EQ(replica.root.Read("state"), "");
}

}   // namespace

namespace {

// A replica keeping archives of its own first asks its master whether the
// master sees a probe archive written here; told no, it pulls.
struct ProbingReplica : ScriptedReplica {
    const char *Archives() override { return "readonly"; }
};

TEST_F(ProbingReplica, ProbeBeforeTheFirstPull) {
    peer.ExpectProtocol();
    peer.Expect("rmt-ServerID");
    peer.Send("rpl-ServerID");
    peer.Expect("rmt-FileExists", {{"lbrFile", "//depot/VarnholtServerIdentities/r1"},
                                   {"lbrRev", "1.1"},
                                   {"lbrType", "text+F"},
                                   {"confirm", "rpl-FileExists"}});
    peer.Release();
    peer.Expect("rmt-Journal");
    peer.Release();
    peer.Expect("release2");
    peer.Start();
    StartServers();
    auto c = ToReplica();
    RunResult r = c->Run("user-pull");
    EXPECT_TRUE(peer.Wait()) << peer.Why() << r.Describe() << Logs();
    EXPECT_LT(r.WorstSeverity(), 3) << r.Describe();
    std::string files;
    RunShell("find " + replica.root.Dir() + " -path '*VarnholtServerIdentities*' -type f", &files);
    EXPECT_EQ(files, "");
}

}   // namespace

namespace {

// Counters that number things never go backwards on a replica; other
// counters are written as the journal says.
using ReplicaCounters = ScriptedReplica;

TEST_F(ReplicaCounters, ProtectedOnesNeverGoBack) {
    {
        Dm dm(GetTableList(), replica.root.Dir().c_str(), nullptr, nullptr);
        Error e;
        for (const auto &[name, value] :
             std::vector<std::pair<const char *, int>>{{"change", 120}, {"job", 7}, {"plain", 9}})
            dm.SetCounterInt(StrRef(name), value, 1, 0, &e);
        ASSERT_FALSE(e.Test());
    }
    const std::string rows =
        "@pv@ 1 @db.counters@ @change@ @100@ \n@pv@ 1 @db.counters@ @job@ @9@ \n"
        "@pv@ 1 @db.counters@ @plain@ @3@ \n";
    const std::string data = Mx + rows + Ex;
    peer.ExpectProtocol();
    peer.Expect("rmt-Journal");
    peer.Send("rpl-JournalXfer", {{"token", "0"},
                                  {"sequence", "1"},
                                  {"complete", std::to_string(data.size())},
                                  {"pos", "0/" + std::to_string(data.size())},
                                  {"digest", Md5(data)},
                                  {"data", data}});
    peer.Release();
    peer.Expect("release2");
    peer.Start();
    StartServers();
    auto c = ToReplica();
    RunResult r = c->Run("user-pull");
    EXPECT_TRUE(peer.Wait()) << peer.Why() << r.Describe();
    EXPECT_LT(r.WorstSeverity(), 3) << r.Describe() << Logs();
    EXPECT_EQ(CounterIn(replica.root.Dir(), "change"), "120");
    EXPECT_EQ(CounterIn(replica.root.Dir(), "job"), "9");
    EXPECT_EQ(CounterIn(replica.root.Dir(), "plain"), "3");
}

}   // namespace

namespace {

// A deleted setting of "any" puts its tunable back in the pull's own
// process: here digest checks, off until the first transaction deletes
// "any#lbr.verify.in", catch the damaged second one.
struct ReplicaSettings : ScriptedReplica {
    void Configure() override { SetReplica("lbr.verify.in", "0", "any"); }
    void SetReplica(const std::string &var, const std::string &value, const std::string &server) {
        std::string out;
        EXPECT_EQ(RunShell(kit::DefaultServerProgram() + " -r " + replica.root.Dir() + " -c 'set " + server + "#" +
                               var + "=" + value + "' 2>&1",
                           &out),
                  0)
            << out;
    }
};

TEST_F(ReplicaSettings, DeletedSettingIsReset) {
    const std::string first = Mx + "@dv@ 1 @db.config@ @any@ @lbr.verify.in@ @0@ \n" + Ex;
    const std::string second = "@mx@ 78 1700000000 \n" + Row + Ex2;
    peer.ExpectProtocol();
    peer.Expect("rmt-Journal");
    peer.Send("rpl-JournalXfer", {{"token", "0"},
                                  {"sequence", "1"},
                                  {"complete", "1"},
                                  {"pos", "0/" + std::to_string(first.size())},
                                  {"digest", Md5(first)},
                                  {"data", first}});
    peer.Send("rpl-JournalXfer", {{"token", "0"},
                                  {"sequence", "2"},
                                  {"complete", "1"},
                                  {"pos", "0/" + std::to_string(first.size() + second.size())},
                                  {"digest", "00112233445566778899AABBCCDDEEFF"},
                                  {"data", second}});
    peer.Release();
    peer.Expect("release2");
    peer.Start();
    StartServers();
    auto c = ToReplica();
    RunResult r = c->Run("user-pull");
    EXPECT_TRUE(peer.Wait()) << peer.Why() << r.Describe();
    EXPECT_TRUE(r.HasMessage("journal data corrupted during transfer")) << r.Describe() << Logs();
    EXPECT_EQ(replica.root.Read("state"), "0/" + std::to_string(first.size()) + "\n");
    EXPECT_EQ(CounterIn(replica.root.Dir(), "pulled"), "0");
}

}   // namespace
