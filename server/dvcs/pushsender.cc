// The sending half of a push: the selection written as a bundle into a
// temporary file, "rmt-Push" to the partner, and the answers to its
// "push-SendZip" (the bundle in blocks) and "push-SendArchives" (the
// archives it asks for: whole ",v" files first, then single revisions).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dmc/archive/dmzip.h"
#include "dmc/dvcs/dmarchiverequest.h"
#include "lbr/lbr.h"
#include "map/viewmap.h"
#include "rpc/rpcforward.h"
#include "schema/dmrrows.h"
#include "schema/dmvwords.h"
#include "schema/vocabactions.h"
#include "server/auth/msglogin.h"
#include "server/auth/pusher.h"
#include "server/delivery/msgrhcontent.h"
#include "server/dvcs/importsteps.h"
#include "server/dvcs/msgpush.h"
#include "server/frame/msggate.h"
#include "server/frame/rh.h"
#include "server/frame/rhmonitor.h"
#include "server/frame/rhprogress.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "support/debug.h"
#include "support/protolevels.h"
#include "support/strdict.h"
#include "support/strops.h"
#include "support/tunables.h"
#include "sys/zip.h"

namespace {

int Dvcs() { return Tunables::Get(DT_DVCS); }

// The cast is unchecked. It holds because PushFuncs, whose functions call this, is added only in
// Pusher::Push, on the forwarder of the pusher's own partner connection; the answering side passes
// its Pusher explicitly instead.
Pusher *P(Rpc *r) { return static_cast<PusherRpc *>(r)->pusher; }

// The client went away: the partner exchange ends too.
bool ClientGone(Pusher *p, Rpc *conn, Error *e) {
    Rh *rh = p->Handler();
    if (!rh->IsTerminated(1)) return false;
    // Answering a fetch, conn is the client connection itself, so there is no second one to stop:
    // true comes back with e unset. Pushing, both connections are stopped, and the error is logged
    // only while conn was not yet stopped, so repeated calls log it once.
    if (conn != rh) {
        e->Set(MsgPush::ClientGone);
        if (!conn->IsStopped()) {
            Error logged = *e;
            rh->LogError(&logged);
        }
        conn->SetStop();
        rh->SetStop();
    }
    return true;
}

const char *Peer(Pusher *p) { return p->Answering() ? "fetcher" : p->Address().Text(); }

// A message of a transfer the partner asked for. Pushing, the partner
// waits for the end of its request by a flow acknowledgement: a
// flow-controlled send would dispatch that acknowledgement's request while
// it waits for its own and answer it before the transfer ended (a transfer
// past the window then arrives after the partner gave up on it). The
// partner only reads meanwhile, so plain sends cannot block it.
void SendPart(Rpc *r, Pusher *p, const char *func) {
    if (p->Answering()) r->Invoke(func);
    else r->InvokeOne(func);
}

// Serves both directions: push-SendZip calls it on the partner connection, AnswerFetch on the
// client's own. A failed open or read sets nothing in e; the receiver sees it as a push-ZipClose
// that carries no "commit".
void SendZip(Rpc *r, Pusher *p, Error *e) {
    if (ClientGone(p, r, e)) return;
    if (Dvcs() >= 1) DebugPrintf("Time to send %s to %s\n", p->BundlePath().c_str(), Peer(p));
    p->Stamp(4);
    p->zipBytes = 0;
    const int block = (int)Tunables::Get(TN_FILESYS_BUFSIZE);
    // Sent before the file is opened, so that a bundle that cannot be opened still gives the
    // receiver a matching open and close.
    r->InvokeOne("push-ZipOpen");
    int fd = open(p->BundlePath().c_str(), O_RDONLY);
    bool ok = fd >= 0;
    std::string buf((size_t)block, '\0');
    while (ok && !r->Dropped()) {
        // Only the n bytes read are sent. With a block of 4096, a bundle of 10000 bytes goes as
        // 4096, 4096 and 1808, and the next read returns 0 and ends the loop with ok still true.
        ssize_t n = read(fd, buf.data(), (size_t)block);
        if (n < 0) ok = false;
        if (n <= 0) break;
        p->zipBytes += n;
        r->SetVar("data", StrRef(buf.data(), (int)n));
        SendPart(r, p, "push-ZipWrite");
    }
    if (fd >= 0) close(fd);
    // The variable travels with the push-ZipClose below. It must stay the last thing set and
    // depend on ok, since it alone tells a whole bundle from one cut short.
    if (ok && !r->Dropped()) r->SetVar("commit", "");
    SendPart(r, p, "push-ZipClose");
    p->Stamp(5);
}

void pushTableSendZip(Rpc *r, Error *e) { SendZip(r, P(r), e); }

// One transfer: open, the blocks, and the close the caller sends.
void SendArchive(Rpc *r, Pusher *p, Lbr *lbr, int rcsFd, const StrPtr &confirm, const StrPtr &handle, Error *e) {
    // The content comes from rcsFd when that is a valid descriptor, otherwise from lbr, which the
    // caller must have opened. In the first case lbr serves only to name the file in an error.
    const int block = Lbr::BufferSize();
    std::string buf((size_t)block, '\0');
    while (!r->Dropped()) {
        int n = rcsFd >= 0 ? (int)read(rcsFd, buf.data(), (size_t)block) : lbr->Read(buf.data(), block, e);
        // Lbr::Read may report through e as well as through its result, so both are tested. The
        // cause is reported as LbrCheckout, the id SendArchives looks for when it decides whether
        // Recheck applies.
        if (n < 0 || e->Test()) {
            if (lbr) e->Set(MsgRhContent::LbrCheckout) << lbr->Name();
            else e->Set(MsgRhContent::LbrCheckout) << "(unknown)";
            // No closing message goes out here: the caller sends it on success and failure alike,
            // and leaves out "commit" when e is set.
            return;
        }
        if (!n) break;
        p->archiveBytes += n;
        r->SetVar("data", StrRef(buf.data(), n));
        r->SetVar("handle", handle);
        // The message name is not fixed: the partner chose it as "confirm" in its request, just as
        // it chose "open" and "save".
        SendPart(r, p, confirm.Text());
    }
}

// Stored-revision storage (+S, or its archive types) loses old revisions
// while a push runs.
bool StoredRevisions(const DmrRev &rev) {
    // The type proper is the low four bits and 0x80 is a separate flag, tested in both fields. An
    // REatype of 0x14 gives t = 4 and qualifies without the flag; 0x83 gives t = 3 and qualifies
    // by the flag alone.
    const int t = rev.REatype & 0xf;
    return (rev.REtype & 0x80) || (rev.REatype & 0x80) || t == 4 || t == 6;
}

// A failed checkout of such a revision: gone since the bundle was written,
// or purged meanwhile (then the partner records the purge).
void Recheck(DmZipData *zd, const DmpExportedRevision &row, Rpc *r, Error &se, int &sent) {
    // Three outcomes. If the row is gone, se becomes RevisionMissing, or the lookup's own error.
    // If it is present and not purged, se keeps the original checkout failure. If it is purged, se
    // is cleared and the transfer counts as sent.
    Error le;
    DmrRev now;
    if (!zd->RevisionStillPresent(row, &now, &le)) {
        if (le.Test()) se = le;
        else {
            se.Clear();
            se.Set(MsgPush::RevisionMissing) << row.rev.REdfile << FmtRevSpec(row.rev.RErev);
        }
        return;
    }
    if (now.REaction != ActPurge) return;
    // Goes out with the closing message that the caller sends next, where "commit" would otherwise
    // stand. Clearing se lets the caller go on to the next revision instead of ending the whole
    // request.
    r->SetVar("purge", "");
    sent++;
    se.Clear();
}

void SendArchives(Rpc *r, Pusher *p, Error *e) {
    if (ClientGone(p, r, e)) return;
    p->Stamp(6);
    p->archiveBytes = 0;
    if (Dvcs() >= 1) DebugPrintf("Send archives to %s\n", Peer(p));
    // Each variable is asked for only when the one before it was found, so e holds the error for
    // the first missing one.
    StrPtr *confirmV = r->GetVar("confirm", e);
    StrPtr *handleV = confirmV ? r->GetVar("handle", e) : nullptr;
    StrPtr *openV = handleV ? r->GetVar("open", e) : nullptr;
    StrPtr *saveV = openV ? r->GetVar("save", e) : nullptr;
    StrPtr *countV = saveV ? r->GetVar("fileCount", e) : nullptr;
    if (e->Test() || !countV) return;
    // Copied because the pointers belong to the connection's variables, while these values are
    // needed until the last message of the loop, with many SetVar and Invoke calls in between.
    const StrBuf confirm(*confirmV), handle(*handleV), openF(*openV), save(*saveV);
    const int expected = countV->Atoi();
    // Only the presence of these two variables counts, not their values.
    const bool stored = r->GetVar("sendCompressedBinary") != nullptr;
    const bool fetch = r->GetVar("fetch") != nullptr;
    const int audit = fetch ? Rh::ACCESS_FETCH : Rh::ACCESS_PUSH;
    DmZipData *zd = p->Exporter();
    if (!zd) return;
    // The request names revisions by their position in the exporter's list. The exporter must
    // therefore be the one that wrote the partner's bundle, and its order must not change between
    // the two.
    ArchiveRequest req(zd->RevisionCount());
    req.Read(*r, e);
    if (e->Test()) return;
    Rh *rh = p->Handler();
    std::unique_ptr<ServerProgressReport> report;
    if (p->progress && expected > 0) {
        report = std::make_unique<ServerProgressReport>(3, rh);
        report->Description(StrRef(fetch ? "fetch archives" : "push archives"));
        report->Total(expected);
    }
    int sent = 0, wanted = 0;
    // Pass 0 sends whole ",v" files and pass 1 single revisions. Both walk the same list from the
    // start, so an index means the same row in each. An error in pass 0 keeps pass 1 from
    // starting.
    for (int pass = 0; pass < 2 && !e->Test(); pass++) {
        zd->RewindArchives();
        for (int index = 0; !e->Test(); index++) {
            const DmpExportedRevision *row = zd->NextArchive();
            if (!row) break;
            const DmrRev &rev = row->rev;
            // A deleting revision has no content to send but still uses up its index. For an add,
            // a delete and an edit the indexes are 0, 1 and 2, and the partner asks for the edit
            // as 2. Filtering such rows before counting would shift everything after them.
            if (DmActionDeletes(rev.REaction)) continue;
            const bool want = pass == 0 ? req.WantsRcsFile(index, rev) : req.WantsArchive(index, rev);
            if (!want) {
                // The partner needs no content for this row but its access is still to be
                // recorded. Doing so in pass 1 alone keeps the row from being recorded twice.
                if (pass == 1 && req.WantsAudit(index)) rh->AuditFile(rev, audit, 0);
                if (Dvcs() >= 4)
                    DebugPrintf("Unnecessary to send %s%s%s\n", rev.REdfile.Text(), FmtRevSpec(rev.RErev).Text(),
                                pass == 0 ? " (as RCS)" : "");
                continue;
            }
            wanted++;
            if (report) report->Increment();
            // The monitor text is refreshed at every 1000th wanted archive, and also for a
            // revision larger than 10000000, which may take long by itself.
            if (rh->monitorRow && (wanted % 1000 == 0 || rev.REsize > 10000000)) {
                StrBuf text;
                text << "Sending " << rev.REdfile << FmtRevSpec(rev.RErev);
                // A throwaway Error: a failed monitor update must not end the transfer.
                Error me;
                rh->monitorRow->SetArgs(text, &me);
            }
            StrBuf lbrFile, lbrRev;
            zd->ArchiveEntryFor(*row, lbrFile, lbrRev);
            // Gzip-stored content goes as it is stored.
            const int type = (rev.REatype & 0xf) == 3 && stored ? 7 : rev.REatype & 0xf;
            Error oe;
            std::unique_ptr<Lbr> lbr(rh->services->MakeLbr(rev.REafile, rev.REarev, pass == 0 ? 0 : type, &oe));
            int rcsFd = -1;
            // The stored size of the revision. A whole ",v" file has a different length, so pass 0
            // replaces this with the one from fstat.
            int64_t size = rev.REsize;
            // A whole ",v" holds every revision of its depot file: only for
            // a user who may read that file.
            ViewMap *readable = p->readArgs ? p->readArgs->AccessMap() : nullptr;
            // Without an access map the file counts as unreadable, so a missing map refuses the
            // ",v" file rather than letting it through. Single revisions in pass 1 do not go
            // through this test.
            if (!oe.Test() && pass == 0 && (!readable || !readable->Check(LHS, rev.REafile)))
                oe.Set(MsgPush::RcsNotReadable) << rev.REdfile << rev.REafile;
            else if (!oe.Test() && pass == 0) {
                // The ",v" file is sent byte for byte: the Lbr object supplies its path and is
                // never opened in pass 0.
                std::string path = std::string(lbr->File().Text()) + ",v";
                rcsFd = open(path.c_str(), O_RDONLY);
                struct stat st;
                if (rcsFd < 0 || fstat(rcsFd, &st) != 0) oe.Set(MsgRhContent::LbrCheckout) << lbr->Name();
                else size = st.st_size;
            } else if (!oe.Test()) {
                rh->AuditFile(rev, audit, 0);
                lbr->Open(0, &oe);
            }
            if (oe.Test()) {
                if (Dvcs() >= 1) DebugPrintf("Unable to send %s %s\n", rev.REafile.Text(), rev.REarev.Text());
                *e = oe;
                // Nothing has been sent for this archive yet, so there is no transfer to close.
                // Setting *e also stops the outer loop, and with it the second pass.
                break;
            }
            if (Dvcs() >= 4)
                DebugPrintf(
                    pass == 0 ? "Sending %s%s as an entire RCS archive\n" : "Sending %s%s as an individual revision\n",
                    rev.REdfile.Text(), FmtRevSpec(rev.RErev).Text());
            r->SetVar("lbrFile", lbrFile);
            r->SetVar("lbrRev", lbrRev);
            // The revision's full type, not the one picked above for reading. When a type 3
            // archive is read as 7, the partner is still told the original value.
            r->SetVar("lbrType", StrNum((int64_t)rev.REatype));
            // A negative size is sent as 0.
            r->SetVar("fileSize", StrNum(size < 0 ? 0 : size));
            r->SetVar("handle", handle);
            r->SetVar("index", StrNum((int64_t)index));
            SendPart(r, p, openF.Text());
            // Kept apart from e so that Recheck can replace or clear the failure, and so that the
            // closing message still goes out before the loop ends.
            Error se;
            SendArchive(r, p, lbr.get(), rcsFd, confirm, handle, &se);
            // Exactly one source was opened: the descriptor in pass 0, the Lbr in pass 1.
            if (rcsFd >= 0) close(rcsFd);
            else {
                Error ce;
                lbr->Close(&ce);
            }
            // "commit" marks a complete transfer. Otherwise only a failed checkout of a revision
            // whose storage drops old content is looked up again; other failures stay as they are.
            if (!r->Dropped() && !se.Test()) {
                r->SetVar("commit", "");
                sent++;
            } else if (!r->Dropped() && se.CheckId(MsgRhContent::LbrCheckout) && StoredRevisions(rev))
                Recheck(zd, *row, r, se, sent);
            // Sent after a failure too, so that the partner can finish the archive it opened.
            // Without "commit" or "purge" it has no sign of success.
            r->SetVar("handle", handle);
            SendPart(r, p, save.Text());
            if (se.Test()) *e = se;
        }
    }
    if (Dvcs() >= 1 && sent != expected) DebugPrintf("Was asked to send %d files, sent %d\n", expected, sent);
    p->Stamp(7);
    if (report) report->Increment(0, e->Test() ? ProgressReport::REPORT_FAILED : ProgressReport::REPORT_DONE);
}

void pushTableSendArchives(Rpc *r, Error *e) { SendArchives(r, P(r), e); }

// Runs inside the Dispatch of Pusher::Push, because the request names "push-Complete" as its
// confirmation. PushFiles later updates the remote spec only if committed was set here.
void pushComplete(Rpc *r, Error *) {
    Pusher *p = P(r);
    if (r->GetVar("commit")) p->committed = true;
    else DebugPrintf("Push completed, but unsuccessfully\n");
}

// The partner's messages go to the client; a failed login there counts,
// an automatic attempt before it nets out.
void pushClientMessage(Rpc *r, Error *e) {
    Pusher *p = P(r);
    if (ClientGone(p, r, e)) return;
    Error m;
    // The message is decoded only to keep the login count; whether or not that works, its
    // variables are forwarded unchanged below.
    if (m.UnMarshall1(*r)) p->loginFailures += ClassifyLoginMessage(m);
    StrPtr *func = r->GetVar("func");
    if (!func) return;
    const StrBuf f(*func);
    Rh *rh = p->Handler();
    StrRef n, v;
    // Walks the variables by index until none is left. "func" is left out because it becomes the
    // name of the message sent to the client.
    for (int i = 0; r->GetVar(i, n, v); i++)
        if (n != "func") rh->AddVar(n, v);
    rh->InvokeOne(f.Text());
    // At once: the client sees the partner's progress as it is made.
    rh->FlushTransport();
}

// The partner's ticket challenge goes to the client as one for the remote
// user at the address this server dialled: a challenge naming another
// address gets no token, so the client proves nothing for a third server.
void pushClientCrypto(Rpc *r, Error *e) {
    Pusher *p = P(r);
    if (ClientGone(p, r, e)) return;
    RelayCrypto(r, p->Handler(), p->Address(), p->RemoteUser(), e);
}

const RpcFuncTable PushFuncs[] = {
    // clang-format off
    {"push-SendZip", pushTableSendZip},
    {"client-Crypto", pushClientCrypto},
    {"push-SendArchives", pushTableSendArchives},
    {"push-Complete", pushComplete},
    {"client-Message", pushClientMessage},
    {nullptr, nullptr},
    // clang-format on
};

// Whole units, rounded down. From 10 s 900000000 ns to 12 s 100000000 ns is 2000000000 - 800000000
// = 1200000000 ns, printed as "1s"; 45600000 ns gives "45ms". A stamp with zero seconds counts as
// not taken and gives "0s", and a negative span gives "0ms".
std::string Interval(const DateTimeHighPrecision &a, const DateTimeHighPrecision &b) {
    if (!a.Seconds() || !b.Seconds()) return "0s";
    const int64_t ns = (b.Seconds() - a.Seconds()) * 1000000000LL + (b.Nanos() - a.Nanos());
    if (ns >= 1000000000LL) return std::to_string(ns / 1000000000LL) + "s";
    return std::to_string(ns < 0 ? 0 : ns / 1000000) + "ms";
}

}   // namespace

