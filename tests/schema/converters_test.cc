// Rows of older record versions read into the current layout and written
// back for servers of given levels, as journal words; and the stored form
// of have rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "db/journal.h"
#include "schema/converters.h"
#include "schema/dmrrows.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"

namespace {

const DbSchema *Declared(const DbSchema *chain, int version, int level) {
    for (const DbSchema *s = chain; s; s = s->Older())
        if (s->Version() == version && s->Level() == level) return s;
    return nullptr;
}

std::string Words(const DbSchema *s, const void *row) {
    StrBuf w;
    s->ExportFields(row, w);
    return w.Text();
}

const char *Z16 = "00000000000000000000000000000000";

std::string Sub(const char *text) {
    // "Z" stands for an all-zero digest word.
    std::string s(text), out;
    for (char c : s) {
        if (c == 'Z') out += Z16;
        else out += c;
    }
    return out;
}

struct Case {
    const char *what;
    int version, level;    // the declaration the row was written in
    const char *in;        // its journal words
    const char *current;   // the row in the current layout
    int writeLevel;        // written again for a server of this level
    int writeVersion;
    const char *written;
};

const Case cases[] = {
    // clang-format off
    {"counter v0 reads as text", 0, 20, "@change@ 12 ", "@change@ @12@ ", 22, 0, "@change@ 12 "},
    {"upgrade counter for level 22", 0, 20, "@upgrade@ 15 ", "@upgrade@ @15@ ", 22, 0, "@upgrade@ 15 "},
    {"upgrade counter for level 19", 0, 0, "@upgrade@ 15 ", "@upgrade@ @15@ ", 19, 0, "@upgrade@ 9 "},
    {"other counter for level 19", 0, 0, "@job@ 15 ", "@job@ @15@ ", 19, 0, "@job@ 15 "},
    {"current counters for level 25", 1, 25, "@upgrade@ @15@ ", "@upgrade@ @15@ ", 25, 1, "@upgrade@ @15@ "},
    // clang-format on
};

}   // namespace

TEST(Converters, Counters) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const DbSchema *chain = GetSchemas().counter;
        const DbSchema *old = Declared(chain, c.version, c.level);
        ASSERT_NE(old, nullptr);
        DmrCounter row;
        Error e;
        ASSERT_EQ(old->ImportFields(&row, StrRef(c.in), &e), 1);
        EXPECT_EQ(Words(chain, &row), c.current);
        const DbSchema *w = DbSchema::ForLevel(chain, c.writeLevel);
        EXPECT_EQ(w->Version(), c.writeVersion);
        EXPECT_EQ(Words(w, &row), c.written);
    }
    // Reading by version number takes the level-20 declaration.
    EXPECT_EQ(DbSchema::FindVersion(GetSchemas().counter, 0)->Level(), 20);
}

