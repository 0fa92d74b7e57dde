#include "schema/graphvocab.h"

#include <cstring>

namespace {

const char *const kObjectTypes[] = {"commit", "tree", "tag", "NULL"};
const char *const kRefActions[] = {"create", "update", "force", "delete", nullptr};
const char *const kRefTypes[] = {"branch", "remote", "tag", "head", "have", "ref", nullptr};

StrPtr &Word(const char *const *table, int count, int v, const char *fallback) {
    return DmvSlots::Wrap(v >= 0 && v < count ? table[v] : fallback);
}

// The full text of a depot file type code, for messages: the first type
// name of the code's kind and "+" with every modifier letter in which the
// code differs from that name's code.
//
// Code layout: 0x0f storage form, 0x30 keyword expansion, 0x40 exclusive
// open, 0x80 limited stored revisions with the count code in 0xf00,
// 0x20000 executable, 0x100000 writable, 0x200000 modification time,
// 0x010d0000 kind; 0xffff as a whole is "unset".
void FmtFileTypeFull(StrBuf &out, int code) {
    struct Base {
        const char *name;
        int code;
    };
    // The first row of the type-name table for each kind.
    static const Base kBases[] = {
        {"text", 0x00000000},    {"binary", 0x00010003}, {"symlink", 0x00040000}, {"unicode", 0x00080000},
        {"resource", 0x00050003}, {"apple", 0x000d0003},  {"utf8", 0x01040000},    {"utf16", 0x01080000},
        {"auto", 0x01010005},    {"", 0x01000005},
    };
    struct Mod {
        char letter;
        int mask;
        int value;
    };
    static const Mod kMods[] = {
        {'C', 0x0f, 0x03},         {'D', 0x0f, 0x00},     {'F', 0x0f, 0x01},         {'T', 0x0f, 0x02},
        {'X', 0x0f, 0x08},         {'k', 0x30, 0x20},     {'k', 0x30, 0x10},         {'o', 0x30, 0x10},
        {'l', 0x40, 0x40},         {'S', 0x80, 0x80},     {'m', 0x200000, 0x200000}, {'w', 0x100000, 0x100000},
        {'x', 0x20000, 0x20000},
    };
    static const int kCounts[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 16, 32, 64, 128, 256, 512};

    out.Clear();
    const Base *base = nullptr;
    if (code != 0xffff)
        for (const Base &b : kBases)
            if ((b.code & 0x010d0000) == (code & 0x010d0000)) {
                base = &b;
                break;
            }
    if (!base) {
        out.Set("unset");
        return;
    }
    out.Set(base->name);
    bool first = true;
    for (const Mod &m : kMods) {
        if ((code & m.mask) == (base->code & m.mask) || (code & m.mask) != m.value) continue;
        if (first) out.Extend('+');
        first = false;
        out.Extend(m.letter);
        if (m.letter == 'S') {
            int count = kCounts[(code >> 8) & 0xf];
            if (count > 1) out.Append(count);
        }
    }
}

}  // namespace

StrPtr &DmvFmtObjectType(int type) { return Word(kObjectTypes, 4, type, "blob"); }

int ObjectTypeBit(int type) { return type >= 0 && type <= 3 ? 1 << type : 0; }

void DmvParseRefAction(int &target, const StrPtr &text, Error *e) {
    target = DmvLookupWord(text, kRefActions, "reference action", e);
}

StrPtr &DmvFmtRefAction(int action) { return Word(kRefActions, 4, action, "invalid"); }

void DmvParseRefType(int &target, const StrPtr &text, Error *e) {
    target = DmvLookupWord(text, kRefTypes, "reference type", e);
}

StrPtr &DmvFmtRefType(int type) { return Word(kRefTypes, 6, type, "invalid"); }

void RefTypeOfName(int &target, const StrPtr &name, Error *e) {
    if (name.StartsWith("refs/remotes/", 13)) target = RT_REMOTE;
    else if (name.StartsWith("refs/tags/", 10)) target = RT_TAG;
    else if (name.StartsWith("refs/heads/", 11)) target = RT_BRANCH;
    else if (name.StartsWith("refs/", 5)) target = RT_REF;
    else {
        e->Set(MsgGraphVocab::RefTypeUnrecognized) << name;
        e->Snap();
    }
}

void TreeModeParseOctal(int &target, const StrPtr &text) {
    // Unsigned so that an over-long text wraps instead of overflowing.
    uint32_t v = 0;
    for (int i = 0; i < text.Length(); ++i) v = v * 8 + (uint32_t)((int)(signed char)text.Text()[i] - '0');
    target = (int)v;
}

StrPtr &TreeModeFmtOctal(int mode) {
    char *slot = DmvSlots::Text();
    char digits[16];
    int n = 0;
    int64_t v = mode < 0 ? -(int64_t)mode : mode;
    do {
        digits[n++] = (char)('0' + (v & 7));
        v >>= 3;
    } while (v);
    int len = 0;
    if (mode < 0) slot[len++] = '-';
    while (n) slot[len++] = digits[--n];
    slot[len] = 0;
    return DmvSlots::Wrap(slot, len);
}

const char *TreeModeWord(int mode) {
    switch (mode) {
    case TM_TREE: return "tree";
    case TM_FILE: return "blob";
    case TM_EXEC: return "exec";
    case TM_LINK: return "link";
    case TM_MODULE: return "module";
    default: return "unknown";
    }
}

bool TreeModeIsTree(int mode) { return mode == TM_TREE; }
bool TreeModeIsModule(int mode) { return mode == TM_MODULE; }
bool TreeModeIsLink(int mode) { return mode == TM_LINK; }
bool TreeModeIsExec(int mode) { return mode == TM_EXEC; }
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
    StrBuf text;
    FmtFileTypeFull(text, fileType);
    e->Set(MsgGraphVocab::FileTypeUnsupported) << text;
    e->Snap();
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
    default:
        return "unknown";
    }
}
