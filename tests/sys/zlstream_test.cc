// zlib streams: what the deflater writes every reader inflates again.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "kit/errortext.h"
#include "kit/scratch.h"
#include "support/digest.h"
#include "sys/filesys.h"
#include "sys/zlstream.h"

namespace {

// Round-trip tests for the zlib and gzip classes. Each test writes files into its own scratch
// directory, reads them back through the inflaters and compares the bytes or the error text.
// Data() supplies repeatable input, DeflateInto() turns it into a stream on disk, and Hex() and
// Sha1Of() give a digest to hold against the writer's own. Members initialise in declaration
// order, so scratch has to stay above dir, which is built from it.
class ZStreamTest : public ::testing::Test {
protected:
    std::string P(const std::string &n) const { return dir + "/" + n; }
    ScratchDir scratch{"q9ztest"};
    std::string dir = scratch.Dir();
};

// The same seed and length give the same bytes, as unsigned arithmetic simply wraps. Bit 16 of x
// picks between a compressible text line and one raw byte from the top of x, which may be NUL, so
// callers must carry lengths.
std::string Data(int seed, int n) {
    std::string s;
    unsigned x = (unsigned)seed * 2654435761u + 1;
    while ((int)s.size() < n) {
        x = x * 1103515245u + 12345u;
        if (x & 0x10000) s += "line " + std::to_string(x % 1000) + " repeated text\n";
        else s += (char)(x >> 24);
    }
    // The last text line may overshoot n, so the string is trimmed to exactly n.
    s.resize((size_t)n);
    return s;
}

// High nibble first: 0xa9 gives h[10] and h[9], "a9".
std::string Hex(const unsigned char *md, unsigned n) {
    static const char h[] = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
        s += h[md[i] >> 4];
        s += h[md[i] & 15];
    }
    return s;
}

// One stream of s into a new file at path, in writes of step bytes.
void DeflateInto(const std::string &path, const std::string &s, Error *e, size_t step = 65536) {
    // The file is handed over unopened, so opening it is left to the writer. The append in the
    // first test covers the other arrangement, where the caller opens and closes.
    std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY));
    f->Set(StrRef(path.c_str()));
    DeflateFileWriter d(f.get());
    d.Start(e);
    // The last write takes only what remains. 300000 bytes in steps of 1000 make 300 writes; an
    // empty s makes none, leaving just Start and Finish.
    for (size_t i = 0; i < s.size() && !e->Test(); i += step)
        d.Write(s.data() + i, (int)std::min(step, s.size() - i), e);
    d.Finish(e);
    EXPECT_EQ(d.BytesIn(), (int64_t)s.size());
}

// Hashes through OpenSSL directly, so the expected value does not depend on the Sha1 class under
// test.
std::string Sha1Of(const std::string &s) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(s.data(), s.size(), md, &n, EVP_sha1(), nullptr);
    return Hex(md, n);
}

