/*
 * Splits a text into tokens and keeps a 32-bit hash and an end offset for each, not the bytes. A
 * constructor picks a reader from the options, and its Load walks the input once, calling AddToken
 * as tokens end. Equal later settles hash matches by fetching the bytes through TokenBytes, and
 * CopyTokens reads ranges back out by the same offsets. Copies share copyPos and pendingCr, so one
 * must end before the next begins.
 */
#include "diff/diffsequence.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

inline uint32_t Mix(uint32_t h, unsigned char c) { return h * 293 + c; }

// Mix over [p, end), eight bytes a step: the same sum of each byte times
// its power of 293, without a multiply waiting on the one before.
constexpr uint32_t Pow293(int k) { return k == 0 ? 1u : 293u * Pow293(k - 1); }
// The hash is the sum of the bytes times falling powers of 293, modulo 2^32, so h may be carried
// over from an earlier piece: "ab" and then "c" hash as "abc" does in one go. Each step shifts h
// by P8 and adds eight bytes weighted from P7 down to 1.
inline uint32_t MixAll(uint32_t h, const unsigned char *p, const unsigned char *end) {
    constexpr uint32_t P1 = Pow293(1), P2 = Pow293(2), P3 = Pow293(3), P4 = Pow293(4), P5 = Pow293(5), P6 = Pow293(6),
                       P7 = Pow293(7), P8 = Pow293(8);
    for (; end - p >= 8; p += 8) {
        const uint32_t hi = p[0] * P7 + p[1] * P6 + p[2] * P5 + p[3] * P4;
        const uint32_t lo = p[4] * P3 + p[5] * P2 + p[6] * P1 + p[7];
        h = h * P8 + hi + lo;
    }
    for (; p < end; ++p) h = Mix(h, *p);
    return h;
}
inline bool IsBlank(unsigned char c) { return c == ' ' || c == '\t'; }
inline bool IsEol(unsigned char c) { return c == '\n' || c == '\r'; }

// Walks the input a window at a time: f(p, n, off) sees the n bytes at
// offset off; stops at the end or once e is set.
template <class F>
void ForEachWindow(MappedFile &in, Error *e, F f) {
    int64_t off = 0;
    for (;;) {
        int n = in.Fill(e);
        if (e->Test() || n <= 0) return;
        f((const unsigned char *)in.Cursor(), n, off);
        in.Advance(n);
        off += n;
        if (e->Test()) return;
    }
}

// Walks every byte of the input in order.
template <class F>
void ForEachByte(MappedFile &in, Error *e, F f) {
    ForEachWindow(in, e, [&](const unsigned char *p, int n, int64_t off) {
        for (int i = 0; i < n; ++i) f(p[i], off + i);
    });
}

// Tokens are lines with their newline, and equality is byte for byte. The two word readers below
// inherit this Equal and replace only Load.
class LineReader : public Sequencer {
public:
    using Sequencer::Sequencer;
    bool Equal(int i, DiffSequence &other, int j) override {
        // Checked first, so that memcmp stays inside both tokens; a last line without a newline
        // thus differs from the same line with one.
        if (seq->Length(i) != other.Length(j)) return false;
        StrBuf s1, s2;
        const char *a = seq->TokenBytes(i, s1);
        const char *b = other.TokenBytes(j, s2);
        return !memcmp(a, b, (size_t)seq->Length(i));
    }
    // Every check-in hashes both whole texts: a line at a time, its hash
    // as Mix gives it byte by byte.
    void Load(Error *e) override {
        // Lives outside the lambda, so a line cut by a window's edge goes on hashing in the next
        // window.
        uint32_t h = 0;
        int64_t last = 0;
        ForEachWindow(seq->Input(), e, [&](const unsigned char *base, int n, int64_t off) {
            for (const unsigned char *p = base, *end = base + n; p < end;) {
                const unsigned char *nl = (const unsigned char *)memchr(p, '\n', (size_t)(end - p));
                const unsigned char *stop = nl ? nl + 1 : end;
                h = MixAll(h, p, stop);
                if (nl) {
                    last = off + (stop - base);
                    seq->AddToken(h, last, e);
                    if (e->Test()) return;
                    h = 0;
                }
                p = stop;
            }
        });
        if (!e->Test() && seq->FileSize() > last) seq->AddToken(h, seq->FileSize(), e);
    }
};

