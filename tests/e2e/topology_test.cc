// The everyday commands through every way of reaching the service: q9d
// directly, through q9p (cold and warm cache), through q9broker, through a
// q9p behind q9broker, on a forwarding replica (started with a relative
// root), on an edge server with its commit server, and on a read-only
// replica. A row (one topology) runs the same script against a fresh
// direct q9d and against the topology: the classic depot's commands, then
// a graph depot's sync, edit and submit in a graph workspace. Every step's
// output must be the direct run's once the lines of the topology itself
// are taken out (or the topology's own answer where it has one),
// every delivered file must be byte-equal to print from the q9d that holds
// the depot (a graph file to its blob in git), and a replica or edge must
// hold the submitted rows of its master once it has caught up; a warm
// proxy prints from its cache, the master opening no archive for it. A second
// table holds a forwarding replica to reading its own graph write at once,
// with its archive pull running and held back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "dm/dm.h"
#include "kit/errortext.h"
#include "kit/gitfront.h"
#include "kit/scratch.h"
#include "kit/serverproc.h"
#include "kit/tablerows.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabserver.h"
#include "schema/vocabusers.h"
#include "support/digest.h"
#include "tests/e2e/e2e_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

enum class Topo { Direct, ProxyCold, ProxyWarm, Broker, BrokerProxy, Forwarding, Edge, ReadOnly };

const char *TopoName(Topo t) {
    switch (t) {
    case Topo::Direct: return "Direct";
    case Topo::ProxyCold: return "ProxyCold";
    case Topo::ProxyWarm: return "ProxyWarm";
    case Topo::Broker: return "Broker";
    case Topo::BrokerProxy: return "ProxyBehindBroker";
    case Topo::Forwarding: return "ForwardingReplica";
    case Topo::Edge: return "EdgeServer";
    case Topo::ReadOnly: return "ReadOnlyReplica";
    }
    return "?";
}

std::string Q9d() { return kit::DefaultServerProgram(); }

// One q9d of an installation on a root of its own.
struct Node {
    ScratchDir root{"q9topo"};
    kit::ServerProcess proc;
    std::string id;
    std::vector<std::string> debug;   // "-v" settings it starts with

    // The server id and its server spec with the services.
    void ServeAs(const std::string &serverId, const char *services) {
        // A root a q9d made first: a replica does not upgrade a new one.
        TestClient first;
        ASSERT_TRUE(first.SpawnServer(root.Dir(), {"-L", root.Path("log")}));
        EXPECT_TRUE(first.Run("user-nosuch").Released());
        first.End();
        first.WaitChild();
        id = serverId;
        root.Write("server.id", id + "\n");
        Dm dm(GetTableList(), root.Dir().c_str(), nullptr, nullptr);
        DmrServer s;
        s.SVid.Set(serverId.c_str());
        int64_t mask = 0;
        Error e;
        DmvParseServerServices(mask, StrRef(services), &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        s.SVservices = mask;
        kit::PutRow(dm, TBL_SERVER, s);
    }
    void Set(const std::string &setting) {
        std::string out;
        ASSERT_EQ(
            RunShell(Q9d() + " -r " + root.Dir() + " -c 'set " + (id.empty() ? "any" : id) + "#" + setting + "' 2>&1",
                     &out),
            0)
            << out;
    }
    // Started from the root's parent with the root's own name (-r name):
    // a relative root.
    bool relative = false;
    bool Start(std::string *why) {
        bool started;
        if (relative) {
            const std::string dir = root.Dir(), parent = dir.substr(0, dir.rfind('/'));
            const std::string wrapper =
                root.Write("q9d-from-parent", "#!/bin/sh\ncd '" + parent + "' && exec '" + Q9d() + "' \"$@\"\n");
            chmod(wrapper.c_str(), 0755);
            started = proc.Start(dir.substr(parent.size() + 1), {"-L", "log"}, {}, wrapper);
        } else {
            std::vector<std::string> args = {"-L", root.Path("log")};
            for (const std::string &d : debug) args.insert(args.end(), {"-v", d});
            started = proc.Start(root.Dir(), args);
        }
        if (started) return true;
        *why = id + ": " + proc.Why();
        return false;
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(proc.Port()); }
    std::string Log() const { return id + " log:\n" + root.Read("log") + proc.Output() + "\n"; }
    // The archive files it opened since its log was at, as its librarian
    // traces them at debug level lbr=1: every read of a revision's content
    // opens its archive.
    size_t LogSize() const { return root.Read("log").size(); }
    int ArchivesOpened(size_t at) const {
        const std::string log = root.Read("log").substr(at);
        int n = 0;
        for (const char *trace : {"LbrFile Open: ", "LbrRcs Open: "})
            for (size_t p = log.find(trace); p != std::string::npos; p = log.find(trace, p + 1)) n++;
        return n;
    }
    // The rows of the tables every server of the installation holds alike
    // (an edge's own labels, and the references its graph workspaces
    // synced to, stay on the edge).
    std::string Submitted(bool edge) const {
        std::string out;
        Dm dm(GetTableList(), root.Dir().c_str(), nullptr, nullptr);
        for (int table : {TBL_CHANGE, TBL_DESC, TBL_REV, TBL_INTEGED, TBL_REPO, TBL_OBJECT})
            out += kit::TableText(dm, table);
        if (!edge) out += kit::TableText(dm, TBL_LABEL);
        out += kit::TableText(
            dm, TBL_REF, [&](const std::string &line) { return !edge || line.find(" @g1@ ") == std::string::npos; });
        return out;
    }
};

// The servers of a topology and the port its clients use.
struct Installation {
    Topo topo;
    Node master, replica;
    ScratchDir cache{"q9topocache"}, brokerHome{"q9topobroker"};
    kit::ServerProcess proxy, broker;
    int port = 0;

