// JobMgr: the form manager of jobs, and the fixes that tie jobs to
// changes.
//
// A job's field values are its body (db.bodtext rows, one per field code);
// db.job keeps one short row per job (the first 31 bytes of the
// Description) for joins and lists. The form definition is the site's job
// form (stored under "job"), else the built-in one; the server gives
// meaning to codes 101 (name), 102 (status), 103 (user), 104 (date) and
// 105 (description), any of 102-105 may be missing.
//
// Fixes: one db.fix row (job, change) mirrored in db.fixrev (change, job).
// FixJob applies a fix, an unfix or a submit to the job's body and keeps
// the jobs so touched for the spec depot and the form triggers.
#pragma once

#include <memory>
#include <vector>

#include "schema/dmrrows.h"
#include "support/spec.h"
#include "support/strbuf.h"

#include "dm/forms/dmjobbody.h"
#include "dm/forms/dmspec.h"

class DbTable;
class Dm;
class DmCaller;
class DmServices;
class StrDict;

// The job form data: the body and the short row.
class JobSpecData : public BodySpecData {
public:
    explicit JobSpecData(bool forced) : BodySpecData(forced) {}
    void SetValue(SpecElem *sd, int x, const StrArray &words, Error *e) override;
    const StrPtr &FormName() const override { return job.JOjob; }

    DmrJob job;
    bool newName = false;
};

// What a fix did to its job (JobMgr::FixJob).
enum JobFixAction { FixAdded = 0, FixDeleted = 1, FixSubmitted = 2 };

// One job a fix touched during the command, in order.
struct JobTouch {
    int fix = FixAdded;
    StrBuf job;
    int change = 0;
    StrBuf fixStatus;
    StrBuf actionText;   // "pending change 1234 added"
    StrBuf formText;
};

class JobMgr : public BodyMgr {
public:
    JobMgr(Dm *dm, DmServices *services, DmCaller *caller, DmSpecMsg *msg, Error *e);
    ~JobMgr() override;

    SpecData *MakeSpecData(bool force, bool forceOutput, Error *e) override;
    void Load(const StrPtr *formName, SpecData *data, Error *e) override;
    void Validate(SpecData *data, Error *e) override;
    int Save(SpecData *data, Error *e) override;
    int CheckName(const StrPtr *formName, Error *e) override;
    int Delete(const StrPtr *formName, bool force, Error *e) override;
    const StrPtr *SpecText() override;
    const char *SpecName() override { return "job"; }

    // action 0 fix added, 1 fix deleted, 2 submitted; status the change's
    // status byte. The caller checked that the job exists.
    void FixJob(int fix, const StrPtr &job, int change, int status, const StrPtr &fixStatus, Error *e);
    const JobTouch *NextTouched();

    SpecElem *StatusField() const { return statusField; }
    // The Status preset's "fix/<value>" entry, else "closed".
    void GetFixStatus(StrBuf &out) const;
    // "same", or one of the Status values (rewritten in its spelling).
    void CheckFixStatus(StrBuf &status, Error *e) const;

    // "%job%[ on %date%][ by %user%][ *%status%*][%description%]".
    void FormatShort(const StrPtr &job, Error *e);
    void FormatLong(const StrPtr &job, Error *e);
    // One variable per field (the tag; list entries with their index).
    void EmitTagged(const StrPtr &job, StrDict *out, Error *e);

    // Rewrites a job's body rows and word index; an old-format job (no
    // body, its fields in the db.job row and db.jobdesc) is converted.
    void RebuildJob(const StrPtr &job, Error *e);

private:
    void FormatEntry(const StrPtr &job, bool shortForm, Error *e);

    DmServices *services;
    SpecElem *jobField = nullptr, *statusField = nullptr, *userField = nullptr, *dateField = nullptr,
             *descField = nullptr;
    std::vector<JobTouch> touched;
    size_t touchCursor = 0;
    StrBuf specText;
};

// The job and fix rows of the data manager. Each operation takes its own
// table locks; a fix is written to db.fix first and db.fixrev second, so
// the journal shows each pair in that order.
struct DmJobs {
    // What GetJob says of a missing job.
    enum { JOB_TEST = 0, JOB_DOESNT_EXIST = 1, JOB_UNKNOWN = 2 };

    // 1 found (row filled). The name is checked as a job name (empty
    // allowed in modes other than JOB_TEST); a missing job: JOB_TEST and
    // other modes nothing, JOB_DOESNT_EXIST and JOB_UNKNOWN their message.
    static int GetJob(Dm *dm, const StrPtr &name, DmrJob &row, int mode, Error *e);
    // A plain lookup of a name already checked.
    static bool GetJob(Dm *dm, const StrPtr &job, DmrJob &row, Error *e);
    // 1 when written: forced, new, or its user or status changed.
    static int PutJob(Dm *dm, const DmrJob &row, int force, Error *e);
    static void DelJob(Dm *dm, const DmrJob &row, Error *e);
    // The description of a job of the old format.
    static int GetJobDesc(Dm *dm, const StrPtr &job, DmrJobDesc &row, Error *e);
    static void DelJobDesc(Dm *dm, const StrPtr &job, Error *e);

    // A new fix dated now; the job must exist (read into job).
    static void PutFix(Dm *dm, int change, DmrJob &job, const StrPtr &user, const StrPtr &client, const StrPtr &status,
                       Error *e);
    // The same with the job, change, user, client and status of a row.
    static void PutFix(Dm *dm, const DmrFix &fix, Error *e);
    // "No such fix." (and nothing written) when it is not there.
    static void DelFix(Dm *dm, const StrPtr &job, int change, Error *e);
    // Brings one change's fixes from the old rows to the new ones: rows
    // whose job is in both are left alone. Nothing is logged.
    static void ReplaceFixesOfChange(Dm *dm, const std::vector<DmrFix> &oldRows, const std::vector<DmrFix> &newRows,
                                     Error *e);
    static void DelFixesOfChange(Dm *dm, int change, Error *e);
    // One change's fix rows become exactly these (every current one deleted
    // first, so fields of a job in both follow the new row).
    static void SetFixesOfChange(Dm *dm, int change, const std::vector<DmrFix> &rows, Error *e);
    static void RenumberFixes(Dm *dm, int oldChange, int newChange, Error *e);
    // The same under the caller's write locks of db.fix and db.fixrev.
    // With client and user, a fix made on another client takes them (a
    // shelf submitted elsewhere).
    static void RenumberFixes(DbTable *fix, DbTable *fixrev, int oldChange, int newChange, Error *e,
                              const StrPtr *client = nullptr, const StrPtr *user = nullptr);
    // The fixes of a change by job, and of a job by change (newest first).
    static void FixesOfChange(Dm *dm, int change, std::vector<DmrFix> &out, Error *e);
    static void FixesOfJob(Dm *dm, const StrPtr &job, std::vector<DmrFix> &out, Error *e);
    // The job name rule ("job" reserved is the form's own check).
    static void ValidateName(StrBuf &name, Error *e);
};
