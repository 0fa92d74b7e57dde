/*
 * Filters, translates and scans the rows of a pipe through a view map. The check and translate
 * pipes test or rewrite one text column of each upstream row; the explode pipe gives one row per
 * match and so keeps state between calls. The scan pipe moves upstream from one path prefix of the
 * map to the next, which only narrows the rows, so the sets pipe puts a check pipe on top of it.
 * The sets pipe builds a map from each run of grouped rows and returns the run's first row when
 * that map finds something.
 */
#include "map/mappipes.h"

#include <cstring>

#include "schema/dbvtypes.h"
#include "support/debug.h"

// ---- shared ----------------------------------------------------------

const ErrorId *DbPipeMap::Reason(int wanted) {
    // The map is blamed for a lack of rows only if this pipe drops unmatched ones. When the map
    // has includes, upstream must also have returned more than wanted, as otherwise the shortage
    // began further up.
    if (!keep && rows <= wanted && map && (!map->HasIncludes() || upstream->RowsReturned() > wanted) &&
        map->EmptyReason())
        return map->EmptyReason();
    return DbPipeThru::Reason(wanted);
}

// ---- check -----------------------------------------------------------

DbPipeMapCheck::DbPipeMapCheck(DbPipe *up, const char *col, ViewMap *m, int s) : DbPipeMap(up, m, s) {
    column = layout->FindField(col);
}

int DbPipeMapCheck::Fetch(void *row, Error *e) {
    if (!map) return 0;
    for (;;) {
        if (!upstream->Fetch(row, e)) return 0;
        if (map->Check(side, Text(row, column))) {
            ++rows;
            return 1;
        }
        // Rejected rows use up the budget only until threshold rows have passed, and a negative
        // threshold turns the limit off. With a budget of 2 the third such rejection sets the
        // error.
        if (threshold >= 0 && rows < threshold && --budget < 0) {
            e->Set(MsgMapPipe::TooManyRejected);
            return 0;
        }
    }
}

// ---- translate -------------------------------------------------------

DbPipeMapTrans::DbPipeMapTrans(DbPipe *up, const char *src, ViewMap *m, int s, const char *tgt, const char *idx,
                               const char *flag, bool k)
    : DbPipeMap(up, m, s) {
    keep = k;
    const DbRecord *in = up->Layout();
    source = in->FindField(src);
    out = std::make_unique<DbRecord>();
    // The output layout starts as a copy of the input's, because upstream fills its own columns
    // directly in rows of this wider layout.
    out->Append(*in);
    out->SetTrace(in->Trace());
    target = out->PlaceField(in->Field(source).type, tgt);
    if (idx) indexCol = out->PlaceField(DbvTypeIntR::Get(), idx);
    if (flag) flagCol = out->PlaceField(DbvTypeIntR::Get(), flag);
    // Set last, once all columns are placed. out keeps ownership and layout only points to it.
    layout = out.get();
}

void DbPipeMapTrans::Fill(void *row, const StrPtr &text, int index, int flag) {
    Text(row, target).Set(text);
    if (indexCol >= 0) *(int32_t *)layout->Value(row, indexCol) = index;
    if (flagCol >= 0) *(int32_t *)layout->Value(row, flagCol) = flag;
}

int DbPipeMapTrans::Fetch(void *row, Error *e) {
    for (;;) {
        if (!upstream->Fetch(row, e)) return 0;
        StrBuf t;
        ViewMapEntry *l = map ? map->Translate(side, Text(row, source), t) : nullptr;
        if (l) {
            Fill(row, t, map->LineOf(l), l->Type());
            ++rows;
            return 1;
        }
        // An unmatched row goes out with an empty target, index -1 and flag 1. Without keep it is
        // dropped and the next row is read; a null map treats all rows as unmatched.
        if (keep) {
            Fill(row, StrRef(), -1, 1);
            ++rows;
            return 1;
        }
    }
}

