// The connection protocol handlers of the base table: "protocol",
// "errorHandler" and "funcHandler" ("crypto" is with the gate).
#include <cstring>

#include "dm/dm.h"
#include "dm/msgcaller.h"
#include "schema/schemas.h"
#include "server/frame/dispatch.h"
#include "server/frame/msgserver.h"
#include "server/frame/rh.h"
#include "server/frame/rhservice.h"
#include "server/frame/serversettings.h"
#include "support/debug.h"
#include "support/protolevels.h"
#include "support/tunables.h"

namespace {

// An empty value still counts as present; the caller wants to know only whether the variable was
// sent.
bool Present(StrPtr *v) { return v != nullptr; }
// An absent variable gives false. Once sent, only the value "no" turns the feature off, so an
// empty value or "0" turns it on.
bool YesUnlessNo(StrPtr *v) { return v && *v != "no"; }

// Runs the first "protocol" entry of the built-in table, which ends at a null or empty name. Its
// error goes into a local that is dropped, so a failure there does not reach rhProtocol's caller.
void BuiltinProtocol(Rh *rh) {
    for (const RpcFuncTable *t = RpcBuiltinFuncs; t->name && *t->name; t++) {
        if (!strcmp(t->name, "protocol")) {
            Error ignored;
            t->handler(rh, &ignored);
            return;
        }
    }
}

}   // namespace

