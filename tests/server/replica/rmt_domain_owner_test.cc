// An edge's own workspace as the commit server keeps it, through real q9d
// (a commit server and two edges): made, changed and deleted on its edge,
// each step reaching the commit server's row; the other edge, sending the
// row rewritten as its own, is refused and the row stays the first edge's.
#include <gtest/gtest.h>

#include <string>

#include "kit/scratch.h"
#include "schema/schemas.h"
#include "tests/server/installation_helper.h"

using kit::RunResult;

namespace {

std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

struct EdgeDomainOwner : ::testing::Test {
    InstallationServer commit, edge1, edge2;
    ScratchDir ws{"q9ws"};

    void SetUp() override {
        commit.ServeAs("commit", "commit-server");
        edge1.ServeAs("edge1", "edge-server");
        edge2.ServeAs("edge2", "edge-server");
        for (InstallationServer *e : {&edge1, &edge2}) e->CallsAs(commit);
        for (InstallationServer *s : {&commit, &edge1, &edge2}) s->g.PutUser("tester");
        commit.Start();
        for (InstallationServer *e : {&edge1, &edge2}) {
            e->TicketFor(commit);
            e->EdgeOf(commit, false);
            e->Start();
        }
    }
    std::string Logs() const { return commit.Log() + edge1.Log() + edge2.Log(); }
    DmrDomain Held(const std::string &name) const {
        for (const DmrDomain &d : commit.Rows<DmrDomain>(TBL_DOMAIN))
            if (S(d.DOname) == name) return d;
        return DmrDomain();
    }
    RunResult Save(InstallationServer &edge, const std::string &name, const std::string &desc) {
        auto c = edge.Client();
        c->QueueForm("Client: " + name + "\nOwner: tester\nRoot: " + ws.Dir() + "\nDescription:\n\t" + desc +
                     "\nView:\n\t//depot/... //" + name + "/...\n");
        RunResult r = c->Run("user-client", {}, {"-i"});
        c->End();
        return r;
    }
};

TEST_F(EdgeDomainOwner, AnEdgesWorkspaceIsItsOwnToChangeAndDelete) {
    ASSERT_TRUE(Save(edge1, "ew", "first").HasMessage("Client ew saved.")) << Logs();
    ASSERT_EQ(S(Held("ew").DOserverid), "edge1") << Logs();

    // A spec change on its edge is sent as a replace.
    RunResult r = Save(edge1, "ew", "second");
    ASSERT_TRUE(r.HasMessage("Client ew saved.")) << r.AllText() << Logs();
    EXPECT_EQ(S(Held("ew").DOdesc), "second\n") << Logs();

    // The other edge sends the row as its own.
    DmrDomain taken = Held("ew");
    taken.DOserverid.Set("edge2");
    taken.DOdesc.Set("taken\n");
    StrBuf packed;
    GetSchemas().domain->Pack(&taken, packed);
    kit::TestClient c;
    ASSERT_TRUE(c.Connect(commit.proc.Port()));
    CallAsServer(c, "edge2");
    r = c.Run("rmt-DomainAdd", {{"confirm", "dmr-Sequence"},
                                {"replace", ""},
                                {"domainRec", std::string(packed.Text(), (size_t)packed.Length())}});
    c.End();
    EXPECT_TRUE(r.HasMessage("Client 'ew' is restricted to use on server 'edge1', not on server 'edge2'."))
        << r.AllText();
    EXPECT_EQ(r.Find("dmr-Sequence"), nullptr);
    EXPECT_EQ(S(Held("ew").DOserverid), "edge1");
    EXPECT_EQ(S(Held("ew").DOdesc), "second\n");

    // Still its edge's to delete.
    auto c1 = edge1.Client();
    r = c1->Run("user-client", {}, {"-d", "ew"});
    c1->End();
    EXPECT_TRUE(r.HasMessage("Client ew deleted.")) << r.AllText() << Logs();
    EXPECT_EQ(commit.BoundTo("ew"), "-") << Logs();
}

}   // namespace
