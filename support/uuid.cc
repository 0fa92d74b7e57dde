#include "support/uuid.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

BaseUUID::BaseUUID(const unsigned char b[Size]) { memcpy(bytes, b, Size); }

void BaseUUID::Fmt(StrBuf &out) const {
    static const char hex[] = "0123456789abcdef";
    char *p = out.Alloc(36);
    for (int i = 0; i < Size; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
        *p++ = hex[bytes[i] >> 4];
        *p++ = hex[bytes[i] & 15];
    }
}

WeakUUID::WeakUUID() {
    if (RAND_bytes(bytes, Size) != 1) abort();
    bytes[6] = (unsigned char)((bytes[6] & 0x0F) | 0x40);
    bytes[8] = (unsigned char)((bytes[8] & 0x3F) | 0x80);
}
