/*
 * Receives a bundle of changes from another server, checks it and commits it, both when a partner
 * pushes to this server and when this server fetches from a partner. Both directions take the same
 * path: the zip is spooled to a temporary file, the engine parses it and looks for conflicts, the
 * files are locked, the archives are requested and stored, and then the rows are committed. The
 * transfer messages are static entry points that find their state in two handles installed on the
 * connection that carries them, so a handle must be installed before the partner is asked to send.
 * Errors met inside a message are kept on its handle and come to light after the wait, when the
 * requesting method looks at the handle. Until a row is written, a failure removes the archives
 * that were placed.
 */
#include "server/dvcs/pushhandler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/forms/dmjob.h"
#include "dm/ident/dmprotect.h"
#include "dm/remote/dmrpc.h"
#include "dmc/dvcs/dmarchivecheck.h"
#include "dmc/dvcs/dmarchivelimits.h"
#include "dmc/dvcs/dmarchiverequest.h"
#include "dmc/dvcs/dmunzip.h"
#include "dmc/dvcs/msgdmunzip.h"
#include "lbr/lbr.h"
#include "rpc/rpcforward.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "server/dvcs/dvcstriggers.h"
#include "server/dvcs/importsteps.h"
#include "server/dvcs/msgpush.h"
#include "server/forms/rhspecform.h"
#include "server/frame/rh.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhmonitor.h"
#include "server/frame/rhprogress.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/rhtrigger.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "server/replica/rmtservice.h"
#include "server/submit/msguserunsubmit.h"
#include "server/submit/usersubmitmsg.h"
#include "support/debug.h"
#include "support/handlers.h"
#include "support/strdict.h"
#include "support/tunables.h"
#include "sys/zip.h"

const char *const PushHandler::ZipHandleName = "ZipHandle";
const char *const PushHandler::TargetHandleName = "PushTargetHandle";

namespace {

int Dvcs() { return Tunables::Get(DT_DVCS); }

void MakeParents(const std::string &path) {
    // Searching from position 1 skips the leading slash, and the last component is left alone:
    // "/a/b/c,v" makes "/a" and then "/a/b". The result of mkdir is not looked at, since a
    // directory that exists also fails; a real failure shows up when the file itself is created.
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        mkdir(path.substr(0, at).c_str(), 0777);
}

}   // namespace

// The temporary bundle being received. Its file stays when the handle goes
// (the PushHandler removes it).
class ZipHandle : public LastChance {
public:
    ZipHandle(const std::string &p, Rpc *c) : path(p), conn(c) {}
    ~ZipHandle() override {
        if (fd >= 0) close(fd);
    }
    std::string path;
    Rpc *conn;
    int fd = -1;
    // Set even when the open itself fails. FetchedZip uses it to tell a partner that sent no
    // bundle from one whose bundle was broken.
    bool opened = false;
};

// The receipt of archives: the handler, the engine, the archive being
// received and what the archive messages kept for the request's end.
class PushTargetHandle : public LastChance {
public:
    PushTargetHandle(PushHandler *h, Rh *r, DmUnzipData *e) : handler(h), rh(r), engine(e) {}
    // Either side may go first: this clears the handler's pointer, and ~PushHandler clears the
    // pointer back to it. FetchArchives relies on this to notice that the handle vanished during
    // its wait.
    ~PushTargetHandle() override {
        DropCurrent();
        if (handler && handler->target == this) handler->target = nullptr;
    }
    // Returns to the state with no archive under way, and may be called when there is none. Each
    // open and close message ends up here, so an archive that was never closed leaves no
    // descriptor or temporary file behind.
    void DropCurrent() {
        lbr.reset();
        if (tempFd >= 0) close(tempFd);
        tempFd = -1;
        // After a successful link the data has two names, so this removes just the temporary one
        // and the final ",v" stays.
        if (!tempPath.empty()) unlink(tempPath.c_str());
        tempPath.clear();
        finalPath.clear();
        single = false;
        slot = -1;
    }
    // The first error wins. Later ones are mostly its consequences, and FetchArchives hands the
    // kept one to the command.
    void Keep(const Error &e) {
        if (!stored.Test()) stored = e;
    }
    // True for a slot that the request covers and that has not been filled yet. The form of the
    // transfer counts too: a slot asked for as a single archive is not satisfied by a whole RCS
    // file unless the request wants that as well.
    bool Asked(int at, bool rcs) const {
        const DmpImportedRevision *r = engine->Revision(at);
        if (!r || !asked || (size_t)at >= got.size() || got[(size_t)at]) return false;
        return rcs ? asked->WantsRcsFile(at, r->rev) : asked->WantsArchive(at, r->rev);
    }
    // The archive just placed for the current slot must hold the bytes of
    // the revision it was sent for.
    void CheckPlaced(Error *e) {
        DmpImportedRevision *r = engine->Revision(slot);
        if (!r) return;
        // Marked before the check, so a slot whose content turns out wrong still counts as sent
        // and cannot be sent again.
        got[(size_t)slot] = true;
        DmrRev placed = r->rev;
        // An empty target file means the archive went under the name the revision already carries.
        // Revision and type come from the target in both cases.
        placed.REafile.Set(r->targetLbrFile.IsEmpty() ? r->rev.REafile : r->targetLbrFile);
        placed.REarev.Set(r->targetLbrRev);
        placed.REatype = r->targetLbrType;
        DmCheckCopiedArchive(*handler->checker, placed, r->rev, e);
    }

    PushHandler *handler;
    Rh *rh;
    DmUnzipData *engine;
    // The connection the archives are expected on; archive messages from another one are ignored.
    Rpc *conn = nullptr;
    // Index of the engine's revision that the current archive belongs to, or -1. It is set only
    // after ArchiveOpen has accepted the archive, so the close can index got with it.
    int slot = -1;
    bool single = false;
    // What this server asked the partner for, and the slots it sent: an
    // archive nobody asked for, or one sent twice, is refused, so that the
    // count of archives closed is the count asked for.
    std::unique_ptr<ArchiveRequest> asked;
    std::vector<bool> got;
    std::unique_ptr<Lbr> lbr;
    int tempFd = -1;
    std::string tempPath, finalPath;
    // For the request's end.
    int64_t received = 0;
    // Archives placed and verified, plus those the partner reported as purged. FetchArchives
    // compares it with the number it asked for.
    int64_t closed = 0;
    Error stored;
    // The whole RCS files this receipt put in place (the only ones a
    // failed import may remove).
    std::vector<std::string> placedRcs;
};

