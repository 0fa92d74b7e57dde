// dirs, files, print and fstat through q9d on a workspace that maps three
// repositories pushed with real git (two nested, one apart) and a classic
// depot, with git as the oracle: the listings, the contents, the fields
// and which one message an argument shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kit/gitfront.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "support/digest.h"
#include "tests/server/form_helper.h"
#include "tests/server/graph_repo_helper.h"

using namespace kit;

namespace {

// Splits at line ends and drops empty lines, so "a\n\nb\n" gives a and b, and empty output gives
// an empty list, not one empty name.
std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(l);
    return out;
}

// Takes its argument by value, so the caller's list keeps its order. Tests put it around both
// sides of a comparison where the set of names matters and the order does not.
std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// a becomes //repo/a, sub the nested //repo/a/sub and other the separate //repo/other. The three
// GitWork copies stay on disk after the push, so a test can ask git the same question it asks the
// server. ws is the root of the client the tests run in, while cl serves the classic file alone.
struct GraphLists : FormServer {
    ScratchDir work{"q9lists"};
    ScratchDir ws{"q9listsws"};
    ScratchDir cl{"q9listscl"};
    std::unique_ptr<GitFront> front;
    GitWork a, sub, other;
    std::string lfsFile, oid;

    // Two depots, so that one command can have arguments of both kinds: repo takes the
    // repositories and depot the classic file.
    void Configure() override {
        Depot("repo", 7);
        Depot("depot", 0);
        GraphUsers(*this, {"tester"});
    }
    void SetUp() override {
        FormServer::SetUp();
        SubmitClassicFile(*this, cl);
        // A fatal assertion inside the helper returns from the helper alone, so SetUp has to look
        // for it and stop here itself.
        if (HasFatalFailure()) return;

        front = std::make_unique<GitFront>(c, work.Dir());
        a.Commit("a.txt", "alpha\n", "one");
        // The length is given because the literal holds a zero byte, at which a plain C string
        // would end after two bytes. Four control bytes and the eight of " binary\n" make 12.
        a.Commit("bin.dat", std::string("\x01\x02\0\xff binary\n", 12), "binary");
        // One commit adds a symlink, an executable, a directory two levels deep and a name with a
        // capital, which the listing, type and directory tests draw on.
        a.Out(
            "ln -s a.txt link && printf '#!/bin/sh\\necho hi\\n' > run.sh && chmod +x run.sh && mkdir -p d/e && "
            "echo deep > d/e/f.txt && echo Upper > d/Up.txt && git add -A && git commit -q -m more");
        // dev leaves main here and gains dev.txt; main then changes a.txt. The two branches thus
        // differ, and a listing at @dev cannot be mistaken for one of main. The work tree ends on
        // main, which later git log calls rely on.
        a.Out(
            "git checkout -q -b dev && echo dev > dev.txt && git add dev.txt && git commit -q -m dev && "
            "git checkout -q main && echo changed > a.txt && git commit -q -am changed");
        // A Git LFS pointer, its object pushed with lfs-push below.
        lfsFile = work.Write("big.bin", "large content kept as an LFS object\n");
        const std::string pointer = ShellOutput("git lfs pointer --file='" + lfsFile + "' 2>/dev/null");
        ASSERT_NE(pointer.find("oid sha256:"), std::string::npos) << pointer;
        oid = pointer.substr(pointer.find("oid sha256:") + 11, 64);
        // What git stores is the pointer text itself, not the large content. The server has to
        // find the object through the digest in it.
        a.Commit("big.bin", pointer, "lfs");
        // The executable forms of a pointer and of binary content.
        a.Out(
            "cp big.bin xbig.bin && cp bin.dat xbin.dat && chmod +x xbig.bin xbin.dat && git add -A && "
            "git commit -q -m exec");
        sub.Commit("s.txt", "sub\n", "s");
        sub.Commit("x/y.txt", "why\n", "y");
        other.Commit("o.txt", "other\n", "o");
        // Each round saves the form, packs the git repository and pushes the pack with its refs. A
        // failed step ends SetUp, since later tests compare complete listings.
        for (auto [git, repo] :
             {std::pair<GitWork *, const char *>{&a, "//repo/a"}, {&sub, "//repo/a/sub"}, {&other, "//repo/other"}}) {
            // The repository's form first: its default branch, LFS on.
            c.QueueForm(std::string("Repo:\t") + repo +
                        "\n\nOwner:\ttester\n\nDescription:\n\tA repo.\n\nDefaultBranch:\trefs/heads/main\n\n"
                        "Options:\tlfs\n");
            RunResult made = c.Run("user-repo", {}, {"-i"});
            ASSERT_LT(made.WorstSeverity(), 2) << made.Describe();
            GitFront::Pack p = front->MakePack(git->GitDir(), "", true);
            ASSERT_TRUE(p.ok);
            RunResult r = front->ReceivePack(repo, {"-i", p.pack, "-p", front->PackedRefs(git->GitDir(), "refs")});
            ASSERT_TRUE(r.Released()) << r.Describe();
            ASSERT_LT(r.WorstSeverity(), 3) << r.Describe();
        }
        // Has to follow the loop: the repository must exist and have the lfs option from its form,
        // or the push of the object would be refused.
        RunResult lfs = c.Run("user-graph", {{"tag", ""}}, {"lfs-push", "-n", "//repo/a", "-i", lfsFile, "-r", oid});
        ASSERT_LT(lfs.WorstSeverity(), 2) << lfs.Describe();
        c.SetWorkspace(ws.Dir());
        c.SetVar("client", "ws");
        // The nested repository needs no view line of its own. //repo/a/sub/s.txt falls under
        // //repo/a/... and so maps to //ws/a/sub/s.txt.
        c.QueueForm("Client: ws\nRoot: " + ws.Dir() +
                    "\nView:\n\t//depot/... //ws/depot/...\n\t//repo/a/... //ws/a/...\n\t//repo/other/... "
                    "//ws/other/...\n");
        RunResult f = c.Run("user-client", {}, {"-i"});
        ASSERT_TRUE(f.HasMessage("Client ws saved.")) << f.Describe();
    }
    // Tagged by default, so that results arrive as records with named fields. Tests that check
    // message lines or file content pass false.
    RunResult Run(const char *func, const std::vector<std::string> &args, bool tagged = true) {
        WireVars vars;
        if (tagged) vars.emplace_back("tag", "");
        return c.Run(func, vars, args);
    }
    // Records without the variable are skipped, so the result can be shorter than the list of
    // records. The order of arrival is kept.
    static std::vector<std::string> Values(const RunResult &r, const char *var) {
        std::vector<std::string> out;
        for (const TaggedRecord &t : r.records)
            if (t.Get(var)) out.push_back(t.Value(var));
        return out;
    }
    // git ls-tree of a repository under a depot prefix.
    static std::vector<std::string> Tree(GitWork &git, const std::string &rev, const std::string &prefix,
                                         const char *flags = "-r") {
        std::vector<std::string> out;
        for (const std::string &l : Lines(git.Out(std::string("git ls-tree ") + flags + " --name-only " + rev)))
            out.push_back(prefix + "/" + l);
        return out;
    }
};

