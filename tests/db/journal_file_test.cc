// Journal files: gzip output read by gzip itself, appends from several
// processes, line reading, byte ranges, standard output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "db/dbrecord.h"
#include "db/journalfile.h"
#include "db/journalsync.h"
#include "db/journaltail.h"
#include "db/journaltx.h"
#include "kit/scratch.h"
#include "record_kinds_helper.h"
#include "sys/filesys.h"

using namespace testkind;

namespace {

struct TempDir : ScratchDir {
    TempDir() : ScratchDir("q9jnl") {}
    StrBuf File(const char *n) const { return StrBuf(Path(n).c_str()); }
};

std::string Shell(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof(b), p)) > 0) out.append(b, n);
    pclose(p);
    return out;
}

std::string Slurp(const StrBuf &path) {
    FILE *f = fopen(path.Text(), "rb");
    std::string out;
    if (!f) return out;
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof(b), f)) > 0) out.append(b, n);
    fclose(f);
    return out;
}

struct Collect final : DbJournalDigest {
    std::string text;
    void Update(const char *p, int n) override { text.append(p, (size_t)n); }
};

DbRecord Layout() {
    DbRecord r;
    r.PlaceField(Text(), "TTname");
    r.PlaceField(Int(), "TTnum");
    return r;
}

void WriteRows(DbJournal &j, const DbRecord &r, int n, const char *name, Error *e) {
    void *row = r.NewRecord();
    for (int i = 0; i < n; ++i) {
        S(row, r.Field(0).offset) = name;
        I(row, r.Field(1).offset) = i;
        j.WriteRecord(StrRef("db.test"), r, JNL_PV, row, e);
    }
    r.FreeRecord(row);
}

// Reads every record; table records counted, markers checked.
int CountRecords(DbJournalBuf &j, const DbRecord &r, Error *e) {
    void *row = r.NewRecord();
    int op, n = 0, version;
    StrBuf table;
    DbJournalMarker m;
    while (j.ReadOp(op, e)) {
        if (op == JNL_MX || op == JNL_EX) {
            if (!j.ReadMarker(m, e)) break;
        } else {
            if (!j.ReadTable(version, table, e) || !j.ReadFields(r, row, e)) break;
            ++n;
        }
        if (!j.EndRead(e)) break;
    }
    r.FreeRecord(row);
    return n;
}

}   // namespace

TEST(JournalFile, GzipJournalReadsBackWithGzip) {
    TempDir d;
    StrBuf path = d.File("journal.gz");
    DbRecord r = Layout();
    Collect seen;
    Error e;
    {
        DbJournalFile j(DbJournalFile::Gzip);
        j.SetName(path);
        j.SetDigest(&seen);
        j.SetBufSize(1024);
        j.Open(1, &e);
        ASSERT_FALSE(e.Test());
        WriteRows(j, r, 300, "text with @ and\nnewline", &e);
        j.Close(&e);
        ASSERT_FALSE(e.Test());
    }
    EXPECT_EQ(Shell("gzip -t '" + std::string(path.Text()) + "' && echo ok"), "ok\n");
    EXPECT_EQ(Shell("gzip -dc '" + std::string(path.Text()) + "'"), seen.text);
    EXPECT_NE(seen.text.find("@mx@ "), std::string::npos);

    DbJournalFile in(DbJournalFile::Gzip);
    in.SetName(path);
    in.Open(0, &e);
    EXPECT_EQ(CountRecords(in, r, &e), 300);
    EXPECT_FALSE(e.Test());
}