namespace {

// Before the commit a failed import removes what it wrote, but never a
// ",v" that it did not place itself.
class PlacedOnlyCleaner : public DmArchiveCleaner {
public:
    PlacedOnlyCleaner(DmServices *s, const std::vector<std::string> &placed) : inner(s), services(s), rcs(placed) {}
    void CleanArchive(const DmrRev &row) override { inner.CleanArchive(row); }
    void CleanRcsFile(const DmrRev &row) override {
        Error e;
        // Built with type 0, as ArchiveOpen does for whole RCS files, so that the path here and
        // the recorded one come out as the same string. If the path cannot be worked out, the file
        // is left in place.
        std::unique_ptr<Lbr> lbr(services->MakeLbr(row.REafile, row.REarev, 0, &e));
        if (!lbr || e.Test()) return;
        std::string path(lbr->File().Text());
        path += ",v";
        for (const std::string &p : rcs)
            if (p == path) {
                inner.CleanRcsFile(row);
                return;
            }
    }

private:
    FetchArchiveCleaner inner;
    DmServices *services;
    // A reference, not a copy: the list must outlive the cleaner.
    const std::vector<std::string> &rcs;
};

// Sends each conflict to the client at once and goes on.
class PushErrorReporter : public DmErrorReporter {
public:
    explicit PushErrorReporter(Rh *r, bool warn = false) : rh(r), asWarning(warn) {}
    void Report(Error *e) override {
        // Anything up to a warning is dropped without a message. The error is cleared on both ways
        // out, so the caller can reuse it for the next conflict.
        if (e->GetSeverity() <= E_WARN) {
            e->Clear();
            return;
        }
        const ErrorId *id = e->GetId(0);
        if (asWarning && id && id->Is(MsgDmUnzip::Conflict)) {
            // A fetch goes on past its conflicts (relocated, unsubmitted or
            // only told): the same message as a warning.
            Error w;
            w.Set(MsgPush::FetchConflict);
            // The arguments are carried over in their order, so both messages must take the same
            // parameters.
            for (int j = 0; j < e->ArgCount(0); j++) w << *e->ArgValue(0, j);
            rh->ReportError(&w);
        } else {
            rh->ReportError(e);
        }
        e->Clear();
    }

private:
    Rh *rh;
    bool asWarning;
};

PushTargetHandle *FindTarget(Handlers &handles) {
    return static_cast<PushTargetHandle *>(handles.Get(PushHandler::TargetHandleName));
}

// A transfer message with no transfer of this command to serve: an error
// of the message (the server goes on).
void NoTransfer(Rpc *conn, Error *e) {
    StrPtr *f = conn->GetVar("func");
    e->Set(MsgPush::NoTransfer) << (f ? f->Text() : "unknown");
}

ZipHandle *FindZip(Rpc *conn, Handlers &handles, Error *e) {
    auto *z = static_cast<ZipHandle *>(handles.Get(PushHandler::ZipHandleName));
    if (!z) {
        // Late zip messages of this command's own transfer do nothing.
        if (!FindTarget(handles)) NoTransfer(conn, e);
        return nullptr;
    }
    if (z->IsError()) return nullptr;
    // A message from another connection spoils the bundle instead of being skipped, so the command
    // waiting for it fails.
    if (z->conn != conn) {
        z->SetError();
        return nullptr;
    }
    return z;
}

// The partner's protocol values come with its request.
StrPtr *Partner(Rh *rh, const char *name) { return rh->GetVar(name); }

}   // namespace

bool CheckPartnerCompatible(Rh *rh, Error *e) {
    // Points either to a literal or into loop, which is therefore declared at function level and
    // not inside its branch.
    const char *mismatch = nullptr;
    StrBuf loop;
    StrPtr *server2 = Partner(rh, "server2");
    StrPtr *serverId = Partner(rh, "serverID");
    StrPtr *nocase = Partner(rh, "nocase");
    const StrPtr &own = rh->settings->ServerId();
    // The expected value is "C" followed by the folding mode, for instance "C0" for mode 0. A
    // partner that sends no value is compared as "unknown", which cannot match.
    StrBuf caseName("C");
    caseName << StrPtr::CaseFolding();
    // The tests form one chain, so the partner is told just the first mismatch. Unicode is tested
    // one way: a Unicode server refuses a partner that does not announce it, but a partner that
    // does is not refused here.
    if (!Partner(rh, "unicode") && rh->settings->Unicode()) mismatch = "unicode";
    else if (!server2 || server2->Atoi() <= 38) mismatch = "version";
    else if (!own.IsEmpty() && serverId && !own.SCompare(*serverId)) {
        loop << "loopback detected (ServerID=" << own << ")";
        mismatch = loop.Text();
    } else if ((nocase ? StrRef(*nocase) : StrRef("unknown")).Compare(caseName) != 0) {
        mismatch = "case handling";
    }
    if (mismatch) {
        e->Set(MsgPush::NotCompatible) << mismatch;
        return false;
    }
    return e->GetSeverity() <= E_WARN;
}

int ParseImportOutputFlags(const StrPtr *flags) {
    // Letters may come in any order and repeat, and unknown ones are ignored. "cf" gives 1|2 = 3;
    // the callers turn that into a skip mask, 7 & ~3 = 4, so just the 'i' part is left out. Null
    // and the empty string both give 0, hence a mask of 7.
    int bits = 0;
    if (!flags) return 0;
    for (const char *p = flags->Text(); *p; p++) {
        if (*p == 'c') bits |= 1;
        if (*p == 'f') bits |= 2;
        if (*p == 'i') bits |= 4;
    }
    return bits;
}

PushHandler::PushHandler(Rh *r) : rh(r) {}

PushHandler::~PushHandler() {
    // The handle lives on the connection and can outlast this object. With its handler cleared,
    // later archive messages are answered with NoTransfer instead of reaching a dead engine.
    if (target) target->handler = nullptr;
    jobs.reset();
    digester.reset();
    checker.reset();
    triggers.reset();
    engine.reset();
    zip.reset();
    // The spool file goes whatever the outcome, after the reader that has it open was dropped.
    if (!zipFile.empty()) unlink(zipFile.c_str());
}

// --- The zip --------------------------------------------------------------------

void PushHandler::MakeEngine(bool verifyDigests, Error *e) {
    // The engine gets bare pointers to jobs, digester and checker while this object owns them, so
    // none of them may be replaced while the engine is still at work.
    jobs = std::make_unique<JobMgr>(rh->dm, rh->services, rh->caller, nullptr, e);
    if (e->Test()) return;
    engine = std::make_unique<DmUnzipData>(rh->services, rh->dm, jobs.get());
    engine->SetImportUser(rh->caller->user.USuser);
    digester = std::make_unique<FetchDigester>(rh->services);
    checker = std::make_unique<FetchArchiveChecker>(rh->services, verifyDigests);
    engine->SetDigester(digester.get());
    engine->SetArchiveChecker(checker.get());
}

