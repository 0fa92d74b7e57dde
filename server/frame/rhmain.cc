// The server program's passes: options, settings, the one-shot modes, the
// listening service, the accept loop, shutdown and restart; the pid files;
// the accept step and the start-up commands.
#include "server/frame/rhmain.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "db/dbarray.h"
#include "db/env.h"
#include "db/journal.h"
#include "db/journalfile.h"
#include "db/journalsync.h"
#include "db/journaltail.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmbody.h"
#include "dm/dmconfiglist.h"
#include "dm/dmloggable.h"
#include "dm/streams/dmstreamspec.h"
#include "net/netendpoint.h"
#include "net/netsslcredentials.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabserver.h"
#include "server/delivery/rhcontent.h"
#include "server/dvcs/importsteps.h"
#include "server/frame/dispatch.h"
#include "server/frame/msgserver.h"
#include "server/frame/rh.h"
#include "server/frame/rhbackground.h"
#include "server/frame/rhmonitor.h"
#include "server/frame/rhoneshot.h"
#include "server/frame/rhservice.h"
#include "server/frame/serversettings.h"
#include "server/journal/jnlengine.h"
#include "support/cmdlongoptions.h"
#include "support/datetime.h"
#include "support/debug.h"
#include "support/digest.h"
#include "support/errorlog.h"
#include "support/msgsupport.h"
#include "support/options.h"
#include "support/strbuf.h"
#include "support/tunables.h"
#include "support/versions.h"
#include "sys/daemon.h"
#include "sys/enviro.h"
#include "sys/filesys.h"
#include "sys/process.h"
#include "sys/threader.h"

