// The populate work list: the rows it builds from the source heads, what
// it skips, where the targets may lie, the change's root and description,
// and lazy rows naming the source's archive revision (checked with GNU
// RCS against a real ",v" file).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dm/streams/dmstream.h"
#include "dmc/submit/dmpopulate.h"
#include "dmc/submit/msgdmpopulate.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "map/viewmap.h"
#include "tests/dmc/submit_helper.h"

namespace {

// Each test stores source heads with Rev, lets Run build a DmPopulateData from a source path, a
// target path and view lines, and then checks the rows, counts, change and error text that come
// out. Run keeps its three bundles in the fixture, so they stay alive while the plan is read, and
// replaces them on the next call; the tests therefore finish reading one result before they ask
// for another. A walk by NextRow that has reached the end needs ResetIterators before a second
// one.
struct PopulateFixture : ::testing::Test, SubmitFixture {
    PopulateFixture() {
        AddDepot("s", 3);
        AddDepot("rm", 1);
        // One name is a plain prefix of the other, so a test can tell a path inside //s/dev from
        // one that merely begins with the same letters.
        for (const char *name : {"//s/dev", "//s/dev2"}) {
            DmrStream s;
            s.STstream.Set(name);
            s.STparent.Set("none");
            Error e;
            dm->PutStream(s, true, &e);
        }
        Start("ws", "/home/ws");
    }
    // The plan is handed back even when its constructor reported an error, so a test can still
    // count the rows listed before the refusal. The error is kept as text because the Error itself
    // ends with Run.
    struct Result {
        std::unique_ptr<DmPopulateData> data;
        std::string error;
    };
    // The request is taken by value, so setting its map leaves the caller's copy alone. That map
    // is a local of Run, so the plan must be done with it when its constructor returns; the rows
    // are walked only later.
    Result Run(const char *sourceArg, const char *targetArg,
               const std::vector<std::pair<const char *, const char *>> &lines, DmPopulateRequest req = {}) {
        Error e;
        source = Bundle(PB_LIST | PB_READ | PB_BRANCH, &e);
        target = Bundle(PB_LIST | PB_READ | PB_BRANCH, &e);
        access = Bundle(PB_LIST | PB_READ | PB_BRANCH, &e);
        StrRef sa(sourceArg), ta(targetArg);
        source->SetArg(&sa, 0, &e);
        target->SetArg(&ta, 0, &e);
        // Reports a bad argument as a setup failure here, because the same e goes on to the
        // constructor and its text is what the tests compare.
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        ViewMap m;
        for (auto &l : lines) m.Insert(StrRef(l.first), StrRef(l.second));
        if (!lines.empty()) req.map = &m;
        Result r;
        r.data = std::make_unique<DmPopulateData>(*source, *access, *target, req, &e);
        r.error = ErrorText(e);
        return r;
    }
    std::vector<std::string> Targets(DmPopulateData &d) {
        std::vector<std::string> out;
        d.ResetIterators();
        while (const DmpPopResult *r = d.NextRow()) out.push_back(r->target.REdfile.Text());
        return out;
    }
    std::unique_ptr<DmFileArgs> source, target, access;
};

TEST_F(PopulateFixture, MaximumTakesTheFirstRowsInOrder) {
    for (int i = 0; i < 25; i++) {
        char name[64];
        // The number is padded to two digits so that name order equals number order; otherwise f10
        // would sort before f2 and the first ten rows would not be f00 to f09.
        snprintf(name, sizeof name, "//depot/src/f%02d", i);
        Rev(name, 1, ActAdd);
    }
    DmPopulateRequest req;
    req.maxFiles = 10;
    Result r = Run("//depot/src/...", "//depot/dst/...", {{"//depot/src/...", "//depot/dst/..."}}, req);
    ASSERT_EQ(r.error, "");
    std::vector<std::string> t = Targets(*r.data);
    ASSERT_EQ(t.size(), 10u);
    EXPECT_EQ(t.front(), "//depot/dst/f00");
    EXPECT_EQ(t.back(), "//depot/dst/f09");
    // All ten targets lie directly in //depot/dst, so the root ends in "*". The next test has a
    // target in a subdirectory, and there the root widens to "...".
    EXPECT_EQ(std::string(r.data->Change().CHroot.Text()), "//depot/dst/*");
    EXPECT_EQ(r.data->Change().CHstatus, 1);
    EXPECT_EQ(std::string(r.data->Change().CHuser.Text()), "alice");
    EXPECT_EQ(std::string(r.data->Description().Text()), "Populate //depot/dst/... from //depot/src/....");
}

// Four heads, two of them deleted: by default both gone and moved are left out, while
// includeDeleted brings back gone but still not the head of a move/delete.
TEST_F(PopulateFixture, DeletedSourcesAndRoots) {
    Rev("//depot/src/a", 2, ActEdit);
    Rev("//depot/src/gone", 2, ActDelete);
    Rev("//depot/src/moved", 2, ActMoveDelete);
    Rev("//depot/src/sub/b", 1, ActAdd);
    Result plain = Run("//depot/src/...", "//depot/dst/...", {{"//depot/src/...", "//depot/dst/..."}});
    ASSERT_EQ(plain.error, "");
    EXPECT_EQ(Targets(*plain.data), (std::vector<std::string>{"//depot/dst/a", "//depot/dst/sub/b"}));
    EXPECT_EQ(std::string(plain.data->Change().CHroot.Text()), "//depot/dst/...");

    DmPopulateRequest req;
    req.includeDeleted = true;
    const char *desc = "mine";
    StrRef d(desc);
    req.description = &d;
    Result all = Run("//depot/src/...", "//depot/dst/...", {{"//depot/src/...", "//depot/dst/..."}}, req);
    EXPECT_EQ(Targets(*all.data), (std::vector<std::string>{"//depot/dst/a", "//depot/dst/gone", "//depot/dst/sub/b"}));
    // Targets has walked to the end, so the walk starts over; the first NextRow passes dst/a and
    // the second gives dst/gone.
    all.data->ResetIterators();
    all.data->NextRow();
    const DmpPopResult *gone = all.data->NextRow();
    EXPECT_EQ(gone->target.REaction, 2);
    // The integration record of a deleted target ends at the source's deleted head, here revision
    // 2.
    EXPECT_EQ(gone->header.RShow, HowDeleteFrom);
    EXPECT_EQ(gone->header.RSefrev, 2);
    EXPECT_EQ(std::string(all.data->Description().Text()), "mine");
    // Deleted targets need no archive.
    EXPECT_EQ(all.data->NeedCopy(), 0);
}

TEST_F(PopulateFixture, WhereTargetsMayLie) {
    Rev("//depot/src/a", 1, ActAdd);
    Rev("//depot/src/b", 1, ActAdd);
    // The rows are those listed before the plan stopped: with a going to //s/dev and b to
    // //s/dev2, a is already in and b causes the refusal, which leaves 1. In the //s/nostream case
    // the first target fails, which leaves 0.
    struct Case {
        std::vector<std::pair<const char *, const char *>> map;
        const char *targetArg, *want;
        int rows;
    } cases[] = {
        {{{"//depot/src/...", "//s/dev/..."}}, "//s/...", "", 2},
        // "//s/dev2/b" is not inside "//s/dev".
        {{{"//depot/src/a", "//s/dev/a"}, {"//depot/src/b", "//s/dev2/b"}},
         "//s/...",
         "Can't update multiple streams with single command.",
         1},
        {{{"//depot/src/a", "//s/dev/a"}, {"//depot/src/b", "//depot/dst/b"}},
         "//...",
         "Can't update target with mixed stream/non-stream paths.",
         1},
        {{{"//depot/src/...", "//s/nostream/..."}}, "//s/...", "Can't update stream target with '//s/nostream/a'", 0},
        {{{"//depot/src/...", "//rm/dst/..."}}, "//rm/...", "", 0},
    };
    for (const Case &c : cases) {
        Result r = Run("//depot/src/...", c.targetArg, c.map);
        EXPECT_EQ(r.error, c.want) << c.targetArg << " " << c.map[0].second;
        EXPECT_EQ(r.data->Rows(), c.rows) << c.map[0].second;
    }
    // Targets in //rm give no error while the plan is built; both are only counted as rejected.
    // ReportNothing turns that into an error, which carries the local depot message and the
    // permission message together.
    Result remote = Run("//depot/src/...", "//rm/...", {{"//depot/src/...", "//rm/dst/..."}});
    EXPECT_EQ(remote.data->Rejected(), 2);
    Error e;
    remote.data->ReportNothing(StrRef("//depot/src/..."), StrRef("//rm/dst/..."), &e);
    EXPECT_TRUE(e.CheckId(MsgDmPopulate::LocalOnly));
    EXPECT_NE(ErrorText(e).find("//rm/dst/... - can only branch into file in a local depot"), std::string::npos);
    EXPECT_NE(ErrorText(e).find("//rm/dst/... - no permission for operation on file(s)."), std::string::npos);
    Result stream = Run("//depot/src/...", "//s/...", {{"//depot/src/...", "//s/dev/..."}});
    EXPECT_EQ(std::string(stream.data->TargetStream().Text()), "//s/dev");
    EXPECT_EQ(stream.data->StreamTargets(), 2);
}

// The file in the way, dst/old, is not a target of this view, which would write only dst/a. One
// existing file anywhere under the target path is enough, and no row has been built by then.
TEST_F(PopulateFixture, TargetWithFilesIsRefusedFirst) {
    Rev("//depot/src/a", 1, ActAdd);
    Rev("//depot/dst/old", 1, ActAdd);
    Result r = Run("//depot/src/...", "//depot/dst/...", {{"//depot/src/...", "//depot/dst/..."}});
    EXPECT_EQ(r.error, "Can't populate target path when files already exist.");
    EXPECT_EQ(r.data->Rows(), 0);
}

TEST_F(PopulateFixture, LazyRowsShareTheSourceArchiveRevision) {
    // A real RCS archive holding revision 1.3 of the source.
    ScratchDir dir{"q9populate"};
    const std::string work = dir.Path("a");
    // The first check-in is forced to number 1.3, so the archive has no 1.1 or 1.2 and a wrong
    // revision in the lazy row cannot be found by chance.
    ASSERT_EQ(RunShell("cd '" + dir.Dir() + "' && printf 'one\\n' > a && ci -q -r1.3 -t-a -m3 a"), 0);
    const std::string archive = work + ",v";
    Rev("//depot/src/a", 3, ActEdit, 0, "//depot/src/a", "1.3", 0);
    Rev("//depot/src/full", 1, ActAdd, 0, "//depot/src/full", "1.1", 4);
    Result r = Run("//depot/src/...", "//depot/dst/...", {{"//depot/src/...", "//depot/dst/..."}});
    ASSERT_EQ(r.error, "");
    const DmpPopResult *lazy = r.data->NextRow();
    const DmpPopResult *own = r.data->NextRow();
    ASSERT_TRUE(lazy && own);
    EXPECT_TRUE(lazy->target.REalazy & DmPopulateData::LAZY);
    EXPECT_EQ(std::string(lazy->target.REafile.Text()), "//depot/src/a");
    std::string out;
    // The pipeline's status is that of grep, so the assertion also fails when rlog prints no
    // revision line for the number the row names.
    ASSERT_EQ(
        RunShell("rlog -r" + std::string(lazy->target.REarev.Text()) + " '" + archive + "' | grep '^revision'", &out),
        0);
    EXPECT_EQ(out, "revision 1.3\n");
    ASSERT_EQ(RunShell("co -q -p" + std::string(lazy->target.REarev.Text()) + " '" + archive + "'", &out), 0);
    EXPECT_EQ(out, "one\n");

    EXPECT_FALSE(own->target.REalazy & DmPopulateData::LAZY);
    // The row that is not lazy names an archive of its own under the target path, and it is the
    // one file NeedCopy counts.
    EXPECT_EQ(std::string(own->target.REafile.Text()), "//depot/dst/full");
    EXPECT_EQ(std::string(own->target.REarev.Text()), "1.1");
    EXPECT_EQ(r.data->NeedCopy(), 1);
}

}   // namespace
