// RhTagged: the tagged output of a report command, with a field selection
// ("-T": only the named variables reach the client) and a row filter ("-F":
// a query expression over the row's fields; rows that fail are dropped).
// The command sets each row's variables on the RhTagged instead of on the
// request handler and emits the row through it.
//
// Filter terms: a bare field name (the row has the field), comparisons
// field=value (numbers compared as numbers, else a path-pattern match with
// "..." and "*"), field>value and the other orders (numbers only),
// field~=regex (a regular expression anywhere in the value). The field
// "rowNumber" numbers the rows that pass the rest of the filter, so
// "rowNumber<=10 x=y" gives the first ten rows with x=y.
//
// A regular expression comes from the client: each one is compiled when the
// filter is set (a bad one is an error then), and each match runs under a
// step limit; a row whose match gives up does not pass, and CheckFields
// reports it.
#pragma once

#include <memory>
#include <vector>

#include "support/error.h"
#include "support/strbuf.h"
#include "support/strdict.h"

class Rh;
struct DmQuery;
class RhTaggedRegex;

class RhTagged : public StrDict {
public:
    explicit RhTagged(Rh *rh);
    ~RhTagged() override;
    RhTagged(const RhTagged &) = delete;
    RhTagged &operator=(const RhTagged &) = delete;

    // Names separated by blanks and commas (the text is split in place:
    // pass a copy). True when it holds no name (the command then reports
    // "The list of fields may not be empty."); an empty text removes the
    // selection.
    bool SetFields(StrBuf &text);
    void SetFilter(const StrPtr &expression, Error *e);
    // Sends the current row with the client function, unless the filter
    // drops it.
    void Emit(const char *func);
    // Whether the current row passes the filter (nothing is sent).
    bool Matches();
    // Forgets the current row.
    void Discard();
    // After the output: "Field %field% doesn't exist." when rows were sent
    // but no selected field was ever among them; a filter that gave up.
    void CheckFields(Error *e);

    int RowsEmitted() const { return emitted; }

protected:
    StrPtr *VGetVar(const StrPtr &) override { return nullptr; }
    void VSetVar(const StrPtr &name, const StrPtr &value) override;
    void VRemoveVar(const StrPtr &) override {}
    bool VGetVarX(int, StrRef &, StrRef &) override { return false; }
    void VSetError(const StrPtr &, Error *) override {}
    void VClear() override {}

private:
    bool Eval(const DmQuery *root);
    bool Compare(const DmQuery *node);
    void ClearRow();

    Rh *rh;
    DmQuery *filter = nullptr;
    StrBufDict filterFields;   // every field the filter names
    StrBufDict rowValues;      // the current row's values of those fields
    std::unique_ptr<StrBufDict> selected, pending;
    std::vector<std::unique_ptr<RhTaggedRegex>> regexes;   // one per "~=" node, in tree order
    std::vector<const DmQuery *> regexNodes;
    int rowCounter = 0;
    bool wantRowNumber = false;
    int emitted = 0;
    StrBuf costly;   // the first pattern that gave up
};
