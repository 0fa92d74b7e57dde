/*
 * Adds and removes rows of the send queue table, each call under its own write lock. When the lock
 * fails, the table is untouched and e holds the reason.
 */
#include "dm/remote/dmsendq.h"

#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"

void DmSendQueue::PutRow(Dm *dm, const DmrSendQ &row, Error *e) {
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(TBL_SENDQ, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    t->Put(&row, e);
}

void DmSendQueue::DelRow(Dm *dm, const DmrSendQ &row, Error *e) {
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(TBL_SENDQ, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    t->Delete(&row, e);
}

void DmSendQueue::DelTask(Dm *dm, int taskId, Error *e) {
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(TBL_SENDQ, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    // The keys are collected first: the scan does not run over rows it
    // deletes.
    std::vector<int> seqs;
    // Starting from the lowest key with only the task set, the cursor lands on that task's first
    // row, and the scan ends at the first row of another task.
    DmrSendQ pos;
    t->Key()->SetLowest(&pos);
    pos.SQtaskid = taskId;
    DbCursor c(t);
    c.Position(&pos);
    DmrSendQ r;
    while (c.Next(&r, e) && r.SQtaskid == taskId) {
        seqs.push_back(r.SQseq);
        r = DmrSendQ();
    }
    for (int seq : seqs) {
        // Also stops before the first deletion when the scan itself failed.
        if (e->Test()) return;
        DmrSendQ key;
        key.SQtaskid = taskId;
        key.SQseq = seq;
        t->Delete(&key, e);
    }
}
