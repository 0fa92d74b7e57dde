// The live journal on a file system that fills up, and a journal torn at
// rest, through the real q9d: a submit that fails for space leaves the
// journal whole, the next one after space is freed succeeds, and a
// checkpoint taken before plus the journal restores the live root exactly.
// The journal lives on a 1 MB tmpfs mounted for the test (root only).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "kit/scratch.h"
#include "kit/testclient.h"
#include "tests/server/journal_fixture.h"

using kit::RunResult;
using kit::TestClient;
using namespace jnltest;

namespace {

// A dump without what differs between a root and its restored copy by
// design: markers, header and trailer notes, the checkpoint history and
// the counters the journal operations keep.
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

struct JournalSpace : ::testing::Test {
    ScratchDir root{"q9jspace"};
    ScratchDir ws{"q9jsws"};
    std::string mnt = root.Path("jfs");
    std::string journal = mnt + "/journal";
    bool mounted = false;

    void SetUp() override {
        mkdir(mnt.c_str(), 0755);
        mounted = mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") == 0;
        if (!mounted) GTEST_SKIP() << "cannot mount a 1 MB tmpfs here (needs root): " << strerror(errno);
        // The journal's free-space minimum would refuse every command on a
        // file system this small: the space runs out at the write itself.
        Dm dm(GetTableList(), root.Dir().c_str(), nullptr, nullptr);
        Error e;
        dm.SetConfig(StrRef("any"), StrRef("filesys.Q9JOURNAL.min"), StrRef("0"), nullptr, 0, &e);
        ASSERT_FALSE(e.Test());
    }
    void TearDown() override {
        if (mounted) umount2(mnt.c_str(), MNT_DETACH);
    }

    // q9d on the root with the journal on the small file system.
    Ran Q9(const std::string &dir, const std::string &args) {
        Ran r;
        r.status = RunShell("cd " + Quote(dir) + " && TZ=UTC " + Quote(Q9d()) + " -r " + Quote(dir) + " -J " +
                                Quote(journal) + " " + args + " 2>&1",
                            &r.out);
        return r;
    }

    std::unique_ptr<TestClient> Client() {
        auto cl = std::make_unique<TestClient>();
        if (!cl->SpawnServer(root.Dir(), {"-L", root.Path("log"), "-J", journal}, {"TEMP=" + root.Dir()},
                             root.Path("stderr")))
            return nullptr;
        cl->SetWorkspace(ws.Dir());
        cl->SetVar("client", "t-ws");
        return cl;
    }

    void Ok(TestClient &cl, const std::string &func, const std::vector<std::string> &args) {
        RunResult r = cl.Run(func, {}, args);
        ASSERT_TRUE(r.Released()) << func << ": " << r.Describe();
        ASSERT_LT(r.WorstSeverity(), 3) << func << ": " << r.AllText();
    }

    // Fills the small file system up to its last byte.
    void Fill() {
        FILE *f = fopen((mnt + "/filler").c_str(), "wb");
        ASSERT_TRUE(f);
        std::string block(4096, 'x');
        while (fwrite(block.data(), 1, block.size(), f) == block.size() && fflush(f) == 0) {}
        for (int i = 0; i < 4096 && fwrite("x", 1, 1, f) == 1 && fflush(f) == 0; i++) {}
        fclose(f);
    }

    // Adds a new file and submits it; the whole output.
    std::string Submit(TestClient &cl, const std::string &name) {
        ws.Write(name, "content of " + name + "\n");
        std::string added = cl.Run("user-add", {}, {name}).AllText();
        return added + cl.Run("user-submit", {}, {"-d", "add " + name}).AllText();
    }

    // Replays the checkpoint and the live journal into an empty root and
    // compares its rows with the live root's.
    void RestoreEqualsLive(const std::string &checkpoint) {
        ScratchDir fresh("q9jsnew");
        Ran r = Q9(fresh.Dir(), "-jr " + Quote(checkpoint) + " " + Quote(journal));
        ASSERT_EQ(r.status, 0) << r.out;
        Ran restored = RunDump(fresh.Dir());
        Ran live = RunDump(root.Dir());
        ASSERT_EQ(live.status, 0) << live.out;
        EXPECT_EQ(Rows(restored.out), Rows(live.out));
        EXPECT_NE(Rows(live.out).find("@db.rev@ @//depot/b0.txt@"), std::string::npos);
    }
    Ran RunDump(const std::string &dir) {
        Ran r;
        r.status = RunShell("cd " + Quote(dir) + " && TZ=UTC " + Quote(Q9d()) + " -r " + Quote(dir) +
                                " -J journal.none -jd - 2>/dev/null",
                            &r.out);
        return r;
    }

    std::string Checkpoint() {
        Ran c = Q9(root.Dir(), "-jc " + Quote(mnt + "/back"));
        EXPECT_EQ(c.status, 0) << c.out;
        std::string name;
        for (int n = 1; n < 10; n++)
            if (PathExists(mnt + "/back.ckp." + std::to_string(n))) name = mnt + "/back.ckp." + std::to_string(n);
        EXPECT_FALSE(name.empty()) << ShellOutput("ls -l " + Quote(mnt));
        return name;
    }
};

}   // namespace

