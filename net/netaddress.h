// Address texts of sockets: numeric IPv4, IPv6 in brackets (an
// IPv4-mapped IPv6 address is shown as IPv4), optionally resolved to a
// host name, optionally with ":" and the port; "unknown" for anything
// unreadable.
#pragma once

#include "support/strbuf.h"

struct sockaddr;

void NetFormatAddress(const struct sockaddr *sa, int len, int flags, StrBuf &out);
// The port of an IPv4 or IPv6 socket address, -1 otherwise.
int NetAddressPort(const struct sockaddr *sa, int len);
// Is it an IPv6 address (and not an IPv4-mapped one)?
bool NetAddressIsIPv6(const struct sockaddr *sa, int len);
