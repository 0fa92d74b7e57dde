// Annotation: for every line of a file, the revision in which it first
// appeared and the last one that still held it. Revisions are fed in
// order; each is diffed with the previous one, surviving lines have their
// range extended and new lines are added. Deleted lines stay, with the
// range in which they existed.
//
// AnnotationSet holds the annotations of several files and can mark that a
// line of one file came from an older line of another (Integrate), by
// diffing read-only views of one revision of each (FileMultiMerge).
#pragma once

#include <list>
#include <memory>
#include <vector>

#include "diff/diffoptions.h"
#include "diff/diffsequence.h"

class Annotation;

struct AnnotatedLine {
    int lowerRev = 0, upperRev = 0;
    int lowerChange = 0, upperChange = 0;
    AnnotatedLine *origin = nullptr;
    StrBuf text;
    Annotation *owner = nullptr;
};

class Annotation {
public:
    static constexpr int MaxLine = 10000;

    explicit Annotation(const char *flags = "");
    ~Annotation();

    // Takes ownership of file. A change of 0 or less means the revision.
    // A file that fails to read gives the error; the annotation is not to
    // be used after that (its lines may be half brought up to date).
    void AddRevision(FileSys *file, int rev, int change, Error *e);
    // Moves the cursor on and gives the line it was at (its lower bound and
    // origin change from the first source it was credited to); null at the end.
    const AnnotatedLine *NextLine(int *lower, int *upper, int *originChange, StrRef *text, bool byChange);
    void Rewind() { cursor = lines.begin(); }

    int Index() const { return index; }
    std::list<AnnotatedLine> &Lines() { return lines; }

private:
    friend class AnnotationSet;
    int index = 0;
    std::unique_ptr<FileSys> file;
    std::unique_ptr<DiffSequence> seq;
    int rev = 0, change = 0;
    bool haveRev = false;
    std::list<AnnotatedLine> lines;
    std::list<AnnotatedLine>::iterator cursor;
    DiffOptions opts;
};

class AnnotationSet {
public:
    explicit AnnotationSet(const char *flags = "") : opts(flags) {}
    void Add(const StrPtr &name, std::unique_ptr<Annotation> a);
    Annotation *Find(const StrPtr &name);
    Annotation *Get(int i) { return i >= 0 && i < (int)entries.size() ? entries[(size_t)i].a.get() : nullptr; }
    const StrBuf *NameOf(const AnnotatedLine &l) const;
    void Integrate(const StrPtr &source, int lowestRev, int sourceRev, const StrPtr &target, int targetRev, Error *e);

private:
    struct Entry {
        StrBuf name;
        std::unique_ptr<Annotation> a;
    };
    std::vector<Entry> entries;
    DiffOptions opts;
};

// A read-only file of the lines of an annotation present in one revision.
class FileMultiMerge : public FileSys {
public:
    FileMultiMerge(Annotation *a, int rev);
    bool ContentInObject() const override { return true; }
    void Open(int mode, Error *e) override;
    void Write(const char *, int, Error *) override {}
    int Read(char *buf, int len, Error *e) override;
    void Close(Error *) override {}
    int Stat() override { return FSF_EXISTS; }
    int64_t StatModTime() override { return 0; }
    int64_t StatModTimeNs() override { return 0; }
    void Truncate(Error *) override {}
    void Unlink(Error *) override {}
    void Rename(FileSys *, Error *) override {}
    void Chmod(int, Error *) override {}
    void SetUTimes(int64_t, int64_t, Error *) override {}
    void Fsync(Error *) override {}
    int64_t GetSize() override;
    void Seek(int64_t offset, Error *e) override;
    int64_t Tell() override { return pos; }

private:
    bool Present(const AnnotatedLine &l) const { return l.lowerRev <= rev && l.upperRev >= rev; }
    void SkipAbsent();
    Annotation *ann;
    int rev;
    std::list<AnnotatedLine>::iterator line;
    int offset = 0;
    int64_t pos = 0;
};
