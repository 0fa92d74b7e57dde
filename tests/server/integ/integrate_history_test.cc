// Integration histories through q9d: files of forty one-word lines on
// //depot/main, branched to //depot/rel with populate and synced; each
// history changes lines on either side (submitting each change) and
// integrates, and the per-file lines are those the integration rules give.
// One workspace maps both branches.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dmc/integ/dmresolve.h"
#include "kit/errortext.h"
#include "kit/proxyrole.h"
#include "kit/scratch.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/form_helper.h"

using kit::RunResult;

namespace {

std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

struct HistoryServer : FormServer {
    ScratchDir ws{"q9hist"};
    // The changed lines of each workspace file.
    std::map<std::string, std::map<int, std::string>> changed;

    void SetUp() override {
        FormServer::SetUp();
        if (HasFatalFailure()) return;
        c.SetWorkspace(ws.Dir());
        c.SetVar("client", "t-ws");
        c.QueueForm("Client: t-ws\nRoot: " + ws.Dir() + "\nView:\n\t//depot/... //t-ws/...\n");
        RunResult r = c.Run("user-client", {}, {"-i"});
        ASSERT_TRUE(r.Released()) << r.Describe();
        for (const char *f : {"f", "g", "g2", "f2", "f3", "f4"}) Write(std::string("main/") + f, true);
        Ok(c.Run("user-submit", {}, {"-d", "files"}));
        Ok(c.Run("user-populate", {}, {"//depot/main/...", "//depot/rel/..."}));
        Ok(c.Run("user-sync"));
    }

    static std::string Content(const std::map<int, std::string> &lines) {
        std::string out;
        for (int i = 1; i <= 40; i++) {
            auto it = lines.find(i);
            out += (it == lines.end() ? "L" + std::to_string(i) : it->second) + "\n";
        }
        return out;
    }
    void Ok(const RunResult &r) {
        ASSERT_TRUE(r.Released()) << r.Describe();
        ASSERT_LT(r.WorstSeverity(), 2) << r.Describe();
    }
    void Write(const std::string &name, bool add) {
        ShellOutput("mkdir -p $(dirname " + ws.Path(name) + ")");
        chmod(ws.Path(name).c_str(), 0644);
        ws.Write(name, Content(changed[name]));
        if (add) Ok(c.Run("user-add", {}, {name}));
    }
    // "main: L3": the line changes on that side and is submitted.
    void Change(const std::string &name, int line) {
        Ok(c.Run("user-edit", {}, {name}));
        changed[name][line] = name.substr(0, name.find('/')) + std::to_string(line);
        Write(name, false);
        Submit();
    }
    void Submit() {
        RunResult r = c.Run("user-submit", {}, {"-d", "change"});
        ASSERT_TRUE(r.HasMessage("submitted.")) << r.Describe();
    }
    void Copy() {
        Ok(c.Run("user-copy", {}, {"//depot/main/...", "//depot/rel/..."}));
        Submit();
    }
    static std::string Text(const RunResult &r) {
        std::string all;
        for (const kit::ClientMessage &m : r.messages) {
            std::string line = m.Text();
            while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
            all += (all.empty() ? "" : "\n") + line;
        }
        return all;
    }
    std::string Run(const char *func, const std::vector<std::string> &args) {
        RunResult r = c.Run(func, {}, args);
        EXPECT_TRUE(r.Released()) << r.Describe();
        return Text(r);
    }
    std::string PrintBytes(const std::string &rev) {
        RunResult r = c.Run("user-print", {}, {"-q", rev});
        std::string out;
        for (const std::string &t : r.texts) out += t;
        return out;
    }
};

const std::vector<std::string> mainToRel = {"//depot/main/...", "//depot/rel/..."};

std::vector<std::string> With(std::vector<std::string> flags, const std::vector<std::string> &args = mainToRel) {
    flags.insert(flags.end(), args.begin(), args.end());
    return flags;
}

TEST_F(HistoryServer, TwoSourceEditsWantOneContentResolve) {
    Change("main/f", 3);
    Change("main/f", 5);
    EXPECT_EQ(Run("user-integrate", With({"-n"})), "//depot/rel/f#1 - integrate from //depot/main/f#2,#3");
    EXPECT_EQ(Run("user-integrate", With({"-n", "-o", "-Or"})),
              "//depot/rel/f#1 - integrate from //depot/main/f#2,#3 using base //depot/main/f#1\n"
              "must resolve content from //depot/main/f#2,#3 using base //depot/main/f#1");
}

TEST_F(HistoryServer, AfterACopyNothingIsLeftAndOnlyNewChangesFollow) {
    Change("main/f", 3);
    Change("main/f", 5);
    Copy();
    EXPECT_EQ(Run("user-integrate", With({"-n"})), "//depot/main/... - all revision(s) already integrated.");
    // Row 3: an edit on each side after the copy.
    Change("main/f", 7);
    Change("rel/f", 9);
    EXPECT_EQ(Run("user-integrate", With({"-n", "-o"})),
              "//depot/rel/f#3 - integrate from //depot/main/f#4 using base //depot/main/f#3");
    // Row 6: the workspace one revision behind gets the head first.
    Ok(c.Run("user-sync", {}, {"//depot/rel/f#2"}));
    RunResult r = c.Run("user-integrate", {}, mainToRel);
    Ok(r);
    EXPECT_EQ(Text(r), "//depot/rel/f#3 - sync/integrate from //depot/main/f#4");
    EXPECT_EQ(ws.Read("rel/f"), PrintBytes("//depot/rel/f#3"));
}

TEST_F(HistoryServer, TheOtherWayTakesOnlyTheTargetsOwnChange) {
    Change("main/f", 3);
    Change("main/f", 5);
    Copy();
    Change("rel/f", 9);
    EXPECT_EQ(Run("user-integrate", With({"-n"})), "//depot/main/... - all revision(s) already integrated.");
    EXPECT_EQ(Run("user-integrate", With({"-n", "-o"}, {"//depot/rel/...", "//depot/main/..."})),
              "//depot/main/f#3 - integrate from //depot/rel/f#3 using base //depot/rel/f#2");
}

TEST_F(HistoryServer, OneRevisionOfTheSource) {
    Change("main/g", 3);
    Change("main/g", 5);
    EXPECT_EQ(Run("user-integrate", {"-n", "-o", "//depot/main/g#3,#3", "//depot/rel/g"}),
              "//depot/rel/g#1 - integrate from //depot/main/g#3 using base //depot/main/g#2");
}

TEST_F(HistoryServer, AddsAndDeletesOfTheSource) {
    Write("main/h", true);
    Ok(c.Run("user-delete", {}, {"main/f2"}));
    Submit();
    RunResult r = c.Run("user-integrate", {}, mainToRel);
    Ok(r);
    EXPECT_EQ(Text(r),
              "//depot/rel/f2#1 - delete from //depot/main/f2#2\n"
              "//depot/rel/h#1 - branch/sync from //depot/main/h#1");
    EXPECT_EQ(ws.Read("rel/h"), PrintBytes("//depot/main/h#1"));
    EXPECT_FALSE(PathExists(ws.Path("rel/f2")));
}

TEST_F(HistoryServer, ADeleteMeetsAnEditUnderBothRules) {
    // f3: deleted on main, edited on rel.
    Ok(c.Run("user-delete", {}, {"main/f3"}));
    Submit();
    Change("rel/f3", 9);
    // f4: deleted on rel, edited on main.
    Ok(c.Run("user-delete", {}, {"rel/f4"}));
    Submit();
    Change("main/f4", 3);

    std::string f3 = Run("user-integrate", With({"-n", "-Or"}, {"//depot/main/f3", "//depot/rel/f3"}));
    EXPECT_NE(f3.find("//depot/rel/f3#2 - integrate from //depot/main/f3#2"), std::string::npos) << f3;
    EXPECT_NE(f3.find("must resolve delete from //depot/main/f3#2"), std::string::npos) << f3;
    EXPECT_EQ(Run("user-integrate", With({"-n", "-2"}, {"//depot/main/f3", "//depot/rel/f3"})),
              "//depot/rel/f3 - can't delete from //depot/main/f3#2 without -d or -Ds flag");
    EXPECT_NE(Run("user-integrate", With({"-n", "-2", "-Ds"}, {"//depot/main/f3", "//depot/rel/f3"}))
                  .find("delete from //depot/main/f3#2"),
              std::string::npos);

    std::string f4 = Run("user-integrate", With({"-n", "-Or"}, {"//depot/main/f4", "//depot/rel/f4"}));
    EXPECT_NE(f4.find("delete from //depot/main/f4#2"), std::string::npos) << f4;
    EXPECT_NE(f4.find("must resolve branch from //depot/main/f4#2"), std::string::npos) << f4;
    EXPECT_EQ(Run("user-integrate", With({"-n", "-2"}, {"//depot/main/f4", "//depot/rel/f4"})),
              "//depot/rel/f4 - can't branch from //depot/main/f4#2 without -d or -Dt flag");
    // Opened, the branch resolve is recorded.
    Ok(c.Run("user-integrate", {}, {"//depot/main/f4", "//depot/rel/f4"}));
    std::vector<DmrResolve> rs = Rows<DmrResolve>(TBL_RESOLVE);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].RShow, 16);
    EXPECT_EQ(rs[0].RSstate & 0x10, 0x10);
}

