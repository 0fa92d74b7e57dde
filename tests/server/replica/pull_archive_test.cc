// The archive modes of "pull" against a real master: M and R, two q9d on
// loopback, R pulling M's journal ("pull -i 1") and, with a second
// start-up command, the archives the replayed revisions scheduled
// ("pull -u -i 1"). R's archives end up holding what M's hold, by GNU RCS
// and gzip as the oracles, and R serves them itself.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "kit/scratch.h"
#include "kit/testclient.h"
#include "lbr/lbrstatus.h"
#include "tests/server/replica_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

int TransferRows(const std::string &root) {
    const StrRef dir(root.c_str());
    LbrStatus status(0, &dir);
    int n = 0;
    Error e;
    for (LbrStatusEntry row; status.Next(row, &e) != 2 && !e.Test();) n++;
    return n;
}

struct ArchivePullTest : MasterWorkspacePair {
    ArchivePullTest() : MasterWorkspacePair("q9pullws") {}
    void Configure() override {
        SetReplica("startup.1", "pull -i 1");
        SetReplica("startup.2", "pull -u -i 1");
    }
    void Open(const char *cmd, const std::vector<std::string> &args) {
        RunResult r = m->Run(cmd, {}, args);
        ASSERT_LT(r.WorstSeverity(), 2) << r.Describe() << Logs();
    }
    void Submit(const char *what) {
        RunResult r = m->Run("user-submit", {}, {"-d", what});
        ASSERT_TRUE(r.HasMessage("submitted.")) << r.Describe() << Logs();
    }
    // R applied M's whole journal, and its transfer table is empty, as
    // "pull -l -s" tells it.
    bool Current() {
        for (int i = 0; i < 6000; i++) {
            const std::string want = "0/" + std::to_string(FileSize(master.root.Path("journal"))) + "\n";
            if (replica.root.Read("state") == want) {
                auto r = ToReplica();
                RunResult s = r->Run("user-pull", {{"tag", ""}}, {"-l", "-s"});
                if (s.records.size() == 1 && s.records[0].Value("replicaTransfersTotal") == "0") return true;
            }
            usleep(20000);
        }
        return false;
    }
    std::string Print(TestClient &c, const std::string &file) {
        RunResult r = c.Run("user-print", {}, {"-q", file});
        EXPECT_LT(r.WorstSeverity(), 2) << r.Describe();
        std::string all;
        for (const std::string &t : r.texts) all += t;
        for (const WireMsg &w : r.received)
            if (w.func == "client-OutputBinary") all += Val(w, "data");
        return all;
    }
    static std::string Val(const WireMsg &w, const char *name) {
        for (const auto &[n, v] : w.vars)
            if (n == name) return v;
        return "";
    }
};

