/*
 * Answers a row request in two phases. The constructor resolves the table, builds a chain of pipes
 * over it, locks, copies each wanted row into a DbArray and unlocks; Next then turns the copies
 * into text one at a time without touching a table. The layout version is settled before the key
 * is read, because the key words and the answered rows both use it. An error can leave the list
 * short or missing, so the caller has to look at its Error as well as at Next.
 */
#include "dmc/reports/dmremoterows.h"

#include "db/dbarray.h"
#include "db/dbschema.h"
#include "db/env.h"
#include "db/journal.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "map/mappipes.h"
#include "map/viewmap.h"
#include "schema/dbpipedb.h"
#include "schema/dbpipemerge.h"
#include "schema/dmvtypes.h"
#include "schema/schemas.h"

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

bool SameIgnoringCase(const char *a, const char *b, int n) {
    for (int i = 0; i < n; i++)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

// The table's number, its name compared ignoring ASCII case: the role
// check lets "DB.USER" through, so that spelling must read db.user (and
// have its secrets blanked) rather than some other table or none.
int TableNumber(DbEnv *env, const StrPtr &name, Error *e) {
    const char *p = name.Text();
    int n = name.Length();
    if (n > 3 && SameIgnoringCase(p, "db.", 3)) p += 3, n -= 3;
    for (int t = 0; t < env->Count(); t++) {
        const DbTableDesc *d = env->Desc(t);
        // The lengths must agree first: the comparison reads n characters of both names, and "rev"
        // must not match "revhx".
        if ((int)strlen(d->name) != n || !SameIgnoringCase(p, d->name, n)) continue;
        if (d->levelRemoved) {
            e->Set(MsgDbEnv::ObsoleteTable) << name;
            return -1;
        }
        return t;
    }
    e->Set(MsgDbEnv::UnknownTable) << name;
    return -1;
}

// Leading columns of the key from text words; the first column a word
// is missing for, and every one after it, keeps its lowest value.
void ReadKey(const DbSchema &version, void *row, const StrPtr &words) {
    DbJournalStrPtr j(words);
    bool ended = false;
    Error ignored;
    // The caller fills the row with lowest values beforehand, and a column that gets no word is
    // left as it was. Errors go to a local Error, so a short key is not a failure.
    version.ReadRow(
        row,
        [&](const DbField &f, void *v, Error *) {
            if (!ended && !f.type->JournalGet(j, v, &ignored)) ended = true;
            return 1;
        },
        &ignored);
}

// "P/..." with positional wildcards made "*": the directory below P of
// each row is what follows P up to the next "/".
bool DirectoryMap(ViewMap &remote, ViewMap &out) {
    if (remote.Count() != 1) return false;
    const StrPtr &path = remote.GetEntry(0)->Half(LHS).Text();
    const char *text = path.Text();
    const char *dots = strstr(text, "/...");
    if (!dots) return false;
    StrBuf prefix;
    for (const char *p = text; p < dots; p++) {
        if (p[0] == '%' && p[1] == '%' && p + 2 < dots) {
            prefix.Append("*");
            p += 2;
            continue;
        }
        prefix.Append(p, 1);
    }
    StrBuf left(prefix), right(prefix);
    left.Append("/...");
    // The "///" marks where the prefix ends in a translated path: "//depot/main/a.c" becomes
    // "//depot/main///a.c".
    right.Append("///...");
    out.Insert(left, right);
    return true;
}

}   // namespace

