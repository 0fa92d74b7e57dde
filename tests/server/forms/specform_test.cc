// The spec and jobspec commands through the real q9d: the definition form,
// the built-in field rules, the per-field value and preset lines, and what a
// saved job definition does to new job forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dm/dm.h"
#include "kit/errortext.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/form_helper.h"

using namespace kit;

namespace {

// Drives the spec and jobspec commands through the fixture's client c by passing form text back
// and forth. Output fetches a form with -o, a test changes its text with Replace, and Input sends
// it back with -i. StoredRows then looks in the table itself, so a test can tell a refused or
// empty save from one that wrote something.
struct SpecQ9d : FormServer {
    // Puts -o in front of the arguments, so {"stream"} runs as "-o stream". A run that gives no
    // form marks the test failed and returns an empty string, which makes the caller's text
    // searches fail instead of reading past the end of forms.
    std::string Output(const std::string &func, std::vector<std::string> args = {}) {
        args.insert(args.begin(), "-o");
        RunResult r = c.Run(func, {}, args);
        EXPECT_EQ(r.forms.size(), 1u) << r.Describe();
        return r.forms.empty() ? std::string() : r.forms[0];
    }
    RunResult Input(const std::string &func, const std::string &form, std::vector<std::string> args = {}) {
        // The form has to be waiting in the client before the command runs, because the server
        // asks for it in the middle of the run.
        c.QueueForm(form);
        args.insert(args.begin(), "-i");
        return c.Run(func, {}, args);
    }
    // The stored definition rows of a key.
    int StoredRows(const char *key) {
        // Counts by key, so 0 means that the kind has no definition of its own stored and is shown
        // with the built-in one.
        int n = 0;
        for (const DmrBodText &r : Rows<DmrBodText>(TBL_BODTEXT))
            if (r.BTkey == StrRef(key)) n++;
        return n;
    }
    // Changes the first match and leaves the others. A missing text fails the test here and prints
    // the form, so a changed built-in definition shows up as such and not as a puzzling answer
    // from the server later on.
    static std::string Replace(std::string s, const std::string &from, const std::string &to) {
        size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from << " in\n" << s;
        if (at != std::string::npos) s.replace(at, from.size(), to);
        return s;
    }
};

TEST_F(SpecQ9d, JobspecShowsTheJobDefinition) {
    std::string form = Output("user-jobspec");
    // The newlines and tabs in the patterns are part of the check: "Fields:\n\t101" also proves
    // that 101 is the first line under its heading.
    for (const char *p : {"# A Varnholt Spec Specification.", "Fields:\n\t101 Job word 32 required\n",
                          "\t102 Status select 10 required\n", "\t105 Description text 0 required\n",
                          "Values:\n\tStatus open/suspended/closed\n", "Presets:\n\tStatus open\n"})
        EXPECT_NE(form.find(p), std::string::npos) << p << " in\n" << form;
    // The per-field lines take input but show nothing.
    EXPECT_EQ(form.find("Values-"), std::string::npos) << form;
    EXPECT_EQ(form.find("Preset-"), std::string::npos) << form;

    // With the tag variable set the same definition comes as a record instead of a form. The lines
    // of a list get numbered names from 0, so Fields0 is the line of field 101.
    RunResult r = c.Run("user-jobspec", {{"tag", ""}}, {"-o"});
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    EXPECT_EQ(r.records[0].Value("Fields0"), "101 Job word 32 required");
    EXPECT_EQ(r.records[0].Value("Presets0"), "Status open");

    // The old graphical client's form lists the required and read-only
    // tags instead of the open kinds.
    form = Output("user-spec", {"stream"});
    EXPECT_NE(form.find("Openable:\n\tParent isolate\n"), std::string::npos) << form;
    // A second client is needed because the wingui setting is a protocol variable: it is put in
    // the list before this client runs its first command.
    TestClient old;
    ASSERT_TRUE(Spawn(old));
    old.ProtocolVars().push_back({"wingui", "1"});
    r = old.Run("user-spec", {}, {"-o", "stream"});
    ASSERT_EQ(r.forms.size(), 1u) << r.Describe();
    EXPECT_NE(r.forms[0].find("Required:\n\tStream\n"), std::string::npos) << r.forms[0];
    EXPECT_NE(r.forms[0].find("Readonly:\n\tStream\n\tUpdate\n"), std::string::npos) << r.forms[0];
    EXPECT_EQ(r.forms[0].find("Openable:"), std::string::npos) << r.forms[0];
}

// Each case spoils one thing in the built-in job definition and expects one message. Nothing may
// be stored, which also keeps the cases apart: a definition saved by one of them would be what the
// next is compared with.
TEST_F(SpecQ9d, BuiltinRulesRefuse) {
    const std::string base = Output("user-jobspec");
    // Serves as an anchor: replacing this line with itself plus another one inserts the new field
    // right after 105.
    const std::string lastField = "\t105 Description text 0 required\n";
    // Holds the whole form to send and the text to find in the answer, with a label for failures.
    // The two duplicate cases name the fields differently: a shared code is reported by the names
    // Description and Other, a shared name by the codes 102 and 106.
    struct Case {
        const char *what;
        std::string form;
        const char *message;
    } cases[] = {
        {"site field of opt default without a preset",
         Replace(base, lastField, lastField + "\t106 Sev word 10 default\n"),
         "Field 'Sev' needs a preset value to be type 'default'."},
        {"code below the range", Replace(base, lastField, lastField + "\t99 Low word 10 optional\n"),
         "Field codes must be between 101-199 for job specs."},
        {"code above the range", Replace(base, lastField, lastField + "\t200 High word 10 optional\n"),
         "Field codes must be between 101-199 for job specs."},
        {"built-in 101 removed", Replace(base, "\t101 Job word 32 required\n", ""),
         "Builtin field 101 cannot be changed."},
        {"built-in 101 retyped", Replace(base, "\t101 Job word 32 required\n", "\t101 Job line 32 required\n"),
         "Builtin field 101 cannot be changed."},
        {"two fields of one code", Replace(base, lastField, lastField + "\t105 Other word 10 optional\n"),
         "Fields 'Description' and 'Other' have the same code."},
        {"two fields of one tag", Replace(base, lastField, lastField + "\t106 Status word 10 optional\n"),
         "Fields '102' and '106' have the same tag."},
        {"a preset with a semicolon", Replace(base, "\tStatus open\n", "\tStatus open;x\n"),
         "Default for 'Status' can't have ;'s in it."},
        {"an unknown type", Replace(base, lastField, lastField + "\t106 Sev colour 10 optional\n"),
         "Unknown type 'colour' for field 'Sev'."},
        {"an unknown option", Replace(base, lastField, lastField + "\t106 Sev word 10 maybe\n"),
         "Unknown option 'maybe' for field 'Sev'."},
        {"values of an unknown field", Replace(base, "\tStatus open/suspended/closed\n", "\tNone a/b\n"),
         "Unknown field name 'None'."},
        {"a preset for a field of two words",
         Replace(Replace(base, lastField, lastField + "\t106 Pair wlist 10 optional\n"), "Presets:\n",
                 "Words:\n\tPair 2\n\nPresets:\n\tPair x\n"),
         "Pair can't have a default multi-word value."},
    };
    for (const Case &k : cases) {
        RunResult r = Input("user-jobspec", k.form);
        // The label is printed with the full answer, since the loop would not otherwise show which
        // of the cases failed.
        EXPECT_TRUE(r.HasMessage(k.message)) << k.what << ":\n" << r.AllText();
        EXPECT_EQ(StoredRows("job"), 0) << k.what;
    }
}

TEST_F(SpecQ9d, SiteFieldWithPresetShowsInNewJobs) {
    const std::string base = Output("user-jobspec");
    const std::string lastField = "\t105 Description text 0 required\n";
    // Field 102 may be lengthened (only 101 is built in for jobs), a code
    // above 9999 is the site's own, and the value and preset lines follow
    // the Fields line they name.
    std::string form = Replace(base, "\t102 Status select 10 required\n", "\t102 Status select 12 required\n");
    // Adds 106 and 10001 in one go. Only 106 is required and a select, so it is the one given
    // values and a preset below.
    form = Replace(form, lastField, lastField + "\t106 Severity select 10 required\n\t10001 Extra word 8 optional\n");
    // The per-field lines go at the very end of the form, so the shared Values and Presets lists
    // need no editing.
    form += "\nValues-Severity:\tA/B/C\n\nPreset-Severity:\tB\n";
    RunResult r = Input("user-jobspec", form);
    ASSERT_TRUE(r.HasMessage("Spec job saved.")) << r.AllText();
    EXPECT_EQ(StoredRows("job"), 2);

    // The server folds the per-field lines into the shared lists: "Values-Severity: A/B/C" comes
    // back as a line "Severity A/B/C", and the preset as "Severity B".
    std::string shown = Output("user-jobspec");
    EXPECT_NE(shown.find("\t106 Severity select 10 required\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\tSeverity A/B/C\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\tSeverity B\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\t102 Status select 12 required\n"), std::string::npos) << shown;

    // A job form for a new job is built from the stored definition, so the preset B is already
    // filled in though no job has been saved.
    std::string job = Output("user-job", {"new"});
    EXPECT_NE(job.find("\nSeverity:\tB\n"), std::string::npos) << job;

    // The same text again changes nothing.
    r = Input("user-jobspec", shown);
    EXPECT_TRUE(r.HasMessage("Spec job not changed.")) << r.AllText();

    // Field 102 may also go: the highest built-in job code is 101.
    std::string without = Replace(shown, "\t102 Status select 12 required\n", "");
    // The Values and Presets lines of Status have to go along with its Fields line. Left behind,
    // they would name a field that is no longer there, which is refused as an unknown field name.
    without = Replace(Replace(without, "\tStatus open/suspended/closed\n", ""), "\tStatus open\n", "");
    r = Input("user-jobspec", without);
    EXPECT_TRUE(r.HasMessage("Spec job saved.")) << r.AllText();

    r = c.Run("user-spec", {}, {"-d", "job"});
    EXPECT_TRUE(r.HasMessage("Spec job deleted.")) << r.AllText();
    EXPECT_EQ(StoredRows("job"), 0);
    // The second delete finds no rows. What remains is the built-in definition, which is not
    // something -d can remove.
    r = c.Run("user-spec", {}, {"-d", "job"});
    EXPECT_TRUE(r.HasMessage("Spec job not defined.")) << r.AllText();
}

TEST_F(SpecQ9d, InteractiveEditRetriesABadForm) {
    // The first answer has a site field without its preset; the retried
    // form comes back with the error and is then corrected.
    int round = 0;
    // Called for each form the server wants edited. At round 0 it inserts the field without its
    // preset, at round 1 it appends the preset to the returned text, and the round of 2 checked
    // below proves that the server asked twice and then stopped.
    c.editor = [&](const std::string &form) {
        const std::string last = "\t105 Description text 0 required\n";
        std::string f = form;
        // The retried form is the text sent, with the error above it.
        if (round++ == 0) f.insert(f.find(last) + last.size(), "\t106 Sev word 10 default\n");
        else f += "\nPreset-Sev:\tlow\n";
        return std::optional<std::string>(f);
    };
    RunResult r = c.Run("user-jobspec");
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(round, 2) << r.Describe();
    EXPECT_EQ(r.Count("client-EditData"), 2) << r.Describe();
    // The edit message carries the name of the server function that takes the result (confirm) and
    // the kind being defined (altArg). Both travel through the client and come back with the form.
    const WireMsg *edit = r.Find("client-EditData");
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(Val(*edit, "confirm"), "dm-UpdateSpecSpec");
    EXPECT_EQ(Val(*edit, "altArg"), "job");
    EXPECT_TRUE(r.HasMessage("Spec job saved.")) << r.AllText();
    EXPECT_NE(Output("user-jobspec").find("\tSev low\n"), std::string::npos);
}

// A form equal to the built-in definition is not written even though no rows exist yet, so the
// kind stays on its built-in definition.
TEST_F(SpecQ9d, UnchangedFirstSaveStoresNothing) {
    RunResult r = Input("user-jobspec", Output("user-jobspec"));
    EXPECT_TRUE(r.HasMessage("Spec job not changed.")) << r.AllText();
    EXPECT_EQ(StoredRows("job"), 0);
}

TEST_F(SpecQ9d, ClientVariantsAndCustomSpecs) {
    // A client without stream support is shown the clientx definition.
    c.SetVar("enableStreams", "no");
    std::string form = Output("user-spec", {"client"});
    EXPECT_NE(form.find("\t301 Client word 32 key\n"), std::string::npos) << form;
    // The spaces on both sides make this match a field called Stream in a Fields line, "code
    // Stream type", and not other words that contain the name.
    EXPECT_EQ(form.find(" Stream "), std::string::npos) << form;
    // The variant is chosen for deletion as well as for output: the command says client, and the
    // answer speaks of clientx.
    RunResult r = c.Run("user-spec", {}, {"-d", "client"});
    EXPECT_TRUE(r.HasMessage("Spec clientx not defined.")) << r.AllText();
    c.UnsetVar("enableStreams");

    // The form is sent back unchanged and still refused, so it is the kind that is checked here
    // and not the content.
    r = Input("user-spec", Output("user-spec", {"user"}), {"user"});
    EXPECT_TRUE(r.HasMessage("Custom spec of type 'user' is not allowed. Set spec.custom=1 to override."))
        << r.AllText();

    // The callback's target comes back from the client: a jobspec answer
    // that names another kind is refused where the form is validated.
    const std::string userForm = Output("user-spec", {"user"});
    // Answers the jobspec command with a user form and with altArg changed to user, in place of
    // what the server sent.
    c.SetHandler("client-InputData", [&](TestClient &tc, const WireMsg &m) {
        return tc.Answer(m, true, {{"data", userForm}, {"altArg", "user"}});
    });
    r = c.Run("user-jobspec", {}, {"-i"});
    EXPECT_TRUE(r.HasMessage("Custom spec of type 'user' is not allowed.")) << r.AllText();
    EXPECT_EQ(StoredRows("user"), 0);
    // Puts the normal answer back, so that commands after this one do not get the changed altArg.
    c.SetHandler("client-InputData", TestClient::DefaultHandler("client-InputData"));

    r = c.Run("user-spec", {}, {"-o", "nosuchkind"});
    EXPECT_TRUE(r.HasMessage("Unknown spec type nosuchkind.")) << r.AllText();
    // The modes -o and -d exclude each other. In the next run jobspec refuses a type name, its
    // kind being fixed, and prints a usage line of its own.
    r = c.Run("user-spec", {}, {"-o", "-d", "job"});
    EXPECT_TRUE(r.HasMessage("Usage: spec [ -d | -i | -o ] type")) << r.AllText();
    r = c.Run("user-jobspec", {}, {"job"});
    EXPECT_TRUE(r.HasMessage("Usage: jobspec [ -i -o ]")) << r.AllText();
}

// The same helpers with spec.custom on, the setting that the refusal of a user definition names as
// its override.
struct CustomSpecQ9d : SpecQ9d {
    void Configure() override { Config("any", "spec.custom", "1"); }
};

TEST_F(CustomSpecQ9d, CustomisingNeedsTheTunableAndNeverTheFixedVariants) {
    std::string form = Output("user-spec", {"user"});
    const std::string last = "\t658 Reviews wlist 64 optional\n";
    RunResult r = Input("user-spec", Replace(form, last, last + "\t690 Team word 16 optional\n"), {"user"});
    ASSERT_TRUE(r.HasMessage("Spec user saved.")) << r.AllText();
    EXPECT_NE(Output("user-spec", {"user"}).find("\t690 Team word 16 optional\n"), std::string::npos);

    // No form is ever parsed with these definitions: customising them
    // would have no effect.
    for (const char *variant : {"clientx", "client041"}) {
        // The form is sent back as shown and the tunable is on, so neither can be the cause of the
        // refusal. Only the end of the message is compared.
        r = Input("user-spec", Output("user-spec", {variant}), {variant});
        EXPECT_TRUE(r.HasMessage("cannot be customized.")) << variant << ":\n" << r.AllText();
        EXPECT_EQ(StoredRows(variant), 0) << variant;
    }
}

}   // namespace
