// Every workspace command on a file in every open state, on one real q9d a
// row. A row (one state) lays the same history under a directory per
// command ("//depot/main/<cell>/..." and its branch "//depot/rel/<cell>/..."),
// puts each cell's target into the state, and runs the cell's command on
// it. Two rows change the workspace itself: a stream workspace (the branch
// imported for submit) and a graph workspace (a repository pushed by git,
// mapped where the branch was). Each cell must answer (released, a message or a record, no fatal log
// line), leave the rows the table gives, leave the rows alone when it
// fails, and leave them alone again when run a second time. The everyday
// commands' cells are given in full: every message of the answer, and
// every opened, locked, had, resolve, reserved, shelved and submitted row
// the cell makes or takes away.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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

// Each value is one run of the test with a server of its own. A new state needs a name in
// StateName, a case in PutInState, a place in the list at the end of the file, and a line in
// Expected for each of the seventeen everyday commands. TargetName needs a case too unless the
// state works on f.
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

// The result becomes part of the Google Test name, so it may hold only letters, digits and
// underscores, and no two states may share one. Two names differ from their enumerators: Stream
// gives StreamWorkspace and Graph gives GraphWorkspace, which matters when a row is picked with a
// filter.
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
    // Reached only with a value that is no enumerator. The switch has no default, so a compiler
    // that warns about unhandled enumerators can point at a state without a name.
    return "?";
}

// The file of the cell each state puts into its state (under "rel/<cell>/"):
// f is edited on main since the branch, b deleted on rel and edited on
// main, d edited on rel and deleted on main, m moved to m2 on main, n
// added on main only, x of type +l.
const char *TargetName(State s) {
    // The history has no g: PutInState makes it by moving f there. n exists on main alone, so
    // under rel it is free to be added as a new file. The twelve states without a case of their
    // own work on f.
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
    // target is relative to the workspace root and serves as a file argument, while main and rel
    // are depot directories for commands that take a source and a destination. For the cell "edit"
    // of a state that works on f these are "rel/edit/f", "//depot/main/edit" and
    // "//depot/rel/edit".
    std::string target;   // workspace-relative
    std::string main;     // "//depot/main/<cell>"
    std::string rel;      // "//depot/rel/<cell>"
    std::string shelf;    // a shelf holding the target
};

// name does three jobs: it is the cell's directory, the key into Expected and the mark by which
// the cell's table rows are found. It must therefore be unique and hold no slash. func is what is
// sent to the server, and several cells may share one, as the three revert cells do.
struct Command {
    const char *name;   // the cell's name and directory
    const char *func;
    std::function<std::vector<std::string>(const CellPaths &)> args;
};

