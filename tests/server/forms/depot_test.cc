// The depot and depots commands through the real q9d: depot forms, their
// checks, deletion and the listing.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "kit/errortext.h"
#include "kit/tablerows.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/form_helper.h"
#include "tests/server/gate_helper.h"

using namespace kit;

namespace {

// Sends user-depot and user-depots to a running server through a test client, then compares the
// reply text with the rows left in the tables. Input saves a form, Output fetches one, and Row,
// PutRev and Touch go around the commands to read or plant state in the database and on disk. A
// refusal is checked twice, by its message and by the stored row, so one that still wrote
// something fails the test. DepotListQ9d adds a fixed set of depots for the listing tests, and
// DepotOutOfSync damages that set with one extra row. The rights test stands apart, on a
// GateServer with its own protections.
struct DepotQ9d : FormServer {
    // The form is queued before the run so that it is ready when the server asks for it. The -i
    // goes in front of the other arguments, so Input(form, {"-f"}) runs "-i -f".
    RunResult Input(const std::string &form, std::vector<std::string> more = {}, TestClient *who = nullptr) {
        TestClient &cl = who ? *who : c;
        cl.QueueForm(form);
        more.insert(more.begin(), "-i");
        return cl.Run("user-depot", {}, more);
    }
    // The -o goes first, so Output({"-t", "spec", "n"}) runs "-o -t spec n". A reply without
    // exactly one form fails the test but does not stop it; with no form at all the result is an
    // empty string, and the caller's text search then decides.
    std::string Output(std::vector<std::string> args) {
        args.insert(args.begin(), "-o");
        RunResult r = c.Run("user-depot", {}, args);
        EXPECT_EQ(r.forms.size(), 1u) << r.Describe();
        return r.forms.empty() ? std::string() : r.forms[0];
    }
    // Reads the depot table directly, so the answer does not depend on the command under test.
    // Only a return of 1 from GetDepot counts as found. The row is copied to out even when nothing
    // was found, so callers must check the result before they use it.
    bool Row(const char *name, DmrDepot *out = nullptr) {
        bool found = false;
        WithDm([&](Dm &dm) {
            DmrDepot d;
            Error e;
            found = dm.GetDepot(StrRef(name), d, 0, &e) == 1;
            if (out) *out = d;
        });
        return found;
    }
    // Plants a revision row with no submit and no archive file, which makes a depot non-empty in
    // the metadata alone. Touch is the counterpart for the disk.
    void PutRev(int table, const char *dfile) {
        DmrRev r;
        r.REdfile.Set(dfile);
        r.RErev = 1;
        WithDm([&](Dm &dm) { kit::PutRow(dm, table, r); });
    }
    // A file in the archive directory of a depot whose map is "<dir>/...".
    void Touch(const std::string &dir) {
        // The file sits one level down, so the depot's directory itself holds only a subdirectory.
        // An ASSERT in a void helper leaves just the helper: the test is marked failed but runs
        // on.
        ASSERT_EQ(RunShell("mkdir -p '" + root.Path(dir) + "/sub' && touch '" + root.Path(dir) + "/sub/f'"), 0);
    }
};

TEST_F(DepotQ9d, SpecDepotFromInputAndTheOnlyOne) {
    RunResult r = Input("Depot: spec\nType: spec\nSuffix: .q9s\nMap: spec/...\n");
    ASSERT_TRUE(r.HasMessage("Depot spec saved.")) << r.AllText();
    DmrDepot d;
    ASSERT_TRUE(Row("spec", &d));
    // The form's word "spec" is stored as type number 2. Elsewhere in these tests 0 is local, 1 is
    // remote and 3 is stream.
    EXPECT_EQ(d.DPtype, 2);
    // DPextra is shared between depot types: a spec depot keeps its suffix there, a stream depot
    // its depth.
    EXPECT_EQ(std::string(d.DPextra.Text()), ".q9s");
    EXPECT_EQ(std::string(d.DPmap.Text()), "spec/...");

    // The next form of this connection is archived in it.
    c.QueueForm("TypeMap:\n\tbinary //depot/....gif\n");
    r = c.Run("user-typemap", {}, {"-i"});
    ASSERT_TRUE(r.HasMessage("Typemap saved.")) << r.AllText();
    std::string bytes;
    // The path is built from the depot's map directory, the form name, the stored suffix and the
    // revision: spec/ + typemap + .q9s + ,d/1.1.gz.
    EXPECT_TRUE(ReadFileBytes(root.Path("spec/typemap.q9s,d/1.1.gz"), &bytes)) << r.AllText();

    r = Input("Depot: spec2\nType: spec\nMap: spec2/...\n");
    EXPECT_TRUE(r.HasMessage("There is already a spec depot called 'spec'.")) << r.AllText();
    EXPECT_FALSE(Row("spec2"));
    // The same form for the same depot must not run into the one-spec-depot rule. That check has
    // to leave out the depot being saved, or no spec depot could ever be edited.
    r = Input("Depot: spec\nType: spec\nSuffix: .q9s\nMap: spec/...\n");
    EXPECT_TRUE(r.HasMessage("Depot spec not changed.")) << r.AllText();
    // Everything but the SpecMap is as stored, so "saved" here shows that a change in the SpecMap
    // alone counts as a change.
    r = Input(
        "Depot: spec\nType: spec\nSuffix: .q9s\nMap: spec/...\nSpecMap:\n\t//spec/client/...\n\t-//spec/job/...\n");
    EXPECT_TRUE(r.HasMessage("Depot spec saved.")) << r.AllText();
    // Both lines must come back in the order given and with the leading minus kept.
    std::string form = Output({"spec"});
    EXPECT_NE(form.find("SpecMap:\n\t//spec/client/...\n\t-//spec/job/...\n"), std::string::npos) << form;
}

TEST_F(DepotQ9d, OutputFormOfANewOrExistingDepot) {
    ASSERT_TRUE(Input("Depot: e\nType: stream\nStreamDepth: 1\nMap: e/...\n").HasMessage("Depot e saved."));
    Depot("e", 3);   // the stored depth made empty
    // The absent strings start with a newline, so they match only a field at the start of a line
    // and not a mention of its name elsewhere in the form. Without -t a new depot is local and
    // shows Address, Suffix and StreamDepth together; with -t spec or -t remote just the field of
    // that type stays. Depot e has an empty stored depth, yet its form must show //e/1.
    struct Case {
        std::vector<std::string> args;
        std::vector<const char *> present, absent;
    } cases[] = {
        {{"n"},
         {"Depot:\tn\n", "Owner:\ttester\n", "Created by tester.", "Type:\tlocal\n", "Address:\tlocal\n",
          "Suffix:\t.q9s\n", "StreamDepth:\t//n/1\n", "Map:\tn/...\n"},
         {}},
        // clang-format off
        {{"-t", "spec", "n"}, {"Type:\tspec\n", "Suffix:\t.q9s\n"}, {"\nAddress:", "\nStreamDepth:"}},
        {{"-t", "remote", "n"}, {"Type:\tremote\n", "Address:\tlocal\n"}, {"\nSuffix:", "\nStreamDepth:"}},
        {{"e"}, {"Type:\tstream\n", "StreamDepth:\t//e/1\n"}, {"\nAddress:", "\nSuffix:"}},
        // clang-format on
    };
    for (const Case &k : cases) {
        std::string form = Output(k.args);
        for (const char *p : k.present) EXPECT_NE(form.find(p), std::string::npos) << p << " in\n" << form;
        for (const char *a : k.absent) EXPECT_EQ(form.find(a), std::string::npos) << a << " in\n" << form;
    }
    // The loop asked for "n" three times, with different types, and none of these may have left a
    // row.
    EXPECT_FALSE(Row("n")) << "showing a form writes nothing";
}

TEST_F(DepotQ9d, RefusedFormsWriteNothing) {
    // The two stream cases lie just outside the range 1-10: the path //s/1/.../11 counts as 11
    // levels, and the plain number 0 is one too few. The map a/../../m/... starts as a relative
    // path but climbs out of the root, so a check of the first character alone would not catch it.
    struct Case {
        const char *name, *form, *message;
    } cases[] = {
        {"s", "Depot: s\nType: stream\nStreamDepth: //s/1/2/3/4/5/6/7/8/9/10/11\nMap: s/...\n",
         "Depot 's' of type stream requires StreamDepth field between 1-10."},
        {"s", "Depot: s\nType: stream\nStreamDepth: 0\nMap: s/...\n",
         "Depot 's' of type stream requires StreamDepth field between 1-10."},
        {"g.git", "Depot: g.git\nType: graph\nMap: g/...\n",
         "Graph Depot name g.git is invalid. The name may not include the string .git."},
        {".gitg", "Depot: .gitg\nType: graph\nMap: g/...\n", "Graph Depot name .gitg is invalid."},
        {"m", "Depot: m\nType: local\nMap: m/*/...\n",
         "Map entry 'm/*/...' must have only 1 wildcard which must be a trailing '/...' or '\\...'."},
        {"m", "Depot: m\nType: local\nMap: m/x\n", "must have only 1 wildcard"},
        {"m", "Depot: m\nType: local\nMap: /tmp/m/...\n",
         "Map entry '/tmp/m/...' must be a relative path under the depot root, without '..' components."},
        {"m", "Depot: m\nType: local\nMap: a/../../m/...\n", "must be a relative path under the depot root"},
        {"m", "Depot: m\nType: local\nMap: m/...\nSpecMap:\n\t//spec/...\n",
         "SpecMap entries may only be added for a depot of type 'spec'."},
        {"m", "Depot: m\nType: bogus\nMap: m/...\n", "Invalid depot type 'bogus'."},
        {"m", "Depot: m\nType: spec\nSuffix: 12\nMap: m/...\n", ""},
    };
    for (const Case &k : cases) {
        RunResult r = Input(k.form);
        // Two messages are expected for a refused form: the general one that names the depot
        // specification, and the particular cause.
        EXPECT_TRUE(r.HasMessage("Error in depot specification.")) << k.form << r.AllText();
        EXPECT_TRUE(r.HasMessage(k.message)) << k.form << r.AllText();
        // Names repeat between cases, so a row written by one wrong acceptance also fails the
        // later cases of that name.
        EXPECT_FALSE(Row(k.name)) << k.form;
    }
    // A depth written as a path stores its number of levels.
    RunResult r = Input("Depot: s\nType: stream\nStreamDepth: //s/1/2\nMap: s/...\n");
    ASSERT_TRUE(r.HasMessage("Depot s saved.")) << r.AllText();
    DmrDepot d;
    ASSERT_TRUE(Row("s", &d));
    // //s/1/2 has two components after the depot name, so the stored depth is "2".
    EXPECT_EQ(std::string(d.DPextra.Text()), "2");
    // The path form is rebuilt from the number: depth 2 of depot s becomes //s/1/2 again.
    EXPECT_NE(Output({"s"}).find("StreamDepth:\t//s/1/2\n"), std::string::npos);
}

TEST_F(DepotQ9d, TypeChangeNeedsForceAndEmptyArchives) {
    // The row is put in place directly with type 0, local, and Touch then gives it archive
    // content. The depot thus meets both obstacles to a type change.
    Depot("d1", 0);
    Touch("d1");
    RunResult r = Input("Depot: d1\nType: stream\nStreamDepth: 1\nMap: d1/...\n");
    EXPECT_TRUE(r.HasMessage("Depot type cannot be changed.")) << r.AllText();
    // With -f the first refusal is passed and the second check, for content in the archive
    // directory, is reached. Force does not override that one.
    r = Input("Depot: d1\nType: stream\nStreamDepth: 1\nMap: d1/...\n", {"-f"});
    EXPECT_TRUE(r.HasMessage("Cannot update depot d1 type while it contains file content.")) << r.AllText();
    // Moving the map with the type does not hide the old archive.
    r = Input("Depot: d1\nType: stream\nStreamDepth: 1\nMap: elsewhere/...\n", {"-f"});
    EXPECT_TRUE(r.HasMessage("Cannot update depot d1 type while it contains file content.")) << r.AllText();
    // After three refusals the stored type must still be local.
    DmrDepot d;
    ASSERT_TRUE(Row("d1", &d));
    EXPECT_EQ(d.DPtype, 0);

    // Only the directory goes; the depot row stays as it was. The same forced form that was
    // refused above must now pass, which ties the refusal to the files on disk.
    ASSERT_EQ(RunShell("rm -rf '" + root.Path("d1") + "'"), 0);
    r = Input("Depot: d1\nType: stream\nStreamDepth: 1\nMap: d1/...\n", {"-f"});
    EXPECT_TRUE(r.HasMessage("Depot d1 saved.")) << r.AllText();
    ASSERT_TRUE(Row("d1", &d));
    EXPECT_EQ(d.DPtype, 3);
}

TEST_F(DepotQ9d, DeletionChecksRowsThenTheArchiveDirectory) {
    ASSERT_TRUE(Input("Depot: used\nType: local\nMap: used/...\n").HasMessage("Depot used saved."));
    PutRev(TBL_REVSX, "//used/f");
    // The empty string stands for the run without a flag. Revision rows block deletion in both
    // runs, as -f has no effect on this check.
    for (const char *f : {"", "-f"}) {
        std::vector<std::string> args = {"-d", "used"};
        // Inserting at position 1 keeps -d first and the name last: "-d -f used".
        if (*f) args.insert(args.begin() + 1, f);
        RunResult r = c.Run("user-depot", {}, args);
        EXPECT_TRUE(r.HasMessage("Depot used isn't empty. To delete a depot")) << f << r.AllText();
        EXPECT_TRUE(Row("used")) << f;
    }

    ASSERT_TRUE(Input("Depot: arch\nType: local\nMap: arch/...\n").HasMessage("Depot arch saved."));
    Touch("arch");
    // No revision rows name this depot, so the row check passes and the files on disk are what
    // stops the deletion.
    RunResult r = c.Run("user-depot", {}, {"-d", "arch"});
    EXPECT_TRUE(r.HasMessage("Depot arch isn't empty of archive contents.")) << r.AllText();
    EXPECT_TRUE(Row("arch"));
    // Here force does help: archive files without revision rows are no reason to keep the depot.
    r = c.Run("user-depot", {}, {"-d", "-f", "arch"});
    EXPECT_TRUE(r.HasMessage("Depot arch deleted.")) << r.AllText();
    EXPECT_FALSE(Row("arch"));

    // A remote depot's map is no directory of this server.
    ASSERT_TRUE(
        Input("Depot: rmt\nType: remote\nAddress: localhost:1666\nMap: //depot/...\n").HasMessage("Depot rmt saved."));
    // The local directory bears the depot's name but has nothing to do with its map, //depot/...,
    // so it must not hold up a deletion without -f.
    Touch("rmt");
    r = c.Run("user-depot", {}, {"-d", "rmt"});
    EXPECT_TRUE(r.HasMessage("Depot rmt deleted.")) << r.AllText();

    r = c.Run("user-depot", {}, {"-d", "nosuch"});
    // Severity 3 and above is a failure. The wording is left open, and the next line makes sure
    // that no deletion is claimed.
    EXPECT_GE(r.WorstSeverity(), 3) << r.AllText();
    EXPECT_FALSE(r.HasMessage("deleted.")) << r.AllText();
}

TEST_F(DepotQ9d, UsageAndExistsRefusals) {
    // Each message is the beginning or the whole of the expected text. The usage line follows the
    // mode in effect: "-o -d x" gets the one for -o, while two names without a mode get the
    // general one.
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        // clang-format off
        {{"-i", "x"}, "Usage: depot -i"},
        {{"-i", "-o"}, "Usage: depot -i"},
        {{"-o"}, "Usage: depot -o depotname"},
        {{"-o", "-d", "x"}, "Usage: depot -o depotname"},
        {{"-d"}, "Usage: depot -d depotname"},
        {{"a", "b"}, "Usage: depot [ -i -o -t type ] [ -d [ -f ] ] depotname"},
        {{"-o", "-t", "bogus", "x"}, "Invalid depot type 'bogus'."},
        // clang-format on
    };
    for (const Case &k : cases) {
        RunResult r = c.Run("user-depot", {}, k.args);
        EXPECT_TRUE(r.HasMessage(k.message)) << k.message << ": " << r.AllText();
        // Arguments must be refused before any form goes out to the client.
        EXPECT_TRUE(r.forms.empty());
    }
    // Without --exists an unknown name gets a form filled with defaults, as "n" does above; with
    // it the same request fails.
    RunResult r = c.Run("user-depot", {}, {"-o", "--exists", "nosuch"});
    EXPECT_GE(r.WorstSeverity(), 3) << r.AllText();
    EXPECT_TRUE(r.forms.empty()) << "no form before the depot is known";
    EXPECT_NE(Output({"--exists", "depot"}).find("\nDepot:\tdepot\n"), std::string::npos);
}

