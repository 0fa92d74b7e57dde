// zip: writes a bundle of submitted changes (by file argument or -c), or of
// one shelved change (-s), to a zip file on the server, with the archive
// contents on -A. The client only names the file; everything runs here.
#include <memory>

#include "dm/dm.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/ident/dmprotect.h"
#include "dmc/archive/dmzip.h"
#include "dmc/dvcs/msgdmzip.h"
#include "lbr/lbr.h"
#include "map/viewmap.h"
#include "schema/dmvwords.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhmonitor.h"
#include "server/frame/rhprogress.h"
#include "server/frame/rhservicecheck.h"
#include "support/options.h"
#include "sys/zip.h"

namespace {

// The map of a file export without -r: each left pattern of the
// argument's map to itself, so that names travel unchanged.
ViewMap *IdentityMap(DmFileArgs &args) {
    auto *map = new ViewMap;
    ViewMap *arg = args.ArgLimit();
    // An argument without a map, or with an empty one, selects by the whole namespace instead of
    // by nothing.
    if (!arg || !arg->Count()) {
        map->Insert("//...", "//...");
        return map;
    }
    for (int i = 0; i < arg->Count(); i++) {
        ViewMapEntry *line = arg->GetEntry(i);
        const StrPtr &left = line->Half(LHS).Text();
        // The entry's type is carried over, so an excluding line still excludes, and the original
        // order keeps later lines overriding earlier ones. A line from //depot/a/... to //ws/...
        // becomes //depot/a/... on both sides.
        map->Insert(left, left, line->Type());
    }
    return map;
}

void SetMonitorArgs(Rh *rh, const StrPtr &text, Error *e) {
    if (rh->monitorRow) rh->monitorRow->SetArgs(text, e);
}

// Copies the archives of the selected revisions into the zip.
void WriteArchives(Rh *rh, DmZipData &zd, ZipWriter &zip, bool progress, Error *e) {
    std::unique_ptr<ServerProgressReport> report;
    if (progress) {
        report = std::make_unique<ServerProgressReport>(3, rh);
        report->Description(StrRef("zip archives"));
        report->Total(zd.RevisionCount());
    }
    int count = 0;
    const int chunk = Lbr::BufferSize();
    StrBuf block;
    while (!e->Test()) {
        const DmpExportedRevision *row = zd.NextArchive();
        if (!row) break;
        // Skipped revisions are neither counted, audited nor opened.
        if (!zd.WantsArchive(*row)) continue;
        count++;
        if (report) report->Increment();
        if (rh->monitorRow && (count % 1000 == 0 || row->rev.REsize > 10000000)) {
            StrBuf text;
            text.Set("Writing ");
            text.Append(row->rev.REdfile);
            text.Append(FmtRevSpec(row->rev.RErev));
            SetMonitorArgs(rh, text, e);
            if (e->Test()) break;
        }
        // Recorded before the archive is opened, so an access that then fails is in the audit as
        // well.
        rh->AuditFile(row->rev, Rh::ACCESS_ZIP, 0);
        std::unique_ptr<Lbr> lbr(rh->services->OpenRevArchive(row->rev, e));
        if (e->Test()) break;
        StrBuf digest(DmvFmtDigest(row->rev.REdigest));
        // A false return ends the whole copy, not just this revision; the archive object is freed
        // by its unique_ptr.
        if (!rh->OpenLbrOrFetch(lbr.get(), 0, 1, &digest, row->rev.REtype & 0x30, e)) break;
        StrBuf lbrFile, lbrRev, name;
        zd.ArchiveEntryFor(*row, lbrFile, lbrRev);
        // unzip looks its entries up by a name built with this same function, so the two commands
        // must keep agreeing on the file and revision passed in.
        DmZipData::MakeArchiveEntryName(lbrFile, lbrRev, name);
        zip.OpenEntry(name, e);
        while (!e->Test()) {
            block.Clear();
            char *p = block.Alloc(chunk);
            int n = lbr->Read(p, chunk, e);
            // Zero or less marks the end of the content. An empty archive thus still gets an
            // entry, opened and closed with nothing written.
            if (n <= 0 || e->Test()) break;
            zip.Write(p, n, e);
        }
        if (!e->Test()) zip.CloseEntry(e);
        // The archive is closed whether or not the copy worked. Its own error is taken over only
        // when nothing failed earlier, so the first cause is the one reported.
        Error ce;
        lbr->Close(&ce);
        if (!e->Test() && ce.Test()) *e = ce;
    }
    if (report) report->Increment(0, e->Test() ? ProgressReport::REPORT_FAILED : ProgressReport::REPORT_DONE);
}

}   // namespace

