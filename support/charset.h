// Character-set ids and names, stepping over one character of multibyte
// text, and the UTF-8 validity checks.
//
// The id of a character set is stored in database rows (bits 24-30 of
// some status words) and sent to clients, so the table in charset.cc is
// fixed: ids are never reordered or reused, new sets may only be added at
// the end (and only while an id fits in 7 bits).
//
// Converters between two sets live in i18n/ and are built on these ids.
#pragma once

#include <memory>

#include <cstdint>

class CharSetApi {
public:
    // Ids. 0 "none" means the server keeps bytes as they are.
    enum {
        NOCONV = 0,
        UTF_8 = 1,
        ISO8859_1 = 2,
        UTF_16 = 3,   // "utf16-nobom": host order, no byte order mark
        SHIFTJIS = 4,
        EUCJP = 5,
        WIN_US_ANSI = 6,   // "winansi", code page 1252
        WIN_US_OEM = 7,    // "cp850"
        MACOS_ROMAN = 8,
        ISO8859_15 = 9,
        ISO8859_5 = 10,
        KOI8_R = 11,
        WIN_CP_1251 = 12,
        UTF_16_LE = 13,
        UTF_16_BE = 14,
        UTF_16_LE_BOM = 15,
        UTF_16_BE_BOM = 16,
        UTF_16_BOM = 17,   // "utf16": host order with a byte order mark
        UTF_8_BOM = 18,
        UTF_32 = 19,   // "utf32-nobom"
        UTF_32_LE = 20,
        UTF_32_BE = 21,
        UTF_32_LE_BOM = 22,
        UTF_32_BE_BOM = 23,
        UTF_32_BOM = 24,   // "utf32"
        UTF_8_UNCHECKED = 25,
        UTF_8_UNCHECKED_BOM = 26,
        CP949 = 27,
        CP936 = 28,
        CP950 = 29,
        CP858 = 30,   // code page 850 with the euro sign
        CP1253 = 31,
        CP737 = 32,
        ISO8859_7 = 33,
        CP1250 = 34,
        CP852 = 35,
        ISO8859_2 = 36,
        GB18030 = 37,
        CHARSET_COUNT = 38,
    };

    // Lookup results besides ids.
    static constexpr int UNKNOWN = -1;
    static constexpr int AUTO = -2;   // "auto": detect the set from the environment

    static int Count() { return CHARSET_COUNT; }
    // The name of an id, or null out of range.
    static const char *Name(int id);
    // The id of a name (exact, lower-case names), AUTO for "auto",
    // UNKNOWN otherwise.
    static int Lookup(const char *name);
    // The name the C library's iconv knows the set by, or null for "none".
    static const char *IconvName(int id);
    // Bytes per code unit, used to scale sizes: 2 for the UTF-16 family, 4
    // for the UTF-32 family, 1 for the other sets, 0 out of range.
    static int Width(int id);
    // True for the UTF-8, UTF-16 and UTF-32 families.
    static bool IsUnicode(int id);
    static bool IsUTF8(int id) {
        return id == UTF_8 || id == UTF_8_BOM || id == UTF_8_UNCHECKED || id == UTF_8_UNCHECKED_BOM;
    }
};

// Steps over whole characters of a text. A stepper never moves past the
// end it is given; a malformed or truncated character counts as one byte,
// so stepping always makes progress.
class CharStep {
public:
    CharStep(const char *p, const char *e) : ptr(p), end(e) {}
    virtual ~CharStep() = default;

    const char *Ptr() const { return ptr; }
    const char *End() const { return end; }
    bool AtEnd() const { return ptr >= end; }
    // Moves over one character and returns the new position.
    virtual const char *Next();

    // A stepper for the set (bytewise for sets without multibyte
    // characters). The caller owns it.
    static std::unique_ptr<CharStep> Create(const char *p, const char *e, int charset);

protected:
    const char *ptr;
    const char *end;
};

class CharStepUTF8 : public CharStep {
public:
    using CharStep::CharStep;
    const char *Next() override;
};

class CharStepShiftJIS : public CharStep {
public:
    using CharStep::CharStep;
    const char *Next() override;
};

class CharStepEUCJP : public CharStep {
public:
    using CharStep::CharStep;
    const char *Next() override;
};

// CP949, CP936 and CP950: a lead byte 0x81-0xFE takes one more byte.
class CharStepDoubleByte : public CharStep {
public:
    using CharStep::CharStep;
    const char *Next() override;
};

// GB18030: two-byte characters and four-byte ones (lead, digit, lead, digit).
class CharStepGB18030 : public CharStep {
public:
    using CharStep::CharStep;
    const char *Next() override;
};

// ---- UTF-8 validity -------------------------------------------------

// Length of the valid UTF-8 sequence starting at p (1-4), 0 when the bytes
// there do not start a valid sequence, -1 when they start one that the end
// cuts short. Overlong forms, surrogates and values above U+10FFFF are
// invalid.
int UTF8SeqLength(const unsigned char *p, const unsigned char *end);

// Byte length of the longest prefix of p[0..n) that is valid UTF-8.
int UTF8ValidPrefix(const char *p, int n);

// Incremental checker: feed text in pieces; a character may be split
// between pieces. Check answers false at the first invalid sequence and
// stays false until Reset.
class CharSetUTF8Valid {
public:
    void Reset() {
        pendLen = 0;
        bad = false;
    }
    bool Check(const char *p, int n);
    // True when no character is left half-read.
    bool AtBoundary() const { return pendLen == 0; }

private:
    unsigned char pend[4] = {};
    int pendLen = 0;
    bool bad = false;
};

// The steps of the validating UTF-8 to UTF-8 converter: copies valid
// UTF-8 from a source window to a target window.
class CharSetUTF8Copy {
public:
    enum { NONE = 0, INVALID = 1, PARTIAL = 2 };

    explicit CharSetUTF8Copy(bool noBom = false) : dropBom(noBom) {}

    // Drops a byte order mark found at the very start of the input.
    void DropBom(bool on) { dropBom = on; }
    // Copies whole characters, advancing both cursors. Stops at the end of
    // either window, before a character that does not fit, at an invalid
    // sequence (error INVALID, src left at it), or before a character that
    // the source end cuts short (error PARTIAL). Returns the error.
    int Cvt(const char *&src, const char *srcEnd, char *&dst, char *dstEnd);

    int LastErr() const { return err; }
    void ResetErr() { err = NONE; }
    // The line (from 1) the source cursor is on, for error messages.
    int LineCnt() const { return lines; }
    // Back to the start of a new input: the mark may be dropped again.
    void Reset() {
        err = NONE;
        lines = 1;
        atStart = true;
    }

private:
    bool dropBom;
    bool atStart = true;
    int err = NONE;
    int lines = 1;
};
