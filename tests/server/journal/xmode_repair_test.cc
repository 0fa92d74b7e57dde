// q9d's "-xf" data repairs on small roots.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "db/env.h"
#include "kit/tablerows.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/xmode_fixture.h"

using namespace xmodetest;

namespace {

DmrWorking Opened(const char *client, const char *file, DmAction action, int hrev) {
    DmrWorking w = kit::WorkingRow((std::string("//") + client + "/" + file).c_str(),
                                   (std::string("//depot/") + file).c_str(), client, "alice", 0, action);
    w.WOhrev = hrev;
    w.WOchange = 5;
    return w;
}

// The change number is also the key. In the tests below, status is 0 for a pending change, 1 for a
// submitted one and 2 for a shelved one. An empty identity is what the identity repair fills in.
DmrChange Change(int n, const char *client, int status, const char *identity = "") {
    DmrChange c;
    c.CHchange = c.CHkey = n;
    c.CHclient.Set(client);
    c.CHuser.Set("alice");
    c.CHstatus = (uint8_t)status;
    c.CHroot.Set("//depot/...");
    c.CHidentity.Set(identity);
    return c;
}

// Looking changes up by number frees the tests from the order in which rows are read. Should a
// number occur twice, the later row would win.
std::map<int, DmrChange> ByChange(const std::vector<DmrChange> &rows) {
    std::map<int, DmrChange> out;
    for (const DmrChange &c : rows) out[c.CHchange] = c;
    return out;
}

// The rows of a dump, without its notes and markers.
std::string Records(const std::string &dump) {
    std::string out;
    for (const std::string &line : jnltest::LinesWith(dump, "@pv@")) out += line + "\n";
    return out;
}

// A client "a/b" with a row in every table that names it.
void ClientWithSlash(const JRoot &r) {
    Put(r, TBL_DOMAIN, std::vector<DmrDomain>{kit::WorkspaceRow("a/b", {.owner = "alice"})});
    DmrView v;
    v.VIname.Set("a/b");
    v.VIvfile.Set("//a/b/...");
    v.VIdfile.Set("//depot/...");
    Put(r, TBL_VIEW, std::vector<DmrView>{v});
    DmrHave h = kit::HaveRow("//a/b/f", "//depot/f", 1);
    Put(r, TBL_HAVE, std::vector<DmrHave>{h});
    Put(r, TBL_WORKING, std::vector<DmrWorking>{Opened("a/b", "f", ActEdit, 1)});
    Put(r, TBL_WORKINGX, std::vector<DmrWorking>{Opened("a/b", "g", ActEdit, 1)});
    DmrLocks l;
    l.LOdfile.Set("//depot/f");
    l.LOclient.Set("a/b");
    l.LOuser.Set("alice");
    Put(r, TBL_LOCKS, std::vector<DmrLocks>{l});
    // The client appears here only inside the path of the target file, so a rename that looked
    // just at fields holding a bare client name would miss this row.
    DmrResolve rs;
    rs.RStfile.Set("//a/b/f");
    rs.RSffile.Set("//depot/other");
    Put(r, TBL_RESOLVE, std::vector<DmrResolve>{rs});
    // Change 5 is pending and also has a row in TBL_CHANGEX, while submitted change 4 is in
    // TBL_CHANGE alone. The repair must treat the two differently.
    Put(r, TBL_CHANGE, std::vector<DmrChange>{Change(4, "a/b", 1), Change(5, "a/b", 0)});
    Put(r, TBL_CHANGEX, std::vector<DmrChange>{Change(5, "a/b", 0)});
}

}   // namespace

