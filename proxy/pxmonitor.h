// PxMonitor: the table pdb.monitor in the cache directory, one row per
// connection process (keyed by its process id), written according to
// "proxy.monitor.level":
//   0 nothing; 1 a row only while a file moves or traffic was reported
//   (the command's facts are remembered until then); 2 a row from a
//   command's first function to its release; 3 as 2 with the traffic
//   counts refreshed at most once per "proxy.monitor.interval" seconds.
// Every change holds the table's write lock for its read-modify-write.
#pragma once

#include <cstdint>
#include <memory>

#include "db/lockmode.h"
#include "support/error.h"
#include "support/strbuf.h"

class DbTable;

// A row as stored (the table's record layout).
struct PxMonitorRec {
    int32_t PMid = 0;
    StrBuf PMcaddr;
    StrBuf PMfunc;
    int32_t PMsdate = 0;
    int32_t PMlupdate = 0;
    int32_t PMtfltc = 0;
    int32_t PMtfltmb = 0;
    int32_t PMsenttoc = 0;
    int32_t PMrcvdfromc = 0;
    int32_t PMsenttos = 0;
    int32_t PMrcvdfroms = 0;
    StrBuf PMcurfile;
};

class PxMonitor {
public:
    explicit PxMonitor(int level);
    virtual ~PxMonitor();
    PxMonitor(const PxMonitor &) = delete;
    PxMonitor &operator=(const PxMonitor &) = delete;

    int Level() const { return level; }
    void Open(Error *e);
    static void RemoveTable(Error *e);

    void StartCommand(int pid, const StrPtr &clientAddress, const StrPtr &command, int64_t startDate, Error *e);
    void EndCommand(int pid, Error *e);
    void StartFile(const StrPtr &file, Error *e);
    void EndFile(Error *e);
    // Message counts are the low 32 bits of the connections' statistics.
    void UpdateTraffic(int faults, int faultVolume, int64_t sentToClient, int64_t rcvdFromClient, int64_t sentToServer,
                       int64_t rcvdFromServer, Error *e);
    // The -m listing at a detail (the -m text; empty is 1).
    void List(StrBuf &out, const StrPtr &detail, Error *e);
    void TrackStats(int trackLevel, StrBuf &out);

private:
    bool Write(const PxMonitorRec &row, Error *e);
    bool Read(int pid, PxMonitorRec &row, Error *e);
    bool Lock(DbLockMode mode, Error *e);
    void Unlock();

    int level;
    int64_t lastUpdate = 0;
    bool rowWritten = false;
    std::unique_ptr<DbTable> table;
    int rememberedPid = 0;
    StrBuf rememberedAddress;
    StrBuf rememberedCommand;
    int64_t rememberedStart = 0;
};

// The -l listing of pdb.lbr (summary with -s), through the debug output.
void PxListTransfers(bool summary, Error *e);
