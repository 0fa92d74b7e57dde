// Zip archives: ours pass unzip -t, zip's read back through UnzipFile.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "kit/errortext.h"
#include "kit/scratch.h"
#include "sys/filesys.h"
#include "sys/zip.h"

namespace {

class ZipTest : public ::testing::Test {
protected:
    std::string P(const std::string &n) const { return dir + "/" + n; }
    static std::string ReadEntry(UnzipFile &z, const char *name, Error *e) {
        z.OpenEntry(StrRef(name), e);
        std::string s;
        char buf[1000];
        int n;
        while (!e->Test() && (n = z.Read(buf, sizeof(buf), e)) > 0) s.append(buf, (size_t)n);
        z.CloseEntry();
        return s;
    }
    ScratchDir scratch{"q9ziptest"};
    std::string dir = scratch.Dir();
};

std::string Big() {
    std::string s;
    for (int i = 0; i < 20000; ++i) s += "entry line " + std::to_string(i * 7919 % 10007) + "\n";
    return s;
}

TEST_F(ZipTest, TwoEntriesWrittenByUsPassUnzipAndReadBack) {
    std::string zip = P("bundle.zip"), big = Big(), small = "@pv@ 1 @db.change@ 1\n";
    Error e;
    {
        ZipWriter w;
        w.Open(StrRef(zip.c_str()), &e);
        w.OpenEntry(StrRef("MANIFEST"), &e);
        w.Write(small.data(), (int)small.size(), &e);
        w.CloseEntry(&e);
        w.OpenEntry(StrRef("changedata.jnl"), &e);
        for (size_t i = 0; i < big.size(); i += 4096)
            w.Write(big.data() + i, (int)std::min<size_t>(4096, big.size() - i), &e);
        w.CloseEntry(&e);
        w.Close(&e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    std::string t;
    int rc = RunShell("unzip -t '" + zip + "' 2>&1", &t);
    EXPECT_EQ(rc, 0) << t;
    EXPECT_NE(t.find("No errors detected"), std::string::npos) << t;
    std::string unzipped;
    RunShell("unzip -p '" + zip + "' changedata.jnl", &unzipped);
    EXPECT_EQ(unzipped, big);

    UnzipFile z(StrRef(zip.c_str()), &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_TRUE(z.HasEntry(StrRef("MANIFEST")));
    EXPECT_TRUE(z.HasEntry(StrRef("changedata.jnl")));
    EXPECT_FALSE(z.HasEntry(StrRef("shelfdata.jnl")));
    EXPECT_EQ(ReadEntry(z, "changedata.jnl", &e), big);
    EXPECT_EQ(ReadEntry(z, "MANIFEST", &e), small);
    EXPECT_FALSE(e.Test()) << ErrorText(e);

    // The entry as a byte stream.
    z.OpenEntry(StrRef("MANIFEST"), &e);
    UnzipStream s(&z);
    std::string got;
    for (;;) {
        int c = s.GetChar(&e);
        if (s.AtEnd()) break;
        got += (char)c;
    }
    EXPECT_EQ(got, small);

    ReadEntry(z, "missing.jnl", &e);
    EXPECT_EQ(ErrorText(e), "Error -100 locating entry missing.jnl in zip.");
}

TEST_F(ZipTest, ZipMadeByZipReadsBack) {
    std::string a = P("a.txt"), b = P("sub/b.bin"), zip = P("theirs.zip");
    std::string big = Big(), bin(5000, '\0');
    for (size_t i = 0; i < bin.size(); ++i) bin[i] = (char)(i * 31);
    ASSERT_EQ(RunShell("mkdir -p '" + P("sub") + "'"), 0);
    WriteFileBytes(a, big);
    WriteFileBytes(b, bin);
    int rc = RunShell("cd '" + dir + "' && zip -q theirs.zip a.txt sub/b.bin");
    ASSERT_EQ(rc, 0);
    Error e;
    UnzipFile z;
    z.Open(StrRef(zip.c_str()), &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(ReadEntry(z, "a.txt", &e), big);
    EXPECT_TRUE(ReadEntry(z, "sub/b.bin", &e) == bin);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

// A damaged entry must not read as good data: a stored entry with one
// byte changed still inflates, only its checksum tells.
TEST_F(ZipTest, EntryWithABadChecksumFailsAtItsEnd) {
    std::string a = P("s.txt"), zip = P("stored.zip");
    std::string text = "MARKER stored entry text that will be damaged\n";
    WriteFileBytes(a, text);
    ASSERT_EQ(RunShell("cd '" + dir + "' && zip -q -0 stored.zip s.txt"), 0);
    std::string bytes = ReadFileBytes(zip);
    size_t at = bytes.find("MARKER");
    ASSERT_NE(at, std::string::npos);
    bytes[at] = 'N';
    WriteFileBytes(zip, bytes);

    Error e;
    UnzipFile z;
    z.Open(StrRef(zip.c_str()), &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    ReadEntry(z, "s.txt", &e);
    EXPECT_TRUE(e.CheckId(MsgZip::ReadEntry)) << ErrorText(e);

    // The good archive still reads whole, and a read after the end gives 0.
    ASSERT_EQ(RunShell("cd '" + dir + "' && rm stored.zip && zip -q -0 stored.zip s.txt"), 0);
    Error e2;
    UnzipFile good;
    good.Open(StrRef(zip.c_str()), &e2);
    EXPECT_EQ(ReadEntry(good, "s.txt", &e2), text);
    EXPECT_FALSE(e2.Test()) << ErrorText(e2);
    good.OpenEntry(StrRef("s.txt"), &e2);
    char buf[100];
    EXPECT_EQ(good.Read(buf, sizeof(buf), &e2), (int)text.size());
    EXPECT_EQ(good.Read(buf, sizeof(buf), &e2), 0);
    EXPECT_EQ(good.Read(buf, sizeof(buf), &e2), 0);
    EXPECT_FALSE(e2.Test()) << ErrorText(e2);
}

TEST_F(ZipTest, OpenRefusesExistingOutputAndMissingOrBadInput) {
    std::string there = P("there.zip"), junk = P("junk.zip");
    WriteFileBytes(there, "");
    WriteFileBytes(junk, "not a zip at all");
    struct {
        const char *what;
        std::string want;
    } cases[] = {
        // clang-format off
        {"existing output", "Output zip file " + there + " already exists."},
        {"missing input", "Input zip file " + P("none.zip") + " is missing."},
        {"junk input", "Input zip file " + junk + " is not a readable zip file."},
        // clang-format on
    };
    Error e0, e1, e2;
    ZipWriter w;
    w.Open(StrRef(there.c_str()), &e0);
    EXPECT_FALSE(w.IsOpen());
    UnzipFile u1, u2;
    u1.Open(StrRef(P("none.zip").c_str()), &e1);
    u2.Open(StrRef(junk.c_str()), &e2);
    EXPECT_EQ(ErrorText(e0), cases[0].want);
    EXPECT_EQ(ErrorText(e1), cases[1].want);
    EXPECT_EQ(ErrorText(e2), cases[2].want);
    EXPECT_FALSE(u2.HasEntry(StrRef("x")));
    char buf[4];
    Error e3;
    EXPECT_LT(u2.Read(buf, 4, &e3), 0);
    EXPECT_TRUE(e3.Test());
}

}   // namespace
