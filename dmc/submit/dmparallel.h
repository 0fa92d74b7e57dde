// DmParallelSendData: parallel file transfer over extra connections.
//
// The sending face (sync, submit, shelve) decides once whether the transfer
// pays, queues one db.sendq row per file under its own process id as task
// id, writes the queue out and names the task in "client-ReceiveFiles".
// The transmit face (one per extra connection) takes batches of the task's
// rows out of db.sendq, each batch read and deleted under one write lock,
// so a row goes to exactly one transmit command.
//
// db.sendq is not journaled and the task id is only a process id a client
// can guess: the sender keeps its user and client beside the rows (a row
// of sequence 0) and a transmit command of anyone else takes nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "dmc/submit/dmsubmit.h"
#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/strbuf.h"

class Dm;
class StrDict;

// One queued file as the transmit command sees it.
struct DmParallelSendItem {
    DmrRev rev;
    DmrHave have;
    DmrWorking work;
    int taskId = 0;
    int sequence = 0;
    StrBuf handle;
    int flags = 0;
    int clientType = 0;
    unsigned char graphId[20] = {};
    int repoSlot = 0;
    unsigned char secondDigest[16] = {};
};

class DmParallelSendData {
public:
    enum Kind { SYNC = 1, SUBMIT = 2, SHELVE = 3 };

    DmParallelSendData(Dm *dm, bool clientSend);
    ~DmParallelSendData();
    DmParallelSendData(const DmParallelSendData &) = delete;
    DmParallelSendData &operator=(const DmParallelSendData &) = delete;

    // --- Sending face.
    // Reads a "--parallel" text (null: nothing) into the settings.
    void ParseOptions(const StrPtr *text, Error *e);
    // The decision; 0 when e was set (a bad text), else 1.
    int Setup(const StrPtr *text, const char *handle, bool clientCapable, int kind, Error *e);
    void LimitThreads(int serverThreads, int otherTransmits);
    void CheckSize(const NetworkEstimates &est, bool countOnly);
    bool BigEnough(const NetworkEstimates &est, bool countOnly) const;
    // The user and client the rows belong to (both faces).
    void SetOwner(const StrPtr &user, const StrPtr &client);
    // Queues one file; false (nothing queued) when not enabled.
    bool Queue(const DmrRev &rev, int flags, int clientType, const StrPtr &clientFile, int clientRev,
               const unsigned char *secondDigest, Error *e);
    bool Queue(const DmrRev &rev, int flags, int clientType, const StrPtr &clientFile, int clientRev, Error *e) {
        return Queue(rev, flags, clientType, clientFile, clientRev, nullptr, e);
    }
    // A graph object for the graph sync: no depot revision, the object id
    // and the repository slot instead.
    bool QueueGraph(const StrPtr &clientFile, const StrPtr &depotFile, const StrPtr &archiveFile, int type, int rev,
                    const unsigned char objectId[20], int repoSlot, int flags, Error *e);
    void Flush(Error *e);
    // "token", "blockCount", "peer", and "scanSize" or "clientSend".
    void SetVariables(StrDict *out) const;
    void ClearTask(Error *e);

    // --- Transmit face.
    bool GetBatch(const StrPtr *taskText, const StrPtr *batchText, const StrPtr *sizeText, Error *e);
    bool Fetch(DmParallelSendItem &item, Error *e);

    bool Enabled() const { return enabled; }
    void Disable() { enabled = false; }
    int Threads() const { return threads; }
    int Batch() const { return batch; }
    int64_t BatchSize() const { return batchSize; }
    int Min() const { return min; }
    int64_t MinSize() const { return minSize; }
    int TaskId() const { return taskId; }
    int Queued() const { return sequence; }
    bool ClientSend() const { return clientSend; }

private:
    bool TooSmall(const NetworkEstimates &est, bool countOnly) const;
    void Usage(Error *e) const;

    int threads = 0;
    int batch = 0;
    int64_t batchSize = 0;
    int min = 0;
    int64_t minSize = 0;
    bool enabled = false;
    int taskId = 0;
    int sequence = 0;
    Dm *dm;
    StrBuf handle;
    StrBuf ownerUser, ownerClient;
    std::vector<DmrSendQ> queue;
    int fetchIndex = 0;
    bool clientSend;
};
