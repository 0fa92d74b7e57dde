/*
 * Translates the small integer codes of graph depots to words and back, and derives codes from
 * reference names and server file types. Word formatters index fixed tables behind a range check,
 * while the reference parsers hand the same tables to DmvLookupWord. Tree modes are read from
 * octal text and written back through a per-thread slot.
 */
#include "schema/graphvocab.h"

#include <cstring>

#include "schema/vocabfiletype.h"

namespace {

// The last entry is the text NULL and not a null pointer, so this table has no end mark and must
// not be given to DmvLookupWord.
const char *const kObjectTypes[] = {"commit", "tree", "tag", "NULL"};
const char *const kRefActions[] = {"create", "update", "force", "delete", nullptr};
const char *const kRefTypes[] = {"branch", "remote", "tag", "head", "have", "ref", nullptr};

StrPtr &Word(const char *const *table, int count, int v, const char *fallback) {
    return DmvSlots::Wrap(v >= 0 && v < count ? table[v] : fallback);
}

}   // namespace

StrPtr &DmvFmtObjectType(int type) { return Word(kObjectTypes, 4, type, "blob"); }

void DmvParseRefAction(int &target, const StrPtr &text, Error *e) {
    target = DmvLookupWord(text, kRefActions, "reference action", e);
}

StrPtr &DmvFmtRefAction(int action) { return Word(kRefActions, 4, action, "invalid"); }

void DmvParseRefType(int &target, const StrPtr &text, Error *e) {
    target = DmvLookupWord(text, kRefTypes, "reference type", e);
}

StrPtr &DmvFmtRefType(int type) { return Word(kRefTypes, 6, type, "invalid"); }

void RefTypeOfName(int &target, const StrPtr &name, Error *e) {
    // The longer prefixes must be tested before plain refs/, which would match them too.
    if (name.StartsWith("refs/remotes/", 13)) target = RT_REMOTE;
    else if (name.StartsWith("refs/tags/", 10)) target = RT_TAG;
    else if (name.StartsWith("refs/heads/", 11)) target = RT_BRANCH;
    else if (name.StartsWith("refs/", 5)) target = RT_REF;
    else { e->Set(MsgGraphVocab::RefTypeUnrecognized) << name; }
}

void TreeModeParseOctal(int &target, const StrPtr &text) {
    // Unsigned so that an over-long text wraps instead of overflowing.
    uint32_t v = 0;
    // Each step moves the value up by one octal digit, so 100644 ends as 33188.
    for (int i = 0; i < text.Length(); ++i) v = v * 8 + (uint32_t)((int)(signed char)text.Text()[i] - '0');
    target = (int)v;
}

StrPtr &TreeModeFmtOctal(int mode) {
    char *slot = DmvSlots::Text();
    char digits[16];
    int n = 0;
    // Widening to 64 bits first keeps the negation of the lowest 32-bit value in range.
    int64_t v = mode < 0 ? -(int64_t)mode : mode;
    do {
        // Digits come out lowest first, so they are collected here and copied in reverse below.
        digits[n++] = (char)('0' + (v & 7));
        v >>= 3;
    } while (v);
    int len = 0;
    if (mode < 0) slot[len++] = '-';
    while (n) slot[len++] = digits[--n];
    slot[len] = 0;
    return DmvSlots::Wrap(slot, len);
}

bool TreeModeIsTree(int mode) { return mode == TM_TREE; }
bool TreeModeIsModule(int mode) { return mode == TM_MODULE; }
bool TreeModeIsFile(int mode) { return mode != TM_TREE && mode != TM_MODULE; }

void TreeModeOfFileType(int &target, int fileType, Error *e) {
    switch (fileType) {
    case 0x00000000:   // text
    case 0x00010001:   // ubinary
    case 0x00010003:   // binary
        target = TM_FILE;
        return;
    case 0x00020000:   // xtext
    case 0x00030001:   // uxbinary
    case 0x00030003:   // xbinary
        target = TM_EXEC;
        return;
    case 0x00040000:   // symlink
        target = TM_LINK;
        return;
    }
    e->Set(MsgGraphVocab::FileTypeUnsupported) << DmvFileType::Fmt(fileType, true);
}

const char *GitKindOfFileType(int fileType) {
    switch (fileType) {
    case 0x00000000:   // text
    case 0x00020000:   // xtext
    case 0x00040000:   // symlink
        return "GitText";
    case 0x00010003:   // binary
        return "GitBinary";
    case 0x00010001:   // ubinary
        return "sha256";
    default: return "unknown";
    }
}
