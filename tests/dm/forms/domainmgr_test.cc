// The domain manager on its own: default views by depot kind, the form
// data's field storage and the lock rounds of a big client deletion.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/forms/dmdomainmgr.h"
#include "dm/forms/dmdomainmgrmsg.h"
#include "kit/errortext.h"
#include "kit/tablerows.h"
#include "schema/schemas.h"
#include "tests/dm/fileargs_helper.h"

namespace {

// Sets up depots and clients, builds a domain manager over them and compares its default views,
// parsed form data and client deletions with expected values. Each test adds its depots before it
// calls Mgr, because Mgr starts the services and takes the depot map at that moment. Mgr keeps the
// argument bundle in args, so the bundle outlives the call, and passes the manager the fixture's
// data manager, caller and services. Lines turns a view map into text so that a whole view can be
// compared in one step.
struct DomainMgrTest : ::testing::Test, FileArgsFixture {
    std::unique_ptr<DmFileArgs> args;

    // A manager of the kind over the depots set up so far; the caller may
    // list everything.
    std::unique_ptr<DmDomainMgr> Mgr(char kind, const char *clientType = "", std::vector<std::string> repos = {},
                                     SvcMask serverServices = SvcMask(), const char *serverId = "") {
        Protect({"super //..."});
        Start();
        caller.user.USuser.Set("tester");
        Error e;
        args = Bundle(PB_LIST, &e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        auto *in = new DmDomainInputs;
        in->kind = kind;
        in->services = services.get();
        in->depotMap = args->DepotMap();
        in->clientType.Set(clientType);
        in->serverServices = serverServices;
        in->serverId.Set(serverId);
        // The services get the same mask as the inputs, so both agree on what kind of server this
        // is.
        services->SetServerServices(serverServices);
        for (const std::string &r : repos) in->repos.Put(StrRef(r.c_str()));
        // The form kind must match in->kind. 'l' gives the label form, 'b' the branch form, and
        // any other letter the client form.
        int index = kind == 'l' ? SPK_LABEL : kind == 'b' ? SPK_BRANCH : SPK_CLIENT;
        auto m = std::make_unique<DmDomainMgr>(dm.get(), &caller, nullptr, index, in, &e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        return m;
    }
    static std::vector<std::string> Lines(ViewMap &m) {
        std::vector<std::string> out;
        // The map is walked from its highest index down to 0, which gives the order of the
        // expected views. With two depots, entry 1 becomes the first line, "//depot/... //ws/...",
        // and entry 0 the second.
        for (int i = m.Count() - 1; i >= 0; i--) {
            ViewMapEntry *l = m.GetEntry(i);
            out.push_back(std::string(l->Half(LHS).Text().Text()) + " " + l->Half(RHS).Text().Text());
        }
        return out;
    }
};

using V = std::vector<std::string>;

// The number of counted depots decides the shape of a client view. One counted depot maps straight
// to "//ws/...", while two put the depot name in between, as in "//ws/depot/...". A label puts the
// name in even for a single depot, and a branch uses the depot path on both sides.
TEST_F(DomainMgrTest, DefaultViewByDepotKinds) {
    struct Case {
        const char *what;
        std::vector<std::pair<const char *, int>> depots;
        char kind;
        V view;
    } cases[] = {
        // clang-format off
        {"one local depot", {{"depot", 0}}, 'c', {"//depot/... //ws/..."}},
        {"a graph depot is not counted", {{"depot", 0}, {"repo", 7}}, 'c', {"//depot/... //ws/..."}},
        {"two local depots", {{"depot", 0}, {"other", 0}}, 'c', {"//depot/... //ws/depot/...", "//other/... //ws/other/..."}},
        // clang-format on
        {"stream and tangent depots are not counted",
         {{"depot", 0}, {"s", 3}, {"t", 6}},
         'c',
         {"//depot/... //ws/..."}},
        // clang-format off
        {"archive and unload depots are left out", {{"depot", 0}, {"a", 4}, {"u", 5}}, 'c', {"//depot/... //ws/..."}},
        {"a lone graph depot", {{"repo", 7}}, 'c', {}},
        {"a label counts every depot", {{"depot", 0}, {"s", 3}}, 'l', {"//depot/... //ws/depot/...", "//s/... //ws/s/..."}},
        {"a label leaves graph depots out", {{"depot", 0}, {"repo", 7}}, 'l', {"//depot/... //ws/depot/..."}},
        // clang-format on
        {"a branch maps local depots to themselves",
         {{"depot", 0}, {"other", 0}, {"s", 3}, {"repo", 7}},
         'b',
         {"//depot/... //depot/...", "//other/... //other/..."}},
    };
    for (const auto &k : cases) {
        // The cases share one depot table, so the depots of the case before are deleted first. A
        // depot name used by a new case must be in this list too, or its row would be counted in
        // the cases that follow. The error is dropped because some of these names have no row.
        for (const char *n : {"depot", "other", "repo", "s", "t", "a", "u"}) {
            DmrDepot row;
            row.DPname.Set(n);
            Error e;
            dm->DelDepot(row, &e);
        }
        for (const auto &d : k.depots) AddDepot(d.first, d.second);
        auto m = Mgr(k.kind);
        m->ComputeDefaultView(StrRef("ws"));
        EXPECT_EQ(Lines(m->DefaultView()), k.view) << k.what;
    }
}

// With a repository list the view comes from the repositories, and the local depot gets no line.
// One repository maps to the client root, and two keep their full path below the client name so
// that their files stay apart.
TEST_F(DomainMgrTest, GraphClientViewFromItsRepositories) {
    AddDepot("depot", 0);
    AddDepot("repo", 7);
    {
        // The inner scope destroys this manager before the second Mgr call replaces args.
        auto m = Mgr('c', "graph", {"//repo/one"});
        m->ComputeDefaultView(StrRef("g"));
        EXPECT_EQ(Lines(m->DefaultView()), (V{"//repo/one/... //g/..."}));
    }
    auto m = Mgr('c', "graph", {"//repo/one", "//repo/two"});
    m->ComputeDefaultView(StrRef("g"));
    EXPECT_EQ(Lines(m->DefaultView()), (V{"//repo/one/... //g/repo/one/...", "//repo/two/... //g/repo/two/..."}));
}

// A form goes through parsing, storage and formatting here, first for a label and then for a
// client, since the two treat a line without a revision differently.
TEST_F(DomainMgrTest, FieldsAsStored) {
    AddDepot("depot", 0);
    AddDepot("repo", 7);
    auto m = Mgr('l');
    Error e;
    std::unique_ptr<SpecData> data(m->MakeSpecData(false, false, &e));
    auto *d = static_cast<DomainSpecData *>(data.get());
    Spec *spec = m->GetSpec();
    m->GetSpec()->ParseForm(StrRef("Label: L\nView:\n\t//repo/r/...@main\n\t//depot/x/...@12\n\t//depot/y/...\n"), d,
                            &e, true);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    ASSERT_EQ(d->view.Count(), 3);
    auto row = [&](int i) { return (const DmrView *)d->view.Get(i); };
    // The revision is stored in front of the depot path, so "//repo/r/...@main" becomes
    // "main//repo/r/...". A line without a revision leaves the field empty.
    EXPECT_STREQ(row(0)->VIvfile.Text(), "main//repo/r/...");
    EXPECT_STREQ(row(1)->VIvfile.Text(), "12//depot/x/...");
    EXPECT_STREQ(row(2)->VIvfile.Text(), "");
    EXPECT_EQ(d->depotKinds, 3);
    StrBuf text;
    spec->Format(d, text);
    // Formatting moves the revision back behind the path and keeps the order of the lines. The
    // text is searched, not compared whole, so other fields in the output do not matter.
    EXPECT_NE(std::string(text.Text()).find("View:\n\t//repo/r/...@main\n\t//depot/x/...@12\n\t//depot/y/...\n"),
              std::string::npos)
        << text.Text();

    auto cm = Mgr('c');
    std::unique_ptr<SpecData> cdata(cm->MakeSpecData(false, false, &e));
    auto *cd = static_cast<DomainSpecData *>(cdata.get());
    cm->GetSpec()->ParseForm(
        StrRef("Client: c\nRoot: /r\nOptions: allwrite locked\nLineEnd: win\nType: readonly\n"
               "View:\n\t+//depot/a/... //c/a/...\nChangeView:\n\t//depot/b/...\n\t//depot/c/...@7\n"),
        cd, &e, true);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    // The whole word is compared, 0x1030c, so an extra option bit would fail this as well as a
    // missing one.
    EXPECT_EQ(cd->domain.DOoptions, 0x4 | 0x8 | 0x300 | 0x10000);
    EXPECT_EQ(cd->overlays, 1);
    ASSERT_EQ(cd->changeView.Count(), 2);
    // A ChangeView line without a revision is stored as "now", unlike a label line, whose field
    // stays empty. The formatted text below therefore shows "@now", which the form did not
    // contain.
    EXPECT_STREQ(((const DmrView *)cd->changeView.Get(0))->VIvfile.Text(), "now//depot/b/...");
    EXPECT_STREQ(((const DmrView *)cd->changeView.Get(1))->VIvfile.Text(), "7//depot/c/...");
    text.Clear();
    cm->GetSpec()->Format(cd, text);
    std::string t = text.Text();
    EXPECT_NE(t.find("Type:\treadonly\n"), std::string::npos) << t;
    EXPECT_NE(t.find("ChangeView:\n\t//depot/b/...@now\n\t//depot/c/...@7\n"), std::string::npos) << t;
    EXPECT_NE(t.find("View:\n\t+//depot/a/... //c/a/...\n"), std::string::npos) << t;
}

TEST_F(DomainMgrTest, ManyOpenedFilesTakeSeveralLockRounds) {
    AddDepot("depot", 0);
    AddClient("big", "/r", {"//depot/... //big/..."});
    {
        // The lock set lives only in this block, so it is gone before the manager takes locks of
        // its own.
        DbLockSet ls(dm->Env());
        DbTable *t = ls.GetDb(TBL_WORKING, DbLockSet::WRITE);
        Error e;
        ASSERT_TRUE(ls.Lock(&e));
        // The rows go straight into the table, with no real files behind them. The number matters:
        // 1001 opened files have to need exactly two lock rounds, so a change in how many files
        // one round handles can show up here.
        for (int i = 0; i < 1001; i++) {
            std::string f = "f" + std::to_string(i);
            DmrWorking w = kit::WorkingRow(("//big/" + f).c_str(), ("//depot/" + f).c_str(), "big", "tester");
            t->Put(&w, &e);
        }
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    auto m = Mgr('c');
    Error e;
    std::unique_ptr<DbArray> before(m->OpenedFiles(StrRef("big"), &e));
    ASSERT_EQ(before->Count(), 1001);
    StrRef name("big");
    // Without force the opened files stop the deletion, which returns 0 and sets an error.
    EXPECT_EQ(m->Delete(&name, false, &e), 0);
    EXPECT_TRUE(std::string(ErrorText(e)).find("has files opened") != std::string::npos) << ErrorText(e);
    // The same error object goes to the forced deletion, so the expected refusal has to be cleared
    // first.
    e.Clear();
    EXPECT_EQ(m->Delete(&name, true, &e), 1) << ErrorText(e);
    EXPECT_EQ(m->LockRounds(), 2);
    // The opened files must go with the client, including those left for the second round.
    std::unique_ptr<DbArray> after(m->OpenedFiles(name, &e));
    EXPECT_EQ(after->Count(), 0);
}

// A client the main server knows too waits for that server to answer: on
// an edge server every client, on a bound-clients replica the clients
// bound to it. Nothing answers here.
TEST_F(DomainMgrTest, ClientDeleteWaitsForTheMainServer) {
    struct Case {
        const char *what;
        SvcMask services;
        const char *boundTo;
        bool deleted;
    } cases[] = {
        // clang-format off
        {"standalone", SvcMask(), "", true},
        {"edge server", DmServices::SVC_LOCAL_OPENS, "", false},
        {"replica, bound here", DmServices::SVC_BOUND_CLIENTS, "r1", false},
        {"replica, bound elsewhere", DmServices::SVC_BOUND_CLIENTS, "r2", true},
        {"replica, not bound", DmServices::SVC_BOUND_CLIENTS, "", true},
        // clang-format on
    };
    AddDepot("depot", 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The client is added again for each case, because some cases delete it and others leave
        // it. The server id below is "r1" throughout, so a client bound to "r1" belongs to this
        // server and one bound to "r2" does not.
        AddClient("ws1", "/r", {"//depot/... //ws1/..."}, "", 'c', c.boundTo);
        auto m = Mgr('c', "", {}, c.services, "r1");
        Error e;
        StrRef name("ws1");
        EXPECT_EQ(m->Delete(&name, false, &e), c.deleted ? 1 : 0) << ErrorText(e);
        // The error must be set exactly when the deletion is refused, so a deletion that goes
        // through may not report the main server.
        EXPECT_EQ(e.CheckId(MsgDomainMgr::MainUnreachable), !c.deleted) << ErrorText(e);
        DmrDomain row;
        Error ge;
        // A refused deletion must leave the client row in place. The lookup has its own error
        // object, so a complaint about an absent row does not mix with the result of Delete.
        EXPECT_EQ(dm->GetDomain('c', name, row, 0, &ge) != 0, !c.deleted);
    }
}

}   // namespace
