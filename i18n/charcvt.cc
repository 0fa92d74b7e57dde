/*
 * Converts text between character sets in windows: a call to Cvt consumes what fits and leaves
 * both cursors where the next call goes on. FindCvt picks the converter for a pair, and CvtBuffer
 * drives it over a whole text, growing the output until the source is used up. Byte order marks
 * are handled through shared helpers and two flags per converter, one for a mark still to be
 * looked for in the input and one for a mark already written. Reset has to come between two texts,
 * or the second is treated as a continuation of the first.
 */
#include "i18n/charcvt.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// The first byte in memory of a 16-bit 1 is 1 only when the low byte is stored first.
bool HostLE() {
    const uint16_t one = 1;
    unsigned char b;
    memcpy(&b, &one, 1);
    return b == 1;
}

// The mark a set writes at the start of its text; 0 bytes for none.
int BomOf(int set, unsigned char *out) {
    // The byte order matters only for the sets that name none: their mark is written in host
    // order.
    bool le = HostLE();
    switch (set) {
    case CharSetApi::UTF_8_BOM:
    case CharSetApi::UTF_8_UNCHECKED_BOM: memcpy(out, "\xEF\xBB\xBF", 3); return 3;
    case CharSetApi::UTF_16_LE_BOM: memcpy(out, "\xFF\xFE", 2); return 2;
    case CharSetApi::UTF_16_BE_BOM: memcpy(out, "\xFE\xFF", 2); return 2;
    case CharSetApi::UTF_16_BOM: memcpy(out, le ? "\xFF\xFE" : "\xFE\xFF", 2); return 2;
    case CharSetApi::UTF_32_LE_BOM: memcpy(out, "\xFF\xFE\x00\x00", 4); return 4;
    case CharSetApi::UTF_32_BE_BOM: memcpy(out, "\x00\x00\xFE\xFF", 4); return 4;
    case CharSetApi::UTF_32_BOM: memcpy(out, le ? "\xFF\xFE\x00\x00" : "\x00\x00\xFE\xFF", 4); return 4;
    default: return 0;
    }
}

// Writes the target's mark once; false when it does not fit yet.
bool PutBom(int set, bool &done, char *&dst, char *dstEnd) {
    if (done) return true;
    unsigned char bom[4];
    int n = BomOf(set, bom);
    // The mark goes out whole or not at all; with too little room nothing moves and the next call
    // tries again.
    if (dstEnd - dst < n) return false;
    memcpy(dst, bom, (size_t)n);
    dst += n;
    done = true;
    return true;
}

// At the start of the input: 1 when a mark of the set is there (*len set
// to its size), 0 when none, -1 when the input is too short to tell.
int SeesBom(const char *src, const char *end, const unsigned char *bom, int n, int *len) {
    int have = (int)(end - src);
    // Only the bytes at hand are compared. For the mark EF BB BF, an input of EF BB matches so far
    // and gives -1, while a single "a" already differs and gives 0.
    int k = have < n ? have : n;
    if (memcmp(src, bom, (size_t)k)) return 0;
    if (have < n) return -1;
    *len = n;
    return 1;
}

int CountLines(const char *p, const char *e) {
    int n = 0;
    for (; p < e; ++p)
        if (*p == '\n') ++n;
    return n;
}

}   // namespace

// ---- base ----------------------------------------------------------------------

void CharSetCvt::Reset() {
    err = NONE;
    lines = 1;
}

// On failure out keeps the text converted before the bad character.
bool CharSetCvt::CvtBuffer(const StrPtr &in, StrBuf &out, Error *e) {
    Reset();
    out.Clear();
    const char *src = in.Text(), *end = in.End();
    int room = in.Length() * 2 + 16;
    for (;;) {
        const char *before = src;
        char *dst = out.Alloc(room);
        char *start = dst;
        int r = Cvt(src, end, dst, start + room);
        // Takes back the unused part of the room: with 100 bytes held, a room of 40 and 25
        // written, the length goes from 140 to 125.
        out.SetLength(out.Length() - room + (int)(dst - start));
        // A call that moves neither cursor while source remains would repeat forever, so it counts
        // as a failure too.
        if (r == NOMAPPING || (src == before && dst == start && src < end && r == NONE)) {
            e->Set(MsgCharset::CantConvert) << CharSetApi::Name(from) << CharSetApi::Name(to) << lines;
            return false;
        }
        // The whole text was given, so no further input can complete the character.
        if (r == PARTIALCHAR) {
            e->Set(MsgCharset::Partial) << CharSetApi::Name(from) << lines;
            return false;
        }
        if (src >= end) return true;
    }
}