bool PushHandler::InstallZipHandle(const char *prefix, Rpc *partner, Handlers &handles, Error *e) {
    std::string name = ImportTempDir() + prefix;
    int fd = mkstemp(name.data());   // O_EXCL, mode 0600
    if (fd < 0) {
        e->Sys("mkstemp", name.c_str());
        return false;
    }
    // mkstemp is used to claim the name. ZipOpen opens the file again when the partner starts
    // sending, so no descriptor is held if it never does.
    close(fd);
    // Recorded before the handle is installed, so the destructor removes the file even when the
    // install fails.
    zipFile = name;
    auto *z = new ZipHandle(name, partner);
    handles.Install(ZipHandleName, z, e);
    if (!e->Test()) return true;
    // Ownership passes to the connection's handlers only with a successful install.
    delete z;
    return false;
}

void PushHandler::RequestZip(Rpc *partner, Handlers &handles, Error *e) {
    if (!InstallZipHandle("/tmp.push.XXXXXX", partner, handles, e)) return;
    // The handle is in place by now, because the zip messages are served while WaitFlowAcks runs.
    // A complete bundle has had its close message by the end of the wait, and ZipClose deletes the
    // handle; one that is still installed is therefore incomplete.
    partner->InvokeWithReply("push-SendZip");
    partner->WaitFlowAcks();
    // A bundle that did not arrive whole is no bundle.
    const bool open = handles.Get(ZipHandleName) != nullptr;
    if (open) delete handles.Get(ZipHandleName);
    if (handles.AnyErrors(ZipHandleName) || open) e->Set(MsgUserSubmit::NotTransferred);
}

void PushHandler::ZipOpen(Rpc *conn, Handlers &handles, Error *e) {
    ZipHandle *z = FindZip(conn, handles, e);
    if (!z) return;
    // A second open would truncate what was already received, so it spoils the transfer.
    if (z->fd >= 0) {
        z->SetError();
        return;
    }
    // Only the file made for it: no creation, no links followed.
    z->fd = open(z->path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW);
    // Set before the descriptor is tested, so a failed open is not mistaken for a bundle that was
    // never sent.
    z->opened = true;
    if (z->fd < 0) z->SetError();
}

void PushHandler::ZipWrite(Rpc *conn, Handlers &handles, Error *e) {
    ZipHandle *z = FindZip(conn, handles, e);
    if (!z) return;
    Error ve;
    StrPtr *data = conn->GetVar("data", &ve);
    // Missing data, a write before the open and a short write all end the same way. The error is
    // left on the handle, where FindZip stops the later blocks and RequestZip or FetchedZip finds
    // it; the message itself does not fail.
    if (ve.Test() || z->fd < 0 || !WriteWhole(z->fd, data->Text(), (size_t)data->Length())) z->SetError();
}

void PushHandler::ZipClose(Rpc *conn, Handlers &handles, Error *e) {
    // Looks the handle up directly instead of through FindZip, because a handle already in error
    // has to be deleted here too.
    auto *z = static_cast<ZipHandle *>(handles.Get(ZipHandleName));
    if (!z) {
        if (!FindTarget(handles)) NoTransfer(conn, e);
        return;
    }
    if (!z->IsError() && z->conn == conn) {
        // close can report a write that failed late, so its result decides whether the bundle is
        // whole. Setting fd to -1 afterwards keeps the destructor from closing the number a second
        // time.
        if (z->fd < 0 || close(z->fd) != 0) z->SetError();
        z->fd = -1;
    } else {
        z->SetError();
    }
    delete z;
}

void PushHandler::AnalyzeZip(Error *e) {
    if (Dvcs() > 2) DebugPrintf("Analyze zip file %s...\n", zipFile.c_str());
    zip = std::make_unique<SearchableUnzipFile>(StrRef(zipFile.c_str()), e);
    if (e->Test()) return;
    // The partner's user needs write access to what it pushes.
    DmFileArgs args(rh->dm, rh->services, rh->caller, PB_WRITE, e);
    if (e->Test()) return;
    engine->ParseZip(*zip, args, e);
    engine->ReadIntegrations(*zip, args, e);
    // A fetch has fetchPartner set and sees its conflicts as warnings; a push reports them as
    // errors.
    PushErrorReporter reporter(rh, fetchPartner != nullptr);
    {
        std::unique_ptr<ServerProgressReport> revReport, integReport;
        if (progress) {
            revReport = std::make_unique<ServerProgressReport>(3, rh);
            revReport->Description(StrRef("check files"));
            integReport = std::make_unique<ServerProgressReport>(3, rh);
            integReport->Description(StrRef("check integrations"));
        }
        engine->AnalyzeConflicts(&reporter, revReport.get(), integReport.get(), e);
        // The reports get a final state on failure as well, so the client's display is brought to
        // an end.
        const int state = e->Test() ? ProgressReport::REPORT_FAILED : ProgressReport::REPORT_DONE;
        if (revReport) revReport->Increment(0, state);
        if (integReport) integReport->Increment(0, state);
    }
    // Conflicts are not an error here: e stays clear, and the callers must look at ConflictCount
    // before they go on to import.
    if (e->Test() || engine->ConflictCount()) return;
    engine->AnalyzeArchives(preview, e);
    // A preview writes no archives, so it does not check whether their targets can be written.
    if (!preview) {
        DmFileArgs writable(rh->dm, rh->services, rh->caller, PB_WRITE, e);
        engine->CheckArchiveTargets(writable, e);
    }
    if (!e->Test() && Dvcs() > 2) DebugPrintf("After initial analysis, zip has no conflicts\n");
}

// --- The archives -----------------------------------------------------------------

