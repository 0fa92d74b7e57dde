// PxClient: a client connection's connection to the server (the target).
// What the server sends is relayed to the client unless the table of
// PxClient::Table handles it; the handlers steer the owning Px's dispatch
// state (which side the loop reads next).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "proxy/pxcache.h"
#include "proxy/pxfillbatch.h"
#include "rpc/rpc.h"
#include "support/error.h"
#include "support/protolevels.h"
#include "support/strbuf.h"

class DbSchema;
class Px;

class PxClient : public Rpc {
public:
    PxClient();
    ~PxClient() override;

    int DebugPrefixIndex() override { return 5; }

    // Links the connection to its client side: the client's transport
    // becomes the break callback of long waits for the server.
    void SetContext(Px *px);
    Px *Context() { return context; }
    RpcService &Service() { return service; }

    // Cache paths fold case ("lbr.proxy.case"; 2 follows the server).
    bool CaseInsensitive();

    // Faults started by this connection and not yet answered, and the
    // deliveries held back while another process fetches their revision.
    int FaultsInFlight() const { return faults; }
    // The server still has files of this connection's faults to send.
    bool OwesFiles() const { return faults > 0; }
    bool HasDeferred() const { return !deferred.empty(); }
    // The bytes the asked faults and held deliveries keep. At HeldBound
    // the client's acknowledgements wait here while the server owes files,
    // so its window closes and it answers the faults before it sends more
    // deliveries; past twice the bound the server is not keeping to its
    // window and the connection ends.
    static int64_t HeldBound();
    int64_t HeldBytes() const { return heldBytes; }
    bool AcksWait() const { return OwesFiles() && heldBytes >= HeldBound(); }
    // A client acknowledgement kept from the server, and its release (as
    // one, its sequence numbers summed) once the held bytes are below the
    // bound or the server owes nothing.
    void KeepAck(int64_t fseq, const StrPtr *rseq);
    void ReleaseAcks();
    // The server's acknowledgement (this message) of a held delivery, kept
    // with it and counted as it is; false past twice the bound.
    bool KeepAckFor(PxDeferredFault *entry);
    // Retries the held deliveries and takes over those whose fetching
    // process is gone: the held ones this process owns itself, else minus
    // those other processes own (or no one).
    int CoordinateFault(Error *e);
    // Serves one delivery from the cache (1), or faults or holds it back
    // (0); a held delivery's retry (isDeferred) never faults.
    int FaultDecision(StrDict *vars, bool isDeferred, Error *e) { return FaultDecision(vars, isDeferred, e, nullptr); }
    bool DeliverDeferred(PxDeferredFault *entry, Error *e);
    // The two ways of sending a cached revision: from the copy read to
    // check it when that holds it (nothing is read or digested again),
    // else from the open archive.
    int SendFromCache(Lbr *lbr, const PxCachedCopy *copy, const char *openFunc, const char *writeFunc,
                      const char *closeFunc, const StrPtr &digest, bool decompress, int64_t *sent, Error *e);
    int PrintFromCache(bool trans, Lbr *lbr, const PxCachedCopy *copy, int64_t *sent, bool textKind, Error *e);
    // Reads an open cached revision through once as it would be sent,
    // keeping what it read in copy when that fits: false with e set when
    // it is not the revision (its digest, or a graph object's id, differs)
    // or cannot be read. A revision too large to keep is opened again.
    bool ReadCached(Lbr *lbr, const StrPtr &digest, bool decompress, PxCachedCopy *copy, Error *e);
    // The fault of this connection a file of the server's answer belongs
    // to (a graph object by its blob id alone), taken off the list; false
    // for a file no fault asked for.
    bool TakeAsked(const StrPtr &file, const StrPtr &rev, int type, bool graph, PxAskedFault *out);
    // A fault's answer has been written (or given up): the counters, and
    // a client flush held for the last fault goes out.
    void FaultDone(const StrPtr &file, const StrPtr &rev);
    // A failure the server sent, seen by the connection: true when it is
    // the answer of one of this connection's faults, which then ends (its
    // held bytes and its count given back, its claim given up).
    // The server answers faults in the order asked, each answer whole: a
    // failure right after a file closed without "commit" is that file's,
    // and one with no file before it answers the oldest fault asked. One
    // while a fault's file is open, or with none asked, answers none: it
    // is only relayed.
    bool FaultAnsweredWithFailure();
    void ReleaseHeldFlush();
    bool StatsDue(int trackLevel);
    void LogCacheStats(StrBuf &out);
    bool ClientFailed();
    LbrStatus &Status();
    // The cache files this connection's faults fill are written behind the
    // relay, wait in one batch and are made durable together; their claims
    // are given up only then, so another process never finds a claim gone
    // and the file not there. FlushFills runs at the command's end, before
    // a revision of the batch is read back and before waiting for others'
    // claims; CollectFills after each fill takes what the writer reported
    // and gives up the claims it made durable (the batch flushes itself
    // when full).
    PxFillBatch &Fills();
    void FlushFills();
    void CollectFills();
    bool FillWaiting(const char *archive) const;
    // Traffic for the monitor row.
    void UpdateMonitor();