TEST_F(ArchivePullTest, ReplicaArchivesEqualTheMasters) {
    ws.Write("a.txt", "alpha\n");
    ws.Write("b.txt", "beta\nbeta\n");
    ws.Write("c.txt", std::string(70000, 'c') + "\n");
    std::string bin;
    for (int i = 0; i < 5000; i++) bin.push_back((char)((i * 7919) & 0xff));
    ws.Write("d.bin", bin);
    ASSERT_NO_FATAL_FAILURE(Open("user-add", {"a.txt", "b.txt", "c.txt"}));
    ASSERT_NO_FATAL_FAILURE(Open("user-add", {"-t", "binary", "d.bin"}));
    ASSERT_NO_FATAL_FAILURE(Submit("four"));
    ASSERT_NO_FATAL_FAILURE(Open("user-edit", {"a.txt"}));
    ws.Write("a.txt", "alpha\nsecond\n");
    ASSERT_NO_FATAL_FAILURE(Submit("again"));
    ASSERT_TRUE(Current()) << replica.root.Read("state") << Logs();
    EXPECT_EQ(TransferRows(replica.root.Dir()), 0);

    struct Rev {
        const char *file;
        const char *rev;
    } texts[] = {{"a.txt", "1.1"}, {"a.txt", "1.2"}, {"b.txt", "1.1"}, {"c.txt", "1.1"}};
    for (const Rev &t : texts) {
        SCOPED_TRACE(std::string(t.file) + "#" + t.rev);
        const std::string co = std::string("co -q -p") + t.rev + " '";
        const std::string want = ShellOutput(co + master.root.Path(std::string("depot/") + t.file + ",v") + "'");
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(ShellOutput(co + replica.root.Path(std::string("depot/") + t.file + ",v") + "' 2>&1"), want);
    }
    const std::string stored = "depot/d.bin,d/1.1.gz";
    ASSERT_GE(FileSize(master.root.Path(stored)), 0) << ShellOutput("find " + master.root.Dir() + "/depot");
    EXPECT_EQ(ShellOutput("gzip -dc '" + replica.root.Path(stored) + "' 2>&1"),
              ShellOutput("gzip -dc '" + master.root.Path(stored) + "'"));

    // R serves them from its own archives, as M does.
    auto r = ToReplica();
    for (const char *f : {"//depot/a.txt", "//depot/b.txt", "//depot/c.txt", "//depot/d.bin", "//depot/a.txt#1"})
        EXPECT_EQ(Print(*r, f), Print(*m, f)) << f;
    EXPECT_EQ(Print(*r, "//depot/d.bin"), bin);
}

// The one-at-a-time pull finishes its copies a flush batch at a time:
// each revision is still fetched exactly once (a copy waiting for the
// flush is not taken again), two revisions of one RCS archive included.
struct CountedPullTest : ArchivePullTest {
    void Configure() override {
        ArchivePullTest::Configure();
        SetReplica("rpl", "3");
    }
};

TEST_F(CountedPullTest, EachRevisionIsFetchedOnce) {
    for (int i = 0; i < 6; i++) ws.Write("f" + std::to_string(i) + ".txt", "file " + std::to_string(i) + "\n");
    ASSERT_NO_FATAL_FAILURE(Open("user-add", {"f0.txt", "f1.txt", "f2.txt", "f3.txt", "f4.txt", "f5.txt"}));
    ASSERT_NO_FATAL_FAILURE(Submit("six"));
    ASSERT_NO_FATAL_FAILURE(Open("user-edit", {"f0.txt"}));
    ws.Write("f0.txt", "file 0\nagain\n");
    ASSERT_NO_FATAL_FAILURE(Submit("again"));
    ASSERT_TRUE(Current()) << replica.root.Read("state") << Logs();
    const std::string log = replica.root.Read("log");
    auto count = [&](const std::string &what) {
        int n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) n++;
        return n;
    };
    for (const char *rev : {"f0.txt#1.1", "f0.txt#1.2", "f1.txt#1.1", "f5.txt#1.1"})
        EXPECT_EQ(count(std::string("xfering //depot/") + rev + " "), 1) << rev << "\n" << log;
    EXPECT_EQ(ShellOutput("co -q -p1.1 '" + replica.root.Path("depot/f0.txt,v") + "' 2>&1"), "file 0\n");
    EXPECT_EQ(ShellOutput("co -q -p1.2 '" + replica.root.Path("depot/f0.txt,v") + "' 2>&1"), "file 0\nagain\n");
}

