/*
 * Writes and reads zip archives through minizip. On the write side the calls go Open, OpenEntry,
 * Write, CloseEntry and Close, with one entry open at a time. Reading goes through OpenEntry,
 * which positions minizip on an entry and hands over to OpenCurrent; Read then counts and
 * checksums the data until the entry ends. The searchable reader replaces the scan by name with a
 * sorted index and a seek, but shares OpenCurrent and Read. minizip has one current entry per
 * handle, so code that moves it closes the open entry first.
 */
#include "sys/zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <minizip/ioapi.h>
#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <zlib.h>

#include "support/debug.h"
#include "support/tunables.h"

// ---- ZipWriter ----------------------------------------------------------------

ZipWriter::~ZipWriter() {
    Error e;
    // An error met here is dropped with e, so a caller that must know whether the zip was
    // completed calls Close itself.
    if (zf) Close(&e);
}

namespace {

// minizip's stdio transport over a descriptor already open: the zip file
// is created by open(2), exclusively and private, not by fopen.
voidpf ZCALLBACK OpenCreatedFd(voidpf opaque, const void *, int) {
    int *fd = static_cast<int *>(opaque);
    // A successful fdopen makes the stream the owner, so the caller's descriptor is set to -1;
    // when fdopen fails it keeps its number and Open closes it.
    FILE *f = *fd >= 0 ? fdopen(*fd, "wb") : nullptr;
    if (f) *fd = -1;
    return f;
}

}   // namespace