namespace {

const char ShortOpts[] = "?hViqJ:r:C:v:c:j:x:mG:sdfp:L:A:a:g:t:u:M:D:I+:k:K:P:b#zZUFo0";
const int LongOpts[] = {LO_PID_FILE, LO_SERVER_JAVA, LO_DAEMONSAFE, 0};
const LongOption ServerLongOptions[] = {
    {"java", LO_SERVER_JAVA, LongOption::NONE},
    {nullptr, 0, 0},
};

const char UsageText[] =
    "Usage: q9d [options]\n"
    "\n"
    "Server options:\n"
    "    -d              Run as a daemon (in the background)\n"
    "    -f              Run as a single-threaded (non-forking) daemon\n"
    "    -i              Run for inetd (socket on stdin/stdout)\n"
    "    -q              Run quietly (no startup messages)\n"
    "    --pid-file[=f]  Write the server's process id to f (default server.pid)\n"
    "    --daemonsafe    As -d, with standard input and output closed\n"
    "\n"
    "General options:\n"
    "    -h -?           Print this message\n"
    "    -V              Print the version\n"
    "    -A auditlog     Set Q9AUDIT (the audit log)\n"
    "    -Id description Server description (Q9DESCRIPTION)\n"
    "    -In name        Server name (Q9NAME)\n"
    "    -J journal      Set Q9JOURNAL (the journal; \"off\" for none)\n"
    "    -L log          Set Q9LOG (the error log)\n"
    "    -p port         Set Q9PORT (the listen address)\n"
    "    -r root         Set Q9ROOT (the server root)\n"
    "    -v level        Debug and tunable settings\n"
    "    -C level        Case handling of names\n"
    "\n"
    "Multi-server and replication options:\n"
    "    -a host:port    Authentication server (Q9AUTH)\n"
    "    -g host:port    Change-number server (Q9CHANGE)\n"
    "    -t host:port    Replication target (Q9TARGET)\n"
    "    -u serviceuser  Service user of the replica\n"
    "    -M readonly     Metadata replication mode\n"
    "    -D readonly|shared|ondemand|cache|none  Archive replication mode\n"
    "\n"
    "Checkpointing options:\n"
    "    -jc [prefix]    Journal-checkpoint and rotate\n"
    "    -jd file        Write a checkpoint to file\n"
    "    -jj [prefix]    Rotate the journal\n"
    "    -jr file ...    Restore from checkpoint and journal files\n"
    "    -jv file        Verify the integrity of a checkpoint or journal\n"
    "    -z              Compressed checkpoints and journals\n"
    "\n"
    "Journal restore options:\n"
    "    -s              With -jr: record the restored position in the state file\n"
    "\n"
    "Database processing options:\n"
    "    -xf             Repair the database tables\n"
    "    -xu             Upgrade the database\n"
    "    -xv             Validate the database tables\n"
    "    -xx             Check the consistency of the tables\n"
    "\n"
    "Journal dump and restore filters:\n"
    "    -k tables       Only the named tables\n"
    "    -K tables       All but the named tables\n"
    "    -P serverid     The filters of a replica\n"
    "    -b -F -o -0 -Z -U  Further filters and options of the maintenance modes\n"
    "\n"
    "Certificate options:\n"
    "    -Gc             Generate a private key and certificate\n"
    "    -Gf             Print the certificate's fingerprint\n"
    "\n"
    "Configuration options:\n"
    "    -cset [server#]var=value   Set a configuration variable\n"
    "    -cunset [server#]var       Unset a configuration variable\n"
    "    -cshow                     Show the configuration variables\n";

// Process-wide, kept across passes (the main thread alone touches them).
int passCount = 0;
int handshakeFailures = 0;
int lastReportedWorkers = 0;
// The main thread's debug output (to the error log), put back whenever a
// handler run inline has installed its own.
Q9DebugConfig *mainDebug = nullptr;

void MainDebugOutput() {
    if (mainDebug) mainDebug->Install();
}

const char *ModeName(int mode) {
    switch (mode) {
    case 0: return "single";
    case 2: return "daemon";
    case 4: return "daemonsafe";
    default: return nullptr;
    }
}

void VersionText(StrBuf &out) {
    out.Set("Q9D/");
    out.Append(VersionInfo::Platform());
    out.Append("/");
    out.Append(VersionInfo::Release());
    out.Append("/");
    out.Append(VersionInfo::Change());
    out.Append(" (");
    out.Append(VersionInfo::Date());
    out.Append(")");
}

bool ClusterManaged(ServerSettings *s) {
    bool zk = s->HasService(ServerSettings::SVC_ZK_MANAGED);
    return zk &&
           (s->HasService(ServerSettings::SVC_JOURNALCOPY) || s->HasService(ServerSettings::SVC_DISTRIBUTED_MASTER) ||
            s->HasService(ServerSettings::SVC_LOCAL_OPENS));
}

void LogThreaderWarning(const Error &msg, void *) { ErrorLog::Process().Report(&msg, ErrorLog::REPORT_FULL); }

void WriteNote(Dm *dm, int type, int number, const StrPtr *texts, int count, Error *e) {
    DbJournal *j = dm->Journal();
    if (!j) return;
    DbJournalNote n;
    n.type = type;
    n.time = DateTime::Now();
    n.n[0] = number;
    for (int i = 0; i < count && i < 5; i++) n.s[i].Set(texts[i]);
    j->WriteNote(n, e);
    if (!e->Test()) dm->JournalFlush(e);
}

// "-c set ...", "-c unset ...", "-c show".
int OfflineConfig(const StrPtr &arg, const StrPtr *journalName, Error *e) {
    Dm dm(GetTableList(), nullptr, nullptr, nullptr);
    if (journalName) dm.OpenJournal(journalName->Text(), e);
    if (e->Test()) {
        ErrorLog::Process().Report(e);
        return 1;
    }
    if (arg.StartsWith("set ", 4) || arg.StartsWith("unset ", 6)) {
        bool set = arg.StartsWith("set ", 4);
        StrRef rest(arg.Text() + (set ? 4 : 6), arg.Length() - (set ? 4 : 6));
        StrBuf server, var, value;
        ParseConfigArg(rest, server, var, value, set ? 1 : 0, e);
        if (!e->Test() && (var == "unicode" || (set && var == "Q9ROOT"))) {
            e->Set(MsgServer::ConfigNotChangeable) << var;
        }
        if (!e->Test() && set && var == "minClient") {
            StrBuf level;
            ParseMinClientRelease(level, value, 0, e);
            if (!e->Test()) value.Set(level);
        }
        if (!e->Test()) {
            if (set) dm.SetConfig(server, var, value, nullptr, 0, e);
            else dm.UnsetConfig(server, var, e);
        }
    } else {
        DmConfigList list(&dm, e);
        while (const DmrConfig *row = e->Test() ? nullptr : list.Next()) {
            if (row->CFname == "configurationVersion") continue;
            Error line;
            DmConfigList::Format(*row, &line);
            StrBuf text;
            line.Fmt(text, Error::EF_PLAIN);
            fprintf(stderr, "%s\n", text.Text());
        }
    }
    dm.JournalFlush(e);
    if (e->GetSeverity() > E_EMPTY) ErrorLog::Process().Report(e);
    return e->Test() ? 1 : 0;
}

void ReportAndExit(Error *e) {
    if (e->Test()) ErrorLog::Process().Abort(e);
}

// Tables a writer killed between two commits left without a change the
// journal holds whole are mended before anything reads them. A clean root
// costs the reading of each table's header.
void MendTables(const StrPtr *journal, Error *e) {
    struct stat st;
    if (!journal || stat(journal->Text(), &st) < 0) return;
    DbEnv env(GetTableList());
    DbJournalFile in(DbJournalFile::Text);
    in.SetName(*journal);
    Error log;
    Error oe;
    in.Open(0, &oe);
    if (oe.Test()) return;
    env.MendUnfinished(&in, &log, e);
    in.Close(&oe);
    if (log.GetSeverity() > E_EMPTY) ErrorLog::Process().Report(&log);
}

// A journal torn inside a transaction (a power loss, a cut at rest) is cut
// back to its last complete one before the server appends to it.
void CutTornJournal(const StrPtr &journal, Error *e) {
    Error log;
    DbJournalCutTornTail(journal, &log, e);
    if (log.GetSeverity() > E_EMPTY) ErrorLog::Process().Report(&log);
}

// A rotation that its process's death cut short is finished before the
// server appends (under db.counters, which a rotation under way in another
// process holds to its end): each journal's text in one file. Whether the
// files show one is RecoverJournalRotation's first look.
void RecoverRotation(const StrPtr &journal, ServerSettings *settings, Error *e) {
    if (settings->HasService(ServerSettings::SVC_JOURNALCOPY)) {
        // A standby's journal is its master's, copied: only a note left
        // at its end goes.
        struct stat st;
        if (stat(journal.Text(), &st) < 0 || !st.st_size) return;
        DbEnv env(GetTableList());
        DbLockSet ls(&env);
        ls.GetDb(TBL_COUNTERS, DbLockSet::READ);
        if (!ls.Lock(e)) return;
        Error log;
        DbJournalCutStrayTrailer(journal, &log, e);
        if (log.GetSeverity() > E_EMPTY) ErrorLog::Process().Report(&log);
        return;
    }
    const StrPtr &root = settings->AbsRoot();
    RecoverJournalRotation(journal, settings, root.Length() ? root : StrRef("."), e);
}

// A clean stop leaves every table synced (the journal first): a restart
// after the system's then needs nothing of the live journal.
void HardenAtStop(DbEnv &env, const StrBuf &journal) {
    Error e;
    std::unique_ptr<FileSys> j = FileSys::Create(FST_BINARY);
    j->Set(journal);
    j->Open(FOM_READ, &e);
    if (e.Test()) return;   // no journal yet: no table waits for one
    j->Fsync(&e);
    Error ce;
    j->Close(&ce);
    if (!e.Test()) env.HardenTables(&e);
    if (e.Test()) ErrorLog::Process().Report(&e);
}

}   // namespace