void PushHandler::FetchArchives(Rpc *partner, bool request, Error *e) {
    if (Dvcs() > 1) DebugPrintf("PushHandler::FetchArchives\n");
    PushTargetHandle *t = target;
    if (!t) return;
    t->received = t->closed = 0;
    t->stored.Clear();
    t->conn = partner;
    // The names of the messages the partner is to send back for each archive: open, then write for
    // every block of data, then close.
    partner->SetVar("handle", "ZipArchive");
    partner->SetVar("open", "push-ArchiveOpen");
    partner->SetVar("confirm", "push-ArchiveWrite");
    partner->SetVar("save", "push-ArchiveClose");
    const int wanted = engine->WriteArchiveRequests(*partner, request);
    {
        // The same request is written a second time into a local dictionary and read back, giving
        // this side its own record of what it asked for. Both calls must get the same request
        // flag, or Asked would judge by a different list than the partner received.
        StrBufDict mine;
        engine->WriteArchiveRequests(mine, request);
        t->asked = std::make_unique<ArchiveRequest>(engine->RevisionCount());
        t->asked->Read(mine, e);
        if (e->Test()) return;
        t->got.assign((size_t)engine->RevisionCount(), false);
    }
    partner->SetVar("fileCount", StrNum((int64_t)wanted));
    partner->SetVar("sendCompressedBinary", "");
    if (progress) partner->SetVar("progress", "1");
    if (forward) {
        // Fetching: a command to the partner, answered until it releases.
        partner->SetVar("client", rh->caller->ClientName());
        partner->SetVar("fetch", "");
        partner->Invoke("push-SendArchives");
        forward->Dispatch();
    } else {
        partner->InvokeWithReply("push-SendArchives");
        partner->WaitFlowAcks();
    }
    t = target;   // gone when the connection's handlers were cleared
    if (!t) {
        e->Set(MsgUserSubmit::NotTransferred);
        return;
    }
    t->DropCurrent();
    // Kept for ReportFetched, which tells a fetch that copied only archives from one that brought
    // nothing.
    archivesReceived = (int)t->closed;
    // An error of the conversation comes first, then the first one kept by a message, and last the
    // bare count. With 3 wanted and one closed without "commit", closed is 2 and the transfer
    // fails even though no message reported an error.
    if (!e->Test() && t->stored.Test()) *e = t->stored;
    if (!e->Test() && t->closed != wanted) {
        if (Dvcs() > 0) DebugPrintf("Expected %d files, received %d\n", wanted, (int)t->closed);
        e->Set(MsgUserSubmit::NotTransferred);
    }
}

void PushHandler::ArchiveOpen(Rpc *conn, Handlers &handles, Error *e) {
    PushTargetHandle *t = FindTarget(handles);
    if (!t || !t->handler) {
        NoTransfer(conn, e);
        return;
    }
    if (t->IsError() || t->conn != conn) return;
    // An archive whose close never came is dropped before the next one starts.
    t->DropCurrent();
    Error ve;
    StrPtr *lbrFile = conn->GetVar("lbrFile", &ve);
    // Each variable is fetched only if the one before was found, so ve names the first one
    // missing.
    StrPtr *lbrRev = lbrFile ? conn->GetVar("lbrRev", &ve) : nullptr;
    StrPtr *lbrType = lbrRev ? conn->GetVar("lbrType", &ve) : nullptr;
    StrPtr *fileSize = lbrType ? conn->GetVar("fileSize", &ve) : nullptr;
    StrPtr *index = fileSize ? conn->GetVar("index", &ve) : nullptr;
    if (ve.Test() || !index) {
        t->Keep(ve);
        return;
    }
    t->received++;
    // The index is the partner's: anything outside an int is no slot.
    const int64_t at = index->Atoi64();
    // A plain cast would wrap: 4294967296 would become slot 0 and name a real revision. It becomes
    // -1 instead.
    const int slot = at < 0 || at > INT_MAX ? -1 : (int)at;
    const int64_t size = fileSize->Atoi64();
    Rh *rh = t->rh;
    // The monitor row is refreshed at every thousandth archive, or for one over 10,000,000 bytes,
    // to keep the table from being written for each small file. An error in doing so is dropped,
    // as it has no bearing on the transfer.
    if (rh->monitorRow && (t->received % 1000 == 0 || size > 10000000)) {
        StrBuf text;
        text << "Receiving " << *lbrFile << " " << *lbrRev;
        Error me;
        rh->monitorRow->SetArgs(text, &me);
    }
    if (Dvcs() > 3) DebugPrintf("Push receiving %s %s %s\n", lbrFile->Text(), lbrRev->Text(), lbrType->Text());
    DmrRev row;
    row.REdfile.Set(*lbrFile);
    row.REafile.Set(*lbrFile);
    row.REtype = row.REatype = lbrType->Atoi();
    row.REarev.Set(*lbrRev);
    Error oe;
    // The engine may rewrite the row to the local name and revision, so the path below is built
    // from the row and not from what the partner sent. A result other than 0 means a whole RCS
    // file is coming rather than one revision.
    const int rcs = t->engine->ApplyRemap(slot, row, *lbrFile, *lbrRev, &oe);
    if (oe.Test()) {
        t->Keep(oe);
        return;
    }
    if (!t->Asked(slot, rcs != 0)) {
        oe.Set(MsgDmUnzip::UnexpectedArchive)
            << slot << *lbrFile << *lbrRev
            << DmUnzipData::ArchiveDecisionName(t->engine->Revision(slot)->archiveDecision);
        t->Keep(oe);
        return;
    }
    row.REdfile.Set(row.REafile);
    std::unique_ptr<Lbr> lbr(rh->services->MakeLbr(row.REafile, row.REarev, rcs ? 0 : row.REatype & 0xf, &oe));
    if (!lbr || oe.Test()) {
        t->Keep(oe);
        return;
    }
    t->slot = slot;
    if (rcs) {
        t->single = true;
        t->finalPath = std::string(lbr->File().Text()) + ",v";
        if (Dvcs() > 3) DebugPrintf("Single-file transfer of %s\n", t->finalPath.c_str());
        MakeParents(t->finalPath);
        // The temporary file sits next to its final name because link works only within one file
        // system.
        std::string temp = t->finalPath + ".push.XXXXXX";
        t->tempFd = mkstemp(temp.data());
        if (t->tempFd < 0) {
            oe.Sys("mkstemp", temp.c_str());
            t->Keep(oe);
            return;
        }
        t->tempPath = temp;
        return;
    }
    lbr->Open(1, &oe);
    if (oe.Test()) {
        t->Keep(oe);
        return;
    }
    // Handed over after a successful open, so a non-null lbr means there is an archive ready for
    // writing.
    t->lbr = std::move(lbr);
}

void PushHandler::ArchiveWrite(Rpc *conn, Handlers &handles, Error *e) {
    PushTargetHandle *t = FindTarget(handles);
    if (!t || !t->handler) {
        NoTransfer(conn, e);
        return;
    }
    // Once an error is kept, the remaining data is read from the connection and discarded. The
    // partner can finish its stream, and the command fails after the wait.
    if (t->IsError() || t->conn != conn || t->stored.Test()) return;
    Error we;
    StrPtr *data = conn->GetVar("data", &we);
    if (we.Test()) {
        t->Keep(we);
        return;
    }
    if (t->single) {
        if (t->tempFd < 0 || !WriteWhole(t->tempFd, data->Text(), (size_t)data->Length())) {
            we.Sys("write", t->tempPath.c_str());
            t->Keep(we);
        }
        return;
    }
    if (!t->lbr) return;   // an archive whose open failed
    t->lbr->Write(data->Text(), data->Length(), &we);
    if (we.Test()) t->Keep(we);
}