// Every table that ClientWithSlash fills is read back after one run of the repair. Both forms of
// the name have to change: the bare name a/b becomes a_b, and a path such as //a/b/f becomes
// //a_b/f.
TEST(XmodeRepair, ClientNamesLoseTheirSlashEverywhere) {
    JRoot r("q9xf");
    ClientWithSlash(r);
    Ran x = r.Q9("-xf 12904");
    ASSERT_EQ(x.status, 0) << x.out;
    EXPECT_TRUE(Has(x.out, "Replacing a/b with a_b")) << x.out;
    auto domains = Rows<DmrDomain>(r, TBL_DOMAIN);
    ASSERT_EQ(domains.size(), 1u);
    EXPECT_EQ(domains[0].DOname, "a_b");
    EXPECT_EQ(domains[0].DOowner, "alice");
    auto views = Rows<DmrView>(r, TBL_VIEW);
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].VIname, "a_b");
    EXPECT_EQ(views[0].VIvfile, "//a_b/...");
    EXPECT_EQ(Rows<DmrHave>(r, TBL_HAVE).at(0).HAcfile, "//a_b/f");
    for (int t : {TBL_WORKING, TBL_WORKINGX}) {
        auto w = Rows<DmrWorking>(r, t);
        ASSERT_EQ(w.size(), 1u);
        EXPECT_TRUE(w[0].WOcfile.StartsWith("//a_b/", 6)) << w[0].WOcfile.Text();
        EXPECT_EQ(w[0].WOclient, "a_b");
    }
    EXPECT_EQ(Rows<DmrLocks>(r, TBL_LOCKS).at(0).LOclient, "a_b");
    EXPECT_EQ(Rows<DmrResolve>(r, TBL_RESOLVE).at(0).RStfile, "//a_b/f");
    EXPECT_EQ(Rows<DmrChange>(r, TBL_CHANGEX).at(0).CHclient, "a_b");
    auto changes = ByChange(Rows<DmrChange>(r, TBL_CHANGE));
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[4].CHclient, "a/b");   // submitted: history keeps the name
    EXPECT_EQ(changes[5].CHclient, "a_b");
    // The journal has the note of the repair, then its changes.
    std::string jnl = r.Read("journal");
    EXPECT_TRUE(Has(jnl, "@12904@")) << jnl;
    EXPECT_LT(jnl.find("@12904@"), jnl.find("@a_b@"));

    // Submitted change 4 still carries a/b at this point, and the second run must not take that
    // for a client left to rename.
    Ran again = r.Q9("-xf 12904");
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_FALSE(Has(again.out, "Replacing")) << again.out;
    EXPECT_TRUE(Has(r.Q9("-xf 12904 x").out, "Usage: q9d -xf 12904"));
}

// The new name a_b is taken in each case: by a client, by a domain of another type, or by A_B,
// which equals a_b once case is folded. The repair has to refuse before it writes a row, so the
// dumps from before and after must match.
TEST(XmodeRepair, RenameOntoATakenNameChangesNothing) {
    struct Case {
        char type;
        const char *name;
        const char *options;
    } cases[] = {{'c', "a_b", ""}, {'l', "a_b", ""}, {'c', "A_B", "-C1 "}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The rows are written in the key order of the server's case mode.
        struct Folding {
            // The initialiser of was saves the process-wide setting before the body changes it.
            // With on false the same value is set again, so the cases without options run in the
            // mode the test process already had.
            explicit Folding(bool on) : was(StrPtr::CaseFolding()) { StrPtr::SetCaseFolding(on ? 1 : was); }
            ~Folding() { StrPtr::SetCaseFolding(was); }
            int was;
        } folding(*c.options != 0);
        // Declared after folding, so the root is destroyed before the old case setting comes back,
        // and the rows written and read here share one key order.
        JRoot r("q9xf");
        ClientWithSlash(r);
        DmrDomain taken;
        taken.DOname.Set(c.name);
        taken.DOtype = (uint8_t)c.type;
        taken.DOowner.Set("bob");
        Put(r, TBL_DOMAIN, std::vector<DmrDomain>{taken});
        // The dump gets the same options as the repair, so q9d reads the tables in the case mode
        // they were written in. Records then keeps the rows alone for the comparison.
        std::string before = Records(r.Q9(std::string(c.options) + "-jd -", false).out);
        Ran x = r.Q9(std::string(c.options) + "-xf 12904");
        EXPECT_EQ(x.status, 255) << x.out;
        EXPECT_TRUE(Has(x.out, "Client 'a/b' cannot be renamed to 'a_b'")) << x.out;
        EXPECT_EQ(Records(r.Q9(std::string(c.options) + "-jd -", false).out), before);
        auto domains = Rows<DmrDomain>(r, TBL_DOMAIN);
        ASSERT_EQ(domains.size(), 2u);
        // Where bob's row sorts depends on its name, so either position will do. One match in two
        // rows shows that the repair did not overwrite it.
        EXPECT_EQ((domains[0].DOowner == "bob" ? 1 : 0) + (domains[1].DOowner == "bob" ? 1 : 0), 1);
    }
}

