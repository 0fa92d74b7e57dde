// submit -e through q9d: a shelved change (its rows and archives laid out
// as shelving leaves them) becomes submitted revisions whose content comes
// from the shelf, the shelf is cleared, and the refusals leave it intact.
// Also the integration records a commit writes for resolved files.
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/dbarray.h"
#include "dm/streams/dmstream.h"
#include "schema/schemas.h"
#include "schema/vocabnumbers.h"
#include "schema/vocabserver.h"
#include "tests/server/shelf_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

const char BinaryBytes[] = "\x01\x02\x00\xff\xfe shelved\x00 binary";
const std::string Binary(BinaryBytes, sizeof BinaryBytes - 1);

struct ShelfSubmitTest : ShelfRows<OpenTest> {
    // c.txt#1 and e.txt#1 submitted from t-ws and no longer open.
    void SubmitFirst() {
        ws.Write("c.txt", "first\n");
        ws.Write("e.txt", "gone\n");
        ASSERT_TRUE(c.Run("user-add", {}, {"c.txt", "e.txt"}).Released());
        RunResult r = c.Run("user-submit", {}, {"-d", "first"});
        ASSERT_TRUE(r.HasMessage("Change 1 submitted.")) << r.AllText();
    }
};

TEST_F(ShelfSubmitTest, ShelfBecomesRevisionsAndIsCleared) {
    SubmitFirst();
    int n = NewChange();
    ASSERT_EQ(n, 2);
    ShelveFile(n, "a.txt", ActAdd, 0, "text", "shelved text\n");
    ShelveFile(n, "b.bin", ActAdd, 0, "binary", Binary);
    ShelveFile(n, "c.txt", ActEdit, 1, "text", "second\n");
    // A shelved delete has no content.
    ShelveFile(n, "e.txt", ActDelete, 1, "text", "");
    ASSERT_EQ(remove((Archive("//depot/e.txt") + ",d/1.2.gz").c_str()), 0);
    // A shelved branch of c.txt#1 shares its source's archive, as its
    // shelved resolve says.
    DmrRev source = Rows<DmrRev>(TBL_REV)[0];
    ShelveCopy(n, "//depot/d.txt", ActBranch, 0, source, HowBranchFrom);
    MarkShelved(n);

    RunResult r = c.Run("user-submit", {}, {"-e", "2"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    std::string all = r.AllText();
    size_t at = all.find("Submitting change 2.");
    size_t done = all.find("Change 2 submitted.");
    ASSERT_NE(at, std::string::npos) << all;
    ASSERT_NE(done, std::string::npos) << all;
    for (const char *line : {"add //depot/a.txt#1", "add //depot/b.bin#1", "edit //depot/c.txt#2",
                             "branch //depot/d.txt#1", "delete //depot/e.txt#2"}) {
        size_t p = all.find(line);
        EXPECT_TRUE(p != std::string::npos && at < p && p < done) << line << "\n" << all;
    }
    // The content is the server's: nothing is asked of the client.
    EXPECT_EQ(r.Count("client-SendFile"), 0) << r.Describe();
    EXPECT_EQ(r.Count("client-Ack"), 0) << r.Describe();

    // Text moves from the shelf's compressed copy into the RCS archive at
    // the shelf's revision; the copy is gone. Binary content stays where
    // the shelf put it.
    std::string a = Archive("//depot/a.txt");
    EXPECT_EQ(ShellOutput("co -q -p1.2 '" + a + ",v' 2>/dev/null"), "shelved text\n");
    EXPECT_FALSE(PathExists(a + ",d/1.2.gz"));
    std::string cv = Archive("//depot/c.txt") + ",v";
    std::string log = ShellOutput("rlog '" + cv + "' 2>&1");
    EXPECT_NE(log.find("revision 1.2"), std::string::npos) << log;
    EXPECT_NE(log.find("revision 1.1"), std::string::npos) << log;
    EXPECT_EQ(ShellOutput("co -q -p1.2 '" + cv + "' 2>/dev/null"), "second\n");
    EXPECT_EQ(ShellOutput("co -q -p1.1 '" + cv + "' 2>/dev/null"), "first\n");
    EXPECT_EQ(ShellOutput("zcat '" + Archive("//depot/b.bin") + ",d/1.2.gz'"), Binary);

    std::vector<DmrRev> revs = Rows<DmrRev>(TBL_REV);
    ASSERT_EQ(revs.size(), 7u);
    for (const DmrRev &rev : revs) {
        if (rev.REchange == 1) continue;
        if (S(rev.REdfile) == "//depot/e.txt") {
            EXPECT_EQ(rev.REaction, 2);
            EXPECT_EQ(rev.REchange, 2);
            continue;
        }
        bool branch = S(rev.REdfile) == "//depot/d.txt";
        EXPECT_EQ(rev.REchange, 2) << S(rev.REdfile);
        EXPECT_EQ(S(rev.REafile), branch ? "//depot/c.txt" : S(rev.REdfile));
        EXPECT_EQ(S(rev.REarev), branch ? "1.1" : "1.2") << S(rev.REdfile);
        EXPECT_TRUE(DmvDigest::IsSet(rev.REdigest)) << S(rev.REdfile);
    }
    EXPECT_EQ(revs[0].REsize, 13);   // a.txt
    // The shelved resolve becomes the branch's records, both ways.
    std::vector<DmrInteged> integs = Rows<DmrInteged>(TBL_INTEGED);
    ASSERT_EQ(integs.size(), 2u);
    EXPECT_EQ(S(integs[0].INtfile) + "<" + S(integs[0].INffile), "//depot/c.txt<//depot/d.txt");
    EXPECT_EQ(integs[0].INhow, 3);
    EXPECT_EQ(S(integs[1].INtfile) + "<" + S(integs[1].INffile), "//depot/d.txt<//depot/c.txt");
    EXPECT_EQ(integs[1].INhow, 2);
    EXPECT_EQ(integs[1].INefrev, 1);
    EXPECT_EQ(integs[1].INetrev, 1);
    EXPECT_TRUE(Rows<DmrResolve>(TBL_RESOLVEX).empty());

    // The shelf and its locks are gone; no workspace got the files.
    EXPECT_TRUE(Rows<DmrWorking>(TBL_WORKINGX).empty());
    EXPECT_TRUE(Rows<DmrRev>(TBL_REVSH).empty());
    EXPECT_TRUE(Locks().empty());
    EXPECT_TRUE(Working().empty());
    EXPECT_EQ(Rows<DmrHave>(TBL_HAVE).size(), 2u);
    DmrChange ch = Change(2);
    EXPECT_EQ(ch.CHstatus & 3, 1);
    EXPECT_EQ(S(ch.CHclient), "t-ws");
    EXPECT_EQ(S(ch.CHroot), "//depot/*");

    RunResult again = c.Run("user-submit", {}, {"-e", "2"});
    EXPECT_TRUE(again.HasMessage("Change 2 is already committed.")) << again.AllText();
}

// A moved file whose content did not change takes its moved-from file's
// archive, and the shelf's own copy of it goes. A workspace that unshelved
// a file loses its resolve from the shelf (noted in the shelf with its two
// files swapped); its other resolves stay.
TEST_F(ShelfSubmitTest, MovedFileSharesItsSourceAndUnshelveNotesGo) {
    SubmitFirst();
    int n = NewChange();
    ShelveFile(n, "m.txt", ActMoveAdd, 0, "text", "first\n");
    ShelveFile(n, "c.txt", ActMoveDelete, 1, "text", "");
    ASSERT_EQ(remove((Archive("//depot/c.txt") + ",d/1.2.gz").c_str()), 0);
    for (DmrWorking w : Rows<DmrWorking>(TBL_WORKINGX)) {
        w.WOmfile.Set(S(w.WOdfile) == "//depot/m.txt" ? "//depot/c.txt" : "//depot/m.txt");
        Put(TBL_WORKINGX, w);
    }
    DmrResolve from;
    from.RStfile.Set("//2/depot/m.txt");
    from.RSffile.Set("//depot/c.txt");
    from.RSefrev = 1;
    from.RShow = HowMovedFrom;
    from.RSstate = 2;
    Put(TBL_RESOLVEX, from);
    ShelveFile(n, "a.txt", ActAdd, 0, "text", "shelved text\n");
    DmrResolve note, own, other;
    own.RStfile.Set("//o-ws/a.txt");
    own.RSffile.Set("//2/depot/a.txt");
    own.RSbfile.Set("//2/depot/a.txt");
    own.RSsfrev = 0;
    own.RSefrev = 1;
    own.RShow = HowShelfRef;
    own.RSstate = 1;
    Put(TBL_RESOLVE, own);
    DmrResolve::SetShelfRef(note, own);
    Put(TBL_RESOLVEX, note);
    other = own;
    other.RSffile.Set("//9/depot/a.txt");
    Put(TBL_RESOLVE, other);
    MarkShelved(n);

    RunResult r = c.Run("user-submit", {}, {"-e", "2"});
    ASSERT_TRUE(r.HasMessage("Change 2 submitted.")) << r.AllText();
    const DmrRev *moved = nullptr;
    std::vector<DmrRev> revs = Rows<DmrRev>(TBL_REV);
    for (const DmrRev &rev : revs)
        if (S(rev.REdfile) == "//depot/m.txt") moved = &rev;
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->REaction, 8);
    EXPECT_EQ(S(moved->REafile) + "#" + S(moved->REarev), "//depot/c.txt#1.1");
    EXPECT_TRUE(moved->REalazy & 1);
    EXPECT_FALSE(PathExists(Archive("//depot/m.txt") + ",d/1.2.gz"));
    EXPECT_FALSE(PathExists(Archive("//depot/m.txt") + ",v"));
    EXPECT_EQ(ShellOutput("co -q -p1.1 '" + Archive("//depot/c.txt") + ",v' 2>/dev/null"), "first\n");
    // The moved file prints its content.
    RunResult p = c.Run("user-print", {}, {"-q", "//depot/m.txt"});
    std::string printed;
    for (const std::string &t : p.texts) printed += t;
    EXPECT_EQ(printed, "first\n") << p.Describe();

    std::vector<DmrResolve> left = Rows<DmrResolve>(TBL_RESOLVE);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(S(left[0].RSffile), "//9/depot/a.txt");
    EXPECT_TRUE(Rows<DmrResolve>(TBL_RESOLVEX).empty());
}

// Each refusal leaves the shelf as it was: its rows, its archive, no lock,
// no revision, the change pending.
TEST_F(ShelfSubmitTest, RefusalsKeepTheShelf) {
    const struct {
        const char *name;
        std::vector<std::string> args;
        // Changes the fixture before the submit.
        std::function<void(ShelfSubmitTest &, int)> setUp;
        std::vector<std::string> messages;
    } cases[] = {
        {"not shelved",
         {"-e", "%"},
         [](ShelfSubmitTest &t, int n) { t.EditChange(n, [](DmrChange &ch) { ch.CHstatus = 0; }); },
         {"Change %n does not have shelved files --  cannot submit."}},
        {"another user's",
         {"-e", "%"},
         [](ShelfSubmitTest &t, int n) { t.EditChange(n, [](DmrChange &ch) { ch.CHuser.Set("other"); }); },
         {"Change %n belongs to user other."}},
        {"still open in its client",
         {"-e", "%"},
         [](ShelfSubmitTest &t, int n) {
             DmrWorking w = t.Opened("t-ws", "a.txt", ActAdd, 0);
             w.WOchange = n;
             t.PutOpened(w);
         },
         {"Cannot submit - files are open by client t-ws at change %n."}},
        {"locked by another user",
         {"-e", "%"},
         [](ShelfSubmitTest &t, int) {
             DmrLocks l;
             l.LOdfile.Set("//depot/a.txt");
             l.LOclient.Set("elsewhere");
             l.LOuser.Set("other");
             l.LOaction = ActEdit;
             l.LOislocked = 1;
             t.Put(TBL_LOCKS, l);
         },
         {"//depot/a.txt - already locked by other@elsewhere",
          "Submit failed -- fix problems above then use 'q9 submit -e %n'.", "File(s) couldn't be locked."}},
        {"shelf archive missing",
         {"-e", "%"},
         [](ShelfSubmitTest &t, int n) {
             ASSERT_EQ(remove((t.Archive("//depot/b.txt") + ",d/1." + std::to_string(n) + ".gz").c_str()), 0);
         },
         {"Submit aborted -- fix problems then use 'q9 submit -e %n'."}},
        {"with -r", {"-r", "-e", "%"}, nullptr, {"Usage: submit -e shelvedChange#"}},
        {"with -c", {"-c", "%", "-e", "%"}, nullptr, {"Usage: submit"}},
    };
    int n = 0;
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        n = NewChange();
        ShelveFile(n, "a.txt", ActAdd, 0, "text", "a\n");
        ShelveFile(n, "b.txt", ActAdd, 0, "text", "b\n");
        MarkShelved(n);
        if (tc.setUp) tc.setUp(*this, n);
        std::vector<std::string> args;
        for (const std::string &a : tc.args) args.push_back(a == "%" ? std::to_string(n) : a);
        RunResult r = c.Run("user-submit", {}, args);
        for (std::string m : tc.messages) {
            size_t p = m.find("%n");
            if (p != std::string::npos) m.replace(p, 2, std::to_string(n));
            EXPECT_NE(r.AllText().find(m), std::string::npos) << m << "\n" << r.AllText();
        }
        EXPECT_FALSE(r.HasMessage("Change " + std::to_string(n) + " submitted.")) << r.AllText();
        EXPECT_TRUE(Rows<DmrRev>(TBL_REV).empty());
        EXPECT_EQ(Change(n).CHstatus & 1, 0);
        int shelved = 0;
        for (const DmrWorking &w : Rows<DmrWorking>(TBL_WORKINGX)) shelved += w.WOchange == n;
        EXPECT_EQ(shelved, 2);
        EXPECT_TRUE(PathExists(Archive("//depot/a.txt") + ",d/1." + std::to_string(n) + ".gz"));
        // No lock of this submit stays behind.
        size_t after = 0;
        for (const DmrLocks &l : Locks()) after += S(l.LOclient) == std::to_string(n);
        EXPECT_EQ(after, 0u);
        // The next case starts clean.
        WithDm([&](Dm &dm) {
            DbLockSet ls(dm.Env());
            DbTable *wt = ls.GetDb(TBL_WORKING, DbLockSet::WRITE);
            DbTable *lt = ls.GetDb(TBL_LOCKS, DbLockSet::WRITE);
            DbTable *wx = ls.GetDb(TBL_WORKINGX, DbLockSet::WRITE);
            DbTable *sh = ls.GetDb(TBL_REVSH, DbLockSet::WRITE);
            Error e;
            ASSERT_TRUE(ls.Lock(&e));
            for (DbTable *t : {wt, wx}) {
                std::vector<DmrWorking> rows;
                DbCursor cur(t);
                DmrWorking w;
                while (cur.Next(&w, &e)) rows.push_back(w);
                for (const DmrWorking &x : rows) t->Delete(&x, &e);
            }
            std::vector<DmrLocks> locks;
            {
                DbCursor cur(lt);
                DmrLocks l;
                while (cur.Next(&l, &e)) locks.push_back(l);
            }
            for (const DmrLocks &l : locks) lt->Delete(&l, &e);
            std::vector<DmrRev> revs;
            {
                DbCursor cur(sh);
                DmrRev row;
                while (cur.Next(&row, &e)) revs.push_back(row);
            }
            for (const DmrRev &row : revs) sh->Delete(&row, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        });
    }
}

}   // namespace

