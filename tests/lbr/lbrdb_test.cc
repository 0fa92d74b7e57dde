// Revisions as rows of "tiny.db" in the current directory.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <string>

#include "kit/scratch.h"
#include "lbr/lbrdb.h"
#include "lbr/msglbr.h"

namespace {

class LbrDbTest : public ::testing::Test {
protected:
    // The table's name is relative, so each test moves into its own scratch directory, after
    // saving the old one for TearDown.
    void SetUp() override {
        ASSERT_TRUE(getcwd(old, sizeof(old)));
        ASSERT_EQ(chdir(scratch.Dir().c_str()), 0);
    }
    // This runs before the fixture's members are destroyed, so the process has left the scratch
    // directory by the time its ScratchDir goes. The empty branch merely uses up the result of
    // chdir.
    void TearDown() override {
        if (chdir(old)) {}
    }
    // Empty content skips the write, leaving a check-in that follows only an open and a close.
    // Errors gather in e for the caller to test.
    static void Store(const char *file, const char *rev, const std::string &content, int fold, Error *e) {
        LbrDb h{StrRef(file), StrRef(rev)};
        h.SetFoldCase(fold);
        h.Open(1, e);
        if (!content.empty()) h.Write(content.data(), (int)content.size(), e);
        h.Close(e);
        h.Checkin(e);
    }
    // The size must not exceed the 64 bytes of buf. The default of 3 makes a read of 3000 bytes
    // take 1000 calls and a last one that returns zero. A failed open gives an empty string, so
    // callers must look at e to tell it from an empty revision.
    static std::string Fetch(const char *file, const char *rev, int fold, Error *e, int size = 3) {
        LbrDb h{StrRef(file), StrRef(rev)};
        h.SetFoldCase(fold);
        std::string out;
        if (!h.Open(0, e)) return out;
        char buf[64];
        int n;
        while ((n = h.Read(buf, size, e)) > 0) out.append(buf, (size_t)n);
        h.Close(e);
        return out;
    }
    // Names come in directory order, which is enough for callers that expect no file or just one.
    std::vector<std::string> Files() {
        std::vector<std::string> names;
        DIR *d = opendir(".");
        while (struct dirent *de = readdir(d))
            if (de->d_name[0] != '.') names.push_back(de->d_name);
        closedir(d);
        return names;
    }

    ScratchDir scratch{"q9tiny"};
    char old[4096];
};

TEST_F(LbrDbTest, ReadBeforeTheTableExistsFailsAndCreatesNothing) {
    Error e;
    Fetch("//depot/a", "1.1", 0, &e);
    ASSERT_TRUE(e.Test());
    ASSERT_TRUE(e.CheckId(MsgLbr::CheckoutFail));
    // The file argument is the depot path and the revision joined by a slash.
    EXPECT_STREQ(e.FindArg(StrRef("file"))->Text(), "//depot/a/1.1");
    EXPECT_TRUE(Files().empty());
}

TEST_F(LbrDbTest, EmptyCheckinReadsBackAsZeroBytes) {
    Error e;
    Store("//depot/empty", "1.1", "", 0, &e);
    ASSERT_FALSE(e.Test());
    LbrDb h(StrRef("//depot/empty"), StrRef("1.1"));
    StrBuf hex;
    // Starting at -1 shows that the zero below was really stored by Digest.
    int64_t size = -1;
    Lbr::Digest(&h, &hex, nullptr, &size, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(size, 0);
    EXPECT_STREQ(hex.Text(), "D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_EQ(Files(), std::vector<std::string>{"tiny.db"});   // no journal beside it
}

TEST_F(LbrDbTest, ContentRoundTripsReplacesAndDeletes) {
    std::string bin;
    // Since 7 is odd, the cast runs through all 256 byte values before repeating, zero bytes and
    // high bytes included.
    for (int i = 0; i < 3000; ++i) bin += (char)(i * 7);
    Error e;
    Store("//depot/b", "1.1", bin, 0, &e);
    Store("//depot/b", "1.2", "second", 0, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(Fetch("//depot/b", "1.1", 0, &e), bin);
    // Checking in the same file and revision again replaces that row, and 1.2 must keep its own
    // text.
    Store("//depot/b", "1.1", "replaced", 0, &e);
    EXPECT_EQ(Fetch("//depot/b", "1.1", 0, &e, 64), "replaced");
    EXPECT_EQ(Fetch("//depot/b", "1.2", 0, &e), "second");

    LbrDb d(StrRef("//depot/b"), StrRef("1.1"));
    d.Delete(&e);
    ASSERT_FALSE(e.Test());
    Fetch("//depot/b", "1.1", 0, &e);
    EXPECT_TRUE(e.CheckId(MsgLbr::CheckoutFail));
    // The expected failure is still held in e, so it is cleared before the next fetch uses it.
    e.Clear();
    EXPECT_EQ(Fetch("//depot/b", "1.2", 0, &e), "second");
}

TEST_F(LbrDbTest, FoldedCaseFindsRowsOfEitherCase) {
    Error e;
    Store("//Depot/Mixed", "1.1", "old row", 0, &e);   // stored before case folding
    Store("//Depot/New", "1.1", "new row", 1, &e);     // stored folded
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(Fetch("//Depot/Mixed", "1.1", 1, &e), "old row");
    EXPECT_EQ(Fetch("//DEPOT/NEW", "1.1", 1, &e), "new row");
    // Reading in lower case with folding off finds the row, which shows that the folded store used
    // the lower-case name.
    EXPECT_EQ(Fetch("//depot/new", "1.1", 0, &e), "new row");
    ASSERT_FALSE(e.Test());

    // Delete tries the name as given, then folded.
    LbrDb d(StrRef("//DEPOT/New"), StrRef("1.1"));
    d.SetFoldCase(1);
    d.Delete(&e);
    ASSERT_FALSE(e.Test());
    Fetch("//depot/new", "1.1", 0, &e);
    EXPECT_TRUE(e.CheckId(MsgLbr::CheckoutFail));
}

}   // namespace
