// The server and servers commands through the real q9d: server forms,
// their type and service checks, DistributedConfig blocks and the
// replication status.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "kit/errortext.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/form_helper.h"

using namespace kit;

namespace {

// Server forms are sent through the client and their effect is then read from three places that
// change under separate rules: the server row, its view rows and the configuration variables.
// Input and Output carry the forms, while Row, Views and ConfigOf go to the database directly, so
// a reply and its effect are checked apart. ConfigLines and WithConfig take a DistributedConfig
// block to pieces and rebuild it, which lets a test send back a chosen part of what it was given.
// Later steps in a test use rows saved by earlier ones, so their order matters.
struct ServerQ9d : FormServer {
    RunResult Input(const std::string &form, std::vector<std::string> more = {}) {
        c.QueueForm(form);
        // The mode goes in front of the caller's options. The vector was passed by value, so the
        // caller's own list stays as it was.
        more.insert(more.begin(), "-i");
        return c.Run("user-server", {}, more);
    }
    std::string Output(std::vector<std::string> args) {
        args.insert(args.begin(), "-o");
        RunResult r = c.Run("user-server", {}, args);
        EXPECT_EQ(r.forms.size(), 1u) << r.Describe();
        return r.forms.empty() ? std::string() : r.forms[0];
    }
    // When out is given it is assigned whether or not the row was found; after false it holds
    // whatever the lookup left in s. Only a result of 1 counts as found.
    bool Row(const char *id, DmrServer *out = nullptr) {
        bool found = false;
        WithDm([&](Dm &dm) {
            DmrServer s;
            Error e;
            found = dm.GetServer(StrRef(id), s, 0, &e) == 1;
            if (out) *out = s;
        });
        return found;
    }
    int Views(const char *id) {
        int n = 0;
        WithDm([&](Dm &dm) {
            for (int k = 0; k < 4; k++) {
                // A new array for each of the kinds 0 to 3 keeps the sum right: with one array
                // shared by the loop, rows of an earlier kind could be counted again in a later
                // Count.
                DbArray rows(*GetSchemas().svrView);
                Error e;
                dm.ListServerView(StrRef(id), k, rows, &e);
                n += rows.Count();
            }
        });
        return n;
    }
    std::string ConfigOf(const char *server, const char *var) {
        // The starting text marks a variable without a value, and it is replaced only if GetConfig
        // succeeds. A variable set to an empty string would thus come back as "" and not be
        // mistaken for an unset one.
        std::string v = "(unset)";
        WithDm([&](Dm &dm) {
            StrBuf value;
            Error e;
            if (dm.GetConfig(StrRef(server), StrRef(var), value, 0, &e)) v = value.Text();
        });
        return v;
    }
    // The DistributedConfig lines of a form text (without their tab).
    static std::vector<std::string> ConfigLines(const std::string &form) {
        std::vector<std::string> out;
        size_t at = form.find("\nDistributedConfig:\n");
        if (at == std::string::npos) return out;
        // The heading with its two newlines and the colon is 20 characters long, so at now stands
        // on the tab of the first line. The loop ends at the first line that has no tab, such as a
        // blank line or the next field.
        at += 20;
        while (at < form.size() && form[at] == '\t') {
            size_t nl = form.find('\n', at);
            // For "\tmonitor=1\n" at position 0 the newline is at 10, so 9 characters are taken
            // from position 1, giving "monitor=1". Each line is expected to end in a newline, from
            // which the next start is worked out.
            out.push_back(form.substr(at + 1, nl - at - 1));
            at = nl + 1;
        }
        return out;
    }
    static std::string WithConfig(const std::string &head, const std::vector<std::string> &lines) {
        // The head must end in a newline, or the field name would be joined to the last line
        // before it. An empty entry in lines becomes a line with only a tab, which the syntax
        // checks below make use of.
        std::string f = head + "DistributedConfig:\n";
        for (const std::string &l : lines) f += "\t" + l + "\n";
        return f;
    }
};

TEST_F(ServerQ9d, NewFormDefaultsAndNothingWritten) {
    std::string form = Output({"s1"});
    for (const char *p : {"\nServerID:\ts1\n", "\nType:\tserver\n", "\nServices:\tstandard\n", "Created by tester."})
        EXPECT_NE(form.find(p), std::string::npos) << p << " in\n" << form;
    EXPECT_NE(form.find("# A Varnholt Server Specification."), std::string::npos) << form;
    // Without -c no defaults are offered, so no tabbed line may follow the DistributedConfig
    // heading.
    EXPECT_EQ(form.find("DistributedConfig:\n\t"), std::string::npos) << form;
    EXPECT_FALSE(Row("s1"));
}

TEST_F(ServerQ9d, EdgeConfigDefaultsThenApplied) {
    std::string form = Output({"-c", "edge-server", "e1"});
    EXPECT_NE(form.find("\nServices:\tedge-server\n"), std::string::npos) << form;
    std::vector<std::string> lines = ConfigLines(form);
    const std::vector<std::string> expected = {
        // clang-format off
        "db.replication=readonly", "lbr.replication=readonly", "lbr.autocompress=1", "rpl.compress=4",
        "startup.1=pull -i 1",     "startup.2=pull -u -i 1",   "startup.3=pull -u -i 1", "Q9TARGET=<unset>",
        "serviceUser=<unset>",     "monitor=1 # optional",     "journalPrefix=<unset> # optional",
        // clang-format on
        "Q9TICKETS=<unset> # optional", "Q9LOG=<unset> # optional"};
    // The whole vector is compared, so the order of the defaults is checked as well as their text.
    EXPECT_EQ(lines, expected) << form;

    // Sent back as it is, the first "<unset>" stops it and nothing is set.
    RunResult r = Input(form, {"-c", "edge-server"});
    EXPECT_TRUE(r.HasMessage("Configuration variable 'Q9TARGET' may not be set to '<unset>'.")) << r.AllText();
    EXPECT_FALSE(Row("e1"));
    // This line stands well before Q9TARGET in the block and is valid by itself. That it is still
    // unset shows that the block is checked as a whole before anything is applied.
    EXPECT_EQ(ConfigOf("e1", "db.replication"), "(unset)");

    // Five of the 13 default lines hold "<unset>" and are dropped; the other eight are sent back.
    std::vector<std::string> kept;
    for (const std::string &l : lines)
        if (l.find("<unset>") == std::string::npos) kept.push_back(l);
    // Adding 1 keeps the newline in front of the heading as the end of the head, so WithConfig can
    // append its own heading there.
    std::string head = form.substr(0, form.find("\nDistributedConfig:") + 1);
    r = Input(WithConfig(head, kept), {"-c", "edge-server"});
    ASSERT_TRUE(r.HasMessage("Server e1 saved.")) << r.AllText();
    EXPECT_EQ(ConfigOf("e1", "db.replication"), "readonly");
    EXPECT_EQ(ConfigOf("e1", "startup.2"), "pull -u -i 1");
    // The line was sent as "monitor=1 # optional"; the stored value is just "1", so the remark and
    // the blank before it were cut off.
    EXPECT_EQ(ConfigOf("e1", "monitor"), "1");
    EXPECT_EQ(ConfigOf("any", "monitor"), "(unset)") << "scoped to the server id";
    // The same lines again change nothing.
    r = Input(WithConfig(head, kept), {"-c", "edge-server"});
    EXPECT_TRUE(r.HasMessage("Server e1 not changed.")) << r.AllText();

    // A stored edge server shows what is set; a fourth startup command
    // set for any server appears before Q9TARGET.
    Config("any", "startup.4", "pull -u -i 2");
    lines = ConfigLines(Output({"-l", "e1"}));
    // The position equals lines.size() when the line is absent. The checks below therefore read
    // "less than size" as present and "equal to size" as absent; the cast keeps both sides of the
    // comparison signed.
    auto pos = [&](const std::string &l) { return std::find(lines.begin(), lines.end(), l) - lines.begin(); };
    ASSERT_LT(pos("startup.4=pull -u -i 2"), (long)lines.size()) << ::testing::PrintToString(lines);
    EXPECT_EQ(pos("startup.4=pull -u -i 2"), pos("startup.3=pull -u -i 1") + 1);

    // Asked again with defaults: the missing required rows come back, the
    // optional ones of a configured edge server do not; the id's other
    // variables follow, without the configuration version.
    Config("e1", "dm.maxkey", "2048");
    lines = ConfigLines(Output({"-c", "edge-server", "e1"}));
    EXPECT_LT(pos("Q9TARGET=<unset>"), (long)lines.size()) << ::testing::PrintToString(lines);
    // Once set, monitor is listed without the "# optional" mark that it had among the defaults.
    EXPECT_LT(pos("monitor=1"), (long)lines.size()) << ::testing::PrintToString(lines);
    EXPECT_EQ(pos("journalPrefix=<unset> # optional"), (long)lines.size()) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines.back(), "dm.maxkey=2048") << ::testing::PrintToString(lines);
    for (const std::string &l : lines) EXPECT_EQ(l.find("configurationVersion"), std::string::npos) << l;
}

