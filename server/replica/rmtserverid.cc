// "rmt-ServerID": another server's probe before it makes its request; the
// answer names this server's address. No caller check: it tells nothing
// a connecting client does not learn anyway.
#include "server/frame/rh.h"
#include "server/frame/rhhandlers.h"

void rmtServerID(Rh *rh, Error *) {
    rh->SetServerAddressVar();
    rh->Invoke("rpl-ServerID");
}
