#include "schema/vocabnumbers.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "schema/vocabmsgs.h"
#include "support/charset.h"
#include "support/datetime.h"
#include "support/strops.h"

namespace {

StrPtr &Composed(const char *fmt, int a, int b = 0) {
    char *t = DmvSlots::Text();
    int n = snprintf(t, DmvSlots::TextSize, fmt, a, b);
    return DmvSlots::Wrap(t, n);
}

bool AllDigits(const StrPtr &t) {
    for (int i = 0; i < t.Length(); ++i)
        if (t[i] < '0' || t[i] > '9') return false;
    return true;
}

}   // namespace

// --- Plain numbers ------------------------------------------------------------

StrPtr &DmvFmtInt(int32_t v) { return DmvSlots::Number(v); }

StrPtr &FmtZeroPad12(int64_t v) {
    char *t = DmvSlots::Text();
    int n = snprintf(t, DmvSlots::TextSize, "%012lld", (long long)v);
    return DmvSlots::Wrap(t, n);
}

void FmtJobName(StrBuf &target, const StrPtr &prefix, int number) {
    char num[24];
    snprintf(num, sizeof num, "%06d", number);
    target.Set(prefix);
    target.Append(num);
}

void ParseSeqNumber(int &target, const StrPtr &text, Error *e) {
    int64_t v = 0;
    bool ok = text.Length() <= 11 && AllDigits(text);
    for (int i = 0; ok && i < text.Length(); ++i) v = v * 10 + (text[i] - '0');
    if (!ok || v > INT32_MAX) {
        VocabReport(e, MsgVocab::InvalidSeq, StrBuf(text));
        return;
    }
    target = (int)v;
}

// --- Changes ------------------------------------------------------------------

StrPtr &FmtChangeTitle(int change) {
    if (change == 0) return DmvSlots::Wrap("Default change");
    return Composed("Change %d", change);
}

StrPtr &FmtChangeTitleLower(int change) {
    if (change == 0) return DmvSlots::Wrap("default change");
    return Composed("change %d", change);
}

namespace {
const char *const changeTypes[] = {"public", "restricted", nullptr};
const char *const statusWords[] = {"pending", "submitted", "shelved", "invalid", "restricted", nullptr};
}   // namespace

void DmvParseChangeType(int &target, const StrPtr &text, Error *e) {
    target = DmvLookupWord(text, changeTypes, "change type", e);
}

StrPtr &FmtChangeType(int v) { return DmvSlots::Wrap(v == 0 || v == 1 ? changeTypes[v] : "invalid"); }

StrPtr &FmtChangeStatusShelved(int s) {
    const char *w;
    if (s > 62 || (s & 0x01)) w = s > 62 || (s & 0x3a) ? "invalid" : "submitted";
    else if (s & 0x02) w = "shelved";
    else if (s & 0x38) w = "invalid";
    else if (s & 0x04) w = "restricted";
    else w = "pending";
    return DmvSlots::Wrap(w);
}

void DmvParseStatusOr(uint8_t &status, const StrPtr &text, Error *e) {
    status |= (uint8_t)DmvLookupWord(text, statusWords, "status", e);
}

// --- Revisions ----------------------------------------------------------------

void DmvParseRev(int &target, const StrPtr &text, Error *e) {
    if (text == "none") {
        target = 0;
        return;
    }
    int64_t v = 0;
    for (int i = 0; i < text.Length(); ++i) {
        unsigned char c = text[i];
        if (c < '0' || c > '9' || v * 10 + (c - '0') > INT32_MAX) {
            target = (int)v;
            VocabReport(e, MsgVocab::InvalidRev, StrBuf(text));
            return;
        }
        v = v * 10 + (c - '0');
    }
    target = (int)v;
}

StrPtr &DmvFmtRev(int rev) {
    if (rev == 0) return DmvSlots::Wrap("none");
    return DmvSlots::Number(rev);
}

StrPtr &FmtRevRangeSpec(int from, int to) {
    if (to == 0 || (int64_t)to == (int64_t)from + 1) return FmtRevSpec(to);
    char *t = DmvSlots::Text();
    int n = snprintf(t, DmvSlots::TextSize, "#%lld,#%d", (long long)from + 1, to);
    return DmvSlots::Wrap(t, n);
}

// --- Limits -------------------------------------------------------------------

void DmvParseGroupLimit(int &target, const StrPtr &text, Error *e) {
    if (text == "unset") {
        target = 0;
        return;
    }
    if (text == "unlimited") {
        target = -1;
        return;
    }
    // Read as Atoi does, but a number past 32 bits is refused (as an
    // unreadable one) instead of wrapping into a small positive limit.
    StrBuf t(text);
    const char *p = t.Text();
    while (*p == ' ' || *p == '\t') ++p;
    bool neg = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    int64_t v = 0;
    while (*p >= '0' && *p <= '9' && v <= INT32_MAX) v = v * 10 + (*p++ - '0');
    if (v > INT32_MAX) v = 0;
    target = (int)(neg ? -v : v);
    if (target < 1) VocabReport(e, MsgVocab::InvalidMax, t);
}

