// logstat (also "admin logstat"), logtail, logparse, logschema and
// logrotate: the journal, the error and audit logs and the structured logs
// looked at from a client. logtail holds one block at a time; logparse
// reads only the files of configured logs.
#include <sys/stat.h>

#include <memory>
#include <vector>

#include "db/journal.h"
#include "dm/dm.h"
#include "dm/dmloggable.h"
#include "server/admin/msgdbmaint.h"
#include "server/forms/rhspecmsgs.h"
#include "server/frame/msgslog.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/rhtagged.h"
#include "server/frame/serversettings.h"
#include "server/frame/slog.h"
#include "server/frame/slogreader.h"
#include "support/errorlog.h"
#include "support/options.h"
#include "support/strarray.h"
#include "sys/filesys.h"

namespace {

// Lets Parse accept any number of arguments; logparse, logschema and logrotate then check argc
// themselves and answer with their own usage message.
constexpr int ANY_COUNT = Options::NONE | Options::ONE | Options::TWO | Options::THREE | Options::MORE;
// Sizes the name table and bounds the type number in logschema, so the two have to change
// together. Too many names do not compile; too few leave null pointers at the end of the table.
constexpr int RECORD_TYPES = 19;

// Record types by the number that opens each structured-log record.
const char *const RecordTypeNames[RECORD_TYPES] = {
    "CommandStart", "ComputeEnd",     "CommandEnd",       "AnyError",           "Error",
    "FatalError",   "Audit",          "PerformanceUsage", "NetworkPerformance", "DatabasePerformance",
    "Logappend",    "Trigger",        "ServerEvent",      "Obliterate",         "NetworkEstimates",
    "Integrity",    "Authentication", "NetworkRoute",     "AuditSize"};

// The common start: language, options, service and access checks.
bool Begin(Rh *rh, RhArgs &a, const char *flags, std::span<const RhLong> forms, const ErrorId &usage, Error *e) {
    // A caller that has to drop a leading argument must do it before this call, because the
    // arguments are parsed here. Usage errors come before the access check, so even a user without
    // access sees them.
    rh->LoadLanguage();
    if (!a.Parse(forms, flags, ANY_COUNT, usage, e)) return false;
    if (rh->CheckService(SVCF_META_READ, e)) return false;
    return rh->CheckSuperOrOperator(e);
}

// -1 means the file could not be examined, which keeps it apart from an empty file of size 0.
int64_t SizeOf(const StrPtr &path) {
    struct stat st;
    return stat(path.Text(), &st) == 0 ? (int64_t)st.st_size : -1;
}

// One file of logstat.
void ReportFile(Rh *rh, const StrPtr &path, const char *type, int64_t size, int number) {
    // A negative number means the file has none, and "fileNum" is left out. The text line shows
    // only path and size; type and number appear in tagged output alone.
    if (rh->taggedOutput) {
        rh->SetVar("file", path);
        rh->SetVar("type", type);
        rh->SetVar("fileSize", StrNum(size));
        if (number >= 0) rh->SetVar("fileNum", StrNum(number));
        rh->Invoke("client-FstatInfo");
        return;
    }
    Error line;
    line.Set(MsgDbMaint::TableSize) << path << StrNum(size);
    rh->ReportError(&line);
}

// False when the log does not go to a file or the file cannot be examined. The caller then does
// not count it as shown, while an empty file does count.
bool ReportLogFile(Rh *rh, ErrorLog &log, const char *type) {
    if (log.GetKind() != ErrorLog::TO_FILE) return false;
    const int64_t size = SizeOf(log.GetPath());
    if (size < 0) return false;
    ReportFile(rh, log.GetPath(), type, size, -1);
    return true;
}

// False covers a failed read of the "journal" counter as well as there being no journal, so the
// caller has to test e afterwards.
bool ReportJournal(Rh *rh, Error *e) {
    DbJournal *j = rh->dm->Journal();
    if (!j) return false;
    const int64_t size = SizeOf(j->FileName());
    if (size < 0) return false;
    const int n = rh->dm->GetCounterInt(StrRef("journal"), 0, e);
    if (e->Test()) return false;
    ReportFile(rh, j->FileName(), "journal", size, n);
    return true;
}

}   // namespace