// ---- UTF-8 to UTF-8 ---------------------------------------------------------------

CharSetCvtUTF8UTF8::CharSetCvtUTF8UTF8(int d, int flags)
    : CharSetCvt(CharSetApi::UTF_8,
                 (flags & WRITE_BOM) && !(flags & NO_BOM) ? CharSetApi::UTF_8_BOM : CharSetApi::UTF_8),
      dir(d),
      writeBom((flags & WRITE_BOM) && !(flags & NO_BOM)) {
    // With no mark wanted it counts as written already; Cvt asks for the UTF-8 mark regardless of
    // the target set and relies on this flag.
    bomDone = !writeBom;
}

void CharSetCvtUTF8UTF8::Reset() {
    CharSetCvt::Reset();
    copy.Reset();
    bomDone = !writeBom;
}

int CharSetCvtUTF8UTF8::Cvt(const char *&src, const char *srcEnd, char *&dst, char *dstEnd) {
    if (!PutBom(CharSetApi::UTF_8_BOM, bomDone, dst, dstEnd)) return err;
    // The inner copy keeps its own error; one left by an earlier call is cleared before it goes
    // on.
    copy.ResetErr();
    err = copy.Cvt(src, srcEnd, dst, dstEnd);
    lines = copy.LineCnt();
    return err;
}

// ---- unchecked copy ---------------------------------------------------------------

void CharSetCvtCopy::Reset() {
    CharSetCvt::Reset();
    atStart = true;
    bomDone = false;
}

int CharSetCvtCopy::Cvt(const char *&src, const char *srcEnd, char *&dst, char *dstEnd) {
    err = NONE;
    // An empty window decides nothing: the search for a mark waits for the first byte.
    if (atStart && src < srcEnd) {
        unsigned char bom[4];
        int n = BomOf(from, bom), len = 0;
        if (n) {
            int s = SeesBom(src, srcEnd, bom, n, &len);
            // The source is left unmoved, so the caller has to offer the same bytes again with
            // more behind them.
            if (s < 0) return err = PARTIALCHAR;
            if (s > 0) src += len;
        }
        atStart = false;
    }
    // Outside the test for input, so an empty text still gets its mark.
    if (!PutBom(to, bomDone, dst, dstEnd)) return err;
    size_t n = (size_t)std::min(srcEnd - src, dstEnd - dst);
    memcpy(dst, src, n);
    lines += CountLines(src, src + n);
    src += n;
    dst += n;
    return err;
}

// ---- iconv --------------------------------------------------------------------

CharSetCvtIconv::CharSetCvtIconv(int f, int t) : CharSetCvt(f, t) { Open(CharSetApi::IconvName(f)); }

CharSetCvtIconv::~CharSetCvtIconv() {
    if (cd != (iconv_t)-1) iconv_close(cd);
}

// Replaces the current descriptor; when a name is missing or iconv refuses the pair, the converter
// is left invalid.
bool CharSetCvtIconv::Open(const char *fromName) {
    if (cd != (iconv_t)-1) iconv_close(cd);
    cd = (iconv_t)-1;
    const char *toName = CharSetApi::IconvName(to);
    if (!fromName || !toName) return false;
    cd = iconv_open(toName, fromName);
    return cd != (iconv_t)-1;
}

void CharSetCvtIconv::Reset() {
    CharSetCvt::Reset();
    if (atStart) {
        // No input has been seen, so the descriptor still has its first byte order and only its
        // shift state is cleared.
        if (cd != (iconv_t)-1) iconv(cd, nullptr, nullptr, nullptr, nullptr);
    } else {
        Open(CharSetApi::IconvName(from));   // the mark may have switched the order
    }
    atStart = true;
    bomDone = false;
}

