// q9d's table checks: "-xx" writes the records that make table pairs
// agree into a fix file; "-xi" finds the rows whose texts are not UTF-8.
#include <gtest/gtest.h>

#include <string>

#include "kit/tablerows.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/xmode_fixture.h"

using namespace xmodetest;

namespace {

// Fills tables directly, runs the real q9d with "-xx" or "-xi" on them, and judges it by exit
// status, printed text and the file of records it writes. For the pair checks the status is the
// number of pairs that disagree, and jnl.fix holds the records that would repair them. The Unicode
// checks instead end with 255 on bad text and list the offending rows in jnl.invalid-utf8. Runs in
// one test share a root, so a test removes jnl.fix where the next reading must come from one run
// alone.
DmrChange Change(int n, int status, const char *desc) {
    DmrChange c;
    // Key and number are equal, which is why the record for change 8 begins with "8 8".
    c.CHchange = c.CHkey = n;
    c.CHclient.Set("ws");
    c.CHuser.Set("alice");
    c.CHstatus = (uint8_t)status;
    c.CHdesc.Set(desc);
    c.CHroot.Set("//depot/...");
    return c;
}

DmrDesc Desc(int n, const char *text) {
    DmrDesc d;
    d.DEkey = n;
    d.DEdesc.Set(text);
    return d;
}

}   // namespace

// Change 8 is submitted but has no description and is still in
// db.changex: one "pv" of its description, and the "dv" of its pending
// row from the second pass. Replaying the fix makes the check pass.
TEST(XmodeTableCheck, FixFileReplayedMakesTheTablesAgree) {
    JRoot r("q9xx");
    // Change 7 is the control: it is pending in both change tables and has its description, so
    // neither pass may write anything for it.
    Put(r, TBL_CHANGE, std::vector<DmrChange>{Change(7, 0, "pending\n"), Change(8, 1, "done\n")});
    Put(r, TBL_CHANGEX, std::vector<DmrChange>{Change(7, 0, "pending\n"), Change(8, 1, "done\n")});
    Put(r, TBL_DESC, std::vector<DmrDesc>{Desc(7, "pending\n")});

    Ran x = r.Q9("-xx");
    EXPECT_EQ(x.status, 2) << x.out;   // two pairs disagree
    EXPECT_TRUE(Has(x.out, "Check db.change/db.desc...")) << x.out;
    EXPECT_TRUE(Has(x.out, "db.change/db.desc inconsistencies found.")) << x.out;
    EXPECT_TRUE(Has(x.out, "db.change/db.changex inconsistencies found.")) << x.out;
    std::string fix = r.Read("jnl.fix");
    // rfind with position 0 matches only at the very start, so the note must be the file's first
    // record.
    EXPECT_EQ(fix.rfind("@nx@ 2 ", 0), 0u) << fix;
    EXPECT_EQ(Count(fix, "@pv@"), 1) << fix;
    EXPECT_EQ(Count(fix, "@dv@"), 1) << fix;
    EXPECT_EQ(Count(fix, "@pv@ 0 @db.desc@ 8 @done"), 1) << fix;
    // Together with the totals of one "pv" and one "dv" above, this proves that nothing was
    // written for change 7.
    EXPECT_EQ(Count(fix, "@dv@ 4 @db.changex@ 8 8 @ws@ @alice@ 0 1 @done"), 1) << fix;

    Ran replay = r.Q9("-jr jnl.fix");
    ASSERT_EQ(replay.status, 0) << replay.out;
    ASSERT_EQ(r.Sh("rm jnl.fix").status, 0);
    Ran again = r.Q9("-q -xx");
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_FALSE(Has(again.out, "Check ")) << again.out;
    // A check that finds nothing still writes the file, with just its opening note.
    std::string clean = r.Read("jnl.fix");
    EXPECT_EQ(Count(clean, "@nx@ 2 "), 1) << clean;
    EXPECT_EQ(Count(clean, "@pv@") + Count(clean, "@dv@"), 0) << clean;
    // Only pending change 7 is left in db.changex, while db.desc now describes both 7 and 8.
    EXPECT_EQ(Rows<DmrChange>(r, TBL_CHANGEX).size(), 1u);
    EXPECT_EQ(Rows<DmrDesc>(r, TBL_DESC).size(), 2u);
}