TEST(JournalFile, AppendsFromTwoProcessesStayWholeBlocks) {
    TempDir d;
    StrBuf path = d.File("journal");
    DbRecord r = Layout();
    pid_t kids[2];
    for (int k = 0; k < 2; ++k) {
        kids[k] = fork();
        if (kids[k] == 0) {
            Error e;
            DbJournalFile j(DbJournalFile::Append);
            j.SetName(path);
            j.SetBufSize(1024);
            j.Open(1, &e);
            for (int t = 0; t < 20 && !e.Test(); ++t) {
                WriteRows(j, r, 40, k ? "second" : "first", &e);
                j.Flush(&e);
            }
            j.Close(&e);
            _exit(e.Test() ? 1 : 0);
        }
    }
    for (pid_t k : kids) {
        int st;
        waitpid(k, &st, 0);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    Error e;
    DbJournalFile in(DbJournalFile::Text);
    in.SetName(path);
    in.Open(0, &e);
    EXPECT_EQ(CountRecords(in, r, &e), 2 * 20 * 40);
    EXPECT_FALSE(e.Test());

    // The tracker sees 40 transactions, each closed by its last "ex".
    std::string text = Slurp(path);
    JournalTxTracker t;
    int ends = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        size_t len = (nl == std::string::npos ? text.size() : nl + 1) - at;
        const char *end;
        if (t.Scan(text.data() + at, (int)len, &end)) ++ends;
        at += len;
    }
    // How often both writers are between transactions at once depends on the
    // scheduling; at least the last end closes everything.
    EXPECT_GE(ends, 1);
    EXPECT_EQ(t.OpenCount(), 0);
    EXPECT_TRUE(t.AtRecordStart());

    in.Rewind(&e);
    EXPECT_EQ(CountRecords(in, r, &e), 1600);
    DbJournalFile sz(DbJournalFile::Append);
    sz.SetName(path);
    EXPECT_EQ(sz.Size(&e), (int64_t)text.size());
}

