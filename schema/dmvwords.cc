/*
 * Turns the coded integers and digests of columns into text, and option or type texts back into
 * integers, mostly by way of tables that end in a null word. Parsing splits a text into parts,
 * looks each one up and folds its mask and bits into one value; formatting walks the same kind of
 * table the other way. Formatters that return a StrPtr reference hand out rotating per-thread
 * slots, so a caller has to use a result before later calls reuse its slot. The FmtVar methods
 * read a raw column value and store its text in a dictionary.
 */
#include "schema/dmvwords.h"

#include <cstdio>
#include <cstring>

#include "schema/dmvtypes.h"
#include "support/strdict.h"

// --- Word tables -------------------------------------------------------------

int DmvLookupWord(const StrPtr &text, const char *const *words, const char *type, Error *e) {
    for (int i = 0; words[i]; ++i)
        if (text == words[i]) return i;
    e->Set(MsgSchema::InvalidWord) << type << text;
    // 0 is also the index of the first word, so only the error tells a failed lookup from a match
    // there.
    return 0;
}

namespace {

constexpr int MaxWords = 10;

// Splits an option text into at most ten words.
int SplitWords(const StrPtr &text, StrBuf *words) {
    const char *p = text.Text(), *end = text.End();
    int n = 0;
    // Reading stops after the tenth word, and whatever follows stays unread.
    while (n < MaxWords) {
        while (p < end && (*p == ' ' || *p == '\t')) ++p;
        if (p >= end) break;
        StrBuf &w = words[n++];
        // The word is counted before its characters are read, so a lone pair of quotes yields an
        // empty word.
        w.Clear();
        bool quoted = false;
        while (p < end) {
            char c = *p;
            if (c == '"') {
                if (quoted && p + 1 < end && p[1] == '"') {
                    w.Extend('"');
                    p += 2;
                    continue;
                }
                // A quote may open or close inside a word: a" "b gives the single word a b.
                quoted = !quoted;
                ++p;
                continue;
            }
            if (!quoted && (c == ' ' || c == '\t')) break;
            w.Extend(c);
            ++p;
        }
    }
    return n;
}

const DmvOption *FindOption(const DmvOption *table, const StrPtr &w) {
    for (const DmvOption *o = table; o->word; ++o)
        if (w == o->word) return o;
    return nullptr;
}

}   // namespace

int DmvParseOptions(const StrPtr &text, const DmvOption *table, const char *field, Error *e) {
    StrBuf words[MaxWords];
    int n = SplitWords(text, words);
    int value = 0;
    for (int i = n - 1; i >= 0; --i) {
        const DmvOption *o = FindOption(table, words[i]);
        if (!o) {
            e->Set(MsgSchema::InvalidOption) << words[i] << field;
            return value;
        }
        // Clearing the mask first lets a word further left override one further right: with x as
        // mask 1 bits 1 and nox as mask 1 bits 0, the text x nox goes to 0 and then to 1.
        value = (value & ~o->mask) | o->bits;
    }
    return value;
}

void DmvFmtOptions(StrBuf &out, const DmvOption *table, int value) {
    out.Clear();
    for (const DmvOption *o = table; o->word; ++o) {
        if ((value & o->mask) != o->bits) continue;
        if (out.Length()) out.Extend(' ');
        out.Append(o->word);
    }
}

int DmvParseTypeMods(const StrPtr &text, const DmvTypeWord *types, const DmvOption *mods, const char *field, Error *e) {
    StrRef parts[MaxWords];
    int n = 0;
    const char *p = text.Text(), *end = text.End();
    // The end itself is a legal start, so a text that ends in + makes one last empty pass, after
    // which p lies beyond the end and the loop stops.
    while (p <= end && n < MaxWords) {
        const char *q = (const char *)memchr(p, '+', (size_t)(end - p));
        if (!q) q = end;
        if (q > p) parts[n++].Set(p, (int)(q - p));
        p = q + 1;
    }
    if (!n) {
        e->Set(MsgSchema::InvalidWord) << field << text;
        return 0;
    }
    const DmvTypeWord *t = types;
    for (; t->word; ++t)
        if (parts[0] == t->word) break;
    if (!t->word) {
        StrBuf part(parts[0]);
        e->Set(MsgSchema::InvalidWord) << field << part;
        return 0;
    }
    int value = t->value;
    // Modifiers run left to right, so the last of two contradicting words wins here, unlike in
    // DmvParseOptions.
    for (int i = 1; i < n; ++i) {
        const DmvOption *o = FindOption(mods, parts[i]);
        if (!o) {
            StrBuf part(parts[i]);
            e->Set(MsgSchema::InvalidOption) << part << field;
            return value;
        }
        value = (value & ~o->mask) | o->bits;
    }
    return value;
}

