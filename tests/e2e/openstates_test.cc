// Every workspace command on a file in every open state, on one real q9d a
// row. A row (one state) lays the same history under a directory per
// command ("//depot/main/<cell>/..." and its branch "//depot/rel/<cell>/..."),
// puts each cell's target into the state, and runs the cell's command on
// it. Two rows change the workspace itself: a stream workspace (the branch
// imported for submit) and a graph workspace (a repository pushed by git,
// mapped where the branch was). Each cell must answer (released, a message or a record, no fatal log
// line), leave the rows the table gives, leave the rows alone when it
// fails, and leave them alone again when run a second time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "dm/dm.h"
#include "kit/gitfront.h"
#include "kit/scratch.h"
#include "kit/tablerows.h"
#include "kit/testclient.h"
#include "schema/schemas.h"
#include "tests/e2e/e2e_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

enum class State {
    NotOpened,
    Add,
    Edit,
    Delete,
    ContentPending,
    BranchPending,
    DeletePending,
    MovePending,
    Resolved,
    Moved,
    LockedHere,
    LockedElsewhere,
    ExclusiveElsewhere,
    ShelvedHere,
    ShelvedElsewhere,
    Unloaded,
    Stream,
    Graph,
};

const char *StateName(State s) {
    switch (s) {
    case State::NotOpened: return "NotOpened";
    case State::Add: return "Add";
    case State::Edit: return "Edit";
    case State::Delete: return "Delete";
    case State::ContentPending: return "ContentPending";
    case State::BranchPending: return "BranchPending";
    case State::DeletePending: return "DeletePending";
    case State::MovePending: return "MovePending";
    case State::Resolved: return "Resolved";
    case State::Moved: return "Moved";
    case State::LockedHere: return "LockedHere";
    case State::LockedElsewhere: return "LockedElsewhere";
    case State::ExclusiveElsewhere: return "ExclusiveElsewhere";
    case State::ShelvedHere: return "ShelvedHere";
    case State::ShelvedElsewhere: return "ShelvedElsewhere";
    case State::Unloaded: return "Unloaded";
    case State::Stream: return "StreamWorkspace";
    case State::Graph: return "GraphWorkspace";
    }
    return "?";
}

// The file of the cell each state puts into its state (under "rel/<cell>/"):
// f is edited on main since the branch, b deleted on rel and edited on
// main, d edited on rel and deleted on main, m moved to m2 on main, n
// added on main only, x of type +l.
const char *TargetName(State s) {
    switch (s) {
    case State::Add: return "n";
    case State::BranchPending: return "b";
    case State::DeletePending: return "d";
    case State::MovePending: return "m";
    case State::Moved: return "g";
    case State::ExclusiveElsewhere: return "x";
    default: return "f";
    }
}

// One command of the table. args: the cell's target in workspace syntax
// ("rel/<cell>/f"), the cell's depot directories, and the shelf to take.
struct CellPaths {
    std::string target;   // workspace-relative
    std::string main;     // "//depot/main/<cell>"
    std::string rel;      // "//depot/rel/<cell>"
    std::string shelf;    // a shelf holding the target
};

struct Command {
    const char *name;   // the cell's name and directory
    const char *func;
    std::function<std::vector<std::string>(const CellPaths &)> args;
};

