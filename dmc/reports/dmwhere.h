// DmWhereData: the lines of an argument's joined client map (view,
// protections and the argument's limits) for the where command, in the
// order they were inserted, oldest first. It takes no locks: the map is the
// file-argument bundle's.
#pragma once

#include <vector>

#include "support/error.h"
#include "support/msggroups.h"
#include "support/strbuf.h"

class DmFileArgs;
class ViewMapEntry;

struct MsgDmWhere {
    // clang-format off
    static constexpr ErrorId Line = {ErrorOf(MsgGroup::Dm, 102, E_INFO, EV_NONE, 4),
        "%mapFlag%%depotFile% %clientFile% %localPath%"};
    // clang-format on
};

struct DmWhereRow {
    int type = 0;   // the map line type: 0 include, 1 exclude, 2 overlay, 3-5
    StrBuf depotFile, clientFile;
};

class DmWhereData {
public:
    // rawWildcards false: "%%n" is written "%n" (the older notation).
    DmWhereData(DmFileArgs &args, bool rawWildcards);

    // False at the end. A side that is no valid name leaves the error in e
    // (the row is filled; the caller reports and goes on).
    bool Next(DmWhereRow &row, Error *e);
    bool Empty() const { return lines.empty(); }

    // The line's mark: nothing for an include line, then "-+$@&".
    static const char *MapFlag(int type);
    static void Format(const DmWhereRow &row, const StrPtr &localPath, Error *e);

private:
    std::vector<const ViewMapEntry *> lines;
    size_t next = 0;
    bool raw;
};
