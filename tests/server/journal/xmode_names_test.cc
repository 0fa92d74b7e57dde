// q9d -xv names each stored revision whose file name the commands that
// create names refuse, one line each whatever the name holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/xmode_fixture.h"

using namespace xmodetest;

namespace {

// The name is passed with its own length rather than as a C string, so a control byte in it
// reaches the stored row like any other character. The change number simply repeats the revision
// number.
DmrRev Rev(const std::string &file, int rev) {
    DmrRev r;
    r.REdfile.Set(StrRef(file.data(), (int)file.size()));
    r.RErev = rev;
    r.REchange = rev;
    return r;
}

}   // namespace

TEST(XmodeNames, VerifyReportsStoredRevisionsWithRefusedNames) {
    JRoot r("q9xvn");
    // Only the last name is refused. A component that starts with a dash is accepted, so these
    // three rows give a count of 1.
    Put<DmrRev>(r, TBL_REV, {Rev("//depot/ok", 1), Rev("//depot/-1", 1), Rev("//depot/a/../b", 1)});
    Ran one = r.Q9("-xv");
    EXPECT_EQ(one.status, 255) << one.out;
    EXPECT_TRUE(Has(one.out, "db.rev //depot/a/../b#1 - Relative paths (., ..) not allowed in '//depot/a/../b'."))
        << one.out;
    EXPECT_TRUE(Has(one.out, "1 stored revisions have file names that commands refuse.")) << one.out;

    // These rows join the three already stored: one refused name from before, two here and one in
    // db.revsh make 4.
    Put<DmrRev>(r, TBL_REV, {Rev("//depot/a\nb", 2), Rev(std::string("//depot/x\x01", 10), 1)});
    Put<DmrRev>(r, TBL_REVSH, {Rev("//depot/./s", 1)});
    Ran x = r.Q9("-xv");
    EXPECT_EQ(x.status, 255) << x.out;
    const char *lines[] = {
        "db.rev //depot/a/../b#1 - Relative paths (., ..) not allowed in '//depot/a/../b'.",
        "db.rev //depot/a\\x0ab#2 - Non-printable characters not allowed in '//depot/a\\x0ab'.",
        "db.rev //depot/x\\x01#1 - Non-printable characters not allowed in '//depot/x\\x01'.",
        "db.revsh //depot/./s#1 - Relative paths (., ..) not allowed in '//depot/./s'.",
    };
    for (const char *line : lines) EXPECT_EQ(Count(x.out, line), 1) << line << "\n" << x.out;
    // The text db.rev is also the start of db.revsh, so 4 is three lines for db.rev plus one for
    // db.revsh.
    EXPECT_EQ(Count(x.out, "db.rev"), 4) << x.out;
    EXPECT_FALSE(Has(x.out, "//depot/ok")) << x.out;
    EXPECT_FALSE(Has(x.out, "//depot/-1")) << x.out;
    EXPECT_TRUE(Has(x.out, "4 stored revisions have file names that commands refuse.")) << x.out;

    // Only the check of the b-trees.
    EXPECT_EQ(r.Q9("-xvU").status, 0);
}
