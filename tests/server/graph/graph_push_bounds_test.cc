// What one push may make a worker hold, and how deep a tree it may bring,
// through q9d with packs made by hand: a delta of a few hundred bytes that
// builds a 2 GiB blob, and trees nested far deeper than git allows. Both
// are refused from what the pack says before the worker takes the memory
// or the stack, the limits named, nothing kept; a delta that builds a large
// blob under the limit is taken without the worker holding it. A deep tree
// that an older server stored cannot bring down switch, sync or files.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>
#include <vector>

#include "kit/gitfront.h"
#include "kit/handpack.h"
#include "kit/tablerows.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/graphvocab.h"
#include "schema/schemas.h"
#include "support/digest.h"
#include "tests/server/delivery_helper.h"
#include "tests/server/form_helper.h"
#include "tests/server/graph_repo_helper.h"

using namespace kit;
using namespace kit::handpack;

namespace {

struct TreeEntry {
    std::string mode, name, id;
};

std::string TreeBody(const std::vector<TreeEntry> &entries) {
    std::string body;
    for (const TreeEntry &en : entries) body += en.mode + " " + en.name + '\0' + Bin(en.id);
    return body;
}

std::string CommitBody(const std::string &tree, const std::string &message) {
    return "tree " + tree +
           "\nauthor A U Thor <author@example.com> 1700000000 +0000\n"
           "committer C O Mitter <committer@example.com> 1700000000 +0000\n\n" +
           message + "\n";
}

// The id of the blob that copies of base make, read through once.
std::string RepeatedBlobId(const std::string &base, uint64_t copies) {
    std::string head = "blob " + std::to_string(copies * base.size());
    head.push_back('\0');
    Sha1 s;
    s.Update(head.data(), (int)head.size());
    for (uint64_t i = 0; i < copies; ++i) s.Update(base.data(), (int)base.size());
    unsigned char d[20];
    s.Final(d);
    return Hex(d);
}

// A commit whose tree holds a 64 KiB blob and the blob an offset delta
// makes of copies of it, one 64 KiB copy instruction each.
struct Bomb {
    std::vector<HandEntry> entries;
    std::string commit, blob;
    uint64_t size = 0;
};

Bomb MakeBomb(uint64_t copies) {
    Bomb b;
    std::string base(65536, '\0');
    for (size_t i = 0; i < base.size(); ++i) base[i] = (char)('a' + i % 26);
    b.size = copies * base.size();
    b.blob = RepeatedBlobId(base, copies);
    const std::string tree = TreeBody({{"100644", "base.bin", ObjectId("blob", base)}, {"100644", "big.bin", b.blob}});
    const std::string commit = CommitBody(ObjectId("tree", tree), "big");
    b.commit = ObjectId("commit", commit);
    b.entries = {
        {3, base}, {6, Delta(base.size(), b.size, std::string(copies, '\x80')), 0, "", b.blob}, {2, tree}, {1, commit}};
    return b;
}

// Trees nested levels deep (a/a/.../f.txt has levels + 1 components).
struct Deep {
    std::vector<HandEntry> entries;
    std::string commit;
};

Deep MakeDeep(int levels, const std::string &message = "deep") {
    Deep d;
    const std::string blob = "at the bottom\n";
    d.entries.emplace_back(3, blob);
    std::string below = TreeBody({{"100644", "f.txt", ObjectId("blob", blob)}});
    for (int i = 0; i < levels; ++i) {
        const std::string id = ObjectId("tree", below);
        d.entries.emplace_back(2, below, -1, "", id);
        below = TreeBody({{"40000", "a", id}});
    }
    d.entries.emplace_back(2, below);
    const std::string commit = CommitBody(ObjectId("tree", below), message);
    d.commit = ObjectId("commit", commit);
    d.entries.emplace_back(1, commit);
    return d;
}

struct GraphPushBounds : FormServer {
    ScratchDir work{"q9bounds"};
    ScratchDir ws{"q9boundsws"};
    std::unique_ptr<GitFront> front;
    int made = 0;

