// Counters, keys and the replica state file.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>

#include <chrono>
#include <memory>

#include <sys/wait.h>
#include <unistd.h>

#include "db/env.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/msgdm.h"
#include "kit/errortext.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/dm/dm_helper.h"

namespace {

// Reads the counter as text. The key argument picks the table: 0 for db.counters, 1 for
// db.nameval. A missing name reads as "0" without an error, so a "0" from here does not prove that
// a row exists.
std::string Counter(Dm &dm, const char *name, int key = 0) {
    Error e;
    StrBuf v;
    dm.GetCounter(StrRef(name), v, key, &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    return v.Text();
}

}   // namespace

TEST(Counters, ReadingMissingAndConfigurationCounters) {
    DmFixture f;
    Dm &dm = *f.dm;
    EXPECT_EQ(Counter(dm, "nothing"), "0");
    // "monitor" is a configuration variable, so reading it as a counter goes to the configuration:
    // first the default "0", then the "2" set for "any".
    EXPECT_EQ(Counter(dm, "monitor"), "0");
    Error e;
    dm.SetConfig(StrRef("any"), StrRef("monitor"), StrRef("2"), nullptr, 0, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(Counter(dm, "monitor"), "2");
    // A key of that name is an ordinary row of db.nameval.
    EXPECT_EQ(Counter(dm, "monitor", 1), "0");

    // Setting a configuration counter sets the variable for "any".
    dm.SetCounter(StrRef("security"), StrRef("3"), nullptr, 0, 1, 0, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    StrBuf v;
    // The return of 1 shows that SetCounter made a row for "any" and that the "3" is not a
    // default.
    EXPECT_EQ(dm.GetConfig(StrRef("any"), StrRef("security"), v, 0, &e), 1);
    EXPECT_STREQ(v.Text(), "3");
    dm.DelCounter(StrRef("security"), 1, 0, 0, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    // Deleting the counter removed the configuration row, so the lookup is back to 0 for "not
    // stored".
    EXPECT_EQ(dm.GetConfig(StrRef("any"), StrRef("security"), v, 0, &e), 0);

    // Names are stored with blanks as "_".
    dm.SetCounter(StrRef("my counter"), StrRef("x y"), nullptr, 0, 0, 0, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(Counter(dm, "my_counter"), "x y");
    // The integer read gives 0 for the text "x y", so a caller cannot tell such a counter from one
    // that is missing or zero.
    EXPECT_EQ(dm.GetCounterInt(StrRef("my counter"), 0, &e), 0);
}

// The cases also fix the order of the checks. "change" set to "abc" without force is refused as
// non-numeric, not as dangerous, so the number is looked at first. 2147483648 is one above the
// largest 32-bit int and is refused as negative, while 2147483647 passes. With key 1 the name
// "change" has no rules, and neither has an ordinary counter such as "mine".
TEST(Counters, ProtectionRules) {
    struct Case {
        const char *name, *value;
        int force, key;
        const ErrorId *fail;
    } cases[] = {
        // clang-format off
        {"change", "5", 0, 0, &MsgDm::DangerousCounter},
        {"change", "5", 1, 0, nullptr},
        {"change", "-1", 1, 0, &MsgDm::NegativeCounter},
        {"change", "2147483648", 1, 0, &MsgDm::NegativeCounter},
        {"change", "2147483647", 1, 0, nullptr},
        {"change", "abc", 1, 0, &MsgDm::NonNumericCounter},
        {"change", "abc", 0, 0, &MsgDm::NonNumericCounter},
        {"journal", "+7", 0, 0, &MsgDm::DangerousCounter},
        {"maxCommitChange", "3", 0, 0, &MsgDm::DangerousCounter},
        {"minClientMessage", "please upgrade", 0, 0, &MsgDm::DangerousCounter},
        {"minClientMessage", "please upgrade", 1, 0, nullptr},
        {"monitor", "1", 0, 0, &MsgDm::DangerousCounter},
        {"change", "anything", 0, 1, nullptr},
        {"mine", "any text", 0, 0, nullptr},
        {"mine", "-4", 0, 0, nullptr},
        // clang-format on
    };
    for (const Case &c : cases) {
        // A new root for each case: a value stored by one row would otherwise spoil the "still 0"
        // check of a later one.
        DmFixture f;
        Error e;
        f.dm->SetCounter(StrRef(c.name), StrRef(c.value), nullptr, 0, c.force, c.key, &e);
        std::string label = std::string(c.name) + "=" + c.value;
        if (c.fail) {
            EXPECT_TRUE(e.CheckId(*c.fail)) << label << ": " << ErrorText(e);
            if (strcmp(c.name, "minClientMessage") && strcmp(c.name, "monitor")) {
                // A refused set must leave nothing stored, so the counter still reads as missing.
                EXPECT_EQ(Counter(*f.dm, c.name, c.key), "0") << label;
            }
        } else {
            EXPECT_FALSE(e.Test()) << label << ": " << ErrorText(e);
            if (strcmp(c.name, "minClientMessage")) { EXPECT_EQ(Counter(*f.dm, c.name, c.key), c.value) << label; }
        }
    }
    // The loop compares ids; this part pins the three texts, each with the counter's name filled
    // in.
    DmFixture f;
    Error e;
    f.dm->SetCounter(StrRef("change"), StrRef("5"), nullptr, 0, 0, 0, &e);
    EXPECT_EQ(ErrorText(e), "Too dangerous to touch counter 'change'.");
    e.Clear();
    f.dm->SetCounter(StrRef("change"), StrRef("-1"), nullptr, 0, 1, 0, &e);
    EXPECT_EQ(ErrorText(e), "Negative value not allowed for counter 'change'.");
    e.Clear();
    f.dm->SetCounter(StrRef("change"), StrRef("abc"), nullptr, 0, 1, 0, &e);
    EXPECT_EQ(ErrorText(e), "Non-numeric value not allowed for counter 'change'.");
}

TEST(Counters, DeleteAndCompare) {
    DmFixture f;
    Dm &dm = *f.dm;
    Error e;
    // The last two flags turn the call into one on keys, and the message then says "key" where the
    // next call says "counter".
    dm.DelCounter(StrRef("gone"), 0, 1, 1, &e);
    EXPECT_EQ(ErrorText(e), "No such key 'gone'.");
    e.Clear();
    dm.DelCounter(StrRef("gone"), 0, 0, 0, &e);
    EXPECT_EQ(ErrorText(e), "No such counter 'gone'.");
    e.Clear();
    // No "change" row exists in this new root, yet the answer is "too dangerous" and not "no such
    // counter": protection is checked before the lookup.
    dm.DelCounter(StrRef("change"), 0, 0, 0, &e);
    EXPECT_EQ(ErrorText(e), "Too dangerous to touch counter 'change'.");
    e.Clear();
    // As a key, "change" has no protection.
    dm.SetCounter(StrRef("change"), StrRef("k"), nullptr, 0, 0, 1, &e);
    // The set and the delete share one Error, so the check below covers both.
    dm.DelCounter(StrRef("change"), 0, 1, 1, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);

    // Compare works as it does for configuration variables: old holds the expected value, "unset"
    // matches a missing row, and a refusal stores nothing.
    StrBuf old("1");
    dm.SetCounter(StrRef("c"), StrRef("2"), &old, 1, 0, 0, &e);
    EXPECT_EQ(ErrorText(e), "New value for c not set. Current value is unset.");
    EXPECT_EQ(Counter(dm, "c"), "0");
    e.Clear();
    old.Set("unset");
    dm.SetCounter(StrRef("c"), StrRef("2"), &old, 1, 0, 0, &e);
    ASSERT_FALSE(e.Test());
    // With compare 0 the buffer is output only: its "x" is not compared but replaced by the
    // previous value "2".
    old.Set("x");
    dm.SetCounter(StrRef("c"), StrRef("3"), &old, 0, 0, 0, &e);
    EXPECT_STREQ(old.Text(), "2");
    EXPECT_EQ(Counter(dm, "c"), "3");
    dm.DelCounter(StrRef("c"), 0, 0, 0, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(Counter(dm, "c"), "0");
}

TEST(Counters, NextCounterSequence) {
    DmFixture f;
    Dm &dm = *f.dm;
    Error e;
    // A missing counter starts from 0, so the first number handed out is 1.
    EXPECT_EQ(dm.NextCounter(StrRef("change"), 0, &e), 1);
    EXPECT_EQ(dm.NextCounter(StrRef("change"), 0, &e), 2);
    // A number handed over by another server.
    EXPECT_EQ(dm.NextCounter(StrRef("change"), 2, &e), 2);
    EXPECT_EQ(Counter(dm, "change"), "2");
    // The counter stands at 2 and is handed 1. This is no mismatch: the call simply takes the next
    // number, 3.
    EXPECT_EQ(dm.NextCounter(StrRef("change"), 1, &e), 3);
    ASSERT_FALSE(e.Test());
    // 9 does not fit a local counter at 3. The call returns 0, which is never a valid number, sets
    // a fatal error and leaves the counter alone, so a failed call uses up no number.
    EXPECT_EQ(dm.NextCounter(StrRef("change"), 9, &e), 0);
    EXPECT_TRUE(e.IsFatal());
    EXPECT_EQ(ErrorText(e), "Sequence error:  local 'change' counter '3' vs remote '9'!");
    EXPECT_EQ(Counter(dm, "change"), "3");
    e.Clear();

    // At the top of the int range the next number would not fit. The call fails with 0 instead of
    // wrapping, and the stored value stays.
    dm.SetCounter(StrRef("change"), StrRef("2147483647"), nullptr, 0, 1, 0, &e);
    EXPECT_EQ(dm.NextCounter(StrRef("change"), 0, &e), 0);
    EXPECT_EQ(ErrorText(e), "Negative value not allowed for counter 'change'.");
    EXPECT_EQ(Counter(dm, "change"), "2147483647");
}

// Two processes each take 1,000 numbers from one counter: every number is
// handed out once.
TEST(Counters, NextCounterAcrossProcesses) {
    // /dev/shm is memory-backed on Linux, so the 2,000 locked updates do not wait for a disk.
    DmTempRoot root("/dev/shm");
    int fds[2][2];
    pid_t pids[2];
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(pipe(fds[i]), 0);
        // The parent has opened no data manager at this point. Each child opens its own below and
        // shares no file handles or lock state with the other, so the file locks alone keep the
        // two apart.
        pids[i] = fork();
        ASSERT_GE(pids[i], 0);
        if (pids[i] == 0) {
            close(fds[i][0]);
            int bad = 0;
            {
                // The inner block destroys the data manager before _exit, which runs no
                // destructors.
                StrBuf state("state");
                Dm dm(GetTableList(), root.dir.c_str(), &state, nullptr);
                for (int n = 0; n < 1000; n++) {
                    Error e;
                    int v = dm.NextCounter(StrRef("change"), 0, &e);
                    if (e.Test() || v <= 0) bad = 1;
                    // An int is far below PIPE_BUF, so each write goes into the pipe whole and the
                    // parent never sees half a number.
                    if (write(fds[i][1], &v, sizeof v) != (ssize_t)sizeof v) bad = 1;
                }
            }
            close(fds[i][1]);
            // A failed gtest check in the child would not reach the parent, so the outcome travels
            // as the exit status. Using _exit also keeps the child from returning into the test
            // runner and running the remaining tests a second time.
            _exit(bad);
        }
        // The parent must close its copy of the write end. While it stays open, the read loop
        // below would never see end of file and would hang.
        close(fds[i][1]);
    }
    std::set<int> seen;
    int total = 0;
    for (int i = 0; i < 2; i++) {
        int v;
        // The pipes are drained one after the other. With a 4-byte int a child writes 4,000 bytes
        // in all, which fits in a default Linux pipe, so the second child need not wait for its
        // reader.
        while (read(fds[i][0], &v, sizeof v) == (ssize_t)sizeof v) {
            seen.insert(v);
            total++;
        }
        close(fds[i][0]);
        int status = 0;
        waitpid(pids[i], &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Taken together, 2,000 numbers read, 2,000 different ones, lowest 1 and highest 2,000 leave
    // room for neither a repeat nor a gap.
    EXPECT_EQ(total, 2000);
    EXPECT_EQ(seen.size(), 2000u);
    EXPECT_EQ(*seen.begin(), 1);
    EXPECT_EQ(*seen.rbegin(), 2000);
}

TEST(Counters, JournalCounterWritesVerifyRecord) {
    DmFixture f;
    Dm &dm = *f.dm;
    std::string jnl = f.Path("journal");
    Error e;
    // Set before the journal is opened, so the 4 can reach the file through the verify record
    // alone.
    dm.SetCounterInt(StrRef("journal"), 4, 1, 0, &e);
    dm.OpenJournal(jnl.c_str(), &e);
    dm.JournalCounter(StrRef("journal"), &e);
    dm.JournalCounter(StrRef("upgrade"), &e);
    // The records must be flushed before the file is read back as text.
    dm.JournalFlush(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    std::string text = DmFileText(jnl);
    EXPECT_NE(text.find("@vv@ 1 @db.counters@ @journal@ @4@"), std::string::npos) << text;
    // "upgrade" was never set; its record is still written, with the value 0.
    EXPECT_NE(text.find("@vv@ 1 @db.counters@ @upgrade@ @0@"), std::string::npos) << text;
    EXPECT_EQ(Counter(dm, "upgrade"), "0");
}

TEST(Counters, MaxCommitChangeAndMasterGeneration) {
    DmFixture f;
    Dm &dm = *f.dm;
    Error e;
    dm.SetCounterInt(StrRef("change"), 41, 1, 0, &e);
    // Starts at -1, so the 41 must have been written by the call.
    int m = -1;
    dm.GetMaxCommitChange(m, &e);
    EXPECT_EQ(m, 41);
    // Stored now: it no longer follows "change".
    dm.SetCounterInt(StrRef("change"), 50, 1, 0, &e);
    dm.GetMaxCommitChange(m, &e);
    EXPECT_EQ(m, 41);
    dm.SetMaxCommitChange(60, &e);
    dm.GetMaxCommitChange(m, &e);
    EXPECT_EQ(m, 60);
    // A submit that finishes after a later one never lowers it.
    dm.SetMaxCommitChange(55, &e);
    dm.GetMaxCommitChange(m, &e);
    EXPECT_EQ(m, 60);
    ASSERT_FALSE(e.Test());
}

// "maxCommitChange" is first stored from "change" under a lock of its
// own: a value another command stores between the first look and that
// lock is kept and returned, not lowered to "change".
TEST(Counters, MaxCommitChangeStoredMeanwhileIsKept) {
    DmFixture f;
    Dm &dm = *f.dm;
    Error e;
    dm.SetCounterInt(StrRef("change"), 41, 1, 0, &e);
    ASSERT_FALSE(e.Test());

    // A second data manager on the same root has its own environment, so the two compete for the
    // table lock as two commands would.
    Dm other(GetTableList(), f.root.dir.c_str(), nullptr, nullptr);
    auto held = std::make_unique<DbLockSet>(other.Env());
    DbTable *t = held->GetDb(TBL_COUNTERS, DbLockSet::WRITE);
    // The write lock is taken before the lookup starts. Taking it inside the thread would let the
    // lookup run first and store 41.
    ASSERT_TRUE(held->Lock(&e, 2));
    // While this lookup waits for its write lock, the holder stores 60.
    std::thread writer([&held, t] {
        // The pause gives the lookup time to reach its wait for the lock. If it comes late it
        // finds the 60 at once, so a slow machine weakens the test but does not make it fail.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        DmrCounter r;
        r.COname = "maxCommitChange";
        r.COvalue = "60";
        // The thread uses its own Error because the main thread is using e in the lookup at the
        // same time.
        Error we;
        t->Put(&r, &we);
        EXPECT_FALSE(we.Test());
        // Destroying the lock set frees the lock, and it must come after the Put. The table
        // pointer came from this set and is not used again.
        held.reset();
    });
    int m = 0;
    dm.GetMaxCommitChange(m, &e);
    writer.join();
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    // 60 is the holder's value. A lookup that trusted its first look would have returned 41 and
    // stored it over the 60.
    EXPECT_EQ(m, 60);
    EXPECT_EQ(Counter(dm, "maxCommitChange"), "60");
}

TEST(StateFile, RoundTripAndShortForms) {
    DmFixture f;
    Dm &dm = *f.dm;
    Error e;
    dm.WriteStateFile(12, 345678, 0, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    // The format is the journal number, a slash, the offset and a newline.
    EXPECT_EQ(DmFileText(f.Path("state")), "12/345678\n");
    int j = 0;
    int64_t off = 0, mt = 0;
    dm.ReadStateFile(j, off, &mt, 0, &e);
    EXPECT_EQ(j, 12);
    EXPECT_EQ(off, 345678);
    EXPECT_GT(mt, 0);
    // The position came from the file, so there is no old "sequence" counter waiting to be
    // removed.
    EXPECT_FALSE(dm.RemoveSequence());

    // Offsets are 64-bit.
    dm.WriteStateFile(3, 6000000000LL, 1, &e);
    EXPECT_EQ(DmFileText(f.Path("statejcopy")), "3/6000000000\n");
    dm.ReadStateFile(j, off, nullptr, 1, &e);
    EXPECT_EQ(j, 3);
    EXPECT_EQ(off, 6000000000LL);
    // Back to flag 0: the main file still holds 12, so the two positions are independent.
    dm.ReadStateFile(j, off, nullptr, 0, &e);
    EXPECT_EQ(j, 12);

    // Without a slash the whole text is the journal number and the offset is 0.
    DmWriteFile(f.Path("state"), "7");
    dm.ReadStateFile(j, off, nullptr, 0, &e);
    EXPECT_EQ(j, 7);
    EXPECT_EQ(off, 0);
    // Reading stops at the end of the first line, so what follows does no harm.
    DmWriteFile(f.Path("state"), "8/99\ngarbage\n");
    dm.ReadStateFile(j, off, nullptr, 0, &e);
    EXPECT_EQ(j, 8);
    EXPECT_EQ(off, 99);
    ASSERT_FALSE(e.Test());
    EXPECT_FALSE(dm.RemoveSequence());
}

// Without a usable file the position comes from the old counters, and the
// first good write removes "sequence".
TEST(StateFile, FallbackToCountersThenSequenceRemoved) {
    // Three kinds of unusable file: none at all, an empty one, and one whose first line is blank.
    // In the last, the "5/6" on the second line must not be picked up.
    for (const char *content : {(const char *)nullptr, "", "\n5/6\n"}) {
        DmFixture f;
        Dm &dm = *f.dm;
        Error e;
        dm.SetCounterInt(StrRef("journal"), 9, 1, 0, &e);
        // Set as text, since 5000000000 does not fit the int of SetCounterInt.
        dm.SetCounter(StrRef("sequence"), StrRef("5000000000"), nullptr, 0, 0, 0, &e);
        ASSERT_FALSE(e.Test());
        if (content) DmWriteFile(f.Path("state"), content);
        int j = 0;
        int64_t off = 0;
        dm.ReadStateFile(j, off, nullptr, 0, &e);
        EXPECT_FALSE(e.Test());
        EXPECT_EQ(j, 9);
        EXPECT_EQ(off, 5000000000LL);
        // Reading just notes that the counter is to go. It is still stored at this point, so the
        // position is not lost if no state file gets written.
        EXPECT_TRUE(dm.RemoveSequence());
        EXPECT_EQ(Counter(dm, "sequence"), "5000000000");

        dm.WriteStateFile(9, 5000000100LL, 0, &e);
        ASSERT_FALSE(e.Test());
        EXPECT_FALSE(dm.RemoveSequence());
        // The file now holds the position, so the counter is gone and reads as missing.
        EXPECT_EQ(Counter(dm, "sequence"), "0");
        dm.ReadStateFile(j, off, nullptr, 0, &e);
        EXPECT_EQ(off, 5000000100LL);
    }
}

TEST(StateFile, FailedWriteReported) {
    DmTempRoot root;
    // The directory "sub" does not exist. The write does not make it, but reports the failure and
    // leaves no file.
    std::string name = root.dir + "/sub/state";
    StrBuf sn(name.c_str());
    Dm dm(GetTableList(), root.dir.c_str(), &sn, nullptr);
    Error e;
    dm.WriteStateFile(1, 2, 0, &e);
    EXPECT_TRUE(e.Test());
    EXPECT_FALSE(DmFileExists(name));
}