// A forked process shares its parent's descriptor, and so the append
// lock that keeps a torn write's cut to its own bytes: it takes no block
// through a journal its parent opened (nor the parent's blocks still
// buffered, which would go in twice), and appends through one of its own.
// The parent's journal goes on. Before, the child's flush put the
// parent's buffered rows in the file, and the parent's own flush put them
// in again.
TEST(JournalFile, AForkedProcessAppendsOnlyThroughAJournalOfItsOwn) {
    TempDir d;
    const StrBuf path = d.File("journal");
    const DbRecord r = Layout();
    Error e;
    DbJournalFile parent(DbJournalFile::Append);
    parent.SetName(path);
    parent.SetBufSize(1 << 16);
    parent.Open(1, &e);
    WriteRows(parent, r, 30, "buffered", &e);
    ASSERT_FALSE(e.Test());
    ASSERT_EQ(Slurp(path), "");
    const pid_t kid = fork();
    if (kid == 0) {
        Error ie;
        WriteRows(parent, r, 10, "inherited", &ie);
        parent.Flush(&ie);
        Error oe;
        DbJournalFile own(DbJournalFile::Append);
        own.SetName(path);
        own.Open(1, &oe);
        WriteRows(own, r, 20, "own", &oe);
        own.Flush(&oe);
        own.Close(&oe);
        _exit((ie.CheckId(MsgJournal::Inherited) ? 0 : 1) | (oe.Test() ? 2 : 0));
    }
    int st = 0;
    ASSERT_EQ(waitpid(kid, &st, 0), kid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "1: the inherited journal took the block; 2: the child's own failed";
    WriteRows(parent, r, 5, "after", &e);
    parent.Flush(&e);
    parent.Close(&e);
    EXPECT_FALSE(e.Test());
    const std::string text = Slurp(path);
    const auto count = [&](const std::string &what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
        return n;
    };
    EXPECT_EQ(count("@buffered@"), 30u) << text;
    EXPECT_EQ(count("@inherited@"), 0u);
    EXPECT_EQ(count("@own@"), 20u);
    EXPECT_EQ(count("@after@"), 5u);
    DbJournalFile in(DbJournalFile::Text);
    in.SetName(path);
    in.Open(0, &e);
    EXPECT_EQ(CountRecords(in, r, &e), 55);
    EXPECT_FALSE(e.Test());
}

// Writers in four processes and two threads each, every one with its own
// journal object on one file, each syncing after every block: no block is
// lost, nobody hangs, and the group commit counted every call once.
TEST(JournalFile, ConcurrentWritersSyncThroughTheGroupCommit) {
    TempDir d;
    StrBuf path = d.File("journal");
    DbRecord r = Layout();
    DbJournalSync *group = DbJournalSync::Attach(path);   // the one the writers find by the directory
    ASSERT_NE(group, nullptr);
    DbJournalSync::Stats before = group->GetStats();
    const int procs = 4, threads = 2, blocks = 25;
    pid_t kids[procs];
    for (int k = 0; k < procs; ++k) {
        kids[k] = fork();
        if (kids[k] == 0) {
            std::atomic<int> failed{0};
            std::vector<std::thread> ts;
            for (int t = 0; t < threads; ++t)
                ts.emplace_back([&] {
                    Error e;
                    DbJournalFile j(DbJournalFile::Append);
                    j.SetName(path);
                    j.Open(1, &e);
                    for (int b = 0; b < blocks && !e.Test(); ++b) {
                        WriteRows(j, r, 3, "row", &e);
                        j.Flush(&e);
                        j.Sync(&e);
                    }
                    j.Close(&e);
                    if (e.Test()) failed++;
                });
            for (auto &t : ts) t.join();
            _exit(failed ? 1 : 0);
        }
    }
    for (pid_t k : kids) {
        int st;
        waitpid(k, &st, 0);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    Error e;
    DbJournalFile in(DbJournalFile::Text);
    in.SetName(path);
    in.Open(0, &e);
    EXPECT_EQ(CountRecords(in, r, &e), procs * threads * blocks * 3);
    EXPECT_FALSE(e.Test());
    DbJournalSync::Stats after = group->GetStats();
    uint64_t calls = after.calls - before.calls;
    EXPECT_EQ(calls, (uint64_t)(procs * threads * blocks));
    EXPECT_LE(after.fsyncs - before.fsyncs + after.shared - before.shared, calls);
    DbJournalSync::Detach(group);
}

// A writer's sync names its file by the descriptor's identity, noted once
// per descriptor: after the journal is renamed away (a rotation) and the
// next append made a new file there, the sync is the new file's, also when
// two renames gave the descriptor its old number back. The renamed file
// keeps the durable end of its own last sync.
TEST(JournalFile, ASyncAfterTheJournalWasRenamedAwayIsTheNewFiles) {
    for (int renames : {1, 2}) {
        SCOPED_TRACE(renames);
        TempDir d;
        StrBuf path = d.File("journal");
        DbRecord r = Layout();
        Error e;
        DbJournalFile j(DbJournalFile::Append);
        j.SetName(path);
        j.Open(1, &e);
        WriteRows(j, r, 3, "old", &e);
        j.Flush(&e);
        j.Sync(&e);
        ASSERT_FALSE(e.Test());
        const int64_t oldSize = (int64_t)Slurp(path).size();
        for (int n = 0; n < renames; n++) {
            std::string to = std::string(path.Text()) + "." + std::to_string(n);
            ASSERT_EQ(rename(path.Text(), to.c_str()), 0);
            WriteRows(j, r, 5 + n, "new", &e);
            j.Flush(&e);
        }
        j.Sync(&e);
        ASSERT_FALSE(e.Test());
        const int64_t newSize = (int64_t)Slurp(path).size();
        ASSERT_GT(newSize, oldSize);

        DbJournalSync *group = DbJournalSync::Attach(path);
        ASSERT_NE(group, nullptr);
        auto durable = [&](const std::string &name, bool &tracked) {
            std::unique_ptr<FileSys> f(FileSys::Create(FST_TEXT));
            f->Set(StrRef(name.c_str()));
            Error oe;
            f->Open(FOM_READ, &oe);
            EXPECT_FALSE(oe.Test()) << name;
            int64_t end = -2;
            bool stopped = true, syncing = true;
            tracked = false;
            EXPECT_TRUE(group->DurableEnd(f.get(), end, stopped, syncing, &tracked));
            EXPECT_FALSE(stopped);
            EXPECT_FALSE(syncing);
            return end;
        };
        bool tracked = false;
        EXPECT_EQ(durable(path.Text(), tracked), newSize);
        EXPECT_TRUE(tracked);
        EXPECT_EQ(durable(std::string(path.Text()) + ".0", tracked), oldSize);
        EXPECT_TRUE(tracked);
        DbJournalSync::Detach(group);
        j.Close(&e);
        EXPECT_FALSE(e.Test());
    }
}

// Whoever renames the live journal away or another file over it, the
// next append goes to the file the name gives, and nothing of it to a file
// the name no longer gives: a rotation under the appenders' lock, a rewrite
// renamed over it, an operator's rename by hand, a process of another user
// (which cannot open this user's shared sync state), a process of an older
// build come after the journal opened. A renamer that died holding the
// lock leaves the file as it was.
TEST(JournalFile, AnAppendAfterAnotherProcessRenamedTheJournalGoesWhereTheNameIs) {
    enum Renamer {
        UntoldUnderLock,
        RewriteOver,
        ByHand,
        OtherUsersRewrite,
        DiedBeforeRename,
        OlderBuildHeld,
        OlderBuildCame
    };
    struct Case {
        const char *name;
        Renamer renamer;
    } cases[] = {
        {"a rename under the lock, untold (as an older build rotates)", UntoldUnderLock},
        {"a rewrite renamed over it", RewriteOver},
        {"a rename by hand", ByHand},
        {"another user's rewrite renamed over it", OtherUsersRewrite},
        {"locked, then died before any rename", DiedBeforeRename},
        {"an older build's rename, its object held before the open", OlderBuildHeld},
        {"an older build's rename, its process come after the open", OlderBuildCame},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.renamer == OtherUsersRewrite && geteuid() != 0) {
            std::printf("another user's rewrite: skipped, needs root to take another user\n");
            continue;
        }
        TempDir d;
        StrBuf path = d.File("journal");
        const std::string rotated = d.Path("journal.1");
        // The older build's object: its name without the layout's 3, held
        // by a live process.
        std::string olderName;
        pid_t holder = -1;
        auto holdOlder = [&] {
            struct stat st;
            ASSERT_EQ(stat(d.Dir().c_str(), &st), 0);
            char n[64];
            snprintf(n, sizeof(n), "/q9-jsync-%llx-%llx", (unsigned long long)st.st_dev, (unsigned long long)st.st_ino);
            olderName = n;
            int ready[2];
            ASSERT_EQ(pipe(ready), 0);
            holder = fork();
            ASSERT_GE(holder, 0);
            if (holder == 0) {
                int fd = shm_open(olderName.c_str(), O_RDWR | O_CREAT, 0600);
                if (fd < 0 || flock(fd, LOCK_SH) < 0) _exit(1);
                (void)!write(ready[1], "x", 1);
                for (;;) pause();
            }
            close(ready[1]);
            char x;
            ASSERT_EQ(read(ready[0], &x, 1), 1);
            close(ready[0]);
        };
        if (c.renamer == OlderBuildHeld) holdOlder();
        // The other user's process starts before this one opens the
        // journal: it shares nothing of this process's state.
        int go[2] = {-1, -1};
        pid_t other = -1;
        if (c.renamer == OtherUsersRewrite) {
            ASSERT_EQ(chmod(d.Dir().c_str(), 0777), 0);
            ASSERT_EQ(pipe(go), 0);
            other = fork();
            ASSERT_GE(other, 0);
            if (other == 0) {
                close(go[1]);
                char x;
                if (setgid(65534) != 0 || setuid(65534) != 0 || read(go[0], &x, 1) != 1) _exit(1);
                // A scratch root under a directory only its owner enters.
                if (access(d.Dir().c_str(), W_OK | X_OK) != 0) _exit(3);
                Error re;
                _exit(DbJournalReplaceStart(path, 0, StrRef(""), &re) && !re.Test() ? 0 : 2);
            }
            close(go[0]);
        }
        DbRecord r = Layout();
        Error e;
        DbJournalFile j(DbJournalFile::Append);
        j.SetName(path);
        j.Open(1, &e);
        // Two flushes: the second appends with the path already looked at.
        WriteRows(j, r, 2, "old", &e);
        j.Flush(&e);
        WriteRows(j, r, 1, "old", &e);
        j.Flush(&e);
        ASSERT_FALSE(e.Test());
        const std::string before = Slurp(path);
        if (c.renamer == OlderBuildCame) holdOlder();

        if (c.renamer == ByHand) {
            ASSERT_EQ(rename(path.Text(), rotated.c_str()), 0);
        } else if (c.renamer == OtherUsersRewrite) {
            ASSERT_EQ(write(go[1], "x", 1), 1);
            close(go[1]);
            int status = 0;
            ASSERT_EQ(waitpid(other, &status, 0), other);
            if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
                std::printf("another user's rewrite: skipped, the scratch root is closed to another user\n");
                continue;
            }
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        } else {
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                if (c.renamer == RewriteOver) {
                    // A rewrite that keeps every row, in a file of its own.
                    Error re;
                    _exit(DbJournalReplaceStart(path, 0, StrRef(""), &re) && !re.Test() ? 0 : 2);
                }
                int fd = open(path.Text(), O_RDONLY | O_CLOEXEC);
                if (fd < 0 || flock(fd, LOCK_EX) < 0) _exit(1);
                if (c.renamer != DiedBeforeRename && rename(path.Text(), rotated.c_str()) != 0) _exit(1);
                _exit(0);
            }
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        WriteRows(j, r, 4, "new", &e);
        j.Flush(&e);
        j.Sync(&e);
        EXPECT_FALSE(e.Test());
        j.Close(&e);
        if (holder > 0) {
            kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
            shm_unlink(olderName.c_str());
        }

        const std::string now = Slurp(path);
        const size_t newAt = now.find("@new@");
        if (newAt == std::string::npos) {
            ADD_FAILURE() << "the append went to a file the name no longer gives:\n" << now;
            continue;
        }
        const bool kept = c.renamer == RewriteOver || c.renamer == OtherUsersRewrite || c.renamer == DiedBeforeRename;
        if (kept) {
            EXPECT_EQ(now.substr(0, before.size()), before);
        } else {
            EXPECT_EQ(Slurp(StrBuf(rotated.c_str())), before) << "the renamed journal took the append";
            EXPECT_EQ(now.find("@old@"), std::string::npos) << now;
        }
        DbJournalFile in(DbJournalFile::Text);
        in.SetName(path);
        in.Open(0, &e);
        EXPECT_EQ(CountRecords(in, r, &e), kept ? 7 : 4);
        EXPECT_FALSE(e.Test());
    }
}