void PushHandler::ArchiveClose(Rpc *conn, Handlers &handles, Error *e) {
    PushTargetHandle *t = FindTarget(handles);
    if (!t || !t->handler) {
        NoTransfer(conn, e);
        return;
    }
    if (t->IsError() || t->conn != conn) return;
    Error ce;
    const bool commit = conn->GetVar("commit") != nullptr;
    if (t->single) {
        // Without "commit" the partner gave the file up: nothing is linked and closed does not
        // rise, so the count in FetchArchives will fall short.
        if (commit && !t->stored.Test() && t->tempFd >= 0) {
            const bool closedOk = close(t->tempFd) == 0;
            t->tempFd = -1;
            // A ",v" made here since the analysis is never replaced: the
            // link fails when the name exists.
            if (!closedOk) ce.Sys("close", t->tempPath.c_str());
            else if (link(t->tempPath.c_str(), t->finalPath.c_str()) != 0) {
                if (errno == EEXIST) ce.Set(MsgPush::RcsFileAppeared) << StrRef(t->finalPath.c_str());
                else ce.Sys("link", t->finalPath.c_str());
            } else {
                // Recorded before the content check, so a file that turns out wrong can still be
                // removed by PlacedOnlyCleaner.
                t->placedRcs.push_back(t->finalPath);
                t->CheckPlaced(&ce);
                if (!ce.Test()) t->closed++;
            }
        }
        if (ce.Test()) t->Keep(ce);
        t->DropCurrent();
        return;
    }
    if (conn->GetVar("purge")) {
        // The partner no longer has the content. The slot counts as answered, which keeps the
        // totals equal, and the revision is committed with a purge action and no archive. A slot
        // that was answered before is not counted twice.
        DmpImportedRevision *r = t->slot >= 0 ? t->engine->Revision(t->slot) : nullptr;
        if (r && !t->got[(size_t)t->slot]) {
            t->got[(size_t)t->slot] = true;
            r->rev.REaction = ActPurge;
            t->closed++;
        }
        t->DropCurrent();
        return;
    }
    if (commit && !t->stored.Test() && t->lbr) {
        // The content is closed, then checked in, then compared with the revision. Each step needs
        // the one before, and closed rises only when all three succeed.
        t->lbr->Close(&ce);
        if (!ce.Test()) t->lbr->Checkin(&ce);
        if (!ce.Test()) t->CheckPlaced(&ce);
        if (ce.Test()) t->Keep(ce);
        else t->closed++;
    }
    t->DropCurrent();
}

// --- The commit -----------------------------------------------------------------

void PushHandler::CommitPush(Error *e) {
    if (Dvcs() > 1) DebugPrintf("PushHandler::CommitPush\n");
    if (rh->monitorRow && engine->RevisionCount() > 100000) {
        StrBuf text;
        text << "Committing " << StrNum((int64_t)engine->RevisionCount()) << " files";
        rh->monitorRow->SetArgs(text, e);
        if (e->Test()) return;
    }
    {
        std::unique_ptr<ServerProgressReport> revReport;
        if (progress) {
            revReport = std::make_unique<ServerProgressReport>(3, rh);
            revReport->Description(StrRef("commit revisions"));
        }
        CommitImport(rh, *engine, revReport.get(), true, firstChange, lastChange, e);
        if (revReport) revReport->Increment(0, e->Test() ? ProgressReport::REPORT_FAILED : ProgressReport::REPORT_DONE);
    }
    if (e->Test()) return;
    // The rows are committed by now, so trouble with the notes or with the purge below is reported
    // to the client and does not turn the push into a failure.
    Error ne;
    engine->WriteChangeDigestNotes(&ne);
    if (ne.Test()) rh->ReportError(&ne);
    if (engine->WroteLimitedRevisions()) {
        // A fetch's purges are noted as the fetch's, a push's as the push's.
        PushArchivePurger purger(rh->dm, rh->services, fetchPartner != nullptr);
        DbLockSet ls(rh->dm->Env());
        purger.OpenRevisions(ls, true);
        Error pe;
        if (ls.Lock(&pe)) engine->PurgeStoredRevisions(purger, &pe);
        if (pe.Test()) rh->ReportError(&pe);
    }
}

// --- Reports --------------------------------------------------------------------

void PushHandler::ReportItems() { ReportImportResult(rh, *engine, outputSkip); }

void PushHandler::ReportPreview() {
    const bool conflicts = engine->ConflictCount() > 0;
    if (Dvcs() > 1)
        DebugPrintf(conflicts ? "This was check only: conflicts found.\n" : "This was check only: no conflicts.\n");
    if (rh->taggedOutput) {
        if (output && !conflicts) ReportItems();
        rh->SetVar("changeCount", StrNum((int64_t)engine->NewChangeCount()));
        rh->SetVar("totalFileCount", StrNum((int64_t)engine->NewRevisionCount()));
        rh->SetVar("preview", "");
        rh->Invoke("client-FstatInfo");
        return;
    }
    if (output) {
        if (!conflicts) ReportItems();
        return;
    }
    Error m;
    m.Set(MsgPush::PreviewOnly);
    if (!conflicts) m.Set(MsgPush::Pushed) << engine->NewChangeCount() << engine->NewRevisionCount();
    rh->ReportError(&m);
}

void PushHandler::ReportImportStatistics() {
    // Logged at any dvcs debug level above 0, or at a server level above 2.
    if (Dvcs() <= 0 && Tunables::Get(DT_SERVER) <= 2) return;
    int64_t s[DmUnzipData::StatCount];
    engine->GetStatistics(s);
    // Joins the chosen counters with slashes in the order given: if slots 18 and 19 hold 3 and 0,
    // the result is "3/0".
    auto list = [&](std::initializer_list<int> slots) {
        StrBuf out;
        for (int i : slots) {
            if (out.Length()) out.Append("/");
            out.Append(StrNum(s[i]));
        }
        return out;
    };
    Error m;
    m.Set(MsgPush::ImportStatistics) << list({1, 0, 2, 3, 4}) << list({5, 6, 7, 8}) << list({10, 9, 11})
                                     << list({18, 19}) << list({12, 13, 14, 15, 16, 17});
    rh->LogInfo(&m);
}

