// DmRemoteTableRows: the rows of one table that another server of the
// installation reads ("rmt-DbPipe"), as text words in the layout version it
// understands. Revisions are limited to the requester's access map and an
// optional remote map, and can be answered one row per directory. Columns
// of the password domain leave the server empty, in every table.
#pragma once

#include <memory>
#include <vector>

#include "support/error.h"
#include "support/strbuf.h"

class DbArray;
class DbLockSet;
class DbPipe;
class DbSchema;
class DmFileArgs;
class ViewMap;

class DmRemoteTableRows {
public:
    // key: text words, leading key columns of the table (missing ones
    // start at their lowest). version: none or a decimal text. range: for
    // db.rev, 1 the head tables merged, 2 the live heads only. map: the
    // remote map (borrowed; none or empty for no map). func: "dirs" asks
    // for one row per directory.
    DmRemoteTableRows(DmFileArgs &args, const StrPtr &table, const StrPtr &key, const StrPtr *version, int range,
                      ViewMap *map, const StrPtr *func, Error *e);
    ~DmRemoteTableRows();
    DmRemoteTableRows(const DmRemoteTableRows &) = delete;
    DmRemoteTableRows &operator=(const DmRemoteTableRows &) = delete;

    int Version() const { return version; }
    // The next row as text words; false past the end.
    bool Next(StrBuf &out);

private:
    int version = 0;
    const DbSchema *sendLayout = nullptr;
    std::unique_ptr<DbArray> rows;
    int next = 0;
};
