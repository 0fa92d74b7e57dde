// Random and hostile inputs through the text parsers: nothing may read or
// write out of bounds (run under the sanitizer build), and the stored
// db.have form must always restore what it shortened.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "support/charset.h"
#include "support/error.h"
#include "support/json.h"
#include "support/mangle.h"
#include "support/strbuf.h"
#include "support/strdict.h"
#include "support/strops.h"

namespace {

// The length runs from 0 to maxLen inclusive. The alphabet must not be empty, as its size is the
// divisor; a small one makes matching tails and nested syntax frequent.
std::string RandomText(std::mt19937 &rng, const std::string &alphabet, int maxLen) {
    std::string s((size_t)(rng() % (unsigned)(maxLen + 1)), ' ');
    for (auto &c : s) c = alphabet[rng() % alphabet.size()];
    return s;
}

// The bytes may include NUL, so callers have to pass the length along rather than rely on a
// terminator.
std::string AnyBytes(std::mt19937 &rng, int maxLen) {
    std::string s((size_t)(rng() % (unsigned)(maxLen + 1)), ' ');
    for (auto &c : s) c = (char)(rng() & 0xFF);
    return s;
}

}   // namespace

TEST(TextRandom, StoredHavePathAlwaysRestores) {
    // A fixed seed repeats the same sequence on each run, so a failure can be reproduced.
    std::mt19937 rng(12345);
    int shortened = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string depot = "//" + RandomText(rng, "ab/.", 12);
        std::string client = "//" + RandomText(rng, "ab/.", 12);
        StrBuf d(depot.c_str());
        StrBuf::EncodeTail(d, StrRef(client.c_str()), "//");
        if (d.Length() != (int)depot.size() || depot != d.Text()) ++shortened;
        StrBuf::DecodeTail(d, StrRef(client.c_str()), "//");
        ASSERT_EQ(std::string(d.Text(), (size_t)d.Length()), depot) << "client " << client;
    }
    // An encoder that never shortened anything would pass the round trip trivially. Requiring more
    // than 1000 of 20000 cases proves that the decoder had real work.
    EXPECT_GT(shortened, 1000);
}

TEST(TextRandom, ParsersTakeAnyBytes) {
    std::mt19937 rng(99);
    StrBufDict vars;
    vars.SetVar("a", StrRef("1"));
    vars.SetVar("b", StrRef(""));
    Mangle m;
    for (int i = 0; i < 3000; ++i) {
        // Odd rounds use arbitrary bytes, even ones use characters the parsers give meaning to.
        // The "%" is listed twice to make it twice as likely.
        std::string raw = i % 2 ? AnyBytes(rng, 40) : RandomText(rng, "%ab[]|'\"\\ \r\nu0%", 40);
        StrRef text(raw.data(), (int)raw.size());
        StrBuf line(text);   // NUL-terminated copy for the in-place splitters

        StrBuf out;
        StrOps::Expand(out, text, vars);
        StrBufDict unknown;
        StrOps::Expand(out, text, vars, &unknown);
        StrOps::DecodeAll(text, out);
        StrOps::DecodeChars(text, out, "@#%*");
        StrOps::EncodeNonPrintable(text, out, true, i % 3 == 0);
        JsonUnescape(raw.data(), (int)raw.size(), out);

        StrBuf words;
        char *w[8];
        int n = StrOps::Words(words, line, w, 8);
        ASSERT_LE(n, 8);
        // Each word must point into the buffer; End() itself is allowed because an empty last word
        // may sit there.
        for (int k = 0; k < n; ++k) ASSERT_TRUE(w[k] >= words.Text() && w[k] <= words.End());
        // Lines splits its argument in place, so it gets its own copy.
        StrBuf copy(line);
        char *l[8];
        ASSERT_LE(StrOps::Lines(copy, l, 8, i % 2 == 0), 8);

        StrBuf b64;
        b64.Base64Decode(text);
        StrCursor c(text);
        StrBuf s;
        c.GetInt32();
        c.GetString(s);
        c.GetInt64();

        StrBuf stored(text);
        StrBuf::DecodeTail(stored, StrRef("//w/x"), "//");
        StrBuf common("//depot/");
        int flag = 0;
        common.CommonPath(flag, text);

        for (int cs = 0; cs < CharSetApi::Count(); ++cs) {
            std::unique_ptr<CharStep> st = CharStep::Create(raw.data(), raw.data() + raw.size(), cs);
            int chars = 0;
            for (; !st->AtEnd(); ++chars) st->Next();
            // More steps than bytes would mean that some step consumed nothing. The pointer check
            // then shows that a character cut off at the end does not carry the stepper past the
            // input.
            ASSERT_LE(chars, (int)raw.size());
            ASSERT_EQ(st->Ptr(), raw.data() + raw.size());
        }
        CharSetUTF8Valid v;
        // Both pieces go to the same object, so a multi-byte character can be cut at the join; 5
        // bytes are split into 2 and 3.
        v.Check(raw.data(), (int)raw.size() / 2);
        v.Check(raw.data() + raw.size() / 2, (int)(raw.size() - raw.size() / 2));
        CharSetUTF8Copy cvt(true);
        const char *src = raw.data();
        char small[3];
        // Three bytes of output force many short rounds, each reusing the buffer from its start.
        // The guard bounds the loop should a round neither advance src nor report a stop.
        for (int guard = 0; guard < 100 && src < raw.data() + raw.size(); ++guard) {
            char *dst = small;
            if (cvt.Cvt(src, raw.data() + raw.size(), dst, small + sizeof(small))) break;
        }

        Error e;
        StrBuf scrambled;
        m.UnscrambleText(text, StrRef("k"), scrambled, &e);
        // Clearing lets the next call start without an error left by the previous one.
        e.Clear();
        m.DoIt(text, text, scrambled, (int)(rng() % 3), i % 2, &e);

        // c_str() arguments end at the first NUL, so they can be shorter than raw. The same text
        // comes first, where it may be shortened, and last, where it is kept whole, with widths
        // from 0 to 19.
        const char *args[] = {raw.c_str(), "x", raw.c_str()};
        StrBuf joined;
        StrOps::JoinShortened(joined, 3, args, (int)(rng() % 20), ' ', "@");
    }
}
