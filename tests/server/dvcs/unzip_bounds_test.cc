// What a bundle's rows may make an importing q9d hold: a real q9d T under
// "cmd.memory.limit" unzips bundles zipped by P and edited here (Info-ZIP
// zip packs a few hundred kB from hundreds of MB of rows), its peak
// resident size read from /proc.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kit/scratch.h"
#include "kit/workers.h"
#include "tests/server/files_helper.h"

using kit::RunResult;

namespace {

// Given in kilobytes, the tunable's unit: read as bytes, the 12 MB
// description below is refused.
constexpr long LimitMb = 32;

struct UnzipBoundsTest : ReportServer {
    ScratchDir troot{"q9unzipb"};
    kit::TestClient t;

    void SetUp() override {
        ReportServer::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(t.SpawnServer(troot.Dir(),
                                  {"-L", troot.Path("log"), "-v", "cmd.memory.limit=" + std::to_string(LimitMb * 1024)},
                                  {"TEMP=" + troot.Dir()}, troot.Path("stderr")));
    }
    // One change of one file; its bundle unpacked into dir.
    std::string Unpacked(const std::string &dir) {
        RunShell("mkdir -p " + ws.Path("main"));
        ws.Write("main/a.c", "one\n");
        EXPECT_TRUE(c.Run("user-add", {}, {"main/a.c"}).Released());
        EXPECT_TRUE(c.Run("user-submit", {}, {"-d", "first"}).Released());
        Ok(Untagged("user-zip", {"-o", root.Path("b.zip"), "//depot/..."}));
        EXPECT_EQ(RunShell("mkdir -p " + dir + " && cd " + dir + " && unzip -q " + root.Path("b.zip")), 0);
        return ReadFileBytes(dir + "/changedata.jnl");
    }
    std::string Pack(const std::string &dir, const std::string &name) {
        const std::string out = root.Path(name);
        EXPECT_EQ(RunShell("cd " + dir + " && zip -q -r " + out + " ."), 0);
        return out;
    }
    std::string TDump() {
        std::string out;
        for (const char *table : {"db.rev", "db.revhx", "db.change", "db.desc"})
            out += ShellOutput(kit::DefaultServerProgram() + " -r " + troot.Dir() + " -jd - " + table +
                               " 2>/dev/null | grep -v '^@[nme]x@'");
        return out;
    }
};

// The line of jnl that starts with head, whole with its newline.
std::string LineOf(const std::string &jnl, const std::string &head) {
    size_t at = jnl.find(head);
    if (at == std::string::npos) return "";
    at = jnl.rfind('\n', at);
    at = at == std::string::npos ? 0 : at + 1;
    return jnl.substr(at, jnl.find('\n', at) + 1 - at);
}

// Bundles that would make T hold far past the limit are refused as they
// are read, with the limit named, T's peak growth staying within a few
// times the limit and nothing imported; before, every row was held (the
// description whole) however large. One of legitimate size still goes in.
TEST_F(UnzipBoundsTest, RowsPastTheLimitAreRefusedAsTheyAreRead) {
    const std::string work = root.Path("work");
    const std::string jnl = Unpacked(work);
    const std::string rev = LineOf(jnl, "@db.rev@ @//depot/main/a.c@ 1 ");
    const std::string first = "@db.desc@ 1 @first\n@";
    ASSERT_FALSE(rev.empty()) << jnl;
    ASSERT_NE(jnl.find(first), std::string::npos) << jnl;
    auto withDesc = [&](size_t n) {
        std::string out = jnl;
        out.replace(out.find(first), first.size(), "@db.desc@ 1 @" + std::string(n, 'x') + "@");
        return out;
    };
    // Copies of the revision row: a few hundred bytes held apiece.
    auto withRevs = [&](int n) {
        std::string rows;
        rows.reserve(rev.size() * (size_t)n);
        for (int i = 0; i < n; i++) rows += rev;
        std::string out = jnl;
        out.replace(out.find(rev), rev.size(), rows);
        return out;
    };
    const struct {
        const char *what;
        std::function<std::string()> jnl;
        bool refused;
    } cases[] = {
        {"a description of 512 MB", [&] { return withDesc((size_t)512 << 20); }, true},
        {"half a million revision rows", [&] { return withRevs(500000); }, true},
        {"a description of 12 MB", [&] { return withDesc((size_t)12 << 20); }, false},
    };
    const std::string refusal = "the most cmd.memory.limit lets a command hold.";
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        WriteFileBytes(work + "/changedata.jnl", k.jnl());
        const std::string zip = Pack(work, std::string("c") + std::to_string(&k - cases) + ".zip");
        const std::string before = TDump();
        const long startKb = kit::workers::PeakKb(t.ChildPid());
        RunResult r = t.Run("user-unzip", {}, {"-i", zip});
        [[maybe_unused]] const long peakKb = kit::workers::PeakKb(t.ChildPid());
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_GT(startKb, 0);
        if (k.refused) {
            EXPECT_TRUE(r.HasMessage("Cannot import the bundle: its rows (changedata.jnl) pass " +
                                     std::to_string(LimitMb << 20) + " bytes, " + refusal))
                << r.AllText();
            EXPECT_EQ(r.Count("client-Message"), 1) << r.AllText();
            EXPECT_EQ(TDump(), before) << "imported in part";
#if !defined(__SANITIZE_ADDRESS__)
            // The address sanitizer's quarantine and shadow inflate it.
            EXPECT_LT(peakKb - startKb, 4 * LimitMb * 1024) << "kB held beyond the start";
#endif
            continue;
        }
        ASSERT_LT(r.WorstSeverity(), 2) << r.Describe();
        EXPECT_FALSE(r.HasMessage(refusal)) << r.AllText();
        EXPECT_NE(TDump(), before);
        EXPECT_NE(TDump().find(std::string(1000, 'x')), std::string::npos) << "description not imported";
    }
}

}   // namespace