TEST_F(DepotQ9d, InteractiveEditUsesTheForcedCallbackWithForce) {
    // Stands in for the user's editor: it gets the form text and returns the edited text. The
    // replaced phrase "Created by tester." is 18 characters long. On the second run the
    // description already reads "Edited.", nothing is found, and the form goes back as it came.
    c.editor = [](const std::string &form) {
        std::string f = form;
        size_t at = f.find("Created by tester.");
        if (at != std::string::npos) f.replace(at, 18, "Edited.");
        return std::optional<std::string>(f);
    };
    RunResult r = c.Run("user-depot", {}, {"ed"});
    const WireMsg *edit = r.Find("client-EditData");
    ASSERT_NE(edit, nullptr) << r.Describe();
    // The confirm variable names the function the client calls with the edited form. Force must
    // travel in that name, since the edited form comes back as a separate message.
    EXPECT_EQ(Val(*edit, "confirm"), "dm-UpdateDepotSpec");
    EXPECT_TRUE(r.HasMessage("Depot ed saved.")) << r.AllText();
    r = c.Run("user-depot", {}, {"-f", "ed"});
    edit = r.Find("client-EditData");
    ASSERT_NE(edit, nullptr) << r.Describe();
    EXPECT_EQ(Val(*edit, "confirm"), "dm-UpdateDepotSpecF");
    // Force does not turn an unedited form into a save.
    EXPECT_TRUE(r.HasMessage("Depot ed not changed.")) << r.AllText();
    // The same connection sees the new depot at once.
    r = c.Run("user-depots", {}, {});
    EXPECT_TRUE(r.HasMessage("Depot ed ")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("'Edited.'")) << r.AllText();
}

