// A replica that lacks an archive a command reads fetches it from its
// master while the command waits: the master sends the revision's
// content, the replica checks it in to its own archive and serves it. A
// fetch that fails fails that file alone and leaves no archive behind.
// The master here is scripted: one script per connection the replica
// makes to it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmservices.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "kit/scriptedserver.h"
#include "kit/wirepeer.h"
#include "lbr/lbr.h"
#include "lbr/lbrstatus.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "support/digest.h"
#include "support/error.h"
#include "support/strdict.h"
#include "tests/server/delivery_helper.h"
#include "tests/server/replica_helper.h"
#include "tests/server/serviceuser_helper.h"

namespace {

using kit::RunResult;
using kit::ScriptedServer;

bool Exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The master's protocol message, with its standard offset from UTC.
WireVars MasterProtocol(const std::string &tzoffset = "") {
    WireVars v = {{"xfiles", "7"}, {"server", "3"}, {"server2", "44"}};
    if (!tzoffset.empty()) v.emplace_back("tzoffset", tzoffset);
    return v;
}

// A failure as a master marshals it.
WireVars Failure(const char *text) {
    Error e;
    e.Set(ErrorId{ErrorOf(6, 999, E_FAILED, 0, 0), text});
    StrBufDict d;
    e.Marshall1(d);
    WireVars v;
    for (int i = 0; i < d.GetCount(); ++i) v.emplace_back(d.NameAt(i).Text(), d.ValueAt(i).Text());
    return v;
}

// A message of the master, or a step of its own (a wait).
struct Answer {
    std::string func;
    WireVars vars;
    ScriptedServer::Step step = nullptr;
};

// The replica's target listens here; each connection gets the next script.
struct ReplicaFetchTest : ScriptedMasterPair {
    // Rows only: the revisions' archives are the master's, not here.
    void Configure() override {
        replica.PutUser("tester");
        Dm dm(GetTableList(), replica.root.Dir().c_str(), nullptr, nullptr);
        Error e;
        DmrDepot d;
        d.DPname.Set("depot");
        d.DPmap.Set("depot/...");
        dm.PutDepot(d, &e);
        DmrChange ch;
        ch.CHchange = ch.CHkey = 1;
        ch.CHclient.Set("t-ws");
        ch.CHuser.Set("tester");
        ch.CHstatus = 1;
        ch.CHdate = 1700000001;
        ch.CHroot.Set("//depot/...");
        dm.PutChange(ch, nullptr, &e);
        dm.SetCounterInt(StrRef("change"), 1, 1, 0, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        for (const char *file : Files()) {
            DmrRev r;
            r.REdfile.Set(file);
            r.RErev = 1;
            r.REchange = 1;
            r.REdate = 1700000001;
            r.REmodtime = 1690000001;
            r.REsize = 17;
            r.REafile.Set(file);
            r.REtype = Type();
            r.REatype = Type() & 0x3f;
            MakeLbrRev(r.REarev, 1);
            dm.PutRev(r, 0, 0, &e);
            // The head revision's copy too, as a submit leaves it.
            DbLockSet ls(dm.Env());
            DbTable *head = ls.GetDb(TBL_REVHX, DbLockSet::WRITE);
            if (ls.Lock(&e)) head->Put(&r, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        }
    }
    virtual int Type() { return 0; }
    virtual std::vector<const char *> Files() {
        return {"//depot/a.txt", "//depot/b.txt", "//depot/c.txt", "//depot/d.txt"};
    }

    // The next connection to the master: the replica asks for each file in
    // turn and the master answers each with its answers and a release.
    ScriptedServer &Master(const std::vector<std::pair<std::string, std::vector<Answer>>> &fetches,
                           const std::string &tzoffset = "") {
        masters.push_back(std::make_unique<ScriptedServer>(MasterProtocol(tzoffset)));
        ScriptedServer &m = *masters.back();
        m.ExpectProtocol({{"replica", "44"}, {"serverID", "r1"}});
        for (const auto &[file, answers] : fetches) {
            m.Expect("rmt-FileFetch", {{"lbrFile", file},
                                       {"lbrRev", "1.1"},
                                       {"lbrType", std::to_string(Type() & 0x3f)},
                                       {"confirm", "dmr-FileFetch"},
                                       {"save", "dmr-FileSave"},
                                       {"user", ServiceUserOf("r1")},
                                       {"prog", "q9d"},
                                       {"client", ""}});
            for (const Answer &a : answers) {
                if (a.step) m.Do(a.step);
                else m.Send(a.func, a.vars);
            }
            m.Release();
        }
        m.Expect("release2");
        m.StartAccepting(listenFd);
        return m;
    }

    // A print on a connection of its own: the connection to the master
    // lasts as long as the client's.
    RunResult Print(const std::string &depotFile) {
        auto c = ToReplica();
        RunResult r = c->Run("user-print", {}, {"-q", depotFile});
        EXPECT_TRUE(r.Released()) << r.Describe() << Logs();
        c->End();
        return r;
    }
    std::string Archive(const std::string &depotFile) { return replica.root.Path(depotFile.substr(2)) + ",v"; }
    std::string Text(const RunResult &r) {
        std::string all;
        for (const std::string &t : r.texts) all += t;
        return all;
    }
    // The transfer-status row of a file's first revision, if any.
    bool Pending(const std::string &depotFile, LbrStatusEntry *row) {
        const StrRef dir(replica.root.Dir().c_str());
        LbrStatus status(0, &dir);
        row->file.Set(depotFile.c_str());
        row->rev.Set("1.1");
        Error e;
        const int found = status.TransferPending(*row, &e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        return found;
    }
};

const std::vector<Answer> Content = {
    {"dmr-FileFetch", {{"data", "alpha\n"}}},
    {"dmr-FileFetch", {{"data", "beta\ngamma\n"}}},
    {"dmr-FileSave", {{"commit", ""}}},
};

// What the master answers decides: the content committed is checked in
// and printed; anything short of that fails the print, leaves no archive
// and keeps the transfer pending for the next command to retry.
TEST_F(ReplicaFetchTest, PrintFetchesTheMissingArchive) {
    struct Case {
        const char *name;
        const char *file;
        std::vector<Answer> answers;
        const char *masterSays;   // a message the client hears from the master
    };
    const std::vector<Case> cases = {
        {"content in chunks, committed", "//depot/a.txt", Content, nullptr},
        {"nothing sent", "//depot/b.txt", {}, nullptr},
        {"content never committed",
         "//depot/c.txt",
         {{"dmr-FileFetch", {{"data", "alpha\n"}}}, {"dmr-FileSave", {}}},
         nullptr},
        {"the master fails it", "//depot/d.txt", {{"client-Message", Failure("No such archive.")}}, "No such archive."},
    };
    for (const Case &one : cases) {
        SCOPED_TRACE(one.name);
        ScriptedServer &m = Master({{one.file, one.answers}});
        RunResult r = Print(one.file);
        EXPECT_TRUE(m.Wait()) << m.Why();
        LbrStatusEntry row;
        if (one.answers.size() == Content.size()) {
            EXPECT_LT(r.WorstSeverity(), 2) << r.AllText();
            EXPECT_EQ(Text(r), "alpha\nbeta\ngamma\n");
            EXPECT_EQ(ShellOutput("co -q -p1.1 '" + Archive(one.file) + "' 2>/dev/null"), "alpha\nbeta\ngamma\n");
            EXPECT_FALSE(Pending(one.file, &row));
            continue;
        }
        EXPECT_EQ(r.WorstSeverity(), 3) << r.AllText();
        EXPECT_TRUE(r.HasMessage(std::string("Transfer of librarian file '") + one.file + "' failed.")) << r.AllText();
        if (one.masterSays) { EXPECT_TRUE(r.HasMessage(one.masterSays)) << r.AllText(); }
        EXPECT_EQ(Text(r), "");
        EXPECT_FALSE(Exists(Archive(one.file)));
        ASSERT_TRUE(Pending(one.file, &row));
        EXPECT_EQ(row.status, LS_ERROR);
    }

    // Once here, the archive is served from here: the master is not asked.
    RunResult again = Print("//depot/a.txt");
    EXPECT_EQ(Text(again), "alpha\nbeta\ngamma\n") << again.AllText();

    // A failed fetch is tried again by the next command that needs it.
    ScriptedServer &m = Master({{"//depot/b.txt", Content}});
    RunResult retry = Print("//depot/b.txt");
    EXPECT_TRUE(m.Wait()) << m.Why();
    EXPECT_EQ(Text(retry), "alpha\nbeta\ngamma\n") << retry.AllText();
    LbrStatusEntry row;
    EXPECT_FALSE(Pending("//depot/b.txt", &row));
}

// fstat -Og on a replica fetches a missing archive as print does; a file
// the master cannot send has no content and fails the command.
TEST_F(ReplicaFetchTest, FstatContentFetchesTheMissingArchive) {
    struct Case {
        const char *file;
        std::vector<Answer> answers;
        const char *content;   // nullptr: no headContent
    } cases[] = {
        {"//depot/a.txt", Content, "alpha\nbeta\ngamma\n"},
        {"//depot/d.txt", {{"client-Message", Failure("No such archive.")}}, nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.file);
        ScriptedServer &m = Master({{k.file, k.answers}});
        auto c = ToReplica();
        RunResult r = c->Run("user-fstat", {{"tag", ""}}, {"-Og", k.file});
        EXPECT_TRUE(r.Released()) << r.Describe() << Logs();
        c->End();
        EXPECT_TRUE(m.Wait()) << m.Why();
        ASSERT_EQ(r.records.size(), 1u) << r.Describe();
        if (k.content) {
            EXPECT_LT(r.WorstSeverity(), 2) << r.AllText();
            EXPECT_EQ(r.records[0].Value("headContent"), k.content);
            EXPECT_EQ(ShellOutput("co -q -p1.1 '" + Archive(k.file) + "' 2>/dev/null"), k.content);
        } else {
            EXPECT_EQ(r.records[0].Get("headContent"), nullptr);
            EXPECT_EQ(r.WorstSeverity(), 3) << r.AllText();
            EXPECT_FALSE(Exists(Archive(k.file)));
        }
    }
}

// A build server syncs its own workspaces: both missing archives are
// fetched on one connection; the one the master cannot send fails alone,
// is not written to the workspace and is not recorded as synced.
struct BuildServerFetchTest : ReplicaFetchTest {
    ScratchDir ws{"q9ws"};
    const char *Services() override { return "build-server"; }
    std::vector<const char *> Files() override { return {"//depot/a.txt", "//depot/b.txt"}; }
};

TEST_F(BuildServerFetchTest, SyncFailsOnlyTheFileNotFetched) {
    auto c = ToReplica();
    c->SetWorkspace(ws.Dir());
    c->SetVar("client", "t-bound");
    c->QueueForm("Client: t-bound\nRoot: " + ws.Dir() + "\nServerID: r1\nView:\n\t//depot/... //t-bound/...\n");
    RunResult r = c->Run("user-client", {}, {"-i"});
    ASSERT_TRUE(r.HasMessage("Client t-bound saved.")) << r.Describe() << Logs();

    ScriptedServer &m = Master({{"//depot/a.txt", Content}, {"//depot/b.txt", {}}});
    r = c->Run("user-sync");
    ASSERT_TRUE(r.Released()) << r.Describe() << Logs();
    EXPECT_EQ(ws.Read("a.txt"), "alpha\nbeta\ngamma\n");
    EXPECT_EQ(ws.Read("a.txt"), ShellOutput("co -q -p1.1 '" + Archive("//depot/a.txt") + "' 2>/dev/null"));
    EXPECT_FALSE(Exists(ws.Path("b.txt")));
    EXPECT_FALSE(Exists(Archive("//depot/b.txt")));
    EXPECT_TRUE(r.HasMessage("Transfer of librarian file '//depot/b.txt' failed.")) << r.AllText();

    RunResult have = c->Run("user-have");
    EXPECT_TRUE(have.HasMessage("//depot/a.txt#1")) << have.AllText();
    EXPECT_FALSE(have.HasMessage("//depot/b.txt")) << have.AllText();
    c->End();
    EXPECT_TRUE(m.Wait()) << m.Why();
}

// The master's standard offset from UTC against the replica's own (its
// offset less the hour of daylight saving time, which this zone keeps all
// year): a difference is logged on the replica, and the command goes on.
struct TimezoneTest : ReplicaFetchTest {
    void SetUp() override {
        replicaEnv = {"TZ=XST-10XDT,0/0,365/25"};
        ReplicaFetchTest::SetUp();
    }
};

TEST_F(TimezoneTest, MismatchIsLoggedNotReturned) {
    const std::string warning = "Replica Timezone does not match master.";
    struct Case {
        const char *file;
        const char *masterOffset;
        bool warned;
    } cases[] = {
        {"//depot/a.txt", "36000", false},   // the same standard time
        {"//depot/b.txt", "39600", true},    // daylight time taken as standard
        {"//depot/c.txt", "0", true},
    };
    for (const Case &one : cases) {
        SCOPED_TRACE(one.masterOffset);
        const size_t before = replica.Log().size();
        ScriptedServer &m = Master({{one.file, Content}}, one.masterOffset);
        RunResult r = Print(one.file);
        EXPECT_TRUE(m.Wait()) << m.Why();
        EXPECT_EQ(Text(r), "alpha\nbeta\ngamma\n") << r.AllText();
        EXPECT_FALSE(r.HasMessage(warning)) << r.AllText();
        EXPECT_EQ(replica.Log().substr(before).find(warning) != std::string::npos, one.warned) << Logs();
    }
}

// A forwarding replica in front of a real master: a sync goes to the
// master, which has the replica deliver each revision from the replica's
// own archives. A file submitted through the replica was kept there; one
// it lacks is fetched from the master (which serves "rmt-FileFetch") and
// kept too. A fetch the master fails is the scripted tests' above.
struct ForwardedSyncTest : ReplicaPair {
    ScratchDir ws1{"q9ws"}, ws2{"q9ws"};
    void SetUp() override {
        ReplicaPair::SetUp();
        if (HasFatalFailure()) return;
        StartServers();
    }
    void Client(kit::TestClient &c, const std::string &name, const std::string &root) {
        c.SetWorkspace(root);
        c.SetVar("client", name);
        c.QueueForm("Client: " + name + "\nRoot: " + root + "\nView:\n\t//depot/... //" + name + "/...\n");
        ASSERT_TRUE(c.Run("user-client", {}, {"-i"}).HasMessage("Client " + name + " saved."));
    }
    void Submit(kit::TestClient &c, const std::string &file, const std::string &text) {
        ws1.Write(file, text);
        ASSERT_LT(c.Run("user-add", {{"deferredWait", ""}}, {file}).WorstSeverity(), 2) << Logs();
        RunResult r = c.Run("user-submit", {{"deferredWait", ""}}, {"-d", file});
        ASSERT_TRUE(r.HasMessage("submitted.")) << r.Describe() << Logs();
    }
};

TEST_F(ForwardedSyncTest, ReplicaDeliversFromItsOwnArchives) {
    auto m = ToMaster();
    ASSERT_NO_FATAL_FAILURE(Client(*m, "t-ws", ws1.Dir()));
    auto viaReplica = ToReplica();
    viaReplica->SetWorkspace(ws1.Dir());
    viaReplica->SetVar("client", "t-ws");
    ASSERT_NO_FATAL_FAILURE(Submit(*viaReplica, "a.txt", "kept on the replica\n"));
    ASSERT_NO_FATAL_FAILURE(Submit(*m, "b.txt", "only on the master\n"));
    ASSERT_TRUE(Exists(replica.root.Path("depot/a.txt,v")));
    ASSERT_FALSE(Exists(replica.root.Path("depot/b.txt,v")));

    ASSERT_NO_FATAL_FAILURE(Client(*ToMaster(), "t-two", ws2.Dir()));
    auto c = ToReplica();
    c->SetWorkspace(ws2.Dir());
    c->SetVar("client", "t-two");
    RunResult r = c->Run("user-sync", {{"deferredWait", ""}});
    ASSERT_TRUE(r.Released()) << r.Describe() << Logs();
    EXPECT_EQ(ws2.Read("a.txt"), ShellOutput("co -q -p1.1 '" + replica.root.Path("depot/a.txt,v") + "'"));
    EXPECT_EQ(ws2.Read("a.txt"), "kept on the replica\n");
    // The one it lacks comes from the master and stays here.
    EXPECT_LT(r.WorstSeverity(), 2) << r.AllText() << Logs();
    EXPECT_EQ(ws2.Read("b.txt"), ShellOutput("co -q -p '" + master.root.Path("depot/b.txt,v") + "'"));
    EXPECT_EQ(ShellOutput("co -q -p '" + replica.root.Path("depot/b.txt,v") + "'"), "only on the master\n");

    RunResult have = m->Run("user-have", {{"client", "t-two"}}, {});
    EXPECT_TRUE(have.HasMessage("//depot/a.txt#1")) << have.AllText();
    EXPECT_TRUE(have.HasMessage("//depot/b.txt#1")) << have.AllText();
}

// File output the master writes for the client while it answers a fetch
// goes through named handles: text cut at line ends, binary as it came,
// and nothing for a handle that names no output.
TEST_F(ReplicaFetchTest, MastersFileOutputIsRelayedByHandle) {
    std::vector<Answer> answers = {
        {"client-OpenFile", {{"handle", "t"}, {"output", "client-OutputText"}, {"trans", ""}}},
        {"client-OpenFile", {{"handle", "b"}, {"output", "client-OutputBinary"}}},
        {"client-OpenFile", {{"handle", "d"}}},
        {"client-WriteFile", {{"handle", "t"}, {"data", "abc\ndef"}}},
        {"client-WriteFile", {{"handle", "b"}, {"data", "01"}}},
        {"client-WriteFile", {{"handle", "d"}, {"data", "dropped"}}},
        {"client-CloseFile", {{"handle", "t"}, {"data", ""}}},
        {"client-CloseFile", {{"handle", "b"}, {"data", "2"}}},
        {"client-CloseFile", {{"handle", "d"}, {"data", "dropped"}}},
    };
    answers.insert(answers.end(), Content.begin(), Content.end());
    ScriptedServer &m = Master({{"//depot/a.txt", answers}});
    RunResult r = Print("//depot/a.txt");
    EXPECT_TRUE(m.Wait()) << m.Why();
    std::vector<std::string> out;
    for (const WireMsg &msg : r.received) {
        const std::string *trans = msg.Get("trans");
        if (msg.func == "client-OutputText" || msg.func == "client-OutputBinary")
            out.push_back(msg.func.substr(13, 1) + ":" + *msg.Get("data") + (trans ? "/" + *trans : ""));
    }
    ASSERT_GE(out.size(), 5u) << r.Describe();
    out.resize(4);
    EXPECT_EQ(out, (std::vector<std::string>{"T:abc\n/no", "B:01", "T:def/no", "B:2"})) << r.Describe();
    EXPECT_EQ(r.binary, "012");
    EXPECT_EQ(Text(r).find("dropped"), std::string::npos);
    EXPECT_EQ(Text(r).find("alpha\nbeta\ngamma\n"), Text(r).size() - 17) << Text(r);
}

// Two commands that need the same missing archive make one fetch: the
// second waits while the first one's fetch runs, then reads the archive
// the first one brought.
struct SharedFetchTest : ReplicaFetchTest {
    void SetUp() override {
        replicaEnv = {"Q9DEBUG=rpl=3"};
        ReplicaFetchTest::SetUp();
    }
};

TEST_F(SharedFetchTest, SecondCommandAwaitsTheFirstOnesFetch) {
    const std::string waiting = "Await completion of fetch 0 //depot/a.txt#1.1";
    std::vector<Answer> answers = {{"", {}, [&](ScriptedServer &, std::string *why) {
                                        // The master answers once the other command waits for it.
                                        for (int i = 0; i < 600; i++) {
                                            if (replica.Log().find(waiting) != std::string::npos) return true;
                                            usleep(50000);
                                        }
                                        *why = "the second command did not wait for the fetch";
                                        return false;
                                    }}};
    answers.insert(answers.end(), Content.begin(), Content.end());
    ScriptedServer &m = Master({{"//depot/a.txt", answers}});
    RunResult first;
    std::thread other([&] { first = Print("//depot/a.txt"); });
    RunResult second = Print("//depot/a.txt");
    other.join();
    EXPECT_TRUE(m.Wait()) << m.Why();
    EXPECT_EQ(Text(first), "alpha\nbeta\ngamma\n") << first.AllText();
    EXPECT_EQ(Text(second), "alpha\nbeta\ngamma\n") << second.AllText();
    // Nobody else connected to the master.
    const int another = wire::AcceptOne(listenFd, 0);
    EXPECT_LT(another, 0);
    if (another >= 0) close(another);
}

// With "rpl.verify.cache" a cached archive whose content is not what the
// revision's digest says is fetched again before it is delivered.
struct VerifyCacheTest : BuildServerFetchTest {
    void Configure() override {
        BuildServerFetchTest::Configure();
        SetReplica("rpl.verify.cache", "1");
        Dm dm(GetTableList(), replica.root.Dir().c_str(), nullptr, nullptr);
        Error e;
        DmrRev r;
        r.REdfile.Set("//depot/a.txt");
        r.RErev = 1;
        ASSERT_TRUE(dm.GetRev(r, &e)) << ErrorText(e);
        const std::string good = "alpha\nbeta\ngamma\n";
        MD5 md5;
        md5.Update(good.data(), (int)good.size());
        md5.Final(r.REdigest);
        dm.PutRev(r, 0, 0, &e);
        {
            DbLockSet ls(dm.Env());
            DbTable *head = ls.GetDb(TBL_REVHX, DbLockSet::WRITE);
            if (ls.Lock(&e)) head->Put(&r, &e);
        }
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        // What is here is not that revision (archive paths are relative to
        // the server's root).
        char *cwd = getcwd(nullptr, 0);
        ASSERT_EQ(chdir(replica.root.Dir().c_str()), 0);
        DmServices services(&dm, nullptr, &e);
        std::unique_ptr<Lbr> lbr(services.MakeLbr(r.REafile, r.REarev, r.REatype, &e));
        if (lbr) {
            lbr->Open(1, &e);
            lbr->Write("stale\n", 6, &e);
            lbr->Close(&e);
            lbr->Checkin(&e);
        }
        EXPECT_EQ(chdir(cwd), 0);
        free(cwd);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        ASSERT_EQ(ShellOutput("co -q -p1.1 '" + Archive("//depot/a.txt") + "' 2>/dev/null"), "stale\n");
    }
};

TEST_F(VerifyCacheTest, StaleArchiveIsFetchedAgain) {
    auto c = ToReplica();
    c->SetWorkspace(ws.Dir());
    c->SetVar("client", "t-bound");
    c->QueueForm("Client: t-bound\nRoot: " + ws.Dir() + "\nServerID: r1\nView:\n\t//depot/a.txt //t-bound/a.txt\n");
    ASSERT_TRUE(c->Run("user-client", {}, {"-i"}).HasMessage("Client t-bound saved.")) << Logs();
    ScriptedServer &m = Master({{"//depot/a.txt", Content}});
    RunResult r = c->Run("user-sync");
    ASSERT_TRUE(r.Released()) << r.Describe() << Logs();
    EXPECT_LT(r.WorstSeverity(), 2) << r.AllText();
    EXPECT_EQ(ws.Read("a.txt"), "alpha\nbeta\ngamma\n");
    EXPECT_EQ(ShellOutput("co -q -p1.1 '" + Archive("//depot/a.txt") + "' 2>/dev/null"), "alpha\nbeta\ngamma\n");
    c->End();
    EXPECT_TRUE(m.Wait()) << m.Why();
}

// A replica with a transfer service offers it for the archives it
// fetches: the master may hand the file to the transfer programs, which
// write it where this server said; nothing comes over the connection.
struct XferFetchTest : ReplicaFetchTest {
    FakeTransferService service;
    ScriptedServer transferMaster;
    int Type() override { return 0x10001; }   // a full copy per revision
    std::vector<const char *> Files() override { return {"//depot/big.bin"}; }
    void Configure() override {
        ReplicaFetchTest::Configure();
        service.moved = "moved by the service\n";
        const int masterPort = StartTransferMaster(transferMaster, service.port, "k");
        service.Start(2);
        SetReplica("net.x3.start", "127.0.0.1:" + std::to_string(masterPort));
        SetReplica("net.x3.cfg", "cfg-text");
    }
};

TEST_F(XferFetchTest, MasterHandsTheFileToTheTransferService) {
    const std::string archive = replica.root.Path("depot/big.bin,d/1.1");
    // A master that names another file than the one offered moves nothing.
    for (const std::string &named : {replica.root.Path("elsewhere"), archive}) {
        SCOPED_TRACE(named);
        masters.push_back(std::make_unique<ScriptedServer>(MasterProtocol()));
        ScriptedServer &m = *masters.back();
        m.ExpectProtocol()
            .Expect("rmt-FileFetch", {{"3rd-xfer", "rpl-xfer3"}, {"ports", "cfg-text"}, {"file", archive}})
            .Send("rpl-xfer3", {{"token", "tok-9"}, {"file", named}, {"ports", "cfg-text"}, {"size", "21"}})
            .Release()
            .Expect("release2");
        m.StartAccepting(listenFd);
        RunResult r = Print("//depot/big.bin");
        EXPECT_TRUE(m.Wait()) << m.Why();
        if (named != archive) {
            EXPECT_TRUE(r.HasMessage("Transfer of librarian file '//depot/big.bin' failed.")) << r.AllText();
            EXPECT_FALSE(Exists(archive));
            EXPECT_FALSE(Exists(named));
            continue;
        }
        EXPECT_LT(r.WorstSeverity(), 2) << r.AllText() << Logs();
        EXPECT_EQ(ReadFileBytes(archive), "moved by the service\n");
        EXPECT_EQ(r.binary, "moved by the service\n") << r.Describe();
    }
    EXPECT_TRUE(transferMaster.Wait()) << transferMaster.Why();
    int transfers = 0;
    for (const WireMsg &msg : service.Seen())
        if (msg.func == "xfer-transfer") {
            transfers++;
            EXPECT_EQ(*msg.Get("token"), "tok-9");
            EXPECT_EQ(*msg.Get("file"), archive);
            EXPECT_EQ(*msg.Get("func2"), XferSignature("k", archive));
        }
    EXPECT_EQ(transfers, 1);
}

}   // namespace
