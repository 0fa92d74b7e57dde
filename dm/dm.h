// Dm: the data manager, the object through which commands, background
// tasks and maintenance modes read and change the database. One per request
// handler, background task or maintenance run; never shared between
// threads.
//
// Every operation reaches its tables the same way: a lock set on the
// environment on the stack, the tables asked for by number with the mode
// wanted (1 peek, 2 read, 3 write), all locks taken at once in the
// environment's table order, the row work, and the release when the lock
// set goes out of scope. A failed lock returns the operation's failure
// value with the lock error left in the Error.
#pragma once

#include <cstdint>
#include <vector>

#include "db/lockmode.h"
#include "dm/ident/dmright.h"
#include "schema/vocabactions.h"
#include "support/error.h"
#include "support/strbuf.h"

class DbArray;
class StrDict;
class DbEnv;
class DbPipe;
struct DmrBodResolve;
struct DmrDepot;
struct DmrDomain;
struct DmrChange;
struct DmrDesc;
struct DmrExcl;
struct DmrHave;
struct DmrLabel;
struct DmrResolve;
struct DmrResolveG;
struct DmrTraits;
struct DmrInteged;
struct DmrLocks;
struct DmrRev;
struct DmrWorking;
class DbJournal;
class Handlers;
class ViewMap;
class DbTable;
struct DbTableDesc;
class DmCommitish;
class GraphCache;
class GitObjectStore;
struct RefUpdate;
class DmCaller;
class GraphCommit;
class GraphImport;
class GraphTreeNode;
struct GraphSha;
struct DmrRepo;
struct DmrReference;
class DmServices;
class EntityLocks;
class ServerLogDef;
using ServerLogDefMaker = ServerLogDef *(*)();
class DbPipeSelector;
class DmFileArgs;
struct DmrFix;
struct DmrObject;
struct DmrGraphPerm;
struct DmrGroup;
struct DmrGroupX;
struct DmrJob;
struct DmrProtect;
struct DmrPubKey;
struct DmrRemote;
struct DmrRepo;
struct DmrServer;
struct DmrStream;
struct DmrStash;
struct DmrSubmodule;
struct DmrTicket;
struct DmrUser;

class Dm {
public:
    // Flag word bits, set once after construction from the server's
    // settings.
    enum Flags {
        DM_REPLICA = 0x1,          // any kind of replica
        DM_REPLICA_USERS = 0x2,    // a replica keeping its own users and tickets
        DM_NO_LOCAL_OPENS = 0x4,   // a replica without "local-opens"
        DM_LOCAL_OPENS = 0x8,      // "local-opens" or "distributed-master"
    };

    // root is handed to the environment unchanged (the directory of the
    // table files, null for the current one). stateFile and locks stay the
    // caller's.
    Dm(const DbTableDesc *list, const char *root, const StrPtr *stateFile, EntityLocks *locks);
    ~Dm();
    Dm(const Dm &) = delete;
    Dm &operator=(const Dm &) = delete;

    DbEnv *Env() const { return env; }
    DbArray *LoggerRows() const { return loggerRows; }
    DbArray *CallerRevs() const { return callerRevs; }
    Handlers *Cleanup() const { return cleanup; }
    EntityLocks *ServerLocks() const { return serverLocks; }
    void SetServerLocks(EntityLocks *l) { serverLocks = l; }

    void SetServerId(uint32_t flagBits, const StrPtr &id);
    const StrPtr &ServerId() const { return serverId; }
    uint32_t GetFlags() const { return flags; }
    void SetPeeking(int level);
    int Peeking() const { return peeking; }
    void SetConfigServerName(const StrPtr &name) { configServerName.Set(name); }
    const StrPtr &ConfigServerName() const { return configServerName; }
    // The client program's name ("app" of its protocol), passed on to the
    // servers this one asks in the middle of its command.
    void SetAppName(const StrPtr &name) { appName.Set(name); }
    const StrPtr &AppName() const { return appName; }
    // The structured-log definitions of the server frame; without a maker
    // the log checks that need a definition pass.
    void SetServerLogDefMaker(ServerLogDefMaker m) { logDefMaker = m; }

    // Journal.
    void OpenJournal(const char *path, Error *e);
    void CloseJournal();
    void JournalFlush(Error *e);
    DbJournal *Journal() const { return journal; }
    // One table-checksum note (kind 12) per journaled table whose checksum
    // set is between 1 and level (below 0: "rpl.checksum.auto"), limited to
    // include and without exclude when given (names with or without "db.").
    // Nothing without a journal.
    void NoteTableChecksums(StrDict *include, StrDict *exclude, int level, Error *e);

    // The task stream the current client works in, recorded when its view
    // is looked up; its paths are the ones whose revisions are kept in
    // db.revtx (null map without a task stream).
    void SetTaskStream(const StrPtr &stream);
    void ClearTaskStream();
    const StrPtr &TaskStream() const { return taskStream; }
    ViewMap *RevtxMap() const { return taskStreamMap; }

    // The current client's tables.
    int HaveTable() const { return haveTable; }
    int ViewTable() const { return viewTable; }
    int WorkingTable() const { return workingTable; }
    int LocksTable() const { return locksTable; }
    int ResolveTable() const { return resolveTable; }
    void SetHaveTable(int t) { haveTable = t; }
    void SetViewTable(int t) { viewTable = t; }
    void SetWorkingTable(int t) { workingTable = t; }
    void SetLocksTable(int t) { locksTable = t; }
    void SetResolveTable(int t) { resolveTable = t; }
    int UserTable() const;
    int TicketTable() const;
    // The per-client table file: root "/server.dbs/client/" bucket "/db."
    // encoded name, where the encoded name has "%" and "/" as "%XX" and the
    // bucket is the sum of its bytes as signed 8-bit values modulo 999 (the
    // sign of the sum kept).
    void SetClientTablePath(const StrPtr &root, const StrPtr &client);
    void ClearClientTablePath();
    static void ClientTablePath(StrBuf &out, const StrPtr &root, const StrPtr &client);

    // Errors.
    void RestrictedError(const StrPtr &objectName, const StrPtr &objectType, const StrPtr &domainServerId,
                         const StrPtr &serverIdArg, Error *e);

