// A submit whose journal runs out of space, at each write the submit makes
// of it, through the real q9d with the journal on a 1 MB tmpfs mounted for
// the test (root only): the space is set so that exactly one of the
// submit's journal blocks does not fit. Whatever the point, the change is
// submitted for others exactly when its submitter was told so; a
// checkpoint plus the journal restore the live rows; the restored root
// takes the next submit; and once there is space the submitter submits
// the same files again.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kit/scratch.h"
#include "kit/testclient.h"
#include "tests/server/journal_fixture.h"

using kit::RunResult;
using kit::TestClient;
using namespace jnltest;

namespace {

constexpr int Page = 4096;

// A dump's rows without what differs between a root and its restored copy
// by design: markers, notes, the checkpoint history and the counters the
// journal operations keep.
std::string Rows(const std::string &dump) {
    std::string out;
    size_t at = 0;
    while (at < dump.size()) {
        size_t nl = dump.find('\n', at);
        size_t end = nl == std::string::npos ? dump.size() : nl + 1;
        std::string line = dump.substr(at, end - at);
        at = end;
        if (line.rfind("@mx@", 0) == 0 || line.rfind("@ex@", 0) == 0 || line.rfind("@nx@ ", 0) == 0) continue;
        if (line.find("@db.ckphist@") != std::string::npos) continue;
        if (line.rfind("@pv@ 1 @db.counters@ @journal@", 0) == 0 ||
            line.rfind("@pv@ 1 @db.counters@ @lastCheckpointAction@", 0) == 0)
            continue;
        out += line;
    }
    return out;
}

// One server root with its journal on a small file system of its own.
struct Scene {
    ScratchDir root{"q9sjs"};
    ScratchDir ws{"q9sjsws"};
    std::string mnt = root.Path("jfs");
    std::string journal = mnt + "/journal";
    std::string checkpoint;
    bool mounted = false;

    Scene() {
        mkdir(mnt.c_str(), 0755);
        mounted = mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") == 0;
        if (!mounted) return;
        // The journal's free-space minimum would refuse every command on a
        // file system this small: the space runs out at the write itself.
        Dm dm(GetTableList(), root.Dir().c_str(), nullptr, nullptr);
        Error e;
        dm.SetConfig(StrRef("any"), StrRef("filesys.Q9JOURNAL.min"), StrRef("0"), nullptr, 0, &e);
        EXPECT_FALSE(e.Test());
    }
    ~Scene() {
        if (mounted) umount2(mnt.c_str(), MNT_DETACH);
    }

    Ran Q9(const std::string &dir, const std::string &args) {
        Ran r;
        r.status = RunShell("cd " + Quote(dir) + " && TZ=UTC " + Quote(Q9d()) + " -r " + Quote(dir) + " -J " +
                                Quote(journal) + " " + args + " 2>&1",
                            &r.out);
        return r;
    }
    static std::string Dump(const std::string &dir) {
        std::string out;
        RunShell("cd " + Quote(dir) + " && TZ=UTC " + Quote(Q9d()) + " -r " + Quote(dir) +
                     " -J journal.none -jd - 2>/dev/null",
                 &out);
        return Rows(out);
    }

    // A connection of its own (a q9d of its own) on a root.
    std::unique_ptr<TestClient> Client(const std::string &dir = "") {
        const std::string r = dir.empty() ? root.Dir() : dir;
        auto cl = std::make_unique<TestClient>();
        if (!cl->SpawnServer(r, {"-L", r + "/log", "-J", dir.empty() ? journal : r + "/journal"}, {"TEMP=" + r},
                             r + "/stderr"))
            return nullptr;
        cl->SetWorkspace(ws.Dir());
        cl->SetVar("client", "t-ws");
        return cl;
    }
    std::string Run(TestClient &cl, const std::string &func, const std::vector<std::string> &args) {
        RunResult r = cl.Run(func, {}, args);
        return r.AllText() + (r.Released() ? "" : "\n(not released: " + r.Describe() + ")");
    }

