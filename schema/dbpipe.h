// Record pipes: every multi-row query runs as a chain of them. A chain
// starts at a source (a table scan, an array of rows) and passes through
// stages that filter, reshape, sort or merge rows; the caller pulls rows
// from the last stage one at a time with Fetch until it returns 0, then
// tests its Error to tell the end from a failure.
//
// A stage sees only rows of one layout (its output layout, borrowed from
// whatever owns it) and an Error. Chains are built bottom-up and each
// stage owns the upstream pipe(s) it is given (DbPipeShare excepted);
// destroying the last stage destroys the chain.
//
// Empty reasons: a stage may carry a message that explains why it returned
// few or no rows. Reason(wanted) answers none when the stage returned more
// than `wanted` rows; otherwise the deepest stage that has a reason wins.
//
// An operation a kind does not support (Position, Probe, GetIndex) is a
// programming error: the process reports it to the error log and exits.
#pragma once

#include "db/dbarray.h"
#include "db/keepalive.h"
#include "schema/msgpipe.h"
#include "support/error.h"
#include "support/strbuf.h"

// Sets the message on the thread's diagnostic error, reports it to the
// process error log and ends the process with status -1.
[[noreturn]] void DbPipeFatal(const ErrorId &id);

class DbPipe {
public:
    DbPipe() = default;
    virtual ~DbPipe() = default;
    DbPipe(const DbPipe &) = delete;
    DbPipe &operator=(const DbPipe &) = delete;

    // Copies the next row into `row` (a record of the output layout):
    // nonzero with a row, 0 at the end or on failure (e failed). 2 means
    // more rows made from the same source row follow.
    virtual int Fetch(void *row, Error *e) = 0;
    // The next Fetch starts at the first row not below the key.
    virtual void Position(const void *key);
    // Restarts the scan at the rows matching one key.
    virtual void Probe(const void *key);
    // Gives back early what the pipe holds (a table lock, rows).
    virtual void Release() = 0;
    // Nonzero when the rows can be served without holding any table.
    virtual int InMemory(Error *e) = 0;
    // Why no more than `wanted` rows came, or null.
    virtual const ErrorId *Reason(int wanted) = 0;
    // Position in the underlying array of the next row.
    virtual int GetIndex();

    const DbRecord *Layout() const { return layout; }
    void SetEmptyReason(const ErrorId *r) { emptyReason = r; }
    const ErrorId *EmptyReason() const { return emptyReason; }
    int RowsReturned() const { return rows; }
    // Stages with a trace name write their steps to the debug output.
    void SetTraceName(const char *name) { trace.Set(name ? name : ""); }
    const StrPtr &TraceName() const { return trace; }
    bool Traced() const { return trace.Length() > 0; }

    // Appends rows to the array until the checked append fails or the
    // pipe ends; returns the array.
    static DbArray *FetchAll(DbPipe *pipe, DbArray *array, Error *e);
    // A new array of the output layout with the pipe's rows; the caller
    // owns it. With a keep-alive the array counts the rows as results.
    DbArray *ToArray(Error *e) { return ToArray(nullptr, e); }
    DbArray *ToArray(DbKeepAlive *ka, Error *e);
    // At most `limit` rows (none for a limit of 0 or less).
    DbArray *ToArrayLimited(DbKeepAlive *ka, int limit, Error *e);
    // Rows left in the pipe, fetched into one scratch record.
    int Count(Error *e);

protected:
    // The trace line of a source: "<name> <kind> <rows>/<wanted>: <text>".
    void TraceSource(const char *kind, int wanted, const ErrorId *r) const;

    const DbRecord *layout = nullptr;
    const ErrorId *emptyReason = nullptr;
    int rows = 0;
    StrBuf trace;
};

// Pass-through base of every one-input stage: forwards everything to the
// upstream, which it owns, and answers Reason by the empty-reason
// protocol.
class DbPipeThru : public DbPipe {
public:
    explicit DbPipeThru(DbPipe *upstream);
    ~DbPipeThru() override;

    int Fetch(void *row, Error *e) override { return upstream->Fetch(row, e); }
    void Position(const void *key) override { upstream->Position(key); }
    void Probe(const void *key) override { upstream->Probe(key); }
    void Release() override { upstream->Release(); }
    int InMemory(Error *e) override { return upstream->InMemory(e); }
    const ErrorId *Reason(int wanted) override;

    DbPipe *Upstream() const { return upstream; }

protected:
    DbPipe *upstream;
    bool ownsUpstream = true;
};

// A pass-through that does not own its upstream: destroying it leaves
// the upstream alone and its Release does nothing, so one pipe can feed
// two chains or outlive the chain above it.
class DbPipeShare : public DbPipeThru {
public:
    explicit DbPipeShare(DbPipe *up) : DbPipeThru(up) { ownsUpstream = false; }
    void Release() override {}
};

// Returns the upstream's first row only; later Fetches (also after a
// Position) return 0 without touching the upstream.
class DbPipeDrip : public DbPipeThru {
public:
    explicit DbPipeDrip(DbPipe *up) : DbPipeThru(up) {}
    int Fetch(void *row, Error *e) override;
    const ErrorId *Reason(int wanted) override { return upstream->Reason(wanted); }
};
