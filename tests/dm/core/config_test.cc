// Configuration variables: the argument parser, reading with the "any"
// fallback, setting and unsetting with the version counter, and the value
// checks of the configure command.
#include <gtest/gtest.h>

#include "db/env.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/msgdm.h"
#include "kit/errortext.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/dm/dm_helper.h"

namespace {

// Hands GetConfig a buffer that already holds "untouched", so a test can tell a value that was
// written from a buffer left alone. The return code goes to found when the caller asks for it. The
// check is an EXPECT because a gtest ASSERT needs a function that returns void.
std::string Get(Dm &dm, const char *server, const char *var, int fallBack, int *found = nullptr) {
    Error e;
    StrBuf v("untouched");
    int f = dm.GetConfig(StrRef(server), StrRef(var), v, fallBack, &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    if (found) *found = f;
    return v.Text();
}

// An unconditional set: no buffer for the old value and compare 0. The ASSERT leaves just this
// helper on failure, so the calling test still runs on to its own checks.
void Set(Dm &dm, const char *server, const char *var, const char *value) {
    Error e;
    dm.SetConfig(StrRef(server), StrRef(var), StrRef(value), nullptr, 0, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
}

// The raw row, read past the data manager.
bool RawRow(Dm &dm, const char *server, const char *var, std::string &value) {
    // The lock set is local, so its read lock goes away on return and a later SetConfig in the
    // same test can take its write lock.
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(TBL_CONFIG, DbLockSet::READ);
    Error e;
    EXPECT_TRUE(ls.Lock(&e));
    DmrConfig r;
    r.CFsname = server;
    r.CFname = var;
    // With no row, value keeps what it held before, so look at it after a true result. The lookup
    // uses the names as given: blanks are not turned into "_" here.
    if (!t->Get(&r, &e)) return false;
    value = r.CFvalue.Text();
    return true;
}

}   // namespace

// expectValue 1 parses the argument of a set, 0 that of an unset. Without a "#" the server becomes
// "any". Blanks around the parts are dropped while inner ones stay: " edge 1 # monitor = 2 " gives
// "edge 1", "monitor" and "2". A "#" inside the value passes when a server name comes first, but
// "var=va#lue" is refused, its one "#" standing after the "=".
TEST(Config, ParseConfigArgForms) {
    struct Case {
        const char *text;
        int expectValue;
        bool ok;
        const char *server, *var, *value;
    } cases[] = {
        // clang-format off
        {"any#var=va#lue", 1, true, "any", "var", "va#lue"},
        {"var=va#lue", 1, false, "", "", ""},
        {"var=value", 1, true, "any", "var", "value"},
        {" edge 1 # monitor = 2 ", 1, true, "edge 1", "monitor", "2"},
        {"s1#var=", 1, true, "s1", "var", ""},
        {"var", 1, false, "", "", ""},
        {"s1#var", 0, true, "s1", "var", ""},
        {"var=1", 0, false, "", "", ""},
        {"var", 0, true, "any", "var", ""},
        // clang-format on
    };
    for (const Case &c : cases) {
        StrBuf s, v, val;
        Error e;
        ParseConfigArg(StrRef(c.text), s, v, val, c.expectValue, &e);
        if (!c.ok) {
            // For a refused argument the three outputs are not checked, so the empty strings in
            // those table rows say nothing about what the parser leaves in the buffers.
            EXPECT_TRUE(e.CheckId(MsgDm::ConfigUsage)) << c.text;
            EXPECT_EQ(ErrorText(e), "Usage: { set [name#]var=value | unset [name#]var }");
            continue;
        }
        ASSERT_FALSE(e.Test()) << c.text;
        EXPECT_STREQ(s.Text(), c.server) << c.text;
        EXPECT_STREQ(v.Text(), c.var) << c.text;
        EXPECT_STREQ(val.Text(), c.value) << c.text;
    }
}

TEST(Config, GetFallsBackToAny) {
    DmFixture f;
    Dm &dm = *f.dm;
    int found = -1;
    // Nothing is stored yet. With fallBack 1 the built-in default "0" is written although the
    // return is 0; with fallBack 0 the buffer stays as it was. The return code thus reports a
    // stored row, not whether v was filled.
    EXPECT_EQ(Get(dm, "s1", "monitor", 1, &found), "0");
    EXPECT_EQ(found, 0);
    EXPECT_EQ(Get(dm, "s1", "monitor", 0, &found), "untouched");
    EXPECT_EQ(found, 0);

    Set(dm, "any", "monitor", "1");
    EXPECT_EQ(Get(dm, "s1", "monitor", 1, &found), "1");
    EXPECT_EQ(found, 1);
    // fallBack 0 looks for the server's own row and ignores the one stored for "any".
    EXPECT_EQ(Get(dm, "s1", "monitor", 0, &found), "untouched");
    Set(dm, "s1", "monitor", "2");
    // The three reads show the order of lookup: s1 has its own row and gets "2", while s2 and the
    // empty server name have none and get the "1" of "any".
    EXPECT_EQ(Get(dm, "s1", "monitor", 1), "2");
    EXPECT_EQ(Get(dm, "s2", "monitor", 1), "1");
    EXPECT_EQ(Get(dm, "", "monitor", 1), "1");
}

// Every set and unset counts up the server's "configurationVersion",
// under the same stored name as the row: a server name with blanks keeps
// one counter.
TEST(Config, VersionCountedUnderStoredName) {
    DmFixture f;
    Dm &dm = *f.dm;
    Set(dm, "any", "monitor", "1");
    Set(dm, "any", "security", "3");
    std::string v;
    ASSERT_TRUE(RawRow(dm, "any", "configurationVersion", v));
    // Sets of two different variables add to one counter, as it is kept per server and not per
    // variable.
    EXPECT_EQ(v, "2");
    Error e;
    // An unset counts upwards like a set, so the version goes from 2 to 3 and never back to an
    // earlier number.
    dm.UnsetConfig(StrRef("any"), StrRef("security"), &e);
    ASSERT_FALSE(e.Test());
    ASSERT_TRUE(RawRow(dm, "any", "configurationVersion", v));
    EXPECT_EQ(v, "3");

    Set(dm, "edge 1", "monitor", "2");
    Set(dm, "edge 1", "security", "1");
    ASSERT_TRUE(RawRow(dm, "edge_1", "monitor", v));
    EXPECT_EQ(v, "2");
    ASSERT_TRUE(RawRow(dm, "edge_1", "configurationVersion", v));
    EXPECT_EQ(v, "2");
    // The row is stored under "edge_1", and this raw lookup with the blank finds nothing.
    // GetConfig on the next line does find the variable by "edge 1", since it converts the name
    // before looking.
    EXPECT_FALSE(RawRow(dm, "edge 1", "configurationVersion", v));
    EXPECT_EQ(Get(dm, "edge 1", "monitor", 0), "2");

    // A refused change counts nothing.
    dm.UnsetConfig(StrRef("edge 1"), StrRef("Q9NAME"), &e);
    // The Error was clean up to here, so the id must come from this unset. The version has to stay
    // at the 2 left by the two sets.
    EXPECT_TRUE(e.CheckId(MsgDm::NoSuchConfig));
    ASSERT_TRUE(RawRow(dm, "edge_1", "configurationVersion", v));
    EXPECT_EQ(v, "2");
}

TEST(Config, SetAndUnsetRefusals) {
    DmFixture f;
    Dm &dm = *f.dm;
    Error e;
    dm.SetConfig(StrRef("any"), StrRef("no.such.thing"), StrRef("1"), nullptr, 0, &e);
    EXPECT_EQ(ErrorText(e), "No such configuration variable 'no.such.thing'.");
    // The same Error serves the whole test. Without the Clear, the NoSuchConfig of this step would
    // still be there to satisfy the check of the next one.
    e.Clear();
    // The prefix of a family with no member name after the dot is refused like an unknown name.
    dm.SetConfig(StrRef("any"), StrRef("startup."), StrRef("x"), nullptr, 0, &e);
    EXPECT_TRUE(e.CheckId(MsgDm::NoSuchConfig));
    e.Clear();
    // Family members are configurable by prefix; their number is the
    // configure command's check.
    EXPECT_TRUE(Dm::IsConfigurable(StrRef("startup.0")));
    EXPECT_TRUE(Dm::IsConfigurable(StrRef("serverlog.file.x")));
    EXPECT_TRUE(Dm::IsConfigurable(StrRef("db.peeking")));
    // A family name needs its dot, and case matters: neither "startup" nor "Startup.1" matches the
    // prefix "startup.".
    EXPECT_FALSE(Dm::IsConfigurable(StrRef("startup")));
    EXPECT_FALSE(Dm::IsConfigurable(StrRef("Startup.1")));
    dm.UnsetConfig(StrRef("any"), StrRef("no.such.thing"), &e);
    EXPECT_TRUE(e.CheckId(MsgDm::NoSuchConfig));
    e.Clear();
    // "monitor" is a known variable but has not been set, and the unset reports it with the same
    // message as an unknown name.
    dm.UnsetConfig(StrRef("any"), StrRef("monitor"), &e);
    EXPECT_EQ(ErrorText(e), "No such configuration variable 'monitor'.");
    e.Clear();
    // Setting the empty string is allowed, yet it does not count as a value: the unset that
    // follows is refused, with a different message from the one for a variable never set.
    Set(dm, "any", "monitor", "");
    dm.UnsetConfig(StrRef("any"), StrRef("monitor"), &e);
    EXPECT_EQ(ErrorText(e), "Configuration variable 'monitor' did not have a value.");
    e.Clear();
    // A tunable and a numbered family member are configurable.
    Set(dm, "any", "db.peeking", "3");
    Set(dm, "s1", "startup.1", "pull -i 1");
    EXPECT_EQ(Get(dm, "s1", "startup.1", 0), "pull -i 1");
    std::string v;
    // The refused set at the top of the test must not have left a row behind.
    EXPECT_FALSE(RawRow(dm, "any", "no.such.thing", v));
}

TEST(Config, CompareAndSet) {
    DmFixture f;
    Dm &dm = *f.dm;
    Error e;
    StrBuf old("1");
    // With compare 1, old holds the value the caller expects to replace. No row exists, so the
    // expected "1" does not match. The refusal must leave neither a row for the variable nor a
    // version count.
    dm.SetConfig(StrRef("any"), StrRef("monitor"), StrRef("2"), &old, 1, &e);
    EXPECT_EQ(ErrorText(e), "New value for monitor not set. Current value is unset.");
    std::string v;
    EXPECT_FALSE(RawRow(dm, "any", "monitor", v));
    EXPECT_FALSE(RawRow(dm, "any", "configurationVersion", v));
    e.Clear();

    // "unset" is the word that matches a variable with no row. It is the same word the message
    // above reports as the current value, so a caller can feed it back and succeed.
    old.Set("unset");
    dm.SetConfig(StrRef("any"), StrRef("monitor"), StrRef("2"), &old, 1, &e);
    ASSERT_FALSE(e.Test());
    old.Set("1");
    // The stored value is now "2", so a caller still expecting "1" is refused and is told the
    // current value. Expecting "2" then lets the "3" through.
    dm.SetConfig(StrRef("any"), StrRef("monitor"), StrRef("3"), &old, 1, &e);
    EXPECT_EQ(ErrorText(e), "New value for monitor not set. Current value is 2.");
    e.Clear();
    old.Set("2");
    dm.SetConfig(StrRef("any"), StrRef("monitor"), StrRef("3"), &old, 1, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(Get(dm, "any", "monitor", 0), "3");

    // Without compare the old value is handed back.
    old.Set("x");
    dm.SetConfig(StrRef("any"), StrRef("monitor"), StrRef("4"), &old, 0, &e);
    EXPECT_STREQ(old.Text(), "3");
    old.Set("x");
    // Here "security" has no row, and without compare old receives the default "0". With compare,
    // a variable in that state is matched by "unset" instead.
    dm.SetConfig(StrRef("any"), StrRef("security"), StrRef("1"), &old, 0, &e);
    EXPECT_STREQ(old.Text(), "0");
    // The Error was not cleared between the last two sets, so this one check covers both.
    ASSERT_FALSE(e.Test());
}

// Each row names the error id expected, or null for a value that must pass. The cases fix the
// edges: startup numbers run from 1 to 500, a percentage stays below 100, and both the server
// "any" and an empty one are refused for settings that belong to one server, such as
// db.replication.
TEST(Config, CheckConfigValueCases) {
    struct Case {
        const char *server, *var, *value;
        const ErrorId *fail;
    } cases[] = {
        // clang-format off
        {"s1", "startup.0", "x", &MsgDm::ConfigBadValue},
        {"s1", "startup.1", "x", nullptr},
        {"s1", "startup.500", "x", nullptr},
        {"s1", "startup.501", "x", &MsgDm::ConfigBadValue},
        {"s1", "startup.x", "x", &MsgDm::ConfigBadValue},
        {"any", "filesys.Q9ROOT.min", "500M", nullptr},
        {"any", "filesys.Q9ROOT.min", "10%", nullptr},
        {"any", "filesys.Q9ROOT.min", "100%", &MsgDm::ConfigBadValue},
        {"any", "filesys.Q9ROOT.min", "1.5G", &MsgDm::ConfigBadValue},
        {"any", "filesys.Q9ROOT.min", "", &MsgDm::ConfigBadValue},
        {"any", "db.replication", "update", &MsgDm::ConfigAllServers},
        {"", "db.replication", "readonly", &MsgDm::ConfigAllServers},
        {"s1", "db.replication", "update", nullptr},
        {"s1", "db.replication", "shared", &MsgDm::UnknownReplMode},
        {"s1", "lbr.replication", "ondemand", nullptr},
        {"s1", "lbr.replication", "sometimes", &MsgDm::UnknownReplMode},
        {"any", "lbr.replication", "cache", &MsgDm::ConfigAllServers},
        {"s1", "Q9TARGET", "master:1666", nullptr},
        {"s1", "Q9TARGET", "master", &MsgDm::UnknownReplTarget},
        {"s1", "Q9NAME", "edge 1", nullptr},
        {"any", "Q9NAME", "edge1", &MsgDm::ConfigAllServers},
        {"s1", "unicode", "1", &MsgDm::ConfigNoChange},
        {"s1", "Q9ROOT", "/x", &MsgDm::ConfigNoChange},
        {"s1", "Q9JOURNAL", "j", &MsgDm::ConfigNoChange},
        {"any", "net.mimcheck", "-5", nullptr},
        {"any", "net.mimcheck", "five", &MsgDm::ConfigBadValue},
        {"any", "serviceUser", "anything goes", nullptr},
        {"any", "db.peeking", "2k", nullptr},
        {"any", "db.peeking", "2x", &MsgDm::ConfigBadValue},
        {"any", "db.peeking", "99999999999", &MsgDm::ConfigBadValue},
        {"any", "not.a.setting", "whatever", nullptr},
        // clang-format on
    };
    for (const Case &c : cases) {
        Error e;
        // The check takes a buffer it may rewrite, as it does for "minClient", so a fresh copy is
        // made for each case.
        StrBuf value(c.value);
        // No data manager is involved: this looks at the form of the value and not at whether the
        // variable exists. "not.a.setting" therefore passes here, and refusing unknown names is
        // left to SetConfig. For db.peeking, "2k" is a number with a suffix, "2x" is not, and
        // 99999999999 is far above 2147483647.
        CheckConfigValue(StrRef(c.server), StrRef(c.var), value, 0, &e);
        if (c.fail) {
            EXPECT_TRUE(e.CheckId(*c.fail)) << c.var << "=" << c.value << ": " << ErrorText(e);
        } else {
            EXPECT_FALSE(e.Test()) << c.var << "=" << c.value << ": " << ErrorText(e);
        }
    }
    Error e;
    // The loop compares ids; these cases pin the wording and the order in which variable and value
    // are filled in.
    StrBuf v("1.5G");
    CheckConfigValue(StrRef("any"), StrRef("filesys.Q9ROOT.min"), v, 0, &e);
    EXPECT_EQ(ErrorText(e), "Configuration variable 'filesys.Q9ROOT.min' may not be set to '1.5G'.");
    e.Clear();
    v.Set("update");
    CheckConfigValue(StrRef("any"), StrRef("db.replication"), v, 0, &e);
    EXPECT_EQ(ErrorText(e), "Configuration variable 'db.replication' may not be set for all servers.");
    e.Clear();
    v.Set("invalid");
    CheckConfigValue(StrRef("s1"), StrRef("auth.default.method"), v, 0, &e);
    // Just the presence of an error is required for an unknown authentication method, not a
    // certain id or text.
    EXPECT_TRUE(e.Test());
}

// An accepted value is rewritten in place: "2016.1" goes in and a plain number comes out, so
// callers must store the buffer and not their original text. A refused value, "7", is left as it
// was.
TEST(Config, MinClientValueNormalised) {
    Error e;
    StrBuf v("2016.1");
    CheckConfigValue(StrRef("any"), StrRef("minClient"), v, 0, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_TRUE(v.IsNumeric()) << v.Text();
    StrBuf bad("7");
    CheckConfigValue(StrRef("any"), StrRef("minClient"), bad, 0, &e);
    EXPECT_TRUE(e.Test());
    EXPECT_STREQ(bad.Text(), "7");
}

// A size is one or more digits, then nothing, one unit letter in either case, or "%". A percentage
// must be below 100, so "99%" passes and "100%" does not. Signs, blanks, a decimal point, a second
// letter and a suffix with no digits before it are refused.
TEST(Config, SizeSettings) {
    struct Case {
        const char *text;
        int want;
    } cases[] = {
        // clang-format off
        {"0", 1}, {"250", 1}, {"250M", 1}, {"5k", 1}, {"5T", 1}, {"5g", 1}, {"99%", 1}, {"0%", 1},
        {"100%", 0}, {"1000%", 0}, {"", 0}, {"M", 0}, {"%", 0}, {"5MB", 0}, {"1.5G", 0}, {"-5", 0},
        {"5 M", 0}, {"5X", 0},
        // clang-format on
    };
    // The result is compared with 1 or 0 exactly, so another non-zero value for "yes" would fail.
    for (const Case &c : cases) EXPECT_EQ(IsSizeSetting(StrRef(c.text)), c.want) << c.text;
}

TEST(Config, ServerLogChecks) {
    DmFixture f;
    Dm &dm = *f.dm;
    // The maker and the server name are both in place before the first check. The name "s1"
    // decides further down which rows of events the file check reads.
    dm.SetServerLogDefMaker(TestLogDef::Make);
    dm.SetConfigServerName(StrRef("s1"));
    struct Case {
        const char *var, *value;
        // Null means the value must be accepted. Otherwise the full text is compared, which also
        // shows that "maxmb" and "retain" share a message that names the field.
        const char *msg;
    } cases[] = {
        // clang-format off
        {"serverlog.events.1", "errors, audit", nullptr},
        {"serverlog.events.1", "bogus", "Log captures no events."},
        {"serverlog.format.1", "json", nullptr},
        {"serverlog.format.1", "yaml", "Log format is invalid."},
        {"serverlog.maxmb.1", "10", nullptr},
        {"serverlog.maxmb.1", "ten", "Log maxmb must be numeric."},
        {"serverlog.retain.2", "x", "Log retain must be numeric."},
        {"serverlog.file.1", "logs/commands.csv", nullptr},
        {"serverlog.file.1", "", "Log filename is invalid."},
        {"serverlog.name.1", "", nullptr},
        {"serverlog", "", nullptr},
        // clang-format on
    };
    for (const Case &c : cases) {
        Error e;
        dm.CheckServerLogConfig(StrRef(c.var), StrRef(c.value), &e);
        if (c.msg) EXPECT_EQ(ErrorText(e), c.msg) << c.var << "=" << c.value;
        else EXPECT_FALSE(e.Test()) << c.var << "=" << c.value << ": " << ErrorText(e);
    }

    // The file check completes the log with the events configured for the
    // data manager's server name (falling back to "any").
    {
        // The rows are put straight into the table because SetConfig would refuse the value
        // "bogus", as the end of this test shows. The block ends before the checks below, so the
        // write lock is gone by the time they read the table.
        DbLockSet ls(dm.Env());
        DbTable *t = ls.GetDb(TBL_CONFIG, DbLockSet::WRITE);
        Error e;
        ASSERT_TRUE(ls.Lock(&e));
        DmrConfig r;
        r.CFsname = "any";
        r.CFname = "serverlog.events.3";
        r.CFvalue = "bogus";
        t->Put(&r, &e);
        r.CFsname = "s1";
        r.CFname = "serverlog.events.4";
        r.CFvalue = "bogus";
        t->Put(&r, &e);
        ASSERT_FALSE(e.Test());
    }
    // Log 3 finds its events under "any" and log 4 under "s1". Both capture no events, and that
    // alone makes an otherwise good file name such as "x.log" invalid.
    for (const char *n : {"serverlog.file.3", "serverlog.file.4"}) {
        Error e;
        dm.CheckServerLogConfig(StrRef(n), StrRef("x.log"), &e);
        EXPECT_EQ(ErrorText(e), "Log filename is invalid.") << n;
    }
    Error e;
    // SetConfig runs the server log check itself, before it stores: the refused value leaves no
    // row.
    dm.SetConfig(StrRef("s1"), StrRef("serverlog.events.5"), StrRef("bogus"), nullptr, 0, &e);
    EXPECT_TRUE(e.CheckId(MsgDm::LogNoEvents));
    std::string v;
    EXPECT_FALSE(RawRow(dm, "s1", "serverlog.events.5", v));
}
