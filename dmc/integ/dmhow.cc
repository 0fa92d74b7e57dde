/*
 * Combines two integration records that meet in one file into a record that bridges their outer
 * files. The ranges give an overlap code, each how is reduced to a class, and a table picks the
 * new how from the overlap and the two classes. ChainInteg runs these steps in order and gives the
 * record in both directions, with NoCredit where the overlap or a class earns nothing.
 */
#include "dmc/integ/dmhow.h"
#include "schema/vocabactions.h"

namespace DmHow {

namespace {

// clang-format off
constexpr int kClass[DmIntegHowCount] = {Merge,  MergedInto, Copy,   Copy, Copy,   Copy,   Ignore, Ignore, Delete,
                                         Delete, None,       None,   Merge, Merge, Merge,  None,   Ignore, Ignore,
                                         Ignore, Ignore,     Copy,   None, Ignore, Ignore, Merge,  None};
// clang-format on

// The tables' hows, short so that a row reads as one line.
constexpr DmIntegHow Cf = HowCopyFrom, Mf = HowMergeFrom, Mi = HowMergeInto, Ig = HowIgnored, Df = HowDeleteFrom,
                     Nc = NoCredit;

// [first class][shape][second class]; shapes 0, 1 and 3 share a row, as
// do 2 and 4.
constexpr DmIntegHow kNarrow[5][5] = {
    {Cf, Mf, Mi, Ig, Df}, {Mf, Mf, Mi, Ig, Df}, {Mi, Mi, Mi, Ig, Df}, {Ig, Ig, Ig, Ig, Df}, {Df, Df, Df, Df, Df}};
constexpr DmIntegHow kWide[5][5] = {
    {Cf, Mf, Mi, Ig, Df}, {Nc, Nc, Nc, Nc, Nc}, {Nc, Nc, Nc, Nc, Nc}, {Nc, Nc, Nc, Nc, Nc}, {Nc, Nc, Nc, Nc, Nc}};

DmIntegHow M(int firstClass, int shape, int secondClass) {
    return (shape == 2 || shape == 4) ? kWide[firstClass][secondClass] : kNarrow[firstClass][secondClass];
}

}   // namespace

// The table is indexed by the how's number, so its entries have to stay in the order of the enum.
int ClassOf(DmIntegHow how) { return how < DmIntegHowCount ? kClass[how] : None; }

bool IsInto(DmIntegHow how) {
    switch (how) {
    case HowMergeInto:
    case HowBranchInto:
    case HowCopyInto:
    case HowIgnoredBy:
    case HowDeleteInto:
    case HowEditInto:
    case HowAddInto:
    case HowMovedInto:
    case HowIgnoredByDelete:
    case HowIgnoredByOther:
    case HowDeleteInto2:
    case HowUndoneBy:
    case HowMovedIntoUndone: return true;
    default: return false;
    }
}

bool IsFrom(DmIntegHow how) { return DmIntegHowIsFrom(how); }

// Starts are exclusive, so (0,3] and (3,6] give 0 although both name 3. Against (3,5], the range
// (2,5] gives 3 and (4,5] gives 5.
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

// Codes 3 to 7 mean that the first range reaches at least the end of the second. Code 5 becomes
// shape 2, which reads the wide table, where credit needs a copy as the first class.
DmIntegHow CombineHow(int code, DmIntegHow first, DmIntegHow second) {
    const int f = ClassOf(first), s = ClassOf(second);
    if (f == None || s == None || code < 3 || code > 7) return NoCredit;
    return M(f, code - 3, s);
}

// The mirror of CombineHow: the hows swap places and the shape runs backwards, so code 1 becomes
// shape 4 and code 5 shape 0.
DmIntegHow CombineReverseHow(int code, DmIntegHow first, DmIntegHow second) {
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
    DmIntegHow ch = CombineHow(code, a.INhow, b.INhow);
    DmIntegHow dh = CombineReverseHow(code, a.INhow, b.INhow);
    // c must carry a from and d an into. NoCredit is itself an into, so it is turned round here
    // for c and stays as it is for d.
    if (IsInto(ch)) ch = DmIntegHowReverse(ch);
    if (IsFrom(dh)) dh = DmIntegHowReverse(dh);
    if (a.INhow == HowBranchInto || a.INhow == HowAddInto || a.INhow == HowMovedInto || a.INhow == HowMovedIntoUndone) {
        if (ch == HowCopyFrom) ch = HowBranchFrom;
        else if (ch == HowMergeFrom || ch == HowEditFrom) ch = HowAddFrom;
        if (dh == HowCopyInto) dh = HowBranchInto;
        else if (dh == HowMergeInto || dh == HowEditInto) dh = HowAddInto;
    }
    nc.INhow = ch;
    nd.INhow = dh;
    c = nc;
    d = nd;
    return 1;
}

}   // namespace DmHow
