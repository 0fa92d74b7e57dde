// The route table of router mode: db.routing in the broker's home
// directory, which workspace and which user goes to which server.
//
// Nothing is cached: each operation opens the file, locks it for its own
// duration (shared to read, exclusive to write) and closes it, so broker
// processes see each other's routes.
#pragma once

#include <cstdint>
#include <vector>

#include "support/error.h"
#include "support/strbuf.h"

// One row; the key is (RIindex, RItype).
struct RouteRecord {
    enum Type { CLIENT = 99, USER = 117 };   // the letters "c" and "u"
    StrBuf RIindex;
    int32_t RItype = CLIENT;
    StrBuf RIserverID;
    int32_t RIwhen = 0;
};

class RouteTable {
public:
    explicit RouteTable(const char *file = "db.routing");

    // Fills the server id and time of the row with r's key: 0 when found,
    // 1 when missing or when the table could not be read (e says why).
    int Lookup(RouteRecord &r, Error *e);
    // Inserts or replaces the row; 1 on failure.
    int Store(const RouteRecord &r, Error *e);
    // Reads every row in key order; Next then hands them out.
    void LoadAll(Error *e);
    const RouteRecord *Next();
    // "Route: client|user name serverID when" (an empty server id as two
    // double quotes).
    static void Format(const RouteRecord &r, Error *e);

private:
    StrBuf file;
    std::vector<RouteRecord> loaded;
    size_t next = 0;
};
