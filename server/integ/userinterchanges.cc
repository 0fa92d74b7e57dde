// "interchanges" (and "ichanges"): the submitted changes an integration
// from a source to a target would still carry, between two paths, through
// a branch view, or between a stream and its parent (whose cached status
// can answer without a query).
#include <memory>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/ident/dmprotect.h"
#include "dm/streams/dmstream.h"
#include "dmc/integ/dminterchanges.h"
#include "dmc/integ/dmistat.h"
#include "dmc/integ/msgdmistat.h"
#include "schema/dmvwords.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serverlocks.h"
#include "server/integ/msguserinterchanges.h"
#include "support/options.h"
#include "support/protolevels.h"
#include "support/tunables.h"

namespace {

// Turns the options into one DmInterchangesRequest, then runs a query for each target argument of
// a branch or stream view, or once for a pair of paths, and prints the changes found. The request
// and the two file arguments are shared by the passes, so whatever a pass derives is reset or set
// anew in the next. With a stream, its status is looked up first and can end the command, answer
// the pass without a query, or narrow the range. RhExpandStreamName is also used by the istat
// command, so both read short stream names alike.
const RhLong interchangesLongForms[] = {
    {"--branch", 'b', RhLong::Letter, true}, {"--stream", 'S', RhLong::Letter, true},
    {"--parent", 'P', RhLong::Letter, true}, {"--source-file", 's', RhLong::Letter, true},
    {"--reverse", 'r', RhLong::Letter},      {"--bypass-flow", 'F', RhLong::Letter},
    {"--show-files", 'f', RhLong::Letter},   {"--long", 'l', RhLong::Letter},
    {"--show-time", 't', RhLong::Letter},    {"--user", 'u', RhLong::Letter, true},
    {"--preview", 'n', RhLong::Letter},
};

bool Task(int type) { return type == ST_TASK || type == ST_UNLOADED_TASK; }

void SendTagged(Rh *rh, DmInterchangesData &data, const DmInterchangesData::Change &c, bool files, bool longForm) {
    rh->SetVar("change", DmvFmtChange(c.row.CHchange));
    rh->SetVar("time", StrRef(StrBuf() << c.row.CHdate));
    rh->SetVar("user", c.row.CHuser);
    rh->SetVar("client", c.row.CHclient);
    rh->SetVar("desc", data.Description(c, longForm));
    if (files) {
        // A change owns the half-open range from first to end in the query's revision list, while
        // the variables count from 0 in each change: first 7 and end 9 give depotFile0 and
        // depotFile1.
        for (int i = c.first; i < c.end; i++) {
            const DmrRev &r = data.Revision(i);
            const int n = i - c.first;
            auto var = [&](const char *name) { return StrBuf() << name << n; };
            rh->SetVar(var("depotFile"), r.REdfile);
            rh->SetVar(var("rev"), StrRef(StrBuf() << r.RErev));
            rh->SetVar(var("action"), DmvFmtAction(r.REaction, rh->ActionTextLevel()));
            rh->SetVar(var("type"), DmvFileType::Fmt(r.REtype, rh->FullFileTypes(Rh::LevelOf::Protocol)));
        }
    }
    rh->Invoke("client-FstatInfo");
}

}   // namespace

// Completes a short stream name with the depot of the client's stream: with the client on
// "//depot/main", "dev" becomes "//depot/dev". A name that starts with "//" is kept, and so is any
// name when the client has no usable stream. The two parameters must not share a buffer, since out
// is cleared before name is appended.
void RhExpandStreamName(Rh *rh, const StrPtr &name, StrBuf &out) {
    out.Set(name);
    if (name.Length() >= 2 && name.Text()[0] == '/' && name.Text()[1] == '/') return;
    const StrPtr *stream = rh->caller ? &rh->caller->client.DOstream : nullptr;
    // The length test comes before the pointer is moved past the two leading slashes, so the
    // search never starts beyond the text.
    if (!stream || stream->Length() < 3) return;
    const char *depot = stream->Text() + 2;
    const char *slash = strchr(depot, '/');
    if (!slash) return;
    out.Clear();
    out << "//" << StrRef(depot, (int)(slash - depot)) << "/" << name;
}