// Returns the change to the failure count, judged by the first message id only. Attempting is
// tested before the severity, since as a mere notice it would otherwise give 0. An automatic
// attempt that fails adds -1 and then 1, leaving 0; a wrong password without one leaves 1.
int ClassifyLoginMessage(const Error &m) {
    const ErrorId *first = m.GetId(0);
    if (!first) return 0;
    if (first->Is(MsgLogin::Attempting)) return -1;
    if (m.GetSeverity() <= E_WARN) return 0;
    for (const ErrorId *id : {&MsgGate::BadPassword, &MsgGate::SessionExpired, &MsgGate::PasswordExpired,
                              &MsgGate::LoggedOut, &MsgLogin::PasswordInvalid})
        if (first->Is(*id)) return 1;
    return 0;
}

// The stamps are 0 start, 1 selection done, 2 bundle written, 3 request about to go out, 4 and 5
// around sending the bundle, 6 and 7 around sending archives, 8 end. ReportUsage depends on these
// positions.
void Pusher::Stamp(int i) { stamps[i].Now(); }

void Pusher::ReportUsage(Error *e) const {
    auto size = [](int64_t n) {
        StrBuf out;
        StrOps::FmtSize(out, n, 1024);
        return out;
    };
    // The span from 5 to 7 includes the partner's work between receiving the bundle and asking for
    // archives. If it asks for none, stamp 7 is not taken and the spans that use it print "0s",
    // while the total from 0 to 8 still holds.
    e->Set(MsgPush::ResourceUsage) << Interval(stamps[0], stamps[1]).c_str() << Interval(stamps[1], stamps[2]).c_str()
                                   << Interval(stamps[2], stamps[5]).c_str() << size(zipBytes)
                                   << Interval(stamps[5], stamps[7]).c_str() << size(archiveBytes)
                                   << Interval(stamps[7], stamps[8]).c_str() << Interval(stamps[0], stamps[8]).c_str();
}

