// The vocabulary mechanisms shared by the column domains (word tables,
// option-word tables, typed option texts, per-thread result slots) and the
// few value texts that the record converters need. The vocabularies
// themselves extend this file.
#pragma once

#include <cstdint>

#include "support/error.h"
#include "support/strbuf.h"

struct MsgSchema {
    // clang-format off
    static constexpr ErrorId InvalidWord = {ErrorOf(MsgGroup::Schema, 111, E_FAILED, EV_USAGE, 2), "Invalid %type% '%arg%'."};
    static constexpr ErrorId InvalidOption = {ErrorOf(MsgGroup::Schema, 112, E_FAILED, EV_USAGE, 2), "Invalid option '%option%' in %field% option field."};
    static constexpr ErrorId InvalidChange = {ErrorOf(MsgGroup::Schema, 113, E_FAILED, EV_USAGE, 1), "Invalid changelist number '%change%'."};
    // clang-format on
};

// --- Word tables -------------------------------------------------------------

// Index of the first word equal to the text (exact bytes) in a table ending
// with a null word. No match: "Invalid %type% '%arg%'." and 0.
int DmvLookupWord(const StrPtr &text, const char *const *words, const char *type, Error *e);

// One row of an option-word table; a table ends with a row whose word is
// null.
struct DmvOption {
    const char *word;
    int mask;
    int bits;
};

// The bit set of an option text: at most ten words (blanks separate, double
// quotes group, a doubled quote inside quotes is one quote), applied from
// the last to the first so that the first of two contradicting words wins.
// An unknown word reports "Invalid option '%option%' in %field% option
// field." and stops; the bits gathered so far are returned.
int DmvParseOptions(const StrPtr &text, const DmvOption *table, const char *field, Error *e);

// The words of every row whose mask applied to the value equals its bits,
// in table order, separated by single blanks.
void DmvFmtOptions(StrBuf &out, const DmvOption *table, int value);

// A type word with its value; a table ends with a null word.
struct DmvTypeWord {
    const char *word;
    int value;
};

// "type+mod+mod": at most ten "+"-separated parts (empty ones skipped); the
// first must be a type word ("Invalid %type% '%arg%'." with the field name
// and the part), the others modifier words applied first to last.
int DmvParseTypeMods(const StrPtr &text, const DmvTypeWord *types, const DmvOption *mods, const char *field, Error *e);
// The type word whose value equals the value under the type mask, then "+"
// and the word of every modifier row that matches.
void DmvFmtTypeMods(StrBuf &out, const DmvTypeWord *types, int typeMask, const DmvOption *mods, int value);

// --- Per-thread result slots -------------------------------------------------
//
// Formatters return texts that live in storage of the calling thread, reused
// in rotation: a result stays valid until the same thread has taken that
// many more slots of the same kind. Texts are NUL-terminated.
struct DmvSlots {
    static constexpr int TextSlots = 6, TextSize = 80;
    static constexpr int PtrSlots = 6;
    static constexpr int NumberSlots = 4, NumberSize = 32;

    // The next text slot (TextSize bytes).
    static char *Text();
    // The next pointer slot, wrapping a text.
    static StrPtr &Wrap(const char *text, int len);
    static StrPtr &Wrap(const char *text);
    // The decimal text of a number in the next number slot.
    static StrPtr &Number(int64_t v);
    // The thread's service-list and shortened-description texts.
    static StrBuf &ServiceList();
    static StrBuf &ShortDesc();
};

// --- Value texts the converters use -----------------------------------------

// Change numbers: "default" for 0, "now" for -2, else decimal.
StrPtr &DmvFmtChange(int change);
// "default" gives 0; otherwise ASCII digits only ("Invalid changelist
// number '%change%'." at the first other character, target unchanged); the
// value is stored and one of 0 or below reports the same message.
void DmvParseChange(int &target, const StrPtr &text, Error *e);
// Revision specifiers: "#none" for 0, else "#" and the number.
StrPtr &FmtRevSpec(int rev);
// Archive revision text of a revision: "1." and the number.
void MakeLbrRev(StrBuf &target, int rev);
// Limits: the number when positive, "unlimited" for -1, "unset" otherwise.
StrPtr &DmvFmtGroupLimit(int v);
// Change status: "invalid" above 62, "submitted" with bit 0x01, else
// "pending".
StrPtr &FmtChangeStatus(int status);
// 32 upper-case hex digits of a 16-byte digest; 40 lower-case of a SHA-1.
StrPtr &DmvFmtDigest(const unsigned char *bytes);
StrPtr &DmvFmtSha1(const unsigned char *bytes);
// How a client computes the digest of a graph file of the type: "GitText"
// for 0, 0x20000 and 0x40000, "sha256" for 0x10001 (an LFS object),
// "GitBinary" for 0x10003, else "unknown".
const char *DmvDigestTypeName(int type);

// Older map lines wrote positional wildcards as "%1": every "%" followed by
// a digit becomes "%%" and the digit.
void DmvUpgradePositional(StrBuf &text);

// Old protection mode codes to levels: 1 7, 2 31, 3 255, 4 1, 5 39, 6 15,
// 7 3, any other 0.
void ProtectModeToLevel(int &code);
