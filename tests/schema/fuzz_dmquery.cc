// Fuzz target: the query-expression parser, with and without folding.
#include <cstddef>
#include <cstdint>

#include "schema/dmquery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    StrBuf text((const char *)data, (int)size);
    for (int fold = 0; fold < 2; ++fold) {
        DmQueryParser p;
        Error e;
        DmQuery *q = p.Parse(text, &e, fold);
        if (q) {
            DmQuery::FreeTree(q);
            delete q;
        }
    }
    return 0;
}