TEST_F(GraphLists, FilesListEachRepositoryAtItsRevision) {
    RunResult r = Run("user-files", {"//repo/..."});
    ASSERT_TRUE(r.Released()) << r.Describe();
    // One path spans three repositories, so the expected list is their three trees joined. Both
    // sides are sorted, as the joined order need not be the server's.
    std::vector<std::string> want = Tree(a, "main", "//repo/a");
    for (const std::string &s : Tree(sub, "main", "//repo/a/sub")) want.push_back(s);
    for (const std::string &s : Tree(other, "main", "//repo/other")) want.push_back(s);
    EXPECT_EQ(Sorted(Values(r, "depotFile")), Sorted(want)) << r.Describe();
    EXPECT_EQ(r.WorstSeverity(), 0) << r.AllText();

    // The fields of one file.
    RunResult one = Run("user-files", {"//repo/a/run.sh"});
    ASSERT_EQ(one.records.size(), 1u) << one.Describe();
    const TaggedRecord &t = one.records[0];
    EXPECT_EQ(t.Value("headAction"), "add");
    EXPECT_EQ(t.Value("headType"), "text+x");
    EXPECT_EQ(t.Value("blob"), a.Out("git rev-parse main:run.sh"));
    // The commit is the head of main, not the one that last touched the file: run.sh came in with
    // "more", and main has moved on by three commits since.
    EXPECT_EQ(t.Value("commit"), a.Out("git rev-parse main"));
    EXPECT_EQ(t.Value("repo"), "//repo/a.git");
    EXPECT_EQ(t.Value("repoName"), "//repo/a");

    // Tagged, the rows go to a client from api level 52 ("api", else
    // "client"); below it, the line it gets untagged.
    const struct {
        // The client level, which decides only when no api is sent. The first two rows set the two
        // values against each other: 83 with api 51 gets no rows, 51 with api 52 does.
        int level;
        const char *api;   // null: none sent
        bool rows;
    } levels[] = {{83, "51", false}, {51, "52", true}, {52, nullptr, true}, {51, nullptr, false}};
    for (const auto &k : levels) {
        SCOPED_TRACE(std::to_string(k.level) + " api " + (k.api ? k.api : "-"));
        // A new connection for each row, since the levels are fixed when the client is spawned.
        // The graph setting has to be given to it again.
        TestClient tc;
        ASSERT_TRUE(SpawnAt(tc, k.level, k.api, ws.Dir(), "ws"));
        tc.SetVar("enableGraph", "yes");
        RunResult x = tc.Run("user-files", {{"tag", ""}}, {"//repo/a/run.sh"});
        ASSERT_TRUE(x.Released()) << x.Describe();
        EXPECT_EQ(x.records.size(), k.rows ? 1u : 0u) << x.Describe();
        if (k.rows && !x.records.empty()) { EXPECT_EQ(x.records[0].Value("depotFile"), "//repo/a/run.sh"); }
        // The two forms exclude each other: where a record is expected the plain line must be
        // missing, and the other way round.
        EXPECT_EQ(x.HasMessage("//repo/a/run.sh"), !k.rows) << x.AllText();
    }

    // Revisions: a branch, the head, a commit id, none.
    const struct {
        // A branch in the first case, full commit ids in the other two. sub has no branch dev, so
        // @dev is expected to give files of //repo/a alone.
        std::string arg;
        std::vector<std::string> files;
    } cases[] = {
        {"//repo/a/...@dev", Tree(a, "dev", "//repo/a")},
        {"//repo/other/...@" + other.Out("git rev-parse main"), Tree(other, "main", "//repo/other")},
        {"//repo/a/*@" + a.Out("git rev-parse main~1"),
         [&] {
             std::vector<std::string> top;
             // Without -r git lists the top level, as * stops at a slash. The type check then
             // drops the directory d, while the symlink stays, being a blob too. main~1 is the
             // commit before xbig.bin and xbin.dat were added, so neither is expected.
             for (const std::string &l : Lines(a.Out("git ls-tree --name-only main~1")))
                 if (a.Out("git cat-file -t main~1:" + l) == "blob") top.push_back("//repo/a/" + l);
             return top;
         }()},
    };
    for (const auto &k : cases) {
        RunResult x = Run("user-files", {k.arg});
        EXPECT_EQ(Sorted(Values(x, "depotFile")), Sorted(k.files)) << k.arg << "\n" << x.Describe();
    }
    RunResult none = Run("user-files", {"//repo/a/...@#none"});
    EXPECT_TRUE(Values(none, "depotFile").empty()) << none.Describe();

    // The limit counts files listed, so one of the many under //repo/a is enough; which one is
    // left open.
    RunResult capped = Run("user-files", {"-m", "1", "//repo/a/..."});
    EXPECT_EQ(Values(capped, "depotFile").size(), 1u) << capped.Describe();
}

