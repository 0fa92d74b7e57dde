/*
 * Checks, digests and deletes the archives behind revision rows. The checker and cleaner open an
 * archive from the row's archive path, revision and storage bits, and treat one that cannot be
 * opened as absent. The digester fills in what a row lacks. The purger picks the revisions to
 * drop, keeps any archive still in use, and deletes the others; its OpenRevisions has to come
 * first, since without a revision table the two purge methods that choose revisions return at
 * once.
 */
#include "dmc/dvcs/dmarchivecheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "db/journal.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmkeywords.h"
#include "dm/dmscan.h"
#include "dm/dmservices.h"
#include "dmc/dvcs/msgdmunzip.h"
#include "dmc/submit/dmsubmitcommit.h"
#include "lbr/lbr.h"
#include "lbr/lbrkeyed.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnumbers.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

// A digest of all zero bytes counts as not recorded.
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

// A digest that cannot be computed counts as a mismatch. The size is compared only on request, and
// only where the row records one that describes the archive itself.
bool SameDigest(Lbr *lbr, const DmrRev &row, bool withSize = false) {
    Error de;
    unsigned char bin[16] = {};
    int64_t size = 0;
    Lbr::Digest(lbr, nullptr, bin, &size, &de);
    if (withSize && row.REsize >= 0 && DmSizeIsOfArchive(row) && size != row.REsize) return false;
    return !de.Test() && !memcmp(bin, row.REdigest, sizeof bin);
}

}   // namespace

// Rows with either 0x30 bit are digested through keyword expansion, as FetchDigester does, so
// their size is that of the expanded text and not of the stored bytes.
bool DmSizeIsOfArchive(const DmrRev &row) { return !(row.REtype & 0x30); }

// Compares the archive that placed names with the digest and size that rev records. For a row with
// keywords the recorded size is dropped to -1 and nothing is read.
void DmCheckCopiedArchive(DmArchiveChecker &checker, const DmrRev &placed, DmrRev &rev, Error *e) {
    if (!DmSizeIsOfArchive(rev)) {
        rev.REsize = -1;
        return;
    }
    // With neither a digest nor a size recorded there is nothing to compare, so the archive is not
    // read.
    if (!DmvDigest::IsSet(rev.REdigest) && rev.REsize < 0) return;
    unsigned char got[16] = {};
    int64_t bytes = -1;
    const bool read = checker.Content(placed, got, &bytes, e);
    if (e->Test()) return;
    // An archive that could not be read fails the digest test as well. The size is tested only
    // after that: 120 bytes read against 118 recorded sets ArchiveSize.
    if (DmvDigest::IsSet(rev.REdigest) && (!read || memcmp(got, rev.REdigest, sizeof got))) {
        StrBuf digest;
        DmvDigest::FmtHex(rev.REdigest, digest);
        e->Set(MsgDmUnzip::ArchiveDigest) << rev.REdfile << FmtRevSpec(rev.RErev) << digest;
    } else if (read && rev.REsize >= 0 && bytes != rev.REsize) {
        e->Set(MsgDmUnzip::ArchiveSize) << rev.REdfile << FmtRevSpec(rev.RErev) << StrNum(bytes) << StrNum(rev.REsize);
    }
}

// Existence is enough when the row has no digest, when its digest is of expanded text, or when
// verify is off.
bool FetchArchiveChecker::VerifyPresent(const DmrRev &row, Error *) {
    std::unique_ptr<Lbr> lbr = OpenArchive(services, row);
    if (!lbr || !lbr->Exists()) return false;
    if (!HasDigest(row) || (row.REtype & 0x30) || !verify) return true;
    return SameDigest(lbr.get(), row);
}

// Reads the content whatever verify says, and compares the size too.
bool FetchArchiveChecker::ContentMatches(const DmrRev &row, Error *) {
    std::unique_ptr<Lbr> lbr = OpenArchive(services, row);
    return lbr && lbr->Exists() && SameDigest(lbr.get(), row, true);
}

// The digest and size are meant for use only when this returns true.
bool FetchArchiveChecker::Content(const DmrRev &row, unsigned char digest[16], int64_t *size, Error *) {
    std::unique_ptr<Lbr> lbr = OpenArchive(services, row);
    if (!lbr || !lbr->Exists()) return false;
    Error de;
    Lbr::Digest(lbr.get(), nullptr, digest, size, &de);
    return !de.Test();
}

bool FetchArchiveChecker::RcsFileExists(const DmrRev &row, Error *) {
    // Only storage kind 0 keeps its revisions in a ,v file.
    if (row.REatype & 0xf) return false;
    std::unique_ptr<Lbr> lbr = OpenArchive(services, row);
    if (!lbr) return false;
    StrBuf path(lbr->File());
    path.Append(",v");
    struct stat sb;
    return stat(path.Text(), &sb) == 0;
}

