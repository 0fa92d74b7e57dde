// cachepurge through q9d on a replica whose archives are a cache of its
// master's (the root a standalone server built, then served with
// lbr.replication=cache): which archive files go under each selector, the
// ones never purged, the "dl" notes, the rows left alone, the repeating
// background command and the refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kit/scratch.h"
#include "kit/serverproc.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/files_helper.h"

using kit::RunResult;

namespace {

std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// //depot/p/f0..f4 (sizes 10, 20, ... 50; f4 the oldest, f0 the newest),
// f0 with a second revision, a lazy copy of f1 and a deleted file.
struct CachepurgeTest : ReportServer {
    kit::ClosedPort master;
    kit::TestClient replica;

    void SetUp() override {
        ReportServer::SetUp();
        if (HasFatalFailure()) return;
        RunShell("mkdir -p " + ws.Path("p"));
        std::vector<std::string> files;
        for (int i = 0; i < 5; i++) {
            files.push_back("p/f" + std::to_string(i));
            ws.Write(files.back(), std::string((size_t)(10 * (i + 1)), 'a' + i));
        }
        ws.Write("p/gone", "gone\n");
        files.push_back("p/gone");
        ASSERT_TRUE(c.Run("user-add", {},
                          [&] {
                              std::vector<std::string> a = {"-t", "text+F"};
                              a.insert(a.end(), files.begin(), files.end());
                              return a;
                          }())
                        .Released());
        ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "one"}).HasMessage("submitted."));
        ASSERT_TRUE(c.Run("user-edit", {}, {"p/f0"}).Released());
        RunShell("rm -f " + ws.Path("p/f0"));
        ws.Write("p/f0", "f0 second\n");
        ASSERT_TRUE(c.Run("user-delete", {}, {"p/gone"}).Released());
        ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "two"}).HasMessage("submitted."));
        ASSERT_TRUE(c.Run("user-populate", {}, {"-d", "copy", "//depot/p/f1", "//depot/lazy/f1"}).Released());
        // Dates: f4 the oldest.
        for (DmrRev r : Rows<DmrRev>(TBL_REV)) {
            const std::string f = S(r.REdfile);
            if (f.rfind("//depot/p/f", 0) != 0) continue;
            r.REdate = 1700000000 - 100 * (f.back() - '0') + r.RErev;
            PutRow(TBL_REV, &r);
        }
        Config("any", "lbr.replication", "cache");
        Config("any", "db.replication", "readonly");
        // A master that is never asked for anything.
        Config("any", "Q9TARGET", ("127.0.0.1:" + std::to_string(master.Port())).c_str());
        ASSERT_TRUE(Spawn(replica));
    }
    std::string Archive(const DmrRev &r) { return root.Path(S(r.REafile).substr(2) + ",d/" + S(r.REarev)); }
    DmrRev Rev(const std::string &file, int rev) {
        for (const DmrRev &r : Rows<DmrRev>(TBL_REV))
            if (S(r.REdfile) == file && r.RErev == rev) return r;
        ADD_FAILURE() << file << "#" << rev;
        return DmrRev();
    }
    // Which of the revisions still have their archive file.
    std::string Present() {
        std::string out;
        for (const char *f : {"f0#2", "f0#1", "f1#1", "f2#1", "f3#1", "f4#1"}) {
            std::string name(f);
            DmrRev r = Rev("//depot/p/" + name.substr(0, 2), name.back() - '0');
            if (PathExists(Archive(r))) out += name + " ";
        }
        return out;
    }
    std::string Dump() {
        std::string out;
        WithDm([&](Dm &dm) { out = kit::TableText(dm, TBL_REV); });
        return out;
    }
    RunResult Purge(const std::vector<std::string> &args) {
        replica.UnsetVar("tag");
        return replica.Run("user-cachepurge", {}, args);
    }
};

