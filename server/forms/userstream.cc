// The stream command ("user-stream"), its form callback and the stream
// form manager's maker. Sub-action words work on the current client's
// opened copy of its stream's form; "commit", "shelve" and "unshelve"
// answer only when the server's "dm.stream.testcmds" is set, else they
// are stream names like any other word.
#include <cstring>
#include <memory>
#include <vector>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/forms/dmdomainmgrmsg.h"
#include "dm/forms/dmstreammgr.h"
#include "dm/ident/dmprotect.h"
#include "dm/msgdm16.h"
#include "dm/streams/dmstream.h"
#include "dm/streams/dmstreamresolve.h"
#include "dm/streams/msgdmstream.h"
#include "schema/dmrrows.h"
#include "schema/dmvwords.h"
#include "schema/vocabmsgs.h"
#include "schema/vocabserver.h"
#include "server/auth/rhauth.h"
#include "server/forms/msguserstreams.h"
#include "server/forms/rhspec.h"
#include "server/frame/msgserver.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "support/options.h"
#include "support/protolevels.h"
#include "support/strdict.h"
#include "support/tunables.h"

// Serves the stream command in two ways. userStream first lets SubAction look at the first word; a
// sub-action checks access, acts on the caller's current client through rh->dm and ends with
// reported messages or an error in e. Otherwise the options become one RSM_ mode and RhSpec runs
// the form flow, which gets its manager from the maker here and returns through the update
// callbacks. An interactive resolve spans several calls: StreamResolve installs an RhStreamResolve
// handle and Offer sends each item, then dmStreamResolve looks the handle up again for each
// answer.
DmSpecMgr *RhMakeStreamMgr(RhSpecMakeArgs &a, Error *e) {
    Rh *rh = a.rh;
    StreamMgrInputs in;
    in.services = rh->services;
    in.locks = rh->locks;
    in.depotMap = a.fileArgs ? a.fileArgs->DepotMap() : nullptr;
    in.parent = a.arg1;
    in.type = a.arg2;
    in.change = a.change;
    in.deleting = a.mode == RSM_DELETE || a.mode == RSM_DELETE_QUIET;
    in.view = a.kindFlag && a.mode == RSM_OUTPUT;
    auto *m = new StreamMgr(rh->dm, rh->caller, a.msg, in, e);
    // The constructor reports failure through e, so a half-made manager is freed here and the
    // caller gets null; on success the caller receives the raw pointer.
    if (e->Test()) {
        delete m;
        return nullptr;
    }
    return m;
}

