// zlib streams over files and memory.
//
// Formats: the inflaters read zlib streams (RFC 1950; git objects and
// pack entries) and gzip members (RFC 1952), told apart by their first
// bytes; DeflateFileWriter writes one zlib stream at zlib's default level.
// Gzip reads one gzip member from memory.
//
// An inflater is started at a file offset and inflates one stream; its
// output buffer can be read directly (OutPtr/OutEnd/Consume). Streams
// built over an inflater do not own it. InputUsed tells how many input
// bytes the stream took, so a caller finds where the next one starts.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <vector>

#include "support/error.h"
#include "support/strbuf.h"
#include "sys/readfile.h"

class FileSys;
class Sha1;

// A byte stream with an end flag.
class ObjStream {
public:
    virtual ~ObjStream() = default;
    // The next byte (0-255), or 0 with the end flag set when none is left.
    virtual int GetChar(Error *e) = 0;
    // Up to n bytes; fewer only at the end. Byte by byte unless a stream
    // has a faster way.
    virtual int Read(char *buf, int n, Error *e);
    // Appends everything left.
    virtual void TakeAll(StrBuf &out, Error *e);
    bool AtEnd() const { return atEnd; }

protected:
    bool atEnd = false;
};

class ZLibInflater {
public:
    static constexpr int kOutSize = 65536;

    virtual ~ZLibInflater();

    // Restarts inflating at a file offset.
    virtual void Start(int64_t offset, Error *e) = 0;
    // The start of the memory-mapped file, or null when the file is read.
    virtual const char *MappedData() { return nullptr; }
    // Whether the mapped file was cut under the bytes read up to the file
    // offset end (zeros read in their place), with the cut in e.
    virtual bool CutBefore(int64_t, Error *) { return false; }

    // Up to n bytes; *end set once the stream has ended and all is read.
    int Read(char *buf, int n, bool *end, Error *e);

    // Direct access to inflated bytes not yet taken.
    const char *OutPtr() const { return outPtr; }
    const char *OutEnd() const { return outEnd; }
    void Consume(int n) { outPtr += n; }
    // Inflates more into the output buffer; false at the end of the
    // stream (or on an error) with nothing left.
    bool Fill(Error *e);
    bool StreamEnded() const { return ended; }
    FileSys *File() const { return file; }
    // Input bytes the stream has taken since Start.
    int64_t InputUsed() const { return inputUsed; }

protected:
    explicit ZLibInflater(FileSys *f);
    // Sets up inflate for a new stream at the offset.
    void Init(int64_t offset, Error *e);
    // Gives the next input bytes; 0 at the end of the file.
    virtual int NextInput(const unsigned char **p, Error *e) = 0;
    const char *FileName() const;

    FileSys *file;
    z_stream zs{};
    bool zInit = false;
    bool ended = true;
    int64_t startOffset = 0;
    int64_t inputUsed = 0;
    std::vector<char> out;
    const char *outPtr = nullptr;
    const char *outEnd = nullptr;
};

// Reads the file (opening it for reading when it is not open).
class ZLInflater : public ZLibInflater {
public:
    explicit ZLInflater(FileSys *f);
    ~ZLInflater() override;
    void Start(int64_t offset, Error *e) override;

protected:
    int NextInput(const unsigned char **p, Error *e) override;

private:
    bool opened = false;
    std::vector<char> in;
};

// Maps the whole file into memory. A file that cannot be mapped leaves
// the Error set; callers clear it and use ZLInflater instead. The map is
// guarded (MapGuard): it must be read and let go in the thread that made
// it, and a stream read from it fails with the cut when the file was cut.
class ZLMemInflater : public ZLibInflater {
public:
    ZLMemInflater(FileSys *f, Error *e);
    ~ZLMemInflater() override;
    void Start(int64_t offset, Error *e) override;
    const char *MappedData() override { return (const char *)map; }
    int64_t MappedSize() const { return mapSize; }
    bool CutBefore(int64_t end, Error *e) override;

protected:
    int NextInput(const unsigned char **p, Error *e) override;

private:
    void *map = nullptr;
    int64_t mapSize = 0;
    int64_t pos = 0;
    // Another process may cut the file while it is read: held open for
    // the size check, the map guarded for the opening thread.
    int fd = -1;
    MapGuard guard;
};

