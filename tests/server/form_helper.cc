#include <gtest/gtest.h>

#include <functional>

#include "db/dbrecord.h"
#include "dm/dm.h"
#include "kit/errortext.h"
#include "kit/tablerows.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabserver.h"
#include "tests/server/form_helper.h"

void FormServer::SetUp() {
    Configure();
    ASSERT_TRUE(Spawn(c));
}

bool FormServer::Spawn(kit::TestClient &other) {
    std::vector<std::string> args = serverArgs;
    args.insert(args.end(), {"-L", root.Path("log")});
    return other.SpawnServer(root.Dir(), args, {"TEMP=" + root.Dir()}, root.Path("stderr"));
}

bool FormServer::SpawnAt(kit::TestClient &other, int level, const char *api, const std::string &dir,
                         const char *client) {
    if (!Spawn(other)) return false;
    other.SetLevel(level);
    if (api) other.ProtocolVars().push_back({"api", api});
    other.SetWorkspace(dir);
    other.SetVar("client", client);
    return true;
}

void FormServer::WithDm(const std::function<void(Dm &)> &f) {
    Dm dm(GetTableList(), root.Dir().c_str(), nullptr, nullptr);
    f(dm);
    Error e;
    dm.JournalFlush(&e);
}

void FormServer::Config(const char *server, const char *var, const char *value) {
    WithDm([&](Dm &dm) {
        Error e;
        dm.SetConfig(StrRef(server), StrRef(var), StrRef(value), nullptr, 0, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    });
}

void FormServer::Depot(const char *name, int type, const char *suffix) {
    WithDm([&](Dm &dm) { kit::PutDepot(dm, name, type, suffix); });
}

void FormServer::PutRow(int table, const void *row) {
    WithDm([&](Dm &dm) { kit::PutRawRow(dm, table, row); });
}

bool FormServer::DeleteRow(int table, const void *key) {
    bool gone = false;
    WithDm([&](Dm &dm) { gone = kit::DeleteRawRow(dm, table, key); });
    return gone;
}

void FormServer::ServeAs(const char *id, const char *services) {
    root.Write("server.id", std::string(id) + "\n");
    DmrServer sv;
    sv.SVid.Set(id);
    int64_t mask = 0;
    Error e;
    DmvParseServerServices(mask, StrRef(services), &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    sv.SVservices = mask;
    PutRow(TBL_SERVER, &sv);
}

std::string Val(const WireMsg &m, const char *name) {
    const std::string *v = m.Get(name);
    return v ? *v : std::string();
}