bool IsOfflineConfigArg(const StrPtr &v) {
    return v.StartsWith("set ", 4) || v.StartsWith("show", 4) || v.StartsWith("unset ", 6);
}

// Written beside the file and renamed over it, so that a reader (a restart
// rewrites it while the server is listening) never sees it missing or empty.
// The temporary is the process's own: servers of one root starting at once
// ("-i" children) would otherwise rename each other's away.
void WritePidFile(const StrPtr &name, Error *e) {
    StrBuf temp(name);
    temp << ".new." << (int64_t)getpid();
    FILE *f = fopen(temp.Text(), "w");
    if (!f) {
        e->Sys("open", temp.Text());
        return;
    }
    bool written = fprintf(f, "%d\n", (int)getpid()) >= 0;
    if (fclose(f) || !written) {
        e->Sys("write", temp.Text());
        unlink(temp.Text());
        return;
    }
    if (rename(temp.Text(), name.Text())) {
        e->Sys("rename", name.Text());
        unlink(temp.Text());
    }
}

void RemovePidFile(const StrPtr &name) {
    struct stat st;
    if (!stat(name.Text(), &st)) unlink(name.Text());
}

namespace {

void ClusterPidName(ServerSettings *s, StrBuf &out) {
    out.Set(s->AbsRoot().IsEmpty() ? StrRef(".") : StrRef(s->AbsRoot()));
    out.Append("/");
    out.Append(s->ServerId());
    out.Append(".pid");
}

}   // namespace

void WriteClusterPidFile(ServerSettings *s, Error *e) {
    StrBuf name;
    ClusterPidName(s, name);
    WritePidFile(name, e);
}

void RemoveClusterPidFile(ServerSettings *s, Error *) {
    StrBuf name;
    ClusterPidName(s, name);
    RemovePidFile(name);
}

void ReportErrorAsEvents(void *context, const Error *e) {
    ServerSettings *s = (ServerSettings *)context;
    if (!s || !e || e->GetSeverity() < E_WARN || s->ServerLogCount() == 0) return;
    for (int i = e->GetErrorCount(); i >= 1; --i) {
        StrBuf text;
        e->FmtIds(i, text);
        DmEventLoggable ev(DmEventLoggable::ERROR_LOG, text);
        s->LogEvent(ev);
    }
}

static void LogServerEvent(ServerSettings *s, int code, const StrPtr &text) {
    DmEventLoggable ev(code, text);
    s->LogEvent(ev);
}

void LaunchStartupCommands(Dm *startupDm, RhService *service, Threader *threader, Error *e) {
    if (service->EndpointIsStdio()) return;
    ServerSettings *s = service->Settings();
    std::vector<StrBuf> names;
    if (!s->Name().IsEmpty()) names.push_back(s->Name());
    bool cluster = s->HasService(ServerSettings::SVC_ZK_MANAGED) &&
                   (s->HasService(ServerSettings::SVC_LOCAL_OPENS) || s->HasService(ServerSettings::SVC_JOURNALCOPY));
    if (cluster && !s->ClusterId().IsEmpty()) names.push_back(s->ClusterId());
    for (const StrBuf &name : names) {
        for (int n = 1;; n++) {
            StrBuf var("startup.");
            var.Append(StrNum(n));
            StrBuf value;
            if (!startupDm->GetConfig(name, var, value, 1, e)) break;
            if (e->Test()) return;
            auto *rh = new BackgroundRh(service);
            rh->SetCommand(value, e);
            if (e->Test()) {
                delete rh;
                ErrorLog::Process().Abort(e);
            }
            // A command that fails is logged by its worker; the server
            // goes on, and the next pass starts it again.
            threader->Launch(new RhThread(rh));
        }
    }
}

namespace {

// Waits until a connection is waiting, a stop or restart is asked, or the
// listening socket is gone; finished workers are collected meanwhile, so
// none stays a zombie while the server is idle.
void WaitForConnection(RhService *service, Threader *threader, JournalWatch *watch) {
    NetTcpEndPoint *tcp = dynamic_cast<NetTcpEndPoint *>(service->GetEndpoint());
    if (!tcp) return;
    for (;;) {
        if (watch) watch->Check();
        int fd = tcp->GetListenFd();
        if (fd < 0 || !threader || threader->IsQuit() || threader->IsRestart()) return;
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, 1000);
        if (r != 0) return;   // ready, failed or interrupted: accept decides
        threader->GetThreadCount();
    }
}

}   // namespace

