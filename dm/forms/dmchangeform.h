// ChangeMgr: the form manager of changes, and ChangeSpecData, one change
// form.
//
// The form shows a change row (number, date, client, user, status, type,
// importer, identity), its description, the jobs it fixes and the files
// opened in it. Load fills it for a new change (the caller's default-
// change files, the JobView jobs) or an existing one; Validate checks an
// edited form against the stored change and works out four sets: the
// fixes to add and to remove, the files to move in from the default
// change and to move back out; Save applies them under one write lock set.
//
// Submit mode (the change form of a submit) differs: a description given
// with the command replaces the form's, no JobView jobs are added, and
// with that description and no files Save writes nothing.
#pragma once

#include <memory>
#include <vector>

#include "db/dbarray.h"
#include "schema/dmrrows.h"
#include "support/spec.h"
#include "support/strbuf.h"

#include "dm/forms/dmspec.h"

class Dm;
class DmCaller;
class DmFileArgs;
class DmServices;
class EntityLocks;
class JobMgr;
class StrDict;

// A fix of the form: the fix row and its job's row.
struct ChangeJobRow {
    DmrFix fix;
    DmrJob job;
};

class ChangeSpecData : public SpecData {
public:
    ChangeSpecData(JobMgr *jm, int level, bool forced);

    bool GetValue(SpecElem *sd, int x, StrArray &words, StrBuf &cmt) override;
    void SetValue(SpecElem *sd, int x, const StrArray &words, Error *e) override;

    JobMgr *jobs;
    bool force;
    int actionLevel;
    bool isNew = false;
    bool jobStatusGiven = false;
    bool typeGiven = false;
    DmrChange change;
    DmrDesc desc;
    StrBuf jobStatus;
    int type = 0;

    // Jobs field; after Validate of an existing change, the fixes to add.
    std::vector<ChangeJobRow> jobRows;
    std::vector<ChangeJobRow> fixesToRemove;
    // Files field; after Validate, what matched nothing. The three are
    // arrays of working rows (DmrWorking), compared sorted by depot file.
    DbArray files, filesToAdd, filesToRemove;
    static DmrWorking &File(const DbArray &a, int i) { return *static_cast<DmrWorking *>(a.Get(i)); }
};

// What the command hands the manager.
struct ChangeMgrInputs {
    DmFileArgs *fileArgs = nullptr;   // the command's bundle (list map, current argument)
    DmServices *services = nullptr;
    EntityLocks *entityLocks = nullptr;   // "clientEntity"; null without peeking
    JobMgr *jobs = nullptr;               // not owned
    bool fixVariant = false;              // "changex": Jobs with fix statuses
    bool submitMode = false;
    bool oldGui = false;   // "wingui" 1 to 4
    int actionLevel = 0;
    bool force = false;
    bool distributed = false;    // "local-opens" or "distributed-master"
    bool localOpens = false;     // an edge server
    bool commitServer = false;   // "distributed-master"
    StrBuf serverId;
    bool hasNewType = false;
    StrBuf newType;   // "-t"
    bool hasNewUser = false;
    StrBuf newUser;                 // "-U"
    bool updateSubmitted = false;   // "-u"
    bool hasNewDesc = false;
    StrBuf newDesc;       // submit "-d"
    StrBuf defaultType;   // "defaultChangeType"
};

class ChangeMgr : public DmSpecMgr {
public:
    // Takes the inputs and deletes them with itself.
    ChangeMgr(Dm *dm, DmCaller *caller, DmSpecMsg *msg, ChangeMgrInputs *inputs, Error *e);
    ~ChangeMgr() override;

    SpecData *MakeSpecData(bool force, bool forceOutput, Error *e) override;
    void Load(const StrPtr *formName, SpecData *data, Error *e) override;
    void Validate(SpecData *data, Error *e) override;
    int Save(SpecData *data, Error *e) override;
    int CheckName(const StrPtr *formName, Error *e) override;
    int Delete(const StrPtr *formName, bool force, Error *e) override;
    void ExtraTags(StrDict *reply) override;
    bool ViewOnly() override { return viewOnly; }
    bool NothingToEdit() override { return nothingToEdit; }
    const StrPtr *SpecText() override;
    const char *SpecName() override { return "change"; }

    // After a save: the change written and what it gained.
    int SavedChange() const { return savedChange; }
    int FilesAdded() const { return filesAdded; }
    int FixesAdded() const { return fixesAdded; }
    // The jobs the last save fixed and unfixed (for the fix triggers).
    const std::vector<StrBuf> &JobsAdded() const { return jobsAdded; }
    const std::vector<StrBuf> &JobsRemoved() const { return jobsRemoved; }
    // The fixes a validated form will add and remove.
    static void PendingFixes(SpecData *data, std::vector<StrBuf> &added, std::vector<StrBuf> &removed);
    const ChangeMgrInputs &Inputs() const { return *in; }

private:
    void LoadNew(ChangeSpecData *d, Error *e);
    void LoadExisting(const StrPtr &formName, ChangeSpecData *d, Error *e);
    void CheckLocality(ChangeSpecData *d, const DmrChange &stored, bool clientDiffers, bool &local, Error *e);
    bool MayListChange(const DmrChange &ch, Error *e);
    // The command client's working rows of a change (0: the caller's
    // default change), within the current argument, by depot path.
    void ChangeFiles(int change, bool callerOnly, DbArray &out, Error *e);

    std::unique_ptr<ChangeMgrInputs> in;
    bool viewOnly = false, nothingToEdit = false;
    bool loaded = false;
    bool isPublic = false, promoted = false, unsubmitted = false;
    int shelfAccess = 0;
    int savedChange = 0, filesAdded = 0, fixesAdded = 0;
    int defaultType = -1;
    std::vector<StrBuf> jobsAdded, jobsRemoved;
    StrBuf specText;
};
