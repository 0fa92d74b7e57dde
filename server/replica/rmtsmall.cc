// The smallest calls of the servers that depend on this one. "rmt-Noop"
// keeps a connection busy without an answer (a caller the remote-call
// gate refuses hears why); "rmt-JournalWait" passes the
// remote-call gate and ends the command, and its caller's "forceWait" makes
// that end wait until this server's journal is durable (an edge also sends
// it to prove itself on a connection before a call it makes for a user).
#include "server/frame/rh.h"
#include "server/frame/rhhandlers.h"
#include "server/replica/rmtservice.h"

// Not even a release: the caller expects nothing back.
// Only to a server that proved itself on the connection before: a noop
// asks for no proof of its own.
void rmtNoop(Rh *rh, Error *e) { RmtCallerProved(rh, nullptr, e); }

void rmtJournalWait(Rh *rh, Error *e) {
    if (!rh->CheckRemoteCaller(rh->GetVar("user"), e)) return;
    rh->Release(e);
}
