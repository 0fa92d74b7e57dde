// The domain listings.
#include "dmc/reports/dmdomains.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmdomain.h"
#include "dm/dmfileargs.h"
#include "dm/pipes/dmpiperev.h"
#include "dmc/reports/dmnamematch.h"
#include "schema/dbpipe.h"
#include "schema/schemas.h"
#include "schema/vocaboptions.h"
#include "support/tunables.h"

namespace {

constexpr int kGraphClient = 0x80000;

bool HasWildcard(const StrPtr &p) { return strchr(p.Text(), '*') || strstr(p.Text(), "...") || strstr(p.Text(), "%%"); }

bool Selected(const DmDomainsQuery &q, const DmrDomain &d) {
    if (d.DOtype != (uint8_t)q.type) return false;
    if (d.DOtype == 'c' && d.DOstream.Length() && !q.streamsEnabled) return false;
    if (q.owner && d.DOowner.SCompare(*q.owner)) return false;
    if (q.pattern && !DmNameMatches(q.pattern->Text(), d.DOname.Text(), q.fold)) return false;
    if (q.stream && d.DOstream.SCompare(*q.stream)) return false;
    if (q.serverId && d.DOserverid.SCompare(*q.serverId) && !(q.serverIdOrBlank && d.DOserverid.IsEmpty()))
        return false;
    if (d.DOtype == 'c') {
        if (!q.graphEnabled && (d.DOoptions & kGraphClient)) return false;
        if (q.hasClientType && (d.DOoptions & CLIENT_TYPE_MASK) != q.clientType) return false;
    }
    return true;
}

struct FileRev {
    StrBuf file;
    int rev;
};

bool Before(const FileRev &a, const StrPtr &file, int rev) {
    int c = StrPtr::SCompare(a.file, file);
    return c < 0 || (c == 0 && a.rev < rev);
}

// Whether the label holds one of the revisions (sorted by file, then
// revision): the label's rows and the revisions are walked together, each
// side skipping to where the other stands.
bool HoldsOne(DbTable *labels, const StrPtr &name, const std::vector<FileRev> &revs, Error *e) {
    size_t i = 0;
    DbCursor c(labels);
    while (i < revs.size()) {
        DmrLabel key;
        key.LAname.Set(name);
        key.LAfile.Set(revs[i].file);
        c.Position(&key);
        DmrLabel l;
        if (!c.Next(&l, e) || StrPtr::SCompare(l.LAname, name)) return false;
        auto at = std::lower_bound(revs.begin() + (long)i, revs.end(), l,
                                   [](const FileRev &r, const DmrLabel &x) { return Before(r, x.LAfile, x.LArev); });
        if (at != revs.end() && !StrPtr::SCompare(at->file, l.LAfile) && at->rev == l.LArev) return true;
        // On to the first revision of a later file than the label's row.
        while (at != revs.end() && !StrPtr::SCompare(at->file, l.LAfile)) ++at;
        i = (size_t)(at - revs.begin());
    }
    return false;
}

// The revisions of the current argument, by file and revision.
bool ArgRevisions(DmFileArgs &args, std::vector<FileRev> &out, Error *e) {
    DbLockSet ls(args.GetDm()->Env(), args.Caller());
    std::unique_ptr<DbPipe> revs(DmOpenAccessPipe(ls, args, args, args.ArgLimit(), 0, DMK_ALL));
    if (!ls.Lock(e)) return false;
    DmrRev r;
    while (revs->Fetch(&r, e)) {
        out.push_back({r.REdfile, r.RErev});
        r = DmrRev();
    }
    if (e->Test()) return false;
    std::sort(out.begin(), out.end(), [](const FileRev &a, const FileRev &b) { return Before(a, b.file, b.rev); });
    return true;
}

}   // namespace

DmDomainsData::DmDomainsData(DmFileArgs &args, const DmDomainsQuery &given, Error *e) {
    DmDomainsQuery q = given;
    // The own server id also takes the rows bound to none.
    if (q.serverId && q.ownServerId && !q.serverId->SCompare(*q.ownServerId)) q.serverIdOrBlank = true;

    std::vector<FileRev> revs;
    if (q.hasFiles && !ArgRevisions(args, revs, e)) return;
    if (q.hasFiles && revs.empty()) return;

    Dm *dm = args.GetDm();
    DbLockSet ls(dm->Env(), args.Caller());
    DbTable *domains = ls.GetDb(TBL_DOMAIN, DbLockSet::READ);
    DbTable *labels = q.hasFiles ? ls.GetDb(TBL_LABEL, DbLockSet::READ) : nullptr;
    const bool exact = !q.hasFiles && q.pattern && !q.fold && !HasWildcard(*q.pattern);
    const bool byOwner = !exact && q.owner && Tunables::Get(TN_INDEX_DOMAIN_OWNER);
    DbTable *index = byOwner ? ls.GetDb(TBL_IXTEXT, DbLockSet::READ) : nullptr;
    if (!ls.Lock(e)) return;

    auto consider = [&](const DmrDomain &d) {
        if (!Selected(q, d)) return true;
        if (labels && !HoldsOne(labels, d.DOname, revs, e)) return !e->Test();
        rows.push_back(d);
        return !(q.max > 0 && (int)rows.size() >= q.max);
    };

    if (exact) {
        DmrDomain d;
        d.DOname.Set(*q.pattern);
        if (domains->Get(&d, e) == 1) consider(d);
        return;
    }
    if (byOwner) {
        // The owner's domains by name from the word index, then each row.
        std::vector<StrBuf> names;
        DmrIxText pos;
        pos.ITword.Set(*q.owner);
        pos.ITattr = DmDomains::OwnerAttr;
        DbCursor c(index);
        c.Position(&pos);
        DmrIxText x;
        while (c.Next(&x, e) && !x.ITword.SCompare(*q.owner) && x.ITattr == DmDomains::OwnerAttr) {
            names.emplace_back(x.ITvalue);
            x = DmrIxText();
        }
        for (const StrBuf &n : names) {
            if (e->Test()) return;
            DmrDomain d;
            d.DOname.Set(n);
            if (domains->Get(&d, e) == 1 && !consider(d)) return;
        }
        return;
    }
    // With file arguments each label reads db.label; the locks are given
    // back and taken again every "dm.batch.domains" labels so that writers
    // get in. Rows read after that may show their changes.
    const int batch = labels ? (int)Tunables::Get(TN_DM_BATCH_DOMAINS) : 0;
    int sinceRenewal = 0;
    bool renewed = false;
    StrBuf last;
    auto c = std::make_unique<DbCursor>(domains);
    DmrDomain d;
    while (c->Next(&d, e)) {
        // After a renewal the scan starts again at the last row read.
        const bool again = renewed && !d.DOname.SCompare(last);
        renewed = false;
        if (!again && !consider(d)) return;
        if (!again && batch > 0 && d.DOtype == 'l' && ++sinceRenewal >= batch) {
            sinceRenewal = 0;
            last.Set(d.DOname);
            ls.UnlockAll();
            if (!ls.Lock(e)) return;
            c = std::make_unique<DbCursor>(domains);
            d = DmrDomain();
            d.DOname.Set(last);
            c->Position(&d);
            renewed = true;
        }
        d = DmrDomain();
    }
}
