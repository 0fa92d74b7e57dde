// "resolve" and "reresolve": settle the resolves that integrate, merge,
// copy, sync and unshelve scheduled. The options become each argument's
// RhResolve; its driver walks the rows of the resolve procedure
// (dmc/integ/dmresolve.h) and runs a dialogue for every pending kind of a
// row, in a fixed order. The client answers each with "dm-ResolvedFile"
// (server/integ/dmresolvedfile.cc).
#include "server/integ/userresolve.h"

#include <algorithm>
#include <cstring>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/ident/dmprotect.h"
#include "dm/msgdm.h"
#include "dmc/integ/dmresolve.h"
#include "schema/dmvwords.h"
#include "server/frame/dispatch.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhbatch.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "server/graph/usergraphopen.h"
#include "server/integ/msguserresolve.h"
#include "support/msgsupport.h"
#include "support/options.h"
#include "support/protolevels.h"

namespace {

using namespace ResolveKind;

// Runs one RhResolve per file argument and offers each pending resolve of its rows to the client.
// The client's confirmations come back as messages of their own, so the procedures and their file
// arguments are kept in an RhResolveProcedures that hangs on the command's batches, where a row is
// found again by an index counted across all arguments. The Func2 helpers tie a confirmation to
// one index and one step. A procedure is dropped once its argument has ended and none of its
// offers is open, and the whole set goes at the end of the command, after the last wait.
const char ProceduresName[] = "resolveData";

const RhLong resolveLongForms[] = {
    {"--preview", 'n', RhLong::Letter},
    {"--force", 'f', RhLong::Letter},
    {"--change", 'c', RhLong::Letter, true},
    {"--diff-flags", 'd', RhLong::Letter, true},
    {"--binary-as-text", 't', RhLong::Letter},
    {"--resolve-flags", 'A', RhLong::Letter, true},
    {"--accept-flags", 'a', RhLong::Letter, true},
    {"--verbose", 'v', RhLong::Letter},
    {"--output-base", 'o', RhLong::Letter},
    {"--preview-noncontent", 'N', RhLong::Letter},
};

// The letters of "-A" by kind number.
const char kindLetters[] = "ctbdmaQ";

// The letters the diff options take.
const char diffLetters[] = "cCuUnshHvbwlgGxXtT0123456789";

}   // namespace

// RhResolveStepOf looks names up here and answers 0 for an unknown one, so no step may be 0. Steps
// must also stay below 16, because RhResolveState packs them below the index.
const ResolveStepName resolveSteps[10] = {
    {"server-ResolvedContent", StepContent}, {"server-ResolvedFiletype", StepFiletype},
    {"server-ResolvedBranch", StepBranch},   {"server-ResolvedBranchDone", StepBranchDone},
    {"server-ResolvedDelete", StepDelete},   {"server-ResolvedDeleteDone", StepDeleteDone},
    {"server-ResolvedMove", StepMove},       {"server-ResolvedMoveDone", StepMoveDone},
    {"server-ResolvedTrait", StepTrait},     {"server-ResolvedCharset", StepCharset},
};

namespace {

// The order the driver takes the kinds of one row in.
const int kindOrder[] = {Branch, Delete, Move, Filetype, Charset, Content, Attributes};

}   // namespace

// --- The procedures of one command --------------------------------------

RhResolveProcedures *RhResolveProcedures::Of(Rh *rh, Error *e) {
    // Creates the set on first use and returns the same one afterwards. The batches own it, which
    // is why the plain pointer is taken before the move. The cast holds as long as nothing else is
    // stored under this name.
    RhBatches *b = RhBatches::Of(rh, e);
    if (!b) return nullptr;
    if (LastChance *p = b->Procedure(ProceduresName)) return static_cast<RhResolveProcedures *>(p);
    auto p = std::make_unique<RhResolveProcedures>();
    RhResolveProcedures *own = p.get();
    b->SetProcedure(ProceduresName, std::move(p));
    return own;
}

// Unlike Of, this never creates the set: a caller that comes before the first argument or after
// Drop gets null and an error in e.
RhResolveProcedures *RhResolveProcedures::Find(Rh *rh, Error *e) {
    Error be;
    RhBatches *b = RhBatches::Of(rh, &be);
    LastChance *p = b ? b->Procedure(ProceduresName) : nullptr;
    if (!p) e->Set(MsgSupport::NoSuchHandle) << ProceduresName;
    return static_cast<RhResolveProcedures *>(p);
}

void RhResolveProcedures::Drop(Rh *rh) {
    Error be;
    if (RhBatches *b = RhBatches::Of(rh, &be)) b->SetProcedure(ProceduresName, nullptr);
}

