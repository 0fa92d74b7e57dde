// Internal to the b-tree sources: the in-memory node.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "db/btformat.h"
#include "support/strbuf.h"

using namespace btfmt;

// A node read in place from the file's mapping: its cells stay in the
// page, off holds where each begins.
struct BTPageView {
    const char *p = nullptr;
    bool leaf = true;
    uint32_t child0 = 0;
    std::vector<uint32_t> off;

    int Count() const { return (int)off.size(); }
    StrRef Key(int i) const {
        const char *c = p + off[i];
        return StrRef(c + CellHeader, (int)Get32(c + CellKeyLenAt));
    }
    StrRef Data(int i) const {
        const char *c = p + off[i];
        return StrRef(c + CellHeader + Get32(c + CellKeyLenAt), (int)Get32(c + CellDataLenAt));
    }
    uint32_t Child(int i) const { return i < 0 ? child0 : Get32(p + off[i] + CellChildAt); }
};

// In memory a node keeps its cells in one heap, in key order by offset.
struct BTNode {
    uint32_t pgno = 0, npages = 1;
    uint64_t gen = 0;
    bool leaf = true;
    bool dirty = false, fresh = false;
    uint32_t child0 = 0;
    std::string heap;
    std::vector<uint32_t> off;
    size_t bytes = NodeHeader;   // serialized size
    BTNode *prev = nullptr, *next = nullptr;
    int list = 0;   // which cache list links it (BTree's)

    int Count() const { return (int)off.size(); }
    StrRef Key(int i) const {
        const char *c = heap.data() + off[i];
        return StrRef(c + CellHeader, (int)Get32(c + CellKeyLenAt));
    }
    StrRef Data(int i) const {
        const char *c = heap.data() + off[i];
        return StrRef(c + CellHeader + Get32(c + CellKeyLenAt), (int)Get32(c + CellDataLenAt));
    }
    uint32_t Child(int i) const {   // i = -1 is the leftmost child
        if (i < 0) return child0;
        return Get32(heap.data() + off[i] + CellChildAt);
    }
    void SetChild(int i, uint32_t c) {
        if (i < 0) child0 = c;
        else Put32(&heap[off[i] + CellChildAt], c);
    }
    size_t CellBytes(int i) const {
        const char *c = heap.data() + off[i];
        return CellHeader + Get32(c + CellKeyLenAt) + (leaf ? Get32(c + CellDataLenAt) : 0);
    }
    size_t Garbage() const { return heap.size() - (bytes - NodeHeader); }
    void Compact() {
        std::string h;
        h.reserve(bytes);
        for (auto &o : off) {
            const char *c = heap.data() + o;
            size_t n = CellHeader + Get32(c + CellKeyLenAt) + (leaf ? Get32(c + CellDataLenAt) : 0);
            uint32_t no = (uint32_t)h.size();
            h.append(c, n);
            o = no;
        }
        heap.swap(h);
    }
    void Insert(int at, const StrPtr &k, const StrPtr &d) {
        char hd[CellHeader];
        Put32(hd + CellKeyLenAt, (uint32_t)k.Length());
        Put32(hd + CellDataLenAt, (uint32_t)d.Length());
        uint32_t o = (uint32_t)heap.size();
        heap.append(hd, CellHeader);
        heap.append(k.Text(), (size_t)k.Length());
        heap.append(d.Text(), (size_t)d.Length());
        off.insert(off.begin() + at, o);
        bytes += CellHeader + (size_t)k.Length() + (size_t)d.Length();
    }
    void InsertInner(int at, const StrPtr &k, uint32_t child) {
        char hd[CellHeader];
        Put32(hd + CellKeyLenAt, (uint32_t)k.Length());
        Put32(hd + CellChildAt, child);
        uint32_t o = (uint32_t)heap.size();
        heap.append(hd, CellHeader);
        heap.append(k.Text(), (size_t)k.Length());
        off.insert(off.begin() + at, o);
        bytes += CellHeader + (size_t)k.Length();
    }
    void Remove(int at) {
        bytes -= CellBytes(at);
        off.erase(off.begin() + at);
        if (Garbage() > bytes) Compact();
    }
    // Moves cells [from, end) into an empty node n.
    void MoveTail(int from, BTNode *n) {
        for (int i = from; i < Count(); i++) {
            const char *c = heap.data() + off[i];
            size_t len = CellBytes(i);
            n->off.push_back((uint32_t)n->heap.size());
            n->heap.append(c, len);
            n->bytes += len;
            bytes -= len;
        }
        off.resize((size_t)from);
        Compact();
    }
};

// The keys a subtree may hold: at or above lo and below hi, where set.
struct BTKeyRange {
    bool hasLo = false, hasHi = false;
    std::string lo, hi;
    // The range of child ci (-1: the leftmost) of the inner node n.
    BTKeyRange Child(const BTNode *n, int ci) const {
        BTKeyRange c = *this;
        if (ci >= 0) {
            c.lo = std::string(n->Key(ci).View());
            c.hasLo = true;
        }
        if (ci + 1 < n->Count()) {
            c.hi = std::string(n->Key(ci + 1).View());
            c.hasHi = true;
        }
        return c;
    }
};
