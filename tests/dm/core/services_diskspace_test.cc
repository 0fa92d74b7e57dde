// Free-space checks of the data-manager services against measured file
// systems: minimums in bytes and percentages, the command's estimate, file
// systems that are not checked (ramfs, unmeasurable, remote depots).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "dm/dmservices.h"
#include "kit/errortext.h"
#include "schema/dmrrows.h"
#include "support/strarray.h"
#include "sys/filesys.h"
#include "tests/dm/dm_helper.h"
#include "tests/dm/services_content_helper.h"

namespace {

constexpr int64_t GB = 1ll << 30, MB = 1ll << 20;

struct Measured {
    int64_t total, free;
    const char *type;
};
// What each path measures: its first component decides ("j" for the
// journal, "l" for the log, "tmp" for the temporary directory, the depot
// directories by name).
std::map<std::string, Measured> measures;

// Looks the path up by a short key instead of asking the system: "j/journal" gives "j", and a path
// below /tmp gives "tmp". A key without an entry sets a system error and leaves info untouched,
// which is how a test makes a file system unmeasurable.
void FakeMeasure(const StrPtr &path, DiskSpaceInfo *info, Error *e) {
    std::string p(path.Text(), (size_t)path.Length());
    if (p.rfind("/tmp/", 0) == 0 || p.rfind("tmp", 0) == 0) p = "tmp";
    else p = p.substr(0, p.find('/'));
    auto it = measures.find(p);
    if (it == measures.end()) {
        e->Sys("statvfs", path.Text());
        return;
    }
    info->totalBytes = it->second.total;
    info->freeBytes = it->second.free;
    // Derived from the other two, so the three numbers agree even after a test has changed only
    // the free space.
    info->usedBytes = it->second.total - it->second.free;
    info->fsType.Set(it->second.type);
}

void AddDepot(Dm &dm, const char *name, int type) {
    const std::string map = std::string(name) + "/...";
    AddDepotRow(dm, name, type, map.c_str());
}

// The measures are global, so SetUp fills them anew for each test. Changes to measures or config
// belong between SetUp and Services(), because percentages are worked out when the services start.
class DiskSpaceTest : public ::testing::Test {
protected:
    DmFixture fx;
    DmServicesConfig config;

