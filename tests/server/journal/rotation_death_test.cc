// A rotation whose process dies at one of the steps where what is on disk
// disagrees (a child runs the engine over the fault doubles and ends
// itself as the first file operation begins at which the root shows the
// step): a real q9d started on the root finishes the rotation, so that
// journal 7's text is in one file (a row journaled before it once over
// the rotated and the live journal, the rotated one whole with its note,
// the new one opened), says so in its log, and the next rotation turns.
// Every step, each kind, is in rotation_death_slowtest.cc.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "support/tunables.h"
#include "tests/server/rotationdeath_helper.h"

using namespace rotdeath;

namespace {

int64_t SizeOf(const std::string &path) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    return ec ? -1 : (int64_t)n;
}

// A seeded root whose plain rotation died between its renames, and a
// writer that made the live journal again after it.
void DieBetweenTheRenamesThenWrite(const JRoot &r) {
    const RotationKind plain = {"q9d -jj", "j", false, false, false};
    Seed(r);
    const std::string dir = r.Dir();
    ASSERT_TRUE(DiesWhen(dir, plain, [&](int64_t) { return std::filesystem::exists(dir + "/journal.7"); }));
    r.SetCounter("appended", "77");
}

}   // namespace

TEST(RotationDeath, ARotationDeadAtAStepIsFinishedAtTheNextStart) {
    const RotationKind plain = {"q9d -jj", "j", false, false, false}, packed = {"q9d -jj -z", "j", true, false, false},
                       ckp = {"q9d -jc -z", "c", true, false, false};
    struct Step {
        const char *name;
        const RotationKind &kind;
        std::function<bool(const std::string &dir)> reached;
        bool finishes = true;      // the start logs a rotation it finished
        const char *after = "9";   // the counter once the next rotation turned
    };
    const Step steps[] = {
        {"the counter moved, no closing note", plain,
         [](const std::string &dir) {
             return ReadFileBytes(dir + "/journal").find("@db.counters@ @journal@ @8@") != std::string::npos;
         }},
        {"the checkpoint made, no closing note", ckp,
         [](const std::string &dir) { return std::filesystem::exists(dir + "/checkpoint.8.md5"); }},
        // The next journal's opening is made before the counter moves.
        {"the opening made, the counter not moved", plain,
         [](const std::string &dir) { return SizeOf(dir + "/journal.opening") > 0; }, false, "8"},
        {"the opening made, not renamed", plain,
         [](const std::string &dir) {
             return SizeOf(dir + "/journal.opening") > 0 &&
                    ReadFileBytes(dir + "/journal").find("\n@nx@ 3 ") != std::string::npos;
         }},
        {"between the renames", plain,
         [](const std::string &dir) { return std::filesystem::exists(dir + "/journal.7"); }},
        // Turned over on disk, its history row not written: only the row
        // is left for the start to write.
        {"the next journal opened, no history row", plain,
         [](const std::string &dir) {
             return std::filesystem::exists(dir + "/journal.7") && !std::filesystem::exists(dir + "/journal.opening") &&
                    SizeOf(dir + "/journal") > 0;
         },
         false},
        {"-z, inside the copy", packed, [](const std::string &dir) { return SizeOf(dir + "/journal.7.gz.part") > 0; }},
        {"-z, the copy named, the journal not emptied", packed,
         [](const std::string &dir) { return std::filesystem::exists(dir + "/journal.7.gz"); }},
        {"-z, the journal emptied, the next not opened", packed,
         [](const std::string &dir) {
             return std::filesystem::exists(dir + "/journal.7.gz") && SizeOf(dir + "/journal") == 0;
         }},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        JRoot r("q9rotdeath");
        Seed(r);
        const std::string before = r.Read("journal"), dir = r.Dir();
        ASSERT_TRUE(DiesWhen(dir, step.kind, [&](int64_t) { return step.reached(dir); }))
            << "the rotation did not reach the step";
        bool finished = false;
        ExpectRecovered(r, step.kind, before, &finished);
        EXPECT_EQ(finished, step.finishes) << r.Read("log");
        EXPECT_EQ(r.Counter("journal"), step.after);
    }
}