JournalWatch::JournalWatch(const StrPtr &journal) : name(journal) {
    if (!name.IsEmpty()) group = DbJournalSync::Attach(name);
}

JournalWatch::~JournalWatch() { DbJournalSync::Detach(group); }

void JournalWatch::Check() {
    if (!group) return;
    uint32_t failures = group->Failures();
    if (failures == seen && !stopped) return;
    // The mend takes every journaled table's write lock: writers at work
    // end first, their commits failing with the stop.
    DbEnv env(GetTableList());
    Error report, e;
    env.MendStopped(name, &report, &e);
    if (e.Test()) {
        stopped = true;
        if (!logged) ErrorLog::Process().Report(&e);
        logged = true;
        return;
    }
    seen = failures;
    stopped = logged = false;
    if (report.GetSeverity() > E_EMPTY) ErrorLog::Process().Report(&report);
}

void JournalWatch::KnowDurableEnd(Error *e) {
    if (!group || stopped) return;
    std::unique_ptr<FileSys> j = FileSys::Create(FST_BINARY);
    j->Set(name);
    Error oe;
    j->Open(FOM_READ, &oe);
    if (oe.Test()) return;
    int64_t end = 0;
    bool stop = false, syncing = false;
    if (group->DurableEnd(j.get(), end, stop, syncing) && end < 0 && !stop && !syncing) group->Sync(j.get(), 0, e);
    j->Close(&oe);
}

bool AcceptConnection(int &connectionNumber, Threader *threader, RhService *service, int &runningEstimate,
                      int maxCommands, Error *e, JournalWatch *watch) {
    WaitForConnection(service, threader, watch);
    Rh *rh = new Rh(service);
    rh->connectionNumber = ++connectionNumber;
    ServerSettings *s = service->Settings();
    if (!s->Log().IsEmpty()) rh->settings->GetErrorLog().SetLog(s->Log().Text());

    NetEndPoint *ep = service->GetEndpoint();
    std::unique_ptr<NetTransport> t = ep->Accept(e);
    bool accepted = t != nullptr;
    if (t) rh->Attach(std::move(t));

    if (threader && (threader->IsQuit() || threader->IsRestart())) {
        e->Clear();
        if (rh->IsConnected()) rh->Rpc::Release();
        rh->Disconnect();
        delete rh;
        return false;
    }
    if (e->Test() || !accepted) {
        if (!e->Test()) e->Set(MsgServer::HandshakeFailed);
        else e->Set(MsgServer::HandshakeFailed);
        rh->LogError(e);
        delete rh;
        e->Clear();
        if (handshakeFailures++ > 10) {
            sleep(1);
            handshakeFailures = 0;
        }
        return true;
    }
    handshakeFailures = 0;

    int count = threader ? threader->GetThreadCount() : -1;
    bool refuse = false;
    int running = 0;
    if (count >= 0) {
        if (count > lastReportedWorkers || 2 * count < lastReportedWorkers) {
            lastReportedWorkers = count;
            if (count > 4 && (maxCommands || Tunables::Get(DT_SERVER) >= 1)) {
                StrBuf prefix;
                DebugPrintPrefix(prefix);
                DebugPrintf("%sServer is now using %d active threads.\n", prefix.Text(), count);
            }
        }
        running = count + 1;
        refuse = running > 0 && maxCommands > 0 && running > maxCommands;
    } else if (s->Monitor() && maxCommands) {
        // Without a worker count the monitor table is the estimate, once
        // monitor rows exist.
        ++runningEstimate;
    }

    if (refuse && !ep->IsSsl()) {
        // A plain connection is refused at once: the message fits the
        // socket's buffer, so this never waits for the client.
        Error msg;
        msg.Set(MsgServer::MaxCommands) << maxCommands;
        rh->ReportIfError(&msg);
        rh->Rpc::Release();
        // Never waits here: the accept loop serves everyone.
        rh->CloseRefused(0);
        delete rh;
        return true;
    }
    // A refused TLS connection needs its handshake, which runs on the
    // worker like every other. Refusing workers are as many as the limit
    // at most: past that a TLS connection is closed unanswered, so that
    // connections that never finish a handshake cannot take a worker each.
    if (refuse && running > 2 * maxCommands) {
        rh->Disconnect();
        delete rh;
        return true;
    }
    if (refuse) rh->refuseMaxCommands = maxCommands;
    threader->Launch(new RhThread(rh));
    MainDebugOutput();
    return true;
}

