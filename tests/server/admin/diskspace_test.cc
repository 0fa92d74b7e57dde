// "diskspace" and "df" through the real q9d: the server root's file system
// against stat(1), the default list, depot names, the message form and
// the file systems that are never shown.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "support/strops.h"
#include "tests/server/gate_helper.h"

using namespace kit;

namespace {

RunResult Df(GateServer &s, const std::vector<std::string> &args, bool tagged = true,
             const char *func = "user-diskspace") {
    auto c = s.Client();
    if (tagged) c->ProtocolVars().emplace_back("tag", "");
    return c->Run(func, {}, args);
}

std::vector<std::string> Locations(const RunResult &r) {
    std::vector<std::string> out;
    for (const TaggedRecord &t : r.records) out.push_back(t.Value("location"));
    return out;
}

std::string Size(int64_t n) {
    StrBuf b;
    StrOps::FmtSize(b, n, 1024);
    return b.Text();
}

}   // namespace

TEST(Diskspace, RootAgreesWithStat) {
    GateServer s;
    RunResult r = Df(s, {"Q9ROOT"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_EQ(Locations(r), std::vector<std::string>{"Q9ROOT"}) << r.Describe();
    const TaggedRecord &t = r.records[0];
    // Block size, total, free and available blocks of the root.
    std::istringstream st(ShellOutput("stat -f -c '%S %b %f %a' " + s.root.Dir()));
    int64_t bs = 0, blocks = 0, bfree = 0, avail = 0;
    st >> bs >> blocks >> bfree >> avail;
    ASSERT_GT(bs, 0);
    EXPECT_EQ(std::stoll(t.Value("totalBytes")), blocks * bs);
    // Other writers on the machine move the free count a little meanwhile.
    const int64_t slack = 256LL << 20;
    EXPECT_NEAR((double)std::stoll(t.Value("freeBytes")), (double)(avail * bs), (double)slack);
    EXPECT_NEAR((double)std::stoll(t.Value("usedBytes")), (double)((blocks - bfree) * bs), (double)slack);
    EXPECT_FALSE(t.Value("fsType").empty());
    int pct = std::stoi(t.Value("pctUsed"));
    EXPECT_TRUE(pct >= 0 && pct <= 100) << pct;

    // The message form writes the same sizes in units.
    RunResult m = Df(s, {"Q9ROOT"}, false, "user-df");
    ASSERT_EQ(Texts(m).size(), 1u) << m.Describe();
    const std::string line = Texts(m)[0];
    const std::string head = "Q9ROOT (type " + t.Value("fsType") + ") : ";
    EXPECT_EQ(line.rfind(head, 0), 0u) << line;
    EXPECT_NE(line.find(", " + Size(std::stoll(t.Value("totalBytes"))) + " total ("), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - 7), "% full)") << line;
}

TEST(Diskspace, DefaultListAndNames) {
    GateServer s;
    RunResult all = Df(s, {});
    ASSERT_TRUE(all.Released()) << all.Describe();
    std::vector<std::string> got = Locations(all);
    // The settings' locations first, then the depots (the default depot).
    ASSERT_GE(got.size(), 4u) << all.Describe();
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 4),
              (std::vector<std::string>{"Q9ROOT", "Q9JOURNAL", "Q9LOG", "TEMP"}));

    // A word that names no depot is a path under the root.
    ASSERT_EQ(mkdir(s.root.Path("nosuchdepo").c_str(), 0755), 0);
    RunResult one = Df(s, {"nosuchdepo", "Q9ROOT"});
    ASSERT_EQ(Locations(one), (std::vector<std::string>{"nosuchdepo", "Q9ROOT"})) << one.Describe();
    EXPECT_EQ(one.records[0].Value("totalBytes"), one.records[1].Value("totalBytes"));

    RunResult bad = Df(s, {"-x"});
    EXPECT_TRUE(bad.HasMessage("Usage: diskspace [ Q9ROOT | Q9JOURNAL | Q9LOG | TEMP | depot ]")) << bad.Describe();
    EXPECT_TRUE(bad.records.empty());
}

TEST(Diskspace, OldClientsGetMessages) {
    GateServer s;
    auto c = s.Client(55);
    c->ProtocolVars().emplace_back("tag", "");
    RunResult r = c->Run("user-diskspace", {}, {"Q9ROOT"});
    EXPECT_TRUE(r.records.empty());
    ASSERT_EQ(Texts(r).size(), 1u) << r.Describe();
    EXPECT_EQ(Texts(r)[0].rfind("Q9ROOT (type ", 0), 0u);
}

TEST(Diskspace, RamfsNeverShown) {
    GateServer s;
    const std::string dir = s.root.Path("ram");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    if (mount("ramfs", dir.c_str(), "ramfs", 0, nullptr) != 0) GTEST_SKIP() << "cannot mount a ramfs here";
    RunResult r = Df(s, {"ram", "Q9ROOT"});
    umount(dir.c_str());
    EXPECT_EQ(Locations(r), std::vector<std::string>{"Q9ROOT"}) << r.Describe();
}

// A fresh server's depot has no directory until a submit makes one: it
// reports the file system that directory will be on (the root's), for
// both forms, and the report makes no directory.
TEST(Diskspace, DepotWithoutItsDirectoryYet) {
    GateServer s;
    ASSERT_FALSE(PathExists(s.root.Path("depot")));
    RunResult all = Df(s, {});
    ASSERT_TRUE(all.Released()) << all.Describe();
    EXPECT_EQ(all.WorstSeverity(), 0) << all.Describe();
    std::vector<std::string> got = Locations(all);
    const size_t at = std::find(got.begin(), got.end(), "depot") - got.begin();
    ASSERT_LT(at, got.size()) << all.Describe();
    EXPECT_EQ(all.records[at].Value("totalBytes"), all.records[0].Value("totalBytes"));
    EXPECT_EQ(all.records[at].Value("fsType"), all.records[0].Value("fsType"));

    RunResult m = Df(s, {"depot"}, false, "user-df");
    ASSERT_EQ(Texts(m).size(), 1u) << m.Describe();
    EXPECT_EQ(Texts(m)[0].rfind("depot (type ", 0), 0u) << m.Describe();
    EXPECT_FALSE(m.HasMessage("statvfs")) << m.Describe();
    EXPECT_FALSE(PathExists(s.root.Path("depot")));
}
