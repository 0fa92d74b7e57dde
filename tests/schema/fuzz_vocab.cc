// Fuzz target: the column vocabularies' parsers on any text, with the
// round trips that must hold: a file type or a service list that parses
// prints as a text that parses back to the same code; a have row's depot
// path comes back from its stored form; natural order is antisymmetric.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    StrBuf text((const char *)data, (int)size);
    FileTypeRoundTrip(text);
    ServicesRoundTrip(text);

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
    int ab = DbvCompareNatural(a.Text(), b.Text()), ba = DbvCompareNatural(b.Text(), a.Text());
    Check((ab > 0) - (ab < 0) == -((ba > 0) - (ba < 0)));

    // Depot paths begin with "//"; their stored form must restore to them.
    StrBuf depot("//");
    depot.Append(b);
    StrBuf stored(depot);
    HaveShortenDepot(stored, a);
    HaveRestoreDepot(stored, a);
    Check(stored == depot);
    return 0;
}
