#include "support/charset.h"

#include <cstring>

namespace {

enum Stepper { BYTE, UTF8, SJIS, EUCJP, DBCS, GB4 };

struct CharSetRow {
    const char *name;
    const char *iconv;   // "UTF-16"/"UTF-32" here mean host order, fixed below
    int width;
    Stepper step;
};

// Index = id. Stored in rows and sent to clients: append only.
const CharSetRow charSets[CharSetApi::CHARSET_COUNT] = {
    // clang-format off
    {"none", nullptr, 1, BYTE},
    {"utf8", "UTF-8", 1, UTF8},
    {"iso8859-1", "ISO-8859-1", 1, BYTE},
    {"utf16-nobom", "UTF-16", 2, BYTE},
    {"shiftjis", "SHIFT_JIS", 1, SJIS},
    {"eucjp", "EUC-JP", 1, EUCJP},
    {"winansi", "CP1252", 1, BYTE},
    {"cp850", "CP850", 1, BYTE},
    {"macosroman", "MACINTOSH", 1, BYTE},
    {"iso8859-15", "ISO-8859-15", 1, BYTE},
    {"iso8859-5", "ISO-8859-5", 1, BYTE},
    {"koi8-r", "KOI8-R", 1, BYTE},
    {"cp1251", "CP1251", 1, BYTE},
    {"utf16le", "UTF-16LE", 2, BYTE},
    {"utf16be", "UTF-16BE", 2, BYTE},
    {"utf16le-bom", "UTF-16LE", 2, BYTE},
    {"utf16be-bom", "UTF-16BE", 2, BYTE},
    {"utf16", "UTF-16", 2, BYTE},
    {"utf8-bom", "UTF-8", 1, UTF8},
    {"utf32-nobom", "UTF-32", 4, BYTE},
    {"utf32le", "UTF-32LE", 4, BYTE},
    {"utf32be", "UTF-32BE", 4, BYTE},
    {"utf32le-bom", "UTF-32LE", 4, BYTE},
    {"utf32be-bom", "UTF-32BE", 4, BYTE},
    {"utf32", "UTF-32", 4, BYTE},
    {"utf8unchecked", "UTF-8", 1, UTF8},
    {"utf8unchecked-bom", "UTF-8", 1, UTF8},
    {"cp949", "CP949", 1, DBCS},
    {"cp936", "CP936", 1, DBCS},
    {"cp950", "CP950", 1, DBCS},
    {"cp858", "CP858", 1, BYTE},
    {"cp1253", "CP1253", 1, BYTE},
    {"cp737", "CP737", 1, BYTE},
    {"iso8859-7", "ISO-8859-7", 1, BYTE},
    {"cp1250", "CP1250", 1, BYTE},
    {"cp852", "CP852", 1, BYTE},
    {"iso8859-2", "ISO-8859-2", 1, BYTE},
    {"gb18030", "GB18030", 1, GB4},
    // clang-format on
};

bool HostLittleEndian() {
    const uint16_t one = 1;
    unsigned char b;
    memcpy(&b, &one, 1);
    return b == 1;
}

inline bool Cont(unsigned char c) { return (c & 0xC0) == 0x80; }

}   // namespace

const char *CharSetApi::Name(int id) {
    if (id < 0 || id >= CHARSET_COUNT) return nullptr;
    return charSets[id].name;
}

int CharSetApi::Lookup(const char *name) {
    if (!name) return UNKNOWN;
    if (!strcmp(name, "auto")) return AUTO;
    for (int i = 0; i < CHARSET_COUNT; ++i)
        if (!strcmp(name, charSets[i].name)) return i;
    return UNKNOWN;
}

const char *CharSetApi::IconvName(int id) {
    if (id < 0 || id >= CHARSET_COUNT) return nullptr;
    const char *n = charSets[id].iconv;
    if (!n) return nullptr;
    // Host-order forms: the converter writes or reads the mark itself.
    bool le = HostLittleEndian();
    if (!strcmp(n, "UTF-16")) return le ? "UTF-16LE" : "UTF-16BE";
    if (!strcmp(n, "UTF-32")) return le ? "UTF-32LE" : "UTF-32BE";
    return n;
}

int CharSetApi::Width(int id) {
    if (id < 0 || id >= CHARSET_COUNT) return 0;
    return charSets[id].width;
}

bool CharSetApi::IsUnicode(int id) { return IsUTF8(id) || Width(id) > 1; }

// ---- steppers --------------------------------------------------------

const char *CharStep::Next() {
    if (ptr < end) ++ptr;
    return ptr;
}

std::unique_ptr<CharStep> CharStep::Create(const char *p, const char *e, int charset) {
    Stepper s = charset >= 0 && charset < CharSetApi::CHARSET_COUNT ? charSets[charset].step : BYTE;
    switch (s) {
    case UTF8: return std::make_unique<CharStepUTF8>(p, e);
    case SJIS: return std::make_unique<CharStepShiftJIS>(p, e);
    case EUCJP: return std::make_unique<CharStepEUCJP>(p, e);
    case DBCS: return std::make_unique<CharStepDoubleByte>(p, e);
    case GB4: return std::make_unique<CharStepGB18030>(p, e);
    case BYTE: break;
    }
    return std::make_unique<CharStep>(p, e);
}

