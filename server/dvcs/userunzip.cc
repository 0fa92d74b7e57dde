// unzip: imports a bundle (a file on the server, or with -t one the client
// sends first) into this server through the import engine: reading and
// checks, the file locks, the push triggers, the archive contents copied
// from the bundle, the commit under the commit lock, the change digests
// and the report.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/forms/dmjob.h"
#include "dm/ident/dmprotect.h"
#include "dmc/archive/dmzip.h"
#include "dmc/dvcs/dmarchivecheck.h"
#include "dmc/dvcs/dmunzip.h"
#include "dmc/dvcs/msgdmunzip.h"
#include "lbr/lbr.h"
#include "schema/dmvwords.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "server/dvcs/dvcstriggers.h"
#include "server/dvcs/importsteps.h"
#include "server/dvcs/pushhandler.h"
#include "server/frame/msgserver.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhmonitor.h"
#include "server/frame/rhprogress.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/rhtrigger.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "server/submit/usersubmitmsg.h"
#include "support/debug.h"
#include "support/handlers.h"
#include "support/tunables.h"
#include "sys/zip.h"

namespace {

// One name ties an upload together: TransferZipFromClient installs the handle under it, sends it
// to the client as "handle", and asks AnyErrors about it once the transfer is over.
const char *const UploadHandle = "unzip";

// The upload's file: created exclusively with mode 0600 in the server's
// temporary directory and removed when the command ends, whatever the
// outcome (before its release: the client may look right after).
class UploadFile {
public:
    ~UploadFile() { Remove(); }
    // May run more than once: fd returns to -1 and path to empty, so the destructor finds nothing
    // left to do after an explicit call. It also copes with a Create that failed or never ran.
    void Remove() {
        if (fd >= 0) close(fd);
        fd = -1;
        if (!path.empty()) unlink(path.c_str());
        path.clear();
    }
    bool Create(Error *e) {
        std::string name = ImportTempDir() + "/tmp.unzip.XXXXXX";
        // mkstemp replaces the X characters in place, so name holds the real path afterwards. path
        // is set only on success, which keeps Remove from unlinking a name that was not created
        // here.
        fd = mkstemp(name.data());   // O_EXCL, mode 0600
        if (fd < 0) {
            e->Sys("mkstemp", name.c_str());
            return false;
        }
        path = name;
        return true;
    }
    bool Write(const StrPtr &data) { return WriteWhole(fd, data.Text(), (size_t)data.Length()); }
    // Reports the result of close, since a write error can surface only there. fd is cleared even
    // when close fails, so Remove does not close that number again; the file itself stays on disk
    // to be read through Path. Without an open descriptor the answer is false.
    bool Finish() {
        int rc = fd >= 0 ? close(fd) : -1;
        fd = -1;
        return rc == 0;
    }
    const std::string &Path() const { return path; }

private:
    int fd = -1;
    std::string path;
};

// The state of one upload under the handle "unzip".
class UnzipHandle : public LastChance {
public:
    explicit UnzipHandle(UploadFile *f) : file(f) {}
    UploadFile *file;   // the command's; outlives the handle
    // Set by dmUnzipOpen once its token check has passed. Both writing and completing depend on
    // it.
    bool opened = false;
};

// The name comes back from the client, so it must equal UploadHandle before the lookup: the cast
// is right only for the handle installed under that name. A missing or different name gives null
// with the error set.
UnzipHandle *FindHandle(Rh *rh, Error *e) {
    StrPtr *name = rh->GetVar("handle", e);
    if (e->Test()) return nullptr;
    if (!(*name == UploadHandle)) {
        e->Set(MsgServer::IllegalUsage);
        return nullptr;
    }
    return static_cast<UnzipHandle *>(rh->Handles().Get(*name, e));
}

// Creates the file, installs the handle, and only then asks the client to send, because the
// callbacks named below find the file through the handle. On failure the caller's UploadFile still
// removes what was written.
bool TransferZipFromClient(Rh *rh, const StrPtr &clientPath, UploadFile &file, Error *e) {
    if (!file.Create(e)) return false;
    auto *handle = new UnzipHandle(&file);
    rh->Handles().Install(UploadHandle, handle, e);
    if (e->Test()) {
        // A handle that could not be installed is still owned here. Once installed, it is deleted
        // by dmUnzipForsake or dmUnzipComplete.
        delete handle;
        return false;
    }
    rh->SetVar("handle", UploadHandle);
    rh->SetVar("path", clientPath);
    rh->SetVar("confirm", "dm-UnzipComplete");
    rh->SetVar("open", "dm-UnzipOpen");
    rh->SetVar("write", "dm-UnzipWrite");
    rh->SetVar("decline", "dm-UnzipForsake");
    // The open, decline and confirm callbacks each check this same name with CheckFunc2, so it
    // must match theirs.
    rh->SetFunc2("dm-Unzip");
    rh->InvokeWithReply("client-SendFile");
    rh->WaitFlowAcks();
    // The callbacks record a failed transfer on the handle's name and not in this function's
    // error, so the outcome has to be asked for, and only after the wait.
    if (rh->Handles().AnyErrors(UploadHandle)) {
        e->Set(MsgUserSubmit::NotTransferred);
        return false;
    }
    return true;
}

// The skip bits of the result walk: what the output flags leave out.
int OutputSkip(const StrPtr *flags, bool defaultChanges) {
    // Without flags and with defaultChanges, shown is 1 and the result is 7 & ~1 = 6, so only the
    // lowest bit is not skipped. Were the parsed flags 3, the result would be 4.
    const int shown = !flags && defaultChanges ? 1 : ParseImportOutputFlags(flags);
    return 7 & ~shown;
}

// The archive entries of decisions 2, 3, 8 and 9 copied into their
// archives here, each then read back against its revision's digest: the
// bundle's bytes must be the revision it names, before anything commits.
// A keyword type's digest is of the content as delivered, with the
// sending server's change numbers, so only the others are compared.
void CopyArchives(Rh *rh, DmUnzipData &engine, UnzipFile &bundle, DmArchiveChecker &checker, bool force, bool progress,
                  Error *e) {
    std::unique_ptr<ServerProgressReport> report;
    if (progress) {
        report = std::make_unique<ServerProgressReport>(3, rh);
        report->Description(StrRef("unzip archives"));
        report->Total(engine.RevisionCount());
    }
    // The engine keeps the position of this walk, so it is set back to the start first.
    // NextArchiveRevision then returns null at the end.
    engine.RewindArchiveRevisions();
    const int chunk = Lbr::BufferSize();
    StrBuf block;
    int count = 0;
    while (!e->Test()) {
        DmpImportedRevision *r = engine.NextArchiveRevision();
        if (!r) break;
        const int d = r->archiveDecision;
        if (d != AD_NEW && d != AD_NEW_RCS && d != AD_NEW_LAZY && d != AD_NEW_RCS_LAZY) continue;
        count++;
        if (report) report->Increment();
        // The monitor row is updated on every 1000th copied revision and for each one larger than
        // 10000000, so a long copy shows movement without a row update for each small file.
        if (rh->monitorRow && (count % 1000 == 0 || r->rev.REsize > 10000000)) {
            StrBuf text;
            text << "Reading " << r->rev.REdfile << FmtRevSpec(r->rev.RErev);
            rh->monitorRow->SetArgs(text, e);
            if (e->Test()) break;
        }
        // Two versions of the revision are needed from here on: r->rev keeps the names used inside
        // the bundle, while row receives the archive names on this server. Entries are looked up
        // by the first, and content is written under the second.
        DmrRev row = r->rev;
        Error se;
        engine.SetTargetArchive(*r, row, &se);
        if (se.Test()) {
            *e = se;
            break;
        }
        StrBuf entryRev(r->rev.REarev), name;
        // A revision without an archive revision of its own gets one made from its change number.
        // It uses the change in r->rev, because the entry name has to match the bundle.
        if (entryRev.IsEmpty()) MakeLbrRev(entryRev, r->rev.REchange);
        DmZipData::MakeArchiveEntryName(r->rev.REafile, entryRev, name);
        // Kept apart from e so that -f can report an entry that is missing or will not open and go
        // on with the next revision. Without -f the same error ends the copy. Either way no target
        // archive has been opened yet.
        Error oe;
        if (!bundle.HasEntry(name)) oe.Set(MsgDmUnzip::NoArchiveEntry) << name;
        else bundle.OpenEntry(name, &oe);
        if (oe.Test()) {
            if (force) {
                rh->ReportError(&oe);
                continue;
            }
            *e = oe;
            break;
        }
        std::unique_ptr<Lbr> lbr(rh->services->MakeLbr(row.REafile, row.REarev, row.REatype & 0xf, e));
        if (!e->Test()) lbr->Open(1, e);
        // A read of zero or less ends the entry. Clearing the block before each Alloc reuses one
        // buffer instead of growing it with the file.
        while (!e->Test()) {
            block.Clear();
            char *p = block.Alloc(chunk);
            int n = bundle.Read(p, chunk, e);
            if (n <= 0 || e->Test()) break;
            lbr->Write(p, n, e);
        }
        // The entry and an open archive are closed after a failure too. Checkin needs a copy
        // without errors, and the digest comparison follows it; lbr is tested because MakeLbr may
        // have failed.
        bundle.CloseEntry();
        if (lbr && lbr->IsOpen()) lbr->Close(e);
        if (!e->Test()) lbr->Checkin(e);
        if (!e->Test()) DmCheckCopiedArchive(checker, row, r->rev, e);
        if (!e->Test() && Tunables::Get(DT_DVCS) >= 4)
            DebugPrintf("Imported %s%s from %s (%s/%s)\n", row.REdfile.Text(), FmtRevSpec(row.RErev).Text(),
                        row.REafile.Text(), r->rev.REarev.Text(), row.REarev.Text());
    }
    // Adds nothing to the count and only closes the report with its final state.
    if (report) report->Increment(0, e->Test() ? ProgressReport::REPORT_FAILED : ProgressReport::REPORT_DONE);
}

}   // namespace

