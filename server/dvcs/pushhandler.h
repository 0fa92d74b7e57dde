// PushHandler: the receiving side of a push (and, later, of a fetch). Over
// one connection it pulls the bundle into a temporary file, analyses it
// with the import engine, pulls the archive content it lacks straight into
// this server's archives, runs the push triggers and commits.
//
// The zip and archive messages that arrive meanwhile find their state
// through two handles in the connection's Handlers: "ZipHandle" (the
// temporary bundle file, from the request to push-ZipClose) and
// "PushTargetHandle" (the handler, the engine and the archive being
// received). A failure inside one of those messages is never answered to
// the partner: it is kept in the handle and becomes the command's when the
// wait for the partner ends.
#pragma once

#include <memory>
#include <string>

#include "support/error.h"
#include "support/strbuf.h"

class DmRpc;
class DmUnzipData;
class DvcsTriggers;
class FetchArchiveChecker;
class FetchDigester;
class Handlers;
class JobMgr;
class Rh;
class Rpc;
class RpcForward;
class SearchableUnzipFile;
struct DmrChange;

class PushHandler {
public:
    static const char *const ZipHandleName;      // "ZipHandle"
    static const char *const TargetHandleName;   // "PushTargetHandle"

    explicit PushHandler(Rh *rh);
    ~PushHandler();
    PushHandler(const PushHandler &) = delete;
    PushHandler &operator=(const PushHandler &) = delete;

    // The body of "rmt-Push" on the target.
    void ReceivePush(Error *e);
    bool Committed() const { return committed; }

    // --- The fetching side -----------------------------------------------
    // Before "rmt-Fetch" goes out: the engine, the remote spec's archive
    // limits, the triggers, and the handles the partner's answer fills on
    // the partner connection (its messages are waited for through the
    // forwarder).
    void SetupFetch(DmRpc *partner, RpcForward *forward, const StrPtr *remote, bool archives, bool isPreview,
                    bool verbose, const StrPtr *outputFlags, bool wantsProgress, Error *e);
    // After the partner's answer: true when a whole bundle arrived; false
    // when none came (the partner had nothing or refused, and said so) or
    // it came broken (e set).
    bool FetchedZip(Error *e);
    // Analysis, then (no preview, no conflict) locks, archives, commit and
    // "push-FetchComplete".
    void ImportFetch(const StrPtr *remote, bool archives, Error *e);
    void ReportFetched(Error *e);
    // LastFetch (forward only) and, into a server that had no revisions,
    // LastPush.
    void UpdateFetchRemoteSpec(const StrPtr *remote, Error *e);
    // After the sync: the older archives of files beyond their limits.
    void PurgeArchiveLimits(Error *e);
    int ConflictCount() const;
    // The conflicting changes, lowest first after SortConflicts.
    const DmrChange *NextConflict();
    void SortConflicts();

    // The bodies of the transfer messages; handles are the connection's.
    static void ZipOpen(Rpc *conn, Handlers &handles, Error *e);
    static void ZipWrite(Rpc *conn, Handlers &handles, Error *e);
    static void ZipClose(Rpc *conn, Handlers &handles, Error *e);
    static void ArchiveOpen(Rpc *conn, Handlers &handles, Error *e);
    static void ArchiveWrite(Rpc *conn, Handlers &handles, Error *e);
    static void ArchiveClose(Rpc *conn, Handlers &handles, Error *e);

private:
    friend class PushTargetHandle;

    void MakeEngine(bool verifyDigests, Error *e);
    // The temporary bundle file and its handle on the partner connection.
    bool InstallZipHandle(const char *prefix, Rpc *partner, Handlers &handles, Error *e);
    void RequestZip(Rpc *partner, Handlers &handles, Error *e);
    void AnalyzeZip(Error *e);
    void FetchArchives(Rpc *partner, bool request, Error *e);
    void LoadArchiveLimits(const StrPtr *remote, bool archives, Error *e);
    void LoadTriggers(Error *e);
    void ReportFetchPreview();
    void CommitPush(Error *e);
    void ReportPreview();
    void ReportItems();
    void ReportImportStatistics();

    Rh *rh;
    std::string zipFile;
    std::unique_ptr<JobMgr> jobs;
    std::unique_ptr<FetchDigester> digester;
    std::unique_ptr<FetchArchiveChecker> checker;
    std::unique_ptr<DmUnzipData> engine;
    std::unique_ptr<DvcsTriggers> triggers;
    std::unique_ptr<SearchableUnzipFile> zip;
    class PushTargetHandle *target = nullptr;   // owned by the handlers
    bool preview = false;
    int output = 0;
    int outputSkip = 7;
    bool progress = false;
    bool committed = false;
    int firstChange = -1, lastChange = -1;
    // Fetch: the partner connection and the forwarder its answers come
    // through; whether the remote spec limits archives.
    DmRpc *fetchPartner = nullptr;
    RpcForward *forward = nullptr;
    bool hasArchiveLimits = false;
    int archivesReceived = 0;
};

// The service check and gate bits of a partner: false (with "Servers are
// not compatible: ...") when it may not exchange changes with this server.
bool CheckPartnerCompatible(Rh *rh, Error *e);

// "c", "f", "i": bits 1 (changes), 2 (revisions), 4 (integrations).
int ParseImportOutputFlags(const StrPtr *flags);
