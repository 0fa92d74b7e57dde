// CommandCtx: what a long-running command carries from its options to its
// work: the parsed options, the command's Error, the handler and its
// positional arguments, and the three checks such a command makes before
// it works (options, the caller with the service check, the access check).
// Commands derive from it and set the flags below in their constructors.
//
//   ctx.ParseOptions("f", Options::ONE, MsgX::Usage);
//   if (!e->Test()) ctx.CheckCallerAndReplica();
//   if (!e->Test()) ctx.LimitsCheck();
//   if (!e->Test()) ... the work ...
#pragma once

#include "dm/ident/dmright.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhservicecheck.h"
#include "support/error.h"
#include "support/options.h"
#include "support/strbuf.h"

class Rh;

class CommandCtx {
public:
    CommandCtx(Rh *rh, Error *e);
    virtual ~CommandCtx();
    CommandCtx(const CommandCtx &) = delete;
    CommandCtx &operator=(const CommandCtx &) = delete;

    // countMask: the argument counts allowed (Options::ONE ...); usage is
    // reported on a bad flag. AfterParse runs when parsing succeeded.
    virtual Error *ParseOptions(const char *opts, int countMask, const ErrorId &usage);
    // The command gate (a background command only records its start),
    // then the service check when serviceFlags is set. Returns what the
    // service check returned (1: forwarded or refused), else 0.
    virtual int CheckCallerAndReplica();
    // The caller's protections for requiredAccess; with retryWithList a
    // caller without it who has list access passes only as an operator.
    virtual void LimitsCheck();
    virtual void AfterParse() {}

    void CmdCheckCaller();

private:
    RhArgs args;   // before opts, which refers into it

public:
    Options &opts;
    Error *e;
    Rh *rh;
    // What is left of the positional arguments after parsing.
    int argc = 0;
    StrPtr *argv = nullptr;
    int retryWithList = 0;
    SvcFlags serviceFlags;
    DmRight requiredAccess;

private:
    void Trace(int line, const char *name);
    void AfterParseArgs();
};
