/*
 * Aims a sorted upstream at one key after another, and lets a second source answer for keys the
 * first does not have. A probe saves the key, builds an upstream record from it to position by,
 * and Fetch compares each row with the saved key. The fallback stage probes its first input at
 * once and its second only when Fetch finds the first empty.
 */
#include "schema/dbpipeprobe.h"

DbPipeProbe::DbPipeProbe(const DbRecord &pl, DbPipe *up, const char *columns, const void *initialKey)
    : DbPipeThru(up), probeLayout(pl) {
    probeKey = probeLayout.NewRecord();
    position = layout->NewRecord();
    probeLayout.SetLowest(probeKey);
    layout->SetLowest(position);
    order.SetOrder(probeLayout, *layout, columns);
    if (initialKey) Probe(initialKey);
}

DbPipeProbe::~DbPipeProbe() {
    probeLayout.FreeRecord(probeKey);
    layout->FreeRecord(position);
}

bool DbPipeProbe::Positions() const {
    // An empty column list has no first mode that could rule positioning out.
    if (!order.Count()) return true;
    int m = order.Field(0).mode;
    return m != 3 && m != 4 && m != 5;
}

void DbPipeProbe::KeyToPosition(const void *from) {
    const auto &right = order.RightFields();
    for (int i = 0; i < order.Count(); ++i) {
        const DbField &l = order.Field(i);
        l.type->Copy((char *)position + right[(size_t)i].offset, (const char *)from + l.offset);
    }
}

void DbPipeProbe::Probe(const void *key) {
    order.CopyKeys(probeKey, key, order);
    if (!Positions()) return;
    // Columns outside the list return to their lowest values; leftovers from an earlier key could
    // place the upstream past matching rows.
    layout->SetLowest(position);
    KeyToPosition(key);
    upstream->Position(position);
}

void DbPipeProbe::Position(const void *key) {
    layout->CopyRecord(position, key);
    if (Positions() && order.Compare(probeKey, key) > 0) KeyToPosition(probeKey);
    upstream->Position(position);
}

int DbPipeProbe::Fetch(void *row, Error *e) {
    while (upstream->Fetch(row, e)) {
        int c = order.Compare(probeKey, row);
        if (c > 0) continue;
        if (c < 0) return 0;
        ++rows;
        return 1;
    }
    return 0;
}

// --- DbPipeSparse -----------------------------------------------------------------

DbPipeSparse::DbPipeSparse(DbPipe *a, DbPipe *b, int s) : first(a), second(b), strict(s) {
    layout = a->Layout();
    key = layout->NewRecord();
}

DbPipeSparse::~DbPipeSparse() {
    layout->FreeRecord(key);
    delete first;
    delete second;
}

void DbPipeSparse::Position(const void *k) {
    first->Probe(k);
    // The key is copied because the second input may need it later, during Fetch.
    layout->CopyRecord(key, k);
    probed = true;
    onSecond = false;
}

int DbPipeSparse::Fetch(void *row, Error *e) {
    // A Fetch before any Position (a caller's error under the strict
    // flag) reads the first input as it stands.
    if (onSecond) return second->Fetch(row, e);
    if (first->Fetch(row, e)) {
        // One row from the first input settles the source for this key: its later end is then
        // final and does not start the fallback.
        probed = false;
        return 1;
    }
    if (e->Test() || !probed) return 0;
    // The first input had no row at all for this key.
    second->Probe(key);
    probed = false;
    onSecond = true;
    return second->Fetch(row, e);
}

void DbPipeSparse::Release() {
    first->Release();
    second->Release();
}
