// SearchableUnzipFile over zips made by Info-ZIP's zip: the index holds
// what `unzip -Z1` lists; entries opened in name order step through the
// index, others take a binary search; missing names, an empty zip and a
// case-folding server.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "kit/errortext.h"
#include "kit/scratch.h"
#include "support/tunables.h"
#include "sys/zip.h"

namespace {

struct SearchableZipTest : ::testing::Test {
    ScratchDir dir{"q9szip"};
    std::vector<std::string> names;
    std::string zip = dir.Path("many.zip");

    void SetUp() override {
        // 5000 entries in 50 directories, added in shuffled order.
        for (int i = 0; i < 5000; i++) {
            std::string sub = "d" + std::to_string(i % 50);
            std::string name = sub + "/f" + std::to_string(i) + ".txt";
            if (i < 50) { ASSERT_EQ(RunShell("mkdir -p " + dir.Path(sub)), 0); }
            WriteFileBytes(dir.Path(name), name + "\n");
            names.push_back(name);
        }
        names.push_back("MANIFEST");
        WriteFileBytes(dir.Path("MANIFEST"), "export-version = 0.9\n");
        std::vector<std::string> shuffled = names;
        std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(5));
        std::string list;
        for (const std::string &n : shuffled) list += n + "\n";
        WriteFileBytes(dir.Path("list"), list);
        ASSERT_EQ(RunShell("cd " + dir.Dir() + " && zip -q -D many.zip -@ < list"), 0);
        std::sort(names.begin(), names.end());
    }
    void TearDown() override { StrPtr::SetCaseFolding(0); }

    static std::string Content(UnzipFile &z, Error *e) {
        std::string out;
        char buf[256];
        int n;
        while ((n = z.Read(buf, sizeof buf, e)) > 0) out.append(buf, (size_t)n);
        return out;
    }
};

TEST_F(SearchableZipTest, IndexHoldsTheDirectorySorted) {
    Error e;
    SearchableUnzipFile z(StrRef(zip.c_str()), &e);
    z.BuildIndex(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    std::vector<std::string> listed;
    std::string out = ShellOutput("unzip -Z1 " + zip);
    for (size_t p = 0, nl; p < out.size(); p = nl + 1) {
        nl = out.find('\n', p);
        listed.push_back(out.substr(p, nl - p));
    }
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> indexed;
    for (const SearchableUnzipFile::Entry &en : z.Index()) indexed.push_back(en.name.Text());
    EXPECT_EQ(indexed, listed);
    EXPECT_EQ(indexed, names);
}

TEST_F(SearchableZipTest, NameOrderStepsAndOtherOrdersSearch) {
    Error e;
    SearchableUnzipFile z(StrRef(zip.c_str()), &e);
    for (const std::string &n : names) {
        z.OpenEntry(StrRef(n.c_str()), &e);
        ASSERT_FALSE(e.Test()) << n << ": " << ErrorText(e);
        if (n != "MANIFEST") { ASSERT_EQ(Content(z, &e), n + "\n"); }
        z.CloseEntry();
    }
    // From the index's first entry on, every lookup stepped.
    EXPECT_EQ(z.Searches(), 0);
    // The same name twice: the second lookup searches.
    z.OpenEntry(StrRef("d7/f7.txt"), &e);
    EXPECT_EQ(z.Searches(), 1);
    z.OpenEntry(StrRef("d7/f7.txt"), &e);
    EXPECT_EQ(z.Searches(), 2);
    EXPECT_EQ(Content(z, &e), "d7/f7.txt\n");
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    // Starting in the middle: one search, then steps to the end.
    SearchableUnzipFile mid(StrRef(zip.c_str()), &e);
    for (size_t i = 100; i < names.size(); i++) {
        mid.OpenEntry(StrRef(names[i].c_str()), &e);
        ASSERT_FALSE(e.Test()) << names[i] << ": " << ErrorText(e);
    }
    EXPECT_EQ(mid.Searches(), 1);
}

TEST_F(SearchableZipTest, MissingNamesEmptyZipAndCaseFolding) {
    Error e;
    SearchableUnzipFile z(StrRef(zip.c_str()), &e);
    for (const char *missing : {"zzz/after-everything", "d1/f1.tx", "", "MANIFESTO"}) {
        Error me;
        z.OpenEntry(StrRef(missing), &me);
        EXPECT_EQ(ErrorText(me), std::string("Input zip file does not contain an archive entry for ") + missing + ".");
    }
    // The debug lines: a name past every entry has no nearest row.
    Tunables::SetValue(DT_DVCS, StrRef("1"));
    for (const char *missing : {"zzz/after-everything", "d1/f1.tx"}) {
        testing::internal::CaptureStdout();
        Error me;
        z.OpenEntry(StrRef(missing), &me);
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find(std::string("ZipFile doesn't actually contain ") + missing), std::string::npos) << log;
        EXPECT_EQ(log.find("Binary search says") != std::string::npos, missing[0] == 'd') << log;
    }
    Tunables::Unset(StrRef("dvcs"));
    // A case-sensitive server misses another case; a folding one finds it.
    Error ce;
    z.OpenEntry(StrRef("manifest"), &ce);
    EXPECT_TRUE(ce.Test());
    StrPtr::SetCaseFolding(1);
    SearchableUnzipFile folded(StrRef(zip.c_str()), &e);
    Error fe;
    folded.OpenEntry(StrRef("manifest"), &fe);
    ASSERT_FALSE(fe.Test()) << ErrorText(fe);
    EXPECT_EQ(Content(folded, &fe), "export-version = 0.9\n");
    folded.OpenEntry(StrRef("D3/F3.TXT"), &fe);
    EXPECT_EQ(Content(folded, &fe), "d3/f3.txt\n");
    StrPtr::SetCaseFolding(0);

    std::string empty = dir.Path("empty.zip");
    {
        ZipWriter w;
        w.Open(StrRef(empty.c_str()), &e);
        w.Close(&e);
    }
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    SearchableUnzipFile ez(StrRef(empty.c_str()), &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    Error ee;
    ez.OpenEntry(StrRef("MANIFEST"), &ee);
    EXPECT_EQ(ErrorText(ee), "Input zip file does not contain an archive entry for MANIFEST.");
    EXPECT_TRUE(ez.Index().empty());
}

}   // namespace
