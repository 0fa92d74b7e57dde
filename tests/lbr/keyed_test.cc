// Keyword expansion through LbrKeyed: the expansions, and the same output
// whatever the piece sizes on either side.
#include <gtest/gtest.h>

#include <string>

#include "lbr/lbrkeyed.h"
#include "lbr/msglbrsvc.h"
#include "support/tunables.h"

namespace {

// An in-memory revision that hands out at most `chunk` bytes per read.
class MemLbr : public Lbr {
public:
    // The base handle is given a fixed name and revision, "//depot/f" and "1.1", which later tests
    // expect back from the keyed handle and from its errors.
    MemLbr(std::string c, int piece) : Lbr(StrRef("//depot/f"), StrRef("1.1")), content(std::move(c)), chunk(piece) {}
    // The mode is ignored: each open rewinds the read position and drops what was written before,
    // while content stays as it is.
    int Open(int, Error *) override {
        pos = 0;
        written.clear();
        return isOpen = 1;
    }
    void Write(const char *d, int n, Error *) override { written.append(d, (size_t)n); }
    int Read(char *b, int n, Error *) override {
        // The smallest of the caller's size, the chunk and the bytes left wins. At the end nothing
        // is left, so k is 0, and that zero is what stops the loop in ReadAll.
        int k = std::min({n, chunk, (int)(content.size() - pos)});
        memcpy(b, content.data() + pos, (size_t)k);
        pos += (size_t)k;
        return k;
    }
    void Close(Error *) override { isOpen = 0; }
    int Exists() override { return 1; }
    // Written bytes become readable content only here. WriteAll never checks in, so it looks at
    // written instead.
    void Checkin(Error *) override { content = written; }
    void Delete(Error *) override {}

