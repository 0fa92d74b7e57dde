// The review commands: "user-review" (the submitted changes above a review
// counter, and moving it) and "user-reviews" (the users whose Reviews
// paths match a change's, a client's or the arguments' files).
#include <climits>
#include <vector>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/ident/dmprotect.h"
#include "dm/msgdm16.h"
#include "dmc/reports/dmreview.h"
#include "schema/dmrrows.h"
#include "schema/vocabnumbers.h"
#include "schema/vocabserver.h"
#include "server/forms/userchangeformmsg.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serversettings.h"
#include "support/options.h"
#include "support/protolevels.h"

namespace {

// The long forms of the short options.
const RhLong LongForms[] = {
    {"--change", 'c', RhLong::Letter}, {"--counter", 't', RhLong::Letter}, {"--client", 'C', RhLong::Letter}};

}   // namespace

// -c and -t together move the counter to the given change and list nothing. Either one alone, or
// neither, only chooses where the listing starts. That choice also sets the service and access
// level asked for, so it is made before the checks.
void userReview(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs argList(rh);
    if (!argList.Parse(LongForms, "c:t:", Options::NONE, MsgUserReview::Usage, e)) return;
    const StrPtr *start = argList.opts['c'], *counter = argList.opts['t'];
    const bool setting = start && counter;
    if (rh->CheckService(setting ? SVCF_META_RW : SVCF_META_READ, e)) return;
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test() || !rh->dm) return;
    DmFileArgs args(rh->dm, rh->services, rh->caller, setting ? PB_REVIEW : PB_LIST, e);
    if (e->Test()) return;
    Dm *dm = rh->dm;

    int from = 1;
    if (start) {
        DmvParseChange(from, *start, e);
        if (e->Test()) return;
    } else if (counter) {
        // The counter holds the last change already reviewed, so the listing starts one above it:
        // a counter of 41 starts at change 42, whereas "-c 42" starts at 42 itself. With neither
        // option it starts at 1.
        from = dm->GetCounterInt(*counter, 0, e) + 1;
        if (e->Test()) return;
    }
    if (setting) {
        // A review tool moves its own counter; the protected counters stay
        // out of its reach.
        dm->SetCounterInt(*counter, from, 0, 0, e);
        if (e->Test()) return;
        rh->Release(e);
        return;
    }
    // The listing ends at the counter "change".
    DmReviewData data(args, from, INT_MAX, e);
    if (e->Test()) return;
    while (const DmpReview *r = data.Next()) {
        if (rh->IsTerminated()) return;
        // Tagged clients get one message of named fields for each change; the others get the same
        // four values as a formatted line.
        if (rh->TaggedRows(Rh::LevelOf::Protocol)) {
            rh->SetVar("change", r->change.CHchange);
            rh->SetVar("user", r->user.USuser);
            rh->SetVar("email", r->user.USemail);
            rh->SetVar("name", r->user.USfullname);
            rh->Invoke("client-FstatInfo");
            continue;
        }
        Error line;
        line.Set(MsgUserReview::ChangeLine)
            << FmtChangeTitle(r->change.CHchange) << r->user.USuser << r->user.USemail << r->user.USfullname;
        rh->ReportError(&line);
    }
    rh->Release(e);
}

// Settles the client and the change first, then makes one pass for each file argument, or a single
// pass without any. Each pass builds its own DmReviewsData and sends the users it yields.
void userReviews(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs argList(rh);
    if (!argList.Parse(LongForms, "c:C:", Options::NONE | Options::ONE | Options::TWO | Options::THREE | Options::MORE,
                       MsgUserReview::UsageReviews, e))
        return;
    if (!rh->dm) return;
    Dm *dm = rh->dm;
    StrBuf client;
    if (const StrPtr *c = argList.opts['C']) {
        client.Set(*c);
        // Without settings the mask is empty, so bound and commit are both false and the block
        // below, which reads settings again, is not entered.
        SvcMask svc = rh->settings ? rh->settings->Services() : SvcMask();
        bool bound = bool(svc & SvcBoundClients);
        bool commit = bool(svc & ServerSettings::SVC_DISTRIBUTED_MASTER);
        DmrDomain row;
        Error ge;
        // The lookup has its own error, which is not reported: a failure simply counts as not
        // found, and a numeric name can still be tried as a change.
        bool found = dm->GetDomain('c', client, row, 0, &ge);
        if ((bound || commit) && found) {
            const StrPtr &here = rh->settings->ServerId();
            // A client with no server id is refused only where clients are bound; a server that is
            // just the commit server lets it through. A client that has an id must match this
            // server's id in both cases.
            bool elsewhere = row.DOserverid.IsEmpty() ? bound : StrPtr::SCompare(row.DOserverid, here) != 0;
            if (elsewhere) {
                dm->RestrictedError(row.DOname, StrRef("Client"), row.DOserverid, here, e);
                return;
            }
        }
        // A real client wins over a change with the same number: "123" means client 123 if there
        // is one, and otherwise the client that change 123 belongs to.
        if (!found && client.IsNumeric()) {
            // A number that is no client: the client of that change.
            int n = client.Atoi();
            DmrChange ch;
            if (!dm->GetChange(n, ch, 0, e)) return;
            client.Set(ch.CHclient);
        }
    }
    int change = 0;
    if (argList.opts['c']) {
        DmvParseChange(change, *argList.opts['c'], e);
        if (e->Test()) return;
    }
    if (rh->CheckService(SVCF_META_READ, e)) return;
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;
    DmFileArgs args(rh->dm, rh->services, rh->caller, PB_LIST, e);
    if (e->Test()) return;

    // With several arguments the review rows are read once.
    std::vector<DmrReview> reviews;
    // Sharing pays only from the second argument on. With one argument or none the vector stays
    // empty and null is passed instead, so that the empty vector is not taken for the rows.
    if (argList.argc > 1) {
        reviews = DmReviewsData::ReadReviews(args, e);
        if (e->Test()) return;
    }

    // Without arguments there is still one pass. It skips SetArg and passes false for the
    // arguments' part, leaving the change and the client to select the users.
    int passes = argList.argc ? argList.argc : 1;
    for (int i = 0; i < passes; i++) {
        if (argList.argc) {
            Error ae;
            args.SetArg(&argList.argv[i], 0, &ae);
            // A bad argument is reported and skipped, and the remaining ones still get their pass.
            if (rh->ReportIfError(&ae)) continue;
        }
        DmReviewsData data(args, argList.argc > 0, change, client, argList.argc > 1 ? &reviews : nullptr, e);
        if (e->Test()) return;
        // Nothing in this loop remembers users between passes, so it does not itself drop one who
        // was already listed for an earlier argument.
        while (const DmrUser *u = data.Next()) {
            if (rh->IsTerminated()) return;
            if (rh->TaggedRows(Rh::LevelOf::Protocol)) {
                rh->SetVar("user", u->USuser);
                rh->SetVar("email", u->USemail);
                rh->SetVar("name", u->USfullname);
                rh->Invoke("client-FstatInfo");
                continue;
            }
            Error line;
            line.Set(MsgUserReview::UserLine) << u->USuser << u->USemail << u->USfullname;
            rh->ReportError(&line);
        }
    }
    // Reached only when every pass has run to its end; a terminated request or an error in e
    // returns earlier, without the release.
    rh->Release(e);
}
