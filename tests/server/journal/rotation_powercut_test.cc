// A power cut right after a rotation, over the fault doubles that keep
// only what was synced, data and names alike: the rotated journal ends
// with its closing note and the new journal opens with its own, for every
// kind of rotation (q9d -jc and -jj, each also with -z; admin checkpoint,
// which passes the absolute paths of a serving q9d, with connections'
// journals open beside it; a replica's coordinated checkpoint). And a
// rotation cut short after its note was durable but before its rename
// was leaves the note at the live journal's end: the next server start,
// or the next rotation, finishes the rotation, so that no journal holds a
// closing note with text after it and the journal it rotated is there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kit/serverproc.h"
#include "kit/testclient.h"
#include "tests/server/journal_fixture.h"
#include "tests/server/rotationcut_helper.h"
#include "tests/server/rotationdeath_helper.h"

using namespace jnltest;

namespace {

// The last count lines of a journal's text.
std::vector<std::string> LastLines(const std::string &text, size_t count) {
    std::vector<std::string> lines;
    size_t end = text.size();
    while (lines.size() < count && end > 0) {
        size_t start = end >= 2 ? text.rfind('\n', end - 2) : std::string::npos;
        start = start == std::string::npos ? 0 : start + 1;
        lines.insert(lines.begin(), text.substr(start, end - start));
        end = start;
    }
    return lines;
}

// Whether a closing note ("@nx@ 3 ") starts a line anywhere but in the
// last block.
bool NoteInside(const std::string &text) {
    for (size_t at = text.find("\n@nx@ 3 "); at != std::string::npos; at = text.find("\n@nx@ 3 ", at + 1)) {
        const size_t eol = text.find('\n', at + 1);
        const size_t next = eol == std::string::npos ? text.size() : eol + 1;
        const size_t markerEnd = text.find('\n', next);
        if (markerEnd == std::string::npos || markerEnd + 1 != text.size()) return true;
    }
    return false;
}

}   // namespace

TEST(RotationPowerCut, TheRotatedJournalEndsWithItsNoteAndTheNewOneOpens) {
    const RotationKind kinds[] = {
        {"q9d -jc", "c", false, false, false},         {"q9d -jj", "j", false, false, false},
        {"q9d -jc -z", "c", true, false, false},       {"q9d -jj -z", "j", true, false, false},
        {"admin checkpoint", "c", false, true, false}, {"a replica's coordinated checkpoint", "c", false, false, true},
    };
    for (const RotationKind &k : kinds) {
        SCOPED_TRACE(k.what);
        JRoot r("q9rotcut");
        r.SetCounter("journal", "7");
        r.PutRevs({"//depot/a/one", "//depot/a/two"});
        RotationRun o = RunRotation(r.Dir(), k);
        ASSERT_EQ(o.status, 0) << o.error;
        const int n = k.coordinated ? 7 : 8;
        const std::string rotated = "journal." + std::to_string(n - 1);
        ASSERT_TRUE(r.Exists(rotated + (k.gz ? ".gz" : ""))) << "the rotated journal's name was not kept";
        const std::string text = k.gz ? r.Sh("zcat " + rotated + ".gz").out : r.Read(rotated);
        EXPECT_NE(text.find("@//depot/a/two@"), std::string::npos);
        const std::vector<std::string> last = LastLines(text, 2);
        ASSERT_EQ(last.size(), 2u);
        EXPECT_EQ(last[0].rfind("@nx@ 3 ", 0), 0u) << "the rotated journal ends without its note:\n"
                                                   << last[0] << last[1];
        EXPECT_EQ(last[1].rfind("@ex@ ", 0), 0u) << last[1];
        // The new journal opens with its header and the counter's row.
        const std::string live = r.Read("journal");
        EXPECT_EQ(live.rfind("@nx@ 2 ", 0), 0u) << "the new journal lost its opening:\n" << live;
        EXPECT_NE(live.find("@vv@ 1 @db.counters@ @journal@ @" + std::to_string(n) + "@"), std::string::npos) << live;
        EXPECT_FALSE(r.Exists("journal.opening"));
        EXPECT_EQ(r.Counter("journal"), std::to_string(n));
        if (*k.mode == 'c') {
            const std::string ckp = "checkpoint." + std::to_string(n) + (k.gz ? ".gz" : "");
            Ran v = r.Q9(std::string(k.gz ? "-z " : "") + "-jv " + ckp);
            EXPECT_EQ(v.status, 0) << v.out;
        }
        // The chain goes on from there.
        Ran next = r.Q9("-jj");
        EXPECT_EQ(next.status, 0) << next.out;
        EXPECT_FALSE(NoteInside(r.Read("journal." + std::to_string(n))));
    }
}