    // The workspace, a first submitted change, a checkpoint, and b.txt
    // opened for add: what the swept submit starts from.
    void Prepare() {
        auto cl = Client();
        ASSERT_TRUE(cl);
        cl->QueueForm("Client: t-ws\nRoot: " + ws.Dir() + "\nView:\n\t//depot/... //t-ws/...\n");
        ASSERT_TRUE(cl->Run("user-client", {}, {"-i"}).Released());
        ws.Write("a.txt", "content of a\n");
        Run(*cl, "user-add", {"a.txt"});
        ASSERT_NE(Run(*cl, "user-submit", {"-d", "first"}).find("Change 1 submitted."), std::string::npos);
        Ran c = Q9(root.Dir(), "-jc " + Quote(mnt + "/back"));
        ASSERT_EQ(c.status, 0) << c.out;
        checkpoint =
            mnt + "/back.ckp." + ShellOutput("ls " + Quote(mnt) + " | sed -n 's/^back\\.ckp\\.\\([0-9]*\\)$/\\1/p'");
        while (!checkpoint.empty() && checkpoint.back() == '\n') checkpoint.pop_back();
        ASSERT_TRUE(PathExists(checkpoint)) << ShellOutput("ls -l " + Quote(mnt));
        ws.Write("b.txt", "content of b\n");
        ASSERT_EQ(Run(*cl, "user-add", {"b.txt"}).find("error"), std::string::npos);
    }
    int64_t JournalSize() {
        struct stat st;
        return stat(journal.c_str(), &st) == 0 ? (int64_t)st.st_size : -1;
    }
    // A row of db.nameval whose value has len bytes: moves the journal's end.
    void Pad(int len) {
        auto cl = Client();
        ASSERT_TRUE(cl);
        std::string out = Run(*cl, "user-key", {"pad", std::string((size_t)len, 'p')});
        ASSERT_EQ(out.find("not released"), std::string::npos) << out;
    }
    // Leaves about `free` bytes for the journal (the slack of its last
    // page, which the pad set, and whole free pages); markers carry pids,
    // so the slack may be off by a byte or two.
    void LeaveFree(int64_t free) {
        std::string filler = mnt + "/filler";
        FILE *f = fopen(filler.c_str(), "wb");
        ASSERT_TRUE(f);
        std::string block(Page, 'x');
        while (fwrite(block.data(), 1, block.size(), f) == block.size() && fflush(f) == 0) {}
        fclose(f);
        int64_t slack = (Page - JournalSize() % Page) % Page;
        int64_t pages = (free - slack + Page / 2) / Page;
        ASSERT_LT(std::abs(slack + pages * Page - free), 16) << "free " << free << " slack " << slack;
        struct stat st;
        ASSERT_EQ(stat(filler.c_str(), &st), 0);
        ASSERT_GE(st.st_size, pages * Page);
        ASSERT_EQ(truncate(filler.c_str(), st.st_size - pages * Page), 0);
    }
    void Unfill() { unlink((mnt + "/filler").c_str()); }
};

bool Submitted(const std::string &out) { return out.find(" submitted.") != std::string::npos; }

// The journal's blocks written from `from` on: the offset (from `from`)
// at which each ends.
std::vector<int64_t> BlockEnds(const std::string &journal, int64_t from) {
    std::string text = ReadFileBytes(journal).substr((size_t)from);
    std::vector<int64_t> ends;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) break;
        if (text.compare(at, 5, "@mx@ ") == 0 || text.compare(at, 5, "@ex@ ") == 0) ends.push_back((int64_t)nl + 1);
        at = nl + 1;
    }
    return ends;
}

// Where a submit's journal blocks end, from a run with space, and how
// much a pad row of one byte adds to the journal.
struct Layout {
    bool mounted = false;
    std::vector<int64_t> ends;
    int64_t padBase = 0;
};

Layout DryRun() {
    Layout l;
    Scene s;
    if (!(l.mounted = s.mounted)) return l;
    s.Prepare();
    int64_t before = s.JournalSize();
    s.Pad(1);
    l.padBase = s.JournalSize() - before;
    before = s.JournalSize();
    auto cl = s.Client();
    if (cl && Submitted(s.Run(*cl, "user-submit", {"-d", "second"}))) l.ends = BlockEnds(s.journal, before);
    return l;
}

constexpr int MaxBlocks = 6;

struct SubmitJournalSpace : ::testing::TestWithParam<int> {};

}   // namespace

