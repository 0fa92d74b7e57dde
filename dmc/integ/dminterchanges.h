// DmInterchangesData: the submitted changes whose revisions an integration
// from a source to a target would still carry. The candidates of the
// integration (dmc/integ/dmintegcands.h) run through engine 3 or 2 in a
// query that changes nothing; the source revisions they would bring are
// grouped by change, oldest first, each change once, optionally of one
// user, with its revisions when files are wanted.
#pragma once

#include <memory>
#include <vector>

#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/strbuf.h"

class Dm;
class DmFileArgs;
class DmServices;
class ViewMap;

struct DmInterchangesRequest {
    const StrPtr *branch = nullptr, *stream = nullptr, *parent = nullptr;
    int forward = 1, reverse = 0;
    int files = 0, showTime = 0;
    int changeLimit = 0;
    StrBuf user;   // empty: every user's changes
    int engine3 = 1, copy = 0, taskSource = 0, taskTarget = 0;
};

class DmInterchangesData {
public:
    struct Change {
        DmrChange row;
        int first = 0, end = 0;   // its revisions: [first, end) of Revision
    };

    // a: the source side, b: the target side, limits: the one of the two
    // whose argument carries the revision specifiers.
    DmInterchangesData(DmFileArgs &a, DmFileArgs &limits, DmFileArgs &b, const DmInterchangesRequest &req, Error *e);
    ~DmInterchangesData();
    DmInterchangesData(const DmInterchangesData &) = delete;
    DmInterchangesData &operator=(const DmInterchangesData &) = delete;

    const Change *Next();
    // The short description, or with longForm the full one (db.desc).
    StrBuf Description(const Change &c, int longForm) const;
    void Format(const Change &c, int longForm, Error *e) const;
    const DmrRev &Revision(int i) const { return revisions[(size_t)i]; }
    void FormatRevision(int i, int actionLevel, Error *e) const;
    // With no changes: the query's reason, else "all revision(s) already
    // integrated" with both argument texts.
    void NoRows(const StrPtr &source, const StrPtr &target, Error *e) const;

    // The stream the target lies in, when it lies in a stream depot.
    const StrBuf &StreamName() const { return streamName; }
    int Count() const { return (int)changes.size(); }

private:
    std::vector<DmrRev> revisions;
    std::vector<Change> changes;
    int showTime = 0;
    std::unique_ptr<ViewMap> viewMap, secondMap;
    StrBuf streamName;
    Dm *dm = nullptr;
    DmServices *services = nullptr;
    const ErrorId *reason = nullptr;
    int next = 0;
};
