// tickets, serverid, and the admin sub-commands that go through the journal
// engine (dump, import, checkpoint, journal) against the real q9d.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "dm/upgrade/dmckphist.h"
#include "kit/scratch.h"
#include "tests/server/gate_helper.h"

using namespace kit;

namespace {

// Each test gets its own server root with two users, boss with super and lister with list, so one
// table of cases can put a permission refusal beside the call that works. Commands go through Run,
// while Q9d starts the server program on the same root, which lets a test compare what a command
// answers with what the program's own modes print. Tests also read files, counters and tables
// under the root, since a refused command has to leave them as they were. SetUp writes the
// protections before a test sends its first command.
struct AdminJournal : ::testing::Test {
    GateServer s;
    void SetUp() override {
        s.PutUser("boss");
        s.PutUser("lister");
        s.PutProtections({{"boss", "super", "//..."}, {"lister", "list", "//..."}});
    }
    // Opens a new client for each call, so no variable carries over from one command to the next,
    // and a call may be made while another client is still inside its own command. The release
    // check is an EXPECT because gtest allows ASSERT only in functions that return void.
    RunResult Run(const char *func, const std::vector<std::string> &args, const char *user = "boss") {
        auto c = s.Client();
        c->SetVar("user", user);
        RunResult r = c->Run(func, {}, args);
        EXPECT_TRUE(r.Released()) << r.Describe();
        return r;
    }
    // The arguments go to the shell as they stand. By default standard error is folded into the
    // result, which suits a search for an error text; a caller that wants only the data passes
    // another redirection for err.
    std::string Q9d(const std::string &args, const char *err = "2>&1") {
        return ShellOutput(DefaultServerProgram() + " -r " + s.root.Dir() + " " + args + " " + err);
    }
};

TEST_F(AdminJournal, TicketsWarns) {
    // The warning comes before any difference in permission shows: the super user and the list
    // user get the same single line.
    for (const char *user : {"boss", "lister"})
        EXPECT_EQ(Texts(Run("user-tickets", {}, user)),
                  (std::vector<std::string>{"Must upgrade to 2004.2 q9 to access tickets."}))
            << user;
}

TEST_F(AdminJournal, ServerIdIsSetOnceAndShownToListUsers) {
    using Lines = std::vector<std::string>;
    const std::string perm = "You don't have permission for this operation.";
    // The order of the steps matters, because each runs against the state the one before left. The
    // refused set by lister has to come before the one by boss, and the edge2 step is refused only
    // because edge1 is already stored.
    struct Step {
        std::vector<std::string> args;
        const char *user;
        Lines lines;
    } steps[] = {
        {{"a", "b"}, "boss", {"Usage: serverid [ serverID ]\nUnexpected arguments."}},
        {{}, "lister", {"Server does not yet have a server ID."}},
        {{"edge1"}, "lister", {perm}},
        {{"edge1"}, "boss", {"Server ID: edge1"}},
        {{}, "lister", {"Server ID: edge1"}},
        {{"edge2"}, "boss", {"Server already has a server ID: edge1"}},
    };
    for (const Step &k : steps)
        EXPECT_EQ(Texts(Run("user-serverid", k.args, k.user)), k.lines) << k.user << " " << k.args.size();
    // The file holds the bare ID: a newline at its end would fail this comparison.
    EXPECT_EQ(s.root.Read("server.id"), "edge1");
    // The run-and-exit mode refuses the second set as the command does.
    EXPECT_NE(Q9d("-xD edge2").find("Server already has a server ID: edge1"), std::string::npos);
}

// The records of a checkpoint text: its header and trailer notes and the
// end marker left out.
std::vector<std::string> Records(const std::string &text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        // A last line without a newline still counts. For "a\nb" the second search finds nothing,
        // nl becomes 3, "b" is taken, and at moves to 4, which ends the loop.
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(at, nl - at);
        // Calling rfind with position 0 is a prefix test, as it can match only at the start of the
        // line. Only the notes numbered 2 and 3 are left out; another @nx@ line would stay in the
        // comparison.
        const bool headOrTail = line.rfind("@nx@ 2 ", 0) == 0 || line.rfind("@nx@ 3 ", 0) == 0;
        if (!line.empty() && !headOrTail && line.rfind("@ex@", 0) != 0) out.push_back(line);
        at = nl + 1;
    }
    return out;
}