// The cut between the note's sync and the rename's: the live journal is
// still the old one, its note at its end, the counter moved. A server
// started on the root, and a rotation run on it, each turn it over as
// journal 7 before they append; what follows is whole and no closing note
// has text after it.
TEST(RotationPowerCut, ANoteLeftByARotationThatDidNotTurnIsFinished) {
    for (bool byServer : {true, false}) {
        SCOPED_TRACE(byServer ? "at a server's start" : "by the next rotation");
        JRoot r("q9rotstray");
        r.SetCounter("journal", "7");
        r.PutRevs({"//depot/a/one"});
        const std::string before = r.Read("journal");
        // The power goes at the names' sync after the renames (the rotated
        // one and the new journal's): the note was synced, the names not.
        RotationRun o = RunRotation(
            r.Dir(), {"q9d -jj", "j", false, false, false},
            [](JournalFaults &f, PowerClock &c) { f.beforeRename = [&c] { c.cutAt = c.ticks.load() + 3; }; });
        EXPECT_NE(o.error.find("was rotated to journal.7 before the failure"), std::string::npos) << o.error;
        const std::string stray = r.Read("journal");
        ASSERT_EQ(stray.substr(0, before.size()), before);
        ASSERT_FALSE(r.Exists("journal.7"));
        ASSERT_EQ(LastLines(stray, 2)[0].rfind("@nx@ 3 ", 0), 0u) << stray.substr(before.size());

        if (byServer) {
            kit::ServerProcess srv;
            ASSERT_TRUE(srv.Start(r.Dir(), {"-J", "journal", "-L", "log"})) << srv.Why();
            kit::TestClient c;
            ASSERT_TRUE(c.Connect(srv.Port()));
            ASSERT_TRUE(c.Run("user-counter", {}, {"after", "1"}).HasMessage("Counter after set."));
            srv.Stop();
            EXPECT_NE(r.Read("log").find("the rotation to journal.7 was finished"), std::string::npos) << r.Read("log");
        }
        Ran rot = r.Q9("-jj");
        ASSERT_EQ(rot.status, 0) << rot.out;
        EXPECT_EQ(r.Counter("journal"), byServer ? "9" : "8");
        const std::string rotated = r.Read("journal.7");
        EXPECT_FALSE(NoteInside(rotated)) << rotated;
        EXPECT_EQ(LastLines(rotated, 2)[0].rfind("@nx@ 3 ", 0), 0u);
        EXPECT_NE(rotated.find("@//depot/a/one@"), std::string::npos);
        EXPECT_EQ(rotated.find("@after@"), std::string::npos);
        if (byServer) {
            const std::string next = r.Read("journal.8");
            EXPECT_FALSE(NoteInside(next)) << next;
            EXPECT_NE(next.find("@after@"), std::string::npos);
        }
    }
}