TEST_F(DepotQ9d, DeletedDepotLeavesTheMapsOfTheConnection) {
    ASSERT_TRUE(Input("Depot: un1\nType: unload\nMap: un1/...\n").HasMessage("Depot un1 saved."));
    RunResult r = Input("Depot: un2\nType: unload\nMap: un2/...\n");
    EXPECT_TRUE(r.HasMessage("There is already an unload depot called 'un1'.")) << r.AllText();
    r = c.Run("user-depot", {}, {"-d", "un1"});
    ASSERT_TRUE(r.HasMessage("Depot un1 deleted.")) << r.AllText();
    // The very form refused above must now pass on the same connection. It would fail if the
    // connection went on using depot data loaded before un1 was deleted.
    r = Input("Depot: un2\nType: unload\nMap: un2/...\n");
    EXPECT_TRUE(r.HasMessage("Depot un2 saved.")) << r.AllText();
}

// Showing and listing take the list right; writing takes super.
TEST(DepotRights, ListShowsSuperWrites) {
    GateServer s;
    s.PutUser("tester");
    // The single line gives list on everything, so each refusal below comes from the level needed
    // and not from the path.
    s.PutProtections({{"tester", "list", "//..."}});
    auto c = s.Client();
    struct Case {
        const char *func;
        std::vector<std::string> args;
        const char *form;   // for input mode
        bool allowed;
    } cases[] = {
        // clang-format off
        {"user-depot", {"-o", "depot"}, nullptr, true},
        {"user-depots", {}, nullptr, true},
        {"user-depot", {"-i"}, "Depot: d9\nType: local\nMap: d9/...\n", false},
        {"user-depot", {"-d", "depot"}, nullptr, false},
        {"user-server", {"-o", "s9"}, nullptr, true},
        {"user-servers", {}, nullptr, true},
        {"user-server", {"-i"}, "ServerID: s9\nType: server\nServices: standard\n", false},
        // clang-format on
    };
    for (const Case &k : cases) {
        if (k.form) c->QueueForm(k.form);
        RunResult r = c->Run(k.func, {}, k.args);
        // Only the permission message is compared, in both directions. An allowed case may still
        // end in some other message, so neither server s9 nor any listing content has to exist.
        EXPECT_EQ(r.HasMessage("You don't have permission for this operation."), !k.allowed)
            << k.func << " " << ::testing::PrintToString(k.args) << r.Describe();
    }
}

