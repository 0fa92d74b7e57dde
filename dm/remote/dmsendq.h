// Rows of db.sendq: the files a parallel transfer queues for its transmit
// commands, one row per file under the transfer's task id. Each
// operation takes its own write lock on db.sendq; a caller already holding
// it may call them.
#pragma once

#include "support/error.h"

class Dm;
struct DmrSendQ;

struct DmSendQueue {
    // Adds the row, or replaces the row of its key.
    static void PutRow(Dm *dm, const DmrSendQ &row, Error *e);
    // Deletes the row of its key; a missing row is no error.
    static void DelRow(Dm *dm, const DmrSendQ &row, Error *e);
    // Deletes every row of the task.
    static void DelTask(Dm *dm, int taskId, Error *e);
};
