// The cache fill: the server's answer to a fault is written into the
// cache while it is relayed to the client. Every archive kind writes
// through a temporary file that takes the cache file's name only at
// check-in, so a fill that breaks leaves the cache as it was.
#include <unistd.h>

#include <memory>
#include <string>

#include "dm/dmkeywords.h"
#include "dm/msgdmcontent.h"
#include "dm/remote/dmxfer.h"
#include "lbr/gitobjectstore.h"
#include "lbr/lbrkeyed.h"
#include "lbr/lbrrcs.h"
#include "proxy/msgproxy.h"
#include "proxy/px.h"
#include "proxy/pxcache.h"
#include "proxy/pxclient.h"
#include "proxy/pxservice.h"
#include "schema/vocabfiletype.h"
#include "support/datetime.h"
#include "support/debug.h"
#include "support/msgsupport.h"
#include "support/tunables.h"

namespace {

PxClient *Conn(Rpc *r) { return static_cast<PxClient *>(r); }

int ServerDebug() { return Tunables::Get(DT_SERVER); }

// The loose-object storage of a graph object's file type, or -1. The
// server sends each blob as it is, so every kind is kept as sent: a link's
// target comes without the newline a submitting client adds (the link
// storage would drop its last character), and a "ubinary" object stored
// as large-file content would no longer be the blob its id names.
int GraphStorage(int fileType) {
    switch (fileType) {
    case 0:
    case 0x20000:
    case 0x40000: return 0;
    case 0x10003:
    case 0x30003:
    case 0x10001:
    case 0x30001: return 2;
    default: return -1;
    }
}

ProxyFile *FileOf(PxClient *c) {
    StrPtr *handle = c->GetVar("handle");
    if (!handle) return nullptr;
    return dynamic_cast<ProxyFile *>(c->Context()->Handles().Get(*handle));
}

// A file the server sends as if answering a fault this connection never
// asked for: relayed, never written into the cache.
void NotAsked(PxClient *c, const StrPtr &file, const StrPtr &rev) {
    Px *px = c->Context();
    StrBuf name(file);
    name << "#" << rev;
    Error logged;
    logged.Set(MsgProxy::LogLine) << StrBuf("unasked archive file from the server not cached: ") << name;
    px->LogError(&logged);
    Error warn;
    warn.Set(MsgProxy::CacheNotUpdated) << name;
    px->SendError(&warn);
}

bool Coordinated(PxService *svc) { return !svc->noCacheWrite && !svc->noFaultCoordination; }

// Gives up a claim only when it is this process's: a private fault of a
// revision another process claimed must leave that claim alone.
void ReleaseClaim(PxClient *c, LbrStatusEntry &row, Error *e) {
    LbrStatus &status = c->Status();
    Error oe;
    if (status.OwnedByMe(row, &oe)) status.Do(LS_DONE, row, e);
}

// The fill's work on the writer's thread, in the order the answer came.
// The open finds whether the cache holds the revision already (another
// process filled it); otherwise the new file is made. unopened: the
// connection could not open the cache's copy once it held the claim, so
// no other claimed fault fills it: no second look (a private fault's copy
// made meanwhile is written over with the same revision).
void OpenFill(PxFillFile &f, int expected, bool graph, bool noTimeCheck, bool unopened, PxFillBatch::Side &side) {
    Lbr *lbr = f.archive.get();
    Error oe;
    int readable = !unopened && lbr->Open(0, &oe) && !oe.Test();
    bool cached = readable && !noTimeCheck && (expected == 0 || graph || lbr->ModTime(&oe) == expected);
    if (readable) {
        Error ce;
        lbr->Close(&ce);
    }
    oe.Clear();
    // An RCS archive's first revision is written as it arrives, its
    // date at the open; a copy takes its time from the file the open
    // makes: both are told.
    if (!cached && !graph && expected) lbr->SetModTime(expected);
    if (cached) {
        f.archive.reset();
    } else if (lbr->Open(1, &oe), oe.Test()) {
        side.Report(oe);
        f.archive.reset();
        if (Tunables::Get(DT_RPC) >= 4)
            DebugPrintf(expected == 0 ? "no rev time on store!\n" : "lbr file open for write failed!\n");
    } else if (!graph && expected) {
        lbr->SetModTime(expected);
    }
}

void WriteFill(PxFillFile &f, const std::string &bytes, PxFillBatch::Side &side) {
    if (!f.archive || f.failed) return;
    Error we;
    f.archive->Write(bytes.data(), (int)bytes.size(), &we);
    if (!we.Test()) return;
    // What was written so far is not the revision: never checked in.
    side.Report(we);
    f.failed = true;
}

void CloseFill(PxFillFile &f, const LbrStatusEntry &row, PxFillBatch::Side &side) {
    if (!f.archive) return;
    Lbr *lbr = f.archive.get();
    Error ce;
    lbr->Close(&ce);
    if (!ce.Test() && !f.failed) lbr->CheckinInto(side.Files(), &ce);
    const char *existing = lbr->FileName();
    if (ce.Test() && !f.failed && (row.type & 0xf) == 0 && existing) {
        // An RCS archive in the cache that cannot be read any more
        // holds no revision worth keeping: this one starts it anew.
        if (Tunables::Get(DT_SERVER) >= 2) DebugPrintf("rebuilding damaged cache archive %s\n", existing);
        unlink(existing);
        ce.Clear();
        lbr->CheckinInto(side.Files(), &ce);
    }
    if (ce.Test() || f.failed) {
        f.failed = true;
        const char *name = lbr->FileName();
        const StrRef told(name ? StrRef(name) : StrRef(row.file));
        side.Report(ce, &told);
    }
    f.archive.reset();
}

// The end of a fault's file: its fill closed (checked in only when whole)
// and its claim held until the fill is durable, the client's flush held for
// the faults sent on when this was the last, its fault done.
void EndFaultFile(PxClient *c, ProxyFile *file, bool whole) {
    Px *px = c->Context();
    if (c->faults == 1 && !c->heldFlushSeq.IsEmpty()) c->ReleaseHeldFlush();
    if (file->fill) {
        PxFillBatch &fills = c->Fills();
        fills.Queue([fill = file->fill, row = file->row, whole](PxFillBatch::Side &side) {
            if (!whole) {
                fill->failed = true;
                fill->archive.reset();
            }
            CloseFill(*fill, row, side);
        });
        fills.Filling(file->fillName.Length() ? file->fillName.Text() : nullptr);
        if (Coordinated(px->service)) fills.Hold(file->row);
        // Loading the cache answers the server's acknowledgement itself,
        // from whether the file went in.
        if (px->proxyLoad) {
            fills.Wait();
            if (file->fill->failed) file->SetError();
        }
    }
    c->FaultDone(file->row.file, file->row.rev);
}

}   // namespace

