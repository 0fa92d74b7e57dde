// Server settings: the precedence of a load through the settings dump,
// the one-variable rules, sizes, the replication table, options, the
// identity file and the server row, and the change value of db.config.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/lockset.h"
#include "dm/dm.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "kit/tablerows.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "support/options.h"
#include "support/tunables.h"
#include "sys/enviro.h"

namespace {

// The dump as a map of name to value.
std::map<std::string, std::string> Dumped(const ServerSettings &s) {
    // The dump is text with one name=value pair on each line. If a name came twice, the later line
    // would win, since each line assigns to its map entry.
    StrBuf d;
    s.Dump(d);
    std::map<std::string, std::string> out;
    // The length is passed explicitly, so a zero byte inside a value would not cut the text short.
    std::string text(d.Text(), (size_t)d.Length());
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        // On a last line without a newline, nl is npos and nl - at is a huge count; substr cuts it
        // down to the end of the text.
        std::string line = text.substr(at, nl - at);
        size_t eq = line.find('=');
        // The split is at the first '=', so "a=b=c" gives the name "a" and the value "b=c". A line
        // without '=' becomes a name with an empty value.
        out[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
        at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
}

// A server root to load from: the process works in it, a data manager
// writes its tables, an Enviro stands for the environment.
struct SettingsFixture : ::testing::Test {
    // Declared before dm, so the directory outlives the data manager even if TearDown does not get
    // to reset it.
    ScratchDir root{"q9settings"};
    std::string oldCwd;
    std::unique_ptr<Dm> dm;
    Enviro env;
    ServerGlobals globals;

    // The working directory must change before the Dm is built, because the Dm gets no root path
    // here. It also lets relative names such as "server.id", "log" and "server.locks" land in the
    // scratch root.
    void SetUp() override {
        char buf[4096];
        ASSERT_TRUE(getcwd(buf, sizeof buf));
        oldCwd = buf;
        ASSERT_EQ(chdir(root.Dir().c_str()), 0);
        env.SetServerName("q9d");
        dm = std::make_unique<Dm>(GetTableList(), nullptr, nullptr, nullptr);
    }
    // Tunables, the debug configuration and the working directory belong to the whole process, so
    // they are put back here; otherwise a level or flag set by one test would leak into the next.
    // The data manager goes first, while its directory is still the current one.
    void TearDown() override {
        dm.reset();
        Q9DebugConfig::Uninstall();
        Tunables::UnsetAll();
        EXPECT_EQ(chdir(oldCwd.c_str()), 0);
    }

    void Config(const char *server, const char *var, const char *value) {
        Error e;
        dm->SetConfig(StrRef(server), StrRef(var), StrRef(value), nullptr, 0, &e);
        // A failed ASSERT leaves only this helper, not the calling test, which then runs on
        // without the row.
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    // A row past the data manager's checks.
    void RawConfig(const char *server, const char *var, const char *value, bool remove = false) {
        // Serves rows that must reach the table whatever SetConfig thinks of them, such as an
        // unknown variable or the mode "bogus". For a removal the same record names the row to
        // delete, and callers leave the value empty.
        DmrConfig r;
        r.CFsname = server;
        r.CFname = var;
        r.CFvalue = value;
        if (remove) kit::DeleteRow(*dm, TBL_CONFIG, r);
        else kit::PutRow(*dm, TBL_CONFIG, r);
    }
    // The table is requested for writing before Lock takes the set, and the row is put only once
    // the lock is held. Putting an id a second time replaces its row, which the loop over service
    // words relies on.
    void ServerRow(const char *id, int64_t services, const char *name = "", const char *address = "") {
        DbLockSet ls(dm->Env());
        DbTable *t = ls.GetDb(TBL_SERVER, DbLockSet::WRITE);
        Error e;
        ASSERT_TRUE(ls.Lock(&e));
        DmrServer r;
        r.SVid = id;
        r.SVservices = services;
        r.SVname = name;
        r.SVaddress = address;
        t->Put(&r, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    // Builds a command line the way main would receive it, parses it, and loads the settings from
    // it. A parse error ends the helper before Load runs, so an error seen by the caller otherwise
    // comes from the load itself.
    void Load(ServerSettings &s, const std::vector<const char *> &args, Error *e) {
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>("q9d"));
        for (const char *a : args) argv.push_back(const_cast<char *>(a));
        argv.push_back(nullptr);
        // The program name and the closing null are not counted: for {"-p", "9999"} the vector has
        // four entries, ac is 2 and av starts at "-p".
        int ac = (int)argv.size() - 2;
        char **av = argv.data() + 1;
        static const LongOption java[] = {{"java", LO_SERVER_JAVA, LongOption::NONE}, {nullptr, 0, 0}};
        static bool added = false;
        // The long option table is shared by the process while Load runs many times, so "--java"
        // is registered on the first call only.
        if (!added) Options::AddLongOptions(java);
        added = true;
        const int longOpts[] = {LO_SERVER_JAVA, LO_DAEMONSAFE, 0};
        Options opts;
        static const ErrorId usage = {ErrorOf(7, 949, E_FAILED, EV_USAGE, 0), "usage"};
        // The "I+:" entry covers options with a second letter and a value, as in "-In name" and
        // "-Id text".
        opts.Parse(ac, av, "idfp:J:r:u:a:g:L:A:t:I+:M:D:v:", longOpts, Options::NONE, usage, e);
        ASSERT_FALSE(e->Test()) << ErrorText(*e);
        // The settings object is also passed as the service settings, so values taken over from
        // the service come from the object itself. ServiceValuesAreCopiedAndLogVariablesGated
        // passes a separate one.
        s.Load(&s, nullptr, globals, &env, &opts, e);
    }
    // Each call loads into new settings, so nothing carries over from an earlier call except the
    // rows, the environment and the process-wide tunables. Indexing the result with a name the
    // dump lacks gives an empty string.
    std::map<std::string, std::string> Loaded(const std::vector<const char *> &args = {}) {
        ServerSettings s;
        Error e;
        Load(s, args, &e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        return Dumped(s);
    }
};

}   // namespace

// environment < "any" < cluster < own name < options, one source added at
// a time; the cluster is chosen only by the server's own "cluster.id".
TEST_F(SettingsFixture, PrecedenceOfTheSources) {
    // The name has to be set for the "edge1" rows further down to be selected; without it just the
    // "any" rows would match.
    env.Set("Q9NAME", "edge1");
    env.Set("Q9DESCRIPTION", "from-env");
    EXPECT_EQ(Loaded()["Q9DESCRIPTION"], "from-env");
    Config("any", "Q9DESCRIPTION", "from-any");
    EXPECT_EQ(Loaded()["Q9DESCRIPTION"], "from-any");
    Config("cl1", "Q9DESCRIPTION", "from-cluster");
    // At this point the "cl1" row already exists, so the value staying "from-any" shows that this
    // cluster.id was not followed, not that the cluster had nothing to offer.
    Config("any", "cluster.id", "cl1");
    EXPECT_EQ(Loaded()["Q9DESCRIPTION"], "from-any") << "a cluster named for any selects nothing";
    Config("edge1", "cluster.id", "cl1");
    auto d = Loaded();
    EXPECT_EQ(d["Q9DESCRIPTION"], "from-cluster");
    EXPECT_EQ(d["cluster.id"], "cl1");
    Config("edge1", "Q9DESCRIPTION", "from-own");
    EXPECT_EQ(Loaded()["Q9DESCRIPTION"], "from-own");
    EXPECT_EQ(Loaded({"-Id", "from-option"})["Q9DESCRIPTION"], "from-option");
    // Another server's rows never apply.
    Config("edge2", "template.client", "other");
    EXPECT_EQ(Loaded()["template.client"], "");
}

TEST_F(SettingsFixture, DefaultsOfTheConstructorAndOfTheTable) {
    // Settings that were never loaded show what the constructor sets. The second half goes through
    // a load over an empty table, where the defaults for names such as Q9PORT and journal appear.
    ServerSettings fresh;
    auto c = Dumped(fresh);
    EXPECT_EQ(c["statefile"], "state");
    EXPECT_EQ(c["net.mimcheck"], "1");
    EXPECT_EQ(c["threadingmode"], "1");
    EXPECT_EQ(c["zk.connect.timeout"], "300");
    EXPECT_EQ(c["auth.ldap.timeout"], "30");
    EXPECT_EQ(c["submit.identity"], "-1");
    EXPECT_EQ(c["db.replication"], "-1");
    EXPECT_EQ(c["lbr.replication"], "-1");
    EXPECT_EQ(c["replicaflags"], "0x0");
    EXPECT_EQ(c["services"], "0x903");
    auto d = Loaded();
    EXPECT_EQ(d["Q9ROOT"], ".");
    EXPECT_EQ(d["Q9PORT"], "1666");
    EXPECT_EQ(d["journal"], "journal");
    // This is 250 * 1024 * 1024, the same number ParseSize gives for "250M".
    EXPECT_EQ(d["filesys.depot.min"], "262144000");
    EXPECT_EQ(d["filesys.Q9ROOT.min"], "262144000");
    EXPECT_EQ(d["server.locks.dir"], "server.locks");
    EXPECT_EQ(d["q9zk.log.file"], "q9zk.log");
    EXPECT_EQ(d["net.mimcheck"], "1");
    EXPECT_EQ(d["serviceUser"], "");
    // Q9ROOT stays ".", while absroot is the resolved path, which equals the scratch root because
    // the process works there.
    EXPECT_EQ(d["absroot"], root.Dir());
    EXPECT_EQ(d["noupstream"], "1");
    EXPECT_EQ(d["locksdir"], "server.locks");
}

// The load has to run before the tunables are read, since it is the load that carries the rows
// over to them. The unknown name must neither fail the load nor show up in the dump.
TEST_F(SettingsFixture, RowsNamedAfterTunablesSetThemAndUnknownRowsDoNothing) {
    Config("any", "db.peeking", "3");
    Config("any", "spec.hashbuckets", "7");
    RawConfig("any", "no.such.variable", "1");
    auto d = Loaded();
    EXPECT_EQ(Tunables::Get(TN_DB_PEEKING), 3);
    EXPECT_EQ(Tunables::Get(TN_SPEC_HASHBUCKETS), 7);
    EXPECT_EQ(d.count("no.such.variable"), 0u);
}

TEST_F(SettingsFixture, OptionsAfterEveryRow) {
    // This row gives the journal a value that the -J cases must beat; the case without arguments
    // shows that the row does apply when no option is given.
    Config("any", "Q9JOURNAL", "jnl.any");
    // Some options act together: -d alone gives threading mode 2, with -f it gives 0, and --java
    // turns the port of -i from "rsh" to "jsh". The -M and -D cases reach the flags that
    // db.replication=readonly and lbr.replication=shared give, 0x41 and 0x1010. One -v argument
    // may hold several settings split by commas, so it appears twice to check both halves.
    struct Case {
        std::vector<const char *> args;
        const char *field;
        const char *want;
    } cases[] = {
        // clang-format off
        {{"-d", "-f"}, "threadingmode", "0"},
        {{"-d"}, "threadingmode", "2"},
        {{"--daemonsafe"}, "threadingmode", "4"},
        {{"-i"}, "Q9PORT", "rsh"},
        {{"-i", "--java"}, "Q9PORT", "jsh"},
        {{"-p", "ssl:1999"}, "Q9PORT", "ssl:1999"},
        {{"-J", "off"}, "journal", ""},
        {{"-J", "j2"}, "journal", "j2"},
        {{}, "journal", "jnl.any"},
        {{"-r", "/srv/q9"}, "absroot", "/srv/q9"},
        {{"-u", "svc"}, "serviceUser", "svc"},
        {{"-a", "auth:1666"}, "noupstream", "0"},
        {{"-g", "chg:1666"}, "Q9CHANGE", "chg:1666"},
        {{"-t", "master:1666"}, "Q9TARGET", "master:1666"},
        {{"-In", "edge 9"}, "Q9NAME", "edge 9"},
        {{"-M", "readonly"}, "replicaflags", "0x41"},
        {{"-D", "shared"}, "replicaflags", "0x1010"},
        {{"-v", "monitor=2,template.label=lt"}, "monitor", "2"},
        {{"-v", "monitor=2,template.label=lt"}, "template.label", "lt"},
        // clang-format on
    };
    for (const Case &c : cases) EXPECT_EQ(Loaded(c.args)[c.field], c.want) << c.field << " " << c.args.size();
}

TEST_F(SettingsFixture, DebugLevelsFromOptionsAndQ9DEBUG) {
    Loaded({"-v", "server=3,db=1"});
    EXPECT_EQ(Tunables::Get(DT_SERVER), 3);
    EXPECT_EQ(Tunables::Get(DT_DB), 1);
    EXPECT_EQ(Tunables::Get(DT_LBR), 0);
    // Levels stay set across loads in one process. Without the reset, DT_SERVER would still be 3
    // from the first load and the check of a bare "3" would prove nothing for that row.
    Tunables::UnsetAll();
    Loaded({"-v", "3"});
    for (int row : {DT_DB, DT_LBR, DT_SERVER, DT_HGATE}) EXPECT_EQ(Tunables::Get(row), 3) << row;
    Tunables::UnsetAll();
    // The variable separates its settings with a space here, where the -v option above used a
    // comma.
    env.Set("Q9DEBUG", "rpc=2 map=4");
    Loaded();
    EXPECT_EQ(Tunables::Get(DT_RPC), 2);
    EXPECT_EQ(Tunables::Get(DT_MAP), 4);
}

// Exercises Set alone, with no table or load involved. Unfit values in these rows raise no error:
// they are clamped (monitor -5 becomes 0) or fall back to the default (a zk.connect.timeout of 0
// becomes 300, a bogus threadingmode stays 1). The order number in auth.ldap.order.N is parsed, so
// 007 is dumped as 7, while 0, 501 and a missing number store nothing.
TEST_F(SettingsFixture, OneVariableRules) {
    struct Case {
        const char *var, *value, *field, *want;
    } cases[] = {
        // clang-format off
        {"monitor", "-5", "monitor", "0"},
        {"monitor", "3", "monitor", "3"},
        {"zk.connect.timeout", "0", "zk.connect.timeout", "300"},
        {"zk.connect.timeout", "12", "zk.connect.timeout", "12"},
        {"security", "x", "security", "0"},
        {"security", "3", "security", "3"},
        {"Q9JOURNAL", "off", "journal", ""},
        {"Q9JOURNAL", "j", "journal", "j"},
        {"threadingmode", "daemonsafe", "threadingmode", "4"},
        {"threadingmode", "bogus", "threadingmode", "1"},
        {"submit.identity", "serverid", "submit.identity", "3"},
        {"submit.identity", "bogus", "submit.identity", "-1"},
        {"filesys.TEMP.min", "10%", "filesys.TEMP.min", "-10"},
        {"filesys.TEMP.min", "1g", "filesys.TEMP.min", "1073741824"},
        {"filesys.TEMP.min", "100", "filesys.TEMP.min", "100"},
        {"filesys.TEMP.min", "", "filesys.TEMP.min", "0"},
        {"auth.ldap.order.1", "a", "auth.ldap.order.1", "a"},
        {"auth.ldap.order.0", "a", "auth.ldap.order.0", "<none>"},
        {"auth.ldap.order.501", "a", "auth.ldap.order.501", "<none>"},
        {"auth.ldap.order.", "a", "auth.ldap.order.", "<none>"},
        {"auth.ldap.order.007", "b", "auth.ldap.order.7", "b"},
        {"defaultChangeType", "restricted", "defaultChangeType", "restricted"},
        {"auth.default.method", "ldap", "auth.default.method", "1"},
        {"Q9NAME", "edge 1", "Q9NAME", "edge 1"},
        // clang-format on
    };
    for (const Case &c : cases) {
        // New settings for each case keep a value from one row from passing as the default in the
        // next.
        ServerSettings s;
        Error e;
        s.Set(StrRef(c.var), StrRef(c.value), &e);
        EXPECT_FALSE(e.Test()) << c.var << ": " << ErrorText(e);
        auto d = Dumped(s);
        std::string got = d.count(c.field) ? d[c.field] : "<none>";
        EXPECT_EQ(got, c.want) << c.var << "=" << c.value;
    }
    // A number with a leading zero fills the same entry.
    ServerSettings s;
    Error e;
    s.Set(StrRef("auth.ldap.order.2"), StrRef("x"), &e);
    s.Set(StrRef("auth.ldap.order.02"), StrRef("y"), &e);
    // Both spellings parse to the number 2, so the second Set replaces "x" with "y" and the list
    // keeps one entry.
    EXPECT_EQ(s.LdapOrder().GetCount(), 1);
    EXPECT_STREQ(s.LdapOrder().ValueAt(0).Text(), "y");
}

TEST_F(SettingsFixture, ParseSizeUnits) {
    // The start value tells "left alone" from "set to zero": empty text keeps 77, while "x"
    // overwrites 5 with 0. Units are powers of 1024 in either case, so "-3k" is -3 * 1024 = -3072.
    // A percentage is returned as a negative number, 10% as -10.
    struct Case {
        const char *text;
        int64_t start, want;
    } cases[] = {
        // clang-format off
        {"250M", 0, 262144000}, {"250m", 0, 262144000}, {"10%", 0, -10}, {"1g", 0, 1073741824},
        {"2K", 0, 2048}, {"1T", 0, 1099511627776LL}, {"100", 0, 100}, {"", 77, 77}, {"x", 5, 0},
        {"-3k", 0, -3072},
        // clang-format on
    };
    for (const Case &c : cases) {
        int64_t v = c.start;
        ServerSettings::ParseSize(StrRef(c.text), v);
        EXPECT_EQ(v, c.want) << c.text;
    }
}

TEST_F(SettingsFixture, FailuresOfOneVariable) {
    // A null text means that only the presence of an error is checked, not its wording.
    struct Case {
        const char *var, *value, *text;
    } cases[] = {
        // clang-format off
        {"Q9TARGET", "nocolon", "Unknown replication target 'nocolon'."},
        {"lbr.replication", "bogus", "Unknown replication mode 'bogus'."},
        {"db.replication", "bogus", "Unknown replication mode 'bogus'."},
        {"Q9NAME", "", nullptr},
        {"auth.default.method", "bogus", nullptr},
        // clang-format on
    };
    for (const Case &c : cases) {
        ServerSettings s;
        Error e;
        s.Set(StrRef(c.var), StrRef(c.value), &e);
        EXPECT_TRUE(e.Test()) << c.var;
        if (c.text) { EXPECT_EQ(ErrorText(e), c.text); }
    }
    // A refused name is not stored; a bad target is.
    ServerSettings s;
    Error e;
    s.Set(StrRef("Q9NAME"), StrRef("ok"), &e);
    s.Set(StrRef("Q9NAME"), StrRef("bad\x01"), &e);
    EXPECT_STREQ(s.Name().Text(), "ok");
    // The error still holds the refusal of the bad name; clearing it lets the next Set start from
    // an empty one.
    e.Clear();
    s.Set(StrRef("Q9TARGET"), StrRef("nocolon"), &e);
    EXPECT_STREQ(s.Target().Text(), "nocolon");
    e.Clear();
    s.Set(StrRef("db.replication"), StrRef("bogus"), &e);
    // The unknown mode fails, yet 0x40 is set all the same. That bit is common to readonly (0x41)
    // and update (0x43), so it comes from the variable being set and not from the mode.
    EXPECT_EQ(s.GetReplicaFlags(), 0x40);
}

TEST_F(SettingsFixture, ReplicationTableAndRoles) {
    // A mode of -1 means the variable was never set, which differs from 0, the result of "none".
    // Each variable leaves the other's mode at -1. The modes "ondemand" and "shared" both give
    // file mode 3 and can be told apart only by the 0x1000 flag.
    struct Case {
        const char *var, *value;
        int flags, dbMode, lbrMode;
    } cases[] = {
        // clang-format off
        {"lbr.replication", "none", 0, -1, 0},
        {"lbr.replication", "readonly", 0x10, -1, 1},
        {"lbr.replication", "ondemand", 0x10, -1, 3},
        {"lbr.replication", "shared", 0x1010, -1, 3},
        {"lbr.replication", "cache", 0x10, -1, 4},
        {"lbr.replication", "update", 0x30, -1, 2},
        {"db.replication", "readonly", 0x41, 1, -1},
        {"db.replication", "update", 0x43, 2, -1},
        // clang-format on
    };
    for (const Case &c : cases) {
        ServerSettings s;
        Error e;
        s.Set(StrRef(c.var), StrRef(c.value), &e);
        EXPECT_FALSE(e.Test());
        EXPECT_EQ(s.GetReplicaFlags(), c.flags) << c.value;
        EXPECT_EQ(s.GetDbReplicationMode(), c.dbMode) << c.value;
        EXPECT_EQ(s.GetLbrReplicationMode(), c.lbrMode) << c.value;
    }
    // Flags only ever add up.
    ServerSettings s;
    Error e;
    // The flags are or-ed together: 0x41 | 0x1010 = 0x1051. The later "none" resets the file
    // replication mode to 0 but takes no flag away.
    s.Set("db.replication", "readonly", &e);
    s.Set("lbr.replication", "shared", &e);
    s.Set("lbr.replication", "none", &e);
    EXPECT_EQ(s.GetReplicaFlags(), 0x1051);
    EXPECT_EQ(s.GetLbrReplicationMode(), 0);
    EXPECT_FALSE(s.MayForward());
    // The tunable is set after the settings were filled and still changes the answer, so
    // MayForward looks it up at the time of the call. ForwardsLogin depends on a tunable of its
    // own and does not follow this one.
    Tunables::SetList(StrRef("rpl.forward.all=1"));
    EXPECT_TRUE(s.MayForward());
    EXPECT_FALSE(s.ForwardsLogin());
    Tunables::SetList(StrRef("rpl.forward.login=1"));
    EXPECT_TRUE(s.ForwardsLogin());
}

TEST_F(SettingsFixture, DistributedMasterHidesTheReplicationRoles) {
    ASSERT_TRUE(WriteFileBytes(root.Path("server.id"), "commit1"));
    // The id in server.id must match this row's key for its services to apply. The word is 0x2000
    // | 0x903 = 0x2903, and bit 13 is what makes the roles disappear.
    ServerRow("commit1", (1 << 13) | 0x903);
    Config("commit1", "lbr.replication", "shared");
    Config("commit1", "db.replication", "readonly");
    ServerSettings s;
    Error e;
    Load(s, {}, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    // The argument selects the view: false gives the flags with the roles hidden, true gives the
    // stored ones, 0x41 | 0x1010 = 0x1051. Both mode getters report -1, as if neither variable had
    // been set.
    EXPECT_EQ(s.GetReplicaFlags(false), 0);
    EXPECT_EQ(s.GetReplicaFlags(true), 0x1051);
    EXPECT_EQ(s.GetLbrReplicationMode(), -1);
    EXPECT_EQ(s.GetDbReplicationMode(), -1);
    EXPECT_FALSE(s.MayForward());
}

// Login forwarding needs a pair of service bits: 12 with 14, or 14 with 15. Bit 12 alone is not
// enough. General forwarding is a separate answer: the last word allows it without forwarding
// logins, and the first three do the reverse or neither, even with db.replication set.
TEST_F(SettingsFixture, ServicesDecideLoginForwarding) {
    struct Case {
        int64_t services;
        bool forwards, mayForward;
    } cases[] = {
        // clang-format off
        {0x903 | (1 << 12) | (1 << 14), true, false},
        {0x903 | (1 << 14) | (1 << 15), true, false},
        {0x903 | (1 << 12), false, false},
        // clang-format on
        {0x9e5, false, true},   // forwarding-replica, with db.replication set
    };
    ASSERT_TRUE(WriteFileBytes(root.Path("server.id"), "r1"));
    for (const Case &c : cases) {
        ServerRow("r1", c.services);
        ServerSettings s;
        Error e;
        // Runs the needed steps of a load by hand. ReadServerId must come before LoadServerRow,
        // which looks the row up by id and fails without one.
        s.Set("db.replication", "readonly", &e);
        s.ReadServerId(&e);
        s.LoadServerRow(dm.get(), &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(s.Services().Word(), (uint64_t)c.services);
        EXPECT_EQ(s.ForwardsLogin(), c.forwards) << c.services;
        EXPECT_EQ(s.MayForward(), c.mayForward) << c.services;
    }
}

// ---- identity ----------------------------------------------------------------

TEST_F(SettingsFixture, ServerIdFileWithCrLfAndWithout) {
    // The id is the first line without its line ending, whether that is CR LF, LF or the end of
    // the file; a second line is ignored. An empty file counts as existing but yields an empty id.
    struct Case {
        const char *bytes, *id;
    } cases[] = {
        {"edge1\r\n", "edge1"}, {"edge1\n", "edge1"}, {"edge1", "edge1"}, {"edge1\nsecond\n", "edge1"}, {"", ""},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(WriteFileBytes(root.Path("server.id"), c.bytes));
        ServerSettings s;
        Error e;
        EXPECT_TRUE(s.ServerIdFileExists());
        s.ReadServerId(&e);
        EXPECT_FALSE(e.Test());
        EXPECT_STREQ(s.ServerId().Text(), c.id);
    }
}

TEST_F(SettingsFixture, WriteServerIdWritesTheIdAloneAndRefusesBadNames) {
    ServerSettings s;
    Error e;
    EXPECT_FALSE(s.ServerIdFileExists());
    s.WriteServerId(StrRef("edge2"), &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    std::string od;
    ASSERT_EQ(RunShell("od -c server.id", &od), 0);
    // The dump shows five bytes and the end offset 5, so no newline follows the id.
    EXPECT_EQ(od, "0000000   e   d   g   e   2\n0000005\n");
    // Refused here are an empty name, a name of digits only, and names with '#', a comma, percent
    // signs or a control character. The file is compared after each try, because a refusal must
    // leave the earlier id in place.
    for (const char *bad : {"", "bad#id", "1234", "a,b", "x%%1", "ctl\x01"}) {
        Error f;
        s.WriteServerId(StrRef(bad), &f);
        EXPECT_TRUE(f.Test()) << bad;
        EXPECT_EQ(ReadFileBytes(root.Path("server.id")), "edge2") << bad;
    }
    // A written id reads back.
    ServerSettings t;
    t.ReadServerId(&e);
    EXPECT_STREQ(t.ServerId().Text(), "edge2");
}

TEST_F(SettingsFixture, NameAndServerRowGiveTheIdentity) {
    ServerRow("edge1", 0x945, "edge one", "edgehost:1666");
    Config("edge one", "template.label", "own");
    // Q9NAME picks the row; the row's services, name and address apply,
    // and then the rows of that (new) name.
    env.Set("Q9NAME", "edge1");
    ServerSettings s;
    Error e;
    Load(s, {}, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    // There is no server.id file in this test, so the id comes from the server row that Q9NAME
    // matched. The name then changes from "edge1" to the row's "edge one", and only that name has
    // a template.label row.
    EXPECT_STREQ(s.ServerId().Text(), "edge1");
    EXPECT_EQ(s.Services().Word(), 0x945u);
    EXPECT_STREQ(s.Name().Text(), "edge one");
    EXPECT_STREQ(s.Port().Text(), "edgehost:1666");
    EXPECT_STREQ(s.Text(ST_TEMPLATE_LABEL).Text(), "own");
}

TEST_F(SettingsFixture, NameWithoutRowStillSelectsItsConfigRows) {
    env.Set("Q9NAME", "lonely");
    Config("lonely", "template.client", "mine");
    auto d = Loaded();
    // With no matching server row the id stays empty and the services keep their default word, but
    // the name alone is enough to select configuration rows.
    EXPECT_EQ(d["serverid"], "");
    EXPECT_EQ(d["template.client"], "mine");
    EXPECT_EQ(d["services"], "0x903");
}

TEST_F(SettingsFixture, IdBecomesTheNameWhenNoneIsGiven) {
    ASSERT_TRUE(WriteFileBytes(root.Path("server.id"), "idonly\r\n"));
    Config("idonly", "template.client", "by-id");
    // The file supplies the id, and with neither Q9NAME nor -In given, the id doubles as the name
    // that picks the "idonly" rows.
    auto d = Loaded();
    EXPECT_EQ(d["serverid"], "idonly");
    EXPECT_EQ(d["Q9NAME"], "idonly");
    EXPECT_EQ(d["template.client"], "by-id");
    // -In names the server instead.
    Config("other", "template.client", "by-option");
    // The name from -In has to be known before the rows are read, although the values of other
    // options are laid over them afterwards.
    EXPECT_EQ(Loaded({"-In", "other"})["template.client"], "by-option");
}

TEST_F(SettingsFixture, LoadServerRowNeedsAnId) {
    ServerSettings s;
    Error e;
    // Neither ReadServerId nor a name came first, so there is no key to look up and the call
    // reports NoServerId.
    s.LoadServerRow(dm.get(), &e);
    EXPECT_TRUE(e.CheckId(MsgSettings::NoServerId));
    EXPECT_EQ(ErrorText(e), "Server identity has not been defined, use 'q9d -xD' to specify it.");
}

// ---- failures and reloads -----------------------------------------------------

TEST_F(SettingsFixture, ABadTargetInTheEnvironmentStopsBeforeTheDatabase) {
    env.Set("Q9TARGET", "nocolon");
    Config("any", "template.client", "never");
    ServerSettings s;
    Error e;
    Load(s, {}, &e);
    EXPECT_EQ(ErrorText(e), "Unknown replication target 'nocolon'.");
    EXPECT_STREQ(s.Target().Text(), "nocolon");
    EXPECT_STREQ(s.Text(ST_TEMPLATE_CLIENT).Text(), "");
    EXPECT_EQ(s.Locks(), nullptr);
}

TEST_F(SettingsFixture, AFailingRowStopsTheLoadAfterThePasses) {
    Config("any", "lbr.replication", "readonly");
    // Written raw so that the bad mode is sure to reach the table, where the load has to cope with
    // it.
    RawConfig("any", "db.replication", "bogus");
    Config("any", "template.client", "still-applied");
    ServerSettings s;
    Error e;
    Load(s, {"-p", "9999"}, &e);
    EXPECT_EQ(ErrorText(e), "Unknown replication mode 'bogus'.");
    // One failing row does not end the pass over the rows: the other "any" value is applied and
    // the error is reported afterwards. The later stages are skipped, so the port is the default
    // and not 9999, and Locks stays null.
    EXPECT_STREQ(s.Text(ST_TEMPLATE_CLIENT).Text(), "still-applied");
    EXPECT_STREQ(s.Port().Text(), "1666") << "options are not applied after a failure";
    EXPECT_EQ(s.Locks(), nullptr);
}

TEST_F(SettingsFixture, ASecondLoadOverlaysTheFirst) {
    Config("any", "Q9TARGET", "master:1666");
    Config("any", "lbr.replication", "readonly");
    ServerSettings s;
    Error e;
    Load(s, {}, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    ServerLocks *first = s.Locks();
    ASSERT_NE(first, nullptr);
    // With both rows gone, the second load has nothing to say about these variables, and a load
    // does not reset what it does not mention. The target and the 0x10 flag therefore remain, and
    // NoUpstream stays false because of the kept target.
    RawConfig("any", "Q9TARGET", "", true);
    RawConfig("any", "lbr.replication", "", true);
    Load(s, {}, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_STREQ(s.Target().Text(), "master:1666");
    EXPECT_EQ(s.GetReplicaFlags(), 0x10);
    EXPECT_FALSE(s.NoUpstream());
    ASSERT_NE(s.Locks(), nullptr);
}

TEST_F(SettingsFixture, ConfigChangedFollowsTheTable) {
    ServerSettings s;
    Error e;
    Load(s, {}, &e);
    int stamp = 0;
    // This first call only brings the stamp up to the table's present state, so its result is not
    // checked. From there on a call returns true once per change and moves the stamp along.
    s.ConfigChanged(stamp, &e);
    int first = stamp;
    EXPECT_FALSE(s.ConfigChanged(stamp, &e));
    EXPECT_EQ(stamp, first);
    Config("any", "monitor", "1");
    // The row is written through the fixture's data manager and flushed before the settings look
    // at the table again.
    dm->JournalFlush(&e);
    EXPECT_TRUE(s.ConfigChanged(stamp, &e));
    EXPECT_FALSE(s.ConfigChanged(stamp, &e));
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

TEST_F(SettingsFixture, ServiceValuesAreCopiedAndLogVariablesGated) {
    ServerSettings service;
    service.SetAuthTriggerMask(0x07);
    service.SetLdapCount(2);
    service.SetSecondFactor(true);
    service.SetDefaultTrackLevel(2);
    Config("any", "serverlog.file.1", "commands.csv");
    ServerSettings s;
    Error e;
    s.Load(&service, nullptr, globals, &env, nullptr, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    // Unlike the other service values, the trigger mask does not come through whole: 0x07 is 0x02
    // after the load.
    EXPECT_EQ(s.AuthTriggerMask(), 0x02);
    EXPECT_EQ(s.LdapCount(), 2);
    EXPECT_TRUE(s.SecondFactor());
    EXPECT_EQ(s.TrackLevel(), 2);
    EXPECT_EQ(s.ServerLogCount(), 1);
    ServerSettings off;
    // Has to be called before the load, which then skips the serverlog row that gave a count of 1
    // above.
    off.DisableServerLogs();
    off.Load(&service, nullptr, globals, &env, nullptr, &e);
    EXPECT_EQ(off.ServerLogCount(), 0);
    Tunables::SetList(StrRef("track=4"));
    ServerSettings tracked;
    tracked.Load(&service, nullptr, globals, &env, nullptr, &e);
    // The track tunable takes precedence over the service's default level, which is 2.
    EXPECT_EQ(tracked.TrackLevel(), 4);
}

TEST_F(SettingsFixture, ErrorLogAndAuditLogFollowTheirVariables) {
    Config("any", "Q9LOG", "log");
    Config("any", "Q9AUDIT", "audit");
    ServerSettings s;
    Error e;
    Load(s, {}, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_STREQ(s.GetErrorLog().GetPath().Text(), "log");
    EXPECT_STREQ(s.GetAuditLog().GetPath().Text(), "audit");
    EXPECT_EQ(s.AuditOn(), 5);
    // No debug option was given, yet the server level is 1 after this load.
    EXPECT_EQ(Tunables::Get(DT_SERVER), 1);
    // Debug output of the loading thread now reaches the error log.
    DebugPrintf("debug line\n");
    // The path "log" is relative and resolves in the scratch root. The settings object must still
    // be alive at this point, and TearDown uninstalls the debug configuration afterwards.
    EXPECT_NE(ReadFileBytes(root.Path("log")).find("debug line"), std::string::npos);
}

// The log-rotation lock lives in the settings' own set, so a command that
// holds an entity lock can still log; in the command's set it would break
// the lock order.
TEST_F(SettingsFixture, LogRotationLockStaysOutOfTheCommandsOrder) {
    ServerSettings s;
    Error e;
    Load(s, {}, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    ASSERT_NE(s.Locks(), nullptr);
    // A second lock set made from the same settings plays the command. Each set keeps its own
    // order and its own count, so the rotation lock below is the only one counted in s.Locks(),
    // despite the entity lock held here.
    ServerLocks command(s);
    command.Lock(StrRef("clientEntity"), StrRef("ws1"), 1, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    s.Locks()->LockLogRotateShared();
    EXPECT_EQ(s.Locks()->HeldCount(), 1);
    s.Locks()->UnlockLogRotate();
    // The same kind of lock, asked for in the command's set while clientEntity is held, is refused
    // with OrderFailure.
    command.Lock(StrRef("meta"), StrRef("logrotate"), 0, &e);
    EXPECT_TRUE(e.CheckId(MsgServerLocks::OrderFailure));
}

// On a server whose workspaces are backed up, taking a workspace's entity
// lock stamps its lock file, which the backup thread reads back.
TEST_F(SettingsFixture, BackedUpWorkspacesStampTheirEntityLocks) {
    ASSERT_TRUE(WriteFileBytes(root.Path("server.id"), "edge1"));
    // The word is 0x903 | 0x1000 | 0x4000 = 0x5903. It is the same in both cases, so the backup
    // interval alone decides whether a lock is stamped.
    ServerRow("edge1", 0x903 | (1 << 12) | (1 << 14));
    struct Case {
        const char *interval;
        bool stamped;
    } cases[] = {{"0", false}, {"60", true}};
    for (const Case &c : cases) {
        Config("edge1", "client.backup.interval", c.interval);
        ServerSettings s;
        Error e;
        Load(s, {}, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        ServerLocks locks(s);
        // Taking and releasing the lock once leaves its directory and file in place for the touch
        // command below.
        locks.Lock(StrRef("clientEntity"), StrRef("ws1"), 0, &e);
        locks.UnlockAll(&e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        // Age the file, then take the lock again.
        ASSERT_EQ(RunShell("touch -d '2001-01-01 00:00:00' server.locks/clientEntity/8,d/ws1"), 0);
        int64_t before = 0, after = 0;
        EXPECT_TRUE(locks.LockTimestamp(StrRef("clientEntity"), StrRef("ws1"), before, &e));
        locks.Lock(StrRef("clientEntity"), StrRef("ws1"), 0, &e);
        EXPECT_TRUE(locks.LockTimestamp(StrRef("clientEntity"), StrRef("ws1"), after, &e));
        // The file was aged to 2001, so a new stamp is far later than the old one and the
        // comparison does not hang on clock resolution. With an interval of 0 both readings are
        // equal, as taking the lock leaves the time alone.
        EXPECT_EQ(after > before, c.stamped) << c.interval;
        locks.UnlockAll(&e);
    }
}
