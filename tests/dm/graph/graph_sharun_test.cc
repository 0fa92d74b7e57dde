// Sorted runs of object ids: the run files' bytes, how many files and
// passes a count of entries takes, the sums of equal ids, and that no
// file outlives the sorter or comes from outside its directory.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "dm/graph/sharun.h"
#include "kit/scratch.h"

namespace {

GraphSha Id(uint32_t n, unsigned char first = 0) {
    GraphSha s;
    s.bytes[0] = first;
    s.bytes[16] = (unsigned char)(n >> 24);
    s.bytes[17] = (unsigned char)(n >> 16);
    s.bytes[18] = (unsigned char)(n >> 8);
    s.bytes[19] = (unsigned char)n;
    return s;
}

// Every entry of the final file, in order.
std::vector<ShaRunEntry> Drain(ShaRunReader &r) {
    std::vector<ShaRunEntry> out;
    Error e;
    while (const ShaRunEntry *en = r.Next(&e)) out.push_back(*en);
    EXPECT_FALSE(e.Test());
    return out;
}

struct ShaRuns : ::testing::Test {
    ScratchDir root{"q9runs"};
    std::string dir = root.Path("runs/c1");
};

TEST_F(ShaRuns, EntryBytesAndTheEmptyRun) {
    Error e;
    {
        ShaRunSorter none(StrRef(dir.c_str()), &e);
        auto r = none.Finish(&e);
        ASSERT_FALSE(e.Test());
        EXPECT_EQ(none.Pass(), 0);
        // One empty file of pass 0, number 1.
        EXPECT_EQ(ReadFileBytes(dir + "/run-0-1.dat"), "");
        EXPECT_TRUE(Drain(*r).empty());
    }
    ShaRunSorter s(StrRef(dir.c_str()), &e);
    GraphSha a = Id(7, 0xab), b = Id(3, 0x01);
    s.Add(a, 1, &e);
    s.Add(b, -2, &e);
    auto r = s.Finish(&e);
    ASSERT_FALSE(e.Test());
    const std::string bytes = ReadFileBytes(dir + "/run-0-1.dat");
    ASSERT_EQ(bytes.size(), 48u);
    // Sorted by id; the value big-endian after the 20 id bytes.
    EXPECT_EQ(bytes.substr(0, 20), std::string((const char *)b.bytes, 20));
    EXPECT_EQ(bytes.substr(20, 4), std::string("\xff\xff\xff\xfe", 4));
    EXPECT_EQ(bytes.substr(24, 20), std::string((const char *)a.bytes, 20));
    EXPECT_EQ(bytes.substr(44, 4), std::string("\x00\x00\x00\x01", 4));
    // Read back: the ids and values as they were added.
    const std::vector<ShaRunEntry> got = Drain(*r);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].id, b);
    EXPECT_EQ(got[0].value, -2);
    EXPECT_EQ(got[1].id, a);
    EXPECT_EQ(got[1].value, 1);
}

TEST_F(ShaRuns, FilesPassesAndSums) {
    const struct {
        int entries;
        int passes;
    } cases[] = {
        {10000, 0},    // one pass-0 file, nothing to merge
        {10001, 1},    // two files, one merge
        {320000, 1},   // 32 files: one group
        {330000, 2},   // 33 files: two files of pass 1, one of pass 2
    };
    for (const auto &k : cases) {
        Error e;
        ShaRunSorter s(StrRef(dir.c_str()), &e);
        // Id 0 once in every 10000 entries, so in every pass-0 file and in
        // both groups of a 33-file merge; the others once each.
        std::map<int, int> expected;
        for (int i = 0; i < k.entries; ++i) {
            const int n = i % 10000 == 0 ? 0 : i;
            s.Add(Id((uint32_t)n), 1, &e);
            expected[n]++;
        }
        auto r = s.Finish(&e);
        ASSERT_FALSE(e.Test()) << k.entries;
        EXPECT_EQ(s.Pass(), k.passes) << k.entries;
        const std::vector<ShaRunEntry> got = Drain(*r);
        if (k.passes) {
            // Merged: every id once, with the sum of its values.
            ASSERT_EQ(got.size(), expected.size()) << k.entries;
            EXPECT_EQ(got[0].id, Id(0));
            EXPECT_EQ(got[0].value, expected[0]) << k.entries;
        } else {
            EXPECT_EQ((int)got.size(), k.entries);
        }
        for (size_t i = 1; i < got.size(); ++i) ASSERT_TRUE(ShaRunEntry::ById(got[i - 1], got[i]) || !k.passes);
        EXPECT_GE(s.TempRecs(), k.entries);
    }
}

TEST_F(ShaRuns, NoFileOutlivesTheSorterAndStaleFilesAreIgnored) {
    // A stale run file beside the sorter's directory, and one in it from
    // a collection that failed.
    ASSERT_EQ(RunShell("mkdir -p '" + dir + "'"), 0);
    std::string stale(24, 'x');
    WriteFileBytes(root.Path("runs/run-0-1.dat"), stale);
    WriteFileBytes(dir + "/run-0-2.dat", stale);
    {
        Error e;
        ShaRunSorter s(StrRef(dir.c_str()), &e);
        for (int i = 0; i < 10001; ++i) s.Add(Id((uint32_t)i), 1, &e);
        auto r = s.Finish(&e);
        ASSERT_FALSE(e.Test());
        const std::vector<ShaRunEntry> got = Drain(*r);
        EXPECT_EQ(got.size(), 10001u);
        for (const ShaRunEntry &en : got) ASSERT_EQ(en.value, 1);
    }
    EXPECT_FALSE(PathExists(dir));
    EXPECT_EQ(ReadFileBytes(root.Path("runs/run-0-1.dat")), stale);
    // A sorter given up half way leaves nothing either.
    {
        Error e;
        ShaRunSorter s(StrRef(dir.c_str()), &e);
        for (int i = 0; i < 25000; ++i) s.Add(Id((uint32_t)i), 1, &e);
        EXPECT_TRUE(PathExists(dir + "/run-0-2.dat"));
    }
    EXPECT_FALSE(PathExists(dir));
}

}   // namespace
