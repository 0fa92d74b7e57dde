// Server specifications (db.server), server views (db.svrview: the client,
// depot and archive filters and the allowed addresses of a server, one row
// per line), remote views (db.rmtview: a remote's depot map at sequences
// 0 to 99999 and its archive limits from 100000) and stash rows
// (db.stash). The Dm operations are declared in dm/dm.h.
#pragma once

#include "schema/dbpipeselect.h"
#include "support/strbuf.h"

// Server-view types (SFtype).
enum DmSvrViewType { SV_CLIENT = 0, SV_DEPOT = 1, SV_ARCHIVE = 2, SV_AUTH_ADDRESS = 3 };

// Accepts the server rows whose external address stands for the held
// (numeric) address.
class DmaServerPortSelector : public DbPipeSelector {
public:
    explicit DmaServerPortSelector(const StrPtr &address) : wanted(address) {}
    int Select(const void *row) override;

    // 1 when candidate is the wanted address, or names a host (no address
    // literal) with the same port number that resolves to the wanted
    // host. Nothing is reported: what does not parse or resolve does not
    // match.
    int MatchPort(const StrPtr &candidate) const;

protected:
    StrBuf wanted;
};

// The same match on the address lines (SFvfile) of server views.
class DmaServerViewPortSelector : public DmaServerPortSelector {
public:
    explicit DmaServerViewPortSelector(const StrPtr &address) : DmaServerPortSelector(address) {}
    int Select(const void *row) override;
};

// Accepts the server rows with the distributed-master service.
class DmaCommitServerSelector : public DbPipeSelector {
public:
    int Select(const void *row) override;
};

// Whether a host text is an IPv4 literal (digits and exactly three dots)
// or an IPv6 literal (hex digits and at least two colons, optionally a
// dotted IPv4 tail, brackets and a "%" zone of letters and digits).
bool DmIsAddressLiteral(const StrPtr &host);
