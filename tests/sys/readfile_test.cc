// MappedFile, FileStrPtr and the buffered line reader.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/errortext.h"
#include "kit/scratch.h"
#include "sys/filesys.h"
#include "sys/readfile.h"

namespace {

class ReadFileTest : public ::testing::Test {
protected:
    std::string Put(const std::string &name, const std::string &data) { return scratch.Write(name, data); }
    ScratchDir scratch{"q9readtest"};
    std::string dir = scratch.Dir();
};

// A "\r\n" pair split across the 64 KiB window boundary of buffered reads.
std::string Content() {
    std::string s(65535, 'a');
    for (size_t i = 100; i < s.size(); i += 100) s[i] = '\n';
    s += "\r\nmiddle\rlone\r\nx";
    while (s.size() < 150000) s += "tail line\r\n";
    return s;
}

std::string Translate(const std::string &s, int mode) {
    std::string o;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r' && mode == MappedFile::LE_CR) {
            o += '\n';
            continue;
        }
        if (s[i] == '\r' && mode >= MappedFile::LE_CRLF && i + 1 < s.size() && s[i + 1] == '\n') continue;
        o += s[i];
    }
    return o;
}

TEST_F(ReadFileTest, MappedAndBufferedWindowsAgree) {
    std::string data = Content();
    std::string path = Put("m", data);
    std::string other = data;
    other[120000] = 'Z';
    std::string otherPath = Put("o", other);
    for (bool map : {true, false}) {
        SCOPED_TRACE(map ? "mapped" : "buffered");
        Error e;
        std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY));
        f->Set(StrRef(path.c_str()));
        MappedFile m;
        m.Open(f.get(), &e, map);
        ASSERT_FALSE(e.Test());
        EXPECT_EQ(m.IsMapped(), map);
        EXPECT_EQ(m.Size(), (int64_t)data.size());

        // Read, Seek, Copy.
        char buf[10];
        EXPECT_EQ(m.Read(buf, 10, &e), 10);
        EXPECT_EQ(std::string(buf, 10), data.substr(0, 10));
        m.Seek(200, &e);
        ASSERT_GT(m.Fill(&e), 0);
        EXPECT_EQ(*m.Cursor(), '\n');
        EXPECT_EQ(m.Tell(), 200);
        m.Seek(65530, &e);
        StrBuf piece;
        EXPECT_EQ(m.Copy(&piece, 12, &e), 12);
        EXPECT_EQ(std::string(piece.Text(), 12), data.substr(65530, 12));

        // Line-end translations over the whole file, from the start.
        for (int mode : {MappedFile::LE_NONE, MappedFile::LE_CR, MappedFile::LE_CRLF}) {
            m.Seek(0, &e);
            StrBuf out;
            m.CopyTo(&out, m.Size(), mode, &e);
            EXPECT_TRUE(std::string(out.Text(), (size_t)out.Length()) == Translate(data, mode)) << "mode " << mode;
            EXPECT_EQ(m.Fill(&e), 0);
        }

        // Compare stops at the first difference.
        std::unique_ptr<FileSys> g(FileSys::Create(FST_BINARY));
        g->Set(StrRef(otherPath.c_str()));
        MappedFile o;
        o.Open(g.get(), &e, map);
        m.Seek(0, &e);
        EXPECT_EQ(m.Compare(o, 100000, &e), 0);
        EXPECT_EQ(m.Tell(), 100000);
        EXPECT_LT(m.Compare(o, 100000, &e), 0);   // the other's 'Z' sorts below
        EXPECT_EQ(m.Tell(), 120000);
        EXPECT_EQ(o.Tell(), 120000);
        EXPECT_FALSE(e.Test());
    }

    Error e;
    std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY));
    f->Set(StrRef((dir + "/missing").c_str()));
    MappedFile m;
    m.Open(f.get(), &e);
    EXPECT_EQ(ErrorText(e), "open: " + dir + "/missing: No such file or directory");
}

