// NetSslTrust: the trust file, which records the key fingerprint of each
// TLS server a client has accepted, and the check of a server against it.
//
// File format (text, one entry a line):
//     <address> <fingerprint>
//   address      the server's numeric address and port as the transport
//                gives it ("10.0.0.5:1666", "[2001:db8::5]:1666")
//   fingerprint  20 hex pairs joined by ":" (written upper-case)
// Fields are separated by blanks or tabs. Empty lines and lines starting
// with "#" are ignored and kept when the file is rewritten. A later entry
// for the same address replaces an earlier one. The file is rewritten
// whole (through a temporary file and a rename) with mode 600.
#pragma once

#include <string>
#include <vector>

#include "support/error.h"
#include "support/strbuf.h"

class NetSslTrust {
public:
    // Reads the file; a missing file is an empty list.
    void Load(const StrPtr &path, Error *e);
    void Save(Error *e);
    // Reads entries from the file's text (errors name the loaded path).
    void Parse(const StrPtr &text, Error *e);

    // The fingerprint trusted for address, or null.
    const char *Find(const StrPtr &address) const;
    void Set(const StrPtr &address, const StrPtr &fingerprint);
    bool Remove(const StrPtr &address);
    const StrBuf &GetPath() const { return path; }

    // Checks a server's fingerprint against the file: not listed gives the
    // first-contact message, a different key the changed-key message.
    static void Verify(const StrPtr &path, const StrPtr &address, const StrPtr &fingerprint,
                       Error *e);

    // Is it 20 hex pairs joined by ":"? out gets the upper-case form.
    static bool Normalize(const StrPtr &fingerprint, StrBuf &out);

private:
    struct Line {
        std::string address;   // empty for comments and blank lines
        std::string text;      // the fingerprint, or the line as read
    };
    StrBuf path;
    std::vector<Line> lines;
};