namespace {

// Files opened with integration records (a branch that shares its source's
// archive and a merge whose content comes from the client): the commit
// writes a record for each target and its reverse for the source, and the
// resolves are consumed.
// The default change holds dst.txt branched from src.txt#1,#2 and m.txt
// merged from it, each with its resolved record.
struct IntegSubmitTest : ShelfSubmitTest {
    void OpenBranchAndMerge() {
        ws.Write("src.txt", "s1\n");
        ws.Write("m.txt", "m1\n");
        ASSERT_TRUE(c.Run("user-add", {}, {"src.txt", "m.txt"}).Released());
        ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "one"}).HasMessage("Change 1 submitted."));
        chmod(ws.Path("src.txt").c_str(), 0644);
        ASSERT_TRUE(c.Run("user-edit", {}, {"src.txt"}).Released());
        ws.Write("src.txt", "s2\n");
        ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "two"}).HasMessage("Change 2 submitted."));

        // dst.txt branched from src.txt#1,#2; m.txt merged from it.
        DmrWorking b = Opened("t-ws", "dst.txt", ActBranch, 0);
        Error e;
        DmvFileType::Parse(b.WOtype, StrRef("text"), &e);
        PutOpened(b);
        ws.Write("dst.txt", "s2\n");
        chmod(ws.Path("m.txt").c_str(), 0644);
        ASSERT_TRUE(c.Run("user-edit", {}, {"m.txt"}).Released());
        DmrWorking m = *Find(Working(), "//t-ws/m.txt");
        m.WOaction = ActInteg;
        Put(TBL_WORKING, m);
        ws.Write("m.txt", "m1\ns2\n");
        for (const char *target : {"dst.txt", "m.txt"}) {
            DmrResolve res;
            res.RStfile.Set(("//t-ws/" + std::string(target)).c_str());
            res.RSffile.Set("//depot/src.txt");
            res.RSsfrev = 0;
            res.RSefrev = 2;
            res.RShow = std::string(target) == "dst.txt" ? HowBranchFrom : HowMergeFrom;
            res.RSstate = 2;
            Put(TBL_RESOLVE, res);
        }
    }
};

