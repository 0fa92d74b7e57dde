#include "schema/vocabfiletype.h"

#include <cstdio>
#include <cstring>

#include "schema/dmvwords.h"
#include "schema/vocabmsgs.h"
#include "support/tunables.h"

namespace {

struct TypeName {
    const char *name;
    int code;
};

// Parsing takes the first exact name, formatting the first name of a kind:
// the order matters.
const TypeName typeNames[] = {
    // clang-format off
    {"text", 0x00000000},     {"binary", 0x00010003},   {"symlink", 0x00040000},  {"unicode", 0x00080000},
    {"resource", 0x00050003}, {"apple", 0x000d0003},    {"utf8", 0x01040000},     {"utf16", 0x01080000},
    {"ltext", 0x00000001},    {"ctext", 0x00000003},    {"ktext", 0x00000020},    {"ttext", 0x00000002},
    {"xtext", 0x00020000},    {"cxtext", 0x00020003},   {"xltext", 0x00020001},   {"kxtext", 0x00020020},
    {"ubinary", 0x00010001},  {"tbinary", 0x00010002},  {"uxbinary", 0x00030001}, {"xbinary", 0x00030003},
    {"xunicode", 0x000a0000}, {"uresource", 0x00050001}, {"tempobj", 0x00110081}, {"xtempobj", 0x00130081},
    {"ctempobj", 0x00110083}, {"xutf8", 0x01060000},    {"xutf16", 0x010a0000},   {"auto", 0x01010005},
    {"", 0x01000005},
    // clang-format on
};

struct Modifier {
    char letter;
    int mask, value;
};

const Modifier modifiers[] = {
    {'C', 0x0f, 0x03},         {'D', 0x0f, 0x00},       {'F', 0x0f, 0x01}, {'T', 0x0f, 0x02},
    {'X', 0x0f, 0x08},         {'k', 0x30, 0x20},       {'k', 0x30, 0x10},   // the second "k" row only formats "ko"
    {'o', 0x30, 0x10},         {'l', 0x40, 0x40},       {'S', 0x80, 0x80}, {'m', 0x200000, 0x200000},
    {'w', 0x100000, 0x100000}, {'x', 0x20000, 0x20000},
};

const int revCounts[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 16, 32, 64, 128, 256, 512};

struct Forbidden {
    int mask, value, kept;
    const char *name;
};

const Forbidden forbidden[] = {
    // clang-format off
    {0x010f0000, 0x00060000, ~0x20000, "executable symlinks"},
    {0x010f0000, 0x00070000, ~0x20000, "executable resource forks"},
    {0x00000030, 0x00000030, ~0x10, "both +k and +ko"},
    {0x000c0020, 0x000c0020, ~0x20, "RCS keyed Macintosh file"},
    // clang-format on
};

int Kind(int code) { return code & DmvFileType::KindMask; }

}   // namespace

void DmvFileType::Parse(int &target, const StrPtr &text, Error *e) {
    const char *plus = (const char *)memchr(text.Text(), '+', (size_t)text.Length());
    StrRef base(text.Text(), plus ? (int)(plus - text.Text()) : text.Length());
    const TypeName *row = nullptr;
    for (const TypeName &t : typeNames)
        if (base == t.name) {
            row = &t;
            break;
        }
    if (!row) {
        VocabReport(e, MsgVocab::BadFileType, StrBuf(text));
        return;
    }
    int code = row->code;
    target = code;
    bool storage = false;
    for (const char *p = plus ? plus + 1 : text.End(); p < text.End(); ++p) {
        const Modifier *m = nullptr;
        for (const Modifier &x : modifiers)
            if (x.letter == *p) {
                m = &x;
                break;
            }
        if (!m) {
            VocabReport(e, MsgVocab::BadFileTypeMod, StrBuf(text));
            return;
        }
        if (m->mask == StorageMask) {
            if (storage) {
                VocabReport(e, MsgVocab::OneStorageMod, StrBuf(text));
                return;
            }
            storage = true;
        }
        if (m->letter == 'S') {
            const char *d = p + 1;
            int64_t n = 0;
            while (d < text.End() && *d >= '0' && *d <= '9') {
                if (n < 100000) n = n * 10 + (*d - '0');
                ++d;
            }
            int countCode = 0;
            if (n) {
                countCode = -1;
                for (int i = 0; i < 16; ++i)
                    if (revCounts[i] == n) countCode = i;
                if (countCode < 0) {
                    VocabReport(e, MsgVocab::BadVersionCount, StrBuf(p + 1, (int)(d - p - 1)));
                    return;
                }
            }
            code = (code & ~CountMask) | countCode << 8;
            p = d - 1;
        }
        code = (code & ~m->mask) | m->value;
        target = code;
    }
    for (const Forbidden &f : forbidden) {
        if ((code & f.mask) == f.value) {
            VocabReport(e, MsgVocab::DisallowedMod, f.name, StrBuf(text));
            return;
        }
    }
}

