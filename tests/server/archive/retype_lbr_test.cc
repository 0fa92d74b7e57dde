// The librarian form of retype through q9d: an RCS archive shared by lazy
// copies becomes one compressed copy (checked with GNU co and zcat), the old
// archive is deleted after the group's last row and journalled once, and a
// group whose copy fails is left whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/scratch.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/files_helper.h"

using kit::RunResult;

namespace {

std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

// The search resumes one character after each hit, so overlapping matches are counted separately:
// "aa" is found twice in "aaa".
size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// //depot/main/a.txt and b.txt (RCS) in change 1, lazy copies of both in
// //depot/r1, r2 and r3.
struct RetypeLbrTest : ReportServer {
    void SetUp() override {
        ReportServer::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function, so the failure has to
        // be tested here before the workspace and client are used.
        if (HasFatalFailure()) return;
        RunShell("mkdir -p " + ws.Path("main"));
        ws.Write("main/a.txt", "alpha\nsecond line\n");
        ws.Write("main/b.txt", "beta\n");
        ASSERT_TRUE(c.Run("user-add", {}, {"main/a.txt", "main/b.txt"}).Released());
        ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "files"}).HasMessage("submitted."));
        for (const char *r : {"r1", "r2", "r3"}) {
            RunResult p =
                c.Run("user-populate", {}, {"-d", "copy", "//depot/main/...", std::string("//depot/") + r + "/..."});
            ASSERT_TRUE(p.HasMessage("files branched")) << p.AllText();
        }
    }
    // Rows are chosen by the archive they name (REafile), not by their own path (REdfile). For
    // a.txt that gives four rows: the one in main and the lazy copies in r1, r2 and r3.
    std::vector<DmrRev> Users(const std::string &name) {
        std::vector<DmrRev> out;
        for (const DmrRev &r : Rows<DmrRev>(TBL_REV))
            if (S(r.REafile) == "//depot/main/" + name) out.push_back(r);
        return out;
    }
    // Flattens the columns that say where and how each revision is stored, so that a single string
    // comparison shows whether a command moved or retyped an archive. The file type, REtype, is
    // not part of it.
    std::string Dump() {
        std::string out;
        for (const DmrRev &r : Rows<DmrRev>(TBL_REV))
            out += S(r.REdfile) + " " + S(r.REafile) + " " + S(r.REarev) + " " + std::to_string(r.REatype) + "\n";
        return out;
    }
};