namespace {

struct Conv {
    const char *what;
    DbSchema *DbSchemas::*chain;
    int rowSize;
    int version, level;
    const char *in;
    const char *current;
    int writeLevel;   // -1: not written back
    int writeVersion;
    const char *written;
};

const Conv conv[] = {
    {"protect v4: the byte becomes the level", &DbSchemas::protect, sizeof(DmrProtect), 4, 0,
     "1 3 @u@ @h@ 31 0 @//a/%1@ ", "1 3 @u@ @h@ 31 0 @//a/%1@ @@ 0 ", 40, 4, "1 3 @u@ @h@ 31 0 @//a/%1@ "},
    {"protect v3: positional wildcards doubled", &DbSchemas::protect, sizeof(DmrProtect), 3, 0,
     "1 0 @u@ @h@ 71 0 @//a/%1/%x@ ", "1 0 @u@ @h@ 71 0 @//a/%%1/%x@ @@ 0 ", -1, 0, ""},
    {"protect v2: 0x40 adds 0x80", &DbSchemas::protect, sizeof(DmrProtect), 2, 0, "1 0 @u@ @h@ 71 0 @//a@ ",
     "1 0 @u@ @h@ 199 0 @//a@ @@ 0 ", -1, 0, ""},
    {"protect v1: old code 2 is write", &DbSchemas::protect, sizeof(DmrProtect), 1, 0, "1 0 @u@ @h@ 2 0 @//a/%1@ ",
     "1 0 @u@ @h@ 31 0 @//a/%%1@ @@ 0 ", -1, 0, ""},
    {"protect v0: old code 3 is super, no group", &DbSchemas::protect, sizeof(DmrProtect), 0, 0, "2 @u@ @h@ 3 1 @//x@ ",
     "2 0 @u@ @h@ 255 1 @//x@ @@ 0 ", 41, 4, "2 0 @u@ @h@ 255 1 @//x@ "},
    {"revision action 9 for level 27", &DbSchemas::rev, sizeof(DmrRev), 9, 30,
     // clang-format off
     "@//d/f@ 3 0 9 12 1000 999 Z 10 0 0 @//d/f@ @1.3@ 0 ",
     "@//d/f@ 3 0 9 12 1000 999 Z 10 0 0 @//d/f@ @1.3@ 0 ", 27, 8,
     "@//d/f@ 3 0 6 12 1000 999 Z 10 0 0 @//d/f@ @1.3@ 0 "},
    // clang-format on
    {"revision move/add for level 21", &DbSchemas::rev, sizeof(DmrRev), 9, 30,
     // clang-format off
     "@//d/f@ 3 0 8 12 1000 999 Z 10 0 0 @//d/f@ @1.3@ 0 ",
     "@//d/f@ 3 0 8 12 1000 999 Z 10 0 0 @//d/f@ @1.3@ 0 ", 21, 6,
     "@//d/f@ 3 0 0 12 1000 999 Z 10 0 @//d/f@ @1.3@ 0 "},
    // clang-format on
    {"revision move/delete for level 22", &DbSchemas::rev, sizeof(DmrRev), 9, 30,
     // clang-format off
     "@//d/f@ 3 0 7 12 1000 999 Z 10 0 0 @//d/f@ @1.3@ 0 ",
     "@//d/f@ 3 0 7 12 1000 999 Z 10 0 0 @//d/f@ @1.3@ 0 ", 22, 7,
     "@//d/f@ 3 0 2 12 1000 999 Z 10 0 0 @//d/f@ @1.3@ 0 "},
    // clang-format on
    {"revision v2: defaults, widened types", &DbSchemas::rev, sizeof(DmrRev), 2, 0,
     // clang-format off
     "@//d/f@ 2 259 0 5 1000 Z @//d/f@ @1.2@ 1 ",
     "@//d/f@ 2 65539 0 5 1000 1000 Z -1 0 0 @//d/f@ @1.2@ 1 ", 20, 5,
     "@//d/f@ 2 259 0 5 1000 1000 Z -1 0 @//d/f@ @1.2@ 1 "},
    // clang-format on
    {"revision v2: old type code fixed", &DbSchemas::rev, sizeof(DmrRev), 2, 0,
     "@//d/f@ 2 33 0 5 1000 Z @//d/f@ @1.2@ 33 ", "@//d/f@ 2 4 0 5 1000 1000 Z -1 0 0 @//d/f@ @1.2@ 4 ", -1, 0, ""},
    {"revision v6: lazy copy", &DbSchemas::rev, sizeof(DmrRev), 6, 21,
     "@//d/g@ 4 1 1 5 1000 999 Z 10 0 @//d/f@ @1.2@ 1 ", "@//d/g@ 4 1 1 5 1000 999 Z 10 0 1 @//d/f@ @1.2@ 1 ", -1, 0,
     ""},
    {"revision v1: REishead dropped, no digest in v0", &DbSchemas::rev, sizeof(DmrRev), 0, 0,
     "@//d/f@ 1 1 1 0 5 77 @//d/f@ @1.1@ 1 ", "@//d/f@ 1 1 0 5 77 77 Z -1 0 0 @//d/f@ @1.1@ 1 ", -1, 0, ""},
    {"domain v6: partition dropped", &DbSchemas::domain, sizeof(DmrDomain), 6, 32,
     // clang-format off
     "@ws@ 99 @@ @/r@ @@ @@ @me@ 10 20 7 @d@ @//s/m@ @sv@ 5 ",
     "@ws@ 99 @@ @/r@ @@ @@ @me@ 10 20 7 @d@ @//s/m@ @sv@ 0 ", 32, 6,
     "@ws@ 99 @@ @/r@ @@ @@ @me@ 10 20 7 @d@ @//s/m@ @sv@ 0 "},
    // clang-format on
    {"domain v5: stream held as text", &DbSchemas::domain, sizeof(DmrDomain), 5, 27,
     // clang-format off
     "@ws@ 99 @@ @/r@ @@ @@ @me@ 10 20 7 @d@ @//s/m@ ",
     "@ws@ 99 @@ @/r@ @@ @@ @me@ 10 20 7 @d@ @//s/m@ @@ 0 ", 30, 5,
     "@ws@ 99 @@ @/r@ @@ @@ @me@ 10 20 7 @d@ @//s/m@ "},
    // clang-format on
    {"domain v4: depot-kind options cleared", &DbSchemas::domain, sizeof(DmrDomain), 4, 26,
     "@dd@ 100 @@ @@ @@ @@ @me@ 10 20 7 @d@ ", "@dd@ 100 @@ @@ @@ @@ @me@ 10 20 0 @d@ @@ @@ 0 ", -1, 0, ""},
    {"domain v0: description held as key", &DbSchemas::domain, sizeof(DmrDomain), 0, 0,
     // clang-format off
     "@ws@ 99 @x@ @/r@ @me@ 10 3 @old@ ",
     "@ws@ 99 @x@ @/r@ @@ @@ @me@ 10 0 3 @old@ @@ @@ 0 ", 0, 2,
     "@ws@ 99 @x@ @/r@ @me@ 10 0 3 0 @old@ "},
    // clang-format on
    {"group v3 for level 29", &DbSchemas::group, sizeof(DmrGroup), 3, 0, "@u@ @g@ 0 100 200 ",
     "@u@ @g@ 1 100 200 0 0 43200 0 ", 29, 7, "@u@ @g@ 0 100 200 0 43200 "},
    {"group v0: member type 2", &DbSchemas::group, sizeof(DmrGroup), 0, 0, "@u@ @g@ ", "@u@ @g@ 2 0 0 0 0 43200 0 ", 21,
     4, "@u@ @g@ 1 0 0 43200 "},
    {"group v6: other kinds become 5", &DbSchemas::group, sizeof(DmrGroup), 6, 27, "@u@ @g@ 3 1 2 3 4 ",
     "@u@ @g@ 5 1 2 3 0 4 0 ", 28, 7, "@u@ @g@ 2 1 2 3 4 "},
    {"template v1: no change map", &DbSchemas::template_, sizeof(DmrTemplate), 1, 37,
     "@//s/m@ 5 0 @//s/p@ 1 0 @a/...@ @//s/a/...@ -1 ", "@//s/m@ 5 0 @//s/p@ 1 0 @a/...@ @//s/a/...@ @@ ", 38, 1,
     "@//s/m@ 5 0 @//s/p@ 1 0 @a/...@ @//s/a/...@ -1 "},
    {"template v1: change map", &DbSchemas::template_, sizeof(DmrTemplate), 1, 37,
     "@//s/m@ 5 0 @//s/p@ 1 0 @a/...@ @//s/a/...@ 42 ", "@//s/m@ 5 0 @//s/p@ 1 0 @a/...@ @//s/a/...@ @42@ ", 38, 1,
     "@//s/m@ 5 0 @//s/p@ 1 0 @a/...@ @//s/a/...@ 42 "},
    {"template v1: now", &DbSchemas::template_, sizeof(DmrTemplate), 1, 37, "@//s/m@ 5 0 @//s/p@ 1 0 @a@ @b@ -2 ",
     "@//s/m@ 5 0 @//s/p@ 1 0 @a@ @b@ @now@ ", 38, 1, "@//s/m@ 5 0 @//s/p@ 1 0 @a@ @b@ -2 "},
    {"template v1: default round trip", &DbSchemas::template_, sizeof(DmrTemplate), 1, 37,
     "@//s/m@ 5 0 @//s/p@ 1 0 @a@ @b@ 0 ", "@//s/m@ 5 0 @//s/p@ 1 0 @a@ @b@ @default@ ", 38, 1,
     "@//s/m@ 5 0 @//s/p@ 1 0 @a@ @b@ 0 "},
    {"resolve v0: resolved state", &DbSchemas::resolve, sizeof(DmrResolve), 0, 0,
     "@//c/a@ @//d/a@ 0 1 0 2 8 1 @//d/a@ 1 ", "@//c/a@ @//d/a@ 0 1 0 2 8 2 @//d/a@ 1 ", 30, 0,
     "@//c/a@ @//d/a@ 0 1 0 2 8 3 @//d/a@ 1 "},
    {"resolve v0: unresolved", &DbSchemas::resolve, sizeof(DmrResolve), 0, 0, "@//c/a@ @//d/a@ 0 1 0 2 1 0 @//d/a@ 1 ",
     "@//c/a@ @//d/a@ 0 1 0 2 1 1 @//d/a@ 1 ", 30, 0, "@//c/a@ @//d/a@ 0 1 0 2 1 0 @//d/a@ 1 "},
    {"have v0: no type", &DbSchemas::have, sizeof(DmrHave), 0, 0, "@//ws/a@ @//d/a@ 3 ",
     "@//ws/a@ @//d/a@ 3 16711935 0 ", 20, 1, "@//ws/a@ @//d/a@ 3 65535 "},
    {"have v1: widened type", &DbSchemas::have, sizeof(DmrHave), 1, 20, "@//ws/a@ @//d/a@ 3 1025 ",
     "@//ws/a@ @//d/a@ 3 262145 0 ", 20, 1, "@//ws/a@ @//d/a@ 3 1025 "},
    {"working v1: virtual from the action", &DbSchemas::working, sizeof(DmrWorking), 1, 0,
     // clang-format off
     "@//c/a@ @//d/a@ @c@ @u@ 2 2 1 3 0 10 0 ",
     "@//c/a@ @//d/a@ @c@ @u@ 2 2 1 1 3 0 10 0 Z -1 0 0 1 @@ 0 ", 0, 4,
     "@//c/a@ @//d/a@ @c@ @u@ 2 2 1 1 3 0 10 0 Z 0 "},
    // clang-format on
    {"working v1: added file has no head", &DbSchemas::working, sizeof(DmrWorking), 1, 0,
     "@//c/a@ @//d/a@ @c@ @u@ 1 1 1 0 0 10 0 ", "@//c/a@ @//d/a@ @c@ @u@ 0 1 0 1 0 0 10 0 Z -1 0 0 1 @@ 0 ", -1, 0, ""},
    {"working v7: client type from the type", &DbSchemas::working, sizeof(DmrWorking), 7, 22,
     "@//c/a@ @//d/a@ @c@ @u@ 1 1 0 65539 1 0 10 0 Z 5 0 0 ",
     "@//c/a@ @//d/a@ @c@ @u@ 1 1 0 65539 1 0 10 0 Z 5 0 0 65539 @@ 0 ", -1, 0, ""},
    {"locks v0: action edit", &DbSchemas::locks, sizeof(DmrLocks), 0, 0, "@//d/a@ @c@ @u@ 1 ", "@//d/a@ @c@ @u@ 1 1 0 ",
     -1, 0, ""},
    {"fix v0: status closed", &DbSchemas::fix, sizeof(DmrFix), 0, 0, "@job1@ 7 100 3 @c@ @u@ ",
     "@job1@ 7 100 @closed@ @c@ @u@ ", -1, 0, ""},
    {"depot v0: subdir extra dropped", &DbSchemas::depot, sizeof(DmrDepot), 0, 0, "@depot@ 0 @subdir@ @depot/...@ ",
     "@depot@ 0 @@ @depot/...@ ", -1, 0, ""},
    {"view v0: positional wildcards", &DbSchemas::view, sizeof(DmrView), 0, 0, "@ws@ 0 0 @//ws/%1.c@ @//d/%1.c@ ",
     "@ws@ 0 0 @//ws/%%1.c@ @//d/%%1.c@ ", -1, 0, ""},
    {"trigger v2: no target file", &DbSchemas::trigger, sizeof(DmrTrigger), 2, 18, "1 @t@ 0 @//d/...@ 2 @cmd@ ",
     "1 @t@ 0 @//d/...@ @unset@ 2 @cmd@ ", 18, 2, "1 @t@ 0 @//d/...@ 2 @cmd@ "},
    {"trigger v2: wildcards kept as written", &DbSchemas::trigger, sizeof(DmrTrigger), 2, 18,
     "1 @t@ 0 @//d/%1@ 2 @cmd@ ", "1 @t@ 0 @//d/%1@ @unset@ 2 @cmd@ ", -1, 0, ""},
    {"trigger v1: positional wildcards doubled", &DbSchemas::trigger, sizeof(DmrTrigger), 1, 17,
     "1 @t@ 0 @//d/%1@ 2 @cmd@ ", "1 @t@ 0 @//d/%%1@ @unset@ 2 @cmd@ ", 17, 1, "1 @t@ 0 @//d/%%1@ 2 @cmd@ "},
    {"trigger v0: no trigger type", &DbSchemas::trigger, sizeof(DmrTrigger), 0, 0, "1 @t@ 0 @//d/%2x@ @cmd@ ",
     "1 @t@ 0 @//d/%%2x@ @unset@ 0 @cmd@ ", 0, 0, "1 @t@ 0 @//d/%%2x@ @cmd@ "},
    {"review v0: positional wildcards", &DbSchemas::review, sizeof(DmrReview), 0, 0, "@u@ 1 0 @//d/%1/...@ 0 ",
     "@u@ 1 0 @//d/%%1/...@ 0 ", -1, 0, ""},
    {"working v0: old type code fixed, then widened", &DbSchemas::working, sizeof(DmrWorking), 0, 0,
     // clang-format off
     "@//c/a@ @//d/a@ @c@ @u@ 2 2 289 1 0 10 0 ",
     "@//c/a@ @//d/a@ @c@ @u@ 2 2 0 65540 1 0 10 0 Z -1 0 0 65540 @@ 0 ", 0, 4,
     "@//c/a@ @//d/a@ @c@ @u@ 2 2 0 260 1 0 10 0 Z 0 "},
    // clang-format on
    {"working v1: no old type fix", &DbSchemas::working, sizeof(DmrWorking), 1, 0,
     "@//c/a@ @//d/a@ @c@ @u@ 2 2 33 1 0 10 0 ", "@//c/a@ @//d/a@ @c@ @u@ 2 2 0 33 1 0 10 0 Z -1 0 0 33 @@ 0 ", -1, 0,
     ""},
    {"group v7: kinds kept, no password timeout", &DbSchemas::group, sizeof(DmrGroup), 7, 28, "@u@ @g@ 4 1 2 3 9 ",
     "@u@ @g@ 4 1 2 3 0 9 0 ", 28, 7, "@u@ @g@ 2 1 2 3 9 "},
    {"group v8: written with the older kind code", &DbSchemas::group, sizeof(DmrGroup), 8, 30, "@u@ @g@ 2 1 2 3 9 77 ",
     "@u@ @g@ 2 1 2 3 0 9 77 ", 30, 8, "@u@ @g@ 1 1 2 3 9 77 "},
    {"group v4 for level 21: subgroup kinds", &DbSchemas::group, sizeof(DmrGroup), 4, 21, "@u@ @g@ 1 1 2 9 ",
     "@u@ @g@ 2 1 2 0 0 9 0 ", 21, 4, "@u@ @g@ 1 1 2 9 "},
    {"change status for level 24", &DbSchemas::change, sizeof(DmrChange), 4, 41, "9 9 @c@ @u@ 5 3 @d@ @@ @@ @@ 0 ",
     "9 9 @c@ @u@ 5 3 @d@ @@ @@ @@ 0 ", 24, 0, "9 9 @c@ @u@ 5 1 @d@ "},
    {"shelved change status for level 24", &DbSchemas::change, sizeof(DmrChange), 4, 41,
     "9 9 @c@ @u@ 5 6 @d@ @@ @@ @@ 0 ", "9 9 @c@ @u@ 5 6 @d@ @@ @@ @@ 0 ", 24, 0, "9 9 @c@ @u@ 5 2 @d@ "},
    {"repo v0: options 1", &DbSchemas::repo, sizeof(DmrRepo), 0, 42, "@//r/x@ @me@ 1 2 @@ @d@ @main@ ",
     "@//r/x@ @me@ 1 2 @@ @d@ @main@ @@ 1 0 ", -1, 0, ""},
    {"send queue v0: client type unset", &DbSchemas::sendQ, sizeof(DmrSendQ), 0, 37,
     "1 2 @h@ @//d/a@ @//c/a@ 3 1 9 Z 4 @//d/a@ @1.3@ 1 0 ",
     "1 2 @h@ @//d/a@ @//c/a@ 3 1 9 Z 4 @//d/a@ @1.3@ 1 0 65535 0 0 0 0000000000000000000000000000000000000000 0 Z ",
     -1, 0, ""},
    {"user v0: old job view dropped", &DbSchemas::user, sizeof(DmrUser), 0, 0, "@u@ @e@ 1 10 20 @Full@ ",
     "@u@ @e@ @@ 10 20 @Full@ @@ 0 @@ 0 0 0 0 0 0 ", 0, 2, "@u@ @e@ @@ 10 20 @Full@ @@ "},
};

}   // namespace

