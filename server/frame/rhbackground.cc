// Background request handlers: the "startup.N" commands.
#include "server/frame/rhbackground.h"

#include <unistd.h>

#include <cstring>

#include "db/journal.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "server/frame/dispatch.h"
#include "server/frame/msgserver.h"
#include "server/frame/rhmonitor.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "support/datetime.h"
#include "support/errorlog.h"
#include "support/strops.h"
#include "support/tunables.h"
#include "support/versions.h"

namespace {

// Background command names and the functions that serve them.
struct BackgroundCommand {
    const char *name;
    const char *function;
};
// Searched from the top by BackgroundHandler. A new command needs a row here and an entry with the
// same function name in RhMainTable; with the row alone it answers through RhNotAvailable.
constexpr BackgroundCommand BackgroundCommands[] = {
    // clang-format off
    {"pull", "user-pull"},
    {"journalcopy", "user-journalcopy"},
    {"cachepurge", "user-cachepurge"},
    {"user-cluster", "user-cluster"},
    {"ldapsync", "user-ldapsync"},
    {"backup", "user-backup"},
    {"bgtask", "user-bgtask"},
    // clang-format on
};

// Names the calls whose text Invoke looks for in the "data" variable. "client-Message" is not
// among them because its variables hold a marshalled error, which Invoke unpacks separately.
bool IsOutputFunction(const char *func) {
    static const char *const names[] = {"client-OutputError", "client-OutputInfo", "client-OutputData",
                                        "client-OutputText",  "client-ErrorPause", "client-HandleError"};
    for (const char *n : names)
        if (!strcmp(func, n)) return true;
    return false;
}

}   // namespace

// Null and RhNotAvailable mean different things to Run: null makes it report the command as
// invalid, while RhNotAvailable is called like an ordinary handler.
RpcHandler BackgroundHandler(const StrPtr &command) {
    for (const BackgroundCommand &c : BackgroundCommands) {
        if (!(command == c.name)) continue;
        // A command whose function is not built answers "not available"
        // the way a client's would.
        for (const RpcFuncTable *t = RhMainTable; t->name && *t->name; t++)
            if (!strcmp(t->name, c.function)) return t->handler;
        return RhNotAvailable;
    }
    return nullptr;
}

BackgroundRh::BackgroundRh(RhService *s) : Rh(s) {
    isBackground = 1;
    launcher = (int)getpid();
}

BackgroundRh::~BackgroundRh() = default;

void BackgroundRh::SetCommand(const StrPtr &value, Error *e) {
    char *words[MaxWords];
    // The words are split into commandLine, and argViews keeps pointers to them, so commandLine
    // must not change while the arguments are in use. For the value "pull -i 5", wordCount is 3,
    // commandName is "pull", the views are "-i" and "5", and GetArgc gives 2.
    wordCount = StrOps::Words(commandLine, value, words, MaxWords);
    if (!wordCount) {
        e->Set(MsgServer::StartupCommandInvalid) << value;
        return;
    }
    commandName.Set(words[0]);
    for (int i = 1; i < wordCount; i++) argViews[i - 1].Set(words[i], (int)strlen(words[i]));
}

void BackgroundRh::SetCommandWords(const std::vector<StrBuf> &words, Error *e) {
    // The limit counts the command name as well, so at most 49 arguments fit. A refused list
    // leaves the previous command in place.
    if (words.empty() || (int)words.size() > MaxWords) {
        StrBuf text;
        for (const StrBuf &w : words) text << (text.Length() ? " " : "") << w;
        e->Set(MsgServer::StartupCommandInvalid) << text;
        return;
    }
    // The words one after another, each ended by a zero: the views point
    // into this one buffer.
    commandLine.Clear();
    for (const StrBuf &w : words) {
        commandLine.Append(w.Text(), w.Length());
        commandLine.Append("", 1);
    }
    wordCount = (int)words.size();
    // The views are set only after the last append, because a growing buffer may move. For the
    // words "pull" and "a b", p first advances by 4 + 1 = 5, and the first view then covers three
    // characters, space included.
    const char *p = commandLine.Text();
    commandName.Set(p, words[0].Length());
    p += words[0].Length() + 1;
    for (int i = 1; i < wordCount; i++) {
        argViews[i - 1].Set(p, words[(size_t)i].Length());
        p += words[(size_t)i].Length() + 1;
    }
}

