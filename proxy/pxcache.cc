// The cache decision for a delivered revision: served from the cache,
// asked of the server ("dm-FaultFile"), or held back while another
// connection process fetches the same revision.
#include "proxy/pxcache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "db/dbschema.h"
#include "dm/dmdepotmaps.h"
#include "dm/dmkeywords.h"
#include "dm/graph/graphtreewalk.h"
#include "dm/msgdmcontent.h"
#include "lbr/gitgraph.h"
#include "lbr/gitobjectstore.h"
#include "lbr/lbr.h"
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
#include "sys/filesys.h"
#include "sys/zlstream.h"

namespace {

bool Plain(const StrPtr &p) { return !p.IsEmpty() && p[0] != '/' && DmPlainDepotPath(p); }

int ServerDebug() { return Tunables::Get(DT_SERVER); }

bool HasControl(const StrPtr &s) {
    for (int i = 0; i < s.Length(); ++i)
        if ((unsigned char)s[i] < 0x20 || s[i] == 0x7f) return true;
    return false;
}

// A depot's directory in the cache: one plain name, not the proxy's own.
bool DepotNameOk(const StrPtr &d) {
    return Plain(d) && !memchr(d.Text(), '/', d.Length()) && !HasControl(d) && !d.StartsWith("pdb.", 4);
}

// The archive kinds the cache keeps: RCS, full and compressed copies and
// their temporary-object forms. The others (purged, script, raw graph
// packs, table-kept) are never written here.
bool CachedKind(int lbrType) {
    switch (lbrType & 0xf) {
    case 0:
    case 1:
    case 3:
    case 4:
    case 6:
    case 7: return true;
    default: return false;
    }
}

// The revision names a file of its own for the copy kinds: one plain name.
bool RevisionOk(const StrPtr &path, const StrPtr &rev, int lbrType, Error *e) {
    // A kind the cache does not keep is no error: the file is only relayed.
    if (!CachedKind(lbrType)) return false;
    if (Lbr::PlainRevision(rev)) return true;
    StrBuf named(path);
    named << "#" << rev;
    e->Set(MsgDmContent::BadArchivePath) << named;
    return false;
}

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

bool PxCacheDirOk(const StrPtr &path, Error *e) {
    // The first part names the depot directory: never one of the proxy's
    // own tables beside it.
    if (!Plain(path) || HasControl(path) || path.StartsWith("pdb.", 4)) {
        e->Set(MsgDmContent::BadArchivePath) << path;
        return false;
    }
    return true;
}

bool PxArchivePathOk(const StrPtr &path, const StrPtr &lbrRev, int lbrType, Error *e) {
    return PxCacheDirOk(path, e) && RevisionOk(path, lbrRev, lbrType, e);
}

StrBuf PxCachePath(const StrPtr &lbrFile, const StrPtr &lbrRev, int lbrType, const StrPtr *depotName, Error *e) {
    StrRef file(lbrFile.Length() > 2 ? StrRef(lbrFile) : StrRef("corrupt-revision"));
    StrBuf path;
    if (depotName) {
        if (!DepotNameOk(*depotName)) {
            e->Set(MsgDmContent::BadArchivePath) << *depotName;
            return path;
        }
        path << *depotName << StrRef(file.Text() + 1, file.Length() - 1);
    } else {
        path.Set(StrRef(file.Text() + 2, file.Length() - 2));
    }
    if (HasControl(lbrFile)) e->Set(MsgDmContent::BadArchivePath) << lbrFile;
    if (e->Test() || !PxArchivePathOk(path, lbrRev, lbrType, e)) path.Clear();
    return path;
}

StrBuf PxObjectsDir(const StrPtr *depotName, Error *e) {
    StrBuf dir;
    if (!depotName) return dir;
    if (!DepotNameOk(*depotName)) {
        e->Set(MsgDmContent::BadArchivePath) << *depotName;
        return dir;
    }
    dir << *depotName << "/objects";
    return dir;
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

namespace {

// Feeds one piece read from the cache to the digest of the revision's
// content, inflating it first when the cache keeps it compressed; the
// content bytes it held.
int64_t DigestPiece(MD5 &md5, Gzip *gzip, std::vector<char> &inflated, const char *piece, int n, Error *e) {
    if (!gzip) {
        md5.Update(piece, n);
        return n;
    }
    int64_t digested = 0;
    gzip->is = piece;
    gzip->ie = piece + n;
    while (gzip->is < gzip->ie && !e->Test()) {
        gzip->os = inflated.data();
        gzip->oe = inflated.data() + inflated.size();
        int moved = gzip->Uncompress(e);
        md5.Update(inflated.data(), (int)(gzip->os - inflated.data()));
        digested += gzip->os - inflated.data();
        if (!moved) break;
    }
    return digested;
}

// The cached copy is read in runs of pieces: each read of the archive costs
// a check that its mapping is whole, and the digest is fed the run at once.
// What is held is still sent in pieces of "lbr.bufsize".
int ReadRun() { return (int)std::min<int64_t>((int64_t)Lbr::BufferSize() * PxCachedCopy::PumpPieces, 1 << 20); }

}   // namespace

int64_t PxCachedCopy::HoldLimit() { return std::min<int64_t>(HeldPieces * Lbr::BufferSize(), 1 << 30); }

namespace {

// The digest of a cached copy as it is read. Past its first 128 KiB it is
// made on a thread of its own, each run as soon as it is read, so that
// reading and digesting a large copy overlap: the check of a sync's first
// file is what its client waits for. The bytes of a run stay where they
// are until Drain.
class CopyDigest {
public:
    // client: passed what it queued while this waits for the digest.
    CopyDigest(bool decompress, Px *client)
        : inflated(decompress ? (size_t)Tunables::Get(TN_FILESYS_BUFSIZE) : 0),
          gzip(decompress ? &zip : nullptr),
          pump(client) {}
    ~CopyDigest() { Stop(); }

    void Add(const char *data, int n, int64_t readSoFar) {
        if (!worker.joinable() && !noThread && readSoFar > ThreadAfter) try {
                worker = std::thread([this] { Work(); });
            } catch (const std::system_error &) {
                noThread = true;   // digested here as it is read
            }
        if (!worker.joinable()) {
            digested += DigestPiece(md5, gzip, inflated, data, n, &err);
            return;
        }
        {
            std::lock_guard<std::mutex> l(lock);
            runs.push_back({data, n});
        }
        wake.notify_one();
    }
    // Every run added is digested: their bytes may move or go.
    void Drain() {
        std::unique_lock<std::mutex> l(lock);
        while (!done.wait_for(l, std::chrono::microseconds(200), [&] { return taken == runs.size() && !busy; })) {
            if (!pump) continue;
            l.unlock();
            pump->PumpSends();
            l.lock();
        }
    }
    // The digest of all added and the content bytes it held; e set when a
    // compressed copy could not be inflated.
    int64_t Finish(StrBuf &got, Error *e) {
        Drain();
        Stop();
        if (err.Test() && !e->Test()) *e = err;
        md5.Final(got);
        return digested;
    }

private:
    static constexpr int64_t ThreadAfter = 1 << 17;
    struct Run {
        const char *data;
        int n;
    };

    void Work() {
        std::unique_lock<std::mutex> l(lock);
        for (;;) {
            wake.wait(l, [&] { return stopping || taken < runs.size(); });
            if (taken == runs.size()) return;
            Run r = runs[taken++];
            busy = true;
            l.unlock();
            digested += DigestPiece(md5, gzip, inflated, r.data, r.n, &err);
            l.lock();
            busy = false;
            if (taken == runs.size()) done.notify_all();
        }
    }
    void Stop() {
        if (!worker.joinable()) return;
        {
            std::lock_guard<std::mutex> l(lock);
            stopping = true;
        }
        wake.notify_one();
        worker.join();
    }

    MD5 md5;
    Gzip zip;
    std::vector<char> inflated;
    Gzip *gzip;
    Px *pump;
    Error err;
    int64_t digested = 0;
    std::mutex lock;
    std::condition_variable wake, done;
    std::vector<Run> runs;
    size_t taken = 0;
    bool busy = false, stopping = false, noThread = false;
    std::thread worker;
};

}   // namespace

bool PxClient::ReadCached(Lbr *lbr, const StrPtr &digest, bool decompress, PxCachedCopy *copy, Error *e) {
    CopyDigest md5(decompress, context);
    const int pieceSize = Lbr::BufferSize();
    const int64_t holdLimit = PxCachedCopy::HoldLimit();
    const int run = ReadRun();
    std::vector<char> unheld;
    // A graph object's reader checks its content against its id itself.
    for (;;) {
        int want = run;
        if (copy->held) {
            const int64_t room = holdLimit - copy->bytes.Length();
            if (room < pieceSize) {
                md5.Drain();
                copy->held = false;
                copy->bytes.Reset();
                copy->pieces.clear();
            } else {
                want = (int)std::min<int64_t>(run, room);
            }
        }
        if (!copy->held && unheld.empty()) unheld.resize((size_t)run);
        const int had = copy->bytes.Length();
        if (copy->held) {
            // Within what was kept for the revision nothing held moves; past
            // it the buffer grows, and the runs in it are digested first.
            const int room = (copy->bytes.BufSize() - had - 1) / pieceSize * pieceSize;
            if (room > 0) want = std::min(want, room);
            else md5.Drain();
        }
        char *into = copy->held ? copy->bytes.Alloc(want) : unheld.data();
        int n = lbr->Read(into, want, e);
        if (copy->held) copy->bytes.SetLength(had + (n > 0 ? n : 0));
        if (e->Test() || n <= 0) break;
        if (copy->held)
            for (int at = 0; at < n; at += pieceSize) copy->pieces.push_back(std::min(pieceSize, n - at));
        copy->readBytes += n;
        md5.Add(into, n, copy->readBytes);
        if (!copy->held) md5.Drain();
        // The file sent before this one goes on to the client meanwhile.
        if (context && copy->readBytes / run != (copy->readBytes - n) / run) context->PumpSends();
    }
    StrBuf got;
    copy->digested = md5.Finish(got, e);
    if (!e->Test() && !digest.IsEmpty()) {
        if (got != digest)
            e->Set(MsgProxy::CacheDigestMismatch)
                << lbr->Name() << lbr->Rev() << StrNum(copy->readBytes) << StrNum(copy->digested) << digest << got;
    }
    if (e->Test() || !copy->held) {
        Error ce;
        lbr->Close(&ce);
        if (!e->Test()) lbr->Open(0, e);
    }
    return !e->Test();
}

namespace {

// The pieces of a cached revision as they are sent: from the copy read to
// check it, or read from the archive now.
class CachedPieces {
public:
    CachedPieces(Lbr *l, const PxCachedCopy *c) : lbr(l), copy(c), piece(c ? 0 : (size_t)Lbr::BufferSize()) {}
    // False at the end, or with e set when the archive could not be read.
    bool Next(const char **data, int *n, Error *e) {
        if (copy) {
            if (next >= copy->pieces.size()) return false;
            *data = copy->bytes.Text() + at;
            *n = copy->pieces[next++];
            at += (size_t)*n;
            return true;
        }
        *n = lbr->Read(piece.data(), (int)piece.size(), e);
        *data = piece.data();
        return !e->Test() && *n > 0;
    }

private:
    Lbr *lbr;
    const PxCachedCopy *copy;
    std::vector<char> piece;
    size_t next = 0, at = 0;
};

}   // namespace

int PxClient::SendFromCache(Lbr *lbr, const PxCachedCopy *copy, const char *openFunc, const char *writeFunc,
                            const char *closeFunc, const StrPtr &digest, bool decompress, int64_t *sent, Error *e) {
    Px *px = context;
    MD5 md5;
    Gzip gzip;
    std::vector<char> inflated(decompress && !copy ? (size_t)Tunables::Get(TN_FILESYS_BUFSIZE) : 0);
    StrBuf handle(*MessageHandle());
    if (openFunc) {
        px->SetVar("handle", handle);
        px->InvokeOne(openFunc);
    }
    Error me;
    px->monitor.StartFile(lbr->Name(), &me);
    CachedPieces pieces(lbr, copy);
    int64_t readBytes = 0, digested = 0;
    const char *data;
    int n;
    while (!ClientFailed() && pieces.Next(&data, &n, e)) {
        if (!copy) {
            readBytes += n;
            digested += DigestPiece(md5, decompress ? &gzip : nullptr, inflated, data, n, e);
        }
        px->SetVar("data", StrRef(data, n));
        px->SetVar("handle", handle);
        px->InvokeOne(writeFunc);
        UpdateMonitor();
    }
    if (copy) {
        readBytes = copy->readBytes;
        digested = copy->digested;
    }
    *sent = decompress ? digested : readBytes;
    // A copy read again to be sent was checked before its first piece went;
    // one changed since then still closes without "commit", and the client
    // discards it.
    if (!copy && !digest.IsEmpty() && !e->Test()) {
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

int PxClient::PrintFromCache(bool trans, Lbr *lbr, const PxCachedCopy *copy, int64_t *sent, bool textKind, Error *e) {
    Px *px = context;
    PxTextOutput out(Lbr::BufferSize());
    out.SetNoTranslate(trans);
    out.SetUtf8(textKind);
    Error me;
    px->monitor.StartFile(lbr->Name(), &me);
    CachedPieces pieces(lbr, copy);
    const char *data;
    int n;
    // The client is what the text goes to: a client gone ends the print.
    while (!ClientFailed() && pieces.Next(&data, &n, e)) {
        out.Write(px, data, n);
        *sent += n;
        UpdateMonitor();
    }
    if (!e->Test()) out.Flush(px);
    px->monitor.EndFile(&me);
    if (e->Test()) e->Set(MsgProxy::CheckoutFailed) << lbr->Name();
    return !e->Test();
}

namespace {

// One delivery as the cache sees it: the revision its variables name, and
// why (empty while the cache may still serve it) it has to be faulted.
struct CacheLook {
    std::unique_ptr<Lbr> lbr;
    LbrStatusEntry row;
    StrBuf why, cachePath, digest;
    int expectedTime = 0;
    bool decompress = false, graph = false, opened = false, openFailed = false;
    int fileType = 0;
    int64_t revSize = -1, sent = 0;
    Error oe;
};

void LookArchive(StrDict *v, const StrPtr &lbrFile, const StrPtr *depotName, CacheLook *k) {
    StrPtr *t = v->GetVar("lbrType");
    StrPtr *r = v->GetVar("lbrRev");
    StrPtr *rt = v->GetVar("revtime");
    int atype = t ? t->Atoi() : 0;
    k->fileType = atype;
    k->expectedTime = rt ? rt->Atoi() : 0;
    k->row.file.Set(lbrFile);
    k->row.rev.Set(r ? *r : StrRef(""));
    k->row.type = atype;
    if (atype & 0x30) {
        k->why.Set("old proxy keyed file");
    } else {
        k->cachePath = PxCachePath(lbrFile, k->row.rev, atype, depotName, &k->oe);
        if (!k->cachePath.IsEmpty()) k->lbr = Lbr::Create(atype & 0xf, lbrFile, k->cachePath, k->row.rev, &k->oe);
    }
}

void LookRev(PxClient *pc, StrDict *v, const StrPtr &revRec, const StrPtr *depotName, CacheLook *k) {
    DmrRev rev;
    if (!pc->revLayout || !pc->revLayout->ImportFields(&rev, revRec, &k->oe) || k->oe.Test()) {
        k->why.Set("bad Rev record");
        return;
    }
    k->expectedTime = rev.REmodtime;
    k->fileType = rev.REtype;
    k->decompress = rev.REtype & 0x400000;
    k->revSize = rev.REsize;
    if (DmvDigest::IsSet(rev.REdigest)) DmvDigest::FmtHex(rev.REdigest, k->digest);
    LbrStatusEntry &row = k->row;
    row.file.Set(rev.REafile);
    row.rev.Set(rev.REarev);
    row.type = rev.REatype;
    row.action = rev.REaction;
    memcpy(row.digest, rev.REdigest, sizeof(row.digest));
    row.size = rev.REsize;
    row.change = rev.REchange;
    row.date = rev.REdate;
    row.modTime = rev.REmodtime;
    k->cachePath = PxCachePath(rev.REafile, rev.REarev, rev.REatype, depotName, &k->oe);
    if (!k->cachePath.IsEmpty()) k->lbr = Lbr::Create(rev.REatype & 0xf, rev.REafile, k->cachePath, rev.REarev, &k->oe);
    if (k->lbr && pc->CaseInsensitive()) k->lbr->SetFoldCase(1);
    if (k->lbr && (rev.REtype & 0x30)) {
        auto *words = new PxKeywords(rev.REtype & 0x20, &rev, nullptr, v->GetVar("Author"), v->GetVar("tzoffset"), 0);
        k->lbr.reset(new LbrKeyed(k->lbr.release(), words));
    }
}

// A graph object is cached by its blob id under its depot's objects
// directory; its reader checks the content against the id.
void LookGraphRev(const StrPtr &revGRec, const StrPtr *depotName, CacheLook *k) {
    DmpGraphRev rev;
    if (GraphRevLayout().Unpack(&rev, revGRec, &k->oe) < 0 || k->oe.Test()) {
        k->why.Set("bad Rev record");
        return;
    }
    k->graph = true;
    GraphSha id;
    id.Set(rev.REbsha);
    StrBuf hex;
    id.Fmt(hex);
    k->fileType = rev.REtype;
    k->revSize = rev.REsize;
    StrBuf dir = PxObjectsDir(depotName, &k->oe);
    LbrStatusEntry &row = k->row;
    row.file.Set(dir);
    row.rev.Set(hex);
    row.type = rev.REtype;
    row.action = rev.REaction;
    row.size = rev.REsize;
    row.change = rev.REchange;
    row.date = rev.REdate;
    row.modTime = rev.REmodtime;
    if (!k->oe.Test() && !dir.IsEmpty()) {
        k->cachePath = GitPaths::Loose(dir, hex);
        k->lbr = std::make_unique<LbrGraphLoose>(dir, hex, &k->oe);
    }
}

void LookDelivery(PxClient *pc, StrDict *v, CacheLook *k) {
    StrPtr *depotName = v->GetVar("depotName");
    if (StrPtr *lbrFile = v->GetVar("lbrFile")) LookArchive(v, *lbrFile, depotName, k);
    else if (StrPtr *revRec = v->GetVar("revRec")) LookRev(pc, v, *revRec, depotName, k);
    else if (StrPtr *revGRec = v->GetVar("revGRec")) LookGraphRev(*revGRec, depotName, k);
    else k->why.Set("missing Rev record");
}

// Whether the revision's copy in the cache has one name only: the cache
// does not fold case, or folding changes nothing of the copy's name (an
// archive of a name as given, not folded, may sit beside a folded one).
bool OneName(PxClient *pc, Lbr *lbr) {
    if (!pc->CaseInsensitive()) return true;
    StrBuf both(lbr->File());
    both << "\n" << lbr->Rev();
    std::unique_ptr<FileSys> f = FileSys::Create(FST_BINARY);
    f->Set(both);
    f->FoldPathCase();
    return *f->Path() == both;
}

// The cache's copy opened for the look. absent: tell whether a copy that
// cannot be opened is not there at all (a fault that follows need not look
// for it again). statFirst: the look again under a new claim, where the copy
// is mostly not there: a stat finds that without the open, when the archive
// has no other name it could sit under (see OneName; a graph object may
// be in a pack).
void OpenCached(PxClient *pc, Px *px, CacheLook *k, bool absent, bool statFirst) {
    if (k->why.IsEmpty() && (!k->lbr || k->oe.Test())) {
        k->why.Set("no archive object");
        if (k->oe.CheckId(MsgDmContent::BadArchivePath)) {
            // The delivery still goes (faulted); the cache keeps nothing of it.
            Error logged(k->oe);
            px->LogError(&logged);
            Error warn;
            warn.Set(MsgProxy::CacheNotUpdated) << k->row.file;
            px->SendError(&warn);
        }
        k->cachePath.Clear();
    }
    if (!k->why.IsEmpty()) return;
    // Filled by this connection and not yet in its place.
    if (pc->FillWaiting(k->lbr->FileName())) pc->FlushFills();
    // Only a copy not there lets the fill skip its own look: any other
    // failure (descriptors, permissions, damage) may hide revisions the
    // archive holds, which writing it over would lose.
    auto notThere = [&] {
        struct stat sb;
        const char *name = k->lbr->FileName();
        return name && stat(name, &sb) < 0 && (errno == ENOENT || errno == ENOTDIR);
    };
    if (statFirst && !k->graph && OneName(pc, k->lbr.get()) && notThere()) {
        k->why.Set("lbr open fail");
        k->openFailed = true;
        return;
    }
    k->lbr->Open(0, &k->oe);
    if (k->oe.Test()) {
        k->why.Set("lbr open fail");
        k->openFailed = absent && notThere();
        if (ServerDebug() >= 3) px->LogError(&k->oe);
    } else {
        k->opened = true;
    }
}

void CheckCachedTime(Px *px, CacheLook *k) {
    if (!k->why.IsEmpty() || px->service->noTimeCheck || k->graph) return;
    int cacheTime = k->lbr->ModTime(&k->oe);
    if (cacheTime != k->expectedTime && (k->expectedTime != 0 || k->digest.IsEmpty())) {
        if (ServerDebug() >= 4)
            DebugPrintf("timestamp difference proxy %ld vs. rev %ld\n", (long)cacheTime, (long)k->expectedTime);
        k->why.Set("timestamp difference");
    }
}

// A cached copy that is not the revision is found before anything of it
// goes to the client (a print reads the file as stored); what is read to
// find that out is what is sent.
void CheckCachedDigest(PxClient *pc, Px *px, bool printing, bool checked, PxCachedCopy *copy, CacheLook *k) {
    if (checked && k->revSize > 0 && k->revSize < PxCachedCopy::HoldLimit())
        copy->bytes.Reserve((int)k->revSize + Lbr::BufferSize());
    if (!k->why.IsEmpty() || !checked) return;
    if (pc->ReadCached(k->lbr.get(), k->digest, k->decompress && !printing, copy, &k->oe)) return;
    k->opened = !k->oe.Test();
    if (ServerDebug() >= 4) px->LogError(&k->oe);
    k->why.Set(printing ? "printfile digest difference" : "digest difference");
    k->oe.Clear();
    // A loose object is never written over where one exists: the
    // damaged one goes, so that the fault's answer takes its place.
    if (k->graph) unlink(k->cachePath.Text());
}

void SendCached(PxClient *pc, Px *px, StrDict *v, const StrPtr *output, const PxCachedCopy *from, CacheLook *k) {
    Error se;
    if (StrPtr *p = v->GetVar("path")) {
        if (ServerDebug() >= 1) DebugPrintf("proxy sending file... %s\n", p->Text());
        px->SetVar("path", *p);
    }
    // A print's output is text or bytes, no file to make.
    if (!output) {
        for (const char *name : {"type", "perms", "time"})
            if (StrPtr *x = v->GetVar(name)) px->SetVar(name, *x);
        if (v->GetVar("noclobber")) px->SetVar("noclobber", "");
    }
    if (!output) {
        pc->SendFromCache(k->lbr.get(), from, "client-OpenFile", "client-WriteFile", "client-CloseFile", k->digest,
                          k->decompress, &k->sent, &se);
    } else if (*output == "client-OutputBinary") {
        pc->SendFromCache(k->lbr.get(), from, nullptr, "client-OutputBinary", "client-OutputBinary", k->digest, false,
                          &k->sent, &se);
    } else {
        int kind = k->fileType & 0x10d0000;
        pc->PrintFromCache(v->GetVar("trans") != nullptr, k->lbr.get(), from, &k->sent,
                           kind == 0x80000 || kind == 0x1040000 || kind == 0x1080000, &se);
    }
    pc->cachedFiles++;
    pc->cachedBytes += k->sent;
    if (se.Test()) {
        // Traced and cleared here: the fault that follows brings the
        // server's copy to the client and into the cache.
        if (ServerDebug() >= 2) px->LogError(&se);
        k->why.Set("send error");
    }
}

void Delivered(Px *px, StrDict *v, CacheLook *k) {
    if (k->opened) k->lbr->Close(&k->oe);
    if (v->GetVar("path") && px->proxyVerbose && !px->proxyLoad) {
        Error info;
        info.Set(MsgProxy::DeliveredFromProxy) << *v->GetVar("path");
        px->SendError(&info);
    }
}

void GiveUpCached(Px *px, CacheLook *k) {
    if (ServerDebug() >= 2 && k->lbr) {
        Error line;
        StrBuf text;
        text << "fault file " << k->why << " " << k->row.file << " " << k->row.rev << " (" << StrNum(k->fileType)
             << ") sz " << StrNum(k->sent) << " vs " << StrNum(k->revSize);
        line.Set(MsgProxy::LogLine) << text;
        px->LogError(&line);
    }
    if (k->lbr && k->opened) {
        Error ce;
        k->lbr->Close(&ce);
    }
    k->lbr.reset();
}

}   // namespace

int PxClient::FaultDecision(StrDict *v, bool isDeferred, Error *e, bool *unopened) {
    Px *px = context;
    if (ClientFailed()) return 0;
    StrBuf handle;
    if (StrPtr *h = v->GetVar("handle")) handle.Set(*h);

    CacheLook look;
    LookDelivery(this, v, &look);
    // The look again under a new claim tells the fault whether the copy is
    // there; a first look tells it for a fault no claim will follow.
    const bool underClaim = unopened != nullptr;
    OpenCached(this, px, &look, underClaim || (!isDeferred && PrivateFault(look.cachePath)), underClaim);
    CheckCachedTime(px, &look);
    StrPtr *output = v->GetVar("output");
    PxCachedCopy copy;
    const bool checked = !look.digest.IsEmpty() || look.graph;
    CheckCachedDigest(this, px, output != nullptr, checked, &copy, &look);
    if (look.why.IsEmpty() && !px->proxyLoad)
        SendCached(this, px, v, output, checked && copy.held ? &copy : nullptr, &look);
    if (look.why.IsEmpty()) {
        Delivered(px, v, &look);
        return 1;
    }

    if (unopened) *unopened = look.openFailed;
    GiveUpCached(px, &look);
    if (ClientFailed() || isDeferred) return 0;
    return ClaimFault(v, look.row, look.cachePath, look.graph, handle, look.openFailed, e);
}

bool PxClient::PrivateFault(const StrPtr &cachePath) const {
    PxService *svc = context->service;
    // A revision the cache does not take has nothing to coordinate.
    if (svc->noCacheWrite || svc->noFaultCoordination || cachePath.IsEmpty()) return true;
    int maxPub = Tunables::Get(TN_NET_MAXFAULTPUB);
    return maxPub != 0 && faultMegabytes > maxPub;
}

int PxClient::ClaimFault(StrDict *v, LbrStatusEntry &row, const StrPtr &cachePath, bool graph, const StrPtr &handle,
                         bool absent, Error *e) {
    const bool priv = PrivateFault(cachePath);
    // Without a claim the first look stands: a copy another process makes
    // meanwhile is written over with the same revision (an RCS archive's
    // check-in finds it and adds the revision to it).
    bool unopened = priv && absent;
    if (!priv) {
        LbrStatus &status = Status();
        Error ce;
        if (!status.Do(LS_ACTIVE, row, &ce) || ce.Test()) {
            if (ce.Test()) *e = ce;
            auto entry = std::make_unique<PxDeferredFault>();
            entry->row = row;
            entry->cachePath.Set(cachePath);
            entry->graph = graph;
            CopyExcept(v, &entry->vars, "", nullptr);
            entry->held = (int64_t)sizeof(PxDeferredFault) + entry->row.file.Length() + entry->row.rev.Length() +
                          entry->cachePath.Length();
            StrRef n, value;
            for (int i = 0; entry->vars.GetVar(i, n, value); i++) entry->held += n.Length() + value.Length() + 64;
            if (!Hold(entry->held)) return 0;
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
        if (FaultDecision(v, true, e, &unopened)) {
            Error re;
            status.Do(LS_DONE, row, &re);
            return 1;
        }
    }
    StartFault(v, row, cachePath, graph, priv, false, unopened);
    if (!handle.IsEmpty() && v->GetVar("confirm")) pendingAckHandle.Set(handle);
    return 0;
}

void PxClient::StartFault(StrDict *v, const LbrStatusEntry &row, const StrPtr &cachePath, bool graph, bool priv,
                          bool takeover, bool unopened) {
    const int64_t held = (int64_t)sizeof(PxAskedFault) + row.file.Length() + row.rev.Length() + cachePath.Length();
    if (!Hold(held)) return;
    CopyExcept(v, this, "func", "data");
    Error xe;
    if (context->GetXfer(&xe)) {
        if (Tunables::Get(DT_SERVER) >= 1)
            DebugPrintf(takeover ? "xmaster in dead check!\n" : "xmaster in normal fault!\n");
        SetVar("3rd-xfer", "px-xfer3");
    }
    InvokeOne("dm-FaultFile");
    PxAskedFault asked;
    asked.row = row;
    asked.cachePath.Set(cachePath);
    asked.graph = graph;
    asked.unopened = unopened;
    asked.held = held;
    askedFaults.push_back(std::move(asked));
    int64_t mb = FaultMegabytes(row.size);
    faults++;
    faultedFiles++;
    faultMegabytes += mb;
    faultedBytes += row.size > 0 ? row.size : 0;
    if (takeover) takeovers++;
    StrBuf key(row.file);
    key << "#" << row.rev;
    auto [size, added] = faultSizes.try_emplace(std::string(key.Text()), 0);
    size->second += mb;
    if (added) heldBytes += (int64_t)size->first.size() + 64;
    if (ServerDebug() >= 2)
        DebugPrintf("%s %sfault of %s (%lld bytes), now own %d faults totalling %lld MB\n",
                    takeover ? "Took over" : "Initiated", priv ? "(private) " : "", row.file.Text(),
                    (long long)row.size, faults, (long long)faultMegabytes);
}

int64_t PxClient::HeldBound() {
    static const int64_t bound = TestSwitchLowers(int64_t(64) << 20, "Q9_PROXY_HELD_BOUND");
    return bound;
}

bool PxClient::Hold(int64_t bytes) {
    if (heldBytes + bytes > 2 * HeldBound()) {
        Error why;
        why.Set(MsgProxy::ServerPastWindow) << StrNum(HeldBound() >> 10);
        if (context) context->LogError(&why);
        GetRecvError()->Set(MsgProxy::ServerPastWindow) << StrNum(HeldBound() >> 10);
        return false;
    }
    heldBytes += bytes;
    return true;
}

void PxClient::KeepAck(int64_t fseq, const StrPtr *rseq) {
    if (!acksKept && ServerDebug() >= 2)
        DebugPrintf("acknowledgements held: faults hold %lld bytes\n", (long long)heldBytes);
    acksKept = true;
    keptAckSeq += fseq;
    if (rseq) keptAckRseq.Set(*rseq);
}

bool PxClient::KeepAckFor(PxDeferredFault *entry) {
    int64_t bytes = 0;
    StrRef n, v;
    for (int i = 0; GetVar(i, n, v); ++i) bytes += n.Length() + v.Length() + 64;
    if (!Hold(bytes)) return false;
    for (int i = 0; GetVar(i, n, v); ++i) entry->ack.SetVar(n, v);
    entry->held += bytes;
    entry->hasAck = true;
    return true;
}

void PxClient::ReleaseAcks() {
    if (!acksKept || AcksWait()) return;
    SetVar("fseq", StrNum(keptAckSeq));
    if (!keptAckRseq.IsEmpty()) SetVar("rseq", keptAckRseq);
    InvokeOne("flush2");
    acksKept = false;
    keptAckSeq = 0;
    keptAckRseq.Clear();
    if (context) context->FlushServer();
}

bool PxClient::TakeAsked(const StrPtr &file, const StrPtr &rev, int type, bool graph, PxAskedFault *out) {
    for (auto it = askedFaults.begin(); it != askedFaults.end(); ++it) {
        if (it->graph != graph || it->row.rev != rev) continue;
        if (!graph && (it->row.file != file || it->row.type != type)) continue;
        *out = std::move(*it);
        heldBytes -= out->held;
        askedFaults.erase(it);
        return true;
    }
    return false;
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
        heldBytes -= (int64_t)it->first.size() + 64;
        faultSizes.erase(it);
    }
    if (faults > 0) faults--;
    faultMegabytes = faults ? faultMegabytes - mb : 0;
    if (faultMegabytes < 0) faultMegabytes = 0;
    if (!faults) {
        // The server may be waiting for a flush it sent while it still
        // owed files (the proxy read on then): the client answers it now.
        Px *px = context;
        if (px && px->dispatchState == PX_SERVER && px->Unacknowledged() > 0) {
            px->dispatchState = PX_FLUSHING;
            px->drainAcks = true;
        }
    }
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
    // Before waiting for others' claims this process gives up its own:
    // two processes that each wait for the other's fill would never end.
    FlushFills();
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
                StartFault(&entry->vars, entry->row, entry->cachePath, entry->graph, false, true);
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
        heldBytes -= entry->held;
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