TEST_F(IntegSubmitTest, IntegrationRecordsBothWays) {
    ASSERT_NO_FATAL_FAILURE(OpenBranchAndMerge());
    RunResult r = c.Run("user-submit", {}, {"-d", "three"});
    ASSERT_TRUE(r.HasMessage("Change 3 submitted.")) << r.AllText();
    // Only the merge's content comes from the client.
    EXPECT_EQ(r.Count("client-SendFile"), 1) << r.Describe();

    std::vector<std::string> got;
    for (const DmrInteged &i : Rows<DmrInteged>(TBL_INTEGED))
        got.push_back(S(i.INtfile) + " " + S(i.INffile) + " " + std::to_string(i.INsfrev) + "," +
                      std::to_string(i.INefrev) + " " + std::to_string(i.INstrev) + "," + std::to_string(i.INetrev) +
                      " how " + std::to_string(i.INhow) + " @" + std::to_string(i.INchange));
    std::vector<std::string> want = {
        "//depot/dst.txt //depot/src.txt 0,2 0,1 how 2 @3",
        "//depot/m.txt //depot/src.txt 0,2 1,2 how 0 @3",
        "//depot/src.txt //depot/dst.txt 0,1 0,2 how 3 @3",
        "//depot/src.txt //depot/m.txt 1,2 0,2 how 1 @3",
    };
    EXPECT_EQ(got, want);
    EXPECT_TRUE(Rows<DmrResolve>(TBL_RESOLVE).empty());
    // The branch shares its source's archive revision.
    for (const DmrRev &rev : Rows<DmrRev>(TBL_REV))
        if (S(rev.REdfile) == "//depot/dst.txt") {
            EXPECT_EQ(S(rev.REafile), "//depot/src.txt");
            EXPECT_EQ(S(rev.REarev), "1.2");
        }
}

}   // namespace