TEST_F(GraphLists, PrintGivesWhatGitStores) {
    // Text, bytes with a zero among them, a symlink, whose stored content is its target path, and
    // a script.
    for (const char *file : {"a.txt", "bin.dat", "link", "run.sh"}) {
        RunResult r = Run("user-print", {"-q", std::string("//repo/a/") + file}, false);
        ASSERT_TRUE(r.Released()) << r.Describe();
        std::string got;
        for (const std::string &t : r.texts) got += t;
        // Text and binary content arrive by different routes and are kept in different members, so
        // both are joined before the comparison.
        got += r.binary;
        // ShellOutput keeps the final line end, which counts here because the content has to match
        // byte for byte.
        EXPECT_EQ(got, ShellOutput("cd '" + a.Path("r") + "' && git cat-file -p main:" + file)) << file;
        EXPECT_EQ(r.WorstSeverity(), 0) << file << r.AllText();
    }
    // The pointer prints as the object it names; the header names the file.
    RunResult lfs = Run("user-print", {"//repo/a/big.bin"}, false);
    std::string got;
    for (const std::string &t : lfs.texts) got += t;
    // Compared with the file given to lfs-push and not with git cat-file, which would print the
    // pointer.
    EXPECT_EQ(got, ReadFileBytes(lfsFile)) << lfs.Describe();
    EXPECT_TRUE(lfs.HasMessage("//repo/a/big.bin")) << lfs.AllText();
}

