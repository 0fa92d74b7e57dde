// Replay hooks of the offline transaction-bounded replay: while a journal is
// replayed into the tables of a running server, the clients and labels whose
// rows a batch rewrites are held under their entity locks, so that commands
// of that server do not work on them in the middle of the batch.
#pragma once

#include <memory>
#include <vector>

#include "db/replay.h"
#include "dm/remote/dmreplayhooks.h"
#include "support/strbuf.h"

class DbTable;
class Dm;
struct DmrRev;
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

// db.counters of a replica: the counters that number things ("change",
// "job", "journal", ...) never go backwards here, whatever the journal
// says; a batch that rewrites "journal" holds the server's journal lock
// (taken once a batch, released after the rotation that follows).
class ProtectedCounterHook final : public DbJnlHook {
public:
    explicit ProtectedCounterHook(ServerLocks *serverLocks) : locks(serverLocks) {}
    ~ProtectedCounterHook() override;
    int Put(int table, int op, int phase, void *row, Error *e) override;
    int Del(int, int, int, void *, Error *) override { return 0; }
    int LockTables(DbLockSet *ls) override;

private:
    ServerLocks *locks;
    DbTable *counters = nullptr;
    int journalLocks = 0;   // in this batch
};

// db.config: a deleted row of this server's (or of "any") puts its
// tunable back to the default in the running process.
class ConfigHook final : public DbJnlHook {
public:
    explicit ConfigHook(const StrPtr &serverName) : name(serverName) {}
    int Put(int, int, int, void *, Error *) override { return 0; }
    int Del(int table, int phase, int forced, void *row, Error *e) override;

private:
    StrBuf name;
};

// db.domain and db.view of an edge server: the edge keeps its own version
// of a domain bound to it (and of that domain's view) whatever the commit
// server's journal says; deletions of it are applied. The two instances
// share one list of the names kept in a batch.
class ESDomainHook final : public DbJnlHook {
public:
    ESDomainHook(const StrPtr &serverId, std::vector<StrBuf> *sharedIgnored);
    int Put(int table, int op, int phase, void *row, Error *e) override;
    int Del(int, int, int, void *, Error *) override { return 0; }
    bool Ignore(int table, int op, void *row, Error *e) override;
    void Flush() override { ignored->clear(); }

private:
    StrBuf id;
    std::vector<StrBuf> *ignored;
};