    // Configuration variables (db.config).
    int GetConfig(const StrPtr &server, const StrPtr &var, StrBuf &value, int fallBack, Error *e);
    void SetConfig(const StrPtr &server, const StrPtr &var, const StrPtr &value, StrBuf *oldValue, int compare,
                   Error *e);
    void UnsetConfig(const StrPtr &server, const StrPtr &var, Error *e);
    static int IsConfigurable(const StrPtr &var);
    void CheckServerLogConfig(const StrPtr &var, const StrPtr &value, Error *e);

    // Counters (db.counters) and keys (db.nameval, the key flag set).
    void GetCounter(const StrPtr &name, StrBuf &value, int keyFlag, Error *e);
    int GetCounterInt(const StrPtr &name, int keyFlag, Error *e);
    void SetCounter(const StrPtr &name, const StrPtr &value, StrBuf *oldValue, int compare, int force, int keyFlag,
                    Error *e);
    void SetCounterInt(const StrPtr &name, int value, int force, int keyFlag, Error *e);
    void DelCounter(const StrPtr &name, int force, int keyFlag, int keyMessages, Error *e);
    int NextCounter(const StrPtr &name, int expected, Error *e);
    void JournalCounter(const StrPtr &name, Error *e);
    void SetMaxCommitChange(int change, Error *e);
    // The same under the caller's write lock of db.counters, so that a
    // commit raises it in its own lock set.
    static void RaiseMaxCommitChange(DbTable *counters, int change, Error *e);
    void GetMaxCommitChange(int &change, Error *e);
    static int IsConfigCounter(const StrPtr &name);
    static int IsProtectedCounter(const StrPtr &name);

    // The replica state file: "journal/offset\n".
    void WriteStateFile(int journalNumber, int64_t offset, int journalCopy, Error *e);
    void ReadStateFile(int &journalNumber, int64_t &offset, int64_t *modTime, int journalCopy, Error *e);
    int RemoveSequence() const { return removeSequence; }

    // Opened files, their lock rows and exclusive opens. locks is the
    // command's entity locks or null; with it every change to a client's
    // opened files runs under that client's "clientEntity" lock.
    int PutExclusive(const DmrExcl &x, Error *e);
    int DelExclusive(const DmrExcl &x, Error *e);
    void PutWorking(const DmrWorking &w, EntityLocks *locks, int checkExclusive, Error *e, int allowRepoint = 0);
    void UnlockWorking(const DmrWorking &w, EntityLocks *locks, Error *e);
    void PutWorkingUnlocked(DmrWorking &w, EntityLocks *locks, Error *e);
    void PutWorkingLocked(DmrWorking &w, EntityLocks *locks, Error *e);
    void PutWorkingIfUnchanged(const DmrWorking &w, EntityLocks *locks, Error *e);
    void DelWorking(const DmrWorking &w, const DmrLocks &l, Error *e);
    void DelWorkingAndResolves(const DmrWorking &w, EntityLocks *locks, Error *e);
    void RemoveOpenedFile(const DmrWorking &w, int shelfCleanup, int exclusive, EntityLocks *locks, Error *e);
    void PutShelvedWorking(const DmrWorking &w, Error *e);
    void DelShelvedWorking(const DmrWorking &w, int rangedOnly, Error *e);

    // Revision rows and their index tables.
    void InsertRev(DmrWorking *w, DmrLocks *l, const DmrRev *r, int reopen, int toTransfer, int exclusive, Error *e);
    int GetRev(DmrRev &r, Error *e);
    void PutRev(const DmrRev &r, int toSpec, int toTransfer, Error *e);
    void PutRevPx(const DmrRev &r, Error *e);
    void DelRevPx(const DmrRev &r, Error *e);
    int GetRevUx(DmrRev &r, Error *e);
    void PutRevUx(const DmrRev &r, Error *e);
    void DelRevUx(const DmrRev &r, Error *e);
    void PutShelvedRev(const DmrRev &r, Error *e);
    void DelShelvedRev(const DmrRev &r, Error *e);
    void PutInteg(const DmrInteged &i, int toTransfer, Error *e);
    void PurgeSpecRev(DmrRev &r, Error *e);
    // The next revision of a spec-depot form file in db.revsx, typed by
    // the "typemap" view; a delete of a deleted form writes nothing.
    void PutSpecRev(DmAction action, const StrPtr &dfile, const StrPtr &afile, DmrRev &out, const unsigned char *digest,
                    int64_t size, Error *e);

    // Have, label and resolve rows. A resolve whose source is a shelf path
    // ("//N/...") keeps a reference row in db.resolvex, or the marked
    // shelved revision it came from, while it is pending.
    void UpdateHave(DmAction action, const DmrHave &h, EntityLocks *locks, Error *e);
    void UpdateLabel(DmAction action, const DmrLabel &l, Error *e);
    void PutResolve(const DmrResolve &r, EntityLocks *locks, Error *e);
    void MergeResolve(DmrResolve &r, const StrPtr *option, Error *e);
    void MoveResolves(const DmrWorking &w, const StrPtr &newTarget, int dropMoved, int dropSelfSource,
                      const DmrResolve *matching, Error *e);
    void ResetMovedResolves(const DmrWorking &w, DmIntegHow how, Error *e);
    void PutShelvedResolve(const DmrResolve &r, Error *e);
    void DelShelvedResolve(const DmrResolve &r, Error *e);
    void PutGraphResolve(const DmrResolveG &r, Error *e);
    void DelResolve(const DmrResolve &r, Error *e);
    void UpdateShelvedResolveRef(const DmrResolve &r, Error *e);

