// The checksum notes of journaldbchecksums replayed by a pulling replica:
// master M and replica R, two real q9d on loopback, R running "pull -i 1".
// R checks each table note against its own table (the result in its error
// log), follows an unload note under its own root, and passes the notes on
// into its own journal.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "kit/errortext.h"
#include "kit/tablerows.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/replica_helper.h"

using kit::RunResult;

namespace {

int64_t FileSize(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (int64_t)st.st_size : -1;
}

struct ChecksumReplica : ReplicaPair {
    const char *Services() override { return "replica"; }
    void Configure() override {
        SetReplica("startup.1", "pull -i 1");
        SetReplica("rpl.checksum.table", "1");
    }
    void SetUp() override {
        ReplicaPair::SetUp();
        StartServers();
    }
    bool CaughtUp() {
        for (int i = 0; i < 3000; i++) {
            const std::string want = "0/" + std::to_string(FileSize(master.root.Path("journal"))) + "\n";
            if (replica.root.Read("state") == want) return true;
            usleep(10000);
        }
        return false;
    }
};

TEST_F(ChecksumReplica, TableNotesAreCheckedAndPassedOn) {
    auto m = ToMaster();
    // Rows written through M's journal, so that R holds the same ones.
    m->QueueForm("Label: l1\nOwner: tester\nView:\n\t//depot/...\n");
    ASSERT_LT(m->Run("user-label", {}, {"-i"}).WorstSeverity(), 2);
    RunResult r = m->Run("user-journaldbchecksums", {}, {"-t", "db.domain db.view"});
    ASSERT_LT(r.WorstSeverity(), 2) << r.Describe();
    ASSERT_NE(master.root.Read("journal").find("@nx@ 12 "), std::string::npos)
        << master.root.Read("journal") << r.Describe();
    ASSERT_TRUE(CaughtUp()) << Logs();
    const std::string log = replica.root.Read("log") + Logs();
    EXPECT_NE(log.find("Table db.domain checksums match."), std::string::npos) << log;
    EXPECT_NE(log.find("Table db.view checksums match."), std::string::npos) << log;
    const std::string journal = replica.root.Read("journal");
    size_t notes = 0;
    for (size_t at = journal.find("@nx@ 12 "); at != std::string::npos; at = journal.find("@nx@ 12 ", at + 1)) notes++;
    EXPECT_EQ(notes, 2u) << journal << "\nMASTER\n" << master.root.Read("journal");
}

TEST_F(ChecksumReplica, UnloadNoteWritesTheFileUnderTheReplicasRoot) {
    auto m = ToMaster();
    m->QueueForm("Label: l1\nOwner: tester\nView:\n\t//depot/...\n");
    ASSERT_LT(m->Run("user-label", {}, {"-i"}).WorstSeverity(), 2);
    RunResult r = m->Run("user-journaldbchecksums", {}, {"-u", "f", "-z", "-t", "db.domain"});
    ASSERT_LT(r.WorstSeverity(), 2) << r.Describe();
    ASSERT_TRUE(CaughtUp()) << Logs();
    for (const std::string &root : {master.root.Dir(), replica.root.Dir()})
        EXPECT_EQ(system(("gzip -t " + root + "/f.gz").c_str()), 0) << root;
}

// A row R holds that M has not: the note says DIFFER, and R goes on
// applying what follows.
struct DifferingReplica : ChecksumReplica {
    void Configure() override {
        ChecksumReplica::Configure();
        Dm dm(GetTableList(), replica.root.Dir().c_str(), nullptr, nullptr);
        DmrView v;
        v.VIname.Set("stray");
        v.VIseq = 0;
        v.VIdfile.Set("//depot/...");
        Error e;
        DbLockSet ls(dm.Env());
        DbTable *view = ls.GetDb(TBL_VIEW, DbLockSet::WRITE);
        ASSERT_TRUE(ls.Lock(&e));
        view->Put(&v, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
};

TEST_F(DifferingReplica, DifferingTableIsToldAndTheReplayGoesOn) {
    auto m = ToMaster();
    m->QueueForm("Label: l1\nOwner: tester\nView:\n\t//depot/...\n");
    ASSERT_LT(m->Run("user-label", {}, {"-i"}).WorstSeverity(), 2);
    ASSERT_LT(m->Run("user-journaldbchecksums", {}, {"-t", "db.view"}).WorstSeverity(), 2);
    ASSERT_TRUE(m->Run("user-counter", {}, {"after", "7"}).Released());
    ASSERT_TRUE(CaughtUp()) << Logs();
    EXPECT_NE(replica.root.Read("log").find("Table db.view checksums DIFFER."), std::string::npos) << Logs();
    EXPECT_NE(replica.root.Read("journal").find("@db.counters@ @after@ @7@"), std::string::npos);
}

}   // namespace

namespace {

// The master renames a user: on an edge server the note renames the owner
// of the workspaces bound to that edge (rows the master does not hold),
// and of no other; a plain replica only passes the note on.
struct RenameCase {
    const char *services;
    const char *ownOwner;   // owner of the workspace bound to r1 afterwards
};
void PrintTo(const RenameCase &k, std::ostream *os) { *os << k.services; }

struct RenameNote : ChecksumReplica, ::testing::WithParamInterface<RenameCase> {
    const char *Services() override { return GetParam().services; }
    void Configure() override {
        ChecksumReplica::Configure();
        master.PutUser("alice");
        replica.PutClient("ws-own", "/tmp/own", "alice", "", 0, "r1");
        replica.PutClient("ws-other", "/tmp/other", "alice", "", 0, "e9");
    }
    std::string OwnerOf(const char *client) {
        Dm dm(GetTableList(), replica.root.Dir().c_str(), nullptr, nullptr);
        for (const DmrDomain &d : kit::TableRows<DmrDomain>(dm, TBL_DOMAIN))
            if (d.DOname == StrRef(client)) return d.DOowner.Text();
        return "";
    }
};

TEST_P(RenameNote, OwnersOfThisServersWorkspaces) {
    auto m = ToMaster();
    RunResult r = m->Run("user-renameuser", {}, {"--from=alice", "--to=bob"});
    ASSERT_LT(r.WorstSeverity(), 2) << r.Describe();
    ASSERT_TRUE(m->Run("user-counter", {}, {"after", "1"}).Released());
    ASSERT_TRUE(CaughtUp()) << Logs();
    EXPECT_NE(replica.root.Read("journal").find("@nx@ 24 "), std::string::npos) << replica.root.Read("journal");
    EXPECT_EQ(OwnerOf("ws-own"), GetParam().ownOwner) << Logs();
    EXPECT_EQ(OwnerOf("ws-other"), "alice");
}

INSTANTIATE_TEST_SUITE_P(Servers, RenameNote,
                         ::testing::Values(RenameCase{"edge-server", "bob"}, RenameCase{"replica", "alice"}),
                         [](const ::testing::TestParamInfo<RenameCase> &i) {
                             return std::string(i.param.services[0] == 'e' ? "Edge" : "Replica");
                         });

}   // namespace

namespace {

// db.rev rows on both roots before they start, the first one different
// on R: the batch holding it differs, and R says so; at level 2 it also logs
// the batches that match.
struct BatchCase {
    const char *level;   // "rpl.checksum.table" on R
    int events;          // batch events (type 6) in R's integrity log
};
void PrintTo(const BatchCase &k, std::ostream *os) { *os << "level " << k.level; }

struct BatchNotes : ChecksumReplica, ::testing::WithParamInterface<BatchCase> {
    void Configure() override {
        ChecksumReplica::Configure();
        SetReplica("rpl.checksum.table", GetParam().level);
        SetReplica("serverlog.file.1", replica.root.Path("integrity.json"));
        SetReplica("serverlog.events.1", "integrity");
        for (GateServer *g : {(GateServer *)&master, (GateServer *)&replica}) {
            Dm dm(GetTableList(), g->root.Dir().c_str(), nullptr, nullptr);
            for (const char *f : {"//depot/a", "//depot/b", "//depot/c"}) {
                DmrRev r;
                r.REdfile.Set(f);
                r.RErev = 1;
                r.REchange = 1;
                r.REsize = g == &replica && f[8] == 'a' ? 99 : 12;
                r.REafile.Set(f);
                r.REarev.Set("1.1");
                kit::PutRow(dm, TBL_REV, r);
            }
        }
    }
};

TEST_P(BatchNotes, DifferingBatchesAreLoggedAndMatchesOnlyAtLevelTwo) {
    auto m = ToMaster();
    RunResult r = m->Run("user-journaldbchecksums", {}, {"-s", "-t", "db.rev", "-b", "1"});
    ASSERT_LT(r.WorstSeverity(), 2) << r.Describe();
    ASSERT_TRUE(CaughtUp()) << Logs();
    // The master's batches: a-b, b-c (each starts at the last key of the
    // one before) and c; only the first differs.
    const std::string log = replica.root.Read("integrity.json");
    int batches = 0, failed = 0;
    for (size_t at = log.find("\"f_integrityEvent\": \"6\""); at != std::string::npos;
         at = log.find("\"f_integrityEvent\": \"6\"", at + 1)) {
        batches++;
        const size_t end = log.find('}', at);
        if (log.substr(at, end - at).find("\"f_results\": \"failed\"") != std::string::npos) failed++;
    }
    EXPECT_EQ(batches, GetParam().events) << log;
    EXPECT_EQ(failed, 1) << log;
}

INSTANTIATE_TEST_SUITE_P(Levels, BatchNotes, ::testing::Values(BatchCase{"1", 1}, BatchCase{"2", 3}),
                         [](const ::testing::TestParamInfo<BatchCase> &i) {
                             return std::string("Level") + i.param.level;
                         });

}   // namespace

namespace {

// Change 1 submitted on both roots before they start; "rpl.checksum.change"
// 2 logs a change whose digest differs, 3 every checked change.
struct ChangeCase {
    const char *level;
    bool differs;         // R's archive of one file names another
    const char *result;   // of the one change event, or null for none
};
void PrintTo(const ChangeCase &k, std::ostream *os) { *os << "level " << k.level << (k.differs ? " differs" : ""); }

struct ChangeNotes : ChecksumReplica, ::testing::WithParamInterface<ChangeCase> {
    void Configure() override {
        ChecksumReplica::Configure();
        SetReplica("rpl.checksum.change", GetParam().level);
        SetReplica("serverlog.file.1", replica.root.Path("integrity.json"));
        SetReplica("serverlog.events.1", "integrity");
        for (GateServer *g : {(GateServer *)&master, (GateServer *)&replica}) {
            Dm dm(GetTableList(), g->root.Dir().c_str(), nullptr, nullptr);
            DmrChange ch;
            ch.CHchange = ch.CHkey = 1;
            ch.CHclient.Set("ws");
            ch.CHuser.Set("tester");
            ch.CHstatus = 1;
            kit::PutRow(dm, TBL_CHANGE, ch);
            for (const char *f : {"//depot/a", "//depot/b"}) {
                DmrRev r;
                r.REdfile.Set(f);
                r.RErev = 1;
                r.REchange = 1;
                r.REafile.Set(g == &replica && GetParam().differs && f[8] == 'a' ? "//depot/z" : f);
                r.REarev.Set("1.1");
                kit::PutRow(dm, TBL_REV, r);
                DmrRevCx x;
                x.RXchange = 1;
                x.RXdfile.Set(f);
                x.RXrev = 1;
                kit::PutRow(dm, TBL_REVCX, x);
            }
        }
    }
};

TEST_P(ChangeNotes, ChangeDigestCheckedOnTheReplica) {
    auto m = ToMaster();
    RunResult r = m->Run("user-journaldbchecksums", {}, {"-c", "1"});
    ASSERT_LT(r.WorstSeverity(), 2) << r.Describe();
    ASSERT_TRUE(CaughtUp()) << Logs();
    const std::string log = replica.root.Read("integrity.json");
    const size_t at = log.find("\"f_integrityEvent\": \"8\"");
    if (!GetParam().result) {
        EXPECT_EQ(at, std::string::npos) << log;
        return;
    }
    ASSERT_NE(at, std::string::npos) << log << Logs();
    EXPECT_EQ(log.find("\"f_integrityEvent\": \"8\"", at + 1), std::string::npos) << log;
    const std::string event = log.substr(at, log.find('}', at) - at);
    EXPECT_NE(event.find(std::string("\"f_results\": \"") + GetParam().result + "\""), std::string::npos) << event;
    EXPECT_NE(event.find("\"f_change\": \"1\""), std::string::npos) << event;
}

INSTANTIATE_TEST_SUITE_P(Levels, ChangeNotes,
                         ::testing::Values(ChangeCase{"2", false, nullptr}, ChangeCase{"2", true, "differ"},
                                           ChangeCase{"3", false, "match"}),
                         [](const ::testing::TestParamInfo<ChangeCase> &i) {
                             return std::string("Level") + i.param.level + (i.param.differs ? "Differs" : "");
                         });

}   // namespace
