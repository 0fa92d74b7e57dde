// ProxyRole: a test client that also plays the caching proxy in front of
// it, for tests of what the server does for a client behind a proxy.
//
//   TestClient c;  ProxyRole proxy(c);   // before the first command
//
// The client's "protocol" announces "proxy" (the level) and "fileSize"
// (the cache threshold: larger files are offered to the proxy). Then:
//   - "px-DeliverFile": a revision in the cache (keyed by "revRec") is
//     written into the workspace by the proxy itself, and the server's
//     "client-Ack" for the delivery is relayed to the client as it comes;
//     otherwise the proxy faults it: "dm-FaultFile" with every variable of
//     the delivery but "func" and "data" (Echo), through `tamper` first;
//   - what the server sends for a fault (handle "fault") goes to the client
//     and into the cache; after a fault whose delivery named "confirm" the
//     server's own "client-Ack" for the delivery's handle is dropped, since
//     the fault's answer ends with the acknowledgement the client relays.
//
// Not thread-safe, like the client it drives.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kit/testclient.h"

namespace kit {

class ProxyRole {
public:
    explicit ProxyRole(TestClient &client, int level = 4, long long fileSize = 0);

    // Cached file contents by the "revRec" of their delivery.
    std::map<std::string, std::string> cache;
    // Every "px-DeliverFile" received, in order.
    std::vector<WireMsg> deliveries;
    int served = 0, faulted = 0, dropped = 0;
    // Sees (and may change) each fault before it is sent; false: no fault
    // is sent for this delivery.
    std::function<bool(WireVars &fault)> tamper;

private:
    bool Deliver(TestClient &c, const WireMsg &m);
    bool Open(TestClient &c, const WireMsg &m);
    bool Write(TestClient &c, const WireMsg &m);
    bool Close(TestClient &c, const WireMsg &m);
    bool Ack(TestClient &c, const WireMsg &m);

    TestClient::Handler open, write, close, ack;
    std::map<std::string, std::string> faults;   // cache keys of faults by path
    std::string filling;                         // the key of the file coming in
    std::string data;                            // its content so far
    std::map<std::string, int> drops;            // acknowledgements to drop, by handle
};

}   // namespace kit