// Each whitespace byte closes a token and belongs to it, so "a  b" becomes "a ", " " and "b".
class WordReader : public LineReader {
public:
    using LineReader::LineReader;
    void Load(Error *e) override {
        uint32_t h = 0;
        int64_t last = 0;
        ForEachByte(seq->Input(), e, [&](unsigned char c, int64_t off) {
            h = Mix(h, c);
            if (isspace(c)) {
                seq->AddToken(h, off + 1, e);
                h = 0;
                last = off + 1;
            }
        });
        if (!e->Test() && seq->FileSize() > last) seq->AddToken(h, seq->FileSize(), e);
    }
};

// A token is a run of bytes of one class, and a newline ends one: "ab, c\r\n" gives "ab", ",", "
// ", "c" and "\r\n".
class WClassReader : public LineReader {
public:
    using LineReader::LineReader;
    static int Class(unsigned char c) {
        if (c == '\r') return 0;
        if (c == '\n') return 1;
        // Bytes from 0x80 up count as letters, so a UTF-8 character is not split and stays with
        // the word around it.
        if (isalnum(c) || c >= 0x80) return 2;
        if (isgraph(c)) return 3;
        return 4;
    }
    void Load(Error *e) override {
        uint32_t h = 0;
        int64_t start = 0;
        int cls = -1;
        bool any = false;
        ForEachByte(seq->Input(), e, [&](unsigned char c, int64_t off) {
            int k = Class(c);
            bool joins = any && k == cls && k != 1;
            if (any && k == 1 && cls == 0) joins = true;   // "\r\n" is one token
            if (any && !joins) {
                seq->AddToken(h, off, e);
                h = 0;
                start = off;
            }
            h = Mix(h, c);
            any = true;
            cls = k;
            if (k == 1) {   // a newline ends its token
                seq->AddToken(h, off + 1, e);
                h = 0;
                start = off + 1;
                any = false;
                cls = -1;
            }
        });
        if (!e->Test() && any && seq->FileSize() > start) seq->AddToken(h, seq->FileSize(), e);
    }
};

// Lines ending in "\n", "\r" or "\r\n".
class DifflReader : public Sequencer {
public:
    using Sequencer::Sequencer;
    bool Equal(int i, DiffSequence &other, int j) override {
        int64_t la = seq->Length(i), lb = other.Length(j);
        if (la - lb > 1 || lb - la > 1) return false;
        StrBuf s1, s2;
        const unsigned char *a = (const unsigned char *)seq->TokenBytes(i, s1);
        const unsigned char *b = (const unsigned char *)other.TokenBytes(j, s2);
        int64_t n = std::min(la, lb), k = 0;
        while (k < n && a[k] == b[k]) ++k;
        // Only line ends may follow the common text, on both sides: a line
        // end facing more text is a difference (it matters when hashes
        // collide).
        auto eolOnly = [k](const unsigned char *p, int64_t len) {
            for (int64_t x = k; x < len; ++x)
                if (!IsEol(p[x])) return false;
            return true;
        };
        return eolOnly(a, la) && eolOnly(b, lb);
    }
    // Each line's bytes go to Keep(); line ends end the token.
    virtual void Keep(uint32_t &h, const unsigned char *line, int64_t n) {
        for (int64_t k = 0; k < n; ++k) h = Mix(h, line[k]);
        // One fixed mark stands for whichever line end was read, so lines that differ only there
        // hash alike.
        h = Mix(h, '\n');
    }
    void Load(Error *e) override {
        StrBuf line;
        int64_t start = 0;
        bool pendingCr = false;
        auto emit = [&](int64_t end) {
            uint32_t h = 0;
            Keep(h, (const unsigned char *)line.Text(), line.Length());
            seq->AddToken(h, end, e);
            line.Clear();
            start = end;
        };
        ForEachByte(seq->Input(), e, [&](unsigned char c, int64_t off) {
            // A "\r" ends a line alone or with a "\n" after it, so the end is settled one byte
            // late. In "a\rb" the token ends at offset 2 and b starts the next line; in "a\r\nb"
            // it ends at 3.
            if (pendingCr) {
                pendingCr = false;
                if (c == '\n') {
                    emit(off + 1);
                    return;
                }
                emit(off);
            }
            if (c == '\r') {
                pendingCr = true;
                return;
            }
            if (c == '\n') {
                emit(off + 1);
                return;
            }
            line.Extend((char)c);
        });
        if (e->Test()) return;
        if (pendingCr || seq->FileSize() > start) emit(seq->FileSize());
    }
};

