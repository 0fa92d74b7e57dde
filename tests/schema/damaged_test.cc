// Damaged stored rows and journal words of every layout and version: read
// as errors, never past their end (run under the sanitizers).
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "db/journal.h"
#include "schema/schemas.h"

namespace {

void Fill(const DbSchema &s, void *row, std::mt19937 &rng) {
    for (int i = 0; i < s.Count(); ++i) {
        const DbvType *t = s.Field(i).type;
        void *v = s.Value(row, i);
        if (StrBuf *b = t->GetStrBuf(v)) {
            b->Clear();
            int n = (int)(rng() % 12);
            for (int k = 0; k < n; ++k) b->Extend((char)('a' + rng() % 26));
        } else if (!strcmp(t->Name(), "octets")) {
            StrBuf &o = *(StrBuf *)v;
            o.Clear();
            int n = (int)(rng() % 40);
            for (int k = 0; k < n; ++k) o.Extend((char)rng());
        } else if (t->Width() >= 16 && strcmp(t->Name(), "int64")) {
            for (int k = 0; k < t->Width(); ++k) ((unsigned char *)v)[k] = (unsigned char)rng();
        } else {
            t->SetInt(v, (int64_t)rng() - (int64_t)(rng() >> 1));
        }
    }
}

template <class F>
void EachVersion(F f) {
    std::set<const DbSchema *> seen;
    const DbTableDesc *t = GetTableList();
    for (int n = 0; t[n].name; ++n) {
        if (!seen.insert(t[n].layout).second) continue;
        for (const DbSchema *s = t[n].layout; s; s = s->Older()) f(*t[n].layout, *s);
    }
}

}   // namespace

TEST(Damaged, StoredRowsOfEveryVersion) {
    std::mt19937 rng(7);
    EachVersion([&](const DbSchema &cur, const DbSchema &s) {
        SCOPED_TRACE((StrBuf(s.Trace()) << " v" << s.Version()).Text());
        void *row = cur.NewRecord();
        void *src = s.NewRecord();
        Fill(s, src, rng);
        StrBuf packed;
        s.DbRecord::Pack(src, packed);
        Error e;
        // Whole: reads back; every cut and some flipped bytes: no crash.
        EXPECT_EQ(s.Unpack(row, packed, &e), packed.Length());
        EXPECT_FALSE(e.Test());
        for (int n = 0; n < packed.Length(); ++n) {
            StrBuf cut(packed.Text(), n);
            Error ce;
            int r = s.Unpack(row, cut, &ce);
            EXPECT_TRUE(r <= n);
            if (r < 0) { EXPECT_TRUE(ce.Test()); }
        }
        for (int k = 0; k < 20 && packed.Length(); ++k) {
            StrBuf bad(packed);
            bad.Text()[rng() % (unsigned)bad.Length()] ^= (char)(1 + rng() % 255);
            Error be;
            s.Unpack(row, bad, &be);
        }
        s.FreeRecord(src);
        cur.FreeRecord(row);
    });
}

TEST(Damaged, JournalWordsOfEveryVersion) {
    std::mt19937 rng(11);
    EachVersion([&](const DbSchema &cur, const DbSchema &s) {
        SCOPED_TRACE((StrBuf(s.Trace()) << " v" << s.Version()).Text());
        void *row = cur.NewRecord();
        Fill(cur, row, rng);
        StrBuf words;
        s.ExportFields(row, words);
        void *back = cur.NewRecord();
        Error e;
        EXPECT_EQ(s.ImportFields(back, words, &e), 1);
        for (int n = 0; n < words.Length(); n += 3) {
            StrBuf cut(words.Text(), n);
            Error ce;
            if (!s.ImportFields(back, cut, &ce)) { EXPECT_TRUE(ce.Test()); }
        }
        cur.FreeRecord(back);
        cur.FreeRecord(row);
    });
}
