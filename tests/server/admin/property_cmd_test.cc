// The property command through the real q9d: adding, replacing and
// deleting values, the option rules, and which value of a name a user sees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/form_helper.h"

using namespace kit;

namespace {

struct PropertyQ9d : FormServer {
    void Configure() override {
        DmrGroup g;
        g.GRuser.Set("ann");
        g.GRgroup.Set("dev");
        g.GRtype = 1;
        PutRow(TBL_GROUP, &g);
    }
    RunResult Prop(std::vector<std::string> args, const char *user = nullptr) {
        WireVars vars;
        if (user) vars.emplace_back("user", user);
        return c.Run("user-property", vars, args);
    }
    std::vector<DmrProperty> Stored() { return Rows<DmrProperty>(TBL_PROPERTY); }
};

TEST_F(PropertyQ9d, AddReplaceDelete) {
    RunResult r = Prop({"-a", "-n", "color", "-v", "red"});
    EXPECT_TRUE(r.HasMessage("Property color added.")) << r.AllText();
    std::vector<DmrProperty> rows = Stored();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].PXsequence, 1);
    EXPECT_EQ(rows[0].PXatype, 0);
    EXPECT_EQ(std::string(rows[0].PXuser.Text()), "tester");

    r = Prop({"--append", "--name=color", "--value", "blue"}, "ann");
    EXPECT_TRUE(r.HasMessage("Property color updated.")) << r.AllText();
    rows = Stored();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(std::string(rows[0].PXvalue.Text()), "blue");
    EXPECT_EQ(std::string(rows[0].PXuser.Text()), "ann");

    // A value of another sequence stays when "-n" alone deletes sequence 1.
    Prop({"-a", "-n", "color", "-v", "green", "-s", "7"});
    r = Prop({"-d", "-n", "color"});
    EXPECT_TRUE(r.HasMessage("Property color deleted.")) << r.AllText();
    rows = Stored();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].PXsequence, 7);
    r = Prop({"-d", "-n", "color"});
    EXPECT_TRUE(r.HasMessage("No such property 'color' sequence unspecified user unspecified group unspecified."))
        << r.AllText();
    EXPECT_EQ(Stored().size(), 1u);
}

TEST_F(PropertyQ9d, OptionRules) {
    const std::string usage = "Usage: property [";
    const std::vector<std::vector<std::string>> refused = {
        {"-n", "x"},                          // no action
        {"-a", "-d", "-n", "x", "-v", "y"},   // two actions
        {"-a", "-n", "x"},                    // add without a value
        {"-d"},                               // delete without a name
        {"-l", "-u", "ann"},                  // a user filter without -A
        {"-l", "-v", "y"},                    // a value with a listing
        {"-a", "-n", "x", "-v", "y", "-u", "a", "-g", "b"},
        {"-a", "-n", "  ", "-v", "y"},   // a name of blanks
        {"-l", "extra"},                 // an argument
        {"-l", "-T", "name"},            // fields for an untagged client
    };
    for (const auto &args : refused) {
        RunResult r = Prop(args);
        EXPECT_TRUE(r.HasMessage(usage)) << ::testing::PrintToString(args) << "\n" << r.AllText();
    }
    for (const char *seq : {"123456789012", "2147483648", "-1"}) {
        RunResult r = Prop({"-a", "-n", "x", "-v", "y", "-s", seq});
        EXPECT_TRUE(r.HasMessage(std::string("Invalid sequence number '") + seq + "'.")) << seq << "\n" << r.AllText();
    }
    EXPECT_TRUE(Stored().empty());
}

TEST_F(PropertyQ9d, PrecedenceAndListing) {
    Prop({"-a", "-n", "foo", "-v", "dev5", "-s", "5", "-g", "dev"});
    Prop({"-a", "-n", "foo", "-v", "all3", "-s", "3"});
    Prop({"-a", "-n", "foo", "-v", "ann3", "-s", "3", "-u", "ann"});
    Prop({"-a", "-n", "foo.bar", "-v", "x"});
    Prop({"-a", "-n", "foobar", "-v", "y"});
    Prop({"-a", "-n", "fop", "-v", "z"});

    RunResult r = Prop({"-l", "-n", "foo"}, "ann");
    EXPECT_EQ(r.AllText(), "foo = dev5 (group dev)\nfoo.bar = x\nfoobar = y");
    r = Prop({"-l", "-n", "foo"}, "bob");
    EXPECT_EQ(r.AllText(), "foo = all3\nfoo.bar = x\nfoobar = y");
    // At one sequence the value for everybody comes first: ann outside dev
    // would see all3, not her own.
    r = Prop({"-l", "-n", "foo", "-s", "3"}, "ann");
    EXPECT_EQ(r.AllText(), "foo = all3");

    r = Prop({"-l", "-A", "-n", "foo", "-m", "3"});
    EXPECT_EQ(r.AllText(), "foo = dev5 (group dev) #5\nfoo = all3 (any) #3\nfoo = ann3 (user ann) #3");
    r = Prop({"-l", "-A", "-u", "ann"});
    EXPECT_EQ(r.AllText(), "foo = ann3 (user ann) #3");
    // That form with the sequence goes to a client above 73 at its
    // protocol level ("client"), whatever its api level.
    const struct {
        int level;
        const char *api;   // null: none sent
        const char *line;
    } levels[] = {{74, "73", "foo = ann3 (user ann) #3"},
                  {73, "74", "foo = ann3 (user ann)"},
                  {74, nullptr, "foo = ann3 (user ann) #3"},
                  {73, nullptr, "foo = ann3 (user ann)"}};
    for (const auto &k : levels) {
        SCOPED_TRACE(std::to_string(k.level) + " api " + (k.api ? k.api : "-"));
        TestClient tc;
        ASSERT_TRUE(SpawnAt(tc, k.level, k.api, root.Dir(), "none"));
        RunResult x = tc.Run("user-property", {}, {"-l", "-A", "-u", "ann"});
        EXPECT_EQ(x.AllText(), k.line) << x.Describe();
    }
    // A "-m" of 0 or below is no limit.
    for (const char *m : {"0", "-2"}) {
        r = Prop({"-l", "-m", m});
        EXPECT_EQ(r.messages.size(), 4u) << m << "\n" << r.AllText();
    }
    r = Prop({"-l", "-m", "1"});
    EXPECT_EQ(r.AllText(), "foo = all3");

    r = Prop({"-l", "-n", "nope"});
    EXPECT_TRUE(r.HasMessage("nope - no such property.")) << r.AllText();
    EXPECT_EQ(r.WorstSeverity(), 2) << r.AllText();

    // Tagged: the fields of each row, a filter and a field list; nothing
    // found sends no warning.
    r = c.Run("user-property", {{"tag", ""}}, {"-l", "-A", "-n", "foo", "-F", "appliesToType=user"});
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    EXPECT_EQ(r.records[0].Value("value"), "ann3");
    EXPECT_EQ(r.records[0].Value("appliesTo"), "ann");
    EXPECT_EQ(r.records[0].Value("sequence"), "3");
    EXPECT_EQ(r.records[0].Value("modifiedBy"), "tester");
    r = c.Run("user-property", {{"tag", ""}}, {"-l", "-n", "nope"});
    EXPECT_TRUE(r.records.empty());
    EXPECT_TRUE(r.messages.empty()) << r.AllText();
    r = c.Run("user-property", {{"tag", ""}}, {"-l", "-m", "2", "-T", "name"});
    ASSERT_EQ(r.records.size(), 2u) << r.Describe();
    EXPECT_EQ(r.records[0].Get("value"), nullptr);
}

}   // namespace
