// Record layouts: placement, orders, comparison modes, packing, schema
// version conversion.
#include <gtest/gtest.h>

#include "db/dbrecord.h"
#include "db/dbschema.h"
#include "db/journal.h"
#include "record_kinds_helper.h"

using namespace testkind;

namespace {

// text, int, int64, text: offsets follow each kind's alignment.
DbRecord Mixed() {
    DbRecord r;
    r.PlaceField(Text(), "TSname");
    r.PlaceField(Int(), "TSnum");
    r.PlaceField(Int64(), "TSbig", -1);
    r.PlaceField(Text(), "TSdesc");
    return r;
}

struct Row {
    StrBuf name;
    int num;
    int64_t big;
    StrBuf desc;
};

}   // namespace

TEST(RecordLayout, PlacesFieldsByAlignmentAndMatchesHostStruct) {
    DbRecord r = Mixed();
    Row row;
    auto at = [&row](const void *m) { return (int)((const char *)m - (const char *)&row); };
    EXPECT_EQ(r.Field(0).offset, at(&row.name));
    EXPECT_EQ(r.Field(1).offset, at(&row.num));
    EXPECT_EQ(r.Field(2).offset, at(&row.big));
    EXPECT_EQ(r.Field(3).offset, at(&row.desc));
    EXPECT_EQ(r.Size(), (int)sizeof(Row));
    r.CheckSize(sizeof(Row), "Row");   // no exit

    // AddRecord shifts by the aligned end; Append keeps offsets.
    DbRecord tail;
    tail.PlaceField(Int(), "XXa");
    DbRecord a = r, b = r;
    a.AddRecord(tail);
    EXPECT_EQ(a.Field(4).offset, r.Size());
    b.Append(tail);
    EXPECT_EQ(b.Field(4).offset, 0);
}

// A field placed after a record added whole lands where the compiler puts
// a member after a structure member: past the structure's tail padding.
TEST(RecordLayout, FieldsAfterAnAddedRecordStartPastItsPadding) {
    struct Padded {
        int64_t big = 0;
        int32_t num = 0;   // 4 bytes of tail padding follow
    };
    struct Outer {
        int32_t head = 0;
        Padded inner;
        int32_t after = 0;
        int32_t last = 0;
    };
    DbRecord inner;
    inner.PlaceField(Int64(), "XXbig");
    inner.PlaceField(Int(), "XXnum");
    ASSERT_EQ(inner.Size(), (int)sizeof(Padded));
    DbRecord outer;
    outer.PlaceField(Int(), "XXhead");
    outer.AddRecord(inner);
    int after = outer.PlaceField(Int(), "XXafter");
    int last = outer.PlaceField(Int(), "XXlast");
    Outer row;
    auto at = [&row](const void *m) { return (int)((const char *)m - (const char *)&row); };
    EXPECT_EQ(outer.Field(1).offset, at(&row.inner.big));
    EXPECT_EQ(outer.Field(2).offset, at(&row.inner.num));
    EXPECT_EQ(outer.Field(after).offset, at(&row.after));
    EXPECT_EQ(outer.Field(last).offset, at(&row.last));
    EXPECT_EQ(outer.Size(), (int)sizeof(Outer));
}

TEST(RecordLayoutDeath, SizeMismatchAndProgrammingErrorsAreFatal) {
    DbRecord r = Mixed();
    EXPECT_EXIT(r.CheckSize(sizeof(Row) + 8, "RowPadded"), testing::ExitedWithCode(255),
                "DbRecord RowPadded size 48 vs 56!");
    EXPECT_EXIT(r.FindField("TSnone"), testing::ExitedWithCode(255), "Bad type attr TSnone!");
    DbRecord o;
    EXPECT_EXIT(o.SetOrder(r, "TSname,TSnum,TSbig,TSdesc,TSname,TSnum"), testing::ExitedWithCode(255),
                "Too many keys!");
    EXPECT_EXIT(o.SetOrder(r, r, "TSname/TSnum"), testing::ExitedWithCode(255),
                "Keys TSname TSnum have incompatible base types!");
    EXPECT_EXIT(
        {
            DbRecord big;
            for (int i = 0; i < 81; ++i) big.PlaceField(Int(), "f");
        },
        testing::ExitedWithCode(255), "Too many fields!");
}

