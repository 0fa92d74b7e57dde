// A submit spans several lock sets: the files are locked, their contents
// written into archives and digested, the change numbered and committed
// with its fixed jobs, the jobs archived. The real q9d is stopped (SIGKILL, through its crash
// test switch) between each two of them; after a restart the change is
// either submitted whole or still pending with its files open, and then
// submits; nothing it was told is lost, no row names a change or content
// that is not there, and the tables and the journal check clean.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabnumbers.h"
#include "support/digest.h"
#include "tests/server/form_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

const char BinaryBytes[] = "\x01\x02\x00\xff crash\x00 bytes";
const std::string Binary(BinaryBytes, sizeof BinaryBytes - 1);

std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

// The changes an output says were submitted.
std::set<int> Told(const std::string &all) {
    static const std::regex done("Change ([0-9]+) submitted\\.|renamed change ([0-9]+) and submitted\\.");
    std::set<int> out;
    for (std::sregex_iterator m(all.begin(), all.end(), done), end; m != end; ++m)
        out.insert(atoi((*m)[1].matched ? (*m)[1].str().c_str() : (*m)[2].str().c_str()));
    return out;
}

struct SubmitCrashPoint : FormServer, ::testing::WithParamInterface<const char *> {
    ScratchDir ws{"q9ws"};

    void Configure() override {
        // A content trigger, so that the pending revisions are written.
        DmrTrigger t;
        t.TRname.Set("content");
        t.TRtrigger = 1;
        t.TRdfile.Set("//depot/...");
        t.TRaction.Set("/bin/true");
        PutRow(TBL_TRIGGER, &t);
    }

    std::unique_ptr<TestClient> Client(const std::vector<std::string> &env = {}) {
        auto cl = std::make_unique<TestClient>();
        std::vector<std::string> all = {"TEMP=" + root.Dir()};
        all.insert(all.end(), env.begin(), env.end());
        if (!cl->SpawnServer(root.Dir(), {"-L", root.Path("log")}, all, root.Path("stderr"))) return nullptr;
        cl->SetWorkspace(ws.Dir());
        cl->SetVar("client", "t-ws");
        return cl;
    }

    void Ok(TestClient &cl, const std::string &func, const std::vector<std::string> &args) {
        RunResult r = cl.Run(func, {}, args);
        ASSERT_TRUE(r.Released()) << func << ": " << r.Describe();
        ASSERT_LT(r.WorstSeverity(), 3) << func << ": " << r.AllText();
    }

    std::string Print(TestClient &cl, const std::string &file) {
        RunResult r = cl.Run("user-print", {}, {"-q", file});
        std::string all;
        for (const std::string &t : r.texts) all += t;
        return all + r.binary;
    }

    int ChangeStatus(int number) {
        for (const DmrChange &ch : Rows<DmrChange>(TBL_CHANGE))
            if (ch.CHchange == number) return ch.CHstatus & 1;
        return -1;
    }

    // The change whose description is "crash", and whether it is
    // submitted.
    int CrashChange(bool &submitted) {
        for (const DmrChange &ch : Rows<DmrChange>(TBL_CHANGE))
            if (S(ch.CHdesc).rfind("crash", 0) == 0) {
                submitted = ch.CHstatus & 1;
                return ch.CHchange;
            }
        return 0;
    }

