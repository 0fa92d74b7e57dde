// The archive cache of the proxy: where a revision lies in it, the
// deliveries held back while another connection process fetches the same
// revision, and the handle of one file being written into it.
//
// Connection processes share only the cache directory and pdb.lbr: a row
// there is the claim of the process fetching one archive revision, so that
// each revision is asked of the server once.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "lbr/lbr.h"
#include "lbr/lbrstatus.h"
#include "proxy/pxtextoutput.h"
#include "support/handlers.h"
#include "support/strbuf.h"
#include "support/strdict.h"

// The cache path of an archive file, relative to the cache root: the
// depot directory name and the file without its first character, or the
// file without its two leading characters; "corrupt-revision" stands for a
// name too short to have any. Only what stays a depot archive path under
// the cache root is given; anything else is refused in e: a control
// character, an absolute name, a "." or ".." part, a depot name that is
// not one plain name or that names the proxy's own tables ("pdb."), or a
// revision that is not one plain file name. An archive kind the cache does
// not keep (purged, script-kept, raw graph packs) gives an empty path.
StrBuf PxCachePath(const StrPtr &lbrFile, const StrPtr &lbrRev, int lbrType, const StrPtr *depotName, Error *e);
// The same checks of an archive path given whole (cache-on-submit; false
// without an error for a kind not kept), and of a directory alone (a
// graph repository's).
bool PxArchivePathOk(const StrPtr &path, const StrPtr &lbrRev, int lbrType, Error *e);
bool PxCacheDirOk(const StrPtr &path, Error *e);
// The objects directory of a graph depot.
StrBuf PxObjectsDir(const StrPtr *depotName, Error *e);

// A fault this connection asked the server for: only its answer may fill
// the cache, and only at the path built here from the delivery.
struct PxAskedFault {
    LbrStatusEntry row;   // graph objects: objects directory, blob id, file type
    StrBuf cachePath;
    bool graph = false;
    // The cache's copy could not be opened once this connection held the
    // claim: the fill makes the file without looking for it again.
    bool unopened = false;
    int64_t held = 0;   // the bytes counted for it (PxClient::HeldBytes)
};

// A delivery waiting for another process's fault of the same revision.
struct PxDeferredFault {
    LbrStatusEntry row;
    StrBufDict vars;   // every variable of the delivery
    StrBufDict ack;    // the server's acknowledgement held for it
    bool hasAck = false;
    bool deadOwner = false;
    bool graph = false;
    StrBuf cachePath;
    int64_t held = 0;   // the bytes counted for it (PxClient::HeldBytes)
};

// A cached revision read through once to be checked before any of it is
// sent: the pieces as read. A revision of at most HeldPieces pieces (64 MiB
// at the default "lbr.bufsize") is sent from here; a larger one is read
// again to be sent.
struct PxCachedCopy {
    static constexpr int64_t HeldPieces = 16384;
    static int64_t HoldLimit();
    // What the client connection may queue unread (Rpc::SetSendBacklog),
    // and the pieces read between two passes of it to the client.
    static constexpr size_t SendBacklog = 16 << 20;
    static constexpr size_t PumpPieces = 64;
    StrBuf bytes;
    std::vector<int> pieces;   // the length of each read
    bool held = true;
    int64_t readBytes = 0;
    int64_t digested = 0;   // content bytes (inflated when the cache keeps them compressed)
};

// The cache file of one fill, worked on by the connection's writer thread
// only (PxFillBatch); the connection reads it only after that work is done.
struct PxFillFile {
    std::unique_ptr<Lbr> archive;
    bool failed = false;   // nothing of this fill is checked in
};

// One file of a fault answer being relayed while it is written into the
// cache. Deleting it without check-in leaves the cache file as it was.
class ProxyFile : public LastChance {
public:
    enum Kind { FILE = 0, PRINT_TEXT = 1, PRINT_BINARY = 2 };
    ~ProxyFile() override = default;

    std::shared_ptr<PxFillFile> fill;
    StrBuf fillName;   // the cache file's name, as a delivery's look finds it
    int kind = FILE;
    PxTextOutput lines;
    LbrStatusEntry row;
    bool owned = false;
};

class Rpc;
// The server connection's handlers of a fault's answer.
void PxOpenFile(Rpc *rpc, Error *e);
void PxWriteFile(Rpc *rpc, Error *e);
void PxCloseFile(Rpc *rpc, Error *e);
void PxXfer3(Rpc *rpc, Error *e);
