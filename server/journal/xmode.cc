/*
 * Carries out one maintenance operation on a database, chosen by the first letter of the mode,
 * while the rest of the mode picks a variant. RunMaintenanceOperation builds its own Dm, opens the
 * journal for the letters that may need it, notes a new database where that applies, runs the
 * operation and flushes the journal last. Operations answer through the caller's Error, which
 * carries results such as the server id as well as failures, and longer reports go to the console.
 * A caller has to look at both the Error and the returned number.
 */
#include "server/journal/xmode.h"

#include <cstdio>
#include <ctime>
#include <memory>

#include "db/env.h"
#include "db/journal.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmadmin.h"
#include "dm/upgrade/dmrepair.h"
#include "dm/upgrade/dmtablecheck.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "schema/vocabserver.h"
#include "server/frame/msgserver.h"
#include "server/frame/serversettings.h"
#include "server/journal/jnlengine.h"
#include "server/journal/msgxmode.h"
#include "server/journal/upgrade.h"
#include "support/errorlog.h"
#include "support/options.h"
#include "support/strops.h"
#include "support/tunables.h"
#include "sys/filesys.h"

namespace {

void Print(const char *line) { ErrorLog::Console("%s", line); }

void UnicodeMode(Dm *dm, bool checkOnly, const StrPtr &fixFile, Error *e) {
    // A failed check returns before the note and the counter, so the database keeps its present
    // mode.
    CheckUtf8Tables(dm->Env(), fixFile, Tunables::Get(DT_SERVER) >= 1, e);
    if (e->Test()) return;
    // The note announces a database found clean, so it follows the check.
    if (dm->Journal()) {
        DbJournalNote note;
        note.type = 9;
        note.time = (int64_t)time(nullptr);
        note.s[0].Set(checkOnly ? "in" : "i");
        dm->Journal()->WriteNote(note, e);
        // Flushed before the counter is touched, so the journal holds the note ahead of the
        // switch. If the note cannot be written, the switch does not happen.
        dm->JournalFlush(e);
        if (e->Test()) return;
    }
    // The mode "in" does everything up to this point, including the note, and leaves the counter
    // alone.
    if (checkOnly) {
        Print("Server can be switched to Unicode mode - re-run without 'n'.\n");
        return;
    }
    dm->SetCounterInt(StrRef("unicode"), 1, 1, 0, e);
    if (!e->Test()) Print("Server switched to Unicode mode.\n");
}

void NewUser(Dm *dm, const StrPtr &mode, const StrPtr &given, Error *e) {
    StrBuf name;
    // A mode such as "ne" brings the name in encoded form. Decoding comes first, so the check
    // below sees the name that will be stored.
    if (mode.Length() > 1 && mode[1] == 'e') StrOps::DecodeAll(given, name);
    else name.Set(given);
    DmvValidateName(name, 0, e);
    if (e->Test()) return;
    DmAddSuperUser(dm, name, e);
}

int NewServer(Dm *dm, ServerSettings *settings, const StrPtr &mode, const Options *opts, int quiet, Error *e) {
    // A finished upgrade run leaves this counter above 0, so any other value than 0 means the
    // database was set up before. With quiet, the returned 1 is the only sign of that.
    if (dm->GetCounterInt(StrRef("upgrade"), 0, e) != 0 || e->Test()) {
        if (!e->Test() && !quiet) e->Set(MsgXmode::AlreadyInitialized);
        return 1;
    }
    // The modes "n" and "ne" create a Unicode server, and "nn" does not.
    bool unicode = mode == "n" || (mode.Length() > 1 && mode[1] == 'e');
    if (mode.Length() > 1 && mode[1] == 'n') unicode = false;
    if (unicode) {
        // Switched on before the first row is written, so everything stored below is handled in
        // the new mode.
        settings->Set("unicode", "1", e);
        StrBuf::SetUnicode(true);
        if (e->Test()) return 1;
    }
    {
        DbLockSet all(dm->Env());
        // Every table is held for writing until the block ends, so no other process sees a server
        // that is only half set up.
        all.LockAll(DbLockSet::WRITE, e);
        if (e->Test()) return 1;
        if (unicode) dm->SetCounterInt(StrRef("unicode"), 1, 1, 0, e);
        // A new database is at level 0, so this runs every step. It also raises the counter tested
        // at the top, which makes a second call refuse.
        if (!e->Test()) RunUpgrades(dm, settings, 1, e);
        const StrRef any("any");
        struct Var {
            const char *name, *value;
        } vars[] = {{"Q9LOG", "q9_log.txt"},    {"journalPrefix", "backups/back"}, {"server.allowpush", "1"},
                    {"server.allowfetch", "3"}, {"server.allowrewrite", "1"},      {"server", "0"},
                    {"monitor", "3"},           {"db.monitor.shared", "0"}};
        for (const Var &v : vars) {
            if (e->Test()) break;
            // The place on disk is prepared before the setting that names it is stored, and a
            // failure there ends the loop without storing it.
            if (StrRef(v.name) == "journalPrefix") {
                std::unique_ptr<FileSys> f(FileSys::Create(FST_TEXT));
                f->Set(StrRef("backups/back"));
                f->MkDir(e);
                if (e->Test()) break;
            }
            dm->SetConfig(any, StrRef(v.name), StrRef(v.value), nullptr, 0, e);
        }
        DmrDomain repo;
        // The depot row goes first and the domain row only after that succeeded, so a failure in
        // between does not leave a depot without its domain.
        if (!e->Test() && dm->GetDomain('d', StrRef("repo"), repo, 0, e)) {
            DmrDepot depot;
            if (dm->GetDepot(StrRef("repo"), depot, 0, e)) dm->DelDepot(depot, e);
            if (!e->Test()) dm->DelDomain(repo, e);
        }
        const StrPtr *user = opts ? opts->GetValue('u') : nullptr;
        if (!e->Test() && user) {
            NewUser(dm, mode, *user, e);
            // Stored only once the user has been added, so a rejected name does not leave this
            // setting behind.
            if (!e->Test()) dm->SetConfig(any, StrRef("dm.user.noautocreate"), StrRef("1"), nullptr, 0, e);
        }
    }
    if (e->Test()) return 1;
    // Success leaves a message in e as well, so the caller should go by the returned 0.
    if (!quiet) e->Set(MsgXmode::Initialized);
    return 0;
}

}   // namespace

