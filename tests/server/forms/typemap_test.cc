// The typemap form through the real q9d: input, output (text and tagged),
// the interactive edit with its retries, callback tokens, the old
// graphical client and the disk-space check.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "db/dbarray.h"
#include "dm/dm.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/form_helper.h"

using namespace kit;

namespace {

// The entries differ in shape: one has a type modifier, the other a leading minus on its path. The
// tagged tests repeat both as literals without the leading tab, and the golden file is compared
// with the form made from this text, so a change here has to be carried to all of them.
const char *const twoLines = "TypeMap:\n\tbinary+F //depot/....zip\n\ttext -//depot/x/...\n";

struct TypemapQ9d : FormServer {};

TEST_F(TypemapQ9d, InputSavesOnceThenNotChanged) {
    c.QueueForm(twoLines);
    RunResult r = c.Run("user-typemap", {}, {"-i"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    const WireMsg *in = r.Find("client-InputData");
    ASSERT_NE(in, nullptr) << r.Describe();
    // The message names the function the client must call back with the form. For noretry only the
    // presence is checked, not a value, and func2 is the token that CallbackTokenIsChecked tampers
    // with.
    EXPECT_EQ(Val(*in, "confirm"), "dm-UpdateTypeMapSpec");
    EXPECT_NE(in->Get("noretry"), nullptr);
    EXPECT_FALSE(Val(*in, "func2").empty());
    EXPECT_TRUE(r.HasMessage("Typemap saved.")) << r.AllText();

    // The identical text goes in again, so the server has to compare it with the stored typemap to
    // give the other message.
    c.QueueForm(twoLines);
    r = c.Run("user-typemap", {}, {"-i"});
    EXPECT_TRUE(r.HasMessage("Typemap not changed.")) << r.AllText();
}

TEST_F(TypemapQ9d, OutputMatchesTheGoldenForm) {
    c.QueueForm(twoLines);
    ASSERT_TRUE(c.Run("user-typemap", {}, {"-i"}).Released());
    RunResult r = c.Run("user-typemap", {}, {"-o"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_EQ(r.forms.size(), 1u) << r.Describe();
    // The form is written to a scratch file because diff works on files. Its exit status is 0 only
    // for identical input, and stderr is folded into the output, so a failure prints either the
    // differing lines or the reason diff could not run.
    std::string got = root.Write("typemap.out", r.forms[0]);
    std::string golden = std::string(Q9_SOURCE_DIR) + "/tests/server/forms/typemap_form.golden";
    std::string out;
    EXPECT_EQ(RunShell("diff '" + golden + "' '" + got + "' 2>&1", &out), 0) << out;
}

TEST_F(TypemapQ9d, TaggedOutputByApiLevel) {
    // This must come before the first Run, as the protocol variables go out once per connection.
    // Level 58 is the lowest that gets one variable per entry: the next test does the same with 57
    // and gets text.
    c.ProtocolVars().push_back({"api", "58"});
    c.QueueForm(twoLines);
    ASSERT_TRUE(c.Run("user-typemap", {}, {"-i"}).Released());

    RunResult r = c.Run("user-typemap", {{"tag", ""}}, {"-o"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    const WireMsg *m = r.Find("client-FstatInfo");
    ASSERT_NE(m, nullptr) << r.Describe();
    EXPECT_EQ(Val(*m, "TypeMap0"), "binary+F //depot/....zip");
    EXPECT_EQ(Val(*m, "TypeMap1"), "text -//depot/x/...");
    EXPECT_NE(m->Get("specFormatted"), nullptr);
    // Get gives null for a variable that is not in the message, so this checks that the separate
    // fields replace the form text and do not merely accompany it.
    EXPECT_EQ(m->Get("data"), nullptr);
}

TEST_F(TypemapQ9d, TaggedOutputBelowApi58IsText) {
    c.ProtocolVars().push_back({"api", "57"});
    c.QueueForm(twoLines);
    ASSERT_TRUE(c.Run("user-typemap", {}, {"-i"}).Released());
    RunResult r = c.Run("user-typemap", {{"tag", ""}}, {"-o"});
    const WireMsg *m = r.Find("client-FstatInfo");
    ASSERT_NE(m, nullptr) << r.Describe();
    EXPECT_NE(Val(*m, "data").find("\tbinary+F //depot/....zip\n"), std::string::npos);
    EXPECT_EQ(m->Get("TypeMap0"), nullptr);

    // The same connection without the tag variable answers with client-OutputData, which shows
    // that the tag picks the message while the api level picks only what is inside it.
    RunResult plain = c.Run("user-typemap", {}, {"-o"});
    EXPECT_NE(plain.Find("client-OutputData"), nullptr) << plain.Describe();
}

TEST_F(TypemapQ9d, DefinitionGoesWithTheFormWhenAskedFor) {
    const char *def = "TypeMap;code:601;type:wlist;words:2;len:64;opt:default;";
    RunResult plain = c.Run("user-typemap", {}, {"-o"});
    ASSERT_NE(plain.Find("client-OutputData"), nullptr) << plain.Describe();
    EXPECT_EQ(plain.Find("client-OutputData")->Get("specdef"), nullptr);

    // The protocol goes once per connection: a client that asks.
    TestClient asks;
    asks.ProtocolVars().push_back({"specstring", ""});
    asks.ProtocolVars().push_back({"api", "60"});
    ASSERT_TRUE(Spawn(asks));
    asks.QueueForm(twoLines);
    // Besides showing the definition on input, this run stores the typemap that the last check on
    // TypeMap0 reads back.
    RunResult in = asks.Run("user-typemap", {}, {"-i"});
    ASSERT_NE(in.Find("client-InputData"), nullptr) << in.Describe();
    EXPECT_EQ(Val(*in.Find("client-InputData"), "specdef"), def);
    RunResult out = asks.Run("user-typemap", {}, {"-o"});
    ASSERT_NE(out.Find("client-OutputData"), nullptr) << out.Describe();
    EXPECT_EQ(Val(*out.Find("client-OutputData"), "specdef"), def);
    // At level 60 the tagged answer carries both the definition and the separate fields, so one
    // does not push out the other.
    RunResult tagged = asks.Run("user-typemap", {{"tag", ""}}, {"-o"});
    ASSERT_NE(tagged.Find("client-FstatInfo"), nullptr) << tagged.Describe();
    EXPECT_EQ(Val(*tagged.Find("client-FstatInfo"), "specdef"), def);
    EXPECT_EQ(Val(*tagged.Find("client-FstatInfo"), "TypeMap0"), "binary+F //depot/....zip");
}

TEST_F(TypemapQ9d, BadEditIsOfferedAgainThenGivenUp) {
    int edits = 0;
    // The counter is captured by reference, so this editor may only be called while the test body
    // is running.
    c.editor = [&](const std::string &form) -> std::optional<std::string> {
        // First the user writes a bad type, then saves it unchanged.
        if (edits++ == 0) return form + "TypeMap:\n\tnosuchtype //depot/...\n";
        // On the second call the form is the rejected text sent back by the server, with the bad
        // line already in it. Returning it untouched is what ends the retries: bad edit, error
        // pause, second edit, no change, giving up.
        return form;
    };
    RunResult r = c.Run("user-typemap");
    ASSERT_TRUE(r.Released()) << r.Describe();
    std::vector<std::string> funcs = r.Funcs();
    auto pause = std::find(funcs.begin(), funcs.end(), "client-ErrorPause");
    ASSERT_NE(pause, funcs.end()) << r.Describe();
    // The count has to be asserted before the second message is looked up, since both pointers are
    // dereferenced below without a null check.
    ASSERT_EQ(r.Count("client-EditData"), 2) << r.Describe();
    const WireMsg *first = r.Find("client-EditData", 0), *second = r.Find("client-EditData", 1);
    EXPECT_EQ(Val(*first, "confirm"), "dm-UpdateTypeMapSpec");
    EXPECT_EQ(Val(*first, "decline"), "dm-AbortCommand");
    // The retry keeps the token of the first round. The compare variable is checked by presence
    // only.
    EXPECT_EQ(Val(*second, "func2"), Val(*first, "func2"));
    EXPECT_NE(second->Get("compare"), nullptr);
    EXPECT_NE(Val(*second, "data").find("nosuchtype"), std::string::npos) << "the user's text comes back";
    EXPECT_NE(Val(*r.Find("client-ErrorPause"), "data").find("Error in typemap specification."), std::string::npos);
    EXPECT_TRUE(r.HasMessage("Specification not corrected -- giving up.")) << r.AllText();

    // Nothing was saved.
    RunResult o = c.Run("user-typemap", {}, {"-o"});
    ASSERT_EQ(o.forms.size(), 1u);
    EXPECT_EQ(o.forms[0].find("nosuchtype"), std::string::npos);
}

TEST_F(TypemapQ9d, BadInputFailsAtOnce) {
    c.QueueForm("TypeMap:\n\tnosuchtype //depot/...\n");
    RunResult r = c.Run("user-typemap", {}, {"-i"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    // The same bad type brings a pause and a second chance in the interactive edit. With -i the
    // run ends with the messages alone, and they name the offending word.
    EXPECT_EQ(r.Count("client-ErrorPause"), 0);
    EXPECT_TRUE(r.HasMessage("Error in typemap specification.")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("nosuchtype")) << r.AllText();
}

TEST_F(TypemapQ9d, ClientOfLevelZeroGetsNoRetry) {
    c.SetLevel(0);
    // This editor adds the bad line on every call, so a server that did retry would show up as a
    // second client-EditData.
    c.editor = [](const std::string &form) -> std::optional<std::string> {
        return form + "TypeMap:\n\tnosuchtype //depot/...\n";
    };
    RunResult r = c.Run("user-typemap");
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(r.Count("client-ErrorPause"), 0) << r.Describe();
    EXPECT_EQ(r.Count("client-EditData"), 1) << r.Describe();
    EXPECT_TRUE(r.HasMessage("Error in typemap specification.")) << r.AllText();
}

TEST_F(TypemapQ9d, DeclinedEditSavesNothing) {
    // An empty optional stands for an edit the user gave up. The run must still end with a
    // release, and the short word "saved" is searched so that any wording of a save would be
    // caught.
    c.editor = [](const std::string &) -> std::optional<std::string> { return std::nullopt; };
    RunResult r = c.Run("user-typemap");
    EXPECT_TRUE(r.Released()) << r.Describe();
    EXPECT_FALSE(r.HasMessage("saved")) << r.AllText();
}

TEST_F(TypemapQ9d, CallbackTokenIsChecked) {
    struct Case {
        const char *what;
        WireVars changed;
    } cases[] = {
        {"wrong token", {{"func2", "0123456789abcdef"}}},
        {"state added", {{"state", "1"}}},
    };
    for (const Case &k : cases) {
        c.SetHandler("client-InputData", [&](TestClient &tc, const WireMsg &m) {
            // Start from the reply a normal client would give, then apply the change of this case,
            // then add a valid form. The reply thus differs from a good one in a single variable:
            // func2 is overwritten in the first case, and state is new in the second.
            WireVars vars = TestClient::Echo(m);
            for (const auto &v : k.changed) TestClient::Put(vars, v.first, v.second);
            TestClient::Put(vars, "data", twoLines);
            return tc.Send(Val(m, "confirm"), vars);
        });
        RunResult r = c.Run("user-typemap", {}, {"-i"});
        EXPECT_TRUE(r.HasMessage("Illegal command usage.")) << k.what << ": " << r.AllText();
        EXPECT_FALSE(r.HasMessage("Typemap saved.")) << k.what;
    }
}

TEST_F(TypemapQ9d, OldGraphicalClientMustUpgrade) {
    c.ProtocolVars().push_back({"sendspec", ""});
    RunResult r = c.Run("user-typemap", {}, {"-o"});
    EXPECT_TRUE(r.HasMessage("Must upgrade past 97.3 q9win for this operation.")) << r.AllText();
}

TEST_F(TypemapQ9d, UsageErrors) {
    // The first element spells out its type so that the element type of the list can be deduced;
    // the bare braces after it are then converted to that type. The cases are two modes at once, a
    // stray argument and an unknown flag.
    for (std::vector<std::string> args : {std::vector<std::string>{"-i", "-o"}, {"extra"}, {"-x"}}) {
        RunResult r = c.Run("user-typemap", {}, args);
        EXPECT_TRUE(r.HasMessage("Usage: typemap [ -i | -o ]")) << r.AllText();
    }
}

struct TypemapDiskQ9d : FormServer {
    // A minimum of a million gigabytes is more than a test disk has free, so the check fails on
    // whatever machine this runs.
    void Configure() override { Config("any", "filesys.Q9ROOT.min", "1000000G"); }
};

TEST_F(TypemapDiskQ9d, EditNeedsRoomOutputDoesNot) {
    RunResult edit = c.Run("user-typemap");
    // The refusal has to come before the form is sent out, so that nobody edits a text that cannot
    // be stored. Showing the form writes nothing and passes under the same setting.
    EXPECT_EQ(edit.Count("client-EditData"), 0) << edit.Describe();
    EXPECT_TRUE(edit.HasMessage("has only")) << edit.AllText();
    RunResult out = c.Run("user-typemap", {}, {"-o"});
    EXPECT_EQ(out.WorstSeverity(), 0) << out.AllText();
    EXPECT_EQ(out.Count("client-OutputData"), 1) << out.Describe();
}

struct TypemapRightsQ9d : FormServer {
    void Configure() override {
        // tester may write, boss is super.
        WithDm([](Dm &dm) {
            DbArray rows(*GetSchemas().protect);
            for (auto [user, perm] : {std::pair{"tester", 31}, std::pair{"boss", 255}}) {
                DmrProtect p;
                p.PRuser.Set(user);
                // Host and path match everything in both rows, so the user name and the permission
                // are all that tells them apart.
                p.PRhost.Set("*");
                p.PRperm = perm;
                p.PRdfile.Set("//...");
                rows.New(&p);
            }
            Error e;
            dm.PutProtectTable(rows, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        });
    }
};

TEST_F(TypemapRightsQ9d, EditingNeedsAdminShowingNeedsList) {
    c.QueueForm(twoLines);
    RunResult r = c.Run("user-typemap", {}, {"-i"});
    EXPECT_TRUE(r.HasMessage("You don't have permission for this operation.")) << r.AllText();
    // Permission is checked before the form is asked for, so the queued text is not requested in
    // this run.
    EXPECT_EQ(r.Count("client-InputData"), 0);
    RunResult o = c.Run("user-typemap", {}, {"-o"});
    EXPECT_EQ(o.WorstSeverity(), 0) << o.AllText();

    c.QueueForm(twoLines);
    // The user is named for this one run only, so no reset is needed afterwards. Both queued forms
    // hold the same text, so it makes no difference which one is sent.
    RunResult boss = c.Run("user-typemap", {{"user", "boss"}}, {"-i"});
    EXPECT_TRUE(boss.HasMessage("Typemap saved.")) << boss.AllText();

    // The triggers form needs super even to be shown.
    RunResult t = c.Run("user-triggers", {}, {"-o"});
    EXPECT_TRUE(t.HasMessage("You don't have permission for this operation.")) << t.AllText();
}

}   // namespace
