// The graph permission commands through q9d: the argument and reference
// rules, who may administer a depot or repository, the rows the grants
// and revokes leave, the listing's filters and what check-permission
// answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/form_helper.h"
#include "tests/server/graph_repo_helper.h"

using namespace kit;

namespace {

// Builds a row of the depot "repo" as it is stored. The tests below show how the numbers read:
// type 1 is listed as a user and type 4 as an owner, permission 1 as read and 256 as admin.
DmrGraphPerm Row(const char *repo, const char *ref, int type, const char *user, int perm) {
    DmrGraphPerm g;
    g.GPname.Set("repo");
    g.GPrepo.Set(repo);
    g.GPref.Set(ref);
    g.GPtype = type;
    g.GPuser.Set(user);
    g.GPperm = perm;
    return g;
}

// The users reach their rights by different routes: olive owns r, dora owns the depot, adam has an
// admin row on s, and bob belongs to devs. ann starts with nothing, so whatever she is later
// allowed comes from a grant in the test itself.
struct GraphPermCmd : FormServer {
    void Configure() override {
        Depot("repo", 7);
        Depot("plain", 0);
        // dora owns the depot.
        DmrDomain dom;
        // No permission row is written for dora here. The one that ShowFilters expects,
        // "//repo/... * owner dora admin", is added by the server from this owner field.
        dom.DOname.Set("repo");
        dom.DOtype = 'd';
        dom.DOowner.Set("dora");
        PutRow(TBL_DOMAIN, &dom);
        GraphUsers(*this, {"tester", "ann", "bob", "olive", "dora", "adam"});
        DmrGroup grp;
        grp.GRuser.Set("bob");
        grp.GRgroup.Set("devs");
        grp.GRtype = 1;
        PutRow(TBL_GROUP, &grp);
        // The stored names end in ".git" while the commands below say //repo/r and //repo/s, so
        // the tests also cover the step from the short name to the stored one.
        for (const char *name : {"//repo/r.git", "//repo/s.git"}) {
            DmrRepo rp;
            rp.RPrepo.Set(name);
            // s belongs to tester, which gives olive a repository in the same depot that is not
            // hers.
            rp.RPowner.Set(std::string(name) == "//repo/r.git" ? "olive" : "tester");
            PutRow(TBL_REPO, &rp);
        }
        // The owner's row as the repo form and the upgrade step write it.
        DmrGraphPerm owner = Row("//repo/r.git", "*", 4, "olive", 256);
        // The server's start must not add a second owner row beside this one: ShowFilters expects
        // olive once in the listing.
        PutRow(TBL_GRAPHPERM, &owner);
        DmrGraphPerm admin = Row("//repo/s.git", "*", 1, "adam", 256);
        PutRow(TBL_GRAPHPERM, &admin);
    }
    // The server is running once its first command is served (its start
    // adds the owner rows of depots and repositories).
    void SetUp() override {
        FormServer::SetUp();
        // A snapshot from Perms() taken before the server had started could miss those rows, and
        // comparing it with a later one would fail for no fault of the command.
        ASSERT_TRUE(c.Run("user-info").Released());
    }
    // A null user leaves the variable out and the command runs as the client's default user. For
    // tagged output it is enough that "tag" is present; its value is empty.
    RunResult Cmd(const char *cmd, const std::vector<std::string> &args, const char *user = nullptr,
                  bool tagged = false) {
        WireVars vars;
        if (tagged) vars.emplace_back("tag", "");
        if (user) vars.emplace_back("user", user);
        return c.Run(std::string("user-") + cmd, vars, args);
    }
    // Gives each row as "repo ref type user perm", for example "//repo/r.git * 4 olive 256". It
    // reads the table itself, so the checks do not lean on show-permission, and it sorts, so two
    // snapshots compare equal whatever order the rows are stored in.
    std::vector<std::string> Perms() {
        std::vector<std::string> out;
        for (const DmrGraphPerm &g : Rows<DmrGraphPerm>(TBL_GRAPHPERM))
            out.push_back(std::string(g.GPrepo.Text()) + " " + g.GPref.Text() + " " + std::to_string(g.GPtype) + " " +
                          g.GPuser.Text() + " " + std::to_string(g.GPperm));
        std::sort(out.begin(), out.end());
        return out;
    }
    // Asks about the named user as the default user, and gives the permissions as one text such as
    // "read, write-ref". No message at all gives "", which a test can tell from the answer "none".
    // Without ref no -r is sent.
    std::string CheckAll(const char *user, const char *ref = nullptr) {
        std::vector<std::string> args = {"-n", "//repo/r", "-u", user, "-p", "all"};
        if (ref) args.insert(args.end(), {"-r", ref});
        RunResult r = Cmd("check-permission", args);
        EXPECT_TRUE(r.Released()) << r.Describe();
        return r.messages.empty() ? "" : r.AllText();
    }
};

TEST_F(GraphPermCmd, ArgumentAndReferenceRules) {
    // The messages are matched as parts of the output, so a short "Usage: grant-permission" is
    // enough. The first cases leave out a required option, give two that exclude each other, or
    // add a stray argument. "plain" exists but is no graph depot, and gets the same answer as a
    // name that does not exist. For restricted-ref a missing -r is reported ahead of a missing -n:
    // the case that lacks both names -r.
    const struct {
        const char *cmd;
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {"grant-permission", {"-u", "ann", "-n", "//repo/r"}, "Usage: grant-permission [ -r ref ]"},
        {"grant-permission", {"-p", "read", "-u", "ann"}, "Usage: grant-permission"},
        {"grant-permission", {"-p", "read", "-u", "ann", "-d", "repo", "-n", "//repo/r"}, "Usage: grant-permission"},
        {"grant-permission", {"-p", "read", "-u", "ann", "-g", "devs", "-n", "//repo/r"}, "Usage: grant-permission"},
        {"grant-permission", {"-p", "read", "-n", "//repo/r"}, "Usage: grant-permission"},
        {"revoke-permission", {"-p", "read", "-u", "ann", "-n", "//repo/r", "extra"}, "Usage: revoke-permission"},
        {"show-permission", {"-u", "ann"}, "Usage: show-permission"},
        {"check-permission", {"-n", "//repo/r", "-p", "read"}, "Usage: check-permission"},
        {"check-permission", {"-u", "ann", "-p", "read"}, "Usage: check-permission"},
        {"check-permission", {"-n", "//repo/r", "-u", "ann"}, "Usage: check-permission"},
        {"grant-permission", {"-p", "read", "-u", "ann", "-d", "nosuch"}, "There is no graph depot named nosuch."},
        {"grant-permission", {"-p", "read", "-u", "ann", "-d", "plain"}, "There is no graph depot named plain."},
        {"grant-permission", {"-p", "read", "-u", "ann", "-n", "//plain/x"}, "There is no graph depot named plain."},
        {"grant-permission", {"-p", "bogus", "-u", "ann", "-n", "//repo/r"}, "Invalid permission 'bogus'."},
        {"check-permission", {"-p", "bogus", "-u", "ann", "-n", "//repo/r"}, "Invalid permission 'bogus'."},
        {"grant-permission",
         {"-p", "restricted-ref", "-r", "refs/heads/x", "-u", "ann", "-d", "repo"},
         "Usage: -n (repo) required for permission 'restricted-ref'"},
        {"grant-permission",
         {"-p", "restricted-ref", "-u", "ann", "-d", "repo"},
         "Usage: -r (ref) required for permission 'restricted-ref'"},
        {"grant-permission",
         {"-p", "restricted-ref", "-u", "ann", "-n", "//repo/r"},
         "Usage: -r (ref) required for permission 'restricted-ref'"},
    };
    // One snapshot serves both loops. It is compared after the second, so a row left behind by any
    // refused command in either loop shows up.
    const std::vector<std::string> before = Perms();
    for (const auto &k : cases) {
        RunResult r = Cmd(k.cmd, k.args);
        EXPECT_TRUE(r.HasMessage(k.message)) << k.cmd << " " << k.args[0] << "\n" << r.AllText();
        EXPECT_GE(r.WorstSeverity(), 3) << k.message;
    }
    // These four do not take a reference, the reverse of restricted-ref, which cannot do without
    // one. The message names the permission, hence the text built from p.
    for (const char *p : {"read", "create-repo", "delete-repo", "admin"}) {
        RunResult r = Cmd("grant-permission", {"-p", p, "-r", "refs/heads/x", "-u", "ann", "-n", "//repo/r"});
        EXPECT_TRUE(r.HasMessage(std::string("Usage: -r (ref) not required for permission '") + p + "'"))
            << r.AllText();
    }
    EXPECT_EQ(Perms(), before);

    // Without -r the read grant takes every reference.
    RunResult ok = Cmd("grant-permission", {"-p", "read", "-u", "ann", "-n", "//repo/r"});
    ASSERT_TRUE(ok.Released()) << ok.Describe();
    // The message shows the short name //repo/r, while the row checked below holds //repo/r.git.
    // The missing -r is stored as "*".
    EXPECT_TRUE(ok.HasMessage("//repo/r * user ann read")) << ok.AllText();
    const std::vector<std::string> after = Perms();
    EXPECT_NE(std::find(after.begin(), after.end(), "//repo/r.git * 1 ann 1"), after.end());
}

TEST_F(GraphPermCmd, WhoMayAdminister) {
    // The target is an option and its value, handed on as two separate arguments. The grants below
    // go to bob, who is none of the users here, so no case gains a right from another one's grant.
    const struct {
        const char *user;
        const char *target[2];
        bool allowed;
    } cases[] = {
        {"olive", {"-n", "//repo/r"}, true},    // the repository's owner, without admin
        {"olive", {"-n", "//repo/s"}, false},   // not hers
        {"olive", {"-d", "repo"}, false},     {"dora", {"-n", "//repo/s"}, true},   // the depot's owner
        {"dora", {"-d", "repo"}, true},       {"adam", {"-n", "//repo/s"}, true},   // admin on the repository
        {"adam", {"-n", "//repo/r"}, false},  {"tester", {"-d", "repo"}, true},     // super
        {"ann", {"-n", "//repo/r"}, false},   {"ann", {"-d", "repo"}, false},
    };
    for (const auto &k : cases) {
        const std::string where = std::string(k.user) + " " + k.target[1];
        // Taken anew for each case: a refused grant must leave the table exactly so, and an
        // allowed one must come back to it after the revoke.
        const std::vector<std::string> before = Perms();
        RunResult g = Cmd("grant-permission", {"-p", "write-ref", "-u", "bob", k.target[0], k.target[1]}, k.user);
        if (!k.allowed) {
            EXPECT_TRUE(g.HasMessage("You don't have permission for this operation.")) << where << "\n" << g.AllText();
            EXPECT_EQ(Perms(), before) << where;
            // Listing needs the same right as granting, so a user refused one is refused the
            // other. check-permission differs, as CheckPermissionAnswers shows.
            RunResult s = Cmd("show-permission", {k.target[0], k.target[1]}, k.user);
            EXPECT_TRUE(s.HasMessage("You don't have permission for this operation.")) << where;
            continue;
        }
        ASSERT_TRUE(g.Released()) << where << "\n" << g.Describe();
        EXPECT_EQ(g.WorstSeverity(), 1) << where << "\n" << g.AllText();
        // The grant adds exactly one row. The revoke by the same user then has to remove that row
        // and nothing else, or the last comparison of the case fails.
        EXPECT_EQ(Perms().size(), before.size() + 1) << where;
        RunResult rv = Cmd("revoke-permission", {"-p", "write-ref", "-u", "bob", k.target[0], k.target[1]}, k.user);
        EXPECT_EQ(rv.WorstSeverity(), 1) << where << "\n" << rv.AllText();
        EXPECT_EQ(Perms(), before) << where;
    }
}

TEST_F(GraphPermCmd, GrantRevokeOutputsAndMissingRows) {
    RunResult g = Cmd("grant-permission", {"-p", "write-ref", "-r", "refs/heads/dev/*", "-g", "devs", "-n", "//repo/r"},
                      nullptr, true);
    ASSERT_TRUE(g.Released()) << g.Describe();
    ASSERT_EQ(g.records.size(), 1u) << g.Describe();
    const TaggedRecord &t = g.records[0];
    // The record carries the repository twice, by its stored name in "repo" and its short one in
    // "repoName". "isgroup" is a flag whose value is empty, so what counts is that it is there;
    // the loop checks for null before it compares the value.
    const struct {
        const char *var, *value;
    } expected[] = {{"depotName", "repo"},       {"repo", "//repo/r.git"}, {"repoName", "//repo/r"},
                    {"ref", "refs/heads/dev/*"}, {"isgroup", ""},          {"user", "devs"},
                    {"perm", "write-ref"},       {"action", "granted"}};
    for (const auto &x : expected) {
        ASSERT_NE(t.Get(x.var), nullptr) << x.var;
        EXPECT_EQ(t.Value(x.var), x.value) << x.var;
    }
    // With -d the grant covers the whole depot, and both name fields read "//repo/..." in place of
    // a repository. As the target is a user, "isgroup" is absent and not just empty.
    RunResult depotWide = Cmd("grant-permission", {"-p", "read", "-u", "*", "-d", "repo"}, nullptr, true);
    ASSERT_EQ(depotWide.records.size(), 1u) << depotWide.Describe();
    EXPECT_EQ(depotWide.records[0].Value("repo"), "//repo/...");
    EXPECT_EQ(depotWide.records[0].Value("repoName"), "//repo/...");
    EXPECT_EQ(depotWide.records[0].Get("isgroup"), nullptr);

    const std::vector<std::string> before = Perms();
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"-p", "write-ref", "-r", "refs/heads/dev/*", "-u", "devs", "-n", "//repo/r"},   // a user, not the group
             {"-p", "write-all", "-r", "refs/heads/dev/*", "-g", "devs", "-n", "//repo/r"},   // another permission
             {"-p", "write-ref", "-g", "devs", "-n", "//repo/r"},                             // every reference
             {"-p", "write-ref", "-r", "refs/heads/dev/*", "-g", "devs", "-n", "//repo/s"}}) {
        RunResult r = Cmd("revoke-permission", args);
        EXPECT_TRUE(r.HasMessage("No matching permissions.")) << args[1] << " " << args[5] << "\n" << r.AllText();
    }
    EXPECT_EQ(Perms(), before);
    RunResult r = Cmd("revoke-permission",
                      {"-p", "write-ref", "-r", "refs/heads/dev/*", "-g", "devs", "-n", "//repo/r"}, nullptr, true);
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    EXPECT_EQ(r.records[0].Value("action"), "revoked");
    // One row fewer than before: the depot-wide read grant made in between stays.
    EXPECT_EQ(Perms().size(), before.size() - 1);
}

