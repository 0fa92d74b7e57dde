// The JSON answers of second-factor trigger programs: any output a
// program writes is read without reading past it, and a failure is always
// an error, never a half-filled answer.
#include <cstdint>
#include <cstdlib>

#include "server/auth/rh2faanswer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Exactly the bytes, in a buffer of their own size (no NUL after them
    // that a reader could lean on).
    char *copy = static_cast<char *>(malloc(size ? size : 1));
    for (size_t i = 0; i < size; i++) copy[i] = (char)data[i];
    StrRef text(copy, (int)size);

    PreSecondFactorAnswer pre;
    Error e1;
    ParsePreSecondFactor(text, pre, &e1);
    if ((pre.result == -1) != e1.Test() || pre.result < -1 || pre.result > 2) abort();
    if (pre.result != 0 && !pre.methods.empty()) abort();

    SecondFactorAnswer a;
    Error e2;
    ParseSecondFactor(text, a, &e2);
    if ((a.m == -1) != e2.Test() || a.m < -1 || a.m > 2) abort();
    free(copy);
    return 0;
}
