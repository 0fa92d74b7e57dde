#include "diff/diffanalyze.h"

#include <algorithm>
#include <cstdio>

#include "support/tunables.h"

namespace {

constexpr int kFar = 0x3fffffff;   // an unreachable backward point


}  // namespace

DiffAnalyze::DiffAnalyze(DiffSequence *first, DiffSequence *second, bool fast) : A(first), B(second) {
    int c1 = A->Count(), c2 = B->Count();
    int64_t n = ((int64_t)c1 + c2) / 2;
    int64_t l = Tunables::Get(TN_DIFF_SLIMIT2);
    if (fast || n >= Tunables::Get(TN_DIFF_STHRESH)) l = Tunables::Get(TN_DIFF_SLIMIT1);
    if (n) l /= n;
    l = std::min(l, n);
    if (l <= 41) l = 42;
    limit = (int)l;
    if (c1 && c2) {
        vf.assign((size_t)(2 * limit + 3), 0);
        vb.assign((size_t)(2 * limit + 3), 0);
        Compare(0, c1, 0, c2);
        vf.clear();
        vf.shrink_to_fit();
        vb.clear();
        vb.shrink_to_fit();
    }
    Finish();
}

// Finds a point on a shortest edit path through [a, e) x [b, c) by the
// bidirectional greedy search, or returns false when limit rounds pass
// without the two searches meeting. Tokens compare by hash here.
bool DiffAnalyze::MiddleSplit(int a, int e, int b, int c, int *mx, int *my) {
    const int N = e - a, M = c - b;
    const int delta = N - M;
    const bool odd = delta & 1;
    const int off = limit + 1;   // index of diagonal 0 (forward) / delta (backward)
    auto H1 = [&](int x) { return A->Hash(a + x); };
    auto H2 = [&](int y) { return B->Hash(b + y); };
    // vf[k]: furthest x on forward diagonal k = x - y, or -1 when none.
    // vb[k]: smallest x on backward diagonal delta + k, or kFar when none.
    auto F = [&](int k) -> int & { return vf[(size_t)(off + k)]; };
    auto R = [&](int k) -> int & { return vb[(size_t)(off + k)]; };
    for (int d = 0; d <= limit; ++d) {
        for (int k = -d; k <= d; k += 2) {
            int x;
            if (d == 0) {
                x = 0;
            } else {
                int down = k + 1 <= d - 1 ? F(k + 1) : -1;        // from diagonal k+1, y grows
                int right = k - 1 >= -(d - 1) ? F(k - 1) : -1;    // from diagonal k-1, x grows
                if (down < 0 && right < 0) {
                    F(k) = -1;
                    continue;
                }
                x = right >= 0 && right + 1 > down ? right + 1 : down;
            }
            int y = x - k;
            if (x > N || y > M || y < 0 || x < 0) {
                F(k) = -1;
                continue;
            }
            while (x < N && y < M && H1(x) == H2(y)) ++x, ++y;
            F(k) = x;
            int kb = k - delta;   // the same diagonal in backward terms
            if (odd && kb >= -(d - 1) && kb <= d - 1 && R(kb) != kFar && R(kb) <= x) {
                *mx = a + x;
                *my = b + y;
                return true;
            }
        }
        for (int k = -d; k <= d; k += 2) {
            int kd = k + delta;   // absolute diagonal
            int x;
            if (d == 0) {
                x = N;
            } else {
                int up = k - 1 >= -(d - 1) ? R(k - 1) : kFar;      // from k-1, y shrinks
                int left = k + 1 <= d - 1 ? R(k + 1) : kFar;       // from k+1, x shrinks
                if (up == kFar && left == kFar) {
                    R(k) = kFar;
                    continue;
                }
                x = left != kFar && left - 1 < up ? left - 1 : up;
            }
            int y = x - kd;
            if (x < 0 || y < 0 || y > M || x > N) {
                R(k) = kFar;
                continue;
            }
            while (x > 0 && y > 0 && H1(x - 1) == H2(y - 1)) --x, --y;
            R(k) = x;
            if (!odd && kd >= -d && kd <= d && F(kd) >= 0 && F(kd) >= x) {
                *mx = a + x;
                *my = b + y;
                return true;
            }
        }
    }
    return false;
}

