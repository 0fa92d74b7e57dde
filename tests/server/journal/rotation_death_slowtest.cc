// A rotation whose process dies part way, at every step: for each kind
// (q9d -jj, with and without -z, and q9d -jc -z), a child runs the engine over the
// fault doubles and ends itself as its Nth write, sync or rename begins,
// for every N from the counter's move (before it, the rotation only syncs
// the tables) to a whole rotation. A real q9d started on the root then
// finishes the rotation (or finds none begun), so that journal 7's text is
// in one file, and the next rotation turns.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/server/rotationdeath_helper.h"

using namespace rotdeath;

namespace {

// The tick at which the rotation's first write to the live journal (the
// counter's move) begins, as a child running it whole sees it.
int64_t FirstJournalWrite(const JRoot &r, const RotationKind &kind) {
    const std::string journal = r.Path("journal"), seen = r.Path("first-write");
    const int64_t size = (int64_t)r.Read("journal").size();
    const pid_t child = fork();
    if (child == 0) {
        int64_t first = 0;
        RunRotation(
            r.Dir(), kind,
            [&](JournalFaults &, PowerClock &clock) {
                clock.atTick = [&](int64_t t) {
                    if (!first && (int64_t)ReadFileBytes(journal).size() != size) first = t - 1;
                };
            },
            false);
        const std::string text = std::to_string(first);
        _exit(WriteFileBytes(seen, text) ? 0 : 1);
    }
    int st = 0;
    EXPECT_EQ(waitpid(child, &st, 0), child);
    return std::stoll("0" + ReadFileBytes(seen));
}

struct RotationDeathEveryStep : ::testing::TestWithParam<RotationKind> {};

}   // namespace

TEST_P(RotationDeathEveryStep, ARotationDeadAtAnyStepIsFinishedAtTheNextStart) {
    const RotationKind &k = GetParam();
    int64_t from = 0;
    {
        JRoot probe("q9rotdeath");
        Seed(probe);
        from = FirstJournalWrite(probe, k);
    }
    ASSERT_GT(from, 0);
    bool finishedSeen = false;
    for (int64_t tick = from - 1;; tick++) {
        SCOPED_TRACE(std::string(k.what) + ", dead at tick " + std::to_string(tick));
        JRoot r("q9rotdeath");
        Seed(r);
        const std::string before = r.Read("journal");
        if (!DiesWhen(r.Dir(), k, [tick](int64_t t) { return t == tick; })) break;
        bool finished = false;
        ExpectRecovered(r, k, before, &finished);
        finishedSeen |= finished;
    }
    EXPECT_TRUE(finishedSeen);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RotationDeathEveryStep,
                         ::testing::Values(RotationKind{"q9d -jj", "j", false, false, false},
                                           RotationKind{"q9d -jj -z", "j", true, false, false},
                                           RotationKind{"q9d -jc -z", "c", true, false, false}),
                         [](const ::testing::TestParamInfo<RotationKind> &p) {
                             return std::string(*p.param.mode == 'c' ? "Checkpoint" : "Rotation") +
                                    (p.param.gz ? "Compressed" : "");
                         });
