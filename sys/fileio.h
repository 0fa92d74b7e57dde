// FileIO: the POSIX file behind every type code of FileSys::Create.
//
// Layers, from the caller down: line-end translation (forms 2 and 3),
// gzip storage (0x400/0x800), a buffer of FileSys::BufferSize bytes, the
// descriptor. Kind 17 writes go straight to the descriptor under flock,
// whole or not at all: a write that fails part-way is cut off again
// before the lock is released (and told to the cut notice), so no other
// writer appends after a torn block.
#pragma once

#include <zlib.h>

#include <vector>

#include "sys/filesys.h"

class FileIO : public FileSys {
public:
    explicit FileIO(int type);
    ~FileIO() override;

    void SetBufferSize(int n) override {
        if (n > 0) bufSize = n;
    }
    void Open(int mode, Error *e) override;
    void Write(const char *buf, int len, Error *e) override;
    int Read(char *buf, int len, Error *e) override;
    void Close(Error *e) override;
    int CloseKeepingFd(Error *e) override;
    int Stat() override;
    int64_t StatModTime() override;
    int64_t StatModTimeNs() override;
    void Truncate(Error *e) override;
    void Unlink(Error *e = nullptr) override;
    void Rename(FileSys *target, Error *e) override;
    bool RenameNoReplace(FileSys *target, Error *e) override;
    void Chmod(int perm, Error *e) override;
    void SetUTimes(int64_t atime, int64_t mtime, Error *e) override;
    void Fsync(Error *e) override;
    int64_t GetSize() override;
    void Seek(int64_t offset, Error *e) override;
    int64_t Tell() override;
    int GetFd() override { return fd; }
    uint64_t DescriptorTakes() override { return takes; }
    void TearNextWrite(int bytes, int err, std::function<void()> landed) override {
        tearBytes = bytes;
        tearErrno = err;
        tearLanded = std::move(landed);
    }
    int ReadLine(StrBuf *line, Error *e) override;

private:
    int Kind() const { return type & FST_MASK; }
    int LineForm() const { return (type & FST_L_MASK) >> 12; }
    bool Compressed() const { return (type & FST_M_COMPRESSED) != 0; }
    bool Translating() const { return LineForm() == 2 || LineForm() == 3; }

    // raw descriptor level
    int RawRead(char *buf, int len, Error *e);
    // Bytes that landed, all of len unless e is set.
    int RawWrite(const char *buf, int len, Error *e);
    void FlushWrite(Error *e);
    void BufferedWrite(const char *buf, int len, Error *e);
    // after gzip, before line-end translation
    int DecodedRead(char *buf, int len, Error *e);
    void EncodedWrite(const char *buf, int len, Error *e);
    void FinishDeflate(Error *e);
    // after translation
    int TranslatedRead(char *buf, int len, Error *e);
    void AppendLocked(const char *buf, int len, Error *e);
    void CloseFd();
    void FreeZ();

    int fd = -1;
    uint64_t takes = 0;   // DescriptorTakes
    // The file of the descriptor taken at fdFileOf (appends under lock).
    uint64_t fdFileOf = 0, fdDev = 0, fdIno = 0;
    int mode = -1;
    int tearBytes = -1, tearErrno = 0;   // TearNextWrite
    std::function<void()> tearLanded;
    bool ownFd = true;
    bool keepFd = false;   // Close hands fd to keptFd instead of closing it
    int keptFd = -1;
    bool written = false;
    bool atEof = false;
    int bufSize;

    std::vector<char> wbuf;   // bytes waiting for the descriptor
    int wlen = 0;
    std::vector<char> rbuf;   // bytes read from the descriptor
    int rpos = 0, rlen = 0;
    std::vector<char> lbuf;   // translated bytes for ReadLine/Read
    int lpos = 0, llen = 0;
    bool heldCR = false;      // "\r\n" form: a "\r" at a read's end
    int64_t logicalPos = 0;   // bytes given to or taken by the caller

    z_stream *zs = nullptr;
    bool zEnd = false;

    StrBuf linkText;   // kind 6
    int linkPos = 0;
};

// The size of an open file, its times not asked (a stat that reads them
// makes the file's next write take a fine-grained time and dirty its
// inode); -1 when it cannot be told.
int64_t FileSizeWithoutTimes(int fd);
