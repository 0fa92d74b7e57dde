// The server's "-m" mode: the history of an RCS file written as records
// from which it can be loaded as changes, revisions, labels and
// integrations of an import depot.
//
// Record format note. A record is one line of fields:
//   text field   "@" text-with-"@"-doubled "@" " "
//   number       decimal " "
//   path field   the text field of "//a/b/c"
// and ends with "\n". Records, field by field:
//   change  "change" time loghash author log
//           (the log quoted as in an RCS file, without the trailing blank)
//   rev     "rev" //depot/BRANCH/NAME depotrev head action time
//           //depot/IMPORT/SOURCE rcsrev loghash author
//   label   "label" symbol //SYMBOL/BRANCH/NAME //depot/BRANCH/NAME
//           depotrev time
//   integ   "integ" //depot/SYMBOL/NAME //depot/BRANCH/NAME 0 depotrev 1 2 1 1 0
//   integ   "integ" //depot/BRANCH/NAME //depot/SYMBOL/NAME 0 1 depotrev 3 1 1 0
// BRANCH is "main" on the trunk or the symbol naming a branch; NAME the
// archive path without its "Attic/" component; SOURCE the path as given.
// Actions: 0 add, 1 edit, 2 delete, 3 branch copy. Times are the revision
// dates read by RcsDateParse. The log hash is a signed 32-bit number: from
// 0, for each byte of the log as stored (with "@@"), h = h * 0xAD124C3B
// then h ^= byte.
//
// The trunk is written from its oldest revision to the head; after each
// revision come the branches that start there, each as a branch copy of
// the branch point, the branch's revisions (with their own branches) and
// the two integ records. A branch that no symbol names is only noted on
// standard error.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lbr/rcsrev.h"

class RcsMetaDump {
public:
    // out must be open for writing; source is the archive path as given
    // (without ",v").
    RcsMetaDump(FileSys *out, Error *e, RcsArchive *archive, const StrPtr &source);

    // Writes the records and then reports what the error holds (if
    // anything) to the process error log; the error stays set.
    void Dump();

    // The log hash of stored log bytes.
    static int32_t LogHash(const char *p, int64_t n);
    // The file the logs are read from as they are written: nothing more
    // goes out once it was cut.
    void ReadFrom(const RcsSource *src) { read = src; }

private:
    struct Entry {
        StrBuf branch;
        StrBuf rev;
        int depotRev = 1;
        int head = 0;
        int action = 0;
        bool trunk = false;
    };

    void DumpTrunk();
    void DumpRevision(Entry &entry, RcsRevision *r);
    void DumpBranches(const Entry &entry, RcsRevision *r);
    bool Visit(RcsRevision *r);
    // Index of the first symbol naming the revision / the branch of a
    // branch's first revision; -1 for none.
    void IndexSymbols();
    const std::vector<size_t> *SymbolsAt(const StrPtr &number) const;
    int BranchSymbol(const StrPtr &first) const;

    void Text(const StrPtr &s);
    void Text(const char *s) { Text(StrRef(s)); }
    void Number(int64_t n);
    void Path(const StrPtr &a, const StrPtr &b, const StrPtr &c);
    void QuotedLog(const RcsChunk &log);
    void EndRecord();
    void Flush();

    FileSys *out;
    Error *err;
    StrBuf buffer;
    RcsArchive *archive;
    const RcsSource *read = nullptr;
    StrBuf source;
    StrBuf name;
    int inAttic = 0;
    std::unordered_set<const RcsRevision *> visited;
    // Symbols by their number's fields (as the revision comparison reads
    // them), in archive order.
    std::unordered_map<std::string, std::vector<size_t>> symbolsByNumber;
};

// "-m" for one archive: parses path",v" (case folded as foldCase says) and
// writes its records to standard output. On failure the error holds why
// (it has been reported to the error log too).
void RcsDumpMetadata(const StrPtr &path, int foldCase, Error *e);
// The same, writing to an open file.
void RcsDumpMetadata(const StrPtr &path, int foldCase, FileSys *out, Error *e);
