// The dispatch tables: what each holds, and which one serves a name.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "rpc/rpc.h"
#include "server/frame/dispatch.h"

namespace {

// Walks the table up to the entry whose name is null, which ends it. The set merges equal names,
// so a result smaller than RhTableSize gives for the same table means some name occurs twice.
std::set<std::string> Names(const RpcFuncTable *t) {
    std::set<std::string> s;
    for (int i = 0; t[i].name; i++) s.insert(t[i].name);
    return s;
}

TEST(FrameDispatch, TablesHoldTheirNamesOnce) {
    struct Case {
        const RpcFuncTable *table;
        int size;
        const char *first;
        const char *last;
    } cases[] = {
        // clang-format off
        {RhMainTable, 270, "dm-AbortCommand", "user-show-permission"},
        {RhBaseTable, 4, "errorHandler", "protocol"},
        {RhLbrTable, 5, "lbr-OpenMerge", "lbr-MergeFile3Graph"},
        // clang-format on
        // As many pairs as the list names.
        // clang-format off
        {RhRmtTable, 39, "rmt-DbPipe", "rmt-FileExists"},
        {RhClusterAuthTable, 3, "user-login", "user-logout"},
        {RhAuthServerTable, 11, "user-group", "user-users"},
        {RhShelfTable, 4, "rpl-ShelfXfer", "rpl-ShelfClose"},
        // clang-format on
    };
    for (const Case &c : cases) {
        // The size also locates the last entry, so the first and last names pin both ends of the
        // table against entries moved or added there.
        int n = RhTableSize(c.table);
        EXPECT_EQ(n, c.size) << c.first;
        EXPECT_EQ((int)Names(c.table).size(), n) << "no name twice in " << c.first;
        EXPECT_STREQ(c.table[0].name, c.first);
        EXPECT_STREQ(c.table[n - 1].name, c.last);
        for (int i = 0; i < n; i++) EXPECT_NE(c.table[i].handler, nullptr) << c.table[i].name;
    }
    int dm = 0, server = 0, user = 0;
    for (const std::string &n : Names(RhMainTable)) {
        // Searching backwards from position 0 can match only at the start of the name, so this is
        // a prefix test; its bool adds 0 or 1.
        dm += n.rfind("dm-", 0) == 0;
        server += n.rfind("server-", 0) == 0;
        user += n.rfind("user-", 0) == 0;
    }
    // 78 + 15 + 177 = 270, the main table's expected size, so no name there lies outside these
    // three prefixes.
    EXPECT_EQ(dm, 78);
    EXPECT_EQ(server, 15);
    EXPECT_EQ(user, 177);
}

// The service's lookup, with each choice of forwarding table.
TEST(FrameDispatch, Precedence) {
    struct Case {
        bool forwardsLogin;
        const char *authServer;
        const char *func;
        bool forwarded;
    } cases[] = {
        // clang-format off
        {false, "", "user-login", false},
        {false, "auth:1666", "user-login", true},
        {false, "auth:1666", "user-passwd", true},
        {false, "auth:1666", "user-info", false},
        {true, "", "user-login2", true},
        // clang-format on
        {true, "auth:1666", "user-passwd", false},   // only the cluster table
        {true, "auth:1666", "user-logout", true},
    };
    for (const Case &c : cases) {
        // A new service for each case, so no table installed by an earlier one takes part in the
        // lookup.
        RpcService service;
        InstallDispatchTables(&service, c.forwardsLogin, StrRef(c.authServer));
        RpcHandler h = service.Tables().Find(c.func);
        // Must come before the comparison below: a name missing from both lookups would give null
        // twice and count as forwarded.
        ASSERT_NE(h, nullptr) << c.func;
        RpcFuncTables forwarding;
        forwarding.Add(c.forwardsLogin ? RhClusterAuthTable : RhAuthServerTable);
        // Where a name was found shows only in its handler. With forwardsLogin true, "user-passwd"
        // is compared with the cluster table's answer and must differ.
        bool fromForwarding = h == forwarding.Find(c.func);
        RpcFuncTables mainOnly;
        mainOnly.Add(RhMainTable);
        EXPECT_EQ(fromForwarding, c.forwarded) << c.func << " " << c.authServer;
        // Not being forwarded is not enough: the handler must be the main table's own.
        if (!c.forwarded) { EXPECT_EQ(h, mainOnly.Find(c.func)) << c.func; }
    }
    RpcService service;
    InstallDispatchTables(&service, false, StrRef(""));
    EXPECT_EQ(service.Tables().Find("user-nosuch"), nullptr) << "left to funcHandler";
    EXPECT_NE(service.Tables().Find("funcHandler"), nullptr);
    // The base table's "protocol" is found before the built-in one.
    RpcHandler builtin = nullptr;
    for (int i = 0; RpcBuiltinFuncs[i].name; i++)
        if (std::string(RpcBuiltinFuncs[i].name) == "protocol") builtin = RpcBuiltinFuncs[i].handler;
    // Without a built-in entry, the comparison below would be against null and prove nothing about
    // order.
    ASSERT_NE(builtin, nullptr);
    EXPECT_NE(service.Tables().Find("protocol"), builtin);
}

}   // namespace
