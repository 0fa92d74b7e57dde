// BrokerMain: the q9broker program. Reads its configuration file, listens,
// and serves every connection (on a thread of its own by default) as a
// brokered connection; between connections it reloads the file when it
// changed.

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include "broker/brokermain.h"

#include "broker/broker.h"
#include "broker/msgbroker.h"
#include "broker/sampleconfig.h"
#include "net/netendpoint.h"
#include "net/netportparser.h"
#include "net/netsslcredentials.h"
#include "support/datetime.h"
#include "support/options.h"
#include "support/strops.h"
#include "support/tunables.h"
#include "support/versions.h"
#include "sys/daemon.h"
#include "sys/enviro.h"
#include "sys/filesys.h"
#include "sys/pathsys.h"
#include "sys/threader.h"
#include "sys/ticketfile.h"

#include <sys/stat.h>

#include <csignal>

#include "sys/signaler.h"

namespace {

// SIGHUP: the accept loop reloads the file, listens again and goes on;
// running connections are untouched.
volatile sig_atomic_t hupRequested = 0;
BrokerService *hupService = nullptr;

// SIGTERM: the accept loop ends and the process with it, cutting the
// connections its threads serve (as the forking threader ends its
// children).
void OnBrokerTerm(int) {
    if (Threader *t = CurrentThreader()) t->Quit();
}

void OnBrokerHup(int) {
    hupRequested = 1;
    // Closing the listening socket is all a signal handler may do here; it
    // ends the accept wait.
    if (hupService) hupService->Unlisten();
}

// A bare "rsh" or "jsh" listen address makes standard input and output
// the connection.
bool IsPipeAddress(const StrPtr &listen) {
    Error e;
    NetPortParser p(listen, &e);
    return !e.Test() && p.IsStdio();
}

class BrokerProcess : public Process {
public:
    explicit BrokerProcess(BrokerService *s) : service(s) {}
    void Child() override { service->Unlisten(); }
    void Cancel() override { service->Unlisten(); }

private:
    BrokerService *service;
};

class BrokerThread : public Thread {
public:
    explicit BrokerThread(Broker *b) : broker(b) {}
    ~BrokerThread() override { delete broker; }
    void Run() override { broker->Run(); }

private:
    Broker *broker;
};

ErrorLog &Log() { return ErrorLog::Process(); }

[[noreturn]] void Abort(Error *e) {
    Log().Abort(e);
    exit(-1);
}

void LogThreaderWarning(const Error &msg, void *) { Log().Report(&msg, ErrorLog::REPORT_ALL); }

// Waits until a connection is waiting, a stop is asked or the listening
// socket is gone.
void WaitForConnection(BrokerService &service, Threader *threader) {
    NetTcpEndPoint *tcp = dynamic_cast<NetTcpEndPoint *>(service.GetEndpoint());
    if (!tcp) return;
    for (;;) {
        int fd = tcp->GetListenFd();
        if (fd < 0 || threader->IsQuit() || threader->IsRestart()) return;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 1000) != 0) return;
        threader->GetThreadCount();
    }
}

// A reloaded file gets the default ticket file as the start-up one does,
// so service-user logins keep working after an edit.
void DefaultTicketFile(BrokerConfig &cfg, const StrBuf &ticketFile) {
    if (cfg.ticketFile.IsEmpty()) cfg.ticketFile.Set(ticketFile);
}

// Loads the file anew; on success it becomes the live configuration, on
// any failure (a fatal one too) the live one stays and the time of the
// attempt is kept, so the file is not read again until it changes after it.
void Reload(BrokerConfig &live, const StrBuf &configFile, const StrBuf &ticketFile, int64_t &lastFailed) {
    BrokerConfig fresh;
    Error re;
    if (fresh.LoadFrom(configFile, &re)) {
        DefaultTicketFile(fresh, ticketFile);
        live = fresh;
        if (!live.debugLevel.IsEmpty()) Tunables::Set(live.debugLevel);
        Error l;
        l.Set(MsgBroker::LoadedConfig) << configFile;
        Log().Report(&l, ErrorLog::REPORT_ALL);
    } else {
        re.Set(MsgBroker::ReloadKeptRules) << configFile;
        Log().Report(&re, ErrorLog::REPORT_ALL);
        lastFailed = DateTime::Now();
    }
}

// The accept loop, run by one thread at a time: the main thread first; in
// the threaded mode each thread that accepts a connection hands the loop
// to a new thread and serves the connection itself.
struct AcceptLoop {
    AcceptLoop(BrokerConfig &l, const StrBuf &cf, const StrBuf &tf, BrokerService &sv, Enviro &en, Threader *t,
               Error &er, bool pipe)
        : live(l), configFile(cf), ticketFile(tf), service(sv), env(en), threader(t), e(er), stdio(pipe) {}

    BrokerConfig &live;
    const StrBuf &configFile;
    const StrBuf &ticketFile;
    BrokerService &service;
    Enviro &env;
    Threader *threader;
    Error &e;
    bool stdio;
    int failures = 0;
    int64_t lastFailedReload = 0;
    bool forceReload = false;

