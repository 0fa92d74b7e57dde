// What the data manager needs of the server frame, as interfaces: the
// server's named entity locks and the definition of one structured log.
// The server frame supplies the implementations.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "db/keepalive.h"
#include "dm/dmloggable.h"
#include "dm/ident/dmright.h"
#include "schema/vocabserver.h"
#include "support/error.h"
#include "support/strbuf.h"

// Named server locks. For the kinds "clientEntity" and "labelEntity" a
// lock this command already holds is counted again, not taken twice; an
// unlock drops the count first.
class EntityLocks {
public:
    virtual ~EntityLocks() = default;
    virtual void Lock(const StrPtr &kind, const StrPtr &name, int exclusive, Error *e) = 0;
    virtual void Unlock(const StrPtr &kind, const StrPtr &name, int flag, Error *e) = 0;
};

// One structured log's definition, as the configuration checks use it.
class ServerLogDef {
public:
    virtual ~ServerLogDef() = default;
    // Comma-separated event names, each trimmed.
    virtual void SetEvents(const StrPtr &text) = 0;
    virtual int CapturesEvents() const = 0;
    // One of the known format names sets the format; anything else leaves
    // it unset.
    virtual void SetFormat(const StrPtr &text) = 0;
    virtual int HasFormat() const = 0;
    virtual void SetFile(const StrPtr &path) = 0;
    // The file name for rotation number n (below 0: the plain name).
    virtual void RotatedName(StrBuf &target, int n) const = 0;
    // Nonzero when name is one of the log's file names; n its rotation
    // number (-1 for the plain name).
    virtual int ParseRotatedName(const StrPtr &name, int &n) const = 0;
    // A definition with a file gets the default format and events when
    // none were set.
    virtual void Complete() = 0;
};

// Makes an empty log definition (owned by the caller).
using ServerLogDefMaker = ServerLogDef *(*)();

class Dm;
class ServerSettings;
class DbArray;
class DbLockSet;
class DbPipe;
class Lbr;
class RemoteServer;
class DmRemoteServer;
struct DmRemoteSettings;
class EntityLocks;
class StrArray;
struct DmrWorking;
struct DmrDomain;
struct DmrChange;
struct DmrDesc;
class ViewMap;
struct DiskSpaceInfo;
struct DmrDepot;
struct DmrRepo;
struct DmrRev;
struct DmServicesState;
class LabelContents;

// Makes the connection object of a remote depot's server (or of the
// central authorization server), owned by the caller. The remote calls
// supply it; without one, remote depots have no connection.
using RemoteServerMaker = RemoteServer *(*)(const StrPtr &name, const StrPtr &address, int unicode,
                                            ServerSettings *settings, Dm *dm);

// What DmServices reads of the server's settings, copied once when the
// handler is made. The minimums are byte counts, negative for a
// percentage until the constructor resolves them.
struct DmServicesConfig {
    enum { MIN_ROOT, MIN_JOURNAL, MIN_LOG, MIN_TEMP, MIN_DEPOT, MIN_COUNT };
    StrBuf journal;         // the journal file ("" for none)
    StrBuf log;             // the error log ("" for none)
    StrBuf journalPrefix;   // "journalPrefix"
    StrBuf depotRoot;       // "server.depot.root"
    StrBuf authServer;      // "Q9AUTH"
    StrBuf serverId;        // this server's own id ("server.id")
    StrBuf commitServer;    // "Q9TARGET" of an edge server
    StrBuf changeServer;    // "Q9CHANGE": where change numbers come from
    StrBuf jobServer;       // where job and traitlot numbers come from
    // What calls to other servers need (null: this server makes none).
    std::shared_ptr<const DmRemoteSettings> remote;
    int unicode = 0;
    int64_t minimums[MIN_COUNT] = {};
    RemoteServerMaker remoteMaker = nullptr;
    // Measures the file system holding a path; null: FileSys::GetDiskSpace.
    void (*measure)(const StrPtr &path, DiskSpaceInfo *info, Error *e) = nullptr;
};

// The data-manager services of one request handler or background task:
// made next to its Dm and living as long as the handler. It holds what the
// handler's commands need beyond the tables: the depot maps and rows, the
// connections to remote depots' servers, the commit server's release
// queues, temporary labels, the archive and graph-object fetch callbacks
// and cached trigger rows; it maps librarian files to archive paths and
// makes the archive objects of revisions, and checks the file systems for
// free space.
class DmServices {
public:
    // Passes an event to the server's structured logs; how many took it.
    using EventSink = int (*)(void *context, DmLoggable &event);
    // Asks the master for a missing archive revision; 0 when it could not.
    using FetchCallback = int (*)(void *context, const DmrRev &rev, Error *e);
    // Asks the master for a graph object this server lacks (repository
    // depot path, the id's 40 hex digits); 1 when it brought files that
    // may hold it.
    using GraphFetchCallback = int (*)(void *context, const StrPtr &repo, const StrPtr &hex, Error *e);