// The pieces are joined with no separator, so a record split between two messages becomes whole
// again before Records cuts the text into lines.
std::string Joined(const RunResult &r) {
    std::string all;
    for (const std::string &t : r.texts) all += t;
    return all;
}

TEST_F(AdminJournal, DumpThenImportIntoAnEmptyServer) {
    // Gives the dump a client row of its own, which the search for @ws1@ looks for below.
    s.PutClient("ws1", "/tmp/ws1", "boss");
    RunResult dump = Run("user-admin", {"dump"});
    ASSERT_FALSE(dump.texts.empty()) << dump.Describe();
    const std::string text = Joined(dump);
    const std::vector<std::string> records = Records(text);
    // The command and the offline dump must agree record by record and in the same order. Standard
    // error is dropped here so that no message of the program can pass for a record.
    EXPECT_EQ(records, Records(Q9d("-jd -", "2>/dev/null")));
    EXPECT_NE(text.find("@ws1@"), std::string::npos);

    // This second server gets none of the rows SetUp wrote, so what the later dump shows of them
    // must have come through the import.
    GateServer empty;
    auto c = empty.Client();
    c->SetVar("user", "boss");
    // The queued text is the client's answer when the import asks for its input, so it has to be
    // queued before Run.
    c->QueueForm(text);
    RunResult imp = c->Run("user-admin", {}, {"import", "-b", "0"});
    ASSERT_TRUE(imp.Released()) << imp.Describe();
    int rows = 0;
    // The comparison yields 0 or 1, which is added to the count. Only @pv@ lines are counted,
    // because the number in the import's message is that of the rows and not of every record line.
    for (const std::string &line : records) rows += line.rfind("@pv@", 0) == 0;
    EXPECT_EQ(Texts(imp), (std::vector<std::string>{"Imported " + std::to_string(rows) + " journal record(s)."}));

    auto again = empty.Client();
    again->SetVar("user", "boss");
    RunResult second = again->Run("user-admin", {}, {"dump"});
    ASSERT_TRUE(second.Released()) << second.Describe();
    // Closes the round trip: dump, import and dump again must give equal records in equal order.
    EXPECT_EQ(Records(Joined(second)), records);
}

TEST_F(AdminJournal, DumpAndImportUsage) {
    using Lines = std::vector<std::string>;
    const std::string adminUsage =
        "Usage: admin { checkpoint | journal | resetpassword | restart | stop | updatespecdepot | setldapusers }";
    const std::string perm = "You don't have permission for this operation.";
    // An extra argument to dump brings the general admin usage, while a bad option to import
    // brings import's own. The last case shows that -f does not get lister past the permission
    // check.
    struct Case {
        std::vector<std::string> args;
        const char *user;
        Lines lines;
    } cases[] = {
        {{"dump", "x"}, "boss", {adminUsage}},
        {{"dump"}, "lister", {perm}},
        {{"import", "-q"}, "boss", {"Usage: admin import [ -l ] [ -b batchsize ] [ -f ]\nInvalid option: -q."}},
        {{"import"}, "lister", {perm}},
        {{"import", "-f"}, "lister", {perm}},
    };
    for (const Case &k : cases) EXPECT_EQ(Texts(Run("user-admin", k.args, k.user)), k.lines) << k.args.back();
}

