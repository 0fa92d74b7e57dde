// The common start of the calls other servers make to this one: the role
// check of "server.rolechecks" and the remote-call gate
// (Rh::CheckRemoteCaller, rmtgate.cc).
#pragma once

#include <cstdint>

class Error;
class Rh;
class StrPtr;

// Services a handler may demand of this server.
inline constexpr uint64_t RMT_DEPOT = 1ull << 8;
inline constexpr uint64_t RMT_AUTH = 1ull << 9;
inline constexpr uint64_t RMT_CHANGE = 1ull << 10;

// False with "Server does not provide this service." when role checks
// are on and this server's services lack the one demanded.
bool RmtRoleCheck(Rh *rh, uint64_t service, Error *e);
