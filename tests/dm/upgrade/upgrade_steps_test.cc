// The conversion steps on old databases: each case is journal text in the
// old layouts of its tables, replayed with the counter "upgrade" at the
// step's level; then every step from that level to the top runs in order,
// as an upgrade run does, and the named tables must hold the rows given.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "dm/upgrade/dmupgrade.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/dm/dm_helper.h"
#include "tests/dm/upgrade_fixture.h"

namespace {

// Sixteen zero bytes written as 32 hex digits. It fills one column of the revision and working
// records below, and no check reads that column back.
const char *const zeros16 = "00000000000000000000000000000000";

// The environment handed to the steps, with its clock pinned: a step that stamps a row with the
// time writes 1000000, so the expected text can be fixed. The second IntializeDepotDepot case
// compares two such columns of db.domain.
class FixedEnv : public DmUpgradeEnv {
public:
    explicit FixedEnv(const std::string &root) : DmUpgradeEnv(StrRef(root.c_str())) {}
    int64_t Now() override { return 1000000; }
};

// A step's level is its index in the step table, so cases name the step and stay right when levels
// shift. The first match wins; an unknown name gives -1, which callers must not pass on to RunFrom
// as an index.
int LevelOf(const char *step) {
    // A slot of the table may have no name, so the pointer is tested before strcmp reads it.
    for (int l = 0; l < DmUpgradeTopLevel; ++l)
        if (DmUpgradeSteps()[l].name && !strcmp(DmUpgradeSteps()[l].name, step)) return l;
    return -1;
}

// Runs the steps of the levels from..top, as the driver does (without its
// counter), stopping at the first failure.
void RunFrom(Dm &dm, DmUpgradeEnv &env, int from, Error *e) {
    // The error is tested before each step, so one that is already set on entry runs nothing. The
    // "upgrade" counter is not moved here: the AddConfig case still finds it at 21, the level its
    // replay wrote.
    for (int l = from; l < DmUpgradeTopLevel && !e->Test(); ++l)
        if (DmUpgradeSteps()[l].op) DmUpgradeSteps()[l].op(dm, env, e);
}

// One expectation, compared as exact text. For a "file:" entry the columns are unused and rows is
// the word "exists" or "missing"; for a table, empty rows mean that the table must be empty.
struct Check {
    const char *table;   // a table name, or "file:" and a path under the root
    // Field names separated by blanks, looked up in the table's current layout and not in the old
    // one that the journal text used.
    const char *columns;
    // Values are joined by one blank and rows by a newline, with none at the end. An empty value
    // keeps its blank, as in "//repo/done.git " for a repository without owner. Key order can run
    // downwards: changes 5, 6 and 7 read back as 7, 6, 5.
    const char *rows;   // one line per row, in key order
};

// The step only sets where the run starts. The checks see the tables after the later steps too, so
// a new step at the top of the table can change the rows expected in any case here.
struct StepCase {
    const char *step;
    // One record a line: "@pv@", the version of the record's layout, the table, then the columns.
    // Text stands between @ signs and an @ inside it is doubled, so @//depot/...@@5@ is the path
    // //depot/...@5.
    std::string journal;
    std::vector<Check> checks;
    // Each is made by a single mkdir, so a parent has to be listed before its child: "repo", then
    // "repo/tools".
    std::vector<const char *> dirs = {};   // made under the root first
    // Needed where a check wants the table's file gone. Without the file made first, "missing"
    // would hold even if the step did nothing.
    std::vector<int> retired = {};         // retired tables the old server had
};

// One revision record. The type is written twice, once for the revision and once for its archive,
// and in decimal: 0x106 goes out as 262. The archive is the file itself at "1." and the revision
// number, so revision 3 gets 1.3.
std::string Rev3(const char *file, int rev, int type, int action, int change) {
    // db.rev version 3: no size, traits or lazy-copy columns yet.
    return "@pv@ 3 @db.rev@ @" + std::string(file) + "@ " + std::to_string(rev) + " " + std::to_string(type) + " " +
           std::to_string(action) + " " + std::to_string(change) + " 100 100 " + zeros16 + " @" + file + "@ @1." +
           std::to_string(rev) + "@ " + std::to_string(type) + " \n";
}

// The later layout, with the three columns Rev3 lacks: size 5, traits 0 and the lazy flag. The
// type is fixed at 0 and the change number equals the revision. A lazy copy passes 1 and the file
// that holds its content; with no afile the revision is its own archive.
std::string Rev9(const char *file, int rev, int action, int lazy = 0, const char *afile = nullptr) {
    return "@pv@ 9 @db.rev@ @" + std::string(file) + "@ " + std::to_string(rev) + " 0 " + std::to_string(action) + " " +
           std::to_string(rev) + " 100 100 " + zeros16 + " 5 0 " + std::to_string(lazy) + " @" +
           (afile ? afile : file) + "@ @1." + std::to_string(rev) + "@ 0 \n";
}

// The index tables such as db.revhx and db.revdx take the same columns as db.rev, so a Rev9 record
// serves them once its table name is exchanged.
std::string Table9(const char *table, const char *file, int rev, int action) {
    std::string r = Rev9(file, rev, action);
    // The 8 is the length of "@db.rev@" with both @ signs. The table name stands before the file
    // name, so the first match is the right one whatever the path contains.
    return r.replace(r.find("@db.rev@"), 8, std::string("@db.") + table + "@");
}

// Built on the first call and kept, so the list is ready whenever the test framework asks for its
// size or a name. A case's position is its test parameter and part of its test name: inserting one
// in the middle renames those after it.
const std::vector<StepCase> &Cases() {
    static const std::vector<StepCase> cases = {
        {"SplitInteg",
         "@pv@ 0 @db.integ@ @//depot/t@ @//depot/f@ 1 3 5 2 1 0 7 \n"
         "@pv@ 0 @db.integ@ @//depot/t2@ @//depot/f2@ 2 4 6 1 0 0 8 \n"
         "@pv@ 0 @db.integ@ @//depot/t3@ @//depot/f3@ 1 1 2 0 0 1 9 \n",
         {{"integed", "INtfile INffile INsfrev INefrev INstrev INetrev INhow INchange",
           "//depot/t //depot/f 1 3 4 5 2 7"},
          {"resolve", "RStfile RSffile RSsfrev RSefrev RSstrev RSetrev RShow RSstate RSbfile RSbrev",
           "//depot/t2 //depot/f2 2 4 0 0 1 1 //depot/f2 2\n//depot/t3 //depot/f3 1 1 0 0 0 2 //depot/f3 1"},
          {"integ", "INtfile", ""}}},
        {"SplitHave",
         "@pv@ 0 @db.domain@ @rel1@ 108 @@ @@ @@ 0 0 @@ \n"
         "@pv@ 0 @db.domain@ @ws@ 99 @@ @@ @@ 0 0 @@ \n"
         "@pv@ 0 @db.have@ @//rel1/a.c@ @//depot/a.c@ 3 \n"
         "@pv@ 0 @db.have@ @//rel1/b/c.c@ @//depot/b/c.c@ 1 \n"
         "@pv@ 0 @db.have@ @//rel10/a.c@ @//depot/a.c@ 2 \n"
         "@pv@ 0 @db.have@ @//ws/a.c@ @//depot/a.c@ 2 \n",
         {{"label", "LAname LAfile LArev", "rel1 //depot/a.c 3\nrel1 //depot/b/c.c 1"},
          {"have", "HAcfile HAdfile HArev", "//rel10/a.c //depot/a.c 2\n//ws/a.c //depot/a.c 2"}}},
        {"SplitChange",
         "@pv@ 0 @db.change@ 5 5 @ws@ @bob@ 100 0 @pending@ \n"
         "@pv@ 0 @db.change@ 6 6 @ws@ @bob@ 100 1 @done@ \n"
         "@pv@ 0 @db.change@ 7 7 @ws@ @bob@ 100 2 @shelved@ \n",
         {{"changex", "CHchange CHstatus CHdesc", "7 2 shelved\n5 0 pending"}, {"change", "CHchange", "7\n6\n5"}}},
        {"TempObjRevUpdate",
         // //depot/t: three live revisions of kind 4; //depot/u: kind 6
         // with a deleted head; //depot/v: a plain text file.
         Rev3("//depot/t", 3, 4, 1, 30) + Rev3("//depot/t", 2, 4, 1, 20) + Rev3("//depot/t", 1, 4, 0, 10) +
             Rev3("//depot/u", 3, 0x106, 2, 31) + Rev3("//depot/u", 2, 0x106, 1, 21) +
             Rev3("//depot/u", 1, 0x106, 0, 11) + Rev3("//depot/v", 1, 0, 0, 12),
         {{"rev", "REdfile RErev REtype REaction",
           "//depot/t 3 129 1\n//depot/t 2 129 6\n//depot/t 1 129 6\n"
           // The old 16-bit modifier 0x100 widens to 0x10000.
           "//depot/u 3 65667 2\n//depot/u 2 65667 1\n//depot/u 1 65667 6\n//depot/v 1 0 0"},
          // clang-format off
          {"revcx", "RXchange RXdfile RXrev RXaction", "21 //depot/u 2 1\n20 //depot/t 2 6\n11 //depot/u 1 6\n10 //depot/t 1 6"},
          {"revhx", "REdfile RErev", "//depot/t 3\n//depot/v 1"},
          {"revdx", "REdfile RErev", "//depot/u 3"}}},
        // clang-format on
        {"TempObjWorkingUpdate",
         std::string("@pv@ 4 @db.working@ @//ws/t@ @//depot/t@ @ws@ @bob@ 1 1 0 6 1 0 0 1 ") + zeros16 + " 0 \n" +
             "@pv@ 4 @db.working@ @//ws/v@ @//depot/v@ @ws@ @bob@ 1 1 0 0 1 0 0 0 " + zeros16 + " 0 \n",
         {{"working", "WOcfile WOtype WOaction", "//ws/t 131 1\n//ws/v 0 1"},
          {"locks", "LOdfile LOclient LOuser LOaction LOislocked", "//depot/t ws bob 1 1\n//depot/v ws bob 1 0"}}},
        {"IntializeDepotDepot",
         // Another depot and no file under //depot/...: nothing is made and
         // view lines onto //depot/... go.
         "@pv@ 0 @db.depot@ @other@ 0 @@ @other/...@ \n"
         "@pv@ 1 @db.view@ @ws@ 0 0 @//ws/...@ @//depot/...@ \n"
         "@pv@ 1 @db.view@ @ws@ 1 0 @//ws/o/...@ @//other/...@ \n",
         {{"depot", "DPname DPtype DPmap", "other 0 other/...\nrepo 7 repo/..."},
          {"view", "VIname VIseq VIdfile", "ws 1 //other/..."}}},
        {"IntializeDepotDepot",
         // Another depot, but revisions under //depot/...: the depot is made.
         "@pv@ 0 @db.depot@ @other@ 0 @@ @other/...@ \n" + Rev3("//depot/x", 1, 0, 0, 1),
         {{"depot", "DPname DPtype DPmap", "depot 0 depot/...\nother 0 other/...\nrepo 7 repo/..."},
          {"domain", "DOname DOtype DOdesc DOupdate DOaccess",
           "depot 100 Default depot 1000000 1000000\nrepo 100 Default graph depot 1000000 1000000"}}},
        {"BuildHeadRev",
         // Stale index rows are replaced by the heads of db.rev.
         Rev9("//depot/a", 2, 1) + Rev9("//depot/a", 1, 0) + Rev9("//depot/b", 2, 2) + Rev9("//depot/b", 1, 0) +
             Table9("revhx", "//depot/stale", 1, 0) + Table9("revdx", "//depot/a", 9, 2),
         {{"revhx", "REdfile RErev REaction", "//depot/a 2 1"}, {"revdx", "REdfile RErev REaction", "//depot/b 2 2"}}},
        {"MoveSpecDepot",
         "@pv@ 1 @db.depot@ @spec@ 2 @@ @spec/...@ \n"
         "@pv@ 1 @db.depot@ @depot@ 0 @@ @depot/...@ \n" +
             Rev9("//spec/client/ws.q9s", 1, 0) + Rev9("//depot/y", 1, 0) +
             Table9("revhx", "//spec/client/ws.q9s", 1, 0) + Table9("revhx", "//depot/y", 1, 0),
         {{"revsx", "REdfile RErev", "//spec/client/ws.q9s 1"},
          {"rev", "REdfile RErev", "//depot/y 1"},
          {"revhx", "REdfile RErev", "//depot/y 1"}}},
        {"BuildHaveMaps",
         "@pv@ 0 @db.domain@ @ws@ 99 @@ @@ @@ 0 0 @@ \n"
         "@pv@ 1 @db.view@ @ws@ 0 4 @//ws/...@ @//depot/...@@5@ \n"
         "@pv@ 1 @db.view@ @ws@ 1 0 @//ws/...@ @//depot/...@ \n"
         "@pv@ 1 @db.view@ @ws@ 2 3 @//ws/old/...@ @//depot/old/...@ \n"
         "@pv@ 1 @db.view@ @ws@ 3 3 @//ws/old2/...@ @//depot/old2/...@ \n"
         "@pv@ 0 @db.have@ @//ws/src/a.c@ @//depot/main/src/a.c@ 1 \n" +
             std::string("@pv@ 4 @db.working@ @//ws/x.c@ @//depot/x.c@ @ws@ @bob@ 1 1 0 0 1 0 0 0 ") + zeros16 +
             " 0 \n",
         {{"view", "VIseq VImapflag VIdfile VIvfile",
           "0 4 //depot/...@5 //ws/...\n1 0 //depot/... //ws/...\n2 3 //depot/main/... //ws/...\n"
           "3 3 //depot/* //ws/*"}}},
        {"BuildArchmap",
         Rev9("//depot/copy/a.c", 1, 3, 1, "//depot/orig/a.c") + Rev9("//depot/copy/b.c", 1, 3, 1, "//depot/orig/b.c") +
             Rev9("//depot/own.c", 1, 0),
         {{"archmap", "AMafile AMdfile", "//depot/orig/* //depot/copy/*"}}},
        {"RemoveArchiveTable",
         "@pv@ 0 @db.archive@ @//depot/a@ @1.1@ @//depot/a@ 1 0 \n",
         // clang-format off
         {{"file:db.archive", "", "missing"}},
         {},
         {TBL_ARCHIVE}},
        // clang-format on
        {"BuildCommonPath",
         "@pv@ 0 @db.revcx@ 1 @//depot/a/b.c@ 1 0 \n"
         "@pv@ 0 @db.revcx@ 2 @//depot/a/b.c@ 2 1 \n"
         "@pv@ 0 @db.revcx@ 2 @//depot/a/x/y.c@ 1 0 \n"
         "@pv@ 0 @db.revcx@ 3 @//depot/a/b.c@ 3 1 \n"
         "@pv@ 0 @db.revcx@ 3 @//depot/b/c.c@ 1 0 \n"
         "@pv@ 0 @db.revcx@ 4 @//depot/z@ 1 0 \n"
         "@pv@ 2 @db.change@ 1 1 @ws@ @bob@ 100 1 @one@ @@ \n"
         "@pv@ 2 @db.change@ 2 2 @ws@ @bob@ 100 1 @two@ @@ \n"
         "@pv@ 2 @db.change@ 3 3 @ws@ @bob@ 100 1 @three@ @@ \n",
         {{"change", "CHchange CHroot", "3 //depot/...\n2 //depot/a/...\n1 //depot/a/*"}}},
        {"MoveBodyDate",
         "@pv@ 0 @db.boddate@ @job1@ 105 86400 \n"
         "@pv@ 0 @db.ixdate@ 86400 105 @job1@ \n",
         {{"bodtext", "BTkey BTattr BTbulk BTtext", "job1 105 0 000000086400"},
          // clang-format off
          {"ixtext", "ITword ITattr ITvalue", "000000086400 105 job1"},
          {"file:db.boddate", "", "missing"},
          {"file:db.ixdate", "", "missing"}},
         // clang-format on
         {},
         {TBL_BODDATE, TBL_IXDATE}},
        {"AddConfig",
         "@pv@ 1 @db.counters@ @security@ @3@ \n"
         "@pv@ 1 @db.counters@ @change@ @12@ \n",
         {{"config", "CFsname CFname CFvalue", "any security 3"},
          {"counters", "COname COvalue", "change 12\nupgrade 21"}}},
        {"SplitTemplate",
         "@pv@ 0 @db.template@ @//123//stream/main@ 0 0 @//stream/parent@ 1 0 @src/...@ @//stream/main/src/...@ \n"
         "@pv@ 0 @db.template@ @//stream/main@@ws1@ 5 1 @//stream/parent@ 1 0 @x/...@ @//stream/main/x/...@ \n"
         "@pv@ 0 @db.template@ @//stream/main@ 0 0 @//stream/parent@ 1 0 @y/...@ @//stream/main/y/...@ \n",
         {{"templatesx", "TSshelf TSname TSseq TSwchange TSparent TSvfile TSdfile",
           "123 //stream/main 0 0 //stream/parent src/... //stream/main/src/..."},
          {"templatewx", "TWclient TWname TWseq TWwchange TWvfile", "ws1 //stream/main 1 5 x/..."},
          {"template", "TVname TVvfile", "//stream/main y/..."}}},
        {"InitializeGraphDepot",
         "@pv@ 1 @db.depot@ @repo@ 0 @@ @repo/...@ \n",
         {{"depot", "DPname DPtype DPmap", "repo 0 repo/..."}, {"domain", "DOname", ""}}},
        {"PerformUpgrade171",
         "@pv@ 1 @db.depot@ @repo@ 7 @@ @repo/...@ \n"
         "@pv@ 7 @db.domain@ @repo@ 100 @@ @@ @@ @@ @alice@ 0 0 0 @@ @@ @@ 0 \n"
         "@pv@ 0 @db.repo@ @//repo/tools@ @bob@ 0 0 @@ @@ @@ \n"
         "@pv@ 0 @db.repo@ @//repo/done.git@ @@ 0 0 @@ @@ @@ \n"
         "@pv@ 0 @db.ref@ @//repo/tools@ @refs/heads/main@ 1 0000000000000000000000000000000000000000 @@ \n"
         "@pv@ 0 @db.graphperm@ @repo@ @//repo/...@ @*@ 4 @carol@ 1 \n"
         "@pv@ 0 @db.graphperm@ @repo@ @//repo/tools@ @*@ 4 @dave@ 1 \n",
         {{"repo", "RPrepo RPowner", "//repo/done.git \n//repo/tools.git bob"},
          {"ref", "RFrepo RFname", "//repo/tools.git refs/heads/main"},
          {"graphperm", "GPname GPrepo GPuser GPperm",
           "repo //repo/... alice 256\nrepo //repo/... carol 1\nrepo //repo/tools.git bob 256\nrepo //repo/tools.git "
           "dave 1"},
          // clang-format off
          {"file:repo/tools.git", "", "exists"},
          {"file:repo/tools", "", "missing"},
          {"file:db.repoview", "", "missing"}},
         // clang-format on
         {"repo", "repo/tools"},
         {TBL_REPOVIEW}},
    };
    // Callers share this one list by reference; the range, the test names and the test body all
    // index it in the same order.
    return cases;
}

// The parameter is an index into Cases(), not the case itself.
class UpgradeStepTable : public ::testing::TestWithParam<int> {};

// Each case gets a fresh database. Directories and retired tables come first, then the replay,
// then the steps, and last the comparison; the replay needs the tables' files in place, and the
// steps need the old rows.
TEST_P(UpgradeStepTable, OldRowsConverted) {
    const StepCase &c = Cases()[(size_t)GetParam()];
    const int level = LevelOf(c.step);
    // Stops on a step name that is not in the table, before -1 can be used as an index in RunFrom.
    ASSERT_GE(level, 0) << c.step;
    DmFixture f;
    for (const char *d : c.dirs) ASSERT_EQ(mkdir(f.Path(d).c_str(), 0755), 0) << d;
    // Has to come before the replay, which would otherwise have no file to put the rows of a
    // retired table into.
    for (int t : c.retired) UpgradeMakeRetiredTable(f.root.dir, t);
    // The level goes into the same text as the old rows, in a counter record of version 1, whose
    // value is text and so stands between @ signs.
    UpgradeReplay(*f.dm, c.journal + "@pv@ 1 @db.counters@ @upgrade@ @" + std::to_string(level) + "@ \n");
    Error le;
    // Shows that the replay reached the counters and that the data manager sees the very level the
    // run below starts from.
    ASSERT_EQ(DmUpgradeLevel(*f.dm, &le), level);

    FixedEnv env(f.root.dir);
    Error e;
    RunFrom(*f.dm, env, level, &e);
    StrBuf msg;
    // Formatted ahead of the assertion so that a failing step shows its own message beside the
    // case's name.
    e.Fmt(msg, Error::EF_PLAIN);
    ASSERT_FALSE(e.Test()) << c.step << ": " << msg.Text();
    // The checks use EXPECT, so one wrong table does not hide the results of the others.
    for (const Check &k : c.checks) {
        std::string got;
        // Skips the five characters of "file:", so "file:db.archive" looks for db.archive under
        // the root. Directories are checked this way too, as repo/tools.git is.
        if (!strncmp(k.table, "file:", 5)) got = DmFileExists(f.Path(k.table + 5)) ? "exists" : "missing";
        else got = UpgradeRows(*f.dm, UpgradeTable(*f.dm, k.table), k.columns);
        EXPECT_EQ(got, k.rows) << c.step << " " << k.table;
    }
}

// Range leaves out its end, so the indexes run from 0 to one below the number of cases.
INSTANTIATE_TEST_SUITE_P(Steps, UpgradeStepTable, ::testing::Range(0, (int)Cases().size()),
                         [](const ::testing::TestParamInfo<int> &i) {
                             // Test names must be unique and a step may have several cases, so the
                             // index is appended: the two for IntializeDepotDepot end in 5 and 6.
                             return std::string(Cases()[(size_t)i.param].step) + std::to_string(i.param);
                         });

// The owner grant names the repository as it is after the rename, so the
// owner keeps admin rights on it.
TEST(UpgradeSteps, RenamedRepositoryOwnerKeepsAdmin) {
    const int level = LevelOf("PerformUpgrade171");
    DmFixture f;
    // Only the depot's directory is made, with no repo/tools in it, so here the step also has to
    // succeed for a repository that has nothing on disk.
    ASSERT_EQ(mkdir(f.Path("repo").c_str(), 0755), 0);
    UpgradeMakeRetiredTable(f.root.dir, TBL_REPOVIEW);
    // No graphperm record is replayed, and the depot has no domain row naming an owner. Whatever
    // right bob holds afterwards therefore comes from the upgrade, out of the owner column of
    // db.repo.
    UpgradeReplay(*f.dm,
                  "@pv@ 1 @db.depot@ @repo@ 7 @@ @repo/...@ \n"
                  "@pv@ 0 @db.repo@ @//repo/tools@ @bob@ 0 0 @@ @@ @@ \n"
                  "@pv@ 1 @db.counters@ @upgrade@ @" +
                      std::to_string(level) + "@ \n");
    FixedEnv env(f.root.dir);
    Error e;
    RunFrom(*f.dm, env, level, &e);
    ASSERT_FALSE(e.Test());
    // Asks under the new name, with .git, although the journal only knew //repo/tools. 256 is the
    // permission value that the PerformUpgrade171 case expects in the owner's row.
    EXPECT_TRUE(f.dm->GraphPermission(StrRef("repo"), StrRef("//repo/tools.git"), StrRef("bob"), 256, nullptr, &e));
    // A user without any grant must be refused; otherwise the check above would also pass if
    // everybody were let in.
    EXPECT_FALSE(f.dm->GraphPermission(StrRef("repo"), StrRef("//repo/tools.git"), StrRef("eve"), 256, nullptr, &e));
    // Both calls report into the same Error, so a refusal that came from a failed read is not
    // taken for a real one.
    EXPECT_FALSE(e.Test());
}

}   // namespace
