// RhSpec: the form edit flow of one request. A form command builds one on
// its stack for a form kind and calls Edit; the kind's callback
// ("dm-Update<Kind>Spec" and its "F" variant) builds another and calls
// UpdateCallback. Submit, shelve and resubmit call Update directly.
// Nothing survives between the command and its callback but what the
// client echoes and the callback token.
//
// Edit modes:
//   0 edit:   "client-EditData" and wait for the callback
//   1 input:  "client-InputData" (no retry on a bad form)
//   2 output: "client-OutputData", or "client-FstatInfo" when tagged
//   3 delete, report and release
//   4 update without a client (internal callers)
//   5 archive the current form in the spec depot only
//   6 delete without reporting or releasing (internal callers)
//
// Plugging in a form kind: write a maker
//     DmSpecMgr *RhMakeClientMgr(RhSpecMakeArgs &a, Error *e);
// that builds the kind's manager from the arguments (deleting it when its
// construction failed), and set it on the kind's line of the maker table
// in server/forms/rhspeckinds.cc. A kind without a maker fails the flow with
// "Unknown spec type".
#pragma once

#include <memory>

#include "dm/ident/dmright.h"
#include "support/error.h"
#include "support/strbuf.h"

#include "dm/forms/dmspec.h"
#include "server/frame/rhservicecheck.h"

class ChangeMgr;
class DmFileArgs;
class JobMgr;
class Rh;
class RhSpecForm;

// Form kinds (what callers pass to RhSpec).
enum RhSpecKind {
    RSK_BRANCH = 0,
    RSK_CHANGE = 1,
    RSK_CHANGE_FIX = 2,   // with fix statuses
    RSK_CLIENT = 3,
    RSK_CLIENT_INTERNAL = 4,   // switch, resubmit: messages not reported
    RSK_SPEC = 5,
    RSK_DEPOT = 6,
    RSK_GROUP = 7,
    RSK_JOB = 8,
    RSK_LABEL = 9,
    RSK_LDAP = 10,
    RSK_PROTECT = 12,
    RSK_REMOTE = 13,
    RSK_REPO = 14,
    RSK_SERVER = 15,
    RSK_STREAM = 16,
    RSK_SUBMIT = 17,       // change form of a submit or shelve
    RSK_SUBMIT_FIX = 18,   // the same with fix statuses
    RSK_TRIGGERS = 19,
    RSK_TYPEMAP = 20,
    RSK_USER = 21,
    RSK_USER_PASSWD = 22,   // passwd-only variant
    RSK_COUNT = 23,
};

enum RhSpecMode {
    RSM_EDIT = 0,
    RSM_INPUT = 1,
    RSM_OUTPUT = 2,
    RSM_DELETE = 3,
    RSM_UPDATE = 4,
    RSM_ARCHIVE = 5,
    RSM_DELETE_QUIET = 6,
};

// The message sink handed to managers: the localised text of a message
// when the server has a message table, else its own format.
class RhSpecMsg : public DmSpecMsg {
public:
    explicit RhSpecMsg(Rh *r) : rh(r) {}
    void Message(const ErrorId &id, StrBuf *out, Error *e) override;

private:
    Rh *rh;
};

// What a kind's maker gets: the request's facts and the command's
// arguments, in one place. The maker sets changeMgr and jobMgr for the
// change kinds (jobMgr is then owned by the flow).
struct RhSpecMakeArgs {
    Rh *rh;
    int kind;   // RhSpecKind
    DmSpecMsg *msg;
    DmFileArgs *fileArgs;   // the access check's bundle; null for kinds without one
    const StrPtr *arg1;     // kind argument 1 or null
    const StrPtr *arg2;     // kind argument 2 or null
    int kindFlag;
    int mode;   // RhSpecMode
    int force;
    int state;
    int change;          // the flow's "change": 0 none, -2 "now"
    StrDict *kindDict;   // or null
    // Out, change kinds only: the change manager (the made manager
    // itself) and the job manager, set twice: typed, and as the base the
    // flow owns and deletes.
    ChangeMgr *changeMgr = nullptr;
    JobMgr *jobMgr = nullptr;
    DmSpecMgr *jobMgrOwned = nullptr;
};

using RhSpecMaker = DmSpecMgr *(*)(RhSpecMakeArgs &a, Error *e);

