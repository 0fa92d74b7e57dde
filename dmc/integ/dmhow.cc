#include "dmc/integ/dmhow.h"

namespace DmHow {

namespace {

constexpr int kReverse[Count] = {1,  0,  3,  2,  5,  4,  7,  6,  9,  8,  12, 13, 10,
                                 11, 15, 14, 17, 16, 19, 18, 21, 20, 23, 22, 25, 24};
// clang-format off
constexpr int kClass[Count] = {Merge,  MergedInto, Copy,   Copy, Copy,   Copy,   Ignore, Ignore, Delete,
                               Delete, None,       None,   Merge, Merge, Merge,  None,   Ignore, Ignore,
                               Ignore, Ignore,     Copy,   None, Ignore, Ignore, Merge,  None};
// clang-format on

// [first class][shape][second class]; shapes 0, 1 and 3 share a row, as
// do 2 and 4.
constexpr int kNarrow[5][5] = {{4, 0, 1, 6, 8}, {0, 0, 1, 6, 8}, {1, 1, 1, 6, 8}, {6, 6, 6, 6, 8}, {8, 8, 8, 8, 8}};
constexpr int kWide[5][5] = {
    {4, 0, 1, 6, 8}, {10, 10, 10, 10, 10}, {10, 10, 10, 10, 10}, {10, 10, 10, 10, 10}, {10, 10, 10, 10, 10}};

int M(int firstClass, int shape, int secondClass) {
    return (shape == 2 || shape == 4) ? kWide[firstClass][secondClass] : kNarrow[firstClass][secondClass];
}

}   // namespace

int Reverse(int how) { return how >= 0 && how < Count ? kReverse[how] : how; }

int ClassOf(int how) { return how >= 0 && how < Count ? kClass[how] : None; }

bool IsInto(int how) {
    switch (how) {
    case 1:
    case 3:
    case 5:
    case 7:
    case 9:
    case 10:
    case 11:
    case 15:
    case 17:
    case 19:
    case 21:
    case 23:
    case 25: return true;
    default: return false;
    }
}

bool IsFrom(int how) {
    switch (how) {
    case 0:
    case 2:
    case 4:
    case 8:
    case 12:
    case 13:
    case 14:
    case 20:
    case 24: return true;
    default: return false;
    }
}

int OverlapCode(const DmrInteged &first, const DmrInteged &second) {
    const int a = first.INsfrev, b = first.INefrev, c = second.INstrev, d = second.INetrev;
    if (b < d) {
        if (b <= c) return 0;
        return a < c ? 1 : 2;
    }
    if (b == d) {
        if (a < c) return 3;
        return a == c ? 4 : 5;
    }
    if (a >= d) return 0;
    if (a <= c) return 6;
    return 7;
}

int CombineHow(int code, int first, int second) {
    const int f = ClassOf(first), s = ClassOf(second);
    if (f == None || s == None || code < 3 || code > 7) return NoCredit;
    return M(f, code - 3, s);
}

int CombineReverseHow(int code, int first, int second) {
    const int f = ClassOf(first), s = ClassOf(second);
    if (f == None || s == None || code < 1 || code > 5) return NoCredit;
    return M(s, 5 - code, f);
}

int ChainInteg(const DmrInteged &a, const DmrInteged &b, DmrInteged &c, DmrInteged &d) {
    DmrInteged ra;
    DmrInteged::Reverse(ra, a);
    const int code = OverlapCode(ra, b);
    if (!code) return 0;
    DmrInteged nc;
    nc.INtfile.Set(a.INffile);
    nc.INffile.Set(b.INffile);
    nc.INsfrev = b.INsfrev;
    nc.INefrev = b.INefrev;
    nc.INstrev = a.INsfrev;
    nc.INetrev = a.INefrev;
    nc.INchange = a.INchange;
    DmrInteged nd;
    DmrInteged::Reverse(nd, nc);
    int ch = CombineHow(code, a.INhow, b.INhow);
    int dh = CombineReverseHow(code, a.INhow, b.INhow);
    if (IsInto(ch)) ch = Reverse(ch);
    if (IsFrom(dh)) dh = Reverse(dh);
    if (a.INhow == 3 || a.INhow == 11 || a.INhow == 15 || a.INhow == 25) {
        if (ch == 4) ch = 2;
        else if (ch == 0 || ch == 12) ch = 13;
        if (dh == 5) dh = 3;
        else if (dh == 1 || dh == 10) dh = 11;
    }
    nc.INhow = (uint8_t)ch;
    nd.INhow = (uint8_t)dh;
    c = nc;
    d = nd;
    return 1;
}

}   // namespace DmHow
