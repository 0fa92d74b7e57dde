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

#include "dm/dmjobbody.h"
#include "dm/dmspec.h"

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

// One job a fix touched during the command, in order.
struct JobTouch {
    int action = 0;   // 0 fix added, 1 fix deleted, 2 change submitted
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
    void FixJob(int action, const StrPtr &job, int change, int status, const StrPtr &fixStatus, Error *e);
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
    void Report(const ErrorId &id, const StrPtr &job, Error *e);
    void FormatEntry(const StrPtr &job, bool shortForm, Error *e);

    DmServices *services;
    SpecElem *jobField = nullptr, *statusField = nullptr, *userField = nullptr, *dateField = nullptr,
             *descField = nullptr;
    std::vector<JobTouch> touched;
    size_t touchCursor = 0;
    StrBuf specText;
};

// Fix rows.
struct DmJobs {
    // Writes the db.fix and db.fixrev rows.
    static void PutFix(Dm *dm, const DmrFix &fix, Error *e);
    static void DelFix(Dm *dm, const StrPtr &job, int change, Error *e);
    static void FixesOfChange(Dm *dm, int change, std::vector<DmrFix> &out, Error *e);
    static void FixesOfJob(Dm *dm, const StrPtr &job, std::vector<DmrFix> &out, Error *e);
    static bool GetJob(Dm *dm, const StrPtr &job, DmrJob &row, Error *e);
    // The job name rule ("job" reserved is the form's own check).
    static void ValidateName(StrBuf &name, Error *e);
};
