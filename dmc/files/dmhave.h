// DmHaveData: the have rows of the command's client under one argument,
// read into memory under the table lock, in client-path order.
#pragma once

#include <vector>

#include "schema/dmrrows.h"
#include "support/error.h"

class DmFileArgs;

class DmHaveData {
public:
    DmHaveData(DmFileArgs &args, Error *e);
    const DmrHave *Next() { return next < rows.size() ? &rows[next++] : nullptr; }
    bool Empty() const { return rows.empty(); }

private:
    std::vector<DmrHave> rows;
    size_t next = 0;
};
