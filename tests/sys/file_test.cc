// FileSys over real files in a private temporary directory.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/errortext.h"
#include "kit/scratch.h"
#include "support/strarray.h"
#include "sys/filesys.h"

namespace {

class FileTest : public ::testing::Test {
protected:
    // Called once for each way of asking about the path; a member so that it can use the fixture's
    // helpers.
    void LockedAppendsUnderRenames(const std::string &path, bool withStatx);
    std::string P(const std::string &name) const { return dir + "/" + name; }

    // Gives "<missing>" when the file cannot be read, which keeps an absent file apart from an
    // empty one.
    static std::string Slurp(const std::string &path) {
        std::string s;
        return ReadFileBytes(path, &s) ? s : "<missing>";
    }
    // Writes in small pieces so that line ends, compressed data and buffers are crossed by call
    // boundaries. An error stops the writing, but the file is still closed.
    static void WriteAll(FileSys *f, const std::string &data, Error *e, int piece = 7) {
        f->Open(FOM_WRITE, e);
        for (size_t i = 0; i < data.size() && !e->Test(); i += (size_t)piece)
            f->Write(data.data() + i, (int)std::min((size_t)piece, data.size() - i), e);
        f->Close(e);
    }
    // A piece above 64 is cut to the size of the buffer. Like WriteAll it closes after an error,
    // so the object can be opened again.
    static std::string ReadAll(FileSys *f, Error *e, int piece = 5) {
        std::string out;
        f->Open(FOM_READ, e);
        char buf[64];
        int n;
        while (!e->Test() && (n = f->Read(buf, std::min(piece, (int)sizeof(buf)), e)) > 0) out.append(buf, (size_t)n);
        f->Close(e);
        return out;
    }

    // Declared before dir because members are initialised in declaration order and dir is taken
    // from it.
    ScratchDir scratch{"q9filetest"};
    std::string dir = scratch.Dir();
};

std::string Sample() {
    std::string s = "first line\nsecond\r\nthird\n";
    // About 53 KB of lines, so the content spans many reads and writes.
    for (int i = 0; i < 3000; ++i) s += "line " + std::to_string(i) + " of text\n";
    // The explicit length keeps the bytes after the embedded zero. The literal has 9 bytes, so 10
    // also takes its terminating zero into the data.
    s += std::string("bin\0ary\xff\xfe", 10);
    s += "last without end";
    return s;
}

// Each type code writes through one object and reads through another, so the data has to survive
// on disk and not merely in a buffer. The cases with onDisk also pin the stored bytes, as a
// translation that did nothing both ways would pass the round trip.
TEST_F(FileTest, EveryTypeCodeReadsBackWhatItWrote) {
    std::string sample = Sample();
    // Carriage-return files turn every "\r" into "\n" on reading, so the usual sample, which
    // contains "\r\n", could not come back unchanged.
    std::string noCR = "a\nb\n\nlong " + std::string(9000, 'x') + "\nend";
    struct Case {
        int type;
        std::string data;
        std::string want;     // what reading gives back
        const char *onDisk;   // expected bytes on disk, when checked
    } cases[] = {
        // clang-format off
        {FST_TEXT, sample, sample, nullptr},
        {FST_BINARY, sample, sample, nullptr},
        {FST_RESOURCE, sample, sample, nullptr},
        {FST_UNICODE, "gr\xc3\xbc\xc3\x9f\n", "gr\xc3\xbc\xc3\x9f\n", nullptr},
        {FST_UTF16, std::string("\xff\xfe" "a\0\n\0", 6), std::string("\xff\xfe" "a\0\n\0", 6), nullptr},
        {FST_UTF8, "\xef\xbb\xbfx\n", "\xef\xbb\xbfx\n", nullptr},
        {FST_ATEXT, sample, sample, nullptr},
        {FST_EXECUTABLE, sample, sample, nullptr},
        {FST_BINARY | FST_M_APPLE, sample, sample, nullptr},
        {FST_GZIP, sample, sample, nullptr},
        {FST_BINARY | FST_M_COMP, sample, sample, nullptr},
        {FST_TEXT | FST_L_LF | FST_M_SYNC, sample, sample, nullptr},
        {FST_TEXT | FST_L_LF, sample, sample, nullptr},
        {FST_TEXT | FST_L_RAW, sample, sample, nullptr},
        {FST_TEXT | FST_L_CRLF, sample, sample, nullptr},
        {FST_TEXT | FST_L_CRLF, "a\nb\n", "a\nb\n", "a\r\nb\r\n"},
        {FST_TEXT | FST_L_CR, noCR, noCR, nullptr},
        {FST_TEXT | FST_L_CR, "a\nb\n", "a\nb\n", "a\rb\r"},
        {FST_TEXT | FST_L_CRLF | FST_M_GZIP, sample, sample, nullptr},
        {FST_EMPTY, sample, "", ""},
        {FST_SYMLINK, "target/of/link", "target/of/link", nullptr},
        // clang-format on
    };
    int i = 0;
    for (auto &c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        std::string path = P("f" + std::to_string(i++));
        Error e;
        std::unique_ptr<FileSys> w(FileSys::Create(c.type));
        w->Set(StrRef(path.c_str()));
        WriteAll(w.get(), c.data, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        std::unique_ptr<FileSys> r(FileSys::Create(c.type));
        r->Set(StrRef(path.c_str()));
        EXPECT_EQ(ReadAll(r.get(), &e), c.want);
        // Single-byte reads split "\r\n" pairs and multi-byte sequences between calls, so state
        // has to be carried from one read to the next.
        EXPECT_EQ(ReadAll(r.get(), &e, 1), c.want);   // a byte at a time
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        if (c.onDisk) { EXPECT_EQ(Slurp(path), c.onDisk); }
        if (c.type & FST_M_COMPRESSED) {
            std::string raw = Slurp(path);
            EXPECT_NE(raw, c.data);
            std::string want = c.data;
            // Line ends are translated before compression, so the unpacked bytes hold "\r\n" where
            // the caller wrote "\n". The expected text is rebuilt that way.
            if ((c.type & FST_L_MASK) == FST_L_CRLF) {
                want.clear();
                for (char ch : c.data) {
                    if (ch == '\n') want += '\r';
                    want += ch;
                }
            }
            std::string gunzipped;
            // An outside gzip unpacks the file, which shows that the format is the standard one
            // and not just readable by the same code.
            RunShell("gzip -dc < '" + path + "'", &gunzipped);
            EXPECT_EQ(gunzipped, want);
        }
        if (c.type == FST_SYMLINK) {
            char buf[256];
            ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
            // readlink adds no terminator, so the length it returns is needed; a failure gives an
            // empty string and a plain mismatch.
            EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), c.data);
        }
        if (c.type & FST_M_EXEC) { EXPECT_TRUE(r->Stat() & FSF_EXECUTABLE); }
    }
}

