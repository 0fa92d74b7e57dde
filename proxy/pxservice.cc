/*
 * Builds the proxy's identification from the version facts and keeps a transfer master once it has
 * registered.
 */
#include "proxy/pxservice.h"

#include <string>

#include "dm/remote/dmxfer.h"
#include "support/versions.h"

PxService::PxService(const StrPtr &root, const StrPtr &user) : cacheRoot(root), serviceUser(user) {}

// Defined here because the header only declares XferMaster, and deleting it needs the full type.
PxService::~PxService() = default;

const char *PxService::VersionMarked() {
    // Static, so the pointers handed out stay valid.
    static const std::string id =
        std::string("@(#)Q9P/") + VersionInfo::Platform() + "/" + VersionInfo::Release() + "/" + VersionInfo::Change();
    return id.c_str();
}

StrRef PxService::VersionId() { return StrRef(VersionMarked() + 4); }

const char *PxService::VersionDate() { return VersionInfo::Date(); }

void PxService::StartTransferMaster(const StrPtr &port, const StrPtr &config) {
    auto master = std::make_unique<XferMaster>(port, config);
    if (master->Registered()) transferMaster = std::move(master);
}