// There are thirty commands. Each args function builds its arguments only when the cell runs,
// since the target and the shelf depend on the state. file and branch cover the two common shapes:
// options followed by the target, or options followed by the main and rel directories.
std::vector<Command> Commands() {
    auto file = [](std::vector<std::string> pre) {
        // pre is captured by value because the returned function outlives the call to file. A
        // reference would point at a parameter that is gone by the time the cell runs.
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
    // The order counts, because the cells of a row share one server and its change numbers. The
    // history takes 1 to 3 and carol's shelf takes 4, so in the Edit row shelve makes change 5 and
    // submit, after the cells between them, makes change 8. Moving or inserting a command that
    // creates a change alters the numbers in Expected.
    return {
        {"add", "user-add", file({})},
        {"edit", "user-edit", file({})},
        {"delete", "user-delete", file({})},
        {"revert", "user-revert", file({})},
        {"reverta", "user-revert", file({"-a"})},
        {"revertk", "user-revert", file({"-k"})},
        {"move", "user-move",
         [](const CellPaths &p) {
             // The new name stays in the cell's own directory, "rel/move/f" to "rel/move/fmoved",
             // so both halves of the move are found among the cell's rows.
             return std::vector<std::string>{p.target, p.target + "moved"};
         }},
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
         [](const CellPaths &p) {
             // The target is named besides the shelf because carol's shelf holds the f of all
             // thirty cells. Without it this one cell would open files in the directories of the
             // others.
             return std::vector<std::string>{"-s", p.shelf, p.target};
         }},
        {"reshelve", "user-reshelve",
         [](const CellPaths &p) {
             // No file is named, so the request covers the whole shelf. For a state without
             // shelves of its own that is carol's shelf with the files of all cells.
             return std::vector<std::string>{"-s", p.shelf};
         }},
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

// What the table gives for a cell: the text of its first run's messages
// (the whole text for the everyday commands, a text they hold for the
// others) and the rows it changes, as Changes names them ("" for none; a
// failure that changes rows does so by design). Every everyday cell is
// given; the other cells not listed are held to the rules every cell
// keeps.
struct Expect {
    // command is matched against Command::name, not against func. An empty message means for an
    // everyday command that the answer must have no text at all, as for reverta in the Add row.
    // rows is compared in full for every listed cell, everyday or not.
    State state;
    const char *command;
    const char *message;
    const char *rows;
};
// For these seventeen commands the test compares the whole answer and fails when Expected has no
// line for the cell. Adding a name here therefore calls for a line in each of the eighteen states.
bool Everyday(const std::string &command) {
    for (const char *c : {"add", "edit", "delete", "revert", "reverta", "revertk", "sync", "syncfirst", "submit",
                          "resolveam", "resolveat", "resolveay", "resolven", "shelve", "unshelve", "move", "lock"})
        if (command == c) return true;
    return false;
}

// Q9_MATRIX_SHOW set: every cell's transcript and rows on standard output.
bool Shown() { return getenv("Q9_MATRIX_SHOW") != nullptr; }

// One object serves a whole row, so the cells run on the same server and the same three
// connections. What keeps them apart is the directory each command has to itself. srv is declared
// first and so is destroyed last, after the clients and the scratch directories.
struct OpenStates : ::testing::TestWithParam<State> {
    e2e::Server srv{e2e::Road::Tcp};
    ScratchDir dir1{"q9mxw1"}, dir2{"q9mxw2"}, dir3{"q9mxw3"};
    ScratchDir gitDir{"q9mxgit"}, graphDir{"q9mxg1"};   // the graph row's repository and workspace
    TestClient c1, c2, c3;                              // alice's w1 (the cells'), bob's w2, carol's w3
    // Kept as a member because the history, the set-up of the state and the test body all walk the
    // same list. A directory is laid for exactly those commands that later run.
    std::vector<Command> commands = Commands();
    // Change 4 in practice, being the first change made after the three submits of the history. It
    // explains the "@=4" in the unshelve lines for states whose f is already open.
    std::string baseShelf;                         // carol's shelf of every rel/<cell>/f
    // Filled only by the two shelved states, one entry per command name. Paths prefers an entry
    // here over carol's shelf.
    std::map<std::string, std::string> ownShelf;   // the state's shelf of a cell

    // The order is fixed: the workspaces come first, then the history that all states share, then
    // the state itself. A fatal failure here makes Google Test skip the test body, so no cell runs
    // on a half-made history.
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(srv.Start(&why)) << why;
        for (TestClient *c : {&c1, &c2, &c3}) {
            ASSERT_TRUE(srv.Connect(*c, &why)) << why;
            c->SetTimeout(30000);
            // Answers whatever form a command opens for editing, as a plain shelve does when it
            // asks for a description. The placeholder is 24 characters long, which is the count
            // given to replace. A form without the placeholder goes back unchanged.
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
        // An ASSERT inside History returns from History alone. The wrapper turns that into a
        // return from SetUp, so PutInState is not run on an incomplete tree.
        ASSERT_NO_FATAL_FAILURE(History());
        ASSERT_NO_FATAL_FAILURE(PutInState(GetParam()));
    }

    // Used for laying out the row, not for the cells. It is stricter than the rule for cells,
    // where failure starts at severity 3: here a message of severity 2 already counts, and so does
    // any error on the client's side. An unnoticed slip in the set-up would otherwise show up as a
    // puzzling difference in some cell.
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
        // Replaces the first '@' of the pattern by each command name in turn: "rel/@/f" gives
        // "rel/add/f", "rel/edit/f" and so on, thirty paths in the order of commands. The pattern
        // must contain an '@', since replace throws when find returns npos. Passing all paths to
        // one command saves thirty round trips.
        std::vector<std::string> out;
        for (const Command &cmd : commands) {
            std::string p = pattern;
            p.replace(p.find('@'), 1, cmd.name);
            out.push_back(p);
        }
        return out;
    }
    void Write(ScratchDir &d, const std::string &rel, const std::string &text) {
        // The parent directories are made first, because a cell's directory does not exist on disk
        // until the first file is written there. dirname takes the path with the file name, so
        // "main/add/f" makes "main/add". The ASSERT leaves before the write if the directory
        // cannot be made.
        ASSERT_EQ(RunShell("mkdir -p \"$(dirname '" + d.Path(rel) + "')\""), 0);
        d.Write(rel, text);
    }

    void History() {
        // Each of the five files begins with its own name, so they differ within a cell, and the
        // numbered lines give later edits something to replace. n is left out here because it must
        // not exist before the branch is made.
        for (const Command &cmd : commands) {
            const std::string c = cmd.name;
            for (const char *f : {"f", "b", "d", "m", "x"})
                Write(dir1, "main/" + c + "/" + f, std::string(f) + "\n1\n2\n3\n");
        }
        Ok(c1, "user-add", EachCell("main/@/..."));
        Ok(c1, "user-reopen", EachCell("main/@/x"));
        // x gets the type modifier +l, which allows one opener at a time. This happens before the
        // branch, so that rel/<cell>/x comes from a file that already has the type. The lambda is
        // called on the spot just to put the option and its value in front of the paths.
        Ok(c1, "user-reopen", [&] {
            std::vector<std::string> a = {"-t", "+l"};
            for (const std::string &x : EachCell("main/@/x")) a.push_back(x);
            return a;
        }());
        RunResult r = Ok(c1, "user-submit", {"-d", "first"});
        ASSERT_TRUE(r.HasMessage("Change 1 submitted.")) << r.AllText();
        // Branches the whole tree at once, while main still has its first revisions. Everything
        // submitted to main afterwards is what the integrate, copy and merge cells find to carry
        // over. The number 2 is asserted because numbers further on are written out in Expected.
        Ok(c1, "user-integrate", {"//depot/main/...", "//depot/rel/..."});
        r = Ok(c1, "user-submit", {"-d", "branch"});
        ASSERT_TRUE(r.HasMessage("Change 2 submitted.")) << r.AllText();
        // Since the branch: f and b edited on main, b deleted on rel, d
        // edited on rel and deleted on main, m moved on main, n added.
        Ok(c1, "user-edit", EachCell("main/@/f"));
        Ok(c1, "user-edit", EachCell("main/@/b"));
        Ok(c1, "user-edit", EachCell("rel/@/d"));
        // m is opened for edit before it is moved, since move refuses a file that is not opened,
        // as the NotOpened row shows.
        Ok(c1, "user-edit", EachCell("main/@/m"));
        for (const Command &cmd : commands) {
            const std::string c = cmd.name;
            // main replaces the line "2" of f, while carol's shelf further down replaces the line
            // "3". rel/<cell>/f itself stays at its first revision, so whatever a cell has to
            // resolve comes from main or from a shelf.
            Write(dir1, "main/" + c + "/f", "f\n1\nmain\n3\n");
            Write(dir1, "main/" + c + "/b", "b\n1\nmain\n3\n");
            // d is changed on rel so that its deletion on main collides with work done there. That
            // collision is what gives the DeletePending state a delete to resolve.
            Write(dir1, "rel/" + c + "/d", "d\n1\nrel\n3\n");
            Write(dir1, "main/" + c + "/n", "n\n");
            // Done one cell at a time because a move takes one source and one target, unlike the
            // commands that accept the whole list from EachCell.
            Ok(c1, "user-move", {"main/" + c + "/m", "main/" + c + "/m2"});
        }
        Ok(c1, "user-delete", EachCell("rel/@/b"));
        Ok(c1, "user-delete", EachCell("main/@/d"));
        Ok(c1, "user-add", EachCell("main/@/n"));
        // All the divergence goes in as one change, number 3. Afterwards rel/<cell>/b has a
        // deleted second revision and rel/<cell>/d an edited one, which is why the table shows #2
        // for those two files and #1 for f, m and x.
        r = Ok(c1, "user-submit", {"-d", "since"});
        ASSERT_TRUE(r.HasMessage("Change 3 submitted.")) << r.AllText();
        // carol's shelf of every rel/<cell>/f, reverted in her workspace.
        Ok(c3, "user-sync", {});
        Ok(c3, "user-edit", EachCell("rel/@/f"));
        for (const Command &cmd : commands) Write(dir3, "rel/" + std::string(cmd.name) + "/f", "f\n1\n2\ncarol\n");
        // Shelves everything carol has open, with the description filled in by the editor
        // function. One shelf thus serves all cells, and the commands that take a shelf receive
        // its number through baseShelf.
        r = Ok(c3, "user-shelve", {});
        baseShelf = ShelfNumber(r);
        ASSERT_NE(baseShelf, "") << r.AllText();
        // The shelf stays while carol's opened files go. Left open, they would add her rows to
        // every cell and change the answers about who else has a file.
        Ok(c3, "user-revert", {"//..."});
        // bob syncs last, when the history is complete. The states made elsewhere open files from
        // his workspace, and they need the current revisions there.
        Ok(c2, "user-sync", {});
    }
    // Reads the number from the first "Change " in the answer: atoi starts 7 characters further on
    // and stops at the space, so "Change 4 created with ..." gives "4". Without such a text the
    // result is empty, and the callers treat that as a failed set-up.
    static std::string ShelfNumber(const RunResult &r) {
        const std::string text = r.AllText();
        const size_t at = text.find("Change ");
        if (at == std::string::npos) return "";
        return std::to_string(std::atoi(text.c_str() + at + 7));
    }

    // The same relative path works for the stream and graph workspaces as well, because their
    // views keep the branch under rel/. That is why neither Target nor Commands knows about the
    // kind of workspace.
    std::string Target(const Command &cmd) const {
        return "rel/" + std::string(cmd.name) + "/" + TargetName(GetParam());
    }
    CellPaths Paths(const Command &cmd) const {
        CellPaths p;
        p.target = Target(cmd);
        p.main = "//depot/main/" + std::string(cmd.name);
        p.rel = "//depot/rel/" + std::string(cmd.name);
        // A state that made its own shelves lets each cell take its own one. In all other states
        // the cell falls back on carol's. unshelve in the ShelvedHere row therefore uses the shelf
        // alice made of the very file, while in the Edit row it brings in carol's text.
        auto own = ownShelf.find(cmd.name);
        p.shelf = own != ownShelf.end() ? own->second : baseShelf;
        return p;
    }

    // Brings all thirty targets into the state before the first cell runs, so no cell's set-up can
    // disturb a cell that has already been checked. Commands that accept many paths run once for
    // all cells; those that need a source and a target run once per cell.
    void PutInState(State s) {
        switch (s) {
        case State::NotOpened: break;
        case State::Add:
            // The file must be on disk before it is added, and rel/<cell>/n was not written by the
            // history. It has no relation to the n on main apart from its name.
            for (const Command &cmd : commands) Write(dir1, Target(cmd), "new on rel\n");
            Ok(c1, "user-add", EachCell("rel/@/n"));
            break;
        case State::Edit: Ok(c1, "user-edit", EachCell("rel/@/f")); break;
        case State::Delete: Ok(c1, "user-delete", EachCell("rel/@/f")); break;
        case State::ContentPending:
        case State::Resolved:
            for (const Command &cmd : commands) {
                CellPaths p = Paths(cmd);
                // Source and target are given as single files, so b, d, m and x of the cell stay
                // untouched and f is the one file with something to resolve.
                Ok(c1, "user-integrate", {p.main + "/f", p.rel + "/f"});
            }
            // Resolved is ContentPending taken one step further. rel's f has not changed since the
            // branch, so the automatic merge has just one side to take and the table calls the
            // result "copy from", not a merge.
            if (s == State::Resolved)
                Ok(c1, "user-resolve", [&] {
                    std::vector<std::string> a = {"-am"};
                    for (const std::string &t : EachCell("rel/@/f")) a.push_back(t);
                    return a;
                }());
            break;
        case State::BranchPending:
            for (const Command &cmd : commands) {
                CellPaths p = Paths(cmd);
                // b was deleted on rel and edited on main, so the merge has to ask whether to
                // bring the file back. Until that is answered the table shows it opened for delete
                // at #0/#2: no revision in the workspace, and the deleted second revision in the
                // depot.
                Ok(c1, "user-merge", {p.main + "/b", p.rel + "/b"});
            }
            break;
        case State::DeletePending:
            for (const Command &cmd : commands) {
                CellPaths p = Paths(cmd);
                // The reverse of BranchPending: the file is alive on rel and gone on main. It is
                // opened for integrate at #2/#2 and waits for an answer on whether to take over
                // the deletion.
                Ok(c1, "user-integrate", {p.main + "/d", p.rel + "/d"});
            }
            break;
        case State::MovePending:
            for (const Command &cmd : commands) {
                CellPaths p = Paths(cmd);
                // The wildcard covers both m and m2, so the integration sees the old and the new
                // name of main's move. The one target then has two things to resolve, the content
                // and the move, which is why its lines in Expected name two resolve rows.
                Ok(c1, "user-integrate", {p.main + "/m*", p.rel + "/m*"});
            }
            break;
        case State::Moved:
            // f is edited and then moved, so the cell's directory ends with two opened rows: f for
            // move/delete and the target g for move/add. Commands are given g alone, and the
            // submit and shelve cells show what happens to half a move.
            Ok(c1, "user-edit", EachCell("rel/@/f"));
            for (const Command &cmd : commands)
                Ok(c1, "user-move", {"rel/" + std::string(cmd.name) + "/f", Target(cmd)});
            break;
        case State::LockedHere:
            // lock works on opened files, so the edit has to come first. With the lock already
            // held, the submit cell of this row lacks the line "Locking 1 files ..." that it has
            // in the Edit row.
            Ok(c1, "user-edit", EachCell("rel/@/f"));
            Ok(c1, "user-lock", EachCell("rel/@/f"));
            break;
        case State::LockedElsewhere:
            // The same two commands as in LockedHere, but from bob's workspace. alice's workspace
            // has nothing open, so her cells start as in NotOpened and differ only where the
            // foreign lock is reported.
            Ok(c2, "user-edit", EachCell("rel/@/f"));
            Ok(c2, "user-lock", EachCell("rel/@/f"));
            break;
        // For a file of type +l opening it is enough to keep others out, so no lock command is
        // needed. The target is x, the one file of the history with that type.
        case State::ExclusiveElsewhere: Ok(c2, "user-edit", EachCell("rel/@/x")); break;
        case State::ShelvedHere:
            // One shelf per cell, numbered in the order of the commands from 5 for add to 34 for
            // resolved. The submit cell of this row lists them as pending changes, without 8 and
            // 10: those belong to revert and revertk, which ran earlier and took their files out
            // of the changes.
            for (const Command &cmd : commands) {
                Ok(c1, "user-edit", {Target(cmd)});
                // The text must differ from the depot's, and the file stays open afterwards with
                // that text. revert -a therefore leaves it alone without a word, where the same
                // command in the Edit row reverts an unchanged file.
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
                // Undoes the edit in bob's workspace but keeps the shelf. Without this the row
                // would also be one of a file opened elsewhere, and the answers to edit and delete
                // could mention bob.
                Ok(c2, "user-revert", {Target(cmd)});
            }
            break;
        case State::Stream: {
            // w1 becomes a workspace of a mainline stream that imports
            // the branch for submit (its files keep their workspace
            // paths), and the target is opened for edit there.
            c1.QueueForm("Depot: streams\nType: stream\nStreamDepth: 1\nMap: streams/...\n");
            // Each "-i" command reads the form queued just before it, so the pairs must stay
            // together. The steps depend on each other as well: the depot has to exist before the
            // stream, the stream before the workspace that names it, and the workspace has to be
            // switched before the target is opened.
            RunResult d = Ok(c1, "user-depot", {"-i"});
            ASSERT_TRUE(d.HasMessage("Depot streams saved.")) << d.AllText();
            c1.QueueForm(
                "Stream: //streams/rel\nOwner: alice\nName: rel\nParent: none\nType: mainline\n"
                "Description:\n\tthe branch\nPaths:\n\timport+ rel/... //depot/rel/...\n");
            RunResult st = Ok(c1, "user-stream", {"-i"});
            ASSERT_TRUE(st.HasMessage("Stream //streams/rel saved.")) << st.AllText();
            // Keeps the name w1 and the root directory, so the files already on disk and the rows
            // that say w1 go on to apply. Only the view changes, which now comes from the stream.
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
            c1.QueueForm(
                "Repo:\t//repo/a\n\nOwner:\talice\n\nDescription:\n\tA repo.\n\nDefaultBranch:\trefs/heads/main\n");
            Ok(c1, "user-repo", {"-i"});
            // The pushing goes through c2, so c1 is free to be turned into a graph client
            // afterwards. git's own files stay under gitDir, apart from the workspace in graphDir.
            kit::GitFront front(c2, gitDir.Path("push"));
            const std::string work = gitDir.Path("r");
            std::string files;
            // Builds one shell line with a piece per cell. Each piece ends in "&& ", so the git
            // commands can follow directly and a failure anywhere fails the whole line. The
            // doubled backslashes leave \n for the shell's printf to turn into line ends.
            for (const Command &cmd : commands)
                files += "mkdir -p " + std::string(cmd.name) + " && printf 'f\\n1\\n2\\n3\\n' > " + cmd.name + "/f && ";
            ASSERT_EQ(RunShell("mkdir -p '" + work + "'"), 0);
            // The branch is named main to match the DefaultBranch in the repo form. All cells get
            // an f with the same content, and git names a blob by its content, so the thirty files
            // share one object id.
            ASSERT_EQ(front.Git(work, "git init -q -b main . && " + files + "git add -A && git commit -q -m first"), 0);
            kit::GitFront::Pack pack = front.MakePack(work + "/.git", "", true);
            ASSERT_TRUE(pack.ok);
            RunResult pushed =
                front.ReceivePack("//repo/a", {"-i", pack.pack, "-p", front.PackedRefs(work + "/.git", "refs")});
            ASSERT_LT(pushed.WorstSeverity(), 3) << pushed.Describe();
            // From here on c1 is g1 and no longer w1, and the cells of this row act on g1 alone.
            // The variables and the directory are set before the client form is sent, so the
            // workspace is created with them in force.
            c1.SetVar("enableGraph", "yes");
            c1.SetWorkspace(graphDir.Dir());
            c1.SetVar("client", "g1");
            c1.QueueForm("Client: g1\nOwner: alice\nRoot: " + graphDir.Dir() +
                         "\nType: graph\nView:\n\t//repo/a/... //g1/rel/...\n");
            RunResult w = Ok(c1, "user-client", {"-i"});
            ASSERT_TRUE(w.HasMessage("Client g1 saved.")) << w.AllText();
            // The files came into the repository by the push and are not yet in g1's directory.
            // They have to be synced before they can be opened.
            Ok(c1, "user-sync", {});
            Ok(c1, "user-edit", EachCell("rel/@/f"));
            break;
        }
        case State::Unloaded: {
            c1.QueueForm("Depot: unload\nType: unload\nMap: unload/...\n");
            Ok(c1, "user-depot", {"-i"});
            // The target is opened before the unloading, so the workspace goes away with work in
            // it. Afterwards nothing more can be opened from w1: each everyday command of this row
            // expects the same refusal.
            Ok(c1, "user-edit", EachCell("rel/@/f"));
            RunResult r = Ok(c1, "user-unload", {"-c", "w1"});
            ASSERT_TRUE(r.HasMessage("Client w1 unloaded.")) << r.AllText();
            break;
        }
        }
    }

    // The cell's rows of the tables a command may change, one text a table.
    std::vector<std::string> Rows(const Command &cmd) {
        // The slash on both sides keeps names apart that begin alike: "/sync/" does not match a
        // row of "syncfirst", nor "/revert/" one of "reverta".
        const std::string key = "/" + std::string(cmd.name) + "/";
        std::vector<std::string> out;
        // The tables are read straight from the server's root directory and not asked for through
        // a command. The result thus does not depend on the code under test and leaves c1's
        // connection alone. dm is local, so the tables are opened anew for each look and let go on
        // return.
        Dm dm(GetTableList(), srv.Root().c_str(), nullptr, nullptr);
        // A graph workspace's opened files, locks and resolves have tables
        // of their own.
        const std::vector<int> tables =
            GetParam() == State::Graph
                ? std::vector<int>{TBL_WORKINGG, TBL_LOCKSG, TBL_RESOLVEG}
                : std::vector<int>{TBL_WORKING, TBL_LOCKS, TBL_HAVE, TBL_RESOLVE, TBL_EXCL, TBL_REV};
        // One text per table, in the order of the list. Cell counts on the first two being the
        // opened files and the locks, which holds for both lists; a table put in front of them
        // would break its check of failed commands.
        for (int table : tables)
            out.push_back(kit::TableText(dm, table,
                                         [&](const std::string &line) { return line.find(key) != std::string::npos; }));
        return out;
    }
    // The same rows as the lines a cell's expectation names: what a
    // workspace holds of each file (opened, locked, had, to resolve,
    // reserved, shelved, submitted), paths without their depot and the
    // cell's directory.
    std::vector<std::string> Facts(const Command &cmd) {
        // Gives a shorter and steadier picture than Rows. Values that differ from run to run, such
        // as times, are reduced to a word, so the lines can be written out in Expected. Rows stays
        // the finer measure for finding out whether anything changed at all.
        const std::string dir = "/" + std::string(cmd.name) + "/";
        // "//depot/rel/edit/f" loses its depot and becomes "rel/edit/f", then "/edit/" shrinks to
        // "/" and leaves "rel/f". A workspace path such as "//w1/rel/edit/f" matches only the bare
        // "//" and gives "w1/rel/f", so the client remains visible. "//" has to be tried last,
        // because it also begins the two longer roots.
        auto path = [&](const StrPtr &p) {
            std::string s(p.Text(), (size_t)p.Length());
            for (const char *root : {"//depot/", "//repo/", "//"})
                if (s.rfind(root, 0) == 0) {
                    s.erase(0, strlen(root));
                    break;
                }
            const size_t at = s.find(dir);
            if (at != std::string::npos) s.replace(at, dir.size(), "/");
            return s;
        };
        auto inCell = [&](const StrPtr &p) { return strstr(p.Text(), dir.c_str()) != nullptr; };
        // The position in the list is the action number stored in the row, so the order must not
        // change. A number outside 0 to 9 is printed as it is and shows up as a difference in the
        // table instead of reading past the array.
        auto action = [](int a) {
            static const char *const names[] = {"add",    "edit",  "delete",      "branch",   "integrate",
                                                "import", "purge", "move/delete", "move/add", "archive"};
            return a >= 0 && a < 10 ? std::string(names[a]) : std::to_string(a);
        };
        auto owner = [](const StrPtr &cfile) {   // "//w1/..." gives w1
            const std::string s(cfile.Text());
            // For "//w1/rel/f" the next slash is at position 4, so 4 - 2 = 2 characters are taken
            // from position 2, which gives "w1". The path must begin with two slashes and have
            // another one after the client's name.
            return s.substr(2, s.find('/', 2) - 2);
        };
        std::vector<std::string> out;
        // Takes the row as auto because the ordinary and the graph table have different row types
        // with the fields used here. A typical line is "w1 opened rel/f edit #1/#1 default", with
        // WOhrev before the slash and WOwrev after it. Change number 0 is written as "default".
        auto opened = [&](const auto &w, const char *what) {
            if (!inCell(w.WOdfile)) return;
            std::string f = std::string(w.WOclient.Text()) + " " + what + " " + path(w.WOdfile) + " " +
                            action(w.WOaction) + " #" + std::to_string(w.WOhrev) + "/#" + std::to_string(w.WOwrev) +
                            (w.WOchange ? " change " + std::to_string(w.WOchange) : " default");
            if (w.WOislocked) f += " locked";
            if (w.WOmfile.Length()) f += " moves " + path(w.WOmfile);
            // Size and time are noted only as present, since the time would be different in every
            // run. A size counts from 0 upward, so an empty file is still sized, while a time of 0
            // means that none is recorded.
            if (w.WOsize >= 0) f += " sized";
            if (w.WOmodtime) f += " timed";
            out.push_back(f);
        };
        auto locks = [&](const DmrLocks &l) {
            if (inCell(l.LOdfile))
                out.push_back(std::string(l.LOclient.Text()) + " lock " + path(l.LOdfile) + " " + action(l.LOaction) +
                              (l.LOislocked ? " locked" : ""));
        };
        // The line begins without a client because the target path already carries it, as in
        // "resolve w1/rel/f from main/f how 6 state 1". how and state are printed as stored, so
        // Expected pins the exact numbers.
        auto resolve = [&](const auto &r) {
            if (inCell(r.RStfile))
                out.push_back("resolve " + path(r.RStfile) + " from " + path(r.RSffile) + " how " +
                              std::to_string(r.RShow) + " state " + std::to_string(r.RSstate));
        };
        Dm dm(GetTableList(), srv.Root().c_str(), nullptr, nullptr);
        // For a graph workspace just the three tables of its own are read. Had files,
        // reservations, shelves and revisions have no lines in that row, which is why its cells
        // name nothing but opened, lock and resolve lines.
        if (GetParam() == State::Graph) {
            for (const DmrWorkingG &w : kit::TableRows<DmrWorkingG>(dm, TBL_WORKINGG)) opened(w, "opened");
            for (const DmrLocks &l : kit::TableRows<DmrLocks>(dm, TBL_LOCKSG)) locks(l);
            for (const DmrResolveG &r : kit::TableRows<DmrResolveG>(dm, TBL_RESOLVEG)) resolve(r);
        } else {
            for (const DmrWorking &w : kit::TableRows<DmrWorking>(dm, TBL_WORKING)) opened(w, "opened");
            for (const DmrLocks &l : kit::TableRows<DmrLocks>(dm, TBL_LOCKS)) locks(l);
            for (const DmrResolve &r : kit::TableRows<DmrResolve>(dm, TBL_RESOLVE)) resolve(r);
            // The row's client path gives the owner and its depot path the file. Because the owner
            // is named, a sync by the wrong workspace would show up as a different line.
            for (const DmrHave &h : kit::TableRows<DmrHave>(dm, TBL_HAVE))
                if (inCell(h.HAdfile))
                    out.push_back(owner(h.HAcfile) + " has " + path(h.HAdfile) + "#" + std::to_string(h.HArev));
            for (const DmrExcl &x : kit::TableRows<DmrExcl>(dm, TBL_EXCL))
                if (inCell(x.EXdfile)) out.push_back(std::string(x.EXclient.Text()) + " reserves " + path(x.EXdfile));
            // Shelved files use the same row type as opened ones, so the same function prints them
            // under another word. The first word is then the shelf's number, as in "5 shelved
            // rel/f edit ...". Rows does not read this table: a change confined to a shelf is seen
            // through these lines alone.
            for (const DmrWorking &w : kit::TableRows<DmrWorking>(dm, TBL_WORKINGX)) opened(w, "shelved");
            for (const DmrRev &r : kit::TableRows<DmrRev>(dm, TBL_REV))
                if (inCell(r.REdfile))
                    out.push_back("rev " + path(r.REdfile) + "#" + std::to_string(r.RErev) + " " + action(r.REaction));
        }
        // The lines come table by table, but set_difference in Changes needs both of its inputs
        // sorted. Sorting also fixes the order in which Expected has to list them.
        std::sort(out.begin(), out.end());
        return out;
    }
    // What the first run changed: "+" before a line it made, "-" before
    // one it took away, "; " between them.
    static std::string Changes(const std::vector<std::string> &before, const std::vector<std::string> &after) {
        // Both lists must be sorted, as Facts leaves them. A row that was altered has no line of
        // its own kind: it appears as the old line taken away and the new one made. Locking an
        // edited file, for instance, gives "-w1 lock rel/f edit" and further on "+w1 lock rel/f
        // edit locked".
        std::vector<std::string> gone, made;
        std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(gone));
        std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(made));
        std::string s;
        // All lines that went come first, then all that were made. The separator is written only
        // when s already holds something, so a result made up of new lines alone begins with "+"
        // and two equal lists give "".
        for (const std::string &g : gone) s += (s.empty() ? "-" : "; -") + g;
        for (const std::string &m : made) s += (s.empty() ? "+" : "; +") + m;
        return s;
    }
    static std::string Text(const std::vector<std::string> &rows) {
        std::string s;
        for (const std::string &t : rows) s += t;
        return s;
    }
    // Counts the rows in a table's text, one to a line. Cell uses it where the content of rows may
    // change but their number may not.
    static size_t Lines(const std::string &t) { return (size_t)std::count(t.begin(), t.end(), '\n'); }

    // Runs one cell; what is wrong with it. A dropped connection is made
    // again so that the row goes on.
    struct Outcome {
        // An empty list means that the cell kept the general rules. Whether text and changes are
        // the right ones is decided by the test body, which adds its own findings to this list.
        std::vector<std::string> problems;
        std::string text;      // every message of the first run
        std::string changes;   // what it changed, as Changes gives it
        // Taken from the full rows, so it can be true while changes is empty, for example when
        // only a stored time moved. The test body reports that case separately.
        bool changed = false;
    };
    // The text with the workspaces' directories named as their clients.
    std::string Normal(std::string text) const {
        // The scratch directories are expected to differ between runs, so a fixed table can only
        // name them by a mark: a path under dir1 turns into "<w1>/rel/resolveam/f". The search
        // goes on from the place just replaced, and since the mark does not contain the directory,
        // the loop comes to an end.
        for (const auto &[d, name] : {std::pair{&dir1, "<w1>"}, std::pair{&graphDir, "<g1>"}})
            for (size_t at = text.find(d->Dir()); at != std::string::npos; at = text.find(d->Dir(), at))
                text.replace(at, d->Dir().size(), name);
        return text;
    }
    Outcome Cell(const Command &cmd, const CellPaths &p, const Expect *x) {
        Outcome o;
        // Both pictures are taken before the command: the full rows to notice any change, the
        // facts to put it into words. They must be read before Run, since the cell is judged by
        // the difference.
        const std::vector<std::string> before = Rows(cmd);
        const std::vector<std::string> factsBefore = Facts(cmd);
        // Remembers where the log ends now, so that a report shows only what the server wrote
        // during this cell and not the output of the whole row.
        const size_t logAt = srv.Log().size();
        RunResult r = c1.Run(cmd.func, {}, cmd.args(p));
        if (!r.Released()) {
            o.problems.push_back("no answer: " + r.Describe() + "\nlog:\n" + srv.Log().substr(logAt));
            // Without a release the connection cannot be used for the next command. It is made
            // again, and the cell ends here without a second run, so one broken command does not
            // take the rest of the row with it.
            Reconnect();
            return o;
        }
        o.text = Normal(r.AllText());
        if (!r.unhandled.empty()) o.problems.push_back("unhandled requests: " + r.Describe());
        // Every file of the cell was written by the server itself: a client
        // that could not do what it was asked shows a fault of the server.
        if (!r.clientErrors.empty()) o.problems.push_back("the client failed: " + r.Describe());
        const std::vector<std::string> after = Rows(cmd);
        // Compared before the second run, which is measured against after. The first run may
        // change what Expected allows it to; the second may change nothing.
        o.changed = before != after;
        o.changes = Changes(factsBefore, Facts(cmd));
        if (Shown())
            printf("=== %s x %s (%s)\n%s\n%s%s\n--- %s\n", StateName(GetParam()), cmd.name, Join(cmd.args(p)).c_str(),
                   o.text.c_str(), o.changed ? "(rows changed)\n" : "(rows same)\n", Text(after).c_str(),
                   o.changes.c_str());
        // revert -a of a changed file says nothing and keeps it opened.
        const bool silent = std::string(cmd.name) == "reverta" && !o.changed;
        // An answer may come as messages, records, texts or diffs, and any one of them will do.
        // Silence is accepted only from reverta, and only when it left the rows alone.
        if (r.messages.empty() && r.records.empty() && r.texts.empty() && r.diffs.empty() && !silent)
            o.problems.push_back("no message and no record");
        // A failed command must leave the rows as they were. The rule is dropped when Expected
        // names changed rows for the cell, as for submit in the ContentPending row, where the file
        // goes from the default change to change 8 although the submit fails. The test body then
        // compares those rows itself.
        if (r.WorstSeverity() >= 3 && o.changed && !(x && *x->rows)) {
            // A failed submit or shelve of the default change leaves its
            // files in the numbered change it made: only the opened rows
            // and their locks change, and none comes or goes.
            const bool renumbered = o.text.find("Submitting change ") != std::string::npos ||
                                    o.text.find(" created with ") != std::string::npos;
            // The exception applies only when the answer speaks of a numbered change being made.
            // After that, entries 0 and 1, the opened rows and the locks, need the same number of
            // lines, while all other tables must match to the letter. A submit that failed and
            // still added a revision would be caught by the second part.
            bool kept = renumbered;
            for (size_t t = 0; t < before.size(); t++)
                if (t < 2 ? Lines(before[t]) != Lines(after[t]) : before[t] != after[t]) kept = false;
            if (!kept)
                o.problems.push_back("failed and changed rows:\n" + o.text + "\nbefore:\n" + Text(before) + "after:\n" +
                                     Text(after));
        }
        // The same command with the same arguments, on the state the first run left behind. After
        // an edit the file is already open, and after a submit there is nothing left to submit, so
        // the rows must stay as they are. The second answer is not judged, only shown when the
        // rows differ.
        RunResult again = c1.Run(cmd.func, {}, cmd.args(p));
        if (!again.Released()) {
            o.problems.push_back("second run, no answer: " + again.Describe() + "\nlog:\n" + srv.Log().substr(logAt));
            Reconnect();
            return o;
        }
        // Measured against after and not against before, so a change the first run was entitled to
        // make is not counted twice.
        const std::vector<std::string> last = Rows(cmd);
        if (last != after)
            o.problems.push_back("a second run changed rows\nfirst:\n" + o.text + "\nsecond:\n" + again.AllText() +
                                 "\nafter the first:\n" + Text(after) + "after the second:\n" + Text(last));
        return o;
    }
    // The same client object is connected again because the remaining cells of the row all use c1.
    // The old connection is closed first. A failure here is fatal only for this function, and Cell
    // still returns what it has found.
    void Reconnect() {
        std::string why;
        c1.Hangup();
        ASSERT_TRUE(srv.Connect(c1, &why)) << why;
    }
};

