// The pieces of parallel archive transfers: the command each thread runs,
// the wait for the launcher's own threads (not for every worker of the
// server), the rows of a change and their reaping, and the text chunker
// that turns relayed content into text messages.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "kit/errortext.h"
#include "lbr/lbrstatus.h"
#include "schema/dmrrows.h"
#include "server/frame/rhbackground.h"
#include "server/replica/rmtthreads.h"
#include "server/replica/textchunker.h"
#include "tests/server/rh_helper.h"

namespace {

std::vector<std::string> Words(const std::vector<StrBuf> &w) {
    std::vector<std::string> out;
    for (const StrBuf &b : w) out.emplace_back(b.Text(), (size_t)b.Length());
    return out;
}

TEST(RmtThreads, EachThreadRunsOnePullOfTheChange) {
    struct Case {
        const char *target, *change;
        int batch;
        std::vector<std::string> words;
    } cases[] = {
        {"127.0.0.1:1666", "7", 1, {"pull", "-u", "-t127.0.0.1:1666", "-c7", "-i1"}},
        {"127.0.0.1:1666", "7", 3, {"pull", "-u", "-t127.0.0.1:1666", "-c7", "--batch=3"}},
        // Blanks and quotes stay inside their word.
        {"a b\"c", "1 2", 1, {"pull", "-u", "-ta b\"c", "-c1 2", "-i1"}},
    };
    RhFixture fx;
    for (const Case &k : cases) {
        std::vector<StrBuf> w;
        RmtPullWords(StrRef(k.target), StrRef(k.change), k.batch, w);
        EXPECT_EQ(Words(w), k.words);
        BackgroundRh rh(fx.Service());
        Error e;
        rh.SetCommandWords(w, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(std::string(rh.CommandName().Text()), "pull");
        ASSERT_EQ(rh.GetArgc(), (int)k.words.size() - 1);
        for (int i = 0; i < rh.GetArgc(); i++)
            EXPECT_EQ(std::string(rh.GetArgv(i)->Text(), (size_t)rh.GetArgv(i)->Length()), k.words[(size_t)i + 1]);
    }
}

// Three batches a thread, 1 to 100 files each.
TEST(RmtThreads, BatchSplitsTheFilesAmongThreads) {
    const struct {
        int files, threads, batch;
    } cases[] = {
        {30, 2, 5},          {31, 2, 5},     {36, 2, 6},    {5, 2, 1},
        {0, 2, 1},           {1000, 2, 100}, {601, 1, 100}, {7, 0, 7},   // no thread count: one batch of everything
        {50, 2000000000, 1},
    };
    for (const auto &k : cases)
        EXPECT_EQ(RmtParallelBatch(k.files, k.threads), k.batch) << k.files << " files, " << k.threads << " threads";
}

// Forked as a threader forks its workers: the child has the thread's
// pipe end, the parent drops its copy with the thread object. An
// unrelated worker, started before and still running, is not waited for.
TEST(RmtThreads, LauncherWaitsForItsOwnThreadsOnly) {
    int hold[2], go[2];
    ASSERT_EQ(pipe(hold), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t unrelated = fork();
    if (unrelated == 0) {
        char c;
        close(go[0]);
        close(go[1]);
        close(hold[1]);
        while (read(hold[0], &c, 1) > 0) {}
        _exit(0);
    }
    std::vector<int> ends;
    std::vector<pid_t> own;
    for (int i = 0; i < 2; i++) {
        int fds[2];
        ASSERT_TRUE(RmtThreadPipe(fds));
        ends.push_back(fds[0]);
        const pid_t pid = fork();
        if (pid == 0) {
            char c;
            close(go[1]);
            close(hold[0]);
            close(hold[1]);
            (void)read(go[0], &c, 1);   // until the test lets the threads end
            _exit(0);                   // the thread's end goes with it
        }
        close(fds[1]);
        own.push_back(pid);
    }
    close(go[0]);
    close(go[1]);   // the threads end now
    RmtAwaitEnds(ends);
    EXPECT_TRUE(ends.empty());
    EXPECT_EQ(kill(unrelated, 0), 0) << "the unrelated worker is still running";
    for (pid_t p : own) waitpid(p, nullptr, 0);
    close(hold[1]);
    waitpid(unrelated, nullptr, 0);
    close(hold[0]);
}

TEST(RmtThreads, RowsOfAChangeAndWhatIsLeftOfThem) {
    RhFixture fx;
    std::unique_ptr<WirePeer> peer;
    std::unique_ptr<Rh> rh(fx.NewHandler(&peer));
    LbrStatus status(0);
    struct Rev {
        const char *file;
        const char *change;
    } revs[] = {{"//depot/a.bin", "7"}, {"//depot/b.bin", "7"}, {"//depot/c.bin", "8"}};
    for (const Rev &r : revs) {
        DmrRev rev;
        rev.REdfile.Set(r.file);
        rev.REafile.Set(r.file);
        rev.REarev.Set("1.7");
        rev.REatype = 3;
        rev.REsize = 12;
        rev.REdate = 1700000000;
        LbrStatusEntry row;
        Error e;
        ASSERT_TRUE(rh->AddTransferRow(rev, StrRef(r.change), row, status, &e)) << ErrorText(e);
        EXPECT_EQ(row.change, atoi(r.change));
        LbrStatusEntry stored;
        stored.file.Set(r.file);
        stored.rev.Set("1.7");
        ASSERT_EQ(status.TransferPending(stored, &e), 1);
        EXPECT_EQ(stored.status, LS_NEW);
        EXPECT_EQ(stored.size, 12);
        EXPECT_EQ(stored.date, 1700000000);
    }
    Error bad;
    LbrStatusEntry none;
    EXPECT_FALSE(rh->AddTransferRow(DmrRev(), StrRef("x"), none, status, &bad));

    // No thread at all: the call fails at once and reaps nothing.
    Error e;
    rh->LaunchParallelPulls(0, 1, StrRef("127.0.0.1:1"), StrRef("7"), status, &e);
    EXPECT_NE(ErrorText(e).find("Unable to launch parallel threads for change 7 --  cannot submit."), std::string::npos)
        << ErrorText(e);

    e.Clear();
    EXPECT_EQ(rh->ReapFailedTransfers(StrRef("7"), status, &e), 2);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    rh->FlushTransport();
    // Each failure as the client gets it: the format and the file.
    std::vector<std::string> files;
    WireMsg m;
    while (files.size() < 2 && peer->Receive(&m, 2000)) {
        if (m.func != "client-Message") continue;
        const std::string *fmt = m.Get("fmt0");
        const std::string *file = m.Get("file");
        ASSERT_TRUE(fmt && file) << m.func;
        EXPECT_EQ(*fmt, "Transfer of librarian file '%file%' failed.");
        files.push_back(*file);
    }
    EXPECT_EQ(files, (std::vector<std::string>{"//depot/a.bin", "//depot/b.bin"}));
    int left = 0;
    for (LbrStatusEntry row; status.Next(row, &e) != 2;) {
        EXPECT_EQ(std::string(row.file.Text()), "//depot/c.bin");
        left++;
    }
    EXPECT_EQ(left, 1);
}

TEST(TextChunkerTest, CutsAtLineEndsAndCharacters) {
    struct Case {
        const char *name;
        int capacity;
        bool utf8;
        std::vector<std::string> writes;
        std::vector<std::string> sent;   // the last after Finish
    };
    const std::string euro = "\xe2\x82\xac";
    const std::vector<Case> cases = {
        {"no line end, whole", 8, false, {"abcdef"}, {"abcdef"}},
        {"line end cuts, the rest at the finish", 64, false, {"abc\ndef"}, {"abc\n", "def"}},
        {"pieces of the capacity", 4, false, {"abcdefghij"}, {"abcd", "efgh", "ij"}},
        {"carried to the front of the next", 8, false, {"ab\ncdefghij"}, {"ab\n", "cdefghij"}},
        {"a character split at the end is carried", 6, true, {"abcd" + euro}, {"abcd", euro}},
        {"split across writes", 16, true, {"x" + euro.substr(0, 1), euro.substr(1) + "y"}, {"x", euro + "y"}},
        {"without the flag it goes as it is", 6, false, {"abcd" + euro}, {"abcd" + euro.substr(0, 2), "\xac"}},
        {"nothing carried, nothing at the finish", 8, false, {"ab\n"}, {"ab\n"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        TextChunker t(k.capacity, false, k.utf8);
        std::vector<std::string> sent;
        auto sink = [&](const StrPtr &d) { sent.emplace_back(d.Text(), (size_t)d.Length()); };
        for (const std::string &w : k.writes) t.Write(w.data(), (int)w.size(), sink);
        t.Finish(sink);
        EXPECT_EQ(sent, k.sent);
    }
}

}   // namespace
