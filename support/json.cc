/*
 * Decodes in one pass: JsonUnescape copies plain bytes, maps the short escapes through a switch,
 * and passes the four-digit ones to Hex4 and then PutUTF8. Each turn of the loop moves p past the
 * bytes it used; an escape it cannot decode uses up just the backslash, and the rest is read as
 * ordinary input.
 */
#include "support/json.h"

namespace {

// Reads up to four bytes without a length check, so the caller must know they are there; -1 marks
// a non-hex digit.
int Hex4(const char *p) {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
        char c = p[i];
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// For example, 0xE9 takes the two-byte form: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
void PutUTF8(StrBuf &out, unsigned v) {
    if (v < 0x80) {
        out.Extend((char)v);
    } else if (v < 0x800) {
        out.Extend((char)(0xC0 | (v >> 6)));
        out.Extend((char)(0x80 | (v & 0x3F)));
    } else if (v < 0x10000) {
        out.Extend((char)(0xE0 | (v >> 12)));
        out.Extend((char)(0x80 | ((v >> 6) & 0x3F)));
        out.Extend((char)(0x80 | (v & 0x3F)));
    } else {
        out.Extend((char)(0xF0 | (v >> 18)));
        out.Extend((char)(0x80 | ((v >> 12) & 0x3F)));
        out.Extend((char)(0x80 | ((v >> 6) & 0x3F)));
        out.Extend((char)(0x80 | (v & 0x3F)));
    }
}

}   // namespace

void JsonUnescape(const char *text, int length, StrBuf &out) {
    const char *p = text, *end = text + (length > 0 ? length : 0);
    while (p < end) {
        unsigned char c = (unsigned char)*p;
        if (c < 0x20) {
            ++p;
            continue;
        }
        if (c != '\\' || end - p < 2) {
            out.Extend((char)c);
            ++p;
            continue;
        }
        char e = p[1];
        const char *simple = nullptr;
        switch (e) {
        case '"': simple = "\""; break;
        case '\\': simple = "\\"; break;
        case '/': simple = "/"; break;
        case 'b': simple = "\b"; break;
        case 'f': simple = "\f"; break;
        case 'n': simple = "\n"; break;
        case 'r': simple = "\r"; break;
        case 't': simple = "\t"; break;
        default: break;
        }
        if (simple) {
            out.Extend(*simple);
            p += 2;
            continue;
        }
        int v = e == 'u' && end - p >= 6 ? Hex4(p + 2) : -1;
        if (v < 0) {
            out.Extend('\\');
            ++p;
            continue;
        }
        p += 6;
        if (v >= 0xD800 && v <= 0xDBFF && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
            // p is already past the first escape. If the second is no low surrogate, p stays put
            // and the next turn decodes it on its own.
            int lo = Hex4(p + 2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                // D83D followed by DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                PutUTF8(out, 0x10000 + (((unsigned)v - 0xD800) << 10) + ((unsigned)lo - 0xDC00));
                p += 6;
                continue;
            }
        }
        if (v) PutUTF8(out, (unsigned)v);
    }
}
