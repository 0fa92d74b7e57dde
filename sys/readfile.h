// Readers over files: MappedFile (a read window, memory-mapped or
// buffered), FileStrPtr (a read-only FileSys over text in memory) and
// FileSysBufferedLineReader (lines over another file object).
#pragma once

#include <sys/stat.h>

#include <csignal>
#include <cstdint>
#include <vector>

#include "sys/filesys.h"

// A mapping of a file guarded for the thread that made it: a fault inside
// it (its file cut under it by another process) puts zero pages in its
// place and marks it cut, where the process would die. Whoever reads it
// asks CutShort or CutBefore before trusting what was read, and lets the
// guard go in the same thread.
class MapGuard {
public:
    MapGuard() = default;
    ~MapGuard() { Drop(); }
    MapGuard(const MapGuard &) = delete;
    MapGuard &operator=(const MapGuard &) = delete;

    // Guards len bytes from start, mapped from fd (which the caller keeps
    // open while guarded) when the file was size bytes.
    void Take(const char *start, size_t len, int fd, int64_t size);
    void Drop();
    bool Held() const { return start != nullptr; }
    // Whether the file was cut since Take: by a fault, or short of its size
    // now (a cut inside the last page reads as zeros unfaulted).
    bool CutShort() const;
    // CutShort for bytes read up to end: the page after end's is touched
    // (it faults if the cut is in end's), or, at the last page, the file's
    // size is looked at.
    bool CutBefore(int64_t end) const;

    // Its place on the opening thread's list.
    const char *start = nullptr;
    size_t len = 0;
    volatile sig_atomic_t cut = 0;
    MapGuard *next = nullptr;
    MapGuard **list = nullptr;

private:
    int fd = -1;
    int64_t size = 0;
};

// A read window over a file. The whole file is mapped when it can be (a
// small one read whole instead); otherwise it is read through a buffer of
// FileSys::BufferSize pieces (at least 64 KiB). Every reader moves the
// cursor.
//
// Another process may cut a mapped file while it is read: its pages then
// fault. A guarded window (Open's guarded) takes such a fault in the
// thread that opened it: zero pages replace the mapping, the read runs on,
// and CutShort tells the cut, so whoever reads it must ask CutShort before
// trusting what it read. The window must be closed in that thread too.
// An unguarded one ends the process, as a fault does.
class MappedFile {
public:
    // Line-end translations for CopyTo.
    enum { LE_NONE = 0, LE_CR = 1, LE_CRLF = 2, LE_CRLF2 = 3 };

    MappedFile() = default;
    ~MappedFile() { Close(); }
    MappedFile(const MappedFile &) = delete;
    MappedFile &operator=(const MappedFile &) = delete;

    // Opens the file's path for reading; fails with the open error.
    // Without map the file is always read through the buffer.
    void Open(FileSys *f, Error *e, bool map = true, bool guarded = false);
    // A window over bytes held elsewhere (they must outlive it), read in
    // place as a mapping is.
    void OpenMemory(const char *bytes, int64_t n);
    void Close();

    // Bytes available at the cursor, loading the next piece when none
    // are; 0 at the end of the file.
    int Fill(Error *e);
    void Seek(int64_t offset, Error *e);
    // Up to n bytes into buf; fewer only at the end.
    int Read(char *buf, int n, Error *e);
    // Compares the next n bytes with those of other: 0 when equal (both
    // cursors move on n), else the signed difference of the first bytes
    // that differ (both cursors left there). A shorter side compares low.
    int Compare(MappedFile &other, int n, Error *e);
    // Appends the next n bytes to out; returns how many there were.
    int Copy(StrBuf *out, int n, Error *e);
    // Appends the bytes up to the file offset end, translating line ends
    // by mode (LE_CR: "\r" to "\n"; LE_CRLF/LE_CRLF2: "\r\n" to "\n").
    void CopyTo(StrBuf *out, int64_t end, int mode, Error *e);

