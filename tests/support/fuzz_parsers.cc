// Readers of outside input on hostile bytes: marshalled errors, base64,
// percent and JSON escapes, dates, form text, character steppers,
// unscrambling, form definitions and command arguments (words split at
// NUL bytes). None may read or write out of bounds
// or hang; the first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "support/charset.h"
#include "support/datetime.h"
#include "support/error.h"
#include "support/json.h"
#include "support/mangle.h"
#include "support/msgsupport.h"
#include "support/options.h"
#include "support/spec.h"
#include "support/strbuf.h"
#include "support/strdict.h"
#include "support/strops.h"

static const char *kForm =
    "Key;code:1;rq;ro;len:32;;Word2;code:2;type:word;words:2;;Sel;code:3;type:select;val:public/restricted;;"
    "Line;code:4;type:line;;Lines;code:5;type:llist;;Words;code:6;type:wlist;words:2;maxwords:3;;"
    "Date;code:7;type:date;;Text;code:8;type:text;;Bulk;code:9;type:bulk;;";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    // A heap copy of exactly the input, so that a read past the end shows.
    int n = (int)(size - 1);
    std::unique_ptr<char[]> copy(new char[size - 1 ? size - 1 : 1]);
    memcpy(copy.get(), data + 1, size - 1);
    const char *p = copy.get();
    StrRef in(p, n);
    Error e;
    StrBuf out;
    switch (data[0] % 12) {
    case 0:
        e.UnMarshall0(in);
        e.Fmt(out);
        break;
    case 1:
        e.UnMarshall2(in);
        e.Fmt(out);
        break;
    case 2:
        e.UnMarshallText(in);
        e.Fmt(out);
        break;
    case 3: out.Base64Decode(in); break;
    case 4:
        StrOps::DecodeAll(in, out);
        StrOps::StrToWild(in, out);
        break;
    case 5: JsonUnescape(p, n, out); break;
    case 6: {
        StrBuf t(in);
        DateTime::Parse(t, &e);
        e.Clear();
        DateTime::ParseGit(t, &e);
        break;
    }
    case 7: {
        Spec s(kForm, "", &e);
        if (e.Test()) abort();
        StrBufDict d;
        SpecDataTable table(&d);
        StrBuf t(in);
        s.ParseForm(t, &table, &e, n & 1);
        break;
    }
    case 8: {
        if (!n) break;
        int cs = (unsigned char)p[0] % CharSetApi::Count();
        std::unique_ptr<CharStep> st = CharStep::Create(p + 1, p + n, cs);
        for (int guard = 0; !st->AtEnd() && guard <= n; ++guard) {
            const char *q = st->Next();
            if (q > p + n) abort();
        }
        break;
    }
    case 9: {
        Mangle m;
        StrBuf t(in);
        m.UnscrambleText(t, StrRef("key"), out, &e);
        break;
    }
    case 10: {
        // A stored form definition, then a form read against it.
        Spec s;
        StrBuf t(in);
        s.Decode(t, &e);
        if (e.Test()) break;
        s.Encode(out);
        StrBufDict d;
        SpecDataTable table(&d);
        s.ParseForm(t, &table, &e, true);
        break;
    }
    case 11: {
        std::vector<StrBuf> words;
        for (int i = 0, w = 0; i <= n; ++i)
            if (i == n || p[i] == 0) {
                words.emplace_back(StrRef(p + w, i - w));
                w = i + 1;
            }
        std::vector<StrRef> refs(words.begin(), words.end());
        int argc = (int)refs.size();
        StrPtr *argv = refs.data();
        static const int longOpts[] = {'n', 'm', LO_BATCH, LO_PID_FILE, LO_ME, 0};
        Options o;
        o.Parse(argc, argv, "afm#nI+:c+s:", longOpts, Options::ONE | Options::NONE_AS_ONE, MsgSupport::BadErrorData,
                &e);
        if (argc < 0 || argc > (int)refs.size()) abort();
        StrBuf text;
        for (int i = 0; o.GetOption(i, text); ++i) {}
        break;
    }
    }
    return 0;
}
