// What a serving connection keeps of the last RCS archive it read
// (LbrRcsKeptReads), over real archives in a temporary folder with GNU co
// as the oracle: requests for an archive's revisions in the transfer
// table's order (1.1, 1.10, 1.100 ...) walk its history once, not once a
// request; an archive changed between two requests is read again; texts
// past the bound are not kept.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kit/allocations.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "lbr/lbrrcs.h"
#include "lbr/lbrrcsreads.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

constexpr int Revisions = 300;

// Each revision changes two lines, one of them long: the archive is past
// the size read whole, and so mapped.
std::string Text(int r, const char *how = "value ") {
    std::string t;
    for (int i = 0; i < 20; i++)
        t += i == 10   ? how + std::to_string(r) + " end\n"
             : i == 11 ? "padding " + std::to_string(r) + " " + std::string(200, '.') + "\n"
                       : "line " + std::to_string(i) + " as it was\n";
    return t;
}

void CheckIn(const std::string &path, int r, const std::string &text, Error *e) {
    LbrRcs l(StrRef(path.c_str()), StrRef(("1." + std::to_string(r)).c_str()));
    l.NoStream();
    l.SetModTime(1700000000 + r);
    l.Open(1, e);
    l.Write(text.data(), (int)text.size(), e);
    l.Close(e);
    l.Checkin(e);
}

// Revision numbers as the transfer table orders them.
std::vector<std::string> KeyOrder(int revisions) {
    std::vector<std::string> revs;
    for (int r = 1; r <= revisions; r++) revs.push_back("1." + std::to_string(r));
    std::sort(revs.begin(), revs.end());
    return revs;
}

struct Count {
    int applied = 0, parsed = 0;
    static void Line(void *self, const StrPtr &line) {
        if (!strncmp(line.Text(), "applying edit for ", 18)) static_cast<Count *>(self)->applied++;
        if (strstr(line.Text(), "*** - revision logs - ***")) static_cast<Count *>(self)->parsed++;
    }
};

// Whether this process holds the file open or mapped.
bool Held(const std::string &path) {
    char real[PATH_MAX];
    if (!realpath(path.c_str(), real)) return false;
    const std::string name(real);
    if (ReadFileBytes("/proc/self/maps").find(name) != std::string::npos) return true;
    for (int fd = 0; fd < 1024; fd++) {
        char link[PATH_MAX];
        const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
        if (n > 0 && std::string(link, (size_t)n) == name) return true;
    }
    return false;
}

struct KeptReadsTest : ::testing::Test {
    ScratchDir d{"q9kept"};
    std::string f = d.Path("many");