    // dm and settings stay the caller's. Without a configuration no disk
    // check is made and no depot root applies.
    DmServices(Dm *dm, ServerSettings *settings, Error *e);
    DmServices(Dm *dm, ServerSettings *settings, const DmServicesConfig &config, Error *e);
    ~DmServices();
    DmServices(const DmServices &) = delete;
    DmServices &operator=(const DmServices &) = delete;

    Dm *GetDm() const { return dm; }
    ServerSettings *Settings() const { return settings; }
    const DmServicesConfig &Config() const { return config; }

    // (Re)builds the depot-derived fields.
    void LoadDepotMaps(Error *e);

    void SetEventSink(EventSink sink, void *context) {
        eventSink = sink;
        eventContext = context;
    }
    int LogEvent(DmLoggable &event) { return eventSink ? eventSink(eventContext, event) : 0; }

    // The command's own check of whether it should go on, for the waits
    // of its calls to other servers (it stays the caller's).
    void SetKeepAlive(DbKeepAlive *k) { keepAlive = k; }

    void SetFetchCallback(void *context, FetchCallback cb) {
        fetchCallback = cb;
        fetchContext = context;
    }
    FetchCallback GetFetchCallback() const { return fetchCallback; }
    void *GetFetchContext() const { return fetchContext; }
    // Runs the fetch callback when one is set; 0 when none is or it failed.
    int FetchArchive(const DmrRev &rev, Error *e);
    void SetGraphFetchCallback(void *context, GraphFetchCallback cb) {
        graphFetchCallback = cb;
        graphFetchContext = context;
    }

    int CurrentRepo() const { return currentRepo; }

    // Depots, from db.depot by LoadDepotMaps (dm/dmdepotmaps.cc). The
    // depot map has one line per depot row, in row order: the pattern
    // "//name/..." to the remote path for a remote depot, to itself for
    // every other; the archive map the pattern of each depot that is not
    // remote to its map field; the local map the local and stream depots,
    // the other map the rest.
    ViewMap *DepotMap() const;
    ViewMap *ArchiveMap() const;
    ViewMap *LocalDepotsMap() const;
    DbArray *Depots() const;
    const DmrDepot *SpecDepot() const;
    ViewMap *SpecDepotView() const;
    const DmrDepot *TangentDepot() const;
    const StrPtr &UnloadDepot() const;
    // The type of the depot whose pattern holds the path: 0 (local) when
    // none does.
    int DepotType(const StrPtr &path);
    const DmrDepot *FindDepot(const StrPtr &path);
    // The depot row of a revision's archive: its depot file's, unless a
    // local or stream depot's revision keeps its archive under another
    // librarian file, then that file's (null when none holds it).
    const DmrDepot *FindArchiveDepot(const DmrRev &rev);
    // The stream depth of the path's depot (at least 1), its name to
    // depotName; 0 when no depot holds the path.
    int StreamDepth(const StrPtr &path, StrBuf *depotName);
    // The stream part of a path in a stream depot ("//" and depth + 1
    // components) and the depth; 0 when there is none.
    int StreamFromPath(const StrPtr &path, StrBuf &out);