// A small file is read whole, never mapped (the kernel's list of this
// process's mappings does not name it), and reads as a mapped one does.
TEST_F(ReadFileTest, SmallFileIsReadWholeNotMapped) {
    auto inMaps = [](const std::string &path) {
        std::string maps;
        FILE *f = fopen("/proc/self/maps", "r");
        char line[4096];
        while (f && fgets(line, sizeof line, f)) maps += line;
        if (f) fclose(f);
        return maps.find(path + "\n") != std::string::npos;
    };
    for (int64_t size : {(int64_t)1, (int64_t)4096, MappedFile::ReadWholeBytes, MappedFile::ReadWholeBytes + 1}) {
        SCOPED_TRACE(size);
        std::string data((size_t)size, 'x');
        for (size_t i = 0; i < data.size(); i += 7) data[i] = (char)('a' + i % 26);
        std::string path = Put("s" + std::to_string(size), data);
        Error e;
        std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY));
        f->Set(StrRef(path.c_str()));
        MappedFile m;
        m.Open(f.get(), &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_TRUE(m.IsMapped());
        EXPECT_EQ(inMaps(path), size > MappedFile::ReadWholeBytes);
        ASSERT_EQ(m.Fill(&e), (int)size);
        EXPECT_TRUE(std::string(m.Cursor(), (size_t)size) == data);
        m.Seek(size / 2, &e);
        StrBuf rest;
        EXPECT_EQ(m.Copy(&rest, (int)size, &e), (int)(size - size / 2));
        EXPECT_TRUE(std::string(rest.Text(), (size_t)rest.Length()) == data.substr((size_t)(size / 2)));
        EXPECT_EQ(m.Fill(&e), 0);
        EXPECT_FALSE(e.Test());
    }
}

