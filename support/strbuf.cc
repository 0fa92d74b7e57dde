#include "support/strbuf.h"

#include "support/charset.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>

int StrPtr::caseMode = 0;
bool StrPtr::caseForced = false;
bool StrPtr::unicodeMode = false;
char StrBuf::emptyText[1] = {0};

namespace {

inline unsigned char Lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

}   // namespace

const StrPtr &StrRef::Null() {
    static const StrRef null("", 0);
    return null;
}

int StrPtr::Compare(const StrPtr &o) const {
    int n = length < o.length ? length : o.length;
    int r = n ? memcmp(buffer, o.buffer, (size_t)n) : 0;
    if (r) return r;
    return length - o.length;
}

bool StrPtr::operator==(const char *s) const {
    int n = (int)strlen(s);
    return n == length && !memcmp(buffer, s, (size_t)n);
}

bool StrPtr::EndsWith(const char *s, int n) const { return n <= length && !memcmp(buffer + length - n, s, (size_t)n); }

bool StrPtr::Contains(const StrPtr &s) const { return View().find(s.View()) != std::string_view::npos; }

bool StrPtr::IsNumeric() const { return IsNumeric(false); }

// Callers differ on leading white space: most want the strict form (an
// optional sign, digits, nothing else); a few read values that may carry
// leading blanks and ask for them explicitly.
bool StrPtr::IsNumeric(bool skipBlanks) const {
    int i = 0;
    if (skipBlanks)
        while (i < length && (buffer[i] == ' ' || buffer[i] == '\t')) ++i;
    if (i < length && (buffer[i] == '-' || buffer[i] == '+')) ++i;
    if (i == length) return false;
    for (; i < length; ++i)
        if (buffer[i] < '0' || buffer[i] > '9') return false;
    return true;
}

uint32_t StrPtr::Hash(const char *p, int n) {
    uint32_t h = 0;
    for (int i = 0; i < n; ++i) h = h * 293 + (unsigned char)p[i];
    return h;
}

uint32_t StrPtr::Hash(const StrPtr &text, int n) {
    uint32_t h = Hash(text.buffer, text.length);
    return n > 0 ? h % (uint32_t)n : h;
}

void StrPtr::FmtHex0x(uint64_t v, StrBuf &out) {
    static const char hex[] = "0123456789ABCDEF";
    char tmp[16];
    int n = 0;
    do {
        tmp[n++] = hex[v & 15];
        v >>= 4;
    } while (v);
    out.Append("0x", 2);
    while (n) out.Extend(tmp[--n]);
}

void StrPtr::TruncateChars(StrBuf &dest, int n) const {
    if (length < n || !unicodeMode) {
        dest.Set(buffer, length < n ? length : (n > 0 ? n : 0));
        return;
    }
    CharStepUTF8 step(buffer, buffer + length);
    for (int i = 0; i < n && !step.AtEnd(); ++i) step.Next();
    dest.Set(buffer, (int)(step.Ptr() - buffer));
}

int StrPtr::ValidUTF8Length() const { return unicodeMode ? UTF8ValidPrefix(buffer, length) : length; }

int StrPtr::CharLength() const {
    if (!unicodeMode) return length;
    int n = 0;
    for (int i = 0; i < length; ++i)
        if (((unsigned char)buffer[i] & 0xC0) != 0x80) ++n;
    return n;
}

int64_t StrPtr::Atoi64(const char *p) {
    while (*p == ' ' || *p == '\t') ++p;
    bool neg = false;
    if (*p == '-' || *p == '+') neg = *p++ == '-';
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') v = v * 10 + (uint64_t)(*p++ - '0');
    return neg ? (int64_t)(0 - v) : (int64_t)v;
}

char *StrPtr::UItoa64(uint64_t v, char *end) {
    char *p = end;
    do {
        *--p = char('0' + v % 10);
        v /= 10;
    } while (v);
    return p;
}

char *StrPtr::Itoa64(int64_t v, char *end) {
    if (v >= 0) return UItoa64((uint64_t)v, end);
    char *p = UItoa64(0 - (uint64_t)v, end);
    *--p = '-';
    return p;
}

