// obliterate terminated by "monitor terminate" in the middle of its
// archive deletions: no revision row is left without its content, and a
// second run finishes. Slow: a command can be terminated only after it has
// run for 10 seconds; one archive, a FIFO, holds the loop until then.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kit/scratch.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/files_helper.h"

using kit::RunResult;

namespace {

std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

struct ObliterateTerminateTest : ReportServer {
    void Configure() override { Config("any", "monitor", "1"); }

    std::vector<std::string> Texts(const RunResult &r) {
        std::vector<std::string> out;
        for (const kit::ClientMessage &m : r.messages) out.push_back(m.Text());
        for (const std::string &t : r.texts) out.push_back(t);
        return out;
    }
    // The monitor id of the running obliterate, 0 when none shows.
    int RunningRow(kit::TestClient &m) {
        std::regex line(" *([0-9]+) R .* obliterate .*");
        for (int i = 0; i < 100; i++) {
            for (const std::string &t : Texts(m.Run("user-monitor", {}, {"show", "-a"}))) {
                std::smatch g;
                if (std::regex_match(t, g, line)) return std::stoi(g[1]);
            }
            usleep(100000);
        }
        return 0;
    }
};

TEST_F(ObliterateTerminateTest, TerminationAmongTheArchivesLeavesNoRowWithoutContent) {
    RunShell("mkdir -p " + ws.Path("t"));
    std::vector<std::string> files;
    for (int i = 0; i < 200; i++) {
        char name[32];
        snprintf(name, sizeof name, "t/f%03d", i);
        ws.Write(name, std::string(name) + "\n");
        files.push_back(name);
    }
    ASSERT_TRUE(c.Run("user-add", {}, files).Released());
    ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "many"}).HasMessage("submitted."));
    // The 101st archive blocks whoever opens it until a writer comes.
    std::string fifo = root.Path("depot/t/f100,v");
    ASSERT_EQ(unlink(fifo.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    RunResult first;
    std::thread run([&] { first = Untagged("user-obliterate", {"-y", "//depot/t/..."}); });
    kit::TestClient m;
    ASSERT_TRUE(Spawn(m));
    const int id = RunningRow(m);
    bool marked = false;
    const std::string want = "** process '" + std::to_string(id) + "' marked for termination **";
    for (int i = 0; id && i < 60 && !marked; i++) {
        for (const std::string &t : Texts(m.Run("user-monitor", {}, {"terminate", std::to_string(id)})))
            marked |= t == want;
        if (!marked) sleep(1);
    }
    // Let the blocked open go on (a reader is waiting, so this does not
    // block); the garbage read fails that one archive.
    int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    // Later opens of the path find a plain file of the same garbage.
    WriteFileBytes(fifo + ".new", "junk");
    rename((fifo + ".new").c_str(), fifo.c_str());
    if (fd >= 0) {
        // The server may have closed its end already: a write then is
        // EPIPE, not the end of this test.
        void (*was)(int) = signal(SIGPIPE, SIG_IGN);
        (void)!write(fd, "junk", 4);
        close(fd);
        signal(SIGPIPE, was);
    }
    run.join();
    ASSERT_NE(id, 0) << first.Describe();
    ASSERT_TRUE(marked);
    ASSERT_TRUE(first.Released()) << first.Describe();
    EXPECT_TRUE(first.HasMessage("Command terminated by 'q9 monitor terminate'.")) << first.Describe();

    // The loop stopped: the archives after the FIFO are still there, but
    // no revision row names any of them.
    EXPECT_FALSE(PathExists(root.Path("depot/t/f000,v")));
    EXPECT_TRUE(PathExists(root.Path("depot/t/f199,v")));
    for (const DmrRev &r : Rows<DmrRev>(TBL_REV)) {
        EXPECT_NE(S(r.REdfile).rfind("//depot/t/", 0), 0u) << S(r.REdfile);
        std::string path = root.Path(S(r.REafile).substr(2) + ",v");
        EXPECT_EQ(RunShell("co -q -p -r" + S(r.REarev) + " " + path + " >/dev/null"), 0) << path;
    }
    // The terminated connection is done; a new one runs the second time.
    kit::TestClient d;
    ASSERT_TRUE(Spawn(d));
    d.SetWorkspace(ws.Dir());
    d.SetVar("client", "t-ws");
    RunResult again = d.Run("user-obliterate", {}, {"-y", "//depot/t/..."});
    EXPECT_EQ(Lines(again), "No records to delete.") << again.Describe();
}

}   // namespace
