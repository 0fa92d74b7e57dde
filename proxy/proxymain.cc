#include "proxy/proxymain.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "lbr/lbrstatus.h"
#include "net/netendpoint.h"
#include "net/netsslcredentials.h"
#include "proxy/msgproxy.h"
#include "proxy/px.h"
#include "proxy/pxmonitor.h"
#include "proxy/pxservice.h"
#include "support/datetime.h"
#include "support/debug.h"
#include "support/digest.h"
#include "support/errorlog.h"
#include "support/options.h"
#include "support/strops.h"
#include "support/tunables.h"
#include "support/versions.h"
#include "sys/daemon.h"
#include "sys/enviro.h"
#include "sys/tempsweep.h"
#include "sys/threader.h"
#include "sys/ticketfile.h"

namespace {

const char *const ShortOpts = "?dfhiwkcm.p:lL:qv:u:r:t:e:sG:SVz0I+X:";
const char *const DefaultTarget = "localhost:1666";
const char *const DefaultTransferPort = "rsh:q9x3 -i";

const char *const UsageText =
    "Usage:\n"
    "\n"
    "    q9p [ options ]\n"
    "\n"
    "    Proxy options:\n"
    "\t-c\t\tDo not compress proxy <-> server connection\n"
    "\t-d\t\trun as a daemon (fork first, then run)\n"
    "\t-f\t\trun as single-threaded server\n"
    "\t-i\t\trun for inetd (socket on stdin/stdout)\n"
    "\t-q\t\tsuppress startup messages\n"
    "\t-r cache\tset proxy cache directory (default $Q9PCACHE)\n"
    "\t-p port\t\tport proxy serves (default $Q9PORT, 1666)\n"
    "\t-t port\t\tport proxy uses to connect to a server\n"
    "\t\t\t(default $Q9TARGET, localhost:1666)\n"
    "\t-u service\tVarnholt user to authorize proxy\n"
    "\n"
    "    General Options:\n"
    "\t-h -?\t\tprint this message\n"
    "\t-V\t\tprint server version\n"
    "\t-v level\tdebug modes (default $Q9DEBUG)\n"
    "\t-L log\t\tset error log (default $Q9LOG, stderr)\n"
    "\n"
    "    Proxy certificate handling options:\n"
    "\t-Gc\t\tgenerate private key and certificate and quit\n"
    "\t-Gf\t\tdisplay the fingerprint of the public key and quit\n"
    "\n"
    "    Proxy monitoring options:\n"
    "\t-l\t\tShow in-flight file requests to server (-s: summary)\n"
    "\t-v lbr.stat.interval=N\n"
    "\t\t\tSet the file status interval in seconds (default 0)\n"
    "\t-v proxy.monitor.level=N\n"
    "\t\t\t0: monitoring disabled (default)\n"
    "\t\t\t1: monitor file transfers only\n"
    "\t\t\t2: monitor all operations\n"
    "\t\t\t3: monitor all traffic for all operations\n"
    "\t-v proxy.monitor.interval=N\n"
    "\t\t\tSet the monitoring interval in seconds (default 10)\n"
    "\t-mN\t\tShow currently-active connections and their status\n"
    "\t\t\t(requires -vproxy.monitor.level >= 1)\n"
    "\t\t\tThe optional argument specifies the level of detail,\n"
    "\t\t\twhere -m1 shows less detail, and -m3 shows the most.\n"
    "\n"
    "    Proxy archive cache options:\n"
    "\t-e size\t\tproxy should only cache files larger than size\n"
    "\t-S\t\tDisable cache fault coordination\n"
    "\t-vnet.maxfaultpub=N     Set maximum size of coordinated cache faults\n"
    "\t-vlbr.proxy.case=N\n"
    "\t\t\tCase folding:\n"
    "\t\t\t1: file paths are always case-insensitive\n"
    "\t\t\t2: file paths are insensitive if server is insensitive\n"
    "\t\t\t3: file paths are never case-insensitive\n"
    "\t\t\tWhen changing lbr.proxy.case, remove the existing\n"
    "\t\t\tcache to ensure all cache contents obey the new\n"
    "\t\t\tsettings.\n"
    "\n"
    "    Proxy external transfer options:\n"
    "\t-X c=config\ttransfer service configuration\n"
    "\t-X p=port\ttransfer service port (default rsh:q9x3 -i)\n";

class PxProcess : public Process {
public:
    explicit PxProcess(PxService *s) : service(s) {}
    void Child() override { service->Unlisten(); }
    void Cancel() override { service->Unlisten(); }

private:
    PxService *service;
};

class PxThread : public Thread {
public:
    PxThread(Px *p, const ErrorLog &log) : px(p), errorLog(log) {}
    ~PxThread() override {
        delete px;
        debug.SetErrorLog(nullptr);
    }
    void Run() override {
        debug.SetErrorLog(&errorLog);
        debug.Install();
        px->DispatchLoop();
        // A client's "debug" was this connection's alone.
        Tunables::ClearDebugLevels();
        Q9DebugConfig::Uninstall();
    }

private:
    Px *px;
    ErrorLog errorLog;
    Q9DebugConfig debug;
};

void LogThreaderWarning(const Error &msg, void *) { ErrorLog::Process().Report(&msg, ErrorLog::REPORT_FULL); }

void Abort(Error *e) {
    if (e->Test()) ErrorLog::Process().Abort(e);
}

int ConsecutiveFailures = 0;

// Where the proxy listens and serves from, and how it runs: the
// environment's values, the options' over them.
struct ProxySettings {
    StrBuf listen{"1666"}, target{DefaultTarget}, cacheRoot{"."}, user, logName, ticketFile;
    int64_t minCacheSize = 0;
    int model = 1;
    bool quiet = false;
    const char *debugEnv = nullptr;
};

void ReadEnviro(Enviro &env, ProxySettings *s) {
    if (const char *v = env.Get("Q9PORT")) s->listen.Set(v);
    if (const char *v = env.Get("Q9TARGET")) s->target.Set(v);
    if (const char *v = env.Get("Q9PCACHE")) s->cacheRoot.Set(v);
    if (const char *v = env.Get("Q9PFSIZE")) s->minCacheSize = StrRef(v).Atoi64();
    if (const char *v = env.Get("Q9USER")) s->user.Set(v);
    if (const char *v = env.Get("Q9TICKETS")) s->ticketFile.Set(v);
    if (const char *v = env.Get("Q9LOG")) s->logName.Set(v);
    s->debugEnv = env.Get("Q9DEBUG");
}

// The command line, then the words of Q9POPTIONS.
void ParseOptions(int argc, char **argv, Enviro &env, Options &opts, Error *e) {
    std::vector<char *> args(argv, argv + argc);
    {
        int ac = argc - 1;
        char **av = args.data() + 1;
        opts.Parse(ac, av, ShortOpts, Options::ANY, MsgProxy::Usage, e);
        Abort(e);
    }
    StrBuf optionWords;
    if (const char *v = env.Get("Q9POPTIONS")) {
        char *words[40];
        int n = StrOps::Words(optionWords, v, words, 40);
        char **av = words;
        opts.Parse(n, av, ShortOpts, Options::ANY, MsgProxy::Usage, e);
        Abort(e);
    }
}

void ApplyOptions(Options &opts, ProxySettings *s) {
    if (opts['d']) s->model = 2;
    if (opts['f']) s->model = 0;
    if (opts['i']) {
        s->listen.Set("rsh");
        s->quiet = true;
    }
    if (opts['q']) s->quiet = true;
    if (const StrPtr *v = opts['p']) s->listen.Set(*v);
    if (const StrPtr *v = opts['r']) s->cacheRoot.Set(*v);
    if (const StrPtr *v = opts['t']) s->target.Set(*v);
    if (const StrPtr *v = opts['u']) s->user.Set(*v);
    if (const StrPtr *v = opts['L']) s->logName.Set(*v);
    if (const StrPtr *v = opts['e']) s->minCacheSize = v->Atoi64();
}

// -h, -V and -G answer and quit before the cache is looked at: their exit
// status, or -1 to go on.
int AnswerAlone(Options &opts, Error *e) {
    if (opts['h'] || opts['?']) {
        fputs(UsageText, stdout);
        fflush(stdout);
        return 0;
    }
    if (opts['V']) {
        StrBuf notices;
        AppendVersionNotices(notices, "Q9P");
        fputs(notices.Text(), stdout);
        fflush(stdout);
        return 0;
    }
    if (const StrPtr *g = opts['G']) {
        if (g->StartsWith("c", 1)) RunSslCredentialsTool(1, e);
        else if (g->StartsWith("f", 1)) RunSslCredentialsTool(2, e);
        else e->Set(MsgProxy::UnknownCommand);
        Abort(e);
        if (e->GetSeverity() > E_EMPTY) ErrorLog::Process().Report(e);
        return 0;
    }
    return -1;
}

void EnterCache(Options &opts, const ProxySettings &s, Error *e) {
    if (chdir(s.cacheRoot.Text())) {
        e->Sys("chdir", s.cacheRoot.Text());
        e->Set(MsgProxy::BadCacheDir);
        Abort(e);
    }
    for (int i = 0; const StrPtr *v = opts.GetValue('v', 0, i); i++) Tunables::Set(*v);
}

// -m and -l list what a running proxy does and quit: their exit status,
// or -1 to go on. The log and ticket file are settled between the two.
int ListAlone(Options &opts, Enviro &env, ProxySettings *s, Error *e) {
    if (const StrPtr *monitorDetail = opts['m']) {
        PxMonitor lister(1);
        StrBuf out;
        lister.Open(e);
        if (!e->Test()) lister.List(out, *monitorDetail, e);
        if (e->Test()) return 1;
        fputs(out.Text(), stdout);
        fflush(stdout);
        return 0;
    }
    if (!s->logName.IsEmpty()) ErrorLog::Process().SetLog(s->logName.Text());
    if (s->ticketFile.IsEmpty()) HomeFiles::TicketFile(&s->ticketFile, &env);
    if (opts['l']) {
        PxListTransfers(opts['s'] != nullptr, e);
        fflush(stdout);
        return 0;
    }
    return -1;
}

std::unique_ptr<PxService> StartService(Options &opts, Enviro &env, const ProxySettings &s, Q9DebugConfig &mainDebug,
                                        Error *e) {
    StrBuf xferConfig, xferPort;
    for (int i = 0; const StrPtr *v = opts.GetValue('X', 0, i); i++) {
        if (v->StartsWith("c=", 2)) xferConfig.Set(v->Text() + 2);
        else if (v->StartsWith("p=", 2)) xferPort.Set(v->Text() + 2);
    }
    auto service = std::make_unique<PxService>(s.cacheRoot, s.user);
    service->errorLog.SetTag("Varnholt proxy");
    if (!s.logName.IsEmpty()) service->errorLog.SetLog(s.logName.Text());
    service->SetEndpoint(s.listen, e);
    Abort(e);
    service->ticketFile.Set(s.ticketFile);
    service->enviro = &env;
    mainDebug.SetErrorLog(&service->errorLog);
    service->Listen(e);
    Abort(e);

    if (!xferConfig.IsEmpty())
        service->StartTransferMaster(xferPort.IsEmpty() ? StrRef(DefaultTransferPort) : StrRef(xferPort), xferConfig);

    service->Dispatcher(PxClientTable);
    service->noCompress = opts['c'] ? 1 : 0;
    service->noCacheWrite = opts['w'] ? 1 : 0;
    service->noFaultCoordination = opts['S'] ? 1 : 0;
    service->noTimeCheck = opts['k'] ? 1 : 0;
    service->minCacheSize = s.minCacheSize;
    return service;
}

void Announce(const ProxySettings &s, bool inetd) {
    if (s.debugEnv) {
        StrBuf words;
        char *w[10];
        int n = StrOps::Words(words, s.debugEnv, w, 10);
        for (int i = 0; i < n; ++i) Tunables::Set(StrRef(w[i]));
    }
    if (Tunables::Get(DT_SERVER) >= 1 && !inetd) {
        char date[DateTime::DateTimeBufSize];
        DateTime::Fmt(DateTime::Now(), date);
        Error line;
        line.Set(MsgProxy::LogLine) << (StrBuf() << date << " pid " << (int)getpid() << " proxy starting");
        ErrorLog::Process().Report(&line, ErrorLog::REPORT_ALL);
    }
    if (!s.quiet) {
        fputs("Varnholt Proxy starting...\n", stdout);
        fflush(stdout);
    }
}

// Each accepted client gets a connection process or thread of its own;
// only stdio serves one.
void Serve(PxService *service, const StrPtr &target, int monitorLevel, bool stdio, Threader *threader,
           Q9DebugConfig &mainDebug) {
    for (;;) {
        Px *px = new Px(service, monitorLevel);
        Error ae;
        px->server.Service().SetEndpoint(target, &ae);
        if (!ae.Test()) {
            NetEndPoint *ep = service->GetEndpoint();
            std::unique_ptr<NetTransport> t = ep && service->IsListening() ? ep->Accept(&ae) : nullptr;
            if (t) px->Attach(std::move(t));
            else if (!ae.Test()) ae.Set(MsgProxy::HandshakeFailed);
        }
        if (threader->IsQuit()) {
            delete px;
            break;
        }
        if (!ae.Test()) {
            ConsecutiveFailures = 0;
            threader->Launch(new PxThread(px, service->errorLog));
            mainDebug.Install();
        } else {
            if (!ae.CheckId(MsgProxy::HandshakeFailed)) ae.Set(MsgProxy::HandshakeFailed);
            px->LogError(&ae);
            if (ConsecutiveFailures++ > 10) exit(1);
            delete px;
        }
        if (threader->IsQuit() || stdio) break;
    }
}

}   // namespace

