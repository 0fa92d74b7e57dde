/*
 * Runs trigger scripts at three points of an import: while its changes are pending, after they are
 * committed, and for its fixes. Load must come first for the calls that take a type, since it
 * fills the lines that Has reads and the groups that Of picks from; RunFixes builds its own
 * trigger list instead. RunPending stops at the first failure and hands it to the caller, while
 * the other two report a failure and go on.
 */
#include "server/dvcs/dvcstriggers.h"

#include "dmc/dvcs/dmunzip.h"
#include "schema/vocabnumbers.h"
#include "server/frame/rh.h"
#include "server/frame/rhtrigger.h"
#include "server/frame/rhtriggermsgs.h"

void DvcsTriggers::Load(Error *e) {
    RhTrigger all(rh, e);
    if (e->Test()) return;
    for (int i = 0; i < all.Count(); i++) lines.push_back(all.Line(i));
    // Groups are keyed by type and name together. With lines a -//x, a //y, a //z of one type, the
    // //x row holds the place until //y replaces it, //z changes nothing, and the three paths
    // enter one map in that order.
    for (const DmrTrigger &t : lines) {
        Named *n = nullptr;
        for (size_t j = 0; j < named.size() && !n; j++)
            if (namedType[j] == t.TRtrigger && named[j]->first.TRname == t.TRname) n = named[j].get();
        if (!n) {
            // The two vectors are parallel: an entry in one without its partner would give later
            // groups the wrong type.
            named.push_back(std::make_unique<Named>());
            namedType.push_back(t.TRtrigger);
            n = named.back().get();
            n->first = t;
        }
        if (!t.TRmapflag && !n->including) {
            n->first = t;
            n->including = true;
        }
        n->map.Insert(t.TRdfile, t.TRdfile, (MapType)t.TRmapflag);
    }
}

// Looks at the raw lines, so a type with nothing but exclusion lines counts here although Of
// returns no group for it.
bool DvcsTriggers::Has(int type) const {
    for (const DmrTrigger &t : lines)
        if (t.TRtrigger == type) return true;
    return false;
}

std::vector<DvcsTriggers::Named *> DvcsTriggers::Of(int type) {
    std::vector<Named *> out;
    for (size_t j = 0; j < named.size(); j++)
        if (namedType[j] == type && named[j]->including) out.push_back(named[j].get());
    return out;
}

void DvcsTriggers::SetChangeVars(RhTrigger &trig, int slot, int number) {
    const DmpImportedChange *c = engine.Change(slot);
    trig.SetVar("changelist", number);
    trig.SetVar("change", number);
    trig.SetVar("oldchangelist", c->ch.CHchange);
    trig.SetVar("changeroot", c->changeRoot);
    trig.SetVar("pushChangeStatus", FmtChangeStatusShelved(c->ch.CHstatus));
}

void DvcsTriggers::RunPending(int type, Error *e) {
    for (int slot = 0; slot < engine.ChangeCount() && !e->Test(); slot++) {
        const DmpImportedChange *c = engine.Change(slot);
        if (c->reservedChange <= 0) continue;
        for (Named *n : Of(type)) {
            if (!engine.TriggerPathMatches(slot, n->map)) continue;
            // A nonzero result is a failure; whatever was made of the pending change is still
            // removed before the import gives up.
            if (engine.MakePendingChange(slot, e)) {
                Error de;
                engine.RemovePendingChange(slot, &de);
                return;
            }
            RhTrigger trig(rh);
            trig.Add(n->first);
            SetChangeVars(trig, slot, c->reservedChange);
            trig.RunType(type, e);
            // Removal has its own Error, so it runs after a failed trigger too and cannot
            // overwrite that trigger's message.
            Error de;
            engine.RemovePendingChange(slot, &de);
            if (de.Test()) rh->ReportError(&de);
            if (e->Test()) {
                rh->ReportError(e);
                e->Clear();
                e->Set(MsgTrigger::ExecutionFailed);
                return;
            }
        }
    }
}

void DvcsTriggers::RunCommitted(int type) {
    for (int slot = 0; slot < engine.ChangeCount(); slot++) {
        const DmpImportedChange *c = engine.Change(slot);
        if (c->finalChange <= 0) continue;
        for (Named *n : Of(type)) {
            if (!engine.TriggerPathMatches(slot, n->map)) continue;
            RhTrigger trig(rh);
            trig.Add(n->first);
            SetChangeVars(trig, slot, c->finalChange);
            // A fresh Error for each trigger keeps one failure from stopping the next.
            Error te;
            trig.RunType(type, &te);
            if (te.Test()) rh->ReportError(&te);
        }
    }
}

void DvcsTriggers::RunFixes() {
    engine.RewindImportedFixes();
    DmrFix fix;
    while (engine.NextImportedFix(fix)) {
        Error te;
        RhTrigger trig(rh, StrRef("fix"), &te);
        if (!te.Test() && trig.FindType(TRIG_FIX_ADD)) {
            StrBuf jobs;
            jobs << fix.FXjob << " ";
            trig.SetVar("jobs", jobs);
            trig.SetVar("change", fix.FXchange);
            trig.SetVar("changelist", fix.FXchange);
            trig.RunType(TRIG_FIX_ADD, &te);
        }
        if (te.Test()) rh->ReportError(&te);
    }
}
