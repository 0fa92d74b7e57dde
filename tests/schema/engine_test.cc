// The table list with the database engine: rows stored in real table files,
// journals of older record versions replayed through the converters, and
// checkpoints written for older server levels.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "db/env.h"
#include "db/journal.h"
#include "db/lockset.h"
#include "db/table.h"
#include "kit/scratch.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"

namespace {

// A fresh database directory.
struct TempDir : ScratchDir {
    TempDir() : ScratchDir("q9schema") {}
    // Base classes are constructed before members, so Dir() can already be called here.
    const std::string dir = Dir();
};

// Binary mode keeps the bytes as stored, NULs included. A file that cannot be opened gives an
// empty string, so a check that some text is absent proves something only beside one that finds
// text.
std::string FileText(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

const DbTableDesc *List() { return GetTableList(); }

}   // namespace

TEST(Engine, HaveRowsStoredShortened) {
    TempDir d;
    {
        // The inner scope destroys the lock set and then the environment before the raw file is
        // read and the directory is opened again.
        DbEnv env(List(), d.dir.c_str());
        DbLockSet ls(&env);
        DbTable *t = ls.GetDb(TBL_HAVE, DbLockSet::WRITE);
        Error e;
        ASSERT_TRUE(ls.Lock(&e));
        DmrHave a;
        // The two paths end alike in "/a/b.c", which is what lets the depot path be stored
        // shortened; the second row's paths share no such tail and its depot path stays whole.
        a.HAcfile = "//ws/a/b.c";
        a.HAdfile = "//depot/a/b.c";
        a.HArev = 2;
        t->Put(&a, &e);
        DmrHave b;
        b.HAcfile = "//ws/x";
        b.HAdfile = "//depot/unshared";
        b.HArev = 5;
        t->Put(&b, &e);
        ASSERT_FALSE(e.Test());
        // Put shortens only what goes to the file; the caller's row still holds its full path.
        EXPECT_STREQ(a.HAdfile.Text(), "//depot/a/b.c");
    }
    std::string file = FileText(d.dir + "/db.have");
    // The length 8 is given so that the closing NUL is part of the search: two digits, five
    // letters and the NUL.
    EXPECT_NE(file.find(std::string("04depot\0", 8)), std::string::npos);
    EXPECT_EQ(file.find("//depot/a/b.c"), std::string::npos);
    EXPECT_NE(file.find("//depot/unshared"), std::string::npos);

    DbEnv env(List(), d.dir.c_str());
    DbLockSet ls(&env);
    DbTable *t = ls.GetDb(TBL_HAVE, DbLockSet::READ);
    Error e;
    ASSERT_TRUE(ls.Lock(&e));
    DmrHave g;
    // Only the key column is filled in; Get finds the row by it and supplies the rest.
    g.HAcfile = "//ws/a/b.c";
    ASSERT_EQ(t->Get(&g, &e), 1);
    EXPECT_STREQ(g.HAdfile.Text(), "//depot/a/b.c");
    EXPECT_EQ(g.HArev, 2);
    DmrHave h;
    h.HAcfile = "//ws/x";
    ASSERT_EQ(t->Get(&h, &e), 1);
    EXPECT_STREQ(h.HAdfile.Text(), "//depot/unshared");
}

// A journal of an older server: each record states its version; replay
// reads it into the current layout. A checkpoint for an older level writes
// the older forms again.
TEST(Engine, OlderJournalReplayedAndWrittenForOldLevels) {
    TempDir d;
    DbEnv env(List(), d.dir.c_str());
    std::string z(32, '0');
    // Each line is one record, with its layout version after @pv@: two counters in version 0, a
    // revision in version 2 and a domain in version 6. That makes the four that Replay must report
    // as applied.
    std::string text =
        "@pv@ 0 @db.counters@ @upgrade@ 15 \n"
        "@pv@ 0 @db.counters@ @change@ 12 \n"
        "@pv@ 2 @db.rev@ @//d/f@ 2 259 0 5 1000 " +
        z +
        " @//d/f@ @1.2@ 1 \n"
        "@pv@ 6 @db.domain@ @ws@ 99 @@ @/r@ @@ @@ @me@ 10 20 7 @d@ @@ @sv@ 5 \n";
    DbJournalStrPtr in(StrRef(text.c_str()));
    Error e;
    int64_t applied = 0, scanned = 0;
    env.Replay(&in, 0, 0, &applied, &scanned, nullptr, nullptr, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(applied, 4);

    {
        DbLockSet ls(&env);
        DbTable *co = ls.GetDb(TBL_COUNTERS, DbLockSet::READ);
        DbTable *rev = ls.GetDb(TBL_REV, DbLockSet::READ);
        DbTable *dom = ls.GetDb(TBL_DOMAIN, DbLockSet::READ);
        ASSERT_TRUE(ls.Lock(&e));
        DmrCounter c;
        c.COname = "upgrade";
        ASSERT_EQ(co->Get(&c, &e), 1);
        EXPECT_STREQ(c.COvalue.Text(), "15");
        DmrRev r;
        r.REdfile = "//d/f";
        r.RErev = 2;
        ASSERT_EQ(rev->Get(&r, &e), 1);
        // The record says 259, which is 0x103; the converters turn the old type code into 0x10003.
        EXPECT_EQ(r.REtype, 0x10003);
        // The old record has a single 1000, and the modification time takes that value too; the
        // version 4 form below therefore shows 1000 twice.
        EXPECT_EQ(r.REmodtime, 1000);
        // No word of the record is -1, so this value comes from the conversion.
        EXPECT_EQ(r.REsize, -1);
        EXPECT_EQ(r.REalazy, 0);
        DmrDomain w;
        w.DOname = "ws";
        ASSERT_EQ(dom->Get(&w, &e), 1);
        EXPECT_EQ(w.DOcontents, 0);
        EXPECT_STREQ(w.DOserverid.Text(), "sv");
    }

    DbJournalStrBufNoMX old;
    env.Checkpoint(&old, 0, &e, 19);
    StrBuf out;
    old.GetText(out, &e);
    ASSERT_FALSE(e.Test());
    std::string ck(out.View());
    // Written for level 19, the upgrade counter reads 9 although 15 is stored, while the change
    // counter keeps its 12. Counters go back to version 0, whose values are unquoted.
    EXPECT_NE(ck.find("@pv@ 0 @db.counters@ @upgrade@ 9 \n"), std::string::npos) << ck;
    EXPECT_NE(ck.find("@pv@ 0 @db.counters@ @change@ 12 \n"), std::string::npos) << ck;
    EXPECT_NE(ck.find("@pv@ 4 @db.rev@ @//d/f@ 2 259 0 5 1000 1000 " + z + " 0 @//d/f@ @1.2@ 1 \n"), std::string::npos)
        << ck;
    // Tables added after level 19 are left out.
    EXPECT_EQ(ck.find("@db.config@"), std::string::npos);

    DbJournalStrBufNoMX cur;
    env.Checkpoint(&cur, 0, &e);
    out.Clear();
    cur.GetText(out, &e);
    ck = out.View();
    // Without a level the current layout is written: version 1, with the counter's value as quoted
    // text and the stored 15 unchanged.
    EXPECT_NE(ck.find("@pv@ 1 @db.counters@ @upgrade@ @15@ \n"), std::string::npos) << ck;
}