void PxClient::ReleaseHeldFlush() {
    Px *px = context;
    px->SetVar("himark", "0");
    px->SetVar("fseq", heldFlushSeq);
    px->SetVar("rseq", "0");
    px->InvokeOne("flush1");
    heldFlushSeq.Clear();
    px->dispatchState = PX_FLUSHING;
}

void PxOpenFile(Rpc *rpc, Error *e) {
    PxClient *c = Conn(rpc);
    Px *px = c->Context();
    PxService *svc = px->service;
    StrPtr *output = c->GetVar("output");
    int kind = !output                            ? ProxyFile::FILE
               : *output == "client-OutputBinary" ? ProxyFile::PRINT_BINARY
                                                  : ProxyFile::PRINT_TEXT;
    if (kind == ProxyFile::FILE && !px->proxyLoad) px->ForwardToClient();
    StrPtr *path = c->GetVar("path");
    if (path && ServerDebug() >= 1) DebugPrintf("file transfer of %s kind %d\n", path->Text(), kind);
    StrPtr *lbrFile = c->GetVar("lbrFile");
    StrPtr *sha = c->GetVar("sha");
    // The real server's answer to a graph fault names the object only.
    if (!lbrFile && !sha) return;
    StrPtr *lbrRev = c->GetVar("lbrRev");
    StrRef rev(sha ? StrRef(*sha) : lbrRev ? StrRef(*lbrRev) : StrRef(""));
    StrRef name(lbrFile ? StrRef(*lbrFile) : StrRef(""));
    if (ServerDebug() >= 2) DebugPrintf("lbr %s#%s\n", name.Text(), rev.Text());
    StrPtr *lbrType = c->GetVar("lbrType");
    if (!lbrType && !sha) return;
    PxAskedFault asked;
    c->failureFollows = false;
    if (!c->TakeAsked(name, rev, lbrType ? lbrType->Atoi() : 0, sha != nullptr, &asked)) {
        NotAsked(c, name, rev);
        return;
    }
    const int type = sha ? asked.row.type : lbrType->Atoi();
    auto file = std::make_unique<ProxyFile>();
    file->kind = kind;
    file->row.file.Set(asked.row.file);
    file->row.rev.Set(asked.row.rev);
    file->row.type = asked.row.type;
    file->row.when = (int)DateTime::Now();
    if (ServerDebug() >= 2) DebugPrintf("lbrtype %d\n", type);

    std::unique_ptr<Lbr> lbr;
    // The path was built, and checked, from the delivery when the fault
    // was asked; none means the cache does not take this revision.
    if (!svc->noCacheWrite && !asked.cachePath.IsEmpty()) {
        Error pe;
        if (sha) {
            int storage = GraphStorage(type);
            // Refused for the cache only: the object is still relayed.
            if (storage < 0) pe.Set(MsgDmContent::FileTypeUnsupported) << DmvFileType::Fmt(type);
            else lbr = std::make_unique<LbrGraphLooseWriter>(asked.row.file, storage);
        } else {
            lbr = Lbr::Create(type & 0xf, asked.row.file, asked.cachePath, asked.row.rev, &pe);
            // The look found no copy: the fill need not look for it again.
            if (asked.unopened)
                if (auto *rcs = dynamic_cast<LbrRcs *>(lbr.get())) rcs->NotThere();
        }
        if (pe.Test()) {
            Error told(pe);
            px->LogError(&pe);
            if (told.CheckId(MsgDmContent::FileTypeUnsupported)) px->SendError(&told);
            lbr.reset();
        }
    }
    if (lbr) {
        if (c->CaseInsensitive() && !sha) lbr->SetFoldCase(1);
        if (!sha && (type & 0x30))
            lbr.reset(new LbrKeyed(lbr.release(), new PxKeywords(type & 0x20, nullptr, nullptr, nullptr, nullptr, 0)));
        StrPtr *rt = c->GetVar("revtime");
        const int expected = rt ? rt->Atoi() : 0;
        const bool graph = sha != nullptr, noTimeCheck = svc->noTimeCheck != 0, unopened = asked.unopened;
        if (const char *n = lbr->FileName()) file->fillName.Set(n);
        file->fill = std::make_shared<PxFillFile>();
        file->fill->archive = std::move(lbr);
        c->Fills().Queue([fill = file->fill, expected, graph, noTimeCheck, unopened](PxFillBatch::Side &side) {
            OpenFill(*fill, expected, graph, noTimeCheck, unopened, side);
        });
        if (!svc->noFaultCoordination && Tunables::Get(TN_LBR_STAT_INTERVAL) != 0) {
            Error se;
            file->owned = c->Status().OwnedByMe(file->row, &se);
        }
    }
    file->lines.SetChunkSize(Lbr::BufferSize());
    file->lines.SetNoTranslate(c->GetVar("trans") != nullptr);
    StrPtr *handle = c->GetVar("handle");
    Error ie;
    ProxyFile *kept = file.get();
    // A fault's file the server leaves open, opening the next under its
    // handle or naming none, ends as one broken off: its count and claim
    // would stand for the rest of the connection, and the client's flush
    // held for the faults with them.
    if (handle) {
        if (ProxyFile *open = dynamic_cast<ProxyFile *>(px->Handles().Get(*handle))) {
            EndFaultFile(c, open, false);
            Error me;
            px->monitor.EndFile(&me);
        }
        px->Handles().Install(*handle, kept, &ie);
    }
    if (!handle || ie.Test()) {
        EndFaultFile(c, kept, false);
        if (ie.Test()) *e = ie;
        return;
    }
    file.release();
    Error me;
    px->monitor.StartFile(name.IsEmpty() ? StrRef(asked.row.file) : name, &me);
    c->UpdateMonitor();
}