TEST(XmodeTableCheck, TableNamesSelectPairs) {
    // One name selects the pairs that have the table on either side, with or without "db.". Two
    // names select the single pair they form, in either order. Names that form no pair, an unknown
    // table or a third name run no check and end with status 1.
    struct Case {
        const char *args;
        int checks;
        int status;
    } cases[] = {
        // clang-format off
        {"", 16, 0},
        {"db.rev", 7, 0},
        {"rev", 7, 0},
        {"db.rev db.revhx", 1, 0},
        {"db.revhx db.rev", 1, 0},
        {"db.working", 4, 0},
        {"db.rev db.working", 1, 0},
        {"db.rev db.have", 1, 0},
        {"db.rev db.job", 0, 1},
        {"db.nothing", 0, 1},
        {"db.rev db.revhx db.revdx", 0, 1},
        // clang-format on
    };
    // The tables are left empty, so every selected pair agrees and a status other than 0 can only
    // come from the arguments.
    JRoot r("q9xx");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        Ran x = r.Q9(std::string("-xx ") + c.args);
        EXPECT_EQ(x.status, c.status) << x.out;
        EXPECT_EQ(Count(x.out, "Check db."), c.checks) << x.out;
        EXPECT_EQ(Has(x.out, "Missing/wrong number of arguments."), c.checks == 0) << x.out;
    }
}

// Rows that the second table of a pair may lack, and rows that it must.
TEST(XmodeTableCheck, RowsThatNeedNoPartner) {
    JRoot r("q9xx");
    DmrDepot spec;
    spec.DPname.Set("spec");
    spec.DPtype = 2;
    Put(r, TBL_DEPOT, std::vector<DmrDepot>{spec});
    // Revision 3 of this file has no db.rev row, but it lies in the "spec" depot, so the check
    // must not report it.
    DmrHave h = kit::HaveRow("//ws/spec/x", "//spec/x", 3);
    DmrHave lost = h;
    lost.HAcfile.Set("//ws/depot/gone");
    lost.HAdfile.Set("//depot/gone");
    // A have row of an older revision than the head is found.
    DmrHave live = h;
    live.HAcfile.Set("//ws/depot/live");
    live.HAdfile.Set("//depot/live");
    // The client has revision 1 while db.rev holds 1 to 3. The lookup must accept the exact
    // revision and not insist on the newest.
    live.HArev = 1;
    Put(r, TBL_HAVE, std::vector<DmrHave>{h, lost, live});
    std::vector<DmrRev> revs(3);
    for (int i = 0; i < 3; ++i) {
        revs[i].REdfile.Set("//depot/live");
        revs[i].RErev = i + 1;
        revs[i].REchange = i + 1;
    }
    Put(r, TBL_REV, revs);
    DmrWorking add = kit::WorkingRow("//ws/depot/new", "//depot/new", "ws", "alice", 0, ActAdd);
    // A file opened for add has no revision yet, so its row needs a partner in neither db.rev nor
    // db.have. The edit below claims revision 2, which exists in neither, and must be dropped.
    add.WOhrev = 0;
    DmrWorking edit = add;
    edit.WOcfile.Set("//ws/depot/old");
    edit.WOdfile.Set("//depot/old");
    edit.WOaction = ActEdit;
    edit.WOhrev = 2;
    Put(r, TBL_WORKING, std::vector<DmrWorking>{add, edit});
    DmrLocks l;
    // Both open files get a lock row, so the db.working/db.locks pair has nothing to fix.
    for (const DmrWorking *w : {&add, &edit}) {
        l.LOdfile.Set(w->WOdfile);
        l.LOclient.Set(w->WOclient);
        l.LOuser.Set(w->WOuser);
        l.LOaction = w->WOaction;
        Put(r, TBL_LOCKS, std::vector<DmrLocks>{l});
    }

    struct Case {
        const char *pair;
        const char *record;   // the one record written, or "" for none
    } cases[] = {
        // clang-format off
        {"db.have db.rev", "@dv@ 3 @db.have@ @//ws/depot/gone@"},
        {"db.working db.rev", "@dv@ 10 @db.working@ @//ws/depot/old@"},
        {"db.working db.have", "@dv@ 10 @db.working@ @//ws/depot/old@"},
        {"db.working db.locks", ""},
        // clang-format on
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pair);
        // Without this the counts could include records from the case before. The -f covers the
        // first case, when there is no file yet.
        r.Sh("rm -f jnl.fix");
        Ran x = r.Q9(std::string("-xx ") + c.pair);
        std::string fix = r.Read("jnl.fix");
        int records = Count(fix, "@pv@") + Count(fix, "@dv@");
        EXPECT_EQ(records, *c.record ? 1 : 0) << fix;
        EXPECT_EQ(x.status, *c.record ? 1 : 0) << x.out;
        if (*c.record) { EXPECT_EQ(Count(fix, c.record), 1) << fix; }
        EXPECT_FALSE(Has(fix, "//spec/x")) << fix;
        EXPECT_FALSE(Has(fix, "//depot/new")) << fix;
        EXPECT_FALSE(Has(fix, "//depot/live")) << fix;
    }
}