TEST_F(GraphLists, DirsListTheTreesDirectories) {
    auto dirs = [&](const std::vector<std::string> &args) { return Values(Run("user-dirs", args), "dir"); };
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> want;
    } cases[] = {
        // A repository's leading directories, and a nested repository's.
        {{"//repo/*"}, {"//repo/a", "//repo/other"}},
        {{"//repo/a/*"}, {"//repo/a/d", "//repo/a/sub"}},
        {{"//repo/a/d/*"}, {"//repo/a/d/e"}},
        {{"//repo/a/sub/*"}, {"//repo/a/sub/x"}},
        // A client path: the directories a file right below would map in.
        {{"//ws/a/*"}, {"//repo/a/d", "//repo/a/sub"}},
        {{"-i", "//repo/a/D/*"}, {"//repo/a/d/e"}},
        // Both kinds of depot in one command.
        {{"//depot/*", "//repo/a/*"}, {"//repo/a/d", "//repo/a/sub"}},
    };
    // //repo/a/sub is expected beside //repo/a/d though it is in no tree of a: the root of a
    // nested repository counts as a directory of the outer path. With -i the argument says D, yet
    // the answer has the stored spelling, d.
    for (const auto &k : cases) EXPECT_EQ(Sorted(dirs(k.args)), Sorted(k.want)) << k.args.back();
    std::vector<std::string> git;
    for (const std::string &l : Lines(a.Out("git ls-tree -r -d --name-only main"))) git.push_back("//repo/a/" + l);
    std::vector<std::string> deep = dirs({"//repo/a/*"});
    for (const std::string &d : dirs({"//repo/a/d/*"})) deep.push_back(d);
    // git knows nothing of the nested repository, so it is taken out before the comparison. What
    // remains on both sides is d, from the first listing, and d/e, from the second.
    deep.erase(std::remove(deep.begin(), deep.end(), "//repo/a/sub"), deep.end());
    EXPECT_EQ(Sorted(deep), Sorted(git));
}