namespace {

// A shelf submitted from another client of its user after later changes:
// it is renumbered, keeps its archive revisions, becomes the submitting
// client's change and takes its fixes over.
TEST_F(ShelfSubmitTest, ShelfFromAnotherClientRenumbersAndTakesItsFixes) {
    c.QueueForm("Job: job000001\nStatus: open\nUser: tester\nDescription:\n\tthe job\n");
    ASSERT_TRUE(c.Run("user-job", {}, {"-i"}).HasMessage("Job job000001 saved."));
    int n = NewChange();
    ASSERT_EQ(n, 1);
    ShelveFile(n, "a.txt", ActAdd, 0, "text", "from the shelf\n");
    MarkShelved(n);
    ASSERT_TRUE(c.Run("user-fix", {}, {"-c", "1", "job000001"}).Released());
    ASSERT_EQ(NewChange(), 2);

    ScratchDir otherWs{"q9ws2"};
    TestClient other;
    ASSERT_TRUE(Spawn(other));
    MakeClient(other, "t-other", otherWs);
    RunResult r = other.Run("user-submit", {}, {"-e", "1"});
    ASSERT_TRUE(r.HasMessage("Change 1 renamed change 3 and submitted.")) << r.AllText();

    std::vector<DmrRev> revs = Rows<DmrRev>(TBL_REV);
    ASSERT_EQ(revs.size(), 1u);
    EXPECT_EQ(revs[0].REchange, 3);
    EXPECT_EQ(S(revs[0].REarev), "1.1");
    EXPECT_EQ(ShellOutput("co -q -p1.1 '" + Archive("//depot/a.txt") + ",v' 2>/dev/null"), "from the shelf\n");
    EXPECT_TRUE(Rows<DmrWorking>(TBL_WORKINGX).empty());
    EXPECT_EQ(S(Change(3).CHclient), "t-other");
    EXPECT_EQ(Change(1).CHchange, 0);

    std::vector<DmrFix> fixes = Rows<DmrFix>(TBL_FIX);
    ASSERT_EQ(fixes.size(), 1u);
    EXPECT_EQ(fixes[0].FXchange, 3);
    EXPECT_EQ(S(fixes[0].FXclient), "t-other");
    EXPECT_EQ(S(fixes[0].FXuser), "tester");
    EXPECT_EQ(Rows<DmrFix>(TBL_FIXREV).size(), 1u);
    RunResult j = c.Run("user-job", {}, {"-o", "job000001"});
    ASSERT_FALSE(j.forms.empty()) << j.AllText();
    EXPECT_NE(j.forms[0].find("Status:\tclosed"), std::string::npos) << j.forms[0];
}

}   // namespace

namespace {

// A shelf submit that stopped after copying some of its content into the
// revisions' archives can be run again: the copies are made anew, once.
TEST_F(ShelfSubmitTest, RetryAfterAFailedTransfer) {
    int n = NewChange();
    ShelveFile(n, "a.txt", ActAdd, 0, "text", "a\n");
    ShelveFile(n, "b.txt", ActAdd, 0, "text", "b\n");
    MarkShelved(n);
    std::string gz = Archive("//depot/b.txt") + ",d/1.1.gz";
    ASSERT_EQ(rename(gz.c_str(), (gz + ".away").c_str()), 0);
    RunResult r = c.Run("user-submit", {}, {"-e", "1"});
    ASSERT_TRUE(r.HasMessage("Submit aborted -- fix problems then use 'q9 submit -e 1'.")) << r.AllText();
    ASSERT_EQ(rename((gz + ".away").c_str(), gz.c_str()), 0);

    r = c.Run("user-submit", {}, {"-e", "1"});
    ASSERT_TRUE(r.HasMessage("Change 1 submitted.")) << r.AllText();
    for (const char *f : {"a.txt", "b.txt"}) {
        std::string v = Archive(std::string("//depot/") + f) + ",v";
        std::string log = ShellOutput("rlog '" + v + "' 2>&1");
        EXPECT_NE(log.find("total revisions: 1"), std::string::npos) << log;
        EXPECT_EQ(ShellOutput("co -q -p1.1 '" + v + "' 2>/dev/null"), std::string(f, 1) + "\n");
    }
    EXPECT_TRUE(Rows<DmrWorking>(TBL_WORKINGX).empty());
}

}   // namespace

