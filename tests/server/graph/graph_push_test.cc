// Pushes through q9d with real git on both sides: this project's own
// history pushed with receive-pack and fetched back whole, incremental
// pushes, the checks every reference update passes and the uploads.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <string>
#include <thread>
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

// Pushes packs and loose objects that real git made in a work repository, with the test client
// sending the files the server asks for, and then looks at the replies, the tables, the archive
// directory, the journal and what a fetch brings back. The other fixtures derive from GraphPush
// and add their own triggers, permissions or protections in Configure after calling the base's.
// Within a test the pushes share the server's state, so a later step often rests on objects or
// references an earlier one stored. Ids in rows are binary, and Hex gives them the form git
// prints.
std::string Hex(const unsigned char *id) {
    StrBuf h;
    Sha1::FmtHex(id, h);
    return h.Text();
}

// Joins the sides of a push: git makes the commits, front packs them and sends them over the
// client c, and work is the directory front is given. A test that sets a handler on c or starts c
// again affects front too, as both use the one client.
struct GraphPush : FormServer {
    ScratchDir work{"q9push"};
    // Null until FormServer::SetUp has returned, so nothing that runs inside that call may use it.
    std::unique_ptr<GitFront> front;
    GitWork git;

    // Gives tester a protection row over every path; ann and bob get rows only from a derived
    // fixture. A derived Configure that left out this call would have no depot to push to.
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
    // Resolved when called, so Id("HEAD") is the newest commit of the checkout at that moment.
    std::string Id(const std::string &rev) { return git.Out("git rev-parse '" + rev + "'"); }
    // Everything of the work repository, references from packed-refs.
    RunResult PushAll(const std::string &repo, const std::vector<std::string> &extra = {}) {
        // An empty revision list with true packs the whole repository, and PackedRefs brings the
        // references under refs, so one push can create branches, tags and notes without an -r for
        // each. A pack that cannot be made is noted by EXPECT and the push still runs, so callers
        // check the result themselves.
        GitFront::Pack p = front->MakePack(git.GitDir(), "", true);
        EXPECT_TRUE(p.ok);
        std::vector<std::string> args = {"-i", p.pack, "-p", front->PackedRefs(git.GitDir(), "refs")};
        args.insert(args.end(), extra.begin(), extra.end());
        return front->ReceivePack(repo, args);
    }
    // The value of the tagged record that has the variable.
    static std::string Count(const RunResult &r, const char *var) {
        // The first record that has the variable wins. "none" differs from any number, so a test
        // that expects "0" fails when the server sent no count at all.
        for (const TaggedRecord &t : r.records)
            if (t.Get(var)) return t.Value(var);
        return "none";
    }
};

// The source directory has to be a git repository with a branch main, since the test clones it and
// later compares that branch.
TEST_F(GraphPush, OwnHistoryRoundTrip) {
    const std::string src = work.Path("src.git");
    // With --no-local git copies the objects through its pack transport and not by hard links.
    ASSERT_EQ(front->Git(work.Dir(), "git clone -q --bare --no-local '" + std::string(Q9_SOURCE_DIR) + "' src.git"), 0);
    // An annotated tag is an object of its own, so the push is sure to carry one tag object
    // besides commits, trees and blobs.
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
    // Requests are counted from 0, so 2 is the third: the index, asked for although only the pack
    // was given with -i.
    EXPECT_EQ(Val(*r.Find("client-SendFile", 2), "path"), p.index);

    const std::string bare = work.Path("back.git");
    std::string why;
    ASSERT_TRUE(front->Fetch("//repo/own", bare, &why)) << why;
    std::string out;
    EXPECT_EQ(front->Git(bare, "git fsck --strict --no-dangling 2>&1", &out), 0) << out;
    // The first command compares the references with the ids they hold, the second each commit
    // with its tree. As an id covers the content below it, equal lists mean equal histories.
    for (const char *cmd : {"git for-each-ref --format='%(refname) %(objectname)'", "git log --all --format=%H%n%T"})
        EXPECT_EQ(front->GitOut(bare, cmd), front->GitOut(src, cmd)) << cmd;
    // annotated resolves to the tag object and not to the commit it names, so this also shows that
    // the tag object came back as it was sent.
    for (const std::string &ref : {std::string("annotated"), std::string("main")})
        EXPECT_EQ(front->GitOut(bare, "git rev-parse " + ref), front->GitOut(src, "git rev-parse " + ref));
    // The stored files are the ones sent.
    const std::string dir = root.Path("repo/own.git/objects/pack/");
    // The archive keeps the client's file names, so the part after the last slash finds the stored
    // copy.
    for (const std::string &f : {p.pack, p.index})
        EXPECT_EQ(RunShell("cmp '" + f + "' '" + dir + f.substr(f.rfind('/') + 1) + "'"), 0) << f;
}

