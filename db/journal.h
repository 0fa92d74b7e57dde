// The journal: the text form of database changes, written by the journal
// kinds below and read back by their readers.
//
// Format (one record per line, except that strings may hold raw newlines):
//   record   = word* "\n"      each word ends in one blank
//   string   = "@" text-with-"@"-doubled "@" " "   (text up to its first NUL)
//   number   = decimal [-]digits " "               (32- or 64-bit)
//   octets   = upper-case hex (2 digits a byte) " " when the length is
//              0, 1, 16, 20 or 32 or the format level is 42 or below;
//              else standard base64 without "=" padding " ".
//              Readers take hex of 2n characters or base64 of n bytes.
//   table record:  @op@ version @table@ field-words "\n"
//              ops by code: 0 pv, 1 put, 2 rv, 3 dv, 4 del, 5 vv, 6 ver
//   marker:    @mx@ pid time "\n"  (a block ends inside a transaction)
//              @ex@ pid time "\n"  (the transaction's last block)
//   note:      @nx@ type time @level@ n1 .. n5 @s1@ .. @s5@ "\n"
//              (time 0 is written as now, an empty level as "44")
//   archive:   @dl@ @file@ @rev@ type @command@ @text@ "\n"
//   graph:     @pk@ @depot@ @repo@ action @command@ @path@ "\n"
// Buffered writers hand their text out in blocks: once the buffer passes
// the block size ("dbjournal.bufsize", 16384) the block ends with an "mx"
// marker; Flush ends the last block with "ex". Blocks of several processes
// may interleave in one file; the markers' pids pair them.
//
// Durability: Flush hands the text to the file; Sync makes every block
// handed out so far durable (kinds without a file have nothing to do).
// A journaled table calls Flush before its commit writes the state that
// holds the change, and Sync before the commit returns (table.h): the
// live journal is the write-ahead log, made durable for each commit, and
// concurrent committers share fsyncs (journalsync.h). Nothing turns this
// off but running without a journal.
#pragma once

#include <cstdint>

#include "support/error.h"
#include "support/strbuf.h"

class DbRecord;
struct DbField;
class StrDict;

struct MsgJournal {
    // clang-format off
    static constexpr ErrorId BadMarker = {ErrorOf(MsgGroup::Db, 100, E_FATAL, EV_FAULT, 0), "Bad transaction marker!"};
    static constexpr ErrorId UpdateFailed = {ErrorOf(MsgGroup::Db, 101, E_FATAL, EV_FAULT, 0), "Error updating journal file!"};
    static constexpr ErrorId NoOpenQuote = {ErrorOf(MsgGroup::Db, 102, E_FAILED, EV_FAULT, 1), "Journal line %line%: a string word must begin with '@'."};
    static constexpr ErrorId NoCloseQuote = {ErrorOf(MsgGroup::Db, 103, E_FAILED, EV_FAULT, 1), "Journal line %line%: string word not closed by '@'."};
    static constexpr ErrorId NoBlank = {ErrorOf(MsgGroup::Db, 104, E_FAILED, EV_FAULT, 1), "Journal line %line%: word not followed by a blank."};
    static constexpr ErrorId BadNumber = {ErrorOf(MsgGroup::Db, 105, E_FAILED, EV_FAULT, 2), "Journal line %line%: bad number '%word%'."};
    static constexpr ErrorId BadOctets = {ErrorOf(MsgGroup::Db, 106, E_FAILED, EV_FAULT, 3), "Journal line %line%: octets word '%word%' does not hold %length% bytes."};
    static constexpr ErrorId BadOp = {ErrorOf(MsgGroup::Db, 107, E_FAILED, EV_FAULT, 2), "Journal line %line%: unknown operation '%op%'."};
    static constexpr ErrorId NoEol = {ErrorOf(MsgGroup::Db, 108, E_FAILED, EV_FAULT, 1), "Journal line %line%: record does not end at the end of the line."};
    static constexpr ErrorId Truncated = {ErrorOf(MsgGroup::Db, 109, E_FAILED, EV_FAULT, 1), "Journal line %line%: record cut short by the end of the input."};
    static constexpr ErrorId BadLength = {ErrorOf(MsgGroup::Db, 110, E_FAILED, EV_FAULT, 2), "Journal line %line%: bad octets length %length%."};
    static constexpr ErrorId NotOpen = {ErrorOf(MsgGroup::Db, 111, E_FAILED, EV_FAULT, 1), "Journal %file% is not open."};
    static constexpr ErrorId GzipFailed = {ErrorOf(MsgGroup::Db, 112, E_FAILED, EV_FAULT, 2), "Compressed journal %file%: %reason%."};
    static constexpr ErrorId SyncFailed = {ErrorOf(MsgGroup::Db, 120, E_FATAL, EV_FAULT, 1), "Journal %file% could not be made durable."};
    static constexpr ErrorId Stopped = {ErrorOf(MsgGroup::Db, 124, E_FATAL, EV_FAULT, 2), "Journal %file% takes no more commits: a sync of it failed (%cause%)."};
    static constexpr ErrorId NotShared = {ErrorOf(MsgGroup::Db, 125, E_WARN, EV_FAULT, 2), "The sync state of the journals in %dir% is this process's own, not shared with other processes: %why%."};
    static constexpr ErrorId Inherited = {ErrorOf(MsgGroup::Db, 127, E_FATAL, EV_FAULT, 1), "Journal %file% was opened by the process this one was forked from: it takes no blocks from here."};
    // clang-format on
};

