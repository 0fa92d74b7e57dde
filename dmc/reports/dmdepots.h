// DmDepotsData: the depots listing. Each db.depot row joined with its type
// "d" db.domain row (dates, owner, description) under one lock set; only
// depots whose whole path the caller's list protections cover, of one type
// when asked, matching a name pattern. A depot without its domain row is
// a damaged root: fatal under locks, skipped when reading lockless.
#pragma once

#include <vector>

#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/msggroups.h"
#include "support/strbuf.h"

class DmFileArgs;

struct MsgDmDepots {
    // clang-format off
    static constexpr ErrorId OutOfSync = {ErrorOf(MsgGroup::Dm, 103, E_FATAL, EV_FAULT, 0),
        "Depot and domains table out of sync!"};
    // clang-format on
};

struct DmpDepots {
    DmrDepot depot;
    DmrDomain domain;
};

class DmDepotsData {
public:
    // pattern: "..." for any text, lower-cased with fold; a "//" path
    // without wildcards names the depot of its first component (checked as
    // a repository path when it is one). type -1: any.
    DmDepotsData(DmFileArgs &args, const StrPtr *pattern, bool fold, int type, Error *e);

    const DmpDepots *Next() { return next < rows.size() ? &rows[next++] : nullptr; }

private:
    std::vector<DmpDepots> rows;
    size_t next = 0;
};