void userInterchanges(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs args(rh);
    if (!args.Parse(interchangesLongForms, "b:C:Fnl23ftP:s:rS:u:", Options::ANY, MsgUserInterchanges::Usage, e)) return;
    const Options &o = args.opts;
    const StrPtr *branch = o['b'], *streamOpt = o['S'], *parentOpt = o['P'], *sourceFile = o['s'];

    // The tunable can choose engine 2 except when "-S" is given. The explicit options come later
    // and override it, and with both "-2" and "-3" the last test wins, giving engine 3.
    int engine3 = !(Tunables::Get(TN_DM_INTEG_ENGINE) == 2 && !streamOpt);
    if (o['2']) engine3 = 0;
    if (o['3']) engine3 = 1;
    const bool bypass = o['F'] && streamOpt;
    // These two flags aren't opposites. With no option they are 0 and 1, with "-r" alone 1 and 0,
    // and with "-s" both are 1, whether or not "-r" is there.
    const int sourceOrReverse = o['r'] || sourceFile;
    const int sourceOrForward = sourceFile || !o['r'];

    // A branch and a stream exclude each other, a parent needs a stream, and without either view
    // there must be exactly two paths. The last rule is what lets the path form below read argv[0]
    // and argv[1].
    if ((branch && streamOpt) || (parentOpt && !streamOpt) || (!branch && !streamOpt && args.argc != 2)) {
        e->Set(MsgUserInterchanges::Usage);
        return;
    }
    DmInterchangesRequest req;
    if (o['C']) {
        DmvParseChange(req.changeLimit, *o['C'], e);
        if (e->Test()) return;
    }
    if (o['u']) {
        req.user.Set(*o['u']);
        DmvValidateName(req.user, 13, e);
        if (e->Test()) return;
    }
    if (rh->CheckService(SVCF_META_READ, e)) return;
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;

    DmFileArgs source(rh->dm, rh->services, rh->caller, PB_LIST, e);
    if (e->Test()) return;
    DmFileArgs target(rh->dm, rh->services, rh->caller, PB_LIST, e);
    if (e->Test()) return;
    StrBuf streamName, parentName;
    if (streamOpt) RhExpandStreamName(rh, *streamOpt, streamName);
    if (parentOpt) RhExpandStreamName(rh, *parentOpt, parentName);
    target.SetAltMessages();

    req.branch = branch;
    req.stream = streamOpt ? &streamName : nullptr;
    req.parent = parentOpt ? &parentName : nullptr;
    req.forward = sourceOrForward;
    req.reverse = sourceOrReverse;
    req.files = o['f'] != nullptr;
    req.showTime = o['t'] != nullptr;
    const bool longForm = o['l'] != nullptr;
    const bool tagged = rh->taggedOutput && rh->clientLevel >= ClientLevels::TaggedCommands;
    const bool peeking = Tunables::Get(TN_DB_PEEKING) > 1;
    // Kept apart because req.changeLimit is overwritten in each pass; without the copy a limit
    // derived for one argument would look like a given one in the next.
    const int limitGiven = req.changeLimit;
    static const StrRef everything("//...");
    static const StrRef empty("");
    const bool viewForm = branch || streamOpt;
    int rememberedCopy = 0;

    // A view takes one pass per argument, and a single pass over "//..." when there is none. The
    // path form takes one pass for its pair.
    for (int i = 0; viewForm ? (i < args.argc || (i == 0 && args.argc == 0)) : i == 0; i++) {
        const StrPtr *sourceArg, *targetArg;
        // Points at whichever argument may carry the user's revision limits, the one set with 8
        // below: the source for a path pair or "-s", otherwise the target.
        DmFileArgs *limits;
        Error ae;
        if (viewForm) {
            targetArg = args.argc ? &args.argv[i] : &everything;
            if (sourceFile) {
                sourceArg = sourceFile;
                source.SetArg(sourceFile, 8, &ae);
                if (ae.GetSeverity() < E_WARN) target.SetArg(targetArg, 1, &ae);
                limits = &source;
            } else {
                sourceArg = &empty;
                source.SetArg(nullptr, 1, &ae);
                if (ae.GetSeverity() < E_WARN) target.SetArg(targetArg, 8, &ae);
                limits = &target;
            }
        } else {
            sourceArg = &args.argv[0];
            targetArg = &args.argv[1];
            source.SetArg(sourceArg, 8, &ae);
            if (ae.GetSeverity() < E_WARN) target.SetArg(targetArg, 1, &ae);
            limits = &source;
        }
        if (ae.GetSeverity() < E_WARN) source.MaxCommitChange(&ae);
        if (ae.GetSeverity() >= E_WARN) {
            rh->ReportError(&ae);
            continue;
        }

        // The request outlives the pass, so flags from the previous argument must not carry over
        // into one whose branch below leaves them alone.
        req.copy = req.taskSource = req.taskTarget = 0;
        if (streamOpt && !bypass) {
            DmIstatData status(source, target, nullptr, streamName, req.parent, sourceOrForward, sourceOrReverse, 1, 0,
                               0, e);
            if (e->Test()) return;
            // A parent reached through a virtual stream takes any flow.
            const bool virtualParent = StrPtr::SCompare(status.parent.STstream, status.stream.STparent) != 0;
            if (status.none && !virtualParent) {
                e->Set(MsgUserInterchanges::NotConfigured) << streamName;
                return;
            }
            // The cached answer is used just when no parent was named with "-P". It ends this pass
            // alone, so the other arguments still get their turn.
            if (!parentOpt && status.cachedNone) {
                Error ne;
                ne.Set(MsgDmIstat::AllIntegrated) << (sourceFile ? *sourceFile : (const StrPtr &)empty);
                rh->ReportError(&ne);
                continue;
            }
            // With no limit typed, a merge can start at the high change kept in the stream record:
            // 1200 turns "//..." into "//...@>=1200". userIstat raises that number when nothing is
            // pending, and works without a parent override, so it isn't applied with "-P". A copy
            // doesn't use it either.
            if (!parentOpt && !status.copy && !limits->Limits().Count() && status.stream.SThighchg) {
                StrBuf limited(limits->Arg());
                limited << "@>=" << status.stream.SThighchg;
                limits->SetArg(&limited, 8, &ae);
                if (ae.GetSeverity() >= E_WARN) {
                    rh->ReportError(&ae);
                    continue;
                }
                // When the target was set again, it takes over the maximum change that source
                // found above, so both sides work with the same one.
                if (limits == &target) target.CopyMaxCommitChange(source);
            }
            const DmrStream &src = sourceOrForward ? status.stream : status.parent;
            const DmrStream &dst = sourceOrForward ? status.parent : status.stream;
            req.copy = status.copy;
            req.taskSource = Task(src.STtype) && rememberedCopy;
            req.taskTarget = Task(dst.STtype);
            rememberedCopy = status.copy;
        } else if (streamOpt) {
            // With "-F" no status is computed, so neither the flow check nor the cached answer
            // applies. The two records are read for their types, the parent being the one named or
            // else the one in the stream's record.
            DmrStream st, pa;
            if (!rh->dm->GetStream(streamName, st, 2, e)) return;
            if (!rh->dm->GetStream(parentOpt ? (const StrPtr &)parentName : (const StrPtr &)st.STparent, pa, 2, e))
                return;
            // Without "-r" or "-s" the stream is the source and the parent the target; with "-r"
            // alone the roles swap.
            if (Task(st.STtype)) (sourceOrForward ? req.taskSource : req.taskTarget) = 1;
            if (Task(pa.STtype)) (sourceOrReverse ? req.taskSource : req.taskTarget) = 1;
        }

        // A limit from "-C" wins. Otherwise, when peeking, the maximum change of the source bounds
        // the query, and without peeking there is no bound.
        req.changeLimit = limitGiven ? limitGiven : peeking ? source.MaxCommitChange(e) : 0;
        if (e->Test()) return;
        req.engine3 = engine3;
        // Builds the query, under the shared database lock when peeking. The lock is given back
        // before any row is printed, so output to the client doesn't hold it. If locking fails the
        // result is null, so callers must test e before they touch it.
        auto run = [&](const DmInterchangesRequest &r) {
            if (peeking && rh->locks) {
                rh->locks->LockDbShared(e);
                if (e->Test()) return std::unique_ptr<DmInterchangesData>();
            }
            auto data = std::make_unique<DmInterchangesData>(source, *limits, target, r, e);
            if (peeking && rh->locks) {
                // Unlocking runs even when the query failed, and reports into a separate error so
                // that the failure in e is kept.
                Error ue;
                rh->locks->UnlockDb(&ue);
            }
            return data;
        };
        std::unique_ptr<DmInterchangesData> data = run(req);
        if (e->Test()) return;
        // The query itself may reveal that the view belongs to a stream. If that is a task stream,
        // the answer is thrown away and the query runs again with the target marked as a task. A
        // failed lookup isn't an error here: the first answer stands.
        if (!streamOpt && !data->StreamName().IsEmpty()) {
            DmrStream st;
            Error se;
            if (rh->dm->GetStream(data->StreamName(), st, 0, &se) && Task(st.STtype)) {
                DmInterchangesRequest again = req;
                again.stream = again.parent = nullptr;
                again.taskSource = 0;
                again.taskTarget = 1;
                // Frees the first query before the second is built; plain assignment would keep
                // both alive until run returned.
                data.reset();
                data = run(again);
                if (e->Test()) return;
            }
        }

        while (const DmInterchangesData::Change *c = data->Next()) {
            if (rh->IsTerminated()) return;
            if (tagged) {
                SendTagged(rh, *data, *c, req.files, longForm);
                continue;
            }
            Error line;
            data->Format(*c, longForm, &line);
            rh->ReportError(&line);
            for (int k = c->first; req.files && k < c->end; k++) {
                Error fl;
                data->FormatRevision(k, rh->ActionTextLevel(), &fl);
                rh->ReportError(&fl);
            }
        }
        Error none;
        // Nothing below a warning is printed here, and the next argument follows even after an
        // error.
        data->NoRows(*sourceArg, *targetArg, &none);
        if (none.GetSeverity() >= E_WARN) rh->ReportError(&none);
    }
    rh->Release(e);
}
