#include "schema/vocabnames.h"

#include <cstdio>
#include <cstring>

#include "schema/dmvwords.h"
#include "schema/vocabmsgs.h"
#include "support/strarray.h"
#include "support/strops.h"
#include "support/tunables.h"

// --- The validator ------------------------------------------------------------

void DmvValidateName(StrPtr &text, int opts, Error *e) {
    int len = text.Length();
    if (len > Tunables::Get(TN_DM_MAXKEY)) {
        VocabReport(e, MsgVocab::IdTooLong);
        return;
    }
    if (opts == VN_LENGTH_ONLY) return;

    char *p = text.Text();
    auto at = [&](int i) -> char { return i < len ? p[i] : 0; };
    auto fail = [&](const ErrorId &id) { VocabReport(e, id, StrBuf(text)); };

    if (!(opts & VN_ALLOW_DASH_NUMERIC) && at(0) == '-') return fail(MsgVocab::IdLeadingDash);

    bool digits = true;
    int i = 0;
    if (len == 0) {
        if (!(opts & VN_ALLOW_EMPTY)) {
            VocabReport(e, MsgVocab::IdEmpty);
            return;
        }
    } else {
        // A NUL ends the scan: it is the embedded-NUL test's, not a
        // non-printable byte.
        for (; i < len && p[i]; ++i) {
            unsigned char c = (unsigned char)p[i];
            if (c < '0' || c > '9') digits = false;
            if (c < 0x80) {
                if (c < 0x20 || c == 0x7f) return fail(MsgVocab::IdNonPrintable);
                if (c == ' ') {
                    if (opts & VN_BLANK_TO_UNDERSCORE) p[i] = '_';
                    continue;
                }
            }
            if (c == '@' || c == '#') {
                if (!(opts & VN_ALLOW_REVCHARS)) return fail(MsgVocab::IdRevChars);
                continue;
            }
            if (c == '/') {
                if (!(opts & VN_ALLOW_SLASH)) return fail(MsgVocab::IdSlashes);
                if (opts & VN_NO_PATH_CHECK) continue;
                char n1 = at(i + 1);
                if ((n1 == 0 || n1 == '/') && i > 0) VocabReport(e, MsgVocab::IdNullDir, StrBuf(text));
                if (n1 == '.') {
                    char n2 = at(i + 2);
                    if (n2 == 0 || n2 == '/' || (n2 == '.' && (at(i + 3) == 0 || at(i + 3) == '/')))
                        return fail(MsgVocab::IdRelative);
                }
                continue;
            }
            if (!(opts & VN_ALLOW_WILDCARDS) && (c == '*' || (c == '.' && at(i + 1) == '.' && at(i + 2) == '.')))
                return fail(MsgVocab::IdWildcards);
            if ((opts & VN_NO_PERCENT) && c == '%') return fail(MsgVocab::IdPercent);
            if ((opts & VN_NO_POSITIONAL) && c == '%' && at(i + 1) == '%') return fail(MsgVocab::IdWildcards);
            if ((opts & VN_NO_COMMA) && c == ',') return fail(MsgVocab::IdCommas);
        }
    }

    if (digits && !(opts & (VN_ALLOW_DASH_NUMERIC | VN_ALLOW_NUMERIC))) fail(MsgVocab::IdNumeric);
    if (!(opts & VN_NO_NUL_CHECK) && i < len) fail(MsgVocab::IdEmbeddedNul);
}

// --- Streams ------------------------------------------------------------------

void DmvSetStreamName(StrBuf &target, const StrPtr &text, Error *e) {
    if (!text.StartsWith("//", 2) || (text.Length() > 2 && text[2] == '/')) {
        VocabReport(e, MsgVocab::StreamBegin, StrBuf(text));
        return;
    }
    const char *slash = (const char *)memchr(text.Text() + 2, '/', (size_t)(text.Length() - 2));
    if (!slash || slash + 1 >= text.End()) {
        VocabReport(e, MsgVocab::StreamFormat, StrBuf(text));
        return;
    }
    target.Set(text);
    DmvValidateName(target, 0x0605, e);
}