TEST_F(ServerQ9d, DistributedConfigLineChecks) {
    const std::string head = "ServerID: e2\nType: server\nServices: edge-server\n";
    struct Case {
        std::vector<std::string> lines;
        const char *message;
    } cases[] = {
        {{"db.replication=readonly", "", "lbr.replication=readonly"},
         "Invalid DistributedConfig syntax: must use 'var=value'"},
        // clang-format off
        {{"# only a comment"}, "Invalid DistributedConfig syntax: must use 'var=value'"},
        {{"lbr.replication=sometimes"}, "Configuration variable 'lbr.replication' may not be set to 'sometimes'."},
        {{"db.replication=writable"}, "Configuration variable 'db.replication' must be set to 'readonly'."},
        {{"no.such.variable=1"}, "No such configuration variable 'no.such.variable'."},
        // clang-format on
    };
    // Every case uses the id e2, and the row check after each one makes sure that the next case
    // starts with no such server. One wrong line is enough: in the first case two valid settings
    // surround an empty line and the form is still refused.
    for (const Case &k : cases) {
        RunResult r = Input(WithConfig(head, k.lines), {"-c", "edge-server"});
        EXPECT_TRUE(r.HasMessage(k.message)) << k.message << ": " << r.AllText();
        EXPECT_FALSE(Row("e2"));
    }
    RunResult r = Input(WithConfig(head, {"lbr.replication=shared # comment"}), {"-c", "edge-server"});
    ASSERT_TRUE(r.HasMessage("Server e2 saved.")) << r.AllText();
    EXPECT_EQ(ConfigOf("e2", "lbr.replication"), "shared");

    // More lines than a block holds are refused, none applied.
    std::vector<std::string> many;
    // Each of the 25 lines is valid by itself, so only their number can be the reason for the
    // refusal.
    for (int i = 1; i <= 25; i++) many.push_back("startup." + std::to_string(i) + "=pull -i " + std::to_string(i));
    r = Input(WithConfig(head, many), {"-c", "edge-server"});
    EXPECT_TRUE(r.HasMessage("DistributedConfig may hold at most 20 lines.")) << r.AllText();
    EXPECT_EQ(ConfigOf("e2", "startup.1"), "(unset)");
    // Cut to startup.1 up to startup.20, the block is just at the limit and must pass. The
    // server's own fields are the same as those saved before, so "saved" and not "not changed"
    // shows that new variables count as a change.
    many.resize(20);
    r = Input(WithConfig(head, many), {"-c", "edge-server"});
    ASSERT_TRUE(r.HasMessage("Server e2 saved.")) << r.AllText();
    EXPECT_EQ(ConfigOf("e2", "startup.20"), "pull -i 20");

    // Without -c the block is refused.
    r = Input(WithConfig(head, {"lbr.replication=shared"}));
    EXPECT_TRUE(r.HasMessage("DistributedConfig can only be set with -c option.")) << r.AllText();
    // The requested service must be the form's.
    r = Input(WithConfig("ServerID: e3\nType: server\nServices: standard\n", {"monitor=1"}), {"-c", "edge-server"});
    EXPECT_TRUE(r.HasMessage("Configuration for 'edge-server' cannot be set on server that uses 'standard' Services."))
        << r.AllText();
}

