// FileDiff: compares two files and writes the difference in one of six
// forms: normal ("a", "c", "d" hunks), context, unified, RCS delta, HTML
// and a summary of counts. Line numbers are 1-based. In the normal,
// context and unified forms a line without a newline is followed by the
// marker line "\ No newline at end of file", as patch reads it.
#pragma once

#include <cstdio>
#include <memory>
#include <vector>

#include "diff/diffanalyze.h"
#include "diff/diffoptions.h"
#include "diff/diffsequence.h"

class FileDiff {
public:
    FileDiff() = default;
    explicit FileDiff(FILE *to) : out(to) {}
    ~FileDiff();

    void SetOutput(const char *path, Error *e);
    void SetLineEndMode(int mode) { lineEnds = mode; }
    void SetFast(bool f) { fast = f; }

    void Diff(FileSys *first, FileSys *second, const DiffOptions &opts, Error *e);
    // The same over two texts in memory, which must outlive the diff.
    void Diff(const char *first, int64_t firstSize, const char *second, int64_t secondSize, const DiffOptions &opts,
              Error *e);
    void Write(const DiffOptions &opts);
    // The RCS form appended to script, without stdio (a check-in's delta);
    // nothing is appended when a line could not be read.
    void WriteRcs(std::vector<char> &script, Error *e);
    // Flushes an owned stream. Also reports a read of either file that
    // failed while the output was written (it is short then), for any
    // stream: a diff is good only when Close leaves e clear.
    void Close(Error *e);

    int HunkCount() const { return hunks; }
    DiffAnalyze *Analysis() { return analyze.get(); }
    DiffSequence *First() { return a.get(); }
    DiffSequence *Second() { return b.get(); }

private:
    void Analyze(Error *e);
    // Either sequence's failed read, into e.
    bool Failed(Error *e) const;
    void WriteNormal();
    void WriteContext(int c);
    void WriteUnified(int c);
    void WriteRcs();
    void AppendRcs(std::vector<char> &script);
    void WriteHtml();
    void WriteSummary();
    void WriteLines(const char *prefix, DiffSequence *s, int first, int end);

    std::unique_ptr<DiffSequence> a, b;
    std::unique_ptr<DiffAnalyze> analyze;
    FILE *out = nullptr;
    bool ownsOut = false;
    int lineEnds = 0;
    bool fast = false;
    int hunks = 0;
};