namespace {

// A resolve undone while the client confirms the transfer stops the
// commit before anything is written; the change stays pending with its
// resolves.
TEST_F(IntegSubmitTest, ResolveUndoneBeforeTheCommitStopsIt) {
    ASSERT_NO_FATAL_FAILURE(OpenBranchAndMerge());
    c.SetHandler("client-Ack", [&](TestClient &cl, const WireMsg &m) {
        if (Val(m, "confirm") == "dm-CommitSubmit")
            for (DmrResolve res : Rows<DmrResolve>(TBL_RESOLVE))
                if (S(res.RStfile) == "//t-ws/m.txt") {
                    res.RSstate |= 1;
                    Put(TBL_RESOLVE, res);
                }
        return cl.Send(Val(m, "confirm"), TestClient::Echo(m));
    });
    RunResult r = c.Run("user-submit", {}, {"-d", "three"});
    std::string all = r.AllText();
    size_t got = all.find("//depot/m.txt got unresolved!");
    ASSERT_NE(got, std::string::npos) << all;
    EXPECT_EQ(all.find("got unresolved", got + 20), std::string::npos) << all;
    EXPECT_NE(all.find("Submit aborted -- fix problems then use 'q9 submit -c 3'.", got), std::string::npos) << all;
    EXPECT_FALSE(r.HasMessage("submitted.")) << r.AllText();
    EXPECT_TRUE(Rows<DmrInteged>(TBL_INTEGED).empty());
    EXPECT_EQ(Rows<DmrResolve>(TBL_RESOLVE).size(), 2u);
    EXPECT_EQ(Rows<DmrRev>(TBL_REV).size(), 3u);
    EXPECT_EQ(Change(3).CHstatus & 1, 0);
}

}   // namespace

namespace {

// On a commit server a shelf is submitted only when its client is local
// (bound to this server or to none).
struct CommitServerShelfTest : ShelfSubmitTest {
    void Configure() override { ServeAs("c1", "commit-server"); }
    // The client "t-edge", a copy of t-ws bound to a server.
    void BindEdgeClient(const char *serverId) {
        for (DmrDomain d : Rows<DmrDomain>(TBL_DOMAIN))
            if (S(d.DOname) == "t-ws") {
                d.DOname.Set("t-edge");
                d.DOserverid.Set(serverId);
                Put(TBL_DOMAIN, d);
            }
    }
};

// The submitting client is local (the gate sees to that); the shelf's own
// client must be too.
TEST_F(CommitServerShelfTest, ShelfOfAClientOfAnotherServerIsRefused) {
    int n = NewChange();
    ShelveFile(n, "a.txt", ActAdd, 0, "text", "a\n");
    MarkShelved(n);
    EditChange(n, [](DmrChange &ch) { ch.CHclient.Set("t-edge"); });
    const std::string refused = "Change " + std::to_string(n) + " belongs to a client not local to this server.";
    // Unknown here, then bound to an edge server.
    RunResult r = c.Run("user-submit", {}, {"-e", std::to_string(n)});
    EXPECT_TRUE(r.HasMessage(refused)) << r.AllText();
    BindEdgeClient("e1");
    r = c.Run("user-submit", {}, {"-e", std::to_string(n)});
    EXPECT_TRUE(r.HasMessage(refused)) << r.AllText();
    EXPECT_TRUE(Rows<DmrRev>(TBL_REV).empty());
    EXPECT_EQ(Rows<DmrWorking>(TBL_WORKINGX).size(), 1u);

    BindEdgeClient("c1");
    r = c.Run("user-submit", {}, {"-e", std::to_string(n)});
    EXPECT_TRUE(r.HasMessage("Change " + std::to_string(n) + " submitted.")) << r.AllText();
    EXPECT_EQ(S(Change(n).CHclient), "t-ws");
}

// A shelf passed on by a replica or edge server to a server that is no
// commit server: a client bound to another server is refused, one bound
// here submits.
struct PeerShelfTest : ShelfSubmitTest {
    void Configure() override { root.Write("server.id", "s1\n"); }
};

TEST_F(PeerShelfTest, ClientOfAnotherServerIsRefused) {
    int n = NewChange();
    ShelveFile(n, "a.txt", ActAdd, 0, "text", "a\n");
    MarkShelved(n);
    TestClient peer;
    peer.ProtocolVars().emplace_back("replica", "44");
    ASSERT_TRUE(Spawn(peer));
    peer.SetWorkspace(ws.Dir());
    peer.SetVar("client", "t-ws");
    auto bind = [&](const char *serverId) {
        for (DmrDomain d : Rows<DmrDomain>(TBL_DOMAIN))
            if (S(d.DOname) == "t-ws") {
                d.DOserverid.Set(serverId);
                Put(TBL_DOMAIN, d);
            }
    };
    bind("e1");
    RunResult r = peer.Run("user-submit", {}, {"-e", std::to_string(n)});
    EXPECT_TRUE(
        r.HasMessage("Edge Server submit from 't-ws' is refused. This server has not been configured as a "
                     "Commit Server, and will not accept such requests. To accept such requests, please use "
                     "the 'q9 server' and 'q9 serverid' commands to configure the Commit Server behaviors."))
        << r.AllText();
    EXPECT_TRUE(Rows<DmrRev>(TBL_REV).empty());
    EXPECT_EQ(Rows<DmrWorking>(TBL_WORKINGX).size(), 1u);
    bind("s1");
    r = peer.Run("user-submit", {}, {"-e", std::to_string(n)});
    EXPECT_TRUE(r.HasMessage("Change " + std::to_string(n) + " submitted.")) << r.AllText();
}

}   // namespace

