// DmStreamResolveData: the fields of a client's opened stream spec that
// the stream's newer committed spec changed meanwhile. Prepare records one
// pending resolve row per such field (db.bodresolve, kind 's') and rebases
// the opened copy on the newer spec; Resolve settles one row by a
// three-way merge of the field's text (base: the spec the copy was opened
// from; theirs: the newer committed spec; yours: the opened copy), by
// taking a side, or by skipping it.
#pragma once

#include <memory>
#include <vector>

#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/handlers.h"
#include "support/strbuf.h"

class Dm;
class Spec;
class SpecElem;
class StreamSpecData;

class DmStreamResolveData : public LastChance {
public:
    enum Action { MERGE = 0, YOURS = 1, THEIRS = 2, SAFE = 3, FORCE = 4, SKIP = 5 };
    enum Result { MERGED = 0, IGNORED = 1, COPIED = 2, COMBINED = 4, SKIPPED = 5 };

    // Fails with "stream not opened on this client" unless the client has
    // its stream's spec open.
    DmStreamResolveData(Dm &dm, const DmrDomain &client, Error *e);
    ~DmStreamResolveData() override;

    // 1 when rows were recorded, 0 when the copy is up to date.
    int Prepare(Error *e);
    void LoadResolves(Error *e);
    const DmrBodResolve *GetResolve(int index) const;
    int Count() const { return (int)rows.size(); }

    // preview, when given, receives four messages: the field, theirs' own
    // lines, yours' own lines, and the merge.
    int Resolve(const DmrBodResolve &row, int action, bool commit, Error *preview, Error *e);
    void ReportPending(const DmrBodResolve &row, bool showBase, Error *e);
    void ReportResult(const DmrBodResolve &row, int result, Error *e);

    const StrPtr &Stream() const { return stream; }
    // The values of one field as text, one value a line.
    static void FieldText(StreamSpecData &d, SpecElem *field, StrBuf &out);

private:
    // The committed spec of a stream at a change (0: the newest).
    std::unique_ptr<StreamSpecData> Committed(const StrPtr &name, int change, Error *e);
    std::unique_ptr<StreamSpecData> Opened(Error *e);
    bool WriteField(SpecElem *field, const StrPtr &text, Error *e);

    Dm &dm;
    StrBuf stream, client;
    std::unique_ptr<Spec> spec;
    std::vector<DmrBodResolve> rows;
};