namespace {

const StrRef kClientEntity("clientEntity");

// Reports a message of the command and releases it.
void Finish(Rh *rh, Error *msg, Error *e) {
    rh->ReportError(msg);
    rh->Release(e);
}

// The checks every sub-action shares: the gate with the client, then
// its stream. False with the reason reported (or in e).
bool ClientStream(Rh *rh, SvcFlags service, Error *e) {
    if (rh->CheckService(service, e)) return false;
    rh->CheckAccess(Rh::GATE_CLIENT, 0, e);
    if (e->Test()) return false;
    // An empty stream name ends the command with a reported message and is not put in e, so
    // callers must stop on the false result and not on e->Test().
    if (rh->caller->client.DOstream.IsEmpty()) {
        Error w;
        w.Set(MsgDmStream::NoSuchStream);
        Finish(rh, &w, e);
        return false;
    }
    return true;
}

// The client's entity lock, exclusive, with a second (shared) hold: a
// step of the form flow that takes and gives back the lock leaves it held
// until the command ends.
void HoldClientEntity(Rh *rh, Error *e) {
    rh->locks->Lock(kClientEntity, rh->caller->client.DOname, 1, e);
    if (e->Test()) return;
    Error quiet;
    rh->locks->Lock(kClientEntity, rh->caller->client.DOname, 0, &quiet);
}

bool IsOpen(Rh *rh) { return rh->caller->OpenStreamSpec(nullptr) != nullptr; }

bool RequireOpen(Rh *rh, Error *e) {
    if (IsOpen(rh)) return true;
    Error w;
    w.Set(MsgDmStream::NotOpened) << rh->caller->client.DOstream;
    Finish(rh, &w, e);
    return false;
}

// Ends the command with a data-manager step's outcome: a warning is
// reported, a failure stays in e; otherwise the message is sent.
void Outcome(Rh *rh, Error &step, const ErrorId &done, const StrPtr &stream, Error *e) {
    if (step.Test()) {
        *e = step;
        return;
    }
    if (step.GetSeverity() == E_WARN) return Finish(rh, &step, e);
    Error ok;
    ok.Set(done) << stream;
    Finish(rh, &ok, e);
}

void StreamEdit(Rh *rh, int argc, Error *e) {
    if (argc > 1) {
        e->Set(MsgUserStreams::UsageEdit);
        return;
    }
    if (!ClientStream(rh, SVCF_META_RW | SVCF_OWN_WORKSPACE, e)) return;
    // Copied before the step, so the message names the stream as it was when the command began,
    // whatever the step does to the client record.
    const StrBuf stream(rh->caller->client.DOstream);
    if (IsOpen(rh)) {
        Error w;
        w.Set(MsgDmStream::AlreadyOpen) << stream;
        return Finish(rh, &w, e);
    }
    Error step;
    rh->dm->OpenStream(rh->caller->client.DOname, rh->locks, &step);
    Outcome(rh, step, MsgUserStreams::Opened, stream, e);
}

void StreamRevert(Rh *rh, int argc, Error *e) {
    if (argc > 1) {
        e->Set(MsgUserStreams::UsageRevert);
        return;
    }
    // RequireOpen reads the caller's client, so ClientStream with its access check has to come
    // first; the || stops at the first refusal.
    if (!ClientStream(rh, SVCF_META_RW | SVCF_OWN_WORKSPACE, e) || !RequireOpen(rh, e)) return;
    const StrBuf stream(rh->caller->client.DOstream);
    Error step;
    rh->dm->RevertOpenedStream(rh->caller->client.DOname, rh->locks, &step);
    Outcome(rh, step, MsgUserStreams::Reverted, stream, e);
}

void StreamCommit(Rh *rh, Error *e) {
    if (!ClientStream(rh, SVCF_META_RW, e) || !RequireOpen(rh, e)) return;
    const StrBuf stream(rh->caller->client.DOstream);
    Error step;
    int change = 0;
    rh->dm->SubmitOpenedStream(rh->caller->client.DOname, change, &step);
    // Outcome fills in one argument, but Saved takes two here, the word "Stream" and the name. So
    // only failures and warnings go to Outcome, and success is built below.
    if (step.Test() || step.GetSeverity() == E_WARN) return Outcome(rh, step, MsgDomainMgr::Saved, stream, e);
    Error ok;
    ok.Set(MsgDomainMgr::Saved) << "Stream" << stream;
    Finish(rh, &ok, e);
}

// "shelve change" and "unshelve change".
void StreamShelf(Rh *rh, bool unshelve, int argc, StrPtr *argv, Error *e) {
    const ErrorId &usage = unshelve ? MsgUserStreams::UsageUnshelve : MsgUserStreams::UsageShelve;
    int change = 0;
    if (argc == 2) {
        // A parse error stays in pe and is not read; the test below counts on change being 0 or
        // less then. "shelve 12" gives argc 2 and change 12 and goes on; "shelve" alone gives argc
        // 1 and the usage message.
        Error pe;
        DmvParseChange(change, argv[1], &pe);
    }
    if (argc != 2 || change <= 0) {
        e->Set(usage);
        return;
    }
    if (!ClientStream(rh, SVCF_META_RW, e)) return;
    const StrBuf stream(rh->caller->client.DOstream);
    const StrPtr &client = rh->caller->client.DOname;
    Error step;
    if (unshelve) {
        rh->dm->UnshelveStream(client, change, rh->locks, &step);
        return Outcome(rh, step, MsgUserStreams::Unshelved, stream, e);
    }
    if (!RequireOpen(rh, e)) return;
    // An unresolved item stops the shelve with OutOfDate. If the lookup returns false with an
    // error, step holds it, the shelve is skipped and Outcome passes it on.
    if (rh->dm->HasStreamResolve(client, &step)) {
        Error w;
        w.Set(MsgUserStreams::OutOfDate) << stream;
        return Finish(rh, &w, e);
    }
    if (!step.Test()) rh->dm->ShelveOpenedStream(client, change, &step);
    Outcome(rh, step, MsgUserStreams::Shelved, stream, e);
}

// The resolve of this command kept for its "dm-StreamResolve" answers:
// only the items it offered, each answered once.
struct RhStreamResolve : LastChance {
    std::unique_ptr<DmStreamResolveData> data;
    // Both have one entry per loaded item and share its index. They are sized after LoadResolves,
    // when Count() is known.
    std::vector<bool> offered, answered;
};

const char kResolveHandle[] = "streamResolveData";

void SendResult(Rh *rh, DmStreamResolveData &d, const DmrBodResolve &row, int result, Error *e) {
    Error msg;
    d.ReportResult(row, result, &msg);
    if (msg.Test()) *e = msg;
    else rh->ReportError(&msg);
}

// The texts of one message of a preview, in order.
const StrPtr *PreviewText(Error &preview, int i) {
    return preview.GetErrorCount() > i && preview.ArgCount(i) ? preview.ArgValue(i, 0) : nullptr;
}

void Offer(Rh *rh, RhStreamResolve &h, int index, Error *e) {
    DmStreamResolveData &d = *h.data;
    const DmrBodResolve &row = *d.GetResolve(index);
    Error preview, quiet;
    // A trial merge: the false matches what -n passes in StreamResolve, while a real answer passes
    // true. The result tells which choice to suggest, preview collects the texts, and errors go
    // unreported into quiet.
    const int suggestion = d.Resolve(row, DmStreamResolveData::MERGE, false, &preview, &quiet);
    // Texts in the client's language when db.message has them.
    static const struct {
        const char *var;
        const ErrorId &text;
    } prompts[] = {
        // clang-format off
        {"rOptAuto", MsgUserStreams::OptAuto},         {"rOptHelp", MsgUserStreams::OptHelp},
        {"rOptMerge", MsgUserStreams::OptMerge},       {"rOptSkip", MsgUserStreams::OptSkip},
        {"rOptTheirs", MsgUserStreams::OptTheirs},     {"rOptYours", MsgUserStreams::OptYours},
        {"rPromptMerge", MsgUserStreams::PromptMerge}, {"rPromptTheirs", MsgUserStreams::PromptTheirs},
        {"rPromptYours", MsgUserStreams::PromptYours}, {"rPromptType", MsgUserStreams::PromptType},
        {"rUserError", MsgUserStreams::UserError},     {"rUserHelp", MsgUserStreams::UserHelp},
        // clang-format on
    };
    StrBuf text;
    for (const auto &p : prompts) {
        text.Clear();
        rh->FormatLocalized(p.text, text);
        rh->SetVar(p.var, text);
    }
    static const char *const actions[] = {"rActionType", "rActionTheirs", "rActionYours", "rActionMerge"};
    for (int i = 0; i < 4; i++) {
        // The texts are, by position, the type, theirs, yours and merge. Index 3 is used only for
        // MERGED, so with COPIED the client gets no rActionMerge.
        if (i == 3 && suggestion != DmStreamResolveData::MERGED) break;
        if (const StrPtr *t = PreviewText(preview, i)) rh->SetVar(actions[i], *t);
    }
    const char *automatic = suggestion == DmStreamResolveData::MERGED    ? "rOptMerge"
                            : suggestion == DmStreamResolveData::IGNORED ? "rOptYours"
                            : suggestion == DmStreamResolveData::COPIED  ? "rOptTheirs"
                                                                         : "rOptSkip";
    // The suggestion is sent by option name: COPIED goes out as "rOptTheirs", the same word
    // dmStreamResolve accepts back. Results outside the three tested become "rOptSkip".
    rh->SetVar("rAutoResult", automatic);
    text.Clear();
    rh->FormatLocalized(
        suggestion == DmStreamResolveData::SKIPPED ? MsgUserStreams::UserPromptNoMerge : MsgUserStreams::UserPrompt,
        text);
    rh->SetVar("rUserPrompt", text);
    rh->SetVar("confirm", "dm-StreamResolve");
    rh->SetVar("decline", "dm-StreamResolve");
    if (rh->taggedOutput) rh->SetVar("tag", "");
    rh->SetVar("index", StrNum(index));
    // Set before the send, because dmStreamResolve refuses an index that is not marked as offered.
    h.offered[(size_t)index] = true;
    rh->InvokeFlowControlled("client-ActionResolve");
    (void)e;
}

void StreamResolve(Rh *rh, Error *e) {
    RhArgs args(rh);
    args.DropFirst();
    static const int codes[] = {'a', 'n', 'o'};
    args.Parse(codes, "a:no", Options::ANY, MsgUserStreams::UsageResolve, e);
    if (e->Test()) return;
    const Options &opts = args.opts;
    int action = DmStreamResolveData::SKIP;   // interactive
    if (const StrPtr *a = opts['a']) {
        const char *letters = "mytsf";
        // The action is the letter's position in letters, so that order must match the
        // DmStreamResolveData constants. "theirs" is judged by its "t" and gives 2. The length
        // test keeps an empty value out, since strchr would match the closing null character and
        // give 5.
        const char *hit = a->Length() ? strchr(letters, a->Text()[0]) : nullptr;
        if (!hit) {
            e->Set(MsgUserStreams::UsageResolve);
            return;
        }
        action = (int)(hit - letters);
    }
    const bool interactive = !opts['a'], preview = opts['n'] != nullptr, showBase = opts['o'] != nullptr;
    if (rh->CheckService(SVCF_META_RW | SVCF_OWN_WORKSPACE, e)) return;
    rh->CheckAccess(Rh::GATE_CLIENT, 0, e);
    if (e->Test()) return;
    // The lock comes before the test for an opened stream, so a command that takes the same lock
    // cannot change that state in between. Null locks skip this, as HoldClientEntity dereferences
    // the pointer.
    if (rh->locks) {
        HoldClientEntity(rh, e);
        if (e->Test()) return;
    }
    if (rh->caller->client.DOstream.IsEmpty()) {
        Error w;
        w.Set(MsgDmStream::NoSuchStream);
        return Finish(rh, &w, e);
    }
    if (!RequireOpen(rh, e)) return;

    auto h = std::make_unique<RhStreamResolve>();
    h->data = std::make_unique<DmStreamResolveData>(*rh->dm, rh->caller->client, e);
    if (e->Test()) return;
    DmStreamResolveData &d = *h->data;
    d.Prepare(e);
    if (!e->Test()) d.LoadResolves(e);
    if (e->Test()) return;
    h->offered.assign((size_t)d.Count(), false);
    h->answered.assign((size_t)d.Count(), false);
    // The loop uses this raw pointer, because h is empty after release(). Interactive runs give
    // the object to the installed handle, so it no longer depends on h; otherwise h keeps it and
    // frees it on return. If InstallHandle fails, h still owns it.
    RhStreamResolve *kept = h.get();
    if (interactive) {
        if (!rh->InstallHandle(StrRef(kResolveHandle), h.get(), e)) return;
        h.release();
    }
    for (int i = 0; i < d.Count() && !e->Test() && !rh->IsTerminated(); i++) {
        const DmrBodResolve &row = *d.GetResolve(i);
        if (!interactive) {
            Error step;
            // With -n the third argument is false: the result is worked out and reported, but not
            // applied to the item.
            const int result = d.Resolve(row, action, !preview, nullptr, &step);
            if (step.Test()) {
                *e = step;
                break;
            }
            SendResult(rh, d, row, result, e);
            continue;
        }
        Error pending;
        d.ReportPending(row, showBase, &pending);
        if (pending.Test()) {
            *e = pending;
            break;
        }
        rh->ReportError(&pending);
        if (preview) continue;
        if (rh->clientLevel < ClientLevels::ResolveActions || rh->apiLevel < ClientLevels::ResolveActions) {
            e->Set(MsgUserStreams::UpgradeForResolve) << d.Stream() << "stream";
            break;
        }
        Offer(rh, *kept, i, e);
    }
    if (e->Test()) return;
    // The offers went out flow-controlled, so their acknowledgements are collected before the
    // command is released. An error above returns without that wait.
    rh->WaitFlowAcks();
    rh->Release(e);
}

// True when the first argument named a sub-action (which then ran).
bool SubAction(Rh *rh, Error *e) {
    RhArgs args(rh);
    if (!args.argc) return false;
    const StrPtr &word = args.argv[0];
    const bool tests = Tunables::Get(TN_DM_STREAM_TESTCMDS) != 0;
    if (word == "edit") StreamEdit(rh, args.argc, e);
    else if (word == "revert") StreamRevert(rh, args.argc, e);
    else if (word == "resolve") StreamResolve(rh, e);
    else if (tests && word == "commit") StreamCommit(rh, e);
    else if (tests && (word == "shelve" || word == "unshelve"))
        StreamShelf(rh, word == "unshelve", args.argc, args.argv, e);
    else return false;
    return true;
}

}   // namespace

