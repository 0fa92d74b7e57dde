/*
 * Holds what record pipes share: defaults that end the process for unsupported operations,
 * collectors that pull rows into an array or a count, and the choice of an empty reason. The array
 * collectors append a blank record and let Fetch fill it, so the last blank is removed when no row
 * comes. A failure is left in the caller's Error, and the rows gathered until then are still
 * returned.
 */
#include "schema/dbpipe.h"

#include <cstdlib>

#include "support/debug.h"
#include "support/errorlog.h"

void DbPipeFatal(const ErrorId &id) {
    Error &d = DiagnosticError();
    d.Set(id);
    ErrorLog::Process().Abort(&d);
    exit(-1);   // Abort returns only for errors at info or below
}

void DbPipe::Position(const void *) { DbPipeFatal(MsgPipe::NotPositionable); }

void DbPipe::Probe(const void *) { DbPipeFatal(MsgPipe::NotProbing); }

int DbPipe::GetIndex() { DbPipeFatal(MsgPipe::NoArray); }

DbArray *DbPipe::FetchAll(DbPipe *pipe, DbArray *array, Error *e) {
    for (;;) {
        void *r = array->NewChecked(e);
        if (!r) break;   // the failed check is in e; no unfilled row
        if (!pipe->Fetch(r, e)) {
            array->RemoveLast();
            break;
        }
    }
    return array;
}

DbArray *DbPipe::ToArray(DbKeepAlive *ka, Error *e) {
    DbArray *a = new DbArray(*layout, ka);
    return FetchAll(this, a, e);
}

DbArray *DbPipe::ToArrayLimited(DbKeepAlive *ka, int limit, Error *e) {
    DbArray *a = new DbArray(*layout, ka);
    // The limit is tested before the pipe is asked, so the row after the last one wanted stays
    // unfetched.
    for (int n = 0; n < limit; ++n) {
        void *r = a->NewChecked(e);
        if (!r) break;
        if (!Fetch(r, e)) {
            a->RemoveLast();
            break;
        }
    }
    return a;
}

int DbPipe::Count(Error *e) {
    // Counting uses up the pipe's rows; after a failure n is the number fetched before it.
    void *r = layout->NewRecord();
    int n = 0;
    while (Fetch(r, e)) ++n;
    layout->FreeRecord(r);
    return n;
}

void DbPipe::TraceSource(const char *kind, int wanted, const ErrorId *r) const {
    if (!Traced()) return;
    DebugPrintf("%s %s %d/%d: %s\n", trace.Text(), kind, rows, wanted, r ? r->fmt : "(no reason)");
}

// --- DbPipeThru -----------------------------------------------------------------

DbPipeThru::DbPipeThru(DbPipe *up) : upstream(up) { layout = up->Layout(); }

DbPipeThru::~DbPipeThru() {
    if (ownsUpstream) delete upstream;
}

const ErrorId *DbPipeThru::Reason(int wanted) {
    const ErrorId *r;
    const char *word, *text;
    // With 3 rows and 2 wanted there is no reason to give. With 2 rows the upstream is asked
    // first, and this stage's own reason serves only when it has none.
    if (rows > wanted) {
        r = nullptr;
        word = "returned";
        text = "allrows";
    } else if ((r = upstream->Reason(wanted))) {
        word = "source";
        text = r->fmt;
    } else {
        r = emptyReason;
        word = "empty";
        text = r ? r->fmt : "(no reason)";
    }
    if (Traced()) {
        StrBuf line;
        line << trace << " " << word << " " << rows << " rows";
        if (wanted) line << " (wanted " << wanted << ")";
        line << " " << text << "\n";
        DebugPrintf("%s", line.Text());
    }
    return r;
}

int DbPipeDrip::Fetch(void *row, Error *e) {
    // rows counts calls here, so a first Fetch that gave no row is not tried again.
    if (rows++ == 0) return upstream->Fetch(row, e);
    return 0;
}