bool DmvSetStreamNameRel(StrBuf &target, const StrPtr &text, const StrPtr &current, Error *e) {
    Error mine;
    DmvSetStreamName(target, text, &mine);
    if (!mine.Test()) return true;
    const char *slash =
        current.Length() > 2 ? (const char *)memchr(current.Text() + 2, '/', (size_t)(current.Length() - 2)) : nullptr;
    if (slash) {
        StrBuf full(current.Text(), (int)(slash - current.Text()));
        full << "/" << text;
        DmvSetStreamName(target, full, e);
        return !e->Test();
    }
    DmvSetStreamName(target, text, e);
    VocabReport(e, MsgVocab::StreamFullPath);
    return false;
}

void ParseStreamAtChange(DmvStreamAtChange &rec, const StrPtr &text, Error *e) {
    const char *a = (const char *)memchr(text.Text(), '@', (size_t)text.Length());
    if (!a) {
        rec.change = 0;
        DmvSetStreamName(rec.stream, text, e);
        return;
    }
    DmvSetStreamName(rec.stream, StrRef(text.Text(), (int)(a - text.Text())), e);
    if (e->Test()) return;
    DmvParseChange(rec.change, StrRef(a + 1, (int)(text.End() - a - 1)), e);
}

// --- Other names --------------------------------------------------------------

void DmvSetDepotName(StrBuf &target, const StrPtr &text, Error *e) {
    if (text == "..") {
        VocabReport(e, MsgVocab::IdRelative, StrBuf(text));
        return;
    }
    target.Set(text);
    DmvValidateName(target, 0x004d, e);
}

void DmvSetPathRev(StrBuf &target, const StrPtr &text, Error *e) {
    int n = text.Length();
    if (!((n > 0 && text[0] == '/') || (n > 1 && text[1] == '/'))) {
        VocabReport(e, MsgVocab::IdRelative, StrBuf(text));
        return;
    }
    int hash = -1;
    for (int i = 1; i < n; ++i) {
        if (text[i] == '@') {
            VocabReport(e, MsgVocab::IdRevChars, StrBuf(text));
            return;
        }
        if (text[i] == '#') {
            hash = i;
            break;
        }
    }
    int64_t rev = 0;
    bool ok = hash >= 0 && hash + 1 < n;
    for (int i = hash + 1; ok && i < n; ++i) {
        if (text[i] < '0' || text[i] > '9') ok = false;
        else if ((rev = rev * 10 + (text[i] - '0')) > INT32_MAX) ok = false;
    }
    if (!ok || rev == 0) {
        VocabReport(e, MsgVocab::InvalidRev, StrBuf(text));
        return;
    }
    target.Set(text);
    DmvValidateName(target, 0x0014, e);
}

void DmvSetFileNameNoWild(StrBuf &target, const StrPtr &name, Error *e) {
    if (strpbrk(StrBuf(name).Text(), "@#%*")) {
        VocabReport(e, MsgVocab::AddWildcards);
        VocabReport(e, MsgVocab::NameWildcards, StrBuf(name));
        return;
    }
    target.Set(name);
    DmvValidateName(target, VN_LENGTH_ONLY, e);
}

void DmvSetFileNameEncoded(StrBuf &target, const StrPtr &name, Error *e) {
    target.Clear();
    StrOps::WildToStr(name, target);
    DmvValidateName(target, VN_LENGTH_ONLY, e);
}

namespace {

int HexDigit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}   // namespace

void DmvSetEscapedFileName(StrBuf &target, const StrPtr &name, Error *e) {
    int n = name.Length();
    for (int i = 0; i < n; ++i) {
        if (name[i] != '%') continue;
        if (i + 1 < n && name[i + 1] == '%') {
            ++i;
            continue;
        }
        int hi = i + 1 < n ? HexDigit(name[i + 1]) : -1;
        int lo = i + 2 < n ? HexDigit(name[i + 2]) : -1;
        int c = hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
        if (c != '@' && c != '#' && c != '%' && c != '*') {
            VocabReport(e, MsgVocab::IllegalEscape);
            break;
        }
        i += 2;
    }
    target.Set(name);
    DmvValidateName(target, VN_LENGTH_ONLY, e);
}