TEST_F(GraphPermCmd, ShowFilters) {
    // Together with the rows of olive and adam from Configure and the owner rows of dora and
    // tester that the server adds at its start, these four grants make the eight rows that the
    // depot listing is expected to have at the end.
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"-p", "read", "-u", "ann", "-d", "repo"},
             {"-p", "write-ref", "-r", "refs/heads/dev/*", "-g", "devs", "-n", "//repo/r"},
             {"-p", "write-all", "-u", "bob", "-n", "//repo/r"},
             {"-p", "read", "-u", "ann", "-n", "//repo/s"}}) {
        RunResult r = Cmd("grant-permission", args);
        ASSERT_EQ(r.WorstSeverity(), 1) << r.AllText();
    }
    // Gives the message texts unsorted, so the expected lists also fix the server's order:
    // depot-wide rows come before those of the repository, and "*" before the named pattern. "No
    // matching permissions." arrives as a message too and is compared like a row.
    auto lines = [&](const std::vector<std::string> &args) {
        RunResult r = Cmd("show-permission", args);
        EXPECT_TRUE(r.Released()) << r.Describe();
        std::vector<std::string> out;
        for (const ClientMessage &m : r.messages) out.push_back(m.Text());
        return out;
    };
    using L = std::vector<std::string>;
    // The repository's rows and the depot-wide ones, none of //repo/s.
    EXPECT_EQ(lines({"-n", "//repo/r"}),
              (L{"//repo/... * user ann read", "//repo/... * owner dora admin", "//repo/r * user bob write-all",
                 "//repo/r * owner olive admin", "//repo/r refs/heads/dev/* group devs write-ref"}));
    // -u: user and owner rows only; -g: group rows only.
    EXPECT_EQ(lines({"-n", "//repo/r", "-u", "olive"}), (L{"//repo/r * owner olive admin"}));
    // ann also has a read grant on //repo/s. It stays out, while the depot-wide one counts because
    // it covers r.
    EXPECT_EQ(lines({"-n", "//repo/r", "-u", "ann"}), (L{"//repo/... * user ann read"}));
    EXPECT_EQ(lines({"-n", "//repo/r", "-g", "devs"}), (L{"//repo/r refs/heads/dev/* group devs write-ref"}));
    // -p selects rows by the permission they name, not by what it takes in: olive's admin row
    // covers write-all but is not listed.
    EXPECT_EQ(lines({"-n", "//repo/r", "-p", "write-all"}), (L{"//repo/r * user bob write-all"}));
    EXPECT_EQ(lines({"-n", "//repo/r", "-r", "refs/heads/main", "-g", "devs"}), L{"No matching permissions."});
    EXPECT_EQ(lines({"-n", "//repo/r", "-r", "refs/heads/dev/x", "-g", "devs"}),
              (L{"//repo/r refs/heads/dev/* group devs write-ref"}));
    // The whole depot lists every row of it.
    EXPECT_EQ(lines({"-d", "repo"}).size(), 8u);

    // In tagged output the kind of holder is in "role", and the repository again comes under both
    // names.
    RunResult tagged = Cmd("show-permission", {"-n", "//repo/r", "-u", "olive"}, nullptr, true);
    ASSERT_EQ(tagged.records.size(), 1u) << tagged.Describe();
    EXPECT_EQ(tagged.records[0].Value("role"), "owner");
    EXPECT_EQ(tagged.records[0].Value("repo"), "//repo/r.git");
    EXPECT_EQ(tagged.records[0].Value("repoName"), "//repo/r");
    EXPECT_EQ(tagged.records[0].Value("perm"), "admin");
}

