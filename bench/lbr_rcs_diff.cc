// layers: lbr
// Timed driver: RCS check-out and diff against GNU co and GNU diff on the
// same files, every output written to /dev/null. Times are medians, the
// two sides run turn about; the tools' start-up (the same command on a
// one-line archive or on two empty files) is measured and subtracted.
// Prints each time, the ratio ours / theirs, and the diffs' changed lines.
//
//   bench_lbr_rcs_diff [revisions=4000] [lines=1000000]
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "diff/filediff.h"
#include "lbr/lbr.h"

namespace {

double Median(std::vector<double> t) {
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

double Once(const std::function<void()> &f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double Seconds(const std::function<void()> &f, int reps = 5) {
    std::vector<double> t;
    for (int i = 0; i < reps; ++i) t.push_back(Once(f));
    return Median(t);
}

// Medians of both sides run turn about, so that a change in the machine's
// load falls on both alike.
std::pair<double, double> Both(const std::function<void()> &ours, const std::function<void()> &theirs, int reps = 9) {
    std::vector<double> a, b;
    for (int i = 0; i < reps; ++i) {
        a.push_back(Once(ours));
        b.push_back(Once(theirs));
    }
    return {Median(a), Median(b)};
}

// Lines of a normal-form diff that say a line was removed or added.
long ChangedLines(const std::string &path) {
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return -1;
    long n = 0;
    char buf[1 << 16];
    bool atStart = true;
    while (fgets(buf, sizeof(buf), f)) {
        if (atStart && (buf[0] == '<' || buf[0] == '>')) ++n;
        atStart = strchr(buf, '\n') != nullptr;
    }
    fclose(f);
    return n;
}

void Shell(const std::string &cmd) {
    if (system(cmd.c_str()) != 0) fprintf(stderr, "command failed: %s\n", cmd.c_str());
}

void Report(const char *what, std::pair<double, double> both, double startup) {
    double ours = both.first, theirs = both.second;
    theirs = std::max(theirs - startup, 1e-6);
    printf("%-34s ours %8.4f s  GNU %8.4f s (start-up %.4f s taken off)  ratio %.2f\n", what, ours, theirs, startup,
           ours / theirs);
}

}   // namespace

int main(int argc, char **argv) {
    int revisions = argc > 1 ? atoi(argv[1]) : 4000;
    int lines = argc > 2 ? atoi(argv[2]) : 1000000;
    setenv("TZ", "UTC", 1);
    char tmpl[] = "/tmp/q9bench.XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string archive = dir + "/file";
    std::mt19937 rng(1);

    // An archive of `revisions` revisions of a 2,000-line file with a few
    // changed lines each.
    std::vector<std::string> text(2000);
    for (size_t i = 0; i < text.size(); ++i) text[i] = "line " + std::to_string(i) + "\n";
    Error e;
    for (int r = 1; r <= revisions && !e.Test(); ++r) {
        for (int k = 0; k < 3; ++k) text[rng() % text.size()] = "changed " + std::to_string(rng()) + "\n";
        std::string all;
        for (auto &l : text) all += l;
        std::string rev = "1." + std::to_string(r);
        std::unique_ptr<Lbr> l(Lbr::Create(0, StrRef("//b/f"), StrRef(archive.c_str()), StrRef(rev.c_str()), &e));
        l->Open(1, &e);
        l->Write(all.data(), (int)all.size(), &e);
        l->Close(&e);
        l->Checkin(&e);
    }
    if (e.Test()) {
        StrBuf m;
        e.Fmt(m);
        fprintf(stderr, "%s", m.Text());
        return 1;
    }
    auto ours = [&](const std::string &rev) {
        Error ce;
        std::unique_ptr<Lbr> l(Lbr::Create(0, StrRef("//b/f"), StrRef(archive.c_str()), StrRef(rev.c_str()), &ce));
        l->Open(0, &ce);
        char buf[65536];
        while (l->Read(buf, sizeof(buf), &ce) > 0) {}
        l->Close(&ce);
    };
    // Our text goes to the same sink as co's.
    auto oursOut = [&](const std::string &rev) {
        Error ce;
        std::unique_ptr<Lbr> l(Lbr::Create(0, StrRef("//b/f"), StrRef(archive.c_str()), StrRef(rev.c_str()), &ce));
        l->Open(0, &ce);
        FILE *sink = fopen("/dev/null", "w");
        char buf[65536];
        int n;
        while ((n = l->Read(buf, sizeof(buf), &ce)) > 0) fwrite(buf, 1, (size_t)n, sink);
        fclose(sink);
        l->Close(&ce);
    };
    {
        Error oe;
        std::string one = "one line\n";
        std::unique_ptr<Lbr> l(Lbr::Create(0, StrRef("//b/s"), StrRef((dir + "/small").c_str()), StrRef("1.1"), &oe));
        l->Open(1, &oe);
        l->Write(one.data(), (int)one.size(), &oe);
        l->Close(&oe);
        l->Checkin(&oe);
    }
    double coStart = Seconds([&] { Shell("co -q -p1.1 '" + dir + "/small,v' > /dev/null"); });
    std::string head = "1." + std::to_string(revisions);
    Report(("check-out head " + head).c_str(),
           Both([&] { oursOut(head); }, [&] { Shell("co -q -p" + head + " '" + archive + ",v' > /dev/null"); }),
           coStart);
    Report("check-out 1.1",
           Both([&] { oursOut("1.1"); }, [&] { Shell("co -q -p1.1 '" + archive + ",v' > /dev/null"); }), coStart);
    (void)ours;

    // Two files of `lines` lines with scattered edits.
    std::string a = dir + "/a", b = dir + "/b";
    {
        std::ofstream fa(a), fb(b);
        for (int i = 0; i < lines; ++i) {
            std::string l = "text line " + std::to_string(i % 997) + " " + std::to_string(i) + "\n";
            fa << l;
            if (rng() % 50 == 0) fb << "edited " << rng() << "\n";
            else if (rng() % 80 != 0) fb << l;
        }
    }
    auto ourDiffTo = [&](const std::string &out) {
        std::unique_ptr<FileSys> f1(FileSys::Create(FST_BINARY)), f2(FileSys::Create(FST_BINARY));
        f1->Set(StrRef(a.c_str()));
        f2->Set(StrRef(b.c_str()));
        Error de;
        FileDiff fd;
        fd.SetOutput(out.c_str(), &de);
        DiffOptions opts("");
        fd.Diff(f1.get(), f2.get(), opts, &de);
        fd.Write(opts);
        fd.Close(&de);
    };
    auto ourDiff = [&] { ourDiffTo("/dev/null"); };
    Shell(": > '" + dir + "/e1'; : > '" + dir + "/e2'");
    double diffStart = Seconds([&] { Shell("diff '" + dir + "/e1' '" + dir + "/e2' > /dev/null; true"); });
    Report(("diff of two " + std::to_string(lines) + "-line files").c_str(),
           Both(
               ourDiff, [&] { Shell("diff '" + a + "' '" + b + "' > /dev/null; true"); }, 5),
           diffStart);
    // The edit scripts' sizes, outside the timing.
    ourDiffTo(dir + "/ours.diff");
    Shell("diff '" + a + "' '" + b + "' > '" + dir + "/gnu.diff'; diff --minimal '" + a + "' '" + b + "' > '" + dir +
          "/min.diff'; true");
    long co = ChangedLines(dir + "/ours.diff"), cg = ChangedLines(dir + "/gnu.diff"),
         cm = ChangedLines(dir + "/min.diff");
    printf("%-34s ours %ld  GNU %ld  GNU --minimal %ld  ratio %.3f\n", "changed lines of that diff", co, cg, cm,
           cg > 0 ? (double)co / (double)cg : 0);
    Shell("rm -rf '" + dir + "'");
    return 0;
}
