/*
 * Reads and replaces the trigger table, reports which authentication triggers it defines, and
 * finds the depot file that a trigger names. The table functions each take a lock set on
 * db.trigger alone, and AuthTriggerKinds works on the rows that ListTriggers returns.
 * CheckTriggerDepotFile instead runs the file arguments through an access pipe.
 */
#include <memory>

#include "db/env.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmfileargs.h"
#include "dm/ident/dmidentrows.h"
#include "dm/ident/msgdmident.h"
#include "dm/pipes/dmpiperev.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"

void Dm::ListTriggers(DbArray &rows, Error *e) {
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_TRIGGER, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    DmScanAll<DmrTrigger>(
        t, rows, [](const DmrTrigger &) { return true; }, e);
}

bool Dm::PutTriggerTable(DbArray &rows, Error *e) {
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_TRIGGER, DbLockSet::WRITE);
    if (!ls.Lock(e)) return false;
    auto differs = [](const DmrTrigger &s, const DmrTrigger &g) { return DmrTrigger::Differs(s, g) != 0; };
    return DmReplaceNumbered(
        t, rows, DmrTrigger(), &DmrTrigger::TRseq, 0, [](DmrTrigger &) {}, false, differs, differs, e);
}

int Dm::AuthTriggerKinds(Error *e) {
    // Trigger types auth-check, auth-check-sso, service-check,
    // auth-pre-2fa, auth-init-2fa and auth-check-2fa.
    static const struct { int type, bit; } kinds[] = {{8, 1}, {9, 2}, {17, 4}, {34, 8}, {35, 16}, {36, 32}};
    DbArray rows(*GetSchemas().trigger);
    ListTriggers(rows, e);
    // Several rows of one type set the same bit, so only the kinds present matter: types 8 and 17
    // give 1 | 4 = 5.
    int bits = 0;
    for (int i = 0; i < rows.Count(); i++) {
        const DmrTrigger &r = *(const DmrTrigger *)rows.Get(i);
        if (r.TRdfile != "auth" || r.TRmapflag != 0) continue;
        for (const auto &k : kinds)
            if (r.TRtrigger == k.type) bits |= k.bit;
    }
    return bits;
}

int Dm::CheckTriggerDepotFile(DmrRev &out, DmFileArgs &args, const StrPtr &trigger, Error *e) {
    ViewMap *map = args.LimitLHS();
    // Local depots only, no protections, no revisions kept apart.
    int planFlags = DMA_NO_REMOTE | DMA_NO_REMOTE_SPEC | DMA_NO_PROTECT | DMA_NO_REVTX;
    if (Env()->Peeking() >= 2) planFlags |= DMA_PEEK;
    bool found;
    {
        DbLockSet ls(Env());
        // p is declared after ls, so the pipe is destroyed while its lock set still exists.
        std::unique_ptr<DbPipe> p(DmOpenAccessPipe(ls, args, args, map, planFlags, DMK_LIVEHEAD));
        if (!ls.Lock(e)) return 0;
        found = p->Fetch(&out, e) != 0;
        if (e->Test()) return 0;
    }
    const DmAction a = out.REaction;
    // A file that was not found and one whose action is in this list both fall through to the
    // error below.
    if (found && a != 2 && a != 6 && a != 9 && a != 10) return 1;

    // Rebuilds a name for the message from the first map line that is not an exclusion and the
    // first limit given as a revision number, as in //depot/check.sh#3.
    StrBuf file;
    for (int i = 0; map && i < map->Count(); ++i) {
        ViewMapEntry *line = map->GetEntry(i);
        if (line->Type() == MapExclude) continue;
        file.Set(line->Half(LHS).Text());
        break;
    }
    DmLimitRev &limits = args.Limits();
    for (int i = 0; i < limits.Count(); ++i) {
        if (limits.Get(i)->kind != DmRevLimit::Revision) continue;
        file << "#" << limits.Get(i)->revKey.RErev;
        break;
    }
    e->Set(MsgDmIdent::TriggerDepotFile) << file << trigger;
    return 0;
}
