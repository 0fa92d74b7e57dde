// Shelves moved between servers. The rows of a shelf travel as journal
// text: read from the commit server into the environment's capture
// arrays, so that the shelf exists only in memory for the command that
// named it, or from the edge server that made it (the commit server's
// side of promotion and edge submit), whose archives are then asked for
// one by one on the same connection.
#pragma once

#include <vector>

#include "db/replay.h"
#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/strbuf.h"

class DbArray;
class Dm;
class Rh;

class PullShelfHook;

// The most shelf text held for one fetch, from the master or from the
// calling server: it is replayed whole, as a pull's transaction is, so
// this is what a buffer holds less a margin. "Q9_SHELF_TEXT_BOUND" in the
// server's environment (bytes) lowers it for a test; it cannot raise it,
// and nothing a peer sends sets it.
int64_t ShelfTextBound();

class ShelfFetcher {
public:
    explicit ShelfFetcher(Rh *handler) : rh(handler) {}
    ~ShelfFetcher();
    ShelfFetcher(const ShelfFetcher &) = delete;
    ShelfFetcher &operator=(const ShelfFetcher &) = delete;

    // Asks the commit server for the shelf of change (on behalf of client;
    // with time, the access counts as a view there) and replays the rows
    // into captures.
    void Fetch(const StrPtr &change, const StrPtr &client, int time, Error *e);
    // Asks the calling server ("rpl-SendShelf") for its shelf of change
    // and keeps the journal text it sends (ReceivedText); the handler's
    // archive transfers are this fetcher's until it goes.
    void FetchFromRequester(int change, Error *e);
    const StrBuf &ReceivedText() const { return received; }
    // With capture, every shelf table without a capture array gets one and
    // the text's rows of those tables go there instead of the tables; of
    // the rest only the stream spec rows of change are written, and trait
    // rows (numbered by the sender) not at all.
    // tables: the only tables whose rows are read (null: all).
    static void ReplayShelf(Dm *dm, const StrPtr &text, int capture, Error *e, StrDict *tables = nullptr,
                            int change = 0);
    // The fetched text replayed into captures of the tables named, the
    // shelved revisions whose archives must move collected by the hook
    // (none: the archives are shared).
    void ReplayFetched(Dm *dm, PullShelfHook *hook, StrDict &tables, Error *e);
    bool Remote() const { return remote; }
    // Adds this server's own shelf of change to the opened-file, resolve
    // and revision captures (made when there are none), so that it and
    // shelves fetched from elsewhere are read together from memory.
    void LoadLocalShelf(int change, Error *e);

    // Asks the calling server for one archive revision ("rmt-FileFetch");
    // only the revisions asked for may be written.
    void RequestFile(const DmrRev &rev, int keep);
    // Waits for the answers to everything sent.
    void WaitReply();
    // Ends the command unless the shelf came from the commit server.
    void Release(Error *e);
    void ClearTransferState();
    const Error *TransferError() const { return &transferError; }
    int TransferCount() const { return transferred; }
    int RequestedCount() const { return requestedTotal; }

    // The archive type a revision's content is asked for with: text kept
    // whole and compressed here is sent as it reads, compressed.
    static int RequestType(int atype);

    // The transfer callbacks of the caller ("rpl-ShelfOpen", "-Write",
    // "-Close"), on the handler this fetcher works for.
    void Open(const StrPtr &file, const StrPtr &rev, int type, Error *e);
    void Write(Error *e);
    void Close(Error *e);

private:
    // Local archive copies of the fetched revisions of change (captured
    // rows from index from on) whose content differs from the revision's
    // go, so that they are fetched again when read: the shelved files' own
    // copies only.
    void PurgeStaleCopies(int from, int change);
    void Fail(const Error &why);

    Rh *rh;
    bool remote = false;
    StrBuf received;
    // Archive revisions asked for and not yet opened.
    std::vector<DmrRev> requested;
    int requestedTotal = 0;
    int transferred = 0;
    Error transferError;
};

// Collects the shelved revisions a replay brings whose archives must be
// moved: not lazy copies, not deleted, purged or archived; only those of
// the change given (0: of any).
class PullShelfHook : public DbJnlHook {
public:
    explicit PullShelfHook(int change = 0) : only(change) {}
    int Put(int table, int op, int phase, void *row, Error *e) override;
    int Del(int table, int phase, int forced, void *row, Error *e) override;
    std::vector<DmrRev> &Revisions() { return revs; }

private:
    int only;
    std::vector<DmrRev> revs;
};