std::vector<Command> Commands() {
    auto file = [](std::vector<std::string> pre) {
        return [pre](const CellPaths &p) {
            std::vector<std::string> a = pre;
            a.push_back(p.target);
            return a;
        };
    };
    auto branch = [](std::vector<std::string> pre) {
        return [pre](const CellPaths &p) {
            std::vector<std::string> a = pre;
            a.push_back(p.main + "/...");
            a.push_back(p.rel + "/...");
            return a;
        };
    };
    return {
        {"add", "user-add", file({})},
        {"edit", "user-edit", file({})},
        {"delete", "user-delete", file({})},
        {"revert", "user-revert", file({})},
        {"reverta", "user-revert", file({"-a"})},
        {"revertk", "user-revert", file({"-k"})},
        {"move", "user-move", [](const CellPaths &p) { return std::vector<std::string>{p.target, p.target + "moved"}; }},
        {"lock", "user-lock", file({})},
        {"unlock", "user-unlock", file({})},
        {"reopen", "user-reopen", file({"-t", "binary"})},
        {"integrate", "user-integrate", branch({})},
        {"integrate2", "user-integrate", branch({"-2"})},
        {"copy", "user-copy", branch({})},
        {"merge", "user-merge", branch({})},
        {"resolveam", "user-resolve", file({"-am"})},
        {"resolveat", "user-resolve", file({"-at"})},
        {"resolveay", "user-resolve", file({"-ay"})},
        {"resolven", "user-resolve", file({"-n"})},
        {"shelve", "user-shelve", file({})},
        {"unshelve", "user-unshelve",
         [](const CellPaths &p) { return std::vector<std::string>{"-s", p.shelf, p.target}; }},
        {"reshelve", "user-reshelve", [](const CellPaths &p) { return std::vector<std::string>{"-s", p.shelf}; }},
        {"submit", "user-submit", file({"-d", "cell"})},
        {"reconcile", "user-reconcile", file({})},
        {"clean", "user-clean", file({})},
        {"sync", "user-sync", file({})},
        {"syncfirst", "user-sync", [](const CellPaths &p) { return std::vector<std::string>{p.target + "#1"}; }},
        {"diff", "user-diff", file({})},
        {"fstat", "user-fstat", file({"-Or"})},
        {"opened", "user-opened", file({})},
        {"resolved", "user-resolved", file({})},
    };
}

// What the table gives for a cell: a text the first run's messages hold,
// and whether it changes the cell's rows (a failure that changes them
// does so by design). Cells not listed are held to the rules every cell
// keeps.
enum class Left { Same, Changed };
struct Expect {
    State state;
    const char *command;
    const char *message;
    Left rows;
};

// Q9_MATRIX_SHOW set: every cell's transcript and rows on standard output.
bool Shown() { return getenv("Q9_MATRIX_SHOW") != nullptr; }

struct OpenStates : ::testing::TestWithParam<State> {
    e2e::Server srv{e2e::Road::Tcp};
    ScratchDir dir1{"q9mxw1"}, dir2{"q9mxw2"}, dir3{"q9mxw3"};
    ScratchDir gitDir{"q9mxgit"}, graphDir{"q9mxg1"};   // the graph row's repository and workspace
    TestClient c1, c2, c3;   // alice's w1 (the cells'), bob's w2, carol's w3
    std::vector<Command> commands = Commands();
    std::string baseShelf;             // carol's shelf of every rel/<cell>/f
    std::map<std::string, std::string> ownShelf;   // the state's shelf of a cell

    void SetUp() override {
        std::string why;
        ASSERT_TRUE(srv.Start(&why)) << why;
        for (TestClient *c : {&c1, &c2, &c3}) {
            ASSERT_TRUE(srv.Connect(*c, &why)) << why;
            c->SetTimeout(30000);
            c->editor = [](const std::string &form) {
                std::string f = form;
                const size_t at = f.find("<enter description here>");
                if (at != std::string::npos) f.replace(at, 24, "made by the table");
                return std::optional<std::string>(f);
            };
        }
        ASSERT_TRUE(e2e::MakeWorkspace(c1, "w1", "alice", dir1.Dir(), {}, &why)) << why;
        ASSERT_TRUE(e2e::MakeWorkspace(c2, "w2", "bob", dir2.Dir(), {}, &why)) << why;
        ASSERT_TRUE(e2e::MakeWorkspace(c3, "w3", "carol", dir3.Dir(), {}, &why)) << why;
        ASSERT_NO_FATAL_FAILURE(History());
        ASSERT_NO_FATAL_FAILURE(PutInState(GetParam()));
    }

    RunResult Ok(TestClient &c, const char *func, const std::vector<std::string> &args) {
        RunResult r = c.Run(func, {}, args);
        EXPECT_TRUE(r.Released()) << func << ": " << r.Describe();
        EXPECT_LT(r.WorstSeverity(), 2) << func << " " << Join(args) << ": " << r.AllText();
        EXPECT_TRUE(r.clientErrors.empty()) << func << " " << Join(args) << ": " << r.Describe();
        return r;
    }
    static std::string Join(const std::vector<std::string> &v) {
        std::string s;
        for (const std::string &a : v) s += (s.empty() ? "" : " ") + a;
        return s;
    }
    // The same command for every cell, in one run.
    std::vector<std::string> EachCell(const std::string &pattern) {
        std::vector<std::string> out;
        for (const Command &cmd : commands) {
            std::string p = pattern;
            p.replace(p.find('@'), 1, cmd.name);
            out.push_back(p);
        }
        return out;
    }
    void Write(ScratchDir &d, const std::string &rel, const std::string &text) {
        ASSERT_EQ(RunShell("mkdir -p \"$(dirname '" + d.Path(rel) + "')\""), 0);
        d.Write(rel, text);
    }

