/*
 * Streams zlib and gzip data in both directions through fixed buffers. For reading, Start places
 * the input and calls Init; Fill then takes compressed pieces from NextInput, served by file reads
 * or by a memory map, and leaves inflated bytes between outPtr and outEnd for Read and
 * ZFileStream. DeflateFileWriter goes the other way: Start, any number of Writes, then Finish,
 * which alone writes the end of the stream. Gzip works apart from these, between input and output
 * ranges that its caller sets.
 */
#include "sys/zlstream.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "support/digest.h"
#include "sys/filesys.h"

// ---- ZLibInflater -------------------------------------------------------------

ZLibInflater::ZLibInflater(FileSys *f) : file(f), out((size_t)kOutSize) {}

ZLibInflater::~ZLibInflater() {
    if (zInit) inflateEnd(&zs);
}

const char *ZLibInflater::FileName() const { return file->Path()->Text(); }

void ZLibInflater::Init(int64_t offset, Error *e) {
    // Start may be called again for another offset; the old zlib state is freed first or it would
    // leak, and the memset below also drops input left from the old position.
    if (zInit) {
        inflateEnd(&zs);
        zInit = false;
    }
    memset(&zs, 0, sizeof(zs));
    startOffset = offset;
    inputUsed = 0;
    outPtr = outEnd = out.data();
    ended = false;
    int r = inflateInit2(&zs, 15 + 32);   // zlib or gzip by the header
    if (r != Z_OK) {
        ended = true;
        e->Set(MsgZlib::InflateInit) << FileName() << r << offset;
        return;
    }
    zInit = true;
}

// Returns true when at least one byte waits at outPtr, and false at the end of the stream or on
// failure; e tells these two apart.
bool ZLibInflater::Fill(Error *e) {
    if (outPtr < outEnd) return true;
    outPtr = outEnd = out.data();
    // inflate may take input and give no bytes yet, as while it reads a header, so the loop goes
    // on until there is output or the stream ends.
    while (!ended && outEnd == out.data()) {
        if (zs.avail_in == 0) {
            const unsigned char *p = nullptr;
            int n = NextInput(&p, e);
            if (e->Test()) {
                ended = true;
                return false;
            }
            if (n <= 0) {
                // The file ends before the stream's end mark.
                ended = true;
                if (!CutBefore(startOffset + inputUsed, e)) e->Set(MsgZlib::Truncated) << FileName();
                return false;
            }
            zs.next_in = const_cast<Bytef *>(p);
            zs.avail_in = (uInt)n;
        }
        zs.next_out = (Bytef *)out.data();
        zs.avail_out = (uInt)out.size();
        uInt before = zs.avail_in;
        int r = inflate(&zs, Z_NO_FLUSH);
        // startOffset + inputUsed is the file position just after the last compressed byte used,
        // which is what CutBefore is asked about: a stream at 100 with 40 bytes used gives 140.
        inputUsed += before - zs.avail_in;
        outEnd = out.data() + (out.size() - zs.avail_out);
        if (r == Z_STREAM_END) {
            ended = true;
            // A stream inflated whole out of a cut's zeros is not the file's.
            if (CutBefore(startOffset + inputUsed, e)) {
                outEnd = outPtr;
                return false;
            }
        } else if (r != Z_OK && r != Z_BUF_ERROR) {
            ended = true;
            outEnd = outPtr;
            if (!CutBefore(startOffset + inputUsed, e)) e->Set(MsgZlib::InflateError) << FileName() << r;
            return false;
        }
    }
    // The last inflate can both end the stream and give bytes; these are still handed out, and the
    // Fill after them returns false.
    return outPtr < outEnd;
}

// A 10-byte stream read with n = 10 returns 10 with *end false; the next call returns 0 with *end
// true. An error also gives a short count, but leaves *end false.
int ZLibInflater::Read(char *buf, int n, bool *end, Error *e) {
    int got = 0;
    *end = false;
    while (got < n) {
        if (outPtr >= outEnd && !Fill(e)) {
            *end = !e->Test();
            break;
        }
        int k = std::min(n - got, (int)(outEnd - outPtr));
        memcpy(buf + got, outPtr, (size_t)k);
        outPtr += k;
        got += k;
    }
    return got;
}

// ---- ZLInflater ---------------------------------------------------------------

ZLInflater::ZLInflater(FileSys *f) : ZLibInflater(f), in((size_t)kOutSize) {}

ZLInflater::~ZLInflater() {
    if (opened) {
        Error e;
        file->Close(&e);
    }
}

