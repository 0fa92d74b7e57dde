/*
 * Serves two flows of archive data on one connection. Cache messages are relayed to the paired
 * connection first, then a local copy is opened, written and checked in or dropped under a handle
 * name the peer sends. Received archives go through one object held by the connection:
 * StartReceive opens it, chunks are written and digested, and the save step verifies and checks
 * in. Cache write failures stay on the cached file, while receive failures stay in recvError until
 * the next StartReceive.
 */
#include "dm/remote/dmrpc.h"

#include <memory>

#include "dm/dmdepotmaps.h"
#include "dm/dmkeywords.h"
#include "dm/dmservices.h"
#include "dm/msgdmcontent.h"
#include "lbr/gitobjectstore.h"
#include "lbr/lbr.h"
#include "lbr/lbrkeyed.h"
#include "map/viewmap.h"
#include "rpc/msgrpc.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnames.h"
#include "support/debug.h"
#include "support/digest.h"
#include "support/msgsupport.h"
#include "support/tunables.h"
#include "sys/pathsys.h"

ProxySubmitFile::~ProxySubmitFile() { delete lbr; }

DmRpc::DmRpc(RpcService *s, int cache) : Rpc(s), cacheOnSubmit(cache), handles(std::make_unique<Handlers>()) {}

// Just the receive objects are deleted by hand; the paired connection, archive map, batch and
// monitor are borrowed and left alone.
DmRpc::~DmRpc() {
    delete recvLbr;
    delete recvDigest;
}

bool DmRpc::InstallHandle(const StrPtr &name, LastChance *handle, Error *e) {
    // A name already installed passes even at the limit: with ten names held, reusing one of them
    // goes on to Install, while an eleventh is refused.
    if (!handles->Get(name) && handles->NameCount() >= MaxHandles) {
        e->Set(MsgSupport::TooManyHandles) << name;
        return false;
    }
    handles->Install(name, handle, e);
    return !e->Test();
}

// An unfinished earlier receive is dropped first. A null archive leaves no error here, but the
// first chunk then fails as out of order.
void DmRpc::StartReceive(Lbr *archive, const StrPtr *expectedDigest) {
    DropReceive();
    recvError.Clear();
    recvLbr = archive;
    // The failure is not returned to the caller: it makes later chunks be skipped and keeps the
    // save step from checking anything in.
    if (recvLbr) recvLbr->Open(1, &recvError);
    if (expectedDigest && expectedDigest->Length()) {
        recvDigest = new MD5;
        recvExpected.Set(*expectedDigest);
    }
}

// Leaves recvError alone, so the outcome of a finished receive can still be read after its objects
// are gone.
void DmRpc::DropReceive() {
    delete recvLbr;
    recvLbr = nullptr;
    delete recvDigest;
    recvDigest = nullptr;
    recvExpected.Clear();
}

void DmRpc::Forward() {
    if (pairedRpc) ForwardTo(pairedRpc);
}

const RpcFuncTable DmRpc::CacheTable[] = {
    {"lbr-WriteFile", cacheWriteFile},     {"dm-LbrOpen", cacheLbrOpen}, {"dm-SubmitFile", cacheSubmitFile},
    {"lbr-ForsakeFile", cacheForsakeFile}, {nullptr, nullptr},
};

namespace {

bool LbrDebug() { return Tunables::Get(DT_LBR) >= 2; }

}   // namespace

bool DmCacheNameOk(const StrPtr &name, Error *e) {
    // The emptiness test comes first because name[0] is read next.
    if (name.IsEmpty() || name[0] == '/' || !DmPlainDepotPath(name)) {
        e->Set(MsgDmContent::BadArchivePath) << name;
        return false;
    }
    return true;
}