    void Configure() override {
        Depot("repo", 7);
        GraphUsers(*this, {"tester"});
    }
    void SetUp() override {
        FormServer::SetUp();
        front = std::make_unique<GitFront>(c, work.Dir());
    }
    HandPack Pack(std::vector<HandEntry> entries) {
        const std::string base = work.Path("pack-" + std::to_string(made++));
        return WritePack(base + ".pack", base + ".idx", std::move(entries));
    }
    RunResult Push(const std::string &repo, const HandPack &p, const std::string &commit) {
        return front->ReceivePack(repo, {"-i", p.packPath, "-i", p.idxPath, "-r", "main=" + commit});
    }
    bool Stored(const std::string &id) {
        for (const DmrObject &o : Rows<DmrObject>(TBL_OBJECT)) {
            StrBuf hex;
            Sha1::FmtHex(o.OBsha, hex);
            if (id == hex.Text()) return true;
        }
        return false;
    }
    size_t Refs(const std::string &repo) {
        size_t n = 0;
        for (const DmrReference &r : Rows<DmrReference>(TBL_REF)) n += r.RFrepo == StrRef(repo.c_str());
        return n;
    }
    // The pack files in a repository's archive.
    std::string ArchivedPacks(const std::string &repo) {
        return ShellOutput("ls '" + root.Path(repo.substr(2) + "/objects/pack") + "' 2>/dev/null");
    }
    // The worker still answers, and ends as it should when the client goes.
    void ExpectWorkerLives() {
        RunResult r = c.Run("user-info");
        EXPECT_TRUE(r.Released()) << r.Describe();
        const int pid = c.ChildPid();
        c.End();
        c.Hangup();
        const int status = c.WaitChild();
        EXPECT_FALSE(WIFSIGNALED(status)) << "worker " << pid << " killed by signal " << WTERMSIG(status);
    }
};

// 32766 copies of 64 KiB: the 2 GiB blob of a 360-byte pack.
TEST_F(GraphPushBounds, DeltaBombIsRefusedFromItsSizes) {
    Bomb b = MakeBomb(32766);
    HandPack p = Pack(b.entries);
    EXPECT_LT(ReadFileBytes(p.packPath).size(), 1024u);
    const int worker = c.ChildPid();
    const long before = ProcessPeakKb(worker);
    RunResult r = Push("//repo/bomb", p, b.commit);
    const long peak = ProcessPeakKb(worker);
    EXPECT_TRUE(r.HasMessage("Object " + b.blob +
                             " is 2147352576 bytes, more than the limit of 1073741824 bytes "
                             "(dm.graph.maxobjectsize)."))
        << r.Describe();
    EXPECT_GT(before, 0);
    EXPECT_LT(peak - before, 32 << 10) << "kB";
    EXPECT_FALSE(Stored(b.commit));
    EXPECT_EQ(Refs("//repo/bomb.git"), 0u);
    // A refused pack is not kept: a later push could name its blob.
    EXPECT_EQ(ArchivedPacks("//repo/bomb.git"), "");
    ExpectWorkerLives();
}

// Under a limit that lets it in, a delta's large result is made as it is
// read, not held: 256 MiB of blob, a worker that grows by far less. The
// address sanitizer's quarantine keeps the freed chunks of the stream for
// a while, so there the bound is looser, still well under the blob.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kStreamKb = 160 << 10;
#else
constexpr long kStreamKb = 64 << 10;
#endif

TEST_F(GraphPushBounds, LargeDeltaUnderTheLimitStreams) {
    Bomb b = MakeBomb(4096);
    HandPack p = Pack(b.entries);
    const int worker = c.ChildPid();
    const long before = ProcessPeakKb(worker);
    RunResult r = Push("//repo/big", p, b.commit);
    const long peak = ProcessPeakKb(worker);
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_LE(r.WorstSeverity(), 1) << r.Describe();
    EXPECT_TRUE(Stored(b.commit));
    EXPECT_LT(peak - before, kStreamKb) << "kB";
    // Under a lower limit (a worker reads it as it starts) the same
    // objects are refused again.
    ASSERT_LT(c.Run("user-configure", {}, {"set", "dm.graph.maxobjectsize=1m"}).WorstSeverity(), 2);
    TestClient other;
    ASSERT_TRUE(Spawn(other));
    GitFront low(other, work.Dir());
    HandPack again = Pack(b.entries);
    RunResult refused =
        low.ReceivePack("//repo/low", {"-i", again.packPath, "-i", again.idxPath, "-r", "main=" + b.commit});
    EXPECT_TRUE(refused.HasMessage("Object " + b.blob + " is 268435456 bytes, more than the limit of 1048576 bytes"))
        << refused.Describe();
    ExpectWorkerLives();
}

// The address sanitizer keeps freed memory in its quarantine (256 MiB by
// default), so a walk's freed nodes count there.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kTreeWalkKb = 512 << 10;
#else
constexpr long kTreeWalkKb = 64 << 10;
#endif

TEST_F(GraphPushBounds, TreesDeeperThanTheLimitAreRefused) {
    struct Case {
        int levels;
        bool taken;
    } cases[] = {{4095, true}, {4096, false}, {60000, false}};
    for (const Case &k : cases) {
        Deep d = MakeDeep(k.levels, std::to_string(k.levels));
        HandPack p = Pack(d.entries);
        const std::string repo = "//repo/deep" + std::to_string(k.levels);
        const int worker = c.ChildPid();
        const long before = ProcessPeakKb(worker);
        RunResult r = Push(repo, p, d.commit);
        const long peak = ProcessPeakKb(worker);
        ASSERT_TRUE(r.Released()) << k.levels << ": " << r.Describe();
        const std::string top = p.ids[p.ids.size() - 2];
        const bool refused = r.HasMessage("Tree " + top + " of commit " + d.commit +
                                          " nests deeper than 4096 levels (dm.graph.maxtreedepth).");
        EXPECT_EQ(refused, !k.taken) << k.levels << ": " << r.Describe();
        EXPECT_EQ(Stored(d.commit), k.taken) << k.levels;
        EXPECT_EQ(Refs(repo + ".git"), k.taken ? 1u : 0u) << k.levels;
        if (!k.taken) { EXPECT_EQ(ArchivedPacks(repo + ".git"), "") << k.levels; }
        EXPECT_LT(peak - before, kTreeWalkKb) << k.levels << " kB";
    }
    ExpectWorkerLives();
}

// The objects of a deep tree put straight into the tables and the archive,
// as a server without the depth limit would have kept them.
struct GraphStoredDeepTree : GraphPushBounds {
    Deep deep = MakeDeep(60000);
    Deep shallow = MakeDeep(1, "shallow");

