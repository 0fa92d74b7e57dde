// Rh: the request handler, one per client connection. The accept step makes
// one per accepted connection and a worker runs its Run, which prepares the
// connection (its own settings copy, server locks, data manager, data-
// manager services) and dispatches the client's messages until the peer
// releases the connection or it breaks. Every command handler receives the
// Rh as its first argument (see server/frame/dispatch.h for how a handler is
// registered) and talks to the client through it:
//
//   - output: SendText, SendErrorText, SendErrorPause, ReportError,
//     ReportIfError, SetErrorVars (the form follows the client's protocol
//     level: old output functions up to level 53, "client-Message" at 0 and
//     from 54; at most 8 messages up to 75; "%'...'%" quoting kept above 76);
//   - callbacks: a command that asks the client to call back ("dm-" or
//     "server-" functions) sets a "func2" token with SetFunc2 and sends the
//     same number as "state", the text as "user" and the extra text as
//     "depotRec"; the callback's handler calls CheckFunc2 first. Tokens are
//     keyed by a per-connection secret (random bytes from the system) that
//     never leaves the process, so a client cannot forge one and a token of
//     one connection is refused on another;
//   - bookkeeping: BeginCommand at the start of a command, Release at its
//     end (sends "release"), IsTerminated between units of long work.
//
// Fields are public: the command handlers, the gate and the protocol
// handlers read and set them directly, as the rest of the server does.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "db/keepalive.h"
#include "dm/ident/dmright.h"
#include "dm/remote/dmrpc.h"
#include "server/frame/rhservicecheck.h"
#include "support/error.h"
#include "support/protolevels.h"
#include "support/strbuf.h"
#include "support/strdict.h"

class DbPipe;
class Dm;
class DmCaller;
class DmFileArgs;
class DmServices;
class LbrStatus;
struct LbrStatusEntry;
class MessageLocalizer;
class Options;
class ResourceUsage;
class RhEntityLockTracker;
class RhKeepAlive;
class RhMonitor;
class RhMasterConnection;
class RhService;
class ServerLocks;
class ServerSettings;
class ShelfFetcher;
class Lbr;
class LbrRcsKeptReads;
class Timer;
class Xfer;
class XferService;
class DbRecord;
struct DmrRev;
struct DmrWorking;
struct RhGrep;

class Rh : public DmRpc {
public:
    explicit Rh(RhService *service);
    ~Rh() override;

    // --- Virtual operations ------------------------------------------
    int DebugPrefixIndex() override { return 3; }
    // The address the client is told for this server, or false for none.
    virtual bool GetServerAddress(StrBuf &out);
    // Adds "Operation:", pid and date lines and writes the error to the
    // server's error log in full form.
    virtual void LogError(Error *e);
    // The archive transfer status table's counters, under the command, to
    // the error log of a server that tracks its commands.
    void LogStatusNotes(LbrStatus &status);
    virtual void LogInfo(Error *e);
    // Serves the connection until the peer releases it or it breaks.
    virtual void Run();
    virtual int IsBackground() { return isBackground; }

    // --- Connection set-up and teardown ------------------------------
    // False (after sending "release") when the server is stopping or
    // restarting.
    bool CheckServerRunning();
    void KeepWorstError(const Error *e);
    void EndMonitorRow();
    void LoadSettings(Error *e);
    // The handler's data manager (its journal open) and its data-manager
    // services over the settings.
    void OpenDataManager(ServerLocks *peek, Error *e);
    void LoadLanguage();
    // Which of the client's two levels a command compares: its api level
    // ("api", else "client") or its protocol level ("client").
    enum class LevelOf { Api, Protocol };
    // Rows go out tagged: the client asked for tagged output and, at the
    // level the command compares, reads the commands' tagged rows.
    bool TaggedRows(LevelOf level = LevelOf::Api) const {
        return taggedOutput && (level == LevelOf::Api ? apiLevel : clientLevel) >= ClientLevels::TaggedCommands;
    }
    int ActionTextLevel() const {
        return apiLevel >= ClientLevels::ArchiveActions ? 2 : apiLevel >= ClientLevels::MoveActions ? 1 : 0;
    }
    // File types go out in their full form, the modifiers by name
    // ("text+k", not "ktext"), to a client above 78 at the level the
    // command compares.
    bool FullFileTypes(LevelOf level) const {
        return (level == LevelOf::Api ? apiLevel : clientLevel) >= ClientLevels::FullFileTypes;
    }
    int HowTextLevel() const {
        return apiLevel >= ClientLevels::IntegPhrases ? 2 : apiLevel >= ClientLevels::MoveActions ? 1 : 0;
    }
    const StrPtr &PeerAddressText() const { return peerAddress; }
    const StrPtr &HostText() const { return host; }

