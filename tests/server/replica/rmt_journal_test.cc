// Journal serving through a real q9d: the test client plays a replica
// ("protocol" with "replica", "serverID", "client" 83, "server2" 44) and
// sends "rmt-Journal"/"rmt-JournalPos"; the journal files are written into
// the server's root by the test, so every byte the server sends is known.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include "db/dbschema.h"
#include "db/journal.h"
#include "db/journalfile.h"
#include "db/journalsync.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "kit/serverproc.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/form_helper.h"
#include "tests/server/login_helper.h"
#include "tests/server/rotationcut_helper.h"
#include "tests/server/rotationdeath_helper.h"
#include "tests/server/serviceuser_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

const std::string Mx = "@mx@ 4711 1700000000 \n";
const std::string Ex = "@ex@ 4711 1700000000 \n";
const std::string Have1 = "@pv@ 5 @db.have@ @//ws/a.txt@ @//depot/a.txt@ 1 0 0 \n";
// A string with a raw newline: its second line is a continuation line.
const std::string Have2 = "@pv@ 5 @db.have@ @//ws/two\nlines.txt@ @//depot/two.txt@ 1 0 0 \n";
const std::string Have3 = "@pv@ 5 @db.have@ @//ws/c.txt@ @//depot/c.txt@ 2 0 0 \n";
const std::string Rev1 = "@pv@ 9 @db.rev@ @//depot/a.txt@ 1 0 0 1 1700000000 1700000000 00 0 0 @@ @@ 0 \n";
const std::string Rev2 = "@pv@ 9 @db.rev@ @//depot/c.txt@ 2 0 0 1 1700000000 1700000000 00 0 0 @@ @@ 0 \n";
const std::string Trailer = "@nx@ 3 1700000000 @44@ 0 0 0 0 0 @journal@ @@ @@ @@ @@ \n";

std::string Transaction() { return Mx + Have1 + Have2 + Have3 + Rev1 + Rev2 + Ex; }

std::vector<WireMsg> Chunks(const RunResult &r) {
    std::vector<WireMsg> out;
    for (const WireMsg &m : r.received)
        if (m.func == "rpl-JournalXfer") out.push_back(m);
    return out;
}

bool Has(const WireMsg &m, const char *name) { return m.Get(name) != nullptr; }

// MD5 of the bytes by openssl, upper case.
std::string OpensslMd5(const ScratchDir &dir, const std::string &bytes) {
    const std::string path = dir.Write("md5-input", bytes);
    std::string hex = ShellOutput("openssl dgst -md5 -r " + path + " | cut -d' ' -f1");
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == ' ')) hex.pop_back();
    for (char &c : hex) c = (char)toupper((unsigned char)c);
    return hex;
}

void AppendBlock(const std::string &path, const std::string &bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    close(fd);
}

// Whether process pid holds path open for reading only: a journal
// request's look at the file, not a writer's.
bool ReadsFile(int pid, const std::string &path) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d) return false;
    bool reads = false;
    while (dirent *en = readdir(d)) {
        char link[4096];
        const ssize_t n = readlinkat(dirfd(d), en->d_name, link, sizeof(link) - 1);
        if (n <= 0 || std::string(link, (size_t)n) != path) continue;
        std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + en->d_name);
        std::string key;
        unsigned long flags = 0;
        while (info >> key)
            if (key == "flags:" && info >> std::oct >> flags) break;
        if ((flags & O_ACCMODE) == O_RDONLY) reads = true;
    }
    closedir(d);
    return reads;
}

// Whether process pid waits for a lock on path: /proc/locks lists a
// waiter with "->" before its kind, then its mode, pid and device:inode.
// The list is read a page at a time, and a line can slip past unread
// while other processes' locks come and go between pages: a true is
// certain, a false only as sure as the number of reads. A test that holds
// the lock still while it looks asks for many.
bool WaitsForLock(int pid, const std::string &path, int reads = 1) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    const std::string inode = ":" + std::to_string((unsigned long long)st.st_ino);
    for (int read = 0; read < reads; read++) {
        std::ifstream locks("/proc/locks");
        std::string line;
        while (std::getline(locks, line)) {
            std::istringstream words(line);
            std::string number, arrow, kind, advisory, mode, id, where;
            if (!(words >> number >> arrow >> kind >> advisory >> mode >> id >> where) || arrow != "->") continue;
            if (id == std::to_string(pid) && where.size() > inode.size() &&
                where.compare(where.size() - inode.size(), inode.size(), inode) == 0)
                return true;
        }
    }
    return false;
}

