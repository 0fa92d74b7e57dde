// The protects report through the real q9d: own entries at list access,
// other names for super users only, the highest mode and level, usage
// conflicts and hidden exclusions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/dbarray.h"
#include "dm/dm.h"
#include "kit/errortext.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/form_helper.h"

using namespace kit;

namespace {

// The table most of these tests report on, saved through the form by ProtectsQ9d and then listed
// as different users. Its order gives the line numbers: tester is 1, bob has 2 to 5, svc 6. bob
// has a read path with an exclusion inside it, a review path and a write path, so his highest
// access depends on the file asked about, while tester alone holds super and can ask about others.
const char *const table =
    "Protections:\n"
    "\tsuper user tester * //...\n"
    "\tread user bob * //depot/a/...\n"
    "\tlist user bob * -//depot/a/x/...\n"
    "\treview user bob * //depot/r/...\n"
    "\twrite user bob * //depot/w/...\n"
    "\twrite user svc * //...\n";

struct ProtectsQ9d : FormServer {
    void SetUp() override {
        FormServer::SetUp();
        c.QueueForm(table);
        RunResult r = c.Run("user-protect", {}, {"-i"});
        ASSERT_TRUE(r.HasMessage("Protections saved.")) << r.AllText();
    }
    // Runs protects as another user and then puts "tester" back, so a later direct call on the
    // client has super access again. The result is kept in a local because the user must be reset
    // after the run and before the return.
    RunResult As(const char *user, const std::vector<std::string> &args) {
        c.SetVar("user", user);
        RunResult r = c.Run("user-protects", {}, args);
        c.SetVar("user", "tester");
        return r;
    }
};

TEST_F(ProtectsQ9d, OwnEntriesNeedOnlyListAccess) {
    RunResult r = As("bob", {});
    ASSERT_TRUE(r.Released()) << r.Describe();
    for (const char *line : {"read user bob * //depot/a/...", "list user bob * -//depot/a/x/...",
                             "review user bob * //depot/r/...", "write user bob * //depot/w/..."})
        EXPECT_TRUE(r.HasMessage(line)) << line << "\n" << r.AllText();
    // Neither the super line nor the svc line names bob, so neither may show up in his own
    // listing.
    EXPECT_FALSE(r.HasMessage("tester")) << r.AllText();
    EXPECT_FALSE(r.HasMessage("svc")) << r.AllText();

    // A file argument keeps the entries whose paths meet it.
    r = As("bob", {"//depot/w/f.c"});
    EXPECT_TRUE(r.HasMessage("write user bob * //depot/w/...")) << r.AllText();
    EXPECT_FALSE(r.HasMessage("//depot/a/...")) << r.AllText();
}

// bob is refused even though tester is a real user with an entry. The same option works for
// tester, whose super line covers "//...", and -a then shows the lines of all users.
TEST_F(ProtectsQ9d, OtherNamesNeedSuper) {
    RunResult r = As("bob", {"-u", "tester"});
    EXPECT_TRUE(r.HasMessage("You don't have permission for this operation.")) << r.AllText();
    r = As("tester", {"-u", "bob"});
    EXPECT_TRUE(r.HasMessage("review user bob * //depot/r/...")) << r.AllText();
    r = As("tester", {"-a"});
    EXPECT_TRUE(r.HasMessage("write user svc * //...")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("super user tester * //...")) << r.AllText();
}

// Without a file all of bob's lines count and write wins over review. With a file only the lines
// that meet it count: "//depot/r/f" meets just the review line, and "//depot/o/f" meets none,
// which answers "none" rather than an error.
TEST_F(ProtectsQ9d, HighestModeRanksByAccess) {
    struct Case {
        std::vector<std::string> args;
        const char *answer;
    } cases[] = {
        // "review" has the larger value but gives read access only.
        // clang-format off
        {{"-m"}, "write"},
        {{"-m", "//depot/r/f"}, "review"},
        {{"-m", "//depot/a/f"}, "read"},
        {{"-m", "//depot/o/f"}, "none"},
        // clang-format on
        // A path in no depot is the client's syntax: told, and the next
        // argument answered.
        {{"-m", "//other/f", "//depot/w/f"}, "//other/f - must refer to client 't-ws'.\nwrite"},
    };
    for (const Case &k : cases) {
        RunResult r = As("bob", k.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_EQ(r.AllText(), k.answer) << k.args.back() << "\n" << r.AllText();
    }
}

// Asked as tester, since -u with another name needs super. For tester the "//..." line meets
// "//depot/a/f" and gives "super", although bob has only read there.
TEST_F(ProtectsQ9d, HighestLevelOnAPath) {
    struct Case {
        std::vector<std::string> args;
        const char *answer;
    } cases[] = {
        // clang-format off
        {{"-M", "-u", "bob", "//depot/w/f"}, "write"},
        {{"-M", "-u", "bob", "//depot/a/f"}, "read"},
        {{"-M", "-u", "tester", "//depot/a/f"}, "super"},
        // clang-format on
        // No file: "//...", which any granted path meets.
        {{"-M", "-u", "bob"}, "write"},
        {{"-M", "-u", "svc"}, "write"},
    };
    for (const Case &k : cases) {
        RunResult r = As("tester", k.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_EQ(r.AllText(), k.answer) << k.args.back() << "\n" << r.AllText();
    }
}

// With -M, a host or -a brings up the shorter usage of that form. Without it, two of -a, -g and -u
// together bring up the general one.
TEST_F(ProtectsQ9d, ConflictingOptionsGiveTheUsage) {
    const std::string usage = "Usage: protects [-s spec][ -a | -g group | -u user ] [ -h host ] [ -m ] [ file ... ]";
    const std::string usageMax = "Usage: protects -M [ -g group | -u user ] [ file ... ]";
    struct Case {
        std::vector<std::string> args;
        const std::string *message;
    } cases[] = {
        // clang-format off
        {{"-M", "-h", "10.0.0.1"}, &usageMax},
        {{"-M", "-a"}, &usageMax},
        {{"-a", "-u", "bob"}, &usage},
        {{"-u", "bob", "-g", "dev"}, &usage},
        // clang-format on
    };
    for (const Case &k : cases) {
        RunResult r = As("tester", k.args);
        // Both leading arguments are printed on failure, so each case must hold at least two.
        EXPECT_TRUE(r.HasMessage(*k.message)) << k.args[0] << " " << k.args[1] << "\n" << r.AllText();
    }
}

// The rows a request hands in, in journal words.
std::string HandedRow(const char *user, int perm, const char *path) {
    // Only the user, host, permission and path are filled in, which gives a plain "user" line
    // without an exclusion. The permission 0x1f is listed as "write".
    DmrProtect r;
    r.PRuser.Set(user);
    r.PRhost.Set("*");
    r.PRperm = perm;
    r.PRdfile.Set(path);
    StrBuf words;
    GetSchemas().protect->ExportFields(&r, words);
    return words.Text();
}

TEST_F(ProtectsQ9d, HandedInRowsComeFirstAndAreChecked) {
    c.SetVar("protect0", HandedRow("bob", 0x1f, "//extra/..."));
    RunResult r = c.Run("user-protects", {{"tag", ""}}, {"-u", "bob"});
    ASSERT_FALSE(r.records.empty()) << r.Describe();
    EXPECT_EQ(r.records[0].Value("depotFile"), "//extra/...");
    EXPECT_EQ(r.records[0].Value("line"), "1");
    EXPECT_EQ(r.records[1].Value("depotFile"), "//depot/a/...");
    EXPECT_EQ(r.records[1].Value("line"), "3");

    // One row that does not parse, one with a permission value that is not accepted, and one whose
    // path carries a revision. Each must be quoted back in the message, and the stored lines must
    // not be listed in its place.
    for (const std::string &bad :
         {std::string("garbage"), HandedRow("bob", 0x33, "//x/..."), HandedRow("bob", 0x1f, "//x/...#3")}) {
        c.SetVar("protect0", bad);
        r = c.Run("user-protects", {}, {"-u", "bob"});
        EXPECT_TRUE(r.HasMessage("Invalid protections row '" + bad + "'.")) << r.AllText();
        EXPECT_FALSE(r.HasMessage("//depot/a/...")) << r.AllText();
    }
    c.UnsetVar("protect0");
}

// The field names go in one argument, separated by a space. As() sends no "tag" variable, so -T
// alone is enough to get records, and fields left out of the list are absent rather than empty.
// The choice works for the -m answer as well.
TEST_F(ProtectsQ9d, TaggedFieldsCanBeChosen) {
    RunResult r = As("bob", {"-T", "perm depotFile", "//depot/w/f"});
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    EXPECT_EQ(r.records[0].Value("perm"), "write");
    EXPECT_EQ(r.records[0].Value("depotFile"), "//depot/w/...");
    EXPECT_FALSE(r.records[0].Get("user"));
    EXPECT_FALSE(r.records[0].Get("line"));
    r = As("bob", {"-T", "permMax", "-m"});
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    EXPECT_EQ(r.records[0].Value("permMax"), "write");
}

// "-s": the table as an archived revision of the form holds it.
struct ProtectsArchived : FormServer {
    // The spec depot is created before the protections are saved, so that each save is archived
    // there: the form with "//old/..." becomes revision 1 and the one with "//new/..." revision 2.
    // The suffix set here is what ends the name protect.q9s.
    void SetUp() override {
        FormServer::SetUp();
        c.QueueForm("Depot: spec\nType: spec\nSuffix: .q9s\nMap: spec/...\n");
        ASSERT_TRUE(c.Run("user-depot", {}, {"-i"}).HasMessage("Depot spec saved."));
        for (const char *extra : {"\tread user bob * //old/...\n", "\tread user bob * //new/...\n"}) {
            c.QueueForm(std::string("Protections:\n\tsuper user tester * //...\n") + extra);
            ASSERT_TRUE(c.Run("user-protect", {}, {"-i"}).HasMessage("Protections saved."));
        }
    }
};

TEST_F(ProtectsArchived, ListsAnArchivedRevision) {
    RunResult r = c.Run("user-protects", {}, {"-s", "//spec/protect.q9s#1", "-a"});
    // The stored table holds "//new/..." by now, so seeing "//old/..." alone proves that the
    // archived form was read.
    EXPECT_TRUE(r.HasMessage("read user bob * //old/...")) << r.AllText();
    EXPECT_FALSE(r.HasMessage("//new/...")) << r.AllText();
    r = c.Run("user-protects", {}, {"-s", "//spec/protect.q9s#2", "-u", "bob"});
    EXPECT_TRUE(r.HasMessage("read user bob * //new/...")) << r.AllText();
    EXPECT_FALSE(r.HasMessage("//old/...")) << r.AllText();

    // A revision that does not exist, a path outside the spec depot, a path without a revision
    // number, and a user without super access each get a message of their own.
    struct Case {
        const char *user;
        const char *spec;
        std::string message;
    } cases[] = {
        // clang-format off
        {"tester", "//spec/protect.q9s#9", "//spec/protect.q9s#9 - no file(s) at that revision."},
        {"tester", "//depot/protect.q9s#1", "Unintelligible revision specification '//depot/protect.q9s'."},
        {"tester", "//spec/protect.q9s", "Invalid revision number '//spec/protect.q9s'."},
        {"bob", "//spec/protect.q9s#1", "You don't have permission for this operation."},
        // clang-format on
    };
    // The user is put back before the checks, so the next case starts as tester again.
    for (const Case &k : cases) {
        c.SetVar("user", k.user);
        r = c.Run("user-protects", {}, {"-s", k.spec});
        c.SetVar("user", "tester");
        EXPECT_TRUE(r.HasMessage(k.message)) << k.spec << "\n" << r.AllText();
        EXPECT_FALSE(r.HasMessage("read user bob")) << k.spec;
    }
}

struct ProtectsHidden : ProtectsQ9d {
    void Configure() override { Config("any", "dm.protects.hide", "1"); }
};

// The setting affects only what a user sees of his own entries: the exclusion is missing for bob,
// but tester still gets it when asking for bob.
TEST_F(ProtectsHidden, OwnListingHidesExclusions) {
    RunResult r = As("bob", {});
    EXPECT_TRUE(r.HasMessage("read user bob * //depot/a/...")) << r.AllText();
    EXPECT_FALSE(r.HasMessage("-//depot/a/x/...")) << r.AllText();
    r = As("tester", {"-u", "bob"});
    EXPECT_TRUE(r.HasMessage("list user bob * -//depot/a/x/...")) << r.AllText();
}

// Stores svc as a user of type 1. The table line for svc still comes from the inherited SetUp, so
// the user has an entry that could be listed.
struct ProtectsService : ProtectsQ9d {
    void Configure() override {
        WithDm([](Dm &dm) {
            DmrUser u;
            u.USuser.Set("svc");
            u.UStype = 1;
            Error e;
            dm.PutUser(u, 1, 1, &e);
            // The assertion leaves only this lambda, not Configure.
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        });
    }
};

// The plain listing is empty, without a message, although the table has a write line for svc. With
// -m that same line is still evaluated and answers "write".
TEST_F(ProtectsService, ServiceUserListsNothingButAnswersMax) {
    RunResult r = As("tester", {"-u", "svc"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(r.AllText(), "");
    r = As("tester", {"-u", "svc", "-m"});
    EXPECT_EQ(r.AllText(), "write");
}

// Lines of a table with comments, groups, hosts and an exclusion: which
// apply to a user, a group, a host and a file, with their numbers (the
// comments take none) and the highest level.
struct ProtectsSelect : FormServer {
    void SetUp() override {
        FormServer::SetUp();
        // dev is created before all, which names it as a subgroup. bob is thus in dev directly and
        // in all only through dev, so a line for all reaches him by the nested membership.
        for (const char *g : {"Group: dev\nUsers:\n\tbob\n", "Group: all\nSubgroups:\n\tdev\n"}) {
            c.QueueForm(g);
            ASSERT_TRUE(c.Run("user-group", {}, {"-i"}).Released());
        }
        // The comment line takes no number, so tester's line is 1, dev's is 2, and the exclusion
        // at the end is 8.
        c.QueueForm(
            "Protections:\n"
            "\t## who reads what\n"
            "\tsuper user tester * //...\n"
            "\twrite group dev * //depot/dev/... ## the team\n"
            "\tread user bob 10.1.0.0/16 //depot/net/...\n"
            "\tread user bob proxy-10.2.0.0/16 //depot/prox/...\n"
            "\tlist user * * //depot/all/...\n"
            "\topen group all * //depot/open/...\n"
            "\treview user bob * //depot/r/...\n"
            "\twrite user bob * -//depot/dev/secret/...\n");
        RunResult r = c.Run("user-protect", {}, {"-i"});
        ASSERT_TRUE(r.HasMessage("Protections saved.")) << r.AllText();
    }
    // "line:path" of each record ("-" marking an exclusion), then the
    // highest level.
    std::string Listed(std::vector<std::string> args) {
        std::string out;
        for (const TaggedRecord &t : c.Run("user-protects", {{"tag", ""}}, args).records)
            out += t.Value("line") + ":" + (t.Get("unmap") ? "-" : "") + t.Value("depotFile") + " ";
        args.insert(args.begin(), "-m");
        RunResult m = c.Run("user-protects", {{"tag", ""}}, args);
        return out + (m.records.empty() ? m.AllText() : m.records[0].Value("permMax"));
    }
};

TEST_F(ProtectsSelect, LinesNumbersAndHighestLevel) {
    struct Case {
        std::vector<std::string> args;
        const char *listed;
    } cases[] = {
        // clang-format off
        {{"-u", "bob"}, "2://depot/dev/... 3://depot/net/... 4://depot/prox/... 5://depot/all/... "
                        "6://depot/open/... 7://depot/r/... 8:-//depot/dev/secret/... write"},
        // A user line, even "*", names users, not groups.
        {{"-g", "dev"}, "2://depot/dev/... 6://depot/open/... write"},
        {{"-g", "all"}, "6://depot/open/... open"},
        // An address inside the CIDR row; "*" rows apply to every host.
        {{"-u", "bob", "-h", "10.1.2.3"}, "2://depot/dev/... 3://depot/net/... 5://depot/all/... "
                                          "6://depot/open/... 7://depot/r/... 8:-//depot/dev/secret/... write"},
        {{"-u", "bob", "-h", "10.9.2.3"}, "2://depot/dev/... 5://depot/all/... 6://depot/open/... 7://depot/r/... "
                                          "8:-//depot/dev/secret/... write"},
        {{"-u", "bob", "-h", "proxy-10.2.9.9"}, "2://depot/dev/... 4://depot/prox/... 5://depot/all/... "
                                                "6://depot/open/... 7://depot/r/... 8:-//depot/dev/secret/... write"},
        {{"-u", "bob", "//depot/r/f.c"}, "7://depot/r/... review"},
        {{"-u", "bob", "//depot/net/f.c"}, "3://depot/net/... read"},
        // The exclusion applies but does not raise the level.
        {{"-u", "bob", "//depot/dev/secret/f.c"}, "2://depot/dev/... 8:-//depot/dev/secret/... write"},
        {{"-u", "bob", "//depot/none/f.c"}, "none"},
        // clang-format on
    };
    for (const Case &k : cases) EXPECT_EQ(Listed(k.args), k.listed) << k.args[0] << " " << k.args[1];
}

// The lines that apply to a user are exclusion lines only: all listed, the
// highest level "none".
struct ProtectsExclusionsOnly : FormServer {
    // Puts the rows straight into the protections table instead of saving a form. Row 0 gives
    // tester a plain line with 0x7f, and the two for bob get 0x1f and the exclusion flag. The
    // sequence number keeps them in order.
    void Configure() override {
        const char *rows[][3] = {
            {"tester", "*", "//..."}, {"bob", "*", "//depot/a/..."}, {"bob", "*", "//depot/b/..."}};
        int seq = 0;
        for (const auto &row : rows) {
            DmrProtect r;
            r.PRseq = seq;
            r.PRuser.Set(row[0]);
            r.PRhost.Set(row[1]);
            r.PRperm = seq ? 0x1f : 0x7f;
            r.PRmapflag = seq ? 1 : 0;
            r.PRdfile.Set(row[2]);
            PutRow(TBL_PROTECT, &r);
            seq++;
        }
    }
};

// The exclusions are listed with the word "write" from their permission value, yet -m answers
// "none", because an exclusion never grants the level it names.
TEST_F(ProtectsExclusionsOnly, AllListedAndNoLevel) {
    RunResult r = c.Run("user-protects", {}, {"-u", "bob"});
    EXPECT_EQ(r.AllText(), "write user bob * -//depot/a/...\nwrite user bob * -//depot/b/...") << r.Describe();
    r = c.Run("user-protects", {}, {"-u", "bob", "-m"});
    EXPECT_EQ(r.AllText(), "none") << r.Describe();
}

// Adds no setup of its own: no protections form is saved, so the report has no lines to work on
// and must say so rather than return nothing.
struct ProtectsEmpty : FormServer {};

TEST_F(ProtectsEmpty, TableEmptyMessage) {
    RunResult r = c.Run("user-protects");
    EXPECT_EQ(r.AllText(), "Protections table is empty.") << r.Describe();
}

// More wildcards in a line than "map.maxwild" allows stop the scan at that
// line when a file argument is matched against it.
TEST_F(ProtectsQ9d, TooManyWildcardsInALine) {
    // Eleven wildcards, one more than passes below. The row comes first, so the scan stops before
    // it reaches bob's stored line for "//depot/a/...", which would have matched the file.
    c.SetVar("protect0", HandedRow("bob", 0x1f, "//depot/*/*/*/*/*/*/*/*/*/*/*"));
    RunResult r = c.Run("user-protects", {}, {"-u", "bob", "//depot/a/f.c"});
    c.UnsetVar("protect0");
    EXPECT_TRUE(r.HasMessage("Excessive combinations of wildcards in path and maps.")) << r.AllText();
    // Ten wildcards are still accepted. The file has ten path elements below "//depot", a to j,
    // one for each "*", so the line matches and is listed.
    c.SetVar("protect0", HandedRow("bob", 0x1f, "//depot/*/*/*/*/*/*/*/*/*/*"));
    r = c.Run("user-protects", {}, {"-u", "bob", "//depot/a/b/c/d/e/f/g/h/i/j"});
    c.UnsetVar("protect0");
    EXPECT_TRUE(r.HasMessage("write user bob * //depot/*/*/*/*/*/*/*/*/*/*")) << r.AllText();
}

}   // namespace