bool StrPtr::SEqual(unsigned char a, unsigned char b) { return SEqualF(a, b, caseMode); }

bool StrPtr::SEqualF(unsigned char a, unsigned char b, int mode) {
    return a == b || (mode == 1 && Lower(a) == Lower(b));
}

int StrPtr::SCompareF(const StrPtr &a, const StrPtr &b, int mode) {
    int n = a.length < b.length ? a.length : b.length;
    const unsigned char *p = (const unsigned char *)a.buffer;
    const unsigned char *q = (const unsigned char *)b.buffer;
    if (mode == 0) {
        int r = n ? memcmp(p, q, (size_t)n) : 0;
        return r ? r : a.length - b.length;
    }
    int tie = 0;
    for (int i = 0; i < n; ++i) {
        if (p[i] == q[i]) continue;
        int d = (int)Lower(p[i]) - (int)Lower(q[i]);
        if (d) return d;
        if (!tie) tie = (int)p[i] - (int)q[i];
    }
    if (a.length != b.length) return a.length - b.length;
    return mode == 2 ? tie : 0;
}

int StrPtr::SCompare(const StrPtr &a, const StrPtr &b) { return SCompareF(a, b, caseMode); }

int StrPtr::SCompare(const char *a, const char *b) { return SCompare(StrRef(a), StrRef(b)); }

int StrPtr::SCompareN(const StrPtr &prefix, const StrPtr &text) {
    int n = prefix.length;
    if (text.length < n) return SCompare(prefix, text);
    StrRef head(text.buffer, n);
    // The same comparison as SCompare over the prefix's length, so a
    // prefix matches exactly when SCompare would call the texts equal
    // (in mode 2 that needs the exact bytes, as SEqual does).
    return SCompareF(prefix, head, caseMode);
}

int StrPtr::CCompare(const char *a, const char *b) {
    const unsigned char *p = (const unsigned char *)a, *q = (const unsigned char *)b;
    while (*p && Lower(*p) == Lower(*q)) ++p, ++q;
    return (int)Lower(*p) - (int)Lower(*q);
}

int StrPtr::CCompareN(const char *a, const char *b, int n) {
    const unsigned char *p = (const unsigned char *)a, *q = (const unsigned char *)b;
    for (; n > 0; --n, ++p, ++q) {
        int d = (int)Lower(*p) - (int)Lower(*q);
        if (d || !*p) return d;
    }
    return 0;
}

// ---- StrBuf ------------------------------------------------------------

StrBuf::StrBuf(StrBuf &&s) noexcept {
    buffer = s.buffer;
    length = s.length;
    size = s.size;
    s.buffer = emptyText;
    s.length = 0;
    s.size = 0;
}

StrBuf &StrBuf::operator=(StrBuf &&s) noexcept {
    if (this != &s) {
        if (size) free(buffer);
        buffer = s.buffer;
        length = s.length;
        size = s.size;
        s.buffer = emptyText;
        s.length = 0;
        s.size = 0;
    }
    return *this;
}

StrBuf::~StrBuf() {
    if (size) free(buffer);
}

void StrBuf::Reset() {
    if (size) free(buffer);
    buffer = emptyText;
    length = 0;
    size = 0;
}

void StrBuf::Reserve(int want) {
    if (want + 1 <= size) return;
    int n = size ? size : 16;
    while (n < want + 1) n = n < (1 << 29) ? n * 2 : want + 1;
    char *p = (char *)realloc(size ? buffer : nullptr, (size_t)n);
    if (!p) abort();
    if (!size) p[0] = 0;
    buffer = p;
    size = n;
}

void StrBuf::Set(const char *s, int n) {
    if (n == 0) {
        Clear();
        return;
    }
    // s may point into our own buffer.
    if (size && s >= buffer && s < buffer + size) {
        memmove(buffer, s, (size_t)n);
        length = n;
        buffer[n] = 0;
        return;
    }
    length = 0;
    Reserve(n);
    memcpy(buffer, s, (size_t)n);
    length = n;
    buffer[n] = 0;
}

