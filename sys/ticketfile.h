// Per-user files in the home directory: the ticket file (login tickets by
// server address and user) and the trust file (TLS key fingerprints by
// server address), and where to find them.
//
// File format (both files), fixed once:
//   line 1:   "# q9 tickets 1" or "# q9 trust 1" (written; not required)
//   entries:  fields separated by one TAB, one entry per line, "\n" ends
//             tickets  <address> TAB <user> TAB <ticket>
//             trust    <address> TAB <fingerprint>
//   Lines starting with "#", blank lines and lines with the wrong number
//   of fields are skipped. An address is "host:port"; one given without
//   ":" means "localhost:" and it. Fields cannot hold TAB or newline.
// Both files hold secrets or trust decisions: they are written mode 0600
// (a new file through a temporary beside it, renamed into place under an
// exclusive flock), so no other user can read them.
#pragma once

#include <vector>

#include "support/error.h"
#include "support/strbuf.h"

class Enviro;

class HomeFiles {
public:
    // HOME, else the password entry's directory.
    static void HomeDirectory(StrBuf *out);
    // PWD when it names the working directory, else getcwd.
    static void CurrentDirectory(StrBuf *out);
    // Q9TICKETS (through the Enviro when given), else "~/.q9tickets".
    static void TicketFile(StrBuf *out, Enviro *env = nullptr);
    // Q9TRUST, else "~/.q9trust".
    static void TrustFile(StrBuf *out, Enviro *env = nullptr);
};

// Entries keyed by address and (for tickets) user.
class HomeEntryFile {
public:
    // Reads the file again when it changed; a missing file is empty.
    // A file that exists but cannot be read reports "open".
    void Load(Error *e);
    const StrPtr &Path() const { return path; }

protected:
    HomeEntryFile(const StrPtr &p, int nfields, const char *head) : path(p), fields(nfields), header(head) {}
    // The entry whose leading fields equal keys, or null.
    const std::vector<StrBuf> *Find(const std::vector<StrBuf> &keys);
    // Replaces (or with a null value removes) the entry under the lock.
    void Update(const std::vector<StrBuf> &keys, const StrPtr *value, Error *e);
    static void NormalAddress(const StrPtr &in, StrBuf &out);

    StrBuf path;
    int fields;
    const char *header;
    std::vector<std::vector<StrBuf>> entries;
    bool loaded = false;

private:
    void Parse(const StrPtr &text);
};

class TicketFile : public HomeEntryFile {
public:
    explicit TicketFile(const StrPtr &p) : HomeEntryFile(p, 3, "# q9 tickets 1\n") {}
    // The ticket stored for the pair, or null (valid until the next call).
    const StrPtr *GetTicket(const StrPtr &port, const StrPtr &user);
    void ReplaceTicket(const StrPtr &port, const StrPtr &user, const StrPtr &ticket, Error *e);
    void DeleteTicket(const StrPtr &port, const StrPtr &user, Error *e);
};

class TrustFile : public HomeEntryFile {
public:
    explicit TrustFile(const StrPtr &p) : HomeEntryFile(p, 2, "# q9 trust 1\n") {}
    // The fingerprint trusted for the address, or null.
    const StrPtr *GetFingerprint(const StrPtr &port);
    void ReplaceFingerprint(const StrPtr &port, const StrPtr &fingerprint, Error *e);
    void DeleteFingerprint(const StrPtr &port, Error *e);
};

struct MsgHome {
    // clang-format off
    static constexpr ErrorId BadField = {ErrorOf(MsgGroup::Sys, 55, E_FAILED, EV_USAGE, 1), "Value '%value%' cannot be stored: it holds a tab or a line end."};
    // clang-format on
};
