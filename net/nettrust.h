// NetSslTrust: the trust file, which records the key fingerprint of each
// TLS server a client has accepted, and the check of a server against it.
//
// The file and its format belong to the per-user files (sys/ticketfile.h,
// TrustFile: "<address> TAB <fingerprint>" lines, written 0600 under a
// lock); this class adds the fingerprint form and the two outcomes of a
// check. Addresses are the server's numeric address and port as the
// transport gives it ("10.0.0.5:1666", "[2001:db8::5]:1666"); fingerprints
// are 20 hex pairs joined by ":" and compared without regard to case.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/strbuf.h"

class TrustFile;

class NetSslTrust {
public:
    NetSslTrust();
    ~NetSslTrust();

    // Reads the file; a missing file is an empty list.
    void Load(const StrPtr &path, Error *e);
    // Writes the changes made with Set and Remove since Load.
    void Save(Error *e);

    // The fingerprint trusted for address, or null.
    const char *Find(const StrPtr &address);
    void Set(const StrPtr &address, const StrPtr &fingerprint);
    void Remove(const StrPtr &address);
    const StrBuf &GetPath() const { return path; }

    // Checks a server's fingerprint against the file: not listed gives the
    // first-contact message, a different key the changed-key message, no
    // fingerprint at all (a server without a key) its own message.
    static void Verify(const StrPtr &path, const StrPtr &address, const StrPtr &fingerprint, Error *e);

    // Is it 20 hex pairs joined by ":"? out gets the upper-case form.
    static bool Normalize(const StrPtr &fingerprint, StrBuf &out);

private:
    struct Change {
        std::string address;
        std::string fingerprint;   // empty: remove
    };
    StrBuf path;
    std::unique_ptr<TrustFile> file;
    std::vector<Change> changes;
    StrBuf found;
};
