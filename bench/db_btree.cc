// layers: db schema
// The b-tree table file against SQLite and LMDB on the same data, each
// engine driven through its own public interface in one run:
//   - point gets of random keys, on the raw b-tree and through DbTable;
//   - an ordered scan of every row, on the raw b-tree and through DbTable;
//   - small durable commits (a few rows each), their median latency;
//   - the CPU of such a commit on a small table and on the whole one;
//   - the same small commits from several processes at once (each its own
//     table, or all one table), as a server's workers commit: latency,
//     commits per second, and how many journal fsyncs they shared.
// Like with like: every engine's gets and scans run inside one read
// transaction, and every row read is copied into the same kind of sink (a
// string per field). Each read figure is the median of five rounds. Gets
// run with each engine's default cache, then with ours given the memory
// of SQLite's.
//
// SQLite (libsqlite3.so.0) and LMDB (liblmdb.so.0) are loaded at run time,
// so the bench needs neither to build; a missing one is reported and its
// rows left out.
//
//   bench_db_btree [rows] [directory] [transactions] [committers] [cpu|lock]
// With "cpu" only the commit CPU figures are taken; with "lock" only the
// CPU of a lock set over a journaled table with the live journal, and of
// its commit beside SQLite's.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "db/btfile.h"
#include "db/btree.h"
#include "db/dbschema.h"
#include "db/env.h"
#include "db/journalfile.h"
#include "db/journalsync.h"
#include "db/lockset.h"
#include "db/table.h"
#include "schema/dbvtypes.h"
#include "support/tunables.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string LoadNote() {
    double l[3] = {0, 0, 0};
    if (getloadavg(l, 3) != 3) return "load unknown";
    char b[96];
    snprintf(b, sizeof(b), "load %.2f %.2f %.2f, %ld cores", l[0], l[1], l[2], sysconf(_SC_NPROCESSORS_ONLN));
    return b;
}

constexpr int Rounds = 5;

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Rows per second of fn(), which handles rows rows; the median of Rounds.
double RateOf(long rows, const std::function<void()> &fn) {
    std::vector<double> r;
    for (int i = 0; i < Rounds; i++) {
        auto t0 = Clock::now();
        fn();
        r.push_back((double)rows / Seconds(t0));
    }
    return Median(r);
}

void Report(Error &e) {
    if (!e.Test()) return;
    StrBuf m;
    e.Fmt(m);
    fprintf(stderr, "%s", m.Text());
    e.Clear();
}

// What every engine copies each row it reads into.
struct Sink {
    std::string key, val;
    long rows = 0;
};

// ---- SQLite, by its C names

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
    int (*busyTimeout)(Db *, int) = nullptr;

    bool Load() {
        void *lib = dlopen("libsqlite3.so.0", RTLD_NOW);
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
        busyTimeout = (decltype(busyTimeout))sym("sqlite3_busy_timeout");
        return open && close && exec && prepare && bindBlob && step && reset && finalize && columnBytes && columnBlob &&
               busyTimeout;
    }
    void Col(Stmt *s, int c, std::string &out) {
        const void *p = columnBlob(s, c);
        out.assign((const char *)p, (size_t)columnBytes(s, c));
    }
};

constexpr int LiteRow = 100;
const Lite::Destructor LiteTransient = (Lite::Destructor)(intptr_t)-1;

// ---- LMDB, by its C names

struct Mdb {
    struct Env;
    struct Txn;
    struct Cursor;
    struct Val {
        size_t size;
        void *data;
    };
    static constexpr unsigned RdOnly = 0x20000, NoSubdir = 0x4000;
    static constexpr int First = 0, Next = 8;
    int (*envCreate)(Env **) = nullptr;
    int (*setMapsize)(Env *, size_t) = nullptr;
    int (*envOpen)(Env *, const char *, unsigned, unsigned) = nullptr;
    void (*envClose)(Env *) = nullptr;
    int (*txnBegin)(Env *, Txn *, unsigned, Txn **) = nullptr;
    int (*txnCommit)(Txn *) = nullptr;
    void (*txnAbort)(Txn *) = nullptr;
    int (*dbiOpen)(Txn *, const char *, unsigned, unsigned *) = nullptr;
    int (*put)(Txn *, unsigned, Val *, Val *, unsigned) = nullptr;
    int (*get)(Txn *, unsigned, Val *, Val *) = nullptr;
    int (*cursorOpen)(Txn *, unsigned, Cursor **) = nullptr;
    int (*cursorGet)(Cursor *, Val *, Val *, int) = nullptr;
    void (*cursorClose)(Cursor *) = nullptr;

    bool Load() {
        void *lib = dlopen("liblmdb.so.0", RTLD_NOW);
        if (!lib) return false;
        auto sym = [&](const char *n) { return dlsym(lib, n); };
        envCreate = (decltype(envCreate))sym("mdb_env_create");
        setMapsize = (decltype(setMapsize))sym("mdb_env_set_mapsize");
        envOpen = (decltype(envOpen))sym("mdb_env_open");
        envClose = (decltype(envClose))sym("mdb_env_close");
        txnBegin = (decltype(txnBegin))sym("mdb_txn_begin");
        txnCommit = (decltype(txnCommit))sym("mdb_txn_commit");
        txnAbort = (decltype(txnAbort))sym("mdb_txn_abort");
        dbiOpen = (decltype(dbiOpen))sym("mdb_dbi_open");
        put = (decltype(put))sym("mdb_put");
        get = (decltype(get))sym("mdb_get");
        cursorOpen = (decltype(cursorOpen))sym("mdb_cursor_open");
        cursorGet = (decltype(cursorGet))sym("mdb_cursor_get");
        cursorClose = (decltype(cursorClose))sym("mdb_cursor_close");
        return envCreate && setMapsize && envOpen && envClose && txnBegin && txnCommit && txnAbort && dbiOpen && put &&
               get && cursorOpen && cursorGet && cursorClose;
    }
    Env *Open(const std::string &file) {
        Env *env = nullptr;
        if (envCreate(&env)) return nullptr;
        setMapsize(env, (size_t)8 << 30);
        if (envOpen(env, file.c_str(), NoSubdir, 0644)) {
            envClose(env);
            return nullptr;
        }
        return env;
    }
};

// ---- the rows

struct Data {
    std::vector<std::string> keys;   // random order
    std::vector<std::string> gets;   // keys to look up, random
    std::string val;
};

