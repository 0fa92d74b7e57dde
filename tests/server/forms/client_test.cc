// The client form through the real q9d: a new client's defaults, the
// validation refusals, deletion with opened, pending and shelved work,
// switching, temporary clients and templates.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/streams/dmstream.h"
#include "kit/errortext.h"
#include "kit/tablerows.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/form_helper.h"

using namespace kit;

namespace {

// Tests send user-client commands over the connection c and check the reply messages, the returned
// forms and, through WithDm, the database rows themselves. Form builds the text, Input queues it
// and runs the command with -i, and Output fetches a form with -o. Opened, Have and Change write
// rows straight into the tables, so a test can have opened, synced or pending work without running
// the commands that make it. CountRows and ClientExists then read the database rather than trust
// the server's reply. Fixtures derived from this one override Configure to start with other depots
// or settings.
struct ClientQ9d : FormServer {
    // A client form with a view and the given extra fields.
    static std::string Form(const std::string &name, const std::string &view, const std::string &extra = "") {
        // The extra text is spliced in as it stands before "View:", so it must be whole lines that
        // each end in a newline. Only the first view line gets its tab here; a caller with more
        // lines writes "\n\t" between them. The name also ends up in Root, so a test of a special
        // root has to write its form by hand.
        return "Client: " + name + "\nRoot: /tmp/" + name + "\n" + extra + "View:\n\t" + view + "\n";
    }
    RunResult Input(const std::string &form, const std::vector<std::string> &more = {}) {
        // The form is queued before Run because the command asks for it while it is running.
        c.QueueForm(form);
        std::vector<std::string> args = {"-i"};
        args.insert(args.end(), more.begin(), more.end());
        return c.Run("user-client", {}, args);
    }
    std::string Output(const std::string &name, const WireVars &vars = {}) {
        RunResult r = c.Run("user-client", vars, {"-o", name});
        EXPECT_TRUE(r.Released()) << r.Describe();
        // A reply without a form gives an empty string. Checks that a text is present then fail,
        // but checks that a text is absent would pass, so those need a positive check on the same
        // form beside them.
        return r.forms.empty() ? std::string() : r.forms[0];
    }
    void Opened(const std::string &client, const std::string &file, int change = 0) {
        // Both paths are built from the same file name, as if the client mapped //depot/... to its
        // root. The row is written without looking at the client's view, and the user is tester
        // whoever the connection runs as.
        DmrWorking w = kit::WorkingRow(("//" + client + "/" + file).c_str(), ("//depot/" + file).c_str(),
                                       client.c_str(), "tester", 0, ActEdit, change);
        PutRow(TBL_WORKING, &w);
    }
    void Have(const std::string &client, const std::string &file) {
        DmrHave h = kit::HaveRow(("//" + client + "/" + file).c_str(), ("//depot/" + file).c_str(), 1);
        PutRow(TBL_HAVE, &h);
    }
    // The tests use status 0 for a pending change and 0x02 for one with shelved files. The same
    // row goes into both change tables, so that they agree; the deletion tests count the rows of
    // TBL_CHANGEX.
    void Change(int number, const std::string &client, int status) {
        DmrChange ch;
        ch.CHchange = number;
        ch.CHkey = number;
        ch.CHclient.Set(StrRef(client.c_str()));
        ch.CHuser.Set("tester");
        ch.CHstatus = (uint8_t)status;
        PutRow(TBL_CHANGE, &ch);
        PutRow(TBL_CHANGEX, &ch);
    }
    // Counts the rows of the whole table, whichever client they belong to, so an expected number
    // must cover everything the test has put there. An ASSERT in the lambda leaves only the
    // lambda: a failed lock is recorded as a failure and 0 is returned.
    int CountRows(int table) {
        int n = 0;
        WithDm([&](Dm &dm) {
            DbLockSet ls(dm.Env());
            // The table is named to the lock set first, then locked, and the cursor reads only
            // once the lock is held.
            DbTable *t = ls.GetDb(table, DbLockSet::READ);
            Error e;
            ASSERT_TRUE(ls.Lock(&e));
            DbCursor cur(t);
            cur.Position(nullptr);
            DmrWorking w;
            DmrHave h;
            DmrChange ch;
            // Next takes an untyped pointer, so the buffer must match the table. Any table other
            // than TBL_WORKING and TBL_HAVE is read as a change row; counting another kind of
            // table needs its own buffer here.
            void *r = table == TBL_WORKING ? (void *)&w : table == TBL_HAVE ? (void *)&h : (void *)&ch;
            while (cur.Next(r, &e)) ++n;
        });
        return n;
    }
    bool ClientExists(const std::string &name) {
        bool found = false;
        WithDm([&](Dm &dm) {
            DmrDomain row;
            Error e;
            // Looks the name up among the domain rows of type 'c'. Any result but 1, an error
            // included, counts as not there.
            found = dm.GetDomain('c', StrRef(name.c_str()), row, 0, &e) == 1;
        });
        return found;
    }
};

// The client ws1 is never saved here, so everything in the form comes from the server's defaults
// and from what the connection tells it.
TEST_F(ClientQ9d, NewClientShowsItsDefaults) {
    // The default Root is taken from this directory, so it has to be set before the form is asked
    // for.
    c.SetVar("cwd", "/home/tester/ws1");
    std::string form = Output("ws1");
    EXPECT_NE(form.find("Client:\tws1\n"), std::string::npos) << form;
    EXPECT_NE(form.find("Owner:\ttester\n"), std::string::npos) << form;
    EXPECT_NE(form.find("Root:\t/home/tester/ws1\n"), std::string::npos) << form;
    EXPECT_NE(form.find("Options:\tnoallwrite noclobber nocompress unlocked nomodtime normdir\n"), std::string::npos)
        << form;
    EXPECT_NE(form.find("SubmitOptions:\tsubmitunchanged\n"), std::string::npos) << form;
    EXPECT_NE(form.find("LineEnd:\tlocal\n"), std::string::npos) << form;
    EXPECT_NE(form.find("Created by tester."), std::string::npos) << form;
    // The graph depot "repo" is listed but not mapped.
    EXPECT_NE(form.find("View:\n\t//depot/... //ws1/...\n"), std::string::npos) << form;
    EXPECT_EQ(form.find("//repo"), std::string::npos) << form;
    // Type and Backup are left out of the plain form, while the tagged reply below gives both with
    // their default values. Update is absent because nothing has been saved yet;
    // SavedFormReadsBackAndResavesUnchanged finds it after a save.
    EXPECT_EQ(form.find("Type:"), std::string::npos) << form;
    EXPECT_EQ(form.find("Backup:"), std::string::npos) << form;
    EXPECT_EQ(form.find("Update:"), std::string::npos) << form;

    c.ProtocolVars().push_back({"api", "58"});
    // With the tag variable the reply comes as a record of named fields instead of a form text,
    // and view lines become numbered fields starting at View0.
    RunResult r = c.Run("user-client", {{"tag", ""}}, {"-o", "ws1"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    EXPECT_EQ(r.records[0].Value("Type"), "writeable");
    EXPECT_EQ(r.records[0].Value("Backup"), "enable");
    EXPECT_EQ(r.records[0].Value("View0"), "//depot/... //ws1/...");
    EXPECT_EQ(r.records[0].Value("Client"), "ws1");
}

TEST_F(ClientQ9d, InteractiveEditSavesTheEditedForm) {
    // The callback plays the user's editor: it gets the form and returns the edited text, or an
    // empty optional to decline. Without -i or -o the command takes this interactive path.
    c.editor = [](const std::string &form) {
        std::string f = form;
        size_t at = f.find("Created by tester.");
        // 18 is the length of "Created by tester.", so exactly that sentence is replaced. If it
        // were not found, the form would go back unedited and the later look for "My workspace."
        // would fail.
        if (at != std::string::npos) f.replace(at, 18, "My workspace.");
        return std::optional<std::string>(f);
    };
    RunResult r = c.Run("user-client", {}, {"ed1"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    const WireMsg *edit = r.Find("client-EditData");
    ASSERT_NE(edit, nullptr) << r.Describe();
    EXPECT_EQ(Val(*edit, "confirm"), "dm-UpdateClientSpec");
    EXPECT_TRUE(r.HasMessage("Client ed1 saved.")) << r.AllText();
    EXPECT_NE(Output("ed1").find("My workspace."), std::string::npos);
    // Declined: nothing changes.
    c.editor = [](const std::string &) { return std::optional<std::string>(); };
    r = c.Run("user-client", {}, {"ed2"});
    EXPECT_FALSE(ClientExists("ed2")) << r.AllText();
}

// Asks for the same form over two connections and compares the field definitions sent with it. The
// connection that sets enableStreams to "no" must get a definition without Stream and ChangeView,
// but still with View.
TEST_F(ClientQ9d, DefinitionVariantByClientSupport) {
    c.ProtocolVars().push_back({"specstring", ""});
    RunResult r = c.Run("user-client", {}, {"-o", "d1"});
    const WireMsg *out = r.Find("client-OutputData");
    ASSERT_NE(out, nullptr) << r.Describe();
    EXPECT_NE(Val(*out, "specdef").find("Stream;code:314"), std::string::npos) << Val(*out, "specdef");

    TestClient old;
    ASSERT_TRUE(Spawn(old));
    old.ProtocolVars().push_back({"specstring", ""});
    old.ProtocolVars().push_back({"enableStreams", "no"});
    r = old.Run("user-client", {}, {"-o", "d1"});
    // The message has to be looked up again, since r now holds the reply of the other connection.
    out = r.Find("client-OutputData");
    ASSERT_NE(out, nullptr) << r.Describe();
    std::string def = Val(*out, "specdef");
    EXPECT_EQ(def.find("Stream;code:314"), std::string::npos) << def;
    EXPECT_EQ(def.find("ChangeView"), std::string::npos) << def;
    EXPECT_NE(def.find("View;code:311;type:wlist;words:2;len:64;;"), std::string::npos) << def;

    // --exists wants the client to be there.
    r = c.Run("user-client", {}, {"-o", "--exists", "nosuch"});
    // Without --exists an unknown name is no error: d1 above was never saved either, and its form
    // was returned.
    EXPECT_TRUE(r.HasMessage("Client 'nosuch' unknown - use 'client' command to create it.")) << r.AllText();
    EXPECT_TRUE(r.forms.empty());
}

// Two depots of type 0, so that the default view cannot simply map one depot to the client's root.
struct TwoDepots : ClientQ9d {
    // Depots set up before the first start replace the default ones.
    void Configure() override {
        Depot("depot", 0);
        Depot("other", 0);
    }
};

// With a single local depot the default view is //depot/... //ws1/..., as
// NewClientShowsItsDefaults expects. With two, that pattern would put equal paths of both depots
// in the same place, so each is mapped below a directory of its own name.
TEST_F(TwoDepots, EachLocalDepotGetsItsOwnDirectory) {
    std::string form = Output("ws1");
    EXPECT_NE(form.find("View:\n\t//depot/... //ws1/depot/...\n\t//other/... //ws1/other/...\n"), std::string::npos)
        << form;
}

// The form read back holds more than was sent in, such as the Update field. Sending it in again
// must still count as no change, so the fields the server adds must survive the round trip without
// looking like an edit.
TEST_F(ClientQ9d, SavedFormReadsBackAndResavesUnchanged) {
    RunResult r = Input(Form("ws1", "//depot/... //ws1/...", "AltRoots:\n\t/alt/one\n\t/alt/two\n"));
    ASSERT_TRUE(r.HasMessage("Client ws1 saved.")) << r.AllText();
    std::string form = Output("ws1");
    EXPECT_NE(form.find("AltRoots:\n\t/alt/one\n\t/alt/two\n"), std::string::npos) << form;
    EXPECT_NE(form.find("Update:\t"), std::string::npos) << form;
    c.QueueForm(form);
    r = c.Run("user-client", {}, {"-i"});
    EXPECT_TRUE(r.HasMessage("Client ws1 not changed.")) << r.AllText();
}

// Each case breaks one rule and expects the matching refusal. The texts may be fragments, because
// HasMessage accepts a part of a message, as "saved." shows. The root case writes its form out,
// since Form would derive the root from the name.
TEST_F(ClientQ9d, ValidationRefusals) {
    struct Case {
        const char *what;
        std::string form;
        const char *text;
    } cases[] = {
        {"view outside the depots", Form("v1", "//nosuch/... //v1/..."), "Mapping '//nosuch/...' is not under"},
        {"client side outside the namespace", Form("v2", "//depot/... //other/..."),
         "Mapping '//other/...' is not under"},
        {"a third AltRoots", Form("v3", "//depot/... //v3/...", "AltRoots:\n\t/a\n\t/b\n\t/c\n"),
         "Too many client root alternatives -- only 2 allowed."},
        {"a root with @", "Client: v4\nRoot: /tmp/a@b\nView:\n\t//depot/... //v4/...\n",
         "Embedded special characters (*, %, #, @) not allowed in '/tmp/a@b'."},
        {"the reserved name", Form("_____CLIENT_UNSET_____", "//depot/... //_____CLIENT_UNSET_____/..."),
         "that is a reserved name."},
        {"readonly without its directory", Form("v5", "//depot/... //v5/...", "Type: readonly\n"),
         "'readonly' client type has not been configured for this server."},
        {"an unknown option", Form("v6", "//depot/... //v6/...", "Options: nosuchword\n"),
         "Invalid option 'nosuchword' in client option field."},
        // clang-format off
        {"four dots on one side", Form("v7", "//depot/.... //v7/..."), "Only three ... permitted in '//depot/....'."},
        {"a leading dash", Form("-v8", "//depot/... //-v8/..."), "Initial dash character not allowed in '-v8'."},
        {"an all-digit name", Form("123", "//depot/... //123/..."), "Purely numeric name not allowed - '123'."},
        {"a double quote", Form("\"v9\"\"x\"", "//depot/... //v9/..."), "Double quotes"},
        // clang-format on
    };
    for (const auto &k : cases) {
        RunResult r = Input(k.form);
        // All cases share one connection, so the test stops if a command does not finish. A wrong
        // message is only recorded, and the remaining cases still run.
        ASSERT_TRUE(r.Released()) << k.what << ": " << r.Describe();
        EXPECT_TRUE(r.HasMessage(k.text)) << k.what << ": " << r.AllText();
        EXPECT_GE(r.WorstSeverity(), 3) << k.what;
        // The right text is not enough: a server that complained and still saved the form would be
        // caught here.
        EXPECT_FALSE(r.HasMessage("saved.")) << k.what;
    }
}

// "%40" is the escaped form of "@", so this root is accepted where the plain /tmp/a@b in
// ValidationRefusals is refused. The rest changes the type of the same client, first with a file
// opened and then without.
TEST_F(ClientQ9d, EscapedRootAndTypeChanges) {
    RunResult r = Input("Client: e1\nRoot: /tmp/a%40b\nView:\n\t//depot/... //e1/...\n");
    EXPECT_TRUE(r.HasMessage("Client e1 saved.")) << r.AllText();
    // Opened files keep a client from becoming a graph client.
    Opened("e1", "a.c");
    r = Input("Client: e1\nRoot: /tmp/a%40b\nType: graph\nView:\n\t//depot/... //e1/...\n");
    EXPECT_TRUE(r.HasMessage("Can't change client type when files are open!")) << r.AllText();
    // The forced deletion also clears the opened file, as DeletionWithOpenedAndPendingWork checks.
    // The e1 made next therefore has nothing open, and the change to graph can go through.
    ASSERT_TRUE(c.Run("user-client", {}, {"-d", "-f", "e1"}).HasMessage("deleted."));
    r = Input("Client: e1\nRoot: /tmp/e1\nView:\n\t//depot/... //e1/...\n");
    ASSERT_TRUE(r.HasMessage("Client e1 saved.")) << r.AllText();
    r = Input("Client: e1\nRoot: /tmp/e1\nType: graph\nView:\n\t//depot/... //e1/...\n");
    EXPECT_TRUE(r.HasMessage("Client e1 saved.")) << r.AllText();
    // The storage kind is fixed once the client exists.
    r = Input("Client: e1\nRoot: /tmp/e1\nType: readonly\nView:\n\t//depot/... //e1/...\n");
    EXPECT_TRUE(r.HasMessage("'readonly' client type has not been configured")) << r.AllText();
}

// The view shrinks from //depot/... to //depot/doc/... while src/a.c is synced and src/b.c is
// opened. Both lie outside the new view, so the server has to keep a mapping for them in the view
// table beside the line from the form.
TEST_F(ClientQ9d, ViewChangeKeepsTheHaveMap) {
    ASSERT_TRUE(Input(Form("hv", "//depot/... //hv/...")).HasMessage("saved."));
    Have("hv", "src/a.c");
    Opened("hv", "src/b.c");
    RunResult r = Input(Form("hv", "//depot/doc/... //hv/doc/..."));
    ASSERT_TRUE(r.HasMessage("Client hv saved.")) << r.AllText();
    std::vector<std::string> rows;
    WithDm([&](Dm &dm) {
        DbLockSet ls(dm.Env());
        DbTable *t = ls.GetDb(TBL_VIEW, DbLockSet::READ);
        Error e;
        ASSERT_TRUE(ls.Lock(&e));
        DbCursor cur(t);
        cur.Position(nullptr);
        DmrView v;
        while (cur.Next(&v, &e)) {
            // The table holds the view lines of every client, so only those of hv are collected.
            // They are turned into strings here because the row and the lock end with the lambda.
            if (v.VIname == "hv")
                rows.push_back(std::to_string(v.VImapflag) + " " + v.VIdfile.Text() + " " + v.VIvfile.Text());
            // The row is reset after each read so that no field of one line can show up in the
            // next.
            v = DmrView();
        }
    });
    // The synced and opened files stay mapped: what the two paths share
    // below their third "/" collapses into one line.
    EXPECT_EQ(rows, (std::vector<std::string>{"0 //depot/doc/... //hv/doc/...", "3 //depot/... //hv/..."}));
    std::string form = Output("hv");
    EXPECT_EQ(form.find("//hv/src"), std::string::npos) << form;
    r = Input(Form("hv", "//depot/doc/... //hv/doc/..."));
    // The view table now has one line more than the form. That kept line must not count as a
    // difference, or each save of the same view would be taken for a change.
    EXPECT_TRUE(r.HasMessage("Client hv not changed.")) << r.AllText();
}

TEST_F(ClientQ9d, LockedClientOfAnotherUser) {
    // These lines go into each of the forms, so the only difference between bob's form and alice's
    // is the Description.
    const std::string locked = "Owner: bob\nOptions: locked\n";
    c.SetVar("user", "bob");
    ASSERT_TRUE(Input(Form("x", "//depot/... //x/...", locked)).HasMessage("Client x saved."));
    c.SetVar("user", "alice");
    RunResult r = Input(Form("x", "//depot/... //x/...", locked + "Description:\n\tchanged\n"));
    EXPECT_TRUE(r.HasMessage("Locked client 'x' owned by 'bob'; use -f to force update.")) << r.AllText();
    // alice's forced save leaves the client owned by bob and locked, which the refusal of her
    // deletion below relies on.
    r = Input(Form("x", "//depot/... //x/...", locked + "Description:\n\tchanged\n"), {"-f"});
    EXPECT_TRUE(r.HasMessage("Client x saved.")) << r.AllText();
    // Deleting it needs -f, its owner's deletion too.
    r = c.Run("user-client", {}, {"-d", "x"});
    EXPECT_TRUE(r.HasMessage("Locked client 'x' owned by 'bob'; use -f to force update.")) << r.AllText();
    c.SetVar("user", "bob");
    r = c.Run("user-client", {}, {"-d", "x"});
    // The owner is refused as well, but with another message: for bob the obstacle is the lock
    // itself, not somebody else's ownership.
    EXPECT_TRUE(r.HasMessage("Client 'x' is locked and can't be deleted.")) << r.AllText();
    r = c.Run("user-client", {}, {"-d", "-f", "x"});
    EXPECT_TRUE(r.HasMessage("Client x deleted.")) << r.AllText();
}

// a.c is opened in change 7 and b.c in no numbered change, with a have row and the pending change
// 7 beside them. The plain deletion names the opened files and must leave the client and both
// working rows alone; the forced one must clear all of it.
TEST_F(ClientQ9d, DeletionWithOpenedAndPendingWork) {
    ASSERT_TRUE(Input(Form("ws1", "//depot/... //ws1/...")).HasMessage("saved."));
    Opened("ws1", "a.c", 7);
    Opened("ws1", "b.c");
    Have("ws1", "a.c");
    Change(7, "ws1", 0);
    RunResult r = c.Run("user-client", {}, {"-d", "ws1"});
    EXPECT_TRUE(r.HasMessage("Client 'ws1' has files opened.")) << r.AllText();
    EXPECT_TRUE(ClientExists("ws1"));
    EXPECT_EQ(CountRows(TBL_WORKING), 2);

    r = c.Run("user-client", {}, {"-d", "-f", "ws1"});
    EXPECT_TRUE(r.HasMessage("Client ws1 deleted.")) << r.AllText();
    EXPECT_FALSE(ClientExists("ws1"));
    // Everything in these tables was put there for ws1, so counting whole tables is enough to show
    // that nothing of the client remains.
    EXPECT_EQ(CountRows(TBL_WORKING), 0);
    EXPECT_EQ(CountRows(TBL_HAVE), 0);
    EXPECT_EQ(CountRows(TBL_CHANGEX), 0);
}

// No file is opened here, so the pending change alone must be enough to refuse the deletion. In
// the test before, the opened files were reported first.
TEST_F(ClientQ9d, PendingChangeRefusesDeletion) {
    ASSERT_TRUE(Input(Form("ws1", "//depot/... //ws1/...")).HasMessage("saved."));
    Change(3, "ws1", 0);
    RunResult r = c.Run("user-client", {}, {"-d", "ws1"});
    EXPECT_TRUE(r.HasMessage("Client 'ws1' has pending changes.")) << r.AllText();
    EXPECT_TRUE(ClientExists("ws1"));
}

// Shelved files hold a client even against -f, and each change that has some must be named, hence
// two of them. -Fs works only together with -f.
TEST_F(ClientQ9d, ShelvedChangesStayWithDashFs) {
    ASSERT_TRUE(Input(Form("ws1", "//depot/... //ws1/...")).HasMessage("saved."));
    Change(4, "ws1", 0x02);
    Change(9, "ws1", 0x02);
    RunResult r = c.Run("user-client", {}, {"-d", "-f", "ws1"});
    EXPECT_TRUE(r.HasMessage("Client 'ws1' has files shelved;")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("File(s) shelved in change 4")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("File(s) shelved in change 9")) << r.AllText();
    EXPECT_TRUE(ClientExists("ws1"));

    r = c.Run("user-client", {}, {"-d", "-Fs", "ws1"});
    EXPECT_TRUE(r.HasMessage("Usage: client -d [ -f [ -Fs ] ] clientname")) << r.AllText();

    r = c.Run("user-client", {}, {"-d", "-f", "-Fs", "ws1"});
    EXPECT_TRUE(r.HasMessage("Client ws1 deleted.")) << r.AllText();
    EXPECT_FALSE(ClientExists("ws1"));
    // The client is gone but changes 4 and 9 are both still there. In
    // DeletionWithOpenedAndPendingWork the forced deletion removed the pending change without
    // shelved files.
    EXPECT_EQ(CountRows(TBL_CHANGEX), 2);
}

// Combinations of flags that must be refused from the arguments alone. No form is queued for any
// of them, not even for the case with -i.
TEST_F(ClientQ9d, UsageErrors) {
    struct Case {
        std::vector<std::string> args;
        const char *text;
    } cases[] = {
        // clang-format off
        {{"-i", "ws1"}, "Usage: client -i [ -f ]"},
        {{"-o", "-d", "ws1"}, "Usage: client -o [ -t template ] clientname"},
        {{"-s", "ws1"}, "Usage: client -s [ -f ] -t template | -S stream [ clientname ]"},
        {{"-s", "-f", "ws1"}, "Usage: client -s [ -f ] -t template | -S stream [ clientname ]"},
        {{"-d"}, "Usage: client -d [ -f [ -Fs ] ] clientname"},
        {{"-S", "/s/dev", "-o", "ws1"}, "Stream '/s/dev' must begin with '//'."},
        {{"-S", "//s/dev", "-t", "x", "ws1"}, "Usage: client [ -d -f -Fs -i -o -s ]"},
        {{"-S", "//s/dev", "-Fs", "-o", "ws1"}, "Usage: client -S stream [ [ -c change ] -o ] [ clientname ]"},
        // clang-format on
    };
    for (const auto &k : cases) {
        RunResult r = c.Run("user-client", {}, k.args);
        ASSERT_TRUE(r.Released()) << k.text << ": " << r.Describe();
        EXPECT_TRUE(r.HasMessage(k.text)) << k.text << ": " << r.AllText();
    }
}

TEST_F(ClientQ9d, TemporaryClientGoesWithTheConnection) {
    RunResult r = Input(Form("tmp1", "//depot/... //tmp1/..."), {"-x"});
    ASSERT_TRUE(r.HasMessage("Client tmp1 saved.")) << r.AllText();
    EXPECT_TRUE(ClientExists("tmp1"));
    c.End();
    // The client is removed as the server process of this connection ends. Waiting for that
    // process keeps the check below from reading the database too early. After this c is finished,
    // so the rest uses a connection of its own.
    c.WaitChild();
    EXPECT_FALSE(ClientExists("tmp1"));

    // An existing client cannot become a temporary one.
    TestClient other;
    ASSERT_TRUE(Spawn(other));
    other.QueueForm(Form("keep", "//depot/... //keep/..."));
    ASSERT_TRUE(other.Run("user-client", {}, {"-i"}).HasMessage("saved."));
    other.QueueForm(Form("keep", "//depot/... //keep/..."));
    // A client name given as an argument together with -i is a usage error, which says nothing yet
    // about the existing client. The run below names keep through the client variable instead and
    // gets as far as that check.
    r = other.Run("user-client", {}, {"-i", "-x", "keep"});
    EXPECT_TRUE(r.HasMessage("Usage: client -i [ -f ]")) << r.AllText();
    other.SetVar("client", "keep");
    other.QueueForm(Form("keep", "//depot/... //keep/..."));
    r = other.Run("user-client", {}, {"-i", "-x"});
    EXPECT_TRUE(r.HasMessage("Client keep already exists.")) << r.AllText();
    other.End();
    other.WaitChild();
    // The refused -x must not have marked keep for removal, so the client outlives the connection
    // that tried.
    EXPECT_TRUE(ClientExists("keep"));
}

// The connection that made tmp2 as a temporary client ends after bob has replaced it with his own.
// A cleanup going by the name alone would delete bob's client.
TEST_F(ClientQ9d, TemporaryClientTakenOverIsKept) {
    ASSERT_TRUE(Input(Form("tmp2", "//depot/... //tmp2/...", "Owner: tester\n"), {"-x"}).HasMessage("saved."));
    // Someone else deletes it and makes a client of that name.
    TestClient other;
    ASSERT_TRUE(Spawn(other));
    other.SetVar("user", "bob");
    ASSERT_TRUE(other.Run("user-client", {}, {"-d", "-f", "tmp2"}).HasMessage("deleted."));
    other.QueueForm(Form("tmp2", "//depot/... //tmp2/...", "Owner: bob\n"));
    ASSERT_TRUE(other.Run("user-client", {}, {"-i"}).HasMessage("saved."));
    other.End();
    other.WaitChild();
    // c has to end last: the replacement must already be in place when its cleanup runs.
    c.End();
    c.WaitChild();
    EXPECT_TRUE(ClientExists("tmp2"));
}

// The setting names proto before any such client exists; the test makes it first, and later new
// clients start from it.
struct TemplateClient : ClientQ9d {
    void Configure() override { Config("any", "template.client", "proto"); }
};

TEST_F(TemplateClient, NewClientStartsFromTheTemplate) {
    // The second view line carries its own newline and tab, as Form adds a tab only before the
    // first. The options differ from the defaults, so their appearance in the new form proves that
    // they were copied.
    ASSERT_TRUE(Input(Form("proto", "//depot/main/... //proto/main/...\n\t-//depot/main/junk/... //proto/main/junk/...",
                           "Options: allwrite clobber\n"))
                    .HasMessage("Client proto saved."));
    std::string form = Output("fresh");
    EXPECT_NE(form.find("View:\n\t//depot/main/... //fresh/main/...\n\t-//depot/main/junk/... //fresh/main/junk/...\n"),
              std::string::npos)
        << form;
    EXPECT_NE(form.find("Options:\tallwrite clobber"), std::string::npos) << form;
    // An explicit template wins; an existing client keeps its own view.
    ASSERT_TRUE(Input(Form("other", "//depot/x/... //other/x/...")).HasMessage("saved."));
    form = Output("other");
    EXPECT_NE(form.find("//depot/x/... //other/x/..."), std::string::npos) << form;
    // Here -t names other although template.client still says proto. The view must come from
    // other, with its client side renamed from //other/ to //third/.
    RunResult r = c.Run("user-client", {}, {"-o", "-t", "other", "third"});
    ASSERT_EQ(r.forms.size(), 1u) << r.Describe();
    EXPECT_NE(r.forms[0].find("//depot/x/... //third/x/..."), std::string::npos) << r.forms[0];
}

// Two reasons for refusing a switch are tried apart: sc follows a stream and has a file opened,
// while st has nothing opened but a view of its own. The streams and sc are written as rows, so no
// stream commands are needed.
TEST_F(ClientQ9d, SwitchWithOpenedFilesNeedsForce) {
    WithDm([&](Dm &dm) {
        for (const char *s : {"//s/dev", "//s/main"}) {
            DmrDomain row;
            row.DOname.Set(s);
            row.DOtype = 's';
            Error e;
            dm.PutDomain(row, 1, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
            // The stream record and its one path line, "share ...".
            const bool dev = !strcmp(s, "//s/dev");
            DmrStream st;
            st.STstream.Set(s);
            st.STparent.Set(dev ? "//s/main" : "none");
            st.STtype = dev ? 2 : 0;
            dm.PutStream(st, true, &e);
            DbArray lines(*GetSchemas().template_);
            DmrTemplate share;
            share.TVvfile.Set("...");
            lines.New(&share);
            // The parent and type are passed from the stream record just written, so the path
            // lines and the record cannot disagree.
            dm.PutStreamTemplate(StrRef(s), 1, st.STparent, st.STtype, lines, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        }
        // sc starts on //s/main, so the switch to //s/dev is a real change of stream.
        DmrDomain cl = kit::WorkspaceRow("sc", {.owner = "tester", .root = "/tmp/sc", .stream = "//s/main"});
        Error e;
        dm.PutDomain(cl, 1, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    });
    Opened("sc", "a.c");
    RunResult r = c.Run("user-client", {}, {"-s", "-S", "//s/dev", "sc"});
    EXPECT_TRUE(r.HasMessage("Client 'sc' has files opened; use -f to force switch.")) << r.AllText();
    r = c.Run("user-client", {}, {"-s", "-f", "-S", "//s/dev", "sc"});
    EXPECT_TRUE(r.HasMessage("Client sc switched.")) << r.AllText();
    // A client with a static view is switched only when forced.
    ASSERT_TRUE(Input(Form("st", "//depot/... //st/...")).HasMessage("saved."));
    r = c.Run("user-client", {}, {"-s", "-S", "//s/dev", "st"});
    EXPECT_TRUE(r.HasMessage("Client 'st' has a static view that will be overwritten; use -f to force switch."))
        << r.AllText();
}

}   // namespace