// The dump holds every table read-locked while its text goes out: a
// lockstat from another connection, asked while the dumping client has not
// read the rest (more than the connection buffers), sees the read locks.
TEST_F(AdminJournal, DumpHoldsReadLocksWhileItSends) {
    // The values alone come to 3000 times 600, or 1.8 million characters. A smaller dump could fit
    // in the connection's buffers, and the server might then finish and drop its locks before
    // lockstat asks.
    std::string big;
    const std::string value(600, 'v');
    for (int i = 0; i < 3000; i++) big += "@pv@ 1 @db.counters@ @c" + std::to_string(i) + "@ @" + value + "@ \n";
    {
        auto c = s.Client();
        c->SetVar("user", "boss");
        c->QueueForm(big);
        ASSERT_TRUE(c->Run("user-admin", {}, {"import"}).HasMessage("Imported 3000 journal record(s)."));
    }
    std::vector<std::string> during;
    auto c = s.Client();
    c->SetVar("user", "boss");
    // The handler runs while the dumping client is handling its first output, so that client reads
    // nothing more until lockstat has answered on its own connection. The test on during keeps
    // later output from asking again once there is an answer.
    c->SetHandler("client-OutputText", [&](TestClient &, const WireMsg &) {
        if (during.empty()) during = Texts(Run("user-lockstat", {}));
        return true;
    });
    RunResult dump = c->Run("user-admin", {}, {"dump"});
    ASSERT_TRUE(dump.Released()) << dump.Describe();
    for (const char *table : {"Read : db.rev", "Read : db.counters", "Read : db.user"})
        EXPECT_NE(std::find(during.begin(), during.end(), table), during.end()) << table;
    // A dump must not take write locks, so no line may begin with "Write".
    for (const std::string &line : during) EXPECT_EQ(line.rfind("Write", 0), std::string::npos) << line;
    // Once the dump has been released its locks must be gone too.
    EXPECT_EQ(Texts(Run("user-lockstat", {})), std::vector<std::string>{"No tables locked."});
}

// A replica refuses an import unless -f skips the service check; the super
// check stays.
TEST_F(AdminJournal, ImportOnAReplicaNeedsForce) {
    s.Set("db.replication", "readonly");
    s.Set("lbr.replication", "readonly");
    s.Set("Q9TARGET", "127.0.0.1:1");
    const std::string record = "@pv@ 1 @db.counters@ @imported@ @7@ \n";
    // The two refused cases come first, so a counter of "0" shows that they wrote nothing. The
    // forced import by boss is last because it sets the counter to 7 for good.
    struct Case {
        std::vector<std::string> args;
        const char *user;
        const char *message;
        const char *counter;
    } cases[] = {
        {{"import"}, "boss", "Replica does not support this command.", "0"},
        {{"import", "-f"}, "lister", "You don't have permission for this operation.", "0"},
        {{"import", "-f"}, "boss", "Imported 1 journal record(s).", "7"},
    };
    for (const Case &k : cases) {
        auto c = s.Client();
        c->SetVar("user", k.user);
        // The record is queued for the refused cases as well: if one were let through, it would
        // have data to import and the counter would show it.
        c->QueueForm(record);
        RunResult r = c->Run("user-admin", {}, k.args);
        EXPECT_TRUE(r.HasMessage(k.message)) << k.user << ": " << r.Describe();
        EXPECT_EQ(s.Counter("imported"), k.counter) << k.user;
    }
}

