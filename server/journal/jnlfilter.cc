/*
 * Turns filter patterns into a keep-or-drop answer for journal records. AddPattern only sorts
 * patterns into three maps and marks the column filters stale; the next question runs Build, which
 * walks the table list and makes filters for the path columns. Accept and AcceptArchive then look
 * the row's column text up in the maps. The filters point into their owner's maps, so they must
 * not outlive it.
 */
#include "server/journal/jnlfilter.h"

#include <cstring>

#include "db/dbarray.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmservers.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "support/debug.h"
#include "support/options.h"
#include "support/strdict.h"
#include "support/tunables.h"

bool JournalColumnFilter::Matches(const void *row, Error *) const {
    if (!layout || field < 0) return false;
    StrBuf value;
    layout->FieldText(row, field, value);
    bool hit = map->Check(0, value) != nullptr;
    if (Tunables::Get(DT_RPL) > 4)
        DebugPrintf("For column %s, value %s is %sa match\n", column.Text(), value.Text(), hit ? "" : "NOT ");
    return hit;
}

JournalRecordFilter::JournalRecordFilter(const DbTableDesc *l) : list(l ? l : GetTableList()) {}

JournalRecordFilter::~JournalRecordFilter() = default;

void JournalRecordFilter::AddPattern(const StrPtr &pattern, Error *e) {
    if (Tunables::Get(DT_RPL) > 2) DebugPrintf("Adding filter '%s'\n", pattern.Text());
    const char *p = pattern.Text();
    int n = pattern.Length();
    char how = n > 0 ? (char)(p[0] | 0x20) : 0;
    char what = n > 1 ? (char)(p[1] | 0x20) : 0;
    // The length test comes first, so p[2] is read only when it exists. Something must follow the
    // colon: "if:" has length 3 and is refused.
    if (n < 4 || p[2] != ':' || (how != 'i' && how != 'x') || (what != 'c' && what != 'f' && what != 'd')) {
        e->Set(MsgJnlFilter::BadPattern);
        return;
    }
    ViewMap &m = what == 'c' ? client : what == 'f' ? depot : archive;
    m.Insert(StrRef(p + 3, n - 3), StrRef(""), how == 'x' ? MapExclude : MapInclude);
    // A map's first line can call for column filters that an earlier Build left out, so the next
    // question has to build them again.
    built = false;
    filters.clear();
}

// A single option value is tried as a server id first and becomes a pattern only when no such
// server is found. With no value the default id is tried; two or more are all patterns. Once a
// server is found, its view rows alone decide, even if there are none.
void JournalRecordFilter::LoadFilters(const StrPtr *defaultServerId, const Options *opts, int letter, Dm *dm,
                                      std::vector<StrBuf> &patterns, Error *e) {
    int count = 0;
    while (opts && opts->GetValue(letter, 0, count)) count++;
    const StrPtr *id = count == 1 ? opts->GetValue(letter) : count == 0 ? defaultServerId : nullptr;
    if (id && id->Length() && dm) {
        StrBuf name;
        Error ne;
        DmvSetSpecName(name, *id, &ne);
        DmrServer sv;
        if (!ne.Test() && dm->GetServer(name, sv, 0, &ne) && !ne.Test()) {
            static const char prefix[3] = {'c', 'f', 'd'};
            static const int types[3] = {SV_CLIENT, SV_DEPOT, SV_ARCHIVE};
            for (int k = 0; k < 3; k++) {
                DbArray rows(*GetSchemas().svrView);
                dm->ListServerView(name, types[k], rows, e);
                if (e->Test()) return;
                for (int i = 0; i < rows.Count(); i++) {
                    const DmrSvrView *v = (const DmrSvrView *)rows.Get(i);
                    StrBuf pat;
                    pat.Append(v->SFmapflag == MapExclude ? "x" : "i");
                    pat.Append(&prefix[k], 1);
                    pat << ":" << v->SFvfile;
                    patterns.push_back(pat);
                }
            }
            return;
        }
    }
    for (int i = 0; i < count; i++) patterns.push_back(StrBuf(*opts->GetValue(letter, 0, i)));
}

void JournalRecordFilter::Build() {
    if (built) return;
    built = true;
    filters.clear();
    auto add = [&](int kind, const DbTableDesc &d, const char *columns, ViewMap *m, const char *what) {
        const char *p = columns;
        while (*p) {
            const char *q = p;
            while (*q && *q != ',') q++;
            JournalColumnFilter f;
            f.kind = kind;
            f.table << "db." << d.name;
            f.column.Set(p, (int)(q - p));
            f.layout = d.layout;
            f.map = m;
            f.field = d.layout->LookupField(f.column);
            if (Tunables::Get(DT_RPL) > 2)
                DebugPrintf("Adding %s filter on %s.%s\n", what, f.table.Text(), f.column.Text());
            // A column the layout lacks is left out, so it cannot make a table count as filtered.
            if (f.field >= 0) filters.push_back(f);
            p = *q ? q + 1 : q;
        }
    };
    for (int t = 0; list[t].name; t++) {
        const DbTableDesc &d = list[t];
        if (client.Count() && d.clientFileColumn) add(0, d, d.clientFileColumn, &client, "CLIENT");
        if (depot.Count() && d.depotFileColumn) add(0, d, d.depotFileColumn, &depot, "DEPOT");
        if (archive.Count() && d.depotFileColumn && !strcmp(d.name, "rev"))
            add(1, d, d.depotFileColumn, &archive, "ARCHIVE");
    }
}

bool JournalRecordFilter::Accept(const StrPtr &table, const void *row, Error *e) {
    Build();
    bool applies = false;
    for (const auto &f : filters) {
        if (f.kind != 0 || f.table != table) continue;
        applies = true;
        if (f.Matches(row, e)) return true;
    }
    return !applies;
}

// The row must be a db.rev row: no table name is checked, and the stored field number is applied
// to it as it stands.
bool JournalRecordFilter::AcceptArchive(const void *revRow, Error *e) {
    Build();
    bool applies = false;
    for (const auto &f : filters) {
        if (f.kind != 1) continue;
        applies = true;
        if (f.Matches(revRow, e)) return true;
    }
    return !applies;
}

int JournalRecordFilter::HasArchiveFilter() {
    Build();
    return archive.Count();
}

int JournalRecordFilter::ColumnFilterCount() {
    Build();
    return (int)filters.size();
}

void DbJournalFilteredFile::WriteRecord(const StrPtr &table, const DbRecord &layout, int op, const void *row,
                                        Error *e) {
    // A rejected record is dropped without an error, so the caller is not told.
    if (filter && !filter->Accept(table, row, e)) return;
    DbJournalFile::WriteRecord(table, layout, op, row, e);
}
