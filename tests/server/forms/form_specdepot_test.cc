// The spec depot: where a form's revisions go, their archive files as the
// RCS and gzip tools read them, purging by "+S", and what is not archived.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "kit/errortext.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "server/forms/rhspecform.h"
#include "support/tunables.h"
#include "tests/server/form_helper.h"

using namespace kit;

namespace {

// Follows a saved form to its revision in the spec depot. The first test calls the two path
// functions alone; the others save typemap and client forms through a server, then compare two
// results: the revision rows that Revs reads from the database and the archive files that Shell
// unpacks with zcat, rlog or co. SpecDepotQ9d must create the depot before a form is saved, since
// without it nothing is archived. Fixtures derived from it or from FormServer change one condition
// each: no bucket directories, or no spec depot.
TEST(SpecDepotPaths, DepotAndArchivePaths) {
    struct Case {
        const char *type, *name;
        // Zero leaves out the bucket directory, while 99 puts ws1 into 8,d. An empty name gets no
        // bucket even with 99, as the triggers row shows.
        int buckets;
        // Both paths drop leading slashes and a trailing /... from the name. The archive path also
        // encodes it, so a/b%c becomes a%2Fb%25c, a single file name instead of a file in a
        // subdirectory.
        const char *depotPath, *archivePath;
    } cases[] = {
        // clang-format off
        {"client", "ws1", 99, "//spec/client/ws1.q9s", "//spec/client/8,d/ws1.q9s"},
        {"client", "ws1", 0, "//spec/client/ws1.q9s", "//spec/client/ws1.q9s"},
        {"label", "a/b%c", 0, "//spec/label/a/b%c.q9s", "//spec/label/a%2Fb%25c.q9s"},
        {"triggers", "", 99, "//spec/triggers.q9s", "//spec/triggers.q9s"},
        {"stream", "//depot/main/...", 0, "//spec/stream/depot/main.q9s", "//spec/stream/depot%2Fmain.q9s"},
        {"job", "/job1", 0, "//spec/job/job1.q9s", "//spec/job/job1.q9s"},
        // clang-format on
    };
    for (const Case &c : cases) {
        StrBuf d, a;
        RhSpecForm::DepotPath(StrRef("spec"), StrRef(c.type), StrRef(c.name), StrRef(".q9s"), d);
        RhSpecForm::ArchivePath(StrRef("spec"), StrRef(c.type), StrRef(c.name), StrRef(".q9s"), c.buckets, a);
        EXPECT_EQ(std::string(d.Text()), c.depotPath) << c.name;
        EXPECT_EQ(std::string(a.Text()), c.archivePath) << c.name;
    }
    // The bucket is the hash of the encoded name.
    StrBuf a;
    RhSpecForm::ArchivePath(StrRef("spec"), StrRef("label"), StrRef("a/b%c"), StrRef(".q9s"), 99, a);
    // The expected bucket is computed from a%2Fb%25c, not from a/b%c, because hashing the raw name
    // could select another directory.
    EXPECT_EQ(std::string(a.Text()),
              "//spec/label/" + std::to_string(StrPtr::Hash(StrRef("a%2Fb%25c"), 99)) + ",d/a%2Fb%25c.q9s");
}

// Gives the tests a server with a spec depot and three views of a save: the messages at the
// client, the database rows and the files below the server root.
struct SpecDepotQ9d : FormServer {
    // The spec depot is made as an administrator makes it.
    void SetUp() override {
        FormServer::SetUp();
        c.QueueForm("Depot: spec\nType: spec\nSuffix: .q9s\nMap: spec/...\n");
        RunResult r = c.Run("user-depot", {}, {"-i"});
        // A fatal failure in SetUp makes gtest skip the test body, so no test goes on without the
        // depot.
        ASSERT_TRUE(r.HasMessage("Depot spec saved.")) << r.AllText();
    }