// --- The push -------------------------------------------------------------------

void PushHandler::LoadTriggers(Error *e) {
    triggers = std::make_unique<DvcsTriggers>(rh, *engine);
    triggers->Load(e);
    if (e->Test()) return;
    if (Dvcs() > 1)
        DebugPrintf("Trigger table %s push-submit, %s push-content, %s push-commit, %s shelve\n",
                    triggers->Has(TRIG_PUSH_SUBMIT) ? "HAS" : "does not have",
                    triggers->Has(TRIG_PUSH_CONTENT) ? "HAS" : "does not have",
                    triggers->Has(TRIG_PUSH_COMMIT) ? "HAS" : "does not have",
                    triggers->Has(TRIG_SHELVE_SUBMIT) || triggers->Has(TRIG_SHELVE_COMMIT) ? "HAS" : "does not have");
    // The engine has to know before the bundle is parsed, so both callers load the triggers before
    // the zip is read. Push-commit triggers need no such notice, since they run once the rows are
    // written.
    if (triggers->Has(TRIG_PUSH_SUBMIT) || triggers->Has(TRIG_PUSH_CONTENT)) engine->SetPushTriggers();
    if (triggers->Has(TRIG_SHELVE_SUBMIT) || triggers->Has(TRIG_SHELVE_COMMIT)) engine->SetShelveTriggers();
}

void PushHandler::ReceivePush(Error *e) {
    if (Tunables::Get(TN_SERVER_ALLOWPUSH) < 2) {
        e->Set(MsgUserUnsubmit::NotConfigured);
        return;
    }
    if (rh->CheckService(SVCF_META_RW | SVCF_ARCHIVE_RW, e)) return;
    if (!CheckPartnerCompatible(rh, e)) return;
    rh->LoadLanguage();

    // The request's values, kept: the partner's messages replace the
    // variables while this command waits for them.
    StrPtr *user = rh->GetVar("user", e);
    StrPtr *doIt = user ? rh->GetVar("do", e) : nullptr;
    if (e->Test()) return;
    preview = doIt->Atoi() == 0;
    StrPtr *out = rh->GetVar("output");
    output = out ? out->Atoi() : 0;
    StrPtr *desc = rh->GetVar("desc");
    int flags = ParseImportOutputFlags(desc);
    // With no description of what to show, a preview or verbose push lists the 'c' part alone:
    // flags 1 gives a skip mask of 6.
    if (!desc && (preview || output)) flags = 1;
    outputSkip = 7 & ~flags;
    progress = rh->GetVar("progress") != nullptr;
    StrPtr *confirmVar = rh->GetVar("confirm");
    // A copy, since the variable will have been overwritten by the transfer messages when it is
    // used at the end.
    const StrBuf confirm(confirmVar ? *confirmVar : StrRef());
    const bool hasConfirm = confirmVar != nullptr;
    const bool tagged = rh->taggedOutput || rh->GetVar("tag");

    if (!RmtPartnerCaller(rh, user, e)) return;
    StrPtr *clientVar = rh->GetVar("client");
    const StrBuf client(clientVar ? *clientVar : StrRef());
    {
        DmrDomain d;
        Error quiet;
        if (!client.IsEmpty() && rh->dm->GetDomain('c', client, d, 0, &quiet)) {
            e->Set(MsgPush::ClientExists) << client;
            return;
        }
    }
    rh->locks->Lock(StrRef("clients"), client, 1, e);
    if (e->Test()) return;

    MakeEngine(false, e);
    if (e->Test()) return;
    const bool exclusive = bool(rh->settings->Services() & ServerSettings::SVC_DISTRIBUTED_MASTER);

    LoadTriggers(e);
    if (e->Test()) return;

    // The handlers own the handle once Install succeeds. On failure it is deleted here, and its
    // destructor also sets target back to null.
    target = new PushTargetHandle(this, rh, engine.get());
    target->conn = rh;
    rh->Handles().Install(TargetHandleName, target, e);
    if (e->Test()) {
        delete target;
        return;
    }

    RequestZip(rh, rh->Handles(), e);
    if (!e->Test()) AnalyzeZip(e);
    if (e->Test()) return;

    // Neither a preview nor a push with conflicts is a failed command: the client gets its report,
    // the connection is released and e stays clear. No file has been locked yet.
    if (preview || engine->ConflictCount()) {
        if (preview) ReportPreview();
        else {
            Error m;
            m.Set(MsgPush::MustFetch);
            rh->ReportError(&m);
        }
        rh->Release(e);
        return;
    }

    // From the lock on, every way out unlocks the imported files again.
    ImportFileLocks locks{rh, *engine, exclusive};
    PushErrorReporter reporter(rh);
    // A lock pass that fails half way leaves rows of this client too.
    locks.Begin(e);
    if (e->Test()) return;
    if (!engine->LockImportedFiles(&reporter, exclusive, rh->caller->user.USuser, rh->caller->ClientName(), e)) {
        if (!e->Test()) e->Set(MsgDmUnzip::NotAllFiles) << "locked";
        return;
    }

    const bool shelf = engine->IsShelf();
    // The submit triggers run after the locks and before the archives are requested, so a refusal
    // costs no transfer. They see the changes but not yet their contents; the content triggers run
    // after FetchArchives for that.
    if (!shelf && triggers->Has(TRIG_PUSH_SUBMIT)) triggers->RunPending(TRIG_PUSH_SUBMIT, e);
    if (shelf && triggers->Has(TRIG_SHELVE_SUBMIT)) triggers->RunPending(TRIG_SHELVE_SUBMIT, e);
    if (e->Test()) return;

    // Archives received for a push that then fails go again, before any
    // row names them; so do those of a failing push-content trigger.
    struct CleanOnFailure {
        PushHandler *h;
        Error *e;
        bool armed = true;
        ~CleanOnFailure() {
            if (!armed || !e->Test()) return;
            // Static because the cleaner keeps a reference to it. It stands in when the target
            // handle is gone: the list of placed files went with it, so no ",v" is removed.
            static const std::vector<std::string> none;
            PlacedOnlyCleaner cleaner(h->rh->services, h->target ? h->target->placedRcs : none);
            h->engine->CleanFailedArchives(cleaner);
        }
    } clean{this, e};
    FetchArchives(rh, true, e);
    if (e->Test()) return;
    if (!shelf && triggers->Has(TRIG_PUSH_CONTENT)) triggers->RunPending(TRIG_PUSH_CONTENT, e);
    if (e->Test()) return;

    CommitPush(e);
    // Once the commit wrote a row its archives stay, whatever followed.
    if (engine->ChangesWritten() || engine->RevisionsWritten()) clean.armed = false;
    locks.Release();
    if (e->Test()) return;
    committed = true;

    // From here on nothing can undo the push. The remaining steps report their own trouble and
    // leave e alone.
    if (!shelf && triggers->Has(TRIG_PUSH_COMMIT)) triggers->RunCommitted(TRIG_PUSH_COMMIT);
    if (shelf && triggers->Has(TRIG_SHELVE_COMMIT)) triggers->RunCommitted(TRIG_SHELVE_COMMIT);
    if (triggers->Has(TRIG_FIX_ADD)) triggers->RunFixes();
    {
        Error je;
        RhSpecForm form(rh, jobs.get());
        form.ArchiveJobs(jobs.get(), &je);
        if (je.Test()) rh->ReportError(&je);
    }

    const int changes = engine->ChangesWritten(), revs = engine->RevisionsWritten();
    if (output) ReportItems();
    if (tagged) {
        rh->SetVar("changeCount", StrNum((int64_t)changes));
        rh->SetVar("totalFileCount", StrNum((int64_t)revs));
        rh->SetVar("succeeded", "");
        rh->Invoke("client-FstatInfo");
    } else if (!output) {
        Error m;
        if (!changes) m.Set(MsgPush::NoChangesToPush);
        else m.Set(MsgPush::Pushed) << changes << revs;
        rh->ReportError(&m);
    }
    ReportImportStatistics();
    // The partner's confirmation is reached by a committed push only; previews, conflicts and
    // failures have returned earlier.
    if (hasConfirm && !confirm.IsEmpty()) {
        rh->SetVar("commit", "");
        rh->Invoke(confirm.Text());
    }
    rh->Release(e);
}

