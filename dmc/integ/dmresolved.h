// DmResolvedList: the settled resolves of one file argument, one row per
// resolve kind whose done bit is set, read from the client's resolve table
// under the shared "clientEntity" lock; and the line that reports one of
// them. FilterFrom keeps the rows whose source the argument's depot-side
// limit reaches.
#pragma once

#include <memory>
#include <vector>

#include "dm/pipes/dmpipeclient.h"
#include "schema/dbpipeselect.h"
#include "support/error.h"
#include "support/strbuf.h"

class DbRecord;
class DmFileArgs;
class EntityLocks;
class ViewMap;

using DmpResolved = DmpResolveAct;

class FilterFrom : public DbPipeSelector {
public:
    // enabled 0 keeps every row (an argument that maps only on the client
    // side).
    FilterFrom(const DbRecord &layout, int enabled, ViewMap *limitLHS);
    const ErrorId *Reason() override;
    int Select(const void *row) override;

private:
    const DbRecord &layout;
    int enabled;
    int baseFileField, sourceFileField;
    ViewMap *limit;
};

class DmResolvedList {
public:
    // locks: the server's entity locks, or null for none.
    DmResolvedList(DmFileArgs &args, EntityLocks *locks, Error *e);
    ~DmResolvedList();

    // The next row, or null at the end.
    const DmpResolved *Next();
    void ReportNoFiles(const StrPtr &arg, Error *e);
    // The line of one row; level: the client's how-text level.
    static void ResolvedMessage(const DmpResolved &row, const StrPtr &localPath, bool showBase, int level, Error *e);

private:
    int count = 0;
    std::vector<DmpResolved> rows;
    const ErrorId *emptyReason = nullptr;
};
