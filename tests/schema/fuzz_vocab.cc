// Fuzz target: the column vocabularies' parsers on any text, with the
// round trips that must hold: a file type or a service list that parses
// prints as a text that parses back to the same code; a have row's depot
// path comes back from its stored form; natural order is antisymmetric; and
// the other word tables, numbers and escapes read back what they print.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "schema/converters.h"
#include "schema/dbvtypes.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "schema/vocaboptions.h"
#include "schema/vocabserver.h"
#include "schema/vocabusers.h"

namespace {

void Check(bool ok) {
    if (!ok) abort();
}

void FileTypeRoundTrip(const StrPtr &text) {
    int code = 0;
    Error e;
    DmvFileType::Parse(code, text, &e);
    if (e.Test()) return;
    for (bool full : {false, true}) {
        StrBuf shown(DmvFileType::Fmt(code, full));
        int again = 0;
        Error e2;
        DmvFileType::Parse(again, shown, &e2);
        Check(!e2.Test() && again == code);
    }
}

// Merging a parsed type into a parsed type drops forbidden bits silently:
// the result prints as a type that parses (no forbidden combination left).
void FileTypeMerge(const StrPtr &a, const StrPtr &b) {
    int target = 0, next = 0;
    Error e;
    DmvFileType::Parse(target, a, &e);
    DmvFileType::Parse(next, b, &e);
    if (e.Test()) return;
    for (bool replace : {false, true}) {
        int r = target;
        DmvFileType::Merge(r, next, replace);
        StrBuf shown(DmvFileType::Fmt(r, true));
        int again = 0;
        Error e2;
        DmvFileType::Parse(again, shown, &e2);
        Check(!e2.Test() && again == r);
    }
}

void ServicesRoundTrip(const StrPtr &text) {
    int64_t mask = 0;
    Error e;
    DmvParseServerServices(mask, text, &e);
    if (e.Test()) return;
    StrBuf shown(DmvFmtServerServices(mask));
    int64_t again = 0;
    Error e2;
    DmvParseServerServices(again, shown, &e2);
    Check(!e2.Test() && again == mask);
}

// A parse that succeeds, formatted and parsed again, gives the same value.
template <class F, class P>
void NumberRoundTrip(P parse, F fmt, const StrPtr &text) {
    int v = 0;
    Error e;
    parse(v, text, &e);
    if (e.Test()) return;
    StrBuf shown(fmt(v));
    int again = 0;
    Error e2;
    parse(again, shown, &e2);
    Check(!e2.Test() && again == v);
}

void OtherRoundTrips(const StrPtr &text) {
    NumberRoundTrip(DmvParseChange, DmvFmtChange, text);
    NumberRoundTrip(DmvParseRev, DmvFmtRev, text);
    NumberRoundTrip(DmvParseUserAuth, DmvFmtUserAuth, text);
    NumberRoundTrip(DmvParseTrigger, DmvFmtTrigger, text);
    NumberRoundTrip(DmvParsePerm, FmtProtectLevel, text);
    NumberRoundTrip(DmvParseGroupLimit, DmvFmtGroupLimit, text);

    // Client Options: what parses prints (line-end words aside) as words that
    // parse to the same option bits.
    int opts = 0;
    Error e;
    DmvParseDomainOptions(opts, 'c', text, &e);
    if (!e.Test()) {
        StrBuf shown;
        DmvFmtDomainOptions(shown, opts, 'c');
        int again = 0;
        DmvParseDomainOptions(again, 'c', shown, &e);
        Check(!e.Test() && (again & ~0x710) == (opts & ~0x710));
    }
    e.Clear();

    // Minimum client releases: the level found reads back as itself.
    StrBuf level;
    ParseMinClientRelease(level, text, 0, &e);
    if (!e.Test()) {
        StrBuf again;
        ParseMinClientRelease(again, level, 0, &e);
        Check(!e.Test() && again == level);
    }
    e.Clear();

    // SHA-1 texts: 40 hex digits read back as the same (lower-case) text.
    unsigned char sha[20];
    DmvSha1::ParseHex(sha, text, &e);
    if (!e.Test()) {
        StrBuf hex;
        DmvSha1::FmtHex(sha, hex);
        StrBuf lower(text);
        for (int i = 0; i < lower.Length(); ++i)
            if (lower.Text()[i] >= 'A' && lower.Text()[i] <= 'F') lower.Text()[i] += 'a' - 'A';
        Check(hex == lower);
    }
    e.Clear();

    // A view entry's change text decodes back to what was given.
    StrBuf path, change, decoded;
    DmvSetViewEntry(path, text, change, &e);
    const char *at = (const char *)memchr(text.Text(), '@', (size_t)text.Length());
    bool digits = at && at + 1 < text.End();
    for (const char *p = at ? at + 1 : nullptr; digits && p < text.End(); ++p) digits = *p >= '0' && *p <= '9';
    if (!e.Test() && at && !digits) {
        DmvDecodeChangeText(change, decoded);
        Check(decoded == StrRef(at + 1, (int)(text.End() - at - 1)));
    }
    e.Clear();
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    StrBuf text((const char *)data, (int)size);
    FileTypeRoundTrip(text);
    ServicesRoundTrip(text);
    OtherRoundTrips(text);

    // Parsers that must only report.
    Error e;
    int v = 0;
    StrBuf out, key, whole;
    for (int opts : {0x0001, 0x0004, 0x000d, 0x0046, 0x0064, 0x0080, 0x0309, 0x0605, 0x1000}) {
        StrBuf name(text);
        DmvValidateName(name, opts, &e);
    }
    DmvSetStreamName(out, text, &e);
    DmvSetStreamNameRel(out, text, StrRef("//streams/main"), &e);
    DmvSetPathRev(out, text, &e);
    DmvSetRepoName(out, text, &e);
    DmvSetEscapedFileName(out, text, &e);
    DmvSetFileNameEncoded(out, text, &e);
    DmvSetViewEntry(out, text, key, &e);
    DmvCheckPubKey(out, text, &e);
    DmvPubKeyFingerprint(text, out, &e);
    DmvParseUserAuth(v, text, &e);
    DmvParseTrigger(v, text, &e);
    DmvParseLdapPort(v, text, &e);
    DmvParseGroupLimit(v, text, &e);
    DmvParseRev(v, text, &e);
    ParseSeqNumber(v, text, &e);
    DmvParseDomainOptions(v, 'c', text, &e);
    DmvParseStreamOptions(v, text, &e);
    ParseMinClientRelease(out, text, 0, &e);
    DmvShortenDesc(text, 32);
    e.Clear();

    // Split the input in two for the pairwise properties.
    size_t half = size / 2;
    StrBuf a((const char *)data, (int)half), b((const char *)data + half, (int)(size - half));
    FileTypeMerge(a, b);
    int ab = DbvCompareNatural(a.Text(), b.Text()), ba = DbvCompareNatural(b.Text(), a.Text());
    Check((ab > 0) - (ab < 0) == -((ba > 0) - (ba < 0)));

    // Depot paths begin with "//"; their stored form must restore to them.
    StrBuf depot("//");
    depot.Append(b);
    StrBuf stored(depot);
    HaveShortenDepot(stored, a);
    HaveRestoreDepot(stored, a);
    Check(stored == depot);
    // Any stored text restores without harm.
    StrBuf any(b);
    HaveRestoreDepot(any, a);
    return 0;
}