TEST_F(ZStreamTest, DeflatedStreamsInflateThroughEveryReader) {
    // Seeds and lengths differ, so inflating the wrong stream cannot pass the comparison.
    std::string one = Data(1, 300000), two = Data(2, 70000);
    std::string path = P("objs");
    Error e;
    DeflateInto(path, one, &e, 1000);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    // Must be taken before the append: the file's size now is the offset where the second stream
    // will begin, and also the compressed length of the first.
    int64_t second = (int64_t)ReadFileBytes(path).size();
    {
        // A second stream appended by a caller that holds the file open,
        // digesting every block written.
        std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY));
        f->Set(StrRef(path.c_str()));
        f->Open(FOM_APPEND, &e);
        Sha1 sha;
        // The digest covers the compressed bytes, so it is compared with a hash of the file from
        // second onward, not of two.
        DeflateFileWriter w(f.get(), &sha);
        w.Start(&e);
        w.Write(two.data(), (int)two.size(), &e);
        w.Finish(&e);
        f->Close(&e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        unsigned char md[Sha1::Size];
        sha.Final(md);
        EXPECT_EQ(Hex(md, Sha1::Size), Sha1Of(ReadFileBytes(path).substr((size_t)second)));
    }

    enum Way { STREAM, BULK, READ, DIRECT };
    for (int mem = 0; mem < 2; ++mem) {
        for (Way way : {STREAM, BULK, READ, DIRECT}) {
            SCOPED_TRACE(std::string(mem ? "mapped " : "file ") + std::to_string(way));
            std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY));
            f->Set(StrRef(path.c_str()));
            std::unique_ptr<ZLibInflater> inf;
            if (mem) inf.reset(new ZLMemInflater(f.get(), &e));
            else inf.reset(new ZLInflater(f.get()));
            ASSERT_FALSE(e.Test()) << ErrorText(e);
            EXPECT_EQ(inf->MappedData() != nullptr, mem == 1);
            // One inflater serves both offsets, so Start also has to work after a finished stream.
            // At offset 0 it must stop at the first end mark although more bytes follow.
            for (int64_t off : {(int64_t)0, second}) {
                const std::string &want = off ? two : one;
                std::string got;
                if (way == STREAM) {
                    ZFileStream zs(f.get(), inf.get(), off, &e);
                    for (;;) {
                        int c = zs.GetChar(&e);
                        // The end shows only after a GetChar that found no byte, so test before
                        // appending c.
                        if (zs.AtEnd()) break;
                        got += (char)c;
                    }
                } else if (way == BULK) {
                    // Only a short read ends the stream; none comes after.
                    ZFileStream zs(f.get(), inf.get(), off, &e);
                    char buf[777];
                    while (!zs.AtEnd()) {
                        int n = zs.Read(buf, sizeof(buf), &e);
                        got.append(buf, (size_t)n);
                        // 300000 is 386 full reads of 777 and a last one of 78, which must set
                        // AtEnd at once.
                        EXPECT_EQ(zs.AtEnd(), n < (int)sizeof(buf));
                    }
                    EXPECT_EQ(zs.Read(buf, sizeof(buf), &e), 0);
                    StrBuf all;
                    zs.TakeAll(all, &e);
                    EXPECT_EQ(all.Length(), 0);
                } else if (way == READ) {
                    inf->Start(off, &e);
                    char buf[777];
                    bool end = false;
                    while (!end && !e.Test()) {
                        // The call that sets end may also deliver bytes, so they are appended
                        // before the loop tests it.
                        int n = inf->Read(buf, sizeof(buf), &end, &e);
                        got.append(buf, (size_t)n);
                    }
                } else {
                    inf->Start(off, &e);
                    while (inf->Fill(&e)) {
                        got.append(inf->OutPtr(), (size_t)(inf->OutEnd() - inf->OutPtr()));
                        inf->Consume((int)(inf->OutEnd() - inf->OutPtr()));
                    }
                }
                ASSERT_FALSE(e.Test()) << ErrorText(e);
                // Compared as a bool so that a failure prints two sizes, not the whole contents.
                EXPECT_TRUE(got == want) << "sizes " << got.size() << " " << want.size();
                // Input read ahead into the second stream must not be counted.
                if (off == 0) { EXPECT_EQ(inf->InputUsed(), second); }
                bool end = false;
                char last;
                EXPECT_EQ(inf->Read(&last, 1, &end, &e), 0);
                EXPECT_TRUE(end);
            }
        }
    }
}

TEST_F(ZStreamTest, InflaterReadsAFileTheCallerHoldsOpen) {
    // A pack-like file: a header, then a stream at a known offset.
    std::string path = P("pack");
    std::string body = Data(5, 10000);
    Error e;
    std::unique_ptr<FileSys> w(FileSys::Create(FST_BINARY));
    w->Set(StrRef(path.c_str()));
    w->Open(FOM_WRITE, &e);
    w->Write("HEADER..", 8, &e);
    DeflateFileWriter d(w.get());
    d.Start(&e);
    d.Write(body.data(), (int)body.size(), &e);
    d.Finish(&e);
    w->Close(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);

    std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY));
    f->Set(StrRef(path.c_str()));
    f->Open(FOM_READ, &e);
    char hdr[8];
    ASSERT_EQ(f->Read(hdr, 8, &e), 8);
    {
        ZLInflater inf(f.get());
        // The stream starts right after the 8 header bytes. zs is declared after inf, which it
        // points to, and so is destroyed first.
        ZFileStream zs(f.get(), &inf, 8, &e);
        std::string got;
        for (int c = zs.GetChar(&e); !zs.AtEnd(); c = zs.GetChar(&e)) got += (char)c;
        EXPECT_TRUE(got == body);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
    }
    // Still open for the caller after the inflater is gone.
    EXPECT_GE(f->GetFd(), 0);
    f->Seek(0, &e);
    EXPECT_EQ(f->Read(hdr, 8, &e), 8);
    EXPECT_EQ(std::string(hdr, 8), "HEADER..");
}

