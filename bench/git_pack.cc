// layers: lbr
// Reading every object of a large pack through the object store, side by
// side with `git cat-file --batch-all-objects --batch` on the same pack,
// printed as times and as a ratio (ours / git's). Both write every object
// to /dev/null; times are medians of 5, git's with its start-up (the same
// command on an empty repository) taken off.
//
// The repository is made with git fast-import (revisions of a growing text
// file, a 200 KB binary with small changes and small files) and packed
// with `git repack -adf --window=250` at each chain depth of the table
// (10 and 50), so most objects are offset deltas in chains of that depth.
//
//   bench_git_pack [revisions] [directory]
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lbr/gitobjectstore.h"
#include "lbr/gitpack.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string dir;

int Sh(const std::string &cmd, std::string *out = nullptr) {
    std::string full = "cd '" + dir + "' && GIT_CONFIG_NOSYSTEM=1 HOME='" + dir + "' " + cmd;
    FILE *p = popen(full.c_str(), "r");
    std::string text;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        if (out) text.append(buf, n);
    int st = pclose(p);
    if (out) *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void MakeRepository(int revs) {
    std::mt19937 rng(11);
    std::string big(200000, 0);
    for (auto &c : big) c = (char)(rng() & 0xff);
    std::vector<std::string> lines;
    for (int i = 0; i < 2000; ++i) lines.push_back("text line " + std::to_string(i) + " with some words in it\n");
    std::string s;
    auto data = [&](const std::string &d) { s += "data " + std::to_string(d.size()) + "\n" + d + "\n"; };
    for (int r = 0; r < revs; ++r) {
        for (int k = 0; k < 5; ++k)
            lines[rng() % lines.size()] = "revision " + std::to_string(r) + " changed this line\n";
        lines.push_back("appended in " + std::to_string(r) + "\n");
        for (int k = 0; k < 8; ++k) big[rng() % big.size()] = (char)rng();
        std::string text;
        for (auto &l : lines) text += l;
        s += "commit refs/heads/main\ncommitter B <b@b> " + std::to_string(1700000000 + r) + " +0000\n";
        data("revision " + std::to_string(r) + "\n");
        s += "M 100644 inline text.txt\n";
        data(text);
        s += "M 100644 inline data.bin\n";
        data(big);
        s += "M 100644 inline small/f" + std::to_string(r % 50) + ".txt\n";
        data("small file written in revision " + std::to_string(r) + "\n");
        s += "\n";
    }
    std::ofstream(dir + "/history.fi", std::ios::binary) << s;
    if (Sh("git init -q --bare repo.git && git --git-dir=repo.git fast-import --quiet < history.fi && "
           "git init -q --bare empty.git") != 0) {
        fprintf(stderr, "git failed\n");
        exit(1);
    }
}

// Reads every object of the store's pack, in the index's order as git's
// --batch-all-objects does, into the sink; objects and bytes read.
void ReadAll(const std::string &idxPath, long long *objects, long long *bytes) {
    GitPackIndex index{StrRef(idxPath.c_str())};
    Error e;
    index.Open(&e);
    GitObjectStore store{StrRef((dir + "/repo.git").c_str())};
    std::vector<char> buf(65536);
    FILE *sink = fopen("/dev/null", "w");
    *objects = *bytes = 0;
    for (int i = 0; i < index.Count() && !e.Test(); ++i) {
        StrBuf hex;
        index.Entry(i)->id.Fmt(hex);
        std::unique_ptr<LbrGit> h(store.OpenObject(hex, &e, true));
        if (!h || !h->Open(0, &e)) break;
        // The same header line git prints.
        fprintf(sink, "%s blob %lld\n", hex.Text(), (long long)h->Size());
        int n;
        while ((n = h->Read(buf.data(), (int)buf.size(), &e)) > 0) {
            fwrite(buf.data(), 1, (size_t)n, sink);
            *bytes += n;
        }
        fputc('\n', sink);
        h->Close(&e);
        ++*objects;
    }
    fclose(sink);
    if (e.Test()) {
        StrBuf t;
        e.Fmt(t);
        fprintf(stderr, "read failed: %s", t.Text());
        exit(1);
    }
}

}   // namespace

int main(int argc, char **argv) {
    int revs = argc > 1 ? atoi(argv[1]) : 400;
    if (argc > 2) {
        dir = argv[2];
    } else {
        std::string t = "/tmp/q9benchgit.XXXXXX";
        dir = mkdtemp(t.data());
    }
    printf("building a repository of %d revisions in %s\n", revs, dir.c_str());
    MakeRepository(revs);
    auto median = [](std::vector<double> t) {
        std::sort(t.begin(), t.end());
        return t[t.size() / 2];
    };
    const std::string cat = "git --git-dir=%s cat-file --batch-all-objects --batch > /dev/null";
    auto gitRun = [&](const char *gitDir) {
        char cmd[512];
        snprintf(cmd, sizeof(cmd), cat.c_str(), gitDir);
        auto t0 = Clock::now();
        Sh(cmd);
        return Seconds(t0);
    };
    std::vector<double> st;
    for (int i = 0; i < 5; ++i) st.push_back(gitRun("empty.git"));
    double startup = median(st);
    printf("git start-up %.4f s (taken off git's times)\n", startup);
    for (int depth : {10, 50}) {
        Sh("git --git-dir=repo.git repack -q -adf --depth=" + std::to_string(depth) + " --window=250");
        std::string idx;
        Sh("ls repo.git/objects/pack/*.idx", &idx);
        idx = dir + "/" + idx.substr(0, idx.find('\n'));
        long long objects = 0, bytes = 0;
        ReadAll(idx, &objects, &bytes);   // warm the page cache
        gitRun("repo.git");
        std::vector<double> o, g;
        for (int i = 0; i < 5; ++i) {
            auto t0 = Clock::now();
            ReadAll(idx, &objects, &bytes);
            o.push_back(Seconds(t0));
            g.push_back(gitRun("repo.git"));
        }
        double ours = median(o), git = std::max(median(g) - startup, 1e-6);
        printf("chains of depth up to %d: objects %lld, content bytes %lld\n", depth, objects, bytes);
        printf("  object store   %8.3f s  %8.1f MB/s\n", ours, bytes / ours / 1e6);
        printf("  git cat-file   %8.3f s  %8.1f MB/s\n", git, bytes / git / 1e6);
        printf("  ratio ours/git %8.2f\n", ours / git);
    }
    if (argc <= 2) Sh("cd / && rm -rf '" + dir + "'");
    return 0;
}
