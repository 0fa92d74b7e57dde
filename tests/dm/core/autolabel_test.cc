// Automatic labels: the revision-token check, expansion by change and by
// date against narrower and wider view lines, and the read-only map.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dm/dmautolabel.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabnumbers.h"
#include "tests/dm/dm16_helper.h"
#include "tests/dm/dm_helper.h"

namespace {

using Lines = std::vector<std::string>;

// Lines in listing order (lowest slot first): "[mark]left right".
Lines MapLines(const ViewMap &m) {
    Lines out;
    // GetEntry counts from the far end of the listing: index Count() - 1 is its first line and 0
    // its last, hence the walk downwards.
    for (int i = m.Count() - 1; i >= 0; i--) {
        ViewMapEntry *l = m.GetEntry(i);
        // The mark stands before the left half. An "&" or "@" in front of the right half, as in
        // the read-only map, is text of that half and says nothing of the entry's type.
        std::string mark = l->Type() == MapExclude ? "-" : l->Type() == MapDitto ? "&" : "";
        out.push_back(mark + l->Half(LHS).Text().Text() + " " + l->Half(RHS).Text().Text());
    }
    return out;
}

// The revision is the text of the label's Revision field, "@" and all; an empty one makes an
// ordinary label. Another type puts a different kind of domain into the same table.
void PutLabel(Dm &dm, const char *name, const char *revision, char type = 'l') {
    DmrDomain d;
    d.DOname.Set(name);
    d.DOtype = (uint8_t)type;
    d.DOextra.Set(revision);
    DmPutRow(dm, TBL_DOMAIN, &d);
}

// VIseq numbers the lines from 0 in the order given, so the list reads as the view does. A label
// without any call to this has an empty view.
void PutView(Dm &dm, const char *name, std::vector<std::pair<int, const char *>> lines) {
    int seq = 0;
    for (auto &l : lines) {
        DmrView v;
        v.VIname.Set(name);
        v.VIseq = seq++;
        v.VImapflag = l.first;
        // A label's line keeps its path on the depot side only.
        v.VIdfile.Set(l.second);
        DmPutRow(dm, TBL_VIEW, &v);
    }
}

void PutChange(Dm &dm, int change, int date) {
    DmrChange c;
    c.CHchange = change;
    c.CHkey = change;
    c.CHdate = date;
    c.CHstatus = 1;
    DmPutRow(dm, TBL_CHANGE, &c);
}

const char *const dateText = "2026/03/04:12:00:00 +0000";

// The changes are dated relative to what the parser makes of the same text the label carries, so
// the test needs no time worked out by hand.
int DateValue() {
    Error e;
    int d = 0;
    DmvParseDate(d, StrRef(dateText), &e);
    EXPECT_FALSE(e.Test());
    return d;
}

}   // namespace

TEST(AutoLabel, ExpansionAgainstNarrowerAndWiderViewLines) {
    DmFixture f;
    Dm &dm = *f.dm;
    PutLabel(dm, "rel", "@1234");
    // Against the argument //depot/main/... the first line is narrower and stays as it is, the
    // second is wider and shrinks to the argument's path, the exclusion stays an exclusion, and
    // //other/... shares nothing with it and gives no line.
    PutView(dm, "rel",
            {{MapInclude, "//depot/main/sub/..."},
             {MapInclude, "//depot/..."},
             {MapExclude, "//depot/main/sub/x"},
             {MapInclude, "//other/..."}});
    ViewMap rev;
    // The right half is a revision token followed by the path. Expansion swaps the token only:
    // "rel" becomes "1234".
    rev.Insert("//depot/main/...", "rel//depot/main/...");
    Error e;
    // Three lines come out of the one, yet the result is 1, so it is not a count of lines.
    EXPECT_EQ(DmAutoLabels::ExpandAutoLabels(dm, rev, &e), 1);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(MapLines(rev),
              (Lines{"//depot/main/sub/... 1234//depot/main/sub/...", "//depot/main/... 1234//depot/main/...",
                     "-//depot/main/sub/x 1234//depot/main/sub/x"}));
}

TEST(AutoLabel, OrdinaryLabelLineIsKept) {
    DmFixture f;
    Dm &dm = *f.dm;
    PutLabel(dm, "auto", "@77");
    PutLabel(dm, "plain", "");
    // A slash in a label name would run into the path behind the token, so the map below writes
    // this name as a%2Fb, and it must be decoded before the label is looked up.
    PutLabel(dm, "a/b", "@88");
    // An empty view stands for the argument's path.
    ViewMap rev;
    rev.Insert("//d/a/...", "now//d/a/...");
    rev.Insert("//d/b/...", "plain//d/b/...");
    rev.Insert("//d/c/...", "auto//d/c/...");
    rev.Insert("//d/e/...", "55//d/e/...");
    rev.Insert("//d/f/...", "a%2Fb//d/f/...");
    Error e;
    // A result of 0 doesn't mean an untouched map: auto and a%2Fb have turned into 77 and 88,
    // while now, plain and 55 stay.
    EXPECT_EQ(DmAutoLabels::ExpandAutoLabels(dm, rev, &e), 0);
    EXPECT_EQ(MapLines(rev), (Lines{"//d/a/... now//d/a/...", "//d/b/... plain//d/b/...", "//d/c/... 77//d/c/...",
                                    "//d/e/... 55//d/e/...", "//d/f/... 88//d/f/..."}));

    // Nothing to expand: the map stays as it was.
    ViewMap only;
    only.Insert("//d/b/...", "plain//d/b/...");
    EXPECT_EQ(DmAutoLabels::ExpandAutoLabels(dm, only, &e), 0);
    EXPECT_EQ(MapLines(only), (Lines{"//d/b/... plain//d/b/..."}));
}

