// Journal record filters on their own: which patterns are taken, which
// rows of db.rev and db.have each set of patterns keeps, and the archive
// patterns, which only answer AcceptArchive.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema/dmrrows.h"
#include "server/journal/jnlfilter.h"

namespace {

struct Rows {
    explicit Rows(const char *depot, const char *client) {
        rev.REdfile.Set(depot);
        have.HAdfile.Set(depot);
        have.HAcfile.Set(client);
    }
    DmrRev rev;
    DmrHave have;
};

}   // namespace

TEST(JournalRecordFilter, PatternForms) {
    struct Case {
        const char *pattern;
        bool taken;
    } cases[] = {
        // clang-format off
        {"ic://ws/...", true},  {"XF://depot/a/...", true}, {"Id://depot/...", true}, {"ic:", false},
        {"ic:x", true},         {"//depot/...", false},     {"iz://x", false},        {"cf://x", false},
        {"ic//x/...", false},   {"", false},
        // clang-format on
    };
    for (const Case &c : cases) {
        JournalRecordFilter f;
        Error e;
        f.AddPattern(StrRef(c.pattern), &e);
        EXPECT_EQ(!e.Test(), c.taken) << c.pattern;
    }
}

TEST(JournalRecordFilter, RowsKeptByPatternSets) {
    struct Case {
        std::vector<const char *> patterns;
        const char *kept;   // of the four rows below, by letter: rev a b, have a b
    } cases[] = {
        // clang-format off
        {{}, "RaRbHaHb"},
        {{"if://depot/a/..."}, "RaHa"},
        {{"xf://depot/a/..."}, ""},
        {{"if://depot/...", "xf://depot/a/..."}, "RbHb"},
        // clang-format on
        // Workspace patterns filter only tables with client-file columns.
        {{"ic://ws/b/..."}, "RaRbHb"},
        // "or" over the filtered columns: a have row is kept when either
        // its client or its depot file is mapped.
        {{"ic://ws/b/...", "if://depot/a/..."}, "RaHaHb"},
        // Archive patterns never filter records.
        {{"xd://depot/..."}, "RaRbHaHb"},
    };
    Rows a("//depot/a/f", "//ws/a/f"), b("//depot/b/f", "//ws/b/f");
    for (const Case &c : cases) {
        JournalRecordFilter f;
        Error e;
        std::string trace;
        for (const char *p : c.patterns) {
            f.AddPattern(StrRef(p), &e);
            trace += std::string(p) + " ";
        }
        ASSERT_FALSE(e.Test()) << trace;
        std::string kept;
        if (f.Accept(StrRef("db.rev"), &a.rev, &e)) kept += "Ra";
        if (f.Accept(StrRef("db.rev"), &b.rev, &e)) kept += "Rb";
        if (f.Accept(StrRef("db.have"), &a.have, &e)) kept += "Ha";
        if (f.Accept(StrRef("db.have"), &b.have, &e)) kept += "Hb";
        EXPECT_EQ(kept, c.kept) << trace;
        // Rows of a table without filtered columns always pass.
        DmrCounter counter;
        counter.COname.Set("change");
        EXPECT_TRUE(f.Accept(StrRef("db.counters"), &counter, &e)) << trace;
    }
}

TEST(JournalRecordFilter, ArchivePatternsAnswerOnlyTheArchiveQuestion) {
    JournalRecordFilter none;
    Rows a("//depot/a/f", "//ws/a/f");
    Error e;
    EXPECT_TRUE(none.AcceptArchive(&a.rev, &e));
    EXPECT_EQ(none.HasArchiveFilter(), 0);
    EXPECT_EQ(none.ColumnFilterCount(), 0);

    JournalRecordFilter f;
    f.AddPattern(StrRef("id://depot/b/..."), &e);
    ASSERT_FALSE(e.Test());
    Rows b("//depot/b/f", "//ws/b/f");
    EXPECT_FALSE(f.AcceptArchive(&a.rev, &e));
    EXPECT_TRUE(f.AcceptArchive(&b.rev, &e));
    EXPECT_TRUE(f.Accept(StrRef("db.rev"), &a.rev, &e));
    EXPECT_EQ(f.HasArchiveFilter(), 1);
    EXPECT_EQ(f.ColumnFilterCount(), 1);
}
