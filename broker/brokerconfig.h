// The broker's configuration in memory: global settings, the altservers
// (servers a command may be redirected to) and the command handlers (the
// "command:" policy blocks) in file order.
//
// The start-up loads one with LoadFrom and validates it; the accept loop
// reloads it when Changed says the file moved on; every connection works
// on its own copy (copies are deep), so a reload never disturbs a running
// command.
//
// The reader (broker/configreader.h) never ends the process: a fatal
// syntax error, an oversize token or a router block makes Load return 0
// with the message in the Error and FatalStatus() the exit status the
// program ends with when this happens at start-up (1, 2 or -1). A reload
// that meets one keeps the live configuration, as any failed reload does.
#pragma once

#include <vector>

#include "support/error.h"
#include "support/strbuf.h"

class BrokerRequest;
class BrokerAction;
class ErrorLog;
class StrDict;

// Action codes; 5 (rewrite) and 7 (continue) come only from filter
// replies and the command handling, never from the file.
enum BrokerActionCode {
    BA_PASS = 0,
    BA_REJECT = 1,
    BA_REDIRECT = 2,
    BA_FILTER = 3,
    BA_RESPOND = 4,
    BA_REWRITE = 5,
    BA_ROUTE = 6,
    BA_CONTINUE = 7,
    BA_COUNT = 8,
};

// "PASS", "REJECT", ... by code; "UNKNOWN" outside 0-7.
const char *BrokerActionName(int code);

struct AltServer {
    StrBuf name;
    StrBuf target;   // a server address in the port syntax

    // The name "random" and an empty target; 1 when e holds no failure
    // afterwards (messages added before count too).
    int Check(Error *e) const;
};

class AltServerList {
public:
    int Count() const { return (int)list.size(); }
    const AltServer *Get(int i) const { return i >= 0 && i < Count() ? &list[(size_t)i] : nullptr; }
    // The first of that exact name; names need not be unique.
    const AltServer *Find(const StrPtr &name) const;
    // None on an empty list; "random" draws one uniformly; else Find.
    const AltServer *Choose(const StrPtr &name) const;
    void Add(const StrPtr &name, const StrPtr &target);

private:
    std::vector<AltServer> list;
};

// One "command:" block. Regular expressions are matched without regard
// to case and anywhere in the text (broker/brokerpolicy.cc).
class CommandHandler {
public:
    CommandHandler() = default;
    explicit CommandHandler(const StrPtr &pat) { pattern.Set(pat); }

    StrBuf pattern;   // against the command name; "*" stands for ".*"
    bool hasFlags = false;
    std::vector<StrBuf> flags;   // every one must be among the command's flags
    StrBuf args;                 // at least one argument must match
    int action = BA_PASS;
    StrBuf message;   // escapes resolved
    StrBuf prog;
    StrBuf execute;   // the filter program's command line
    StrBuf destination;
    StrBuf version;
    StrBuf workspace;
    StrBuf user;
    int checkauth = 0;

    // Adds a required flag; a name given twice is kept once.
    void AddFlag(const StrPtr &flag);

    // The expressions compile (case-sensitively here) and the action has
    // what it needs; 1 when e holds no failure afterwards and nothing was
    // missing.
    int CheckRequired(bool router, Error *e) const;

    // 1 when the request meets every condition (broker/brokerpolicy.cc).
    int Matches(const BrokerRequest &r) const;

    // The "Command:" block of the configuration dump, appended to out.
    void Print(StrBuf &out) const;
};

class BrokerConfig {
public:
    BrokerConfig() = default;

    AltServerList altservers;
    std::vector<CommandHandler> handlers;
    StrBuf configFile;
    StrBuf directory;
    StrBuf target;
    StrBuf listen;
    StrBuf debugLevel;
    StrBuf logFile;
    StrBuf adminName;
    StrBuf adminPhone;
    StrBuf adminEmail;
    int himarkAdjustment = 50;
    int compress = 0;
    int redirection = 0;   // 0 selective, 1 pedantic
    StrBuf serviceUser;
    StrBuf ticketFile;
    int fileTime = 0;
    int64_t fileSize = 0;
    bool router = false;
    StrBuf defaultDestination;

    // Names the file (a new name forgets the stamps of the old one), sets
    // the default destination to "random" and loads.
    int LoadFrom(const StrPtr &file, Error *e);
    int LoadFrom(const char *file, Error *e) { return LoadFrom(StrRef(file), e); }
    // 1 when the file was parsed and validated without error; 0 otherwise,
    // also (with nothing in e) when the file has not changed since it was
    // last parsed.
    int Load(Error *e);
    // 1 when the file can be examined and is newer or of another size than
    // when it was last parsed.
    int Changed() const;
    // Adds one message per problem, all of them, then (from Load) the
    // closing message.
    void Validate(Error *e) const;

    // The exit status a fatal reader error of the last Load asks for at
    // start-up: 1 syntax error, 2 token too large or unreadable file, -1 a
    // router block; 0 when the last Load met none.
    int FatalStatus() const { return fatalStatus; }
    // What the reader writes to standard error before that end: the
    // "... on line N of configuration file '...'." and "Aborting..." lines,
    // or the scanner's line; empty for the router block, whose message
    // goes to the error log.
    const StrBuf &FatalText() const { return fatalText; }

    // Where the reader's warnings and fatal texts go: standard error when
    // null (the default); tests collect them.
    void SetDiagnostics(StrBuf *to) { diagnostics = to; }

    // The configuration dump, appended to out.
    void Dump(StrBuf &out) const;

    // Copies of the handlers matching the request, in file order; one
    // ".*" pass handler when none does.
    std::vector<CommandHandler> Match(const BrokerRequest &r) const;
    // The actions one matched handler yields; a filter handler runs its
    // program. perms holds "GotMaxPerm" when the user's maximum
    // permission is known (may be null).
    std::vector<BrokerAction> ActionsFor(const CommandHandler &h, const BrokerRequest &r, StrDict *perms,
                                         Error *e) const;

private:
    int fatalStatus = 0;
    StrBuf fatalText;
    StrBuf *diagnostics = nullptr;
};

// At start-up, after a failed load: a fatal reader error ends the process
// with its status (its text went to standard error while reading; a router
// block's message goes to the log, which ends the process as an abort
// does). Returns when the load met no fatal error.
void ExitOnConfigFatal(const BrokerConfig &cfg, const Error &e, ErrorLog &log);
