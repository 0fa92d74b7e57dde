// JournalTxTracker: follows journal text line by line and tells where
// transactions end, so that a reader can stop only between transactions.
//
// A transaction's blocks end in markers "@mx@ pid time" (more follows) and
// "@ex@ pid time" (its last block); blocks of several processes interleave,
// paired by pid. A line ends a transaction when it is an "ex" marker after
// which no pid opened by an "mx" remains open, or a note of type 7 (server
// start), which also clears the open set. Strings may hold raw newlines, so
// the tracker follows the "@" quoting to know where records start.
#pragma once

#include <cstdint>
#include <vector>

class JournalTxTracker {
public:
    // Feeds one line (with its "\n" when it has one). Returns true and sets
    // *end to the end of the line when the line ends a transaction.
    bool Scan(const char *line, int len, const char **end);

    // A marker: "mx" (isEnd false) adds the id unless present and returns
    // false; "ex" removes it and returns true when no id remains.
    bool Note(int64_t id, bool isEnd);

    // Not inside a multi-line record.
    bool AtRecordStart() const { return atStart; }
    // A note of type 3 (journal trailer) was seen.
    bool SawTrailer() const { return trailer; }
    int OpenCount() const { return (int)open.size(); }

private:
    std::vector<int64_t> open;   // pids of open transactions
    bool atStart = true;
    bool inString = false;
    bool trailer = false;
};
