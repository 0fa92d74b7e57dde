#include "net/nethostpattern.h"

#include <arpa/inet.h>
#include <cstring>

void NetHostPattern::Set(const StrPtr &text) {
    kind = Direct;
    type = Text;
    prefix = 0;
    hasPrefix = false;
    memset(bytes, 0, sizeof(bytes));

    StrRef s(text);
    if (s.StartsWith("proxy-", 6)) {
        kind = Proxy;
        s += 6;
    } else if (s.Length() > 1 && s[0] == '*') {
        kind = Either;
        s += 1;
    }

    const char *slash = (const char *)memchr(s.Text(), '/', (size_t)s.Length());
    int addrLen = slash ? (int)(slash - s.Text()) : s.Length();
    address.Set(s.Text(), addrLen);

    bool prefixOk = true;
    if (slash) {
        const char *p = slash + 1;
        const char *end = s.End();
        bool neg = p < end && *p == '-';
        if (neg) p++;
        int64_t v = 0;
        if (p == end) prefixOk = false;
        for (; p < end && prefixOk; p++) {
            if (*p < '0' || *p > '9') prefixOk = false;
            else if (v < 1000) v = v * 10 + (*p - '0');
        }
        if (neg) v = -v;
        prefix = v < 0 ? 0 : v > 128 ? 128 : (int)v;
        hasPrefix = true;
    }

    if (address == "*") {
        type = Any;
        return;
    }
    if (!prefixOk) return;

    // IPv4 dotted.
    struct in_addr a4;
    if (inet_pton(AF_INET, address.Text(), &a4) == 1) {
        type = IPv4;
        bytes[10] = bytes[11] = 0xff;
        memcpy(bytes + 12, &a4, 4);
        if (!hasPrefix || prefix > 32) prefix = 32;
        return;
    }

    // IPv6, maybe bracketed, maybe with a zone that is not compared.
    StrBuf v6(address);
    if (v6.Length() >= 2 && v6[0] == '[' && v6[v6.Length() - 1] == ']')
        v6.Set(address.Text() + 1, address.Length() - 2);
    if (const char *pct = strchr(v6.Text(), '%')) v6.SetLength((int)(pct - v6.Text()));
    struct in6_addr a6;
    if (inet_pton(AF_INET6, v6.Text(), &a6) == 1) {
        type = IPv6;
        memcpy(bytes, &a6, 16);
        if (!hasPrefix) prefix = 128;
    }
}

bool NetHostPattern::Matches(const NetHostPattern &client, const NetHostPattern &row) {
    if (!client.IsAddress()) return false;
    if (row.kind != Either && row.kind != client.kind) return false;
    if (row.type == Text) return false;
    if (row.type == Any) return true;

    // Both as IPv6; an IPv4 row covers its mapped range.
    int bits = row.prefix + (row.type == IPv4 ? 96 : 0);
    int full = bits / 8;
    if (memcmp(client.bytes, row.bytes, (size_t)full)) return false;
    int rem = bits % 8;
    if (rem) {
        uint8_t mask = (uint8_t)(0xff << (8 - rem));
        if ((client.bytes[full] & mask) != (row.bytes[full] & mask)) return false;
    }
    return true;
}