TEST_F(ServerQ9d, TypeServicesAndFilters) {
    struct Case {
        const char *form;
        const char *message;   // null: saved
    } cases[] = {
        // clang-format off
        {"ServerID: p1\nType: proxy\nServices: proxy\n", nullptr},
        {"ServerID: p2\nType: proxy\nServices: standard\n", "Server type is not appropriate for specified server services."},
        {"ServerID: b1\nType: broker\nServices: workspace-router\n", nullptr},
        {"ServerID: b2\nType: broker\nServices: standard\n", "Server type is not appropriate"},
        {"ServerID: s1\nType: server\nServices: proxy\n", "Server type is not appropriate"},
        // clang-format on
        {"ServerID: f1\nType: server\nServices: standard\nClientDataFilter:\n\t//depot/...\n",
         "Data Filters should be specified only for replica servers."},
        {"ServerID: f2\nType: server\nServices: replica\nClientDataFilter:\n\t//depot/...\n\t-//depot/x/...\n",
         nullptr},
        {"ServerID: f3\nType: server\nServices: replica\nRevisionDataFilter:\n\t+//depot/...\n",
         "This type of view mapping may not be provided for this server."},
        // clang-format off
        {"ServerID: a1\nType: server\nServices: standard\nAllowedAddresses:\n\t10.0.0.1\n", nullptr},
        {"ServerID: x1\nType: sever\nServices: standard\n", "Invalid server type 'sever'."},
        {"ServerID: x2\nType: server\nServices: standard,bogus\n", "Invalid server services"},
        // clang-format on
    };
    // The cases pair types with services, and then filters with services. A filter needs a
    // replica; there a line may exclude paths with "-", as f2 does, while the "+" of f3 is
    // refused. A null message marks the forms that must be saved.
    for (const Case &k : cases) {
        RunResult r = Input(k.form);
        if (!k.message) {
            EXPECT_TRUE(r.HasMessage(" saved.")) << k.form << r.AllText();
        } else {
            EXPECT_TRUE(r.HasMessage(k.message)) << k.form << r.AllText();
        }
    }
    // The replies are backed up by the table: forms that were accepted have left a row, and those
    // refused have left none.
    EXPECT_TRUE(Row("p1") && Row("b1") && Row("f2") && Row("a1"));
    EXPECT_FALSE(Row("p2") || Row("b2") || Row("f1") || Row("f3") || Row("x1"));
    // Both mappings come back in the order they were sent, and the leading minus is kept.
    std::string form = Output({"f2"});
    EXPECT_NE(form.find("ClientDataFilter:\n\t//depot/...\n\t-//depot/x/...\n"), std::string::npos) << form;
    EXPECT_NE(Output({"a1"}).find("AllowedAddresses:\n\t10.0.0.1\n"), std::string::npos);
}