template <class Row>
void PutRowIn(const std::string &root, int table, const Row &row) {
    Dm dm(GetTableList(), root.c_str(), nullptr, nullptr);
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(table, DbLockSet::WRITE);
    Error e;
    ASSERT_TRUE(ls.Lock(&e)) << ErrorText(e);
    t->Put(&row, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
}

DmrJnlAck Standby(const char *id, int journal, int64_t offset) {
    DmrJnlAck a;
    a.JAid.Set(id);
    a.JAupdate = 1000;
    a.JAservices = 0x8945;   // standby: journalcopy among its services
    a.JApjnum = a.JAajnum = journal;
    a.JApjoff = a.JAajoff = offset;
    a.JAjcflags = 6;
    a.JAalive = 1;
    return a;
}

// A replica as the gate knows it: its spec names its service user, whose
// ticket answers the challenge.
void AsReplica(TestClient &c, const char *id) {
    auto &p = c.ProtocolVars();
    p.emplace_back("replica", "44");
    p.emplace_back("server2", "44");
    CallAsServer(c, id);
}

// The server starts when the test has written its root.
struct JournalServer : FormServer {
    // A first start brings the new database to its level (journalling
    // that); the journals the tests write come after.
    void SetUp() override {
        ASSERT_EQ(RunShell(kit::DefaultServerProgram() + " -r " + root.Dir() + " -i </dev/null >/dev/null 2>&1"), 0);
        WriteJournal("journal", "");
        for (const char *id : {"r1", "r2"}) PutServiceUser(root.Dir(), "", id, "replica");
    }
    void Start(const char *asId = "r1") {
        ASSERT_TRUE(Spawn(c));
        AsReplica(c, asId);
    }
    void WriteJournal(const std::string &name, const std::string &text) { root.Write(name, text); }
    void SetJournalCounter(int n) {
        WithDm([&](Dm &dm) {
            Error e;
            dm.SetCounterInt(StrRef("journal"), n, 1, 0, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        });
    }
    RunResult Pull(TestClient &client, WireVars vars) {
        vars.emplace_back("confirm", "rpl-JournalXfer");
        return client.Run("rmt-Journal", vars);
    }
    RunResult Pull(WireVars vars) { return Pull(c, std::move(vars)); }
    // Runs ask on a server of its own whose hold point var waits on a file
    // of the root, and while it waits there turns journal 6 (the live
    // file) over to 7, whose text is seven, as a rotation does: the
    // counter moves, the journal closes and takes its number, and the next
    // journal's writers come. False when the request never came there.
    bool TurnWhileHeld(const char *var, const std::string &seven, const std::function<RunResult(TestClient &)> &ask,
                       RunResult &r) {
        const std::string hold = root.Path("hold");
        std::filesystem::remove(hold);
        std::filesystem::remove(hold + ".held");
        TestClient client;
        if (!client.SpawnServer(root.Dir(), {"-L", root.Path("log")},
                                {"TEMP=" + root.Dir(), std::string(var) + "=" + hold}, root.Path("stderr")))
            return false;
        AsReplica(client, "r1");
        std::thread request([&] { r = ask(client); });
        bool held = false;
        for (int i = 0; i < 6000 && !(held = std::filesystem::exists(hold + ".held")); i++) usleep(10000);
        if (held) {
            SetJournalCounter(7);
            AppendBlock(root.Path("journal"), Trailer + Ex);
            EXPECT_EQ(rename(root.Path("journal").c_str(), root.Path("journal.6").c_str()), 0);
            WriteJournal("journal", seven);
        }
        root.Write("hold", "");
        request.join();
        return held;
    }
    std::vector<DmrJnlAck> Acks() { return Rows<DmrJnlAck>(TBL_JNLACK); }
    // Waits until the request under way on client has opened the live
    // journal: it read the counter before the test moves it, so what it
    // meets next is the rotation as a request already at the journal's
    // end meets it.
    void AwaitLiveReader(const TestClient &client) {
        bool reading = false;
        for (int i = 0; i < 6000 && !(reading = ReadsFile(client.ChildPid(), root.Path("journal"))); i++) usleep(5000);
        ASSERT_TRUE(reading) << "the request never opened the live journal";
    }
    void PutAck(const DmrJnlAck &a) { PutRow(TBL_JNLACK, &a); }
    // Replica r1 connected on client to a server whose live journal is
    // journal 2 holding text (written once the server runs: at its start
    // it cuts a journal's unfinished tail).
    void LiveJournalTwo(TestClient &client, const std::string &text) {
        SetJournalCounter(2);
        std::filesystem::remove(root.Path("journal.2"));
        std::filesystem::remove(root.Path("journal.2.gz"));
        WriteJournal("journal", "");
        ASSERT_TRUE(Spawn(client));
        AsReplica(client, "r1");
        ASSERT_TRUE(client.Run("user-journalwait", {}, {"-i"}).Released());
        WriteJournal("journal", text);
    }
    // Replica r1 connected on client to a server whose live journal is
    // journal 6 holding one transaction, the connection taken before a
    // rotation is killed on the root.
    void LiveJournalSix(TestClient &client) {
        SetJournalCounter(6);
        WriteJournal("journal", Mx + Have1 + Ex);
        ASSERT_TRUE(Spawn(client));
        AsReplica(client, "r1");
        ASSERT_TRUE(client.Run("rmt-JournalPos", {{"confirm", "rpl-JournalSize"}, {"fileSize", ""}}).Released());
    }
    // Whether a request of replica r1 for journal 2 that waited inside a
    // transaction across the turn to journal 3 passed the turn itself. On a
    // busy machine it may meet the turn before its look at the counter
    // confirmed what it read, and then rightly ends short of the
    // transaction's end (a puller moves only at transaction ends): nothing
    // of the next journal went out, and a request from the journal's start
    // gets all of it and the advance.
    bool PassedTheTurn(const RunResult &held, const std::string &done) {
        const std::vector<WireMsg> chunks = Chunks(held);
        if (!chunks.empty() && Has(chunks.back(), "pos")) return true;
        EXPECT_TRUE(held.Released()) << held.Describe();
        EXPECT_EQ(held.WorstSeverity(), 0) << held.Describe();
        std::string sent;
        for (const WireMsg &m : chunks)
            if (m.Get("data")) sent += Val(m, "data");
        EXPECT_EQ(done.compare(0, sent.size(), sent), 0) << "sent what is not this journal's: " << held.Describe();
        TestClient next;
        EXPECT_TRUE(Spawn(next));
        AsReplica(next, "r1");
        RunResult all = Pull(next, {{"counter", "2"}, {"sequence", "0"}});
        EXPECT_TRUE(all.Released()) << all.Describe();
        std::string text;
        for (const WireMsg &m : Chunks(all))
            if (m.Get("data")) text += Val(m, "data");
        EXPECT_EQ(text, done + Trailer + Ex) << all.Describe();
        const std::vector<WireMsg> last = Chunks(all);
        EXPECT_TRUE(!last.empty() && Val(last.back(), "counter") == "3") << all.Describe();
        return false;
    }
    // A request of replica r1 for journal 2 that waited inside a
    // transaction across the turn to journal 3 sent all of done and ended
    // at it; the next request gets the closing note and the advance.
    void RestThenTurn(const RunResult &held, const std::string &done) {
        ASSERT_TRUE(held.Released()) << held.Describe();
        EXPECT_EQ(held.WorstSeverity(), 0) << held.Describe();
        std::string text;
        for (const WireMsg &m : Chunks(held))
            if (m.Get("data")) text += Val(m, "data");
        EXPECT_EQ(text, done) << held.Describe();
        const std::vector<WireMsg> chunks = Chunks(held);
        ASSERT_FALSE(chunks.empty());
        EXPECT_EQ(Val(chunks.back(), "pos"), "2/" + std::to_string(done.size())) << held.Describe();
        TestClient next;
        ASSERT_TRUE(Spawn(next));
        AsReplica(next, "r1");
        RunResult end = Pull(next, {{"counter", "2"}, {"sequence", std::to_string(done.size())}});
        ASSERT_TRUE(end.Released()) << end.Describe();
        const std::vector<WireMsg> last = Chunks(end);
        ASSERT_EQ(last.size(), 3u) << end.Describe();
        EXPECT_EQ(Val(last[0], "data"), Trailer);
        EXPECT_EQ(Val(last[1], "data"), Ex);
        EXPECT_EQ(Val(last[2], "counter"), "3");
        EXPECT_EQ(end.WorstSeverity(), 0) << end.Describe();
    }
};

using JournalChunkTest = JournalServer;

namespace {

// Where a held syncer tells that it is inside its fsync and waits to go on.
int heldTell = -1, heldGo = -1;

void HoldInsideFsync(const char *where) {
    if (strcmp(where, "sync-unlocked")) return;
    char c = 'H';
    if (write(heldTell, &c, 1) != 1) _exit(3);
    if (read(heldGo, &c, 1) < 0) _exit(4);
}

}   // namespace

// Every entry of the journal directory's shared sync state busy with the
// fsyncs of other journals there (32 syncers held inside theirs): no
// durable end of the live journal is kept, and its text still goes out
// once the request's own fsync made it durable, where nothing went out
// while the others' fsyncs lasted.
TEST_F(JournalChunkTest, EveryEntryBusyStillServesTheDurableText) {
    SetJournalCounter(3);
    const std::string text = Transaction();
    WriteJournal("journal", text);
    Start();
    std::vector<pid_t> held;
    std::vector<int> goOn;
    for (int i = 0; i < 32; i++) {
        int tell[2], go[2];
        ASSERT_EQ(pipe(tell), 0);
        ASSERT_EQ(pipe(go), 0);
        const std::string name = root.Path("other" + std::to_string(i));
        const pid_t pid = fork();
        if (pid == 0) {
            close(tell[0]);
            close(go[1]);
            heldTell = tell[1];
            heldGo = go[0];
            DbJournalSync::SetTestPoints(&HoldInsideFsync);
            DbJournalFile j(DbJournalFile::Append);
            j.SetName(StrRef(name.c_str()));
            Error e;
            j.Open(1, &e);
            DbJournalNote note;
            note.type = 23;
            if (!e.Test()) j.WriteNote(note, &e);
            if (!e.Test()) j.Flush(&e);
            if (!e.Test()) j.Sync(&e);
            _exit(e.Test() ? 2 : 0);
        }
        ASSERT_GT(pid, 0);
        close(tell[1]);
        close(go[0]);
        held.push_back(pid);
        goOn.push_back(go[1]);
        char told = 0;
        ASSERT_EQ(read(tell[0], &told, 1), 1) << "syncer " << i << " never reached its fsync";
        close(tell[0]);
    }
    RunResult r = Pull({{"counter", "3"}, {"sequence", "0"}});
    for (int fd : goOn) {
        EXPECT_EQ(write(fd, "g", 1), 1);
        close(fd);
    }
    for (pid_t pid : held) {
        int st = 0;
        EXPECT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    }
    ASSERT_TRUE(r.Released()) << r.Describe();
    std::string sent;
    for (const WireMsg &m : Chunks(r)) sent += Val(m, "data");
    EXPECT_EQ(sent, text) << r.Describe();
    const std::vector<WireMsg> chunks = Chunks(r);
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(Val(chunks.back(), "pos"), "3/" + std::to_string(text.size()));
}

// A transaction goes out as one chunk per marker and one per run of one
// table's records, each with the digest of its data; the transaction's
// end rides on the "ex" chunk.
TEST_F(JournalChunkTest, ChunksFollowTablesAndMarkers) {
    SetJournalCounter(3);
    const std::string text = Transaction();
    WriteJournal("journal", text);
    Start();
    RunResult r = Pull({{"counter", "3"}, {"sequence", "0"}, {"token", "tok-1"}});
    ASSERT_TRUE(r.Released()) << r.Describe() << root.Read("log");
    const std::vector<WireMsg> chunks = Chunks(r);
    ASSERT_EQ(chunks.size(), 4u) << r.Describe();
    const std::vector<std::string> data = {Mx, Have1 + Have2 + Have3, Rev1 + Rev2, Ex};
    const std::vector<std::string> tables = {"", "db.have", "db.rev", ""};
    for (size_t i = 0; i < chunks.size(); i++) {
        SCOPED_TRACE(i);
        const WireMsg &m = chunks[i];
        EXPECT_EQ(Val(m, "data"), data[i]);
        EXPECT_EQ(Val(m, "table"), tables[i]);
        EXPECT_EQ(Has(m, "table"), !tables[i].empty());
        EXPECT_EQ(Val(m, "token"), "tok-1");
        EXPECT_EQ(Val(m, "sequence"), std::to_string(i + 1));
        EXPECT_EQ(Val(m, "digest"), OpensslMd5(root, Val(m, "data")));
        EXPECT_EQ(Has(m, "complete"), i == 3);
        EXPECT_EQ(Has(m, "pos"), i == 3);
    }
    EXPECT_EQ(Val(chunks[3], "complete"), std::to_string(Ex.size()));
    EXPECT_EQ(Val(chunks[3], "pos"), "3/" + std::to_string(text.size()));

    // Sequence numbers start again with each request; without a token
    // there are none.
    RunResult again = Pull({{"counter", "3"}, {"sequence", std::to_string(Mx.size())}, {"token", "tok-2"}});
    std::vector<WireMsg> second = Chunks(again);
    ASSERT_EQ(second.size(), 3u) << again.Describe();
    EXPECT_EQ(Val(second[0], "sequence"), "1");
    EXPECT_EQ(Val(second[0], "token"), "tok-2");
    RunResult bare = Pull({{"counter", "3"}});
    for (const WireMsg &m : Chunks(bare)) EXPECT_FALSE(Has(m, "sequence") || Has(m, "token"));
}

TEST_F(JournalChunkTest, ExcludedTablesLeaveOnlyTheirLines) {
    SetJournalCounter(3);
    WriteJournal("journal", Transaction());
    Start();
    RunResult r = Pull({{"counter", "3"}, {"tableexcludelist", "db.have,db.nothing"}});
    ASSERT_TRUE(r.Released()) << r.Describe();
    const std::vector<WireMsg> chunks = Chunks(r);
    ASSERT_EQ(chunks.size(), 3u) << r.Describe();
    EXPECT_EQ(Val(chunks[0], "data"), Mx);
    EXPECT_EQ(Val(chunks[1], "data"), Rev1 + Rev2);
    EXPECT_EQ(Val(chunks[1], "table"), "db.rev");
    EXPECT_EQ(Val(chunks[2], "data"), Ex);
    EXPECT_TRUE(Has(chunks[2], "complete"));
    for (const WireMsg &m : chunks) EXPECT_EQ(Val(m, "data").find("lines.txt"), std::string::npos);
}

// Data that ends inside a transaction: the request waits for the rest
// and, when nothing comes, tells how far it got without "complete".
TEST_F(JournalChunkTest, DataEndingInsideATransactionCarriesPosAlone) {
    SetJournalCounter(2);
    const std::string text = Mx + Have1 + Have3;
    Config("any", "rpl.awaitjnl.count", "3");
    Config("any", "rpl.awaitjnl.interval", "1");
    Start();
    // Written once the server runs: at its start it cuts a journal's
    // unfinished tail.
    ASSERT_TRUE(c.Run("user-journalwait", {}, {"-i"}).Released());
    WriteJournal("journal", text);
    RunResult r = Pull({{"counter", "2"}});
    ASSERT_TRUE(r.Released()) << r.Describe();
    const std::vector<WireMsg> chunks = Chunks(r);
    ASSERT_EQ(chunks.size(), 2u) << r.Describe() << [&] {
        std::string o;
        for (auto &[n, v] : chunks[0].vars) o += n + "=" + v + ";";
        return o;
    }();
    EXPECT_EQ(Val(chunks[1], "data"), Have1 + Have3);
    EXPECT_FALSE(Has(chunks[1], "complete"));
    EXPECT_EQ(Val(chunks[1], "pos"), "2/" + std::to_string(text.size()));
}

// A "wait" request at the end of the live journal gets the transaction
// another writer appends meanwhile.
TEST_F(JournalChunkTest, WaitingRequestGetsWhatIsAppended) {
    SetJournalCounter(2);
    const std::string first = Mx + Have1 + Ex;
    WriteJournal("journal", first);
    Config("any", "rpl.awaitjnl.count", "100000");
    Config("any", "rpl.awaitjnl.interval", "5");
    Start();
    RunResult r;
    std::thread puller([&] { r = Pull({{"counter", "2"}, {"sequence", std::to_string(first.size())}, {"wait", ""}}); });
    // The request is under way once it has left its acknowledgement.
    for (int i = 0; i < 6000 && Acks().empty(); i++) usleep(5000);
    AppendBlock(root.Path("journal"), Mx + Rev1 + Ex);
    puller.join();
    ASSERT_TRUE(r.Released()) << r.Describe();
    const std::vector<WireMsg> chunks = Chunks(r);
    ASSERT_EQ(chunks.size(), 3u) << r.Describe();
    EXPECT_EQ(Val(chunks[1], "data"), Rev1);
    EXPECT_EQ(Val(chunks[2], "pos"), "2/" + std::to_string(first.size() + Mx.size() + Rev1.size() + Ex.size()));
}

// The live journal ending in a closing note (a rotation between its
// trailer and its rename): the note does not go out while the journal is
// live. The rotation fails and takes the note back out: what is appended
// in its place goes out, and the puller never had a note. The rotation
// turns over: the note goes out from the rotated journal, then the
// advance message.
TEST_F(JournalChunkTest, TheLiveJournalsClosingNoteWaitsForItsRotation) {
    SetJournalCounter(2);
    const std::string first = Mx + Have1 + Ex;
    WriteJournal("journal", first);
    Config("any", "rpl.awaitjnl.count", "100000");
    Config("any", "rpl.awaitjnl.interval", "5");
    Start();
    // A puller that has read the journal so far, as a replica at its end.
    ASSERT_EQ(Chunks(Pull({{"counter", "2"}, {"sequence", "0"}})).size(), 3u);
    // The rotation's trailer, appended as its writer does.
    AppendBlock(root.Path("journal"), Trailer);
    auto anyNote = [](const RunResult &r) {
        for (const WireMsg &m : Chunks(r))
            if (m.Get("data") && Val(m, "data").find("@nx@ 3 ") != std::string::npos) return true;
        return false;
    };
    // A request that meets the note waits while the journal is live.
    auto pullAt = [&](const std::string &at, RunResult &r, std::atomic<bool> &done, const char *counter = "2") {
        return std::thread([&, at, counter] {
            r = Pull({{"counter", counter}, {"sequence", at}, {"wait", ""}});
            done = true;
        });
    };
    RunResult held;
    std::atomic<bool> heldDone{false};
    std::thread puller = pullAt(std::to_string(first.size()), held, heldDone);
    AwaitLiveReader(c);
    usleep(200000);
    EXPECT_FALSE(heldDone) << "the request did not wait at the live journal's closing note";

    // The rotation fails: the note is cut back out and a writer appends.
    ASSERT_EQ(truncate(root.Path("journal").c_str(), (off_t)first.size()), 0);
    AppendBlock(root.Path("journal"), Mx + Rev1 + Ex);
    puller.join();
    ASSERT_TRUE(held.Released()) << held.Describe();
    EXPECT_FALSE(anyNote(held)) << "the live journal's closing note went out: " << held.Describe();
    EXPECT_EQ(held.WorstSeverity(), 0) << held.Describe();
    RunResult after = Pull({{"counter", "2"}, {"sequence", std::to_string(first.size())}});
    ASSERT_TRUE(after.Released()) << after.Describe();
    EXPECT_FALSE(anyNote(after)) << after.Describe();
    const std::vector<WireMsg> chunks = Chunks(after);
    ASSERT_EQ(chunks.size(), 3u) << after.Describe();
    EXPECT_EQ(Val(chunks[1], "data"), Rev1);
    const std::string second = first + Mx + Rev1 + Ex;
    EXPECT_EQ(Val(chunks[2], "pos"), "2/" + std::to_string(second.size()));

    // The rotation turns over while a request waits at its note.
    AppendBlock(root.Path("journal"), Trailer);
    RunResult turned;
    std::atomic<bool> turnedDone{false};
    puller = pullAt(std::to_string(second.size()), turned, turnedDone);
    AwaitLiveReader(c);
    usleep(200000);
    EXPECT_FALSE(turnedDone);
    ASSERT_EQ(rename(root.Path("journal").c_str(), root.Path("journal.2").c_str()), 0);
    WriteJournal("journal", "");
    SetJournalCounter(3);
    puller.join();
    ASSERT_TRUE(turned.Released()) << turned.Describe();
    const std::vector<WireMsg> out = Chunks(turned);
    ASSERT_EQ(out.size(), 2u) << turned.Describe();
    EXPECT_EQ(Val(out[0], "data"), Trailer);
    EXPECT_EQ(Val(out[1], "counter"), "3");
    EXPECT_EQ(turned.WorstSeverity(), 0) << turned.Describe();

    // A compressed rotation: the note is copied into journal.3.gz and the
    // live journal emptied. One that fails meanwhile removes its copy
    // before it cuts the note out, and puts the counter back.
    const std::string third = Mx + Have1 + Ex;
    WriteJournal("journal", third);
    ASSERT_EQ(Chunks(Pull({{"counter", "3"}, {"sequence", "0"}})).size(), 3u);
    AppendBlock(root.Path("journal"), Trailer);
    auto compress = [&] {
        gzFile gz = gzopen(root.Path("journal.3.gz").c_str(), "wb");
        ASSERT_NE(gz, nullptr);
        const std::string all = third + Trailer;
        ASSERT_EQ(gzwrite(gz, all.data(), (unsigned)all.size()), (int)all.size());
        ASSERT_EQ(gzclose(gz), Z_OK);
    };
    RunResult failed;
    std::atomic<bool> failedDone{false};
    puller = pullAt(std::to_string(third.size()), failed, failedDone, "3");
    AwaitLiveReader(c);
    usleep(200000);
    SetJournalCounter(4);
    compress();
    usleep(100000);
    EXPECT_FALSE(failedDone) << "the request did not wait while the copy was made";
    ASSERT_EQ(unlink(root.Path("journal.3.gz").c_str()), 0);
    ASSERT_EQ(truncate(root.Path("journal").c_str(), (off_t)third.size()), 0);
    puller.join();
    SetJournalCounter(3);
    ASSERT_TRUE(failed.Released()) << failed.Describe();
    EXPECT_FALSE(anyNote(failed)) << "a failed compressed rotation's note went out: " << failed.Describe();
    for (const WireMsg &m : failed.received) EXPECT_FALSE(Has(m, "counter")) << failed.Describe();

    AppendBlock(root.Path("journal"), Trailer);
    RunResult squeezed;
    std::atomic<bool> squeezedDone{false};
    puller = pullAt(std::to_string(third.size()), squeezed, squeezedDone, "3");
    AwaitLiveReader(c);
    usleep(200000);
    EXPECT_FALSE(squeezedDone);
    SetJournalCounter(4);
    compress();
    // The next journal's writers start in the emptied file at once.
    ASSERT_EQ(truncate(root.Path("journal").c_str(), 0), 0);
    AppendBlock(root.Path("journal"), Mx + Rev1 + Ex);
    puller.join();
    ASSERT_TRUE(squeezed.Released()) << squeezed.Describe();
    const std::vector<WireMsg> last = Chunks(squeezed);
    ASSERT_EQ(last.size(), 2u) << squeezed.Describe();
    EXPECT_EQ(Val(last[0], "data"), Trailer) << "nothing of the next journal goes out as this one's";
    EXPECT_EQ(Val(last[1], "counter"), "4");
    EXPECT_EQ(squeezed.WorstSeverity(), 0) << squeezed.Describe();
}

// The end of a rotated journal: the advance message when the journal is
// closed by its trailer note, whether this request read the note or an
// earlier one did, also when the note's end marker follows it; a fatal
// error when the note is missing or data follows it.
TEST_F(JournalChunkTest, RotatedJournalEnds) {
    SetJournalCounter(8);
    const std::string closed = Transaction() + Trailer;
    WriteJournal("journal.7", closed);
    WriteJournal("journal.5", Transaction());
    WriteJournal("journal.6", Transaction() + Trailer + Mx + Rev1 + Ex);
    const std::string marked = Transaction() + Trailer + Ex;
    WriteJournal("journal.4", marked);
    WriteJournal("journal", "");
    Start();
    struct Case {
        const char *name;
        WireVars vars;
        int chunks;
        bool advance;
        const char *failure;
    };
    const std::string end7 = std::to_string(closed.size());
    const std::vector<Case> cases = {
        {"end of 7 with wait", {{"counter", "7"}, {"sequence", end7}, {"wait", ""}}, 0, true, nullptr},
        {"note read in this request", {{"counter", "7"}, {"sequence", "0"}}, 5, true, nullptr},
        {"note read earlier", {{"counter", "7"}, {"sequence", end7}}, 0, true, nullptr},
        {"marked note read in this request", {{"counter", "4"}}, 6, true, nullptr},
        {"marked note read earlier", {{"counter", "4"}, {"sequence", std::to_string(marked.size())}}, 0, true, nullptr},
        {"no note", {{"counter", "5"}}, 4, false, "Rotated journal journal.5 was not terminated correctly."},
        {"no note, at its end",
         {{"counter", "5"}, {"sequence", std::to_string(Transaction().size())}},
         0,
         false,
         "was not terminated correctly."},
        {"data after the note",
         {{"counter", "6"}},
         6,
         false,
         "Journal data was written beyond the journal rotation point."},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        TestClient client;
        ASSERT_TRUE(Spawn(client));
        AsReplica(client, "r1");
        RunResult r = Pull(client, k.vars);
        EXPECT_EQ((int)Chunks(r).size() - (k.advance ? 1 : 0), k.chunks) << r.Describe();
        const WireMsg *last = r.Find("rpl-JournalXfer", (int)Chunks(r).size() - 1);
        if (k.advance) {
            ASSERT_NE(last, nullptr) << r.Describe();
            EXPECT_EQ(Val(*last, "counter"), std::to_string(std::stoi(k.vars.front().second) + 1));
            EXPECT_FALSE(Has(*last, "data"));
            EXPECT_EQ(r.WorstSeverity(), 0) << r.Describe();
        }
        if (k.failure) {
            EXPECT_TRUE(r.HasMessage(k.failure)) << r.Describe();
            if (last) { EXPECT_TRUE(Has(*last, "data")) << r.Describe(); }
        }
    }
}

// The LEOF over journal-copying servers' acknowledgements caps what a
// pinned size reply names.
TEST_F(JournalChunkTest, PinnedSizeFollowsTheLeof) {
    SetJournalCounter(5);
    WriteJournal("journal", std::string(1000, 'x'));
    PutAck(Standby("s1", 5, 100));
    PutAck(Standby("s2", 5, 300));
    PutAck(Standby("s3", 4, 900));
    // A row that does not count: it does not copy journals.
    DmrJnlAck plain = Standby("r9", 9, 9);
    plain.JAservices = 0x945;
    PutRow(TBL_JNLACK, &plain);
    struct Case {
        const char *ack, *min;
        const char *num, *seq;
    };
    const std::vector<Case> cases = {
        {"2", "0", "5", "100"}, {"0", "0", "5", "1000"}, {"1", "4", "0", "0"},
        {"1", "0", "5", "300"}, {"3", "0", "4", "900"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.ack) + "/" + k.min);
        Config("any", "rpl.journal.ack", k.ack);
        Config("any", "rpl.journal.ack.min", k.min);
        TestClient client;
        ASSERT_TRUE(Spawn(client));
        AsReplica(client, "r1");
        RunResult r =
            client.Run("rmt-JournalPos", {{"confirm", "rpl-JournalSize"}, {"fileSize", ""}, {"journalcopyFlags", "6"}});
        const WireMsg *m = r.Find("rpl-JournalSize");
        ASSERT_NE(m, nullptr) << r.Describe();
        EXPECT_EQ(Val(*m, "counter"), "5");
        EXPECT_EQ(Val(*m, "sequence"), "1000");
        EXPECT_EQ(Val(*m, "leofNum"), k.num);
        EXPECT_EQ(Val(*m, "leofSequence"), k.seq);
    }
    // Unpinned, the size is the file's and no LEOF is named.
    Start();
    RunResult r =
        c.Run("rmt-JournalPos", {{"confirm", "rpl-JournalSize"}, {"fileSize", ""}, {"journalcopyFlags", "0"}});
    const WireMsg *m = r.Find("rpl-JournalSize");
    ASSERT_NE(m, nullptr) << r.Describe();
    EXPECT_EQ(Val(*m, "sequence"), "1000");
    EXPECT_FALSE(Has(*m, "leofNum"));
}

// A pinned data request sends nothing past the LEOF.
TEST_F(JournalChunkTest, PinnedPullStopsAtTheLeof) {
    SetJournalCounter(5);
    const std::string one = Mx + Have1 + Ex;
    WriteJournal("journal", one + Mx + Rev1 + Ex);
    PutAck(Standby("s1", 5, (int64_t)one.size()));
    Config("any", "rpl.journal.ack", "1");
    Start();
    RunResult r = Pull({{"counter", "5"}, {"journalcopyFlags", "2"}});
    const std::vector<WireMsg> chunks = Chunks(r);
    ASSERT_EQ(chunks.size(), 3u) << r.Describe();
    EXPECT_EQ(Val(chunks[2], "pos"), "5/" + std::to_string(one.size()));
}

// Every data request rewrites the caller's row, also when its positions
// did not move.
TEST_F(JournalChunkTest, AcknowledgementRowIsRewritten) {
    SetJournalCounter(5);
    WriteJournal("journal", Transaction());
    DmrJnlAck old = Standby("r1", 5, 40);
    old.JAservices = 0x945;
    old.JAjcflags = 2;
    PutRow(TBL_JNLACK, &old);
    Start();
    const int64_t before = time(nullptr);
    RunResult r = Pull({{"counter", "5"}, {"sequence", "40"}, {"serverType", "replica"}});
    ASSERT_TRUE(r.Released()) << r.Describe();
    std::vector<DmrJnlAck> rows = Acks();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].JAid.Text(), std::string("r1"));
    EXPECT_GE(rows[0].JAupdate, before);
    EXPECT_EQ(rows[0].JApjoff, 40);
    EXPECT_EQ(rows[0].JAajoff, 40);
    EXPECT_EQ(rows[0].JAalive, 1);

    RunResult moved = Pull({{"counter", "5"},
                            {"sequence", "60"},
                            {"appliedJnl", "5"},
                            {"appliedPos", "50"},
                            {"serverType", "standby"},
                            {"journalcopyFlags", "6"}});
    ASSERT_TRUE(moved.Released()) << moved.Describe();
    rows = Acks();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].JApjoff, 60);
    EXPECT_EQ(rows[0].JAajoff, 50);
    EXPECT_EQ(rows[0].JAjcflags, 6);
    EXPECT_EQ(rows[0].JAservices, 0x8945);
    // The journal the handler writes to is not where the row goes.
    EXPECT_EQ(root.Read("journal").find("db.jnlack"), std::string::npos);

    RunResult bad = Pull({{"counter", "5"}, {"serverType", "no-such-type"}});
    EXPECT_EQ(bad.WorstSeverity(), 3) << bad.Describe();
    EXPECT_TRUE(Chunks(bad).empty()) << bad.Describe();
}

