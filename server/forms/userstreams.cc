// The streams listing ("user-streams").
#include <memory>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/ident/dmprotect.h"
#include "dm/streams/dmstream.h"
#include "dm/streams/dmstreamlist.h"
#include "schema/dmrrows.h"
#include "schema/vocaboptions.h"
#include "schema/vocabserver.h"
#include "server/auth/rhauth.h"
#include "server/forms/msguserstreams.h"
#include "server/forms/rhspecmsgs.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/rhtagged.h"
#include "support/options.h"

namespace {

// The first stream at or above parent that is not virtual, or "none".
void BaseParent(Rh *rh, const StrPtr &parent, StrBuf &out) {
    // Set first, so an empty parent, "none" and a failed lookup all leave "none".
    out.Set("none");
    if (parent.IsEmpty() || parent == "none") return;
    DmrStream base;
    Error quiet;
    if (rh->dm->ResolveVirtualStream(parent, base, &quiet)) out.Set(base.STstream);
}

void FillRecord(Rh *rh, RhTagged &tag, const DmpStreams &row) {
    const DmrStream &s = row.stream;
    const DmrDomain &d = row.domain;
    tag.SetVar("Stream", s.STstream);
    // Set for unloaded rows alone; for the others the field is missing rather than "0".
    if (d.DOtype == 'S') tag.SetVar("IsUnloaded", "1");
    tag.SetVar("Update", StrNum(d.DOupdate));
    tag.SetVar("Access", StrNum(d.DOaccess));
    tag.SetVar("Owner", d.DOowner);
    tag.SetVar("Name", s.STtitle);
    tag.SetVar("Parent", s.STparent);
    tag.SetVar("Type", DmStreams::TypeName(s.STtype));
    tag.SetVar("desc", d.DOdesc);
    StrBuf options, base;
    DmvFmtStreamOptions(options, d.DOoptions);
    tag.SetVar("Options", options);
    tag.SetVar("firmerThanParent", FmtFirmerThanParent(s.STtype));
    tag.SetVar("changeFlowsToParent", FmtStreamToParent(d.DOoptions));
    tag.SetVar("changeFlowsFromParent", FmtStreamFromParent(d.DOoptions));
    BaseParent(rh, s.STparent, base);
    tag.SetVar("baseParent", base);
}

}   // namespace

void userStreams(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs args(rh);
    static const int codes[] = {'F', 'T', 'm', 'U'};
    args.Parse(codes, "F:m#T:U", Options::ANY, MsgUserStreams::UsageStreams, e);
    if (e->Test()) return;
    // 0, also when -m is missing, means no limit in the loop below.
    const int max = args.opts['m'] ? (int)args.opts['m']->Atoi64() : 0;
    const bool unloaded = args.opts['U'] != nullptr;

    if (rh->CheckService(SVCF_META_READ, e)) return;
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;
    DmFileArgs fileArgs(rh->dm, rh->services, rh->caller, PB_LIST, e);
    if (e->Test()) return;

    // Asking for fields with -T turns on tagged output even if the client did not ask for it.
    const bool tagged = args.opts['T'] || rh->taggedOutput;
    RhTagged tag(rh);
    const bool filtered = args.opts['F'] != nullptr;
    if (filtered) {
        tag.SetFilter(*args.opts['F'], e);
        if (e->Test()) return;
    }
    if (const StrPtr *t = args.opts['T']) {
        StrBuf fields(*t);
        if (tag.SetFields(fields)) {
            e->Set(MsgRhSpec::EmptyFields);
            return;
        }
    }

    // Without arguments there is still one pass, with a null arg.
    const int n = args.argc ? args.argc : 1;
    for (int i = 0; i < n; i++) {
        const StrPtr *arg = args.argc ? &args.argv[i] : nullptr;
        fileArgs.SetArg(arg, 0, e);
        if (e->Test()) break;
        DmStreamsData list(fileArgs, unloaded, e);
        if (e->Test()) break;
        // Counted per argument: -m 5 with two arguments can write ten rows.
        int written = 0;
        while (!rh->IsTerminated() && (!max || written < max)) {
            const DmpStreams *row = list.Next();
            if (!row) break;
            // The untagged filter also needs the record, since Matches() tests the fields set in
            // tag.
            if (tagged || filtered) FillRecord(rh, tag, *row);
            if (tagged) {
                // Emit may hold a row back, so the rows are counted by difference: 3 before and 3
                // after adds nothing towards the limit.
                const int before = tag.RowsEmitted();
                tag.Emit("client-FstatInfo");
                written += tag.RowsEmitted() - before;
                continue;
            }
            if (filtered && !tag.Matches()) {
                tag.Discard();
                continue;
            }
            // A row that passed the filter is printed as a message, so the record filled for the
            // test is dropped before the next row fills its own.
            if (filtered) tag.Discard();
            Error line;
            DmStreamsData::Message(*row, &line);
            rh->ReportError(&line);
            written++;
        }
        // A terminated command returns without the empty report, the field check and the release.
        if (rh->IsTerminated()) return;
        Error empty;
        list.ReportEmpty(arg ? *arg : StrRef(""), &empty);
        // ReportEmpty leaves E_EMPTY when there is nothing to say.
        if (empty.GetSeverity() != E_EMPTY) rh->ReportError(&empty);
    }
    // An error that broke out of the loop skips the field check, which would otherwise write to
    // the same e; Release still runs.
    if (!e->Test()) tag.CheckFields(e);
    rh->Release(e);
}