struct BenchRow {
    StrBuf key;
    StrBuf val;
};

const DbColumnDecl benchCols[] = {{"BKkey", DbvTypeText::Get(), 1}, {"BKval", DbvTypeText::Get(), 1}};

struct Layout {
    DbSchema schema{2, benchCols, 1, 1};
    DbRecordDb key{schema, (int)sizeof(BenchRow), "BKkey"};
};

// ---- read figures

struct Reads {
    double get = 0, scan = 0;
    long found = 0, scanned = 0;
};

Reads OursRaw(const std::string &file, const Data &d, int cachePages, bool fill) {
    Reads r;
    Error e;
    if (fill) {
        BTree bt;
        bt.Open(file.c_str(), 0, 8192, cachePages, false, &e);
        bt.Lock(BTree::WRITE, true, &e);
        for (auto &k : d.keys) bt.Put(StrRef(k), StrRef(d.val), &e);
        bt.Lock(BTree::UNLOCKED, true, &e);
    }
    BTree bt;
    bt.Open(file.c_str(), 1, 8192, cachePages, false, &e);
    bt.Lock(BTree::READ, true, &e);
    Sink s;
    StrBuf data, key;
    r.get = RateOf((long)d.gets.size(), [&] {
        s.rows = 0;
        for (auto &k : d.gets)
            if (bt.Get(StrRef(k), data, &e)) {
                s.val.assign(data.Text(), (size_t)data.Length());
                s.rows++;
            }
        r.found = s.rows;
    });
    r.scan = RateOf((long)d.keys.size(), [&] {
        s.rows = 0;
        BTCursor c(&bt, true);
        c.Position(nullptr);
        while (c.Next(key, data, &e)) {
            s.key.assign(key.Text(), (size_t)key.Length());
            s.val.assign(data.Text(), (size_t)data.Length());
            s.rows++;
        }
        r.scanned = s.rows;
    });
    Report(e);
    return r;
}

// Puts n rows, the i-th keyed key(i), in one commit.
template <class KeyOf>
void PutInOneCommit(DbTable &t, BenchRow &row, size_t n, KeyOf key, const std::string &val, Error *e) {
    t.Lock(DbTable::WRITE, true, e);
    for (size_t i = 0; i < n; i++) {
        row.key.Set(StrRef(key(i)));
        row.val.Set(StrRef(val));
        t.Put(&row, e);
    }
    t.Lock(DbTable::NONE, true, e);
}

Reads OursTable(const std::string &file, const Data &d, bool fill) {
    Reads r;
    Error e;
    Layout lay;
    if (fill) {
        DbTable t(file.c_str(), &lay.key, &lay.schema, DbTableDesc::NotJournaled);
        t.Open(0, &e);
        BenchRow row;
        PutInOneCommit(
            t, row, d.keys.size(), [&](size_t i) -> const std::string & { return d.keys[i]; }, d.val, &e);
    }
    DbTable t(file.c_str(), &lay.key, &lay.schema, DbTableDesc::NotJournaled);
    t.Open(1, &e);
    t.Lock(DbTable::READ, true, &e);
    Sink s;
    BenchRow row;
    r.get = RateOf((long)d.gets.size(), [&] {
        s.rows = 0;
        for (auto &k : d.gets) {
            row.key.Set(StrRef(k));
            if (t.Get(&row, &e)) {
                s.val.assign(row.val.Text(), (size_t)row.val.Length());
                s.rows++;
            }
        }
        r.found = s.rows;
    });
    r.scan = RateOf((long)d.keys.size(), [&] {
        s.rows = 0;
        DbCursor c(&t, DbCursor::Sequential);
        c.Position(nullptr);
        while (c.Next(&row, &e)) {
            s.key.assign(row.key.Text(), (size_t)row.key.Length());
            s.val.assign(row.val.Text(), (size_t)row.val.Length());
            s.rows++;
        }
        r.scanned = s.rows;
    });
    Report(e);
    return r;
}

bool LiteReads(Lite &L, const std::string &file, const Data &d, Reads &r) {
    Lite::Db *db = nullptr;
    if (L.open(file.c_str(), &db)) return false;
    L.exec(db, "CREATE TABLE t(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID", nullptr, nullptr, nullptr);
    Lite::Stmt *ins = nullptr, *sel = nullptr, *scan = nullptr;
    L.prepare(db, "INSERT OR REPLACE INTO t VALUES(?, ?)", -1, &ins, nullptr);
    L.exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (auto &k : d.keys) {
        L.bindBlob(ins, 1, k.data(), (int)k.size(), LiteTransient);
        L.bindBlob(ins, 2, d.val.data(), (int)d.val.size(), LiteTransient);
        L.step(ins);
        L.reset(ins);
    }
    L.exec(db, "COMMIT", nullptr, nullptr, nullptr);
    L.prepare(db, "SELECT v FROM t WHERE k = ?", -1, &sel, nullptr);
    L.prepare(db, "SELECT k, v FROM t ORDER BY k", -1, &scan, nullptr);
    Sink s;
    L.exec(db, "BEGIN", nullptr, nullptr, nullptr);   // one read transaction
    r.get = RateOf((long)d.gets.size(), [&] {
        s.rows = 0;
        for (auto &k : d.gets) {
            L.bindBlob(sel, 1, k.data(), (int)k.size(), LiteTransient);
            if (L.step(sel) == LiteRow) {
                L.Col(sel, 0, s.val);
                s.rows++;
            }
            L.reset(sel);
        }
        r.found = s.rows;
    });
    r.scan = RateOf((long)d.keys.size(), [&] {
        s.rows = 0;
        while (L.step(scan) == LiteRow) {
            L.Col(scan, 0, s.key);
            L.Col(scan, 1, s.val);
            s.rows++;
        }
        L.reset(scan);
        r.scanned = s.rows;
    });
    L.exec(db, "COMMIT", nullptr, nullptr, nullptr);
    L.finalize(ins);
    L.finalize(sel);
    L.finalize(scan);
    L.close(db);
    return true;
}

