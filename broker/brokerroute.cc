// Router mode: each workspace's commands go to the workspace server that
// owns it, learnt from the commit server (the target) and remembered in
// the route table.

#include "broker/broker.h"
#include "broker/msgbroker.h"
#include "support/datetime.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

bool Trace(int level) { return Tunables::Get(DT_SERVER) > level; }

}   // namespace

int ClientHalf::SetRouteTarget(const StrPtr &serverId, Error *) {
    if (serverId.IsEmpty()) {
        target.Set(config.target);
        return 0;
    }
    if (const AltServer *a = config.altservers.Choose(serverId)) {
        target.Set(a->target);
        return 0;
    }
    Error m;
    if (config.router && serverId == "random") m.Set(MsgBroker::NoWorkspaceServers);
    else m.Set(MsgBroker::NoSuchAltServer) << serverId;
    ReportWithAdmin(&m);
    return 1;
}

void ClientHalf::RouteLookup(RouteRecord &rec, const BrokerRequest &r, StrDict &vars, Error *e, bool force) {
    RouteTable table;
    rec.RIindex.Set(r.workspace);
    rec.RItype = RouteRecord::CLIENT;
    Error le;   // a table that cannot be read counts as no route
    if (!force && !table.Lookup(rec, &le)) return;
    ConnectServer(e);
    if (e->Test()) {
        ReportToClient(e);
        return;
    }
    server.Discover(rec, vars, false, e);
    if (!table.Lookup(rec, &le)) return;
    rec.RIindex.Set(r.user);
    rec.RItype = RouteRecord::USER;
    if (!table.Lookup(rec, &le)) return;
    server.Discover(rec, vars, true, e);
    if (!table.Lookup(rec, &le)) return;
    rec.RIserverID.Set(config.defaultDestination);
    rec.RIwhen = (int32_t)DateTime::Now();
}

void ServerHalf::Discover(const RouteRecord &r, StrDict &clientVars, bool user, Error *e) {
    if (Tunables::Get(DT_SERVER) > 3)
        DebugPrintf(user ? "discovering user %s\n" : "discovering client %s\n", r.RIindex.Text());
    discoveredClients.Clear();
    discoveredUsers.Clear();
    CopyClientVars(clientVars, *this, true);
    SetVar("tag", StrRef(""));
    for (const char *a : {"-a", user ? "-u" : "-e"}) AddVar(StrRef(""), StrRef(a));
    AddVar(StrRef(""), r.RIindex);
    query.Set("clients");
    Invoke("user-clients");
    if (owner->RelayProtocol(e)) {
        query.Clear();
        return;
    }
    Dispatch(RPC_DISPATCH_RELEASE, &GetService()->Tables());
    query.Clear();
    StoreRoutes(discoveredClients, RouteRecord::CLIENT, e);
    StoreRoutes(discoveredUsers, RouteRecord::USER, e);
    discoveredClients.Clear();
    discoveredUsers.Clear();
}

void ServerHalf::HandleFstatInfo(Error *e) {
    StrPtr *ownerName = GetVar("Owner");
    StrPtr *client = GetVar("client");
    if (!client) client = GetVar("Client");
    StrPtr *id = GetVar("ServerID");
    if (Trace(3)) {
        DebugPrintf("HandleFstatInfo\n");
        DebugPrintf("user %s\n", ownerName ? ownerName->Text() : "unknown");
        DebugPrintf("client %s\n", client ? client->Text() : "unknown");
        DebugPrintf("serverID %s\n", id ? id->Text() : "unknown");
    }
    if (id && !id->IsEmpty() && !owner->config.altservers.Choose(*id)) {
        if (Trace(3)) DebugPrintf("serverID %s not configured\n", id->Text());
        e->Set(MsgBroker::RouterMissingServer) << *id;
        return;
    }
    if (ownerName && id) {
        discoveredUsers.SetVar(*ownerName, *id);
        if (Trace(3)) DebugPrintf("replace u %s %s\n", ownerName->Text(), id->Text());
    }
    if (client) {
        discoveredClients.SetVar(*client, id ? StrRef(*id) : StrRef(""));
        if (Trace(3)) DebugPrintf("replace c %s %s\n", client->Text(), id ? id->Text() : "");
    }
}

void ServerHalf::StoreRoutes(StrBufDict &d, int type, Error *e) {
    RouteTable table;
    int32_t now = (int32_t)DateTime::Now();
    for (int i = 0; i < d.GetCount(); i++) {
        RouteRecord r;
        r.RIindex.Set(d.NameAt(i));
        r.RItype = type;
        r.RIserverID.Set(d.ValueAt(i));
        r.RIwhen = now;
        if (Trace(3)) DebugPrintf("saving >%s< >%s<\n", r.RIindex.Text(), r.RIserverID.Text());
        table.Store(r, e);
    }
}

int Broker::Route(const BrokerRequest &r, StrDict &vars, Error *e) {
    if (routeOverrideGiven) {
        int failed = SetRouteTarget(routeOverride, e);
        if (Trace(2)) DebugPrintf("Route override >%s< %s\n", routeOverride.Text(), target.Text());
        return failed;
    }
    if (Trace(3)) DebugPrintf("ROUTER Operation user %s\n", r.user.Text());
    if (routedWorkspace == r.workspace && !routedTarget.IsEmpty()) {
        target.Set(routedTarget);
        if (Trace(3)) DebugPrintf("Already routed '%s' to '%s'\n", r.workspace.Text(), target.Text());
        return 0;
    }
    RouteLookup(route, r, vars, e, false);
    if (e->Test()) return 1;
    if (SetRouteTarget(route.RIserverID, e)) {
        if (route.RIwhen < (int32_t)DateTime::Now()) {
            StrBuf old(route.RIserverID);
            target.Set(config.target);
            Error fe;
            RouteLookup(route, r, vars, &fe, true);
            if (route.RIserverID != old) {
                Error moved;
                moved.Set(MsgBroker::ClientMoved);
                ReportToClient(&moved);
            }
        }
        return 1;
    }
    routedTarget.Set(target);
    routedWorkspace.Set(r.workspace);
    if (Trace(3)) DebugPrintf("Now routing to '%s'\n", target.Text());
    return 0;
}

void Broker::ListRoutes(Error *e) {
    StrBufDict perms;
    if (!CheckAuth(perms, e)) return;
    StrPtr *perm = perms.GetVar("GotMaxPerm");
    PrepareOwnProtocol();
    if (!perm || (perm->SCompare(StrRef("admin")) && perm->SCompare(StrRef("super")))) {
        Error m;
        m.Set(MsgBroker::NoPermission);
        ReportToClient(&m);
        return;
    }
    RouteTable table;
    Error le;
    table.LoadAll(&le);
    if (le.Test()) {
        ReportToClient(&le);
        return;
    }
    int n = 0;
    while (const RouteRecord *row = table.Next()) {
        Error m;
        RouteTable::Format(*row, &m);
        ReportToClient(&m);
        n++;
    }
    if (!n) {
        Error m;
        m.Set(MsgBroker::NoRoutes);
        ReportToClient(&m);
    }
}
