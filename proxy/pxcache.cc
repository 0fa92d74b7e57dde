// The cache decision for a delivered revision: served from the cache,
// asked of the server ("dm-FaultFile"), or held back while another
// connection process fetches the same revision.
#include "proxy/pxcache.h"

#include <unistd.h>

#include <cstring>
#include <vector>

#include "db/dbschema.h"
#include "dm/dmdepotmaps.h"
#include "dm/dmkeywords.h"
#include "dm/msgdmcontent.h"
#include "lbr/gitobjectstore.h"
#include "lbr/lbrkeyed.h"
#include "proxy/msgproxy.h"
#include "proxy/px.h"
#include "proxy/pxclient.h"
#include "proxy/pxservice.h"
#include "schema/dmrrows.h"
#include "schema/vocabnumbers.h"
#include "support/debug.h"
#include "support/digest.h"
#include "support/strops.h"
#include "support/tunables.h"
#include "sys/zlstream.h"

namespace {

bool Plain(const StrPtr &p) { return !p.IsEmpty() && p[0] != '/' && DmPlainDepotPath(p); }

int ServerDebug() { return Tunables::Get(DT_SERVER); }

int64_t FaultMegabytes(int64_t size) { return (size > 0 ? size / 1048576 : 0) + 1; }

// Track thresholds of the cache counters, by track level -1 to 5.
constexpr int64_t Never = 1000000000;
constexpr int64_t Thresholds[10][7] = {
    {Never, 1, 1, 100, 1000, 10000, 10000},
    {Never, 1, 1, 10, 100, 1000, 10000},
    {Never, 1, 1, 1, 1, 1, 1},
    {Never, 1, 1, 100, 1000, 10000, 10000},
    {Never, 1, 1, 1000, 10000, 100000, 100000},
    {Never, 1, 1, 100000000, 100000000, 100000000, 100000000},
    {Never, 1, 1, 100, 1000, 10000, 10000},
    {Never, 1, 1, 100000000, 100000000, 100000000, 100000000},
    {Never, 1, 1, 100, 1000, 10000, 10000},
    {Never, 1, 1, 100000000, 100000000, 100000000, 100000000},
};

bool Reaches(int level, int counter, int64_t value) {
    if (level < 1) return false;
    if (level > 5) level = 5;
    return value >= Thresholds[counter][level + 1];
}

void CopyExcept(StrDict *from, StrDict *to, const char *skip1, const char *skip2) {
    StrRef n, v;
    for (int i = 0; from->GetVar(i, n, v); ++i)
        if (n != skip1 && (!skip2 || n != skip2)) to->SetVar(n, v);
}

}   // namespace

StrBuf PxCachePath(const StrPtr &lbrFile, const StrPtr *depotName, Error *e) {
    StrRef file(lbrFile.Length() > 2 ? StrRef(lbrFile) : StrRef("corrupt-revision"));
    StrBuf path;
    if (depotName) {
        if (!Plain(*depotName)) {
            e->Set(MsgDmContent::BadArchivePath) << *depotName;
            return path;
        }
        path << *depotName << StrRef(file.Text() + 1, file.Length() - 1);
    } else {
        path.Set(StrRef(file.Text() + 2, file.Length() - 2));
    }
    if (!Plain(path) || memchr(path.Text(), '\0', path.Length())) {
        e->Set(MsgDmContent::BadArchivePath) << lbrFile;
        path.Clear();
    }
    return path;
}

StrBuf PxObjectsDir(const StrPtr *depotName, Error *e) {
    StrBuf dir;
    if (!depotName) return dir;
    if (!Plain(*depotName)) {
        e->Set(MsgDmContent::BadArchivePath) << *depotName;
        return dir;
    }
    dir << *depotName << "/objects";
    return dir;
}

StrBuf PxObjectPath(const StrPtr *depotName, const StrPtr &hexId, Error *e) {
    StrBuf path;
    if (hexId.Length() != 40 || !GitPaths::IsHex(hexId.Text(), 40)) {
        e->Set(MsgDmContent::BadArchivePath) << hexId;
        return path;
    }
    if (!depotName) return StrBuf(hexId);
    StrBuf dir = PxObjectsDir(depotName, e);
    if (e->Test()) return path;
    return GitPaths::Loose(dir, hexId);
}

