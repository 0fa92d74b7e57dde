// Shared helpers of the database engine tests.
#pragma once

#include <string>

#include "kit/scratch.h"
#include "tests/db/syncstate_helper.h"

// A fresh directory, removed with everything in it (and with its journal's
// shared sync state, which a test's failed sync would leave stopped).
struct TempDir : ScratchDir {
    TempDir() : ScratchDir("q9db") {}
    ~TempDir() { ForgetSyncState(dir); }
    const std::string dir = Dir();
};

#include <map>
#include <vector>

#include "db/dbschema.h"
#include "db/keepalive.h"
#include "db/table.h"

// A text key kind that follows the process-wide case mode (0 exact, 1
// folded, 2 folded with the exact order as tie-break): packed as bytes and
// a NUL.
const DbvType *CaseKeyKind();

// Two small tables: "mixed" (MXname key text ascending, MXnum int
// descending, MXval text) and "plain" (PLkey text, PLval text).
struct TestTables {
    TestTables();
    DbSchema mixed, plain;
    DbRecordDb mixedKey, plainKey;
    DbTableDesc list[3];
};

// Rows of the test tables (in-memory row structures).
struct MixedRow {
    StrBuf name;
    int num = 0;
    StrBuf val;
};
struct PlainRow {
    StrBuf key;
    StrBuf val;
};

// Every row of a plain-layout table as key -> value, scanned with a cursor
// under a read lock of a fresh lock set.
std::map<std::string, std::string> ReadPlain(class DbEnv &env, int table);

// One change of the crash tests: a put or delete of a row of one table.
struct CrashOp {
    int table;   // 0 mixed, 1 plain
    bool del;
    std::string key;
    int num;
    std::string val;
};
// The changes of lock set k (minOps plus up to moreOps - 1 of them, some
// rows large enough to span pages); the first two touch both tables.
std::vector<CrashOp> CrashSet(unsigned seed, int k, int minOps = 40, int moreOps = 80);
// Per table (0 mixed, 1 plain): key (mixed: with "#" and num) -> value.
using Model = std::map<std::string, std::string>;
void ApplyOp(Model *m, const CrashOp &o);
void ApplyToTables(DbTable *const t[2], const CrashOp &o, Error *e);
// Both test tables' rows, under read locks (or another lock set mode) of
// a fresh lock set.
void ReadTables(class DbEnv &env, Model *out, DbLockMode mode = DbLockMode::Read);

// The start-up mend of the test tables under root from its live journal
// ("journal"); the number of tables mended.
// files: the page files of the tables (the system's when null).
int MendFromJournal(const TestTables &tt, const std::string &root, Error *e, BTFiles *files = nullptr);

// Kills a writer process with SIGKILL at random points of heavy work on
// both test tables, `rounds` times, and checks what the next open finds.
void KillNineRounds(int rounds, unsigned seed);

// A writer process makes `ops` inserts and deletes while this process
// scans with peek locks; checks order and the rows present throughout.
void PeekStress(int ops);

// A process that holds a table of the root under root in mode, through an
// environment with no journal, until Release. Start returns once it does.
class TableHolder {
public:
    bool Start(const TestTables &tt, const std::string &root, int table, DbLockMode mode);
    // Lets it go; true when it held the lock and ended well.
    bool Release();
    ~TableHolder();

private:
    int pid = -1;
    int ready[2] = {-1, -1}, go[2] = {-1, -1};
};

// A caller that ends a lock wait at its second look at the wait's time.
struct StopAtSecondLockCheck : DbKeepAlive {
    int checks = 0;
    void CheckLimit(int kind, int64_t count, Error *e) override;
};

// A read lock of table through a fresh lock set of env whose caller is a
// StopAtSecondLockCheck: the wait ends, failed, at that look.
void ExpectLockWaitStopped(class DbEnv &env, int table);
