/*
 * Converts journal positions to text and back; parsing checks both numbers before handing them to
 * Set, which rebuilds the text with the fields.
 */
#include "db/journalpos.h"

namespace {

// Decimal digits [p, end) into v; false when empty, not digits or above max.
bool Digits(const char *p, const char *end, uint64_t max, uint64_t &v) {
    if (p == end) return false;
    uint64_t acc = 0;
    for (; p < end; ++p) {
        if (*p < '0' || *p > '9') return false;
        unsigned d = (unsigned)(*p - '0');
        // Tested before multiplying, so acc cannot wrap: with max 2147483647 and acc 214748364, a
        // 7 passes and an 8 is refused.
        if (acc > (max - d) / 10) return false;
        acc = acc * 10 + d;
    }
    v = acc;
    return true;
}

}   // namespace

void JournalPos::Set(int32_t j, int64_t o) {
    journal = j < 0 ? 0 : j;
    offset = o < 0 ? 0 : o;
    text.Clear();
    text << (int64_t)journal << "/" << offset << "\n";
}

bool JournalPos::Parse(const StrPtr &t) {
    const char *p = t.Text(), *end = t.End();
    if (end > p && end[-1] == '\n') --end;
    const char *slash = (const char *)memchr(p, '/', (size_t)(end - p));
    uint64_t j = 0, o = 0;
    if (!Digits(p, slash ? slash : end, INT32_MAX, j)) return false;
    // "7" leaves the offset 0, but "7/" fails, since Digits refuses an empty run.
    if (slash && !Digits(slash + 1, end, INT64_MAX, o)) return false;
    Set((int32_t)j, (int64_t)o);
    return true;
}