// --- The fetching side ---------------------------------------------------------

void PushHandler::SetupFetch(DmRpc *partner, RpcForward *fwd, const StrPtr *remote, bool archives, bool isPreview,
                             bool verbose, const StrPtr *outputFlags, bool wantsProgress, Error *e) {
    preview = isPreview;
    output = verbose;
    int flags = ParseImportOutputFlags(outputFlags);
    if (!outputFlags && (preview || verbose)) flags = 1;
    outputSkip = 7 & ~flags;
    progress = wantsProgress;
    // Set before the analysis, because a non-null partner is also the mark by which AnalyzeZip and
    // CommitPush recognise a fetch.
    fetchPartner = partner;
    forward = fwd;
    MakeEngine(true, e);
    if (e->Test()) return;
    // When no archives are transferred there is no content to compute digests from.
    if (!archives) digester->Disable();
    LoadArchiveLimits(remote, archives, e);
    if (e->Test()) return;
    LoadTriggers(e);
    if (e->Test()) return;

    // The partner's messages arrive on its own connection, so both handles go there and not on the
    // client's.
    Handlers &handles = partner->Handles();
    target = new PushTargetHandle(this, rh, engine.get());
    target->conn = partner;
    handles.Install(TargetHandleName, target, e);
    if (e->Test()) {
        delete target;
        return;
    }
    InstallZipHandle("/tmp.fetch.XXXXXX", partner, handles, e);
}

bool PushHandler::FetchedZip(Error *e) {
    // Three outcomes: true for a whole bundle, false with e clear when none was sent, and false
    // with e set when one was begun but did not arrive properly. The caller must test e to tell
    // the last two apart.
    if (!fetchPartner) return false;
    Handlers &handles = fetchPartner->Handles();
    auto *z = static_cast<ZipHandle *>(handles.Get(ZipHandleName));
    // Never opened: the partner sent no bundle (and told the client why).
    const bool none = z && z->fd < 0 && !z->IsError() && !z->opened;
    if (z) delete z;
    const bool failed = handles.AnyErrors(ZipHandleName) != 0;
    if (none && !failed) return false;
    // A handle that was still installed means the close message never came, even if no error was
    // marked.
    if (failed || z) {
        e->Set(MsgUserSubmit::NotTransferred);
        return false;
    }
    return true;
}

void PushHandler::LoadArchiveLimits(const StrPtr *remote, bool archives, Error *e) {
    if (!remote || !archives) return;
    DmrRemote spec;
    if (!rh->dm->GetRemote(*remote, spec, 1, e)) return;
    if (spec.RMoptions & 4) engine->ClearCopyRcs();
    DbArray rows(*GetSchemas().rmtView);
    rh->dm->ListArchiveLimits(*remote, rows, e);
    if (e->Test()) return;
    std::vector<DmrRmtView> lines;
    for (int i = 0; i < rows.Count(); i++) lines.push_back(*static_cast<DmrRmtView *>(rows.Get(i)));
    if (lines.empty()) return;
    // Set only when the remote has limit rows; without it PurgeArchiveLimits does nothing.
    hasArchiveLimits = true;
    engine->SetArchiveLimits(std::make_unique<ArchiveLimits>(lines));
}

