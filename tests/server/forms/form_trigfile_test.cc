// What a form trigger gets in its file: the form text, with a user form's
// new password masked, and what the flow takes back from it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "db/dbarray.h"
#include "dm/dm.h"
#include "dm/forms/dmspec.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "server/forms/rhspecform.h"
#include "tests/server/rh_helper.h"

namespace {

// A manager of the user kind's definition; nothing else is needed here.
class UserKindMgr : public DmSpecMgr {
public:
    // The kind SPK_USER is what the tests rely on: it makes trigger lines for user apply and gives
    // the form its Password field.
    UserKindMgr(Dm *d, Error *e) : DmSpecMgr(d, nullptr, nullptr, SPK_USER, e) {}
    // These overrides only make the class concrete. The tests hand the form text straight to
    // RunFormTrigger, so nothing is loaded, validated or saved.
    SpecData *MakeSpecData(bool, bool, Error *) override { return nullptr; }
    void Load(const StrPtr *, SpecData *, Error *) override {}
    void Validate(SpecData *, Error *) override {}
    int Save(SpecData *, Error *) override { return 0; }
};

// Runs form triggers inside the test process. Each test stores a trigger line through Trigger,
// then builds a UserKindMgr and an RhSpecForm on the same handler and its Dm.
class TriggerFileTest : public ::testing::Test {
protected:
    RhFixture fx;
    std::unique_ptr<WirePeer> peer;
    std::unique_ptr<Rh> rh;
    ScratchDir dir{"q9trigfile"};

    void SetUp() override {
        rh.reset(fx.NewHandler(&peer));
        rh->dm = new Dm(GetTableList(), nullptr, nullptr, nullptr);
    }
    // Stores a trigger table with the single line t1, whose command runs the given script with the
    // form file's path as $1. A later call overwrites the script too.
    void Trigger(int type, const std::string &script, const char *form = "user", int mapflag = 0) {
        std::string path = dir.Write("t.sh", "#!/bin/sh\n" + script);
        // The command names the script by its path rather than passing it to a shell, so it needs
        // the execute bit.
        chmod(path.c_str(), 0755);
        DbArray rows(*GetSchemas().trigger);
        DmrTrigger t;
        t.TRname.Set("t1");
        t.TRdfile.Set(form);
        t.TRmapflag = mapflag;
        t.TRtrigger = type;
        t.TRaction.Set((path + " %formfile%").c_str());
        rows.New(&t);
        Error e;
        rh->dm->PutTriggerTable(rows, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
};

TEST_F(TriggerFileTest, NewPasswordIsMaskedAndKept) {
    // The copy is made before the edit, so seen holds exactly what the trigger was given.
    Trigger(RST_FORM_IN, "cp \"$1\" '" + dir.Path("seen") + "'\nsed -i 's/^FullName:.*/FullName:\tChanged/' \"$1\"\n");
    Error e;
    UserKindMgr mgr(rh->dm, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    RhSpecForm form(rh.get(), &mgr);
    StrBuf text("User:\tu1\n\nFullName:\tOld\n\nPassword:\ts3cret!\n\n");
    StrRef name("u1");
    form.RunFormTrigger(RST_FORM_IN, &name, nullptr, &text, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    std::string seen = dir.Read("seen");
    EXPECT_EQ(seen.find("s3cret"), std::string::npos) << seen;
    // The mask does not reveal the length: the seven characters of s3cret! become six stars.
    EXPECT_NE(seen.find("Password:\t******\n"), std::string::npos) << seen;
    // The trigger left the mask alone, so the real password takes its place again, while the edit
    // of FullName is taken over.
    EXPECT_EQ(std::string(text.Text()), "User:\tu1\n\nFullName:\tChanged\n\nPassword:\ts3cret!\n\n");
}

TEST_F(TriggerFileTest, PasswordTheTriggerChangesIsTheTriggers) {
    // The written value differs from the mask, so it counts as a new password and s3cret must not
    // be put back over it.
    Trigger(RST_FORM_IN, "sed -i 's/^Password:.*/Password:\tother/' \"$1\"\n");
    Error e;
    UserKindMgr mgr(rh->dm, &e);
    RhSpecForm form(rh.get(), &mgr);
    StrBuf text("User:\tu1\n\nPassword:\ts3cret\n\n");
    form.RunFormTrigger(RST_FORM_IN, nullptr, nullptr, &text, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(std::string(text.Text()), "User:\tu1\n\nPassword:\tother\n\n");
}

TEST_F(TriggerFileTest, FailingTriggerReportsItsOutputAndLeavesTheText) {
    Trigger(RST_FORM_SAVE, "echo \"not today\"\nexit 3\n");
    Error e;
    UserKindMgr mgr(rh->dm, &e);
    RhSpecForm form(rh.get(), &mgr);
    StrBuf text("User:\tu1\n\n");
    EXPECT_TRUE(form.HasFormTrigger(RST_FORM_SAVE, &e));
    // The check goes by trigger type: the table's only line is for RST_FORM_SAVE.
    EXPECT_FALSE(form.HasFormTrigger(RST_FORM_IN, &e));
    form.RunFormTrigger(RST_FORM_SAVE, nullptr, nullptr, &text, &e);
    // The script's output becomes the message without the newline that echo added.
    EXPECT_EQ(ErrorText(e), "'t1' validation failed: not today");
    EXPECT_EQ(std::string(text.Text()), "User:\tu1\n\n");
}

// The check before a form's text round trip sees the lines the run
// takes: include lines of the type naming this form kind, nothing else.
TEST_F(TriggerFileTest, FormTriggerCheckAgreesWithTheRun) {
    const struct {
        int type;
        const char *form;
        int mapflag;
        bool defined;
    } cases[] = {
        {RST_FORM_SAVE, "user", 0, true},
        {RST_FORM_SAVE, "user", 1, false},   // exclusion line
        {RST_FORM_SAVE, "user", 2, false},   // any other line kind counts as one too
        {RST_FORM_SAVE, "client", 0, false},
        {RST_FORM_IN, "user", 0, false},
        {21, "user", 0, false},   // a command pattern matching the kind's name
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.form) + " type " + std::to_string(c.type) + " flag " + std::to_string(c.mapflag));
        std::string ran = dir.Path("ran");
        // The path is the same in each case. A marker left by an earlier run would make a trigger
        // that did not run look as if it had.
        unlink(ran.c_str());
        Trigger(c.type, "touch " + ran + "\n", c.form, c.mapflag);
        Error e;
        UserKindMgr mgr(rh->dm, &e);
        RhSpecForm form(rh.get(), &mgr);
        EXPECT_EQ(form.HasFormTrigger(RST_FORM_SAVE, &e), c.defined);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        StrBuf text("User:\tu1\n\n");
        // With no matching line the run does nothing and leaves the error clear, so this one
        // sequence serves both outcomes.
        form.RunFormTrigger(RST_FORM_SAVE, nullptr, nullptr, &text, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        // The marker shows what really ran, so the answer of HasFormTrigger and the run are held
        // to the same expectation.
        EXPECT_EQ(PathExists(ran), c.defined);
    }
}

}   // namespace