    void Configure() override {
        GraphPushBounds::Configure();
        WithDm([&](Dm &dm) {
            DbLockSet ls(dm.Env());
            DbTable *objects = ls.GetDb(TBL_OBJECT, DbLockSet::WRITE);
            Error e;
            ASSERT_TRUE(ls.Lock(&e)) << ErrorText(e);
            for (const Deep *d : {&deep, &shallow})
                for (const HandEntry &en : d->entries) {
                    if (en.kind != 1 && en.kind != 2) continue;
                    DmrObject row;
                    row.OBtype = en.kind == 1 ? GOT_COMMIT : GOT_TREE;
                    const std::string id =
                        en.id.empty() ? ObjectId(en.kind == 1 ? "commit" : "tree", en.payload) : en.id;
                    Sha1::FromHex(StrRef(id.c_str()), row.OBsha);
                    row.OBdata.Set(en.payload.data(), (int)en.payload.size());
                    objects->Put(&row, &e);
                }
            ASSERT_FALSE(e.Test()) << ErrorText(e);
            ls.UnlockAll();
            for (const auto &[name, commit] :
                 {std::pair{"refs/heads/main", shallow.commit}, std::pair{"refs/heads/deep", deep.commit}}) {
                DmrReference r;
                r.RFrepo.Set("//repo/old.git");
                r.RFname.Set(name);
                r.RFtype = 0;
                Sha1::FromHex(StrRef(commit.c_str()), r.RFref);
                kit::PutRawRow(dm, TBL_REF, &r);
            }
            DmrRepo rp;
            rp.RPrepo.Set("//repo/old.git");
            rp.RPowner.Set("tester");
            rp.RPcreated = rp.RPpushed = 1700000000;
            rp.RPbranch.Set("refs/heads/main");
            kit::PutRawRow(dm, TBL_REPO, &rp);
        });
        // The blobs, in a pack of the repository's archive.
        const std::string dir = root.Path("repo/old.git/objects/pack");
        ASSERT_EQ(RunShell("mkdir -p '" + dir + "'"), 0);
        // Both commits' blob (one and the same).
        WritePack(dir + "/pack-old.pack", dir + "/pack-old.idx", {deep.entries[0]});
    }
    void Workspace() {
        c.SetWorkspace(ws.Dir());
        c.SetVar("enableGraph", "yes");
        c.SetVar("client", "ws");
        c.QueueForm("Client: ws\nRoot: " + ws.Dir() + "\nType: graph\nView:\n\t//repo/old/... //ws/old/...\n");
        ASSERT_TRUE(c.Run("user-client", {}, {"-i"}).HasMessage("Client ws saved."));
        RunResult s = c.Run("user-sync");
        ASSERT_TRUE(s.Released()) << s.Describe();
        ASSERT_LT(s.WorstSeverity(), 2) << s.Describe();
        ASSERT_EQ(ReadFileBytes(ws.Path("old/a/f.txt")), "at the bottom\n");
    }
    // Each command on the deep branch released; those that name it with
    // the message, when one is given.
    void OnTheDeepBranch(const std::string &message) {
        const struct {
            std::vector<std::string> command;
            bool names;   // the deep branch itself
        } commands[] = {
            {{"user-switch", "deep"}, false},
            {{"user-sync"}, false},
            {{"user-files", "//repo/old/...@deep"}, true},
            {{"user-sync", "//repo/old/...@deep"}, true},
            {{"user-graph", "ls-tree", "-r", "-n", "//repo/old", "deep"}, true},
            {{"user-switch", "main"}, false},
        };
        for (const auto &k : commands) {
            const std::vector<std::string> &cmd = k.command;
            RunResult r = c.Run(cmd[0], {}, std::vector<std::string>(cmd.begin() + 1, cmd.end()));
            ASSERT_TRUE(r.Released()) << cmd[0] << " " << cmd.back() << ": " << r.Describe();
            if (!message.empty() && k.names) { EXPECT_TRUE(r.HasMessage(message)) << cmd[0] << ": " << r.Describe(); }
        }
    }
};

// Under the limit a push is held to, the deep tree is refused by name.
TEST_F(GraphStoredDeepTree, CommandsRefuseItUnderTheLimit) {
    Workspace();
    if (HasFatalFailure()) return;
    OnTheDeepBranch("Tree " + ObjectId("tree", deep.entries[deep.entries.size() - 2].payload) +
                    " nests deeper than 4096 levels (dm.graph.maxtreedepth).");
    ExpectWorkerLives();
}

// With the limit raised past its depth every walk goes all the way down,
// none on the worker's stack, to a file whose path is too long to name.
struct GraphStoredDeepTreeAboveTheLimit : GraphStoredDeepTree {
    void Configure() override {
        GraphStoredDeepTree::Configure();
        Config("any", "dm.graph.maxtreedepth", "100000");
    }
};

TEST_F(GraphStoredDeepTreeAboveTheLimit, WalksGoAllTheWayDown) {
    Workspace();
    if (HasFatalFailure()) return;
    OnTheDeepBranch("");
    RunResult files = c.Run("user-files", {}, {"//repo/old/...@deep"});
    EXPECT_TRUE(files.HasMessage("Identifiers too long.")) << files.Describe();
    RunResult listed = c.Run("user-graph", {}, {"ls-tree", "-r", "--name-only", "-n", "//repo/old", "deep"});
    std::string path;
    for (int i = 0; i < 60000; ++i) path += "a/";
    EXPECT_TRUE(listed.HasMessage(path + "f.txt")) << listed.WorstSeverity();
    ExpectWorkerLives();
}

}   // namespace
