#include "db/journalpos.h"

namespace {

// Decimal digits [p, end) into v; false when empty, not digits or too big.
bool Digits(const char *p, const char *end, uint64_t max, uint64_t &v) {
    if (p == end) return false;
    uint64_t acc = 0;
    for (; p < end; ++p) {
        if (*p < '0' || *p > '9') return false;
        unsigned d = (unsigned)(*p - '0');
        if (acc > (max - d) / 10) return false;
        acc = acc * 10 + d;
    }
    v = acc;
    return true;
}

}  // namespace

bool JournalPos::Parse(const StrPtr &text) {
    const char *p = text.Text(), *end = text.End();
    if (end > p && end[-1] == '\n') --end;
    const char *slash = (const char *)memchr(p, '/', (size_t)(end - p));
    if (!slash) return false;
    uint64_t j, o;
    if (!Digits(p, slash, INT32_MAX, j) || !Digits(slash + 1, end, UINT64_MAX, o)) return false;
    journal = (int32_t)j;
    offset = o;
    return true;
}

void JournalPos::Fmt(StrBuf &out) const {
    out << (int64_t)journal << '/';
    char b[24];
    char *e = b + sizeof(b) - 1;
    *e = 0;
    out.Append(StrPtr::UItoa64(offset, e));
}
