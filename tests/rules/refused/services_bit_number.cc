// A server's services are an SvcMask: a bit tested as a number does not
// compile.
#include "server/frame/serversettings.h"

[[maybe_unused]] static bool Sound(const ServerSettings &s) { return bool(s.Services() & SvcBoundClients); }

#ifdef Q9_PLANT
[[maybe_unused]] static bool Planted(const ServerSettings &s) { return (s.Services() & 0x8) != 0; }
#endif
