// "resubmit" (also "rebase"): the command, its modes and the interactive
// loop. The engine steps that bring a change back and submit it are in
// resubmitsteps.cc.
#include <memory>
#include <vector>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/ident/dmprotect.h"
#include "schema/dmvwords.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "server/delivery/rhdeliver.h"
#include "server/dvcs/msgresubmit.h"
#include "server/dvcs/rhresubmit.h"
#include "server/forms/rhspec.h"
#include "server/frame/msggate.h"
#include "server/frame/msgserver.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "server/reports/userdescribe.h"
#include "server/submit/usersubmitmsg.h"
#include "support/debug.h"
#include "support/options.h"
#include "support/tunables.h"

namespace {

// One string serves as the handle's key, the "confirm" callback sent with the prompt and the name
// dmResubmit checks, so an answer finds its state only while all of these agree.
const char *const HandleName = "dm-Resubmit";

bool Dvcs() { return Tunables::Get(DT_DVCS) >= 1; }

// The message travels in an Error of its own, so telling the user something leaves the caller's e,
// which decides whether the work goes on, untouched.
void Info(Rh *rh, const ErrorId &id) {
    Error m;
    m.Set(id);
    rh->ReportError(&m);
}

// Nested submits and resolves end their own commands with a release; while
// the resubmit runs them its command must stay open.
struct HoldRelease {
    // The old value is saved rather than assumed to be 0, so holds can nest: one begun while the
    // flag is 1 puts back 1. It keeps rh and not the RhResubmit, which Quit may delete while the
    // hold is still in scope.
    explicit HoldRelease(Rh *r) : rh(r), was(r->releaseSuppressed) { rh->releaseSuppressed = 1; }
    ~HoldRelease() { rh->releaseSuppressed = was; }
    Rh *rh;
    int was;
};

}   // namespace

RhResubmit::~RhResubmit() = default;

// Whoever wants to remove the handle without this delete must clear state first, as Quit and a
// failed InstallHandle do.
ResubmitHandle::~ResubmitHandle() {
    // The command ended while a prompt was out: nothing else frees it.
    delete state;
}

void RhResubmit::Build(DmRight access, Error *e) {
    // The list is constructed from *args, so it goes before args is replaced; a failure in the
    // argument steps then leaves no list at all.
    list.reset();
    args = std::make_unique<DmFileArgs>(rh->dm, rh->services, rh->caller, access, e);
    if (e->Test()) return;
    // The list covers all paths. Files named on the command line do not narrow it; they go to
    // UnsubmitFirst.
    StrRef all("//...");
    args->SetArg(&all, 1, e);
    if (e->Test()) return;
    list = std::make_unique<DmResubmitData>(*args, rh->services, rh->dm, e);
    if (!e->Test()) list->ResetMark();
}

void RhResubmit::Drop(Rh *rh) {
    // The handle frees the state with it.
    if (auto *h = dynamic_cast<ResubmitHandle *>(rh->Handles().Get(HandleName))) delete h;
}

// Ends the command and deletes r, so a caller must not touch r afterwards. rh is copied out first
// because Release still needs it.
void RhResubmit::Quit(RhResubmit *r, Error *e) {
    Rh *rh = r->rh;
    // A handle still installed must not free the state a second time.
    if (auto *h = dynamic_cast<ResubmitHandle *>(rh->Handles().Get(HandleName))) {
        h->state = nullptr;
        delete h;
    }
    delete r;
    if (e->GetSeverity() < E_FAILED) {
        // Quit can run inside a HoldRelease, as for 'q' in DoAction, so the flag is forced to 0 or
        // the command's own release would be held back too.
        rh->releaseSuppressed = 0;
        rh->Release(e);
    }
}

// On success the handle owns this object. On failure the caller still does, and clearing h->state
// keeps the delete from freeing what userResubmit's Quit is about to free.
void RhResubmit::InstallHandle(Error *e) {
    auto *h = new ResubmitHandle(this);
    rh->Handles().Install(HandleName, h, e);
    if (e->Test()) {
        h->state = nullptr;
        delete h;
    }
}