    // The revisions of a spec depot file, newest first.
    std::vector<DmrRev> Revs(const char *dfile) {
        std::vector<DmrRev> out;
        WithDm([&](Dm &dm) {
            DbLockSet ls(dm.Env());
            DbTable *t = ls.GetDb(TBL_REVSX, DbLockSet::READ);
            Error e;
            // ASSERT_TRUE returns from the lambda only. Revs then still returns, with an empty
            // vector and the failure recorded.
            ASSERT_TRUE(ls.Lock(&e)) << ErrorText(e);
            DmrRev pos;
            // The other key columns stay at their lowest values and only the file is set, so the
            // scan starts ahead of all revisions of dfile.
            t->Key()->SetLowest(&pos);
            pos.REdfile.Set(dfile);
            DbCursor cur(t);
            cur.Position(&pos);
            DmrRev r;
            // Rows of one file lie together in key order, so the first row of another file ends
            // the scan. A file without revisions gives an empty vector.
            while (cur.Next(&r, &e) && r.REdfile == StrRef(dfile)) {
                out.push_back(r);
                r = DmrRev();
            }
        });
        return out;
    }
    // Saves a typemap and requires the given message. A failed assertion leaves this helper only,
    // and the calling test continues.
    void Typemap(const std::string &form, const char *expect) {
        c.QueueForm(form);
        RunResult r = c.Run("user-typemap", {}, {"-i"});
        ASSERT_TRUE(r.HasMessage(expect)) << r.AllText();
    }
    // Sends the same command but leaves the result to the caller, for a save that answers with
    // more than one message.
    RunResult Typemap2(const std::string &form) {
        c.QueueForm(form);
        return c.Run("user-typemap", {}, {"-i"});
    }
    // Runs a command in the server root, so archive paths can be written relative to it. Standard
    // error is joined to the output, and a non-zero exit status fails the test with that text.
    std::string Shell(const std::string &cmd) {
        std::string out;
        EXPECT_EQ(RunShell("cd '" + root.Dir() + "' && " + cmd + " 2>&1", &out), 0) << cmd << ": " << out;
        return out;
    }
};

TEST_F(SpecDepotQ9d, CompressedCopyCarriesTheHeaderAndTheForm) {
    Typemap("TypeMap:\n\tbinary //depot/....gif\n", "Typemap saved.");
    std::vector<DmrRev> revs = Revs("//spec/typemap.q9s");
    ASSERT_EQ(revs.size(), 1u);
    EXPECT_EQ(revs[0].RErev, 1);
    // The revision that creates the file has action 0; the second save below gets 1.
    EXPECT_EQ(revs[0].REaction, 0);
    EXPECT_EQ(std::string(revs[0].REafile.Text()), "//spec/typemap.q9s");
    // This storage keeps one gzip file per revision, 1.1.gz and then 1.2.gz, in a directory named
    // after the archive file plus ,d.
    std::string text = Shell("zcat spec/typemap.q9s,d/1.1.gz");
    // With a start position of 0, rfind can match only at the beginning, so this checks a prefix.
    EXPECT_EQ(text.rfind("# The form data below was edited by tester\n", 0), 0u) << text;
    EXPECT_NE(text.find("TypeMap:\n\tbinary //depot/....gif\n"), std::string::npos) << text;

    // Unchanged: no revision.
    Typemap("TypeMap:\n\tbinary //depot/....gif\n", "Typemap not changed.");
    EXPECT_EQ(Revs("//spec/typemap.q9s").size(), 1u);
    Typemap("TypeMap:\n\tbinary //depot/....jpg\n", "Typemap saved.");
    revs = Revs("//spec/typemap.q9s");
    ASSERT_EQ(revs.size(), 2u);
    EXPECT_EQ(revs[0].REaction, 1);
    EXPECT_NE(Shell("zcat spec/typemap.q9s,d/1.2.gz").find("....jpg"), std::string::npos);
}

TEST_F(SpecDepotQ9d, RcsArchiveHoldsEveryRevision) {
    // The typemap governs how its own revisions are stored. The text line for //spec/... selects
    // one RCS file ending in ,v, and it already applies to the save that introduces it, since
    // revision 1.1 is found there.
    Typemap("TypeMap:\n\ttext //spec/...\n", "Typemap saved.");
    Typemap("TypeMap:\n\ttext //spec/...\n\tbinary //depot/....gif\n", "Typemap saved.");
    std::string log = Shell("rlog spec/typemap.q9s,v");
    EXPECT_NE(log.find("revision 1.1"), std::string::npos) << log;
    EXPECT_NE(log.find("revision 1.2"), std::string::npos) << log;
    // The -p option prints the revision instead of creating a working file. Because Shell also
    // captures standard error, -q is needed to keep co's own messages out of the text compared
    // below.
    std::string one = Shell("co -q -p1.1 spec/typemap.q9s,v");
    EXPECT_EQ(one.find("....gif"), std::string::npos) << one;
    std::string two = Shell("co -q -p1.2 spec/typemap.q9s,v");
    EXPECT_NE(two.find("\tbinary //depot/....gif\n"), std::string::npos) << two;
    EXPECT_EQ(two.rfind("# The form data below was edited by tester\n", 0), 0u) << two;
}

TEST_F(SpecDepotQ9d, StoredRevisionCountPurgesTheOldest) {
    // The type +S2 keeps the content of the two newest revisions. The third save therefore keeps
    // 1.3 and 1.2 and purges 1.1, whose row remains with action 6.
    const char *line = "TypeMap:\n\tctext+S2 //spec/...\n";
    Typemap(line, "Typemap saved.");
    Typemap(std::string(line) + "\tbinary //a/...\n", "Typemap saved.");
    ASSERT_EQ(Revs("//spec/typemap.q9s").size(), 2u);
    std::string first = root.Path("spec/typemap.q9s,d/1.1.gz");
    // Proves that the path is right while the content still exists. Otherwise a mistyped path
    // would look like a purged file at the end.
    EXPECT_TRUE(!ReadFileBytes(first).empty()) << Shell("find spec -type f; echo; ls -la spec");
    Typemap(std::string(line) + "\tbinary //b/...\n", "Typemap saved.");
    std::vector<DmrRev> revs = Revs("//spec/typemap.q9s");
    ASSERT_EQ(revs.size(), 3u);
    EXPECT_EQ(revs[0].REaction, 1);
    EXPECT_EQ(revs[1].REaction, 1);
    EXPECT_EQ(revs[2].REaction, 6) << "the third newest is purged";
    std::string content;
    EXPECT_FALSE(ReadFileBytes(first, &content)) << "and its content deleted";
}

TEST_F(SpecDepotQ9d, ArchiveThatCannotBeWrittenLeavesAPurgedRevision) {
    // A file where the archive's directory must go.
    ASSERT_TRUE(WriteFileBytes(root.Path("spec/typemap.q9s,d"), "in the way"));
    RunResult r = Typemap2("TypeMap:\n\tbinary //depot/....gif\n");
    EXPECT_TRUE(r.HasMessage("Typemap saved.")) << r.AllText();
    // Both messages are expected: failing to archive is reported as a warning and does not undo
    // the save.
    EXPECT_TRUE(r.HasMessage("Warning: couldn't archive to spec depot (//spec/typemap.q9s)")) << r.AllText();
    std::vector<DmrRev> revs = Revs("//spec/typemap.q9s");
    ASSERT_EQ(revs.size(), 1u);
    EXPECT_EQ(revs[0].REaction, 6) << "no revision row without content";
    // The form itself was saved.
    RunResult o = c.Run("user-typemap", {}, {"-o"});
    ASSERT_EQ(o.forms.size(), 1u);
    EXPECT_NE(o.forms[0].find("....gif"), std::string::npos);
}

struct NoSpecDepotQ9d : FormServer {};

TEST_F(NoSpecDepotQ9d, NothingIsArchived) {
    c.QueueForm("TypeMap:\n\tbinary //depot/....gif\n");
    RunResult r = c.Run("user-typemap", {}, {"-i"});
    EXPECT_TRUE(r.HasMessage("Typemap saved.")) << r.AllText();
    EXPECT_EQ(r.WorstSeverity(), 1) << r.AllText();
}

struct NoBucketsQ9d : SpecDepotQ9d {
    // As in the path table, 0 turns the bucket directories off.
    void Configure() override { Config("any", "spec.hashbuckets", "0"); }
};

TEST_F(SpecDepotQ9d, ClientFormGoesIntoItsBucket) {
    c.QueueForm("Client: ws1\nRoot: /tmp/ws1\nView:\n\t//depot/... //ws1/...\n");
    RunResult r = c.Run("user-client", {}, {"-i"});
    if (r.HasMessage("not available")) GTEST_SKIP() << "no client form in this build";
    ASSERT_TRUE(r.HasMessage("Client ws1 saved.")) << r.AllText();
    std::vector<DmrRev> revs = Revs("//spec/client/ws1.q9s");
    ASSERT_EQ(revs.size(), 1u);
    // This is the bucket the path table gives for ws1 with 99 buckets. The row's own file name,
    // used to look it up, has no bucket in it.
    EXPECT_EQ(std::string(revs[0].REafile.Text()), "//spec/client/8,d/ws1.q9s");
    EXPECT_NE(Shell("zcat 'spec/client/8,d/ws1.q9s,d/1.1.gz'").find("Client:\tws1"), std::string::npos);
}

TEST_F(NoBucketsQ9d, WithoutBucketsTheNameIsTheFile) {
    c.QueueForm("Client: ws1\nRoot: /tmp/ws1\nView:\n\t//depot/... //ws1/...\n");
    RunResult r = c.Run("user-client", {}, {"-i"});
    if (r.HasMessage("not available")) GTEST_SKIP() << "no client form in this build";
    ASSERT_TRUE(r.HasMessage("Client ws1 saved.")) << r.AllText();
    std::vector<DmrRev> revs = Revs("//spec/client/ws1.q9s");
    ASSERT_EQ(revs.size(), 1u);
    EXPECT_EQ(std::string(revs[0].REafile.Text()), "//spec/client/ws1.q9s");
}

}   // namespace