    void History() {
        for (const Command &cmd : commands) {
            const std::string c = cmd.name;
            for (const char *f : {"f", "b", "d", "m", "x"}) Write(dir1, "main/" + c + "/" + f, std::string(f) + "\n1\n2\n3\n");
        }
        Ok(c1, "user-add", EachCell("main/@/..."));
        Ok(c1, "user-reopen", EachCell("main/@/x"));
        Ok(c1, "user-reopen", [&] {
            std::vector<std::string> a = {"-t", "+l"};
            for (const std::string &x : EachCell("main/@/x")) a.push_back(x);
            return a;
        }());
        RunResult r = Ok(c1, "user-submit", {"-d", "first"});
        ASSERT_TRUE(r.HasMessage("Change 1 submitted.")) << r.AllText();
        Ok(c1, "user-integrate", {"//depot/main/...", "//depot/rel/..."});
        r = Ok(c1, "user-submit", {"-d", "branch"});
        ASSERT_TRUE(r.HasMessage("Change 2 submitted.")) << r.AllText();
        // Since the branch: f and b edited on main, b deleted on rel, d
        // edited on rel and deleted on main, m moved on main, n added.
        Ok(c1, "user-edit", EachCell("main/@/f"));
        Ok(c1, "user-edit", EachCell("main/@/b"));
        Ok(c1, "user-edit", EachCell("rel/@/d"));
        Ok(c1, "user-edit", EachCell("main/@/m"));
        for (const Command &cmd : commands) {
            const std::string c = cmd.name;
            Write(dir1, "main/" + c + "/f", "f\n1\nmain\n3\n");
            Write(dir1, "main/" + c + "/b", "b\n1\nmain\n3\n");
            Write(dir1, "rel/" + c + "/d", "d\n1\nrel\n3\n");
            Write(dir1, "main/" + c + "/n", "n\n");
            Ok(c1, "user-move", {"main/" + c + "/m", "main/" + c + "/m2"});
        }
        Ok(c1, "user-delete", EachCell("rel/@/b"));
        Ok(c1, "user-delete", EachCell("main/@/d"));
        Ok(c1, "user-add", EachCell("main/@/n"));
        r = Ok(c1, "user-submit", {"-d", "since"});
        ASSERT_TRUE(r.HasMessage("Change 3 submitted.")) << r.AllText();
        // carol's shelf of every rel/<cell>/f, reverted in her workspace.
        Ok(c3, "user-sync", {});
        Ok(c3, "user-edit", EachCell("rel/@/f"));
        for (const Command &cmd : commands) Write(dir3, "rel/" + std::string(cmd.name) + "/f", "f\n1\n2\ncarol\n");
        r = Ok(c3, "user-shelve", {});
        baseShelf = ShelfNumber(r);
        ASSERT_NE(baseShelf, "") << r.AllText();
        Ok(c3, "user-revert", {"//..."});
        Ok(c2, "user-sync", {});
    }
    static std::string ShelfNumber(const RunResult &r) {
        const std::string text = r.AllText();
        const size_t at = text.find("Change ");
        if (at == std::string::npos) return "";
        return std::to_string(std::atoi(text.c_str() + at + 7));
    }

    std::string Target(const Command &cmd) const {
        return "rel/" + std::string(cmd.name) + "/" + TargetName(GetParam());
    }
    CellPaths Paths(const Command &cmd) const {
        CellPaths p;
        p.target = Target(cmd);
        p.main = "//depot/main/" + std::string(cmd.name);
        p.rel = "//depot/rel/" + std::string(cmd.name);
        auto own = ownShelf.find(cmd.name);
        p.shelf = own != ownShelf.end() ? own->second : baseShelf;
        return p;
    }