void userZip(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs argList(rh);
    static const int codes[] = {'o', 'c', 's'};
    argList.Parse(codes, "c:o:r:s:AIV#", Options::NONE | Options::ONE, MsgDmZip::Usage, e);
    if (e->Test()) return;
    if (rh->CheckService(SVCF_META_READ, e)) return;
    if (!rh->CheckSuper(e)) return;

    const Options &opts = argList.opts;
    const StrPtr *output = opts['o'];
    const StrPtr *shelf = opts['s'];
    const StrPtr *remote = opts['r'];
    bool archives = opts['A'] != nullptr;
    bool integrations = opts['I'] == nullptr;
    bool hasFile = argList.argc > 0;
    bool hasChange = opts['c'] != nullptr;
    // A shelf stands alone: -s cannot be combined with -c or a file argument, and it requires -A.
    // For example, -o out.zip -s 12 is a usage error until -A is added.
    if (!output || (!hasFile && !hasChange && !shelf) || (shelf && (hasChange || hasFile || !archives))) {
        e->Set(MsgDmZip::Usage);
        return;
    }
    int level = 0;
    if (const StrPtr *v = opts['V']) {
        // Without -V the level stays 0, and that 0 is still handed to ForcePartnerLevel. Negative
        // values are refused.
        level = v->Atoi();
        if (level < 0) {
            e->Set(MsgDmZip::Usage);
            return;
        }
    }

    DmFileArgs args(rh->dm, rh->services, rh->caller, PB_READ, e);
    if (e->Test()) return;
    DmZipData zd(args, rh->services, rh->dm, remote, integrations, e);
    if (e->Test()) return;
    zd.ForcePartnerLevel(level);
    bool progress = rh->GetVar("progress") != nullptr;

    if (hasFile) {
        const StrPtr &arg = argList.argv[0];
        // Errors about the argument are collected apart from e because the mild ones do not fail
        // the command. At E_FAILED or above the command stops; below that, selection is skipped
        // and the message is reported as the reason for an empty result.
        Error ae;
        args.SetArg(&arg, 7, &ae);
        if (!ae.Test()) args.MaxCommitChange(&ae);
        if (ae.GetSeverity() >= E_FAILED) {
            *e = ae;
            return;
        }
        std::unique_ptr<ServerProgressReport> revReport, integReport;
        if (progress) {
            revReport = std::make_unique<ServerProgressReport>(3, rh);
            revReport->Description(StrRef("zip revisions"));
            integReport = std::make_unique<ServerProgressReport>(3, rh);
            integReport->Description(StrRef("zip integrations"));
        }
        if (!remote) zd.SetDepotMap(IdentityMap(args));
        if (!ae.Test()) zd.SelectFiles(args, revReport.get(), integReport.get(), e);
        if (e->Test()) return;
        // Nothing selected is a normal end: the message is reported, the client is released, and
        // no zip has been opened yet.
        if (!zd.RevisionCount()) {
            Error none;
            if (ae.Test()) none = ae;
            else zd.ReportNoRevisions(arg, &none);
            rh->ReportError(&none);
            rh->Release(e);
            return;
        }
    } else if (shelf) {
        zd.SelectShelf(*shelf, e);
    } else {
        // GetValue returns null after the last -c, which ends the loop. Each change is added
        // before the single SelectChanges call, so repeated options make one bundle.
        for (int i = 0; const StrPtr *c = opts.GetValue('c', 0, i); i++) {
            zd.AddChangeArg(*c, e);
            if (e->Test()) return;
        }
        zd.SelectChanges(e);
    }
    if (e->Test()) return;

    if (rh->monitorRow && zd.RevisionCount() > 100000) {
        StrBuf text;
        text.Set("Zipping ");
        text.Append(StrNum((int64_t)zd.RevisionCount()));
        text.Append(" files");
        SetMonitorArgs(rh, text, e);
        if (e->Test()) return;
    }

    // Opened only after the selection succeeded, so a bad argument or an empty result does not
    // touch the output path.
    ZipWriter zip;
    zip.Open(*output, e);
    if (e->Test()) return;
    // The manifest goes first, then the metadata, and the archive contents last. Each part needs
    // the one before it to have succeeded; -I leaves out the integrations, and only -A adds
    // archives.
    zd.WriteManifest(zip, e);
    if (!e->Test()) zd.WriteChangeData(zip, e);
    if (!e->Test()) zd.WriteContextData(zip, e);
    if (!e->Test() && integrations) zd.WriteIntegrationData(zip, e);
    if (!e->Test() && archives) WriteArchives(rh, zd, zip, progress, e);
    Error ce;
    // Closing is attempted after a failed write too, and its error must not hide an earlier one. A
    // close failure on its own still fails the command, since closing is what completes the zip.
    zip.Close(&ce);
    if (!e->Test() && ce.Test()) *e = ce;
    if (e->Test()) return;
    rh->Release(e);
}