TEST_F(HistoryServer, UnrelatedFiles) {
    Write("main/u", true);
    Submit();
    changed["rel/v"][1] = "other";
    Write("rel/v", true);
    Submit();
    const std::vector<std::string> uv = {"//depot/main/u", "//depot/rel/v"};
    EXPECT_EQ(Run("user-integrate", With({"-n", "-o"}, uv)), "//depot/rel/v#1 - integrate from //depot/main/u#1");
    EXPECT_EQ(Run("user-integrate", With({"-n", "-2"}, uv)),
              "//depot/rel/v - can't integrate from //depot/main/u#1 without -i flag");

    kit::TestClient old;
    ASSERT_TRUE(Spawn(old));
    old.ProtocolVars().push_back({"api", "69"});
    old.SetWorkspace(ws.Dir());
    old.SetVar("client", "t-ws");
    RunResult r = old.Run("user-merge", {}, With({"-n"}, uv));
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(Text(r), "//depot/rel/v - can't merge unrelated file //depot/main/u#1");
}

TEST_F(HistoryServer, CopyMakesTheTargetTheSourceAndThenIsUpToDate) {
    Change("main/f", 3);
    Change("main/f", 5);
    Copy();
    Change("main/f", 7);
    Change("rel/f", 9);
    Ok(c.Run("user-copy", {}, mainToRel));
    EXPECT_EQ(ws.Read("rel/f"), PrintBytes("//depot/main/f#4"));
    for (const DmrResolve &r : Rows<DmrResolve>(TBL_RESOLVE)) EXPECT_EQ(r.RSstate & 1, 0) << S(r.RStfile);
    Submit();
    EXPECT_EQ(Run("user-copy", {"-n", "//depot/main/...", "//depot/rel/..."}),
              "//depot/main/... - file(s) up-to-date.");
}

TEST_F(HistoryServer, AMovedSourceFindsTheTargetUnderItsOldName) {
    Ok(c.Run("user-edit", {}, {"main/f2"}));
    Ok(c.Run("user-move", {}, {"main/f2", "main/m"}));
    Submit();
    Change("main/m", 3);
    std::string moved = Run("user-integrate", With({"-n", "-Or"}));
    EXPECT_NE(moved.find("//depot/rel/f2#1 - integrate from //depot/main/m#"), std::string::npos) << moved;
    EXPECT_NE(moved.find("(remapped from //depot/rel/m)"), std::string::npos) << moved;
    // The target is to move where the source went.
    EXPECT_NE(moved.find("must resolve move to //depot/rel/m"), std::string::npos) << moved;
    EXPECT_EQ(Run("user-integrate", With({"-n", "-Di"})),
              "//depot/rel/f2#1 - delete from //depot/main/f2#2\n"
              "//depot/rel/m#1 - branch/sync from //depot/main/m#1,#2");
}

// Engine 2: a branch of revisions #1-#5 owes what the source had after.
TEST_F(HistoryServer, EngineTwoNarrowsToWhatFollowsTheBranch) {
    Write("main/k", true);
    Submit();
    for (int line = 2; line <= 5; line++) Change("main/k", line);
    Ok(c.Run("user-populate", {}, {"//depot/main/k", "//depot/rel/k"}));
    Ok(c.Run("user-sync"));
    for (int line = 6; line <= 8; line++) Change("main/k", line);
    EXPECT_EQ(Run("user-integ", {"-n", "-2", "//depot/main/k", "//depot/rel/k"}),
              "//depot/rel/k#1 - integrate from //depot/main/k#6,#8");
}

