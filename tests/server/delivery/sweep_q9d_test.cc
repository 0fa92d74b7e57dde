// The temporary files servers killed mid-write left beside the archives:
// a starting q9d (and q9d -xv) removes those older than its start whose
// writer is gone, and leaves the archives, a live writer's files and
// files of other names alone.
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
    bool old;   // modified an hour before the start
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
    const std::string gone = std::to_string(GonePid()), live = std::to_string((int)getpid());
    mkdir(root.Path("depot").c_str(), 0755);
    mkdir(root.Path("depot/a").c_str(), 0755);
    mkdir(root.Path("depot/a/b.bin,d").c_str(), 0755);
    const std::vector<Left> files = {
        {"depot/a/tmp." + gone + ".0", true, false},
        {"depot/a/b.bin,d/tmp." + gone + ".3", true, false},
        {"depot/a/tmp." + live + ".1", true, true},    // its writer still runs
        {"depot/a/tmp." + gone + ".2", false, true},   // newer than the start
        {"depot/a/x.txt,v", true, true},
        {"depot/a/tmp.notapid", true, true},
    };
    const time_t now = time(nullptr);
    for (const Left &f : files) {
        root.Write(f.name, "partial");
        struct timespec times[2] = {{now - 3600, 0}, {now - 3600, 0}};
        if (!f.old) times[0].tv_sec = times[1].tv_sec = now + 3600;
        ASSERT_EQ(utimensat(AT_FDCWD, root.Path(f.name).c_str(), times, 0), 0) << f.name;
    }

    if (GetParam().daemon) {
        kit::ServerProcess srv;
        ASSERT_TRUE(srv.Start(root.Dir(), {"-L", "log"})) << srv.Why();
        srv.Stop();
        EXPECT_NE(root.Read("log").find("Removed 2 temporary files"), std::string::npos) << root.Read("log");
    } else {
        std::string out;
        RunShell(kit::DefaultServerProgram() + " -r " + root.Dir() + " -xv 2>&1", &out);
        EXPECT_NE(out.find("Removed 2 temporary files"), std::string::npos) << out;
    }
    for (const Left &f : files) EXPECT_EQ(PathExists(root.Path(f.name)), f.kept) << f.name;
}

INSTANTIATE_TEST_SUITE_P(Ways, SweepTemps, ::testing::Values(SweepWay{"Start", true}, SweepWay{"Verify", false}),
                         [](const ::testing::TestParamInfo<SweepWay> &i) { return std::string(i.param.name); });

}   // namespace