void userLogstat(Rh *rh, Error *e) {
    static const RhLong forms[] = {{"--log", 'l', RhLong::Letter, true}};
    RhArgs a(rh);
    StrPtr *func = rh->GetVar("func");
    if (func && *func == "user-admin") a.DropFirst();
    if (!Begin(rh, a, "sl:", forms, MsgDbMaint::LogstatUsage, e)) return;
    ServerLogList *logs = rh->settings->ServerLogs();
    bool journal = true, errorLog = true, auditLog = true;
    // Without -l all three built-in logs are reported. With it at most one flag stays true, and a
    // name that matches none of them is looked up among the structured logs and ends the command
    // here.
    if (const StrPtr *name = a.opts['l']) {
        journal = *name == "journal";
        errorLog = *name == "errorLog";
        auditLog = *name == "auditLog";
        if (!journal && !errorLog && !auditLog) {
            StrBuf path;
            int number = -1;
            const int64_t size = rh->settings->StatServerLog(name, path, number);
            if (size > 0) {
                ReportFile(rh, path, "log", size, number);
            } else {
                Error none;
                none.Set(MsgDbMaint::NoLogFiles);
                rh->ReportError(&none);
            }
            rh->Release(e);
            return;
        }
    }
    int shown = 0;
    // The bool adds 0 or 1, so shown counts the files reported and decides whether the "no log
    // files" message is needed.
    if (journal) shown += ReportJournal(rh, e);
    if (e->Test()) return;
    if (errorLog) shown += ReportLogFile(rh, rh->settings->GetErrorLog(), "errorLog");
    if (auditLog) shown += ReportLogFile(rh, rh->settings->GetAuditLog(), "auditLog");
    // -s adds the enabled structured logs to whatever was chosen above, even after -l journal.
    if (a.opts['s'] && logs) {
        for (int i = 0; i < logs->Count(); i++) {
            ServerLog *l = logs->Get(i);
            if (!l->Enabled()) continue;
            Error ne;
            const int number = l->CurrentNumber(&ne);
            const int64_t size = SizeOf(l->Path());
            // An enabled log with no file yet is listed with size 0, so it still counts as shown.
            ReportFile(rh, l->Path(), "log", size < 0 ? 0 : size, number);
            shown++;
        }
    }
    if (!shown) {
        Error none;
        none.Set(MsgDbMaint::NoLogFiles);
        rh->ReportError(&none);
    }
    rh->Release(e);
}

