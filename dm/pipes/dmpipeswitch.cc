#include "dm/pipes/dmpipeswitch.h"

#include <algorithm>
#include <set>

#include "db/dbrecord.h"

namespace {

// The text of a pattern before its first wildcard.
StrBuf FixedPrefix(const StrBuf &pattern) {
    int cut = 0;
    while (cut < pattern.Length() && pattern[cut] != '*' && pattern[cut] != '%' &&
           !(pattern[cut] == '.' && cut + 2 < pattern.Length() && pattern[cut + 1] == '.' && pattern[cut + 2] == '.'))
        cut++;
    return StrBuf(pattern.Text(), cut);
}

}   // namespace

DbPipeSwitch::DbPipeSwitch(const std::vector<DbPipe *> &s, const char *columnName, const ViewMap &m)
    : sources(s), map(m) {
    std::set<DbPipe *> seen;
    for (DbPipe *p : sources)
        if (p && seen.insert(p).second) owned.emplace_back(p);
    layout = sources.empty() ? nullptr : sources.front()->Layout();
    column = layout ? layout->FindField(columnName) : 0;
    const int n = map.Count();
    for (int i = 0; i < n; i++) {
        ViewMapEntry *line = map.GetEntry(i);
        lines.push_back(line);
        prefixes.push_back(FixedPrefix(line->Half(LHS).Text()));
        sourcePrefixes.push_back(FixedPrefix(line->Half(RHS).Text()));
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

void DbPipeSwitch::StartLine() {
    current = order[next];
    DbPipe *src = sources[(size_t)current];
    if (pendingKey) {
        src->Position(pendingKey);
        layout->FreeRecord(pendingKey);
        pendingKey = nullptr;
        return;
    }
    layout->SetLowest(scratch);
    Path(scratch).Set(sourcePrefixes[(size_t)current]);
    src->Position(scratch);
}

void DbPipeSwitch::Position(const void *key) {
    if (!layout) return;
    if (!pendingKey) pendingKey = layout->NewRecord();
    layout->CopyRecord(pendingKey, key);
    const StrBuf path(Path(pendingKey));
    ViewMapEntry *line = map.Check(LHS, path);
    current = -1;
    next = 0;
    translated.Clear();
    if (line && ViewMap::TranslateLine(line, LHS, path, translated)) {
        Path(pendingKey).Set(translated);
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
        const int got = sources[(size_t)current]->Fetch(row, e);
        if (e->Test()) return 0;
        translated.Clear();
        // The rows come in key order from the line's prefix: the first
        // that is not the line's ends it.
        if (got && ViewMap::TranslateLine(lines[(size_t)current], RHS, Path(row), translated)) {
            Path(row).Set(translated);
            rows++;
            return got;
        }
        current = -1;
        next++;
    }
}

void DbPipeSwitch::Release() {
    for (auto &p : owned) p->Release();
}

const ErrorId *DbPipeSwitch::Reason(int wanted) {
    if (rows > wanted) return nullptr;
    for (auto &p : owned)
        if (const ErrorId *r = p->Reason(wanted)) return r;
    return emptyReason;
}