    explicit Installation(Topo t) : topo(t) {}

    bool StartBroker(int target, std::string *why) {
        const int listen = kit::FreePort();
        const std::string conf = brokerHome.Write(
            "broker.conf",
            "target = 127.0.0.1:" + std::to_string(target) + ";\nlisten = 127.0.0.1:" + std::to_string(listen) +
                ";\ndirectory = " + brokerHome.Dir() + ";\nadmin-name = a;\nadmin-phone = b;\nadmin-email = c;\n");
        if (!broker.StartProgram(Q9_BINARY_DIR "/q9broker", {"-c", conf}, listen)) {
            *why = "q9broker: " + broker.Why() + broker.Output();
            return false;
        }
        port = listen;
        return true;
    }
    bool StartProxy(int target, std::string *why) {
        if (!proxy.Start(cache.Dir(), {"-t", "127.0.0.1:" + std::to_string(target), "-L", "log"}, {},
                         Q9_BINARY_DIR "/q9p")) {
            *why = "q9p: " + proxy.Why() + proxy.Output();
            return false;
        }
        port = proxy.Port();
        return true;
    }
    // The replica's service user, known to the master by the replica's
    // spec: a user of type service with a ticket, its rows in both roots
    // (the replica holds what the master holds; the master is running, and
    // reads its tables afresh for each connection), and the replica's
    // ticket for the master's address.
    static constexpr const char *Secret = "7C3E1A9B5D2F4E6A8B0C1D2E3F405162";
    void PutServiceUser(const std::string &id, const char *services) {
        replica.ServeAs(id, services);
        const std::string user = "svc-" + id;
        DmrServer s;
        s.SVid.Set(id.c_str());
        int64_t mask = 0;
        Error e;
        DmvParseServerServices(mask, StrRef(services), &e);
        s.SVservices = mask;
        s.SVuser.Set(user.c_str());
        DmrUser u;
        u.USuser.Set(user.c_str());
        u.USemail.Set((user + "@t-ws").c_str());
        u.USfullname.Set(user.c_str());
        u.USupdate = u.USaccess = 1700000000;
        DmvPassword::Set(u.USpassword, StrRef("Service-Pass-1"), u.USuser);
        DmvPassword::Set(u.USticket, StrRef(Secret), u.USuser);
        u.USenddate = 2000000000;
        u.USstrength = 1;
        u.UStype = 1;   // service
        for (const Node *n : {&master, &replica}) {
            Dm dm(GetTableList(), n->root.Dir().c_str(), nullptr, nullptr);
            kit::PutRow(dm, TBL_SERVER, s);
            kit::PutRow(dm, TBL_USER, u);
        }
        replica.Set("serviceUser=" + user);
        replica.Set("Q9TICKETS=" + replica.root.Path("service.tickets"));
    }
    void WriteServiceTicket() {
        MD5 md5;
        md5.Update(StrRef(Secret));
        StrBuf k;
        md5.Final(k);
        replica.root.Write("service.tickets", master.Address() + "\tsvc-" + replica.id + "\t" + k.Text() + "\n");
    }
    // Without it the replica pulls the journal only: an archive it reads
    // comes from the master on demand.
    bool pullArchives = true;
    // A replica (or edge) of the master, pulling its journal every 100 ms.
    bool StartReplica(const std::string &id, const char *services, std::string *why) {
        PutServiceUser(id, services);
        WriteServiceTicket();
        for (const std::string &set : {"Q9TARGET=" + master.Address(), std::string("startup.1=pull -I 100"),
                                       std::string("db.replication=readonly"), std::string("lbr.replication=readonly")})
            replica.Set(set);
        if (pullArchives) replica.Set("startup.2=pull -u -I 100");
        if (::testing::Test::HasFatalFailure() || !replica.Start(why)) return false;
        port = replica.proc.Port();
        return true;
    }

