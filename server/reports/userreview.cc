// The review commands: "user-review" (the submitted changes above a review
// counter, and moving it) and "user-reviews" (the users whose Reviews
// paths match a change's, a client's or the arguments' files).
#include <algorithm>
#include <memory>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmscan.h"
#include "dm/dmworkrows.h"
#include "dm/ident/dmprotect.h"
#include "dm/msgdm16.h"
#include "map/viewmap.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabnumbers.h"
#include "server/forms/userchangeformmsg.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serversettings.h"
#include "support/options.h"

namespace {

bool Tagged(Rh *rh) { return rh->taggedOutput && rh->apiLevel > 57; }

// The long forms of the short options.
const RhLongForm LongForms[] = {{"--change", "-c", false}, {"--counter", "-t", false}, {"--client", "-C", false}};

// The user's row; one without a row shows its name for email and name.
void UserOf(Dm *dm, const StrPtr &name, DmrUser &u) {
    Error ue;
    if (dm->GetUser(name, u, &ue) && !ue.Test()) return;
    u = DmrUser();
    u.USuser.Set(name);
    u.USemail.Set(name);
    u.USfullname.Set(name);
}

// Each user's Reviews lines as a map.
struct Reviewer {
    StrBuf user;
    ViewMap map;
};

void Reviewers(Dm *dm, std::vector<Reviewer> &out, Error *e) {
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(TBL_REVIEW, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    DbCursor c(t);
    c.Position(nullptr);
    DmrReview r;
    while (c.Next(&r, e)) {
        if (out.empty() || StrPtr::SCompare(out.back().user, r.RVuser)) {
            out.emplace_back();
            out.back().user.Set(r.RVuser);
        }
        out.back().map.Insert(r.RVdfile, r.RVdfile, r.RVmapflag == 1 ? MapExclude : MapInclude);
        r = DmrReview();
    }
}

}   // namespace

void userReview(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs argList(rh);
    argList.LongToShort(LongForms);
    argList.Parse("c:t:", Options::NONE, MsgUserReview::Usage, e);
    if (e->Test()) return;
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
    int top = dm->GetCounterInt(StrRef("change"), 0, e);
    if (e->Test()) return;

    struct Row {
        DmrChange change;
        DmrUser user;
    };
    std::vector<Row> rows;
    for (int n = from; n <= top && n > 0; n++) {
        DmrChange ch;
        Error ge;
        if (!dm->GetChange(n, ch, 1, &ge) || !(ch.CHstatus & 0x01)) continue;
        Row r;
        r.change = ch;
        UserOf(dm, ch.CHuser, r.user);
        rows.push_back(r);
    }
    for (const Row &r : rows) {
        if (rh->IsTerminated()) return;
        if (Tagged(rh)) {
            rh->SetVar("change", r.change.CHchange);
            rh->SetVar("user", r.user.USuser);
            rh->SetVar("email", r.user.USemail);
            rh->SetVar("name", r.user.USfullname);
            rh->Invoke("client-FstatInfo");
            continue;
        }
        Error line;
        line.Set(MsgUserReview::ChangeLine)
            << FmtChangeTitle(r.change.CHchange) << r.user.USuser << r.user.USemail << r.user.USfullname;
        rh->ReportError(&line);
    }
    rh->Release(e);
}

void userReviews(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs argList(rh);
    argList.LongToShort(LongForms);
    argList.Parse("c:C:", Options::NONE | Options::ONE | Options::TWO | Options::THREE | Options::MORE,
                  MsgUserReview::UsageReviews, e);
    if (e->Test()) return;
    if (!rh->dm) return;
    Dm *dm = rh->dm;
    StrBuf client;
    if (const StrPtr *c = argList.opts['C']) {
        client.Set(*c);
        uint64_t svc = rh->settings ? rh->settings->Services() : 0;
        bool bound = (svc & 0x8) != 0;   // "bound-clients"
        bool commit = (svc & ServerSettings::SVC_DISTRIBUTED_MASTER) != 0;
        DmrDomain row;
        Error ge;
        bool found = dm->GetDomain('c', client, row, 0, &ge);
        if ((bound || commit) && found) {
            const StrPtr &here = rh->settings->ServerId();
            bool elsewhere = row.DOserverid.IsEmpty() ? bound : StrPtr::SCompare(row.DOserverid, here) != 0;
            if (elsewhere) {
                dm->RestrictedError(row.DOname, StrRef("Client"), row.DOserverid, here, e);
                return;
            }
        }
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

    // The review rows are read once for every argument.
    std::vector<Reviewer> reviewers;
    Reviewers(dm, reviewers, e);
    if (e->Test()) return;

    // The files to match: a client's opened files, a change's revisions.
    std::vector<StrBuf> files;
    if (!client.IsEmpty() || change) {
        DbLockSet ls(dm->Env());
        DbTable *wt = client.IsEmpty() ? nullptr : ls.GetDb(TBL_WORKING, DbLockSet::READ);
        DbTable *cx = client.IsEmpty() ? ls.GetDb(TBL_REVCX, DbLockSet::READ) : nullptr;
        if (!ls.Lock(e)) return;
        if (wt) {
            StrBuf prefix;
            prefix << "//" << client << "/";
            DmScanPrefix(
                wt, &DmrWorking::WOcfile, prefix,
                [&](DmrWorking &w) {
                    if (!change || w.WOchange == change) files.emplace_back(w.WOdfile);
                    return true;
                },
                e);
        } else {
            DmrRevCx pos;
            pos.RXchange = change;
            DbCursor c(cx);
            c.Position(&pos);
            DmrRevCx x;
            while (c.Next(&x, e) && x.RXchange == change) {
                files.emplace_back(x.RXdfile);
                x = DmrRevCx();
            }
        }
        if (e->Test()) return;
        std::sort(files.begin(), files.end(),
                  [](const StrBuf &a, const StrBuf &b) { return StrPtr::SCompare(a, b) < 0; });
    }

    int passes = argList.argc ? argList.argc : 1;
    for (int i = 0; i < passes; i++) {
        ViewMap *argMap = nullptr;
        if (argList.argc) {
            Error ae;
            args.SetArg(&argList.argv[i], 0, &ae);
            if (ae.Test()) {
                rh->ReportError(&ae);
                continue;
            }
            argMap = args.LimitLHS();
        }
        std::vector<const Reviewer *> matched;
        for (Reviewer &r : reviewers) {
            bool hit = false;
            if (!client.IsEmpty() || change) {
                for (const StrBuf &f : files)
                    if (r.map.Check(LHS, f) && (!argMap || argMap->Check(LHS, f))) {
                        hit = true;
                        break;
                    }
            } else if (argMap) {
                hit = ViewMap::Overlaps(r.map, LHS, *argMap, LHS);
            }
            if (hit) matched.push_back(&r);
        }
        for (const Reviewer *r : matched) {
            if (rh->IsTerminated()) return;
            DmrUser u;
            UserOf(dm, r->user, u);
            if (Tagged(rh)) {
                rh->SetVar("user", u.USuser);
                rh->SetVar("email", u.USemail);
                rh->SetVar("name", u.USfullname);
                rh->Invoke("client-FstatInfo");
                continue;
            }
            Error line;
            line.Set(MsgUserReview::UserLine) << u.USuser << u.USemail << u.USfullname;
            rh->ReportError(&line);
        }
    }
    rh->Release(e);
}
