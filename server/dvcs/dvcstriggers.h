// The triggers of an import (unzip, the receiving side of push): the
// push-submit and push-content triggers run per imported change while it
// is pending under its reserved number, push-commit per committed change,
// fix-add per imported fix. A trigger name's lines make one path map,
// exclusion lines included; the name's first including line runs.
#pragma once

#include <memory>
#include <vector>

#include "map/viewmap.h"
#include "schema/dmrrows.h"
#include "support/error.h"

class DmUnzipData;
class Rh;

enum {
    TRIG_SHELVE_SUBMIT = 14,
    TRIG_SHELVE_COMMIT = 15,
    TRIG_PUSH_SUBMIT = 22,
    TRIG_PUSH_CONTENT = 23,
    TRIG_PUSH_COMMIT = 24,
};

class DvcsTriggers {
public:
    DvcsTriggers(Rh *r, DmUnzipData &e) : rh(r), engine(e) {}
    void Load(Error *e);
    bool Has(int type) const;
    // Before the commit: a failing trigger fails the import ("Trigger
    // execution failed ..."), its own message reported first.
    void RunPending(int type, Error *e);
    // After the commit: failures are reported, the import stays.
    void RunCommitted(int type);
    void RunFixes();

private:
    struct Named {
        DmrTrigger first;
        bool including = false;
        ViewMap map;
    };
    std::vector<Named *> Of(int type);
    void SetChangeVars(class RhTrigger &trig, int slot, int number);

    Rh *rh;
    DmUnzipData &engine;
    std::vector<DmrTrigger> lines;
    std::vector<std::unique_ptr<Named>> named;
    std::vector<int> namedType;
};