    // Changes: db.change with its pending index db.changex, the identity
    // index db.changeidx and the full descriptions in db.desc.
    int GetChange(int change, DmrChange &row, int peek, Error *e);
    // The change's row among this server's own pending changes
    // (db.changex), whatever replication wrote into db.change since.
    bool GetPendingChange(int change, DmrChange &row, Error *e);
    // A submitted change's root path; "%change% unknown." for any other.
    void SetChangeRoot(int change, const StrPtr &root, Error *e);
    int GetDesc(DmrDesc &row, int peek, Error *e);
    int FindChange(int change, DmrChange &row, Error *e);
    int FindSubmittedChange(int change, DmrChange &row, int &renumbered, Error *e);
    int GetChangeIdentity(const StrPtr &identity, DmrChange &row, int reportMissing, Error *e);
    // The change numbered so now or when it was made (before submit
    // renumbered it): the first row from that number up to the "change"
    // counter; else "%change% unknown." and false.
    bool GetChangeByFormerNumber(int change, DmrChange &row, Error *e);
    int GetChangeClient(int change, StrBuf &client, Error *e);
    int HasShelvedFiles(int change, Error *e);
    // The shelved files of the change (db.workingx), in client-file order.
    std::vector<DmrWorking> GetShelvedFiles(int change, Error *e);
    int CheckChangeOwner(int change, const StrPtr &client, const StrPtr &user, int skipClientCheck, Error *e);
    int CheckChangeOwner(int change, const StrPtr &client, const StrPtr &user, Error *e) {
        return CheckChangeOwner(change, client, user, 0, e);
    }
    int ShelfState(int change, int flagMissing, const StrPtr *serverIdArg, Error *e);
    void SetChangeShelved(int change, int unshelve, int promote, Error *e);
    void MarkShelfSubmitting(int change, Error *e);
    void ClearShelfSubmitting(int change, Error *e);
    int ShelfAccessDue(int change, Error *e);
    void TouchShelvedChange(int change, Error *e);
    void PutChange(DmrChange &row, DmrDesc *desc, Error *e);
    void CommitChange(DmrChange &row, DmrDesc &desc, int oldNumber, int newNumber, const StrPtr *client, int date,
                      const StrPtr &root, const StrPtr &identity, Error *e);
    void DelChange(const DmrChange &row, Error *e);
    void DelPendingChange(const DmrChange &row, int alsoChange, Error *e);
    void DelShelf(int change, Error *e);
    void PutCapturedShelf(Error *e);

    // Word index (dm/dmwords.h).
    int UpdateIndex(char type, const StrPtr *added, const StrPtr *removed, int attr, const StrPtr &value, int keyValue,
                    Error *e);
    int UpdateJobIndex(const StrPtr *added, const StrPtr *removed, int attr, const StrPtr &value, int keyValue,
                       Error *e);

    // Spec-body text tables (dm/dmbody.h).
    void GetBody(char type, const StrPtr &key, DbArray &out, Error *e, const StrPtr *client = nullptr, int change = 0);
    void PutBody(char type, DbArray *oldRows, DbArray *newRows, Error *e, const StrPtr *client = nullptr,
                 int workChange = 0);
    void OpenBody(char type, const StrPtr &client, const StrPtr &key, int workChange, Error *e);
    void RevertBody(char type, const StrPtr &client, const StrPtr &key, Error *e);
    void SubmitBody(char type, const StrPtr &client, const StrPtr &key, int change, Error *e);
    void ReopenBody(char type, const StrPtr &client, const StrPtr &key, int workChange, Error *e);
    int GetBodyWorkChange(char type, const StrPtr &key, const StrPtr &client, Error *e);
    int GetBodyChange(char type, const StrPtr &key, Error *e);
    void PutBodResolve(const DmrBodResolve &row, Error *e);
    void DelBodResolve(const DmrBodResolve &row, Error *e);

    // Depots and domains (dm/dmdomain.h), on the system clock.
    static const StrPtr &DefaultDepotMap();
    DbPipe *ListDepots(Error *e);
    int GetDepot(const StrPtr &name, DmrDepot &row, int mode, Error *e);
    // Whether db.rev holds any revision.
    bool HasAnyRevision(Error *e);
    // Whether a revision or a client or label view names the depot (true
    // on failure, so that nothing is deleted then).
    bool DepotInUse(const StrPtr &depot, Error *e);
    int PutDepot(const DmrDepot &row, Error *e);
    void DelDepot(const DmrDepot &row, Error *e);
    // The lazy-copy archive map db.archmap (dm/dmservicesarch.cc): read as
    // a map from archive file (side 0) to depot file, null on failure;
    // written from a map the other way round (depot file on side 0).
    ViewMap *GetArchMap(int peek, Error *e);
    void PutArchMap(ViewMap *map, Error *e);
    bool GetClientOrLabel(const StrPtr &name, DmrDomain &row, Error *e);
    int GetDomain(char type, const StrPtr &name, DmrDomain &row, int mode, Error *e);
    void TouchDomain(const DmrDomain &row, const int *contents, Error *e);
    int PutDomain(DmrDomain &row, int force, Error *e);
    void DelDomain(const DmrDomain &row, Error *e);

    // Stream records (db.stream; dm/streams/dmstream.cc). Get: true with row
    // filled when the stream exists; missing, mode 0 is quiet, 1 "doesn't
    // exist", 2 "unknown - use 'stream' command". Walks up the hierarchy
    // stop after DmStreams::MaxSteps.
    bool GetStream(const StrPtr &name, DmrStream &row, int mode, Error *e);
    // The first stream at or above name that is not virtual.
    bool ResolveVirtualStream(const StrPtr &name, DmrStream &row, Error *e);
    // Keeps the stored change and status columns while the type stays;
    // unchanged parent, title and type without force write nothing (false).
    bool PutStream(DmrStream &row, bool force, Error *e);
    void DeleteStream(const StrPtr &name, Error *e);
    // Records a submitted change and forgets the cached answers it spoils.
    void SetStreamChange(const StrPtr &name, int change, Error *e);
    void ResetStreamStatus(const StrPtr &name, bool alsoHigh, Error *e);
    // Stores the change and status columns unless another change was
    // recorded meanwhile.
    void PutStreamStatus(const DmrStream &row, Error *e);
    // Checks that start's chain has no missing stream and does not lead
    // back to stream (which is to get start as its parent).
    void CheckStreamHierarchy(const StrPtr &stream, const StrPtr &start, Error *e);