// Three files are open and two lock rows exist. The lock on stale has no open file and is deleted,
// while edit and add have no lock and each gain one: 2 - 1 + 2 = 3 rows. The file locked matches
// on both sides and stays as it is.
TEST(XmodeRepair, CountsOfLockAndHaveRepairs) {
    JRoot r("q9xf");
    Put(r, TBL_WORKING,
        std::vector<DmrWorking>{Opened("ws", "edit", ActEdit, 2), Opened("ws", "add", ActAdd, 0),
                                Opened("ws", "locked", ActEdit, 1)});
    DmrLocks l;
    l.LOdfile.Set("//depot/locked");
    l.LOclient.Set("ws");
    DmrLocks stale = l;
    stale.LOdfile.Set("//depot/stale");
    Put(r, TBL_LOCKS, std::vector<DmrLocks>{l, stale});
    DmrHave h = kit::HaveRow("//ws/locked", "//depot/locked", 1);
    Put(r, TBL_HAVE, std::vector<DmrHave>{h});

    Ran locks = r.Q9("-xf 925");
    EXPECT_EQ(locks.status, 0) << locks.out;
    EXPECT_TRUE(Has(locks.out, "Deleted 1 extra and synthesized 2 missing lock records.")) << locks.out;
    EXPECT_EQ(Rows<DmrLocks>(r, TBL_LOCKS).size(), 3u);
    Ran have = r.Q9("-xf 43361");
    EXPECT_EQ(have.status, 0) << have.out;
    // Of the three open files, locked already has a have row and add was opened with have revision
    // 0, so only edit, opened at revision 2, lacks one.
    EXPECT_TRUE(Has(have.out, "Synthesized 1 missing Have records.")) << have.out;
    auto rows = Rows<DmrHave>(r, TBL_HAVE);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].HAcfile, "//ws/edit");
    EXPECT_EQ(rows[0].HArev, 2);
    EXPECT_TRUE(Has(r.Q9("-xf 925").out, "Deleted 0 extra and synthesized 0 missing lock records."));
}

// This repair is not idempotent. Each run adds one to the counter of both rows, so two runs take 3
// to 5 and 4 to 6, and each run reports 2 updates.
TEST(XmodeRepair, TemplateCountersRunTwiceAddTwo) {
    JRoot r("q9xf");
    std::vector<DmrTemplate> rows;
    for (int change : {3, 4}) {
        DmrTemplate t;
        t.TVname.Set("//s/main");
        t.TVchange = change;
        t.TVseq = 0;
        t.TVparent.Set("//s/dev");
        t.TVtype = 2;
        // The counter cannot identify a row after a run, since the first row's new 4 equals the
        // second row's old 4. The tags v3 and v4, which the repair leaves alone, tie each row to
        // its original.
        t.TVvfile.Set(("v" + std::to_string(change)).c_str());
        t.TVdfile.Set("//s/main/...");
        rows.push_back(t);
    }
    Put(r, TBL_TEMPLATE, rows);
    for (int run = 0; run < 2; ++run) {
        Ran x = r.Q9("-xf 66266");
        EXPECT_EQ(x.status, 0) << x.out;
        EXPECT_TRUE(Has(x.out, "Bugfix 66266 updated 2 stream template change counters.")) << x.out;
    }
    auto after = Rows<DmrTemplate>(r, TBL_TEMPLATE);
    ASSERT_EQ(after.size(), 2u);
    for (const DmrTemplate &t : after) {
        const DmrTemplate &was = t.TVvfile == "v3" ? rows[0] : rows[1];
        EXPECT_EQ(t.TVchange, was.TVchange + 2);
        EXPECT_EQ(t.TVname, was.TVname);
        EXPECT_EQ(t.TVparent, was.TVparent);
        EXPECT_EQ(t.TVtype, was.TVtype);
        EXPECT_EQ(t.TVdfile, was.TVdfile);
    }
}