LbrStatus &PxClient::Status() {
    // One handle for the connection: the table is opened once, and every
    // operation takes and gives up its own lock.
    if (!statusTable) statusTable = std::make_unique<LbrStatus>(1);
    return *statusTable;
}

bool PxClient::ClientFailed() { return !context || Px::Ended(context); }

const StrPtr *PxClient::MessageHandle() {
    StrPtr *h = GetVar("handle");
    static const StrRef proxy("proxy");
    return h ? h : &proxy;
}

int PxClient::SendFromCache(Lbr *lbr, const char *openFunc, const char *writeFunc, const char *closeFunc,
                            const StrPtr &digest, bool decompress, int64_t *sent, Error *e) {
    Px *px = context;
    MD5 md5;
    Gzip gzip;
    std::vector<char> inflated(decompress ? (size_t)Tunables::Get(TN_FILESYS_BUFSIZE) : 0);
    StrBuf handle(*MessageHandle());
    if (openFunc) {
        px->SetVar("handle", handle);
        px->InvokeOne(openFunc);
    }
    Error me;
    px->monitor.StartFile(lbr->Name(), &me);
    std::vector<char> piece((size_t)Lbr::BufferSize());
    int64_t readBytes = 0, digested = 0;
    while (!ClientFailed()) {
        int n = lbr->Read(piece.data(), (int)piece.size(), e);
        if (e->Test() || n <= 0) break;
        readBytes += n;
        if (decompress) {
            gzip.is = piece.data();
            gzip.ie = piece.data() + n;
            while (gzip.is < gzip.ie && !e->Test()) {
                gzip.os = inflated.data();
                gzip.oe = inflated.data() + inflated.size();
                int moved = gzip.Uncompress(e);
                md5.Update(inflated.data(), (int)(gzip.os - inflated.data()));
                digested += gzip.os - inflated.data();
                if (!moved) break;
            }
        } else {
            md5.Update(piece.data(), n);
            digested += n;
        }
        px->SetVar("data", StrRef(piece.data(), n));
        px->SetVar("handle", handle);
        px->InvokeOne(writeFunc);
        UpdateMonitor();
    }
    *sent = decompress ? digested : readBytes;
    if (!digest.IsEmpty() && !e->Test()) {
        StrBuf got;
        md5.Final(got);
        if (got != digest) {
            e->Set(MsgProxy::CacheDigestMismatch)
                << lbr->Name() << lbr->Rev() << StrNum(readBytes) << StrNum(digested) << digest << got;
        }
    }
    px->monitor.EndFile(&me);
    if (closeFunc) {
        if (!ClientFailed() && !e->Test()) px->SetVar("commit", "");
        px->SetVar("handle", handle);
        px->InvokeOne(closeFunc);
    }
    return !e->Test();
}

int PxClient::PrintFromCache(bool trans, Lbr *lbr, int64_t *sent, bool textKind, Error *e) {
    Px *px = context;
    PxTextOutput out(Lbr::BufferSize());
    out.SetNoTranslate(trans);
    out.SetUtf8(textKind);
    Error me;
    px->monitor.StartFile(lbr->Name(), &me);
    std::vector<char> piece((size_t)Lbr::BufferSize());
    // The client is what the text goes to: a client gone ends the print.
    while (!ClientFailed()) {
        int n = lbr->Read(piece.data(), (int)piece.size(), e);
        if (e->Test() || n <= 0) break;
        out.Write(px, piece.data(), n);
        *sent += n;
        UpdateMonitor();
    }
    if (!e->Test()) out.Flush(px);
    px->monitor.EndFile(&me);
    if (e->Test()) e->Set(MsgProxy::CheckoutFailed) << lbr->Name();
    return !e->Test();
}

