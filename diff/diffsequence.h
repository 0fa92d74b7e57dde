// DiffSequence: one file as a sequence of tokens for the difference engine.
//
// A token is a 32-bit hash and the file offset where it starts; token i
// spans from start[i] to start[i + 1], so the arrays hold count + 1 starts.
// Text is never held as strings: comparisons and copies go back to the
// file through its MappedFile.
//
// A read that fails after the load (a compare or a copy going back to a
// file not held whole) is kept: from then on copies give nothing, and
// whoever used the tokens asks ReadFailed before trusting the result.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "diff/diffoptions.h"
#include "support/error.h"
#include "sys/filesys.h"
#include "sys/readfile.h"

class DiffSequence;

// Tokenises a sequence and compares its tokens with another's.
class Sequencer {
public:
    explicit Sequencer(DiffSequence *s) : seq(s) {}
    virtual ~Sequencer() = default;
    virtual bool Equal(int i, DiffSequence &other, int j) = 0;
    virtual void Load(Error *e) = 0;

protected:
    DiffSequence *seq;
};

class DiffSequence {
public:
    DiffSequence(FileSys *file, const DiffOptions &opts, Error *e);
    // Over bytes in memory, which must outlive the sequence.
    DiffSequence(const char *bytes, int64_t n, const DiffOptions &opts, Error *e);
    ~DiffSequence();

    int Count() const { return count; }
    uint32_t Hash(int i) const { return hashes[(size_t)i]; }
    int64_t Start(int i) const { return starts[(size_t)i]; }
    int64_t Length(int i) const { return starts[(size_t)i + 1] - starts[(size_t)i]; }
    // Lines compared byte for byte over two texts held whole compare in
    // place: this is most of a check-in's diff.
    bool Equal(int i, DiffSequence &other, int j) {
        if (exact && other.exact && base && other.base) {
            int64_t n = Length(i);
            return n == other.Length(j) && !memcmp(base + Start(i), other.base + other.Start(j), (size_t)n);
        }
        return reader->Equal(i, other, j);
    }

    void AddToken(uint32_t hash, int64_t endOffset, Error *e);

    // Copies the bytes of tokens [*cursor, end) into buf (at most size),
    // translating line ends by mode; returns the bytes copied.
    int CopyTokens(int *cursor, int end, char *buf, int size, int mode);
    void PositionAt(int token) {
        copyPos = starts[(size_t)token];
        pendingCr = false;
    }
    // Writes tokens [first, end) to out; true when nothing was written or
    // the last byte written was "\n".
    bool WriteTokens(FILE *out, int first, int end, int mode);
    // The same, appended to out.
    void AppendTokens(std::vector<char> &out, int first, int end, int mode);

    // Bytes of token i (a view valid until the next read of the input).
    // Reads into scratch when the input is not mapped.
    const char *TokenBytes(int i, StrBuf &scratch);

    // True when a read failed after the load; its error goes into e (when
    // one is given that holds no error yet).
    // A mapped input cut under the sequence fails it too.
    bool ReadFailed(Error *e = nullptr) const {
        if (!readError.Test()) return input.CutShort(e);
        if (e && !e->Test()) *e = readError;
        return true;
    }

    MappedFile &Input() { return input; }
    int64_t FileSize() const { return input.Size(); }

private:
    friend class Sequencer;
    void Choose(const DiffOptions &opts);
    void Grow(Error *e);
    void Hold();
    void Keep(const Error &e) {
        if (!readError.Test()) readError = e;
    }

    std::vector<uint32_t> hashes;
    std::vector<int64_t> starts;
    int count = 0;
    int grows = 0;
    std::unique_ptr<Sequencer> reader;
    int64_t copyPos = 0;   // byte position of CopyTokens
    bool pendingCr = false;
    bool exact = false;           // tokens equal only byte for byte
    const char *base = nullptr;   // the whole input, when in one window
    MappedFile input;
    Error readError;
};
