// A parallel submit on an edge server: the commit server's transfer
// threads pull the shelf's archives from the edge's "ExternalAddress"
// instead of asking for them one by one over the edge's own connection.
// Every archive arrives; one the edge cannot send fails the submit, and
// the change is put back on both servers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "dm/dm.h"
#include "kit/tablerows.h"
#include "kit/testclient.h"
#include "lbr/lbrstatus.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabserver.h"
#include "tests/server/edge_pair_helper.h"
#include "tests/server/replica_helper.h"

using kit::RunResult;

namespace {

struct EdgeParallel : EdgeSubmitPair {
    std::vector<std::string> EdgeSettings() const override { return {"net.parallel.max=4", "rpl=4"}; }
    bool CommitCallsEdge() const override { return true; }
    void SetUp() override {
        EdgeSubmitPair::SetUp();
        if (HasFatalFailure()) return;
        // Both servers know the edge by its address.
        for (InstallationServer *s : {&commit, &edge})
            s->WithDm([&](Dm &dm) {
                DmrServer spec;
                spec.SVid.Set("edge1");
                int64_t mask = 0;
                Error e;
                DmvParseServerServices(mask, StrRef("edge-server"), &e);
                spec.SVservices = mask;
                spec.SVexternalAddress.Set(edge.Address().c_str());
                spec.SVuser.Set(ServiceUserOf("edge1").c_str());
                kit::PutRow(dm, TBL_SERVER, spec);
            });
    }
    // Adds the files and submits them with two transfer threads.
    RunResult Submit(int files) {
        auto c = Client();
        std::vector<std::string> names;
        for (int i = 0; i < files; i++) {
            const std::string name = "f" + std::to_string(i) + ".txt";
            ws.Write(name, std::string(500 + 37 * i, char('a' + i % 26)) + "\n");
            names.push_back(name);
        }
        EXPECT_LT(c->Run("user-add", {}, names).WorstSeverity(), 2);
        return c->Run("user-submit", {}, {"--parallel", "threads=2", "-d", "parallel"});
    }
    std::vector<LbrStatusEntry> CommitTransferRows() { return TransferRowsIn(commit.g.root.Dir()); }
};

TEST_F(EdgeParallel, ThreadsPullEveryArchiveFromTheEdge) {
    const int files = 12;
    RunResult r = Submit(files);
    ASSERT_TRUE(r.HasMessage("Change 1 submitted.")) << r.AllText() << Logs();
    // Two threads of the commit server pulled the change's archives from
    // the edge in batches of two (12 files, three batches a thread).
    const std::string log = commit.g.Log();
    const std::string pull = "'pull -u -t" + edge.Address() + " -c1 --batch=2'";
    const size_t first = log.find(pull);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find(pull, first + 1), std::string::npos) << log;
    EXPECT_NE(edge.g.Log().find("'rmt-FileFetchMulti'"), std::string::npos) << Logs();
    std::vector<DmrRev> revs = commit.Rows<DmrRev>(TBL_REV);
    ASSERT_EQ(revs.size(), (size_t)files) << Logs();
    for (const DmrRev &rev : revs) {
        const std::string file = S(rev.REdfile).substr(std::string("//depot/").size());
        std::string out;
        ASSERT_EQ(
            RunShell("co -q -p" + S(rev.REarev) + " " + commit.g.root.Path(S(rev.REafile).substr(2)) + " 2>&1", &out),
            0)
            << file << ": " << out;
        EXPECT_EQ(out, ws.Read(file)) << file;
    }
    EXPECT_TRUE(CommitTransferRows().empty());
    EXPECT_TRUE(EdgeRows<DmrWorking>(TBL_WORKING).empty()) << Logs();
    EXPECT_TRUE(EdgeRows<DmrChange>(TBL_CHANGEX).empty()) << Logs();
}

// An edge-content trigger takes one shelved archive away before the
// commit server asks for it: its thread cannot copy it, the submit fails
// with the file named, and the change is pending again on both servers
// with its files opened here.
TEST_F(EdgeParallel, ArchiveTheEdgeCannotSendFailsTheSubmit) {
    const std::string script = edge.g.root.Path("take.sh");
    edge.g.root.Write("take.sh", "#!/bin/sh\nrm -rf " + edge.g.root.Path("depot/f1.txt,d") + "\nexit 0\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    edge.WithDm([&](Dm &dm) {
        DmrTrigger t;
        t.TRname.Set("take");
        t.TRdfile.Set("//depot/...");
        t.TRtrigger = 19;   // edge-content
        t.TRaction.Set(StrRef(script));
        kit::PutRow(dm, TBL_TRIGGER, t);
    });
    RunResult r = Submit(4);
    EXPECT_TRUE(r.HasMessage("Some file(s) could not be transferred from client.")) << r.AllText() << Logs();
    EXPECT_TRUE(r.HasMessage("Submit aborted -- fix problems then use 'q9 submit -c 1'.")) << r.AllText();
    EXPECT_FALSE(r.HasMessage("Change 1 submitted.")) << r.AllText();
    EXPECT_NE(r.AllText().find("//depot/f1.txt"), std::string::npos) << r.AllText();
    EXPECT_TRUE(commit.Rows<DmrRev>(TBL_REV).empty());
    EXPECT_TRUE(commit.Rows<DmrWorking>(TBL_WORKINGX).empty()) << Logs();
    EXPECT_TRUE(CommitTransferRows().empty());
    for (const DmrChange &ch : commit.Rows<DmrChange>(TBL_CHANGE))
        if (ch.CHchange == 1) { EXPECT_EQ(ch.CHstatus & 1, 0); }
    bool pendingHere = false;
    for (const DmrChange &ch : EdgeRows<DmrChange>(TBL_CHANGE))
        if (ch.CHchange == 1) pendingHere = (ch.CHstatus & (1 | 2 | 8)) == 0;
    EXPECT_TRUE(pendingHere) << Logs();
    EXPECT_TRUE(EdgeRows<DmrWorking>(TBL_WORKINGX).empty()) << Logs();
    std::vector<DmrWorking> opened = EdgeRows<DmrWorking>(TBL_WORKING);
    ASSERT_EQ(opened.size(), 4u);
    for (const DmrWorking &w : opened) EXPECT_EQ(w.WOchange, 1) << S(w.WOdfile);
}

// The threads connect with the commit server's own identity: only to the
// calling edge's address.
TEST_F(EdgeParallel, TargetOtherThanTheCallersAddressIsRefused) {
    commit.WithDm([&](Dm &dm) {
        DmrServer spec;
        spec.SVid.Set("edge1");
        int64_t mask = 0;
        Error e;
        DmvParseServerServices(mask, StrRef("edge-server"), &e);
        spec.SVservices = mask;
        spec.SVuser.Set(ServiceUserOf("edge1").c_str());
        spec.SVexternalAddress.Set("127.0.0.1:1");
        kit::PutRow(dm, TBL_SERVER, spec);
    });
    RunResult r = Submit(2);
    EXPECT_TRUE(r.HasMessage("Parallel transfers may only come from the calling server's ExternalAddress, not '" +
                             edge.Address() + "'."))
        << r.AllText() << Logs();
    EXPECT_FALSE(r.HasMessage("Change 1 submitted.")) << r.AllText();
    EXPECT_TRUE(commit.Rows<DmrRev>(TBL_REV).empty());
    EXPECT_EQ(edge.g.Log().find("'rmt-FileFetch"), std::string::npos);
    EXPECT_EQ(EdgeRows<DmrWorking>(TBL_WORKING).size(), 2u);
}

}   // namespace
