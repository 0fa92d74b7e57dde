// Lbr: a handle on the archived content of one revision of one archive
// file, opened once for reading or once for writing. A write becomes the
// revision's content only at Checkin; a handle deleted before that leaves
// the archive as it was.
//
// Type codes (callers pass the low four bits of a revision's stored type):
//   0 RCS file "P,v"           1 full copy "P,d/R"       2 row of "tiny.db"
//   3 gzip copy "P,d/R.gz"     4 temporary object "P,t"  5 purged
//   6 gzip temporary "P.gz"    7 "P,d/R.gz" as raw bytes 8 archive trigger
//   9 the file P as raw bytes (a git pack)
// A handle belongs to one thread; content moves in lbr.bufsize pieces.
#pragma once

#include <cstdint>
#include <memory>

#include "support/error.h"
#include "support/strbuf.h"
#include "support/strdict.h"
#include "sys/filesys.h"

class LbrFlushBatch;
class LbrTemp;
struct GraphSha;

class Lbr {
public:
    virtual ~Lbr() = default;

    virtual int Open(int mode, Error *e) = 0;
    virtual void Write(const char *data, int length, Error *e) = 0;
    virtual int Read(char *buffer, int size, Error *e) = 0;
    virtual void Close(Error *e) = 0;
    virtual int Exists() = 0;
    virtual void SetModTime(int) {}
    virtual void Checkin(Error *e) = 0;
    // A check-in whose durability the batch (not null) takes over: the
    // caller flushes the batch before any row names the revision. Kinds
    // that cannot wait check in durably at once.
    virtual void CheckinInto(LbrFlushBatch *batch, Error *e) {
        (void)batch;
        Checkin(e);
    }
    virtual int ModTime(Error *) { return 0; }
    virtual void Delete(Error *e) = 0;
    virtual void SetScript(const StrPtr &, const StrPtr &, StrDict *vars) { delete vars; }
    virtual const char *FileName() { return nullptr; }

    // The handle class for a type code, or null with both messages; null
    // too when the revision fails RevisionOk.
    static std::unique_ptr<Lbr> Create(int type, const StrPtr &name, const StrPtr &file, const StrPtr &rev, Error *e);
    // Revisions arrive in other servers' rows (journals, shelves, bundles)
    // and become file names in the archive folder: one plain name, not
    // empty, without "/", not "." or "..", without control characters.
    // Kinds that name no file by it take it as it is; RCS, table rows and
    // triggers take an empty one (the head, no row) but no other.
    static bool PlainRevision(const StrPtr &rev);
    static bool RevisionOk(int type, const StrPtr &name, const StrPtr &rev, Error *e);
    static LbrTemp *CreateTemp(int binary);
    static int BufferSize();

    // Helpers over any handle.
    static int Digest(Lbr *h, StrBuf *hex, unsigned char *bin, int64_t *size, Error *e);
    static void Copy(Lbr *target, Lbr *source, Error *e);
    static void CopyToFile(Lbr *source, FileSys *file, Error *e);
    static int64_t Size(Lbr *h, Error *e);

    // The git blob id and size of the content (read twice, one buffer
    // held), and the SHA-256 of the content (a Git LFS object's id). A
    // handle already open is refused; outputs stay zero on a failure.
    void GitBlobId(GraphSha *id, int64_t *size, Error *e);
    void ContentSha256(unsigned char digest[32], Error *e);
    static void ReadInto(Lbr *h, char *memory, int capacity, int hex, Error *e);

    int Type() const { return type; }
    const StrBuf &File() const { return file; }
    const StrBuf &Name() const { return name; }
    const StrBuf &Rev() const { return rev; }
    void SetFoldCase(int f) { foldCase = f; }
    int FoldCase() const { return foldCase; }
    int IsOpen() const { return isOpen; }

protected:
    Lbr(const StrPtr &f, const StrPtr &r) : file(f), rev(r) {}

    int type = 0;
    StrBuf file;
    StrBuf name;
    StrBuf rev;
    int foldCase = 0;
    int isOpen = 0;
};