void PxWriteFile(Rpc *rpc, Error *) {
    PxClient *c = Conn(rpc);
    Px *px = c->Context();
    ProxyFile *file = FileOf(c);
    if (!file) {
        if (!px->proxyLoad) px->ForwardToClient();
        return;
    }
    StrPtr *data = c->GetVar("data");
    if (!px->proxyLoad) {
        if (file->kind == ProxyFile::FILE) px->ForwardToClient();
        else if (file->kind == ProxyFile::PRINT_BINARY) px->ForwardToClient("client-OutputBinary");
        else if (data) file->lines.Write(px, data->Text(), data->Length());
    }
    if (file->fill && data) {
        c->Fills().Queue([fill = file->fill, bytes = std::string(data->Text(), (size_t)data->Length())](
                             PxFillBatch::Side &side) { WriteFill(*fill, bytes, side); },
                         (size_t)data->Length());
    }
    c->UpdateMonitor();
    Error we;
    int interval = Tunables::Get(TN_LBR_STAT_INTERVAL);
    int now = (int)DateTime::Now();
    if (file->owned && interval != 0 && now - file->row.when >= interval) {
        // Other processes tell a slow fault from a dead one by this.
        file->row.when = now;
        c->Status().Do(LS_ACTIVE, file->row, &we);
    }
    if (we.Test()) {
        px->LogError(&we);
        file->SetError();
    }
}

