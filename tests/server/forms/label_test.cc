// Label and branch forms, labelsync and tag through the real q9d.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmservices.h"
#include "dm/dmunloadarchive.h"
#include "kit/errortext.h"
#include "kit/tablerows.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/form_helper.h"

using namespace kit;

namespace {

// Runs label, branch, tag and labelsync commands and compares their messages with the label's
// contents. Rev and Have write revision and have rows directly, so no files need to be submitted
// or synced; Input and Client go through real forms. Contents reads the label table, and
// LabelExists looks up the label itself, which may exist without contents. For autoreload labels
// the derived fixture reads the unload file instead, and the label table is expected to stay
// empty. Each command works on what the ones before it stored.
struct LabelQ9d : FormServer {
    // A revision of a depot file; action 0 add, 1 edit, 2 delete.
    void Rev(const std::string &file, int rev, int change, DmAction action = ActAdd) {
        DmrRev r;
        r.REdfile.Set(StrRef(file.c_str()));
        r.RErev = rev;
        r.REchange = change;
        r.REaction = action;
        PutRow(TBL_REV, &r);
    }
    void Have(const std::string &client, const std::string &file, int rev) {
        // Cuts the 8 characters of "//depot/" off the path, so "//depot/a" becomes "//ws/a". This
        // is the same mapping that Client puts in the view, and the two have to agree.
        DmrHave h = kit::HaveRow(("//" + client + "/" + file.substr(8)).c_str(), file.c_str(), rev);
        PutRow(TBL_HAVE, &h);
    }
    // Gives the label's rows as "file#rev" in table order, so a test can compare the whole
    // contents at once and notice a row too many as well as one missing.
    std::vector<std::string> Contents(const std::string &label) {
        std::vector<std::string> out;
        WithDm([&](Dm &dm) {
            DbLockSet ls(dm.Env());
            DbTable *t = ls.GetDb(TBL_LABEL, DbLockSet::READ);
            Error e;
            ASSERT_TRUE(ls.Lock(&e));
            DbCursor cur(t);
            cur.Position(nullptr);
            DmrLabel l;
            while (cur.Next(&l, &e)) {
                if (l.LAname == label.c_str())
                    out.push_back(std::string(l.LAfile.Text()) + "#" + std::to_string(l.LArev));
                // Each read starts with a fresh row, so nothing of the previous one can linger in
                // it.
                l = DmrLabel();
            }
        });
        return out;
    }
    // Looks for the type 'l' only. A label that has been unloaded is kept under 'L' and would not
    // be found here.
    bool LabelExists(const std::string &name) {
        bool found = false;
        WithDm([&](Dm &dm) {
            DmrDomain row;
            Error e;
            found = dm.GetDomain('l', StrRef(name.c_str()), row, 0, &e) == 1;
        });
        return found;
    }
    RunResult Input(const char *func, const std::string &form, const std::vector<std::string> &more = {}) {
        c.QueueForm(form);
        // -i is put in front, so more holds only what comes in addition to it.
        std::vector<std::string> args = {"-i"};
        args.insert(args.end(), more.begin(), more.end());
        return c.Run(func, {}, args);
    }
    void Client(const std::string &name) {
        // The view maps the whole depot one to one into the client, which lets Have work out a
        // client path by changing the prefix alone.
        RunResult r = Input("user-client",
                            "Client: " + name + "\nRoot: /tmp/" + name + "\nView:\n\t//depot/... //" + name + "/...\n");
        ASSERT_TRUE(r.HasMessage("saved.")) << r.AllText();
    }
};

TEST_F(LabelQ9d, NewLabelAndBranchDefaults) {
    RunResult r = c.Run("user-label", {}, {"-o", "L1"});
    ASSERT_EQ(r.forms.size(), 1u) << r.Describe();
    EXPECT_NE(r.forms[0].find("Options:\tunlocked noautoreload\n"), std::string::npos) << r.forms[0];
    EXPECT_NE(r.forms[0].find("View:\n\t//depot/...\n"), std::string::npos) << r.forms[0];
    r = c.Run("user-branch", {}, {"-o", "b1"});
    ASSERT_EQ(r.forms.size(), 1u) << r.Describe();
    EXPECT_NE(r.forms[0].find("Options:\tunlocked\n"), std::string::npos) << r.forms[0];
    EXPECT_NE(r.forms[0].find("View:\n\t//depot/... //depot/...\n"), std::string::npos) << r.forms[0];
    // The default branch view is only a sample.
    c.QueueForm(r.forms[0]);
    r = c.Run("user-branch", {}, {"-i"});
    EXPECT_TRUE(r.HasMessage("You cannot use the default branch view; it is just a sample.")) << r.AllText();
    r = Input("user-branch", "Branch: b1\nView:\n\t//depot/main/... //depot/rel/...\n");
    EXPECT_TRUE(r.HasMessage("Branch b1 saved.")) << r.AllText();
    r = c.Run("user-branch", {}, {"-d", "b1"});
    EXPECT_TRUE(r.HasMessage("Branch b1 deleted.")) << r.AllText();
}

TEST_F(LabelQ9d, LabelValidation) {
    RunResult r = Input("user-label", "Label: L1\nView:\n\t//depot/...\n");
    ASSERT_TRUE(r.HasMessage("Label L1 saved.")) << r.AllText();
    // Gives L1 a file, which the first case below needs: a Revision is refused only for a label
    // that has contents. The row is static because its address is still used after the lambda has
    // returned.
    PutRow(TBL_LABEL, [] {
        static DmrLabel l;
        l.LAname.Set("L1");
        l.LAfile.Set("//depot/a");
        l.LArev = 1;
        return &l;
    }());
    // A Revision makes a label automatic. So L2 is refused for the missing limit, L3 for not being
    // automatic although its path has a limit, and L4 for a limit on a path that is not in a graph
    // depot. The names differ so that no case depends on another.
    struct Case {
        const char *what;
        std::string form;
        const char *text;
    } cases[] = {
        {"a revision on a label with files", "Label: L1\nRevision: @5\nView:\n\t//depot/...\n",
         "The Revision field can only be added to empty labels."},
        {"a graph path without a limit", "Label: L2\nRevision: @5\nView:\n\t//repo/r/...\n",
         "Graph depot paths must be explicitly limited in label views."},
        {"graph paths outside automatic labels", "Label: L3\nView:\n\t//repo/r/...@main\n",
         "Graph depot paths are only permitted in automatic labels."},
        {"a limit outside graph depots", "Label: L4\nRevision: @5\nView:\n\t//depot/...@3\n",
         "Only graph depot paths may be explicitly limited in label views."},
        {"a server id here", "Label: L5\nServerID: other\nView:\n\t//depot/...\n",
         "Label 'L5' should not be restricted to use on server 'other'."},
        {"a numeric name", "Label: 42\nView:\n\t//depot/...\n", "Purely numeric name not allowed - '42'."},
    };
    for (const auto &k : cases) {
        r = Input("user-label", k.form);
        EXPECT_TRUE(r.HasMessage(k.text)) << k.what << ": " << r.AllText();
    }
    // A label view line keeps its limit.
    r = Input("user-label", "Label: L6\nRevision: @5\nView:\n\t//repo/r/...@main\n");
    ASSERT_TRUE(r.HasMessage("Label L6 saved.")) << r.AllText();
    r = c.Run("user-label", {}, {"-o", "L6"});
    ASSERT_EQ(r.forms.size(), 1u);
    // The printed view still has @main, so the limit is stored with the line and not only checked
    // on the way in.
    EXPECT_NE(r.forms[0].find("View:\n\t//repo/r/...@main\n"), std::string::npos) << r.forms[0];
}

TEST_F(LabelQ9d, LockedLabelIsRefusedEvenToItsOwner) {
    RunResult r = Input("user-label", "Label: L1\nOwner: tester\nOptions: locked\nView:\n\t//depot/...\n");
    ASSERT_TRUE(r.HasMessage("saved.")) << r.AllText();
    r = c.Run("user-label", {}, {"-d", "L1"});
    EXPECT_TRUE(r.HasMessage("Label 'L1' is locked and can't be deleted.")) << r.AllText();
    // The message alone would not show that the label is still there.
    EXPECT_TRUE(LabelExists("L1"));
    r = c.Run("user-tag", {}, {"-l", "L1", "//depot/..."});
    EXPECT_TRUE(r.HasMessage("Can't modify locked label 'L1'.")) << r.AllText();
    // The lock also holds for the owner; -f is what gets past it.
    r = c.Run("user-label", {}, {"-d", "-f", "L1"});
    EXPECT_TRUE(r.HasMessage("Label L1 deleted.")) << r.AllText();
}

TEST_F(LabelQ9d, TagCreatesTheLabelQuietly) {
    // f has head #2, while the head of gone is a delete. Tagging the whole depot without a
    // revision should thus pick f#2 and leave gone out.
    Rev("//depot/f", 1, 1);
    Rev("//depot/f", 2, 2, ActEdit);
    Rev("//depot/gone", 1, 1);
    Rev("//depot/gone", 2, 3, ActDelete);
    RunResult r = c.Run("user-tag", {}, {"-l", "L", "//depot/f#1"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/f#1 - added")) << r.AllText();
    // tag makes the missing label by itself, but without the "saved" message that a label form
    // gives.
    EXPECT_FALSE(r.HasMessage("saved")) << r.AllText();
    EXPECT_TRUE(LabelExists("L"));
    EXPECT_EQ(Contents("L"), (std::vector<std::string>{"//depot/f#1"}));
    // At head: f moves on, a deleted head is not tagged.
    r = c.Run("user-tag", {}, {"-l", "L", "//depot/..."});
    EXPECT_TRUE(r.HasMessage("//depot/f#2 - updated")) << r.AllText();
    EXPECT_EQ(Contents("L"), (std::vector<std::string>{"//depot/f#2"}));
    // The same command again finds each file at the revision it has already stored, so one message
    // for the argument replaces those for the files.
    r = c.Run("user-tag", {}, {"-l", "L", "//depot/..."});
    EXPECT_TRUE(r.HasMessage("//depot/... - label in sync.")) << r.AllText();
    // -d removes the named files.
    r = c.Run("user-tag", {}, {"-d", "-l", "L", "//depot/f"});
    EXPECT_TRUE(r.HasMessage("//depot/f#2 - deleted")) << r.AllText();
    EXPECT_TRUE(Contents("L").empty());
}

TEST_F(LabelQ9d, TagAtAChange) {
    Rev("//depot/f", 1, 1);
    Rev("//depot/f", 2, 5, ActEdit);
    Rev("//depot/g", 1, 6);
    // At change 4, f is still at #1, since #2 came with change 5, and g does not exist before
    // change 6.
    RunResult r = c.Run("user-tag", {}, {"-l", "L", "//depot/...@4"});
    EXPECT_TRUE(r.HasMessage("//depot/f#1 - added")) << r.AllText();
    EXPECT_FALSE(r.HasMessage("//depot/g")) << r.AllText();
    EXPECT_EQ(Contents("L"), (std::vector<std::string>{"//depot/f#1"}));
    // -s makes tag synchronise: what the argument no longer names goes.
    r = c.Run("user-tag", {}, {"-s", "-l", "L", "//depot/g"});
    EXPECT_TRUE(r.HasMessage("//depot/g#1 - added")) << r.AllText();
    // The #1 revisions are f#1 and g#1. "In sync" shows that the label holds both, so the -s run
    // on //depot/g before it did not touch f, which lies outside that argument.
    r = c.Run("user-tag", {}, {"-s", "-l", "L", "//depot/...#1"});
    EXPECT_TRUE(r.HasMessage("//depot/...#1 - label in sync.")) << r.AllText();
}

TEST_F(LabelQ9d, EachArgumentOnItsOwn) {
    Rev("//depot/f", 1, 1);
    // One command with a bad depot, a good file and a missing file. The errors are reported per
    // argument and don't keep the good one from being tagged.
    RunResult r = c.Run("user-tag", {}, {"-l", "L", "//nosuch/...", "//depot/f", "//depot/none"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/f#1 - added")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/none - no such file(s).")) << r.AllText();
    // A path in no depot is read as a client path, and refused as such.
    EXPECT_TRUE(r.HasMessage("//nosuch/... - must refer to client 't-ws'.")) << r.AllText();
    EXPECT_EQ(Contents("L"), (std::vector<std::string>{"//depot/f#1"}));
}

TEST_F(LabelQ9d, PreviewWritesNothing) {
    Rev("//depot/f", 1, 1);
    RunResult r = c.Run("user-tag", {}, {"-n", "-l", "New", "//depot/f"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/f#1 - added")) << r.AllText();
    // The preview prints the same "added" line as a real run, so only the label and its contents
    // show that nothing was written.
    EXPECT_FALSE(LabelExists("New"));
    EXPECT_TRUE(Contents("New").empty());

    ASSERT_TRUE(Input("user-label", "Label: Old\nView:\n\t//depot/...\n").HasMessage("saved."));
    // labelsync works in a client.
    Client("t-ws");
    // No have row exists for this client. The file is taken from the revision in the argument.
    r = c.Run("user-labelsync", {}, {"-n", "-l", "Old", "//depot/f#1"});
    EXPECT_TRUE(r.HasMessage("//depot/f#1 - added")) << r.AllText();
    EXPECT_TRUE(Contents("Old").empty());
}

TEST_F(LabelQ9d, OptionRefusals) {
    // -U belongs to tag and is refused by labelsync. Files are optional for labelsync, which then
    // takes the client's files, but required for tag. For branch, -S is refused without -o and -P
    // without -S.
    struct Case {
        const char *func;
        std::vector<std::string> args;
        const char *text;
    } cases[] = {
        // clang-format off
        {"user-labelsync", {"-a", "-d", "-l", "L"}, "Can't add (-a) and delete (-d) at the same time."},
        {"user-labelsync", {"//depot/..."}, "Usage: labelsync [-a -d -g -n -q] -l label [files...]"},
        {"user-labelsync", {"-U", "-l", "L"}, "Usage: labelsync [-a -d -g -n -q] -l label [files...]"},
        {"user-tag", {"-l", "L"}, "Usage: tag [-d -g -n -U] -l label files..."},
        {"user-label", {"-i", "L"}, "Usage: label -i [ -f -g ]"},
        {"user-label", {"-o"}, "Usage: label -o [ -t template ] labelname"},
        {"user-branch", {"-S", "//s/dev", "b"}, "Usage: branch [ -d -f -i -S stream -P parent -o ] branchname"},
        {"user-branch", {"-o", "-P", "//s/main", "b"}, "Usage: branch [ -S stream [ -P parent ] ] -o branchname"},
        // clang-format on
    };
    for (const auto &k : cases) {
        RunResult r = c.Run(k.func, {}, k.args);
        ASSERT_TRUE(r.Released()) << k.text << ": " << r.Describe();
        EXPECT_TRUE(r.HasMessage(k.text)) << k.text << ": " << r.AllText();
    }
}

TEST_F(LabelQ9d, TaggedRowsFromApi58) {
    Rev("//depot/f", 1, 1);
    Rev("//depot/g", 1, 1);
    // An older client gets text even though it asks for tagged output; records start at level 58.
    // The second half uses another file, so that its action is "added" again and not "in sync".
    c.ProtocolVars().push_back({"api", "57"});
    RunResult r = c.Run("user-tag", {{"tag", ""}}, {"-l", "L", "//depot/f"});
    EXPECT_TRUE(r.records.empty()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/f#1 - added")) << r.AllText();

    TestClient newer;
    ASSERT_TRUE(Spawn(newer));
    newer.ProtocolVars().push_back({"api", "58"});
    r = newer.Run("user-tag", {{"tag", ""}}, {"-l", "L", "//depot/g"});
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    EXPECT_EQ(r.records[0].Value("depotFile"), "//depot/g");
    EXPECT_EQ(r.records[0].Value("rev"), "1");
    EXPECT_EQ(r.records[0].Value("action"), "added");
    EXPECT_FALSE(r.HasMessage("- added")) << r.AllText();
}

TEST_F(LabelQ9d, LabelsyncFollowsTheHaveList) {
    Client("ws");
    c.SetVar("client", "ws");
    for (const char *f : {"//depot/a", "//depot/b", "//depot/c"}) {
        Rev(f, 1, 1);
        Rev(f, 2, 2, ActEdit);
    }
    // The client has #1 of a and b although the head is #2, and it lacks c. The label has to
    // follow these rows, so it gets a#1 and b#1 and nothing for c.
    Have("ws", "//depot/a", 1);
    Have("ws", "//depot/b", 1);
    ASSERT_TRUE(Input("user-label", "Label: L\nView:\n\t//depot/...\n").HasMessage("saved."));
    RunResult r = c.Run("user-labelsync", {}, {"-l", "L"});
    EXPECT_TRUE(r.HasMessage("//depot/a#1 - added")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/b#1 - added")) << r.AllText();
    // The client drops b, syncs a to #2 and gets c.
    DmrHave b;
    // The client path is enough to find the have row to delete.
    b.HAcfile.Set("//ws/b");
    DeleteRow(TBL_HAVE, &b);
    Have("ws", "//depot/a", 2);
    Have("ws", "//depot/c", 1);
    // One run covers the three kinds of change: a moves from #1 to #2, b is in the label but no
    // longer on the client, and c is new.
    r = c.Run("user-labelsync", {}, {"-l", "L"});
    EXPECT_TRUE(r.HasMessage("//depot/a#2 - updated")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/b#1 - deleted")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/c#1 - added")) << r.AllText();
    EXPECT_EQ(Contents("L"), (std::vector<std::string>{"//depot/a#2", "//depot/c#1"}));
    // Nothing is left to do, and -q also silences the "label in sync" message, so no message at
    // all is expected.
    r = c.Run("user-labelsync", {}, {"-q", "-l", "L"});
    EXPECT_TRUE(r.messages.empty()) << r.AllText();
    // Add mode never deletes.
    Have("ws", "//depot/b", 2);
    r = c.Run("user-labelsync", {}, {"-a", "-l", "L", "//depot/b#2"});
    EXPECT_TRUE(r.HasMessage("//depot/b#2 - added")) << r.AllText();
    // a#2 and c#1 are kept and b#2 has joined them.
    EXPECT_EQ(Contents("L").size(), 3u);
}

TEST_F(LabelQ9d, OtherOwnersLabel) {
    c.SetVar("user", "bob");
    ASSERT_TRUE(Input("user-label", "Label: B\nOwner: bob\nView:\n\t//depot/...\n").HasMessage("saved."));
    Rev("//depot/f", 1, 1);
    c.SetVar("user", "alice");
    // Bob's label is not locked; being owned by someone else is enough for the refusal.
    RunResult r = c.Run("user-tag", {}, {"-l", "B", "//depot/f"});
    EXPECT_TRUE(r.HasMessage("Can't modify label 'B' owned by 'bob'.")) << r.AllText();
    EXPECT_TRUE(Contents("B").empty());
}

TEST_F(LabelQ9d, LabelOwnedByAGroup) {
    ASSERT_TRUE(Input("user-label", "Label: G\nOwner: devs\nView:\n\t//depot/...\n").HasMessage("saved."));
    DmrGroup g;
    g.GRuser.Set("alice");
    g.GRgroup.Set("devs");
    // A plain member, without the owner bit, is enough to count as an owner of the label.
    g.GRtype = 1;
    PutRow(TBL_GROUP, &g);
    Rev("//depot/f", 1, 1);
    // Carol and alice run the same command and differ only in their membership of devs.
    c.SetVar("user", "carol");
    RunResult r = c.Run("user-tag", {}, {"-l", "G", "//depot/f"});
    EXPECT_TRUE(r.HasMessage("Can't modify label 'G' owned by 'devs'.")) << r.AllText();
    c.SetVar("user", "alice");
    r = c.Run("user-tag", {}, {"-l", "G", "//depot/f"});
    EXPECT_TRUE(r.HasMessage("//depot/f#1 - added")) << r.AllText();
}

TEST_F(LabelQ9d, UnloadedLabelShowsNoView) {
    WithDm([&](Dm &dm) {
        DmrDomain row;
        row.DOname.Set("U");
        // The capital 'L' marks an unloaded label. The row is put straight into the table, with no
        // unload file, as the form needs only the row.
        row.DOtype = 'L';
        row.DOowner.Set("tester");
        Error e;
        dm.PutDomain(row, 1, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    });
    RunResult r = c.Run("user-label", {}, {"-o", "U"});
    ASSERT_EQ(r.forms.size(), 1u) << r.Describe();
    // A word with blanks is quoted in a form.
    EXPECT_NE(r.forms[0].find("View:\n\t\"<View data has been unloaded>\"\n"), std::string::npos) << r.forms[0];
    c.ProtocolVars().push_back({"api", "58"});
    r = c.Run("user-label", {{"tag", ""}}, {"-o", "U"});
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    EXPECT_EQ(r.records[0].Value("extraTag0"), "IsUnloaded");
    EXPECT_EQ(r.records[0].Value("IsUnloaded"), "1");
    // Editing it is refused before the form goes out.
    c.editor = [](const std::string &form) { return std::optional<std::string>(form); };
    r = c.Run("user-label", {}, {"U"});
    EXPECT_TRUE(r.HasMessage("Label U has been unloaded, and must be reloaded to be used.")) << r.AllText();
    EXPECT_EQ(r.Count("client-EditData"), 0);
}

// Labels whose contents live in their unload file.
struct AutoreloadLabelQ9d : LabelQ9d {
    // Autoreload labels need an unload depot next to the normal one, since their contents are
    // written there.
    void Configure() override {
        Depot("depot", 0);
        Depot("unload", 5);
    }
    // Reads the label's rows from its unload file through the server's own services. depotRoot has
    // to be the root the server runs in, or another directory would be searched. The result has
    // the form of Contents, so both can be compared with the same lists.
    std::vector<std::string> Stored(const std::string &label) {
        std::vector<std::string> out;
        WithDm([&](Dm &dm) {
            Error e;
            DmServicesConfig config;
            config.depotRoot.Set(root.Dir().c_str());
            DmServices services(&dm, nullptr, config, &e);
            std::vector<DmrLabel> rows;
            EXPECT_TRUE(DmReadUnloadedLabel(dm, services, StrRef(label.c_str()), rows, &e)) << ErrorText(e);
            for (const DmrLabel &l : rows) out.push_back(std::string(l.LAfile.Text()) + "#" + std::to_string(l.LArev));
        });
        return out;
    }
};

TEST_F(AutoreloadLabelQ9d, TagAndLabelsyncRewriteTheUnloadFile) {
    Rev("//depot/f", 1, 1);
    Rev("//depot/f", 2, 2, ActEdit);
    Rev("//depot/g", 1, 3);
    // -U makes the new label an autoreload one. From then on its contents go to the unload file
    // and the label table stays empty, which the next checks confirm from both sides.
    RunResult r = c.Run("user-tag", {}, {"-U", "-l", "AR", "//depot/f#1"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/f#1 - added")) << r.AllText();
    EXPECT_TRUE(Contents("AR").empty());
    EXPECT_EQ(Stored("AR"), (std::vector<std::string>{"//depot/f#1"}));

    // Each step starts from the file the step before left, so stored lists the whole contents and
    // not just the change. In the last step g is added and f goes back to #1; if the second
    // argument started from the old file, g would be lost again.
    struct Step {
        std::vector<std::string> args;
        const char *message;
        std::vector<std::string> stored;
    } steps[] = {
        {{"-l", "AR", "//depot/g"}, "//depot/g#1 - added", {"//depot/f#1", "//depot/g#1"}},
        {{"-l", "AR", "//depot/f"}, "//depot/f#2 - updated", {"//depot/f#2", "//depot/g#1"}},
        {{"-d", "-l", "AR", "//depot/g"}, "//depot/g#1 - deleted", {"//depot/f#2"}},
        {{"-l", "AR", "//depot/f"}, "//depot/f - label in sync.", {"//depot/f#2"}},
        {{"-n", "-l", "AR", "//depot/g"}, "//depot/g#1 - added", {"//depot/f#2"}},
        // Each argument reads what the one before wrote.
        {{"-l", "AR", "//depot/g", "//depot/f#1"}, "//depot/f#1 - updated", {"//depot/f#1", "//depot/g#1"}},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.message);
        r = c.Run("user-tag", {}, s.args);
        EXPECT_TRUE(r.HasMessage(s.message)) << r.AllText();
        EXPECT_EQ(Stored("AR"), s.stored);
    }
    EXPECT_TRUE(Contents("AR").empty());
    // A revision specifier finds the label's files in the file.
    r = c.Run("user-files", {}, {"//depot/...@AR"});
    EXPECT_TRUE(r.HasMessage("//depot/f#1 - ")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/g#1 - ")) << r.AllText();
    // Exactly two messages: the specifier yields the files the label holds, and no others of the
    // depot.
    EXPECT_EQ(r.messages.size(), 2u) << r.AllText();

    // Labelsync from the have list replaces what the file holds.
    Client("ws");
    c.SetVar("client", "ws");
    // The client has g alone, so labelsync has to drop f#1 and keep g#1.
    Have("ws", "//depot/g", 1);
    r = c.Run("user-labelsync", {}, {"-l", "AR"});
    EXPECT_TRUE(r.HasMessage("//depot/f#1 - deleted")) << r.AllText();
    EXPECT_EQ(Stored("AR"), (std::vector<std::string>{"//depot/g#1"}));
    std::vector<DmrRev> ux = Rows<DmrRev>(TBL_REVUX);
    // The file was rewritten many times under the same label, yet only one row describes it: a
    // rewrite replaces the row and doesn't add another.
    ASSERT_EQ(ux.size(), 1u);
    // Adding 2 skips the leading slashes of the archive path, which leaves a path below the server
    // root. The size in the row has to match the file on disk after the last rewrite.
    EXPECT_EQ(ux[0].REsize, (int64_t)std::filesystem::file_size(root.Path(ux[0].REafile.Text() + 2) + ",d/1.0"));
}

}   // namespace
