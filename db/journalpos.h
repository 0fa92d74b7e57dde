// JournalPos: a position in the journal stream, the journal number and a
// byte offset in it. Text form "N/offset" (decimal, both); positions order
// by number, then by offset (unsigned).
#pragma once

#include <cstdint>

#include "support/strbuf.h"

struct JournalPos {
    int32_t journal = 0;
    uint64_t offset = 0;

    JournalPos() = default;
    JournalPos(int32_t j, uint64_t o) : journal(j), offset(o) {}

    // Reads "N/offset", optionally followed by one "\n"; false (and the
    // position unchanged) for any other text.
    bool Parse(const StrPtr &text);
    void Fmt(StrBuf &out) const;
    StrBuf Text() const { StrBuf b; Fmt(b); return b; }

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
};
