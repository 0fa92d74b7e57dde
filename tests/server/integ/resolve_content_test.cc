// The content dialogue's edge cases and the resolve command's options and
// refusals through q9d: what each mode sends, how each confirmation is
// recorded, and that a confirmation this command did not ask for (a forged
// index, a repeated one, one of another argument) records nothing or only
// on its own file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dmc/integ/dmresolve.h"
#include "dmc/integ/msgdmresolve.h"
#include "kit/proxyrole.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "server/integ/msguserresolve.h"
#include "support/charset.h"
#include "tests/server/integ/resolve_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

struct ResolveContent : ResolveServer {
    // rel/f integrated from main/f with an edit on each side.
    void Scheduled(const std::string &theirs = Lines(12, {{3, "theirs3"}}),
                   const std::string &yours = Lines(12, {{9, "yours9"}}),
                   const std::vector<std::string> &addFlags = {}) {
        for (const std::string &f : addFlags) (void)f;
        Branch({{"f", Lines(12)}});
        Edit({{"main/f", theirs}});
        Edit({{"rel/f", yours}});
        Integrate();
    }
    // Rewrites the rows the integration left, before the resolve reads them.
    void Alter(const std::function<void(DmrResolve &, DmrWorking &)> &f) {
        DmrResolve r = ResolveRow("//t-ws/rel/f");
        DmrWorking w;
        for (const DmrWorking &x : Rows<DmrWorking>(TBL_WORKING))
            if (std::string(x.WOcfile.Text()) == "//t-ws/rel/f") w = x;
        f(r, w);
        PutRow(TBL_RESOLVE, &r);
        PutRow(TBL_WORKING, &w);
    }
    DmrWorking Opened(const std::string &cfile) {
        for (const DmrWorking &x : Rows<DmrWorking>(TBL_WORKING))
            if (std::string(x.WOcfile.Text()) == cfile) return x;
        ADD_FAILURE() << "not opened: " << cfile;
        return DmrWorking();
    }
    const WireMsg *Sent(const RunResult &r, const std::string &func, int nth = 0) {
        for (const WireMsg &m : r.sent)
            if (m.func == func && nth-- == 0) return &m;
        return nullptr;
    }
};

// How each automatic answer is recorded, by the row's how before and what
// differs between their revision and the opened file.
TEST_F(ResolveContent, TheRecordedHowFollowsTheTableOfResults) {
    struct Row {
        const char *name;
        std::vector<std::string> flags;
        DmIntegHow howBefore;
        int openedType;          // -1: as integrated
        bool forgeTheirDigest;   // the client reports other bytes than theirs
        DmIntegHow howAfter;
        const char *line;
    };
    const std::vector<Row> table = {
        {"theirs", {"-at"}, HowMergeFrom, -1, false, HowCopyFrom, "copy from"},
        {"theirs of another type", {"-at"}, HowMergeFrom, 0x20000, false, HowMergeFrom, "merge from"},
        {"theirs with other bytes", {"-at"}, HowMergeFrom, -1, true, HowMergeFrom, "merge from"},
        {"yours", {"-ay"}, HowMergeFrom, -1, false, HowMergeFrom, "merge from"},
        {"yours as an edit", {"-ay", "-e"}, HowIgnored, -1, false, HowEditFrom, "edit from"},
        {"yours ignored", {"-ay"}, HowIgnored, -1, false, HowIgnored, "ignored"},
        {"merged on an edit", {"-am"}, HowEditFrom, -1, false, HowEditFrom, "edit from"},
    };
    Scheduled();
    const std::string resolveBefore = Dump(TBL_RESOLVE);
    for (const Row &t : table) {
        SCOPED_TRACE(t.name);
        Alter([&](DmrResolve &r, DmrWorking &w) {
            r.RShow = t.howBefore;
            r.RSstate = (r.RSstate & ~3) | 1;
            if (t.openedType >= 0) w.WOtype = w.WOctype = t.openedType;
        });
        c.SetHandler("client-Ack", [&](TestClient &cl, const WireMsg &m) {
            if (!t.forgeTheirDigest || !m.Get("mergeHow")) return TestClient::DefaultHandler("client-Ack")(cl, m);
            WireVars v = TestClient::Echo(m);
            TestClient::Put(v, "digest", "0123456789ABCDEF0123456789ABCDEF");
            return cl.Send(Val(m, "confirm"), v);
        });
        std::vector<std::string> args = t.flags;
        args.push_back("rel/f");
        RunResult r = c.Run("user-resolve", {}, args);
        Ok(r);
        EXPECT_TRUE(r.HasMessage(std::string("//t-ws/rel/f - ") + t.line + " //depot/main/f")) << r.AllText();
        DmrResolve row = ResolveRow("//t-ws/rel/f");
        EXPECT_EQ(row.RShow, t.howAfter);
        EXPECT_EQ(row.RSstate & 3, 2);
        EXPECT_EQ(row.RSstrev, 0);
    }
    c.SetHandler("client-Ack", TestClient::DefaultHandler("client-Ack"));
    EXPECT_NE(resolveBefore, Dump(TBL_RESOLVE));
}

