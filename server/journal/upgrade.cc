/*
 * Brings a database from its stored upgrade level to DmUpgradeTopLevel by running a table of steps
 * in index order, where the entry at index n takes level n to n + 1. RunUpgradesIn and
 * RunUpgradeStepIn hold the logic over an environment the caller gives; the wrappers build that
 * environment from the settings and pass no buffer, so their lines go to the console.
 * StartupUpgrade asks NeedsUpgrade first and then decides whether a quiet run may happen. Failures
 * travel in the caller's Error, which is tested between stages.
 */
#include "server/journal/upgrade.h"

#include <cstdio>

#include "db/env.h"
#include "db/journal.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/upgrade/dmupgrade.h"
#include "schema/schemas.h"
#include "server/frame/msgserver.h"
#include "server/frame/serversettings.h"
#include "support/errorlog.h"

namespace {

// The steps' environment from the server's settings: the root as the
// settings hold it (made absolute), else the one the caller knows, else
// the current directory (the server runs in its root); archives under
// "server.depot.root" when it is set.
class ServerUpgradeEnv : public DmUpgradeEnv {
public:
    // RootOf is static because it runs to make the base's argument, before this object exists.
    explicit ServerUpgradeEnv(ServerSettings *s, const StrPtr *given = nullptr) : DmUpgradeEnv(RootOf(s, given), s) {
        if (!s) return;
        const StrPtr &depots = s->Text(ST_DEPOT_ROOT);
        if (depots.IsEmpty()) return;
        StrBuf dir;
        // With root "/srv", the setting "arch" becomes "/srv/arch", while "/arch" is taken as it
        // stands.
        if (depots[0] != '/') dir << Root() << "/";
        dir << depots;
        SetArchiveRoot(dir);
    }

private:
    static StrBuf RootOf(ServerSettings *s, const StrPtr *given) {
        if (s && !s->AbsRoot().IsEmpty()) return StrBuf(s->AbsRoot());
        if (s && !s->Root().IsEmpty()) return StrBuf(s->Root());
        if (given && !given->IsEmpty()) return StrBuf(*given);
        return StrBuf(".");
    }
};

void Print(StrBuf *out, const StrPtr &text) {
    if (out) {
        out->Append(text);
        return;
    }
    ErrorLog::Console("%.*s", text.Length(), text.Text());
}

void PrintLine(StrBuf *out, const char *text) {
    StrBuf line(text);
    line << "\n";
    Print(out, line);
}

// Does nothing without a journal, so callers need no test of their own. Type 5 opens a whole run
// and also carries the level aimed for; type 6 marks one step and carries its name.
void Note(Dm *dm, int type, int level, const char *name, Error *e) {
    DbJournal *j = dm->Journal();
    if (!j) return;
    DbJournalNote n;
    n.type = type;
    n.n[0] = level;
    if (type == 5) n.n[1] = DmUpgradeTopLevel;
    if (name) n.s[0].Set(name);
    j->WriteNote(n, e);
}

void SetPast(int level, Error *e) { e->Set(MsgUpgrade::PastLevel) << StrNum(level) << StrNum(DmUpgradeTopLevel); }

}   // namespace

int NeedsUpgrade(Dm *dm, const StrPtr &root, Error *e) {
    const int level = DmUpgradeLevel(*dm, e);
    if (e->Test()) return 0;
    // Answered before the comparisons, so that a new database is not reported as an old one.
    if (level == 0) return 1;
    if (level > DmUpgradeTopLevel) {
        SetPast(level, e);
        return 0;
    }
    if (level == DmUpgradeTopLevel) return 0;
    // Here the answer 1 comes together with a failure in e, which a caller has to clear before it
    // can run the steps.
    e->Set(MsgUpgrade::OldLevel) << StrNum(level) << root << StrNum(DmUpgradeTopLevel);
    return 1;
}