void PushHandler::ImportFetch(const StrPtr *remote, bool archives, Error *e) {
    (void)remote;
    AnalyzeZip(e);
    if (e->Test()) return;
    if (preview) {
        ReportFetchPreview();
        return;
    }
    // The fetch command decides what becomes of the conflicting changes.
    if (engine->ConflictCount()) return;
    engine->ApplyRetainDecisions(e);
    if (e->Test()) return;

    const bool exclusive = bool(rh->settings->Services() & ServerSettings::SVC_DISTRIBUTED_MASTER);
    const bool shelf = engine->IsShelf();
    bool done = false;
    {
        ImportFileLocks locks{rh, *engine, exclusive};
        PushErrorReporter reporter(rh);
        // Failures are collected apart from e, so that control reaches the locks' release and the
        // closing message to the partner whatever went wrong. Each step tests le and is skipped
        // after the first failure.
        Error le;
        locks.Begin(&le);
        if (!le.Test() &&
            !engine->LockImportedFiles(&reporter, exclusive, rh->caller->user.USuser, rh->caller->ClientName(), &le)) {
            if (!le.Test()) le.Set(MsgDmUnzip::NotAllFiles) << "locked";
        }
        if (!le.Test() && !shelf && triggers->Has(TRIG_PUSH_SUBMIT)) triggers->RunPending(TRIG_PUSH_SUBMIT, &le);
        if (!le.Test() && shelf && triggers->Has(TRIG_SHELVE_SUBMIT)) triggers->RunPending(TRIG_SHELVE_SUBMIT, &le);
        if (!le.Test()) {
            if (Dvcs() > 1) DebugPrintf("Fetch: asking partner to send archives\n");
            FetchArchives(fetchPartner, archives, &le);
            if (!le.Test() && !shelf && triggers->Has(TRIG_PUSH_CONTENT)) triggers->RunPending(TRIG_PUSH_CONTENT, &le);
            if (!le.Test()) {
                CommitPush(&le);
                done = !le.Test();
            }
            // Archives of a fetch that wrote no row go again.
            if (!done && !engine->ChangesWritten() && !engine->RevisionsWritten()) {
                static const std::vector<std::string> none;
                PlacedOnlyCleaner cleaner(rh->services, target ? target->placedRcs : none);
                engine->CleanFailedArchives(cleaner);
            }
        }
        locks.Release();
        if (le.Test()) *e = le;
    }
    committed = done;

    // The partner learns the outcome (its resource report follows it).
    fetchPartner->SetVar("client", rh->caller->ClientName());
    // Present only on success; its absence tells the partner that the fetch failed. The message
    // itself is sent either way, and Dispatch then serves the partner until it is finished.
    if (committed) fetchPartner->SetVar("commit", "");
    fetchPartner->Invoke("push-FetchComplete");
    forward->Dispatch();
    if (!committed) return;

    if (!shelf && triggers->Has(TRIG_PUSH_COMMIT)) triggers->RunCommitted(TRIG_PUSH_COMMIT);
    if (shelf && triggers->Has(TRIG_SHELVE_COMMIT)) triggers->RunCommitted(TRIG_SHELVE_COMMIT);
    if (triggers->Has(TRIG_FIX_ADD)) triggers->RunFixes();
    Error je;
    RhSpecForm form(rh, jobs.get());
    form.ArchiveJobs(jobs.get(), &je);
    if (je.Test()) rh->ReportError(&je);
}

void PushHandler::ReportFetchPreview() {
    if (rh->taggedOutput) {
        if (output) ReportItems();
        rh->SetVar("changeCount", StrNum((int64_t)engine->NewChangeCount()));
        rh->SetVar("totalFileCount", StrNum((int64_t)engine->NewRevisionCount()));
        rh->SetVar("preview", "");
        rh->Invoke("client-FstatInfo");
        return;
    }
    if (output && !engine->ConflictCount()) ReportItems();
    Error m;
    m.Set(MsgPush::PreviewOnly);
    m.Set(MsgPush::Fetched) << engine->NewChangeCount() << engine->NewRevisionCount();
    rh->ReportError(&m);
}

void PushHandler::ReportFetched(Error *e) {
    if (!committed || e->Test()) return;
    const int changes = engine->ChangesWritten(), revs = engine->RevisionsWritten();
    if (output) ReportItems();
    if (rh->taggedOutput) {
        rh->SetVar("changeCount", StrNum((int64_t)changes));
        rh->SetVar("totalFileCount", StrNum((int64_t)revs));
        rh->SetVar("succeeded", "");
        rh->Invoke("client-FstatInfo");
    } else {
        Error m;
        // No changes and no archives means nothing was new. No changes but, say, 12 archives means
        // only contents were copied, and that number is reported. Otherwise the counts of changes
        // and revisions are shown.
        if (!changes && !archivesReceived) m.Set(MsgPush::NoChangesToFetch);
        else if (!changes) m.Set(MsgPush::NoChangesCopied) << archivesReceived;
        else m.Set(MsgPush::Fetched) << changes << revs;
        rh->ReportError(&m);
    }
    ReportImportStatistics();
}

void PushHandler::UpdateFetchRemoteSpec(const StrPtr *remote, Error *e) {
    if (!committed || !remote) return;
    DmrRemote spec;
    if (!rh->dm->GetRemote(*remote, spec, 1, e)) return;
    // The bundle's newest change, even one that was here already.
    int highest = 0;
    for (int i = 0; i < engine->ChangeCount(); i++) highest = std::max(highest, (int)engine->Change(i)->ch.CHchange);
    // The mark moves forward only. With RMfetch at 120, a bundle holding 118 and 125 sets it to
    // 125, while one that ends at 120 leaves the spec unwritten.
    if (highest <= spec.RMfetch) return;
    spec.RMaccess = (int32_t)time(nullptr);
    spec.RMfetch = highest;
    // If there were no revisions before this fetch, what is here now came from the remote, so the
    // push mark moves up to the last change stored.
    if (engine->RevTableWasEmpty() && lastChange > 0) spec.RMpush = lastChange;
    rh->dm->PutRemote(spec, e);
}

void PushHandler::PurgeArchiveLimits(Error *e) {
    // Runs as a step of its own after a committed fetch, and takes its own table locks.
    if (!committed || !hasArchiveLimits) return;
    PushArchivePurger purger(rh->dm, rh->services, true);
    DbLockSet ls(rh->dm->Env());
    purger.OpenRevisions(ls, false);
    if (ls.Lock(e)) engine->PurgeLimitedFiles(purger, e);
}

// These three may be called before SetupFetch or after it failed, when there is no engine: then
// there are no conflicts to count, return or sort.
int PushHandler::ConflictCount() const { return engine ? engine->ConflictCount() : 0; }
const DmrChange *PushHandler::NextConflict() { return engine ? engine->NextConflict() : nullptr; }
void PushHandler::SortConflicts() {
    if (engine) engine->SortConflicts();
}

// --- The server's table -----------------------------------------------------------

void rmtPush(Rh *rh, Error *e) {
    PushHandler handler(rh);
    handler.ReceivePush(e);
    // The handles of the push end with it.
    delete rh->Handles().Get(PushHandler::TargetHandleName);
    delete rh->Handles().Get(PushHandler::ZipHandleName);
    rh->Handles().AnyErrors(PushHandler::TargetHandleName);
    rh->Handles().AnyErrors(PushHandler::ZipHandleName);
}

// In a push the request's own connection carries the messages, so rh is both the sender to check
// and the holder of the handles.
void pushZipOpen(Rh *rh, Error *e) { PushHandler::ZipOpen(rh, rh->Handles(), e); }
void pushZipWrite(Rh *rh, Error *e) { PushHandler::ZipWrite(rh, rh->Handles(), e); }
void pushZipClose(Rh *rh, Error *e) { PushHandler::ZipClose(rh, rh->Handles(), e); }
void pushArchiveOpen(Rh *rh, Error *e) { PushHandler::ArchiveOpen(rh, rh->Handles(), e); }
void pushArchiveWrite(Rh *rh, Error *e) { PushHandler::ArchiveWrite(rh, rh->Handles(), e); }
void pushArchiveClose(Rh *rh, Error *e) { PushHandler::ArchiveClose(rh, rh->Handles(), e); }