namespace {

// The server stopped (SIGKILL, through its crash switch) at each point of
// a shelf submit: afterwards the change is submitted whole or still a
// shelf that submits again, each file has one revision whose content is
// there, and no lock of the shelf stays behind.
TEST_F(ShelfSubmitTest, StoppedAtEachPointSubmitsOnce) {
    const char *points[] = {"submit-locked", "submit-transferred", "submit-numbered", "submit-committed",
                            "submit-told"};
    for (const char *point : points) {
        SCOPED_TRACE(point);
        int n = NewChange();
        std::string file = std::string(point) + ".txt";
        std::string content = std::string("content at ") + point + "\n";
        ShelveFile(n, file, ActAdd, 0, "text", content);
        MarkShelved(n);

        TestClient cut;
        ASSERT_TRUE(cut.SpawnServer(root.Dir(), {}, {"TEMP=" + root.Dir(), std::string("Q9_CRASH_AT=") + point}));
        cut.SetWorkspace(ws.Dir());
        cut.SetVar("client", "t-ws");
        RunResult r = cut.Run("user-submit", {}, {"-e", std::to_string(n)});
        EXPECT_FALSE(r.Released()) << r.Describe();

        bool committed = (Change(n).CHstatus & 1) != 0;
        r = c.Run("user-submit", {}, {"-e", std::to_string(n)});
        if (committed)
            EXPECT_TRUE(r.HasMessage("Change " + std::to_string(n) + " is already committed.")) << r.AllText();
        else EXPECT_TRUE(r.HasMessage("Change " + std::to_string(n) + " submitted.")) << r.AllText();

        std::vector<DmrRev> revs;
        for (const DmrRev &rev : Rows<DmrRev>(TBL_REV))
            if (S(rev.REdfile) == "//depot/" + file) revs.push_back(rev);
        ASSERT_EQ(revs.size(), 1u);
        EXPECT_EQ(revs[0].REchange, n);
        std::string v = Archive("//depot/" + file) + ",v";
        EXPECT_EQ(ShellOutput("co -q -p" + S(revs[0].REarev) + " '" + v + "' 2>/dev/null"), content);
        for (const DmrWorking &w : Rows<DmrWorking>(TBL_WORKINGX)) EXPECT_NE(w.WOchange, n);
        for (const DmrLocks &l : Locks()) EXPECT_NE(S(l.LOclient), std::to_string(n));
        EXPECT_EQ(Change(n).CHstatus & 3, 1);
    }
}

}   // namespace

namespace {

// Two shelf submits and another workspace's submit of one file at one
// head, started together: exactly one wins each round, a losing
// workspace is refused before any content moves, no losing shelf keeps a
// lock, every acknowledged revision prints as submitted, and the RCS
// archive holds no revision the revision table lacks.
TEST_F(ShelfSubmitTest, ShelvesAndWorkspaceSubmittingOneFileTakeTurns) {
    ws.Write("r.txt", "first\n");
    ASSERT_TRUE(c.Run("user-add", {}, {"r.txt"}).Released());
    ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "first"}).HasMessage("Change 1 submitted."));
    // Each shelf is submitted from its own client: a client's submits of
    // shelves take turns under its lock.
    ScratchDir bws("q9bws"), dws("q9dws");
    TestClient b, d;
    ASSERT_TRUE(Spawn(b));
    ASSERT_TRUE(Spawn(d));
    MakeClient(b, "w-b", bws);
    MakeClient(d, "w-d", dws);
    if (HasFatalFailure()) return;

    static const std::regex done("Change ([0-9]+) submitted\\.|renamed change ([0-9]+) and submitted\\.");
    auto submitted = [](const RunResult &r) {
        std::string all = r.AllText();
        std::smatch m;
        if (!std::regex_search(all, m, done)) return 0;
        return atoi(m[1].matched ? m[1].str().c_str() : m[2].str().c_str());
    };
    std::map<int, std::string> acknowledged{{1, "first\n"}};
    int head = 1;
    std::barrier gate(3);
    for (int round = 0; round < 25; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(d.Run("user-sync", {}, {}).Released());
        chmod(dws.Path("r.txt").c_str(), 0644);
        ASSERT_TRUE(d.Run("user-edit", {}, {"r.txt"}).Released());
        std::string byD = "round " + std::to_string(round) + " by w-d\n";
        dws.Write("r.txt", byD);
        int shelves[2];
        std::string byShelf[2];
        for (int i = 0; i < 2; i++) {
            shelves[i] = NewChange(i ? "w-b" : "t-ws");
            byShelf[i] = "round " + std::to_string(round) + " by shelf " + std::to_string(shelves[i]) + "\n";
            ShelveFile(shelves[i], "r.txt", ActEdit, head, "text", byShelf[i]);
            MarkShelved(shelves[i]);
        }

        RunResult out[3];
        auto run = [&](int i) {
            gate.arrive_and_wait();
            if (i == 2) out[i] = d.Run("user-submit", {}, {"-d", "round " + std::to_string(round)});
            else out[i] = (i ? b : c).Run("user-submit", {}, {"-e", std::to_string(shelves[i])});
        };
        std::thread t0(run, 0), t1(run, 1);
        run(2);
        t0.join();
        t1.join();
        int winners = 0;
        std::string all;
        for (int i = 0; i < 3; i++) {
            ASSERT_TRUE(out[i].Released()) << out[i].Describe();
            all += out[i].AllText() + "\n";
            int won = submitted(out[i]);
            if (!won) continue;
            winners++;
            acknowledged[won] = i == 2 ? byD : byShelf[i];
        }
        ASSERT_EQ(winners, 1) << all;
        head++;
        if (!submitted(out[2])) {
            EXPECT_EQ(out[2].Count("client-SendFile"), 0) << out[2].AllText();
            ASSERT_TRUE(d.Run("user-revert", {}, {"r.txt"}).Released());
        }
        for (const DmrLocks &l : Locks())
            for (int n : shelves) EXPECT_NE(S(l.LOclient), std::to_string(n));
    }

    std::set<std::string> committed;
    for (const DmrRev &rev : Rows<DmrRev>(TBL_REV)) {
        if (S(rev.REdfile) != "//depot/r.txt") continue;
        committed.insert(S(rev.REarev));
        auto want = acknowledged.find(rev.REchange);
        ASSERT_NE(want, acknowledged.end()) << "change " << rev.REchange;
        RunResult p = c.Run("user-print", {}, {"-q", "//depot/r.txt#" + std::to_string(rev.RErev)});
        std::string printed;
        for (const std::string &t : p.texts) printed += t;
        EXPECT_EQ(printed, want->second) << "change " << rev.REchange << ": " << p.AllText();
    }
    EXPECT_EQ(committed.size(), acknowledged.size());
    std::string log = ShellOutput("rlog '" + Archive("//depot/r.txt") + ",v' 2>&1");
    static const std::regex revLine("\nrevision ([0-9.]+)");
    std::set<std::string> archived;
    for (std::sregex_iterator m(log.begin(), log.end(), revLine), end; m != end; ++m) archived.insert((*m)[1].str());
    EXPECT_EQ(archived, committed) << log;
}