    // Stream templates (dm/streams/dmtemplate.cc): the path lines of stream specs,
    // one committed version per stream and change (db.template), a
    // client's opened copy (db.templatewx) and a shelved copy
    // (db.templatesx). Lines travel as arrays of db.template rows; an
    // opened or shelved row shows its base change as TVchange.
    // Get appends the lines as of change (0 or -2: the newest version).
    void GetStreamTemplate(const StrPtr &stream, DbArray &rows, int change, bool required, Error *e);
    // The change of the newest version, 0 when none.
    int GetStreamTemplateChange(const StrPtr &stream, Error *e);
    // The newest committed change of the whole spec: its lines' version
    // or its body's (the fields kept in db.bodtextcx), whichever is later.
    int GetStreamSpecChange(const StrPtr &stream, Error *e);
    // Stores rows (changed in place) as the version at change; a shorter
    // version leaves no stale lines.
    void PutStreamTemplate(const StrPtr &stream, int change, const StrPtr &parent, int type, DbArray &rows, Error *e);
    // Stores a new version at the next change, or over the newest version
    // when it is later.
    void PutNewStreamTemplate(const StrPtr &stream, const StrPtr &parent, int type, DbArray &rows, Error *e);
    void DeleteStreamTemplate(const StrPtr &stream, Error *e);
    void GetOpenedStreamTemplate(const StrPtr &client, const StrPtr &stream, DbArray *rows, Error *e,
                                 DmrStream *record);
    void PutOpenedStreamTemplate(const StrPtr &client, const StrPtr &stream, DbArray &rows, int baseChange, Error *e,
                                 const DmrStream *override_);
    void DeleteOpenedStreamTemplate(const StrPtr &client, const StrPtr &stream, Error *e);
    // The number of shelved rows read.
    int GetShelvedStreamTemplate(int shelf, DbArray *rows, Error *e, DmrStream *record);
    void PutShelvedStreamTemplate(int shelf, const StrPtr &stream, DbArray &rows, Error *e);
    void DeleteShelvedStreamTemplate(int shelf, Error *e);
    // 1 when rows differ from the client's opened copy (client given) or
    // from the newest version.
    int StreamTemplateChanged(const StrPtr &stream, const StrPtr *client, const StrPtr &parent, int type, DbArray &rows,
                              Error *e);

    // Opened stream specs (dm/streams/dmstreamopen.cc): a client's private copy of
    // its stream's view fields (template rows in db.templatewx, open body
    // fields in db.bodtextwx, the flag CLIENT_STREAM_OPEN in its domain
    // row), opened, reverted, committed as the stream's next spec, shelved
    // into a change and unshelved from one. The stream is always the
    // client's own. Opening an open spec does nothing; task streams are
    // refused.
    void OpenStream(const StrPtr &client, EntityLocks *locks, Error *e);
    void RevertOpenedStream(const StrPtr &client, EntityLocks *locks, Error *e);
    // change 0 becomes maxCommitChange + 1, handed back.
    void SubmitOpenedStream(const StrPtr &client, int &change, Error *e);
    void SubmitShelvedStream(int shelf, int &change, Error *e);
    void ShelveOpenedStream(const StrPtr &client, int shelf, Error *e);
    // 1 when the shelved spec is (now) the client's opened copy.
    int UnshelveStream(const StrPtr &client, int shelf, EntityLocks *locks, Error *e);
    // 1 when the client's spec is open with field resolves pending.
    int HasStreamResolve(const StrPtr &client, Error *e);

    // Stream workspace views (dm/streams/dmstreamview.cc); the maps returned are
    // the caller's. streamSpec is "stream" or "stream@change" (its change
    // wins over change). viewDate, the client's last generation, enables
    // the saved view: served while no stream of the chain changed its view
    // since, rewritten when generated (changed then 1). shelf or
    // openedClient give the first stream's lines, and nothing is saved.
    // revisionMap receives the import revision lines, kinds the depot
    // kinds (bit 1 classic, 2 graph).
    ViewMap *StreamView(const StrPtr &client, const StrPtr &streamSpec, const int *viewDate, int change, int shelf,
                        int *changed, int checkUnloaded, const StrPtr *openedClient, Error *e, ViewMap *revisionMap,
                        int *kinds);
    ViewMap *ClientStreamView(const StrPtr &client, const StrPtr &streamSpec, const int *viewDate, int checkUnloaded,
                              const StrPtr *openedClient, Error *e, ViewMap *revisionMap, int *kinds);
    // Brings the saved view up to date; 1 when its rows were rewritten.
    int RefreshStreamView(const StrPtr &client, const StrPtr &streamSpec, const int *viewDate, Error *e);
    // A form's view rows. streamField a stream: the client view of name
    // (kind 'c', number the change) or the branch view of the stream
    // (number the all-paths flag), import revision rows to extraRows;
    // else name's saved rows, its change-view rows to extraRows.
    void DomainStreamView(char kind, const StrPtr &name, const StrPtr &streamField, const StrPtr *parent,
                          const int *viewDate, int number, const StrPtr *openedClient, DbArray &rows, Error *e,
                          DbArray *extraRows, int *kinds);
    // The saved view when every stream of the chain is older than viewDate.
    ViewMap *CachedStreamView(const StrPtr &client, const StrPtr &stream, const int *viewDate, int checkUnloaded,
                              Error *e, ViewMap *revisionMap);
    // A stream's paths against its parent's (or against parent's).
    ViewMap *StreamBranchView(const StrPtr &stream, const StrPtr *parent, int allPaths, Error *e);
    // The "import+" paths of a stream and its ancestors, each mapped to
    // itself: the imported paths a submit from the stream may write to.
    ViewMap *StreamAncestry(const StrPtr &streamSpec, Error *e);

    // Automatic labels and revision maps (dm/dmautolabel.h).
    int CheckAutoLabelRef(const StrPtr &token, Error *e);
    int ExpandAutoLabels(ViewMap &revMap, Error *e);
    int AutoLabelMap(ViewMap &out, const StrPtr &label, const StrPtr &depotPattern, Error *e);
    void BuildReadOnlyMap(ViewMap &out, const StrPtr &client, ViewMap &clientView, ViewMap &changeMap);