    // Change 1: the files' first revisions. Change 2 (to be cut off) edits
    // a text, a keyword and an unchanged file, adds a binary one and fixes
    // a job; change 3 makes the commit renumber it.
    void Prepare() {
        c.SetWorkspace(ws.Dir());
        c.SetVar("client", "t-ws");
        c.QueueForm("Client: t-ws\nRoot: " + ws.Dir() + "\nView:\n\t//depot/... //t-ws/...\n");
        ASSERT_NO_FATAL_FAILURE(Ok(c, "user-client", {"-i"}));
        ws.Write("a.txt", "one\n");
        ws.Write("k.txt", "$Id$\nk one\n");
        ws.Write("u.txt", "same\n");
        ASSERT_NO_FATAL_FAILURE(Ok(c, "user-add", {"a.txt", "u.txt"}));
        ASSERT_NO_FATAL_FAILURE(Ok(c, "user-add", {"-t", "text+k", "k.txt"}));
        ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "base"}).HasMessage("Change 1 submitted."));
        c.QueueForm("Job: job000001\nStatus: open\nUser: tester\nDescription:\n\tthe job\n");
        ASSERT_TRUE(c.Run("user-job", {}, {"-i"}).HasMessage("Job job000001 saved."));
        ASSERT_NO_FATAL_FAILURE(Ok(c, "user-edit", {"a.txt", "k.txt", "u.txt"}));
        ws.Write("a.txt", "one\ntwo\n");
        ws.Write("k.txt", "$Id$\n$Author$ $Change$\nk two\n");
        ws.Write("c.bin", Binary);
        ASSERT_NO_FATAL_FAILURE(Ok(c, "user-add", {"c.bin"}));
        c.QueueForm(
            "Change: new\nClient: t-ws\nUser: tester\nStatus: new\nDescription:\n\tcrash\nFiles:\n"
            "\t//depot/a.txt\n\t//depot/c.bin\n\t//depot/k.txt\n\t//depot/u.txt\n");
        ASSERT_NO_FATAL_FAILURE(Ok(c, "user-change", {"-i"}));
        ASSERT_NO_FATAL_FAILURE(Ok(c, "user-fix", {"-c", "2", "job000001"}));
        c.QueueForm("Change: new\nClient: t-ws\nUser: tester\nStatus: new\nDescription:\n\tother\n");
        ASSERT_NO_FATAL_FAILURE(Ok(c, "user-change", {"-i"}));
        ASSERT_EQ(ChangeStatus(2), 0);
        ASSERT_EQ(ChangeStatus(3), 0);
        c.End();
    }

    // Submits change 2 on a worker that stops at the point; the changes
    // it was told are submitted.
    std::set<int> Cut(const char *point) {
        std::set<int> told;
        std::unique_ptr<TestClient> k = Client({std::string("Q9_CRASH_AT=") + point});
        EXPECT_TRUE(k);
        if (!k) return told;
        RunResult r = k->Run("user-submit", {}, {"-f", "revertunchanged", "-c", "2"});
        EXPECT_FALSE(r.Released()) << "the worker did not stop at " << point << ":\n" << r.AllText();
        told = Told(r.AllText());
        k->WaitChild();
        return told;
    }

    int Q9(const std::string &args, std::string *out) {
        return RunShell("cd '" + root.Dir() + "' && TZ=UTC '" + std::string(Q9_BINARY_DIR) + "/q9d' -r '" + root.Dir() +
                            "' " + args + " 2>&1",
                        out);
    }
};

