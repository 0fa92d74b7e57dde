// Shared pieces of the record-pipe tests: a small revision-like layout,
// array sources written as text, a draining helper, an upstream that
// counts the calls it gets, and a test double of the command's caller
// record (its keep-alive check with scan and result limits).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "db/dbschema.h"
#include "db/keepalive.h"
#include "db/table.h"
#include "schema/dbpipe.h"

// REdfile (text), RErev (int), REtag (text).
struct RevRow {
    StrBuf file;
    int rev = 0;
    StrBuf tag;
};
const DbRecord &RevLayout();

// Rows as "file:rev:tag" items separated by blanks (rev and tag may be
// left out; "-" alone stands for an empty file name).
void SetRow(const DbRecord &layout, void *row, const std::string &item);
// An array of rows in the given order, sorted by `order` when one is
// given.
DbArray *MakeArray(const std::string &rows, const char *order = nullptr, const DbRecord &layout = RevLayout());
// An owned array source (sorted and positionable by `order` when given).
DbPipe *Source(const std::string &rows, const char *order = "REdfile,RErev");

// Every field of a row of the layout joined with ":".
std::string RowText(const DbRecord &layout, const void *row);
// Fetches until 0; the rows as RowText joined with blanks. A failure is
// appended as " !<message>".
std::string Drain(DbPipe *p);

// Calls that reached a pipe, kept apart from it so they outlive it.
struct CallCounts {
    int fetches = 0, rows = 0, positions = 0, probes = 0, releases = 0, destroyed = 0;
};
class CountingPipe : public DbPipeThru {
public:
    CountingPipe(DbPipe *up, CallCounts *c) : DbPipeThru(up), counts(c) {}
    ~CountingPipe() override { counts->destroyed++; }
    int Fetch(void *row, Error *e) override;
    void Position(const void *key) override;
    void Probe(const void *key) override;
    void Release() override;

private:
    CallCounts *counts;
};

// Keeps records alive for the length of a test.
class RowPool {
public:
    ~RowPool();
    void *Row(const std::string &item, const DbRecord &layout = RevLayout());

private:
    std::vector<std::pair<const DbRecord *, void *>> rows;
};

// The command's caller record as the limit checks see it: kind 0 against
// the scan limit, kind 1 against the result limit (0: none), and for
// kinds 0, 1 and 5 at every non-zero multiple of the alive interval the
// client connection check. Every call is recorded.
class FakeCaller : public DbKeepAlive {
public:
    static const ErrorId TooManyScanned;
    static const ErrorId TooManyResults;
    static const ErrorId ClientGone;

    int64_t maxScanRows = 0;
    int64_t maxResults = 0;
    int64_t aliveInterval = 50000;
    bool clientAlive = true;
    std::string killReason;
    struct Call {
        int kind;
        int64_t count;
    };
    std::vector<Call> calls;

    void CheckLimit(int kind, int64_t count, Error *e) override;
};

// A table list of one table, "plain": PLkey (text, the key) and PLval
// (text), for sources over real b-tree tables.
struct PlainRow {
    StrBuf key;
    StrBuf val;
};
struct PlainTables {
    static constexpr int Plain = 0;
    PlainTables();
    DbSchema plain;
    DbRecordDb plainKey;
    DbTableDesc list[2];
};
