// The protections form through the real q9d: the first form, comments and
// map marks kept, the table's rules, sub-tables edited by their owners, and
// the gate acting on what the form stored.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "kit/testclient.h"
#include "tests/server/form_helper.h"

using namespace kit;

namespace {

// Drives user-protect through a client talking to a server and checks both the reply text and the
// table as read back. Forms go in through SaveAs, which queues the text and runs the command, and
// come back through Output, so a refused save is shown to have written nothing by reading the
// table again. All runs share the one client c, whose "user" variable decides who is acting.
// SaveAs puts it back to "tester" when done, while Output runs as whoever is set. Tests that read
// as somebody else therefore set the user first and restore it afterwards. Several tests start
// from the withOwner table, which gives bob a section of his own under //depot/a/....
struct ProtectQ9d : FormServer {
    // Saves a main table as the super user "tester"; the result text.
    RunResult SaveAs(const std::string &user, const std::string &form, const std::vector<std::string> &args = {"-i"}) {
        // The user variable stays on the client between runs, so it is switched only around this
        // one command. The form has to be queued before Run, because "-i" takes it from the queue.
        c.SetVar("user", user);
        c.QueueForm(form);
        RunResult r = c.Run("user-protect", {}, args);
        c.SetVar("user", "tester");
        return r;
    }
    // Runs as the client's current user and expects exactly one form. Without a form it records a
    // failure and returns an empty string, so a caller's check that some text is absent would
    // still hold, but the test has already failed.
    std::string Output(const std::vector<std::string> &args = {"-o"}) {
        RunResult r = c.Run("user-protect", {}, args);
        EXPECT_EQ(r.forms.size(), 1u) << r.Describe();
        return r.forms.empty() ? std::string() : r.forms[0];
    }
};

// The form with its "Update:" line taken from another form.
std::string WithUpdateOf(const std::string &form, const std::string &from) {
    // Gives the start and length of the "Update:" line, without its newline. The search includes
    // the newline before the word, so a comment that merely mentions the field does not match, and
    // neither would a field on the very first line. In "A\nUpdate: x\nB" the match is at 1 and the
    // next newline at 11, which gives {2, 9}.
    auto line = [](const std::string &f) -> std::pair<size_t, size_t> {
        size_t at = f.find("\nUpdate:");
        if (at == std::string::npos) return {std::string::npos, 0};
        size_t end = f.find('\n', at + 1);
        return {at + 1, (end == std::string::npos ? f.size() : end) - at - 1};
    };
    auto [at, len] = line(form);
    auto [fromAt, fromLen] = line(from);
    // With no such line in either form there is nothing to swap, and the form goes back unaltered.
    if (at == std::string::npos || fromAt == std::string::npos) return form;
    return form.substr(0, at) + from.substr(fromAt, fromLen) + form.substr(at + len);
}

// Kept byte for byte as the server prints it, with one tab and single spaces, because tests look
// for this whole text in the form read back. It holds a super entry for tester, so tester can go
// on editing the table after saving it.
const char *const withOwner =
    "Protections:\n"
    "\tsuper user tester * //...\n"
    "\twrite user * * //...\n"
    "\towner user bob * //depot/a/...\n";

// The first form comes from a server with no saved table, yet it can be sent straight back: the
// defaults shown are then stored, and sending them a second time counts as no change.
TEST_F(ProtectQ9d, FirstFormShowsTheDefaultsAndSavesThem) {
    std::string form = Output();
    EXPECT_NE(form.find("# Varnholt Protections Specification."), std::string::npos) << form;
    EXPECT_NE(form.find("\twrite user * * //...\n\tsuper user tester * //...\n"), std::string::npos) << form;

    c.QueueForm(form);
    RunResult r = c.Run("user-protect", {}, {"-i"});
    EXPECT_TRUE(r.HasMessage("Protections saved.")) << r.AllText();
    // The save stamps its own time, which may be a second past the first
    // form's: the first form's rules with the saved table's date change
    // nothing.
    std::string saved = Output();
    // WithUpdateOf would quietly return the old form if this line were missing, and the next save
    // would then test something else.
    ASSERT_NE(saved.find("\nUpdate:"), std::string::npos) << saved;
    c.QueueForm(WithUpdateOf(form, saved));
    r = c.Run("user-protect", {}, {"-i"});
    EXPECT_TRUE(r.HasMessage("Protections not changed.")) << r.AllText();
}

TEST_F(ProtectQ9d, CommentsAndMapMarksReadBackAsWritten) {
    // One line for each thing that has to survive the round trip: a comment on its own line, a
    // comment after an entry, and the map marks "-", "&" and "+". The comparison is exact, so
    // order and spacing count too.
    const std::string body =
        "\t## who may do what\n"
        "\tsuper user tester * //...\n"
        "\twrite group dev * -//depot/secret/... ## no secrets\n"
        "\tread user bob * &//depot/a/...\n"
        "\topen user bob 10.0.0.0/8 +//depot/b/...\n";
    RunResult r = SaveAs("tester", "Protections:\n" + body);
    ASSERT_TRUE(r.HasMessage("Protections saved.")) << r.AllText();
    std::string form = Output();
    EXPECT_NE(form.find("Protections:\n" + body), std::string::npos) << form;

    // Sent back unchanged it changes nothing.
    r = SaveAs("tester", form);
    EXPECT_TRUE(r.HasMessage("Protections not changed.")) << r.AllText();
}

// A good table is saved first, so that the last check has something to compare with after all the
// refusals.
TEST_F(ProtectQ9d, BadTablesAreRefusedAndNothingIsWritten) {
    ASSERT_TRUE(SaveAs("tester", withOwner).HasMessage("Protections saved."));
    // Put in front of each bad line so that the table has a valid super entry, and the refusal is
    // about the line under test rather than the missing super entry checked further down.
    const std::string super = "\tsuper user tester * //...\n";
    struct Case {
        const char *lines;
        const char *message;
    } cases[] = {
        // clang-format off
        {"\tread someone bob * //...\n", "Indicator must be 'user' or 'group', not 'someone'."},
        {"\tsuperb user bob * //...\n", "Invalid permission 'superb'."},
        {"\towner user bob * -//depot/x/...\n", "Can't add exclusionary 'owner' entries."},
        {"\towner user bob * //depot/x/*.c\n", "Paths in 'owner' entries must end with '/...'."},
        {"\towner user bob * //...\n", "Paths in 'owner' entries must be more specific than '//...'."},
        {"\towner user bob * //depot/*/x/...\n", "Can't add 'owner' entry with embedded wildcards in path."},
        {"\towner user bob * //depot/.../x/...\n", "Can't add 'owner' entry with embedded wildcards in path."},
        // clang-format on
        {"\towner user bob * //depot/x/...\n\towner user carol * //depot/x/...\n",
         "Multiple 'owner' entries matching path '//depot/x/...' found."},
    };
    for (const Case &k : cases) {
        RunResult r = SaveAs("tester", "Protections:\n" + super + k.lines);
        EXPECT_TRUE(r.HasMessage(k.message)) << k.lines << r.AllText();
    }
    // No valid super entry: only an exclusion, or a group without members.
    for (const char *lines : {"\tsuper user tester * -//...\n\twrite user * * //...\n",
                              "\tsuper group nobody * //...\n\twrite user * * //...\n"}) {
        RunResult r = SaveAs("tester", std::string("Protections:\n") + lines);
        EXPECT_TRUE(r.HasMessage("Can't delete last valid 'super' entry from protections table."))
            << lines << r.AllText();
    }
    // One check after the loops covers every case: had any of the refused tables been stored, it
    // would have replaced this text.
    EXPECT_NE(Output().find(withOwner), std::string::npos);
}

// The section's path is given twice, as the command's argument and as the form's SubPath field.
// Entries up to admin are accepted below the owned path, and the main table must stay as it was
// throughout.
TEST_F(ProtectQ9d, OwnerEditsTheSubTableOnly) {
    ASSERT_TRUE(SaveAs("tester", withOwner).HasMessage("Protections saved."));

    // The owner's own section.
    RunResult r = SaveAs("bob",
                         "SubPath: //depot/a/...\nProtections:\n\twrite user carol * //depot/a/x/...\n"
                         "\tadmin user carol * //depot/a/y/...\n",
                         {"-i", "//depot/a/..."});
    ASSERT_TRUE(r.HasMessage("Protections saved.")) << r.AllText();
    // Output does not choose a user, so the section is read as bob by setting the variable here
    // and putting it back right after.
    c.SetVar("user", "bob");
    std::string sub = Output({"-o", "//depot/a/..."});
    c.SetVar("user", "tester");
    EXPECT_NE(sub.find("SubPath:\t//depot/a/...\n"), std::string::npos) << sub;
    EXPECT_NE(sub.find("\twrite user carol * //depot/a/x/...\n"), std::string::npos) << sub;
    // The main table's form does not show the section.
    EXPECT_EQ(Output().find("carol"), std::string::npos);

    // The arguments are kept apart from the form because the two may disagree: some cases ask for
    // //depot/a/... but send a form with no SubPath, or with that of another section.
    struct Case {
        const char *what;
        std::string form;
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {"a super entry",
         "SubPath: //depot/a/...\nProtections:\n\tsuper user carol * //depot/a/...\n",
         {"-i", "//depot/a/..."},
         "Can't add 'super' entry to sub-protections table."},
        {"an owner entry",
         "SubPath: //depot/a/...\nProtections:\n\towner user carol * //depot/a/z/...\n",
         {"-i", "//depot/a/..."},
         "Can't add 'owner' entry to sub-protections table."},
        {"a path outside",
         "SubPath: //depot/a/...\nProtections:\n\tread user carol * //depot/b/...\n",
         {"-i", "//depot/a/..."},
         "All paths in sub-protections table must be under path '//depot/a/...'."},
        // The owner may not replace the main table, whether the form
        // comes back with its SubPath removed or is asked for outright.
        {"the main table with SubPath removed",
         "Protections:\n\tsuper user bob * //...\n",
         {"-i", "//depot/a/..."},
         "You don't have permission for this operation."},
        {"the main table",
         "Protections:\n\tsuper user bob * //...\n",
         {"-i"},
         "You don't have permission for this operation."},
        {"another owner's section",
         "SubPath: //depot/c/...\nProtections:\n\tread user bob * //depot/c/...\n",
         {"-i", "//depot/a/..."},
         "You don't have permission for this operation."},
    };
    for (const Case &k : cases) {
        r = SaveAs("bob", k.form, k.args);
        EXPECT_TRUE(r.HasMessage(k.message)) << k.what << "\n" << r.AllText();
        EXPECT_FALSE(r.HasMessage("Protections saved.")) << k.what;
    }
    // The owner's accepted save and all the refused ones have run by now. The main table must
    // still hold its three lines together and no super entry for bob.
    std::string main = Output();
    EXPECT_NE(main.find(withOwner), std::string::npos) << main;
    EXPECT_EQ(main.find("super user bob"), std::string::npos) << main;
}

// The same refusal as for a queued form, but reached through the editor: without "-i" the server
// sends the form out to be edited and takes back what the callback returns.
TEST_F(ProtectQ9d, OwnerEditThatDropsTheSubPathIsRefused) {
    ASSERT_TRUE(SaveAs("tester", withOwner).HasMessage("Protections saved."));
    c.SetVar("user", "bob");
    int edits = 0;
    // The first call sees edits at 0 and returns the altered form. The second call sees 1 and
    // returns no form, which ends the command instead of looping on the refusal.
    c.editor = [&](const std::string &form) -> std::optional<std::string> {
        // The refused form is offered again: then the user gives up.
        if (edits++) return std::nullopt;
        std::string f = form;
        size_t at = f.find("\nSubPath:");
        // Removes the line together with its newline. In "A\nSubPath: p\nB" the match is at 1 and
        // the line ends at 12, so 11 characters go, from 2 to 12.
        if (at != std::string::npos) f.erase(at + 1, f.find('\n', at + 1) - at);
        return f + "Protections:\n\tsuper user bob * //...\n";
    };
    RunResult r = c.Run("user-protect", {}, {"//depot/a/..."});
    c.SetVar("user", "tester");
    // Two calls show that the altered form was really sent and then offered again. One call would
    // mean it had been accepted or the command had ended early.
    ASSERT_EQ(edits, 2) << r.Describe();
    EXPECT_TRUE(r.HasMessage("You don't have permission for this operation.")) << r.AllText();
    EXPECT_EQ(Output().find("super user bob"), std::string::npos);
}

TEST_F(ProtectQ9d, DroppingTheOwnerEntryDropsItsSubTable) {
    ASSERT_TRUE(SaveAs("tester", withOwner).HasMessage("Protections saved."));
    ASSERT_TRUE(SaveAs("bob", "SubPath: //depot/a/...\nProtections:\n\twrite user carol * //depot/a/x/...\n",
                       {"-i", "//depot/a/..."})
                    .HasMessage("Protections saved."));
    // The same table without bob's owner line, saved by the super user.
    RunResult r = SaveAs("tester", "Protections:\n\tsuper user tester * //...\n\twrite user * * //...\n");
    ASSERT_TRUE(r.HasMessage("Protections saved.")) << r.AllText();
    // Back with the owner entry, the section starts empty.
    ASSERT_TRUE(SaveAs("tester", withOwner).HasMessage("Protections saved."));
    c.SetVar("user", "bob");
    std::string sub = Output({"-o", "//depot/a/..."});
    c.SetVar("user", "tester");
    // The owner entry is back by now, so any row of the old section left in the database would
    // show up here as carol.
    EXPECT_EQ(sub.find("carol"), std::string::npos) << sub;
}

TEST_F(ProtectQ9d, StaleUpdateDateIsRefused) {
    c.ProtocolVars().push_back({"api", "83"});
    ASSERT_TRUE(SaveAs("tester", withOwner).HasMessage("Protections saved."));
    std::string form = Output();
    ASSERT_NE(form.find("Update:"), std::string::npos) << form;
    // The date lies far in the past, so it cannot be that of the table just saved.
    std::string stale = "Update: 2001/01/01 00:00:00\n" + std::string(withOwner);
    // The added line makes the table differ from the stored one. Without it the second save below
    // would answer "not changed" instead of saving.
    RunResult r = SaveAs("tester", stale + "\tread user dave * //...\n");
    EXPECT_TRUE(r.HasMessage("Update is a read-only always field")) << r.AllText();
    // The form as loaded saves.
    r = SaveAs("tester", form + "\tread user dave * //...\n");
    EXPECT_TRUE(r.HasMessage("Protections saved.")) << r.AllText();
}

// The refusal depends on both the program name and the stored comment, so the comment is saved
// before the name is changed.
TEST_F(ProtectQ9d, OldAdminToolIsRefusedWhileCommentsExist) {
    ASSERT_TRUE(SaveAs("tester", std::string(withOwner) + "\t## a note\n").HasMessage("Protections saved."));
    c.ProtocolVars().push_back({"api", "83"});
    c.SetVar("prog", "Q9Admin/LINUX/2017.1");
    RunResult r = c.Run("user-protect", {}, {"-o"});
    EXPECT_TRUE(r.HasMessage("Lumra Q9Admin tool not compatible with '##' comments in protection table."))
        << r.AllText();
    EXPECT_TRUE(r.forms.empty());

    // Its own comment entries come back as comments when asked to convert.
    c.SetVar("prog", "q9test");
    ASSERT_TRUE(SaveAs("tester", std::string(withOwner) + "\tlist group _ comment //a-note\n")
                    .HasMessage("Protections saved."));
    // The entry written as "list group _ comment //a-note" is not shown as a line of its own: its
    // path becomes a "##" comment at the end of the entry before it, here bob's owner line.
    std::string converted = Output({"-o", "--convert-q9admin-comments"});
    EXPECT_NE(converted.find("\towner user bob * //depot/a/... ## //a-note\n"), std::string::npos) << converted;
}

TEST_F(ProtectQ9d, GateActsOnTheSavedTable) {
    // There is no line for all users, so carol matches nothing and is kept out altogether, while
    // bob has read access but too little for the protections. The two get different messages.
    ASSERT_TRUE(SaveAs("tester", "Protections:\n\tsuper user tester * //...\n\tread user bob * //depot/a/...\n")
                    .HasMessage("Protections saved."));
    c.SetVar("user", "carol");
    RunResult r = c.Run("user-changes");
    EXPECT_TRUE(r.HasMessage("Access for user 'carol' has not been enabled by 'q9 protect'.")) << r.AllText();
    c.SetVar("user", "bob");
    r = c.Run("user-protect", {}, {"-o"});
    EXPECT_TRUE(r.HasMessage("You don't have permission for this operation.")) << r.AllText();
    EXPECT_TRUE(r.forms.empty());
    // The super user still gets in, so the refusals above come from the table and not from a
    // server that turns everybody away.
    c.SetVar("user", "tester");
    EXPECT_FALSE(Output().empty());
}

}   // namespace