void ZipWriter::Open(const StrPtr &p, Error *e) {
    struct stat sb;
    // lstat sees a symbolic link itself, so even a dangling link counts as an existing output.
    if (lstat(p.Text(), &sb) == 0) {
        e->Set(MsgZip::OutputExists) << p;
        return;
    }
    if (Tunables::Get(DT_DVCS) >= 1) DebugPrintf("Will create zip file %s\n", p.Text());
    path.Set(p);
    // Mode 0600 from the start: a zip left by a failed export may hold
    // archive contents.
    int fd = open(path.Text(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        // The path appeared between the lstat and this open; O_EXCL turns that into the same
        // message.
        if (errno == EEXIST) e->Set(MsgZip::OutputExists) << p;
        else e->Sys("open", path.Text(), errno);
        return;
    }
    zlib_filefunc64_def io;
    fill_fopen64_filefunc(&io);
    // Only the open step is replaced; writing, seeking and closing stay with the stdio functions
    // just filled in, which work on the FILE that OpenCreatedFd returns.
    io.zopen64_file = OpenCreatedFd;
    io.opaque = &fd;
    zf = zipOpen2_64(path.Text(), APPEND_STATUS_CREATE, nullptr, &io);
    if (fd >= 0) close(fd);
    if (!zf) e->Sys("open", path.Text(), errno ? errno : EIO);
}

void ZipWriter::OpenEntry(const StrPtr &name, Error *e) {
    zip_fileinfo info;
    memset(&info, 0, sizeof(info));
    int r = zf ? zipOpenNewFileInZip64(zf, name.Text(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                       Z_DEFAULT_COMPRESSION, 1)
               : ZIP_PARAMERROR;
    if (r != ZIP_OK) {
        DebugPrintf("FAILED to open entry\n");
        e->Set(MsgZip::NewEntry) << r << name;
        return;
    }
    entryOpen = true;
}

void ZipWriter::Write(const char *p, int n, Error *e) {
    int r = zf && entryOpen ? zipWriteInFileInZip(zf, p, (unsigned)n) : ZIP_PARAMERROR;
    if (r != ZIP_OK) {
        DebugPrintf("FAILED to write bytes\n");
        e->Set(MsgZip::WriteEntry) << r << n;
    }
}

void ZipWriter::CloseEntry(Error *e) {
    int r = zf && entryOpen ? zipCloseFileInZip(zf) : ZIP_PARAMERROR;
    // Cleared even when the close failed, so Close does not try the same entry again.
    entryOpen = false;
    if (r != ZIP_OK) {
        DebugPrintf("FAILED to close entry\n");
        e->Set(MsgZip::CloseEntry) << r;
    }
}

void ZipWriter::Close(Error *e) {
    if (!zf) return;
    if (entryOpen) CloseEntry(e);
    int r = zipClose(zf, nullptr);
    // zipClose frees the handle even when it reports an error, so it must not be used again; a
    // second Close then returns at once.
    zf = nullptr;
    if (r != ZIP_OK) e->Set(MsgZip::CloseZip) << r << path;
}

// ---- UnzipFile ------------------------------------------------------------------

UnzipFile::~UnzipFile() { Close(); }

void UnzipFile::Open(const StrPtr &p, Error *e) {
    Close();
    path.Set(p);
    struct stat sb;
    if (stat(path.Text(), &sb) < 0) {
        e->Set(MsgZip::InputMissing) << path;
        return;
    }
    if (Tunables::Get(DT_DVCS) >= 1) DebugPrintf("Will read zip file %s\n", path.Text());
    uf = unzOpen64(path.Text());
    // An archive without entries leaves uf null but sets emptyZip, which makes IsOpen true; other
    // failures are reported as not a zip.
    if (!uf && !(emptyZip = IsEmptyZip(path))) e->Set(MsgZip::NotZip) << path;
}

// minizip refuses a zip of no entries; it is one end record, nothing else.
bool UnzipFile::IsEmptyZip(const StrPtr &file) {
    FILE *f = fopen(file.Text(), "rb");
    if (!f) return false;
    // One byte more than the record, so a longer file gives n = 23 and fails the length test.
    unsigned char b[23];
    size_t n = fread(b, 1, sizeof b, f);
    fclose(f);
    // The 18 bytes not listed are zero, so a record with a nonzero count or comment length does
    // not match.
    static const unsigned char end[22] = {'P', 'K', 5, 6};
    return n == 22 && !memcmp(b, end, 22);
}

void UnzipFile::Close() {
    emptyZip = false;
    if (!uf) return;
    // Once entryDone is set, Read has already closed the entry in minizip.
    if (entryOpen && !entryDone) unzCloseCurrentFile(uf);
    entryOpen = entryDone = false;
    unzClose(uf);
    uf = nullptr;
}

bool UnzipFile::HasEntry(const StrPtr &name) {
    if (!uf) return false;
    // The lookup moves minizip's current entry, so an entry being read is closed whether or not
    // the name is found, and must be opened again to go on.
    if (entryOpen) CloseEntry();
    int r = unzLocateFile(uf, name.Text(), 1);
    if (r == UNZ_OK) return true;
    if (r != UNZ_END_OF_LIST_OF_FILE) DebugPrintf("FAILED (%d) to locate  %s\n", r, name.Text());
    return false;
}

void UnzipFile::OpenEntry(const StrPtr &name, Error *e) {
    if (!uf) {
        e->Set(MsgZip::OpenEntry) << UNZ_PARAMERROR << name;
        return;
    }
    if (entryOpen) CloseEntry();
    int r = unzLocateFile(uf, name.Text(), 1);
    if (r != UNZ_OK) {
        e->Set(MsgZip::LocateEntry) << r << name;
        return;
    }
    OpenCurrent(name, e);
}

// minizip must already stand on the wanted entry. The declared size and checksum come from the
// central directory and are kept for Read to compare at the end.
void UnzipFile::OpenCurrent(const StrPtr &name, Error *e) {
    unz_file_info64 info;
    int r = unzGetCurrentFileInfo64(uf, &info, nullptr, 0, nullptr, 0, nullptr, 0);
    if (r == UNZ_OK) r = unzOpenCurrentFile(uf);
    if (r != UNZ_OK) {
        e->Set(MsgZip::OpenEntry) << r << name;
        return;
    }
    entryOpen = true;
    entryDone = false;
    entryName.Set(name);
    entrySize = info.uncompressed_size;
    entryCrc = info.crc;
    entryGot = 0;
    gotCrc = crc32(0L, Z_NULL, 0);
}

int UnzipFile::Read(char *buf, int n, Error *e) {
    if (!uf || !entryOpen) {
        e->Set(MsgZip::NoEntry);
        return UNZ_PARAMERROR;
    }
    if (entryDone) return 0;
    int r = unzReadCurrentFile(uf, buf, (unsigned)n);
    if (r > 0) {
        entryGot += (uint64_t)r;
        gotCrc = crc32(gotCrc, (const Bytef *)buf, (uInt)r);
        // With 10 bytes declared and two reads of 8, the second makes entryGot 16 and stops here
        // instead of going on to the end of the data.
        if (entryGot > entrySize) {
            // More than the entry declares: damaged, whatever comes next.
            entryDone = true;
            unzCloseCurrentFile(uf);
            e->Set(MsgZip::Damaged) << entryName << path << StrNum((int64_t)entryGot) << StrNum((int64_t)entrySize);
            return UNZ_CRCERROR;
        }
    }
    // A call with n = 0 also gets 0 from minizip, so only a nonzero request proves the end.
    if (r == 0 && n > 0) {
        entryDone = true;
        // The result becomes r: UNZ_OK is 0, which is also the end-of-entry return, and a negative
        // code falls through to the ReadEntry report.
        r = unzCloseCurrentFile(uf);
        if (r >= 0 && (entryGot != entrySize || gotCrc != entryCrc)) {
            e->Set(MsgZip::Damaged) << entryName << path << StrNum((int64_t)entryGot) << StrNum((int64_t)entrySize);
            return UNZ_CRCERROR;
        }
    }
    if (r < 0) {
        DebugPrintf("FAILED to read bytes\n");
        e->Set(MsgZip::ReadEntry) << r << n;
    }
    return r;
}

void UnzipFile::CloseEntry() {
    if (uf && entryOpen && !entryDone) unzCloseCurrentFile(uf);
    entryOpen = entryDone = false;
}

// ---- UnzipStream ---------------------------------------------------------------

int UnzipStream::GetChar(Error *e) {
    if (atEnd) return 0;
    if (pos >= len) {
        len = zip->Read(buf, sizeof(buf), e);
        pos = 0;
        if (len <= 0) {
            len = 0;
            atEnd = true;
            return 0;
        }
    }
    return (unsigned char)buf[pos++];
}

// ---- SearchableUnzipFile ----------------------------------------------------------

SearchableUnzipFile::~SearchableUnzipFile() = default;

void SearchableUnzipFile::BuildIndex(Error *e) {
    if (built) return;
    built = true;
    if (emptyZip) return;
    if (!uf) {
        e->Set(MsgZip::OpenEntry) << UNZ_PARAMERROR << StrRef("Build-Index");
        return;
    }
    if (entryOpen) CloseEntry();
    const int level = Tunables::Get(DT_DVCS);
    int r = unzGoToFirstFile(uf);
    while (r == UNZ_OK) {
        char name[1024];
        unz_file_info64 info;
        r = unzGetCurrentFileInfo64(uf, &info, name, sizeof name - 1, nullptr, 0, nullptr, 0);
        if (r != UNZ_OK) break;
        // minizip adds the end zero only when the name is shorter than the size it was given; the
        // byte held back from that size makes room for one here.
        name[sizeof name - 1] = 0;
        unz64_file_pos at;
        r = unzGetFilePos64(uf, &at);
        if (r != UNZ_OK) break;
        if (level > 3)
            DebugPrintf("Zip TOC: File %s pos %lld num %lld\n", name, (long long)at.pos_in_zip_directory,
                        (long long)at.num_of_file);
        Entry en;
        en.name.Set(name);
        en.pos = at.pos_in_zip_directory;
        en.num = at.num_of_file;
        index.push_back(en);
        r = unzGoToNextFile(uf);
    }
    if (r != UNZ_END_OF_LIST_OF_FILE) {
        DebugPrintf("URK! Internal error %d building index\n", r);
        e->Set(MsgZip::OpenEntry) << r << StrRef("Build-Index");
    }
    if (level > 1) DebugPrintf("Sorting %d entries from the zip TOC\n", (int)index.size());
    // Find's binary search needs this same SCompare order; changing one without the other makes it
    // miss names that exist.
    std::sort(index.begin(), index.end(), [](const Entry &a, const Entry &b) { return a.name.SCompare(b.name) < 0; });
}

void SearchableUnzipFile::Find(const StrPtr &name, Entry &out, Error *e) {
    BuildIndex(e);
    if (e->Test()) return;
    const int level = Tunables::Get(DT_DVCS);
    if (level > 2) DebugPrintf("Searching index for %s\n", name.Text());
    // With a, b and c indexed, a then b are found at 0 and 1 without a search; asking for a again
    // tries c at 2, then searches and gets 0. After a miss last can equal the index size, hence
    // the range test.
    int next = last + 1;
    if (next < 0 || next >= (int)index.size() || index[(size_t)next].name.SCompare(name)) {
        searches++;
        auto it = std::lower_bound(index.begin(), index.end(), name,
                                   [](const Entry &a, const StrPtr &n) { return a.name.SCompare(n) < 0; });
        next = (int)(it - index.begin());
        last = next;
        if (it == index.end() || it->name.SCompare(name)) {
            if (level > 0) {
                DebugPrintf("ZipFile doesn't actually contain %s\n", name.Text());
                if (it != index.end()) DebugPrintf("Binary search says %s is at position %d\n", name.Text(), next);
            }
            e->Set(MsgZip::NoArchiveEntry) << name;
            return;
        }
    }
    last = next;
    out = index[(size_t)next];
    if (level > 3) DebugPrintf("INdex says %s is %lld, %lld\n", name.Text(), (long long)out.pos, (long long)out.num);
}

void SearchableUnzipFile::OpenEntry(const StrPtr &name, Error *e) {
    Entry en;
    Find(name, en, e);
    if (e->Test()) return;
    if (entryOpen) CloseEntry();
    // The saved position leads straight to the directory record, without the scan that
    // unzLocateFile makes.
    unz64_file_pos at;
    at.pos_in_zip_directory = en.pos;
    at.num_of_file = en.num;
    int r = unzGoToFilePos64(uf, &at);
    if (r != UNZ_OK) {
        if (Tunables::Get(DT_DVCS) > 0) DebugPrintf("Searchable Unzip: failed to goto %s\n", name.Text());
        e->Set(MsgZip::OpenEntry) << r << name;
        return;
    }
    OpenCurrent(name, e);
    if (e->Test() && Tunables::Get(DT_DVCS) > 0) DebugPrintf("Searchable Unzip: failed to open %s\n", name.Text());
}