// Failures are dropped: an archive that cannot be opened or deleted is left as it is.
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
    // rmdir refuses a directory that still has entries, so no check is needed first. For
    // /d/a/f.c,v it tries /d/a; the slash > 0 test keeps it from trying the root.
    if (slash != std::string::npos && slash > 0) rmdir(dir.substr(0, slash).c_str());
}

// --- Digester --------------------------------------------------------------------------

void FetchDigester::Digest(DmrRev &row, const StrPtr &author, Error *e) {
    if (!enabled || DmActionDeletes(row.REaction)) return;
    // Only the missing values are filled in below, so a recorded digest or size is not
    // overwritten.
    const bool wantDigest = !HasDigest(row), wantSize = row.REsize < 0;
    if (!wantDigest && !wantSize) return;
    Error de;
    std::unique_ptr<Lbr> lbr(services->MakeLbr(row.REafile, row.REarev, row.REatype & 0xf, &de));
    if (lbr && (row.REtype & 0x30)) {
        // No data manager: the change is the row's own and the user is given,
        // so nothing is read from tables the commit holds locked.
        StrDict *keywords =
            new PxKeywords(row.REtype & 0x20, &row, nullptr, &author, nullptr, services->DepotType(row.REdfile));
        // release() gives up the plain archive before reset() runs, so that reset() does not
        // delete the object just wrapped.
        lbr.reset(new LbrKeyed(lbr.release(), keywords));
    }
    unsigned char bin[16] = {};
    int64_t size = 0;
    if (!de.Test()) Lbr::Digest(lbr.get(), nullptr, bin, &size, &de);
    // One error covers both the open and the read. The row is left unchanged on failure, and the
    // caller hears of it only if errors are not ignored.
    if (de.Test()) {
        if (!ignoreErrors) *e = de;
        return;
    }
    if (wantDigest) memcpy(row.REdigest, bin, sizeof bin);
    if (wantSize) row.REsize = size;
}

// --- Purger ----------------------------------------------------------------------------

void PushArchivePurger::OpenRevisions(DbLockSet &ls, bool write) {
    // Only names the tables; the caller still has to lock ls and keep it while the purge runs.
    // Write access is needed for PurgeStoredRevisions, which puts rows back, but not for
    // KeepRevisions.
    revTable = ls.GetDb(TBL_REV, write ? DbLockSet::WRITE : DbLockSet::READ);
    // The lazy-copy search reads these under the same locks.
    ls.GetDb(TBL_ARCHMAP, DbLockSet::READ);
    ls.GetDb(TBL_REVTX, DbLockSet::READ);
}

std::vector<DmrRev> PushArchivePurger::RowsOf(const StrPtr &depotFile, Error *e) {
    return DmRowsUnder(revTable, depotFile, &DmrRev::REdfile, e);
}

// Answers true in doubt, so an error while searching keeps the archive. Rows that are being
// dropped do not count as users: if #3 and #5 share an archive, it goes only when both are
// dropped.
bool PushArchivePurger::ArchiveStillUsed(const DmrRev &row, const std::vector<DmrRev> &rows,
                                         const std::vector<bool> &dropping, Error *e) {
    // A lazy copy names another file's archive: never ours to delete.
    if (row.REalazy & 1) return true;
    for (size_t i = 0; i < rows.size(); i++) {
        const DmrRev &r = rows[i];
        if (dropping[i] || r.RErev == row.RErev || r.REaction == ActPurge || DmActionDeletes(r.REaction)) continue;
        if (r.REarev == row.REarev && !StrPtr::SCompare(r.REafile, row.REafile)) return true;
    }
    // The file's own rows are checked first; this search covers sharing beyond them.
    return DmSubmitArchiveShared(dm, row, e) || e->Test();
}

// Returns true once the archive is deleted, even if the journal note then fails, because the
// caller must not treat the content as still there.
bool PushArchivePurger::PurgeArchive(const DmrRev &row) {
    if (Tunables::Get(DT_DVCS) > 4) DebugPrintf("Purge %s%s\n", row.REdfile.Text(), FmtRevSpec(row.RErev).Text());
    Error le;
    std::unique_ptr<Lbr> lbr(services->MakeLbr(row.REafile, row.REarev, row.REatype & 0xf, &le));
    if (!le.Test()) lbr->Delete(&le);
    if (le.Test()) {
        if (Tunables::Get(DT_DVCS) > 0)
            DebugPrintf("UNABLE to Purge %s%s\n", row.REdfile.Text(), FmtRevSpec(row.RErev).Text());
        return false;
    }
    // Noted once the archive is gone, so that replicas delete the same one.
    if (DbJournal *j = dm->Journal()) {
        DbJournalArchiveNote n;
        n.kind = JNL_DL;
        n.name.Set(row.REafile);
        n.rev.Set(row.REarev);
        n.type = row.REatype;
        n.source.Set(fetch ? "fetch" : "push");
        Error ne;
        j->WriteArchiveNote(n, &ne);
        // A note left in the buffer would never reach the replicas.
        if (!ne.Test()) j->Flush(&ne);
    }
    return true;
}