    // --- Release and termination -------------------------------------
    // Ends the current command: post-command triggers, logger rows,
    // bookkeeping, server locks, journal durability, "release".
    void Release(Error *e);
    // True when the command must stop (terminated by an administrator,
    // the server restarted, or the client is gone).
    bool IsTerminated(int checkConnection = 0);
    void WaitForJournalPosition(const StrPtr &position, Error *e);
    // On a cluster master: waits until the journal written so far counts
    // as durable (server/replica/jnlack.cc); false when terminated.
    bool WaitJournalDurable(const StrPtr *command, Error *e);
    // Does WaitJournalDurable wait here (a cluster master)?
    bool WaitsForDurability() const;

    // --- Client output -----------------------------------------------
    void SendText(const StrPtr &text);
    void SendText(const char *text) { SendText(StrRef(text)); }
    void SendErrorText(Error *e);
    void SendErrorPause(Error *e);
    // Sends the error in the form of the client's level, logs it when it
    // must be logged, and clears it. Info messages are command output.
    void ReportError(Error *e);
    // For a failure: ReportError and true; otherwise false, e untouched.
    bool ReportIfError(Error *e);
    // Puts the error into the message being built (no invoke).
    void SetErrorVars(Error *e);
    void FormatLocalized(const ErrorId &id, StrBuf &out);
    void SetServerAddressVar();

    // --- Callback tokens ----------------------------------------------
    // number 0 means no "state" (and no "user") is sent with the request.
    void SetFunc2(const char *callback, int number = 0, const StrPtr *text = nullptr, const StrPtr *extra = nullptr);
    // Checks the received "func2" of a callback; fails when it is missing
    // (fatal), wrong, or a client-side failure has been reported.
    void CheckFunc2(const char *callback, Error *e);
    // The same for a token made with the values the callback echoes bound
    // in as "extra" (the handler rebuilds that text from what it received,
    // its "state" included; the token is made with number 0).
    void CheckFunc2(const char *callback, const StrPtr *bound, Error *e);

    // --- Command lifecycle --------------------------------------------
    // Nonzero when the command must not run.
    int BeginCommand(Error *e);
    // With monitoring on: the connection's monitor row, made on first use,
    // its termination clock restarted and writing switched on or off.
    void PrepareMonitorRow(bool enabled);
    void LogCommandStart(Error *e);
    void ResetUsage();
    // Network estimates of a delivery: files added, updated, deleted;
    // bytes added, updated.
    struct NetEstimates {
        int filesAdded = 0, filesUpdated = 0, filesDeleted = 0;
        int64_t bytesAdded = 0, bytesUpdated = 0;
    };
    void ReportComputeEnd(Error *e, const NetEstimates *estimates = nullptr);
    void ReportCompletion(Error *e);
    void EndCommand(Error *e);
    bool TrackExceeds(int level);
    void AppendTrackText(int level, StrBuf &out);