TEST_F(JournalSpace, SubmitFailingForSpaceLosesNothingOfTheJournal) {
    {
        auto cl = Client();
        ASSERT_TRUE(cl);
        cl->QueueForm("Client: t-ws\nRoot: " + ws.Dir() + "\nView:\n\t//depot/... //t-ws/...\n");
        ASSERT_NO_FATAL_FAILURE(Ok(*cl, "user-client", {"-i"}));
        EXPECT_NE(Submit(*cl, "a.txt").find("Change 1 submitted."), std::string::npos);
    }
    std::string checkpoint = Checkpoint();
    std::string failed, last;
    {
        // The journal's last page may still take a few blocks: submit until
        // one fails.
        auto cl = Client();
        ASSERT_TRUE(cl);
        ASSERT_NO_FATAL_FAILURE(Fill());
        for (int i = 0; i < 40 && failed.empty(); i++) {
            last = "b" + std::to_string(i) + ".txt";
            std::string out = Submit(*cl, last);
            if (out.find(" submitted.") == std::string::npos) failed = out;
        }
    }
    ASSERT_FALSE(failed.empty()) << "the journal never ran out of space";
    // The client and the log both learn the system's reason, not only that
    // the journal failed. The write failed, so no commit went on to a sync
    // that could report "could not be made durable".
    EXPECT_NE(failed.find("Error updating journal file!"), std::string::npos) << failed;
    EXPECT_NE(failed.find("No space left on device"), std::string::npos) << failed;
    std::string log = ReadFileBytes(root.Path("log"));
    EXPECT_NE(log.find("Error updating journal file!"), std::string::npos) << log;
    EXPECT_NE(log.find("No space left on device"), std::string::npos) << log;
    unlink((mnt + "/filler").c_str());
    {
        auto cl = Client();
        ASSERT_TRUE(cl);
        cl->Run("user-add", {}, {last});
        std::string ok = cl->Run("user-submit", {}, {"-d", "after space came back"}).AllText();
        EXPECT_NE(ok.find(" submitted."), std::string::npos) << ok << "\nthe failed one: " << failed;
    }
    Ran v = Q9(root.Dir(), "-jv " + Quote(journal));
    EXPECT_EQ(v.out.find("torn"), std::string::npos) << v.out;
    EXPECT_EQ(v.out.find("partial"), std::string::npos) << v.out;
    RestoreEqualsLive(checkpoint);
}

// A stopped server's journal loses its last 10 bytes (the end of its last
// block). The next start cuts the partial block off before it appends,
// logs it and keeps the bytes; a submit then works, the journal verifies,
// and the checkpoint plus the journal restore the live root but for the
// rows of the one transaction whose end was lost, all of which are in the
// kept bytes.
TEST_F(JournalSpace, JournalCutAtRestIsMendedAtStart) {
    {
        auto cl = Client();
        ASSERT_TRUE(cl);
        cl->QueueForm("Client: t-ws\nRoot: " + ws.Dir() + "\nView:\n\t//depot/... //t-ws/...\n");
        ASSERT_NO_FATAL_FAILURE(Ok(*cl, "user-client", {"-i"}));
    }
    std::string checkpoint = Checkpoint();
    {
        auto cl = Client();
        ASSERT_TRUE(cl);
        EXPECT_NE(Submit(*cl, "a.txt").find(" submitted."), std::string::npos);
        EXPECT_NE(Submit(*cl, "c.txt").find(" submitted."), std::string::npos);
    }
    std::string before = ReadFileBytes(journal);
    ASSERT_GT(before.size(), 10u);
    ASSERT_EQ(truncate(journal.c_str(), (off_t)(before.size() - 10)), 0);
    {
        auto cl = Client();
        ASSERT_TRUE(cl);
        EXPECT_NE(Submit(*cl, "b0.txt").find(" submitted."), std::string::npos);
    }
    std::string torn = ReadFileBytes(journal + ".torn");
    ASSERT_FALSE(torn.empty());
    EXPECT_EQ(before.substr(before.size() - 10 - torn.size(), torn.size()), torn);
    EXPECT_NE(ReadFileBytes(root.Path("log")).find("ended in a partial block"), std::string::npos);
    Ran v = Q9(root.Dir(), "-jv " + Quote(journal));
    EXPECT_EQ(v.out.find("torn"), std::string::npos) << v.out;
    EXPECT_EQ(v.out.find("partial"), std::string::npos) << v.out;

    ScratchDir fresh("q9jsnew");
    Ran r = Q9(fresh.Dir(), "-jr " + Quote(checkpoint) + " " + Quote(journal));
    ASSERT_EQ(r.status, 0) << r.out;
    std::string restored = Rows(RunDump(fresh.Dir()).out), live = Rows(RunDump(root.Dir()).out);
    EXPECT_NE(restored.find("@db.rev@ @//depot/a.txt@"), std::string::npos) << restored;
    EXPECT_NE(restored.find("@db.rev@ @//depot/b0.txt@"), std::string::npos) << restored;
    // Every live row the restore lacks was written by the cut transaction.
    size_t at = 0;
    while (at < live.size()) {
        size_t nl = live.find('\n', at);
        std::string line = live.substr(at, nl - at + 1);
        at = nl + 1;
        if (restored.find(line) == std::string::npos) { EXPECT_NE(torn.find(line), std::string::npos) << line; }
    }
}
