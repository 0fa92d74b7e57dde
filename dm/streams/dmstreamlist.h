// DmStreamsData: the streams of one argument of the streams command: the
// db.stream rows the bundle's path map reaches that have a db.domain row
// and whose paths the caller's protections show, read under peek locks
// and served from memory in stream-name order.
#pragma once

#include <memory>
#include <vector>

#include "schema/dmrrows.h"
#include "support/error.h"

class DbPipe;
class DmFileArgs;

struct DmpStreams {
    DmrStream stream;
    DmrDomain domain;
};

class DmStreamsData {
public:
    // unloaded: only unloaded task streams, else every other stream.
    DmStreamsData(DmFileArgs &args, bool unloaded, Error *e);
    ~DmStreamsData();
    DmStreamsData(const DmStreamsData &) = delete;
    DmStreamsData &operator=(const DmStreamsData &) = delete;

    const DmpStreams *Next() { return next < rows.size() ? &rows[next++] : nullptr; }
    size_t Count() const { return rows.size(); }
    // "Stream %stream% %type% %parent% '%title%'".
    static void Message(const DmpStreams &row, Error *e);
    // Without rows: the pipes' reason, else "no such stream" with arg.
    void ReportEmpty(const StrPtr &arg, Error *e);

private:
    std::vector<DmpStreams> rows;
    size_t next = 0;
    std::unique_ptr<DbPipe> chain;
};
