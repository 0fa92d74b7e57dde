// The git blob id and the SHA-256 of archived content agree with git
// hash-object and sha256sum; a handle already open is refused unread.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kit/errortext.h"
#include "kit/scratch.h"
#include "lbr/gitgraph.h"
#include "lbr/lbr.h"
#include "lbr/msglbr.h"
#include "support/digest.h"

namespace {

// One unopened handle serves GitBlobId and then ContentSha256. The first call must therefore leave
// it closed, or the second would be refused as the next test shows.
TEST(LbrGitId, BlobIdAndSha256OfContent) {
    ScratchDir dir("q9gitid");
    std::string mib;
    // The product is taken in unsigned arithmetic, so its wrap past 32 bits is defined and gives
    // the same mebibyte on each run.
    for (int i = 0; i < 1 << 20; ++i) mib.push_back((char)(((unsigned)i * 7919u) >> 3));
    const struct {
        const char *name;
        std::string content;
    } cases[] = {{"empty", ""}, {"three", "ab\n"}, {"mib", mib}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.Write(c.name, c.content);
        Error e;
        std::unique_ptr<Lbr> l(Lbr::Create(9, StrRef("//d/f"), StrRef(path.c_str()), StrRef("1.1"), &e));
        ASSERT_TRUE(l);
        GraphSha id;
        // Starting at -1 makes the empty case prove that a size of 0 was really stored.
        int64_t size = -1;
        l->GitBlobId(&id, &size, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        StrBuf hex;
        id.Fmt(hex);
        std::string git;
        ASSERT_EQ(RunShell("git hash-object '" + path + "'", &git), 0);
        EXPECT_EQ(std::string(hex.Text()) + "\n", git);
        EXPECT_EQ(size, (int64_t)c.content.size());
        unsigned char digest[32];
        l->ContentSha256(digest, &e);
        StrBuf hex256;
        Sha256::FmtHex(digest, hex256);
        std::string sum;
        ASSERT_EQ(RunShell("sha256sum '" + path + "'", &sum), 0);
        // sha256sum prints 64 hex digits and then the file name, so only the digits are compared.
        EXPECT_EQ(sum.substr(0, 64), hex256.Text());
        EXPECT_FALSE(e.Test()) << ErrorText(e);
    }
}

TEST(LbrGitId, RefusesAnOpenHandle) {
    ScratchDir dir("q9gitid");
    const std::string path = dir.Write("f", "content");
    Error e;
    std::unique_ptr<Lbr> l(Lbr::Create(9, StrRef("//d/f"), StrRef(path.c_str()), StrRef("1.1"), &e));
    ASSERT_TRUE(l);
    l->Open(0, &e);
    char one;
    ASSERT_EQ(l->Read(&one, 1, &e), 1);
    GraphSha id;
    // Marker values in the id, the size and later the digest show that a refused call writes none
    // of its results.
    id.bytes[0] = 1;
    int64_t size = 7;
    l->GitBlobId(&id, &size, &e);
    EXPECT_TRUE(e.CheckId(MsgLbr::AlreadyOpen)) << ErrorText(e);
    EXPECT_NE(ErrorText(e).find(path), std::string::npos);
    EXPECT_EQ(id.bytes[0], 1);   // untouched
    EXPECT_EQ(size, 7);
    // Without this the next CheckId could be satisfied by the error GitBlobId left behind.
    e.Clear();
    unsigned char digest[32] = {9};
    l->ContentSha256(digest, &e);
    EXPECT_TRUE(e.CheckId(MsgLbr::AlreadyOpen));
    EXPECT_EQ(digest[0], 9);
    // The read position is where the caller left it.
    e.Clear();
    // The first read took the 'c' of "content", so the next byte is 'o' unless a refused call read
    // or rewound the handle.
    char next;
    ASSERT_EQ(l->Read(&next, 1, &e), 1);
    EXPECT_EQ(next, 'o');
    l->Close(&e);
}

}   // namespace
