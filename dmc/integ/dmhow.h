// The integration "how" algebra: the class of each how, how
// two revision ranges overlap, how two hows combine into one, and the
// chaining of two integration records that meet in one file.
#pragma once

#include "schema/dmrrows.h"
#include "schema/vocabactions.h"

namespace DmHow {

// NoCredit marks a combination that gives the integration no credit.
constexpr DmIntegHow NoCredit = HowEditInto;
enum Class { Copy = 0, Merge = 1, MergedInto = 2, Ignore = 3, Delete = 4, None = -1 };

// The class of a how (None out of range); the reverse is
// DmIntegHowReverse (schema/vocabactions.h).
int ClassOf(DmIntegHow how);
bool IsInto(DmIntegHow how);
bool IsFrom(DmIntegHow how);

// 0-7: the first row's source range against the second row's target range.
int OverlapCode(const DmrInteged &first, const DmrInteged &second);
DmIntegHow CombineHow(int code, DmIntegHow first, DmIntegHow second);
DmIntegHow CombineReverseHow(int code, DmIntegHow first, DmIntegHow second);
// A and B share their target file; 1 with the bridging record c and its
// reverse d, 0 (c and d untouched) when the ranges do not meet.
int ChainInteg(const DmrInteged &a, const DmrInteged &b, DmrInteged &c, DmrInteged &d);

}   // namespace DmHow
