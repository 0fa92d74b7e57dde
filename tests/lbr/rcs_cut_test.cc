// An RCS archive that another process cuts short in place while it is
// read: each read of it fails with the cut and lives on, hands out no
// zero read in its place, and no check-in publishes a copy made of it.
// GNU co tells what the archive held before the cut.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kit/errortext.h"
#include "kit/scratch.h"
#include "lbr/lbrrcs.h"
#include "lbr/lbrrcsreads.h"
#include "lbr/rcsdump.h"
#include "support/debug.h"
#include "support/tunables.h"
#include "sys/fileio.h"

namespace {

constexpr int Lines = 20000;

// Revision r (1 to 3) of a text long enough to be mapped; each changes a
// few lines spread over it, so that the older ones take lines from the
// deltas at the archive's end as well as from the head's text.
std::string Text(int r) {
    std::string t;
    for (int i = 0; i < Lines; i++) {
        if (i % 5000 == 17) t += "rev " + std::to_string(r) + " at " + std::to_string(i) + "\n";
        else t += "line " + std::to_string(i) + "\n";
    }
    return t;
}

std::set<std::string> Names(const std::string &dir) {
    std::set<std::string> out;
    DIR *d = opendir(dir.c_str());
    while (dirent *ent = d ? readdir(d) : nullptr)
        if (std::string(ent->d_name) != "." && std::string(ent->d_name) != "..") out.insert(ent->d_name);
    if (d) closedir(d);
    return out;
}

// A handle whose first read is followed by the cut: the text is then
// read on from the archive as the cut left it.
class CutAfterFirstRead : public LbrRcs {
public:
    CutAfterFirstRead(const std::string &base, const char *number, std::function<void()> c)
        : LbrRcs(StrRef(base.c_str()), StrRef(number)), cut(std::move(c)) {}
    int Read(char *buffer, int size, Error *e) override {
        const int n = LbrRcs::Read(buffer, size, e);
        if (cut) std::exchange(cut, nullptr)();
        return n;
    }

private:
    std::function<void()> cut;
};

class RcsCut : public ::testing::Test {
protected:
    void SetUp() override {
        base = d.Path("arch/f");
        ASSERT_EQ(mkdir(d.Path("arch").c_str(), 0777), 0);
        for (int r = 1; r <= 3; r++) {
            LbrRcs l(StrRef(base.c_str()), StrRef(("1." + std::to_string(r)).c_str()));
            Error e;
            const std::string t = Text(r);
            l.Open(1, &e);
            l.Write(t.data(), (int)t.size(), &e);
            l.Close(&e);
            l.Checkin(&e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        }
        archive = base + ",v";
        whole = ReadFileBytes(archive);
        const int64_t page = sysconf(_SC_PAGESIZE);
        const int64_t last = ((int64_t)whole.size() - 1) / page * page;
        ASSERT_GT((int64_t)whole.size() - last, 2) << "the archive ends just past a page";
        // To nothing, past its first pages, inside its last page (which
        // then reads as zeros past the new end without a fault).
        cuts = {{"to nothing", 0},
                {"past its first pages", 3 * page + 123},
                {"inside its last page", last + ((int64_t)whole.size() - last) / 2}};
        want = "File " + archive + " was cut short while it was read.";
        // What the archive held, by GNU co.
        WriteFileBytes(d.Path("orig,v"), whole);
        ASSERT_EQ(RunShell("co -q -p1.1 '" + d.Path("orig,v") + "'", &text), 0);
        ASSERT_EQ(text, Text(1));
    }

    std::function<void()> Cut(int64_t at) {
        return [this, at] {
            if (truncate(archive.c_str(), at) != 0) _exit(Other);
        };
    }

    // Runs f in a child (a fault the read does not take ends only that)
    // and gives its exit code, or -signal.
    int InChild(const std::function<int()> &f) {
        WriteFileBytes(archive, whole);
        unlink(d.Path("out").c_str());
        fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) _exit(f());
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
    }

