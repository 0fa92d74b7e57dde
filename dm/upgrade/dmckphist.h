// The checkpoint history: db.ckphist under the server root, one row per
// checkpoint, journal rotation, checkpoint dump, journal replay and
// scheduled replica checkpoint. The table is outside the table list: it is
// opened by name for each write and each listing, never journalled and
// never checkpointed, so every server keeps its own history.
//
// Key order "CKstart,CKjnum,CKtype,CKwho,CKjfile": the rows of one
// operation share their start time and process id, and a replay of
// several files writes one row per file with journal number -1, so the
// file name is part of the key; otherwise each row would replace the one
// before it.
//
// Writing never fails the operation it records: failures go to the error
// log (dump rows: nowhere), and the caller's Error is never touched.
#pragma once

#include <cstdint>
#include <memory>

#include "support/error.h"
#include "support/strbuf.h"

class DbCursor;
class DbJournal;
class DbSchema;
class DbTable;
class Options;
class SchemaKey;
class StrDict;

enum CkpHistType { CKH_JOURNAL = 0, CKH_CHECKPOINT = 1, CKH_REPLAY = 2, CKH_DUMP = 3, CKH_SCHEDULE = 4 };

// "journal", "checkpoint", "replay", "dump", "schedule"; "invalid" else.
const char *CkpHistTypeName(int type);

struct DmrCkpHist {
    int32_t CKstart = 0;
    int32_t CKjnum = 0;
    int32_t CKwho = 0;
    int32_t CKtype = 0;
    int32_t CKend = 0;
    StrBuf CKflags;
    StrBuf CKjfile;
    int32_t CKjdate = 0;
    unsigned char CKjdigest[16] = {};
    int64_t CKjsize = 0;
    int32_t CKjtype = 0;
    int32_t CKfailed = 0;
    StrBuf CKerrmsg;

    // Clears the row; start = now, pid = this process.
    void Begin();
    // The parsed options as "-Xy value" joined by blanks, then " (table)"
    // with a table name, then " (admin checkpoint)" / " (admin journal)"
    // for mode "c" / "j" when the options hold no "-j" (a command, not the
    // program's command line, asked for it).
    void SetFlags(const Options *opts, const StrPtr *tableName, const StrPtr *mode);

    // Each sets type, jnum and flags, the file fields from j (its name,
    // the file's size and modification time), failed and errmsg from e
    // (a warning counts as a failure), then end = now.
    void SetJournal(DbJournal *j, int jnum, bool compressed, const Options *opts, const StrPtr *mode, const Error *e);
    void SetCheckpoint(DbJournal *j, int jnum, bool compressed, const StrPtr &digestHex, const Options *opts,
                       const StrPtr *mode, const Error *e);
    void SetReplay(DbJournal *j, bool compressed, const Options *opts, const Error *e);
    void SetDump(DbJournal *j, const StrPtr &digestHex, const Options *opts, const StrPtr *tableName, const Error *e);
    void SetSchedule(const StrPtr &text, const Error *e);

private:
    void SetFile(const StrPtr &name, bool compressed);
    void SetResult(const Error *e);
};

// The layout and key of the table.
const DbSchema *CkpHistSchema();
const SchemaKey *CkpHistKey();

// Puts the row into root/db.ckphist (made when missing). root null or
// empty: the current directory.
void CkpHistWrite(const StrPtr *root, const DmrCkpHist &row);

// Rows in key order, oldest start first.
class CkpHistReader {
public:
    explicit CkpHistReader(const StrPtr *root);
    ~CkpHistReader();
    CkpHistReader(const CkpHistReader &) = delete;
    CkpHistReader &operator=(const CkpHistReader &) = delete;

    // Opens the table, read-locks it and starts at the first row.
    void Open(Error *e);
    // The next row; false at the end.
    bool Next(DmrCkpHist &row, Error *e);
    void Close();

private:
    StrBuf path;
    std::unique_ptr<DbTable> table;
    std::unique_ptr<DbCursor> cursor;
    bool locked = false;
};

// The tagged variables of one row: start startDate end endDate pid type
// flags jnum jfile jdate jdateDate jdigest jsize jtype, then failed and
// errmsg only for a failed row.
void CkpHistFormat(const DmrCkpHist &row, StrDict &out);
