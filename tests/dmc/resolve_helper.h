// The resolve data-side tests' server: the submit fixture's depot, client
// and protections, with pending resolve rows, shelved revisions and
// attribute sets written straight into the tables.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dmc/integ/dmresolve.h"
#include "tests/dmc/submit_helper.h"

struct ResolveFixture : SubmitFixture {
    // A resolve row of ws's client file of target (a depot path).
    DmrResolve Pending(const char *target, const char *source, int sfrev, int efrev, DmIntegHow how, int state,
                       const char *baseFile = nullptr, int baseRev = 0);
    // An opened row of target whose client type equals its type.
    DmrWorking OpenTyped(const char *dfile, DmAction action, int rev, int type, int traits = 0, int change = 1);
    void ShelvedRev(const char *dfile, int change, int type = 0);
    // Rows of one attribute set: {name, type, value}.
    struct Trait {
        const char *name;
        int type;
        const char *value;
    };
    void TraitSet(int set, const std::vector<Trait> &rows, int refs = 1);
    // The rows of a set as "name=value(type)" in key order.
    std::vector<std::string> TraitRows(int set);

    std::unique_ptr<DmResolveData> Scan(const DmResolveSettings &s, Error *e, const char *arg = nullptr);
};
