#include "server/replica/shelffetcher.h"

#include <cstring>
#include <memory>
#include <vector>

#include "db/dbarray.h"
#include "db/env.h"
#include "db/journal.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmrevspec.h"
#include "dm/dmservices.h"
#include "dmc/reports/dmfiles.h"
#include "lbr/lbr.h"
#include "schema/schemas.h"
#include "schema/vocabfiletype.h"
#include "server/frame/rh.h"
#include "server/replica/rhforward.h"
#include "server/frame/serversettings.h"
#include "support/debug.h"
#include "support/strdict.h"
#include "support/tunables.h"

void ShelfFetcher::Fetch(const StrPtr &change, const StrPtr &client, int time, Error *e) {
    remote = true;
    StrBufDict extra;
    extra.SetVar("change", change);
    extra.SetVar("confirm", "rpl-ShelfXfer");
    if (time) extra.SetVar("time", "");
    if (Tunables::Get(DT_RPL) > 3) DebugPrintf("Fetch shelf %s from server\n", change.Text());
    int failed = 0;
    rh->ForwardRequest(nullptr, "rmt-SendShelf", &client, 1, &failed, 1, e, &extra);
    StrBuf text;
    if (rh->masterConnection) rh->masterConnection->TakeShelfData(text);
    if (e->Test() || failed) return;
    int before = 0;
    {
        DbLockSet ls(rh->dm->Env());
        if (DbArray *revs = ls.Capture(TBL_REVSH)) before = revs->Count();
    }
    ReplayShelf(rh->dm, text, 1, e);
    // A shared archive store has the commit server's copies already.
    if (!e->Test() && rh->settings->GetLbrReplicationMode() != 3) PurgeStaleCopies(before);
}

void ShelfFetcher::PurgeStaleCopies(int from) {
    if (!rh->services) return;
    DbLockSet ls(rh->dm->Env());
    DbArray *revs = ls.Capture(TBL_REVSH);
    for (int i = from; revs && i < revs->Count(); i++) {
        const DmrRev &r = *static_cast<const DmrRev *>(revs->Get(i));
        // Without content, without a digest to compare, or with keywords
        // expanded differently here, there is nothing to judge.
        static const unsigned char none[16] = {};
        if (DmFilesData::DeletedLike(r.REaction) || !memcmp(r.REdigest, none, sizeof none) || (r.REtype & 0x30))
            continue;
        Error le;
        std::unique_ptr<Lbr> lbr(rh->services->MakeLbr(r.REafile, r.REarev, r.REatype & DmvFileType::StorageMask, &le));
        unsigned char have[16];
        if (!lbr || le.Test() || !Lbr::Digest(lbr.get(), nullptr, have, nullptr, &le) || le.Test()) continue;
        if (!memcmp(have, r.REdigest, sizeof have)) continue;
        if (Tunables::Get(DT_RPL) > 3) DebugPrintf("Purge stale file %s %s\n", r.REafile.Text(), r.REarev.Text());
        // The next read fetches the commit server's content.
        lbr->Delete(&le);
    }
}

void ShelfFetcher::ReplayShelf(Dm *dm, const StrPtr &text, int capture, Error *e) {
    if (capture) {
        const DbSchemas &s = GetSchemas();
        const struct {
            int table;
            const DbRecord *layout;
        } shelf[] = {
            {TBL_CHANGE, s.change},    {TBL_CHANGEX, s.change}, {TBL_DESC, s.desc},  {TBL_WORKINGX, s.working},
            {TBL_RESOLVEX, s.resolve}, {TBL_REVSH, s.rev},      {TBL_FIXREV, s.fix}, {TBL_FIX, s.fix},
        };
        DbLockSet ls(dm->Env());
        for (const auto &t : shelf)
            if (!ls.Capture(t.table)) ls.SetCapture(t.table, new DbArray(*t.layout));
    }
    DbJournalStrPtr in(text);
    dm->Env()->Replay(&in, DbEnv::RF_FORCE | DbEnv::RF_TRANSACTIONS, 0, nullptr, nullptr, nullptr, nullptr, e);
}