    // --- Predicates over the settings ---------------------------------
    bool UsesExternalAuth();
    bool UsesLdapAuth();
    bool Uses2faTriggers();
    bool UsesExternalOrLdapUser();
    bool SecurityAtLeast1();
    bool SecurityAtLeast2();
    bool SecurityAtLeast3();
    int ClientCharset();
    // True (with the blocking message set) when the client's application
    // is on the "rejectList".
    bool CheckRejectList(const StrPtr &program, const StrPtr *version, Error *e);

    // Ends a connection that is refused before it is served: what was sent
    // goes out, and what the client sent meanwhile is read and dropped (for
    // at most waitMs, up to maxBytes) so that closing does not reset the
    // connection under the client before it has read the answer.
    void CloseRefused(int waitMs, int64_t maxBytes = 1 << 20);

    // --- Forwarding (connections to the master, server/replica/rhforward.cc) ---
    // The connection of that kind (1: speaks for the client), made or kept.
    void ConnectToMaster(int kind, Error *e);
    // One request to the master with the caller's identity: args are the
    // positional arguments (empty names), extra variables go first.
    // Unless continueHere, the command ends once the master released it.
    // *failed: the master reported a failure, or the relay failed.
    void ForwardRequest(const StrBufDict *args, const char *func, const StrPtr *client, int continueHere, int *failed,
                        int state, Error *e, const StrBufDict *extra = nullptr);
    // One request to another server, on a connection of this call only
    // (the master connection and its address stay as they are); the
    // command goes on here, without waiting for the other's journal.
    void ForwardRequestTo(const StrPtr &address, const StrBufDict *args, const char *func, int *failed, Error *e);
    void CloseMasterConnections();
    // The level the master announced on the open forwarding connection
    // (0 without one).
    int MasterPeerLevel() const;
    // Shelves held by the commit server (server/replica/shelffetcher.cc). A shelf
    // promoted from elsewhere is read into memory for this command; with
    // touch the commit server counts the read as a view.
    void FetchPromotedShelf(int change, int touch, Error *e);
    // A promoted shelf of a workspace bound here that this server has no
    // files of is read from the commit server and kept here; true when it
    // had to be read.
    bool FetchShelfIfMissing(int change, int touch, Error *e);
    // Frees what a shelf fetch left in the capture arrays.
    void DropFetchedShelf();
    // With a shelf in memory: frees every capture and ends the master
    // connections.
    void DropCapturedShelf();
    // Shelves named by the revision limits of file arguments ("@=N"): on
    // an edge server those promoted elsewhere are read into memory for the
    // command; views of shelves are counted when due.
    void CaptureShelves(DmFileArgs &first, DmFileArgs *second, Error *e);
    // Tells the commit server a local shelf was viewed ("rmt-TouchShelf").
    void TouchRemoteShelf(int change, Error *e);

    // --- Case-insensitive file arguments (server/reports/rhcasevariants.cc) ---
    // On a server that minds case: the paths that reach every case of
    // argument (a depot path with no revision part): its directory's
    // variants looked up as directories (deleted ones too), each followed
    // by "/..." when its last name holds "...", else "/*". pattern gets the
    // argument lower-cased, the rows to keep. An argument not in depot
    // syntax is its own only path, with no pattern.
    void ExpandCaseVariants(const StrPtr &argument, StrBuf &pattern, std::vector<StrBuf> &paths, bool ignoreChangeView,
                            Error *e);