TEST_F(ServerQ9d, OneCommitServerAndUnchangedForms) {
    const std::string commit = "ServerID: c1\nType: server\nServices: commit-server\nDescription:\n\tcentral\n";
    RunResult r = Input(commit);
    ASSERT_TRUE(r.HasMessage("Server c1 saved.")) << r.AllText();
    // The second form is valid apart from the service it asks for. The refusal names the current
    // holder, and no row is written for c2.
    r = Input("ServerID: c2\nType: server\nServices: commit-server\n");
    EXPECT_TRUE(
        r.HasMessage("At most one commit-server may be defined. Server c1 is already specified to be a "
                     "commit-server."))
        << r.AllText();
    EXPECT_FALSE(Row("c2"));
    // A commit-server does not count against itself: sending c1 again is answered with "not
    // changed" and not with the limit of one.
    r = Input(commit);
    EXPECT_TRUE(r.HasMessage("Server c1 not changed.")) << r.AllText();
}

TEST_F(ServerQ9d, DeleteKeepsConfiguration) {
    RunResult r = Input(
        WithConfig("ServerID: e9\nType: server\nServices: edge-server\nAllowedAddresses:\n\t10.1.1.1\n", {"monitor=2"}),
        {"-c", "edge-server"});
    ASSERT_TRUE(r.HasMessage("Server e9 saved.")) << r.AllText();
    // The single AllowedAddresses line is the only view row of this server, so the sum over the
    // kinds is 1. It has to be there before the deletion for the 0 afterwards to mean anything.
    EXPECT_EQ(Views("e9"), 1);
    r = c.Run("user-server", {}, {"-d", "e9"});
    EXPECT_TRUE(r.HasMessage("Server e9 deleted.")) << r.AllText();
    EXPECT_FALSE(Row("e9"));
    EXPECT_EQ(Views("e9"), 0);
    // The server row and its view rows are gone, but the variable set through the form stays under
    // the id e9 and would apply to a server created again with that id.
    EXPECT_EQ(ConfigOf("e9", "monitor"), "2");
    r = c.Run("user-server", {}, {"-d", "e9"});
    EXPECT_TRUE(r.HasMessage("Server 'e9' doesn't exist.")) << r.AllText();
    // With --exists a missing server is reported, whereas a plain -o would answer with a form of
    // defaults.
    r = c.Run("user-server", {}, {"-o", "--exists", "e9"});
    EXPECT_TRUE(r.HasMessage("Server 'e9' doesn't exist.")) << r.AllText();
    EXPECT_TRUE(r.forms.empty());
}