// The refusals come first and the one valid update last, so the size and digest read at the end
// are those of that update. A deleted or absent revision and missing arguments are reported with
// status 0, while revision #0, a bad digest digit or a size such as 10x ends with 255.
TEST(XmodeRepair, RevisionDigest) {
    JRoot r("q9xf");
    DmrRev live, gone;
    live.REdfile.Set("//depot/a");
    live.RErev = 1;
    live.REaction = ActAdd;
    gone.REdfile.Set("//depot/a");
    gone.RErev = 2;
    gone.REaction = ActDelete;
    Put(r, TBL_REV, std::vector<DmrRev>{live, gone});
    struct Case {
        const char *args;
        int status;
        const char *says;
    } cases[] = {
        // clang-format off
        {"//depot/a#2 0123456789abcdef0123456789ABCDEF 10", 0, "Can't update deleted revision!"},
        {"//depot/a#3 0123456789abcdef0123456789ABCDEF 10", 0, "No such revision!"},
        {"//depot/a#1 0123", 0, "Syntax: -xf update.rev.digest <file#rev> <digest> <size>"},
        {"//depot/a#0 0123456789abcdef0123456789ABCDEF 10", 255, ""},
        {"//depot/a#1 0123456789abcdef0123456789ABCDEX 10", 255, "Invalid digest string"},
        {"//depot/a#1 0123456789abcdef0123456789ABCDEF 10x", 255, "Invalid size '10x'"},
        {"//depot/a#1 0123456789abcdef0123456789ABCDEF 12345", 0, "//depot/a#1 updated."},
        // clang-format on
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        Ran x = r.Q9(std::string("-xf update.rev.digest ") + c.args);
        EXPECT_EQ(x.status, c.status) << x.out;
        EXPECT_TRUE(Has(x.out, c.says)) << x.out;
    }
    auto revs = Rows<DmrRev>(r, TBL_REV);
    ASSERT_EQ(revs.size(), 2u);
    const DmrRev &one = revs[0].RErev == 1 ? revs[0] : revs[1];
    EXPECT_EQ(one.REsize, 12345);
    // The 32 hex digits fill 16 bytes, two digits to a byte: the leading 01 gives byte 0 and the
    // closing EF gives byte 15. Letters are lower case in the first half and upper case in the
    // second, so both have to be accepted.
    EXPECT_EQ(one.REdigest[0], 0x01);
    EXPECT_EQ(one.REdigest[15], 0xEF);
}

// The identity written is the server id, a comma and the change number, such as ed1,3. The run
// that expects a missing server id has to come before -xD stores one in the root.
TEST(XmodeRepair, ChangeIdentities) {
    JRoot r("q9xf");
    Put(r, TBL_CHANGE, std::vector<DmrChange>{Change(1, "ws", 1), Change(2, "ws", 1, "kept"), Change(3, "ws", 1)});
    auto dm = r.Open();
    Error e;
    dm->SetConfig(StrRef("any"), StrRef("submit.identity"), StrRef("serverid"), nullptr, 0, &e);
    dm->JournalFlush(&e);
    ASSERT_FALSE(e.Test());
    dm.reset();
    EXPECT_TRUE(Has(r.Q9("-xf update.change.identity //depot/...").out, "Server does not have a ServerID"));
    ASSERT_EQ(r.Q9("-xD ed1").status, 0);
    EXPECT_TRUE(Has(r.Q9("-xf update.change.identity").out, "Syntax: -xf update.change.identity"));
    Ran x = r.Q9("-xf update.change.identity //depot/...");
    ASSERT_EQ(x.status, 0) << x.out;
    EXPECT_TRUE(Has(x.out, "Change 2 already has identity kept.")) << x.out;
    EXPECT_TRUE(Has(x.out, "2 change(s) updated with identity")) << x.out;
    auto changes = ByChange(Rows<DmrChange>(r, TBL_CHANGE));
    EXPECT_EQ(changes[1].CHidentity, "ed1,1");
    EXPECT_EQ(changes[2].CHidentity, "kept");
    EXPECT_EQ(changes[3].CHidentity, "ed1,3");
    auto index = Rows<DmrChangeIdx>(r, TBL_CHANGEIDX);
    // Only the two identities made by this run are indexed. Change 2 was put straight into its
    // table with an identity, and the repair adds no index row for it.
    ASSERT_EQ(index.size(), 2u);
    EXPECT_EQ(index[0].CDidentity, "ed1,1");
    EXPECT_EQ(index[0].CDchange, 1);
    Ran other = r.Q9("-xf update.change.identity //other/...");
    EXPECT_TRUE(Has(other.out, "Change 1 root //depot/... is NOT included by //other/...")) << other.out;
    EXPECT_TRUE(Has(other.out, "0 change(s) updated with identity")) << other.out;
}