    // --- The service check and the command gate (server/frame/rhgate*.cc,
    // server/frame/rhservicecheck.cc) -----------------------------------------
    // Command kinds of the gate.
    enum GateKind { GATE_NO_CLIENT = 0, GATE_CLIENT = 1, GATE_AUTH = 2, GATE_RECHECK = 3, GATE_LISTS = 4 };
    // 0: run here; 1: forwarded or refused (the error says which), return.
    int CheckService(SvcFlags flags, Error *e);
    void ForwardCommand(Error *e);
    // A fresh caller context for the command with its workspace (full:
    // the user's identity too).
    void InitCaller(Error *e, int full);
    // Identity, authentication, limits and pre-command triggers; failure
    // is the error. reset: forget the user row of the new caller.
    void CheckAccess(int kind, int reset, Error *e);
    // The remote-call gate of the "rmt-" functions (server/replica/rmtgate.cc):
    // user is the request's "user" (null when it named none).
    bool CheckRemoteCaller(const StrPtr *user, Error *e);
    // Gate, then one protection bit (operators pass any bit with list
    // access, except in CheckSuper).
    bool CheckSuper(Error *e);
    bool CheckPerm(DmRight permission, int recheck, Error *e);
    bool CheckPerm(DmRight permission, Error *e) { return CheckPerm(permission, 0, e); }
    bool CheckSuperOrOperator(Error *e);
    // As CheckPerm, handing over the bundle it built (the caller deletes
    // *out whatever the result).
    bool MakePermContext(DmRight permission, DmFileArgs **out, Error *e);
    // True on failure.
    bool CheckRepoName(const StrPtr *name, StrBuf *repoName, StrBuf *canonical, StrBuf *depotName, const ErrorId *extra,
                       Error *e);

    // --- File delivery, archive access and librarian handles
    // (server/delivery/rhfile.cc, server/delivery/rhlbr*.cc) ----------
    // Access kinds of archive opens (the audit log's words).
    enum AccessKind {
        ACCESS_BRANCH = 1,
        ACCESS_ANNOTATE = 2,
        ACCESS_DIFF = 3,
        ACCESS_DIGEST = 4,
        ACCESS_DELIVER = 5,
        ACCESS_MERGE = 7,
        ACCESS_PRINT = 8,
        ACCESS_RECONCILE = 10,
        ACCESS_REVERT = 12,
        ACCESS_RESOLVE = 13,
        ACCESS_SUBMIT = 18,
        ACCESS_SYNC = 19,
        ACCESS_GREP = 21,
        ACCESS_UNSHELVE = 22,
        ACCESS_PUSH = 24,
        ACCESS_FETCH = 25,
        ACCESS_ZIP = 26,
        ACCESS_PACK_OBJECTS = 30,
    };
    // Keyword modes of OpenLbrFile: none, markers only, the revision's
    // values.
    enum KeywordMode { KEYWORDS_NONE = 0, KEYWORDS_EMPTY = 1, KEYWORDS_FULL = 2 };
    // Delivers one revision to the client's workspace ("client-OpenFile",
    // "client-WriteFile", "client-CloseFile", or a transfer token with the
    // transfer function when one is given). checkType: the type for the
    // overwrite check (0xffff none).
    // keywords: the values keywords expand to (taken over), else the
    // revision's own.
    void SendFile(int clobberOk, int forceWritable, const StrPtr &clientPath, const StrPtr &handle, DmrRev &rev,
                  int checkType, int access, Error *e, Lbr *graphWriter = nullptr, const char *xferFunc = nullptr,
                  StrDict *keywords = nullptr);
    void SendDeleteFile(int clobberOk, const StrPtr &clientPath, const StrPtr &handle, int type, Error *e);
    void SendConvertFile(const DmrWorking &from, const DmrWorking &to, Error *e);
    void SendFstatPartial();
    void SetFileType(int type, int a, int b);
    void SetPerms(int type, int force);
    void SetMergePerms(int type, int force);
    void SetModTime(const DmrRev &rev, const char *var = nullptr);
    void SetNoClobber(int type, int clobberOk);
    void SetFileSize(const DmrRev &rev);
    bool SetCharset(const DmrRev &rev);
    bool SetCharset(const DmrWorking &w);
    bool SetIndexedCharset(int index, int charset, int force);
    void EchoCharset();
    // A binary compressed revision travels compressed to clients that
    // expand it themselves (the row's types change).
    void SetDeliveryLbrType(DmrRev &rev);
    bool UseFaultFile(const DmrRev &rev);
    void SetFaultFile(const DmrRev &rev, Error *e);
    // The handler's transfer connection, made on first use; null when the
    // server has no transfer service or it cannot be reached.
    Xfer *GetXfer(Error *e);
    void AuditFile(const DmrRev &rev, int access, int viaProxy);
    void PutRecord(const char *var, const DbRecord &layout, const void *row);
    bool GetRecord(const StrPtr &packed, const DbRecord &layout, void *row, Error *e);
    void EchoClientVars();