// Locks an attempt cut off after locking left are released by the next
// attempt when it fails too.
TEST_F(ShelfSubmitTest, FailedRetryReleasesLocksOfACutOffAttempt) {
    int n = NewChange();
    ShelveFile(n, "a.txt", ActAdd, 0, "text", "a\n");
    MarkShelved(n);
    TestClient cut;
    ASSERT_TRUE(cut.SpawnServer(root.Dir(), {}, {"TEMP=" + root.Dir(), "Q9_CRASH_AT=submit-locked"}));
    cut.SetWorkspace(ws.Dir());
    cut.SetVar("client", "t-ws");
    EXPECT_FALSE(cut.Run("user-submit", {}, {"-e", std::to_string(n)}).Released());
    auto shelfLocks = [&] {
        int count = 0;
        for (const DmrLocks &l : Locks()) count += S(l.LOclient) == std::to_string(n);
        return count;
    };
    ASSERT_EQ(shelfLocks(), 1);

    std::string gz = Archive("//depot/a.txt") + ",d/1." + std::to_string(n) + ".gz";
    ASSERT_EQ(rename(gz.c_str(), (gz + ".away").c_str()), 0);
    RunResult r = c.Run("user-submit", {}, {"-e", std::to_string(n)});
    EXPECT_TRUE(r.HasMessage("Submit aborted -- fix problems then use 'q9 submit -e " + std::to_string(n) + "'."))
        << r.AllText();
    EXPECT_EQ(shelfLocks(), 0);
}

