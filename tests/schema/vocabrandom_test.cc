// Random texts through every parser: no parser may crash or read past its
// text (run under the sanitizers), each reports at most its few messages,
// and an accepted file type formats back to a text of the same code.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "schema/vocaboptions.h"
#include "schema/vocabserver.h"
#include "schema/vocabusers.h"
#include "vocab_helper.h"

namespace {

// Makes up to 23 random characters and in half of the cases puts one of the starts before them.
// The result may be empty.
std::string RandomText(std::mt19937 &rng) {
    // The literal is split after \xa9 because a hex escape takes in all hex digits that follow,
    // and "ab" would become part of it.
    static const char alphabet[] =
        "+-/.@#%*,=  \t\0\x7f\xc3\xa9"
        "abxkoSCFDlw0123456789\r\n";
    std::string out;
    int n = (int)(rng() % 24);
    // The - 1 leaves out only the closing null. The null inside the literal can be drawn, so texts
    // may contain nulls.
    for (int i = 0; i < n; ++i) out += alphabet[rng() % (sizeof alphabet - 1)];
    // Sometimes start from a word the parsers know.
    static const char *starts[] = {"text+", "binary+S", "//depot/", "ssh-ed25519 ", "db-read,", "ldap+", ""};
    if (rng() % 2) out = starts[rng() % 7] + out;
    return out;
}

TEST(VocabRandom, ParsersSurviveAnyText) {
    // The fixed seed yields the same texts on each run, so a failure can be repeated.
    std::mt19937 rng(20261221);
    for (int round = 0; round < 20000; ++round) {
        std::string text = RandomText(rng);
        // The length is passed along because a text may hold a null before its end.
        StrRef t(text.data(), (int)text.size());
        Error e;
        int v = 0;

        int code = 0;
        DmvFileType::Parse(code, t, &e);
        ASSERT_LE(e.GetErrorCount(), 1) << text;
        if (!e.Test()) {
            std::string full = VocabText(DmvFileType::Fmt(code, true));
            int back = 0;
            Error e2;
            DmvFileType::Parse(back, StrRef(full.c_str()), &e2);
            ASSERT_FALSE(e2.Test()) << text << " -> " << full;
            ASSERT_EQ(back, code) << text << " -> " << full;
        }
        e.Clear();

        for (int opts : {0x0001, 0x0004, 0x000d, 0x0014, 0x0064, 0x0309, 0x0605, 0x080f, 0x1001}) {
            // Each option set gets its own copy of the text. The check below allows changed
            // characters but not a changed length.
            StrBuf b(t);
            DmvValidateName(b, opts, &e);
            ASSERT_EQ(b.Length(), t.Length());
            e.Clear();
        }
        StrBuf out, out2;
        DmvSetStreamName(out, t, &e);
        DmvSetStreamNameRel(out, t, StrRef("//s/main"), &e);
        DmvSetPathRev(out, t, &e);
        DmvSetRepoName(out, t, &e);
        DmvSetViewEntry(out, t, out2, &e);
        DmvSetEscapedFileName(out, t, &e);
        DmvCheckPubKey(out, t, &e);
        DmvPubKeyFingerprint(t, out, &e);
        e.Clear();

        int64_t mask = 0;
        DmvParseServerServices(mask, t, &e);
        DmvParseUserAuth(v, t, &e);
        DmvParseTrigger(v, t, &e);
        DmvParseRev(v, t, &e);
        DmvParseChange(v, t, &e);
        DmvParseGroupLimit(v, t, &e);
        ParseSeqNumber(v, t, &e);
        DmvParseLdapPort(v, t, &e);
        DmvParseResolveResult(v, t, &e);
        DmvParseDomainOptions(v, 'c', t, &e);
        ParseMinClientRelease(out, t, 0, &e);
        // Both hex parsers write here, and a SHA-1 digest fills all 20 bytes.
        unsigned char digest[20];
        DmvSha1::ParseHexPrefix(digest, t, &e);
        DmvDigest::ParseHex(digest, t, &e);
        DmvShortenDesc(t, 32);
        // Thirteen calls report into this Error since the last Clear, so some may add more than
        // one message.
        ASSERT_LE(e.GetErrorCount(), 20);
    }
}

TEST(VocabRandom, FormattersTakeAnyValue) {
    std::mt19937 rng(7);
    for (int round = 0; round < 20000; ++round) {
        int v = (int)rng();
        // Brings a third of the values near the small codes that tables hold. The remainder keeps
        // its sign, so the range is -69 to 69.
        if (round % 3 == 0) v %= 70;
        EXPECT_LT(DmvFileType::Fmt(v, round & 1).Length(), 80);
        EXPECT_EQ(DmvFileType::ClientCode(v, v, round & 1, round & 2).Length(), 3);
        DmvFmtAction(static_cast<DmAction>(v), v % 11);
        DmvFmtIntegHow(static_cast<DmIntegHow>(v), v % 4);
        DmvFmtTrigger(v);
        FmtProtectLevel(v);
        DmvFmtUserAuth(v);
        // Shifts of up to 32 also reach the upper half of the 64-bit mask.
        DmvFmtServerServices((int64_t)v << (round % 33));
        FmtRunState(v);
        DmvFmtStreamPathType(v);
        DmvFmtMapFlag(v);
        FmtRevRangeSpec(v, (int)rng());
        StrBuf b;
        DmvFmtDomainOptions(b, v, "cClLbs"[round % 6]);
        DmvFmt2FAState(b, v);
    }
}

}   // namespace