// Reads as state, command, answer, changed rows. {Edit, lock} says that the opened and the lock
// row each go once as "-" and come back as "+" with "locked". Numbers in the texts follow from the
// order of the row: 4 is carol's shelf, 5 the change made by shelve and 8 the one made by submit.
// "<w1>" is the mark Normal puts for the directory, and "//w1/" is the server's own workspace
// syntax. A change to the history, the command list or a message has to be carried through here.
const Expect Expected[] = {
    {State::NotOpened, "add", "//depot/rel/add/f - can't add existing file", ""},
    {State::NotOpened, "edit", "//depot/rel/edit/f#1 - opened for edit",
     "+w1 lock rel/f edit; +w1 opened rel/f edit #1/#1 default"},
    {State::NotOpened, "delete", "//depot/rel/delete/f#1 - opened for delete",
     "+w1 lock rel/f delete; +w1 opened rel/f delete #1/#1 default"},
    {State::NotOpened, "revert", "rel/revert/f - file(s) not opened on this client.", ""},
    {State::NotOpened, "reverta", "rel/reverta/f - file(s) not opened on this client.", ""},
    {State::NotOpened, "revertk", "rel/revertk/f - file(s) not opened on this client.", ""},
    {State::NotOpened, "sync", "rel/sync/f - file(s) up-to-date.", ""},
    {State::NotOpened, "syncfirst", "rel/syncfirst/f#1 - file(s) up-to-date.", ""},
    {State::NotOpened, "submit", "No files to submit from the default changelist.", ""},
    {State::NotOpened, "resolveam", "rel/resolveam/f - no file(s) to resolve.", ""},
    {State::NotOpened, "resolveat", "rel/resolveat/f - no file(s) to resolve.", ""},
    {State::NotOpened, "resolveay", "rel/resolveay/f - no file(s) to resolve.", ""},
    {State::NotOpened, "resolven", "rel/resolven/f - no file(s) to resolve.", ""},
    {State::NotOpened, "shelve", "No files to shelve from the default changelist.", ""},
    {State::NotOpened, "unshelve", "//depot/rel/unshelve/f#1 - unshelved, opened for edit",
     "+w1 lock rel/f edit; +w1 opened rel/f edit #1/#1 default sized timed"},
    {State::NotOpened, "move", "rel/move/f - file(s) not opened on this client.", ""},
    {State::NotOpened, "lock", "rel/lock/f - file(s) not opened on this client.", ""},
    {State::Add, "add", "//depot/rel/add/n#1 - currently opened for add", ""},
    {State::Add, "edit", "//depot/rel/edit/n - can't edit (already opened for add)", ""},
    {State::Add, "delete", "//depot/rel/delete/n - can't delete (already opened for add)", ""},
    {State::Add, "revert", "//depot/rel/revert/n#none - was add, abandoned",
     "-w1 lock rel/n add; -w1 opened rel/n add #0/#1 default"},
    {State::Add, "reverta", "", ""},
    {State::Add, "revertk", "//depot/rel/revertk/n#none - was add, abandoned",
     "-w1 lock rel/n add; -w1 opened rel/n add #0/#1 default"},
    {State::Add, "sync", "rel/sync/n - no such file(s).", ""},
    {State::Add, "syncfirst", "rel/syncfirst/n#1 - no such file(s).", ""},
    {State::Add, "submit", "Submitting change 8.\nLocking 1 files ...\nadd //depot/rel/submit/n#1\nChange 8 submitted.",
     "-w1 lock rel/n add; -w1 opened rel/n add #0/#1 default; +rev rel/n#1 add; +w1 has rel/n#1"},
    {State::Add, "resolveam", "rel/resolveam/n - no file(s) to resolve.", ""},
    {State::Add, "resolveat", "rel/resolveat/n - no file(s) to resolve.", ""},
    {State::Add, "resolveay", "rel/resolveay/n - no file(s) to resolve.", ""},
    {State::Add, "resolven", "rel/resolven/n - no file(s) to resolve.", ""},
    {State::Add, "shelve",
     "Change 5 created with 1 open file(s).\nShelving files for change 5.\nadd //depot/rel/shelve/n#1\nChange 5 files "
     "shelved.",
     "-w1 opened rel/n add #0/#1 default; +5 shelved rel/n add #0/#1 change 5 sized timed; +w1 opened rel/n add #0/#1 "
     "change 5 sized timed"},
    {State::Add, "unshelve", "rel/unshelve/n - no such file(s).", ""},
    {State::Add, "move", "//depot/rel/move/nmoved#1 - moved from //depot/rel/move/n#1",
     "-w1 lock rel/n add; -w1 opened rel/n add #0/#1 default; +w1 lock rel/nmoved add; +w1 opened rel/nmoved add #0/#1 "
     "default"},
    {State::Add, "lock", "//depot/rel/lock/n - locking",
     "-w1 lock rel/n add; -w1 opened rel/n add #0/#1 default; +w1 lock rel/n add locked; +w1 opened rel/n add #0/#1 "
     "default locked"},
    {State::Edit, "add",
     "//depot/rel/add/f - can't add (already opened for edit)\n//depot/rel/add/f - warning: add of existing file", ""},
    {State::Edit, "edit", "//depot/rel/edit/f#1 - currently opened for edit", ""},
    {State::Edit, "delete", "//depot/rel/delete/f - can't delete (already opened for edit)", ""},
    {State::Edit, "revert", "//depot/rel/revert/f#1 - was edit, reverted",
     "-w1 lock rel/f edit; -w1 opened rel/f edit #1/#1 default"},
    {State::Edit, "reverta", "//depot/rel/reverta/f#1 - was edit, reverted",
     "-w1 lock rel/f edit; -w1 opened rel/f edit #1/#1 default"},
    {State::Edit, "revertk", "//depot/rel/revertk/f#1 - was edit, cleared",
     "-w1 lock rel/f edit; -w1 opened rel/f edit #1/#1 default"},
    {State::Edit, "sync", "rel/sync/f - file(s) up-to-date.", ""},
    {State::Edit, "syncfirst", "rel/syncfirst/f#1 - file(s) up-to-date.", ""},
    {State::Edit, "submit",
     "Submitting change 8.\nLocking 1 files ...\nedit //depot/rel/submit/f#2\nChange 8 submitted.",
     "-w1 has rel/f#1; -w1 lock rel/f edit; -w1 opened rel/f edit #1/#1 default; +rev rel/f#2 edit; +w1 has rel/f#2"},
    {State::Edit, "resolveam", "rel/resolveam/f - no file(s) to resolve.", ""},
    {State::Edit, "resolveat", "rel/resolveat/f - no file(s) to resolve.", ""},
    {State::Edit, "resolveay", "rel/resolveay/f - no file(s) to resolve.", ""},
    {State::Edit, "resolven", "rel/resolven/f - no file(s) to resolve.", ""},
    {State::Edit, "shelve",
     "Change 5 created with 1 open file(s).\nShelving files for change 5.\nedit //depot/rel/shelve/f#1\nChange 5 files "
     "shelved.",
     "-w1 opened rel/f edit #1/#1 default; +5 shelved rel/f edit #1/#1 change 5 sized timed; +w1 opened rel/f edit "
     "#1/#1 change 5 sized timed"},
    {State::Edit, "unshelve",
     "//depot/rel/unshelve/f#1 - unshelved, opened for edit\n//depot/rel/unshelve/f - must resolve "
     "//depot/rel/unshelve/f@=4 before submitting",
     "+resolve w1/rel/f from 4/depot/rel/f how 6 state 1"},
    {State::Edit, "move", "//depot/rel/move/fmoved#1 - moved from //depot/rel/move/f#1",
     "-w1 lock rel/f edit; -w1 opened rel/f edit #1/#1 default; +resolve w1/rel/fmoved from rel/f how 14 state 2; +w1 "
     "lock rel/f move/delete; +w1 lock rel/fmoved move/add; +w1 opened rel/f move/delete #1/#1 default moves "
     "rel/fmoved; +w1 opened rel/fmoved move/add #1/#1 default moves rel/f"},
    {State::Edit, "lock", "//depot/rel/lock/f - locking",
     "-w1 lock rel/f edit; -w1 opened rel/f edit #1/#1 default; +w1 lock rel/f edit locked; +w1 opened rel/f edit "
     "#1/#1 default locked"},
    {State::Delete, "add",
     "//depot/rel/add/f - can't add (already opened for delete)\n//depot/rel/add/f - warning: add of existing file",
     ""},
    {State::Delete, "edit", "//depot/rel/edit/f - can't edit (already opened for delete)", ""},
    {State::Delete, "delete", "//depot/rel/delete/f#1 - currently opened for delete", ""},
    {State::Delete, "revert", "//depot/rel/revert/f#1 - was delete, reverted",
     "-w1 lock rel/f delete; -w1 opened rel/f delete #1/#1 default"},
    {State::Delete, "reverta", "rel/reverta/f - file(s) not opened for edit or add.", ""},
    {State::Delete, "revertk", "//depot/rel/revertk/f#1 - was delete, cleared",
     "-w1 lock rel/f delete; -w1 opened rel/f delete #1/#1 default"},
    {State::Delete, "sync", "rel/sync/f - file(s) up-to-date.", ""},
    {State::Delete, "syncfirst", "rel/syncfirst/f#1 - file(s) up-to-date.", ""},
    {State::Delete, "submit",
     "Submitting change 8.\nLocking 1 files ...\ndelete //depot/rel/submit/f#2\nChange 8 submitted.",
     "-w1 has rel/f#1; -w1 lock rel/f delete; -w1 opened rel/f delete #1/#1 default; +rev rel/f#2 delete"},
    {State::Delete, "resolveam", "rel/resolveam/f - no file(s) to resolve.", ""},
    {State::Delete, "resolveat", "rel/resolveat/f - no file(s) to resolve.", ""},
    {State::Delete, "resolveay", "rel/resolveay/f - no file(s) to resolve.", ""},
    {State::Delete, "resolven", "rel/resolven/f - no file(s) to resolve.", ""},
    {State::Delete, "shelve",
     "Change 5 created with 1 open file(s).\nShelving files for change 5.\ndelete //depot/rel/shelve/f#1\nChange 5 "
     "files shelved.",
     "-w1 opened rel/f delete #1/#1 default; +5 shelved rel/f delete #1/#1 change 5; +w1 opened rel/f delete #1/#1 "
     "change 5"},
    {State::Delete, "unshelve", "//depot/rel/unshelve/f - can't unshelve (already opened for delete)", ""},
    {State::Delete, "move", "//depot/rel/move/f - can't move (already opened for delete)", ""},
    {State::Delete, "lock", "//depot/rel/lock/f - locking",
     "-w1 lock rel/f delete; -w1 opened rel/f delete #1/#1 default; +w1 lock rel/f delete locked; +w1 opened rel/f "
     "delete #1/#1 default locked"},
    {State::ContentPending, "add",
     "//depot/rel/add/f - can't add (already opened for integrate)\n//depot/rel/add/f - warning: add of existing file",
     ""},
    {State::ContentPending, "edit", "//depot/rel/edit/f#1 - reopened for edit",
     "-w1 lock rel/f integrate; -w1 opened rel/f integrate #1/#1 default; +w1 lock rel/f edit; +w1 opened rel/f edit "
     "#1/#1 default"},
    {State::ContentPending, "delete", "//depot/rel/delete/f - can't delete (already opened for integrate)", ""},
    {State::ContentPending, "revert", "//depot/rel/revert/f#1 - was integrate, reverted",
     "-resolve w1/rel/f from main/f how 6 state 1; -w1 lock rel/f integrate; -w1 opened rel/f integrate #1/#1 default"},
    {State::ContentPending, "reverta", "//depot/rel/reverta/f#1 - was integrate, reverted",
     "-resolve w1/rel/f from main/f how 6 state 1; -w1 lock rel/f integrate; -w1 opened rel/f integrate #1/#1 default"},
    {State::ContentPending, "revertk", "//depot/rel/revertk/f#1 - was integrate, cleared",
     "-resolve w1/rel/f from main/f how 6 state 1; -w1 lock rel/f integrate; -w1 opened rel/f integrate #1/#1 default"},
    {State::ContentPending, "sync", "rel/sync/f - file(s) up-to-date.", ""},
    {State::ContentPending, "syncfirst", "rel/syncfirst/f#1 - file(s) up-to-date.", ""},
    {State::ContentPending, "submit",
     "Submitting change 8.\n//w1/rel/submit/f - must resolve //depot/main/submit/f#2\nSubmit failed -- fix problems "
     "above then use 'q9 submit -c 8'.\nMerges still pending -- use 'resolve' to merge files.",
     "-w1 opened rel/f integrate #1/#1 default; +w1 opened rel/f integrate #1/#1 change 8"},
    {State::ContentPending, "resolveam",
     "<w1>/rel/resolveam/f - merging //depot/main/resolveam/f#2\n//w1/rel/resolveam/f - copy from "
     "//depot/main/resolveam/f",
     "-resolve w1/rel/f from main/f how 6 state 1; +resolve w1/rel/f from main/f how 4 state 2"},
    {State::ContentPending, "resolveat",
     "<w1>/rel/resolveat/f - vs //depot/main/resolveat/f#2\n//w1/rel/resolveat/f - copy from //depot/main/resolveat/f",
     "-resolve w1/rel/f from main/f how 6 state 1; +resolve w1/rel/f from main/f how 4 state 2"},
    {State::ContentPending, "resolveay",
     "<w1>/rel/resolveay/f - vs //depot/main/resolveay/f#2\n//w1/rel/resolveay/f - ignored //depot/main/resolveay/f",
     "-resolve w1/rel/f from main/f how 6 state 1; +resolve w1/rel/f from main/f how 6 state 2"},
    {State::ContentPending, "resolven", "<w1>/rel/resolven/f - merging //depot/main/resolven/f#2", ""},
    {State::ContentPending, "shelve",
     "Change 5 created with 1 open file(s).\nShelving files for change 5.\nintegrate //depot/rel/shelve/f#1\nChange 5 "
     "files shelved.",
     "-w1 opened rel/f integrate #1/#1 default; +5 shelved rel/f integrate #1/#1 change 5 sized timed; +w1 opened "
     "rel/f integrate #1/#1 change 5 sized timed"},
    {State::ContentPending, "unshelve", "//depot/rel/unshelve/f - can't unshelve (already opened for integrate)", ""},
    {State::ContentPending, "move", "//depot/rel/move/f - can't move (already opened for integrate)", ""},
    {State::ContentPending, "lock", "//depot/rel/lock/f - locking",
     "-w1 lock rel/f integrate; -w1 opened rel/f integrate #1/#1 default; +w1 lock rel/f integrate locked; +w1 opened "
     "rel/f integrate #1/#1 default locked"},
    {State::BranchPending, "add", "//depot/rel/add/b - can't add (already opened for delete)", ""},
    {State::BranchPending, "edit",
     "//depot/rel/edit/b - can't edit (already opened for delete)\n//depot/rel/edit/b - warning: edit of deleted file",
     ""},
    {State::BranchPending, "delete",
     "//depot/rel/delete/b#2 - currently opened for delete\n//depot/rel/delete/b - warning: delete of deleted file",
     ""},
    {State::BranchPending, "revert", "//depot/rel/revert/b#none - was delete, cleared",
     "-resolve w1/rel/b from main/b how 16 state 18; -w1 lock rel/b delete; -w1 opened rel/b delete #0/#2 default"},
    {State::BranchPending, "reverta", "rel/reverta/b - file(s) not opened for edit or add.", ""},
    {State::BranchPending, "revertk", "//depot/rel/revertk/b#none - was delete, cleared",
     "-resolve w1/rel/b from main/b how 16 state 18; -w1 lock rel/b delete; -w1 opened rel/b delete #0/#2 default"},
    {State::BranchPending, "sync", "rel/sync/b - file(s) up-to-date.", ""},
    {State::BranchPending, "syncfirst", "//depot/rel/syncfirst/b#2 - is opened for delete - not changed",
     "-w1 opened rel/b delete #0/#2 default; +w1 has rel/b#1; +w1 opened rel/b delete #1/#2 default"},
    {State::BranchPending, "submit",
     "Submitting change 8.\n//w1/rel/submit/b - must resolve //depot/main/submit/b#2\nSubmit failed -- fix problems "
     "above then use 'q9 submit -c 8'.\nMerges still pending -- use 'resolve' to merge files.",
     "-w1 opened rel/b delete #0/#2 default; +w1 opened rel/b delete #0/#2 change 8"},
    {State::BranchPending, "resolveam",
     "<w1>/rel/resolveam/b - resolving branch from //depot/main/resolveam/b#2\n//w1/rel/resolveam/b - resolve skipped.",
     ""},
    {State::BranchPending, "resolveat",
     "<w1>/rel/resolveat/b - resolving branch from //depot/main/resolveat/b#2\n//w1/rel/resolveat/b - branch from "
     "//depot/main/resolveat/b",
     "-resolve w1/rel/b from main/b how 16 state 18; -w1 lock rel/b delete; -w1 opened rel/b delete #0/#2 default; "
     "+resolve w1/rel/b from main/b how 2 state 34; +w1 lock rel/b branch; +w1 opened rel/b branch #0/#2 default "
     "sized"},
    {State::BranchPending, "resolveay",
     "<w1>/rel/resolveay/b - resolving branch from //depot/main/resolveay/b#2\n//w1/rel/resolveay/b - ignored "
     "//depot/main/resolveay/b",
     "-resolve w1/rel/b from main/b how 16 state 18; +resolve w1/rel/b from main/b how 16 state 34"},
    {State::BranchPending, "resolven", "<w1>/rel/resolven/b - resolving branch from //depot/main/resolven/b#2", ""},
    {State::BranchPending, "shelve",
     "Change 5 created with 1 open file(s).\nShelving files for change 5.\ndelete //depot/rel/shelve/b#2\nChange 5 "
     "files shelved.",
     "-w1 opened rel/b delete #0/#2 default; +5 shelved rel/b delete #0/#2 change 5; +w1 opened rel/b delete #0/#2 "
     "change 5"},
    {State::BranchPending, "unshelve", "rel/unshelve/b - no such file(s).", ""},
    {State::BranchPending, "move", "//depot/rel/move/b - can't move (already opened for delete)", ""},
    {State::BranchPending, "lock", "//depot/rel/lock/b - locking",
     "-w1 lock rel/b delete; -w1 opened rel/b delete #0/#2 default; +w1 lock rel/b delete locked; +w1 opened rel/b "
     "delete #0/#2 default locked"},
    {State::DeletePending, "add",
     "//depot/rel/add/d - can't add (already opened for integrate)\n//depot/rel/add/d - warning: add of existing file",
     ""},
    {State::DeletePending, "edit", "//depot/rel/edit/d#2 - reopened for edit",
     "-w1 lock rel/d integrate; -w1 opened rel/d integrate #2/#2 default; +w1 lock rel/d edit; +w1 opened rel/d edit "
     "#2/#2 default"},
    {State::DeletePending, "delete", "//depot/rel/delete/d - can't delete (already opened for integrate)", ""},
    {State::DeletePending, "revert", "//depot/rel/revert/d#2 - was integrate, reverted",
     "-resolve w1/rel/d from main/d how 18 state 66; -w1 lock rel/d integrate; -w1 opened rel/d integrate #2/#2 "
     "default"},
    {State::DeletePending, "reverta", "//depot/rel/reverta/d#2 - has pending integrations, not reverted", ""},
    {State::DeletePending, "revertk", "//depot/rel/revertk/d#2 - was integrate, cleared",
     "-resolve w1/rel/d from main/d how 18 state 66; -w1 lock rel/d integrate; -w1 opened rel/d integrate #2/#2 "
     "default"},
    {State::DeletePending, "sync", "rel/sync/d - file(s) up-to-date.", ""},
    {State::DeletePending, "syncfirst", "//depot/rel/syncfirst/d#2 - is opened at a later revision - not changed",
     "-w1 has rel/d#2; -w1 opened rel/d integrate #2/#2 default; +w1 has rel/d#1; +w1 opened rel/d integrate #1/#2 "
     "default"},
    {State::DeletePending, "submit",
     "Submitting change 8.\n//w1/rel/submit/d - must resolve //depot/main/submit/d#2\nSubmit failed -- fix problems "
     "above then use 'q9 submit -c 8'.\nMerges still pending -- use 'resolve' to merge files.",
     "-w1 opened rel/d integrate #2/#2 default; +w1 opened rel/d integrate #2/#2 change 8"},
    {State::DeletePending, "resolveam",
     "<w1>/rel/resolveam/d - resolving delete from //depot/main/resolveam/d#2\n//w1/rel/resolveam/d - resolve skipped.",
     ""},
    {State::DeletePending, "resolveat",
     "<w1>/rel/resolveat/d - resolving delete from //depot/main/resolveat/d#2\n//w1/rel/resolveat/d - delete from "
     "//depot/main/resolveat/d",
     "-resolve w1/rel/d from main/d how 18 state 66; -w1 lock rel/d integrate; -w1 opened rel/d integrate #2/#2 "
     "default; +resolve w1/rel/d from main/d how 8 state 130; +w1 lock rel/d delete; +w1 opened rel/d delete #2/#2 "
     "default"},
    {State::DeletePending, "resolveay",
     "<w1>/rel/resolveay/d - resolving delete from //depot/main/resolveay/d#2\n//w1/rel/resolveay/d - ignored "
     "//depot/main/resolveay/d",
     "-resolve w1/rel/d from main/d how 18 state 66; +resolve w1/rel/d from main/d how 18 state 130"},
    {State::DeletePending, "resolven", "<w1>/rel/resolven/d - resolving delete from //depot/main/resolven/d#2", ""},
    {State::DeletePending, "shelve",
     "Change 5 created with 1 open file(s).\nShelving files for change 5.\nintegrate //depot/rel/shelve/d#2\nChange 5 "
     "files shelved.",
     "-w1 opened rel/d integrate #2/#2 default; +5 shelved rel/d integrate #2/#2 change 5 sized timed; +w1 opened "
     "rel/d integrate #2/#2 change 5 sized timed"},
    {State::DeletePending, "unshelve", "rel/unshelve/d - no such file(s).", ""},
    {State::DeletePending, "move", "//depot/rel/move/d - can't move (already opened for integrate)", ""},
    {State::DeletePending, "lock", "//depot/rel/lock/d - locking",
     "-w1 lock rel/d integrate; -w1 opened rel/d integrate #2/#2 default; +w1 lock rel/d integrate locked; +w1 opened "
     "rel/d integrate #2/#2 default locked"},
    {State::MovePending, "add",
     "//depot/rel/add/m - can't add (already opened for integrate)\n//depot/rel/add/m - warning: add of existing file",
     ""},
    {State::MovePending, "edit", "//depot/rel/edit/m#1 - reopened for edit",
     "-w1 lock rel/m integrate; -w1 opened rel/m integrate #1/#1 default; +w1 lock rel/m edit; +w1 opened rel/m edit "
     "#1/#1 default"},
    {State::MovePending, "delete", "//depot/rel/delete/m - can't delete (already opened for integrate)", ""},
    {State::MovePending, "revert", "//depot/rel/revert/m#1 - was integrate, reverted",
     "-resolve w1/rel/m from main/m2 how 6 state 1; -resolve w1/rel/m from rel/m2 how 6 state 256; -w1 lock rel/m "
     "integrate; -w1 opened rel/m integrate #1/#1 default"},
    {State::MovePending, "reverta", "//depot/rel/reverta/m#1 - was integrate, reverted",
     "-resolve w1/rel/m from main/m2 how 6 state 1; -resolve w1/rel/m from rel/m2 how 6 state 256; -w1 lock rel/m "
     "integrate; -w1 opened rel/m integrate #1/#1 default"},
    {State::MovePending, "revertk", "//depot/rel/revertk/m#1 - was integrate, cleared",
     "-resolve w1/rel/m from main/m2 how 6 state 1; -resolve w1/rel/m from rel/m2 how 6 state 256; -w1 lock rel/m "
     "integrate; -w1 opened rel/m integrate #1/#1 default"},
    {State::MovePending, "sync", "rel/sync/m - file(s) up-to-date.", ""},
    {State::MovePending, "syncfirst", "rel/syncfirst/m#1 - file(s) up-to-date.", ""},
    {State::MovePending, "submit",
     "Submitting change 8.\n//w1/rel/submit/m - must resolve //depot/main/submit/m2#1\n//w1/rel/submit/m - must "
     "resolve //depot/rel/submit/m2#1\nSubmit failed -- fix problems above then use 'q9 submit -c 8'.\nMerges still "
     "pending -- use 'resolve' to merge files.",
     "-w1 opened rel/m integrate #1/#1 default; +w1 opened rel/m integrate #1/#1 change 8"},
    {State::MovePending, "resolveam",
     "<w1>/rel/resolveam/m - merging //depot/main/resolveam/m2#1\n//w1/rel/resolveam/m - copy from "
     "//depot/main/resolveam/m2\n<w1>/rel/resolveam/m - resolving move to "
     "//depot/rel/resolveam/m2\n//depot/rel/resolveam/m2 - moved from //depot/rel/resolveam/m",
     "-resolve w1/rel/m from main/m2 how 6 state 1; -resolve w1/rel/m from rel/m2 how 6 state 256; -w1 lock rel/m "
     "integrate; -w1 opened rel/m integrate #1/#1 default; +resolve w1/rel/m2 from main/m2 how 4 state 2; +resolve "
     "w1/rel/m2 from rel/m how 14 state 2; +resolve w1/rel/m2 from rel/m2 how 4 state 512; +w1 lock rel/m move/delete; "
     "+w1 lock rel/m2 move/add; +w1 opened rel/m move/delete #1/#1 default moves rel/m2; +w1 opened rel/m2 move/add "
     "#1/#1 default moves rel/m"},
    {State::MovePending, "resolveat",
     "<w1>/rel/resolveat/m - vs //depot/main/resolveat/m2#1\n<w1>/rel/resolveat/m - resolving move to "
     "//depot/rel/resolveat/m2\n//w1/rel/resolveat/m - copy from //depot/main/resolveat/m2\n//depot/rel/resolveat/m2 - "
     "moved from //depot/rel/resolveat/m",
     "-resolve w1/rel/m from main/m2 how 6 state 1; -resolve w1/rel/m from rel/m2 how 6 state 256; -w1 lock rel/m "
     "integrate; -w1 opened rel/m integrate #1/#1 default; +resolve w1/rel/m2 from main/m2 how 4 state 2; +resolve "
     "w1/rel/m2 from rel/m how 14 state 2; +resolve w1/rel/m2 from rel/m2 how 4 state 512; +w1 lock rel/m move/delete; "
     "+w1 lock rel/m2 move/add; +w1 opened rel/m move/delete #1/#1 default moves rel/m2; +w1 opened rel/m2 move/add "
     "#1/#1 default moves rel/m"},
    {State::MovePending, "resolveay",
     "<w1>/rel/resolveay/m - vs //depot/main/resolveay/m2#1\n<w1>/rel/resolveay/m - resolving move to "
     "//depot/rel/resolveay/m2\n//w1/rel/resolveay/m - ignored //depot/main/resolveay/m2\n//w1/rel/resolveay/m - "
     "ignored //depot/rel/resolveay/m2",
     "-resolve w1/rel/m from main/m2 how 6 state 1; -resolve w1/rel/m from rel/m2 how 6 state 256; +resolve w1/rel/m "
     "from main/m2 how 6 state 2; +resolve w1/rel/m from rel/m2 how 6 state 512"},
    {State::MovePending, "resolven",
     "<w1>/rel/resolven/m - merging //depot/main/resolven/m2#1\n<w1>/rel/resolven/m - resolving move to "
     "//depot/rel/resolven/m2",
     ""},
    {State::MovePending, "shelve",
     "Change 5 created with 1 open file(s).\nShelving files for change 5.\nintegrate //depot/rel/shelve/m#1\nChange 5 "
     "files shelved.",
     "-w1 opened rel/m integrate #1/#1 default; +5 shelved rel/m integrate #1/#1 change 5 sized timed; +w1 opened "
     "rel/m integrate #1/#1 change 5 sized timed"},
    {State::MovePending, "unshelve", "rel/unshelve/m - no such file(s).", ""},
    {State::MovePending, "move", "//depot/rel/move/m - can't move (already opened for integrate)", ""},
    {State::MovePending, "lock", "//depot/rel/lock/m - locking",
     "-w1 lock rel/m integrate; -w1 opened rel/m integrate #1/#1 default; +w1 lock rel/m integrate locked; +w1 opened "
     "rel/m integrate #1/#1 default locked"},
    {State::Resolved, "add",
     "//depot/rel/add/f - can't add (already opened for integrate)\n//depot/rel/add/f - warning: add of existing file",
     ""},
    {State::Resolved, "edit", "//depot/rel/edit/f#1 - reopened for edit",
     "-w1 lock rel/f integrate; -w1 opened rel/f integrate #1/#1 default; +w1 lock rel/f edit; +w1 opened rel/f edit "
     "#1/#1 default"},
    {State::Resolved, "delete", "//depot/rel/delete/f - can't delete (already opened for integrate)", ""},
    {State::Resolved, "revert", "//depot/rel/revert/f#1 - was integrate, reverted",
     "-resolve w1/rel/f from main/f how 4 state 2; -w1 lock rel/f integrate; -w1 opened rel/f integrate #1/#1 default"},
    {State::Resolved, "reverta", "//depot/rel/reverta/f#1 - has pending integrations, not reverted", ""},
    {State::Resolved, "revertk", "//depot/rel/revertk/f#1 - was integrate, cleared",
     "-resolve w1/rel/f from main/f how 4 state 2; -w1 lock rel/f integrate; -w1 opened rel/f integrate #1/#1 default"},
    {State::Resolved, "sync", "rel/sync/f - file(s) up-to-date.", ""},
    {State::Resolved, "syncfirst", "rel/syncfirst/f#1 - file(s) up-to-date.", ""},
    {State::Resolved, "submit",
     "Submitting change 8.\nLocking 1 files ...\nintegrate //depot/rel/submit/f#2\nChange 8 submitted.",
     "-resolve w1/rel/f from main/f how 4 state 2; -w1 has rel/f#1; -w1 lock rel/f integrate; -w1 opened rel/f "
     "integrate #1/#1 default; +rev rel/f#2 integrate; +w1 has rel/f#2"},
    {State::Resolved, "resolveam", "rel/resolveam/f - no file(s) to resolve.", ""},
    {State::Resolved, "resolveat", "rel/resolveat/f - no file(s) to resolve.", ""},
    {State::Resolved, "resolveay", "rel/resolveay/f - no file(s) to resolve.", ""},
    {State::Resolved, "resolven", "rel/resolven/f - no file(s) to resolve.", ""},
    {State::Resolved, "shelve",
     "Change 5 created with 1 open file(s).\nShelving files for change 5.\nintegrate //depot/rel/shelve/f#1\nChange 5 "
     "files shelved.",
     "-w1 opened rel/f integrate #1/#1 default; +5 shelved rel/f integrate #1/#1 change 5 sized timed; +w1 opened "
     "rel/f integrate #1/#1 change 5"},
    {State::Resolved, "unshelve", "//depot/rel/unshelve/f - can't unshelve (already opened for integrate)", ""},
    {State::Resolved, "move", "//depot/rel/move/f - can't move (already opened for integrate)", ""},
    {State::Resolved, "lock", "//depot/rel/lock/f - locking",
     "-w1 lock rel/f integrate; -w1 opened rel/f integrate #1/#1 default; +w1 lock rel/f integrate locked; +w1 opened "
     "rel/f integrate #1/#1 default locked"},
    {State::Resolved, "resolved", "rel/resolved/f - copy from //depot/main/resolved/f#2", ""},
    {State::Moved, "add", "//depot/rel/add/g#1 - currently opened for move/add", ""},
    {State::Moved, "edit", "//depot/rel/edit/g - can't edit (already opened for move/add)", ""},
    {State::Moved, "delete", "//depot/rel/delete/g - can't delete (already opened for move/add)", ""},
    {State::Moved, "revert",
     "//depot/rel/revert/f#1 - was move/delete, reverted\n//depot/rel/revert/g#none - was move/add, deleted",
     "-resolve w1/rel/g from rel/f how 14 state 2; -w1 lock rel/f move/delete; -w1 lock rel/g move/add; -w1 opened "
     "rel/f move/delete #1/#1 default moves rel/g; -w1 opened rel/g move/add #1/#1 default moves rel/f"},
    {State::Moved, "reverta", "//depot/rel/reverta/g#1 - has been moved, not reverted", ""},
    {State::Moved, "revertk",
     "//depot/rel/revertk/f#1 - was move/delete, cleared\n//depot/rel/revertk/g#none - was move/add, cleared",
     "-resolve w1/rel/g from rel/f how 14 state 2; -w1 lock rel/f move/delete; -w1 lock rel/g move/add; -w1 opened "
     "rel/f move/delete #1/#1 default moves rel/g; -w1 opened rel/g move/add #1/#1 default moves rel/f"},
    {State::Moved, "sync", "rel/sync/g - file(s) up-to-date.", ""},
    {State::Moved, "syncfirst", "rel/syncfirst/g#1 - file(s) up-to-date.", ""},
    // A move's moved-to half without its other half is no file to submit:
    // the half counts as neither lockable nor held, and the change it was
    // moved into keeps it.
    {State::Moved, "submit", "Submitting change 8.\nNo files to submit.",
     "-w1 opened rel/g move/add #1/#1 default moves rel/f; +w1 opened rel/g move/add #1/#1 change 8 moves rel/f"},
    {State::Moved, "resolveam", "rel/resolveam/g - no file(s) to resolve.", ""},
    {State::Moved, "resolveat", "rel/resolveat/g - no file(s) to resolve.", ""},
    {State::Moved, "resolveay", "rel/resolveay/g - no file(s) to resolve.", ""},
    {State::Moved, "resolven", "rel/resolven/g - no file(s) to resolve.", ""},
    {State::Moved, "shelve",
     "Change 5 created with 1 open file(s).\nShelving files for change 5.\n//depot/rel/shelve/g - needs fromfile "
     "//depot/rel/shelve/f\nShelve aborted -- fix problems then use 'q9 shelve -c 5'.",
     "-w1 opened rel/g move/add #1/#1 default moves rel/f; +w1 opened rel/g move/add #1/#1 change 5 moves rel/f"},
    {State::Moved, "unshelve", "rel/unshelve/g - no such file(s).", ""},
    {State::Moved, "move", "//depot/rel/move/gmoved#1 - moved from //depot/rel/move/g#1",
     "-resolve w1/rel/g from rel/f how 14 state 2; -w1 lock rel/g move/add; -w1 opened rel/f move/delete #1/#1 default "
     "moves rel/g; -w1 opened rel/g move/add #1/#1 default moves rel/f; +resolve w1/rel/gmoved from rel/f how 14 state "
     "2; +w1 lock rel/gmoved move/add; +w1 opened rel/f move/delete #1/#1 default moves rel/gmoved; +w1 opened "
     "rel/gmoved move/add #1/#1 default moves rel/f"},
    {State::Moved, "lock", "//depot/rel/lock/g - locking",
     "-w1 lock rel/g move/add; -w1 opened rel/g move/add #1/#1 default moves rel/f; +w1 lock rel/g move/add locked; "
     "+w1 opened rel/g move/add #1/#1 default locked moves rel/f"},
    {State::LockedHere, "add",
     "//depot/rel/add/f - can't add (already opened for edit)\n//depot/rel/add/f - warning: add of existing file", ""},
    {State::LockedHere, "edit", "//depot/rel/edit/f#1 - currently opened for edit", ""},
    {State::LockedHere, "delete", "//depot/rel/delete/f - can't delete (already opened for edit)", ""},
    {State::LockedHere, "revert", "//depot/rel/revert/f#1 - was edit, unlocked and reverted",
     "-w1 lock rel/f edit locked; -w1 opened rel/f edit #1/#1 default locked"},
    {State::LockedHere, "reverta", "//depot/rel/reverta/f#1 - was edit, unlocked and reverted",
     "-w1 lock rel/f edit locked; -w1 opened rel/f edit #1/#1 default locked"},
    {State::LockedHere, "revertk", "//depot/rel/revertk/f#1 - was edit, unlocked and cleared",
     "-w1 lock rel/f edit locked; -w1 opened rel/f edit #1/#1 default locked"},
    {State::LockedHere, "sync", "rel/sync/f - file(s) up-to-date.", ""},
    {State::LockedHere, "syncfirst", "rel/syncfirst/f#1 - file(s) up-to-date.", ""},
    {State::LockedHere, "submit", "Submitting change 8.\nedit //depot/rel/submit/f#2\nChange 8 submitted.",
     "-w1 has rel/f#1; -w1 lock rel/f edit locked; -w1 opened rel/f edit #1/#1 default locked; +rev rel/f#2 edit; +w1 "
     "has rel/f#2"},
    {State::LockedHere, "resolveam", "rel/resolveam/f - no file(s) to resolve.", ""},
    {State::LockedHere, "resolveat", "rel/resolveat/f - no file(s) to resolve.", ""},
    {State::LockedHere, "resolveay", "rel/resolveay/f - no file(s) to resolve.", ""},
    {State::LockedHere, "resolven", "rel/resolven/f - no file(s) to resolve.", ""},
    {State::LockedHere, "shelve",
     "Change 5 created with 1 open file(s).\nShelving files for change 5.\nedit //depot/rel/shelve/f#1\nChange 5 files "
     "shelved.",
     "-w1 opened rel/f edit #1/#1 default locked; +5 shelved rel/f edit #1/#1 change 5 sized timed; +w1 opened rel/f "
     "edit #1/#1 change 5 locked sized timed"},
    {State::LockedHere, "unshelve",
     "//depot/rel/unshelve/f#1 - unshelved, opened for edit\n//depot/rel/unshelve/f - must resolve "
     "//depot/rel/unshelve/f@=4 before submitting",
     "+resolve w1/rel/f from 4/depot/rel/f how 6 state 1"},
    {State::LockedHere, "move", "//depot/rel/move/fmoved#1 - moved from //depot/rel/move/f#1",
     "-w1 lock rel/f edit locked; -w1 opened rel/f edit #1/#1 default locked; +resolve w1/rel/fmoved from rel/f how 14 "
     "state 2; +w1 lock rel/f move/delete locked; +w1 lock rel/fmoved move/add locked; +w1 opened rel/f move/delete "
     "#1/#1 default locked moves rel/fmoved; +w1 opened rel/fmoved move/add #1/#1 default locked moves rel/f"},
    {State::LockedHere, "lock", "//depot/rel/lock/f - already locked", ""},
    {State::LockedHere, "unlock", "//depot/rel/unlock/f - unlocking",
     "-w1 lock rel/f edit locked; -w1 opened rel/f edit #1/#1 default locked; +w1 lock rel/f edit; +w1 opened rel/f "
     "edit #1/#1 default"},
    {State::LockedHere, "opened", "//depot/rel/opened/f#1 - edit default change (text) *locked*", ""},
    {State::LockedElsewhere, "add", "//depot/rel/add/f - can't add existing file", ""},
    {State::LockedElsewhere, "edit", "//depot/rel/edit/f#1 - opened for edit\n//depot/rel/edit/f - locked by bob@w2",
     "+w1 lock rel/f edit; +w1 opened rel/f edit #1/#1 default"},
    {State::LockedElsewhere, "delete",
     "//depot/rel/delete/f#1 - opened for delete\n//depot/rel/delete/f - locked by bob@w2",
     "+w1 lock rel/f delete; +w1 opened rel/f delete #1/#1 default"},
    {State::LockedElsewhere, "revert", "rel/revert/f - file(s) not opened on this client.", ""},
    {State::LockedElsewhere, "reverta", "rel/reverta/f - file(s) not opened on this client.", ""},
    {State::LockedElsewhere, "revertk", "rel/revertk/f - file(s) not opened on this client.", ""},
    {State::LockedElsewhere, "sync", "rel/sync/f - file(s) up-to-date.", ""},
    {State::LockedElsewhere, "syncfirst", "rel/syncfirst/f#1 - file(s) up-to-date.", ""},
    {State::LockedElsewhere, "submit", "No files to submit from the default changelist.", ""},
    {State::LockedElsewhere, "resolveam", "rel/resolveam/f - no file(s) to resolve.", ""},
    {State::LockedElsewhere, "resolveat", "rel/resolveat/f - no file(s) to resolve.", ""},
    {State::LockedElsewhere, "resolveay", "rel/resolveay/f - no file(s) to resolve.", ""},
    {State::LockedElsewhere, "resolven", "rel/resolven/f - no file(s) to resolve.", ""},
    {State::LockedElsewhere, "shelve", "No files to shelve from the default changelist.", ""},
    {State::LockedElsewhere, "unshelve",
     "//depot/rel/unshelve/f#1 - unshelved, opened for edit\n//depot/rel/unshelve/f - locked by bob@w2",
     "+w1 lock rel/f edit; +w1 opened rel/f edit #1/#1 default sized timed"},
    {State::LockedElsewhere, "move", "rel/move/f - file(s) not opened on this client.", ""},
    {State::LockedElsewhere, "lock", "rel/lock/f - file(s) not opened on this client.", ""},
    {State::ExclusiveElsewhere, "add", "//depot/rel/add/x - can't add existing file", ""},
    {State::ExclusiveElsewhere, "edit",
     "//depot/rel/edit/x - can't edit exclusive file already opened\n//depot/rel/edit/x - also opened by bob@w2", ""},
    {State::ExclusiveElsewhere, "delete",
     "//depot/rel/delete/x - can't delete exclusive file already opened\n//depot/rel/delete/x - also opened by bob@w2",
     ""},
    {State::ExclusiveElsewhere, "revert", "rel/revert/x - file(s) not opened on this client.", ""},
    {State::ExclusiveElsewhere, "reverta", "rel/reverta/x - file(s) not opened on this client.", ""},
    {State::ExclusiveElsewhere, "revertk", "rel/revertk/x - file(s) not opened on this client.", ""},
    {State::ExclusiveElsewhere, "sync", "rel/sync/x - file(s) up-to-date.", ""},
    {State::ExclusiveElsewhere, "syncfirst", "rel/syncfirst/x#1 - file(s) up-to-date.", ""},
    {State::ExclusiveElsewhere, "submit", "No files to submit from the default changelist.", ""},
    {State::ExclusiveElsewhere, "resolveam", "rel/resolveam/x - no file(s) to resolve.", ""},
    {State::ExclusiveElsewhere, "resolveat", "rel/resolveat/x - no file(s) to resolve.", ""},
    {State::ExclusiveElsewhere, "resolveay", "rel/resolveay/x - no file(s) to resolve.", ""},
    {State::ExclusiveElsewhere, "resolven", "rel/resolven/x - no file(s) to resolve.", ""},
    {State::ExclusiveElsewhere, "shelve", "No files to shelve from the default changelist.", ""},
    {State::ExclusiveElsewhere, "unshelve", "rel/unshelve/x - no such file(s).", ""},
    {State::ExclusiveElsewhere, "move", "rel/move/x - file(s) not opened on this client.", ""},
    {State::ExclusiveElsewhere, "lock", "rel/lock/x - file(s) not opened on this client.", ""},
    {State::ShelvedHere, "add",
     "//depot/rel/add/f - can't add (already opened for edit)\n//depot/rel/add/f - warning: add of existing file", ""},
    {State::ShelvedHere, "edit", "//depot/rel/edit/f#1 - currently opened for edit", ""},
    {State::ShelvedHere, "delete", "//depot/rel/delete/f - can't delete (already opened for edit)", ""},
    {State::ShelvedHere, "revert", "//depot/rel/revert/f#1 - was edit, reverted",
     "-w1 lock rel/f edit; -w1 opened rel/f edit #1/#1 change 8 sized timed"},
    {State::ShelvedHere, "reverta", "", ""},
    {State::ShelvedHere, "revertk", "//depot/rel/revertk/f#1 - was edit, cleared",
     "-w1 lock rel/f edit; -w1 opened rel/f edit #1/#1 change 10 sized timed"},
    {State::ShelvedHere, "sync", "rel/sync/f - file(s) up-to-date.", ""},
    {State::ShelvedHere, "syncfirst", "rel/syncfirst/f#1 - file(s) up-to-date.", ""},
    {State::ShelvedHere, "submit",
     "No files to submit from the default changelist.\nUse 'q9 submit -c 5' to submit file(s) in pending change "
     "5.\nUse 'q9 submit -c 6' to submit file(s) in pending change 6.\nUse 'q9 submit -c 7' to submit file(s) in "
     "pending change 7.\nUse 'q9 submit -c 9' to submit file(s) in pending change 9.\nUse 'q9 submit -c 11' to submit "
     "file(s) in pending change 11.\nUse 'q9 submit -c 12' to submit file(s) in pending change 12.\nUse 'q9 submit -c "
     "13' to submit file(s) in pending change 13.\nUse 'q9 submit -c 14' to submit file(s) in pending change 14.\nUse "
     "'q9 submit -c 15' to submit file(s) in pending change 15.\nUse 'q9 submit -c 16' to submit file(s) in pending "
     "change 16.\nUse 'q9 submit -c 17' to submit file(s) in pending change 17.\nUse 'q9 submit -c 18' to submit "
     "file(s) in pending change 18.\nUse 'q9 submit -c 19' to submit file(s) in pending change 19.\nUse 'q9 submit -c "
     "20' to submit file(s) in pending change 20.\nUse 'q9 submit -c 21' to submit file(s) in pending change 21.\nUse "
     "'q9 submit -c 22' to submit file(s) in pending change 22.\nUse 'q9 submit -c 23' to submit file(s) in pending "
     "change 23.\nUse 'q9 submit -c 24' to submit file(s) in pending change 24.\nUse 'q9 submit -c 25' to submit "
     "file(s) in pending change 25.\nUse 'q9 submit -c 26' to submit file(s) in pending change 26.\nUse 'q9 submit -c "
     "27' to submit file(s) in pending change 27.\nUse 'q9 submit -c 28' to submit file(s) in pending change 28.\nUse "
     "'q9 submit -c 29' to submit file(s) in pending change 29.\nUse 'q9 submit -c 30' to submit file(s) in pending "
     "change 30.\nUse 'q9 submit -c 31' to submit file(s) in pending change 31.\nUse 'q9 submit -c 32' to submit "
     "file(s) in pending change 32.\nUse 'q9 submit -c 33' to submit file(s) in pending change 33.\nUse 'q9 submit -c "
     "34' to submit file(s) in pending change 34.",
     ""},
    {State::ShelvedHere, "resolveam", "rel/resolveam/f - no file(s) to resolve.", ""},
    {State::ShelvedHere, "resolveat", "rel/resolveat/f - no file(s) to resolve.", ""},
    {State::ShelvedHere, "resolveay", "rel/resolveay/f - no file(s) to resolve.", ""},
    {State::ShelvedHere, "resolven", "rel/resolven/f - no file(s) to resolve.", ""},
    {State::ShelvedHere, "shelve", "No files to shelve from the default changelist.", ""},
    {State::ShelvedHere, "unshelve", "//depot/rel/unshelve/f#1 - unshelved, opened for edit", ""},
    {State::ShelvedHere, "move", "//depot/rel/move/fmoved#1 - moved from //depot/rel/move/f#1",
     "-w1 lock rel/f edit; -w1 opened rel/f edit #1/#1 change 11 sized timed; +resolve w1/rel/fmoved from rel/f how 14 "
     "state 2; +w1 lock rel/f move/delete; +w1 lock rel/fmoved move/add; +w1 opened rel/f move/delete #1/#1 change 11 "
     "moves rel/fmoved sized timed; +w1 opened rel/fmoved move/add #1/#1 change 11 moves rel/f"},
    {State::ShelvedHere, "lock", "//depot/rel/lock/f - locking",
     "-w1 lock rel/f edit; -w1 opened rel/f edit #1/#1 change 12 sized timed; +w1 lock rel/f edit locked; +w1 opened "
     "rel/f edit #1/#1 change 12 locked sized timed"},
    {State::ShelvedElsewhere, "add", "//depot/rel/add/f - can't add existing file", ""},
    {State::ShelvedElsewhere, "edit", "//depot/rel/edit/f#1 - opened for edit",
     "+w1 lock rel/f edit; +w1 opened rel/f edit #1/#1 default"},
    {State::ShelvedElsewhere, "delete", "//depot/rel/delete/f#1 - opened for delete",
     "+w1 lock rel/f delete; +w1 opened rel/f delete #1/#1 default"},
    {State::ShelvedElsewhere, "revert", "rel/revert/f - file(s) not opened on this client.", ""},
    {State::ShelvedElsewhere, "reverta", "rel/reverta/f - file(s) not opened on this client.", ""},
    {State::ShelvedElsewhere, "revertk", "rel/revertk/f - file(s) not opened on this client.", ""},
    {State::ShelvedElsewhere, "sync", "rel/sync/f - file(s) up-to-date.", ""},
    {State::ShelvedElsewhere, "syncfirst", "rel/syncfirst/f#1 - file(s) up-to-date.", ""},
    {State::ShelvedElsewhere, "submit", "No files to submit from the default changelist.", ""},
    {State::ShelvedElsewhere, "resolveam", "rel/resolveam/f - no file(s) to resolve.", ""},
    {State::ShelvedElsewhere, "resolveat", "rel/resolveat/f - no file(s) to resolve.", ""},
    {State::ShelvedElsewhere, "resolveay", "rel/resolveay/f - no file(s) to resolve.", ""},
    {State::ShelvedElsewhere, "resolven", "rel/resolven/f - no file(s) to resolve.", ""},
    {State::ShelvedElsewhere, "shelve", "No files to shelve from the default changelist.", ""},
    {State::ShelvedElsewhere, "unshelve", "//depot/rel/unshelve/f#1 - unshelved, opened for edit",
     "+w1 lock rel/f edit; +w1 opened rel/f edit #1/#1 default sized timed"},
    {State::ShelvedElsewhere, "move", "rel/move/f - file(s) not opened on this client.", ""},
    {State::ShelvedElsewhere, "lock", "rel/lock/f - file(s) not opened on this client.", ""},
    {State::Unloaded, "add", "Client w1 has been unloaded, and must be reloaded to be used.", ""},
    {State::Unloaded, "edit", "Client w1 has been unloaded, and must be reloaded to be used.", ""},
    {State::Unloaded, "delete", "Client w1 has been unloaded, and must be reloaded to be used.", ""},
    {State::Unloaded, "revert", "Client w1 has been unloaded, and must be reloaded to be used.", ""},
    {State::Unloaded, "reverta", "Client w1 has been unloaded, and must be reloaded to be used.", ""},
    {State::Unloaded, "revertk", "Client w1 has been unloaded, and must be reloaded to be used.", ""},
    {State::Unloaded, "sync", "Client w1 has been unloaded, and must be reloaded to be used.", ""},
    {State::Unloaded, "syncfirst", "Client w1 has been unloaded, and must be reloaded to be used.", ""},
    {State::Unloaded, "submit", "Client w1 has been unloaded, and must be reloaded to be used.", ""},
    {State::Unloaded, "resolveam", "Client w1 has been unloaded, and must be reloaded to be used.", ""},
    {State::Unloaded, "resolveat", "Client w1 has been unloaded, and must be reloaded to be used.", ""},
    {State::Unloaded, "resolveay", "Client w1 has been unloaded, and must be reloaded to be used.", ""},
    {State::Unloaded, "resolven", "Client w1 has been unloaded, and must be reloaded to be used.", ""},
    {State::Unloaded, "shelve", "Client w1 has been unloaded, and must be reloaded to be used.", ""},
    {State::Unloaded, "unshelve", "Client w1 has been unloaded, and must be reloaded to be used.", ""},
    {State::Unloaded, "move", "Client w1 has been unloaded, and must be reloaded to be used.", ""},
    {State::Unloaded, "lock", "Client w1 has been unloaded, and must be reloaded to be used.", ""},
    {State::Stream, "add",
     "//depot/rel/add/f - can't add (already opened for edit)\n//depot/rel/add/f - warning: add of existing file", ""},
    {State::Stream, "edit", "//depot/rel/edit/f#1 - currently opened for edit", ""},
    {State::Stream, "delete", "//depot/rel/delete/f - can't delete (already opened for edit)", ""},
    {State::Stream, "revert", "//depot/rel/revert/f#1 - was edit, reverted",
     "-w1 lock rel/f edit; -w1 opened rel/f edit #1/#1 default"},
    {State::Stream, "reverta", "//depot/rel/reverta/f#1 - was edit, reverted",
     "-w1 lock rel/f edit; -w1 opened rel/f edit #1/#1 default"},
    {State::Stream, "revertk", "//depot/rel/revertk/f#1 - was edit, cleared",
     "-w1 lock rel/f edit; -w1 opened rel/f edit #1/#1 default"},
    {State::Stream, "sync", "rel/sync/f - file(s) up-to-date.", ""},
    {State::Stream, "syncfirst", "rel/syncfirst/f#1 - file(s) up-to-date.", ""},
    {State::Stream, "submit",
     "Submitting change 8.\nLocking 1 files ...\nedit //depot/rel/submit/f#2\nChange 8 submitted.",
     "-w1 has rel/f#1; -w1 lock rel/f edit; -w1 opened rel/f edit #1/#1 default; +rev rel/f#2 edit; +w1 has rel/f#2"},
    {State::Stream, "resolveam", "rel/resolveam/f - no file(s) to resolve.", ""},
    {State::Stream, "resolveat", "rel/resolveat/f - no file(s) to resolve.", ""},
    {State::Stream, "resolveay", "rel/resolveay/f - no file(s) to resolve.", ""},
    {State::Stream, "resolven", "rel/resolven/f - no file(s) to resolve.", ""},
    {State::Stream, "shelve",
     "Change 5 created with 1 open file(s).\nShelving files for change 5.\nedit //depot/rel/shelve/f#1\nChange 5 files "
     "shelved.",
     "-w1 opened rel/f edit #1/#1 default; +5 shelved rel/f edit #1/#1 change 5 sized timed; +w1 opened rel/f edit "
     "#1/#1 change 5 sized timed"},
    {State::Stream, "unshelve",
     "//depot/rel/unshelve/f#1 - unshelved, opened for edit\n//depot/rel/unshelve/f - must resolve "
     "//depot/rel/unshelve/f@=4 before submitting",
     "+resolve w1/rel/f from 4/depot/rel/f how 6 state 1"},
    {State::Stream, "move", "//depot/rel/move/fmoved#1 - moved from //depot/rel/move/f#1",
     "-w1 lock rel/f edit; -w1 opened rel/f edit #1/#1 default; +resolve w1/rel/fmoved from rel/f how 14 state 2; +w1 "
     "lock rel/f move/delete; +w1 lock rel/fmoved move/add; +w1 opened rel/f move/delete #1/#1 default moves "
     "rel/fmoved; +w1 opened rel/fmoved move/add #1/#1 default moves rel/f"},
    {State::Stream, "lock", "//depot/rel/lock/f - locking",
     "-w1 lock rel/f edit; -w1 opened rel/f edit #1/#1 default; +w1 lock rel/f edit locked; +w1 opened rel/f edit "
     "#1/#1 default locked"},
    {State::Stream, "integrate", "//depot/rel/integrate/f#1 - integrate from //depot/main/integrate/f#2",
     "+resolve w1/rel/b from main/b how 16 state 18; +resolve w1/rel/d from main/d how 18 state 66; +resolve w1/rel/f "
     "from main/f how 6 state 1; +resolve w1/rel/m from main/m2 how 6 state 1; +resolve w1/rel/m from rel/m2 how 6 "
     "state 256; +resolve w1/rel/n from main/n how 2 state 2; +w1 lock rel/b delete; +w1 lock rel/d integrate; +w1 "
     "lock rel/m integrate; +w1 lock rel/n branch; +w1 opened rel/b delete #0/#2 default; +w1 opened rel/d integrate "
     "#2/#2 default; +w1 opened rel/m integrate #1/#1 default; +w1 opened rel/n branch #0/#1 default"},
    {State::Stream, "copy", "Can't copy to target path with files already open.", ""},
    {State::Stream, "opened", "//depot/rel/opened/f#1 - edit default change (text)", ""},
    // A graph workspace: add and delete reopen an edited file, edit keeps
    // it; what graph clients do not have is refused.
    {State::Graph, "add", "//repo/a/add/f - opened for add",
     "-g1 lock a/f edit; -g1 opened a/f edit #0/#0 default sized; +g1 lock a/f add; +g1 opened a/f add #0/#0 default "
     "sized"},
    {State::Graph, "edit", "//repo/a/edit/f - opened for edit", ""},
    {State::Graph, "delete", "//repo/a/delete/f - opened for delete",
     "-g1 lock a/f edit; -g1 opened a/f edit #0/#0 default sized; +g1 lock a/f delete; +g1 opened a/f delete #0/#0 "
     "default sized"},
    {State::Graph, "revert", "//repo/a/revert/f#none - was edit, reverted",
     "-g1 lock a/f edit; -g1 opened a/f edit #0/#0 default sized"},
    {State::Graph, "reverta", "//repo/a/reverta/f#none - was edit, reverted",
     "-g1 lock a/f edit; -g1 opened a/f edit #0/#0 default sized"},
    {State::Graph, "revertk", "Usage: revert [ -n -w -a -c changelist# ] files...\nInvalid option: -k.", ""},
    {State::Graph, "sync",
     "//repo/a/add/f - is opened and not being changed\n//repo/a/add/f - must resolve "
     "8f5de1d4aa5d62afd571d92c45b9c22ef694e348 before submitting\n//repo/a/clean/f - is opened and not being "
     "changed\n//repo/a/clean/f - must resolve 8f5de1d4aa5d62afd571d92c45b9c22ef694e348 before "
     "submitting\n//repo/a/copy/f - is opened and not being changed\n//repo/a/copy/f - must resolve "
     "8f5de1d4aa5d62afd571d92c45b9c22ef694e348 before submitting\n//repo/a/delete/f - is opened for delete -- not "
     "changed\n//repo/a/diff/f - is opened and not being changed\n//repo/a/diff/f - must resolve "
     "8f5de1d4aa5d62afd571d92c45b9c22ef694e348 before submitting\n//repo/a/edit/f - is opened and not being "
     "changed\n//repo/a/edit/f - must resolve 8f5de1d4aa5d62afd571d92c45b9c22ef694e348 before "
     "submitting\n//repo/a/fstat/f - is opened and not being changed\n//repo/a/fstat/f - must resolve "
     "8f5de1d4aa5d62afd571d92c45b9c22ef694e348 before submitting\n//repo/a/integrate/f - is opened and not being "
     "changed\n//repo/a/integrate/f - must resolve 8f5de1d4aa5d62afd571d92c45b9c22ef694e348 before "
     "submitting\n//repo/a/integrate2/f - is opened and not being changed\n//repo/a/integrate2/f - must resolve "
     "8f5de1d4aa5d62afd571d92c45b9c22ef694e348 before submitting\n//repo/a/lock/f - is opened and not being "
     "changed\n//repo/a/lock/f - must resolve 8f5de1d4aa5d62afd571d92c45b9c22ef694e348 before "
     "submitting\n//repo/a/merge/f - is opened and not being changed\n//repo/a/merge/f - must resolve "
     "8f5de1d4aa5d62afd571d92c45b9c22ef694e348 before submitting\n//repo/a/move/f - is opened and not being "
     "changed\n//repo/a/move/f - must resolve 8f5de1d4aa5d62afd571d92c45b9c22ef694e348 before "
     "submitting\n//repo/a/opened/f - is opened and not being changed\n//repo/a/opened/f - must resolve "
     "8f5de1d4aa5d62afd571d92c45b9c22ef694e348 before submitting\n//repo/a/reconcile/f - is opened and not being "
     "changed\n//repo/a/reconcile/f - must resolve 8f5de1d4aa5d62afd571d92c45b9c22ef694e348 before "
     "submitting\n//repo/a/reopen/f - is opened and not being changed\n//repo/a/reopen/f - must resolve "
     "8f5de1d4aa5d62afd571d92c45b9c22ef694e348 before submitting\n//repo/a/reshelve/f - is opened and not being "
     "changed\n//repo/a/reshelve/f - must resolve 8f5de1d4aa5d62afd571d92c45b9c22ef694e348 before "
     "submitting\n//repo/a/resolveam/f - is opened and not being changed\n//repo/a/resolveam/f - must resolve "
     "8f5de1d4aa5d62afd571d92c45b9c22ef694e348 before submitting\n//repo/a/resolveat/f - is opened and not being "
     "changed\n//repo/a/resolveat/f - must resolve 8f5de1d4aa5d62afd571d92c45b9c22ef694e348 before "
     "submitting\n//repo/a/resolveay/f - is opened and not being changed\n//repo/a/resolveay/f - must resolve "
     "8f5de1d4aa5d62afd571d92c45b9c22ef694e348 before submitting\n//repo/a/resolved/f - is opened and not being "
     "changed\n//repo/a/resolved/f - must resolve 8f5de1d4aa5d62afd571d92c45b9c22ef694e348 before "
     "submitting\n//repo/a/resolven/f - is opened and not being changed\n//repo/a/resolven/f - must resolve "
     "8f5de1d4aa5d62afd571d92c45b9c22ef694e348 before submitting\n//repo/a/revertk/f - is opened and not being "
     "changed\n//repo/a/revertk/f - must resolve 8f5de1d4aa5d62afd571d92c45b9c22ef694e348 before "
     "submitting\n//repo/a/shelve/f - is opened and not being changed\n//repo/a/shelve/f - must resolve "
     "8f5de1d4aa5d62afd571d92c45b9c22ef694e348 before submitting\n//repo/a/submit/f - is opened and not being "
     "changed\n//repo/a/submit/f - must resolve 8f5de1d4aa5d62afd571d92c45b9c22ef694e348 before "
     "submitting\n//repo/a/sync/f - is opened and not being changed\n//repo/a/sync/f - must resolve "
     "8f5de1d4aa5d62afd571d92c45b9c22ef694e348 before submitting\n//repo/a/syncfirst/f - is opened and not being "
     "changed\n//repo/a/syncfirst/f - must resolve 8f5de1d4aa5d62afd571d92c45b9c22ef694e348 before "
     "submitting\n//repo/a/unlock/f - is opened and not being changed\n//repo/a/unlock/f - must resolve "
     "8f5de1d4aa5d62afd571d92c45b9c22ef694e348 before submitting\n//repo/a/unshelve/f - is opened and not being "
     "changed\n//repo/a/unshelve/f - must resolve 8f5de1d4aa5d62afd571d92c45b9c22ef694e348 before submitting",
     "+resolve g1/rel/f from a/f how 0 state 1"},
    {State::Graph, "syncfirst", "Unexpected argument syntax - #1", ""},
    // The transfer completes the opened row (size, time) before the
    // submit finds nothing changed.
    {State::Graph, "submit", "Submit failed: no modified repo files - submit empty commit requires '--allow-empty'.",
     "-g1 opened a/f edit #0/#0 default sized; +g1 opened a/f edit #0/#0 default sized timed"},
    {State::Graph, "resolveam", "rel/resolveam/f - no file(s) to resolve.", ""},
    {State::Graph, "resolveat", "rel/resolveat/f - no file(s) to resolve.", ""},
    {State::Graph, "resolveay", "rel/resolveay/f - no file(s) to resolve.", ""},
    {State::Graph, "resolven", "rel/resolven/f - no file(s) to resolve.", ""},
    {State::Graph, "shelve", "This operation is not supported.", ""},
    {State::Graph, "unshelve", "This operation is not supported.", ""},
    {State::Graph, "move", "This operation is not supported.", ""},
    {State::Graph, "lock", "//repo/a/lock/f - locking",
     "-g1 lock a/f edit; -g1 opened a/f edit #0/#0 default sized; +g1 lock a/f edit locked; +g1 opened a/f edit #0/#0 "
     "default locked sized"},
    {State::Graph, "integrate", "'q9 integrate' is not supported when using a graph type client.", ""},
    {State::Graph, "integrate2", "'q9 integrate' is not supported when using a graph type client.", ""},
    {State::Graph, "copy", "'q9 copy' is not supported when using a graph type client.", ""},
    {State::Graph, "merge", "Merge not allowed: workspace has opened files.", ""},
    {State::Graph, "reshelve", "This operation is not supported.", ""},
    {State::Graph, "clean", "'q9 clean' is not supported when using a graph type client.", ""},
    {State::Graph, "opened", "//repo/a/opened/f#none - edit default change (text)", ""},
};