// Without an argument this shows the services of the server's own row; with one it stores them
// first and then shows the result. The row must exist already, as none is created here.
void ShowServerServices(Dm *dm, ServerSettings *settings, int argc, const StrPtr *argv, Error *e) {
    if (settings->ServerId().IsEmpty()) {
        e->Set(MsgXmode::NoServerId);
        return;
    }
    StrBuf id;
    DmvSetSpecName(id, settings->ServerId(), e);
    if (e->Test()) return;
    DmrServer row;
    if (argc) {
        if (argc != 1 || argv[0].IsEmpty()) {
            e->Set(MsgXmode::UsageS);
            return;
        }
        int64_t services = 0;
        // Parsed before the row is fetched, so a bad list of services changes nothing.
        DmvParseServerServices(services, argv[0], e);
        if (e->Test()) return;
        if (!dm->GetServer(id, row, 0, e)) {
            if (!e->Test()) e->Set(MsgXmode::NoServer) << id;
            return;
        }
        row.SVservices = services;
        dm->PutServer(row, e);
        if (e->Test()) return;
    }
    // Read again even after a write, so the answer shows what the table holds and not what was
    // asked for.
    if (!dm->GetServer(id, row, 0, e)) {
        if (!e->Test()) e->Set(MsgXmode::NoServer) << id;
        return;
    }
    e->Set(MsgXmode::ServicesType) << id << DmvFmtServerServices(row.SVservices);
}