    void SetUp() override {
        Error e;
        for (int r = 1; r <= Revisions; r++) CheckIn(f, r, Text(r), &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    std::string Co(const std::string &rev) { return ShellOutput("co -q -p" + rev + " '" + f + ",v' 2>&1"); }

    // One request: each revision read in turn through kept, as the
    // serving connection reads its rows. The texts read, by row.
    // allocations: those of the rows' reads are added there (the handles
    // made and the texts kept by the test not counted).
    // appliedAt: the deltas applied by the time each row was read.
    std::vector<std::string> Request(LbrRcsKeptReads &kept, const std::vector<std::string> &revs, Count *count,
                                     long *allocations = nullptr, std::vector<int> *appliedAt = nullptr) {
        Q9DebugConfig out;
        out.SetOutput(&Count::Line, count);
        out.Install();
        EXPECT_TRUE(Tunables::SetValue(DT_RCS, StrRef("2")));
        std::vector<StrBuf> wanted;
        for (const std::string &r : revs) wanted.emplace_back(StrRef(r.c_str()));
        std::vector<std::string> texts;
        for (size_t n = 0; n < revs.size(); n++) {
            LbrRcs l(StrRef(f.c_str()), StrRef(revs[n].c_str()));
            const std::vector<StrBuf> rest(wanted.begin() + (long)n, wanted.end());
            Error e;
            std::string t;
            t.reserve(4096);
            {
                kit::AllocationCount counted;
                kept.Use(&l, rest);
                if (l.Open(0, &e)) {
                    char buf[97];
                    for (int k; (k = l.Read(buf, (int)sizeof buf, &e)) > 0;) t.append(buf, (size_t)k);
                    l.Close(&e);
                }
                if (allocations) *allocations += counted.Count();
            }
            texts.push_back(e.Test() ? "<" + ErrorText(e) + ">" : t);
            if (appliedAt) appliedAt->push_back(count->applied);
        }
        kept.EndRequest();
        EXPECT_TRUE(Tunables::SetValue(DT_RCS, StrRef("0")));
        return texts;
    }
};

// Six requests of 50 rows in the table's order: one parse and one walk
// (each delta applied once), where each request walked the whole history
// again (about 1,800 deltas); every text is co's, and the archive is let
// go between requests (it stayed mapped before). The rows of the later
// requests, served from what was kept, allocate nothing on their way to
// the reader: the archive is named once a request, where each row made
// its name again (one allocation a row before, 250 in all).
TEST_F(KeptReadsTest, RequestsInTheTablesOrderWalkTheHistoryOnce) {
    const std::vector<std::string> order = KeyOrder(Revisions);
    LbrRcsKeptReads kept;
    Count count;
    long allocations = 0;
    for (size_t at = 0; at < order.size(); at += 50) {
        const std::vector<std::string> revs(order.begin() + (long)at, order.begin() + (long)(at + 50));
        const std::vector<std::string> got = Request(kept, revs, &count, at ? &allocations : nullptr);
        for (size_t n = 0; n < revs.size(); n++) ASSERT_EQ(got[n], Text(atoi(revs[n].c_str() + 2))) << revs[n];
        // Between requests the archive is neither open nor mapped: one
        // deleted or replaced meanwhile would hold its space.
        EXPECT_FALSE(Held(f + ",v")) << "after the request at " << at;
    }
    EXPECT_EQ(count.parsed, 1);
    EXPECT_EQ(count.applied, Revisions - 1);
    // What is left is the archive mapped again once a request.
    if (kit::AllocationCount::Available()) { EXPECT_LE(allocations, 4 * 5); }

    // Another connection's reads keep their own: it reads the archive again.
    LbrRcsKeptReads other;
    Count again;
    EXPECT_EQ(Request(other, {"1.2"}, &again)[0], Text(2));
    EXPECT_EQ(again.parsed, 1);
}

// The archive changed between two requests: read again, never answered
// from what was kept of it before.
TEST_F(KeptReadsTest, AnArchiveChangedBetweenRequestsIsReadAgain) {
    struct Case {
        const char *name;
        const char *change;
    } cases[] = {
        {"unchanged", ""},
        {"a new revision checked in", "new"},
        {"a revision checked in again", "again"},
        {"replaced by another file of the same size", "replaced"},
        {"written over in place, same size, its time put back", "in place"},
    };
    const std::vector<std::string> first = {"1.1", "1.10", "1.100", "1.150", "1.299"};
    const std::vector<std::string> second = {"1.149", "1.150", "1.151", "1.2", "1.300"};
    const std::string archive = f + ",v", pristine = d.Path("pristine,v");
    ASSERT_EQ(RunShell("cp -p '" + archive + "' '" + pristine + "'"), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(
            RunShell("cp -p '" + pristine + "' '" + archive + ".new' && mv '" + archive + ".new' '" + archive + "'"),
            0);
        LbrRcsKeptReads kept;
        Count before, after;
        const std::vector<std::string> got = Request(kept, first, &before);
        for (size_t n = 0; n < first.size(); n++) ASSERT_EQ(got[n], Co(first[n])) << first[n];
        const std::string change = c.change;
        Error e;
        struct stat was;
        ASSERT_EQ(stat(archive.c_str(), &was), 0);
        if (change == "new") {
            CheckIn(f, Revisions + 1, Text(Revisions + 1), &e);
        } else if (change == "again") {
            CheckIn(f, 150, Text(150, "changed "), &e);
        } else if (change == "replaced" || change == "in place") {
            // 1.150 one byte shorter and 1.149 one longer: the same size,
            // the texts after them at other places.
            const std::string bytes = ReadFileBytes(archive);
            std::string edited = bytes;
            for (const auto &[from, to] : {std::pair<std::string, std::string>{"value 150 end", "value 150 en"},
                                           {"value 149 end", "value 149 endd"}}) {
                const size_t at = edited.find(from);
                ASSERT_NE(at, std::string::npos) << from;
                edited.replace(at, from.size(), to);
            }
            ASSERT_EQ(edited.size(), bytes.size());
            if (change == "replaced") {
                WriteFileBytes(archive + ".new", edited);
                ASSERT_EQ(rename((archive + ".new").c_str(), archive.c_str()), 0);
            } else {
                // The change time must move on: it alone tells this copy.
                for (struct stat probe = was;
                     probe.st_ctim.tv_sec == was.st_ctim.tv_sec && probe.st_ctim.tv_nsec == was.st_ctim.tv_nsec;) {
                    usleep(1000);
                    WriteFileBytes(d.Path("probe"), "x");
                    ASSERT_EQ(stat(d.Path("probe").c_str(), &probe), 0);
                }
                WriteFileBytes(archive, edited);
                const struct timespec times[2] = {was.st_atim, was.st_mtim};
                ASSERT_EQ(utimensat(AT_FDCWD, archive.c_str(), times, 0), 0);
            }
        }
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        std::vector<std::string> asked = second;
        if (change == "new") asked.push_back("1.301");
        const std::vector<std::string> now = Request(kept, asked, &after);
        for (size_t n = 0; n < asked.size(); n++) ASSERT_EQ(now[n], Co(asked[n])) << asked[n];
        EXPECT_EQ(after.parsed, change.empty() ? 0 : 1);
        if (change == "again") { EXPECT_EQ(now[1], Text(150, "changed ")); }
        if (change == "replaced" || change == "in place") { EXPECT_NE(now[1], Text(150)); }
    }
}

// Past the bound the revisions a walk passes are no longer kept, and
// what is too large for it serves its own request only: the next walks
// again.
TEST_F(KeptReadsTest, TextsPastTheBoundAreNotKept) {
    LbrRcsKeptReads small(32 << 10);
    Count first, head, deep;
    EXPECT_EQ(Request(small, {"1.1"}, &first)[0], Text(1));
    EXPECT_EQ(first.applied, Revisions - 1);
    // The walk passed the head first: kept. Near the bottom: not.
    EXPECT_EQ(Request(small, {"1.300"}, &head)[0], Text(300));
    EXPECT_EQ(head.parsed, 0);
    EXPECT_EQ(Request(small, {"1.2"}, &deep)[0], Text(2));
    EXPECT_EQ(deep.parsed, 1);

    LbrRcsKeptReads tiny(1);
    Count a, b;
    EXPECT_EQ(Request(tiny, {"1.300", "1.299"}, &a), (std::vector<std::string>{Text(300), Text(299)}));
    EXPECT_EQ(Request(tiny, {"1.299"}, &b)[0], Text(299));
    EXPECT_EQ(a.parsed, 1);
    EXPECT_EQ(b.parsed, 1);
}

// What a request's reads add to the kept texts (the places of the lines
// of a text read in pieces) counts against the bound too: an archive
// whose head has 50,000 lines is kept after its walk (a few pieces), but
// not once reading an older revision noted where each of those lines
// starts (some 200 KB).
TEST_F(KeptReadsTest, TextsThatReadsGrewPastTheBoundAreNotKept) {
    f = d.Path("wide");
    auto wide = [](int r) {
        std::string t;
        for (int i = 0; i < 50000; i++) t += i == 25000 ? "changed in " + std::to_string(r) + "\n" : "line\n";
        return t;
    };
    Error e;
    for (int r = 1; r <= 2; r++) CheckIn(f, r, wide(r), &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    LbrRcsKeptReads kept(64 << 10);
    Count first, again;
    EXPECT_EQ(Request(kept, {"1.1"}, &first)[0], wide(1));
    EXPECT_EQ(first.parsed, 1);
    EXPECT_EQ(Request(kept, {"1.1"}, &again)[0], wide(1));
    EXPECT_EQ(again.parsed, 1);
}

}   // namespace

namespace {

// A request that lists an archive's revisions as the walk from the head
// meets them (newest first) has each text read as soon as the walk
// reaches it, not once it reached the oldest; any other order reads the
// same texts. GNU co is the oracle for each row, also where the master
// lacks the revision or a delta mid-walk is damaged (co fails there, and
// so does that row alone).
TEST_F(KeptReadsTest, EachTextIsReadAsTheWalkReachesIt) {
    auto newestFirst = [](int from, int to) {
        std::vector<std::string> revs;
        for (int r = from; r >= to; r--) revs.push_back("1." + std::to_string(r));
        return revs;
    };
    std::vector<std::string> shuffled = newestFirst(Revisions, 1);
    for (size_t i = 0; i + 7 < shuffled.size(); i += 7) std::swap(shuffled[i], shuffled[i + 7]);
    std::vector<std::string> lacking = newestFirst(Revisions, 200);
    lacking.insert(lacking.begin() + 50, "2.1");
    lacking.insert(lacking.begin() + 60, "1.250.1.1");
    lacking.insert(lacking.begin() + 70, "1.250.2");
    struct Case {
        const char *name;
        std::vector<std::string> revs;
        bool damaged;   // 1.150's delta made no delta
        bool lazy;      // each row read after as many deltas as rows before it
    } cases[] = {
        {"newest first", newestFirst(Revisions, 1), false, true},
        {"the table's order", KeyOrder(Revisions), false, false},
        {"newest first with swaps", shuffled, false, false},
        {"revisions the archive lacks among them", lacking, false, false},
        {"a damaged delta mid-walk", newestFirst(Revisions, 1), true, false},
    };
    const std::string archive = f + ",v", pristine = d.Path("pristine,v");
    ASSERT_EQ(RunShell("cp -p '" + archive + "' '" + pristine + "'"), 0);
    std::map<std::string, std::string> pristineCo, damagedCo;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = ReadFileBytes(pristine);
        if (c.damaged) {
            const size_t at = bytes.find("\n1.150\nlog\n");
            ASSERT_NE(at, std::string::npos);
            const size_t text = bytes.find("\ntext\n@", at);
            ASSERT_NE(text, std::string::npos);
            ASSERT_TRUE(bytes[text + 7] == 'd' || bytes[text + 7] == 'a');
            bytes[text + 7] = 'x';
        }
        WriteFileBytes(archive + ".new", bytes);
        ASSERT_EQ(rename((archive + ".new").c_str(), archive.c_str()), 0);

        LbrRcsKeptReads kept;
        Count count;
        std::vector<int> appliedAt;
        const std::vector<std::string> got = Request(kept, c.revs, &count, nullptr, &appliedAt);
        // One walk whatever the order: each delta applied at most once.
        EXPECT_EQ(count.parsed, 1);
        EXPECT_LE(count.applied, Revisions - 1);
        int failed = 0;
        std::map<std::string, std::string> &oracle = c.damaged ? damagedCo : pristineCo;
        for (size_t n = 0; n < c.revs.size(); n++) {
            const std::string &rev = c.revs[n];
            if (!oracle.count(rev)) {
                const bool reads = RunShell("co -q -p" + rev + " '" + archive + "' >/dev/null 2>&1") == 0;
                oracle[rev] = reads ? Co(rev) : "<failed>";
            }
            if (oracle[rev] != "<failed>") {
                EXPECT_EQ(got[n], oracle[rev]) << rev;
            } else {
                EXPECT_EQ(got[n].substr(0, 1), "<") << rev;
                failed++;
            }
        }
        // Row n read once n deltas were applied, not all of them.
        std::vector<int> stepwise(c.revs.size());
        for (size_t n = 0; n < stepwise.size(); n++) stepwise[n] = (int)n;
        if (c.lazy) { EXPECT_EQ(appliedAt, stepwise); }
        if (c.damaged) { EXPECT_EQ(failed, 150); }
        if (c.revs == lacking) { EXPECT_EQ(failed, 3); }
        // The rows read before the walk came to the damage had theirs
        // first: no row waited on the walk past it.
        if (c.damaged) {
            EXPECT_EQ(std::vector<int>(appliedAt.begin(), appliedAt.begin() + 150),
                      std::vector<int>(stepwise.begin(), stepwise.begin() + 150));
        }
    }
}

}   // namespace