// Writers that go on after the death append to the live journal before
// anything finishes the rotation: after a closing note that never turned
// over (which then lies inside the journal), or after the text of a
// compressed copy whole under its name. The rotated journal still holds
// one closing note, at its end, and each row is in one journal once.
TEST(RotationDeath, WritersAppendingAfterTheDeathLeaveOneNote) {
    const RotationKind plain = {"q9d -jj", "j", false, false, false}, packed = {"q9d -jj -z", "j", true, false, false};
    struct Step {
        const char *name;
        const RotationKind &kind;
        std::function<bool(const std::string &dir)> reached;
        bool finishes = true;   // the start logs a rotation it finished
    };
    const Step steps[] = {
        {"the closing note made, not renamed", plain,
         [](const std::string &dir) {
             return SizeOf(dir + "/journal.opening") > 0 &&
                    ReadFileBytes(dir + "/journal").find("\n@nx@ 3 ") != std::string::npos;
         }},
        {"-z, the copy named, the journal not emptied", packed,
         [](const std::string &dir) { return std::filesystem::exists(dir + "/journal.7.gz"); }},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        JRoot r("q9rotdeath");
        Seed(r);
        const std::string before = r.Read("journal"), dir = r.Dir();
        ASSERT_TRUE(DiesWhen(dir, step.kind, [&](int64_t) { return step.reached(dir); }))
            << "the rotation did not reach the step";
        r.SetCounter("appended", "77");
        ASSERT_NE(r.Read("journal").find("@appended@"), std::string::npos);
        bool finished = false;
        ExpectRecovered(r, step.kind, before, &finished);
        EXPECT_EQ(finished, step.finishes) << r.Read("log");
        EXPECT_EQ(r.Counter("appended"), "77");
        EXPECT_EQ(Count(Rotated(r, 7) + Rotated(r, 8) + r.Read("journal"), "@appended@"), 1u);
        EXPECT_EQ(Count(Rotated(r, 7) + Rotated(r, 8), "@nx@ 3 "), 2u);
    }
}

// Between a plain rotation's renames, writers make the live journal again
// (the next journal, without its opening). A start finds it so: the
// rotation is told finished and its history row written, once.
TEST(RotationDeath, WritersAfterTheFirstRenameGetTheTurnRecorded) {
    JRoot r("q9rotdeath");
    ASSERT_NO_FATAL_FAILURE(DieBetweenTheRenamesThenWrite(r));
    const std::string dir = r.Dir();
    {
        kit::ServerProcess srv;
        ASSERT_TRUE(srv.Start(dir, {"-J", "journal", "-L", "log"})) << srv.Why();
        srv.Stop();
    }
    EXPECT_NE(r.Read("log").find("was finished"), std::string::npos) << r.Read("log");
    EXPECT_FALSE(r.Exists("journal.opening"));
    int rows = 0;
    for (const DmrCkpHist &row : r.History()) rows += row.CKtype == CKH_JOURNAL && row.CKjnum == 7 && !row.CKfailed;
    EXPECT_EQ(rows, 1);
    EXPECT_TRUE(EndsWithItsNote(Rotated(r, 7)));
    EXPECT_EQ(Count(Rotated(r, 7) + r.Read("journal"), "@appended@"), 1u);
    EXPECT_EQ(r.Counter("journal"), "8");
}