// A handle already marked as failed is left unopened without raising an error here;
// TransferZipFromClient reports the failure after the wait.
void dmUnzipOpen(Rh *rh, Error *e) {
    rh->CheckFunc2("dm-Unzip", e);
    if (e->Test()) return;
    UnzipHandle *h = FindHandle(rh, e);
    if (!h || e->Test()) return;
    if (h->IsError()) return;
    h->opened = true;
}

// A refused or failed write marks the handle and leaves e alone. Later blocks then return at the
// IsError test, so nothing more is added to a file that already has a gap.
void dmUnzipWrite(Rh *rh, Error *e) {
    UnzipHandle *h = FindHandle(rh, e);
    if (!h || e->Test()) return;
    if (h->IsError()) return;
    StrPtr *data = rh->GetVar("data", e);
    if (e->Test()) return;
    // Content before a checked open is refused: the write carries no token.
    if (!h->opened || !h->file->Write(*data)) h->SetError();
}

void dmUnzipForsake(Rh *rh, Error *e) {
    rh->CheckFunc2("dm-Unzip", e);
    if (e->Test()) return;
    UnzipHandle *h = FindHandle(rh, e);
    if (!h || e->Test()) return;
    h->SetError();
    delete h;   // leaves its failure on the name
}

void dmUnzipComplete(Rh *rh, Error *e) {
    rh->CheckFunc2("dm-Unzip", e);
    if (e->Test()) return;
    UnzipHandle *h = FindHandle(rh, e);
    if (!h || e->Test()) return;
    // Finish runs only for an upload that was opened and has not failed. A completion without an
    // open therefore counts as a failure, even though no write went wrong.
    if (!h->IsError() && (!h->opened || !h->file->Finish())) h->SetError();
    delete h;
}