// A line far longer than the read size comes out whole, and is searched
// for its newline once rather than once per read (which made a line of a
// few megabytes take minutes).
TEST(JournalFile, LineReadingLongLines) {
    TempDir d;
    StrBuf path = d.File("long");
    DbRecord r = Layout();
    Error e;
    std::string big(6 << 20, 'x');
    big[3 << 20] = '\n';
    {
        DbJournalFile j(DbJournalFile::Text);
        j.SetName(path);
        j.SetMarkers(false);
        j.Open(1, &e);
        WriteRows(j, r, 2, big.c_str(), &e);
        WriteRows(j, r, 50, "short", &e);
        j.Close(&e);
    }
    ASSERT_FALSE(e.Test());
    DbJournalFile in(DbJournalFile::Text);
    in.SetName(path);
    in.SetLineReading(true);
    in.SetReadSize(64);
    in.Open(0, &e);
    void *row = r.NewRecord();
    int op, version, got = 0;
    StrBuf table;
    while (in.ReadOp(op, &e) && in.ReadTable(version, table, &e) && in.ReadFields(r, row, &e) && in.EndRead(&e)) {
        const StrBuf &name = S(row, r.Field(0).offset);
        if (got < 2) EXPECT_TRUE(name == StrRef(big.data(), (int)big.size())) << got;
        else EXPECT_TRUE(name == "short") << got;
        ++got;
    }
    r.FreeRecord(row);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(got, 52);
}