// The submit's block GetParam() (from 0) does not fit the journal.
TEST_P(SubmitJournalSpace, NoSpaceAtOneJournalWrite) {
    const Layout l = DryRun();
    if (!l.mounted) GTEST_SKIP() << "cannot mount a 1 MB tmpfs here (needs root): " << strerror(errno);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GE(l.ends.size(), 2u) << "a submit writes its lock phase and its commit";
    ASSERT_LE(l.ends.size(), (size_t)MaxBlocks) << "blocks past the cases would go untested";
    const size_t i = (size_t)GetParam();
    if (i >= l.ends.size()) GTEST_SKIP() << "the submit writes " << l.ends.size() << " blocks";
    const std::vector<int64_t> &ends = l.ends;
    const int64_t padBase = l.padBase;
    const int64_t start = i ? ends[i - 1] : 0;
    Scene s;
    ASSERT_TRUE(s.mounted);
    ASSERT_NO_FATAL_FAILURE(s.Prepare());
    // Room for the blocks before this one and half of it.
    const int64_t room = (start + ends[i]) / 2;
    const int64_t want = ((-(room % Page) - s.JournalSize()) % Page + 2 * Page) % Page;
    ASSERT_NO_FATAL_FAILURE(s.Pad(1 + (int)((want - padBase % Page + Page) % Page)));
    ASSERT_NO_FATAL_FAILURE(s.LeaveFree(room));

    std::string told;
    {
        auto cl = s.Client();
        ASSERT_TRUE(cl);
        told = s.Run(*cl, "user-submit", {"-d", "second"});
    }
    // Every block of the submit comes before its "submitted" line.
    const bool submitted = Submitted(told);
    EXPECT_FALSE(submitted) << told;
    EXPECT_NE(told.find("No space left on device"), std::string::npos) << told;
    // Others see the change submitted exactly when its submitter was
    // told so.
    {
        auto other = s.Client();
        ASSERT_TRUE(other);
        std::string changes = s.Run(*other, "user-changes", {"-s", "submitted"});
        EXPECT_EQ(changes.find("Change 2 ") != std::string::npos, submitted) << changes << "\n" << told;
        std::string fstat = s.Run(*other, "user-fstat", {"//depot/b.txt"});
        EXPECT_EQ(fstat.find("headRev") != std::string::npos, submitted) << fstat << "\n" << told;
    }
    // The tables hold what the journal holds.
    ScratchDir restored("q9sjsnew");
    Ran r = s.Q9(restored.Dir(), "-jr " + Quote(s.checkpoint) + " " + Quote(s.journal));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Scene::Dump(restored.Dir()), Scene::Dump(s.root.Dir())) << told;
    // The restored root takes the next submit.
    {
        auto cl = s.Client(restored.Dir());
        ASSERT_TRUE(cl);
        s.ws.Write("c.txt", "content of c\n");
        s.Run(*cl, "user-add", {"c.txt"});
        std::string next = s.Run(*cl, "user-submit", {"-d", "on the restored root", "//t-ws/c.txt"});
        EXPECT_TRUE(Submitted(next)) << next << "\nafter: " << told;
        EXPECT_EQ(next.find("Sequence error"), std::string::npos) << next;
        s.Run(*cl, "user-revert", {"-k", "//t-ws/c.txt"});
        unlink(s.ws.Path("c.txt").c_str());
    }
    // Space again: the submitter submits the same files.
    s.Unfill();
    if (!submitted) {
        auto cl = s.Client();
        ASSERT_TRUE(cl);
        std::string pending = s.Run(*cl, "user-changes", {"-s", "pending"});
        std::string again = pending.find("Change 2 ") != std::string::npos
                                ? s.Run(*cl, "user-submit", {"-c", "2"})
                                : s.Run(*cl, "user-submit", {"-d", "second"});
        EXPECT_TRUE(Submitted(again)) << again << "\nthe failed one: " << told << "\n" << pending;
        RunResult p = cl->Run("user-print", {}, {"-q", "//depot/b.txt"});
        std::string print = p.binary;
        for (const std::string &t : p.texts) print += t;
        EXPECT_NE(print.find("content of b"), std::string::npos) << print;
    }
    ScratchDir after("q9sjsnew");
    r = s.Q9(after.Dir(), "-jr " + Quote(s.checkpoint) + " " + Quote(s.journal));
    ASSERT_EQ(r.status, 0) << r.out;
    std::string live = Scene::Dump(s.root.Dir());
    EXPECT_EQ(Scene::Dump(after.Dir()), live);
    EXPECT_NE(live.find("@db.rev@ @//depot/b.txt@"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Blocks, SubmitJournalSpace, ::testing::Range(0, MaxBlocks));
