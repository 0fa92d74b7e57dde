/*
 * Passes on the upstream rows its selector accepts, counts them, and deletes the selector when the
 * stage goes.
 */
#include "schema/dbpipeselect.h"

DbPipeSelect::DbPipeSelect(DbPipe *up, DbPipeSelector *s) : DbPipeThru(up), selector(s) { emptyReason = s->Reason(); }

DbPipeSelect::~DbPipeSelect() { delete selector; }

int DbPipeSelect::Fetch(void *row, Error *e) {
    while (upstream->Fetch(row, e)) {
        if (selector->Select(row)) {
            ++rows;
            return 1;
        }
    }
    return 0;
}
