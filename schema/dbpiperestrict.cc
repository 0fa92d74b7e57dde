/*
 * Filters upstream rows against a key record, either the caller's or an owned copy that Position
 * refreshes; one Fetch skips rows that fail and the other stops at the first.
 */
#include "schema/dbpiperestrict.h"

DbPipeRestrict::DbPipeRestrict(DbPipe *up, const void *k, const char *columns) : DbPipeThru(up), key(k) {
    order.SetOrder(*layout, *layout, columns);
}

DbPipeRestrict::DbPipeRestrict(DbPipe *up, const char *columns) : DbPipeThru(up) {
    order.SetOrder(*layout, *layout, columns);
    ownKey = layout->NewRecord();
    key = ownKey;
}

DbPipeRestrict::~DbPipeRestrict() {
    // A borrowed key leaves ownKey null and is not freed.
    if (ownKey) layout->FreeRecord(ownKey);
}

int DbPipeRestrict::Fetch(void *row, Error *e) {
    while (upstream->Fetch(row, e)) {
        if (Matches(row)) {
            ++rows;
            return 1;
        }
    }
    return 0;
}

void DbPipeRestrictPos::Position(const void *k) {
    layout->CopyRecord(ownKey, k);
    upstream->Position(k);
}

int DbPipeRestrictKey::Fetch(void *row, Error *e) {
    if (!upstream->Fetch(row, e) || !Matches(row)) return 0;
    ++rows;
    return 1;
}