bool MdbReads(Mdb &M, const std::string &file, const Data &d, Reads &r) {
    Mdb::Env *env = M.Open(file);
    if (!env) return false;
    Mdb::Txn *txn = nullptr;
    unsigned dbi = 0;
    M.txnBegin(env, nullptr, 0, &txn);
    M.dbiOpen(txn, nullptr, 0, &dbi);
    for (auto &k : d.keys) {
        Mdb::Val kv{k.size(), (void *)k.data()}, vv{d.val.size(), (void *)d.val.data()};
        M.put(txn, dbi, &kv, &vv, 0);
    }
    M.txnCommit(txn);
    M.txnBegin(env, nullptr, Mdb::RdOnly, &txn);   // one read transaction
    Sink s;
    r.get = RateOf((long)d.gets.size(), [&] {
        s.rows = 0;
        for (auto &k : d.gets) {
            Mdb::Val kv{k.size(), (void *)k.data()}, vv{0, nullptr};
            if (!M.get(txn, dbi, &kv, &vv)) {
                s.val.assign((const char *)vv.data, vv.size);
                s.rows++;
            }
        }
        r.found = s.rows;
    });
    r.scan = RateOf((long)d.keys.size(), [&] {
        s.rows = 0;
        Mdb::Cursor *c = nullptr;
        M.cursorOpen(txn, dbi, &c);
        Mdb::Val kv{0, nullptr}, vv{0, nullptr};
        for (int op = Mdb::First; !M.cursorGet(c, &kv, &vv, op); op = Mdb::Next) {
            s.key.assign((const char *)kv.data, kv.size);
            s.val.assign((const char *)vv.data, vv.size);
            s.rows++;
        }
        M.cursorClose(c);
        r.scanned = s.rows;
    });
    M.txnAbort(txn);
    M.envClose(env);
    return true;
}

// ---- small durable commits

constexpr int RowsPerTxn = 3;

// Median milliseconds of one commit: lock set, RowsPerTxn puts, its end.
double OursDurable(const std::string &dir, int txns, bool journalOn, const Data &d, int tables = 1) {
    Layout lay;
    DbTableDesc list[3] = {
        {"bench", &lay.key, &lay.schema}, {"bench2", &lay.key, &lay.schema}, {nullptr, nullptr, nullptr}};
    if (tables < 2) list[1] = list[2];
    Error e;
    DbJournalFile j(DbJournalFile::Append);
    DbEnv env(list, dir.c_str());
    if (journalOn) {
        j.SetName(StrRef((dir + "/journal").c_str()));
        j.Open(1, &e);
        env.SetJournal(&j);
    }
    std::vector<double> ms;
    size_t at = 0;
    for (int i = 0; i < txns && !e.Test(); i++) {
        auto t0 = Clock::now();
        {
            DbLockSet ls(&env);
            DbTable *t[2] = {ls.GetDb(0, DbLockSet::WRITE), tables > 1 ? ls.GetDb(1, DbLockSet::WRITE) : nullptr};
            if (!ls.Lock(&e, 2)) break;
            for (int r = 0; r < RowsPerTxn; r++) {
                BenchRow row;
                row.key.Set(StrRef(d.keys[at++ % d.keys.size()]));
                row.val.Set(StrRef(d.val));
                t[r % tables]->Put(&row, &e);
            }
        }
        ms.push_back(Seconds(t0) * 1e3);
    }
    if (!e.Test() && env.StoredError().Test()) e = env.StoredError();
    env.SetJournal(nullptr);
    Report(e);
    return Median(ms);
}

// One SQLite transaction of RowsPerTxn puts from the key list at "at"; its
// time in milliseconds.
double LiteCommit(Lite &L, Lite::Db *db, Lite::Stmt *ins, const char *begin, const Data &d, size_t &at) {
    auto t0 = Clock::now();
    L.exec(db, begin, nullptr, nullptr, nullptr);
    for (int r = 0; r < RowsPerTxn; r++) {
        const std::string &k = d.keys[at++ % d.keys.size()];
        L.bindBlob(ins, 1, k.data(), (int)k.size(), LiteTransient);
        L.bindBlob(ins, 2, d.val.data(), (int)d.val.size(), LiteTransient);
        L.step(ins);
        L.reset(ins);
    }
    L.exec(db, "COMMIT", nullptr, nullptr, nullptr);
    return Seconds(t0) * 1e3;
}

double LiteDurable(Lite &L, const std::string &file, int txns, const Data &d) {
    Lite::Db *db = nullptr;
    if (L.open(file.c_str(), &db)) return 0;
    L.exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    L.exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    L.exec(db, "CREATE TABLE t(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID", nullptr, nullptr, nullptr);
    Lite::Stmt *ins = nullptr;
    L.prepare(db, "INSERT OR REPLACE INTO t VALUES(?, ?)", -1, &ins, nullptr);
    std::vector<double> ms;
    size_t at = 0;
    for (int i = 0; i < txns; i++) { ms.push_back(LiteCommit(L, db, ins, "BEGIN", d, at)); }
    L.finalize(ins);
    L.close(db);
    return Median(ms);
}

double MdbDurable(Mdb &M, const std::string &file, int txns, const Data &d) {
    Mdb::Env *env = M.Open(file);
    if (!env) return 0;
    std::vector<double> ms;
    size_t at = 0;
    unsigned dbi = 0;
    for (int i = 0; i < txns; i++) {
        auto t0 = Clock::now();
        Mdb::Txn *txn = nullptr;
        M.txnBegin(env, nullptr, 0, &txn);
        M.dbiOpen(txn, nullptr, 0, &dbi);
        for (int r = 0; r < RowsPerTxn; r++) {
            const std::string &k = d.keys[at++ % d.keys.size()];
            Mdb::Val kv{k.size(), (void *)k.data()}, vv{d.val.size(), (void *)d.val.data()};
            M.put(txn, dbi, &kv, &vv, 0);
        }
        M.txnCommit(txn);
        ms.push_back(Seconds(t0) * 1e3);
    }
    M.envClose(env);
    return Median(ms);
}

// ---- commit CPU against the table's size

