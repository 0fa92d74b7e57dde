// CharSetCvt: converters between two character sets (ids of
// support/charset.h), made by a factory.
//
// Cvt moves a source cursor and a target cursor, stopping at the end of
// either window, at an invalid or unmappable character (error
// NOMAPPING, source left at it) or before a character that the source end
// cuts short (error PARTIALCHAR: give more input and call again).
//
// Byte order marks: converting into a set named "-bom" (and "utf16",
// "utf32") writes a mark at the start of the output; a mark at the start
// of the input is dropped when the source set carries one (for "utf16" and
// "utf32" the mark also tells the byte order; without one, host order).
//
// Converters to or from UTF-8 go through iconv, except UTF-8 to UTF-8,
// which is our own validating copy. The unchecked UTF-8 sets are copied
// without validation. A converter is used by one thread at a time.
#pragma once

#include <iconv.h>

#include "support/charset.h"
#include "support/error.h"
#include "support/strbuf.h"

class CharSetCvt {
public:
    enum { NONE = 0, NOMAPPING = 1, PARTIALCHAR = 2 };

    virtual ~CharSetCvt() = default;

    virtual int Cvt(const char *&src, const char *srcEnd, char *&dst, char *dstEnd) = 0;
    // Back to the start of a new input (marks are looked for again).
    virtual void Reset();

    int LastErr() const { return err; }
    void ResetErr() { err = NONE; }
    // The line (from 1) the conversion has reached, for messages.
    int LineCnt() const { return lines; }
    int FromSet() const { return from; }
    int ToSet() const { return to; }

    // Converts a whole text; false with the Error set when a character
    // cannot be converted or the text ends inside one.
    bool CvtBuffer(const StrPtr &in, StrBuf &out, Error *e);

    // A new converter (caller owns it), or null when the pair has none.
    static CharSetCvt *FindCvt(int from, int to);

protected:
    CharSetCvt(int f, int t) : from(f), to(t) {}
    int from, to;
    int err = NONE;
    int lines = 1;
};

// The validating UTF-8 to UTF-8 converter. dir 1 is towards a client,
// -1 from it; flag 1 writes a byte order mark at the start of the output,
// flag 2 never writes one (it wins over 1).
class CharSetCvtUTF8UTF8 : public CharSetCvt {
public:
    enum { WRITE_BOM = 1, NO_BOM = 2 };
    CharSetCvtUTF8UTF8(int dir, int flags);
    // Drops a byte order mark at the very start of the input.
    void DropBom(bool on = true) { copy.DropBom(on); }
    int Cvt(const char *&src, const char *srcEnd, char *&dst, char *dstEnd) override;
    void Reset() override;
    int Direction() const { return dir; }

private:
    CharSetUTF8Copy copy;
    int dir;
    bool writeBom;
    bool bomDone = false;
};

// Any pair iconv knows, with the mark rules above.
class CharSetCvtIconv : public CharSetCvt {
public:
    // Check Valid() before use.
    CharSetCvtIconv(int from, int to);
    ~CharSetCvtIconv() override;
    bool Valid() const { return cd != (iconv_t)-1; }
    int Cvt(const char *&src, const char *srcEnd, char *&dst, char *dstEnd) override;
    void Reset() override;

private:
    bool Open(const char *fromName);
    iconv_t cd = (iconv_t)-1;
    bool atStart = true;
    bool bomDone = false;
};

// The unchecked UTF-8 sets: bytes copied, marks handled.
class CharSetCvtCopy : public CharSetCvt {
public:
    CharSetCvtCopy(int fromSet, int toSet) : CharSetCvt(fromSet, toSet) {}
    int Cvt(const char *&src, const char *srcEnd, char *&dst, char *dstEnd) override;
    void Reset() override;

private:
    bool atStart = true;
    bool bomDone = false;
};

struct MsgCharset {
    // clang-format off
    static constexpr ErrorId CantConvert = {ErrorOf(MsgGroup::I18n, 60, E_FAILED, EV_USAGE, 3), "Translation of text from %from% to %to% failed near line %line%."};
    static constexpr ErrorId Partial = {ErrorOf(MsgGroup::I18n, 61, E_FAILED, EV_USAGE, 2), "Text in %from% ends inside a character near line %line%."};
    // clang-format on
};