void userStream(Rh *rh, Error *e) {
    rh->LoadLanguage();
    if (SubAction(rh, e)) return;

    RhArgs args(rh);
    static const int codes[] = {'d', 'f', 'i', 'o', 'P', 't', 'v', LO_EXISTS};
    args.Parse(codes, "dfioP:t:v", Options::ANY, MsgUserStreams::Usage, e);
    if (e->Test()) return;

    int mode = RSM_EDIT;
    if (args.opts['i']) {
        mode = RSM_INPUT;
        // -i is tested first, then -o, then -d; each refuses the ones after it, so at most one of
        // these modes holds.
        if (args.argc || args.opts['o'] || args.opts['d']) {
            e->Set(MsgUserStreams::UsageInput);
            return;
        }
    } else if (args.opts['o']) {
        mode = RSM_OUTPUT;
        if (args.argc > 1 || args.opts['d']) {
            e->Set(MsgUserStreams::UsageOutput);
            return;
        }
    } else if (args.opts['d']) {
        mode = RSM_DELETE;
        if (args.argc != 1 || args.opts['t'] || args.opts['P'] || args.opts['v']) {
            e->Set(MsgUserStreams::UsageDelete);
            return;
        }
    } else if (args.argc > 1) {
        e->Set(MsgUserStreams::Usage);
        return;
    }
    const StrPtr *type = args.opts['t'];
    if (type && (mode == RSM_OUTPUT || mode == RSM_EDIT)) {
        int t = 0;
        // The parsed t is thrown away: this only rejects a bad type early. Edit receives the text
        // itself.
        DmvParseStreamType(t, *type, e);
        if (e->Test()) return;
    }
    const bool force = args.opts['f'] != nullptr;

    if (rh->settings && rh->settings->GetReplicaFlags()) {
        // The caller is loaded early because the service flags depend on what its client has
        // opened. Naming no stream, or naming the client's own, adds SVCF_OWN_WORKSPACE when the
        // stream is open.
        rh->InitCaller(e, 0);
        if (e->Test()) return;
        SvcFlags flags = mode == RSM_OUTPUT ? SVCF_META_READ : SVCF_META_RW;
        const StrPtr *opened = rh->caller ? rh->caller->OpenStreamSpec(nullptr) : nullptr;
        if (opened && (!args.argc || args.argv[0] == rh->caller->client.DOstream)) flags |= SVCF_OWN_WORKSPACE;
        if (rh->CheckService(flags, e)) return;
    }
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;

    StrBuf name;
    // With -i the name stays empty and Edit gets null for it. Output and edit fall back to the
    // client's stream, and fail if that is empty too.
    if (mode != RSM_INPUT) {
        if (args.argc) name.Set(args.argv[0]);
        else name.Set(rh->caller->client.DOstream);
        if (name.IsEmpty()) {
            e->Set(MsgVocab::StreamFullPath);
            return;
        }
    }
    if (rh->locks && rh->caller->OpenStreamSpec(nullptr)) {
        HoldClientEntity(rh, e);
        if (e->Test()) return;
    }
    StrBufDict flowVars;
    if (mode == RSM_OUTPUT) {
        // "//depot/main@12" becomes the name "//depot/main" with change "12"; a bare trailing "@"
        // means "now". The suffix is read before SetLength, because at points into name's own
        // buffer.
        if (const char *at = strchr(name.Text(), '@')) {
            flowVars.SetVar(StrRef("change"), *(at + 1) ? StrRef(at + 1) : StrRef("now"));
            name.SetLength((int)(at - name.Text()));
        }
        if (args.opts[LO_EXISTS]) {
            DmrDomain row;
            if (!rh->dm->GetDomain('s', name, row, 2, e)) return;
        }
    } else if (mode == RSM_EDIT && !type && !name.IsEmpty()) {
        // Without -t an edit works only on a stream that exists, as a new one needs its type
        // stated. Lookup errors end in the same usage message.
        DmrDomain row;
        Error missing;
        if (!rh->dm->GetDomain('s', name, row, 0, &missing) || missing.Test()) {
            e->Set(MsgUserStreams::UsageNeedsType);
            return;
        }
    }

    RhSpec spec(rh, RSK_STREAM);
    // force is tested first, so -f with -o asks for PB_ADMIN and not PB_LIST. The -P and -t texts
    // and the -v flag come back in RhMakeStreamMgr as arg1, arg2 and kindFlag.
    spec.Edit(name.IsEmpty() ? nullptr : &name, mode, force ? 1 : 0,
              force                ? PB_ADMIN
              : mode == RSM_OUTPUT ? PB_LIST
                                   : PB_OPEN,
              force ? "dm-UpdateStreamSpecF" : "dm-UpdateStreamSpec", args.opts['P'], type, nullptr, &flowVars,
              args.opts['v'] ? 1 : 0, e);
}

