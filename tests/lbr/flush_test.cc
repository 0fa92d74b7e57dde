// Archive check-ins made durable together: a power cut at any flush or
// rename of a batch (or of a lone check-in) leaves every archive readable
// with all it held before, and a batch whose Flush returned keeps every
// new revision whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <barrier>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "kit/errortext.h"
#include "kit/scratch.h"
#include "lbr/lbr.h"
#include "lbr/lbrflush.h"
#include "sys/faultfilesys.h"

namespace {

struct Piece {
    int type;   // 0 RCS, 1 full copy, 3 gzip copy
    std::string name, rev, text;
    bool before;   // checked in durably before the batch
};

std::string Path(const ScratchDir &root, const Piece &p) { return root.Path("depot/" + p.name); }

// Descriptors of files under root the process would pass to a child it
// runs (a trigger): those without close-on-exec.
size_t InheritedUnder(const ScratchDir &root) {
    size_t n = 0;
    const std::string under = std::filesystem::canonical(root.Dir()).string();
    for (const auto &d : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string to = std::filesystem::read_symlink(d.path(), ec).string();
        if (ec || to.compare(0, under.size(), under) != 0) continue;
        const int flags = fcntl(std::stoi(d.path().filename().string()), F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) n++;
    }
    return n;
}

void Put(const ScratchDir &root, const Piece &p, LbrFlushBatch *batch, Error *e) {
    std::unique_ptr<Lbr> l(
        Lbr::Create(p.type, StrRef("//d/f"), StrRef(Path(root, p).c_str()), StrRef(p.rev.c_str()), e));
    ASSERT_TRUE(l);
    l->Open(1, e);
    l->Write(p.text.data(), (int)p.text.size(), e);
    l->Close(e);
    if (e->Test()) return;
    // What a batched check-in keeps until its flush stays out of children.
    EXPECT_EQ(InheritedUnder(root), 0u) << p.name;
    if (batch) l->CheckinInto(batch, e);
    else l->Checkin(e);
    EXPECT_EQ(InheritedUnder(root), 0u) << p.name;
}

// The revision's text, or "<none>" when it cannot be read.
std::string Get(const ScratchDir &root, const Piece &p) {
    Error e;
    std::unique_ptr<Lbr> l(
        Lbr::Create(p.type, StrRef("//d/f"), StrRef(Path(root, p).c_str()), StrRef(p.rev.c_str()), &e));
    if (!l || !l->Open(0, &e)) return "<none>";
    std::string out;
    char buf[4096];
    int n;
    while ((n = l->Read(buf, sizeof buf, &e)) > 0) out.append(buf, (size_t)n);
    l->Close(&e);
    return e.Test() ? "<none>" : out;
}

enum Cut { AtSync, AtRename };

// One run with the cut at the n-th flush or rename; false once n is past
// every one of them (the run then saw no fault).
bool RunCut(const std::vector<Piece> &pieces, bool batched, Cut cut, int n, bool early = false) {
    ScratchDir root("lbrflush");
    for (const Piece &p : pieces) {
        if (!p.before) continue;
        Error e;
        Put(root, p, nullptr, &e);
        EXPECT_FALSE(e.Test()) << p.name;
    }
    FaultPlan plan;
    plan.namesNeedSync = true;
    (cut == AtSync ? plan.failFsyncAt : plan.failRenameAt) = n;
    FaultFileSys::Install(&plan);
    bool ok = true;
    std::vector<bool> acked(pieces.size(), false);
    {
        auto batch = std::make_unique<LbrFlushBatch>();
        if (early) batch->SyncEarly(0);
        for (size_t i = 0; i < pieces.size(); i++) {
            const Piece &p = pieces[i];
            if (p.before) continue;
            Error e;
            Put(root, p, batched ? batch.get() : nullptr, &e);
            // A lone check-in is acknowledged when it returns.
            if (e.Test()) ok = false;
            else acked[i] = !batched;
        }
        if (batched) {
            Error e;
            batch->Flush(&e);
            if (e.Test()) {
                ok = false;
                Error again;
                batch->Flush(&again);
                EXPECT_TRUE(again.Test()) << "a failed batch must stay failed";
            }
        }
        plan.Crash();
        FaultFileSys::Install(nullptr);
        const bool hit = (cut == AtSync ? plan.fsyncs : plan.renames).load() >= n;
        std::string where = (cut == AtSync ? "flush " : "rename ") + std::to_string(n);
        for (size_t i = 0; i < pieces.size(); i++) {
            const Piece &p = pieces[i];
            std::string got = Get(root, p);
            const bool must = p.before || acked[i] || (ok && batched);
            if (must || got != "<none>") {
                EXPECT_EQ(got, p.text) << p.name << " " << p.rev << (must ? " lost" : " torn") << " at " << where;
            }
        }
        if (!hit) { EXPECT_TRUE(ok) << where; }
        batch.reset();
        return hit;
    }
}

std::vector<Piece> Pieces(int extra, bool fullCopies = false) {
    std::vector<Piece> v = {
        {0, "old", "1.1", "first\n", true},
        {0, "old", "1.2", "first\nsecond @ sign\n", false},
        {0, "new", "1.1", "fresh\n", false},
        {3, "bin", "1.1", std::string(5000, 'b'), true},
        {3, "bin", "1.2", std::string(7000, 'c'), false},
    };
    for (int i = 0; i < extra; i++)
        v.push_back({i % 2 ? 3 : 0, "dir" + std::to_string(i % 3) + "/more" + std::to_string(i), "1.1",
                     "more " + std::to_string(i) + "\n", false});
    // A cache's fills: every kind it keeps, new files in new directories.
    if (fullCopies)
        for (int i = 0; i < 4; i++)
            v.push_back({1, "full" + std::to_string(i % 2) + "/f" + std::to_string(i), "1." + std::to_string(i + 1),
                         std::string(3000 + (size_t)i, (char)('p' + i)), i == 0});
    // The same archive twice in one batch: the second waits for the first.
    v.push_back({0, "old", "1.3", "first\nsecond @ sign\nthird\n", false});
    return v;
}

TEST(LbrFlush, PowerCutAtEveryFlushAndRenameLosesNoAcknowledgedRevision) {
    struct Case {
        const char *what;
        int extra;
        bool batched, fullCopies, early;
    } cases[] = {
        {"a few files, flushed one by one", 0, true, false, false},
        {"many files, each flushed, flushes issued together", 8, true, false, false},
        {"check-ins without a batch", 2, false, false, false},
        {"a proxy's fills of every kind it keeps", 4, true, true, false},
        {"a proxy's fills, each flushed as it joins", 4, true, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Piece> pieces = Pieces(c.extra, c.fullCopies);
        for (Cut cut : {AtSync, AtRename}) {
            int n = 1;
            while (RunCut(pieces, c.batched, cut, n, c.early)) n++;
            EXPECT_GT(n, 2);
        }
    }
}

TEST(LbrFlush, NothingWaitingInAnUnflushedBatchSurvivesACrash) {
    std::vector<Piece> pieces = Pieces(0);
    ScratchDir root("lbrflush");
    for (const Piece &p : pieces) {
        Error e;
        if (p.before) Put(root, p, nullptr, &e);
        ASSERT_FALSE(e.Test());
    }
    FaultPlan plan;
    plan.namesNeedSync = true;
    FaultFileSys::Install(&plan);
    auto batch = std::make_unique<LbrFlushBatch>();
    // Different archives only: a second write of one flushes the first.
    for (const Piece &p : pieces) {
        Error e;
        if (!p.before && p.rev != "1.3") Put(root, p, batch.get(), &e);
        ASSERT_FALSE(e.Test()) << p.name;
        if (!p.before && p.rev != "1.3") { EXPECT_EQ(Get(root, p), "<none>") << p.name << " visible before the flush"; }
    }
    plan.Crash();
    FaultFileSys::Install(nullptr);
    for (const Piece &p : pieces) {
        if (p.before) { EXPECT_EQ(Get(root, p), p.text) << p.name; }
    }
    Error e;
    batch->Flush(&e);
    EXPECT_FALSE(e.Test());
}

// A copy's writer whose open fails once, as it does when a replica's
// failed fetch removed the empty directory the writer had just made, makes
// the directory again and writes the revision.
TEST(LbrFlush, CopyWriterMakesItsDirectoryAgainWhenItsOpenFails) {
    for (int type : {1, 3}) {
        ScratchDir root("lbrflush");
        FaultPlan plan;
        plan.failOpenAt = 1;
        plan.otherErrno = 2;   // ENOENT
        FaultFileSys::Install(&plan);
        const Piece p{type, "gone", "1.1", "text\n", false};
        Error e;
        Put(root, p, nullptr, &e);
        FaultFileSys::Install(nullptr);
        EXPECT_FALSE(e.Test()) << type << ": " << ErrorText(e);
        EXPECT_GE(plan.opens.load(), 2) << type;
        EXPECT_EQ(Get(root, p), p.text) << type;
    }
}

// A batch that syncs early flushes each new file of the size it was given
// or more as it joins, before Flush is called; Flush then flushes the
// small ones and the directory, no file twice, and the files take their
// names.
TEST(LbrFlush, EarlyBatchFlushesEachLargeFileAsItJoins) {
    ScratchDir root("lbrflush");
    // The directory is there already: a new one is flushed as it is made.
    Error se;
    Put(root, {0, "seed", "1.1", "seed\n", true}, nullptr, &se);
    ASSERT_FALSE(se.Test());
    FaultPlan plan;
    FaultFileSys::Install(&plan);
    std::vector<Piece> pieces;
    for (int i = 0; i < 4; i++)
        pieces.push_back({0, "f" + std::to_string(i), "1.1", std::string(i % 2 ? 3000 : 100, 'x') + "\n", false});
    {
        LbrFlushBatch batch;
        batch.SyncEarly(2000);
        for (const Piece &p : pieces) {
            Error e;
            Put(root, p, &batch, &e);
            ASSERT_FALSE(e.Test()) << p.name;
        }
        for (int i = 0; i < 1000 && plan.fsyncs.load() < 2; i++) usleep(10000);
        usleep(20000);
        EXPECT_EQ(plan.fsyncs.load(), 2);
        for (const Piece &p : pieces) { EXPECT_EQ(Get(root, p), "<none>") << p.name << " visible before the flush"; }
        Error e;
        batch.Flush(&e);
        EXPECT_FALSE(e.Test());
        EXPECT_EQ(plan.fsyncs.load(), 5);
    }
    FaultFileSys::Install(nullptr);
    for (const Piece &p : pieces) EXPECT_EQ(Get(root, p), p.text) << p.name;
}

// The descriptors a batch holds (the replaced archives' writer locks) are
// all given back by its Flush, more of them than it closes at once: the
// process holds no more than before, and each archive takes a new
// revision straight after.
TEST(LbrFlush, FlushGivesBackEveryArchiveItHeld) {
    ScratchDir root("lbrflush");
    auto openFds = [] {
        size_t n = 0;
        for (const auto &d : std::filesystem::directory_iterator("/proc/self/fd")) n += d.is_symlink() ? 1 : 0;
        return n;
    };
    const size_t files = LbrFlushBatch::Threads * 3 + 1;
    auto piece = [](size_t i, const char *rev) {
        return Piece{0, "d" + std::to_string(i % 4) + "/f" + std::to_string(i), rev, std::string(rev) + " text\n",
                     false};
    };
    for (size_t i = 0; i < files; i++) {
        Error e;
        Put(root, piece(i, "1.1"), nullptr, &e);
        ASSERT_FALSE(e.Test()) << i;
    }
    const size_t before = openFds();
    {
        LbrFlushBatch batch;
        for (size_t i = 0; i < files; i++) {
            Error e;
            Put(root, piece(i, "1.2"), &batch, &e);
            ASSERT_FALSE(e.Test()) << i;
        }
        EXPECT_GE(openFds(), before + files) << "each waiting archive keeps its lock";
        Error e;
        batch.Flush(&e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(openFds(), before);
    }
    LbrFlushBatch again;
    for (size_t i = 0; i < files; i++) {
        Error e;
        Put(root, piece(i, "1.3"), &again, &e);
        ASSERT_FALSE(e.Test()) << i;
    }
    Error e;
    again.Flush(&e);
    ASSERT_FALSE(e.Test());
    for (size_t i = 0; i < files; i++)
        for (const char *rev : {"1.1", "1.2", "1.3"}) EXPECT_EQ(Get(root, piece(i, rev)), piece(i, rev).text);
}

// The kernel's count of opens of a directory's temporary files ("tmp."),
// successful ones only.
class TempOpens {
public:
    explicit TempOpens(const std::string &dir) : fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        // Closes too: two opens in a row with nothing between would be
        // reported as one.
        if (fd >= 0) inotify_add_watch(fd, dir.c_str(), IN_OPEN | IN_CLOSE);
    }
    ~TempOpens() {
        if (fd >= 0) close(fd);
    }
    bool Ok() const { return fd >= 0; }
    int Take() {
        int n = 0;
        alignas(inotify_event) char buf[16384];
        ssize_t got;
        while ((got = read(fd, buf, sizeof buf)) > 0) {
            for (char *p = buf; p < buf + got;) {
                auto *ev = reinterpret_cast<inotify_event *>(p);
                if ((ev->mask & IN_OPEN) && ev->len && std::string(ev->name).rfind("tmp.", 0) == 0) n++;
                p += sizeof(inotify_event) + ev->len;
            }
        }
        return n;
    }

private:
    int fd;
};

// A new file checked into a batch is opened once, to be written, before
// the batch's flush: its write-back starts on the writer's own descriptor
// (the flush opens it once more to make it durable). Each kind the proxy's
// cache keeps: a new RCS archive (written through as it arrives), a
// revision added to one, and full and compressed copies.
TEST(LbrFlush, NewFileIsOpenedOnlyToBeWrittenBeforeTheFlush) {
    const struct {
        Piece piece;
        const char *dir;   // where its temporary file goes
    } cases[] = {
        {{0, "fresh", "1.1", "new archive\n", false}, "depot"},
        {{0, "grown", "1.2", "grown\nagain\n", false}, "depot"},
        {{1, "full", "1.1", std::string(3000, 'f'), false}, "depot/full,d"},
        {{3, "zip", "1.1", std::string(5000, 'z'), false}, "depot/zip,d"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.piece.name);
        ScratchDir root("lbrflush");
        std::filesystem::create_directories(root.Path(c.dir));
        if (c.piece.rev != "1.1") {
            Error e;
            Put(root, Piece{c.piece.type, c.piece.name, "1.1", "first\n", true}, nullptr, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        }
        TempOpens opens(root.Path(c.dir));
        ASSERT_TRUE(opens.Ok());
        LbrFlushBatch batch;
        Error e;
        Put(root, c.piece, &batch, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(opens.Take(), 1);
        batch.Flush(&e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(opens.Take(), 1);
        EXPECT_EQ(Get(root, c.piece), c.piece.text);
    }
}

// Two batches adding new archives to the same two directories in opposite
// order: each holds one directory's lock when it wants the other's, and
// neither may wait while holding it.
TEST(LbrFlush, TwoBatchesNeverWaitOnEachOther) {
    ScratchDir root("lbrflush");
    std::barrier both(2);
    auto writer = [&](const char *first, const char *second, const char *tag) {
        LbrFlushBatch batch;
        Error e;
        Put(root, {0, std::string(first) + "/" + tag + "1", "1.1", "one\n", false}, &batch, &e);
        both.arrive_and_wait();   // each holds its first directory now
        Put(root, {0, std::string(second) + "/" + tag + "2", "1.1", "two\n", false}, &batch, &e);
        if (!e.Test()) batch.Flush(&e);
        return !e.Test();
    };
    std::filesystem::create_directories(root.Path("depot/x"));
    std::filesystem::create_directories(root.Path("depot/y"));
    auto a = std::async(std::launch::async, writer, "x", "y", "a");
    auto b = std::async(std::launch::async, writer, "y", "x", "b");
    for (auto *f : {&a, &b}) {
        if (f->wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the two batches wait on each other";
            std::_Exit(1);
        }
        EXPECT_TRUE(f->get());
    }
    for (const char *name : {"x/a1", "y/a2", "y/b1", "x/b2"})
        EXPECT_NE(Get(root, {0, name, "1.1", "", false}), "<none>") << name;
}

}   // namespace