// What "verify -t" finds missing or damaged on R is scheduled, and the
// running archive pull brings the master's copy again.
TEST_F(ArchivePullTest, VerifyScheduledTransfersArePulled) {
    ws.Write("b.txt", "beta\n");
    std::string bin(3000, 'q');
    ws.Write("d.bin", bin);
    ASSERT_NO_FATAL_FAILURE(Open("user-add", {"b.txt"}));
    ASSERT_NO_FATAL_FAILURE(Open("user-add", {"-t", "binary", "d.bin"}));
    ASSERT_NO_FATAL_FAILURE(Submit("two"));
    ASSERT_TRUE(Current()) << Logs();

    ASSERT_EQ(unlink(replica.root.Path("depot/b.txt,v").c_str()), 0);
    ASSERT_EQ(RunShell("printf other | gzip -n > '" + replica.root.Path("depot/d.bin,d/1.1.gz") + "'"), 0);
    auto r = ToReplica();
    RunResult v = r->Run("user-verify", {}, {"-t", "//depot/..."});
    EXPECT_TRUE(v.HasMessage("MISSING! (Transfer scheduled)")) << v.AllText();
    EXPECT_TRUE(v.HasMessage("BAD! (Transfer scheduled)")) << v.AllText();
    ASSERT_TRUE(Current()) << Logs();

    v = r->Run("user-verify", {}, {"//depot/..."});
    EXPECT_FALSE(v.HasMessage("MISSING!")) << v.AllText();
    EXPECT_FALSE(v.HasMessage("BAD!")) << v.AllText();
    EXPECT_EQ(ShellOutput("co -q -p1.1 '" + replica.root.Path("depot/b.txt,v") + "' 2>&1"), "beta\n");
    EXPECT_EQ(Print(*r, "//depot/d.bin"), bin);
}

}   // namespace

namespace {

// The archive pull runs only when the test asks, so that one batch holds
// many revisions of one file.
struct BatchPullTest : ArchivePullTest {
    void Configure() override { SetReplica("startup.1", "pull -i 1"); }
    bool Replayed() {
        for (int i = 0; i < 6000; i++) {
            const std::string want = "0/" + std::to_string(FileSize(master.root.Path("journal"))) + "\n";
            if (replica.root.Read("state") == want) return true;
            usleep(20000);
        }
        return false;
    }
    // Where R's journal pull stood against M's journal, for a wait that
    // ended short: a pull behind and moving, or one stuck.
    std::string Where() {
        return "R's state " + replica.root.Read("state") + "M's journal " +
               std::to_string(FileSize(master.root.Path("journal"))) + " bytes\n";
    }
    // rlog without the lines that name the archive's path, and without
    // the dates: R stamps a revision with the time it stored it.
    static std::string Log(const std::string &archive) {
        return ShellOutput("rlog '" + archive +
                           "' 2>&1 | grep -v -e '^RCS file:' -e '^Working file:' | sed 's/^date: [^;]*;//'");
    }
};

// One batch of a file's revisions (twelve, so that they come in the
// table's key order 1.1, 1.10, 1.11, 1.12, 1.2 ...) and of a second file:
// each revision on R is M's by GNU co, and rlog tells the same history.
TEST_F(BatchPullTest, ABatchOfOneFilesRevisionsArrivesWhole) {
    std::string text;
    for (int i = 0; i < 60; i++) text += "line " + std::to_string(i) + (i % 9 ? "\n" : " @ at@@\n");
    ws.Write("many.txt", text);
    ws.Write("two.txt", "first\n");
    ASSERT_NO_FATAL_FAILURE(Open("user-add", {"many.txt", "two.txt"}));
    ASSERT_NO_FATAL_FAILURE(Submit("1"));
    for (int k = 2; k <= 12; k++) {
        ASSERT_NO_FATAL_FAILURE(Open("user-edit", {"many.txt", "two.txt"}));
        const size_t at = text.find("line " + std::to_string(k * 4));
        text.insert(at, "added in " + std::to_string(k) + "\n");
        if (k % 3 == 0) text.erase(text.find("line " + std::to_string(k)), 7);
        ws.Write("many.txt", text);
        ws.Write("two.txt", "first\nthen " + std::to_string(k) + "\n");
        ASSERT_NO_FATAL_FAILURE(Submit(std::to_string(k).c_str()));
    }
    ASSERT_TRUE(Replayed()) << Where() << Logs();
    ASSERT_EQ(TransferRows(replica.root.Dir()), 24);
    auto r = ToReplica();
    RunResult pull = r->Run("user-pull", {}, {"-u", "--batch=30"});
    ASSERT_LT(pull.WorstSeverity(), 2) << pull.Describe() << Logs();
    EXPECT_EQ(TransferRows(replica.root.Dir()), 0) << pull.Describe();

    for (const char *file : {"many.txt", "two.txt"}) {
        const std::string onM = master.root.Path(std::string("depot/") + file + ",v");
        const std::string onR = replica.root.Path(std::string("depot/") + file + ",v");
        for (int k = 1; k <= 12; k++) {
            SCOPED_TRACE(std::string(file) + "#1." + std::to_string(k));
            const std::string co = "co -q -p1." + std::to_string(k) + " '";
            const std::string want = ShellOutput(co + onM + "'");
            ASSERT_FALSE(want.empty());
            EXPECT_EQ(ShellOutput(co + onR + "' 2>&1"), want);
        }
        EXPECT_EQ(Log(onR), Log(onM)) << file;
    }
    EXPECT_EQ(Print(*r, "//depot/many.txt#7"), Print(*m, "//depot/many.txt#7"));
}

}   // namespace