void userUnzip(Rh *rh, Error *e) {
    rh->LoadLanguage();
    // Options with no letter need codes of their own, which start at RhLong::Own and are queried
    // through Taken. The forms marked Letter are read from opts like their short versions.
    enum : int { RetainLbrRevisions = RhLong::Own, EnableDvcsTriggers };
    static const RhLong forms[] = {{"--retain-lbr-revisions", RetainLbrRevisions, RhLong::Flag},
                                   {"--enable-dvcs-triggers", EnableDvcsTriggers, RhLong::Flag},
                                   {"--input-file", 'i', RhLong::Letter, true},
                                   {"--verbose", 'v', RhLong::Letter},
                                   {"--transfer", 't', RhLong::Letter},
                                   {"--output-flags", 'O', RhLong::Letter, true}};
    RhArgs argList(rh);
    if (!argList.Parse(forms, RhArgs::OtherLong::Usage, "i:fnAIO:Rtu:v", Options::NONE, MsgDmUnzip::UnzipUsage, e))
        return;
    const bool retain = argList.Taken(RetainLbrRevisions) != nullptr;
    const bool dvcsTriggers = argList.Taken(EnableDvcsTriggers) != nullptr;
    if (rh->CheckService(SVCF_META_RW, e)) return;
    const Options &opts = argList.opts;
    const StrPtr *input = opts['i'];
    const bool force = opts['f'], preview = opts['n'], archives = opts['A'], noInteg = opts['I'];
    const bool verbose = opts['v'], upload = opts['t'];
    const StrPtr *asUser = opts['u'];
    // -u without the tunable gets the same usage error as a missing -i.
    if (!input || (asUser && !Tunables::Get(TN_RUN_UNZIP_USER_ALLOW))) {
        e->Set(MsgDmUnzip::UnzipUsage);
        return;
    }
    if (!rh->CheckPerm(PB_ADMIN, e)) return;

    // Two argument sets with different permission levels: the admin one goes with reading the
    // bundle, the write one with checking the archive targets under -A.
    DmFileArgs args(rh->dm, rh->services, rh->caller, PB_ADMIN, e);
    DmFileArgs writable(rh->dm, rh->services, rh->caller, PB_WRITE, e);
    if (e->Test()) return;
    StrBuf importUser(rh->caller->user.USuser);
    if (asUser) {
        importUser.Set(*asUser);
        DmvValidateName(importUser, 13, e);
        if (e->Test()) return;
    }

    std::unique_ptr<JobMgr> jobs = std::make_unique<JobMgr>(rh->dm, rh->services, rh->caller, nullptr, e);
    if (e->Test()) return;
    DmUnzipData engine(rh->services, rh->dm, jobs.get());
    engine.SetImportUser(importUser);
    FetchDigester digester(rh->services);
    digester.IgnoreErrors();
    // Without -A, CopyArchives is not run, so the digester is switched off as well.
    if (!archives) digester.Disable();
    FetchArchiveChecker checker(rh->services, false);
    engine.SetDigester(&digester);
    engine.SetArchiveChecker(&checker);
    if (force) engine.SetOverwrite();
    if (retain) engine.SetRetainLbrRevisions();
    // Takes all three of -f, -I and -R; -f with -R alone leaves bulk changes off.
    if (force && noInteg && opts['R']) engine.SetBulkChanges();

    DvcsTriggers triggers(rh, engine);
    if (dvcsTriggers) {
        triggers.Load(e);
        if (e->Test()) return;
        // The engine is told before it parses the bundle. A commit trigger alone does not set
        // this.
        if (triggers.Has(TRIG_PUSH_SUBMIT) || triggers.Has(TRIG_PUSH_CONTENT)) engine.SetPushTriggers();
    }

    // Declared before bundle so that it is destroyed after it: the temporary file outlasts the
    // reader that has it open.
    UploadFile uploaded;
    StrBuf bundlePath(*input);
    if (upload) {
        if (!TransferZipFromClient(rh, *input, uploaded, e)) return;
        bundlePath.Set(uploaded.Path().c_str());
    }

    SearchableUnzipFile bundle(bundlePath, e);
    if (e->Test()) return;
    const bool progress = rh->GetVar("progress") != nullptr;
    {
        // Both reports live only in this block, so they are gone before any result is printed.
        // Without progress they stay null and are passed on as such.
        std::unique_ptr<ServerProgressReport> revReport, integReport;
        if (progress) {
            revReport = std::make_unique<ServerProgressReport>(3, rh);
            revReport->Description(StrRef("unzip check revisions"));
            integReport = std::make_unique<ServerProgressReport>(3, rh);
            integReport->Description(StrRef("unzip check integrations"));
        }
        engine.ParseZip(bundle, args, e);
        if (!noInteg) engine.ReadIntegrations(bundle, args, e);
        if (!force) engine.AnalyzeConflicts(nullptr, revReport.get(), integReport.get(), e);
        engine.AnalyzeArchives(preview, e);
        if (archives) engine.CheckArchiveTargets(writable, e);
    }
    if (e->Test()) return;
    const int skip = OutputSkip(opts['O'], preview || verbose);

    // A preview leaves before the file locks, the triggers, the archive copy and the commit.
    if (preview) {
        if (verbose) ReportImportResult(rh, engine, skip);
        uploaded.Remove();
        rh->Release(e);
        return;
    }

    // Under -f, Begin is not called and no file is locked, yet the Release further down still
    // runs.
    ImportFileLocks locks{rh, engine, bool(rh->settings->Services() & ServerSettings::SVC_DISTRIBUTED_MASTER)};
    if (!force) {
        // Held from the record on: a lock pass that fails half way leaves
        // rows too.
        locks.Begin(e);
        if (e->Test()) return;
        // The locks are taken for the calling user and client, even when -u imports in another
        // user's name.
        if (!engine.LockImportedFiles(nullptr, locks.exclusive, rh->caller->user.USuser, rh->caller->ClientName(), e))
            return;
    }
    FetchArchiveCleaner cleaner(rh->services);
    // Archives copied for a failed import go again, before any row names
    // them.
    struct CleanOnFailure {
        DmUnzipData &engine;
        DmArchiveCleaner &cleaner;
        Error *e;
        bool armed = true;
        // Runs on each return from here on, but acts only when e is set and the commit wrote
        // nothing. Being declared after cleaner and locks, it is destroyed before them and can
        // still use the cleaner.
        ~CleanOnFailure() {
            if (armed && e->Test()) engine.CleanFailedArchives(cleaner);
        }
    } clean{engine, cleaner, e};

    // Submit triggers run before any archive is copied, so a refusal costs no copying. Content
    // triggers wait until the copies exist.
    if (dvcsTriggers && triggers.Has(TRIG_PUSH_SUBMIT)) triggers.RunPending(TRIG_PUSH_SUBMIT, e);
    if (e->Test()) return;
    if (rh->monitorRow && engine.RevisionCount() > 100000) {
        StrBuf text;
        text << "Unzipping " << StrNum((int64_t)engine.RevisionCount()) << " files";
        rh->monitorRow->SetArgs(text, e);
        if (e->Test()) return;
    }
    if (archives) CopyArchives(rh, engine, bundle, checker, force, progress, e);
    if (archives && !e->Test()) engine.CheckLazyCopySizes(e);
    if (e->Test()) return;
    if (archives && dvcsTriggers && triggers.Has(TRIG_PUSH_CONTENT)) triggers.RunPending(TRIG_PUSH_CONTENT, e);
    if (e->Test()) return;

    // -1 means that no change was committed, and the tagged output below tests for it.
    int first = -1, last = -1;
    {
        std::unique_ptr<ServerProgressReport> revReport;
        if (progress) {
            revReport = std::make_unique<ServerProgressReport>(3, rh);
            revReport->Description(StrRef("unzip commit revisions"));
        }
        CommitImport(rh, engine, revReport.get(), false, first, last, e);
    }
    // Once the commit wrote a row its archives stay, whatever followed.
    if (engine.ChangesWritten() || engine.RevisionsWritten()) clean.armed = false;
    // Comes before the error test so that a failed commit gives up its locks as well, and before
    // the commit triggers so that they do not run under them.
    locks.Release();
    if (e->Test()) return;

    // The import is already committed here, so failing to write the notes is reported and does not
    // fail the command.
    Error ne;
    engine.WriteChangeDigestNotes(&ne);
    if (ne.Test()) rh->ReportError(&ne);
    if (dvcsTriggers) {
        if (triggers.Has(TRIG_PUSH_COMMIT)) triggers.RunCommitted(TRIG_PUSH_COMMIT);
        if (triggers.Has(TRIG_FIX_ADD)) triggers.RunFixes();
    }
    if (rh->taggedOutput && first != -1) {
        rh->SetVar("firstPushedChange", StrNum((int64_t)first));
        rh->SetVar("lastPushedChange", StrNum((int64_t)last));
        rh->Invoke("client-FstatInfo");
    }
    if (verbose) ReportImportResult(rh, engine, skip);
    uploaded.Remove();
    rh->Release(e);
}
