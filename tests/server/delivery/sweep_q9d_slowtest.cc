// A temporary file beside the archives whose writer was killed, and whose
// process id a later process took: a starting q9d removes it once that
// process began after the file last changed. It waits out the allowance
// for a clock set forward, which no file time set back can stand in for.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "dm/dm.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "kit/serverproc.h"
#include "kit/workers.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "sys/process.h"

namespace {

TEST(SweepTempsTakenId, AProcessThatBeganAfterTheLastChangeIsNotTheWriter) {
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
    pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    mkdir(root.Path("depot").c_str(), 0755);
    mkdir(root.Path("depot/a").c_str(), 0755);
    const std::string file = "depot/a/tmp." + std::to_string((int)child) + ".4";
    root.Write(file, "partial");
    sleep(Process::StepAllowance + 2);
    kit::workers::PidTaker taker((int)child);
    if (taker.pid < 0) GTEST_SKIP() << "no process id can be chosen here";

    kit::ServerProcess srv;
    ASSERT_TRUE(srv.Start(root.Dir(), {"-L", "log"})) << srv.Why();
    srv.Stop();
    EXPECT_NE(root.Read("log").find("Removed 1 temporary files"), std::string::npos) << root.Read("log");
    EXPECT_FALSE(PathExists(root.Path(file)));
    EXPECT_TRUE(taker.Alive());
}

}   // namespace