struct DepotListQ9d : DepotQ9d {
    // The rows are added out of name order, so a sorted listing cannot be mere insertion order.
    // The third argument is the depth for the stream depot s and the address for the remote depot
    // rm.
    void Configure() override {
        Depot("depot", 0);
        Depot("s", 3, "2");
        Depot("rm", 1, "host:1666");
        Depot("ar", 4);
    }
    // Keeps the order of the records, so comparing with a list of names checks the sorting as
    // well.
    std::vector<std::string> Names(const RunResult &r) {
        std::vector<std::string> out;
        for (const TaggedRecord &t : r.records) out.push_back(t.Value("name"));
        return out;
    }
};

TEST_F(DepotListQ9d, TaggedRowsAndWhatEachClientSees) {
    // The api level decides which depots are listed. At 70 all four appear; the client at 67
    // further down gets the same command and must not see ar.
    c.ProtocolVars().push_back({"api", "70"});
    RunResult r = c.Run("user-depots", {{"tag", ""}, {"enableStreams", "yes"}}, {});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(Names(r), (std::vector<std::string>{"ar", "depot", "rm", "s"}));
    for (const TaggedRecord &t : r.records) {
        for (const char *v : {"name", "time", "type", "map", "desc"}) EXPECT_NE(t.Get(v), nullptr) << v;
        const std::string n = t.Value("name");
        // Each type-specific field must be on its own depot and missing from the others: depth
        // only for the stream depot, extra only for the remote one.
        EXPECT_EQ(t.Get("depth") != nullptr, n == "s") << n;
        EXPECT_EQ(t.Get("extra") != nullptr, n == "rm") << n;
    }
    EXPECT_EQ(r.records[3].Value("depth"), "2");
    EXPECT_EQ(r.records[2].Value("extra"), "host:1666");
    EXPECT_EQ(r.records[2].Value("type"), "remote");

    // enableStreams set to "no" hides the stream depot s. The name filters differ in case
    // handling: "R*" finds rm with -E, which ignores case, and finds nothing with -e. An empty
    // result is still a successful command.
    struct Case {
        std::vector<std::string> args;
        WireVars vars;
        std::vector<std::string> names;
    } cases[] = {
        // clang-format off
        {{}, {{"tag", ""}, {"enableStreams", "no"}}, {"ar", "depot", "rm"}},
        {{"-t", "remote"}, {{"tag", ""}}, {"rm"}},
        {{"-e", "*r*"}, {{"tag", ""}}, {"ar", "rm"}},
        {{"-E", "R*"}, {{"tag", ""}}, {"rm"}},
        {{"-e", "R*"}, {{"tag", ""}}, {}},
        // clang-format on
    };
    for (const Case &k : cases) {
        r = c.Run("user-depots", k.vars, k.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_EQ(Names(r), k.names) << r.AllText();
    }

    TestClient old;
    ASSERT_TRUE(Spawn(old));
    old.ProtocolVars().push_back({"api", "67"});
    r = old.Run("user-depots", {{"tag", ""}, {"enableStreams", "yes"}}, {});
    EXPECT_EQ(Names(r), (std::vector<std::string>{"depot", "rm", "s"}));
    // Untagged lines.
    r = old.Run("user-depots", {}, {"-t", "remote"});
    // The line is matched in two parts, and the text between them is not checked. The quotes at
    // the end are empty because the depot has no description.
    EXPECT_TRUE(r.HasMessage("Depot rm ")) << r.AllText();
    EXPECT_TRUE(r.HasMessage(" remote host:1666 rm/... ''")) << r.AllText();

    // A depot the user's protections do not cover is not listed.
    c.QueueForm("Protections:\n\tsuper user tester * //...\n\tsuper user tester * -//rm/...\n");
    // The later line takes //rm/... away again from a user who has super on everything. Saving
    // must give no warning or error, or the listing below would run under the old protections.
    ASSERT_LT(c.Run("user-protect", {}, {"-i"}).WorstSeverity(), 2);
    r = c.Run("user-depots", {{"tag", ""}, {"enableStreams", "yes"}}, {});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(Names(r), (std::vector<std::string>{"ar", "depot", "s"}));
}

TEST_F(DepotListQ9d, ListingRefusals) {
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        // clang-format off
        {{"-e", "a", "-E", "b"}, "Specify either -e or -E, not both."},
        {{"-e", "a**"}, "Senseless juxtaposition of wildcards in 'a**'."},
        {{"x"}, "Usage: depots [ -t type ]"},
        {{"-t", "bogus"}, "Invalid depot type 'bogus'."},
        {{"-e", "//x@1"}, "Revision chars (@, #) not allowed in '//x@1'."},
        // clang-format on
    };
    for (const Case &k : cases) {
        RunResult r = c.Run("user-depots", {{"tag", ""}}, k.args);
        EXPECT_TRUE(r.HasMessage(k.message)) << k.message << ": " << r.AllText();
        // Bad arguments are refused before the first record goes out, so a client never gets a
        // partial list along with the error.
        EXPECT_TRUE(r.records.empty());
    }
}