// Without an argument this shows the id; with one it stores it, but only while no id file exists.
// An id already in place is reported and never overwritten.
void ServerIdOperation(ServerSettings *settings, int argc, const StrPtr *argv, Error *e) {
    if (argc == 0) {
        if (settings->ServerIdFileExists()) e->Set(MsgXmode::ServerId) << settings->ServerId();
        else e->Set(MsgXmode::NoServerId);
        return;
    }
    if (argc != 1 || argv[0].IsEmpty()) {
        e->Set(MsgXmode::UsageD);
        return;
    }
    if (settings->ServerIdFileExists()) {
        e->Set(MsgXmode::HasServerId) << settings->ServerId();
        return;
    }
    StrBuf id;
    // The file gets the name as this call leaves it in id, not the raw argument.
    DmvSetSpecName(id, argv[0], e);
    if (e->Test()) return;
    settings->WriteServerId(id, e);
    if (!e->Test()) e->Set(MsgXmode::ServerId) << id;
}

// Returns 1 when the preparation fails or the letter is unknown, and otherwise what the letters
// 'n' and 'x' report; the other operations return 0 and tell of a failure only through e.
int RunMaintenanceOperation(const StrPtr *journal, const StrPtr &mode, ServerSettings *settings, const Options *opts,
                            const StrPtr &root, int argc, const StrPtr *argv, Error *e) {
    Dm dm(GetTableList(), nullptr, nullptr, nullptr);
    dm.SetPeeking(Tunables::Get(TN_DB_PEEKING));
    int quiet = opts && opts->GetValue('q') ? 1 : 0;
    const StrPtr *o = opts ? opts->GetValue('o') : nullptr;
    char letter = mode.Length() ? mode[0] : 0;
    // Used by the letters 'i' and 'x' only, each with a default name of its own.
    StrBuf fixFile(o ? o->Text() : (letter == 'i' ? "jnl.invalid-utf8" : "jnl.fix"));

    if (letter == 'v' || letter == 'x') dm.Env()->SetOffline(true);
    switch (letter) {
    case 'S':
    case 'U':
    case 'f':
    case 'i':
    case 'n':
    case 'u':
        // The journal must be open before NoteNewDatabase, which both groups of letters share. The
        // letters 'D' and 'r' enter below this line and so run without the journal, even when one
        // is named.
        if (journal) dm.OpenJournal(journal->Text(), e);
        if (e->Test()) return 1;
        [[fallthrough]];
    case 'D':
    case 'r':
        NoteNewDatabase(quiet, &dm, root, 0, e);
        if (e->Test()) return 1;
        break;
    // The two checking modes go straight on: no journal is opened and no new database is noted.
    case 'v':
    case 'x': break;
    default: e->Set(MsgXmode::UnknownOp); return 1;
    }

    int result = 0;
    switch (letter) {
    case 'D': ServerIdOperation(settings, argc, argv, e); break;
    case 'S': ShowServerServices(&dm, settings, argc, argv, e); break;
    case 'U':
        if (!argc) e->Set(MsgJnl::UnknownFlag);
        // Stops at the first step that fails, so later names are not run on a database in an
        // unexpected state.
        for (int i = 0; i < argc && !e->Test(); ++i) RunUpgradeStep(&dm, settings, argv[i], e);
        break;
    case 'f': RunDataRepair(&dm, settings, argc, argv, e); break;
    case 'i': UnicodeMode(&dm, mode == "in", fixFile, e); break;
    case 'n': result = NewServer(&dm, settings, mode, opts, quiet, e); break;
    case 'r': {
        StrBuf report;
        if (mode == "rU") dm.Env()->Repair(nullptr, report, e);
        else dm.Env()->VerifyTables(e, true, nullptr, 0, false, &report);
        // Printed whether or not e holds a failure, so what was found before it is not lost.
        Print(report.Text());
        break;
    }
    case 'u': RunUpgrades(&dm, settings, 0, e); break;
    case 'v': {
        StrBuf report;
        if (mode == "vU") dm.Env()->Validate(nullptr, report, e);
        else {
            dm.Env()->VerifyTables(e, false, nullptr, 0, true, &report);
            // Names an older server or a replayed journal let in, which
            // no command would create.
            Error ne;
            // Given an Error of its own, so the names are checked even after a failed verification
            // and both findings end up in one report.
            int bad = CheckRevisionNames(dm.Env(), report, &ne);
            if (!e->Test()) *e = ne;
            else if (bad) e->Set(MsgDmCheck::BadFileNames) << bad;
        }
        Print(report.Text());
        break;
    }
    case 'x': {
        DmCheckHeader header;
        header.header = true;
        header.flags = JournalNoteFlags(&dm, e);
        header.root.Set(root);
        // The journal is not opened in this mode; the header records only whether the file is
        // there.
        header.journal = journal && FileSys::FileExists(journal->Text());
        if (e->Test()) return 1;
        result = CheckTablePairs(dm.Env(), header, argc, argv, fixFile, quiet, e);
        break;
    }
    }
    // The flush takes place after a failed operation too. Its own failure then goes into the spare
    // Error, so the caller still sees the first one.
    Error flushing;
    if (dm.Journal()) dm.JournalFlush(e->Test() ? &flushing : e);
    return result;
}

