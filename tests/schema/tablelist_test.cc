// The table list, the schemas and key records built at start-up, checked
// against listings written straight from the layout tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "schema/dmrrows.h"
#include "schema/dmvtypes.h"
#include "schema/schemas.h"

namespace {

// A file that cannot be opened gives an empty string, which the tests assert against before they
// compare.
std::string ReadFile(const std::string &name) {
    std::ifstream f(std::string(Q9_SOURCE_DIR) + "/tests/schema/" + name);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Adds one line per column to out. With current set the line also tells whether the column is
// among the first keys columns and how its type formats; older versions leave both out, as in
// REchange type int dmtype change.
void Columns(const DbRecord &r, int keys, bool current, std::string &out) {
    for (int i = 0; i < r.Count(); ++i) {
        const DbField &f = r.Field(i);
        out += "  ";
        out += f.name.Text();
        if (current) out += std::string(" key ") + (i < keys ? "yes" : "no");
        out += std::string(" type ") + f.type->Name() + " dmtype " + f.type->DmType();
        if (current) out += std::string(" fmtkind ") + f.type->FmtKind();
        if (f.dir < 0) out += " desc";
        out += "\n";
    }
}

// The "dbschema" listing of every table, with the table's list entry.
std::string DbSchemaListing() {
    std::string out;
    const DbTableDesc *t = GetTableList();
    // The list ends with an entry whose name is null. n is printed as the table's number, so
    // moving a table changes the listing as much as editing it.
    for (int n = 0; t[n].name; ++n) {
        const DbTableDesc &d = t[n];
        const DbSchema &s = *d.layout;
        std::string keys;
        for (int i = 0; i < d.key->Count(); ++i) keys += (i ? "," : "") + std::string(d.key->Field(i).name.Text());
        out += std::string("db.") + d.name + " version " + std::to_string(s.Version()) + " dataSize " +
               std::to_string(s.Size()) + " numAttrs " + std::to_string(s.Count()) + " keyAttrs " +
               std::to_string(d.key->Count()) + " keys " + keys + "\n";
        out += "  table " + std::to_string(n) + " added " + std::to_string(d.levelAdded) + " removed " +
               std::to_string(d.levelRemoved) + " flags " + std::to_string(d.flags) + " checksum " +
               std::to_string(d.checksumLevel) + " wide " + std::to_string(d.wideCache ? 1 : 0) + " shared " +
               std::to_string(d.sharedPages) + " client " + (d.clientFileColumn ? d.clientFileColumn : "-") +
               " depot " + (d.depotFileColumn ? d.depotFileColumn : "-") + "\n";
        Columns(s, d.key->Count(), true, out);
    }
    return out;
}

// Blocks of a listing (a line and the indented lines after it), sorted.
std::vector<std::string> Blocks(const std::string &text) {
    std::vector<std::string> b;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        // A line without a leading space opens a new block. The test for an empty vector also
        // opens one for indented text at the very start, since back() needs an element.
        if (line[0] != ' ' || b.empty()) b.emplace_back();
        b.back() += line + "\n";
    }
    // Sorting makes the comparison independent of the order in which the versions are listed.
    std::sort(b.begin(), b.end());
    return b;
}

}   // namespace

TEST(TableList, MatchesTheLayoutTables) {
    std::string want = ReadFile("dbschema.golden");
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(DbSchemaListing(), want);
}

TEST(TableList, OlderVersionsMatchTheLayoutTables) {
    std::string got;
    std::set<const DbSchema *> seen;
    int versions = 0;
    const DbTableDesc *t = GetTableList();
    for (int n = 0; t[n].name; ++n) {
        // Several tables can share a layout; the set lets its chain of versions be walked and
        // counted once.
        if (!seen.insert(t[n].layout).second) continue;
        ++versions;
        for (const DbSchema *s = t[n].layout->Older(); s; s = s->Older()) {
            ++versions;
            EXPECT_EQ(s->Newest(), t[n].layout);
            got += std::string(s->Trace()) + " version " + std::to_string(s->Version()) + " level " +
                   std::to_string(s->Level()) + " dataSize " + std::to_string(s->Size()) + " numAttrs " +
                   std::to_string(s->Count()) + " missing " + std::to_string(s->Missing()) + "\n";
            Columns(*s, 0, false, got);
        }
    }
    // The newest versions are counted but not written to got, so this total covers them as well as
    // the older ones.
    EXPECT_EQ(versions, 150);
    std::string want = ReadFile("versions.golden");
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(Blocks(got), Blocks(want));
}

TEST(TableList, BuiltOnceAndShared) {
    const DbTableDesc *t = GetTableList();
    int n = 0;
    while (t[n].name) ++n;
    EXPECT_EQ(n, SchemaTableCount);
    // Pointer equality, here and below, shows that one object is reused rather than an equal one
    // built again.
    EXPECT_EQ(GetTableList(), t);
    EXPECT_STREQ(t[TBL_REV].name, "rev");
    EXPECT_STREQ(t[TBL_HAVE_RP].name, "have.rp");
    EXPECT_STREQ(t[TBL_MONITOR].name, "monitor");
    // Shared layouts are one schema; the revision index keys differ.
    EXPECT_EQ(t[TBL_REV].layout, t[TBL_REVSH].layout);
    EXPECT_EQ(t[TBL_COUNTERS].layout, t[TBL_NAMEVAL].layout);
    EXPECT_EQ(t[TBL_REV].key, t[TBL_REVTX].key);
    EXPECT_NE(t[TBL_REV].key, t[TBL_REVHX].key);
    EXPECT_EQ(t[TBL_REVHX].key->Count(), 1);
    EXPECT_EQ(t[TBL_REVSH].key->Count(), 5);
    // A key record orders over its own table's layout.
    EXPECT_EQ(t[TBL_REVSH].key->Layout(), t[TBL_REVSH].layout);
    EXPECT_EQ(SchemaServerLevel, 44);
}