    // Exit codes: failed with the cut alone, did not fail, failed otherwise.
    static constexpr int Told = 10, Untold = 11, Other = 12;
    int Outcome(const Error &e) const {
        if (!e.Test()) return Untold;
        return ErrorText(e).find(want) != std::string::npos ? Told : Other;
    }

    ScratchDir d;
    std::string base, archive, whole, want, text;
    std::vector<std::pair<const char *, int64_t>> cuts;
};

// A checkout, a digest and rows of kept reads: each fails with the cut,
// and what went out before it is the text's start, no zero in it.
TEST_F(RcsCut, ReadsOfAnArchiveCutWhileReadFailWithTheCut) {
    const std::string out = d.Path("out");
    int64_t cutAt = 0;
    struct Case {
        const char *what;
        std::function<int()> run;
    } cases[] = {
        {"checkout to a file",
         [&] {
             CutAfterFirstRead l(base, "1.1", Cut(cutAt));
             std::unique_ptr<FileSys> f = FileSys::Create(FST_BINARY);
             f->Set(StrRef(out.c_str()));
             Error e;
             Lbr::CopyToFile(&l, f.get(), &e);
             return Outcome(e);
         }},
        {"digest",
         [&] {
             CutAfterFirstRead l(base, "1.1", Cut(cutAt));
             StrBuf hex;
             Error e;
             const int found = Lbr::Digest(&l, &hex, nullptr, nullptr, &e);
             if (found) WriteFileBytes(out, std::string(hex.Text(), (size_t)hex.Length()));
             return found ? Untold : Outcome(e);
         }},
        {"kept reads: the row cut and the one after it",
         [&] {
             // As a batched fetch serves one archive's rows.
             LbrRcsKeptReads kept;
             const std::vector<StrBuf> wanted = {StrBuf("1.3"), StrBuf("1.2"), StrBuf("1.1")};
             LbrRcs first(StrRef(base.c_str()), StrRef("1.3"));
             StrBuf hex;
             Error e;
             kept.Use(&first, wanted);
             if (!Lbr::Digest(&first, &hex, nullptr, nullptr, &e)) return Other;
             CutAfterFirstRead cut(base, "1.2", Cut(cutAt));
             kept.Use(&cut, wanted);
             if (Lbr::Digest(&cut, &hex, nullptr, nullptr, &e)) return Untold;
             const int told = Outcome(e);
             LbrRcs after(StrRef(base.c_str()), StrRef("1.1"));
             kept.Use(&after, wanted);
             Error ae;
             return Lbr::Digest(&after, &hex, nullptr, nullptr, &ae) ? Untold : told;
         }},
    };
    for (const Case &c : cases) {
        for (const auto &[where, at] : cuts) {
            SCOPED_TRACE(std::string(c.what) + ", cut " + where);
            cutAt = at;
            EXPECT_EQ(InChild(c.run), Told);
            const std::string got = ReadFileBytes(out);
            EXPECT_EQ(got.find('\0'), std::string::npos);
            EXPECT_LT(got.size(), text.size());
            // The checkout's bytes out before the cut were the text's.
            EXPECT_TRUE(c.what != cases[0].what || got == text.substr(0, got.size()));
        }
    }
}

// A check-in onto the archive cut while its revisions are read: nothing
// is published (the archive is the cut file, as the cut left it), and
// the new copy made of it is gone.
TEST_F(RcsCut, ACheckinOntoAnArchiveCutWhileReadPublishesNothing) {
    const std::set<std::string> before = Names(d.Path("arch"));
    const std::string next = Text(4);
    struct Moment {
        const char *what;
        bool afterDelta;
    } moments[] = {{"before the new revision's delta", false}, {"before the new archive is written", true}};
    for (const Moment &m : moments) {
        for (const auto &[where, at] : cuts) {
            SCOPED_TRACE(std::string(m.what) + ", cut " + where);
            const int64_t cutAt = at;
            // The steps of a check-in, the cut between two of them.
            const int got = InChild([&] {
                RcsVfile vf;
                RcsArchive a;
                Error e;
                RcsOpen(vf, a, StrRef(base.c_str()), nullptr, RcsVfile::Read | RcsVfile::Write | RcsVfile::Writable, 0,
                        &e);
                if (e.Test() || !vf.Map()) return Other;
                if (!m.afterDelta) Cut(cutAt)();
                RcsSpool spool;
                spool.Write(next.data(), (int)next.size(), &e);
                spool.Close(&e);
                RcsChunk log;
                RcsCheckin(a, spool, StrRef("1.4"), log, StrRef("q9"), StrRef("Exp"), 1700000400, &e);
                if (m.afterDelta) Cut(cutAt)();
                if (!e.Test()) RcsGenerate(vf.Temp(), a, &e);
                if (!e.Test()) vf.Commit(&e);
                return Outcome(e);
            });
            EXPECT_EQ(got, Told);
            EXPECT_EQ(ReadFileBytes(archive), whole.substr(0, (size_t)cutAt)) << "a copy went over the archive";
            EXPECT_EQ(Names(d.Path("arch")), before) << "the new copy was left";
        }
    }
    // Onto the archive whole, the revision goes in.
    WriteFileBytes(archive, whole);
    LbrRcs l(StrRef(base.c_str()), StrRef("1.4"));
    Error e;
    l.Open(1, &e);
    l.Write(next.data(), (int)next.size(), &e);
    l.Close(&e);
    l.Checkin(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    std::string co;
    ASSERT_EQ(RunShell("co -q -p1.4 '" + archive + "'", &co), 0);
    EXPECT_EQ(co, next);
    ASSERT_EQ(RunShell("co -q -p1.1 '" + archive + "'", &co), 0);
    EXPECT_EQ(co, text);
}

// A check-in's, a checkout's and a delete's parse of an archive cut as
// the parse begins (after the map): each fails with the cut, not with
// whatever the zeros in its place failed to parse as, and nothing is
// published.
TEST_F(RcsCut, AnArchiveCutAsItsParseBeginsFailsWithTheCut) {
    const std::string next = Text(4);
    auto written = [&](LbrRcs &l) {
        Error we;
        l.Open(1, &we);
        l.Write(next.data(), (int)next.size(), &we);
        l.Close(&we);
        return !we.Test();
    };
    struct Case {
        const char *what;
        std::function<int()> run;
    } cases[] = {
        {"checkout",
         [&] {
             LbrRcs l(StrRef(base.c_str()), StrRef("1.1"));
             Error e;
             l.Open(0, &e);
             return Outcome(e);
         }},
        {"check-in",
         [&] {
             LbrRcs l(StrRef(base.c_str()), StrRef("1.4"));
             if (!written(l)) return Other;
             Error e;
             l.Checkin(&e);
             return Outcome(e);
         }},
        {"run of check-ins",
         [&] {
             LbrRcs l(StrRef(base.c_str()), StrRef("1.4"));
             if (!written(l)) return Other;
             Error e;
             LbrRcs::CheckinMany({&l}, nullptr, &e);
             return Outcome(e);
         }},
        {"run of check-ins with what a run keeps",
         [&] {
             LbrRcs l(StrRef(base.c_str()), StrRef("1.4"));
             if (!written(l)) return Other;
             LbrRcsKeptTexts kept;
             Error e;
             LbrRcs::CheckinMany({&l}, nullptr, &kept, &e);
             return Outcome(e);
         }},
        {"delete",
         [&] {
             LbrRcs l(StrRef(base.c_str()), StrRef("1.2"));
             Error e;
             l.Delete(&e);
             return Outcome(e);
         }},
    };
    const std::set<std::string> before = Names(d.Path("arch"));
    for (const Case &c : cases) {
        for (const auto &[where, at] : cuts) {
            SCOPED_TRACE(std::string(c.what) + ", cut " + where);
            const int64_t cutAt = at;
            const int got = InChild([&] {
                struct Hook {
                    std::function<void()> cut;
                    static void Line(void *self, const StrPtr &line) {
                        auto *h = static_cast<Hook *>(self);
                        if (h->cut && strstr(line.Text(), "archive header")) std::exchange(h->cut, nullptr)();
                    }
                } hook{Cut(cutAt)};
                Q9DebugConfig out;
                out.SetOutput(&Hook::Line, &hook);
                out.Install();
                Tunables::SetValue(DT_RCS, StrRef("2"));
                const int r = c.run();
                return hook.cut ? Other : r;
            });
            EXPECT_EQ(got, Told);
            EXPECT_EQ(ReadFileBytes(archive), whole.substr(0, (size_t)cutAt)) << "a copy went over the archive";
            EXPECT_EQ(Names(d.Path("arch")), before) << "the new copy was left";
        }
    }
}

// The "-m" dump writes its records as they fill its buffer: those of an
// archive cut meanwhile hold zeros in place of the logs, and none of them
// goes out; what went before the cut is the whole dump's start.
TEST_F(RcsCut, AMetadataDumpOfAnArchiveCutWhileWrittenHandsOutNoZeros) {
    // Long logs: the records of each revision fill most of the buffer.
    const std::string g = d.Path("g");
    std::string log;
    while (log.size() < 40000) log += "log line " + std::to_string(log.size()) + "\n";
    WriteFileBytes(d.Path("log"), log);
    for (int r = 1; r <= 4; r++) {
        WriteFileBytes(g, "text " + std::to_string(r) + "\n");
        ASSERT_EQ(RunShell("cd '" + d.Dir() + "' && ci -q -l -t-desc -m\"$(cat log)\" g"), 0);
    }
    archive = g + ",v";
    whole = ReadFileBytes(archive);
    want = "File " + archive + " was cut short while it was read.";
    const std::string out = d.Path("out");
    // Cuts the archive as the first records are written.
    class CutAtFirstWrite : public FileIO {
    public:
        explicit CutAtFirstWrite(std::function<void()> c) : FileIO(FST_BINARY), cut(std::move(c)) {}
        void Write(const char *buf, int len, Error *e) override {
            if (cut) std::exchange(cut, nullptr)();
            FileIO::Write(buf, len, e);
        }

    private:
        std::function<void()> cut;
    };
    auto dump = [&](std::function<void()> cut) {
        CutAtFirstWrite f(std::move(cut));
        f.Set(StrRef(out.c_str()));
        Error e;
        f.Open(FOM_WRITE, &e);
        if (e.Test()) return Other;
        // The failure is reported to standard error, once.
        testing::internal::CaptureStderr();
        RcsDumpMetadata(StrRef(g.c_str()), 0, &f, &e);
        const std::string told = testing::internal::GetCapturedStderr();
        Error ce;
        f.Close(&ce);
        const size_t first = told.find(want);
        if (first != std::string::npos && told.find(want, first + 1) != std::string::npos) return Other;
        return Outcome(e);
    };
    ASSERT_EQ(InChild([&] { return dump(nullptr); }), Untold);
    const std::string full = ReadFileBytes(out);
    ASSERT_GT(full.size(), 3 * log.size());
    const int64_t page = sysconf(_SC_PAGESIZE);
    for (int64_t at : {(int64_t)0, 3 * page + 123}) {
        SCOPED_TRACE("cut at " + std::to_string(at));
        EXPECT_EQ(InChild([&] { return dump(Cut(at)); }), Told);
        const std::string got = ReadFileBytes(out);
        EXPECT_EQ(got.find('\0'), std::string::npos);
        EXPECT_LT(got.size(), full.size());
        EXPECT_EQ(got, full.substr(0, got.size()));
    }
}

}   // namespace