TEST_F(RetypeLbrTest, SharedRcsArchiveBecomesOneCompressedCopy) {
    std::string rcs = root.Path("depot/main/a.txt,v");
    // The content is taken from the archive before retype runs, because the RCS file is gone by
    // the time the compressed copy is compared with it.
    std::string old = ShellOutput("co -q -p -r1.1 " + rcs);
    ASSERT_EQ(old, "alpha\nsecond line\n");
    std::string dump = Dump();

    // A preview takes no database lock: it runs while another holds it.
    LockHolder holder;
    HoldLock(holder, "meta", "db");
    // Only one file is named, yet the change concerns every revision that uses its archive; the
    // line count below depends on that.
    RunResult n = c.Run("user-retype", {}, {"-n", "-l", "-t", "+C", "//depot/main/a.txt"});
    holder.Release();
    ASSERT_TRUE(n.Released()) << n.Describe();
    EXPECT_EQ(Dump(), dump);
    EXPECT_TRUE(PathExists(rcs));

    RunResult r = c.Run("user-retype", {}, {"-l", "-t", "+C", "//depot/main/a.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    // The same lines as the preview's, one per revision using the archive.
    EXPECT_EQ(r.AllText(), n.AllText());
    for (const char *f : {"main", "r1", "r2", "r3"})
        EXPECT_TRUE(r.HasMessage(std::string("//depot/") + f + "/a.txt#1 - text now text+C")) << r.AllText();

    // The rows are looked up by the old archive path on purpose: the conversion keeps REafile, so
    // all four users must still be found under //depot/main/a.txt.
    std::vector<DmrRev> users = Users("a.txt");
    ASSERT_EQ(users.size(), 4u) << Dump();
    for (const DmrRev &u : users) {
        // The mask keeps the low four bits of the archive type, which drops any modifier bits
        // above them. The value 3 goes with a gzip file in a ",d" directory, as the zcat check
        // below shows.
        EXPECT_EQ(u.REatype & 0xf, 3) << S(u.REdfile);
        EXPECT_EQ(S(u.REarev), "1.1");
        EXPECT_EQ(u.REtype & 0xf, 0) << "the file type stays";
    }
    // The compressed form keeps one file per revision in a directory named after the archive:
    // a.txt,v revision 1.1 becomes a.txt,d/1.1.gz.
    EXPECT_EQ(ShellOutput("zcat " + root.Path("depot/main/a.txt,d/1.1.gz")), old);
    EXPECT_FALSE(PathExists(rcs));
    // One path owns the archive and the other is a lazy copy, so printing both shows that each row
    // reaches the new storage. Print may deliver the content in several pieces, which are joined
    // before the comparison.
    for (const char *f : {"//depot/main/a.txt", "//depot/r2/a.txt"}) {
        RunResult p = c.Run("user-print", {}, {"-q", f});
        std::string all;
        for (const std::string &t : p.texts) all += t;
        EXPECT_EQ(all, old) << f;
    }
    std::string journal = ReadFileBytes(root.Path("journal"));
    // Four rows shared the archive but it can be deleted only once, so a deletion per row would
    // give a count of 4 here.
    EXPECT_EQ(Count(journal, "@dl@ @//depot/main/a.txt@ @1.1@"), 1u) << journal;
    EXPECT_EQ(Count(journal, "@retype@"), 1u) << journal;
    // The other archive is untouched.
    EXPECT_TRUE(PathExists(root.Path("depot/main/b.txt,v")));
}

TEST_F(RetypeLbrTest, GroupWhoseCopyFailsIsLeftWhole) {
    // A plain file where the compressed copy's directory must go.
    ASSERT_TRUE(WriteFileBytes(root.Path("depot/main/a.txt,d"), "in the way\n"));
    std::string before;
    // Users selects by REafile, so this string covers more than the types written in it: a row
    // pointed at another archive would drop out and shorten the text.
    for (const DmrRev &u : Users("a.txt")) before += S(u.REdfile) + " " + std::to_string(u.REatype) + "\n";

    RunResult r = c.Run("user-retype", {}, {"-l", "-t", "+C", "//depot/main/..."});
    ASSERT_TRUE(r.Released()) << r.Describe();
    // The command still ends normally, but the failed group must have been reported at severity 3
    // or more.
    EXPECT_GE(r.WorstSeverity(), 3) << r.AllText();

    std::string after;
    for (const DmrRev &u : Users("a.txt")) after += S(u.REdfile) + " " + std::to_string(u.REatype) + "\n";
    EXPECT_EQ(after, before);
    // The RCS archive must still be readable and hold its single revision, since the unchanged
    // rows continue to depend on it.
    EXPECT_NE(ShellOutput("rlog " + root.Path("depot/main/a.txt,v")).find("total revisions: 1"), std::string::npos);
    // The next group is retyped.
    std::vector<DmrRev> b = Users("b.txt");
    ASSERT_EQ(b.size(), 4u);
    for (const DmrRev &u : b) EXPECT_EQ(u.REatype & 0xf, 3) << S(u.REdfile);
    EXPECT_FALSE(PathExists(root.Path("depot/main/b.txt,v")));
}

}   // namespace

namespace {

struct RetypeSpecTest : FormServer {
    void Configure() override {
        Depot("depot", 0);
        Depot("spec", 2);
    }
    // Path and low type bits are joined into one string, so a single comparison checks the bucket
    // directory and the storage form together. A missing row gives "none", which matches no
    // expected value.
    std::string Afile() {
        for (const DmrRev &r : Rows<DmrRev>(TBL_REVSX))
            if (S(r.REdfile) == "//spec/client/ws1.q9s") return S(r.REafile) + " " + std::to_string(r.REatype & 0xf);
        return "none";
    }
    // A new connection, so that the tunable is read again.
    RunResult Retype(const char *buckets, const char *type) {
        Config("any", "spec.hashbuckets", buckets);
        kit::TestClient d;
        // EXPECT is used because a failed ASSERT returns without a value, which does not compile
        // in a function that returns a RunResult.
        EXPECT_TRUE(Spawn(d));
        return d.Run("user-retype", {}, {"-l", "-t", type, "//spec/client/ws1.q9s"});
    }
};

TEST_F(RetypeSpecTest, ClientSpecMovesOutOfItsBucketAndBack) {
    c.QueueForm("Client: ws1\nRoot: /tmp/ws1\nView:\n\t//depot/... //ws1/...\n");
    ASSERT_TRUE(c.Run("user-client", {}, {"-i"}).HasMessage("Client ws1 saved."));
    ASSERT_EQ(Afile(), "//spec/client/8,d/ws1.q9s 3");
    // The stored form is kept as the reference for both moves; the two later comparisons check
    // that only its location and compression change.
    std::string form = ShellOutput("zcat '" + root.Path("spec/client/8,d/ws1.q9s,d/1.1.gz") + "'");
    ASSERT_NE(form.find("Client:\tws1"), std::string::npos) << form;

    // With the bucket count at 0 the "8,d" directory leaves the archive path, and +F stores the
    // revision as a plain file, 1.1 without ".gz".
    RunResult flat = Retype("0", "+F");
    ASSERT_TRUE(flat.Released()) << flat.Describe();
    EXPECT_EQ(Afile(), "//spec/client/ws1.q9s 1") << flat.AllText();
    EXPECT_EQ(ReadFileBytes(root.Path("spec/client/ws1.q9s,d/1.1")), form);
    EXPECT_FALSE(PathExists(root.Path("spec/client/8,d/ws1.q9s,d/1.1.gz")));

    // This move restores both properties at once, and the path must come back to the same "8,d"
    // bucket that was asserted at the start.
    RunResult back = Retype("99", "+C");
    ASSERT_TRUE(back.Released()) << back.Describe();
    EXPECT_EQ(Afile(), "//spec/client/8,d/ws1.q9s 3") << back.AllText();
    EXPECT_EQ(ShellOutput("zcat '" + root.Path("spec/client/8,d/ws1.q9s,d/1.1.gz") + "'"), form);
    EXPECT_FALSE(PathExists(root.Path("spec/client/ws1.q9s,d/1.1")));
}

}   // namespace
