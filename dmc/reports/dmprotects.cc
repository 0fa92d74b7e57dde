// The protections report.
#include "dmc/reports/dmprotects.h"

#include <memory>

#include "db/dbarray.h"
#include "dm/dm.h"
#include "dm/forms/msgdmuserforms.h"
#include "dm/ident/dmprotect.h"
#include "map/maplimits.h"
#include "map/mappattern.h"
#include "map/msgmap.h"
#include "map/viewmap.h"
#include "schema/schemas.h"

namespace {

// Levels ranked by the access they give: "review" holds read access only.
int Rank(DmRight perm) {
    // The first rung the level grants sets the rank, from 6 for PB_SUPER down to 1 for PB_LIST,
    // and 0 when it grants none. A level that grants PB_WRITE but neither rung before it ranks 4.
    static const DmRight ladder[] = {PB_SUPER, PB_ADMIN, PB_WRITE, PB_OPEN, PB_READ, PB_LIST};
    for (int i = 0; i < 6; i++)
        if (perm.Grants(ladder[i])) return 6 - i;
    return 0;
}

bool IsComment(const DmrProtect &r) { return r.PRgroup == PK_COMMENT || r.PRgroup == PK_LINE_COMMENT; }

}   // namespace

bool DmProtectsData::Outranks(DmRight a, DmRight b) {
    // Levels on the same rung are ordered by their raw Level() value.
    return Rank(a) != Rank(b) ? Rank(a) > Rank(b) : a.Level() > b.Level();
}

DmProtectsData::DmProtectsData(Dm *dm, const DmProtectsQuery &q, Error *e) {
    DbArray groups(*GetSchemas().group);
    if (q.userCheck) dm->GroupsOfUser(q.name, q.isGroup, groups, e);
    if (e->Test()) return;

    std::vector<const DmrProtect *> source;
    // Declared outside the branch below because source keeps pointers into its rows until the loop
    // ends.
    DbArray table(*GetSchemas().protect);
    if (q.extra)
        for (int i = 0; i < q.extra->Count(); i++) source.push_back((const DmrProtect *)q.extra->Get(i));
    const DbArray *rest = q.replacement;
    if (!rest) {
        dm->ProtectRows(table, e);
        if (e->Test()) return;
        rest = &table;
    }
    for (int i = 0; i < rest->Count(); i++) source.push_back((const DmrProtect *)rest->Get(i));

    std::unique_ptr<DmProtectHost> host(q.host ? new DmProtectHost(*q.host) : nullptr);
    const int maxWild = MapLimits::MaxWild();
    int line = 0;
    for (const DmrProtect *r : source) {
        if (IsComment(*r)) continue;
        line++;
        if (q.argMap) {
            MapPattern p;
            p.Set(r->PRdfile);
            if (p.WildCount() > maxWild) {
                e->Set(MsgMap::TooWild);
                break;
            }
            if (!ViewMap::CoversPath(*q.argMap, LHS, r->PRdfile)) continue;
        }
        if (q.userCheck && !Dm::EntryApplies(*r, q.name, q.isGroup, &groups)) continue;
        if (host && !host->Matches(r->PRhost)) continue;
        const DmRight level = DmRowRight(*r);
        // Owner rows and rows with map flag 1 are listed too, but they never raise the highest
        // level.
        if (level != PB_OWNER && r->PRmapflag != 1 && (!highest || Outranks(level, *highest))) highest = level;
        rows.push_back({*r, line});
    }
    // Set only when the source holds no non-comment row; a table whose rows were all filtered out
    // gives an empty list instead.
    if (!line && !e->Test()) e->Set(MsgDmUserForms::ProtectTableEmpty);
}