void userLogtail(Rh *rh, Error *e) {
    static const RhLong forms[] = {{"--blocksize", 'b', RhLong::Letter, true},
                                   {"--start", 's', RhLong::Letter, true},
                                   {"--max", 'm', RhLong::Letter, true},
                                   {"--log", 'l', RhLong::Letter, true}};
    RhArgs a(rh);
    if (!Begin(rh, a, "b#s:m#l:", forms, MsgDbMaint::LogtailUsage, e)) return;
    int blockSize = a.opts['b'] ? a.opts['b']->Atoi() : 8192;
    int maxBlocks = a.opts['m'] ? a.opts['m']->Atoi() : 0;
    // -1 stands for no -s and selects the tail of the file further down.
    int64_t start = a.opts['s'] ? a.opts['s']->Atoi64() : -1;

    StrBuf path, counterValue;
    int number = -1;
    ServerLog *log = nullptr;
    bool isJournal = false;
    if (const StrPtr *name = a.opts['l']) {
        // The name "journal" means the database journal only when there is one; otherwise it is
        // looked up like any other log name.
        if (*name == "journal" && rh->dm->Journal()) {
            path.Set(rh->dm->Journal()->FileName());
            isJournal = true;
        } else {
            log = rh->settings->FindServerLog(*name, path, number);
        }
        // A log with a counter of its own reports that counter's value to the client. It also
        // supplies the file number if the lookup gave none, with the log's current number as the
        // last resort.
        if (log && !log->Counter().IsEmpty()) {
            rh->dm->GetCounter(log->Counter(), counterValue, 0, e);
            if (e->Test()) return;
            if (number < 0) number = counterValue.Atoi();
        }
        if (log && number < 0) {
            Error ne;
            number = log->CurrentNumber(&ne);
        }
    }
    // Reached without -l, and also when the given name left path empty: the error log is read
    // instead, provided it goes to a file.
    if (path.IsEmpty()) {
        ErrorLog &err = rh->settings->GetErrorLog();
        if (err.GetKind() != ErrorLog::TO_FILE) {
            e->Set(MsgDbMaint::NoErrorLog);
            return;
        }
        path.Set(err.GetPath());
    }
    std::unique_ptr<FileSys> f = FileSys::Create(FST_BINARY);
    f->Set(path);
    if (log && !f->Stat()) {
        // A rotated name that is the log's current number is its live file.
        Error ne;
        if (number == log->CurrentNumber(&ne)) f->Set(log->Path());
    }
    f->Open(FOM_READ, e);
    if (e->Test()) return;
    // The size is taken once and bounds the whole read, so a log that grows meanwhile does not
    // keep the command running.
    const int64_t size = f->GetSize();
    // Tail mode sends one block from the end and overrides -m. For a file of 20000 bytes and the
    // default block of 8192, reading starts at 11808; a file shorter than a block is read from 0.
    if (start < 0) {
        maxBlocks = 1;
        start = size > blockSize ? size - blockSize : 0;
    }
    // A start past the end becomes the end itself: no data is sent, and the closing message gives
    // the file's size as the offset.
    if (start > size) start = size;
    f->Seek(start, e);
    if (e->Test()) return;
    int64_t pos = start, remaining = size - start;

    // Taken from f and not from path, since f may have been switched to the live file above. These
    // variables go out with the first message, which is the closing one when there is no data.
    rh->SetVar("file", *f->Path());
    if (number >= 0 && !isJournal) rh->SetVar("fileNum", StrNum(number));
    if (log && !log->Counter().IsEmpty()) rh->SetVar(log->Counter().Text(), counterValue);
    std::vector<char> block((size_t)(blockSize > 0 ? blockSize : 1));
    int sent = 0;
    // maxBlocks of 0 means no limit. A block size of 0 or less sends no data at all, and the
    // buffer above then has one byte so that it is never empty.
    while (pos < size && !rh->IsTerminated() && (!maxBlocks || sent < maxBlocks) && blockSize > 0) {
        const int want = (int)(remaining < blockSize ? remaining : blockSize);
        const int got = f->Read(block.data(), want, e);
        if (e->Test()) return;
        // Ends the loop if the file has become shorter than the size taken earlier.
        if (got <= 0) break;
        pos += got;
        remaining -= got;
        rh->SetVar("data", StrRef(block.data(), got));
        rh->Invoke("client-FstatInfo");
        sent++;
    }
    // The offset just past the last byte sent. A client can give it as the next -s to continue
    // from there.
    rh->SetVar("offset", StrNum(pos));
    if (log && !log->Counter().IsEmpty()) rh->SetVar("fileSize", StrNum(size));
    rh->Invoke("client-FstatInfo");
    f->Close(e);
    if (e->Test()) return;
    rh->Release(e);
}