    // File attributes in trait sets (dm/dmtraits.h). The allocator gives a
    // new set number.
    using TraitAllocator = int (*)(void *arg, Error *e);
    int UpdateTraits(int &set, int op, TraitAllocator alloc, void *allocArg, int edge, const StrPtr &fileName,
                     Error *e);
    int CountPropagatingTraits(int set, Error *e);
    int NewTraitSet(const std::vector<DmrTraits> &pairs, int holders, TraitAllocator alloc, void *allocArg, Error *e);
    // The allocator of a database used alone (no services): its own
    // "traits" counter (arg: the Dm).
    static int LocalTraitSet(void *dm, Error *e);
    // While db.traits is captured, the rows a replay brings for it are kept
    // apart (another server's sets, under its numbers). CaptureTraits: false
    // when a capture stands already; TakeCapturedTraits ends it and hands
    // back what it kept.
    bool CaptureTraits();
    std::vector<DmrTraits> TakeCapturedTraits();
    void GetTraits(int set, DbArray &out, ViewMap *filter, DbLockMode lockMode, Error *e);
    void GetTraitsRead(int set, DbArray &out, ViewMap *filter, Error *e);
    int SetFileTraits(DbArray &rows, int opened, int deleting, int toSpec, int toTransfer, const StrPtr &file, int rev,
                      TraitAllocator alloc, void *allocArg, int edge, const StrPtr &fileName, Error *e);
    // Adds the rows to (or, with remove, takes them out of) the set of the
    // opened file clientFile; afterwards every row carries the set the
    // opened row now names.
    void SetTraits(DbArray &rows, int remove, const StrPtr &clientFile, int workRev, TraitAllocator alloc,
                   void *allocArg, const StrPtr &depotFile, Error *e);

    // Services of file arguments (dm/dmfileargsdm.cc). FindDomain: the
    // domain row of a name of any type; a name that is no identifier is
    // simply not found. ReadViewRows: the view rows of a name in a view
    // table as a map (depot side left; lines in sequence order), change-view
    // rows going to changeMap (dropped without one); null on error.
    // LoadAutoreloadLabel: the contents of an autoreload label, read from
    // its unload file into a fresh entry of the services' label contents
    // (dm/dmlabelcontents.h); with lock under the shared "labels" server
    // lock, and on a replica after a copy that is not the master's was
    // fetched again. Null with the error when the file cannot be read.
    // ClientRepoHaveView: the client's db.haveview rows as a map, limited
    // to a repository when one is given (Dm::GetRepoHaveView).
    int FindDomain(const StrPtr &name, DmrDomain &row, Error *e);
    ViewMap *ReadViewRows(const StrPtr &name, int table, Error *e, ViewMap *changeMap = nullptr);
    ViewMap *GetView(const StrPtr &name, Error *e, ViewMap *changeMap);
    // View rows as rows (dm/forms/dmspecview.cc), in the db.view layout and in
    // sequence order; change-view rows (map flag 4) go to changeRows, or
    // are left out without it. Writing numbers the change rows first,
    // then the rows, from 0, and deletes the stored surplus. Changed:
    // the rows (without the stored have-map lines, which go to haveRows)
    // or the change rows differ in count or in any row.
    void ViewRows(const StrPtr &name, int table, DbArray &rows, Error *e, DbArray *changeRows = nullptr);
    void CopyView(const StrPtr &name, DbArray &rows, Error *e, DbArray *changeRows = nullptr);
    void WriteViewRows(const StrPtr &name, const DbArray &rows, int table, const DbArray *changeRows, Error *e);
    void PutView(const StrPtr &name, const DbArray &rows, Error *e, const DbArray *changeRows = nullptr);
    bool ViewRowsChanged(const StrPtr &name, const DbArray &rows, int table, DbArray *haveRows,
                         const DbArray *changeRows, Error *e);
    bool ViewDiffers(const StrPtr &name, const DbArray &rows, Error *e, DbArray *haveRows = nullptr,
                     const DbArray *changeRows = nullptr);
    void DelViewRows(const StrPtr &name, int table, Error *e);
    void DelView(const StrPtr &name, Error *e);
    // Map lines as view rows, oldest first, each with its own line type;
    // the change map's lines go first, as change-view rows, into
    // changeRows (or rows without it).
    static void MapToViewRows(const ViewMap &map, DbArray &rows, const ViewMap *changeMap = nullptr,
                              DbArray *changeRows = nullptr);
    // Have-map lines (dm/dmhavemap.cc): one "$" line per file the client
    // has or has opened under the client side of clientMap, shared
    // directory trees folded into "..."; with a client name, read under
    // its entity lock. DropHaveLines removes the stored ones, which
    // follow the view rows; given the digest HaveLinesDigest read earlier,
    // only while they are still those lines (a view saved meanwhile keeps
    // the lines it stored).
    void BuildHaveMap(ViewMap &clientMap, const StrPtr *client, ViewMap &out, Error *e);
    StrBuf HaveLinesDigest(const StrPtr &name, Error *e);
    void DropHaveLines(const StrPtr &name, Error *e);
    void DropHaveLines(const StrPtr &name, const StrPtr *digest, Error *e);
    DbArray *LoadAutoreloadLabel(DmServices *services, const StrPtr &name, int lock, Error *e);
    ViewMap *ClientRepoHaveView(const StrPtr &client, const DmrRepo *repo, ViewMap **cache, Error *e);
    DmCommitish *CommitishOfRef(const DmrRepo &repo, const StrPtr &client, const StrPtr &ref, Error *e);

    // Services of the protections and identities code (defined there): the
    // view map of a name's rows of the current view table, owned by the
    // caller; whether a client is bound to a server; the change log rows.
    ViewMap *GetView(const StrPtr &name, Error *e);
    int ClientOnServer(const StrPtr &serverIdArg, int allowUnbound, const StrPtr &client, Error *e);
    void LogChange(int change);

    // Identity records. Ordered tables are replaced whole: rows numbered
    // from 0, rewritten from the first changed one, the stored surplus
    // deleted. Getters with a mode: 0 silent, 1 and 2 "doesn't exist".

