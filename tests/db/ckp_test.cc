// Checkpoint and rotated-journal names, and the digest file against md5sum.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "db/ckpnames.h"
#include "db/journalfile.h"
#include "kit/scratch.h"

namespace {

// The exit status is dropped, so a command that fails shows up only as short or empty output.
std::string Shell(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof(b), p)) > 0) out.append(b, n);
    pclose(p);
    return out;
}

std::string Upper(std::string s) {
    // toupper is undefined for negative values, which a plain char above 127 can be, hence the
    // cast.
    for (auto &c : s) c = (char)toupper((unsigned char)c);
    return s;
}

}   // namespace

TEST(CkpNames, NamesByPrefixAndCompression) {
    struct Case {
        const char *prefix;
        int n;
        bool gz;
        const char *ckp;
        const char *jnl;
    };
    // An empty prefix selects the long words, any other prefix the short .ckp. and .jnl. forms:
    // "site", 0, true gives site.ckp.0.gz.
    const Case cases[] = {
        // clang-format off
        {"", 7, false, "checkpoint.7", "journal.7"},
        {"", 12, true, "checkpoint.12.gz", "journal.12.gz"},
        {"/backup/site", 3, false, "/backup/site.ckp.3", "/backup/site.jnl.3"},
        {"site", 0, true, "site.ckp.0.gz", "site.jnl.0.gz"},
        // clang-format on
    };
    for (const auto &c : cases) {
        EXPECT_EQ(CkpNames::Checkpoint(StrRef(c.prefix), c.n, c.gz), c.ckp);
        EXPECT_EQ(CkpNames::Journal(StrRef(c.prefix), c.n, c.gz), c.jnl);
    }
    EXPECT_EQ(CkpNames::DigestFile(StrRef("site.ckp.3")), "site.ckp.3.md5");
}

TEST(CkpNames, DigestFileMatchesMd5sum) {
    ScratchDir scratch("q9ckp");
    const std::string &dir = scratch.Dir();
    for (bool gz : {false, true}) {
        StrBuf name = CkpNames::Checkpoint(StrRef((dir + "/site").c_str()), 4, gz);
        CkpDigest md5;
        Error e;
        {
            DbJournalFile j(gz ? DbJournalFile::Gzip : DbJournalFile::Text);
            j.SetName(name);
            // Attached before Open, so the digest covers the file from its first byte.
            j.SetDigest(&md5);
            // Much smaller than the 200 notes, so the digest has to add up over several buffer
            // flushes.
            j.SetBufSize(1024);
            j.Open(1, &e);
            DbJournalNote n;
            n.type = 0;
            n.s[0] = "/root";
            for (int i = 0; i < 200; ++i) j.WriteNote(n, &e);
            j.Close(&e);
        }
        ASSERT_FALSE(e.Test());
        StrBuf hex;
        // Taken only after Close, once the last buffered text has gone through the digest.
        md5.Final(hex);
        CkpNames::WriteDigestFile(name, hex, &e);
        ASSERT_FALSE(e.Test());

        std::string q = "'" + std::string(name.Text()) + "'";
        // The digest is of the uncompressed text, so a gzip file is unpacked before md5sum sees
        // it.
        std::string sum = Shell(gz ? "gzip -dc " + q + " | md5sum" : "md5sum " + q);
        // The first 32 characters are the hex digits; the name md5sum prints after them is "-" for
        // piped input, so the line is built from the real name.
        std::string want = "MD5 (" + std::string(name.Text()) + ") = " + Upper(sum.substr(0, 32)) + "\n";
        FILE *f = fopen(CkpNames::DigestFile(name).Text(), "r");
        ASSERT_NE(f, nullptr);
        char line[1024] = {};
        size_t n = fread(line, 1, sizeof(line) - 1, f);
        fclose(f);
        EXPECT_EQ(std::string(line, n), want);
        if (!gz) {
            // The same as md5sum's tagged form, digits upper-cased.
            std::string tagged = Shell("md5sum --tag " + q);
            // The last 33 characters are the 32 digits and the newline. Only they are upper-cased,
            // since the path before them must match in its own case.
            EXPECT_EQ(Upper(tagged.substr(tagged.size() - 33)), want.substr(want.size() - 33));
            EXPECT_EQ(tagged.substr(0, tagged.size() - 33), want.substr(0, want.size() - 33));
        }
    }
}
