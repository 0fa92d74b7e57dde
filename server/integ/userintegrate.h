// The integrate state of "integrate", "copy" and "merge": the command's
// options, and the driver that runs the integrate procedure over each
// group of file arguments and acts on its rows.
#pragma once

#include "support/error.h"
#include "support/strbuf.h"

class DmFileArgs;
class DmIntegData;
class Rh;
struct DmpIntegResult;

class RhInteg {
public:
    RhInteg();

    // argc/argv: the file arguments left after the options.
    void Integrate(Rh *rh, int argc, StrPtr *argv, Error *e);

    // A new pending change of this user and client with the old change's
    // description and other fields; its number, or -1.
    static int CloneChange(Rh *rh, int change, Error *e);
    // One change integrated into a new pending change (resubmit and
    // stash): the files under pathPrefix at "@=change" onto "//...", then
    // the job fixes of the old change move to the new one. The new
    // change's number, or -1. Callers set showResolves first.
    struct ChangeRecord {
        StrBuf pathPrefix;
        int change = 0;
    };
    int IntegrateChange(Rh *rh, const ChangeRecord &record, Error *e);

    int isCopy = 0, isMerge = 0;
    int engine = 3, indirect = 1;
    int change = 0, historyChange = 0;
    int deleteFlags = 0, integFlags = 0;
    int preview = 0, quiet = 0, force = 0, virtualBranch = 0, bypassFlow = 0, allowBaseless = 0;
    int showBase = 0, showResolves = 0, keepHave = 0, propagateType = 0, keepTargets = 0, bypassExclusive = 0;
    int maxFiles = 0, tweaks = 0;
    const StrPtr *branchName = nullptr, *streamName = nullptr, *parentName = nullptr, *sourceFile = nullptr;
    int reverse = 0;

private:
    bool PerFile(Rh *rh, DmIntegData &data, DmpIntegResult &row, bool &flowSent);
    bool FlowChecks(Rh *rh, DmFileArgs &source, DmFileArgs &target, bool &keep, Error *e);
};
