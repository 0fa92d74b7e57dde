#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kit/errortext.h"
#include "kit/scratch.h"
#include "lbr/lbr.h"
#include "lbr/lbrfile.h"
#include "lbr/lbrflush.h"
#include "lbr/lbrrcs.h"
#include "lbr/msglbr.h"
#include "lbr/rcsarchive.h"
#include "lbr/rcsrev.h"
#include "support/debug.h"
#include "support/digest.h"
#include "support/tunables.h"
#include "sys/faultfilesys.h"

namespace {

class UtcZone : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

void CheckIn(const std::string &path, const std::string &rev, const std::string &text, Error *e) {
    std::unique_ptr<Lbr> l(Lbr::Create(0, StrRef("//d/f"), StrRef(path.c_str()), StrRef(rev.c_str()), e));
    ASSERT_TRUE(l);
    l->Open(1, e);
    l->Write(text.data(), (int)text.size(), e);
    l->Close(e);
    l->Checkin(e);
}

std::string CheckOut(const std::string &path, const std::string &rev, Error *e, int bufSize = 4096) {
    std::unique_ptr<Lbr> l(Lbr::Create(0, StrRef("//d/f"), StrRef(path.c_str()), StrRef(rev.c_str()), e));
    if (!l || !l->Open(0, e)) return "<fail>";
    std::string out;
    std::vector<char> buf((size_t)bufSize);
    int n;
    while ((n = l->Read(buf.data(), bufSize, e)) > 0) out.append(buf.data(), (size_t)n);
    l->Close(e);
    return out;
}

std::string RandomText(std::mt19937 &rng) {
    static const char *const pieces[] = {"plain line\n", "with @ at sign\n",
                                         "@@ doubled\n", "@\n",
                                         "\n",           "long " + std::string(3000, 'x') == "" ? "" : "tail\n",
                                         "tab\tline\n"};
    std::string s;
    int lines = (int)(rng() % 12);
    for (int i = 0; i < lines; ++i) s += pieces[rng() % 7];
    if (rng() % 5 == 0) s += std::string(5000, 'L') + "\n";
    if (rng() % 4 == 0 && !s.empty()) s.pop_back();   // no final newline
    return s;
}

}   // namespace

TEST(RcsRevCmp, Table) {
    struct Case {
        const char *a, *b;
        int rel;
    } cases[] = {
        // clang-format off
        {"1.2", "1.3", RCS_DOWN},          {"2.1", "1.3", RCS_UP},           {"1.3.1.1", "1.3", RCS_ATBRANCH},
        {"1.3.1.2", "1.3.1", RCS_NUMBRANCH}, {"1.3.2.1", "1.3.0.2", RCS_NUMBRANCH}, {"1.3.1.5", "1.3.1.2", RCS_OUT},
        {"1.3.1.1", "1.3.1.2", RCS_IN},    {"1.3.2.1", "1.3.1.1", RCS_MISMATCH}, {"1.3", "1.3.1.1", RCS_MISMATCH},
        {"1.3", "1.3", RCS_EQUAL},         {"1.3.0.2", "1.3.2.1", RCS_MISMATCH},
        // clang-format on
        // Numbers read as the C library reads them: blanks and a sign
        // before the digits, a field without digits as 0, a saturating
        // value; a trailing dot ends the number.
        // clang-format off
        {" 1.2", "1.2", RCS_EQUAL},        {"1.", "1", RCS_EQUAL},           {"1.x", "1.0", RCS_EQUAL},
        {"99999999999999999999.1", "1.1", RCS_UP}, {"1.-2", "1.1", RCS_DOWN}, {"1.2", "", RCS_ATBRANCH},
        {"", "", RCS_EQUAL},               {"0.4", "0.4", RCS_DOWN},
        // clang-format on
    };
    for (const auto &c : cases) EXPECT_EQ(c.rel, RcsRevCmp(c.a, c.b)) << c.a << " vs " << c.b;
}

TEST(RcsParse, ErrorsAndQuirks) {
    struct Case {
        std::string text;
        const char *message;   // null: parses
    } cases[] = {
        // clang-format off
        {"head 1.1;\nsymbols b:1.3 a:1.2;\naccess x;\ncomment @# @;\nlocks; strict;\ndesc\n@@\n", nullptr},
        {"head 1.1;\naccess a ,b;\nsymbols;\nlocks;\ndesc\n@@\n", nullptr},
        {"head 1.1;\naccess;\nsymbols a:1.2,b:1.3;\nlocks;\ndesc\n@@\n", "RCS expected ;!"},
        // clang-format on
        {"head 1.1;\n1.1\ndate 2020.01.01.00.00.00; author 123; state Exp;\nbranches; next ;\ndesc\n@@\n",
         "RCS expected <string>, got <rev>!"},
        {"head 1.1;\ndesc\n@abc", "RCS EOF in @ block!"},
        // A count past 64 bits is longer than any file (2^64 + 3 must not
        // wrap round to 3).
        // clang-format off
        {"head 1.1;\ndesc\n%18446744073709551619\nabc\n", "RCS EOF in @ block!"},
        {"head 1.1;\n" + std::string(128, 'w') + ";\ndesc\n@@\n", "RCS token too big!"},
        {"head 1.1;\n" + std::string(127, 'w') + ";\ndesc\n@@\n", "RCS expected desc!"},
        {"head 1.1;\ndesc\n@@\n1.1\nlog\n@@\ntext\n@@\n", "RCS log without matching revision!"},
        {"head 1.1;\ndesc\n@@\nwhat\n", "RCS expected EOF!"},
        // clang-format on
        // A word holding a NUL is no keyword, whatever its length.
        // clang-format off
        {"head 1.1;\n" + std::string("desc\0", 5) + "\n@@\n", "RCS expected desc!"},
        {"head 1.1;\n" + std::string("de\0c", 4) + "\n@@\n", "RCS expected desc!"},
        {"head 1.1;\n" + std::string("d\0", 2) + "\n@@\n", "RCS expected desc!"},
        // clang-format on
    };
    for (const auto &c : cases) {
        RcsSource src;
        src.SetMemory(c.text.data(), (int64_t)c.text.size());
        RcsArchive a;
        Error e;
        a.Parse(&src, nullptr, &e);
        if (!c.message) {
            EXPECT_FALSE(e.Test()) << c.text;
            continue;
        }
        ASSERT_TRUE(e.Test()) << c.text;
        std::string msg = ErrorText(e);
        EXPECT_NE(std::string::npos, msg.find(c.message)) << msg;
        EXPECT_NE(std::string::npos, msg.find("RCS parse error at line")) << msg;
    }
    // "a ,b" is two names, "a,b" one; a counted string is taken as it is.
    std::string t = "head 1.1;\naccess a ,b c,d;\nsymbols;\nlocks;\ndesc\n%5\nab@cd\n";
    RcsSource src;
    src.SetMemory(t.data(), (int64_t)t.size());
    RcsArchive a;
    Error e;
    a.Parse(&src, nullptr, &e);
    ASSERT_FALSE(e.Test());
    ASSERT_EQ(3u, a.access.size());
    EXPECT_STREQ("c,d", a.access[2].name.Text());
    EXPECT_EQ("ab@cd", std::string(a.desc.Bytes(), (size_t)a.desc.length));
}

TEST_F(UtcZone, GnuRcsReadsWhatWeWrite) {
    std::mt19937 rng(42);
    for (int round = 0; round < 8; ++round) {
        ScratchDir d("q9rcs");
        std::string path = d.Path("file");
        std::vector<std::string> texts;
        int revs = 1 + (int)(rng() % 8);
        Error e;
        for (int r = 1; r <= revs; ++r) {
            texts.push_back(RandomText(rng));
            CheckIn(path, "1." + std::to_string(r), texts.back(), &e);
            ASSERT_FALSE(e.Test()) << "round " << round << " rev " << r;
        }
        std::string log;
        ASSERT_EQ(0, RunShell("rlog '" + path + ",v'", &log));
        EXPECT_NE(std::string::npos, log.find("total revisions: " + std::to_string(revs))) << log;
        EXPECT_NE(std::string::npos, log.find("author: q9;  state: Exp;")) << log;
        for (int r = 1; r <= revs; ++r) {
            std::string rev = "1." + std::to_string(r), gnu;
            ASSERT_EQ(0, RunShell("co -q -p" + rev + " '" + path + ",v'", &gnu)) << rev;
            ASSERT_EQ(texts[(size_t)r - 1], gnu) << "round " << round << " rev " << rev;
            ASSERT_EQ(texts[(size_t)r - 1], CheckOut(path, rev, &e, 1 + (int)(rng() % 64))) << rev;
        }
    }
}