// Gives the new procedure the next free range of indexes and returns its start: after a first one
// with 5 rows, numbered 0 to 4, the next starts at 5. The counter never goes back when entries are
// swept, so an old index can't reach a newer row. The file arguments are kept next to the data
// that was built on them.
int RhResolveProcedures::Add(std::unique_ptr<DmResolveData> data, std::unique_ptr<DmFileArgs> args) {
    Sweep();
    Entry en;
    en.args = std::move(args);
    en.base = nextBase;
    // The row count has to be read before data is moved into the entry. A negative count is taken
    // as none, so ranges can't overlap.
    nextBase += std::max(data->Rows(), 0);
    en.data = std::move(data);
    entries.push_back(std::move(en));
    return entries.back().base;
}

// Marks the entry as ended but removes it only if no offer on its rows is open; otherwise a later
// Sweep takes it.
void RhResolveProcedures::Retire(int base) {
    for (Entry &en : entries)
        if (en.base == base) en.retired = true;
    Sweep();
}

// A confirmation works on its row while it runs: the procedures whose
// offers were all taken go when the next argument starts or ends.
bool RhResolveProcedures::Take(int index, int step) { return offers.erase({index, step}) != 0; }

// Offers are ordered by index and then step, so the first one at or after the entry's base
// decides. For base 5 with 3 rows, an open offer on row 6 keeps the entry, while one on row 8
// belongs to a later entry and doesn't.
void RhResolveProcedures::Sweep() {
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const Entry &en) {
                                     if (!en.retired) return false;
                                     auto it = offers.lower_bound({en.base, 0});
                                     return it == offers.end() || it->first >= en.base + en.data->Rows();
                                 }),
                  entries.end());
}

// Finds the entry whose range holds the index and hands on the position inside it: index 6 in an
// entry with base 5 is its row 1. An index whose entry was swept gives an error and null. The
// caller may pass null for data if it needs just the row.
DmpResolve *RhResolveProcedures::Row(int index, DmResolveData **data, Error *e) {
    for (Entry &en : entries) {
        if (index < en.base || index >= en.base + en.data->Rows()) continue;
        if (data) *data = en.data.get();
        return en.data->GetRow(index - en.base, e);
    }
    e->Set(MsgDm::NoSuchKey) << index;
    return nullptr;
}

// --- Confirmation tokens ------------------------------------------------

int RhResolveStepOf(const StrPtr &confirm2) {
    for (const ResolveStepName &s : resolveSteps)
        if (confirm2 == s.name) return s.step;
    return 0;
}

// "state" carries the index and the step; the token covers it.
int RhResolveState(int index, int step) { return index * 16 + step; }

void RhSetResolveFunc2(Rh *rh, int index, int step, const StrPtr *extra) {
    // Index 3 with step 2 gives 50. The number goes into the token and is also sent as "state", so
    // RhCheckResolveFunc2 can compare it with the index and step it's asked about.
    const int state = RhResolveState(index, step);
    const StrPtr *user = rh->SentVar("user");
    const StrBuf echoed(user ? StrRef(*user) : StrRef());
    rh->SetFunc2("dm-Transfer", state, user ? &echoed : nullptr, extra);
    rh->SetVar("state", StrNum(state));
    rh->SetVar("index", StrNum(index));
}

// Tests the token first, then that state, index and step agree. The index text must be the plain
// form of its number: "07" and "7x" both read as 7 but don't equal "7", so they are refused. The
// index is already written when this later test fails, so callers must go by the return value.
bool RhCheckResolveFunc2(Rh *rh, int step, int *index, Error *e) {
    rh->CheckFunc2("dm-Transfer", e);
    if (e->Test()) return false;
    StrPtr *state = rh->GetVar("state");
    StrPtr *text = rh->GetVar("index", e);
    if (e->Test()) return false;
    *index = text->Atoi();
    // A confirmation without the bound state, or for another row or step,
    // is not the one this command asked for.
    if (!state || state->Atoi() != RhResolveState(*index, step) || *index < 0 || StrNum(*index) != *text) {
        e->Set(MsgUserResolve::NotOffered) << *text;
        return false;
    }
    return true;
}

// --- One file argument --------------------------------------------------

RhResolve::RhResolve(Rh *r, const StrPtr *arg, Error *e) : rh(r) {
    if (arg) fileArg.Set(*arg);
    fileArgs = std::make_unique<DmFileArgs>(rh->dm, rh->services, rh->caller, PB_READ, e);
    if (e->Test()) return;
    fileArgs->SetArg(arg, 1, e);
}

// Deleting a DmFileArgs through its unique_ptr needs the complete type, which is included here.
RhResolve::~RhResolve() = default;