    bool Start(std::string *why) {
        switch (topo) {
        case Topo::Edge: master.ServeAs("commit", "commit-server"); break;
        case Topo::Forwarding:
        case Topo::ReadOnly: master.ServeAs("master", "standard"); break;
        default: break;
        }
        // A warm proxy is held to serving from its cache: the master tells
        // each archive it opens.
        if (topo == Topo::ProxyWarm) master.debug = {"lbr=1"};
        if (::testing::Test::HasFatalFailure() || !master.Start(why)) return false;
        port = master.proc.Port();
        switch (topo) {
        case Topo::Direct: return true;
        case Topo::ProxyCold:
        case Topo::ProxyWarm: return StartProxy(master.proc.Port(), why);
        case Topo::Broker: return StartBroker(master.proc.Port(), why);
        case Topo::BrokerProxy: return StartProxy(master.proc.Port(), why) && StartBroker(proxy.Port(), why);
        case Topo::Forwarding:
            // Its root relative to where it starts: the replica's own
            // tables (rdb.lbr) are found in the root all the same.
            replica.relative = true;
            return StartReplica("r1", "forwarding-replica", why);
        case Topo::Edge: return StartReplica("edge1", "edge-server", why);
        case Topo::ReadOnly: return StartReplica("ro", "replica", why);
        }
        return false;
    }
    bool Replicated() const { return topo == Topo::Forwarding || topo == Topo::Edge || topo == Topo::ReadOnly; }
    // Waits (bounded) until the replica applied all of the master's journal
    // and holds every archive file the master holds.
    bool CaughtUp(bool archives = true) {
        if (!Replicated()) return true;
        for (int i = 0; i < 3000; i++) {
            struct stat st;
            if (stat(master.root.Path("journal").c_str(), &st) == 0 &&
                replica.root.Read("state") == "0/" + std::to_string(st.st_size) + "\n" &&
                (!archives || ArchivesThere()))
                return true;
            usleep(10000);
        }
        return false;
    }
    // The files of a node's root under dirs, each with its size, one a line.
    static std::string Files(const Node &n, const char *dirs) {
        char command[512];
        snprintf(command, sizeof command,
                 "cd '%s' 2>/dev/null && find %s -type f -printf '%%p %%s\\n' 2>/dev/null | sort", n.root.Dir().c_str(),
                 dirs);
        return ShellOutput(command);
    }
    // Whether every line of some is in all.
    static bool Within(const std::string &some, const std::string &all) {
        size_t from = 0;
        while (from < some.size()) {
            const size_t end = some.find('\n', from);
            if (all.find(some.substr(from, end - from + 1)) == std::string::npos) return false;
            from = end + 1;
        }
        return true;
    }
    bool ArchivesThere() const {
        // The classic depot's archives and the graph depot's objects, each
        // of the master's at its size; the replica may hold more (an edge's
        // own shelves).
        return Within(Files(master, "depot repo"), Files(replica, "depot repo"));
    }
    std::string Logs() const {
        std::string s = master.Log();
        if (Replicated()) s += replica.Log();
        if (proxy.Pid() > 0) s += "q9p log:\n" + cache.Read("log") + proxy.Output();
        if (broker.Pid() > 0) s += "q9broker:\n" + broker.Output();
        return s;
    }
};

// What a step runs, and whether it writes: a read-only replica refuses
// the writes, which then go to its master so that the history goes on.
struct Step {
    const char *name;
    int ws;   // 1 or 2: the workspace whose client runs it
    const char *func;
    std::vector<std::string> args;
    bool writes;
    std::function<void(ScratchDir &ws1, ScratchDir &ws2, ScratchDir &ws3)> before;
};

const char BinBytes[] = "\x00\x01\x02\xff binary\r\n\x00";
const std::string Bin(BinBytes, sizeof BinBytes - 1);

std::vector<Step> Script() {
    auto none = [](ScratchDir &, ScratchDir &, ScratchDir &) {};
    auto write = [](const char *name, std::string text) {
        return [name, text](ScratchDir &w1, ScratchDir &, ScratchDir &) {
            chmod(w1.Path(name).c_str(), 0644);
            w1.Write(name, text);
        };
    };
    return {
        {"add",
         1,
         "user-add",
         {"a.txt", "b.bin"},
         true,
         [](ScratchDir &w1, ScratchDir &, ScratchDir &) {
             w1.Write("a.txt", "one\ntwo\nthree\n");
             w1.Write("b.bin", Bin);
         }},
        {"submit", 1, "user-submit", {"-d", "first"}, true, none},
        {"sync", 2, "user-sync", {}, true, none},
        {"edit", 1, "user-edit", {"a.txt"}, true, none},
        {"submit-edit", 1, "user-submit", {"-d", "second"}, true, write("a.txt", "one\n2\nthree\n")},
        {"branch", 1, "user-integrate", {"//depot/a.txt", "//depot/rel/a.txt"}, true, none},
        {"submit-branch", 1, "user-submit", {"-d", "branch"}, true, none},
        {"edit-again", 1, "user-edit", {"a.txt"}, true, none},
        {"submit-again", 1, "user-submit", {"-d", "third"}, true, write("a.txt", "one\n2\nthree\nfour\n")},
        {"integrate", 1, "user-integrate", {"//depot/a.txt", "//depot/rel/a.txt"}, true, none},
        {"resolve", 1, "user-resolve", {"-am", "rel/a.txt"}, true, none},
        {"submit-merge", 1, "user-submit", {"-d", "merged"}, true, none},
        {"edit-shelve", 1, "user-edit", {"a.txt"}, true, none},
        {"shelve", 1, "user-shelve", {}, true, write("a.txt", "shelved\n")},
        {"revert-shelved", 1, "user-revert", {"a.txt"}, true, none},
        {"sync-again", 2, "user-sync", {}, true, none},
        {"unshelve", 2, "user-unshelve", {"-s", "6"}, true, none},
        {"revert-unshelved", 2, "user-revert", {"//..."}, true, none},
        {"print", 1, "user-print", {"//depot/..."}, false, none},
        {"describe", 1, "user-describe", {"2"}, false, none},
        {"changes", 1, "user-changes", {}, false, none},
        {"filelog", 1, "user-filelog", {"//depot/..."}, false, none},
        {"annotate", 1, "user-annotate", {"//depot/a.txt"}, false, none},
        {"fstat", 1, "user-fstat", {"//depot/..."}, false, none},
        {"diff2", 1, "user-diff2", {"//depot/a.txt#1", "//depot/a.txt#3"}, false, none},
        {"label", 1, "user-label", {"-i"}, true, none},
        {"labelsync", 1, "user-labelsync", {"-l", "rel1", "//depot/..."}, true, none},
        {"labels", 1, "user-labels", {}, false, none},
        {"files-at-label", 1, "user-files", {"//depot/...@rel1"}, false, none},
        {"lock-edit", 1, "user-edit", {"a.txt"}, true, none},
        {"lock", 1, "user-lock", {"a.txt"}, true, none},
        {"opened-locked", 1, "user-opened", {}, false, none},
        {"unlock", 1, "user-unlock", {"a.txt"}, true, none},
        {"revert-lock", 1, "user-revert", {"a.txt"}, true, none},
        {"info", 1, "user-info", {}, false, none},
        {"counters", 1, "user-counters", {}, false, none},
        {"monitor", 1, "user-monitor", {"show"}, false, none},
        {"obliterate", 1, "user-obliterate", {"-y", "//depot/b.bin"}, true, none},
        {"files-after", 1, "user-files", {"//depot/..."}, false, none},
        // A graph depot's repository, pushed by git before the script, in
        // a graph workspace of its own.
        {"graph-client", 3, "user-client", {"-i"}, true, none},
        {"graph-sync", 3, "user-sync", {}, true, none},
        {"graph-edit", 3, "user-edit", {"a/a.txt"}, true, none},
        {"graph-submit",
         3,
         "user-submit",
         {"-d", "graph change"},
         true,
         [](ScratchDir &, ScratchDir &, ScratchDir &w3) {
             chmod(w3.Path("a/a.txt").c_str(), 0644);
             w3.Write("a/a.txt", "alpha\nchanged in the graph workspace\n");
         }},
        {"graph-opened", 3, "user-opened", {}, false, none},
        {"graph-files", 3, "user-files", {"//repo/a/..."}, false, none},
        {"graph-print", 3, "user-print", {"//repo/a/a.txt"}, false, none},
    };
}

// The output of a step as a user reads it, without what differs by the
// way the service is reached: dates, addresses, the workspaces' own
// directories and the lines the topology itself adds.
std::string Normal(const RunResult &r, const std::vector<std::string> &dirs) {
    std::string text = r.AllText();
    for (const std::string &t : r.texts) text += t;
    for (const std::string &f : r.forms) text += f;
    for (const std::string &d : dirs)
        for (size_t at = text.find(d); at != std::string::npos; at = text.find(d, at)) text.replace(at, d.size(), "WS");
    text = std::regex_replace(text, std::regex(R"(\d{4}/\d\d/\d\d( \d\d:\d\d:\d\d)?)"), "DATE");
    text = std::regex_replace(text, std::regex(R"(127\.0\.0\.1:\d+)"), "ADDR");
    // A graph commit's id holds its time.
    text = std::regex_replace(text, std::regex(R"(\b[0-9a-f]{40}\b)"), "OBJECT");
    std::string out;
    size_t from = 0;
    static const std::regex topology(
        R"(^(Proxy|Broker|Server address|Server uptime|Server date|Server ID|Server services|ServerID|Server license|Replica of|Changelist server|Client address|Client host|Server root|Server version|Server encryption|Client unicode|Server cert).*)");
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(from, end - from);
        if (!std::regex_match(line, topology)) out += line + "\n";
        from = end + 1;
    }
    return out;
}

