// The small handlers of the administration family.
#include "server/msgserver.h"
#include "server/rh.h"
#include "server/rhhandlers.h"

// A client's way to give up a two-phase command (the decline of a
// confirmation): the command ends as failed on the client's side.
void dmAbortCommand(Rh *rh, Error *e) {
    Error abort;
    abort.Set(MsgServer::ClientFailed);
    rh->ReportError(&abort);
    rh->Release(e);
}