// The stream spec that goes with a change: a shelf's, or the one the
// submitting client has open. It becomes the stream's version at the
// submitted change, told after the change; a spec based on an older
// version than the stream's newest stops the submit before anything is
// locked.
struct StreamSpecSubmitTest : ShelfSubmitTest {
    ScratchDir sws{"q9sws"};
    void Configure() override {
        Depot("depot", 0);
        Depot("s", 3, "1");
    }
    void SetUp() override {
        ShelfSubmitTest::SetUp();
        if (HasFatalFailure()) return;
        c.QueueForm(
            "Stream: //s/main\nOwner: tester\nName: main\nParent: none\nType: mainline\n"
            "Description:\n\tmade\nPaths:\n\tshare ...\n");
        RunResult r = c.Run("user-stream", {}, {"-i"});
        ASSERT_TRUE(r.HasMessage("Stream //s/main saved.")) << r.AllText();
    }
    // The path lines of the stream's version at change.
    std::vector<std::string> Version(int change) {
        std::vector<std::string> out;
        for (const DmrTemplate &t : Rows<DmrTemplate>(TBL_TEMPLATE))
            if (S(t.TVname) == "//s/main" && t.TVchange == change) out.push_back(S(t.TVvfile));
        return out;
    }
    // c works in s-ws, a client of //s/main whose spec it has open.
    void OpenOnStreamClient() {
        c.QueueForm("Client: s-ws\nRoot: " + sws.Dir() + "\nStream: //s/main\n");
        ASSERT_TRUE(c.Run("user-client", {}, {"-i"}).HasMessage("Client s-ws saved."));
        c.SetWorkspace(sws.Dir());
        c.SetVar("client", "s-ws");
        ASSERT_TRUE(c.Run("user-stream", {}, {"edit"}).HasMessage("Stream //s/main - opened on this client"));
    }
    void NewerVersion(int change) {
        WithDm([&](Dm &dm) {
            DbArray rows(*GetSchemas().template_);
            DmrTemplate t;
            t.TVvfile.Set("...");
            rows.New(&t);
            Error e;
            dm.PutStreamTemplate(StrRef("//s/main"), change, StrRef("none"), ST_MAINLINE, rows, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        });
    }
};

TEST_F(StreamSpecSubmitTest, ShelvedSpecGoesWithTheShelf) {
    for (bool stale : {false, true}) {
        SCOPED_TRACE(stale ? "stale" : "current");
        int n = NewChange();
        ShelveFile(n, "a" + std::to_string(n) + ".txt", ActAdd, 0, "text", "shelved\n");
        MarkShelved(n);
        WithDm([&](Dm &dm) {
            Error e;
            DbArray rows(*GetSchemas().template_);
            for (const char *v : {"...", "doc/..."}) {
                DmrTemplate t;
                t.TVvfile.Set(v);
                t.TVchange = dm.GetStreamTemplateChange(StrRef("//s/main"), &e);
                rows.New(&t);
            }
            dm.PutShelvedStreamTemplate(n, StrRef("//s/main"), rows, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        });
        if (stale) NewerVersion(40);
        RunResult r = c.Run("user-submit", {}, {"-e", std::to_string(n)});
        std::string all = r.AllText();
        if (stale) {
            EXPECT_TRUE(r.HasMessage("Stream //s/main is out of date; run 'q9 stream resolve'.")) << all;
            EXPECT_EQ(Change(n).CHstatus & 1, 0);
            EXPECT_EQ(Rows<DmrTemplateSx>(TBL_TEMPLATESX).size(), 2u);
            EXPECT_EQ(Rows<DmrWorking>(TBL_WORKINGX).size(), 1u);
            EXPECT_TRUE(Locks().empty());
            continue;
        }
        size_t done = all.find("Change " + std::to_string(n) + " submitted.");
        size_t saved = all.find("Stream //s/main saved.");
        ASSERT_NE(done, std::string::npos) << all;
        EXPECT_TRUE(saved != std::string::npos && done < saved) << all;
        EXPECT_EQ(Version(n), (std::vector<std::string>{"...", "doc/..."}));
        EXPECT_TRUE(Rows<DmrTemplateSx>(TBL_TEMPLATESX).empty());
    }
}

TEST_F(StreamSpecSubmitTest, OpenedSpecGoesWithTheChangeUnlessOnlyFiles) {
    OpenOnStreamClient();

    // -Af: the files only; the spec stays open.
    sws.Write("f.txt", "f\n");
    ASSERT_TRUE(c.Run("user-add", {}, {"f.txt"}).Released());
    RunResult r = c.Run("user-submit", {}, {"-Af", "-d", "files"});
    ASSERT_TRUE(r.HasMessage("Change 1 submitted.")) << r.AllText();
    EXPECT_FALSE(r.HasMessage("Stream //s/main saved.")) << r.AllText();
    EXPECT_FALSE(Rows<DmrTemplateWx>(TBL_TEMPLATEWX).empty());

    sws.Write("g.txt", "g\n");
    ASSERT_TRUE(c.Run("user-add", {}, {"g.txt"}).Released());
    r = c.Run("user-submit", {}, {"-d", "both"});
    ASSERT_TRUE(r.HasMessage("Change 2 submitted.")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("Stream //s/main saved.")) << r.AllText();
    EXPECT_EQ(Version(2), std::vector<std::string>{"..."});
    EXPECT_TRUE(Rows<DmrTemplateWx>(TBL_TEMPLATEWX).empty());

    // Opened again, then the stream moves on: the submit stops, nothing
    // locked, the change pending.
    ASSERT_TRUE(c.Run("user-stream", {}, {"edit"}).HasMessage("Stream //s/main - opened on this client"));
    NewerVersion(9);
    sws.Write("h.txt", "h\n");
    ASSERT_TRUE(c.Run("user-add", {}, {"h.txt"}).Released());
    r = c.Run("user-submit", {}, {"-d", "stale"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("Stream //s/main is out of date; run 'q9 stream resolve'.")) << r.AllText();
    EXPECT_FALSE(r.HasMessage("Change 3 submitted.")) << r.AllText();
    EXPECT_EQ(Change(3).CHstatus & 1, 0);
    for (const DmrWorking &w : Working()) EXPECT_EQ(w.WOislocked, 0) << S(w.WOdfile);
}

// The commit checks the spec again: a newer version of the stream made
// since the request step stops it. Whether a spec goes with the change is
// the server's to say, not the client's echo.
TEST_F(StreamSpecSubmitTest, CommitRechecksTheSpecAndKeepsItsFlag) {
    OpenOnStreamClient();
    sws.Write("f.txt", "f\n");
    ASSERT_TRUE(c.Run("user-add", {}, {"f.txt"}).Released());
    c.SetHandler("client-Ack", [this](TestClient &cl, const WireMsg &m) {
        if (Val(m, "confirm") != "dm-CommitSubmit") return cl.Answer(m, true);
        NewerVersion(9);
        return cl.Send(Val(m, "confirm"), TestClient::Echo(m));
    });
    RunResult r = c.Run("user-submit", {}, {"-d", "moved on"});
    EXPECT_TRUE(r.HasMessage("Stream //s/main is out of date; run 'q9 stream resolve'.")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("Submit aborted -- fix problems then use 'q9 submit -c 1'.")) << r.AllText();
    EXPECT_EQ(Change(1).CHstatus & 1, 0);
    EXPECT_FALSE(Rows<DmrTemplateWx>(TBL_TEMPLATEWX).empty());

    ASSERT_TRUE(c.Run("user-stream", {}, {"revert"}).Released());
    ASSERT_TRUE(c.Run("user-stream", {}, {"edit"}).HasMessage("Stream //s/main - opened on this client"));
    c.SetHandler("client-Ack", [](TestClient &cl, const WireMsg &m) {
        WireVars v = TestClient::Echo(m);
        if (Val(m, "confirm") == "dm-CommitSubmit")
            v.erase(std::remove_if(v.begin(), v.end(), [](const auto &kv) { return kv.first == "doStream"; }), v.end());
        return cl.Send(Val(m, "confirm"), v);
    });
    r = c.Run("user-submit", {}, {"-c", "1"});
    EXPECT_NE(r.AllText().find("Illegal command usage."), std::string::npos) << r.AllText();
    EXPECT_EQ(Change(1).CHstatus & 1, 0);
}

}   // namespace
