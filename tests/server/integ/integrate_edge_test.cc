// integrate on an edge server: a target whose head carries propagating
// attributes is refused (they would not reach the commit server), one with
// ordinary attributes opens. The workspace and revisions are written
// straight into the tables (an edge server makes workspaces through its
// commit server).
#include <gtest/gtest.h>

#include <string>

#include "schema/vocabactions.h"
#include "tests/server/open_helper.h"

namespace {

struct EdgeIntegrateTest : OpenTest {
    void Configure() override {
        ServeAs("e1", "edge-server");
        DmrDomain d;
        d.DOname.Set("t-ws");
        d.DOtype = 'c';
        d.DOmount.Set(ws.Dir().c_str());
        d.DOowner.Set("tester");
        d.DOserverid.Set("e1");
        d.DOupdate = d.DOaccess = 1700000000;
        PutRow(TBL_DOMAIN, &d);
        DmrView v;
        v.VIname.Set("t-ws");
        v.VIvfile.Set("//t-ws/...");
        v.VIdfile.Set("//depot/...");
        PutRow(TBL_VIEW, &v);
    }
    void SetUp() override {
        FormServer::SetUp();
        if (HasFatalFailure()) return;
        c.SetWorkspace(ws.Dir());
        c.SetVar("client", "t-ws");
    }
};

TEST_F(EdgeIntegrateTest, ATargetWithPropagatingAttributesIsRefused) {
    auto trait = [&](int set, const char *name, int type) {
        DmrTraits t;
        t.TTtraitlot = set;
        t.TTname.Set(name);
        t.TTtype = type;
        t.TTvalue.Set("v");
        Put(TBL_TRAITS, t);
    };
    trait(5, "color", 2);   // propagating
    trait(6, "note", 1);    // ordinary
    for (auto [file, set] : {std::pair<const char *, int>{"p.txt", 5}, {"o.txt", 6}}) {
        PutRev(std::string("main/") + file, 1, ActAdd);
        DmrRev r;
        r.REdfile.Set(StrBuf() << "//depot/rel/" << file);
        r.RErev = 1;
        r.REaction = ActAdd;
        r.REchange = 1;
        r.REtraitlot = set;
        r.REafile.Set(r.REdfile);
        r.REarev.Set("1.1");
        Put(TBL_REV, r);
        PutHave("t-ws", std::string("rel/") + file, 1);
        ShellOutput("mkdir -p " + ws.Path("rel"));
        ReadOnly(ws.Write(std::string("rel/") + file, "a\n"));
    }
    for (const char *file : {"p.txt", "o.txt"}) {
        const std::string from = std::string("//depot/main/") + file, to = std::string("//depot/rel/") + file;
        RunResult r = c.Run("user-integrate", {}, {"-f", "-n", from, to});
        ASSERT_TRUE(r.Released()) << r.Describe();
        const bool refused =
            r.HasMessage(to + " - can't integrate file with propagating attributes from an edge server");
        EXPECT_EQ(refused, std::string(file) == "p.txt") << r.AllText();
        if (!refused) {
            EXPECT_TRUE(r.HasMessage(to + "#1 - integrate from " + from + "#1")) << r.AllText();
        }
    }
    EXPECT_TRUE(Working().empty());
}

}   // namespace