const char *CharStepUTF8::Next() {
    if (ptr >= end) return ptr;
    unsigned char c = (unsigned char)*ptr++;
    int more = c >= 0xF0 && c <= 0xF7 ? 3 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xC0 && c <= 0xDF ? 1 : 0;
    while (more-- > 0 && ptr < end && Cont((unsigned char)*ptr)) ++ptr;
    return ptr;
}

const char *CharStepShiftJIS::Next() {
    if (ptr >= end) return ptr;
    unsigned char c = (unsigned char)*ptr++;
    if (((c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC)) && ptr < end) ++ptr;
    return ptr;
}

const char *CharStepEUCJP::Next() {
    if (ptr >= end) return ptr;
    unsigned char c = (unsigned char)*ptr++;
    int more = c == 0x8F ? 2 : (c == 0x8E || (c >= 0xA1 && c <= 0xFE)) ? 1 : 0;
    while (more-- > 0 && ptr < end) ++ptr;
    return ptr;
}

const char *CharStepDoubleByte::Next() {
    if (ptr >= end) return ptr;
    unsigned char c = (unsigned char)*ptr++;
    if (c >= 0x81 && c <= 0xFE && ptr < end) ++ptr;
    return ptr;
}

const char *CharStepGB18030::Next() {
    if (ptr >= end) return ptr;
    unsigned char c = (unsigned char)*ptr++;
    if (c < 0x81 || c > 0xFE || ptr >= end) return ptr;
    unsigned char d = (unsigned char)*ptr;
    if (d >= 0x30 && d <= 0x39 && end - ptr >= 3) ptr += 3;
    else ++ptr;
    return ptr;
}

// ---- UTF-8 validity ----------------------------------------------------

int UTF8SeqLength(const unsigned char *p, const unsigned char *end) {
    if (p >= end) return -1;
    unsigned char c = p[0];
    if (c < 0x80) return 1;
    int len;
    unsigned char lo = 0x80, hi = 0xBF;   // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;        // overlong
        else if (c == 0xED) hi = 0x9F;   // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;        // overlong
        else if (c == 0xF4) hi = 0x8F;   // above U+10FFFF
    } else return 0;
    for (int i = 1; i < len; ++i) {
        if (p + i >= end) return -1;
        unsigned char b = p[i];
        if (i == 1 ? (b < lo || b > hi) : !Cont(b)) return 0;
    }
    return len;
}

int UTF8ValidPrefix(const char *text, int n) {
    const unsigned char *p = (const unsigned char *)text, *end = p + n;
    while (p < end) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        int l = UTF8SeqLength(p, end);
        if (l <= 0) break;
        p += l;
    }
    return (int)(p - (const unsigned char *)text);
}

bool CharSetUTF8Valid::Check(const char *text, int n) {
    if (bad) return false;
    const unsigned char *p = (const unsigned char *)text, *end = p + n;
    if (pendLen) {
        // Finish the character left over from the last piece.
        unsigned char tmp[8];
        memcpy(tmp, pend, (size_t)pendLen);
        int add = (int)(end - p) < 4 - pendLen ? (int)(end - p) : 4 - pendLen;
        memcpy(tmp + pendLen, p, (size_t)add);
        int l = UTF8SeqLength(tmp, tmp + pendLen + add);
        if (l == 0) {
            bad = true;
            return false;
        }
        if (l < 0) {
            memcpy(pend + pendLen, p, (size_t)add);
            pendLen += add;
            return true;
        }
        p += l - pendLen;
        pendLen = 0;
    }
    while (p < end) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        int l = UTF8SeqLength(p, end);
        if (l == 0) {
            bad = true;
            return false;
        }
        if (l < 0) {
            pendLen = (int)(end - p);
            memcpy(pend, p, (size_t)pendLen);
            return true;
        }
        p += l;
    }
    return true;
}

int CharSetUTF8Copy::Cvt(const char *&src, const char *srcEnd, char *&dst, char *dstEnd) {
    const unsigned char *p = (const unsigned char *)src, *end = (const unsigned char *)srcEnd;
    if (atStart && p < end) {
        static const unsigned char bom[3] = {0xEF, 0xBB, 0xBF};
        int have = (int)(end - p) < 3 ? (int)(end - p) : 3;
        if (dropBom && !memcmp(p, bom, (size_t)have)) {
            if (have < 3) {
                err = PARTIAL;
                return err;
            }
            p += 3;
        }
        atStart = false;
    }
    while (p < end) {
        int l = *p < 0x80 ? 1 : UTF8SeqLength(p, end);
        if (l == 0) {
            err = INVALID;
            break;
        }
        if (l < 0) {
            err = PARTIAL;
            break;
        }
        if (dstEnd - dst < l) break;
        if (*p == '\n') ++lines;
        memcpy(dst, p, (size_t)l);
        dst += l;
        p += l;
    }
    src = (const char *)p;
    return err;
}