namespace {

// One pass of the program: its command line, and what the pass runs.
struct ServerPass {
    std::vector<char *> args;
    Options opts;
    int ac = 0;
    char **av = nullptr;   // the arguments the options leave
    StrBuf journalName{"journal"}, rootDir{"."};
    // "-cset" or "-cunset" given its setting as the next word.
    StrBuf configArg;
    bool haveJournal = true, quiet = false, inetd = false;
    bool oneShot = false, noServerLogs = false;
};

// Nothing of the last pass stays: tunables, case mode, Unicode flag, the
// error log's file and hook.
void ResetProcessState() {
    Tunables::ResetAll();
    StrPtr::SetCaseFolding(0, false);
    StrPtr::SetUnicode(false);
    ErrorLog::Process().UnsetLogFile();
    ErrorLog::Process().SetHook(nullptr, nullptr);
}

// The options of the pass, checked; false with the exit code set when the
// program ends here (usage, version, an offline configuration change).
bool ReadCommandLine(int argc, char **argv, Enviro &env, ServerPass &p, int &exitCode) {
    Error e;
    p.args.assign(argv, argv + argc);
    if (const char *v = env.Get("Q9JOURNAL")) p.journalName.Set(v);
    if (const char *v = env.Get("Q9ROOT")) p.rootDir.Set(v);

    p.ac = argc - 1;
    p.av = p.args.data() + 1;
    Options &opts = p.opts;
    opts.Parse(p.ac, p.av, ShortOpts, LongOpts,
               Options::NONE | Options::ONE | Options::TWO | Options::THREE | Options::MORE, MsgServer::Usage, &e);
    ReportAndExit(&e);

    p.quiet = opts['q'] || opts['i'];
    p.inetd = opts['i'] != nullptr;
    if (const StrPtr *v = opts['J']) p.journalName.Set(*v);
    if (const StrPtr *v = opts['r']) p.rootDir.Set(*v);
    if (const StrPtr *v = opts['C']) StrPtr::SetCaseFolding(v->Atoi(), true);
    if (p.journalName == "off") p.haveJournal = false;

    // The usage shows "-cset [server#]var=value": the setting may be the
    // option's own text ("-cset r1#var=value" quoted as one word) or the
    // word after it.
    const StrPtr *cv = opts['c'];
    if (cv && (*cv == "set" || *cv == "unset") && p.ac == 1) {
        p.configArg << *cv << " " << p.av[0];
        cv = &p.configArg;
        p.ac = 0;
    }

    // Arguments belong to the one-shot modes; -s only to a journal restore.
    const StrPtr *j = opts['j'];
    if (!opts['m'] && !j && !opts['x'] && !opts['G']) {
        if (p.ac > 0) {
            e.Set(MsgSupport::OptionUnexpected);
            e.Set(MsgServer::Usage);
        }
        if (!e.Test() && opts['s']) e.Set(MsgServer::Usage);
        ReportAndExit(&e);
    } else if (opts['s']) {
        if (!(j && j->StartsWith("r", 1))) e.Set(MsgServer::Usage);
        ReportAndExit(&e);
    }

    if (opts['h'] || opts['?']) {
        fputs(UsageText, stdout);
        fflush(stdout);
        exitCode = 0;
        return false;
    }
    if (opts['V']) {
        StrBuf notices;
        AppendVersionNotices(notices, "Q9D");
        fputs(notices.Text(), stdout);
        fflush(stdout);
    }
    if (passCount == 0 && chdir(p.rootDir.Text())) {
        e.Sys("chdir", p.rootDir.Text());
        e.Set(MsgServer::BadRoot);
        ErrorLog::Process().Abort(&e);
    }
    if (opts['V']) {
        exitCode = 0;
        return false;
    }
    for (int i = 0; const StrPtr *v = opts.GetValue('v', 0, i); i++) Tunables::Set(*v);

    p.oneShot = j || opts['c'] || opts['x'] || opts['m'] || opts['G'];
    const StrPtr *xv = opts['x'];
    p.noServerLogs = (j && (j->StartsWith("d", 1) || j->StartsWith("v", 1))) ||
                     (xv && (xv->StartsWith("v", 1) || xv->StartsWith("x", 1)));

    if (cv && IsOfflineConfigArg(*cv)) {
        StrBuf jn(p.journalName);
        exitCode = OfflineConfig(*cv, p.haveJournal ? &jn : nullptr, &e);
        return false;
    }
    return true;
}

// The settings of the pass, with the journal they name.
ServerSettings *LoadSettings(ServerPass &p, Enviro &env) {
    Error e;
    ServerSettings *settings = new ServerSettings;
    if (p.noServerLogs) settings->DisableServerLogs();
    ServerGlobals globals;
    settings->Load(settings, nullptr, globals, &env, &p.opts, &e);
    settings->DebugConfig().SetErrorLog(&ErrorLog::Process());
    if (!settings->Log().IsEmpty() && !p.oneShot) ErrorLog::Process().SetLog(settings->Log().Text());
    ReportAndExit(&e);
    if (Tunables::Get(TN_DB_PEEKING) > 0 && Tunables::Get(DT_PEEK) >= 1) DebugPrintf("setting peek lock order\n");
    p.haveJournal = !settings->Journal().IsEmpty();
    if (p.haveJournal) p.journalName.Set(settings->Journal());
    ErrorLog::Process().SetHook(ReportErrorAsEvents, settings);
    return settings;
}

// A one-shot mode (-j, -c, -x, -m, -G): its exit status.
int RunOneShot(ServerPass &p, ServerSettings *settings, Enviro &env) {
    Error e;
    int result = 0;
    StrBuf jn(p.journalName);
    const StrPtr *journal = p.haveJournal ? &jn : nullptr;
    // Read as an array of StrPtr: a StrRef adds nothing to it.
    static_assert(sizeof(StrRef) == sizeof(StrPtr));
    std::vector<StrRef> rest(p.av, p.av + p.ac);
    StrPtr *restArgs = rest.empty() ? nullptr : rest.data();
    Options &opts = p.opts;
    if (const StrPtr *jv = opts['j']) {
        LogServerEvent(settings, DmEventLoggable::JOURNAL, StrBuf() << "j" << *jv);
        if (jv->StartsWith("c", 1) || jv->StartsWith("j", 1)) MendTables(journal, &e);
        if (!e.Test()) result = RunJournalCommand(journal, settings, *jv, &opts, p.rootDir, p.ac, restArgs, &e);
    } else if (const StrPtr *cv = opts['c']) {
        result = RunLockedCommand(*cv, &e);
    } else if (const StrPtr *xv = opts['x']) {
        // Maintenance output goes to standard error, not to the server's
        // log.
        settings->GetErrorLog().UnsetLogFile();
        LogServerEvent(settings, DmEventLoggable::MAINTENANCE, StrBuf() << "x" << *xv);
        if (xv->StartsWith("v", 1)) {
            Error se;
            RhSweepDepotTemps(settings, DateTime::Now(), &se);
            // Tables a system restart left behind the journal are verified
            // as the journal has them.
            MendTables(journal, &e);
        }
        result = RunDatabaseOperation(journal, *xv, settings, &opts, p.rootDir, &env, p.ac, restArgs, &e);
    } else if (opts['m']) {
        result = RunMetadataDump(opts['m'], &opts, p.ac, restArgs, &e);
    } else if (const StrPtr *g = opts['G']) {
        if (!g->StartsWith("c", 1) && !g->StartsWith("f", 1)) {
            e.Set(MsgServer::UnknownCommand);
        } else {
            RunSslCredentialsTool(g->StartsWith("c", 1) ? 1 : 2, &e);
            const char *sslDir = env.Get("Q9SSLDIR");
            LogServerEvent(settings, DmEventLoggable::KEYS,
                           StrBuf() << "q9d -G" << *g << " Q9SSLDIR=" << (sslDir ? sslDir : ""));
        }
    }
    ErrorLog::Process().SetHook(nullptr, nullptr);
    delete settings;
    MainDebugOutput();
    ErrorLog::Process().Abort(&e);
    if (e.GetSeverity() > E_EMPTY) ErrorLog::Process().Report(&e);
    return result;
}

// What the protocol message tells every client of this server.
void SetServerProtocol(RhService *service, ServerSettings *settings) {
    service->SetProtocol("xfiles", "7");
    service->SetProtocol("server", "3");
    service->SetProtocol("server2", StrNum(SchemaServerLevel));
    service->SetProtocol("serverID", settings->ServerId());
    service->SetProtocol("revver", StrNum(GetSchemas().rev->Version()));
    if (settings->Unicode()) {
        service->SetProtocol("unicode", "1");
        StrPtr::SetUnicode(true);
    }
    if (StrPtr::CaseFolding() != 0) service->SetProtocol("nocase", "");
    int isDst = 0;
    int64_t now = DateTime::Now();
    int offset = DateTime::TzOffset(now, &isDst);
    if (isDst) offset -= 3600;
    service->SetProtocol("tzoffset", StrNum(offset));
}

// A replica needs both replication modes; a commit server ignores them
// with a warning.
void CheckReplicationModes(ServerSettings *settings, bool quiet) {
    Error e;
    int replicaFlags = settings->GetReplicaFlags();
    if (!replicaFlags && settings->GetDbReplicationMode() == -1 && settings->GetLbrReplicationMode() == -1) return;
    if (settings->GetDbReplicationMode() == -1) e.Set(MsgServer::MissingReplicationMode) << "-M/db.replication";
    else if (settings->GetLbrReplicationMode() == -1) e.Set(MsgServer::MissingReplicationMode) << "-D/lbr.replication";
    if (e.Test()) {
        if (!settings->Target().IsEmpty()) e.Set(MsgServer::TargetSetOnReplica);
        else e.Set(MsgServer::TargetMissingOnReplica);
    }
    if (settings->HasService(ServerSettings::SVC_DISTRIBUTED_MASTER)) {
        e.Clear();
        if (!quiet) {
            Error w;
            w.Set(MsgServer::CommitServerFlagsIgnored);
            ErrorLog::Process().Report(&w);
        }
    }
    ReportAndExit(&e);
}

// A pass of the listening server, from its start to its stop.
struct ListeningPass {
    ListeningPass(ServerPass &pass, ServerSettings *s) : p(pass), settings(s) {}