// --- Dates --------------------------------------------------------------------

void DmvDateNow(int &target) { target = (int)DateTime::Now(); }

namespace {

StrPtr &DateText(void (*fmt)(int64_t, char *), int t) {
    static_assert(DmvSlots::TextSize >= DateTime::DateTimeBufSize);
    char *s = DmvSlots::Text();
    fmt(t, s);
    return DmvSlots::Wrap(s);
}

}   // namespace

StrPtr &DmvFmtDate(int t) { return DateText(DateTime::Fmt, t); }
StrPtr &DmvFmtDateDay(int t) { return DateText(DateTime::FmtDay, t); }
StrPtr &FmtElapsed(int start, int end) {
    char *s = DmvSlots::Text();
    DateTime::FmtElapsed(start, end, s);
    return DmvSlots::Wrap(s);
}

void DmvParseDate(int &target, const StrPtr &text, Error *e) {
    int64_t t = DateTime::Parse(text, e);
    if (e->Test()) return;
    target = (int)t;
}

// --- Descriptions -------------------------------------------------------------

StrPtr &DmvShortenDesc(const StrPtr &text, int n) {
    StrBuf &out = DmvSlots::ShortDesc();
    out.Clear();
    if (n > 128) n = 128;
    const char *p = text.Text(), *end = text.End();
    bool utf8 = StrPtr::Unicode();
    std::unique_ptr<CharStep> step = CharStep::Create(p, end, utf8 ? CharSetApi::UTF_8 : CharSetApi::NOCONV);
    for (int chars = 0; chars < n - 1 && p < end && *p; ++chars) {
        if (utf8 && UTF8SeqLength((const unsigned char *)p, (const unsigned char *)end) < 0) break;
        const char *next = step->Next();
        char c = *p;
        if (next == p + 1 && (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'))
            out.Extend(' ');
        else out.Append(p, (int)(next - p));
        p = next;
    }
    // Without Unicode a character is a byte, but a UTF-8 character the
    // limit falls inside goes whole: half of one is no text at all.
    if (!utf8 && p < end && ((unsigned char)*p & 0xc0) == 0x80) {
        int back = 1;
        while (back <= 3 && back <= out.Length() && ((unsigned char)out[out.Length() - back] & 0xc0) == 0x80) ++back;
        const unsigned char *lead = (const unsigned char *)p - back;
        if (back <= out.Length() && UTF8SeqLength(lead, (const unsigned char *)end) > back)
            out.SetLength(out.Length() - back);
    }
    return out;
}

bool DescFits(const StrPtr &text, int n) { return n < text.Length() || text.CharLength() <= n; }

// --- MD5 digests --------------------------------------------------------------

void DmvDigest::Clear(unsigned char *d) { memset(d, 0, Size); }

bool DmvDigest::IsSet(const unsigned char *d) {
    for (int i = 0; i < Size; ++i)
        if (d[i]) return true;
    return false;
}

bool DmvDigest::Differs(const unsigned char *a, const unsigned char *b) { return memcmp(a, b, Size) != 0; }

void DmvDigest::FmtHex(const unsigned char *d, StrBuf &target) { StrOps::OtoX(d, Size, target); }

void DmvDigest::ParseHex(unsigned char *d, const StrPtr &text, Error *e) {
    if (text.Length() != 2 * Size) {
        VocabReport(e, MsgVocab::InvalidDigest, StrBuf(text));
        return;
    }
    StrOps::XtoO(text.Text(), d, Size);
}

// --- SHA-1 --------------------------------------------------------------------

void DmvSha1::Clear(unsigned char *d) { memset(d, 0, Size); }

bool DmvSha1::IsSet(const unsigned char *d) {
    for (int i = 0; i < Size; ++i)
        if (d[i]) return true;
    return false;
}

void DmvSha1::Copy(unsigned char *to, const unsigned char *from) { memmove(to, from, Size); }

int DmvSha1::Compare(const unsigned char *a, const unsigned char *b) {
    for (int i = 0; i < Size; ++i)
        if (a[i] != b[i]) return (int)a[i] - (int)b[i];
    return 0;
}

void DmvSha1::FmtHex(const unsigned char *d, StrBuf &target) { StrOps::OtoXLower(d, Size, target); }

void DmvSha1::ParseHex(unsigned char *d, const StrPtr &text, Error *e) {
    if (text.Length() != 2 * Size || !StrOps::IsHex(text)) {
        VocabReport(e, MsgVocab::InvalidDigest, StrBuf(text));
        return;
    }
    StrOps::XtoO(text.Text(), d, Size);
}

void DmvSha1::ParseHexPrefix(unsigned char *d, const StrPtr &text, Error *e) {
    if (text.Length() < 6 || text.Length() > 2 * Size || !StrOps::IsHex(text)) {
        VocabReport(e, MsgVocab::InvalidDigest, StrBuf(text));
        return;
    }
    Clear(d);
    StrOps::XtoO(text.Text(), d, text.Length() / 2);
}
