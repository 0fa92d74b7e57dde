// reconcile, clean and status through q9d and the test client, which
// answers from a real workspace directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dmc/files/dmreconcile.h"
#include "kit/reconcileside.h"
#include "kit/scratch.h"
#include "tests/server/open_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

struct ReconcileTest : OpenTest {
    // Files submitted as change 1 and synced: the workspace as the have
    // list says it is.
    void Submitted(const std::vector<std::pair<std::string, std::string>> &files) {
        std::vector<std::string> names;
        for (const auto &[name, text] : files) {
            ws.Write(name, text);
            names.push_back(name);
        }
        RunResult r = c.Run("user-add", {}, names);
        ASSERT_TRUE(r.Released()) << r.Describe();
        r = c.Run("user-submit", {}, {"-d", "start"});
        ASSERT_TRUE(r.Released()) << r.Describe();
        ASSERT_LT(r.WorstSeverity(), 2) << r.AllText();
    }
    void Edit(const std::string &name, const std::string &text) {
        chmod(ws.Path(name).c_str(), 0644);
        ws.Write(name, text);
    }
    std::string Read(const std::string &name) {
        std::ifstream in(ws.Path(name), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool Exists(const std::string &name) { return access(ws.Path(name).c_str(), F_OK) == 0; }
    // The workspace's files and contents, and the tables a command may
    // change: equal before and after a preview.
    std::string State() {
        std::string out = ShellOutput("cd " + ws.Dir() + " && find . -type f | sort | xargs -r md5sum");
        for (const DmrWorking &w : Working()) out += S(w.WOcfile) + " " + std::to_string(w.WOaction) + "\n";
        for (const DmrHave &h : Rows<DmrHave>(TBL_HAVE)) out += S(h.HAcfile) + " #" + std::to_string(h.HArev) + "\n";
        for (const DmrLocks &l : Locks()) out += S(l.LOdfile) + " " + S(l.LOclient) + "\n";
        return out;
    }
    std::string Printed(const std::string &depotFile) {
        RunResult p = c.Run("user-print", {}, {"-q", depotFile});
        std::string out;
        for (const std::string &t : p.texts) out += t;
        return out + p.binary;
    }
    void Protect(const std::string &lines) {
        c.QueueForm("Protections:\n" + lines);
        ASSERT_TRUE(c.Run("user-protect", {}, {"-i"}).HasMessage("Protections saved."));
    }
};

// The whole road through a real workspace: the client is asked about each
// have-list file with its revision's digest, then walks for new files; the
// outcome is opened, and a submit stores exactly the workspace's bytes.
TEST_F(ReconcileTest, OpensEditsDeletesAndAddsAndSubmitsTheWorkspace) {
    Submitted({{"edited.txt", "one\n"}, {"gone.txt", "two\n"}, {"same.txt", "three\n"}});
    Edit("edited.txt", "one changed\n");
    unlink(ws.Path("gone.txt").c_str());
    ws.Write("new.txt", "four\n");
    RunResult r = c.Run("user-reconcile", {}, {});
    ASSERT_TRUE(r.Released()) << r.Describe();

    // The digest the client compares with is the revision's content.
    const WireMsg *ask = nullptr;
    for (int i = 0; (ask = r.Find("client-ReconcileEdit", i)); i++)
        if (Val(*ask, "path") == ws.Path("edited.txt")) break;
    ASSERT_NE(ask, nullptr) << r.Describe();
    RunResult p = c.Run("user-print", {}, {"-q", "//depot/edited.txt#1"});
    std::string printed;
    for (const std::string &t : p.texts) printed += t;
    printed += p.binary;
    ASSERT_EQ(printed, "one\n");
    std::ofstream(root.Path("printed")) << printed;
    std::string md5 = ShellOutput("openssl dgst -md5 -r " + root.Path("printed") + " | cut -c1-32 | tr a-f A-F");
    EXPECT_EQ(Val(*ask, "digest") + "\n", md5);
    EXPECT_EQ(Val(*ask, "do"), "all");

    // The order of the conversation.
    std::vector<std::string> order;
    for (const std::string &f : r.Funcs())
        if (f == "client-ReconcileEdit" || f == "client-ReconcileAdd") order.push_back(f);
    for (const WireMsg &m : r.sent)
        if (m.func.rfind("server-Reconcile", 0) == 0) order.push_back(m.func);
    EXPECT_EQ(std::count(order.begin(), order.end(), "server-ReconcileFile"), 3);
    EXPECT_EQ(std::count(order.begin(), order.end(), "server-ReconcileAdds"), 1);
    const WireMsg *walk = r.Find("client-ReconcileAdd");
    ASSERT_NE(walk, nullptr);
    EXPECT_EQ(Val(*walk, "dir"), ws.Dir());
    EXPECT_EQ(Val(*walk, "mapTable0"), ws.Path("..."));
    EXPECT_EQ(Val(*walk, "confirm"), "server-ReconcileAdds");

    EXPECT_TRUE(r.HasMessage("//depot/edited.txt#1 - opened for edit")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/gone.txt#1 - opened for delete")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/new.txt#1 - opened for add")) << r.AllText();
    EXPECT_FALSE(r.HasMessage("same.txt")) << r.AllText();
    std::vector<DmrWorking> w = Working();
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(Find(Working(), "//t-ws/edited.txt")->WOaction, 1);
    EXPECT_EQ(Find(Working(), "//t-ws/gone.txt")->WOaction, 2);
    EXPECT_EQ(Find(Working(), "//t-ws/new.txt")->WOaction, 0);

    // Nothing left to do.
    r = c.Run("user-reconcile", {}, {});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("No file(s) to reconcile.")) << r.AllText();

    r = c.Run("user-submit", {}, {"-d", "reconciled"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_LT(r.WorstSeverity(), 2) << r.AllText();
    EXPECT_EQ(ShellOutput("co -q -p " + root.Path("depot/edited.txt,v") + " 2>/dev/null"), Read("edited.txt"));
    EXPECT_EQ(ShellOutput("co -q -p " + root.Path("depot/new.txt,v") + " 2>/dev/null"), Read("new.txt"));
    r = c.Run("user-files", {}, {"//depot/gone.txt"});
    EXPECT_TRUE(r.HasMessage("//depot/gone.txt#2 - delete change")) << r.AllText();
}

// clean makes the workspace what the have list says; -n only tells.
TEST_F(ReconcileTest, CleanRefreshesAndDeletesAndPreviewChangesNothing) {
    Submitted({{"changed.txt", "a\n"}, {"missing.txt", "b\n"}, {"kept.txt", "c\n"}});
    Edit("changed.txt", "a local edit\n");
    unlink(ws.Path("missing.txt").c_str());
    ws.Write("unknown.txt", "x\n");
    const std::string before = State();
    RunResult r = c.Run("user-clean", {}, {"-n"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/changed.txt#1 - refreshing " + ws.Path("changed.txt"))) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/missing.txt#1 - refreshing " + ws.Path("missing.txt"))) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/unknown.txt#none - deleted as " + ws.Path("unknown.txt"))) << r.AllText();
    EXPECT_FALSE(r.HasMessage("kept.txt")) << r.AllText();
    EXPECT_EQ(State(), before);

    r = c.Run("user-clean", {}, {});
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_LT(r.WorstSeverity(), 2) << r.AllText();
    EXPECT_EQ(Read("changed.txt"), Printed("//depot/changed.txt"));
    EXPECT_EQ(Read("missing.txt"), Printed("//depot/missing.txt"));
    EXPECT_EQ(Read("kept.txt"), "c\n");
    EXPECT_FALSE(Exists("unknown.txt"));
    EXPECT_TRUE(Working().empty());
    r = c.Run("user-clean", {}, {});
    EXPECT_TRUE(r.HasMessage("No file(s) to reconcile.")) << r.AllText();
}

// A new file where the client may not open one is deleted by clean all
// the same; reconcile refuses it.
TEST_F(ReconcileTest, CleanDeletesNewFilesTheChangeViewRefuses) {
    c.QueueForm("Client: t-ws\nRoot: " + ws.Dir() +
                "\nView:\n\t//depot/... //t-ws/...\nChangeView:\n\t//depot/cv/...@1\n");
    ASSERT_TRUE(c.Run("user-client", {}, {"-i"}).Released());
    mkdir(ws.Path("cv").c_str(), 0755);
    ws.Write("cv/new.txt", "n\n");
    RunResult r = c.Run("user-reconcile", {}, {"cv/..."});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//t-ws/cv/new.txt - can't add file that is restricted by client's ChangeView mapping"))
        << r.AllText();
    EXPECT_TRUE(Working().empty());
    r = c.Run("user-clean", {}, {"cv/..."});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/cv/new.txt#none - deleted as " + ws.Path("cv/new.txt"))) << r.AllText();
    EXPECT_FALSE(Exists("cv/new.txt"));
}

// status shows opened files and what reconcile would do, with paths
// relative to the current directory, and opens nothing unless -A.
TEST_F(ReconcileTest, StatusListsAndPreviewsAndOpensOnlyWithA) {
    mkdir(ws.Path("sub").c_str(), 0755);
    Submitted({{"sub/open.txt", "o\n"}, {"sub/changed.txt", "c\n"}});
    ASSERT_TRUE(c.Run("user-edit", {}, {"sub/open.txt"}).Released());
    Edit("sub/changed.txt", "c2\n");
    ws.Write("sub/new.txt", "n\n");
    c.SetVar("cwd", ws.Path("sub"));
    const std::string before = State();
    RunResult r = c.Run("user-status", {}, {});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("open.txt - submit change default to edit //depot/sub/open.txt#1")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("changed.txt - reconcile to edit //depot/sub/changed.txt#1")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("new.txt - reconcile to add //depot/sub/new.txt#1")) << r.AllText();
    EXPECT_EQ(State(), before);

    // -s: a directory the depot knows nothing of is one entry, never opened.
    mkdir(ws.Path("sub/fresh").c_str(), 0755);
    ws.Write("sub/fresh/a.txt", "a\n");
    ws.Write("sub/fresh/b.txt", "b\n");
    r = c.Run("user-status", {}, {"-s"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("fresh/... - reconcile to add //depot/sub/fresh/...")) << r.AllText();
    EXPECT_FALSE(r.HasMessage("fresh/a.txt")) << r.AllText();
    EXPECT_EQ(r.Count("client-CheckFile"), 0);
    // Tagged, the entry has no working revision.
    c.SetVar("tag", "");
    r = c.Run("user-status", {}, {"-s"});
    c.UnsetVar("tag");
    ASSERT_TRUE(r.Released()) << r.Describe();
    const kit::TaggedRecord *entry = nullptr;
    for (const kit::TaggedRecord &t : r.records)
        if (t.Value("depotFile") == "//depot/sub/fresh/...") entry = &t;
    ASSERT_NE(entry, nullptr) << r.Describe();
    EXPECT_EQ(entry->Value("workRev"), "none");
    EXPECT_EQ(entry->Value("localFile"), "fresh/...");
    EXPECT_EQ(entry->Value("action"), "add");
    EXPECT_EQ(Working().size(), 1u);

    r = c.Run("user-status", {}, {"-A"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("changed.txt#1 - opened for edit")) << r.AllText();
    EXPECT_EQ(Find(Working(), "//t-ws/sub/changed.txt")->WOaction, 1);
    EXPECT_EQ(Find(Working(), "//t-ws/sub/new.txt")->WOaction, 0);
    EXPECT_EQ(Find(Working(), "//t-ws/sub/fresh/a.txt")->WOaction, 0);
    EXPECT_EQ(Working().size(), 5u);
}

// -k: a workspace file that equals a depot revision goes onto the have
// list as that revision.
TEST_F(ReconcileTest, KeepTakesMatchingRevisionsOntoTheHaveList) {
    Submitted({{"k.txt", "kept bytes\n"}});
    ASSERT_TRUE(c.Run("user-sync", {}, {"k.txt#0"}).Released());
    ASSERT_FALSE(Exists("k.txt"));
    ws.Write("k.txt", "kept bytes\n");
    ws.Write("other.txt", "no such revision\n");
    RunResult r = c.Run("user-reconcile", {}, {"-k"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    const WireMsg *walk = r.Find("client-ReconcileAdd");
    ASSERT_NE(walk, nullptr) << r.Describe();
    EXPECT_NE(walk->Get("sendDigest"), nullptr);
    EXPECT_TRUE(r.HasMessage("//depot/k.txt#1 - added as " + ws.Path("k.txt"))) << r.AllText();
    EXPECT_FALSE(r.HasMessage("other.txt")) << r.AllText();
    bool took = false;
    for (const WireMsg &m : r.sent) took = took || m.func == "dm-TookFile";
    EXPECT_TRUE(took) << r.Describe();
    r = c.Run("user-have", {}, {});
    EXPECT_TRUE(r.HasMessage("//depot/k.txt#1 - " + ws.Path("k.txt"))) << r.AllText();
    EXPECT_EQ(Read("k.txt"), Printed("//depot/k.txt"));
    EXPECT_TRUE(Working().empty());
}

// What is refused before any table is read, and what a file's own state
// refuses.
TEST_F(ReconcileTest, Refusals) {
    struct Case {
        const char *func;
        std::vector<std::string> args;
        const char *text;
    } cases[] = {
        {"user-reconcile", {"-k", "-e"}, "Usage: reconcile -k [ -l -n ] [files...]"},
        {"user-reconcile", {"-k", "-f"}, "Usage: reconcile -k [ -l -n ] [files...]"},
        {"user-reconcile", {"-k", "-w"}, "Usage: reconcile -k [ -l -n ] [files...]"},
        {"user-reconcile", {"-k", "-c", "1"}, "Usage: reconcile -k [ -l -n ] [files...]"},
        {"user-status", {"-k", "-m"}, "Usage: status -k [files...]"},
        {"user-status", {"-k", "-s"}, "Usage: status -k [files...]"},
        {"user-status", {"-A", "-s"}, "Usage: status [ -c changelist# ] [ -A | [ -a -e -d ] | [ -s ] ]"},
        {"user-status", {"-s", "-e"}, "Usage: status [ -c changelist# ] [ -A | [ -a -e -d ] | [ -s ] ]"},
        {"user-clean", {"-k"}, "Usage: clean [ -a -d -e -I -l -n ] [ files... ]"},
        {"user-reconcile", {"-x"}, "Usage: reconcile [ -c changelist# ]"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.func) + " " + k.args[0] + " " + k.args.back());
        RunResult r = c.Run(k.func, {}, k.args);
        EXPECT_TRUE(r.HasMessage(k.text)) << r.AllText();
        EXPECT_EQ(r.Count("client-ReconcileEdit") + r.Count("client-ReconcileAdd"), 0);
    }

    ws.Write("a@b.txt", "w\n");
    RunResult r = c.Run("user-reconcile", {}, {"a@b.txt"});
    EXPECT_TRUE(r.HasMessage("a@b.txt - can't reconcile filename with wildcards [@#%*]. Use -f to force reconcile."))
        << r.AllText();
    r = c.Run("user-reconcile", {}, {"-f", "a@b.txt"});
    EXPECT_TRUE(r.HasMessage("//depot/a%40b.txt#1 - opened for add")) << r.AllText();

    // A have row of a local depot without its revision.
    PutHave("t-ws", "ghost.txt", 1);
    r = c.Run("user-reconcile", {}, {});
    EXPECT_TRUE(r.HasMessage("File //depot/ghost.txt isn't in revisions table!")) << r.AllText();

    for (const char *func : {"user-reconcile", "user-clean", "user-status"}) {
        TestClient old;
        ASSERT_TRUE(Spawn(old));
        old.SetLevel(70);
        old.SetWorkspace(ws.Dir());
        r = old.Run(func, {}, {});
        EXPECT_TRUE(r.HasMessage("Client doesn't have necessary support for reconcile.")) << r.AllText();
    }
    mkdir(root.Path("ro").c_str(), 0755);
    ASSERT_TRUE(c.Run("user-configure", {}, {"set", "client.readonly.dir=" + root.Path("ro")}).Released());
    TestClient ro;
    ASSERT_TRUE(Spawn(ro));
    ro.SetWorkspace(ws.Dir());
    ro.SetVar("client", "ro-ws");
    ro.QueueForm("Client: ro-ws\nRoot: " + ws.Dir() + "\nType: readonly\nView:\n\t//depot/... //ro-ws/...\n");
    r = ro.Run("user-client", {}, {"-i"});
    ASSERT_TRUE(r.HasMessage("Client ro-ws saved.")) << r.AllText();
    for (const char *func : {"user-reconcile", "user-clean", "user-status"}) {
        r = ro.Run(func, {}, {});
        EXPECT_TRUE(r.HasMessage("Client of type 'readonly' cannot modify files.")) << func << r.AllText();
    }
}

// Files whose state refuses them: an exclusive file another workspace has
// open, a pending integration; this workspace's own lock rows are no
// refusal.
TEST_F(ReconcileTest, ExclusiveAndPendingIntegrationRefuseTheirFile) {
    Submitted({{"plain.txt", "p\n"}, {"pend.txt", "q\n"}});
    ws.Write("l.bin", "lock");
    ASSERT_TRUE(c.Run("user-add", {}, {"-t", "binary+l", "l.bin"}).Released());
    ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "excl"}).Released());
    TestClient other;
    ASSERT_TRUE(Spawn(other));
    ScratchDir ws2{"q9ws2"};
    MakeClient(other, "ws2", ws2);
    ASSERT_TRUE(other.Run("user-sync", {}, {}).Released());
    ASSERT_TRUE(other.Run("user-edit", {}, {"l.bin", "plain.txt"}).Released());
    Edit("l.bin", "changed");
    Edit("plain.txt", "p2\n");
    RunResult r = c.Run("user-reconcile", {}, {"l.bin", "plain.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/l.bin - can't edit exclusive file already opened")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/plain.txt#1 - opened for edit")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/plain.txt - also opened by tester@ws2")) << r.AllText();
    EXPECT_EQ(Find(Working(), "//t-ws/l.bin"), nullptr);

    // Opened for delete, but the file is back: a pending integration into
    // it keeps it as it is.
    ASSERT_TRUE(c.Run("user-delete", {}, {"pend.txt"}).Released());
    ws.Write("pend.txt", "back\n");
    DmrResolve res;
    res.RStfile.Set("//t-ws/pend.txt");
    res.RSffile.Set("//depot/plain.txt");
    res.RSsfrev = 0;
    res.RSefrev = 1;
    res.RShow = HowBranchFrom;
    res.RSstate = 2;
    Put(TBL_RESOLVE, res);
    r = c.Run("user-reconcile", {}, {"pend.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/pend.txt - can't edit file with pending integrations.")) << r.AllText();
    EXPECT_EQ(Find(Working(), "//t-ws/pend.txt")->WOaction, 2);
    // Without the record it is reopened for edit; this workspace's own
    // lock row is no other open.
    DeleteRow(TBL_RESOLVE, &res);
    r = c.Run("user-reconcile", {}, {"pend.txt"});
    EXPECT_TRUE(r.HasMessage("//depot/pend.txt#1 - opened for edit")) << r.AllText();
    EXPECT_FALSE(r.HasMessage("also opened by")) << r.AllText();
    EXPECT_EQ(Find(Working(), "//t-ws/pend.txt")->WOaction, 1);
}

// A have-list file whose revision is a delete is known (never an add) but
// no candidate; an apple file's "%" companion is no new file.
TEST_F(ReconcileTest, KnownFilesAreNoAdds) {
    PutRev("del.txt", 1, ActDelete);
    PutHave("t-ws", "del.txt", 1);
    ws.Write("del.txt", "still here\n");
    PutRev("res.rsrc", 1, ActAdd, "apple");
    PutHave("t-ws", "res.rsrc", 1, "apple");
    ws.Write("res.rsrc", "data fork");
    ws.Write("%res.rsrc", "resource fork");
    RunResult r = c.Run("user-reconcile", {}, {"-a"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("No file(s) to reconcile.")) << r.AllText();
    EXPECT_TRUE(Working().empty());
}

// A callback's index must name a row: out of range (negative too) it
// fails and no row changes.
TEST_F(ReconcileTest, CallbackIndexOutOfRangeChangesNothing) {
    Submitted({{"f.txt", "f\n"}});
    unlink(ws.Path("f.txt").c_str());
    for (const char *index : {"1", "-1", "99"}) {
        SCOPED_TRACE(index);
        c.SetHandler("client-ReconcileEdit", [&](TestClient &cl, const WireMsg &m) {
            return cl.Answer(m, true, {{"status", "missing"}, {"index", index}});
        });
        RunResult r = c.Run("user-reconcile", {}, {});
        EXPECT_TRUE(r.HasMessage(std::string("Index out of range ") + index + " of 1")) << r.AllText();
        EXPECT_TRUE(Working().empty());
    }
}

// A new file's typemap type goes to the client to be echoed: a full type
// as "forceType" (the client's "type" then), modifiers as "type2" (onto
// the type the client found). Each must come back as sent, or the add is
// refused with nothing written: a client that drops +l does
// not add an exclusive file as a shared one.
TEST_F(ReconcileTest, TheTypemapTypeOfANewFileComesBackAsSent) {
    c.QueueForm("TypeMap:\n\tbinary+l //depot/....lk\n\t+l //depot/....pl\n");
    ASSERT_TRUE(c.Run("user-typemap", {}, {"-i"}).Released());
    struct Case {
        const char *file;
        std::vector<std::pair<std::string, const char *>> echo;   // nullptr: not sent
        const char *opened;                                       // nullptr: refused
    };
    const Case cases[] = {
        {"a.lk", {}, "binary+l"},
        {"a.lk", {{"type", "binary"}}, nullptr},
        {"a.lk", {{"type", "binary"}, {"forceType", nullptr}}, nullptr},
        {"a.lk", {{"type", "text"}, {"forceType", "text"}}, nullptr},
        {"b.pl", {}, "text+l"},
        {"b.pl", {{"type2", nullptr}}, nullptr},
        {"b.pl", {{"type2", "+x"}}, nullptr},
        {"b.pl", {{"type", "binary+l"}, {"type2", nullptr}}, nullptr},
        {"b.pl", {{"type", "binary"}}, "binary+l"},
    };
    for (const Case &k : cases) {
        std::string trace = k.file;
        for (const auto &[name, value] : k.echo) trace += " " + name + "=" + (value ? value : "(none)");
        SCOPED_TRACE(trace);
        ws.Write(k.file, "x\n");
        c.SetHandler("client-CheckFile", [&](TestClient &t, const WireMsg &m) {
            WireVars v = TestClient::Echo(m);
            if (m.Get("type2")) TestClient::Put(v, "type", "text");
            else TestClient::Put(v, "type", Val(m, "forceType"));
            for (const auto &[name, value] : k.echo) {
                if (value) TestClient::Put(v, name, value);
                else TestClient::Remove(v, name);
            }
            return t.Send(Val(m, "confirm"), v);
        });
        RunResult r = c.Run("user-reconcile", {}, {"-a"});
        const DmrWorking *w = Find(Working(), std::string("//t-ws/") + k.file);
        if (k.opened) {
            ASSERT_NE(w, nullptr) << r.Describe();
            EXPECT_EQ(S(DmvFileType::Fmt(w->WOtype, true)), k.opened);
            ASSERT_TRUE(c.Run("user-revert", {}, {"-k", ws.Path(k.file)}).Released());
        } else {
            EXPECT_EQ(w, nullptr) << S(DmvFileType::Fmt(w->WOtype, true));
            EXPECT_GE(r.WorstSeverity(), 3) << r.AllText();
        }
        EXPECT_TRUE(Working().empty());
        unlink(ws.Path(k.file).c_str());
    }
}

// The right the found files are checked against is the command's, bound
// into the callback: a client that claims "nodm" gets no add where it may
// only read.
TEST_F(ReconcileTest, FoundFilesNeedTheOpenRightWhateverTheClientSays) {
    Protect(
        "\tsuper user admin * //...\n\twrite user tester * //...\n\twrite user tester * -//depot/ro/...\n"
        "\tread user tester * //depot/ro/...\n");
    mkdir(ws.Path("ro").c_str(), 0755);
    ws.Write("ro/new.txt", "r\n");
    ws.Write("rw.txt", "w\n");
    c.SetHandler("client-ReconcileAdd", [](TestClient &cl, const WireMsg &m) {
        WireMsg forged = m;
        forged.vars.emplace_back("nodm", "");
        return kit::ClientReconcileAdd(cl, forged);
    });
    RunResult r = c.Run("user-reconcile", {}, {});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/rw.txt#1 - opened for add")) << r.AllText();
    EXPECT_FALSE(r.HasMessage("ro/new.txt")) << r.AllText();
    EXPECT_EQ(Find(Working(), "//t-ws/ro/new.txt"), nullptr);
    EXPECT_NE(Find(Working(), "//t-ws/rw.txt"), nullptr);
}

// A file renamed in the workspace is paired by its digest and opened as a
// move; the submit records the move.
TEST_F(ReconcileTest, RenamedFileBecomesAMove) {
    Submitted({{"a.txt", "alpha\nbeta\ngamma\n"}});
    ASSERT_EQ(rename(ws.Path("a.txt").c_str(), ws.Path("b.txt").c_str()), 0);
    RunResult r = c.Run("user-reconcile", {}, {});
    ASSERT_TRUE(r.Released()) << r.Describe();
    const WireMsg *ask = r.Find("client-ExactMatch");
    ASSERT_NE(ask, nullptr) << r.Describe();
    EXPECT_EQ(Val(*ask, "toFile0"), ws.Path("b.txt"));
    EXPECT_EQ(Val(*ask, "fromFile"), ws.Path("a.txt"));
    bool answered = false;
    for (const WireMsg &m : r.sent) answered = answered || m.func == "server-MatchDigest";
    EXPECT_TRUE(answered);
    EXPECT_EQ(r.Count("client-OpenMatch"), 0);
    EXPECT_TRUE(r.HasMessage("//depot/b.txt#1 - opened for move/add")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("moved from //depot/a.txt#1")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/a.txt#1 - opened for move/delete")) << r.AllText();
    const DmrWorking *to = Find(Working(), "//t-ws/b.txt");
    ASSERT_NE(to, nullptr);
    EXPECT_EQ(to->WOaction, 8);
    EXPECT_EQ(S(to->WOmfile), "//depot/a.txt");
    EXPECT_EQ(Find(Working(), "//t-ws/a.txt")->WOaction, 7);

    r = c.Run("user-submit", {}, {"-d", "renamed"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_LT(r.WorstSeverity(), 2) << r.AllText();
    r = c.Run("user-describe", {}, {"-s", "2"});
    EXPECT_TRUE(r.HasMessage("//depot/b.txt#1 move/add")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/a.txt#2 move/delete")) << r.AllText();
    EXPECT_EQ(Printed("//depot/b.txt"), "alpha\nbeta\ngamma\n");
}

// Without an exact match the deleted revision's text goes to the client,
// which names its best match; "dm.status.matchlines" sets how good.
TEST_F(ReconcileTest, SimilarFileIsPairedByItsContent) {
    const std::string five = "one\ntwo\nthree\nfour\nfive\n";
    for (const char *lines : {"80", "100"}) {
        SCOPED_TRACE(lines);
        Config("any", "dm.status.matchlines", lines);
        TestClient cl;
        ASSERT_TRUE(Spawn(cl));
        cl.SetWorkspace(ws.Dir());
        cl.SetVar("client", "t-ws");
        const std::string from = std::string("from") + lines + ".txt", to = std::string("to") + lines + ".txt";
        Submitted({{from, five}});
        unlink(ws.Path(from).c_str());
        ws.Write(to, "one\ntwo\nthree and a bit\nfour\nfive\n");
        RunResult r = cl.Run("user-reconcile", {}, {});
        ASSERT_TRUE(r.Released()) << r.Describe();
        const bool content = std::string(lines) == "80";
        EXPECT_EQ(r.Count("client-OpenMatch"), content ? 1 : 0) << r.Describe();
        const WireMsg *reply = nullptr;
        for (const WireMsg &m : r.sent)
            if (m.func == "server-MatchContent") reply = &m;
        if (content) {
            ASSERT_NE(reply, nullptr) << r.Describe();
            EXPECT_EQ(Val(*reply, "lower"), "4");
            EXPECT_EQ(Val(*reply, "upper"), "5");
            ASSERT_FALSE(r.matches.empty());
            EXPECT_EQ(r.matches[0].data, five);
        }
        EXPECT_EQ(Find(Working(), "//t-ws/" + to)->WOaction, content ? 8 : 0) << r.AllText();
        EXPECT_EQ(Find(Working(), "//t-ws/" + from)->WOaction, content ? 7 : 2) << r.AllText();
        ASSERT_TRUE(cl.Run("user-revert", {}, {"//..."}).Released());
    }
}

// Which files are offered for a deleted one: a binary file only at equal
// size, an added file once, never a revision without a digest.
TEST_F(ReconcileTest, MoveCandidates) {
    Submitted({{"twin1.txt", "same\n"}, {"twin2.txt", "same\n"}});
    ws.Write("b.bin", std::string("\0\1\2\3\4\5\6\7", 8));
    ASSERT_TRUE(c.Run("user-add", {}, {"-t", "binary", "b.bin"}).Released());
    ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "bin"}).Released());
    unlink(ws.Path("twin1.txt").c_str());
    unlink(ws.Path("twin2.txt").c_str());
    unlink(ws.Path("b.bin").c_str());
    ws.Write("twin.txt", "same\n");
    ws.Write("c.bin", std::string("\0\1\2\3\4\5\6\7\10", 9));
    RunResult r = c.Run("user-reconcile", {}, {});
    ASSERT_TRUE(r.Released()) << r.Describe();
    // The binary file is offered nothing of another size; the second twin
    // is not offered the file the first one took.
    std::vector<std::string> offers;
    for (int i = 0; const WireMsg *m = r.Find("client-ExactMatch", i); i++) {
        std::string line = Val(*m, "fromFile") + ":";
        for (int k = 0; m->Get("toFile" + std::to_string(k)); k++)
            line += " " + Val(*m, ("toFile" + std::to_string(k)).c_str());
        offers.push_back(line);
    }
    EXPECT_EQ(offers,
              (std::vector<std::string>{ws.Path("twin1.txt") + ": " + ws.Path("c.bin") + " " + ws.Path("twin.txt"),
                                        ws.Path("twin2.txt") + ": " + ws.Path("c.bin")}));
    EXPECT_EQ(Find(Working(), "//t-ws/twin.txt")->WOaction, 8);
    EXPECT_EQ(Find(Working(), "//t-ws/twin1.txt")->WOaction, 7);
    EXPECT_EQ(Find(Working(), "//t-ws/twin2.txt")->WOaction, 2);
    EXPECT_EQ(Find(Working(), "//t-ws/c.bin")->WOaction, 0);
    EXPECT_EQ(Find(Working(), "//t-ws/b.bin")->WOaction, 2);

    // Without -e the digests are not read: a revision without a stored
    // one is no candidate.
    ASSERT_TRUE(c.Run("user-revert", {}, {"//..."}).Released());
    PutRev("nodigest.txt", 1, ActAdd);
    PutHave("t-ws", "nodigest.txt", 1);
    r = c.Run("user-reconcile", {}, {"-a", "-d", "nodigest.txt", "c.bin"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(r.Count("client-ExactMatch"), 0) << r.Describe();
    EXPECT_EQ(Find(Working(), "//t-ws/nodigest.txt")->WOaction, 2);
}

// A reply pairs only the deleted row with an added row offered for it:
// forged keys and indexes, and an "upper" of 0, pair nothing and the
// command goes on.
TEST_F(ReconcileTest, ForgedMatchRepliesPairNothing) {
    Submitted({{"old.txt", "a\nb\nc\nd\ne\n"}});
    unlink(ws.Path("old.txt").c_str());
    ws.Write("far.txt", std::string(5000, 'x'));
    // The content pass would pair them: only the forged part may.
    auto noContentMatch = [](TestClient &cl, const WireMsg &m) { return cl.Answer(m, true); };
    struct Case {
        const char *what;
        TestClient::Handler exact, ack;
    } cases[] = {
        {"forged key",
         [](TestClient &cl, const WireMsg &m) {
             return cl.Answer(m, true, {{"key", "1"}, {"index", Val(m, "index0")}});
         },
         nullptr},
        {"index not offered",
         [&](TestClient &cl, const WireMsg &m) {
             // far.txt is row 0, never offered for old.txt.
             return cl.Answer(m, true, {{"index", "0"}});
         },
         nullptr},
        {"upper 0", nullptr,
         [](TestClient &cl, const WireMsg &m) {
             return cl.Answer(m, true, {{"index", Val(m, "index0")}, {"lower", "0"}, {"upper", "0"}});
         }},
        {"negative index",
         [](TestClient &cl, const WireMsg &m) {
             return cl.Answer(m, true, {{"index", "-1"}});
         },
         nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        c.SetHandler("client-ExactMatch", k.exact ? k.exact : kit::ClientExactMatch);
        c.SetHandler("client-AckMatch", k.ack ? k.ack : noContentMatch);
        unlink(ws.Path("old.txt").c_str());
        ws.Write("new.txt", "a\nb\nc\nd\nE\n");
        RunResult r = c.Run("user-reconcile", {}, {});
        ASSERT_TRUE(r.Released()) << r.Describe();
        ASSERT_EQ(r.Count("client-ExactMatch"), 1) << r.Describe();
        EXPECT_EQ(Val(*r.Find("client-ExactMatch"), "toFile0"), ws.Path("new.txt"));
        EXPECT_EQ(Find(Working(), "//t-ws/new.txt")->WOaction, 0) << r.AllText();
        EXPECT_EQ(Find(Working(), "//t-ws/old.txt")->WOaction, 2) << r.AllText();
        EXPECT_EQ(Find(Working(), "//t-ws/far.txt")->WOaction, 0) << r.AllText();
        ASSERT_TRUE(c.Run("user-revert", {}, {"//..."}).Released());
    }
}

// The size test: binary files equal, text within the tolerance, wide
// character sets scaled, and no overflow at the largest sizes and
// tolerance.
TEST(ReconcileSizes, SizeTestTable) {
    constexpr int64_t T = int64_t(1) << 40;
    constexpr int text = 0, binary = 0x10000, utf16 = 0x1080000;
    struct Case {
        int64_t added, deleted;
        int type, width;
        int64_t tolerance;
        bool match;
    } cases[] = {
        {T, T, binary, 1, 10, true},
        {T + 1, T, binary, 1, 1000000000, false},
        {2 * T, T, text, 1, 1000000000, true},
        {T + T / 10, T, text, 1, 10, true},
        {T + T / 5, T, text, 1, 10, false},
        {int64_t(1) << 62, 1, text, 1, 1000000000, false},
        {INT64_MAX, INT64_MAX - 1, text, 1, 1000000000, true},
        {2000, 1000, utf16, 2, 10, true},
        {2000, 1000, utf16, 1, 10, false},
        {2000, 1000, utf16, 0, 10, false},
        {1000, 2000, utf16, 2, 10, false},
        {0, 0, text, 1, 0, true},
    };
    for (const Case &k : cases)
        EXPECT_EQ(DmReconcileData::SizesMatch(k.added, k.deleted, k.type, k.width, k.tolerance), k.match)
            << k.added << " " << k.deleted << " " << k.type << " " << k.width << " " << k.tolerance;
}

}   // namespace