int ProxyMain(int argc, char **argv) {
    EnsureStdFds();
    Q9DebugConfig mainDebug;
    mainDebug.Install();
    ErrorLog::Process().SetTag("Varnholt proxy");

    Enviro env;
    env.SetServerName("q9p");
    ProxySettings s;
    ReadEnviro(env, &s);

    Error e;
    Options opts;
    ParseOptions(argc, argv, env, opts, &e);
    ApplyOptions(opts, &s);
    bool inetd = opts['i'] != nullptr;
    if (int rc = AnswerAlone(opts, &e); rc >= 0) return rc;
    EnterCache(opts, s, &e);
    if (int rc = ListAlone(opts, env, &s, &e); rc >= 0) return rc;

    if (!opts['i']) {
        LbrStatus status(1);
        Error re;
        status.RemoveTable(&re);
        re.Clear();
        PxMonitor::RemoveTable(&re);
        // A proxy killed while it filled the cache left its new files
        // under their temporary names, which nothing reads or removes.
        SweepDeadTemps(".", DateTime::Now());
    }
    int monitorLevel = Tunables::Get(TN_PROXY_MONITOR_LEVEL);
    std::unique_ptr<PxService> service = StartService(opts, env, s, mainDebug, &e);

    // The target address must at least parse.
    auto targetCheck = std::make_unique<RpcService>();
    targetCheck->SetEndpoint(s.target, &e);
    Abort(&e);

    Announce(s, inetd);
    bool stdio = service->EndpointIsStdio();
    if (stdio) s.model = 0;
    PxProcess hooks(service.get());
    Threader *threader = ThreaderSetup(s.model, &hooks, &e);
    threader->SetLog(LogThreaderWarning, nullptr);
    if (e.GetSeverity() > E_EMPTY) {
        ErrorLog::Process().Report(&e);
        e.Clear();
    }
    {
        // The digest's algorithm is looked up once, here: each connection's
        // process would otherwise load it anew for its first cached file.
        MD5 loaded;
    }
    Serve(service.get(), s.target, monitorLevel, stdio, threader, mainDebug);

    threader->Reap();
    if (!s.quiet) {
        fputs("Varnholt Proxy stopped...\n", stdout);
        fflush(stdout);
    }
    mainDebug.SetErrorLog(nullptr);
    return 0;
}