// The repository every installation's graph depot gets before the script:
// one commit made once with fixed times, so that its ids are alike.
struct GitSource {
    ScratchDir dir{"q9topogit"};
    GitSource() {
        EXPECT_EQ(RunShell("mkdir -p '" + dir.Path("r/d") + "' '" + dir.Path("home") + "'"), 0);
        Git("git init -q -b main . && printf 'alpha\\none\\n' > a.txt && echo deep > d/e.txt && "
            "printf 'x\\000y' > bin.dat && git add -A && git commit -q -m first");
    }
    std::string Git(const std::string &command) const {
        std::string out;
        EXPECT_EQ(RunShell("cd '" + dir.Path("r") + "' && export GIT_CONFIG_NOSYSTEM=1 HOME='" + dir.Path("home") +
                               "' GIT_AUTHOR_NAME=A GIT_AUTHOR_EMAIL=a@example.com GIT_COMMITTER_NAME=C "
                               "GIT_COMMITTER_EMAIL=c@example.com GIT_AUTHOR_DATE='1700000000 +0000' "
                               "GIT_COMMITTER_DATE='1700000000 +0000' && " +
                               command,
                           &out),
                  0)
            << command << out;
        return out;
    }
};

void ConnectTo(TestClient &c, int port) {
    c.Hangup();
    ASSERT_TRUE(c.Connect(port));
    c.SetTimeout(30000);
    c.editor = [](const std::string &form) {
        std::string f = form;
        const size_t at = f.find("<enter description here>");
        if (at != std::string::npos) f.replace(at, 24, "a shelf");
        return std::optional<std::string>(f);
    };
}