TEST(Converters, OlderVersionsReadAndWritten) {
    for (const Conv &c : conv) {
        SCOPED_TRACE(c.what);
        const DbSchema *chain = GetSchemas().*c.chain;
        ASSERT_EQ(chain->Size(), c.rowSize);
        const DbSchema *old = Declared(chain, c.version, c.level);
        ASSERT_NE(old, nullptr);
        void *row = chain->NewRecord();
        Error e;
        std::string in = Sub(c.in);
        ASSERT_EQ(old->ImportFields(row, StrRef(in.c_str()), &e), 1);
        EXPECT_FALSE(e.Test());
        EXPECT_EQ(Words(chain, row), Sub(c.current));
        if (c.writeLevel >= 0) {
            const DbSchema *w = DbSchema::ForLevel(chain, c.writeLevel);
            EXPECT_EQ(w->Version(), c.writeVersion);
            EXPECT_EQ(Words(w, row), Sub(c.written));
            // Writing leaves the row itself alone.
            EXPECT_EQ(Words(chain, row), Sub(c.current));
        }
        chain->FreeRecord(row);
    }
}

// A damaged older row fails to read instead of converting garbage.
TEST(Converters, DamagedOlderRowFails) {
    const DbSchema *old = DbSchema::FindVersion(GetSchemas().protect, 4);
    DmrProtect row;
    Error e;
    EXPECT_EQ(old->ImportFields(&row, StrRef("1 0 @u@ "), &e), 0);
    EXPECT_TRUE(e.Test());
}