int CharSetCvtIconv::Cvt(const char *&src, const char *srcEnd, char *&dst, char *dstEnd) {
    err = NONE;
    if (cd == (iconv_t)-1) return err = NOMAPPING;
    if (atStart && src < srcEnd) {
        unsigned char bom[4];
        int n = BomOf(from, bom), len = 0;
        if (n) {
            int s = SeesBom(src, srcEnd, bom, n, &len);
            if (s < 0) return err = PARTIALCHAR;
            if (s > 0) {
                src += len;
            } else if (from == CharSetApi::UTF_16_BOM || from == CharSetApi::UTF_32_BOM) {
                // The other byte order's mark names the order of the text.
                bool wide = from == CharSetApi::UTF_32_BOM;
                // BomOf gave the mark in host order, so this is the reversed one: a little-endian
                // host that meets FE FF reopens as UTF-16BE.
                const unsigned char *other =
                    (const unsigned char *)(HostLE() ? (wide ? "\x00\x00\xFE\xFF" : "\xFE\xFF")
                                                     : (wide ? "\xFF\xFE\x00\x00" : "\xFF\xFE"));
                int s2 = SeesBom(src, srcEnd, other, n, &len);
                if (s2 < 0) return err = PARTIALCHAR;
                if (s2 > 0) {
                    src += len;
                    Open(HostLE() ? (wide ? "UTF-32BE" : "UTF-16BE") : (wide ? "UTF-32LE" : "UTF-16LE"));
                }
            }
        }
        atStart = false;
    }
    if (!PutBom(to, bomDone, dst, dstEnd)) return err;
    char *in = const_cast<char *>(src);
    size_t inLeft = (size_t)(srcEnd - src);
    char *out = dst;
    size_t outLeft = (size_t)(dstEnd - dst);
    // iconv moves its pointers up to the point of failure, so lines and cursors are taken over
    // before the error is looked at.
    size_t r = iconv(cd, &in, &inLeft, &out, &outLeft);
    // Newlines are counted on a side with one-byte units, since in UTF-16 a byte 0A can be half of
    // another character, as in U+010A. With no such side the line stays put.
    if (CharSetApi::Width(from) == 1) lines += CountLines(src, in);
    else if (CharSetApi::Width(to) == 1) lines += CountLines(dst, out);
    src = in;
    dst = out;
    // A full target (E2BIG) is no error here: err stays NONE and the unread source tells the
    // caller to come back with more room.
    if (r == (size_t)-1) {
        if (errno == EILSEQ) err = NOMAPPING;
        else if (errno == EINVAL) err = PARTIALCHAR;
    }
    return err;
}

// ---- factory and cache ---------------------------------------------------------

CharSetCvt *CharSetCvt::FindCvt(int from, int to) {
    if (from <= 0 || to <= 0 || from >= CharSetApi::Count() || to >= CharSetApi::Count()) return nullptr;
    bool unchecked = from == CharSetApi::UTF_8_UNCHECKED || from == CharSetApi::UTF_8_UNCHECKED_BOM;
    // Comes before the test for equal sets, so UTF-8 to itself still yields a validating
    // converter, while other equal pairs yield null.
    if (CharSetApi::IsUTF8(from) && CharSetApi::IsUTF8(to)) {
        if (unchecked) return new CharSetCvtCopy(from, to);
        bool toBom = to == CharSetApi::UTF_8_BOM || to == CharSetApi::UTF_8_UNCHECKED_BOM;
        auto *c = new CharSetCvtUTF8UTF8(1, toBom ? CharSetCvtUTF8UTF8::WRITE_BOM : CharSetCvtUTF8UTF8::NO_BOM);
        c->DropBom(from == CharSetApi::UTF_8_BOM);
        return c;
    }
    if (from == to) return nullptr;
    auto *c = new CharSetCvtIconv(from, to);
    if (!c->Valid()) {
        delete c;
        return nullptr;
    }
    return c;
}