TEST_F(UtcZone, WeReadWhatGnuRcsWrites) {
    ScratchDir d("q9rcs");
    std::string f = d.Path("w");
    std::string script = "cd '" + d.Dir() +
                         "' && "
                         "printf 'one\\ntwo\\n' > w && ci -q -i -t-desc -m1 w && "
                         "co -q -l w && printf 'one\\ntwo @ at\\nthree\\n' > w && ci -q -m2 w && "
                         "co -q -l w && printf 'one\\nthree\\nfour' > w && ci -q -m3 w && "
                         "co -q -l -r1.2 w && printf 'branch @@\\n' > w && ci -q -r1.2.1.1 -m4 w && "
                         "co -q -l -r1.2.1.1 w && printf 'branch two\\n' > w && ci -q -m5 w && "
                         "rcs -q -nsym:1.2 -nbr:1.2.1 w,v";
    ASSERT_EQ(0, RunShell(script + " 2>&1"));
    const char *revs[] = {"1.1", "1.2", "1.3", "1.2.1.1", "1.2.1.2"};
    std::vector<std::string> old;
    Error e;
    for (const char *r : revs) {
        std::string gnu;
        ASSERT_EQ(0, RunShell(std::string("co -q -p") + r + " '" + f + ",v'", &gnu));
        old.push_back(gnu);
        EXPECT_EQ(gnu, CheckOut(f, r, &e)) << r;
        EXPECT_FALSE(e.Test()) << r;
        // Small reads split lines, "@@" pairs and the pieces of each delta.
        for (int size : {1, 2, 3, 5, 8}) EXPECT_EQ(gnu, CheckOut(f, r, &e, size)) << r << " reads of " << size;
    }
    // Our new head keeps every old revision readable by GNU co.
    CheckIn(f, "1.4", "new head\n", &e);
    ASSERT_FALSE(e.Test());
    std::string gnu;
    ASSERT_EQ(0, RunShell("co -q -p1.4 '" + f + ",v'", &gnu));
    EXPECT_EQ("new head\n", gnu);
    ASSERT_EQ(0, RunShell("co -q -p1.3 '" + f + ",v'", &gnu));
    EXPECT_EQ("one\nthree\nfour", gnu);
    ASSERT_EQ(0, RunShell("co -q -p1.2.1.2 '" + f + ",v'", &gnu));
    EXPECT_EQ("branch two\n", gnu);
    // A revision added at the end of the branch is a forward delta.
    CheckIn(f, "1.2.1.3", "branch two\nand @ three", &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    ASSERT_EQ(0, RunShell("co -q -p1.2.1.3 '" + f + ",v'", &gnu));
    EXPECT_EQ("branch two\nand @ three", gnu);
    ASSERT_EQ(0, RunShell("co -q -p1.4 '" + f + ",v'", &gnu));
    EXPECT_EQ("new head\n", gnu);
    for (size_t i = 0; i < old.size(); ++i) {
        ASSERT_EQ(0, RunShell(std::string("co -q -p") + revs[i] + " '" + f + ",v'", &gnu)) << revs[i];
        EXPECT_EQ(old[i], gnu) << revs[i];
        EXPECT_EQ(old[i], CheckOut(f, revs[i], &e, 3)) << revs[i];
    }
    std::string log;
    RunShell("rlog '" + f + ",v'", &log);
    EXPECT_NE(std::string::npos, log.find("sym: 1.2")) << log;
}

TEST_F(UtcZone, BinaryContentFromGnuRcs) {
    ScratchDir d("q9rcs");
    std::string f = d.Path("b");
    std::string bytes;
    for (int i = 0; i < 600; ++i) bytes += char(i * 7 % 256);
    WriteFileBytes(f, bytes);
    ASSERT_EQ(0, RunShell("cd '" + d.Dir() + "' && rcs -q -i -kb -t-desc b && ci -q -m1 b 2>&1"));
    Error e;
    EXPECT_EQ(bytes, CheckOut(f, "1.1", &e));
    // A new head keeps the archive's binary expansion mode for GNU co.
    std::string next = bytes.substr(100) + std::string("\0\n@@\r", 6) + bytes.substr(0, 50);
    CheckIn(f, "1.2", next, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    std::string gnu;
    ASSERT_EQ(0, RunShell("co -q -p1.2 '" + f + ",v'", &gnu));
    EXPECT_EQ(next, gnu);
    ASSERT_EQ(0, RunShell("co -q -p1.1 '" + f + ",v'", &gnu));
    EXPECT_EQ(bytes, gnu);
    EXPECT_EQ(bytes, CheckOut(f, "1.1", &e, 7));
}

TEST_F(UtcZone, DeleteAndBranches) {
    ScratchDir d("q9rcs");
    // Deleting the last revision removes the empty directories above the
    // archive: a file here keeps that walk from climbing into $TMPDIR.
    d.Write("keep", "");
    std::string p = d.Path("x");
    Error e;
    CheckIn(p, "1.1", "a\n", &e);
    CheckIn(p, "1.2", "a\nb\n", &e);
    ASSERT_FALSE(e.Test());
    // No branch 1.2.1 exists: a branch check-in fails and writes nothing.
    std::string before = ReadFileBytes(p + ",v");
    CheckIn(p, "1.2.1.1", "br\n", &e);
    ASSERT_TRUE(e.Test());
    std::string msg = ErrorText(e);
    EXPECT_NE(std::string::npos, msg.find("RCS no branch to revision 1.2.1.1!")) << msg;
    EXPECT_EQ(before, ReadFileBytes(p + ",v"));
    e.Clear();

    // Deleting the oldest trunk revision drops it; deleting the head while
    // 1.2 lives marks it; deleting everything removes the file.
    std::unique_ptr<Lbr> l(Lbr::Create(0, StrRef("//d/x"), StrRef(p.c_str()), StrRef("1.1"), &e));
    l->Delete(&e);
    ASSERT_FALSE(e.Test());
    std::string log;
    RunShell("rlog '" + p + ",v'", &log);
    EXPECT_NE(std::string::npos, log.find("total revisions: 1")) << log;
    l = Lbr::Create(0, StrRef("//d/x"), StrRef(p.c_str()), StrRef("1.2"), &e);
    l->Delete(&e);
    ASSERT_FALSE(e.Test());
    EXPECT_FALSE(FileSys::FileExists((p + ",v").c_str()));
}

TEST(LbrFiles, KindsNamesDigestsAndDroppedWrites) {
    ScratchDir d("q9rcs");
    std::string base = d.Path("depot/a");
    std::string content = "content with\nlines\n" + std::string(10000, 'z');
    struct Kind {
        int type;
        std::string file;
    } kinds[] = {{1, base + ",d/1.3"}, {3, base + ",d/1.3.gz"}, {4, base + ",t"}, {6, base + ".gz"}};
    Error e;
    for (const auto &k : kinds) {
        std::unique_ptr<Lbr> w(Lbr::Create(k.type, StrRef("//d/a"), StrRef(base.c_str()), StrRef("1.3"), &e));
        ASSERT_TRUE(w);
        w->Open(1, &e);
        w->Write(content.data(), (int)content.size(), &e);
        w->Close(&e);
        w->Checkin(&e);
        ASSERT_FALSE(e.Test()) << k.type;
        EXPECT_TRUE(FileSys::FileExists(k.file.c_str())) << k.file;
        StrBuf hex;
        int64_t size = 0;
        std::unique_ptr<Lbr> r(Lbr::Create(k.type, StrRef("//d/a"), StrRef(base.c_str()), StrRef("1.3"), &e));
        ASSERT_TRUE(Lbr::Digest(r.get(), &hex, nullptr, &size, &e));
        MD5 md5;
        md5.Update(content.data(), (int)content.size());
        StrBuf want;
        md5.Final(want);
        EXPECT_STREQ(want.Text(), hex.Text()) << k.type;
        EXPECT_EQ((int64_t)content.size(), size);
    }
    EXPECT_EQ(0, RunShell("gzip -t '" + base + ",d/1.3.gz'"));
    std::string zcat;
    RunShell("zcat '" + base + ",d/1.3.gz'", &zcat);
    EXPECT_EQ(content, zcat);
    // Code 7 reads the gzip bytes unchanged.
    std::unique_ptr<Lbr> raw(Lbr::Create(7, StrRef("//d/a"), StrRef(base.c_str()), StrRef("1.3"), &e));
    EXPECT_EQ((int64_t)ReadFileBytes(base + ",d/1.3.gz").size(), Lbr::Size(raw.get(), &e));

    // A write dropped before check-in leaves the archive as it was.
    std::string before = ReadFileBytes(base + ",d/1.3");
    {
        std::unique_ptr<Lbr> w(Lbr::Create(1, StrRef("//d/a"), StrRef(base.c_str()), StrRef("1.3"), &e));
        w->Open(1, &e);
        w->Write("other", 5, &e);
        w->Close(&e);
    }
    EXPECT_EQ(before, ReadFileBytes(base + ",d/1.3"));
    std::string leftovers;
    RunShell("ls '" + base + ",d'", &leftovers);
    EXPECT_EQ("1.3\n1.3.gz\n", leftovers);

    // Unknown codes, purged revisions, missing revisions.
    Error bad;
    EXPECT_EQ(nullptr, Lbr::Create(10, StrRef("n"), StrRef("f"), StrRef("1.1"), &bad));
    EXPECT_EQ(2, bad.GetErrorCount());
    std::unique_ptr<Lbr> purged(Lbr::Create(5, StrRef("n"), StrRef("f"), StrRef("1.1"), &e));
    Error pe;
    EXPECT_EQ(0, purged->Open(0, &pe));
    EXPECT_TRUE(pe.CheckId(MsgLbr::Purged));
    std::unique_ptr<Lbr> missing(Lbr::Create(1, StrRef("n"), StrRef(base.c_str()), StrRef("9.9"), &e));
    Error me;
    EXPECT_EQ(0, Lbr::Size(missing.get(), &me));
    EXPECT_TRUE(me.CheckId(MsgLbr::OpenFail));
}

// Revisions come from other servers' rows: one that is not a plain file
// name makes no handle of a kind that would read, write or delete a file
// by it, and nothing is made anywhere (the archive folder is two levels
// down, so "../../x" would land beside it).
TEST(LbrFiles, RevisionThatIsNoPlainNameMakesNoHandle) {
    ScratchDir d("q9rev");
    const std::string base = d.Path("depot/sub/a");
    const std::vector<std::string> bad = {
        "../../x", "..", ".", "a/b", "/abs", "1.1\n", std::string("1.\x7f", 3), std::string("1\0x", 3)};
    for (int type : {0, 1, 2, 3, 7, 8}) {
        for (const std::string &rev : bad) {
            SCOPED_TRACE(std::to_string(type) + " " + rev);
            Error e;
            const StrRef r(rev.data(), (int)rev.size());
            EXPECT_FALSE(Lbr::RevisionOk(type, StrRef("//d/a"), r, &e));
            EXPECT_EQ(nullptr, Lbr::Create(type, StrRef("//d/a"), StrRef(base.c_str()), r, &e));
            EXPECT_TRUE(e.CheckId(MsgLbr::BadRevision)) << ErrorText(e);
            EXPECT_NE(ErrorText(e).find("//d/a"), std::string::npos) << ErrorText(e);
        }
    }
    // Empty: the kinds that join it to the folder refuse it; RCS reads the
    // head, and the kinds that never name a file by it take anything.
    for (auto [type, ok] : {std::pair{1, false}, {3, false}, {7, false}, {0, true}, {2, true}, {8, true}}) {
        Error e;
        EXPECT_EQ(Lbr::RevisionOk(type, StrRef("//d/a"), StrRef(""), &e), ok) << type;
    }
    for (int type : {4, 5, 6, 9}) {
        Error e;
        EXPECT_TRUE(Lbr::RevisionOk(type, StrRef("//d/a"), StrRef("../../x"), &e)) << type;
    }
    for (const char *rev : {"1.3", "1.12.2.1", "x y"}) {
        Error e;
        std::unique_ptr<Lbr> l(Lbr::Create(1, StrRef("//d/a"), StrRef(base.c_str()), StrRef(rev), &e));
        EXPECT_TRUE(l) << rev << ErrorText(e);
    }
    EXPECT_EQ(ShellOutput("find '" + d.Dir() + "' -mindepth 1"), "");
}

TEST_F(UtcZone, EveryKindDigestsAsMd5sumAndKeepsItsArchiveOnADroppedWrite) {
    ScratchDir d("q9rcs");
    std::string base = d.Path("depot/k");
    std::string content = "first @ line\n@@\n" + std::string(9000, 'q') + "\nno final newline";
    std::string plain = d.Path("plain");
    ASSERT_TRUE(WriteFileBytes(plain, content));
    std::string want;
    ASSERT_EQ(0, RunShell("md5sum '" + plain + "' | cut -c1-32 | tr a-f A-F", &want));
    want.pop_back();
    struct Kind {
        int type;
        std::string archive;
    } kinds[] = {{0, base + ",v"}, {1, base + ",d/1.2"}, {3, base + ",d/1.2.gz"}, {4, base + ",t"}, {6, base + ".gz"}};
    Error e;
    for (const auto &k : kinds) {
        // RCS gets an older revision first, so 1.2 is read through a delta.
        if (k.type == 0) CheckIn(base, "1.1", "older\n@\n", &e);
        std::unique_ptr<Lbr> w(Lbr::Create(k.type, StrRef("//d/k"), StrRef(base.c_str()), StrRef("1.2"), &e));
        ASSERT_TRUE(w);
        w->Open(1, &e);
        w->Write(content.data(), (int)content.size(), &e);
        w->Close(&e);
        w->Checkin(&e);
        ASSERT_FALSE(e.Test()) << k.type << ErrorText(e);
        w.reset();
        StrBuf hex;
        std::unique_ptr<Lbr> r(Lbr::Create(k.type, StrRef("//d/k"), StrRef(base.c_str()), StrRef("1.2"), &e));
        ASSERT_TRUE(Lbr::Digest(r.get(), &hex, nullptr, nullptr, &e)) << k.type;
        EXPECT_EQ(want, hex.Text()) << k.type;

        // Written and closed but dropped before check-in: the archive and
        // its directory stay as they were.
        std::string before = ReadFileBytes(k.archive), dirBefore, dirAfter;
        std::string dir = k.archive.substr(0, k.archive.rfind('/'));
        RunShell("ls -a '" + dir + "'", &dirBefore);
        {
            std::unique_ptr<Lbr> x(Lbr::Create(k.type, StrRef("//d/k"), StrRef(base.c_str()), StrRef("1.2"), &e));
            x->Open(1, &e);
            x->Write("replacement\n", 12, &e);
            x->Close(&e);
        }
        ASSERT_FALSE(e.Test()) << k.type;
        EXPECT_EQ(before, ReadFileBytes(k.archive)) << k.type;
        RunShell("ls -a '" + dir + "'", &dirAfter);
        EXPECT_EQ(dirBefore, dirAfter) << k.type;
    }
}

TEST(RcsCheckout, ClaimedLineCountsNearTheIntLimitStayBounded) {
    // 1.2 claims two billion added lines and 1.1 deletes INT32_MAX lines
    // across them: the line arithmetic must not overflow (the sanitizer
    // build traps it), and counts the texts do not hold are damage.
    std::string t =
        "head 1.3;\naccess;\nsymbols;\nlocks;\ncomment @# @;\n\n\n"
        "1.3\ndate 2020.01.01.00.00.00;  author q9;  state Exp;\nbranches;\nnext 1.2;\n\n"
        "1.2\ndate 2020.01.01.00.00.00;  author q9;  state Exp;\nbranches;\nnext 1.1;\n\n"
        "1.1\ndate 2020.01.01.00.00.00;  author q9;  state Exp;\nbranches;\nnext ;\n\n\n"
        "desc\n@@\n\n\n1.3\nlog\n@@\ntext\n@h\n@\n\n\n1.2\nlog\n@@\ntext\n@a1 2000000000\nx\n@\n\n\n"
        "1.1\nlog\n@@\ntext\n@d1 2147483647\n@\n";
    RcsSource src;
    src.SetMemory(t.data(), (int64_t)t.size());
    RcsArchive a;
    Error e;
    a.Parse(&src, nullptr, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    for (const char *rev : {"1.2", "1.1"}) {
        Error ce;
        RcsCkout co(&a);
        co.Checkout(rev, &ce);
        EXPECT_TRUE(ce.CheckId(MsgLbr::EditOutside)) << rev << ": " << ErrorText(ce);
        EXPECT_TRUE(ce.CheckId(MsgLbr::CheckoutFail)) << rev;
    }
}

TEST(RcsCheckout, ChunksOfMoreLinesThanTheStartsBoundReadALineAtATime) {
    // The head's text has more lines than the starts of all chunks' lines
    // may take: it is read a line at a time, the delta's added lines from
    // their starts, in one text and across reads that end inside a line
    // and between the two "@" of a pair.
    const size_t lines = (1 << 22) + 5;
    std::string head(lines, '\n');
    head.replace(3, 1, "a@@b\n");
    head += "last @@ line";
    const std::string delta = "d2 2\na5 2\nnew @@ one\nnew two\n";
    std::string t =
        "head 1.2;\naccess;\nsymbols;\nlocks; strict;\ncomment @# @;\n\n\n"
        "1.2\ndate 2020.01.01.00.00.00;  author q9;  state Exp;\nbranches;\nnext 1.1;\n\n"
        "1.1\ndate 2020.01.01.00.00.00;  author q9;  state Exp;\nbranches;\nnext ;\n\n\n"
        "desc\n@@\n\n\n1.2\nlog\n@@\ntext\n@" +
        head + "@\n\n\n1.1\nlog\n@@\ntext\n@" + delta + "@\n";
    RcsSource src;
    src.SetMemory(t.data(), (int64_t)t.size());
    RcsArchive a;
    Error e;
    a.Parse(&src, nullptr, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    auto unquote = [](std::string s) {
        for (size_t at = s.find("@@"); at != std::string::npos; at = s.find("@@", at + 1)) s.erase(at, 1);
        return s;
    };
    const std::string two = unquote(head);
    const std::string one = "\na@b\n\nnew @ one\nnew two\n" + two.substr(8);
    ASSERT_EQ('\n', two[7]);
    auto readAll = [](RcsCkout &co, int size) {
        std::string out;
        std::vector<char> buf((size_t)size);
        for (int n; (n = co.Read(buf.data(), size)) > 0;) out.append(buf.data(), (size_t)n);
        return out;
    };
    for (int size : {4, 4096}) {
        RcsCkout co(&a);
        co.Checkout("1.1", &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_TRUE(one == readAll(co, size)) << size;
    }
    std::vector<StrBuf> both = {StrBuf("1.2"), StrBuf("1.1")};
    RcsCkout many(&a);
    many.CheckoutMany(both);
    char part[5];
    for (size_t i : {1, 0, 1}) {
        ASSERT_TRUE(many.Select(i, &e)) << ErrorText(e);
        many.Read(part, sizeof part);
        ASSERT_TRUE(many.Select(i, &e)) << ErrorText(e);
        EXPECT_TRUE((i ? one : two) == readAll(many, 4097)) << i;
    }
    // The head's lines took no starts: what the reads hold stays small.
    EXPECT_LT(many.HeldBytes(), 1 << 20);
}

TEST_F(UtcZone, EdgeTextSequencesRoundTripThroughGnuCo) {
    // Empty texts, unchanged texts and final-newline changes make empty or
    // one-sided deltas.
    const std::vector<std::vector<std::string>> sequences = {
        {"", ""},
        {"a\n", "a\n"},
        {"a", "a\n", "a"},
        {"", "x", ""},
        {"x\ny", "x\ny\nz"},
        {"@", "@@", "@\n@"},
        {"a\nb\n", "b\n", "a\nb\n"},
    };
    for (const auto &texts : sequences) {
        ScratchDir d("q9rcs");
        std::string path = d.Path("e");
        Error e;
        for (size_t i = 0; i < texts.size(); ++i) {
            CheckIn(path, "1." + std::to_string(i + 1), texts[i], &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        }
        for (size_t i = 0; i < texts.size(); ++i) {
            std::string rev = "1." + std::to_string(i + 1), gnu;
            ASSERT_EQ(0, RunShell("co -q -p" + rev + " '" + path + ",v'", &gnu)) << rev;
            EXPECT_EQ(texts[i], gnu) << rev << " of " << texts.size();
            EXPECT_EQ(texts[i], CheckOut(path, rev, &e, 1)) << rev << " of " << texts.size();
        }
    }
}

TEST(RcsFind, TwoEntriesOfOneRevisionYieldTheOneTheLookAroundFromTheLastFoundReaches) {
    // A damaged archive holds 1.2 twice: the first entry's next is 1.1,
    // the second, after 1.1, ends the list. Each delta text goes to the
    // first entry a look from the revision found last reaches, so each
    // entry has its own; which of them a lookup gives follows from the
    // lookups and additions before it.
    std::string t = "head 1.3;\naccess;\nsymbols;\nlocks;\ncomment @# @;\n\n";
    const char *const headers[][2] = {{"1.3", "1.2"}, {"1.2", "1.1"}, {"1.1", ""}, {"1.2", ""}};
    for (const auto &h : headers)
        t += std::string("\n") + h[0] + "\ndate 2020.01.01.00.00.00;  author q9;  state Exp;\nbranches;\nnext " + h[1] +
             ";\n";
    // Revisions with no text after them: a look round the list is long.
    for (int r = 50; r < 90; r++)
        t += "\n1." + std::to_string(r) + "\ndate 2020.01.01.00.00.00;  author q9;  state Exp;\nbranches;\nnext ;\n";
    t += "\n\ndesc\n@@\n";
    const char *const logs[][3] = {{"1.3", "three", "three\n"},
                                   {"1.2", "first", "d1 1\na1 1\ntwo\n"},
                                   {"1.1", "one", "d1 1\na1 1\none\n"},
                                   {"1.2", "second", "d1 1\na1 1\nsecond two\n"}};
    for (const auto &l : logs) t += std::string("\n\n") + l[0] + "\nlog\n@" + l[1] + "@\ntext\n@" + l[2] + "@\n";
    RcsSource src;
    src.SetMemory(t.data(), (int64_t)t.size());
    auto parse = [&](RcsArchive &a) {
        Error e;
        a.Parse(&src, nullptr, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        ASSERT_EQ(44u, a.revisions.size());
    };
    auto log = [](RcsRevision *r) { return r ? std::string(r->log.Bytes(), (size_t)r->log.length) : "<none>"; };
    // Steps: "?N" looks N up and expects the log given; "+N@X" adds N
    // after the revision whose log is X ("+N@" at the front, "+N$" at
    // the end).
    struct Step {
        const char *what, *expect;
    };
    const std::vector<std::vector<Step>> runs = {
        {{"?1.2", "second"},
         {"?1.2", "second"},
         {"?1.1", "one"},
         {"?1.2", "second"},
         {"?1.3", "three"},
         {"?1.2", "first"},
         {"?1.2", "first"},
         {"?1.9", "<none>"},
         {"?1.2", "first"},
         {"?1.1", "one"},
         {"?1.2", "second"},
         {"?1.60", ""},
         {"?1.2", "first"},
         {"?1.89", ""},
         {"?1.2", "first"},
         {"?1.1", "one"},
         {"?1.60", ""},
         {"?1.1", "one"},
         {"?1.2", "second"}},
        {{"?1.3", "three"}, {"+1.2.1.1@first", ""}, {"?1.2", "second"}, {"?1.3", "three"}, {"?1.2", "first"}},
        {{"?1.1", "one"}, {"+1.4@", ""}, {"?1.2", "first"}, {"?1.1", "one"}, {"+1.0$", ""}, {"?1.2", "first"}},
    };
    for (size_t run = 0; run < runs.size(); run++) {
        RcsArchive a;
        parse(a);
        for (const Step &s : runs[run]) {
            std::string w = s.what + 1;
            if (s.what[0] == '?') {
                Error e;
                EXPECT_EQ(s.expect, log(a.Find(StrRef(w.c_str()), &e))) << "run " << run << ": " << s.what;
                continue;
            }
            if (w.back() == '$') {
                a.AddRevision(StrRef(w.substr(0, w.size() - 1).c_str()), true, nullptr);
                continue;
            }
            const size_t at = w.find('@');
            RcsRevision *after = nullptr;
            for (auto &r : a.revisions)
                if (log(r.get()) == w.substr(at + 1)) after = r.get();
            a.AddRevision(StrRef(w.substr(0, at).c_str()), false, after);
        }
    }
    // A check-out looks from the head: the next of 1.3 is the first 1.2.
    RcsArchive a;
    parse(a);
    Error e;
    RcsCkout co(&a);
    co.Checkout("1.2", &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    char buf[64];
    EXPECT_EQ("two\n", std::string(buf, (size_t)co.Read(buf, sizeof buf)));
}

TEST(RcsParse, TrunkTargetStopsAfterItsDeltaText) {
    // What follows 1.3's delta text is never read with target 1.3: damage
    // there does not matter. A branch target reads every delta text.
    std::string head = "head 1.5;\naccess;\nsymbols;\nlocks;\ncomment @# @;\n\n";
    for (int r = 5; r >= 1; --r) {
        head += "\n1." + std::to_string(r) + "\ndate 2020.01.01.00.00.00;  author q9;  state Exp;\nbranches";
        head += r == 2 ? " 1.2.1.1;\n" : ";\n";
        head += "next " + (r > 1 ? "1." + std::to_string(r - 1) : std::string()) + ";\n";
    }
    head += "\n1.2.1.1\ndate 2020.01.01.00.00.00;  author q9;  state Exp;\nbranches;\nnext ;\n\n\ndesc\n@@\n";
    std::string texts =
        "\n\n1.5\nlog\n@@\ntext\n@five\n@\n\n\n1.4\nlog\n@@\ntext\n@d1 1\na1 1\nfour\n@\n"
        "\n\n1.3\nlog\n@@\ntext\n@d1 1\na1 1\nthree\n@\n";
    std::string rest =
        "\n\n1.2\nlog\n@@\ntext\n@d1 1\na1 1\ntwo\n@\n\n\n1.1\nlog\n@@\ntext\n@d1 1\na1 1\none\n@\n"
        "\n\n1.2.1.1\nlog\n@@\ntext\n@d1 1\na1 1\nbranch\n@\n";
    struct Case {
        std::string tail;
        const char *target;
        bool parses;
        const char *text;   // check-out of the target
    } cases[] = {
        // clang-format off
        {rest, "1.3", true, "three\n"},
        {"\n\n1.2\nlog\n@unterminated", "1.3", true, "three\n"},
        {"\n\n1.2\nlog\n@unterminated", "1.1", false, nullptr},
        {"\n\n1.2\nlog\n@unterminated", "1.2.1.1", false, nullptr},
        {rest, "1.2.1.1", true, "branch\n"},
        {rest, "1.1", true, "one\n"},
        // clang-format on
    };
    for (const auto &c : cases) {
        std::string t = head + texts + c.tail;
        RcsSource src;
        src.SetMemory(t.data(), (int64_t)t.size());
        RcsArchive a;
        Error e;
        a.Parse(&src, c.target, &e);
        ASSERT_EQ(c.parses, !e.Test()) << c.target << ": " << ErrorText(e);
        if (!c.parses) continue;
        Error ignore;
        RcsRevision *two = a.Find(StrRef("1.2"), &ignore);
        ASSERT_TRUE(two);
        EXPECT_EQ(strcmp(c.target, "1.3") != 0, two->hasText) << c.target;
        RcsCkout co(&a);
        co.Checkout(c.target, &e);
        ASSERT_FALSE(e.Test()) << c.target << ": " << ErrorText(e);
        char buf[64];
        int n = co.Read(buf, sizeof(buf));
        EXPECT_EQ(c.text, std::string(buf, (size_t)n)) << c.target;
    }
}

TEST_F(UtcZone, FoldedCaseReadsTheMixedCaseArchiveAndRewritesItFolded) {
    ScratchDir d("q9rcs");
    struct Cwd {
        char old[4096];
        bool ok;
        explicit Cwd(const std::string &to) : ok(getcwd(old, sizeof(old)) && chdir(to.c_str()) == 0) {}
        ~Cwd() {
            if (ok && chdir(old)) {}
        }
    } cwd(d.Dir());
    ASSERT_TRUE(cwd.ok);
    // Folding lower-cases the whole path: work below the scratch directory.
    ASSERT_EQ(0, RunShell("printf 'mixed one\\n' > MiXed && ci -q -i -t-desc -m1 MiXed 2>&1"));
    Error e;
    auto open = [&](const char *rev) {
        std::unique_ptr<Lbr> l(Lbr::Create(0, StrRef("//d/MiXed"), StrRef("MiXed"), StrRef(rev), &e));
        l->SetFoldCase(1);
        return l;
    };
    {
        std::unique_ptr<Lbr> l = open("1.1");
        ASSERT_TRUE(l->Exists());
        StrBuf hex;
        ASSERT_TRUE(Lbr::Digest(l.get(), &hex, nullptr, nullptr, &e)) << ErrorText(e);
    }
    {
        std::unique_ptr<Lbr> l = open("1.2");
        l->Open(1, &e);
        l->Write("mixed two\n", 10, &e);
        l->Close(&e);
        l->Checkin(&e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    // The archive now lives under the folded name only, with both revisions.
    EXPECT_TRUE(FileSys::FileExists("mixed,v"));
    EXPECT_FALSE(FileSys::FileExists("MiXed,v"));
    std::string gnu;
    EXPECT_EQ(0, RunShell("co -q -p1.1 mixed,v", &gnu));
    EXPECT_EQ("mixed one\n", gnu);
    EXPECT_EQ(0, RunShell("co -q -p1.2 mixed,v", &gnu));
    EXPECT_EQ("mixed two\n", gnu);
    // When both names exist, the folded one is read.
    ASSERT_EQ(0, RunShell("printf 'other\\n' > MiXed && ci -q -i -t-desc -m1 MiXed 2>&1"));
    std::unique_ptr<Lbr> l = open("1.2");
    std::vector<char> buf(64);
    ASSERT_TRUE(l->Open(0, &e)) << ErrorText(e);
    int n = l->Read(buf.data(), 64, &e);
    EXPECT_EQ("mixed two\n", std::string(buf.data(), (size_t)std::max(n, 0)));
    l->Close(&e);
}

TEST(LbrFiles, DamagedGzipCopyFailsInsteadOfReadingShort) {
    ScratchDir d("q9rcs");
    std::string base = d.Path("z");
    std::string content;
    for (int i = 0; i < 20000; ++i) content += std::to_string(i * 7919 % 10007) + "\n";
    Error e;
    {
        std::unique_ptr<Lbr> w(Lbr::Create(3, StrRef("//d/z"), StrRef(base.c_str()), StrRef("1.1"), &e));
        w->Open(1, &e);
        w->Write(content.data(), (int)content.size(), &e);
        w->Close(&e);
        w->Checkin(&e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    std::string gz = ReadFileBytes(base + ",d/1.1.gz");
    std::string flipped = gz;
    flipped[flipped.size() / 2] ^= 0x55;
    for (const std::string &bad : {gz.substr(0, gz.size() / 2), gz.substr(0, gz.size() - 4), flipped}) {
        ASSERT_TRUE(WriteFileBytes(base + ",d/1.1.gz", bad));
        std::unique_ptr<Lbr> r(Lbr::Create(3, StrRef("//d/z"), StrRef(base.c_str()), StrRef("1.1"), &e));
        Error re;
        StrBuf hex;
        Lbr::Digest(r.get(), &hex, nullptr, nullptr, &re);
        EXPECT_TRUE(re.Test()) << bad.size() << " of " << gz.size() << " bytes";
    }
}

// A long history of small edits of one text: every revision reads back as
// it was written, from our check-out and GNU co, so edits that cut pieces
// many times over land in the right place.
TEST_F(UtcZone, LongHistoryOfSmallEditsReadsBackEveryRevision) {
    std::mt19937 rng(9);
    ScratchDir d("q9rcs");
    std::string path = d.Path("file");
    std::vector<std::string> lines;
    for (int i = 0; i < 300; ++i) lines.push_back("line " + std::to_string(i) + "\n");
    std::vector<std::string> texts;
    Error e;
    for (int r = 1; r <= 120; ++r) {
        for (int k = 0; k < 4; ++k) {
            size_t at = rng() % lines.size();
            switch (rng() % 3) {
            case 0: lines[at] = "changed " + std::to_string(r) + "\n"; break;
            case 1: lines.insert(lines.begin() + (long)at, "added " + std::to_string(r) + "\n"); break;
            default:
                if (lines.size() > 1) lines.erase(lines.begin() + (long)at);
            }
        }
        std::string all;
        for (auto &l : lines) all += l;
        texts.push_back(all);
        CheckIn(path, "1." + std::to_string(r), all, &e);
        ASSERT_FALSE(e.Test()) << r;
    }
    for (int r = 1; r <= 120; ++r) {
        std::string rev = "1." + std::to_string(r);
        ASSERT_EQ(texts[(size_t)r - 1], CheckOut(path, rev, &e, 4096)) << rev;
        if (r % 17 == 1) {
            std::string gnu;
            ASSERT_EQ(0, RunShell("co -q -p" + rev + " '" + path + ",v'", &gnu)) << rev;
            ASSERT_EQ(texts[(size_t)r - 1], gnu) << rev;
        }
    }
}

// One walk for many trunk revisions of a long history compares each
// revision it passes with the few targets at or above it, not with every
// target still below: the texts are those GNU co gives, and the numbers
// compared (the "rcs" debug lines) grow with the history plus the targets.
TEST_F(UtcZone, OneWalkOverALongTrunkComparesEachTargetOnlyWhereItLeaves) {
    constexpr int Revisions = 300;
    ScratchDir d("q9rcs");
    const std::string path = d.Path("long");
    auto text = [](int r) {
        std::string s;
        for (int i = 0; i < 30; ++i) s += i == r % 30 ? "rev " + std::to_string(r) + "\n" : "line\n";
        return s;
    };
    Error e;
    std::vector<StrBuf> wanted;
    for (int r = 1; r <= Revisions; ++r) {
        CheckIn(path, "1." + std::to_string(r), text(r), &e);
        ASSERT_FALSE(e.Test()) << r;
        wanted.emplace_back(("1." + std::to_string(r)).c_str());
    }
    // In the transfer table's order: 1.1, 1.10, 1.100 ...
    std::sort(wanted.begin(), wanted.end(),
              [](const StrBuf &x, const StrBuf &y) { return strcmp(x.Text(), y.Text()) < 0; });
    RcsVfile vf;
    RcsArchive a;
    RcsOpen(vf, a, StrRef(path.c_str()), nullptr, RcsVfile::Read, 0, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    struct Count {
        int compares = 0;
        static void Line(void *self, const StrPtr &line) {
            if (!strncmp(line.Text(), "rev cmp ", 8)) static_cast<Count *>(self)->compares++;
        }
    } count;
    RcsCkout many(&a);
    {
        Q9DebugConfig out;
        out.SetOutput(&Count::Line, &count);
        out.Install();
        ASSERT_TRUE(Tunables::SetValue(DT_RCS, StrRef("2")));
        many.CheckoutMany(wanted);
        ASSERT_TRUE(Tunables::SetValue(DT_RCS, StrRef("0")));
    }
    EXPECT_LT(count.compares, 8 * Revisions);
    for (size_t i = 0; i < wanted.size(); ++i) {
        ASSERT_TRUE(many.Select(i, &e)) << ErrorText(e);
        std::string got;
        char buf[512];
        for (int n; (n = many.Read(buf, sizeof buf)) > 0;) got.append(buf, (size_t)n);
        const int r = atoi(wanted[i].Text() + 2);
        ASSERT_EQ(text(r), got) << wanted[i].Text();
        if (r % 50 == 1) {
            EXPECT_EQ(text(r), ShellOutput("co -q -p" + std::string(wanted[i].Text()) + " '" + path + ",v'"));
        }
    }
}

// Writers of one archive take turns: processes checking in revisions of
// one RCS file at the same moment each read, add and rename, and every
// revision survives (the archive read back with GNU rlog and co), also
// those added to an archive that did not exist when they started.
TEST(RcsConcurrentCheckin, EveryWritersRevisionSurvives) {
    ScratchDir dir("rcsrace");
    const std::string path = dir.Path("sub/f");
    const int writers = 4, each = 15;
    std::vector<pid_t> kids;
    for (int w = 0; w < writers; w++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < each; i++) {
                Error e;
                std::string rev = "1." + std::to_string(2 + w * each + i);
                CheckIn(path, rev, "writer " + std::to_string(w) + " revision " + rev + "\n", &e);
                if (e.Test()) _exit(1);
            }
            _exit(0);
        }
        kids.push_back(pid);
    }
    for (pid_t k : kids) {
        int status = 0;
        ASSERT_EQ(waitpid(k, &status, 0), k);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::string log = ShellOutput("rlog " + path + ",v 2>&1");
    EXPECT_NE(log.find("total revisions: " + std::to_string(writers * each)), std::string::npos) << log;
    for (int w = 0; w < writers; w++)
        for (int i = 0; i < each; i++) {
            std::string rev = "1." + std::to_string(2 + w * each + i);
            EXPECT_EQ(ShellOutput("co -q -p" + rev + " " + path + ",v 2>/dev/null"),
                      "writer " + std::to_string(w) + " revision " + rev + "\n");
        }
    // No writer's temporary file is left beside the archive.
    EXPECT_EQ(ShellOutput("ls " + dir.Path("sub")), "f,v\n");
}

// One walk down from the head gives every wanted revision as a check-out
// of it alone does: trunk, branches (two at one point, one inside
// another), the head by its empty number, repeats, and numbers the
// archive lacks, which fail alone with the same message.
TEST_F(UtcZone, OneWalkChecksOutWhatSingleCheckoutsDo) {
    ScratchDir d("q9rcs");
    const std::string f = d.Path("m");
    std::mt19937 rng(17);
    std::vector<std::string> lines;
    for (int i = 0; i < 40; ++i) lines.push_back("line " + std::to_string(i) + (i % 7 ? "\n" : " @ at\n"));
    auto next = [&](const std::string &tag) {
        for (int k = 0; k < 3; ++k) {
            size_t at = rng() % lines.size();
            if (rng() % 2) lines.insert(lines.begin() + (long)at, tag + " @@ " + std::to_string(k) + "\n");
            else if (lines.size() > 2) lines.erase(lines.begin() + (long)at);
        }
        std::string all;
        for (auto &l : lines) all += l;
        return all;
    };
    std::map<std::string, std::string> texts;
    auto ci = [&](const std::string &coArgs, const std::string &rev, const std::string &ciArgs) {
        if (!coArgs.empty()) { ASSERT_EQ(0, RunShell("cd '" + d.Dir() + "' && co -q -l " + coArgs + " m 2>&1")); }
        texts[rev] = next(rev);
        WriteFileBytes(f, texts[rev]);
        ASSERT_EQ(0, RunShell("cd '" + d.Dir() + "' && ci -q " + ciArgs + " -m. m 2>&1")) << rev;
    };
    ci("", "1.1", "-i -t-desc");
    for (int k = 2; k <= 8; ++k) ci("-r1." + std::to_string(k - 1), "1." + std::to_string(k), "");
    std::vector<std::string> saved = lines;
    for (const char *b : {"1.3.1.1", "1.3.1.2", "1.3.1.3", "1.3.2.1", "1.3.1.2.1.1", "1.5.1.1"}) {
        std::string rev(b);
        std::string from = rev == "1.3.1.1" || rev == "1.3.2.1" ? "1.3"
                           : rev == "1.3.1.2.1.1"               ? "1.3.1.2"
                           : rev == "1.5.1.1"                   ? "1.5"
                                                                : "1.3.1." + std::to_string(rev.back() - '1');
        lines = saved;
        ci("-r" + from, rev, "-r" + rev);
    }
    for (auto &[rev, text] : texts) {
        std::string gnu;
        ASSERT_EQ(0, RunShell("co -q -p" + rev + " '" + f + ",v'", &gnu));
        ASSERT_EQ(text, gnu) << rev;
    }

    std::vector<StrBuf> wanted;
    for (auto &t : texts) wanted.emplace_back(t.first.c_str());
    std::shuffle(wanted.begin(), wanted.end(), rng);
    // Odd numbers too: the walk passes a target by on the trunk only where
    // the number comparison would send it down.
    for (const char *w : {"", "1.2", "1.3.1.3", "1.9", "1.3.3.1", "2.1", "1.3.1.9", "1.4.1.1", "1.3.1.2.2.1", "1",
                          "abc", "0.1", "1.3.0.1", "1.0", "1.6", "1.6"})
        wanted.emplace_back(w);
    auto single = [&](const StrBuf &rev, Error *e) {
        RcsVfile vf;
        RcsArchive a;
        RcsOpen(vf, a, StrRef(f.c_str()), rev.Text(), RcsVfile::Read, 0, e);
        RcsCkout co(&a);
        if (!e->Test()) co.Checkout(rev.Length() ? rev.Text() : nullptr, e);
        std::string out;
        char buf[100];
        for (int n; !e->Test() && (n = co.Read(buf, sizeof buf)) > 0;) out.append(buf, (size_t)n);
        return out;
    };
    RcsVfile vf;
    RcsArchive a;
    Error e;
    RcsOpen(vf, a, StrRef(f.c_str()), nullptr, RcsVfile::Read, 0, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    RcsCkout many(&a);
    many.CheckoutMany(wanted);
    int failed = 0;
    // Backwards, one text twice: each read starts at its text's start.
    for (size_t k = wanted.size() + 1; k-- > 0;) {
        size_t i = k == wanted.size() ? 1 : k;
        Error one, mine;
        std::string expect = single(wanted[i], &one);
        std::string got;
        char part[5];
        // A read left part way through does not move where the next starts.
        if (many.Select(i, &mine)) many.Read(part, sizeof part);
        if (many.Select(i, &mine)) {
            char buf[7];
            for (int n; (n = many.Read(buf, sizeof buf)) > 0;) got.append(buf, (size_t)n);
        }
        EXPECT_EQ(ErrorText(one), ErrorText(mine)) << wanted[i].Text();
        EXPECT_EQ(expect, got) << wanted[i].Text();
        if (texts.count(wanted[i].Text())) { EXPECT_EQ(texts[wanted[i].Text()], got) << wanted[i].Text(); }
        failed += one.Test() ? 1 : 0;
    }
    EXPECT_EQ(11, failed);
    EXPECT_EQ(texts["1.8"], single(StrBuf(""), &e));

    // Handles of the archive given the texts read from them; others, and
    // a missing revision, read as they always do.
    auto shared = std::make_shared<LbrRcsTexts>();
    std::vector<StrBuf> some = {StrBuf("1.3.1.2.1.1"), StrBuf("1.1"), StrBuf("1.9")};
    ASSERT_TRUE(shared->Load(StrRef(f.c_str()), 0, some, &e)) << ErrorText(e);
    for (const char *rev : {"1.3.1.2.1.1", "1.1", "1.3.1.2.1.1", "1.9", "1.7"}) {
        LbrRcs l(StrRef(f.c_str()), StrRef(rev));
        l.UseTexts(shared);
        Error le;
        std::string got;
        if (l.Open(0, &le)) {
            char buf[3];
            for (int n; (n = l.Read(buf, sizeof buf, &le)) > 0;) got.append(buf, (size_t)n);
            l.Close(&le);
        }
        if (texts.count(rev)) {
            EXPECT_FALSE(le.Test()) << rev << ErrorText(le);
            EXPECT_EQ(texts[rev], got) << rev;
        } else {
            EXPECT_NE(std::string::npos, ErrorText(le).find("Error opening librarian file")) << ErrorText(le);
        }
    }
    EXPECT_FALSE(LbrRcsTexts().Load(StrRef(d.Path("none").c_str()), 0, wanted, &e));
}

// Another spelling of a revision's number (a leading zero, a trailing
// dot) names no revision to a check-out: alone and in the one walk for
// many it fails with the same message, the walk's step refused at that
// revision. Alone it applied the revision's delta again and again (the
// head's whole text as an edit script: "editLine bogus").
TEST_F(UtcZone, OtherSpellingsOfANumberFailAloneAsInTheOneWalk) {
    ScratchDir d("q9rcs");
    const std::string f = d.Path("z");
    Error e;
    for (int k = 1; k <= 8; ++k) {
        std::string t;
        for (int i = 0; i < 10 - k; ++i) t += "line " + std::to_string(i) + " of " + std::to_string(k) + "\n";
        CheckIn(f, "1." + std::to_string(k), t, &e);
    }
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    struct Case {
        const char *rev, *at;   // the revision the walk stops at
    } cases[] = {
        {"1.008", "1.8"}, {"1.05", "1.5"}, {"01.5", "1.5"}, {"1.5.", "1.5"}, {"1.01", "1.1"}, {"1.0008", "1.8"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rev);
        RcsVfile vf;
        RcsArchive a;
        Error oe;
        RcsOpen(vf, a, StrRef(f.c_str()), nullptr, RcsVfile::Read, 0, &oe);
        ASSERT_FALSE(oe.Test()) << ErrorText(oe);
        Error one;
        RcsCkout alone(&a);
        alone.Checkout(c.rev, &one);
        RcsCkout many(&a);
        many.CheckoutMany({StrBuf(c.rev), StrBuf("1.2")});
        Error inWalk;
        EXPECT_FALSE(many.Select(0, &inWalk));
        const std::string want =
            std::string("RCS checkout ") + c.rev + " failed!\nRCS loop in revision tree at " + c.at + "!";
        EXPECT_EQ(ErrorText(one), want);
        EXPECT_EQ(ErrorText(inWalk), want);
        Error other;
        EXPECT_TRUE(many.Select(1, &other)) << ErrorText(other);
    }
}

// Revisions of one archive checked in together, in the transfer table's
// key order (1.1, 1.10, 1.11, 1.2 ...): each reads back with GNU co, on a
// new archive and on one that holds older revisions; one revision that
// cannot go in leaves the archive as it was.
TEST_F(UtcZone, RevisionsCheckedInTogetherReadBackWithGnuCo) {
    struct Case {
        const char *name;
        int already;   // revisions checked in one by one first
        std::vector<std::string> revs;
        bool fails;
        bool streamed = false;   // written straight into new archives' copies
    } cases[] = {
        {"new archive", 0, {"1.1", "1.10", "1.11", "1.2", "1.3", "1.4", "1.5", "1.6", "1.7", "1.8", "1.9"}, false},
        {"new archive, streamed", 0, {"1.1", "1.2", "1.3"}, false, true},
        {"onto older revisions", 3, {"1.4", "1.5", "1.6"}, false},
        {"one again, two new", 2, {"1.2", "1.3", "1.4"}, false},
        {"a branch that does not exist", 2, {"1.3", "1.2.1.1"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir d("q9rcs");
        const std::string f = d.Path("t");
        auto text = [](const std::string &rev) {
            std::string s;
            for (int i = 0; i < 30; i++) s += "line " + std::to_string(i) + (i % 5 ? "\n" : " @\n");
            return s + "rev " + rev + "\n";
        };
        Error e;
        for (int k = 1; k <= c.already; k++) CheckIn(f, "1." + std::to_string(k), text("1." + std::to_string(k)), &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        const std::string before = ReadFileBytes(f + ",v");
        std::vector<std::unique_ptr<LbrRcs>> held;
        std::vector<LbrRcs *> revs;
        for (const std::string &rev : c.revs) {
            held.push_back(std::make_unique<LbrRcs>(StrRef(f.c_str()), StrRef(rev.c_str())));
            if (!c.streamed) held.back()->NoStream();
            held.back()->Open(1, &e);
            const std::string t = text(rev);
            held.back()->Write(t.data(), (int)t.size(), &e);
            held.back()->Close(&e);
            revs.push_back(held.back().get());
        }
        LbrRcs::CheckinMany(revs, nullptr, &e);
        if (c.fails) {
            EXPECT_TRUE(e.Test());
            EXPECT_EQ(before, ReadFileBytes(f + ",v"));
            continue;
        }
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        const int last = c.already + (int)c.revs.size() - (c.already && c.revs[0] == "1.2" ? 1 : 0);
        for (int k = 1; k <= last; k++) {
            const std::string rev = "1." + std::to_string(k);
            EXPECT_EQ(text(rev), ShellOutput("co -q -p" + rev + " '" + f + ",v' 2>&1")) << rev;
        }
        EXPECT_NE(std::string::npos,
                  ShellOutput("rlog '" + f + ",v'").find("total revisions: " + std::to_string(last) + ";"));
        EXPECT_EQ("t,v\n", ShellOutput("ls '" + d.Dir() + "'"));
    }
}

// Runs of revisions checked in together around revisions already there,
// one of them again with another text: each check-in reads its
// neighbours' texts as the earlier ones of the run left them, and every
// revision reads back with GNU co.
TEST_F(UtcZone, RevisionsCheckedInAroundOthersReadBackWithGnuCo) {
    ScratchDir d("q9rcs");
    const std::string f = d.Path("t");
    auto text = [](const std::string &rev, int version) {
        std::string s;
        for (int i = 0; i < 40; i++) s += "line " + std::to_string(i) + "\n";
        return s + "rev " + rev + " version " + std::to_string(version) + "\n" + s;
    };
    std::map<std::string, std::string> want;
    const std::vector<std::vector<std::pair<std::string, int>>> runs = {
        {{"1.1", 1}, {"1.5", 1}, {"1.9", 1}},
        {{"1.8", 1}, {"1.2", 1}, {"1.6", 1}, {"1.3", 1}, {"1.7", 1}, {"1.4", 1}},
        {{"1.10", 1}, {"1.3", 2}, {"1.5", 2}, {"1.4", 2}, {"1.12", 1}, {"1.11", 1}},
    };
    for (const auto &run : runs) {
        std::vector<std::unique_ptr<LbrRcs>> held;
        std::vector<LbrRcs *> revs;
        Error e;
        for (const auto &[rev, version] : run) {
            held.push_back(std::make_unique<LbrRcs>(StrRef(f.c_str()), StrRef(rev.c_str())));
            held.back()->NoStream();
            held.back()->Open(1, &e);
            const std::string t = text(rev, version);
            held.back()->Write(t.data(), (int)t.size(), &e);
            held.back()->Close(&e);
            revs.push_back(held.back().get());
            want[rev] = t;
        }
        LbrRcs::CheckinMany(revs, nullptr, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        for (const auto &[rev, t] : want) EXPECT_EQ(t, ShellOutput("co -q -p" + rev + " '" + f + ",v' 2>&1")) << rev;
    }
    EXPECT_NE(std::string::npos, ShellOutput("rlog '" + f + ",v'").find("total revisions: 12;"));
}

// Revisions checked in together, each between two older ones of a long
// archive, given in the transfer table's order (1.1, 1.11, 1.13 ...): the
// older neighbours come out of one walk down the archive, not a walk from
// the head for each new one (counted by the "rcs" debug lines of the
// deltas applied), and each walk to a new revision's place begins where
// the one before it stopped, not at the head (the revision numbers
// compared). The archive is byte for byte the one check-ins of one
// revision at a time make, and every revision reads back with GNU co.
TEST_F(UtcZone, RevisionsCheckedInBetweenOldOnesReadTheirNeighboursInOneWalk) {
    constexpr int Revisions = 200;
    ScratchDir d("q9rcs");
    const std::string f = d.Path("gaps"), alone = d.Path("alone");
    auto text = [](int r) {
        std::string s;
        for (int i = 0; i < 30; ++i) s += i == r % 30 ? "rev " + std::to_string(r) + "\n" : "line\n";
        return s;
    };
    struct Count {
        int applied = 0, compares = 0;
        static void Line(void *self, const StrPtr &line) {
            if (!strncmp(line.Text(), "applying edit for ", 18)) static_cast<Count *>(self)->applied++;
            if (!strncmp(line.Text(), "rev cmp ", 8)) static_cast<Count *>(self)->compares++;
        }
    };
    auto revisions = [&](const std::string &file, int first, std::vector<std::unique_ptr<LbrRcs>> &held) {
        std::vector<std::string> names;
        for (int r = first; r <= Revisions; r += 2) names.push_back("1." + std::to_string(r));
        std::sort(names.begin(), names.end());
        Error e;
        for (const std::string &rev : names) {
            const std::string t = text(atoi(rev.c_str() + 2));
            held.push_back(std::make_unique<LbrRcs>(StrRef(file.c_str()), StrRef(rev.c_str())));
            held.back()->NoStream();
            held.back()->SetModTime(1700000000 + atoi(rev.c_str() + 2));
            held.back()->Open(1, &e);
            held.back()->Write(t.data(), (int)t.size(), &e);
            held.back()->Close(&e);
        }
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    };
    auto run = [&](int first, Count *count) {
        std::vector<std::unique_ptr<LbrRcs>> held;
        ASSERT_NO_FATAL_FAILURE(revisions(f, first, held));
        std::vector<LbrRcs *> revs;
        for (auto &l : held) revs.push_back(l.get());
        Error e;
        Q9DebugConfig out;
        out.SetOutput(&Count::Line, count);
        out.Install();
        ASSERT_TRUE(Tunables::SetValue(DT_RCS, StrRef("2")));
        LbrRcs::CheckinMany(revs, nullptr, &e);
        ASSERT_TRUE(Tunables::SetValue(DT_RCS, StrRef("0")));
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    };
    Count evens, odds;
    ASSERT_NO_FATAL_FAILURE(run(2, &evens));
    ASSERT_EQ(RunShell("cp '" + f + ",v' '" + alone + ",v'"), 0);
    ASSERT_NO_FATAL_FAILURE(run(1, &odds));
    // One walk past the 100 revisions there (each new one's older
    // neighbour is the next one's newer), where a walk from the head for
    // each gap applied about 5,000 deltas; walks from the head to each
    // place compared about 10,000 numbers.
    EXPECT_LE(odds.applied, 2 * Revisions);
    EXPECT_LE(odds.compares, 6 * Revisions);
    {
        std::vector<std::unique_ptr<LbrRcs>> held;
        ASSERT_NO_FATAL_FAILURE(revisions(alone, 1, held));
        std::sort(held.begin(), held.end(),
                  [](const auto &x, const auto &y) { return atoi(x->Rev().Text() + 2) < atoi(y->Rev().Text() + 2); });
        Error e;
        for (auto &l : held) l->Checkin(&e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    EXPECT_EQ(ReadFileBytes(alone + ",v"), ReadFileBytes(f + ",v"));
    for (int r = 1; r <= Revisions; ++r)
        ASSERT_EQ(text(r), ShellOutput("co -q -p1." + std::to_string(r) + " '" + f + ",v' 2>&1")) << r;
    EXPECT_NE(std::string::npos,
              ShellOutput("rlog '" + f + ",v'").find("total revisions: " + std::to_string(Revisions) + ";"));
}

// A run of check-ins makes each delta once: a revision that others of the
// run go in above in turn has its delta made against the last of them
// only, where each check-in made it against the one before. Whatever the
// run's shape, the archive is byte for byte what check-ins of one
// revision at a time make, and every revision reads back with GNU co.
TEST_F(UtcZone, ARunOfCheckinsMakesEachDeltaOnce) {
    auto text = [](int r) {
        std::string s;
        for (int i = 0; i < 30; ++i) s += i == r % 30 ? "rev " + std::to_string(r) + " @\n" : "line\n";
        return s;
    };
    struct Case {
        const char *name;
        std::vector<int> there, run;   // revisions of the archive, then of the run
        int deltas;                    // the final layout's (a delta per revision whose neighbour above changed)
    } cases[] = {
        {"runs in the gaps",
         {10, 20, 30, 40},
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19, 31, 32},
         22},
        {"new heads", {1}, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 11},
        {"a fresh archive", {}, {1, 2, 3, 4, 5, 6, 7, 8}, 7},
        {"one checked in again", {2, 4, 6}, {1, 3, 4, 5, 7}, 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir d("q9rcs");
        const std::string f = d.Path("run"), alone = d.Path("alone");
        Error e;
        for (int r : c.there) {
            for (const std::string &to : {f, alone}) {
                std::unique_ptr<LbrRcs> l =
                    std::make_unique<LbrRcs>(StrRef(to.c_str()), StrRef(("1." + std::to_string(r)).c_str()));
                l->SetModTime(1700000000 + r);
                l->Open(1, &e);
                const std::string t = "was " + text(r);
                l->Write(t.data(), (int)t.size(), &e);
                l->Close(&e);
                l->Checkin(&e);
            }
        }
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        std::vector<std::string> names;
        for (int r : c.run) names.push_back("1." + std::to_string(r));
        std::sort(names.begin(), names.end());   // the transfer table's order
        std::vector<std::unique_ptr<LbrRcs>> held, single;
        for (const std::string &rev : names) {
            const std::string t = text(atoi(rev.c_str() + 2));
            for (auto *to : {&held, &single}) {
                to->push_back(std::make_unique<LbrRcs>(StrRef((to == &held ? f : alone).c_str()), StrRef(rev.c_str())));
                to->back()->NoStream();
                to->back()->SetModTime(1700000000 + atoi(rev.c_str() + 2));
                to->back()->Open(1, &e);
                to->back()->Write(t.data(), (int)t.size(), &e);
                to->back()->Close(&e);
            }
        }
        std::vector<LbrRcs *> revs;
        for (auto &l : held) revs.push_back(l.get());
        struct Count {
            int deltas = 0;
            static void Line(void *self, const StrPtr &line) {
                if (!strncmp(line.Text(), "making delta for ", 17)) static_cast<Count *>(self)->deltas++;
            }
        } count;
        {
            Q9DebugConfig out;
            out.SetOutput(&Count::Line, &count);
            out.Install();
            ASSERT_TRUE(Tunables::SetValue(DT_RCS, StrRef("2")));
            LbrRcs::CheckinMany(revs, nullptr, &e);
            ASSERT_TRUE(Tunables::SetValue(DT_RCS, StrRef("0")));
        }
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(count.deltas, c.deltas);
        std::sort(single.begin(), single.end(),
                  [](const auto &x, const auto &y) { return atoi(x->Rev().Text() + 2) < atoi(y->Rev().Text() + 2); });
        for (auto &l : single) l->Checkin(&e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(ReadFileBytes(alone + ",v"), ReadFileBytes(f + ",v"));
        std::set<int> all(c.there.begin(), c.there.end());
        for (int r : c.run) all.insert(r);
        for (int r : all) {
            const bool mine = std::find(c.run.begin(), c.run.end(), r) != c.run.end();
            ASSERT_EQ(mine ? text(r) : "was " + text(r),
                      ShellOutput("co -q -p1." + std::to_string(r) + " '" + f + ",v' 2>&1"))
                << r;
        }
    }
}

// Runs of check-ins one after another into an archive (the replica's
// claims and batches) keep what they know for the next: a run whose
// neighbours all went in or were read in the run before walks down the
// archive for none of them, and parses it not at all (the "rcs" debug
// lines of the deltas applied and of the parses). An archive changed
// since (a revision checked in again alone, the file replaced by a copy,
// or rewritten in place with its modification time put back) is read
// again: nothing kept from before the change is written into it. Every
// revision reads back with GNU co.
TEST_F(UtcZone, KeptTextsSpareTheNextRunItsWalkUntilTheArchiveChanges) {
    auto text = [](int r, const char *how) {
        std::string s;
        for (int i = 0; i < 30; ++i) s += i == r % 30 ? how + std::to_string(r) + "\n" : "line\n";
        return s;
    };
    struct Count {
        int applied = 0, parsed = 0;
        static void Line(void *self, const StrPtr &line) {
            if (!strncmp(line.Text(), "applying edit for ", 18)) static_cast<Count *>(self)->applied++;
            if (!strncmp(line.Text(), "*** - archive header - ***", 26)) static_cast<Count *>(self)->parsed++;
        }
    };
    auto run = [&](const std::string &f, std::vector<int> revs, LbrRcsKeptTexts *kept, Count *count,
                   const char *how = "rev ") {
        std::vector<std::unique_ptr<LbrRcs>> held;
        std::vector<LbrRcs *> in;
        Error e;
        for (int r : revs) {
            const std::string t = text(r, how);
            held.push_back(std::make_unique<LbrRcs>(StrRef(f.c_str()), StrRef(("1." + std::to_string(r)).c_str())));
            held.back()->NoStream();
            held.back()->Open(1, &e);
            held.back()->Write(t.data(), (int)t.size(), &e);
            held.back()->Close(&e);
            in.push_back(held.back().get());
        }
        Q9DebugConfig out;
        out.SetOutput(&Count::Line, count);
        out.Install();
        ASSERT_TRUE(Tunables::SetValue(DT_RCS, StrRef("2")));
        LbrRcs::CheckinMany(in, nullptr, kept, &e);
        ASSERT_TRUE(Tunables::SetValue(DT_RCS, StrRef("0")));
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    };
    struct Case {
        const char *name;
        const char *change;   // between the runs
        bool walks;           // the second run walks the archive again
        bool parses;          // and parses it again
        bool allKept;         // every text ends kept (none went to a file)
    } cases[] = {
        {"unchanged", "", false, false, true},
        {"a revision checked in again", "again", true, true, true},
        {"replaced by a copy", "copy", true, true, true},
        // The same inode, size and modification time: only the change
        // time tells.
        {"rewritten in place, its time put back", "in place", true, true, true},
        // Two neighbours checked in again by a kept run, their texts in
        // files: the texts kept before are theirs no longer; the archive
        // that run wrote is still the one kept.
        {"two checked in again past the memory bound", "kept again", true, false, false},
        // 1.20 checked in again by a kept run as 1.020, which names it:
        // the text kept as 1.20 is its text no longer.
        {"one checked in again under another spelling", "spelled again", true, true, true},
    };
    std::vector<int> evens, odds;
    for (int r = 2; r <= 40; r += 2) evens.push_back(r);
    for (int r = 1; r < 40; r += 2) odds.push_back(r);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir d("q9rcs");
        const std::string f = d.Path("kept");
        LbrRcsKeptTexts kept;
        Count first, second;
        ASSERT_NO_FATAL_FAILURE(run(f, evens, &kept, &first));
        EXPECT_EQ(kept.Count(), evens.size());
        std::map<int, std::string> want;
        for (int r : evens) want[r] = text(r, "rev ");
        for (int r : odds) want[r] = text(r, "rev ");
        const std::string change = c.change;
        Error e;
        if (change == "again") {
            want[20] = text(20, "changed ");
            CheckIn(f, "1.20", want[20], &e);
        } else if (change == "kept again") {
            ASSERT_TRUE(Tunables::SetValue(TN_LBR_RCS_MEMTEXT, StrRef("0")));
            Count ignore;
            ASSERT_NO_FATAL_FAILURE(run(f, {20, 22}, &kept, &ignore, "again "));
            ASSERT_TRUE(Tunables::SetValue(TN_LBR_RCS_MEMTEXT, StrRef("1048576")));
            want[20] = text(20, "again ");
            want[22] = text(22, "again ");
        } else if (change == "spelled again") {
            want[20] = text(20, "again ");
            LbrRcs l(StrRef(f.c_str()), StrRef("1.020"));
            l.NoStream();
            l.Open(1, &e);
            l.Write(want[20].data(), (int)want[20].size(), &e);
            l.Close(&e);
            LbrRcs::CheckinMany({&l}, nullptr, &kept, &e);
        } else if (change == "copy") {
            // The same revisions with other texts, under a new inode.
            ScratchDir other("q9rcs");
            for (int r : evens) {
                want[r] = text(r, "copied ");
                CheckIn(other.Path("kept"), "1." + std::to_string(r), want[r], &e);
            }
            ASSERT_EQ(
                RunShell("cp '" + other.Path("kept,v") + "' '" + f + ",v.new' && mv '" + f + ",v.new' '" + f + ",v'"),
                0);
        } else if (change == "in place") {
            // Texts of the same length ("cop" for "rev"): the file keeps
            // its size.
            ScratchDir other("q9rcs");
            for (int r : evens) {
                want[r] = text(r, "cop ");
                CheckIn(other.Path("kept"), "1." + std::to_string(r), want[r], &e);
            }
            const std::string archive = f + ",v", bytes = ReadFileBytes(other.Path("kept,v"));
            struct stat was, now;
            ASSERT_EQ(stat(archive.c_str(), &was), 0);
            ASSERT_EQ((int64_t)bytes.size(), (int64_t)was.st_size);
            usleep(10000);
            const int fd = open(archive.c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), (ssize_t)bytes.size());
            const struct timespec times[2] = {was.st_atim, was.st_mtim};
            ASSERT_EQ(futimens(fd, times), 0);
            close(fd);
            ASSERT_EQ(stat(archive.c_str(), &now), 0);
            ASSERT_EQ(now.st_ino, was.st_ino);
            ASSERT_EQ(now.st_size, was.st_size);
            ASSERT_EQ(now.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
            ASSERT_NE(now.st_ctim.tv_nsec, was.st_ctim.tv_nsec);
        }
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        ASSERT_NO_FATAL_FAILURE(run(f, odds, &kept, &second));
        if (c.walks) EXPECT_GT(second.applied, 0);
        else EXPECT_EQ(second.applied, 0);
        EXPECT_EQ(second.parsed, c.parses ? 1 : 0);
        EXPECT_TRUE(kept.HoldsArchive());
        if (c.allKept) { EXPECT_EQ(kept.Count(), evens.size() + odds.size()); }
        for (const auto &[r, t] : want)
            ASSERT_EQ(t, ShellOutput("co -q -p1." + std::to_string(r) + " '" + f + ",v' 2>&1")) << r;
    }
}

// A run into the archive the run before it wrote reads the archive kept
// from the bytes that run wrote, and a parse of the file gives the same:
// runs of check-ins in the transfer table's key order (1.10, 1.100, 1.101
// ... 1.2, 1.20 ...), with kept texts and without, write the same bytes
// after every run, texts with "@" in them or no final newline included.
// Of the kept runs only the first parses the archive; every revision reads
// back with GNU co.
TEST_F(UtcZone, RunsFromTheKeptArchiveWriteWhatRunsFromAParseWrite) {
    auto text = [](int r) {
        std::string s;
        for (int i = 0; i < 30; ++i)
            s += i != r % 30 ? "line " + std::to_string(i) + "\n"
                             : "rev " + std::to_string(r) + (r % 3 ? "" : " @ at@@") + "\n";
        if (r % 10 == 7) s.pop_back();
        return s;
    };
    int parsed = 0;
    struct Counter {
        static void Line(void *self, const StrPtr &line) {
            if (!strncmp(line.Text(), "*** - archive header - ***", 26)) ++*static_cast<int *>(self);
        }
    };
    auto run = [&](const std::string &f, const std::vector<std::string> &revs, LbrRcsKeptTexts *kept) {
        std::vector<std::unique_ptr<LbrRcs>> held;
        std::vector<LbrRcs *> in;
        Error e;
        for (const std::string &rev : revs) {
            const int r = std::stoi(rev.substr(2));
            const std::string t = text(r);
            held.push_back(std::make_unique<LbrRcs>(StrRef(f.c_str()), StrRef(rev.c_str())));
            held.back()->NoStream();
            held.back()->SetModTime(1600000000 + r);
            held.back()->Open(1, &e);
            held.back()->Write(t.data(), (int)t.size(), &e);
            held.back()->Close(&e);
            in.push_back(held.back().get());
        }
        Q9DebugConfig out;
        out.SetOutput(&Counter::Line, &parsed);
        out.Install();
        ASSERT_TRUE(Tunables::SetValue(DT_RCS, StrRef("2")));
        LbrRcs::CheckinMany(in, nullptr, kept, &e);
        ASSERT_TRUE(Tunables::SetValue(DT_RCS, StrRef("0")));
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    };
    std::vector<std::string> order;
    for (int r = 2; r <= 120; ++r) order.push_back("1." + std::to_string(r));
    std::sort(order.begin(), order.end());
    ScratchDir d("q9rcs");
    const std::string withKept = d.Path("kept"), parsing = d.Path("parsing");
    for (const std::string &f : {withKept, parsing}) ASSERT_NO_FATAL_FAILURE(run(f, {"1.1"}, nullptr));
    LbrRcsKeptTexts kept;
    int keptParses = 0;
    for (size_t at = 0; at < order.size(); at += 20) {
        const std::vector<std::string> revs(order.begin() + (long)at,
                                            order.begin() + (long)std::min(order.size(), at + 20));
        SCOPED_TRACE(revs[0]);
        parsed = 0;
        ASSERT_NO_FATAL_FAILURE(run(withKept, revs, &kept));
        keptParses += parsed;
        ASSERT_NO_FATAL_FAILURE(run(parsing, revs, nullptr));
        ASSERT_EQ(ReadFileBytes(withKept + ",v"), ReadFileBytes(parsing + ",v"));
        EXPECT_TRUE(kept.HoldsArchive());
    }
    EXPECT_EQ(keptParses, 1);
    for (int r = 1; r <= 120; ++r)
        ASSERT_EQ(text(r), ShellOutput("co -q -p1." + std::to_string(r) + " '" + withKept + ",v' 2>&1")) << r;
}

// Check-ins of one revision at a time with kept texts (the replica's
// one-row fetches) take their neighbours from what the one before kept,
// and the kept texts tell a revision absent from the archive only while
// it is the very file written, or that file still waits in its flush
// batch. The revisions come in the transfer table's key order (1.1,
// 1.10, 1.11 ... 1.2, 1.20 ...), each between two already in; every one
// reads back with GNU co, through an archive changed under the kept
// texts too.
TEST_F(UtcZone, OneAtATimeCheckinsWithKeptTextsWalkOnlyAfterTheArchiveChanged) {
    auto text = [](int r, const char *how) {
        std::string s;
        for (int i = 0; i < 30; ++i) s += i == r % 30 ? how + std::to_string(r) + "\n" : "line\n";
        return s;
    };
    struct Count {
        int applied = 0;
        static void Line(void *self, const StrPtr &line) {
            if (!strncmp(line.Text(), "applying edit for ", 18)) static_cast<Count *>(self)->applied++;
        }
    };
    std::vector<std::string> order;
    for (int r = 1; r <= 40; ++r) order.push_back("1." + std::to_string(r));
    std::sort(order.begin(), order.end());
    ScratchDir d("q9rcs");
    const std::string f = d.Path("one");
    std::map<std::string, std::string> want;
    LbrRcsKeptTexts kept;
    auto put = [&](const std::string &rev, const char *how, LbrFlushBatch *batch, Count *count) {
        want[rev] = text(std::stoi(rev.substr(2)), how);
        LbrRcs l(StrRef(f.c_str()), StrRef(rev.c_str()));
        l.UseKept(&kept);
        Error e;
        l.Open(1, &e);
        l.Write(want[rev].data(), (int)want[rev].size(), &e);
        l.Close(&e);
        Q9DebugConfig out;
        out.SetOutput(&Count::Line, count);
        out.Install();
        ASSERT_TRUE(Tunables::SetValue(DT_RCS, StrRef("2")));
        l.CheckinInto(batch, &e);
        ASSERT_TRUE(Tunables::SetValue(DT_RCS, StrRef("0")));
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    };
    auto absent = [&](const std::string &rev) {
        LbrRcs l(StrRef(f.c_str()), StrRef(rev.c_str()));
        return kept.Absent(l);
    };
    // Each after the first two finds both neighbours kept.
    Count first, rest;
    for (size_t i = 0; i < 20; ++i) ASSERT_NO_FATAL_FAILURE(put(order[i], "rev ", nullptr, i < 2 ? &first : &rest));
    EXPECT_EQ(rest.applied, 0);
    EXPECT_TRUE(absent(order[20]));
    EXPECT_FALSE(absent(order[5]));
    EXPECT_FALSE(absent(""));
    {
        // Waiting in a flush batch, the new copy still tells; so does the
        // archive it became.
        LbrFlushBatch batch;
        ASSERT_NO_FATAL_FAILURE(put(order[20], "rev ", &batch, &rest));
        EXPECT_TRUE(absent(order[21]));
        EXPECT_FALSE(absent(order[20]));
        Error e;
        batch.Flush(&e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_TRUE(absent(order[21]));
    }
    EXPECT_EQ(rest.applied, 0);
    struct Change {
        const char *name;
        std::function<void()> make;
    } changes[] = {
        {"checked in again alone",
         [&] {
             Error e;
             want[order[3]] = text(std::stoi(order[3].substr(2)), "changed ");
             CheckIn(f, order[3], want[order[3]], &e);
             ASSERT_FALSE(e.Test()) << ErrorText(e);
         }},
        {"replaced by a copy of other texts",
         [&] {
             ScratchDir other("q9rcs");
             Error e;
             for (auto &[rev, t] : want) {
                 t = text(std::stoi(rev.substr(2)), "copied ");
                 CheckIn(other.Path("one"), rev, t, &e);
             }
             ASSERT_FALSE(e.Test()) << ErrorText(e);
             ASSERT_EQ(
                 RunShell("cp '" + other.Path("one,v") + "' '" + f + ",v.new' && mv '" + f + ",v.new' '" + f + ",v'"),
                 0);
         }},
    };
    // Each change is followed by two revisions deep in the history: the
    // first walks down to its neighbours, the second finds them kept.
    const char *deep[][2] = {{"1.3", "1.4"}, {"1.5", "1.6"}};
    for (size_t k = 0; k < 2; ++k) {
        const Change &c = changes[k];
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(c.make());
        EXPECT_FALSE(absent(deep[k][0]));
        Count walked;
        ASSERT_NO_FATAL_FAILURE(put(deep[k][0], "rev ", nullptr, &walked));
        EXPECT_GT(walked.applied, 0);
        Count after;
        ASSERT_NO_FATAL_FAILURE(put(deep[k][1], "rev ", nullptr, &after));
        EXPECT_EQ(after.applied, 0);
        for (const auto &[rev, t] : want) ASSERT_EQ(t, ShellOutput("co -q -p" + rev + " '" + f + ",v' 2>&1")) << rev;
    }
}

// A check of which revisions an archive holds (the replica's claim) walks
// only as far down as the ones it holds: those it has no revision of
// fail at once, where the walk went on to below the lowest of them.
TEST_F(UtcZone, TextsOfHeldRevisionsOnlyWalkNoFartherThanTheLowestHeld) {
    ScratchDir d("q9rcs");
    const std::string f = d.Path("held");
    auto text = [](int r) { return "line\nrev " + std::to_string(r) + "\nline\n"; };
    Error e;
    for (int r = 2; r <= 40; r += 2) {
        CheckIn(f, "1." + std::to_string(r), text(r), &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    std::vector<StrBuf> wanted;
    for (int r = 1; r < 40; r += 2) wanted.emplace_back(("1." + std::to_string(r)).c_str());
    wanted.emplace_back("1.38");
    struct Count {
        int applied = 0;
        static void Line(void *self, const StrPtr &line) {
            if (!strncmp(line.Text(), "applying edit for ", 18)) static_cast<Count *>(self)->applied++;
        }
    } count;
    LbrRcsTexts held;
    {
        Q9DebugConfig out;
        out.SetOutput(&Count::Line, &count);
        out.Install();
        ASSERT_TRUE(Tunables::SetValue(DT_RCS, StrRef("2")));
        ASSERT_TRUE(held.Load(StrRef(f.c_str()), 0, wanted, &e, true)) << ErrorText(e);
        ASSERT_TRUE(Tunables::SetValue(DT_RCS, StrRef("0")));
    }
    EXPECT_EQ(count.applied, 1);
    for (size_t i = 0; i + 1 < wanted.size(); ++i) {
        Error se;
        EXPECT_FALSE(held.Select((int)i, &se)) << wanted[i].Text();
        EXPECT_EQ("RCS no such revision " + std::string(wanted[i].Text()) + "!", ErrorText(se));
    }
    ASSERT_TRUE(held.Select((int)wanted.size() - 1, &e)) << ErrorText(e);
    std::string got;
    char buf[64];
    for (int n; (n = held.Read(buf, sizeof buf)) > 0;) got.append(buf, (size_t)n);
    EXPECT_EQ(text(38), got);
    EXPECT_EQ(text(38), ShellOutput("co -q -p1.38 '" + f + ",v'"));
}

// A new archive whose directories do not exist yet: every way of writing
// one makes them, and a file standing where one must go fails the
// check-in with nothing left beside it.
TEST_F(UtcZone, NewArchiveMakesItsDirectories) {
    struct Case {
        const char *name;
        bool streamed;   // written straight into the new archive's copy
        int revisions;   // checked in together when more than one
        bool batched;
        bool blocked;
    } cases[] = {
        {"streamed", true, 1, false, false},
        {"whole text", false, 1, false, false},
        {"together", false, 3, false, false},
        {"streamed into a batch", true, 1, true, false},
        {"together into a batch", false, 2, true, false},
        {"streamed, blocked", true, 1, false, true},
        {"whole text, blocked", false, 1, false, true},
    };
    auto text = [](const std::string &rev) { return "first @ line\nrev " + rev + "\n"; };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir d("q9rcs");
        if (c.blocked) WriteFileBytes(d.Path("a"), "in the way\n");
        const std::string f = d.Path("a/b/c/t");
        Error e;
        std::vector<std::unique_ptr<LbrRcs>> held;
        std::vector<LbrRcs *> revs;
        for (int k = 1; k <= c.revisions; k++) {
            const std::string rev = "1." + std::to_string(k), t = text(rev);
            held.push_back(std::make_unique<LbrRcs>(StrRef(f.c_str()), StrRef(rev.c_str())));
            if (!c.streamed) held.back()->NoStream();
            held.back()->Open(1, &e);
            held.back()->Write(t.data(), (int)t.size(), &e);
            held.back()->Close(&e);
            revs.push_back(held.back().get());
        }
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        LbrFlushBatch batch;
        if (c.revisions > 1) LbrRcs::CheckinMany(revs, c.batched ? &batch : nullptr, &e);
        else if (c.batched) revs[0]->CheckinInto(&batch, &e);
        else revs[0]->Checkin(&e);
        if (c.blocked) {
            EXPECT_TRUE(e.CheckId(MsgLbr::NoMkdir)) << ErrorText(e);
            held.clear();
            EXPECT_EQ("a\n", ShellOutput("ls '" + d.Dir() + "'"));
            continue;
        }
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        if (c.batched) {
            // The batch renames it into place.
            EXPECT_FALSE(FileSys::FileExists((f + ",v").c_str()));
            batch.Flush(&e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        }
        held.clear();
        for (int k = 1; k <= c.revisions; k++) {
            const std::string rev = "1." + std::to_string(k);
            EXPECT_EQ(text(rev), ShellOutput("co -q -p" + rev + " '" + f + ",v' 2>&1")) << rev;
        }
        EXPECT_EQ("t,v\n", ShellOutput("ls '" + d.Path("a/b/c") + "'"));
    }
}

namespace {

// Checks the texts in as 1.1, 1.2, ... with fixed dates; false with e.
// announced(text size) is the size each check-in is told to expect, when
// set.
bool CheckInAll(const std::string &path, const std::vector<std::string> &texts, Error *e,
                const std::function<int64_t(int64_t)> &announced = nullptr) {
    for (size_t i = 0; i < texts.size() && !e->Test(); i++) {
        const std::string rev = "1." + std::to_string(i + 1);
        std::unique_ptr<Lbr> l = Lbr::Create(0, StrRef("//d/f"), StrRef(path.c_str()), StrRef(rev.c_str()), e);
        if (!l) return false;
        if (announced) {
            auto *rcs = dynamic_cast<LbrRcs *>(l.get());
            if (!rcs) return false;
            rcs->ExpectSize(announced((int64_t)texts[i].size()));
        }
        l->SetModTime(1600000000 + (int)i);
        l->Open(1, e);
        // In pieces, as a client's transfer writes it.
        for (size_t at = 0; at < texts[i].size() && !e->Test(); at += 1000)
            l->Write(texts[i].data() + at, (int)std::min<size_t>(1000, texts[i].size() - at), e);
        l->Close(e);
        if (!e->Test()) l->Checkin(e);
    }
    return !e->Test();
}

std::string Lines(int n, const std::string &tag) {
    std::string s;
    for (int i = 0; i < n; i++) s += tag + " line " + std::to_string(i) + (i % 7 ? "\n" : " @ sign\n");
    return s;
}

}   // namespace

// A check-in holds the texts it works on (the one received, the old
// revision checked out, the delta between them) in memory up to
// lbr.rcs.memtext bytes, in temporary files past it: the archive is the
// same byte for byte whichever way each text went, and whatever size the
// sender announced for it, and GNU co reads every revision back.
TEST_F(UtcZone, ArchiveIsTheSameWhetherTextsAreHeldInMemoryOrInFiles) {
    const std::string small = Lines(40, "s"), big = Lines(2000, "b");
    std::string bigEdited = big;
    bigEdited.replace(bigEdited.find("b line 1000"), 11, "b line edited");
    struct Case {
        const char *name;
        std::vector<std::string> texts;
    } cases[] = {
        {"small edits", {small, small + "added\n", "first\n" + small.substr(20), small.substr(0, 90)}},
        {"at signs, bare CRs, no final newline", {"@\n@@\r\n", "@@@\rmid\r\n@", "@\n@@\r\nmore@@", "x"}},
        {"past the bound and back", {small, big, bigEdited, small, big}},
        {"emptied and filled again", {"", small, "", "\n", small}},
    };
    // Everything in memory (the default), everything in files, and the
    // big texts alone in files.
    const char *bounds[] = {"1048576", "0", "4096"};
    // The size a sender announced is only a hint: none, the true one,
    // short, long, and far past any text.
    const std::pair<const char *, std::function<int64_t(int64_t)>> announced[] = {
        {"none", nullptr},
        {"exact", [](int64_t n) { return n; }},
        {"short", [](int64_t n) { return n / 2; }},
        {"long", [](int64_t n) { return n * 3 + 1; }},
        {"huge", [](int64_t) { return (int64_t)1 << 40; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string first;
        for (const char *b : bounds)
            for (const auto &[said, size] : announced) {
                SCOPED_TRACE(b);
                SCOPED_TRACE(said);
                ASSERT_TRUE(Tunables::SetValue(TN_LBR_RCS_MEMTEXT, StrRef(b)));
                ScratchDir d("q9rcs");
                const std::string f = d.Path("t");
                Error e;
                ASSERT_TRUE(CheckInAll(f, c.texts, &e, size)) << ErrorText(e);
                const std::string archive = ReadFileBytes(f + ",v");
                if (first.empty()) first = archive;
                EXPECT_EQ(first, archive);
                // The same bytes read back the same.
                if (size) continue;
                for (size_t i = 0; i < c.texts.size(); i++) {
                    const std::string rev = "1." + std::to_string(i + 1);
                    std::string gnu;
                    ASSERT_EQ(0, RunShell("co -q -p" + rev + " '" + f + ",v'", &gnu)) << rev;
                    EXPECT_EQ(c.texts[i], gnu) << rev;
                }
            }
    }
    Tunables::ResetAll();
}

// A long run of revisions checked in together (a replica catching up)
// has its deltas made side by side: the archive is byte for byte the one
// check-ins of one revision at a time write, whether every text is in
// memory or the big ones are in files among them, and GNU co reads every
// revision back.
TEST_F(UtcZone, ALongRunCheckedInTogetherWritesWhatOneAtATimeWrites) {
    const std::string small = Lines(40, "s");
    std::vector<std::string> texts;
    for (int i = 0; i < 300; i++) {
        std::string t = small;
        const std::string line = "s line " + std::to_string(i % 40) + (i % 40 % 7 ? "\n" : " @ sign\n");
        t.replace(t.find(line), line.size(), "edit " + std::to_string(i) + " @@\n");
        if (i % 60 == 30) t = Lines(2000, "b" + std::to_string(i));
        if (i == 100) t.clear();
        if (i == 101) t.pop_back();
        texts.push_back(t);
    }
    for (const char *bound : {"1048576", "4096"}) {
        SCOPED_TRACE(bound);
        ASSERT_TRUE(Tunables::SetValue(TN_LBR_RCS_MEMTEXT, StrRef(bound)));
        ScratchDir one("q9rcs"), run("q9rcs");
        Error e;
        ASSERT_TRUE(CheckInAll(one.Path("t"), texts, &e)) << ErrorText(e);
        const std::string f = run.Path("t");
        std::vector<std::unique_ptr<LbrRcs>> held;
        std::vector<LbrRcs *> revs;
        for (size_t i = 0; i < texts.size(); i++) {
            const std::string rev = "1." + std::to_string(i + 1);
            held.push_back(std::make_unique<LbrRcs>(StrRef(f.c_str()), StrRef(rev.c_str())));
            held.back()->NoStream();
            held.back()->SetModTime(1600000000 + (int)i);
            held.back()->Open(1, &e);
            held.back()->Write(texts[i].data(), (int)texts[i].size(), &e);
            held.back()->Close(&e);
            revs.push_back(held.back().get());
        }
        LbrRcs::CheckinMany(revs, nullptr, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(ReadFileBytes(one.Path("t,v")), ReadFileBytes(f + ",v"));
        // GNU co for a sample: each tenth, the big texts and their
        // neighbours, the empty one and the one without a final newline.
        for (size_t i = 0; i < texts.size(); i++) {
            if (i % 10 && i % 60 != 30 && i % 60 != 31 && i != 101) continue;
            const std::string rev = "1." + std::to_string(i + 1);
            std::string gnu;
            ASSERT_EQ(0, RunShell("co -q -p" + rev + " '" + f + ",v'", &gnu)) << rev;
            EXPECT_EQ(texts[i], gnu) << rev;
        }
    }
    Tunables::ResetAll();
}

// Within the bound a check-in makes no temporary file: with TEMP naming a
// directory that does not exist it still succeeds, while a text past the
// bound needs one there and fails without touching the archive.
TEST_F(UtcZone, CheckinWithinTheBoundNeedsNoTemporaryFile) {
    ScratchDir d("q9rcs");
    const std::string f = d.Path("t");
    const char *was = getenv("TEMP");
    const std::string saved = was ? was : "";
    setenv("TEMP", d.Path("missing").c_str(), 1);
    Error e;
    EXPECT_TRUE(CheckInAll(f, {Lines(50, "a"), Lines(60, "a"), Lines(55, "a")}, &e)) << ErrorText(e);
    const std::string archive = ReadFileBytes(f + ",v");
    ASSERT_TRUE(Tunables::SetValue(TN_LBR_RCS_MEMTEXT, StrRef("64")));
    // A text received past the bound, and the old head's text past it.
    for (const std::string &text : {Lines(10, "b"), std::string("ab\n")}) {
        SCOPED_TRACE(text);
        e.Clear();
        std::unique_ptr<Lbr> l = Lbr::Create(0, StrRef("//d/f"), StrRef(f.c_str()), StrRef("1.4"), &e);
        l->Open(1, &e);
        l->Write(text.data(), (int)text.size(), &e);
        l->Close(&e);
        if (!e.Test()) l->Checkin(&e);
        EXPECT_TRUE(e.Test());
        EXPECT_EQ(archive, ReadFileBytes(f + ",v"));
    }
    Tunables::ResetAll();
    if (was) setenv("TEMP", saved.c_str(), 1);
    else unsetenv("TEMP");
    EXPECT_EQ(Lines(55, "a"), ShellOutput("co -q -p1.3 '" + f + ",v'"));
}

// A new archive's writer locks its directory while it is still empty, and
// a replica's failed fetch may remove that directory before the writer's
// temporary is in it. The writer then holds the directory it writes in,
// made again, so a second writer of the same new archive waits for it
// rather than making the archive beside it.
TEST_F(UtcZone, NewArchiveWriterHoldsItsDirectoryAfterTheEmptyOneIsTaken) {
    ScratchDir d("q9rcsgone");
    const std::string dir = d.Path("new"), base = dir + "/f";
    FaultPlan plan;
    bool taken = false;
    plan.beforeOpen = [&](const std::string &path) {
        if (!taken && path.rfind(dir + "/", 0) == 0) taken = rmdir(dir.c_str()) == 0;
    };
    FaultFileSys::Install(&plan);
    RcsVfile vf;
    RcsArchive a;
    Error e;
    RcsOpen(vf, a, StrRef(base.c_str()), nullptr, RcsVfile::Read | RcsVfile::Write | RcsVfile::Writable, 0, &e);
    FaultFileSys::Install(nullptr);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    ASSERT_TRUE(taken);
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0) << "a second writer of the new archive takes its lock";
    close(fd);
    const std::string text = "one\ntwo\n";
    RcsSpool spool;
    spool.Write(text.data(), (int)text.size(), &e);
    spool.Close(&e);
    RcsChunk log;
    RcsCheckin(a, spool, StrRef("1.1"), log, StrRef("q9"), StrRef("Exp"), 1700000000, &e);
    if (!e.Test()) RcsGenerate(vf.Temp(), a, &e);
    if (!e.Test()) vf.Commit(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    std::string co;
    ASSERT_EQ(RunShell("co -q -p1.1 '" + base + ",v'", &co), 0);
    EXPECT_EQ(co, text);
}