TEST(XmodeRepair, UsersAndTriggers) {
    JRoot r("q9xf");
    DmrUser u;
    u.USuser.Set("bob");
    u.USauth = 0x11;
    Put(r, TBL_USER, std::vector<DmrUser>{u});
    DmrTrigger t;
    t.TRseq = 0;
    t.TRname.Set("a");
    t.TRdfile.Set("auth");
    t.TRtrigger = 8;
    t.TRaction.Set("old");
    DmrTrigger other = t;
    // Both triggers share the name and the path auth and differ in TRseq and TRtrigger, 8 against
    // 3. Only the first gets the new command, so a match on the path alone is not enough.
    other.TRseq = 1;
    other.TRtrigger = 3;
    Put(r, TBL_TRIGGER, std::vector<DmrTrigger>{t, other});

    EXPECT_TRUE(Has(r.Q9("-xf 48959").out, "Usage: q9d -xf 48959 user"));
    ASSERT_EQ(r.Q9("-xf 48959 bob").status, 0);
    // The value goes from 0x11 to 0x01: the repair clears bit 0x10 for the named user and keeps
    // the low bit.
    EXPECT_EQ(Rows<DmrUser>(r, TBL_USER).at(0).USauth, 0x01);

    Ran usage = r.Q9("-xf 18362");
    EXPECT_EQ(Count(usage.out, "\tUsage: q9d -xf 18362"), 1) << usage.out;
    Ran x = r.Q9("-xf 18362 'new cmd %user%'");
    EXPECT_EQ(x.status, 0) << x.out;
    EXPECT_EQ(Count(x.out, "External authentication trigger replaced successfully."), 1) << x.out;
    auto triggers = Rows<DmrTrigger>(r, TBL_TRIGGER);
    ASSERT_EQ(triggers.size(), 2u);
    EXPECT_EQ(triggers[0].TRaction, "new cmd %user%");
    EXPECT_EQ(triggers[1].TRaction, "old");
}