    ServerPass &p;
    ServerSettings *settings;
    RhService *service = nullptr;
    Dm *startupDm = nullptr;
    Threader *threader = nullptr;
    bool stdio = false, writesJournalNotes = false;
    int mode = 0;
    StrBuf pidFileName;
    // The live journal's watch, from the start's mend to the loop's end
    // (none for a standby, whose journal is a copy).
    std::unique_ptr<JournalWatch> watch;

    // The tables mended, the service listening with its dispatch tables
    // and protocol, the workers' threader made.
    void Start(Enviro &env, RhProcess *&hooks) {
        Error e;
        if (p.haveJournal) CutTornJournal(p.journalName, &e);
        ReportAndExit(&e);
        MendTables(p.haveJournal ? &p.journalName : nullptr, &e);
        ReportAndExit(&e);
        if (p.haveJournal) RecoverRotation(p.journalName, settings, &e);
        ReportAndExit(&e);
        service = new RhService(GetTableList(), settings, p.inetd, &p.opts, &env, &e);
        ReportAndExit(&e);
        passCount++;
        service->SetPassNumber(passCount);
        hooks = new RhProcess(service);

        startupDm = new Dm(GetTableList(), nullptr, &settings->StateFile(), nullptr);
        {
            // A counter that cannot be read leaves the logs numbered from
            // their files.
            Error counters;
            settings->InstallServerLogCounters(startupDm, &counters);
        }

        service->SetEndpoint(settings->Port(), &e);
        ReportAndExit(&e);
        stdio = service->EndpointIsStdio();
        writesJournalNotes = !stdio && !settings->HasService(ServerSettings::SVC_JOURNALCOPY) && p.haveJournal;
        if (!stdio) {
            // Temporary files of servers killed mid-write go before this
            // one takes connections.
            Error se;
            RhSweepDepotTemps(settings, DateTime::Now(), &se);
        }
        service->Listen(&e);
        ReportAndExit(&e);
        InstallDispatchTables(service, settings->ForwardsLogin(), settings->Auth());
        SetServerProtocol(service, settings);
        CheckReplicationModes(settings, p.quiet);

        if (!p.quiet) {
            // Console lines go to standard error: standard output may carry
            // a connection, and a foreground operator sees both.
            fprintf(stderr, "Varnholt Server %sstarting...\n", passCount > 1 ? "re-" : "");
        }
        mode = settings->ThreadingMode();
        if (stdio) mode = 0;
        if (passCount > 1 && (mode == 2 || mode == 4)) mode = 1;
        threader = ThreaderSetup(mode, hooks, &e);
        threader->SetLog(LogThreaderWarning, nullptr);
        if (e.GetSeverity() > E_EMPTY) ErrorLog::Process().Report(&e);
    }