TEST_F(GraphPermCmd, CheckPermissionAnswers) {
    // ann has no row yet and belongs to no group. Holding nothing gives the word "none", not an
    // empty answer or an error.
    EXPECT_EQ(CheckAll("ann"), "none");
    RunResult none = Cmd("check-permission", {"-n", "//repo/r", "-u", "ann", "-p", "all"}, nullptr, true);
    ASSERT_EQ(none.records.size(), 1u) << none.Describe();
    // Tagged answers number the permissions from perm0. "none" takes that place itself, and the
    // missing perm1 marks the end.
    EXPECT_EQ(none.records[0].Value("perm0"), "none");
    EXPECT_EQ(none.records[0].Get("perm1"), nullptr);

    // The grant names write-ref alone, yet the answer for dev/x is "read, write-ref": being
    // allowed to write brings read along, within the same pattern.
    ASSERT_EQ(Cmd("grant-permission", {"-p", "write-ref", "-r", "refs/heads/dev/*", "-g", "devs", "-n", "//repo/r"})
                  .WorstSeverity(),
              1);
    // bob through his group, on the references the pattern covers only.
    EXPECT_EQ(CheckAll("bob", "refs/heads/dev/x"), "read, write-ref");
    // Outside the pattern the read that came with write-ref is gone as well.
    EXPECT_EQ(CheckAll("bob", "refs/heads/main"), "none");
    // Asked for a single permission that bob lacks, the command says "none" and does not list the
    // smaller ones he holds.
    RunResult one =
        Cmd("check-permission", {"-n", "//repo/r", "-u", "bob", "-r", "refs/heads/dev/x", "-p", "write-all"});
    EXPECT_EQ(one.AllText(), "none");

    // The owner's row (named with ".git", as the repo form and the upgrade
    // step write it) and a grant made by the command both count.
    EXPECT_EQ(CheckAll("olive"),
              "read, write-ref, write-all, restricted-ref, create-repo, delete-repo, create-ref, "
              "delete-ref, force-push, admin");
    // ann goes from nothing to six permissions with this one grant. restricted-ref, create-repo,
    // delete-repo and admin stay out, unlike in olive's list above.
    ASSERT_EQ(Cmd("grant-permission", {"-p", "force-push", "-u", "ann", "-n", "//repo/r"}).WorstSeverity(), 1);
    // force-push takes in the writes and the reference creation and deletion.
    EXPECT_EQ(CheckAll("ann"), "read, write-ref, write-all, create-ref, delete-ref, force-push");
    // restricted-ref rows on a reference: only their users may write it.
    ASSERT_EQ(Cmd("grant-permission", {"-p", "restricted-ref", "-r", "refs/heads/dev/*", "-u", "ann", "-n", "//repo/r"})
                  .WorstSeverity(),
              1);
    // The devs grant still stands, but the restricted-ref row names only ann, so write-ref drops
    // out of bob's answer. The read that came with his grant is left.
    EXPECT_EQ(CheckAll("bob", "refs/heads/dev/x"), "read");
    // ann now has restricted-ref as well. It stands between write-all and create-ref although it
    // was granted after force-push, so the list follows a fixed order and not that of the grants.
    EXPECT_EQ(CheckAll("ann", "refs/heads/dev/x"),
              "read, write-ref, write-all, restricted-ref, create-ref, delete-ref, force-push");

    // check-permission asks no right of its own: a plain user may ask.
    RunResult asked = Cmd("check-permission", {"-n", "//repo/r", "-u", "ann", "-p", "read"}, "bob");
    EXPECT_TRUE(asked.Released()) << asked.Describe();
}

}   // namespace
