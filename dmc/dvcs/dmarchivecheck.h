// The archive checker of an import: whether an archive already present
// here can serve an imported revision. Every failure to open or digest an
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