// The same, and the live journal the writers made opens as journal 8
// with their text after the opening, once: no request served it while the
// opening named the counter. Also where a death inside the opening's copy
// (or a power cut that took its rename) left their text after the
// opening already, and where the opening is damaged (it is made again).
// The old start left journal 8 without its opening: its replay went
// unchecked for sequence, and replicas got no counter row or table
// checksums at its start.
TEST(RotationDeath, WritersAfterTheFirstRenameFollowTheNextJournalsOpening) {
    const struct {
        const char *name;
        const char *before;   // done to the root before the start
    } cases[] = {{"the opening alone", nullptr},
                 {"their text copied after the opening already", "cat journal >> journal.opening"},
                 {"the opening damaged", "printf '@nx@ 2 1 @' > journal.opening"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        JRoot r("q9rotdeath");
        ASSERT_NO_FATAL_FAILURE(DieBetweenTheRenamesThenWrite(r));
        const std::string dir = r.Dir();
        const std::string theirs = r.Read("journal");
        ASSERT_EQ(Count(theirs, "@appended@"), 1u);
        if (c.before) { ASSERT_EQ(r.Sh(c.before).status, 0); }
        {
            kit::ServerProcess srv;
            ASSERT_TRUE(srv.Start(dir, {"-J", "journal", "-L", "log"})) << srv.Why();
            srv.Stop();
        }
        EXPECT_NE(r.Read("log").find("was finished"), std::string::npos) << r.Read("log");
        EXPECT_FALSE(r.Exists("journal.opening"));
        const std::string live = r.Read("journal");
        EXPECT_EQ(live.rfind("@nx@ 2 ", 0), 0u) << "the live journal does not open as journal 8:\n" << live;
        const size_t row = live.find("@db.counters@ @journal@ @8@");
        EXPECT_LT(row, live.find('\n', live.find('\n') + 1)) << live;
        EXPECT_NE(live.find(theirs), std::string::npos) << live;
        EXPECT_EQ(Count(Rotated(r, 7) + live, "@appended@"), 1u) << live;
        EXPECT_TRUE(EndsWithItsNote(Rotated(r, 7)));
        Ran next = r.Q9("-jj");
        ASSERT_EQ(next.status, 0) << next.out;
        EXPECT_EQ(r.Counter("journal"), "9");
        const std::string eight = Rotated(r, 8);
        EXPECT_EQ(eight.rfind(live, 0), 0u) << eight;
        EXPECT_TRUE(EndsWithItsNote(eight)) << eight;
        EXPECT_EQ(Count(Rotated(r, 7) + eight + r.Read("journal"), "@appended@"), 1u);
    }
}

// The same mend, while the opening cannot be put in place (the rename
// that refuses to replace fails, or the one over the live journal after
// the copy): each try fails with the rename's error and leaves the live
// journal as the writers left it, the opening still there, so the next
// try starts over. The old mend wrote the checksum notes after their text
// anyway and removed the opening: the journal stayed without it. Once the
// rename works, one mend puts one opening in front and one set of notes.
TEST(RotationDeath, AnOpeningThatCannotBePlacedLeavesTheJournalAsItWas) {
    const RotationKind mend = {"a start's mend", "s", false, false, false};
    const struct {
        const char *name;
        int failRename;
    } cases[] = {{"the rename that refuses to replace fails", 1}, {"the rename after the copy fails", 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        JRoot r("q9rotdeath");
        ASSERT_NO_FATAL_FAILURE(DieBetweenTheRenamesThenWrite(r));
        const std::string dir = r.Dir();
        const std::string theirs = r.Read("journal"), opening = r.Read("journal.opening");
        ASSERT_EQ(theirs.find("@nx@ 12 "), std::string::npos) << theirs;
        // The mends run here: the next journal's start notes checksums.
        Tunables::Set(StrRef("rpl.checksum.auto=3"));
        for (int round = 1; round <= 2; round++) {
            SCOPED_TRACE("failing try " + std::to_string(round));
            const RotationRun run = RunRotation(
                dir, mend, [&](JournalFaults &f, PowerClock &) { f.plan.failRenameAt = c.failRename; }, false);
            EXPECT_NE(run.status, 0);
            EXPECT_NE(run.error.find("rename"), std::string::npos) << run.error;
            EXPECT_EQ(r.Read("journal"), theirs);
            EXPECT_TRUE(r.Exists("journal.opening"));
            EXPECT_EQ(r.Read("journal.opening").rfind(opening, 0), 0u) << r.Read("journal.opening");
        }
        const RotationRun run = RunRotation(dir, mend, nullptr, false);
        Tunables::UnsetAll();
        ASSERT_EQ(run.status, 0) << run.error;
        EXPECT_FALSE(r.Exists("journal.opening"));
        const std::string live = r.Read("journal");
        EXPECT_EQ(live.rfind(opening + theirs, 0), 0u) << live;
        std::set<std::string> tables;
        size_t notes = 0;
        for (size_t at = live.find("\n@nx@ 12 "); at != std::string::npos; at = live.find("\n@nx@ 12 ", at + 1)) {
            // All but its time: a table noted twice notes the same.
            const size_t from = live.find(" @", at + 10);
            tables.insert(live.substr(from, live.find('\n', from) - from));
            notes++;
        }
        EXPECT_GT(notes, 0u) << live;
        EXPECT_EQ(tables.size(), notes) << "a checksum noted twice:\n" << live;
        EXPECT_EQ(Count(Rotated(r, 7) + live, "@appended@"), 1u) << live;
    }
}

// The same mend over a damaged opening, while the one made in its place
// cannot be written or made durable: the try fails and leaves the live
// journal as the writers left it, with an opening still there for the
// next try, which puts a whole one in front. The old mend removed the
// opening it failed to make, and the next found none: the live journal
// stayed without it for good.
TEST(RotationDeath, AnOpeningThatCannotBeMadeAgainIsLeftForTheNextTry) {
    const RotationKind mend = {"a start's mend", "s", false, false, false};
    const struct {
        const char *name;
        std::function<void(FaultPlan &)> fail;
    } cases[] = {{"its write fails", [](FaultPlan &p) { p.failWriteAt = 1; }},
                 {"its sync fails", [](FaultPlan &p) { p.failFsyncAt = 1; }}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        JRoot r("q9rotdeath");
        ASSERT_NO_FATAL_FAILURE(DieBetweenTheRenamesThenWrite(r));
        const std::string dir = r.Dir();
        const std::string theirs = r.Read("journal");
        ASSERT_EQ(r.Sh("printf '@nx@ 2 1 @' > journal.opening").status, 0);
        const RotationRun failed = RunRotation(
            dir, mend, [&](JournalFaults &f, PowerClock &) { c.fail(f.plan); }, false);
        EXPECT_NE(failed.status, 0);
        EXPECT_EQ(r.Read("journal"), theirs);
        EXPECT_TRUE(r.Exists("journal.opening"));
        const RotationRun run = RunRotation(dir, mend, nullptr, false);
        ASSERT_EQ(run.status, 0) << run.error;
        EXPECT_FALSE(r.Exists("journal.opening"));
        const std::string live = r.Read("journal");
        EXPECT_EQ(live.rfind("@nx@ 2 ", 0), 0u) << "the live journal does not open as journal 8:\n" << live;
        const size_t row = live.find("@db.counters@ @journal@ @8@");
        EXPECT_LT(row, live.find('\n', live.find('\n') + 1)) << live;
        EXPECT_NE(live.find(theirs), std::string::npos) << live;
        EXPECT_EQ(Count(Rotated(r, 7) + live, "@appended@"), 1u) << live;
    }
}

// A server's first journal opens with nothing: a rotation of it that died
// after its counter's move is known by the move, also when writers went on
// after the death (after the move, or after its closing note). A start
// finishes it as journal 0, whole in one file and ending in its note, the
// live journal opening as journal 1, where the old start left the live
// journal holding journal 0's text under the counter of journal 1 (a
// puller at journal 0's end waited for a journal 0 no one would make).
TEST(RotationDeath, AFirstJournalsMoveWithWritersAfterItIsFinished) {
    const RotationKind plain = {"q9d -jj", "j", false, false, false};
    struct Step {
        const char *name;
        std::function<bool(const JRoot &r)> reached;
    };
    const Step steps[] = {
        {"the counter moved",
         [](const JRoot &r) { return r.Read("journal").find("@db.counters@ @journal@ @1@ ") != std::string::npos; }},
        {"the closing note made, not renamed",
         [](const JRoot &r) {
             return SizeOf(r.Path("journal.opening")) > 0 && r.Read("journal").find("\n@nx@ 3 ") != std::string::npos;
         }},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        JRoot r("q9rotdeath");
        r.SetCounter("marker", "4242");
        ASSERT_EQ(r.Counter("journal"), "0");
        const std::string before = r.Read("journal");
        ASSERT_TRUE(DiesWhen(r.Dir(), plain, [&](int64_t) { return step.reached(r); }))
            << "the rotation did not reach the step";
        r.SetCounter("appended", "77");
        ASSERT_NE(r.Read("journal").find("@appended@"), std::string::npos);
        {
            kit::ServerProcess srv;
            ASSERT_TRUE(srv.Start(r.Dir(), {"-J", "journal", "-L", "log"})) << srv.Why();
            srv.Stop();
        }
        EXPECT_NE(r.Read("log").find("was finished"), std::string::npos) << r.Read("log");
        EXPECT_EQ(r.Counter("journal"), "1");
        const std::string zero = Rotated(r, 0), live = r.Read("journal");
        EXPECT_TRUE(EndsWithItsNote(zero)) << zero;
        EXPECT_EQ(zero.rfind(before, 0), 0u) << zero;
        EXPECT_EQ(Count(zero + live, "@marker@"), 1u);
        EXPECT_EQ(Count(zero + live, "@appended@"), 1u);
        EXPECT_EQ(live.rfind("@nx@ 2 ", 0), 0u) << "the live journal does not open as journal 1:\n" << live;
        int rows = 0;
        for (const DmrCkpHist &row : r.History()) rows += row.CKtype == CKH_JOURNAL && row.CKjnum == 0 && !row.CKfailed;
        EXPECT_EQ(rows, 1);
        Ran next = r.Q9("-jj");
        ASSERT_EQ(next.status, 0) << next.out;
        EXPECT_EQ(r.Counter("journal"), "2");
        EXPECT_TRUE(EndsWithItsNote(Rotated(r, 1)));
        EXPECT_EQ(Count(Rotated(r, 0) + Rotated(r, 1) + r.Read("journal"), "@appended@"), 1u);
    }
}

// A rotation given its own prefix (q9d -jj site) that died where its files
// are under that prefix: between its renames, or with its compressed copy
// named and the live journal not yet emptied. The start finds them through
// the prefixes of the journals the history names and finishes the
// rotation there: journal 7's text in site.jnl.7 alone, with its note, the
// live journal opening as journal 8, one history row. The old start looked
// under the configured names only: it left the live journal to be made
// again without its opening and no row, or turned the live journal over a
// second time as journal.7 beside the copy.
TEST(RotationDeath, ARotationUnderItsOwnPrefixIsFinishedThere) {
    RotationKind plain = {"q9d -jj site", "j", false, false, false},
                 packed = {"q9d -jj -z site", "j", true, false, false};
    plain.prefix = packed.prefix = "site";
    struct Step {
        const char *name;
        const RotationKind &kind;
        std::function<bool(const std::string &dir)> reached;
    };
    const Step steps[] = {
        {"between the renames", plain,
         [](const std::string &dir) {
             return std::filesystem::exists(dir + "/site.jnl.7") && !std::filesystem::exists(dir + "/journal");
         }},
        {"-z, the copy named, the journal not emptied", packed,
         [](const std::string &dir) { return std::filesystem::exists(dir + "/site.jnl.7.gz"); }},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        JRoot r("q9rotdeath");
        r.SetCounter("journal", "6");
        Ran first = r.Q9("-jj site");
        ASSERT_EQ(first.status, 0) << first.out;
        r.SetCounter("marker", "4242");
        const std::string before = r.Read("journal"), dir = r.Dir();
        ASSERT_TRUE(DiesWhen(dir, step.kind, [&](int64_t) { return step.reached(dir); }))
            << "the rotation did not reach the step";
        {
            kit::ServerProcess srv;
            ASSERT_TRUE(srv.Start(dir, {"-J", "journal", "-L", "log"})) << srv.Why();
            srv.Stop();
        }
        EXPECT_NE(r.Read("log").find("was finished"), std::string::npos) << r.Read("log");
        EXPECT_EQ(r.Counter("journal"), "8");
        EXPECT_FALSE(r.Exists("journal.7") || r.Exists("journal.7.gz")) << "turned again under the configured name";
        EXPECT_FALSE(r.Exists("journal.opening"));
        EXPECT_FALSE(r.Exists("site.jnl.7.gz.part"));
        const std::string seven = r.Exists("site.jnl.7.gz") ? r.Sh("zcat site.jnl.7.gz").out : r.Read("site.jnl.7");
        const std::string live = r.Read("journal");
        EXPECT_TRUE(EndsWithItsNote(seven)) << seven;
        EXPECT_EQ(seven.rfind(before, 0), 0u);
        EXPECT_EQ(Count(seven + live, "@marker@"), 1u);
        EXPECT_EQ(live.rfind("@nx@ 2 ", 0), 0u) << "the live journal does not open as journal 8:\n" << live;
        int rows = 0;
        for (const DmrCkpHist &row : r.History()) rows += row.CKtype == CKH_JOURNAL && row.CKjnum == 7 && !row.CKfailed;
        EXPECT_EQ(rows, 1);
    }
}

// A restored root's live journal opens with nothing, and its counter was
// set by hand (a journal line like a rotation's move). A rotation of it
// that died after its counter's move is known by the next journal's
// opening, made before the move: a start finishes it, journal 6's text
// whole in one file with its note and the live journal opening as 7. The
// old start took the move for a counter set by hand and left journal 6's
// text live under journal 7's number (a puller at journal 6's end waited
// for a journal 6 no one would make).
TEST(RotationDeath, ARestoredJournalsMoveIsFinished) {
    const RotationKind plain = {"q9d -jj", "j", false, false, false}, ckp = {"q9d -jc", "c", false, false, false};
    struct Step {
        const char *name;
        const RotationKind &kind;
        std::function<bool(const JRoot &r)> reached;
    };
    const Step steps[] = {
        {"-jj, the counter moved", plain,
         [](const JRoot &r) { return r.Read("journal").find("@db.counters@ @journal@ @7@ ") != std::string::npos; }},
        {"-jc, the checkpoint made", ckp, [](const JRoot &r) { return r.Exists("checkpoint.7.md5"); }},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        JRoot r("q9rotdeath");
        r.SetCounter("journal", "6");
        r.SetCounter("marker", "4242");
        const std::string before = r.Read("journal");
        ASSERT_NE(before.rfind("@nx@ 2 ", 0), 0u);
        ASSERT_TRUE(DiesWhen(r.Dir(), step.kind, [&](int64_t) { return step.reached(r); }))
            << "the rotation did not reach the step";
        {
            kit::ServerProcess srv;
            ASSERT_TRUE(srv.Start(r.Dir(), {"-J", "journal", "-L", "log"})) << srv.Why();
            srv.Stop();
        }
        EXPECT_NE(r.Read("log").find("was finished"), std::string::npos) << r.Read("log");
        EXPECT_EQ(r.Counter("journal"), "7");
        const std::string six = Rotated(r, 6), live = r.Read("journal");
        EXPECT_TRUE(EndsWithItsNote(six)) << six;
        EXPECT_EQ(six.rfind(before, 0), 0u) << six;
        EXPECT_EQ(Count(six + live, "@marker@"), 1u);
        EXPECT_EQ(live.rfind("@nx@ 2 ", 0), 0u) << "the live journal does not open as journal 7:\n" << live;
        EXPECT_NE(live.find("@vv@ 1 @db.counters@ @journal@ @7@ "), std::string::npos) << live;
        EXPECT_FALSE(r.Exists("journal.opening"));
        EXPECT_FALSE(r.Exists("checkpoint.7"));
        Ran next = r.Q9("-jj");
        ASSERT_EQ(next.status, 0) << next.out;
        EXPECT_EQ(r.Counter("journal"), "8");
        EXPECT_TRUE(EndsWithItsNote(Rotated(r, 7)));
    }
}
