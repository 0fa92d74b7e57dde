// Pushes through q9d with real git on both sides: this project's own
// history pushed with receive-pack and fetched back whole, incremental
// pushes, the checks every reference update passes and the uploads.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kit/gitfront.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "support/digest.h"
#include "sys/filesys.h"
#include "tests/server/form_helper.h"
#include "tests/server/graph_repo_helper.h"

using namespace kit;

namespace {

std::string Hex(const unsigned char *id) {
    StrBuf h;
    Sha1::FmtHex(id, h);
    return h.Text();
}

struct GraphPush : FormServer {
    ScratchDir work{"q9push"};
    std::unique_ptr<GitFront> front;
    GitWork git;

    void Configure() override {
        Depot("repo", 7);
        DmrProtect p;
        p.PRuser.Set("tester");
        p.PRhost.Set("*");
        p.PRperm = 255;
        p.PRdfile.Set("//...");
        PutRow(TBL_PROTECT, &p);
    }
    void SetUp() override {
        FormServer::SetUp();
        front = std::make_unique<GitFront>(c, work.Dir());
    }
    std::string Id(const std::string &rev) { return git.Out("git rev-parse '" + rev + "'"); }
    // Everything of the work repository, references from packed-refs.
    RunResult PushAll(const std::string &repo, const std::vector<std::string> &extra = {}) {
        GitFront::Pack p = front->MakePack(git.GitDir(), "", true);
        EXPECT_TRUE(p.ok);
        std::vector<std::string> args = {"-i", p.pack, "-p", front->PackedRefs(git.GitDir(), "refs")};
        args.insert(args.end(), extra.begin(), extra.end());
        return front->ReceivePack(repo, args);
    }
    // The value of the tagged record that has the variable.
    static std::string Count(const RunResult &r, const char *var) {
        for (const TaggedRecord &t : r.records)
            if (t.Get(var)) return t.Value(var);
        return "none";
    }
};

TEST_F(GraphPush, OwnHistoryRoundTrip) {
    const std::string src = work.Path("src.git");
    ASSERT_EQ(front->Git(work.Dir(), "git clone -q --bare --no-local '" + std::string(Q9_SOURCE_DIR) + "' src.git"), 0);
    ASSERT_EQ(front->Git(src, "git tag -a annotated -m 'a tag' HEAD"), 0);
    GitFront::Pack p = front->MakePack(src, "", true);
    ASSERT_TRUE(p.ok);
    const std::string refs = front->PackedRefs(src, "refs");
    RunResult r = front->ReceivePack("//repo/own", {"-v", "-i", p.pack, "-p", refs});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_LE(r.WorstSeverity(), 1) << r.Describe();
    // The pack was asked for, then its index.
    // The reference file, the pack, then its index.
    ASSERT_EQ(r.Count("client-SendFile"), 3) << r.Describe();
    EXPECT_EQ(Val(*r.Find("client-SendFile", 2), "path"), p.index);

    const std::string bare = work.Path("back.git");
    std::string why;
    ASSERT_TRUE(front->Fetch("//repo/own", bare, &why)) << why;
    std::string out;
    EXPECT_EQ(front->Git(bare, "git fsck --strict --no-dangling 2>&1", &out), 0) << out;
    for (const char *cmd : {"git for-each-ref --format='%(refname) %(objectname)'", "git log --all --format=%H%n%T"})
        EXPECT_EQ(front->GitOut(bare, cmd), front->GitOut(src, cmd)) << cmd;
    for (const std::string &ref : {std::string("annotated"), std::string("main")})
        EXPECT_EQ(front->GitOut(bare, "git rev-parse " + ref), front->GitOut(src, "git rev-parse " + ref));
    // The stored files are the ones sent.
    const std::string dir = root.Path("repo/own.git/objects/pack/");
    for (const std::string &f : {p.pack, p.index})
        EXPECT_EQ(RunShell("cmp '" + f + "' '" + dir + f.substr(f.rfind('/') + 1) + "'"), 0) << f;
}

TEST_F(GraphPush, IncrementalPushesSendOnlyWhatIsNew) {
    const std::string a = git.Commit("a.txt", "alpha\n", "one");
    ASSERT_TRUE(PushAll("//repo/r").Released());
    // New commits only, with update lines naming the old values.
    const std::string b = git.Commit("b.txt", "beta\n", "two");
    git.Out("git checkout -q -b side " + a);
    const std::string s = git.Commit("s.txt", "side\n", "side");
    GitFront::Pack p = front->MakePack(git.GitDir(), b + "\n" + s + "\n^" + a + "\n", false);
    ASSERT_TRUE(p.ok);
    const std::string lines =
        front->WriteFile("lines", "update refs/heads/main " + b + " " + a + "\nupdate refs/heads/side " + s + " " +
                                      std::string(40, '0') + "\n");
    RunResult r = front->ReceivePack("//repo/r", {"-v", "-i", p.pack, "-p", lines});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_LE(r.WorstSeverity(), 1) << r.Describe();
    EXPECT_EQ(Count(r, "commits"), "2") << r.Describe();
    std::string why;
    ASSERT_TRUE(front->Fetch("//repo/r", work.Path("r.git"), &why)) << why;
    EXPECT_EQ(front->GitOut(work.Path("r.git"), "git rev-parse main side"), b + "\n" + s);
    // The same push again sends no file and adds nothing.
    RunResult again = front->ReceivePack("//repo/r", {"-v", "-i", p.pack, "-r", "main=" + b});
    ASSERT_TRUE(again.Released()) << again.Describe();
    EXPECT_EQ(again.Count("client-SendFile"), 0) << again.Describe();
    EXPECT_EQ(Count(again, "commits"), "0") << again.Describe();
    EXPECT_EQ(Count(again, "total"), "0") << again.Describe();
}

TEST_F(GraphPush, ReferenceChecks) {
    const std::string a = git.Commit("a.txt", "alpha\n", "one");
    const std::string b = git.Commit("b.txt", "beta\n", "two");
    git.Out("git tag v1 " + a + " && git update-ref refs/notes/x " + a);
    RunResult first = PushAll("//repo/c");
    ASSERT_LE(first.WorstSeverity(), 1) << first.Describe();
    git.Out("git checkout -q -b other " + a);
    const std::string o = git.Commit("o.txt", "other\n", "other");
    GitFront::Pack p = front->MakePack(git.GitDir(), o + "\n^" + a + "\n", false);
    const std::string zero(40, '0');
    const struct {
        const char *what;
        std::vector<std::string> args;
        const char *message;                        // in the output; null: none above info
        std::map<std::string, std::string> after;   // reference to value ("" gone)
    } cases[] = {
        // The other reference of the push is written all the same.
        {"not a fast-forward",
         {"-i", p.pack, "-r", "main=" + o, "-r", "fresh=" + o},
         "Reference refs/heads/main may not be set to",
         {{"refs/heads/main", b}, {"refs/heads/fresh", o}}},
        {"atomic",
         {"--atomic", "-r", "main=" + o, "-r", "fresh2=" + o},
         "could not be updated, and the command specified --atomic",
         {{"refs/heads/main", b}, {"refs/heads/fresh2", ""}}},
        {"forced", {"-F", "main=" + o}, nullptr, {{"refs/heads/main", o}}},
        {"wrong expected value",
         {"-p", front->WriteFile("x1", "update refs/heads/main " + b + " " + a + "\n")},
         "because the reference was expected to refer to",
         {{"refs/heads/main", o}}},
        {"create an existing one",
         {"-p", front->WriteFile("x2", "update refs/heads/main " + b + " " + zero + "\n")},
         "Reference refs/heads/main already exists.",
         {{"refs/heads/main", o}}},
        {"delete a missing one", {"-r", "refs/heads/nosuch="}, "Reference refs/heads/nosuch does not exist.", {}},
        {"move a tag", {"-r", "refs/tags/v1=" + b}, "Reference refs/tags/v1 may not be set to", {{"refs/tags/v1", a}}},
        {"move a tag by force", {"-F", "refs/tags/v1=" + b}, nullptr, {{"refs/tags/v1", b}}},
        {"delete a note", {"-r", "refs/notes/x="}, nullptr, {{"refs/notes/x", ""}}},
        {"two values", {"-r", "main=" + a, "-r", "main=" + b}, "may not be set to both", {{"refs/heads/main", o}}},
        {"bad argument", {"-r", "main"}, "Specify reference update as", {}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        RunResult r = front->ReceivePack("//repo/c", k.args);
        if (k.message) {
            EXPECT_TRUE(r.HasMessage(k.message)) << r.Describe();
        } else {
            EXPECT_LE(r.WorstSeverity(), 1) << r.Describe();
        }
        RunResult refs = c.Run("user-graph", {{"tag", ""}}, {"show-ref", "-n", "//repo/c"});
        std::map<std::string, std::string> now;
        for (const TaggedRecord &t : refs.records) now[t.Value("name")] = t.Value("sha");
        for (const auto &[ref, value] : k.after) EXPECT_EQ(now[ref], value) << ref;
    }
}

TEST_F(GraphPush, FileNamesAndUploads) {
    git.Commit("a.txt", "alpha\n", "one");
    for (const char *name : {"/x/y.txt", "/x/noext", "/x/zz/0123", "/x/a*.pack", "/x/%x.idx", "/x/a@b.pack",
                             "/x/a#.pack", "/x/a...pack", "/x/..", "/x/."}) {
        RunResult r = front->ReceivePack("//repo/f", {"-i", name, "-r", "main=" + Id("HEAD")});
        EXPECT_TRUE(r.HasMessage("must be either a packfile or a loose object.")) << name << r.Describe();
        EXPECT_EQ(r.Count("client-SendFile"), 0) << name;
    }
    // A declined file, then one cut short: nothing stays in the archive,
    // and the next push sends it whole.
    GitFront::Pack p = front->MakePack(git.GitDir(), "", true);
    const std::string stored = root.Path("repo/f.git/objects/pack/" + p.pack.substr(p.pack.rfind('/') + 1));
    RunResult declined = front->ReceivePack("//repo/f", {"-i", p.pack + ".missing.pack", "-r", "main=" + Id("HEAD")});
    EXPECT_TRUE(declined.HasMessage("Some file(s) could not be transferred from client.")) << declined.Describe();
    c.SetHandler("client-SendFile", [](TestClient &cl, const WireMsg &m) {
        std::string bytes;
        ReadFileBytes(*m.Get("path"), &bytes);
        cl.Send(*m.Get("open"), TestClient::Echo(m));
        cl.Send(*m.Get("write"), {{"handle", *m.Get("handle")}, {"data", bytes.substr(0, bytes.size() / 2)}});
        // The connection goes mid-file.
        return false;
    });
    front->ReceivePack("//repo/f", {"-i", p.pack, "-r", "main=" + Id("HEAD")});
    c.Hangup();
    // The server ends with the connection; then nothing of the file is left.
    for (int i = 0; i < 100 && c.WaitChild(100) < 0; i++) {}
    EXPECT_FALSE(FileSys::FileExists(stored.c_str()));
    std::string left;
    RunShell("ls '" + root.Path("repo/f.git/objects/pack") + "' 2>/dev/null", &left);
    EXPECT_EQ(left, "");
    ASSERT_TRUE(Spawn(c));
    c.SetHandler("client-SendFile", GitFront::SendFile);
    RunResult r = front->ReceivePack("//repo/f", {"-i", p.pack, "-r", "main=" + Id("HEAD")});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(r.Count("client-SendFile"), 2) << r.Describe();
    EXPECT_EQ(RunShell("cmp '" + p.pack + "' '" + stored + "'"), 0);
}

}   // namespace

namespace {

// Push triggers as shell scripts that log their variables; a flag file
// in the root makes graph-push-start fail.
struct GraphPushTriggers : GraphPush {
    void Configure() override {
        GraphPush::Configure();
        const std::string script = root.Path("trig.sh");
        ASSERT_TRUE(WriteFileBytes(script, "echo \"$@\" >> '" + root.Path("trig.log") +
                                               "'\n"
                                               "case \"$1\" in\n"
                                               "start) [ -e '" +
                                               root.Path("stop") +
                                               "' ] && { echo stopped; exit 1; } ;;\n"
                                               "ref) [ \"$6\" = refs/heads/bad ] && { echo no bad; exit 1; } ;;\n"
                                               "done|complete) exit 1 ;;\n"
                                               "esac\nexit 0\n"));
        const struct {
            const char *name;
            int type;
            const char *args;
        } lines[] = {
            {"start", 27, "start %depotName% %repo% %repoName% %pusher%"},
            {"ref", 29, "ref %depotName% %repo% %repoName% %pusher% %reference% %newValue%"},
            {"done", 30, "done %reference%"},
            {"complete", 28, "complete %repo%"},
        };
        int seq = 0;
        for (const auto &l : lines) {
            DmrTrigger t;
            t.TRseq = seq++;
            t.TRname.Set(l.name);
            t.TRtrigger = l.type;
            t.TRdfile.Set("//repo/t/...");
            t.TRaction.Set(("/bin/sh " + script + " " + l.args).c_str());
            PutRow(TBL_TRIGGER, &t);
        }
    }
    std::map<std::string, std::string> Refs(const char *repo) {
        RunResult refs = c.Run("user-graph", {{"tag", ""}}, {"show-ref", "-n", repo});
        std::map<std::string, std::string> now;
        for (const TaggedRecord &t : refs.records) now[t.Value("name")] = t.Value("sha");
        return now;
    }
};

TEST_F(GraphPushTriggers, StartReferenceAndCompleteTriggers) {
    const std::string a = git.Commit("a.txt", "alpha\n", "one");
    GitFront::Pack p = front->MakePack(git.GitDir(), "", true);
    // A failing start trigger: no file travels.
    ASSERT_TRUE(WriteFileBytes(root.Path("stop"), ""));
    RunResult stopped = front->ReceivePack("//repo/t", {"-i", p.pack, "-r", "main=" + a});
    EXPECT_TRUE(stopped.HasMessage("stopped")) << stopped.Describe();
    EXPECT_EQ(stopped.Count("client-SendFile"), 0);
    ASSERT_EQ(RunShell("rm '" + root.Path("stop") + "'"), 0);

    // A failing reference trigger skips that reference only.
    RunResult r = front->ReceivePack("//repo/t", {"-i", p.pack, "-r", "main=" + a, "-r", "bad=" + a});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("no bad")) << r.Describe();
    EXPECT_EQ(r.WorstSeverity(), 2) << r.Describe();
    auto refs = Refs("//repo/t");
    EXPECT_EQ(refs["refs/heads/main"], a);
    EXPECT_EQ(refs.count("refs/heads/bad"), 0u);
    const std::string log = ReadFileBytes(root.Path("trig.log"));
    for (const std::string &line : std::vector<std::string>{
             "start repo //repo/t.git //repo/t tester", "ref repo //repo/t.git //repo/t tester refs/heads/main " + a,
             "done refs/heads/bad", "complete //repo/t.git"})
        EXPECT_NE(log.find(line + "\n"), std::string::npos) << line << "\n" << log;

