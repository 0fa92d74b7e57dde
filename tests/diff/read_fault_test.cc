// A file whose lines load but cannot be read again: every entry point of
// the diff must fail with the read's error, never hand back a result that
// is short of those lines.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diff/annotate.h"
#include "diff/filediff.h"
#include "diff/threewaymerge.h"
#include "diff_helper.h"
#include "kit/errortext.h"
#include "kit/readonce.h"
#include "kit/scratch.h"

namespace {

// What the second look at an unseekable input says.
constexpr const char *SeekRefused = "Illegal seek";

// Diffs x against y into the file out, as a caller does: the analysis is
// written only when the diff worked, and the close tells any failure.
void DiffInto(FileSys *x, FileSys *y, const DiffOptions &opts, const std::string &out, Error *e) {
    FileDiff fd;
    fd.SetOutput(out.c_str(), e);
    if (e->Test()) return;
    fd.Diff(x, y, opts, e);
    if (!e->Test()) fd.Write(opts);
    fd.Close(e);
}

TEST(DiffReadFaults, FileDiffFailsAndWritesNothingItCallsGood) {
    // compare: a line of the unseekable side is compared again (first
    // file); copy: its lines are only copied into the output (second).
    // Over the forms, and the compares by line ends and without blanks.
    struct Case {
        const char *what;
        std::string first, second;
        bool firstOnce;
    } cases[] = {
        {"compare", "same\nold\n", "same\nnew\n", true},
        {"copy", "old\n", "new one\nnew two\n", false},
    };
    for (const Case &c : cases) {
        for (const char *flags : {"", "u", "n", "c", "l", "w"}) {
            SCOPED_TRACE(std::string(c.what) + " flags '" + flags + "'");
            ScratchDir d;
            const std::string once = d.Path("once");
            ReadOnceFile ro(once, c.firstOnce ? c.first : c.second);
            ASSERT_TRUE(ro.Ok());
            const std::string plain = d.Write("plain", c.firstOnce ? c.second : c.first);
            std::unique_ptr<FileSys> x(TextFile(c.firstOnce ? once : plain)), y(TextFile(c.firstOnce ? plain : once));
            DiffOptions opts(flags);
            Error e;
            DiffInto(x.get(), y.get(), opts, d.Path("out"), &e);
            ASSERT_TRUE(e.Test()) << "the diff said it worked: " << ReadFileBytes(d.Path("out"));
            EXPECT_NE(ErrorText(e).find(SeekRefused), std::string::npos) << ErrorText(e);
            EXPECT_NE(ErrorText(e).find(once), std::string::npos) << ErrorText(e);
            // A compare that failed leaves no analysis to write.
            if (c.firstOnce) { EXPECT_EQ(ReadFileBytes(d.Path("out")), ""); }

            // The same texts from plain files diff cleanly.
            std::unique_ptr<FileSys> p(TextFile(d.Write("p", c.first))), q(TextFile(d.Write("q", c.second)));
            FileDiff good;
            Error ge;
            good.SetOutput(d.Path("good").c_str(), &ge);
            good.Diff(p.get(), q.get(), opts, &ge);
            good.Write(opts);
            good.Close(&ge);
            EXPECT_FALSE(ge.Test()) << ErrorText(ge);
            EXPECT_NE(ReadFileBytes(d.Path("good")), "");
        }
    }
}

TEST(DiffReadFaults, AnnotationFailsOnAnyRevisionItCannotReadAgain) {
    struct Case {
        const char *what;
        std::vector<std::string> revisions;
    } cases[] = {
        // The first revision's lines are copied out of the file.
        {"first", {"one\ntwo\n"}},
        // A later one is compared with the one before.
        {"later", {"one\ntwo\n", "one\nthree\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir d;
        Annotation a;
        Error e;
        std::optional<ReadOnceFile> ro;
        for (size_t i = 0; i < c.revisions.size(); i++) {
            const bool last = i + 1 == c.revisions.size();
            const std::string path = d.Path("r" + std::to_string(i));
            if (last) ASSERT_TRUE(ro.emplace(path, c.revisions[i]).Ok());
            else d.Write("r" + std::to_string(i), c.revisions[i]);
            a.AddRevision(TextFile(path), (int)i + 1, 0, &e);
            if (!last) { ASSERT_FALSE(e.Test()) << ErrorText(e); }
        }
        ASSERT_TRUE(e.Test()) << "the annotation took a revision it could not read";
        EXPECT_NE(ErrorText(e).find(SeekRefused), std::string::npos) << ErrorText(e);
    }
}

TEST(DiffReadFaults, MergeFailsWhereALegCannotBeReadAgain) {
    ScratchDir d;
    auto file = [&](const std::string &name, const std::string &text) {
        return std::unique_ptr<FileSys>(TextFile(d.Write(name, text)));
    };
    std::vector<std::unique_ptr<ReadOnceFile>> held;
    auto once = [&](const std::string &name, const std::string &text) {
        held.push_back(std::make_unique<ReadOnceFile>(d.Path(name), text));
        EXPECT_TRUE(held.back()->Ok());
        return std::unique_ptr<FileSys>(TextFile(d.Path(name)));
    };

    // Leg 1 shares a line with the base: the compare fails at the open.
    {
        auto b = file("b1", "a\nb\n"), l2 = file("y1", "a\nb\n");
        auto l1 = once("t1", "a\nc\n");
        ThreeWayMerge m;
        Error e;
        m.Open(b.get(), l1.get(), l2.get(), DiffOptions(""), 0, &e);
        ASSERT_TRUE(e.Test());
        EXPECT_NE(ErrorText(e).find(SeekRefused), std::string::npos) << ErrorText(e);
    }
    // Leg 1 shares nothing: the open holds, and the pieces end where its
    // text should come, with the error.
    {
        auto b = file("b2", "a\n"), l2 = file("y2", "a\n");
        auto l1 = once("t2", "leg one\n");
        ThreeWayMerge m;
        Error e;
        m.Open(b.get(), l1.get(), l2.get(), DiffOptions(""), 0, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        char buf[64];
        int len = 0, bits, guard = 0;
        std::string merged;
        while ((bits = m.Read(buf, sizeof buf, &len)) != 0 && ++guard < 1000)
            if (bits & 8) merged.append(buf, (size_t)len);
        EXPECT_LT(guard, 1000);
        EXPECT_EQ(merged.find("leg one"), std::string::npos);
        ASSERT_TRUE(m.ReadFailed(&e)) << "the merge ended as if whole: " << merged;
        EXPECT_NE(ErrorText(e).find(SeekRefused), std::string::npos) << ErrorText(e);
    }
    // Plain files: nothing failed.
    {
        auto b = file("b3", "a\n"), l1 = file("t3", "leg one\n"), l2 = file("y3", "a\n");
        ThreeWayMerge m;
        Error e;
        m.Open(b.get(), l1.get(), l2.get(), DiffOptions(""), 0, &e);
        char buf[64];
        int len = 0;
        while (m.Read(buf, sizeof buf, &len) != 0) {}
        EXPECT_FALSE(m.ReadFailed(&e));
        EXPECT_FALSE(e.Test());
    }
}

// A file whose size says more than it gives at the load (a kernel
// attribute file always does; a file cut between its size and its read
// looks the same): each entry point fails at the load and writes nothing.
TEST(DiffReadFaults, InputShorterThanItsSizeFailsEveryEntryPoint) {
    const std::string cut = "/sys/devices/system/cpu/online";
    struct stat sb;
    if (stat(cut.c_str(), &sb) != 0 || sb.st_size <= 64) GTEST_SKIP() << "no attribute file to read";
    const std::string want = "File " + cut + " was cut short while it was read.";
    ScratchDir d;
    const std::string plain = d.Write("plain", "0\n");
    auto file = [](const std::string &path) { return std::unique_ptr<FileSys>(TextFile(path)); };

    for (bool cutFirst : {true, false}) {
        SCOPED_TRACE(cutFirst ? "diff, cut first" : "diff, cut second");
        auto x = file(cutFirst ? cut : plain), y = file(cutFirst ? plain : cut);
        Error e;
        DiffInto(x.get(), y.get(), DiffOptions("u"), d.Path("out"), &e);
        EXPECT_EQ(ErrorText(e), want);
        EXPECT_EQ(ReadFileBytes(d.Path("out")), "");
    }
    {
        Annotation a;
        Error e;
        a.AddRevision(TextFile(plain), 1, 0, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        a.AddRevision(TextFile(cut), 2, 0, &e);
        EXPECT_EQ(ErrorText(e), want);
    }
    for (int leg = 0; leg < 3; leg++) {
        SCOPED_TRACE("merge, cut file " + std::to_string(leg));
        auto b = file(leg == 0 ? cut : plain), l1 = file(leg == 1 ? cut : plain), l2 = file(leg == 2 ? cut : plain);
        ThreeWayMerge m;
        Error e;
        m.Open(b.get(), l1.get(), l2.get(), DiffOptions(""), 0, &e);
        EXPECT_EQ(ErrorText(e), want);
    }
}

// A mapped input cut by another writer after the load, while the diff
// goes back to it: each entry point fails with the cut, puts out none of
// the zeros read in its place, and the process lives on.
TEST(DiffReadFaults, MappedInputCutAfterTheLoadFailsEveryEntryPoint) {
    ScratchDir d;
    std::string big, other;
    for (int i = 0; i < 40000; i++) big += "line " + std::to_string(i) + "\n";
    for (int i = 0; i < 40000; i++) other += (i % 1000 ? "line " : "edit ") + std::to_string(i) + "\n";
    const std::string cut = d.Path("cut"), want = "File " + cut + " was cut short while it was read.";
    auto file = [](const std::string &path) { return std::unique_ptr<FileSys>(TextFile(path)); };
    constexpr int Told = 10, Untold = 11, Zeros = 12;
    // A merge whose base is cut to n while it reads the base's one part
    // (all but the last line), once its first pieces are out.
    auto mergeBaseCut = [&](off_t n) {
        return [&, n] {
            d.Write("last", big.substr(0, big.size() - 6) + "edit\n");
            auto b = file(cut), l1 = file(d.Path("base")), l2 = file(d.Path("last"));
            ThreeWayMerge m;
            Error e;
            m.Open(b.get(), l1.get(), l2.get(), DiffOptions(""), 0, &e);
            if (e.Test()) return Untold;
            char buf[4096];
            int len = 0;
            std::string merged;
            while (m.Read(buf, sizeof buf, &len) != 0) {
                merged.append(buf, (size_t)len);
                if (merged.size() >= 8192 && merged.size() - (size_t)len < 8192) (void)!truncate(cut.c_str(), n);
            }
            if (merged.find('\0') != std::string::npos) return Zeros;
            return m.ReadFailed(&e) && ErrorText(e) == want ? Told : Untold;
        };
    };
    // Each runs in a child (the old code died there by SIGBUS): Told when
    // it failed with the cut and gave out no NUL.
    struct Case {
        const char *what;
        std::function<int()> run;
    } cases[] = {
        {"diff, its output",
         [&] {
             auto x = file(cut), y = file(d.Path("other"));
             FileDiff fd;
             Error e;
             fd.SetOutput(d.Path("out").c_str(), &e);
             fd.Diff(x.get(), y.get(), DiffOptions("u"), &e);
             if (e.Test()) return Untold;
             (void)!truncate(cut.c_str(), 0);
             fd.Write(DiffOptions("u"));
             fd.Close(&e);
             return ErrorText(e) == want ? Told : Untold;
         }},
        {"merge, its pieces",
         [&] {
             auto b = file(d.Path("base")), l1 = file(cut), l2 = file(d.Path("other"));
             ThreeWayMerge m;
             Error e;
             m.Open(b.get(), l1.get(), l2.get(), DiffOptions(""), 0, &e);
             if (e.Test()) return Untold;
             (void)!truncate(cut.c_str(), 0);
             char buf[4096];
             int len = 0;
             std::string merged;
             while (m.Read(buf, sizeof buf, &len) != 0) merged.append(buf, (size_t)len);
             if (merged.find('\0') != std::string::npos) return Zeros;
             return m.ReadFailed(&e) && ErrorText(e) == want ? Told : Untold;
         }},
        // The page that holds the new end reads as zeros past it without a
        // fault: none of them may go out, though a fault of the page after
        // it comes only in a later piece, if at all.
        {"merge, its base cut inside a page in the middle", mergeBaseCut(35 * 4096 + 1)},
        {"merge, its base cut inside the last page", mergeBaseCut((off_t)big.size() - 20)},
        {"annotation, the revision before",
         [&] {
             Annotation a;
             Error e;
             a.AddRevision(TextFile(cut), 1, 0, &e);
             if (e.Test()) return Untold;
             (void)!truncate(cut.c_str(), 0);
             a.AddRevision(TextFile(d.Path("other")), 2, 0, &e);
             return ErrorText(e) == want ? Told : Untold;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        d.Write("cut", big);
        d.Write("base", big);
        d.Write("other", other);
        fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) _exit(c.run());
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == Told)
            << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                    : "status " + std::to_string(WEXITSTATUS(status)));
    }
}

// A pipe (size 0 at the open) is read to its end: a last line without a
// newline is a line of it, not dropped, so the diff against an empty file
// must come to it, and the copy that looks back at it fails on the seek.
TEST(DiffReadFaults, PipeLastLineWithoutNewlineIsNotDropped) {
    {
        ScratchDir d;
        ReadOnceFile ro(d.Path("pipe"), "no newline");
        ASSERT_TRUE(ro.Ok());
        std::unique_ptr<FileSys> x(TextFile(d.Write("empty", ""))), y(TextFile(d.Path("pipe")));
        Error e;
        DiffInto(x.get(), y.get(), DiffOptions(""), d.Path("out"), &e);
        ASSERT_TRUE(e.Test()) << "the diff said it worked: '" << ReadFileBytes(d.Path("out")) << "'";
        EXPECT_NE(ErrorText(e).find(SeekRefused), std::string::npos) << ErrorText(e);
    }
}

}   // namespace
