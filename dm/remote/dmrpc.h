// DmRpc: the data-manager side of one RPC connection, the base of the
// server's request handler and of the connections that receive archive
// files from another server. It holds the connection's named handles (open
// archive uploads, batches), the archive file being received from another
// server, the journal text of a shelf being received, and the state of
// cache-on-submit.
//
// Cache-on-submit: a server relaying a submit to another server (a
// forwarding replica) passes each file message on unchanged and, on the
// side, writes the submitted revision into its own archive so it can serve
// it later. Every message is forwarded first; a failure of the cache never
// touches the relayed submit, it only marks the cached file, which is then
// never checked in.
#pragma once

#include <cstdint>
#include <memory>

#include "rpc/rpc.h"
#include "support/error.h"
#include "support/handlers.h"
#include "support/strbuf.h"

class Lbr;
class LbrFlushBatch;
class MD5;
class ViewMap;

// Observer of cache-on-submit (the proxy's; the server installs none).
class DmRpcMonitor {
public:
    virtual ~DmRpcMonitor() = default;
    virtual void FileOpened(const StrPtr &archive) = 0;
    virtual void DataWritten() = 0;
    virtual void FileFinished() = 0;
};

// A cached revision being written under a handle name. Destroying it
// abandons an unfinished archive write.
class ProxySubmitFile : public LastChance {
public:
    explicit ProxySubmitFile(Lbr *archive) : lbr(archive) {}
    ~ProxySubmitFile() override;
    Lbr *Archive() const { return lbr; }

private:
    Lbr *lbr;
};

class DmRpc : public Rpc {
public:
    // At most this many handle names on one connection.
    static constexpr int MaxHandles = 10;

    // cacheOnSubmit: 1 for request handlers, replica connections and the
    // reload service, 0 for the push and fetch services.
    DmRpc(RpcService *service, int cacheOnSubmit);
    ~DmRpc() override;

    int DebugPrefixIndex() override { return 13; }

    Handlers &Handles() { return *handles; }
    // Installs a handle under a name the peer chose: a new name past the
    // tenth fails with the fatal "%handle%: too many handles!" and the
    // handle stays the caller's.
    bool InstallHandle(const StrPtr &name, LastChance *handle, Error *e);

    int CacheOnSubmit() const { return cacheOnSubmit; }
    void SetCacheOnSubmit(int on) { cacheOnSubmit = on; }
    // Received archives may be cached here (the name the frame uses).
    int ArchiveOpen() const { return cacheOnSubmit; }
    void SetArchiveOpen(int on) { cacheOnSubmit = on; }
    int CaseFolding() const { return foldCase; }
    void SetCaseFolding(int on) { foldCase = on; }

    // The connection relayed file messages go to; not owned.
    Rpc *PairedRpc() const { return pairedRpc; }
    void SetPairedRpc(Rpc *r) { pairedRpc = r; }
    // The archive map of the handler's DmServices (borrowed) and the
    // "server.depot.root" that cached files are placed under.
    void SetArchiveMap(ViewMap *m) { archiveMap = m; }
    void SetDepotRoot(const StrPtr &root) { depotRoot.Set(root); }
    void SetMonitor(DmRpcMonitor *m) { monitor = m; }

    // The archive file being received: the receiver's open step gives the
    // object (taken over; opened here for writing) and, when the sender
    // announced a digest, the digest expected (32 hex digits). A failed
    // open is kept as the receive error.
    void StartReceive(Lbr *archive, const StrPtr *expectedDigest);
    Lbr *ReceivingLbr() const { return recvLbr; }
    // When set, received archives are checked into this batch (whose
    // owner flushes it before anything names them) instead of each
    // durably at once.
    void SetCheckinBatch(LbrFlushBatch *b) { checkinBatch = b; }
    Error &ReceiveError() { return recvError; }
    int ReceivedCount() const { return recvSaved; }
    const StrBuf &ShelfData() const { return shelfData; }
    void ClearShelfData() { shelfData.Clear(); }
    // Empties it and frees its buffer.
    void DropShelfData() { shelfData.Reset(); }

    int CacheOpens() const { return cacheOpens; }
    int CacheForsakes() const { return cacheForsakes; }

    // The cache-on-submit table ("lbr-WriteFile", "dm-LbrOpen",
    // "dm-SubmitFile", "lbr-ForsakeFile").
    static const RpcFuncTable CacheTable[];

    // Handlers (the connection must be a DmRpc).
    friend void cacheLbrOpen(Rpc *rpc, Error *e);
    friend void cacheWriteFile(Rpc *rpc, Error *e);
    friend void cacheSubmitFile(Rpc *rpc, Error *e);
    friend void cacheForsakeFile(Rpc *rpc, Error *e);
    friend void receiveArchiveChunk(Rpc *rpc, Error *e);
    friend void receiveArchiveSave(Rpc *rpc, Error *e);
    friend void rplShelfXfer(Rpc *rpc, Error *e);

private:
    void Forward();
    void DropReceive();

    int cacheOnSubmit;
    int foldCase = 0;
    Rpc *pairedRpc = nullptr;
    std::unique_ptr<Handlers> handles;
    ViewMap *archiveMap = nullptr;
    DmRpcMonitor *monitor = nullptr;
    StrBuf depotRoot;
    Lbr *recvLbr = nullptr;
    LbrFlushBatch *checkinBatch = nullptr;
    Error recvError;
    int recvSaved = 0;
    MD5 *recvDigest = nullptr;
    StrBuf recvExpected;
    StrBuf shelfData;
    int cacheOpens = 0;
    int cacheForsakes = 0;
};

// The one check of a name a peer sent that a cached file's path is built
// from (an archive name, a repo, an object's name): refused, with
// MsgDmContent::BadArchivePath, when it is empty or absolute or holds a "."
// or ".." component, so that whatever is written stays under the cache's
// root.
bool DmCacheNameOk(const StrPtr &name, Error *e);

void cacheLbrOpen(Rpc *rpc, Error *e);
void cacheWriteFile(Rpc *rpc, Error *e);
void cacheSubmitFile(Rpc *rpc, Error *e);
void cacheForsakeFile(Rpc *rpc, Error *e);
// "dmr-FileFetch": one chunk of the archive being received.
void receiveArchiveChunk(Rpc *rpc, Error *e);
// "dmr-FileSave": the end of it; with "commit" it is checked in.
void receiveArchiveSave(Rpc *rpc, Error *e);
// "rpl-ShelfXfer": journal text of a shelved change.
void rplShelfXfer(Rpc *rpc, Error *e);