TEST_F(GraphLists, FstatFields) {
    RunResult r = Run("user-fstat", {"//repo/a/run.sh", "//repo/a/big.bin"});
    ASSERT_EQ(r.records.size(), 2u) << r.Describe();
    const TaggedRecord *run = nullptr, *big = nullptr;
    // The records are told apart by path, so their order does not matter. Two records of the same
    // file would leave one pointer null, which the next line catches.
    for (const TaggedRecord &t : r.records) (t.Value("depotFile") == "//repo/a/run.sh" ? run : big) = &t;
    ASSERT_TRUE(run && big);
    EXPECT_EQ(run->Value("headCommit"), a.Out("git rev-parse main"));
    EXPECT_EQ(run->Value("headBlob"), a.Out("git rev-parse main:run.sh"));
    EXPECT_EQ(run->Value("headType"), "text+x");
    // The local path follows from the view and the root: //repo/a/run.sh maps to //ws/a/run.sh,
    // and //ws stands for the directory of ws.
    EXPECT_EQ(run->Value("clientFile"), ws.Path("a/run.sh"));
    EXPECT_EQ(run->Value("repo"), "//repo/a.git");
    EXPECT_EQ(run->Value("repoName"), "//repo/a");
    EXPECT_TRUE(run->Get("isMapped"));
    EXPECT_FALSE(run->Get("gitLFS"));
    EXPECT_EQ(big->Value("gitLFS"), oid);
    // The type comes from being an LFS pointer, not from the content: both the pointer and the
    // object it names are plain text.
    EXPECT_EQ(big->Value("headType"), "binary+F");
    // The content decides the type, the mode keeps the executable bit; a
    // symlink stays one.
    const struct {
        // The two x files are copies of big.bin and bin.dat with the executable bit set, so each
        // pair differs by the x modifier alone.
        const char *file, *type;
    } types[] = {{"xbig.bin", "binary+Fx"},
                 {"xbin.dat", "binary+x"},
                 {"bin.dat", "binary"},
                 {"link", "symlink"},
                 {"a.txt", "text"}};
    for (const auto &k : types) {
        RunResult x = Run("user-fstat", {std::string("//repo/a/") + k.file});
        ASSERT_EQ(x.records.size(), 1u) << x.Describe();
        EXPECT_EQ(x.records[0].Value("headType"), k.type) << k.file;
    }

    RunResult p = Run("user-fstat", {"-Op", "//repo/a/run.sh"});
    ASSERT_EQ(p.records.size(), 1u) << p.Describe();
    // With -Op clientFile turns to client syntax and the local path moves to "path". With -Os,
    // below, both are left out.
    EXPECT_EQ(p.records[0].Value("clientFile"), "//ws/a/run.sh");
    EXPECT_EQ(p.records[0].Value("path"), ws.Path("a/run.sh"));
    RunResult q = Run("user-fstat", {"-Os", "//repo/a/run.sh"});
    ASSERT_EQ(q.records.size(), 1u) << q.Describe();
    EXPECT_FALSE(q.records[0].Get("clientFile"));
    EXPECT_FALSE(q.records[0].Get("path"));

    // The commit that gave a file its blob, once the repository has its
    // index.
    RunResult before = Run("user-fstat", {"-OI", "//repo/a/a.txt"});
    ASSERT_EQ(before.records.size(), 1u);
    // Has to be asked before --create-index runs below: the missing field shows that the value
    // comes from the index.
    EXPECT_FALSE(before.records[0].Get("changeCommit"));
    ASSERT_LT(c.Run("user-repo", {}, {"--create-index", "//repo/a"}).WorstSeverity(), 2);
    for (const char *file : {"a.txt", "run.sh", "d/e/f.txt"}) {
        RunResult x = Run("user-fstat", {"-OI", std::string("//repo/a/") + file});
        ASSERT_EQ(x.records.size(), 1u) << x.Describe();
        // git log starts from the checked-out branch, which is main since SetUp. a.txt was last
        // changed by "changed", the other two by "more", so a server that answered with the head
        // commit would fail.
        const std::string want = a.Out(std::string("git log -1 --format=%H -- ") + file);
        EXPECT_EQ(x.records[0].Value("changeCommit"), want) << file;
        EXPECT_EQ(x.records[0].Value("desc"), a.Out("git log -1 --format=%B " + want)) << file;
    }

    // -D adds the directories.
    RunResult d = Run("user-fstat", {"-Dd", "//repo/a/*"});
    std::vector<std::string> dirs = Values(d, "dir");
    // The files in the same answer have no "dir" field and drop out in Values. The nested
    // repository is listed like a directory, as user-dirs does.
    EXPECT_EQ(Sorted(dirs), Sorted({"//repo/a/d", "//repo/a/sub"})) << d.Describe();
}

