// The smallest calls of the servers that depend on this one. "rmt-Noop"
// keeps a connection busy without an answer; "rmt-JournalWait" passes the
// remote-call gate and ends the command, and its caller's "forceWait" makes
// that end wait until this server's journal is durable (an edge also sends
// it to prove itself on a connection before a call it makes for a user).
#include "server/frame/rh.h"
#include "server/frame/rhhandlers.h"

// Not even a release: the caller expects nothing back.
void rmtNoop(Rh *, Error *) {}

void rmtJournalWait(Rh *rh, Error *e) {
    if (!rh->CheckRemoteCaller(rh->GetVar("user"), e)) return;
    rh->Release(e);
}
