// LabelContents: the labels of one connection that live outside db.label,
// as ("LLfile", "LLrev") rows: temporary labels that "list" makes, and the
// copies of autoreload labels read from their unload files. A revision
// specifier finds a name here before it looks for a domain, so a label
// read once serves every specifier of the command; the copies of
// autoreload labels go at the end of each command, and whenever their file
// is rewritten, so that no later command sees an old copy.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "support/error.h"
#include "support/strbuf.h"

class DbArray;
class DbRecord;

// One row of a label's contents, in the layout of LabelContents::Layout.
struct LabelContentsRow {
    StrBuf LLfile;
    int32_t LLrev = 0;
};

class LabelContents {
public:
    struct Entry {
        StrBuf name;
        std::unique_ptr<DbArray> contents;
        bool autoreload = false;   // a copy of an autoreload label's file
    };

    LabelContents();
    ~LabelContents();
    LabelContents(const LabelContents &) = delete;
    LabelContents &operator=(const LabelContents &) = delete;

    // The two columns of every entry's rows.
    static const DbRecord &Layout();

    // The entry of that name (server case rules), made empty when missing.
    Entry &Add(const StrPtr &name);
    // A new entry under a random identifier.
    Entry &AddTemporary();
    // The rows of that name, or null.
    DbArray *Find(const StrPtr &name) const;
    // "%type% '%name%' doesn't exist." when there is none.
    void Remove(const StrPtr &name, Error *e);
    // Keeps the highest revision of each file, in file order.
    static void Sort(DbArray &contents, Error *e);
    // Forgets the copies of autoreload labels (of one name).
    void DropAutoreload();
    void DropAutoreload(const StrPtr &name);

private:
    std::vector<std::unique_ptr<Entry>> entries;
};