    std::string content, written;
    int chunk;
    size_t pos = 0;
};

// Author is set but empty, which is a different case from a missing variable: "$Author: someone $"
// must shrink to "$Author$". Each call allocates a new dictionary, which is handed to the LbrKeyed
// built with it.
StrDict *Keywords(const char *id) {
    auto *d = new StrBufDict;
    d->SetVar("Id", id);
    d->SetVar("Revision", "9");
    d->SetVar("Author", "");
    return d;
}

std::string ReadAll(const std::string &in, const char *id, int innerChunk, int callerSize, Error *e) {
    LbrKeyed k(new MemLbr(in, innerChunk), Keywords(id));
    k.Open(0, e);
    std::string out;
    std::vector<char> buf((size_t)callerSize);
    int n;
    while ((n = k.Read(buf.data(), callerSize, e)) > 0) out.append(buf.data(), (size_t)n);
    k.Close(e);
    return out;
}

std::string WriteAll(const std::string &in, const char *id, int piece, Error *e) {
    auto *m = new MemLbr("", 1);
    LbrKeyed k(m, Keywords(id));
    k.Open(1, e);
    // With 8 bytes and a piece of 3 the writes are 3, 3 and 2 bytes long. An empty input makes no
    // write, only the open and the close.
    for (size_t at = 0; at < in.size(); at += (size_t)piece)
        k.Write(in.data() + at, (int)std::min((size_t)piece, in.size() - at), e);
    // The close comes before written is looked at, so that a candidate still held back at the end
    // of the input, as in "tail $Id", is part of the comparison.
    k.Close(e);
    return m->written;
}

struct Case {
    const char *in, *id, *out;
};
// The dollar sign that ends one failed candidate may begin the next, so "$Word$Id$" still expands
// its second half, and a newline gives up a candidate, as in "$Id\n$Id$\n".
const Case cases[] = {
    // clang-format off
    {"a $Id$ b", "x", "a $Id: x $ b"},
    {"a $Id$ b", "", "a $Id$ b"},
    {"$Id: old text $", "//depot/f#3", "$Id: //depot/f#3 $"},
    {"$Revision: 1.1 $\n", "x", "$Revision: 9 $\n"},
    {"$Author: someone $", "x", "$Author$"},
    {"cost $5 and $6", "x", "cost $5 and $6"},
    {"tail $Id", "x", "tail $Id"},
    {"$Id\n$Id$\n", "x", "$Id\n$Id: x $\n"},
    {"$Word$Id$", "x", "$Word$Id: x $"},
    {"$$Id$$", "x", "$$Id: x $$"},
    {"$Id$$Id$", "x", "$Id: x $$Id: x $"},
    {"$Id:$", "x", "$Id: x $"},
    {"$", "x", "$"},
    {"", "x", ""},
    {"no keywords at all\n", "x", "no keywords at all\n"},
    // clang-format on
};

TEST(Keyed, ExpansionIsTheSameForEveryPieceSize) {
    for (const Case &c : cases) {
        std::string in = c.in;
        // Size 1 splits every keyword at each of its bytes, and 64 is longer than any input in the
        // table, so whole-input reads are covered too.
        for (int inner = 1; inner <= 64; ++inner)
            for (int caller = 1; caller <= 64; ++caller) {
                Error e;
                std::string out = ReadAll(in, c.id, inner, caller, &e);
                ASSERT_FALSE(e.Test());
                ASSERT_EQ(out, c.out) << "input [" << in << "] inner " << inner << " caller " << caller;
            }
    }
}

TEST(Keyed, WritingExpandsTheSameForEveryPieceAndBufferSize) {
    const int row = Tunables::Index(StrRef("lbr.bufsize"));
    ASSERT_GE(row, 0);
    for (const char *bufsize : {"1", "2", "3", "7", "64", "4096"}) {
        ASSERT_TRUE(Tunables::SetValue(row, StrRef(bufsize)));
        for (const Case &c : cases) {
            std::string in = c.in;
            for (int piece = 1; piece <= 64; ++piece) {
                Error e;
                std::string out = WriteAll(in, c.id, piece, &e);
                ASSERT_FALSE(e.Test());
                ASSERT_EQ(out, c.out) << "input [" << in << "] piece " << piece << " bufsize " << bufsize;
            }
        }
    }
    Tunables::ResetAll();
}

TEST(Keyed, NulByteEndsACandidate) {
    // The lengths are passed because the literals hold a zero byte, at which a plain C string
    // would end: 12 bytes in, and 16 out once "$Id$" has grown by four.
    const std::string in("a $Id\0$Id$ z", 12), want("a $Id\0$Id: x $ z", 16);
    for (int inner : {1, 2, 5, 64})
        for (int caller : {1, 3, 64}) {
            Error e;
            EXPECT_EQ(ReadAll(in, "x", inner, caller, &e), want);
        }
}

TEST(Keyed, OverlongCandidateFailsWithBothMessages) {
    std::string in = "x $Id: ";
    in.append(10485760 + 10000, 'a');
    in += "$\n";
    Error e;
    // The inner handle gives up to 1 MiB a read, so the input of a little over 10 MiB arrives in
    // 11 reads rather than in millions.
    ReadAll(in, "x", 1 << 20, 4096, &e);
    ASSERT_TRUE(e.Test());
    // One Error has to carry both messages at once, so each id is looked for separately.
    EXPECT_TRUE(e.CheckId(MsgLbrSvc::KeywordLongLine));
    EXPECT_TRUE(e.CheckId(MsgLbrSvc::KeywordMalformed));
    const StrPtr *f = e.FindArg(StrRef("file"));
    ASSERT_TRUE(f);
    EXPECT_STREQ(f->Text(), "//depot/f");

    // Just under the limit still expands.
    std::string ok = "$Id: ";
    ok.append(1000, 'a');
    ok += "$";
    Error e2;
    EXPECT_EQ(ReadAll(ok, "x", 7, 4096, &e2), "$Id: x $");
    EXPECT_FALSE(e2.Test());
}

TEST(Keyed, ForwardsToTheInnerHandle) {
    // The raw pointer is kept so that the inner content can be looked at after the check-in.
    auto *m = new MemLbr("$Id$", 64);
    LbrKeyed k(m, Keywords("v"));
    EXPECT_STREQ(k.File().Text(), "//depot/f");
    EXPECT_STREQ(k.Rev().Text(), "1.1");
    Error e;
    k.Open(1, &e);
    k.Write("$Id$", 4, &e);
    k.Close(&e);
    k.Checkin(&e);
    // The content began as the unexpanded "$Id$", so this text can be there only if the write was
    // expanded and the check-in reached the inner handle.
    EXPECT_EQ(m->content, "$Id: v $");
}

}   // namespace