enum DbJournalOp {
    JNL_PV = 0,
    JNL_PUT = 1,
    JNL_RV = 2,
    JNL_DV = 3,
    JNL_DEL = 4,
    JNL_VV = 5,
    JNL_VER = 6,
    JNL_MX = 7,
    JNL_EX = 8,
    JNL_NX = 9,
    JNL_DL = 10,
    JNL_PK = 11,
    JNL_OPCOUNT = 12
};

// The operation word of a code ("pv" ... "pk"); null when out of range.
const char *DbJournalOpName(int op);
// The code of an operation word, or -1.
int DbJournalOpCode(const StrPtr &word);

struct DbJournalNote {
    int type = 0;
    int64_t time = 0;
    StrBuf level;
    int n[5] = {0, 0, 0, 0, 0};
    StrBuf s[5];
};

// An archive ("dl", kind 10) or graph ("pk", kind 11) record. For "dl":
// name = archive file, rev = archive revision, type = archive type; for
// "pk": name = depot, rev = repository, type = action.
struct DbJournalArchiveNote {
    int kind = JNL_DL;
    StrBuf name;
    StrBuf rev;
    int type = 0;
    StrBuf source;
    StrBuf file;
};

struct DbJournalMarker {
    int op = JNL_EX;   // JNL_MX or JNL_EX
    int64_t pid = 0;   // "state"
    int64_t time = 0;
};

// Sees every block before it is written (a running digest).
class DbJournalDigest {
public:
    virtual void Update(const char *p, int n) = 0;

protected:
    ~DbJournalDigest() = default;
};

