#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/configurables.h"

TEST(Configurables, TableAndFamilies) {
    std::set<std::string> names;
    for (int i = 0; i < Configurables::Count; ++i) {
        const ConfigurableRow &r = Configurables::Row(i);
        ASSERT_TRUE(r.name && *r.name) << i;
        EXPECT_TRUE(names.insert(r.name).second) << "duplicate " << r.name;
        EXPECT_EQ(std::string(r.name).back() == '.', r.kind == CK_FAMILY) << r.name;
    }
    struct {
        const char *name;
        const char *def;
        int kind;
    } known[] = {
        // clang-format off
        {"Q9ROOT", ".", CK_PATH},          {"Q9PORT", "1666", CK_ADDRESS},
        {"Q9JOURNAL", "journal", CK_PATH}, {"Q9NAME", nullptr, CK_SERVERNAME},
        {"filesys.Q9ROOT.min", "250M", CK_SIZE}, {"filesys.Q9JOURNAL.min", "250M", CK_SIZE},
        {"filesys.Q9LOG.min", "250M", CK_SIZE},  {"filesys.TEMP.min", "250M", CK_SIZE},
        {"filesys.depot.min", "250M", CK_SIZE},  {"server.locks.dir", "server.locks", CK_PATH},
        {"q9zk.log.file", "q9zk.log", CK_PATH},  {"auth.default.method", "varnholt", CK_TEXT},
        {"zk.connect.timeout", "300", CK_SECONDS},
        // clang-format on
    };
    for (auto &k : known) {
        const ConfigurableRow *r = Configurables::Find(StrRef(k.name));
        ASSERT_NE(r, nullptr) << k.name;
        EXPECT_STREQ(r->name, k.name);
        EXPECT_STREQ(r->def ? r->def : "<none>", k.def ? k.def : "<none>") << k.name;
        EXPECT_EQ(r->kind, k.kind) << k.name;
    }
    struct {
        const char *name;
        const char *family;
    } members[] = {
        // clang-format off
        {"startup.1", "startup."}, {"startup.500", "startup."}, {"serverlog.file.12", "serverlog.file."},
        {"auth.ldap.order.3", "auth.ldap.order."}, {"startup.0", nullptr}, {"startup.501", nullptr},
        {"startup.", nullptr}, {"startup.01", nullptr}, {"startup.1x", nullptr}, {"startupx", nullptr},
        {"no.such", nullptr},
        // clang-format on
    };
    for (auto &m : members) {
        const ConfigurableRow *r = Configurables::Find(StrRef(m.name));
        EXPECT_STREQ(r ? r->name : "<none>", m.family ? m.family : "<none>") << m.name;
    }
}

TEST(TrackThresholds, LevelsAndLockRows) {
    // Documented lock rows for levels 2 to 5.
    struct {
        int measure;
        int64_t t[4];
    } rows[] = {
        // clang-format off
        {TM_SHARED_LOCK_WAIT_MS, {100, 1000, 5000, 5000}},
        {TM_EXCL_LOCK_WAIT_MS, {100, 1000, 5000, 5000}},
        {TM_SHARED_LOCK_HOLD_MS, {100, 100, 5000, 5000}},
        {TM_EXCL_LOCK_HOLD_MS, {100, 100, 500, 500}},
        // clang-format on
    };
    for (auto &r : rows)
        for (int level = 2; level <= 5; ++level) {
            int64_t t = r.t[level - 2];
            EXPECT_TRUE(TrackThresholds::Exceeds(level, r.measure, t)) << r.measure << "@" << level;
            EXPECT_FALSE(TrackThresholds::Exceeds(level, r.measure, t - 1)) << r.measure << "@" << level;
        }
    // Levels clamp to -1..5; below 0 nothing is tracked, level 0 (where
    // the server log's text of "track=1" is built) tracks as level 1 does.
    EXPECT_TRUE(TrackThresholds::Exceeds(9, TM_EXCL_LOCK_HOLD_MS, 500));
    EXPECT_FALSE(TrackThresholds::Exceeds(9, TM_EXCL_LOCK_HOLD_MS, 499));
    for (int level : {-5, -1}) EXPECT_FALSE(TrackThresholds::Exceeds(level, TM_ELAPSED_MS, INT64_MAX - 1));
    for (int m = 0; m < TM_COUNT; ++m) {
        EXPECT_EQ(TrackThresholds::Threshold(0, m), TrackThresholds::Threshold(1, m)) << m;
        EXPECT_NE(TrackThresholds::Threshold(0, m), TrackThresholds::Threshold(-1, m)) << m;
    }
    EXPECT_TRUE(TrackThresholds::Exceeds(0, TM_NET_BYTES_OUT, 0));
    EXPECT_TRUE(TrackThresholds::Exceeds(1, TM_TRIGGER_MS, 0));
    EXPECT_FALSE(TrackThresholds::Exceeds(3, TM_COUNT, INT64_MAX - 1));
    EXPECT_TRUE(TrackThresholds::Exceeds(2, TM_FATAL_ERRORS, 1));
    EXPECT_FALSE(TrackThresholds::Exceeds(2, TM_FATAL_ERRORS, 0));
}

#include "support/versions.h"

TEST(Versions, NoticeLines) {
    StrBuf out;
    AppendVersionNotices(out, "q9d");
    std::string t(out.Text(), (size_t)out.Length());
    std::string first = std::string("q9d/") + VersionInfo::Platform() + "/" + VersionInfo::Release() + "/" +
                        VersionInfo::Change() + " (" + VersionInfo::Date() + ").\n";
    EXPECT_EQ(t.rfind(first, 0), 0u) << t;
    EXPECT_NE(t.find("\nOpenSSL version: OpenSSL 3"), std::string::npos) << t;
    EXPECT_EQ(t.back(), '\n');
}