// The workspace and the depot decide a file's opening: a file opened
// here gets only a resolve row, a file deleted on both sides is left
// alone, and a virtual branch opens the new file without sending it.
TEST_F(HistoryServer, TheWorkspaceAndTheDepotDecideEachOpening) {
    Change("main/f", 3);
    Ok(c.Run("user-delete", {}, {"main/f2"}));
    Submit();
    Ok(c.Run("user-delete", {}, {"rel/f2"}));
    Submit();
    ws.Write("main/h", Content({}));
    Ok(c.Run("user-add", {}, {"main/h"}));
    Submit();
    Ok(c.Run("user-edit", {}, {"rel/f"}));

    RunResult r = c.Run("user-integrate", {}, {"-v", "//depot/main/...", "//depot/rel/..."});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(Text(r),
              "//depot/rel/f#1 - integrate from //depot/main/f#2\n"
              "//depot/rel/h#1 - branch from //depot/main/h#1")
        << r.Describe();
    // Nothing went to the workspace: rel/f was there already, rel/h is
    // opened without content.
    EXPECT_EQ(r.Count("client-OpenFile"), 0);
    EXPECT_FALSE(PathExists(ws.Path("rel/h")));
    std::map<std::string, std::pair<int, int>> opened;   // action, virtual
    for (const DmrWorking &w : Rows<DmrWorking>(TBL_WORKING)) opened[S(w.WOdfile)] = {w.WOaction, w.WOvirtual};
    EXPECT_EQ(opened,
              (std::map<std::string, std::pair<int, int>>{{"//depot/rel/f", {1, 0}}, {"//depot/rel/h", {3, 1}}}));
    std::vector<std::string> pending;
    for (const DmrResolve &x : Rows<DmrResolve>(TBL_RESOLVE)) pending.push_back(S(x.RStfile) + " " + S(x.RSffile));
    EXPECT_EQ(pending, (std::vector<std::string>{"//t-ws/rel/f //depot/main/f", "//t-ws/rel/h //depot/main/h"}));
}

// The decision's remaining cases, each through the messages of one
// command: its history (built once, on files of its own), the client api
// when it is not the current one, and every line the server sends. All
// run with -n and leave nothing opened, so one history serves its rows.
TEST_F(HistoryServer, EachDecisionCaseHasItsMessage) {
    std::map<std::string, std::function<void()>> histories = {
        // f3 deleted on main after the branch, edited on rel.
        {"source deleted",
         [&] {
             Ok(c.Run("user-delete", {}, {"main/f3"}));
             Submit();
             Change("rel/f3", 9);
         }},
        // f4 deleted on rel, edited on main.
        {"target deleted",
         [&] {
             Ok(c.Run("user-delete", {}, {"rel/f4"}));
             Submit();
             Change("main/f4", 3);
         }},
        // u and v added on their own: no integration joins them.
        {"unrelated",
         [&] {
             Write("main/u", true);
             Submit();
             changed["rel/v"][1] = "other";
             Write("rel/v", true);
             Submit();
         }},
        // rel/g changed, then the workspace set back to the branched #1.
        {"have behind",
         [&] {
             Change("rel/g", 9);
             Change("main/g", 3);
             Ok(c.Run("user-sync", {}, {"//depot/rel/g#1"}));
         }},
        // A spec depot, mapped by the workspace: no file can be opened there.
        {"spec depot",
         [&] {
             c.QueueForm("Depot: spec\nType: spec\nSuffix: .q9s\nMap: spec/...\n");
             Ok(c.Run("user-depot", {}, {"-i"}));
             c.QueueForm("Client: t-ws\nRoot: " + ws.Dir() +
                         "\nView:\n\t//depot/... //t-ws/...\n\t//spec/... //t-ws/spec/...\n");
             Ok(c.Run("user-client", {}, {"-i"}));
         }},
    };
    const std::vector<std::string> f3 = {"//depot/main/f3", "//depot/rel/f3"};
    const std::vector<std::string> f4 = {"//depot/main/f4", "//depot/rel/f4"};
    const std::vector<std::string> uv = {"//depot/main/u", "//depot/rel/v"};
    const std::vector<std::string> g = {"//depot/main/g", "//depot/rel/g"};
    struct Case {
        const char *history;
        int api;   // 0: the current one
        const char *func;
        std::vector<std::string> args;
        std::string want;
    } cases[] = {
        // The source's delete meets the target's edit: the old rules want
        // -Ds; the new ones, -Rd and merge open an integrate that owes a
        // delete resolve.
        {"source deleted", 0, "user-integrate", With({"-n", "-Or"}, f3),
         "//depot/rel/f3#2 - integrate from //depot/main/f3#2\nmust resolve delete from //depot/main/f3#2"},
        {"source deleted", 0, "user-integrate", With({"-n", "-2"}, f3),
         "//depot/rel/f3 - can't delete from //depot/main/f3#2 without -d or -Ds flag"},
        {"source deleted", 0, "user-integrate", With({"-n", "-2", "-Rd", "-Or"}, f3),
         "//depot/rel/f3#2 - integrate from //depot/main/f3#2\nmust resolve delete from //depot/main/f3#2"},
        {"source deleted", 0, "user-merge", With({"-n", "-Or"}, f3),
         "//depot/rel/f3#2 - integrate from //depot/main/f3#2\nmust resolve delete from //depot/main/f3#2"},
        // The target's delete meets the source's edit: the old rules want
        // -Dt; the new ones, -Rb and merge open a delete that owes a branch
        // resolve. The deleted file left the workspace, so there is no have
        // row and the opening is the one that syncs first.
        {"target deleted", 0, "user-integrate", With({"-n", "-Or"}, f4),
         "//depot/rel/f4#2 - sync/delete from //depot/main/f4#2\nmust resolve branch from //depot/main/f4#2"},
        {"target deleted", 0, "user-integrate", With({"-n", "-2"}, f4),
         "//depot/rel/f4 - can't branch from //depot/main/f4#2 without -d or -Dt flag"},
        {"target deleted", 0, "user-integrate", With({"-n", "-2", "-Rb", "-Or"}, f4),
         "//depot/rel/f4#2 - sync/delete from //depot/main/f4#2\nmust resolve branch from //depot/main/f4#2"},
        {"target deleted", 0, "user-merge", With({"-n", "-Or"}, f4),
         "//depot/rel/f4#2 - sync/delete from //depot/main/f4#2\nmust resolve branch from //depot/main/f4#2"},
        // No base: the new rules go on without one, the old want -i, and
        // merge under the old rules words it its own way.
        {"unrelated", 0, "user-integrate", With({"-n", "-o"}, uv), "//depot/rel/v#1 - integrate from //depot/main/u#1"},
        {"unrelated", 0, "user-integrate", With({"-n", "-2"}, uv),
         "//depot/rel/v - can't integrate from //depot/main/u#1 without -i flag"},
        {"unrelated", 69, "user-merge", With({"-n"}, uv),
         "//depot/rel/v - can't merge unrelated file //depot/main/u#1"},
        // A have row behind the head: synced first, unless -h keeps it.
        {"have behind", 0, "user-integrate", With({"-n"}, g), "//depot/rel/g#2 - sync/integrate from //depot/main/g#2"},
        {"have behind", 0, "user-integrate", With({"-n", "-h"}, g),
         "//depot/rel/g#1 - integrate from //depot/main/g#2"},
        {"spec depot",
         0,
         "user-integrate",
         {"-n", "//depot/main/f", "//spec/f"},
         "//spec/f - can only branch into file in a local depot"},
    };
    std::set<std::string> built;
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.history) + ": " + k.func + " " + ::testing::PrintToString(k.args));
        if (built.insert(k.history).second) {
            histories.at(k.history)();
            if (HasFatalFailure()) return;
        }
        kit::TestClient old;
        kit::TestClient &client = k.api ? old : c;
        if (k.api) {
            ASSERT_TRUE(Spawn(old));
            old.ProtocolVars().push_back({"api", std::to_string(k.api)});
            old.SetWorkspace(ws.Dir());
            old.SetVar("client", "t-ws");
        }
        RunResult r = client.Run(k.func, {}, k.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_EQ(Text(r), k.want) << r.Describe();
    }
    EXPECT_TRUE(Rows<DmrWorking>(TBL_WORKING).empty());
}