// A puller's position is its word for what it holds of this server's
// journal: one past the counter or past the live journal's end is text
// this server never wrote, and its row would count what is written later
// as held there. No row is written or moved, nothing is sent; at the
// end the row moves.
TEST_F(JournalChunkTest, APositionPastThisServersJournalIsNoAcknowledgement) {
    SetJournalCounter(5);
    const std::string text = Transaction();
    WriteJournal("journal", text);
    const DmrJnlAck old = Standby("r1", 5, 0);
    PutRow(TBL_JNLACK, &old);
    const std::string end = std::to_string(text.size()), past = std::to_string(text.size() + 1);
    const struct {
        const char *what;
        WireVars vars;
        const char *pos;
    } calls[] = {
        {"past the live end", {{"counter", "5"}, {"sequence", past}}, "5/"},
        {"a later journal", {{"counter", "6"}, {"sequence", "0"}}, "6/0"},
        {"applied past the end",
         {{"counter", "5"}, {"sequence", end}, {"appliedJnl", "5"}, {"appliedPos", past}},
         "5/"},
        {"applied in a later journal", {{"counter", "5"}, {"sequence", "0"}, {"appliedJnl", "7"}}, "7/0"},
    };
    for (const auto &k : calls) {
        SCOPED_TRACE(k.what);
        TestClient r1;
        ASSERT_TRUE(Spawn(r1));
        AsReplica(r1, "r1");
        WireVars vars = k.vars;
        vars.emplace_back("serverType", "standby");
        vars.emplace_back("journalcopyFlags", "6");
        RunResult r = Pull(r1, vars);
        EXPECT_TRUE(r.HasMessage(std::string("Journal position ") + k.pos)) << r.Describe();
        EXPECT_TRUE(r.HasMessage("the puller holds journal text this server does not have")) << r.Describe();
        EXPECT_TRUE(Chunks(r).empty()) << r.Describe();
        const std::vector<DmrJnlAck> rows = Acks();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].JAupdate, old.JAupdate);
        EXPECT_EQ(rows[0].JApjnum, 5);
        EXPECT_EQ(rows[0].JApjoff, 0);
        EXPECT_EQ(rows[0].JAajoff, 0);
    }
    Start();
    ASSERT_TRUE(Pull({{"counter", "5"}, {"sequence", end}, {"serverType", "standby"}}).Released());
    const std::vector<DmrJnlAck> rows = Acks();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].JApjoff, (int64_t)text.size());
}

