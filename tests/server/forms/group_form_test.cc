// The group form and the groups listing through the real q9d: one row per
// name with the bits of its roles, limits on every row, the LDAP fields,
// owners and the add-only mode bound into the callback, deletion, and a
// group and protections made through the forms deciding what the gate
// lets through.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/form_helper.h"

using namespace kit;

namespace {

// Saves forms through the user-group and user-protect commands and checks both the message that
// comes back and what was stored. Input sends a form, Group and GroupX read the stored rows
// straight from the tables, and Output fetches the form as a client sees it. The fixture's
// commands share the client c, whose user variable decides as whom they run. Input puts that
// variable back to tester; a test that sets it by hand has to do so itself before a step that
// needs tester. Steps within a test build on the rows left by the steps before them.
struct GroupQ9d : FormServer {
    // Rows keep the order of the table, and tests index into them: for dev, alice is rows[0] and
    // bob is rows[1]. A group that does not exist gives an empty vector, which is how deletion is
    // checked.
    std::vector<DmrGroup> Group(const std::string &name) {
        std::vector<DmrGroup> out;
        for (const DmrGroup &g : Rows<DmrGroup>(TBL_GROUP))
            if (name == g.GRgroup.Text()) out.push_back(g);
        return out;
    }
    // An empty result means that the group has no LDAP binding; the group itself may still exist,
    // as at the end of LdapFieldRules.
    std::optional<DmrGroupX> GroupX(const std::string &name) {
        for (const DmrGroupX &g : Rows<DmrGroupX>(TBL_GROUPX))
            if (name == g.GXgroup.Text()) return g;
        return std::nullopt;
    }
    // args replaces the whole option list, so a caller that passes its own has to include -i for
    // the queued form to be used.
    RunResult Input(const std::string &form, const std::vector<std::string> &args = {"-i"},
                    const std::string &as = "tester") {
        c.SetVar("user", as);
        c.QueueForm(form);
        RunResult r = c.Run("user-group", {}, args);
        c.SetVar("user", "tester");
        return r;
    }
    std::string Output(const std::string &name) {
        RunResult r = c.Run("user-group", {}, {"-o", name});
        // A fatal ASSERT is only possible in a function returning void, so a missing form is
        // reported here and an empty string handed back, instead of reading forms[0] of an empty
        // vector.
        EXPECT_EQ(r.forms.size(), 1u) << r.Describe();
        return r.forms.empty() ? std::string() : r.forms[0];
    }
    // Only tester is super; everyone else may write.
    void Protect(const std::string &extra = "") {
        // extra is pasted behind the last protections line, so it has to be a complete line with
        // its leading tab and closing newline.
        c.QueueForm("Protections:\n\tsuper user tester * //...\n\twrite user * * //...\n" + extra);
        RunResult r = c.Run("user-protect", {}, {"-i"});
        ASSERT_TRUE(r.HasMessage("Protections saved.")) << r.AllText();
    }
};

// Owners comes last on purpose for the callers that append to this text: "\tdave\n" becomes a
// second owner, and "PasswordTimeout: 600\n" starts a new field.
const char *const dev = "Group: dev\nMaxResults: unset\nUsers:\n\talice\n\tbob\nOwners:\n\talice\n";

TEST_F(GroupQ9d, NameInUsersAndOwnersIsOneRow) {
    RunResult r = Input(dev);
    ASSERT_TRUE(r.HasMessage("Group dev created.")) << r.Describe();
    std::vector<DmrGroup> rows = Group("dev");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_STREQ(rows[0].GRuser.Text(), "alice");
    // The role bits add up: 1 for a member and 4 for an owner make 5 for alice, who is in both
    // lists, while bob has just the 1.
    EXPECT_EQ(rows[0].GRtype, 5);
    EXPECT_STREQ(rows[1].GRuser.Text(), "bob");
    EXPECT_EQ(rows[1].GRtype, 1);
    EXPECT_EQ(rows[1].GRtimeout, 43200);

    std::string form = Output("dev");
    EXPECT_NE(form.find("Owners:\n\talice\n"), std::string::npos) << form;
    EXPECT_NE(form.find("Users:\n\talice\n\tbob\n"), std::string::npos) << form.substr(form.find("\nGroup:"));
    // The form the server printed is sent back untouched. "Not updated" shows that parsing it
    // gives the same rows again, with no default or reordering counted as a change.
    r = Input(form);
    EXPECT_TRUE(r.HasMessage("Group dev not updated.")) << r.AllText();
}

TEST_F(GroupQ9d, NewGroupDefaultsAndLimitsOnEveryRow) {
    // No group fresh exists at this point, so the form is the template with its defaults. It is
    // only printed, not saved.
    std::string form = Output("fresh");
    EXPECT_NE(form.find("# A Varnholt Group Specification."), std::string::npos) << form;
    EXPECT_NE(form.find("Timeout:\t43200\n"), std::string::npos) << form;
    EXPECT_NE(form.find("MaxResults:\tunset\n"), std::string::npos) << form;

    ASSERT_TRUE(Input(dev).HasMessage("Group dev created."));
    const std::string limited =
        "Group: dev\nMaxResults: 500\nMaxScanRows: unlimited\nUsers:\n\talice\n\tbob\nOwners:\n\talice\n";
    RunResult r = Input(limited);
    ASSERT_TRUE(r.HasMessage("Group dev updated.")) << r.AllText();
    // The limits belong to the group but are stored on each member's row, so both rows have to
    // change, not just the first. "unlimited" is stored as -1.
    for (const DmrGroup &g : Group("dev")) {
        EXPECT_EQ(g.GRmaxr, 500) << g.GRuser.Text();
        EXPECT_EQ(g.GRmaxs, -1) << g.GRuser.Text();
    }
    r = Input("Group: dev\nMaxResults: 0\nUsers:\n\talice\n");
    EXPECT_TRUE(r.HasMessage("Invalid maximum value '0'.")) << r.AllText();
    // The refused form also left out bob and the owner. The old limit of 500 is still there, so
    // the value 0 was caught before this row was rewritten.
    EXPECT_EQ(Group("dev")[0].GRmaxr, 500);
}

TEST_F(GroupQ9d, PasswordTimeoutOnlyForNewerClientsAndKeptByOlderOnes) {
    TestClient newer;
    newer.ProtocolVars().push_back({"api", "83"});
    ASSERT_TRUE(Spawn(newer));
    newer.QueueForm(std::string(dev) + "PasswordTimeout: 600\n");
    ASSERT_TRUE(newer.Run("user-group", {}, {"-i"}).HasMessage("Group dev created."));
    RunResult r = newer.Run("user-group", {}, {"-o", "dev"});
    ASSERT_EQ(r.forms.size(), 1u);
    EXPECT_NE(r.forms[0].find("PasswordTimeout:\t600\n"), std::string::npos) << r.forms[0];

    TestClient older;
    older.ProtocolVars().push_back({"api", "60"});
    ASSERT_TRUE(Spawn(older));
    r = older.Run("user-group", {}, {"-o", "dev"});
    ASSERT_EQ(r.forms.size(), 1u);
    // The leading newline ties the match to a field at the start of a line, so a mention of the
    // name inside a comment of the form does not count.
    EXPECT_EQ(r.forms[0].find("\nPasswordTimeout:"), std::string::npos) << r.forms[0];
    // MaxResults is changed to 10 so that the save really rewrites the rows; an unchanged form
    // would be answered with "not updated" and prove nothing about the timeout of 600 being
    // carried over.
    older.QueueForm("Group: dev\nMaxResults: 10\nUsers:\n\talice\n\tbob\nOwners:\n\talice\n");
    ASSERT_TRUE(older.Run("user-group", {}, {"-i"}).HasMessage("Group dev updated."));
    for (const DmrGroup &g : Group("dev")) EXPECT_EQ(g.GRpasstimeout, 600);
}

TEST_F(GroupQ9d, LdapFieldRules) {
    const std::string conf = "LdapConfig: corp\n", query = "LdapSearchQuery: (cn=dev)\n",
                      uid = "LdapUserAttribute: uid\n", dn = "LdapUserDNAttribute: member\n";
    struct Case {
        std::string fields;
        bool owners;
        const char *message;
    } cases[] = {
        // clang-format off
        {dn, true, "All three LDAP fields must be set for LDAP group synchronization."},
        {conf + query, true, "All three LDAP fields must be set for LDAP group synchronization."},
        {uid + dn, true, "All three LDAP fields must be set for LDAP group synchronization."},
        {conf + query + uid, false, "At least one group owner is required for LDAP group synchronization."},
        {conf + query + uid + dn, true, "Group ldapg created."},
        // clang-format on
    };
    // The cases share one group name and run in order. The last expects "created", so it also
    // shows that the four refused forms before it left no group behind. The fourth gets past the
    // three-field check without LdapUserDNAttribute, which makes that field optional.
    for (const Case &k : cases) {
        std::string form = "Group: ldapg\n" + k.fields + "Users:\n\tbob\n" + (k.owners ? "Owners:\n\talice\n" : "");
        RunResult r = Input(form);
        EXPECT_TRUE(r.HasMessage(k.message)) << k.fields << r.AllText();
    }
    std::optional<DmrGroupX> x = GroupX("ldapg");
    ASSERT_TRUE(x);
    EXPECT_STREQ(x->GXlconf.Text(), "corp");
    EXPECT_STREQ(x->GXludnattr.Text(), "member");
    // Without the fields the binding goes.
    ASSERT_TRUE(Input("Group: ldapg\nUsers:\n\tbob\n").HasMessage("Group ldapg updated."));
    EXPECT_FALSE(GroupX("ldapg"));
}

TEST_F(GroupQ9d, EmptiedFormDeletesAndDeleteMode) {
    ASSERT_TRUE(Input(dev).HasMessage("Group dev created."));
    // A form with no users, subgroups or owners asks for deletion. Sent a second time, when the
    // group is gone, the same form reports "not created" and is no error.
    RunResult r = Input("Group: dev\n");
    EXPECT_TRUE(r.HasMessage("Group dev deleted.")) << r.AllText();
    EXPECT_TRUE(Group("dev").empty());
    r = Input("Group: dev\n");
    EXPECT_TRUE(r.HasMessage("Group dev not created.")) << r.AllText();

    // -d, and -d -F with the group's protections entries and its place in
    // other groups.
    ASSERT_TRUE(Input(dev).HasMessage("Group dev created."));
    ASSERT_TRUE(Input("Group: all\nSubgroups:\n\tdev\nUsers:\n\tcarol\n").HasMessage("Group all created."));
    // Adds an entry naming dev, so that -F has something to take out of the protections as well as
    // out of the group all.
    Protect("\tread group dev * //depot/...\n");
    r = c.Run("user-group", {}, {"-d", "-F", "dev"});
    EXPECT_TRUE(r.HasMessage("Group dev deleted.")) << r.AllText();
    EXPECT_TRUE(Group("dev").empty());
    // The group all had two rows, the subgroup dev and the user carol. Only the row for dev may
    // go.
    ASSERT_EQ(Group("all").size(), 1u);
    EXPECT_STREQ(Group("all")[0].GRuser.Text(), "carol");
    RunResult out = c.Run("user-protect", {}, {"-o"});
    ASSERT_EQ(out.forms.size(), 1u);
    EXPECT_EQ(out.forms[0].find("group dev"), std::string::npos) << out.forms[0];

    r = c.Run("user-group", {}, {"-d", "dev"});
    EXPECT_TRUE(r.HasMessage("Group 'dev' doesn't exist.")) << r.AllText();
    // Without --exists, -o prints a template for an unknown name, as it does for fresh above; with
    // it the command answers with an error and no form.
    r = c.Run("user-group", {}, {"-o", "--exists", "dev"});
    EXPECT_TRUE(r.HasMessage("Group 'dev' doesn't exist.")) << r.AllText();
    EXPECT_TRUE(r.forms.empty());
}

TEST_F(GroupQ9d, OwnersAndAddOnlyMode) {
    ASSERT_TRUE(Input(dev).HasMessage("Group dev created."));
    ASSERT_TRUE(Input("Group: leads\nUsers:\n\tcarol\nOwners:\n\tcarol\n").HasMessage("Group leads created."));
    ASSERT_TRUE(Input("Group: team\nSubgroups:\n\tleads\nUsers:\n\tbob\n").HasMessage("Group team created."));
    Protect();

    // The rows build on each other. The first adds dave as an owner, so the second, sending the
    // same form with --owner, finds nothing to change. Carol owns leads, a subgroup of team, but
    // that does not make her an owner of team.
    struct Case {
        const char *what;
        const char *user;
        std::string form;
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        // clang-format off
        {"a direct owner with -a", "alice", std::string(dev) + "\tdave\n", {"-a", "-i"}, "Group dev updated."},
        {"--owner as -a", "alice", std::string(dev) + "\tdave\n", {"--owner", "-i"}, "Group dev not updated."},
        {"an owner without -a", "alice", "", {"dev"}, "You don't have permission for this operation."},
        {"an owner through a subgroup", "carol", "Group: team\nUsers:\n\tcarol\n", {"-a", "-i"},
         // clang-format on
         "User 'carol' is not an owner of group 'team'."},
        {"someone else's group",
         "alice",
         "Group: leads\nUsers:\n\talice\n",
         {"-a", "-i"},
         "User 'alice' is not an owner of group 'leads'."},
        // clang-format off
        {"-A on an existing group", "tester", dev, {"-A", "-i"}, "No permission to modify existing group dev."},
        {"-A on a new group", "tester", "Group: fresh\nUsers:\n\tbob\n", {"-A", "-i"}, "Group fresh created."},
        {"-a on the edit of a group one does not own", "carol", "", {"-a", "team"},
         // clang-format on
         "User 'carol' is not an owner of group 'team'."},
    };
    for (const Case &k : cases) {
        RunResult r;
        // An empty form marks a case that is refused before any form is exchanged, so none is
        // queued and the user has to be switched by hand.
        if (k.form.empty()) {
            c.SetVar("user", k.user);
            r = c.Run("user-group", {}, k.args);
            c.SetVar("user", "tester");
        } else {
            r = Input(k.form, k.args, k.user);
        }
        EXPECT_TRUE(r.HasMessage(k.message)) << k.what << "\n" << r.AllText();
    }
    std::vector<DmrGroup> team = Group("team");
    // Carol's form would have left team with carol alone. The two rows are still bob and the
    // subgroup leads.
    ASSERT_EQ(team.size(), 2u);
    EXPECT_STREQ(team[0].GRuser.Text(), "bob");
}

TEST_F(GroupQ9d, ForgedStateIsRefused) {
    ASSERT_TRUE(Input(dev).HasMessage("Group dev created."));
    Protect();
    c.SetVar("user", "alice");
    int edits = 0;
    c.SetHandler("client-EditData", [&](TestClient &tc, const WireMsg &m) {
        edits++;
        EXPECT_EQ(Val(m, "state"), "1");
        // The client drops the owner mode it was given.
        std::string form = Val(m, "data") + "\tmallory\n";
        return tc.Answer(m, true, {{"data", form}, {"state", "0"}});
    });
    RunResult r = c.Run("user-group", {}, {"-a", "dev"});
    c.SetVar("user", "tester");
    // One edit shows that the form did go out to alice, so the refusal below answers the altered
    // reply and not her right to start the command.
    EXPECT_EQ(edits, 1);
    EXPECT_TRUE(r.HasMessage("Illegal command usage.")) << r.AllText();
    for (const DmrGroup &g : Group("dev")) EXPECT_STRNE(g.GRuser.Text(), "mallory");
}

TEST_F(GroupQ9d, GroupsListing) {
    ASSERT_TRUE(Input(dev).HasMessage("Group dev created."));
    ASSERT_TRUE(Input("Group: all\nMaxResults: 7\nSubgroups:\n\tdev\nUsers:\n\tcarol\n").HasMessage("created."));
    struct Case {
        std::vector<std::string> args;
        std::vector<const char *> present, absent;
    } cases[] = {
        // clang-format off
        {{}, {"all", "dev"}, {}},
        {{"bob"}, {"dev"}, {"all"}},
        {{"-i", "bob"}, {"all", "dev"}, {}},
        {{"-o", "alice"}, {"dev"}, {"all"}},
        {{"--owner", "alice"}, {"dev"}, {"all"}},
        {{"-g", "dev"}, {"all"}, {}},
        {{"-v", "all"}, {"all 7 unset unset 43200"}, {"dev"}},
        // clang-format on
    };
    for (const Case &k : cases) {
        RunResult r = c.Run("user-groups", {}, k.args);
        // Newlines around the output let a name match as a whole line only: "dev" is found when it
        // stands alone, and "all" is not found in "all 7 unset unset 43200".
        std::string all = "\n" + r.AllText() + "\n";
        for (const char *p : k.present)
            EXPECT_NE(all.find(std::string("\n") + p + "\n"), std::string::npos) << p << all;
        for (const char *a : k.absent) EXPECT_EQ(all.find(std::string("\n") + a + "\n"), std::string::npos) << a << all;
    }
    RunResult r = c.Run("user-groups", {}, {"-v", "-u", "bob"});
    EXPECT_TRUE(r.HasMessage("Usage: groups")) << r.AllText();

    // Alice is member and owner of dev, yet one record comes back, with the owner role as a flag.
    // The group all is left out, as she is in it only through dev and -i is not given.
    r = c.Run("user-groups", {{"tag", ""}}, {"alice"});
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    EXPECT_EQ(r.records[0].Value("group"), "dev");
    EXPECT_EQ(r.records[0].Value("isOwner"), "1");
    EXPECT_EQ(r.records[0].Value("isSubGroup"), "0");
    EXPECT_EQ(r.records[0].Value("timeout"), "43200");
}

TEST_F(GroupQ9d, GateFollowsGroupAndProtectionsMadeThroughTheForms) {
    ASSERT_TRUE(Input("Group: devs\nUsers:\n\talice\n").HasMessage("Group devs created."));
    // tester keeps a super line because the group is changed again further down, under these
    // protections. Carol gets no line at all, so she is refused from the start.
    c.QueueForm("Protections:\n\tsuper user tester * //...\n\twrite group devs * //depot/...\n");
    ASSERT_TRUE(c.Run("user-protect", {}, {"-i"}).HasMessage("Protections saved."));
    c.SetVar("user", "alice");
    RunResult r = c.Run("user-changes");
    EXPECT_TRUE(r.Released()) << r.Describe();
    EXPECT_FALSE(r.HasMessage("has not been enabled")) << r.AllText();
    c.SetVar("user", "carol");
    r = c.Run("user-changes");
    EXPECT_TRUE(r.HasMessage("Access for user 'carol' has not been enabled by 'q9 protect'.")) << r.AllText();

    // Out of the group, alice is refused too.
    c.SetVar("user", "tester");
    // Only the group changes here, not the protections, so the refusal that follows has to come
    // from alice's lost membership. Input leaves the user at tester, hence the switch back to
    // alice after it.
    ASSERT_TRUE(Input("Group: devs\nUsers:\n\tbob\n").HasMessage("Group devs updated."));
    c.SetVar("user", "alice");
    r = c.Run("user-changes");
    EXPECT_TRUE(r.HasMessage("Access for user 'alice' has not been enabled by 'q9 protect'.")) << r.AllText();
}

}   // namespace
