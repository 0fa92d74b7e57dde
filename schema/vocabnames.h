// Names and paths users give the server: the one name validator with its
// option bits, the setters that check the shape of particular names, the
// spec-kind letters and the depot path helpers.
#pragma once

#include "support/error.h"
#include "support/strbuf.h"

class StrArray;

// Option bits of DmvValidateName.
enum {
    VN_BLANK_TO_UNDERSCORE = 0x0001,   // blanks become "_"
    VN_ALLOW_EMPTY = 0x0002,
    VN_ALLOW_SLASH = 0x0004,          // with the path checks below
    VN_NO_PATH_CHECK = 0x0008,        // no null-directory / relative checks
    VN_ALLOW_REVCHARS = 0x0010,       // "@" and "#"
    VN_ALLOW_WILDCARDS = 0x0020,      // "*" and "..."
    VN_ALLOW_DASH_NUMERIC = 0x0040,   // leading "-" and all digits
    VN_LENGTH_ONLY = 0x0080,          // as the whole word: length only
    VN_NO_POSITIONAL = 0x0100,        // "%%" refused
    VN_NO_COMMA = 0x0200,
    VN_NO_PERCENT = 0x0400,
    VN_ALLOW_NUMERIC = 0x0800,
    VN_NO_NUL_CHECK = 0x1000,
    // Depot and client file names a command creates: no ".", ".." or
    // empty component, no wildcard, revision or control characters.
    VN_FILE_NAME = VN_ALLOW_EMPTY | VN_ALLOW_SLASH | VN_ALLOW_DASH_NUMERIC,   // 70
};

// Validates a name in place (blanks may be rewritten). Every fault but the
// null directory ends the check; the null directory adds its message and
// the scan goes on. A NUL inside the counted length ends the scan and is
// reported last (unless VN_NO_NUL_CHECK).
void DmvValidateName(StrPtr &text, int opts, Error *e);

// "//depot/name" checked for shape, copied and validated (0x0605).
void DmvSetStreamName(StrBuf &target, const StrPtr &text, Error *e);
// As DmvSetStreamName; a name that is no full stream path is taken under
// the depot of the current stream. True when the target holds a valid name.
bool DmvSetStreamNameRel(StrBuf &target, const StrPtr &text, const StrPtr &current, Error *e);

struct DmvStreamAtChange {
    StrBuf stream;
    int change = 0;
};
// "stream[@change]".
void ParseStreamAtChange(DmvStreamAtChange &rec, const StrPtr &text, Error *e);

// Depot names (0x004d; ".." refused).
void DmvSetDepotName(StrBuf &target, const StrPtr &text, Error *e);
// "//path#N" with N a positive number (0x0014).
void DmvSetPathRev(StrBuf &target, const StrPtr &text, Error *e);
// File names without "@", "#", "%", "*" (length checked only).
void DmvSetFileNameNoWild(StrBuf &target, const StrPtr &name, Error *e);
// The name with "@", "#", "%", "*" written as %40 %23 %25 %2A, length checked.
void DmvSetFileNameEncoded(StrBuf &target, const StrPtr &name, Error *e);
// File names whose "%" escapes may only stand for "@", "#", "%", "*"; the
// target is written in any case.
void DmvSetEscapedFileName(StrBuf &target, const StrPtr &name, Error *e);
// "path[@change]" of a label view or a client change view; the change part
// goes to changeText (a number as its formatted form, else with "%" and
// "/" escaped as %25 and %2F).
void DmvSetViewEntry(StrBuf &path, const StrPtr &text, StrBuf &changeText, Error *e);
// Repository names "//depot/repo/name", stored with ".git" appended.
void DmvSetRepoName(StrBuf &target, const StrPtr &text, Error *e);
// The name without one trailing ".git".
StrBuf StripGitSuffix(const StrPtr &text);
// Appends each "/"-separated component of the part of path after the
// repository name (without ".git") and "/", when path begins with it.
void SplitRepoPath(const StrPtr &repo, const StrPtr &path, StrArray &out);
// Server ids and similar names (0x0309).
void DmvSetSpecName(StrBuf &target, const StrPtr &text, Error *e);

// --- Spec-kind letters --------------------------------------------------------

// "Client", "Label", ... ; empty for letters of no kind.
const char *SpecTypeTitle(char kind);
// "client", "label", ...
const char *SpecTypeName(char kind);
// As SpecTypeName, with "unloaded " for C, L and S (the "domaintype" text).
const char *SpecTypeNameUnload(char kind);
bool IsUnloadedKind(char kind);
// Equal, ignoring case for c, l and s.
bool SpecTypeMatch(char kind, char c);

// --- Depot paths ("//depot/rest") ---------------------------------------------

bool IsDepotSyntax(const StrPtr &text);
// The first component after "//"; false when no second "/" follows.
bool GetDepotName(const StrPtr &path, StrBuf &name);
void MakeDepotPath(StrBuf &out, const StrPtr &name);
void MakeDepotWild(StrBuf &out, const StrPtr &name);
void MakeDepotWildNumber(StrBuf &out, int number);
// The first component after "//" is empty or all digits.
bool DepotNameIsNumeric(const StrPtr &path);
int DepotNameNumber(const StrPtr &path);
// "@=" and the number of the depot component.
StrPtr &FmtShelfSpec(const StrPtr &path);
// N of "//N/rest" when N is a positive decimal number, else 0.
int ShelfChangeOfPath(const StrPtr &path);
// The text before its first "@".
StrRef TextBeforeAt(const StrPtr &text);
// Both have a depot component and the components are equal.
bool SameDepotName(const StrPtr &a, const StrPtr &b);