class DiffbReader : public DifflReader {
public:
    using DifflReader::DifflReader;
    // Folds a run of blanks to one space and drops a run at the line's end: "a \t b  " hashes as
    // "a b". DiffAnalyze tests the hash before it calls Equal, so lines that Equal accepts must
    // hash alike.
    void Keep(uint32_t &h, const unsigned char *p, int64_t n) override {
        for (int64_t k = 0; k < n;) {
            if (IsBlank(p[k])) {
                int64_t r = k;
                while (r < n && IsBlank(p[r])) ++r;
                if (r < n) h = Mix(h, ' ');
                k = r;
                continue;
            }
            h = Mix(h, p[k++]);
        }
    }
    virtual bool SkipAll() const { return false; }
    bool Equal(int i, DiffSequence &other, int j) override {
        StrBuf s1, s2;
        const unsigned char *a = (const unsigned char *)seq->TokenBytes(i, s1);
        const unsigned char *b = (const unsigned char *)other.TokenBytes(j, s2);
        int64_t la = seq->Length(i), lb = other.Length(j);
        int64_t x = 0, y = 0;
        auto end = [](const unsigned char *p, int64_t k, int64_t n) { return k >= n || IsEol(p[k]); };
        while (!end(a, x, la) || !end(b, y, lb)) {
            bool ba = !end(a, x, la) && IsBlank(a[x]);
            bool bb = !end(b, y, lb) && IsBlank(b[y]);
            // When all blanks are ignored they are stepped over on either side; otherwise a run
            // matches a run of any length, or nothing at the end of the line.
            if (SkipAll()) {
                if (ba) {
                    ++x;
                    continue;
                }
                if (bb) {
                    ++y;
                    continue;
                }
            } else if ((ba && (bb || end(b, y, lb))) || (bb && end(a, x, la))) {
                while (!end(a, x, la) && IsBlank(a[x])) ++x;
                while (!end(b, y, lb) && IsBlank(b[y])) ++y;
                continue;
            }
            if (end(a, x, la) || end(b, y, lb) || a[x] != b[y]) return false;
            ++x, ++y;
        }
        return true;
    }
};

class DiffwReader : public DiffbReader {
public:
    using DiffbReader::DiffbReader;
    // Blanks leave no trace in the hash, to agree with SkipAll: "a b" and "ab" are equal here and
    // must hash the same.
    void Keep(uint32_t &h, const unsigned char *p, int64_t n) override {
        for (int64_t k = 0; k < n; ++k)
            if (!IsBlank(p[k])) h = Mix(h, p[k]);
    }
    bool SkipAll() const override { return true; }
};

}   // namespace

