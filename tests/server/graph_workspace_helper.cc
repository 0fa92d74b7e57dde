/*
 * Brings up a server with one pushed repository and a graph workspace synced to it, then lets
 * tests read and rewrite the rows behind opened files. SetUp makes the first commit and pushes it
 * over the pusher connection, while the workspace's own commands run on c. After further commits
 * in git, Push sends them and a new sync fetches them. PutOpened and ClearOpened change the tables
 * directly, with no client command involved.
 */
#include "tests/server/graph_workspace_helper.h"

#include <cstring>

#include "db/lockset.h"
#include "db/table.h"
#include "kit/tablerows.h"
#include "lbr/gitgraph.h"
#include "schema/schemas.h"

using namespace kit;

void GraphWorkspace::Configure() {
    Depot("repo", 7);
    GraphUsers(*this, {"tester", "other"});
}

void GraphWorkspace::SetUp() {
    FormServer::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be looked
    // for here.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Spawn(pusher));
    front = std::make_unique<GitFront>(pusher, work.Dir());
    // The doubled backslashes leave the escapes to the shell's printf; a plain \000 in the literal
    // would cut the command short there.
    git.Out(
        "printf 'alpha\\none\\ntwo\\nthree\\nfour\\nfive\\n' > a.txt && echo beta > b.txt && "
        "printf 'x\\000y' > bin.dat && mkdir -p d && echo deep > d/e.txt && git add -A && "
        "git commit -q -m first");
    pusher.QueueForm(
        "Repo:\t//repo/a\n\nOwner:\ttester\n\nDescription:\n\tA repo.\n\nDefaultBranch:\trefs/heads/main\n");
    RunResult made = pusher.Run("user-repo", {}, {"-i"});
    ASSERT_LT(made.WorstSeverity(), 2) << made.Describe();
    ASSERT_TRUE(Push());
    c.SetVar("enableGraph", "yes");
    c.SetWorkspace(ws.Dir());
    c.SetVar("client", "ws");
    RunResult f = MakeClient("ws", ws.Dir());
    ASSERT_TRUE(f.HasMessage("Client ws saved.")) << f.Describe();
    RunResult s = c.Run("user-sync", {}, {});
    ASSERT_TRUE(s.Released()) << s.Describe();
    ASSERT_LT(s.WorstSeverity(), 2) << s.Describe();
    ASSERT_EQ(ReadFileBytes(Local("b.txt")), "beta\n");
}

// A failed MakePack returns false without recording a test failure, so callers must check the
// result. Severity 2 still counts as pushed.
bool GraphWorkspace::Push() {
    GitFront::Pack p = front->MakePack(git.GitDir(), "", true);
    if (!p.ok) return false;
    RunResult r = front->ReceivePack("//repo/a", {"-i", p.pack, "-p", front->PackedRefs(git.GitDir(), "refs")});
    EXPECT_TRUE(r.Released()) << r.Describe();
    EXPECT_LT(r.WorstSeverity(), 3) << r.Describe();
    return r.Released() && r.WorstSeverity() < 3;
}

// The view puts the repository under a/ in the workspace; Local and PutOpened build their paths on
// that, so the three must change together.
RunResult GraphWorkspace::MakeClient(const std::string &name, const std::string &clientRoot) {
    c.QueueForm("Client: " + name + "\nRoot: " + clientRoot + "\nType: graph\nView:\n\t//repo/a/... //" + name +
                "/a/...\n");
    return c.Run("user-client", {}, {"-i"});
}

std::string GraphWorkspace::Blob(const std::string &file) const { return git.Out("git rev-parse HEAD:" + file); }

std::vector<DmrWorkingG> GraphWorkspace::Opened(const std::string &client) {
    std::vector<DmrWorkingG> out;
    for (DmrWorkingG &w : Rows<DmrWorkingG>(TBL_WORKINGG))
        if (client.empty() || client == w.WOclient.Text()) out.push_back(std::move(w));
    return out;
}

// The pointer is into rows, so the caller has to keep that vector: with a temporary such as
// Opened() passed straight in, it dangles after the statement.
const DmrWorkingG *GraphWorkspace::Find(const std::vector<DmrWorkingG> &rows, const std::string &depotFile) const {
    for (const DmrWorkingG &w : rows)
        if (depotFile == w.WOdfile.Text()) return &w;
    return nullptr;
}

RunResult GraphWorkspace::Cmd(const char *func, const std::vector<std::string> &args, bool tagged) {
    WireVars vars;
    if (tagged) vars.emplace_back("tag", "");
    return c.Run(func, vars, args);
}

void GraphWorkspace::PutOpened(const std::string &file, DmAction action, const std::string &user,
                               const std::string &client, bool withLock) {
    DmrWorkingG w = kit::WorkingRow<DmrWorkingG>(("//" + client + "/a/" + file).c_str(), ("//repo/a/" + file).c_str(),
                                                 client.c_str(), user.c_str(), 0, action);
    w.WOrepo.Set("//repo/a.git");
    GraphSha id;
    // Blob asks git for the file at HEAD, so a file that is not committed there fails the test.
    const std::string blob = Blob(file);
    if (id.FromHex(StrRef(blob.c_str()))) memcpy(w.WObsha, id.bytes, sizeof w.WObsha);
    PutRow(TBL_WORKINGG, &w);
    if (!withLock) return;
    DmrLocks l;
    l.LOdfile.Set(w.WOdfile);
    l.LOclient.Set(w.WOclient);
    l.LOuser.Set(w.WOuser);
    l.LOaction = w.WOaction;
    PutRow(TBL_LOCKSG, &l);
}

void GraphWorkspace::ClearOpened() {
    WithDm([](Dm &dm) {
        // row is passed only for its type, which tells TableRows what to read, so each call must
        // pair a table with its own row type.
        auto clear = [&dm](int table, auto row) {
            for (auto &r : TableRows<decltype(row)>(dm, table)) kit::DeleteRow(dm, table, r);
        };
        clear(TBL_WORKINGG, DmrWorkingG());
        clear(TBL_LOCKSG, DmrLocks());
        clear(TBL_RESOLVEG, DmrResolveG());
    });
}