// Works once per object, because it moves fileArgs into the stored procedure. The caller must have
// found no error after the constructor, as fileArgs is used without a test.
void RhResolve::Resolve(Error *e) {
    DmResolveSettings s;
    s.reresolve = force;
    s.forceMerge = asText;
    s.accept = options.acceptChoice;
    s.actionMask = kinds;
    s.changeGiven = changeArg != nullptr;
    s.change = change;
    s.edge = rh->settings->HasService(ServerSettings::SVC_LOCAL_OPENS);
    auto owned = std::make_unique<DmResolveData>(*fileArgs, s, e);
    if (e->Test()) return;
    RhResolveProcedures *procs = RhResolveProcedures::Of(rh, e);
    if (!procs) return;
    // Taken before ownership moves. It stays valid until this argument is retired, since growing
    // the list of entries moves the owning pointers and not the data they own.
    DmResolveData *data = owned.get();
    // The bundle stays with the procedure: a late confirmation may still
    // reach it after this argument ended.
    const int base = procs->Add(std::move(owned), std::move(fileArgs));

    while (!rh->IsTerminated()) {
        DmpResolve *row = data->Next();
        if (!row) break;
        // A row that is unavailable is reported and passed over, and none of its kinds is offered.
        Error ue;
        if (data->CheckUnavailable(*row, &ue)) {
            rh->ReportIfError(&ue);
            continue;
        }
        for (int k : kindOrder) {
            if (!(row->pending & Pending(k))) continue;
            // The kind goes from pending to done before its dialogue starts. A row with Branch and
            // Content pending therefore has Content still marked pending during the Branch
            // dialogue, and neither kind is offered twice.
            row->pending = (row->pending & ~Pending(k)) | Done(k);
            // Each kind has its own error, so a failed dialogue is reported and the row's other
            // kinds still follow.
            Error de;
            if (k == Content) RhResolveContent(rh, *row, base, *data, options, &de);
            else RhResolveAction(rh, *row, base, *data, options, k, &de);
            if (de.Test()) rh->ReportError(&de);
            if (rh->IsTerminated()) break;
        }
    }
    if (rh->settings->HasService(ServerSettings::SVC_LOCAL_OPENS) ||
        rh->settings->HasService(ServerSettings::SVC_DISTRIBUTED_MASTER)) {
        Error le;
        rh->services->ReleaseExclusiveLocks(&le);
        rh->ReportIfError(&le);
    }
    if (e->GetSeverity() < E_WARN) {
        Error ne;
        data->ReportNoFiles(fileArg.IsEmpty() ? StrRef("//...") : StrRef(fileArg), &ne);
        if (ne.GetErrorCount()) rh->ReportError(&ne);
    }
    // Every confirmation of this argument sent so far is processed before
    // the next argument's rows are offered.
    rh->WaitFlowAcks();
    // Retiring comes after the wait, when offers taken meanwhile no longer hold the entry. One
    // with offers still open stays reachable for a late confirmation.
    procs->Retire(base);
}

// --- The command ----------------------------------------------------------

