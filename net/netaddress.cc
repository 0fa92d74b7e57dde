/*
 * Turns raw socket addresses into text and reports their port and family. Each function checks for
 * null, the family and that len covers the matching struct before it casts, so a short or foreign
 * address yields "unknown", -1 or false.
 */
#include "net/netaddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <cstring>

#include "net/nettransport.h"

namespace {

bool IsMapped(const sockaddr_in6 *s6) { return IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr); }

}   // namespace

void NetFormatAddress(const struct sockaddr *sa, int len, int flags, StrBuf &out) {
    out.Clear();
    char buf[INET6_ADDRSTRLEN + 1];
    int port = -1;
    bool brackets = false;

    if (sa && sa->sa_family == AF_INET && len >= (int)sizeof(sockaddr_in)) {
        const sockaddr_in *s4 = (const sockaddr_in *)sa;
        if (!inet_ntop(AF_INET, &s4->sin_addr, buf, sizeof(buf))) {
            out.Set("unknown");
            return;
        }
        port = ntohs(s4->sin_port);
    } else if (sa && sa->sa_family == AF_INET6 && len >= (int)sizeof(sockaddr_in6)) {
        const sockaddr_in6 *s6 = (const sockaddr_in6 *)sa;
        bool ok;
        if (IsMapped(s6)) ok = inet_ntop(AF_INET, s6->sin6_addr.s6_addr + 12, buf, sizeof(buf));
        else {
            ok = inet_ntop(AF_INET6, &s6->sin6_addr, buf, sizeof(buf));
            brackets = true;
        }
        if (!ok) {
            out.Set("unknown");
            return;
        }
        port = ntohs(s6->sin6_port);
    } else {
        out.Set("unknown");
        return;
    }

    if (flags & NAF_RESOLVE) {
        char host[NI_MAXHOST];
        // NI_NAMEREQD makes the lookup fail when there is no name, so the numeric text in buf is
        // used and keeps its brackets. The lookup can block on DNS.
        if (!getnameinfo(sa, (socklen_t)len, host, sizeof(host), nullptr, 0, NI_NAMEREQD)) {
            out.Set(host);
            brackets = false;
        } else {
            out.Set(buf);
        }
    } else {
        out.Set(buf);
    }
    if (brackets) {
        // Built apart, since out is itself part of the new text.
        StrBuf t;
        t << "[" << out << "]";
        out = t;
    }
    // The brackets keep the port's colon distinct, as in [::1]:80.
    if (flags & NAF_PORT) out << ":" << port;
}

int NetAddressPort(const struct sockaddr *sa, int len) {
    if (sa && sa->sa_family == AF_INET && len >= (int)sizeof(sockaddr_in))
        return ntohs(((const sockaddr_in *)sa)->sin_port);
    if (sa && sa->sa_family == AF_INET6 && len >= (int)sizeof(sockaddr_in6))
        return ntohs(((const sockaddr_in6 *)sa)->sin6_port);
    return -1;
}

bool NetAddressIsIPv6(const struct sockaddr *sa, int len) {
    // IsMapped comes last because it reads the address that the length check covers.
    return sa && sa->sa_family == AF_INET6 && len >= (int)sizeof(sockaddr_in6) && !IsMapped((const sockaddr_in6 *)sa);
}