TEST_F(FileTest, GzipReadsConcatenatedMembersAndRejectsGarbage) {
    std::string path = P("two.gz");
    // The gzip format allows members one after another, and a reader must go on after the first
    // one's end.
    RunShell("(printf 'one\\n' | gzip; printf 'two\\n' | gzip) > '" + path + "'");
    Error e;
    std::unique_ptr<FileSys> f(FileSys::Create(FST_GZIP));
    f->Set(StrRef(path.c_str()));
    EXPECT_EQ(ReadAll(f.get(), &e), "one\ntwo\n");
    EXPECT_FALSE(e.Test()) << ErrorText(e);

    // Cut short inside the stream: an error, never a silent short read.
    std::string whole = Slurp(path);
    // A header without a stored name takes 10 bytes, so 15 cuts inside the first member's
    // compressed data.
    WriteFileBytes(path, whole.substr(0, 15));
    std::unique_ptr<FileSys> g(FileSys::Create(FST_GZIP));
    g->Set(StrRef(path.c_str()));
    ReadAll(g.get(), &e);
    EXPECT_TRUE(e.Test());
    EXPECT_NE(ErrorText(e).find("inflate returned error: for file " + path), std::string::npos) << ErrorText(e);
}

// Every cut of a gzip file fails, whatever the size of the reads: a read
// that drains output zlib still held must not hide the missing rest.
TEST_F(FileTest, GzipCutAnywhereFailsWithSmallReads) {
    std::string path = P("cut.gz"), src = P("src.txt");
    std::string text;
    // Scrambled numbers compress less well than a plain count, leaving a file long enough for many
    // cuts. The largest product, 2999 times 7919, still fits an int.
    for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i * 7919 % 10007) + "\n";
    WriteFileBytes(src, text);
    ASSERT_EQ(RunShell("gzip -c < '" + src + "' > '" + path + "'"), 0);
    std::string whole = Slurp(path);
    for (int readSize : {1, 7, 4096}) {
        // Starts after the 10-byte fixed header and stays short of the 8-byte trailer with the
        // checksum and length, so the cuts fall before the trailer.
        for (size_t cut = 10; cut < whole.size() - 8; cut += 97) {
            WriteFileBytes(path, whole.substr(0, cut));
            Error e;
            std::unique_ptr<FileSys> f(FileSys::Create(FST_GZIP));
            f->Set(StrRef(path.c_str()));
            f->Open(FOM_READ, &e);
            // Opening succeeds even for a cut file; the damage shows up while reading.
            ASSERT_FALSE(e.Test());
            std::vector<char> buf((size_t)readSize);
            std::string got;
            int n;
            while ((n = f->Read(buf.data(), readSize, &e)) > 0 && !e.Test()) got.append(buf.data(), (size_t)n);
            EXPECT_TRUE(e.Test()) << "cut " << cut << " read size " << readSize << " got " << got.size();
            // A separate Error, so that closing cannot alter the read's result, which is tested
            // once more below.
            Error ce;
            f->Close(&ce);
            // Leaves after the first cut that is not detected instead of repeating the same
            // failure for the rest.
            if (!e.Test()) return;
        }
    }
}

TEST_F(FileTest, StatFlagsDescribeEachKindOfEntry) {
    std::string file = P("file"), empty = P("empty"), sub = P("sub"), link = P("link"), fifo = P("fifo");
    WriteFileBytes(file, "x");
    WriteFileBytes(empty, "");
    // Set explicitly, since the mode given at creation depends on the umask.
    chmod(file.c_str(), 0644);
    chmod(empty.c_str(), 0644);
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    // The link points to a writable file but is expected without the writable flag, so Stat
    // describes the link itself and does not follow it.
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    struct {
        std::string path;
        int flags;
    } cases[] = {
        // clang-format off
        {file, FSF_EXISTS | FSF_WRITEABLE},
        {empty, FSF_EXISTS | FSF_WRITEABLE | FSF_EMPTY},
        {sub, FSF_EXISTS | FSF_WRITEABLE | FSF_DIRECTORY | FSF_SPECIAL | FSF_EXECUTABLE},
        {link, FSF_EXISTS | FSF_SYMLINK | FSF_SPECIAL},
        {fifo, FSF_EXISTS | FSF_WRITEABLE | FSF_SPECIAL},
        {P("missing"), 0},
        // clang-format on
    };
    for (auto &c : cases) {
        std::unique_ptr<FileSys> f(FileSys::Create(FST_TEXT));
        f->Set(StrRef(c.path.c_str()));
        EXPECT_EQ(f->Stat(), c.flags) << c.path;
    }
    chmod(file.c_str(), 0444);
    std::unique_ptr<FileSys> ro(FileSys::Create(FST_TEXT));
    ro->Set(StrRef(file.c_str()));
    // With mode 0444 the writable flag goes, and existence is all that is left.
    EXPECT_EQ(ro->Stat(), FSF_EXISTS);
}