void cacheLbrOpen(Rpc *rpc, Error *e) {
    DmRpc *r = static_cast<DmRpc *>(rpc);
    r->Forward();
    if (!r->cacheOnSubmit) return;
    StrPtr *depotName = r->GetVar("depotName");
    StrPtr *repo = r->GetVar("repo");
    // One of the two must be present. Past this test a missing repo means depotName is set, so the
    // other branch uses it without a check.
    if (!depotName && !repo) return;
    StrPtr *handle = r->GetVar("handle", e);
    StrPtr *lbrType = r->GetVar("lbrType", e);
    StrPtr *lbrRev = r->GetVar("lbrRev", e);
    StrPtr *depotRec = r->GetVar("depotRec");
    if (e->Test()) return;
    const int type = lbrType->Atoi();

    Lbr *lbr = nullptr;
    if (repo) {
        // A leading "//" is cut before the check, which would refuse it as absolute:
        // "//depot/repo" is checked as "depot/repo" and the objects go under "depot/repo/objects".
        StrBuf dir(repo->StartsWith("//", 2) ? StrRef(repo->Text() + 2, repo->Length() - 2) : StrRef(*repo));
        if (!DmCacheNameOk(dir, e)) return;
        dir.Append("/objects");
        if (LbrDebug())
            DebugPrintf("Cache-on-submit [%s] %s (%s)\n", dir.Text(), depotRec ? depotRec->Text() : "",
                        lbrType->Text());
        const int kind = DmServices::GitObjectKind(type);
        if (kind < 0) {
            e->Set(MsgDmContent::FileTypeUnsupported) << DmvFileType::Fmt(type);
            return;
        }
        lbr = new LbrGraphLooseWriter(dir, kind);
    } else {
        // Archives kept by an external script are not cached.
        if ((type & 0xf) == 8) return;
        StrBuf path;
        // The relayed names must stay inside their depot, like every
        // librarian file: no "." or ".." components.
        const int opts = VN_ALLOW_SLASH | VN_NO_PATH_CHECK | VN_ALLOW_DASH_NUMERIC;
        if (depotRec && r->archiveMap) {
            if (!DmPlainDepotPath(*depotRec)) {
                e->Set(MsgDmContent::BadArchivePath) << *depotRec;
                return;
            }
            r->archiveMap->Translate(LHS, *depotRec, path);
        } else {
            path.Set(*depotName);
            DmvValidateName(path, opts, e);
            if (e->Test() || !DmCacheNameOk(path, e)) return;
        }
        // Only a relative path is placed under the depot root; an absolute one, or any path while
        // no root is set, is used as it stands. The joined path is longer, so its length is
        // checked again.
        if (path.Length() && path[0] != '/' && r->depotRoot.Length()) {
            std::unique_ptr<PathSys> local = PathSys::Create();
            local->SetLocal(r->depotRoot, path);
            path.Set(*local);
            DmvValidateName(path, VN_LENGTH_ONLY, e);
            if (e->Test()) return;
        }
        if (LbrDebug()) DebugPrintf("Cache-on-submit %s#%s (%s)\n", path.Text(), lbrRev->Text(), lbrType->Text());
        lbr = Lbr::Create(type & 0xf, *depotName, path, *lbrRev, e).release();
        if (!lbr) return;
        if (r->foldCase) lbr->SetFoldCase(1);
        // The wrapper goes on last, around an object already set up. For example, type 0x21
        // creates the archive with 0x21 & 0xf = 1 and wraps it because 0x20 is set; type 0x01 is
        // written bare.
        if (type & 0x30) lbr = new LbrKeyed(lbr, new PxKeywords(type & 0x20, nullptr, nullptr, nullptr, nullptr, 0));
    }
    if (e->Test()) {
        delete lbr;
        return;
    }
    // From here the file owns the archive object, so a failed install deletes the file alone;
    // deleting both would free the archive twice.
    ProxySubmitFile *file = new ProxySubmitFile(lbr);
    if (r->monitor) r->monitor->FileOpened(StrRef(lbr->FileName() ? lbr->FileName() : lbr->File().Text()));
    if (!r->InstallHandle(*handle, file, e)) {
        delete file;
        return;
    }
    // A local Error keeps a failed open out of the relayed submit. The handle stays installed and
    // marked, so later messages still find it and skip the writing and the checkin.
    Error open;
    lbr->Open(1, &open);
    if (open.Test()) file->SetError();
    r->cacheOpens++;
}

void cacheWriteFile(Rpc *rpc, Error *e) {
    DmRpc *r = static_cast<DmRpc *>(rpc);
    r->Forward();
    StrPtr *handle = r->GetVar("handle");
    // Handle names are shared with other kinds of objects, so the cast yields null for a name that
    // is not a cached file, and the message is then only relayed.
    ProxySubmitFile *file = handle ? dynamic_cast<ProxySubmitFile *>(r->handles->Get(*handle)) : nullptr;
    if (file) {
        StrPtr *data = r->GetVar("data", e);
        if (e->Test()) return;
        if (!file->IsError()) {
            Error w;
            file->Archive()->Write(data->Text(), data->Length(), &w);
            if (w.Test()) file->SetError();
        }
    }
    if (r->monitor) r->monitor->DataWritten();
}