    void SetUp() override {
        setenv("TEMP", "/tmp", 1);
        // clang-format off
        measures = {{".", {100 * GB, 50 * GB, "ext2"}},   {"j", {100 * GB, 50 * GB, "ext2"}},
                    {"l", {100 * GB, 50 * GB, "ext2"}},   {"tmp", {100 * GB, 50 * GB, "ext2"}},
                    // clang-format on
                    {"depot", {20 * GB, 1 * GB, "ext2"}},
                    {"zbig", {400 * GB, 300 * GB, "xfs"}}};
        config.journal.Set("j/journal");
        config.log.Set("l/log");
        config.measure = FakeMeasure;
        // Gives every minimum the same small value, so a case fails only where it lowers the free
        // space or raises the need.
        for (int64_t &m : config.minimums) m = 250 * MB;
        AddDepot(*fx.dm, "depot", 0);
        AddDepot(*fx.dm, "zbig", 3);
        // A remote depot without an entry in measures: an attempt to measure it would fail.
        AddDepot(*fx.dm, "far", 1);
    }
    std::unique_ptr<DmServices> Services() {
        Error e;
        auto s = std::make_unique<DmServices>(fx.dm.get(), nullptr, config, &e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        return s;
    }
};

TEST_F(DiskSpaceTest, PercentMinimumsBecomeByteCountsAtStart) {
    // A negative minimum is a percentage of the total size. Ten percent of the 100 GB temporary
    // file system is 10 GB. For depots the smallest one counts: half of depot's 20 GB is 10 GB,
    // where zbig would give 200 GB.
    config.minimums[DmServicesConfig::MIN_TEMP] = -10;    // "10%"
    config.minimums[DmServicesConfig::MIN_DEPOT] = -50;   // of the smallest depot
    config.minimums[DmServicesConfig::MIN_LOG] = -10;
    measures.erase("l");   // cannot be measured
    std::unique_ptr<DmServices> s = Services();
    EXPECT_EQ(s->Minimum(DmServicesConfig::MIN_TEMP), 10 * GB);
    EXPECT_EQ(s->Minimum(DmServicesConfig::MIN_DEPOT), 10 * GB);
    // A percentage of an unknown size cannot be worked out, so the minimum becomes 0, which turns
    // the check off.
    EXPECT_EQ(s->Minimum(DmServicesConfig::MIN_LOG), 0);
    EXPECT_EQ(s->Minimum(DmServicesConfig::MIN_ROOT), 250 * MB);
}

TEST_F(DiskSpaceTest, ChecksReportTheFirstShortFileSystem) {
    // Negative values in free are markers for this test: -1 makes the file system a ramfs with one
    // byte left, -2 removes its entry so that it cannot be measured.
    struct Case {
        const char *what;
        int flags;
        int64_t estimate;
        const char *fs;   // the short one, or null
        int64_t free;
        const char *message;   // null: no failure
    } cases[] = {
        {"all fine", -1, 0, nullptr, 0, nullptr},
        {"journal below its minimum", 3, 0, "j", 100 * MB,
         "The filesystem 'Q9JOURNAL' has only 100M free, but the server configuration requires at least 250M "
         "available."},
        {"journal not selected", 24, 0, "j", 100 * MB, nullptr},
        {"depot below the estimate", 24, 2 * GB, nullptr, 0,
         "The filesystem 'depot' has only 1G free, but the command estimates it needs at least 2G available."},
        {"a ramfs journal is never reported", 3, 0, "j", -1, nullptr},
        {"an unmeasurable log is not reported", 4, 0, "l", -2, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Undoes what the previous case did to measures. It also puts the same depot rows again
        // under the same names.
        SetUp();
        if (c.fs && c.free >= 0) measures[c.fs].free = c.free;
        if (c.fs && c.free == -1) measures[c.fs] = {100 * GB, 1, "ramfs"};
        if (c.fs && c.free == -2) measures.erase(c.fs);
        std::unique_ptr<DmServices> s = Services();
        Error e;
        // In the estimate case depot has 1 GB free, well above its 250 MB minimum, but the
        // estimate of 2 GB is larger and becomes the requirement named in the message.
        s->CheckDiskSpace(c.flags, c.estimate, &e);
        if (c.message) EXPECT_EQ(ErrorText(e), c.message);
        else EXPECT_FALSE(e.Test()) << ErrorText(e);
    }
}

TEST_F(DiskSpaceTest, ZeroMinimumTurnsTheCheckAndTheEstimateOff) {
    config.minimums[DmServicesConfig::MIN_ROOT] = 0;
    // One byte free against an estimate of 100 GB would fail both tests if the minimum were not 0.
    measures["."].free = 1;
    std::unique_ptr<DmServices> s = Services();
    Error e;
    s->CheckDiskSpace(DmServices::FS_ROOT, 100 * GB, &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

TEST_F(DiskSpaceTest, FileSystemListHasNoRemoteDepots) {
    std::unique_ptr<DmServices> s = Services();
    StrArray names;
    s->ListFileSystems(names);
    std::string all;
    for (int i = 0; i < names.Count(); i++) all += std::string(names.Get(i)->Text()) + " ";
    // The fixed names come first, then the depots in name order. The remote depot far would stand
    // between depot and zbig.
    EXPECT_EQ(all, "Q9ROOT Q9JOURNAL Q9LOG TEMP journalPrefix depot zbig ");
    StrBuf first;
    ASSERT_TRUE(s->FirstLocalDepot(first));
    EXPECT_STREQ(first.Text(), "depot");
}

}   // namespace
