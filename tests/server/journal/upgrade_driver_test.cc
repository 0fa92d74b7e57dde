// The upgrade driver: a new root brought to the top level with its two
// default depots, the start-up's refusals, what the offline runs print and
// journal, a failing step that leaves the counter at its own level, the
// step list, and runs that change nothing the second time.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "db/env.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/upgrade/dmupgrade.h"
#include "dm/upgrade_fixture.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "schema/schemas.h"
#include "server/frame/serversettings.h"
#include "server/journal/upgrade.h"

namespace {

// Runs the upgrade steps on scratch roots and checks where the level counter and the converted
// rows end up. A test builds a Root, usually replays journal text into its tables to give it an
// older level, and then calls StartupUpgrade, RunUpgradesIn or RunUpgradeStepIn on the same Dm.
// Results are read back as text through UpgradeRows, so one string comparison covers the rows,
// their order and the absence of extra ones. The replay has to come before a level-driven run,
// because the stored "upgrade" counter decides where that run starts or whether it is refused.
class FixedEnv : public DmUpgradeEnv {
public:
    explicit FixedEnv(const std::string &root) : DmUpgradeEnv(StrRef(root.c_str())) {}
    // A constant clock, so steps run through this environment see the same time on every run.
    // StartupUpgrade is not handed this object.
    int64_t Now() override { return 1000000; }
};

struct Root {
    Root() : env(dir.Dir()) {
        state.Set(StrRef(dir.Path("state").c_str()));
        dm = std::make_unique<Dm>(GetTableList(), dir.Dir().c_str(), &state, nullptr);
    }
    std::string Counter() { return UpgradeRows(*dm, TBL_COUNTERS, "COname COvalue"); }
    std::string Depots() { return UpgradeRows(*dm, TBL_DEPOT, "DPname DPtype DPmap"); }
    // Every table's checksum and row count, and the files in the root.
    std::string Snapshot() {
        std::string out;
        Error e;
        for (int t = 0; t < SchemaTableCount; ++t) {
            DbTable *tab = dm->Env()->GetTable(t, &e);
            // A table that can't be had is left out instead of failing the test. If it were
            // present in only one of two snapshots, the texts would differ.
            if (!tab) continue;
            out += std::string(tab->Name().Text()) + " " + std::to_string(tab->Checksum()) + " " +
                   std::to_string(tab->RowCount()) + "\n";
        }
        std::string files;
        // Listed after the loop, so a file that appears because a table was opened above is
        // already in the first snapshot and does not look like a change later.
        RunShell("ls -A " + dir.Dir(), &files);
        return out + files;
    }
    // The declaration order matters. The directory is made first because env and dm take its path,
    // and members are destroyed in reverse, so dm goes before the state text it points to and
    // before the directory.
    ScratchDir dir{"q9upgrade"};
    StrBuf state;
    std::unique_ptr<Dm> dm;
    FixedEnv env;
};

TEST(UpgradeDriver, NewRootReachesTheTopLevelWithBothDepots) {
    Root r;
    Error e;
    EXPECT_EQ(NeedsUpgrade(r.dm.get(), StrRef("/r"), &e), 1);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(e.GetSeverity(), E_EMPTY);
    // The last two numbers are runFirst 0 and writable 1: a root with no counter is upgraded
    // without -U, as long as it is writable.
    StartupUpgrade(r.dm.get(), nullptr, StrRef("/r"), 0, 1, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(r.Counter(), "upgrade 28");
    EXPECT_EQ(r.Depots(), "depot 0 depot/...\nrepo 7 repo/...");
    EXPECT_EQ(UpgradeRows(*r.dm, TBL_DOMAIN, "DOname DOtype DOdesc"),
              "depot 100 Default depot\nrepo 100 Default graph depot");
    EXPECT_EQ(NeedsUpgrade(r.dm.get(), StrRef("/r"), &e), 0);
    EXPECT_FALSE(e.Test());
}

// The new-server mode runs the steps with every table already locked.
TEST(UpgradeDriver, RunsUnderALockOnEveryTable) {
    Root r;
    Error e;
    {
        // The inner scope ends the lock set before the counter and depot rows are read back below.
        DbLockSet all(r.dm->Env());
        all.LockAll(DbLockSet::WRITE, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        RunUpgradesIn(r.dm.get(), r.env, 1, nullptr, &e);
    }
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(r.Counter(), "upgrade 28");
    EXPECT_EQ(r.Depots(), "depot 0 depot/...\nrepo 7 repo/...");
}

struct StartCase {
    const char *counter;   // null: no counter
    int runFirst;          // -U given
    int writable;          // not a replica, or metadata writable
    const char *message;   // the start-up's failure, or ""
    const char *after;     // the counter rows afterwards
};

TEST(UpgradeDriver, StartUpCases) {
    // With no counter, only the case with neither -U nor writable metadata is refused, and it
    // leaves no counter row behind. Level 12 without -U is refused whatever writable says, and
    // with -U it reaches 28 even when writable is 0. Level 29 is refused even with -U, and its
    // counter is not lowered.
    const StartCase cases[] = {
        {nullptr, 0, 0, "Replica can not upgrade automatically.", ""},
        {nullptr, 1, 0, "", "upgrade 28"},
        {"12", 0, 1, "Database is at old upgrade level 12.  Use 'q9d -r /srv/q9 -xu' to upgrade to level 28.",
         "upgrade 12"},
        {"12", 0, 0, "Database is at old upgrade level 12.  Use 'q9d -r /srv/q9 -xu' to upgrade to level 28.",
         "upgrade 12"},
        // clang-format off
        {"12", 1, 1, "", "upgrade 28"},
        {"12", 1, 0, "", "upgrade 28"},
        {"28", 0, 0, "", "upgrade 28"},
        {"29", 0, 1, "Database is at upgrade level 29 past this server's level 28.", "upgrade 29"},
        {"29", 1, 1, "Database is at upgrade level 29 past this server's level 28.", "upgrade 29"},
        // clang-format on
        {"x7", 0, 1, "", "upgrade 28"},   // not a number: a new database
    };
    for (const StartCase &c : cases) {
        Root r;
        // The level is pasted in as text, so "x7" can be stored as easily as "12". A null counter
        // skips the replay and leaves the root new.
        if (c.counter) UpgradeReplay(*r.dm, std::string("@pv@ 1 @db.counters@ @upgrade@ @") + c.counter + "@ \n");
        Error e;
        StartupUpgrade(r.dm.get(), nullptr, StrRef("/srv/q9"), c.runFirst, c.writable, &e);
        const std::string where = std::string(c.counter ? c.counter : "none") + " -U " + std::to_string(c.runFirst) +
                                  " writable " + std::to_string(c.writable);
        EXPECT_EQ(ErrorText(e), c.message) << where;
        EXPECT_EQ(r.Counter(), c.after) << where;
    }
}

// A server with the "dvcs-local" service upgrades an old database at
// start-up as -U would, even with read-only metadata.
TEST(UpgradeDriver, DvcsLocalServiceUpgradesAtStartUp) {
    // The two values differ only in bit 0x10000, so that bit alone must explain the different
    // outcomes. In the replayed row they appear in decimal, as 2307 and 67843.
    for (int64_t services : {0x903, 0x10903}) {
        Root r;
        UpgradeReplay(*r.dm, "@pv@ 1 @db.counters@ @upgrade@ @12@ \n@pv@ 2 @db.server@ @p1@ 0 @@ @@ @@ " +
                                 std::to_string(services) + " @@ @@ \n");
        ASSERT_TRUE(WriteFileBytes(r.dir.Path("server.id"), "p1\n"));
        char here[4096];
        ASSERT_TRUE(getcwd(here, sizeof here));
        // ReadServerId takes no path, so the test moves into the root where server.id was just
        // written. The old directory is restored before e is checked, so a failed load can't leave
        // later tests running inside a scratch directory.
        ASSERT_EQ(chdir(r.dir.Dir().c_str()), 0);
        ServerSettings s;
        Error e;
        s.ReadServerId(&e);
        s.LoadServerRow(r.dm.get(), &e);
        ASSERT_EQ(chdir(here), 0);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        // Both runFirst and writable are 0, which leaves the services bit as the only reason to
        // upgrade.
        StartupUpgrade(r.dm.get(), &s, StrRef("/r"), 0, 0, &e);
        if (services & 0x10000) {
            EXPECT_FALSE(e.Test()) << ErrorText(e);
            EXPECT_EQ(r.Counter(), "upgrade 28");
        } else {
            EXPECT_EQ(ErrorText(e),
                      "Database is at old upgrade level 12.  Use 'q9d -r /r -xu' to upgrade to level 28.");
            EXPECT_EQ(r.Counter(), "upgrade 12");
        }
    }
}

TEST(UpgradeDriver, OfflineRunPrintsItsSteps) {
    {
        Root r;
        UpgradeReplay(*r.dm, "@pv@ 1 @db.counters@ @upgrade@ @27@ \n");
        StrBuf out;
        Error e;
        RunUpgradesIn(r.dm.get(), r.env, 0, &out, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(std::string(out.Text()), "2017.2: perform upgrade checks required for 2017.2.\n...upgrades done\n");
        EXPECT_EQ(r.Counter(), "upgrade 28");
        // Cleared so that the second run's output is compared alone: at level 28 no step is
        // printed, only the closing line.
        out.Clear();
        RunUpgradesIn(r.dm.get(), r.env, 0, &out, &e);
        EXPECT_EQ(std::string(out.Text()), "...upgrades done\n");
    }
    {
        Root r;
        UpgradeReplay(*r.dm, "@pv@ 1 @db.counters@ @upgrade@ @29@ \n");
        StrBuf out;
        Error e;
        RunUpgradesIn(r.dm.get(), r.env, 0, &out, &e);
        EXPECT_EQ(ErrorText(e), "Database is at upgrade level 29 past this server's level 28.");
        // The refusal comes before anything is printed, the closing line included.
        EXPECT_EQ(std::string(out.Text()), "");
        EXPECT_EQ(r.Counter(), "upgrade 29");
    }
}

// The journal of a run from level 9: the start note, one step note per
// step with a name, and the counter after every level, empty ones too.
TEST(UpgradeDriver, JournalNotesAndCounterAfterEveryLevel) {
    Root r;
    UpgradeReplay(*r.dm, "@pv@ 1 @db.counters@ @upgrade@ @9@ \n");
    const std::string jnl = r.dir.Path("journal");
    Error e;
    // Opened after the replay, so the seeded level 9 is not among the journaled counters. A "9"
    // there would break the comparison with the list that starts at 10.
    r.dm->OpenJournal(jnl.c_str(), &e);
    StrBuf out;
    RunUpgradesIn(r.dm.get(), r.env, 0, &out, &e);
    r.dm->JournalFlush(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    // The first 43 characters are the whole first line with its newline, 42 in all, plus the "2"
    // that begins the next step's line.
    EXPECT_EQ(std::string(out.Text()).substr(0, 43), "2005.2: building db.revdx (delrev) table.\n2");

    std::vector<std::string> notes, levels;
    std::string text = ReadFileBytes(jnl);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!line.compare(0, 4, "@nx@")) notes.push_back(line);
        const std::string put = "@pv@ 1 @db.counters@ @upgrade@ @";
        // The prefix ends with the "@" that opens the value, so the text up to the next "@" is the
        // level: a record ending in "@upgrade@ @10@" gives "10".
        if (!line.compare(0, put.size(), put))
            levels.push_back(line.substr(put.size(), line.find('@', put.size()) - put.size()));
    }
    ASSERT_EQ(notes.size(), 1u + 15u) << text;   // levels 10 to 27 less the empty 11, 13 and 14
    EXPECT_EQ(notes[0].substr(0, 7), "@nx@ 5 ");
    // The start note carries the level found, 9, and the level aimed at, 28.
    EXPECT_NE(notes[0].find(" 9 28 0 0 0 "), std::string::npos) << notes[0];
    EXPECT_NE(notes[1].find(" 10 0 0 0 0 @BuildDelRev@ "), std::string::npos) << notes[1];
    std::vector<std::string> want;
    for (int l = 10; l <= 28; ++l) want.push_back(std::to_string(l));
    // Comparing whole vectors demands 19 counter records in rising order, with no level skipped or
    // written twice.
    EXPECT_EQ(levels, want);

    // At the top level a run writes nothing.
    const size_t size = ReadFileBytes(jnl).size();
    RunUpgradesIn(r.dm.get(), r.env, 0, &out, &e);
    r.dm->JournalFlush(&e);
    EXPECT_EQ(ReadFileBytes(jnl).size(), size);
}

TEST(UpgradeDriver, FailingStepKeepsItsLevelAndTheRows) {
    Root r;
    UpgradeReplay(*r.dm, "@pv@ 1 @db.counters@ @upgrade@ @21@ \n@pv@ 1 @db.counters@ @security@ @3@ \n");
    // A plain file where a directory is expected makes the step to level 24 fail. Levels 22 and 23
    // are finished by then, so the counter stays at 23.
    WriteFileBytes(r.dir.Path("ldap"), "not a directory\n");
    Error e;
    StrBuf out;
    RunUpgradesIn(r.dm.get(), r.env, 1, &out, &e);
    EXPECT_EQ(ErrorText(e), "LDAP configuration directory must have 700 permissions.");
    EXPECT_EQ(r.Counter(), "upgrade 23");
    // The row built from the old "security" counter by an earlier step survives the failure.
    EXPECT_EQ(UpgradeRows(*r.dm, TBL_CONFIG, "CFsname CFname CFvalue"), "any security 3");
    EXPECT_EQ(r.Depots(), "");   // level 25 was not reached

    // The next run starts at the failed step.
    unlink(r.dir.Path("ldap").c_str());
    // e still holds the first run's failure, which would otherwise be taken for a failure of the
    // second run.
    e.Clear();
    RunUpgradesIn(r.dm.get(), r.env, 1, &out, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(r.Counter(), "upgrade 28");
    EXPECT_EQ(UpgradeRows(*r.dm, TBL_CONFIG, "CFsname CFname CFvalue"), "any security 3");
    // There is no "depot" row, because the 2003.1 step that makes it belongs to a level below the
    // starting 21.
    EXPECT_EQ(r.Depots(), "repo 7 repo/...");
}

TEST(UpgradeDriver, StepByName) {
    Root r;
    StrBuf out;
    Error e;
    // No step has exactly this name. The call then prints the list of steps and sets no error.
    RunUpgradeStepIn(r.dm.get(), r.env, StrRef("splitinteg"), &out, &e);
    EXPECT_FALSE(e.Test());
    std::string text = out.Text();
    EXPECT_EQ(text.substr(0, 21), "Upgrade options are:\n");
    int lines = 0;
    for (char c : text) lines += c == '\n';
    // One heading line and 24 steps, so 25 newlines.
    EXPECT_EQ(lines, 1 + 24);
    EXPECT_NE(text.find("\tIntializeDepotDepot: 2003.1: initialize default depot.\n"), std::string::npos);
    EXPECT_NE(text.find("\tMoveLdapSpecs: 2015.2: move ldap specs into db.ldap\n"), std::string::npos);

    // By its exact name a step runs whatever the level, and the counter
    // is left alone.
    UpgradeReplay(*r.dm, "@pv@ 1 @db.counters@ @upgrade@ @28@ \n");
    out.Clear();
    RunUpgradeStepIn(r.dm.get(), r.env, StrRef("InitializeGraphDepot"), &out, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    // A single step prints its own line without the "...upgrades done" that ends a full run.
    EXPECT_EQ(std::string(out.Text()), "2016.2: initialize graph depot.\n");
    EXPECT_EQ(r.Depots(), "repo 7 repo/...");
    EXPECT_EQ(r.Counter(), "upgrade 28");
}

// Passing the password step drops its progress record.
TEST(UpgradeDriver, PasswordProgressGoesOnceThePasswordLevelIsPassed) {
    Root r;
    UpgradeReplay(*r.dm, "@pv@ 2 @db.user@ @bob@ @@ @@ 0 0 @@ @secret@ \n@pv@ 1 @db.counters@ @upgrade@ @6@ \n");
    Error e;
    StrBuf out;
    RunUpgradesIn(r.dm.get(), r.env, 1, &out, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    // Counter() dumps the whole table, so a leftover progress record would show up as a second row
    // and fail here.
    EXPECT_EQ(r.Counter(), "upgrade 28");
    EXPECT_NE(UpgradeRows(*r.dm, TBL_USER, "USpassword"), "secret");
}

// Start-up may run the steps twice; and a converted old root run again:
// every table keeps its checksum and no file comes or goes.
TEST(UpgradeDriver, SecondRunChangesNothing) {
    // The empty string stands for a new root with no replay. The other literals join into one text
    // of six records, which starts the root at level 0 with one row in each table to be converted.
    for (const char *fixture : {"",
                                "@pv@ 1 @db.counters@ @upgrade@ @0@ \n"
                                "@pv@ 0 @db.integ@ @//depot/t@ @//depot/f@ 1 3 5 2 1 0 7 \n"
                                "@pv@ 2 @db.user@ @bob@ @@ @@ 0 0 @@ @secret@ \n"
                                "@pv@ 0 @db.domain@ @ws@ 99 @@ @@ @@ 0 0 @@ \n"
                                "@pv@ 1 @db.view@ @ws@ 0 0 @//ws/...@ @//depot/...@ \n"
                                "@pv@ 0 @db.have@ @//ws/a.c@ @//depot/a.c@ 1 \n"}) {
        Root r;
        if (*fixture) UpgradeReplay(*r.dm, fixture);
        Error e;
        StartupUpgrade(r.dm.get(), nullptr, StrRef("/r"), 1, 1, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        const std::string first = r.Snapshot();
        StartupUpgrade(r.dm.get(), nullptr, StrRef("/r"), 1, 1, &e);
        StrBuf out;
        RunUpgradesIn(r.dm.get(), r.env, 0, &out, &e);
        // e is not cleared between the calls, so this covers both the second start-up and the
        // offline run.
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(r.Snapshot(), first);
        EXPECT_EQ(std::string(out.Text()), "...upgrades done\n");
    }
}

}   // namespace