TEST_F(ResolveContent, WithoutABaseTheMergeIsToldSoAndATwoWayChoiceGetsZeros) {
    Scheduled();
    Alter([](DmrResolve &r, DmrWorking &) { r.RSbrev = 0; });
    for (const auto &[flags, expected] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"-n"}, ""}, {{"-am"}, "t"}, {{"-am", "-dw"}, "wt"}}) {
        if (flags[0] == "-n") continue;
        std::vector<std::string> args = flags;
        args.push_back("rel/f");
        // Declined: the row stays to be resolved again.
        c.SetHandler("client-CloseMerge", [](TestClient &cl, const WireMsg &m) {
            return cl.Send(Val(m, "mergeDecline"), TestClient::Echo(m));
        });
        RunResult r = c.Run("user-resolve", {}, args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        const WireMsg *send = r.Find("client-SendFile");
        ASSERT_NE(send, nullptr) << r.Describe();
        EXPECT_EQ(Val(*send, "diffFlags"), expected);
        EXPECT_TRUE(r.HasMessage("//t-ws/rel/f - resolve skipped.")) << r.AllText();
    }
    c.SetHandler("client-CloseMerge", TestClient::DefaultHandler("client-CloseMerge"));

    // Binary content: a two-way choice, the base's digest all zeros.
    Alter([](DmrResolve &, DmrWorking &w) { w.WOtype = w.WOctype = 0x10000; });
    RunResult r = c.Run("user-resolve", {}, {"-am", "rel/f"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    const WireMsg *open = r.Find("client-OpenMerge2");
    ASSERT_NE(open, nullptr) << r.Describe();
    EXPECT_EQ(Val(*open, "digest"), std::string(32, '0'));
    // Both sides changed: nothing to take without asking.
    EXPECT_TRUE(r.HasMessage("//t-ws/rel/f - resolve skipped.")) << r.AllText();
}

TEST_F(ResolveContent, TheirsOfAKeywordRevisionComesAsTheOpenedTypeGivesIt) {
    Branch({{"f", "$Id$\n" + Lines(4)}});
    Ok(c.Run("user-edit", {}, {"-t", "text+k", "main/f"}));
    Put("main/f", "$Id$\n" + Lines(4, {{2, "theirs2"}}));
    Submit();
    Integrate();
    // The opened file keeps plain text.
    Alter([](DmrResolve &, DmrWorking &w) { w.WOtype = w.WOctype = 0; });
    DmrRev theirs;
    for (const DmrRev &v : Rows<DmrRev>(TBL_REV))
        if (std::string(v.REdfile.Text()) == "//depot/main/f" && v.RErev == 2) theirs = v;
    ASSERT_EQ(theirs.REtype & 0x30, 0x20);
    const std::string archive = root.Path(std::string(theirs.REafile.Text() + 2)) + ",v";
    const std::string co = "co -q -p -ko -r" + std::string(theirs.REarev.Text()) + " " + archive;
    const std::string text = ShellOutput(co);
    ASSERT_NE(text.find("$Id$"), std::string::npos) << archive;
    std::string digest = ShellOutput(co + " | openssl dgst -md5 | sed 's/.*= //' | tr a-f A-F | tr -d '\\n'");

    RunResult r = c.Run("user-resolve", {}, {"-at", "-Ac", "rel/f"});
    Ok(r);
    const WireMsg *ack = r.Find("client-Ack");
    ASSERT_NE(ack, nullptr) << r.Describe();
    EXPECT_EQ(Val(*ack, "digest"), digest);
    EXPECT_NE(ack->Get("workRec"), nullptr);
    EXPECT_EQ(ws.Read("rel/f"), text);
}

TEST_F(ResolveContent, TheirsForAFileOpenedForEditIsWrittenWritable) {
    Branch({{"f", Lines(12)}});
    Edit({{"main/f", Lines(12, {{3, "theirs3"}})}});
    Ok(c.Run("user-edit", {}, {"rel/f"}));
    Integrate();
    RunResult r = c.Run("user-resolve", {}, {"-at", "rel/f"});
    Ok(r);
    const WireMsg *ack = r.Find("client-Ack");
    ASSERT_NE(ack, nullptr) << r.Describe();
    EXPECT_EQ(ack->Get("workRec"), nullptr);
    const WireMsg *open = r.Find("client-OpenFile");
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(Val(*open, "perms"), "rw");
    struct stat st;
    ASSERT_EQ(stat(ws.Path("rel/f").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IWUSR);
    EXPECT_EQ(ws.Read("rel/f"), Lines(12, {{3, "theirs3"}}));
}

TEST_F(ResolveContent, BehindAProxyTheirsIsDeliveredByTheProxy) {
    kit::TestClient pc;
    ASSERT_TRUE(Spawn(pc));
    kit::ProxyRole proxy(pc);
    pc.SetWorkspace(ws.Dir());
    pc.SetVar("client", "t-ws");
    Scheduled();
    RunResult r = pc.Run("user-resolve", {}, {"-at", "rel/f"});
    Ok(r);
    ASSERT_EQ(proxy.deliveries.size(), 1u) << r.Describe();
    EXPECT_EQ(Val(proxy.deliveries[0], "confirm"), "dm-ResolvedFile");
    EXPECT_EQ(ws.Read("rel/f"), Lines(12, {{3, "theirs3"}}));
    EXPECT_EQ(ResolveRow("//t-ws/rel/f").RShow, 4);
}

// The base and opened revisions a merge's client sends back name archives
// the server reads: one the user may not read is not merged, whatever row
// the client puts there.
TEST_F(ResolveContent, AnEchoedRevisionTheUserMayNotReadIsNotMerged) {
    Put("secret/s", "SECRET\n");
    Ok(c.Run("user-add", {}, {"secret/s"}));
    Submit();
    Scheduled();
    std::string secret;
    for (const DmrRev &rev : Rows<DmrRev>(TBL_REV))
        if (std::string(rev.REdfile.Text()) == "//depot/secret/s") {
            StrBuf packed;
            GetSchemas().rev->Pack(&rev, packed);
            secret.assign(packed.Text(), (size_t)packed.Length());
        }
    ASSERT_FALSE(secret.empty());
    c.QueueForm("Protections:\n\tsuper user tester * //...\n\tsuper user tester * -//depot/secret/...\n");
    Ok(c.Run("user-protect", {}, {"-i"}));
    for (const char *row : {"baseDepotRec", "yourDepotRec"}) {
        SCOPED_TRACE(row);
        c.SetHandler("client-SendFile", [&](TestClient &cl, const WireMsg &m) {
            WireMsg forged = m;
            bool put = false;
            for (auto &[name, value] : forged.vars)
                if (name == row) value = secret, put = true;
            if (!put) forged.vars.emplace_back(row, secret);
            if (std::string(row) == "yourDepotRec") forged.vars.emplace_back("status", "same");
            return TestClient::DefaultHandler("client-SendFile")(cl, forged);
        });
        RunResult r = c.Run("user-resolve", {}, {"-am", "rel/f"});
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(r.HasMessage("Revision record for //depot/secret/s does not match the server's revision."))
            << r.Describe();
        EXPECT_EQ(r.Count("client-OpenMerge3"), 0) << r.Describe();
        EXPECT_EQ(r.AllText().find("SECRET"), std::string::npos) << r.AllText();
        EXPECT_NE(ResolveRow("//t-ws/rel/f").RSstate & 1, 0) << "the resolve stays pending";
    }
    c.SetHandler("client-SendFile", TestClient::DefaultHandler("client-SendFile"));
}

TEST_F(ResolveContent, OptionsAndRefusals) {
    Scheduled();
    const std::string before = Dump(TBL_RESOLVE) + Dump(TBL_WORKING);
    struct Case {
        std::vector<std::string> args;
        int level;
        const char *message;
    };
    const std::vector<Case> table = {
        {{"-as", "rel/f"}, 1, "Your client doesn't support the -as flag."},
        {{"-v", "rel/f"}, 2, "Your client doesn't support the -v flag."},
        {{"-ax", "rel/f"}, 83, "Usage: resolve"},
        {{"-Ax", "rel/f"}, 83, "Usage: resolve"},
        {{"-d", "w;rm -rf /", "rel/f"}, 83, "Usage: resolve"},
        {{"-d", "$(touch x)", "rel/f"}, 83, "Usage: resolve"},
        {{"-n", "rel/f"}, 83, "rel/f - merging //depot/main/f#2"},
        {{"-am", "rel/nothing"}, 83, "rel/nothing - no file(s) to resolve."},
    };
    for (const Case &k : table) {
        SCOPED_TRACE(k.args[0]);
        kit::TestClient tc;
        ASSERT_TRUE(Spawn(tc));
        tc.SetLevel(k.level);
        tc.SetWorkspace(ws.Dir());
        tc.SetVar("client", "t-ws");
        RunResult r = tc.Run("user-resolve", {}, k.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(r.HasMessage(k.message)) << r.AllText();
        EXPECT_EQ(r.Count("client-SendFile"), 0);
        EXPECT_EQ(Dump(TBL_RESOLVE) + Dump(TBL_WORKING), before);
    }
    RunResult r = c.Run("dm-ResolvedFile", {{"confirm2", "server-ResolvedNothing"}, {"index", "0"}});
    EXPECT_TRUE(r.HasMessage("Internal function 'server-ResolvedNothing' unregistered!")) << r.Describe();
}

// Confirmations the command did not ask for: an index of no row, the
// index of another offered row, the same confirmation twice.
TEST_F(ResolveContent, AConfirmationNotAskedForRecordsNothing) {
    Branch({{"f", Lines(12)}, {"g", Lines(12)}});
    Edit({{"main/f", Lines(12, {{3, "t3"}})}, {"main/g", Lines(12, {{4, "t4"}})}});
    Integrate();
    const std::string before = Dump(TBL_RESOLVE) + Dump(TBL_WORKING);
    struct Forgery {
        const char *name;
        std::function<std::string(int)> index;
        const char *message;
    };
    const std::vector<Forgery> table = {
        {"no such row", [](int) { return std::string("99"); }, "No such key '99'."},
        {"the other row", [](int i) { return std::to_string(1 - i); }, "was not asked for"},
        {"not a number", [](int) { return std::string("0x"); }, "was not asked for"},
    };
    for (const Forgery &f : table) {
        SCOPED_TRACE(f.name);
        c.SetHandler("client-Ack", [&](TestClient &cl, const WireMsg &m) {
            WireVars v = TestClient::Echo(m);
            TestClient::Put(v, "index", f.index(std::stoi(Val(m, "index"))));
            return cl.Send(Val(m, "confirm"), v);
        });
        RunResult r = c.Run("user-resolve", {}, {"-ay", "//t-ws/rel/..."});
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(r.HasMessage(f.message)) << r.AllText();
        EXPECT_EQ(Dump(TBL_RESOLVE) + Dump(TBL_WORKING), before);
    }
    // Twice: the first is recorded, the second is refused.
    c.SetHandler("client-Ack", [](TestClient &cl, const WireMsg &m) {
        return cl.Send(Val(m, "confirm"), TestClient::Echo(m)) && cl.Send(Val(m, "confirm"), TestClient::Echo(m));
    });
    RunResult r = c.Run("user-resolve", {}, {"-ay", "rel/f"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("was not asked for")) << r.AllText();
    EXPECT_EQ(ResolveRow("//t-ws/rel/f").RSstate & 3, 2);
    EXPECT_EQ(ResolveRow("//t-ws/rel/g").RSstate & 3, 1);
}

// The client holds the first argument's confirmation back until the second
// argument is offered: each still lands on its own file.
TEST_F(ResolveContent, ALateConfirmationReachesItsOwnArgument) {
    Branch({{"f", Lines(12)}, {"g", Lines(12)}});
    Edit({{"main/f", Lines(12, {{3, "f3"}})}, {"main/g", Lines(12, {{4, "g4"}})}});
    Edit({{"rel/f", Lines(12, {{9, "f9"}})}, {"rel/g", Lines(12, {{10, "g10"}})}});
    Integrate();
    std::vector<WireMsg> held;
    int announced = 0;
    c.SetHandler("client-CloseMerge", [&](TestClient &cl, const WireMsg &m) {
        if (announced >= 2) return TestClient::DefaultHandler("client-CloseMerge")(cl, m);
        held.push_back(m);
        return true;
    });
    c.SetHandler("client-SendFile", [&](TestClient &cl, const WireMsg &m) {
        if (announced++ == 1)
            for (const WireMsg &h : held)
                if (!TestClient::DefaultHandler("client-CloseMerge")(cl, h)) return false;
        return TestClient::DefaultHandler("client-SendFile")(cl, m);
    });
    RunResult r = c.Run("user-resolve", {}, {"-am", "rel/f", "rel/g"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(announced, 2);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(ws.Read("rel/f"), Lines(12, {{3, "f3"}, {9, "f9"}}));
    EXPECT_EQ(ws.Read("rel/g"), Lines(12, {{4, "g4"}, {10, "g10"}}));
    for (const char *f : {"//t-ws/rel/f", "//t-ws/rel/g"}) {
        EXPECT_EQ(ResolveRow(f).RSstate & 3, 2) << f;
        EXPECT_EQ(ResolveRow(f).RShow, 0) << f;
    }
    EXPECT_TRUE(r.HasMessage("//t-ws/rel/f - merge from //depot/main/f")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//t-ws/rel/g - merge from //depot/main/g")) << r.AllText();
}

TEST_F(ResolveContent, ReresolveOffersACopyAgainAndResolvedListsIt) {
    Scheduled();
    Ok(c.Run("user-resolve", {}, {"-at", "rel/f"}));
    RunResult r = c.Run("user-resolved", {}, {"rel/f"});
    EXPECT_TRUE(r.HasMessage(ws.Path("rel/f") + " - copy from //depot/main/f#2")) << r.AllText();
    r = c.Run("user-resolve", {}, {"-am", "rel/f"});
    EXPECT_TRUE(r.HasMessage("no file(s) to resolve.")) << r.AllText();
    r = c.Run("user-reresolve", {}, {"-ay", "rel/f"});
    Ok(r);
    EXPECT_TRUE(r.HasMessage("//t-ws/rel/f - copy from //depot/main/f")) << r.AllText();
    EXPECT_EQ(r.Count("client-Ack"), 1);
    r = c.Run("user-resolved", {}, {"rel/nothing"});
    EXPECT_TRUE(r.HasMessage("no file(s) resolved.")) << r.AllText();
}

// A filetype resolve on the content's row comes first, its type from
// the server's own description of the row whatever texts the client
// returns.
TEST_F(ResolveContent, AFiletypeResolveComesBeforeTheContentAndTakesTheServersType) {
    Branch({{"f", Lines(12)}});
    Ok(c.Run("user-edit", {}, {"-t", "text+x", "main/f"}));
    Put("main/f", Lines(12, {{3, "theirs3"}}));
    Submit();
    Integrate();
    Alter([](DmrResolve &r, DmrWorking &w) {
        r.RSstate |= 0x4;
        w.WOtype = w.WOctype = 0;
    });
    const std::string typeBefore = Dump(TBL_WORKING);
    // Yours: the type stays, "ignored" is reported.
    RunResult r = c.Run("user-resolve", {}, {"-ay", "-At", "rel/f"});
    Ok(r);
    EXPECT_TRUE(r.HasMessage("//t-ws/rel/f - ignored //depot/main/f")) << r.AllText();
    EXPECT_EQ(Dump(TBL_WORKING), typeBefore);
    EXPECT_EQ(ResolveRow("//t-ws/rel/f").RSstate & 0xc, 0x8);

    Alter([](DmrResolve &rr, DmrWorking &) { rr.RSstate = (rr.RSstate & ~0xc) | 0x4; });
    c.SetHandler("client-Ack", [](TestClient &cl, const WireMsg &m) {
        WireVars v = TestClient::Echo(m);
        // A client that edits the offered texts changes nothing.
        if (m.Get("rActionTheirs")) TestClient::Put(v, "rActionTheirs", "binary+w");
        return cl.Send(Val(m, "confirm"), v);
    });
    r = c.Run("user-resolve", {}, {"-at", "rel/f"});
    c.SetHandler("client-Ack", TestClient::DefaultHandler("client-Ack"));
    Ok(r);
    std::vector<std::string> steps;
    for (const WireMsg &m : r.sent)
        if (m.func == "dm-ResolvedFile") steps.push_back(Val(m, "confirm2"));
    EXPECT_EQ(steps, (std::vector<std::string>{"server-ResolvedFiletype", "server-ResolvedContent"}));
    EXPECT_TRUE(r.HasMessage("//depot/rel/f#1 - reopened; type text+x")) << r.AllText();
    const DmrWorking w = Opened("//t-ws/rel/f");
    EXPECT_EQ(w.WOtype & 0x010f0000, 0x20000);
    EXPECT_EQ(ResolveRow("//t-ws/rel/f").RSstate & 0xf, 0xa);
    // The content followed the new type: theirs is copied.
    EXPECT_EQ(ResolveRow("//t-ws/rel/f").RShow, 4);
    EXPECT_EQ(ws.Read("rel/f"), Lines(12, {{3, "theirs3"}}));
}

// Branch, filetype and content pending on one row are asked in that
// order, each its own prompt.
TEST_F(ResolveContent, OneRowAsksBranchThenFiletypeThenContent) {
    Branch({{"f", Lines(12)}});
    Ok(c.Run("user-edit", {}, {"-t", "text+x", "main/f"}));
    Put("main/f", Lines(12, {{3, "theirs3"}}));
    Submit();
    Edit({{"rel/f", Lines(12, {{9, "yours9"}})}});
    Integrate();
    Alter([](DmrResolve &r, DmrWorking &w) {
        r.RSstate |= 0x10 | 0x4;
        w.WOtype = w.WOctype = 0;
    });
    for (const char *answer : {"ay", "ay"}) c.QueueAnswer(answer);
    RunResult r = c.Run("user-resolve", {}, {"rel/f"});
    Ok(r);
    // The action texts come marshalled: the title is found in them.
    std::vector<std::string> asked;
    for (const WireMsg &m : r.received) {
        const std::string title = Val(m, "rActionType");
        if (m.func == "client-ActionResolve")
            asked.push_back(title.find("Branch resolve") != std::string::npos     ? "branch"
                            : title.find("Filetype resolve") != std::string::npos ? "filetype"
                                                                                  : title);
        else if (m.func == "client-OpenMerge3") asked.push_back("content");
    }
    EXPECT_EQ(asked, (std::vector<std::string>{"branch", "filetype", "content"})) << r.Describe();
    std::vector<std::string> confirmed;
    for (const WireMsg &m : r.sent)
        if (m.func == "dm-ResolvedFile") confirmed.push_back(Val(m, "confirm2"));
    EXPECT_EQ(confirmed, (std::vector<std::string>{"server-ResolvedBranch", "server-ResolvedFiletype"}))
        << r.Describe();
    // The merge the client could not decide on its own is skipped: only
    // the content is left pending.
    EXPECT_TRUE(r.HasMessage("//t-ws/rel/f - resolve skipped.")) << r.AllText();
    EXPECT_EQ(ResolveRow("//t-ws/rel/f").RSstate & ResolveKind::AllPending, 1);
}

// An interactive filetype resolve needs a newer client; the kind stays
// pending. -N previews without confirming anything.
TEST_F(ResolveContent, InteractiveActionResolvesNeedANewClient) {
    Scheduled();
    Alter([](DmrResolve &r, DmrWorking &) { r.RSstate |= 0x4; });
    kit::TestClient old;
    ASSERT_TRUE(Spawn(old));
    old.ProtocolVars().push_back({"api", "68"});
    old.SetWorkspace(ws.Dir());
    old.SetVar("client", "t-ws");
    RunResult r = old.Run("user-resolve", {}, {"-At", "rel/f"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("upgrade to a 2011.1 or later client to perform an interactive filetype resolve"))
        << r.AllText();
    EXPECT_EQ(ResolveRow("//t-ws/rel/f").RSstate & 0xc, 0x4);
    const std::string before = Dump(TBL_RESOLVE) + Dump(TBL_WORKING);
    r = c.Run("user-resolve", {}, {"-N", "rel/f"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    const WireMsg *preview = r.Find("client-ActionResolve");
    ASSERT_NE(preview, nullptr) << r.Describe();
    EXPECT_NE(preview->Get("preview"), nullptr);
    EXPECT_EQ(preview->Get("confirm"), nullptr);
    EXPECT_EQ(Dump(TBL_RESOLVE) + Dump(TBL_WORKING), before);
}

// The marshalled texts of an action prompt (four-byte little-endian
// counts and lengths): each message's "lfmt" argument, "" when it has none.
std::vector<std::string> Translations(const std::string &blob) {
    size_t at = 0;
    bool ok = true;
    auto word = [&]() -> uint32_t {
        if (at + 4 > blob.size()) return ok = false, 0;
        uint32_t v = 0;
        for (int i = 3; i >= 0; i--) v = v << 8 | (unsigned char)blob[at + i];
        at += 4;
        return v;
    };
    auto text = [&]() -> std::string {
        const uint32_t n = word();
        if (!ok || at + n > blob.size()) return ok = false, std::string();
        at += n;
        return blob.substr(at - n, n);
    };
    word(), word();
    const uint32_t count = word();
    for (uint32_t i = 0; ok && i < count; i++) word(), text();
    std::vector<std::string> out;
    for (uint32_t i = 0; ok && i < count; i++) {
        std::string lfmt;
        for (uint32_t n = word(), a = 0; ok && a < n; a++) {
            const std::string name = text(), value = text();
            if (name == "lfmt" + std::to_string(i)) lfmt = value;
        }
        out.push_back(lfmt);
    }
    EXPECT_TRUE(ok && at == blob.size()) << "a marshalled error of " << blob.size() << " bytes";
    return out;
}

// The texts of an action prompt come with the client's translations of
// them; a client that names no language gets the texts alone.
TEST_F(ResolveContent, ActionPromptTextsCarryTheClientsTranslations) {
    Scheduled();
    Alter([](DmrResolve &r, DmrWorking &) { r.RSstate |= 0x4; });
    for (const auto &[id, text] : std::vector<std::pair<const ErrorId *, const char *>>{
             {&MsgUserResolve::OptAuto, "ac"}, {&MsgDmResolve::TitleFiletype, "Type de fichier"}}) {
        DmrMessage m;
        m.MSlang.Set("fr");
        m.MSid = (int)id->code;
        m.MSmsg.Set(text);
        PutRow(TBL_MESSAGE, &m);
    }
    const std::string before = Dump(TBL_RESOLVE) + Dump(TBL_WORKING);
    for (const char *language : {"fr", ""}) {
        SCOPED_TRACE(language);
        WireVars vars;
        if (*language) vars.push_back({"language", language});
        RunResult r = c.Run("user-resolve", vars, {"-N", "rel/f"});
        ASSERT_TRUE(r.Released()) << r.Describe();
        const WireMsg *prompt = r.Find("client-ActionResolve");
        ASSERT_NE(prompt, nullptr) << r.Describe();
        const bool fr = *language;
        EXPECT_EQ(Translations(Val(*prompt, "rOptAuto")), std::vector<std::string>{fr ? "ac" : ""});
        EXPECT_EQ(Translations(Val(*prompt, "rActionType")), std::vector<std::string>{fr ? "Type de fichier" : ""});
        // Messages without a row here go as they are.
        EXPECT_EQ(Translations(Val(*prompt, "rOptSkip")), std::vector<std::string>{""});
    }
    EXPECT_EQ(Dump(TBL_RESOLVE) + Dump(TBL_WORKING), before);
}

// Their character set out of the known range becomes 0; between two
// non-unicode types nothing is converted in the workspace.
TEST_F(ResolveContent, ACharsetOutOfRangeBecomesNone) {
    Scheduled();
    Alter([](DmrResolve &r, DmrWorking &w) {
        r.RSstate |= 0x1000;
        w.WOstatus = (w.WOstatus & ~(0x7f << 24)) | (3 << 24);
    });
    for (DmrRev v : Rows<DmrRev>(TBL_REV))
        if (std::string(v.REdfile.Text()) == "//depot/main/f" && v.RErev == 2) {
            v.REalazy = (v.REalazy & ~(0x7f << 24)) | (120 << 24);
            PutRow(TBL_REV, &v);
        }
    RunResult r = c.Run("user-resolve", {}, {"-at", "-AQ", "rel/f"});
    Ok(r);
    EXPECT_TRUE(r.HasMessage("//depot/rel/f#2 - reopened; charset " + std::string(CharSetApi::Name(0)))) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//t-ws/rel/f - copy from //depot/main/f")) << r.AllText();
    EXPECT_EQ(r.Count("client-ConvertFile"), 0);
    EXPECT_EQ((Opened("//t-ws/rel/f").WOstatus >> 24) & 0x7f, 0);
    EXPECT_EQ(ResolveRow("//t-ws/rel/f").RSstate & 0x3003, 0x2001);
}

// On a unicode server the workspace file of a unicode kind is converted
// to their character set; a client older than the conversion gets none.
struct ResolveUnicode : ResolveContent {
    void Configure() override {
        const std::string out = ShellOutput(kit::DefaultServerProgram() + " -r " + root.Dir() + " -xi 2>&1");
        ASSERT_NE(out.find("Server switched to Unicode mode."), std::string::npos) << out;
        Config("any", "server.filecharset", "1");
    }
    void SetUp() override {
        c.SetVar("unicode", "");
        c.SetVar("charset", "1");
        ResolveContent::SetUp();
    }
    // rel/f and their revision both of the unicode type, each in its own
    // character set.
    void Unicode(int openedCharset, int theirCharset) {
        Error e;
        int unicode = 0;
        DmvFileType::Parse(unicode, StrRef("unicode"), &e);
        Alter([&](DmrResolve &r, DmrWorking &w) {
            r.RSstate |= 0x1000;
            w.WOtype = w.WOctype = unicode;
            w.WOstatus = (w.WOstatus & ~(0x7f << 24)) | (openedCharset << 24);
        });
        for (DmrRev v : Rows<DmrRev>(TBL_REV))
            if (std::string(v.REdfile.Text()) == "//depot/main/f" && v.RErev == 2) {
                v.REtype = unicode;
                v.REalazy = (v.REalazy & ~(0x7f << 24)) | (theirCharset << 24);
                PutRow(TBL_REV, &v);
            }
    }
};

TEST_F(ResolveUnicode, TheirCharsetConvertsTheWorkspaceFile) {
    Scheduled();
    Unicode(1, 2);
    const std::string text =
        "Gr\xc3\xbc\xc3\x9f"
        "e\n";
    chmod(ws.Path("rel/f").c_str(), 0644);
    ws.Write("rel/f", text);
    RunResult r = c.Run("user-resolve", {}, {"-at", "-AQ", "rel/f"});
    Ok(r);
    EXPECT_TRUE(r.HasMessage("//depot/rel/f#2 - reopened; charset iso8859-1")) << r.AllText();
    ASSERT_EQ(r.Count("client-ConvertFile"), 1) << r.Describe();
    const WireMsg *convert = r.Find("client-ConvertFile");
    EXPECT_EQ(Val(*convert, "path"), ws.Path("rel/f"));
    EXPECT_EQ(Val(*convert, "charset1"), "utf8");
    EXPECT_EQ(Val(*convert, "charset2"), "iso8859-1");
    EXPECT_TRUE(r.clientErrors.empty()) << r.Describe();
    EXPECT_EQ((Opened("//t-ws/rel/f").WOstatus >> 24) & 0x7f, 2);
    EXPECT_EQ(ws.Read("rel/f"), ShellOutput("printf '%s' '" + text + "' | iconv -f UTF-8 -t ISO-8859-1"));

    // A client before the conversion message: the set changes, the file
    // is left as it is.
    Unicode(1, 2);
    Alter([](DmrResolve &rr, DmrWorking &) { rr.RSstate = (rr.RSstate & ~0x3000) | 0x1000; });
    kit::TestClient old;
    ASSERT_TRUE(Spawn(old));
    old.SetLevel(75);
    old.SetWorkspace(ws.Dir());
    old.SetVar("client", "t-ws");
    old.SetVar("unicode", "");
    old.SetVar("charset", "1");
    r = old.Run("user-resolve", {}, {"-at", "-AQ", "rel/f"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/rel/f#2 - reopened; charset iso8859-1")) << r.AllText();
    EXPECT_EQ(r.Count("client-ConvertFile"), 0) << r.Describe();
}

// A delete resolve on a file opened for move/add is refused before the
// workspace is touched: theirs sends nothing and records nothing; yours
// is still recorded.
TEST_F(ResolveContent, AMovedFileIsNotDeletedByADeleteResolve) {
    Scheduled();
    Alter([](DmrResolve &r, DmrWorking &w) {
        r.RSstate |= 0x40;
        w.WOaction = ActMoveAdd;
    });
    const std::string before = Dump(TBL_WORKING) + Dump(TBL_RESOLVE);
    const std::string bytes = ws.Read("rel/f");
    RunResult r = c.Run("user-resolve", {}, {"-at", "-Ad", "rel/f"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//t-ws/rel/f - can't delete moved file; must undo move first")) << r.AllText();
    EXPECT_EQ(r.Count("client-DeleteFile"), 0);
    EXPECT_EQ(Dump(TBL_WORKING) + Dump(TBL_RESOLVE), before);
    EXPECT_EQ(ws.Read("rel/f"), bytes);

    r = c.Run("user-resolve", {}, {"-ay", "-Ad", "rel/f"});
    Ok(r);
    EXPECT_EQ(ResolveRow("//t-ws/rel/f").RSstate & 0xc0, 0x80);
    EXPECT_EQ(Opened("//t-ws/rel/f").WOaction, ActMoveAdd);
}

// Attribute resolves. Main gives every file the propagating "a=1"; on rel
// some files hold a propagating attribute of their own. Theirs takes
// their set, yours keeps the opened file's, merge adds what only their
// side changed; a merge the server would not offer is refused.
struct ResolveAttributes : ResolveContent {
    std::map<std::string, std::string> OpenedAttrs(const std::string &cfile) {
        std::map<std::string, std::string> out;
        const int set = Opened(cfile).WOtraitlot;
        if (!set) return out;
        for (const DmrTraits &t : Rows<DmrTraits>(TBL_TRAITS))
            if (t.TTtraitlot == set && t.TTtype != 0) out[t.TTname.Text()] = t.TTvalue.Text();
        return out;
    }
    std::string Traits() {
        std::string out;
        for (const DmrTraits &t : Rows<DmrTraits>(TBL_TRAITS))
            out += std::to_string(t.TTtraitlot) + " " + t.TTname.Text() + " " + std::to_string(t.TTtype) + " " +
                   t.TTvalue.Text() + "\n";
        return out;
    }
    void SetAttr(const std::string &file, const std::string &name, const std::string &value) {
        Ok(c.Run("user-edit", {}, {file}));
        Ok(c.Run("user-attribute", {}, {"-p", "-n", name, "-v", value, file}));
        Submit();
    }
};

TEST_F(ResolveAttributes, EachAnswerSetsTheOpenedFilesAttributes) {
    using Attrs = std::map<std::string, std::string>;
    struct Case {
        const char *file, *yourValue, *flag;
        Attrs want;
        const char *how;
    } cases[] = {
        {"f0", nullptr, "-at", {{"a", "1"}}, "copy from"},  {"f1", nullptr, "-ay", {}, "ignored"},
        {"f2", nullptr, "-am", {{"a", "1"}}, "merge from"}, {"f3", "2", "-at", {{"a", "1"}}, "copy from"},
        {"f4", "2", "-ay", {{"b", "2"}}, "ignored"},        {"f5", "2", "-am", {{"a", "1"}, {"b", "2"}}, "merge from"},
    };
    std::vector<std::pair<std::string, std::string>> files;
    for (const Case &k : cases) files.push_back({k.file, Lines(4)});
    Branch(files);
    for (const Case &k : cases) {
        Ok(c.Run("user-edit", {}, {std::string("main/") + k.file}));
        Ok(c.Run("user-attribute", {}, {"-p", "-n", "a", "-v", "1", std::string("main/") + k.file}));
    }
    Submit();
    for (const Case &k : cases)
        if (k.yourValue) {
            Ok(c.Run("user-edit", {}, {std::string("rel/") + k.file}));
            Ok(c.Run("user-attribute", {}, {"-p", "-n", "b", "-v", k.yourValue, std::string("rel/") + k.file}));
        }
    // Integrated into the files opened for edit: they keep their own set.
    Integrate();
    for (const Case &k : cases) {
        const std::string target = std::string("//t-ws/rel/") + k.file;
        SCOPED_TRACE(target + " " + k.flag);
        ASSERT_EQ(ResolveRow(target).RSstate & 0xc00, 0x400);
        RunResult r = c.Run("user-resolve", {}, {k.flag, "-Aa", std::string("rel/") + k.file});
        Ok(r);
        EXPECT_TRUE(r.HasMessage(target + " - " + k.how + " //depot/main/" + k.file)) << r.AllText();
        EXPECT_EQ(OpenedAttrs(target), k.want);
        EXPECT_EQ(ResolveRow(target).RSstate & 0xc00, 0x800);
        // The content kind is left as it was.
        EXPECT_EQ(ResolveRow(target).RSstate & 0x3, 0x1);
    }
}

TEST_F(ResolveAttributes, AMergeNotOfferedIsRefused) {
    Branch({{"f", Lines(4)}});
    SetAttr("main/f", "a", "1");
    // Both sides set "a": a conflict, no merge to offer.
    Ok(c.Run("user-edit", {}, {"rel/f"}));
    Ok(c.Run("user-attribute", {}, {"-p", "-n", "a", "-v", "2", "rel/f"}));
    Integrate();
    c.SetHandler("client-Ack", [](TestClient &cl, const WireMsg &m) {
        WireVars v = TestClient::Echo(m);
        if (m.Get("rUserResult")) TestClient::Put(v, "rUserResult", "rOptMerge");
        return cl.Send(Val(m, "confirm"), v);
    });
    const std::string before = Dump(TBL_WORKING) + Dump(TBL_RESOLVE) + Traits();
    RunResult r = c.Run("user-resolve", {}, {"-at", "-Aa", "rel/f"});
    c.SetHandler("client-Ack", TestClient::DefaultHandler("client-Ack"));
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("was not asked for by this command")) << r.AllText();
    EXPECT_EQ(Dump(TBL_WORKING) + Dump(TBL_RESOLVE) + Traits(), before);
}

}   // namespace
