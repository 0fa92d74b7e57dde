// "journaldbchecksums": table-checksum notes written into the journal on
// demand, for the replicas that replay it to compare with their tables.
#include <vector>

#include "db/env.h"
#include "dm/dm.h"
#include "server/frame/msgserver.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/journal/exportmsgs.h"
#include "support/options.h"
#include "support/strdict.h"
#include "support/strops.h"

namespace {

// The words of a table list into set; each must name a current table.
bool TableSet(Rh *rh, const StrPtr &list, StrBufDict &set, Error *e) {
    int tables = 0;
    while (rh->dm->Env()->Desc(tables)->name) tables++;
    StrBuf buf;
    std::vector<char *> words((size_t)tables + 1);
    const int n = StrOps::Words(buf, list, words.data(), tables + 1);
    for (int i = 0; i < n; i++) {
        const StrRef w(words[(size_t)i]);
        rh->dm->Env()->CurrentTableIndex(w, e);
        if (e->Test()) return false;
        set.SetVar(w, StrRef("1"));
    }
    return true;
}

}   // namespace

void userJournaldbchecksums(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs a(rh);
    a.Parse("b#c#l#st:T:u:v#z", Options::NONE, MsgJnlChecksums::Usage, e);
    if (e->Test()) return;
    Options &o = a.opts;
    const int forms = (o['s'] != nullptr) + (o['c'] != nullptr) + (o['u'] != nullptr);
    const bool bad = forms > 1 || ((o['s'] || o['u']) && !o['t']) || (o['b'] && !o['s']) || (o['z'] && !o['u']) ||
                     (o['c'] && (o['z'] || o['t'] || o['T'] || o['l'] || o['b'] || o['v'])) || !rh->dm->Journal();
    if (bad) {
        e->Set(MsgJnlChecksums::Usage);
        return;
    }
    if (rh->CheckService(SVCF_META_READ, e)) return;
    // The command gate checks no level: notes in the journal are an
    // administrator's to write.
    if (!rh->CheckSuperOrOperator(e)) return;
    if (forms) {
        // The batched, change and unload forms are not served yet.
        e->Set(MsgServer::NotAvailable) << "user-journaldbchecksums";
        return;
    }
    StrBufDict include, exclude;
    if (o['t'] && !TableSet(rh, *o['t'], include, e)) return;
    if (o['T'] && !TableSet(rh, *o['T'], exclude, e)) return;
    const int level = o['l'] ? o['l']->Atoi() : 99;
    rh->dm->NoteTableChecksums(o['t'] ? &include : nullptr, o['T'] ? &exclude : nullptr, level, e);
    if (e->Test()) return;
    rh->Release(e);
}
