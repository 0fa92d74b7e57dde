// Converters on hostile input: any bytes, any pair, small windows. They
// must stop with an error code, never read or write out of bounds, and
// always make progress or report why not.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "i18n/charcvt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    int from = 1 + data[0] % (CharSetApi::Count() - 1);
    int to = 1 + data[1] % (CharSetApi::Count() - 1);
    int window = 1 + data[2] % 16;
    const char *p = (const char *)data + 3, *end = (const char *)data + size;

    std::unique_ptr<CharSetCvt> c(CharSetCvt::FindCvt(from, to));
    if (c) {
        char out[16];
        const char *src = p;
        for (int guard = 0; src < end && guard < 100000; ++guard) {
            char *dst = out;
            const char *before = src;
            int r = c->Cvt(src, end, dst, out + window);
            if (src < p || src > end || dst < out || dst > out + window) abort();
            if (r != CharSetCvt::NONE) break;
            if (src == before && dst == out && window >= 8) break;
        }
        StrBuf whole;
        Error e;
        c->CvtBuffer(StrRef(p, (int)(end - p)), whole, &e);
    }
    CharSetCvtUTF8UTF8 v(-1, data[2] & 3);
    v.DropBom(data[2] & 4);
    StrBuf out;
    Error e;
    v.CvtBuffer(StrRef(p, (int)(end - p)), out, &e);
    if (!e.Test() && UTF8ValidPrefix(out.Text(), out.Length()) != out.Length()) abort();
    return 0;
}