TEST_P(SubmitCrashPoint, RestartLeavesTheChangeWholeOrPendingAndResubmittable) {
    ASSERT_NO_FATAL_FAILURE(Prepare());
    std::set<int> told = Cut(GetParam());
    ASSERT_FALSE(HasFailure());

    // The restart: start-up mends what the killed worker left.
    std::unique_ptr<TestClient> f = Client();
    ASSERT_TRUE(f);
    bool submitted = false;
    int number = CrashChange(submitted);
    ASSERT_NE(number, 0);
    for (int n : told) EXPECT_EQ(ChangeStatus(n), 1) << "change " << n << " was reported submitted";
    if (!submitted) {
        // Still pending: its files are open in it and it submits.
        RunResult o = f->Run("user-opened", {}, {});
        for (const char *file : {"//depot/a.txt#1", "//depot/c.bin#1", "//depot/k.txt#1"})
            EXPECT_NE(o.AllText().find(std::string(file) + " - "), std::string::npos) << file << "\n" << o.AllText();
        EXPECT_NE(o.AllText().find("change " + std::to_string(number)), std::string::npos) << o.AllText();
        RunResult r = f->Run("user-submit", {}, {"-f", "revertunchanged", "-c", std::to_string(number)});
        ASSERT_TRUE(r.Released()) << r.Describe();
        std::set<int> now = Told(r.AllText());
        ASSERT_EQ(now.size(), 1u) << r.AllText();
        number = *now.begin();
    }
    ASSERT_EQ(ChangeStatus(number), 1);
    EXPECT_NE(number, 2) << "a change made after it was not taken into account";

    // What every command sees of it.
    std::string n = std::to_string(number);
    EXPECT_NE(f->Run("user-changes", {}, {}).AllText().find("Change " + n + " on "), std::string::npos);
    std::string described = f->Run("user-describe", {}, {"-s", n}).AllText();
    for (const char *file : {"//depot/a.txt#2", "//depot/c.bin#1", "//depot/k.txt#2"})
        EXPECT_NE(described.find(file), std::string::npos) << file << "\n" << described;
    EXPECT_EQ(described.find("//depot/u.txt"), std::string::npos) << described;
    std::string files = f->Run("user-files", {}, {"//..."}).AllText();
    for (const char *file : {"//depot/a.txt#2", "//depot/c.bin#1", "//depot/k.txt#2", "//depot/u.txt#1"})
        EXPECT_NE(files.find(file), std::string::npos) << file << "\n" << files;
    EXPECT_EQ(Print(*f, "//depot/a.txt"), "one\ntwo\n");
    EXPECT_EQ(Print(*f, "//depot/c.bin"), Binary);
    EXPECT_NE(f->Run("user-fixes", {}, {"-c", n}).AllText().find("job000001"), std::string::npos);
    // The fixed job closed with the commit, also when cut off after it.
    std::string job = f->Run("user-jobs", {}, {}).AllText();
    EXPECT_NE(job.find("job000001 on "), std::string::npos) << job;
    EXPECT_NE(job.find("*closed*"), std::string::npos) << job;
    EXPECT_EQ(f->Run("user-opened", {}, {}).AllText().find("//depot/"), std::string::npos);
    // Every new revision has its digest and size, the keyword file's too:
    // none is left for a step after the commit.
    int digested = 0;
    for (const DmrRev &rev : Rows<DmrRev>(TBL_REV)) {
        if (rev.REchange != number) continue;
        EXPECT_TRUE(DmvDigest::IsSet(rev.REdigest)) << S(rev.REdfile) << "#" << rev.RErev;
        EXPECT_GE(rev.REsize, 0) << S(rev.REdfile) << "#" << rev.RErev;
        // That of the text as printed, keywords expanded.
        std::string text = Print(*f, S(rev.REdfile));
        MD5 md;
        md.Update(StrRef(text.data(), (int)text.size()));
        unsigned char want[MD5::Size];
        md.Final(want);
        EXPECT_FALSE(DmvDigest::Differs(want, rev.REdigest)) << S(rev.REdfile) << "#" << rev.RErev;
        EXPECT_EQ(rev.REsize, (int64_t)text.size()) << S(rev.REdfile) << "#" << rev.RErev;
        digested++;
    }
    EXPECT_EQ(digested, 3);
    f->End();

    // No row names what is not there.
    for (const DmrFix &fx : Rows<DmrFix>(TBL_FIX))
        EXPECT_EQ(ChangeStatus(fx.FXchange), 1) << "fix of change " << fx.FXchange;
    for (const DmrRev &rev : Rows<DmrRev>(TBL_REV))
        EXPECT_EQ(ChangeStatus(rev.REchange), 1) << S(rev.REdfile) << "#" << rev.RErev;
    EXPECT_TRUE(Rows<DmrRev>(TBL_REVPX).empty());
    EXPECT_TRUE(Rows<DmrLocks>(TBL_LOCKS).empty());

    std::string out;
    EXPECT_EQ(Q9("-xv", &out), 0) << out;
    EXPECT_EQ(Q9("-q -xx", &out), 0) << out;
    EXPECT_EQ(Q9("-jc", &out), 0) << out;
    EXPECT_EQ(Q9("-jj", &out), 0) << out;
    EXPECT_EQ(Q9("-jv checkpoint.1 journal.1", &out), 0) << out;
}

// The pending revisions a cut-off content trigger run left go with the
// commit, also of a file reverted before the change was submitted again.
TEST_F(SubmitCrashPoint, LeftPendingRevisionsGoWithTheCommit) {
    ASSERT_NO_FATAL_FAILURE(Prepare());
    Cut("submit-pending-revs");
    ASSERT_FALSE(HasFailure());
    std::unique_ptr<TestClient> f = Client();
    ASSERT_TRUE(f);
    ASSERT_FALSE(Rows<DmrRev>(TBL_REVPX).empty());
    ASSERT_NO_FATAL_FAILURE(Ok(*f, "user-revert", {"c.bin"}));
    RunResult r = f->Run("user-submit", {}, {"-c", "2"});
    ASSERT_EQ(Told(r.AllText()).size(), 1u) << r.AllText();
    EXPECT_TRUE(Rows<DmrRev>(TBL_REVPX).empty());
}

INSTANTIATE_TEST_SUITE_P(Boundaries, SubmitCrashPoint,
                         ::testing::Values("submit-locked", "submit-archived", "submit-transferred", "submit-set-aside",
                                           "submit-pending-revs", "submit-numbered", "submit-committed", "submit-told",
                                           "submit-fixed"),
                         [](const ::testing::TestParamInfo<const char *> &p) {
                             std::string name;
                             for (const char *s = p.param; *s; s++)
                                 if (*s != '-') name += *s;
                             return name;
                         });

}   // namespace