    // The attribute command's work (server/submit/rhattributes.cc): sets or
    // clears attributes on the opened files or (with -f) the revisions of
    // each argument. state (from the dm-Attribute callback) packs the flags
    // and takes one name and value from "data2" and "data"; otherwise opts
    // gives them.
    void SetAttributes(int argc, StrPtr *argv, const int *state, const Options *opts, Error *e);
    void SendErrorVar(const char *var, Error *e);
    void SendMessageVar(const char *var, const ErrorId &id);
    void WaitWhilePaused(Error *e);

    // Archives for commands: opened for reading with the audit record,
    // the archive trigger and the wrappers the client and mode need; null
    // with the error set. A keyword dictionary given is taken over.
    Lbr *OpenLbrFile(const DmrRev &rev, int keywordMode, int access, Error *e, StrDict *keywords = nullptr,
                     int utf8 = 0);
    // A packed revision row in the current layout (the caller makes sure
    // it is one the server sent or bound into a callback token).
    Lbr *OpenLbrFromRecord(const StrPtr &packed, int keywordMode, int access, Error *e);
    Lbr *OpenGraphLbr(const DmrRev &rev, Error *e);
    void AttachArchiveTrigger(Lbr *lbr, const StrPtr &lbrFile, int lbrType, Error *e);
    // Opens an archive, fetching it from the master first on a replica
    // that lacks it; true when open.
    bool OpenLbrOrFetch(Lbr *lbr, int mode, int wait, const StrPtr *digest, int keywordBits, Error *e);
    // The data manager's way to a missing archive: one revision's archive
    // from the master, on a connection of its own (context: the handler).
    static int ArchiveFetchCallback(void *context, const DmrRev &rev, Error *e);
    // A graph object a replica lacks (repository depot path, 40 hex
    // digits), fetched as its pull would store it: the master's loose file
    // of it, else the repository's packs the pull has not brought yet;
    // true when it fetched any.
    bool FetchGraphObject(const StrPtr &repo, const StrPtr &hex, Error *e);
    static int GraphFetchCallback(void *context, const StrPtr &repo, const StrPtr &hex, Error *e);
    // Parallel archive transfers of one change (server/replica/rmtthreads.cc).
    // AddTransferRow schedules the revision's archive in status as a new
    // row tagged with the change (row: the row written); false with e set.
    bool AddTransferRow(const DmrRev &rev, const StrPtr &change, LbrStatusEntry &row, LbrStatus &status, Error *e);
    // Runs threads transfer threads of this server's "pull -u -t<target>
    // -c<change>" (with --batch=N above 1, else -i1) and returns when
    // they have all ended; the rows of the change they left are the
    // failures, reported and removed.
    void LaunchParallelPulls(int threads, int batch, const StrPtr &target, const StrPtr &change, LbrStatus &status,
                             Error *e);
    // Reports and removes the rows tagged with the change; their number.
    int ReapFailedTransfers(const StrPtr &change, LbrStatus &status, Error *e);
    // Streams an archive in Lbr::BufferSize chunks; the functions may be
    // null (open, close).
    void SendLbrFile(const StrPtr *handle, Lbr *lbr, const StrPtr *digest, int64_t size, int keywordBits,
                     const char *openFunc, const char *writeFunc, const char *closeFunc, Error *e);
    // Streams an archive as "client-OutputText" cut at line ends.
    void SendLbrText(const StrPtr *trans, Lbr *lbr, const StrPtr *digest, int keywordBits, int utf8, Error *e);
    void DiffLbrFiles(const StrPtr *trans, Lbr *a, Lbr *b, const StrPtr *digestA, const StrPtr *digestB,
                      int keywordBits, const StrPtr &flags, Error *e);
    void DigestLbrFile(Lbr *lbr, StrBuf &out, Error *e);
    void LbrFileSize(Lbr *lbr, StrBuf &out, Error *e);
    void LbrDigestSize(DmrRev &rev, int digest, int size, Error *e) { LbrDigestSize(rev, digest, size, nullptr, e); }
    // author: whom "$Author$" names when no change row says it yet.
    void LbrDigestSize(DmrRev &rev, int digest, int size, const StrPtr *author, Error *e);
    void GrepLbrFile(RhGrep &grep, Lbr *lbr, const StrPtr *digest, int keywordBits, const StrPtr &depotFile,
                     const StrPtr &rev, Error *e);

