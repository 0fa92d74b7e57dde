/*
 * Sorts rows in memory, whole or group by group, and drops neighbouring repeats. Loading happens
 * on first use, with a negative pos meaning that nothing is loaded, and an error met while loading
 * is kept for Fetch to hand on. The group-wise stage replaces Load so that it takes one run of
 * equal group columns, keeping the row that ended the run for the next load.
 */
#include "schema/dbpipesort.h"

#include <cstring>

DbPipeSort::DbPipeSort(DbPipe *up, const char *columns, DbKeepAlive *ka, DbArray *a) : DbPipeThru(up) {
    array = a ? a : new DbArray(*up->Layout(), ka);
    // The listed columns take the order's directions.
    DbRecord o;
    o.SetOrder(*array, columns);
    for (int i = 0; i < o.Count(); ++i) array->Field(array->FindField(o.Field(i).name)).dir = o.Field(i).dir;
    sortOrder.SetOrder(*array, columns);
    layout = array;
}

DbPipeSort::~DbPipeSort() { delete array; }

void DbPipeSort::Load() {
    pos = 0;
    FetchAll(upstream, array, &loadError);
    array->Sort(sortOrder, 0);
    // A partial load is thrown away, so a cut-off result is never served as if it were whole.
    if (loadError.Test()) array->Clear(0);
    if (!reload) upstream->Release();
}

int DbPipeSort::Fetch(void *row, Error *e) {
    if (released) return 0;
    if (pos < 0) Load();
    if (loadError.Test()) {
        *e = loadError;
        return 0;
    }
    if (array->GetCopy(row, pos)) {
        ++pos;
        return 1;
    }
    if (reload) {
        array->Clear(0);
        pos = -1;
    }
    return 0;
}

void DbPipeSort::Position(const void *key) {
    if (released) return;
    if (pos < 0) Load();
    pos = array->Search(key, sortOrder, 0);
}

void DbPipeSort::Release() {
    if (released) return;
    array->Clear(0);
    // The upstream is still held only if nothing was loaded or if reload made Load keep it. The
    // test must come before pos is set to 0.
    if (reload || pos < 0) upstream->Release();
    pos = 0;
    released = true;
}

// --- DbPipeReSort -----------------------------------------------------------------

void DbPipeReSort::CommonColumns(const char *a, const char *b, StrBuf &out) {
    // Whole items only: "A,Bx" and "A,By" share "A", not "A,B".
    size_t n = 0, cut = 0;
    while (a[n] && a[n] == b[n]) {
        if (a[n] == ',') cut = n;
        ++n;
    }
    // Both texts must be at the end of an item. "A,B" and "A,B,C" stop at n = 3, on an end and a
    // comma, and share "A,B"; "A,B" and "A,Bx" also stop at 3, but x is no boundary, so cut = 1
    // leaves "A".
    bool boundary = (!a[n] || a[n] == ',') && (!b[n] || b[n] == ',');
    out.Set(a, (int)(boundary ? n : cut));
    while (out.Length() && out.Text()[out.Length() - 1] == ',') out.SetLength(out.Length() - 1);
}

DbPipeReSort::DbPipeReSort(DbPipe *up, const char *inputOrder, const char *wantedOrder, DbKeepAlive *ka)
    : DbPipeSort(up, wantedOrder, ka) {
    // Load never releases the upstream here; this flag makes the inherited Release do it.
    reload = true;
    StrBuf common;
    CommonColumns(inputOrder, wantedOrder, common);
    groupOrder.SetOrder(*layout, common);
    groupKey = layout->NewRecord();
    groupOrder.SetLowest(groupKey);
}

DbPipeReSort::~DbPipeReSort() {
    layout->FreeRecord(groupKey);
    if (pending) layout->FreeRecord(pending);
}

void DbPipeReSort::Load() {
    pos = 0;
    array->Clear(0);
    groupOrder.SetLowest(groupKey);
    int n = 0;
    if (pending) {
        // The row that ended the last group opens this one, and is used before the loop below
        // reads into the same buffer.
        layout->CopyRecord(groupKey, pending);
        array->New(pending);
        n = 1;
    } else {
        pending = layout->NewRecord();
    }
    bool ended = false;
    while (!loadError.Test()) {
        if (!upstream->Fetch(pending, &loadError)) {
            ended = true;
            break;
        }
        // For group values 1, 1, 2 the third row stops the loop with n = 2 and stays in pending.
        if (n > 0 && groupOrder.Compare(pending, groupKey)) break;   // next group
        if (n == 0) layout->CopyRecord(groupKey, pending);
        if (!array->Put(pending, &loadError)) break;
        ++n;
    }
    // Here pending holds no row to carry over, and null tells the next Load so.
    if (ended || loadError.Test()) {
        layout->FreeRecord(pending);
        pending = nullptr;
    }
    if (array->Count()) array->Sort(sortOrder, 0);
    if (loadError.Test()) array->Clear(0);
}

int DbPipeReSort::Fetch(void *row, Error *e) {
    if (released) return 0;
    // A group served to its end brings in the next; after the last one Load leaves the array empty
    // and GetCopy finds nothing.
    if (pos < 0 || pos >= array->Count()) Load();
    if (loadError.Test()) {
        *e = loadError;
        return 0;
    }
    if (!array->GetCopy(row, pos)) return 0;
    ++pos;
    return 1;
}

void DbPipeReSort::Position(const void *key) {
    if (released) return;
    // A key within the loaded group needs only the search below. Any other key makes the pending
    // row stale, as the upstream moves.
    if (pos < 0 || groupOrder.Compare(key, groupKey)) {
        if (pending) {
            layout->FreeRecord(pending);
            pending = nullptr;
        }
        upstream->Position(key);
        Load();
    }
    pos = array->Search(key, sortOrder, 0);
}

// --- DbPipeUniq -----------------------------------------------------------------

DbPipeUniq::DbPipeUniq(DbPipe *up, const char *columns) : DbPipeThru(up) {
    keyOrder.SetOrder(*layout, columns);
    lastKey = layout->NewRecord();
    keyOrder.SetLowest(lastKey);
}

DbPipeUniq::~DbPipeUniq() { layout->FreeRecord(lastKey); }

int DbPipeUniq::Fetch(void *row, Error *e) {
    int r;
    while ((r = upstream->Fetch(row, e))) {
        if (keyOrder.Compare(row, lastKey)) {
            keyOrder.CopyRecord(lastKey, row);
            return r;
        }
    }
    return 0;
}

void DbPipeUniq::Position(const void *key) {
    // Forgetting the last key lets a row returned before the move be returned again.
    keyOrder.SetLowest(lastKey);
    upstream->Position(key);
}
