// NetHostPattern: a host text as protections and other address rules use
// it, and the rule that decides whether a client's host lies in a row's.
//
//   pattern := [ "proxy-" | "*" ] address [ "/" prefix ]
//   address := IPv4 dotted | IPv6 (brackets and "%zone" allowed) | "*" | text
//
// "proxy-" marks connections through an intermediary (kind 1), a leading
// "*" before an address either kind (kind 2), none direct ones (kind 0);
// a lone "*" is the any-address of kind 0. The prefix is clamped to
// 0..128, then to 32 for IPv4; no "/" means the full length. A prefix
// that is not a number makes the pattern plain text (it matches nothing),
// so a typo never widens a rule.
#pragma once

#include <cstdint>

#include "support/strbuf.h"

class NetHostPattern {
public:
    enum Kind { Direct = 0, Proxy = 1, Either = 2 };
    enum AddrType { Text = 0, IPv4 = 4, IPv6 = 6, Any = 1 };

    NetHostPattern() = default;
    explicit NetHostPattern(const StrPtr &text) { Set(text); }
    explicit NetHostPattern(const char *text) { Set(StrRef(text)); }

    void Set(const StrPtr &text);

    int GetKind() const { return kind; }
    int GetType() const { return type; }
    bool IsAddress() const { return type == IPv4 || type == IPv6; }
    int PrefixLen() const { return prefix; }
    const StrBuf &Address() const { return address; }

    // Is the client's host inside the row's pattern?
    static bool Matches(const NetHostPattern &client, const NetHostPattern &row);
    static bool Matches(const NetHostPattern &client, const StrPtr &row) {
        return Matches(client, NetHostPattern(row));
    }

private:
    StrBuf address;
    int kind = Direct;
    int type = Text;
    int prefix = 0;
    bool hasPrefix = false;
    uint8_t bytes[16] = {};   // IPv4 addresses in IPv4-mapped IPv6 form
};

// The same rule seen from the address: Set() takes the client's host and
// Matches() a row's pattern.
class NetAddressMatch : public NetHostPattern {
public:
    void Set(const StrPtr &text) { NetHostPattern::Set(text); }
    void Set(const char *text) { NetHostPattern::Set(StrRef(text)); }
    bool Matches(const StrPtr &row) const { return NetHostPattern::Matches(*this, row); }
    bool Matches(const char *row) const { return Matches(StrRef(row)); }
};