void Pusher::PushFiles(DmFileArgs &args, const StrPtr *shelf, const StrPtr *fileArg, const StrPtr *remote,
                       bool integrations, bool noFileArg, const StrPtr *outputFlags, Error *e) {
    Stamp(0);
    // readArgs borrows the caller's args, which may not outlive this call. The guard clears it on
    // every return path; SendArchives needs it only while Push is dispatching.
    struct Scope {
        Pusher *p;
        ~Scope() { p->readArgs = nullptr; }
    } scope{this};
    readArgs = &args;
    if (remote) remoteName.Set(*remote);
    Connect(e);
    if (e->Test()) return;
    exporter = std::make_unique<DmZipData>(args, rh->services, rh->dm, remote, integrations, e);
    if (e->Test()) return;
    if (rh->IsTerminated(1)) return;
    const int level = partner->GetPeerLevel();
    if (shelf && level < ServerLevels::RemoteShelves) {
        e->Set(MsgPush::OlderPartner) << "copying shelves";
        // The partner is already connected and waiting, so it is told that nothing more will come.
        partner->InvokeOne("release");
        return;
    }
    // Must come before the selection and the bundle are made, so that both are produced for what
    // the partner's level can take.
    exporter->ForcePartnerLevel(level);
    // False does not imply an error: with nothing to send, the user has been told and e stays
    // unset.
    if (!Select(args, shelf, fileArg, e)) return;

    WriteBundle(integrations, e);
    if (e->Test()) return;
    Stamp(2);
    highestChange = exporter->HighestChange();
    if (!rh->IsTerminated(1)) Push(outputFlags, e);
    // A push of a file argument does not stand for the whole remote.
    if (!e->Test() && committed && noFileArg) UpdateRemoteSpec(e);
}