    void PutInState(State s) {
        switch (s) {
        case State::NotOpened: break;
        case State::Add:
            for (const Command &cmd : commands) Write(dir1, Target(cmd), "new on rel\n");
            Ok(c1, "user-add", EachCell("rel/@/n"));
            break;
        case State::Edit: Ok(c1, "user-edit", EachCell("rel/@/f")); break;
        case State::Delete: Ok(c1, "user-delete", EachCell("rel/@/f")); break;
        case State::ContentPending:
        case State::Resolved:
            for (const Command &cmd : commands) {
                CellPaths p = Paths(cmd);
                Ok(c1, "user-integrate", {p.main + "/f", p.rel + "/f"});
            }
            if (s == State::Resolved) Ok(c1, "user-resolve", [&] {
                    std::vector<std::string> a = {"-am"};
                    for (const std::string &t : EachCell("rel/@/f")) a.push_back(t);
                    return a;
                }());
            break;
        case State::BranchPending:
            for (const Command &cmd : commands) {
                CellPaths p = Paths(cmd);
                Ok(c1, "user-merge", {p.main + "/b", p.rel + "/b"});
            }
            break;
        case State::DeletePending:
            for (const Command &cmd : commands) {
                CellPaths p = Paths(cmd);
                Ok(c1, "user-integrate", {p.main + "/d", p.rel + "/d"});
            }
            break;
        case State::MovePending:
            for (const Command &cmd : commands) {
                CellPaths p = Paths(cmd);
                Ok(c1, "user-integrate", {p.main + "/m*", p.rel + "/m*"});
            }
            break;
        case State::Moved:
            Ok(c1, "user-edit", EachCell("rel/@/f"));
            for (const Command &cmd : commands)
                Ok(c1, "user-move", {"rel/" + std::string(cmd.name) + "/f", Target(cmd)});
            break;
        case State::LockedHere:
            Ok(c1, "user-edit", EachCell("rel/@/f"));
            Ok(c1, "user-lock", EachCell("rel/@/f"));
            break;
        case State::LockedElsewhere:
            Ok(c2, "user-edit", EachCell("rel/@/f"));
            Ok(c2, "user-lock", EachCell("rel/@/f"));
            break;
        case State::ExclusiveElsewhere: Ok(c2, "user-edit", EachCell("rel/@/x")); break;
        case State::ShelvedHere:
            for (const Command &cmd : commands) {
                Ok(c1, "user-edit", {Target(cmd)});
                Write(dir1, Target(cmd), "f\n1\n2\nshelved here\n");
                RunResult r = Ok(c1, "user-shelve", {Target(cmd)});
                ownShelf[cmd.name] = ShelfNumber(r);
                ASSERT_NE(ownShelf[cmd.name], "") << r.AllText();
            }
            break;
        case State::ShelvedElsewhere:
            for (const Command &cmd : commands) {
                Ok(c2, "user-edit", {Target(cmd)});
                Write(dir2, Target(cmd), "f\n1\n2\nshelved by bob\n");
                RunResult r = Ok(c2, "user-shelve", {Target(cmd)});
                ownShelf[cmd.name] = ShelfNumber(r);
                ASSERT_NE(ownShelf[cmd.name], "") << r.AllText();
                Ok(c2, "user-revert", {Target(cmd)});
            }
            break;
        case State::Stream: {
            // w1 becomes a workspace of a mainline stream that imports
            // the branch for submit (its files keep their workspace
            // paths), and the target is opened for edit there.
            c1.QueueForm("Depot: streams\nType: stream\nStreamDepth: 1\nMap: streams/...\n");
            RunResult d = Ok(c1, "user-depot", {"-i"});
            ASSERT_TRUE(d.HasMessage("Depot streams saved.")) << d.AllText();
            c1.QueueForm("Stream: //streams/rel\nOwner: alice\nName: rel\nParent: none\nType: mainline\n"
                         "Description:\n\tthe branch\nPaths:\n\timport+ rel/... //depot/rel/...\n");
            RunResult st = Ok(c1, "user-stream", {"-i"});
            ASSERT_TRUE(st.HasMessage("Stream //streams/rel saved.")) << st.AllText();
            c1.QueueForm("Client: w1\nOwner: alice\nRoot: " + dir1.Dir() + "\nStream: //streams/rel\n");
            RunResult w = Ok(c1, "user-client", {"-i"});
            ASSERT_TRUE(w.HasMessage("Client w1 saved.")) << w.AllText();
            Ok(c1, "user-edit", EachCell("rel/@/f"));
            break;
        }
        case State::Graph: {
            // A graph depot whose repository holds every cell's files
            // (pushed by git through bob's connection), and alice's graph
            // workspace g1 mapping it where w1 has the branch; the target
            // opened for edit there.
            c1.QueueForm("Depot: repo\nType: graph\nMap: repo/...\n");
            RunResult d = Ok(c1, "user-depot", {"-i"});
            ASSERT_TRUE(d.HasMessage("Depot repo saved.")) << d.AllText();
            c1.QueueForm("Repo:\t//repo/a\n\nOwner:\talice\n\nDescription:\n\tA repo.\n\nDefaultBranch:\trefs/heads/main\n");
            Ok(c1, "user-repo", {"-i"});
            kit::GitFront front(c2, gitDir.Path("push"));
            const std::string work = gitDir.Path("r");
            std::string files;
            for (const Command &cmd : commands)
                files += "mkdir -p " + std::string(cmd.name) + " && printf 'f\\n1\\n2\\n3\\n' > " + cmd.name + "/f && ";
            ASSERT_EQ(RunShell("mkdir -p '" + work + "'"), 0);
            ASSERT_EQ(front.Git(work, "git init -q -b main . && " + files + "git add -A && git commit -q -m first"), 0);
            kit::GitFront::Pack pack = front.MakePack(work + "/.git", "", true);
            ASSERT_TRUE(pack.ok);
            RunResult pushed =
                front.ReceivePack("//repo/a", {"-i", pack.pack, "-p", front.PackedRefs(work + "/.git", "refs")});
            ASSERT_LT(pushed.WorstSeverity(), 3) << pushed.Describe();
            c1.SetVar("enableGraph", "yes");
            c1.SetWorkspace(graphDir.Dir());
            c1.SetVar("client", "g1");
            c1.QueueForm("Client: g1\nOwner: alice\nRoot: " + graphDir.Dir() +
                         "\nType: graph\nView:\n\t//repo/a/... //g1/rel/...\n");
            RunResult w = Ok(c1, "user-client", {"-i"});
            ASSERT_TRUE(w.HasMessage("Client g1 saved.")) << w.AllText();
            Ok(c1, "user-sync", {});
            Ok(c1, "user-edit", EachCell("rel/@/f"));
            break;
        }
        case State::Unloaded: {
            c1.QueueForm("Depot: unload\nType: unload\nMap: unload/...\n");
            Ok(c1, "user-depot", {"-i"});
            Ok(c1, "user-edit", EachCell("rel/@/f"));
            RunResult r = Ok(c1, "user-unload", {"-c", "w1"});
            ASSERT_TRUE(r.HasMessage("Client w1 unloaded.")) << r.AllText();
            break;
        }
        }
    }

