#include "support/strarray.h"

#include <algorithm>
#include <new>

StrBuf *StrArray::Put() {
    texts.push_back(std::make_unique<StrBuf>());
    return texts.back().get();
}

void StrArray::Sort(bool caseFold) {
    int mode = caseFold ? 2 : 0;
    std::sort(texts.begin(), texts.end(), [mode](const std::unique_ptr<StrBuf> &a, const std::unique_ptr<StrBuf> &b) {
        return StrPtr::SCompareF(*a, *b, mode) < 0;
    });
}

void StrArray::Remove(int i) {
    if (i < 0 || i >= Count()) return;
    texts.erase(texts.begin() + i);
}

StrPtrArray::~StrPtrArray() { delete[] items; }

void StrPtrArray::Put(const StrPtr &s) {
    if (count == max) {
        // Ten more at first; a large array grows by half again, so long
        // lists do not copy the block at every tenth entry.
        int grown = max + 10 + max / 2;
        StrRef *n = new StrRef[(size_t)grown];
        std::copy(items, items + count, n);
        delete[] items;
        items = n;
        max = grown;
    }
    items[count++].Set(s);
}
