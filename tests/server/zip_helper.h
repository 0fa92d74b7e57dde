// Reading zip bundles back in the tests: entries through Info-ZIP's
// unzip, journal records through ZipJournalReader into rows of the
// server's layouts.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "db/dbschema.h"
#include "db/zipjournal.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "schema/schemas.h"
#include "sys/zip.h"

namespace zipkit {

inline const DbSchema *Chain(const std::string &table) {
    const DbSchemas &s = GetSchemas();
    static const std::map<std::string, const DbSchema *> chains = {
        {"db.rev", s.rev},       {"db.revsh", s.rev},        {"db.change", s.change},
        {"db.desc", s.desc},     {"db.integed", s.integed},  {"db.fixrev", s.fix},
        {"db.traits", s.traits}, {"db.workingx", s.working}, {"db.resolvex", s.resolve},
    };
    auto it = chains.find(table);
    return it == chains.end() ? nullptr : it->second;
}

// One record of an entry: its table, layout version and the row in the
// current layout (only the row structure of its table is meaningful).
struct Record {
    std::string table;
    int version = 0;
    std::shared_ptr<void> row;
    template <class Row>
    const Row &As() const {
        return *static_cast<const Row *>(row.get());
    }
};

// The records of one entry; fails the test on a read error.
inline std::vector<Record> ReadEntry(const std::string &zip, const std::string &entry, std::string *error = nullptr) {
    std::vector<Record> out;
    Error e;
    UnzipFile z(StrRef(zip.c_str()), &e);
    if (!e.Test()) {
        ZipJournalReader j(&z, StrRef(entry.c_str()), &e);
        while (!e.Test()) {
            j.BeginRead();
            int op = -1;
            if (!j.ReadOp(op, &e)) break;
            Record r;
            StrBuf table;
            if (!j.ReadTable(r.version, table, &e)) break;
            r.table = table.Text();
            const DbSchema *chain = Chain(r.table);
            const DbSchema *v = chain ? DbSchema::FindVersion(chain, r.version) : nullptr;
            if (!v) {
                ADD_FAILURE() << "unexpected record " << r.table << " " << r.version;
                break;
            }
            const DbSchema *newest = v->Newest();
            r.row = std::shared_ptr<void>(newest->NewRecord(), [newest](void *p) { newest->FreeRecord(p); });
            if (!j.ReadFields(*v, r.row.get(), &e) || !j.EndRead(&e)) break;
            out.push_back(r);
        }
    }
    if (error) *error = e.Test() ? ErrorText(e) : "";
    else EXPECT_FALSE(e.Test()) << entry << ": " << ErrorText(e);
    return out;
}

inline std::vector<std::string> EntryNames(const std::string &zip) {
    std::vector<std::string> names;
    std::string out = ShellOutput("unzip -Z1 " + zip + " 2>/dev/null");
    size_t p = 0;
    while (p < out.size()) {
        size_t nl = out.find('\n', p);
        if (nl == std::string::npos) nl = out.size();
        if (nl > p) names.push_back(out.substr(p, nl - p));
        p = nl + 1;
    }
    return names;
}

inline std::string Entry(const std::string &zip, const std::string &entry) {
    return ShellOutput("unzip -p " + zip + " '" + entry + "'");
}

// The lines of a text that carry a record of that table.
inline std::vector<std::string> RecordLines(const std::string &text, const std::string &table) {
    std::vector<std::string> lines;
    size_t p = 0;
    while (p < text.size()) {
        size_t nl = text.find('\n', p);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(p, nl - p);
        if (line.find(" @" + table + "@ ") != std::string::npos && line.rfind("@pv@ ", 0) == 0) lines.push_back(line);
        p = nl + 1;
    }
    return lines;
}

}   // namespace zipkit
