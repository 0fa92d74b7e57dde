// 16-byte identifiers written 8-4-4-4-12 in lower-case hex.
#pragma once

#include "support/strbuf.h"

class BaseUUID {
public:
    static constexpr int Size = 16;
    BaseUUID() = default;
    explicit BaseUUID(const unsigned char b[Size]);

    // Appends the 36-character text: "-" after bytes 4, 6, 8 and 10.
    void Fmt(StrBuf &out) const;
    const unsigned char *Bytes() const { return bytes; }
    int Version() const { return bytes[6] >> 4; }
    // The two variant bits: 2 (binary 10) for the standard layout.
    int Variant() const { return bytes[8] >> 6; }

protected:
    unsigned char bytes[Size] = {};
};

// 16 random bytes with the version-4 and variant bits set.
class WeakUUID : public BaseUUID {
public:
    WeakUUID();
};