// What push and an answered fetch send: the MANIFEST's options, the
// selection (with its progress reports), stamp t1; false (after saying so)
// when nothing is to be sent.
bool Pusher::Select(DmFileArgs &args, const StrPtr *shelf, const StrPtr *fileArg, Error *e) {
    const char *what = answering ? "fetch" : "push";
    // Has to be set before WriteBundle writes the manifest. Whole ",v" files are offered only when
    // this server has no replica flags and the exporter allows copying them.
    StrBuf extra("push-options = sendCompressedBinary");
    if (!rh->settings->GetReplicaFlags() && exporter->CopyRcs()) extra << ",sendFullArchive";
    exporter->SetManifestExtra(extra);
    std::unique_ptr<ServerProgressReport> revReport, integReport;
    if (progress) {
        revReport = std::make_unique<ServerProgressReport>(3, rh);
        revReport->Description(StrBuf() << what << " load revisions");
        integReport = std::make_unique<ServerProgressReport>(3, rh);
        integReport->Description(StrBuf() << what << " load integrations");
    }
    int selected = 0;
    if (shelf) selected = LoadShelf(*shelf, e);
    else selected = exporter->SelectFiles(args, revReport.get(), integReport.get(), e);
    // Both reports are closed in either case, as failed or done, before the error is looked at.
    const int state = e->Test() ? ProgressReport::REPORT_FAILED : ProgressReport::REPORT_DONE;
    if (revReport) revReport->Increment(0, state);
    if (integReport) integReport->Increment(0, state);
    if (e->Test()) return false;
    if (rh->monitorRow && exporter->RevisionCount() > 100000) {
        StrBuf text;
        text << (answering ? "Fetching " : "Pushing ") << StrNum((int64_t)exporter->RevisionCount()) << " files";
        Error me;
        rh->monitorRow->SetArgs(text, &me);
    }
    // Only a push checks here. An answered fetch gets the same check from ClientGone at the start
    // of SendZip.
    if (!answering && rh->IsTerminated(1)) return false;
    Stamp(1);
    if (selected && exporter->RevisionCount()) return true;
    // An empty selection is reported to the user as a message, not as a failure, so it goes
    // through separate Error objects and leaves e untouched.
    Error none;
    exporter->ReportNoRevisions(fileArg ? *fileArg : StrRef("//..."), &none);
    if (none.Test()) rh->ReportError(&none);
    Error m;
    m.Set(answering ? MsgPush::NoChangesToFetch : MsgPush::NoChangesToPush);
    rh->ReportError(&m);
    return false;
}