void userLogparse(Rh *rh, Error *e) {
    static const RhLong forms[] = {{"--encoded", 'e', RhLong::Letter},
                                   {"--tags", 'T', RhLong::Letter, true},
                                   {"--filter", 'F', RhLong::Letter, true},
                                   {"--start", 's', RhLong::Letter, true},
                                   {"--max", 'm', RhLong::Letter, true}};
    RhArgs a(rh);
    if (!Begin(rh, a, "eT:F:s:m#t", forms, MsgDbMaint::LogparseUsage, e)) return;
    // -t is accepted by the parser only to end in the usage message, the same as a request that
    // names no log.
    if (a.opts['t'] || !a.argc) {
        e->Set(MsgDbMaint::LogparseUsage);
        return;
    }
    const int max = a.opts['m'] ? a.opts['m']->Atoi() : 0;
    // Only the files of configured logs are read: a path elsewhere could
    // be any file the server can read.
    StrBuf path;
    int number = -1;
    ServerLog *log = rh->settings->FindServerLog(a.argv[0], path, number);
    if (!log) {
        e->Set(MsgSlog::NoSuchLogfile) << a.argv[0];
        return;
    }
    Error ne;
    const int current = log->CurrentNumber(&ne);
    RhTagged out(rh);
    if (const StrPtr *filter = a.opts['F']) {
        out.SetFilter(*filter, e);
        if (e->Test()) return;
    }
    if (const StrPtr *tags = a.opts['T']) {
        StrBuf fields(*tags);
        if (out.SetFields(fields)) {
            e->Set(MsgRhSpec::EmptyFields);
            return;
        }
    }
    // Gets both the file's own number and the log's current one. The error from reading the
    // current number was dropped, so it cannot fail the command.
    LogReader reader(path, number, current, a.opts['s'], a.opts['e'] != nullptr, e);
    if (e->Test()) return;
    StrBufDict row;
    while (!rh->IsTerminated()) {
        row.Clear();
        if (!reader.Next(row, e) || e->Test()) break;
        // Tested after a record has been read but before it is emitted, so reaching the limit
        // costs one extra read and sends nothing more. The count is of rows emitted.
        if (max > 0 && out.RowsEmitted() >= max) break;
        StrRef var, value;
        for (int i = 0; row.GetVar(i, var, value); i++) out.SetVar(var, value);
        out.Emit("client-FstatInfo");
    }
    if (e->Test()) return;
    // Runs after the loop, so an error about the requested fields arrives behind any rows already
    // sent.
    out.CheckFields(e);
    if (e->Test()) return;
    rh->Release(e);
}

void userLogschema(Rh *rh, Error *e) {
    static const RhLong forms[] = {{"--all", 'a', RhLong::Letter}};
    RhArgs a(rh);
    if (!Begin(rh, a, "a", forms, MsgDbMaint::LogschemaUsage, e)) return;
    const bool all = a.opts['a'] != nullptr;
    // -a and a type number exclude each other: with -a there must be no argument, without it
    // exactly one.
    if (all ? a.argc != 0 : a.argc != 1) {
        e->Set(MsgDbMaint::LogschemaUsage);
        return;
    }
    const int one = all ? 0 : a.argv[0].Atoi();
    // Keeps the index inside RecordTypeNames: 18 gives "AuditSize", and 19 is refused.
    if (one < 0 || one >= RECORD_TYPES) {
        e->Set(MsgDbMaint::LogschemaUsage);
        return;
    }
    for (int t = all ? 0 : one; t <= (all ? RECORD_TYPES - 1 : one); t++) {
        // The list belongs to this loop and is freed on each round. A type without one is skipped
        // silently, so asking for it alone succeeds with no rows.
        std::unique_ptr<StrArray> names(ServerLogFieldNames(t));
        if (!names) continue;
        for (int i = 0; i < names->Count(); i++) {
            rh->SetVar("f_recordType", StrNum(t));
            rh->SetVar("f_recordName", RecordTypeNames[t]);
            // The field's position in its record, counted from 0. One row is sent per field, and
            // each repeats the record's type and name.
            rh->SetVar("f_field", StrNum(i));
            rh->SetVar("f_name", *names->Get(i));
            rh->Invoke("client-FstatInfo");
        }
    }
    rh->Release(e);
}

void userLogrotate(Rh *rh, Error *e) {
    static const RhLong forms[] = {{"--log", 'l', RhLong::Letter, true}};
    RhArgs a(rh);
    if (!Begin(rh, a, "l:", forms, MsgDbMaint::LogrotateUsage, e)) return;
    if (a.argc) {
        e->Set(MsgDbMaint::LogrotateUsage);
        return;
    }
    const StrPtr *name = a.opts['l'];
    ServerLogList *logs = rh->settings->ServerLogs();
    // With no structured logs, naming one is an error, while rotating all of them has nothing to
    // do and succeeds.
    if (!logs) {
        if (name) e->Set(MsgSlog::NoSuchLogfile) << *name;
        if (!e->Test()) rh->Release(e);
        return;
    }
    // Without -l the name passed is null. The lock manager goes along with it.
    logs->Rotate(name, rh->locks, e);
    if (e->Test()) return;
    rh->Release(e);
}