int PxClient::FaultDecision(StrDict *v, bool isDeferred, Error *e) {
    Px *px = context;
    PxService *svc = px->service;
    if (ClientFailed()) return 0;
    StrBuf handle;
    if (StrPtr *h = v->GetVar("handle")) handle.Set(*h);

    std::unique_ptr<Lbr> lbr;
    LbrStatusEntry row;
    StrBuf why, cachePath, digest;
    int expectedTime = 0;
    bool decompress = false;
    int fileType = 0;
    int64_t revSize = -1;
    Error oe;
    StrPtr *depotName = v->GetVar("depotName");

    if (StrPtr *lbrFile = v->GetVar("lbrFile")) {
        StrPtr *t = v->GetVar("lbrType");
        StrPtr *r = v->GetVar("lbrRev");
        StrPtr *rt = v->GetVar("revtime");
        int atype = t ? t->Atoi() : 0;
        fileType = atype;
        expectedTime = rt ? rt->Atoi() : 0;
        row.file.Set(*lbrFile);
        row.rev.Set(r ? *r : StrRef(""));
        row.type = atype;
        if (atype & 0x30) {
            why.Set("old proxy keyed file");
        } else {
            cachePath = PxCachePath(*lbrFile, depotName, &oe);
            if (!oe.Test()) lbr = Lbr::Create(atype & 0xf, *lbrFile, cachePath, row.rev, &oe);
        }
    } else if (StrPtr *revRec = v->GetVar("revRec")) {
        DmrRev rev;
        if (!revLayout || !revLayout->ImportFields(&rev, *revRec, &oe) || oe.Test()) {
            why.Set("bad Rev record");
        } else {
            expectedTime = rev.REmodtime;
            fileType = rev.REtype;
            decompress = rev.REtype & 0x400000;
            revSize = rev.REsize;
            if (DmvDigest::IsSet(rev.REdigest)) DmvDigest::FmtHex(rev.REdigest, digest);
            row.file.Set(rev.REafile);
            row.rev.Set(rev.REarev);
            row.type = rev.REatype;
            row.action = rev.REaction;
            memcpy(row.digest, rev.REdigest, sizeof(row.digest));
            row.size = rev.REsize;
            row.change = rev.REchange;
            row.date = rev.REdate;
            row.modTime = rev.REmodtime;
            cachePath = PxCachePath(rev.REafile, depotName, &oe);
            if (!oe.Test()) lbr = Lbr::Create(rev.REatype & 0xf, rev.REafile, cachePath, rev.REarev, &oe);
            if (lbr && CaseInsensitive()) lbr->SetFoldCase(1);
            if (lbr && (rev.REtype & 0x30)) {
                auto *words =
                    new PxKeywords(rev.REtype & 0x20, &rev, nullptr, v->GetVar("Author"), v->GetVar("tzoffset"), 0);
                lbr.reset(new LbrKeyed(lbr.release(), words));
            }
        }
    } else {
        why.Set("missing Rev record");
    }

    int64_t sent = 0;
    bool opened = false;
    if (why.IsEmpty() && (!lbr || oe.Test())) why.Set("no archive object");
    if (why.IsEmpty()) {
        lbr->Open(0, &oe);
        if (oe.Test()) {
            why.Set("lbr open fail");
            if (ServerDebug() >= 3) px->LogError(&oe);
        } else {
            opened = true;
        }
    }
    if (why.IsEmpty() && !svc->noTimeCheck) {
        int cacheTime = lbr->ModTime(&oe);
        if (cacheTime != expectedTime && (expectedTime != 0 || digest.IsEmpty())) {
            if (ServerDebug() >= 4)
                DebugPrintf("timestamp difference proxy %ld vs. rev %ld\n", (long)cacheTime, (long)expectedTime);
            why.Set("timestamp difference");
        }
    }
    StrPtr *output = v->GetVar("output");
    if (why.IsEmpty() && output && !digest.IsEmpty()) {
        lbr->Close(&oe);
        opened = false;
        StrBuf have;
        Lbr::Digest(lbr.get(), &have, nullptr, nullptr, &oe);
        if (oe.Test() || have != digest) {
            if (ServerDebug() >= 4)
                DebugPrintf("printfile digest mismatch proxy %s vs. rev %s\n", have.Text(), digest.Text());
            why.Set("printfile digest difference");
            oe.Clear();
        } else {
            lbr->Open(0, &oe);
            opened = !oe.Test();
            if (!opened) why.Set("lbr open fail");
        }
    }
    if (why.IsEmpty() && !px->proxyLoad) {
        Error se;
        if (StrPtr *p = v->GetVar("path")) {
            if (ServerDebug() >= 1) DebugPrintf("proxy sending file... %s\n", p->Text());
            px->SetVar("path", *p);
        }
        for (const char *name : {"type", "perms", "time"})
            if (StrPtr *x = v->GetVar(name)) px->SetVar(name, *x);
        if (v->GetVar("noclobber")) px->SetVar("noclobber", "");
        if (!output) {
            SendFromCache(lbr.get(), "client-OpenFile", "client-WriteFile", "client-CloseFile", digest, decompress,
                          &sent, &se);
        } else if (*output == "client-OutputBinary") {
            SendFromCache(lbr.get(), nullptr, "client-OutputBinary", "client-OutputBinary", digest, false, &sent, &se);
        } else {
            int kind = fileType & 0x10d0000;
            PrintFromCache(v->GetVar("trans") != nullptr, lbr.get(), &sent,
                           kind == 0x80000 || kind == 0x1040000 || kind == 0x1080000, &se);
        }
        cachedFiles++;
        cachedBytes += sent;
        if (se.Test()) {
            // Traced and cleared here: the fault that follows brings the
            // server's copy to the client and into the cache.
            if (ServerDebug() >= 2) px->LogError(&se);
            why.Set("send error");
        }
    }
    if (why.IsEmpty()) {
        if (opened) lbr->Close(&oe);
        if (v->GetVar("path") && px->proxyVerbose && !px->proxyLoad) {
            Error info;
            info.Set(MsgProxy::DeliveredFromProxy) << *v->GetVar("path");
            px->SendError(&info);
        }
        return 1;
    }

    // Fault.
    if (ServerDebug() >= 2 && lbr) {
        Error line;
        StrBuf text;
        text << "fault file " << why << " " << row.file << " " << row.rev << " (" << StrNum(fileType) << ") sz "
             << StrNum(sent) << " vs " << StrNum(revSize);
        line.Set(MsgProxy::LogLine) << text;
        px->LogError(&line);
    }
    if (lbr && opened) {
        Error ce;
        lbr->Close(&ce);
    }
    lbr.reset();
    if (ClientFailed() || isDeferred) return 0;

    bool priv = svc->noCacheWrite || svc->noFaultCoordination;
    int maxPub = Tunables::Get(TN_NET_MAXFAULTPUB);
    if (maxPub != 0 && faultMegabytes > maxPub) priv = true;
    if (!priv) {
        LbrStatus &status = Status();
        Error ce;
        if (!status.Do(LS_ACTIVE, row, &ce) || ce.Test()) {
            if (ce.Test()) *e = ce;
            auto entry = std::make_unique<PxDeferredFault>();
            entry->row = row;
            entry->cachePath.Set(cachePath);
            CopyExcept(v, &entry->vars, "", nullptr);
            if (ServerDebug() >= 2) DebugPrintf("making deferred %s\n", cachePath.Text());
            if (!handle.IsEmpty()) {
                pendingAckEntry = entry.get();
                pendingAckHandle.Set(handle);
            }
            deferred.push_back(std::move(entry));
            return 0;
        }
        // Another process may have filled the cache and given up its
        // claim between the look into the cache and this claim.
        if (FaultDecision(v, true, e)) {
            Error re;
            status.Do(LS_DONE, row, &re);
            return 1;
        }
    }
    StartFault(v, row, priv, false);
    if (!handle.IsEmpty() && v->GetVar("confirm")) pendingAckHandle.Set(handle);
    return 0;
}

