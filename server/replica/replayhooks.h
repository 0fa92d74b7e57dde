// Replay hooks of the offline transaction-bounded replay: while a journal is
// replayed into the tables of a running server, the clients and labels whose
// rows a batch rewrites are held under their entity locks, so that commands
// of that server do not work on them in the middle of the batch.
#pragma once

#include <memory>
#include <vector>

#include "db/replay.h"
#include "support/strbuf.h"

class ServerLocks;

// The names a phase collects, shared by the four kinds below.
struct EntityNames {
    std::vector<StrBuf> clients;   // in the order seen
    std::vector<StrBuf> labels;
};

class EntityHook : public DbJnlHook {
public:
    // locks may be null: the names are then only collected and dropped.
    EntityHook(EntityNames *shared, ServerLocks *serverLocks) : names(shared), locks(serverLocks) {}
    // Drops the locks still held and the names (the lists outlive it).
    ~EntityHook() override;

    int Put(int table, int op, int phase, void *row, Error *e) override;
    int Del(int table, int phase, int forced, void *row, Error *e) override;
    // Takes the collected names' locks (labels sorted first, then clients)
    // before the phase locks its tables; never fails the replay.
    int LockTables(DbLockSet *ls) override;
    // After each phase's tables are unlocked: every entity lock goes; the
    // names not yet locked stay for their own phase.
    void Flush() override;

protected:
    virtual void AddEntity(const void *row) = 0;
    // Adds a name once; empty names are not entities.
    static void AddName(std::vector<StrBuf> &list, const StrPtr &name);
    // The client of a client path ("//client/..."): its first component.
    void AddClientOf(const StrPtr &clientFile);

    EntityNames *names;
    ServerLocks *locks;
};

class HaveEntityHook final : public EntityHook {
public:
    using EntityHook::EntityHook;

protected:
    void AddEntity(const void *row) override;
};

class WorkingEntityHook final : public EntityHook {
public:
    using EntityHook::EntityHook;

protected:
    void AddEntity(const void *row) override;
};

class ResolveEntityHook final : public EntityHook {
public:
    using EntityHook::EntityHook;

protected:
    void AddEntity(const void *row) override;
};

class LabelEntityHook final : public EntityHook {
public:
    using EntityHook::EntityHook;

protected:
    void AddEntity(const void *row) override;
};

// The hooks of a replay that keeps a replica: archive copies scheduled for
// replayed revisions, the replica's own user and ticket rows kept, archive
// deletions carried out.

class Dm;
class DmServices;
class DbTable;
class LbrStatus;

// db.rev, db.revsx, db.revsh and db.revux: each replayed revision with an
// archive of its own schedules its copy in "rdb.lbr"; a deleted one
// cancels a copy still pending.
class ReplicaHook final : public DbJnlHook {
public:
    // root: the directory of "rdb.lbr".
    explicit ReplicaHook(const StrPtr &root);
    ~ReplicaHook() override;

    int Put(int table, int op, int phase, void *row, Error *e) override;
    int Del(int table, int phase, int forced, void *row, Error *e) override;
    void Flush() override;
    int ScheduleCopy(int table, const void *row, Error *e);

private:
    std::unique_ptr<LbrStatus> status;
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