TEST(XmodeUnicode, InvalidTextIsReportedAndBlocksTheSwitch) {
    JRoot r("q9xi");
    DmrUser u;
    u.USuser.Set("bad");
    // The bytes 0xff and 0xfe occur nowhere in valid UTF-8. Two bad fields in one row still count
    // as one row.
    u.USfullname.Set("x\xff");
    u.USemail.Set("y\xfe");
    DmrUser ok;
    ok.USuser.Set("good");
    // Two valid two-byte sequences: text beyond ASCII is fine as long as it is well formed, so
    // this row must not be listed.
    ok.USfullname.Set("Gr\xc3\xbc\xc3\x9f");
    Put(r, TBL_USER, std::vector<DmrUser>{u, ok});

    Ran in = r.Q9("-xin");
    EXPECT_EQ(in.status, 255) << in.out;
    EXPECT_TRUE(Has(in.out, "Table db.user has 1 rows with invalid UTF8.")) << in.out;
    EXPECT_TRUE(Has(in.out, "Database has 1 tables with non-UTF8 text and can't be switched to Unicode mode."))
        << in.out;
    std::string bad = r.Read("jnl.invalid-utf8");
    EXPECT_EQ(Count(bad, "@pv@"), 1) << bad;
    EXPECT_EQ(Count(bad, "@pv@ 7 @db.user@ @bad@"), 1) << bad;
    EXPECT_NE(r.Counter("unicode"), "1");
    // Nothing is announced in the journal for a check that failed.
    EXPECT_EQ(Count(r.Read("journal"), "@nx@ 9 "), 0);

    u.USfullname.Set("x");
    u.USemail.Set("y");
    // The same key, "bad", is stored again with plain text, which leaves no invalid row in the
    // table.
    Put(r, TBL_USER, std::vector<DmrUser>{u});
    Ran check = r.Q9("-xin");
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_TRUE(Has(check.out, "Server can be switched to Unicode mode - re-run without 'n'.")) << check.out;
    // A check that passes also takes away the list left by the failed one.
    EXPECT_FALSE(r.Exists("jnl.invalid-utf8"));
    EXPECT_NE(r.Counter("unicode"), "1");

    Ran sw = r.Q9("-xi");
    EXPECT_EQ(sw.status, 0) << sw.out;
    EXPECT_TRUE(Has(sw.out, "Server switched to Unicode mode.")) << sw.out;
    EXPECT_EQ(r.Counter("unicode"), "1");
    // The total over the whole test, so it covers the passing "-xin" as well as the switch itself.
    EXPECT_EQ(Count(r.Read("journal"), "@nx@ 9 "), 2);
}