    // Threads that served a connection wait a while to lead the loop
    // again, so a busy broker does not start a thread per connection.
    std::mutex poolLock;
    std::condition_variable poolWake;
    int idle = 0;
    bool leaderWanted = false;

    // True when this thread served connections and waited long enough
    // for another turn (the loop goes on elsewhere); false when the loop
    // ended.
    bool Run();
    // Gives the loop to a waiting thread or a new one; false when none
    // could be had.
    bool HandOver();
    // After a connection: true when this thread is to lead the loop again.
    bool Follow();
    static void *Lead(void *self);
    [[noreturn]] void End();
};

bool AcceptLoop::Run() {
    for (;;) {
        if (threader->IsQuit()) break;
        if (hupRequested) {
            hupRequested = 0;
            forceReload = true;
            service.Unlisten();
        }
        if (forceReload) {
            forceReload = false;
            Reload(live, configFile, ticketFile, lastFailedReload);
        }
        if (!service.IsListening()) {
            // The address of the live configuration: a reload may move it.
            Error le;
            service.SetEndpoint(live.listen, &le);
            if (!le.Test()) service.Listen(&le);
            if (le.Test()) {
                Log().Report(&le, ErrorLog::REPORT_ALL);
                sleep(1);
                continue;
            }
        }
        if (!stdio) WaitForConnection(service, threader);
        if (threader->IsQuit()) break;
        if (hupRequested || !service.IsListening()) continue;
        BrokerConfig copy = live;
        Broker *broker = new Broker(copy, &service, &env, &e);
        if (threader->IsQuit() || threader->IsRestart()) {
            delete broker;
            e.Clear();
            break;
        }
        // A failed handshake leaves the connection attached: the
        // connection tells a plain client at a TLS address why.
        if (e.Test() && broker->IsConnected()) e.Clear();
        if (e.Test()) {
            Log().Report(&e, ErrorLog::REPORT_ALL);
            e.Clear();
            delete broker;
            if (failures++ > 10) {
                sleep(1);
                failures = 0;
            }
            if (stdio) break;
            continue;
        }
        failures = 0;
        bool lead = threader->Mode() == TM_THREADS && !stdio;
        if (!lead) threader->Launch(new BrokerThread(broker));
        if (stdio) break;

        struct stat st;
        if (stat(configFile.Text(), &st) == 0 && (int)st.st_mtime > live.fileTime &&
            (int64_t)st.st_mtime > lastFailedReload) {
            Reload(live, configFile, ticketFile, lastFailedReload);
        }
        if (!lead) continue;
        // The next connection is waited for on a new thread and this one
        // serves the connection it accepted: no hand-off to a thread that
        // must first be scheduled delays it.
        if (!HandOver()) {
            threader->Launch(new BrokerThread(broker));
            continue;
        }
        {
            BrokerThread serving(broker);
            serving.Run();
        }
        if (!Follow()) return true;
    }
    return false;
}

bool AcceptLoop::HandOver() {
    {
        std::lock_guard<std::mutex> g(poolLock);
        if (idle > leaderWanted) {
            leaderWanted = true;
            poolWake.notify_one();
            return true;
        }
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t id;
    int rc = pthread_create(&id, &attr, Lead, this);
    pthread_attr_destroy(&attr);
    return rc == 0;
}

bool AcceptLoop::Follow() {
    std::unique_lock<std::mutex> g(poolLock);
    idle++;
    bool lead = poolWake.wait_for(g, std::chrono::seconds(2), [this] { return leaderWanted; });
    idle--;
    if (lead) leaderWanted = false;
    return lead;
}

void *AcceptLoop::Lead(void *self) {
    AcceptLoop *loop = static_cast<AcceptLoop *>(self);
    if (!loop->Run()) loop->End();
    return nullptr;
}

void AcceptLoop::End() {
    if (e.GetSeverity() > E_EMPTY) Log().Report(&e, ErrorLog::REPORT_ALL);
    // The connections' threads still run: the process ends under them
    // without running the destructors they may be using.
    fflush(nullptr);
    FileSys::CleanupRegistered();
    _exit(0);
}

}   // namespace

