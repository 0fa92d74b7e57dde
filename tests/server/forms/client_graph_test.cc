// A graph client through the real q9d: saving a view that changes the
// lines of a repository it has synced keeps the old lines in
// db.haveview; deleting the client removes its head and have references
// and those lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dm/dm.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/graphvocab.h"
#include "schema/schemas.h"
#include "tests/server/form_helper.h"

using namespace kit;

namespace {

struct GraphClientQ9d : FormServer {
    void Configure() override {
        Depot("depot", 0);
        Depot("graph", 7);
        DmrDomain d;
        d.DOname.Set("graph");
        d.DOtype = 'd';
        PutRow(TBL_DOMAIN, &d);
        for (const char *name : {"//graph/app.git", "//graph/lib.git"}) {
            DmrRepo r;
            r.RPrepo.Set(name);
            PutRow(TBL_REPO, &r);
        }
        // gc has synced app and is on its main branch; a branch named like
        // the client stays whatever happens to the client.
        Ref("//graph/app.git", "gc", RT_HAVE, "");
        Ref("//graph/app.git", "gc", RT_HEAD, "refs/heads/main");
        Ref("//graph/lib.git", "gc", RT_BRANCH, "");
    }
    void Ref(const char *repo, const char *name, int type, const char *symref) {
        DmrReference r;
        r.RFrepo.Set(repo);
        r.RFname.Set(name);
        r.RFtype = type;
        r.RFref[0] = 0x42;
        r.RFsymref.Set(symref);
        PutRow(TBL_REF, &r);
    }
    RunResult Save(const std::vector<std::string> &view) {
        std::string form = "Client: gc\nRoot: /tmp/gc\nView:\n";
        for (const std::string &l : view) form += "\t" + l + "\n";
        c.QueueForm(form);
        return c.Run("user-client", {}, {"-i"});
    }
    std::vector<std::string> Kept() {
        std::vector<std::string> out;
        for (const DmrView &v : Rows<DmrView>(TBL_HAVEVIEW))
            out.push_back(std::string(v.VIname.Text()) + " " + v.VIdfile.Text() + " " + v.VIvfile.Text());
        return out;
    }
};

TEST_F(GraphClientQ9d, ChangedViewKeepsOldLinesAndDeletionRemovesThem) {
    RunResult r = Save({"//graph/app/... //gc/app/...", "//graph/lib/... //gc/lib/..."});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(Kept().size(), 0u);
    // lib (not synced) changes: nothing kept.
    r = Save({"//graph/app/... //gc/app/...", "//graph/lib/doc/... //gc/lib/..."});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(Kept().size(), 0u);
    // app changes: its old line is kept.
    r = Save({"//graph/app/src/... //gc/app/...", "//graph/lib/doc/... //gc/lib/..."});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(Kept(), std::vector<std::string>{"gc //graph/app/... //gc/app/..."});

    r = c.Run("user-client", {}, {"-d", "gc"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    c.Hangup();
    EXPECT_NE(c.WaitChild(), -1);
    std::vector<DmrReference> refs = Rows<DmrReference>(TBL_REF);
    ASSERT_EQ(refs.size(), 1u);
    EXPECT_EQ(refs[0].RFtype, RT_BRANCH);
    EXPECT_EQ(Kept().size(), 0u);
}

}   // namespace
