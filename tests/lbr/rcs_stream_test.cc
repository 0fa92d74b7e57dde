// The first revision of a new RCS archive is written straight into the
// archive's new copy: the archive is byte for byte what the check-in of a
// collected text writes, and a writer that made the archive meanwhile
// keeps its revision.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "kit/errortext.h"
#include "kit/scratch.h"
#include "lbr/lbr.h"
#include "lbr/rcsarchive.h"
#include "lbr/rcsrev.h"

namespace {

std::unique_ptr<Lbr> Handle(const std::string &path, const std::string &rev, Error *e) {
    return Lbr::Create(0, StrRef("//d/f"), StrRef(path.c_str()), StrRef(rev.c_str()), e);
}

// Opens a write of the text (in pieces of `piece` bytes); the caller
// checks it in.
std::unique_ptr<Lbr> Upload(const std::string &path, const std::string &rev, const std::string &text, int64_t when,
                            Error *e, size_t piece = 7) {
    std::unique_ptr<Lbr> l = Handle(path, rev, e);
    if (!l) return l;
    l->SetModTime((int)when);
    l->Open(1, e);
    for (size_t at = 0; at < text.size() && !e->Test(); at += piece)
        l->Write(text.data() + at, (int)std::min(piece, text.size() - at), e);
    l->Close(e);
    return l;
}

std::string CheckOut(const std::string &path, const std::string &rev) {
    Error e;
    std::unique_ptr<Lbr> l = Handle(path, rev, &e);
    if (!l || !l->Open(0, &e)) return "<none>";
    std::string out;
    char buf[4096];
    int n;
    while ((n = l->Read(buf, sizeof buf, &e)) > 0) out.append(buf, (size_t)n);
    return out;
}

// The archive the check-in of a collected text writes.
std::string Expected(const ScratchDir &dir, const std::string &rev, const std::string &text, int64_t when) {
    Error e;
    std::string in = dir.Write("expected.in", text);
    std::unique_ptr<FileSys> src = FileSys::Create(FST_TEXT);
    src->Set(StrRef(in.c_str()));
    RcsArchive a;
    RcsChunk log;
    RcsCheckin(a, src.get(), StrRef(rev.c_str()), log, StrRef("q9"), StrRef("Exp"), when, &e);
    std::unique_ptr<FileSys> out = FileSys::Create(FST_BINARY);
    std::string path = dir.Path("expected,v");
    out->Set(StrRef(path.c_str()));
    out->Open(FOM_WRITE, &e);
    RcsGenerate(out.get(), a, &e);
    out->Close(&e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    return ReadFileBytes(path);
}

TEST(RcsStream, NewArchiveIsWhatTheCheckinOfTheTextWrites) {
    setenv("TZ", "UTC", 1);
    tzset();
    std::string big;
    for (int i = 0; i < 4000; i++)
        big += i % 7 ? "line " + std::to_string(i) + "\n" : "@@ at " + std::to_string(i) + "@\n";
    struct Case {
        const char *what, *rev;
        std::string text;
    } cases[] = {
        {"empty", "1.1", ""},
        {"one line", "1.1", "plain\n"},
        {"no line end", "1.1", "no newline"},
        {"a lone at sign", "1.1", "@"},
        {"at signs everywhere", "1.1", "@@ at @ signs\n@"},
        {"a later trunk number", "3.7", "later\n"},
        {"big, at signs across pieces", "1.1", big},
    };
    const int64_t when = 1700000000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir("rcsstream");
        std::string path = dir.Path("depot/sub/f");
        Error e;
        std::unique_ptr<Lbr> l = Upload(path, c.rev, c.text, when, &e);
        ASSERT_TRUE(l);
        // The text went straight into the one new file beside the archive.
        EXPECT_EQ(ShellOutput("ls -A " + dir.Path("depot/sub") + " | grep -c '^tmp'"), "1\n");
        l->Checkin(&e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(ReadFileBytes(path + ",v"), Expected(dir, c.rev, c.text, when));
        EXPECT_EQ(CheckOut(path, c.rev), c.text);
        // Nothing is left beside the archive.
        EXPECT_EQ(ShellOutput("ls -A " + dir.Path("depot/sub")), "f,v\n");
    }
}

TEST(RcsStream, AnArchiveMadeMeanwhileKeepsBothRevisions) {
    ScratchDir dir("rcsstream");
    std::string path = dir.Path("depot/f");
    Error e;
    std::unique_ptr<Lbr> late = Upload(path, "1.2", "late @ text\nsecond\n", 0, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    std::unique_ptr<Lbr> first = Upload(path, "1.1", "first\n", 0, &e);
    first->Checkin(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    late->Checkin(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(CheckOut(path, "1.1"), "first\n");
    EXPECT_EQ(CheckOut(path, "1.2"), "late @ text\nsecond\n");
    // A write forsaken before its check-in leaves nothing.
    std::unique_ptr<Lbr> dropped = Upload(dir.Path("depot/g"), "1.1", "dropped\n", 0, &e);
    dropped.reset();
    EXPECT_EQ(ShellOutput("ls -A " + dir.Path("depot")), "f,v\n");
}

}   // namespace