    // --- Archives (dm/dmservicesarch.cc) ------------------------------
    // The archive path of a librarian file, through the archive map (the
    // maps are reloaded once on a miss) and "server.depot.root"; false
    // with the error set when it maps nowhere. A librarian file with "."
    // or ".." components, or a NUL, maps nowhere.
    bool MapArchive(const StrPtr &lbrFile, StrBuf &out, Error *e);
    // A new librarian object (owned by the caller) for an archive revision;
    // null with the error set.
    Lbr *MakeLbr(const StrPtr &lbrFile, const StrPtr &lbrRev, int lbrType, Error *e);
    // The object that reads a revision's archive wherever its depot keeps
    // it (a remote depot's server, a graph pack, the archive files).
    Lbr *OpenRevArchive(const DmrRev &rev, Error *e);
    // The raw pack object (type 9) of a graph depot's librarian file.
    Lbr *OpenGraphPackArchive(const StrPtr &lbrFile, Error *e);
    // Large-file objects of a graph repository: "R/objects/lfs/ab/cd/rest".
    bool LfsObjectPath(const StrPtr &repoPath, const StrPtr &digest, StrBuf &out, Error *e);
    Lbr *OpenLfsObject(const StrPtr &repoPath, const StrPtr &digest, Error *e);
    static void RepoPackDir(const StrPtr &archivePath, StrBuf &out);
    // The loose-object kind a graph depot keeps a file type in (the
    // writer's modes); -1 for a type it keeps no object of.
    static int GitObjectKind(int fileType);
    static void RepoNamePackDir(const StrPtr &repoName, StrBuf &out, Error *e);
    // The git object id (20 bytes) from the store of the repository the
    // path lies in; repos are the caller's repository rows, repoMap has one
    // line per row in that order. An object missing here is asked for
    // through the graph fetch callback once.
    Lbr *OpenGraphBlob(const DbArray *repos, ViewMap *repoMap, const StrPtr &path, const unsigned char *id, Error *e);
    // The revision pipe over all depots: the local pipe for local depots,
    // the remote depots' servers and the spec revisions for theirs (flag
    // bits: 0x100 given to remote pipes, 0x200 spec revisions peeked,
    // 0x400 local pipe limited to local and stream depots, 0x403 drops
    // remote depots, 0x482 drops spec depots). restrictMap (depot syntax on
    // side 0) drops depots outside it. Takes the local pipe.
    DbPipe *RevPipeByDepot(DbLockSet &ls, DbPipe *local, int flags, int remoteRange, ViewMap *restrictMap);
    // The rows of a table (the user or review table), from the central
    // authorization server when "Q9AUTH" is set.
    DbPipe *FetchAuthTable(DbLockSet &ls, int table, Error *e);
    // The remote server entry of the n-th remote depot (null when none).
    RemoteServer *RemoteServerAt(int n) const;
    // The remote depots' connections' statistics, for the track report.
    void ResetRemoteStats();
    bool RemoteStatsExceed(int level) const;
    void AppendRemoteStats(int level, StrBuf &out) const;

    // --- Disk space (dm/dmdiskspace.cc) -------------------------------
    enum : int { FS_ROOT = 1, FS_JOURNAL = 2, FS_LOG = 4, FS_TEMP = 8, FS_DEPOTS = 16, FS_ALL = -1 };
    // Checks the file systems of the flag bits (the depots: every depot
    // that is not remote) against their minimums and the estimate.
    void CheckDiskSpace(int flags, int64_t estimate, Error *e);
    void CheckFileSystem(int flags, int bit, int64_t estimate, const StrPtr &name, int64_t minimum, Error *e);
    // True when the named file system was measured and is worth checking
    // (never "ramfs"); the error is left empty whatever happened.
    bool GetDiskSpace(DiskSpaceInfo &info, const StrPtr &name, Error *e);
    // The path measured for a file-system name; true when not empty.
    bool FileSystemPath(StrBuf &out, const StrPtr &name, Error *e);
    void ResolvePercentMinimums(Error *e);
    void ResolvePercent(const StrPtr &name, int64_t &setting, Error *e);
    // "Q9ROOT", "Q9JOURNAL", "Q9LOG", "TEMP", "journalPrefix" and every
    // depot that is not remote.
    void ListFileSystems(StrArray &names);
    bool FirstLocalDepot(StrBuf &out);
    // A minimum as resolved for this handler.
    int64_t Minimum(int which) const { return config.minimums[which]; }

    // The trigger table's rows, read on the first call and kept.
    DbArray *TriggerRows(Error *e);

    // The connection's label contents: temporary labels and the copies of
    // autoreload labels (dm/dmlabelcontents.h). AddTemporaryLabel gives
    // the label these rows (taken over).
    LabelContents &Labels();
    void AddTemporaryLabel(const StrPtr &name, DbArray *rows);
    void DropTemporaryLabel(const StrPtr &name, Error *e);

    // The server's services word, as the handler's settings give it.
    static constexpr SvcMask SVC_BOUND_CLIENTS = SvcBoundClients;
    static constexpr SvcMask SVC_LOCAL_OPENS = SvcLocalOpens;
    static constexpr SvcMask SVC_DISTRIBUTED_MASTER = SvcDistributedMaster;
    SvcMask ServerServices() const { return serverServices; }
    void SetServerServices(SvcMask s) { serverServices = s; }
    // "bound-clients" without "local-opens": the server keeps its own
    // clients' have and view rows.
    bool KeepsBoundClients() const {
        return (serverServices & SVC_BOUND_CLIENTS) && !(serverServices & SVC_LOCAL_OPENS);
    }

