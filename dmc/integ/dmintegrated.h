// DmIntegedData: the integration records (db.integed, and db.integtx when
// a task stream's history is kept apart) of the files one argument names,
// in the table's key order, optionally only those a branch view relates.
// A record passes only when the user may see both of its files; a moved
// pair's combined how is split into its two lines. The rows are read
// into memory under one lock set at construction.
#pragma once

#include <memory>

#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/strbuf.h"

class DbArray;
class DbPipe;
class DmFileArgs;
class ViewMap;

using DmpInteged = DmrInteged;

class DmIntegedData {
public:
    // branch: the branch spec whose view relates source and target, or
    // null; reverse: the view read right to left.
    DmIntegedData(DmFileArgs &args, const StrPtr *branch, bool reverse, Error *e);
    ~DmIntegedData();
    DmIntegedData(const DmIntegedData &) = delete;
    DmIntegedData &operator=(const DmIntegedData &) = delete;

    // The next row, or null at the end.
    const DmpInteged *Next();
    // The report line of one row; level: the client's how wording level.
    static void Format(const DmpInteged &row, int level, Error *e);
    // With no rows: the chain's reason, else "no file(s) integrated".
    void NoRows(const StrPtr &arg, Error *e);

private:
    int next = 0;
    std::unique_ptr<DbArray> rows;
    std::unique_ptr<DbPipe> chain;
    std::unique_ptr<ViewMap> branchMap;
};
