// layers: server
// Checkpoint and replay of 1,000,000 revision rows through the journal
// engine ("-jd" to a file, "-jr" of it into an empty root), as rows per
// second, side by side with the sqlite3 command's ".dump" of a table of
// the same rows and "sqlite3 < dump" into an empty database, in one run.
//
// The sqlite3 figures need the sqlite3 command on the PATH; without it
// only ours are printed.
//
//   bench_ckp_replay [rows] [directory]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/env.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "server/journal/jnlengine.h"
#include "support/options.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The zero-padded i at the end keeps every name distinct, while the modulo parts spread
// neighbouring rows over different directories, so Fill doesn't put them in name order. For i =
// 1000 the name is //depot/main/src/module003/dir08/file0001000.c.
std::string FileName(long i) {
    char buf[96];
    snprintf(buf, sizeof buf, "//depot/main/src/module%03ld/dir%02ld/file%07ld.c", i % 997, i % 31, i);
    return buf;
}

void Fill(long rows) {
    Dm dm(GetTableList(), nullptr, nullptr, nullptr);
    Error e;
    // Declared after dm, so it is destroyed first, while the environment it was built on still
    // exists.
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(TBL_REV, DbLockSet::WRITE);
    if (!ls.Lock(&e)) return;
    DmrRev r;
    for (long i = 0; i < rows && !e.Test(); i++) {
        std::string f = FileName(i);
        r.REdfile.Set(f.c_str());
        // Revisions cycle through 1 to 7 and ten rows in a row share a change: i = 25 gives
        // revision 5 in change 3. The INSERT loop in main repeats these formulas, so a change here
        // must be made there too, or the two sides no longer hold the same rows.
        r.RErev = 1 + (int)(i % 7);
        r.REchange = (int)(i / 10 + 1);
        r.REdate = 1700000000 + (int)i;
        r.REmodtime = r.REdate;
        r.REsize = i * 13;
        r.REafile.Set(f.c_str());
        r.REarev.Set("1.1");
        t->Put(&r, &e);
    }
    if (e.Test()) {
        StrBuf m;
        e.Fmt(m);
        fprintf(stderr, "fill: %s", m.Text());
    }
}

// Takes the bare mode letter, "d" or "r". The root is ".", so the working directory set by main's
// chdir decides which database is dumped or filled. A set error and a non-zero status both count
// as failure.
bool Engine(const char *mode, const char *file) {
    Options opts;
    Error e;
    StrBuf f(file);
    StrRef root(".");
    int status = RunJournalOperation(nullptr, nullptr, StrRef(mode), &opts, root, 1, &f, 0, nullptr, 1, nullptr, &e);
    if (e.Test() || status) {
        StrBuf m;
        e.Fmt(m);
        fprintf(stderr, "-j%s: %s", mode, m.Text());
        return false;
    }
    return true;
}

void Report(const char *what, long rows, double s) {
    printf("%-28s %8.2f s %12.0f rows/s\n", what, s, s > 0 ? rows / s : 0.0);
}

}   // namespace

int main(int argc, char **argv) {
    long rows = argc > 1 ? atol(argv[1]) : 1000000;
    std::string base = argc > 2 ? argv[2] : (std::filesystem::temp_directory_path() / "q9bench-ckp").string();
    // Whatever the directory argument names is deleted with all its contents, here and again after
    // a full comparison, so it must not hold anything worth keeping.
    std::filesystem::remove_all(base);
    std::string a = base + "/a", b = base + "/b", lite = base + "/lite";
    for (const auto &d : {a, b, lite}) std::filesystem::create_directories(d);

    if (chdir(a.c_str())) return 1;
    Fill(rows);
    // Started only after Fill, so building the table is not counted in the checkpoint time.
    auto t0 = Clock::now();
    if (!Engine("d", (base + "/ckp").c_str())) return 1;
    double dump = Seconds(t0);
    if (chdir(b.c_str())) return 1;
    t0 = Clock::now();
    if (!Engine("r", (base + "/ckp").c_str())) return 1;
    double replay = Seconds(t0);

    printf("%ld rows\n", rows);
    Report("checkpoint (-jd)", rows, dump);
    Report("replay (-jr)", rows, replay);

    if (system("command -v sqlite3 >/dev/null 2>&1") != 0) {
        printf("sqlite3 not found: no comparison\n");
        return 0;
    }
    // The same rows in SQLite, loaded untimed in one transaction.
    std::string sql = lite + "/load.sql";
    FILE *out = fopen(sql.c_str(), "w");
    if (!out) return 1;
    fputs(
        "PRAGMA journal_mode=OFF;\nBEGIN;\nCREATE TABLE rev(dfile TEXT, rev INT, change INT, date INT, "
        "modtime INT, size INT, afile TEXT, arev TEXT, PRIMARY KEY(dfile, rev));\n",
        out);
    for (long i = 0; i < rows; i++) {
        std::string f = FileName(i);
        fprintf(out, "INSERT INTO rev VALUES('%s',%ld,%ld,%ld,%ld,%ld,'%s','1.1');\n", f.c_str(), 1 + i % 7, i / 10 + 1,
                1700000000 + i, 1700000000 + i, i * 13, f.c_str());
    }
    fputs("COMMIT;\n", out);
    // Closing flushes the buffered tail, COMMIT included, before sqlite3 reads the script.
    fclose(out);
    std::string cmd = "sqlite3 '" + lite + "/one.db' < '" + sql + "' >/dev/null";
    if (system(cmd.c_str()) != 0) return 1;
    t0 = Clock::now();
    // This time includes starting a shell and sqlite3, while Engine runs inside this process.
    cmd = "sqlite3 '" + lite + "/one.db' .dump > '" + lite + "/dump.sql'";
    if (system(cmd.c_str()) != 0) return 1;
    double ldump = Seconds(t0);
    t0 = Clock::now();
    // two.db does not exist yet, so the dump's own CREATE TABLE finds an empty database.
    cmd = "sqlite3 '" + lite + "/two.db' < '" + lite + "/dump.sql'";
    if (system(cmd.c_str()) != 0) return 1;
    double lload = Seconds(t0);
    Report("sqlite3 .dump", rows, ldump);
    Report("sqlite3 < dump", rows, lload);
    // Below 1 ours took less time: 2 s against 4 s prints 0.50.
    printf("ratio (ours / sqlite3): checkpoint %.2f, replay %.2f\n", ldump > 0 ? dump / ldump : 0.0,
           lload > 0 ? replay / lload : 0.0);
    std::filesystem::remove_all(base);
    return 0;
}