TEST_F(ZStreamTest, DamagedStreamsReportWithTheFileName) {
    std::string path = P("obj");
    Error e;
    DeflateInto(path, Data(3, 5000), &e);
    std::string good = ReadFileBytes(path);
    // The expected text is the same for mapped and file input, and for single and bulk reads.
    struct {
        const char *what;
        std::string bytes;
        std::string want;
    } cases[] = {
        // clang-format off
        {"cut short", good.substr(0, good.size() / 2), "inflate returned error: for file " + path + ", the stream ends before its end mark."},
        {"bad header", "\x78\x01garbage", "inflate returned error: for file " + path + ", inflate returned -3."},
        {"empty file", "", "inflate returned error: for file " + path + ", the stream ends before its end mark."},
        // clang-format on
    };
    for (auto &c : cases) {
        WriteFileBytes(path, c.bytes);
        for (int mem = 0; mem < 2; ++mem) {
            for (bool bulk : {false, true}) {
                Error err;
                std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY));
                f->Set(StrRef(path.c_str()));
                std::unique_ptr<ZLibInflater> inf;
                if (mem) inf.reset(new ZLMemInflater(f.get(), &err));
                else inf.reset(new ZLInflater(f.get()));
                ZFileStream zs(f.get(), inf.get(), 0, &err);
                char buf[4096];
                int reads = 0;
                // An error must also lead to AtEnd. The cap turns an endless loop into a failure;
                // 5000 bytes need far fewer calls.
                while (!zs.AtEnd() && ++reads < 100000) {
                    if (bulk) zs.Read(buf, sizeof(buf), &err);
                    else zs.GetChar(&err);
                }
                EXPECT_TRUE(zs.AtEnd()) << c.what;
                EXPECT_EQ(ErrorText(err), c.want) << c.what << " mem " << mem << " bulk " << bulk;
            }
        }
    }
    // A missing file fails to map; the caller falls back.
    Error err;
    std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY));
    f->Set(StrRef(P("missing").c_str()));
    ZLMemInflater m(f.get(), &err);
    EXPECT_EQ(ErrorText(err), "open: " + P("missing") + ": No such file or directory");
}

TEST_F(ZStreamTest, EmptyStreamIsStillAStream) {
    std::string path = P("empty.z");
    Error e;
    DeflateInto(path, "", &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY));
    f->Set(StrRef(path.c_str()));
    ZLInflater inf(f.get());
    ZFileStream zs(f.get(), &inf, 0, &e);
    // One read is needed to discover the end. Unlike a zero-length file, this stream has an end
    // mark, so no error is expected.
    zs.GetChar(&e);
    EXPECT_TRUE(zs.AtEnd());
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

TEST_F(ZStreamTest, GzipFromMemoryInSmallSteps) {
    std::string text = Data(4, 20000);
    std::string path = P("t");
    WriteFileBytes(path, text);
    ASSERT_EQ(RunShell("gzip -k '" + path + "'"), 0);
    std::string gz = ReadFileBytes(path + ".gz");

    Gzip g;
    std::string out;
    char buf[1000];
    size_t fed = 0;
    int rounds = 0;
    Error e;
    // Equal pointers mean no input, which makes the first round fetch a piece.
    g.is = g.ie = gz.data();
    for (;;) {
        // Input arrives in pieces, output room is small.
        if (g.is == g.ie && fed < gz.size()) {
            size_t k = std::min<size_t>(333, gz.size() - fed);
            g.is = gz.data() + fed;
            g.ie = g.is + k;
            fed += k;
        }
        g.os = buf;
        g.oe = buf + sizeof(buf);
        int r = g.Uncompress(&e);
        // Uncompress advances os, so its distance from buf is this round's output, at most 1000
        // bytes.
        out.append(buf, (size_t)(g.os - buf));
        ++rounds;
        // A zero return alone does not finish the loop; the input must be used up or the stream
        // ended.
        if (!r && (g.is == g.ie && fed == gz.size())) break;
        if (!r && g.Ended()) break;
        ASSERT_LT(rounds, 100000);
    }
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_TRUE(out == text);
    // Checked separately because the loop can also stop on exhausted input.
    EXPECT_TRUE(g.Ended());

    struct {
        const char *what;
        // A std::string built with an explicit length keeps the NUL bytes; from a plain literal
        // the second case would stop after 3 of its 14 bytes.
        std::string in;
        const char *msg;
    } bad[] = {
        {"plain text", "plain text, not gzip", "Gzip magic header wrong!"},
        {"broken body", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xff\xff\xff\xff", 14), "Inflate failed!"},
    };
    for (auto &c : bad) {
        Gzip b;
        Error be;
        b.is = c.in.data();
        b.ie = c.in.data() + c.in.size();
        b.os = buf;
        b.oe = buf + sizeof(buf);
        EXPECT_EQ(b.Uncompress(&be), 0) << c.what;
        EXPECT_EQ(ErrorText(be), c.msg) << c.what;
    }
}

}   // namespace