TEST_F(FileTest, FailureTextsNameOperationPathAndReason) {
    std::string missing = P("nope"), inMissing = P("nodir/x");
    std::string file = P("plain");
    WriteFileBytes(file, "");
    struct Case {
        const char *what;
        std::string want;
        // A plain function pointer; the lambdas below convert to it because they capture nothing.
        void (*act)(FileSys *, FileTest *, Error *);
        std::string path;
    };
    auto openR = [](FileSys *f, FileTest *, Error *e) { f->Open(FOM_READ, e); };
    auto openW = [](FileSys *f, FileTest *, Error *e) { f->Open(FOM_WRITE, e); };
    auto unl = [](FileSys *f, FileTest *, Error *e) { f->Unlink(e); };
    // MkDir makes the directories above the path, not the path itself. For plain/a/b it tries
    // plain/a, and that is the name the error carries.
    auto mk = [](FileSys *f, FileTest *, Error *e) { f->MkDir(e); };
    auto scan = [](FileSys *f, FileTest *, Error *e) { f->ScanDir(e); };
    auto chm = [](FileSys *f, FileTest *, Error *e) { f->Chmod(FPM_RW, e); };
    Case cases[] = {
        // clang-format off
        {"open missing", "open: " + missing + ": No such file or directory", openR, missing},
        {"open dir", "open: " + dir + ": Is a directory", openR, dir},
        {"write in missing dir", "open: " + inMissing + ": No such file or directory", openW, inMissing},
        {"unlink missing", "unlink: " + missing + ": No such file or directory", unl, missing},
        {"mkdir through a file", "mkdir: " + file + "/a: Not a directory", mk, file + "/a/b"},
        {"scan missing", "opendir: " + missing + ": No such file or directory", scan, missing},
        {"chmod missing", "chmod: " + missing + ": No such file or directory", chm, missing},
        // clang-format on
    };
    for (auto &c : cases) {
        Error e;
        std::unique_ptr<FileSys> f(FileSys::Create(FST_TEXT));
        f->Set(StrRef(c.path.c_str()));
        c.act(f.get(), this, &e);
        EXPECT_TRUE(e.Test()) << c.what;
        EXPECT_EQ(ErrorText(e), c.want) << c.what;
    }

    // Rename into a missing directory.
    Error e;
    std::unique_ptr<FileSys> src(FileSys::Create(FST_TEXT)), dst(FileSys::Create(FST_TEXT));
    src->Set(StrRef(file.c_str()));
    dst->Set(StrRef(inMissing.c_str()));
    src->Rename(dst.get(), &e);
    // The missing directory is the target's, yet the text names the source, so callers cannot read
    // the failing side from it.
    EXPECT_EQ(ErrorText(e), "rename: " + file + ": No such file or directory");

    // Unlink without an Error stays silent; MkDir over an existing tree is fine.
    std::unique_ptr<FileSys> m(FileSys::Create(FST_TEXT));
    m->Set(StrRef(missing.c_str()));
    m->Unlink();
    Error e2;
    m->Set(StrRef(P("a/b/c/file").c_str()));
    m->MkDir(&e2);
    // The second call finds the directories already there and must still succeed.
    m->MkDir(&e2);
    EXPECT_FALSE(e2.Test()) << ErrorText(e2);
    struct stat sb;
    EXPECT_EQ(stat(P("a/b/c").c_str(), &sb), 0);
}

