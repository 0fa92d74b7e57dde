// The digest tally against md5sum of the concatenated names and count.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "dmc/submit/dmdigesttally.h"

namespace {

// Runs the system's md5sum over a temporary file, so the expected digest does not come from the
// code under test. The result is 32 upper-case hex digits, or an empty string when the temporary
// file can't be made or nothing is read back.
std::string Md5sum(const std::string &bytes) {
    char path[] = "/tmp/tallyXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "";
    FILE *f = fdopen(fd, "w");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    std::string cmd = std::string("md5sum ") + path;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[64] = {};
    if (p) {
        // A limit of 33 reads 32 characters and leaves room for the terminator, so the file name
        // md5sum prints after the digest is left out.
        if (!fgets(buf, 33, p)) buf[0] = 0;
        pclose(p);
    }
    remove(path);
    std::string out(buf);
    // md5sum prints lower-case hex, while the tally's digest is compared in upper case.
    for (auto &ch : out) ch = (char)toupper((unsigned char)ch);
    return out;
}

DmrRev Rev(const char *dfile, const char *afile) {
    DmrRev r;
    r.REdfile.Set(dfile);
    r.REafile.Set(afile);
    return r;
}

TEST(DigestTally, EmptyTallyIsTheDigestOfZero) {
    DigestTally t;
    // The -1 and the "stale" text show that Final overwrites both outputs even when nothing was
    // added.
    int32_t n = -1;
    StrBuf out("stale");
    t.Final(&n, out);
    EXPECT_EQ(n, 0);
    EXPECT_STREQ(out.Text(), "CFCD208495D565EF66E7DFF9F98764DA");
    EXPECT_EQ(Md5sum("0"), "CFCD208495D565EF66E7DFF9F98764DA");
}

TEST(DigestTally, MatchesMd5sumOfNamesAndCount) {
    struct {
        std::vector<std::pair<const char *, const char *>> revs;
    } cases[] = {
        // clang-format off
        {{{"//depot/a", "//depot/a"}}},
        {{{"//depot/a", "//depot/a"}, {"//depot/b", "//depot/main/b"}}},
        {{{"//d/x", ""}, {"//d/y", "//d/x"}, {"//d/z", "//d/z"}}},
        // clang-format on
    };
    for (auto &c : cases) {
        DigestTally t;
        std::string bytes;
        for (auto &[d, a] : c.revs) {
            t.Add(Rev(d, a));
            // Builds the same bytes as the tally: target name, then source name, with the number
            // of revisions at the end. The second case gives
            // "//depot/a//depot/a//depot/b//depot/main/b2".
            bytes += d;
            bytes += a;
        }
        bytes += std::to_string(c.revs.size());
        StrBuf out;
        t.Final(nullptr, out);
        EXPECT_EQ(std::string(out.Text()), Md5sum(bytes));
        EXPECT_EQ(t.Count(), (int)c.revs.size());
    }
}

TEST(DigestTally, NamesAreNotDelimitedButTheCountIs) {
    // Both a and b hash "//d/abc1". The same letters spread over two revisions in c give
    // "//d/abc2", so the count alone tells them apart.
    DigestTally a, b, c;
    a.Add(Rev("//d/ab", "c"));
    b.Add(Rev("//d/a", "bc"));
    c.Add(Rev("//d/a", "b"));
    c.Add(Rev("c", ""));
    StrBuf da, db, dc;
    a.Final(nullptr, da);
    b.Final(nullptr, db);
    c.Final(nullptr, dc);
    EXPECT_STREQ(da.Text(), db.Text());
    EXPECT_STRNE(da.Text(), dc.Text());
}

}   // namespace

#include "support/tunables.h"
#include "tests/dm/dm_helper.h"

namespace {

TEST(DigestTally, ChecksumNoteHoldsChangeCountAndDigestInThatOrder) {
    DmFixture f;
    std::string jnl = f.Path("journal");
    Error e;
    f.dm->OpenJournal(jnl.c_str(), &e);
    ASSERT_FALSE(e.Test());
    DigestTally t;
    t.Add(StrRef("//depot/rel/a"), StrRef("//depot/main/a"));
    int32_t n = 0;
    StrBuf digest;
    t.Final(&n, digest);
    const int row = Tunables::Index(StrRef("rpl.checksum.change"));
    // Off by default: no note.
    WriteChangeChecksumNote(f.dm.get(), 12, n, digest, &e);
    f.dm->JournalFlush(&e);
    EXPECT_EQ(DmFileText(jnl).find("@nx@"), std::string::npos);
    Tunables::SetValue(row, StrRef("1"));
    WriteChangeChecksumNote(f.dm.get(), 12, n, digest, &e);
    f.dm->JournalFlush(&e);
    // Switched off again before the assertions, so that a failure can't leave the tunable on for
    // later tests.
    Tunables::SetValue(row, StrRef("0"));
    ASSERT_FALSE(e.Test());
    std::string text = DmFileText(jnl);
    size_t at = text.find("@nx@ 15 ");
    ASSERT_NE(at, std::string::npos) << text;
    std::string line = text.substr(at, text.find('\n', at) - at);
    // The digest covers the two names followed by the count 1. The 12 and the 1 before it are the
    // change and the count passed in.
    std::string expect = " @44@ 12 1 0 0 0 @" + Md5sum("//depot/rel/a//depot/main/a1") + "@ @@ @@ @@ @@ ";
    EXPECT_NE(line.find(expect), std::string::npos) << line;
}

}   // namespace
