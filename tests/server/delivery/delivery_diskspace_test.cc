// Free-space minimums from the server's settings to the handler's data-
// manager services: sizes with units, percentages resolved against the
// measured file system, a zero that switches a check off.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "dm/dm.h"
#include "dm/dmservices.h"
#include "server/delivery/rhcontent.h"
#include "server/frame/serversettings.h"
#include "sys/filesys.h"
#include "tests/server/rh_helper.h"

namespace {

constexpr int64_t GB = 1ll << 30;

void HundredGigabytes(const StrPtr &, DiskSpaceInfo *info, Error *) {
    info->totalBytes = 100 * GB;
    info->freeBytes = 5 * GB;
    info->fsType.Set("ext2");
}

TEST(DeliveryDiskSpace, SettingsReachTheChecksResolved) {
    RhFixture fx;   // a scratch root with a database
    ServerSettings s;
    Error e;
    s.Set("filesys.TEMP.min", "10%", &e);
    s.Set("filesys.Q9ROOT.min", "0", &e);
    s.Set("filesys.Q9JOURNAL.min", "2G", &e);
    s.Set("filesys.Q9LOG.min", "512k", &e);
    s.Set("server.depot.root", "/arch", &e);
    ASSERT_FALSE(e.Test());
    DmServicesConfig config;
    RhServicesConfig(s, config);
    EXPECT_EQ(config.minimums[DmServicesConfig::MIN_TEMP], -10);
    EXPECT_EQ(config.minimums[DmServicesConfig::MIN_ROOT], 0);
    EXPECT_EQ(config.minimums[DmServicesConfig::MIN_JOURNAL], 2 * GB);
    EXPECT_EQ(config.minimums[DmServicesConfig::MIN_LOG], 512 * 1024);
    EXPECT_STREQ(config.depotRoot.Text(), "/arch");

    config.measure = HundredGigabytes;
    config.journal.Set("journal");
    Dm dm(fx.Service()->Tables(), nullptr, nullptr, nullptr);
    DmServices services(&dm, &s, config, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(services.Minimum(DmServicesConfig::MIN_TEMP), 10 * GB);
    // 5 GB free: below the 10 GB temporary minimum, the root unchecked.
    services.CheckDiskSpace(DmServices::FS_ROOT, 0, &e);
    EXPECT_FALSE(e.Test());
    services.CheckDiskSpace(DmServices::FS_TEMP, 0, &e);
    StrBuf text;
    e.Fmt(text);
    EXPECT_NE(strstr(text.Text(),
                     "The filesystem 'TEMP' has only 5G free, but the server configuration requires "
                     "at least 10G available."),
              nullptr)
        << text.Text();
}

}   // namespace