    // With --atomic the objects are stored and no reference is written.
    const std::string b = git.Commit("b.txt", "beta\n", "two");
    GitFront::Pack q = front->MakePack(git.GitDir(), b + "\n^" + a + "\n", false);
    RunResult atomic = front->ReceivePack("//repo/t", {"--atomic", "-i", q.pack, "-r", "main=" + b, "-r", "bad=" + b});
    EXPECT_TRUE(atomic.HasMessage("could not be updated, and the command specified --atomic")) << atomic.Describe();
    EXPECT_EQ(Refs("//repo/t")["refs/heads/main"], a);
    bool stored = false;
    for (auto &row : Rows<DmrObject>(TBL_OBJECT)) stored = stored || Hex(row.OBsha) == b;
    EXPECT_TRUE(stored);
}

// Old archive files go only when every object they hold stays in a kept
// file; each push and each deletion is noted in the journal.
TEST_F(GraphPush, DiscardKeepsWhatIsStillNeeded) {
    const std::string a = git.Commit("a.txt", "alpha\n", "one");
    GitFront::Pack first = front->MakePack(git.GitDir(), "", true);
    ASSERT_LE(front->ReceivePack("//repo/d", {"-i", first.pack, "-r", "main=" + a}).WorstSeverity(), 1);
    const std::string b = git.Commit("b.txt", "beta\n", "two");
    GitFront::Pack second = front->MakePack(git.GitDir(), b + "\n^" + a + "\n", false);
    RunResult r = front->ReceivePack("//repo/d", {"--discard-archives", "0", "-i", second.pack, "-r", "main=" + b});
    ASSERT_LE(r.WorstSeverity(), 1) << r.Describe();
    const std::string dir = root.Path("repo/d.git/objects/pack/");
    auto name = [](const std::string &path) { return path.substr(path.rfind('/') + 1); };
    // The first pack holds objects the second lacks: it stays.
    for (const std::string &f : {first.pack, first.index, second.pack, second.index})
        EXPECT_TRUE(FileSys::FileExists((dir + name(f)).c_str())) << f;
    std::string why;
    ASSERT_TRUE(front->Fetch("//repo/d", work.Path("d1.git"), &why)) << why;
    std::string out;
    EXPECT_EQ(front->Git(work.Path("d1.git"), "git fsck --strict --no-dangling 2>&1", &out), 0) << out;

    // A pack of everything makes both old ones unneeded.
    GitFront::Pack all = front->MakePack(git.GitDir(), "", true);
    r = front->ReceivePack("//repo/d", {"--discard-archives", "0", "-i", all.pack, "-r", "main=" + b});
    ASSERT_LE(r.WorstSeverity(), 1) << r.Describe();
    for (const std::string &f : {first.pack, first.index, second.pack, second.index})
        EXPECT_FALSE(FileSys::FileExists((dir + name(f)).c_str())) << f;
    EXPECT_TRUE(FileSys::FileExists((dir + name(all.pack)).c_str()));
    ASSERT_TRUE(front->Fetch("//repo/d", work.Path("d2.git"), &why)) << why;
    EXPECT_EQ(front->Git(work.Path("d2.git"), "git fsck --strict --no-dangling 2>&1", &out), 0) << out;

    const std::string journal = ReadFileBytes(root.Path("journal"));
    for (const std::string &f : {first.pack, first.index, all.pack})
        EXPECT_NE(
            journal.find("@pk@ @repo@ @//repo/d.git@ 1 @receive-pack@ @//repo/d.git/objects/pack/" + name(f) + "@"),
            std::string::npos)
            << f;
    for (const std::string &f : {first.pack, second.index})
        EXPECT_NE(journal.find("@pk@ @repo@ @//repo/d.git@ 2 @receive-pack@ @repo/d.git/objects/pack/" + name(f) + "@"),
                  std::string::npos)
            << f << "\n"
            << journal;
}

}   // namespace