    // The table the proxy answers on the server connection.
    static const RpcFuncTable Table[];

    StrBuf pendingAckHandle;
    StrBuf heldFlushSeq;
    int nocase = 0;
    int serverLevel = LevelNone;
    int revLayoutNumber = 0;
    int faults = 0;
    // A fault's file closed without "commit": its failure follows.
    bool failureFollows = false;
    int64_t faultMegabytes = 0;
    int64_t takeovers = 0;
    int64_t cachedFiles = 0;
    int64_t cachedBytes = 0;
    int64_t faultedFiles = 0;
    int64_t faultedBytes = 0;
    int64_t passedFiles = 0;
    int64_t passedBytes = 0;
    std::vector<std::unique_ptr<PxDeferredFault>> deferred;
    // Faults asked of the server whose answer has not opened its file yet
    // (answered in the order asked, so the match is mostly the first).
    std::deque<PxAskedFault> askedFaults;
    PxDeferredFault *pendingAckEntry = nullptr;
    const DbSchema *revLayout = nullptr;
    const DbSchema *graphRevLayout = nullptr;
    int64_t flushes = 0;

private:
    // unopened, when given: whether the cache's copy could not be opened.
    int FaultDecision(StrDict *vars, bool isDeferred, Error *e, bool *unopened);
    // A delivery the cache could not serve: faulted (or held back while
    // another process fetches its revision).
    // absent: the look found no copy of the revision in the cache.
    int ClaimFault(StrDict *vars, LbrStatusEntry &row, const StrPtr &cachePath, bool graph, const StrPtr &handle,
                   bool absent, Error *e);
    // Whether a fault of a revision to this cache path goes without a
    // claim (as things stand now).
    bool PrivateFault(const StrPtr &cachePath) const;
    void StartFault(StrDict *vars, const LbrStatusEntry &row, const StrPtr &cachePath, bool graph, bool priv,
                    bool takeover, bool unopened = false);
    const StrPtr *MessageHandle();
    PxFillBatch::Reporter FillReporter();

    // The megabytes each outstanding fault added, by "file#rev".
    std::map<std::string, int64_t> faultSizes;
    int64_t heldBytes = 0;
    int64_t keptAckSeq = 0;
    StrBuf keptAckRseq;
    bool acksKept = false;
    // Counts what a new entry holds; false (the connection failed) past
    // twice the bound.
    bool Hold(int64_t bytes);

    std::unique_ptr<LbrStatus> statusTable;
    std::unique_ptr<PxFillBatch> fills;
    Px *context = nullptr;
    RpcService service;
};

// Messages of the network and RPC group mapped to the relay's line.
struct ErrorIdMap;
const ErrorIdMap *PxCommErrorMap();
