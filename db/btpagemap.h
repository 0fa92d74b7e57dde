// BTPageMap: a tree's cached nodes by page number. Every row a change puts
// looks up each node of its path here and re-keys the ones it copies, so
// a look-up is one probe of a flat table (open addressing, linear probing,
// at most half full), not a walk of a node-based hash map's buckets. A
// removal moves the entries after it back, so no tombstones build up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct BTNode;

class BTPageMap {
public:
    BTNode *Find(uint32_t pg) const {
        if (cells.empty()) return nullptr;
        for (size_t i = Home(pg);; i = (i + 1) & mask) {
            const Cell &c = cells[i];
            if (!c.node) return nullptr;
            if (c.pg == pg) return c.node;
        }
    }
    bool Has(uint32_t pg) const { return Find(pg) != nullptr; }

    // Enters n under pg, in place of any node there.
    void Set(uint32_t pg, BTNode *n) {
        if ((used + 1) * 2 > cells.size()) Grow();
        size_t i = Home(pg);
        for (; cells[i].node; i = (i + 1) & mask)
            if (cells[i].pg == pg) {
                cells[i].node = n;
                return;
            }
        cells[i] = {pg, n};
        used++;
    }

    // Removes pg's entry; the node it held, or null.
    BTNode *Take(uint32_t pg) {
        if (cells.empty()) return nullptr;
        size_t i = Home(pg);
        for (; cells[i].node && cells[i].pg != pg; i = (i + 1) & mask) {}
        BTNode *n = cells[i].node;
        if (!n) return nullptr;
        cells[i].node = nullptr;
        used--;
        // Each entry after the hole that may not stay past it moves into it.
        for (size_t j = (i + 1) & mask; cells[j].node; j = (j + 1) & mask) {
            const size_t home = Home(cells[j].pg);
            const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
            if (stays) continue;
            cells[i] = cells[j];
            cells[j].node = nullptr;
            i = j;
        }
        return n;
    }

    size_t Size() const { return used; }

    template <class F>
    void ForEach(F f) const {
        for (const Cell &c : cells)
            if (c.node) f(c.pg, c.node);
    }

private:
    struct Cell {
        uint32_t pg = 0;
        BTNode *node = nullptr;   // null: free
    };

    size_t Home(uint32_t pg) const { return (size_t)((pg * 2654435769u) >> shift); }

    void Grow() {
        std::vector<Cell> old;
        old.swap(cells);
        const size_t n = old.empty() ? 64 : old.size() * 2;
        cells.assign(n, Cell());
        mask = n - 1;
        shift = 32;
        for (size_t s = n; s > 1; s >>= 1) shift--;
        used = 0;
        for (const Cell &c : old)
            if (c.node) Set(c.pg, c.node);
    }

    std::vector<Cell> cells;
    size_t mask = 0, used = 0;
    int shift = 32;
};
