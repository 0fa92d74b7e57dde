// JournalPos: a position in the journal stream, the journal number and a
// byte offset in it, with its text form kept inside the object.
//
// Text: the decimal journal number, "/", the decimal offset and a newline
// (the form of replica state files and of "journalWait"'s "pos"); Bare()
// is the same without the newline (the form of journal chunks).
//
// Signedness: the journal number is a signed 32-bit number and the offset
// a signed 64-bit one, as file sizes and offsets are on the host. A valid
// position is never negative: Parse refuses a sign, and Set takes a
// negative value as 0. Positions order by number, then by offset; over
// non-negative values this is the same as comparing the offsets unsigned.
#pragma once

#include <cstdint>

#include "support/strbuf.h"

class JournalPos {
public:
    JournalPos() { Set(0, 0); }
    JournalPos(int32_t number, int64_t at) { Set(number, at); }
    JournalPos(const JournalPos &o) { Set(o.journal, o.offset); }
    JournalPos &operator=(const JournalPos &o) {
        Set(o.journal, o.offset);
        return *this;
    }

    // Sets both values and builds the text.
    void Set(int32_t number, int64_t at);
    // Reads "N", "N/offset", either with one trailing "\n": the leading
    // decimal number is the journal, the decimal number after the "/" the
    // offset (0 without a "/"). False, and the position unchanged, for
    // any other text (signs, other characters, values out of range).
    bool Parse(const StrPtr &text);

    int32_t Journal() const { return journal; }
    int64_t Offset() const { return offset; }
    // "N/offset\n".
    const StrPtr &Text() const { return text; }
    // "N/offset".
    StrRef Bare() const { return StrRef(text.Text(), text.Length() - 1); }
    // Appends the bare form.
    void Fmt(StrBuf &out) const { out << Bare(); }

    int Compare(const JournalPos &o) const {
        if (journal != o.journal) return journal < o.journal ? -1 : 1;
        return offset < o.offset ? -1 : offset > o.offset ? 1 : 0;
    }
    bool operator==(const JournalPos &o) const { return !Compare(o); }
    bool operator!=(const JournalPos &o) const { return Compare(o) != 0; }
    bool operator<(const JournalPos &o) const { return Compare(o) < 0; }
    bool operator<=(const JournalPos &o) const { return Compare(o) <= 0; }
    bool operator>(const JournalPos &o) const { return Compare(o) > 0; }
    bool operator>=(const JournalPos &o) const { return Compare(o) >= 0; }

private:
    int32_t journal = 0;
    int64_t offset = 0;
    StrBuf text;
};