TEST(AutoLabel, DateTakesNewestChangeAtOrBeforeIt) {
    DmFixture f;
    Dm &dm = *f.dm;
    const int d = DateValue();
    // Change 11 lies exactly on the label's date and must win: 10 is older, and 12 is past the
    // date though its number is higher.
    PutChange(dm, 10, d - 100);
    PutChange(dm, 11, d);
    PutChange(dm, 12, d + 100);
    PutLabel(dm, "dated", (std::string("@") + dateText).c_str());
    PutLabel(dm, "early", "@2000/01/01");
    PutView(dm, "dated", {{MapInclude, "//depot/..."}});
    PutView(dm, "early", {{MapInclude, "//depot/..."}});
    Error e;
    ViewMap out;
    EXPECT_EQ(DmAutoLabels::AutoLabelMap(dm, out, StrRef("dated"), StrRef("//depot/x/..."), &e), 1);
    EXPECT_EQ(MapLines(out), (Lines{"//depot/x/... 11//depot/x/..."}));
    // No change that early: the label is not expanded.
    ViewMap none;
    EXPECT_EQ(DmAutoLabels::AutoLabelMap(dm, none, StrRef("early"), StrRef("//depot/x/..."), &e), 0);
    EXPECT_EQ(none.Count(), 0);
}

TEST(AutoLabel, CheckAutoLabelRef) {
    DmFixture f;
    Dm &dm = *f.dm;
    PutLabel(dm, "auto", "@1234");
    PutLabel(dm, "dated", "@2020/01/01");
    PutLabel(dm, "plain", "");
    PutLabel(dm, "norev", "1234");
    PutLabel(dm, "junk", "@yesterday");
    // A client in the same table: the lookup must go by type as well as name, so this counts as a
    // missing label.
    PutLabel(dm, "ws", "", 'c');
    struct Case {
        const char *token;
        int ok;
        const char *message;
    } cases[] = {
        // clang-format off
        {"", 1, ""},
        {"now", 1, ""},
        {"42", 1, ""},
        {"auto", 1, ""},
        {"dated", 1, ""},
        {"plain", 0, "Label 'plain' isn't an automatic label. The Revision field is empty."},
        {"norev", 0, "The Revision field in label 'norev' isn't set to a changelist or date."},
        {"junk", 0, "The Revision field in label 'junk' isn't set to a changelist or date."},
        {"missing", 0, "Label 'missing' doesn't exist."},
        {"ws", 0, "Label 'ws' doesn't exist."},
        // clang-format on
    };
    for (const Case &c : cases) {
        Error e;
        EXPECT_EQ(DmAutoLabels::CheckAutoLabelRef(dm, StrRef(c.token), &e), c.ok) << c.token;
        // The text is compared for accepted tokens too, where it must be empty, so a message left
        // behind with a good result would show.
        StrBuf m;
        e.Fmt(m, Error::EF_PLAIN);
        EXPECT_STREQ(m.Text(), c.message) << c.token;
    }
}

TEST(AutoLabel, ReadOnlyMap) {
    DmFixture f;
    ViewMap view;
    view.Insert("//depot/...", "//ws/...");
    // The exclusion lies inside the change line //depot/a/..., so it must carry over and keep
    // //ws/a/x out of the read-only map.
    view.Insert("//depot/a/x", "//ws/a/x", MapExclude);
    view.Insert("//depot/d/...", "//ws/d/...", MapDitto);
    ViewMap changes;
    // One change line has a depot path on its left, the other a client path. The first goes
    // through the view to //ws/a/..., the second is already in client form; in both the change
    // number gives way to "@".
    changes.Insert("//depot/a/...", "55//depot/a/...");
    changes.Insert("//ws/b/...", "56//ws/b/...");
    ViewMap ro;
    // A leftover line that must be gone afterwards, as the build replaces the map and doesn't add
    // to it.
    ro.Insert("//stale/...", "@//stale/...");
    DmAutoLabels::BuildReadOnlyMap(*f.dm, ro, StrRef("ws"), view, changes);
    EXPECT_EQ(MapLines(ro), (Lines{"//ws/a/... @//depot/a/...", "-//ws/a/x @//depot/a/...", "//ws/b/... @//ws/b/...",
                                   "//ws/d/... &//ws/d/..."}));
    // Three lookups by client path: y lies under the change line, x is excluded, and c is in the
    // view but under no change line.
    EXPECT_NE(ro.Check(LHS, StrRef("//ws/a/y")), nullptr);
    EXPECT_EQ(ro.Check(LHS, StrRef("//ws/a/x")), nullptr);
    EXPECT_EQ(ro.Check(LHS, StrRef("//ws/c/y")), nullptr);

    // Without a change map only the ditto lines count.
    ViewMap empty;
    DmAutoLabels::BuildReadOnlyMap(*f.dm, ro, StrRef("ws"), view, empty);
    EXPECT_EQ(MapLines(ro), (Lines{"//ws/d/... &//ws/d/..."}));
}
