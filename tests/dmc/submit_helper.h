// A small server for the submit-procedure tests: the file-argument
// fixture's depots, client and protections, with revisions, opened files,
// locks and resolve records written straight into the tables.
#pragma once

#include <memory>
#include <string>

#include "dmc/submit/dmsubmit.h"
#include "tests/dm/fileargs_helper.h"

struct SubmitFixture : FileArgsFixture {
    // A local depot "depot", a client "ws" mapping it whole, write access.
    SubmitFixture();

    // A revision row and, when it is the newest, the head index row.
    DmrRev Rev(const char *dfile, int rev, DmAction action, int type = 0, const char *afile = nullptr,
               const char *arev = nullptr, int atype = 0, int change = 0);
    // An opened file of ws (user "alice") in a change.
    DmrWorking Open(const char *dfile, DmAction action, int haveRev, int change = 1, int type = 0,
                    const char *movedFile = "");
    void Lock(const char *dfile, const char *client, const char *user);
    // A resolved record (state 2) on ws's client file of target.
    void Resolved(const char *target, const char *source, int sfrev, int efrev, DmIntegHow how, int state = 2);

    // The plan over the whole client for change; with taskStream as a
    // task stream's workspace plans it.
    std::unique_ptr<DmSubmitData> Plan(int change, Error *e, int reopen = 0, int taskStream = 0);

    std::unique_ptr<DmFileArgs> args, viewArgs;
};
