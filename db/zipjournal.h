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

private:
    UnzipFile *zip;
    bool open = false;
};
