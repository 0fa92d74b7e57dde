// DmJobsData: the jobs of one jobs argument. With a file argument, the jobs
// fixed by the changes of its revisions (with -i also what was integrated
// into them); with an expression, those of them (or of all jobs) that
// match it; else every job. In job-name order, reversed on request, at
// most max of them.
#pragma once

#include <vector>

#include "schema/dmrrows.h"
#include "support/error.h"

class DmFileArgs;
class DmJobQuery;
class JobMgr;

struct DmJobsQuery {
    bool hasFiles = false;              // args holds the current file argument
    const DmJobQuery *expr = nullptr;   // -e, or the "status=" of -s
    int integrated = 0;                 // -i
    bool reverse = false;               // -r
    int max = 0;                        // -m; 0 none
    int ignoreChangeView = 0;
};

class DmJobsData {
public:
    DmJobsData(DmFileArgs &args, const DmJobsQuery &q, JobMgr &jobs, Error *e);

    const DmrJob *Next() { return next < rows.size() ? &rows[next++] : nullptr; }

private:
    std::vector<DmrJob> rows;
    size_t next = 0;
};
