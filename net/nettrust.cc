#include "net/nettrust.h"

#include "net/msgnet.h"
#include "sys/ticketfile.h"

NetSslTrust::NetSslTrust() = default;
NetSslTrust::~NetSslTrust() = default;

bool NetSslTrust::Normalize(const StrPtr &fp, StrBuf &out) {
    out.Clear();
    if (fp.Length() != 59) return false;
    for (int i = 0; i < 59; i++) {
        char c = fp.Text()[i];
        if (i % 3 == 2) {
            if (c != ':') return false;
            out << ':';
            continue;
        }
        if (c >= 'a' && c <= 'f') c = (char)(c - 'a' + 'A');
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
        out << c;
    }
    return true;
}

void NetSslTrust::Load(const StrPtr &p, Error *e) {
    path.Set(p);
    changes.clear();
    file = std::make_unique<TrustFile>(path);
    file->Load(e);
}

const char *NetSslTrust::Find(const StrPtr &address) {
    for (auto it = changes.rbegin(); it != changes.rend(); ++it)
        if (it->address == address.View()) return it->fingerprint.empty() ? nullptr : it->fingerprint.c_str();
    const StrPtr *fp = file ? file->GetFingerprint(address) : nullptr;
    if (!fp) return nullptr;
    found.Set(*fp);
    return found.Text();
}

void NetSslTrust::Set(const StrPtr &address, const StrPtr &fingerprint) {
    StrBuf fp;
    if (!Normalize(fingerprint, fp)) fp.Set(fingerprint);
    changes.push_back({std::string(address.View()), fp.Text()});
}

void NetSslTrust::Remove(const StrPtr &address) { changes.push_back({std::string(address.View()), ""}); }

void NetSslTrust::Save(Error *e) {
    if (!file) return;
    for (const Change &c : changes) {
        StrBuf a(c.address.c_str(), (int)c.address.size());
        if (c.fingerprint.empty()) {
            file->DeleteFingerprint(a, e);
        } else {
            StrBuf fp(c.fingerprint.c_str(), (int)c.fingerprint.size());
            file->ReplaceFingerprint(a, fp, e);
        }
        if (e->Test()) return;
    }
    changes.clear();
}

void NetSslTrust::Verify(const StrPtr &path, const StrPtr &address, const StrPtr &fingerprint, Error *e) {
    if (fingerprint.IsEmpty()) {
        e->Set(MsgNet::SslNoPeerKey) << address;
        return;
    }
    NetSslTrust t;
    t.Load(path, e);
    if (e->Test()) return;
    StrBuf fp, trusted;
    if (!Normalize(fingerprint, fp)) fp.Set(fingerprint);
    const char *entry = t.Find(address);
    if (entry && !Normalize(StrRef(entry), trusted)) trusted.Set(entry);
    if (!entry) {
        e->Set(MsgNet::TrustUnknown) << address << path << fp;
    } else if (fp != trusted) {
        e->Set(MsgNet::TrustChanged) << address << fp << path << trusted;
    }
}
