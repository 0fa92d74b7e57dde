// The lines of resolve: the line before each resolve step, the line of a
// settled resolve, and the settled-resolve listing of an argument.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dmc/integ/dmresolved.h"
#include "kit/errortext.h"
#include "tests/dmc/resolve_helper.h"

namespace {

// Checks the wording of resolve output for steps still to do and for settled ones, and then which
// settled rows a file argument lists. The message tests build rows in memory and compare one line
// per case. The list tests store rows through the fixture, run DmResolvedList to its end and
// compare all its lines, along with the message given when nothing matched.
const char *Local = "/home/ws/a";
// A source in a numbered depot is a shelved file: //123/depot/b is printed as //depot/b@=123, with
// no revision range.
const char *B = "//depot/b", *Shelf = "//123/depot/b";

// The start revision is exclusive: 1 to 3 prints as #2,#3, and 1 to 2 as just #2. A baseRev of 0
// means no base, which drops the "using base" part even when the base is asked for.
DmpResolve Row(const char *source, int sfrev, int efrev, DmIntegHow how, int kind, int baseRev = 1) {
    DmpResolve r;
    r.resolve.RStfile.Set("//ws/a");
    r.resolve.RSffile.Set(source);
    r.resolve.RSsfrev = sfrev;
    r.resolve.RSefrev = efrev;
    r.resolve.RShow = how;
    r.resolve.RSbfile.Set(B);
    r.resolve.RSbrev = baseRev;
    r.kind = kind;
    r.base.REtype = 0;
    r.theirs.REtype = 0x10003;
    return r;
}

// Unlike an empty string, "(none)" makes it plain in the table that no line is expected.
std::string Text(const Error &e) { return e.GetErrorCount() ? ErrorText(e) : "(none)"; }

// For content (k 0) the row's kind picks the wording: 0 reports a deleted file, 2 and 3 a merge,
// 1, 4 and 5 a plain "vs" line, and 6 and 7 nothing. The base shows only for the merges, and not
// when the source was ignored. For other values of k the line names what is being resolved.
TEST(ResolveMessages, ResolvingLines) {
    struct {
        DmpResolve row;
        int k;
        bool showBase;
        std::string want;
    } cases[] = {
        {Row(B, 0, 1, HowMovedFrom, 3), 4, true, "/home/ws/a - resolving move to //depot/b using base //depot/b"},
        {Row(B, 0, 1, HowMovedFrom, 3), 4, false, "/home/ws/a - resolving move to //depot/b"},
        {Row(B, 1, 2, HowMergeFrom, 0), 0, true, "/home/ws/a - has been deleted - revert and sync."},
        {Row(Shelf, 0, 1, HowMergeFrom, 0), 0, true,
         "//depot/b@=123: can't resolve (shelved file was deleted); must revert, or revert -k and edit before "
         "submit."},
        {Row(B, 1, 2, HowMergeFrom, 2), 0, true, "/home/ws/a - text/binary merge //depot/b#2 using base //depot/b#1"},
        {Row(B, 1, 2, HowMergeFrom, 2, 0), 0, true, "/home/ws/a - text/binary merge //depot/b#2"},
        {Row(B, 1, 2, HowMergeFrom, 3), 0, true, "/home/ws/a - merging //depot/b#2 using base //depot/b#1"},
        {Row(B, 1, 2, HowMergeFrom, 3), 0, false, "/home/ws/a - merging //depot/b#2"},
        {Row(B, 1, 3, HowMergeFrom, 3), 0, false, "/home/ws/a - merging //depot/b#2,#3"},
        {Row(B, 1, 2, HowIgnoredOther, 3), 0, true, "/home/ws/a - merging //depot/b#2"},
        {Row(Shelf, 0, 1, HowMergeFrom, 3), 0, false, "/home/ws/a - merging //depot/b@=123"},
        {Row(B, 1, 2, HowMergeFrom, 1), 0, true, "/home/ws/a - vs //depot/b#2"},
        {Row(B, 1, 2, HowMergeFrom, 4), 0, true, "/home/ws/a - vs //depot/b#2"},
        {Row(B, 1, 2, HowMergeFrom, 5), 0, true, "/home/ws/a - vs //depot/b#2"},
        {Row(B, 1, 2, HowMergeFrom, 6), 0, true, "(none)"},
        {Row(B, 1, 2, HowMergeFrom, 7), 0, true, "(none)"},
        {Row(B, 1, 2, HowMergeFrom, 3), 1, true,
         "/home/ws/a - resolving filetype from //depot/b#2 using base //depot/b#1"},
        {Row(B, 1, 2, HowMergeFrom, 3), 6, false, "/home/ws/a - resolving charset from //depot/b#2"},
        {Row(B, 1, 2, HowMergeFrom, 3), 5, true,
         "/home/ws/a - resolving attributes from //depot/b#2 using base //depot/b#1"},
    };
    ResolveFixture f;
    Error e;
    auto data = f.Scan({}, &e);
    ASSERT_TRUE(data);
    for (const auto &c : cases) {
        Error m;
        data->ResolvingMessage(c.row, StrRef(Local), c.k, c.showBase, false, &m);
        EXPECT_EQ(c.want, Text(m));
    }
}

// The type picks the line as k does for pending steps: 0 is content, 1 the filetype and 4 a move.
DmpResolved Settled(const char *source, DmIntegHow how, int type, int state, int sfrev = 1, int efrev = 2) {
    DmpResolved r;
    r.RStfile.Set("//ws/a");
    r.RSffile.Set(source);
    r.RSsfrev = sfrev;
    r.RSefrev = efrev;
    r.RShow = how;
    r.RSstate = state;
    r.RSbfile.Set(B);
    r.RSbrev = 1;
    r.RSAtype = type;
    r.RSAres = 1;
    return r;
}

// A copy or an ignored source never shows a base here, even with showBase set. The level matters
// for an undo, which reads "undid" at 2 but "ignored" at 1.
TEST(ResolveMessages, ResolvedLines) {
    struct {
        DmpResolved row;
        bool showBase;
        int level;
        std::string want;
    } cases[] = {
        {Settled(B, HowMovedFrom, 4, 0x200, 0, 1), true, 2,
         "/home/ws/a - resolved move (moved from //depot/b) using base //depot/b"},
        {Settled(B, HowMovedFrom, 4, 0x200, 0, 1), false, 2, "/home/ws/a - resolved move (moved from //depot/b)"},
        {Settled(B, HowMergeFrom, 0, 0x2), true, 2, "/home/ws/a - merge from //depot/b#2 base //depot/b#1"},
        {Settled(B, HowEditFrom, 0, 0x2), true, 2, "/home/ws/a - edit from //depot/b#2 base //depot/b#1"},
        {Settled(B, HowCopyFrom, 0, 0x2), true, 2, "/home/ws/a - copy from //depot/b#2"},
        {Settled(B, HowMergeFrom, 0, 0x2), false, 2, "/home/ws/a - merge from //depot/b#2"},
        {Settled(B, HowIgnoredOther, 0, 0x2), true, 2, "/home/ws/a - ignored //depot/b#2"},
        {Settled(Shelf, HowMergeFrom, 0, 0x2), false, 2, "/home/ws/a - merge from //depot/b@=123"},
        {Settled(B, HowUndid, 0, 0x2), false, 2, "/home/ws/a - undid //depot/b#2"},
        {Settled(B, HowUndid, 0, 0x2), false, 1, "/home/ws/a - ignored //depot/b#2"},
        {Settled(B, HowMovedFrom, 4, 0x202), true, 2,
         "/home/ws/a - resolved move from //depot/b#2 using base //depot/b#1"},
        {Settled(B, HowMergeFrom, 1, 0x8), false, 2, "/home/ws/a - resolved filetype from //depot/b#2"},
    };
    for (const auto &c : cases) {
        Error m;
        DmResolvedList::ResolvedMessage(c.row, StrRef(Local), c.showBase, c.level, &m);
        EXPECT_EQ(c.want, Text(m));
    }
}

// Runs one listing from a fresh argument bundle and returns its lines. A null arg lists the whole
// workspace, which is not the same as naming //ws/....
struct ListFixture : ResolveFixture {
    std::vector<std::string> List(const char *arg, std::string *empty) {
        Error e;
        args = Bundle(PB_LIST, &e);
        StrRef text(arg ? arg : "");
        args->SetArg(arg ? &text : nullptr, 1, &e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        DmResolvedList list(*args, nullptr, &e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        std::vector<std::string> out;
        // Next returns null at the end. The client name stands in for the local path, so the
        // expected lines start with //ws/.
        while (const DmpResolved *r = list.Next()) {
            Error m;
            DmResolvedList::ResolvedMessage(*r, r->RStfile, false, 2, &m);
            out.push_back(ErrorText(m));
        }
        // Asked after the loop, when it is known whether a row was listed; the message stays empty
        // if one was.
        Error none;
        list.ReportNoFiles(text, &none);
        *empty = none.GetErrorCount() ? ErrorText(none) : "";
        return out;
    }
};

// Each settled part of a row gives its own line and pending parts give none. State 0x2 | 0x100
// lists the content and leaves out the move, 0x1 alone lists nothing, and 0x200 is a settled move.
// The combined moved-from and undid row yields two lines from one record.
TEST(ResolvedList, RowsPerSettledKind) {
    ListFixture f;
    f.Pending("//depot/a", B, 1, 2, HowMovedFromUndid, 0x2);          // moved from/undid: two lines
    f.Pending("//depot/c", B, 1, 2, HowMergeFrom, 0x2 | 0x100);       // content done, move pending
    f.Pending("//depot/d", B, 1, 2, HowMergeFrom, 0x1);               // nothing settled
    f.Pending("//depot/e", "//depot/x", 0, 1, HowMovedFrom, 0x200);   // a settled move
    std::string empty;
    std::vector<std::string> want = {
        "//ws/a - moved from //depot/b#2",
        "//ws/a - undid //depot/b#2",
        "//ws/c - merge from //depot/b#2",
        "//ws/e - resolved move (moved from //depot/x)",
    };
    EXPECT_EQ(want, f.List("//...", &empty));
    EXPECT_EQ("", empty);
    EXPECT_TRUE(f.List("//depot/d", &empty).empty());
    EXPECT_EQ("//depot/d - no file(s) resolved.", empty);
}

// An argument in depot syntax also filters by source, one in client syntax only by target. Both
// rows of //ws/a match //ws/a, but //depot/a keeps just the row whose source is //depot/a.
TEST(ResolvedList, DepotSyntaxKeepsOnlySourcesUnderTheArgument) {
    ListFixture f;
    f.Pending("//depot/a", B, 1, 2, HowMergeFrom, 0x2);
    f.Pending("//depot/a", "//depot/a", 1, 2, HowMergeFrom, 0x2);
    f.Pending("//depot/q", Shelf, 0, 1, HowMergeFrom, 0x2, B, 1);   // shelved: the base file is the source
    std::string empty;
    EXPECT_EQ(std::vector<std::string>{"//ws/a - merge from //depot/a#2"}, f.List("//depot/a", &empty));
    // The target matches, yet its source counts as //depot/b, which is not under //depot/q, so
    // nothing is listed.
    EXPECT_TRUE(f.List("//depot/q", &empty).empty());
    EXPECT_EQ("//depot/q - no file(s) resolved.", empty);
    std::vector<std::string> both = {"//ws/a - merge from //depot/a#2", "//ws/a - merge from //depot/b#2"};
    EXPECT_EQ(both, f.List("//ws/a", &empty));
    EXPECT_EQ(std::vector<std::string>{"//ws/q - merge from //depot/b@=123"}, f.List("//ws/q", &empty));
    // Under the wider path all three sources match, the shelved one through its base file.
    EXPECT_EQ(3u, f.List("//depot/...", &empty).size());
}

// The source //other/x lies outside //depot/..., so the depot argument drops the row although its
// target //depot/a matches. With no argument or a client path the source is not compared and the
// row stays.
TEST(ResolvedList, WholeWorkspaceKeepsSourcesOutsideTheView) {
    ListFixture f;
    f.Pending("//depot/a", "//other/x", 1, 2, HowMergeFrom, 0x2);
    std::string empty;
    EXPECT_EQ(std::vector<std::string>{"//ws/a - merge from //other/x#2"}, f.List(nullptr, &empty));
    EXPECT_EQ(std::vector<std::string>{"//ws/a - merge from //other/x#2"}, f.List("//ws/...", &empty));
    EXPECT_TRUE(f.List("//depot/...", &empty).empty());
    EXPECT_EQ("//depot/... - no file(s) resolved.", empty);
}

}   // namespace