TEST(XmodeRepair, CharacterSetsClearedWhereNotNeeded) {
    JRoot r("q9xf");
    struct Case {
        int type;
        int set;
        bool kept;
        const char *says;
    } cases[] = {
        {0x80000, 5, true, ""},                                        // a Unicode file
        {0x1040000, 37, true, ""},                                     // a UTF-16 file
        {0, 5, false, " clearing unneeded charset on //depot/f2#1"},   // a text file
        {0x80000, 38, false, " clearing invalid charset 38 on //depot/f3#1"},
        {0, 0, true, ""},
    };
    std::vector<DmrRev> revs;
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        DmrRev v;
        v.REdfile.Set(("//depot/f" + std::to_string(i)).c_str());
        v.RErev = 1;
        v.REtype = cases[i].type;
        // The charset sits in the bits from 24 up, with the lazy count below it: set 5 gives (5 <<
        // 24) | 1 = 0x05000001. Clearing must drop just the high part, which leaves 1.
        v.REalazy = (cases[i].set << 24) | 1;
        revs.push_back(v);
    }
    Put(r, TBL_REV, revs);
    DmrWorking w = Opened("ws", "f2", ActEdit, 1);
    // The open file packs its charset the same way, above a low part of 2 that has to survive the
    // repair.
    w.WOstatus = (5 << 24) | 2;
    Put(r, TBL_WORKING, std::vector<DmrWorking>{w});
    Ran x = r.Q9("-xf 71819");
    ASSERT_EQ(x.status, 0) << x.out;
    EXPECT_TRUE(Has(x.out, "Checking charsets in db.revbx...")) << x.out;
    EXPECT_TRUE(Has(x.out, " clearing unneeded charset on //ws/f2")) << x.out;
    // Revisions f2 and f3 and the open file //ws/f2 make 3. The last case, f4, has charset 0
    // already, so it is not counted.
    EXPECT_TRUE(Has(x.out, "Fixed 3 record(s).")) << x.out;
    auto after = Rows<DmrRev>(r, TBL_REV);
    for (size_t i = 0; i < after.size(); ++i) {
        // The text //depot/f is 9 characters long, so the number after it is the index of the case
        // that made the row.
        const Case &c = cases[atoi(after[i].REdfile.Text() + 9)];
        SCOPED_TRACE(after[i].REdfile.Text());
        EXPECT_EQ(after[i].REalazy, c.kept ? (c.set << 24) | 1 : 1);
        if (*c.says) { EXPECT_TRUE(Has(x.out, c.says)) << x.out; }
    }
    EXPECT_EQ(Rows<DmrWorking>(r, TBL_WORKING).at(0).WOstatus, 2);
    EXPECT_TRUE(Has(r.Q9("-xf 71819").out, "No fixes needed."));
}

TEST(XmodeRepair, ReverseIntegrationKinds) {
    JRoot r("q9xf");
    auto integ = [](const char *to, const char *from, DmIntegHow how, int change) {
        DmrInteged i;
        i.INtfile.Set(to);
        i.INffile.Set(from);
        i.INsfrev = 0;
        i.INefrev = 1;
        i.INstrev = 0;
        i.INetrev = 1;
        i.INhow = how;
        i.INchange = change;
        return i;
    };
    // Change 3: a copy from (4) whose reverse says merge into (1); change
    // 4: a branch from (2) with a right reverse (3); change 2 is before
    // the start.
    Put(r, TBL_INTEGED,
        std::vector<DmrInteged>{
            integ("//depot/b", "//depot/a", HowCopyFrom, 3), integ("//depot/a", "//depot/b", HowMergeInto, 3),
            integ("//depot/c", "//depot/a", HowBranchFrom, 4), integ("//depot/a", "//depot/c", HowBranchInto, 4),
            integ("//depot/d", "//depot/a", HowCopyFrom, 2), integ("//depot/a", "//depot/d", HowMergeInto, 2)});
    EXPECT_TRUE(Has(r.Q9("-xf 3104").out, "Usage: q9d -xf 3104"));
    EXPECT_TRUE(Has(r.Q9("-xf 3104 x1").out, "Invalid changelist number 'x1'"));
    Ran x = r.Q9("-xf 3104 3");
    ASSERT_EQ(x.status, 0) << x.out;
    EXPECT_TRUE(Has(x.out, "Updated 1 integration records affected by bug 3104.")) << x.out;
    std::map<std::string, int> how;
    for (const DmrInteged &i : Rows<DmrInteged>(r, TBL_INTEGED))
        how[std::string(i.INtfile.Text()) + "<" + i.INffile.Text()] = i.INhow;
    // Only the first row changes, from 1 to 5, the reverse of a copy. The branch already had its
    // right reverse, 3, and change 2 lies before the start at 3, so its row keeps the 1.
    EXPECT_EQ(how["//depot/a<//depot/b"], 5);
    EXPECT_EQ(how["//depot/a<//depot/c"], 3);
    EXPECT_EQ(how["//depot/a<//depot/d"], 1);
    // With default the start no longer holds back change 2. Its reverse row is the one still wrong
    // after the run above, so the count is 1 again.
    Ran all = r.Q9("-xf 3104 default");
    EXPECT_TRUE(Has(all.out, "Updated 1 integration records affected by bug 3104.")) << all.out;
}

