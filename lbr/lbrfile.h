// The file-copy kinds: one ordinary file per revision (full or gzip copy,
// temporary object, raw pack) read directly and written through a
// temporary file beside the archive, renamed over it at check-in.
#pragma once

#include <memory>

#include "lbr/lbr.h"

// Removes the directories above path that became empty, up to the first
// that still holds something; failures are not reported.
void LbrRemoveEmptyParents(const StrPtr &path);

class LbrFile : public Lbr {
public:
    ~LbrFile() override;
    int Open(int mode, Error *e) override;
    void Write(const char *data, int length, Error *e) override;
    int Read(char *buffer, int size, Error *e) override;
    void Close(Error *e) override;
    int Exists() override;
    void SetModTime(int t) override;
    // The new file and its directory are flushed before Checkin returns.
    void Checkin(Error *e) override;
    void CheckinInto(LbrFlushBatch *batch, Error *e) override;
    int ModTime(Error *e) override;
    void Delete(Error *e) override;
    const char *FileName() override;

protected:
    // The archive file of path `path`, file type `ftype`.
    LbrFile(const StrPtr &f, const StrPtr &r, const StrPtr &path, int ftype);

    FileSys *fs = nullptr;       // the archive; while writing, the temporary file
    FileSys *target = nullptr;   // while writing, the archive being replaced
    int writeBack = -1;          // a descriptor of the closed new file, for the check-in's batch
};

class LbrBinary : public LbrFile {
public:
    LbrBinary(const StrPtr &f, const StrPtr &r);
};
class LbrCompress : public LbrFile {
public:
    LbrCompress(const StrPtr &f, const StrPtr &r);
};
class LbrTempobj : public LbrFile {
public:
    LbrTempobj(const StrPtr &f, const StrPtr &r);
};
class LbrCompTempobj : public LbrFile {
public:
    LbrCompTempobj(const StrPtr &f, const StrPtr &r);
};
class LbrUncompress : public LbrFile {
public:
    LbrUncompress(const StrPtr &f, const StrPtr &r);
};
class LbrGraphPackRaw : public LbrFile {
public:
    LbrGraphPackRaw(const StrPtr &f, const StrPtr &r);
};

// A handle over a new temporary file, removed when the handle goes.
class LbrTemp : public LbrFile {
public:
    explicit LbrTemp(int binary);
};

// A revision whose content was purged: every open fails.
class LbrPurged : public Lbr {
public:
    LbrPurged(const StrPtr &f, const StrPtr &r) : Lbr(f, r) {}
    int Open(int mode, Error *e) override;
    void Write(const char *, int, Error *) override {}
    int Read(char *, int, Error *) override { return 0; }
    void Close(Error *) override { isOpen = 0; }
    int Exists() override { return 0; }
    void Checkin(Error *) override {}
    void Delete(Error *) override {}
};
