// Sorted runs of object ids: an external merge sort of (id, value) entries
// that sums the values of equal ids, for counting references over more ids
// than memory should hold. Entries gather in memory in runs of at most
// 10000; each full run is sorted and written to a run file; files are
// merged 32 at a time, pass after pass, until one file is left in which
// each id occurs once.
//
// A run file is nothing but 24-byte entries sorted by id: the 20 id bytes,
// then the value as a 32-bit big-endian integer. Files are named
// "run-<pass>-<number>.dat" (numbers from 1) inside the sorter's own
// directory, which holds nothing else: a sorter empties it when it starts
// and removes it when it is destroyed, so files of another or a failed
// collection are never merged.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "lbr/gitgraph.h"
#include "support/error.h"
#include "support/strbuf.h"

class FileSys;

struct ShaRunEntry {
    GraphSha id;
    int32_t value = 0;

    // The kind name of the value: "commit", "tree", "tag", "NULL", else
    // "blob".
    const char *KindName() const;
    static bool ById(const ShaRunEntry &a, const ShaRunEntry &b) {
        return memcmp(a.id.bytes, b.id.bytes, GraphSha::Size) < 0;
    }
};

// One run file being read; the file is removed when the reader goes.
class ShaRunReader {
public:
    static constexpr int BufferEntries = 1000;

    ShaRunReader(const StrPtr &dir, int pass, int number, Error *e);
    ~ShaRunReader();
    ShaRunReader(const ShaRunReader &) = delete;
    ShaRunReader &operator=(const ShaRunReader &) = delete;

    // The current entry, or null at the end (or after an error).
    const ShaRunEntry *Peek(Error *e);
    // The current entry, moving on.
    const ShaRunEntry *Next(Error *e);

private:
    void Fill(Error *e);

    std::unique_ptr<FileSys> file;
    std::vector<ShaRunEntry> buffer;
    size_t next = 0;
    bool eof = false;
    bool open = false;
};

class ShaRunSorter {
public:
    static constexpr int RunEntries = 10000;
    static constexpr int FanIn = 32;
    static constexpr int WriteBufferSize = 65536;
    static constexpr int EntrySize = 24;

    // dir: the sorter's own directory (made empty now).
    ShaRunSorter(const StrPtr &dir, Error *e);
    ~ShaRunSorter();
    ShaRunSorter(const ShaRunSorter &) = delete;
    ShaRunSorter &operator=(const ShaRunSorter &) = delete;

    void Add(const GraphSha &id, int32_t value, Error *e);
    // Flushes what is in memory and merges until one file is left; the
    // reader of that file (pass and number 1 of the last pass).
    std::unique_ptr<ShaRunReader> Finish(Error *e);

    int64_t TempRecs() const { return tempRecs; }
    int64_t MergeCount() const { return mergeCount; }
    int Pass() const { return pass; }
    // The run files the directory holds now.
    int CountFiles(Error *e);
    const StrBuf &Dir() const { return dir; }

    static void FileName(const StrPtr &dir, int pass, int number, StrBuf &out);

private:
    void Push(const ShaRunEntry &entry, Error *e);
    void FlushRun(Error *e);
    void OpenOutput(Error *e);
    void WriteEntry(const ShaRunEntry &entry, Error *e);
    void CloseOutput(Error *e);
    void MergePass(Error *e);

    StrBuf dir;
    std::vector<ShaRunEntry> run;
    std::unique_ptr<FileSys> output;
    std::vector<char> buffer;
    int used = 0;
    int pass = 0, fileNumber = 0;
    int64_t tempRecs = 0, mergeCount = 0;
};