// A shelf is read while no shelve, unshelve or submit of it changes it.
int Pusher::LoadShelf(const StrPtr &shelf, Error *e) {
    // The change number is parsed only to name the lock, which must be held before SelectShelf
    // reads the shelf. Where the handler has no lock object, the shelf is read without one.
    if (rh->locks) {
        int change = 0;
        DmvParseChange(change, shelf, e);
        if (e->Test()) return 0;
        rh->locks->Lock(StrRef("change"), StrNum(change), 0, e);
        if (e->Test()) return 0;
    }
    return exporter->SelectShelf(shelf, e);
}

void Pusher::WriteBundle(bool integrations, Error *e) {
    // The bundle: a new name in the temporary directory, made by the zip
    // writer, which refuses one that exists.
    std::string name = ImportTempDir() + (answering ? "/tmp.fetching.XXXXXX" : "/tmp.pushing.XXXXXX");
    int fd = mkstemp(name.data());
    if (fd < 0) {
        e->Sys("mkstemp", name.c_str());
        return;
    }
    close(fd);
    unlink(name.c_str());
    ZipWriter zip;
    zip.Open(StrRef(name.c_str()), e);
    if (e->Test()) return;
    // Recorded only once the zip is open, so bundle never names a file that could not be created.
    bundle = name;
    // The order is manifest, changes, context, then integrations if wanted; the first failure
    // skips the rest.
    exporter->WriteManifest(zip, e);
    if (!e->Test()) exporter->WriteChangeData(zip, e);
    if (!e->Test()) exporter->WriteContextData(zip, e);
    if (!e->Test() && integrations) exporter->WriteIntegrationData(zip, e);
    // The zip is closed even after a failed write. Its error goes into a separate object, so that
    // it cannot hide the earlier one, and is reported only when the writes succeeded.
    Error ce;
    zip.Close(&ce);
    if (!e->Test() && ce.Test()) *e = ce;
}

