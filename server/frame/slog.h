// Structured logs: one ServerLog per "serverlog.file.N" (N 1 to 500), kept
// in a ServerLogList that each settings object owns.
//
// A log's variables: "serverlog.file.N" (the active file), ".name.N" (what
// commands call it; default the file name without directory), ".format.N"
// ("csv" "xml" "txt" "json" "jnl", compared exactly; default from the
// extension, else csv), ".events.N" (comma-separated event names or
// numbers; default from the file's base name), ".maxmb.N" (rotate at N
// million bytes), ".retain.N" (rotated files kept; 0 all) and
// ".counter.N" (a db.counters row numbering the rotated files).
//
// Rotated file n of logs/commands.csv is logs/commands-12.csv for n 12.
// Entries are appended with one locked write each; the server lock
// meta/logrotate is held shared while an event is written to the logs
// and exclusive while logs are rotated. An event no log accepts takes no
// lock and is not formatted.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dm/dmloggable.h"
#include "dm/dmservices.h"
#include "server/frame/msgslog.h"
#include "support/error.h"
#include "support/errorlog.h"
#include "support/strbuf.h"

class Dm;
class ServerLocks;

// Gives rotation numbers.
class DmServerLogHook {
public:
    virtual ~DmServerLogHook() = default;
    virtual int NextNumber(Error *e) = 0;
    virtual int CurrentNumber(Error *e) = 0;
};

// Numbers from a db.counters row.
class ServerLogCounterHook : public DmServerLogHook {
public:
    ServerLogCounterHook(Dm *d, const StrPtr &name) : dm(d), counter(name) {}
    // The counter's value before it goes up by one.
    int NextNumber(Error *e) override;
    int CurrentNumber(Error *e) override;

private:
    Dm *dm;
    StrBuf counter;
};

class ServerLog {
public:
    ServerLog() : separator("/") {}
    ServerLog(const ServerLog &) = delete;
    ServerLog &operator=(const ServerLog &) = delete;

    void SetFile(const StrPtr &path);
    void SetName(const StrPtr &text) { name.Set(text); }
    // A word other than the five leaves the format unchanged.
    void SetFormat(const StrPtr &word);
    void SetEvents(const StrPtr &list);
    void AddEventName(const StrPtr &item);
    void SetMaxMb(int mb) { sizeLimit = (int64_t)mb * 1000000; }
    void SetRetain(int n) { retain = n; }
    // A counter the server reserves for itself is ignored.
    void SetCounter(const StrPtr &counterName);
    void SetHook(DmServerLogHook *h) { hook.reset(h); }
    void Finish();
    void ParsePath(const StrPtr &path);
    void DefaultFormat();
    void DefaultEvents();

    bool Accepts(const DmLoggable *event) const;
    int64_t Size();
    // Rotated file n (below 0: the active file); without directory when it
    // is ".".
    void BuildName(StrBuf &out, int n) const;
    // Whether name is one of this log's files; n its rotation number (left
    // unchanged without one).
    bool MatchName(const StrPtr &fileName, int &n) const;

    // Writes the event when the log takes it (type: the type it is offered
    // with, -1 its own): 1 when it did.
    int Log(DmLoggable &event, int noRotate, int type = -1);
    void Rotate(Error *e);
    int CurrentNumber(Error *e);
    void ScanRotated(int &lowest, int &highest, Error *e);
    int NextNumber(Error *e);
    int NextNumberAndPrune(Error *e);
    void Prune(int first, int last);

    // Rotated file n with its directory always.
    void RotatedPath(StrBuf &out, int n) const;

    bool Enabled() const { return enabled; }
    int Format() const { return format; }
    uint32_t EventMask() const { return eventMask; }
    int64_t SizeLimit() const { return sizeLimit; }
    int Retain() const { return retain; }
    bool RotationDue() const { return rotationDue; }
    bool HasHook() const { return hook != nullptr; }
    const StrPtr &Name() const { return name; }
    const StrPtr &Path() const { return path; }
    const StrPtr &Directory() const { return directory; }
    const StrPtr &BaseName() const { return baseName; }
    const StrPtr &Extension() const { return extension; }
    const StrPtr &Counter() const { return counter; }

private:
    StrBuf name, path, directory, baseName, extension, separator, counter;
    bool enabled = false;
    bool hasDot = false;
    int format = LF_NONE;
    uint32_t eventMask = 0;
    std::unique_ptr<ErrorLog> output;
    int64_t sizeLimit = 0;
    bool rotationDue = false;
    int retain = 0;
    std::unique_ptr<DmServerLogHook> hook;
};

// The definitions of one settings object, the one for N at index N-1.
class ServerLogList {
public:
    ServerLogList() = default;
    ServerLogList(const ServerLogList &) = delete;
    ServerLogList &operator=(const ServerLogList &) = delete;

    // One "serverlog." variable.
    void SetProperty(const StrPtr &var, const StrPtr &value);
    void FinishAll();

    int Count() const { return (int)logs.size(); }
    ServerLog *Get(int i) const { return i >= 0 && i < Count() ? logs[(size_t)i].get() : nullptr; }
    int EnabledCount() const;

    bool NoneAccepts(const DmLoggable *event) const;
    bool NoRotationDue() const;
    // locks may be null: no lock is taken then.
    int LogEvent(DmLoggable &event, int noRotate, ServerLocks *locks);
    void Rotate(const StrPtr *logName, ServerLocks *locks, Error *e);
    ServerLog *Find(const StrPtr &logName, StrBuf &outPath, int &number);
    int64_t Stat(const StrPtr *logName, StrBuf &outPath, int &number);
    void InstallCounters(Dm *dm, Error *e);

private:
    std::vector<std::unique_ptr<ServerLog>> logs;
};

// The definition the configuration command checks values with.
ServerLogDef *MakeServerLogDef();
