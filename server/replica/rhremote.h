// What the data manager's calls to other servers take from the server's
// settings: the commit, change and job servers' addresses, the service
// user, ticket and trust files, and the maker of remote depots' servers.
#pragma once

#include <memory>

class Error;
class Rh;
class ServerSettings;
struct DmServicesConfig;
struct DmRemoteSettings;

void RhRemoteConfig(ServerSettings &settings, DmServicesConfig &out);
// What a call to another server needs of the settings.
std::shared_ptr<const DmRemoteSettings> RhRemoteSettings(ServerSettings &settings);
// Sends the exclusive and global lock releases that removing opened files
// queued, once a command's file loop has ended. A failure is kept in e
// (after any earlier one); the removed rows stay removed.
void RhSendLockReleases(Rh *rh, Error *e);
