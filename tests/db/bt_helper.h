// Shared helpers of the database engine tests.
#pragma once

#include <string>

// A fresh directory under /tmp, removed with everything in it.
struct TempDir {
    TempDir();
    ~TempDir();
    std::string Path(const std::string &name) const { return dir + "/" + name; }
    std::string dir;
};

#include <map>
#include <vector>

#include "db/dbschema.h"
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

// Kills a writer process with SIGKILL at random points of heavy work on
// both test tables, `rounds` times, and checks what the next open finds.
void KillNineRounds(int rounds, unsigned seed);

// A writer process makes `ops` inserts and deletes while this process
// scans with peek locks; checks order and the rows present throughout.
void PeekStress(int ops);
