/*
 * Turns database changes into journal text and parses that text back, word by word. Writers append
 * words to one memory buffer; a record that begins while the buffer is past the block size first
 * sends it out through WriteBuffer with an "mx" marker, and Flush closes the last block with "ex".
 * Readers pull bytes through Need, which refills the input when it runs out, and report the
 * current line when a word is malformed. A reader calls ReadOp first, then the calls that match
 * that operation, then EndRead or SkipRecord to reach the next line. The dictionary kind reuses
 * the same word writers but collects each column's words into a variable instead of the buffer.
 */
#include "db/journal.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "db/dbrecord.h"
#include "support/debug.h"
#include "support/strdict.h"
#include "support/tunables.h"

namespace {

// Indexed by DbJournalOp, so the order here must match the enum. Writing and reading both go
// through this table, and moving an entry would change the meaning of journals already written.
const char *const opNames[JNL_OPCOUNT] = {"pv", "put", "rv", "dv", "del", "vv", "ver", "mx", "ex", "nx", "dl", "pk"};

const char hexDigits[] = "0123456789ABCDEF";
const char b64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Lower-case digits are accepted on reading although AppendHex writes upper case.
int HexValue(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

int B64Value(int c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Characters of unpadded base64 for n bytes.
int64_t B64Len(int64_t n) { return (4 * n + 2) / 3; }

// These lengths are written as hex at any format level. The buffered and the dictionary writer
// both ask here, so that they choose the same form for the same bytes.
bool HexLength(int n) { return n == 0 || n == 1 || n == 16 || n == 20 || n == 32; }

void AppendHex(StrBuf &out, const char *p, int n) {
    char *o = out.Alloc(2 * n);
    for (int i = 0; i < n; ++i) {
        unsigned char c = (unsigned char)p[i];
        o[2 * i] = hexDigits[c >> 4];
        o[2 * i + 1] = hexDigits[c & 15];
    }
}

// Leftover bytes are placed at the top of the 24-bit group, so the unused low bits of the last
// digit are 0, as DecodeB64 demands. For example the single byte 0xFF gives v = 0xFF0000, digits
// 63 and 48, written as "/w".
void AppendB64(StrBuf &out, const char *p, int n) {
    const unsigned char *u = (const unsigned char *)p;
    int i = 0;
    for (; i + 3 <= n; i += 3) {
        uint32_t v = (uint32_t)u[i] << 16 | (uint32_t)u[i + 1] << 8 | u[i + 2];
        out << b64Digits[v >> 18] << b64Digits[(v >> 12) & 63] << b64Digits[(v >> 6) & 63] << b64Digits[v & 63];
    }
    if (n - i == 1) {
        uint32_t v = (uint32_t)u[i] << 16;
        out << b64Digits[v >> 18] << b64Digits[(v >> 12) & 63];
    } else if (n - i == 2) {
        uint32_t v = (uint32_t)u[i] << 16 | (uint32_t)u[i + 1] << 8;
        out << b64Digits[v >> 18] << b64Digits[(v >> 12) & 63] << b64Digits[(v >> 6) & 63];
    }
}

// The caller checks that the word has 2 digits for each byte; an odd last character would be
// ignored here. On a bad digit out gets its old length back, so another decoding can be tried into
// it.
bool DecodeHex(const StrPtr &w, StrBuf &out) {
    int n = w.Length() / 2;
    int at = out.Length();
    char *o = out.Alloc(n);
    for (int i = 0; i < n; ++i) {
        int h = HexValue(w[2 * i]), l = HexValue(w[2 * i + 1]);
        if (h < 0 || l < 0) {
            out.SetLength(at);
            return false;
        }
        o[i] = (char)(h << 4 | l);
    }
    return true;
}

// Strict unpadded base64 of exactly n bytes (unused low bits must be 0).
bool DecodeB64(const StrPtr &w, int n, StrBuf &out) {
    int at = out.Length();
    char *o = out.Alloc(n);
    int k = 0;
    uint32_t acc = 0;
    int bits = 0;
    for (int i = 0; i < w.Length(); ++i) {
        int v = B64Value(w[i]);
        if (v < 0) {
            out.SetLength(at);
            return false;
        }
        // acc holds only bits not yet given out. For "/w" it is 63 after the first digit, then 63
        // * 64 + 48 = 4080 with 12 bits; the top 8 give 255 and the 4 left over are 0.
        acc = acc << 6 | (uint32_t)v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // Bytes beyond n are counted out of the accumulator but not stored, since only n bytes
            // were allocated.
            if (k < n) o[k++] = (char)((acc >> bits) & 0xff);
            acc &= (1u << bits) - 1;
        }
    }
    // Too few bytes leave k short of n, and stray low bits leave acc nonzero. "/x" would also
    // decode to 255 but leaves 1 in acc, so one byte value has just one accepted spelling.
    if (k != n || acc != 0) {
        out.SetLength(at);
        return false;
    }
    return true;
}

}   // namespace

// Null doubles as the range test: callers use it to tell whether a code is valid.
const char *DbJournalOpName(int op) { return op >= 0 && op < JNL_OPCOUNT ? opNames[op] : nullptr; }

int DbJournalOpCode(const StrPtr &word) {
    for (int i = 0; i < JNL_OPCOUNT; ++i)
        if (word == opNames[i]) return i;
    return -1;
}

// --- DbJournal ---------------------------------------------------------------

void DbJournal::WriteField(const DbField &f, const void *value) { f.type->JournalPut(value, *this); }

// Goes through a temporary buffer, so the caller's array is untouched when the word is bad. out
// must have room for len bytes.
int DbJournal::ReadOctets(char *out, int len, Error *e) {
    StrBuf b;
    if (!ReadOctets(b, len, e)) return 0;
    memcpy(out, b.Text(), (size_t)len);
    return 1;
}

// --- DbJournalBuf: writing ---------------------------------------------------

DbJournalBuf::DbJournalBuf() : bufSize(Tunables::Get(TN_DBJOURNAL_BUFSIZE)), pid(getpid()) {}

DbJournalBuf::~DbJournalBuf() = default;

// The quote is the one character that needs escaping: a@b becomes @a@@b@ and a blank. Newlines are
// copied raw, which is why readers must count lines inside strings.
void DbJournalBuf::WriteString(const StrPtr &s) {
    const char *p = s.Text();
    int n = s.Length();
    if (const void *z = memchr(p, 0, (size_t)n)) n = (int)((const char *)z - p);
    const char *end = p + n;
    // A large text is sized once: grown a piece at a time it would be
    // copied with every doubling.
    if (n > (1 << 20)) {
        int ats = 0;
        for (const char *q = p; (q = (const char *)memchr(q, '@', (size_t)(end - q))); q++) ats++;
        // The 3 extra bytes are the opening quote, the closing quote and the blank; each "@" in
        // the text needs one byte more for its double.
        buf.Reserve(buf.Length() + n + ats + 3);
    }
    buf.Extend('@');
    while (p < end) {
        const char *at = (const char *)memchr(p, '@', (size_t)(end - p));
        if (!at) {
            buf.Append(p, (int)(end - p));
            break;
        }
        // Copies up to and including the "@", then adds the second one, so runs without a quote
        // are copied in one piece.
        buf.Append(p, (int)(at - p + 1));
        buf.Extend('@');
        p = at + 1;
    }
    buf.Append("@ ", 2);
}

void DbJournalBuf::WriteOctets(const char *p, int len) {
    if (HexLength(len) || level <= 42) AppendHex(buf, p, len);
    else AppendB64(buf, p, len);
    buf.Extend(' ');
}

void DbJournalBuf::WriteInt(int v) { WriteInt64(v); }

// Each word writer ends its word with a blank, even the last one of a record, because ReadWord and
// ReadString require it.
void DbJournalBuf::WriteInt64(int64_t v) {
    buf.Append(v);
    buf.Extend(' ');
}

void DbJournalBuf::WriteOp(int op) {
    const char *w = DbJournalOpName(op);
    WriteString(StrRef(w ? w : ""));
}

void DbJournalBuf::WriteTable(const StrPtr &table, int version) {
    WriteInt(version);
    WriteString(table);
}

void DbJournalBuf::WriteFields(const DbRecord &layout, const void *row, Error *e) { layout.WriteFields(*this, row, e); }

void DbJournalBuf::BeginRecord() {}

// records counts table records and notes but not markers, which write their own newline. Flush
// uses it to know whether an end marker is still owed.
void DbJournalBuf::EndRecord(Error *) {
    buf.Extend('\n');
    ++records;
}

// A full buffer goes out when the next record begins, not when the record
// that filled it ends: the last record must stay for Flush, so that the end
// marker follows it. Written out at once, a checkpoint whose trailer filled
// the buffer ended trailer, "mx", "ex", and failed its own verification.
bool DbJournalBuf::WriteOutFull(Error *e) {
    // The limit is tested between records, so a record is never split across blocks and a block
    // can exceed bufSize by most of a record.
    if (buf.Length() <= bufSize) return true;
    // A separate Error tells a failure of this write from one the caller's e already held.
    Error we;
    WriteOut(&we);
    if (!we.Test()) return true;
    *e = we;
    return false;
}

// The full buffer must go out before the first word is added; otherwise the "mx" marker would land
// in the middle of this record.
void DbJournalBuf::WriteRecord(const StrPtr &table, const DbRecord &layout, int op, const void *row, Error *e) {
    if (noWrite) return;
    if (!WriteOutFull(e)) return;
    BeginRecord();
    WriteOp(op);
    WriteTable(table, layout.Version());
    WriteFields(layout, row, e);
    EndRecord(e);
}

// The pid is the one taken when the journal was built or set with SetOwnerPid, not looked up again
// here, so a process's blocks keep pairing.
void DbJournalBuf::WriteMarker(int op) {
    if (!markers || noWrite) return;
    WriteOp(op);
    WriteInt64(pid);
    WriteInt64((int64_t)time(nullptr));
    buf.Extend('\n');
}

void DbJournalBuf::WriteNote(const DbJournalNote &n, Error *e) {
    if (noWrite) return;
    if (!WriteOutFull(e)) return;
    BeginRecord();
    WriteOp(JNL_NX);
    WriteInt(n.type);
    WriteInt64(n.time ? n.time : (int64_t)time(nullptr));
    WriteString(n.level.IsEmpty() ? StrRef("44") : StrRef(n.level));
    for (int i = 0; i < 5; ++i) WriteInt(n.n[i]);
    for (int i = 0; i < 5; ++i) WriteString(n.s[i]);
    EndRecord(e);
}

void DbJournalBuf::WriteArchiveNote(const DbJournalArchiveNote &n, Error *e) {
    if (noWrite) return;
    if (!WriteOutFull(e)) return;
    BeginRecord();
    // The kind picks the operation word; archive notes are "dl" (10) and
    // graph notes "pk" (11).
    WriteOp(DbJournalOpName(n.kind) ? n.kind : JNL_DL);
    WriteString(n.name);
    WriteString(n.rev);
    WriteInt(n.type);
    WriteString(n.source);
    WriteString(n.file);
    EndRecord(e);
}

// The action becomes the kind, and thereby the operation word; the last text argument travels in
// the file field.
void DbJournal::WriteLbrAction(int action, const StrPtr &file, const StrPtr &rev, int lbrType, const StrPtr &source,
                               const StrPtr &note, Error *e) {
    DbJournalArchiveNote n;
    n.kind = action;
    n.name.Set(file);
    n.rev.Set(rev);
    n.type = lbrType;
    n.source.Set(source);
    n.file.Set(note);
    WriteArchiveNote(n, e);
}

// Works on a copy because the caller's note is const and may carry another kind.
void DbJournalBuf::WriteGraphNote(const DbJournalArchiveNote &n, Error *e) {
    DbJournalArchiveNote g = n;
    g.kind = JNL_PK;
    WriteArchiveNote(g, e);
}

void DbJournalBuf::PutBlock(Error *e) {
    if (!noWrite && buf.Length()) {
        Error we;
        WriteBuffer(buf, &we);
        if (we.Test()) {
            *e = we;
            // Set after the cause has been copied into e, so that the general update error is
            // added to it.
            e->Set(MsgJournal::UpdateFailed);
        } else {
            // Must come before the buffer is emptied below. A block that failed is not counted,
            // and it is dropped from the buffer all the same.
            written += buf.Length();
        }
    }
    // A block that held a large record does not keep its memory.
    if (buf.BufSize() > (4 << 20)) buf.Reset();
    else buf.Clear();
}

// Leaves records as it is: the transaction is still open, and Flush must still end it.
void DbJournalBuf::WriteOut(Error *e) {
    WriteMarker(JNL_MX);
    PutBlock(e);
}

void DbJournalBuf::Flush(Error *e) {
    // An empty buffer alone is not enough to return: after WriteOut the buffer is empty but
    // records is not 0, and the "ex" marker is still due. With neither, no marker is written for
    // an empty transaction.
    if (!buf.Length() && !records) return;
    WriteMarker(JNL_EX);
    PutBlock(e);
    records = 0;
}

void DbJournalBuf::WriteBuffer(const StrPtr &block, Error *) { text.Append(block); }

// The flush has to come first, or the last block and its end marker would be missing. Rewind then
// empties the text, so the next call returns only what is written after this one.
void DbJournalStrBuf::GetText(StrBuf &out, Error *e) {
    Flush(e);
    out.Set(Text());
    Rewind(e);
}

// The precision limits the output to the block's own length instead of relying on a terminating
// NUL.
void DbJournalDebug::WriteBuffer(const StrPtr &block, Error *) { DebugPrintf("%.*s", block.Length(), block.Text()); }

// --- DbJournalBuf: reading ---------------------------------------------------

int DbJournalBuf::FillBuffer(StrBuf &b, Error *) {
    if (inputDone) return 0;
    inputDone = true;
    b.Append(input);
    return input.Length();
}

// Drops the text written so far as well as the reading position. Input given by SetInput can be
// read again; input handed over by TakeInput is gone once its end was reached.
void DbJournalBuf::Rewind(Error *) {
    text.Clear();
    inputDone = false;
    ResetReader();
}

void DbJournalBuf::ResetReader() {
    in.Clear();
    // Clearing may change where the buffer's text lies, so the pointer is taken again.
    inText = in.Text();
    inLen = 0;
    inPos = 0;
    base = 0;
    inEnd = false;
    line = 1;
    recStart = 0;
    recLine = 1;
}

// Refills only when everything is consumed, so pointers into inText do not survive a call that
// needs more input. The end is remembered in inEnd and the source is not asked again until
// ResetReader.
bool DbJournalBuf::Need(Error *e) {
    if (inPos < inLen) return true;
    if (inEnd) return false;
    // Everything before inPos is consumed: start the buffer afresh.
    base += inPos;
    in.Clear();
    inText = in.Text();
    inLen = 0;
    inPos = 0;
    if (hasInput) {
        // The plain kind reads its input where it lies; a text handed over
        // goes once it is read.
        if (!inputDone && input.Length()) {
            // The whole input becomes one chunk. The next time Need runs dry, inputDone is set and
            // the branch below frees a handed-over text.
            inText = input.Text();
            inLen = input.Length();
        } else if (owned.Length()) {
            // input refers to the memory of owned, so it is cleared before that memory is
            // released.
            input.Set(StrRef::Null());
            owned.Reset();
        }
        inputDone = true;
        inEnd = !inLen;
        return inLen > 0;
    }
    while (in.Length() == 0) {
        int got = FillBuffer(in, e);
        if (got <= 0 || e->Test()) {
            // Bytes that arrived together with an error are still handed out below; after them the
            // reader reports the end.
            inEnd = true;
            break;
        }
    }
    inText = in.Text();
    inLen = in.Length();
    return inLen > 0;
}

// The cast keeps byte 0xFF at 255, apart from the -1 that means the end.
int DbJournalBuf::Peek(Error *e) { return Need(e) ? (unsigned char)inText[inPos] : -1; }

int DbJournalBuf::Get(Error *e) {
    if (!Need(e)) return -1;
    int c = (unsigned char)inText[inPos++];
    if (c == '\n') ++line;
    return c;
}

void DbJournalBuf::Lose(const ErrorId &id, Error *e) {
    if (e->Test()) return;   // a read failure is already reported
    e->Set(id) << line;
}

void DbJournalBuf::BeginRead() {}

int DbJournalBuf::ReadString(StrBuf &out, Error *e) {
    out.Clear();
    int c = Get(e);
    if (c != '@') {
        if (c < 0) Lose(MsgJournal::Truncated, e);
        else Lose(MsgJournal::NoOpenQuote, e);
        return 0;
    }
    for (;;) {
        if (!Need(e)) {
            Lose(MsgJournal::NoCloseQuote, e);
            return 0;
        }
        const char *p = inText + inPos;
        int left = inLen - inPos;
        const char *at = (const char *)memchr(p, '@', (size_t)left);
        int take = at ? (int)(at - p) : left;
        // These bytes bypass Get, so the newlines inside the string are counted here to keep later
        // error lines right.
        for (const char *q = p; (q = (const char *)memchr(q, '\n', (size_t)(p + take - q))); ++q) ++line;
        out.Append(p, take);
        inPos += take;
        // No quote in this chunk: the string goes on in the next one, and Need fetches it.
        if (!at) continue;
        ++inPos;   // the "@"
        // Peek can refill, so a doubled "@" is recognized even when its two halves fall into
        // different chunks. Any other byte means that the first "@" closed the string.
        if (Peek(e) == '@') {
            ++inPos;
            out.Extend('@');
            continue;
        }
        break;
    }
    c = Get(e);
    if (c != ' ') {
        Lose(c < 0 ? MsgJournal::Truncated : MsgJournal::NoBlank, e);
        return 0;
    }
    return 1;
}

// Reads the characters up to the next blank (not taken); at most max of
// them (one more shows the word is too long). 1 when a blank follows.
int DbJournalBuf::ReadWord(StrBuf &w, int max, Error *e) {
    w.Clear();
    for (;;) {
        int c = Peek(e);
        if (c == ' ') {
            ++inPos;
            return 1;
        }
        if (c < 0) {
            Lose(MsgJournal::Truncated, e);
            return 0;
        }
        // The offending byte is left unread. Stopping at a newline keeps a damaged number from
        // swallowing the next record.
        if (c == '\n' || c == '@') {
            Lose(MsgJournal::NoBlank, e);
            return 0;
        }
        // At this point w holds max + 1 characters and the rest of the word is unread, so another
        // call continues where this one stopped.
        if (w.Length() > max) return -1;
        w.Extend((char)c);
        ++inPos;
    }
}

int DbJournalBuf::ReadInt64(int64_t &v, Error *e) {
    StrBuf w;
    // The longest 64-bit value, -9223372036854775808, has 20 characters, so a word that passes
    // this limit cannot be a plainly written number.
    int r = ReadWord(w, 21, e);
    if (!r) return 0;
    const char *p = w.Text();
    bool neg = *p == '-';
    if (neg) ++p;
    uint64_t acc = 0;
    // Rejects an overlong word, an empty one and a lone "-".
    bool ok = r > 0 && *p;
    for (; ok && *p; ++p) {
        if (*p < '0' || *p > '9') {
            ok = false;
            break;
        }
        unsigned d = (unsigned)(*p - '0');
        // Tests before multiplying, since unsigned overflow would wrap unnoticed. With acc =
        // 1844674407370955161 a digit 5 just fits and gives UINT64_MAX, while a digit 6 is
        // refused.
        if (acc > (UINT64_MAX - d) / 10) {
            ok = false;
            break;
        }
        acc = acc * 10 + d;
    }
    // The negative range reaches one further than the positive one.
    if (ok && acc > (neg ? (uint64_t)INT64_MAX + 1 : (uint64_t)INT64_MAX)) ok = false;
    if (!ok) {
        if (r < 0) w.Append("...");
        if (!e->Test()) e->Set(MsgJournal::BadNumber) << line << w;
        return 0;
    }
    // Negating in unsigned arithmetic also works for INT64_MIN, whose magnitude does not fit in
    // int64_t.
    v = neg ? (int64_t)(0 - acc) : (int64_t)acc;
    return 1;
}

int DbJournalBuf::ReadInt(int &v, Error *e) {
    int64_t l;
    if (!ReadInt64(l, e)) return 0;
    if (l < INT32_MIN || l > INT32_MAX) {
        StrNum n(l);
        e->Set(MsgJournal::BadNumber) << line << n;
        return 0;
    }
    v = (int)l;
    return 1;
}

int DbJournalBuf::ReadOctets(StrBuf &out, int len, Error *e) {
    out.Clear();
    if (len < 0) {
        e->Set(MsgJournal::BadLength) << line << len;
        return 0;
    }
    // Computed in 64 bits because twice a large len overflows int.
    int64_t hexLen = 2 * (int64_t)len, b64Len = B64Len(len);
    int64_t max = hexLen > b64Len ? hexLen : b64Len;
    StrBuf w;
    // The cap leaves room for the one extra character that ReadWord may store past its limit.
    int r = ReadWord(w, (int)(max > INT32_MAX - 1 ? INT32_MAX - 1 : max), e);
    if (!r) return 0;
    if (r > 0) {
        // Hex first: lengths 0 and 1 read the same either way.
        if (w.Length() == hexLen && DecodeHex(w, out)) return 1;
        // From 2 bytes up the two lengths differ (2 bytes are 4 hex digits or 3 base64 digits), so
        // the word's length alone decides the form.
        if (w.Length() == b64Len && DecodeB64(w, len, out)) return 1;
    }
    if (r < 0 || w.Length() > 40) {
        w.SetLength(w.Length() > 40 ? 40 : w.Length());
        w.Append("...");
    }
    e->Set(MsgJournal::BadOctets) << line << w << len;
    return 0;
}

int DbJournalBuf::ReadOp(int &op, Error *e) {
    if (e->Test()) return 0;
    // Returns 0 with e unset, which is how a caller tells the end from a failure. Input that stops
    // later, inside a record, is reported as truncated.
    if (!Need(e)) return 0;   // clean end of input
    recStart = Offset();
    recLine = line;
    StrBuf w;
    if (!ReadString(w, e)) return 0;
    op = DbJournalOpCode(w);
    if (op < 0) {
        if (w.Length() > 40) {
            w.SetLength(40);
            w.Append("...");
        }
        // Uses the line where the record began, as the bad word may itself contain newlines.
        e->Set(MsgJournal::BadOp) << recLine << w;
        return 0;
    }
    return 1;
}

int DbJournalBuf::ReadTable(int &version, StrBuf &table, Error *e) {
    return ReadInt(version, e) && ReadString(table, e);
}

int DbJournalBuf::ReadFields(const DbRecord &layout, void *row, Error *e) { return layout.ReadFields(*this, row, e); }

int DbJournalBuf::EndRead(Error *e) {
    int c = Get(e);
    // Accepts a carriage return only directly before the newline; a lone one is an error.
    if (c == '\r' && Peek(e) == '\n') c = Get(e);
    if (c == '\n') return 1;
    Lose(c < 0 ? MsgJournal::Truncated : MsgJournal::NoEol, e);
    return 0;
}

int DbJournalBuf::SkipRecord(Error *e) {
    StrBuf w;
    for (;;) {
        int c = Peek(e);
        if (c < 0) {
            Lose(MsgJournal::Truncated, e);
            return 0;
        }
        if (c == '\n' || c == '\r') return EndRead(e);
        if (c == '@') {
            // Strings must be read as strings, since they may hold blanks and newlines that would
            // otherwise look like the end of a word or record.
            if (!ReadString(w, e)) return 0;
        } else {
            // A word of any length is skipped in bounded pieces; a too-long
            // one must not end the skip without an error.
            int r;
            while ((r = ReadWord(w, 1 << 16, e)) < 0) {}
            if (!r) return 0;
        }
    }
}

// Expects the operation word to be read already and does not set m.op; the newline is left for
// EndRead. Details of a bad number go into the local error and are dropped, so each failure here
// is reported as BadMarker, a zero pid or time included.
int DbJournalBuf::ReadMarker(DbJournalMarker &m, Error *e) {
    Error me;
    if (!ReadInt64(m.pid, &me) || !ReadInt64(m.time, &me) || !m.pid || !m.time) {
        e->Set(MsgJournal::BadMarker);
        return 0;
    }
    return 1;
}

// The order must mirror WriteNote. n is filled as the words are read, so after a failure it is
// partly overwritten.
int DbJournalBuf::ReadNote(DbJournalNote &n, Error *e) {
    if (!ReadInt(n.type, e) || !ReadInt64(n.time, e) || !ReadString(n.level, e)) return 0;
    for (int i = 0; i < 5; ++i)
        if (!ReadInt(n.n[i], e)) return 0;
    for (int i = 0; i < 5; ++i)
        if (!ReadString(n.s[i], e)) return 0;
    return 1;
}

int DbJournalBuf::ReadArchiveNote(DbJournalArchiveNote &n, Error *e) {
    return ReadString(n.name, e) && ReadString(n.rev, e) && ReadInt(n.type, e) && ReadString(n.source, e) &&
           ReadString(n.file, e);
}

// --- DbJournalDict -------------------------------------------------------------

void DbJournalDict::AddWord(const StrPtr &w) {
    // Only words written while WriteField runs belong to a column; others, such as those from a
    // direct WriteInt call, are ignored.
    if (!inField) return;
    // A column type may write several words; they are joined by single blanks, so 3 and 4 become
    // "3 4".
    if (value.Length()) value.Extend(' ');
    value.Append(w);
}

// Cuts at the first NUL like the text form, but adds no quotes and doubles no "@", since the value
// is not parsed back from a line.
void DbJournalDict::WriteString(const StrPtr &s) {
    int n = s.Length();
    if (const void *z = memchr(s.Text(), 0, (size_t)n)) n = (int)((const char *)z - s.Text());
    AddWord(StrRef(s.Text(), n));
}

void DbJournalDict::WriteOctets(const char *p, int len) {
    StrBuf w;
    if (HexLength(len) || level <= 42) AppendHex(w, p, len);
    else AppendB64(w, p, len);
    AddWord(w);
}

void DbJournalDict::WriteInt(int v) { WriteInt64(v); }

void DbJournalDict::WriteInt64(int64_t v) {
    StrNum n(v);
    AddWord(n);
}

void DbJournalDict::WriteField(const DbField &f, const void *v) {
    if (formatted) {
        f.type->FmtVar(v, *dict, f.name);
        return;
    }
    // JournalPut calls back into this object's word writers, which collect into value until
    // inField is cleared again.
    inField = true;
    value.Clear();
    f.type->JournalPut(v, *this);
    inField = false;
    dict->SetVar(f.name, value);
}

// The dictionary holds one record at a time: EndRecord, called last, is where a derived class must
// take or copy the values, before the next write clears them.
void DbJournalDict::WriteRecord(const StrPtr &table, const DbRecord &layout, int op, const void *row, Error *e) {
    if (noWrite) return;
    dict->Clear();
    dict->SetVar("op", StrRef(DbJournalOpName(op) ? DbJournalOpName(op) : ""));
    dict->SetVar("table", table);
    dict->SetVar("version", layout.Version());
    layout.WriteFields(*this, row, e);
    EndRecord(e);
}

void DbJournalDict::WriteMarker(int op) {
    if (noWrite) return;
    dict->Clear();
    dict->SetVar("op", StrRef(DbJournalOpName(op) ? DbJournalOpName(op) : ""));
    dict->SetVar("state", pid);
    dict->SetVar("time", (int64_t)time(nullptr));
    // The interface passes no Error for markers, so what EndRecord reports here stays local.
    Error e;
    EndRecord(&e);
}

void DbJournalDict::WriteNote(const DbJournalNote &n, Error *e) {
    if (noWrite) return;
    dict->Clear();
    dict->SetVar("op", StrRef("nx"));
    dict->SetVar("type", n.type);
    dict->SetVar("time", n.time ? n.time : (int64_t)time(nullptr));
    dict->SetVar("version", n.level.IsEmpty() ? StrRef("44") : StrRef(n.level));
    // The trailing zeros end the two-character name; the loops change only the letter and the
    // digit, giving i1 to i5 and s1 to s5.
    char var[4] = {'i', '1', 0, 0};
    for (int i = 0; i < 5; ++i) {
        var[0] = 'i';
        var[1] = (char)('1' + i);
        dict->SetVar(var, n.n[i]);
    }
    for (int i = 0; i < 5; ++i) {
        var[0] = 's';
        var[1] = (char)('1' + i);
        dict->SetVar(var, n.s[i]);
    }
    EndRecord(e);
}

void DbJournalDict::WriteArchiveNote(const DbJournalArchiveNote &n, Error *e) {
    if (noWrite) return;
    // Both kinds carry the same fields and differ only in the names of the first two. A kind other
    // than JNL_PK is shown as "dl".
    bool graph = n.kind == JNL_PK;
    dict->Clear();
    dict->SetVar("op", StrRef(graph ? "pk" : "dl"));
    dict->SetVar(graph ? "depot" : "name", n.name);
    dict->SetVar(graph ? "repo" : "rev", n.rev);
    dict->SetVar("type", n.type);
    dict->SetVar("source", n.source);
    dict->SetVar("file", n.file);
    EndRecord(e);
}
