/*
 * Hands most modes straight to the journal, locked-command, maintenance and metadata routines; the
 * two upgrade forms alone are carried out here. Those open the journal before the upgrade starts,
 * so a journal that cannot be opened stops it with status 1, and flush it before e is turned into
 * the exit status.
 */
#include "server/frame/rhoneshot.h"

#include "dm/dm.h"
#include "schema/schemas.h"
#include "server/frame/msgserver.h"
#include "server/journal/jnlcommand.h"
#include "server/journal/upgrade.h"
#include "server/journal/xmode.h"

int RunJournalCommand(const StrPtr *journalName, ServerSettings *settings, const StrPtr &value, Options *options,
                      const StrPtr &rootDir, int argc, StrPtr *argv, Error *e) {
    return RunJournalCommandWith(journalName, settings, value, options, rootDir, argc, argv, e, nullptr, 0, 0);
}

int RunLockedCommand(const StrPtr &value, Error *e) { return RunLockedCommandLine(value, e); }

int RunDatabaseOperation(const StrPtr *journalName, const StrPtr &value, ServerSettings *settings, Options *options,
                         const StrPtr &rootDir, Enviro *, int argc, StrPtr *argv, Error *e) {
    // "U" without step names goes to the maintenance operations like any other value, while "u" is
    // handled below whatever argc is.
    if (value != "u" && (value != "U" || !argc))
        return RunMaintenanceOperation(journalName, value, settings, options, rootDir, argc, argv, e);
    {
        Dm dm(GetTableList(), nullptr, nullptr, nullptr);
        if (journalName) dm.OpenJournal(journalName->Text(), e);
        if (e->Test()) return 1;
        if (value == "u") UpgradeOffline(&dm, settings, e);
        else UpgradeStepsOffline(&dm, settings, argv, argc, e);
        dm.JournalFlush(e);
        return e->Test() ? 1 : 0;
    }
}

int RunMetadataDump(const StrPtr *, Options *, int argc, StrPtr *argv, Error *e) {
    DumpArchiveMetadata(argc, argv, e);
    return 0;
}
