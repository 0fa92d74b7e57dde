// The end of a live journal after a torn write: a write that fails part-way
// leaves no part of its block, and a journal torn at rest is cut back to
// its last whole block before anything is appended, the cut bytes kept
// beside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "db/journalfile.h"
#include "db/journaltail.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "sys/faultfilesys.h"

namespace {

std::string Mx(int pid) { return "@mx@ " + std::to_string(pid) + " 1700000000 \n"; }
std::string Ex(int pid) { return "@ex@ " + std::to_string(pid) + " 1700000000 \n"; }
std::string Pv(const std::string &key) { return "@pv@ 1 @db.other@ @" + key + "@ @v@ \n"; }

std::string Slurp(const std::string &path) {
    std::string s;
    return ReadFileBytes(path, &s) ? s : "<missing>";
}

}   // namespace

// Each journal text, what stays of it and what is cut off and kept.
TEST(JournalTail, TornEndsAreCutBackToTheLastWholeBlock) {
    const std::string a = Pv("a") + Ex(10), b = Pv("b") + Mx(11), c = Pv("c") + Ex(12);
    const std::string multi = "@pv@ 1 @db.other@ @line one\nline two@ @v@ \n";
    struct Case {
        const char *what;
        std::string text;
        std::string kept;   // the journal after the cut
        bool damaged;
    } cases[] = {
        // clang-format off
        {"whole", a + b + c, a + b + c, false},
        {"empty", "", "", false},
        {"record cut short", a + c.substr(0, 12), a, false},
        {"marker cut short", a + c.substr(0, c.size() - 10), a, false},
        {"records no marker ends", a + b + Pv("c"), a + b, false},
        {"string cut after its newline", a + multi.substr(0, 30), a, false},
        {"whole record with a newline, no marker", a + multi, a, false},
        {"no markers at all", Pv("a") + Pv("b").substr(0, 9), Pv("a") + Pv("b").substr(0, 9), false},
        {"damage inside, whole blocks after it", a + "@pv@ 1 @db.other@ @x" + "\n" + c + Pv("d"),
         a + "@pv@ 1 @db.other@ @x" + "\n" + c + Pv("d"), true},
        // clang-format on
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        ScratchDir d("q9tail");
        std::string path = d.Path("journal");
        d.Write("journal", k.text);
        Error report, e;
        int64_t cut = DbJournalCutTornTail(StrRef(path.c_str()), &report, &e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(Slurp(path), k.kept);
        EXPECT_EQ(cut, (int64_t)(k.text.size() - k.kept.size()));
        if (cut) {
            EXPECT_TRUE(report.CheckId(MsgJournalTail::Cut)) << ErrorText(report);
            EXPECT_EQ(Slurp(path + ".torn"), k.text.substr(k.kept.size()));
        } else {
            EXPECT_FALSE(PathExists(d.Path("journal.torn")));
            EXPECT_EQ(report.CheckId(MsgJournalTail::Damaged), k.damaged) << ErrorText(report);
        }
    }
}

// A second tear keeps its bytes in a name of its own, and the report says
// where the cut began.
TEST(JournalTail, EachCutKeepsItsOwnFile) {
    ScratchDir d("q9tail");
    std::string path = d.Path("journal");
    const std::string a = Pv("a") + Ex(10);
    d.Write("journal", a + "@pv@ 1 @db.oth");
    Error report, e;
    DbJournalCutTornTail(StrRef(path.c_str()), &report, &e);
    EXPECT_EQ(ErrorText(report), "Journal " + path + " ended in a partial block: 14 byte(s) from line 3 (offset " +
                                     std::to_string(a.size()) + ") cut off and kept in " + path + ".torn.");
    d.Write("journal", a + a + "@pv@ 2");
    Error again;
    DbJournalCutTornTail(StrRef(path.c_str()), &again, &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(Slurp(path), a + a);
    EXPECT_EQ(Slurp(path + ".torn"), "@pv@ 1 @db.oth");
    EXPECT_EQ(Slurp(path + ".torn.1"), "@pv@ 2");
}

// A journal write that fails part-way (no space): the file still ends in
// the last whole block, this writer appends nothing more, and one opened
// anew appends right after it; every record then reads back.
TEST(JournalTail, FailedWriteLeavesTheJournalWhole) {
    ScratchDir d("q9tail");
    StrBuf path(d.Path("journal").c_str());
    FaultPlan plan;
    FaultFileSys::Install(&plan);
    DbJournalNote note;
    note.type = 10;
    note.time = 1700000000;
    Error e;
    DbJournalFile j(DbJournalFile::Append);
    j.SetName(path);
    j.Open(1, &e);
    note.s[0].Set("first");
    j.WriteNote(note, &e);
    j.Flush(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    std::string first = Slurp(path.Text());

    plan.tearWriteAt = plan.writes.load() + 1;
    note.s[0].Set("torn");
    j.WriteNote(note, &e);
    j.Flush(&e);
    EXPECT_NE(ErrorText(e).find("No space left on device"), std::string::npos) << ErrorText(e);
    EXPECT_EQ(Slurp(path.Text()), first);
    Error more;
    note.s[0].Set("after");
    j.WriteNote(note, &more);
    j.Flush(&more);
    EXPECT_TRUE(more.Test());
    EXPECT_EQ(Slurp(path.Text()), first);

    DbJournalFile again(DbJournalFile::Append);
    again.SetName(path);
    Error ae;
    again.Open(1, &ae);
    note.s[0].Set("next");
    again.WriteNote(note, &ae);
    again.Flush(&ae);
    again.Close(&ae);
    j.Close(&more);
    FaultFileSys::Install(nullptr);
    ASSERT_FALSE(ae.Test()) << ErrorText(ae);

    DbJournalFile in(DbJournalFile::Text);
    in.SetName(path);
    Error re;
    in.Open(0, &re);
    std::string notes;
    int op;
    while (in.ReadOp(op, &re)) {
        if (op == JNL_NX) {
            DbJournalNote n;
            ASSERT_TRUE(in.ReadNote(n, &re) && in.EndRead(&re)) << ErrorText(re);
            notes += std::string(n.s[0].Text()) + ",";
        } else {
            DbJournalMarker m;
            ASSERT_TRUE(in.ReadMarker(m, &re) && in.EndRead(&re)) << ErrorText(re);
        }
    }
    EXPECT_FALSE(re.Test()) << ErrorText(re);
    EXPECT_EQ(notes, "first,next,");
}

namespace {

std::atomic<int> interrupts{0};
void CountInterrupt(int) { interrupts++; }

}   // namespace

// A read of the journal's lone records interrupted by a signal (a pipe
// here, whose reads block, so that signals land inside one) goes on
// reading: every block is told, and the read is not taken for a failure.
// The old loop gave up at the first interrupted read.
TEST(JournalTail, LoneRecordsAreReadOnAcrossInterruptedReads) {
    ScratchDir d("q9tail");
    const std::string path = d.Path("journal");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    struct sigaction sa = {}, was = {};
    sa.sa_handler = CountInterrupt;   // no SA_RESTART: the read fails with EINTR
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &was), 0);
    std::vector<std::string> told;
    std::atomic<bool> first{false}, done{false};
    bool whole = false;
    std::thread reader([&] {
        whole = DbJournalEachLoneRecord(StrRef(path.c_str()), [&](const StrBuf &line) {
            told.emplace_back(line.Text(), (size_t)line.Length());
            first = true;
        });
        done = true;
    });
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string a = Pv("a") + Ex(10), b = Pv("b") + Ex(11);
    ASSERT_EQ(write(fd, a.data(), a.size()), (ssize_t)a.size());
    while (!first) sched_yield();
    // The reader waits in its next read for the rest.
    for (int i = interrupts; !done && interrupts < i + 50;) {
        pthread_kill(reader.native_handle(), SIGUSR1);
        sched_yield();
    }
    // A reader that gave up has closed the pipe: the write fails then.
    void (*pipe)(int) = signal(SIGPIPE, SIG_IGN);
    const ssize_t rest = write(fd, b.data(), b.size());
    close(fd);
    reader.join();
    signal(SIGPIPE, pipe);
    sigaction(SIGUSR1, &was, nullptr);
    EXPECT_EQ(rest, (ssize_t)b.size());
    EXPECT_TRUE(whole);
    EXPECT_EQ(told, (std::vector<std::string>{Pv("a"), Pv("b")}));
}