RhResubmit *RhResubmit::FromHandle(Rh *rh, Error *e) {
    LastChance *h = rh->Handles().Get(HandleName, e);
    if (e->Test()) return nullptr;
    auto *rh2 = dynamic_cast<ResubmitHandle *>(h);
    if (!rh2 || !rh2->state) {
        e->Set(MsgServer::IllegalUsage);
        return nullptr;
    }
    return rh2->state;
}

void RhResubmit::StartPrompting(Error *e) {
    // Installed before the first question goes out, because the answer arrives in a separate call
    // of dmResubmit that has just the handle to find this object by.
    InstallHandle(e);
    if (e->Test()) return;
    const DmpResubmitChange *row = list->Next(e);
    if (e->Test()) return;
    Prompt(row, e);
}

void RhResubmit::Prompt(const DmpResubmitChange *row, Error *e) {
    // A null row means the list is used up. Quit deletes this object, so the method must return
    // without reading another member.
    if (!row) {
        if (Dvcs()) DebugPrintf("Resubmit: No more shelves to work on.\n");
        return Quit(this, e);
    }
    SwitchStream(*row, e);
    if (e->Test() || rh->IsTerminated()) return;
    Info(rh, MsgResubmit::CurrentChange);
    Error line;
    list->Describe(*row, &line);
    rh->ReportError(&line);
    // The method ends once the question is sent. The loop goes on when the client calls this name
    // back with the answer in "data".
    rh->SetFunc2(HandleName);
    rh->SetVar("confirm", HandleName);
    Error prompt;
    prompt.Set(MsgResubmit::Prompt);
    rh->SetErrorVars(&prompt);
    rh->InvokeAndFlush("client-Prompt");
}

// The result steers dmResubmit: STAY asks again about the same change, NEXT moves to the following
// one, and STOP sends no prompt, because of an error, because the command has ended or because a
// form is out with the client.
int RhResubmit::DoAction(const StrPtr &response, Error *e) {
    if (Dvcs()) DebugPrintf("Resubmit: next operation is '%s'\n", response.Text());
    // Answers of any other length become 0 and fall through to NotAChoice: "merge" is refused
    // where "m" is accepted. Case counts, since 'r' and 'R', like 'v' and 'V', differ.
    const char c = response.Length() == 1 ? response.Text()[0] : 0;
    HoldRelease hold(rh);
    switch (c) {
    case '?':
    case 'h': ShowHelp(); return STAY;
    case 'R': ResolveStatus(e); return STAY;
    case 'V': ViewChange(false, e); return STAY;
    case 'v': ViewChange(true, e); return STAY;
    case 'a': list->Accumulate(e); return e->Test() ? STOP : NEXT;
    case 'b': Restart(e); return e->Test() ? STOP : NEXT;
    // STOP even on success: the edited form comes back through dmResubmitChangeSpec, which sends
    // the next prompt itself.
    case 'c': EditDescription(e); return STOP;
    case 'd': DeleteCurrent(e); return e->Test() ? STOP : NEXT;
    case 'e':
        // An error here returns with the object still alive, for dmResubmit to drop if it is a
        // failure. After a successful apply the command ends, whether or not files are left to
        // resolve.
        ApplySquashed(0, 'm', e);
        if (e->Test()) return STOP;
        if (!AllResolved(e) && !e->Test()) PendingMessages(e);
        rh->ReportIfError(e);
        Quit(this, e);
        return STOP;
    case 'q': Quit(this, e); return STOP;
    case 'l':
        // ListChanges reads on from the mark, so it is moved to the change being asked about; for
        // -l the mark is where Build reset it.
        list->MarkCurrent();
        ListChanges(e);
        return STAY;
    case 'm':
    case 'r': {
        DmpResubmitChange *row = CurrentRow(e);
        if (!row) return STOP;
        return c == 'm' ? MergeAndSubmit(*row, e) : ResolveAndSubmit(*row, e);
    }
    case 's': return NEXT;
    default: break;
    }
    Error m;
    m.Set(MsgResubmit::NotAChoice) << response;
    rh->ReportError(&m);
    return STAY;
}

void RhResubmit::ListChanges(Error *e) {
    if (!list->Count()) return;
    Info(rh, MsgResubmit::Unsubmitted);
    while (const DmpResubmitChange *row = list->NextFromMark()) {
        Error line;
        list->Describe(*row, &line);
        rh->ReportError(&line);
        if (rh->IsTerminated()) return;
    }
    (void)e;
}

