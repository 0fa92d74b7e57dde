#include "kit/proxyrole.h"

namespace kit {

namespace {

std::string Val(const WireMsg &m, const char *name) {
    const std::string *v = m.Get(name);
    return v ? *v : std::string();
}

}   // namespace

ProxyRole::ProxyRole(TestClient &c, int level, long long fileSize)
    : open(TestClient::DefaultHandler("client-OpenFile")),
      write(TestClient::DefaultHandler("client-WriteFile")),
      close(TestClient::DefaultHandler("client-CloseFile")),
      ack(TestClient::DefaultHandler("client-Ack")) {
    TestClient::Put(c.ProtocolVars(), "proxy", std::to_string(level));
    TestClient::Put(c.ProtocolVars(), "fileSize", std::to_string(fileSize));
    c.SetHandler("px-DeliverFile", [this](TestClient &tc, const WireMsg &m) { return Deliver(tc, m); });
    c.SetHandler("client-OpenFile", [this](TestClient &tc, const WireMsg &m) { return Open(tc, m); });
    c.SetHandler("client-WriteFile", [this](TestClient &tc, const WireMsg &m) { return Write(tc, m); });
    c.SetHandler("client-CloseFile", [this](TestClient &tc, const WireMsg &m) { return Close(tc, m); });
    c.SetHandler("client-Ack", [this](TestClient &tc, const WireMsg &m) { return Ack(tc, m); });
}

bool ProxyRole::Deliver(TestClient &c, const WireMsg &m) {
    deliveries.push_back(m);
    const std::string key = Val(m, "revRec");
    auto hit = cache.find(key);
    if (hit != cache.end()) {
        served++;
        DeliveryInfo d;
        d.path = Val(m, "path");
        d.perms = Val(m, "perms");
        d.type = Val(m, "type");
        d.noClobber = m.Get("noclobber") != nullptr;
        std::string why = "no workspace";
        if (!(c.Ws() && c.Ws()->Open("proxy", d, &why) && c.Ws()->Write("proxy", hit->second, &why) &&
              c.Ws()->Close("proxy", true, &why)))
            c.FailHandle(Val(m, "handle"), why);
        return true;
    }
    WireVars fault = TestClient::Echo(m);
    if (tamper && !tamper(fault)) return true;
    faulted++;
    faults[Val(m, "path")] = key;
    if (m.Get("confirm")) drops[Val(m, "handle")]++;
    return c.Send("dm-FaultFile", fault);
}

bool ProxyRole::Open(TestClient &c, const WireMsg &m) {
    if (Val(m, "handle") == "fault") {
        auto f = faults.find(Val(m, "path"));
        filling = f == faults.end() ? std::string() : f->second;
        data.clear();
    }
    return open(c, m);
}

bool ProxyRole::Write(TestClient &c, const WireMsg &m) {
    if (Val(m, "handle") == "fault") data += Val(m, "data");
    return write(c, m);
}

bool ProxyRole::Close(TestClient &c, const WireMsg &m) {
    if (Val(m, "handle") == "fault" && !filling.empty()) {
        data += Val(m, "data");
        if (m.Get("commit")) cache[filling] = data;
        filling.clear();
        data.clear();
    }
    return close(c, m);
}

bool ProxyRole::Ack(TestClient &c, const WireMsg &m) {
    auto d = drops.find(Val(m, "handle"));
    if (d != drops.end() && d->second > 0) {
        d->second--;
        dropped++;
        return true;
    }
    return ack(c, m);
}

}   // namespace kit
