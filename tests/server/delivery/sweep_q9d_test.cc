// The temporary files servers killed mid-write left beside the archives:
// a starting q9d (and q9d -xv) removes those older than its start whose
// writer is gone (no process has its id, or the one that has it began
// after the file last changed), and leaves the archives, a live writer's
// files and files of other names alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "dm/dm.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "kit/serverproc.h"
#include "kit/testclient.h"
#include "kit/workers.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"

namespace {

// A process id no process has now.
int GonePid() {
    pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    return (int)child;
}

struct Left {
    std::string name;
    int ago;   // seconds before the test's clock reading it was last written
    bool kept;
};

struct SweepWay {
    const char *name;
    bool daemon;   // else q9d -xv
};

struct SweepTemps : ::testing::TestWithParam<SweepWay> {};

TEST_P(SweepTemps, StaleTemporaryFilesGoOthersStay) {
    ScratchDir root("q9sweep");
    {
        Dm dm(GetTableList(), root.Dir().c_str(), nullptr, nullptr);
        DmrDepot d;
        d.DPname.Set("depot");
        d.DPmap.Set("depot/...");
        Error e;
        dm.PutDepot(d, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        dm.JournalFlush(&e);
    }
    // Above the most ids the kernel hands out (2^22): no process takes it
    // while the test runs, as a freed id can be (other tests take ids).
    const std::string gone = std::to_string((1 << 22) + 17), live = std::to_string((int)getpid());
    // Where no id can be chosen, the rest is still checked.
    kit::workers::PidTaker taker(GonePid());
    mkdir(root.Path("depot").c_str(), 0755);
    mkdir(root.Path("depot/a").c_str(), 0755);
    mkdir(root.Path("depot/a/b.bin,d").c_str(), 0755);
    std::vector<Left> files = {
        {"depot/a/tmp." + gone + ".0", 3600, false},
        {"depot/a/b.bin,d/tmp." + gone + ".3", 3600, false},
        {"depot/a/tmp." + live + ".1", 2, true},       // this process wrote it
        {"depot/a/tmp." + gone + ".2", -3600, true},   // newer than the start
        {"depot/a/x.txt,v", 3600, true},
        {"depot/a/tmp.notapid", 3600, true},
    };
    // Its id's process began before it was written, whatever time it
    // tells: it may be its writer (one that began after its last change
    // is not: sweep_q9d_slowtest.cc).
    if (taker.pid > 0) files.push_back({"depot/a/tmp." + std::to_string(taker.pid) + ".4", 3600, true});
    const std::string removed = "Removed 2 temporary files";
    const time_t now = time(nullptr);
    for (const Left &f : files) {
        root.Write(f.name, "partial");
        struct timespec times[2] = {{now - f.ago, 0}, {now - f.ago, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, root.Path(f.name).c_str(), times, 0), 0) << f.name;
    }

    if (GetParam().daemon) {
        kit::ServerProcess srv;
        ASSERT_TRUE(srv.Start(root.Dir(), {"-L", "log"})) << srv.Why();
        srv.Stop();
        EXPECT_NE(root.Read("log").find(removed), std::string::npos) << root.Read("log");
    } else {
        std::string out;
        RunShell(kit::DefaultServerProgram() + " -r " + root.Dir() + " -xv 2>&1", &out);
        EXPECT_NE(out.find(removed), std::string::npos) << out;
    }
    for (const Left &f : files) EXPECT_EQ(PathExists(root.Path(f.name)), f.kept) << f.name;
    EXPECT_TRUE(taker.pid < 0 || taker.Alive());
}

INSTANTIATE_TEST_SUITE_P(Ways, SweepTemps, ::testing::Values(SweepWay{"Start", true}, SweepWay{"Verify", false}),
                         [](const ::testing::TestParamInfo<SweepWay> &i) { return std::string(i.param.name); });

}   // namespace
