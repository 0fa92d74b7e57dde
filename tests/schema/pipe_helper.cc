/*
 * Turns short text into records and pipe output back into text, so that a test can state its input
 * and its expected rows as strings. Source builds a DbArray through MakeArray and SetRow; Drain
 * fetches from the end of a chain and prints each row with RowText. CountingPipe sits between a
 * stage and its upstream and adds to counters that the test owns, while FakeCaller records
 * keep-alive calls and raises limit errors. Layouts are passed by reference and must outlive the
 * rows made from them.
 */
#include "tests/schema/pipe_helper.h"

#include <sstream>

#include "schema/dbpipearray.h"
#include "tests/db/record_kinds_helper.h"

const DbRecord &RevLayout() {
    // Built on first use and never deleted, so references and row pools can hold its address until
    // the process ends.
    static const DbRecord *l = [] {
        auto *r = new DbRecord;
        r->PlaceField(testkind::Text(), "REdfile");
        r->PlaceField(testkind::Int(), "RErev");
        r->PlaceField(testkind::Text(), "REtag");
        r->CheckSize(sizeof(RevRow), "RevRow");
        return r;
    }();
    return *l;
}

void SetRow(const DbRecord &layout, void *row, const std::string &item) {
    std::vector<std::string> parts;
    std::stringstream ss(item);
    std::string part;
    while (std::getline(ss, part, ':')) parts.push_back(part);
    if (!parts.empty() && parts[0] == "-") parts[0].clear();
    // Fields without a part keep what the record had, and parts past the last field are dropped:
    // //a:1 sets file and rev and leaves the tag alone.
    for (int i = 0; i < layout.Count() && i < (int)parts.size(); ++i) {
        const DbField &f = layout.Field(i);
        f.type->SetFromStr(StrRef(parts[(size_t)i].c_str()), layout.Value(row, i));
    }
}

DbArray *MakeArray(const std::string &rows, const char *order, const DbRecord &layout) {
    auto *a = new DbArray(layout);
    std::stringstream ss(rows);
    std::string item;
    while (ss >> item) SetRow(layout, a->New(), item);
    if (order) {
        DbRecord o;
        o.SetOrder(*a, order);
        a->Sort(o);
    }
    return a;
}

DbPipe *Source(const std::string &rows, const char *order) {
    return new DbPipeArray(MakeArray(rows, order), DbPipeArray::Owned, order);
}

std::string RowText(const DbRecord &layout, const void *row) {
    std::string s;
    for (int i = 0; i < layout.Count(); ++i) {
        StrBuf t;
        layout.FieldText(row, i, t);
        if (i) s += ":";
        s += t.Text();
    }
    return s;
}

std::string Drain(DbPipe *p) {
    Error e;
    void *r = p->Layout()->NewRecord();
    std::string out;
    while (p->Fetch(r, &e)) {
        if (!out.empty()) out += " ";
        out += RowText(*p->Layout(), r);
    }
    p->Layout()->FreeRecord(r);
    if (e.Test()) {
        StrBuf m;
        e.Fmt(m, 0);
        out += " !";
        out += m.Text();
    }
    return out;
}

int CountingPipe::Fetch(void *row, Error *e) {
    // Counted before the call, so the last Fetch, which returns 0, is included: draining six rows
    // makes seven fetches and six rows.
    counts->fetches++;
    int r = upstream->Fetch(row, e);
    if (r) counts->rows++;
    return r;
}

void CountingPipe::Position(const void *key) {
    counts->positions++;
    upstream->Position(key);
}

void CountingPipe::Probe(const void *key) {
    counts->probes++;
    upstream->Probe(key);
}

void CountingPipe::Release() {
    counts->releases++;
    upstream->Release();
}

RowPool::~RowPool() {
    // Each record goes back to the layout that made it, which is why the pair keeps both pointers.
    for (auto &r : rows) r.first->FreeRecord(r.second);
}

void *RowPool::Row(const std::string &item, const DbRecord &layout) {
    void *r = layout.NewRecord();
    SetRow(layout, r, item);
    rows.emplace_back(&layout, r);
    return r;
}

const ErrorId FakeCaller::TooManyScanned = {
    ErrorOf(30, 1, E_FAILED, EV_ADMIN, 1),
    "Too many rows scanned (over %maxScanRows%); see '%'q9 help maxscanrows'%'."};
const ErrorId FakeCaller::TooManyResults = {ErrorOf(30, 2, E_FAILED, EV_ADMIN, 1),
                                            "Request too large (over %maxResults%); see '%'q9 help maxresults'%'."};
const ErrorId FakeCaller::ClientGone = {ErrorOf(30, 3, E_FAILED, EV_ADMIN, 0),
                                        "Command terminated because client closed connection."};

void FakeCaller::CheckLimit(int kind, int64_t count, Error *e) {
    // Recorded ahead of the checks, so a call that ends in an error is listed too.
    calls.push_back({kind, count});
    if (kind == Scanned && maxScanRows && count > maxScanRows) {
        e->Set(TooManyScanned) << maxScanRows;
        killReason = "maxScanRows";
        return;
    }
    if (kind == Results && maxResults && count > maxResults) {
        e->Set(TooManyResults) << maxResults;
        killReason = "maxResults";
        return;
    }
    bool periodic = kind == Scanned || kind == Results || kind == Termination;
    // aliveInterval is tested before the modulo, so 0 turns the check off instead of dividing by
    // zero; a count of 0 is skipped as well.
    if (periodic && count && aliveInterval && count % aliveInterval == 0 && !clientAlive) {
        e->Set(ClientGone);
        killReason = "client";
    }
}

namespace {
const DbColumnDecl plainCols[] = {{"PLkey", testkind::Text(), 1}, {"PLval", testkind::Text(), 1}};
}   // namespace

PlainTables::PlainTables() : plain(2, plainCols, 1, 1), plainKey(plain, (int)sizeof(PlainRow), "PLkey") {
    // The entry points into this object, so a copied PlainTables would still refer to the members
    // of the first one.
    list[0] = DbTableDesc{"plain", &plainKey, &plain};
    list[1] = DbTableDesc{nullptr, nullptr, nullptr};
}