// Keeps the newest stored revisions at or below the given row, as many as its type allows, and
// purges older ones. Rows come newest first: with keep 2 and row #9, k starts at 3, #9 and #8
// bring it to 2 and 1 and stay, and #7 brings it to 0 and is dropped.
void PushArchivePurger::PurgeStoredRevisions(const DmrRev &row, Error *e) {
    if (!revTable) return;
    const int keep = DmvFileType::StoredRevisions(row.REtype);
    if (Tunables::Get(DT_DVCS) > 3) DebugPrintf("Keep only %d rev(s) of %s\n", keep, row.REdfile.Text());
    std::vector<DmrRev> rows = RowsOf(row.REdfile, e);
    if (e->Test()) return;
    std::vector<bool> dropping(rows.size(), false);
    int k = keep + 1;
    for (size_t i = 0; i < rows.size(); i++) {
        const DmrRev &r = rows[i];
        if (r.RErev > row.RErev) continue;
        if (Tunables::Get(DT_DVCS) > 5)
            DebugPrintf("Examine tempobj %s%s\n", r.REdfile.Text(), FmtRevSpec(r.RErev).Text());
        const int storage = r.REatype & 0xf;
        // The first row whose type or storage does not limit its revisions ends the run, so older
        // rows are left alone.
        if (!(r.REtype & 0x80) || (!(r.REatype & 0x80) && storage != 4 && storage != 6)) break;
        if (--k > 0) {
            // An add among the kept rows is where this life of the file began; what lies below it
            // is not touched.
            if (DmActionAdds(r.REaction)) break;
            continue;
        }
        if (r.REaction == ActDelete || r.REaction == ActMoveDelete || r.REaction == ActArchive) break;
        // Already purged, so there is no archive left to delete, but older rows may still have
        // one.
        if (r.REaction == ActPurge) continue;
        dropping[i] = true;
    }
    // Oldest first: an RCS file gives up a revision only below its live ones.
    for (size_t i = rows.size(); i-- > 0 && !e->Test();) {
        if (!dropping[i]) continue;
        if (ArchiveStillUsed(rows[i], rows, dropping, e) || e->Test()) continue;
        // Marked purged only once its archive is gone.
        if (!PurgeArchive(rows[i])) continue;
        DmrRev purged = rows[i];
        purged.REaction = ActPurge;
        revTable->Put(&purged, e);
    }
}

// Keeps the archives of the newest count revisions and deletes older ones without changing their
// rows. Deleted and lazy rows use up none of the count: with count 2 and #4 deleted, #5 and #3
// stay and #2 is dropped.
void PushArchivePurger::KeepRevisions(const StrPtr &depotFile, int count, Error *e) {
    if (!revTable) return;
    if (Tunables::Get(DT_DVCS) > 3) DebugPrintf("Keep only %d rev(s) of %s\n", count, depotFile.Text());
    std::vector<DmrRev> rows = RowsOf(depotFile, e);
    if (e->Test()) return;
    std::vector<bool> dropping(rows.size(), false);
    int left = count;
    for (size_t i = 0; i < rows.size(); i++) {
        const DmrRev &r = rows[i];
        if (Tunables::Get(DT_DVCS) > 5)
            DebugPrintf("Examine limited %s%s\n", r.REdfile.Text(), FmtRevSpec(r.RErev).Text());
        if (DmActionDeletes(r.REaction) || (r.REalazy & 1)) continue;
        if (left > 0) {
            left--;
            continue;
        }
        dropping[i] = true;
    }
    for (size_t i = rows.size(); i-- > 0 && !e->Test();) {
        // An archive still in use is skipped without ending the loop, while an error from the
        // search ends it.
        if (!dropping[i] || ArchiveStillUsed(rows[i], rows, dropping, e) || e->Test()) continue;
        if (Tunables::Get(DT_DVCS) > 2)
            DebugPrintf("Purge archive for limited file %s%s\n", rows[i].REdfile.Text(),
                        FmtRevSpec(rows[i].RErev).Text());
        PurgeArchive(rows[i]);
    }
}
