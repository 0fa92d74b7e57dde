// The retry of an edge submit that the commit server refused: the archives
// its shelve wrote stay on the edge, so the retry in no-retransfer mode
// tells the client the archive's digest and the client need not send the
// file again; the submit then carries the same content.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "dm/dm.h"
#include "kit/scratch.h"
#include "kit/tablerows.h"
#include "kit/testclient.h"
#include "kit/workspace.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/edge_pair_helper.h"
#include "tests/server/form_helper.h"

using kit::RunResult;

namespace {

struct EdgeSubmitRetry : EdgeSubmitPair {
    std::vector<std::string> EdgeSettings() const override { return {"submit.forcenoretransfer=2"}; }
};

TEST_F(EdgeSubmitRetry, NoRetransferTellsTheArchiveDigest) {
    RefusingCommitServer();
    if (HasFatalFailure()) return;
    RunResult failed = AddAndSubmit({{"a.txt", "alpha\n"}});
    ASSERT_TRUE(failed.HasMessage("Submit aborted -- fix problems then use 'q9 submit -c 1'.")) << failed.AllText();
    commit.g.root.Write("no.sh", "#!/bin/sh\nexit 0\n");

    auto c = Client();
    RunResult r = c->Run("user-submit", {}, {"-c", "1"});
    ASSERT_TRUE(r.HasMessage("Change 1 submitted.")) << r.AllText() << Logs();
    const WireMsg *send = r.Find("client-SendFile");
    ASSERT_NE(send, nullptr) << r.Describe();
    EXPECT_EQ(Val(*send, "skipDigestCheck"), kit::Md5Hex("alpha\n")) << r.Describe();
    std::vector<DmrRev> revs = commit.Rows<DmrRev>(TBL_REV);
    ASSERT_EQ(revs.size(), 1u) << Logs();
    std::string out;
    ASSERT_EQ(
        RunShell("co -q -p" + S(revs[0].REarev) + " " + commit.g.root.Path(S(revs[0].REafile).substr(2)) + " 2>&1",
                 &out),
        0)
        << out;
    EXPECT_EQ(out, "alpha\n");
}

}   // namespace
