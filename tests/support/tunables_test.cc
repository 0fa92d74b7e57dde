/*
 * Drives the process-wide Tunables table by name, row number and text, then reads it back through
 * Get, IsSet and List. Two stores are in play: the table shared by the whole process, and debug
 * levels that belong to the calling thread. Get merges them for debug rows, so the fixture clears
 * both before and after a test; otherwise a value left by one test would change the defaults the
 * next one expects.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/tunables.h"

namespace {

class TunablesTest : public testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    static void Reset() {
        Tunables::UnsetAll();
        Tunables::ClearDebugLevels();
    }
    static int Get(const char *name) { return Tunables::Get(StrRef(name)); }
};

}   // namespace

TEST_F(TunablesTest, RowsStayAtTheirNumbers) {
    struct {
        const char *name;
        int row;
    } rows[] = {
        // clang-format off
        {"db", 0}, {"dmc", 3}, {"rpc", 13}, {"server", 14}, {"track", 16}, {"ldap", 24}, {"dvcs", 25},
        {"graph", 26}, {"hgate", 27}, {"dm.keys.hide", 75}, {"dm.user.insecurelogin", 102},
        {"dm.user.loginattempts", 103}, {"lbr.autocompress", 123}, {"lbr.proxy.case", 126},
        {"lbr.stat.interval", 131}, {"log.originhost", 135}, {"net.maxfaultpub", 145},
        {"proxy.monitor.interval", 170}, {"proxy.monitor.level", 171}, {"sys.memory.poolfree", 222},
        {"cmd.memory.poolfree", 229}, {"cmd.memory.chkpt", 234}, {"triggers.io", 246},
        {"auth.autologinprompt", 249}, {"auth.2fa.persist", 251},
        // clang-format on
    };
    // Row numbers are pinned because code may use a row by number as well as by name. Inserting a
    // row in the middle shifts the later ones, and the first name printed here shows where the
    // shift begins.
    for (auto &r : rows) EXPECT_EQ(Tunables::Index(StrRef(r.name)), r.row) << r.name;
    EXPECT_EQ(Tunables::Index(StrRef("no.such")), -1);
    EXPECT_EQ(Tunables::Index(StrRef("")), -1);   // reserved rows have no name
    EXPECT_EQ(Get("db.peeking"), 2);
    EXPECT_EQ(Get("dbjournal.bufsize"), 16384);
    EXPECT_EQ(Tunables::Get(DT_TRACK), -1);   // "never set"
    EXPECT_EQ(Tunables::Get(TN_PROXY_MONITOR_INTERVAL), 10);
    // Reading at the number Rows must give 0, which differs from the -1 that the unset track row
    // gives.
    EXPECT_EQ(Tunables::Get(Tunables::Rows), 0);
    EXPECT_FALSE(Tunables::IsSet(StrRef("no.such")));
}

// Shows the order of the steps: the text is scaled, limited to the row's range, then rounded to
// its step. For example, 1025 rounds up to 2048 with a step of 1024, while 2147483647 must go down
// to 2147482624, because the next multiple up, 2147483648, does not fit in an int.
TEST_F(TunablesTest, ValuesAreClampedSteppedAndScaled) {
    struct {
        const char *name;
        const char *text;
        bool ok;
        // Compared only when ok is true; a refused text must leave the earlier value.
        int want;
    } cases[] = {
        // clang-format off
        {"db.peeking", "7", true, 3},
        {"db.peeking", "-1", true, 0},
        {"dbjournal.bufsize", "1000", true, 1024},
        {"dbjournal.bufsize", "1025", true, 2048},
        // clang-format on
        {"dbjournal.bufsize", "0", true, 1024},               // minimum 1, then the step
        {"net.x3.minsize", "2147483647", true, 2147482624},   // step down below the maximum
        // clang-format off
        {"dm.shelve.maxfiles", "2k", true, 2000},
        {"dm.shelve.maxfiles", "2M", true, 2000000},
        {"dm.shelve.maxsize", "2k", true, 2048},
        {"dm.shelve.maxsize", "3m", true, 3145728},
        {"dm.shelve.maxsize", "-1K", true, 0},
        // clang-format on
        {"dm.batch.domains", "5", true, 1000},   // a set value is at least 1000
        {"dm.shelve.maxsize", "2147483647", true, 2147483647},
        {"dm.shelve.maxsize", "3000000000", false, 0},
        {"dm.shelve.maxsize", "2048m", false, 0},   // scaled past 32 bits
        // clang-format off
        {"dm.shelve.maxsize", "12x", false, 0},
        {"dm.shelve.maxsize", "1kk", false, 0},
        {"dm.shelve.maxsize", "", false, 0},
        {"dm.shelve.maxsize", "-", false, 0},
        {"dm.shelve.maxsize", "k", false, 0},
        // clang-format on
    };
    for (auto &c : cases) {
        Reset();
        int row = Tunables::Index(StrRef(c.name));
        ASSERT_GE(row, 0) << c.name;
        // Read before the set, so that a refused text can be shown to change nothing.
        int before = Tunables::Get(row);
        EXPECT_EQ(Tunables::SetValue(row, StrRef(c.text)), c.ok) << c.name << "=" << c.text;
        EXPECT_EQ(Tunables::Get(row), c.ok ? c.want : before) << c.name << "=" << c.text;
        EXPECT_EQ(Tunables::IsSet(row), c.ok) << c.name << "=" << c.text;
    }
}

// No row is given, so no row's range applies and -5 passes. The suffix counts in 1024s here: 2047M
// is 2146435072 and fits, 2048m is 2147483648 and is one too large.
TEST_F(TunablesTest, CheckValue) {
    for (const char *good : {"0", "-5", "2147483647", "-2147483648", "4k", "2047M", "1m"})
        EXPECT_TRUE(Tunables::CheckValue(StrRef(good))) << good;
    for (const char *bad : {"", "+1", "3000000000", "2048m", "1.5", "1 k", "0x10", "2g"})
        EXPECT_FALSE(Tunables::CheckValue(StrRef(bad))) << bad;
}

TEST_F(TunablesTest, ListsSetAndUnset) {
    // One bad entry does not stop the rest: db.peeking and spec.hashbuckets are both set, the
    // latter cut from 5000 to 999. The result is 1 although two entries were taken, so it is not a
    // count of successes.
    EXPECT_EQ(Tunables::SetList(StrRef("db.peeking=1, no.such=4,dm.maxkey=bad ,spec.hashbuckets= 5000")), 1);
    EXPECT_EQ(Get("db.peeking"), 1);
    EXPECT_EQ(Get("dm.maxkey"), 1024);
    EXPECT_EQ(Get("spec.hashbuckets"), 999);
    EXPECT_TRUE(Tunables::IsSet(StrRef("db.peeking")));
    EXPECT_FALSE(Tunables::IsSet(StrRef("dm.maxkey")));

    // SetList takes no bare number; Set gives it to every debug category.
    Tunables::SetList(StrRef("3"));
    EXPECT_EQ(Tunables::Get(DT_DB), 0);
    Tunables::Set(StrRef("3,lbr.bufsize=8k"));
    for (int i = 0; i < Tunables::DebugRows; ++i) EXPECT_EQ(Tunables::Get(i), 3) << i;
    EXPECT_EQ(Get("lbr.bufsize"), 8192);

    Tunables::Unset(StrRef("db.peeking"));
    EXPECT_EQ(Get("db.peeking"), 2);
    EXPECT_FALSE(Tunables::IsSet(StrRef("db.peeking")));
    Tunables::ResetAll();
    EXPECT_EQ(Get("lbr.bufsize"), 4096);
    EXPECT_EQ(Tunables::Get(DT_TRACK), -1);
    Tunables::Set(StrRef("dm.maxkey=100"));
    Tunables::UnsetAll();
    EXPECT_EQ(Get("dm.maxkey"), 1024);

    StrBuf list;
    Tunables::List(list);
    std::string l(list.Text(), (size_t)list.Length());
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // list begins with the db row.
    EXPECT_EQ(l.rfind("db: 0\n", 0), 0u);
    EXPECT_NE(l.find("\ndb.peeking: 2\n"), std::string::npos);
    EXPECT_EQ(l.find("\n: "), std::string::npos);   // reserved rows are not listed
}

TEST_F(TunablesTest, ThreadDebugLevelsStayOnTheirThread) {
    Tunables::Set(StrRef("rpc=2"));
    EXPECT_EQ(Tunables::SetDebugLevels(StrRef("db=5,rpc=1,dm.maxkey=100,server=x")), 1);
    EXPECT_EQ(Tunables::Get(DT_DB), 5);
    EXPECT_EQ(Tunables::Get(DT_RPC), 2);   // the larger of table and thread
    EXPECT_TRUE(Tunables::IsSet(DT_DB));
    EXPECT_EQ(Get("dm.maxkey"), 1024);   // not a debug category
    // The starting values are ones the checks below reject, so a thread body that stored nothing
    // would fail the test.
    int otherDb = -1, otherRpc = -1;
    bool otherSet = true;
    std::thread t([&] {
        otherDb = Tunables::Get(DT_DB);
        otherRpc = Tunables::Get(DT_RPC);
        otherSet = Tunables::IsSet(DT_DB);
        Tunables::SetDebugLevels(StrRef("4"));
    });
    // The join must come before the reads below, since the thread writes these locals by
    // reference.
    t.join();
    EXPECT_EQ(otherDb, 0);
    EXPECT_EQ(otherRpc, 2);
    EXPECT_FALSE(otherSet);
    EXPECT_EQ(Tunables::Get(DT_DMC), 0);   // the other thread's bare number stayed there
    Tunables::ClearDebugLevels();
    EXPECT_EQ(Tunables::Get(DT_DB), 0);
}
