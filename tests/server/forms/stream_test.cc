// The stream command through the real q9d: new forms and their defaults,
// saving with both dates, validation, deletion (refusals, and the attribute
// sets a task stream releases), and the opened copy of a client's stream
// form (edit, revert and the test-only sub-commands behind
// "dm.stream.testcmds").
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/streams/dmstream.h"
#include "kit/errortext.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocaboptions.h"
#include "server/forms/msguserstreams.h"
#include "server/frame/serverlocks.h"
#include "tests/server/form_helper.h"

using namespace kit;

namespace {

// Runs the stream command against a server with three stream depots and one plain depot. Form
// builds the text of a stream form, Input sends it, Save also insists on the saved message, and
// Output reads a form back. Client and Domain go straight to the domain table, so tests can set up
// a client or look at a stored row without another command. Derived fixtures add their own set-up
// in Configured.
struct StreamQ9d : FormServer {
    void Configure() override {
        Depot("s", 3, "1");
        // The last argument is the depth of stream names in the depot: "//deep/a/b" is a proper
        // name here, while "//s/a/b" is one level too deep for a depot of depth 1.
        Depot("deep", 3, "2");
        Depot("other", 3, "1");
        Depot("depot", 0);
        Client("t-ws", "");
        Configured();
    }
    // Called at the end of Configure, when the depots and the client t-ws exist. Derived fixtures
    // override this and not Configure, which would lose that set-up.
    virtual void Configured() {}
    // Writes the client's row directly, without the client command and its checks. Type 'c' is a
    // client in use and 'C' an unloaded one. A second call for the same name replaces the row, as
    // StreamOpenQ9d does to bind t-ws to a stream.
    void Client(const char *name, const char *stream, char type = 'c') {
        WithDm([&](Dm &dm) {
            DmrDomain d;
            d.DOname.Set(name);
            d.DOtype = (uint8_t)type;
            d.DOstream.Set(stream);
            d.DOmount.Set(root.Dir().c_str());
            Error e;
            dm.PutDomain(d, 1, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        });
    }
    // Any further arguments follow -i. The form is queued first because the server asks for it
    // while the command runs.
    RunResult Input(const std::string &form, std::vector<std::string> more = {}) {
        c.QueueForm(form);
        more.insert(more.begin(), "-i");
        return c.Run("user-stream", {}, more);
    }
    std::string Output(const std::string &name) {
        RunResult r = c.Run("user-stream", {}, {"-o", name});
        EXPECT_EQ(r.forms.size(), 1u) << r.Describe();
        return r.forms.empty() ? std::string() : r.forms[0];
    }
    // Builds the smallest form the tests need. Without options there is no Options line at all,
    // which is different from an empty one for these tests: it leaves the flow to the server,
    // which picks it by stream type. Paths comes last, so a caller can append further fields to
    // the result.
    static std::string Form(const std::string &name, const std::string &type, const std::string &parent,
                            const std::string &paths = "\tshare ...\n", const std::string &options = "") {
        std::string f = "Stream: " + name + "\nOwner: tester\nName: x\nParent: " + parent + "\nType: " + type +
                        "\nDescription:\n\tmade\n";
        if (!options.empty()) f += "Options: " + options + "\n";
        return f + "Paths:\n" + paths;
    }
    // Used for set-up. The ASSERT ends this helper alone, and the calling test goes on with the
    // failure recorded.
    void Save(const std::string &name, const std::string &type, const std::string &parent) {
        RunResult r = Input(Form(name, type, parent));
        ASSERT_TRUE(r.HasMessage("Stream " + name + " saved.")) << r.AllText();
    }
    DmrDomain Domain(const char *name, char type = 's') {
        DmrDomain d;
        WithDm([&](Dm &dm) {
            Error e;
            // A failed lookup gives back a fresh row, so a caller can test DOtype against 0 to see
            // that the stream is gone.
            if (!dm.GetDomain(type, StrRef(name), d, 0, &e)) d = DmrDomain();
        });
        return d;
    }
};

TEST_F(StreamQ9d, NewFormDefaultsAndSavingWithBothDates) {
    // Asking for a stream that does not exist yields a form filled with defaults and creates
    // nothing, as the --exists run below confirms.
    std::string form = Output("//s/dev");
    for (const char *want :
         {"Stream:\t//s/dev", "Parent:\tnone", "Type:\tdevelopment", "Name:\tdev",
          "Options:\tallsubmit unlocked toparent fromparent mergedown", "\tshare ...", "Created by tester."})
        EXPECT_NE(form.find(want), std::string::npos) << want << "\n" << form;
    // A date in a form begins with its year, so a "2" after the tab stands for any date. A new
    // form must show neither of the two.
    EXPECT_EQ(form.find("Update:\t2"), std::string::npos) << form;
    EXPECT_EQ(form.find("Access:\t2"), std::string::npos) << form;
    // Output of a missing stream with --exists fails instead.
    RunResult r = c.Run("user-stream", {}, {"-o", "--exists", "//s/dev"});
    EXPECT_TRUE(r.HasMessage("Stream '//s/dev' unknown - use 'stream' command to create it.")) << r.AllText();

    Save("//s/main", "mainline", "none");
    DmrDomain d = Domain("//s/main");
    EXPECT_GT(d.DOupdate, 0);
    EXPECT_GT(d.DOaccess, 0);
    EXPECT_EQ(std::string(d.DOowner.Text()), "tester");
    form = Output("//s/main");
    EXPECT_NE(form.find("Update:\t2"), std::string::npos) << form;
    // Save sent no Options line, so a mainline gets notoparent and nofromparent, where the default
    // form above, of type development, had both flows on.
    EXPECT_NE(form.find("Options:\tallsubmit unlocked notoparent nofromparent mergedown"), std::string::npos) << form;
    // The form as shown (with its Options line) is the stored one: a
    // second input of it changes nothing.
    c.QueueForm(form);
    // The result of this run is not checked. The form taken after it is the one that must go in
    // without a change.
    c.Run("user-stream", {}, {"-i"});
    c.QueueForm(Output("//s/main"));
    r = c.Run("user-stream", {}, {"-i"});
    EXPECT_TRUE(r.HasMessage("Stream //s/main not changed.")) << r.AllText();

    Save("//s/dev", "development", "//s/main");
    form = Output("//s/dev");
    EXPECT_NE(form.find("Parent:\t//s/main"), std::string::npos) << form;
}
// A new stream entered without an Options line flows as its type does;
// an Options line, or an existing stream's stored options, stand.
TEST_F(StreamQ9d, NewStreamWithoutOptionsTakesTheFlowOfItsType) {
    Save("//s/main", "mainline", "none");
    // The options member is the pair of flow words expected for the type. It goes into the middle
    // of the line: for a release, "allsubmit unlocked toparent nofromparent mergedown".
    struct Case {
        const char *name, *type, *parent, *options;
    } cases[] = {
        {"//s/m2", "mainline", "none", "notoparent nofromparent"},
        {"//s/rel", "release", "//s/main", "toparent nofromparent"},
        {"//s/dev", "development", "//s/main", "toparent fromparent"},
        {"//s/virt", "virtual", "//s/main", "notoparent nofromparent"},
        {"//s/task", "task", "//s/main", "toparent fromparent"},
    };
    for (const Case &k : cases) {
        RunResult r = Input(Form(k.name, k.type, k.parent));
        ASSERT_TRUE(r.HasMessage(std::string("Stream ") + k.name + " saved.")) << k.name << "\n" << r.AllText();
        const std::string want = std::string("Options:\tallsubmit unlocked ") + k.options + " mergedown";
        std::string form = Output(k.name);
        EXPECT_NE(form.find(want), std::string::npos) << k.name << "\n" << form;
    }
    // The explicit options differ from the development default of toparent and fromparent. The
    // stored bits are compared and not the form, so a default put in while printing could not hide
    // a wrong value.
    RunResult r = Input(Form("//s/quiet", "development", "//s/main", "\tshare ...\n", "notoparent fromparent locked"));
    ASSERT_TRUE(r.HasMessage("Stream //s/quiet saved.")) << r.AllText();
    EXPECT_EQ(Domain("//s/quiet").DOoptions, 0x0a);
}

// Sends one bad form per case and expects its message and no save. The three streams saved first
// supply the parents: an ordinary one, one in another depot, and a task stream, which may not have
// children.
TEST_F(StreamQ9d, ValidationTable) {
    Save("//s/main", "mainline", "none");
    Save("//other/main", "mainline", "none");
    Save("//s/task", "task", "//s/main");
    // The start shared by the parent messages. Each case adds the parent it sent, so the answer
    // has to quote the right one.
    const std::string bad = "Invalid parent field '";
    struct Case {
        std::string form, want;
    } cases[] = {
        {Form("//s/a/b", "development", "//s/main"), "Stream //s/a/b name does not reflect depot depth-field '//s/1'."},
        // clang-format off
        {Form("//deep/a/b", "development", "none"), bad + "none'. Check stream, parent and type."},
        {Form("//s/rel", "release", "none"), bad + "none'. Check stream, parent and type."},
        {Form("//s/virt", "virtual", "none"), bad + "none'. Check stream, parent and type."},
        {Form("//s/m2", "mainline", "//s/main"), bad + "//s/main'. Check stream, parent and type."},
        {Form("//s/self", "development", "//s/self"), bad + "//s/self'. Check stream, parent and type."},
        // clang-format on
        {Form("//s/v", "virtual", "//s/main", "\tshare ...\n", "toparent"),
         "Stream '//s/v' type of virtual cannot have 'toparent' or 'fromparent' options set."},
        {Form("//s/x", "development", "//other/main"), bad + "//other/main'. Check stream, parent and type."},
        {Form("//s/x", "development", "//s/nothere"),
         "Stream '//s/nothere' unknown - use 'stream' command to create it."},
        {Form("//s/x", "development", "//s/task"),
         "Parent stream '//s/task' is a task stream, child streams not allowed."},
        {Form("//s/x", "development", "//s/main", "\tshare a b\n"),
         "'share' unknown or wrong number of fields for path-type."},
        {Form("//s/x", "development", "//s/main", "\tshare /abs/...\n"),
         "View '/abs/...' must be relative and not contain leading slashes "},
        {Form("//s/x", "sideways", "//s/main"), "Invalid stream type 'sideways'."},
    };
    for (const Case &k : cases) {
        RunResult r = Input(k.form);
        EXPECT_TRUE(r.HasMessage(k.want)) << k.form << "\n" << r.AllText();
        // Checked apart from the message, since an error followed by a save would pass the first
        // test. It is also why several cases can use the name //s/x: it still does not exist when
        // the next one runs.
        EXPECT_FALSE(r.HasMessage("saved.")) << k.form;
    }
    // Depth 2 accepts two levels; a task stream may have a parent in
    // another depot; imports with a change and ignored names round-trip.
    Save("//deep/a/b", "mainline", "none");
    // The same parent was refused above for a development stream. The depot rule depends on the
    // type, and a task stream is exempt.
    RunResult r = Input(Form("//s/t2", "task", "//other/main"));
    EXPECT_TRUE(r.HasMessage("Stream //s/t2 saved.")) << r.AllText();
    r = Input(Form("//s/dev", "development", "//s/main", "\tshare ...\n\timport lib/... //depot/lib/...@12\n") +
              "Remapped:\n\tsrc/... dst/...\nIgnored:\n\t.o\n");
    ASSERT_TRUE(r.HasMessage("Stream //s/dev saved.")) << r.AllText();
    std::string form = Output("//s/dev");
    for (const char *want : {"\timport lib/... //depot/lib/...@12", "\tsrc/... dst/...", "Ignored:\n\t.o\n"})
        EXPECT_NE(form.find(want), std::string::npos) << want << "\n" << form;
    // The ignored name is kept as a path row too, marked by TVpath 5. Its text gets "..." in
    // front, so ".o" is stored as "....o", while the form shown above has the plain ".o" again.
    std::vector<DmrTemplate> rows = Rows<DmrTemplate>(TBL_TEMPLATE);
    bool sawIgnored = false;
    for (const DmrTemplate &t : rows)
        if (t.TVpath == 5) sawIgnored = std::string(t.TVdfile.Text()) == "....o";
    EXPECT_TRUE(sawIgnored);
}

// Goes through the reasons for refusing a delete, one stream for each: children, clients in use,
// unloaded clients and the locked option. The streams refused are still there at the end, which
// the row count relies on.
TEST_F(StreamQ9d, DeletionRefusals) {
    Save("//s/main", "mainline", "none");
    Save("//s/dev", "development", "//s/main");
    Save("//s/lone", "development", "//s/main");
    RunResult r = c.Run("user-stream", {}, {"-d", "//s/main"});
    EXPECT_TRUE(r.HasMessage("Stream '//s/main' has child streams; cannot delete until they are removed."))
        << r.AllText();
    Client("user1", "//s/dev");
    // An unloaded client whose stream carries a change number. It must still count as a client of
    // //s/lone, so the "@5" may not get in the way of the match.
    Client("gone1", "//s/lone@5", 'C');
    r = c.Run("user-stream", {}, {"-d", "//s/dev"});
    EXPECT_TRUE(r.HasMessage("Stream '//s/dev' has active clients; cannot delete until they are removed."))
        << r.AllText();
    r = c.Run("user-stream", {}, {"-d", "//s/lone"});
    EXPECT_TRUE(r.HasMessage("Stream '//s/lone' has unloaded clients; cannot delete until they are removed."))
        << r.AllText();

    RunResult saved = Input(Form("//s/locked", "development", "//s/main", "\tshare ...\n", "locked"));
    ASSERT_TRUE(saved.HasMessage("Stream //s/locked saved.")) << saved.AllText();
    r = c.Run("user-stream", {}, {"-d", "//s/locked"});
    EXPECT_TRUE(r.HasMessage("Stream '//s/locked' is locked and can't be deleted.")) << r.AllText();
    // The option -f overrides the lock, where the same command without it was refused just before.
    r = c.Run("user-stream", {}, {"-d", "-f", "//s/locked"});
    EXPECT_TRUE(r.HasMessage("Stream //s/locked deleted.")) << r.AllText();
    EXPECT_EQ(Domain("//s/locked").DOtype, 0);
    // The three left are main, dev and lone: the refused deletes removed nothing, and the forced
    // one took just its own row.
    EXPECT_EQ(Rows<DmrStream>(TBL_STREAM).size(), 3u);

    // In turn: a delete without a name, an input with a name, although the form names the stream,
    // and an output with two names.
    for (auto args : std::vector<std::vector<std::string>>{{"-d"}, {"-i", "//s/x"}, {"-o", "a", "b"}}) {
        r = c.Run("user-stream", {}, args);
        EXPECT_TRUE(r.HasMessage("Usage: ")) << r.AllText();
    }
    // Without -d, -i or -o, a stream that does not exist yet needs its type given with -t, which
    // is what this usage line asks for. TestCommandsAreStreamNamesWhileTheTunableIsOff relies on
    // the same answer.
    r = c.Run("user-stream", {}, {"//s/nothere"});
    EXPECT_TRUE(r.HasMessage("Usage: stream [ -P parent ] -t type streamname")) << r.AllText();
}

// Writes //s/main and //s/dev into the tables directly, so that both have a known version at
// change 3 with a single path line, and then makes t-ws a client of //s/dev. Tests can count rows
// and name change numbers because no command had a say in them.
struct StreamOpenQ9d : StreamQ9d {
    void Configured() override {
        WithDm([&](Dm &dm) {
            Error e;
            for (const char *n : {"//s/main", "//s/dev"}) {
                DmrStream s;
                s.STstream.Set(n);
                // Index 4 is the first letter after "//s/", so 'm' picks out main as the mainline
                // and dev becomes its child.
                s.STparent.Set(n[4] == 'm' ? "none" : "//s/main");
                s.STtype = n[4] == 'm' ? ST_MAINLINE : ST_DEVELOPMENT;
                dm.PutStream(s, true, &e);
                DbArray rows(*GetSchemas().template_);
                DmrTemplate t;
                t.TVvfile.Set("...");
                rows.New(&t);
                // Stores the path lines as the version of change 3. StreamResolveQ9d later
                // replaces this version and adds one at change 9.
                dm.PutStreamTemplate(s.STstream, 3, s.STparent, s.STtype, rows, &e);
                DmrDomain d;
                d.DOname.Set(n);
                d.DOtype = 's';
                d.DOowner.Set("tester");
                dm.PutDomain(d, 1, &e);
            }
            // One Error is passed to every call of the loop and looked at once, after both streams
            // are written.
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        });
        // Replaces the t-ws row that Configure wrote with an empty stream. From here on the stream
        // command can work without a stream name.
        Client("t-ws", "//s/dev");
    }
    // The open state is a flag in the client's own row, hence the type 'c' in place of the default
    // 's'.
    bool IsOpen() { return (Domain("t-ws", 'c').DOoptions & CLIENT_STREAM_OPEN) != 0; }
};

// Follows one opened copy from edit to revert by counting rows: the opened lines are in
// TBL_TEMPLATEWX and the committed ones in TBL_TEMPLATE, so each step shows which of the two it
// touched.
TEST_F(StreamOpenQ9d, EditAndRevertTheOpenedCopy) {
    RunResult r = c.Run("user-stream", {}, {"edit"});
    ASSERT_TRUE(r.HasMessage("Stream //s/dev - opened on this client")) << r.AllText();
    EXPECT_TRUE(IsOpen());
    // Opening copies the stored lines, and the fixture gave //s/dev a single one.
    EXPECT_EQ(Rows<DmrTemplateWx>(TBL_TEMPLATEWX).size(), 1u);
    r = c.Run("user-stream", {}, {"edit"});
    EXPECT_TRUE(r.HasMessage("Stream //s/dev is already open on this client.")) << r.AllText();

    // A save while open goes to the client's copy only.
    r = Input(Form("//s/dev", "development", "//s/main", "\tshare ...\n\tisolate doc/...\n"));
    EXPECT_TRUE(r.HasMessage("Stream //s/dev saved.")) << r.AllText();
    EXPECT_EQ(Rows<DmrTemplateWx>(TBL_TEMPLATEWX).size(), 2u);
    EXPECT_EQ(Rows<DmrTemplate>(TBL_TEMPLATE).size(), 2u);   // one line for each stream
    // The client that has the stream open is shown its own copy, so the isolate line appears
    // although the committed stream lacks it.
    std::string form = Output("//s/dev");
    EXPECT_NE(form.find("\tisolate doc/..."), std::string::npos) << form;

    r = c.Run("user-stream", {}, {"revert"});
    EXPECT_TRUE(r.HasMessage("Stream //s/dev reverted.")) << r.AllText();
    EXPECT_FALSE(IsOpen());
    // Revert has to drop the copied lines as well as the flag. The second revert below then finds
    // nothing opened.
    EXPECT_TRUE(Rows<DmrTemplateWx>(TBL_TEMPLATEWX).empty());
    r = c.Run("user-stream", {}, {"revert"});
    EXPECT_TRUE(r.HasMessage("//s/dev - stream not opened on this client.")) << r.AllText();
}

TEST_F(StreamOpenQ9d, TestCommandsAreStreamNamesWhileTheTunableIsOff) {
    ASSERT_TRUE(c.Run("user-stream", {}, {"edit"}).HasMessage("Stream //s/dev - opened on this client"));
    // Whatever the client sends, "commit" names a stream here.
    RunResult r = c.Run("user-stream", {{"test", ""}}, {"commit"});
    EXPECT_TRUE(r.HasMessage("Usage: stream [ -P parent ] -t type streamname")) << r.AllText();
    EXPECT_TRUE(IsOpen());
}

// While flock(1) holds the client's entity lock file, "stream edit" waits
// in flock; once the holder is killed the spec opens.
struct StreamLockQ9d : StreamOpenQ9d {
    void Configured() override {
        StreamOpenQ9d::Configured();
        // Puts the lock files under the server's own directory, where the test can work out the
        // same path and take the lock first.
        Config("any", "server.locks.dir", root.Path("locks").c_str());
    }
};

TEST_F(StreamLockQ9d, EditWaitsForTheClientEntityHolder) {
    StrBuf esc, path;
    // Uses the server's own functions for the escaped name and the path. A path spelled out here
    // could differ from the one the server locks, and the command would then not wait at all.
    ServerLockFile::EscapeName(StrRef("t-ws"), esc);
    ServerLockFile::LockPath(StrRef(root.Path("locks").c_str()), StrRef("clientEntity"), esc, path);
    const std::string file = path.Text();
    // The shell below opens the file by redirection, which cannot create a missing directory.
    ASSERT_EQ(RunShell("mkdir -p \"$(dirname '" + file + "')\" && touch '" + file + "'"), 0);
    // Opens the file as descriptor 9 and takes the exclusive lock on it. The last exec turns the
    // shell into sleep under the same process id with descriptor 9 still open, so killing that one
    // process releases the lock. The 60 seconds limit how long a forgotten holder can live.
    const std::string script = "exec 9<>'" + file + "'; flock -x 9 || exit 1; exec sleep 60";
    pid_t holder = fork();
    if (holder == 0) {
        execl("/bin/sh", "sh", "-c", script.c_str(), (char *)nullptr);
        // Reached only if the shell cannot be started. _exit leaves the forked copy at once,
        // without running the exit handlers of the test program.
        _exit(127);
    }
    bool held = false;
    // Waits until a non-blocking flock on the file fails, which means that the holder has it. At
    // most 2000 rounds with a pause of 5 ms, about 10 seconds plus the time of the probes.
    for (int i = 0; i < 2000 && !held; i++) {
        held = RunShell("flock -n '" + file + "' true") != 0;
        if (!held) usleep(5000);
    }
    ASSERT_TRUE(held);
    ASSERT_TRUE(c.SendProtocol());
    // Sends the command without waiting for its end, which Run would do. The lock is held, so
    // waiting here would block the test before it could kill the holder.
    ASSERT_TRUE(c.Send("user-stream", c.CommandVars(), {"edit"}));
    bool blocked = false;
    for (int i = 0; i < 2000 && !blocked; i++) {
        // The first word of this file is the number of the system call that the process is blocked
        // in. While the process is running, the word is not a number, the read fails, and the loop
        // tries again. Seeing SYS_flock proves that the server waits for the lock and is not
        // merely slow.
        std::ifstream f("/proc/" + std::to_string(c.ChildPid()) + "/syscall");
        long n = -1;
        blocked = f >> n && n == SYS_flock;
        if (!blocked) usleep(5000);
    }
    EXPECT_TRUE(blocked);
    EXPECT_FALSE(IsOpen());
    // The death of the process closes its descriptor 9 and with it frees the lock. waitpid then
    // clears away the dead child.
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    // Picks up the answer to the command sent above, which can finish now that the lock is free.
    RunResult r = c.Collect();
    EXPECT_TRUE(r.HasMessage("Stream //s/dev - opened on this client")) << r.AllText();
    EXPECT_TRUE(IsOpen());
}

// Turns on the setting under which commit, shelve and unshelve are sub-commands and no longer
// stream names.
struct StreamTestCmdsQ9d : StreamOpenQ9d {
    void Configured() override {
        StreamOpenQ9d::Configured();
        Config("any", "dm.stream.testcmds", "1");
    }
};

// The order matters: shelve and commit work on an opened copy, so the edit comes first. Unshelve
// runs while the copy is still open, and commit closes it, so the second commit has nothing to
// work on.
TEST_F(StreamTestCmdsQ9d, CommitShelveAndUnshelve) {
    ASSERT_TRUE(c.Run("user-stream", {}, {"edit"}).HasMessage("Stream //s/dev - opened on this client"));
    // A shelf needs a real change number, so 0 gets the usage line and not an empty shelf.
    RunResult r = c.Run("user-stream", {}, {"shelve", "0"});
    EXPECT_TRUE(r.HasMessage("Usage: q9 stream shelve change")) << r.AllText();
    r = c.Run("user-stream", {}, {"shelve", "7"});
    EXPECT_TRUE(r.HasMessage("Stream //s/dev shelved.")) << r.AllText();
    // One row, because the opened copy has the single path line of the fixture.
    EXPECT_EQ(Rows<DmrTemplateSx>(TBL_TEMPLATESX).size(), 1u);
    r = c.Run("user-stream", {}, {"unshelve", "7"});
    EXPECT_TRUE(r.HasMessage("Stream //s/dev unshelved.")) << r.AllText();
    r = c.Run("user-stream", {}, {"commit"});
    EXPECT_TRUE(r.HasMessage("Stream //s/dev saved.")) << r.AllText();
    EXPECT_FALSE(IsOpen());
    r = c.Run("user-stream", {}, {"commit"});
    EXPECT_TRUE(r.HasMessage("//s/dev - stream not opened on this client.")) << r.AllText();
}

// A stream form with a field of the site's own that clients open with the
// rest ("Extra", kept in the spec's body, not in its path lines).
struct StreamBodyQ9d : StreamQ9d {
    ScratchDir ws{"q9streamws"};
    // Without this setting the changed stream definition in SetUp would be refused as a custom
    // spec.
    void Configured() override { Config("any", "spec.custom", "1"); }
    // Works in a fixed order: the new field has to be in the definition before a stream form may
    // use it, and //s/dev has to exist before the client is bound to it.
    void SetUp() override {
        StreamQ9d::SetUp();
        // A failed ASSERT in the base SetUp ends that function but not this one. Without the
        // check, the set-up would go on with a server that did not start properly.
        if (HasFatalFailure()) return;
        RunResult o = c.Run("user-spec", {}, {"-o", "stream"});
        ASSERT_EQ(o.forms.size(), 1u) << o.Describe();
        std::string spec = o.forms[0];
        // Each pair is a line to look for and the line to put after it. The first declares the
        // field Extra, the second makes it openable, so that an opened copy gets a value of its
        // own for it.
        for (const auto &[after, line] : std::vector<std::pair<std::string, std::string>>{
                 {"\t714 ChangeView llist 64 always\n", "\t740 Extra line 64 optional\n"},
                 {"\tIgnored isolate\n", "\tExtra isolate\n"}}) {
            const size_t at = spec.find(after);
            ASSERT_NE(at, std::string::npos) << spec;
            spec.insert(at + after.size(), line);
        }
        c.QueueForm(spec);
        ASSERT_TRUE(c.Run("user-spec", {}, {"-i", "stream"}).HasMessage("Spec stream saved."));
        for (const char *name : {"//s/main", "//s/dev"}) {
            RunResult r =
                Input(Form(name, name[4] == 'm' ? "mainline" : "development", name[4] == 'm' ? "none" : "//s/main") +
                      "Extra: one\n");
            ASSERT_TRUE(r.HasMessage(std::string("Stream ") + name + " saved.")) << r.AllText();
        }
        c.SetWorkspace(ws.Dir());
        c.SetVar("client", "sws");
        // Made with the real command, as the test adds and submits a file from this workspace.
        c.QueueForm("Client: sws\nRoot: " + ws.Dir() + "\nStream: //s/dev\n");
        ASSERT_TRUE(c.Run("user-client", {}, {"-i"}).HasMessage("Client sws saved."));
    }
    // Cuts the value out of the shown form, including any mark after it. The label with its
    // newline and tab is 8 characters long. In "\nExtra:\tone\n" the label starts at 0 and the
    // next newline is at 11, so 11 - 0 - 8 = 3 characters, "one", are returned. The search for the
    // end starts at + 1 to skip the newline in front. Without the field the result is empty.
    std::string Extra(const std::string &form) {
        const size_t at = form.find("\nExtra:\t");
        return at == std::string::npos ? "" : form.substr(at + 8, form.find('\n', at + 1) - at - 8);
    }
};

// A commit of the stream's spec that changed only a field of its body
// makes an opened copy out of date as a new version of its paths would:
// the submit refuses it instead of writing the copy's old value over the
// newer one.
TEST_F(StreamBodyQ9d, SubmitRefusesACopyWhoseBodyMovedOn) {
    ASSERT_TRUE(c.Run("user-stream", {}, {"edit"}).HasMessage("Stream //s/dev - opened on this client"));
    // A change committed meanwhile, then a save of the field alone.
    WithDm([](Dm &dm) {
        Error e;
        // Moves the newest committed change on to 5, so that the save by the other client counts
        // as later than the version the copy was opened from.
        dm.SetMaxCommitChange(5, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    });
    // This client does not run as sws, so its save goes to the committed stream. The same form
    // sent by c would change the opened copy instead.
    TestClient other;
    ASSERT_TRUE(Spawn(other));
    // The paths are the same as before and Extra alone goes from one to two, so a check that
    // compares path versions alone would miss the change.
    other.QueueForm(Form("//s/dev", "development", "//s/main") + "Extra: two\n");
    ASSERT_TRUE(other.Run("user-stream", {}, {"-i"}).HasMessage("Stream //s/dev saved."));
    RunResult committed = other.Run("user-stream", {}, {"-o", "//s/dev"});
    ASSERT_EQ(committed.forms.size(), 1u);
    EXPECT_EQ(Extra(committed.forms[0]), "two");
    // The client c still sees the value it opened, marked as open, which is the old value that the
    // submit must not write back.
    EXPECT_EQ(Extra(Output("//s/dev")), "one\t# open");

    // A file goes into the same submit, to show further down that the refused spec holds back the
    // file as well.
    ws.Write("a.txt", "a\n");
    ASSERT_LT(c.Run("user-add", {}, {"a.txt"}).WorstSeverity(), 2);
    RunResult r = c.Run("user-submit", {}, {"-d", "with the spec"});
    EXPECT_TRUE(r.HasMessage("Stream //s/dev is out of date; run 'q9 stream resolve'.")) << r.AllText();
    EXPECT_FALSE(r.HasMessage("submitted.")) << r.AllText();
    // Asks the other client, since c would be shown its opened copy and not the committed stream.
    committed = other.Run("user-stream", {}, {"-o", "//s/dev"});
    ASSERT_EQ(committed.forms.size(), 1u);
    EXPECT_EQ(Extra(committed.forms[0]), "two");
    // No revision of a.txt was stored either, so the submit failed as a whole.
    EXPECT_TRUE(Rows<DmrRev>(TBL_REV).empty());
}

// Resolving the opened copy against a newer committed spec.
struct StreamResolveQ9d : StreamOpenQ9d {
    // Writes the path lines of //s/dev as of a given change directly into the tables. A resolve
    // needs a base and a newer version at known numbers, and the stream command would pick the
    // number itself.
    void Version(int change, const std::vector<const char *> &views) {
        WithDm([&](Dm &dm) {
            DbArray rows(*GetSchemas().template_);
            for (const char *v : views) {
                DmrTemplate t;
                t.TVvfile.Set(v);
                rows.New(&t);
            }
            Error e;
            dm.PutStreamTemplate(StrRef("//s/dev"), change, StrRef("//s/main"), ST_DEVELOPMENT, rows, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        });
    }
    // Opened at 3; the copy appends a line, the spec at 9 puts one first.
    void SetUp() override {
        StreamOpenQ9d::SetUp();
        Version(3, {"...", "keep/...", "end/..."});
        ASSERT_TRUE(c.Run("user-stream", {}, {"edit"}).HasMessage("Stream //s/dev - opened on this client"));
        RunResult r = Input(Form("//s/dev", "development", "//s/main",
                                 "\tshare ...\n\tshare keep/...\n\tshare end/...\n\tisolate mine/...\n"));
        ASSERT_TRUE(r.HasMessage("Stream //s/dev saved.")) << r.AllText();
        // Adds its line at the front while the client's is at the end. The two changes do not
        // touch, so they can be merged without asking.
        Version(9, {"theirs/...", "...", "keep/...", "end/..."});
    }
    // Returns the opened lines in table order, so the comparisons check the order of the lines as
    // well as their content.
    std::vector<std::string> Opened() {
        std::vector<std::string> out;
        for (const DmrTemplateWx &w : Rows<DmrTemplateWx>(TBL_TEMPLATEWX)) out.push_back(w.TWvfile.Text());
        return out;
    }
};

TEST_F(StreamResolveQ9d, AutomaticMergeAndPreview) {
    // The preview names both sides, version 9 and base 3, and resolves nothing: the -am run
    // further down still finds the item to merge.
    RunResult r = c.Run("user-stream", {}, {"resolve", "-n", "-o"});
    EXPECT_TRUE(r.HasMessage("//s/dev Paths - resolving //s/dev@9 using base @3")) << r.AllText();
    r = c.Run("user-stream", {}, {"resolve", "-ax"});
    EXPECT_TRUE(r.HasMessage("Usage: stream resolve [ -af -am -as -at -ay -n -o ]")) << r.AllText();
    r = c.Run("user-stream", {}, {"resolve", "-am"});
    EXPECT_TRUE(r.HasMessage("//s/dev Paths - merge from //s/dev@9")) << r.AllText();
    // The merge keeps both additions, theirs at the front and the client's at the end, around the
    // three lines of the base.
    EXPECT_EQ(Opened(), (std::vector<std::string>{"theirs/...", "...", "keep/...", "end/...", "mine/..."}));
    // No item is left waiting, so the stream no longer counts as unresolved.
    EXPECT_TRUE(Rows<DmrBodResolve>(TBL_BODRESOLVE).empty());
}

TEST_F(StreamResolveQ9d, InteractiveAnswersOnlyItsOwnItems) {
    std::vector<WireMsg> asked;
    // Keeps every question, so that the test can look at what was offered, and answers theirs to
    // each.
    c.SetHandler("client-ActionResolve", [&](TestClient &cl, const WireMsg &m) {
        asked.push_back(m);
        return cl.Answer(m, true, {{"rUserResult", "rOptTheirs"}});
    });
    RunResult r = c.Run("user-stream", {}, {"resolve"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_EQ(asked.size(), 1u) << r.Describe();
    EXPECT_EQ(Val(asked[0], "confirm"), "dm-StreamResolve");
    EXPECT_EQ(Val(asked[0], "index"), "0");
    // The server suggests the merge, as the two sides do not conflict. The answer chooses
    // otherwise, and the client's line mine/... is gone from the result below.
    EXPECT_EQ(Val(asked[0], "rAutoResult"), "rOptMerge");
    EXPECT_TRUE(r.HasMessage("//s/dev Paths - copy from //s/dev@9")) << r.AllText();
    EXPECT_EQ(Opened(), (std::vector<std::string>{"theirs/...", "...", "keep/...", "end/..."}));

    // An answer outside a resolve, or naming an item never offered.
    r = c.Run("dm-StreamResolve", {{"rUserResult", "rOptYours"}, {"index", "0"}}, {});
    EXPECT_FALSE(r.HasMessage("ignored")) << r.AllText();
    ASSERT_FALSE(r.messages.empty());
    EXPECT_GE(r.messages[0].severity, 3) << r.AllText();
    // The connection still works after the error, and the stream is still open.
    RunResult again = c.Run("user-stream", {}, {"edit"});
    EXPECT_TRUE(again.HasMessage("already open")) << again.AllText();
}

TEST_F(StreamResolveQ9d, ForgedIndexIsRefused) {
    c.SetHandler("client-ActionResolve", [&](TestClient &cl, const WireMsg &m) {
        // The one item offered has index 0, and the answer claims to be for item 7. The server has
        // to check the number that comes back before using it.
        return cl.Answer(m, true, {{"rUserResult", "rOptYours"}, {"index", "7"}});
    });
    RunResult r = c.Run("user-stream", {}, {"resolve"});
    EXPECT_TRUE(r.HasMessage("Internal error: Bad stream resolve index!")) << r.AllText();
    // The item is still waiting, so the answer was not applied to some other item either.
    EXPECT_EQ(Rows<DmrBodResolve>(TBL_BODRESOLVE).size(), 1u);
}

TEST_F(StreamQ9d, OutputAsOfAChange) {
    WithDm([&](Dm &dm) {
        Error e;
        // Starts the change counter at 10, so that a version stored from here on is later than
        // change 5, which is asked for at the end.
        dm.SetCounterInt(StrRef("change"), 10, 1, 0, &e);
    });
    Save("//s/main", "mainline", "none");
    RunResult r = Input(Form("//s/dev", "development", "//s/main", "\tshare old/...\n"));
    ASSERT_TRUE(r.HasMessage("Stream //s/dev saved.")) << r.AllText();
    // Reads the change number from the stored rows, so the test does not depend on how a save
    // picks it.
    const int first = Rows<DmrTemplate>(TBL_TEMPLATE).back().TVchange;
    WithDm([&](Dm &dm) {
        Error e;
        // Moves the counter on by 5. The second save then becomes a version of its own and does
        // not replace the first under the same number.
        dm.SetCounterInt(StrRef("change"), first + 5, 1, 0, &e);
    });
    r = Input(Form("//s/dev", "development", "//s/main", "\tshare new/...\n"));
    ASSERT_TRUE(r.HasMessage("Stream //s/dev saved.")) << r.AllText();

    const std::string then = Output("//s/dev@" + std::to_string(first));
    EXPECT_NE(then.find("\tshare old/..."), std::string::npos) << then;
    EXPECT_NE(then.find("@" + std::to_string(first)), std::string::npos) << then;
    // An "@" with no number after it means the newest version.
    EXPECT_NE(Output("//s/dev@").find("\tshare new/..."), std::string::npos);
    // Change 5 is before the first version, so there is no form at all, and not a form with
    // defaults as for an unknown stream.
    r = c.Run("user-stream", {}, {"-o", "//s/dev@5"});
    EXPECT_TRUE(r.forms.empty());
    EXPECT_TRUE(r.HasMessage("No stream '//s/dev' existed at change 5")) << r.AllText();
}

TEST_F(StreamQ9d, TaggedOutputCarriesTheExtraTags) {
    Save("//s/main", "mainline", "none");
    Save("//s/virt", "virtual", "//s/main");
    // Puts a virtual stream between dev and main, so that parent and base parent differ.
    Save("//s/dev", "development", "//s/virt");
    RunResult r = c.Run("user-stream", {{"tag", ""}}, {"-o", "//s/dev"});
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    const TaggedRecord &t = r.records[0];
    EXPECT_EQ(t.Value("Stream"), "//s/dev");
    // An extra tag is announced by name and type under a number, and its value stands under the
    // name itself. The base parent is //s/main, as the virtual stream in between is passed over. A
    // missing extraTag2 shows that the list ends after two.
    EXPECT_EQ(t.Value("extraTag0"), "firmerThanParent");
    EXPECT_EQ(t.Value("extraTagType0"), "word");
    EXPECT_EQ(t.Value("firmerThanParent"), "false");
    EXPECT_EQ(t.Value("extraTag1"), "baseParent");
    EXPECT_EQ(t.Value("baseParent"), "//s/main");
    EXPECT_EQ(t.Get("extraTag2"), nullptr);
}

TEST_F(StreamQ9d, OutputWithTheGeneratedView) {
    Save("//s/main", "mainline", "none");
    RunResult r = Input(Form("//s/dev", "development", "//s/main",
                             "\tshare ...\n\texclude tmp/...\n\timport lib/... //depot/lib/...@12\n"));
    ASSERT_TRUE(r.HasMessage("Stream //s/dev saved.")) << r.AllText();
    // The option -v adds the view that the paths produce for the client t-ws. The share line maps
    // the whole stream, the exclude line gives an entry with a minus, and the import gives the
    // depot path, while its @12 moves into ChangeView.
    r = c.Run("user-stream", {}, {"-o", "-v", "//s/dev"});
    ASSERT_EQ(r.forms.size(), 1u) << r.Describe();
    const std::string &form = r.forms[0];
    for (const char *want : {"View:\n\t//s/dev/... //t-ws/...\n", "\t-//s/dev/tmp/... //t-ws/tmp/...\n",
                             "\t//depot/lib/... //t-ws/lib/...\n", "ChangeView:\n\t//depot/lib/...@12\n"})
        EXPECT_NE(form.find(want), std::string::npos) << want << "\n" << form;
    // Without -v the form has no view.
    EXPECT_EQ(Output("//s/dev").find("View:\n\t"), std::string::npos);
}

// First tries the two conversions that are refused, then turns a task stream with private rows
// into a development stream and checks that these rows have moved to the ordinary tables.
TEST_F(StreamQ9d, TaskStreamsBecomeOrdinary) {
    Save("//s/main", "mainline", "none");
    Save("//other/main", "mainline", "none");
    Save("//s/task", "task", "//s/main");
    Save("//s/far", "task", "//other/main");
    Save("//s/dev", "development", "//s/main");
    // The task stream's private revisions and integrations.
    WithDm([&](Dm &dm) {
        DbLockSet ls(dm.Env());
        // Both tables are named with their lock mode first and locked together by Lock. The rows
        // may be written only after that.
        DbTable *integ = ls.GetDb(TBL_INTEGTX, DbLockSet::WRITE);
        DbTable *revs = ls.GetDb(TBL_REVTX, DbLockSet::WRITE);
        Error e;
        ASSERT_TRUE(ls.Lock(&e));
        // Revision 1 is the branched one from change 11 and revision 2 the edit from change 12,
        // both of the same file.
        for (int rev : {1, 2}) {
            DmrRev r;
            r.REdfile.Set("//s/task/a.c");
            r.RErev = rev;
            r.REaction = rev == 1 ? ActBranch : ActEdit;
            r.REchange = 10 + rev;
            revs->Put(&r, &e);
        }
        DmrInteged i, reverse;
        i.INtfile.Set("//s/task/a.c");
        i.INffile.Set("//s/main/a.c");
        i.INetrev = 1;
        integ->Put(&i, &e);
        // An integration is stored from both sides, so the reverse of the record goes in too. This
        // is why two rows are expected after the conversion.
        DmrInteged::Reverse(reverse, i);
        integ->Put(&reverse, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    });
    RunResult r = Input(Form("//s/dev", "task", "//s/main"));
    EXPECT_TRUE(r.HasMessage("Cannot convert 'development' stream to 'task' stream.")) << r.AllText();
    // A task stream may have its parent in another depot but a development stream may not, so the
    // change of type fails although nothing else is different.
    r = Input(Form("//s/far", "development", "//other/main"));
    EXPECT_TRUE(r.HasMessage("Cannot convert 'task' stream to 'development' - parent from different depot."))
        << r.AllText();

    r = Input(Form("//s/task", "development", "//s/main"));
    EXPECT_TRUE(r.HasMessage("Stream '//s/task' converted from 'task' to 'development'.")) << r.AllText();
    // Both revisions are now in the ordinary table, and TBL_REVHX has one row for the one file.
    // The private tables have to be empty, or the file would be recorded twice.
    EXPECT_EQ(Rows<DmrRev>(TBL_REV).size(), 2u);
    EXPECT_EQ(Rows<DmrRev>(TBL_REVHX).size(), 1u);
    EXPECT_TRUE(Rows<DmrRev>(TBL_REVTX).empty());
    EXPECT_TRUE(Rows<DmrInteged>(TBL_INTEGTX).empty());
    EXPECT_EQ(Rows<DmrInteged>(TBL_INTEGED).size(), 2u);   // and its reverse
    DmrStream s;
    WithDm([&](Dm &dm) {
        Error e;
        dm.GetStream(StrRef("//s/task"), s, 1, &e);
    });
    EXPECT_EQ(s.STtype, ST_DEVELOPMENT);

    // A new stream where files already exist is refused.
    DmrRev row;
    row.REdfile.Set("//s/fresh/x");
    row.RErev = 1;
    // The file is put in the table of private revisions and not in TBL_REV, so that table has to
    // be searched as well before a new stream is allowed.
    PutRow(TBL_REVTX, &row);
    r = Input(Form("//s/fresh", "development", "//s/main"));
    EXPECT_TRUE(r.HasMessage("//s/fresh - can't create stream where files already exist.")) << r.AllText();
}

}   // namespace

namespace {

TEST_F(StreamQ9d, DeletingATaskStreamReleasesTheAttributeSetsOfItsOwnRevisions) {
    Save("//s/main", "mainline", "none");
    Save("//s/task", "task", "//s/main");
    // a.c#2 is the stream's own (set 5, held once); a.c#1 was promoted
    // and its set 6 is held by db.rev too.
    WithDm([&](Dm &dm) {
        DbLockSet ls(dm.Env());
        DbTable *revs = ls.GetDb(TBL_REVTX, DbLockSet::WRITE);
        DbTable *traits = ls.GetDb(TBL_TRAITS, DbLockSet::WRITE);
        Error e;
        ASSERT_TRUE(ls.Lock(&e));
        for (int rev : {1, 2}) {
            DmrRev r;
            r.REdfile.Set("//s/task/a.c");
            r.RErev = rev;
            // Revision 2 points to set 5 and revision 1 to set 6. The flag on revision 1 marks it
            // as the promoted one, whose set is not the stream's to release.
            r.REtraitlot = rev == 2 ? 5 : 6;
            r.REalazy = rev == 1 ? 0x2 : 0;
            revs->Put(&r, &e);
        }
        for (int set : {5, 6}) {
            // Each set gets two rows, its count of holders under the name refs and one attribute,
            // color. Set 5 starts at 1 and set 6 at 2.
            DmrTraits refs, attr;
            refs.TTtraitlot = attr.TTtraitlot = set;
            refs.TTname.Set("refs");
            refs.TTvalue.Set(set == 5 ? "1" : "2");
            traits->Put(&refs, &e);
            attr.TTname.Set("color");
            attr.TTtype = 1;
            attr.TTvalue.Set("red");
            traits->Put(&attr, &e);
        }
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    });
    RunResult r = c.Run("user-stream", {}, {"-d", "//s/task"});
    ASSERT_TRUE(r.HasMessage("Stream //s/task deleted.")) << r.AllText();
    EXPECT_TRUE(Rows<DmrRev>(TBL_REVTX).empty());
    std::vector<std::string> left;
    for (const DmrTraits &t : Rows<DmrTraits>(TBL_TRAITS))
        left.push_back(std::to_string(t.TTtraitlot) + " " + t.TTname.Text() + "=" + t.TTvalue.Text());
    // Set 5 lost its one holder, so its count and its attribute are both gone. Set 6 still has 2,
    // so deleting the promoted revision did not lower the count.
    EXPECT_EQ(left, (std::vector<std::string>{"6 color=red", "6 refs=2"}));
}

// A task stream's revisions live in db.revtx: its own client reads them,
// and the next command of the same connection, from another client, does
// not.
TEST_F(StreamQ9d, TaskStreamClientReadsItsPrivateRevisions) {
    Save("//s/main", "mainline", "none");
    Save("//s/task", "task", "//s/main");
    DmrRev row;
    row.REdfile.Set("//s/task/a.c");
    row.RErev = 1;
    row.REchange = 3;
    PutRow(TBL_REVTX, &row);
    Client("task-ws", "//s/task");
    // The client is given for this one command. The order is important: the next command runs on
    // the same connection without it, so a server that kept the private table in use would show
    // the file again.
    RunResult r = c.Run("user-files", {{"client", "task-ws"}}, {"//s/task/..."});
    EXPECT_TRUE(r.HasMessage("//s/task/a.c#1")) << r.AllText();
    r = c.Run("user-files", {}, {"//s/task/..."});
    EXPECT_FALSE(r.HasMessage("//s/task/a.c#1")) << r.AllText();
}

TEST_F(StreamQ9d, BranchFormShowsTheStreamAgainstItsParent) {
    Save("//s/main", "mainline", "none");
    Save("//s/dev", "development", "//s/main");
    // The output builds the view from the two streams, with the stream on the left and the parent
    // on the right. No branch b has to exist.
    RunResult r = c.Run("user-branch", {}, {"-o", "-S", "//s/dev", "-P", "//s/main", "b"});
    ASSERT_EQ(r.forms.size(), 1u) << r.Describe();
    EXPECT_NE(r.forms[0].find("View:\n\t//s/dev/... //s/main/...\n"), std::string::npos) << r.forms[0];
}

}   // namespace

namespace {

// The prompts come from db.message in the client's language, the rest in
// their own texts.
TEST_F(StreamResolveQ9d, InteractivePromptsInTheClientsLanguage) {
    DmrMessage m;
    m.MSlang.Set("fr");
    // A translation is found by its language and the code of the message, so the code is taken
    // from the message itself.
    m.MSid = (int)MsgUserStreams::UserPrompt.code;
    m.MSmsg.Set("Accepter(a) Passer(s) Aide(?) %option%: ");
    PutRow(TBL_MESSAGE, &m);
    std::vector<WireMsg> asked;
    c.SetHandler("client-ActionResolve", [&](TestClient &cl, const WireMsg &msg) {
        asked.push_back(msg);
        // Skipping leaves the item unresolved, which is enough here: the test looks at the
        // question and not at the result.
        return cl.Answer(msg, true, {{"rUserResult", "rOptSkip"}});
    });
    RunResult r = c.Run("user-stream", {{"language", "fr"}}, {"resolve"});
    ASSERT_EQ(asked.size(), 1u) << r.Describe();
    // The %option% is still in the text, so the server sends the prompt unfilled. The texts
    // checked next have no row in the table and come as they are built in.
    EXPECT_EQ(Val(asked[0], "rUserPrompt"), "Accepter(a) Passer(s) Aide(?) %option%: ");
    EXPECT_EQ(Val(asked[0], "rOptTheirs"), "at");
    EXPECT_EQ(Val(asked[0], "rPromptMerge"), "am: %resolveAction%");
    // A search from the back that may start only at 0 succeeds just when the help text begins with
    // these words.
    EXPECT_EQ(Val(asked[0], "rUserHelp").rfind("%resolveType% options:\n\n    Accept:\n", 0), 0u);
}

}   // namespace

namespace {

// A db.message that cannot be read: the prompts and the command's errors
// come in their own texts, the command goes on, and the error log says
// once why the translation was not used.
TEST_F(StreamResolveQ9d, AnUnreadableMessageTableLeavesThePlainTextsAndIsLogged) {
    DmrMessage m;
    m.MSlang.Set("fr");
    m.MSid = (int)MsgUserStreams::UserPrompt.code;
    m.MSmsg.Set("Accepter(a) Passer(s) Aide(?) %option%: ");
    PutRow(TBL_MESSAGE, &m);
    {
        // Every byte of the table replaced, its length kept.
        const std::string file = root.Path("db.message");
        const std::string bytes = ReadFileBytes(file);
        ASSERT_FALSE(bytes.empty());
        // Keeping the length makes the content the cause of the failure and not a file that is too
        // short.
        ASSERT_TRUE(WriteFileBytes(file, std::string(bytes.size(), 'Z')));
    }
    // The log already has text from the set-up, so its length is noted to look only at what the
    // command adds.
    const std::string logBefore = ReadFileBytes(root.Path("log"));
    std::vector<WireMsg> asked;
    c.SetHandler("client-ActionResolve", [&](TestClient &cl, const WireMsg &msg) {
        asked.push_back(msg);
        return cl.Answer(msg, true, {{"rUserResult", "rOptSkip"}});
    });
    RunResult r = c.Run("user-stream", {{"language", "fr"}}, {"resolve"});
    ASSERT_EQ(asked.size(), 1u) << r.Describe();
    // The built-in prompt in place of the French one from the row above. The question is still
    // asked, so the failed lookup did not stop the resolve.
    EXPECT_EQ(Val(asked[0], "rUserPrompt"), "Accept(a) Skip(s) Help(?) %option%: ") << r.Describe();
    EXPECT_EQ(Val(asked[0], "rOptTheirs"), "at");
    EXPECT_FALSE(r.HasMessage("db.message")) << "the client is not told of the table: " << r.AllText();

    const std::string log = ReadFileBytes(root.Path("log")).substr(logBefore.size());
    EXPECT_NE(log.find("db.message"), std::string::npos) << log;
    // Thirteen texts looked up, one entry.
    size_t entries = 0;
    // Counts log entries by their operation line. Each search begins one character after the last
    // match, so a match is not counted twice.
    for (size_t at = log.find("Operation: user-stream"); at != std::string::npos;
         at = log.find("Operation: user-stream", at + 1))
        entries++;
    EXPECT_EQ(entries, 1u) << log;

    // A failing command in the client's language: its error in its own
    // text, the table's failure logged again for this command.
    r = c.Run("user-stream", {{"language", "fr"}}, {"-Q"});
    EXPECT_TRUE(r.HasMessage("Usage: stream")) << r.Describe();
    EXPECT_FALSE(r.HasMessage("db.message")) << r.AllText();
    // Skips the log as it was before the first command and also what that command added, so the
    // entry found here belongs to the second one.
    const std::string later = ReadFileBytes(root.Path("log")).substr(logBefore.size() + log.size());
    EXPECT_NE(later.find("db.message"), std::string::npos) << later;
}

}   // namespace
