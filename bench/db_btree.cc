// layers: db schema
// The b-tree table file against SQLite on the same data: insert (one
// transaction), random lookups and an ordered scan of 1,000,000 rows with
// path-like keys, printed as times and as ratios (ours / SQLite's).
//
// Then small durable transactions: each a lock set on one table, a few
// rows put, the set's end (the journal made durable, then the table's
// commit), as commits per second; beside it the same table without a
// journal, and SQLite in WAL mode with synchronous=FULL, each transaction
// BEGIN, the rows, COMMIT. The gap between the first two rows is the cost
// of the journal's durability.
//
// SQLite is loaded at run time (libsqlite3.so.0), so the bench needs no
// extra link; without it only our figures are printed.
//
//   bench_db_btree [rows] [directory] [transactions]
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "db/btree.h"
#include "db/dbschema.h"
#include "db/env.h"
#include "db/journalfile.h"
#include "db/lockset.h"
#include "schema/dbvtypes.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Times {
    double insert = 0, get = 0, scan = 0;
    long long found = 0, scanned = 0;
};

// The few entry points used, by their C names.
struct Lite {
    struct Db;
    struct Stmt;
    using Destructor = void (*)(void *);
    int (*open)(const char *, Db **) = nullptr;
    int (*close)(Db *) = nullptr;
    int (*exec)(Db *, const char *, void *, void *, char **) = nullptr;
    int (*prepare)(Db *, const char *, int, Stmt **, const char **) = nullptr;
    int (*bindBlob)(Stmt *, int, const void *, int, Destructor) = nullptr;
    int (*step)(Stmt *) = nullptr;
    int (*reset)(Stmt *) = nullptr;
    int (*finalize)(Stmt *) = nullptr;
    int (*columnBytes)(Stmt *, int) = nullptr;
    const void *(*columnBlob)(Stmt *, int) = nullptr;
    void *lib = nullptr;

    bool Load() {
        lib = dlopen("libsqlite3.so.0", RTLD_NOW);
        if (!lib) return false;
        auto sym = [&](const char *n) { return dlsym(lib, n); };
        open = (decltype(open))sym("sqlite3_open");
        close = (decltype(close))sym("sqlite3_close");
        exec = (decltype(exec))sym("sqlite3_exec");
        prepare = (decltype(prepare))sym("sqlite3_prepare_v2");
        bindBlob = (decltype(bindBlob))sym("sqlite3_bind_blob");
        step = (decltype(step))sym("sqlite3_step");
        reset = (decltype(reset))sym("sqlite3_reset");
        finalize = (decltype(finalize))sym("sqlite3_finalize");
        columnBytes = (decltype(columnBytes))sym("sqlite3_column_bytes");
        columnBlob = (decltype(columnBlob))sym("sqlite3_column_blob");
        return open && close && exec && prepare && bindBlob && step && reset && finalize && columnBytes && columnBlob;
    }
};

constexpr int LiteRow = 100;
const Lite::Destructor LiteTransient = (Lite::Destructor)(intptr_t)-1;

Times RunOurs(const std::string &file, const std::vector<std::string> &keys, const std::vector<std::string> &gets,
              const std::string &val) {
    Times t;
    Error e;
    {
        BTree bt;
        bt.Open(file.c_str(), 0, 8192, 96, false, &e);
        bt.Lock(BTree::WRITE, true, &e);
        auto t0 = Clock::now();
        for (auto &k : keys) bt.Put(StrRef(k), StrRef(val), &e);
        bt.Lock(BTree::UNLOCKED, true, &e);   // commits
        t.insert = Seconds(t0);
    }
    BTree bt;
    bt.Open(file.c_str(), 1, 8192, 96, false, &e);
    bt.Lock(BTree::READ, true, &e);
    auto t0 = Clock::now();
    StrBuf d;
    for (auto &k : gets) t.found += bt.Get(StrRef(k), d, &e);
    t.get = Seconds(t0);
    t0 = Clock::now();
    BTCursor c(&bt, true);
    c.Position(nullptr);
    StrBuf k;
    while (c.Next(k, d, &e)) t.scanned++;
    t.scan = Seconds(t0);
    if (e.Test()) {
        StrBuf m;
        e.Fmt(m);
        fprintf(stderr, "%s", m.Text());
    }
    return t;
}