double ThreadCpu() {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// One call a tree made on its file.
struct FileCall {
    enum Kind { Read, Write, Sync, Truncate, Lock, Stat, Map } kind;
    uint64_t off = 0, n = 0;
    int op = 0;
};

// The system's files, with the calls of every file opened through them
// noted while a log is set: the floor makes the same calls again.
class RecordingFiles final : public BTFiles {
public:
    std::vector<FileCall> *log = nullptr;

    BTFile *Open(const char *path, bool create, bool &readOnly) override {
        BTFile *f = BTFiles::Posix()->Open(path, create, readOnly);
        return f ? new File(f, this) : nullptr;
    }
    int SyncDir(const char *dir) override { return BTFiles::Posix()->SyncDir(dir); }
    uint64_t Boot() override { return BTFiles::Posix()->Boot(); }

private:
    class File final : public BTFile {
    public:
        File(BTFile *f, RecordingFiles *o) : in(f), owner(o) {}
        ssize_t Read(char *buf, size_t n, uint64_t off) override {
            Note(FileCall::Read, off, n);
            return in->Read(buf, n, off);
        }
        ssize_t Write(const char *buf, size_t n, uint64_t off) override {
            Note(FileCall::Write, off, n);
            return in->Write(buf, n, off);
        }
        int Sync() override {
            Note(FileCall::Sync);
            return in->Sync();
        }
        int Truncate(uint64_t size) override {
            Note(FileCall::Truncate, size);
            return in->Truncate(size);
        }
        int Lock(int op) override {
            Note(FileCall::Lock, 0, 0, op);
            return in->Lock(op);
        }
        bool Stat(Info &out) override {
            Note(FileCall::Stat);
            return in->Stat(out);
        }
        const char *Map(uint64_t n) override {
            // Only a mapping made anew costs the system anything.
            if (n > mapped) Note(FileCall::Map, 0, n);
            const char *m = in->Map(n);
            if (m && n > mapped) mapped = n;
            return m;
        }

    private:
        void Note(FileCall::Kind k, uint64_t off = 0, uint64_t n = 0, int op = 0) {
            if (owner->log) owner->log->push_back({k, off, n, op});
        }
        std::unique_ptr<BTFile> in;
        RecordingFiles *owner;
        uint64_t mapped = 0;
    };
};

// Files held in memory, for the tree's own work with no system calls:
// each file lives in a fixed reservation, so its view never moves as it
// grows. Sync and lock do nothing.
class MemFiles final : public BTFiles {
public:
    BTFile *Open(const char *path, bool create, bool &readOnly) override {
        (void)path;
        readOnly = false;
        if (!create) {
            errno = ENOENT;
            return nullptr;
        }
        void *m = mmap(nullptr, Reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (m == MAP_FAILED) return nullptr;
        return new File((char *)m);
    }
    int SyncDir(const char *) override { return 0; }
    uint64_t Boot() override { return BTFiles::Posix()->Boot(); }

private:
    static constexpr size_t Reserve = (size_t)4 << 30;
    class File final : public BTFile {
    public:
        explicit File(char *m) : mem(m) {}
        ~File() override { munmap(mem, Reserve); }
        ssize_t Read(char *buf, size_t n, uint64_t off) override {
            if (off >= size) return 0;
            n = (size_t)std::min<uint64_t>(n, size - off);
            memcpy(buf, mem + off, n);
            return (ssize_t)n;
        }
        ssize_t Write(const char *buf, size_t n, uint64_t off) override {
            if (off + n > Reserve) {
                errno = ENOSPC;
                return -1;
            }
            memcpy(mem + off, buf, n);
            size = std::max<uint64_t>(size, off + n);
            return (ssize_t)n;
        }
        int Sync() override { return 0; }
        int Truncate(uint64_t s) override {
            if (s > Reserve) return -1;
            if (s < size) memset(mem + s, 0, (size_t)(size - s));
            size = s;
            return 0;
        }
        int Lock(int) override { return 0; }
        bool Stat(Info &out) override {
            out.size = size;
            out.dev = 0;
            out.ino = (uint64_t)(uintptr_t)mem;
            return true;
        }
        const char *Map(uint64_t n) override { return n <= size ? mem : nullptr; }

    private:
        char *mem;
        uint64_t size = 0;
    };
};

// The floor's file: its descriptor, its mapping and a buffer as large as
// the largest transfer.
struct FloorFile {
    int fd = -1;
    void *map = nullptr;
    size_t mapLen = 0;
    std::string buf;
    ~FloorFile() {
        if (map) munmap(map, mapLen);
        if (fd >= 0) close(fd);
    }
};

// The recorded calls made again on the floor's file; false when one fails.
bool Replay(FloorFile &f, const std::vector<FileCall> &calls) {
    struct stat st;
    for (const FileCall &c : calls) {
        bool ok = true;
        switch (c.kind) {
        case FileCall::Read: ok = pread(f.fd, f.buf.data(), (size_t)c.n, (off_t)c.off) >= 0; break;
        case FileCall::Write: ok = pwrite(f.fd, f.buf.data(), (size_t)c.n, (off_t)c.off) == (ssize_t)c.n; break;
        case FileCall::Sync: ok = fdatasync(f.fd) == 0; break;
        case FileCall::Truncate: ok = ftruncate(f.fd, (off_t)c.off) == 0; break;
        case FileCall::Lock: ok = flock(f.fd, c.op) == 0; break;
        case FileCall::Stat: ok = fstat(f.fd, &st) == 0; break;
        case FileCall::Map:
            if (f.map) munmap(f.map, f.mapLen);
            f.map = mmap(nullptr, (size_t)c.n, PROT_READ, MAP_SHARED, f.fd, 0);
            f.mapLen = (size_t)c.n;
            if (f.map == MAP_FAILED) f.map = nullptr;
            ok = f.map != nullptr;
            break;
        }
        if (!ok) return false;
    }
    return true;
}

// CPU microseconds of one durable commit of RowsPerTxn rows with random
// keys of the table's: ours, SQLite's and the floor under ours taken in
// turn, commit by commit, so that all see the same load. The floor is
// what the system alone charges for the commit of ours just made: each
// call that commit made on its file (lock, reads, writes, syncs, sizes,
// mappings) made again, at the same places and of the same sizes, on a
// copy of the table's file taken before the commits, with no tree work
// between them. Ours once more on a table of the same rows whose file is
// in memory (no system calls): the tree's own work. Medians, and means
// (SQLite moves its log into the database file every thousand pages or
// so: the mean carries that, the median not).
struct CommitCpu {
    double ours = 0, lite = 0, floor = 0, tree = 0;
    double oursMean = 0, liteMean = 0, floorMean = 0, treeMean = 0;
    double pages = 0;   // our pages written per commit
};

double Mean(const std::vector<double> &v) {
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? 0 : sum / (double)v.size();
}

CommitCpu CommitCpuOf(Lite *L, const std::string &file, const std::string &liteFile, const Data &d, size_t rows,
                      int txns, bool fill) {
    CommitCpu out;
    Layout lay;
    Error e;
    RecordingFiles recorder;   // outlives the table's file
    BTFiles::SetDefault(&recorder);
    DbTable t(file.c_str(), &lay.key, &lay.schema, DbTableDesc::NotJournaled);
    t.Open(0, &e);
    BenchRow row;
    // The same table with its file in memory: the tree's work alone.
    MemFiles inMemory;
    BTFiles::SetDefault(&inMemory);
    DbTable m((file + ".mem").c_str(), &lay.key, &lay.schema, DbTableDesc::NotJournaled);
    m.Open(0, &e);
    BTFiles::SetDefault(nullptr);
    auto nth = [&](size_t i) -> const std::string & { return d.keys[i]; };
    PutInOneCommit(m, row, rows, nth, d.val, &e);
    if (fill) PutInOneCommit(t, row, rows, nth, d.val, &e);
    Lite::Db *db = nullptr;
    Lite::Stmt *ins = nullptr;
    auto put = [&](const std::string &k) {
        L->bindBlob(ins, 1, k.data(), (int)k.size(), LiteTransient);
        L->bindBlob(ins, 2, d.val.data(), (int)d.val.size(), LiteTransient);
        L->step(ins);
        L->reset(ins);
    };
    if (L && L->open(liteFile.c_str(), &db)) L = nullptr;
    if (L) {
        L->exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        L->exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
        L->exec(db, "CREATE TABLE IF NOT EXISTS t(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID", nullptr, nullptr,
                nullptr);
        L->prepare(db, "INSERT OR REPLACE INTO t VALUES(?, ?)", -1, &ins, nullptr);
        if (fill) {
            L->exec(db, "BEGIN", nullptr, nullptr, nullptr);
            for (size_t i = 0; i < rows; i++) put(d.keys[i]);
            L->exec(db, "COMMIT", nullptr, nullptr, nullptr);
        }
    }
    // The floor's file: a copy of the table's, synced, so that its writes
    // land on blocks the file has as the table's do.
    const std::string floorFile = file + ".floor";
    FloorFile ff;
    std::error_code ec;
    if (std::filesystem::copy_file(file, floorFile, std::filesystem::copy_options::overwrite_existing, ec))
        ff.fd = open(floorFile.c_str(), O_RDWR);
    if (ff.fd >= 0 && fsync(ff.fd) < 0) {
        close(ff.fd);
        ff.fd = -1;
    }
    std::mt19937 rng(7), liteRng(7), treeRng(7);
    // Keys drawn by one of the generators, so each table gets the same run.
    auto drawn = [&](std::mt19937 &g) { return [&](size_t) -> const std::string & { return d.keys[g() % rows]; }; };
    std::vector<double> ours, lite, fl, tree;
    std::vector<FileCall> calls;
    calls.reserve(256);
    uint64_t pagesAll = 0;
    for (int i = 0; i < txns && !e.Test(); i++) {
        const uint64_t before = t.Tree().GetCounters().pagesOut;
        calls.clear();
        recorder.log = &calls;
        double t0 = ThreadCpu();
        PutInOneCommit(t, row, RowsPerTxn, drawn(rng), d.val, &e);
        ours.push_back((ThreadCpu() - t0) * 1e6);
        recorder.log = nullptr;
        // Its nodes and its free list.
        const uint64_t pages = t.Tree().GetCounters().pagesOut - before + 1;
        pagesAll += pages;
        if (L) {
            t0 = ThreadCpu();
            L->exec(db, "BEGIN", nullptr, nullptr, nullptr);
            for (int r = 0; r < RowsPerTxn; r++) put(d.keys[liteRng() % rows]);
            L->exec(db, "COMMIT", nullptr, nullptr, nullptr);
            lite.push_back((ThreadCpu() - t0) * 1e6);
        }
        t0 = ThreadCpu();
        PutInOneCommit(m, row, RowsPerTxn, drawn(treeRng), d.val, &e);
        tree.push_back((ThreadCpu() - t0) * 1e6);
        if (ff.fd < 0) continue;
        for (const FileCall &c : calls)
            if ((c.kind == FileCall::Read || c.kind == FileCall::Write) && ff.buf.size() < c.n)
                ff.buf.resize((size_t)c.n, 'p');
        t0 = ThreadCpu();
        bool ok = Replay(ff, calls);
        if (ok) fl.push_back((ThreadCpu() - t0) * 1e6);
    }
    Report(e);
    if (L) {
        L->finalize(ins);
        L->close(db);
    }
    unlink(floorFile.c_str());
    out.pages = ours.empty() ? 0 : (double)pagesAll / (double)ours.size();
    out.ours = Median(ours);
    out.lite = Median(lite);
    out.floor = Median(fl);
    out.oursMean = Mean(ours);
    out.liteMean = Mean(lite);
    out.floorMean = Mean(fl);
    out.tree = Median(tree);
    out.treeMean = Mean(tree);
    return out;
}

// ---- a lock set's own cost

// CPU microseconds of a lock set over one journaled table of an
// environment with the live journal, as a server's command takes it:
// taken to read and given back; and taken to write with RowsPerTxn rows
// put and committed, the server's durable commit (its journal fsynced).
// SQLite's commit of the same rows in WAL mode with synchronous=FULL (one
// fsync of its log, as ours has one of the journal) in turn. Both tables
// hold every key first, so the commits change a tree of that size.
// Medians of txns each.
struct LockCpu {
    double read = 0, commit = 0, lite = 0;
};

LockCpu LockCpuOf(Lite *L, const std::string &dir, const Data &d, int txns) {
    LockCpu out;
    Layout lay;
    DbTableDesc list[2] = {{"bench", &lay.key, &lay.schema}, {nullptr, nullptr, nullptr}};
    Error e;
    BenchRow row;
    auto nth = [&](size_t i) -> const std::string & { return d.keys[i]; };
    {
        // Filled as the table's own file, not through the journal.
        DbTable t((dir + "/db.bench").c_str(), &lay.key, &lay.schema, DbTableDesc::NotJournaled);
        t.Open(0, &e);
        PutInOneCommit(t, row, d.keys.size(), nth, d.val, &e);
    }
    DbJournalFile j(DbJournalFile::Append);
    j.SetName(StrRef((dir + "/journal").c_str()));
    j.Open(1, &e);
    DbEnv env(list, dir.c_str());
    env.SetJournal(&j);
    std::mt19937 rng(11), liteRng(11);
    auto commit = [&] {
        DbLockSet ls(&env);
        DbTable *t = ls.GetDb(0, DbLockSet::WRITE);
        if (!ls.Lock(&e, 2)) return;
        for (int r = 0; r < RowsPerTxn; r++) {
            row.key.Set(StrRef(d.keys[rng() % d.keys.size()]));
            row.val.Set(StrRef(d.val));
            t->Put(&row, &e);
        }
    };
    Lite::Db *db = nullptr;
    Lite::Stmt *ins = nullptr;
    if (L && L->open((dir + "/lock.sqlite").c_str(), &db)) L = nullptr;
    if (L) {
        L->exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        L->exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
        L->exec(db, "CREATE TABLE t(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID", nullptr, nullptr, nullptr);
        L->prepare(db, "INSERT OR REPLACE INTO t VALUES(?, ?)", -1, &ins, nullptr);
        L->exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (const std::string &k : d.keys) {
            L->bindBlob(ins, 1, k.data(), (int)k.size(), LiteTransient);
            L->bindBlob(ins, 2, d.val.data(), (int)d.val.size(), LiteTransient);
            L->step(ins);
            L->reset(ins);
        }
        L->exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    auto liteCommit = [&] {
        L->exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (int r = 0; r < RowsPerTxn; r++) {
            const std::string &k = d.keys[liteRng() % d.keys.size()];
            L->bindBlob(ins, 1, k.data(), (int)k.size(), LiteTransient);
            L->bindBlob(ins, 2, d.val.data(), (int)d.val.size(), LiteTransient);
            L->step(ins);
            L->reset(ins);
        }
        L->exec(db, "COMMIT", nullptr, nullptr, nullptr);
    };
    for (int i = 0; i < 100 && !e.Test(); i++) {
        commit();
        if (L) liteCommit();
    }
    std::vector<double> reads, commits, lites;
    for (int i = 0; i < txns && !e.Test(); i++) {
        double t0 = ThreadCpu();
        {
            DbLockSet ls(&env);
            ls.GetDb(0, DbLockSet::READ);
            ls.Lock(&e, 2);
        }
        reads.push_back((ThreadCpu() - t0) * 1e6);
        t0 = ThreadCpu();
        commit();
        commits.push_back((ThreadCpu() - t0) * 1e6);
        if (!L) continue;
        t0 = ThreadCpu();
        liteCommit();
        lites.push_back((ThreadCpu() - t0) * 1e6);
    }
    if (!e.Test() && env.StoredError().Test()) e = env.StoredError();
    env.SetJournal(nullptr);
    Report(e);
    if (L) {
        L->finalize(ins);
        L->close(db);
    }
    out.read = Median(reads);
    out.commit = Median(commits);
    out.lite = Median(lites);
    return out;
}

// ---- concurrent committers

// A lock handed over unfairly gives a low median and a long tail: the
// mean and the 99th percentile show the tail.
struct Load {
    double median = 0, mean = 0, p99 = 0;   // microseconds of one commit
    double perSecond = 0;                   // commits of all committers
};

// `procs` forked processes run commits(proc, latencies) at once, each
// filling `each` latencies in milliseconds; they start together.
Load Concurrent(int procs, int each, const std::function<void(int, double *)> &commits) {
    size_t n = (size_t)procs * (size_t)each;
    void *m = mmap(nullptr, n * sizeof(double), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return {};
    double *lat = (double *)m;
    int go[2];
    if (pipe(go) < 0) return {};
    std::vector<pid_t> kids;
    for (int p = 0; p < procs; p++) {
        pid_t k = fork();
        if (k == 0) {
            close(go[1]);
            char c;
            while (read(go[0], &c, 1) > 0) {}
            commits(p, lat + (size_t)p * (size_t)each);
            _exit(0);
        }
        if (k > 0) kids.push_back(k);
    }
    close(go[0]);
    auto t0 = Clock::now();
    close(go[1]);
    for (pid_t k : kids) waitpid(k, nullptr, 0);
    double wall = Seconds(t0);
    std::vector<double> v(lat, lat + n);
    munmap(m, n * sizeof(double));
    std::sort(v.begin(), v.end());
    double sum = 0;
    for (double x : v) sum += x;
    return {v[n / 2] * 1e3, sum / (double)n * 1e3, v[n * 99 / 100] * 1e3, (double)n / wall};
}

// One committer of ours, a worker with its own environment and journal
// object: `each` commits of RowsPerTxn rows to "bench" or to its own table.
void OursCommitter(const std::string &dir, int proc, int each, bool ownTable, const Data &d, double *lat) {
    Layout lay;
    std::string name = ownTable ? "bench" + std::to_string(proc) : "bench";
    DbTableDesc list[2] = {{name.c_str(), &lay.key, &lay.schema}, {nullptr, nullptr, nullptr}};
    Error e;
    DbJournalFile j(DbJournalFile::Append);
    j.SetName(StrRef((dir + "/journal").c_str()));
    j.Open(1, &e);
    DbEnv env(list, dir.c_str());
    env.SetJournal(&j);
    size_t at = (size_t)proc * (size_t)each * RowsPerTxn;
    for (int i = 0; i < each && !e.Test(); i++) {
        auto t0 = Clock::now();
        {
            DbLockSet ls(&env);
            DbTable *t = ls.GetDb(0, DbLockSet::WRITE);
            if (!ls.Lock(&e, 2)) break;
            for (int r = 0; r < RowsPerTxn; r++) {
                BenchRow row;
                row.key.Set(StrRef(d.keys[at++ % d.keys.size()]));
                row.val.Set(StrRef(d.val));
                t->Put(&row, &e);
            }
        }
        lat[i] = Seconds(t0) * 1e3;
    }
    if (!e.Test() && env.StoredError().Test()) e = env.StoredError();
    env.SetJournal(nullptr);
    Report(e);
}

// The database file of a SQLite committer: like ours, a committer with a
// table of its own has a file of its own.
std::string LiteFile(const std::string &file, int proc, bool ownTable) {
    return ownTable ? file + "." + std::to_string(proc) : file;
}

// The same against SQLite in WAL mode: table t of one database, or table
// t<proc> of the committer's own database.
void LiteCommitter(Lite &L, const std::string &file, int proc, int each, bool ownTable, const Data &d, double *lat) {
    Lite::Db *db = nullptr;
    if (L.open(LiteFile(file, proc, ownTable).c_str(), &db)) return;
    L.busyTimeout(db, 60000);
    L.exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    std::string sql = "INSERT OR REPLACE INTO t" + (ownTable ? std::to_string(proc) : std::string()) + " VALUES(?, ?)";
    Lite::Stmt *ins = nullptr;
    L.prepare(db, sql.c_str(), -1, &ins, nullptr);
    size_t at = (size_t)proc * (size_t)each * RowsPerTxn;
    for (int i = 0; i < each; i++) { lat[i] = LiteCommit(L, db, ins, "BEGIN IMMEDIATE", d, at); }
    L.finalize(ins);
    L.close(db);
}

// The committers' databases in WAL mode: one with table t, or one per
// committer with its table t<proc>.
bool LiteSetUp(Lite &L, const std::string &file, int procs, bool ownTable) {
    for (int p = 0; p < (ownTable ? procs : 1); p++) {
        Lite::Db *db = nullptr;
        if (L.open(LiteFile(file, p, ownTable).c_str(), &db)) return false;
        L.exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        std::string sql = "CREATE TABLE t" + (ownTable ? std::to_string(p) : std::string()) +
                          "(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID";
        L.exec(db, sql.c_str(), nullptr, nullptr, nullptr);
        L.close(db);
    }
    return true;
}

void Row(const char *what, double ours, double peer, const char *peerName, bool higherBetter) {
    if (peer <= 0) {
        printf("%-34s %12.0f   %-8s %12s\n", what, ours, peerName, "-");
        return;
    }
    double ratio = higherBetter ? peer / ours : ours / peer;
    printf("%-34s %12.0f   %-8s %12.0f   %6.2fx %s\n", what, ours, peerName, peer, ratio > 1 ? ratio : 1 / ratio,
           ratio > 1 ? "slower" : "faster");
}

}   // namespace

int main(int argc, char **argv) {
    long rows = argc > 1 ? atol(argv[1]) : 1000000;
    std::string dir = argc > 2 ? argv[2] : "/tmp";
    int txns = argc > 3 ? atoi(argv[3]) : 300;
    int committers = argc > 4 ? atoi(argv[4]) : 8;
    const bool cpuOnly = argc > 5 && !strcmp(argv[5], "cpu");
    const bool lockOnly = argc > 5 && !strcmp(argv[5], "lock");
    if (committers < 1) committers = 1;
    if (rows < 1) rows = 1;
    if (txns < 1) txns = 1;
    char tmpl[4096];
    snprintf(tmpl, sizeof(tmpl), "%s/q9bench.XXXXXX", dir.c_str());
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        return 1;
    }
    std::string work = tmpl;
    // Path-like keys in random order; as many random gets as rows.
    Data d;
    std::mt19937 rng(42);
    d.keys.reserve((size_t)rows);
    char b[256];
    for (long i = 0; i < rows; i++) {
        snprintf(b, sizeof(b), "//depot/main/src/module%03ld/dir%02ld/file%06ld.cc", i % 997, (i / 997) % 50, i);
        d.keys.push_back(b);
    }
    std::shuffle(d.keys.begin(), d.keys.end(), rng);
    for (long i = 0; i < rows; i++) d.gets.push_back(d.keys[rng() % d.keys.size()]);
    d.val.assign(48, 'v');

    if (lockOnly) {
        Lite L;
        bool haveLite = L.Load();
        LockCpu lc = LockCpuOf(haveLite ? &L : nullptr, work, d, txns);
        printf("CPU of a lock set, one journaled table of %ld rows, live journal, microseconds, medians of %d (%s)\n",
               rows, txns, LoadNote().c_str());
        printf("%-34s %12.1f\n", "read lock, taken and given back", lc.read);
        printf("%-34s %12.1f\n", "write lock, 3 rows, committed", lc.commit);
        if (haveLite) {
            printf("%-34s %12.1f\n", "sqlite, WAL, synchronous=FULL", lc.lite);
            printf("%-34s %12.2f\n", "ours / sqlite", lc.commit / lc.lite);
        }
        std::error_code ec;
        std::filesystem::remove_all(work, ec);
        return 0;
    }

    Lite L;
    Mdb M;
    bool haveLite = L.Load(), haveMdb = M.Load();
    if (!haveLite) printf("sqlite: libsqlite3.so.0 not loadable, its rows left out\n");
    if (!haveMdb) printf("lmdb: liblmdb.so.0 not loadable, its rows left out\n");

    if (!cpuOnly) {
        // Each engine's default cache (ours "dbopen.cache", 96 pages of 8 KiB;
        // SQLite's 2000 KiB), then ours given the same memory as SQLite's.
        Reads raw = OursRaw(work + "/raw.bt", d, 96, true);
        Reads tab = OursTable(work + "/db.bench", d, true);
        constexpr int SameAsLite = 2000 / 8;
        Reads raw2 = OursRaw(work + "/raw.bt", d, SameAsLite, false);
        Tunables::SetValue(TN_DBOPEN_CACHE, StrRef(std::to_string(SameAsLite).c_str()));
        Reads tab2 = OursTable(work + "/db.bench", d, false);
        Reads lite, mdb;
        if (haveLite && !LiteReads(L, work + "/bench.sqlite", d, lite)) haveLite = false;
        if (haveMdb && !MdbReads(M, work + "/bench.mdb", d, mdb)) haveMdb = false;

        printf("%ld rows, keys ~%zu bytes, values %zu bytes; medians of %d rounds, reads in one read transaction\n",
               rows, d.keys[0].size(), d.val.size(), Rounds);
        printf("found: b-tree %ld, table %ld, sqlite %ld, lmdb %ld; scanned: %ld, %ld, %ld, %ld\n\n", raw.found,
               tab.found, lite.found, mdb.found, raw.scanned, tab.scanned, lite.scanned, mdb.scanned);
        printf("%-34s %12s   %-8s %12s   %s\n", "work", "ours", "peer", "peer's", "ours vs peer");
        Row("point get, b-tree (rows/s)", raw.get, lite.get, "sqlite", true);
        Row("point get, b-tree (rows/s)", raw.get, mdb.get, "lmdb", true);
        Row("point get, DbTable (rows/s)", tab.get, lite.get, "sqlite", true);
        Row("point get, DbTable (rows/s)", tab.get, mdb.get, "lmdb", true);
        Row("  same cache memory, b-tree", raw2.get, lite.get, "sqlite", true);
        Row("  same cache memory, b-tree", raw2.get, mdb.get, "lmdb", true);
        Row("  same cache memory, DbTable", tab2.get, lite.get, "sqlite", true);
        Row("ordered scan, b-tree (rows/s)", raw.scan, lite.scan, "sqlite", true);
        Row("ordered scan, DbTable (rows/s)", tab.scan, lite.scan, "sqlite", true);
        Row("ordered scan, DbTable (rows/s)", tab.scan, mdb.scan, "lmdb", true);

        std::filesystem::create_directory(work + "/durable");
        std::filesystem::create_directory(work + "/nojournal");
        double withJournal = OursDurable(work + "/durable", txns, true, d);
        double without = OursDurable(work + "/nojournal", txns, false, d);
        std::filesystem::create_directory(work + "/two");
        double two = OursDurable(work + "/two", txns, true, d, 2);
        double liteMs = haveLite ? LiteDurable(L, work + "/durable.sqlite", txns, d) : 0;
        double mdbMs = haveMdb ? MdbDurable(M, work + "/durable.mdb", txns, d) : 0;
        printf("\n%d durable commits of %d rows, median latency in microseconds\n", txns, RowsPerTxn);
        Row("commit, table + journal", withJournal * 1e3, liteMs * 1e3, "sqlite", false);
        Row("commit, table + journal", withJournal * 1e3, mdbMs * 1e3, "lmdb", false);
        Row("commit, table, no journal", without * 1e3, liteMs * 1e3, "sqlite", false);
        Row("commit, two tables + journal", two * 1e3, liteMs * 1e3, "sqlite", false);
        printf("(sqlite: WAL, synchronous=FULL; lmdb: default durable commits)\n");

        // The same commits from several processes at once.
        for (bool ownTable : {true, false}) {
            int each = std::max(20, txns / 2);
            std::string ldir = work + (ownTable ? "/load-own" : "/load-one");
            std::filesystem::create_directory(ldir);
            // The committers' group, found by their journal's directory.
            DbJournalSync *group = DbJournalSync::Attach(StrRef((ldir + "/journal").c_str()));
            DbJournalSync::Stats before = group ? group->GetStats() : DbJournalSync::Stats();
            Load ours = Concurrent(committers, each,
                                   [&](int p, double *lat) { OursCommitter(ldir, p, each, ownTable, d, lat); });
            DbJournalSync::Stats after = group ? group->GetStats() : DbJournalSync::Stats();
            DbJournalSync::Detach(group);
            Load peer;
            if (haveLite && LiteSetUp(L, ldir + ".sqlite", committers, ownTable))
                peer = Concurrent(committers, each, [&](int p, double *lat) {
                    LiteCommitter(L, ldir + ".sqlite", p, each, ownTable, d, lat);
                });
            printf("\n%d committer processes at once, %d commits of %d rows each, %s\n", committers, each, RowsPerTxn,
                   ownTable ? "each its own table (sqlite: its own database)" : "all one table");
            Row("  median latency (us)", ours.median, peer.median, "sqlite", false);
            Row("  mean latency (us)", ours.mean, peer.mean, "sqlite", false);
            Row("  99th percentile (us)", ours.p99, peer.p99, "sqlite", false);
            Row("  commits per second", ours.perSecond, peer.perSecond, "sqlite", true);
            uint64_t calls = after.calls - before.calls;
            printf("  journal: %llu syncs asked, %llu fsyncs, %llu covered by another's fsync\n",
                   (unsigned long long)calls, (unsigned long long)(after.fsyncs - before.fsyncs),
                   (unsigned long long)(after.shared - before.shared));
        }
    }

    // The same small commits on a small table and on the whole one.
    size_t small = std::min<size_t>(10000, d.keys.size());
    CommitCpu cpuSmall =
        CommitCpuOf(haveLite ? &L : nullptr, work + "/db.small", work + "/small.sqlite", d, small, txns, true);
    CommitCpu cpuBig = CommitCpuOf(haveLite ? &L : nullptr, work + "/db.bench", work + "/bench.sqlite", d,
                                   d.keys.size(), txns, cpuOnly);
    printf("\nCPU of one small commit (no journal), microseconds, ours, sqlite's and the floor in turn (%s)\n",
           LoadNote().c_str());
    printf("%-34s %12s %12s %8s %12s %12s\n", "table rows", "10,000", "all", "growth", "mean 10,000", "mean all");
    auto line = [](const char *what, double small10k, double all, double ma, double mb) {
        printf("%-34s %12.0f %12.0f %7.2fx %12.0f %12.0f\n", what, small10k, all, all / small10k, ma, mb);
    };
    line("ours", cpuSmall.ours, cpuBig.ours, cpuSmall.oursMean, cpuBig.oursMean);
    if (haveLite) {
        line("sqlite", cpuSmall.lite, cpuBig.lite, cpuSmall.liteMean, cpuBig.liteMean);
        printf("%-34s %12.2f %12.2f %8s %12.2f %12.2f\n", "ours / sqlite", cpuSmall.ours / cpuSmall.lite,
               cpuBig.ours / cpuBig.lite, "", cpuSmall.oursMean / cpuSmall.liteMean, cpuBig.oursMean / cpuBig.liteMean);
    }
    line("floor: its system calls alone", cpuSmall.floor, cpuBig.floor, cpuSmall.floorMean, cpuBig.floorMean);
    printf("%-34s %12.1f %12.1f\n", "  (pages it writes per commit)", cpuSmall.pages, cpuBig.pages);
    line("ours, the file in memory", cpuSmall.tree, cpuBig.tree, cpuSmall.treeMean, cpuBig.treeMean);
    if (haveLite)
        printf("%-34s %12.2f %12.2f %8s %12.2f %12.2f\n", "floor / sqlite", cpuSmall.floor / cpuSmall.lite,
               cpuBig.floor / cpuBig.lite, "", cpuSmall.floorMean / cpuSmall.liteMean,
               cpuBig.floorMean / cpuBig.liteMean);
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
    return 0;
}