TEST_F(CachepurgeTest, SelectorsChooseTheArchivesThatGo) {
    const std::string rows = Dump();
    RunResult r = Purge({"-m", "2", "-R", "-O"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(Present(), "f0#2 f0#1 f1#1 f2#1 ") << r.AllText();
    DmrRev f4 = Rev("//depot/p/f4", 1);
    EXPECT_TRUE(r.HasMessage("Purging content of //depot/p/f4 " + S(f4.REarev) + " size 50B.")) << r.AllText();
    std::string journal = ReadFileBytes(root.Path("journal"));
    EXPECT_EQ(
        Count(journal, "@dl@ @//depot/p/f4@ @" + S(f4.REarev) + "@ " + std::to_string(f4.REatype) + " @cachepurge@ @@"),
        1u)
        << journal;
    EXPECT_EQ(Count(journal, "@cachepurge@"), 2u);
    EXPECT_EQ(Dump(), rows) << "the revision rows stay";

    // The newest of each file stays (for p/gone its delete, so its first
    // revision goes); the lazy copy and the delete are never candidates.
    r = Purge({"-a", "-S", "1"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(Present(), "f0#2 f1#1 f2#1 ") << r.AllText();
    EXPECT_EQ(Lines(r),
              "Purging content of //depot/p/f0 1.1 size 10B.\n"
              "Purging content of //depot/p/gone 1.1 size 5B.");
    // The rows still name them: a second run finds the files gone.
    r = Purge({"-a", "-S", "1"});
    EXPECT_TRUE(r.HasMessage("Cached content of //depot/p/gone 1.1 has already been purged.")) << r.AllText();
    r = Purge({"-a", "-D", "//depot/lazy/..."});
    EXPECT_EQ(Lines(r), "//depot/lazy/... - no such cached archive(s).");
}

TEST_F(CachepurgeTest, SizeLimitInOrderKeepsRowsBelowIt) {
    // In order f0#2 (10 bytes), f0#1 (10), f1 (20), ...: 40 would be
    // reached exactly by f1, which is therefore kept.
    DmrRev f02 = Rev("//depot/p/f0", 2);
    ASSERT_EQ(f02.REsize, 10);
    RunResult r = Purge({"-s", "40", "-R"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(Present(), "f1#1 f2#1 f3#1 f4#1 ") << r.AllText();
    // Oldest first the limit counts what was handed out: f4 (50 bytes)
    // brings it exactly to 50 and still goes, f3 would pass it.
    r = Purge({"-s", "50", "-R", "-O"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(Present(), "f1#1 f2#1 f3#1 ") << r.AllText();
}

TEST_F(CachepurgeTest, UnknownSizesAndPreviewAndFreeSpace) {
    DmrRev f3 = Rev("//depot/p/f3", 1);
    f3.REsize = -1;
    PutRow(TBL_REV, &f3);
    RunResult n = Purge({"-a", "-n"});
    ASSERT_TRUE(n.Released()) << n.Describe();
    EXPECT_EQ(Count(n.AllText(), "Purging content"), 6u) << n.AllText();
    EXPECT_FALSE(n.HasMessage("//depot/p/f3")) << "its size is unknown";
    EXPECT_EQ(Present(), "f0#2 f0#1 f1#1 f2#1 f3#1 f4#1 ");

    // Enough free space already: nothing goes and nothing is reported.
    RunResult f = Purge({"-f", "1"});
    ASSERT_TRUE(f.Released()) << f.Describe();
    EXPECT_EQ(Lines(f), "");
    EXPECT_EQ(Present(), "f0#2 f0#1 f1#1 f2#1 f3#1 f4#1 ");

    RunResult a = Purge({"-a", "-D", "//depot/p/..."});
    ASSERT_TRUE(a.Released()) << a.Describe();
    EXPECT_EQ(Present(), "f3#1 ");
}

TEST_F(CachepurgeTest, RandomPicksMayRepeat) {
    // Sixteen more candidates: sixteen picks with replacement all differ
    // with a chance of about one in a million.
    std::vector<std::string> files = {"-t", "text+F"};
    RunShell("mkdir -p " + ws.Path("q"));
    for (int i = 0; i < 10; i++) {
        files.push_back("q/r" + std::to_string(i));
        ws.Write(files.back(), "r\n");
    }
    ASSERT_TRUE(c.Run("user-add", {}, files).Released());
    ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "more"}).HasMessage("submitted."));
    RunResult r = Purge({"-m", "16"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(Count(r.AllText(), "Purging content"), 16u) << r.AllText();
    EXPECT_GE(Count(r.AllText(), "has already been purged."), 1u) << r.AllText();
    EXPECT_EQ(Count(ReadFileBytes(root.Path("journal")), "@cachepurge@") + Count(r.AllText(), "already been purged"),
              16u);
}

TEST_F(CachepurgeTest, RepeatsAsAStartupCommand) {
    Config("any", "startup.1", "cachepurge -i 1 -m 1 -D //depot/p/f...");
    kit::ServerProcess srv;
    ASSERT_TRUE(srv.Start(root.Dir(), {"-L", root.Path("bg.log"), "-In", "cpbg"})) << srv.Why();
    // One random pick a pass, a pass a second (a pick of an archive already
    // gone purges nothing): wait until two of the six are gone.
    const size_t all = std::string("f0#2 f0#1 f1#1 f2#1 f3#1 f4#1 ").size();
    auto gone = [&] { return (all - Present().size()) / 5; };
    for (int i = 0; i < 1000 && gone() < 2; i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    srv.Stop();
    EXPECT_GE(gone(), 2u) << ReadFileBytes(root.Path("bg.log"));
    EXPECT_GE(Count(ReadFileBytes(root.Path("journal")), "@cachepurge@"), gone()) << "a note before each deletion";
}

TEST_F(CachepurgeTest, Refusals) {
    const char *usage = "Usage: cachepurge -a | -f N | -m N | -s N [ -i N -n -R -S N -O -D files... ]";
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"-m", "0"}, {"-s", "0"}, {"-f", "0"}, {"-a", "-m", "5"}, {"-m", "1", "-O"}, {}, {"-x"}}) {
        RunResult r = Purge(args);
        EXPECT_TRUE(r.HasMessage(usage)) << r.Describe();
    }
    // The master itself (a standalone server) has no cache to purge.
    RunResult s = Untagged("user-cachepurge", {"-a"});
    EXPECT_TRUE(s.HasMessage(usage)) << s.Describe();
    EXPECT_TRUE(s.HasMessage("Cachepurge only allowed on replica servers.")) << s.Describe();
    EXPECT_EQ(s.WorstSeverity(), 3);
}

// Never enough free space: in order, every candidate goes.
TEST_F(CachepurgeTest, FreeSpaceNeverReachedPurgesEveryCandidate) {
    RunResult r = Purge({"-f", "999999999999999999", "-R", "-D", "//depot/p/f..."});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(Present(), "") << r.AllText();
    EXPECT_EQ(Count(r.AllText(), "Purging content"), 6u) << r.AllText();
}

}   // namespace
