// A check-in whose new text cannot be read again while its delta is made
// fails: the delta would lack the lines, a stored revision that checks out
// wrong.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kit/errortext.h"
#include "kit/readonce.h"
#include "kit/scratch.h"
#include "lbr/rcsarchive.h"
#include "lbr/rcsrev.h"

namespace {

std::unique_ptr<FileSys> FileAt(const std::string &path) {
    std::unique_ptr<FileSys> f = FileSys::Create(FST_BINARY);
    f->Set(StrRef(path.c_str()));
    return f;
}

// An archive of 1.2 with 1.1 below it from the file at path: 1.1 is kept
// as the delta from 1.2's text to the file's.
void CheckinBelow(const ScratchDir &d, RcsArchive &a, const std::string &path, Error *e) {
    RcsChunk log;
    std::unique_ptr<FileSys> base = FileAt(d.Write("base", "x\ny\n"));
    RcsCheckin(a, base.get(), StrRef("1.2"), log, StrRef("q9"), StrRef("Exp"), 1700000100, e);
    if (e->Test()) return;
    std::unique_ptr<FileSys> below = FileAt(path);
    RcsCheckin(a, below.get(), StrRef("1.1"), log, StrRef("q9"), StrRef("Exp"), 1700000000, e);
}

TEST(RcsReadFaults, ADeltaToATextReadOnceFails) {
    // compare: the new text shares a line with 1.2, compared again;
    // copy: it shares none, its lines are only copied into the delta.
    for (const std::string text : {"x\nz\n", "only new\n"}) {
        SCOPED_TRACE(text);
        ScratchDir d;
        {
            ReadOnceFile once(d.Path("once"), text);
            ASSERT_TRUE(once.Ok());
            RcsArchive a;
            Error e;
            CheckinBelow(d, a, d.Path("once"), &e);
            ASSERT_TRUE(e.Test()) << "a delta of lines never read went in";
            EXPECT_NE(ErrorText(e).find("Illegal seek"), std::string::npos) << ErrorText(e);
        }
        // From a plain file the revision goes in, and GNU co gives it back.
        RcsArchive a;
        Error e;
        CheckinBelow(d, a, d.Write("plain", text), &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        std::unique_ptr<FileSys> out = FileAt(d.Path("f,v"));
        out->Open(FOM_WRITE, &e);
        RcsGenerate(out.get(), a, &e);
        out->Close(&e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        std::string got;
        ASSERT_EQ(RunShell("co -q -p1.1 '" + d.Path("f,v") + "'", &got), 0);
        EXPECT_EQ(got, text);
    }
}

}   // namespace
