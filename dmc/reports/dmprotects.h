// DmProtectsData: the protections lines that apply to a user or group, a
// host and a file argument, in table order with their line numbers, and the
// highest level among them.
//
// The source is the rows handed in by the request followed by either the
// replacement rows (an archived form's table) or db.protect; comment rows
// are never listed and take no line number. The highest level ranks levels
// by the access they give (write above review), not by their bit values.
#pragma once

#include <optional>
#include <vector>

#include "dm/ident/dmprotect.h"
#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/strbuf.h"

class Dm;
class DbArray;
class ViewMap;

struct DmProtectsLine {
    DmrProtect row;
    int line = 0;   // position among the source's non-comment rows, from 1
};

struct DmProtectsQuery {
    const DbArray *extra = nullptr;         // rows handed in, listed first
    const DbArray *replacement = nullptr;   // stands for the table when set
    ViewMap *argMap = nullptr;              // the file argument's map
    bool userCheck = false;                 // only lines applying to name
    StrBuf name;
    bool isGroup = false;
    const StrPtr *host = nullptr;
};

class DmProtectsData {
public:
    DmProtectsData(Dm *dm, const DmProtectsQuery &q, Error *e);

    const DmProtectsLine *Next() { return next < rows.size() ? &rows[next++] : nullptr; }
    bool Empty() const { return rows.empty(); }
    // The highest level found, if any.
    std::optional<DmRight> Highest() const { return highest; }

    // True when level a gives more access than b.
    static bool Outranks(DmRight a, DmRight b);

private:
    std::vector<DmProtectsLine> rows;
    size_t next = 0;
    std::optional<DmRight> highest;
};
