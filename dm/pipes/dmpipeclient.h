// Record pipes over the per-client tables: the have, opened-file and
// resolve rows of the current file argument; the rows of every client or
// label for a set of files; and other tables' rows presented as
// opened-file rows.
#pragma once

#include <cstdint>
#include <memory>

#include "map/mappipes.h"
#include "schema/dbpipe.h"
#include "schema/dbpipeprobe.h"
#include "schema/dbpipeselect.h"
#include "schema/dmrrows.h"

class DbLockSet;
class Dm;
class DmFileArgs;
class ViewMap;

// --- The current argument's client rows -------------------------------------------
// Modes of the have and opened-file openers:
//   0 the depot path within the argument (depot syntax) and the protections;
//   1 the depot path or the client path within the argument (DmPipeSync);
//   2 the depot path within the argument.
// A client-syntax argument is read within its client-side map; mode 0
// then checks the protections only and mode 1 the depot path only.
// peek 1 reads with the peek lock.

DbPipe *DmOpenHavePipe(DbLockSet &ls, DmFileArgs &args, int mode, int peek);
// table < 0: db.working, the table of ordinary opened rows (a graph
// workspace's db.workingg is read only by naming it).
DbPipe *DmOpenWorkingPipe(DbLockSet &ls, DmFileArgs &args, int mode, int peek, int table = -1);
// table < 0: the current client's resolve table.
DbPipe *DmOpenResolvePipe(DbLockSet &ls, DmFileArgs &args, int peek, int table = -1);
// Any table: the rows the lock set captured for it when there are any
// (positioned by order, else by the array's own order), else a scan.
DbPipe *DmOpenTablePipe(DbLockSet &ls, int table, const char *order, int peek);

// Keeps a row when its depot path lies in the argument's depot-side limit
// or its client path in the argument's limit map.
class DmPipeSync : public DbPipeSelector {
public:
    DmPipeSync(const DbRecord &layout, const char *depotColumn, const char *clientColumn, ViewMap *limitLHS,
               ViewMap *limitMap);
    int Select(const void *row) override;

private:
    const DbRecord &layout;
    int depotCol, clientCol;
    ViewMap *limitLHS, *limitMap;
};

// --- Resolve and integration rows ----------------------------------------------------

// One row per resolve action recorded in a resolve row: the resolve
// columns, the action type (0 content, 1 filetype, 2 branch, 3 delete,
// 4 move, 5 attributes, 6 charset) and whether it was resolved.
struct DmpResolveAct {
    StrBuf RStfile;
    StrBuf RSffile;
    int32_t RSsfrev = 0;
    int32_t RSefrev = 0;
    int32_t RSstrev = 0;
    int32_t RSetrev = 0;
    DmIntegHow RShow = HowMergeFrom;
    int32_t RSstate = 0;
    StrBuf RSbfile;
    int32_t RSbrev = 0;
    int32_t RSAtype = 0;
    int32_t RSAres = 0;
};

class DmPipeResolveAct : public DbPipeThru {
public:
    explicit DmPipeResolveAct(DbPipe *upstream);
    ~DmPipeResolveAct() override;
    int Fetch(void *row, Error *e) override;
    void Position(const void *key) override { DbPipe::Position(key); }

    static constexpr int ActionTypes = 7;

private:
    DbRecord own;
    DmrResolve current;
    int next = ActionTypes;   // ActionTypes: fetch a new row first
};

// Splits the combined integration kinds of integration or resolve rows:
// "moved from/undid" (24) into 14 and 22, "moved into/undone" (25) into 15
// and 23, as two consecutive rows.
class DmPipeResolveHow : public DbPipeThru {
public:
    explicit DmPipeResolveHow(DbPipe *upstream);
    ~DmPipeResolveHow() override;
    int Fetch(void *row, Error *e) override;

private:
    int howCol;
    void *spare = nullptr;
    bool pending = false;
};

// --- Every client, every label ----------------------------------------------------------

// The have rows (or opened-file rows) of every client whose view covers
// the map's files: clients in name order, each client's rows in client
// path order. For opened files only clients holding lock rows on the
// map's files are visited (with onlyLocked, locked ones).
class DmPipeAllClients : public DbPipeThru {
public:
    DmPipeAllClients(DbLockSet &ls, DmFileArgs &args, int clientTable, ViewMap *fileMap, int onlyLocked);
    ~DmPipeAllClients() override;
    int Fetch(void *row, Error *e) override;
    int InMemory(Error *e) override;

    // Clients set up so far.
    int ClientsVisited() const { return visited; }

private:
    Dm *dm;
    DbPipe *clients;
    DbPipeMapScan *scan;
    DbPipeMapCheck *check;
    std::unique_ptr<ViewMap> joined;
    ViewMap *fileMap;
    DmrDomain current;
    bool started = false;
    int visited = 0;
};

// The db.label rows of every label for the map's files: labels in name
// order, each label's rows in file order.
class DmPipeAllLabels : public DbPipeThru {
public:
    DmPipeAllLabels(DbLockSet &ls, Dm *dm, ViewMap *fileMap);
    ~DmPipeAllLabels() override;
    int Fetch(void *row, Error *e) override;
    int InMemory(Error *e) override;

private:
    DbPipe *labels;
    DbPipeProbe *probe;
    DbPipeMapScan *scan;
    ViewMap *fileMap;
    DmrDomain current;
    bool started = false;
};

// --- Other rows as opened-file rows -------------------------------------------------------
// Output layout db.working, or db.workingg for that table.

class DmPipeLocksWorking : public DbPipeThru {
public:
    DmPipeLocksWorking(DbPipe *locks, int workingTable);
    ~DmPipeLocksWorking() override;
    int Fetch(void *row, Error *e) override;

private:
    void *spare;
    int table;
};

// "edit" rows of the have revisions of the current client, with the
// trait set and status of the revision it has.
class DmPipeHaveRevWorking : public DbPipeThru {
public:
    DmPipeHaveRevWorking(DbLockSet &ls, DmFileArgs &args);
    ~DmPipeHaveRevWorking() override;
    int Fetch(void *row, Error *e) override;

private:
    DmFileArgs &args;
    DbPipe *revProbe;
    void *spare;
    void *probeRow;
    int haveFile, haveCfile, haveRev, haveType, headFile, headRev, headTraits, headLazy;
};

// Exclusive opens as locked opened-file rows; a client bound to another
// server shows that server's id in the client path.
class DmPipeExclWorking : public DbPipeThru {
public:
    DmPipeExclWorking(DbLockSet &ls, DbPipe *excl, const StrPtr &serverId, int localWithoutId, int workingTable);
    ~DmPipeExclWorking() override;
    int Fetch(void *row, Error *e) override;

private:
    void *spare;
    DbPipe *domainProbe;
    DbPipe *lockProbe;
    DmrDomain domain;
    DmrLocks lock;
    int localWithoutId;
    StrBuf serverId;
    int table;
};