// A whole rotation, from journal 6 to 7, lands between the acknowledgement's
// look at the counter and its look at the live journal's size: a puller at
// the end of journal 6, past the end of the new live journal, holds a real
// position. It is acknowledged and served journal 6's close and the
// advance; the old check refused it as text this server does not have.
TEST_F(JournalChunkTest, AnAcknowledgementARotationOvertakesKeepsThePosition) {
    const std::string six = Transaction(), seven = Mx + Rev1 + Ex;
    ASSERT_LT(seven.size(), six.size());
    SetJournalCounter(6);
    WriteJournal("journal", six);
    RunResult r;
    const bool held = TurnWhileHeld(
        "Q9_JOURNAL_ACK_HOLD", seven,
        [&](TestClient &client) {
            return Pull(client,
                        {{"counter", "6"}, {"sequence", std::to_string(six.size())}, {"serverType", "standby"}});
        },
        r);
    ASSERT_TRUE(held) << "the request did not come to its look at the live journal";
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_FALSE(r.HasMessage("is not a position of")) << r.Describe();
    EXPECT_EQ(r.WorstSeverity(), 0) << r.Describe();
    const std::vector<WireMsg> chunks = Chunks(r);
    std::string sent;
    for (const WireMsg &m : chunks) sent += Val(m, "data");
    EXPECT_EQ(sent, Trailer + Ex) << r.Describe();
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(Val(chunks.back(), "counter"), "7");
    const std::vector<DmrJnlAck> rows = Acks();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].JApjnum, 6);
    EXPECT_EQ(rows[0].JApjoff, (int64_t)six.size());
}

// A record whose table cannot be read, met while a record filter with
// column filters rewrites the chunk, fails the request; nothing of the
// chunk goes out as if it had been read.
TEST_F(JournalChunkTest, UnreadableRecordUnderAFilterFailsTheRequest) {
    SetJournalCounter(2);
    WriteJournal("journal", Mx + "@pv@ x @db.have@ @//ws/a.txt@ \n" + Ex);
    Start();
    RunResult r = Pull({{"counter", "2"}, {"depotFile", "if://depot/..."}});
    EXPECT_GE(r.WorstSeverity(), 3) << r.Describe();
    for (const WireMsg &m : Chunks(r)) EXPECT_EQ(Val(m, "data"), Mx) << r.Describe();
}

