// DmChangesData: the changelists of one argument (or of the whole server),
// newest first, filtered by client, user, status and change number, with
// restricted changes of other users hidden unless forced; read under one
// lock set into memory.
#pragma once

#include <vector>

#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/strbuf.h"

class DbTable;
class DmFileArgs;

struct DmChangesQuery {
    bool hasArg = false;     // a file argument with a path
    bool client = false;
    StrBuf clientName;
    int status = -1;         // -1 any, 0 pending, 1 submitted, 2 shelved
    bool user = false;
    StrBuf userName;         // a leading "-" (and more) excludes that user
    int minChange = 0;       // -e
    bool reverse = false;    // -r: oldest first
    int max = 0;
    bool longDesc = false;   // -l
    bool force = false;      // -f
    bool ignoreChangeView = false;
    bool showFiles = false;  // each change's files loaded too
};

class DmChangesData {
public:
    DmChangesData(DmFileArgs &args, const DmChangesQuery &q, Error *e);
    const DmrChange *Next() { return next < rows.size() ? &rows[next++] : nullptr; }
    // With showFiles: the files of the row Next gave last (revisions of a
    // submitted change; a pending change's opened files as revisions at
    // their working revision).
    const std::vector<DmrRev> &Files() const { return files[next - 1]; }
    size_t Count() const { return rows.size(); }
    // The text shown as the row's description: with -l the full one.
    const StrPtr &Description(const DmrChange &row);

    static constexpr int ST_SUBMITTED = 0x01, ST_SHELVED = 0x02, ST_RESTRICTED = 0x04, ST_PROMOTED = 0x10,
                         ST_UNSUBMITTED = 0x20;

private:
    bool Wanted(const DmrChange &row) const;
    bool Visible(DmFileArgs &args, const DmrChange &row, DbTable *revcx, Error *e);

    DmChangesQuery q;
    DmFileArgs &args;
    void LoadFiles(DbTable *revcx, DbTable *rev, DbTable *working, Error *e);

    std::vector<DmrChange> rows;
    std::vector<std::vector<DmrRev>> files;
    size_t next = 0;
    StrBuf exclude;   // the excluded user of "-u -name"
    bool excluding = false;
    DmrDesc desc;
};
