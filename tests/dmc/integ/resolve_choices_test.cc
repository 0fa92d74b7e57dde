// The choices offered for the resolves other than content, the merge of
// renamed paths (against GNU diff3 on the directory texts), and the checks
// before a move resolve moves the opened file.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "dm/dm.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "kit/tablerows.h"
#include "schema/schemas.h"
#include "support/strops.h"
#include "tests/dm/dm16_helper.h"
#include "tests/dmc/resolve_helper.h"

namespace {

// Checks three parts of resolve with tables of cases: the choices DescribeResolve offers, the path
// merge of MergeDepotPaths, and the checks CheckMoveTarget and CheckMoveWithContent make on a
// move. The row builders below start from one common row and change just the fields their kind of
// resolve compares, so a case states only its differences. The choice tests pass such rows
// straight to the scan object. The move tests first store opened files, revisions or locks through
// MoveFixture, then build the scan and look at what the call wrote into the rows passed to it.
constexpr int Text = 0, TextX = 0x20000, TextK = 0x20;

// An error object holding no message becomes an empty string, so the tables can write "" for both
// "no message" and "succeeded".
std::string Msg(const Error &e) { return e.GetErrorCount() ? ErrorText(e) : ""; }

// The source is //depot/b with start revision 1 and end revision 2, and base revision 1 of the
// same file. The source and base names and revisions appear both in the resolve record and in the
// joined theirs and base rows, so a builder that changes one copy leaves the other as set here.
DmpResolve Row(int state = 0) {
    DmpResolve r;
    r.resolve.RStfile.Set("//ws/a");
    r.resolve.RSffile.Set("//depot/b");
    r.resolve.RSsfrev = 1;
    r.resolve.RSefrev = 2;
    r.resolve.RSbfile.Set("//depot/b");
    r.resolve.RSbrev = 1;
    r.resolve.RSstate = state;
    r.theirs.REdfile.Set("//depot/b");
    r.theirs.RErev = 2;
    r.base.REdfile.Set("//depot/b");
    r.base.RErev = 1;
    r.yours.WOcfile.Set("//ws/a");
    r.yours.WOdfile.Set("//depot/a");
    return r;
}

// A base revision of 0 stands for no base. The revision is changed only in the joined base row;
// RSbrev stays 1.
DmpResolve Types(int base, int theirs, int yours, int baseRev = 1) {
    DmpResolve r = Row(0x4);
    r.base.REtype = base;
    r.base.RErev = baseRev;
    r.theirs.REtype = theirs;
    r.yours.WOtype = yours;
    return r;
}

// The charset number sits in the top byte of the flags word, so 1 becomes 0x01000000. Numbers must
// stay below 128 to fit a signed 32-bit int; the largest used here, 120, gives 0x78000000.
DmpResolve Charsets(int base, int theirs, int yours) {
    DmpResolve r = Row(0x1000);
    r.base.REalazy = base << 24;
    r.theirs.REalazy = theirs << 24;
    // The low bits 0x12 are noise beside the charset: a reader that forgot to shift them away
    // would get a wrong number for yours.
    r.yours.WOstatus = yours << 24 | 0x12;
    return r;
}

// Only the resolve record changes, since the delete cases turn on how the recorded base compares
// with the source's end revision. The branch case without a base borrows this builder too; the
// kind passed to DescribeResolve, not the state bit, picks the title.
DmpResolve DeleteRow(const char *base, int baseRev, int efrev) {
    DmpResolve r = Row(0x40);
    r.resolve.RSbfile.Set(base);
    r.resolve.RSbrev = baseRev;
    r.resolve.RSefrev = efrev;
    return r;
}

// Sets the three depot names a move compares. Yours is the depot name of the opened file, not its
// client name //ws/a.
DmpResolve Paths(const char *base, const char *theirs, const char *yours) {
    DmpResolve r = Row(0x100);
    r.base.REdfile.Set(base);
    r.theirs.REdfile.Set(theirs);
    r.yours.WOdfile.Set(yours);
    return r;
}

// In the cases a suggestion of 0 comes with a merged text, 1 keeps yours, 2 takes theirs and 3
// suggests none of them. A side that alone differs from the base wins: base text, theirs text+x,
// yours text gives 2. For a delete at revision 2, a base of //depot/b#2 gives 1, an older base or
// one from another file gives 2, and no base gives 3.
TEST(ResolveChoices, DescribeResolve) {
    struct {
        const char *name;
        int k;
        DmpResolve row;
        int suggestion;
        std::string title, theirs, yours, merged;
    } cases[] = {
        {"typeBothModifiersMerge", 1, Types(Text, TextX, TextK), 0, "Filetype resolve", "(text+x)", "(text+k)",
         "(text+kx)"},
        {"typeNoBaseRevisionSkips", 1, Types(Text, TextX, TextX, 0), 3, "Filetype resolve", "(text+x)", "(text+x)", ""},
        {"typeTheirsChanged", 1, Types(Text, TextX, Text), 2, "Filetype resolve", "(text+x)", "(text)", ""},
        {"typeYoursChanged", 1, Types(Text, Text, TextK), 1, "Filetype resolve", "(text)", "(text+k)", ""},
        {"branchWithBase", 2, Row(0x10), 2, "Branch resolve", "branch", "ignore", ""},
        {"branchWithoutBase", 2, DeleteRow("//depot/b", 0, 2), 3, "Branch resolve", "branch", "ignore", ""},
        {"deleteWithoutBase", 3, DeleteRow("//depot/b", 0, 2), 3, "Delete resolve", "delete", "ignore", ""},
        {"deleteOfTheBaseItself", 3, DeleteRow("//depot/b", 2, 2), 1, "Delete resolve", "delete", "ignore", ""},
        {"deleteAfterTheBase", 3, DeleteRow("//depot/b", 1, 2), 2, "Delete resolve", "delete", "ignore", ""},
        {"deleteFromAnotherBase", 3, DeleteRow("//depot/c", 2, 2), 2, "Delete resolve", "delete", "ignore", ""},
        {"moveDirectoryAndName", 4, Paths("//depot/a/f", "//depot/b/f", "//depot/a/g"), 0, "Filename resolve",
         "//depot/b/f", "//depot/a/g", "//depot/b/g"},
        {"moveOnlyTheirs", 4, Paths("//depot/a/f", "//depot/b/f", "//depot/a/f"), 2, "Filename resolve", "//depot/b/f",
         "//depot/a/f", ""},
        {"moveOnlyYours", 4, Paths("//depot/a/f", "//depot/a/f", "//depot/a/g"), 1, "Filename resolve", "//depot/a/f",
         "//depot/a/g", ""},
        {"moveBothRenamedTheFile", 4, Paths("//depot/a/f", "//depot/a/g", "//depot/a/h"), 3, "Filename resolve",
         "//depot/a/g", "//depot/a/h", ""},
        {"charsetTheirsChanged", 6, Charsets(2, 1, 2), 2, "Charset resolve",
         "overwrite your open character set with their character set of utf8",
         "leave your character set of iso8859-1 unchanged", ""},
        {"charsetYoursChanged", 6, Charsets(2, 2, 1), 1, "Charset resolve",
         "overwrite your open character set with their character set of iso8859-1",
         "leave your character set of utf8 unchanged", ""},
        {"charsetBothChanged", 6, Charsets(0, 1, 2), 3, "Charset resolve",
         "overwrite your open character set with their character set of utf8",
         "leave your character set of iso8859-1 unchanged", ""},
        {"charsetSameBothWays", 6, Charsets(0, 1, 1), 2, "Charset resolve",
         "overwrite your open character set with their character set of utf8",
         "leave your character set of utf8 unchanged", ""},
        {"charsetWithoutName", 6, Charsets(0, 120, 0), 2, "Charset resolve",
         "overwrite your open character set with their character set of (unknown)",
         "leave your character set of none unchanged", ""},
        {"contentHasNoChoices", 0, Row(0x1), 3, "", "", "", ""},
    };
    ResolveFixture f;
    Error e;
    auto data = f.Scan({}, &e);
    ASSERT_TRUE(data);
    for (const auto &c : cases) {
        ResolveChoices out;
        // A leftover title shows that the call resets its output. The content case expects an
        // empty title, so it fails if the old text survives.
        out.title.Set(E_INFO, "stale");
        Error de;
        data->DescribeResolve(c.k, c.row, out, &de);
        EXPECT_FALSE(de.Test()) << c.name;
        EXPECT_EQ(c.suggestion, out.suggestion) << c.name;
        EXPECT_EQ(c.title, Msg(out.title)) << c.name;
        EXPECT_EQ(c.theirs, Msg(out.theirs)) << c.name;
        EXPECT_EQ(c.yours, Msg(out.yours)) << c.name;
        EXPECT_EQ(c.merged, Msg(out.merged)) << c.name;
    }
}

// Directories and the file name merge as separate components. In //depot/a/m/x/f, theirs turns a
// into b and yours turns x into y; the unchanged m between them keeps the edits apart, giving
// //depot/b/m/y/f. Without m the edits touch and the merge fails. The result is also checked as a
// name when only one side changed, so //depot/a//f is refused although yours equals the base.
TEST(MergeDepotPaths, Cases) {
    struct {
        const char *base, *theirs, *yours;
        const char *want;   // null: the merge fails
    } cases[] = {
        {"//depot/a/f", "//depot/b/f", "//depot/a/g", "//depot/b/g"},
        {"//depot/a/f", "//depot/a/g", "//depot/a/h", nullptr},
        {"//depot/a/f", "//depot/a/g", "//depot/a/g", "//depot/a/g"},
        {"//depot/a/m/x/f", "//depot/b/m/x/f", "//depot/a/m/y/f", "//depot/b/m/y/f"},
        {"//depot/a/x/f", "//depot/b/x/f", "//depot/a/y/f", nullptr},   // touching changes
        {"//depot/a/x/f", "//depot/b/x/f", "//depot/c/x/f", nullptr},
        {"//depot/a/f", "//depot/a/b/f", "//depot/a/g", "//depot/a/b/g"},
        // What comes out must be a depot file name.
        {"//depot/a/f", "//depot/../f", "//depot/a/g", nullptr},
        {"//depot/a/f", "//depot/../f", "//depot/a/f", nullptr},
        {"//depot/a/f", "//depot/.../f", "//depot/a/g", nullptr},
        {"//depot/a/f", "//depot/a/*", "//depot/a/f", nullptr},
        {"//depot/a/f", "//depot/./a/f", "//depot/a/g", nullptr},
        {"//depot/a/f", "//depot/a//f", "//depot/a/f", nullptr},
        {"//depot/a/f", "//depot/a/%41", "//depot/a/f", nullptr},
        {"//depot/a/f", "//depot/a/%40x", "//depot/a/f", "//depot/a/%40x"},
        {"//depot/a/f", "depot/a/f", "//depot/a/f", nullptr},
    };
    for (const auto &c : cases) {
        // The preset text proves that a failed merge leaves the output alone.
        StrBuf out("unchanged");
        const bool ok = MergeDepotPaths(StrRef(c.base), StrRef(c.theirs), StrRef(c.yours), out);
        EXPECT_EQ(c.want != nullptr, ok) << c.base << " " << c.theirs << " " << c.yours;
        EXPECT_STREQ(c.want ? c.want : "unchanged", out.Text()) << c.base << " " << c.theirs << " " << c.yours;
    }
}

// Paths of 1-4 directories below //depot from a small alphabet, each side
// renaming, adding or dropping directories, sometimes renaming the file.
TEST(MergeDepotPaths, AgreesWithDiff3OnTheDirectoryTexts) {
    // A fixed seed and a plain modulo give the same 300 triples on every run; the standard
    // distributions may differ between libraries.
    std::mt19937 rng(75);
    ScratchDir d;
    const char *dirs[] = {"a", "b", "c", "d", "e", "f2", "g2"};
    auto pick = [&](int n) { return (int)(rng() % (unsigned)n); };
    // A name the path does not hold yet: with every component distinct the
    // two diffs have one alignment only, so the merges are comparable.
    auto fresh = [&](const std::vector<std::string> &v) -> std::string {
        // Ends only while some name is unused. There are seven names and a path holds at most six,
        // so one is always free. As the old name is still in the list, a replacement differs from
        // what it replaces.
        for (;;) {
            std::string x = dirs[pick(7)];
            if (std::find(v.begin(), v.end(), x) == v.end()) return x;
        }
    };
    auto edit = [&](std::vector<std::string> v) {
        const int edits = pick(3);
        for (int i = 0; i < edits; i++) {
            // The position may be one past the end, which is meaningful only for an insertion; the
            // other two edits then do nothing.
            const int at = pick((int)v.size() + 1);
            switch (pick(3)) {
            case 0:
                if (at < (int)v.size()) v[(size_t)at] = fresh(v);
                break;
            case 1:
                // Keeps at least one directory, so an edited path still has the form
                // //depot/dir/file.
                if (at < (int)v.size() && v.size() > 1) v.erase(v.begin() + at);
                break;
            default:
                // The limit of six leaves a seventh name for fresh() to find.
                if (v.size() < 6) v.insert(v.begin() + at, fresh(v));
                break;
            }
        }
        return v;
    };
    // Puts one path component on each line, because diff3 merges by line. The three leading lines
    // spell //depot/ and are the same on all sides.
    auto dirText = [](const std::vector<std::string> &v) {
        std::string s = "/\n/\ndepot/\n";
        for (const std::string &x : v) s += x + "/\n";
        return s;
    };
    // Undoes dirText by dropping the newlines: the lines "/", "/", "depot/", "a/" and the name f
    // give //depot/a/f. It also turns the output of diff3 back into a path.
    auto path = [](const std::string &text, const std::string &name) {
        std::string out;
        for (char ch : text)
            if (ch != '\n') out += ch;
        return out + name;
    };
    struct Triple {
        // The three paths go to MergeDepotPaths; name is the expected merged file name, empty when
        // both sides renamed the file differently.
        std::string bp, tp, yp, name;
    };
    std::vector<Triple> triples;
    std::string script;
    for (int round = 0; round < 300; round++) {
        std::vector<std::string> base;
        const int n = 1 + pick(4);
        for (int i = 0; i < n; i++) base.push_back(fresh(base));
        const std::vector<std::string> theirs = edit(base), yours = edit(base);
        const std::string bn = "f", tn = pick(4) ? "f" : "g", yn = pick(4) ? "f" : (pick(2) ? "g" : "h");
        const std::string bt = dirText(base), tt = dirText(theirs), yt = dirText(yours);
        // The file name is merged here by the three-way rule and kept out of the diff3 input,
        // where it would be a line next to the last directory and could conflict with an edit
        // there. With base f, theirs g and yours f the result is g; with g against h it stays
        // empty.
        std::string name;
        if (tn == yn) name = tn;
        else if (bn == tn) name = yn;
        else if (bn == yn) name = tn;
        triples.push_back({path(bt, bn), path(tt, tn), path(yt, yn), name});
        const std::string r = std::to_string(round);
        // diff3 takes the common ancestor as its middle argument. The echo must directly follow
        // it, as $? holds the status of the last command only.
        script += "diff3 -m -E '" + d.Write("t" + r, tt) + "' '" + d.Write("b" + r, bt) + "' '" + d.Write("y" + r, yt) +
                  "' >'" + d.Path("m" + r) + "'; echo $? >'" + d.Path("rc" + r) + "'\n";
    }
    // One shell for all the merges.
    RunShell("sh '" + d.Write("merges.sh", script) + "'");
    int merged = 0, refused = 0;
    for (size_t round = 0; round < triples.size(); round++) {
        const Triple &x = triples[round];
        const std::string r = std::to_string(round);
        const std::string rc = d.Read("rc" + r);
        // diff3 exits with 0 for a merge without conflicts and 1 for conflicts. Anything else
        // means that it failed or did not run, which must not count as a refused merge.
        ASSERT_TRUE(rc == "0\n" || rc == "1\n") << rc;
        // Either part can refuse the merge: a conflict among the directories or one in the file
        // name.
        const bool expect = rc == "0\n" && !x.name.empty();
        StrBuf out;
        const bool ok = MergeDepotPaths(StrRef(x.bp.c_str()), StrRef(x.tp.c_str()), StrRef(x.yp.c_str()), out);
        ASSERT_EQ(expect, ok) << x.bp << " " << x.tp << " " << x.yp;
        if (ok) {
            EXPECT_EQ(path(d.Read("m" + r), x.name), out.Text()) << x.bp << " " << x.tp << " " << x.yp;
            merged++;
        } else {
            refused++;
        }
    }
    // Guards against a generator change that leaves nearly all triples on one side, where
    // agreement would prove little.
    EXPECT_GT(merged, 100);
    EXPECT_GT(refused, 20);
}

// Adds a client that maps //depot/... to //ws/... and a second depot, other, that this view leaves
// out, which gives the case of a target outside the view.
struct MoveFixture : ResolveFixture {
    MoveFixture() {
        AddClient("ws", "/home/ws", {"//depot/... //ws/..."});
        AddDepot("other");
        Start("ws", "/home/ws");
        caller.user.USuser.Set("alice");
    }
    // W: yours opened at //depot/a; N: a copy bound for target.
    void Rows(DmAction action, const char *target, DmrWorking &w, DmrWorking &n) {
        // Action 0 opens at revision 0, the others at 3; the move cases later expect that 3 in
        // n.WOhrev.
        w = OpenTyped("//depot/a", action, action == 0 ? 0 : 3, Text);
        n = w;
        n.WOdfile.Set(target);
        // With the client name cleared, a later //ws/t can only come from the check mapping the
        // target through the view.
        n.WOcfile.Clear();
    }
};

// An accepted edit becomes action 7 on the source and 8 on the target. Refusals come at different
// points: a target outside the view changes nothing, a delete stops after the client name is set,
// and an occupied target is reported after both rows and the record are filled. So changed rows do
// not mean success; only the message tells.
TEST(ResolveMove, CheckMoveTarget) {
    struct {
        const char *name;
        DmAction action;
        const char *target;
        void (*setup)(MoveFixture &);
        std::string message;
        int wAction, nAction;   // afterwards
        const char *nClient;    // N's client file ("" unchanged)
        bool filled;            // the move record was filled
    } cases[] = {
        {"editMoves", ActEdit, "//depot/t", nullptr, "", 7, 8, "//ws/t", true},
        {"integMoves", ActInteg, "//depot/t", nullptr, "", 7, 8, "//ws/t", true},
        {"addTakesItsAction", ActAdd, "//depot/t", nullptr, "", 0, 0, "//ws/t", true},
        {"deleteIsRefusedWithoutTables", ActDelete, "//depot/t", [](MoveFixture &f) { f.Rev("//depot/t", 1, ActAdd); },
         "//ws/a - can't move (open for delete); must accept other resolve(s) or ignore", 2, 2, "//ws/t", false},
        {"moveAddIsRefused", ActMoveAdd, "//depot/t", nullptr, "//depot/a - can't move (already opened for move/add)",
         8, 8, "//ws/t", true},
        {"targetOpenedByAnotherFile", ActEdit, "//depot/t",
         [](MoveFixture &f) { f.OpenTyped("//depot/t", ActAdd, 0, Text); },
         "//ws/t - can't move (already opened for add)", 7, 8, "//ws/t", true},
        {"targetInTheHaveList", ActEdit, "//depot/t",
         [](MoveFixture &f) {
             DmrHave h = kit::HaveRow("//ws/t", "//depot/t", 1);
             DmPutRow(*f.dm, f.dm->HaveTable(), &h);
         },
         "//ws/t - can't move to an existing file", 7, 8, "//ws/t", true},
        {"targetInTheDepot", ActEdit, "//depot/t", [](MoveFixture &f) { f.Rev("//depot/t", 1, ActAdd); },
         "//depot/t - can't move to an existing file", 7, 8, "//ws/t", true},
        {"targetLockedHere", ActEdit, "//depot/t", [](MoveFixture &f) { f.Lock("//depot/t", "ws", "alice"); },
         "//depot/t - can't move (already opened for add)", 7, 8, "//ws/t", true},
        {"targetOutsideTheView", ActEdit, "//other/t", nullptr, "//other/t - file(s) not in client view.", 1, 1, "",
         false},
    };
    for (const auto &c : cases) {
        MoveFixture f;
        if (c.setup) c.setup(f);
        DmrWorking w, n;
        f.Rows(c.action, c.target, w, n);
        Error e;
        auto data = f.Scan({}, &e);
        ASSERT_TRUE(data);
        DmrResolve rec;
        // A marker that shows whether the check got as far as filling the record.
        rec.RStfile.Set("untouched");
        Error m;
        data->CheckMoveTarget(w, n, rec, &m);
        EXPECT_EQ(c.message, Msg(m)) << c.name;
        EXPECT_EQ(c.wAction, w.WOaction) << c.name;
        EXPECT_EQ(c.nAction, n.WOaction) << c.name;
        EXPECT_STREQ(c.nClient, n.WOcfile.Text()) << c.name;
        if (!c.filled) {
            EXPECT_STREQ("untouched", rec.RStfile.Text()) << c.name;
            continue;
        }
        EXPECT_STREQ("//ws/t", rec.RStfile.Text()) << c.name;
        EXPECT_STREQ("//depot/a", rec.RSffile.Text()) << c.name;
        EXPECT_EQ(w.WOwrev, rec.RSefrev) << c.name;
        EXPECT_EQ(14, rec.RShow) << c.name;
        EXPECT_EQ(2, rec.RSstate) << c.name;
        EXPECT_STREQ("//depot/a", rec.RSbfile.Text()) << c.name;
        EXPECT_EQ(1, rec.RSbrev) << c.name;
        // Only a real move links the two rows, each naming the other in WOmfile. The add and
        // move/add cases keep their action and skip these checks.
        if (c.wAction == 7) {
            EXPECT_STREQ("//depot/t", w.WOmfile.Text()) << c.name;
            EXPECT_STREQ("//depot/a", n.WOmfile.Text()) << c.name;
            EXPECT_EQ(3, n.WOhrev) << c.name;
            EXPECT_EQ(0, w.WOtraitlot) << c.name;
        }
    }
}

// Here the target row takes over the action, change and traits of the opened file, while its
// revisions come from the resolve record. An add is refused before the target matters, and a
// target already opened or locked is refused as well.
TEST(ResolveMove, CheckMoveWithContent) {
    struct {
        const char *name;
        DmAction action;
        void (*setup)(MoveFixture &);
        std::string message;
    } cases[] = {
        {"editTakesTheTarget", ActEdit, nullptr, ""},
        {"integTakesTheTarget", ActInteg, nullptr, ""},
        {"addIsRefused", ActAdd, nullptr, "//ws/a - can't move (already opened for add)"},
        {"targetOpened", ActEdit, [](MoveFixture &f) { f.OpenTyped("//depot/t", ActEdit, 1, Text); },
         "//ws/t - can't move (already opened for edit)"},
        {"targetLocked", ActEdit, [](MoveFixture &f) { f.Lock("//depot/t", "ws", "alice"); },
         "//depot/t - can't move (already opened for add)"},
    };
    for (const auto &c : cases) {
        MoveFixture f;
        if (c.setup) c.setup(f);
        DmrWorking w, n;
        f.Rows(c.action, "//depot/t", w, n);
        // Set after Rows has copied w into n, so the 9 and 5 expected in n below must have been
        // carried over by the call itself.
        w.WOtraitlot = 9;
        w.WOchange = 5;
        Error e;
        auto data = f.Scan({}, &e);
        DmrResolve g;
        // Differs from the revision 3 the file was opened at, so a 6 in n and in the have row can
        // only come from this record.
        g.RSefrev = 6;
        DmrHave h;
        Error m;
        data->CheckMoveWithContent(w, n, h, g, &m);
        EXPECT_EQ(c.message, Msg(m)) << c.name;
        // For a refusal only the message is checked; the state of the rows is left open.
        if (!c.message.empty()) continue;
        EXPECT_STREQ("//ws/t", n.WOcfile.Text()) << c.name;
        EXPECT_EQ(6, n.WOhrev) << c.name;
        EXPECT_EQ(6, n.WOwrev) << c.name;
        EXPECT_EQ(c.action, n.WOaction) << c.name;
        EXPECT_EQ(5, n.WOchange) << c.name;
        EXPECT_EQ(9, n.WOtraitlot) << c.name;
        EXPECT_EQ(-1, n.WOsize) << c.name;
        EXPECT_STREQ("//ws/t", h.HAcfile.Text()) << c.name;
        EXPECT_STREQ("//depot/t", h.HAdfile.Text()) << c.name;
        EXPECT_EQ(6, h.HArev) << c.name;
    }
}

}   // namespace
