// snap: lazy copies get archive files of their own, so that the archive
// they shared can go without them.
#include <memory>

#include "dm/dm.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/ident/dmprotect.h"
#include "dm/msgdmcontent.h"
#include "dmc/archive/dmsnap.h"
#include "dmc/archive/msgdmsnap.h"
#include "lbr/lbr.h"
#include "schema/dmvwords.h"
#include "schema/vocabfiletype.h"
#include "server/archive/dblockhold.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "support/options.h"
#include "support/protolevels.h"

namespace {

// Copies the content of one lazy copy to its own archive and rewrites its
// row; a failure leaves the row as it was.
void SnapOne(Rh *rh, const DmrRev &row, Error *e) {
    // The row as it will read afterwards, with the archive file, revision and type of the new
    // copy. Until PutRev at the end it is just a plan: row still names the shared archive, and it
    // is row that the source is opened with.
    DmrRev snapped = DmSnapData::Snapped(row);
    if (!rh->services) {
        e->Set(MsgDmContent::NotInDepotMap) << row.REdfile;
        return;
    }
    // Raw archive handles: the copy is byte for byte, no keyword or
    // character-set translation.
    std::unique_ptr<Lbr> from(rh->services->OpenRevArchive(row, e));
    if (!e->Test()) rh->AttachArchiveTrigger(from.get(), row.REafile, row.REatype, e);
    if (e->Test()) return;
    std::unique_ptr<Lbr> to(rh->services->MakeLbr(snapped.REafile, snapped.REarev, snapped.REatype, e));
    if (e->Test()) return;
    // A revision whose action deletes the file has no content to copy, so its row is rewritten
    // without any archive being written.
    if (!DmActionDeletes(row.REaction)) Lbr::Copy(to.get(), from.get(), e);
    if (e->Test()) return;
    // Both handles are closed before the row is stored, so that the row never names an archive
    // this code still has open. The row comes last because every earlier return must leave it
    // naming the shared archive.
    to.reset();
    from.reset();
    rh->dm->PutRev(snapped, 0, 0, e);
}

}   // namespace

void userSnap(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs argList(rh);
    static const int codes[] = {'n'};
    argList.Parse(codes, "n", Options::ONE | Options::TWO | Options::THREE | Options::MORE, MsgDmSnap::Usage, e);
    if (e->Test()) return;
    // Parse lets three or more arguments through, so the upper limit is kept here: one source and,
    // if wanted, one archive path.
    if (argList.argc > 2) {
        e->Set(MsgDmSnap::Usage);
        return;
    }
    bool preview = argList.opts['n'] != nullptr;
    // A preview copies and stores nothing, so read access to the metadata is enough for it.
    if (rh->CheckService(preview ? SVCF_META_READ : (SVCF_META_RW | SVCF_ARCHIVE_RW), e)) return;
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;

    DmFileArgs source(rh->dm, rh->services, rh->caller, PB_ADMIN, e);
    if (e->Test()) return;
    DmFileArgs archivePath(rh->dm, rh->services, rh->caller, PB_ADMIN, e);
    if (e->Test()) return;
    bool hasPath = argList.argc > 1;
    Error ae;
    source.SetArg(&argList.argv[0], 7, &ae);
    if (ae.GetSeverity() < E_WARN && hasPath) archivePath.SetArg(&argList.argv[1], 1, &ae);
    // An argument that names nothing is told, and nothing is snapped.
    if (ae.Test()) {
        *e = ae;
        return;
    }
    // Test() is false for a warning, so it needs a check of its own. It is told, and the command
    // ends normally with e still clear.
    if (ae.GetSeverity() == E_WARN) {
        rh->ReportError(&ae);
        rh->Release(e);
        return;
    }

    DbLockHold hold;
    // Taken before DmSnapData is built, so that choosing the rows and rewriting them fall under
    // the same hold. A preview changes nothing and goes without.
    if (!preview) hold.Take(rh->locks, e);
    if (e->Test()) return;

    auto snap = std::make_unique<DmSnapData>(source, archivePath, hasPath, e);
    if (e->Test()) return;

    bool tagged = rh->taggedOutput != 0;
    while (!e->Test() && !rh->IsTerminated()) {
        const DmrRev *row = snap->Next();
        if (!row) break;
        if (tagged) {
            rh->SetVar("depotFile", row->REdfile);
            rh->SetVar("rev", FmtRevSpec(row->RErev));
            rh->SetVar("lbrFile", row->REafile);
            rh->SetVar("lbrRev", row->REarev);
            rh->SetVar("lbrType", DmvFileType::Fmt(row->REatype, rh->FullFileTypes(Rh::LevelOf::Api)));
            rh->Invoke("client-FstatInfo");
        } else {
            Error line;
            DmSnapData::ReportCopy(*row, &line);
            rh->ReportError(&line);
        }
        // Each row has been reported by now, so a preview and a real run print the same lines.
        if (preview) continue;
        SnapOne(rh, *row, e);
    }
    if (!e->Test() && !tagged) {
        Error none;
        snap->ReportNone(argList.argv[0], &none);
        if (none.GetSeverity() != E_EMPTY) rh->ReportError(&none);
    }
    snap.reset();
    if (e->Test() || rh->IsTerminated()) return;
    if (preview) {
        if (tagged) {
            rh->SetVar("reportOnly", StrRef(""));
            rh->Invoke("client-FstatInfo");
        } else {
            Error warn;
            warn.Set(MsgDmSnap::ReportMode);
            rh->ReportError(&warn);
        }
    }
    rh->Release(e);
}
