// DmDomainMgr: the form manager of clients, labels and branches, and
// DomainSpecData, one such form.
//
// A domain is one db.domain row and its view rows (clients also have
// change-view rows, kept first in the view table with map flag 4). The
// form shows the row's fields and the view lines; the manager loads a
// stored or a new form (with its default view), validates an edited one,
// saves it and deletes domains with what they own.
//
// The default view of a new domain N comes from the depots the caller
// may list: one local depot maps to //N/..., several each to
// //N/<depot>/...; stream, tangent and graph depots count for clients and
// branches only when nothing else is there, and are never mapped by
// default (labels count every depot). A branch's default view maps every
// local depot to itself.
//
// Names: clients, labels and branches follow one rule when they are made,
// whether the form comes through Load or straight from a client in input
// mode: no leading "-", no all-digit name, no ",", "%%", "*", "...", "@",
// "#" and no double quote (trigger command lines split on quotes); "/" is
// allowed for labels and branches.
#pragma once

#include <memory>

#include "db/dbarray.h"
#include "map/viewmap.h"
#include "schema/dmrrows.h"
#include "schema/vocabserver.h"
#include "support/spec.h"
#include "support/strarray.h"
#include "support/strbuf.h"

#include "dm/forms/dmspec.h"
#include "support/protolevels.h"

class Dm;
class DmCaller;
class DmServices;
class EntityLocks;

// What the command hands the manager; the server side fills it.
struct DmDomainInputs {
    char kind = 'c';   // 'c', 'l' or 'b'
    DmServices *services = nullptr;
    EntityLocks *serverLocks = nullptr;   // "clients", "labels"
    EntityLocks *entityLocks = nullptr;   // "clientEntity", "labelEntity"; may be null
    ViewMap *depotMap = nullptr;          // the depots the caller may list (left sides)

    int oldClientLevel = LevelNone;   // the old graphical client's level (1-8), else 0
    bool streamsCapable = true;
    bool graphCapable = false;

    StrBuf templateName;   // clients, labels; the parent for branches
    StrBuf stream;         // a new client's or the switch's stream; a branch's stream
    int thirdArg = 0;      // output: stream-view change; switch: forced; branch: -F
    bool switchRequest = false;
    bool forcedSwitch = false;
    bool deleteMode = false;
    bool keepShelved = false;   // delete with -f -Fs: shelved changes stay
    bool autoreload = false;    // labels made by tag -U
    StrBuf clientType;          // the command's -T word
    StrArray repos;             // -n repositories (without ".git")

    // Server facts.
    StrBuf serverId;
    SvcMask serverServices;             // the services word
    bool replica = false;               // db-replication and file-replication
    StrBuf readonlyDir;                 // "client.readonly.dir"
    bool serverLocksDisabled = false;   // the server-locks setting is "disabled"
    bool peeking = false;               // entity locks in use
    // The user's name for messages and the new form's owner.
    StrBuf user;
};

class DomainSpecData : public SpecData {
public:
    DomainSpecData(char kind, bool force, bool forceOutput, DmServices *services);
    ~DomainSpecData() override;

    bool GetValue(SpecElem *sd, int x, StrArray &words, StrBuf &cmt) override;
    void SetValue(SpecElem *sd, int x, const StrArray &words, Error *e) override;

    DmrDomain domain;
    DbArray view;         // View rows (map flags 0, 1, 2, 5; 3 only with both force flags)
    DbArray changeView;   // ChangeView rows (map flag 4)
    char kind;
    bool isLabel;
    bool force, forceOutput;
    DmServices *services;

    int overlays = 0, dittos = 0;
    int depotKinds = 0;   // bit 2 graph depot lines, bit 1 other lines
    bool streamSet = false;
    StrBuf pendingAtChange;

private:
    void AddViewLine(const StrArray &words, Error *e);
    void AddChangeViewLine(const StrPtr &text, Error *e);
    void SetStream(const StrPtr &text, Error *e);
    StrBuf line;
};