TEST_F(ServerQ9d, UsageByMode) {
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        // clang-format off
        {{"-i", "x"}, "Usage: server -i [ -c edge-server|commit-server ]"},
        {{"-i", "-o"}, "Usage: server -i [ -c edge-server|commit-server ]"},
        {{"-o"}, "Usage: server -o [ -l | -c edge-server|commit-server ] serverID"},
        {{"-l", "x"}, "Usage: server -o [ -l | -c edge-server|commit-server ] serverID"},
        {{"-o", "-l", "-c", "edge-server", "x"}, "Usage: server -o [ -l | -c edge-server|commit-server ] serverID"},
        {{"-d"}, "Usage: server -d serverID"},
        {{"-d", "-c", "edge-server", "x"}, "Usage: server -d serverID"},
        {{"-c", "edge-server"}, "Usage: server -c edge-server|commit-server serverID"},
        {{"-c", "proxy", "x"}, "Usage: server -c edge-server|commit-server serverID"},
        {{"-g", "x"}, "Usage: server [ -i | -o [ -l ] | -d | -g ]"},
        {{"a", "b"}, "Usage: server [ -i | -o [ -l ] | -d | -g ]"},
        // clang-format on
    };
    // The usage text shows which mode the arguments were taken for. Thus -l without -o is answered
    // as a faulty -o, -c without a mode has a text of its own, and -g with a name or two bare
    // names get the general one. None of these may open a form.
    for (const Case &k : cases) {
        RunResult r = c.Run("user-server", {}, k.args);
        EXPECT_TRUE(r.HasMessage(k.message)) << k.message << ": " << r.AllText();
        EXPECT_TRUE(r.forms.empty());
    }
    // A generated id is a fresh UUID.
    RunResult r = c.Run("user-server", {}, {"-g", "-o"});
    ASSERT_EQ(r.forms.size(), 1u) << r.Describe();
    std::string form = r.forms[0];
    size_t at = form.find("\nServerID:\t");
    ASSERT_NE(at, std::string::npos) << form;
    // "\nServerID:\t" is 11 characters long, so at + 11 is where the id begins. A UUID in text
    // form has 36 characters, 32 hex digits and 4 hyphens; only the length is checked, as the
    // value differs on each run.
    EXPECT_EQ(form.find('\n', at + 11) - (at + 11), 36u) << form;
}