void DmvFmtTypeMods(StrBuf &out, const DmvTypeWord *types, int typeMask, const DmvOption *mods, int value) {
    out.Clear();
    for (const DmvTypeWord *t = types; t->word; ++t)
        if (t->value == (value & typeMask)) {
            out.Append(t->word);
            break;
        }
    for (const DmvOption *o = mods; o->word; ++o)
        if ((value & o->mask) == o->bits) out << "+" << o->word;
}

// --- Slots -------------------------------------------------------------------

namespace {

struct Slots {
    char text[DmvSlots::TextSlots][DmvSlots::TextSize];
    StrRef ptr[DmvSlots::PtrSlots];
    char number[DmvSlots::NumberSlots][DmvSlots::NumberSize];
    StrRef numberPtr[DmvSlots::NumberSlots];
    StrBuf serviceList;
    StrBuf shortDesc;
    int nText = 0, nPtr = 0, nNumber = 0;
};

// One set of slots per thread, created at that thread's first use, so formatters on different
// threads cannot overwrite each other's results.
Slots &Mine() {
    static thread_local Slots s;
    return s;
}

}   // namespace

char *DmvSlots::Text() {
    Slots &s = Mine();
    // The index moves before the slot is used: from the initial 0 the first call hands out slot 1,
    // the sixth slot 0 and the seventh slot 1 again.
    s.nText = (s.nText + 1) % TextSlots;
    return s.text[s.nText];
}

StrPtr &DmvSlots::Wrap(const char *text, int len) {
    Slots &s = Mine();
    s.nPtr = (s.nPtr + 1) % PtrSlots;
    s.ptr[s.nPtr].Set(text, len);
    return s.ptr[s.nPtr];
}

StrPtr &DmvSlots::Wrap(const char *text) { return Wrap(text, (int)strlen(text)); }

StrPtr &DmvSlots::Number(int64_t v) {
    Slots &s = Mine();
    s.nNumber = (s.nNumber + 1) % NumberSlots;
    char *end = s.number[s.nNumber] + NumberSize - 1;
    *end = 0;
    // The digits end right before the terminator, so p marks their start and end - p their length,
    // 2 for 42.
    char *p = StrPtr::Itoa64(v, end);
    s.numberPtr[s.nNumber].Set(p, (int)(end - p));
    return s.numberPtr[s.nNumber];
}

StrBuf &DmvSlots::ServiceList() { return Mine().serviceList; }
StrBuf &DmvSlots::ShortDesc() { return Mine().shortDesc; }

// --- Value texts -------------------------------------------------------------

StrPtr &DmvFmtChange(int change) {
    if (change == 0) return DmvSlots::Wrap("default");
    if (change == -2) return DmvSlots::Wrap("now");
    return DmvSlots::Number(change);
}

void DmvParseChange(int &target, const StrPtr &text, Error *e) {
    if (text == "default") {
        target = 0;
        return;
    }
    int64_t v = 0;
    // An empty text skips this loop and fails the last check with 0 stored.
    for (int i = 0; i < text.Length(); ++i) {
        // The sum grows only for a digit and is tested at once, so 2147483647 passes, 2147483648
        // is refused and 64 bits cannot overflow.
        unsigned char c = text[i];
        // Past 32 bits is refused like a non-digit (the last digit too).
        if (c < '0' || c > '9' || (v = v * 10 + (c - '0')) > INT32_MAX) {
            StrBuf t(text);
            e->Set(MsgSchema::InvalidChange) << t;
            return;
        }
    }
    target = (int)v;
    if (target <= 0) {
        StrBuf t(text);
        e->Set(MsgSchema::InvalidChange) << t;
    }
}