// ---- explode ---------------------------------------------------------

DbPipeMapExplode::~DbPipeMapExplode() {
    if (saved) layout->FreeRecord(saved);
}

int DbPipeMapExplode::Fetch(void *row, Error *e) {
    // With no lines in the map, rows pass through one for one as unmatched, even when keep is off.
    if (!map || !map->Count()) {
        if (!upstream->Fetch(row, e)) return 0;
        if (Traced()) DebugPrintf("%s MapExplode %s map table is empty\n", trace.Text(), Text(row, source).Text());
        Fill(row, StrRef(), -1, 1);
        ++rows;
        return 1;
    }
    // The previous call handed out the last match, so its row and list are released before another
    // upstream row is read.
    if (list && given >= list->Count()) {
        if (Traced()) DebugPrintf("%s MapExplode %s done\n", trace.Text(), Text(saved, source).Text());
        layout->FreeRecord(saved);
        saved = nullptr;
        list.reset();
    }
    while (!list) {
        if (!upstream->Fetch(row, e)) {
            if (Traced()) DebugPrintf("%s MapExplode returning no match\n", trace.Text());
            return 0;
        }
        std::unique_ptr<MapMatchList> l(map->TranslateAll(side, Text(row, source)));
        if (l->Count()) {
            if (Traced())
                DebugPrintf("%s MapExplode %s got %d matches\n", trace.Text(), Text(row, source).Text(), l->Count());
            list = std::move(l);
            given = 0;
            break;
        }
        if (keep) {
            Fill(row, StrRef(), -1, 1);
            ++rows;
            return 1;
        }
    }
    // The first match saves the upstream row before Fill changes it. Later matches restore the
    // caller's row from that copy, since upstream is not read again for them.
    if (!saved) {
        saved = layout->NewRecord();
        layout->CopyRecord(saved, row);
    } else {
        layout->CopyRecord(row, saved);
    }
    if (Traced()) DebugPrintf("%s MapExplode %s returning match %d\n", trace.Text(), Text(row, source).Text(), given);
    ViewMapEntry *l = list->Line(given);
    Fill(row, *list->Text(given), map->LineOf(l), l->Type());
    ++given;
    ++rows;
    // 2 tells the caller that more matches of the same upstream row follow, 1 that this was the
    // last. A row with three matches returns 2, 2, 1.
    return given < list->Count() ? 2 : 1;
}

// ---- scan ------------------------------------------------------------

namespace {
// Indexed by state, in the same order as the next table in Fetch, so a new state has to be added
// to both.
const char *const kScanState[] = {"FILL",   "POSITION", "FETCH", "COMPARE", "WHICH",
                                  "REFILL", "COMPARE",  "WHICH", "EMPTY"};
}

DbPipeMapScan::DbPipeMapScan(DbPipe *up, const char *col, ViewMap *m, int s) : DbPipeMap(up, nullptr, s) {
    column = layout->FindField(col);
    prefixOrder.SetOrder(*layout, col);
    posRecord = layout->NewRecord();
    // The other columns stay at their lowest values, so positioning at a prefix lands on its first
    // row.
    layout->SetLowest(posRecord);
    scratch = layout->NewRecord();
    // The base gets a null map because SetMap must also derive the prefixes and the starting
    // state.
    if (m) SetMap(m);
}

DbPipeMapScan::~DbPipeMapScan() {
    layout->FreeRecord(posRecord);
    layout->FreeRecord(scratch);
}

void DbPipeMapScan::SetMap(ViewMap *m) {
    map = m;
    strings.reset(m ? m->Strings(side) : nullptr);
    state = m ? FILL : EMPTY;
    // NextPrefix increments before use, so -1 makes the first prefix number 0.
    index = -1;
    if (Traced() && m) {
        StrBuf d;
        m->Dump(trace.Text(), false, d);
        strings->Dump(d);
        DebugPrintf("%s", d.Text());
    }
}