    // The start told to the log, the pid files written, the journal's
    // start notes, the start-up commands launched.
    void Announce() {
        Error e;
        StrBuf version;
        VersionText(version);
        if (!settings->Log().IsEmpty() && !p.inetd) {
            Error msg;
            char date[DateTime::DateTimeBufSize];
            DateTime::Fmt(DateTime::Now(), date);
            msg.Set(passCount > 1 ? MsgServer::ServerRestarting : MsgServer::ServerStarting)
                << date << (int)getpid() << version << ModeName(mode);
            ErrorLog::Process().Report(&msg);
        }
        if (!p.inetd)
            LogServerEvent(settings, passCount > 1 ? DmEventLoggable::RESTART : DmEventLoggable::STARTUP,
                           StrRef(passCount > 1 ? "restart" : "startup"));

        if (ClusterManaged(settings)) WriteClusterPidFile(settings, &e);
        if (const StrPtr *pf = p.opts.GetValue(LO_PID_FILE); pf && !stdio) {
            pidFileName.Set(pf->IsEmpty() ? StrRef("server.pid") : StrRef(*pf));
            WritePidFile(pidFileName, &e);
        }
        ReportAndExit(&e);

        if (p.haveJournal) startupDm->OpenJournal(p.journalName.Text(), &e);
        // A standby writes no journal of its own: a file an earlier role
        // left at the journal's name is set aside.
        if (p.haveJournal && !e.Test() && settings->HasService(ServerSettings::SVC_JOURNALCOPY)) {
            if (DbJournal *j = startupDm->Journal()) j->SetNoWrite(true);
            BackupExistingFile(p.journalName);
        }
        const bool oneShotWriter = stdio && p.haveJournal && !settings->HasService(ServerSettings::SVC_JOURNALCOPY);
        if ((writesJournalNotes || oneShotWriter) && !e.Test()) {
            // A stop kept after every process of the root had gone (a sync
            // of the journal failed and no mend followed), or met by a
            // process beside this one: mended before anything is written,
            // or the start fails with its cause. A one-shot server may be
            // all a root has (one process per connection), so it mends the
            // same way, and while the mend fails it serves on, its commits
            // failing with the cause.
            watch = std::make_unique<JournalWatch>(p.journalName);
            watch->Check();
            if (oneShotWriter) {
                // A one-shot server syncs nothing at its start: when no
                // process of the root has synced this journal yet, a mend
                // after the first failed sync would not know what to keep.
                Error se;
                watch->KnowDurableEnd(&se);
                if (se.Test()) ErrorLog::Process().Report(&se);
            }
        }
        if (!e.Test()) {
            // An import killed before it unlocked left its files opened
            // and locked: this start clears them (or the next import).
            Error ie;
            ClearDeadImportsAtStart(startupDm, settings->AbsRoot(), &ie);
            if (ie.GetSeverity() > E_EMPTY) ErrorLog::Process().Report(&ie);
        }
        if (writesJournalNotes && !e.Test()) {
            StrBuf texts[4] = {settings->Port(), settings->AbsRoot(), settings->Name(), settings->ServerId()};
            WriteNote(startupDm, 7, 0, texts, 4, &e);
            if (ClusterManaged(settings)) {
                StrBuf ct[3] = {settings->Port(), settings->Name(), settings->ServerId()};
                int type = settings->HasService(ServerSettings::SVC_DISTRIBUTED_MASTER) ? 18
                           : settings->HasService(ServerSettings::SVC_LOCAL_OPENS)      ? 22
                                                                                        : 21;
                WriteNote(startupDm, type, 0, ct, 3, &e);
            }
        }
        if (writesJournalNotes && !e.Test()) {
            // Synced through the group commit, so that the durable end of
            // the journal is known from the start: a mend after a failed
            // sync cuts back to it (JournalWatch).
            if (DbJournal *j = startupDm->Journal()) j->SyncAll(&e);
        }
        if (e.IsFatal()) ErrorLog::Process().Abort(&e);
        if (e.GetSeverity() > E_EMPTY) ErrorLog::Process().Report(&e);
        e.Clear();
        LaunchStartupCommands(startupDm, service, threader, &e);
    }

