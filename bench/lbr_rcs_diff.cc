// layers: lbr
// Timed driver: RCS check-out and diff against GNU co and GNU diff on the
// same files. Prints each time and the ratio ours / theirs.
//
//   bench_lbr_rcs_diff [revisions=1000] [lines=100000]
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "diff/filediff.h"
#include "lbr/lbr.h"

namespace {

double Seconds(const std::function<void()> &f, int reps = 3) {
    double best = 1e9;
    for (int i = 0; i < reps; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (s < best) best = s;
    }
    return best;
}

void Shell(const std::string &cmd) {
    if (system(cmd.c_str()) != 0) fprintf(stderr, "command failed: %s\n", cmd.c_str());
}

void Report(const char *what, double ours, double theirs) {
    printf("%-34s ours %8.4f s  GNU %8.4f s  ratio %.2f\n", what, ours, theirs, theirs > 0 ? ours / theirs : 0);
}

}  // namespace

int main(int argc, char **argv) {
    int revisions = argc > 1 ? atoi(argv[1]) : 1000;
    int lines = argc > 2 ? atoi(argv[2]) : 100000;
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
        while (l->Read(buf, sizeof(buf), &ce) > 0) {
        }
        l->Close(&ce);
    };
    std::string head = "1." + std::to_string(revisions);
    Report(("check-out head " + head).c_str(), Seconds([&] { ours(head); }),
           Seconds([&] { Shell("co -q -p" + head + " '" + archive + ",v' > /dev/null"); }));
    Report("check-out 1.1", Seconds([&] { ours("1.1"); }),
           Seconds([&] { Shell("co -q -p1.1 '" + archive + ",v' > /dev/null"); }));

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
    auto ourDiff = [&] {
        std::unique_ptr<FileSys> f1(FileSys::Create(FST_BINARY)), f2(FileSys::Create(FST_BINARY));
        f1->Set(StrRef(a.c_str()));
        f2->Set(StrRef(b.c_str()));
        Error de;
        FileDiff fd;
        fd.SetOutput("/dev/null", &de);
        DiffOptions opts("");
        fd.Diff(f1.get(), f2.get(), opts, &de);
        fd.Write(opts);
        fd.Close(&de);
    };
    Report(("diff of two " + std::to_string(lines) + "-line files").c_str(), Seconds(ourDiff),
           Seconds([&] { Shell("diff '" + a + "' '" + b + "' > /dev/null; true"); }));
    Shell("rm -rf '" + dir + "'");
    return 0;
}