// The work repository forks at a: b on main, s on side, and later c2 on top of s. Each push leans
// on objects that earlier ones stored, so the steps cannot be reordered.
TEST_F(GraphPush, IncrementalPushesSendOnlyWhatIsNew) {
    const std::string a = git.Commit("a.txt", "alpha\n", "one");
    ASSERT_TRUE(PushAll("//repo/r").Released());
    // New commits only, with update lines naming the old values.
    const std::string b = git.Commit("b.txt", "beta\n", "two");
    git.Out("git checkout -q -b side " + a);
    const std::string s = git.Commit("s.txt", "side\n", "side");
    // The lines list what to pack and, with ^, what the server has already. That leaves the
    // commits b and s with their new trees and blobs, which is why the push must count 2 commits.
    GitFront::Pack p = front->MakePack(git.GitDir(), b + "\n" + s + "\n^" + a + "\n", false);
    ASSERT_TRUE(p.ok);
    // Each line gives the reference, the new value and the expected old one. main still has to be
    // at a, and forty zeros say that side must not exist yet.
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
    // A commit on top of the last push's, without force: a fast-forward
    // through the stored commits.
    const std::string c2 = git.Commit("c.txt", "see\n", "three");
    // The checkout is still on side, so c2's parent is s. The pack leaves s out, and the server
    // can only see that side moves forward by finding s among its stored objects.
    GitFront::Pack p3 = front->MakePack(git.GitDir(), c2 + "\n^" + s + "\n", false);
    RunResult ff = front->ReceivePack("//repo/r", {"-i", p3.pack, "-r", "side=" + c2});
    EXPECT_LE(ff.WorstSeverity(), 1) << ff.Describe();
    // The same push again sends no file and adds nothing.
    RunResult again = front->ReceivePack("//repo/r", {"-v", "-i", p.pack, "-r", "main=" + b});
    ASSERT_TRUE(again.Released()) << again.Describe();
    EXPECT_EQ(again.Count("client-SendFile"), 0) << again.Describe();
    // The records must be there and say 0, since Count gives "none" when no record has the
    // variable.
    EXPECT_EQ(Count(again, "commits"), "0") << again.Describe();
    EXPECT_EQ(Count(again, "total"), "0") << again.Describe();
}