    // The cell's rows of the tables a command may change, one text a table.
    std::vector<std::string> Rows(const Command &cmd) {
        const std::string key = "/" + std::string(cmd.name) + "/";
        std::vector<std::string> out;
        Dm dm(GetTableList(), srv.Root().c_str(), nullptr, nullptr);
        // A graph workspace's opened files, locks and resolves have tables
        // of their own.
        const std::vector<int> tables =
            GetParam() == State::Graph
                ? std::vector<int>{TBL_WORKINGG, TBL_LOCKSG, TBL_RESOLVEG}
                : std::vector<int>{TBL_WORKING, TBL_LOCKS, TBL_HAVE, TBL_RESOLVE, TBL_EXCL, TBL_REV};
        for (int table : tables)
            out.push_back(
                kit::TableText(dm, table, [&](const std::string &line) { return line.find(key) != std::string::npos; }));
        return out;
    }
    static std::string Text(const std::vector<std::string> &rows) {
        std::string s;
        for (const std::string &t : rows) s += t;
        return s;
    }
    static size_t Lines(const std::string &t) { return (size_t)std::count(t.begin(), t.end(), '\n'); }

    // Runs one cell; what is wrong with it. A dropped connection is made
    // again so that the row goes on.
    struct Outcome {
        std::vector<std::string> problems;
        std::string text;   // every message of the first run
        bool changed = false;
    };
    Outcome Cell(const Command &cmd, const CellPaths &p, const Expect *x) {
        Outcome o;
        const std::vector<std::string> before = Rows(cmd);
        const size_t logAt = srv.Log().size();
        RunResult r = c1.Run(cmd.func, {}, cmd.args(p));
        if (!r.Released()) {
            o.problems.push_back("no answer: " + r.Describe() + "\nlog:\n" + srv.Log().substr(logAt));
            Reconnect();
            return o;
        }
        o.text = r.AllText();
        if (!r.unhandled.empty()) o.problems.push_back("unhandled requests: " + r.Describe());
        // Every file of the cell was written by the server itself: a client
        // that could not do what it was asked shows a fault of the server.
        if (!r.clientErrors.empty()) o.problems.push_back("the client failed: " + r.Describe());
        const std::vector<std::string> after = Rows(cmd);
        o.changed = before != after;
        if (Shown())
            printf("=== %s x %s (%s)\n%s\n%s%s\n", StateName(GetParam()), cmd.name, Join(cmd.args(p)).c_str(),
                   o.text.c_str(), o.changed ? "(rows changed)\n" : "(rows same)\n", Text(after).c_str());
        // revert -a of a changed file says nothing and keeps it opened.
        const bool silent = std::string(cmd.name) == "reverta" && !o.changed;
        if (r.messages.empty() && r.records.empty() && r.texts.empty() && r.diffs.empty() && !silent)
            o.problems.push_back("no message and no record");
        if (r.WorstSeverity() >= 3 && o.changed && !(x && x->rows == Left::Changed)) {
            // A failed submit or shelve of the default change leaves its
            // files in the numbered change it made: only the opened rows
            // and their locks change, and none comes or goes.
            const bool renumbered = o.text.find("Submitting change ") != std::string::npos ||
                                    o.text.find(" created with ") != std::string::npos;
            bool kept = renumbered;
            for (size_t t = 0; t < before.size(); t++)
                if (t < 2 ? Lines(before[t]) != Lines(after[t]) : before[t] != after[t]) kept = false;
            if (!kept)
                o.problems.push_back("failed and changed rows:\n" + o.text + "\nbefore:\n" + Text(before) +
                                     "after:\n" + Text(after));
        }
        RunResult again = c1.Run(cmd.func, {}, cmd.args(p));
        if (!again.Released()) {
            o.problems.push_back("second run, no answer: " + again.Describe() + "\nlog:\n" + srv.Log().substr(logAt));
            Reconnect();
            return o;
        }
        const std::vector<std::string> last = Rows(cmd);
        if (last != after)
            o.problems.push_back("a second run changed rows\nfirst:\n" + o.text + "\nsecond:\n" + again.AllText() +
                                 "\nafter the first:\n" + Text(after) + "after the second:\n" + Text(last));
        return o;
    }
    void Reconnect() {
        std::string why;
        c1.Hangup();
        ASSERT_TRUE(srv.Connect(c1, &why)) << why;
    }

};