// --- Resolved and submitted: the recorded how and each file's lines -----

// Each change replaces a line of its own, one unchanged line apart from
// any other, so a file's bytes follow from the set of changes it holds and
// a clean merge is their union.
struct ResolvedHistory : HistoryServer {
    // The target now holds the source's changes too.
    void Takes(const std::string &from, const std::string &to, const std::vector<int> &lines) {
        for (int l : lines) changed[to][l] = changed[from][l];
    }
    void Resolve(const std::vector<std::string> &args, const std::string &line) {
        RunResult r = c.Run("user-resolve", {}, args);
        Ok(r);
        EXPECT_TRUE(r.HasMessage(line)) << r.AllText();
    }
    // The depot's head and the workspace file both hold the model's lines.
    void Holds(const std::string &name) {
        EXPECT_EQ(ws.Read(name), Content(changed[name])) << name;
        EXPECT_EQ(PrintBytes("//depot/" + name), Content(changed[name])) << name;
    }
    void AlreadyIntegrated(const std::vector<std::string> &args, const std::string &arg) {
        EXPECT_EQ(Run("user-integrate", With({"-n"}, args)), arg + " - all revision(s) already integrated.");
    }
};

TEST_F(ResolvedHistory, ACopyThenAMergeOfBothSides) {
    // Row 1: rel unchanged, so theirs is taken whole.
    Change("main/f", 3);
    Change("main/f", 5);
    Ok(c.Run("user-integrate", {}, mainToRel));
    Resolve({"-am", "rel/f"}, "//t-ws/rel/f - copy from //depot/main/f");
    EXPECT_EQ(ws.Read("rel/f"), PrintBytes("//depot/main/f#3"));
    Submit();
    Takes("main/f", "rel/f", {3, 5});
    Holds("rel/f");
    AlreadyIntegrated(mainToRel, "//depot/main/...");
    // Row 3: a change on each side.
    Change("main/f", 7);
    Change("rel/f", 9);
    Ok(c.Run("user-integrate", {}, mainToRel));
    Resolve({"-am", "rel/f"}, "//t-ws/rel/f - merge from //depot/main/f");
    Submit();
    Takes("main/f", "rel/f", {7});
    Holds("rel/f");
    AlreadyIntegrated(mainToRel, "//depot/main/...");
}

TEST_F(ResolvedHistory, AMergeAfterTheWorkspaceWasSyncedBack) {
    // Row 6: row 3 with the target first brought to its head.
    Change("main/f", 3);
    Copy();
    Takes("main/f", "rel/f", {3});
    Change("main/f", 7);
    Change("rel/f", 9);
    Ok(c.Run("user-sync", {}, {"//depot/rel/f#2"}));
    Ok(c.Run("user-integrate", {}, mainToRel));
    Resolve({"-am", "rel/f"}, "//t-ws/rel/f - merge from //depot/main/f");
    Submit();
    Takes("main/f", "rel/f", {7});
    Holds("rel/f");
    AlreadyIntegrated(mainToRel, "//depot/main/...");
}

TEST_F(ResolvedHistory, TheOtherWayTakesTheTargetsOwnChange) {
    // Row 4: after a copy only rel's own change goes back to main.
    Change("main/f", 3);
    Change("main/f", 5);
    Copy();
    Takes("main/f", "rel/f", {3, 5});
    Change("rel/f", 9);
    const std::vector<std::string> relToMain = {"//depot/rel/...", "//depot/main/..."};
    Ok(c.Run("user-integrate", {}, relToMain));
    Resolve({"-am", "main/f"}, "//t-ws/main/f - copy from //depot/rel/f");
    Submit();
    Takes("rel/f", "main/f", {9});
    Holds("main/f");
    AlreadyIntegrated(relToMain, "//depot/rel/...");
}

TEST_F(ResolvedHistory, ACherryPickLeavesTheEarlierChangeOwed) {
    // Row 5: only #3 (L5) is taken.
    Change("main/g", 3);
    Change("main/g", 5);
    Ok(c.Run("user-integrate", {}, {"//depot/main/g#3,#3", "//depot/rel/g"}));
    Resolve({"-am", "rel/g"}, "//t-ws/rel/g - merge from //depot/main/g");
    Submit();
    Takes("main/g", "rel/g", {5});
    Holds("rel/g");
    EXPECT_EQ(Run("user-integrate", With({"-n"})), "//depot/rel/g#2 - integrate from //depot/main/g#2,#3");
    EXPECT_EQ(Run("user-integrate", With({"-n", "-Rs"})), "//depot/rel/g#2 - integrate from //depot/main/g#2");
    EXPECT_EQ(Run("user-integrate", With({"-n", "-o"})),
              "//depot/rel/g#2 - integrate from //depot/main/g#2,#3 using base //depot/rel/g#2");
    Ok(c.Run("user-integrate", {}, mainToRel));
    // The base is rel's own merge result, so theirs is taken whole.
    Resolve({"-am", "rel/g"}, "//t-ws/rel/g - copy from //depot/main/g");
    Submit();
    Takes("main/g", "rel/g", {3});
    Holds("rel/g");
    AlreadyIntegrated(mainToRel, "//depot/main/...");
}

