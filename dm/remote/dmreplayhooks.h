// The hooks of a replay that keeps a replica: archive copies scheduled for
// replayed revisions, the replica's own user and ticket rows kept, archive
// deletions carried out.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "db/replay.h"
#include "lbr/lbrstatus.h"
#include "support/error.h"
#include "support/strbuf.h"

class DbEnv;
class Dm;
class ErrorLog;
class DmServices;
class DbTable;
struct DmrRev;

// Where a hook's status-table figures go (performance tracking of the
// command that replays): none while log is null.
struct DmHookTracking {
    int level = 0;
    StrBuf command;
    ErrorLog *log = nullptr;
    void Report(LbrStatus &status) const;
};

// db.rev, db.revsx, db.revsh and db.revux: each replayed revision with an
// archive of its own schedules its copy in "rdb.lbr"; a deleted one
// cancels a copy still pending. The rows of one replayed batch wait in
// memory and go into "rdb.lbr" in one commit before the batch's
// revisions are written (when its tables are locked), so that no
// revision is in the tables without its transfer, and one wait for the
// disk serves the whole batch.
class ReplicaHook : public DbJnlHook {
public:
    // root: the directory of "rdb.lbr".
    explicit ReplicaHook(const StrPtr &root);
    ~ReplicaHook() override;

    int Put(int table, int op, int phase, void *row, Error *e) override;
    int Del(int table, int phase, int forced, void *row, Error *e) override;
    int LockTables(DbLockSet *ls) override;
    void Flush() override;
    // Schedules the copy at once (outside a replay).
    int ScheduleCopy(int table, const void *row, Error *e);
    void SetTracking(const DmHookTracking &t) { tracking = t; }
    // The archive filter: a revision it refuses has no copy scheduled.
    using ArchiveFilter = std::function<bool(const DmrRev &rev, Error *e)>;
    void SetArchiveFilter(ArchiveFilter f) { filter = std::move(f); }

protected:
    // Writes the waiting rows in one commit of "rdb.lbr".
    void CommitWaiting(Error *e);

private:
    // A scheduled copy, or (cancel) a deletion's cancel of a pending one.
    struct Waiting {
        bool cancel;
        int table;
        LbrStatusEntry row;
    };
    void Queue(int table, const void *row);

    std::unique_ptr<LbrStatus> status;
    std::vector<Waiting> waiting;
    // A failed commit at LockTables, told at the batch's first write.
    Error failed;
    DmHookTracking tracking;
    ArchiveFilter filter;
};

// db.user: the replica's own copies in db.user.rp follow the master's rows
// but keep their tickets while the password stands.
class UserHook final : public DbJnlHook {
public:
    int Put(int table, int op, int phase, void *row, Error *e) override;
    int Del(int table, int phase, int forced, void *row, Error *e) override;
    int LockTables(DbLockSet *ls) override;

private:
    DbTable *userRp = nullptr, *user = nullptr, *ticketRp = nullptr;
};

// db.ticket: a deleted ticket goes from db.ticket.rp too.
class TicketHook final : public DbJnlHook {
public:
    int Put(int, int, int, void *, Error *) override { return 0; }
    int Del(int table, int phase, int forced, void *row, Error *e) override;
    int LockTables(DbLockSet *ls) override;

private:
    DbTable *ticketRp = nullptr;
};

// Archive records: a deletion is passed on into this server's journal and
// the archive revision removed.
class ArchiveHook final : public DbLbrHook {
public:
    // journal may be null (not passed on).
    ArchiveHook(DmServices *s, DbJournal *j) : services(s), journal(j) {}
    void Put(DbJournalArchiveNote &, Error *) override {}
    void Del(DbJournalArchiveNote &rec, Error *e) override;

private:
    DmServices *services;
    DbJournal *journal;
};

// Graph archive records ("pk"): an added file of a graph repository is
// scheduled for transfer in "rdb.lbr" (as "rpl.archive.graph" says); a
// removed one is deleted here, but only inside the depot's own archive
// directory.
class GraphHook final : public DbGraphHook {
public:
    // root: the directory of "rdb.lbr".
    GraphHook(DmServices *s, const StrPtr &root);
    ~GraphHook() override;
    void Put(DbJournalArchiveNote &rec, Error *e) override;
    void Del(DbJournalArchiveNote &rec, Error *e) override;
    void Flush() override;
    void SetTracking(const DmHookTracking &t) { tracking = t; }

private:
    DmServices *services;
    std::unique_ptr<LbrStatus> status;
    DmHookTracking tracking;
};

// Transaction markers ("mx", "ex"): their two integers, for the pull's
// position notes; either destination may be null.
class TransactionHook final : public DbJnlTxHook {
public:
    TransactionHook(int64_t *firstOut, int64_t *secondOut) : first(firstOut), second(secondOut) {}
    void Marker(int64_t a, int64_t b, Error *) override {
        if (first) *first = a;
        if (second) *second = b;
    }

private:
    int64_t *first, *second;
};

// The hooks of one replay, installed in env for the life of the object
// and taken out again when it goes.
class DmReplicaHooks {
public:
    struct Choice {
        bool users = false;              // db.user and db.ticket
        bool revisions = false;          // archive copies of replayed revisions
        bool shelvedRevisions = false;   // ... of db.revsh too
        bool archives = false;           // archive deletions carried out
        bool taskRevisions = false;      // ... of db.revtx too
        bool graph = false;              // graph archive records
    };
    // root: the directory of "rdb.lbr"; journal may be null.
    DmReplicaHooks(DbEnv *env, const StrPtr &root, DmServices *services, DbJournal *journal, const Choice &choice);
    ~DmReplicaHooks();
    void SetTracking(const DmHookTracking &t);
    void SetArchiveFilter(const ReplicaHook::ArchiveFilter &f);
    DmReplicaHooks(const DmReplicaHooks &) = delete;
    DmReplicaHooks &operator=(const DmReplicaHooks &) = delete;

private:
    DbEnv *env;
    std::unique_ptr<ReplicaHook> revs;
    UserHook users;
    TicketHook tickets;
    std::unique_ptr<ArchiveHook> archives;
    std::unique_ptr<GraphHook> graph;
};

// db.rev of an edge server: archive copies scheduled as on a replica
// (none when the edge's archives come otherwise), and a revision the
// commit server deleted leaves none of this edge's labels or opened files
// at it. A batch holding a deletion is applied in one phase, with the
// tables the purge writes locked.
class EdgeServerHook final : public ReplicaHook {
public:
    // serverId: this edge's; root: the directory of "rdb.lbr".
    EdgeServerHook(Dm *d, const StrPtr &serverId, const StrPtr &root) : ReplicaHook(root), dm(d), id(serverId) {}
    void SetSkipArchives() { skipArchives = true; }

    int Put(int table, int op, int phase, void *row, Error *e) override;
    int Del(int table, int phase, int forced, void *row, Error *e) override;
    int LockTables(DbLockSet *ls) override;
    int PendingCount(DbLockSet *) override { return deletions; }
    void Flush() override;

private:
    void Purge(const DmrRev &rev, Error *e);
    void LoadOwnLabels(Error *e);

    Dm *dm;
    StrBuf id;
    bool skipArchives = false;
    int deletions = 0;   // queued since the last LockTables
    DbTable *label = nullptr, *working = nullptr, *locks = nullptr, *resolve = nullptr, *domain = nullptr;
    bool labelsLoaded = false;
    std::vector<StrBuf> ownLabels;
};
