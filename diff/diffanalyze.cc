#include "diff/diffanalyze.h"

#include <algorithm>
#include <cstdio>

#include "support/tunables.h"

namespace {

constexpr int kFar = 0x3fffffff;   // an unreachable backward point

// An open-addressed set of 32-bit hashes.
class HashSet {
public:
    explicit HashSet(size_t n) {
        size_t cap = 16;
        while (cap < 2 * n) cap <<= 1;
        slots.assign(cap, 0);
        mask = cap - 1;
    }
    void Add(uint32_t h) {
        for (size_t i = Home(h);; i = (i + 1) & mask) {
            if (slots[i] == (uint64_t)h + 1) return;
            if (!slots[i]) {
                slots[i] = (uint64_t)h + 1;
                return;
            }
        }
    }
    bool Has(uint32_t h) const {
        for (size_t i = Home(h);; i = (i + 1) & mask) {
            if (slots[i] == (uint64_t)h + 1) return true;
            if (!slots[i]) return false;
        }
    }

private:
    size_t Home(uint32_t h) const { return (size_t)((h * 0x9e3779b97f4a7c15ull) >> 20) & mask; }
    std::vector<uint64_t> slots;
    size_t mask = 0;
};

}   // namespace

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
        int n1 = c1, n2 = c2;
        if (limit < n && SetAsideUnmatched()) n1 = (int)index1.size(), n2 = (int)index2.size();
        vf.assign((size_t)(2 * limit + 3), 0);
        vb.assign((size_t)(2 * limit + 3), 0);
        if (n1 && n2) Compare(0, n1, 0, n2);
        vf.clear();
        vf.shrink_to_fit();
        vb.clear();
        vb.shrink_to_fit();
        std::vector<uint32_t>().swap(hashes1);
        std::vector<uint32_t>().swap(hashes2);
        std::vector<int>().swap(index1);
        std::vector<int>().swap(index2);
    }
    Finish();
}

// A token whose hash the other sequence lacks is a change whatever the
// search finds; leaving such tokens out shortens the edit paths the
// bounded search has to walk. Nothing is set aside when every token has a
// partner.
bool DiffAnalyze::SetAsideUnmatched() {
    int c1 = A->Count(), c2 = B->Count();
    HashSet in1((size_t)c1), in2((size_t)c2);
    for (int i = 0; i < c1; ++i) in1.Add(A->Hash(i));
    for (int j = 0; j < c2; ++j) in2.Add(B->Hash(j));
    for (int i = 0; i < c1; ++i)
        if (in2.Has(A->Hash(i))) index1.push_back(i);
    for (int j = 0; j < c2; ++j)
        if (in1.Has(B->Hash(j))) index2.push_back(j);
    if ((int)index1.size() == c1 && (int)index2.size() == c2) {
        std::vector<int>().swap(index1);
        std::vector<int>().swap(index2);
        return false;
    }
    hashes1.reserve(index1.size());
    hashes2.reserve(index2.size());
    for (int i : index1) hashes1.push_back(A->Hash(i));
    for (int j : index2) hashes2.push_back(B->Hash(j));
    return true;
}