void DmvSetViewEntry(StrBuf &path, const StrPtr &text, StrBuf &changeText, Error *e) {
    const char *a = (const char *)memchr(text.Text(), '@', (size_t)text.Length());
    path.Set(text.Text(), a ? (int)(a - text.Text()) : text.Length());
    DmvValidateName(path, 0x0064, e);
    if (e->Test() || !a) return;
    StrRef change(a + 1, (int)(text.End() - a - 1));
    bool numeric = change.Length() > 0;
    for (int i = 0; numeric && i < change.Length(); ++i) numeric = change[i] >= '0' && change[i] <= '9';
    changeText.Clear();
    if (numeric) {
        int c = 0;
        DmvParseChange(c, change, e);
        changeText.Set(DmvFmtChange(c));
    } else {
        StrOps::EncodeChars(change, changeText, "%/");
    }
}

void DmvSetRepoName(StrBuf &target, const StrPtr &text, Error *e) {
    StrBuf copy(text);
    if (!copy.EndsWith(".git")) copy.Append(".git");
    int n = copy.Length();
    if (!((n > 0 && copy[0] == '/') || (n > 1 && copy[1] == '/'))) {
        VocabReport(e, MsgVocab::RepoName, StrBuf(text));
        return;
    }
    int slashes = 0;
    for (int i = 0; i < n; ++i) {
        char c = copy.Text()[i];
        if (c == '/') ++slashes;
        if (c == '@' || c == '#' || c == '%' || c == '*') {
            VocabReport(e, MsgVocab::IdRevChars, StrBuf(text));
            VocabReport(e, MsgVocab::RepoName, StrBuf(text));
            return;
        }
    }
    if (slashes < 3 || copy.View().find(".git/") != std::string_view::npos ||
        copy.View().find("/.git") != std::string_view::npos) {
        VocabReport(e, MsgVocab::RepoName, StrBuf(text));
        return;
    }
    target.Set(copy);
    DmvValidateName(target, VN_ALLOW_SLASH, e);
}

StrBuf StripGitSuffix(const StrPtr &text) {
    if (text.EndsWith(".git")) return StrBuf(text.Text(), text.Length() - 4);
    return StrBuf(text);
}

void SplitRepoPath(const StrPtr &repo, const StrPtr &path, StrArray &out) {
    StrBuf name = StripGitSuffix(repo);
    name.Extend('/');
    if (!path.StartsWith(name.Text(), name.Length())) return;
    const char *p = path.Text() + name.Length(), *end = path.End();
    while (p <= end) {
        const char *q = (const char *)memchr(p, '/', (size_t)(end - p));
        if (!q) q = end;
        out.Put(StrRef(p, (int)(q - p)));
        p = q + 1;
    }
}

void DmvSetSpecName(StrBuf &target, const StrPtr &text, Error *e) {
    target.Set(text);
    DmvValidateName(target, 0x0309, e);
}

// --- Client roots -------------------------------------------------------------

// --- Spec-kind letters --------------------------------------------------------

namespace {

struct SpecKind {
    char letter;
    const char *title, *name, *unload;
};

const SpecKind specKinds[] = {
    // clang-format off
    {'c', "Client", "client", "client"},   {'C', "Client", "client", "unloaded client"},
    {'l', "Label", "label", "label"},      {'L', "Label", "label", "unloaded label"},
    {'s', "Stream", "stream", "stream"},   {'S', "Stream", "stream", "unloaded stream"},
    {'b', "Branch", "branch", "branch"},   {'d', "Depot", "depot", "depot"},
    {'t', "Typemap", "typemap", "typemap"},
    // clang-format on
};

const SpecKind *FindKind(char k) {
    for (const SpecKind &s : specKinds)
        if (s.letter == k) return &s;
    return nullptr;
}

}   // namespace

