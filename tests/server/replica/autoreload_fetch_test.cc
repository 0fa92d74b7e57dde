// A replica's copy of an autoreload label's unload file that is not the
// master's (its digest differs from db.revux) is removed and fetched
// from the master before a revision specifier reads it. The master is
// scripted: it answers the replica's archive fetch with the file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmservices.h"
#include "dm/dmunloadarchive.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "kit/scriptedserver.h"
#include "kit/tablerows.h"
#include "kit/wirepeer.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "tests/server/replica_helper.h"

namespace {

using kit::RunResult;
using kit::ScriptedServer;

struct AutoreloadFetch : ReplicaPair {
    int listenFd = -1, port = 0;
    std::unique_ptr<ScriptedServer> master;
    std::string masterFile;   // the unload file as the master keeps it
    std::string archive;      // the replica's copy of it

    std::string Target() override { return "127.0.0.1:" + std::to_string(port); }
    void SetUp() override {
        listenFd = wire::ListenLoopback(&port);
        ASSERT_GE(listenFd, 0);
        ReplicaPair::SetUp();
    }
    void TearDown() override {
        if (listenFd >= 0) close(listenFd);
    }
    // The label AR holds //depot/a.txt#1 in the master's file; the replica
    // has that file's row but a copy of its own that holds nothing.
    void Configure() override {
        replica.PutUser("tester");
        Dm dm(GetTableList(), replica.root.Dir().c_str(), nullptr, nullptr);
        Error e;
        kit::PutDepot(dm, "depot", 0);
        kit::PutDepot(dm, "unload", 5);
        DmrRev r;
        r.REdfile.Set("//depot/a.txt");
        r.RErev = 1;
        r.REchange = 1;
        r.REafile.Set("//depot/a.txt");
        MakeLbrRev(r.REarev, 1);
        dm.PutRev(r, 0, 0, &e);
        DmrDomain label;
        label.DOname.Set("AR");
        label.DOtype = 'l';
        label.DOowner.Set("tester");
        label.DOoptions = 0x8000;
        dm.PutDomain(label, 1, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);

        DmServicesConfig config;
        config.depotRoot.Set(replica.root.Dir().c_str());
        DmServices services(&dm, nullptr, config, &e);
        auto write = [&](bool withRow, DmrRev &rev) {
            UnloadArchive file(0);
            ASSERT_EQ(file.Open(services, 'l', StrRef("AR"), UnloadArchive::WRITE, 0, &e), 1) << ErrorText(e);
            file.WriteRecord(StrRef("db.domain"), *GetSchemas().domain, &label, &e);
            DmrLabel row;
            row.LAname.Set("AR");
            row.LAfile.Set("//depot/a.txt");
            row.LArev = 1;
            if (withRow) file.WriteRecord(StrRef("db.label"), *GetSchemas().label, &row, &e);
            file.Close(&e);
            file.FillRev(rev);
            archive = replica.root.Path(rev.REafile.Text() + 2) + ",d/1.0";
        };
        DmrRev rev, stale;
        write(true, rev);
        masterFile = ReadFileBytes(archive);
        dm.PutRevUx(rev, &e);
        write(false, stale);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
};

TEST_F(AutoreloadFetch, AStaleCopyIsFetchedAgainBeforeItIsRead) {
    master = std::make_unique<ScriptedServer>(WireVars{{"xfiles", "7"}, {"server", "3"}, {"server2", "44"}});
    master->ExpectProtocol({{"replica", "44"}, {"serverID", "r1"}})
        .Expect("rmt-FileFetch", {{"lbrFile", "//unload/label/48,d/AR.ckp"}, {"lbrRev", "1.0"}, {"confirm", "*"}})
        .Do([&](ScriptedServer &m, std::string *why) {
            const std::string *confirm = m.Last().Get("confirm");
            const std::string *save = m.Last().Get("save");
            if (!confirm || !save) {
                *why = "no confirm or save";
                return false;
            }
            return m.SendNow(*confirm, {{"data", masterFile}}) && m.SendNow(*save, {{"commit", ""}});
        })
        .Release()
        .Expect("release2");
    master->StartAccepting(listenFd);
    StartServers();
    ASSERT_FALSE(HasFatalFailure());

    auto c = ToReplica();
    c->SetVar("user", "tester");
    RunResult r = c->Run("user-files", {}, {"//depot/...@AR"});
    c->End();
    EXPECT_TRUE(r.HasMessage("//depot/a.txt#1")) << r.AllText() << Logs();
    EXPECT_TRUE(master->Wait()) << master->Why();
    EXPECT_EQ(ReadFileBytes(archive), masterFile);
}

}   // namespace
