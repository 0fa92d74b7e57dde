// TraitTargets: the files one argument of the attribute command reaches,
// each with the trait set it names: the client's opened files, or (with
// force) submitted revisions within the caller's protections. The list is
// read whole under one lock set, released before the traits are written.
#pragma once

#include <memory>
#include <vector>

#include "support/error.h"
#include "support/strbuf.h"

class DbPipe;
class DmFileArgs;

struct DmpTraits {
    StrBuf file;   // client file of an opened file, else the depot file
    int rev = 0;
    int traitlot = 0;
};

class TraitTargets {
public:
    // propagating refuses revision specifiers on submitted revisions and
    // files opened anywhere.
    TraitTargets(DmFileArgs &args, bool opened, bool propagating, Error *e);
    ~TraitTargets();
    TraitTargets(const TraitTargets &) = delete;
    TraitTargets &operator=(const TraitTargets &) = delete;

    DmpTraits *Next();

    // "... set", "... cleared", or "... not set" when nothing changed.
    static void ReportResult(const DmpTraits &row, const StrPtr &name, bool changed, bool clearing, Error *e);
    // An argument that reached nothing: why.
    void CheckAny(const StrPtr &arg, Error *e);

private:
    std::vector<DmpTraits> rows;
    size_t cursor = 0;
    const ErrorId *reason = nullptr;
    bool mapEmpty = false;
};