bool RunLite(Lite &L, const std::string &file, const std::vector<std::string> &keys,
             const std::vector<std::string> &gets, const std::string &val, Times &t) {
    Lite::Db *db = nullptr;
    if (L.open(file.c_str(), &db)) return false;
    L.exec(db, "CREATE TABLE t(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID", nullptr, nullptr, nullptr);
    Lite::Stmt *ins = nullptr, *sel = nullptr, *scan = nullptr;
    L.prepare(db, "INSERT OR REPLACE INTO t VALUES(?, ?)", -1, &ins, nullptr);
    auto t0 = Clock::now();
    L.exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (auto &k : keys) {
        L.bindBlob(ins, 1, k.data(), (int)k.size(), LiteTransient);
        L.bindBlob(ins, 2, val.data(), (int)val.size(), LiteTransient);
        L.step(ins);
        L.reset(ins);
    }
    L.exec(db, "COMMIT", nullptr, nullptr, nullptr);
    t.insert = Seconds(t0);
    L.prepare(db, "SELECT v FROM t WHERE k = ?", -1, &sel, nullptr);
    t0 = Clock::now();
    for (auto &k : gets) {
        L.bindBlob(sel, 1, k.data(), (int)k.size(), LiteTransient);
        if (L.step(sel) == LiteRow) {
            t.found++;
            (void)L.columnBlob(sel, 0);
        }
        L.reset(sel);
    }
    t.get = Seconds(t0);
    L.prepare(db, "SELECT k, v FROM t ORDER BY k", -1, &scan, nullptr);
    t0 = Clock::now();
    while (L.step(scan) == LiteRow) {
        (void)L.columnBlob(scan, 0);
        (void)L.columnBlob(scan, 1);
        t.scanned++;
    }
    t.scan = Seconds(t0);
    L.finalize(ins);
    L.finalize(sel);
    L.finalize(scan);
    L.close(db);
    return true;
}

// ---- small durable transactions

constexpr int RowsPerTxn = 3;

struct BenchRow {
    StrBuf key;
    StrBuf val;
};

// Commits per second of txns lock sets of RowsPerTxn puts each.
double RunDurable(const std::string &dir, int txns, bool journalOn, const std::vector<std::string> &keys,
                  const std::string &val) {
    static const DbColumnDecl cols[] = {{"BKkey", DbvTypeText::Get(), 1}, {"BKval", DbvTypeText::Get(), 1}};
    DbSchema schema(2, cols, 1, 1);
    DbRecordDb key(schema, (int)sizeof(BenchRow), "BKkey");
    DbTableDesc list[2] = {{"bench", &key, &schema}, {nullptr, nullptr, nullptr}};
    Error e;
    DbJournalFile j(DbJournalFile::Append);
    DbEnv env(list, dir.c_str());
    if (journalOn) {
        j.SetName(StrRef((dir + "/journal").c_str()));
        j.Open(1, &e);
        env.SetJournal(&j);
    }
    auto t0 = Clock::now();
    size_t at = 0;
    for (int i = 0; i < txns && !e.Test(); i++) {
        DbLockSet ls(&env);
        DbTable *t = ls.GetDb(0, DbLockSet::WRITE);
        if (!ls.Lock(&e, 2)) break;
        for (int r = 0; r < RowsPerTxn; r++) {
            BenchRow row;
            row.key.Set(keys[at++ % keys.size()].c_str());
            row.val.Set(val.c_str());
            t->Put(&row, &e);
        }
    }
    double secs = Seconds(t0);
    if (!e.Test() && env.StoredError().Test()) e = env.StoredError();
    env.SetJournal(nullptr);
    if (e.Test()) {
        StrBuf m;
        e.Fmt(m);
        fprintf(stderr, "%s", m.Text());
    }
    return txns / secs;
}

