// Table-checksum notes written at journal rotation ("rpl.checksum.auto"):
// each note checked against the table's b-tree file, its checksum computed
// again from the rows, and journals holding notes verified and replayed by
// the real q9d.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "db/btformat.h"
#include "db/btree.h"
#include "support/tunables.h"
#include "tests/server/journal_fixture.h"

using namespace jnltest;

namespace {

struct Note {
    int n[5] = {0, 0, 0, 0, 0};
    long long time = 0;
    std::string level, table, rest;
};

// The kind-12 notes of a journal text, in file order.
std::vector<Note> ChecksumNotes(const std::string &text) {
    std::vector<Note> out;
    for (const std::string &line : LinesWith(text, "@nx@ 12 ")) {
        Note n;
        char level[64] = {0}, table[128] = {0};
        int used = 0;
        int got = sscanf(line.c_str(), "@nx@ 12 %lld @%63[^@]@ %d %d %d %d %d @%127[^@]@ %n", &n.time, level, &n.n[0],
                         &n.n[1], &n.n[2], &n.n[3], &n.n[4], table, &used);
        EXPECT_EQ(got, 8) << line;
        n.level = level;
        n.table = table;
        n.rest = line.substr((size_t)used);
        out.push_back(n);
    }
    return out;
}

// What the table's file says, the checksum recomputed from its rows.
struct FileState {
    bool exists = false;
    uint32_t checksum = 0, rowsChecksum = 0, unlockCount = 0, generationLow = 0;
};

FileState ReadTableFile(const JRoot &r, const std::string &table) {
    FileState s;
    BTree tree;
    Error e;
    tree.Open(r.Path(table).c_str(), 1, 8192, 16, false, &e);
    EXPECT_FALSE(e.Test()) << table;
    if (!tree.IsOpen()) return s;
    s.exists = true;
    EXPECT_TRUE(tree.Lock(2, true, &e));
    uint64_t sum = 0;
    BTCursor c(&tree);
    c.Position(nullptr);
    StrBuf k, d;
    while (c.Next(k, d, &e)) sum ^= btfmt::RowHash(k, d);
    EXPECT_FALSE(e.Test()) << table;
    s.rowsChecksum = (uint32_t)(sum ^ (sum >> 32));
    s.checksum = (uint32_t)(tree.Checksum() ^ (tree.Checksum() >> 32));
    s.unlockCount = tree.UnlockCount();
    s.generationLow = (uint32_t)tree.Generation();
    tree.Close(&e);
    return s;
}

// The tables a note level covers: journaled, current, with a checksum set
// from 1 to the level, in table-list order.
std::vector<std::string> Covered(int level) {
    std::vector<std::string> out;
    for (const DbTableDesc *d = GetTableList(); d->name; d++)
        if (!(d->flags & DbTableDesc::NotJournaled) && !d->levelRemoved && d->checksumLevel >= 1 &&
            d->checksumLevel <= level)
            out.push_back(std::string("db.") + d->name);
    return out;
}

const DbTableDesc *Desc(const std::string &table) {
    for (const DbTableDesc *d = GetTableList(); d->name; d++)
        if (table == std::string("db.") + d->name) return d;
    return nullptr;
}

void Seed(const JRoot &r) {
    r.SetCounter("journal", "7");
    r.PutRevs({"//depot/a/one", "//depot/a/two", "//depot/b/three"});
}

}   // namespace

TEST(ChecksumNotes, RotationNotesTheTablesOfItsLevel) {
    // Level 0 is the default and notes nothing; each higher level adds
    // the tables of its checksum set.
    const char *flags[] = {"", "-v rpl.checksum.auto=0", "-v rpl.checksum.auto=1", "-v rpl.checksum.auto=2",
                           "-v rpl.checksum.auto=3"};
    const int levels[] = {0, 0, 1, 2, 3};
    size_t before = 0;
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(flags[i]);
        JRoot r;
        Seed(r);
        long long start = (long long)time(nullptr);
        Ran run = r.Q9(std::string(flags[i]) + " -jj");
        ASSERT_EQ(run.status, 0) << run.out;
        std::string live = r.Read("journal");
        std::vector<Note> notes = ChecksumNotes(live);
        std::vector<std::string> want = Covered(levels[i]);
        std::vector<std::string> got;
        for (const Note &n : notes) got.push_back(n.table);
        EXPECT_EQ(got, want);
        if (levels[i] > 0) {
            EXPECT_GT(want.size(), before);
            before = want.size();
        }
        // The notes follow the header and the counter's row.
        if (!notes.empty()) { EXPECT_LT(live.find("@vv@ 1 @db.counters@ @journal@ @8@"), live.find("@nx@ 12 ")); }
        for (const Note &n : notes) {
            SCOPED_TRACE(n.table);
            const DbTableDesc *d = Desc(n.table);
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(n.n[0], d->layout->Version());
            FileState f = ReadTableFile(r, n.table);
            ASSERT_TRUE(f.exists);
            EXPECT_EQ((uint32_t)n.n[1], f.rowsChecksum);
            EXPECT_EQ((uint32_t)n.n[1], f.checksum);
            EXPECT_EQ((uint32_t)n.n[2], f.unlockCount);
            EXPECT_EQ((uint32_t)n.n[3], f.generationLow);
            EXPECT_EQ(n.n[4], 0);
            EXPECT_EQ(n.level, "44");
            EXPECT_EQ(n.rest, "@@ @@ @@ @@ ");
            EXPECT_GE(n.time, start);
        }
        if (levels[i] >= 1) {
            // Tables with rows give real values, not the empty table's.
            for (const Note &n : notes)
                if (n.table == "db.rev") { EXPECT_NE(n.n[1], 0); }
        }
    }
}