// Each integration from src meets a different target. The file lazy is a lazy copy with a wrong
// archive path, which is corrected to //depot/src; full has lazy count 0 and keeps its own archive
// path; lost has no revision at all and is only reported.
TEST(XmodeRepair, LazyCopiesFollowTheirSource) {
    JRoot r("q9xf");
    auto rev = [](const char *file, int n, int lazy, DmAction action, const char *afile) {
        DmrRev v;
        v.REdfile.Set(file);
        v.RErev = n;
        v.REalazy = lazy;
        v.REaction = action;
        v.REafile.Set(afile);
        v.REarev.Set("1.1");
        return v;
    };
    Put(r, TBL_REV,
        std::vector<DmrRev>{rev("//depot/src", 1, 0, ActAdd, "//depot/src"),
                            rev("//depot/lazy", 1, 1, ActBranch, "//depot/wrong"),
                            rev("//depot/full", 1, 0, ActBranch, "//depot/full")});
    auto copy = [](const char *to) {
        DmrInteged i;
        i.INtfile.Set(to);
        i.INffile.Set("//depot/src");
        i.INefrev = 1;
        i.INetrev = 1;
        i.INhow = HowCopyFrom;
        i.INchange = 2;
        return i;
    };
    DmrInteged lost = copy("//depot/lost");
    Put(r, TBL_INTEGED, std::vector<DmrInteged>{copy("//depot/lazy"), copy("//depot/full"), lost});
    Ran x = r.Q9("-xf 4164");
    ASSERT_EQ(x.status, 0) << x.out;
    EXPECT_TRUE(Has(x.out, "Updated 1 revision records affected by bug 4164.")) << x.out;
    EXPECT_TRUE(Has(x.out, "Ignored 1 pre-2000.1 not-so-lazy copies.")) << x.out;
    EXPECT_TRUE(Has(x.out, "No target rev for //depot/lost#1")) << x.out;
    for (const DmrRev &v : Rows<DmrRev>(r, TBL_REV)) {
        if (v.REdfile == "//depot/lazy") { EXPECT_EQ(v.REafile, "//depot/src"); }
        if (v.REdfile == "//depot/full") { EXPECT_EQ(v.REafile, "//depot/full"); }
    }
}

TEST(XmodeRepair, TinyDbCheckpointedAndRestored) {
    JRoot r("q9xf");
    r.SetCounter("upgrade", "28");   // nothing but the checkpoint on standard output
    {
        // An empty descriptor ends the table list, so this environment knows tiny.db as table 0
        // and nothing else. The inner block closes the environment before q9d opens the same root.
        DbTableDesc list[2] = {*GetTinyDesc(), DbTableDesc{}};
        DbEnv env(list, r.Dir().c_str());
        DbLockSet ls(&env);
        DbTable *t = ls.GetDb(0, DbLockSet::WRITE);
        Error e;
        ASSERT_TRUE(ls.Lock(&e));
        const DbRecord &layout = *t->Layout();
        void *row = layout.NewRecord();
        for (const char *k : {"k1", "k2"}) {
            layout.Field(0).type->SetFromStr(StrRef(k), layout.Value(row, 0));
            layout.Field(1).type->SetFromStr(StrRef("value"), layout.Value(row, 1));
            t->Put(row, &e);
        }
        layout.FreeRecord(row);
        ASSERT_FALSE(e.Test());
    }
    // The shell sends standard output to t.ckp in the root and drops standard error, so the file
    // holds the checkpoint alone.
    Ran out = r.Q9("-xf 857 > t.ckp", false);
    ASSERT_EQ(out.status, 0) << out.out;
    std::string ckp = r.Read("t.ckp");
    EXPECT_EQ(Count(ckp, "@pv@ 0 @tiny.db@ @k1@"), 1) << ckp;
    EXPECT_EQ(Count(ckp, "@pv@ 0 @tiny.db@ @k2@"), 1) << ckp;
    // With the table's file gone, rows found after the next run can only have come from the
    // checkpoint.
    ASSERT_EQ(r.Sh("rm tiny.db").status, 0);
    Ran in = r.Q9("-xf 857 t.ckp");
    ASSERT_EQ(in.status, 0) << in.out;
    EXPECT_TRUE(Has(in.out, "Recovering from t.ckp...")) << in.out;
    EXPECT_EQ(Count(r.Q9("-xf 857", false).out, "@pv@ 0 @tiny.db@ @k"), 2);
    EXPECT_EQ(r.Q9("-xf 857 missing").status, 255);
}