// The journal interface, slots in their fixed order.
class DbJournal {
public:
    virtual void WriteRecord(const StrPtr &table, const DbRecord &layout, int op, const void *row, Error *e) = 0;
    // 1 with the code of the next record, 0 at the end (or failure, e set).
    virtual int ReadOp(int &op, Error *e) = 0;
    virtual const StrPtr &FileName() const = 0;
    virtual int Line() const = 0;
    virtual void BeginRead() = 0;
    virtual int ReadMarker(DbJournalMarker &m, Error *e) = 0;
    virtual int ReadTable(int &version, StrBuf &table, Error *e) = 0;
    virtual int ReadFields(const DbRecord &layout, void *row, Error *e) = 0;
    virtual int EndRead(Error *e) = 0;
    virtual int ReadNote(DbJournalNote &n, Error *e) = 0;
    virtual int ReadArchiveNote(DbJournalArchiveNote &n, Error *e) = 0;
    virtual int ReadGraphNote(DbJournalArchiveNote &n, Error *e) = 0;
    virtual void WriteOp(int op) = 0;
    virtual void WriteTable(const StrPtr &table, int version) = 0;
    virtual void WriteFields(const DbRecord &layout, const void *row, Error *e) = 0;
    virtual void BeginRecord() = 0;
    virtual void EndRecord(Error *e) = 0;
    virtual void WriteMarker(int op) = 0;
    virtual void WriteNote(const DbJournalNote &n, Error *e) = 0;
    virtual void WriteArchiveNote(const DbJournalArchiveNote &n, Error *e) = 0;
    virtual void WriteGraphNote(const DbJournalArchiveNote &n, Error *e) = 0;
    virtual void Flush(Error *e) = 0;
    virtual void SetNoWrite(bool on) = 0;
    virtual bool NoWrite() const = 0;
    virtual void SetLevel(int level) = 0;
    virtual ~DbJournal() = default;
    virtual int ReadString(StrBuf &out, Error *e) = 0;
    // Reads one octets word of exactly len bytes into out.
    virtual int ReadOctets(StrBuf &out, int len, Error *e) = 0;
    virtual int ReadInt(int &v, Error *e) = 0;
    virtual int ReadInt64(int64_t &v, Error *e) = 0;
    virtual void WriteString(const StrPtr &s) = 0;
    virtual void WriteOctets(const char *p, int len) = 0;
    virtual void WriteInt(int v) = 0;
    virtual void WriteInt64(int64_t v) = 0;
    virtual void WriteOut(Error *e) = 0;
    virtual void SetName(const StrPtr &name) = 0;
    virtual void SetMode(int mode) = 0;
    virtual void Open(int mode, Error *e) = 0;
    virtual void Close(Error *e) = 0;
    virtual int64_t Written() const = 0;
    virtual int64_t Size(Error *e) = 0;
    virtual void ClearWritten() = 0;
    virtual void NoOp() {}
    virtual void WriteBuffer(const StrPtr &block, Error *e) = 0;
    // Appends more input to buf; the number of bytes added, 0 at the end.
    virtual int FillBuffer(StrBuf &buf, Error *e) = 0;
    virtual void Rewind(Error *e) = 0;
    // Makes every block written so far durable.
    virtual void Sync(Error *) {}
    // Makes the file durable with whatever any writer appended to it so
    // far (this object's blocks or not).
    virtual void SyncAll(Error *e) { Sync(e); }
    // Whether Sync makes blocks durable on a device, so that the journal
    // can be the write-ahead log of its tables (table.h).
    virtual bool WriteAhead() const { return false; }
    // Whether records wait for the end marker the next Flush writes.
    virtual bool Unended() const { return false; }
    // Commits visible before they are durable (journalsync.h): the writer
    // of a table publishes its last block's ticket in the table's cell; a
    // reader takes the cell's ticket, and waits until the journal is
    // durable to it (failing with the cause when it cannot be). Journals
    // that are no write-ahead log have no tickets.
    virtual void PublishCommit(int) {}
    virtual uint64_t PublishedCommit(int) const { return 0; }
    virtual void AwaitDurable(uint64_t, Error *) {}

    // Writes one field's words (kinds call the word writers). A dictionary
    // writer catches the field here.
    virtual void WriteField(const DbField &f, const void *value);

    // A marker read from another journal, as a copy passes it on. A
    // journal brackets its own transactions, so it keeps none; a reader's
    // view of the records (the tagged export) shows them.
    virtual void CopyMarker(const DbJournalMarker &, Error *) {}

    // A librarian action as an archive record ("dl" for action 10).
    void WriteLbrAction(int action, const StrPtr &file, const StrPtr &rev, int lbrType, const StrPtr &source,
                        const StrPtr &text, Error *e);

    // Fixed-size octets into a caller's buffer.
    int ReadOctets(char *buf, int len, Error *e);
    int FormatLevel() const { return level; }

protected:
    int level = 99;
};

// The buffered text journal: writer and reader over a memory block. Kinds
// supply FileName, WriteBuffer, FillBuffer and Rewind; by itself it keeps
// what it writes (Text) and reads the text given to SetInput.
class DbJournalBuf : public DbJournal {
public:
    DbJournalBuf();
    ~DbJournalBuf() override;