// One line of the maker table: the access right the factory checks first
// (none: no check) and the maker (null: not built).
struct RhSpecKindEntry {
    int kind;
    DmRight access;
    RhSpecMaker maker;
};
// The entry of a form kind, or null.
const RhSpecKindEntry *RhSpecKindOf(int kind);

// Kinds whose forms the spec depot keeps, in refill order; ends with a
// row whose type is null.
struct SpecTypeRow {
    const char *type;   // form type name
    int table;          // table number of the kind's rows
    char letter;        // db.domain type letter (or the kind's letter)
    int kind;           // RhSpecKind
};
extern const SpecTypeRow SpecTypeTable[];

// Hooks of kinds with a step of their own in the flow, set in
// server/forms/rhspeckinds.cc by the kind's code: the client manager's refusal
// to delete a client with shelved files (the flow then lists the changes
// through NextListEntry), and the protections table's dropped sub-tables
// after a save of the main table.
class RhSpec;
extern const ErrorId *const RhSpecShelvedRefusal;
// The request's own temporary client (no "form-delete" triggers run for
// it), or null.
const StrPtr *RhSpecTemporaryClient(Rh *rh);
void RhSpecDroppedSubTables(RhSpec *spec, Error *e);

// The options of the site-wide forms ("-i" input, "-o" output, both
// together or any argument a usage error): false with the usage set.
bool RhSpecFormOptions(Rh *rh, const ErrorId &usage, int &mode, Error *e);
// The service check (flag word 1 read, 3 read and write metadata) and the
// command gate of a form command (gate kind as Rh::GateKind; 0 the forms
// that need no workspace): true when it must not go on.
bool RhSpecGate(Rh *rh, SvcFlags serviceFlags, Error *e, int gateKind = 0);

class RhSpec {
public:
    RhSpec(Rh *rh, int kind);
    ~RhSpec();
    RhSpec(const RhSpec &) = delete;
    RhSpec &operator=(const RhSpec &) = delete;

    // Builds the file-argument bundle at the right once (kept also when
    // its construction failed).
    void CheckAccess(DmRight access, Error *e);
    // Makes the kind's manager and the form object; nothing after an
    // error.
    void MakeMgr(const StrPtr *arg1, const StrPtr *arg2, int kindFlag, int mode, int force, int state,
                 const StrPtr *change, StrDict *kindDict, Error *e);
    // The whole exchange of a form command.
    void Edit(const StrPtr *formName, int mode, int force, DmRight access, const char *callback, const StrPtr *arg1,
              const StrPtr *arg2, StrDict *kindDict, StrDict *flowVars, int kindFlag, Error *e);
    // The body of every form callback.
    void UpdateCallback(Error *e);
    // True when the edited form was saved and the caller may go on.
    bool Update(Error *e);
    // Every variable of d as an outgoing variable, in d's order.
    void CopyVars(StrDict *d);

    int Kind() const { return kind; }
    DmSpecMgr *Mgr() const { return mgr.get(); }
    ChangeMgr *GetChangeMgr() const { return changeMgr; }
    JobMgr *GetJobMgr() const { return jobMgr; }
    DmFileArgs *FileArgs() const { return fileArgs.get(); }
    RhSpecForm *Form() const { return form.get(); }

private:
    void EditSteps(const StrPtr *formName, int mode, int force, DmRight access, const char *callback,
                   const StrPtr *arg1, const StrPtr *arg2, StrDict *kindDict, StrDict *flowVars, int kindFlag,
                   Error *e);
    void EditUpdate(const StrPtr *formName, SpecData *loaded, int force, Error *e);
    void EditDelete(const StrPtr *formName, int mode, int force, StrBuf &text, Error *e);
    void SendRetry(const StrPtr &text, const StrPtr &func, const StrPtr &func2, const StrPtr *specdef, Error *e);
    bool RunFixTriggers(SpecData *data, Error *e);

    Rh *rh;
    int kind;
    std::unique_ptr<DmFileArgs> fileArgs;
    std::unique_ptr<DmSpecMgr> mgr;
    ChangeMgr *changeMgr = nullptr;   // the manager itself for change kinds
    JobMgr *jobMgr = nullptr;         // typed view of jobOwned
    std::unique_ptr<DmSpecMgr> jobOwned;
    std::unique_ptr<RhSpecForm> form;
    std::unique_ptr<RhSpecMsg> msg;
    StrBuf flowUser;
    int flowState = 0;
};
