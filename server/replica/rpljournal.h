// The replica's half of the journal exchange: what a pull asks the master
// for, and what it does with each chunk the master sends back
// ("rpl-JournalXfer"): the chunk's digest, token and number are checked,
// chunks are gathered until one ends a transaction, then the transactions
// are replayed into this server's tables through the replica's hooks and
// the applied position is written to the state file.
#pragma once

#include <cstdint>

#include "db/journalpos.h"
#include "support/error.h"
#include "support/strbuf.h"

class Options;
class Rh;
class Rpc;

struct MsgRplPull {
    // clang-format off
    static constexpr ErrorId ChunkOutOfOrder = {ErrorOf(MsgGroup::Replica, 210, E_FAILED, EV_FAULT, 3),
        "Journal data arrived out of order: expected chunk %expected% of token %token%, got %received%."};
    static constexpr ErrorId Corrupted = {ErrorOf(MsgGroup::Replica, 211, E_FAILED, EV_CLIENT, 3),
        "%clientFile% corrupted during transfer %clientDigest% vs %serverDigest%"};
    static constexpr ErrorId AlreadyRunning = {ErrorOf(MsgGroup::Replica, 212, E_FAILED, EV_ADMIN, 1),
        "A %cmd% command is already running in this server."};
    static constexpr ErrorId NotReplica = {ErrorOf(MsgGroup::Replica, 213, E_FAILED, EV_ADMIN, 0),
        "Pull only allowed on replica servers."};
    static constexpr ErrorId CounterMismatch = {ErrorOf(MsgGroup::Replica, 215, E_WARN, EV_FAULT, 2),
        "Journal Counter Rotation Mismatch counter %counter% should be %journal%"};
    static constexpr ErrorId TransactionTooLarge = {ErrorOf(MsgGroup::Replica, 216, E_FAILED, EV_TOOBIG, 2),
        "Journal data from the master after %position% passes %limit% bytes before its transaction ends; none of it "
        "was applied."};
    static constexpr ErrorId PositionNotAsked = {ErrorOf(MsgGroup::Replica, 217, E_FAILED, EV_FAULT, 2),
        "Journal data from the master ends a transaction at %received%, which does not follow %position% where "
        "this server asked from; none of it was applied."};
    static constexpr ErrorId RotationNotAsked = {ErrorOf(MsgGroup::Replica, 218, E_FAILED, EV_FAULT, 2),
        "The master's journal rotation names journal %received%, which does not follow journal %journal% where "
        "this server asked from; the position stays."};
    static constexpr ErrorId PullUsage = {ErrorOf(MsgGroup::Replica, 214, E_FAILED, EV_USAGE, 0),
        "Usage: %'pull [ -u [ --min-size=n ] [ --max-size=n ] [ --trigger ] | -l [ -s | -j ] | -d -f file -r rev | "
        "-R [ file ] ] [ -J prefix -P filterpattern -T tableexcludelist ] [ -i <N> ] [ -b <N> ] [ --batch=n ] "
        "[ -L ]'%"};
    static constexpr ErrorId SizeNeedsU = {ErrorOf(MsgGroup::Replica, 300, E_FAILED, EV_USAGE, 0),
        "Pull --min-size, --max-size and --trigger are only supported with the -u option"};
    static constexpr ErrorId SizeNeedsBatch = {ErrorOf(MsgGroup::Replica, 301, E_FAILED, EV_USAGE, 0),
        "Pull needs --batch > 1 for --min-size, --max-size and --triger."};
    static constexpr ErrorId UseFetch = {ErrorOf(MsgGroup::Replica, 302, E_INFO, EV_NONE, 0),
        "The %'pull'% command is used with replica servers. To copy work from a remote server to this server, use "
        "%'fetch'% instead."};
    static constexpr ErrorId ClusterMember = {ErrorOf(MsgGroup::Replica, 303, E_FAILED, EV_NOTYET, 1),
        "Operation '%op%' is not supported for a cluster member."};
    static constexpr ErrorId SharedArchive = {ErrorOf(MsgGroup::Replica, 304, E_FAILED, EV_ADMIN, 0),
        "This command is not used with a replica server which uses lbr.replication=shared."};
    static constexpr ErrorId JournalState = {ErrorOf(MsgGroup::Replica, 305, E_INFO, EV_NONE, 3),
        "Current %server% journal state is:\tJournal %journal%,\tSequence %sequence%."};
    static constexpr ErrorId StateModified = {ErrorOf(MsgGroup::Replica, 306, E_INFO, EV_NONE, 1),
        "The statefile was last modified at:\t%lastModTime%."};
    static constexpr ErrorId ServerTime = {ErrorOf(MsgGroup::Replica, 307, E_INFO, EV_NONE, 2),
        "The replica server time is currently:\t%serverDate% %serverTimeZone%"};
    static constexpr ErrorId SharesArchives = {ErrorOf(MsgGroup::Replica, 308, E_FATAL, EV_ADMIN, 0),
        "Replica cannot run! This replica server appears to share archive storage with its master server. However, "
        "the replica was not configured with lbr.replication=shared. Sharing archive storage without setting "
        "lbr.replication=shared can result in lost or damaged data. Please reconfigure this replica or contact "
        "Varnholt Technical Support for assistance."};
    static constexpr ErrorId CheckpointScheduled = {ErrorOf(MsgGroup::Replica, 309, E_INFO, EV_NONE, 0),
        "The '%'pull'%' command will perform the checkpoint at the next rotation of the journal on the master."};
    static constexpr ErrorId CopyAppendFailed = {ErrorOf(MsgGroup::Replica, 310, E_FAILED, EV_FAULT, 1),
        "JournalCopy error: '%file%' append failed."};
    static constexpr ErrorId CopySizeMismatch = {ErrorOf(MsgGroup::Replica, 311, E_FAILED, EV_FAULT, 3),
        "JournalCopy: '%file%' size mismatch vs statejcopy %journal%/%sequence%."};
    // clang-format on
};

