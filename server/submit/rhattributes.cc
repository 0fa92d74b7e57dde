// The attribute command's work: the name and value pairs, then each file
// argument's targets with the pairs written into their trait sets.
#include <memory>
#include <string>
#include <vector>

#include "db/dbarray.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/ident/dmprotect.h"
#include "dmc/archive/dmtraittargets.h"
#include "dmc/archive/msgdmattribute.h"
#include "schema/dmrrows.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "server/files/msgusermove.h"
#include "server/frame/rh.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serversettings.h"
#include "server/submit/rhattributes.h"
#include "support/options.h"
#include "support/protolevels.h"
#include "support/strops.h"

namespace {

enum { TRAIT_PLAIN = 1, TRAIT_PROPAGATING = 2, DEPOT_SPEC = 2 };

// Two hex digits a byte; anything else is refused.
bool DecodeHex(const StrPtr &hex, StrBuf &out) {
    if (hex.Length() % 2 || !StrOps::IsHex(hex)) return false;
    std::string bytes((size_t)hex.Length() / 2, '\0');
    StrOps::XtoO(hex.Text(), reinterpret_cast<unsigned char *>(bytes.data()), (int)bytes.size());
    out.Set(bytes.data(), (int)bytes.size());
    return true;
}

// One pair of the list; false with the error set.
bool AddPair(DbArray &list, const StrPtr &name, const StrPtr *value, int flags, Error *e) {
    DmrTraits t;
    t.TTname.Set(name);
    DmvValidateName(t.TTname, VN_BLANK_TO_UNDERSCORE, e);
    if (e->Test()) return false;
    t.TTtype = (flags & ATTR_STATE_PROPAGATING) ? TRAIT_PROPAGATING : TRAIT_PLAIN;
    if (value && (flags & ATTR_STATE_ENCODED)) {
        if (!DecodeHex(*value, t.TTvalue)) {
            e->Set(MsgDmAttribute::Usage);
            return false;
        }
    } else if (value) {
        t.TTvalue.Set(*value);
    }
    list.Put(&t, e);
    return !e->Test();
}

}   // namespace

void Rh::SetAttributes(int argc, StrPtr *argv, const int *state, const Options *opts, Error *e) {
    int flags = 0;
    if (state) {
        flags = *state;
    } else {
        if (!(*opts)['f']) flags |= ATTR_STATE_OPENED;
        if ((*opts)['e']) flags |= ATTR_STATE_ENCODED;
        if ((*opts)['p']) flags |= ATTR_STATE_PROPAGATING;
    }
    const bool opened = flags & ATTR_STATE_OPENED;
    const bool propagating = flags & ATTR_STATE_PROPAGATING;

    DbArray list(*GetSchemas().traits);
    bool clearing = false;
    if (state) {
        StrPtr *name = GetVar("data2", e);
        if (e->Test()) return;
        StrPtr *value = GetVar("data");
        clearing = !value;
        if (!AddPair(list, *name, value, flags, e)) return;
    } else {
        for (int i = 0;; i++) {
            const StrPtr *name = opts->GetValue('n', 0, i);
            if (!name) break;
            const StrPtr *value = opts->GetValue('v', 0, i);
            if (i == 0) clearing = !value;
            if (!clearing && !value) {
                e->Set(MsgDmAttribute::Usage);
                return;
            }
            if (!AddPair(list, *name, clearing ? nullptr : value, flags, e)) return;
        }
    }

    CheckAccess(opened ? GATE_CLIENT : GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;
    if (opened && (caller->client.DOoptions & DmCaller::CLIENT_GRAPH)) {
        e->Set(MsgUserMove::NotSupported);
        return;
    }
    const bool edge = settings->HasService(ServerSettings::SVC_LOCAL_OPENS);
    const SvcFlags svc = !edge    ? SVCF_META_RW
                         : opened ? (SVCF_OWN_WORKSPACE | SVCF_META_RW)
                                  : (SVCF_MAY_FORWARD | SVCF_META_RW);
    if (CheckService(svc, e)) return;

    DmFileArgs args(dm, services, caller, opened ? PB_READ : PB_ADMIN, e);
    if (e->Test()) return;
    const bool tagLines = taggedOutput && apiLevel >= ClientLevels::TaggedCommands;
    // An edge's sets are numbered by the commit server: the journal it
    // pulls brings the commit server's sets under their numbers.
    Dm::TraitAllocator alloc = services ? DmServices::NextTraitLotCallback : Dm::LocalTraitSet;
    void *allocArg = services ? static_cast<void *>(services) : static_cast<void *>(dm);
    const int passes = argc ? argc : 1;
    for (int a = 0; a < passes && !IsTerminated(); a++) {
        const StrPtr *arg = argc ? &argv[a] : nullptr;
        Error ae;
        args.SetArg(arg, opened ? 0 : 7, &ae);
        if (ae.Test()) {
            ReportError(&ae);
            continue;
        }
        auto targets = std::make_unique<TraitTargets>(args, opened, propagating, e);
        if (e->Test()) return;
        while (!IsTerminated()) {
            DmpTraits *row = targets->Next();
            if (!row) break;
            for (int i = 0; i < list.Count(); i++) ((DmrTraits *)list.Get(i))->TTtraitlot = row->traitlot;
            const bool spec = services && services->DepotType(row->file) == DEPOT_SPEC;
            const int changed = dm->SetFileTraits(list, opened, clearing, spec, 0, row->file, row->rev, alloc, allocArg,
                                                  edge, row->file, e);
            if (e->Test()) return;
            for (int i = 0; i < list.Count(); i++) {
                const DmrTraits &t = *(const DmrTraits *)list.Get(i);
                if (changed && tagLines) {
                    SetVar("depotFile", row->file);
                    SetVar("rev", FmtRevSpec(row->rev));
                    SetVar("attr", t.TTname);
                    SetVar("status", clearing ? "cleared" : "set");
                    Invoke("client-FstatInfo");
                } else {
                    Error line;
                    TraitTargets::ReportResult(*row, t.TTname, changed, clearing, &line);
                    ReportError(&line);
                }
            }
        }
        Error none;
        if (arg) {
            targets->CheckAny(*arg, &none);
        } else {
            targets->CheckAny(StrRef(""), &none);
        }
        if (none.GetSeverity() != E_EMPTY) ReportError(&none);
    }
    if (IsTerminated()) return;
    Release(e);
}
