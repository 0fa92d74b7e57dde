// layers: testkit server dmc dm lbr diff rpc net map schema db i18n sys support
// Walking a whole history: "graph rev-list" and "graph log" of a 5,000-
// commit repository through a real q9d and q9tc, side by side with
// `git rev-list --all` and `git log --all --format=%H` on the same
// repository. The history (branches and merges, made with git
// fast-import) is loaded into the server's root before it starts (not
// timed); whole processes on both sides, one run each by default.
//
//   bench_graph_revlist [q9d] [commits] [runs]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/benchtools.h"
#include "bench/graphdepot.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "kit/serverproc.h"
#include "schema/dmrrows.h"
#include "schema/graphvocab.h"
#include "schema/schemas.h"
#include "support/digest.h"

namespace {

using namespace bench;

bool Put(Dm &dm, int table, const void *row) {
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(table, DbLockSet::WRITE);
    Error e;
    if (!ls.Lock(&e)) return false;
    t->Put(row, &e);
    return !e.Test();
}

// A history over four branches, every fifth commit a merge.
std::string History(int n) {
    std::string s;
    std::vector<int> tips(4, 0);
    for (int i = 1; i <= n; i++) {
        const int b = i % 4;
        s += "commit refs/heads/br" + std::to_string(b) + "\nmark :" + std::to_string(i) +
             "\ncommitter C <c@example.com> " + std::to_string(1700000000 + i) + " +0000\ndata 2\nc\n";
        if (tips[(size_t)b]) s += "from :" + std::to_string(tips[(size_t)b]) + "\n";
        else if (i > 1) s += "from :" + std::to_string(i - 1) + "\n";
        const int other = tips[(size_t)((b + 1) % 4)];
        if (i % 5 == 0 && other && other != tips[(size_t)b]) s += "merge :" + std::to_string(other) + "\n";
        s += "M 100644 inline f" + std::to_string(i % 50) + "\ndata " + std::to_string(std::to_string(i).size() + 1) +
             "\n" + std::to_string(i) + "\n\n";
        tips[(size_t)b] = i;
    }
    return s;
}

// The repository's commits and trees, references and db.repo row, and a
// graph depot "repo" to hold it.
bool Load(const std::string &root, const std::string &gitDir) {
    if (!PutGraphDepot(root)) return false;
    Dm dm(GetTableList(), root.c_str(), nullptr, nullptr);
    Error e;
    std::string all;
    if (RunShell("git --git-dir=" + Quote(gitDir) + " cat-file --batch-all-objects --batch", &all)) return false;
    for (size_t at = 0; at < all.size();) {
        const size_t nl = all.find('\n', at);
        const std::string head = all.substr(at, nl - at);
        const size_t sp = head.find(' ', 41);
        const std::string kind = head.substr(41, sp - 41);
        const size_t size = std::stoul(head.substr(sp + 1));
        DmrObject row;
        row.OBtype = kind == "commit" ? GOT_COMMIT : kind == "tree" ? GOT_TREE : -1;
        if (row.OBtype >= 0) {
            Sha1::FromHex(StrRef(head.substr(0, 40).c_str()), row.OBsha);
            row.OBdata.Set(all.data() + nl + 1, (int)size);
            if (!Put(dm, TBL_OBJECT, &row)) return false;
        }
        at = nl + 1 + size + 1;
    }
    std::string refs;
    if (RunShell("git --git-dir=" + Quote(gitDir) + " for-each-ref --format='%(objectname) %(refname)'", &refs))
        return false;
    for (size_t at = 0; at < refs.size();) {
        const size_t nl = refs.find('\n', at);
        const std::string line = refs.substr(at, nl - at);
        at = nl + 1;
        DmrReference r;
        r.RFrepo.Set("//repo/r.git");
        r.RFname.Set(line.substr(41).c_str());
        Sha1::FromHex(StrRef(line.substr(0, 40).c_str()), r.RFref);
        if (!Put(dm, TBL_REF, &r)) return false;
    }
    DmrRepo rp;
    rp.RPrepo.Set("//repo/r.git");
    rp.RPowner.Set("bench");
    rp.RPbranch.Set("refs/heads/br0");
    if (!Put(dm, TBL_REPO, &rp)) return false;
    dm.JournalFlush(&e);
    return !e.Test();
}

}   // namespace

int main(int argc, char **argv) {
    std::string q9d = Absolute(argc > 1 ? argv[1] : "./q9d");
    int commits = argc > 2 ? atoi(argv[2]) : 5000;
    int runs = argc > 3 ? atoi(argv[3]) : 1;
    std::string q9tc = ClientBeside(q9d);

    ScratchDir root("q9bench-root"), ws("q9bench-ws"), git("q9bench-git");
    const std::string gitDir = git.Path("r.git");
    const std::string gitEnv = "GIT_CONFIG_NOSYSTEM=1 HOME=" + Quote(git.Dir()) + " git --git-dir=" + Quote(gitDir);
    if (!WriteFileBytes(git.Path("stream"), History(commits)) ||
        !RunTimed(gitEnv + " init -q --bare && " + gitEnv + " fast-import --quiet < " + Quote(git.Path("stream")))
             .Ok() ||
        !Load(root.Dir(), gitDir)) {
        fprintf(stderr, "set-up failed\n");
        return 1;
    }
    kit::ServerProcess srv;
    std::string tc;
    auto q9SetUp = [&] {
        if (access(q9tc.c_str(), X_OK) != 0) return false;
        if (!srv.Start(root.Dir(), {"-L", root.Path("log")}, {"TEMP=" + root.Dir()}, q9d)) {
            fprintf(stderr, "q9d: %s\n", srv.Why().c_str());
            return false;
        }
        tc = Q9tc(q9tc, srv.Port(), "bench", ws.Dir());
        return true;
    };
    const std::string errors = root.Path("errors");
    auto timed = [&errors](const std::string *cmd) {
        return [cmd, &errors](int) -> double {
            Timed t = RunTimed(*cmd + " >" + Quote(errors) + " 2>&1");
            if (!t.Ok()) Sh("head -5 " + Quote(errors) + " >&2");
            return t.Ok() ? t.seconds : -1;
        };
    };
    // Every branch of the repository, as --all gives them to git.
    std::string branches;
    for (int b = 0; b < 4; b++) branches += " br" + std::to_string(b);
    const bool q9ok = q9SetUp();
    const std::string revlist = tc + "graph rev-list -n //repo/r" + branches,
                      log = tc + "graph log -a -n //repo/r" + branches;
    const std::string gitRevlist = gitEnv + " rev-list --all", gitLog = gitEnv + " log --all --format=%H";
    int rc = 0;
    const struct {
        const char *what;
        const std::string *q9, *git;
    } runsOf[] = {{"graph rev-list of a whole history", &revlist, &gitRevlist},
                  {"graph log of a whole history", &log, &gitLog}};
    for (const auto &k : runsOf) {
        std::vector<Side> sides(2);
        sides[0].name = "q9d";
        sides[0].setUp = [q9ok] { return q9ok; };
        sides[0].run = timed(k.q9);
        sides[1].name = "git";
        sides[1].setUp = [] { return true; };
        sides[1].run = timed(k.git);
        rc |= Compare(sides, runs, k.what, commits);
    }
    return rc;
}