    void WriteRecord(const StrPtr &table, const DbRecord &layout, int op, const void *row, Error *e) override;
    int ReadOp(int &op, Error *e) override;
    const StrPtr &FileName() const override { return name; }
    int Line() const override { return line; }
    void BeginRead() override;
    int ReadMarker(DbJournalMarker &m, Error *e) override;
    int ReadTable(int &version, StrBuf &table, Error *e) override;
    int ReadFields(const DbRecord &layout, void *row, Error *e) override;
    int EndRead(Error *e) override;
    int ReadNote(DbJournalNote &n, Error *e) override;
    int ReadArchiveNote(DbJournalArchiveNote &n, Error *e) override;
    int ReadGraphNote(DbJournalArchiveNote &n, Error *e) override { return ReadArchiveNote(n, e); }
    void WriteOp(int op) override;
    void WriteTable(const StrPtr &table, int version) override;
    void WriteFields(const DbRecord &layout, const void *row, Error *e) override;
    void BeginRecord() override;
    void EndRecord(Error *e) override;
    void WriteMarker(int op) override;
    void WriteNote(const DbJournalNote &n, Error *e) override;
    void WriteArchiveNote(const DbJournalArchiveNote &n, Error *e) override;
    void WriteGraphNote(const DbJournalArchiveNote &n, Error *e) override;
    void Flush(Error *e) override;
    void SetNoWrite(bool on) override { noWrite = on; }
    bool NoWrite() const override { return noWrite; }
    void SetLevel(int l) override { level = l; }
    int ReadString(StrBuf &out, Error *e) override;
    int ReadOctets(StrBuf &out, int len, Error *e) override;
    int ReadInt(int &v, Error *e) override;
    int ReadInt64(int64_t &v, Error *e) override;
    void WriteString(const StrPtr &s) override;
    void WriteOctets(const char *p, int len) override;
    void WriteInt(int v) override;
    void WriteInt64(int64_t v) override;
    void WriteOut(Error *e) override;
    void SetName(const StrPtr &n) override { name.Set(n); }
    void SetMode(int m) override { mode = m; }
    void Open(int, Error *) override {}
    void Close(Error *e) override { Flush(e); }
    int64_t Written() const override { return written + buf.Length(); }
    int64_t Size(Error *) override { return written + buf.Length(); }
    void ClearWritten() override { written = 0; }
    void WriteBuffer(const StrPtr &block, Error *e) override;
    int FillBuffer(StrBuf &buf, Error *e) override;
    void Rewind(Error *e) override;
    bool Unended() const override { return buf.Length() || records; }

    using DbJournal::ReadOctets;

    // Skips the rest of the current record (any words) and its newline.
    int SkipRecord(Error *e);

    // Block size (the tunable "dbjournal.bufsize" when built) and markers.
    void SetBufSize(int n) { bufSize = n; }
    int BufSize() const { return bufSize; }
    void SetMarkers(bool on) { markers = on; }
    bool Markers() const { return markers; }

    // The pid that markers carry (the process that built the journal).
    int64_t OwnerPid() const { return pid; }
    void SetOwnerPid(int64_t p) { pid = p; }
    // Records written since the last Flush.
    int Records() const { return records; }

    // Reading position: bytes consumed from the input, and where the
    // current record began (byte offset and line).
    int64_t Offset() const { return base + inPos; }
    int64_t RecordStart() const { return recStart; }
    int RecordLine() const { return recLine; }

    // Plain kind only: the text written so far, and the text to read.
    // The input is read where it lies, never copied: it must outlive the
    // reading. TakeInput hands the text over instead, to be read once: it
    // is freed as the reader reaches its end, so that a large text is not
    // held while the records read from it are applied.
    const StrBuf &Text() const { return text; }
    void SetInput(const StrPtr &s) {
        owned.Reset();
        input.Set(s);
        hasInput = true;
        inputDone = false;
    }
    void TakeInput(StrBuf &&s) {
        owned = std::move(s);
        input.Set(owned);
        hasInput = true;
        inputDone = false;
    }

protected:
    // Hands the block to WriteBuffer, counting it; adds the update error.
    void PutBlock(Error *e);
    // Writes the buffer out with an "mx" marker once it is past the block
    // size; called as a record begins. False when that write failed.
    bool WriteOutFull(Error *e);
    void ResetReader();