void StrBuf::Append(const char *s, int n) {
    if (n <= 0) return;
    // Text from this buffer is found again after the buffer moves. The
    // addresses are compared as integers: pointers into two objects have no
    // order, and one the buffer held before a move may not be used.
    const uintptr_t from = reinterpret_cast<uintptr_t>(s), at = reinterpret_cast<uintptr_t>(buffer);
    if (size && from >= at && from < at + (uintptr_t)size) {
        const uintptr_t off = from - at;
        Reserve(length + n);
        s = buffer + off;
    } else {
        Reserve(length + n);
    }
    memmove(buffer + length, s, (size_t)n);
    length += n;
    buffer[length] = 0;
}

void StrBuf::Append(int64_t v) {
    char tmp[24];
    char *p = Itoa64(v, tmp + sizeof(tmp));
    Append(p, (int)(tmp + sizeof(tmp) - p));
}

char *StrBuf::Alloc(int n) {
    Reserve(length + n);
    char *p = buffer + length;
    length += n;
    buffer[length] = 0;
    return p;
}

void StrBuf::TrimBlanks() {
    int b = 0, e = length;
    while (b < e && (buffer[b] == ' ' || buffer[b] == '\t')) ++b;
    while (e > b && (buffer[e - 1] == ' ' || buffer[e - 1] == '\t')) --e;
    if (b) memmove(buffer, buffer + b, (size_t)(e - b));
    SetLength(e - b);
}

void StrBuf::TrimTrailingBlanks() {
    int e = length;
    while (e > 0 && (buffer[e - 1] == ' ' || buffer[e - 1] == '\t')) --e;
    SetLength(e);
}

void StrBuf::TruncateEol() {
    int e = length;
    if (e > 0 && buffer[e - 1] == '\n') --e;
    if (e > 0 && buffer[e - 1] == '\r') --e;
    SetLength(e);
}

void StrBuf::AppendIndented(const StrPtr &s) {
    const char *p = s.Text(), *end = s.End();
    while (p < end) {
        const char *nl = (const char *)memchr(p, '\n', (size_t)(end - p));
        const char *e = nl ? nl : end;
        Extend('\t');
        Append(p, (int)(e - p));
        Extend('\n');
        p = nl ? nl + 1 : end;
    }
}

void StrBuf::PutInt32(int32_t v) {
    uint32_t u = (uint32_t)v;
    char *p = Alloc(4);
    for (int i = 0; i < 4; ++i) p[i] = char(u >> (8 * i));
}

void StrBuf::PutInt64(int64_t v) {
    uint64_t u = (uint64_t)v;
    char *p = Alloc(8);
    for (int i = 0; i < 8; ++i) p[i] = char(u >> (8 * i));
}

void StrBuf::PutString(const StrPtr &s) {
    PutInt32(s.Length());
    Append(s);
}

void StrBuf::Base64Encode(const StrPtr &bytes) {
    int n = 4 * ((bytes.Length() + 2) / 3);
    char *p = Alloc(n);
    EVP_EncodeBlock((unsigned char *)p, (const unsigned char *)bytes.Text(), bytes.Length());
    Terminate();
}

