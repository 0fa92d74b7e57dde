// "switch": moves a stream workspace from one stream to another, parking
// the open files of the stream it leaves in a switch shelf (a "switch"
// stash row names it) and restoring the shelf of the stream it comes
// back to; with -r the open files go along instead. On a personal server
// it also creates streams (-c) and initializes an empty server with its
// stream depot, first stream and workspace (-i). A graph workspace is
// handed to the graph switch at once, before any option is read.
#include <memory>
#include <vector>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmscan.h"
#include "dm/dmservices.h"
#include "dm/forms/dmdomainmgrmsg.h"
#include "dm/ident/dmprotect.h"
#include "dm/msgdm16.h"
#include "dm/msgfileargs.h"
#include "dm/streams/dmstream.h"
#include "dm/streams/dmstreamgen.h"
#include "schema/dbpipe.h"
#include "schema/dmrrows.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "schema/vocaboptions.h"
#include "server/delivery/rhdeliver.h"
#include "server/dvcs/msgresubmit.h"
#include "server/files/msguseropen.h"
#include "server/files/userreconcile.h"
#include "server/files/userrevert.h"
#include "server/forms/rhspec.h"
#include "server/frame/dispatch.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "server/graph/usergraphswitch.h"
#include "server/submit/userpopulate.h"
#include "server/submit/usershelve.h"
#include "server/submit/userunshelve.h"
#include "support/datetime.h"
#include "support/options.h"

namespace {

// The SStype of the stash rows this command reads and writes; the stash listing prints it as
// "switch".
constexpr int StashSwitch = 0;
constexpr int PendingBits = 0x1555;
constexpr int DepotStream = 3;
constexpr int ChangeSubmitted = 0x01, ChangeShelved = 0x02;

bool Same(const StrPtr &a, const StrPtr &b) { return !StrPtr::SCompare(a, b); }

// The depot component of a stream path, and the rest after it.
void SplitStream(const StrPtr &stream, StrBuf &depot, StrBuf &name) {
    // "//stream/dev" gives "stream" and "dev", "//stream/a/b" gives "stream" and "a/b", "//stream"
    // leaves the name empty, and "dev" without slashes leaves the depot empty. An "@12" stays part
    // of the name. Both outputs are cleared before the input is read, so neither may be the input
    // itself.
    depot.Clear();
    name.Clear();
    const char *p = stream.Text();
    if (stream.Length() < 2 || p[0] != '/' || p[1] != '/') {
        name.Set(stream);
        return;
    }
    const char *slash = strchr(p + 2, '/');
    if (!slash) {
        depot.Set(p + 2);
        return;
    }
    depot.Set(p + 2, (int)(slash - p - 2));
    name.Set(slash + 1);
}

// Holds one run of the command. userSwitch sets the option fields, Make turns the argument into
// names, and the step methods then run in the order of the tables in userSwitch, handing results
// on through the private fields. A step reports trouble through e alone, which keeps the later
// ones from running.
class RhSwitch {
public:
    explicit RhSwitch(Rh *handler) : rh(handler) {}

    bool Make(int argc, const StrPtr *argv, Error *e);
    // Compares with the change number included, so going from //stream/dev to //stream/dev@12 is a
    // real switch.
    bool Unchanged() const { return hasArg && Same(effective, current); }
    void SetParent(const StrPtr &given, Error *e);
    void ListBranches(bool streams, bool shelves, Error *e);

    void CheckTarget(Error *e);
    void CheckOpenedFiles(Error *e);
    void ReconcileWorkspace(Error *e);
    void CollectOpened(Error *e);
    void ShelveOpened(Error *e);
    void RevertOpened(Error *e);
    void CreateIfAsked(Error *e);
    void UpdateClientStream(Error *e);
    void SyncToTarget(Error *e);
    void RestoreShelf(Error *e);
    void CheckNotInitialized(Error *e);
    void InitializeWorkspace(Error *e);

