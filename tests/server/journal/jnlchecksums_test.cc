// "journaldbchecksums" through q9d: the flag checks, the whole-table form's
// kind-12 notes in the journal, the table-name checks, and its access.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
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

// The numbers of the notes of a kind, in journal order: number 2 and 3 of
// each (batch number and records for kind 17, records and the compressed
// flag for kind 16), and its first text.
struct NoteNumbers {
    int n2 = 0, n3 = 0;
    std::string s1;
};

std::vector<NoteNumbers> Notes(const std::string &journal, int kind) {
    std::vector<NoteNumbers> out;
    const std::string head = "@nx@ " + std::to_string(kind) + " ";
    for (size_t at = 0; at < journal.size();) {
        size_t eol = journal.find('\n', at);
        if (eol == std::string::npos) eol = journal.size();
        std::string line = journal.substr(at, eol - at);
        at = eol + 1;
        if (line.rfind(head, 0) != 0) continue;
        // kind, time, [level,] numbers, texts
        std::vector<std::string> w;
        for (size_t p = 0; p < line.size();) {
            size_t q = line.find(' ', p);
            if (q == std::string::npos) q = line.size();
            w.push_back(line.substr(p, q - p));
            p = q + 1;
        }
        size_t n = w.size() > 3 && w[3][0] == '@' ? 4 : 3;
        NoteNumbers k;
        k.n2 = std::stoi(w[n + 1]);
        k.n3 = std::stoi(w[n + 2]);
        k.s1 = w[n + 5];
        out.push_back(k);
    }
    return out;
}

TEST_F(JnlChecksums, BatchesOverlapAtTheirLastKey) {
    // db.user holds boss, dev and op: batches of 2 (a size of 1 counts as
    // 2), each starting at the last key of the one before.
    RunResult r = Run({"-s", "-t", "db.user", "-b", "1"});
    EXPECT_LT(r.WorstSeverity(), 2) << r.Describe();
    std::vector<NoteNumbers> notes = Notes(s.Journal(), 17);
    ASSERT_EQ(notes.size(), 3u) << s.Journal();
    const int counts[] = {2, 2, 1};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(notes[(size_t)i].n2, i + 1);
        EXPECT_EQ(notes[(size_t)i].n3, counts[i]);
        EXPECT_EQ(notes[(size_t)i].s1, "@db.user@");
    }
    // An empty table: one batch of no records.
    Run({"-s", "-t", "db.label"});
    notes = Notes(s.Journal(), 17);
    ASSERT_EQ(notes.size(), 4u);
    EXPECT_EQ(notes[3].n2, 1);
    EXPECT_EQ(notes[3].n3, 0);
}

TEST_F(JnlChecksums, UnloadIntoAFileUnderTheRoot) {
    struct Case {
        std::vector<std::string> args;
        std::string file;   // under the root; empty: refused
    } cases[] = {
        {{"-u", "f", "-z", "-t", "db.user"}, "f.gz"},
        {{"-u", "g.gz", "-z", "-t", "db.user"}, "g.gz"},
        {{"-u", "plain", "-t", "db.user"}, "plain"},
        {{"-u", "../x", "-t", "db.user"}, ""},
        {{"-u", "/tmp/q9-unload-outside", "-t", "db.user"}, ""},
        {{"-u", s.root.Path("inside"), "-t", "db.user"}, "inside"},
    };
    size_t written = 0;
    for (const Case &k : cases) {
        RunResult r = Run(k.args);
        std::vector<NoteNumbers> notes = Notes(s.Journal(), 16);
        if (k.file.empty()) {
            EXPECT_TRUE(r.HasMessage("must be a path under the server root")) << k.args[1] << r.Describe();
            EXPECT_EQ(notes.size(), written);
            continue;
        }
        EXPECT_LT(r.WorstSeverity(), 2) << k.args[1] << r.Describe();
        ASSERT_EQ(notes.size(), ++written) << s.Journal();
        const std::string path = s.root.Path(k.file);
        const bool gz = k.file.size() > 3 && k.file.compare(k.file.size() - 3, 3, ".gz") == 0;
        EXPECT_EQ(notes.back().n3, 3) << k.file;   // db.user: boss, dev, op
        if (gz) { EXPECT_EQ(system(("gzip -t " + path).c_str()), 0) << k.file; }
        std::string cat = (gz ? "zcat " : "cat ") + path + " | grep -c '^@pv@ '";
        FILE *p = popen(cat.c_str(), "r");
        char buf[32] = {};
        ASSERT_TRUE(p && fgets(buf, sizeof buf, p)) << cat;
        pclose(p);
        EXPECT_EQ(atoi(buf), notes.back().n3) << k.file;
    }
    EXPECT_NE(system("test -e /tmp/q9-unload-outside"), 0);
}

TEST_F(JnlChecksums, ChangeFormNeedsASubmittedChange) {
    RunResult r = Run({"-c", "5"});
    EXPECT_TRUE(r.HasMessage("Change 5 unknown.")) << r.Describe();
    EXPECT_TRUE(Notes(s.Journal(), 15).empty());
}

}   // namespace