void RunUpgradesIn(Dm *dm, DmUpgradeEnv &env, int quiet, StrBuf *out, Error *e) {
    // Held for the whole run; each step's own sets count them as theirs.
    DbLockSet ls(dm->Env());
    // Both locks are taken before the level is read, so no other process can move it between the
    // reading and the steps.
    ls.GetDb(TBL_CONFIG, DbLockSet::WRITE);
    ls.GetDb(TBL_COUNTERS, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;

    int level = DmUpgradeLevel(*dm, e);
    if (e->Test()) return;
    if (level > DmUpgradeTopLevel) {
        SetPast(level, e);
        return;
    }
    if (level < DmUpgradeTopLevel && !quiet) {
        Note(dm, 5, level, nullptr, e);
        if (e->Test()) return;
    }
    const DmUpgradeStep *steps = DmUpgradeSteps();
    // A database at level 3 begins with steps[3]. An entry without a name runs nothing, yet the
    // level still moves past it.
    for (; level < DmUpgradeTopLevel; ++level) {
        const DmUpgradeStep &s = steps[level];
        if (s.name) {
            if (!quiet) {
                PrintLine(out, s.description);
                // Written before the step runs, so it stands in the journal ahead of anything the
                // step itself writes there.
                Note(dm, 6, level, s.name, e);
                if (e->Test()) return;
            }
            s.op(*dm, env, e);
            if (e->Test()) return;
        }
        DmSetUpgradeLevel(*dm, level + 1, e);
        if (e->Test()) return;
        // Matched by function, not by name or index, so the follow-up stays with its step wherever
        // that sits in the table.
        if (s.op == DmManglePasswords) {
            DmUpgradePassedPasswords(*dm, e);
            if (e->Test()) return;
        }
    }
    if (!quiet) PrintLine(out, "...upgrades done");
}

void RunUpgradeStepIn(Dm *dm, DmUpgradeEnv &env, const StrPtr &name, StrBuf *out, Error *e) {
    const DmUpgradeStep *steps = DmUpgradeSteps();
    for (int level = 0; level < DmUpgradeTopLevel; ++level) {
        const DmUpgradeStep &s = steps[level];
        // Testing for a null name first also keeps it out of the comparison.
        if (!s.name || name != s.name) continue;
        PrintLine(out, s.description);
        Note(dm, 6, level, s.name, e);
        if (e->Test()) return;
        // This path does not raise the stored level, so a later full run that starts at or below
        // this index performs the step again.
        s.op(*dm, env, e);
        return;
    }
    PrintLine(out, "Upgrade options are:");
    for (int level = 0; level < DmUpgradeTopLevel; ++level) {
        const DmUpgradeStep &s = steps[level];
        if (!s.name) continue;
        StrBuf line;
        line << "\t" << s.name << ": " << s.description << "\n";
        Print(out, line);
    }
}

void RunUpgrades(Dm *dm, ServerSettings *settings, int quiet, Error *e) {
    ServerUpgradeEnv env(settings);
    RunUpgradesIn(dm, env, quiet, nullptr, e);
}

void RunUpgradeStep(Dm *dm, ServerSettings *settings, const StrPtr &name, Error *e) {
    ServerUpgradeEnv env(settings);
    RunUpgradeStepIn(dm, env, name, nullptr, e);
}

void StartupUpgrade(Dm *dm, ServerSettings *settings, const StrPtr &root, int runFirst, int metadataWritable,
                    Error *e) {
    if (!NeedsUpgrade(dm, root, e)) return;
    ServerUpgradeEnv env(settings, &root);
    bool ranFirst = false;
    if (runFirst || (settings && settings->HasService(SvcDvcsLocal))) {
        // Drops the old-level failure; left in e, it would make the run return before its first
        // step.
        e->Clear();
        RunUpgradesIn(dm, env, 1, nullptr, e);
        ranFirst = true;
    }
    // An old database that had no early run stops here with the failure NeedsUpgrade set. A new
    // one goes on, since level 0 sets none.
    if (e->Test()) return;
    if (metadataWritable) {
        // A new database is brought up here; after the early run this
        // finds nothing left to do.
        RunUpgradesIn(dm, env, 1, nullptr, e);
        if (!e->Test()) dm->JournalFlush(e);
    } else if (!ranFirst) {
        e->Set(MsgServer::ReplicaNoUpgrade);
    }
}

void UpgradeOffline(Dm *dm, ServerSettings *settings, Error *e) {
    e->Clear();
    RunUpgrades(dm, settings, 0, e);
}

void UpgradeStepsOffline(Dm *dm, ServerSettings *settings, const StrPtr *names, int count, Error *e) {
    for (int i = 0; i < count && !e->Test(); ++i) RunUpgradeStep(dm, settings, names[i], e);
}