void RhResubmit::ShowHelp() { Info(rh, MsgResubmit::Help); }

void RhResubmit::ViewChange(bool shortForm, Error *e) {
    const DmpResubmitChange *row = list->Current(e);
    if (!row) return;
    RhDescribeShelved(rh, row->change.CHchange, shortForm, e);
}

void RhResubmit::EditDescription(Error *e) {
    const DmpResubmitChange *row = list->Current(e);
    if (!row) return;
    StrNum number(row->change.CHchange);
    StrBufDict none;
    RhSpec spec(rh, RSK_CHANGE);
    spec.Edit(&number, RSM_EDIT, 0, PB_OPEN, "dm-ResubmitChangeSpec", nullptr, nullptr, &none, nullptr, 0, e);
}

void RhResubmit::SwitchStream(const DmpResubmitChange &row, Error *e) {
    const StrPtr &current = rh->caller->client.DOstream;
    // Nothing to do for a change without a stream, or when the workspace is on that stream
    // already.
    if (row.stream.IsEmpty() || !StrPtr::SCompare(row.stream, current)) return;
    StrBuf stream;
    DmvSetStreamName(stream, row.stream, e);
    if (e->Test()) return;
    StrBuf name(rh->caller->ClientName());
    RhSpec spec(rh, RSK_CLIENT_INTERNAL);
    spec.Edit(&name, RSM_UPDATE, 0, PB_LIST, "dm-UpdateClientSpecF", nullptr, &stream, nullptr, nullptr, 1, e);
    if (e->Test()) return;
    // Keeps the caller's copy in step with the edited spec, as the test at the top reads it for
    // the next row.
    rh->caller->client.DOstream.Set(stream);
}

// Handles just the first listed change and leaves its files open, unsubmitted. With no row it
// returns without an error and userResubmit ends the command normally.
void RhResubmit::RunEdit(Error *e) {
    HoldRelease hold(rh);
    DmpResubmitChange *row = const_cast<DmpResubmitChange *>(list->Next(e));
    if (!row || e->Test()) return;
    SwitchStream(*row, e);
    if (Stopped(e)) return;
    SyncQuietly(e);
    if (Stopped(e)) return;
    Unshelve(*row, row->change.CHchange, 0, e);
    if (Stopped(e)) return;
    const bool resolved = AllResolved(e);
    if (e->Test()) return;
    if (!resolved) return PendingMessages(e);
    Error m;
    m.Set(MsgResubmit::UnshelvedResolved) << FmtChangeTitle(row->change.CHchange);
    rh->ReportError(&m);
}

// Goes down the list until it is empty or a change yields anything but NEXT; the changes after
// that one are not tried. Stream and sync are repeated per row because rows may name different
// streams.
void RhResubmit::RunMerge(Error *e) {
    HoldRelease hold(rh);
    while (!e->Test()) {
        DmpResubmitChange *row = const_cast<DmpResubmitChange *>(list->Next(e));
        if (!row || e->Test()) return;
        SwitchStream(*row, e);
        if (Stopped(e)) return;
        SyncQuietly(e);
        if (Stopped(e)) return;
        if (MergeAndSubmit(*row, e) != NEXT || Stopped(e)) return;
    }
}

// --- The command ------------------------------------------------------------

