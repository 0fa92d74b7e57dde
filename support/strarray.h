// StrArray: owned texts.
#pragma once

#include <memory>
#include <vector>

#include "support/strbuf.h"

class StrArray {
public:
    StrArray() = default;
    StrArray(const StrArray &) = delete;
    StrArray &operator=(const StrArray &) = delete;

    // Appends a new empty text and returns it (it keeps its address).
    StrBuf *Put();
    StrBuf *Put(const StrPtr &s) {
        StrBuf *b = Put();
        b->Set(s);
        return b;
    }
    // The i-th text, or null outside the array.
    StrBuf *Get(int i) const { return i >= 0 && i < Count() ? texts[(size_t)i].get() : nullptr; }
    int Count() const { return (int)texts.size(); }
    // Sorts the texts: with caseFold letters that differ only in case sort
    // together (ties in exact byte order), otherwise in exact byte order.
    void Sort(bool caseFold);
    // Removes the i-th text, shifting the later ones down.
    void Remove(int i);
    // Frees every text.
    void Clear() { texts.clear(); }

private:
    std::vector<std::unique_ptr<StrBuf>> texts;
};
