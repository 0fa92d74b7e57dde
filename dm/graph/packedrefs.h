// PackedRefsReader: a git "packed-refs" style file of reference values,
// as a client hands it to a reference update: "<40 hex> <name>" lines;
// comments ("#") and the peeled values of tags ("^") are skipped. Ids
// are not checked here.
#pragma once

#include <memory>
#include <vector>

#include "support/error.h"
#include "support/strbuf.h"

class FileSys;

class PackedRefsReader {
public:
    struct Entry {
        StrBuf name;
        StrBuf id;
    };

    explicit PackedRefsReader(const StrPtr &path);
    ~PackedRefsReader();
    PackedRefsReader(const PackedRefsReader &) = delete;
    PackedRefsReader &operator=(const PackedRefsReader &) = delete;

    // The whole file; the first bad line stops it, the entries before it
    // stay.
    void Read(Error *e);
    // The next entry in file order, or null after the last.
    const Entry *Next() { return cursor < entries.size() ? &entries[cursor++] : nullptr; }

private:
    std::unique_ptr<FileSys> file;
    std::vector<Entry> entries;
    size_t cursor = 0;
};