    // These must be set before Make is called, because it reads init and create to decide how the
    // argument is understood.
    bool create = false, moveChanges = false, quiet = true, init = false, mainline = false;
    bool adds = true, edits = true, deletes = true;
    StrBuf parent;
    std::vector<StrBuf> sharePaths;
    // The stream being left until UpdateClientStream sets it to the target; empty while
    // initializing.
    StrBuf current;

private:
    void CreateStream(Error *e);
    void InitStreamDepot(Error *e);
    int FindSwitchStash(const StrPtr &id, Error *e);
    void RecordSwitchStash(const StrPtr &id, int change, Error *e);
    int NewShelfChange(const StrPtr &stream, Error *e);
    void Info(const ErrorId &id, const StrPtr &text) {
        Error m;
        m.Set(id) << text;
        rh->ReportError(&m);
    }
    std::vector<DmrWorking> OpenedRows(Error *e);
    // The mainline flag counts only together with create, while initializing always makes a
    // mainline.
    int StreamType() const { return init || (create && mainline) ? ST_MAINLINE : ST_DEVELOPMENT; }

    Rh *rh;
    bool hasArg = false;
    // target is the bare stream and targetAt the stream with its change, empty if none was given.
    // effective is whichever applies; the client spec and the lookup of the target's stash row use
    // it.
    StrBuf target, targetAt, effective, depot, name;
    int targetChange = 0;
    // Found by CheckTarget before anything is changed and used by RestoreShelf at the end; 0 means
    // there is nothing to restore.
    int shelfChange = 0;
    StrBuf clientPrefix;
    // One snapshot of the open files, which ShelveOpened and RevertOpened both go by.
    std::vector<DmrWorking> opened;
};

// Works out the names that the checks and steps rely on. A false result comes with e set.
bool RhSwitch::Make(int argc, const StrPtr *argv, Error *e) {
    const DmrDomain &client = rh->caller->client;
    hasArg = argc > 0;
    if (init) {
        depot.Set("stream");
        name.Set("main");
    } else {
        if (client.DOstream.IsEmpty()) {
            e->Set(MsgSwitch::NoStreamField);
            return false;
        }
        current.Set(client.DOstream);
        StrBuf rest;
        SplitStream(current, depot, rest);
    }
    if (hasArg && !init) {
        const StrPtr &arg = argv[0];
        // For //stream/dev@12 the stream part is //stream/dev and targetChange becomes 12;
        // targetAt is then the resolved target with "@12" added.
        const char *at = strchr(arg.Text(), '@');
        StrBuf stream(arg);
        if (at) {
            // A stream about to be created has no earlier change to stand at.
            if (create) {
                e->Set(MsgSwitch::StreamAtChange);
                return false;
            }
            stream.Set(arg.Text(), (int)(at - arg.Text()));
            DmvParseChange(targetChange, StrRef(at + 1), e);
            if (e->Test()) return false;
        }
        // An argument such as "@12" leaves the stream part empty and means the current stream at
        // that change.
        if (stream.IsEmpty()) target.Set(current);
        else if (!DmvSetStreamNameRel(target, stream, current, e)) return false;
        if (at) targetAt << target << "@" << targetChange;
    } else if (hasArg) {
        // A plain name is placed in the depot "stream": "main" becomes //stream/main.
        if (!strchr(argv[0].Text(), '/')) target << "//stream/" << argv[0];
        else target.Set(argv[0]);
    } else if (init) {
        target.Set("//stream/main");
    } else {
        target.Set(current);
    }
    // A switch stays within one stream depot. While initializing current is empty, so there is
    // nothing to compare.
    if (hasArg && !current.IsEmpty()) {
        StrBuf a, b, ra, rb;
        SplitStream(target, a, ra);
        SplitStream(current, b, rb);
        if (!Same(a, b)) {
            e->Set(MsgFileArgs::InvalidParent) << current;
            return false;
        }
    }
    SplitStream(target, depot, name);
    if (!target.StartsWith("//", 2)) {
        StrBuf whole;
        whole << "//" << depot << "/" << name;
        target.Set(whole);
    }
    // An existing stream is required unless this run creates it. The separate Error tells a failed
    // lookup, which is passed on, from a stream that is not there, which gets its own message.
    if (hasArg && !init && !create) {
        DmrDomain row;
        Error ge;
        if (rh->dm->GetDomain('s', target, row, 0, &ge) <= 0) {
            if (ge.Test()) *e = ge;
            else e->Set(MsgDm16::NoSuchDomain) << "Stream" << name;
            return false;
        }
    }
    // The closing slash keeps neighbours out of the prefix scans: "//ws/" does not match files
    // under "//ws2/".
    clientPrefix << "//" << rh->caller->ClientName() << "/";
    effective.Set(targetAt.IsEmpty() ? target : targetAt);
    return true;
}

// Needs the depot that Make worked out. The name is first tried as a full stream path, with errors
// kept in pe because a short name may well fail there: with depot "stream", "dev" then becomes
// //stream/dev. A failed name that contains a slash is no short name, so its own error is
// returned.
void RhSwitch::SetParent(const StrPtr &given, Error *e) {
    StrBuf checked;
    Error pe;
    DmvSetStreamName(checked, given, &pe);
    if (!pe.Test()) {
        StrBuf d, rest;
        SplitStream(checked, d, rest);
        if (!Same(d, depot)) {
            e->Set(MsgFileArgs::InvalidParent) << given;
            return;
        }
        parent.Set(checked);
        return;
    }
    if (strchr(given.Text(), '/')) {
        *e = pe;
        return;
    }
    parent.Clear();
    parent << "//" << depot << "/" << given;
}

// Lists the depot's streams, or this workspace's switch shelves, or, with neither flag, the
// current stream. If both flags are set, streams win.
void RhSwitch::ListBranches(bool streams, bool shelves, Error *e) {
    if (streams) {
        StrBuf prefix;
        prefix << "//" << depot << "/";
        std::vector<DmrDomain> rows;
        {
            // The rows are copied out inside this block so that the lock set is gone before
            // messages are sent.
            DbLockSet ls(rh->dm->Env(), rh->caller);
            DbTable *domains = ls.GetDb(TBL_DOMAIN, DbLockSet::PEEK);
            if (!ls.Lock(e)) return;
            rows = DmRowsWithPrefix(domains, &DmrDomain::DOname, prefix, e);
        }
        for (const DmrDomain &d : rows) {
            // The prefix scan goes by name alone, so other kinds of domain have to be skipped
            // here.
            if (d.DOtype != 's') continue;
            StrBuf dd, branch;
            SplitStream(d.DOname, dd, branch);
            Info(Same(d.DOname, current) ? MsgSwitch::BranchCurrent : MsgSwitch::Branch, branch);
        }
        return;
    }
    if (shelves) {
        DbArray rows(*GetSchemas().stash);
        rh->dm->ListStashes(rh->caller->ClientName(), StashSwitch, rows, e);
        if (e->Test()) return;
        for (int i = 0; i < rows.Count(); i++) {
            const DmrStash &s = *(const DmrStash *)rows.Get(i);
            DmvStreamAtChange at;
            Error pe;
            ParseStreamAtChange(at, s.SSid, &pe);
            // Rows whose id has no change number are passed over: //stream/dev@12 is listed as
            // "dev@12", //stream/dev is not listed.
            if (pe.Test() || !at.change || !strchr(s.SSid.Text(), '@')) continue;
            StrBuf dd, branch;
            SplitStream(s.SSid, dd, branch);
            Info(Same(s.SSid, current) ? MsgSwitch::BranchCurrent : MsgSwitch::Branch, branch);
        }
        return;
    }
    if (current.IsEmpty()) return;
    StrBuf dd, branch;
    SplitStream(current, dd, branch);
    Info(MsgSwitch::Branch, branch);
}

// Returns 0 both when there is no row and when the lookup fails, so callers test e before trusting
// a 0.
int RhSwitch::FindSwitchStash(const StrPtr &id, Error *e) {
    DmrStash s;
    s.SSclient.Set(rh->caller->ClientName());
    s.SSid.Set(id);
    s.SStype = StashSwitch;
    s.SSseq = 1;
    return rh->dm->GetStash(s, e) > 0 ? s.SSchange : 0;
}

// Client, id, type and sequence 1 must be filled in as FindSwitchStash and RestoreShelf do, or the
// row would not be found again.
void RhSwitch::RecordSwitchStash(const StrPtr &id, int change, Error *e) {
    DmrStash s;
    s.SSclient.Set(rh->caller->ClientName());
    s.SSid.Set(id);
    s.SStype = StashSwitch;
    s.SSseq = 1;
    s.SSchange = change;
    rh->dm->PutStash(s, e);
}

void RhSwitch::CheckTarget(Error *e) {
    DmrDomain row;
    Error ge;
    const bool exists = rh->dm->GetDomain('s', target, row, 0, &ge) > 0;
    // The row is looked up under effective, so a shelf left at //stream/dev@12 and one left at
    // //stream/dev are kept apart.
    if (exists) shelfChange = FindSwitchStash(effective, e);
    if (e->Test()) return;
    if (create && exists) {
        e->Set(MsgSwitch::StreamExists) << name;
    } else if (create && current.IsEmpty()) {
        e->Set(MsgSwitch::NonStreamClient) << target;
    } else if (create && !parent.IsEmpty()) {
        DmrDomain p;
        if (rh->dm->GetDomain('s', parent, p, 0, &ge) <= 0) e->Set(MsgDm16::NoSuchDomain) << "Stream" << parent;
    }
}

// Returns copies, so the read lock lasts no longer than this call.
std::vector<DmrWorking> RhSwitch::OpenedRows(Error *e) {
    DbLockSet ls(rh->dm->Env(), rh->caller);
    DbTable *working = ls.GetDb(rh->dm->WorkingTable(), DbLockSet::READ);
    if (!ls.Lock(e)) return {};
    return DmRowsWithPrefix(working, &DmrWorking::WOcfile, clientPrefix, e);
}

// A file in a numbered change stops the switch: just the default change, number 0, is carried
// through it. This runs before the workspace is touched, so a refusal leaves it as it was.
void RhSwitch::CheckOpenedFiles(Error *e) {
    std::vector<DmrWorking> rows = OpenedRows(e);
    if (e->Test()) return;
    for (const DmrWorking &w : rows)
        if (w.WOchange != 0) {
            e->Set(MsgSwitch::NumberedChange);
            return;
        }
    // Resolves matter only when the open files are moved along; otherwise they are shelved and
    // reverted.
    if (!moveChanges || rows.empty()) return;
    DbLockSet ls(rh->dm->Env(), rh->caller);
    DbTable *resolves = ls.GetDb(rh->dm->ResolveTable(), DbLockSet::READ);
    if (!ls.Lock(e)) return;
    for (const DmrResolve &r : DmRowsWithPrefix(resolves, &DmrResolve::RStfile, clientPrefix, e))
        if (r.RSefrev > 0 && (r.RSstate & PendingBits)) {
            e->Set(MsgSwitch::Unresolved);
            return;
        }
}

void RhSwitch::ReconcileWorkspace(Error *e) {
    // All three are on by default, so this skips the step when -R named none of them.
    if (!adds && !edits && !deletes) return;
    const StrPtr *os = rh->GetVar("os");
    RhReconcileWorkspace(rh, adds, edits, deletes, os ? *os : StrRef(""), quiet, e);
}

// Read afresh rather than kept from CheckOpenedFiles, because ReconcileWorkspace may have opened
// more files in between.
void RhSwitch::CollectOpened(Error *e) { opened = OpenedRows(e); }

int RhSwitch::NewShelfChange(const StrPtr &stream, Error *e) {
    const int number = rh->services->NextChange(0, e);
    if (e->Test() || number <= 0) return 0;
    DmrChange ch;
    ch.CHchange = ch.CHkey = number;
    ch.CHdate = (int)DateTime::Now();
    ch.CHuser.Set(rh->caller->user.USuser);
    // The client field is the workspace name followed by the stream, for example
    // "ws//stream/main", not the bare name. ShelveOpened builds the same string as its override so
    // that shelf and change agree.
    ch.CHclient << rh->caller->ClientName() << stream;
    DmrDesc desc;
    desc.DEkey = number;
    desc.DEdesc.Set("Switched branch shelf\n");
    ch.CHdesc.Set(desc.DEdesc);
    rh->dm->PutChange(ch, &desc, e);
    return e->Test() ? 0 : number;
}

// Parks the files under current, so it must run before UpdateClientStream changes that. With
// moveChanges the files stay open and nothing is parked.
void RhSwitch::ShelveOpened(Error *e) {
    if (opened.empty() || moveChanges) return;
    int change = FindSwitchStash(current, e);
    if (e->Test()) return;
    bool fresh = false;
    if (change) {
        DmrChange ch;
        Error ge;
        // The recorded change is reused only if it still exists and is neither submitted nor
        // holding a shelf; otherwise a new one is made.
        if (rh->dm->GetChange(change, ch, 0, &ge) <= 0 || (ch.CHstatus & (ChangeSubmitted | ChangeShelved))) change = 0;
    }
    if (!change) {
        change = NewShelfChange(current, e);
        if (!change) return;
        fresh = true;
    }
    // The files are put into the numbered change first, because the shelve that follows is given
    // that change number.
    for (DmrWorking &w : opened) {
        w.WOchange = change;
        rh->dm->PutWorking(w, rh->peekLocks, 0, e);
        if (e->Test()) return;
    }
    StrBuf owner;
    owner << rh->caller->ClientName() << current;
    Shelver s(rh, PB_OPEN, 0, nullptr, e);
    if (e->GetSeverity() > E_INFO) return;
    s.change = change;
    s.quiet = quiet;
    s.clientOverride = &owner;
    s.Shelve(0, e);
    // The row is written once the shelve has succeeded, so it does not name a shelf that was never
    // made. A reused change has its row already.
    if (!e->Test() && fresh) RecordSwitchStash(current, change, e);
}

// Must come after ShelveOpened. The step loop stops at the first error, so files whose shelving
// failed are not reverted.
void RhSwitch::RevertOpened(Error *e) {
    if (opened.empty() || moveChanges) return;
    StrRef all("");
    Reverter rv(rh, 1, &all);
    rv.erase = true;
    rv.quiet = quiet;
    rv.Run(e);
}

void RhSwitch::CreateStream(Error *e) {
    DbArray rows(*GetSchemas().template_);
    // Without share paths the stream shares everything through the single path "...". Each path is
    // checked before anything is stored, so a bad one leaves no half-made stream.
    std::vector<StrBuf> paths = sharePaths;
    if (paths.empty()) paths.emplace_back("...");
    for (StrBuf &p : paths) {
        DmvValidateName(p, VN_ALLOW_SLASH | VN_ALLOW_WILDCARDS | VN_ALLOW_DASH_NUMERIC, e);
        if (e->Test()) return;
        DmrTemplate t;
        t.TVpath = SPT_SHARE;
        t.TVvfile.Set(p);
        rows.New(&t);
    }
    const int type = StreamType();
    DmrStream s;
    s.STstream.Set(target);
    // A mainline has "none" for its parent; a development stream takes the parent given, or else
    // the stream the workspace is on.
    s.STparent.Set(type == ST_MAINLINE ? StrRef("none") : !parent.IsEmpty() ? StrRef(parent) : StrRef(current));
    s.STtitle.Set(name);
    s.STtype = type;
    s.STpreview = (int)DateTime::Now();
    DmrDomain d;
    d.DOname.Set(target);
    d.DOtype = 's';
    DmrDomain::Reset(d);
    DmvSetStreamFlowDefaults(d.DOoptions, type);
    d.DOowner.Set(rh->caller->user.USuser);
    DmvValidateName(d.DOowner, 0, e);
    if (e->Test()) return;
    d.DOdesc.Set("Autocreated by switch command\n");
    rh->dm->PutNewStreamTemplate(target, s.STparent, type, rows, e);
    if (!e->Test()) rh->dm->PutStream(s, true, e);
    if (!e->Test()) rh->dm->PutDomain(d, 1, e);
}

// Runs before UpdateClientStream, as the client cannot be pointed at a stream that does not exist
// yet. A mainline has no parent to be filled from, so only a development stream is populated.
void RhSwitch::CreateIfAsked(Error *e) {
    if (!create) return;
    CreateStream(e);
    if (e->Test()) return;
    if (StreamType() == ST_DEVELOPMENT) {
        StrBuf desc;
        desc << "Populate " << target;
        RhPopulateStream(rh, target, desc, e);
        if (e->Test()) return;
    }
    Info(MsgSwitch::Branch, name);
}

void RhSwitch::UpdateClientStream(Error *e) {
    StrBuf clientName(rh->caller->ClientName());
    RhSpec spec(rh, RSK_CLIENT_INTERNAL);
    spec.Edit(&clientName, RSM_UPDATE, 0, PB_LIST, "dm-UpdateClientSpec", nullptr, &effective, nullptr, nullptr,
              moveChanges ? 1 : 0, e);
    if (e->Test()) return;
    // From here current no longer names the stream that was left, so steps that need the old one
    // must come earlier. The caller's copy is updated as well, for the steps that use the caller
    // after this.
    current.Set(target);
    rh->caller->client.DOstream.Set(effective);
}

void RhSwitch::SyncToTarget(Error *e) {
    StrBuf at;
    // A target of //stream/dev@12 syncs to "@12"; without a change no revision argument is passed.
    if (targetChange) at << "@" << targetChange;
    Syncer s(rh, 1, targetChange ? &at : nullptr);
    s.quiet = quiet;
    s.reopen = moveChanges;
    s.Deliver(e);
}

void RhSwitch::RestoreShelf(Error *e) {
    if (!shelfChange) return;
    Error oe;
    rh->dm->CheckChangeOwner(shelfChange, rh->caller->ClientName(), rh->caller->user.USuser, 1, &oe);
    // Failing the owner check is not an error of the switch: the shelf is left alone and the
    // command still succeeds.
    if (oe.Test()) return;
    StrNum text(shelfChange);
    if (rh->locks) {
        rh->locks->Lock(StrRef("change"), text, 0, e);
        if (!e->Test()) rh->locks->MarkLocked(StrRef("change"), text, e);
        if (e->Test()) return;
    }
    Unshelver u(rh, 0, nullptr);
    u.shelf = shelfChange;
    u.force = 1;
    u.quiet = quiet;
    u.Run(e);
    if (e->Test()) return;
    // The shelf is deleted only after the unshelve succeeded, so a failed restore still has it.
    Shelver s(rh, PB_OPEN, 0, nullptr, e);
    if (e->GetSeverity() > E_INFO) return;
    s.change = shelfChange;
    s.del = s.replace = s.force = 1;
    s.quiet = 1;
    // The stash change names the workspace with its stream, and the
    // "change" lock is held: a "clients" lock on that name now would come
    // out of order. The switch holds the workspace's own lock already.
    s.Shelve(1, e);
    if (e->Test()) return;
    // The files are back in the default change: the stash row and its
    // empty change go with the shelf.
    DmrStash row;
    row.SSclient.Set(rh->caller->ClientName());
    row.SSid.Set(effective);
    row.SStype = StashSwitch;
    row.SSseq = 1;
    // The row goes before the change it names. ShelveOpened also copes with a row whose change is
    // gone, by making a new one.
    rh->dm->DelStash(row, e);
    DmrChange ch;
    Error ge;
    if (!e->Test() && rh->dm->GetChange(shelfChange, ch, 0, &ge) > 0) rh->dm->DelChange(ch, e);
}

void RhSwitch::CheckNotInitialized(Error *e) {
    if (rh->dm->HasAnyRevision(e)) e->Set(MsgSwitch::AlreadyInitialized);
}

void RhSwitch::InitStreamDepot(Error *e) {
    std::unique_ptr<DbPipe> list(rh->dm->ListDepots(e));
    if (!list || e->Test()) return;
    std::unique_ptr<DbArray> rows(list->ToArray(e));
    if (!rows || e->Test()) return;
    // Every row: a stream depot anywhere means the server was set up.
    for (int i = 0; i < rows->Count(); i++)
        if (((const DmrDepot *)rows->Get(i))->DPtype == DepotStream) {
            e->Set(MsgSwitch::AlreadyInitialized);
            return;
        }
    for (int i = 0; i < rows->Count() && !e->Test(); i++) {
        const DmrDepot &d = *(const DmrDepot *)rows->Get(i);
        // Depots in use are kept. For the others the view, the depot row and the domain row go in
        // that order, stopping at the first error.
        if (rh->dm->DepotInUse(d.DPname, e) || e->Test()) continue;
        rh->dm->DelView(d.DPname, e);
        if (!e->Test()) rh->dm->DelDepot(d, e);
        DmrDomain dom;
        Error ge;
        if (!e->Test() && rh->dm->GetDomain('d', d.DPname, dom, 0, &ge) > 0) rh->dm->DelDomain(dom, e);
    }
    if (e->Test()) return;
    DmrDomain dom;
    dom.DOname.Set(depot);
    dom.DOtype = 'd';
    DmrDomain::Reset(dom);
    dom.DOowner.Set(rh->caller->user.USuser);
    rh->dm->PutDomain(dom, 1, e);
    if (e->Test()) return;
    DmrDepot row;
    row.DPname.Set(depot);
    row.DPtype = DepotStream;
    // For the depot "stream" the map is "stream/...".
    row.DPmap << depot << "/...";
    rh->dm->PutDepot(row, e);
}

// The order matters: the depot must exist and be loaded before the stream is made in it, and the
// stream before a client is set to it.
void RhSwitch::InitializeWorkspace(Error *e) {
    InitStreamDepot(e);
    if (e->Test()) return;
    // The depot maps read at start-up do not know the new depot yet.
    rh->services->LoadDepotMaps(e);
    if (e->Test()) return;
    CreateStream(e);
    if (e->Test()) return;
    StrBuf clientName(rh->caller->ClientName());
    DmrDomain client;
    Error ge;
    if (rh->dm->GetDomain('c', clientName, client, 0, &ge) <= 0) {
        {
            // The block ends the first spec before the second begins: this edit makes the client,
            // the next gives it the stream.
            RhSpec made(rh, RSK_CLIENT_INTERNAL);
            made.Edit(&clientName, RSM_UPDATE, 0, PB_LIST, nullptr, nullptr, nullptr, nullptr, nullptr, 0, e);
            if (e->Test()) return;
        }
        RhSpec spec(rh, RSK_CLIENT_INTERNAL);
        // The new client's default view gives way to the stream's.
        spec.Edit(&clientName, RSM_UPDATE, 0, PB_LIST, nullptr, nullptr, &target, nullptr, nullptr, 1, e);
        if (e->Test()) return;
        // The whole row is written back below, so it has to be read again here, or the client just
        // made would be overwritten with the blank row of the failed lookup.
        if (rh->dm->GetDomain('c', clientName, client, 2, e) <= 0) return;
    }
    const StrPtr *cwd = rh->GetVar("cwd");
    client.DOmount.Set(cwd && !cwd->IsEmpty() ? *cwd : StrRef("Q9INITROOT"));
    DmvParseDomainOptions(client.DOoptions, 'c', StrRef("allwrite rmdir"), e);
    if (!e->Test()) DmvParseSubmitOptions(client.DOoptions, StrRef("revertunchanged"), e);
    if (!e->Test()) rh->dm->PutDomain(client, 1, e);
    if (!e->Test()) Info(MsgSwitch::Branch, name);
}

}   // namespace

