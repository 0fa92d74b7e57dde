// DmPopulateData: the work list of populate, which branches the files of
// a source into an empty target in one new change: one row per file to
// create (a resolve-like header, the new target revision, the source
// revision), checked to lie in one place, with the counts, the change's
// root and its description.
#pragma once

#include <memory>
#include <vector>

#include "schema/dmrrows.h"
#include "schema/vocabactions.h"
#include "support/error.h"
#include "support/strbuf.h"

class DbPipe;
class DmFileArgs;
class ViewMap;

struct DmpPopResult {
    DmrResolve header;
    DmrRev target;
    DmrRev source;
};

struct DmPopulateRequest {
    const ViewMap *map = nullptr;   // explicit source-to-target map
    const StrPtr *branch = nullptr;
    const StrPtr *stream = nullptr;
    const StrPtr *parent = nullptr;
    int forward = 0, reverse = 0;   // the integration view's two flags
    bool includeDeleted = false;
    const StrPtr *description = nullptr;
    int maxFiles = 0;   // 0: no limit
};

class DmPopulateData {
public:
    enum { LAZY = 0x01 };

    DmPopulateData(DmFileArgs &source, DmFileArgs &access, DmFileArgs &target, const DmPopulateRequest &req, Error *e);
    ~DmPopulateData();
    DmPopulateData(const DmPopulateData &) = delete;
    DmPopulateData &operator=(const DmPopulateData &) = delete;

    // Fails when the target already holds revisions (with taskStream, the
    // task streams' revisions in db.revtx).
    void CheckTargetEmpty(bool taskStream, Error *e);

    // Every row, from the first after a reset.
    const DmpPopResult *NextRow();
    void ResetIterators() { rowAt = 0; }
    // Explains an empty list.
    void ReportNothing(const StrPtr &sourceArg, const StrPtr &targetArg, Error *e);

    int Rows() const { return (int)rows.size(); }
    int StreamTargets() const { return streamTargets; }
    int Rejected() const { return rejected; }
    int NeedCopy() const { return needCopy; }
    const StrPtr &TargetStream() const { return targetStream; }
    // The change record: client, user, status 1 and the targets' root.
    const DmrChange &Change() const { return change; }
    const StrPtr &Description() const { return description; }
    const ViewMap *Map() const { return map.get(); }

private:
    void Build(DmFileArgs &source, DmFileArgs &access, DmFileArgs &target, const DmPopulateRequest &req, Error *e);
    void Describe(DmFileArgs &source, DmFileArgs &target, const DmPopulateRequest &req, Error *e);
    bool StreamOf(DmFileArgs &target, const StrPtr &file, StrBuf &stream, Error *e);

    DmFileArgs &targetArgs;
    DmFileArgs &accessArgs;
    std::unique_ptr<ViewMap> map, reverse;
    std::unique_ptr<DbPipe> chain;
    std::vector<DmpPopResult> rows;
    size_t rowAt = 0;
    int streamTargets = 0, otherTargets = 0, rejected = 0, needCopy = 0;
    StrBuf targetStream;
    DmrChange change;
    StrBuf description;
};
