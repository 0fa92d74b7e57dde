// duplicate: revision history copied to another path as lazy copies of
// the same archives; with an obliterate of the source, a deep rename.
#include <cstring>
#include <memory>

#include "dm/dm.h"
#include "dm/dmfileargs.h"
#include "dm/ident/dmprotect.h"
#include "dmc/archive/dmduplicate.h"
#include "dmc/archive/msgdmduplicate.h"
#include "lbr/lbr.h"
#include "map/viewmap.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "support/options.h"

namespace {

constexpr int TYPE_KEYWORDS = 0x30;

// Writes one row; a keyword-expanded revision then gets the digest of its
// own expansion (the file name is part of it).
void DuplicateOne(Rh *rh, DmDuplicateData &dup, DmpDup &row, Error *e) {
    dup.Duplicate(row, e);
    DmrRev &t = row.target;
    if (e->Test() || !(t.REtype & TYPE_KEYWORDS) || DmActionDeletes(t.REaction)) return;
    std::unique_ptr<Lbr> lbr(rh->OpenLbrFile(t, Rh::KEYWORDS_FULL, Rh::ACCESS_DIGEST, e));
    if (!lbr || e->Test()) return;
    unsigned char digest[16] = {};
    Lbr::Digest(lbr.get(), nullptr, digest, nullptr, e);
    if (e->Test()) return;
    memcpy(t.REdigest, digest, sizeof digest);
    rh->dm->PutRev(t, 0, 0, e);
}

}   // namespace

void userDuplicate(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs argList(rh);
    static const int codes[] = {'n', 'q'};
    argList.Parse(codes, "nq", Options::TWO, MsgDmDuplicate::Usage, e);
    if (e->Test()) return;
    const bool preview = argList.opts['n'] != nullptr;
    const bool quiet = argList.opts['q'] != nullptr;
    if (rh->CheckService(preview ? SVCF_META_READ : (SVCF_META_RW | SVCF_ARCHIVE_RW), e)) return;
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;

    DmFileArgs source(rh->dm, rh->services, rh->caller, PB_ADMIN, e);
    if (e->Test()) return;
    DmFileArgs target(rh->dm, rh->services, rh->caller, PB_ADMIN, e);
    if (e->Test()) return;
    Error ae;
    source.SetArg(&argList.argv[0], 7, &ae);
    if (!ae.Test()) target.SetArg(&argList.argv[1], 1, &ae);
    if (ae.Test()) {
        rh->ReportError(&ae);
        rh->Release(e);
        return;
    }

    auto dup = std::make_unique<DmDuplicateData>(source, target, quiet, e);
    if (e->Test()) return;

    while (!rh->IsTerminated()) {
        DmpDup *row = dup->Next();
        if (!row) break;
        Error re;
        if (!preview && row->state == DmpDup::Ready) DuplicateOne(rh, *dup, *row, &re);
        if (!re.Test()) DmDuplicateData::Report(*row, &re);
        rh->ReportError(&re);
    }
    Error none;
    dup->ReportNone(argList.argv[0], &none);
    if (none.GetSeverity() != E_EMPTY) rh->ReportError(&none);
    if (dup->ArchiveSharing().Count()) {
        rh->dm->PutArchMap(&dup->ArchiveSharing(), e);
        if (e->Test()) return;
    }
    // A preview writes nothing, change roots included.
    while (!preview && !rh->IsTerminated()) {
        DmpDupChange *c = dup->NextChange();
        if (!c) break;
        Error ce;
        dup->ChangeRoot(*c, &ce);
        if (!ce.Test()) rh->dm->SetChangeRoot(c->change, c->root, &ce);
        if (ce.Test()) rh->ReportError(&ce);
    }
    dup.reset();
    if (rh->IsTerminated()) return;
    rh->Release(e);
}