    // --- Through the commit server (dm/dmservicescommit.cc) ----------
    // The next value of a counter: locally when address is empty, else
    // from that server, checked against the local counter (a remote
    // value below it is a sequence error and allocates nothing) and then
    // stored here. 0 on failure.
    int NextCounter(const StrPtr &address, const StrPtr &name, int expected, Error *e);
    int NextChange(int expected, Error *e);
    int NextJob(int expected, Error *e);
    int NextTraitLot(int expected, Error *e);
    // The set allocator commands hand to Dm::UpdateTraits (arg: the
    // DmServices); on an edge server the commit server numbers the set, so
    // its sets, which reach the edge in the pulled journal, never share a
    // number with the edge's.
    static int NextTraitLotCallback(void *services, Error *e);
    // Registrations on the commit server; rows are packed by the caller's
    // tables (see DmRemoteServer).
    int CheckCommitServer(Error *e);
    int JournalWaitOnCommit(Error *e);
    // A client, label or stream (kind letter) added to the commit server
    // or replaced there; views and changeViews are view rows or null. A
    // name taken in the installation fails.
    void AddDomainOnCommit(char kind, const DmrDomain &row, const DbArray *views, const DbArray *changeViews,
                           int replace, Error *e);
    void DeleteDomainOnCommit(char kind, const DmrDomain &row, Error *e);
    // A change copied to the commit server (replace: PutChangeOnCommit) or
    // deleted there; fixes may be null.
    void AddChangeOnCommit(const DmrChange &change, const DmrDesc &desc, const DbArray *fixes, int replace, Error *e);
    void DeleteChangeOnCommit(const DmrChange &change, Error *e);
    bool IsEdgeServer() const { return bool(serverServices & SVC_LOCAL_OPENS); }
    // Exclusive (+l) locks held on the commit server.
    void GetExclusiveLocks(const std::vector<StrBuf> &depotFiles, const StrPtr &user, const StrPtr &client, Error *e);
    void QueueExclusiveRelease(const DmrWorking &w, Error *e);
    void ReleaseExclusiveLocks(Error *e);
    void ReleaseGlobalLocks(Error *e);
    // Both queues, exclusive releases first; a failed one does not keep
    // the other from going (the first failure is kept in e).
    void SendLockReleases(Error *e);
    // Deletes one opened file and queues the commit-server releases it
    // implies (sent by the two Release calls when the file loop ends).
    void RemoveWorking(const DmrWorking &w, int shelfCleanup, EntityLocks *locks, Error *e);
    // Exclusive (+l) opens reserved at the server a remote spec names
    // (a personal server's shared server): the files go through the
    // remote's depot map, files it does not map need no reservation there.
    // The user is the remote's user when the spec names one.
    void GetRemoteExclusiveLocks(const std::vector<StrBuf> &depotFiles, const StrPtr &user, const StrPtr &client,
                                 const StrPtr &remote, Error *e);
    // The release of those reservations; files the client still has open
    // keep theirs.
    void ReleaseRemoteLocks(const std::vector<StrBuf> &depotFiles, const StrPtr &user, const StrPtr &client,
                            const StrPtr &remote, Error *e);
    // Releases the exclusive locks of files the client no longer has open.
    void CleanExclusiveLocks(const std::vector<StrBuf> &depotFiles, const StrPtr &client, const StrPtr &user);
    // A connection for one operation (null when calls are not set up).
    std::unique_ptr<DmRemoteServer> MakeRemote(const StrPtr &address);

private:
    void RemoteExclLock(const std::vector<StrBuf> &depotFiles, const StrPtr &user, const StrPtr &client,
                        const StrPtr &remote, int release, Error *e);

public:
    // What is queued (for tests and the callers' loops).
    const std::vector<StrBuf> &PendingExclusive() const { return pendingExclusive; }
    size_t PendingGlobalCount() const;

    // The list and access maps of a command from the applicable
    // protections and graph permissions (dm/ident/dmaccess.cc). wanted is the
    // protection right asked for, or 4096 (names only) or 640 (admin, or
    // admin of a graph repository). graphVisible is set when the server
    // has graph depots.
    void BuildProtectMaps(const DbArray *applicable, const DbArray *graphPerms, DmRight wanted, ViewMap &accessMap,
                          ViewMap &listMap, int &graphVisible, Error *e);

private:
    struct StateFree {
        void operator()(DmServicesState *s) const;
    };
    DmServicesState *State();
    // The archive map's translation of a librarian file, reloading the
    // maps once on a miss.
    bool TranslateArchive(const StrPtr &lbrFile, StrBuf &out, Error *e);
    bool ApplyDepotRoot(StrBuf &path, Error *e);

    std::unique_ptr<DmServicesState, StateFree> state;
    SvcMask serverServices;
    Dm *dm;
    ServerSettings *settings;
    DmServicesConfig config;
    EventSink eventSink = nullptr;
    DbKeepAlive *keepAlive = nullptr;
    void *eventContext = nullptr;
    FetchCallback fetchCallback = nullptr;
    void *fetchContext = nullptr;
    GraphFetchCallback graphFetchCallback = nullptr;
    void *graphFetchContext = nullptr;
    int currentRepo = -1;
    // Releases queued for the commit server.
    std::vector<StrBuf> pendingExclusive;
    StrBuf pendingClient, pendingUser;
    std::vector<DmrWorking> pendingGlobal;
};
