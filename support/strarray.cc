/*
 * Grows, sorts and trims a list of heap-held texts by moving their pointers, so addresses survive.
 */
#include "support/strarray.h"

#include <algorithm>

StrBuf *StrArray::Put() {
    texts.push_back(std::make_unique<StrBuf>());
    return texts.back().get();
}

void StrArray::Sort(bool caseFold) {
    // Mode 2 breaks case-folded ties by exact bytes.
    int mode = caseFold ? 2 : 0;
    std::sort(texts.begin(), texts.end(), [mode](const std::unique_ptr<StrBuf> &a, const std::unique_ptr<StrBuf> &b) {
        return StrPtr::SCompareF(*a, *b, mode) < 0;
    });
}

void StrArray::Remove(int i) {
    if (i < 0 || i >= Count()) return;
    // Frees the text; pointers to it end here.
    texts.erase(texts.begin() + i);
}