// The repair's name is argv[0]. The settings are needed by two repairs only, the ones that take
// the server id.
void RunDataRepair(Dm *dm, ServerSettings *settings, int argc, const StrPtr *argv, Error *e) {
    if (argc < 1) {
        e->Set(MsgJnl::UnknownFlag);
        return;
    }
    // Written and flushed before any table is changed, so the journal shows which repair was begun
    // even if it stops halfway. When that fails, nothing is repaired.
    if (dm->Journal()) {
        DbJournalNote note;
        note.type = 10;
        note.time = (int64_t)time(nullptr);
        note.s[0].Set(argv[0]);
        dm->Journal()->WriteNote(note, e);
        dm->JournalFlush(e);
        if (e->Test()) return;
    }
    DbEnv *env = dm->Env();
    const StrPtr &name = argv[0];
    // Repairs with arguments get argv whole, name included, so their own arguments begin at
    // argv[1].
    if (name == "18362") RepairAuthTriggers(env, argc, argv, e);
    else if (name == "12904") RepairClientSlashes(env, argc, e);
    else if (name == "4164") RepairCopiedArchives(env, argc, e);
    else if (name == "3104") RepairReverseIntegs(env, argc, argv, e);
    else if (name == "925") RepairLocks(env, e);
    else if (name == "857") RepairTinyDb(argc, argv, e);
    else if (name == "43361") RepairMissingHave(env, e);
    else if (name == "48959") RepairSecondFactor(env, argc, argv, e);
    else if (name == "57689") RepairStreamTimes(env, e);
    else if (name == "index.domain.owner") RepairDomainOwnerIndex(env, e);
    else if (name == "66266") RepairTemplateCounters(env, e);
    else if (name == "71819") RepairCharsets(env, e);
    else if (name == "71917") RepairPromoteShelves(env, settings->ServerId(), e);
    else if (name == "update.rev.digest") RepairRevDigest(env, argc, argv, e);
    else if (name == "update.change.identity") {
        // Turns the configured number into the word the repair takes: 1 gives "uuid" and 3 gives
        // "serverid".
        int mode = settings->SubmitIdentity();
        StrRef identity(mode == 1 ? "uuid" : mode == 3 ? "serverid" : "");
        RepairChangeIdentity(env, identity, settings->ServerId(), argc, argv, e);
    } else e->Set(MsgJnl::UnknownFlag);
}