TEST_F(GraphPush, ReferenceChecks) {
    const std::string a = git.Commit("a.txt", "alpha\n", "one");
    const std::string b = git.Commit("b.txt", "beta\n", "two");
    // v1 points at a, and b is a child of a. On a branch the move to b would pass as a
    // fast-forward, but the tag cases expect it to be refused without force.
    git.Out("git tag v1 " + a + " && git update-ref refs/notes/x " + a);
    RunResult first = PushAll("//repo/c");
    ASSERT_LE(first.WorstSeverity(), 1) << first.Describe();
    git.Out("git checkout -q -b other " + a);
    const std::string o = git.Commit("o.txt", "other\n", "other");
    // o and b are both children of a, so moving main from b to o is no fast-forward.
    GitFront::Pack p = front->MakePack(git.GitDir(), o + "\n^" + a + "\n", false);
    const std::string n = git.Commit("n.txt", "new\n", "new");
    // n's parent o is left out of this pack; the first case has stored it by the time the atomic
    // case sends pn.
    GitFront::Pack pn = front->MakePack(git.GitDir(), n + "\n^" + o + "\n", false);
    const std::string zero(40, '0');
    // The cases run in order against one repository, and each map of values counts on what went
    // before. main stays at b until the forced case sets it to o, which needs no pack because the
    // first case stored o while refusing main. From then on main is o, and v1 is a until it is
    // moved by force. A case put in between must leave these values as they were, or the later
    // maps have to change.
    const struct {
        const char *what;
        std::vector<std::string> args;
        const char *message;                        // in the output; null: none above info
        // Holds just the references a case wants to check; others may exist, and an empty map
        // checks none.
        std::map<std::string, std::string> after;   // reference to value ("" gone)
    } cases[] = {
        // The other reference of the push is written all the same.
        {"not a fast-forward",
         {"-i", p.pack, "-r", "main=" + o, "-r", "fresh=" + o},
         "Reference refs/heads/main may not be set to",
         {{"refs/heads/main", b}, {"refs/heads/fresh", o}}},
        {"atomic",
         {"--atomic", "-i", pn.pack, "-r", "main=" + n, "-r", "fresh2=" + n},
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
        // Counted anew for each case, since the first one adds o's objects.
        const size_t objects = Rows<DmrObject>(TBL_OBJECT).size();
        RunResult r = front->ReceivePack("//repo/c", k.args);
        // Refused before anything is stored.
        if (std::string(k.what) == "atomic") { EXPECT_EQ(Rows<DmrObject>(TBL_OBJECT).size(), objects); }
        if (k.message) {
            EXPECT_TRUE(r.HasMessage(k.message)) << r.Describe();
        } else {
            EXPECT_LE(r.WorstSeverity(), 1) << r.Describe();
        }
        // Asked in tagged form, so each reference comes back as a record with a name and a sha,
        // and no text has to be parsed.
        RunResult refs = c.Run("user-graph", {{"tag", ""}}, {"show-ref", "-n", "//repo/c"});
        std::map<std::string, std::string> now;
        for (const TaggedRecord &t : refs.records) now[t.Value("name")] = t.Value("sha");
        // now[ref] makes an empty string for a name that is not listed, so the value "" passes
        // only when the reference is gone.
        for (const auto &[ref, value] : k.after) EXPECT_EQ(now[ref], value) << ref;
    }
}

TEST_F(GraphPush, FileNamesAndUploads) {
    git.Commit("a.txt", "alpha\n", "one");
    // The files need not exist: the name alone decides, and a count of 0 shows that the client was
    // not asked. An ending of .pack or .idx is not enough when the path holds *, %, @, # or three
    // dots, and zz/0123 is laid out like a loose object's path without being hexadecimal.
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
    // The name passes the check because it ends in .pack, but there is no such file, so here the
    // transfer itself is what fails.
    RunResult declined = front->ReceivePack("//repo/f", {"-i", p.pack + ".missing.pack", "-r", "main=" + Id("HEAD")});
    EXPECT_TRUE(declined.HasMessage("Some file(s) could not be transferred from client.")) << declined.Describe();
    // Plays the start of a transfer by hand. The server's message names the functions to call for
    // open and write; the open gives back the variables the server sent, and the write carries the
    // same handle with the first half of the file. No close follows.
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
    // stored is the final name; the listing after it would also show a partial file under another
    // name. ls prints nothing for a missing directory either, so the server may remove the
    // directory or leave it empty.
    EXPECT_FALSE(FileSys::FileExists(stored.c_str()));
    std::string left;
    RunShell("ls '" + root.Path("repo/f.git/objects/pack") + "' 2>/dev/null", &left);
    EXPECT_EQ(left, "");
    // front keeps its tie to c, so a new connection on the same client is enough. The normal
    // sender has to be in place again before the retry, or half a file would be sent once more.
    ASSERT_TRUE(Spawn(c));
    c.SetHandler("client-SendFile", GitFront::SendFile);
    RunResult r = front->ReceivePack("//repo/f", {"-i", p.pack, "-r", "main=" + Id("HEAD")});
    ASSERT_TRUE(r.Released()) << r.Describe();
    // These are the pack and its index: neither failed transfer made the server believe that it
    // already holds the file. The reference comes from -r, so there is no third request for a
    // reference file as in OwnHistoryRoundTrip.
    EXPECT_EQ(r.Count("client-SendFile"), 2) << r.Describe();
    EXPECT_EQ(RunShell("cmp '" + p.pack + "' '" + stored + "'"), 0);
}

// A pack given with its index is asked for once, the index once; an
// extension that only begins with ".pack" counts as a pack; each file's
// journal note goes out before the rows its import writes.
TEST_F(GraphPush, PacksTheirIndexesAndTheirNotes) {
    git.Commit("a.txt", "alpha\n", "one");
    GitFront::Pack p = front->MakePack(git.GitDir(), "", true);
    ASSERT_TRUE(p.ok);
    // The journal already holds what came before this push, so its length is kept and only what
    // the push adds is searched.
    const size_t before = ReadFileBytes(root.Path("journal")).size();
    RunResult r = front->ReceivePack("//repo/n", {"-i", p.pack, "-i", p.index, "-r", "main=" + Id("HEAD")});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(r.Count("client-SendFile"), 2) << r.Describe();
    const std::string journal = ReadFileBytes(root.Path("journal")).substr(before);
    const std::string name = p.pack.substr(p.pack.rfind('/') + 1);
    // find gives the first place of each: the note with the pack's name must stand before the
    // first object row. The index's name cannot be taken for it, since name includes the .pack
    // ending.
    const size_t note = journal.find(name);
    const size_t rows = journal.find("@db.object@");
    ASSERT_NE(note, std::string::npos) << journal.substr(0, 2000);
    ASSERT_NE(rows, std::string::npos);
    EXPECT_LT(note, rows);

    const std::string odd = work.Path("odd.packx");
    ASSERT_EQ(RunShell("cp '" + p.pack + "' '" + odd + "'"), 0);
    // The push is not required to succeed: odd is a copy without an index beside it, and the test
    // asks only that the name is taken and the file requested.
    r = front->ReceivePack("//repo/m", {"-i", odd, "-r", "main=" + Id("HEAD")});
    EXPECT_FALSE(r.HasMessage("must be either a packfile or a loose object.")) << r.Describe();
    ASSERT_GE(r.Count("client-SendFile"), 1) << r.Describe();
    for (const WireMsg &m : r.received)
        if (m.func == "client-SendFile") {
            // Only the first request is compared; the ASSERT_GE above makes sure there is one.
            EXPECT_EQ(*m.Get("path"), odd);
            break;
        }
}

}   // namespace

namespace {

// Push triggers as shell scripts that log their variables; a flag file
// in the root makes graph-push-start fail.
struct GraphPushTriggers : GraphPush {
    void Configure() override {
        GraphPush::Configure();
        const std::string script = root.Path("trig.sh");
        // A call is logged before the case is decided, so a refused one shows up in the log too.
        // In a ref call $1 is the word ref and the variables follow in order, which puts
        // %reference% in $6. done and complete exit with 1 each time, and the test still expects
        // main to be written.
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
            // sh is given the script as an argument, so the file needs no execute permission. The
            // server fills in the %names%; %repo% comes with .git and %repoName% without, as the
            // log lines in the test show.
            t.TRaction.Set(("/bin/sh " + script + " " + l.args).c_str());
            PutRow(TBL_TRIGGER, &t);
        }
    }
    // Reads the references from the server at each call. A name that does not exist has no entry,
    // so test for it with count: [] on the result would add one.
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
    // The stop file makes the script print stopped and exit with 1, and that text has to reach the
    // client.
    RunResult stopped = front->ReceivePack("//repo/t", {"-i", p.pack, "-r", "main=" + a});
    EXPECT_TRUE(stopped.HasMessage("stopped")) << stopped.Describe();
    EXPECT_EQ(stopped.Count("client-SendFile"), 0);
    ASSERT_EQ(RunShell("rm '" + root.Path("stop") + "'"), 0);

