// A checkpoint or rotation on a disk that fills at one of its writes, for
// each write it makes (the checkpoint's, its digest's, the journal's note
// and opening, the history's, the commits after the turn): either it
// fails and nothing of it is left, and its message says so; or it fails
// after its counter's move was durable, and only the move is kept (the
// next rotation turns over as its number); or it fails
// after the journal turned over, its message names what was made, and
// that is whole; or the failure was one the engine only logs (the digest
// file, a history row) and all of it is made. Once there is space again,
// the next checkpoint goes on from there with nothing written over.
#include <gtest/gtest.h>

#include <string>

#include "tests/db/syncstate_helper.h"
#include "tests/server/journal_fixture.h"
#include "tests/server/rotationcut_helper.h"

using namespace jnltest;

namespace {

bool Has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

// Whether the text ends with a closing note and its marker, and holds no
// other closing note.
bool EndsWithItsNote(const std::string &text) {
    const size_t note = text.rfind("\n@nx@ 3 ");
    if (note == std::string::npos || text.find("\n@nx@ 3 ") != note) return false;
    const size_t eol = text.find('\n', note + 1);
    return eol != std::string::npos && text.compare(eol + 1, 5, "@ex@ ") == 0 &&
           text.find('\n', eol + 1) + 1 == text.size();
}

void Seed(const JRoot &r) {
    r.SetCounter("journal", "7");
    r.PutRevs({"//depot/a/one", "//depot/a/two"});
}

}   // namespace

TEST(CheckpointFullDisk, AtEachWriteNothingIsLeftOrWhatWasMadeIsNamed) {
    const RotationKind kinds[] = {
        {"q9d -jc", "c", false, false, false},
        {"q9d -jc -z", "c", true, false, false},
        {"q9d -jj", "j", false, false, false},
    };
    for (const RotationKind &k : kinds) {
        int writes = 0;
        {
            JRoot r("q9ckpfull");
            Seed(r);
            RotationRun whole = RunRotation(r.Dir(), k, nullptr, false);
            ASSERT_EQ(whole.status, 0) << whole.error;
            writes = whole.writes;
            ForgetSyncState(r.Dir());
        }
        ASSERT_GE(writes, 3) << k.what;
        const bool checkpoint = *k.mode == 'c';
        const std::string z = k.gz ? ".gz" : "";
        const std::string ckp = "checkpoint.8" + z, rotated = "journal.7" + z;
        int keptNothing = 0, keptMove = 0, namedMade = 0;
        for (int at = 1; at <= writes; at++) {
            SCOPED_TRACE(std::string(k.what) + ", no space at write " + std::to_string(at) + " of " +
                         std::to_string(writes));
            JRoot r("q9ckpfull");
            Seed(r);
            const std::string before = r.Read("journal");
            RotationRun run = RunRotation(
                r.Dir(), k, [at](JournalFaults &f, PowerClock &) { f.plan.failWriteAt = at; }, false);
            const std::string rotatedText = !r.Exists(rotated) ? ""
                                            : k.gz             ? r.Sh("zcat " + rotated).out
                                                               : r.Read(rotated);
            if (run.status == 0) {
                // A digest file or a history row that could not be written
                // is logged, as it always was; all else is made.
                EXPECT_EQ(r.Counter("journal"), "8");
                EXPECT_TRUE(EndsWithItsNote(rotatedText));
                if (checkpoint) {
                    EXPECT_TRUE(r.Exists(ckp));
                    Ran v = r.Q9(std::string(k.gz ? "-z " : "") + "-jv " + ckp);
                    EXPECT_EQ(v.status, 0) << v.out;
                }
            } else if (Has(run.error, "nothing of either was kept") || Has(run.error, "nothing of the rotation")) {
                keptNothing++;
                EXPECT_TRUE(Has(run.error, "No space left on device")) << run.error;
                EXPECT_FALSE(r.Exists(ckp));
                EXPECT_FALSE(r.Exists("checkpoint.8.md5"));
                EXPECT_FALSE(r.Exists(rotated));
                EXPECT_FALSE(r.Exists("journal.opening"));
                EXPECT_EQ(r.Counter("journal"), "7");
                const std::string live = r.Read("journal");
                EXPECT_EQ(live.substr(0, before.size()), before);
                EXPECT_FALSE(Has(live, "\n@nx@ 3 ")) << "the live journal kept a closing note";
            } else if (Has(run.error, "The journal counter stays at 8")) {
                // The counter's move was durable in the live journal (a
                // replica may have taken it): it stays, with the next
                // journal's opening that tells the turn is due, and
                // nothing else of the rotation.
                keptMove++;
                EXPECT_EQ(r.Counter("journal"), "8");
                EXPECT_FALSE(r.Exists(ckp));
                EXPECT_FALSE(r.Exists("checkpoint.8.md5"));
                EXPECT_FALSE(r.Exists(rotated));
                EXPECT_TRUE(r.Exists("journal.opening"));
                const std::string live = r.Read("journal");
                EXPECT_EQ(live.substr(0, before.size()), before);
                EXPECT_FALSE(Has(live, "\n@nx@ 3 ")) << "the live journal kept a closing note";
            } else {
                namedMade++;
                EXPECT_TRUE(Has(run.error, checkpoint ? "Checkpoint checkpoint.8" + z + " and rotated journal " +
                                                            rotated + " were made before the failure"
                                                      : "was rotated to " + rotated + " before the failure"))
                    << run.error;
                EXPECT_EQ(r.Counter("journal"), "8");
                EXPECT_TRUE(EndsWithItsNote(rotatedText));
                if (checkpoint) {
                    Ran v = r.Q9(std::string(k.gz ? "-z " : "") + "-jv " + ckp);
                    EXPECT_EQ(v.status, 0) << v.out;
                }
                // A renamed journal's successor opened before it turned.
                if (!k.gz) { EXPECT_EQ(r.Read("journal").rfind("@nx@ 2 ", 0), 0u) << r.Read("journal"); }
            }
            // Space again: the next checkpoint takes the next number and
            // writes over nothing; what it rotates ends with its note.
            Ran next = r.Q9(std::string(k.gz ? "-z " : "") + "-jc");
            EXPECT_EQ(next.status, 0) << next.out;
            const int n = std::stoi(r.Counter("journal"));
            const std::string last = "journal." + std::to_string(n - 1) + z;
            EXPECT_TRUE(EndsWithItsNote(k.gz ? r.Sh("zcat " + last).out : r.Read(last))) << last;
            ForgetSyncState(r.Dir());
        }
        EXPECT_GT(keptNothing, 0) << k.what << ": no write failed the whole of it";
        EXPECT_GT(keptMove, 0) << k.what << ": no write failed after the counter's move";
        if (checkpoint) { EXPECT_GT(namedMade, 0) << k.what << ": no write failed after the turn"; }
    }
}