namespace {

// A replica that fell behind: R applied M's journal with no archive pull
// running, and holds the archive of a file of many revisions only as M
// had it part way (from a backup, say), one of its revisions damaged.
// Whichever way the archive pull then runs, it finds in place what is
// there and good, fetches the rest and the damaged revision again, and
// reads the archive for its checks once for all the revisions a claim
// holds, not once for each.
struct PullWay {
    const char *name, *pull;
    int claims;   // of the 30 rows
};
void PrintTo(const PullWay &w, std::ostream *os) { *os << w.pull; }

struct BehindPullTest : BatchPullTest, ::testing::WithParamInterface<PullWay> {
    // Each revision is a submit R replays, every transaction of it with
    // fsyncs of its own: 300 of them took R minutes on a busy disk.
    static constexpr int Revisions = 30, Copied = 20, Damaged = 15;
    static std::string Text(int r) {
        std::string t;
        for (int i = 0; i < 20; i++)
            t += i == 10 ? "value " + std::to_string(r) + " end\n" : "line " + std::to_string(i) + " as it was\n";
        return t;
    }
    std::string PrintAll(TestClient &c) {
        std::vector<std::string> args;
        for (int k = 1; k <= Revisions; k++) args.push_back("//depot/many.txt#" + std::to_string(k));
        RunResult r = c.Run("user-print", {}, args);
        EXPECT_LT(r.WorstSeverity(), 2) << r.Describe();
        std::string all;
        for (const std::string &t : r.texts) all += t;
        return all;
    }
    // Lines of the log that open the archive to read it, and not to write.
    static int ArchiveReads(const std::string &log, const std::string &archive) {
        std::istringstream in(log);
        int n = 0;
        for (std::string line; std::getline(in, line);)
            if (line.find("rcsVfile (read) ") != std::string::npos && line.size() >= archive.size() &&
                line.compare(line.size() - archive.size(), archive.size(), archive) == 0)
                n++;
        return n;
    }
    static int Count(const std::string &log, const std::string &what) {
        int n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) n++;
        return n;
    }
};