int BrokerMain(int argc, char **argv) {
    Log().SetTag("Varnholt Broker");

    Enviro env;
    StrBuf cwd;
    HomeFiles::CurrentDirectory(&cwd);
    env.SetServerName(argv[0]);
    env.Config(cwd);
    StrBuf ticketFile;
    HomeFiles::TicketFile(&ticketFile, &env);

    // Q9BROKEROPTIONS first, so that its -c and -G win.
    std::vector<char *> words;
    words.push_back(argv[0]);
    StrBuf optBuf;
    std::vector<char *> envWords(2048);
    if (const char *o = env.Get("Q9BROKEROPTIONS")) {
        int n = StrOps::Words(optBuf, o, envWords.data(), 2048);
        for (int i = 0; i < n; i++) words.push_back(envWords[(size_t)i]);
    }
    for (int i = 1; i < argc; i++) words.push_back(argv[i]);
    int ac = (int)words.size() - 1;
    char **av = words.data() + 1;
    Options opts;
    Error e;
    opts.Parse(ac, av, "Cc:dfG:hqVv:", Options::NONE, MsgBroker::Usage, &e);
    if (e.Test()) Abort(&e);

    if (opts['h']) {
        Error u;
        u.Set(MsgBroker::Usage);
        Log().Report(&u, ErrorLog::REPORT_HOOK);
        return 0;
    }
    if (opts['V']) {
        StrBuf v;
        AppendVersionNotices(v, "Q9BROKER");
        fputs(v.Text(), stdout);
        return 0;
    }
    if (opts['C']) {
        fputs(BrokerSampleConfig(), stdout);
        fputs("\n", stdout);
        return 0;
    }
    if (const StrPtr *g = opts['G']) {
        if (*g == "c" || *g == "f") {
            RunSslCredentialsTool(*g == "c" ? 1 : 2, &e);
            if (e.Test()) Abort(&e);
            return 0;
        }
        e.Set(MsgBroker::UnknownGOption);
        Abort(&e);
    }

    // A thread per connection: a connection's state is its own (its
    // configuration copy, logs and debug levels), and a thread costs far
    // less than a fork of the whole process.
    int mode = TM_THREADS;
    if (opts['f']) mode = TM_SINGLE;
    bool detach = opts['d'] != nullptr;
    if (detach) mode = TM_THREADS;
    for (int i = 0; const StrPtr *v = opts.GetValue('v', 0, i); i++) Tunables::Set(*v);

    const StrPtr *cfgArg = opts['c'];
    if (!cfgArg) {
        Error u;
        u.Set(MsgBroker::Usage);
        u.SetSeverity(E_FAILED);
        Abort(&u);
    }
    StrBuf configFile;
    if (cfgArg->Text()[0] == '/') {
        configFile.Set(*cfgArg);
    } else {
        configFile.Set(cwd);
        configFile.Extend('/');
        configFile.Append(*cfgArg);
    }

    BrokerConfig live;
    if (!live.LoadFrom(configFile, &e)) {
        ExitOnConfigFatal(live, e, Log());
        Abort(&e);
    }
    DefaultTicketFile(live, ticketFile);
    if (chdir(live.directory.Text()) < 0) {
        e.Sys("chdir", live.directory.Text());
        Abort(&e);
    }
    // Standard output is the connection of a command-pipe address.
    bool pipeAddress = IsPipeAddress(live.listen);
    if (!opts['q'] && !pipeAddress) {
        fputs("Varnholt Broker starting...\n", stdout);
        fflush(stdout);
    }
    if (!live.logFile.IsEmpty()) Log().SetLog(live.logFile.Text());
    if (!live.debugLevel.IsEmpty()) Tunables::Set(live.debugLevel);
    // Beside the start-up banner, on the program's own output (never the
    // connection: not in pipe mode).
    if (Tunables::Get(DT_SERVER) > 1 && !pipeAddress) {
        StrBuf d;
        live.Dump(d);
        fputs(d.Text(), stdout);
        fflush(stdout);
    }
    {
        Error m;
        m.Set(MsgBroker::Starting);
        Log().Report(&m, ErrorLog::REPORT_ALL);
        Error l;
        l.Set(MsgBroker::LoadedConfig) << configFile;
        Log().Report(&l, ErrorLog::REPORT_ALL);
    }

    BrokerService service;
    service.SetEndpoint(live.listen, &e);
    if (!e.Test()) service.Listen(&e);
    if (e.Test()) Abort(&e);
    bool stdio = service.EndpointIsStdio();
    if (stdio) mode = TM_SINGLE;

    if (detach && !stdio) {
        Daemonize(&e);
        if (e.Test()) {
            Log().Report(&e, ErrorLog::REPORT_ALL);
            e.Clear();
        }
    }
    BrokerProcess process(&service);
    Threader *threader = ThreaderSetup(mode, &process, &e);
    threader->SetLog(LogThreaderWarning, nullptr);
    if (e.GetSeverity() > E_EMPTY) {
        Log().Report(&e, ErrorLog::REPORT_ALL);
        e.Clear();
    }

    if (!stdio) {
        hupService = &service;
        Signaler::Catch(SIGHUP, OnBrokerHup);
    }
    if (mode == TM_THREADS) Signaler::Catch(SIGTERM, OnBrokerTerm);

    AcceptLoop loop(live, configFile, ticketFile, service, env, threader, e, stdio);
    // Threaded, the loop moves from thread to thread; the main thread only
    // keeps what it uses alive (the thread that ends the loop ends the
    // process).
    if (threader->Mode() == TM_THREADS && !stdio && loop.HandOver())
        for (;;) pause();
    if (loop.Run())
        for (;;) pause();
    if (threader->IsQuit() && threader->Mode() == TM_THREADS) loop.End();
    if (e.GetSeverity() > E_EMPTY) Log().Report(&e, ErrorLog::REPORT_ALL);
    if (threader->IsQuit()) threader->Reap();
    return 0;
}
