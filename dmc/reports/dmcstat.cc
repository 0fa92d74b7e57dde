/*
 * Compares the client's have list with the newest revisions in the argument and notes the outcome
 * against change numbers. The constructor does the reading: first the have list, in a lock set of
 * its own, then the revisions in a second one, looking up each mapped file in the first result. It
 * leaves the pairs sorted, which Next relies on to fold neighbours. NoRows looks at those pairs
 * and at the reason kept from the revision pipe, so it belongs after the constructor.
 */
#include "dmc/reports/dmcstat.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "db/env.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/pipes/dmpipeclient.h"
#include "dm/pipes/dmpiperev.h"
#include "dm/pipes/msgdmpipe.h"
#include "map/viewmap.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"

namespace {

const StrRef kClientEntity("clientEntity");

}   // namespace

DmCstatData::DmCstatData(DmFileArgs &args, EntityLocks *locks, Error *e) {
    Dm *dm = args.GetDm();
    // The have list as one set, under the client's entity lock.
    std::map<std::string, DmrHave> haves;
    const StrPtr *client = args.Caller() ? &args.Caller()->ClientName() : nullptr;
    const bool entity = locks && client && client->Length();
    if (entity) {
        locks->Lock(kClientEntity, *client, 0, e);
        if (e->Test()) return;
    }
    {
        DbLockSet ls(dm->Env(), args.Caller());
        std::unique_ptr<DbPipe> have(DmOpenHavePipe(ls, args, 0, 1));
        if (ls.Lock(e)) {
            DmrHave h;
            while (have->Fetch(&h, e)) {
                haves[h.HAcfile.Text()] = h;
                h = DmrHave();
            }
        }
    }
    // The lock is given up even when the read failed. The unlock reports into an Error of its own,
    // so it cannot overwrite the read's error, which is tested next.
    if (entity) {
        Error ue;
        locks->Unlock(kClientEntity, *client, 0, &ue);
    }
    if (e->Test()) return;

    DbLockSet ls(dm->Env(), args.Caller());
    const int flags = dm->Env()->Peeking() > 2 ? DMA_PEEK : 0;
    ViewMap *map = args.LimitMap();
    std::unique_ptr<DbPipe> heads(DmOpenAccessPipe(ls, args, args, map, flags, DMK_HEAD));
    DbTable *rev = ls.GetDb(TBL_REV, DbLockSet::ReadMode(flags));
    if (!ls.Lock(e)) return;
    DmrRev r;
    // The first mapping of each client file wins.
    std::map<std::string, bool> seen;
    while (heads->Fetch(&r, e)) {
        StrBuf cfile;
        // Without a map no revision counts. Looking a file up in seen adds it as false, so a first
        // mapping passes here and is marked below.
        if (!map || !map->Translate(LHS, r.REdfile, cfile) || seen[cfile.Text()]) {
            r = DmrRev();
            continue;
        }
        seen[cfile.Text()] = true;
        auto it = haves.find(cfile.Text());
        const bool has = it != haves.end();
        const DmAction a = r.REaction;
        bool current;
        if (has) {
            current = it->second.HArev == r.RErev;
        } else if (a == 2 || a == 7 || a == 6) {
            results.push_back({r.REchange, DmpCstatResult::HAVE});
            r = DmrRev();
            continue;
        } else {
            current = a == 9;
        }
        results.push_back({r.REchange, current ? DmpCstatResult::HAVE : DmpCstatResult::NEED});
        // With #3 in the have list and #5 the newest, the change of #5 gets NEED above and the
        // change of #3 gets HAVE here.
        if (!current && has && it->second.HArev > 0) {
            DmrRev had;
            had.REdfile.Set(it->second.HAdfile);
            had.RErev = it->second.HArev;
            if (rev->Get(&had, e) > 0) results.push_back({had.REchange, DmpCstatResult::HAVE});
            if (e->Test()) return;
        }
        r = DmrRev();
    }
    if (e->Test()) return;
    reason = heads->Reason(0);
    std::sort(results.begin(), results.end(), [](const DmpCstatResult &x, const DmpCstatResult &y) {
        return x.change != y.change ? x.change < y.change : x.state < y.state;
    });
}

// Pairs (12, HAVE), (12, NEED), (15, NEED) come out as 12 PARTIAL, then 15 NEED. The row returned
// is the one member folded, overwritten by the next call.
const DmpCstatResult *DmCstatData::Next() {
    if (next >= results.size()) return nullptr;
    const int change = results[next].change;
    int have = 0, need = 0;
    for (; next < results.size() && results[next].change == change; next++)
        (results[next].state == DmpCstatResult::HAVE ? have : need)++;
    folded.change = change;
    folded.state = !need ? DmpCstatResult::HAVE : !have ? DmpCstatResult::NEED : DmpCstatResult::PARTIAL;
    return &folded;
}

void DmCstatData::NoRows(const StrPtr &arg, Error *e) {
    if (!results.empty()) return;
    e->Set(reason ? *reason : MsgDmPipe::NoSuchFile) << arg;
}
