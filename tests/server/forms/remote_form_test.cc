// The remote and remotes commands through the real q9d: the remote form's
// defaults, options, lines and change numbers, locking, deletion and the
// list's filters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dm/dm.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/form_helper.h"

using namespace kit;

namespace {

// Sends remote forms to a server and checks them from two sides: the replies and forms the client
// gets, and the rows in the database. Form builds the text, Input sends it, and Output reads it
// back, while Row and Lines look at the stored remote and its map lines directly. That second view
// matters where the form hides how a value is kept, or where nothing should be stored at all. The
// client's default user is tester, and Input can name another user for a single command.
struct RemoteQ9d : FormServer {
    std::string Output(const std::string &id) {
        RunResult r = c.Run("user-remote", {}, {"-o", id});
        EXPECT_EQ(r.forms.size(), 1u) << r.Describe();
        return r.forms.empty() ? std::string() : r.forms[0];
    }
    // The user goes along as a variable of this one command, so unlike a variable set on the
    // client it needs no putting back. A null user leaves the client's own.
    RunResult Input(const std::string &form, bool force = false, const char *user = nullptr) {
        c.QueueForm(form);
        std::vector<std::string> args = {"-i"};
        if (force) args.push_back("-f");
        WireVars vars;
        if (user) vars.emplace_back("user", user);
        return c.Run("user-remote", vars, args);
    }
    // The result of GetRemote is carried out of the callback in found, and only 1 counts as a row.
    bool Row(const char *id, DmrRemote &out) {
        bool found = false;
        WithDm([&](Dm &dm) {
            Error e;
            found = dm.GetRemote(StrRef(id), out, 0, &e) == 1;
        });
        return found;
    }
    // Returns depot map lines and archive limits together, since both are kept in this table under
    // the remote's id.
    std::vector<DmrRmtView> Lines(const char *id) {
        std::vector<DmrRmtView> out;
        for (const DmrRmtView &v : Rows<DmrRmtView>(TBL_RMTVIEW))
            if (v.VRid == StrRef(id)) out.push_back(v);
        return out;
    }
    // The caller supplies whole lines: map and limits with their tabs and newlines, and extra as
    // complete fields ending in an empty line, because DepotMap follows it directly. ArchiveLimits
    // is left out entirely when limits is empty. The owner is fixed as tester, so tests that need
    // another one replace that text.
    static std::string Form(const std::string &id, const std::string &options, const std::string &map,
                            const std::string &limits = "", const std::string &extra = "") {
        std::string f = "RemoteID:\t" + id + "\n\nAddress:\tpartner:1666\n\nOwner:\ttester\n\nOptions:\t" + options +
                        "\n\n" + extra + "DepotMap:\n" + map;
        if (!limits.empty()) f += "\nArchiveLimits:\n" + limits;
        return f;
    }
};

TEST_F(RemoteQ9d, NewFormDefaultsAndNothingWritten) {
    // Asking for an unknown remote gives a filled-in form, not an error. The row check below shows
    // that looking at it does not create it.
    std::string form = Output("origin");
    for (const char *p :
         {"\nRemoteID:\torigin\n", "\nAddress:\tlocalhost:1666\n", "\nOwner:\ttester\n",
          "\nOptions:\tunlocked nocompress copyrcs\n", "\nLastFetch:\tdefault\n", "\nLastPush:\tdefault\n",
          "\tCreated by tester.\n", "\nDepotMap:\n\t//... //...\n", "# A Varnholt Remote Specification."})
        EXPECT_NE(form.find(p), std::string::npos) << p << " in\n" << form;
    EXPECT_EQ(form.find("\nAccess:"), std::string::npos) << form;
    EXPECT_EQ(form.find("\nArchiveLimits:"), std::string::npos) << form;
    DmrRemote r;
    EXPECT_FALSE(Row("origin", r));

    // With "--exists" the same unknown name is refused instead of being answered with defaults.
    RunResult run = c.Run("user-remote", {}, {"-o", "--exists", "origin"});
    EXPECT_TRUE(run.HasMessage("Remote 'origin' doesn't exist.")) << run.AllText();
    EXPECT_TRUE(run.forms.empty());
}

TEST_F(RemoteQ9d, OptionsLimitsAndChangeNumbers) {
    // The form gives change numbers 5 and 7, but the remote is new, so its depot map counts as
    // changed and the numbers are not kept.
    RunResult r =
        Input(Form("origin", "locked unlocked compress nocompress", "\t//depot/... //up/...\n",
                   "\t//depot/big/... all\n\t-//depot/big/keep/... 3\n", "LastFetch:\t5\n\nLastPush:\t7\n\n"));
    ASSERT_TRUE(r.HasMessage("Remote origin saved.")) << r.AllText();
    DmrRemote row;
    ASSERT_TRUE(Row("origin", row));
    EXPECT_EQ(row.RMoptions, 3) << "the first of two contradicting words wins";
    EXPECT_EQ(row.RMfetch, 0) << "a new depot map";
    std::vector<DmrRmtView> lines = Lines("origin");
    // One depot map line and two limits. The limits are numbered from 100000, apart from the map
    // lines.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].VRseq, 100000);
    // The word "all" is stored as -1. Typing "-1" as a limit is refused further down.
    EXPECT_EQ(lines[1].VRretain, -1);
    EXPECT_EQ(lines[2].VRmapflag, 1);
    EXPECT_EQ(lines[2].VRretain, 3);
    std::string shown = Output("origin");
    EXPECT_NE(shown.find("\nArchiveLimits:\n\t//depot/big/... all\n\t-//depot/big/keep/... 3\n"), std::string::npos)
        << shown;
    // Of each contradicting pair only the first word is shown, and copyrcs, which the form did not
    // mention, is filled in.
    EXPECT_NE(shown.find("\nOptions:\tlocked compress copyrcs\n"), std::string::npos) << shown;

    // New limits keep the change numbers; a new depot map resets them.
    r = Input(Form("origin", "locked compress", "\t//depot/... //up/...\n", "\t//depot/big/... 2\n",
                   "LastFetch:\t5\n\nLastPush:\t7\n\n"));
    ASSERT_TRUE(r.HasMessage("Remote origin saved.")) << r.AllText();
    ASSERT_TRUE(Row("origin", row));
    // The depot map is the same as the stored one, so 5 is now accepted. The single new limit
    // replaces both old ones, which leaves two lines in all.
    EXPECT_EQ(row.RMfetch, 5);
    EXPECT_EQ(Lines("origin").size(), 2u);
    r = Input(Form("origin", "locked compress", "\t//depot/a/... //up/a/...\n", "\t//depot/big/... 2\n",
                   "LastFetch:\t5\n\nLastPush:\t7\n\n"));
    ASSERT_TRUE(r.HasMessage("Remote origin saved.")) << r.AllText();
    ASSERT_TRUE(Row("origin", row));
    // Only the depot map differs from the save before, and that alone sets both numbers back to 0,
    // although the form still says 5 and 7.
    EXPECT_EQ(row.RMfetch, 0);
    EXPECT_EQ(row.RMpush, 0);
    // A stored 0 appears in the form as "default".
    EXPECT_NE(Output("origin").find("\nLastFetch:\tdefault\n"), std::string::npos);

    struct Bad {
        std::string form;
        const char *message;
    } bad[] = {
        // clang-format off
        {Form("origin", "locked", "\t//a/... //b/...\n", "\t//a/... -1\n"), "Invalid limit '-1'."},
        {Form("origin", "locked", "\t//a/... //b/...\n", "\t//a/... some\n"), "Invalid limit 'some'."},
        {Form("origin", "locked", "\t//a/... //b/...\n", "", "LastFetch:\t0\n\n"), "Invalid changelist number '0'."},
        {Form("origin", "locked", "\t//a/... //b/...\n", "", "LastPush:\t-3\n\n"), "Invalid changelist number '-3'."},
        {Form("origin", "sometimes", "\t//a/... //b/...\n"), "Invalid option 'sometimes' in remote option field."},
        {Form("origin", "locked", "\t//a/.../.../.../... //b/.../.../.../...\n"), "..."},
        {Form("9", "locked", "\t//a/... //b/...\n"), "9"},
        // clang-format on
    };
    for (const Bad &b : bad) {
        r = Input(b.form);
        EXPECT_TRUE(r.HasMessage(b.message)) << b.form << "\n" << r.AllText();
        // The severity is checked as well because the last two cases expect only a very short
        // text, "..." or "9", which says little by itself.
        EXPECT_GE(r.WorstSeverity(), 3) << b.form;
    }
    // The same two lines as before the loop: none of the refused forms replaced the map.
    EXPECT_EQ(Lines("origin").size(), 2u);
}

TEST_F(RemoteQ9d, LockedRemotesAndDeletion) {
    std::string annForm = Form("r1", "locked", "\t//depot/... //up/...\n", "\t//depot/... all\n");
    // "Owner:", the tab and "tester" make the 13 characters that are replaced.
    annForm.replace(annForm.find("Owner:\ttester"), 13, "Owner:\tann");
    ASSERT_TRUE(Input(annForm, false, "ann").HasMessage("Remote r1 saved."));
    DmrRemote row;
    ASSERT_TRUE(Row("r1", row));

    // Another user may not edit it without force; the owner may.
    RunResult r = Input(Form("r1", "locked", "\t//depot/x/... //up/...\n"));
    EXPECT_TRUE(r.HasMessage("Locked remote 'r1' owned by 'ann'; use -f to force update.")) << r.AllText();
    // Here no form is sent at all: the lock already stops another user when opening the remote for
    // editing.
    r = c.Run("user-remote", {}, {"r1"});
    EXPECT_TRUE(r.HasMessage("Locked remote 'r1' owned by 'ann'; use -f to force update.")) << r.AllText();
    // The owner gets as far as the comparison with the stored remote, so the lock did not stop
    // her. The form is the same one, hence "not changed".
    r = Input(annForm, false, "ann");
    EXPECT_TRUE(r.HasMessage("Remote r1 not changed.")) << r.AllText();

    // Deleting needs force, for the owner too; afterwards nothing is left.
    r = c.Run("user-remote", {{"user", "ann"}}, {"-d", "r1"});
    EXPECT_TRUE(r.HasMessage("remote 'r1' is locked and can't be deleted.")) << r.AllText();
    // The refused deletion must have left the row in place, or the forced one below would prove
    // nothing.
    ASSERT_TRUE(Row("r1", row));
    // With "-f" the deletion works for tester too, although ann owns the remote.
    r = c.Run("user-remote", {}, {"-d", "-f", "r1"});
    EXPECT_TRUE(r.HasMessage("Remote r1 deleted.")) << r.AllText();
    EXPECT_FALSE(Row("r1", row));
    EXPECT_TRUE(Lines("r1").empty());
    // The form shows defaults again. A map line or limit left behind under this id would appear
    // here.
    std::string fresh = Output("r1");
    EXPECT_NE(fresh.find("\nDepotMap:\n\t//... //...\n"), std::string::npos) << fresh;
    EXPECT_EQ(fresh.find("\nArchiveLimits:"), std::string::npos) << fresh;
    r = c.Run("user-remote", {}, {"-d", "r1"});
    EXPECT_TRUE(r.HasMessage("Remote 'r1' doesn't exist.")) << r.AllText();
}

TEST_F(RemoteQ9d, UsageAndList) {
    RunResult r = c.Run("user-remote");
    EXPECT_TRUE(r.HasMessage("Missing/wrong number of arguments.")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("Usage: remote [ -i -o -d -f ] [ remoteID ]")) << r.AllText();
    r = c.Run("user-remote", {}, {"-i", "x"});
    EXPECT_TRUE(r.HasMessage("Unexpected arguments.")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("Usage: remote -i")) << r.AllText();
    // The two options exclude each other, and the whole reply is compared, so nothing but the
    // usage line may come back.
    r = c.Run("user-remote", {}, {"-o", "-d", "x"});
    EXPECT_EQ(r.AllText(), "Usage: remote -o remoteID");

    ASSERT_TRUE(Input(Form("origin", "unlocked", "\t//... //...\n")).HasMessage("Remote origin saved."));
    // The description is 300 characters long to show that the list cuts it, and the other remote
    // has none.
    std::string annForm =
        Form("other", "unlocked", "\t//... //...\n", "", "Description:\n\t" + std::string(300, 'd') + "\n\n");
    annForm.replace(annForm.find("Owner:\ttester"), 13, "Owner:\tann");
    // Sent by tester with ann as owner. The list's "-u" filter below therefore goes by the owner
    // field and not by who saved the remote.
    ASSERT_TRUE(Input(annForm).HasMessage("Remote other saved."));

    r = c.Run("user-remotes", {}, {"-e", "orig*"});
    EXPECT_EQ(r.AllText(), "origin partner:1666 ''");
    // "-e" respects case and finds nothing for "ORIG*", while "-E" below ignores it and finds
    // origin.
    r = c.Run("user-remotes", {}, {"-e", "ORIG*"});
    EXPECT_EQ(r.AllText(), "");
    r = c.Run("user-remotes", {}, {"-E", "ORIG*"});
    EXPECT_EQ(r.AllText(), "origin partner:1666 ''");
    r = c.Run("user-remotes", {}, {"-e", "or**"});
    EXPECT_EQ(r.AllText(), "Senseless juxtaposition of wildcards in 'or**'.");
    r = c.Run("user-remotes", {}, {"-e", "a", "-E", "b"});
    EXPECT_TRUE(r.HasMessage("-e")) << r.AllText();
    r = c.Run("user-remotes", {}, {"-u", "ann"});
    // Searching backwards from position 0 tests whether the text starts with the given one.
    EXPECT_EQ(r.AllText().rfind("other partner:1666 '" + std::string(100, 'd'), 0), 0u) << r.AllText();
    // The text before the description is 20 characters long and 100 more are shown, so a cut line
    // stays well under 150, while the full 300 would not.
    EXPECT_LT(r.AllText().size(), 20u + 130u) << r.AllText();
    // Two remotes exist, so a single message shows that the limit took effect.
    r = c.Run("user-remotes", {}, {"-m", "1"});
    EXPECT_EQ(r.messages.size(), 1u) << r.AllText();

    r = c.Run("user-remotes", {{"tag", ""}}, {"-e", "origin"});
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    EXPECT_EQ(r.records[0].Value("Options"), "unlocked nocompress copyrcs");
    // Tagged output gives the stored number, where the form would say "default".
    EXPECT_EQ(r.records[0].Value("LastFetch"), "0");
    EXPECT_EQ(r.records[0].Value("Owner"), "tester");
}

}   // namespace