TEST(JournalFile, LineReadingAndByteRanges) {
    TempDir d;
    StrBuf path = d.File("ckp");
    DbRecord r = Layout();
    Error e;
    {
        DbJournalFile j(DbJournalFile::Text);
        j.SetName(path);
        j.SetMarkers(false);
        j.Open(1, &e);
        WriteRows(j, r, 10, "multi\nline", &e);
        j.Close(&e);
    }
    std::string text = Slurp(path);
    ASSERT_EQ(text.size(), (size_t)10 * strlen("@pv@ 0 @db.test@ @multi\nline@ 0 \n"));

    struct Lines : DbJournalFile {
        int fills = 0;
        Lines() : DbJournalFile(Text) {}
        int FillBuffer(StrBuf &b, Error *e) override {
            int n = DbJournalFile::FillBuffer(b, e);
            if (n) {
                ++fills;
                EXPECT_EQ(b.Text()[b.Length() - 1], '\n');
            }
            return n;
        }
    } lines;
    lines.SetName(path);
    lines.SetLineReading(true);
    lines.Open(0, &e);
    EXPECT_EQ(CountRecords(lines, r, &e), 10);
    EXPECT_EQ(lines.fills, 20);

    // Records 3 to 5 by their byte range.
    size_t recLen = text.size() / 10;
    DbJournalFileLimited lim;
    lim.SetName(path);
    lim.SetRange((int64_t)(3 * recLen), (int64_t)(6 * recLen));
    lim.SetReadSize(7);
    lim.Open(0, &e);
    void *row = r.NewRecord();
    int op, version, got = 0;
    StrBuf table;
    while (lim.ReadOp(op, &e) && lim.ReadTable(version, table, &e) && lim.ReadFields(r, row, &e) && lim.EndRead(&e)) {
        EXPECT_EQ(I(row, r.Field(1).offset), 3 + got);
        ++got;
    }
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(got, 3);
    EXPECT_EQ(lim.Position(), (int64_t)(6 * recLen));
    EXPECT_EQ(lim.FileSize(&e), (int64_t)text.size());
    r.FreeRecord(row);
}