void cacheSubmitFile(Rpc *rpc, Error *) {
    DmRpc *r = static_cast<DmRpc *>(rpc);
    r->Forward();
    StrPtr *handle = r->GetVar("handle");
    ProxySubmitFile *file = handle ? dynamic_cast<ProxySubmitFile *>(r->handles->Get(*handle)) : nullptr;
    if (file) {
        if (!file->IsError()) {
            Lbr *l = file->Archive();
            if (LbrDebug()) DebugPrintf("Cache-on-submit COMPLETE %s#%s\n", l->File().Text(), l->Rev().Text());
            Error c;
            l->Close(&c);
            // Checkin runs only after a clean Close, so a revision whose last data failed to reach
            // the file is not recorded.
            if (!c.Test()) l->Checkin(&c);
            if (c.Test()) file->SetError();
        }
        delete file;
    }
    if (r->monitor) r->monitor->FileFinished();
}

void cacheForsakeFile(Rpc *rpc, Error *) {
    DmRpc *r = static_cast<DmRpc *>(rpc);
    r->Forward();
    StrPtr *handle = r->GetVar("handle");
    ProxySubmitFile *file = handle ? dynamic_cast<ProxySubmitFile *>(r->handles->Get(*handle)) : nullptr;
    if (file) {
        Lbr *l = file->Archive();
        if (LbrDebug()) DebugPrintf("Cache-on-submit FORSAKE %s#%s\n", l->File().Text(), l->Rev().Text());
        // Marked before deletion, without Close or Checkin, so the file goes away as an abandoned
        // write.
        file->SetError();
        delete file;
    }
    if (r->monitor) r->monitor->FileFinished();
    r->cacheForsakes++;
}

void receiveArchiveChunk(Rpc *rpc, Error *e) {
    DmRpc *r = static_cast<DmRpc *>(rpc);
    // After the first failure the remaining chunks are ignored without a new error, and recvError
    // keeps the original cause.
    if (r->recvError.Test()) return;
    StrPtr *data = r->GetVar("data", e);
    StrPtr *func = r->GetVar("func", e);
    if (e->Test()) return;
    if (!r->recvLbr) {
        e->Set(MsgRpc::OrderViolated) << *func;
        return;
    }
    r->recvLbr->Write(data->Text(), data->Length(), e);
    if (r->recvDigest) r->recvDigest->Update(*data);
    if (e->Test()) r->recvError = *e;
}

void receiveArchiveSave(Rpc *rpc, Error *e) {
    DmRpc *r = static_cast<DmRpc *>(rpc);
    if (!e->Test() && !r->recvError.Test() && r->GetVar("commit") && r->recvLbr) {
        // Copied because the messages below name the file after the archive object has been closed
        // or checked in.
        const StrBuf file(r->recvLbr->File());
        if (r->recvDigest) {
            StrBuf actual;
            r->recvDigest->Final(actual);
            // The digest covers the chunks in the order they arrived. A mismatch sets e, which
            // skips the Close and Checkin below.
            if (actual != r->recvExpected) {
                if (Tunables::Get(DT_RPL) >= 4)
                    DebugPrintf(
                        "ReplicaDigestMismatch: For file %s, expected digest was %s, but actual digest was "
                        "%s\n",
                        file.Text(), r->recvExpected.Text(), actual.Text());
                e->Set(MsgDmContent::TransferCorrupted) << file << r->recvExpected << actual;
            }
            delete r->recvDigest;
            r->recvDigest = nullptr;
        }
        if (!e->Test()) {
            r->recvLbr->Close(e);
            if (e->Test()) {
            } else if (r->checkinBatch) {
                // A batched file counts as saved here, although its durability waits for the
                // batch's flush.
                r->recvLbr->CheckinInto(r->checkinBatch, e);
            } else {
                r->recvLbr->Checkin(e);
            }
            if (e->Test()) e->Set(MsgDmContent::CheckinFailed) << file;
            else r->recvSaved++;
        }
    }
    // Without "commit" the file is abandoned: the object goes unchecked in.
    r->DropReceive();
    // Failures already in e on entry are kept too, while anything milder than E_FAILED is not.
    if (e->GetSeverity() >= E_FAILED) r->recvError = *e;
}

void rplShelfXfer(Rpc *rpc, Error *e) {
    DmRpc *r = static_cast<DmRpc *>(rpc);
    StrPtr *data = r->GetVar("data", e);
    if (e->Test()) return;
    if (Tunables::Get(DT_RPL) >= 5) DebugPrintf("Shelf Journal Data: %s\n", data->Text());
    // Text accumulates over successive messages in arrival order until the owner of the connection
    // clears it.
    r->shelfData.Append(*data);
}
