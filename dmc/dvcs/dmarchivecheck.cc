#include "dmc/dvcs/dmarchivecheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "dm/dmservices.h"
#include "lbr/lbr.h"

namespace {

bool HasDigest(const DmrRev &r) {
    static const unsigned char zero[16] = {};
    return memcmp(r.REdigest, zero, sizeof zero) != 0;
}

// The archive of the row, or null (its error cleared).
std::unique_ptr<Lbr> OpenArchive(DmServices *services, const DmrRev &row) {
    Error oe;
    std::unique_ptr<Lbr> lbr(services->MakeLbr(row.REafile, row.REarev, row.REatype & 0xf, &oe));
    if (oe.Test()) lbr.reset();
    return lbr;
}

bool SameDigest(Lbr *lbr, const DmrRev &row) {
    Error de;
    unsigned char bin[16] = {};
    int64_t size = 0;
    Lbr::Digest(lbr, nullptr, bin, &size, &de);
    return !de.Test() && !memcmp(bin, row.REdigest, sizeof bin);
}

}   // namespace

bool FetchArchiveChecker::VerifyPresent(const DmrRev &row, Error *) {
    std::unique_ptr<Lbr> lbr = OpenArchive(services, row);
    if (!lbr || !lbr->Exists()) return false;
    if (!HasDigest(row) || (row.REtype & 0x30) || !verify) return true;
    return SameDigest(lbr.get(), row);
}

bool FetchArchiveChecker::ContentMatches(const DmrRev &row, Error *) {
    std::unique_ptr<Lbr> lbr = OpenArchive(services, row);
    return lbr && lbr->Exists() && SameDigest(lbr.get(), row);
}

bool FetchArchiveChecker::RcsFileExists(const DmrRev &row, Error *) {
    if (row.REatype & 0xf) return false;
    std::unique_ptr<Lbr> lbr = OpenArchive(services, row);
    if (!lbr) return false;
    StrBuf path(lbr->File());
    path.Append(",v");
    struct stat sb;
    return stat(path.Text(), &sb) == 0;
}

void FetchArchiveCleaner::CleanArchive(const DmrRev &row) {
    std::unique_ptr<Lbr> lbr = OpenArchive(services, row);
    if (!lbr) return;
    Error de;
    lbr->Delete(&de);
}

void FetchArchiveCleaner::CleanRcsFile(const DmrRev &row) {
    if (row.REatype & 0xf) return;
    std::unique_ptr<Lbr> lbr = OpenArchive(services, row);
    if (!lbr) return;
    StrBuf path(lbr->File());
    path.Append(",v");
    struct stat sb;
    if (stat(path.Text(), &sb) != 0) return;
    if (unlink(path.Text()) != 0) return;
    // The directory made for it goes too when nothing else is in it.
    std::string dir(path.Text());
    size_t slash = dir.rfind('/');
    if (slash != std::string::npos && slash > 0) rmdir(dir.substr(0, slash).c_str());
}
