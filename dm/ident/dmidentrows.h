// Row helpers shared by the identity records: one row by key, scans of a
// table into an array, and the replacement of an ordered list of rows (a table such as
// db.protect or db.trigger, or one object's numbered lines such as a
// server view).
#pragma once

#include <climits>
#include <cstdint>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "db/table.h"
#include "support/error.h"

// Appends copies of the rows from `start` (the first row when null) on,
// while more(row) holds, keeping those keep(row) accepts. Stops at the
// first error.
template <class Row, class More, class Keep>
void DmScanRows(DbTable *t, const Row *start, DbArray &out, More more, Keep keep, Error *e) {
    DbCursor c(t);
    c.Position(start);
    Row r;
    while (c.Next(&r, e)) {
        if (!more(r)) break;
        if (keep(r) && !out.Put(&r, e)) return;
        r = Row();
    }
}

template <class Row, class Keep>
void DmScanAll(DbTable *t, DbArray &out, Keep keep, Error *e) {
    DmScanRows<Row>(
        t, nullptr, out, [](const Row &) { return true; }, keep, e);
}

// Replaces an object's numbered rows under a write lock on t. Every row of
// `rows` gets the fixed key columns of keyRow (assign) and the number
// base + i in seq. With check set, nothing is written (false) unless some
// row is missing or checkDiffers(stored, given), or a stored row follows
// the last one. Rows are then written from the first one that is missing
// or for which writeDiffers(stored, given) holds; the stored rows after
// the new count are deleted up to the first missing number (and never
// past last). True when anything was written or deleted.
template <class Row, class Assign, class CheckDiffers, class WriteDiffers>
bool DmReplaceNumbered(DbTable *t, DbArray &rows, const Row &keyRow, int32_t Row::*seq, int base, Assign assign,
                       bool check, CheckDiffers checkDiffers, WriteDiffers writeDiffers, Error *e,
                       int32_t last = INT32_MAX) {
    const int n = rows.Count();
    Row stored = keyRow;
    if (check) {
        bool changed = false;
        for (int i = 0; i < n && !changed; i++) {
            const Row &given = *(const Row *)rows.Get(i);
            stored = keyRow;
            stored.*seq = base + i;
            int found = t->Get(&stored, e);
            if (e->Test()) return false;
            changed = !found || checkDiffers(stored, given);
        }
        if (!changed) {
            stored = keyRow;
            stored.*seq = base + n;
            changed = t->Get(&stored, e);
            if (e->Test()) return false;
        }
        if (!changed) return false;
    }

    bool wrote = false, writing = false;
    for (int i = 0; i < n; i++) {
        Row &given = *(Row *)rows.Get(i);
        assign(given);
        given.*seq = base + i;
        if (!writing) {
            stored = keyRow;
            stored.*seq = base + i;
            int found = t->Get(&stored, e);
            if (e->Test()) return wrote;
            writing = !found || writeDiffers(stored, given);
        }
        if (!writing) continue;
        t->Put(&given, e);
        if (e->Test()) return wrote;
        wrote = true;
    }
    for (int64_t i = n; base + i <= last; i++) {
        stored = keyRow;
        stored.*seq = (int32_t)(base + i);
        if (!t->Get(&stored, e) || !t->Delete(&stored, e)) break;
        wrote = true;
    }
    return wrote;
}

// One row by its key columns, each under a lock set of its own. Get: 1
// with the row filled when found. PutChanged: writes when no row has the
// key or differs(stored, row); 1 when written.
template <class Row>
int DmKeyedGet(DbEnv *env, int table, Row &row, Error *e) {
    DbLockSet ls(env);
    DbTable *t = ls.GetDb(table, DbLockSet::READ);
    if (!ls.Lock(e)) return 0;
    return t->Get(&row, e) ? 1 : 0;
}

template <class Row>
void DmKeyedPut(DbEnv *env, int table, const Row &row, Error *e) {
    DbLockSet ls(env);
    DbTable *t = ls.GetDb(table, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    t->Put(&row, e);
}

template <class Row>
void DmKeyedDelete(DbEnv *env, int table, const Row &row, Error *e) {
    DbLockSet ls(env);
    DbTable *t = ls.GetDb(table, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    t->Delete(&row, e);
}

template <class Row, class Differs>
int DmKeyedPutChanged(DbEnv *env, int table, const Row &row, Differs differs, Error *e) {
    DbLockSet ls(env);
    DbTable *t = ls.GetDb(table, DbLockSet::WRITE);
    if (!ls.Lock(e)) return 0;
    Row stored = row;
    const int found = t->Get(&stored, e);
    if (e->Test() || (found && !differs(stored, row))) return 0;
    t->Put(&row, e);
    return e->Test() ? 0 : 1;
}