void PxCloseFile(Rpc *rpc, Error *) {
    PxClient *c = Conn(rpc);
    Px *px = c->Context();
    ProxyFile *file = FileOf(c);
    Error me;
    if (!file) {
        if (!px->proxyLoad) px->ForwardToClient();
        c->passedFiles++;
        RpcTrafficStats stats;
        c->GetTrafficStats(&stats);
        c->passedBytes = stats.bytesIn;
        px->monitor.EndFile(&me);
        return;
    }
    if (!px->proxyLoad) {
        if (file->kind == ProxyFile::FILE) px->ForwardToClient();
        else if (file->kind == ProxyFile::PRINT_BINARY) px->ForwardToClient("client-OutputBinary");
        else file->lines.Flush(px);
    }
    // A close without "commit": the server could not send all of the
    // file, and the client drops it. So does the cache.
    const bool whole = c->GetVar("commit") != nullptr;
    EndFaultFile(c, file, whole);
    c->failureFollows = !whole;
    delete file;
    px->monitor.EndFile(&me);
    c->CollectFills();
}

bool PxClient::FaultAnsweredWithFailure() {
    if (failureFollows) {
        failureFollows = false;
        return true;
    }
    // The faults asked and the one whose file is open: the failure of a
    // server that breaks off a file closes it first.
    if (askedFaults.empty() || faults > (int)askedFaults.size()) return false;
    PxAskedFault asked = std::move(askedFaults.front());
    askedFaults.pop_front();
    heldBytes -= asked.held;
    if (ServerDebug() >= 2) DebugPrintf("Failed fault of %s\n", asked.row.file.Text());
    // Given up, not kept as failed: a failed row of a process still
    // running would refuse every other process's claim, and they would
    // wait on it for a fill that never comes.
    Px *px = context;
    if (px && Coordinated(px->service) && !asked.cachePath.IsEmpty()) {
        Error ce;
        ReleaseClaim(this, asked.row, &ce);
    }
    if (faults == 1 && !heldFlushSeq.IsEmpty()) ReleaseHeldFlush();
    FaultDone(asked.row.file, asked.row.rev);
    return true;
}

void PxXfer3(Rpc *rpc, Error *e) {
    PxClient *c = Conn(rpc);
    Px *px = c->Context();
    Xfer *xfer = px->GetXfer(e);
    if (e->Test()) return;
    const char *required[] = {"token", "lbrFile", "lbrRev", "lbrType"};
    for (const char *name : required) {
        if (!c->GetVar(name)) {
            e->Set(MsgSupport::NoParm) << name;
            return;
        }
    }
    StrPtr *lbrFile = c->GetVar("lbrFile");
    StrPtr *lbrRev = c->GetVar("lbrRev");
    const int type = c->GetVar("lbrType")->Atoi();
    StrPtr *sizeVar = c->GetVar("size");
    StrBuf size(sizeVar ? StrRef(*sizeVar) : StrRef("0"));
    PxAskedFault asked;
    if (!c->TakeAsked(*lbrFile, *lbrRev, type, false, &asked)) {
        NotAsked(c, *lbrFile, *lbrRev);
        return;
    }
    if (!asked.cachePath.IsEmpty()) {
        std::unique_ptr<Lbr> lbr = Lbr::Create(type & 0xf, asked.row.file, asked.cachePath, asked.row.rev, e);
        const char *name = lbr ? lbr->FileName() : nullptr;
        if (name && xfer && !e->Test()) {
            // The service runs elsewhere: it is given the file's full path.
            StrBuf full;
            if (name[0] != '/') {
                char cwd[4096];
                if (getcwd(cwd, sizeof cwd)) full << cwd << "/";
            }
            full << name;
            if (ServerDebug() >= 4) DebugPrintf("xfer transfer! %s\n", full.Text());
            xfer->Transfer(*c->GetVar("token"), full, size);
            if (ServerDebug() >= 4) DebugPrintf("xfer transfer complete! %s\n", name);
        }
    }
    LbrStatusEntry row;
    row.file.Set(*lbrFile);
    row.rev.Set(*lbrRev);
    row.type = type;
    row.when = (int)DateTime::Now();
    c->FaultDone(*lbrFile, *lbrRev);
    if (ServerDebug() >= 5) DebugPrintf("xfer about to release lbrstat in faults %d\n", c->faults);
    if (Coordinated(px->service)) ReleaseClaim(c, row, e);
    if (!e->Test()) {
        if (ServerDebug() >= 5) DebugPrintf("xfer re-deliver start\n");
        c->FaultDecision(c, true, e);
        if (ServerDebug() >= 5) DebugPrintf("xfer re-deliver done in faults %d\n", c->faults);
    } else {
        DebugPrintf("xfer error exit\n");
    }
    if (c->faults == 0 && !c->heldFlushSeq.IsEmpty()) c->ReleaseHeldFlush();
}