void DiffSequence::Choose(const DiffOptions &opts) {
    switch (opts.compare) {
    case DiffOptions::Words: reader = std::make_unique<WordReader>(this); break;
    case DiffOptions::WClass: reader = std::make_unique<WClassReader>(this); break;
    case DiffOptions::LineEnds: reader = std::make_unique<DifflReader>(this); break;
    case DiffOptions::BlankAmount: reader = std::make_unique<DiffbReader>(this); break;
    case DiffOptions::Blanks: reader = std::make_unique<DiffwReader>(this); break;
    default: reader = std::make_unique<LineReader>(this); break;
    }
    exact = opts.compare != DiffOptions::LineEnds && opts.compare != DiffOptions::BlankAmount &&
            opts.compare != DiffOptions::Blanks;
    // starts holds one entry more than there are tokens: token i spans starts[i] to starts[i + 1],
    // so adding a token takes only its end.
    starts.push_back(0);
}

DiffSequence::DiffSequence(FileSys *file, const DiffOptions &opts, Error *e) {
    Choose(opts);
    // Guarded: a file cut under its mapping fails the diff, not the process.
    input.Open(file, e, true, true);
    if (e->Test()) return;
    Hold();
    Grow(e);
    if (e->Test()) return;
    reader->Load(e);
    if (!e->Test()) input.CutShort(e);
}

DiffSequence::DiffSequence(const char *bytes, int64_t n, const DiffOptions &opts, Error *e) {
    Choose(opts);
    input.OpenMemory(bytes, n);
    Hold();
    Grow(e);
    if (e->Test()) return;
    reader->Load(e);
}

DiffSequence::~DiffSequence() = default;

// Called with the cursor at the start: a text in one window stays there.
void DiffSequence::Hold() { base = input.IsMapped() ? input.Cursor() : nullptr; }

void DiffSequence::Grow(Error *e) {
    size_t want;
    int64_t size = input.Size();
    if (grows == 0) want = (size_t)(size / 32 + 200);
    else if (grows == 1 && count > 0) {
        // The second time, the average token length so far gives the estimate, with 30 percent to
        // spare: 10-byte tokens in 32000 bytes ask for 4160. Doubling is the floor here and the
        // rule from then on.
        int64_t avg = std::max<int64_t>(1, starts[(size_t)count] / count);
        want = std::max((size_t)((size / 10) * 13 / avg), hashes.capacity() * 2);
    } else {
        want = hashes.capacity() * 2 + 16;
    }
    ++grows;
    try {
        hashes.reserve(want);
        starts.reserve(want + 1);
    } catch (const std::bad_alloc &) { e->Sys("malloc", "out of memory", ENOMEM); }
}

void DiffSequence::AddToken(uint32_t hash, int64_t endOffset, Error *e) {
    // Room is made ahead of the push_backs, inside Grow's try block, so lack of memory comes back
    // through e; the token is then dropped.
    if (hashes.size() + 1 >= hashes.capacity()) Grow(e);
    if (e->Test()) return;
    hashes.push_back(hash);
    starts.push_back(endOffset);
    ++count;
}

const char *DiffSequence::TokenBytes(int i, StrBuf &scratch) {
    // The bytes come from the held mapping, from the window mapped at the seek, or from scratch.
    // Callers must go by Length(i), not look for a NUL, and a copy lasts only as long as scratch
    // is left alone.
    if (base) return base + starts[(size_t)i];
    Error e;
    input.Seek(starts[(size_t)i], &e);
    int64_t n = Length(i);
    if (input.IsMapped()) return input.Cursor();
    scratch.Clear();
    char *p = scratch.Alloc((int)n);
    int got = e.Test() ? 0 : input.Read(p, (int)n, &e);
    if (e.Test()) Keep(e);
    // Bytes a failed read left out compare as NULs, not as what the
    // buffer held before.
    if (got < n) memset(p + got, 0, (size_t)(n - got));
    scratch.SetLength((int)n);
    return scratch.Text();
}

