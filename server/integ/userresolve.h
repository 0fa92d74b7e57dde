// The resolve command's request side: the options the dialogues read,
// the resolve of one file argument (RhResolve) with its driver, the
// procedures the confirmations find again, and the dialogues.
#pragma once

#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "support/error.h"
#include "support/handlers.h"
#include "support/strbuf.h"

class DmFileArgs;
class DmResolveData;
class Rh;
struct DmpResolve;

struct ResolveOptions {
    int tagged = 0;
    int showBase = 0;
    int preview = 0;
    int previewNoncontent = 0;
    int ignoreIsEdit = 0;
    int showAll = 0;
    StrBuf diffFlags;
    const char *mergeAuto = nullptr;   // "auto", "force", "none", "safe"; null for -at and -ay
    char acceptFlag = 'n';
    int acceptChoice = 0;   // 0 none, 1 yours, 2 theirs
};

// The confirmation steps a dialogue offers; a token and an offer name one.
enum ResolveStep : int {
    StepContent = 1,
    StepFiletype,
    StepBranch,
    StepBranchDone,
    StepDelete,
    StepDeleteDone,
    StepMove,
    StepMoveDone,
    StepTrait,
    StepCharset,
};

// The resolve procedures of one command, kept in the connection's
// procedure table under "resolveData". Each argument's procedure takes
// the row indexes from its base on, so an index the client sends names
// one row of one argument; a procedure stays while a confirmation it
// offered is outstanding, so a late confirmation still reaches its own
// file. An offer is taken by its confirmation: an index or a step that was
// not offered, or was confirmed already, finds none.
class RhResolveProcedures : public LastChance {
public:
    // The command's procedures, installed on first use; null with the error.
    static RhResolveProcedures *Of(Rh *rh, Error *e);
    // Null with "%handle%: no such handle!" when no resolve runs.
    static RhResolveProcedures *Find(Rh *rh, Error *e);
    static void Drop(Rh *rh);

    // Takes the procedure and the bundle it reads over; its base index.
    int Add(std::unique_ptr<DmResolveData> data, std::unique_ptr<DmFileArgs> args);
    // The argument's resolve ended: its procedure goes once nothing it
    // offered is outstanding.
    void Retire(int base);
    // The row of a command-wide index, or null with "No such key".
    DmpResolve *Row(int index, DmResolveData **data, Error *e);

    void Offer(int index, int step) { offers.insert({index, step}); }
    bool Take(int index, int step);
    bool Offered(int index, int step) const { return offers.count({index, step}) != 0; }

private:
    struct Entry {
        int base = 0;
        bool retired = false;
        std::unique_ptr<DmFileArgs> args;   // the procedure reads it
        std::unique_ptr<DmResolveData> data;
    };
    void Sweep();
    std::vector<Entry> entries;
    std::set<std::pair<int, int>> offers;
    int nextBase = 0;
};

// The confirmation names of the steps, and the step of a name (0: none).
struct ResolveStepName {
    const char *name;
    int step;
};
extern const ResolveStepName resolveSteps[10];
int RhResolveStepOf(const StrPtr &confirm2);

// The "state" of a confirmation of that row and step.
int RhResolveState(int index, int step);

// The token of a resolve confirmation ("func2" for "dm-Transfer"), over
// the row's command-wide index and the step, with the packed revision the
// librarian callbacks also check (extra), and the audit user echoed.
void RhSetResolveFunc2(Rh *rh, int index, int step, const StrPtr *extra);
// Checks it, and that "index" is the one bound; false with the error.
bool RhCheckResolveFunc2(Rh *rh, int step, int *index, Error *e);

class RhResolve {
public:
    RhResolve(Rh *rh, const StrPtr *fileArg, Error *e);
    ~RhResolve();
    RhResolve(const RhResolve &) = delete;
    RhResolve &operator=(const RhResolve &) = delete;

    void Resolve(Error *e);

    int force = 0;
    int asText = 0;
    ResolveOptions options;
    int kinds = 0x1555;
    const StrPtr *changeArg = nullptr;
    int change = 0;

private:
    Rh *rh;
    StrBuf fileArg;
    std::unique_ptr<DmFileArgs> fileArgs;
};

// The content dialogue of one row whose content kind is pending; base is
// the procedure's first index.
void RhResolveContent(Rh *rh, DmpResolve &row, int base, DmResolveData &data, const ResolveOptions &o, Error *e);
// The dialogue of one other kind. Until its steps are built the kind is
// left pending with a line that says so.
void RhResolveAction(Rh *rh, DmpResolve &row, int base, DmResolveData &data, const ResolveOptions &o, int kind,
                     Error *e);