TEST_F(FileTest, TemporaryAndDeleteOnCloseFilesVanishAtDestruction) {
    // Temporary names are placed in the directory TEMP names, which keeps them inside the scratch
    // directory.
    setenv("TEMP", dir.c_str(), 1);
    std::string tempPath, keptPath, docPath;
    // Taken as a base, because the registry is shared by the process and may already hold entries.
    int before = FileSys::RegisteredCount();
    {
        Error e;
        std::unique_ptr<FileSys> t(FileSys::Create(FST_BINARY));
        t->MakeGlobalTemp();
        tempPath = t->Path()->Text();
        std::string prefix = dir + "/tmp." + std::to_string(getpid()) + ".";
        EXPECT_EQ(tempPath.compare(0, prefix.size(), prefix), 0) << tempPath;
        WriteAll(t.get(), "temp", &e);
        EXPECT_EQ(Slurp(tempPath), "temp");

        // Renamed into place: kept.
        std::unique_ptr<FileSys> k(FileSys::Create(FST_BINARY)), target(FileSys::Create(FST_BINARY));
        k->MakeGlobalTemp();
        WriteAll(k.get(), "kept", &e);
        keptPath = P("kept");
        target->Set(StrRef(keptPath.c_str()));
        // The rename ends k's life as a temporary: it takes the target's path and leaves the
        // cleanup registry, so its destructor does not delete the file.
        k->Rename(target.get(), &e);
        EXPECT_EQ(*k->Path(), StrRef(keptPath.c_str()));

        std::unique_ptr<FileSys> d(FileSys::Create(FST_BINARY));
        docPath = P("doc");
        d->Set(StrRef(docPath.c_str()));
        d->SetDeleteOnClose();
        WriteAll(d.get(), "doc", &e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(Slurp(docPath), "doc");
        // It keeps its descriptor through Close and can be read again.
        EXPECT_NE(d->GetFd(), -1);
        // Two are left of the three: the temporary t and the delete-on-close d, as k left with its
        // rename.
        EXPECT_EQ(FileSys::RegisteredCount(), before + 2);
    }
    EXPECT_EQ(Slurp(tempPath), "<missing>");
    EXPECT_EQ(Slurp(docPath), "<missing>");
    EXPECT_EQ(Slurp(keptPath), "kept");
    EXPECT_EQ(FileSys::RegisteredCount(), before);

    // A link planted at the temporary name is not followed.
    std::string victim = P("victim");
    WriteFileBytes(victim, "precious");
    {
        Error e;
        std::unique_ptr<FileSys> t(FileSys::Create(FST_BINARY));
        t->MakeGlobalTemp();
        std::string planted = t->Path()->Text();
        // The name is known before Open, so a link can be put there first. Open has to move on to
        // another name; following the link would overwrite the victim.
        ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
        WriteAll(t.get(), "mine", &e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_NE(std::string(t->Path()->Text()), planted);
        EXPECT_EQ(Slurp(t->Path()->Text()), "mine");
        unlink(planted.c_str());
    }
    EXPECT_EQ(Slurp(victim), "precious");

    // TMP when TEMP is unset.
    unsetenv("TEMP");
    // The trailing slash must not be doubled in the name. The comparison covers the directory plus
    // the five characters of "/tmp.".
    setenv("TMP", (dir + "/").c_str(), 1);
    std::unique_ptr<FileSys> t2(FileSys::Create(FST_BINARY));
    t2->MakeGlobalTemp();
    EXPECT_EQ(std::string(t2->Path()->Text()).compare(0, dir.size() + 5, dir + "/tmp."), 0) << t2->Path()->Text();
    unsetenv("TMP");
}

// Names a dead process of the same pid left behind are passed over, by
// the look at each name or, for a file made by Open, by its exclusive
// create alone; what they hold is left alone.
TEST_F(FileTest, TemporaryNamesInUseArePassedOver) {
    const std::string near = P("archive,v");
    struct Case {
        // Passed on to MakeLocalTemp: true leaves the collision to the exclusive create in Open,
        // false makes it look at each name beforehand.
        bool opened;
        int inUse;
    } cases[] = {{true, 0}, {true, 50}, {false, 50}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.opened ? "opened" : "looked") + " " + std::to_string(c.inUse));
        // The next names this process will be given.
        std::string probe;
        {
            // Uses up one name to learn the prefix and the counter. If it ends in .7, the next is
            // 8 and fifty stale files take 8 to 57.
            std::unique_ptr<FileSys> p(FileSys::Create(FST_BINARY));
            p->MakeLocalTemp(StrRef(near.c_str()), true);
            probe = p->Path()->Text();
        }
        const std::string prefix = probe.substr(0, probe.rfind('.') + 1);
        const long next = atol(probe.c_str() + prefix.size()) + 1;
        std::vector<std::string> stale;
        for (int i = 0; i < c.inUse; i++) {
            stale.push_back(prefix + std::to_string(next + i));
            WriteFileBytes(stale.back(), "stale");
        }
        const int before = FileSys::RegisteredCount();
        std::string made;
        {
            Error e;
            std::unique_ptr<FileSys> t(FileSys::Create(0x1001));
            t->MakeLocalTemp(StrRef(near.c_str()), c.opened);
            WriteAll(t.get(), "mine", &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
            made = t->Path()->Text();
            EXPECT_EQ(Slurp(made), "mine");
            EXPECT_EQ(FileSys::RegisteredCount(), before + 1);
        }
        // The new file must not have taken a stale name, and the loop below checks that the stale
        // contents survived.
        EXPECT_EQ(std::count(stale.begin(), stale.end(), made), 0) << made;
        EXPECT_EQ(Slurp(made), "<missing>");
        EXPECT_EQ(FileSys::RegisteredCount(), before);
        for (const std::string &s : stale) {
            EXPECT_EQ(Slurp(s), "stale") << s;
            unlink(s.c_str());
        }
    }
}

TEST_F(FileTest, ShutdownCleanupRemovesRegisteredFilesOnSigterm) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string temp = dir, doc = P("doc"), plain = P("plain");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct sigaction sa = {};
        // Exits with a code of its own, so the parent can tell that the handler ran rather than
        // the default action of the signal.
        sa.sa_handler = [](int) {
            FileSys::CleanupRegistered();
            _exit(3);
        };
        sigaction(SIGTERM, &sa, nullptr);
        setenv("TEMP", temp.c_str(), 1);
        Error e;
        // Released objects are never destroyed, so in this process only the cleanup in the handler
        // can remove their files.
        FileSys *t = FileSys::Create(FST_BINARY).release();   // left alive on purpose
        t->MakeGlobalTemp();
        t->Open(FOM_WRITE, &e);
        t->Write("x", 1, &e);
        t->Close(&e);
        FileSys *d = FileSys::Create(FST_BINARY).release();
        d->Set(StrRef(doc.c_str()));
        d->SetDeleteOnClose();
        d->Open(FOM_WRITE, &e);
        d->Close(&e);
        FileSys *p = FileSys::Create(FST_BINARY).release();
        p->Set(StrRef(plain.c_str()));
        p->Open(FOM_WRITE, &e);
        p->Close(&e);
        // Sending the path also tells the parent that the three files exist, so the signal cannot
        // come too early.
        std::string msg = std::string(t->Path()->Text()) + "\n";
        if (write(fds[1], msg.data(), msg.size()) < 0) _exit(1);
        // The child must stay here; returning would let it run the rest of the test program.
        for (;;) pause();
    }
    // With the parent's copy of the write end closed, the read below ends if the child dies early
    // instead of waiting forever.
    close(fds[1]);
    char buf[512];
    ssize_t n = read(fds[0], buf, sizeof(buf));
    close(fds[0]);
    ASSERT_GT(n, 1);
    std::string tempPath(buf, (size_t)n - 1);
    EXPECT_EQ(Slurp(tempPath), "x");
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
    EXPECT_EQ(Slurp(tempPath), "<missing>");
    EXPECT_EQ(Slurp(doc), "<missing>");
    // The plain file was never registered, so it stays, empty as it was made.
    EXPECT_EQ(Slurp(plain), "");
}

