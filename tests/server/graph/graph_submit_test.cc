// submit from a graph workspace through q9d: the commit fetched back into
// real git and judged by it (git fsck --strict, diff-tree, ls-tree, log),
// the refusals, the reopen rules, the triggers around the branch move and
// the race with a push between the transfer and the commit.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/graph/dmrefupdate.h"
#include "kit/errortext.h"
#include "lbr/gitgraph.h"

#include "kit/gitfront.h"
#include "kit/serverproc.h"
#include "kit/tablerows.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabserver.h"
#include "tests/server/graph_workspace_helper.h"

using namespace kit;

namespace {

struct GraphSubmit : GraphWorkspace {
    ScratchDir fetched{"q9gsub"};
    std::string bare;

    void SetUp() override {
        GraphWorkspace::SetUp();
        if (HasFatalFailure()) return;
        pusher.Run("user-grant-permission", {}, {"-p", "write-all", "-u", "tester", "-n", "//repo/a"});
    }
    // The repository fetched into a new bare repository; its path.
    std::string FetchBare() {
        static int n = 0;
        bare = fetched.Path("f" + std::to_string(++n) + ".git");
        std::string why;
        EXPECT_TRUE(front->Fetch("//repo/a", bare, &why)) << why;
        return bare;
    }
    std::string InBare(const std::string &cmd) { return front->GitOut(bare, "git " + cmd); }
    RunResult Submit(const std::vector<std::string> &args, bool tagged = false) {
        return Cmd("user-submit", args, tagged);
    }
    std::string Head() { return git.Out("git rev-parse HEAD"); }
    int Changes() { return (int)Rows<DmrChange>(TBL_CHANGE).size(); }
    // The files opened for edit, each with new content when given.
    void Edit(const std::vector<std::pair<std::string, std::string>> &files) {
        for (const auto &[file, text] : files) {
            RunResult r = Cmd("user-edit", {Local(file)});
            ASSERT_LT(r.WorstSeverity(), 2) << r.Describe();
            if (!text.empty()) { ASSERT_TRUE(WriteFileBytes(Local(file), text)); }
        }
    }
    // The branch as the server has it.
    std::string Branch(const std::string &name = "refs/heads/main") {
        RunResult refs = pusher.Run("user-graph", {{"tag", ""}}, {"show-ref", "-n", "//repo/a"});
        for (const TaggedRecord &t : refs.records)
            if (t.Value("name") == name) return t.Value("sha");
        return "";
    }
    // "change file lock" of each opened row.
    std::string OpenedState() {
        std::string out;
        for (const DmrWorkingG &w : Opened())
            out += std::to_string(w.WOchange) + " " + std::string(w.WOdfile.Text()) + " " +
                   std::to_string(w.WOislocked & 1) + "\n";
        return out;
    }
    // The change form saved with the default change's files; its number.
    int NewChange() {
        RunResult r = Cmd("user-change", {"-o"});
        EXPECT_FALSE(r.forms.empty()) << r.Describe();
        if (r.forms.empty()) return 0;
        std::string text = r.forms[0];
        const size_t at = text.find("<enter description here>");
        if (at != std::string::npos) text.replace(at, 24, "a pending change");
        c.QueueForm(text);
        RunResult saved = Cmd("user-change", {"-i"});
        EXPECT_LT(saved.WorstSeverity(), 2) << saved.Describe();
        const std::vector<DmrChange> rows = Rows<DmrChange>(TBL_CHANGE);
        return rows.empty() ? 0 : rows.back().CHchange;
    }
    // tester no longer super nor an owner, without graph permissions but
    // write-ref on the repository when noWrite names a file it may not
    // write.
    void OnlyGraphPermissions(const char *noWrite) {
        WithRepo([](DmrRepo &r) { r.RPowner.Set("other"); });
        WithDm([](Dm &dm) {
            DmrDomain d;
            Error e;
            ASSERT_TRUE(dm.GetDomain('d', StrRef("repo"), d, 0, &e));
            d.DOowner.Set("other");
            dm.PutDomain(d, 1, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        });
        WithDm([&](Dm &dm) {
            DbLockSet ls(dm.Env());
            DbTable *gt = ls.GetDb(TBL_GRAPHPERM, DbLockSet::WRITE);
            DbTable *pt = ls.GetDb(TBL_PROTECT, DbLockSet::WRITE);
            Error e;
            ASSERT_TRUE(ls.Lock(&e));
            for (DmrGraphPerm &p : TableRows<DmrGraphPerm>(dm, TBL_GRAPHPERM)) gt->Delete(&p, &e);
            for (DmrProtect &p : TableRows<DmrProtect>(dm, TBL_PROTECT)) pt->Delete(&p, &e);
            const struct {
                const char *user, *path;
                int perm;
            } lines[] = {{"other", "//...", 255}, {"tester", "//...", 31}, {"tester", noWrite ? noWrite : "", 16}};
            int seq = 0;
            for (const auto &l : lines) {
                if (!*l.path) continue;
                DmrProtect p;
                p.PRseq = seq++;
                p.PRuser.Set(l.user);
                p.PRhost.Set("*");
                p.PRperm = l.perm;
                p.PRmapflag = seq == 3;
                p.PRdfile.Set(l.path);
                pt->Put(&p, &e);
            }
            if (noWrite) {
                DmrGraphPerm g;
                g.GPname.Set("repo");
                g.GPrepo.Set("//repo/a.git");
                g.GPref.Set("*");
                g.GPtype = 1;
                g.GPuser.Set("tester");
                g.GPperm = 2;
                gt->Put(&g, &e);
            }
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        });
    }
    void WithRepo(const std::function<void(DmrRepo &)> &change) {
        WithDm([&](Dm &dm) {
            DmrRepo r;
            Error e;
            ASSERT_TRUE(dm.GetRepo(StrRef("//repo/a.git"), r, 0, &e)) << ErrorText(e);
            change(r);
            dm.PutRepo(r, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        });
    }
};

TEST_F(GraphSubmit, CommitOfEditAddDeleteIsWhatGitReads) {
    const std::string oldHead = Head();
    ASSERT_TRUE(Cmd("user-edit", {Local("a.txt")}).Released());
    WriteFileBytes(Local("a.txt"), "alpha changed\n");
    WriteFileBytes(Local("run.sh"), "#!/bin/sh\necho hi\n");
    ASSERT_EQ(chmod(Local("run.sh").c_str(), 0755), 0);
    ASSERT_EQ(symlink("a.txt", Local("link").c_str()), 0);
    RunResult add = Cmd("user-add", {Local("run.sh"), Local("link")});
    ASSERT_TRUE(add.Released()) << add.Describe();
    ASSERT_LT(add.WorstSeverity(), 2) << add.Describe();
    RunResult del = Cmd("user-delete", {Local("b.txt")});
    ASSERT_LT(del.WorstSeverity(), 2) << del.Describe();
    pusher.QueueForm("User:\ttester\nEmail:\ttester@example.com\nFullName:\tTest Er\n");
    ASSERT_LT(pusher.Run("user-user", {}, {"-i", "-f"}).WorstSeverity(), 2);

    RunResult s = Submit({"-d", "the graph change"}, true);
    ASSERT_TRUE(s.Released()) << s.Describe();
    ASSERT_LT(s.WorstSeverity(), 2) << s.Describe();
    ASSERT_EQ(s.records.size(), 1u) << s.Describe();
    const std::string commit = s.records[0].Value("submittedCommit");
    EXPECT_FALSE(s.records[0].Value("submittedChange").empty());

    FetchBare();
    EXPECT_EQ(front->Git(bare, "git fsck --strict"), 0);
    EXPECT_EQ(InBare("rev-parse refs/heads/main"), commit);
    EXPECT_EQ(InBare("rev-parse " + commit + "^"), oldHead);
    EXPECT_EQ(InBare("diff-tree -r --no-renames --name-status " + commit + "^ " + commit),
              "M\ta.txt\nD\tb.txt\nA\tlink\nA\trun.sh");
    EXPECT_EQ(InBare("log -1 '--format=%an|%ae|%cn|%ce|%B' " + commit),
              "Test Er|tester@example.com|Test Er|tester@example.com|the graph change\n");
    EXPECT_EQ(InBare("ls-tree " + commit + " run.sh"),
              "100755 blob " + front->GitOut(ws.Dir(), "git hash-object --no-filters " + Local("run.sh")) + "\trun.sh");
    EXPECT_EQ(InBare("ls-tree " + commit + " link").substr(0, 12), "120000 blob ");
    // The link's blob is its target.
    EXPECT_EQ(InBare("cat-file -p " + commit + ":link"), "a.txt");
    EXPECT_EQ(InBare("rev-parse " + commit + ":a.txt"),
              front->GitOut(ws.Dir(), "git hash-object --no-filters " + Local("a.txt")));
    EXPECT_TRUE(Opened().empty());
    EXPECT_EQ(Changes(), 0);

    // The server's own history lists what git does.
    RunResult rl = pusher.Run("user-graph", {{"tag", ""}}, {"rev-list", "-n", "//repo/a", "main"});
    std::string listed;
    for (const TaggedRecord &t : rl.records)
        if (t.Get("commit")) listed += t.Value("commit") + "\n";
    EXPECT_EQ(listed, InBare("log --format=%H main") + "\n") << rl.Describe();
}

// Each refusal, through q9d: its lines, and the branch and the opened
// files as they were (nothing locked).
struct Refusal {
    const char *name;
    std::function<void(GraphSubmit &, int change)> setup;
    std::vector<std::string> lines;   // "%change%" stands for the number
    std::vector<std::string> submit = {};
};

struct GraphSubmitRefusal : GraphSubmit, ::testing::WithParamInterface<Refusal> {};

std::string GitHex(const unsigned char *id) {
    GraphSha s;
    s.Set(id);
    StrBuf out;
    s.Fmt(out);
    return out.Text();
}

std::string WithChange(std::string text, int change) {
    const size_t at = text.find("%change%");
    if (at != std::string::npos) text.replace(at, 8, std::to_string(change));
    return text;
}

TEST_P(GraphSubmitRefusal, RefusesAndLeavesEverything) {
    const Refusal &k = GetParam();
    Edit({{"a.txt", "alpha edited\n"}, {"b.txt", "beta edited\n"}});
    const int change = NewChange();
    ASSERT_GT(change, 0);
    k.setup(*this, change);
    const std::string before = Branch(), opened = OpenedState();

    std::vector<std::string> args = k.submit;
    args.insert(args.end(), {"-c", std::to_string(change)});
    RunResult r = Submit(args);
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(r.WorstSeverity(), 3) << r.Describe();
    for (const std::string &line : k.lines)
        EXPECT_TRUE(r.HasMessage(WithChange(line, change))) << WithChange(line, change) << "\n" << r.AllText();
    EXPECT_EQ(r.Count("client-SendFile"), 0) << r.Describe();
    EXPECT_EQ(Branch(), before);
    EXPECT_EQ(OpenedState(), opened);
    EXPECT_EQ(Changes(), 1);
}

const Refusal kRefusals[] = {
    {"NotSynced",
     [](GraphSubmit &t, int) {
         t.WithDm([](Dm &dm) {
             Error e;
             dm.SetHaveReference(StrRef("//repo/a.git"), StrRef("ws"), nullptr, 1, &e);
         });
     },
     {"Submit failed: Your client includes //repo/a.git, but you are not currently synced to that repo. You must "
      "sync to the head before submitting."}},
    {"BehindTheHead",
     [](GraphSubmit &t, int) {
         t.git.Commit("d/e.txt", "deeper\n", "second");
         ASSERT_TRUE(t.Push());
     },
     {"Submit failed: In //repo/a.git, the head of refs/heads/main is currently"}},
    {"FixesAttached",
     [](GraphSubmit &t, int change) {
         DmrFix f;
         f.FXjob.Set("job000001");
         f.FXchange = change;
         f.FXstatus.Set("closed");
         f.FXclient.Set("ws");
         f.FXuser.Set("tester");
         t.PutRow(TBL_FIX, &f);
         t.PutRow(TBL_FIXREV, &f);
         DmrJob j;
         j.JOjob.Set("job000001");
         j.JOuser.Set("tester");
         t.PutRow(TBL_JOB, &j);
     },
     {"Change %change% has fixes attached, and therefore may not be submitted."}},
    {"LockedByAnother",
     [](GraphSubmit &t, int) {
         DmrLocks l;
         l.LOdfile.Set("//repo/a/b.txt");
         l.LOclient.Set("ws2");
         l.LOuser.Set("other");
         l.LOaction = ActEdit;
         l.LOislocked = 1;
         t.PutRow(TBL_LOCKSG, &l);
     },
     {"//repo/a/b.txt - already locked by other@ws2",
      "Submit failed -- fix problems above then use 'q9 submit -c %change%'.", "File(s) couldn't be locked."}},
    {"Mirrored",
     [](GraphSubmit &t, int) { t.WithRepo([](DmrRepo &r) { r.RPmirror.Set("https://elsewhere/a.git"); }); },
     {"Submit failed: repo '//repo/a' is mirrored and cannot be updated."}},
    {"NoWriteRef",
     [](GraphSubmit &t, int) { t.OnlyGraphPermissions(nullptr); },
     {"User tester does not have write-ref privilege for reference refs/heads/main."}},
    {"WriteRefOnlyOutsideWriteMap",
     [](GraphSubmit &t, int) { t.OnlyGraphPermissions("//repo/a/b.txt"); },
     {"//repo/a/b.txt - no write permission on refs/heads/main reference."}},
    {"NoLfsForBinary",
     [](GraphSubmit &t, int) {
         t.WithRepo([](DmrRepo &r) { r.RPoptions &= ~1; });
         RunResult r = t.Cmd("user-edit", {"-c", "1", t.Local("bin.dat")});
         ASSERT_LT(r.WorstSeverity(), 2) << r.Describe();
     },
     {"Import of LFS objects is disabled for '//repo/a'."}},
};

INSTANTIATE_TEST_SUITE_P(Cases, GraphSubmitRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal> &i) { return std::string(i.param.name); });

TEST_F(GraphSubmit, ChangeWithoutGraphFilesAndUsages) {
    c.QueueForm("Change: new\nClient: ws\nUser: tester\nStatus: new\nDescription:\n\tempty\n");
    ASSERT_LT(Cmd("user-change", {"-i"}).WorstSeverity(), 2);
    const int change = Rows<DmrChange>(TBL_CHANGE).back().CHchange;
    RunResult none = Submit({"-c", std::to_string(change)});
    EXPECT_TRUE(none.HasMessage("None of repos involved by this change are mapped by this client.")) << none.AllText();
    struct Case {
        std::vector<std::string> args;
        const char *usage;
    } cases[] = {
        {{"-c", std::to_string(change), "-d", "x"},
         "Usage: submit [ -r -f option --noretransfer 0 | 1 ] -c changelist#"},
        {{"-c", std::to_string(change), "a.txt"}, "Usage: submit [ -r -f option --noretransfer 0 | 1 ] -c changelist#"},
        {{"a.txt", "b.txt"},
         "Usage: submit [ -i -s -r -f option --noretransfer option ] [ -c changelist# | -e "
         "shelvedChange# | -d description ] [file]"},
    };
    for (const Case &k : cases) {
        RunResult r = Submit(k.args);
        EXPECT_TRUE(r.HasMessage(k.usage)) << k.usage << "\n" << r.AllText();
    }
    // Nothing opened: the default change has nothing to submit.
    RunResult d = Submit({"-d", "nothing"});
    EXPECT_TRUE(d.HasMessage("No files to submit from the default changelist.")) << d.AllText();
}

// Unchanged files without --allow-empty: refused, back in the default
// change unlocked; with it the commit is made on the head.
TEST_F(GraphSubmit, EmptyCommitNeedsAllowEmpty) {
    const std::string head = Head();
    Edit({{"a.txt", ""}});
    RunResult r = Submit({"-d", "nothing new"});
    EXPECT_TRUE(r.HasMessage("Submit failed: no modified repo files - submit empty commit requires '--allow-empty'."))
        << r.AllText();
    EXPECT_EQ(OpenedState(), "0 //repo/a/a.txt 0\n");
    EXPECT_EQ(Branch(), head);
    RunResult ok = Submit({"--allow-empty", "-d", "empty on purpose"}, true);
    ASSERT_LT(ok.WorstSeverity(), 2) << ok.Describe();
    ASSERT_EQ(ok.records.size(), 1u) << ok.Describe();
    const std::string commit = ok.records[0].Value("submittedCommit");
    EXPECT_EQ(Branch(), commit);
    FetchBare();
    EXPECT_EQ(InBare("rev-parse " + commit + "^"), head);
    EXPECT_EQ(InBare("rev-parse " + commit + "^{tree} " + head + "^{tree}").substr(0, 40),
              InBare("rev-parse " + head + "^{tree}"));
    EXPECT_TRUE(Opened().empty());
}

// Which files stay opened (in the default change, unlocked) after the
// commit: a.txt changed, b.txt edited but unchanged.
struct Rule {
    std::vector<std::string> options;
    const char *opened;
};

struct GraphSubmitRules : GraphSubmit, ::testing::WithParamInterface<Rule> {};

TEST_P(GraphSubmitRules, WhatStaysOpened) {
    const Rule &k = GetParam();
    Edit({{"a.txt", "alpha again\n"}, {"b.txt", ""}});
    std::vector<std::string> args = k.options;
    args.insert(args.end(), {"-d", "rules"});
    RunResult r = Submit(args);
    ASSERT_LT(r.WorstSeverity(), 2) << r.Describe();
    EXPECT_EQ(OpenedState(), k.opened);
    EXPECT_EQ(Changes(), 0);
}

INSTANTIATE_TEST_SUITE_P(Options, GraphSubmitRules,
                         ::testing::Values(Rule{{"-f", "submitunchanged"}, ""}, Rule{{"-f", "revertunchanged"}, ""},
                                           Rule{{"-f", "leaveunchanged"}, "0 //repo/a/b.txt 0\n"},
                                           Rule{{"-f", "leaveunchanged+reopen"},
                                                "0 //repo/a/a.txt 0\n0 //repo/a/b.txt 0\n"},
                                           Rule{{"-f", "submitunchanged+reopen"}, "0 //repo/a/a.txt 0\n"},
                                           Rule{{"-r"}, "0 //repo/a/a.txt 0\n"}));

// The lost update: a push lands while the client holds its confirmation;
// the submit then fails with the head-moved line and the push stays.
TEST_F(GraphSubmit, PushBetweenTransferAndCommitWins) {
    const std::string synced = Head();
    Edit({{"a.txt", "alpha mine\n"}});
    std::string pushed;
    c.SetHandler("client-Ack", [&](TestClient &cl, const WireMsg &m) {
        if (Val(m, "handle") == "graph-submit" && pushed.empty()) {
            pushed = git.Commit("d/e.txt", "raced\n", "theirs");
            EXPECT_TRUE(Push());
        }
        return cl.Answer(m, true);
    });
    RunResult r = Submit({"-d", "mine"});
    ASSERT_FALSE(pushed.empty());
    EXPECT_TRUE(r.HasMessage("Submit failed: In //repo/a.git, the head of refs/heads/main is currently " + pushed +
                             ", but your client is currently at " + synced + ". Sync to the head and try again."))
        << r.AllText();
    EXPECT_EQ(Branch(), pushed);
    EXPECT_EQ(OpenedState(), "1 //repo/a/a.txt 1\n");
}

// The branch moves through the reference history; an index id gives
// graph-index rows; each blob sent gets one archive note.
TEST_F(GraphSubmit, HistoryIndexRowsAndArchiveNotes) {
    WithRepo([](DmrRepo &r) { r.RPid = 7; });
    Edit({{"a.txt", "alpha indexed\n"}, {"d/e.txt", "deeper\n"}});
    const size_t before = ReadFileBytes(root.Path("journal")).size();
    RunResult r = Submit({"-d", "indexed"}, true);
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    const std::string commit = r.records[0].Value("submittedCommit");
    std::string hist;
    for (const DmrReferenceHistory &h : Rows<DmrReferenceHistory>(TBL_REFHIST))
        if (GitHex(h.RHref) == commit)
            hist += std::string(h.RHname.Text()) + " " + std::to_string(h.RHaction) + " " + h.RHuser.Text() + "\n";
    EXPECT_EQ(hist, "refs/heads/main 1 tester\n");
    std::string index;
    for (const DmrGraphIndex &g : Rows<DmrGraphIndex>(TBL_GRAPHINDEX))
        if (GitHex(g.GIcommitsha) == commit)
            index += std::to_string(g.GIid) + " " + g.GIname.Text() + " " + GitHex(g.GIblobsha) + "\n";
    EXPECT_EQ(index, "7 /a.txt " + front->GitOut(ws.Dir(), "git hash-object " + Local("a.txt")) + "\n7 /d/e.txt " +
                         front->GitOut(ws.Dir(), "git hash-object " + Local("d/e.txt")) + "\n");
    const std::string journal = ReadFileBytes(root.Path("journal")).substr(before);
    for (const char *file : {"a.txt", "d/e.txt"}) {
        const std::string blob = front->GitOut(ws.Dir(), std::string("git hash-object ") + Local(file));
        const std::string path = "//repo/a.git/objects/" + blob.substr(0, 2) + "/" + blob.substr(2);
        size_t count = 0;
        for (size_t at = journal.find(path); at != std::string::npos; at = journal.find(path, at + 1)) count++;
        EXPECT_EQ(count, 1u) << path << "\n" << journal;
    }
    EXPECT_NE(journal.find("graph-submit"), std::string::npos) << journal;
}

// A first submit to a branch that does not exist yet makes a root commit
// of the submitted files; a branch deleted after the sync gets a commit on
// the workspace's commit, with every file of it.
TEST_F(GraphSubmit, NewBranchAndDeletedBranch) {
    const std::string synced = Head();
    WithDm([](Dm &dm) {
        Error e;
        dm.PutSymbolicReference(StrRef("//repo/a.git"), StrRef("ws"), StrRef("refs/heads/fresh"), &e);
        dm.SetHaveReference(StrRef("//repo/a.git"), StrRef("ws"), nullptr, 1, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    });
    WriteFileBytes(Local("new.txt"), "fresh\n");
    ASSERT_LT(Cmd("user-add", {Local("new.txt")}).WorstSeverity(), 2);
    RunResult r = Submit({"-d", "root"}, true);
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    const std::string first = r.records[0].Value("submittedCommit");
    EXPECT_EQ(Branch("refs/heads/fresh"), first);
    EXPECT_EQ(Branch(), synced);
    FetchBare();
    EXPECT_EQ(front->Git(bare, "git fsck --strict"), 0);
    EXPECT_EQ(InBare("rev-list --parents " + first), first);
    EXPECT_EQ(InBare("ls-tree -r --name-only " + first), "new.txt");
    bool created = false;
    for (const DmrReferenceHistory &h : Rows<DmrReferenceHistory>(TBL_REFHIST))
        created |= GitHex(h.RHref) == first && h.RHaction == 0 && std::string(h.RHname.Text()) == "refs/heads/fresh";
    EXPECT_TRUE(created);

    // Back on main at the synced commit, main deleted behind the workspace.
    WithDm([&](Dm &dm) {
        Error e;
        GraphSha id;
        ASSERT_TRUE(id.FromHex(StrRef(synced.c_str())));
        dm.PutSymbolicReference(StrRef("//repo/a.git"), StrRef("ws"), StrRef("refs/heads/main"), &e);
        dm.SetHaveReference(StrRef("//repo/a.git"), StrRef("ws"), id.bytes, 0, &e);
        RefUpdate gone;
        gone.name.Set("refs/heads/main");
        gone.type = 0;
        gone.flags = RefUpdate::Delete;
        std::vector<RefUpdate *> batch{&gone};
        dm.UpdateReferences(StrRef("//repo/a.git"), StrRef("tester"), batch, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    });
    ASSERT_EQ(Branch(), "");
    Edit({{"a.txt", "alpha after\n"}});
    RunResult d = Submit({"-d", "on the have"}, true);
    ASSERT_EQ(d.records.size(), 1u) << d.Describe();
    const std::string mended = d.records[0].Value("submittedCommit");
    FetchBare();
    EXPECT_EQ(InBare("rev-parse " + mended + "^"), synced);
    EXPECT_EQ(InBare("ls-tree -r --name-only " + mended), "a.txt\nb.txt\nbin.dat\nd/e.txt");
    EXPECT_EQ(InBare("diff-tree -r --name-status " + synced + " " + mended), "M\ta.txt");
}

// The change form sent for editing; its callback saves it and the walk
// goes on from there.
TEST_F(GraphSubmit, EditedFormGoesOnInItsCallback) {
    Edit({{"a.txt", "alpha by form\n"}});
    c.editor = [](const std::string &form) {
        std::string text = form;
        const size_t at = text.find("<enter description here>");
        if (at != std::string::npos) text.replace(at, 24, "written in the form");
        return std::optional<std::string>(text);
    };
    RunResult r = Submit({}, true);
    c.editor = nullptr;
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    FetchBare();
    EXPECT_EQ(InBare("log -1 --format=%s main"), "written in the form");
    EXPECT_EQ(Changes(), 0);
}

// A change over two repositories: a commit in each, the change deleted
// after the second; a failure in the second keeps the first committed and
// the change pending with the second's files.
TEST_F(GraphSubmit, TwoRepositoriesOneCommitEach) {
    GitWork second;
    second.Commit("x.txt", "ex\n", "b first");
    pusher.QueueForm("Repo:\t//repo/b\n\nOwner:\ttester\n\nDescription:\n\tB.\n\nDefaultBranch:\trefs/heads/main\n");
    ASSERT_LT(pusher.Run("user-repo", {}, {"-i"}).WorstSeverity(), 2);
    GitFront::Pack p = front->MakePack(second.GitDir(), "", true);
    ASSERT_TRUE(p.ok);
    RunResult pushed = front->ReceivePack("//repo/b", {"-i", p.pack, "-p", front->PackedRefs(second.GitDir(), "refs")});
    ASSERT_LT(pushed.WorstSeverity(), 3) << pushed.Describe();
    c.QueueForm("Client: ws\nRoot: " + ws.Dir() +
                "\nType: graph\nView:\n\t//repo/a/... //ws/a/...\n\t//repo/b/... //ws/b/...\n");
    ASSERT_TRUE(c.Run("user-client", {}, {"-i"}).HasMessage("Client ws saved."));
    RunResult synced = c.Run("user-sync", {}, {});
    ASSERT_LT(synced.WorstSeverity(), 2) << synced.Describe();
    const std::string bx = ws.Path("b/x.txt");
    ASSERT_EQ(ReadFileBytes(bx), "ex\n");

    auto editBoth = [&](const std::string &text) {
        Edit({{"a.txt", "alpha " + text + "\n"}});
        ASSERT_LT(Cmd("user-edit", {bx}).WorstSeverity(), 2);
        ASSERT_TRUE(WriteFileBytes(bx, "ex " + text + "\n"));
    };
    editBoth("both");
    RunResult r = Submit({"-d", "two repositories"});
    ASSERT_LT(r.WorstSeverity(), 2) << r.Describe();
    int reports = 0;
    for (const ClientMessage &m : r.messages)
        if (m.Text().find(" and submitted.") != std::string::npos) reports++;
    EXPECT_EQ(reports, 2) << r.AllText();
    EXPECT_NE(Branch(), Head());
    EXPECT_EQ(Changes(), 0);
    EXPECT_TRUE(Opened().empty());

    editBoth("again");
    const std::string before = Branch();
    WithDm([](Dm &dm) {
        DmrRepo b;
        Error e;
        ASSERT_TRUE(dm.GetRepo(StrRef("//repo/b.git"), b, 0, &e));
        b.RPmirror.Set("https://elsewhere/b.git");
        dm.PutRepo(b, &e);
    });
    RunResult half = Submit({"-d", "half"});
    EXPECT_TRUE(half.HasMessage("Submit failed: repo '//repo/b' is mirrored and cannot be updated.")) << half.AllText();
    EXPECT_NE(Branch(), before);
    ASSERT_EQ(Changes(), 1);
    const std::string pending = std::to_string(Rows<DmrChange>(TBL_CHANGE)[0].CHchange);
    EXPECT_EQ(OpenedState(), pending + " //repo/b/x.txt 0\n");
}

// A client that says it sent nothing cannot name the blob nor its size:
// the file keeps the blob it had, is unchanged, and its size stays
// unknown.
TEST_F(GraphSubmit, UnsentFileKeepsItsBlob) {
    const std::string head = Head();
    Edit({{"a.txt", "alpha claimed\n"}});
    c.SetHandler("client-SendFile", [](TestClient &cl, const WireMsg &m) {
        return cl.Answer(m, true, {{"status", "same"}, {"sha", std::string(40, 'a')}, {"fileSize", "3"}});
    });
    RunResult r = Submit({"-d", "claimed"});
    EXPECT_TRUE(r.HasMessage("Submit failed: no modified repo files - submit empty commit requires '--allow-empty'."))
        << r.AllText();
    EXPECT_EQ(Branch(), head);
    const std::vector<DmrWorkingG> rows = Opened();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(GitHex(rows[0].WObsha), Blob("a.txt"));
    EXPECT_NE(rows[0].WOsize, 3);
    EXPECT_EQ(rows[0].WOsize, -1);
}

// A pack pushed after this connection read the repository is found by
// the next sync on it, and so is a submitted blob.
TEST_F(GraphSubmit, LaterPacksAndSubmittedBlobsAreRead) {
    git.Commit("d/e.txt", "pushed later\n", "later");
    ASSERT_TRUE(Push());
    RunResult s = c.Run("user-sync", {}, {});
    ASSERT_LT(s.WorstSeverity(), 2) << s.Describe();
    EXPECT_EQ(ReadFileBytes(Local("d/e.txt")), "pushed later\n");
    Edit({{"b.txt", "beta submitted\n"}});
    ASSERT_LT(Submit({"-d", "mine"}).WorstSeverity(), 2);
    ASSERT_EQ(RunShell("rm -f '" + Local("b.txt") + "'"), 0);
    RunResult f = c.Run("user-sync", {}, {"-f", Local("b.txt")});
    ASSERT_LT(f.WorstSeverity(), 2) << f.Describe();
    EXPECT_EQ(ReadFileBytes(Local("b.txt")), "beta submitted\n");
}

// Push triggers as shell scripts that log their variables; flag files in
// the root make a type fail.
struct GraphSubmitTriggers : GraphSubmit {
    void Configure() override {
        GraphSubmit::Configure();
        const std::string script = root.Path("trig.sh");
        ASSERT_TRUE(WriteFileBytes(script, "echo \"$@\" >> '" + root.Path("trig.log") + "'\n[ -e '" + root.Path("") +
                                               "'\"fail-$1\" ] && { echo \"$1 refused\"; exit 1; }\nexit 0\n"));
        const struct {
            const char *name;
            int type;
        } lines[] = {{"start", 27}, {"complete", 28}, {"ref", 29}, {"refdone", 30}};
        int seq = 0;
        for (const auto &l : lines) {
            DmrTrigger t;
            t.TRseq = seq++;
            t.TRname.Set(l.name);
            t.TRtrigger = l.type;
            t.TRdfile.Set("//repo/a/...");
            t.TRaction.Set(
                ("/bin/sh " + script + " " + l.name + " %depotName% %repo% %repoName% %pusher% %reference% %newValue%")
                    .c_str());
            PutRow(TBL_TRIGGER, &t);
        }
    }
    std::string Log() { return ReadFileBytes(root.Path("trig.log")); }
};

TEST_F(GraphSubmitTriggers, BeforeTheMoveRefuseAfterItWarn) {
    const std::string head = Head();
    Edit({{"a.txt", "alpha triggered\n"}});
    for (const char *type : {"start", "ref"}) {
        ASSERT_TRUE(WriteFileBytes(root.Path(std::string("fail-") + type), ""));
        RunResult r = Submit({"-d", "stopped"});
        EXPECT_TRUE(r.HasMessage(std::string(type) + " refused")) << type << r.AllText();
        EXPECT_EQ(r.WorstSeverity(), 3) << r.Describe();
        EXPECT_EQ(Branch(), head) << type;
        EXPECT_EQ(OpenedState().substr(1), " //repo/a/a.txt 1\n") << type;
        ASSERT_EQ(RunShell("rm '" + root.Path(std::string("fail-") + type) + "'"), 0);
        // The workspace is where it was: the next submit goes on from it.
        ClearOpened();
        for (const DmrChange &ch : Rows<DmrChange>(TBL_CHANGE)) {
            RunResult del = Cmd("user-change", {"-d", std::to_string(ch.CHchange)});
            ASSERT_LT(del.WorstSeverity(), 2) << del.Describe();
        }
        Edit({{"a.txt", std::string("alpha ") + type + "\n"}});
    }
    ASSERT_TRUE(WriteFileBytes(root.Path("fail-complete"), ""));
    RunResult r = Submit({"-d", "committed"}, true);
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(r.WorstSeverity(), 2) << r.Describe();
    EXPECT_TRUE(r.HasMessage("complete refused")) << r.AllText();
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    const std::string commit = r.records[0].Value("submittedCommit");
    EXPECT_EQ(Branch(), commit);
    EXPECT_EQ(Changes(), 0);
    EXPECT_TRUE(Opened().empty());
    const std::string vars = " repo //repo/a.git //repo/a tester refs/heads/main " + commit + "\n";
    const std::string log = Log();
    for (const char *type : {"start", "ref", "complete", "refdone"})
        EXPECT_NE(log.find(type + vars), std::string::npos) << type << "\n" << log;
}

// An edge server refuses a graph workspace's submit after the gate,
// before anything of the change is read.
struct GraphSubmitOnEdge : FormServer {
    ClosedPort commitServer;
    ScratchDir ws{"q9gedge"};
    void Configure() override {
        Depot("repo", 7);
        GraphUsers(*this, {"tester"});
        root.Write("server.id", "e1\n");
        DmrServer sv;
        sv.SVid.Set("e1");
        int64_t mask = 0;
        Error e;
        DmvParseServerServices(mask, StrRef("edge-server"), &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        sv.SVservices = mask;
        PutRow(TBL_SERVER, &sv);
        Config("e1", "Q9TARGET", ("127.0.0.1:" + std::to_string(commitServer.Port())).c_str());
        DmrDomain d = kit::WorkspaceRow(
            "gws", {.owner = "tester", .root = ws.Dir(), .serverId = "e1", .options = DmCaller::CLIENT_GRAPH});
        PutRow(TBL_DOMAIN, &d);
    }
};

TEST_F(GraphSubmitOnEdge, Refused) {
    c.SetWorkspace(ws.Dir());
    c.SetVar("client", "gws");
    c.SetVar("enableGraph", "yes");
    RunResult r = c.Run("user-submit", {}, {"-d", "from the edge"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("Cannot submit using a graph client on edge replica.")) << r.AllText();
    EXPECT_TRUE(Rows<DmrChange>(TBL_CHANGE).empty());
}

}   // namespace

// The workspace's own names reach the repository without receive-pack:
// add refuses a name that is no tree entry, and submit judges the whole
// new tree as a push's (names from rows opened past add, links by their
// target). A refusal stores nothing and moves no reference.
struct GraphSubmitNames : GraphSubmit {
    std::set<std::string> Objects() {
        std::set<std::string> out;
        for (const DmrObject &o : Rows<DmrObject>(TBL_OBJECT)) out.insert(GitHex(o.OBsha));
        return out;
    }
    std::string Refs() {
        std::string out;
        for (const DmrReference &r : Rows<DmrReference>(TBL_REF))
            out += std::string(r.RFname.Text()) + " " + GitHex(r.RFref) + "\n";
        return out;
    }
    // A row opened for add whose depot name is given as it stands; the
    // client sends plain.txt for it.
    void OpenedAs(const std::string &depotName) {
        DmrWorkingG w = kit::WorkingRow<DmrWorkingG>("//ws/a/plain.txt", ("//repo/a/" + depotName).c_str(), "ws",
                                                     "tester", 0, ActAdd);
        w.WOrepo.Set("//repo/a.git");
        PutRow(TBL_WORKINGG, &w);
    }
};

TEST_F(GraphSubmitNames, AddRefusesWhatNoTreeMayHold) {
    const struct {
        const char *file, *message;
    } cases[] = {
        {".git/config", "//repo/a/.git/config - '.git' is no file name in a graph repository."},
        {"d/.GiT/hooks", "//repo/a/d/.GiT/hooks - '.GiT' is no file name in a graph repository."},
        {"d/.gIT", "//repo/a/d/.gIT - '.gIT' is no file name in a graph repository."},
        // Refused by the depot's own name rules already.
        {"a\x01"
         "b.txt",
         "Non-printable characters not allowed in"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.file);
        const std::string local = Local(k.file);
        ASSERT_EQ(RunShell("mkdir -p \"$(dirname '" + local + "')\""), 0);
        ASSERT_TRUE(WriteFileBytes(local, "x\n"));
        RunResult r = Cmd("user-add", {local});
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(r.HasMessage(k.message)) << r.AllText();
        EXPECT_TRUE(Opened().empty()) << r.AllText();
    }
    // The same shapes with sound names are opened.
    for (const char *file : {"git/config", "d/.gitx/hooks", "d/x.git"}) {
        const std::string local = Local(file);
        ASSERT_EQ(RunShell("mkdir -p \"$(dirname '" + local + "')\""), 0);
        ASSERT_TRUE(WriteFileBytes(local, "x\n"));
        RunResult r = Cmd("user-add", {local});
        EXPECT_LT(r.WorstSeverity(), 2) << r.Describe();
    }
    EXPECT_EQ(Opened().size(), 3u);
}

TEST_F(GraphSubmitNames, SubmitRefusesHostileTreesAndTakesTheSoundShape) {
    ASSERT_TRUE(WriteFileBytes(Local("plain.txt"), "plain\n"));
    const struct {
        const char *what;
        std::string depotName;   // a row opened past add; empty: a link added
        std::string link;        // the link's target
        std::string message;
    } cases[] = {
        {"dot-git", ".git/config", "", "holds an entry named '.git'"},
        {"dot-git in another case", "s/.GIT", "", "holds an entry named '.GIT'"},
        {"dot", "s/./x.txt", "", "holds an entry named '.'"},
        {"dot-dot", "s/../x.txt", "", "holds an entry named '..'"},
        {"empty", "s//x.txt", "", "holds an entry named ''"},
        {"a newline", "s/a\nb", "", "holds an entry named 'a\\x0ab'"},
        {"a link out of the root", "", "../outside", "Symbolic link 'lnk' of commit"},
        {"a link out of a directory", "", "../../../outside", "Symbolic link 'd/x/lnk' of commit"},
        {"an absolute link", "", "/etc/passwd", "Symbolic link 'lnk' of commit"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        const std::set<std::string> objects = Objects();
        const std::string refs = Refs();
        if (k.depotName.empty()) {
            const std::string lnk = k.message.find("'d/x/lnk'") != std::string::npos ? Local("d/x/lnk") : Local("lnk");
            ASSERT_EQ(RunShell("mkdir -p \"$(dirname '" + lnk + "')\" && ln -sfn '" + k.link + "' '" + lnk + "'"), 0);
            RunResult add = Cmd("user-add", {lnk});
            ASSERT_LT(add.WorstSeverity(), 2) << add.Describe();
        } else {
            OpenedAs(k.depotName);
        }
        RunResult r = Submit({"-d", "hostile"});
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(r.HasMessage(k.message)) << r.AllText();
        EXPECT_EQ(Objects(), objects);
        EXPECT_EQ(Refs(), refs);
        ClearOpened();
        RunShell("rm -rf '" + Local("lnk") + "' '" + Local("d/x") + "'");
    }

    // The sound shape: a directory, a file in it and a link that stays
    // inside.
    const std::string before = Branch();
    ASSERT_EQ(RunShell("mkdir -p '" + Local("s/x") + "' && echo in > '" + Local("s/x/in.txt") +
                       "' && ln -s ../../a.txt '" + Local("s/x/lnk") + "'"),
              0);
    RunResult add = Cmd("user-add", {Local("s/x/in.txt"), Local("s/x/lnk")});
    ASSERT_LT(add.WorstSeverity(), 2) << add.Describe();
    RunResult s = Submit({"-d", "sound"}, true);
    ASSERT_LT(s.WorstSeverity(), 2) << s.Describe();
    ASSERT_EQ(s.records.size(), 1u) << s.Describe();
    const std::string commit = s.records[0].Value("submittedCommit");
    EXPECT_NE(Branch(), before);
    EXPECT_EQ(Branch(), commit);
    FetchBare();
    EXPECT_EQ(front->Git(bare, "git fsck --strict"), 0);
    EXPECT_EQ(InBare("cat-file -p " + commit + ":s/x/lnk"), "../../a.txt");
    EXPECT_EQ(InBare("ls-tree -r --name-only " + commit + " s"), "s/x/in.txt\ns/x/lnk");
}