    // A failing reference trigger skips that reference only.
    RunResult r = front->ReceivePack("//repo/t", {"-i", p.pack, "-r", "main=" + a, "-r", "bad=" + a});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("no bad")) << r.Describe();
    // Exactly 2: the refused reference counts as an error, and the failing done and complete
    // triggers must not raise it further.
    EXPECT_EQ(r.WorstSeverity(), 2) << r.Describe();
    auto refs = Refs("//repo/t");
    EXPECT_EQ(refs["refs/heads/main"], a);
    EXPECT_EQ(refs.count("refs/heads/bad"), 0u);
    const std::string log = ReadFileBytes(root.Path("trig.log"));
    // The done line names bad, the reference that was not written. The start line is also logged
    // by the stopped push, so it does not prove by itself that the second push ran that trigger.
    // The newline added to each search keeps a longer line from matching by its beginning.
    for (const std::string &line : std::vector<std::string>{
             "start repo //repo/t.git //repo/t tester", "ref repo //repo/t.git //repo/t tester refs/heads/main " + a,
             "done refs/heads/bad", "complete //repo/t.git"})
        EXPECT_NE(log.find(line + "\n"), std::string::npos) << line << "\n" << log;

    // With --atomic the objects are stored and no reference is written.
    const std::string b = git.Commit("b.txt", "beta\n", "two");
    GitFront::Pack q = front->MakePack(git.GitDir(), b + "\n^" + a + "\n", false);
    RunResult atomic = front->ReceivePack("//repo/t", {"--atomic", "-i", q.pack, "-r", "main=" + b, "-r", "bad=" + b});
    EXPECT_TRUE(atomic.HasMessage("could not be updated, and the command specified --atomic")) << atomic.Describe();
    // In ReferenceChecks an atomic push is refused with no object added. Here the refusal comes
    // from a trigger when the objects are already in, so b is found in the table although main
    // still stands at a.
    EXPECT_EQ(Refs("//repo/t")["refs/heads/main"], a);
    bool stored = false;
    for (auto &row : Rows<DmrObject>(TBL_OBJECT)) stored = stored || Hex(row.OBsha) == b;
    EXPECT_TRUE(stored);
}