TEST_F(ResolvedHistory, AnIgnoredChangeStaysOutForGood) {
    Change("main/g2", 3);
    Ok(c.Run("user-integrate", {}, mainToRel));
    Resolve({"-ay", "rel/g2"}, "//t-ws/rel/g2 - ignored //depot/main/g2");
    Submit();
    AlreadyIntegrated(mainToRel, "//depot/main/...");
    Change("main/g2", 5);
    EXPECT_EQ(Run("user-integrate", With({"-n"})), "//depot/rel/g2#2 - integrate from //depot/main/g2#3");
    Ok(c.Run("user-integrate", {}, mainToRel));
    Resolve({"-am", "rel/g2"}, "//t-ws/rel/g2 - merge from //depot/main/g2");
    Submit();
    Takes("main/g2", "rel/g2", {5});
    Holds("rel/g2");
    AlreadyIntegrated(mainToRel, "//depot/main/...");
}

TEST_F(ResolvedHistory, UnrelatedFilesAreSkippedByAMergeAndCopiedByTheirs) {
    // Row 11: no base; both differ.
    Write("main/u", true);
    Submit();
    changed["rel/v"][1] = "other";
    Write("rel/v", true);
    Submit();
    const std::vector<std::string> uv = {"//depot/main/u", "//depot/rel/v"};
    Ok(c.Run("user-integrate", {}, uv));
    Resolve({"-am", "rel/v"}, "//t-ws/rel/v - resolve skipped.");
    Resolve({"-at", "rel/v"}, "//t-ws/rel/v - copy from //depot/main/u");
    Submit();
    changed["rel/v"] = changed["main/u"];
    Holds("rel/v");
    AlreadyIntegrated(uv, "//depot/main/u");
}

