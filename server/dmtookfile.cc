// "dm-TookFile": the client took a delivered file (or removed a deleted
// one); its have row is recorded. The row comes back from the client, so
// it must be the one the server bound into the callback token.
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "server/msgusersync.h"
#include "server/rh.h"
#include "server/rhdeliver.h"
#include "server/rhhandlers.h"
#include "server/serverlocks.h"

void dmTookFile(Rh *rh, Error *e) {
    StrPtr *haveRec = rh->GetVar("haveRec", e);
    if (e->Test()) return;
    StrPtr *action = rh->GetVar("action", e);
    if (e->Test()) return;
    Syncer::CheckTookFunc2(rh, *haveRec, *action, e);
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
    rh->dm->UpdateHave(*action == "delete" ? 2 : 0, h, rh->peekLocks, e);
}