// The users alice and bob, and the graph depot's repository //repo/a
// with git's commit, made on the master.
void UsersAndRepo(Installation &inst, const GitSource &git, ScratchDir &pushWork) {
    // The users are made on the server that holds them all (an edge
    // makes none of its own).
    TestClient admin;
    ConnectTo(admin, inst.master.proc.Port());
    for (const char *user : {"alice", "bob"}) {
        admin.SetVar("user", user);
        admin.QueueForm(std::string("User: ") + user + "\nEmail: " + user + "@t\nFullName: " + user + "\n");
        RunResult r = admin.Run("user-user", {}, {"-i"});
        ASSERT_TRUE(r.HasMessage(std::string("User ") + user + " saved.")) << r.Describe() << inst.Logs();
    }
    // The graph depot and its repository, pushed there by git.
    admin.SetVar("user", "alice");
    admin.QueueForm("Depot: repo\nType: graph\nMap: repo/...\n");
    RunResult d = admin.Run("user-depot", {}, {"-i"});
    ASSERT_TRUE(d.HasMessage("Depot repo saved.")) << d.Describe() << inst.Logs();
    admin.QueueForm("Repo:\t//repo/a\n\nOwner:\talice\n\nDescription:\n\tA repo.\n\nDefaultBranch:\trefs/heads/main\n");
    RunResult made = admin.Run("user-repo", {}, {"-i"});
    ASSERT_LT(made.WorstSeverity(), 2) << made.Describe() << inst.Logs();
    kit::GitFront front(admin, pushWork.Dir());
    kit::GitFront::Pack pack = front.MakePack(git.dir.Path("r/.git"), "", true);
    ASSERT_TRUE(pack.ok);
    RunResult pushed =
        front.ReceivePack("//repo/a", {"-i", pack.pack, "-p", front.PackedRefs(git.dir.Path("r/.git"), "refs")});
    ASSERT_TRUE(pushed.Released()) << pushed.Describe() << inst.Logs();
    ASSERT_LT(pushed.WorstSeverity(), 3) << pushed.Describe() << inst.Logs();
}

// A run of the script against one installation.
struct Session {
    Installation inst;
    ScratchDir ws1{"q9topows1"}, ws2{"q9topows2"}, ws3{"q9topows3"}, pushWork{"q9topopush"};
    TestClient c1, c2, c3;   // c3: alice's graph workspace g1
    std::vector<std::string> outputs;
    const GitSource &git;
    // On a warm proxy: the archives the master opened for the last step.
    int stepOpened = 0;

    Session(Topo t, const GitSource &g) : inst(t), git(g) {}
    TestClient &Client(int ws) { return ws == 1 ? c1 : ws == 2 ? c2 : c3; }

