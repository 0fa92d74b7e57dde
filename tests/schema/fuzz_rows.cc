// Fuzz target: stored rows and journal words of every layout version. The
// first byte picks the version, the second how the rest is read. Reading
// must only fail, never crash; a current-layout row that reads packs back
// to the bytes it was read from, and its journal words are a fixed point.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

#include "schema/schemas.h"

namespace {

struct Version {
    const DbSchema *current, *version;
};

const std::vector<Version> &Versions() {
    static const std::vector<Version> *v = [] {
        auto *out = new std::vector<Version>;
        std::set<const DbSchema *> seen;
        const DbTableDesc *t = GetTableList();
        for (int n = 0; t[n].name; ++n) {
            if (!seen.insert(t[n].layout).second) continue;
            for (const DbSchema *s = t[n].layout; s; s = s->Older()) out->push_back({t[n].layout, s});
        }
        return out;
    }();
    return *v;
}

void Check(bool ok) {
    if (!ok) abort();
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const Version &v = Versions()[data[0] % Versions().size()];
    const DbSchema &cur = *v.current, &s = *v.version;
    bool isCurrent = &cur == &s;
    StrBuf in((const char *)data + 2, (int)(size - 2));
    void *row = cur.NewRecord();
    Error e;
    if (data[1] & 1) {
        int used = s.Unpack(row, in, &e);
        Check(used <= in.Length());
        // A whole row passes no hooks (the have layout's apply to its data
        // part only), so it packs back byte for byte.
        if (used >= 0 && isCurrent) {
            StrBuf again;
            cur.DbRecord::Pack(row, again);
            Check(again == StrRef(in.Text(), used));
        }
    } else if (s.ImportFields(row, in, &e)) {
        StrBuf words;
        s.ExportFields(row, words);
        if (isCurrent) {
            void *back = cur.NewRecord();
            Error e2;
            Check(cur.ImportFields(back, words, &e2) == 1);
            StrBuf again;
            cur.ExportFields(back, again);
            Check(again == words);
            cur.FreeRecord(back);
        }
    }
    cur.FreeRecord(row);
    return 0;
}