void PxClient::StartFault(StrDict *v, const LbrStatusEntry &row, bool priv, bool takeover) {
    CopyExcept(v, this, "func", "data");
    Error xe;
    if (context->GetXfer(&xe)) {
        if (Tunables::Get(DT_SERVER) >= 1)
            DebugPrintf(takeover ? "xmaster in dead check!\n" : "xmaster in normal fault!\n");
        SetVar("3rd-xfer", "px-xfer3");
    }
    InvokeOne("dm-FaultFile");
    int64_t mb = FaultMegabytes(row.size);
    faults++;
    faultedFiles++;
    faultMegabytes += mb;
    faultedBytes += row.size > 0 ? row.size : 0;
    if (takeover) takeovers++;
    StrBuf key(row.file);
    key << "#" << row.rev;
    faultSizes[std::string(key.Text())] += mb;
    if (ServerDebug() >= 2)
        DebugPrintf("%s %sfault of %s (%lld bytes), now own %d faults totalling %lld MB\n",
                    takeover ? "Took over" : "Initiated", priv ? "(private) " : "", row.file.Text(),
                    (long long)row.size, faults, (long long)faultMegabytes);
}

void PxClient::FaultDone(const StrPtr &file, const StrPtr &rev) {
    StrBuf key(file);
    key << "#" << rev;
    int64_t mb = 1;
    auto it = faultSizes.find(std::string(key.Text()));
    if (it != faultSizes.end()) {
        // The same revision may be faulted again before the first closes
        // (private faults): each close takes one fault's share.
        mb = it->second;
        faultSizes.erase(it);
    }
    if (faults > 0) faults--;
    faultMegabytes = faults ? faultMegabytes - mb : 0;
    if (faultMegabytes < 0) faultMegabytes = 0;
    if (ServerDebug() >= 2)
        DebugPrintf("Completed fault of %s, now own %d faults totalling %lld MB\n", file.Text(), faults,
                    (long long)faultMegabytes);
}

