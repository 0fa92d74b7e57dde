// The archive checker of an import: whether an archive already present
// here can serve an imported revision; and the cleaner of a failed one. Every failure to open or digest an
// archive answers "no" and is cleared, so that the analysis goes on and the
// archive is transferred instead.
#pragma once

#include "schema/dmrrows.h"
#include "support/error.h"

class DmServices;

class DmArchiveChecker {
public:
    virtual ~DmArchiveChecker() = default;
    // The row's archive exists (and, when digests are verified, holds the
    // row's digest).
    virtual bool VerifyPresent(const DmrRev &row, Error *e) = 0;
    // The row's archive exists and holds the row's digest.
    virtual bool ContentMatches(const DmrRev &row, Error *e) = 0;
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