// A "//" pattern without wildcards names the depot of its first component.
TEST_F(DepotListQ9d, PathPatternsNameADepot) {
    // Only the first component counts, so //rm/team/tool finds rm although the rest is no depot.
    // An unknown depot gives an empty list and no error.
    for (const auto &[arg, names] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"//depot", {"depot"}}, {"//rm/team/tool", {"rm"}}, {"//nosuch", {}}}) {
        RunResult r = c.Run("user-depots", {{"tag", ""}}, {"-e", arg});
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_EQ(Names(r), names) << arg << " " << r.AllText();
    }
}

// A depot row without its domain row is a damaged root: the listing says so,
// unless it reads lockless, where the row may be a save in flight.
struct DepotOutOfSync : DepotListQ9d {
    // The four sound depots come first, so the listing has good rows next to the damaged one. The
    // row for "lone" goes into the depot table alone, with no matching domain row.
    void Configure() override {
        DepotListQ9d::Configure();
        Config("any", "db.peeking", "1");
        DmrDepot d;
        d.DPname.Set("lone");
        d.DPmap.Set("lone/...");
        PutRow(TBL_DEPOT, &d);
    }
};

TEST_F(DepotOutOfSync, ReportedUnderLocksSkippedLockless) {
    RunResult r = c.Run("user-depots", {{"tag", ""}}, {});
    EXPECT_TRUE(r.HasMessage("Depot and domains table out of sync!")) << r.AllText();
    // One damaged row suppresses the whole listing, the four sound depots included.
    EXPECT_TRUE(r.records.empty());
    // The setting is changed while the server is running, and a new client is spawned for it, so
    // the second listing does not run on the connection opened under the old value.
    Config("any", "db.peeking", "3");
    TestClient lockless;
    ASSERT_TRUE(Spawn(lockless));
    r = lockless.Run("user-depots", {{"tag", ""}}, {});
    ASSERT_TRUE(r.Released()) << r.Describe();
    // Only "lone" is left out. The stream depot s is listed although the request has no
    // enableStreams variable, so it takes an explicit "no" to hide it.
    EXPECT_EQ(Names(r), (std::vector<std::string>{"ar", "depot", "rm", "s"})) << r.AllText();
}

}   // namespace