const Expect Expected[] = {
    {State::NotOpened, "edit", "//depot/rel/edit/f#1 - opened for edit", Left::Changed},
    {State::NotOpened, "revert", "rel/revert/f - file(s) not opened on this client.", Left::Same},
    {State::NotOpened, "lock", "rel/lock/f - file(s) not opened on this client.", Left::Same},
    {State::NotOpened, "sync", "rel/sync/f - file(s) up-to-date.", Left::Same},
    {State::NotOpened, "submit", "No files to submit from the default changelist.", Left::Same},
    {State::NotOpened, "unshelve", "//depot/rel/unshelve/f#1 - unshelved, opened for edit", Left::Changed},
    {State::Add, "edit", "//depot/rel/edit/n - can't edit (already opened for add)", Left::Same},
    {State::Add, "revert", "//depot/rel/revert/n#none - was add, abandoned", Left::Changed},
    {State::Add, "submit", "add //depot/rel/submit/n#1", Left::Changed},
    {State::Edit, "edit", "//depot/rel/edit/f#1 - currently opened for edit", Left::Same},
    {State::Edit, "delete", "//depot/rel/delete/f - can't delete (already opened for edit)", Left::Same},
    {State::Edit, "lock", "//depot/rel/lock/f - locking", Left::Changed},
    {State::Edit, "revertk", "//depot/rel/revertk/f#1 - was edit, cleared", Left::Changed},
    {State::Edit, "submit", "edit //depot/rel/submit/f#2", Left::Changed},
    {State::Delete, "delete", "//depot/rel/delete/f#1 - currently opened for delete", Left::Same},
    {State::Delete, "submit", "delete //depot/rel/submit/f#2", Left::Changed},
    {State::ContentPending, "resolveat", "//w1/rel/resolveat/f - copy from //depot/main/resolveat/f", Left::Changed},
    {State::ContentPending, "resolveay", "//w1/rel/resolveay/f - ignored //depot/main/resolveay/f", Left::Changed},
    {State::ContentPending, "resolveam", "//w1/rel/resolveam/f - copy from //depot/main/resolveam/f", Left::Changed},
    {State::ContentPending, "resolven", "rel/resolven/f - merging //depot/main/resolven/f#2", Left::Same},
    {State::ContentPending, "submit", "Merges still pending -- use 'resolve' to merge files.", Left::Changed},
    {State::ContentPending, "delete", "//depot/rel/delete/f - can't delete (already opened for integrate)", Left::Same},
    {State::BranchPending, "resolveat", "//w1/rel/resolveat/b - branch from //depot/main/resolveat/b", Left::Changed},
    {State::BranchPending, "resolveay", "//w1/rel/resolveay/b - ignored //depot/main/resolveay/b", Left::Changed},
    {State::DeletePending, "resolveat", "//w1/rel/resolveat/d - delete from //depot/main/resolveat/d", Left::Changed},
    {State::DeletePending, "resolveay", "//w1/rel/resolveay/d - ignored //depot/main/resolveay/d", Left::Changed},
    {State::DeletePending, "reverta", "//depot/rel/reverta/d#2 - has pending integrations, not reverted", Left::Same},
    {State::MovePending, "resolveat", "//depot/rel/resolveat/m2 - moved from //depot/rel/resolveat/m", Left::Changed},
    {State::MovePending, "resolven", "rel/resolven/m - resolving move to //depot/rel/resolven/m2", Left::Same},
    {State::Resolved, "reverta", "//depot/rel/reverta/f#1 - has pending integrations, not reverted", Left::Same},
    {State::Resolved, "resolved", "rel/resolved/f - copy from //depot/main/resolved/f#2", Left::Same},
    {State::Resolved, "submit", "integrate //depot/rel/submit/f#2", Left::Changed},
    {State::Moved, "edit", "//depot/rel/edit/g - can't edit (already opened for move/add)", Left::Same},
    {State::Moved, "reverta", "//depot/rel/reverta/g#1 - has been moved, not reverted", Left::Same},
    {State::Moved, "revert", "//depot/rel/revert/f#1 - was move/delete, reverted", Left::Changed},
    {State::Moved, "shelve", "//depot/rel/shelve/g - needs fromfile //depot/rel/shelve/f", Left::Changed},
    {State::LockedHere, "lock", "//depot/rel/lock/f - already locked", Left::Same},
    {State::LockedHere, "unlock", "//depot/rel/unlock/f - unlocking", Left::Changed},
    {State::LockedHere, "revert", "//depot/rel/revert/f#1 - was edit, unlocked and reverted", Left::Changed},
    {State::LockedHere, "opened", "//depot/rel/opened/f#1 - edit default change (text) *locked*", Left::Same},
    {State::LockedElsewhere, "edit", "//depot/rel/edit/f - locked by bob@w2", Left::Changed},
    {State::ExclusiveElsewhere, "edit", "//depot/rel/edit/x - can't edit exclusive file already opened", Left::Same},
    {State::ExclusiveElsewhere, "delete", "//depot/rel/delete/x - can't delete exclusive file already opened",
     Left::Same},
    {State::ShelvedHere, "shelve", "No files to shelve from the default changelist.", Left::Same},
    {State::ShelvedElsewhere, "unshelve", "//depot/rel/unshelve/f#1 - unshelved, opened for edit", Left::Changed},
    {State::ShelvedElsewhere, "submit", "No files to submit from the default changelist.", Left::Same},
    {State::Stream, "integrate", "//depot/rel/integrate/f#1 - integrate from //depot/main/integrate/f#2", Left::Changed},
    {State::Stream, "copy", "Can't copy to target path with files already open.", Left::Same},
    {State::Stream, "lock", "//depot/rel/lock/f - locking", Left::Changed},
    {State::Stream, "shelve", " files shelved.", Left::Changed},
    {State::Stream, "submit", "edit //depot/rel/submit/f#2", Left::Changed},
    {State::Stream, "opened", "//depot/rel/opened/f#1 - edit default change (text)", Left::Same},
    // A graph workspace: add and delete reopen an edited file, edit keeps
    // it; what graph clients do not have is refused.
    {State::Graph, "add", "//repo/a/add/f - opened for add", Left::Changed},
    {State::Graph, "edit", "//repo/a/edit/f - opened for edit", Left::Same},
    {State::Graph, "delete", "//repo/a/delete/f - opened for delete", Left::Changed},
    {State::Graph, "revert", "//repo/a/revert/f#none - was edit, reverted", Left::Changed},
    {State::Graph, "move", "This operation is not supported.", Left::Same},
    {State::Graph, "lock", "//repo/a/lock/f - locking", Left::Changed},
    {State::Graph, "integrate", "'q9 integrate' is not supported when using a graph type client.", Left::Same},
    {State::Graph, "integrate2", "'q9 integrate' is not supported when using a graph type client.", Left::Same},
    {State::Graph, "copy", "'q9 copy' is not supported when using a graph type client.", Left::Same},
    {State::Graph, "merge", "Merge not allowed: workspace has opened files.", Left::Same},
    {State::Graph, "shelve", "This operation is not supported.", Left::Same},
    {State::Graph, "unshelve", "This operation is not supported.", Left::Same},
    {State::Graph, "reshelve", "This operation is not supported.", Left::Same},
    // The transfer completes the opened row (size, time) before the
    // submit finds nothing changed.
    {State::Graph, "submit", "Submit failed: no modified repo files - submit empty commit requires '--allow-empty'.",
     Left::Changed},
    {State::Graph, "clean", "'q9 clean' is not supported when using a graph type client.", Left::Same},
    {State::Graph, "syncfirst", "Unexpected argument syntax - #1", Left::Same},
    {State::Graph, "opened", "//repo/a/opened/f#none - edit default change (text)", Left::Same},
};

