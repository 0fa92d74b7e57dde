/*
 * Presents several pipes, one for each line of a view map, as a single stream of rows. Position
 * picks the line a key falls in, and Fetch then reads that line's pipe until its rows belong
 * elsewhere and moves to the next line, in order of the lines' literal prefixes. The sources must
 * stand in map order, since a line's number is also the index of its pipe.
 */
#include "dm/dmpipeswitch.h"

#include <algorithm>
#include <set>

#include "db/dbrecord.h"

DbPipeSwitch::DbPipeSwitch(const std::vector<DbPipe *> &s, const char *columnName, const ViewMap &m)
    : sources(s), map(m) {
    // One pipe may serve several lines but must be owned, and so freed, only once.
    std::set<DbPipe *> seen;
    for (DbPipe *p : sources)
        if (p && seen.insert(p).second) owned.emplace_back(p);
    layout = sources.empty() ? nullptr : sources.front()->Layout();
    column = layout ? layout->FindField(columnName) : 0;
    const int n = map.Count();
    prefixes.resize((size_t)n);
    for (int i = 0; i < n; i++) {
        const StrBuf &pattern = map.GetEntry(i)->Half(LHS).Text();
        int cut = 0;
        // The prefix ends at the first wildcard. Single dots belong to it: "//d/a.b/..." gives
        // "//d/a.b/".
        while (
            cut < pattern.Length() && pattern[cut] != '*' && pattern[cut] != '%' &&
            !(pattern[cut] == '.' && cut + 2 < pattern.Length() && pattern[cut + 1] == '.' && pattern[cut + 2] == '.'))
            cut++;
        prefixes[(size_t)i].Set(pattern.Text(), cut);
        order.push_back(i);
    }
    std::stable_sort(order.begin(), order.end(),
                     [this](int a, int b) { return StrPtr::SCompare(prefixes[(size_t)a], prefixes[(size_t)b]) < 0; });
    if (layout) scratch = layout->NewRecord();
}

DbPipeSwitch::~DbPipeSwitch() {
    if (layout) {
        if (pendingKey) layout->FreeRecord(pendingKey);
        layout->FreeRecord(scratch);
    }
}

int DbPipeSwitch::LineOfRow(const void *row) {
    const StrBuf &path = *(const StrBuf *)layout->Value(row, column);
    ViewMapEntry *line = map.Check(LHS, path);
    return line ? map.LineOf(line) : -1;
}

void DbPipeSwitch::StartLine() {
    current = order[next];
    DbPipe *src = sources[(size_t)current];
    // A key left by Position applies to the first line started only; it is dropped here so that
    // later lines begin at their own prefix.
    if (pendingKey) {
        src->Position(pendingKey);
        layout->FreeRecord(pendingKey);
        pendingKey = nullptr;
        return;
    }
    layout->SetLowest(scratch);
    ((StrBuf *)layout->Value(scratch, column))->Set(prefixes[(size_t)current]);
    src->Position(scratch);
}

void DbPipeSwitch::Position(const void *key) {
    if (!layout) return;
    if (!pendingKey) pendingKey = layout->NewRecord();
    layout->CopyRecord(pendingKey, key);
    const StrBuf &path = *(const StrBuf *)layout->Value(key, column);
    ViewMapEntry *line = map.Check(LHS, path);
    current = -1;
    next = 0;
    if (line) {
        const int which = map.LineOf(line);
        while (next < order.size() && order[next] != which) next++;
        return;
    }
    // Between depots: the first line whose prefix follows the key.
    while (next < order.size() && StrPtr::SCompare(prefixes[(size_t)order[next]], path) < 0) next++;
    layout->FreeRecord(pendingKey);
    pendingKey = nullptr;
}

int DbPipeSwitch::Fetch(void *row, Error *e) {
    if (!layout) return 0;
    for (;;) {
        if (current < 0) {
            if (next >= order.size()) return 0;
            StartLine();
        }
        // Both an error and the end of the rows come back as 0, so callers must test e.
        const int got = sources[(size_t)current]->Fetch(row, e);
        if (e->Test()) return 0;
        if (got) {
            const int line = LineOfRow(row);
            if (line == current) {
                rows++;
                return got;
            }
            // A row of no line is skipped; a row of another line ends
            // this line (the rows come in key order).
            if (line < 0) continue;
        }
        // The row just read for another line is discarded; StartLine positions a line's source
        // afresh before reading it.
        current = -1;
        next++;
    }
}

void DbPipeSwitch::Release() {
    for (auto &p : owned) p->Release();
}

const ErrorId *DbPipeSwitch::Reason(int wanted) {
    // rows counts what Fetch has handed out and Position does not reset it. With 3 rows and wanted
    // 2 there is nothing to explain; with wanted 3 the pipes are asked.
    if (rows > wanted) return nullptr;
    for (auto &p : owned)
        if (const ErrorId *r = p->Reason(wanted)) return r;
    return emptyReason;
}
