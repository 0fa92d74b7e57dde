#include "tests/server/replica_helper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "kit/wirepeer.h"
#include "schema/schemas.h"
#include "schema/vocabserver.h"
#include "support/error.h"
#include "support/strdict.h"
#include "tests/server/serviceuser_helper.h"

using namespace kit;

namespace {

template <class Fn>
void WithDm(const std::string &root, Fn fn) {
    Dm dm(GetTableList(), root.c_str(), nullptr, nullptr);
    fn(dm);
}

template <class Row>
std::vector<Row> AllRows(const std::string &root, int table) {
    std::vector<Row> out;
    WithDm(root, [&](Dm &dm) {
        DbLockSet ls(dm.Env());
        DbTable *t = ls.GetDb(table, DbLockSet::READ);
        Error e;
        ASSERT_TRUE(ls.Lock(&e)) << ErrorText(e);
        DbCursor c(t);
        Row r;
        while (c.Next(&r, &e)) {
            out.push_back(r);
            r = Row();
        }
    });
    return out;
}

}   // namespace

void ReplicaPair::SetUp() {
    replica.root.Write("server.id", "r1\n");
    // The master answers the replica's calls only as its service user's.
    PutServiceUser(master.root.Dir(), replica.root.Dir(), "r1", Services());
    SetReplica("db.replication", "readonly");
    SetReplica("lbr.replication", "readonly");
    Configure();
}

void ReplicaPair::StartServers() {
    ASSERT_TRUE(masterProc.Start(master.root.Dir(), {"-L", master.root.Path("log")}, masterEnv)) << masterProc.Why();
    SetReplica("Q9TARGET", Target());
    WriteServiceTicket(replica.root.Dir(), "r1", "127.0.0.1:" + std::to_string(masterProc.Port()));
    ASSERT_TRUE(replicaProc.Start(replica.root.Dir(), {"-L", replica.root.Path("log")}, replicaEnv))
        << replicaProc.Why();
}

void ReplicaPair::SetReplica(const std::string &var, const std::string &value) {
    std::string out;
    const int st = RunShell(
        DefaultServerProgram() + " -r " + replica.root.Dir() + " -c 'set r1#" + var + "=" + value + "' 2>&1", &out);
    EXPECT_EQ(st, 0) << out;
}

std::unique_ptr<TestClient> ReplicaPair::ToReplica(int level) {
    auto c = std::make_unique<TestClient>();
    c->SetLevel(level);
    EXPECT_TRUE(c->Connect(replicaProc.Port()));
    return c;
}

std::unique_ptr<TestClient> ReplicaPair::ToMaster(int level) {
    auto c = std::make_unique<TestClient>();
    c->SetLevel(level);
    EXPECT_TRUE(c->Connect(masterProc.Port()));
    return c;
}

