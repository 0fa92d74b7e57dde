#include <gtest/gtest.h>

#include "support/error.h"
#include "support/strbuf.h"

TEST(StrBuf, EmptySharesNoStorage) {
    StrBuf a, b;
    EXPECT_EQ(a.Text(), b.Text());
    EXPECT_EQ(a.BufSize(), 0);
    a.Append("x");
    EXPECT_STREQ(a.Text(), "x");
}

TEST(Error, PlaceholdersAndSeverity) {
    static constexpr ErrorId id = {ErrorOf(99, 1, E_FAILED, EV_UNKNOWN, 1), "[%argc% - no|No] such file(s)."};
    Error e;
    e.Set(id) << "//d/x";
    StrBuf out;
    e.Fmt(out, Error::EF_PLAIN);
    EXPECT_STREQ(out.Text(), "//d/x - no such file(s).");
    EXPECT_TRUE(e.Test());
    Error f;
    f.Set(id);
    out.Clear();
    f.Fmt(out, Error::EF_PLAIN);
    EXPECT_STREQ(out.Text(), "No such file(s).");
}