TEST_P(OpenStates, EveryCommandAnswersAndKeepsItsRows) {
    const State state = GetParam();
    // The cells run in the order of Commands and are not wholly independent. The graph row shows
    // it: sync there reports the files still open in all cells, and those of revert and reverta
    // are missing because these two ran before it and closed theirs.
    for (const Command &cmd : commands) {
        const CellPaths p = Paths(cmd);
        const std::string cell = std::string(StateName(state)) + " x " + cmd.name + " (" + Join(cmd.args(p)) + ")";
        // The table is searched to its end without a break, so if a cell were listed twice the
        // later line would count. A null x means that the cell is held to the general rules only.
        const Expect *x = nullptr;
        for (const Expect &e : Expected)
            if (e.state == state && std::string(e.command) == cmd.name) x = &e;
        Outcome o = Cell(cmd, p, x);
        if (x) {
            if (Everyday(cmd.name) ? o.text != x->message : o.text.find(x->message) == std::string::npos)
                o.problems.push_back(std::string("said:\n") + o.text + "\nnot:\n" + x->message);
            // The wording is compared first. The branch after it catches what the wording cannot
            // show: Expected names no rows and changes is empty, yet the full rows differ, for
            // instance in a stored size that was already there.
            if (o.changes != x->rows) o.problems.push_back("changed:\n" + o.changes + "\nnot:\n" + x->rows);
            else if (!*x->rows && o.changed) o.problems.push_back("changed rows the table does not name");
        } else if (Everyday(cmd.name)) {
            // An everyday command without a line in Expected fails here and does not pass
            // unnoticed. The report holds the answer and the changes in the form the table uses,
            // so they can be checked and entered.
            o.problems.push_back("the table gives no answer; it said:\n" + o.text + "\nand changed:\n" + o.changes);
        }
        // ADD_FAILURE does not end the test, so one run reports the problems of all thirty cells.
        // Each report begins with the state, the command and its arguments.
        for (const std::string &why : o.problems) ADD_FAILURE() << cell << ": " << why;
    }
    // Looked at once after the last cell, and over the whole log, so a crash or fatal error during
    // the set-up counts as well. The words are searched for as plain text in three spellings,
    // since find minds the case.
    const std::string log = srv.Log();
    for (const char *bad : {"fatal", "Fatal", "FATAL", "signal"})
        if (log.find(bad) != std::string::npos) ADD_FAILURE() << "the log says \"" << bad << "\":\n" << log;
}

// A state missing from this list compiles but is not run. The last argument makes the names
// readable, such as Table/OpenStates.EveryCommandAnswersAndKeepsItsRows/Edit, so a single row can
// be chosen with a filter.
INSTANTIATE_TEST_SUITE_P(Table, OpenStates,
                         ::testing::Values(State::NotOpened, State::Add, State::Edit, State::Delete,
                                           State::ContentPending, State::BranchPending, State::DeletePending,
                                           State::MovePending, State::Resolved, State::Moved, State::LockedHere,
                                           State::LockedElsewhere, State::ExclusiveElsewhere, State::ShelvedHere,
                                           State::ShelvedElsewhere, State::Unloaded, State::Stream, State::Graph),
                         [](const ::testing::TestParamInfo<State> &i) { return StateName(i.param); });

}   // namespace