void ReplicaPair::PutReplicaUser(const std::string &name, const std::string &fullName) {
    WithDm(replica.root.Dir(), [&](Dm &dm) {
        DmrUser u;
        u.USuser.Set(name.c_str());
        u.USemail.Set((name + "@t-ws").c_str());
        u.USfullname.Set(fullName.c_str());
        u.USupdate = u.USaccess = 1700000000;
        DbLockSet ls(dm.Env());
        DbTable *t = ls.GetDb(TBL_USER_RP, DbLockSet::WRITE);
        Error e;
        ASSERT_TRUE(ls.Lock(&e)) << ErrorText(e);
        t->Put(&u, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    });
}

std::vector<DmrUser> ReplicaPair::ReplicaUsers() { return AllRows<DmrUser>(replica.root.Dir(), TBL_USER_RP); }

std::vector<DmrTicket> ReplicaPair::ReplicaTickets() { return AllRows<DmrTicket>(replica.root.Dir(), TBL_TICKET_RP); }

std::string ReplicaPair::Logs() const {
    return "master:\n" + master.Log() + masterProc.Output() + "\nreplica:\n" + replica.Log() + replicaProc.Output();
}

void ReplicaPair::WriteCounters(const std::string &name, int count) {
    auto m = ToMaster();
    for (int i = 1; i <= count; i++) {
        kit::RunResult r = m->Run("user-counter", {}, {name + std::to_string(i), std::to_string(1000 + i)});
        ASSERT_TRUE(r.Released()) << r.Describe();
    }
}

bool WaitsFor(const std::function<bool()> &done, int tries) {
    for (int i = 0; i < tries; i++) {
        if (done()) return true;
        usleep(10000);
    }
    return false;
}

std::string FileText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void SetSecondHop(const AuthServer &second, const std::string &var, const std::string &value) {
    std::string out;
    EXPECT_EQ(RunShell(kit::DefaultServerProgram() + " -r " + second.root.Dir() + " -c 'set r2#" + var + "=" + value +
                           "' 2>&1",
                       &out),
              0)
        << out;
}

void StartSecondHop(ReplicaPair &p, AuthServer &second, kit::ServerProcess &proc) {
    second.root.Write("server.id", "r2\n");
    {
        Dm dm(GetTableList(), second.root.Dir().c_str(), nullptr, nullptr);
        DmrServer s;
        s.SVid.Set("r2");
        s.SVservices = 0x945;   // replica
        DbLockSet ls(dm.Env());
        DbTable *t = ls.GetDb(TBL_SERVER, DbLockSet::WRITE);
        Error e;
        ASSERT_TRUE(ls.Lock(&e)) << ErrorText(e);
        t->Put(&s, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    // r1 serves r2 as its service user; all three hold the rows.
    PutServiceUser(p.master.root.Dir(), second.root.Dir(), "r2", "replica");
    PutServiceUser(p.replica.root.Dir(), "", "r2", "replica");
    PutServiceUser(second.root.Dir(), "", "r1", "replica");
    const std::string r1 = "127.0.0.1:" + std::to_string(p.replicaProc.Port());
    WriteServiceTicket(second.root.Dir(), "r2", r1);
    SetSecondHop(second, "db.replication", "readonly");
    SetSecondHop(second, "lbr.replication", "readonly");
    SetSecondHop(second, "Q9TARGET", r1);
    SetSecondHop(second, "startup.1", "pull -i 1");
    ASSERT_TRUE(proc.Start(second.root.Dir(), {"-L", second.root.Path("log")})) << proc.Why();
}

WireVars Marshalled(int severity, const char *text) {
    Error e;
    e.Set(ErrorId{ErrorOf(6, 999, severity, 0, 0), text});
    StrBufDict d;
    e.Marshall1(d);
    WireVars v;
    for (int i = 0; i < d.GetCount(); ++i) v.emplace_back(d.NameAt(i).Text(), d.ValueAt(i).Text());
    return v;
}

std::multiset<std::string> ReplicaDumpRecords(const std::string &root, const std::string &file) {
    std::string out;
    EXPECT_EQ(RunShell(kit::DefaultServerProgram() + " -r " + root + " -jd " + file + " 2>&1", &out), 0) << out;
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    std::multiset<std::string> records;
    std::string record, line;
    const std::set<std::string> apart = {"db.user.rp", "db.ticket.rp", "db.jnlack", "db.monitor"};
    auto flush = [&]() {
        if (record.rfind("@pv@", 0) != 0) return;   // notes and markers
        const size_t t = record.find(" @db.");
        const std::string table = t == std::string::npos ? "" : record.substr(t + 2, record.find('@', t + 2) - t - 2);
        if (!apart.count(table)) records.insert(record);
    };
    while (std::getline(text, line)) {
        const bool starts = line.size() > 4 && line[0] == '@' && line[3] == '@' && line[4] == ' ';
        if (starts) {
            flush();
            record = line;
        } else {
            record += "\n" + line;
        }
    }
    flush();
    return records;
}

std::multiset<std::string> SharedDumpRecords(const std::string &root, const std::string &file) {
    std::multiset<std::string> out;
    for (const std::string &r : ReplicaDumpRecords(root, file))
        if (r.find(" @db.server@ ") == std::string::npos && r.find(" @db.config@ ") == std::string::npos) out.insert(r);
    return out;
}

void ScriptedMasterPair::SetUp() {
    listenFd = wire::ListenLoopback(&port);
    ASSERT_GE(listenFd, 0);
    ReplicaPair::SetUp();
    if (HasFatalFailure()) return;
    StartServers();
}

void ScriptedMasterPair::TearDown() {
    if (listenFd >= 0) close(listenFd);
}

void MasterWorkspacePair::SetUp() {
    ReplicaPair::SetUp();
    if (HasFatalFailure()) return;
    StartServers();
    if (HasFatalFailure()) return;
    m = ToMaster();
    m->SetWorkspace(ws.Dir());
    m->SetVar("client", "w1");
    m->QueueForm("Client: w1\nRoot: " + ws.Dir() + "\nView:\n\t//depot/... //w1/...\n");
    ASSERT_TRUE(m->Run("user-client", {}, {"-i"}).HasMessage("Client w1 saved.")) << Logs();
}

int64_t FileSize(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (int64_t)st.st_size : -1;
}

std::vector<LbrStatusEntry> TransferRowsIn(const std::string &root) {
    const StrRef dir(root.c_str());
    LbrStatus status(0, &dir);
    std::vector<LbrStatusEntry> out;
    Error e;
    for (LbrStatusEntry row; status.Next(row, &e) != 2 && !e.Test(); row = LbrStatusEntry()) out.push_back(row);
    return out;
}

std::string CounterIn(const std::string &root, const char *name) {
    Dm dm(GetTableList(), root.c_str(), nullptr, nullptr);
    Error e;
    StrBuf v;
    dm.GetCounter(StrRef(name), v, 0, &e);
    return v.Text();
}
