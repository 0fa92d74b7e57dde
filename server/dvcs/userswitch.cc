// "switch": a graph workspace is handed to the graph switch at once, before
// any option is read; the stream switch of other workspaces is not served
// yet.
#include "dm/dmcaller.h"
#include "server/frame/dispatch.h"
#include "server/frame/rh.h"
#include "server/frame/rhhandlers.h"
#include "server/graph/usergraphswitch.h"

void userSwitch(Rh *rh, Error *e) {
    rh->LoadLanguage();
    Error setup;
    rh->InitCaller(&setup, 1);
    if (!setup.Test() && rh->caller && (rh->caller->client.DOoptions & DmCaller::CLIENT_GRAPH))
        return usergraphswitch(rh, e);
    RhNotAvailable(rh, e);
}