TEST_F(ResolvedHistory, DeleteAndBranchResolvesChangeTheWorkspaceThenRecord) {
    // Row 9: f3 deleted on main, edited on rel; row 10: f4 deleted on rel,
    // edited on main.
    Ok(c.Run("user-delete", {}, {"main/f3"}));
    Submit();
    Change("rel/f3", 9);
    Ok(c.Run("user-delete", {}, {"rel/f4"}));
    Submit();
    Change("main/f4", 3);
    const std::vector<std::string> f3 = {"//depot/main/f3", "//depot/rel/f3"};
    const std::vector<std::string> f4 = {"//depot/main/f4", "//depot/rel/f4"};

    // Yours keeps f3 and leaves f4 deleted.
    Ok(c.Run("user-integrate", {}, f3));
    Ok(c.Run("user-integrate", {}, f4));
    RunResult r = c.Run("user-resolve", {}, {"-ay", "-Adb", "rel/f3", "rel/f4"});
    Ok(r);
    EXPECT_TRUE(PathExists(ws.Path("rel/f3")));
    EXPECT_FALSE(PathExists(ws.Path("rel/f4")));
    Ok(c.Run("user-revert", {}, {"//depot/rel/..."}));

    // Theirs deletes f3 and delivers main's f4.
    Ok(c.Run("user-integrate", {}, f3));
    Ok(c.Run("user-integrate", {}, f4));
    r = c.Run("user-resolve", {}, {"-at", "-Adb", "rel/f3", "rel/f4"});
    Ok(r);
    EXPECT_TRUE(r.HasMessage("//t-ws/rel/f3 - delete from //depot/main/f3")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//t-ws/rel/f4 - branch from //depot/main/f4")) << r.AllText();
    EXPECT_FALSE(PathExists(ws.Path("rel/f3")));
    EXPECT_EQ(ws.Read("rel/f4"), PrintBytes("//depot/main/f4#2"));
    r = c.Run("user-resolve", {}, {"-am", "rel/f3", "rel/f4"});
    Submit();
    Takes("main/f4", "rel/f4", {3});
    Holds("rel/f4");
    EXPECT_NE(Run("user-files", {"//depot/rel/f3"}).find("delete change"), std::string::npos);
    AlreadyIntegrated(f4, "//depot/main/f4");
}

// -ay answers every action kind with yours: rows 9, 10 and 12 at once
// keep rel's f3, leave rel's f4 deleted and rel's f2 where it is.
TEST_F(ResolvedHistory, YoursConfirmsEachActionKindAsYours) {
    Ok(c.Run("user-delete", {}, {"main/f3"}));
    Submit();
    Change("rel/f3", 9);
    Ok(c.Run("user-delete", {}, {"rel/f4"}));
    Submit();
    Change("main/f4", 3);
    Ok(c.Run("user-edit", {}, {"main/f2"}));
    Ok(c.Run("user-move", {}, {"main/f2", "main/m"}));
    Submit();
    Ok(c.Run("user-integrate", {}, mainToRel));
    // The move's record as a re-resolve leaves it, with a how of its own:
    // yours records it as ignored all the same.
    for (DmrResolve x : Rows<DmrResolve>(TBL_RESOLVE)) {
        if (!(x.RSstate & ResolveKind::Pending(ResolveKind::Move))) continue;
        x.RShow = HowMovedFrom;
        PutRow(TBL_RESOLVE, &x);
    }
    RunResult r = c.Run("user-resolve", {}, {"-ay", "-Adbm", "//t-ws/rel/..."});
    Ok(r);
    std::map<std::string, std::string> answers;   // step -> answer
    for (const WireMsg &m : r.received)
        if (m.func == "client-Ack" && m.Get("rUserResult")) answers[Val(m, "confirm2")] = Val(m, "rUserResult");
    EXPECT_EQ(answers, (std::map<std::string, std::string>{{"server-ResolvedBranch", "rOptYours"},
                                                           {"server-ResolvedDelete", "rOptYours"},
                                                           {"server-ResolvedMove", "rOptYours"}}))
        << r.Describe();
    EXPECT_TRUE(PathExists(ws.Path("rel/f3")));
    EXPECT_FALSE(PathExists(ws.Path("rel/f4")));
    EXPECT_TRUE(PathExists(ws.Path("rel/f2")));
    EXPECT_FALSE(PathExists(ws.Path("rel/m")));
    int moves = 0;
    for (const DmrResolve &x : Rows<DmrResolve>(TBL_RESOLVE)) {
        EXPECT_EQ(x.RSstate & (ResolveKind::Pending(ResolveKind::Branch) | ResolveKind::Pending(ResolveKind::Delete) |
                               ResolveKind::Pending(ResolveKind::Move)),
                  0)
            << S(x.RStfile);
        if (!(x.RSstate & ResolveKind::Done(ResolveKind::Move))) continue;
        moves++;
        EXPECT_EQ(S(x.RStfile), "//t-ws/rel/f2");
        EXPECT_EQ(x.RShow, 6);
    }
    EXPECT_EQ(moves, 1);
}

// Forged answers to row 12's move resolve, each refused with nothing
// written: the second step without its first, the index of a row not
// offered; and a returned answer naming another path moves the file only
// where the server offered.
TEST_F(ResolvedHistory, ForgedAnswersToAMoveResolveWriteNothing) {
    Ok(c.Run("user-edit", {}, {"main/f2"}));
    Ok(c.Run("user-move", {}, {"main/f2", "main/m"}));
    Submit();
    Change("main/m", 3);
    Ok(c.Run("user-integrate", {}, mainToRel));
    auto dump = [&]() {
        std::string out;
        for (const DmrWorking &w : Rows<DmrWorking>(TBL_WORKING))
            out += S(w.WOcfile) + " " + S(w.WOdfile) + " " + std::to_string(w.WOaction) + "\n";
        for (const DmrResolve &x : Rows<DmrResolve>(TBL_RESOLVE))
            if (x.RSstate & 0x300)
                out += S(x.RStfile) + " " + S(x.RSffile) + " " + std::to_string(x.RShow) + " " +
                       std::to_string(x.RSstate) + "\n";
        return out;
    };
    const std::string before = dump();
    struct Case {
        const char *name;
        std::function<void(WireVars &)> forge;
        const char *refusal;
    } cases[] = {
        {"done without its first step",
         [](WireVars &v) {
             for (auto &[name, value] : v)
                 if (name == "confirm2" && value == "server-ResolvedMove") value = "server-ResolvedMoveDone";
         },
         "was not asked for"},
        {"a row not offered", [](WireVars &v) { kit::TestClient::Put(v, "index", "7"); }, "No such key '7'."},
    };
    for (const Case &k : cases) {
        c.SetHandler("client-Ack", [&](kit::TestClient &cl, const WireMsg &m) {
            WireVars v = kit::TestClient::Echo(m);
            k.forge(v);
            return cl.Send(Val(m, "confirm"), v);
        });
        RunResult r = c.Run("user-resolve", {}, {"-am", "rel/f2"});
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(r.HasMessage(k.refusal)) << k.name << "\n" << r.AllText();
        EXPECT_EQ(dump(), before) << k.name;
        EXPECT_TRUE(PathExists(ws.Path("rel/f2"))) << k.name;
        EXPECT_FALSE(PathExists(ws.Path("rel/m"))) << k.name;
    }
    // A returned answer that names another path.
    int forged = 0;
    c.SetHandler("client-Ack", [&](kit::TestClient &cl, const WireMsg &m) {
        WireVars v = kit::TestClient::Echo(m);
        for (auto &[name, value] : v)
            if (name == "depotPath" || name == "depotFile" || name == "rActionTheirs") {
                value = "//depot/rel/f";
                forged++;
            }
        return cl.Send(Val(m, "confirm"), v);
    });
    RunResult r = c.Run("user-resolve", {}, {"-am", "rel/f2"});
    Ok(r);
    EXPECT_TRUE(r.HasMessage("//depot/rel/m - moved from //depot/rel/f2")) << r.AllText();
    // The move's own record has no content: the client moves an edit.
    const WireMsg *move = r.Find("client-MoveFile");
    ASSERT_NE(move, nullptr) << r.Describe();
    EXPECT_EQ(Val(*move, "action"), "edit");
    EXPECT_EQ(move->Get("force"), nullptr) << r.Describe();
    EXPECT_FALSE(PathExists(ws.Path("rel/f2")));
    EXPECT_EQ(Run("user-opened", {"//depot/rel/f"}).find("//depot/rel/f#"), std::string::npos);
    EXPECT_GT(forged, 0);
}

// Row 10 behind a caching proxy: theirs for f4's branch resolve is
// delivered by the proxy, and both the delivery and the acknowledgement
// that follows it name the step that records the branch.
TEST_F(ResolvedHistory, ABranchResolveBehindAProxyIsDeliveredByTheProxy) {
    Ok(c.Run("user-delete", {}, {"rel/f4"}));
    Submit();
    Change("main/f4", 3);
    Ok(c.Run("user-integrate", {}, {"//depot/main/f4", "//depot/rel/f4"}));
    kit::TestClient pc;
    ASSERT_TRUE(Spawn(pc));
    kit::ProxyRole proxy(pc);
    pc.SetWorkspace(ws.Dir());
    pc.SetVar("client", "t-ws");
    RunResult r = pc.Run("user-resolve", {}, {"-at", "rel/f4"});
    Ok(r);
    ASSERT_EQ(proxy.deliveries.size(), 1u) << r.Describe();
    EXPECT_EQ(Val(proxy.deliveries[0], "confirm2"), "server-ResolvedBranchDone");
    // The acknowledgement after the delivery asks for the second step.
    const WireMsg *ack = nullptr;
    bool delivered = false;
    for (const WireMsg &m : r.received) {
        if (m.func == "px-DeliverFile") delivered = true;
        else if (delivered && m.func == "client-Ack" && !ack) ack = &m;
    }
    ASSERT_TRUE(ack) << r.Describe();
    EXPECT_EQ(Val(*ack, "confirm2"), "server-ResolvedBranchDone");
    EXPECT_TRUE(r.HasMessage("//t-ws/rel/f4 - branch from //depot/main/f4")) << r.AllText();
    EXPECT_EQ(ws.Read("rel/f4"), PrintBytes("//depot/main/f4#2"));
    Submit();
    Takes("main/f4", "rel/f4", {3});
    Holds("rel/f4");
}

// Row 12: the source moved and then changed; the target follows the move
// and takes the change. A confirmation with a changed new row writes
// nothing.
TEST_F(ResolvedHistory, AMoveResolveFollowsTheSourcesNewName) {
    Ok(c.Run("user-edit", {}, {"main/f2"}));
    Ok(c.Run("user-move", {}, {"main/f2", "main/m"}));
    Submit();
    changed["main/m"] = changed["main/f2"];
    Change("main/m", 3);
    Change("rel/f2", 9);
    Ok(c.Run("user-integrate", {}, mainToRel));

    // A client that edits the new row it echoes is refused: the move stays
    // pending and nothing moves.
    auto dump = [&]() {
        std::string out;
        for (const DmrWorking &w : Rows<DmrWorking>(TBL_WORKING))
            out += S(w.WOcfile) + " " + S(w.WOdfile) + " " + std::to_string(w.WOaction) + "\n";
        for (const DmrResolve &x : Rows<DmrResolve>(TBL_RESOLVE))
            if (x.RSstate & 0x300)
                out += S(x.RStfile) + " " + std::to_string(x.RShow) + " " + std::to_string(x.RSstate) + "\n";
        return out;
    };
    const std::string before = dump();
    c.SetHandler("client-MoveFile", [](kit::TestClient &tc, const WireMsg &m) {
        WireMsg forged = m;
        for (auto &[name, value] : forged.vars)
            if (name == "workRec2" && !value.empty()) value[value.size() / 2] ^= 1;
        return kit::TestClient::DefaultHandler("client-MoveFile")(tc, forged);
    });
    RunResult forged = c.Run("user-resolve", {}, {"-am", "rel/f2"});
    EXPECT_EQ(dump(), before) << forged.AllText();
    EXPECT_TRUE(forged.HasMessage("was not asked for by this command.")) << forged.AllText();
    c.SetHandler("client-MoveFile", kit::TestClient::DefaultHandler("client-MoveFile"));
    Ok(c.Run("user-revert", {}, {"//depot/rel/..."}));
    ShellOutput("rm -f " + ws.Path("rel/m"));
    c.Run("user-sync", {}, {"-f", "//depot/rel/..."});

    Ok(c.Run("user-integrate", {}, mainToRel));
    RunResult r = c.Run("user-resolve", {}, {"-am", "rel/f2"});
    Ok(r);
    EXPECT_TRUE(r.HasMessage("//depot/rel/m - moved from //depot/rel/f2")) << r.AllText();
    // The move's own record has no content: the client moves an edit.
    const WireMsg *move = r.Find("client-MoveFile");
    ASSERT_NE(move, nullptr) << r.Describe();
    EXPECT_EQ(Val(*move, "action"), "edit");
    EXPECT_EQ(move->Get("force"), nullptr) << r.Describe();
    EXPECT_FALSE(PathExists(ws.Path("rel/f2")));
    Submit();
    changed["rel/m"] = changed["rel/f2"];
    Takes("main/m", "rel/m", {3});
    Holds("rel/m");
    EXPECT_NE(Run("user-files", {"//depot/rel/f2"}).find("move/delete"), std::string::npos);
    EXPECT_NE(Run("user-files", {"//depot/rel/m"}).find("move/add"), std::string::npos);
    AlreadyIntegrated(mainToRel, "//depot/main/...");
}

// A file opened here whose head another workspace moved: the sync's
// record holds the content and the move, follows the move to the new
// file, and the client takes the move as a forced sync of the new name.
TEST_F(ResolvedHistory, AMoveResolveWithContentIsAForcedSync) {
    Ok(c.Run("user-edit", {}, {"main/f2"}));
    changed["main/f2"][5] = "mine5";
    Write("main/f2", false);
    ScratchDir ows("q9hist2");
    kit::TestClient other;
    ASSERT_TRUE(Spawn(other));
    other.SetWorkspace(ows.Dir());
    other.SetVar("client", "t-ws2");
    other.QueueForm("Client: t-ws2\nRoot: " + ows.Dir() + "\nView:\n\t//depot/... //t-ws2/...\n");
    Ok(other.Run("user-client", {}, {"-i"}));
    Ok(other.Run("user-sync"));
    Ok(other.Run("user-edit", {}, {"main/f2"}));
    Ok(other.Run("user-move", {}, {"main/f2", "main/m"}));
    ASSERT_TRUE(other.Run("user-submit", {}, {"-d", "moved"}).HasMessage("submitted."));

    Ok(c.Run("user-sync"));
    // One record for both, from the file the head moved into.
    std::vector<std::string> records;
    for (const DmrResolve &x : Rows<DmrResolve>(TBL_RESOLVE))
        if (S(x.RStfile) == "//t-ws/main/f2") records.push_back(S(x.RSffile) + " " + std::to_string(x.RSstate & 0x101));
    ASSERT_EQ(records, (std::vector<std::string>{"//depot/main/m 257"}));
    RunResult r = c.Run("user-resolve", {}, {"-am", "main/f2"});
    Ok(r);
    const WireMsg *move = r.Find("client-MoveFile");
    ASSERT_NE(move, nullptr) << r.Describe();
    EXPECT_EQ(Val(*move, "action"), "sync");
    EXPECT_NE(move->Get("force"), nullptr) << r.Describe();
    EXPECT_FALSE(PathExists(ws.Path("main/f2")));
    EXPECT_EQ(ws.Read("main/m"), Content(changed["main/f2"]));
    std::vector<std::string> opened;
    for (const DmrWorking &w : Rows<DmrWorking>(TBL_WORKING))
        if (S(w.WOclient) == "t-ws") opened.push_back(S(w.WOdfile) + " " + std::to_string(w.WOaction));
    EXPECT_EQ(opened, (std::vector<std::string>{"//depot/main/m 1"}));
}

// With file character sets on, the move's tagged outcome carries the
// character set the file was opened with.
struct CharsetHistory : ResolvedHistory {
    void Configure() override {
        const std::string out = ShellOutput(kit::DefaultServerProgram() + " -r " + root.Dir() + " -xi 2>&1");
        ASSERT_NE(out.find("Server switched to Unicode mode."), std::string::npos) << out;
        Config("any", "server.filecharset", "1");
    }
    void SetUp() override {
        c.SetVar("unicode", "");
        c.SetVar("charset", "1");
        ResolvedHistory::SetUp();
    }
    // A utf8 file moved on main and changed on rel, integrated: rel/u is
    // opened with a move to resolve; charset is its character set.
    int charset = -1;
    void IntegrateAMovedUtf8File() {
        Write("main/u", false);
        Ok(c.Run("user-add", {}, {"-t", "utf8", "main/u"}));
        Submit();
        Ok(c.Run("user-populate", {}, {"//depot/main/u", "//depot/rel/u"}));
        Ok(c.Run("user-sync"));
        Ok(c.Run("user-edit", {}, {"main/u"}));
        Ok(c.Run("user-move", {}, {"main/u", "main/m"}));
        Submit();
        Change("rel/u", 9);
        Ok(c.Run("user-integrate", {}, mainToRel));
        for (const DmrWorking &w : Rows<DmrWorking>(TBL_WORKING))
            if (S(w.WOdfile) == "//depot/rel/u") charset = (w.WOstatus >> 24) & 0x7f;
        ASSERT_GE(charset, 1);
    }
};

TEST_F(CharsetHistory, AMoveResolveReportsTheCharset) {
    ASSERT_NO_FATAL_FAILURE(IntegrateAMovedUtf8File());
    RunResult r = c.Run("user-resolve", {{"tag", ""}}, {"-am", "rel/u"});
    Ok(r);
    const kit::TaggedRecord *moved = nullptr;
    for (const kit::TaggedRecord &t : r.records)
        if (t.Value("depotFile") == "//depot/rel/m" && t.Get("fromFile")) moved = &t;
    ASSERT_NE(moved, nullptr) << r.Describe();
    EXPECT_EQ(moved->Value("fromFile"), "//depot/rel/u");
    EXPECT_EQ(moved->Value("action"), "move/add");
    EXPECT_EQ(moved->Value("charset"), std::to_string(charset));
    EXPECT_EQ(moved->Get("how"), nullptr);
}

// A client of protocol level 69 is told the modified file's new name's
// type, permissions and character set after the move; below level 79 a
// utf8 file's type goes out as text ("000": text, local line ends).
TEST_F(CharsetHistory, AnOldClientsModifiedFileIsChmoddedAfterTheMove) {
    ASSERT_NO_FATAL_FAILURE(IntegrateAMovedUtf8File());
    for (DmrWorking w : Rows<DmrWorking>(TBL_WORKING)) {
        if (S(w.WOdfile) != "//depot/rel/u") continue;
        w.WOtampered = 1;
        PutRow(TBL_WORKING, &w);
    }
    kit::TestClient old;
    ASSERT_TRUE(Spawn(old));
    old.SetLevel(69);
    old.ProtocolVars().emplace_back("api", "82");
    old.SetWorkspace(ws.Dir());
    old.SetVar("client", "t-ws");
    old.SetVar("unicode", "");
    old.SetVar("charset", "1");
    RunResult r = old.Run("user-resolve", {}, {"-am", "-Am", "rel/u"});
    Ok(r);
    EXPECT_TRUE(r.HasMessage("//depot/rel/m - moved from //depot/rel/u")) << r.AllText();
    const WireMsg *chmod = r.Find("client-ChmodFile");
    ASSERT_NE(chmod, nullptr) << r.Describe();
    EXPECT_EQ(Val(*chmod, "path"), ws.Path("rel/m"));
    EXPECT_EQ(Val(*chmod, "charset"), std::to_string(charset));
    EXPECT_EQ(Val(*chmod, "type"), "000") << r.Describe();
}

// The action dialogue answered as a user types: theirs for f4's branch
// delivers main's file, yours for f3's delete keeps it, skip leaves a
// kind pending.
TEST_F(ResolvedHistory, InteractiveAnswersToTheActionDialogue) {
    Ok(c.Run("user-delete", {}, {"main/f3"}));
    Submit();
    Change("rel/f3", 9);
    Ok(c.Run("user-delete", {}, {"rel/f4"}));
    Submit();
    Change("main/f4", 3);
    Ok(c.Run("user-integrate", {}, {"//depot/main/f3", "//depot/rel/f3"}));
    Ok(c.Run("user-integrate", {}, {"//depot/main/f4", "//depot/rel/f4"}));
    c.QueueAnswer("s");
    RunResult skipped = c.Run("user-resolve", {}, {"rel/f4"});
    Ok(skipped);
    EXPECT_EQ(skipped.Count("client-ActionResolve"), 1) << skipped.Describe();
    EXPECT_FALSE(PathExists(ws.Path("rel/f4")));
    c.QueueAnswer("at");
    c.QueueAnswer("ay");
    RunResult r = c.Run("user-resolve", {}, {"rel/f4", "rel/f3"});
    Ok(r);
    EXPECT_TRUE(r.HasMessage("//t-ws/rel/f4 - branch from //depot/main/f4")) << r.AllText();
    EXPECT_EQ(ws.Read("rel/f4"), PrintBytes("//depot/main/f4#2"));
    EXPECT_TRUE(PathExists(ws.Path("rel/f3")));
    for (const DmrResolve &x : Rows<DmrResolve>(TBL_RESOLVE))
        EXPECT_EQ(x.RSstate & ResolveKind::AllPending, 0) << S(x.RStfile);
}

// A client that skips to the second step, for a delete it never chose or
// a branch it never took, records nothing.
TEST_F(ResolvedHistory, ASecondStepWithoutItsFirstRecordsNothing) {
    Ok(c.Run("user-delete", {}, {"main/f3"}));
    Submit();
    Change("rel/f3", 9);
    Ok(c.Run("user-delete", {}, {"rel/f4"}));
    Submit();
    Change("main/f4", 3);
    Ok(c.Run("user-integrate", {}, {"//depot/main/f3", "//depot/rel/f3"}));
    Ok(c.Run("user-integrate", {}, {"//depot/main/f4", "//depot/rel/f4"}));
    auto dump = [&]() {
        std::string out;
        for (const DmrResolve &r : Rows<DmrResolve>(TBL_RESOLVE))
            out += S(r.RStfile) + " " + std::to_string(r.RShow) + " " + std::to_string(r.RSstate) + "\n";
        for (const DmrWorking &w : Rows<DmrWorking>(TBL_WORKING))
            out += S(w.WOcfile) + " " + std::to_string(w.WOaction) + " " + std::to_string(w.WOtype) + "\n";
        return out;
    };
    const std::string before = dump();
    c.SetHandler("client-Ack", [](kit::TestClient &cl, const WireMsg &m) {
        WireVars v = kit::TestClient::Echo(m);
        const std::string step = Val(m, "confirm2");
        kit::TestClient::Put(v, "confirm2", step + "Done");
        return cl.Send(Val(m, "confirm"), v);
    });
    RunResult r = c.Run("user-resolve", {}, {"-at", "-Adb", "rel/f3", "rel/f4"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("was not asked for")) << r.AllText();
    EXPECT_EQ(dump(), before);
    EXPECT_TRUE(PathExists(ws.Path("rel/f3")));
    EXPECT_FALSE(PathExists(ws.Path("rel/f4")));
}

}   // namespace
