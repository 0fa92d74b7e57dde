// Reference updates in batches: the check that new values are whole in
// the repository, the history rows written before the references, the
// copy of a fork.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "dm/dmservices.h"
#include "dm/graph/dmrefupdate.h"
#include "dm/graph/msggraphdata.h"
#include "schema/dmrrows.h"
#include "schema/graphvocab.h"
#include "schema/schemas.h"
#include "support/digest.h"
#include "support/strdict.h"
#include "tests/server/form_helper.h"
#include "tests/server/graph_repo_helper.h"

namespace {

const char *Repo = "//repo/l.git";

struct RefBatch : FormServer {
    GitWork git;

    void Configure() override {
        Depot("repo", 7);
        git.Commit("a.txt", "alpha\n", "one");
        git.Commit("d/b.txt", "beta\n", "two");
        git.Out("git tag -a v1 -m one HEAD~1 && git branch old HEAD~1");
        LoadGraphRepo(*this, git.GitDir(), Repo);
        ASSERT_EQ(RunShell("mkdir -p '" + root.Path("repo/l.git") + "' && cp -r '" + git.GitDir() + "/objects' '" +
                           root.Path("repo/l.git") + "/'"),
                  0);
        DmrReference head, have;
        head.RFrepo.Set(Repo);
        head.RFname.Set("ws");
        head.RFtype = RT_HEAD;
        head.RFsymref.Set("refs/heads/main");
        PutRow(TBL_REF, &head);
        have = head;
        have.RFtype = RT_HAVE;
        have.RFsymref.Clear();
        PutRow(TBL_REF, &have);
    }
    std::string Id(const std::string &rev) { return git.Out("git rev-parse '" + rev + "'"); }
    static std::unique_ptr<RefUpdate> Entry(const std::string &name, const std::string &hex, int type, int flags) {
        auto en = std::make_unique<RefUpdate>();
        en->name.Set(name.c_str());
        en->value.FromHex(StrRef(hex.c_str()));
        en->type = type;
        en->flags = flags;
        return en;
    }
    void WithServices(const std::function<void(Dm &, DmServices &)> &f) {
        WithDm([&](Dm &dm) {
            DmServicesConfig config;
            config.depotRoot.Set(root.Dir().c_str());
            Error e;
            DmServices services(&dm, nullptr, config, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
            f(dm, services);
            dm.DropGraphCache();
        });
    }
    std::vector<DmrReferenceHistory> History(const char *repo) {
        std::vector<DmrReferenceHistory> out;
        for (auto &h : Rows<DmrReferenceHistory>(TBL_REFHIST))
            if (h.RHrepo == repo) out.push_back(h);
        return out;
    }
};

TEST_F(RefBatch, NewValuesMustBeWholeInTheRepository) {
    const std::string blob = Id("HEAD:a.txt");
    const struct {
        std::string value;
        bool passes;
        const char *message;   // the entry's, when it fails
    } cases[] = {
        {Id("main"), true, nullptr},
        {Id("v1"), true, nullptr},   // through the commit the tag names
        {Id("main^{tree}"), true, nullptr},
        {blob, true, nullptr},
        {std::string(40, '7'), false,
         "Reference refs/heads/x specifies a non-existent commit 7777777777777777777777777777777777777777."},
    };
    for (const auto &k : cases) {
        WithServices([&](Dm &dm, DmServices &s) {
            auto en = Entry("refs/heads/x", k.value, RT_BRANCH, 0);
            std::vector<RefUpdate *> batch{en.get()};
            Error e;
            EXPECT_EQ(dm.VerifyReferenceUpdates(&s, nullptr, StrRef(Repo), batch, 0, &e), k.passes ? 1 : 0)
                << k.value << ErrorText(en->error);
            EXPECT_FALSE(e.Test()) << ErrorText(e);
            if (k.message) { EXPECT_EQ(ErrorText(en->error), k.message); }
        });
    }
    // A blob of the new commit gone from the store: refused; the same
    // blob missing below a parent only is not looked for.
    const std::string beta = Id("main:d/b.txt");
    ASSERT_EQ(RunShell("rm '" + root.Path("repo/l.git/objects/" + beta.substr(0, 2) + "/" + beta.substr(2)) + "'"), 0);
    WithServices([&](Dm &dm, DmServices &s) {
        auto tip = Entry("refs/heads/main", Id("main"), RT_BRANCH, 0);
        auto old = Entry("refs/heads/old", Id("old"), RT_BRANCH, 0);
        auto gone = Entry("refs/heads/gone", std::string(40, '0'), RT_BRANCH, RefUpdate::Delete);
        std::vector<RefUpdate *> batch{tip.get(), old.get(), gone.get()};
        Error e;
        EXPECT_EQ(dm.VerifyReferenceUpdates(&s, nullptr, StrRef(Repo), batch, 0, &e), 0);
        EXPECT_EQ(ErrorText(tip->error), "Reference is not valid for repo //repo/l!");
        EXPECT_FALSE(old->error.Test()) << ErrorText(old->error);
        EXPECT_FALSE(gone->error.Test());
        // Skipped when asked.
        std::vector<RefUpdate *> again{old.get()};
        EXPECT_EQ(dm.VerifyReferenceUpdates(&s, nullptr, StrRef(Repo), again, 1, &e), 1);
    });
}

TEST_F(RefBatch, HistoryRowsComeWithTheChanges) {
    const std::string a = Id("main~1"), b = Id("main");
    const struct {
        const char *name;
        std::string value;
        int type, flags;
        int action;   // -1: no history row
    } steps[] = {
        {"refs/heads/new", a, RT_BRANCH, 0, 0},
        {"refs/heads/forced", a, RT_BRANCH, RefUpdate::Force, 0},   // created, force or not
        {"refs/heads/new", b, RT_BRANCH, 0, 1},
        {"refs/heads/new", a, RT_BRANCH, RefUpdate::Force, 2},
        {"refs/heads/new", std::string(40, '0'), RT_BRANCH, RefUpdate::Delete, 3},
        {"refs/heads/never", a, RT_BRANCH, RefUpdate::Delete, -1},   // nothing to delete
        {"ws", b, RT_HAVE, 0, -1},
        {"ws2", b, RT_HEAD, 0, -1},
    };
    for (const auto &k : steps) {
        const size_t before = History(Repo).size();
        WithServices([&](Dm &dm, DmServices &) {
            auto en = Entry(k.name, k.value, k.type, k.flags);
            std::vector<RefUpdate *> batch{en.get()};
            Error e;
            dm.UpdateReferences(StrRef(Repo), StrRef("ann"), batch, &e);
            EXPECT_FALSE(e.Test()) << ErrorText(e);
        });
        std::vector<DmrReferenceHistory> h = History(Repo);
        if (k.action < 0) {
            EXPECT_EQ(h.size(), before) << k.name;
            continue;
        }
        ASSERT_EQ(h.size(), before + 1) << k.name;
        auto row = std::find_if(h.begin(), h.end(), [&](const DmrReferenceHistory &r) {
            return r.RHname == k.name && r.RHaction == k.action;
        });
        ASSERT_NE(row, h.end()) << k.name << " " << k.action;
        EXPECT_EQ(std::string(row->RHuser.Text()), "ann");
        GraphSha v;
        v.Set(row->RHref);
        StrBuf hex;
        v.Fmt(hex);
        EXPECT_EQ(hex.Text(), k.value);
    }
    GraphSha bId;
    bId.FromHex(StrRef(b.c_str()));
    bool newGone = true, haveSet = false;
    for (auto &r : Rows<DmrReference>(TBL_REF)) {
        if (r.RFrepo == Repo && r.RFname == "refs/heads/new") newGone = false;
        if (r.RFrepo == Repo && r.RFtype == RT_HAVE && r.RFname == "ws") haveSet = !memcmp(r.RFref, bId.bytes, 20);
    }
    EXPECT_TRUE(newGone);
    EXPECT_TRUE(haveSet);
}

TEST_F(RefBatch, ForkCopiesReferences) {
    WithServices([&](Dm &dm, DmServices &) {
        Error e;
        dm.CopyReferences(StrRef("bob"), StrRef(Repo), StrRef("//repo/f.git"), &e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
    });
    std::vector<std::string> names;
    for (auto &r : Rows<DmrReference>(TBL_REF))
        if (r.RFrepo == "//repo/f.git") names.push_back(r.RFname.Text());
    // Branches and the tag, no workspace rows.
    EXPECT_EQ(names, (std::vector<std::string>{"refs/heads/main", "refs/heads/old", "refs/tags/v1"}));
    EXPECT_EQ(History("//repo/f.git").size(), 3u);
}

TEST_F(RefBatch, ReportsOfEachKind) {
    const std::string v = Id("main");
    const struct {
        int flags;
        const char *action;
        std::string message;
    } cases[] = {
        {RefUpdate::Delete | RefUpdate::Create, "deleted", "Reference refs/heads/x deleted."},
        {RefUpdate::Create | RefUpdate::Force, "added", "Reference refs/heads/x added with value " + v + "."},
        {RefUpdate::Force, "forced", "Reference refs/heads/x force pushed to new value " + v + "."},
        {0, "updated", "Reference refs/heads/x updated to value " + v + "."},
    };
    for (const auto &k : cases) {
        auto en = Entry("refs/heads/x", v, RT_BRANCH, k.flags);
        StrBufDict tags;
        Error e;
        en->Report(&tags, true, &e);
        EXPECT_EQ(std::string(tags.GetVar("action")->Text()), k.action);
        EXPECT_EQ(tags.GetVar("sha") != nullptr, !(k.flags & RefUpdate::Delete));
        en->Report(nullptr, false, &e);
        EXPECT_EQ(ErrorText(e), k.message);
        EXPECT_EQ(e.GetSeverity(), E_INFO);
    }
}

}   // namespace