TEST_P(BehindPullTest, FindsWhatIsHereOnceAClaimAndFetchesTheRest) {
    const std::string onM = master.root.Path("depot/many.txt,v");
    const std::string onR = replica.root.Path("depot/many.txt,v");
    ScratchDir backup("q9pullbak");
    ws.Write("many.txt", Text(1));
    ASSERT_NO_FATAL_FAILURE(Open("user-add", {"many.txt"}));
    ASSERT_NO_FATAL_FAILURE(Submit("1"));
    for (int k = 2; k <= Revisions; k++) {
        ASSERT_NO_FATAL_FAILURE(Open("user-edit", {"many.txt"}));
        ws.Write("many.txt", Text(k));
        ASSERT_NO_FATAL_FAILURE(Submit(std::to_string(k).c_str()));
        if (k == Copied) { ASSERT_EQ(RunShell("cp '" + onM + "' '" + backup.Path("many.txt,v") + "'"), 0); }
    }
    ASSERT_TRUE(Replayed()) << Where() << Logs();
    ASSERT_EQ(TransferRows(replica.root.Dir()), Revisions);

    // The damage is in the one delta that makes the revision's own line.
    replicaProc.Stop(SIGTERM);
    const std::string bad = std::string("value ") + std::to_string(Damaged) + " end";
    ASSERT_EQ(RunShell("mkdir -p '" + replica.root.Path("depot") + "' && sed 's/" + bad + "/value damaged/' '" +
                       backup.Path("many.txt,v") + "' > '" + onR + "'"),
              0);
    ASSERT_EQ(ShellOutput("co -q -p1." + std::to_string(Damaged) + " '" + onR + "' | grep -c damaged"), "1\n");
    SetReplica("startup.2", GetParam().pull);
    SetReplica("rpl", "3");
    SetReplica("rcs", "2");
    const size_t before = replica.root.Read("log").size();
    ASSERT_TRUE(replicaProc.Start(replica.root.Dir(), {"-L", replica.root.Path("log")}, replicaEnv))
        << replicaProc.Why();
    for (int i = 0; i < 3000 && TransferRows(replica.root.Dir()) != 0; i++) usleep(20000);
    ASSERT_EQ(TransferRows(replica.root.Dir()), 0) << Logs();
    const std::string log = replica.root.Read("log").substr(before);

    const std::string rows = " //depot/many.txt#1.";
    const std::string damaged = rows + std::to_string(Damaged) + " ";
    EXPECT_EQ(Count(log, "found" + rows), Copied - 1);
    EXPECT_EQ(Count(log, "found" + damaged), 0);
    EXPECT_EQ(Count(log, "digest re-fetch" + damaged), 1);
    EXPECT_EQ(Count(log, "xfering" + damaged), 1);
    EXPECT_EQ(Count(log, "xfering" + rows), Revisions - Copied + 1);
    // Once a claim, where each check of a revision alone would read the
    // archive again.
    EXPECT_EQ(ArchiveReads(log, "/many.txt,v"), GetParam().claims) << log.substr(0, 4000);

    for (int k = 1; k <= Revisions; k++) {
        SCOPED_TRACE("many.txt#1." + std::to_string(k));
        const std::string co = "co -q -p1." + std::to_string(k) + " '";
        ASSERT_EQ(ShellOutput(co + onR + "' 2>&1"), Text(k));
    }
    auto r = ToReplica();
    const std::string printed = PrintAll(*r);
    EXPECT_EQ(printed, PrintAll(*m));
    EXPECT_EQ(Count(printed, " end\n"), Revisions);
    EXPECT_EQ(Count(printed, "value damaged"), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, BehindPullTest,
                         ::testing::Values(PullWay{"Continuous", "pull -u -i 1", 1},
                                           PullWay{"Batches", "pull -u -I 1 --batch=10", 3}),
                         [](const ::testing::TestParamInfo<PullWay> &p) { return std::string(p.param.name); });

// A replica that holds only the first of a file's 80 revisions: after
// the first claim, the archive is the very file this pull wrote, and what
// the check-ins kept tells each later claimed revision absent without a
// read of it. In batches that is each batch's claim; one row at a time
// (rows that failed once are taken alone) it is each row's, where every
// row's check read the archive and walked it to the revision's place.
// The check-ins after the first parse the archive no more: they go on
// from the archive the one before wrote, where each parsed it again.
struct CaughtUpWay {
    const char *name, *pull;
    bool failFirst;   // every row fails once first
};
void PrintTo(const CaughtUpWay &w, std::ostream *os) { *os << w.pull; }

struct CatchUpClaimTest : BatchPullTest, ::testing::WithParamInterface<CaughtUpWay> {};

TEST_P(CatchUpClaimTest, ClaimsAfterTheFirstFetchReadNoArchive) {
    const int revisions = 80;
    const std::string onR = replica.root.Path("depot/many.txt,v");
    ScratchDir backup("q9pullbak");
    ws.Write("many.txt", BehindPullTest::Text(1));
    ASSERT_NO_FATAL_FAILURE(Open("user-add", {"many.txt"}));
    ASSERT_NO_FATAL_FAILURE(Submit("1"));
    ASSERT_EQ(RunShell("cp '" + master.root.Path("depot/many.txt,v") + "' '" + backup.Path("many.txt,v") + "'"), 0);
    for (int k = 2; k <= revisions; k++) {
        ASSERT_NO_FATAL_FAILURE(Open("user-edit", {"many.txt"}));
        ws.Write("many.txt", BehindPullTest::Text(k));
        ASSERT_NO_FATAL_FAILURE(Submit(std::to_string(k).c_str()));
    }
    ASSERT_TRUE(Replayed()) << Where() << Logs();
    ASSERT_EQ(TransferRows(replica.root.Dir()), revisions);
    ASSERT_EQ(RunShell("mkdir -p '" + replica.root.Path("depot") + "' && cp '" + backup.Path("many.txt,v") + "' '" +
                       onR + "'"),
              0);
    int found = 1;
    if (GetParam().failFirst) {
        // No master answers there: every row not here fails, and is tried
        // again.
        auto r = ToReplica();
        RunResult failed = r->Run("user-pull", {}, {"-u", "--batch=1000", "-t", "127.0.0.1:1"});
        ASSERT_GE(failed.WorstSeverity(), 2) << failed.Describe();
        ASSERT_EQ(TransferRows(replica.root.Dir()), revisions - 1);
        found = 0;
    }
    replicaProc.Stop(SIGTERM);
    SetReplica("startup.2", GetParam().pull);
    SetReplica("rpl", "3");
    SetReplica("rcs", "2");
    const size_t before = replica.root.Read("log").size();
    ASSERT_TRUE(replicaProc.Start(replica.root.Dir(), {"-L", replica.root.Path("log")}, replicaEnv))
        << replicaProc.Why();
    for (int i = 0; i < 3000 && TransferRows(replica.root.Dir()) != 0; i++) usleep(20000);
    ASSERT_EQ(TransferRows(replica.root.Dir()), 0) << Logs();
    const std::string log = replica.root.Read("log").substr(before);
    EXPECT_EQ(BehindPullTest::Count(log, "xfering //depot/many.txt#1."), revisions - 1);
    EXPECT_EQ(BehindPullTest::Count(log, "found //depot/many.txt#1."), found);
    // The first claim's only.
    EXPECT_EQ(BehindPullTest::ArchiveReads(log, "/many.txt,v"), 1) << log.substr(0, 4000);
    // That claim's and the first check-in's.
    EXPECT_EQ(BehindPullTest::Count(log, "*** - archive header - ***"), 2);
    for (int k = 1; k <= revisions; k++) {
        SCOPED_TRACE("many.txt#1." + std::to_string(k));
        ASSERT_EQ(ShellOutput("co -q -p1." + std::to_string(k) + " '" + onR + "' 2>&1"), BehindPullTest::Text(k));
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, CatchUpClaimTest,
                         ::testing::Values(CaughtUpWay{"Batches", "pull -u -I 1 --batch=20", false},
                                           CaughtUpWay{"OneRowAtATime", "pull -u -i 1", true}),
                         [](const ::testing::TestParamInfo<CaughtUpWay> &p) { return std::string(p.param.name); });

}   // namespace
