#include "net/netportparser.h"

#include <cstring>

#include "net/msgnet.h"

namespace {

struct PrefixInfo {
    const char *name;
    NetKind kind;
    NetFamily family;
};

const PrefixInfo prefixes[] = {
    // clang-format off
    {"tcp", NK_TCP, NF_ANY},  {"tcp4", NK_TCP, NF_4},   {"tcp6", NK_TCP, NF_6}, {"tcp46", NK_TCP, NF_46},
    {"tcp64", NK_TCP, NF_64}, {"ssl", NK_SSL, NF_ANY},  {"ssl4", NK_SSL, NF_4}, {"ssl6", NK_SSL, NF_6},
    {"ssl46", NK_SSL, NF_46}, {"ssl64", NK_SSL, NF_64},
    // clang-format on
};

const PrefixInfo *FindPrefix(const char *p, int n) {
    for (const PrefixInfo &i : prefixes)
        if ((int)strlen(i.name) == n && !memcmp(i.name, p, (size_t)n)) return &i;
    return nullptr;
}

bool AllDigits(const char *p, int n) {
    if (n == 0) return false;
    for (int i = 0; i < n; i++)
        if (p[i] < '0' || p[i] > '9') return false;
    return true;
}

}   // namespace

void NetPortParser::Fail(const ErrorId &id, Error *e) {
    e->Set(id) << text;
    Reset();
}

void NetPortParser::Reset() {
    prefix.Clear();
    host.Clear();
    command.Clear();
    kind = NK_NONE;
    family = NF_ANY;
    port = 0;
    hostIPv6 = false;
}

void NetPortParser::Parse(const StrPtr &in, Error *e) {
    Reset();
    text.Set(in);
    const char *s = text.Text();
    int n = text.Length();

    if (n == 0) {
        e->Set(MsgNet::PortEmpty);
        return;
    }

    // Command transports: everything after "rsh:" is the command.
    if (n >= 3 && (!memcmp(s, "rsh", 3) || !memcmp(s, "jsh", 3)) && (n == 3 || s[3] == ':')) {
        kind = s[0] == 'r' ? NK_RSH : NK_JSH;
        prefix.Set(s, 3);
        if (n > 4) command.Set(s + 4, n - 4);
        return;
    }

    // The transport prefix, when the first field names one.
    const char *rest = s;
    const char *end = s + n;
    const char *colon = (const char *)memchr(s, ':', (size_t)n);
    int first = colon ? (int)(colon - s) : n;
    if (const PrefixInfo *pi = FindPrefix(s, first)) {
        prefix.Set(s, first);
        kind = pi->kind;
        family = pi->family;
        rest = colon ? colon + 1 : end;
    } else {
        kind = NK_TCP;
    }

    const char *portText = nullptr;
    int portLen = 0;
    int restLen = (int)(end - rest);

    if (restLen && *rest == '[') {
        const char *close = (const char *)memchr(rest, ']', (size_t)restLen);
        if (!close || close == rest + 1 || memchr(rest + 1, '[', (size_t)(close - rest - 1))) {
            Fail(MsgNet::PortBadBrackets, e);
            return;
        }
        host.Set(rest + 1, (int)(close - rest - 1));
        hostIPv6 = true;
        const char *after = close + 1;
        if (after < end) {
            if (*after != ':') {
                Fail(MsgNet::PortBadBrackets, e);
                return;
            }
            portText = after + 1;
            portLen = (int)(end - portText);
        }
    } else {
        int colons = 0;
        const char *last = nullptr;
        for (const char *p = rest; p < end; p++) {
            if (*p == '[' || *p == ']') {
                Fail(MsgNet::PortBadBrackets, e);
                return;
            }
            if (*p == ':') {
                colons++;
                last = p;
            }
        }
        if (colons > 1) {
            Fail(MsgNet::PortNeedsBrackets, e);
            return;
        }
        if (colons == 1) {
            host.Set(rest, (int)(last - rest));
            portText = last + 1;
            portLen = (int)(end - portText);
        } else if (AllDigits(rest, restLen)) {
            portText = rest;
            portLen = restLen;
        } else {
            host.Set(rest, restLen);
        }
    }

    if (portLen == 0) {
        port = DefaultPort;
        return;
    }
    if (!AllDigits(portText, portLen) || portLen > 5) {
        StrBuf p(portText, portLen);
        e->Set(MsgNet::PortBadNumber) << p << text;
        Reset();
        return;
    }
    port = StrPtr::Atoi64(StrBuf(portText, portLen).Text());
    if (port > 65535) {
        StrBuf p(portText, portLen);
        e->Set(MsgNet::PortBadNumber) << p << text;
        Reset();
    }
}

void NetPortParser::HostPort(StrBuf &out) const {
    out.Clear();
    if (hostIPv6) out << "[" << host << "]";
    else out << host;
    out << ":" << port;
}
