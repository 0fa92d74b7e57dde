// The services mask does not leave as a plain word, where any number
// would then test it; the word is written out through Word() alone.
#include "server/frame/serversettings.h"

[[maybe_unused]] static uint64_t Sound(const ServerSettings &s) { return s.Services().Word(); }

#ifdef Q9_PLANT
[[maybe_unused]] static bool Planted(const ServerSettings &s) {
    const uint64_t mask = s.Services();
    return (mask & 0x1000) != 0;
}
#endif