bool DbPipeMapScan::NextPrefix() {
    if (!strings || ++index >= strings->Count()) return false;
    strings->Get(index, prefix, deeper);
    Text(posRecord, column).Set(prefix);
    return true;
}

int DbPipeMapScan::Fetch(void *row, Error *e) {
    // Gives the default successor of each state; the cases below override it. After a row beyond
    // the current prefix, the REFILL, COMPARE2, WHICH2 cycle tries further prefixes against that
    // same row, without a seek. With prefixes "//a/", "//b/", "//d/" and row "//c/x", "//b/" is
    // passed over and upstream is positioned at "//d/". This needs the prefixes in ascending
    // order.
    static const int next[] = {POSITION, FETCH, COMPARE, WHICH, REFILL, COMPARE2, WHICH2, REFILL, EMPTY};
    while (!e->Test()) {
        if (Traced()) DebugPrintf("%s MapScan %s\n", trace.Text(), kScanState[state]);
        int s = state;
        state = next[s];
        switch (s) {
        case FILL:
        case REFILL:
            if (!NextPrefix()) {
                state = EMPTY;
                return 0;
            }
            break;
        case POSITION:
            if (Traced()) DebugPrintf("%s pos: %s\n", trace.Text(), Text(posRecord, column).Text());
            upstream->Position(posRecord);
            break;
        case FETCH:
            if (!upstream->Fetch(row, e)) {
                // The end of upstream ends only this prefix, and the next one starts with a fresh
                // position. An error stops the scan.
                state = FILL;
                if (e->Test()) return 0;
                break;
            }
            if (Traced()) DebugPrintf("%s get: %s\n", trace.Text(), Text(row, column).Text());
            break;
        case COMPARE:
        case COMPARE2: {
            lastCompare = prefixOrder.LeftCompare(posRecord, row);
            if (lastCompare) break;
            state = FETCH;
            const StrBuf &v = Text(row, column);
            const char *slash =
                v.Length() > prefix.Length()
                    ? (const char *)memchr(v.Text() + prefix.Length(), '/', (size_t)(v.Length() - prefix.Length()))
                    : nullptr;
            if (!deeper && slash) {
                // Nothing below this level can match: skip the subdirectory.
                layout->CopyRecord(scratch, row);
                StrBuf &sv = Text(scratch, column);
                int cut = (int)(slash - v.Text());
                sv.SetLength(cut + 1);
                // '0' is the byte after '/', so for prefix "//a/" and row "//a/b/c" the new key
                // "//a/b0" lies just past everything under "//a/b/". The current row is still
                // returned. scratch is used because posRecord must keep the prefix for later
                // comparisons.
                sv.Text()[cut] = '0';
                if (Traced()) DebugPrintf("%s subDirPos: %s\n", trace.Text(), sv.Text());
                upstream->Position(scratch);
            }
            if (Traced()) DebugPrintf("%s ret: %s\n", trace.Text(), v.Text());
            ++rows;
            return 1;
        }
        case WHICH:
            // The prefix sorts after the row, so reading on may still reach it. Otherwise the row
            // is past the prefix and the next prefix is tried.
            if (lastCompare > 0) state = FETCH;
            break;
        case WHICH2:
            // The prefix lies ahead of the row, so a seek skips the gap. Otherwise it lies behind
            // the row and is passed over.
            if (lastCompare > 0) state = POSITION;
            break;
        default: return 0;
        }
    }
    return 0;
}