// The values the callback acts on are the ones the command asked with.
TEST_F(AdminJournal, ImportEchoingOtherValuesIsRefused) {
    const std::string record = "@pv@ 1 @db.counters@ @imported@ @7@ \n";
    // Each case changes one variable in the reply. With "-b 10", for example, the reply carries
    // line as 1 instead of the value the server sent, and the import must be refused. Both adding
    // a variable that was not asked with and dropping one that was are covered.
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::function<void(WireVars &)> alter;
    } cases[] = {
        {"lockAll added", {"import"}, [](WireVars &v) { TestClient::Put(v, "lockAll", ""); }},
        {"lockAll dropped", {"import", "-l"}, [](WireVars &v) { TestClient::Remove(v, "lockAll"); }},
        {"line changed", {"import", "-b", "10"}, [](WireVars &v) { TestClient::Put(v, "line", "1"); }},
        {"line added", {"import"}, [](WireVars &v) { TestClient::Put(v, "line", "1"); }},
    };
    for (const Case &k : cases) {
        auto c = s.Client();
        c->SetVar("user", "boss");
        // Takes the place of the client's usual answer to the input request: it echoes the
        // server's variables, alters one, adds the record as data and sends the result to the
        // function named in confirm. The record itself is valid, so the altered variable is the
        // only reason for a refusal.
        c->SetHandler("client-InputData", [&](TestClient &tc, const WireMsg &m) {
            WireVars v = TestClient::Echo(m);
            k.alter(v);
            TestClient::Put(v, "data", record);
            return tc.Send(*m.Get("confirm"), v);
        });
        RunResult r = c->Run("user-admin", {}, k.args);
        EXPECT_TRUE(r.HasMessage("Illegal command usage.")) << k.what << ": " << r.Describe();
        EXPECT_EQ(s.Counter("imported"), "0") << k.what;
    }
    // Echoed as asked, the same record goes in.
    auto c = s.Client();
    c->SetVar("user", "boss");
    c->QueueForm(record);
    // The control case: with -l and -b given and both echoed unchanged, the import succeeds, so
    // the refusals above are not caused by the options or the record.
    EXPECT_TRUE(c->Run("user-admin", {}, {"import", "-l", "-b", "10"}).HasMessage("Imported 1 journal record(s)."));
    EXPECT_EQ(s.Counter("imported"), "7");
}

TEST_F(AdminJournal, CheckpointUnderAPrefixWithItsTriggerAndHistory) {
    ASSERT_EQ(RunShell("mkdir -p " + s.root.Path("x")), 0);
    const std::string script = s.root.Path("rotated.sh");
    // The script appends its two arguments as one line per rotation, so the rotations file records
    // both the names handed to the trigger and how often it ran.
    s.root.Write("rotated.sh", "#!/bin/sh\necho \"$1 $2\" >> " + s.root.Path("rotations") + "\n");
    ASSERT_EQ(RunShell("chmod +x " + script), 0);
    {
        auto c = s.Client();
        c->SetVar("user", "boss");
        c->QueueForm("Triggers:\n\trot journal-rotate any \"" + script + " %checkpoint% %journal%\"\n");
        ASSERT_TRUE(c->Run("user-triggers", {}, {"-i"}).HasMessage("Triggers saved.")) << "triggers";
    }
    // The seeded journal has no header: rotate it away first (no prefix:
    // the server's own names).
    EXPECT_EQ(Texts(Run("user-admin", {"checkpoint"})), std::vector<std::string>{});
    const std::string first = s.root.Read("rotations");
    const std::string n = s.Counter("journal");
    // The counter is read after the first checkpoint. If n is 1, the second checkpoint writes
    // x/p.ckp.2 and closes the old journal as x/p.jnl.1: the checkpoint takes the new number and
    // the journal keeps the one it had.
    const std::string next = std::to_string(std::stoi(n.empty() ? "0" : n) + 1);
    const std::string ckp = "x/p.ckp." + next, jnl = "x/p.jnl." + (n.empty() ? "0" : n);
    RunResult r = Run("user-admin", {"checkpoint", "x/p"});
    EXPECT_EQ(Texts(r), std::vector<std::string>{});
    ASSERT_TRUE(PathExists(s.root.Path(ckp))) << r.Describe();
    ASSERT_TRUE(PathExists(s.root.Path(jnl)));
    std::string out;
    for (const std::string &f : {ckp, jnl})
        EXPECT_EQ(RunShell(DefaultServerProgram() + " -r " + s.root.Dir() + " -jv " + s.root.Path(f) + " 2>&1", &out),
                  0)
            << f << out;
    std::string sum = ShellOutput("openssl dgst -md5 -r " + s.root.Path(ckp) + " | cut -c1-32");
    // The .md5 file holds the digest in upper case, while openssl prints lower case. The newline
    // from the shell stays in sum, so the file must end with one too. The cast is needed because
    // toupper is undefined for negative char values.
    for (char &ch : sum) ch = (char)toupper((unsigned char)ch);
    EXPECT_EQ(s.root.Read("x/p.ckp." + next + ".md5"), "MD5 (" + ckp + ") = " + sum);
    // The first checkpoint ran one number earlier: with n at 1 its line reads "checkpoint.1
    // journal.0".
    EXPECT_EQ(first, "checkpoint." + n + " journal." + std::to_string(std::stoi(n) - 1) + "\n");
    EXPECT_EQ(s.root.Read("rotations"), first + ckp + " " + jnl + "\n");

    StrBuf root(s.root.Dir().c_str());
    CkpHistReader hist(&root);
    Error e;
    hist.Open(&e);
    DmrCkpHist row;
    int seen = 0;
    while (hist.Next(row, &e)) {
        EXPECT_TRUE(row.CKflags.EndsWith(" (admin checkpoint)")) << row.CKflags.Text();
        seen++;
    }
    // The two checkpoints together leave four history rows, each marked as coming from the admin
    // command.
    EXPECT_EQ(seen, 4);
}