void userResolve(Rh *rh, Error *e) {
    rh->LoadLanguage();
    StrPtr *func = rh->GetVar("func", e);
    if (e->Test()) return;
    const bool reresolve = *func == "user-reresolve";

    RhArgs args(rh);
    if (!args.Parse(resolveLongForms, "A:a.bc:d:efNnotv", Options::ANY, MsgUserResolve::ResolveUsage, e)) return;
    const Options &o = args.opts;

    ResolveOptions opts;
    int change = 0;
    if (o['c']) {
        DmvParseChange(change, *o['c'], e);
        if (e->Test()) return;
    }
    opts.previewNoncontent = o['N'] != nullptr;
    opts.preview = o['n'] || o['N'];
    opts.showBase = o['o'] != nullptr;
    opts.showAll = o['v'] != nullptr;
    opts.ignoreIsEdit = o['e'] != nullptr;
    // Only diff-flag letters: the text goes into the merge's options.
    for (int i = 0; const StrPtr *d = o.GetValue('d', 0, i); i++) {
        // The whole text must consist of listed letters. strspn stops at a zero byte, so comparing
        // with the length also refuses text that has one inside. Several "-d" options are joined:
        // "-du" and "-db" give "ub".
        if (strspn(d->Text(), diffLetters) != (size_t)d->Length()) {
            e->Set(MsgUserResolve::ResolveUsage);
            return;
        }
        opts.diffFlags << *d;
    }
    // Keeps the first letter alone; longer values are refused after the switch. A bare "-a" gives
    // 0 and so means the same as "-am".
    if (const StrPtr *a = o['a']) opts.acceptFlag = a->Length() ? a->Text()[0] : 0;
    switch (opts.acceptFlag) {
    case 0:
    case 'm': opts.mergeAuto = "auto"; break;
    case 'f': opts.mergeAuto = "force"; break;
    case 'n': opts.mergeAuto = "none"; break;
    case 's': opts.mergeAuto = "safe"; break;
    case 't': opts.acceptChoice = 2; break;
    case 'y': opts.acceptChoice = 1; break;
    default: e->Set(MsgUserResolve::ResolveUsage); return;
    }
    // "-a" takes one letter.
    if (const StrPtr *a = o['a']; a && a->Length() > 1) {
        e->Set(MsgUserResolve::ResolveUsage);
        return;
    }
    // Without "-A" every kind may be offered. With it the mask starts empty and grows with each
    // letter.
    int kinds = AllPending;
    if (o['A']) {
        kinds = 0;
        for (int i = 0; const StrPtr *v = o.GetValue('A', 0, i); i++) {
            for (const char *p = v->Text(); *p; p++) {
                const char *at = strchr(kindLetters, *p);
                if (!at) {
                    e->Set(MsgUserResolve::ResolveUsage);
                    return;
                }
                // The letter's position is the kind's number: "-Abd" sets kinds 2 and 3. The order
                // of kindLetters must therefore follow the kind numbers. Repeating a letter
                // changes nothing.
                kinds |= Pending((int)(at - kindLetters));
            }
        }
    }
    if (opts.acceptFlag == 's' && rh->clientLevel < ClientLevels::SafeResolve) {
        e->Set(MsgUserResolve::NoSafeFlag);
        return;
    }
    if (opts.showAll && rh->clientLevel < ClientLevels::ResolveShowAll) {
        e->Set(MsgUserResolve::NoVerboseFlag);
        return;
    }

    // A preview asks just to read metadata, and a fixed choice from "-at" or "-ay" asks for no
    // archive access. The remaining modes may merge content and need to read the archives.
    const SvcFlags flags = opts.preview        ? SVCF_META_READ
                           : opts.acceptChoice ? SVCF_META_RW | SVCF_OWN_WORKSPACE
                                               : SVCF_META_RW | SVCF_ARCHIVE_READ | SVCF_OWN_WORKSPACE;
    if (rh->settings->GetReplicaFlags()) {
        rh->InitCaller(e, 1);
        if (e->Test()) return;
    }
    if (rh->CheckService(flags, e)) return;
    rh->CheckAccess(Rh::GATE_CLIENT, 0, e);
    if (e->Test()) return;
    // A graph client is handed over here, after the access check but before the disk check and the
    // client lock, so its handler starts without them.
    if (rh->caller->client.DOoptions & DmCaller::CLIENT_GRAPH) {
        usergraphresolve(rh, e);
        return;
    }
    if (!opts.preview) {
        rh->services->CheckDiskSpace(DmServices::FS_ROOT | DmServices::FS_JOURNAL, 0, e);
        if (e->Test()) return;
    }
    // Taken once for all the arguments, before the first procedure is built, and in a preview too.
    if (rh->locks) {
        rh->locks->Lock(StrRef("clients"), rh->caller->ClientName(), 1, e);
        if (e->Test()) return;
    }
    // Tagged output in an automatic merge mode needs a newer API level; a preview, or a run
    // without such a mode, needs only the request for tagged rows.
    opts.tagged =
        rh->TaggedRows() && (opts.preview || !opts.mergeAuto || rh->apiLevel >= ClientLevels::TaggedAutoResolve);

    for (int i = 0; i < args.argc; i++) {
        RhResolve r(rh, &args.argv[i], e);
        // Leaves the loop instead of returning, so that offers made for earlier arguments still go
        // through the wait and the cleanup below.
        if (e->Test()) break;
        r.force = reresolve || o['f'];
        r.asText = o['t'] || o['b'];
        r.options.tagged = opts.tagged;
        r.options.showBase = opts.showBase;
        r.options.preview = opts.preview;
        r.options.previewNoncontent = opts.previewNoncontent;
        r.options.ignoreIsEdit = opts.ignoreIsEdit;
        r.options.showAll = opts.showAll;
        r.options.diffFlags.Set(opts.diffFlags);
        r.options.mergeAuto = opts.mergeAuto;
        r.options.acceptFlag = opts.acceptFlag;
        r.options.acceptChoice = opts.acceptChoice;
        r.kinds = kinds;
        r.changeArg = o['c'];
        r.change = change;
        r.Resolve(e);
        // A warning in e is enough to stop here, whereas the test after the constructor leaves the
        // decision to Test().
        if (e->GetSeverity() >= E_WARN || rh->IsTerminated()) break;
    }
    // A confirmation still outstanding is processed before the command ends.
    rh->WaitFlowAcks();
    // Must follow the wait, because a confirmation finds its row through the set that is dropped
    // here.
    RhResolveProcedures::Drop(rh);
    if (e->GetSeverity() < E_WARN && !rh->IsTerminated()) rh->Release(e);
}