double RunLiteDurable(Lite &L, const std::string &file, int txns, const std::vector<std::string> &keys,
                      const std::string &val) {
    Lite::Db *db = nullptr;
    if (L.open(file.c_str(), &db)) return 0;
    L.exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    L.exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    L.exec(db, "CREATE TABLE t(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID", nullptr, nullptr, nullptr);
    Lite::Stmt *ins = nullptr;
    L.prepare(db, "INSERT OR REPLACE INTO t VALUES(?, ?)", -1, &ins, nullptr);
    auto t0 = Clock::now();
    size_t at = 0;
    for (int i = 0; i < txns; i++) {
        L.exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (int r = 0; r < RowsPerTxn; r++) {
            const std::string &k = keys[at++ % keys.size()];
            L.bindBlob(ins, 1, k.data(), (int)k.size(), LiteTransient);
            L.bindBlob(ins, 2, val.data(), (int)val.size(), LiteTransient);
            L.step(ins);
            L.reset(ins);
        }
        L.exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    double secs = Seconds(t0);
    L.finalize(ins);
    L.close(db);
    return txns / secs;
}

}  // namespace

int main(int argc, char **argv) {
    long rows = argc > 1 ? atol(argv[1]) : 1000000;
    std::string dir = argc > 2 ? argv[2] : "/tmp";
    int txns = argc > 3 ? atoi(argv[3]) : 1000;
    if (txns < 1) txns = 1;
    char tmpl[4096];
    snprintf(tmpl, sizeof(tmpl), "%s/q9bench.XXXXXX", dir.c_str());
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        return 1;
    }
    std::string work = tmpl;
    // Path-like keys in random order.
    std::mt19937 rng(42);
    std::vector<std::string> keys;
    keys.reserve((size_t)rows);
    char b[256];
    for (long i = 0; i < rows; i++) {
        snprintf(b, sizeof(b), "//depot/main/src/module%03ld/dir%02ld/file%06ld.cc", i % 997, (i / 997) % 50, i);
        keys.push_back(b);
    }
    std::shuffle(keys.begin(), keys.end(), rng);
    std::vector<std::string> gets;
    for (long i = 0; i < rows; i++) gets.push_back(keys[rng() % keys.size()]);
    std::string val(48, 'v');

    Times ours = RunOurs(work + "/db.bench", keys, gets, val);
    printf("rows %ld, key bytes ~%zu, value bytes %zu\n", rows, keys[0].size(), val.size());
    printf("%-14s %10s %10s %10s\n", "", "insert s", "get s", "scan s");
    printf("%-14s %10.3f %10.3f %10.3f   (found %lld, scanned %lld)\n", "b-tree", ours.insert, ours.get, ours.scan,
           ours.found, ours.scanned);
    Lite L;
    Times lite;
    bool haveLite = L.Load();
    if (haveLite && RunLite(L, work + "/bench.sqlite", keys, gets, val, lite)) {
        printf("%-14s %10.3f %10.3f %10.3f   (found %lld, scanned %lld)\n", "sqlite", lite.insert, lite.get,
               lite.scan, lite.found, lite.scanned);
        printf("%-14s %10.2f %10.2f %10.2f\n", "ratio b/s", ours.insert / lite.insert, ours.get / lite.get,
               ours.scan / lite.scan);
    } else {
        printf("sqlite: libsqlite3.so.0 not loadable, no comparison\n");
    }

    printf("\n%d durable transactions of %d rows\n", txns, RowsPerTxn);
    printf("%-32s %12s\n", "", "commits/s");
    std::filesystem::create_directory(work + "/durable");
    std::filesystem::create_directory(work + "/nojournal");
    double withJournal = RunDurable(work + "/durable", txns, true, keys, val);
    double without = RunDurable(work + "/nojournal", txns, false, keys, val);
    printf("%-32s %12.0f\n", "table + journal (durable)", withJournal);
    printf("%-32s %12.0f\n", "table, no journal", without);
    if (haveLite) {
        double liteRate = RunLiteDurable(L, work + "/durable.sqlite", txns, keys, val);
        printf("%-32s %12.0f\n", "sqlite WAL, synchronous=FULL", liteRate);
        printf("%-32s %12.2f\n", "ratio journal/sqlite", withJournal / liteRate);
    }
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
    return 0;
}
