// Note writers append to the live journal without the table locks a
// rotation holds. One may make the live journal again between a plain
// rotation's two renames (the journal to its rotated name, then the next
// journal's opening to the live name): its text is the next journal's. It
// must follow the opening there, once, and the opening's rename must not
// take it away; the writer, still holding the file it made, appends to the
// file that took the name. The rotation is the engine's, in-process, over
// the file doubles; the writer is a journal file of this process, opened
// between the renames.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/journalfile.h"
#include "tests/db/btfault_helper.h"
#include "tests/server/journal_fixture.h"
#include "tests/server/rotationcut_helper.h"
#include "tests/server/rotationdeath_helper.h"

using namespace jnltest;
using rotdeath::Count;
using rotdeath::EndsWithItsNote;

namespace {

// A data-repair note (type 10) naming what.
void WriteNote(DbJournalFile &to, const char *what) {
    DbJournalNote note;
    note.type = 10;
    note.s[0].Set(what);
    Error e;
    to.WriteNote(note, &e);
    if (!e.Test()) to.Flush(&e);
    ASSERT_FALSE(e.Test());
}

}   // namespace

TEST(RotationWriters, ANoteWrittenBetweenTheRenamesFollowsTheOpening) {
    JRoot r("q9rotwriters");
    r.SetCounter("journal", "6");
    ASSERT_EQ(r.Q9("-jj").status, 0);
    r.SetCounter("marker", "4242");
    const std::string live = r.Path("journal");
    std::unique_ptr<DbJournalFile> writer;
    bool remade = false;
    const RotationRun run = RunRotation(
        r.Dir(), {"q9d -jj", "j", false, false, false},
        [&](JournalFaults &faults, PowerClock &) {
            // The first rename is the journal's, the second the opening's.
            faults.beforeRename = [&] {
                faults.beforeRename = [&] {
                    writer = std::make_unique<DbJournalFile>(DbJournalFile::Append);
                    writer->SetName(StrRef(live.c_str()));
                    Error e;
                    writer->Open(1, &e);
                    ASSERT_FALSE(e.Test());
                    WriteNote(*writer, "between");
                    remade = r.Exists("journal.7") && r.Exists("journal");
                    // Once the names are in place, before the doubles go.
                    faults.beforeSyncNames = [&] {
                        WriteNote(*writer, "after");
                        Error ce;
                        writer->Close(&ce);
                        writer.reset();
                    };
                };
            };
        },
        false);
    ASSERT_EQ(run.status, 0) << run.error;
    ASSERT_TRUE(remade) << "the writer did not make the live journal again between the renames";
    ASSERT_FALSE(writer) << "the rotation synced no names after its renames";

    const std::string seven = r.Read("journal.7"), eight = r.Read("journal");
    EXPECT_TRUE(EndsWithItsNote(seven)) << seven;
    EXPECT_EQ(Count(seven, "@between@") + Count(seven, "@after@"), 0u) << seven;
    EXPECT_EQ(Count(seven, "@marker@"), 1u);
    EXPECT_EQ(eight.rfind("@nx@ 2 ", 0), 0u) << "journal 8 lost its opening:\n" << eight;
    const size_t opened = eight.find("@vv@ 1 @db.counters@ @journal@ @8@ ");
    const size_t between = eight.find("@between@"), after = eight.find("@after@");
    ASSERT_NE(opened, std::string::npos) << eight;
    ASSERT_NE(between, std::string::npos) << "the note written between the renames is lost:\n" << eight;
    ASSERT_NE(after, std::string::npos) << eight;
    EXPECT_LT(opened, between);
    EXPECT_LT(between, after);
    EXPECT_EQ(Count(eight, "@between@"), 1u) << eight;
    EXPECT_EQ(Count(eight, "@after@"), 1u) << eight;
    EXPECT_FALSE(r.Exists("journal.opening"));

    // Journal 8 is whole: rotated, it verifies (its opening on its first
    // line) and holds each note once.
    Ran next = r.Q9("-jj");
    ASSERT_EQ(next.status, 0) << next.out;
    Ran v = r.Q9("-jv journal.8");
    EXPECT_EQ(v.status, 0) << v.out;
    EXPECT_EQ(Count(r.Read("journal.8"), "@between@"), 1u);
}
