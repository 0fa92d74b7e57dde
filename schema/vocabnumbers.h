// Numbers with a meaning: change and revision numbers, archive revisions,
// dates, limits, change status and type, short descriptions, MD5 digests
// and SHA-1 object ids. Formatters return into the per-thread slots of
// schema/dmvwords.h; parsers report into the Error.
//
// Already in schema/dmvwords.h and used as they are: DmvFmtChange,
// DmvParseChange, FmtRevSpec, MakeLbrRev, DmvFmtGroupLimit,
// FmtChangeStatus, DmvFmtDigest, DmvFmtSha1.
#pragma once

#include <cstdint>

#include "schema/dmvwords.h"

// --- Plain numbers ------------------------------------------------------------

StrPtr &DmvFmtInt(int32_t v);
// Decimal, padded on the left with "0" to at least 12 characters.
StrPtr &FmtZeroPad12(int64_t v);
// The prefix and the number padded with "0" to at least 6 digits.
void FmtJobName(StrBuf &target, const StrPtr &prefix, int number);
// At most 11 ASCII digits whose value fits a signed 32-bit number; the
// empty text gives 0. Else "Invalid sequence number '%seq%'.".
void ParseSeqNumber(int &target, const StrPtr &text, Error *e);

// --- Changes ------------------------------------------------------------------

// "Default change" / "Change N"; the lower-case form for running text.
StrPtr &FmtChangeTitle(int change);
StrPtr &FmtChangeTitleLower(int change);
// "public" 0, "restricted" 1 (type word "change type"); others "invalid".
void DmvParseChangeType(int &target, const StrPtr &text, Error *e);
StrPtr &FmtChangeType(int v);
// Status byte words with the shelved and restricted states.
StrPtr &FmtChangeStatusShelved(int status);
// Status words "pending" 0, "submitted" 1, "shelved" 2, "invalid" 3,
// "restricted" 4 (type word "status"), ORed into the byte.
void DmvParseStatusOr(uint8_t &status, const StrPtr &text, Error *e);

// --- Revisions ----------------------------------------------------------------

// "none" gives 0; else ASCII digits ("Invalid revision number '%rev%'.",
// the value read so far already stored).
void DmvParseRev(int &target, const StrPtr &text, Error *e);
// "none" for 0, else decimal.
StrPtr &DmvFmtRev(int rev);
// The revisions after from up to to: "#to" when to is 0 or from + 1, else
// "#(from+1),#to".
StrPtr &FmtRevRangeSpec(int from, int to);

// --- Limits -------------------------------------------------------------------

// "unset" 0, "unlimited" -1, else the decimal value (stored); one below 1
// then reports "Invalid maximum value '%value%'.".
void DmvParseGroupLimit(int &target, const StrPtr &text, Error *e);

// --- Dates --------------------------------------------------------------------

void DmvDateNow(int &target);
// Local "YYYY/MM/DD hh:mm:ss" and "YYYY/MM/DD"; the zone form of diff
// headers; the zone offset "+hhmm NAME".
StrPtr &DmvFmtDate(int t);
StrPtr &DmvFmtDateDay(int t);
// "hh:mm:ss" from start to end.
StrPtr &FmtElapsed(int start, int end);
// "now" or a date text; a bad text reports "Invalid date '%date%'.".
void DmvParseDate(int &target, const StrPtr &text, Error *e);

// --- Descriptions -------------------------------------------------------------

// At most n - 1 characters (n capped at 128) of the server's character
// set, each ASCII white-space character as one blank; stops at a NUL or
// before a character that would run past the end. One per-thread buffer.
StrPtr &DmvShortenDesc(const StrPtr &text, int n);
// Whether a stored short description can be shown as it is.
bool DescFits(const StrPtr &text, int n);

// --- MD5 digests (16 bytes) ---------------------------------------------------

struct DmvDigest {
    static constexpr int Size = 16;
    static void Clear(unsigned char *d);
    static bool IsSet(const unsigned char *d);
    static bool Differs(const unsigned char *a, const unsigned char *b);
    // Appends 32 upper-case hex digits.
    static void FmtHex(const unsigned char *d, StrBuf &target);
    // Exactly 32 characters read pairwise; else "Invalid digest string
    // '%digest%'.".
    static void ParseHex(unsigned char *d, const StrPtr &text, Error *e);
};

// --- SHA-1 object ids (20 bytes) ----------------------------------------------

struct DmvSha1 {
    static constexpr int Size = 20;
    static void Clear(unsigned char *d);
    static bool IsSet(const unsigned char *d);
    static void Copy(unsigned char *to, const unsigned char *from);
    // The difference of the first differing bytes (unsigned), 0 if equal.
    static int Compare(const unsigned char *a, const unsigned char *b);
    // Appends 40 lower-case hex digits.
    static void FmtHex(const unsigned char *d, StrBuf &target);
    // Exactly 40 hex digits (either case).
    static void ParseHex(unsigned char *d, const StrPtr &text, Error *e);
    // 6 to 40 hex digits: zeroed, then the leading length/2 bytes filled.
    static void ParseHexPrefix(unsigned char *d, const StrPtr &text, Error *e);
};