namespace {

const int FetchedTables[] = {TBL_CHANGE,   TBL_CHANGEX, TBL_DESC,   TBL_WORKINGX,
                             TBL_RESOLVEX, TBL_REVSH,   TBL_FIXREV, TBL_FIX};

}   // namespace

void Rh::DropFetchedShelf() {
    DbLockSet ls(dm->Env());
    for (int t : FetchedTables) ls.FreeCapture(t);
}

void Rh::DropCapturedShelf() {
    {
        DbLockSet ls(dm->Env());
        if (!ls.Capture(TBL_REVSH)) return;
        ls.FreeCaptures();
    }
    CloseMasterConnections();
}

void Rh::CaptureShelves(DmFileArgs &first, DmFileArgs *second, Error *e) {
    DropCapturedShelf();
    DmFileArgs *sets[2] = {&first, second};
    const bool edge = settings->HasService(ServerSettings::SVC_LOCAL_OPENS);
    const bool fetch = edge && (first.Limits().HasShelve() > 1 || (second && second->Limits().HasShelve() > 1));
    StrRef client(caller ? StrRef(caller->client.DOname) : StrRef(""));
    std::vector<int> local;
    for (DmFileArgs *a : sets) {
        if (!a) continue;
        DmLimitRev &limits = a->Limits();
        for (int i = 0; i < limits.Count() && !e->Test(); i++) {
            const DmRevLimit *l = limits.Get(i);
            if (l->kind == DmRevLimit::Promoted && fetch) {
                ShelfFetcher f(this);
                f.Fetch(StrNum(l->revKey.REchange), client, 1, e);
            } else if (l->kind == DmRevLimit::Shelved) {
                local.push_back(l->revKey.REchange);
            }
        }
    }
    if (fetch) {
        // The report pipes look captured rows up by these keys.
        DbLockSet ls(dm->Env());
        const struct {
            int table;
            const char *order;
        } sorted[] = {{TBL_REVSH, "REdfile,RErev,REtype,REaction,REchange"},
                      {TBL_WORKINGX, "WOcfile"},
                      {TBL_RESOLVEX, "RStfile,RSffile,RSsfrev"}};
        for (const auto &t : sorted)
            if (DbArray *rows = ls.Capture(t.table)) {
                DbRecord order;
                order.SetOrder(*rows, t.order);
                rows->Sort(order);
            }
        for (int t : {TBL_CHANGE, TBL_CHANGEX, TBL_DESC}) ls.FreeCapture(t);
    }
    for (int change : local) {
        if (e->Test()) return;
        if (!edge) dm->TouchShelvedChange(change, e);
        else if (dm->ShelfAccessDue(change, e) > 0 && !e->Test()) TouchRemoteShelf(change, e);
    }
}

void Rh::FetchPromotedShelf(int change, int touch, Error *e) {
    if (!settings->HasService(ServerSettings::SVC_LOCAL_OPENS)) return;
    DropFetchedShelf();
    if (dm->ShelfState(change, 0, &settings->ServerId(), e) <= 2 || e->Test()) return;
    ShelfFetcher f(this);
    f.Fetch(StrNum(change), caller ? StrRef(caller->client.DOname) : StrRef(""), touch, e);
    // The change itself is read from this server's own rows.
    DbLockSet ls(dm->Env());
    for (int t : {TBL_CHANGE, TBL_CHANGEX, TBL_DESC}) ls.FreeCapture(t);
}

bool Rh::FetchShelfIfMissing(int change, int touch, Error *e) {
    if (dm->HasShelvedFiles(change, e) || e->Test()) return false;
    ShelfFetcher f(this);
    f.Fetch(StrNum(change), caller ? StrRef(caller->client.DOname) : StrRef(""), touch, e);
    if (!e->Test()) dm->PutCapturedShelf(e);
    DropFetchedShelf();
    CloseMasterConnections();
    return true;
}

void Rh::TouchRemoteShelf(int change, Error *e) {
    StrBufDict extra;
    extra.SetVar("change", StrNum(change));
    StrRef client(caller ? StrRef(caller->client.DOname) : StrRef(""));
    ForwardRequest(nullptr, "rmt-TouchShelf", &client, 1, nullptr, 1, e, &extra);
}