    StrBuf name;
    int mode = 0;
    StrBuf buf;            // text not yet handed out
    int64_t written = 0;   // bytes handed out since ClearWritten
    int records = 0;
    int bufSize;
    bool markers = true;
    bool noWrite = false;
    int64_t pid;
    int line = 1;

private:
    int Peek(Error *e);   // next byte or -1 at the end
    int Get(Error *e);
    bool Need(Error *e);                          // at least one byte available
    int ReadWord(StrBuf &w, int max, Error *e);   // up to a blank
    void Lose(const ErrorId &id, Error *e);

    StrBuf in;   // input the kind filled in
    // What is being read (in, or the plain kind's input in place),
    // consumed up to inPos.
    const char *inText = "";
    int inLen = 0;
    int inPos = 0;
    int64_t base = 0;   // stream offset of inText[0]
    bool inEnd = false;
    int64_t recStart = 0;
    int recLine = 1;
    StrBuf text;    // plain kind's output
    StrRef input;   // plain kind's input
    StrBuf owned;   // ... when it was handed over
    bool hasInput = false;
    bool inputDone = false;
};

// Text journal into a StrBuf, with markers.
class DbJournalStrBuf : public DbJournalBuf {
public:
    DbJournalStrBuf() = default;
    // Flushes, then moves the written text out.
    void GetText(StrBuf &out, Error *e);
};

// Text journal into a StrBuf without markers.
class DbJournalStrBufNoMX : public DbJournalStrBuf {
public:
    DbJournalStrBufNoMX() { markers = false; }
};

// Reader over a text: one the caller keeps, or one handed over (freed as
// it is read to its end).
class DbJournalStrPtr : public DbJournalBuf {
public:
    explicit DbJournalStrPtr(const StrPtr &t) { SetInput(t); }
    explicit DbJournalStrPtr(StrBuf &&t) { TakeInput(std::move(t)); }
};

// Writes records as text to the debug output, no markers.
class DbJournalDebug : public DbJournalBuf {
public:
    DbJournalDebug() { markers = false; }
    void WriteBuffer(const StrPtr &block, Error *e) override;
};

// Puts each record into a dictionary: "op", "table", "version" and one
// variable per column (display form when formatted, else the journal
// words); markers "op", "state", "time"; notes "op", "type", "time",
// "version", "i1".."i5", "s1".."s5"; "dl" "name", "rev", "type", "source",
// "file"; "pk" "depot", "repo", "type", "source", "file". The dictionary
// is cleared at the start of each record; a derived class takes each
// finished record in EndRecord.
class DbJournalDict : public DbJournalBuf {
public:
    DbJournalDict(StrDict *d, bool asDisplay) : dict(d), formatted(asDisplay) { markers = true; }

    void WriteRecord(const StrPtr &table, const DbRecord &layout, int op, const void *row, Error *e) override;
    void WriteMarker(int op) override;
    void WriteNote(const DbJournalNote &n, Error *e) override;
    void WriteArchiveNote(const DbJournalArchiveNote &n, Error *e) override;
    void WriteGraphNote(const DbJournalArchiveNote &n, Error *e) override { WriteArchiveNote(n, e); }
    void EndRecord(Error *) override {}
    void Flush(Error *) override {}
    void WriteField(const DbField &f, const void *value) override;
    void WriteString(const StrPtr &s) override;
    void WriteOctets(const char *p, int len) override;
    void WriteInt(int v) override;
    void WriteInt64(int64_t v) override;

    StrDict *Dict() { return dict; }

private:
    void AddWord(const StrPtr &w);
    StrDict *dict;
    bool formatted;
    StrBuf field;   // column being written
    StrBuf value;
    bool inField = false;
    Error *curErr = nullptr;
};