void ZLInflater::Start(int64_t offset, Error *e) {
    if (!opened && file->GetFd() < 0) {
        // A file the caller holds open is read where it is.
        file->Open(FOM_READ, e);
        if (e->Test()) return;
        opened = true;
    }
    file->Seek(offset, e);
    if (e->Test()) return;
    Init(offset, e);
}

int ZLInflater::NextInput(const unsigned char **p, Error *e) {
    int n = file->Read(in.data(), (int)in.size(), e);
    *p = (const unsigned char *)in.data();
    return n;
}

// ---- ZLMemInflater ------------------------------------------------------------

ZLMemInflater::ZLMemInflater(FileSys *f, Error *e) : ZLibInflater(f) {
    fd = open(f->Path()->Text(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        e->Sys("open", f->Path()->Text());
        return;
    }
    struct stat sb;
    if (fstat(fd, &sb) < 0) {
        e->Sys("fstat", f->Path()->Text());
        close(fd);
        fd = -1;
        return;
    }
    mapSize = (int64_t)sb.st_size;
    // mmap refuses a length of 0, so an empty file has no map; its descriptor is closed below and
    // NextInput returns 0 at once.
    if (mapSize > 0) {
        void *m = mmap(nullptr, (size_t)mapSize, PROT_READ, MAP_PRIVATE, fd, 0);
        if (m == MAP_FAILED) {
            e->Sys("mmap", f->Path()->Text());
            mapSize = 0;
        } else {
            map = m;
            guard.Take((const char *)map, (size_t)mapSize, fd, mapSize);
            return;
        }
    }
    close(fd);
    fd = -1;
}

ZLMemInflater::~ZLMemInflater() {
    // The guard was given the map and the descriptor, so it lets go before either is released.
    guard.Drop();
    if (map) munmap(map, (size_t)mapSize);
    if (fd >= 0) close(fd);
}

bool ZLMemInflater::CutBefore(int64_t end, Error *e) {
    if (!guard.CutBefore(end)) return false;
    if (e && !e->Test()) e->Set(MsgReader::Shrank) << FileName();
    return true;
}

void ZLMemInflater::Start(int64_t offset, Error *e) {
    pos = std::clamp<int64_t>(offset, 0, mapSize);
    Init(offset, e);
}

int ZLMemInflater::NextInput(const unsigned char **p, Error *) {
    // Hand the rest of the map in pieces zlib's counters can hold.
    int64_t left = mapSize - pos;
    // 1 << 30 fits both int and uInt: a map of 2.5 GiB goes out as 1, 1 and 0.5 GiB, then 0.
    int n = (int)std::min<int64_t>(left, 1 << 30);
    *p = (const unsigned char *)map + pos;
    pos += n;
    return n;
}

// ---- ObjStream ----------------------------------------------------------------

int ObjStream::Read(char *buf, int n, Error *e) {
    int got = 0;
    while (got < n) {
        int c = GetChar(e);
        // GetChar returns 0 at the end, which is also a valid byte, so atEnd is tested before the
        // byte is stored.
        if (e->Test() || atEnd) break;
        buf[got++] = (char)c;
    }
    return got;
}

void ObjStream::TakeAll(StrBuf &out, Error *e) {
    char buf[65536];
    while (!atEnd && !e->Test()) {
        int n = Read(buf, (int)sizeof(buf), e);
        out.Append(buf, n);
        if (n < (int)sizeof(buf)) break;
    }
}

// ---- ZFileStream --------------------------------------------------------------

ZFileStream::ZFileStream(FileSys *, ZLibInflater *inf, int64_t offset, Error *e) : inflater(inf) {
    inflater->Start(offset, e);
    if (e->Test()) atEnd = true;
}

int ZFileStream::GetChar(Error *e) {
    if (atEnd) return 0;
    const char *p = inflater->OutPtr();
    if (p < inflater->OutEnd()) {
        inflater->Consume(1);
        return (unsigned char)*p;
    }
    if (!inflater->Fill(e)) {
        atEnd = true;
        return 0;
    }
    p = inflater->OutPtr();
    inflater->Consume(1);
    return (unsigned char)*p;
}

int ZFileStream::Read(char *buf, int n, Error *e) {
    if (atEnd) return 0;
    bool end = false;
    int got = inflater->Read(buf, n, &end, e);
    // Short only when the inflater had no more: its end or an error.
    if (end || got < n) atEnd = true;
    return got;
}

// ---- DeflateFileWriter ----------------------------------------------------------

DeflateFileWriter::DeflateFileWriter(FileSys *f, Sha1 *d) : file(f), digest(d), out(65536) {}

DeflateFileWriter::~DeflateFileWriter() {
    Free();
    if (opened) {
        Error e;
        file->Close(&e);
    }
}

void DeflateFileWriter::Free() {
    if (started) deflateEnd(&zs);
    started = false;
}

void DeflateFileWriter::Start(Error *e) {
    if (file->GetFd() < 0) {
        file->Open(FOM_WRITE, e);
        if (e->Test()) return;
        opened = true;
    }
    memset(&zs, 0, sizeof(zs));
    int r = deflateInit(&zs, Z_DEFAULT_COMPRESSION);
    if (r != Z_OK) {
        e->Set(MsgZlib::DeflateInit) << file->Path() << r;
        return;
    }
    started = true;
}

// With Z_NO_FLUSH the work is done once the input is used up, and zlib may keep output back for a
// later call; with Z_FINISH it goes on until Z_STREAM_END.
void DeflateFileWriter::Drain(int flush, Error *e) {
    for (;;) {
        zs.next_out = (Bytef *)out.data();
        zs.avail_out = (uInt)out.size();
        int r = deflate(&zs, flush);
        int n = (int)(out.size() - zs.avail_out);
        if (n) {
            file->Write(out.data(), n, e);
            // The digest and bytesOut cover the compressed bytes, not the caller's.
            if (digest) digest->Update(out.data(), n);
            bytesOut += n;
            if (e->Test()) return;
        }
        if (r == Z_STREAM_END) return;
        if (r != Z_OK && r != Z_BUF_ERROR) {
            e->Set(MsgZlib::DeflateError) << file->Path() << r;
            return;
        }
        if (flush == Z_NO_FLUSH && zs.avail_in == 0) return;
        if (flush != Z_NO_FLUSH && n == 0 && r == Z_BUF_ERROR) return;
    }
}

void DeflateFileWriter::Write(const char *p, int n, Error *e) {
    if (!started) {
        e->Set(MsgZlib::DeflateInit) << file->Path() << Z_STREAM_ERROR;
        return;
    }
    // Drain uses up the input before it returns without error, so p need only stay valid for this
    // call; zlib does not write through next_in.
    zs.next_in = (Bytef *)const_cast<char *>(p);
    zs.avail_in = (uInt)n;
    bytesIn += n;
    Drain(Z_NO_FLUSH, e);
}

void DeflateFileWriter::Finish(Error *e) {
    if (e->Test() || !started) return;
    zs.next_in = nullptr;
    zs.avail_in = 0;
    Drain(Z_FINISH, e);
    Free();
    if (opened) {
        // Cleared first so that the destructor does not close the file a second time, even when
        // this Close fails.
        opened = false;
        file->Close(e);
    }
}

// ---- Gzip ---------------------------------------------------------------------

Gzip::~Gzip() {
    if (init) inflateEnd(&zs);
}

// Returns 1 when the call moved input or output, so the caller repeats it, refilling is..ie or
// emptying os..oe between calls; 0 means it needs more input or room, has ended or has failed.
int Gzip::Uncompress(Error *e) {
    if (ended || failed) return 0;
    if (!init) {
        if (ie - is < 2) return 0;   // wait for the header
        // The two bytes are only looked at; is does not move, as inflate reads the whole header
        // itself.
        if ((unsigned char)is[0] != 0x1f || (unsigned char)is[1] != 0x8b) {
            failed = true;
            e->Set(MsgZlib::GzipMagic);
            return 0;
        }
        if (inflateInit2(&zs, 15 + 16) != Z_OK) {
            failed = true;
            e->Set(MsgZlib::GzipInit);
            return 0;
        }
        init = true;
    }
    zs.next_in = (Bytef *)const_cast<char *>(is);
    zs.avail_in = (uInt)(ie - is);
    zs.next_out = (Bytef *)os;
    zs.avail_out = (uInt)(oe - os);
    int r = inflate(&zs, Z_NO_FLUSH);
    const char *nis = (const char *)zs.next_in;
    char *nos = (char *)zs.next_out;
    bool progress = nis != is || nos != os;
    is = nis;
    os = nos;
    if (r == Z_STREAM_END) {
        ended = true;
    } else if (r != Z_OK && r != Z_BUF_ERROR) {
        failed = true;
        e->Set(MsgZlib::GzipInflate);
        return 0;
    }
    return progress ? 1 : 0;
}
