// Fuzz target: map patterns. The input is "pattern NUL path NUL pattern2";
// the first is compiled, validated, matched (valid or not) and expanded;
// two valid ones are joined.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "map/viewmap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string in((const char *)data, size), part[3];
    for (int i = 0, k = 0; i < (int)in.size() && k < 3; ++i) {
        if (in[(size_t)i] == 0) ++k;
        else part[k] += in[(size_t)i];
    }
    MapPattern p;
    p.Set(StrRef(part[0].data(), (int)part[0].size()));
    Error e;
    bool valid = p.Validate(nullptr, &e);
    MapParams params;
    StrRef path(part[1].data(), (int)part[1].size());
    if (p.Match(path, params)) {
        StrBuf out;
        p.Expand(path, out, params);
    }
    // Maps hold only lines that passed the checks the form readers make
    // (each side, and the two sides together); joins of unchecked ones
    // would explore what never occurs.
    StrRef first(part[0].data(), (int)part[0].size()), second(part[2].data(), (int)part[2].size());
    Error le;
    ViewMap::ValidateLine(first, first, &le);
    ViewMap::ValidateLine(second, second, &le);
    if (!valid || le.Test()) return 0;
    ViewMap a, b;
    a.Insert(StrRef(part[0].data(), (int)part[0].size()), StrRef(part[0].data(), (int)part[0].size()));
    b.Insert(StrRef(part[2].data(), (int)part[2].size()), StrRef(part[2].data(), (int)part[2].size()));
    std::unique_ptr<ViewMap> j(ViewMap::Join(a, LHS, b, LHS));
    StrBuf t;
    j->Translate(LHS, path, t);
    a.Check(LHS, path);
    return 0;
}