// Which one message each argument shows when the ordinary and the graph
// passes are both asked.
TEST_F(GraphLists, OneMessagePerArgument) {
    const std::string noSuch = "no such file(s).";
    const struct {
        const char *func;
        std::vector<std::string> args;
        std::vector<std::string> messages;   // in order; none when empty
        size_t rows;
    } cases[] = {
        // Classic only, graph only, both: no message.
        {"user-files", {"//depot/c.txt"}, {}, 1},
        {"user-files", {"//repo/a/a.txt"}, {}, 1},
        {"user-files", {"//depot/...", "//repo/other/..."}, {}, 2},
        {"user-fstat", {"//depot/c.txt", "//repo/other/o.txt"}, {}, 2},
        {"user-dirs", {"//depot/*", "//repo/a/*"}, {"//depot/* - " + noSuch}, 2},
        // Nothing anywhere: one message.
        {"user-files", {"//depot/nothing"}, {"//depot/nothing - " + noSuch}, 0},
        {"user-files", {"//repo/a/nothing"}, {"//repo/a/nothing - " + noSuch}, 0},
        {"user-fstat", {"//repo/a/nothing"}, {"//repo/a/nothing - " + noSuch}, 0},
        {"user-dirs", {"//repo/a/nothing/*"}, {"//repo/a/nothing/* - " + noSuch}, 0},
        {"user-files", {"//depot/c.txt", "//repo/a/nothing"}, {"//repo/a/nothing - " + noSuch}, 1},
        // A revision neither pass knows.
        {"user-files", {"//repo/a/...@nosuch"}, {"Invalid changelist/client/label/date/ref/sha '@nosuch'."}, 0},
        {"user-files", {"//depot/...@nosuch"}, {"Invalid changelist/client/label/date/ref/sha '@nosuch'."}, 0},
    };
    for (const auto &k : cases) {
        RunResult r = Run(k.func, k.args);
        ASSERT_TRUE(r.Released()) << k.func << " " << k.args.back() << "\n" << r.Describe();
        std::vector<std::string> got;
        for (const ClientMessage &m : r.messages) got.push_back(m.Text());
        // The whole list is compared, so a second message for the same argument, one from each
        // pass, would fail the case just as a missing one would.
        EXPECT_EQ(got, k.messages) << k.func << " " << k.args.back();
        EXPECT_EQ(r.records.size(), k.rows) << k.func << " " << k.args.back() << "\n" << r.Describe();
    }
    // sizes, du and list give their own output, then are refused.
    for (const char *func : {"user-sizes", "user-du"}) {
        RunResult r = Run(func, {"//depot/c.txt"});
        // The classic file's record shows that the ordinary pass ran to its end before the refusal
        // was sent.
        EXPECT_EQ(r.records.size(), 1u) << func << r.Describe();
        EXPECT_TRUE(r.HasMessage("Not supported for Graph Depot yet")) << func << r.AllText();
    }
    // Untagged, unlike the two above, because the count is checked as a message line.
    RunResult list = Run("user-list", {"//depot/c.txt"}, false);
    EXPECT_TRUE(list.HasMessage("updated 1 total file(s).")) << list.AllText();
    EXPECT_TRUE(list.HasMessage("Not supported for Graph Depot yet")) << list.AllText();
}

