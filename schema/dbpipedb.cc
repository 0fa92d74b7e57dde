/*
 * Reads rows straight from a table cursor, and can hold the first rows of such a scan in memory.
 * The table stage takes its table from a lock set and gives it back through Release, after which
 * Fetch yields nothing. The read-ahead stage fills its array on the first InMemory or Fetch,
 * serves rows from it by index, and goes on to the upstream only when the array came back full.
 */
#include "schema/dbpipedb.h"

#include <cstdlib>

#include "support/errorlog.h"

DbPipeDb::DbPipeDb(DbLockSet *ls, int t, DbLockSet::Mode mode, int scan, DbKeepAlive *ka)
    : locks(ls), tableNo(t), keepAlive(ka ? ka : ls->KeepAlive()), scanLimit(scan) {
    table = ls->GetDb(t, mode);
    if (!table) {
        Error &d = DiagnosticError();
        d.Set(MsgPipe::NoTable) << t;
        ErrorLog::Process().Abort(&d);
        exit(-1);
    }
    cursor = std::make_unique<DbCursor>(table);
    layout = table->Layout();
}

DbPipeDb::~DbPipeDb() = default;

int DbPipeDb::Fetch(void *row, Error *e) {
    if (released || e->Test()) return 0;
    if (!positioned) {
        cursor->Position(nullptr);
        positioned = true;
    }
    if (!cursor->Next(row, e)) return 0;
    if (keepAlive && rows % 10 == 0) {
        // The cursor has already moved, but when the check sets an error the row just read is
        // neither counted nor returned.
        keepAlive->CheckLimit(scanLimit ? DbKeepAlive::Scanned : DbKeepAlive::Termination, rows, e);
        if (e->Test()) return 0;
    }
    ++rows;
    return 1;
}

void DbPipeDb::Position(const void *key) {
    cursor->Position(key);
    positioned = true;
}

void DbPipeDb::Release() {
    if (released) DbPipeFatal(MsgPipe::DoubleRelease);
    locks->Release(tableNo);
    released = true;
}

const ErrorId *DbPipeDb::Reason(int wanted) {
    // With wanted 0 the reason is given only for a scan that returned no row.
    const ErrorId *r = rows <= wanted ? emptyReason : nullptr;
    TraceSource("DbPipeDb", wanted, emptyReason);
    return r;
}

// --- DbPipeQuickDb ----------------------------------------------------------------

DbPipeQuickDb::DbPipeQuickDb(DbPipe *up, const char *spec, int n) : DbPipeThru(up), limit(n) {
    order.SetOrder(*layout, spec);
}

DbPipeQuickDb::~DbPipeQuickDb() { delete array; }

int DbPipeQuickDb::InMemory(Error *e) {
    if (!array) {
        DbArray *a = upstream->ToArrayLimited(nullptr, limit, e);
        if (e->Test()) {
            delete a;
            return 0;
        }
        array = a;
        pos = 0;
        // A full array proves nothing: with limit 10, 10 rows may or may not be all, so the
        // upstream is kept; 9 rows show that it ran dry.
        if (array->Count() < limit) {
            // The whole result is here: the table can go now.
            upstream->Release();
            upstreamReleased = true;
            return 1;
        }
    }
    return array->Count() < limit;
}

int DbPipeQuickDb::Fetch(void *row, Error *e) {
    if (e->Test()) return 0;
    if (!array) {
        InMemory(e);
        if (!array) return 0;
    }
    if (pos < array->Count()) {
        array->GetCopy(row, pos++);
        return 1;
    }
    if (array->Count() < limit || upstreamReleased) return 0;
    int r = upstream->Fetch(row, e);
    if (r || e->Test()) return r;
    // Put the upstream back just after the rows held here, so that a later
    // Position inside the array continues into the upstream.
    if (array->Count()) {
        // The caller's row serves as the key here, so its content changes although 0 is returned.
        array->GetCopy(row, array->Count() - 1);
        upstream->Position(row);
        upstream->Fetch(row, e);
    }
    return 0;
}

int DbPipeQuickDb::Search(const void *key) const {
    int lo = 0, hi = array->Count();
    while (lo < hi) {
        // Finds the first held row not below the key, or Count() if there is none. Rows 2, 4, 6
        // and key 5: mid 1 moves lo to 2, mid 2 moves hi to 2, and the result is 2.
        int mid = lo + (hi - lo) / 2;
        if (order.Compare(array->Get(mid), key) < 0) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

void DbPipeQuickDb::Position(const void *key) {
    if (array) {
        pos = Search(key);
        // pos equals limit only when the array is full and its rows all sort below the key, so the
        // target can lie only in the upstream.
        if (pos != limit) return;
    }
    upstream->Position(key);
}

void DbPipeQuickDb::Release() {
    if (upstreamReleased) return;
    upstream->Release();
    upstreamReleased = true;
}