// The most text held whole from one peer's answer (a pull's transaction,
// a shelf's text): what a buffer holds less a margin. testSwitch names a
// variable of the server's environment (bytes) that lowers it for a
// test; it cannot raise it, and nothing a peer sends sets it.
int64_t HeldTextBound(const char *testSwitch);

// A master goes on from the position asked for, in that journal, and turns
// over only that journal, to the next: anything else would set this
// server's state where its tables (or its copy) are not.
bool MasterPositionFollows(const JournalPos &asked, const JournalPos &at, Error *e);
bool MasterRotationFollows(int asked, const StrPtr &counter, Error *e);

class JournalPuller {
public:
    // The most journal text held for one transaction (the master's chunks
    // up to its end). A real transaction is held whole, so this is all a
    // buffer can hold less a margin: every transaction that replicated
    // before still does (a submit of 5000 files is one of about 5 MB), and
    // past it the master is taken as sending without end.
    static constexpr int64_t TransactionBound = (int64_t(1) << 31) - (int64_t(64) << 20);

    // The test switch "Q9_PULL_TRANSACTION_BOUND" lowers it
    // (HeldTextBound), so the give-up can be shown without holding 2 GiB.
    explicit JournalPuller(Rh *handler);
    int64_t Bound() const { return bound; }
    // A new exchange from the applied position.
    void Begin(const JournalPos &from);
    // One message of the master.
    void Message(Rpc *from);
    // The first failure of the exchange (later messages changed nothing).
    const Error &Failure() const { return failure; }
    const JournalPos &Applied() const { return applied; }
    // The exchange was given up in the middle of the master's data: the
    // connection holds the rest of it and is not used again.
    bool Abandoned() const { return abandoned; }
    // The text that follows the applied position ("N/offset\n"), or null.
    void SetPositionOut(StrBuf *out) { positionOut = out; }

private:
    void Chunk(Rpc *from);
    void Rotated(Rpc *from);
    void Fail(Error &e);
    void TrackReport(int64_t started);

    Rh *rh;
    int64_t bound;
    JournalPos applied;
    int64_t token = 0;
    int sequence = 1;
    StrBuf pending;   // chunks since the last transaction end
    Error failure;
    bool abandoned = false;
    StrBuf *positionOut = nullptr;
    int64_t scanned = 0, scannedReported = 0;
};

// Copy mode: replays the local copy of the master's journal from the
// applied position up to the copy position ("jcopy"), and moves on to the
// next journal (with a requested checkpoint) once a copied journal is
// applied whole. Nonzero when it applied records or moved on.
int ReplayJournalCopy(Rh *rh, StrBuf *positionOut, Error *e);

class RhMasterConnection;

// One exchange of journal copy mode: the local copy cut back to the copy
// position first, then the master's data from there appended (flags bit 3:
// the master waits for new data). rotated: the copy moved to another
// journal.
void CopyJournal(Rh *rh, RhMasterConnection &master, int flags, bool &rotated, Error *e);

// The journal copy of one "rmt-Journal" exchange ("rpl-JournalCopy"
// messages): the master's bytes appended unchanged to the local journal of
// the same number, buffered up to "dbjournal.bufsize"; the copy position
// ("statejcopy") moves only once the bytes before it are on disk. After a
// failure the exchange's later messages change nothing.
class JournalCopier {
public:
    explicit JournalCopier(Rh *handler) : rh(handler) {}
    // A new exchange from the copy position.
    void Begin(const JournalPos &from);
    void Message(Rpc *from);
    const Error &Failure() const { return failure; }
    int Journal() const { return journal; }

private:
    bool Append(const StrPtr *large, bool sync, Error *e);

    Rh *rh;
    int journal = 0;
    int64_t offset = 0;   // of the copy position
    StrBuf buffer;
    Error failure;
};
// Cuts the local copy of a journal back to the copy position; a copy
// shorter than it fails.
void TruncateJournalCopy(Rh *rh, int journal, int64_t offset, Error *e);

// "admin checkpoint" on a replica: the request waits in the "CKP" state
// file for the next journal boundary the pull crosses.
void ScheduleCheckpoint(Rh *rh, int argc, const StrPtr *argv, Error *e);
// Reads and removes a waiting request into opts and prefix; false when
// there is none (or it could not be read: e says why).
bool TakeCheckpointRequest(Rh *rh, Options &opts, StrBuf &prefix, Error *e);
// The name of a local copy of the master's journal n.
StrBuf JournalCopyName(Rh *rh, int n);
