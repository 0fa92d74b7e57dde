// "dbschema": the record layouts of the server's tables as tagged rows,
// read from the table list alone (no table is opened).
#include <cstring>
#include <string>

#include "db/table.h"
#include "schema/schemas.h"
#include "server/frame/rh.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "support/strbuf.h"

namespace {

// Sends one layout as one record, with the fields numbered from 0 in the variable names: name0,
// type0, name1 and so on.
void ReportLayout(Rh *rh, const DbTableDesc &t, const DbSchema &layout) {
    StrBuf name("db.");
    name.Append(t.name);
    const int keys = t.key ? t.key->Count() : 0;
    const int mask = layout.AlignMask();
    rh->SetVar("table", name);
    rh->SetVar("version", StrNum(layout.Version()));
    // Rounds the size up to the alignment, which needs a mask of a power of two less one: with
    // mask 7, a size of 13 becomes 20 and then 16.
    rh->SetVar("dataSize", StrNum((layout.Size() + mask) & ~mask));
    rh->SetVar("numAttrs", StrNum(layout.Count()));
    rh->SetVar("keyAttrs", StrNum(keys));
    for (int i = 0; i < layout.Count(); i++) {
        const DbField &f = layout.Field(i);
        const std::string n = std::to_string(i);
        rh->SetVar(("name" + n).c_str(), f.name);
        // The key is made of the leading fields, and the variable is left out for the rest rather
        // than set to "no".
        if (i < keys) rh->SetVar(("key" + n).c_str(), "yes");
        rh->SetVar(("type" + n).c_str(), f.type->Name());
        rh->SetVar(("dmtype" + n).c_str(), f.type->DmType());
        rh->SetVar(("fmtkind" + n).c_str(), f.type->FmtKind());
    }
    rh->Invoke("client-FstatInfo");
}

}   // namespace

void userDbschema(Rh *rh, Error *e) {
    rh->LoadLanguage();
    if (rh->CheckService(SVCF_META_READ, e)) return;
    // Layouts are the server's inner structure: super users only.
    if (!rh->CheckSuper(e)) return;
    const DbTableDesc *list = GetTableList();
    if (rh->GetArgc() == 0) {
        for (const DbTableDesc *t = list; t->name; t++)
            if (!t->levelRemoved) ReportLayout(rh, *t, *t->layout);
    }
    for (int a = 0; a < rh->GetArgc(); a++) {
        const StrPtr &arg = *rh->GetArgv(a);
        const char *colon = strchr(arg.Text(), ':');
        StrBuf name;
        int version = -1;
        // "db.have:2" is split into the name "db.have" and version 2; without a colon the current
        // layout is shown.
        if (colon) {
            name.Set(arg.Text(), (int)(colon - arg.Text()));
            version = atoi(colon + 1);
        } else {
            name.Set(arg);
        }
        for (const DbTableDesc *t = list; t->name; t++) {
            // The "db." prefix is required. A name that matches no table, or a version that is not
            // found, yields no record and no error. Unlike the full list, a table named here is
            // shown even if levelRemoved is set.
            if (strncmp(name.Text(), "db.", 3) != 0 || strcmp(name.Text() + 3, t->name) != 0) continue;
            const DbSchema *layout = colon ? DbSchema::FindVersion(t->layout, version) : t->layout;
            if (layout) ReportLayout(rh, *t, *layout);
            break;
        }
    }
    rh->Release(e);
}