// Old archive files go only when every object they hold stays in a kept
// file; each push and each deletion is noted in the journal.
TEST_F(GraphPush, DiscardKeepsWhatIsStillNeeded) {
    // The first pack holds a's commit, tree and blob, the second the same three of b, and the pack
    // of everything all six. So the second cannot stand in for the first, but the last one covers
    // both.
    const std::string a = git.Commit("a.txt", "alpha\n", "one");
    GitFront::Pack first = front->MakePack(git.GitDir(), "", true);
    ASSERT_LE(front->ReceivePack("//repo/d", {"-i", first.pack, "-r", "main=" + a}).WorstSeverity(), 1);
    const std::string b = git.Commit("b.txt", "beta\n", "two");
    GitFront::Pack second = front->MakePack(git.GitDir(), b + "\n^" + a + "\n", false);
    // With 0 even files stored a moment ago can go: the last push below removes the second pack.
    RunResult r = front->ReceivePack("//repo/d", {"--discard-archives", "0", "-i", second.pack, "-r", "main=" + b});
    ASSERT_LE(r.WorstSeverity(), 1) << r.Describe();
    const std::string dir = root.Path("repo/d.git/objects/pack/");
    auto name = [](const std::string &path) { return path.substr(path.rfind('/') + 1); };
    // The first pack holds objects the second lacks: it stays.
    for (const std::string &f : {first.pack, first.index, second.pack, second.index})
        EXPECT_TRUE(FileSys::FileExists((dir + name(f)).c_str())) << f;
    std::string why;
    // The history spans both packs, so a fetch that passes fsck shows that the discard took
    // nothing still needed.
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

    // In these notes 1 goes with a file that was stored and 2 with one that was deleted. The path
    // differs as well: it has the leading // in the first kind and lacks it in the second, so one
    // search string cannot serve both.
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

namespace {

// Who may push, mirrors, old clients, loose objects, the forms of
// reference input, the callbacks' token and the graph index.
struct GraphPushRules : GraphPush {
    // ann and bob have the same protections; what sets them apart is the number in the repository
    // permission, which is for //repo/p.git alone. In the cases below 3 lets ann move a reference
    // forward but not create, delete or force one back, and 1 does not let bob write.
    void Configure() override {
        GraphPush::Configure();
        const struct {
            const char *user;
            int perm;
        } users[] = {{"ann", 3}, {"bob", 1}};
        int seq = 1;
        for (const auto &u : users) {
            DmrProtect p;
            p.PRseq = seq++;
            p.PRuser.Set(u.user);
            p.PRhost.Set("*");
            p.PRperm = 31;
            p.PRdfile.Set("//...");
            PutRow(TBL_PROTECT, &p);
            DmrGraphPerm g;
            g.GPname.Set("repo");
            g.GPrepo.Set("//repo/p.git");
            g.GPref.Set("*");
            g.GPtype = 1;
            g.GPuser.Set(u.user);
            g.GPperm = u.perm;
            PutRow(TBL_GRAPHPERM, &g);
        }
        // m is set up as a mirror. x is not, but has the id 5, which CallbackTokenAndGraphIndex
        // looks for in the index rows.
        DmrRepo m;
        m.RPrepo.Set("//repo/m.git");
        m.RPowner.Set("tester");
        m.RPmirror.Set("https://example.com/m.git");
        PutRow(TBL_REPO, &m);
        DmrRepo x;
        x.RPrepo.Set("//repo/x.git");
        x.RPowner.Set("tester");
        x.RPid = 5;
        PutRow(TBL_REPO, &x);
    }
    // Runs as the client's own user, tester, unless a user is named. That variable goes with this
    // command alone, so Refs reads as tester again.
    RunResult UpdateRef(const std::vector<std::string> &args, const char *user = nullptr) {
        WireVars vars = {{"tag", ""}};
        if (user) vars.emplace_back("user", user);
        std::vector<std::string> all = {"update-ref", "-n", "//repo/p"};
        all.insert(all.end(), args.begin(), args.end());
        return c.Run("user-graph", vars, all);
    }
    std::map<std::string, std::string> Refs() {
        RunResult refs = c.Run("user-graph", {{"tag", ""}}, {"show-ref", "-n", "//repo/p"});
        std::map<std::string, std::string> now;
        for (const TaggedRecord &t : refs.records) now[t.Value("name")] = t.Value("sha");
        return now;
    }
};

TEST_F(GraphPushRules, ReferenceInputAndPermissions) {
    const std::string a = git.Commit("a.txt", "alpha\n", "one");
    const std::string b = git.Commit("b.txt", "beta\n", "two");
    git.Out("git branch old " + a);
    // Gives the cases their start: main at b, and old at its parent a.
    ASSERT_LE(PushAll("//repo/p").WorstSeverity(), 1);
    // Order matters here too: side is created before it is deleted, and old has to stay at a
    // through the delete-ref and write-ref cases so that ann's move to b is a fast-forward. No
    // case sends objects; a and b are there from the first push.
    const struct {
        const char *what;
        std::vector<std::string> args;
        const char *user;
        const char *message;                        // null: none above info
        std::map<std::string, std::string> after;   // reference to value ("" gone)
    } cases[] = {
        {"a bare name is a branch", {"-r", "side=" + a}, nullptr, nullptr, {{"refs/heads/side", a}}},
        {"the same twice", {"-r", "twice=" + a, "-r", "twice=" + a}, nullptr, nullptr, {{"refs/heads/twice", a}}},
        {"an empty value deletes", {"-r", "side="}, nullptr, nullptr, {{"refs/heads/side", ""}}},
        {"create-ref",
         {"-r", "new=" + a},
         "ann",
         "User ann does not have create-ref privilege for reference refs/heads/new.",
         {{"refs/heads/new", ""}}},
        {"delete-ref",
         {"-r", "old="},
         "ann",
         "User ann does not have delete-ref privilege for reference refs/heads/old.",
         {{"refs/heads/old", a}}},
        {"force-push",
         {"-F", "main=" + a},
         "ann",
         "User ann does not have force-push privilege for reference refs/heads/main.",
         {{"refs/heads/main", b}}},
        {"write-ref",
         {"-r", "old=" + b},
         "bob",
         "User bob does not have write-ref privilege for reference refs/heads/old.",
         {{"refs/heads/old", a}}},
        {"a fast-forward needs write-ref only", {"-r", "old=" + b}, "ann", nullptr, {{"refs/heads/old", b}}},
        {"a forced fast-forward too", {"-F", "old=" + b}, "ann", nullptr, {{"refs/heads/old", b}}},
        {"not a push option", {"-i", "x.pack"}, nullptr, "Usage: update-ref", {}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        RunResult r = UpdateRef(k.args, k.user);
        if (k.message) {
            EXPECT_TRUE(r.HasMessage(k.message)) << r.Describe();
        } else {
            EXPECT_LE(r.WorstSeverity(), 1) << r.Describe();
        }
        auto now = Refs();
        for (const auto &[ref, value] : k.after) EXPECT_EQ(now[ref], value) << ref;
    }
    // old is at b already, so the missing privilege concerns the discard and not the reference;
    // the right to write references, which ann has, is not enough for it.
    RunResult discard =
        front->ReceivePack("//repo/p", {"--discard-archives", "0", "-r", "old=" + b}, {{"user", "ann"}});
    EXPECT_TRUE(discard.HasMessage(
        "User ann does not have administrative privileges to delete out of date packfiles from repo //repo/p."))
        << discard.Describe();
    // Reference files: update lines without and with old values, and a
    // file mixing the forms (read again as packed-refs, which refuses the
    // update line).
    const std::string forced = front->WriteFile("f1", "update refs/heads/old " + a + "\n");
    // old stands at b, so this takes it back to its parent a. There is no -F and the line has no
    // old value, yet the server makes the move for tester and reports the action as forced.
    RunResult r = front->ReceivePack("//repo/p", {"-v", "-p", forced});
    EXPECT_LE(r.WorstSeverity(), 1) << r.Describe();
    bool forcedShown = false;
    for (const TaggedRecord &t : r.records) forcedShown = forcedShown || t.Value("action") == "forced";
    EXPECT_TRUE(forcedShown) << r.Describe();
    EXPECT_EQ(Refs()["refs/heads/old"], a);
    const std::string mixed = front->WriteFile("f2", "update refs/heads/x " + a + "\n" + b + " refs/heads/y\n");
    // The second line is a good packed-refs line, but the one bad line refuses the whole file, so
    // y must not appear.
    r = front->ReceivePack("//repo/p", {"-p", mixed});
    EXPECT_TRUE(r.HasMessage("Unrecognized syntax in packed-refs file: update refs/heads/x " + a)) << r.Describe();
    EXPECT_EQ(Refs().count("refs/heads/y"), 0u);
}

TEST_F(GraphPushRules, MirrorsOldClientsAndLooseObjects) {
    const std::string a = git.Commit("a.txt", "alpha\n", "one");
    const std::string b = git.Commit("d/b.txt", "beta\n", "two");
    const struct {
        std::string repo;
        std::vector<std::string> extra;
        const char *message;
    } cases[] = {
        {"//repo/none", {"--mirror"}, "Repo '//repo/none' doesn't exist."},
        {"//repo/x", {"--mirror"}, "Repo '//repo/x.git' not configured for mirror operation."},
        {"//repo/m", {}, "Repo '//repo/m.git' is configured only for mirror operations."},
    };
    // These pushes bring no files, and the server has no commit a. The messages are all about the
    // repository, so that check has to come before the one on the new value.
    for (const auto &k : cases) {
        std::vector<std::string> args = k.extra;
        args.insert(args.end(), {"-r", "main=" + a});
        RunResult r = front->ReceivePack(k.repo, args);
        EXPECT_TRUE(r.HasMessage(k.message)) << k.repo << r.Describe();
    }
    // A client of its own, because the api level is set before the first command and c has to keep
    // its level for the rest.
    TestClient old;
    ASSERT_TRUE(Spawn(old));
    TestClient::Put(old.ProtocolVars(), "api", "81");
    RunResult r = old.Run("user-graph", {}, {"receive-pack", "-n", "//repo/p", "-r", "main=" + a});
    EXPECT_TRUE(r.HasMessage("This version of the API is not compatible with GraphDepot.")) << r.Describe();

    // Every object as git wrote it, loose.
    std::vector<std::string> args = {"-v"};
    std::string list;
    // The pattern with two hexadecimal characters picks the directories of loose objects and
    // passes over objects/pack and objects/info.
    ASSERT_EQ(RunShell("cd '" + git.GitDir() + "' && find objects -type f -path 'objects/[0-9a-f][0-9a-f]/*'", &list),
              0);
    size_t at = 0;
    int n = 0;
    // Takes one path per line. find ends each with a newline and the loop relies on that: at moves
    // just past it until it reaches the end of the list.
    while (at < list.size()) {
        const size_t nl = list.find('\n', at);
        args.insert(args.end(), {"-i", git.GitDir() + "/" + list.substr(at, nl - at)});
        at = nl + 1;
        ++n;
    }
    // Seven at least: two commits, two blobs, the two root trees and the tree of d.
    ASSERT_GE(n, 7);
    args.insert(args.end(), {"-r", "main=" + b});
    r = front->ReceivePack("//repo/l", args);
    ASSERT_LE(r.WorstSeverity(), 1) << r.Describe();
    // One request for each loose object; unlike a pack, none brings a request for an index.
    EXPECT_EQ(r.Count("client-SendFile"), n);
    std::string why;
    ASSERT_TRUE(front->Fetch("//repo/l", work.Path("l.git"), &why)) << why;
    std::string out;
    EXPECT_EQ(front->Git(work.Path("l.git"), "git fsck --strict --no-dangling 2>&1", &out), 0) << out;
    EXPECT_EQ(front->GitOut(work.Path("l.git"), "git log --format=%H main"), b + "\n" + a);
}

TEST_F(GraphPushRules, CallbackTokenAndGraphIndex) {
    const std::string a = git.Commit("a.txt", "alpha\n", "one");
    GitFront::Pack p = front->MakePack(git.GitDir(), "", true);
    // An open with a wrong token is refused and the writes after it
    // change nothing.
    c.SetHandler("client-SendFile", [](TestClient &cl, const WireMsg &m) {
        std::string bytes;
        ReadFileBytes(*m.Get("path"), &bytes);
        WireVars v = TestClient::Echo(m);
        // The other variables go back as the server sent them, so the changed func2 is the reason
        // the open is refused.
        TestClient::Put(v, "func2", "wrong");
        cl.Send(*m.Get("open"), v);
        cl.Send(*m.Get("write"), {{"handle", *m.Get("handle")}, {"data", bytes}});
        // Claims success, so the server must go by what it received and not by the client's word.
        return cl.Answer(m, true);
    });
    RunResult bad = front->ReceivePack("//repo/x", {"-i", p.pack, "-r", "main=" + a});
    EXPECT_TRUE(bad.HasMessage("Some file(s) could not be transferred from client.")) << bad.Describe();
    std::string left;
    RunShell("ls '" + root.Path("repo/x.git/objects/pack") + "' 2>/dev/null", &left);
    EXPECT_EQ(left, "");

    c.SetHandler("client-SendFile", GitFront::SendFile);
    const std::string b = git.Commit("d/b.txt", "beta\n", "two");
    // Packed whole, since the refused transfer stored nothing of a.
    p = front->MakePack(git.GitDir(), "", true);
    RunResult r = front->ReceivePack("//repo/x", {"-i", p.pack, "-r", "main=" + b});
    ASSERT_LE(r.WorstSeverity(), 1) << r.Describe();
    std::map<std::string, std::string> index;   // file to commit
    // A row pairs a file with the commit that last changed it, so a.txt stays with a though main
    // is set to b. The id 5 was given to //repo/x in Configure and keeps other repositories' rows
    // out.
    for (auto &row : Rows<DmrGraphIndex>(TBL_GRAPHINDEX))
        if (row.GIid == 5) index[row.GIname.Text()] = Hex(row.GIcommitsha);
    std::string names;
    for (const auto &[name, commit] : index) names += name + " ";
    // Checked before the lookups below, since index[...] would add a missing name.
    EXPECT_EQ(index.size(), 2u) << names;
    EXPECT_EQ(index["/a.txt"], a) << names;
    EXPECT_EQ(index["/d/b.txt"], b);
}

}   // namespace

namespace {

// ann may write references of //repo/w and files outside //repo/w/secret.
struct GraphPushGuards : GraphPush {
    void Configure() override {
        GraphPush::Configure();
        const struct {
            int seq, flag;
            const char *path;
        } rows[] = {{1, 0, "//..."}, {2, 1, "//repo/w/secret/..."}};
        // Row 2 comes after row 1, and its flag takes paths out again. Its pattern covers what
        // lies below secret, not a file that is itself named secret; the tests use both.
        for (const auto &k : rows) {
            DmrProtect p;
            p.PRseq = k.seq;
            p.PRuser.Set("ann");
            p.PRhost.Set("*");
            p.PRperm = 31;
            p.PRmapflag = k.flag;
            p.PRdfile.Set(k.path);
            PutRow(TBL_PROTECT, &p);
        }
        DmrGraphPerm g;
        g.GPname.Set("repo");
        g.GPrepo.Set("//repo/w.git");
        g.GPref.Set("*");
        g.GPtype = 1;
        g.GPuser.Set("ann");
        // The same number as ann's in GraphPushRules: she may move a reference but not create one,
        // so tester makes main first.
        g.GPperm = 3;
        PutRow(TBL_GRAPHPERM, &g);
        // A first push waits for the fifo while the flag file is there.
        ASSERT_EQ(RunShell("mkfifo '" + root.Path("fifo") + "'"), 0);
        // mv tests for the flag and takes it in one step, so just one push can win it. The file
        // held then tells the test that this push is waiting, and cat blocks until something
        // writes to the fifo. A push that finds no hold file goes straight on.
        ASSERT_TRUE(WriteFileBytes(root.Path("hold.sh"), "if mv '" + root.Path("hold") + "' '" + root.Path("held") +
                                                             "' 2>/dev/null; then cat '" + root.Path("fifo") +
                                                             "' > /dev/null; fi\nexit 0\n"));
        DmrTrigger t;
        t.TRname.Set("hold");
        t.TRtrigger = 27;
        t.TRdfile.Set("//repo/race/...");
        t.TRaction.Set(("/bin/sh " + root.Path("hold.sh")).c_str());
        PutRow(TBL_TRIGGER, &t);
    }
    RunResult Push(const std::string &repo, const std::string &revs, const std::vector<std::string> &refs,
                   const char *user = nullptr, TestClient *on = nullptr) {
        // No revisions means the whole repository. front makes the pack in either case; on only
        // changes which client sends it.
        GitFront::Pack p = front->MakePack(git.GitDir(), revs, revs.empty());
        EXPECT_TRUE(p.ok);
        std::vector<std::string> args = {"-i", p.pack};
        args.insert(args.end(), refs.begin(), refs.end());
        WireVars vars;
        if (user) vars.emplace_back("user", user);
        if (on) {
            // The second client gets a GitFront and a directory of its own, so two pushes can be
            // under way at once.
            GitFront other(*on, work.Path("other"));
            return other.ReceivePack(repo, args, vars);
        }
        return front->ReceivePack(repo, args, vars);
    }
};

TEST_F(GraphPushGuards, ProtectedFilesOfNewCommits) {
    const std::string a = git.Commit("open.txt", "open\n", "one");
    // secret begins as a plain file, which ann's protections leave open to her. Later commits put
    // a directory in its place, and the files in that are closed to her.
    const std::string s = git.Commit("secret", "a file for now\n", "two");
    ASSERT_LE(Push("//repo/w", "", {"-r", "main=" + s}).WorstSeverity(), 1);
    const struct {
        const char *what;
        std::string file;   // the commit's change
        const char *refused;
    } cases[] = {
        {"an open file", "open.txt", nullptr},
        {"inside a new directory", "open/secret/x.txt", nullptr},
        {"the file turned into a directory", "secret/y.txt", "Cannot import '//repo/w/secret/y.txt'"},
    };
    std::string tip = s;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        // Each case starts from the last accepted commit; tip moves only after a push went
        // through, so a refused commit does not carry over into the next case.
        git.Out("git checkout -q main && git reset -q --hard " + tip);
        if (std::string(k.file).rfind("secret/", 0) == 0) git.Out("git rm -q secret");
        const std::string id = git.Commit(k.file, std::string(k.what) + "\n", k.what);
        RunResult r = Push("//repo/w", id + "\n^" + tip + "\n", {"-r", "main=" + id}, "ann");
        if (k.refused) {
            EXPECT_TRUE(r.HasMessage(k.refused)) << r.Describe();
            continue;
        }
        EXPECT_LE(r.WorstSeverity(), 1) << r.Describe();
        tip = id;
    }
    // A new directory below the excluded one.
    git.Out("git reset -q --hard " + tip + " && git rm -q secret");
    const std::string deep = git.Commit("secret/new/z.txt", "z\n", "deep");
    RunResult r = Push("//repo/w", deep + "\n^" + tip + "\n", {"-r", "main=" + deep}, "ann");
    EXPECT_TRUE(r.HasMessage("Cannot import '//repo/w/secret/new/z.txt'")) << r.Describe();

    // -u: a caller without privilege on the repository lends itself no
    // one's rights (not even the file ann may change is tester's to
    // change for her); a privileged one acts with the named user's.
    RunResult asTester = Push("//repo/w", deep + "\n^" + tip + "\n", {"-u", "tester", "-r", "main=" + deep}, "ann");
    // The path in the message tells the cases apart: with ann's own rights the push stops at the
    // new secret/new/z.txt, here already at secret, the file that the commit removes.
    EXPECT_TRUE(asTester.HasMessage("Cannot import '//repo/w/secret' - protected namespace")) << asTester.Describe();
    RunResult asAnn = Push("//repo/w", deep + "\n^" + tip + "\n", {"-u", "ann", "-r", "main=" + deep});
    EXPECT_TRUE(asAnn.HasMessage("Cannot import '//repo/w/secret/new/z.txt'")) << asAnn.Describe();
}

TEST_F(GraphPushGuards, ObjectsThatNameMissingOnesAreRefused) {
    // Each round leaves out of the pack one object that the others refer to, and the push must
    // give the same message whichever kind it is.
    for (const char *gap : {"blob", "tree", "parent"}) {
        SCOPED_TRACE(gap);
        // A history of its own: nothing of it stored by another case.
        git.Out(std::string("git checkout -q --orphan o") + gap + " && git rm -rfq --ignore-unmatch .");
        // The word in each file gives the round its own blobs, and through them its own trees and
        // commits. With equal content the object left out could be in the table from an earlier
        // round.
        const std::string a = git.Commit("a.txt", std::string("alpha ") + gap + "\n", "one");
        const std::string b = git.Commit("d/b.txt", std::string("beta ") + gap + "\n", "two");
        const std::string out = std::string(gap) == "blob"   ? git.Out("git rev-parse " + b + ":d/b.txt")
                                : std::string(gap) == "tree" ? git.Out("git rev-parse " + b + ":d")
                                                             : a;
        // rev-list prints an id on each line, often with a path behind it; cut keeps the id and
        // grep drops the one left out. In the parent round only the commit a goes, while its tree
        // and blob stay in.
        const std::string list = git.Out("git rev-list --objects " + b + " | cut -d' ' -f1 | grep -v " + out);
        const std::string input = front->WriteFile("objects", list + "\n");
        std::string id;
        // pack-objects packs just the listed objects, puts the id it prints into the file names
        // after gap-, and ends its output with a newline, which pop_back takes off.
        ASSERT_EQ(front->Git(git.GitDir(), "git pack-objects -q '" + work.Path("gap") + "' < '" + input + "'", &id), 0);
        id.pop_back();
        const std::string repo = std::string("//repo/g") + gap;
        RunResult r = front->ReceivePack(repo, {"-i", work.Path("gap-" + id + ".pack"), "-r", "main=" + b});
        EXPECT_TRUE(r.HasMessage("Reference is not valid for repo " + repo + "!")) << r.Describe();
        RunResult refs = c.Run("user-graph", {{"tag", ""}}, {"show-ref", "-n", repo});
        // The repository is new in each round, so any reference here would come from the refused
        // push.
        EXPECT_EQ(refs.records.size(), 0u) << refs.Describe();
    }
}

// Two first pushes at once: the one held in its start trigger finds the
// references the other wrote, and writes none of its own.
TEST_F(GraphPushGuards, ConcurrentFirstPushes) {
    const std::string a = git.Commit("a.txt", "alpha\n", "one");
    git.Out("git checkout -q -b other");
    const std::string o = git.Commit("o.txt", "other\n", "other");
    ASSERT_TRUE(WriteFileBytes(root.Path("hold"), ""));
    TestClient held;
    ASSERT_TRUE(Spawn(held));
    RunResult first;
    // first is written by the thread and read only after join. The thread also uses front to make
    // its pack; that is done by the time held appears, so the second push does not overlap with it
    // there.
    std::thread waiting([&] { first = Push("//repo/race", a + "\n", {"-r", "main=" + a}, nullptr, &held); });
    // Waits up to 600 times 50 ms, about 30 seconds, for the trigger to show that it has taken the
    // flag.
    for (int i = 0; i < 600 && !FileSys::FileExists(root.Path("held").c_str()); i++) usleep(50000);
    ASSERT_TRUE(FileSys::FileExists(root.Path("held").c_str()));
    // The flag has been moved away, so this push's trigger does not wait.
    RunResult second = Push("//repo/race", o + "\n", {"-r", "main=" + o});
    EXPECT_LE(second.WorstSeverity(), 1) << second.Describe();
    ASSERT_EQ(RunShell("echo go > '" + root.Path("fifo") + "'"), 0);
    waiting.join();
    // main did not exist when this push began, so the refusal rests on the state of the references
    // after the wait.
    EXPECT_TRUE(first.HasMessage("Reference refs/heads/main already exists.")) << first.Describe();
    RunResult refs = c.Run("user-graph", {{"tag", ""}}, {"show-ref", "-n", "//repo/race"});
    std::string main;
    for (const TaggedRecord &t : refs.records)
        if (t.Value("name") == "refs/heads/main") main = t.Value("sha");
    EXPECT_EQ(main, o);
}

}   // namespace
