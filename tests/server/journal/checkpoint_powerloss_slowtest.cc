// A power cut at each step of an online checkpoint (each write, sync,
// rename and directory sync of the table files, the journal, the
// checkpoint and its digest file), the engine run in-process over the
// fault doubles that drop what no sync made durable, names too. After the
// restart the real q9d finds: a journal rotated only with its counter bump
// kept and its checkpoint whole; a next checkpoint that takes a new number
// and writes over nothing; and a chain of rotated journals, and the last
// checkpoint, that each replay to the live tables.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db/btfile.h"
#include "server/journal/jnlengine.h"
#include "support/options.h"
#include "tests/db/btfault_helper.h"
#include "tests/server/journal_fixture.h"

using namespace jnltest;

namespace {

struct Cut {
    int64_t ticks = 0;                // the clock's count when the engine returned
    std::vector<int64_t> fileTicks;   // those of the journal, checkpoint and digest files
    int status = -1;
};

// The engine's checkpoint in the root, the power cut at tick cutAt (0:
// never), then the crash: every unsynced write is undone, and every
// unsynced name unless the system happened to keep the names.
Cut CheckpointCutAt(const JRoot &r, const char *flags, int64_t cutAt, bool namesKept = false) {
    Cut out;
    char here[4096];
    if (!getcwd(here, sizeof here) || chdir(r.Dir().c_str())) return out;
    PowerClock clock;
    clock.cutAt = cutAt;
    BTFaultFiles pages(&clock);
    {
        JournalFaults journal(&clock);
        journal.plan.namesNeedSync = journal.plan.madeNamesNeedSync = true;
        BTFiles::SetDefault(&pages);
        Options opts;
        std::string dash = std::string("-") + flags;
        char *words[] = {dash.data(), nullptr};
        int argc = *flags ? 1 : 0;
        char **argv = words;
        Error oe;
        opts.Parse(argc, argv, "z", 0, MsgJnl::UnknownFlag, &oe);
        StrBuf live("journal"), root(r.Dir().c_str());
        Error e;
        int rotated = 0;
        out.status =
            RunJournalOperation(&live, nullptr, StrRef("c"), &opts, root, 0, nullptr, 0, &rotated, 1, nullptr, &e);
        BTFiles::SetDefault(nullptr);
        out.ticks = clock.ticks.load();
        out.fileTicks = journal.ticks;
        if (cutAt) {
            pages.Crash();
            journal.plan.Crash(namesKept);
        }
    }
    // A reboot: the shared sync state, in memory, goes with any stop the
    // cut's failed syncs left in it.
    if (cutAt) ForgetSyncState(r.Dir());
    if (chdir(here)) out.status = -1;
    return out;
}

// The pv lines of the tables the fixture writes, from a dump of all.
std::string Rows(const JRoot &r, const std::string &name) {
    Ran d = r.Q9("-jd " + name);
    EXPECT_EQ(d.status, 0) << d.out;
    std::string rows;
    for (const std::string &line : LinesWith(r.Read(name), "@pv@ "))
        if (line.find(" @db.rev@ ") != std::string::npos || line.find(" @db.have@ ") != std::string::npos)
            rows += line + "\n";
    return rows;
}

// The rotated journals in the root, by number.
std::vector<int> Rotated(const JRoot &r) {
    std::vector<int> out;
    for (int n = 0; n < 20; n++)
        if (r.Exists("journal." + std::to_string(n)) || r.Exists("journal." + std::to_string(n) + ".gz"))
            out.push_back(n);
    return out;
}

void CheckAfterCut(const JRoot &r, bool gz, int64_t cutAt, bool namesKept) {
    SCOPED_TRACE("cut at tick " + std::to_string(cutAt) + (namesKept ? ", names kept" : ""));
    const std::string z = gz ? ".gz" : "";
    const bool rotated = r.Exists("journal.7" + z);
    if (rotated) {
        // The bump is in the table itself (the journal that held it went),
        // the checkpoint is whole.
        EXPECT_EQ(r.Counter("journal"), "8");
        Ran v = r.Q9(std::string(gz ? "-z " : "") + "-jv checkpoint.8" + z);
        EXPECT_EQ(v.status, 0) << v.out;
        EXPECT_TRUE(r.Exists("checkpoint.8.md5"));
    }
    const std::string before = r.Exists("checkpoint.8" + z) ? r.Read("checkpoint.8" + z) : "";
    // The next checkpoint (after the start-up mend) takes a number of its
    // own and writes over nothing.
    Ran next = r.Q9(std::string(gz ? "-z " : "") + "-jc");
    ASSERT_EQ(next.status, 0) << next.out;
    const int counter = std::stoi(r.Counter("journal"));
    if (rotated) {
        EXPECT_EQ(counter, 9);
    } else {
        EXPECT_TRUE(counter == 8 || counter == 9) << counter;
    }
    if (counter == 9 && !before.empty()) { EXPECT_EQ(r.Read("checkpoint.8" + z), before); }
    const std::string last = "checkpoint." + std::to_string(counter) + z;
    EXPECT_TRUE(r.Exists(last)) << next.out;
    const std::string live = Rows(r, "live.dump");
    EXPECT_NE(live.find("//depot/b/three"), std::string::npos) << live;

    JRoot fromCkp("q9ckpcut");
    Ran rc = fromCkp.Q9(std::string(gz ? "-z " : "") + "-jr " + Quote(r.Path(last)));
    EXPECT_EQ(rc.status, 0) << rc.out;
    EXPECT_EQ(Rows(fromCkp, "ckp.dump"), live);

    // Every rotated journal, oldest first, from an empty root. Each ends
    // with its closing note, and no journal holds one with text after it
    // (a replica stops for good at either).
    JRoot fromJournals("q9jnlcut");
    std::string files;
    for (int n : Rotated(r)) {
        std::string name = "journal." + std::to_string(n);
        if (gz) {
            ASSERT_EQ(r.Sh("gzip -t " + name + ".gz").status, 0) << name;
            ASSERT_EQ(r.Sh("zcat " + name + ".gz > " + name + ".text").status, 0);
            name += ".text";
        }
        const std::string text = r.Read(name);
        const size_t note = text.rfind("\n@nx@ 3 ");
        EXPECT_NE(note, std::string::npos) << name << " ends without its closing note";
        if (note != std::string::npos) {
            EXPECT_EQ(text.find("\n@nx@ 3 "), note) << name << " holds a closing note with text after it";
            const size_t marker = text.find('\n', note + 1);
            EXPECT_EQ(text.find('\n', marker + 1) + 1, text.size()) << name << ": text after its closing note";
        }
        files += " " + Quote(r.Path(name));
    }
    EXPECT_EQ(r.Read("journal").find("\n@nx@ 3 "), std::string::npos) << "the live journal holds a closing note";
    Ran rj = fromJournals.Q9("-jr" + files);
    EXPECT_EQ(rj.status, 0) << rj.out;
    EXPECT_EQ(Rows(fromJournals, "jnl.dump"), live);
}

void Seed(const JRoot &r) {
    r.SetCounter("journal", "7");
    r.PutRevs({"//depot/a/one", "//depot/a/two", "//depot/b/three"});
}

// Every step of the files the checkpoint writes and the table write or
// sync after it, and every twentieth tick besides (the tables' own steps).
void SweepCuts(const char *flags, bool gz) {
    Cut whole;
    {
        JRoot r;
        Seed(r);
        whole = CheckpointCutAt(r, flags, 0);
        ASSERT_EQ(whole.status, 0);
        ASSERT_GT(whole.fileTicks.size(), 5u);
    }
    fprintf(stderr, "ticks %lld files %zu\n", (long long)whole.ticks, whole.fileTicks.size());
    if (getenv("TICKS_ONLY")) return;
    std::vector<int64_t> cuts;
    for (int64_t t : whole.fileTicks) cuts.insert(cuts.end(), {t, t + 1});
    for (int64_t t = 1; t <= whole.ticks + 1; t += 20) cuts.push_back(t);
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    for (int64_t cut : cuts)
        for (bool namesKept : {false, true}) {
            JRoot r;
            Seed(r);
            CheckpointCutAt(r, flags, cut, namesKept);
            CheckAfterCut(r, gz, cut, namesKept);
            if (::testing::Test::HasFailure()) return;
        }
}

}   // namespace

TEST(CheckpointPowerLoss, CutAtEachStepKeepsCounterCheckpointAndChain) { SweepCuts("", false); }

TEST(CheckpointPowerLoss, CutAtEachStepOfACompressedRotation) { SweepCuts("z", true); }
