// Digests of revision content agree with md5sum for the RCS kind and for
// the raw-gzip kind, whose content is the gzip file's bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "kit/scratch.h"
#include "lbr/lbr.h"

namespace {

// The path sits in single quotes for the shell, so it must contain none itself. The hex is
// upper-cased because Digest returns its digits that way.
std::string Md5sum(const std::string &path) {
    std::string out;
    EXPECT_EQ(0, RunShell("md5sum '" + path + "'", &out));
    std::string hex = out.substr(0, 32);
    for (char &c : hex) c = (char)toupper((unsigned char)c);
    return hex;
}

// One Error runs through all the steps and is checked once at the end. A failed ASSERT leaves only
// this helper, so the calling test goes on.
void Write(int type, const std::string &file, const std::string &rev, const std::string &text) {
    Error e;
    std::unique_ptr<Lbr> l(Lbr::Create(type, StrRef("//d/f"), StrRef(file.c_str()), StrRef(rev.c_str()), &e));
    ASSERT_TRUE(l);
    l->Open(1, &e);
    l->Write(text.data(), (int)text.size(), &e);
    l->Close(&e);
    l->Checkin(&e);
    ASSERT_FALSE(e.Test());
}

std::string Digest(int type, const std::string &file, const std::string &rev, int64_t *size) {
    Error e;
    std::unique_ptr<Lbr> l(Lbr::Create(type, StrRef("//d/f"), StrRef(file.c_str()), StrRef(rev.c_str()), &e));
    StrBuf hex;
    EXPECT_TRUE(Lbr::Digest(l.get(), &hex, nullptr, size, &e));
    return hex.Text();
}

}   // namespace

TEST(LbrDigest, RcsAndRawGzipKinds) {
    setenv("TZ", "UTC", 1);
    ScratchDir d("q9digest");
    std::string file = d.Path("f");
    Write(0, file, "1.1", "first\n");
    // RCS doubles an "@" on disk, so this digest matches only if taken over the unescaped text,
    // with no newline added at its end.
    Write(0, file, "1.2", "second @ text\nno newline");
    int64_t size = 0;
    d.Write("want", "first\n");
    EXPECT_EQ(Md5sum(d.Path("want")), Digest(0, file, "1.1", &size));
    // Five letters and the newline.
    EXPECT_EQ(6, size);
    d.Write("want", "second @ text\nno newline");
    EXPECT_EQ(Md5sum(d.Path("want")), Digest(0, file, "1.2", &size));

    Write(3, file, "1.3", std::string(5000, 'g'));
    // Kind 3 wrote this file; kind 7 digests its compressed bytes as they are, so the size is the
    // file's and not 5000.
    EXPECT_EQ(Md5sum(file + ",d/1.3.gz"), Digest(7, file, "1.3", &size));
    EXPECT_EQ((int64_t)ReadFileBytes(file + ",d/1.3.gz").size(), size);
}
