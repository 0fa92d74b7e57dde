// The where listing.
#include "dmc/reports/dmwhere.h"

#include "dm/dmfileargs.h"
#include "map/viewmap.h"
#include "schema/vocabnames.h"

namespace {

// "%%" and a digit become "%" and the digit.
void OlderWildcards(StrBuf &text) {
    StrBuf out;
    const char *p = text.Text();
    const int n = text.Length();
    for (int i = 0; i < n; i++) {
        // For "%%1" one "%" is written, the second is stepped over and the next round copies the
        // digit, giving "%1". A "%%" with no digit after it is left as it is.
        if (p[i] == '%' && i + 2 < n && p[i + 1] == '%' && p[i + 2] >= '0' && p[i + 2] <= '9') {
            out.Append("%");
            i++;
            continue;
        }
        out.Append(p + i, 1);
    }
    text = out;
}

}   // namespace

DmWhereData::DmWhereData(DmFileArgs &args, bool rawWildcards) : raw(rawWildcards) {
    ViewMap *map = args.LimitMap();
    if (!map) return;
    // The list runs from the newest line down.
    for (const ViewMapEntry *l = map->Head(); l; l = l->Next()) lines.push_back(l);
    std::vector<const ViewMapEntry *> oldestFirst(lines.rbegin(), lines.rend());
    lines.swap(oldestFirst);
}

bool DmWhereData::Next(DmWhereRow &row, Error *e) {
    if (next >= lines.size()) return false;
    const ViewMapEntry *l = lines[next++];
    row.type = l->Type();
    row.depotFile.Set(l->Half(LHS).Text());
    row.clientFile.Set(l->Half(RHS).Text());
    if (!raw) {
        OlderWildcards(row.depotFile);
        OlderWildcards(row.clientFile);
    }
    const int check = VN_ALLOW_SLASH | VN_ALLOW_WILDCARDS | VN_ALLOW_DASH_NUMERIC;
    // The names are checked after the rewriting, in the form the row hands out. An error from the
    // depot side stays in e and the client side is then not checked.
    DmvValidateName(row.depotFile, check, e);
    if (!e->Test()) DmvValidateName(row.clientFile, check, e);
    return true;
}

const char *DmWhereData::MapFlag(int type) {
    static const char *const marks[] = {"", "-", "+", "$", "@", "&"};
    // Type 1 gives "-", and a type outside 0 to 5 gives "?" instead of reading past the table.
    return type >= 0 && type <= 5 ? marks[type] : "?";
}

void DmWhereData::Format(const DmWhereRow &row, const StrPtr &localPath, Error *e) {
    e->Set(MsgDmWhere::Line) << MapFlag(row.type) << row.depotFile << row.clientFile << localPath;
}