    // Connections until a stop or restart (one for a connection on stdio).
    void Serve() {
        Error e;
        int maxCommands = Tunables::Get(TN_SERVER_MAXCOMMANDS);
        int connectionNumber = 0, runningEstimate = 0;
        {
            // The digests' library is set up here, once: each connection's
            // process forked from this one then starts with it ready
            // instead of setting it up again (milliseconds a command).
            MD5 md5;
            Sha1 sha1;
            Sha256 sha256;
        }
        for (;;) {
            if (!AcceptConnection(connectionNumber, threader, service, runningEstimate, maxCommands, &e, watch.get()))
                break;
            if (threader->IsQuit() || threader->IsRestart() || stdio) break;
        }
        if (!stdio && Tunables::Get(DT_CLUSTER) >= 5)
            DebugPrintf("Main out of processing loop, starting %s.\n", threader->IsQuit() ? "shutdown" : "restart");
        if (e.GetSeverity() > E_EMPTY) ErrorLog::Process().Report(&e);
    }

    // The workers reaped under every table's lock, the journal's stop note
    // and the tables made durable; the pid files and the log's last line
    // unless the pass restarts. Whether it restarts.
    bool Stop() {
        Error e;
        bool restart = threader->IsRestart() && !threader->IsQuit();
        if (threader->IsQuit() || threader->IsRestart()) {
            passCount++;
            service->SetPassNumber(passCount);
            service->Unlisten();
            DbEnv lockEnv(GetTableList());
            DbLockSet all(&lockEnv);
            if (Tunables::Get(DT_CLUSTER) >= 5) DebugPrintf("Main about to get db locks.\n");
            all.LockAll(DbLockSet::READ, &e);
            if (Tunables::Get(DT_CLUSTER) >= 5) DebugPrintf("Main now holding db locks.\n");
            if (e.GetSeverity() > E_EMPTY) ErrorLog::Process().Report(&e);
            e.Clear();
            if (writesJournalNotes) {
                startupDm->CloseJournal();
                startupDm->OpenJournal(p.journalName.Text(), &e);
                StrBuf t[1] = {settings->Port()};
                if (!e.Test()) WriteNote(startupDm, 8, restart ? 1 : 0, t, 1, &e);
                startupDm->CloseJournal();
                if (e.IsFatal()) ErrorLog::Process().Abort(&e);
                if (e.GetSeverity() > E_EMPTY) ErrorLog::Process().Report(&e);
                e.Clear();
            }
            if (Tunables::Get(DT_CLUSTER) >= 5) DebugPrintf("Starting reap.\n");
            threader->Reap();
            if (Tunables::Get(DT_CLUSTER) >= 5) DebugPrintf("Finished reap.\n");
            if (p.haveJournal) HardenAtStop(lockEnv, p.journalName);
            all.UnlockAll();
        }

        // A restart keeps its process, so its pid files stay; the next
        // pass rewrites them in place.
        if (!restart) {
            if (ClusterManaged(settings)) RemoveClusterPidFile(settings, &e);
            if (!pidFileName.IsEmpty()) RemovePidFile(pidFileName);
        }
        if (!restart && !settings->Log().IsEmpty() && !p.inetd) {
            Error msg;
            char date[DateTime::DateTimeBufSize];
            DateTime::Fmt(DateTime::Now(), date);
            msg.Set(MsgServer::ServerShutdown) << date << (int)getpid();
            ErrorLog::Process().Report(&msg);
        }
        if (!restart && !p.inetd) LogServerEvent(settings, DmEventLoggable::SHUTDOWN, StrRef("shutdown"));

        ErrorLog::Process().SetHook(nullptr, nullptr);
        delete startupDm;
        delete service;   // with its settings
        MainDebugOutput();
        return restart;
    }
};

}   // namespace

int ServerMain(int argc, char **argv) {
    EnsureStdFds();
    Options::AddLongOptions(ServerLongOptions);
    Options::AddLongOptions(CommandLongOptions);
    // Stream specs keep their open fields per client: the body tables
    // need the stream form's definition.
    DmBodies::SetSpecMaker(DmStreamSpecMaker);
    ErrorLog::Process().SetTag("Varnholt server");
    // Debug lines of the main thread go to the error log, never to
    // standard output (in inetd mode that is the connection).
    Q9DebugConfig debugOutput;
    debugOutput.SetErrorLog(&ErrorLog::Process());
    mainDebug = &debugOutput;
    MainDebugOutput();

    for (;;) {
        ResetProcessState();
        Enviro env;
        env.SetServerName("q9d");
        ServerPass p;
        int exitCode = 0;
        if (!ReadCommandLine(argc, argv, env, p, exitCode)) return exitCode;
        ServerSettings *settings = LoadSettings(p, env);
        if (p.oneShot) return RunOneShot(p, settings, env);

        ListeningPass pass(p, settings);
        RhProcess *hooks = nullptr;
        pass.Start(env, hooks);
        std::unique_ptr<RhProcess> ownHooks(hooks);
        pass.Announce();
        pass.Serve();
        const bool restart = pass.Stop();
        if (!restart || p.inetd) {
            if (!p.quiet) fprintf(stderr, "Varnholt Server stopped...\n");
            return 0;
        }
        // A restart: the next pass, in this process.
    }
}
