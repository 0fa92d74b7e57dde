/*
 * Answers the server's one-shot command-line modes, each returning 0 for success and 1 for
 * failure. Only the upgrade operations of -x do work; the other modes end in NotAvailable, which
 * reports the mode and its value.
 */
#include "server/rhoneshot.h"

#include "dm/dm.h"
#include "schema/schemas.h"
#include "server/msgserver.h"
#include "server/upgrade.h"

namespace {

// Joins mode and value without a separator, so "-x" with "q" reads "-xq", while "-c " brings its
// own space. The constant 1 lets callers return the result directly.
int NotAvailable(const char *mode, const StrPtr *value, Error *e) {
    StrBuf text(mode);
    if (value) text.Append(*value);
    e->Set(MsgServer::OfflineModeNotAvailable) << text;
    e->Snap();
    return 1;
}

}  // namespace

int RunJournalCommand(const StrPtr *, ServerSettings *, const StrPtr &value, Options *, const StrPtr &, int,
                      StrPtr *, Error *e) {
    return NotAvailable("-j", &value, e);
}

int RunLockedCommand(const StrPtr &value, Error *e) { return NotAvailable("-c ", &value, e); }

int RunDatabaseOperation(const StrPtr *journalName, const StrPtr &value, ServerSettings *settings, Options *,
                         const StrPtr &, Enviro *, int argc, StrPtr *argv, Error *e) {
    // The case matters: "u" runs UpgradeOffline, and "U" runs UpgradeStepsOffline, which also gets
    // the remaining arguments.
    if (value == "u" || value == "U") {
        Dm dm(GetTableList(), nullptr, nullptr, nullptr);
        if (journalName) dm.OpenJournal(journalName->Text(), e);
        // A journal that cannot be opened stops the run before the upgrade touches the tables.
        if (e->Test()) return 1;
        if (value == "u") UpgradeOffline(&dm, settings, e);
        else UpgradeStepsOffline(&dm, settings, argv, argc, e);
        // Runs even when the upgrade reported an error; the result then covers both.
        dm.JournalFlush(e);
        return e->Test() ? 1 : 0;
    }
    return NotAvailable("-x", &value, e);
}

int RunMetadataDump(const StrPtr *value, Options *, int, StrPtr *, Error *e) { return NotAvailable("-m", value, e); }
