/*
 * Runs one checkpoint, rotation or mend in-process, with doubles for the journal and page files
 * that share one PowerClock. The kind picks the engine's entry point, and the outcome is copied
 * out before the power cut. The run changes the process's directory and its default BTFiles and
 * puts both back, so two runs must not overlap in one process.
 */
#include "tests/server/rotationcut_helper.h"

#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "db/btfile.h"
#include "dm/dm.h"
#include "schema/schemas.h"
#include "server/journal/jnlcommand.h"
#include "server/journal/jnlengine.h"
#include "support/options.h"
#include "tests/db/syncstate_helper.h"

RotationRun RunRotation(const std::string &dir, const RotationKind &kind,
                        const std::function<void(JournalFaults &, PowerClock &)> &arm, bool powerCut) {
    RotationRun out;
    char here[4096];
    // A failure here returns the initial status of -1 with nothing run.
    if (!getcwd(here, sizeof here) || chdir(dir.c_str())) return out;
    const std::string journal = dir + "/journal";
    PowerClock clock;
    BTFaultFiles pages(&clock);
    {
        // Connections of a serving q9d with the journal open.
        std::vector<std::unique_ptr<Dm>> serving;
        // These connections are built before the page doubles become the default and before arm
        // sets its faults.
        if (kind.admin)
            for (int i = 0; i < 2; i++) {
                serving.push_back(std::make_unique<Dm>(GetTableList(), dir.c_str(), nullptr, nullptr));
                Error oe;
                serving.back()->OpenJournal(journal.c_str(), &oe);
            }
        JournalFaults faults(&clock);
        faults.plan.namesNeedSync = faults.plan.madeNamesNeedSync = true;
        if (arm) arm(faults, clock);
        BTFiles::SetDefault(&pages);
        Options opts;
        char dash[] = "-z";
        char *words[] = {dash, nullptr};
        // With gz, argc is 1 and Parse sees "-z"; otherwise argc is 0 and the word is ignored.
        int argc = kind.gz ? 1 : 0;
        char **argv = words;
        Error oe;
        opts.Parse(argc, argv, "z", 0, MsgJnl::UnknownFlag, &oe);
        StrBuf live(kind.admin ? journal.c_str() : "journal"), root(dir.c_str());
        const StrBuf given(kind.prefix ? kind.prefix : "");
        const int givenCount = kind.prefix ? 1 : 0;
        Error e;
        int rotated = 0;
        // The mend gives no status of its own, so an error becomes 1, as a failed command would
        // report.
        if (!strcmp(kind.mode, "s")) {
            RecoverJournalRotation(live, nullptr, root, &e);
            out.status = e.Test() ? 1 : 0;
        } else if (kind.admin)
            out.status = RunJournalCommandWith(&live, nullptr, StrRef(kind.mode), &opts, root, givenCount, &given, &e,
                                               nullptr, 0, 1);
        else
            out.status = RunJournalOperation(&live, nullptr, StrRef(kind.mode), &opts, root, givenCount, &given,
                                             kind.coordinated ? 1 : 0, &rotated, 1, nullptr, &e);
        StrBuf text;
        e.Fmt(text, Error::EF_PLAIN);
        out.error = text.Text();
        out.writes = faults.plan.writes.load();
        // The default files come back and the connections close before the crash, so none of them
        // is still at work on the root when unsynced data goes.
        BTFiles::SetDefault(nullptr);
        serving.clear();
        if (powerCut) {
            pages.Crash();
            faults.plan.Crash(false);
        }
    }
    if (powerCut) ForgetSyncState(dir);
    if (chdir(here)) out.status = -1;
    return out;
}