void Pusher::Push(const StrPtr *outputFlags, Error *e) {
    if (Dvcs() >= 1) DebugPrintf("Pusher: Start push to %s\n", port.Text());
    if (!remoteName.IsEmpty()) {
        DmrRemote spec;
        if (!rh->dm->GetRemote(remoteName, spec, 1, e)) return;
        // Bit 2 of the remote's options asks for compression, which is started before the request
        // and the bundle go out.
        if (spec.RMoptions & 2) partner->StartCompression();
    }
    Stamp(3);
    StrBufDict vars;
    SetPartnerVars(vars, rh, remoteUser, progress);
    vars.SetVar("file", StrRef(bundle.c_str()));
    // A preview sends the same request and bundle; only this flag tells the partner not to carry
    // the push out.
    vars.SetVar("do", preview ? "0" : "1");
    vars.SetVar("output", verbose ? "1" : "0");
    if (outputFlags) vars.SetVar("desc", *outputFlags);
    vars.SetVar("confirm", "push-Complete");
    vars.SetVar("func", "rmt-Push");
    {
        // The forwarder lives for this block only. The partner's push-SendZip, push-SendArchives
        // and push-Complete are answered from inside Dispatch, so zipBytes, archiveBytes and
        // committed are final when it returns.
        RpcForward fwd(rh, partner.get());
        fwd.ServerTables().Add(PushFuncs);
        partner->SetBreak(rh->GetTransport());
        fwd.ForwardVars(&vars);
        fwd.Dispatch();
        // Undoes the SetBreak above, so that the partner connection no longer refers to the
        // client's transport once the exchange is over.
        partner->SetBreak(nullptr);
    }
    // An error already in e wins over the partner connection's own.
    if (!e->Test() && partner->HandlerError()->Test()) *e = *partner->HandlerError();
    if (partner->IsConnected() && !partner->Dropped()) {
        partner->Release2();
        partner->Disconnect();
    }
    Stamp(8);
}