// Finds the first prefix that holds the key or sorts after it, and leaves index there so that
// Fetch continues from it. If all prefixes sort before the key, the scan is empty.
void DbPipeMapScan::Position(const void *key) {
    if (!strings) return;
    const StrBuf &kv = *(const StrBuf *)layout->Value(key, column);
    int c = 0;
    for (index = 0; index < strings->Count(); ++index) {
        strings->Get(index, prefix, deeper);
        Text(posRecord, column).Set(prefix);
        // LeftCompare goes by the left argument's length, so the shorter text is passed first and
        // the meaning of c's sign turns with it.
        if (prefix.Length() < kv.Length()) {
            c = prefixOrder.LeftCompare(posRecord, key);
            if (c < 0) continue;
        } else {
            c = prefixOrder.LeftCompare(key, posRecord);
            if (c > 0) continue;
        }
        break;
    }
    if (index >= strings->Count()) {
        state = EMPTY;
        return;
    }
    state = FETCH;
    // Key "//a/m" within prefix "//a/" is used as it stands. Key "//a/" against prefix "//a/b/" is
    // moved forward to the prefix, as no wanted row lies between.
    bool inside = c == 0 && prefix.Length() <= kv.Length();
    if (Traced())
        DebugPrintf("%s pos: %s -> %s\n", trace.Text(), kv.Text(), inside ? kv.Text() : Text(posRecord, column).Text());
    upstream->Position(inside ? key : posRecord);
}

// ---- sets ------------------------------------------------------------

void DbPipeMapSets::Init(const char *groupSpec, const char *pathColumn, const char *typeColumn) {
    groupOrder.SetOrder(*layout, *layout, groupSpec);
    pathCol = layout->FindField(pathColumn);
    typeCol = layout->FindField(typeColumn);
    pending = layout->NewRecord();
}

DbPipeMapSets::DbPipeMapSets(DbPipe *up, DbPipe *second, const char *groupSpec, const char *pathColumn,
                             const char *typeColumn, const char *secondColumn)
    : DbPipeThru(up) {
    Init(groupSpec, pathColumn, typeColumn);
    scan = new DbPipeMapScan(second, secondColumn, nullptr, 0);
    check = std::make_unique<DbPipeMapCheck>(scan, secondColumn, nullptr, 0);
    secondRow = second->Layout()->NewRecord();
}

DbPipeMapSets::DbPipeMapSets(DbPipe *up, ViewMap *o, const char *groupSpec, const char *pathColumn,
                             const char *typeColumn)
    : DbPipeThru(up), other(o) {
    Init(groupSpec, pathColumn, typeColumn);
}

DbPipeMapSets::~DbPipeMapSets() {
    layout->FreeRecord(pending);
    // check is a member and so still exists in the destructor's body; its layout frees the row.
    if (secondRow) check->Layout()->FreeRecord(secondRow);
}

int DbPipeMapSets::Fetch(void *row, Error *e) {
    if (!havePending) {
        if (!upstream->Fetch(pending, e)) return 0;
        havePending = true;
    }
    while (havePending) {
        layout->CopyRecord(row, pending);
        groupMap.Clear();
        // pending ends up holding the first row of the next group, which the next round or call
        // starts from. Rows of a group must therefore arrive together, or they form separate maps.
        do {
            groupMap.Insert(*(StrBuf *)layout->Value(pending, pathCol), StrRef(),
                            (MapType) * (int32_t *)layout->Value(pending, typeCol));
            havePending = upstream->Fetch(pending, e) != 0;
            if (e->Test()) return 0;
        } while (havePending && !groupOrder.Compare(row, pending));
        if (check) {
            // Both pipes need the new map before the fetch: the scan to restart at its first
            // prefix, the check to test against this group. One accepted row is enough to return
            // the group.
            scan->SetMap(&groupMap);
            check->SetMap(&groupMap);
            if (check->Fetch(secondRow, e)) {
                ++rows;
                return 1;
            }
            if (e->Test()) return 0;
        } else if (other) {
            // Here the group counts when its map covers the left half of at least one line of the
            // other map.
            for (ViewMapEntry *l = other->Head(); l; l = l->Next()) {
                if (ViewMap::CoversPath(groupMap, LHS, l->Half(LHS).Text())) {
                    ++rows;
                    return 1;
                }
            }
        }
    }
    return 0;
}