TEST(RecordRows, NewCopyLowestAndCopyKeys) {
    DbRecord r = Mixed();
    void *a = r.NewRecord();
    S(a, r.Field(0).offset) = "abc";
    I(a, r.Field(1).offset) = -7;
    L(a, r.Field(2).offset) = 5;
    StrBuf dump, text;
    r.DumpText(a, dump);
    EXPECT_EQ(dump, "@abc@ -7 5 @@ \n");
    r.FieldText(a, 1, text);
    EXPECT_EQ(text, "-7");
    void *b = r.NewRecord();
    r.CopyRecord(b, a);
    EXPECT_EQ(S(b, r.Field(0).offset), "abc");
    EXPECT_EQ(I(b, r.Field(1).offset), -7);

    // Lowest: ascending fields take their minimum, descending their maximum.
    r.SetLowest(b);
    EXPECT_EQ(S(b, r.Field(0).offset), "");
    EXPECT_EQ(I(b, r.Field(1).offset), 0);
    EXPECT_EQ(L(b, r.Field(2).offset), INT64_MAX);

    // CopyKeys between two layouts placed differently.
    DbRecord other;
    other.PlaceField(Int(), "OTn");
    other.PlaceField(Text(), "OTs");
    DbRecord src, dst;
    src.SetOrder(r, "TSname,TSnum");
    dst.SetOrder(other, "OTs,OTn");
    void *c = other.NewRecord();
    dst.CopyKeys(c, a, src);
    EXPECT_EQ(S(c, other.Field(1).offset), "abc");
    EXPECT_EQ(I(c, other.Field(0).offset), -7);
    r.FreeRecord(a);
    r.FreeRecord(b);
    other.FreeRecord(c);
}

TEST(RecordOrder, DirectionsAndMatchModes) {
    DbRecord r = Mixed();
    void *a = r.NewRecord();
    void *b = r.NewRecord();
    int num = r.Field(1).offset;

    DbRecord asc, desc, own;
    asc.SetOrder(r, "TSnum");
    desc.SetOrder(r, "TSnum=d");
    own.SetOrder(r, "TSbig");   // keeps the field's own descending direction
    EXPECT_EQ(own.Field(0).dir, -1);

    struct Case {
        const char *flags;
        int a, b, want;
    };
    const Case cases[] = {
        // clang-format off
        {"", 1, 2, -1},   {"", 2, 2, 0},    {"=g", 1, 2, -1}, {"=g", 2, 2, 0},  {"=g", 3, 2, 0},
        {"=G", 2, 2, -1}, {"=G", 3, 2, 0},  {"=l", 3, 2, 1},  {"=l", 2, 2, 0},  {"=L", 2, 2, 1},
        {"=L", 1, 2, 0},  {"=!", 2, 2, 1},  {"=!", 1, 2, 0},  {"=gl", 3, 2, 1}, {"=d", 1, 2, 1},
        // clang-format on
    };
    for (const auto &c : cases) {
        DbRecord two;
        StrBuf spec("TSnum");
        spec << c.flags;
        two.SetOrder(r, r, spec);
        I(a, num) = c.a;
        I(b, num) = c.b;
        EXPECT_EQ(two.Compare(a, b), c.want) << spec.Text() << " " << c.a << " vs " << c.b;
    }
    I(a, num) = 1;
    I(b, num) = 2;
    EXPECT_LT(asc.Compare(a, b), 0);
    EXPECT_GT(desc.Compare(a, b), 0);

    // Case mode 2 folds text; mode 0 is byte order.
    DbRecord byName;
    byName.SetOrder(r, "TSname");
    S(a, r.Field(0).offset) = "abc";
    S(b, r.Field(0).offset) = "ABC";
    EXPECT_GT(byName.Compare(a, b, 0), 0);
    EXPECT_EQ(byName.Compare(a, b, 2), 0);

    // LeftCompare: a's text as a prefix of b's.
    S(a, r.Field(0).offset) = "//depot/";
    S(b, r.Field(0).offset) = "//depot/file";
    EXPECT_EQ(byName.LeftCompare(a, b), 0);
    S(a, r.Field(0).offset) = "//other/";
    EXPECT_NE(byName.LeftCompare(a, b), 0);
    r.FreeRecord(a);
    r.FreeRecord(b);
}