// What a file was when opened is told by its descriptor: a file renamed
// over the name afterwards is not the one opened, whether the first was
// mapped or read whole; text in memory was opened from no file.
TEST_F(ReadFileTest, OpenedTellsTheFileOpenedNotTheOneTheNameNowNames) {
    for (size_t size : {(size_t)100, (size_t)200000}) {
        SCOPED_TRACE(size);
        const std::string path = Put("opened", std::string(size, 'o'));
        struct stat before;
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        auto f = FileSys::Create(FST_BINARY);
        f->Set(StrRef(path.c_str()));
        MappedFile m;
        Error e;
        m.Open(f.get(), &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        const std::string other = Put("other", std::string(size + 1, 'n'));
        ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
        struct stat now;
        ASSERT_EQ(stat(path.c_str(), &now), 0);
        ASSERT_NE(m.Opened(), nullptr);
        EXPECT_EQ(m.Opened()->st_ino, before.st_ino);
        EXPECT_NE(m.Opened()->st_ino, now.st_ino);
        EXPECT_EQ(m.Opened()->st_size, (off_t)size);
        m.Close();
        EXPECT_EQ(m.Opened(), nullptr);
    }
    MappedFile memory;
    memory.OpenMemory("text", 4);
    EXPECT_EQ(memory.Opened(), nullptr);
}

// A file is read as its size was at the open. A buffered read that meets
// the end before that size was cut meanwhile and fails, through every
// reader, rather than giving the bytes left as the whole file; bytes added
// after the open are not read.
TEST_F(ReadFileTest, BufferedFileCutShortFailsAndAGrownOneReadsAsOpened) {
    const std::string data = Content();   // more than one 64 KiB window
    struct Case {
        const char *what;
        std::function<int(MappedFile &, MappedFile &, Error *)> read;
    } cases[] = {
        {"fill",
         [](MappedFile &m, MappedFile &, Error *e) {
             int n, all = 0;
             while ((n = m.Fill(e)) > 0) m.Advance(n), all += n;
             return all;
         }},
        {"read",
         [](MappedFile &m, MappedFile &, Error *e) {
             std::vector<char> b(200000);
             return m.Read(b.data(), (int)b.size(), e);
         }},
        {"copy",
         [](MappedFile &m, MappedFile &, Error *e) {
             StrBuf out;
             return m.Copy(&out, 200000, e);
         }},
        {"copy to",
         [](MappedFile &m, MappedFile &, Error *e) {
             StrBuf out;
             m.CopyTo(&out, m.Size(), MappedFile::LE_CRLF, e);
             return out.Length();
         }},
        {"compare", [](MappedFile &m, MappedFile &o, Error *e) { return m.Compare(o, 200000, e); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = Put("cut", data), same = Put("same", data);
        auto f = FileSys::Create(FST_BINARY), g = FileSys::Create(FST_BINARY);
        f->Set(StrRef(path.c_str()));
        g->Set(StrRef(same.c_str()));
        MappedFile m, o;
        Error e;
        m.Open(f.get(), &e, false);
        o.Open(g.get(), &e, false);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        // The first window is in; the file is cut inside the second.
        ASSERT_EQ(m.Fill(&e), 65536);
        m.Advance(65536);
        ASSERT_EQ(o.Fill(&e), 65536);
        o.Advance(65536);
        ASSERT_EQ(truncate(path.c_str(), 70000), 0);
        c.read(m, o, &e);
        EXPECT_EQ(ErrorText(e), "File " + path + " was cut short while it was read.");
    }

    const std::string path = Put("grown", data);
    auto f = FileSys::Create(FST_BINARY);
    f->Set(StrRef(path.c_str()));
    MappedFile m;
    Error e;
    m.Open(f.get(), &e, false);
    FILE *more = fopen(path.c_str(), "a");
    ASSERT_NE(more, nullptr);
    fputs("added after the open\n", more);
    fclose(more);
    StrBuf all;
    EXPECT_EQ(m.Copy(&all, (int)data.size() + 100, &e), (int)data.size());
    EXPECT_TRUE(std::string(all.Text(), (size_t)all.Length()) == data);
    EXPECT_EQ(m.Fill(&e), 0);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

// A small file is read whole at the open: one whose size says more than
// it gives (a kernel attribute file does so every time; a file cut
// between the size and the read looks the same) fails the open.
TEST_F(ReadFileTest, FileGivingFewerBytesThanItsSizeFailsTheOpen) {
    const char *path = "/sys/devices/system/cpu/online";
    struct stat sb;
    if (stat(path, &sb) != 0 || sb.st_size <= 64) GTEST_SKIP() << "no attribute file to read";
    auto f = FileSys::Create(FST_BINARY);
    f->Set(StrRef(path));
    MappedFile m;
    Error e;
    m.Open(f.get(), &e);
    EXPECT_EQ(ErrorText(e), std::string("File ") + path + " was cut short while it was read.");
    EXPECT_EQ(m.Fill(&e), 0);
    EXPECT_EQ(m.Size(), 0);
}

// A pipe has no size to trust: it is read to its end, and its size is
// what was read (a diff's last line without a newline ends there).
TEST_F(ReadFileTest, PipeSizeIsWhatWasRead) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const std::string text = "first\nlast without newline";
    ASSERT_EQ(write(p[1], text.data(), text.size()), (ssize_t)text.size());
    close(p[1]);
    const std::string path = "/proc/self/fd/" + std::to_string(p[0]);
    auto f = FileSys::Create(FST_BINARY);
    f->Set(StrRef(path.c_str()));
    MappedFile m;
    Error e;
    m.Open(f.get(), &e);
    close(p[0]);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_FALSE(m.IsMapped());
    StrBuf all;
    EXPECT_EQ(m.Copy(&all, 1000, &e), (int)text.size());
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(m.Size(), (int64_t)text.size());
}

// A FIFO that no writer opens does not hold the open up for ever (a
// child of this test, ended by an alarm if it is held): it reads as ended.
TEST_F(ReadFileTest, FifoWithoutAWriterReadsAsEnded) {
    const std::string path = dir + "/fifo";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    fflush(nullptr);
    pid_t c = fork();
    if (c == 0) {
        alarm(10);
        auto f = FileSys::Create(FST_BINARY);
        f->Set(StrRef(path.c_str()));
        MappedFile m;
        Error e;
        m.Open(f.get(), &e);
        _exit(e.Test() ? 2 : m.Fill(&e) != 0 || e.Test() ? 3 : 0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(c, &st, 0), c);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
}

// Runs f in a child; its exit status (a signal as 128 + its number).
int InChild(const std::function<int()> &f) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) _exit(f());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// A mapped file cut by another writer while it is read: in a guarded
// window the read runs on over zeros and is told cut; any other fault
// still ends the process as it did, or goes to the handler before ours.
TEST_F(ReadFileTest, GuardedMappingCutWhileReadIsToldNotFatal) {
    constexpr int64_t Size = 1 << 20;
    constexpr int Told = 10, Whole = 11, Wrong = 12, Before = 42, Died = -2;
    const std::string path = Put("cut", std::string((size_t)Size, 'c'));
    const std::string other = Put("other", std::string((size_t)Size, 'o'));
    const std::string want = "File " + path + " was cut short while it was read.";
    // Opens path guarded, lets cut act on the file, reads every byte
    // through the window; Told when it says the cut with the message.
    auto readCut = [&](const std::function<void()> &cut) {
        return [&, cut] {
            std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY));
            f->Set(StrRef(path.c_str()));
            MappedFile m;
            Error e;
            m.Open(f.get(), &e, true, true);
            if (e.Test() || !m.IsMapped()) return Wrong;
            cut();
            uint64_t sum = 0;
            for (const char *p = m.Cursor(); p < m.WindowEnd(); p += 512) sum += (unsigned char)*p;
            if (!m.CutShort(&e)) return sum == (uint64_t)(Size / 512) * 'c' ? Whole : Wrong;
            return ErrorText(e) == want ? Told : Wrong;
        };
    };
    auto cutTo = [&](off_t n) { return [&path, n] { (void)!truncate(path.c_str(), n); }; };
    // Maps other unguarded, cuts it and reads it.
    auto touchOther = [&] {
        const int fd = open(other.c_str(), O_RDWR);
        const char *p = (const char *)mmap(nullptr, (size_t)Size, PROT_READ, MAP_PRIVATE, fd, 0);
        (void)!ftruncate(fd, 0);
        return (int)(unsigned char)p[Size - 1];
    };
    struct Case {
        const char *what;
        std::function<int()> run;
        int status;
    } cases[] = {
        {"not cut", readCut([] {}), Whole},
        {"cut to nothing", readCut(cutTo(0)), Told},
        {"cut past its first pages", readCut(cutTo(Size / 3)), Told},
        // The tail's page stays: its cut bytes read as zeros unfaulted.
        {"cut inside the last page", readCut(cutTo(Size - 100)), Told},
        // A fault outside the guarded window, while one is open.
        {"another mapping cut", readCut([&] { _exit(touchOther()); }), Died},
        {"another mapping cut, a handler before ours",
         [&] {
             signal(SIGBUS, [](int) { _exit(Before); });
             return readCut([&] { _exit(touchOther()); })();
         },
         Before},
        // A SIGBUS sent, not a fault, where it was ignored before ours.
        {"sent, ignored before ours",
         [&] {
             signal(SIGBUS, SIG_IGN);
             return readCut([] { kill(getpid(), SIGBUS); })();
         },
         Whole},
        // The guard is the opening thread's: another thread's fault in it
        // is not taken.
        {"cut, read by another thread",
         [&] {
             std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY));
             f->Set(StrRef(path.c_str()));
             MappedFile m;
             Error e;
             m.Open(f.get(), &e, true, true);
             (void)!truncate(path.c_str(), 0);
             int v = 0;
             std::thread t([&] { v = m.Cursor()[Size - 1]; });
             t.join();
             return Wrong + v;
         },
         Died},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Put("cut", std::string((size_t)Size, 'c'));
        Put("other", std::string((size_t)Size, 'o'));
        const int st = InChild(c.run);
        // A sanitizer's handler reports the fault and exits 1 instead, or
        // aborts when told to abort on an error.
        if (c.status == Died) EXPECT_TRUE(st == 128 + SIGBUS || st == 1 || st == 128 + SIGABRT) << st;
        else EXPECT_EQ(st, c.status);
    }
}