// Stored keys longer than a five-column comparison order.
TEST(TableList, LongKeysOrderPacked) {
    const DbTableDesc &d = GetTableList()[TBL_REFHIST];
    ASSERT_EQ(d.key->Count(), 7);
    DmrReferenceHistory a, b;
    a.RHrepo = b.RHrepo = "//repo/x";
    a.RHname = b.RHname = "refs/heads/main";
    a.RHdate = b.RHdate = 100;
    a.RHuser = b.RHuser = "u";
    // The other six key columns are equal, so the order rests on the last byte of RHref. A
    // comparison that stopped after five columns would give 0.
    b.RHref[19] = 1;   // the seventh key column alone differs
    StrBuf ka, kb;
    d.key->PackKey(&a, ka);
    d.key->PackKey(&b, kb);
    EXPECT_LT(d.key->ComparePacked(ka, kb), 0);
    EXPECT_GT(d.key->ComparePacked(kb, ka), 0);
    // RHdate sorts descending.
    b.RHref[19] = 0;
    b.RHdate = 200;
    // kb still holds an earlier packed key; clearing it keeps the result from depending on whether
    // PackKey replaces or appends.
    kb.Clear();
    d.key->PackKey(&b, kb);
    // b has the later date, 200 against 100, and therefore sorts first.
    EXPECT_LT(d.key->ComparePacked(kb, ka), 0);
}

TEST(TableList, DomainReportForms) {
    const DbSchema &rev = *GetSchemas().rev;
    const DbField &change = rev.Field(rev.FindField("REchange"));
    // One column has three descriptions: the stored type, the domain it belongs to and the form it
    // is printed in. REchange is stored as int but reported as a change in string form.
    EXPECT_STREQ(change.type->Name(), "int");
    EXPECT_STREQ(change.type->DmType(), "change");
    EXPECT_STREQ(change.type->FmtKind(), "string");
    const DbField &digest = rev.Field(rev.FindField("REdigest"));
    EXPECT_STREQ(digest.type->Name(), "octet");
    EXPECT_STREQ(digest.type->DmType(), "digest");
    EXPECT_STREQ(digest.type->FmtKind(), "hex");
    const DbSchema &group = *GetSchemas().group;
    const DbField &timeout = group.Field(group.FindField("GRtimeout"));
    EXPECT_STREQ(timeout.type->DmType(), "timeout");
    EXPECT_STREQ(timeout.type->FmtKind(), "string");
    EXPECT_EQ(timeout.type, DmvTypeTimeout::Get());
}

TEST(TableList, LibrarianDescriptors) {
    const DbTableDesc *tiny = GetTinyDesc();
    EXPECT_STREQ(tiny->name, "tiny.db");
    EXPECT_EQ(tiny->flags, 0);
    ASSERT_EQ(tiny->layout->Count(), 2);
    EXPECT_STREQ(tiny->layout->Field(1).name.Text(), "DBvalue");
    EXPECT_STREQ(tiny->key->Field(0).name.Text(), "DBkey");
    const DbTableDesc *p = GetPdbLbrDesc(), *r = GetRdbLbrDesc();
    EXPECT_STREQ(p->name, "pdb.lbr");
    EXPECT_STREQ(r->name, "rdb.lbr");
    EXPECT_EQ(p->key, r->key);
    EXPECT_EQ(p->layout, r->layout);
    EXPECT_EQ(p->flags, 3);
    EXPECT_EQ(r->layout->Version(), 2);
    // The two lookups differ: FindVersion takes a version number, ForLevel a server level. Level
    // 33 selects version 1 although the layout itself is version 2.
    EXPECT_EQ(DbSchema::FindVersion(r->layout, 0)->Count(), 11);
    EXPECT_EQ(DbSchema::ForLevel(r->layout, 33)->Version(), 1);
}

namespace {

// A row structure that does not mirror its layout: an extra member.
struct PaddedDepot {
    DmrDepot row;
    int32_t extra;
};

}   // namespace

TEST(TableListDeathTest, PaddedRowStructureStops) {
    const DbSchema &depot = *GetSchemas().depot;
    // The plain structure fits the layout, so the stop below is caused by the extra member alone.
    EXPECT_EQ(depot.Size(), (int)sizeof(DmrDepot));
    std::string msg =
        "DbRecord db.depot size " + std::to_string(depot.Size()) + " vs " + std::to_string(sizeof(PaddedDepot)) + "!";
    // SchemaKey ends the process, so it runs in a child that must exit with 255. gtest reads msg
    // as a regular expression and matches it against standard error.
    EXPECT_EXIT(SchemaKey(depot, (int)sizeof(PaddedDepot), "DPname"), testing::ExitedWithCode(255), msg);
}