TEST(XmodeRepair, StreamsOwnersAndShelves) {
    JRoot r("q9xf");
    DmrStream st;
    st.STstream.Set("//s/main");
    st.STpreview = 5;
    Put(r, TBL_STREAM, std::vector<DmrStream>{st});
    Put(r, TBL_DOMAIN,
        std::vector<DmrDomain>{kit::WorkspaceRow("ws", {.owner = "alice"}),
                               kit::WorkspaceRow("edgews", {.owner = "alice", .serverId = "edge1"})});
    // The four changes cover the outcomes of the promotion tested last: 1 is shelved by a client
    // with no server id and qualifies, 2 belongs to a client of edge1, 3 is pending, and 4 names a
    // client that has no domain row.
    Put(r, TBL_CHANGE,
        std::vector<DmrChange>{Change(1, "ws", 2), Change(2, "edgews", 2), Change(3, "ws", 0), Change(4, "gone", 2)});
    Put(r, TBL_CHANGEX,
        std::vector<DmrChange>{Change(1, "ws", 2), Change(2, "edgews", 2), Change(3, "ws", 0), Change(4, "gone", 2)});

    ASSERT_EQ(r.Q9("-xf 57689").status, 0);
    EXPECT_GT(Rows<DmrStream>(r, TBL_STREAM).at(0).STpreview, 1000000);

    Ran ix = r.Q9("-xf index.domain.owner");
    EXPECT_TRUE(Has(ix.out, "Building index for domain.owner...")) << ix.out;
    auto index = Rows<DmrIxText>(r, TBL_IXTEXT);
    ASSERT_EQ(index.size(), 2u);
    for (const DmrIxText &i : index) {
        EXPECT_EQ(i.ITword, "alice");
        EXPECT_EQ(i.ITattr, 304);
    }

    // Not a distributed master: no id, then no such service.
    EXPECT_FALSE(Has(r.Q9("-xf 71917").out, "Promoted"));
    ASSERT_EQ(r.Q9("-xD commit").status, 0);
    DmrServer sv;
    sv.SVid.Set("commit");
    sv.SVservices = 0x1;
    Put(r, TBL_SERVER, std::vector<DmrServer>{sv});
    EXPECT_FALSE(Has(r.Q9("-xf 71917").out, "Promoted"));
    sv.SVservices = 0x2000;
    Put(r, TBL_SERVER, std::vector<DmrServer>{sv});
    Ran p = r.Q9("-xf 71917");
    EXPECT_TRUE(Has(p.out, "Promoted 1 shelved changes on commit server")) << p.out;
    for (int t : {TBL_CHANGE, TBL_CHANGEX}) {
        auto changes = ByChange(Rows<DmrChange>(r, t));
        // Promotion sets bit 0x10 on the shelved status 0x02, which gives 0x12, and does so in
        // both tables. A further run finds the bit already set and counts 0.
        EXPECT_EQ(changes[1].CHstatus, 0x12);
        EXPECT_EQ(changes[2].CHstatus, 0x02);
        EXPECT_EQ(changes[3].CHstatus, 0x00);
        EXPECT_EQ(changes[4].CHstatus, 0x02);
    }
    EXPECT_TRUE(Has(r.Q9("-xf 71917").out, "Promoted 0 shelved changes on commit server"));
}