// Depot-file patterns keep only the records they map.
TEST_F(JournalChunkTest, DepotFilePatternsFilterRecords) {
    SetJournalCounter(2);
    DmrRev a, b;
    a.REdfile.Set("//depot/keep/a.txt");
    a.RErev = 1;
    b.REdfile.Set("//depot/drop/b.txt");
    b.RErev = 1;
    // The records as the server's own journal writer makes them.
    std::string text;
    {
        Dm dm(GetTableList(), root.Dir().c_str(), nullptr, nullptr);
        Error e;
        dm.OpenJournal(root.Path("journal").c_str(), &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        DbLockSet ls(dm.Env());
        DbTable *t = ls.GetDb(TBL_REV, DbLockSet::WRITE);
        ASSERT_TRUE(ls.Lock(&e)) << ErrorText(e);
        t->Put(&a, &e);
        t->Put(&b, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        ls.UnlockAll();
        dm.JournalFlush(&e);
    }
    text = root.Read("journal");
    ASSERT_NE(text.find("//depot/drop/b.txt"), std::string::npos) << text;
    Start();
    RunResult r = Pull({{"counter", "2"}, {"depotFile", "if://depot/keep/..."}});
    ASSERT_TRUE(r.Released()) << r.Describe();
    std::string all;
    for (const WireMsg &m : Chunks(r)) {
        all += Val(m, "data");
        EXPECT_EQ(Val(m, "digest"), OpensslMd5(root, Val(m, "data")));
    }
    EXPECT_NE(all.find("//depot/keep/a.txt"), std::string::npos) << all;
    EXPECT_EQ(all.find("//depot/drop/b.txt"), std::string::npos) << all;
}

// Role checks without "rmt-journal": refused before anything is read.
TEST_F(JournalChunkTest, RoleChecksNeedTheJournalService) {
    SetJournalCounter(2);
    WriteJournal("journal", Transaction());
    ServeAs("m1", "db-read,db-write,rmt-depot");
    Config("any", "server.rolechecks", "1");
    Start();
    RunResult r = Pull({{"counter", "2"}});
    EXPECT_TRUE(r.HasMessage("Server does not provide this service.")) << r.Describe();
    EXPECT_TRUE(Chunks(r).empty());
    EXPECT_TRUE(Acks().empty());
}

// On a replica that serves its journal on, the journal counter is read
// under the shared journal lock that its replays take exclusively.
TEST_F(JournalChunkTest, DownstreamReplicaReadsTheCounterUnderTheJournalLock) {
    SetJournalCounter(2);
    WriteJournal("journal", Transaction());
    ServeAs("r1", "replica");
    kit::ClosedPort nobody;
    Config("r1", "db.replication", "readonly");
    Config("r1", "lbr.replication", "readonly");
    Config("r1", "Q9TARGET", ("127.0.0.1:" + std::to_string(nobody.Port())).c_str());
    Start("r2");
    std::filesystem::create_directories(root.Path("server.locks/meta"));
    const std::string lockPath = root.Path("server.locks/meta/journal");
    const int fd = open(lockPath.c_str(), O_RDWR | O_CREAT, 0666);
    ASSERT_GE(fd, 0);
    // flock(1) holds the lock as an operator's tool would.
    const std::string holder = root.Path("holder");
    ASSERT_EQ(RunShell("flock -x " + lockPath + " -c 'touch " + holder + ".on; while [ ! -e " + holder +
                       ".off ]; do sleep 0.05; done' >/dev/null 2>&1 &"),
              0);
    while (!PathExists(holder + ".on")) usleep(10000);
    std::atomic<bool> done{false};
    RunResult r;
    std::thread asker([&] {
        r = c.Run("rmt-JournalPos", {{"confirm", "rpl-JournalSize"}, {"fileSize", ""}});
        done = true;
    });
    // The server has reached the lock once it holds the lock file open.
    bool opened = false;
    const std::string procFd = "/proc/" + std::to_string(c.ChildPid()) + "/fd";
    for (int i = 0; i < 3000 && !opened && !done; i++) {
        std::error_code ec;
        for (auto &entry : std::filesystem::directory_iterator(procFd, ec))
            if (std::filesystem::read_symlink(entry.path(), ec) == lockPath) opened = true;
        if (!opened) usleep(10000);
    }
    EXPECT_TRUE(opened) << r.Describe() << root.Read("log") << root.Read("stderr");
    EXPECT_FALSE(done);
    WriteFileBytes(holder + ".off", "");
    asker.join();
    close(fd);
    const WireMsg *m = r.Find("rpl-JournalSize");
    ASSERT_NE(m, nullptr) << r.Describe();
    EXPECT_EQ(Val(*m, "counter"), "2");
}

// Security 4: the caller must be a replica with a server id whose spec
// names its service user.
TEST(JournalAccessTest, ReplicaAccessRefusals) {
    AuthServer s;
    s.Set("security", "4");
    const std::string secret = "0123456789ABCDEF0123456789ABCDEF";
    s.PutAuthUser("svc", "Pass1234word", 0, 1, secret);
    s.root.Write("journal", Transaction());
    DmrServer mine, other;
    mine.SVid.Set("r1");
    mine.SVservices = 0x945;
    mine.SVuser.Set("svc");
    other.SVid.Set("r2");
    other.SVservices = 0x945;
    other.SVuser.Set("someone-else");
    PutRowIn(s.root.Dir(), TBL_SERVER, mine);
    PutRowIn(s.root.Dir(), TBL_SERVER, other);
    struct Case {
        const char *name;
        const char *serverId;
        bool replica;
        bool anonymous;
        const char *message;
    };
    const std::vector<Case> cases = {
        {"its own spec", "r1", true, false, nullptr},
        {"no service user", "r1", true, true,
         "This server requires service user authentication for remote server access."},
        // Refused by the gate: no spec here names the caller as r2 or r3.
        {"another service user's spec", "r2", true, false,
         "This server requires service user authentication for remote server access."},
        {"no spec", "r3", true, false, "This server requires service user authentication for remote server access."},
        {"not a replica", "r1", false, false, "Replica access refused."},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        auto c = k.anonymous ? s.Client() : s.TicketClient("svc", Md5Text(secret));
        if (k.replica) c->ProtocolVars().emplace_back("replica", "44");
        c->ProtocolVars().emplace_back("serverID", k.serverId);
        WireVars vars = {{"confirm", "rpl-JournalXfer"}, {"counter", "0"}};
        if (k.anonymous) vars.emplace_back("user", "remote");
        RunResult r = c->Run("rmt-Journal", vars);
        if (!k.message) {
            EXPECT_EQ(Chunks(r).size(), 4u) << r.Describe() << s.Log();
            continue;
        }
        EXPECT_TRUE(r.HasMessage(k.message)) << r.Describe();
        EXPECT_TRUE(Chunks(r).empty()) << r.Describe();
    }
}

}   // namespace

namespace {

// A journal record of the row as the server writes it.
template <class Row>
std::string Record(const char *table, const DbSchema &layout, const Row &row) {
    DbJournalStrBufNoMX w;
    Error e;
    w.WriteRecord(StrRef(table), layout, JNL_PV, &row, &e);
    StrBuf text;
    w.GetText(text, &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    return text.Text();
}

// The journal's password and ticket columns go only to a replica of this
// server; a server that is none (a standard server that knows this one)
// gets the rows with those columns empty, every other byte as it is.
TEST_F(JournalChunkTest, SecretColumnsGoOnlyToReplicas) {
    PutServiceUser(root.Dir(), "", "s1", "standard");
    DmrUser u;
    u.USuser.Set("admin");
    u.USemail.Set("admin@t-ws");
    u.USfullname.Set("admin");
    u.USpassword.Set("0123456789ABCDEF0123456789ABCDEF");
    u.USticket.Set("FEDCBA9876543210FEDCBA9876543210");
    u.USstrength = 1;
    DmrTicket t;
    t.UTuser.Set("admin");
    t.UThost.Set("10.1.2.3");
    t.UTticket.Set("00112233445566778899AABBCCDDEEFF");
    t.UTupdate = 1700000000;
    const DbSchemas &schemas = GetSchemas();
    const std::string user = Record("db.user", *schemas.user, u), ticket = Record("db.ticket", *schemas.ticket, t);
    DmrUser ub = u;
    ub.USpassword.Clear();
    ub.USticket.Clear();
    DmrTicket tb = t;
    tb.UTticket.Clear();
    const std::string userBlank = Record("db.user", *schemas.user, ub),
                      ticketBlank = Record("db.ticket", *schemas.ticket, tb);
    ASSERT_NE(user, userBlank);
    SetJournalCounter(3);
    WriteJournal("journal", Mx + Have1 + user + ticket + Ex);

    struct Case {
        const char *id;
        std::string users, tickets;
    } cases[] = {{"r1", user, ticket}, {"s1", userBlank, ticketBlank}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.id);
        TestClient client;
        ASSERT_TRUE(Spawn(client));
        AsReplica(client, k.id);
        RunResult r = Pull(client, {{"counter", "3"}});
        ASSERT_TRUE(r.Released()) << r.Describe() << root.Read("log");
        std::string all;
        for (const WireMsg &m : Chunks(r)) {
            all += Val(m, "data");
            EXPECT_EQ(Val(m, "digest"), OpensslMd5(root, Val(m, "data")));
        }
        EXPECT_EQ(all, Mx + Have1 + k.users + k.tickets + Ex);
        if (std::string(k.id) != "r1") {
            for (const char *secret : {"0123456789ABCDEF", "FEDCBA98", "00112233"})
                EXPECT_EQ(all.find(secret), std::string::npos) << secret;
        }
    }
}

}   // namespace

namespace {

// Every message a request got, in order, and its outcome, with the file
// names' ".gz" taken out: what a puller can tell of the answer.
std::string Answer(const RunResult &r) {
    std::string out = r.Released() ? "released\n" : "not released\n";
    for (const WireMsg &m : r.received) {
        if (m.func.rfind("rpl-", 0) != 0) continue;
        out += m.func;
        for (const auto &[n, v] : m.vars)
            if (n != "func") out += " " + n + "=" + v;
        out += "\n";
    }
    out += r.AllText();
    for (size_t at; (at = out.find(".gz")) != std::string::npos;) out.erase(at, 3);
    return out;
}

// The journal files as a compressed rotation leaves them: each by gzip
// itself, the plain file gone.
void Compress(const ScratchDir &root, const std::vector<std::string> &names) {
    for (const std::string &n : names) {
        std::string out;
        ASSERT_EQ(RunShell("gzip -n " + root.Path(n) + " 2>&1", &out), 0) << out;
        ASSERT_TRUE(std::filesystem::exists(root.Path(n + ".gz")));
        ASSERT_FALSE(std::filesystem::exists(root.Path(n)));
    }
}

}   // namespace

// A rotated journal that a compressed rotation left only as its ".gz"
// copy answers every request as its plain file did: the same chunks,
// positions, sizes, advance and refusals, from any position, pinned or
// not, filtered, and under a journal prefix.
TEST_F(JournalChunkTest, CompressedRotatedJournalAnswersAsItsPlainFile) {
    SetJournalCounter(8);
    std::string body;
    std::vector<size_t> starts;   // each transaction's start
    for (int i = 0; i < 60; i++) {
        starts.push_back(body.size());
        const std::string n = std::to_string(i);
        body += Mx + "@pv@ 5 @db.have@ @//ws/f" + n + ".txt@ @//depot/f" + n + ".txt@ 1 0 0 \n" +
                "@pv@ 9 @db.rev@ @//depot/f" + n + ".txt@ 1 0 0 1 1700000000 1700000000 00 0 0 @@ @@ 0 \n" + Ex;
    }
    const std::string closed = body + Trailer + Ex;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"journal.7", closed},
        {"journal.5", body},
        {"journal.6", body + Trailer + Mx + Rev1 + Ex},
        {"jp.jnl.7", closed},
    };
    for (const auto &[n, text] : files) WriteJournal(n, text);
    // A standby holds journal 7 up to its 30th transaction: pinned
    // requests stop there.
    PutAck(Standby("s1", 7, (int64_t)starts[30]));
    Config("any", "rpl.journal.ack", "1");
    Config("any", "rpl.awaitjnl.count", "4");
    Config("any", "rpl.awaitjnl.interval", "5");
    const std::string unpinned = "0";
    auto at = [](size_t n) { return std::to_string(n); };
    struct Case {
        const char *name;
        WireVars vars;
    };
    const std::vector<Case> cases = {
        {"whole", {{"counter", "7"}, {"journalcopyFlags", unpinned}}},
        {"from a transaction", {{"counter", "7"}, {"sequence", at(starts[25])}, {"journalcopyFlags", unpinned}}},
        {"inside a transaction",
         {{"counter", "7"}, {"sequence", at(starts[25] + Mx.size())}, {"journalcopyFlags", unpinned}}},
        {"inside a line", {{"counter", "7"}, {"sequence", at(starts[25] + 3)}}},
        {"at the note", {{"counter", "7"}, {"sequence", at(body.size())}, {"journalcopyFlags", unpinned}}},
        {"after the note", {{"counter", "7"}, {"sequence", at(body.size() + Trailer.size())}}},
        {"at the end", {{"counter", "7"}, {"sequence", at(closed.size())}, {"journalcopyFlags", unpinned}}},
        {"at the end, waiting",
         {{"counter", "7"}, {"sequence", at(closed.size())}, {"wait", ""}, {"journalcopyFlags", unpinned}}},
        {"past the end", {{"counter", "7"}, {"sequence", at(closed.size() + 1)}, {"journalcopyFlags", unpinned}}},
        {"pinned", {{"counter", "7"}, {"sequence", at(starts[10])}}},
        {"pinned, at the leof, waiting", {{"counter", "7"}, {"sequence", at(starts[30])}, {"wait", ""}}},
        {"excluded table", {{"counter", "7"}, {"tableexcludelist", "db.rev"}, {"journalcopyFlags", unpinned}}},
        {"depot filter", {{"counter", "7"}, {"depotFile", "//depot/f1..."}, {"journalcopyFlags", unpinned}}},
        {"with a prefix",
         {{"counter", "7"}, {"file", "jp"}, {"sequence", at(starts[40])}, {"journalcopyFlags", unpinned}}},
        {"no note", {{"counter", "5"}, {"journalcopyFlags", unpinned}}},
        {"no note, at its end", {{"counter", "5"}, {"sequence", at(body.size())}, {"journalcopyFlags", unpinned}}},
        {"data after the note", {{"counter", "6"}, {"journalcopyFlags", unpinned}}},
        {"size", {{"fileSize", ""}, {"counter", "7"}, {"journalcopyFlags", unpinned}}},
        {"pinned size", {{"fileSize", ""}, {"counter", "7"}}},
        {"size with a prefix", {{"fileSize", ""}, {"counter", "7"}, {"file", "jp"}}},
    };
    auto ask = [&](const WireVars &vars) {
        TestClient client;
        EXPECT_TRUE(Spawn(client));
        AsReplica(client, "r1");
        WireVars v = vars;
        const bool size = !v.empty() && v.front().first == "fileSize";
        v.emplace_back("confirm", size ? "rpl-JournalSize" : "rpl-JournalXfer");
        return Answer(client.Run(size ? "rmt-JournalPos" : "rmt-Journal", v));
    };
    std::vector<std::string> plain;
    for (const Case &k : cases) plain.push_back(ask(k.vars));
    const WireVars batched = {{"counter", "7"}, {"jnlBatchSize", "300"}, {"journalcopyFlags", unpinned}};
    const std::string plainBatched = ask(batched);

    // The answers of the plain files are what they must be.
    EXPECT_NE(plain[0].find("rpl-JournalXfer counter=8\n"), std::string::npos) << plain[0];
    EXPECT_NE(plain[0].find("data=" + Trailer), std::string::npos) << plain[0];
    EXPECT_NE(plain[3].find("is not a position of journal.7"), std::string::npos) << plain[3];
    EXPECT_NE(plain[4].find("counter=8"), std::string::npos) << plain[4];
    EXPECT_NE(plain[6].find("counter=8"), std::string::npos) << plain[6];
    EXPECT_NE(plain[8].find("is not a position of journal.7"), std::string::npos) << plain[8];
    EXPECT_EQ(plain[9].find("counter=8"), std::string::npos) << "a pinned request advanced: " << plain[9];
    EXPECT_NE(plain[9].find("pos=7/" + at(starts[30])), std::string::npos) << plain[9];
    EXPECT_NE(plain[14].find("was not terminated correctly"), std::string::npos) << plain[14];
    EXPECT_NE(plain[16].find("written beyond the journal rotation point"), std::string::npos) << plain[16];
    EXPECT_NE(plain[17].find("sequence=" + at(closed.size())), std::string::npos) << plain[17];
    EXPECT_EQ(plainBatched.find("counter=8"), std::string::npos) << plainBatched;

    Compress(root, {"journal.7", "journal.5", "journal.6", "jp.jnl.7"});
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(ask(cases[i].vars), plain[i]);
    }
    // A compressed journal is read from its start by every request: one
    // request goes to its end instead of a batch at a time.
    EXPECT_EQ(ask(batched), plain[0]);
}

