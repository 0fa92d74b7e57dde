// Small value kinds for the record engine's tests: 32-bit and 64-bit
// integers, text, a 16-byte octet and a byte string, each with its packed,
// journal and comparison forms.
#pragma once

#include "db/dbvtype.h"

namespace testkind {

const DbvType *Int();      // "int": 32-bit, packed 4 bytes LE
const DbvType *Int64();    // "int64": packed 8 bytes LE
const DbvType *Text();     // "text": StrBuf, packed bytes + NUL
const DbvType *Octet();    // "octet": 16 raw bytes
const DbvType *Octets();   // "octets": StrBuf, packed 4-byte LE length + bytes

inline int &I(void *row, int off) { return *(int *)((char *)row + off); }
inline int64_t &L(void *row, int off) { return *(int64_t *)((char *)row + off); }
inline StrBuf &S(void *row, int off) { return *(StrBuf *)((char *)row + off); }

}   // namespace testkind