TEST(Converters, FileTypeWidths) {
    struct Case {
        int32_t old, wide;
    };
    const Case cases[] = {{0x0001, 0x00001}, {0x0103, 0x10003}, {0xFFFF, 0xFF00FF}, {0x1401, 0x140001}};
    for (const Case &c : cases) {
        EXPECT_EQ(FileTypeWiden(c.old), c.wide) << c.old;
        EXPECT_EQ(FileTypeNarrow(c.wide), c.old) << c.old;
    }
    // Types with bit 0x1000000 and 0x80000 narrow through the older code.
    EXPECT_EQ(FileTypeNarrow(0x1080003), 0x0800);
    EXPECT_EQ(FileTypeOldFix(0x21), 4);
    EXPECT_EQ(FileTypeOldFix(0x121), 0x104);
    EXPECT_EQ(FileTypeOldFix(0x23), 0x23);
}

// --- Stored form of have rows ------------------------------------------------

TEST(HaveStoredForm, ShortenAndRestore) {
    struct Case {
        const char *client, *depot, *stored;
    };
    const Case cases[] = {
        {"//ws/a/b.c", "//depot/a/b.c", "04depot"},
        {"//ws/x", "//depot/y", "//depot/y"},           // no shared tail
        {"//ws/a/b.c", "depot/a/b.c", "depot/a/b.c"},   // not a depot path, though "de" reads as hex
        {"//ws", "//depot/ws", "//depot/ws"},           // no "/" after the client name
        {"//w/file", "//file", "04"},                   // the tail is the whole path after "//"
        {"//w/x/file", "//d/xfile", "06d/x"},           // tail inside a component
        {"", "//d/a", "//d/a"},
        {"ab/x", "//d/x", "//d/x"},   // k would be 2: restoring ignores it
        {"///x", "//d/x", "//d/x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.depot);
        StrBuf d(c.depot);
        HaveShortenDepot(d, StrRef(c.client));
        EXPECT_STREQ(d.Text(), c.stored);
        HaveRestoreDepot(d, StrRef(c.client));
        EXPECT_STREQ(d.Text(), c.depot);
    }
    // A shared part starting at position 256 or later stays as it is.
    std::string client = "//" + std::string(300, 'w') + "/a/b.c";
    StrBuf d("//depot/a/b.c");
    HaveShortenDepot(d, StrRef(client.c_str()));
    EXPECT_STREQ(d.Text(), "//depot/a/b.c");
    // Stored texts that are not shortened forms are left alone.
    const char *odd[] = {"x", "zz/a", "01abc"};
    for (const char *o : odd) {
        StrBuf t(o);
        HaveRestoreDepot(t, StrRef("//ws/a"));
        EXPECT_STREQ(t.Text(), o);
    }
}

// Restoring reads back exactly the texts shortening gives: the path it
// builds must shorten to the stored text again. Checked against that
// reading, done the plain way, over texts of a few telling characters
// (slashes, hex digits of both cases, letters shared with the client).
TEST(HaveStoredForm, RestoreTakesOnlyWhatShorteningGives) {
    auto plain = [](const std::string &stored, const std::string &client) {
        if (client.empty() || stored.size() < 2 || stored.compare(0, 2, "//") == 0) return stored;
        int k = 0;
        for (int i = 0; i < 2; i++) {
            const char c = stored[(size_t)i];
            const char *hex = "0123456789ABCDEF0123456789abcdef";
            const char *at = strchr(hex, c);
            if (!c || !at) return stored;
            k = k * 16 + (int)((at - hex) % 16);
        }
        if (k < 3) return stored;
        std::string out = "//" + stored.substr(2);
        if (client.size() >= (size_t)k) out += client.substr((size_t)k);
        StrBuf again(out.c_str());
        HaveShortenDepot(again, StrRef(client.c_str()));
        return std::string(again.Text()) == stored ? out : stored;
    };
    const char alphabet[] = "/a0B4cf";
    uint32_t seed = 155;
    auto pick = [&](int most) {
        std::string s;
        seed = seed * 1103515245 + 12345;
        int n = (int)(seed >> 16) % (most + 1);
        for (int i = 0; i < n; i++) {
            seed = seed * 1103515245 + 12345;
            s += alphabet[(seed >> 16) % (sizeof(alphabet) - 1)];
        }
        return s;
    };
    int restored = 0;
    for (int i = 0; i < 200000; i++) {
        const std::string client = (i % 3 ? "//w/" : "//") + pick(9);
        std::string stored = pick(8);
        // Mostly forms shortening made, the rest any text.
        if (i % 2) {
            StrBuf d(("//" + pick(4) + client.substr(std::min(client.size(), (size_t)(i % 7)))).c_str());
            HaveShortenDepot(d, StrRef(client.c_str()));
            stored = d.Text();
        }
        StrBuf got(stored.c_str());
        HaveRestoreDepot(got, StrRef(client.c_str()));
        ASSERT_EQ(std::string(got.Text()), plain(stored, client))
            << "stored '" << stored << "' client '" << client << "'";
        restored += stored != got.Text();
    }
    // Both outcomes were met often.
    EXPECT_GT(restored, 20000);
    EXPECT_LT(restored, 180000);
    // Paths longer than any short buffer.
    const std::string name(700, 'n'), client = "//w/" + name, depot = "//depot/" + name;
    StrBuf d(depot.c_str());
    HaveShortenDepot(d, StrRef(client.c_str()));
    EXPECT_STREQ(d.Text(), "03depot");
    HaveRestoreDepot(d, StrRef(client.c_str()));
    EXPECT_EQ(std::string(d.Text()), depot);
}

TEST(HaveStoredForm, StoredRowRoundTrip) {
    const DbTableDesc &have = GetTableList()[TBL_HAVE];
    const DbSchema &s = *have.layout;
    DmrHave row;
    row.HAcfile = "//ws/a/b.c";
    row.HAdfile = "//depot/a/b.c";
    row.HArev = 3;
    row.HAtype = 1;
    row.HAtime = 77;
    // The data part (every column after the key) is packed from the
    // shortened copy; the row itself keeps its path.
    StrBuf data;
    s.Pack(&row, 1, s.Count(), data);
    EXPECT_EQ(memcmp(data.Text(), "04depot", 8), 0);
    EXPECT_STREQ(row.HAdfile.Text(), "//depot/a/b.c");
    DmrHave back;
    back.HAcfile = row.HAcfile;
    Error e;
    ASSERT_EQ(s.Unpack(&back, data, 1, s.Count(), &e), data.Length());
    EXPECT_STREQ(back.HAdfile.Text(), "//depot/a/b.c");
    EXPECT_EQ(back.HArev, 3);
    EXPECT_EQ(back.HAtime, 77);
    // An unchanged case stores the path as it is.
    row.HAdfile = "//depot/other";
    data.Clear();
    s.Pack(&row, 1, s.Count(), data);
    EXPECT_STREQ(data.Text(), "//depot/other");
    ASSERT_EQ(s.Unpack(&back, data, 1, s.Count(), &e), data.Length());
    EXPECT_STREQ(back.HAdfile.Text(), "//depot/other");
}