// A prefix names files the server writes: only under its root or its
// journal's directory.
TEST_F(AdminJournal, PrefixesOutsideTheRootAreRefused) {
    ScratchDir elsewhere{"q9elsewhere"};
    // The db. files are left out of the listing because the commands themselves may create or
    // touch them; everything else under the root must look the same afterwards.
    const std::string before = ShellOutput("ls -R " + s.root.Dir() + " | grep -v '^db\\.'");
    struct Case {
        std::vector<std::string> args;
    } cases[] = {
        {{"checkpoint", elsewhere.Path("p")}}, {{"checkpoint", "../x"}},
        {{"checkpoint", "x/../../p"}},         {{"journal", elsewhere.Path("p")}},
        {{"journal", s.root.Dir() + "/../p"}},
    };
    // Two of the prefixes start inside the root and then climb out, "x/../../p" and the root's own
    // path followed by "/../p". Comparing the start of the text would accept them, so the path has
    // to be resolved first.
    for (const Case &k : cases) {
        RunResult r = Run("user-admin", k.args);
        EXPECT_EQ(Texts(r), std::vector<std::string>{"Journal prefix '" + k.args[1] +
                                                     "' must be a path under the server root or the journal "
                                                     "directory."})
            << k.args[1];
    }
    EXPECT_EQ(ShellOutput("ls -A " + elsewhere.Dir()), "");
    // Looks beside the root, where "../x" and the climbing prefixes would have put their files.
    // When nothing matches, grep -c prints 0 but exits with 1, hence the "|| true".
    EXPECT_EQ(ShellOutput("ls -A " + s.root.Dir() + "/.. | grep -c '^[px]\\.\\(ckp\\|jnl\\)\\.' || true"), "0\n");
    EXPECT_EQ(ShellOutput("ls -R " + s.root.Dir() + " | grep -v '^db\\.'"), before);

    struct Usage {
        std::vector<std::string> args;
        const char *user;
        std::string text;
    } usages[] = {
        {{"checkpoint", "a", "b"}, "boss", "Usage: admin checkpoint [ -z | -Z ] [ prefix ]\nUnexpected arguments."},
        {{"journal", "-Z"}, "boss", "Usage: admin journal [ -z ] [ prefix ]\nInvalid option: -Z."},
        {{"checkpoint"}, "lister", "You don't have permission for this operation."},
    };
    // The two commands differ in their options: checkpoint lists -Z, journal refuses it.
    for (const Usage &k : usages)
        EXPECT_EQ(Texts(Run("user-admin", k.args, k.user)), std::vector<std::string>{k.text}) << k.args[0];
    // Under the root a rotation goes through.
    RunResult j = Run("user-admin", {"journal", s.root.Path("jx")});
    EXPECT_EQ(Texts(j), std::vector<std::string>{});
    // An absolute prefix is accepted when it lies under the root, and the rotation leaves exactly
    // one journal file with that name.
    EXPECT_EQ(ShellOutput("ls " + s.root.Dir() + " | grep -c '^jx.jnl.'"), "1\n");
}

}   // namespace