void dmUpdateStreamSpec(Rh *rh, Error *e) {
    RhSpec spec(rh, RSK_STREAM);
    spec.UpdateCallback(e);
}

void dmUpdateStreamSpecF(Rh *rh, Error *e) { dmUpdateStreamSpec(rh, e); }

void dmStreamResolve(Rh *rh, Error *e) {
    StrPtr *answer = rh->GetVar("rUserResult", e);
    StrPtr *index = answer ? rh->GetVar("index", e) : nullptr;
    if (e->Test()) return;
    LastChance *handle = rh->Handles().Get(StrRef(kResolveHandle), e);
    auto *h = dynamic_cast<RhStreamResolve *>(handle);
    if (e->Test() || !h) {
        if (!e->Test()) e->Set(MsgDm16::Internal) << "No stream resolve in progress!";
        return;
    }
    // Only an item this command offered, and only once.
    int i = -1;
    // Nine digits at most, so the value fits an int: "999999999" is taken, while a sign or a tenth
    // digit leaves i at -1. The row test comes first below, so the vectors are not indexed unless
    // GetResolve found a row.
    if (index->Length() && index->Length() < 10 && strspn(index->Text(), "0123456789") == (size_t)index->Length())
        i = (int)index->Atoi64();
    const DmrBodResolve *row = h->data->GetResolve(i);
    if (!row || !h->offered[(size_t)i] || h->answered[(size_t)i]) {
        e->Set(MsgDm16::Internal) << "Bad stream resolve index!";
        return;
    }
    // Marked before the work, so a repeated answer is refused even when this one fails.
    h->answered[(size_t)i] = true;
    // clang-format off
    const int action = *answer == "rOptMerge"    ? DmStreamResolveData::MERGE
                       : *answer == "rOptYours"  ? DmStreamResolveData::YOURS
                       // clang-format on
                       : *answer == "rOptTheirs" ? DmStreamResolveData::THEIRS
                                                 : DmStreamResolveData::SKIP;
    Error step;
    // The true applies the choice. An answer other than the merge, yours and theirs names became
    // SKIP above.
    const int result = h->data->Resolve(*row, action, true, nullptr, &step);
    if (step.Test()) {
        *e = step;
        return;
    }
    SendResult(rh, *h->data, *row, result, e);
}
