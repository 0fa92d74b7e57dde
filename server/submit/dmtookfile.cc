// "dm-TookFile": the client took a delivered file (or removed a deleted
// one); its have row joins the sync batch. The row comes back from the client, so
// it must be the one the server bound into the callback token.
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dmc/files/dmsync.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "server/delivery/rhdeliver.h"
#include "server/files/msgusersync.h"
#include "server/frame/rh.h"
#include "server/frame/rhbatch.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/serverlocks.h"

namespace {

// The time the client gives the file, 0 when it sends none.
int SyncTime(Rh *rh) {
    StrPtr *t = rh->GetVar("syncTime");
    return t ? t->Atoi() : 0;
}

// An acknowledgement by index: the row is the server's own, still held
// under "syncdata", and may be acknowledged once.
void TookByIndex(Rh *rh, const StrPtr &index, Error *e) {
    LastChance *h = rh->Handles().Get("syncdata", e);
    if (!h || e->Test()) return;
    DmSyncData *data = static_cast<DmSyncData *>(h);
    DmSyncResult *row = data->At(index.Atoi(), e);
    if (!row) return;
    if (!row->awaitingAck) {
        e->Set(MsgUserSync::TookUnexpected) << row->have.HAcfile;
        return;
    }
    row->awaitingAck = 0;
    const bool del = row->action == SYNC_DELETE || row->action == SYNC_GONE_DELETE;
    DmrHave took = row->have;
    took.HAtime = SyncTime(rh);
    RhAddSyncBatch(rh, del ? ActDelete : ActAdd, took, e);
}

}   // namespace

void dmTookFile(Rh *rh, Error *e) {
    if (StrPtr *index = rh->GetVar("index")) {
        TookByIndex(rh, *index, e);
        return;
    }
    StrPtr *haveRec = rh->GetVar("haveRec", e);
    if (e->Test()) return;
    StrPtr *action = rh->GetVar("action", e);
    if (e->Test()) return;
    Syncer::CheckTookFunc2(rh, *haveRec, *action, e);
    if (e->Test()) return;
    DmAction act = ActAdd;
    DmvParseAction(act, *action, e);
    if (e->Test()) return;
    DmrHave h;
    if (!rh->GetRecord(*haveRec, *GetSchemas().have, &h, e)) return;
    // The token already binds the row; the client prefix is checked too
    // so a row can never land in another client's have list.
    StrBuf prefix;
    if (rh->caller) prefix << "//" << rh->caller->ClientName() << "/";
    if (prefix.IsEmpty() || StrPtr::SCompareN(prefix, h.HAcfile)) {
        e->Set(MsgUserSync::TookBadRow) << h.HAcfile;
        return;
    }
    h.HAtime = SyncTime(rh);
    RhAddSyncBatch(rh, act, h, e);
}
