// The data side of the fix commands: DmFixData adds or deletes the fixes
// of one change, a job at a time; DmFixesData lists fixes by job, by
// change, by a change range or by the changes of files.
#pragma once

#include <vector>

#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/strbuf.h"

class Dm;
class DmCaller;
class DmFileArgs;
class JobMgr;

class DmFixData {
public:
    // status null: the job form's default fix status. The change must
    // exist and the status be one of the form's values (or "same").
    DmFixData(Dm *dm, DmCaller *caller, int change, const StrPtr *status, JobMgr *jobs, Error *e);

    // Each leaves the line to report (or the failure) in e.
    void AddFix(const StrPtr &job, Error *e);
    void DeleteFix(const StrPtr &job, Error *e);

    const StrPtr &Status() const { return status; }
    const DmrChange &Change() const { return change; }

private:
    Dm *dm;
    DmCaller *caller;
    DmrChange change;
    StrBuf status;
    JobMgr *jobs;
};

struct DmFixesQuery {
    bool hasFiles = false;
    const StrPtr *job = nullptr;   // -j
    int change = -1;               // -c; -1 none
    int integrated = 0;            // -i
    int max = 0;                   // -m; 0 none
    int ignoreChangeView = 0;
};

class DmFixesData {
public:
    // args holds the current file argument when q.hasFiles.
    DmFixesData(DmFileArgs &args, const DmFixesQuery &q, Error *e);

    const DmrFix *Next() { return next < rows.size() ? &rows[next++] : nullptr; }
    // "%job% fixed by %change% on %date% by %user%@%client% (%status%)".
    static void Format(const DmrFix &row, Error *e);

private:
    std::vector<DmrFix> rows;
    size_t next = 0;
};