    // Protections (db.protect; dm/ident/dmprotect.h). Arrays hold rows of the
    // db.protect layout and stay the caller's.
    void ProtectRows(DbArray &rows, Error *e);
    // The rows whose PRsubpath is path: "" the main table, an owner's
    // path that owner's section.
    void ProtectRowsForPath(const StrPtr &path, DbArray &rows, Error *e);
    void OwnerRows(DbArray &rows, Error *e);
    // PB_OWNER, PB_SUPER or none: whether the holder of the applicable
    // rows may edit the section of path.
    DmRight OwnerAccess(const DbArray &rows, const StrPtr &path, Error *e);
    // Renumbers rows; true when anything was written or deleted.
    bool PutProtectTable(DbArray &rows, Error *e);
    // path "": the main table, owned sections kept with their owners (the
    // sections whose owner went into removed); else that owner's section.
    // stamp 0: no concurrent-save check.
    bool UpdateOwnedProtections(const StrPtr &path, DbArray &rows, DbArray &removed, int stamp, Error *e);
    void DelUserOrGroupRefs(const StrPtr &name, int isGroup, Error *e);
    // groups: the name's group list (GroupsOfUser) or null.
    static bool EntryApplies(const DmrProtect &row, const StrPtr &name, int isGroup, const DbArray *groups);
    // Rows of db.protect that apply to user (or the group user) on host;
    // preRows are tested first, extra rows appended untested (moved out of
    // extra). Fails when protections exist but grant the name nothing.
    void ApplicableProtections(DbArray &out, const StrPtr &host, const StrPtr &user, const DbArray *groups,
                               DbArray *extra, const DbArray *preRows, int isGroup, Error *e);

    // Groups (db.group, db.groupx; dm/ident/dmgroups.h).
    void GroupRows(DbArray &rows, Error *e);
    // Membership rows of every group holding name directly or through
    // subgroups, sorted by GRgroup,GRuser.
    void GroupsOfUser(const StrPtr &name, int isGroup, DbArray &out, Error *e);
    void GetGroup(const StrPtr &group, DbArray &rows, DmrGroupX *groupx, Error *e);
    bool GetGroupRow(DmrGroup &row, Error *e);
    // 0 no such group, 1 found, 2 found with its db.groupx row.
    int FirstGroupRow(DmrGroup &row, DmrGroupX *groupx, Error *e);
    // True only when the db.groupx row was written or deleted.
    bool PutGroup(const DbArray *oldRows, const DbArray *newRows, const DmrGroupX *groupx, Error *e);
    void LdapGroups(DbArray &rows, Error *e);

    // Graph permissions and public keys (db.graphperm, db.pubkey;
    // dm/graph/dmgraphperm.cc). wanted -1: no permission asked.
    void PutGraphPerm(const DmrGraphPerm &row, Error *e);
    void DelGraphPerm(const DmrGraphPerm &row, Error *e);
    void ListGraphPerms(DbArray &out, const StrPtr &depot, const StrPtr &repo, const StrPtr &ref,
                        const StrPtr *userFilter, const StrPtr *groupFilter, const StrPtr *perm, Error *e);
    static bool GraphPermApplies(const DmrGraphPerm &row, const StrPtr &user, const DbArray *groups, int wanted);
    // 1 granted, 0 the reference is not restricted, -1 denied.
    int RestrictedRefAccess(const StrPtr &depot, const StrPtr &repo, const StrPtr &user, const StrPtr &ref, Error *e);
    bool GraphPermission(const StrPtr &depot, const StrPtr &repo, const StrPtr &user, int wanted, const StrPtr *ref,
                         Error *e);
    void ApplicableGraphPerms(DbArray &out, const StrPtr &user, const DbArray *groups, Error *e);
    void ListPubKeys(DbArray &out, const StrPtr *user, const StrPtr *scope, Error *e);
    void PutPubKey(const DmrPubKey &row, int force, Error *e);
    void DelPubKey(const DmrPubKey &row, Error *e);
    void DelUserPubKeys(const StrPtr &user, Error *e);

    // Users, tickets and triggers (dm/ident/dmusers.h). On a replica keeping its
    // own users and tickets they live in db.user.rp and db.ticket.rp.
    bool GetUser(const StrPtr &name, DmrUser &row, Error *e);
    bool FindUserNoCase(const StrPtr &name, Error *e);
    // The command's user: auto-created where allowed, its access time
    // refreshed. applicable: the user's protections rows, or null.
    void CheckCommandUser(DmrUser &row, const StrPtr &client, const DbArray *applicable, int userCommand,
                          int passwordsRequired, int defaultAuth, Error *e);
    static void InitNewUser(DmrUser &row, const StrPtr &client, int auth);
    bool PutUser(DmrUser &row, int force, int keepAsGiven, Error *e);
    // One more failed attempt of the user (when "dm.user.loginattempts"
    // counts them); back to 0 (nothing written when they are).
    void CountLoginFailure(const StrPtr &name, Error *e) { ChangeLoginFailures(name, false, e); }
    void ClearLoginFailures(const StrPtr &name, Error *e) { ChangeLoginFailures(name, true, e); }
    void ChangeLoginFailures(const StrPtr &name, bool clear, Error *e);
    void DelUserRow(const DmrUser &row, Error *e);
    bool GetTicket(const StrPtr &user, const StrPtr &host, DmrTicket &row, int initNew, Error *e);
    // 0 when nothing had to be written.
    int PutTicket(DmrTicket &row, int writeTicket, Error *e);
    void DelTickets(const StrPtr &user, Error *e);
    // A user's Reviews lines (db.review, sequence numbers from 0). Put
    // renumbers the rows and deletes the stored surplus; true when anything
    // was written or deleted.
    void ReviewsOfUser(const StrPtr &user, DbArray &rows, Error *e);
    bool PutReviews(const StrPtr &user, DbArray &rows, Error *e);
    void DelReviews(const StrPtr &user, Error *e);
    // The distinct clients holding files the user has opened.
    int ClientsWithOpenedFiles(const StrPtr &user, Error *e);
    // Removes a user with its public keys, reviews and tickets; with
    // refs also its protections entries and group rows.
    void DeleteUser(const StrPtr &user, bool refs, Error *e);
    void ListTriggers(DbArray &rows, Error *e);
    bool PutTriggerTable(DbArray &rows, Error *e);
    // Bits 1 auth-check, 2 auth-check-sso, 4 service-check, 8 auth-pre-2fa,
    // 16 auth-init-2fa, 32 auth-check-2fa.
    int AuthTriggerKinds(Error *e);
    // The revision a trigger's depot-file argument names (the bundle's
    // current argument): 1 with it in out; 0 with an error when there is
    // none or it has no content (dm/dmtriggers.cc).
    int CheckTriggerDepotFile(DmrRev &out, DmFileArgs &args, const StrPtr &trigger, Error *e);

