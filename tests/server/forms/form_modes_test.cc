// The modes internal callers use: update without a client (with and
// without form-in triggers) and archive only, run the way such a caller
// runs them: inside a request handler, after the gate, with nothing sent.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmservices.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "server/delivery/rhcontent.h"
#include "server/forms/rhspec.h"
#include "server/forms/rhspecform.h"
#include "server/frame/dispatch.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "tests/server/rh_helper.h"

namespace {

// Calls RhSpec::Edit on the typemap form inside the test process, with a handler put together by
// hand and a socket peer in place of a client. SetUp builds the handler's parts, Step runs one
// call inside a dispatched message and returns the text it left behind, and Revs and TypemapText
// read the outcome back from the tables. The tests differ mainly in the rows they plant first: a
// typemap, a spec depot or a form-in trigger. The last one uses input mode instead and plays the
// client's answer itself.
class FormModesTest : public ::testing::Test {
protected:
    RhFixture fx;
    std::unique_ptr<WirePeer> peer;
    std::unique_ptr<Rh> rh;

    void SetUp() override {
        rh.reset(fx.NewHandler(&peer));
        // A socket pair has no address; the gate wants one.
        rh->peerAddress.Set("127.0.0.1");
        rh->clientAddress.Set("127.0.0.1");
        Error e;
        // Settings come first because the locks, the services configuration and the services are
        // all built from them. The services come last, as they also take the Dm.
        rh->LoadSettings(&e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        rh->locks = new ServerLocks(*rh->settings);
        rh->dm = new Dm(GetTableList(), nullptr, nullptr, nullptr);
        DmServicesConfig config;
        RhServicesConfig(*rh->settings, config);
        rh->services = new DmServices(rh->dm, rh->settings, config, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }

    void SpecDepot() {
        DmrDepot d;
        d.DPname.Set("spec");
        d.DPtype = 2;
        d.DPmap.Set("spec/...");
        Error e;
        rh->dm->PutDepot(d, &e);
        // The services were created in SetUp, before this row existed. Loading the depot maps
        // again makes the new depot known to them; without it archiving would work from maps that
        // lack it.
        rh->services->LoadDepotMaps(&e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    void TypemapRows(const std::vector<std::pair<const char *, const char *>> &lines) {
        DbArray rows(*GetSchemas().view);
        // The pairs follow the order of a typemap line, type before path. The type goes into
        // VIvfile and the path into VIdfile.
        for (auto [type, path] : lines) {
            DmrView v;
            v.VIdfile.Set(path);
            v.VIvfile.Set(type);
            rows.New(&v);
        }
        Error e;
        rh->dm->PutView(StrRef("typemap"), rows, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    void FormInTrigger(const std::string &script) {
        // In the fixture's own root, the current directory.
        char cwd[4096];
        std::string path = std::string(getcwd(cwd, sizeof cwd) ? cwd : ".") + "/formin.sh";
        FILE *f = fopen(path.c_str(), "w");
        fputs(("#!/bin/sh\n" + script).c_str(), f);
        fclose(f);
        // The script is started as a program through its #! line, so it needs the execute bit.
        chmod(path.c_str(), 0755);
        DbArray rows(*GetSchemas().trigger);
        DmrTrigger t;
        t.TRname.Set("in1");
        // The trigger is bound to the typemap form by name. In the action below, %formfile% is
        // replaced by the path of a file with the form text, which the script sees as $1 and may
        // rewrite.
        t.TRdfile.Set("typemap");
        t.TRtrigger = RST_FORM_IN;
        t.TRaction.Set((path + " %formfile%").c_str());
        rows.New(&t);
        Error e;
        rh->dm->PutTriggerTable(rows, &e);
    }
    // Runs one internal step as the handler of a message from the peer,
    // after the gate; the error it leaves.
    std::string Step(std::function<void(Rh *, Error *)> step) {
        // The callback given to DispatchOne captures nothing, so the step and its text travel
        // through static members.
        thisStep = std::move(step);
        // These variables make the message look like a client's request. The user name matters
        // later: bgtask is the name expected in the header of the archived form.
        EXPECT_TRUE(peer->Send("test-Step", {{"client", "ws"}, {"cwd", "/"}, {"os", "UNIX"}, {"user", "bgtask"}}));
        RhFixture::DispatchOne(rh.get(), "test-Step", [](Rpc *r, Error *e) {
            Rh *h = static_cast<Rh *>(r);
            // When the gate refuses, the step does not run, and the gate's error is what the
            // caller gets.
            if (RhSpecGate(h, SVCF_META_RW, e)) return;
            thisStep(h, e);
            // Keeps text that is not an error, such as a confirmation; errors are picked up from
            // the handler below. An empty result from Step therefore means that neither was left.
            if (!e->Test()) lastError = ErrorText(*e);
        });
        std::string out = lastError;
        lastError.clear();
        out += ErrorText(*rh->HandlerError());
        // The handler serves several steps in one test, so its error must be cleared, or the next
        // step would report it again.
        rh->HandlerError()->Clear();
        return out;
    }
    std::vector<DmrRev> Revs() {
        std::vector<DmrRev> out;
        DbLockSet ls(rh->dm->Env());
        DbTable *t = ls.GetDb(TBL_REVSX, DbLockSet::READ);
        Error e;
        // A failed lock gives an empty list, which looks the same as a table without revisions.
        if (!ls.Lock(&e)) return out;
        DmrRev pos;
        // The scan starts from the lowest possible key, so it covers the whole table in key order.
        t->Key()->SetLowest(&pos);
        DbCursor c(t);
        c.Position(&pos);
        DmrRev r;
        while (c.Next(&r, &e)) {
            out.push_back(r);
            // A fresh row for each round keeps fields of the previous one from carrying over.
            r = DmrRev();
        }
        return out;
    }
    std::string TypemapText() {
        RhSpec spec(rh.get(), RSK_TYPEMAP);
        std::string text;
        Step([&](Rh *h, Error *e) {
            (void)h;
            // Output mode is set up without arguments or a confirming function. Load then fills
            // the form from the tables and Format turns it into text, so the result shows what is
            // stored and not what a test passed in.
            spec.MakeMgr(nullptr, nullptr, 0, RSM_OUTPUT, 0, 0, nullptr, nullptr, e);
            std::unique_ptr<SpecData> d(spec.Mgr()->MakeSpecData(false, false, e));
            spec.Mgr()->Load(nullptr, d.get(), e);
            StrBuf t;
            spec.Mgr()->GetSpec()->Format(d.get(), t);
            text = t.Text();
        });
        return text;
    }

    static std::function<void(Rh *, Error *)> thisStep;
    static std::string lastError;
};

std::function<void(Rh *, Error *)> FormModesTest::thisStep;
std::string FormModesTest::lastError;

TEST_F(FormModesTest, ArchiveOnlyWritesTheCurrentForm) {
    SpecDepot();
    TypemapRows({{"binary", "//depot/....gif"}});
    std::string err = Step([](Rh *h, Error *e) {
        RhSpec spec(h, RSK_TYPEMAP);
        spec.Edit(nullptr, RSM_ARCHIVE, 1, PB_ADMIN, "", nullptr, nullptr, nullptr, nullptr, 0, e);
    });
    EXPECT_EQ(err, "");
    std::vector<DmrRev> revs = Revs();
    ASSERT_EQ(revs.size(), 1u);
    // The path joins the depot, the form name and the suffix. SpecDepot sets no suffix, so .q9s is
    // the default here.
    EXPECT_EQ(std::string(revs[0].REdfile.Text()), "//spec/typemap.q9s");
    std::string out;
    ASSERT_EQ(RunShell("zcat spec/typemap.q9s,d/1.1.gz", &out), 0);
    // rfind with position 0 can match only at the start, so this tests that the file begins with
    // the header line.
    EXPECT_EQ(out.rfind("# The form data below was edited by bgtask\n", 0), 0u) << out;

    // A request without a client says so.
    rh->isBackground = 1;
    TypemapRows({{"text", "//depot/....txt"}});
    EXPECT_EQ(Step([](Rh *h, Error *e) {
                  RhSpec spec(h, RSK_TYPEMAP);
                  spec.Edit(nullptr, RSM_ARCHIVE, 1, PB_ADMIN, "", nullptr, nullptr, nullptr, nullptr, 0, e);
              }),
              "");
    // The second archive of the same form becomes revision 1.2 beside the first.
    ASSERT_EQ(RunShell("zcat spec/typemap.q9s,d/1.2.gz", &out), 0);
    EXPECT_EQ(out.rfind("# The form data below was edited by an internal process\n", 0), 0u) << out;
}

TEST_F(FormModesTest, ArchiveOnlyWithoutSpecDepotDoesNothing) {
    TypemapRows({{"binary", "//depot/....gif"}});
    EXPECT_EQ(Step([](Rh *h, Error *e) {
                  RhSpec spec(h, RSK_TYPEMAP);
                  spec.Edit(nullptr, RSM_ARCHIVE, 1, PB_ADMIN, "", nullptr, nullptr, nullptr, nullptr, 0, e);
              }),
              "");
    // A missing spec depot is no error for this mode: the step leaves no text and no revision row.
    EXPECT_TRUE(Revs().empty());
}

TEST_F(FormModesTest, UpdateWithoutTriggersSavesTheLoadedForm) {
    TypemapRows({{"binary", "//depot/....gif"}});
    std::string err = Step([](Rh *h, Error *e) {
        RhSpec spec(h, RSK_TYPEMAP);
        spec.Edit(nullptr, RSM_UPDATE, 0, PB_ADMIN, "", nullptr, nullptr, nullptr, nullptr, 0, e);
        // Its confirmation is set aside, not sent.
        EXPECT_EQ(e->GetSeverity(), E_EMPTY) << ErrorText(*e);
    });
    EXPECT_EQ(err, "");
    // The form was loaded from the tables and saved back, so the same line must still be there
    // after the round trip.
    EXPECT_NE(TypemapText().find("\tbinary //depot/....gif\n"), std::string::npos);
}

TEST_F(FormModesTest, UpdateWithFormInTriggerTakesTheRewrittenText) {
    TypemapRows({{"binary", "//depot/....gif"}});
    // The trigger edits the form file in place, turning "binary" into "text". The update must read
    // the file again after the trigger, or the old type would be saved.
    FormInTrigger("sed -i 's/binary/text/' \"$1\"\n");
    std::string err = Step([](Rh *h, Error *e) {
        RhSpec spec(h, RSK_TYPEMAP);
        spec.Edit(nullptr, RSM_UPDATE, 0, PB_ADMIN, "", nullptr, nullptr, nullptr, nullptr, 0, e);
    });
    EXPECT_EQ(err, "");
    EXPECT_NE(TypemapText().find("\ttext //depot/....gif\n"), std::string::npos) << TypemapText();
}

TEST_F(FormModesTest, UpdateWithABrokenRewriteFailsWithTheFormType) {
    TypemapRows({{"binary", "//depot/....gif"}});
    // The rewritten type is not a valid one, so the form fails its check after the trigger itself
    // has succeeded.
    FormInTrigger("sed -i 's/binary/nosuchtype/' \"$1\"\n");
    std::string err;
    Step([&](Rh *h, Error *e) {
        RhSpec spec(h, RSK_TYPEMAP);
        spec.Edit(nullptr, RSM_UPDATE, 0, PB_ADMIN, "", nullptr, nullptr, nullptr, nullptr, 0, e);
        // The error is copied and cleared inside the step, so the handler is left without it for
        // the TypemapText call below.
        err = ErrorText(*e);
        e->Clear();
    });
    EXPECT_NE(err.find("nosuchtype"), std::string::npos) << err;
    EXPECT_NE(err.find("Error in typemap specification."), std::string::npos) << err;
    EXPECT_NE(TypemapText().find("\tbinary //depot/....gif\n"), std::string::npos) << "nothing saved";
}

TEST_F(FormModesTest, FlowVariablesTravelAndBindTheToken) {
    Step([](Rh *h, Error *e) {
        StrBufDict flow;
        flow.SetVar("state", "3");
        // The message from the peer names bgtask as its user, so "bob" can only come from the flow
        // variables.
        flow.SetVar("user", "bob");
        flow.SetVar("extra", "x");
        RhSpec spec(h, RSK_TYPEMAP);
        spec.Edit(nullptr, RSM_INPUT, 0, PB_ADMIN, "dm-UpdateTypeMapSpec", nullptr, nullptr, nullptr, &flow, 0, e);
    });
    // Pushes the handler's buffered output to the socket; the peer could otherwise wait for a
    // message that was never sent.
    rh->FlushTransport();
    WireMsg m;
    // Other messages may come before the request for the form and are skipped. The ASSERT ends the
    // test when nothing more arrives in time.
    do ASSERT_TRUE(peer->Receive(&m, 2000));
    while (m.func != "client-InputData");
    ASSERT_NE(m.Get("state"), nullptr);
    EXPECT_EQ(*m.Get("state"), "3");
    EXPECT_EQ(*m.Get("extra"), "x");
    ASSERT_NE(m.Get("func2"), nullptr);

    // Plays the client's reply: the variables of the request go back as they came, except func and
    // state. The caller supplies the state, so it can differ from the one the token was made for.
    auto answer = [&](const char *state) {
        WireVars vars;
        for (const auto &v : m.vars)
            if (v.first != "func" && v.first != "state") vars.push_back(v);
        vars.push_back({"state", state});
        vars.push_back({"data", "TypeMap:\n\tbinary //depot/....gif\n"});
        EXPECT_TRUE(peer->Send("dm-UpdateTypeMapSpec", vars));
        RhFixture::DispatchOne(rh.get(), "dm-UpdateTypeMapSpec", RH(dmUpdateTypeMapSpec));
        std::string out = ErrorText(*rh->HandlerError());
        rh->HandlerError()->Clear();
        return out;
    };
    // Another state is another token.
    EXPECT_NE(answer("4").find("Illegal command usage."), std::string::npos);
    EXPECT_EQ(*m.Get("user"), "bob") << "the flow's user, not the client's";
    // With the original state "3" the same reply is accepted. The refused try with "4" has not
    // used up the token.
    EXPECT_EQ(answer("3"), "");
    EXPECT_NE(TypemapText().find("binary //depot/....gif"), std::string::npos);
}

}   // namespace
