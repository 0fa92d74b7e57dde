// DiffAnalyze: the longest common subsequence of two token sequences as a
// list of snakes (matching runs), found by the bidirectional greedy search
// with a bounded number of edit-distance rounds. At the bound the problem is
// cut at the point the search got furthest on its way, so the halves stay
// aligned; the result is always a correct difference, perhaps not the
// smallest. Where the bound can bite, tokens whose hash the other side
// lacks are set aside first (they can match nothing). Sentinel snakes start
// the list at (0, 0) and end it at (count1, count2).
#pragma once

#include <vector>

#include "diff/diffsequence.h"

struct Snake {
    int x0, x1, y0, y1;   // tokens x0..x1-1 of the first equal y0..y1-1 of the second
};

class DiffAnalyze {
public:
    DiffAnalyze(DiffSequence *first, DiffSequence *second, bool fast = false);

    const std::vector<Snake> &Snakes() const { return snakes; }
    int Limit() const { return limit; }

    // Cursor over the snakes for the three-way merge.
    void Rewind() { cursor = 0; }
    const Snake *NextSnake() { return cursor < snakes.size() ? &snakes[cursor++] : nullptr; }

    void DumpSnakes(const char *name, StrBuf &out) const;

private:
    void Compare(int a, int e, int b, int c);
    bool MiddleSplit(int a, int e, int b, int c, int *mx, int *my);
    void Record(int x0, int x1, int y0, int y1);
    void Finish();
    bool SetAsideUnmatched();
    uint32_t H1(int i) const { return hashes1.empty() ? A->Hash(i) : hashes1[(size_t)i]; }
    uint32_t H2(int i) const { return hashes2.empty() ? B->Hash(i) : hashes2[(size_t)i]; }
    int X(int i) const { return index1.empty() ? i : index1[(size_t)i]; }
    int Y(int i) const { return index2.empty() ? i : index2[(size_t)i]; }

    DiffSequence *A;
    DiffSequence *B;
    // The tokens searched when some are set aside: their hashes and their
    // places in the sequences (empty: every token, in place).
    std::vector<uint32_t> hashes1, hashes2;
    std::vector<int> index1, index2;
    int limit = 42;
    std::vector<int> vf, vb;
    std::vector<Snake> snakes;
    size_t cursor = 0;
};