void rhProtocol(Rh *rh, Error *e) {
    ServerSettings *s = rh->settings;
    StrPtr *v;

    // The name is kept in the handler as well as in the data manager, because InitCaller later
    // hands it to the caller context and dm may be null here.
    if ((v = rh->GetVar("app"))) {
        rh->appName.Set(*v);
        if (rh->dm) rh->dm->SetAppName(*v);
    }
    // The flow-control marks from "sndbuf"/"rcvbuf" and the peer's server
    // level from "server2"/"server": what the built-in "protocol" records.
    BuiltinProtocol(rh);
    // clientAddress takes the bare value, which InitCaller passes on together with proxied; only
    // displayAddress carries the "proxy-" prefix.
    if ((v = rh->GetVar("ipaddr"))) {
        rh->clientAddress.Set(*v);
        rh->proxied = 1;
        rh->displayAddress.Set("proxy-");
        rh->displayAddress.Append(*v);
    }
    if ((v = rh->GetVar("client"))) rh->clientLevel = v->Atoi();
    v = rh->GetVar("api");
    // "client" must be read first: a peer that sends client 80 and no "api" gets apiLevel 80.
    rh->apiLevel = v ? v->Atoi() : rh->clientLevel;
    if ((v = rh->GetVar("peeking"))) {
        rh->peeking = v->Atoi();
        if (rh->dm) rh->dm->SetPeeking(rh->peeking);
        else if (Tunables::Get(DT_SERVER) >= 1) DebugPrintf("peeking set without dma %d\n", rh->peeking);
    }
    v = rh->GetVar("enableStreams");
    // An explicit value wins over the level; without one apiLevel decides, so this has to follow
    // the "api" step.
    rh->streamsCapable = v ? (*v != "no") : rh->apiLevel >= ClientLevels::StreamsByDefault;
    rh->graphCapable = YesUnlessNo(rh->GetVar("enableGraph"));
    rh->expandAndMaps = YesUnlessNo(rh->GetVar("expandAndmaps"));
    if ((v = rh->GetVar("broker"))) rh->brokerLevel = v->Atoi();

    int revVersion = GetSchemas().rev->Version();
    int graphVersion = revVersion;
    StrPtr *revver = rh->GetVar("revver");
    StrPtr *revgver = rh->GetVar("revgver");
    if ((v = rh->GetVar("proxy"))) {
        rh->proxyLevel = v->Atoi();
        if ((v = rh->GetVar("fileSize"))) rh->proxyFileSize = v->Atoi64();
        // A forwarding replica without local opens turns a proxy away. The stop is only requested
        // here: the rest of the variables are still read.
        if (s->GetReplicaFlags() && s->HasService(ServerSettings::SVC_FORWARDING) &&
            !s->HasService(ServerSettings::SVC_LOCAL_OPENS)) {
            e->Set(MsgServer::ProxyChained);
            rh->SetStop();
        }
        // The order decides: level RevLayout3 fixes layout 3 whatever "revver" says, while
        // RevLayout4 counts only when "revver" was not sent. Otherwise "revver" can only lower the
        // layout: with a newest version of 10, 7 gives 7 and 12 leaves 10.
        if (rh->proxyLevel == ProxyLevels::RevLayout3) revVersion = 3;
        else if (revver && revver->Atoi() < revVersion) revVersion = revver->Atoi();
        else if (!revver && rh->proxyLevel == ProxyLevels::RevLayout4) revVersion = 4;
        if (revgver && revgver->Atoi() < graphVersion) graphVersion = revgver->Atoi();
    }
    if ((v = rh->GetVar("replica"))) {
        rh->replicaLevel = v->Atoi();
        if (!rh->dm || !rh->dm->Journal()) e->Set(MsgServer::ReplicationNeedsJournal);
        // Applied after the proxy step, so a peer that sends both variables ends with the lower
        // layout.
        if (revver && revver->Atoi() < revVersion) revVersion = revver->Atoi();
        if (revgver && revgver->Atoi() < graphVersion) graphVersion = revgver->Atoi();
    }
    // Only versions the schema knows; anything else keeps the newest.
    if (!DbSchema::FindVersion(GetSchemas().rev, revVersion)) revVersion = GetSchemas().rev->Version();
    if (!DbSchema::FindVersion(GetSchemas().rev, graphVersion)) graphVersion = GetSchemas().rev->Version();
    rh->revLayout = revVersion;
    rh->graphLayout = graphVersion;

    // An empty "track" means level 1. "dbstat" is read afterwards because its -1 replaces whatever
    // level "track" gave.
    if ((v = rh->GetVar("track"))) rh->trackLevel = v->IsEmpty() ? 1 : v->Atoi();
    if (rh->GetVar("dbstat")) rh->trackLevel = -1;
    if ((v = rh->GetVar("wingui"))) rh->winGui = v->Atoi();
    if ((v = rh->GetVar("serverAddress"))) rh->clientServerAddress.Set(*v);
    if ((v = rh->GetVar("port"))) rh->clientPort.Set(*v);
    rh->tagged = Present(rh->GetVar("tag"));
    rh->tagJournal = Present(rh->GetVar("tagjnl"));
    rh->sendSpec = Present(rh->GetVar("sendspec"));
    rh->specString = Present(rh->GetVar("specstring"));
    if ((v = rh->GetVar("serverID"))) {
        rh->peerServerId.Set(*v);
        const StrPtr &own = s->ServerId();
        // SCompare gives zero for equal ids, so this catches a server that has connected to
        // itself. A server without an id cannot tell and skips the test.
        if (!own.IsEmpty() && !own.SCompare(*v)) {
            e->Set(MsgServer::MessageToSelf) << own;
            rh->SetStop();
        }
    }
    if (rh->GetVar("proxyload")) rh->proxyLoad = 1;
    if (rh->GetVar("proxyverbose")) rh->proxyVerbose = 1;
    if ((v = rh->GetVar("debug"))) {
        rh->debugSpec.Set(*v);
        Tunables::SetDebugLevels(*v);
    }
}

void rhErrorHandler(Rh *rh, Error *e) {
    const ErrorId *first = e->GetId(0);
    // InitCaller leaves NeedsForwarding once the command has been relayed, so this id is a signal
    // and not a failure: it is cleared with neither a report nor a release. Only the first id is
    // looked at.
    if (first && (first->Is(MsgServer::ClientNeedsForwarding) || first->Is(MsgCaller::NeedsForwarding))) {
        e->Clear();
        return;
    }
    rh->ReportIfError(e);
    // Release ends the whole command: it runs the post-command triggers and drops the locks. A
    // nested dispatch therefore only reports, and the outermost one releases.
    if (rh->GetDispatchDepth() <= 1) rh->Release(e);
}

// Only sets the error; reporting it and releasing the command are left to whoever gets e.
void rhFuncHandler(Rh *rh, Error *e) {
    rh->LoadLanguage();
    e->Set(MsgServer::UnknownCommand);
}

// "crypto" lives with the command gate (server/frame/rhgatecrypto.cc).
