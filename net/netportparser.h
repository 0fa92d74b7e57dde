// NetPortParser: splits a port string into transport prefix, host and port.
//
//   port string := [ prefix ":" ] [ host ":" ] port
//               |  prefix                       (default port)
//               |  host                         (default port)
//               |  ( "rsh" | "jsh" ) [ ":" command ]
//   prefix      := "tcp" | "tcp4" | "tcp6" | "tcp46" | "tcp64"
//               |  "ssl" | "ssl4" | "ssl6" | "ssl46" | "ssl64"
//   host        := name | IPv4 | "[" IPv6 [ "%" zone ] "]" | empty
//
// A bare "rsh" or "jsh" is one connection on standard input and output;
// with a command, the command's standard input and output carry it. A
// port is a decimal number 1-65535 (0 on listen means any free port);
// the default is 1666. An empty host means every local address (listen)
// or the local host (connect).
//
// Families: no digits (and no prefix) means any family, IPv4 first; "4"
// IPv4 only; "6" IPv6 only; "46" both, IPv4 first; "64" both, IPv6 first.
#pragma once

#include "support/error.h"
#include "support/strbuf.h"

enum NetKind {
    NK_NONE = 0,
    NK_TCP = 1,
    NK_SSL = 2,
    NK_RSH = 3,
    NK_JSH = 4,
};

enum NetFamily {
    NF_ANY = 0,   // "tcp", no prefix: any family, IPv4 first
    NF_4 = 4,     // IPv4 only
    NF_6 = 6,     // IPv6 only
    NF_46 = 46,   // both, IPv4 first
    NF_64 = 64,   // both, IPv6 first
};

class NetPortParser {
public:
    static constexpr int DefaultPort = 1666;

    NetPortParser() = default;
    NetPortParser(const StrPtr &address, Error *e) { Parse(address, e); }

    // Parses text; on failure e is set and the parser holds nothing.
    void Parse(const StrPtr &text, Error *e);

    NetKind Kind() const { return kind; }
    NetFamily Family() const { return family; }
    bool IsSsl() const { return kind == NK_SSL; }
    bool IsCommand() const { return kind == NK_RSH || kind == NK_JSH; }
    // A bare "rsh"/"jsh": one connection on standard input and output.
    bool IsStdio() const { return IsCommand() && command.IsEmpty(); }
    bool HasPrefix() const { return !prefix.IsEmpty(); }

    const StrBuf &Text() const { return text; }       // as given
    const StrBuf &Prefix() const { return prefix; }   // "ssl64", "" when none
    const StrBuf &Host() const { return host; }       // without brackets
    const StrBuf &Command() const { return command; }
    int Port() const { return port; }
    bool HostIsIPv6() const { return hostIPv6; }

    // The host and port as "host:port" ("[v6]:port" for IPv6).
    void HostPort(StrBuf &out) const;

private:
    void Reset();
    void Fail(const ErrorId &id, Error *e);   // reports id with the text

    StrBuf text;
    StrBuf prefix;
    StrBuf host;
    StrBuf command;
    NetKind kind = NK_NONE;
    NetFamily family = NF_ANY;
    int port = 0;
    bool hostIPv6 = false;
};