void userResubmit(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs argList(rh);
    argList.Parse("ic:elmr:Rv", Options::ANY, MsgResubmit::Usage, e);
    if (e->Test()) return;
    const Options &o = argList.opts;
    const int modes = (o['l'] != nullptr) + (o['m'] != nullptr) + (o['e'] != nullptr) + (o['i'] != nullptr);
    const bool files = argList.argc > 0;
    // Exactly one of -l, -m, -e and -i must be given: -l -m counts 2 and no mode counts 0, both
    // usage errors. Files and -c need -i, -c excludes files and -r, and -R excludes -l.
    if (modes != 1 || ((files || o['c']) && !o['i']) || (o['R'] && o['l']) || (o['c'] && (files || o['r']))) {
        e->Set(MsgResubmit::Usage);
        return;
    }
    std::vector<int> changes;
    for (int i = 0; const StrPtr *c = o.GetValue('c', 0, i); i++) {
        int n = 0;
        DmvParseChange(n, *c, e);
        if (e->Test()) return;
        changes.push_back(n);
    }
    if (rh->settings->HasService(ServerSettings::SVC_LOCAL_OPENS)) {
        e->Set(MsgGate::ReplicaUnsupported);
        return;
    }
    if (rh->CheckService(SVCF_META_RW | SVCF_ARCHIVE_RW, e)) return;
    rh->CheckAccess(Rh::GATE_CLIENT, 0, e);
    if (e->Test()) return;

    // Exclusive, and before the list is read: two resubmits of one
    // workspace would otherwise both replay the changes they listed.
    if (!o['l'] && rh->locks) {
        rh->locks->Lock(StrRef("clients"), rh->caller->ClientName(), 1, e);
        if (!e->Test()) rh->locks->MarkLocked(StrRef("clients"), rh->caller->ClientName(), e);
        if (e->Test()) return;
    }

    // From here each way out must free r: a plain delete while no handle exists, Quit, or the
    // handle once prompting has begun.
    auto *r = new RhResubmit(rh);
    r->verbose = o['v'] != nullptr;
    r->Build(files || o['c'] ? PB_ADMIN : PB_WRITE, e);
    if (!e->Test()) {
        // With -R, Resume takes up the earlier work, so the check for open files is skipped; -l
        // needs neither.
        if (o['R']) {
            HoldRelease hold(rh);
            r->Resume(e);
        } else if (!o['l']) {
            r->CheckNoOpenFiles(e);
        }
    }
    if (e->Test()) {
        delete r;
        return;
    }
    if (o['l']) {
        r->ListChanges(e);
        return RhResubmit::Quit(r, e);
    }
    if (o['e'] || o['m']) {
        if (o['e']) r->RunEdit(e);
        else r->RunMerge(e);
        return RhResubmit::Quit(r, e);
    }
    if (files || o['c']) {
        r->UnsubmitFirst(argList.argc, argList.argv, o['r'], changes, e);
        if (e->Test()) {
            delete r;
            return;
        }
    }
    // Returns after the first prompt is sent. If e is clear r is no longer this function's to
    // free.
    r->StartPrompting(e);
    if (e->Test()) RhResubmit::Quit(r, e);
}

void dmResubmit(Rh *rh, Error *e) {
    rh->CheckFunc2(HandleName, e);
    if (e->Test()) return;
    StrPtr *data = rh->GetVar("data", e);
    if (e->Test()) return;
    const StrBuf response(*data);
    RhResubmit *r = RhResubmit::FromHandle(rh, e);
    if (!r) return;
    const int result = r->DoAction(response, e);
    // A failure ends the command: no later answer may find the state.
    if (e->GetSeverity() >= E_FAILED && result == RhResubmit::STOP) return RhResubmit::Drop(rh);
    // Tested before r is used again: after STOP the object may already be deleted, as with 'q'.
    if (result == RhResubmit::STOP || rh->IsTerminated()) return;
    rh->ReportIfError(e);
    const DmpResubmitChange *row = result == RhResubmit::STAY ? r->Current() : r->Next();
    if (!e->Test()) r->Prompt(row, e);
    if (e->GetSeverity() >= E_FAILED) RhResubmit::Drop(rh);
}

void dmResubmitChangeSpec(Rh *rh, Error *e) {
    // The form is saved only as the answer to this resubmit's own edit.
    rh->CheckFunc2("dm-ResubmitChangeSpec", e);
    // The state is looked up before the form is saved, so a form without a running resubmit
    // changes nothing.
    if (e->Test() || !RhResubmit::FromHandle(rh, e)) return;
    RhSpec spec(rh, RSK_CHANGE);
    if (!spec.Update(e)) {
        if (e->GetSeverity() >= E_FAILED) RhResubmit::Drop(rh);
        return;
    }
    RhResubmit *r = RhResubmit::FromHandle(rh, e);
    if (!r) return;
    Error le;
    // Reloaded so that the repeated prompt describes the change as it was just edited.
    const DmpResubmitChange *row = r->CurrentReloaded(&le);
    if (le.Test()) {
        *e = le;
        return;
    }
    r->Prompt(row, e);
    if (e->GetSeverity() >= E_FAILED) RhResubmit::Drop(rh);
}