TEST_F(ReadFileTest, FileStrPtrReadsTextInMemory) {
    StrRef text("one\ntwo\n\nlast");
    FileStrPtr f(text);
    Error e;
    f.Open(FOM_READ, &e);
    StrBuf line;
    std::vector<std::string> got;
    int rc;
    while ((rc = f.ReadLine(&line, &e)) != 0) got.push_back(line.Text());
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "", "last"}));
    f.Seek(4, &e);
    char buf[3];
    EXPECT_EQ(f.Read(buf, 3, &e), 3);
    EXPECT_EQ(std::string(buf, 3), "two");
    EXPECT_EQ(f.GetSize(), text.Length());
    EXPECT_FALSE(e.Test());
    f.Open(FOM_WRITE, &e);
    EXPECT_TRUE(e.Test());

    // A window over it holds it whole, so a diff compares its lines in
    // place rather than seeking back for each.
    MappedFile m;
    Error me;
    m.Open(&f, &me);
    ASSERT_FALSE(me.Test()) << ErrorText(me);
    EXPECT_TRUE(m.IsMapped());
    EXPECT_EQ(std::string(m.Cursor(), m.WindowEnd()), std::string(text.Text(), (size_t)text.Length()));
}

TEST_F(ReadFileTest, LineReaderOverACompressedFile) {
    std::string path = dir + "/j.gz";
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "@ex@ " + std::to_string(i) + "\n";
    text += "unended";
    Error e;
    std::unique_ptr<FileSys> w(FileSys::Create(FST_GZIP));
    w->Set(StrRef(path.c_str()));
    w->Open(FOM_WRITE, &e);
    w->Write(text.data(), (int)text.size(), &e);
    w->Close(&e);
    std::unique_ptr<FileSys> r(FileSys::Create(FST_GZIP));
    r->Set(StrRef(path.c_str()));
    r->Open(FOM_READ, &e);
    FileSysBufferedLineReader lr(r.get(), 1000);
    StrBuf line;
    int n = 0, rc;
    std::string back;
    while ((rc = lr.ReadLine(&line, &e)) != 0) {
        back.append(line.Text(), (size_t)line.Length());
        if (rc == 1) back += "\n";
        ++n;
    }
    EXPECT_EQ(n, 5001);
    EXPECT_TRUE(back == text);
    EXPECT_FALSE(e.Test());
}

}   // namespace