void userSwitch(Rh *rh, Error *e) {
    rh->LoadLanguage();
    Error setup;
    // Errors go to setup and are not passed on: this call serves to spot a graph workspace, and
    // the gates below make their own checks.
    rh->InitCaller(&setup, 1);
    if (!setup.Test() && rh->caller && (rh->caller->client.DOoptions & DmCaller::CLIENT_GRAPH))
        return usergraphswitch(rh, e);

    const bool personal = rh->settings->HasService(ServerSettings::SVC_DVCS_LOCAL);
    const ErrorId &usage = personal ? MsgSwitch::UsageLocal : MsgSwitch::Usage;
    RhArgs args(rh);
    static const RhLong forms[] = {
        {"--create", 'c', RhLong::Letter},       {"--list", 'l', RhLong::Letter},
        {"--mainline", 'm', RhLong::Letter},     {"--movechanges", 'r', RhLong::Letter},
        {"--parent", 'P', RhLong::Letter, true}, {"--verbose", 'v', RhLong::Letter},
    };
    // The flags for creating and initializing are in the personal server's list only, so elsewhere
    // they end as usage errors and the code below need not test for them.
    if (!args.Parse(forms, RhArgs::OtherLong::Usage, personal ? "cilLmP:rR:s:v" : "lLrR:s:v",
                    Options::NONE | Options::ONE, usage, e))
        return;
    const Options &o = args.opts;
    const bool init = o['i'] != nullptr;

    // Initializing rewrites the depot table: a super user's gate.
    if (init) {
        if (!rh->CheckSuper(e)) return;
    } else {
        rh->CheckAccess(Rh::GATE_CLIENT, 0, e);
        if (e->Test()) return;
    }
    if (!init && (rh->caller->client.DOoptions & 0x110000) == 0x10000) {
        e->Set(MsgUserOpen::ReadonlyClient);
        return;
    }
    if (rh->CheckService(SVCF_META_RW | SVCF_OWN_WORKSPACE, e)) return;
    // No argument and no -i also means listing, so a bare "switch" shows the current stream.
    // Listing takes no lock and skips the steps.
    const bool listMode = o['l'] || o['L'] || (!args.argc && !init);

    RhSwitch sw(rh);
    sw.init = init;
    sw.create = o['c'] != nullptr;
    sw.moveChanges = o['r'] != nullptr;
    sw.mainline = o['m'] != nullptr;
    sw.quiet = !o['v'];
    if (o['R']) {
        // Giving -R replaces the defaults: "-R ad" reconciles adds and deletes but not edits.
        // Repeated flags add up, and other letters are ignored.
        sw.adds = sw.edits = sw.deletes = false;
        for (int i = 0; const StrPtr *v = o.GetValue('R', 0, i); i++)
            for (const char *p = v->Text(); *p; p++) {
                if (*p == 'a') sw.adds = true;
                else if (*p == 'e') sw.edits = true;
                else if (*p == 'd') sw.deletes = true;
            }
    }
    // Exclusive: two switches of one workspace must not shelve and revert
    // each other's files.
    if (!listMode && rh->locks) {
        rh->locks->Lock(StrRef("clients"), rh->caller->ClientName(), 1, e);
        if (!e->Test()) rh->locks->MarkLocked(StrRef("clients"), rh->caller->ClientName(), e);
        if (e->Test()) return;
    }
    if (!sw.Make(args.argc, args.argv, e)) return;
    // Already being on the stream counts as success: it is reported and the command is released
    // before any step runs.
    if (!listMode && sw.Unchanged()) {
        Error same;
        same.Set(MsgDomainMgr::NotChanged) << "Stream" << sw.current;
        rh->ReportError(&same);
        return rh->Release(e);
    }
    // After Make, because a short parent name is completed with the target's depot.
    if (sw.create && o['P']) {
        sw.SetParent(*o['P'], e);
        if (e->Test()) return;
    }
    // Share paths are used just for a new mainline; in other cases they are ignored without a
    // message.
    if (o['s'] && (init || (sw.create && sw.mainline)))
        for (int i = 0; const StrPtr *v = o.GetValue('s', 0, i); i++) sw.sharePaths.emplace_back(*v);

    using Step = void (RhSwitch::*)(Error *);
    static const Step initSteps[] = {&RhSwitch::CheckNotInitialized, &RhSwitch::CheckOpenedFiles,
                                     &RhSwitch::InitializeWorkspace};
    // Checks come first, while nothing has changed. Files are then shelved before they are
    // reverted, both while the client is still on the old stream; the new stream is made before
    // the client moves to it, and the shelf is restored last, onto synced files.
    static const Step steps[] = {&RhSwitch::CheckTarget,   &RhSwitch::CheckOpenedFiles,   &RhSwitch::ReconcileWorkspace,
                                 &RhSwitch::CollectOpened, &RhSwitch::ShelveOpened,       &RhSwitch::RevertOpened,
                                 &RhSwitch::CreateIfAsked, &RhSwitch::UpdateClientStream, &RhSwitch::SyncToTarget,
                                 &RhSwitch::RestoreShelf};
    if (listMode) {
        sw.ListBranches(o['l'] != nullptr, o['L'] != nullptr, e);
    } else if (init) {
        for (Step s : initSteps)
            if (!e->Test() && !rh->IsTerminated()) (sw.*s)(e);
    } else {
        // An error or an ended connection skips the remaining steps; what earlier steps did is not
        // undone here.
        for (Step s : steps)
            if (!e->Test() && !rh->IsTerminated()) (sw.*s)(e);
    }
    if (!e->Test()) rh->Release(e);
}
