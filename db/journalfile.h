// Journal files: the buffered journal over a file.
//
// File types: 1 plain text (written from the start), 17 append under an
// exclusive lock (the live journal: each block goes in whole, so blocks of
// several processes never mix), 0x802 gzip-compressed text. Sync fsyncs a
// named file; for the live journal through the group commit of
// journalsync.h, so writers whose blocks another writer's fsync covered
// need none of their own. "-" and compressed streams are not synced. Once
// a write or a sync fails every later sync fails too, and once a write
// fails every later write, until the file is opened again; a live journal
// whose fsync failed in any process takes no more blocks from any
// (journalsync.h). A live journal's
// write that fails part-way (no space) leaves none of its block in the
// file (sys/fileio.h), so the journal still ends in a whole block. The name "-"
// is standard output (standard input when read). A digest attached with
// SetDigest sees every block before it is written.
//
// Named files go through FileSys (which does the locked appends and the
// gzip storage); "-" uses the standard descriptors, with zlib directly for
// a compressed stream.
//
// A named file takes blocks only from the process that opened it: a forked
// process shares the descriptor, and with it the append lock, so a torn
// write's cut by one could take the other's block; and the parent's blocks
// still in the buffer would go in twice. A fork opens a journal of its own.
#pragma once

#include "db/journal.h"
#include "db/journalsync.h"

struct gzFile_s;
class FileSys;

class DbJournalFile : public DbJournalBuf {
public:
    enum Type { Text = 1, Append = 17, Gzip = 0x802 };

    explicit DbJournalFile(int type = Append);
    ~DbJournalFile() override;

    // Mode: kept for the kinds that use it; files are made 0666 less the
    // umask.
    void SetMode(int m) override { mode = m; }
    // 0 read, 1 write.
    void Open(int how, Error *e) override;
    void Close(Error *e) override;
    int64_t Size(Error *e) override;
    void WriteBuffer(const StrPtr &block, Error *e) override;
    int FillBuffer(StrBuf &buf, Error *e) override;
    void Rewind(Error *e) override;
    void Sync(Error *e) override;
    void SyncAll(Error *e) override;
    // The live journal of a named file.
    bool WriteAhead() const override { return type == Append && file && writing; }
    void PublishCommit(int cell) override;
    uint64_t PublishedCommit(int cell) const override;
    void AwaitDurable(uint64_t ticket, Error *e) override;

    void SetDigest(DbJournalDigest *d) { digest = d; }
    // Read one line per fill instead of blocks of the read size.
    void SetLineReading(bool on) { byLine = on; }
    // Read block size (the tunable "dbjournal.wordsize" when built).
    void SetReadSize(int n) { readSize = n > 0 ? n : 4096; }

    int FileType() const { return type; }
    bool IsOpen() const { return file || fd >= 0 || gz; }

protected:
    // Reads up to n bytes at the file position; 0 at the end, -1 on error.
    int RawRead(char *p, int n, Error *e);

    int type;
    FileSys *file = nullptr;   // a named file
    int fd = -1;               // "-": standard input or output
    gzFile_s *gz = nullptr;    // "-" compressed
    bool writing = false;
    bool unsynced = false;            // blocks written since the last Sync
    bool syncFailed = false;          // until the next Open
    bool writeFailed = false;         // no more writes until the next Open
    Error failure;                    // why, told again by each later Sync
    uint64_t syncTicket = 0;          // the group commit's ticket of the last write
    uint32_t seenFailures = 0;        // failed fsyncs anywhere looked at (journalsync.h)
    DbJournalSync *group = nullptr;   // the live journal's group commit
    DbJournalSync::Memo memo;         // the file's identity, for the group
    uint32_t forksAtOpen = 0;         // the process's forks when it opened (see above)

    DbJournalDigest *digest = nullptr;
    bool byLine = false;
    int readSize;
    // Line reading: bytes read ahead of a line hand-out start at pendingAt;
    // the first `scanned` of them are known to hold no newline, so a long
    // line is searched once, not once per read.
    StrBuf pending;
    int pendingAt = 0, scanned = 0;
    void ClearPending() {
        pending.Clear();
        pendingAt = scanned = 0;
    }
};

// Reader of a byte range [start, end) of a plain journal file (end -1: to
// the end of the file as it is now).
class DbJournalFileLimited : public DbJournalFile {
public:
    explicit DbJournalFileLimited(int fileType = Text) : DbJournalFile(fileType) {}

    void SetRange(int64_t start, int64_t end) {
        from = start;
        to = end;
    }
    void Open(int how, Error *e) override;
    int FillBuffer(StrBuf &buf, Error *e) override;
    void Rewind(Error *e) override;

    // File offset of the next unread byte handed to the reader.
    int64_t Position() const { return from + Offset(); }
    // The file's current size.
    int64_t FileSize(Error *e) { return Size(e); }

private:
    int64_t from = 0;
    int64_t to = -1;
    int64_t at = 0;   // file offset of the next byte to fill
};