TEST_P(OpenStates, EveryCommandAnswersAndKeepsItsRows) {
    const State state = GetParam();
    for (const Command &cmd : commands) {
        const CellPaths p = Paths(cmd);
        const std::string cell = std::string(StateName(state)) + " x " + cmd.name + " (" + Join(cmd.args(p)) + ")";
        const Expect *x = nullptr;
        for (const Expect &e : Expected)
            if (e.state == state && std::string(e.command) == cmd.name) x = &e;
        Outcome o = Cell(cmd, p, x);
        if (x) {
            if (o.text.find(x->message) == std::string::npos)
                o.problems.push_back(std::string("no \"") + x->message + "\" in:\n" + o.text);
            if (o.changed != (x->rows == Left::Changed))
                o.problems.push_back(o.changed ? "the rows changed" : "the rows did not change");
        }
        for (const std::string &why : o.problems) ADD_FAILURE() << cell << ": " << why;
    }
    const std::string log = srv.Log();
    for (const char *bad : {"fatal", "Fatal", "FATAL", "signal"})
        if (log.find(bad) != std::string::npos) ADD_FAILURE() << "the log says \"" << bad << "\":\n" << log;
}

INSTANTIATE_TEST_SUITE_P(Table, OpenStates,
                         ::testing::Values(State::NotOpened, State::Add, State::Edit, State::Delete,
                                           State::ContentPending, State::BranchPending, State::DeletePending,
                                           State::MovePending, State::Resolved, State::Moved, State::LockedHere,
                                           State::LockedElsewhere, State::ExclusiveElsewhere, State::ShelvedHere,
                                           State::ShelvedElsewhere, State::Unloaded, State::Stream,
                                           State::Graph),
                         [](const ::testing::TestParamInfo<State> &i) { return StateName(i.param); });

}   // namespace