// Finds a point on a shortest edit path through [a, e) x [b, c) by the
// bidirectional greedy search, or returns false when limit rounds pass
// without the two searches meeting. Tokens compare by hash here.
bool DiffAnalyze::MiddleSplit(int a, int e, int b, int c, int *mx, int *my) {
    const int N = e - a, M = c - b;
    const int delta = N - M;
    const bool odd = delta & 1;
    const int off = limit + 1;   // index of diagonal 0 (forward) / delta (backward)
    auto G1 = [&](int x) { return H1(a + x); };
    auto G2 = [&](int y) { return H2(b + y); };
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
                int down = k + 1 <= d - 1 ? F(k + 1) : -1;       // from diagonal k+1, y grows
                int right = k - 1 >= -(d - 1) ? F(k - 1) : -1;   // from diagonal k-1, x grows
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
            while (x < N && y < M && G1(x) == G2(y)) ++x, ++y;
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
                int up = k - 1 >= -(d - 1) ? R(k - 1) : kFar;   // from k-1, y shrinks
                int left = k + 1 <= d - 1 ? R(k + 1) : kFar;    // from k+1, x shrinks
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
            while (x > 0 && y > 0 && G1(x - 1) == G2(y - 1)) --x, --y;
            R(k) = x;
            if (!odd && kd >= -d && kd <= d && F(kd) >= 0 && F(kd) >= x) {
                *mx = a + x;
                *my = b + y;
                return true;
            }
        }
    }
    // No overlap within the limit: the point either search got furthest,
    // which lies on a path of few edits from its corner, so cutting there
    // keeps both halves aligned.
    int fx = -1, fxy = -1, bx = -1, bxy = N + M + 1;
    for (int k = -limit; k <= limit; k += 2) {
        int x = F(k);
        if (x >= 0 && x <= N && x - k >= 0 && x - k <= M && 2 * x - k > fxy) fx = x, fxy = 2 * x - k;
        x = R(k);
        int y = x - (k + delta);
        if (x != kFar && x >= 0 && x <= N && y >= 0 && y <= M && x + y < bxy) bx = x, bxy = x + y;
    }
    if (fx < 0 && bx < 0) return false;
    if (fx >= 0 && (bx < 0 || fxy >= N + M - bxy)) {
        *mx = a + fx;
        *my = b + fxy - fx;
    } else {
        *mx = a + bx;
        *my = b + bxy - bx;
    }
    return true;
}

void DiffAnalyze::Compare(int a0, int e0, int b0, int c0) {
    // Ranges left to compare and runs left to record, the next on top: a
    // range's part before its middle run goes first, so runs are recorded
    // in order. A stack rather than recursion: cuts near one end can nest
    // as deep as the input is long.
    struct Work {
        bool run;
        int a, e, b, c;
    };
    std::vector<Work> work{{false, a0, e0, b0, c0}};
    while (!work.empty()) {
        Work w = work.back();
        work.pop_back();
        if (w.run) {
            Record(w.a, w.e, w.b, w.c);
            continue;
        }
        int a = w.a, e = w.e, b = w.b, c = w.c;
        if (a >= e || b >= c) continue;
        int x0, x1, y0, y1;
        if (H1(a) == H2(b)) {
            x0 = a, y0 = b;
            x1 = a, y1 = b;
            while (x1 < e && y1 < c && H1(x1) == H2(y1)) ++x1, ++y1;
        } else if (H1(e - 1) == H2(c - 1)) {
            x1 = e, y1 = c;
            x0 = e, y0 = c;
            while (x0 > a && y0 > b && H1(x0 - 1) == H2(y0 - 1)) --x0, --y0;
        } else {
            int mx, my;
            if (!MiddleSplit(a, e, b, c, &mx, &my)) {
                mx = a + (e - a) / 2;
                my = b + (c - b) / 2;
            }
            x0 = x1 = mx;
            y0 = y1 = my;
            while (x0 > a && y0 > b && H1(x0 - 1) == H2(y0 - 1)) --x0, --y0;
            while (x1 < e && y1 < c && H1(x1) == H2(y1)) ++x1, ++y1;
            // An empty run at a corner divides nothing: the rest is one change.
            if (x0 == x1 && ((x1 == a && y1 == b) || (x1 == e && y1 == c))) continue;
        }
        work.push_back({false, x1, e, y1, c});
        work.push_back({true, x0, x1, y0, y1});
        work.push_back({false, a, x0, b, y0});
    }
}

// x0..x1, y0..y1 are places among the tokens searched; a run of them is
// also broken where tokens set aside lie between two of its pairs.
void DiffAnalyze::Record(int x0, int x1, int y0, int y1) {
    int runX = -1, runY = -1, endX = -1, endY = -1;
    auto flush = [&]() {
        if (runX >= 0 && endX > runX) snakes.push_back({runX, endX, runY, endY});
        runX = runY = -1;
    };
    for (int i = x0, j = y0; i < x1 && j < y1; ++i, ++j) {
        int x = X(i), y = Y(j);
        bool same = A->Hash(x) == B->Hash(y) && A->Equal(x, *B, y);
        if (!same) {
            flush();
            continue;
        }
        if (runX >= 0 && (x != endX || y != endY)) flush();
        if (runX < 0) runX = x, runY = y;
        endX = x + 1, endY = y + 1;
    }
    flush();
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