// From here on this process's statx fails as in a sandbox that refuses it
// (the C library stands in for a kernel without statx itself).
bool RefuseStatx() {
    // The filter loads the system call number. On statx it runs the next instruction and returns
    // EPERM; otherwise it skips that one and allows the call.
    struct sock_filter f[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_statx, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {(unsigned short)(sizeof(f) / sizeof(f[0])), f};
    // The no-new-privileges flag has to be set first, or an unprivileged process may not install a
    // filter. A filter cannot be taken off again, so this belongs in a forked child.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

TEST_F(FileTest, LockedAppendsLandWholeWhileTheFileIsRenamedAway) {
    // The writers ask the path with statx, or with the plain stat where
    // the system refuses statx.
    for (bool withStatx : {true, false}) {
        SCOPED_TRACE(withStatx ? "statx" : "no statx");
        LockedAppendsUnderRenames(P(withStatx ? "journal" : "journal-nostatx"), withStatx);
    }
}

void FileTest::LockedAppendsUnderRenames(const std::string &path, bool withStatx) {
    const int procs = 4, lines = 400;
    // The writers stop half-way until the file has been renamed once, so
    // at least one rename falls between appends however the processes
    // are scheduled; the later renames land wherever they happen to.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> kids;
    for (int k = 0; k < procs; ++k) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Each child drops its copy of the write end; while any copy is open, a waiting reader
            // could not see the end of the pipe.
            close(go[1]);
            // Code 2 separates a filter that could not be installed from a failed write, which
            // gives 1.
            if (!withStatx && !RefuseStatx()) _exit(2);
            Error e;
            std::unique_ptr<FileSys> f(FileSys::Create(FST_ATEXT));
            f->Set(StrRef(path.c_str()));
            // Four processes open the same file for writing and none may empty it, so this type
            // has to append.
            f->Open(FOM_WRITE, &e);
            for (int i = 0; i < lines && !e.Test(); ++i) {
                if (i == lines / 2) {
                    char c;
                    if (read(go[0], &c, 1) < 0) {}   // a byte, or the end when the test is gone
                }
                // The filler letter differs for each writer, so a line mixed from two of them
                // cannot match the text rebuilt later.
                std::string line = "proc " + std::to_string(k) + " line " + std::to_string(i) + " " +
                                   std::string(200, 'a' + k) + " end\n";
                f->Write(line.data(), (int)line.size(), &e);
                if (i % 20 == 19) usleep(1000);   // spread over the renames
            }
            f->Close(&e);
            // Leaves at once, without the exit handlers of the test program the child was copied
            // from.
            _exit(e.Test() ? 1 : 0);
        }
        kids.push_back(pid);
    }
    close(go[0]);
    bool started = false;
    // Waits up to 20000 rounds of 1 ms, about 20 seconds, for the first writer to create the file.
    for (int i = 0; i < 20000 && !(started = access(path.c_str(), F_OK) == 0); ++i) usleep(1000);
    int rotations = 0;
    if (started && rename(path.c_str(), (path + ".0").c_str()) == 0) ++rotations;
    // One byte for each of the four writers, as a single byte would release just one.
    std::string release(procs, 'g');
    if (write(go[1], release.data(), release.size()) < 0) {}
    close(go[1]);
    for (int r = 1; r < 40; ++r) {
        usleep(2000);
        std::string to = path + "." + std::to_string(r);
        // Fails when no writer has made a new file since the last rename; such a round is not
        // counted.
        if (rename(path.c_str(), to.c_str()) == 0) ++rotations;
    }
    for (pid_t pid : kids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::set<std::string> seen;
    int files = 0;
    // Round -1 is the file under its own name, the others the renamed ones. Numbers whose rename
    // failed are skipped as missing.
    for (int r = -1; r < 40; ++r) {
        std::string p = r < 0 ? path : path + "." + std::to_string(r);
        std::string s = Slurp(p);
        if (s == "<missing>") continue;
        ++files;
        size_t pos = 0;
        while (pos < s.size()) {
            size_t nl = s.find('\n', pos);
            ASSERT_NE(nl, std::string::npos) << "torn last line in " << p;
            std::string line = s.substr(pos, nl - pos);
            pos = nl + 1;
            int k = -1, i = -1;
            ASSERT_EQ(sscanf(line.c_str(), "proc %d line %d", &k, &i), 2) << line;
            // The whole line is rebuilt from the two numbers it starts with, so a torn, mixed or
            // shortened line differs.
            std::string want =
                "proc " + std::to_string(k) + " line " + std::to_string(i) + " " + std::string(200, 'a' + k) + " end";
            ASSERT_EQ(line, want);
            EXPECT_TRUE(seen.insert(line).second) << "twice: " << line;
        }
    }
    EXPECT_TRUE(started) << "no writer made the file";
    // 4 writers of 400 lines give 1600 distinct lines. With the duplicate check above, this proves
    // that none was lost or written twice.
    EXPECT_EQ((int)seen.size(), procs * lines);
    EXPECT_GT(rotations, 0);
    // A single file would mean that no append followed a rename, and the case under test would not
    // have happened.
    EXPECT_GT(files, 1);
}

TEST_F(FileTest, LockFdModes) {
    std::string path = P("lock");
    // Two separate opens, because the lock belongs to the open file and not to the process; a
    // duplicate made with dup would share it and never conflict.
    int a = open(path.c_str(), O_CREAT | O_RDWR, 0644), b = open(path.c_str(), O_RDWR);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(FileSys::LockFd(a, LOCKF_EX), 0);
    EXPECT_LT(FileSys::LockFd(b, LOCKF_EX_NB), 0);
    EXPECT_LT(FileSys::LockFd(b, LOCKF_SH_NB), 0);
    EXPECT_EQ(FileSys::LockFd(a, LOCKF_UN), 0);
    EXPECT_EQ(FileSys::LockFd(a, LOCKF_SH), 0);
    EXPECT_EQ(FileSys::LockFd(b, LOCKF_SH_NB), 0);
    // A mode that is not one of the known codes is refused.
    EXPECT_LT(FileSys::LockFd(b, 9), 0);
    EXPECT_EQ(FileSys::LockFd(b, LOCKF_UN), 0);
    EXPECT_EQ(FileSys::LockFd(a, LOCKF_UN), 0);

    // The waiting modes wait for a holder to let go: the holder says "done"
    // before it exits (which drops its lock), so the waiter must see it.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child opens the file anew, since an inherited descriptor would share the parent's
        // lock.
        int c = open(path.c_str(), O_RDWR);
        FileSys::LockFd(c, LOCKF_EX);
        if (write(ready[1], "x", 1) != 1) _exit(1);
        // Keeps the lock for 100 ms after "ready", so the parent's attempts below meet a lock that
        // is still held.
        usleep(100000);
        if (write(done[1], "y", 1) != 1) _exit(1);
        _exit(0);
    }
    char x;
    ASSERT_EQ(read(ready[0], &x, 1), 1);
    EXPECT_LT(FileSys::LockFd(b, LOCKF_SH_NB), 0);
    EXPECT_EQ(FileSys::LockFd(b, LOCKF_SH), 0);
    // If the waiting lock returned too early, the read now fails at once instead of blocking until
    // the byte comes and hiding the mistake.
    fcntl(done[0], F_SETFL, O_NONBLOCK);
    EXPECT_EQ(read(done[0], &x, 1), 1);
    int st = 0;
    waitpid(pid, &st, 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
    close(a);
    close(b);
}

TEST_F(FileTest, ReadLineReportsWholeAndUnendedLines) {
    struct {
        int type;
        std::string disk;
        std::vector<std::string> lines;
        // Result of the last line: 1 for a line with its end, -1 for text that stops without one,
        // 0 when there are no lines.
        int lastRc;
    } cases[] = {
        // clang-format off
        {FST_TEXT, "a\n\nccc\nlast", {"a", "", "ccc", "last"}, -1},
        {FST_TEXT, "a\r\nb\n", {"a\r", "b"}, 1},
        {FST_TEXT | FST_L_CRLF, "a\r\nb\r\n", {"a", "b"}, 1},
        {FST_TEXT, "", {}, 0},
        {FST_TEXT, std::string(10000, 'z') + "\n", {std::string(10000, 'z')}, 1},
        // clang-format on
    };
    for (auto &c : cases) {
        std::string path = P("lines");
        WriteFileBytes(path, c.disk);
        Error e;
        std::unique_ptr<FileSys> r(FileSys::Create(c.type));
        r->Set(StrRef(path.c_str()));
        // A buffer of 16 bytes makes the 10000-character line span many refills, so pieces have to
        // be joined.
        r->SetBufferSize(16);
        r->Open(FOM_READ, &e);
        StrBuf line;
        int rc = 0;
        std::vector<std::string> got;
        while ((rc = r->ReadLine(&line, &e)) != 0) {
            got.emplace_back(line.Text(), (size_t)line.Length());
            // A negative result still delivers a line, so it is stored before the loop ends.
            if (rc < 0) break;
        }
        EXPECT_EQ(got, c.lines);
        if (c.lastRc < 0) { EXPECT_EQ(rc, -1); }
        // After the end, further calls keep giving 0 and set no error.
        EXPECT_EQ(r->ReadLine(&line, &e), 0);
        EXPECT_FALSE(e.Test());
    }

    // With limits on, a line longer than the buffer is reported.
    std::string path = P("long");
    WriteFileBytes(path, "short\n" + std::string(100, 'y') + "\nafter\n");
    Error e;
    std::unique_ptr<FileSys> r(FileSys::Create(FST_TEXT));
    r->Set(StrRef(path.c_str()));
    r->SetBufferSize(32);
    r->LimitLines(true);
    r->Open(FOM_READ, &e);
    StrBuf line;
    EXPECT_EQ(r->ReadLine(&line, &e), 1);
    EXPECT_EQ(r->ReadLine(&line, &e), FileSys::LINE_TOO_LONG);
    // With limits on, the caller gets the first 32 of the 100 characters, as many as the buffer
    // holds.
    EXPECT_EQ(line.Length(), 32);
}

TEST_F(FileTest, ChmodCodesAndHasOnlyPerm) {
    // The results depend on the umask, so it is fixed here and restored at the end. With 022,
    // read-write for all becomes 0644 and, for an executable type, 0755.
    mode_t old = umask(022);
    std::string path = P("perm");
    WriteFileBytes(path, "");
    struct {
        int type;
        int code;
        int bits;
    } cases[] = {
        // clang-format off
        {FST_TEXT, FPM_RO, 0444}, {FST_TEXT, FPM_RW, 0644}, {FST_TEXT, FPM_ROO, 0400},
        {FST_TEXT, FPM_RXO, 0500}, {FST_TEXT, FPM_RWO, 0600}, {FST_TEXT, FPM_RWXO, 0700},
        {FST_EXECUTABLE, FPM_RW, 0755}, {FST_EXECUTABLE, FPM_RO, 0555},
        // clang-format on
    };
    for (auto &c : cases) {
        Error e;
        std::unique_ptr<FileSys> f(FileSys::Create(c.type));
        f->Set(StrRef(path.c_str()));
        f->Chmod(c.code, &e);
        ASSERT_FALSE(e.Test());
        struct stat sb;
        stat(path.c_str(), &sb);
        EXPECT_EQ((int)(sb.st_mode & 0777), c.bits) << c.code;
    }
    chmod(path.c_str(), 0600);
    std::unique_ptr<FileSys> f(FileSys::Create(FST_TEXT));
    f->Set(StrRef(path.c_str()));
    EXPECT_TRUE(f->HasOnlyPerm(FPM_RWO));
    EXPECT_FALSE(f->HasOnlyPerm(FPM_ROO));

    // A symbolic link is left alone; a stored permission applies at close.
    std::string link = P("plink");
    symlink(path.c_str(), link.c_str());
    Error e;
    std::unique_ptr<FileSys> l(FileSys::Create(FST_TEXT));
    l->Set(StrRef(link.c_str()));
    // Following the link would have made the target read-only; its mode must still be 0600.
    l->Chmod(FPM_RO, &e);
    struct stat sb;
    stat(path.c_str(), &sb);
    EXPECT_EQ((int)(sb.st_mode & 0777), 0600);
    std::unique_ptr<FileSys> w(FileSys::Create(FST_TEXT));
    w->Set(StrRef(P("stored").c_str()));
    // Stored now and applied at Close, so the file can be written although it ends up as 0400, and
    // the modification time is not disturbed by the writes.
    w->SetPerm(FPM_ROO);
    w->SetModTime(1000000000);
    WriteAll(w.get(), "x", &e);
    stat(P("stored").c_str(), &sb);
    EXPECT_EQ((int)(sb.st_mode & 0777), 0400);
    EXPECT_EQ(w->StatModTime(), 1000000000);
    umask(old);
}

TEST_F(FileTest, SeekTellSizeAndTruncate) {
    std::string path = P("seek");
    Error e;
    std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY));
    f->Set(StrRef(path.c_str()));
    f->Open(FOM_WRITE, &e);
    f->Write("abcdef", 6, &e);
    EXPECT_EQ(f->Tell(), 6);
    EXPECT_EQ(f->GetSize(), 6);
    f->Close(&e);
    f->Open(FOM_READ, &e);
    f->Seek(3, &e);
    char buf[8];
    // Eight bytes are asked for and three are left after position 3, so a short count at the end
    // is normal.
    EXPECT_EQ(f->Read(buf, 8, &e), 3);
    EXPECT_EQ(std::string(buf, 3), "def");
    EXPECT_EQ(f->Tell(), 6);
    f->Close(&e);
    f->Open(FOM_APPEND, &e);   // positions count from the end
    EXPECT_EQ(f->Tell(), 6);
    f->Close(&e);
    WriteFileBytes(path, "abc");
    // Works by path on a closed object, on content that was put there without it.
    f->Truncate(&e);
    EXPECT_EQ(f->GetSize(), 0);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    std::unique_ptr<FileSys> m(FileSys::Create(FST_BINARY));
    m->Set(StrRef(P("missing").c_str()));
    // A missing file gives size -1, apart from the 0 of an empty one, while its time is simply 0.
    EXPECT_EQ(m->GetSize(), -1);
    EXPECT_EQ(m->StatModTime(), 0);

    // Seeking inside compressed content is refused, not silently wrong.
    std::unique_ptr<FileSys> g(FileSys::Create(FST_GZIP));
    g->Set(StrRef(P("g.gz").c_str()));
    WriteAll(g.get(), "hello", &e);
    g->Open(FOM_READ, &e);
    g->Seek(2, &e);
    EXPECT_TRUE(e.Test());
}

