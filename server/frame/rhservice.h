// RhService: the server's listening RPC service for one pass of q9d. It
// owns the endpoint, the dispatch tables and the pass's settings, and its
// constructor prepares the database for serving (shared monitor tables,
// server identity, journal, existence check, authentication switches, the
// automatic upgrade, the transfer service).
//
// RhThread is the unit of work that runs one request handler on a worker;
// RhProcess holds the threader's process hooks, which close the listening
// socket (in a fresh worker, and in the main process when a stop or restart
// is asked so that the blocking accept returns).
#pragma once

#include <cstdint>

#include "rpc/rpc.h"
#include "sys/process.h"
#include "sys/thread.h"

class Dm;
class Enviro;
class Options;
class Rh;
class ServerSettings;
struct DbTableDesc;

// The transfer-service master connection; made when both "net.x3.start"
// and "net.x3.cfg" are set.
class XferMaster;

class RhService : public RpcService {
public:
    // settings is taken over (deleted by the destructor). Failures are left
    // in e; the caller reports them and exits.
    RhService(const DbTableDesc *tables, ServerSettings *settings, int inetd, Options *options, Enviro *environment,
              Error *e);
    ~RhService() override;

    const DbTableDesc *Tables() const { return tables; }
    ServerSettings *Settings() const { return settings; }
    Options *GetOptions() const { return options; }
    Enviro *Environment() const { return environment; }
    int IsInetd() const { return inetd; }

    // Seconds since 1970 at which the database preparation finished.
    int64_t StartTime() const { return startTime; }
    XferMaster *TransferMaster() const { return transferMaster; }

    // The pass number; a handler remembers the value at its construction,
    // a later change tells it the server has restarted.
    int PassNumber() const { return passNumber; }
    void SetPassNumber(int n) { passNumber = n; }

    // Gives the data manager the server id and the role flags derived from
    // the settings.
    static void SetServerIdentity(ServerSettings *settings, Dm *dm);

private:
    const DbTableDesc *tables;
    ServerSettings *settings;
    Options *options;
    Enviro *environment;
    int inetd;
    int64_t startTime = 0;
    XferMaster *transferMaster = nullptr;
    // Written by the main thread and read by handlers of the same process
    // (single mode); a forked worker sees its own copy.
    volatile int passNumber = 0;
};

// The database existence check of start-up. A root without table files
// is a new database: its tables are created here and the upgrade steps
// that follow bring it to the server's level. A root that cannot hold
// table files fails.
void CheckDatabaseExists(Dm *dm, const StrPtr &root, int errorLogConfigured, Error *e);

class RhThread : public Thread {
public:
    explicit RhThread(Rh *handler) : rh(handler) {}
    ~RhThread() override;
    void Run() override;

private:
    Rh *rh;
};

class RhProcess : public Process {
public:
    explicit RhProcess(RhService *s) : service(s) {}
    void Child() override;
    void Cancel() override;

private:
    RhService *service;
};
