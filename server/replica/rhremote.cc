/*
 * Turns the server's settings into what the data manager needs to call other servers.
 * RhRemoteConfig fills in the addresses, the shared remote settings and a maker function, which
 * builds its settings afresh for each remote depot server.
 */
#include "server/replica/rhremote.h"

#include <memory>

#include "dm/dmservices.h"
#include "dm/remote/dmremoteserver.h"
#include "server/frame/msggate.h"
#include "server/frame/rh.h"
#include "server/frame/serversettings.h"
#include "support/versions.h"
#include "sys/ticketfile.h"

std::shared_ptr<const DmRemoteSettings> RhRemoteSettings(ServerSettings &s) {
    auto r = std::make_shared<DmRemoteSettings>();
    r->serviceUser.Set(s.ServiceUser());
    r->ticketFile.Set(s.Text(ST_TICKETS));
    // A configured trust file wins; otherwise the path comes from the user's environment.
    if (!s.Text(ST_TRUST).IsEmpty()) r->trustFile.Set(s.Text(ST_TRUST));
    else HomeFiles::TrustFile(&r->trustFile, s.GetEnviro());
    r->serverId.Set(s.ServerId());
    r->services = s.Services();
    r->passwordUnset = &MsgGate::BadPassword;
    r->version << VersionInfo::Release() << "/" << VersionInfo::Platform() << "/" << VersionInfo::Change();
    return r;
}

namespace {

// Returns null without settings. Otherwise the new object belongs to the caller, as no pointer to
// it is kept here.
RemoteServer *MakeRemoteDepotServer(const StrPtr &name, const StrPtr &address, int unicode, ServerSettings *s, Dm *dm) {
    if (!s) return nullptr;
    return new DmRemoteServer(name, address, unicode, *RhRemoteSettings(*s), dm);
}

}   // namespace

// jobServer is set only with the local-opens service; without it, out keeps the value it came
// with.
void RhRemoteConfig(ServerSettings &s, DmServicesConfig &out) {
    out.remote = RhRemoteSettings(s);
    out.remoteMaker = MakeRemoteDepotServer;
    out.commitServer.Set(s.Target());
    out.changeServer.Set(s.ChangeServer());
    // Every edge server takes job and traitlot numbers from its commit
    // server.
    if (s.HasService(ServerSettings::SVC_LOCAL_OPENS)) out.jobServer.Set(s.Target());
}

void RhSendLockReleases(Rh *rh, Error *e) {
    // Without services this does nothing and leaves e as it was.
    if (rh->services) rh->services->SendLockReleases(e);
}