// have: per repository the have commit and the head branch the workspace's
// references hold, after the ordinary have list.
TEST_F(GraphLists, HaveListsTheReferences) {
    const std::string aHead = a.Out("git rev-parse main"), subHead = sub.Out("git rev-parse main");
    WithDm([&](Dm &dm) {
        Error e;
        // A SHA-1 in raw form: the 40 hex digits git prints become 20 bytes. The buffer is filled
        // again for the second repository.
        unsigned char id[20];
        Sha1::FromHex(StrRef(aHead.c_str()), id);
        // The test writes the references itself instead of syncing. The commit and the branch are
        // set by separate calls, under the stored repository name with .git.
        dm.SetHaveReference(StrRef("//repo/a.git"), StrRef("ws"), id, 0, &e);
        dm.PutSymbolicReference(StrRef("//repo/a.git"), StrRef("ws"), StrRef("refs/heads/main"), &e);
        Sha1::FromHex(StrRef(subHead.c_str()), id);
        // On no branch.
        dm.SetHaveReference(StrRef("//repo/a/sub.git"), StrRef("ws"), id, 0, &e);
        dm.PutSymbolicReference(StrRef("//repo/a/sub.git"), StrRef("ws"), StrRef(""), &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    });
    RunResult t = Run("user-have", {});
    ASSERT_TRUE(t.Released()) << t.Describe();
    // Fatal, because the next line takes both records by position: the outer repository first,
    // then the nested one.
    ASSERT_EQ(t.records.size(), 2u) << t.Describe();
    const TaggedRecord &ra = t.records[0], &rs = t.records[1];
    EXPECT_EQ(ra.Value("repo"), "//repo/a.git");
    EXPECT_EQ(ra.Value("repoName"), "//repo/a");
    EXPECT_EQ(ra.Value("client"), "ws");
    EXPECT_EQ(ra.Value("sha"), aHead);
    EXPECT_EQ(ra.Value("branch"), "refs/heads/main");
    EXPECT_EQ(rs.Value("repo"), "//repo/a/sub.git");
    EXPECT_EQ(rs.Value("sha"), subHead);
    // The empty branch name written above is what turns into this text.
    EXPECT_EQ(rs.Value("branch"), "DETACHED HEAD");
    // The classic depot's have list is empty: no message for it either.
    EXPECT_EQ(t.WorstSeverity(), 0) << t.AllText();

    RunResult u = Run("user-have", {"--graph-only"}, false);
    std::vector<std::string> lines;
    for (const ClientMessage &m : u.messages) lines.push_back(m.Text());
    // Untagged, each repository takes two lines, first its commit with the client's name, then its
    // branch. The full comparison also fixes the order of the repositories.
    EXPECT_EQ(lines, (std::vector<std::string>{"//repo/a ws " + aHead, "//repo/a refs/heads/main",
                                               "//repo/a/sub ws " + subHead, "//repo/a/sub DETACHED HEAD"}));

    // An argument reaches the repositories under its path (the nested one
    // lies under //repo/a too); one without have references gives one
    // message.
    RunResult one = Run("user-have", {"//repo/a/sub/..."});
    // //repo/a/sub/... lies under the roots of both //repo/a and //repo/a/sub, so both are
    // reported, although the argument names the nested one.
    ASSERT_EQ(one.records.size(), 2u) << one.Describe();
    EXPECT_EQ(one.records[1].Value("repo"), "//repo/a/sub.git");
    // //repo/other is in the client's view, but no reference was written for it above.
    RunResult none = Run("user-have", {"//repo/other/..."});
    EXPECT_TRUE(none.records.empty());
    std::vector<std::string> msgs;
    for (const ClientMessage &m : none.messages) msgs.push_back(m.Text());
    EXPECT_EQ(msgs, std::vector<std::string>{"//repo/other/... - file(s) not on client."}) << none.Describe();
}

}   // namespace