    void Connect(TestClient &c, int port) { ConnectTo(c, port); }
    void Workspace(TestClient &c, const std::string &name, const std::string &user, ScratchDir &dir) {
        std::string why;
        ASSERT_TRUE(e2e::MakeWorkspace(c, name, user, dir.Dir(), {}, &why)) << why << inst.Logs();
    }
    void Start() {
        std::string why;
        ASSERT_TRUE(inst.Start(&why)) << why << inst.Logs();
        // A read-only replica takes no form: the workspaces are made on its
        // master (and reach it by the pull).
        const int forms = inst.topo == Topo::ReadOnly ? inst.master.proc.Port() : inst.port;
        ASSERT_NO_FATAL_FAILURE(UsersAndRepo(inst, git, pushWork));
        if (inst.Replicated()) { ASSERT_TRUE(inst.CaughtUp()) << inst.Logs(); }
        Connect(c1, forms);
        Connect(c2, forms);
        Workspace(c1, "ws1", "alice", ws1);
        Workspace(c2, "ws2", "bob", ws2);
        Connect(c3, inst.port);
        c3.SetWorkspace(ws3.Dir());
        c3.SetVar("user", "alice");
        c3.SetVar("client", "g1");
        c3.SetVar("enableGraph", "yes");
        if (inst.topo == Topo::ReadOnly) {
            ASSERT_TRUE(inst.CaughtUp()) << inst.Logs();
            Connect(c1, inst.port);
            Connect(c2, inst.port);
        }
    }
    RunResult Do(const Step &s) {
        TestClient &c = Client(s.ws);
        if (s.name == std::string("label"))
            c.QueueForm("Label: rel1\nOwner: alice\nDescription:\n\tfirst release\nView:\n\t//depot/...\n");
        if (s.name == std::string("graph-client"))
            c.QueueForm("Client: g1\nRoot: " + ws3.Dir() + "\nType: graph\nView:\n\t//repo/a/... //g1/a/...\n");
        if (inst.topo == Topo::ProxyWarm && !s.writes) {
            // The cache holds every revision before the reads.
            RunResult warm = c.Run("user-print", {}, {"-q", "//depot/..."});
            EXPECT_TRUE(warm.Released()) << warm.Describe();
        }
        const size_t at = inst.topo == Topo::ProxyWarm ? inst.master.LogSize() : 0;
        RunResult r = c.Run(s.func, {}, s.args);
        if (inst.topo == Topo::ProxyWarm) stepOpened = inst.master.ArchivesOpened(at);
        return r;
    }
    // Runs one step; on a read-only replica a write is refused and then
    // done on the master.
    void Take(const Step &s) {
        s.before(ws1, ws2, ws3);
        // A forwarding replica and an edge answer at once what was just
        // written through them; a read-only replica is read once it has
        // caught up with the writes made on its master.
        if (inst.topo == Topo::ReadOnly) { ASSERT_TRUE(inst.CaughtUp()) << inst.Logs(); }
        RunResult r = Do(s);
        ASSERT_TRUE(r.Released()) << s.name << ": " << r.Describe() << inst.Logs();
        EXPECT_TRUE(r.clientErrors.empty()) << s.name << ": " << r.Describe();
        if (inst.topo == Topo::ReadOnly && s.writes) {
            EXPECT_TRUE(r.HasMessage("Replica does not support this command.")) << s.name << ": " << r.AllText();
            TestClient &c = Client(s.ws);
            Connect(c, inst.master.proc.Port());
            r = Do(s);
            Connect(c, inst.port);
            ASSERT_TRUE(r.Released()) << s.name << " on the master: " << r.Describe();
        }
        outputs.push_back(Normal(r, {ws1.Dir(), ws2.Dir(), ws3.Dir()}));
    }
    // Every file in the workspace's tree is what print gives from the q9d
    // holding the depot, read directly.
    void FilesAsPrinted(ScratchDir &ws, const char *what) {
        ScratchDir printed("q9topoprint");
        TestClient direct;
        ASSERT_TRUE(direct.Connect(inst.master.proc.Port()));
        direct.SetVar("user", "alice");
        std::string why;
        ASSERT_TRUE(e2e::PrintTree(direct, "//depot/...", "//depot/", printed.Dir(), &why)) << why;
        EXPECT_EQ(e2e::DiffTrees(printed.Dir(), ws.Dir()), "") << what;
    }
};

// The graph workspace holds each file as git has it in the pushed commit.
void FilesAsGit(const ScratchDir &ws, const GitSource &git) {
    for (const char *f : {"a.txt", "d/e.txt", "bin.dat"})
        EXPECT_EQ(ReadFileBytes(ws.Path(std::string("a/") + f)), git.Git(std::string("git cat-file -p HEAD:") + f))
            << f;
}

// What the direct run of a step must say: the script does what it means
// to on a plain q9d before the other runs are held to it.
const std::pair<const char *, const char *> DirectSays[] = {
    {"submit", "Change 1 submitted."},
    {"sync", "//depot/b.bin#1 - added as "},
    {"submit-branch", "Change 3 submitted."},
    {"resolve", " - merging //depot/a.txt#3"},
    {"submit-merge", "Change 5 submitted."},
    {"shelve", "Change 6 files shelved."},
    {"unshelve", "//depot/a.txt#3 - unshelved, opened for edit"},
    {"print", "//depot/rel/a.txt#2 - integrate change 5 (text)"},
    {"describe", "> 2"},
    {"annotate", "3: four"},
    {"labelsync", "//depot/rel/a.txt#2 - added"},
    {"files-at-label", "//depot/rel/a.txt#2 - integrate change 5 (text)"},
    {"lock", "//depot/a.txt - locking"},
    {"opened-locked", "*locked*"},
    {"info", "User name: alice"},
    {"counters", "change = 6"},
    {"obliterate", "//depot/b.bin#1 - purged"},
    {"files-after", "//depot/rel/a.txt#2 - integrate change 5 (text)"},
    {"graph-client", "Client g1 saved."},
    {"graph-sync", "//repo/a/d/e.txt - added as "},
    {"graph-edit", "//repo/a/a.txt - opened for edit"},
    {"graph-submit", "submitted."},
    {"graph-print", "changed in the graph workspace"},
};

// What a topology answers where it differs from the direct run by
// design: the commands it refuses, with its refusal, and what follows
// from them. An edge opens and submits no graph files (the repository
// stays as pushed).
struct OwnAnswer {
    Topo topo;
    const char *step;
    const char *says;
};
const OwnAnswer OwnAnswers[] = {
    {Topo::Edge, "graph-edit", "This operation is not supported."},
    {Topo::Edge, "graph-submit", "Cannot submit using a graph client on edge replica."},
    {Topo::Edge, "graph-print", "//repo/a/a.txtalpha\none\n"},
};