TEST_F(ServerQ9d, ServersListingAndReplicationStatus) {
    ASSERT_TRUE(Input("ServerID: b1\nType: broker\nServices: broker\nUser: svc\nDescription:\n\tthe broker\n")
                    .HasMessage("saved."));
    ASSERT_TRUE(Input("ServerID: a1\nType: server\nServices: standard\nAddress: ssl:1666\n").HasMessage("saved."));
    c.ProtocolVars().push_back({"api", "58"});
    RunResult r = c.Run("user-servers", {{"tag", ""}}, {});
    ASSERT_EQ(r.records.size(), 2u) << r.Describe();
    // The broker b1 was saved first, yet a1 leads the list: the order follows the id and not the
    // time of saving.
    EXPECT_EQ(r.records[0].Value("ServerID"), "a1");
    EXPECT_EQ(r.records[0].Value("Address"), "ssl:1666");
    // No User line was sent for a1, so the field is left out of its record and not sent empty.
    EXPECT_EQ(r.records[0].Get("User"), nullptr);
    EXPECT_EQ(r.records[1].Value("Type"), "broker");
    EXPECT_EQ(r.records[1].Value("Services"), "broker");
    EXPECT_EQ(r.records[1].Value("User"), "svc");

    r = c.Run("user-servers", {{"tag", ""}}, {"-J"});
    // With -J the two stored servers are not listed; the one record is for the server that
    // answers, under the name "<local>".
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    EXPECT_EQ(r.records[0].Value("ServerID"), "<local>");
    EXPECT_EQ(r.records[0].Value("JAFlags"), "wadL/1");
    EXPECT_EQ(r.records[0].Value("IsAlive"), "1");

    // A second client runs the same commands without the tag variable, to check the text lines in
    // place of the records.
    TestClient plain;
    ASSERT_TRUE(Spawn(plain));
    r = plain.Run("user-servers", {}, {});
    EXPECT_TRUE(r.HasMessage("b1 broker   broker 'the broker")) << r.AllText();
    r = plain.Run("user-servers", {}, {"--replication-status"});
    EXPECT_TRUE(r.HasMessage("<local> '")) << r.AllText();
    EXPECT_TRUE(r.HasMessage(" wadL/1 1")) << r.AllText();
    r = plain.Run("user-servers", {}, {"x"});
    EXPECT_TRUE(r.HasMessage("Usage: servers [ -J | --replication-status ]")) << r.AllText();
}

// A server whose own id is c1, with a shelved change.
struct OwnIdQ9d : ServerQ9d {
    void Configure() override {
        // The id has to match the ServerID of the form sent later, since the conversion is tied to
        // this server's own id.
        ASSERT_TRUE(WriteFileBytes(root.Path("server.id"), "c1\n"));
        WithDm([&](Dm &dm) {
            DbLockSet ls(dm.Env());
            DbTable *t = ls.GetDb(TBL_CHANGEX, DbLockSet::WRITE);
            Error e;
            ASSERT_TRUE(ls.Lock(&e)) << ErrorText(e);
            DmrChange ch;
            // ShelfStatus finds the row again by CHchange 7, so the number used there must follow
            // any change made here.
            ch.CHchange = ch.CHkey = 7;
            ch.CHclient.Set("ws");
            ch.CHuser.Set("tester");
            ch.CHstatus = 0x02;
            t->Put(&ch, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        });
    }
    int ShelfStatus() {
        // A row that is missing or could not be read leaves -1, which is neither 0x02 nor 0x12, so
        // it cannot pass for either expected status.
        int status = -1;
        WithDm([&](Dm &dm) {
            DbLockSet ls(dm.Env());
            DbTable *t = ls.GetDb(TBL_CHANGEX, DbLockSet::READ);
            Error e;
            ASSERT_TRUE(ls.Lock(&e));
            DmrChange ch;
            ch.CHchange = 7;
            if (t->Get(&ch, &e)) status = ch.CHstatus;
        });
        return status;
    }
};

TEST_F(OwnIdQ9d, OnlyThisServersOwnFormConvertsItsDatabase) {
    RunResult r = Input("ServerID: other\nType: server\nServices: commit-server\n");
    ASSERT_TRUE(r.HasMessage("Server other saved.")) << r.AllText();
    EXPECT_EQ(ShelfStatus(), 0x02) << "another server's form leaves this database alone";
    // The deletion is needed for the next step: with "other" still stored as commit-server, the
    // form for c1 would be refused, because only one may be defined.
    ASSERT_TRUE(c.Run("user-server", {}, {"-d", "other"}).HasMessage("Server other deleted."));

    r = Input("ServerID: c1\nType: server\nServices: commit-server\n");
    ASSERT_TRUE(r.HasMessage("Server c1 saved.")) << r.AllText();
    // The status goes from 0x02 to 0x12: bit 0x10 is added and the old bit stays. The row was
    // untouched by the earlier form with the same service, so the matching id makes the
    // difference.
    EXPECT_EQ(ShelfStatus(), 0x12) << "this server's shelves are promoted";
}

}   // namespace