bool PxClient::DeliverDeferred(PxDeferredFault *entry, Error *e) {
    if (!FaultDecision(&entry->vars, true, e)) return false;
    if (ServerDebug() >= 2) DebugPrintf("delayed delivery! %s\n", entry->cachePath.Text());
    if (entry->hasAck && entry->ack.GetVar("confirm")) {
        if (ServerDebug() >= 2) DebugPrintf("delayed ack %s\n", entry->cachePath.Text());
        Px *px = context;
        StrRef n, v;
        for (int i = 0; entry->ack.GetVar(i, n, v); ++i)
            if (n != "handle" && n != "func") px->SetVar(n, v);
        px->SetVar("handle", "proxy");
        px->InvokeOne("client-Ack");
    }
    return true;
}

int PxClient::CoordinateFault(Error *e) {
    if (deferred.empty()) return 0;
    for (size_t i = 0; i < deferred.size() && !ClientFailed();) {
        PxDeferredFault *entry = deferred[i].get();
        if (ServerDebug() >= 2) DebugPrintf("delayed check %s\n", entry->row.file.Text());
        bool done = DeliverDeferred(entry, e);
        if (!done && entry->deadOwner) {
            LbrStatus &status = Status();
            Error ce;
            if (!status.Do(LS_ACTIVE, entry->row, &ce) || ce.Test()) {
                if (ServerDebug() >= 2) DebugPrintf("new faulter %s\n", entry->row.file.Text());
                entry->deadOwner = false;
            } else {
                StartFault(&entry->vars, entry->row, false, true);
                // The server acknowledges a fault it answers itself.
                done = true;
            }
        }
        if (!done) {
            ++i;
            continue;
        }
        if (entry == pendingAckEntry) {
            pendingAckEntry = nullptr;
            pendingAckHandle.Clear();
        }
        deferred.erase(deferred.begin() + (long)i);
    }
    int self = 0, other = 0;
    LbrStatus &status = Status();
    for (auto &entry : deferred) {
        if (ClientFailed()) break;
        if (entry->deadOwner) continue;
        if (ServerDebug() >= 2) DebugPrintf("dead check %s\n", entry->row.file.Text());
        Error ce;
        switch (status.Owner(entry->row, &ce)) {
        case 1: self++; break;
        case 2: other++; break;
        default:
            other++;
            entry->deadOwner = true;
            break;
        }
    }
    status.Unlock();
    if (ServerDebug() >= 2)
        DebugPrintf("delay check dropped %d, count %d, self %d, other %d\n", ClientFailed() ? 1 : 0,
                    (int)deferred.size(), self, other);
    return self > 0 ? self : -other;
}

bool PxClient::StatsDue(int level) {
    const int64_t values[] = {faults,       faultMegabytes & 0xffffffff,
                              takeovers,    flushes,
                              cachedFiles,  cachedBytes,
                              faultedFiles, faultedBytes,
                              passedFiles,  passedBytes};
    for (int i = 0; i < 10; ++i)
        if (Reaches(level, i, values[i])) return true;
    return false;
}

void PxClient::LogCacheStats(StrBuf &out) {
    out << "--- proxy faults " << StrNum(faults) << " MB " << StrNum(faultMegabytes) << " other " << StrNum(takeovers)
        << " flushes " << StrNum(flushes) << " cached " << StrNum(cachedFiles) << "\n";
    StrBuf svr, cache;
    StrOps::FmtSize(svr, faultedBytes + passedBytes, 1024);
    StrOps::FmtSize(cache, cachedBytes, 1024);
    out << "--- proxytotals files/size svr+cache " << StrNum(faultedFiles + passedFiles) << "+" << StrNum(cachedFiles)
        << "/" << svr << "+" << cache << "\n";
}
