// The archive checker of an import: whether an archive already present
// here can serve an imported revision; and the cleaner of a failed one. Every failure to open or digest an
// archive answers "no" and is cleared, so that the analysis goes on and the
// archive is transferred instead.
#pragma once

#include <vector>

#include "schema/dmrrows.h"
#include "support/error.h"

class DmServices;

// Whether a revision's size is that of its archive's bytes: a type with
// keywords is sized as expanded, which the archive does not hold.
bool DmSizeIsOfArchive(const DmrRev &row);

class DmArchiveChecker;

// Reads back an archive copied in from a bundle or a partner server (placed:
// where it now is) against the revision it came as: the bytes must have
// the revision's digest and, where the bytes prove a size, its size. A
// keyword type's digest and size are of its content as expanded here,
// which the archive does not hold: its size is dropped, for the commit's
// digester to take from the bytes, never kept as sent.
void DmCheckCopiedArchive(DmArchiveChecker &checker, const DmrRev &placed, DmrRev &rev, Error *e);

class DmArchiveChecker {
public:
    virtual ~DmArchiveChecker() = default;
    // The row's archive exists (and, when digests are verified, holds the
    // row's digest).
    virtual bool VerifyPresent(const DmrRev &row, Error *e) = 0;
    // The row's archive exists and holds the row's digest (and, when the
    // row gives a size that the bytes can prove, that many bytes).
    virtual bool ContentMatches(const DmrRev &row, Error *e) = 0;
    // The digest and size of what the row's archive holds; false when it
    // cannot be read.
    virtual bool Content(const DmrRev &row, unsigned char digest[16], int64_t *size, Error *e) = 0;
    // For RCS storage: the librarian file's ",v" exists here.
    virtual bool RcsFileExists(const DmrRev &row, Error *e) = 0;
};

// Over this server's archives. verify: compare digests of present archives
// (the fetching side; not the push target nor unzip).
class FetchArchiveChecker : public DmArchiveChecker {
public:
    FetchArchiveChecker(DmServices *s, bool verifyDigests) : services(s), verify(verifyDigests) {}
    bool VerifyPresent(const DmrRev &row, Error *e) override;
    bool ContentMatches(const DmrRev &row, Error *e) override;
    bool Content(const DmrRev &row, unsigned char digest[16], int64_t *size, Error *e) override;
    bool RcsFileExists(const DmrRev &row, Error *e) override;

private:
    DmServices *services;
    bool verify;
};

// What a failed import wrote, removed again. The cleaner never reports: it
// works on a failed import and keeps going.
class DmArchiveCleaner {
public:
    virtual ~DmArchiveCleaner() = default;
    // Deletes the archive revision the row names.
    virtual void CleanArchive(const DmrRev &row) = 0;
    // For RCS storage: deletes the librarian file's ",v".
    virtual void CleanRcsFile(const DmrRev &row) = 0;
};

class FetchArchiveCleaner : public DmArchiveCleaner {
public:
    explicit FetchArchiveCleaner(DmServices *s) : services(s) {}
    void CleanArchive(const DmrRev &row) override;
    void CleanRcsFile(const DmrRev &row) override;

private:
    DmServices *services;
};

// Fills a missing digest or size of a revision row from its archive
// before the row is written. A keyword type's digest is of the content as
// a sync delivers it, so the keywords are expanded with the change's user
// (author) and the row's own change, date and names.
class DmDigester {
public:
    virtual ~DmDigester() = default;
    virtual void Digest(DmrRev &row, const StrPtr &author, Error *e) = 0;
    virtual void Disable() = 0;
};

class FetchDigester : public DmDigester {
public:
    explicit FetchDigester(DmServices *s) : services(s) {}
    void Digest(DmrRev &row, const StrPtr &author, Error *e) override;
    void Disable() override { enabled = false; }
    // A failed computation leaves the row as it was and is not reported.
    void IgnoreErrors() { ignoreErrors = true; }

private:
    DmServices *services;
    bool enabled = true;
    bool ignoreErrors = false;
};

// Archives purged after a commit: revisions beyond a "+S" type's kept
// count, and revisions beyond a remote's archive limits.
class DmArchivePurger {
public:
    virtual ~DmArchivePurger() = default;
    virtual void PurgeStoredRevisions(const DmrRev &row, Error *e) = 0;
    virtual void KeepRevisions(const StrPtr &depotFile, int count, Error *e) = 0;
};

class Dm;
class DbLockSet;
class DbTable;

// A row is marked purged only once its archive revision was deleted, and
// an archive is deleted only when no revision that stays names it.
class PushArchivePurger : public DmArchivePurger {
public:
    PushArchivePurger(Dm *d, DmServices *s, bool fetchMode) : dm(d), services(s), fetch(fetchMode) {}
    // db.rev (and db.archmap's readers) in the caller's lock set; write
    // for the stored-revision purge.
    void OpenRevisions(DbLockSet &ls, bool write);
    void PurgeStoredRevisions(const DmrRev &row, Error *e) override;
    void KeepRevisions(const StrPtr &depotFile, int count, Error *e) override;
    // Deletes the row's archive revision with its "dl" note; true when it
    // is gone.
    bool PurgeArchive(const DmrRev &row);

private:
    // A revision that stays (of the file, or a lazy copy elsewhere) names
    // the row's archive; dropping: the rows about to go.
    bool ArchiveStillUsed(const DmrRev &row, const std::vector<DmrRev> &rows, const std::vector<bool> &dropping,
                          Error *e);
    // The file's rows, newest first.
    std::vector<DmrRev> RowsOf(const StrPtr &depotFile, Error *e);

    Dm *dm;
    DmServices *services;
    bool fetch;
    DbTable *revTable = nullptr;
};
