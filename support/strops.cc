#include "support/strops.h"

#include <cstring>

#include "support/charset.h"
#include "support/strdict.h"

namespace {

const char upperHex[] = "0123456789ABCDEF";
const char lowerHex[] = "0123456789abcdef";

inline int HexVal(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

inline bool InSet(unsigned char c, const char *set) { return set && c && strchr(set, c); }

inline void PutEscape(StrBuf &out, unsigned char c) {
    char *p = out.Alloc(3);
    p[0] = '%';
    p[1] = upperHex[c >> 4];
    p[2] = upperHex[c & 15];
}

// White space for Words: ASCII only, so bytes of 128 and above never split.
inline bool IsWhite(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}   // namespace

void StrOps::Lower(StrPtr &text) {
    char *p = text.Text();
    for (int i = 0; i < text.Length(); ++i)
        if (p[i] >= 'A' && p[i] <= 'Z') p[i] = char(p[i] + ('a' - 'A'));
}

void StrOps::OtoX(const unsigned char *bytes, int count, StrBuf &out) {
    if (count <= 0) return;
    char *p = out.Alloc(2 * count);
    for (int i = 0; i < count; ++i) {
        p[2 * i] = upperHex[bytes[i] >> 4];
        p[2 * i + 1] = upperHex[bytes[i] & 15];
    }
}

void StrOps::OtoXLower(const unsigned char *bytes, int count, StrBuf &out) {
    if (count <= 0) return;
    char *p = out.Alloc(2 * count);
    for (int i = 0; i < count; ++i) {
        p[2 * i] = lowerHex[bytes[i] >> 4];
        p[2 * i + 1] = lowerHex[bytes[i] & 15];
    }
}

void StrOps::XtoO(const char *hex, unsigned char *bytes, int count) {
    for (int i = 0; i < count; ++i) {
        int hi = HexVal((unsigned char)hex[2 * i]), lo = HexVal((unsigned char)hex[2 * i + 1]);
        bytes[i] = (unsigned char)(((hi < 0 ? 0 : hi) << 4) | (lo < 0 ? 0 : lo));
    }
}

bool StrOps::IsHex(const StrPtr &text) {
    for (int i = 0; i < text.Length(); ++i)
        if (HexVal(text[i]) < 0) return false;
    return true;
}

void StrOps::EncodeChars(const StrPtr &text, StrBuf &out, const char *set) {
    const unsigned char *p = (const unsigned char *)text.Text();
    int n = text.Length(), run = 0;
    for (int i = 0; i < n; ++i) {
        if (!InSet(p[i], set)) continue;
        out.Append((const char *)p + run, i - run);
        PutEscape(out, p[i]);
        run = i + 1;
    }
    out.Append((const char *)p + run, n - run);
}

void StrOps::DecodeChars(const StrPtr &text, StrBuf &out, const char *set) {
    const unsigned char *p = (const unsigned char *)text.Text();
    int n = text.Length();
    for (int i = 0; i < n; ++i) {
        if (p[i] == '%' && i + 2 < n) {
            int hi = HexVal(p[i + 1]), lo = HexVal(p[i + 2]);
            if (hi >= 0 && lo >= 0 && InSet((unsigned char)(hi * 16 + lo), set)) {
                out.Extend((char)(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.Extend((char)p[i]);
    }
}

void StrOps::DecodeAll(const StrPtr &text, StrBuf &out) {
    const unsigned char *p = (const unsigned char *)text.Text();
    int n = text.Length();
    for (int i = 0; i < n; ++i) {
        if (p[i] == '%' && i + 1 < n && p[i + 1] == '%') {
            out.Append("%%", 2);
            ++i;
            continue;
        }
        if (p[i] == '%' && i + 2 < n) {
            int hi = HexVal(p[i + 1]), lo = HexVal(p[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.Extend((char)(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.Extend((char)p[i]);
    }
}

void StrOps::EncodeNonPrintable(const StrPtr &text, StrBuf &out, bool encodePercent, bool alnumOnly) {
    const unsigned char *p = (const unsigned char *)text.Text();
    int n = text.Length();
    for (int i = 0; i < n; ++i) {
        unsigned char c = p[i];
        bool esc;
        if (c >= 0x80) esc = false;
        else if (c == '%') esc = encodePercent || alnumOnly;
        else if (alnumOnly) esc = !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
        else esc = c < 0x20 || c == 0x7F;
        if (esc) PutEscape(out, c);
        else out.Extend((char)c);
    }
}

void StrOps::WildToMap(const StrPtr &text, StrBuf &out) {
    int marker = 0;
    for (int i = 0; i < text.Length(); ++i) {
        char c = text.Text()[i];
        if (c != '*') {
            out.Extend(c);
            continue;
        }
        if (i > 0 && text.Text()[i - 1] == '.') {
            out.Append("%%", 2);
            out << ++marker;
        }
        out.Append("...", 3);
    }
}

void StrOps::DepotName(const StrPtr &path, StrBuf &out) {
    out.Clear();
    if (path.Length() < 2 || path.Text()[0] != '/' || path.Text()[1] != '/') return;
    const char *b = path.Text() + 2;
    const char *s = (const char *)memchr(b, '/', (size_t)(path.Length() - 2));
    if (!s) return;
    out.Set(b, (int)(s - b));
}

int StrOps::Words(StrBuf &buf, const char *line, char *words[], int n) { return Words(buf, StrRef(line), words, n); }

int StrOps::Words(StrBuf &buf, const StrPtr &line, char *words[], int n) {
    // Room for every byte and a NUL per word, so word pointers stay valid.
    buf.Clear();
    buf.Reserve(line.Length() + n + 1);
    char *w = buf.Text();
    const unsigned char *p = (const unsigned char *)line.Text(), *end = p + line.Length();
    int count = 0;
    while (count < n) {
        while (p < end && IsWhite(*p)) ++p;
        if (p >= end) break;
        words[count++] = w;
        bool quoted = false;
        while (p < end) {
            if (*p == '"') {
                if (quoted && p + 1 < end && p[1] == '"') {
                    *w++ = '"';
                    p += 2;
                    continue;
                }
                quoted = !quoted;
                ++p;
                continue;
            }
            if (!quoted && IsWhite(*p)) break;
            *w++ = (char)*p++;
        }
        *w++ = 0;
    }
    buf.SetLength(w > buf.Text() ? (int)(w - buf.Text()) - 1 : 0);
    return count;
}

int StrOps::Lines(StrBuf &text, char *lines[], int max, bool loneCr) {
    char *p = text.Text(), *end = text.End();
    int count = 0;
    while (count < max && p < end) {
        lines[count++] = p;
        while (p < end && *p != '\n' && !(*p == '\r' && (loneCr || (p + 1 < end && p[1] == '\n')))) ++p;
        if (p >= end) break;
        if (*p == '\r' && p + 1 < end && p[1] == '\n') *p++ = 0;
        *p++ = 0;
    }
    return count;
}

namespace {

// Looks a placeholder up; true when it is set (the value may be empty).
bool Lookup(StrDict &dict, const char *name, int n, StrPtr *&value) {
    StrRef key(name, n);
    value = dict.GetVar(key);
    return value != nullptr;
}

// One "%name%" at p (p[0] == '%'). Returns the position after it, or null
// when there is no closing "%".
const char *Placeholder(const char *p, const char *end, const char *&name, int &len) {
    const char *q = (const char *)memchr(p + 1, '%', (size_t)(end - p - 1));
    if (!q) return nullptr;
    name = p + 1;
    len = (int)(q - p - 1);
    return q + 1;
}

void ExpandText(StrBuf &out, const char *p, const char *end, StrDict &dict, bool keepUnknown, StrDict *unknown) {
    while (p < end) {
        char c = *p;
        if (c == '[') {
            // A bracket group needs a placeholder before its "|" or "]".
            const char *close = (const char *)memchr(p, ']', (size_t)(end - p));
            const char *bar = close ? (const char *)memchr(p, '|', (size_t)(close - p)) : nullptr;
            const char *head = bar ? bar : close;
            const char *pct = head ? (const char *)memchr(p, '%', (size_t)(head - p)) : nullptr;
            const char *name = nullptr;
            int len = 0;
            const char *after = pct ? Placeholder(pct, head, name, len) : nullptr;
            if (after && len > 0 && name[0] != '\'') {
                StrPtr *v = nullptr;
                bool set = Lookup(dict, name, len, v);
                if (!set && unknown) unknown->SetVar(StrRef(name, len), StrRef("", 0));
                if (set && v->Length()) {
                    out.Append(p + 1, (int)(pct - p - 1));
                    out.Append(*v);
                    ExpandText(out, after, head, dict, keepUnknown, unknown);
                } else if (bar) {
                    ExpandText(out, bar + 1, close, dict, keepUnknown, unknown);
                }
                p = close + 1;
                continue;
            }
            out.Extend(c);
            ++p;
            continue;
        }
        if (c != '%') {
            const char *q = p;
            while (q < end && *q != '%' && *q != '[') ++q;
            out.Append(p, (int)(q - p));
            p = q;
            continue;
        }
        if (p + 1 < end && p[1] == '%') {
            out.Extend('%');
            p += 2;
            continue;
        }
        if (p + 1 < end && p[1] == '\'') {
            // "%'text'%": the text as it stands.
            const char *q = p + 2;
            while (q + 1 < end && !(q[0] == '\'' && q[1] == '%')) ++q;
            if (q + 1 < end) {
                out.Append(p + 2, (int)(q - p - 2));
                p = q + 2;
                continue;
            }
        }
        const char *name;
        int len;
        const char *after = Placeholder(p, end, name, len);
        if (!after) {
            // A lone "%": dropped, the rest copied.
            out.Append(p + 1, (int)(end - p - 1));
            return;
        }
        StrPtr *v = nullptr;
        if (Lookup(dict, name, len, v)) {
            out.Append(*v);
        } else {
            if (keepUnknown) out.Append(p, (int)(after - p));
            if (unknown) unknown->SetVar(StrRef(name, len), StrRef("", 0));
        }
        p = after;
    }
}

}   // namespace

void StrOps::Expand(StrBuf &out, const StrPtr &tmpl, StrDict &dict) {
    ExpandText(out, tmpl.Text(), tmpl.End(), dict, false, nullptr);
}

void StrOps::Expand(StrBuf &out, const StrPtr &tmpl, StrDict &dict, StrDict *unknown) {
    ExpandText(out, tmpl.Text(), tmpl.End(), dict, true, unknown);
}

void StrOps::Replace(StrBuf &out, const StrPtr &text, const StrPtr &from, const StrPtr &to) {
    if (!from.Length()) {
        out.Append(text);
        return;
    }
    std::string_view v = text.View(), f = from.View();
    size_t pos = 0;
    for (;;) {
        size_t hit = v.find(f, pos);
        if (hit == std::string_view::npos) break;
        out.Append(v.data() + pos, (int)(hit - pos));
        out.Append(to);
        pos = hit + f.size();
    }
    out.Append(v.data() + pos, (int)(v.size() - pos));
}

void StrOps::ReplaceChar(StrPtr &text, char from, char to) {
    char *p = text.Text();
    for (int i = 0; i < text.Length(); ++i)
        if (p[i] == from) p[i] = to;
}

void StrOps::FmtSize(StrBuf &out, int64_t n, int base) {
    static const char units[] = "BKMGTP";
    if (base < 2) base = 1024;
    bool neg = n < 0;
    uint64_t v = neg ? 0 - (uint64_t)n : (uint64_t)n;
    uint64_t div = 1;
    int u = 0;
    while (u < 5 && v / div >= (uint64_t)base) {
        div *= (uint64_t)base;
        ++u;
    }
    uint64_t whole = v / div, rem = v % div;
    uint64_t tenth = div > 1 ? (rem * 10 + div / 2) / div : 0;
    if (tenth == 10) {
        ++whole;
        tenth = 0;
    }
    if (neg) out.Extend('-');
    char tmp[24];
    char *s = StrPtr::UItoa64(whole, tmp + sizeof(tmp));
    out.Append(s, (int)(tmp + sizeof(tmp) - s));
    if (tenth) {
        out.Extend('.');
        out.Extend((char)('0' + tenth));
    }
    out.Extend(units[u]);
}

namespace {

// Cuts an encoded argument to its share: head and tail of (share - 3) / 2
// bytes around "...", keeping whole UTF-8 characters in a Unicode server.
void Shorten(const StrBuf &arg, int share, StrBuf &out) {
    int keep = share > 3 ? (share - 3) / 2 : 0;
    const char *t = arg.Text();
    int n = arg.Length();
    int head = keep, tail = n - keep;
    if (StrPtr::Unicode()) {
        while (head > 0 && ((unsigned char)t[head] & 0xC0) == 0x80) --head;
        while (tail < n && ((unsigned char)t[tail] & 0xC0) == 0x80) ++tail;
    }
    out.Append(t, head);
    out.Append("...", 3);
    out.Append(t + tail, n - tail);
}

template <class Get>
void Join(StrBuf &out, int argc, Get get, int width, int share, char sep, const char *set) {
    if (argc <= 0) return;
    auto encode = [&](int i, StrBuf &e) {
        StrBuf tmp;
        if (set && *set) StrOps::EncodeChars(get(i), tmp, set);
        else tmp.Set(get(i));
        StrOps::EncodeNonPrint(tmp, e);
    };
    StrBuf last;
    encode(argc - 1, last);
    int lastRoom = last.Length() < share ? last.Length() : share;
    StrBuf line;
    for (int i = 0; i < argc - 1; ++i) {
        StrBuf e, piece;
        encode(i, e);
        if (e.Length() > share) Shorten(e, share, piece);
        else piece = std::move(e);
        if (line.Length() + piece.Length() + 1 + lastRoom > width) {
            line.Extend('(');
            line << (argc - 1 - i);
            line.Extend(')');
            line.Extend(sep);
            break;
        }
        line.Append(piece);
        line.Extend(sep);
    }
    line.Append(last);
    out.Append(line);
}

int ShareOf(int width, int argc) { return argc > 0 ? width / (argc > 4 ? 4 : argc) : width; }

}   // namespace

void StrOps::JoinShortened(StrBuf &out, int argc, const StrPtr *argv, int width, char sep, const char *set) {
    Join(
        out, argc, [&](int i) -> StrRef { return StrRef(argv[i]); }, width, ShareOf(width, argc), sep, set);
}

void StrOps::JoinShortened(StrBuf &out, int argc, const char *const *argv, int width, char sep, const char *set) {
    Join(
        out, argc, [&](int i) -> StrRef { return StrRef(argv[i]); }, width, ShareOf(width, argc), sep, set);
}

void StrOps::JoinShortened(int argc, const StrPtr *argv, int width, int argWidth, StrBuf &out) {
    Join(
        out, argc, [&](int i) -> StrRef { return StrRef(argv[i]); }, width, argWidth, ' ', nullptr);
}