void Pusher::UpdateRemoteSpec(Error *e) {
    if (remoteName.IsEmpty()) return;
    DmrRemote spec;
    if (!rh->dm->GetRemote(remoteName, spec, 1, e)) return;
    // The recorded change only moves forward. With RMpush at 150, a push whose highest change is
    // 120 leaves the spec as it was, its access time included.
    if (highestChange <= spec.RMpush) return;
    spec.RMaccess = (int32_t)time(nullptr);
    spec.RMpush = highestChange;
    rh->dm->PutRemote(spec, e);
}

// --- An answered fetch ------------------------------------------------------------

namespace {

// The answered fetch's Pusher, owned by the connection's handles: it goes
// with the next request's or with the connection.
class PusherHandle : public LastChance {
public:
    explicit PusherHandle(Pusher *p) : pusher(p) {}
    // The handle owns the Pusher, so a pointer from OfConnection is valid only until the handle is
    // deleted or replaced.
    ~PusherHandle() override { delete pusher; }
    Pusher *pusher;
};

void NoFetchAnswered(Rh *rh, Error *e) {
    StrPtr *f = rh->GetVar("func");
    e->Set(MsgPush::NoTransfer) << (f ? f->Text() : "unknown");
}

}   // namespace

const char *const Pusher::HandleName = "PusherHandle";

