// Journal text over zip entries: ZipJournaler writes records into the
// entry open in a ZipWriter, ZipJournalReader reads the records of one
// named entry of an UnzipFile. Both supply only the transport; records,
// buffering and layouts are DbJournalBuf's. An entry holds no "mx" or "ex"
// markers and no header.
#pragma once

#include "db/journal.h"

class UnzipFile;
class ZipWriter;

class ZipJournaler : public DbJournalBuf {
public:
    // level 0 keeps the default format level (99); others become it, with
    // the encoding it implies (hex octets at 42 and below).
    ZipJournaler(ZipWriter *zip, int level);
    ~ZipJournaler() override;

    void WriteMarker(int) override {}
    void WriteBuffer(const StrPtr &block, Error *e) override;
    int FillBuffer(StrBuf &, Error *) override { return 0; }
    void Rewind(Error *) override {}

private:
    ZipWriter *zip;
};

class ZipJournalReader : public DbJournalBuf {
public:
    // Opens the entry through the zip's OpenEntry (a searchable zip looks
    // it up in its index); on failure e holds why and nothing may be read.
    ZipJournalReader(UnzipFile *zip, const StrPtr &entry, Error *e);
    // Closes the entry; the zip stays open.
    ~ZipJournalReader() override;

    void WriteBuffer(const StrPtr &, Error *) override {}
    // Reads up to "dbjournal.wordsize" bytes of the entry onto the end of
    // buf: their number, 0 at the end, negative after a zip error.
    int FillBuffer(StrBuf &buf, Error *e) override;
    void Rewind(Error *) override {}

    // Counts the bytes read into *used (shared by the readers of one
    // import) and, with max above 0, ends the entry as a read error does
    // once they pass max: the text of one row is held whole, so a small
    // compressed entry could otherwise make any amount of it.
    void Bound(int64_t *counter, int64_t most) {
        used = counter;
        max = most;
    }
    bool Over() const { return over; }

private:
    UnzipFile *zip;
    bool open = false;
    int64_t *used = nullptr;
    int64_t max = 0;
    bool over = false;
};