// A puller's journal prefix names this server's own rotated journals
// (beside its journal, beside its configured prefix, in its root), never
// another file the server can read: a refused name sends none of its text,
// tells no size and leaves no acknowledgement.
TEST_F(JournalChunkTest, APullersPrefixNamesOnlyThisServersRotatedJournals) {
    SetJournalCounter(8);
    const std::string own = Transaction() + Trailer + Ex;
    const std::string secret = Mx + "@pv@ 5 @db.have@ @//ws/secret@ @//depot/secret@ 1 0 0 \n" + Ex + Trailer + Ex;
    ScratchDir outside("q9outside");
    outside.Write("x.jnl.7", secret);
    std::filesystem::create_directories(root.Path("backups"));
    std::filesystem::create_directories(root.Path("sub"));
    std::filesystem::create_symlink(outside.Dir(), root.Path("lnk"));
    for (const char *n : {"jp.jnl.7", "backups/back.jnl.7", "backups/other.jnl.7"}) WriteJournal(n, own);
    root.Write("sub/x.jnl.7", secret);
    Config("any", "journalPrefix", "backups/back");
    const std::string away = std::filesystem::path(outside.Dir()).filename().string();
    struct Case {
        std::string prefix;
        bool own;
    };
    const std::vector<Case> cases = {
        {outside.Dir() + "/x", false},
        {"../" + away + "/x", false},
        {"lnk/x", false},
        {"backups/../../" + away + "/x", false},
        {"sub/x", false},
        {"sub/../../" + away + "/x", false},
        {"jp", true},
        {root.Dir() + "/jp", true},
        {"backups/back", true},
        {"backups/other", true},
        {root.Path("lnk") + "/../jp", false},
    };
    auto ask = [&](const std::string &prefix, bool size) {
        TestClient client;
        EXPECT_TRUE(Spawn(client));
        AsReplica(client, "r1");
        if (size)
            return client.Run("rmt-JournalPos",
                              {{"fileSize", ""}, {"counter", "7"}, {"file", prefix}, {"confirm", "rpl-JournalSize"}});
        return Pull(client, {{"counter", "7"}, {"file", prefix}, {"journalcopyFlags", "0"}});
    };
    for (const bool refusedFirst : {true, false})
        for (const Case &k : cases) {
            if (k.own == refusedFirst) continue;
            SCOPED_TRACE(k.prefix);
            const RunResult r = ask(k.prefix, false);
            std::string sent;
            for (const WireMsg &m : Chunks(r)) sent += Val(m, "data");
            const RunResult size = ask(k.prefix, true);
            const WireMsg *told = size.Find("rpl-JournalSize");
            if (k.own) {
                EXPECT_EQ(sent, own) << r.Describe();
                EXPECT_EQ(r.WorstSeverity(), 0) << r.Describe();
                ASSERT_NE(told, nullptr) << size.Describe();
                EXPECT_EQ(Val(*told, "sequence"), std::to_string(own.size()));
                continue;
            }
            EXPECT_TRUE(r.HasMessage("does not name this server's rotated journals")) << r.Describe();
            EXPECT_TRUE(sent.empty()) << r.Describe();
            EXPECT_EQ(told, nullptr) << size.Describe();
            EXPECT_TRUE(size.HasMessage("does not name this server's rotated journals")) << size.Describe();
            EXPECT_TRUE(Acks().empty()) << "a refused request left an acknowledgement";
        }
}

// A damaged compressed journal fails the request before any of it goes
// out: no chunk, no position, no advance.
TEST_F(JournalChunkTest, DamagedCompressedJournalSendsNothing) {
    SetJournalCounter(8);
    std::string text;
    for (int i = 0; i < 200; i++) text += Transaction();
    const std::string whole = text + Trailer + Ex;
    WriteJournal("journal.7", whole);
    Compress(root, {"journal.7"});
    const std::string good = root.Read("journal.7.gz");
    ASSERT_GT(good.size(), 200u);
    std::string flipped = good;
    flipped[flipped.size() / 2] ^= 0x5a;
    struct Case {
        const char *name;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"cut short", good.substr(0, good.size() - 40)},
        {"a flipped byte", flipped},
        {"its crc wrong", good.substr(0, good.size() - 8) + "\x01\x02\x03\x04" + good.substr(good.size() - 4)},
        {"not compressed", whole},
        {"empty", ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        root.Write("journal.7.gz", k.bytes);
        for (const WireVars &vars :
             std::vector<WireVars>{{{"counter", "7"}},
                                   {{"counter", "7"}, {"sequence", std::to_string(Transaction().size() * 3)}},
                                   {{"counter", "7"}, {"sequence", std::to_string(whole.size())}}}) {
            TestClient client;
            ASSERT_TRUE(Spawn(client));
            AsReplica(client, "r1");
            RunResult r = Pull(client, vars);
            EXPECT_TRUE(r.HasMessage("Compressed rotated journal journal.7.gz cannot be read to its end"))
                << r.Describe();
            EXPECT_TRUE(Chunks(r).empty()) << r.Describe();
        }
        TestClient client;
        ASSERT_TRUE(Spawn(client));
        AsReplica(client, "r1");
        RunResult size =
            client.Run("rmt-JournalPos", {{"confirm", "rpl-JournalSize"}, {"fileSize", ""}, {"counter", "7"}});
        EXPECT_TRUE(size.HasMessage("cannot be read to its end")) << size.Describe();
        EXPECT_EQ(size.Find("rpl-JournalSize"), nullptr) << size.Describe();
    }
}

// A request waiting inside a transaction at the live journal's end while
// the journal is rotated: the rest of the transaction comes from the
// rotated journal, renamed or compressed, without an error (also while
// the counter has moved and the rotated file is not there yet), and the
// next request gets the closing note and the advance. Nothing the next
// journal's writers append goes out as this journal's.
TEST_F(JournalChunkTest, WaitInsideATransactionPassesTheRotation) {
    Config("any", "rpl.awaitjnl.count", "100000");
    Config("any", "rpl.awaitjnl.interval", "5");
    const std::string begun = Mx + Have1;
    const std::string done = begun + Have3 + Ex;
    const std::string rotated = done + Trailer + Ex;
    for (const bool compressed : {false, true})
        for (int attempt = 0;; attempt++) {
            SCOPED_TRACE(compressed ? "compressed" : "renamed");
            TestClient client;
            LiveJournalTwo(client, begun);
            RunResult held;
            std::atomic<bool> heldDone{false};
            std::thread puller([&] {
                held = Pull(client, {{"counter", "2"}, {"sequence", "0"}, {"wait", ""}});
                heldDone = true;
            });
            AwaitLiveReader(client);
            usleep(100000);
            EXPECT_FALSE(heldDone) << "the request did not wait for the transaction's end";
            // The rotation: the counter first, then the rotated file.
            SetJournalCounter(3);
            usleep(100000);
            if (compressed) {
                WriteJournal("rotating", rotated);
                Compress(root, {"rotating"});
                ASSERT_EQ(rename(root.Path("rotating.gz").c_str(), root.Path("journal.2.gz").c_str()), 0);
                ASSERT_EQ(truncate(root.Path("journal").c_str(), 0), 0);
            } else {
                AppendBlock(root.Path("journal"), Have3 + Ex + Trailer + Ex);
                ASSERT_EQ(rename(root.Path("journal").c_str(), root.Path("journal.2").c_str()), 0);
                WriteJournal("journal", "");
            }
            // The next journal's writers.
            AppendBlock(root.Path("journal"), Mx + Rev1 + Ex);
            puller.join();
            if (PassedTheTurn(held, done)) {
                RestThenTurn(held, done);
                break;
            }
            ASSERT_LT(attempt, 4) << "the request never passed the turn itself";
        }
}