TEST(RecordPack, RoundTripAndDamagedInput) {
    DbRecord r = Mixed();
    void *a = r.NewRecord();
    S(a, r.Field(0).offset) = "key";
    I(a, r.Field(1).offset) = -3;
    L(a, r.Field(2).offset) = INT64_MIN;
    S(a, r.Field(3).offset) = "data";
    StrBuf packed;
    r.Pack(a, packed);
    EXPECT_EQ(packed.Length(), 4 + 4 + 8 + 5);
    void *b = r.NewRecord();
    Error e;
    EXPECT_EQ(r.Unpack(b, packed, &e), packed.Length());
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(r.Compare(a, b), 0) << "all fields";
    DbRecord all;
    all.SetOrder(r, "TSname,TSnum,TSbig,TSdesc");
    EXPECT_EQ(all.Compare(a, b), 0);

    // Every cut of the packed text is refused, none read past the end.
    for (int n = 0; n < packed.Length() - 1; ++n) {
        StrBuf cut(packed.Text(), n);
        Error ce;
        if (r.Unpack(b, cut, &ce) >= 0) continue;   // a cut after whole text fields may parse short
        EXPECT_TRUE(ce.Test()) << n;
    }
    r.FreeRecord(a);
    r.FreeRecord(b);
}

// A packed row read from a longer buffer (a stored key is followed by its
// data): a field that does not end within the bytes given is refused and
// named, whatever follows them; whole, every field is read.
TEST(RecordPack, FieldPastTheBytesGivenIsRefused) {
    DbRecord r = Mixed();
    const std::string longName(40, 'n');
    struct Case {
        const char *name;
        std::string text;    // TSname
        int cut;             // bytes given, from the end when negative; 0 all
        const char *field;   // refused field, or null
    };
    const Case cases[] = {
        {"whole", longName, 0, nullptr},
        {"long text cut", longName, 20, "TSname"},
        {"short text cut", "abc", 2, "TSname"},
        {"text without its NUL", "abc", 3, "TSname"},
        {"int cut", "abc", 4 + 2, "TSnum"},
        {"int64 cut", "abc", 4 + 4 + 7, "TSbig"},
        {"last text without its NUL", longName, -1, "TSdesc"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        void *a = r.NewRecord();
        S(a, r.Field(0).offset) = c.text.c_str();
        I(a, r.Field(1).offset) = 7;
        L(a, r.Field(2).offset) = -9;
        S(a, r.Field(3).offset) = "description";
        StrBuf buf;
        r.Pack(a, buf);
        int whole = buf.Length();
        buf << "more bytes after the row";   // no NUL soon after the cut
        int given = c.cut > 0 ? c.cut : whole + c.cut;
        void *b = r.NewRecord();
        Error e;
        int got = r.Unpack(b, StrRef(buf.Text(), given), &e);
        if (!c.field) {
            EXPECT_EQ(got, whole);
            EXPECT_FALSE(e.Test());
            EXPECT_EQ(r.Compare(a, b), 0);
            EXPECT_EQ(std::string(S(b, r.Field(3).offset).View()), "description");
        } else {
            EXPECT_EQ(got, -1);
            ASSERT_TRUE(e.CheckId(MsgDbRecord::BadPacked));
            StrBuf msg;
            e.Fmt(msg, Error::EF_PLAIN);
            EXPECT_NE(std::string(msg.View()).find(c.field), std::string::npos) << msg.Text();
        }
        r.FreeRecord(a);
        r.FreeRecord(b);
    }
}

TEST(RecordDb, PackedKeysOrderLikeRows) {
    DbRecord r = Mixed();
    DbRecordDb key(r, 0, "TSname,TSbig");
    std::vector<std::pair<const char *, int64_t>> rows = {{"a", 5}, {"a", 9}, {"ab", 1}, {"b", -1}, {"", 0}};
    std::vector<StrBuf> packed;
    std::vector<void *> mem;
    for (auto &p : rows) {
        void *row = r.NewRecord();
        S(row, r.Field(0).offset) = p.first;
        L(row, r.Field(2).offset) = p.second;
        StrBuf k;
        key.PackKey(row, k);
        packed.push_back(k);
        mem.push_back(row);
    }
    for (size_t i = 0; i < rows.size(); ++i)
        for (size_t j = 0; j < rows.size(); ++j) {
            int want = key.Compare(mem[i], mem[j]);
            int got = key.ComparePacked(packed[i], packed[j]);
            EXPECT_EQ(want < 0, got < 0) << i << " " << j;
            EXPECT_EQ(want == 0, got == 0) << i << " " << j;
        }
    // A damaged key still orders without reading past its end.
    StrBuf cut(packed[0].Text(), 3);
    EXPECT_NE(key.ComparePacked(cut, packed[0]), 0);
    for (void *m : mem) r.FreeRecord(m);
}

// Short keys read in place: each held in a buffer of exactly its bytes
// (no NUL after it, so the sanitizer build sees any read past the end),
// whole, cut inside a field, or with a text field missing its NUL.
TEST(RecordDb, PackedKeysCompareWithinTheirBytes) {
    DbRecord r = Mixed();
    DbRecordDb key(r, 0, "TSname,TSnum,TSbig");
    std::string whole("ab\0\x01\0\0\0\x02\0\0\0\0\0\0\0", 15);
    const std::vector<std::string> keys = {
        whole,
        whole.substr(0, 3),                // text only
        whole.substr(0, 5),                // int cut short
        whole.substr(0, 10),               // int64 cut short
        std::string("abcdefgh", 8),        // text without its NUL
        std::string("a\0\x07\0\0\0", 6),   // shorter name, int, no int64
    };
    for (size_t i = 0; i < keys.size(); i++)
        for (size_t j = 0; j < keys.size(); j++) {
            std::vector<char> a(keys[i].begin(), keys[i].end()), b(keys[j].begin(), keys[j].end());
            int ab = key.ComparePacked(StrRef(a.data(), (int)a.size()), StrRef(b.data(), (int)b.size()));
            int ba = key.ComparePacked(StrRef(b.data(), (int)b.size()), StrRef(a.data(), (int)a.size()));
            EXPECT_EQ(ab<0, ba> 0) << i << " " << j;
            EXPECT_EQ(ab == 0, i == j) << i << " " << j;
        }
}

namespace {

// Version 1 of a table: TSname, TSold (int, dropped later), TSnum.
// Version 2 (newest): TSname, TSnum, TSextra (text, new).
const DbColumnDecl v2cols[] = {{"TSname", Text()}, {"TSnum", Int()}, {"TSextra", Text()}};
const DbColumnDecl v1cols[] = {{"TSname", Text()}, {"TSold", Int()}, {"TSnum", Int()}};

void Up(void *row, void *scratch) {
    // TSextra takes the old column's value as text.
    StrBuf &extra = S(row, 24);
    extra.Clear();
    extra << "old=" << I(scratch, 16);
}
// Runs after the upgrade: sees the converted row.
void After(void *row) { S(row, 24) << "!"; }

void Down(void *row, void *scratch) {
    I(scratch, 16) = S(row, 24).Atoi();
    I(row, 16) += 1000;   // the converter may change its copy
}

}   // namespace

TEST(RecordSchema, OldVersionReadAndWriteConvert) {
    DbSchema v2(3, v2cols, 2, 40);
    DbSchema v1(3, v1cols, 1, 30, &v2, nullptr, Up, Down, nullptr, After);
    v2.SetOlder(&v1);
    // The converters below use these offsets.
    ASSERT_EQ(v2.Field(1).offset, 16);
    ASSERT_EQ(v2.Field(2).offset, 24);
    ASSERT_EQ(v1.Field(1).offset, 16);
    ASSERT_EQ(v1.Field(2).offset, 20);
    EXPECT_EQ(v1.Missing(), 1);
    EXPECT_EQ(v1.Field(2).newOffset, v2.Field(1).offset);

    EXPECT_EQ(DbSchema::FindVersion(&v2, 1), &v1);
    EXPECT_EQ(DbSchema::FindVersion(&v2, 7), nullptr);
    EXPECT_EQ(DbSchema::ForLevel(&v2, 44), &v2);
    EXPECT_EQ(DbSchema::ForLevel(&v2, 35), &v1);
    EXPECT_EQ(DbSchema::ForLevel(&v2, 10), &v2);

    // Read a version-1 journal record into the newest row.
    void *row = v2.NewRecord();
    Error e;
    DbJournalStrPtr in(StrRef("@n@ 42 7 "));
    ASSERT_TRUE(v1.ReadJournal(in, row, &e)) << e.GetErrorCount();
    EXPECT_EQ(S(row, 0), "n");
    EXPECT_EQ(I(row, 16), 7);
    EXPECT_EQ(S(row, 24), "old=42!");

    // Write it back in version 1: the caller's row is left alone.
    S(row, 24) = "55";
    StrBuf words;
    v1.ExportFields(row, words);
    EXPECT_EQ(words, "@n@ 55 1007 ");
    EXPECT_EQ(I(row, 16), 7);

    // Stored rows of version 1 convert the same way.
    void *old = v1.NewRecord();
    S(old, 0) = "p";
    I(old, 16) = 3;
    I(old, 20) = 9;
    StrBuf packed;
    v1.DbRecord::Pack(old, packed);
    ASSERT_EQ(v1.Unpack(row, packed, &e), packed.Length());
    EXPECT_EQ(S(row, 0), "p");
    EXPECT_EQ(I(row, 16), 9);
    EXPECT_EQ(S(row, 24), "old=3!");
    v1.FreeRecord(old);
    v2.FreeRecord(row);
}
