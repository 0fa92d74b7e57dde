// Protections (db.protect): the ordered rules that give users and groups
// levels of access to depot paths from client hosts. The Dm operations on
// the table are declared in dm/dm.h; this header holds the pieces other
// code builds on.
//
// Entry kinds (PRgroup): 0 user, 1 group, 2 a comment line, 3 a comment
// that ends the entry before it. Comments keep their text in PRdfile and
// take no part in any evaluation. An owner entry (level exactly PB_OWNER) heads
// an owned section: the rows after it whose PRsubpath is its path.
#pragma once

#include "dm/ident/dmright.h"
#include "net/nethostpattern.h"
#include "schema/dbpipeselect.h"
#include "schema/dmrrows.h"
#include "support/strbuf.h"

enum DmProtectKind { PK_USER = 0, PK_GROUP = 1, PK_COMMENT = 2, PK_LINE_COMMENT = 3 };

// A row's granted levels, and setting them: the one place db.protect's
// level field becomes a right and back.
inline DmRight DmRowRight(const DmrProtect &r) { return DmRight::Stored(r.PRperm); }
inline void DmSetRowRight(DmrProtect &r, DmRight level) { r.PRperm = level.Level(); }

// Accepts the db.protect rows of one section: PRsubpath equal to the held
// path under the server's case mode.
class DmaProtectPath : public DbPipeSelector {
public:
    explicit DmaProtectPath(const StrPtr &sub) : path(sub) {}
    int Select(const void *row) override;

private:
    StrBuf path;
};

// A client host (as the server sees it: "proxy-" and the address for
// clients that came through an intermediary), parsed once, tested against
// rows' PRhost: the address rule first, else the whole texts as a map
// pattern (so "*" matches every client).
class DmProtectHost {
public:
    explicit DmProtectHost(const StrPtr &clientHost);
    bool Matches(const StrPtr &rowHost) const;

private:
    NetAddressMatch client;
    StrBuf text;
};