int StrBuf::Base64Decode(const StrPtr &text) {
    int n = text.Length();
    if (n % 4) return 1;
    int pad = 0;
    if (n && text.Text()[n - 1] == '=') ++pad;
    if (pad && text.Text()[n - 2] == '=') ++pad;
    // Only the alphabet before the padding.
    for (int i = 0; i < n - pad; ++i) {
        char c = text.Text()[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'))
            return 1;
    }
    int want = n / 4 * 3 - pad;
    int at = Length();
    char *p = Alloc(n / 4 * 3);
    int got = n ? EVP_DecodeBlock((unsigned char *)p, (const unsigned char *)text.Text(), n) : 0;
    if (got < 0 || got - pad != want) {
        SetLength(at);
        return 1;
    }
    SetLength(at + want);
    return 0;
}

// Stored form of db.have depot paths. With client path c (length n) and
// depot path d (length m), marker "//":
//   i = the first "/" of c at or after the marker's length (none: as is);
//   d must begin with the marker;
//   j = the count of equal bytes at the ends of c and d, compared from the
//       last bytes backwards, at most min(n - i, m);
//   when j > m - 2 the path is left as is, unless m == j + 1, when j
//       becomes m - 2;
//   k = n - j, where the shared tail starts in c;
//   j == 0, k >= 256 or k < 3: as is; otherwise the last j bytes of d are
//       cut and the marker replaced by k in two upper-case hex digits.
// So "//depot/a/b.c" under "//ws/a/b.c" is stored as "04depot".
// Restoring refuses k below 3, so shortening must never produce one: such
// a stored form would never be restored (a client path like "///x" could
// give k = 2); those paths are stored whole.
void StrBuf::EncodeTail(StrBuf &depot, const StrPtr &client, const char *marker) {
    int j = 0;
    const int k = TailAt(depot.Text(), depot.Length(), client, marker, &j);
    if (!k) return;
    static const char hex[] = "0123456789ABCDEF";
    const int ml = (int)strlen(marker);
    StrBuf out;
    out.Extend(hex[k >> 4]);
    out.Extend(hex[k & 15]);
    out.Append(depot.Text() + ml, depot.Length() - j - ml);
    depot = std::move(out);
}

// Only the upper-case digits that EncodeTail writes are read, so fewer
// unshortened texts can be mistaken for a stored form.
void StrBuf::DecodeTail(StrBuf &depot, const StrPtr &client, const char *marker) {
    auto hexval = [](char ch) -> int {
        if (ch >= '0' && ch <= '9') return ch - '0';
        if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
        return -1;
    };
    int ml = (int)strlen(marker);
    if (!client.Length() || depot.Length() < 2 || depot.StartsWith(marker, ml)) return;
    int hi = hexval(depot.Text()[0]), lo = hexval(depot.Text()[1]);
    if (hi < 0 || lo < 0) return;
    int k = hi * 16 + lo;
    if (k < 3) return;
    StrBuf out;
    out.Append(marker, ml);
    out.Append(depot.Text() + 2, depot.Length() - 2);
    if (client.Length() >= k) out.Append(client.Text() + k, client.Length() - k);
    depot = std::move(out);
}

// CommonPath(flag, path): with an empty buffer, takes the path through its
// last "/". Otherwise compares (case-folded when the mode folds) up to the
// first difference; flag 0 becomes 1 when either remainder holds a "/", and
// while it is 0 the buffer is cut at the difference; when 1 the buffer is
// cut there, or one byte earlier when the byte before is ".". Returns the
// new length.
int StrBuf::CommonPath(int &flag, const StrPtr &path) {
    if (!length) {
        const char *p = path.Text();
        const char *slash = nullptr;
        for (int i = 0; i < path.Length(); ++i)
            if (p[i] == '/') slash = p + i;
        if (slash) Set(p, (int)(slash - p) + 1);
        return length;
    }
    int n = length < path.Length() ? length : path.Length();
    int i = 0;
    for (; i < n; ++i) {
        unsigned char a = (unsigned char)buffer[i], b = (unsigned char)path.Text()[i];
        if (caseMode ? Lower(a) != Lower(b) : a != b) break;
    }
    if (!flag) {
        if (memchr(buffer + i, '/', (size_t)(length - i)) || memchr(path.Text() + i, '/', (size_t)(path.Length() - i)))
            flag = 1;
    }
    if (flag && i > 0 && buffer[i - 1] == '.') --i;
    SetLength(i);
    return length;
}

// ---- cursor ------------------------------------------------------------

int32_t StrCursor::GetInt32() {
    if (end - p < 4) {
        ok = false;
        return 0;
    }
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= (uint32_t)(unsigned char)p[i] << (8 * i);
    p += 4;
    return (int32_t)v;
}

int64_t StrCursor::GetInt64() {
    if (end - p < 8) {
        ok = false;
        return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= (uint64_t)(unsigned char)p[i] << (8 * i);
    p += 8;
    return (int64_t)v;
}

bool StrCursor::GetString(StrBuf &out) {
    const char *save = p;
    int32_t n = GetInt32();
    if (!ok || n < 0 || end - p < n) {
        p = save;
        ok = false;
        return false;
    }
    out.Set(p, n);
    p += n;
    return true;
}