const char *SpecTypeTitle(char k) {
    const SpecKind *s = FindKind(k);
    return s ? s->title : "";
}
const char *SpecTypeName(char k) {
    const SpecKind *s = FindKind(k);
    return s ? s->name : "";
}
const char *SpecTypeNameUnload(char k) {
    const SpecKind *s = FindKind(k);
    return s ? s->unload : "";
}
bool IsUnloadedKind(char k) { return k == 'C' || k == 'L' || k == 'S'; }

bool SpecTypeMatch(char kind, char c) {
    if (kind == c) return true;
    auto lower = [](char x) { return x == 'C' ? 'c' : x == 'L' ? 'l' : x == 'S' ? 's' : x; };
    char a = lower(kind), b = lower(c);
    return a == b && (a == 'c' || a == 'l' || a == 's');
}

// --- Depot paths --------------------------------------------------------------

namespace {

// The first component after "//": [begin, end) and whether a "/" ends it.
bool FirstComponent(const StrPtr &path, const char *&b, const char *&end) {
    if (!IsDepotSyntax(path)) return false;
    b = path.Text() + 2;
    end = (const char *)memchr(b, '/', (size_t)(path.End() - b));
    return end != nullptr;
}

}   // namespace

bool IsDepotSyntax(const StrPtr &t) { return t.Length() >= 2 && t[0] == '/' && t[1] == '/'; }

bool GetDepotName(const StrPtr &path, StrBuf &name) {
    const char *b, *end;
    if (!FirstComponent(path, b, end)) return false;
    name.Set(b, (int)(end - b));
    return true;
}

void MakeDepotPath(StrBuf &out, const StrPtr &name) {
    out.Set("//");
    out << name;
}

void MakeDepotWild(StrBuf &out, const StrPtr &name) {
    MakeDepotPath(out, name);
    out << "/...";
}

void MakeDepotWildNumber(StrBuf &out, int number) {
    out.Set("//");
    out << number << "/...";
}

namespace {

// The depot component (to the next "/" or the end).
StrRef DepotPart(const StrPtr &path) {
    if (!IsDepotSyntax(path)) return StrRef();
    const char *b = path.Text() + 2;
    const char *end = (const char *)memchr(b, '/', (size_t)(path.End() - b));
    return StrRef(b, (int)((end ? end : path.End()) - b));
}

}   // namespace

bool DepotNameIsNumeric(const StrPtr &path) {
    StrRef d = DepotPart(path);
    for (int i = 0; i < d.Length(); ++i)
        if (d[i] < '0' || d[i] > '9') return false;
    return true;
}

int DepotNameNumber(const StrPtr &path) {
    // Read as Atoi does; a component past 32 bits is no change number
    // (Atoi would wrap it into a small one).
    StrBuf d(DepotPart(path));
    const char *p = d.Text();
    while (*p == ' ' || *p == '\t') ++p;
    bool neg = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    int64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        if ((v = v * 10 + (*p - '0')) > INT32_MAX) return 0;
    return (int)(neg ? -v : v);
}

StrPtr &FmtShelfSpec(const StrPtr &path) {
    char *t = DmvSlots::Text();
    int n = snprintf(t, DmvSlots::TextSize, "@=%d", DepotNameNumber(path));
    return DmvSlots::Wrap(t, n);
}

int ShelfChangeOfPath(const StrPtr &path) {
    const char *b, *end;
    if (!FirstComponent(path, b, end) || end == b) return 0;
    int64_t v = 0;
    for (const char *p = b; p < end; ++p) {
        if (*p < '0' || *p > '9') return 0;
        if ((v = v * 10 + (*p - '0')) > INT32_MAX) return 0;
    }
    return (int)v;
}

StrRef TextBeforeAt(const StrPtr &text) {
    const char *a = (const char *)memchr(text.Text(), '@', (size_t)text.Length());
    return StrRef(text.Text(), a ? (int)(a - text.Text()) : text.Length());
}

bool SameDepotName(const StrPtr &a, const StrPtr &b) {
    StrBuf x, y;
    return GetDepotName(a, x) && GetDepotName(b, y) && x == y;
}
