/*
 * Holds the server's settings object; Load keeps the globals and the environment, and the queries
 * defined here answer with constants or stored members. Those answers steer Rh::CheckService,
 * which asks about replica flags and forwarding.
 */
#include "server/serversettings.h"

#include "server/serverlocks.h"

ServerSettings::ServerSettings() : errorLog("Varnholt server"), auditLog("Varnholt server") {}
// The settings own locks, so nothing else may delete them.
ServerSettings::~ServerSettings() { delete locks; }
void ServerSettings::Load(ServerSettings *, Rpc *, const ServerGlobals &g, Enviro *env, const Options *, Error *) {
    globals = g;
    // Only the pointer is kept, so the Enviro must outlive this object; the globals are assigned
    // by value.
    enviro = env;
}
void ServerSettings::Set(const StrPtr &, const StrPtr &, Error *) {}
void ServerSettings::SetList(const StrPtr &, Error *) {}
void ServerSettings::ParseSize(const StrPtr &, int64_t &) {}
void ServerSettings::SetLdapOrder(const StrPtr &, const StrPtr &) {}
DbArray *ServerSettings::ReadConfigRows(Dm *, Error *) { return nullptr; }
bool ServerSettings::ConfigChanged(int &, Error *) { return false; }
void ServerSettings::ReadServerId(Error *) {}
void ServerSettings::WriteServerId(const StrPtr &, Error *) {}
bool ServerSettings::ServerIdFileExists() { return false; }
void ServerSettings::LoadServerRow(Dm *, Error *) {}
// With 0 here, CheckService does not wait for a journal position even when the client sends one.
int ServerSettings::GetReplicaFlags(bool) const { return 0; }
int ServerSettings::GetDbReplicationMode() const { return dbReplMode; }
int ServerSettings::GetLbrReplicationMode() const { return lbrReplMode; }
bool ServerSettings::ForwardsLogin() const { return false; }
// False keeps CheckService off both forwarding branches, so such commands reach the later tests or
// the final refusal.
bool ServerSettings::MayForward() const { return false; }
void ServerSettings::VerifyServerKey(Rpc *, Error *) {}
void ServerSettings::SetServerLogProperty(const StrPtr &, const StrPtr &, Error *) {}
int ServerSettings::ServerLogCount() const { return 0; }
bool ServerSettings::NoServerLogRotationDue() const { return true; }
void ServerSettings::FinishServerLogs() {}
// Null for any name; callers must test before dereferencing.
const StrPtr *ServerSettings::Get(const StrPtr &) const { return nullptr; }
void ServerSettings::Dump(StrBuf &) const {}
void ServerSettings::SetReplication(const StrPtr &, const StrPtr &, Error *) {}
void ServerSettings::ApplyOptions(const Options &, Error *) {}