    // Uploads of submit and shelve ("depotRec" and "handle" of the
    // message), and the three-way merge streamed back to the client.
    void OpenTransferHandle(Error *e);
    void TransferHandleDigest(StrBuf &out);
    void CloseTransferHandle(Error *e);
    void MergeLbrFiles(const StrPtr &handle, Lbr *base, Lbr *theirs, Lbr *yours, const StrPtr *digests[3],
                       const int keywordBits[3], const StrPtr *diffFlags, Error *e);

    // --- Fields (in the order the frame fills them; defaults as the constructor sets them) --
    DmCaller *caller = nullptr;
    // Set when the command that built the caller released: the next
    // command's service check, made before its gate, has no caller yet.
    bool callerStale = false;
    StrBuf commandText;
    int tagged = 0, streamsCapable = 0, graphCapable = 0;
    int releaseSuppressed = 0;
    StrBuf deferredWaitPos;
    Error worstError;
    Dm *dm = nullptr;
    DmServices *services = nullptr;
    ServerSettings *settings = nullptr;
    MessageLocalizer *localizer = nullptr;
    RhMonitor *monitorRow = nullptr;
    ServerLocks *locks = nullptr;
    ServerLocks *peekLocks = nullptr;   // not owned
    RhEntityLockTracker *lockTracker = nullptr;
    // Runs its finishing operation when the monitor row ends.
    struct Cleanup {
        virtual ~Cleanup() = default;
        virtual void Finish() = 0;
    };
    Cleanup *commandCleanup = nullptr;
    DbPipe *pendingPipe = nullptr;
    XferService *transferService = nullptr;
    Xfer *transferConnection = nullptr;
    StrBuf authUser;
    // The service user a calling server proved itself as on this
    // connection (the remote-call gate): its later calls made for one of
    // its own users pass as that server's.
    StrBuf remoteServerUser;
    // The service user the intermediary next to this server vouched with
    // a proof of its ticket in the last "crypto" (empty when it did not).
    StrBuf relayUser;
    StrBuf displayAddress;
    StrBuf clientAddress;
    // The time of construction and ":" and the connection number: what
    // the logs show of the connection.
    StrBuf connectionId;
    StrBuf clientServerAddress;
    StrBuf outerCommand;
    // The connection's temporary client ("client -i -x"), the user who
    // made it, and whether the next client form callback makes it.
    StrBuf temporaryClient, temporaryClientUser;
    int temporaryClientPending = 0;
    int terminateCount = 0;
    // The keep-alive of the command's calls to other servers: a wait on
    // another server's callback ends as the command is terminated or its
    // client goes.
    struct CallsAlive : DbKeepAlive {
        explicit CallsAlive(Rh *r) : rh(r) {}
        void CheckLimit(int kind, int64_t count, Error *e) override;
        Rh *rh;
    } callsAlive{this};
    int authState = 0;
    int journalWaited = 0;
    int proxied = 0, intermediaries = 0;
    int connectionNumber = 0;
    int forceJournalWait = 0;
    StrBuf clientProgram;
    StrBuf clientVersion;
    StrBuf peerAddress;
    StrBuf host, os, cwd;
    // The gate's counters.
    int commandDepth = 0;
    int commandsRun = 0;
    int clientFailures = 0;
    int failedPasswords = 0;
    int fatalErrors = 0;
    int cryptoTime = -1;
    int gateEntered = 0;
    int repeatCommand = 0;
    // Values recorded from the "protocol" message.
    int clientLevel = LevelNone;
    int apiLevel = LevelNone;
    int trackLevel = 0;
    int peeking = -1;
    int expandAndMaps = 0;
    int brokerLevel = LevelNone;
    int proxyLevel = LevelNone;
    int64_t proxyFileSize = 0;
    int replicaLevel = LevelNone;
    // Set only by "rmt-SubmitShelf" once its gate admitted the calling
    // server: the submit runs a shelf for an edge server (which keeps
    // its pending change: edgePending; and took global locks on the
    // files: commitLocks).
    bool edgeShelfSubmit = false, edgePending = false, commitLocks = false;
    int winGui = 0;
    int tagJournal = 0, sendSpec = 0, specString = 0;
    int proxyLoad = 0, proxyVerbose = 0;
    int revLayout = 0, graphLayout = 0;
    StrBuf appName;
    StrBuf clientPort;
    StrBuf peerServerId;
    StrBuf debugSpec;
    int clientCharset = 0;
    int unicodeClient = 0;
    RhService *service;   // not owned
    int createdInPass;
    RhMasterConnection *masterConnection = nullptr;
    // The plain connection archives are fetched on.
    RhMasterConnection *masterConnection2 = nullptr;
    // The shelf whose archives the calling server is sending ("rpl-Shelf"
    // callbacks go to it); not owned.
    ShelfFetcher *shelfTransfer = nullptr;
    // What this connection keeps of the last RCS archive it served
    // another server, for the next fetches of it (made by the first).
    std::unique_ptr<LbrRcsKeptReads> keptReads;
    int forwardingState = 0;
    // The command never waits for this server's journal to reach what
    // the master reports.
    int noJournalWait = 0;
    // The commands of this connection wait for durability at their end
    // on a cluster master ("durablewait").
    int durableWait = 0;
    int isBackground = 0;
    // The process that made a background handler, or that forked the
    // worker of a client's task that detached: a worker forked from it
    // that finds another parent ends (see IsTerminated).
    int launcher = 0;
    // What the monitor row of the running command shows (rewritten as
    // "IDLE" at its end).
    StrBuf monitorUser, monitorClient, monitorApp, monitorHost;
    Timer *commandTimer = nullptr;
    ResourceUsage *commandUsage = nullptr;
    // The gate's per-command state.
    int taggedOutput = 0, streamsEnabled = 0, graphEnabled = 0;
    int depotMapsStale = 0;
    int deferredWaitSent = 0;
    RhKeepAlive *keepAlive = nullptr;
    // The command-level trigger variables, built by the first trigger
    // runner with a selected line.
    std::unique_ptr<StrBufDict> triggerCommandVars;
    // Set by the accept step when the server runs its maximum of commands:
    // the worker sends the refusal once the connection is ready.
    int refuseMaxCommands = 0;

    // The secret of this connection's callback tokens (hex of 16 random
    // bytes); never sent, never logged.
    const StrPtr &PrivateId() const { return privateId; }

protected:
    // Output waits until the commits the command read are durable; when
    // they cannot be, the client is told why and the connection ends.
    bool MaySend() override;

private:
    bool awaitingDurable = false;
    void Func2Digest(const char *callback, const StrPtr *state, const StrPtr *text, const StrPtr *extra, StrBuf &out);
    StrBuf privateId;
};

// Whether a function may be run by a user of type operator.
bool IsOperatorCommand(const StrPtr &function);
