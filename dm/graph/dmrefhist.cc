/*
 * Reads reference history rows through a cursor under a peek lock, keeps those that pass the
 * filters in an array, and formats single rows as a message or as tagged fields. The constructor
 * does all the work, so the list is a snapshot that needs no lock while it is stepped through.
 * Filters are parsed before the table is opened, and a bad one costs no lock.
 */
#include "dm/graph/dmrefhist.h"

#include <cstring>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/graph/msggraphdata.h"
#include "schema/graphvocab.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "support/digest.h"
#include "support/strdict.h"

DmReferenceHistoryList::DmReferenceHistoryList(Dm *dm, const StrPtr *repo, const StrPtr *name, const StrPtr *user,
                                               const StrPtr *type, const StrPtr *action, const StrPtr *from,
                                               const StrPtr *to, Error *e)
    : rows(*GetSchemas().referenceHistory) {
    int typeCode = 0, actionCode = 0, low = 0, high = 0;
    if (type) DmvParseRefType(typeCode, *type, e);
    if (action && !e->Test()) DmvParseRefAction(actionCode, *action, e);
    StrBuf who;
    if (user && !e->Test()) {
        who.Set(*user);
        DmvValidateName(who, 0x4D, e);
    }
    if (from && !e->Test()) DmvParseDate(low, *from, e);
    if (to && !e->Test()) DmvParseDate(high, *to, e);
    if (e->Test()) return;

    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(TBL_REFHIST, DbLockSet::PEEK);
    if (!ls.Lock(e)) return;
    DbCursor c(t);
    DmrReferenceHistory pos;
    // With a repository given, the scan starts at the lowest key holding its name, which is just
    // ahead of its first row.
    t->Key()->SetLowest(&pos);
    if (repo) pos.RHrepo.Set(*repo);
    c.Position(repo ? &pos : nullptr);
    DmrReferenceHistory r;
    while (c.Next(&r, e)) {
        // Rows come ordered by repository, so the first one with another name ends the scan.
        if (repo && StrPtr::SCompare(r.RHrepo, *repo)) break;
        // Bounds compare as signed differences; 0 is no bound.
        const bool keep = (!type || r.RHtype == typeCode) && (!action || r.RHaction == actionCode) &&
                          (!name || r.RHname == *name) && (!user || r.RHuser == who) &&
                          (!low || (int32_t)((uint32_t)r.RHdate - (uint32_t)low) >= 0) &&
                          (!high || (int32_t)((uint32_t)r.RHdate - (uint32_t)high) <= 0);
        // With a lower bound of 100, a row dated 100 differs by 0 and passes, while one dated 99
        // differs by -1 and is left out.
        if (keep) rows.Put(&r, e);
        // Starts the next read from an empty record, with nothing carried over from this row.
        r = DmrReferenceHistory();
    }
    // A failure partway through leaves an empty list, not a partial one.
    if (e->Test()) rows.Clear();
}

void ReferenceHistoryMessage(const DmrReferenceHistory &row, Error *e) {
    StrBuf hex;
    Sha1::FmtHex(row.RHref, hex);
    e->Set(MsgGraphData::RefHistLine) << StripGitSuffix(row.RHrepo) << hex << DmvFmtRefType(row.RHtype) << row.RHname
                                      << DmvFmtRefAction(row.RHaction) << row.RHuser << DmvFmtDate(row.RHdate);
}

void ReferenceHistoryTag(StrDict *out, const DmrReferenceHistory &row) {
    StrBuf hex;
    Sha1::FmtHex(row.RHref, hex);
    out->SetVar("repo", row.RHrepo);
    out->SetVar("repoName", StripGitSuffix(row.RHrepo));
    out->SetVar("sha", hex);
    out->SetVar("type", DmvFmtRefType(row.RHtype));
    out->SetVar("name", row.RHname);
    out->SetVar("action", DmvFmtRefAction(row.RHaction));
    out->SetVar("user", row.RHuser);
    // The tagged form gives the date as a number, whereas the message formats it as text.
    out->SetVar("date", (int64_t)row.RHdate);
}