    // Remotes, graph repositories and submodules (dm/dmremotes.h).
    int GetRemote(const StrPtr &name, DmrRemote &row, int mode, Error *e);
    int PutRemote(const DmrRemote &row, Error *e);
    void DelRemote(const DmrRemote &row, Error *e);
    int GetRepo(const StrPtr &name, DmrRepo &row, int mode, Error *e);
    int PutRepo(const DmrRepo &row, Error *e);
    void DelRepo(const StrPtr &name, Error *e);
    // Rows of db.repo whose names the map admits; 0 when db.repo is empty.
    int ListReposMatching(DbArray &out, ViewMap &names, Error *e);
    void MatchRepos(DbArray &in, DbArray &out, ViewMap &names, Error *e);
    void PutSubmodule(const DmrSubmodule &row, Error *e);
    void DelSubmodule(const DmrSubmodule &row, Error *e);
    ViewMap *GetSubmoduleMap(const StrPtr &repo, Error *e);
    void CopySubmodules(const StrPtr &from, const StrPtr &to, Error *e);

    // Graph objects (dm/graph/graphcache.h): the command's object cache,
    // made and installed as the handle "GraphCache" on first use (null
    // with the handle table's error when it cannot be installed); commits
    // and trees through it. GetCommit without an id gives null.
    // TagCommitBySha puts the tagged output of the commit a full or
    // abbreviated id names.
    GraphCache *GetGraphCache(Error *e);
    // Deletes the command's cache; the command's end calls it, since the
    // handle table outlives commands on one connection.
    void DropGraphCache();
    GraphCommit *GetCommit(const GraphSha *id, Error *e);
    GraphTreeNode *GetTree(const GraphSha &id, Error *e);
    void TagCommitBySha(const StrPtr &hex, StrDict *out, Error *e);
    // Whether the store holds the object (40 hex digits) and, unless
    // skipLfs, the LFS object of an LFS pointer (dm/graph/blobverifier.cc).
    bool GraphObjectExists(GitObjectStore *store, const StrPtr &repo, const StrPtr &id, int skipLfs, Error *e);

    // References (db.ref; dm/graph/dmrefs.h): one row per call, each under
    // its own locks. Types 0 branch, 1 remote, 2 tag, 3 a client's head
    // (named by the client, its branch in RFsymref), 4 a client's have
    // (named by the client, its commit), 5 any other "refs/" name. The
    // gets return 1 when the row exists; a missing row is no error.
    int GetReference(const StrPtr &repo, int type, const StrPtr &name, DmrReference &row, Error *e);
    int GetHaveReference(const StrPtr &repo, const StrPtr &client, DmrReference &row, Error *e);
    // The head's branch into target; unchanged when there is no head row.
    void GetSymbolicReference(const StrPtr &repo, const StrPtr &client, StrBuf &target, Error *e);
    void PutReference(const StrPtr &repo, const StrPtr &name, const unsigned char *value, int type, Error *e);
    void PutBranch(const StrPtr &repo, const StrPtr &name, const unsigned char *value, Error *e);
    void PutSymbolicReference(const StrPtr &repo, const StrPtr &client, const StrPtr &target, Error *e);
    void DeleteSymbolicReference(const StrPtr &repo, const StrPtr &client, Error *e);
    // Writes the have row, or deletes it when remove is set.
    void SetHaveReference(const StrPtr &repo, const StrPtr &client, const unsigned char *commit, int remove, Error *e);
    // Appends the client's have rows of every repository; the row count.
    int ListClientHaveReferences(const StrPtr &client, DbArray &out, Error *e);
    // Removes the client's head and have rows in every repository.
    void DeleteClientReferences(const StrPtr &client, Error *e);
    int RepoHasReferences(const StrPtr &repo, Error *e);

    // Reference updates in batches (dm/graph/dmrefupdate.h), entries in
    // order, each with its own error: an entry holding a warning or worse
    // is left out. VerifyReferenceUpdates: 1 when every new value is
    // whole in the repository (skip: 1 at once). UpdateReferences: the
    // history row first, then the reference (no history for head and
    // have rows, nor for deleting what is not there). CopyReferences:
    // the branch, remote, tag and ref references of a repository into
    // another.
    int VerifyReferenceUpdates(DmServices *services, DmCaller *caller, const StrPtr &repo,
                               std::vector<RefUpdate *> &batch, int skip, Error *e) {
        return VerifyReferenceUpdates(services, caller, repo, batch, skip, nullptr, e);
    }
    // With the push's import: a value it imported is valid when the
    // import holds it whole (GraphImport::CheckObjects).
    int VerifyReferenceUpdates(DmServices *services, DmCaller *caller, const StrPtr &repo,
                               std::vector<RefUpdate *> &batch, int skip, GraphImport *import, Error *e);
    void UpdateReferences(const StrPtr &repo, const StrPtr &user, std::vector<RefUpdate *> &batch, Error *e) {
        UpdateReferences(repo, user, batch, false, e);
    }
    // firstPush: the repository must still have no reference under the
    // locks that write these, else "Reference %refName% already exists."
    // for the first it has and nothing is written.
    void UpdateReferences(const StrPtr &repo, const StrPtr &user, std::vector<RefUpdate *> &batch, bool firstPush,
                          Error *e);
    // Stores one object row (an annotated tag the tag word makes).
    void PutGraphObject(const DmrObject &row, Error *e);
    void CopyReferences(const StrPtr &user, const StrPtr &from, const StrPtr &to, Error *e);