    const char *Cursor() const { return data + cur; }
    const char *WindowEnd() const { return data + winLen; }
    // Takes n bytes of the window directly (n at most the window's rest).
    void Advance(int n) { cur += n; }
    int64_t Tell() const { return winStart + cur; }
    // The size a regular file had when opened; another input (a pipe)
    // grows to the bytes read from it so far.
    int64_t Size() const { return size; }
    // The whole file in one window (mapped, in memory or read whole).
    bool IsMapped() const { return mapped || inMemory || whole; }
    // The file as its descriptor was when opened (device, inode, size,
    // modification time); null for text in memory.
    const struct stat *Opened() const { return opened ? &st : nullptr; }
    // True, with the error in e (when e holds none yet), when a guarded
    // mapping's file was cut while it was read: by a fault, or short of
    // its size now (a cut inside the last page reads as zeros unfaulted).
    bool CutShort(Error *e) const;
    // CutShort for bytes read up to end, checked as they are handed on: the
    // page that holds a cut's new end reads as zeros past it unfaulted, so
    // the page after end's is touched (it faults if the cut is in end's),
    // or, at the last page, the file's size is looked at.
    bool CutBefore(int64_t end, Error *e) const;

    // Files up to this size are read whole rather than mapped: the mapping,
    // its page faults and the unmapping cost more than the copy.
    static constexpr int64_t ReadWholeBytes = 64 << 10;

private:
    void ReadWhole(Error *e);
    void Shrank(Error *e);

    int fd = -1;
    bool mapped = false;
    bool inMemory = false;
    bool whole = false;
    const char *data = nullptr;
    std::vector<char> buf;
    int64_t winStart = 0;   // file offset of data[0]
    int winLen = 0;
    int cur = 0;
    int64_t size = 0;
    bool needSeek = false;
    StrBuf path;
    struct stat st = {};
    bool opened = false;
    bool regular = false;   // its size is known, so a read that ends short of it failed
    MapGuard guard;
};

// A read-only file object over text in memory (the text must outlive it).
class FileStrPtr : public FileSys {
public:
    explicit FileStrPtr(const StrPtr &text);
    bool ContentInObject() const override { return true; }

    void Open(int mode, Error *e) override;
    void Write(const char *buf, int len, Error *e) override;
    int Read(char *buf, int len, Error *e) override;
    void Close(Error *) override { open = false; }
    int Stat() override { return FSF_EXISTS | (text.Length() ? 0 : FSF_EMPTY); }
    int64_t StatModTime() override { return 0; }
    int64_t StatModTimeNs() override { return 0; }
    void Truncate(Error *e) override { Refuse(e); }
    void Unlink(Error *e = nullptr) override {
        if (e) Refuse(e);
    }
    void Rename(FileSys *, Error *e) override { Refuse(e); }
    void Chmod(int, Error *e) override { Refuse(e); }
    void SetUTimes(int64_t, int64_t, Error *e) override { Refuse(e); }
    void Fsync(Error *) override {}
    int64_t GetSize() override { return text.Length(); }
    void Seek(int64_t offset, Error *e) override;
    int64_t Tell() override { return pos; }
    int ReadLine(StrBuf *line, Error *e) override;

private:
    void Refuse(Error *e);
    StrRef text;
    int pos = 0;
    bool open = false;
};

// Reads lines from another, already open file object through a buffer.
// The inner object stays the caller's.
class FileSysBufferedLineReader {
public:
    explicit FileSysBufferedLineReader(FileSys *f, int bufSize = 65536) : file(f), buf((size_t)bufSize) {}
    // As FileSys::ReadLine: 1 a whole line, -1 a last line without "\n",
    // 0 at the end.
    int ReadLine(StrBuf *line, Error *e);

private:
    bool Load(Error *e);
    FileSys *file;
    std::vector<char> buf;
    int pos = 0, len = 0;
    bool eof = false;
};

struct MsgReader {
    // clang-format off
    static constexpr ErrorId ReadOnly = {ErrorOf(MsgGroup::Sys, 10, E_FAILED, EV_FAULT, 1), "File %path% is read-only in memory."};
    static constexpr ErrorId Shrank = {ErrorOf(MsgGroup::Sys, 11, E_FAILED, EV_FAULT, 1), "File %path% was cut short while it was read."};
    // clang-format on
};