// Copies bytes from the copy position up to the start of token end. A "\r"
// is held back until its successor is seen, so that "\r\n" translates
// even when the pair straddles two windows or two calls.
int DiffSequence::CopyTokens(int *cursor, int end, char *buf, int size, int mode) {
    if (*cursor >= end || readError.Test()) return 0;
    int64_t stop = starts[(size_t)end];
    // A copy position inside the range means an earlier call stopped there, and copying goes on
    // from it with any held "\r"; otherwise it starts at the cursor's token.
    if (copyPos < starts[(size_t)*cursor] || copyPos > stop) {
        copyPos = starts[(size_t)*cursor];
        pendingCr = false;
    }
    Error e;
    int n = 0;
    input.Seek(copyPos, &e);
    // One input byte can put out two, a held "\r" and itself, so two places must be free.
    while (copyPos < stop && n + 2 <= size && !e.Test()) {
        int avail = input.Fill(&e);
        if (avail <= 0) break;
        const char *p = input.Cursor();
        int take = (int)std::min<int64_t>(avail, stop - copyPos);
        int k = 0;
        for (; k < take && n + 2 <= size; ++k) {
            char c = p[k];
            // In modes 2 and 3, the second "\r" of "\r\r\n" releases the first and is held in
            // turn, then the "\n" replaces it: the output is "\r\n".
            if (pendingCr) {
                pendingCr = false;
                if (c == '\n') {
                    buf[n++] = '\n';
                    continue;
                }
                buf[n++] = '\r';
            }
            // Mode 1 turns each "\r" into a newline, modes 2 and 3 turn only "\r\n" into one, and
            // other modes copy the bytes as they are.
            if (c == '\r' && mode == 1) c = '\n';
            else if (c == '\r' && (mode == 2 || mode == 3)) {
                pendingCr = true;
                continue;
            }
            buf[n++] = c;
        }
        input.Advance(k);
        copyPos += k;
    }
    // Zeros stood in for the cut file's bytes: none of them goes out.
    if (input.CutBefore(copyPos, &e)) {
        input.CutShort(&e);
        Keep(e);
        return 0;
    }
    if (e.Test()) {
        Keep(e);
        return n;
    }
    if (copyPos >= stop) {
        // Nothing in the range follows the held "\r", so it goes out as it is. Only then does the
        // cursor move to end, which makes the next call return 0.
        if (pendingCr && n < size) {
            buf[n++] = '\r';
            pendingCr = false;
        }
        if (!pendingCr) *cursor = end;
    }
    return n;
}

bool DiffSequence::WriteTokens(FILE *out, int first, int end, int mode) {
    char buf[1024];
    char last = '\n';
    bool any = false;
    int cur = first;
    // Set here because a position left inside this range by an earlier copy would be taken for a
    // call to resume.
    copyPos = first < end ? starts[(size_t)first] : 0;
    pendingCr = false;
    int n;
    while ((n = CopyTokens(&cur, end, buf, (int)sizeof(buf), mode)) > 0) {
        fwrite(buf, 1, (size_t)n, out);
        last = buf[n - 1];
        any = true;
    }
    // False tells the caller that the text put out lacks a final newline; an empty range counts as
    // ended.
    return !any || last == '\n';
}

void DiffSequence::AppendTokens(std::vector<char> &out, int first, int end, int mode) {
    if (first >= end) return;
    // Tokens lie end to end, so the untranslated bytes of a held text are one span and need no
    // buffer.
    if (base && mode == 0) {
        out.insert(out.end(), base + starts[(size_t)first], base + starts[(size_t)end]);
        return;
    }
    char buf[1024];
    int cur = first;
    copyPos = starts[(size_t)first];
    pendingCr = false;
    int n;
    while ((n = CopyTokens(&cur, end, buf, (int)sizeof(buf), mode)) > 0) out.insert(out.end(), buf, buf + n);
}