// An ObjStream over an inflater started at the given offset of the file.
class ZFileStream : public ObjStream {
public:
    ZFileStream(FileSys *f, ZLibInflater *inf, int64_t offset, Error *e);
    int GetChar(Error *e) override;
    // Copies straight from the inflater's output buffer.
    int Read(char *buf, int n, Error *e) override;

private:
    ZLibInflater *inflater;
};

// Writes one zlib stream into a file through a 64 KiB output buffer,
// optionally digesting every block written. Callers storing an object
// write it into a temporary file renamed into place, so a crash never
// leaves a torn object under its name.
class DeflateFileWriter {
public:
    // With a digest, every output block is added to it.
    explicit DeflateFileWriter(FileSys *f, Sha1 *digest = nullptr);
    ~DeflateFileWriter();
    DeflateFileWriter(const DeflateFileWriter &) = delete;
    DeflateFileWriter &operator=(const DeflateFileWriter &) = delete;

    // Starts the stream (opening the file for writing when it is not).
    void Start(Error *e);
    // Deflates without flushing; every full block is written.
    void Write(const char *p, int n, Error *e);
    // Ends the stream, writes what is left, closes a file it opened.
    void Finish(Error *e);
    int64_t BytesIn() const { return bytesIn; }
    int64_t BytesOut() const { return bytesOut; }

private:
    void Drain(int flush, Error *e);
    void Free();

    FileSys *file;
    bool opened = false;
    bool started = false;
    Sha1 *digest;
    z_stream zs{};
    std::vector<char> out;
    int64_t bytesIn = 0;
    int64_t bytesOut = 0;
};

// One gzip member from memory to memory. Set is/ie to the input and
// os/oe to the room for output; each Uncompress inflates what fits and
// moves is and os on; it returns non-zero while it made progress.
class Gzip {
public:
    Gzip() = default;
    ~Gzip();
    Gzip(const Gzip &) = delete;
    Gzip &operator=(const Gzip &) = delete;

    int Uncompress(Error *e);
    bool Ended() const { return ended; }

    const char *is = nullptr;
    const char *ie = nullptr;
    char *os = nullptr;
    char *oe = nullptr;

private:
    z_stream zs{};
    bool init = false;
    bool ended = false;
    bool failed = false;
};

struct MsgZlib {
    // clang-format off
    static constexpr ErrorId InflateInit = {ErrorOf(MsgGroup::Sys, 30, E_FAILED, EV_FAULT, 3), "inflateInit failed: for file %file%, inflateInit returned %retCode% after seek to position %seekPos%."};
    static constexpr ErrorId InflateError = {ErrorOf(MsgGroup::Sys, 31, E_FAILED, EV_FAULT, 2), "inflate returned error: for file %file%, inflate returned %retCode%."};
    static constexpr ErrorId DeflateInit = {ErrorOf(MsgGroup::Sys, 32, E_FAILED, EV_FAULT, 2), "deflateInit failed: for file %file%, deflateInit returned %retCode%."};
    static constexpr ErrorId DeflateError = {ErrorOf(MsgGroup::Sys, 33, E_FAILED, EV_FAULT, 2), "deflate returned error: for file %file%, deflate returned %retCode%."};
    static constexpr ErrorId GzipMagic = {ErrorOf(MsgGroup::Sys, 34, E_FAILED, EV_FAULT, 0), "Gzip magic header wrong!"};
    static constexpr ErrorId GzipInit = {ErrorOf(MsgGroup::Sys, 35, E_FAILED, EV_FAULT, 0), "InflateInit failed!"};
    static constexpr ErrorId GzipInflate = {ErrorOf(MsgGroup::Sys, 36, E_FAILED, EV_FAULT, 0), "Inflate failed!"};
    static constexpr ErrorId Truncated = {ErrorOf(MsgGroup::Sys, 37, E_FAILED, EV_FAULT, 1), "inflate returned error: for file %file%, the stream ends before its end mark."};
    // clang-format on
};
