// The message groups: bits 10-15 of every message code (support/error.h).
//
// Each group has one owner. Callers recognise a message by its group and
// unique number, so a number is given out once within its group, and a
// peer that maps a whole group (the proxy and the broker map the network
// and RPC group) relies on the group holding only its owner's messages.
//
// clang-format off
// Messages are declared as static constexpr ErrorId members of a struct
// named Msg... in a header; the message-code test collects every such
// header in the tree and checks that no two messages share a code and that
// each format's placeholders match its argument count.
#pragma once

struct MsgGroup {
    enum : int {
        None = 0,      // messages built on the spot: group 0, unique 0
        Support = 1,   // support/
        Sys = 2,       // sys/
        Net = 3,       // net/ and rpc/: the network and RPC group; the trust
                       // messages are 48 and 49, the proxy's relay 52
        Map = 4,       // map/
        Diff = 5,      // diff/
        Dm = 6,        // the data manager: dm/ and dmc/
        Server = 7,    // the server's request handling, frame, gate and
                       // the request side of its commands
        Lbr = 8,       // lbr/: archive files and the librarian services
        Db = 9,        // db/: the database engine and journal
        Git = 10,      // lbr/'s git object store and packs
        I18n = 11,     // i18n/
        Schema = 12,   // schema/: value types, vocabulary, record pipes
        Broker = 13,   // broker/
        Proxy = 14,    // proxy/'s own messages
        Graph = 16,    // the graph depot commands
        Integ = 17,    // integration, resolve and their reports
        Archive = 18,  // archive depots, obliterate, unload and reload
        Dvcs = 19,     // zip bundles, import, push and fetch
        GraphData = 20, // the graph depots' data side
        Replica = 21,  // replication, journal serving, edge and standby
        Help = 22,     // the server's help pages
    };
    // clang-format on

    static constexpr int Max = 63;

    // The group's owner, for reports; null for a group nobody owns.
    static constexpr const char *Name(int g) {
        switch (g) {
        case None: return "none";
        case Support: return "support";
        case Sys: return "sys";
        case Net: return "net";
        case Map: return "map";
        case Diff: return "diff";
        case Dm: return "dm";
        case Server: return "server";
        case Lbr: return "lbr";
        case Db: return "db";
        case Git: return "git";
        case I18n: return "i18n";
        case Schema: return "schema";
        case Broker: return "broker";
        case Proxy: return "proxy";
        case Graph: return "graph";
        case Integ: return "integ";
        case Archive: return "archive";
        case Dvcs: return "dvcs";
        case GraphData: return "graphdata";
        case Replica: return "replica";
        case Help: return "help";
        default: return nullptr;
        }
    }
};