struct Topology : ::testing::TestWithParam<Topo> {};

TEST_P(Topology, EverydayCommandsAnswerAsDirectly) {
    const GitSource git;
    Session direct(Topo::Direct, git), there(GetParam(), git);
    ASSERT_NO_FATAL_FAILURE(direct.Start());
    ASSERT_NO_FATAL_FAILURE(there.Start());
    const std::vector<Step> script = Script();
    for (const Step &s : script) {
        SCOPED_TRACE(s.name);
        ASSERT_NO_FATAL_FAILURE(direct.Take(s));
        ASSERT_NO_FATAL_FAILURE(there.Take(s));
        for (const auto &[step, says] : DirectSays) {
            if (s.name != std::string(step)) continue;
            EXPECT_NE(direct.outputs.back().find(says), std::string::npos) << s.name << ":\n" << direct.outputs.back();
        }
        std::string got = there.outputs.back(), want = direct.outputs.back();
        const OwnAnswer *own = nullptr;
        for (const OwnAnswer &x : OwnAnswers)
            if (x.topo == GetParam() && s.name == std::string(x.step)) own = &x;
        if (own) {
            EXPECT_NE(got.find(own->says), std::string::npos) << s.name << ":\n" << got;
            continue;
        }
        if (GetParam() == Topo::Edge && s.name == std::string("obliterate")) {
            // The commit server counts the rows it holds: the edge keeps
            // its workspaces' have lists and its labels.
            static const std::regex counts("Deleted .* record\\(s\\)\\.\n");
            got = std::regex_replace(got, counts, "");
            want = std::regex_replace(want, counts, "");
        }
        EXPECT_EQ(got, want) << s.name << there.inst.Logs();
        // Through the warm proxy, syncs and a print come from its cache
        // alone (what was submitted through it, it kept); an annotate reads
        // the revisions on the master itself, which its trace shows.
        if (GetParam() == Topo::ProxyWarm &&
            (s.name == std::string("print") || s.name == std::string("sync") || s.name == std::string("sync-again"))) {
            EXPECT_EQ(there.stepOpened, 0) << s.name << there.inst.Logs();
        }
        if (GetParam() == Topo::ProxyWarm && s.name == std::string("annotate")) {
            EXPECT_GT(there.stepOpened, 0) << there.inst.Logs();
        }
        if (s.name == std::string("sync") || s.name == std::string("sync-again")) {
            there.FilesAsPrinted(there.ws2, s.name);
        }
        if (s.name == std::string("graph-sync")) FilesAsGit(there.ws3, git);
    }
    // The obliterated file is gone everywhere.
    for (size_t i = 0; i < script.size() && i < there.outputs.size(); i++)
        if (script[i].name == std::string("files-after")) {
            EXPECT_EQ(there.outputs[i].find("b.bin"), std::string::npos) << there.outputs[i];
        }
    if (there.inst.Replicated()) {
        ASSERT_TRUE(there.inst.CaughtUp()) << there.inst.Logs();
        const bool edge = GetParam() == Topo::Edge;
        EXPECT_EQ(there.inst.replica.Submitted(edge), there.inst.master.Submitted(edge));
    }
    for (const char *bad : {"fatal", "Fatal", "FATAL"}) EXPECT_EQ(there.inst.Logs().find(bad), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Table, Topology,
                         ::testing::Values(Topo::ProxyCold, Topo::ProxyWarm, Topo::Broker, Topo::BrokerProxy,
                                           Topo::Forwarding, Topo::Edge, Topo::ReadOnly),
                         [](const ::testing::TestParamInfo<Topo> &i) { return TopoName(i.param); });

// A graph file submitted through a forwarding replica is printed and
// synced there at once, whether or not the replica's pull has brought its
// objects: the replica fetches what it lacks from its master and keeps it
// as the pull would, where the master keeps it.
struct ForwardedGraphCase {
    const char *name;
    bool pullArchives;
};
const ForwardedGraphCase ForwardedGraphCases[] = {
    {"WhileThePullRuns", true},
    // Every object comes on demand: the pushed commit's from the master's
    // pack, the submitted file's from its loose object.
    {"PullHeldBack", false},
};

struct ForwardedGraph : ::testing::TestWithParam<ForwardedGraphCase> {};

// The blob git makes of content, as git reads it from the objects under
// dir; its id in id.
std::string GitReadsBlob(const std::string &objects, const std::string &content, std::string *id) {
    ScratchDir g("q9topogitread");
    const std::string file = g.Write("content", content);
    *id = ShellOutput("git hash-object '" + file + "' 2>/dev/null");
    while (!id->empty() && id->back() == '\n') id->pop_back();
    if (RunShell("git init -q --bare '" + g.Path("r") + "' && echo '" + objects + "' > '" +
                 g.Path("r/objects/info/alternates") + "'") != 0)
        return "(no repository)";
    std::string out;
    if (RunShell("git --git-dir='" + g.Path("r") + "' cat-file blob " + *id + " 2>/dev/null", &out) != 0)
        return "(not found)";
    return out;
}

TEST_P(ForwardedGraph, ReplicaReadsItsOwnGraphWriteAtOnce) {
    const ForwardedGraphCase &c = GetParam();
    const GitSource git;
    Installation inst(Topo::Forwarding);
    inst.pullArchives = c.pullArchives;
    ScratchDir ws1{"q9topows1"}, ws2{"q9topows2"}, pushWork{"q9topopush"};
    std::string why;
    ASSERT_TRUE(inst.Start(&why)) << why << inst.Logs();
    ASSERT_NO_FATAL_FAILURE(UsersAndRepo(inst, git, pushWork));
    ASSERT_TRUE(inst.CaughtUp(c.pullArchives)) << inst.Logs();

    std::vector<std::string> said;
    auto run = [&](TestClient &cl, const char *func, std::vector<std::string> args) {
        RunResult r = cl.Run(func, {}, args);
        EXPECT_TRUE(r.Released()) << func << ": " << r.Describe() << inst.Logs();
        EXPECT_LT(r.WorstSeverity(), 3) << func << ": " << r.Describe() << inst.Logs();
        said.push_back(r.AllText());
        return r;
    };
    auto workspace = [&](TestClient &cl, const char *name, ScratchDir &ws) {
        ConnectTo(cl, inst.port);
        cl.SetWorkspace(ws.Dir());
        cl.SetVar("user", "alice");
        cl.SetVar("client", name);
        cl.SetVar("enableGraph", "yes");
        cl.QueueForm(std::string("Client: ") + name + "\nRoot: " + ws.Dir() +
                     "\nType: graph\nView:\n\t//repo/a/... //" + name + "/a/...\n");
        run(cl, "user-client", {"-i"});
        run(cl, "user-sync", {});
    };
    TestClient c1, c2;
    ASSERT_NO_FATAL_FAILURE(workspace(c1, "g1", ws1));
    FilesAsGit(ws1, git);
    // A pushed file: its object is in a pack.
    auto print = [&](const char *file) {
        RunResult r = run(c1, "user-print", {file});
        std::string text;
        for (const std::string &t : r.texts) text += t;
        return text;
    };
    EXPECT_EQ(print("//repo/a/d/e.txt"), git.Git("git cat-file -p HEAD:d/e.txt"));

    const std::string changed = "alpha\nsubmitted through the replica\n";
    run(c1, "user-edit", {"a/a.txt"});
    chmod(ws1.Path("a/a.txt").c_str(), 0644);
    ws1.Write("a/a.txt", changed);
    EXPECT_TRUE(run(c1, "user-submit", {"-d", "through the replica"}).HasMessage("submitted."));

    // Read there at once, with no wait for the pull.
    EXPECT_EQ(print("//repo/a/a.txt"), changed);
    ASSERT_NO_FATAL_FAILURE(workspace(c2, "g2", ws2));
    EXPECT_EQ(ReadFileBytes(ws2.Path("a/a.txt")), changed);
    for (const char *f : {"d/e.txt", "bin.dat"})
        EXPECT_EQ(ReadFileBytes(ws2.Path(std::string("a/") + f)), git.Git(std::string("git cat-file -p HEAD:") + f))
            << f;
    for (const std::string &t : said) EXPECT_EQ(t.find("Blob data not found"), std::string::npos) << t;

    // The replica holds the submitted blob as git does, in the file the
    // master keeps it in; every graph file it holds is the master's whole.
    std::string id;
    EXPECT_EQ(GitReadsBlob(inst.replica.root.Path("repo/a.git/objects"), changed, &id), changed);
    ASSERT_EQ(id.size(), 40u);
    const std::string loose = "repo/a.git/objects/" + id.substr(0, 2) + "/" + id.substr(2);
    EXPECT_TRUE(PathExists(inst.master.root.Path(loose)));
    EXPECT_EQ(ReadFileBytes(inst.replica.root.Path(loose)), ReadFileBytes(inst.master.root.Path(loose)));
    EXPECT_TRUE(
        Installation::Within(Installation::Files(inst.replica, "repo"), Installation::Files(inst.master, "repo")))
        << Installation::Files(inst.replica, "repo") << "master:\n"
        << Installation::Files(inst.master, "repo");

    ASSERT_TRUE(inst.CaughtUp(c.pullArchives)) << inst.Logs();
    EXPECT_EQ(inst.replica.Submitted(false), inst.master.Submitted(false));
    for (const char *bad : {"fatal", "Fatal", "FATAL", "Blob data not found"})
        EXPECT_EQ(inst.Logs().find(bad), std::string::npos) << bad << inst.Logs();
}

INSTANTIATE_TEST_SUITE_P(Cases, ForwardedGraph, ::testing::ValuesIn(ForwardedGraphCases),
                         [](const ::testing::TestParamInfo<ForwardedGraphCase> &i) { return i.param.name; });

}   // namespace