Pusher *Pusher::OfConnection(Rh *rh) {
    auto *h = static_cast<PusherHandle *>(rh->Handles().Get(HandleName));
    return h ? h->pusher : nullptr;
}

// Takes ownership of p on every path. An earlier fetch's Pusher is deleted first, and if the
// handle cannot be installed, deleting it deletes p too, so the caller must not touch p once e is
// set.
void Pusher::InstallAnswering(Rh *rh, Pusher *p, Error *e) {
    delete rh->Handles().Get(HandleName);
    rh->Handles().AnyErrors(HandleName);
    auto *h = new PusherHandle(p);
    rh->Handles().Install(HandleName, h, e);
    if (e->Test()) delete h;
}

void Pusher::AnswerFetch(std::unique_ptr<DmFileArgs> args, const StrPtr *shelf, const StrPtr *fileArg,
                         bool integrations, int maxRevisions, int partnerLevel, ViewMap *depotMap, Error *e) {
    answering = true;
    Stamp(0);
    // Kept for the life of the Pusher: push-SendArchives arrives as a later request and still
    // needs both the exporter and readArgs. That is why readArgs is not cleared on return as it is
    // in PushFiles.
    fetchArgs = std::move(args);
    readArgs = fetchArgs.get();
    exporter = std::make_unique<DmZipData>(*fetchArgs, rh->services, rh->dm, nullptr, integrations, e);
    if (e->Test()) {
        // depotMap belongs to this function until SetDepotMap hands it to the exporter, so this
        // earlier exit has to free it.
        delete depotMap;
        return;
    }
    if (partnerLevel) exporter->ForcePartnerLevel(partnerLevel);
    if (depotMap) exporter->SetDepotMap(depotMap);
    exporter->SetMaxRevisionsPerFile(maxRevisions);
    if (!Select(*fetchArgs, shelf, fileArg, e)) return;
    WriteBundle(integrations, e);
    if (e->Test()) return;
    if (Dvcs() >= 3) DebugPrintf("Made a zip file at %s\n", bundle.c_str());
    Stamp(2);
    // No request goes out between writing the bundle and sending it, so stamps 2 and 3 fall
    // together.
    Stamp(3);
    highestChange = exporter->HighestChange();
    if (Dvcs() >= 1) DebugPrintf("Pusher: responding to fetch request with zip %s\n", bundle.c_str());
    // These variables leave with the first message that SendZip sends, push-ZipOpen, so they must
    // be set before the call.
    rh->SetVar("file", StrRef(bundle.c_str()));
    rh->SetVar("do", preview ? "0" : "1");
    rh->SetVar("output", verbose ? "1" : "0");
    rh->SetVar("fetchResponse", "");
    SendZip(rh, this, e);
}

// The fetching partner asks for archives of the bundle it was sent: only
// on the connection whose "rmt-Fetch" made one.
void pushSendArchives(Rh *rh, Error *e) {
    // The Pusher comes from the handle that the earlier fetch left on this connection; without
    // one, the request fails with an error naming the message.
    Pusher *p = Pusher::OfConnection(rh);
    if (!p) {
        NoFetchAnswered(rh, e);
        return;
    }
    SendArchives(rh, p, e);
    if (e->Test()) return;
    rh->Release(e);
}

void pushFetchComplete(Rh *rh, Error *e) {
    Pusher *p = Pusher::OfConnection(rh);
    if (!p) {
        NoFetchAnswered(rh, e);
        return;
    }
    // Taken before the report, which uses it as the end of the last span and of the total.
    p->Stamp(8);
    // Usage is shown only for a verbose fetch that the partner reports as committed, and not in
    // tagged output.
    if (p->verbose && rh->GetVar("commit") && !rh->taggedOutput) {
        Error m;
        p->ReportUsage(&m);
        rh->ReportError(&m);
        if (Dvcs() >= 1 || Tunables::Get(DT_SERVER) >= 3) rh->LogInfo(&m);
    }
    // The exchange is over: the bundle goes now.
    delete rh->Handles().Get(Pusher::HandleName);
    // The handle's destructor has deleted p by now, so nothing from here on may use it.
    rh->Handles().AnyErrors(Pusher::HandleName);
    rh->Release(e);
}