// A request waiting at the live journal's end inside a transaction meets
// a compressed rotation whole while it looks at the file's size (held
// there by the journal's lock, which the rotation holds from its copy to
// its cut): the counter moved, the copy named, the live file emptied and
// filled again by the next journal's writers past where the request stood.
// That growth is not this journal's: the rest comes from the copy, and not
// one byte of the next journal goes out as this one's.
TEST_F(JournalChunkTest, GrowthAfterACompressedTurnIsNotThisJournals) {
    Config("any", "rpl.awaitjnl.count", "100000");
    Config("any", "rpl.awaitjnl.interval", "5");
    const std::string begun = Mx + Have1;
    const std::string done = begun + Have3 + Ex;
    std::string next;
    for (int i = 0; i < 8; i++) next += Mx + Rev1 + Ex;
    for (int attempt = 0;; attempt++) {
        TestClient client;
        LiveJournalTwo(client, begun);
        RunResult held;
        std::thread puller([&] { held = Pull(client, {{"counter", "2"}, {"sequence", "0"}, {"wait", ""}}); });
        AwaitLiveReader(client);
        usleep(100000);
        {
            const std::string live = root.Path("journal");
            const int fd = open(live.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(flock(fd, LOCK_EX), 0);
            // The request's next look at the size now waits here, after its
            // last look at the counter.
            usleep(100000);
            SetJournalCounter(3);
            WriteJournal("rotating", done + Trailer + Ex);
            Compress(root, {"rotating"});
            ASSERT_EQ(rename(root.Path("rotating.gz").c_str(), root.Path("journal.2.gz").c_str()), 0);
            ASSERT_EQ(ftruncate(fd, 0), 0);
            DbJournalSync::NoteCut(StrRef(live.c_str()), 0);
            ASSERT_EQ(write(fd, next.data(), next.size()), (ssize_t)next.size());
            ASSERT_EQ(fsync(fd), 0);
            flock(fd, LOCK_UN);
            close(fd);
        }
        puller.join();
        if (PassedTheTurn(held, done)) {
            RestThenTurn(held, done);
            break;
        }
        ASSERT_LT(attempt, 4) << "the request never passed the turn itself";
    }
}

// A request that comes while a rotation has moved the counter but not yet
// renamed or copied the journal waits for the turn instead of failing on
// the missing file: a pull then reads the rotated journal whole and
// advances, a size request names the rotated journal's size. A rotation
// that fails and puts the counter back leaves the live journal the one
// read.
TEST_F(JournalChunkTest, RequestBetweenTheCounterAndTheRenameWaitsForTheTurn) {
    Config("any", "rpl.awaitjnl.count", "100000");
    Config("any", "rpl.awaitjnl.interval", "5");
    const std::string text = Mx + Have1 + Ex;
    const std::string rotated = text + Trailer + Ex;
    enum Turn { Renamed, Compressed, PutBack };
    struct Case {
        const char *name;
        Turn turn;
        bool size;   // a size request, else a pull
    };
    const std::vector<Case> cases = {
        {"renamed", Renamed, false},      {"compressed", Compressed, false},      {"put back", PutBack, false},
        {"renamed, size", Renamed, true}, {"compressed, size", Compressed, true}, {"put back, size", PutBack, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        SetJournalCounter(2);
        std::filesystem::remove(root.Path("journal.2"));
        std::filesystem::remove(root.Path("journal.2.gz"));
        WriteJournal("journal", text);
        TestClient client;
        ASSERT_TRUE(Spawn(client));
        AsReplica(client, "r1");
        SetJournalCounter(3);
        RunResult r;
        std::atomic<bool> done{false};
        std::thread request([&] {
            r = k.size
                    ? client.Run("rmt-JournalPos", {{"confirm", "rpl-JournalSize"}, {"fileSize", ""}, {"counter", "2"}})
                    : Pull(client, {{"counter", "2"}, {"sequence", "0"}});
            done = true;
        });
        usleep(300000);
        EXPECT_FALSE(done) << "the request did not wait for the turn: " << r.Describe();
        if (k.turn == Renamed) {
            AppendBlock(root.Path("journal"), Trailer + Ex);
            ASSERT_EQ(rename(root.Path("journal").c_str(), root.Path("journal.2").c_str()), 0);
            WriteJournal("journal", "");
        } else if (k.turn == Compressed) {
            WriteJournal("rotating", rotated);
            Compress(root, {"rotating"});
            ASSERT_EQ(rename(root.Path("rotating.gz").c_str(), root.Path("journal.2.gz").c_str()), 0);
            ASSERT_EQ(truncate(root.Path("journal").c_str(), 0), 0);
        } else {
            SetJournalCounter(2);
        }
        // The next journal's writers.
        if (k.turn != PutBack) AppendBlock(root.Path("journal"), Mx + Rev1 + Ex);
        request.join();
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_EQ(r.WorstSeverity(), 0) << r.Describe();
        if (k.size) {
            const WireMsg *m = r.Find("rpl-JournalSize");
            ASSERT_NE(m, nullptr) << r.Describe();
            EXPECT_EQ(Val(*m, "counter"), "2");
            EXPECT_EQ(Val(*m, "sequence"), std::to_string(k.turn == PutBack ? text.size() : rotated.size()));
            continue;
        }
        std::string got;
        for (const WireMsg &m : Chunks(r))
            if (m.Get("data")) got += Val(m, "data");
        const std::vector<WireMsg> chunks = Chunks(r);
        ASSERT_FALSE(chunks.empty()) << r.Describe();
        if (k.turn == PutBack) {
            EXPECT_EQ(got, text);
            for (const WireMsg &m : chunks) EXPECT_FALSE(Has(m, "counter")) << r.Describe();
        } else {
            EXPECT_EQ(got, rotated);
            EXPECT_EQ(Val(chunks.back(), "counter"), "3") << r.Describe();
        }
    }
}

// A compressed rotation that fails after making its copy (the copy's name
// not made durable, or the live journal not emptied) takes the copy away,
// durably, before it lets in what waits on the journal's lock: a request
// whose look at the journal waits there (it read the counter before the
// rotation locked it, then found the copy) would otherwise read the whole
// copy and send its closing note and the move to journal 3 for a turn
// that did not come. The rotation is the engine's, over the file doubles;
// the waiter takes the lock as a request's look does. The counter's move
// stays (a replica may have taken it): a pull of journal 2 finishes the
// turn and reads it to its note, and the next writer's rows are journal
// 3's, each row once.
TEST_F(JournalChunkTest, AFailedCompressedRotationsCopyGoesBeforeItsReadersComeIn) {
    Config("any", "rpl.awaitjnl.count", "4");
    struct Case {
        const char *name;
        bool truncateFails;   // else the sync of the copy's name fails
    };
    for (const Case &k : {Case{"copy's name not synced", false}, Case{"live journal not emptied", true}}) {
        SCOPED_TRACE(k.name);
        SetJournalCounter(2);
        std::filesystem::remove(root.Path("journal.2.gz"));
        const std::string text = Mx + Have1 + Ex;
        WriteJournal("journal", text);
        const std::string live = root.Path("journal"), copy = root.Path("journal.2.gz");
        std::thread waiter;
        bool waited = false, copyAtEntry = true, goneAtSync = false, heldAtSync = false;
        std::function<void()> atCopy;
        const RotationRun failed = RunRotation(
            root.Dir(), {"q9d -jj -z", "j", true, false, false},
            [&](JournalFaults &faults, PowerClock &) {
                // The copy is whole, under the journal's lock (the syncs
                // of names before it, the next journal's opening's, pass).
                atCopy = [&] {
                    if (!std::filesystem::exists(copy)) {
                        faults.beforeSyncNames = atCopy;
                        return;
                    }
                    waiter = std::thread([&] {
                        const int fd = open(live.c_str(), O_RDONLY | O_CLOEXEC);
                        if (fd < 0) return;
                        flock(fd, LOCK_SH);
                        copyAtEntry = std::filesystem::exists(copy);
                        close(fd);
                    });
                    for (int i = 0; i < 6000 && !(waited = WaitsForLock(getpid(), live)); i++) usleep(5000);
                    if (k.truncateFails) faults.plan.failTruncateAt = faults.plan.truncates + 1;
                    else faults.plan.failFsyncAt = faults.plan.fsyncs + 1;
                    faults.beforeSyncNames = [&] {
                        goneAtSync = !std::filesystem::exists(copy);
                        // The rotation holds here, under its lock: the
                        // waiter is let in or not for every read.
                        heldAtSync = WaitsForLock(getpid(), live, 200);
                    };
                };
                faults.beforeSyncNames = atCopy;
            },
            false);
        if (waiter.joinable()) waiter.join();
        ASSERT_TRUE(waited) << "nothing waited on the journal's lock";
        EXPECT_NE(failed.status, 0) << failed.error;
        EXPECT_FALSE(copyAtEntry) << "the copy was there when the lock let its waiter in";
        EXPECT_TRUE(goneAtSync) << "no sync of the copy's removal under the lock";
        EXPECT_TRUE(heldAtSync);
        EXPECT_FALSE(std::filesystem::exists(copy));
        // The counter's move stays (a replica may have taken it): the
        // live journal is journal 2 still, turned over by the next request.
        int counter = 0;
        WithDm([&](Dm &dm) {
            Error e;
            counter = dm.GetCounterInt(StrRef("journal"), 0, &e);
        });
        ASSERT_EQ(counter, 3);
        const std::string kept = root.Read("journal");
        ASSERT_EQ(kept.rfind(text, 0), 0u);
        EXPECT_EQ(kept.find("@nx@ 3 "), std::string::npos) << "the closing note stayed in the live journal";

        // A pull reads journal 2 to its note, once, and goes on to 3; the
        // next writer's rows follow there.
        TestClient client;
        ASSERT_TRUE(Spawn(client));
        AsReplica(client, "r1");
        std::string got;
        std::string at = "0";
        auto pull = [&](int journal, bool advances) {
            const RunResult r = Pull(client, {{"counter", std::to_string(journal)}, {"sequence", at}});
            ASSERT_TRUE(r.Released()) << r.Describe();
            EXPECT_EQ(r.WorstSeverity(), 0) << r.Describe();
            bool advanced = false;
            for (const WireMsg &m : r.received) {
                if (Has(m, "counter")) advanced = Val(m, "counter") == std::to_string(journal + 1);
                if (m.func == "rpl-JournalXfer" && m.Get("data")) got += Val(m, "data");
                if (m.func == "rpl-JournalXfer" && m.Get("pos")) at = Val(m, "pos").substr(2);
            }
            EXPECT_EQ(advanced, advances) << r.Describe();
        };
        pull(2, true);
        EXPECT_EQ(got.rfind(kept, 0), 0u) << got;
        EXPECT_EQ(got, root.Read("journal.2"));
        EXPECT_EQ(got.find("@nx@ 3 "), got.rfind("@nx@ 3 "));
        EXPECT_NE(got.find("@nx@ 3 "), std::string::npos) << got;
        AppendBlock(live, Mx + Rev1 + Ex);
        got.clear();
        at = "0";
        pull(3, false);
        EXPECT_EQ(got.rfind("@nx@ 2 ", 0), 0u) << got;
        EXPECT_EQ(got.find(Rev1), got.size() - Rev1.size() - Ex.size()) << got;
        std::filesystem::remove(root.Path("journal.2"));
    }
}

// A server's first journal opens with nothing. A checkpoint of it died
// after its counter's move (1) and its checkpoint, and writers appended
// after the move; the server was running before. A request for journal 1
// finishes the rotation before it reads anything: journal 0 whole under
// its rotated name, ending in its note, with every row once, and the live
// journal opening as journal 1. The old request looked for the first
// journal's move only when it asked for journal 0: it sent journal 0's
// text as journal 1's.
TEST_F(JournalChunkTest, ARequestForTheNextJournalFinishesAFirstJournalsDeadRotation) {
    SetJournalCounter(0);
    const std::string text = Mx + Have1 + Ex;
    WriteJournal("journal", text);
    TestClient client;
    ASSERT_TRUE(Spawn(client));
    AsReplica(client, "r1");
    ASSERT_TRUE(client.Run("rmt-JournalPos", {{"confirm", "rpl-JournalSize"}, {"fileSize", ""}}).Released());
    ASSERT_TRUE(rotdeath::DiesWhen(root.Dir(), {"q9d -jc", "c", false, false, false}, [&](int64_t) {
        return std::filesystem::exists(root.Path("checkpoint.1.md5"));
    })) << "the checkpoint did not reach its digest file";
    AppendBlock(root.Path("journal"), Mx + Rev1 + Ex);

    const RunResult r = Pull(client, {{"counter", "1"}, {"sequence", "0"}});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(r.WorstSeverity(), 0) << r.Describe();
    std::string got;
    for (const WireMsg &m : Chunks(r)) got += Val(m, "data");
    EXPECT_EQ(got.rfind("@nx@ 2 ", 0), 0u) << "journal 1 does not open as journal 1:\n" << got;
    EXPECT_EQ(got.find(Have1), std::string::npos) << got;
    EXPECT_EQ(got.find(Rev1), std::string::npos) << got;
    ASSERT_TRUE(std::filesystem::exists(root.Path("journal.0")));
    const std::string zero = root.Read("journal.0");
    EXPECT_TRUE(rotdeath::EndsWithItsNote(zero)) << zero;
    EXPECT_EQ(rotdeath::Count(zero, Have1), 1u) << zero;
    EXPECT_EQ(rotdeath::Count(zero, Rev1), 1u) << zero;
    EXPECT_FALSE(std::filesystem::exists(root.Path("journal.opening")));
}

namespace {

// A process that holds db.counters' write lock, as a submit moving the
// change counter does, until Release.
class CountersWriter {
public:
    bool Start(const std::string &root) {
        if (pipe(ready) != 0 || pipe(go) != 0) return false;
        pid = fork();
        if (pid == 0) {
            Dm dm(GetTableList(), root.c_str(), nullptr, nullptr);
            DbLockSet ls(dm.Env());
            ls.GetDb(TBL_COUNTERS, DbLockSet::WRITE);
            Error e;
            if (!ls.Lock(&e)) _exit(2);
            char c = 'x';
            if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(3);
            _exit(0);
        }
        char c;
        return pid > 0 && read(ready[0], &c, 1) == 1;
    }
    bool Release() {
        if (pid <= 0) return false;
        const bool told = write(go[1], "x", 1) == 1;
        int st = 0;
        const bool ended = waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
        pid = -1;
        return told && ended;
    }
    ~CountersWriter() {
        if (pid > 0) Release();
        for (int fd : {ready[0], ready[1], go[0], go[1]})
            if (fd >= 0) close(fd);
    }

private:
    int pid = -1;
    int ready[2] = {-1, -1}, go[2] = {-1, -1};
};

// A checkpoint killed after its counter's move to journal number to,
// before the live journal turned over.
bool CheckpointDiesAfterItsMove(const ScratchDir &root, int to) {
    const std::string md5 = root.Path("checkpoint." + std::to_string(to) + ".md5");
    return rotdeath::DiesWhen(root.Dir(), {"q9d -jc", "c", false, false, false},
                              [&](int64_t) { return std::filesystem::exists(md5); });
}

// ask run on client while another process holds db.counters' write lock:
// the request passes its look for a dead rotation, waits to read the
// counter, and goes on once the writer lets go.
RunResult WhileAWriterHoldsTheCounters(const ScratchDir &root, TestClient &client,
                                       const std::function<RunResult()> &ask) {
    CountersWriter writer;
    RunResult held;
    if (!writer.Start(root.Dir())) {
        ADD_FAILURE() << "no process took db.counters";
        return held;
    }
    std::thread request([&] { held = ask(); });
    bool waits = false;
    for (int i = 0; i < 6000 && !(waits = WaitsForLock(client.ChildPid(), root.Path("db.counters"))); i++) usleep(5000);
    EXPECT_TRUE(waits) << "the request never waited for db.counters";
    EXPECT_TRUE(writer.Release());
    request.join();
    return held;
}

RunResult AskSize(TestClient &client, WireVars vars) {
    vars.emplace_back("confirm", "rpl-JournalSize");
    vars.emplace_back("fileSize", "");
    return client.Run("rmt-JournalPos", vars);
}

}   // namespace

// A checkpoint died after its counter's move (6 to 7), before the live
// journal turned over: the live file is journal 6's text still. A request
// for journal 7 comes while another writer holds db.counters, so that it
// does not finish the rotation, and reads the counter once the writer let
// go. It sends nothing, and the next request finishes the rotation and
// sends journal 7 as it opens. The old request sent journal 6's rows as
// journal 7's.
TEST_F(JournalChunkTest, ARequestWhileAWriterHoldsTheCountersSendsNoneOfTheJournalBefore) {
    TestClient client;
    ASSERT_NO_FATAL_FAILURE(LiveJournalSix(client));
    ASSERT_TRUE(CheckpointDiesAfterItsMove(root, 7)) << "the checkpoint did not reach its digest file";
    ASSERT_FALSE(std::filesystem::exists(root.Path("journal.6")));
    ASSERT_NE(root.Read("journal").find(Have1), std::string::npos);

    const RunResult held = WhileAWriterHoldsTheCounters(root, client, [&] {
        return Pull(client, {{"counter", "7"}, {"sequence", "0"}});
    });
    ASSERT_TRUE(held.Released()) << held.Describe();
    EXPECT_EQ(held.WorstSeverity(), 0) << held.Describe();
    EXPECT_TRUE(Chunks(held).empty()) << "sent journal 6's text as journal 7's: " << held.Describe();
    EXPECT_FALSE(std::filesystem::exists(root.Path("journal.6")));

    const RunResult r = Pull(client, {{"counter", "7"}, {"sequence", "0"}});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(r.WorstSeverity(), 0) << r.Describe();
    std::string got;
    for (const WireMsg &m : Chunks(r)) {
        got += Val(m, "data");
        EXPECT_FALSE(Has(m, "counter")) << r.Describe();
    }
    EXPECT_EQ(got.rfind("@nx@ 2 ", 0), 0u) << "journal 7 does not open as journal 7:\n" << got;
    EXPECT_NE(got.find("@db.counters@ @journal@ @7@"), std::string::npos) << got;
    EXPECT_EQ(got.find(Have1), std::string::npos) << got;
    ASSERT_TRUE(std::filesystem::exists(root.Path("journal.6")));
    const std::string six = root.Read("journal.6");
    EXPECT_TRUE(rotdeath::EndsWithItsNote(six)) << six;
    EXPECT_EQ(rotdeath::Count(six, Have1), 1u) << six;
    EXPECT_FALSE(std::filesystem::exists(root.Path("journal.opening")));
}

// The size request agrees with the text request while a checkpoint died
// after its counter's move (6 to 7) and a writer holds db.counters: the
// live file is journal 6's, and journal 7 is told as having nothing yet,
// asked by number or as the counter. Once the writer is gone the request
// finishes the rotation and tells journal 7's own size. The old request
// told journal 6's size as journal 7's.
TEST_F(JournalChunkTest, ASizeRequestWhileAWriterHoldsTheCountersTellsNoneOfTheJournalBefore) {
    TestClient client;
    ASSERT_NO_FATAL_FAILURE(LiveJournalSix(client));
    ASSERT_TRUE(CheckpointDiesAfterItsMove(root, 7)) << "the checkpoint did not reach its digest file";
    ASSERT_FALSE(std::filesystem::exists(root.Path("journal.6")));
    ASSERT_NE(root.Read("journal").find(Have1), std::string::npos);

    for (const WireVars &asked : {WireVars{{"counter", "7"}}, WireVars{}}) {
        SCOPED_TRACE(asked.empty() ? "as the counter" : "by number");
        const RunResult held = WhileAWriterHoldsTheCounters(root, client, [&] { return AskSize(client, asked); });
        ASSERT_TRUE(held.Released()) << held.Describe();
        EXPECT_EQ(held.WorstSeverity(), 0) << held.Describe();
        const WireMsg *m = held.Find("rpl-JournalSize");
        ASSERT_NE(m, nullptr) << held.Describe();
        EXPECT_EQ(Val(*m, "counter"), "7");
        EXPECT_EQ(Val(*m, "sequence"), "0") << "told journal 6's size as journal 7's";
        EXPECT_FALSE(std::filesystem::exists(root.Path("journal.6")));
    }

    const RunResult r = AskSize(client, {{"counter", "7"}});
    const WireMsg *m = r.Find("rpl-JournalSize");
    ASSERT_NE(m, nullptr) << r.Describe();
    ASSERT_TRUE(std::filesystem::exists(root.Path("journal.6")));
    const std::string seven = root.Read("journal");
    EXPECT_EQ(seven.rfind("@nx@ 2 ", 0), 0u) << seven;
    EXPECT_EQ(Val(*m, "counter"), "7");
    EXPECT_EQ(Val(*m, "sequence"), std::to_string(seven.size()));
    EXPECT_FALSE(std::filesystem::exists(root.Path("journal.opening")));
}

// A whole rotation, from journal 6 to 7, lands between a size request's
// look at the counter and its open of the live file, which is then journal
// 7's. The request looks at the counter again and tells journal 6's
// rotated size under 6, or, asked as the counter, journal 7's under 7; the
// old request told journal 7's size as journal 6's.
TEST_F(JournalChunkTest, ASizeRequestThatARotationOvertakesTellsEachJournalUnderItsNumber) {
    const std::string six = Mx + Have1 + Ex, rotated = six + Trailer + Ex, seven = Mx + Rev1 + Ex;
    for (const WireVars &asked : {WireVars{{"counter", "6"}}, WireVars{}}) {
        const bool byNumber = !asked.empty();
        SCOPED_TRACE(byNumber ? "by number" : "as the counter");
        SetJournalCounter(6);
        std::filesystem::remove(root.Path("journal.6"));
        WriteJournal("journal", six);
        RunResult r;
        const bool held = TurnWhileHeld(
            "Q9_JOURNAL_SIZE_HOLD", seven, [&](TestClient &client) { return AskSize(client, asked); }, r);
        ASSERT_TRUE(held) << "the request did not come to its open";
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_EQ(r.WorstSeverity(), 0) << r.Describe();
        const WireMsg *m = r.Find("rpl-JournalSize");
        ASSERT_NE(m, nullptr) << r.Describe();
        EXPECT_EQ(Val(*m, "counter"), byNumber ? "6" : "7");
        EXPECT_EQ(Val(*m, "sequence"), std::to_string(byNumber ? rotated.size() : seven.size()));
    }
}

// A checkpoint died after its counter's move, and a request for the
// journal before the counter comes while another writer holds db.counters:
// that journal is under no name yet, and the request waits for its turn.
// The turn comes within the wait once the writer lets go: the text request
// gets the journal's text, its closing note and the advance, the size
// request the rotated journal's size. The old requests waited for a turn no
// one would make and failed the open.
TEST_F(JournalChunkTest, ARequestForTheJournalBeforeADeadRotationFinishesItOnceTheWriterLetsGo) {
    TestClient client;
    ASSERT_NO_FATAL_FAILURE(LiveJournalSix(client));
    for (const bool sized : {false, true}) {
        const int before = sized ? 7 : 6;
        SCOPED_TRACE(sized ? "size of journal 7" : "text of journal 6");
        ASSERT_TRUE(CheckpointDiesAfterItsMove(root, before + 1)) << "the checkpoint did not reach its digest file";
        const std::string rotated = "journal." + std::to_string(before);
        ASSERT_FALSE(std::filesystem::exists(root.Path(rotated)));

        const WireVars vars = {{"counter", std::to_string(before)}, {"sequence", "0"}};
        const RunResult held = WhileAWriterHoldsTheCounters(
            root, client, [&] { return sized ? AskSize(client, vars) : Pull(client, vars); });
        ASSERT_TRUE(held.Released()) << held.Describe();
        EXPECT_EQ(held.WorstSeverity(), 0) << held.Describe();
        ASSERT_TRUE(std::filesystem::exists(root.Path(rotated)));
        const std::string text = root.Read(rotated);
        EXPECT_TRUE(rotdeath::EndsWithItsNote(text)) << text;
        EXPECT_FALSE(std::filesystem::exists(root.Path("journal.opening")));
        if (sized) {
            const WireMsg *m = held.Find("rpl-JournalSize");
            ASSERT_NE(m, nullptr) << held.Describe();
            EXPECT_EQ(Val(*m, "counter"), std::to_string(before));
            EXPECT_EQ(Val(*m, "sequence"), std::to_string(text.size()));
            continue;
        }
        std::string got;
        const std::vector<WireMsg> chunks = Chunks(held);
        for (const WireMsg &m : chunks) got += Val(m, "data");
        EXPECT_EQ(got, text) << held.Describe();
        ASSERT_FALSE(chunks.empty());
        EXPECT_EQ(Val(chunks.back(), "counter"), std::to_string(before + 1)) << held.Describe();
    }
}

// A checkpoint died after its counter's move (6 to 7) and another writer
// holds db.counters: a start, and a rotation run by hand, wait for it and
// then finish the dead rotation (the rotation as its own, taking the
// counter as it is): journal 6 whole with its note under its name and its
// row in it once, the live journal opening as journal 7.
TEST_F(JournalChunkTest, AStartAndARotationBehindAWriterOfTheCountersFinishADeadRotation) {
    struct Case {
        const char *name, *args;
    };
    for (const Case &k : {Case{"a start", "-i"}, Case{"a rotation", "-jj"}}) {
        SCOPED_TRACE(k.name);
        ScratchDir dir("q9deadbehind");
        ASSERT_EQ(RunShell(kit::DefaultServerProgram() + " -r " + dir.Dir() + " -i </dev/null >/dev/null 2>&1"), 0);
        {
            Dm dm(GetTableList(), dir.Dir().c_str(), nullptr, nullptr);
            Error e;
            dm.SetCounterInt(StrRef("journal"), 6, 1, 0, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        }
        dir.Write("journal", Mx + Have1 + Ex);
        ASSERT_TRUE(CheckpointDiesAfterItsMove(dir, 7)) << "the checkpoint did not reach its digest file";
        ASSERT_FALSE(std::filesystem::exists(dir.Path("journal.6")));

        CountersWriter writer;
        ASSERT_TRUE(writer.Start(dir.Dir()));
        const std::string cmd = "cd " + dir.Dir() + " && exec " + kit::DefaultServerProgram() + " -r " + dir.Dir() +
                                " -J journal " + k.args + " </dev/null >/dev/null 2>&1";
        const pid_t pid = fork();
        if (pid == 0) {
            execl("/bin/sh", "sh", "-c", cmd.c_str(), (char *)nullptr);
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        bool waits = false;
        for (int i = 0; i < 6000 && !(waits = WaitsForLock(pid, dir.Path("db.counters"))); i++) usleep(5000);
        EXPECT_TRUE(waits) << "never waited for db.counters";
        EXPECT_TRUE(writer.Release());
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;

        ASSERT_TRUE(std::filesystem::exists(dir.Path("journal.6")));
        const std::string six = dir.Read("journal.6"), live = dir.Read("journal");
        EXPECT_TRUE(rotdeath::EndsWithItsNote(six)) << six;
        EXPECT_EQ(rotdeath::Count(six, Have1), 1u) << six;
        EXPECT_EQ(rotdeath::Count(live, Have1), 0u) << live;
        EXPECT_EQ(live.rfind("@nx@ 2 ", 0), 0u) << live;
        EXPECT_NE(live.find("@vv@ 1 @db.counters@ @journal@ @7@ "), std::string::npos) << live;
        EXPECT_FALSE(std::filesystem::exists(dir.Path("journal.7")));
        EXPECT_FALSE(std::filesystem::exists(dir.Path("journal.opening")));
    }
}
