// A rotation whose process dies part way, for the tests of its recovery:
// the engine run in a child over the fault doubles that ends itself at a
// file operation, and the checks of a root after a real q9d started on it.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "kit/serverproc.h"
#include "kit/testclient.h"
#include "tests/server/journal_fixture.h"
#include "tests/server/rotationcut_helper.h"

namespace rotdeath {

using jnltest::JRoot;
using jnltest::Ran;

inline size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// Whether the text ends in a closing note ("@nx@ 3 ") and its marker,
// with no other closing note in it.
inline bool EndsWithItsNote(const std::string &text) {
    const size_t note = text.rfind("\n@nx@ 3 ");
    if (note == std::string::npos || Count(text, "@nx@ 3 ") != 1) return false;
    const size_t marker = text.find('\n', note + 1);
    return marker != std::string::npos && text.compare(marker + 1, 5, "@ex@ ") == 0 &&
           text.find('\n', marker + 1) + 1 == text.size();
}

// Runs the rotation in a child that dies as the first file operation
// begins at which dies(tick) holds; false when the rotation ended first.
inline bool DiesWhen(const std::string &dir, const RotationKind &kind, const std::function<bool(int64_t)> &dies) {
    const pid_t child = fork();
    if (child == 0) {
        RunRotation(
            dir, kind,
            [&dies](JournalFaults &, PowerClock &clock) {
                clock.atTick = [&dies](int64_t t) {
                    if (dies(t)) _exit(99);
                };
            },
            false);
        _exit(0);
    }
    int st = 0;
    EXPECT_EQ(waitpid(child, &st, 0), child);
    return WIFEXITED(st) && WEXITSTATUS(st) == 99;
}

// The rotated journal n's text ("" when there is none), plain or
// compressed: a rotation that did not turn over is finished as a plain
// one, whatever its kind.
inline std::string Rotated(const JRoot &r, int n) {
    const std::string name = "journal." + std::to_string(n);
    EXPECT_FALSE(r.Exists(name) && r.Exists(name + ".gz")) << name;
    if (r.Exists(name + ".gz")) return r.Sh("zcat " + name + ".gz").out;
    return r.Exists(name) ? r.Read(name) : "";
}

// A root rotated to journal 7 (its live journal opens as a rotation opens
// it), whose journal holds the row "marker" once.
inline void Seed(const JRoot &r) {
    r.SetCounter("journal", "6");
    Ran ran = r.Q9("-jj");
    ASSERT_EQ(ran.status, 0) << ran.out;
    r.SetCounter("marker", "4242");
}

// After a rotation of kind died on r (seeded, its live journal before),
// a real q9d started on it takes a commit; then journal 7's text is in one
// file, whole, and the next rotation turns. finished: whether the start
// logged that it finished a rotation.
inline void ExpectRecovered(const JRoot &r, const RotationKind &k, const std::string &before, bool *finished) {
    kit::ServerProcess srv;
    ASSERT_TRUE(srv.Start(r.Dir(), {"-J", "journal", "-L", "log"})) << srv.Why();
    {
        kit::TestClient c;
        ASSERT_TRUE(c.Connect(srv.Port()));
        ASSERT_TRUE(c.Run("user-counter", {}, {"after", "1"}).HasMessage("Counter after set."));
    }
    srv.Stop();
    const std::string log = r.Exists("log") ? r.Read("log") : "";
    *finished = log.find("was finished") != std::string::npos;

    const std::string counter = r.Counter("journal");
    ASSERT_TRUE(counter == "7" || counter == "8") << counter;
    const std::string live = r.Read("journal"), rotated = Rotated(r, 7);
    EXPECT_FALSE(r.Exists("journal.7.gz.part"));
    EXPECT_FALSE(r.Exists("journal.opening"));
    EXPECT_EQ(Count(live + rotated, "@marker@"), 1u) << "journal 7's rows are not in one file:\n"
                                                     << rotated << "--- live:\n"
                                                     << live;
    EXPECT_EQ(Count(live, "@after@"), 1u);
    const std::string ckp = std::string("checkpoint.8") + (k.gz ? ".gz" : "");
    if (counter == "8") {
        ASSERT_FALSE(rotated.empty());
        EXPECT_EQ(rotated.rfind(before, 0), 0u);
        EXPECT_TRUE(EndsWithItsNote(rotated)) << rotated;
        EXPECT_EQ(live.rfind("@nx@ 2 ", 0), 0u) << "the new journal lost its opening:\n" << live;
        EXPECT_NE(live.find("@vv@ 1 @db.counters@ @journal@ @8@"), std::string::npos) << live;
        // A checkpoint of a rotation finished at the start is kept
        // only whole.
        if (r.Exists(ckp)) {
            Ran v = r.Q9(std::string(k.gz ? "-z " : "") + "-jv " + ckp);
            EXPECT_EQ(v.status, 0) << v.out;
            EXPECT_TRUE(r.Exists("checkpoint.8.md5"));
        }
    } else {
        EXPECT_TRUE(rotated.empty());
        EXPECT_EQ(live.rfind(before, 0), 0u);
        EXPECT_EQ(Count(live, "@nx@ 3 "), 0u) << live;
        EXPECT_FALSE(r.Exists(ckp));
        EXPECT_FALSE(r.Exists("checkpoint.8.md5"));
    }

    // Journal 7's turn is in the checkpoint history once, whether the
    // rotation wrote its row or the start did (a rotation dead after its
    // turn, before its row, leaves only the row to write).
    int rows = 0;
    for (const DmrCkpHist &row : r.History()) rows += row.CKtype == CKH_JOURNAL && row.CKjnum == 7 && !row.CKfailed;
    EXPECT_EQ(rows, counter == "7" ? 0 : 1);

    // The chain goes on from there.
    Ran next = r.Q9(std::string(k.gz ? "-z " : "") + "-jj");
    ASSERT_EQ(next.status, 0) << next.out;
    const int turned = std::stoi(counter);
    EXPECT_EQ(r.Counter("journal"), std::to_string(turned + 1));
    const std::string last = Rotated(r, turned);
    EXPECT_TRUE(EndsWithItsNote(last)) << last;
    EXPECT_EQ(Count(last + (turned == 8 ? rotated : "") + r.Read("journal"), "@marker@"), 1u);
}

}   // namespace rotdeath
