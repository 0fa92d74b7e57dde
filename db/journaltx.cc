/*
 * Scan takes journal text one line at a time, passes marker ids to Note, which keeps the set of
 * open transactions, then walks the line's quoting. The quote state carries into the next call, so
 * lines must come in file order with none skipped. Markers count only at a record start, so string
 * text that looks like one is ignored.
 */
#include "db/journaltx.h"

#include <algorithm>
#include <cstring>

namespace {

// The number after a record prefix such as "@mx@ "; false when none.
bool NumberAfter(const char *p, const char *end, int64_t &v) {
    bool neg = p < end && *p == '-';
    if (neg) ++p;
    if (p >= end || *p < '0' || *p > '9') return false;
    int64_t acc = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        // Refuses the number before another digit could overflow; v is then left unset.
        if (acc > (INT64_MAX - 9) / 10) return false;
        acc = acc * 10 + (*p - '0');
    }
    v = neg ? -acc : acc;
    return true;
}

}   // namespace

bool JournalTxTracker::Note(int64_t id, bool isEnd) {
    auto it = std::find(open.begin(), open.end(), id);
    if (!isEnd) {
        if (it == open.end()) open.push_back(id);
        return false;
    }
    // An end with no matching start still returns true when nothing else is open.
    if (it != open.end()) open.erase(it);
    return open.empty();
}

bool JournalTxTracker::Scan(const char *line, int len, const char **end) {
    const char *p = line, *e = line + len;
    bool ends = false;
    if (atStart && len > 5 && p[0] == '@' && p[3] == '@' && p[4] == ' ') {
        int64_t v;
        if (!memcmp(p, "@mx@", 4) && NumberAfter(p + 5, e, v)) {
            Note(v, false);
        } else if (!memcmp(p, "@ex@", 4) && NumberAfter(p + 5, e, v)) {
            ends = Note(v, true);
        } else if (!memcmp(p, "@nx@", 4) && NumberAfter(p + 5, e, v)) {
            if (v == 7) {
                open.clear();
                ends = true;
            } else if (v == 3) {
                trailer = true;
            }
        }
    }
    // Follow the quoting to learn whether the next line starts a record.
    for (const char *q = p; q < e; ++q) {
        q = (const char *)memchr(q, '@', (size_t)(e - q));
        if (!q) break;
        // Inside a string "@@" is a literal at sign: @a@@b@ closes only at its last "@".
        if (inString && q + 1 < e && q[1] == '@') {
            ++q;
            continue;
        }
        inString = !inString;
    }
    // Without its newline a line is unfinished, so what follows is not taken for a marker.
    if (len && line[len - 1] == '\n') atStart = !inString;
    else atStart = false;
    if (ends && end) *end = e;
    return ends;
}
