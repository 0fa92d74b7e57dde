// Fuzz target: the RCS archive parser and a check-out of every revision.
#include <cstddef>
#include <cstdint>

#include "lbr/rcsrev.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    RcsSource src;
    src.SetMemory((const char *)data, (int64_t)size);
    RcsArchive a;
    Error e;
    a.Parse(&src, nullptr, &e);
    if (e.Test()) return 0;
    for (auto &r : a.revisions) {
        RcsCkout co(&a);
        Error ce;
        co.Checkout(r->name.Text(), &ce);
        if (ce.Test()) continue;
        char buf[97];
        while (co.Read(buf, sizeof(buf)) > 0) {}
    }
    return 0;
}