// A restored root's live journal opens with nothing and its counter was
// set by hand. Only the next journal's opening, made before the counter
// moves, tells its move a rotation's: after a power cut between the
// move's sync and the closing note, that file's name must still be
// there, or the next start takes the move for one made by hand and leaves
// journal 6's text live under journal 7's number.
TEST(RotationPowerCut, ARestoredJournalsMoveIsFinishedAfterTheCut) {
    struct Point {
        const char *name;
        const char *made;   // the cut comes at the first operation once it is there
    };
    for (const Point &p :
         {Point{"the checkpoint begun", "checkpoint.7"}, Point{"the checkpoint made", "checkpoint.7.md5"}}) {
        SCOPED_TRACE(p.name);
        JRoot r("q9rotcutrestored");
        r.SetCounter("journal", "6");
        r.SetCounter("marker", "4242");
        const std::string before = r.Read("journal");
        ASSERT_NE(before.rfind("@nx@ 2 ", 0), 0u);
        bool cut = false;
        RunRotation(r.Dir(), {"q9d -jc", "c", false, false, false}, [&](JournalFaults &, PowerClock &c) {
            c.atTick = [&](int64_t t) {
                if (!c.cutAt && r.Exists(p.made)) {
                    c.cutAt = t;
                    cut = true;
                }
            };
        });
        ASSERT_TRUE(cut) << "the rotation did not reach the point";
        ASSERT_EQ(r.Counter("journal"), "7") << "the counter's move was not durable before the cut";
        {
            kit::ServerProcess srv;
            ASSERT_TRUE(srv.Start(r.Dir(), {"-J", "journal", "-L", "log"})) << srv.Why();
            srv.Stop();
        }
        EXPECT_NE(r.Read("log").find("was finished"), std::string::npos) << r.Read("log");
        EXPECT_EQ(r.Counter("journal"), "7");
        const std::string six = rotdeath::Rotated(r, 6), live = r.Read("journal");
        EXPECT_TRUE(rotdeath::EndsWithItsNote(six)) << six;
        EXPECT_EQ(six.rfind(before, 0), 0u) << six;
        EXPECT_EQ(rotdeath::Count(six + live, "@marker@"), 1u);
        EXPECT_EQ(live.rfind("@nx@ 2 ", 0), 0u) << "the live journal does not open as journal 7:\n" << live;
        EXPECT_NE(live.find("@vv@ 1 @db.counters@ @journal@ @7@ "), std::string::npos) << live;
        EXPECT_FALSE(r.Exists("journal.opening"));
        EXPECT_FALSE(r.Exists("checkpoint.7"));
    }
}

// A plain rotation died between its renames and a writer made the live
// journal again; the start's mend, which puts the opening in front of the
// writer's text, is cut by power at each of its file operations in turn.
// The next start finishes what is left: journal 7 whole with its note,
// the live journal opening as journal 8 with the writer's row after it,
// once.
TEST(RotationPowerCut, TheMendOfWritersBetweenTheRenamesConvergesAfterEachCut) {
    const RotationKind plain = {"q9d -jj", "j", false, false, false},
                       mend = {"a start's mend", "s", false, false, false};
    bool passed = false;
    for (int64_t at = 1; at < 200 && !passed; at++) {
        SCOPED_TRACE("cut at operation " + std::to_string(at));
        JRoot r("q9mendcut");
        rotdeath::Seed(r);
        const std::string dir = r.Dir();
        ASSERT_TRUE(rotdeath::DiesWhen(dir, plain, [&](int64_t) { return r.Exists("journal.7"); }));
        r.SetCounter("appended", "77");
        const RotationRun run = RunRotation(dir, mend, [&](JournalFaults &, PowerClock &c) { c.cutAt = at; });
        passed = run.status == 0;
        {
            kit::ServerProcess srv;
            ASSERT_TRUE(srv.Start(dir, {"-J", "journal", "-L", "log"})) << srv.Why();
            srv.Stop();
        }
        EXPECT_FALSE(r.Exists("journal.opening"));
        const std::string seven = rotdeath::Rotated(r, 7), live = r.Read("journal");
        EXPECT_TRUE(rotdeath::EndsWithItsNote(seven)) << seven;
        EXPECT_EQ(live.rfind("@nx@ 2 ", 0), 0u) << "the live journal does not open as journal 8:\n" << live;
        EXPECT_LT(live.find("@db.counters@ @journal@ @8@"), live.find("@appended@")) << live;
        EXPECT_EQ(rotdeath::Count(seven + live, "@appended@"), 1u) << live;
        EXPECT_EQ(r.Counter("journal"), "8");
        if (HasFailure()) break;
    }
    EXPECT_TRUE(passed) << "the mend never ran uncut";
}
