// Command policies: the facts of one client command (BrokerRequest), the
// actions a matching handler yields (BrokerAction), and the filter
// programs that decide for "action = filter" handlers.
//
// Everything in a request except what the broker itself gives comes from
// the client and is outside input: matching only reads it, and a filter
// program gets every value with its non-printable bytes and "%" encoded, so no
// value can add a line to what the program reads.
#pragma once

#include <vector>

#include "broker/brokerconfig.h"
#include "support/protolevels.h"
#include "support/strdict.h"

class BrokerRequest {
public:
    // The given facts, then "func", "client", "host", "user", "prog",
    // "cwd", "version" and the four limits (names compared without regard
    // to case) from the message's variables, and copies of its positional
    // arguments.
    BrokerRequest(StrDict &message, const std::vector<StrRef> &arguments, const StrPtr &peerAddress, int clientProtocol,
                  int apiProtocol, int proxyLevel, int brokerLevel, const StrPtr &clientIp, const StrPtr &proxyIp,
                  const StrPtr *clientPort = nullptr);

    int clientProtocol = 0;
    int apiProtocol = 0;
    std::vector<StrBuf> argv;
    StrBuf function;   // "user-opened"
    StrBuf command;    // "opened"; empty when the function is not "user-"
    StrBuf prog;
    StrBuf version;
    StrBuf user;
    StrBuf workspace;
    StrBuf clientAddress;
    StrBuf clientIp;
    StrBuf clientHost;
    StrBuf clientPort;
    StrBuf proxyIp;
    StrBuf cwd;
    StrBuf maxLockTime;
    StrBuf maxOpenFiles;
    StrBuf maxScanRows;
    StrBuf maxResults;
    int proxyLevel = LevelNone;
    int brokerLevel = LevelNone;

    int Argc() const { return (int)argv.size(); }
    // The "Request" block of the match trace, appended to out.
    void Print(StrBuf &out) const;
};

class BrokerAction {
public:
    BrokerAction(int c, const BrokerRequest &r);
    // From an action name of a filter reply: the code of exactly that
    // name; another name adds "Invalid action" and leaves PASS.
    BrokerAction(const StrPtr &name, const BrokerRequest &r, Error *e);

    int code = BA_PASS;
    StrBuf altserver;
    StrBuf address;
    StrBuf message;
    StrBuf command;   // the full function name to run
    std::vector<StrBuf> args;

    int Argc() const { return (int)args.size(); }
};

// A filter program's dictionaries: names keep the order of first setting.
class TrapDict : public StrBufDict {
public:
    ~TrapDict() override = default;
};

// Runs the handler's filter program on the request and appends the actions
// of its reply; problems go into e (the actions appended so far stay).
void RunFilterProgram(const CommandHandler &h, const BrokerRequest &r, std::vector<BrokerAction> &actions,
                      const BrokerConfig &cfg, StrDict *perms, Error *e);

// The request text the program reads (its standard input).
void FilterRequestText(const CommandHandler &h, const BrokerRequest &r, const BrokerConfig &cfg, StrDict *perms,
                       StrBuf &out, Error *e);

// Parses a whole reply into dict; false (with the parse message) on a
// syntax error.
bool ParseFilterReply(StrDict &dict, const StrPtr &reply, Error *e);
