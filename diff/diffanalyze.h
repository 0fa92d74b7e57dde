// DiffAnalyze: the longest common subsequence of two token sequences as a
// list of snakes (matching runs), found by the bidirectional greedy search
// with a bounded number of edit-distance rounds. At the bound the problem is
// cut in half, so the result is always a correct difference, perhaps not
// the smallest. Sentinel snakes start the list at (0, 0) and end it at
// (count1, count2).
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

    DiffSequence *A;
    DiffSequence *B;
    int limit = 42;
    std::vector<int> vf, vb;
    std::vector<Snake> snakes;
    size_t cursor = 0;
};