    // Commitish resolution (dm/graph/dmcommitish.h): the text (none: the
    // client's head branch, else the repository's default branch) on one
    // repository; null without error for "#none" and "#0" (also after
    // "//..."); null with the reason otherwise. Owned by the caller.
    DmCommitish *GetCommitish(const StrPtr &repo, const StrPtr *client, const StrPtr *text, Error *e);
    DmCommitish *GetCommitish(const StrPtr &repo, const StrPtr *text, Error *e);
    DmCommitish *MakeCommitish(const StrPtr &repo, const StrPtr &client, const StrPtr &branch,
                               const StrPtr &defaultBranch, const StrPtr &text, Error *e);

    // Commit relations (dm/graph/dmrelations.cc): CompareCommits gives 0
    // no common ancestor, 2 a in b's history (without b: in some
    // reference's), 3 b in a's, 1 diverged. CheckReferenceInRepo reports
    // a reference the repository lacks; CommitInReferences is 1 when the
    // commit relates to any reference; MatchesReference is 1 when the text
    // names a reference, never setting e.
    int CompareCommits(DmCaller *caller, const StrPtr &repo, const GraphSha &a, const GraphSha *b, Error *e);
    void CheckReferenceInRepo(const StrPtr &repo, const StrPtr &ref, Error *e);
    int CommitInReferences(const StrPtr &repo, GraphCommit *commit, Error *e);
    int MatchesReference(const StrPtr &repo, const StrPtr &text, Error *e);

    // Graph client havemaps (db.haveview; dm/graph/dmhaveviews.cc): when
    // a client's view is about to change, the old lines of each repository
    // it has synced (a have reference) whose lines change are kept, unless
    // lines of it are kept already; into haveRows when given (the caller
    // stores them), else stored here. GetRepoHaveView: the kept lines (of
    // one repository when given), null when none; cache, when given, holds
    // the client's whole havemap between calls. ClearRepoHaveView: a sync
    // of the repository drops its lines.
    void SaveHaveViews(const StrPtr &client, const DbArray &newRows, DbArray *haveRows, Error *e);
    ViewMap *GetRepoHaveView(const StrPtr &client, const StrPtr *repo, ViewMap **cache, Error *e);
    void ClearRepoHaveView(const StrPtr &client, const StrPtr &repo, Error *e);

    // Servers, server views, remote views and stash (dm/dmservers.h);
    // ClientOnServer above. Remote views: the depot map at sequences 0 to
    // 99999, the archive limits from 100000.
    int GetServer(const StrPtr &id, DmrServer &row, int mode, Error *e);
    int PutServer(const DmrServer &row, Error *e);
    void DelServer(const DmrServer &row, Error *e);
    // 1 a server with that address (and user, when given), -1 only with
    // another service user (the row holds the last one), 0 none.
    int FindServerByAddress(const StrPtr &address, const StrPtr *user, DmrServer &row, Error *e);
    int FindCommitServer(DmrServer &row, Error *e);
    void ListServerView(const StrPtr &id, int type, DbArray &out, Error *e);
    void PutServerView(const StrPtr &id, int type, DbArray &rows, Error *e);
    int ServerViewChanged(const StrPtr &id, int type, const DbArray &rows, Error *e);
    void DelServerView(const StrPtr &id, int type, Error *e);
    ViewMap *GetRemoteView(const StrPtr &id, Error *e);
    void ListRemoteView(const StrPtr &id, DbArray &out, Error *e);
    void PutRemoteView(const StrPtr &id, DbArray &rows, Error *e);
    int RemoteViewChanged(const StrPtr &id, const DbArray &rows, Error *e);
    void ListArchiveLimits(const StrPtr &id, DbArray &out, Error *e);
    void PutArchiveLimits(const StrPtr &id, DbArray &rows, Error *e);
    int ArchiveLimitsChanged(const StrPtr &id, const DbArray &rows, Error *e);
    // Every row of the remote: its depot map and its archive limits.
    void DelRemoteView(const StrPtr &id, Error *e);
    int GetStash(DmrStash &row, Error *e);
    void PutStash(const DmrStash &row, Error *e);
    void DelStash(const DmrStash &row, Error *e);
    // type 0 switch, 1 tangent, 2 both.
    void ListStashes(const StrPtr &client, int type, DbArray &out, Error *e);

    // The logger (db.logger; dm/dmlogger.cc): entries recorded while a
    // command runs, written by the release when the "logger" counter
    // exists; LogChange above.
    void LogRecord(const StrPtr &key, const StrPtr &attr);
    void LogJob(const DmrJob &row);
    void LogJob(const DmrFix &row);
    void FlushLogger(Error *e);
    void ClearLogger(Error *e);

private:
    void BumpConfigVersion(void *table, const StrPtr &server, Error *e);
    void StateFileName(StrBuf &out, int journalCopy) const;

    DbEnv *env;
    DbArray *loggerRows;
    DbArray *callerRevs;
    DbJournal *journal = nullptr;
    StrBuf configServerName;
    StrBuf appName;
    uint32_t flags = 0;
    int haveTable, viewTable, workingTable, locksTable, resolveTable;
    StrBuf work2;
    ViewMap *cachedMap = nullptr;
    const StrPtr *stateFile;
    const char *shared;
    int removeSequence = 0;
    int peeking = 2;
    EntityLocks *serverLocks;
    StrBuf work3;
    StrBuf serverId;
    Handlers *cleanup;
    ServerLogDefMaker logDefMaker = nullptr;
    StrBuf taskStream;
    ViewMap *taskStreamMap = nullptr;
};

// The configure command's argument: "[name#]var[=value]".
void ParseConfigArg(const StrPtr &text, StrBuf &server, StrBuf &var, StrBuf &value, int expectValue, Error *e);
// The configure command's value checks; may rewrite a "minClient" value.
void CheckConfigValue(const StrPtr &server, const StrPtr &var, StrBuf &value, int releaseFlag, Error *e);
int IsSizeSetting(const StrPtr &text);
// Refuses an empty server name and "any"; whether an error is set.
int ConfigRequireServerName(const StrPtr &server, const StrPtr &var, Error *e);
