// remote and remotes: the spec's rows, the mode table's usage texts and
// the listing's filters and output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/files_helper.h"

using kit::RunResult;

namespace {

// Most tests store one or two remote specs through Make, then run user-remote or user-remotes and
// check either the stored rows or the text, forms and records that come back. Make queues the form
// before it runs the command, because -i takes the spec from that queue. Each call differs only in
// name and description, so the tests can rely on the same address, owner, map and limits.
struct RemoteCommandsTest : ReportServer {
    void Make(const std::string &name, const std::string &desc = "a remote") {
        c.QueueForm("RemoteID:\t" + name + "\n\nAddress:\tfar:1666\n\nOwner:\ttester\n\nDescription:\n\t" + desc +
                    "\n\nDepotMap:\n\t//depot/a/... //r/a/...\n\t-//depot/a/x/... //r/a/x/...\n\nArchiveLimits:\n\t"
                    "//depot/a/... 3\n");
        Ok(Untagged("user-remote", {"-i"}));
    }
};

TEST_F(RemoteCommandsTest, RowsOfTheForm) {
    Make("origin");
    std::string seqs;
    for (const DmrRmtView &v : Rows<DmrRmtView>(TBL_RMTVIEW)) seqs += std::to_string(v.VRseq) + " ";
    // The two DepotMap lines take sequences 0 and 1, and the single ArchiveLimits line takes
    // 100000. Both kinds share this table, with the limits numbered well past the map.
    EXPECT_EQ(seqs, "0 1 100000 ");
}

TEST_F(RemoteCommandsTest, UsageOfEachMode) {
    Make("origin");
    // When two modes are given, one usage text answers: -i with -o gets that of -i, and -o with -d
    // gets that of -o.
    struct Case {
        std::vector<std::string> args;
        std::vector<const char *> messages;
    } cases[] = {
        {{}, {"Missing/wrong number of arguments.", "Usage: remote [ -i -o -d -f ] [ remoteID ]"}},
        {{"-i", "x"}, {"Unexpected arguments.", "Usage: remote -i"}},
        {{"-i", "-o"}, {"Usage: remote -i"}},
        {{"-o"}, {"Usage: remote -o remoteID"}},
        {{"-o", "-d", "origin"}, {"Usage: remote -o remoteID"}},
        {{"-d"}, {"Usage: remote -d [ -f ] remoteID"}},
        {{"-o", "--exists", "nosuch"}, {"Remote 'nosuch' doesn't exist."}},
    };
    for (const Case &k : cases) {
        RunResult r = Untagged("user-remote", k.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        for (const char *m : k.messages) EXPECT_TRUE(r.HasMessage(m)) << m << "\n" << r.AllText();
        EXPECT_GE(r.WorstSeverity(), 2) << r.AllText();
    }
    // Without --exists a missing remote prints a default form.
    RunResult o = Untagged("user-remote", {"-o", "nosuch"});
    Ok(o);
    // Stops the test before forms[0] is read from an empty list.
    ASSERT_EQ(o.forms.size(), 1u) << o.Describe();
    EXPECT_NE(o.forms[0].find("RemoteID:\tnosuch"), std::string::npos) << o.forms[0];
}

TEST_F(RemoteCommandsTest, ListingFiltersAndDescriptions) {
    Make("origin", std::string(300, 'd'));
    Make("other");
    RunResult e = Untagged("user-remotes", {"-e", "orig*"});
    Ok(e);
    // The 300-character description is cut to 128 in the listing. Comparing the whole output also
    // shows that "other" was filtered out.
    EXPECT_EQ(Lines(e), "origin far:1666 '" + std::string(128, 'd') + "'");
    RunResult upper = Untagged("user-remotes", {"-e", "ORIG*"});
    Ok(upper);
    // -e matches case, so ORIG* finds nothing, and an empty listing is still a success.
    EXPECT_EQ(Lines(upper), "");
    RunResult nocase = Untagged("user-remotes", {"-E", "ORIG*"});
    Ok(nocase);
    EXPECT_EQ(Lines(nocase).substr(0, 7), "origin ");
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"-e", "o**"}, "Senseless juxtaposition of wildcards in 'o**'."},
        {{"-e", "o*", "-E", "o*"}, "Specify either -e or -E, not both."},
        {{"-u", "a*b"}, "Wildcards (*, %%x, ...) not allowed in 'a*b'."},
        {{"x"}, "Usage: remotes [[-e|-E] nameFilter -m max -u user]"},
    };
    for (const Case &k : cases) {
        RunResult r = Untagged("user-remotes", k.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(r.HasMessage(k.message)) << k.message << "\n" << r.AllText();
    }
    RunResult m = Untagged("user-remotes", {"-m", "1"});
    Ok(m);
    // Two remotes exist here, so a single message shows that -m cut the list.
    EXPECT_EQ(m.messages.size(), 1u) << m.AllText();
    // Tagged for a client above level 57.
    c.SetVar("tag", "");
    RunResult t = c.Run("user-remotes", {}, {"-e", "other"});
    Ok(t);
    ASSERT_EQ(t.records.size(), 1u) << t.Describe();
    EXPECT_EQ(t.records[0].Value("RemoteID"), "other");
    EXPECT_EQ(t.records[0].Value("LastFetch"), "0");
    // Make's form has no Options field, so these are the defaults.
    EXPECT_EQ(t.records[0].Value("Options"), "unlocked nocompress copyrcs");
}

}   // namespace
