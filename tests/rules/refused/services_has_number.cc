// HasService takes the services' names, not a number of their bits.
#include "server/frame/serversettings.h"

[[maybe_unused]] static bool Sound(const ServerSettings &s) { return s.HasService(SvcLocalOpens); }

#ifdef Q9_PLANT
[[maybe_unused]] static bool Planted(const ServerSettings &s) { return s.HasService(1ull << 12); }
#endif