TEST_F(FileTest, DirectoriesScanAndPurge) {
    Error e;
    std::unique_ptr<FileSys> f(FileSys::Create(FST_TEXT));
    // Created in the order b, a, sub, so the sorted result below does not come from the order of
    // creation.
    for (const char *n : {"t/b", "t/a", "t/sub/deep/x"}) {
        f->Set(StrRef(P(n).c_str()));
        f->MkDir(&e);
        WriteAll(f.get(), "x", &e);
    }
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    f->Set(StrRef(P("t").c_str()));
    std::unique_ptr<StrArray> names(f->ScanDir(&e));
    ASSERT_NE(names, nullptr);
    // Only direct entries count: the files under sub, "." and ".." are not among the three.
    ASSERT_EQ(names->Count(), 3);
    EXPECT_EQ(*names->Get(0), StrRef("a"));
    EXPECT_EQ(*names->Get(1), StrRef("b"));
    EXPECT_EQ(*names->Get(2), StrRef("sub"));
    f->PurgeDir(StrRef(P("t").c_str()), &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    // The purge takes the directory itself as well as its contents, so nothing is left at the
    // path.
    EXPECT_EQ(f->Stat(), 0);
}

TEST_F(FileTest, DiskSpaceAndContentType) {
    Error e;
    DiskSpaceInfo info;
    // The file does not exist and need not: the question is about the directory part, which is
    // also what the error below names.
    FileSys::GetDiskSpace(StrRef(P("anything").c_str()), &info, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_GT(info.totalBytes, 0);
    EXPECT_GE(info.freeBytes, 0);
    EXPECT_LE(info.usedBytes, info.totalBytes);
    EXPECT_GE(info.pctUsed, 0);
    EXPECT_LE(info.pctUsed, 100);
    EXPECT_FALSE(info.fsType.IsEmpty());
    FileSys::GetDiskSpace(StrRef(P("no/such/dir/f").c_str()), &info, &e);
    EXPECT_EQ(ErrorText(e), "statvfs: " + P("no/such/dir") + ": No such file or directory");

    // The two cases with a late zero byte mark the edge of the inspected part: at index
    // CheckTypeBytes it is not seen and the file is text, one byte earlier it makes the file
    // binary.
    struct {
        const char *name;
        std::string data;
        int type;
    } cases[] = {
        // clang-format off
        {"empty", "", FST_EMPTY},
        {"text", "hello\n", FST_TEXT},
        {"bin", std::string("a\0b", 3), FST_BINARY},
        {"u16", "\xff\xfe" "a", FST_UTF16},
        {"u8", "\xef\xbb\xbf" "a", FST_UTF8},
        {"late-nul", std::string(FileSys::CheckTypeBytes, 'a') + std::string(1, '\0'), FST_TEXT},
        {"edge-nul", std::string(FileSys::CheckTypeBytes - 1, 'a') + std::string(1, '\0'), FST_BINARY},
        // clang-format on
    };
    for (auto &c : cases) {
        WriteFileBytes(P(c.name), c.data);
        EXPECT_EQ(FileSys::CheckType(StrRef(P(c.name).c_str())), c.type) << c.name;
        // Content in memory is classified as the file holding it.
        EXPECT_EQ(FileSys::CheckType(c.data.data(), (int)c.data.size()), c.type) << c.name;
    }
    chmod(P("text").c_str(), 0755);
    // The execute permission is added to the content type as a modifier.
    EXPECT_EQ(FileSys::CheckType(StrRef(P("text").c_str())), FST_TEXT | FST_M_EXEC);
    symlink("text", P("sl").c_str());
    // The link is reported as a link although its target is text, and a missing path gives 0
    // rather than an error.
    EXPECT_EQ(FileSys::CheckType(StrRef(P("sl").c_str())), FST_SYMLINK);
    EXPECT_EQ(FileSys::CheckType(StrRef(P("none").c_str())), 0);
}

TEST_F(FileTest, PathCaseFoldingAndAvoidStdFd) {
    std::unique_ptr<FileSys> f(FileSys::Create(FST_TEXT));
    // The literal is split because "B" and "e" are hex digits and would be read as part of the
    // escape. Without a character set only ASCII letters are folded, so the two UTF-8 bytes stay.
    f->Set(
        StrRef("/Dir/\xc3\x84"
               "Be.TXT"));
    f->FoldPathCase();
    EXPECT_EQ(*f->Path(), StrRef("/dir/\xc3\x84"
                                 "be.txt"));
    f->Set(
        StrRef("/Dir/\xc3\x84"
               "Be.TXT"));
    // With this set the accented letter is folded as well, from C3 84 to C3 A4.
    f->SetCharSet(1);
    f->FoldPathCase();
    EXPECT_EQ(*f->Path(), StrRef("/dir/\xc3\xa4"
                                 "be.txt"));

    // Keeps the real standard input, which the next call replaces and the end of the test puts
    // back.
    int saved = dup(0);
    int copy = FileSys::AvoidStdFd(0);
    EXPECT_GT(copy, 2);
    // A descriptor already above 2 comes back unchanged, without a new copy.
    EXPECT_EQ(FileSys::AvoidStdFd(copy), copy);
    char c;
    EXPECT_EQ(read(0, &c, 1), 0);   // fd 0 is /dev/null now
    dup2(saved, 0);
    close(saved);
    close(copy);
}

}   // namespace

namespace {

TEST_F(FileTest, CopyTranslatePathAndStandardOutput) {
    // Copy moves the content in buffer-size pieces and sets the mode.
    std::string src = P("src"), dst = P("dst");
    std::string data = Sample();
    WriteFileBytes(src, data);
    Error e;
    std::unique_ptr<FileSys> s(FileSys::Create(FST_BINARY)), d(FileSys::Create(FST_BINARY));
    s->Set(StrRef(src.c_str()));
    d->Set(StrRef(dst.c_str()));
    // The permission is applied to the target whatever the source's mode is, so the copy ends up
    // as 0600.
    FileSys::Copy(s.get(), d.get(), FPM_RWO, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    // Compared as a truth value, so a mismatch does not print both 53 KB texts.
    EXPECT_TRUE(Slurp(dst) == data);
    struct stat sb;
    stat(dst.c_str(), &sb);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    d->Set(StrRef(P("nodir/x").c_str()));
    FileSys::Copy(s.get(), d.get(), FPM_RW, &e);
    EXPECT_EQ(ErrorText(e), "open: " + P("nodir/x") + ": No such file or directory");

    // A path in UTF-8 becomes the file's character set.
    std::unique_ptr<FileSys> t(FileSys::Create(FST_TEXT));
    t->Set(StrRef("/d/caf\xC3\xA9"));
    Error te;
    t->TranslatePath(&te);   // no set: unchanged
    EXPECT_EQ(*t->Path(), StrRef("/d/caf\xC3\xA9"));
    t->SetCharSet(2);   // iso8859-1
    t->TranslatePath(&te);
    EXPECT_FALSE(te.Test());
    // The two UTF-8 bytes C3 A9 become the single byte E9.
    EXPECT_EQ(*t->Path(), StrRef("/d/caf\xE9"));

    // "-" opened for writing is standard output.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Standard output is restored before any check runs, or a failure message would go into the
    // pipe.
    int saved = dup(1);
    dup2(fds[1], 1);
    std::unique_ptr<FileSys> out(FileSys::Create(FST_TEXT));
    out->Set(StrRef("-"));
    Error oe;
    out->Open(FOM_WRITE, &oe);
    out->Write("to stdout\n", 10, &oe);
    out->Close(&oe);
    dup2(saved, 1);
    close(saved);
    // Together with the restored descriptor 1 this closes the last write ends, so the read below
    // returns even if nothing was written.
    close(fds[1]);
    char buf[32];
    ssize_t n = read(fds[0], buf, sizeof(buf));
    close(fds[0]);
    EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), "to stdout\n");
    EXPECT_FALSE(oe.Test());
}

// A close that hands a descriptor on: what was written is in the file
// (the held bytes too), the file's stored time applied, and the
// descriptor given names the same file, closes on exec, and outlives the
// object: the object no longer owns it. A delete-on-close file keeps its
// own and hands a copy.
TEST_F(FileTest, CloseKeepingFdHandsOnADescriptorOfTheFile) {
    const struct {
        const char *name;
        int type;
        int64_t mtime;
        bool deleteOnClose;
    } cases[] = {
        {"binary", FST_BINARY, 0, false},
        {"text, time stored", FST_TEXT, 1000000000, false},
        {"delete on close", FST_BINARY, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = P(std::string("keep-") + c.name);
        const std::string data(10000, 'k');
        // Declared outside the block so that it can be examined after the object is destroyed.
        int fd = -1;
        {
            std::unique_ptr<FileSys> f(FileSys::Create(c.type));
            f->Set(StrRef(path.c_str()));
            // Chosen before Open and kept to the end: this object still owns its descriptor after
            // the call, so the caller's must be another number.
            if (c.deleteOnClose) f->SetDeleteOnClose();
            if (c.mtime) f->SetModTime(c.mtime);
            Error e;
            f->Open(FOM_WRITE, &e);
            f->Write(data.data(), (int)data.size(), &e);
            fd = f->CloseKeepingFd(&e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(f->GetFd() >= 0, c.deleteOnClose);
            if (c.deleteOnClose) { EXPECT_NE(f->GetFd(), fd); }
            struct stat byName, byFd;
            ASSERT_EQ(stat(path.c_str(), &byName), 0);
            ASSERT_EQ(fstat(fd, &byFd), 0);
            // The same inode shows that the descriptor refers to the file under this name, and the
            // full size shows that buffered bytes were flushed first.
            EXPECT_EQ(byName.st_ino, byFd.st_ino);
            EXPECT_EQ(byFd.st_size, (off_t)data.size());
            if (c.mtime) { EXPECT_EQ(byName.st_mtime, (time_t)c.mtime); }
            EXPECT_EQ(Slurp(path), data);
        }
        // The object is gone; the descriptor is the caller's.
        const int flags = fcntl(fd, F_GETFD);
        // Still valid for the delete-on-close case too: the name is gone, but an open descriptor
        // keeps the file's data until it is closed.
        EXPECT_NE(flags, -1);
        EXPECT_TRUE(flags & FD_CLOEXEC);
        EXPECT_EQ(close(fd), 0);
    }
}

}   // namespace