DmRemoteTableRows::DmRemoteTableRows(DmFileArgs &args, const StrPtr &tableName, const StrPtr &key,
                                     const StrPtr *versionText, int range, ViewMap *remoteMap, const StrPtr *func,
                                     Error *e) {
    Dm *dm = args.GetDm();
    DbEnv *env = dm->Env();
    DbLockSet ls(env, args.Caller());
    const int t = TableNumber(env, tableName, e);
    if (t < 0) return;
    const bool revisions = t == TBL_REV;
    int source = t;
    std::unique_ptr<DbPipe> chain;
    if (revisions && range == 1) {
        source = TBL_REVHX;
        chain = std::make_unique<DbPipeMerge>(new DbPipeDb(&ls, TBL_REVHX, DbLockSet::READ, 1),
                                              new DbPipeDb(&ls, TBL_REVDX, DbLockSet::READ, 1), "REdfile", 0);
    } else {
        if (revisions && range == 2) source = TBL_REVHX;
        chain = std::make_unique<DbPipeDb>(&ls, source, DbLockSet::READ, 1);
    }
    if (!ls.Lock(e)) return;

    const DbSchema *current = env->Desc(source)->layout;
    sendLayout = current;
    const int asked = versionText ? versionText->Atoi() : 0;
    if (asked > 0) {
        // A version above the current one is cut down to it: with 9 current, 12 gives 9, and 7
        // gives 7 or, if no such layout is found, 9 again. version and sendLayout have to stay in
        // step here.
        version = asked < current->Version() ? asked : current->Version();
        if (const DbSchema *s = DbSchema::FindVersion(current, version)) sendLayout = s;
        else version = current->Version();
    }

    std::unique_ptr<ViewMap> dirMap;
    if (revisions) {
        if (remoteMap && remoteMap->Count()) {
            chain = std::make_unique<DbPipeMapCheck>(new DbPipeMapScan(chain.release(), "REdfile", remoteMap, LHS),
                                                     "REdfile", remoteMap, LHS);
            if (func && *func == "dirs") {
                dirMap = std::make_unique<ViewMap>();
                if (!DirectoryMap(*remoteMap, *dirMap)) dirMap.reset();
            }
        }
        // Applied with or without a remote map, so that map can narrow what the requester sees but
        // not widen it.
        chain = std::make_unique<DbPipeMapCheck>(chain.release(), "REdfile", args.AccessMap(), LHS);
    }

    const DbRecord &layout = *chain->Layout();
    std::vector<int> secrets;
    for (int i = 0; i < layout.Count(); i++)
        if (layout.Field(i).type == DmvTypePassword::Get()) secrets.push_back(i);
    const int fileColumn = revisions ? layout.FindField("REdfile") : -1;
    DbRecord first;
    // Only the first column bounds the scan; further key words just move its starting point.
    first.SetOrder(layout, layout.Field(0).name);

    rows = std::make_unique<DbArray>(layout, args.Caller());
    void *keyRow = layout.NewRecord();
    void *nextKey = layout.NewRecord();
    void *row = layout.NewRecord();
    layout.SetLowest(keyRow);
    ReadKey(*sendLayout, keyRow, key);
    chain->Position(keyRow);
    StrBuf translated;
    while (e->GetSeverity() <= E_WARN) {
        if (!chain->Fetch(row, e)) break;
        if (first.LeftCompare(keyRow, row)) break;
        // Blanked before the copy below, so the kept row does not hold the value.
        for (int i : secrets) static_cast<StrBuf *>(layout.Value(row, i))->Clear();
        void *kept = rows->NewChecked(e);
        if (!kept) break;
        layout.CopyRecord(kept, row);
        if (dirMap) {
            const StrPtr &file = *static_cast<StrBuf *>(layout.Value(row, fileColumn));
            translated.Clear();
            if (!dirMap->Translate(LHS, file, translated)) continue;
            const char *cut = strstr(translated.Text(), "///");
            if (!cut) continue;
            translated.SetLength((int)(cut - translated.Text()));
            // "0" comes right after "/" in ASCII, so "//depot/main0" sorts past everything below
            // "//depot/main/" and the scan resumes there after a single row.
            translated.Append("0");
            layout.SetLowest(nextKey);
            static_cast<StrBuf *>(layout.Value(nextKey, fileColumn))->Set(translated);
            chain->Position(nextKey);
        }
    }
    // Each way out of the loop comes here. The records are freed while the chain that supplied
    // their layout still exists, and the chain goes before the locks it reads under.
    layout.FreeRecord(keyRow);
    layout.FreeRecord(nextKey);
    layout.FreeRecord(row);
    chain.reset();
    ls.UnlockAll();
}

// Defined here because the header only forward-declares DbArray, and unique_ptr needs the full
// type to delete it.
DmRemoteTableRows::~DmRemoteTableRows() = default;

bool DmRemoteTableRows::Next(StrBuf &out) {
    out.Clear();
    // rows is null when the constructor returned early, for example on an unknown table.
    if (!rows || next >= rows->Count()) return false;
    sendLayout->ExportFields(rows->Get(next++), out);
    return true;
}
