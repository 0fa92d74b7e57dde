/*
 * Joins request handlers to test peers over Unix socket pairs, around one listening service built
 * in a scratch root. The constructor changes the directory of the whole process, so relative paths
 * anywhere in the test resolve in that root until the destructor runs. A failed chdir, socketpair
 * or service start aborts the process.
 */
#include "rh_helper.h"

#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "net/netfdtransport.h"
#include "schema/schemas.h"
#include "server/frame/serversettings.h"

RhFixture::RhFixture() : root("rhfix") {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) oldDir = cwd;
    if (chdir(root.Dir().c_str())) abort();
    Error e;
    ServerSettings *settings = new ServerSettings;
    // Inetd mode: no existence check, and nothing of the database is
    // needed beyond what the upgrade makes.
    service = std::make_unique<RhService>(GetTableList(), settings, 1, nullptr, nullptr, &e);
    if (e.Test()) abort();
}

RhFixture::~RhFixture() {
    // Reset by hand, because members are destroyed only after this body, when the directory has
    // already changed back.
    service.reset();
    if (!oldDir.empty() && chdir(oldDir.c_str())) abort();
}

Rh *RhFixture::NewHandler(std::unique_ptr<WirePeer> *peer) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv)) abort();
    Rh *rh = new Rh(service.get());
    rh->Attach(std::make_unique<NetTcpTransport>(sv[0], true));
    *peer = std::make_unique<WirePeer>(sv[1]);
    return rh;
}

void RhFixture::DispatchOne(Rh *rh, const char *func, RpcHandler handler) {
    RpcFuncTable table[] = {{func, handler}, {nullptr, nullptr}};
    RpcFuncTables tables;
    tables.Add(RpcBuiltinFuncs);
    tables.Add(table);
    rh->DispatchOne(&tables);
}