TEST(ChecksumNotes, JournalsWithNotesVerifyAndReplayToTheNotedTables) {
    JRoot a;
    Seed(a);
    ASSERT_EQ(a.Q9("-v rpl.checksum.auto=3 -jc").status, 0);
    a.PutRevs({"//depot/c/four", "//depot/c/five"}, 2);
    ASSERT_EQ(a.Q9("-v rpl.checksum.auto=3 -jj").status, 0);

    // The rotated journal: header, counter, notes, rows, trailer.
    std::string rotated = a.Read("journal.8");
    ASSERT_FALSE(ChecksumNotes(rotated).empty());
    Ran v = a.Q9("-v db=1 -jv journal.8");
    EXPECT_EQ(v.status, 0) << v.out;
    EXPECT_NE(v.out.find("Header and trailer present"), std::string::npos) << v.out;
    // The live journal of the second rotation notes the tables as they
    // are after both.
    std::vector<Note> noted = ChecksumNotes(a.Read("journal"));
    ASSERT_FALSE(noted.empty());

    // Replaying the checkpoint and the journal holding notes rebuilds
    // tables whose checksums are the ones noted.
    JRoot b("q9jnlb");
    Ran rep = b.Q9("-jr " + Quote(a.Path("checkpoint.8")) + " " + Quote(a.Path("journal.8")));
    ASSERT_EQ(rep.status, 0) << rep.out;
    std::set<std::string> compared;
    for (const Note &n : noted) {
        if (n.table == "db.counters" || n.table == "db.ckphist") continue;   // each root's own
        FileState f = ReadTableFile(b, n.table);
        if (!f.exists) {
            EXPECT_EQ(n.n[1], 0) << n.table;
            continue;
        }
        EXPECT_EQ((uint32_t)n.n[1], f.rowsChecksum) << n.table;
        compared.insert(n.table);
    }
    EXPECT_TRUE(compared.count("db.rev"));
    EXPECT_TRUE(compared.count("db.have"));
}

TEST(ChecksumNotes, HistoryKeepsTheRowOfAnOddFileName) {
    // A prefix with a control character passes the name check only with a
    // line in the error log; the rotation and its history row stand.
    JRoot r;
    Seed(r);
    Ran run = r.Q9("-jj \"$(printf 'odd\\tname')\"");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(r.Exists("odd\tname.jnl.7"));
    std::vector<DmrCkpHist> rows = r.History();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_STREQ(rows[0].CKjfile.Text(), "odd\tname.jnl.7");
    EXPECT_EQ(rows[0].CKfailed, 0);
    EXPECT_NE(run.out.find("Non-printable characters not allowed"), std::string::npos) << run.out;
}

TEST(ChecksumNotes, IncludeExcludeAndLevelSelectTheTables) {
    // Names with or without "db."; an explicit level beats the tunable,
    // below 0 the tunable decides.
    struct Case {
        std::vector<const char *> include, exclude;
        int level, tunable;
        std::vector<std::string> want;
    } cases[] = {
        // clang-format off
        {{"rev", "db.have", "db.counters"}, {}, 99, 0, {"db.counters", "db.have", "db.rev"}},
        {{"rev", "db.have", "db.counters"}, {"have"}, 99, 0, {"db.counters", "db.rev"}},
        {{"rev", "db.have", "db.counters"}, {}, 2, 0, {"db.counters", "db.rev"}},
        {{"rev", "db.have", "db.counters"}, {}, -1, 1, {"db.rev"}},
        {{"rev", "db.have", "db.counters"}, {}, -1, 0, {}},
        {{"revpx"}, {}, 99, 0, {}},   // not journaled
        // clang-format on
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.want.size());
        JRoot r;
        Seed(r);
        Tunables::Set(StrRef(("rpl.checksum.auto=" + std::to_string(c.tunable)).c_str()));
        StrBufDict inc, exc;
        for (const char *n : c.include) inc.SetVar(StrRef(n), StrRef("1"));
        for (const char *n : c.exclude) exc.SetVar(StrRef(n), StrRef("1"));
        size_t before = r.Read("journal").size();
        {
            auto dm = r.Open();
            Error e;
            dm->NoteTableChecksums(&inc, c.exclude.empty() ? nullptr : &exc, c.level, &e);
            dm->JournalFlush(&e);
            EXPECT_FALSE(e.Test());
        }
        Tunables::UnsetAll();
        std::vector<std::string> got;
        for (const Note &n : ChecksumNotes(r.Read("journal").substr(before))) got.push_back(n.table);
        EXPECT_EQ(got, c.want);
    }
}