StrPtr &FmtRevSpec(int rev) {
    if (rev == 0) return DmvSlots::Wrap("#none");
    char *t = DmvSlots::Text();
    int n = snprintf(t, DmvSlots::TextSize, "#%d", rev);
    return DmvSlots::Wrap(t, n);
}

void MakeLbrRev(StrBuf &target, int rev) {
    target.Set("1.");
    target << rev;
}

StrPtr &DmvFmtGroupLimit(int v) {
    if (v > 0) return DmvSlots::Number(v);
    return DmvSlots::Wrap(v == -1 ? "unlimited" : "unset");
}

StrPtr &FmtChangeStatus(int status) {
    // This test comes first, so 63 is invalid although its low bit is set.
    if (status > 62) return DmvSlots::Wrap("invalid");
    return DmvSlots::Wrap(status & 1 ? "submitted" : "pending");
}

namespace {

StrPtr &Hex(const unsigned char *b, int n, const char *digits) {
    char *t = DmvSlots::Text();
    for (int i = 0; i < n; ++i) {
        t[2 * i] = digits[b[i] >> 4];
        t[2 * i + 1] = digits[b[i] & 15];
    }
    // A 20-byte digest takes 41 bytes with its terminator, which fits a text slot.
    t[2 * n] = 0;
    return DmvSlots::Wrap(t, 2 * n);
}

}   // namespace

StrPtr &DmvFmtDigest(const unsigned char *b) { return Hex(b, 16, "0123456789ABCDEF"); }
StrPtr &DmvFmtSha1(const unsigned char *b) { return Hex(b, 20, "0123456789abcdef"); }

const char *DmvDigestTypeName(int type) {
    switch (type) {
    case 0:
    case 0x20000:
    case 0x40000: return "GitText";
    case 0x10001: return "sha256";
    case 0x10003: return "GitBinary";
    default: return "unknown";
    }
}

void DmvUpgradePositional(StrBuf &text) {
    const char *p = text.Text();
    int n = text.Length();
    bool any = false;
    // This first scan lets a text without such a wildcard return untouched.
    for (int i = 0; i + 1 < n; ++i)
        if (p[i] == '%' && p[i + 1] >= '0' && p[i + 1] <= '9') {
            any = true;
            break;
        }
    if (!any) return;
    StrBuf out;
    for (int i = 0; i < n; ++i) {
        out.Extend(p[i]);
        // %1 becomes %%1, and a second run would make that %%%1, so a text must pass through here
        // once.
        if (p[i] == '%' && i + 1 < n && p[i + 1] >= '0' && p[i + 1] <= '9') out.Extend('%');
    }
    text = out;
}

void ProtectModeToLevel(int &code) {
    // Entry 0 is a filler, since codes start at 1.
    static const int levels[] = {0, 7, 31, 255, 1, 39, 15, 3};
    code = code >= 1 && code <= 7 ? levels[code] : 0;
}

// --- Formatters of the domains whose texts are defined here -----------------

void DmvTypeChange::FmtVar(const void *v, StrDict &d, const StrPtr &name) const {
    d.SetVar(name, DmvFmtChange(*(const int32_t *)v));
}

void DmvTypeRev::FmtVar(const void *v, StrDict &d, const StrPtr &name) const {
    d.SetVar(name, FmtRevSpec(*(const int32_t *)v));
}

void DmvTypeGroupLimit::FmtVar(const void *v, StrDict &d, const StrPtr &name) const {
    d.SetVar(name, DmvFmtGroupLimit(*(const int32_t *)v));
}

void DmvTypeStatus::FmtVar(const void *v, StrDict &d, const StrPtr &name) const {
    // The status is read as one unsigned byte, so 255 stays 255 and prints as invalid.
    d.SetVar(name, FmtChangeStatus(*(const uint8_t *)v));
}

void DmvTypeDigest::FmtVar(const void *v, StrDict &d, const StrPtr &name) const {
    d.SetVar(name, DmvFmtDigest((const unsigned char *)v));
}

void DmvTypeSHA1::FmtVar(const void *v, StrDict &d, const StrPtr &name) const {
    d.SetVar(name, DmvFmtSha1((const unsigned char *)v));
}