TEST(JournalFile, DashIsStandardOutputAndMissingFilesFail) {
    TempDir d;
    StrBuf out = d.File("stdout");
    fflush(stdout);
    pid_t k = fork();
    if (k == 0) {
        FILE *f = freopen(out.Text(), "w", stdout);
        (void)f;
        Error e;
        DbJournalFile j(DbJournalFile::Text);
        j.SetName(StrRef("-"));
        j.Open(1, &e);
        DbRecord r = Layout();
        WriteRows(j, r, 2, "x", &e);
        j.Close(&e);
        _exit(e.Test() ? 1 : 0);
    }
    int st;
    waitpid(k, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    std::string text = Slurp(out);
    EXPECT_EQ(text.substr(0, 48), "@pv@ 0 @db.test@ @x@ 0 \n@pv@ 0 @db.test@ @x@ 1 \n");
    EXPECT_NE(text.find("@ex@ "), std::string::npos);

    Error e;
    DbJournalFile missing(DbJournalFile::Text);
    missing.SetName(d.File("none/journal"));
    missing.Open(0, &e);
    EXPECT_TRUE(e.Test());
    Error we;
    missing.Flush(&we);   // nothing buffered: nothing to fail
    EXPECT_FALSE(we.Test());
    DbRecord r = Layout();
    WriteRows(missing, r, 1, "x", &we);
    missing.Flush(&we);
    EXPECT_TRUE(we.CheckId(MsgJournal::UpdateFailed));
    EXPECT_TRUE(we.IsFatal());
}
