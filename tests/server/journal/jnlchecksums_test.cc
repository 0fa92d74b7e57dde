// "journaldbchecksums" through q9d: the flag checks, the whole-table form's
// kind-12 notes in the journal, the table-name checks, and its access.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/table.h"
#include "schema/schemas.h"
#include "tests/server/gate_helper.h"

using kit::RunResult;

namespace {

struct JnlChecksums : ::testing::Test {
    GateServer s;
    void SetUp() override {
        s.PutUser("boss");
        s.PutUser("op", "", 2);
        s.PutUser("dev");
        s.PutProtections({{"boss", "super", "//..."}, {"op", "list", "//..."}, {"dev", "write", "//..."}});
    }
    RunResult Run(const std::vector<std::string> &args, const char *user = "boss") {
        auto cl = s.Client();
        RunResult r = cl->Run("user-journaldbchecksums", {{"user", user}}, args);
        EXPECT_TRUE(r.Released()) << r.Describe();
        return r;
    }
    // The tables named by the kind-12 notes of the journal.
    std::vector<std::string> Noted() const {
        std::vector<std::string> tables;
        const std::string text = s.Journal();
        for (size_t at = text.find("@nx@ 12 "); at != std::string::npos; at = text.find("\n@nx@ 12 ", at + 1)) {
            const size_t a = text.find("@db.", at);
            const size_t b = text.find('@', a + 1);
            if (a == std::string::npos || b == std::string::npos) break;
            tables.push_back(text.substr(a + 1, b - a - 1));
        }
        return tables;
    }
};

TEST_F(JnlChecksums, UsageOfFlagCombinations) {
    const std::string usage =
        "Usage: journaldbchecksums [ -s -b batchsize -c change -l level -u file -t includelist "
        "-T excludelist -v version -z ]";
    const std::vector<std::vector<std::string>> refused = {
        {"-s", "-c", "1", "-t", "db.rev"},
        {"-s"},
        {"-u", "f"},
        {"-b", "10"},
        {"-z"},
        {"-c", "1", "-t", "db.rev"},
        {"-c", "1", "-l", "1"},
        {"-c", "1", "-v", "1"},
        {"-x"},
    };
    for (const auto &args : refused) {
        RunResult r = Run(args);
        EXPECT_TRUE(r.HasMessage(usage)) << args[0] << "\n" << r.Describe();
    }
    EXPECT_TRUE(Noted().empty());
}

TEST_F(JnlChecksums, WholeTableNotes) {
    RunResult all = Run({});
    EXPECT_LT(all.WorstSeverity(), 2) << all.Describe();
    const std::vector<std::string> every = Noted();
    ASSERT_FALSE(every.empty()) << s.Journal();
    // Every journaled current table of checksum level 1 or above, in
    // table-list order, and no other.
    std::vector<std::string> want;
    for (const DbTableDesc *d = GetTableList(); d->name; d++)
        if (!(d->flags & DbTableDesc::NotJournaled) && !d->levelRemoved && d->checksumLevel > 0)
            want.push_back(std::string("db.") + d->name);
    EXPECT_EQ(every, want);

    const size_t before = every.size();
    Run({"-t", "db.counters db.user"});
    std::vector<std::string> now = Noted();
    ASSERT_EQ(now.size(), before + 2);
    EXPECT_EQ(std::vector<std::string>(now.begin() + (long)before, now.end()),
              (std::vector<std::string>{"db.counters", "db.user"}));

    Run({"-T", "db.counters"});
    now = Noted();
    ASSERT_EQ(now.size(), before + 2 + before - 1);
    for (size_t i = before + 2; i < now.size(); i++) EXPECT_NE(now[i], "db.counters");

    RunResult bad = Run({"-t", "db.nosuch"});
    EXPECT_TRUE(bad.HasMessage("Table db.nosuch not known.")) << bad.Describe();
    EXPECT_EQ(Noted().size(), now.size());
}

// Writing into the journal is an administrator's: a plain user is refused
// even though the gate checks no level.
TEST_F(JnlChecksums, SuperOrOperatorOnly) {
    RunResult dev = Run({"-t", "db.counters"}, "dev");
    EXPECT_TRUE(dev.HasMessage("You don't have permission for this operation.")) << dev.Describe();
    EXPECT_TRUE(Noted().empty());
    RunResult op = Run({"-t", "db.counters"}, "op");
    EXPECT_LT(op.WorstSeverity(), 2) << op.Describe();
    EXPECT_EQ(Noted(), std::vector<std::string>{"db.counters"});
}

}   // namespace
