// Record-pipe stages over small array sources: one case per stage and
// edge case, each a chain built over a source and the rows it gives.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "schema/dbpipe.h"
#include "schema/dbpipearray.h"
#include "schema/dbpipemerge.h"
#include "schema/dbpipeprobe.h"
#include "schema/dbpipeproject.h"
#include "schema/dbpiperestrict.h"
#include "schema/dbpipeselect.h"
#include "schema/dbpipesort.h"
#include "tests/db/record_kinds_helper.h"
#include "tests/schema/pipe_helper.h"

namespace {

// What a case can reach while it builds and runs its chain.
struct Ctx {
    // Keys handed to a stage stay allocated until the Ctx goes, which is after the chain is
    // deleted, so a stage may hold on to the pointer.
    RowPool keys;
    CallCounts src;     // calls that reached the source (through a counter)
    CallCounts other;   // a second source, where a case has one
    void *Key(const std::string &item) { return keys.Row(item); }
};

using Build = std::function<DbPipe *(DbPipe *src, Ctx &)>;
using Run = std::function<std::string(DbPipe *, Ctx &)>;

// build wraps the source in the stage under test and returns the outermost pipe; run drives that
// pipe, and the text it returns must equal want exactly, blanks included.
struct PipeCase {
    const char *name;
    std::string source;   // rows of the REdfile, RErev, REtag layout
    Build build;
    Run run;   // null: drain once
    std::string want;
    // Null keeps the rows as written. The decoding cases need that, because a coded row builds on
    // the one before it: sorted by file, 00ab zz FFc would come out as 00ab FFc zz. The sort cases
    // need it so that the stage has something to sort.
    const char *order = "REdfile,RErev";   // the source's sort order, or none
};

// Keeps every second row, and explains the others.
const ErrorId everyOtherReason = {ErrorOf(30, 10, E_INFO, EV_EMPTY, 0), "Only every other row."};
// The counter is never reset, so the choice follows how many rows were offered, not what they
// hold. Six rows give n = 1 to 6, and rows 2, 4 and 6 are kept.
class EveryOther : public DbPipeSelector {
public:
    const ErrorId *Reason() override { return &everyOtherReason; }
    int Select(const void *) override { return ++n % 2 == 0; }
    int n = 0;
};
// Refusing each row makes the select stage read its upstream to the end: six rows and the Fetch
// that returns 0, so seven fetches.
class Nothing : public DbPipeSelector {
public:
    int Select(const void *) override { return 0; }
};

// Starts with a blank and a bar, so a case that gives no rows still has to expect that leading
// blank.
std::string Counts(const CallCounts &c) {
    return " | fetches " + std::to_string(c.fetches) + " positions " + std::to_string(c.positions) + " releases " +
           std::to_string(c.releases);
}

// A target layout for projections: CHchange (int), CHdesc (text).
const DbRecord &ChangeLayout() {
    // Made once and never deleted, since a projection is given its address and reads it while the
    // chain runs.
    static const DbRecord *l = [] {
        auto *r = new DbRecord;
        r->PlaceField(testkind::Int(), "CHchange");
        r->PlaceField(testkind::Text(), "CHdesc");
        return r;
    }();
    return *l;
}

// The rows, then the calls that reached the counted source.
std::string DrainCounted(DbPipe *p, Ctx &c) {
    // Drain has a statement of its own: the operands of + have no fixed order, and counters read
    // first would show only the calls made before draining.
    std::string rows = Drain(p);
    return rows + Counts(c.src);
}

std::string Many(char c, int n) { return std::string((size_t)n, c); }

// Longer than two hex digits can express. In the CompressPast255 cases the rows share 300
// characters, but the count stops at FF, 255, so the second row carries the other 45 letters again
// before its y.
const std::string shared300 = Many('a', 300);

// Drained rows show all the fields of the pipe's layout, so a row without a tag ends in a colon
// and one without a rev prints 0, as in abc:0:. Source text is split at blanks and colons, so no
// value may contain either.
std::vector<PipeCase> Cases() {
    return {
        // --- Restrict ---------------------------------------------------------
        {"RestrictEqual", "//a/e:1 //a/f:1 //a/f:2 //a/g:1",
         [](DbPipe *s, Ctx &c) { return new DbPipeRestrict(s, c.Key("//a/f"), "REdfile"); }, nullptr,
         "//a/f:1: //a/f:2:"},
        {"RestrictAbove", "//a:1 //a:2 //a:3 //a:4",
         [](DbPipe *s, Ctx &c) { return new DbPipeRestrict(s, c.Key("//a:2"), "RErev=G"); }, nullptr, "//a:3: //a:4:"},
        {"RestrictAtLeast", "//a:1 //a:2 //a:3 //a:4",
         [](DbPipe *s, Ctx &c) { return new DbPipeRestrict(s, c.Key("//a:3"), "RErev=g"); }, nullptr, "//a:3: //a:4:"},
        {"RestrictNotEqual", "//a:1 //a:2 //a:3",
         [](DbPipe *s, Ctx &c) { return new DbPipeRestrict(s, c.Key("//a:2"), "RErev=!"); }, nullptr, "//a:1: //a:3:"},
        // Positioned: matching rows from the key on, the others skipped up
        // to the source's end.
        {"RestrictPos", "//a/e:1 //a/f:1 //a/f:2 //a/g:1 //a/h:1",
         [](DbPipe *s, Ctx &c) { return new DbPipeRestrictPos(new CountingPipe(s, &c.src), "REdfile"); },
         [](DbPipe *p, Ctx &c) {
             // The source is positioned once and then gives //a/f:1, //a/f:2, //a/g:1 and //a/h:1
             // before its end, which makes five fetches. //a/e:1 is never read.
             p->Position(c.Key("//a/f"));
             std::string rows = Drain(p);
             return rows + Counts(c.src);
         },
         "//a/f:1: //a/f:2: | fetches 5 positions 1 releases 0"},
        // Keyed: the first row past the key ends it, nothing more is read.
        {"RestrictKeyStopsAtNextKey", "//a/e:1 //a/f:1 //a/f:2 //a/g:1 //a/h:1",
         [](DbPipe *s, Ctx &c) { return new DbPipeRestrictKey(new CountingPipe(s, &c.src), "REdfile"); },
         [](DbPipe *p, Ctx &c) {
             // Three fetches: the two //a/f rows and //a/g:1, whose different file ends the
             // result. This relies on the source being sorted by file.
             p->Position(c.Key("//a/f"));
             std::string rows = Drain(p);
             return rows + Counts(c.src);
         },
         "//a/f:1: //a/f:2: | fetches 3 positions 1 releases 0"},

        // --- Projection -------------------------------------------------------
        {"ProjectOwnLayout", "//a/e:1:x //a/f:3:y",
         [](DbPipe *s, Ctx &) { return new DbPipeProject(s, "REdfile,RErev", nullptr, ""); }, nullptr,
         "//a/e:1 //a/f:3"},
        {"ProjectOwnLayoutReordered", "//a/e:1:x //a/f:3:y",
         [](DbPipe *s, Ctx &) { return new DbPipeProject(s, "REtag,REdfile", nullptr, ""); }, nullptr,
         "x://a/e y://a/f"},
        {"ProjectIntoTarget", "//a/e:1:x //a/f:3:y",
         [](DbPipe *s, Ctx &) { return new DbPipeProject(s, "RErev,REdfile", &ChangeLayout(), "CHchange,CHdesc"); },
         nullptr, "1://a/e 3://a/f"},

        // --- Front coding -----------------------------------------------------
        {"CompressSharedPrefixes", "abc abd b", [](DbPipe *s, Ctx &) { return new DbPipeCompress(s, "REdfile"); },
         nullptr, "00abc:0: 02d:0: 00b:0:"},
        {"CompressTwoColumnsApart", "//depot/a/b:1:tagA //depot/a/x:2:tagB",
         [](DbPipe *s, Ctx &) { return new DbPipeCompress(s, "REdfile", "REtag"); }, nullptr,
         "00//depot/a/b:1:00tagA 0Ax:2:03B"},
        {"CompressRoundTrip", "abc abd b //depot/a/b //depot/a/x",
         [](DbPipe *s, Ctx &) { return new DbPipeUnCompress(new DbPipeCompress(s, "REdfile"), "REdfile"); }, nullptr,
         "//depot/a/b:0: //depot/a/x:0: abc:0: abd:0: b:0:"},
        {"CompressPast255", shared300 + "x " + shared300 + "y",
         [](DbPipe *s, Ctx &) { return new DbPipeCompress(s, "REdfile"); }, nullptr,
         "00" + shared300 + "x:0: FF" + Many('a', 45) + "y:0:"},
        {"CompressPast255RoundTrip", shared300 + "x " + shared300 + "y",
         [](DbPipe *s, Ctx &) { return new DbPipeUnCompress(new DbPipeCompress(s, "REdfile"), "REdfile"); }, nullptr,
         shared300 + "x:0: " + shared300 + "y:0:"},
        {"UnCompressLowerCaseHex", "00//depot/a/b 0ax",
         [](DbPipe *s, Ctx &) { return new DbPipeUnCompress(s, "REdfile"); }, nullptr,
         "//depot/a/b:0: //depot/a/x:0:", nullptr},
        // Damaged coding from another server: no digits, or a count past
        // the previous value, is taken as far as it goes.
        {"UnCompressDamaged", "00ab zz FFc", [](DbPipe *s, Ctx &) { return new DbPipeUnCompress(s, "REdfile"); },
         nullptr, "ab:0: zz:0: zzc:0:", nullptr},

        // --- Probe --------------------------------------------------------------
        {"ProbeReaimed", "//a/e:1 //a/f:1 //a/g:1",
         [](DbPipe *s, Ctx &c) {
             return new DbPipeProbe(RevLayout(), new CountingPipe(s, &c.src), "REdfile", c.Key("//a/f"));
         },
         [](DbPipe *p, Ctx &c) {
             // Each key costs one position and two fetches, the matching row and the one that ends
             // the match: //a/g:1 for the first key, the end of the source for the second.
             std::string first = Drain(p);
             p->Probe(c.Key("//a/g"));
             std::string second = Drain(p);
             return first + " | " + second + Counts(c.src);
         },
         "//a/f:1: | //a/g:1: | fetches 4 positions 2 releases 0"},
        // Probe positions the scan, but never below the probe key.
        {"ProbePositionedBelowKey", "//a/e:1 //a/f:1 //a/f:2 //a/g:1",
         [](DbPipe *s, Ctx &c) { return new DbPipeProbe(RevLayout(), s, "REdfile", c.Key("//a/f")); },
         [](DbPipe *p, Ctx &c) {
             // //a/a sorts below the probe key //a/f, so the scan starts at //a/f:1 and //a/e:1
             // does not appear. The second Position lies within the key's rows and skips //a/f:1.
             p->Position(c.Key("//a/a"));
             std::string a = Drain(p);
             p->Position(c.Key("//a/f:2"));
             std::string b = Drain(p);
             return a + " | " + b;
         },
         "//a/f:1: //a/f:2: | //a/f:2:"},
        // "L": rows above the key; the upstream is never repositioned.
        {"ProbeModeLessLeavesUpstream", "//a:1 //a:2 //a:3 //a:4 //a:5",
         [](DbPipe *s, Ctx &c) {
             return new DbPipeProbe(RevLayout(), new CountingPipe(s, &c.src), "RErev=L", c.Key("//a:2"));
         },
         [](DbPipe *p, Ctx &c) {
             std::string first = Drain(p);
             p->Probe(c.Key("//a:0"));
             // All five revs are above 0, yet nothing comes: the first drain used six fetches to
             // reach the end of the source, which stays there, and this one adds only the seventh.
             std::string second = Drain(p);
             return first + " | " + second + Counts(c.src);
         },
         "//a:3: //a:4: //a:5: |  | fetches 7 positions 0 releases 0"},

        // --- Sparse ---------------------------------------------------------------
        {"SparseFallsBack", "//a/e:1:first //a/f:1:first //a/f:2:first",
         [](DbPipe *s, Ctx &) {
             DbPipe *a = new DbPipeProbe(RevLayout(), s, "REdfile");
             // This input has a row for //a/f as well, with rev 9. It must not show up, because
             // the first input has rows for that key.
             DbPipe *b =
                 new DbPipeProbe(RevLayout(), Source("//a/f:9:second //a/g:1:second //a/g:2:second"), "REdfile");
             return new DbPipeSparse(a, b, 0);
         },
         [](DbPipe *p, Ctx &c) {
             std::string out;
             // The order of the keys matters: //a/f is found in the first input, //a/g only in the
             // second, //a/h in neither, and //a/e then checks that the stage returns to the first
             // input after having left it.
             for (const char *k : {"//a/f", "//a/g", "//a/h", "//a/e"}) {
                 p->Position(c.Key(k));
                 out += std::string(k) + "=" + Drain(p) + " ";
             }
             return out;
         },
         "//a/f=//a/f:1:first //a/f:2:first //a/g=//a/g:1:second //a/g:2:second //a/h= //a/e=//a/e:1:first "},

        // --- Selection --------------------------------------------------------------
        {"SelectEveryOther", "//a:1 //a:2 //a:3 //a:4 //a:5 //a:6",
         [](DbPipe *s, Ctx &) { return new DbPipeSelect(s, new EveryOther); },
         [](DbPipe *p, Ctx &) {
             std::string rows = Drain(p);
             return rows + " | counted " + std::to_string(p->RowsReturned());
         },
         "//a:2: //a:4: //a:6: | counted 3"},
        {"SelectNothingReadsAll", "//a:1 //a:2 //a:3 //a:4 //a:5 //a:6",
         [](DbPipe *s, Ctx &c) { return new DbPipeSelect(new CountingPipe(s, &c.src), new Nothing); }, DrainCounted,
         " | fetches 7 positions 0 releases 0"},

        // --- Drip and share --------------------------------------------------------
        {"DripFirstRowOnly", "//a:1 //a:2 //a:3",
         [](DbPipe *s, Ctx &c) { return new DbPipeDrip(new CountingPipe(s, &c.src)); },
         [](DbPipe *p, Ctx &c) {
             std::string a = Drain(p);
             // The Position is passed on, as positions 1 shows, but does not allow another row:
             // the stage answers 0 itself, and the source has seen one fetch in all.
             p->Position(c.Key("//a:1"));
             std::string b = Drain(p);
             return a + " | " + b + Counts(c.src);
         },
         "//a:1: |  | fetches 1 positions 1 releases 0"},

        // --- Sort -------------------------------------------------------------------
        {"SortDescending", "//a:3 //a:1 //a:2", [](DbPipe *s, Ctx &) { return new DbPipeSort(s, "RErev=d"); }, nullptr,
         "//a:3: //a:2: //a:1:", nullptr},
        {"SortByTwoColumns", "//b:1 //a:2 //b:3 //a:1",
         [](DbPipe *s, Ctx &) { return new DbPipeSort(s, "REdfile=d,RErev"); }, nullptr,
         "//b:1: //b:3: //a:1: //a:2:", nullptr},
        {"SortPositionedAboveAll", "//a:3 //a:1 //a:2", [](DbPipe *s, Ctx &) { return new DbPipeSort(s, "RErev"); },
         [](DbPipe *p, Ctx &c) {
             // Only RErev is compared, so 9 lies past 1, 2 and 3. The index is then 3, the number
             // of rows held and one past the last row's index, 2.
             p->Position(c.Key("//a:9"));
             std::string rows = Drain(p);
             return rows + " | index " + std::to_string(p->GetIndex());
         },
         " | index 3", nullptr},
        {"SortPositionedInside", "//a:3 //a:1 //a:2 //a:5", [](DbPipe *s, Ctx &) { return new DbPipeSort(s, "RErev"); },
         [](DbPipe *p, Ctx &c) {
             // No Fetch came before this, so the sort has to load and order its rows to find the
             // place. The row before the key, rev 1, is left out.
             p->Position(c.Key("//a:2"));
             return Drain(p);
         },
         "//a:2: //a:3: //a:5:", nullptr},
        {"SortEmptyReleasesUpstream", "",
         [](DbPipe *s, Ctx &c) { return new DbPipeSort(new CountingPipe(s, &c.src), "RErev"); }, DrainCounted,
         " | fetches 1 positions 0 releases 1"},
        // A sort released before it loaded gives its upstream back itself,
        // and serves nothing afterwards.
        {"SortReleasedUnloaded", "//a:1 //a:2",
         [](DbPipe *s, Ctx &c) { return new DbPipeSort(new CountingPipe(s, &c.src), "RErev"); },
         [](DbPipe *p, Ctx &c) {
             p->Release();
             std::string rows = Drain(p);
             return rows + Counts(c.src);
         },
         " | fetches 0 positions 0 releases 1"},

        // --- Re-sort by group ------------------------------------------------------
        // After the first row only the first file's rows (and the next
        // file's first row) have been read.
        {"ReSortByGroup", "//a:1:x //a:3:y //a:2:z //b:1:x //b:2:y //c:5:x",
         [](DbPipe *s, Ctx &c) { return new DbPipeReSort(new CountingPipe(s, &c.src), "REdfile", "REdfile,RErev=d"); },
         [](DbPipe *p, Ctx &c) {
             Error e;
             void *r = p->Layout()->NewRecord();
             // Builds the first group from the three //a rows and the first //b row, which shows
             // that the group is over. That is four rows read, and the highest rev, 3, comes out
             // first.
             p->Fetch(r, &e);
             std::string first = RowText(*p->Layout(), r) + " read " + std::to_string(c.src.rows);
             p->Layout()->FreeRecord(r);
             std::string rest = Drain(p);
             return first + " | " + rest;
         },
         "//a:3:y read 4 | //a:2:z //a:1:x //b:2:y //b:1:x //c:5:x", "REdfile"},
        {"ReSortPositionedInOtherGroup", "//a:1 //a:3 //b:1 //b:4 //b:2 //c:5",
         [](DbPipe *s, Ctx &) { return new DbPipeReSort(s, "REdfile", "REdfile,RErev=d"); },
         [](DbPipe *p, Ctx &c) {
             // Group //b holds revs 4, 2, 1 in the stage's order, so a start at 2 leaves out 4 and
             // goes on with 1. The next group follows in full, and //a is passed over.
             p->Position(c.Key("//b:2"));
             return Drain(p);
         },
         "//b:2: //b:1: //c:5:", "REdfile"},

        // --- Uniq -------------------------------------------------------------------
        {"UniqByFile", "//a:1 //a:2 //b:1", [](DbPipe *s, Ctx &) { return new DbPipeUniq(s, "REdfile"); }, nullptr,
         "//a:1: //b:1:"},
        // The last key starts empty, so an empty first file is a repeat.
        {"UniqEmptyFirstRow", "-:1 -:2 //a:1 //b:1", [](DbPipe *s, Ctx &) { return new DbPipeUniq(s, "REdfile"); },
         nullptr, "//a:1: //b:1:"},
        {"UniqPositionResets", "//a:1 //a:2 //b:1", [](DbPipe *s, Ctx &) { return new DbPipeUniq(s, "REdfile"); },
         [](DbPipe *p, Ctx &c) {
             std::string a = Drain(p);
             // The start lies inside the rows of //a, so the first row given for that file is now
             // //a:2 instead of //a:1.
             p->Position(c.Key("//a:2"));
             std::string b = Drain(p);
             return a + " | " + b;
         },
         "//a:1: //b:1: | //a:2: //b:1:"},

        // --- Merge ------------------------------------------------------------------
        // The equal 3 follows a row of the second input: the second's row.
        {"MergeEqualAfterSecond", "x:1:A x:3:A x:5:A",
         [](DbPipe *s, Ctx &) { return new DbPipeMerge(s, Source("x:2:B x:3:B x:4:B"), "REdfile,RErev", 0); }, nullptr,
         "x:1:A x:2:B x:3:B x:4:B x:5:A"},
        {"MergePreferFirst", "x:1:A x:3:A x:5:A",
         [](DbPipe *s, Ctx &) { return new DbPipeMerge(s, Source("x:2:B x:3:B x:4:B"), "REdfile,RErev", 1); }, nullptr,
         "x:1:A x:2:B x:3:A x:4:B x:5:A"},
        // The equal 3 follows a row of the first input: the first's row.
        {"MergeEqualAfterFirst", "x:1:A x:3:A x:5:A",
         [](DbPipe *s, Ctx &) { return new DbPipeMerge(s, Source("x:3:B x:4:B"), "REdfile,RErev", 0); }, nullptr,
         "x:1:A x:3:A x:4:B x:5:A"},
        {"MergeSecondEmpty", "x:1:A x:3:A",
         [](DbPipe *s, Ctx &) { return new DbPipeMerge(s, Source(""), "REdfile,RErev", 0); }, nullptr, "x:1:A x:3:A"},
        {"MergeFirstEmpty", "",
         [](DbPipe *s, Ctx &) { return new DbPipeMerge(s, Source("x:1:B x:2:B"), "REdfile,RErev", 1); }, nullptr,
         "x:1:B x:2:B"},
        {"MergePositioned", "x:1:A x:3:A x:5:A",
         [](DbPipe *s, Ctx &) { return new DbPipeMerge(s, Source("x:2:B x:4:B"), "REdfile,RErev", 0); },
         [](DbPipe *p, Ctx &c) {
             // The first input resumes at x:3 and the second, which has no 3, at x:4. The merge
             // goes on from there without x:1 and x:2.
             p->Position(c.Key("x:3"));
             return Drain(p);
         },
         "x:3:A x:4:B x:5:A"},
    };
}

// gtest finds this through the namespace of PipeCase and uses it to print the parameter; without
// it a failure would show the bytes of the struct.
void PrintTo(const PipeCase &c, std::ostream *os) { *os << c.name; }

class PipeStage : public ::testing::TestWithParam<PipeCase> {};

}   // namespace

TEST_P(PipeStage, GivesTheRows) {
    const PipeCase &pc = GetParam();
    // Declared ahead of the chain and destroyed after it: a counting pipe writes to these counters
    // even in its destructor.
    Ctx ctx;
    DbPipe *src = Source(pc.source, pc.order);
    DbPipe *p = pc.build(src, ctx);
    std::string got = pc.run ? pc.run(p, ctx) : Drain(p);
    // Only the outermost pipe is deleted here, as each stage was handed its upstream when it was
    // built. got is a separate string, so it can be compared afterwards.
    delete p;
    EXPECT_EQ(got, pc.want);
}

// gtest requires names that are unique and made of letters, digits and underscores, so a new case
// must follow that. They end the full test name, as in Cases/PipeStage.GivesTheRows/UniqByFile.
INSTANTIATE_TEST_SUITE_P(Cases, PipeStage, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<PipeCase> &i) { return std::string(i.param.name); });
