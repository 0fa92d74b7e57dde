// Form triggers run as shell scripts around the typemap and client forms,
// and the trigger table form's checks, through the real q9d.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <tuple>
#include <vector>

#include "dm/dm.h"
#include "kit/errortext.h"
#include "schema/dmrrows.h"
#include "tests/server/form_helper.h"

using namespace kit;

namespace {

// Installs trigger tables through the user-triggers command and observes what their shell scripts
// do when later commands handle typemap and client forms. A script leaves its evidence in a log
// file below the server root, in the form it rewrites or in the message sent to the client.
// SetTriggers replaces the whole table, so a test writes its script first, installs the line
// naming it and only then runs the command meant to set it off. The table tests look instead at
// the answer to user-triggers and at the journal.
struct TriggersQ9d : FormServer {
    void Configure() override { Depot("depot", 0); }

    // Writes an executable script in the root; its path.
    std::string Script(const std::string &name, const std::string &body) {
        std::string p = root.Write(name, "#!/bin/sh\n" + body);
        // The trigger lines name the script itself as the command, so it must be executable.
        chmod(p.c_str(), 0755);
        return p;
    }
    // Replaces the trigger table; the messages.
    std::string SetTriggers(const std::vector<std::string> &lines) {
        std::string form = "Triggers:\n";
        // The tab marks each line as a value of the Triggers field above it.
        for (const std::string &l : lines) form += "\t" + l + "\n";
        c.QueueForm(form);
        RunResult r = c.Run("user-triggers", {}, {"-i"});
        EXPECT_TRUE(r.Released()) << r.Describe();
        return r.AllText();
    }
    RunResult Typemap(const std::string &form) {
        c.QueueForm(form);
        return c.Run("user-typemap", {}, {"-i"});
    }
    // Returns the typemap form as the client receives it, after any form-out trigger, or an empty
    // string if no form came back.
    std::string TypemapOut() {
        RunResult r = c.Run("user-typemap", {}, {"-o"});
        return r.forms.empty() ? std::string() : r.forms[0];
    }
};

TEST_F(TriggersQ9d, FormOutRewritesWhatTheClientGets) {
    // The script logs its arguments and the file's mode.
    std::string s = Script("out.sh", "echo \"$@\" >> '" + root.Path("out.log") + "'\nstat -c %a \"$1\" >> '" +
                                         root.Path("out.log") + "'\nprintf '\\tbinary //added/...\\n' >> \"$1\"\n");
    ASSERT_EQ(SetTriggers({"out1 form-out typemap \"" + s + " %formfile% %formtype% %formname%\""}), "Triggers saved.");
    ASSERT_TRUE(Typemap("TypeMap:\n\ttext //depot/...\n").HasMessage("Typemap saved."));
    std::string shown = TypemapOut();
    EXPECT_NE(shown.find("\tbinary //added/...\n"), std::string::npos) << shown;
    std::string log = root.Read("out.log");
    // The typemap is a form without a name of its own, and %formname% gives new for it.
    EXPECT_NE(log.find(" typemap new\n"), std::string::npos) << log;
    // Mode 600 lets only the owner read and write the file. The script has to record it while
    // running, as the file is removed afterwards.
    EXPECT_NE(log.find("\n600\n"), std::string::npos) << "a private file: " << log;
    // The file is gone, and its name is not the guessable tmp.<pid>.<n>.
    std::string file = log.substr(0, log.find(' '));
    struct stat st;
    EXPECT_NE(stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(file.find("/tmp."), std::string::npos) << file;
}

TEST_F(TriggersQ9d, FormInRewritesWhatIsSaved) {
    // The | delimiter avoids escaping the slashes in the paths. GNU sed -i puts a new file in
    // place of the old one under the same name, so the edit is seen only if the file is read again
    // by its path.
    std::string s = Script("in.sh", "sed -i 's|//depot/old/|//depot/new/|' \"$1\"\n");
    ASSERT_EQ(SetTriggers({"in1 form-in typemap \"" + s + " %formfile%\""}), "Triggers saved.");
    ASSERT_TRUE(Typemap("TypeMap:\n\ttext //depot/old/...\n").HasMessage("Typemap saved."));
    std::string shown = TypemapOut();
    EXPECT_NE(shown.find("//depot/new/..."), std::string::npos) << shown;
    EXPECT_EQ(shown.find("//depot/old/"), std::string::npos) << shown;
}

TEST_F(TriggersQ9d, FormSaveFailureStopsTheSave) {
    std::string s = Script("save.sh", "echo refused by policy\nexit 1\n");
    // Without %formfile% the script gets no arguments; its exit status alone decides whether the
    // save goes on.
    ASSERT_EQ(SetTriggers({"save1 form-save typemap \"" + s + "\""}), "Triggers saved.");
    RunResult r = Typemap("TypeMap:\n\ttext //depot/...\n");
    EXPECT_TRUE(r.HasMessage("Error in typemap specification.")) << r.AllText();
    // The client gets the general error and also the trigger's name with the script's output, so
    // the user learns who refused.
    EXPECT_TRUE(r.HasMessage("'save1' validation failed: refused by policy")) << r.AllText();
    EXPECT_EQ(TypemapOut().find("//depot/..."), std::string::npos) << "nothing saved";
}

TEST_F(TriggersQ9d, FormCommitRunsOnlyOnARealChange) {
    std::string s = Script("commit.sh", "echo \"$1\" >> '" + root.Path("commit.log") + "'\n");
    ASSERT_EQ(SetTriggers({"c1 form-commit typemap \"" + s + " %formtype%\""}), "Triggers saved.");
    ASSERT_TRUE(Typemap("TypeMap:\n\ttext //depot/...\n").HasMessage("Typemap saved."));
    ASSERT_TRUE(Typemap("TypeMap:\n\ttext //depot/...\n").HasMessage("Typemap not changed."));
    ASSERT_TRUE(Typemap("TypeMap:\n\tbinary //depot/...\n").HasMessage("Typemap saved."));
    // Three saves leave two lines: the first and third change the typemap, and the identical
    // second one adds none.
    EXPECT_EQ(root.Read("commit.log"), "typemap\ntypemap\n");
}

TEST_F(TriggersQ9d, ValuesCannotAddArguments) {
    // A value with blanks and quotes (here the form file's directory)
    // stays one argument.
    std::string dir = root.Path("a \"b\" c");
    ASSERT_EQ(RunShell("mkdir '" + dir + "'"), 0);
    std::string s = Script("args.sh", "echo $# >> '" + root.Path("args.log") + "'\n");
    // The file's path contains the blanks and quotes of dir. Passed whole, the path and x make two
    // arguments; split at the blanks, a "b" c would turn them into four.
    ASSERT_EQ(SetTriggers({"o1 form-out typemap \"" + s + " %formfile% x\""}), "Triggers saved.");
    TestClient other;
    // The directory for form files comes from TEMP in the server's environment, so this test
    // starts a server of its own with that variable set.
    ASSERT_TRUE(other.SpawnServer(root.Dir(), {"-L", root.Path("log")}, {"TEMP=" + dir}, root.Path("stderr")));
    RunResult r = other.Run("user-typemap", {}, {"-o"});
    EXPECT_EQ(root.Read("args.log"), "2\n") << r.AllText();
}

TEST_F(TriggersQ9d, DeletingTheTemporaryClientRunsNoTrigger) {
    std::string s = Script("del.sh", "echo \"$1\" >> '" + root.Path("del.log") + "'\n");
    ASSERT_EQ(SetTriggers({"d1 form-delete client \"" + s + " %formname%\""}), "Triggers saved.");
    {
        // The inner block keeps this connection apart from c, because its client is deleted when
        // the connection ends.
        TestClient other;
        ASSERT_TRUE(Spawn(other));
        other.QueueForm("Client: tmpws\nRoot: /tmp/tmpws\nView:\n\t//depot/... //tmpws/...\n");
        RunResult r = other.Run("user-client", {}, {"-i", "-x"});
        if (r.HasMessage("not available")) GTEST_SKIP() << "no client form in this build";
        ASSERT_TRUE(r.HasMessage("saved")) << r.AllText();
        other.End();
        // Waiting for the server process to exit ensures that the temporary client's deletion is
        // over. Reading the log earlier could miss a trigger that was still to run.
        other.WaitChild();
    }
    RunResult gone = c.Run("user-client", {}, {"-o", "tmpws"});
    // If the script did not run there is no log file, and reading it gives an empty string.
    EXPECT_EQ(root.Read("del.log"), "") << "no trigger for the connection's own client";

    // An ordinary delete runs it.
    c.QueueForm("Client: ws2\nRoot: /tmp/ws2\nView:\n\t//depot/... //ws2/...\n");
    ASSERT_TRUE(c.Run("user-client", {}, {"-i"}).HasMessage("saved"));
    RunResult d = c.Run("user-client", {}, {"-d", "ws2"});
    // Exactly one line is expected, so this also shows that nothing was logged late for tmpws.
    EXPECT_EQ(root.Read("del.log"), "ws2\n") << d.AllText();
}

TEST_F(TriggersQ9d, TriggerTableChecks) {
    struct Case {
        std::vector<std::string> lines;
        // Only a part is compared because the answer can hold more text. In the auth-check-2fa
        // case all three types are present, so the repeated line is the one thing to complain
        // about; the case after it lacks auth-init-2fa and is incomplete.
        const char *message;   // a part of the answer
    } cases[] = {
        // clang-format off
        {{"t1 submit //depot/... check.sh"}, "Triggers saved."},
        {{"o1 form-out remote x.sh"}, "Invalid form type 'remote'."},
        {{"f1 fix-add fixes x.sh"}, "Invalid fix path 'fixes'."},
        {{"a1 auth-check local x.sh"}, "Invalid auth path 'local'."},
        // clang-format on
        {{"a1 auth-pre-2fa auth x.sh", "a2 auth-init-2fa auth x.sh", "a3 auth-check-2fa auth x.sh",
          "a4 auth-check-2fa auth x.sh"},
         "Only one trigger of type auth-check-2fa allowed."},
        {{"a1 auth-pre-2fa auth x.sh", "a3 auth-check-2fa auth x.sh"},
         "Incomplete set of second factor authentication triggers defined."},
        {{"a1 auth-pre-2fa auth x.sh", "a2 auth-init-2fa auth x.sh", "a3 auth-check-2fa auth x.sh"}, "Triggers saved."},
        {{"c1 command pre-user-(sync|edit) x.sh"}, "Triggers saved."},
        {{"c1 command pre-user-.* pass"}, "Triggers saved."},   // it runs before the next command
        // clang-format off
        {{"c1 command pre-rmt-Push x.sh"}, "Triggers saved."},
        {{"c1 command pre-user-info x.sh"}, "Invalid command 'pre-user-info'."},
        {{"c1 command .*-user-.* x.sh"}, "Invalid command '.*-user-.*'."},
        {{"c1 command pre-user-nosuchcommand x.sh"}, "Invalid command 'pre-user-nosuchcommand'."},
        {{"c1 command user-sync x.sh"}, "Invalid command 'user-sync'."},
        {{"c1 command pre-user-(sync x.sh"}, "Invalid command 'pre-user-(sync'."},
        {{"x1 nosuchtype //depot/... x.sh"}, "Invalid trigger 'nosuchtype'."},
        {{"x1 change-submit //depot/a@1 x.sh"}, "Revision chars (@, #) not allowed"},
        // clang-format on
    };
    // The cases share one server and their order matters: an accepted table stays in force while
    // the next one is sent. A command trigger that matches user-triggers must therefore let it
    // pass, or the following cases could not be stored.
    for (const Case &k : cases) {
        std::string out = SetTriggers(k.lines);
        EXPECT_NE(out.find(k.message), std::string::npos) << k.lines[0] << ": " << out;
    }
    // The old short type name is stored as its full name; the map mark stays.
    SetTriggers({"t1 submit -//depot/x/... check.sh"});
    RunResult r = c.Run("user-triggers", {}, {"-o"});
    ASSERT_EQ(r.forms.size(), 1u) << r.Describe();
    EXPECT_NE(r.forms[0].find("\tt1 change-submit -//depot/x/... check.sh\n"), std::string::npos) << r.forms[0];
}

// Adds depot files that trigger lines can name as %//depot/path%, which the table check looks up
// when the form is saved.
struct TriggerDepotFileQ9d : TriggersQ9d {
    void Configure() override {
        // The base class defines the depot that the files below belong to.
        TriggersQ9d::Configure();
        // A submitted //depot/scripts/check.pl#1 and a deleted gone.pl#2.
        WithDm([](Dm &dm) {
            Error e;
            for (auto [file, rev, action] :
                 {std::tuple{"//depot/scripts/check.pl", 1, ActAdd}, std::tuple{"//depot/scripts/gone.pl", 1, ActAdd},
                  std::tuple{"//depot/scripts/gone.pl", 2, ActDelete}}) {
                DmrRev r;
                r.REdfile.Set(file);
                r.RErev = rev;
                r.REaction = action;
                // The revision number serves as the change number too, so gone.pl is added in
                // change 1 and deleted in change 2.
                r.REchange = rev;
                r.REafile.Set(file);
                r.REarev.Set("1.1");
                // Only revision rows are stored and no archive files are written, so the check on
                // saving the table goes by the rows.
                dm.PutRev(r, 0, 0, &e);
                ASSERT_FALSE(e.Test()) << ErrorText(e);
            }
        });
    }
};

TEST_F(TriggerDepotFileQ9d, DepotFilesMustHaveContent) {
    struct Case {
        // A path without a revision means the newest one. So gone.pl is refused because #2 is a
        // delete, although #1 was an add, and check.pl#2 is refused because only #1 exists. An
        // archive trigger is refused even with a file that other types accept.
        const char *line;
        const char *message;
    } cases[] = {
        {"t1 change-submit //depot/... \"perl %//depot/scripts/check.pl%\"", "Triggers saved."},
        {"t1 change-submit //depot/... \"perl %//depot/scripts/check.pl#1%\"", "Triggers saved."},
        {"t1 change-submit //depot/... \"perl %//depot/scripts/check.pl#2%\"",
         "Trigger depot file '//depot/scripts/check.pl#2' not found, purged or wrong type for trigger 't1'."},
        {"t1 change-submit //depot/... \"perl %//depot/scripts/gone.pl%\"",
         "Trigger depot file '//depot/scripts/gone.pl' not found"},
        {"t1 change-submit //depot/... \"perl %//nodepot/check.pl%\"", "Trigger depot file '//nodepot/check.pl'"},
        {"t1 archive //depot/... \"perl %//depot/scripts/check.pl%\"",
         "Archive trigger may not use trigger depot files."},
    };
    for (const Case &k : cases) {
        std::string out = SetTriggers({k.line});
        EXPECT_NE(out.find(k.message), std::string::npos) << k.line << ": " << out;
    }
}

TEST_F(TriggersQ9d, InsertingAtTheTopRewritesEveryRow) {
    ASSERT_EQ(SetTriggers({"b change-submit //depot/... b.sh", "c change-submit //depot/... c.sh"}), "Triggers saved.");
    // Taken after the first save, so its records are not counted below.
    std::string before = root.Read("journal");
    ASSERT_EQ(SetTriggers({"a change-submit //depot/... a.sh", "b change-submit //depot/... b.sh",
                           "c change-submit //depot/... c.sh"}),
              "Triggers saved.");
    // The journal grows at its end, so what follows the old length is what the second save wrote.
    std::string added = root.Read("journal").substr(before.size());
    int puts = 0;
    // Stepping p past the start of each match lets the next search go on from there instead of
    // finding the same record again.
    for (size_t p = 0; (p = added.find("@db.trigger@", p)) != std::string::npos; ++p) ++puts;
    // Lines b and c have the same text as before but move down one place, so their rows are
    // written again along with a. Each record naming the table is counted, so 3 also means that
    // nothing else was written to it.
    EXPECT_EQ(puts, 3) << added;
    // Sending the same lines in the same order changes no row, and the answer says so.
    EXPECT_EQ(SetTriggers({"a change-submit //depot/... a.sh", "b change-submit //depot/... b.sh",
                           "c change-submit //depot/... c.sh"}),
              "Triggers not changed.");
}

}   // namespace