void DiffAnalyze::Compare(int a, int e, int b, int c) {
    while (a < e && b < c) {
        int x0, x1, y0, y1;
        if (A->Hash(a) == B->Hash(b)) {
            x0 = a, y0 = b;
            x1 = a, y1 = b;
            while (x1 < e && y1 < c && A->Hash(x1) == B->Hash(y1)) ++x1, ++y1;
        } else if (A->Hash(e - 1) == B->Hash(c - 1)) {
            x1 = e, y1 = c;
            x0 = e, y0 = c;
            while (x0 > a && y0 > b && A->Hash(x0 - 1) == B->Hash(y0 - 1)) --x0, --y0;
        } else {
            int mx, my;
            if (!MiddleSplit(a, e, b, c, &mx, &my)) {
                mx = a + (e - a) / 2;
                my = b + (c - b) / 2;
            }
            x0 = x1 = mx;
            y0 = y1 = my;
            while (x0 > a && y0 > b && A->Hash(x0 - 1) == B->Hash(y0 - 1)) --x0, --y0;
            while (x1 < e && y1 < c && A->Hash(x1) == B->Hash(y1)) ++x1, ++y1;
            // An empty run at a corner divides nothing: the rest is one change.
            if (x0 == x1 && ((x1 == a && y1 == b) || (x1 == e && y1 == c))) return;
        }
        if (x0 > a && y0 > b) Compare(a, x0, b, y0);
        Record(x0, x1, y0, y1);
        a = x1;
        b = y1;
    }
}

void DiffAnalyze::Record(int x0, int x1, int y0, int y1) {
    int x = x0, y = y0;
    int runX = -1, runY = -1;
    auto flush = [&](int xe, int ye) {
        if (runX >= 0 && xe > runX) snakes.push_back({runX, xe, runY, ye});
        runX = runY = -1;
    };
    for (; x < x1 && y < y1; ++x, ++y) {
        bool same = A->Hash(x) == B->Hash(y) && A->Equal(x, *B, y);
        if (same) {
            if (runX < 0) runX = x, runY = y;
        } else {
            flush(x, y);
        }
    }
    flush(x, y);
}

void DiffAnalyze::Finish() {
    int c1 = A->Count(), c2 = B->Count();
    if (snakes.empty() || snakes.front().x0 != 0 || snakes.front().y0 != 0)
        snakes.insert(snakes.begin(), Snake{0, 0, 0, 0});
    if (snakes.back().x1 != c1 || snakes.back().y1 != c2) snakes.push_back(Snake{c1, c1, c2, c2});
    // Grow each snake over equal tokens that follow it; the next snake
    // gives up what the growth overlaps, and goes when it is empty (the
    // last snake stays).
    for (size_t i = 0; i + 1 < snakes.size(); ++i) {
        for (;;) {
            Snake &cur = snakes[i];
            if (cur.x1 >= c1 || cur.y1 >= c2) break;
            if (A->Hash(cur.x1) != B->Hash(cur.y1) || !A->Equal(cur.x1, *B, cur.y1)) break;
            ++cur.x1, ++cur.y1;
            Snake &next = snakes[i + 1];
            if (cur.x1 > next.x0 || cur.y1 > next.y0) {
                ++next.x0, ++next.y0;
                if (next.x0 >= next.x1 && i + 2 < snakes.size()) snakes.erase(snakes.begin() + (long)(i + 1));
            }
        }
    }
}

void DiffAnalyze::DumpSnakes(const char *name, StrBuf &out) const {
    char buf[96];
    snprintf(buf, sizeof(buf), "snake %s\n", name);
    out << buf;
    for (const Snake &s : snakes) {
        snprintf(buf, sizeof(buf), "s %x %d %d %d %d\n", (unsigned)(&s - snakes.data()), s.x0, s.x1, s.y0, s.y1);
        out << buf;
    }
}