class DmDomainMgr : public DmSpecMgr {
public:
    // kindIndex: SPK_CLIENT, SPK_LABEL or SPK_BRANCH. The manager takes the
    // inputs and deletes them with itself.
    DmDomainMgr(Dm *dm, DmCaller *caller, DmSpecMsg *msg, int kindIndex, DmDomainInputs *inputs, Error *e);
    ~DmDomainMgr() override;

    SpecData *MakeSpecData(bool force, bool forceOutput, Error *e) override;
    void Load(const StrPtr *formName, SpecData *data, Error *e) override;
    void Validate(SpecData *data, Error *e) override;
    int Save(SpecData *data, Error *e) override;
    int CheckName(const StrPtr *formName, Error *e) override;
    int Delete(const StrPtr *formName, bool force, Error *e) override;
    void ExtraTags(StrDict *reply) override;
    void CheckUsable(SpecData *data, Error *e) override;
    const StrPtr *SpecText() override;
    const StrPtr *NextListEntry(Error *e) override;
    const char *SpecName() override;

    // True (error set) when the caller may not change the stored row.
    bool CheckLocked(const DmrDomain &stored, Error *e);

    // The default-view maps of a name: the depot list, the client map
    // (depot paths to the domain's namespace) and the default view.
    void ComputeDefaultView(const StrPtr &domainName);
    ViewMap &DepotList() { return depotList; }
    ViewMap &ClientMap() { return clientMap; }
    ViewMap &DefaultView() { return defaultView; }

    // The lists a deletion works from (rows copied out, the caller's).
    DbArray *OpenedFiles(const StrPtr &client, Error *e);
    DbArray *HaveRows(const StrPtr &client, Error *e);
    DbArray *ShelvedChanges(const StrPtr &client, Error *e);
    DbArray *PendingChanges(const StrPtr &client, int &position, Error *e);

    char KindLetter() const { return kindLetter; }
    const DmDomainInputs &Inputs() const { return *in; }
    bool IsUnloaded() const { return unloaded; }
    // The last Save wrote a domain that did not exist before.
    bool CreatedNew() const { return createdNew; }
    // Lock rounds the last deletion took to remove opened files.
    int LockRounds() const { return lockRounds; }

    // The client-name rule of new domains, with the kind's allowances.
    static void CheckNewName(char kind, StrBuf &name, Error *e);

private:
    bool IsBuildServer() const;
    bool IsEdgeServer() const;
    bool IsBoundReplica() const;
    bool IsCommitServer() const;
    int CountOpened(const StrPtr &client, bool graph, Error *e);
    void LoadNew(const StrPtr &name, DomainSpecData *d, Error *e);
    // The change (clients) or all-paths flag (branches) of a stream view.
    int StreamViewNumber() const;
    void LoadExisting(DomainSpecData *d, Error *e);
    void LoadTemplate(DomainSpecData *d, Error *e);
    void ReadViewInto(const StrPtr &name, int table, const StrPtr *newName, DomainSpecData *d, Error *e);
    void CheckViewLines(DomainSpecData *d, DbArray &rows, bool skipClientSide, Error *e);
    void CheckChangeViewRevisions(DomainSpecData *d, Error *e);
    void DeleteClientFiles(const DmrDomain &row, int force, Error *e);

    std::unique_ptr<DmDomainInputs> owned;
    DmDomainInputs *in;
    char kindLetter;
    bool isLabel;
    StrBuf variantText;
    bool useVariant = false;

    ViewMap depotList, clientMap, defaultView;
    bool unloaded = false, streamUnloaded = false;
    bool writeable = false, backupEnabled = false;
    int viewDepotKind = 0;
    std::unique_ptr<ViewMap> ancestry;

    std::unique_ptr<DbArray> shelved;
    int shelvedCursor = 0;
    StrBuf listEntry;
    int pendingPosition = 0;
    int lockRounds = 0;
    bool createdNew = false;
};

// The form-data rows of a view: left (depot side) and right paths.
void DmDomainMapToRows(ViewMap &map, DbArray &rows, bool label);