void DmvFileType::ParseNoAuto(int &target, const StrPtr &text, Error *e) {
    Parse(target, text, e);
    if (!e->Test() && Kind(target) == Automatic) VocabReport(e, MsgVocab::AutoType);
}

void DmvFileType::ParseFull(int &target, const StrPtr &text, Error *e) {
    Parse(target, text, e);
    if (e->Test()) return;
    if (Kind(target) == Partial) VocabReport(e, MsgVocab::PartialType);
    else if (Kind(target) == Automatic) VocabReport(e, MsgVocab::AutoType);
}

StrPtr &DmvFileType::Fmt(int code, bool full) {
    if (code == Unset) return DmvSlots::Wrap("unset");
    if (!(code & CountMask) && !full)
        for (const TypeName &t : typeNames)
            if (t.code == code) return DmvSlots::Wrap(t.name);
    const TypeName *base = nullptr;
    for (const TypeName &t : typeNames)
        if (Kind(t.code) == Kind(code)) {
            base = &t;
            break;
        }
    if (!base) return DmvSlots::Wrap("unset");

    // Longest text: "uresource+CkoolSmwx" and a count; well inside a slot.
    char *out = DmvSlots::Text();
    int n = (int)strlen(base->name);
    memcpy(out, base->name, (size_t)n);
    bool first = true;
    for (const Modifier &m : modifiers) {
        if ((code & m.mask) == (base->code & m.mask) || (code & m.mask) != m.value) continue;
        if (first) out[n++] = '+';
        first = false;
        out[n++] = m.letter;
        int count = StoredRevisions(code);
        if (m.letter == 'S' && count > 1) n += snprintf(out + n, (size_t)(DmvSlots::TextSize - n), "%d", count);
    }
    out[n] = 0;
    return DmvSlots::Wrap(out, n);
}

int DmvFileType::StoredRevisions(int code) { return revCounts[(code & CountMask) >> 8]; }

void DmvFileType::Merge(int &target, int newType, bool replace) {
    if (newType == Unset) return;
    if (target == Unset || Kind(newType) != Partial) {
        if (Kind(newType) == Automatic) newType = (newType & ~KindMask) | Partial;
        // An unset target has no count code of its own to keep.
        if (!replace && target != Unset && (target & CountMask))
            newType = (newType & ~(0x80 | CountMask)) | (target & (0x80 | CountMask));
        target = newType;
        return;
    }
    int t = target;
    if ((newType & StorageMask) != 5) t = (t & ~StorageMask) | (newType & StorageMask);
    t |= newType & 0x007200f0;
    if (newType & 0x80) t = (t & ~CountMask) | (newType & CountMask);
    for (const Forbidden &f : forbidden)
        if ((t & f.mask) == f.value) t &= f.kept;
    target = t;
}

int DmvFileType::Merge3(int base, int theirs, int yours) {
    if (base == Unset && theirs != yours) return Unset;
    static const int fields[] = {StorageMask, KindMask, CountMask};
    for (int f : fields) {
        int b = base & f, t = theirs & f, y = yours & f;
        if (t != y && b != t && b != y) return Unset;
    }
    return (theirs & yours) | (~base & (theirs | yours));
}

bool DmvFileType::SameKind(int a, int b) {
    int ka = Kind(a), kb = Kind(b);
    if (ka == kb) return true;
    auto textish = [](int k) { return k == 0 || k == 0x10000 || k == 0x80000; };
    return textish(ka) && textish(kb);
}

bool DmvFileType::DiffableAsRcs(int code) {
    if (!(code & 0x10000)) return true;
    return Tunables::Get(TN_DIFF_BINARY_RCS) && (code & StorageMask) == 0;
}

StrPtr &DmvFileType::ClientCode(int code, int clientOpts, bool first, bool second) {
    int c = code;
    int lineEnd = clientOpts & 0x710;
    auto setKind = [&](int k) { c = (c & ~KindMask) | k; };
    if (lineEnd == 0x10 && Kind(c) == 0) setKind(0x90000);
    if (first && Kind(c) == 0x10000) setKind(0x90000);
    if (!first && second && (c & 0x010d000f) == 0x10000) setKind(0x90000);
    if (first && Kind(c) == 0xd0000) setKind(0xc0000);

    char *out = DmvSlots::Text();
    int nibble = (c >> 16) & 0xf;
    out[0] = (c & 0x1000000) ? (char)('G' + nibble) : "0123456789ABCDEF"[nibble];
    out[1] = lineEnd == 0x10 ? '1' : lineEnd == 0x200 ? '2' : lineEnd == 0x300 ? '3' : lineEnd == 0x400 ? '4' : '0';
    out[2] = (c & 0x400000) ? '1' : '0';
    out[3] = 0;
    return DmvSlots::Wrap(out, 3);
}