void BackgroundRh::SetClientVars() {
    vars.Clear();
    vars.SetVar("prog", "q9d");
    StrBuf version(VersionInfo::Release());
    version << "/" << VersionInfo::Platform() << "/" << VersionInfo::Change();
    vars.SetVar("version", version);
    const StrPtr &user = settings->ServiceUser();
    vars.SetVar("user", user.IsEmpty() ? StrRef("remote") : StrRef(user));
    vars.SetVar("client", StrRef(""));
    vars.SetVar("func", commandName);
}

void BackgroundRh::GetAddress(int, StrBuf &out) { out.Set("unknown"); }
void BackgroundRh::GetPeerAddress(int, StrBuf &out) { out.Set("unknown"); }
bool BackgroundRh::GetServerAddress(StrBuf &) { return false; }

// Stands in for sending to a client: each call becomes an error in the server log. The error is
// built from vars, so it has to be complete before SetClientVars clears them. A handler must
// therefore set its variables again before each call, since none carry over from the last one.
void BackgroundRh::Invoke(const char *func) {
    Error out;
    if (IsOutputFunction(func)) {
        StrPtr *data = vars.GetVar("data");
        out.Set(MsgServer::StartupCommandFailed) << (data ? StrRef(*data) : StrRef(""));
    } else if (!strcmp(func, "client-Message")) {
        out.UnMarshall1(vars);
    } else {
        out.Set(MsgServer::StartupCommandFailed) << func;
    }
    LogError(&out);
    // What the command set for this output goes with it.
    SetClientVars();
    // Taken after the log entry is written. The failure message with func is set on the copy
    // alone, so LastOutput names the client function even when the logged error did not.
    lastOutput = out;
    lastOutput.Set(MsgServer::StartupCommandFailed) << func;
}

// Puts the line on the caller's own error before reporting it, so e is changed on return. With the
// service user "svc" and port 1700, the line reads: date, "pid 42 svc@1700 background 'pull -i
// 5'".
void BackgroundRh::LogError(Error *e) {
    char date[DateTime::DateTimeBufSize];
    DateTime::Fmt(DateTime::Now(), date);
    StrBuf line(date);
    line << " pid " << StrNum((int64_t)getpid()) << " " << settings->ServiceUser() << "@" << settings->Port()
         << " background '" << commandName;
    if (GetArgc() > 0) {
        StrBuf args;
        StrOps::JoinShortened(GetArgc(), argViews, 512, 32, args);
        line << " " << args;
    }
    line << "'";
    e->Set(MsgServer::PlainText) << line;
    settings->GetErrorLog().Report(e, ErrorLog::REPORT_FULL);
}

void BackgroundRh::Run() {
    Error e;
    if (!CheckServerRunning()) return;
    LoadSettings(&e);
    // Each stage runs only if the one before left no error: settings, then locks and data manager,
    // then the command. The locks are built from the loaded settings, so the order cannot be
    // swapped.
    if (!e.Test()) {
        locks = new ServerLocks(*settings);
        // peekLocks stays null when the tunable is below 1; the batch code hands this pointer to
        // its client locks.
        peekLocks = Tunables::Get(TN_DB_PEEKING) >= 1 ? locks : nullptr;
        OpenDataManager(nullptr, &e);
        // A journal copier's own work is not journalled.
        if (!e.Test() && dm->Journal() && settings->HasService(ServerSettings::SVC_JOURNALCOPY))
            dm->Journal()->SetNoWrite(true);
    }
    if (!e.Test()) {
        caller = new DmCaller(monitorRow, GetTransport());
        caller->ResetAccess(true);
        SetClientVars();
        if (RpcHandler handler = BackgroundHandler(commandName)) handler(this, &e);
        else e.Set(MsgServer::StartupCommandInvalid) << commandName;
    }
    // Warnings and milder results are not logged here; output the command sent through Invoke has
    // been logged already.
    if (e.GetSeverity() > E_WARN) LogError(&e);
    // dm may be null if an earlier stage failed. The flush does not depend on e, so it also
    // follows a command that failed.
    if (dm) {
        Error fe;
        dm->JournalFlush(&fe);
    }
}
