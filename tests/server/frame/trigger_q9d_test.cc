// Command triggers through the real q9d with /bin/sh scripts: a refusal
// before the command, the command-level variables, the triggers.io 1
// variable text, and a trigger after the command.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "db/dbarray.h"
#include "dm/dm.h"
#include "kit/errortext.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/files_helper.h"
#include "tests/server/form_helper.h"

using namespace kit;

namespace {

// Each test puts shell scripts and a trigger table in place, runs client commands against a real
// server process, and judges the result by the messages returned and by the files the scripts
// leave in the scratch root. The fixture's table and config are read by Configure, so a test fills
// them before it calls Start or Configure. A script that must not run is given a visible side
// effect, so that its absence can be checked. The last test takes another way: it submits its
// script to the depot and saves the trigger line through the form.
struct Trig {
    const char *name;
    int type;
    const char *path;
    std::string action;
};

struct TriggerQ9d : FormServer {
    std::vector<Trig> table;
    std::vector<std::pair<std::string, std::string>> config;

    // The position in the table becomes the row's sequence number, so triggers stand in the order
    // in which a test lists them. That order matters where one refusal must keep a later trigger
    // from running.
    void Configure() override {
        Depot("depot", 0);
        for (auto &kv : config) Config("any", kv.first.c_str(), kv.second.c_str());
        WithDm([&](Dm &dm) {
            DbArray rows(*GetSchemas().trigger);
            int seq = 0;
            Error e;
            for (const Trig &t : table) {
                DmrTrigger r;
                r.TRseq = seq++;
                r.TRname.Set(t.name);
                r.TRtrigger = t.type;
                r.TRdfile.Set(t.path);
                r.TRaction.Set(t.action.c_str());
                rows.Put(&r, &e);
            }
            dm.PutTriggerTable(rows, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        });
    }
    // Left empty because googletest calls SetUp before the test body, when table and config are
    // still empty. Start does the real setup once the body has filled them.
    void SetUp() override {}
    void Start() { FormServer::SetUp(); }

    // The mode bits matter: the action names the script itself and no shell is put in front of it,
    // so without execute permission it could not be started.
    std::string Script(const std::string &name, const std::string &body) {
        std::string p = root.Write(name, "#!/bin/sh\n" + body);
        chmod(p.c_str(), 0755);
        return p;
    }
    // Each argument on a line of "args", the input into "stdin".
    std::string Recorder() {
        // The script uses printf rather than echo so that backslashes or an argument such as -n
        // come out unchanged. Both files are overwritten on each run, so they show the last run
        // only.
        return Script("rec.sh", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + root.Path("args") +
                                    "'\ncat > '" + root.Path("stdin") + "'\n");
    }
    bool Exists(const std::string &name) {
        struct stat st;
        return stat(root.Path(name).c_str(), &st) == 0;
    }
};

// "user-info" runs without the gate, where pre-command triggers run, so a
// refusal is shown on a command that passes the gate.
TEST_F(TriggerQ9d, PreCommandRefusal) {
    // All three rows have type 21, the command type. t1 prints its reason and exits 1; t2 matches
    // the same command, and would create "ran" if the refusal did not stop the list.
    table = {{"t1", 21, "pre-user-branch", Script("nope.sh", "echo nope\nexit 1\n")},
             {"t2", 21, "pre-user-branch", Script("mark.sh", "touch '" + root.Path("ran") + "'\n")},
             {"t3", 21, "pre-user-info", Script("info.sh", "echo never\nexit 1\n")}};
    Start();
    RunResult r = c.Run("user-branch", {}, {"-o", "b1"});
    EXPECT_TRUE(r.HasMessage("'t1' validation failed: nope")) << r.Describe();
    EXPECT_FALSE(Exists("ran"));
    EXPECT_NE(root.Read("log").find("'t1' validation failed: nope"), std::string::npos) << root.Read("log");
    RunResult info = c.Run("user-info");
    EXPECT_TRUE(info.Released()) << info.Describe();
    EXPECT_FALSE(info.HasMessage("'t3' validation failed: never")) << info.Describe();
}

// The server's environment may hold passwords and tickets: a trigger sees
// only the few variables a program needs.
TEST_F(TriggerQ9d, ProgramsGetAMinimalEnvironment) {
    table = {{"e1", 21, "pre-user-branch", Script("env.sh", "env > '" + root.Path("env") + "'\n")}};
    // Start is not used here because the server needs extra environment variables of its own.
    // Configure is therefore called by hand, before the spawn, so that the server finds the
    // trigger table.
    Configure();
    ASSERT_TRUE(c.SpawnServer(root.Dir(), {"-L", root.Path("log")},
                              {"TEMP=" + root.Dir(), "Q9PASSWD=hunter2", "SECRET_TICKET=xyzzy", "LC_ALL=C"},
                              root.Path("stderr")));
    RunResult r = c.Run("user-branch", {}, {"-o", "b1"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    // The added newline lets the first variable be found like the others: a search for a newline
    // plus a name matches only at the start of a line, not inside a longer name.
    std::string env = "\n" + root.Read("env");
    EXPECT_EQ(env.find("hunter2"), std::string::npos) << env;
    // Searching for the name as well as the value also catches a variable that is handed on with
    // its value emptied.
    EXPECT_EQ(env.find("Q9PASSWD"), std::string::npos) << env;
    EXPECT_EQ(env.find("xyzzy"), std::string::npos) << env;
    EXPECT_NE(env.find("\nPATH="), std::string::npos) << env;
    EXPECT_NE(env.find("\nTEMP=" + root.Dir() + "\n"), std::string::npos) << env;
    EXPECT_NE(env.find("\nLC_ALL=C\n"), std::string::npos) << env;
}

// The action is split into arguments before variables are replaced, so a value with blanks stays
// whole. No shell reads the line, which leaves the semicolon and $(x) as plain text. An unknown
// %x% is kept as written, and 5%% becomes 5%.
TEST_F(TriggerQ9d, CommandVariablesArriveAsSingleArguments) {
    table = {{"v1", 21, "pre-user-files",
              Recorder() + " %args% %argsQuoted% %argc% %command% %client% %user% %clientprog% %clientversion% "
                           "%clientcwd% %serverroot% ; $(x) %x% 5%%"}};
    Start();
    // The arguments a:b and c: "args" is the text with a blank between
    // them, one argument however many blanks it holds; "argsQuoted" is
    // a%3Ab,c.
    RunResult r = c.Run("user-files", {}, {"a:b", "c"});
    EXPECT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(root.Read("args"),
              "a:b c\na%3Ab,c\n2\nuser-files\nt-ws\ntester\nq9test\n1.0\n/\n" + root.Dir() + "\n;\n$(x)\n%x%\n5%\n");
}

// Passwords given as arguments reach neither a trigger's argument list
// nor the trigger's log entries.
TEST_F(TriggerQ9d, PasswordArgumentsAreHidden) {
    // Each of the two text variables is replaced as a whole by one marker, while %argc% still
    // counts the real arguments: two flags and two values make 4.
    table = {{"p1", 21, "pre-user-passwd", Recorder() + " %args% %argsQuoted% %argc%"}};
    config = {{"serverlog.file.1", "all.csv"}};
    Start();
    RunResult r = c.Run("user-passwd", {}, {"-O", "OldSecret1", "-P", "NewSecret2"});
    EXPECT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(root.Read("args"), "(hidden)\n(hidden)\n4\n") << r.Describe();
    std::string log = root.Read("all.csv");
    // Finding the script's name shows that the trigger was logged at all; without this the next
    // check would also pass on an empty log.
    EXPECT_NE(log.find("rec.sh"), std::string::npos) << log;
    EXPECT_EQ(log.find("Secret"), std::string::npos) << log;
}

// The script appends, so both runs can be seen in one file. The second line must show b2: values
// kept from the connection's first command would repeat b1.
TEST_F(TriggerQ9d, EachCommandOfAConnectionDescribesItself) {
    table = {{"v1", 21, "pre-user-branch",
              Script("cmd.sh", "echo \"$@\" >> '" + root.Path("cmds") + "'\n") + " %command% %args%"}};
    Start();
    EXPECT_TRUE(c.Run("user-branch", {}, {"-o", "b1"}).Released());
    EXPECT_TRUE(c.Run("user-branch", {}, {"-o", "b2"}).Released());
    EXPECT_EQ(root.Read("cmds"), "user-branch -o b1\nuser-branch -o b2\n");
}

TEST_F(TriggerQ9d, VariableTextUnderTriggersIo1) {
    table = {{"v1", 21, "pre-user-branch",
              Script("io.sh", "cat > '" + root.Path("stdin") + "'\necho action:pass\necho message:all%20good\n")}};
    config = {{"triggers.io", "1"}};
    Start();
    // A passing trigger's message is sent only to clients above level 61, so the default level is
    // not relied on.
    c.SetLevel(62);
    RunResult r = c.Run("user-branch", {}, {"-o", "x\ny"});
    EXPECT_TRUE(r.HasMessage("all good")) << r.Describe();
    std::string in = root.Read("stdin");
    // The newline inside the argument arrives as %0A, which keeps every variable on one line of
    // the input. The newlines around the searched text pin it to a whole line.
    EXPECT_NE(in.find("\nargs:-o x%0Ay\n"), std::string::npos) << in;
    EXPECT_NE(in.find("\ncommand:user-branch\n"), std::string::npos) << in;
    EXPECT_NE(in.find("triggerMeta_name:v1\n"), std::string::npos) << in;
    EXPECT_NE(in.find("\nserverVersion:Q9D/"), std::string::npos) << in;
    EXPECT_NE(in.find("\nserverroot:" + root.Dir() + "\n"), std::string::npos) << in;
    EXPECT_NE(in.find("\nlanguage:unset\n"), std::string::npos) << in;
}

// The file is read as soon as the command returns, so the post-command trigger must have finished
// by then. The second script kills its own shell without printing anything: death by a signal
// counts as a refusal, with a stock text in place of the missing output.
TEST_F(TriggerQ9d, PostCommandTriggerAndSignals) {
    table = {{"after", 21, "post-user-info",
              Script("after.sh", "echo \"$@\" > '" + root.Path("after") + "'\n") + " %command%"},
             {"killed", 21, "pre-user-branch", Script("kill.sh", "kill -9 $$\n")}};
    Start();
    RunResult r = c.Run("user-info");
    EXPECT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(root.Read("after"), "user-info\n");
    RunResult f = c.Run("user-branch", {}, {"-o", "b1"});
    EXPECT_TRUE(f.HasMessage("'killed' validation failed: no error message")) << f.Describe();
}

// This fixture does not override the base setup, so the test body can run commands at once. The
// trigger is then added to a running server.
struct DepotScriptQ9d : ReportServer {
    static bool Exists(ScratchDir &d, const char *name) {
        struct stat st;
        return stat(d.Path(name).c_str(), &st) == 0;
    }
};

TEST_F(DepotScriptQ9d, DepotFileRunsFromAPrivateCopy) {
    std::string log = root.Path("copy.log");
    // The script reports on itself while it runs: its own path, its permission bits and its first
    // argument. The log path is written into the text because the script will run from another
    // place.
    ws.Write("t.sh", "#!/bin/sh\necho \"$0\" > '" + log + "'\nstat -c %a \"$0\" >> '" + log + "'\necho \"$1\" >> '" +
                         log + "'\n");
    Ok(c.Run("user-add", {}, {"t.sh"}));
    Ok(c.Run("user-submit", {}, {"-d", "script"}));
    c.QueueForm("Triggers:\n\tds command pre-user-branch \"%//depot/t.sh% %quote%\"\n");
    RunResult set = c.Run("user-triggers", {}, {"-i"});
    ASSERT_TRUE(set.HasMessage("Triggers saved.")) << set.Describe();

    RunResult r = c.Run("user-branch", {}, {"-o", "b1"});
    EXPECT_FALSE(r.HasMessage("validation failed")) << r.Describe();
    ASSERT_TRUE(Exists(root, "copy.log")) << r.Describe();
    std::string out = root.Read("copy.log");
    std::string copy = out.substr(0, out.find('\n'));
    // After the path come mode 500, which lets only the owner read and execute the copy, and the
    // lone double quote that %quote% stands for.
    EXPECT_EQ(out.substr(copy.size()), "\n500\n\"\n") << out;
    EXPECT_EQ(copy.substr(copy.size() - 3), ".sh") << copy;
    EXPECT_EQ(copy.find(root.Dir()), 0u) << "made in TEMP: " << copy;
    struct stat st;
    EXPECT_NE(stat(copy.c_str(), &st), 0) << "removed after the run: " << copy;

    chmod(ws.Path("t.sh").c_str(), 0444);   // as a sync leaves it
    // Once the deletion is submitted, the unchanged trigger line must fail on its next use, which
    // shows that the depot file is looked up per run and not kept from the earlier one.
    Ok(c.Run("user-delete", {}, {"t.sh"}));
    Ok(c.Run("user-submit", {}, {"-d", "gone"}));
    RunResult g = c.Run("user-branch", {}, {"-o", "b1"});
    EXPECT_TRUE(g.HasMessage("Trigger depot file '//depot/t.sh' not found, purged or wrong type for trigger 'ds'."))
        << g.Describe();
}

}   // namespace
