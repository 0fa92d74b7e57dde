#include "sys/zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    if (zf) Close(&e);
}

namespace {

// minizip's stdio transport over a descriptor already open: the zip file
// is created by open(2), exclusively and private, not by fopen.
voidpf ZCALLBACK OpenCreatedFd(voidpf opaque, const void *, int) {
    int *fd = static_cast<int *>(opaque);
    FILE *f = *fd >= 0 ? fdopen(*fd, "wb") : nullptr;
    if (f) *fd = -1;
    return f;
}

}   // namespace

void ZipWriter::Open(const StrPtr &p, Error *e) {
    struct stat sb;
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
        if (errno == EEXIST) e->Set(MsgZip::OutputExists) << p;
        else e->Sys("open", path.Text(), errno);
        return;
    }
    zlib_filefunc64_def io;
    fill_fopen64_filefunc(&io);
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
    if (!uf) e->Set(MsgZip::NotZip) << path;
}

void UnzipFile::Close() {
    if (!uf) return;
    if (entryOpen && !entryDone) unzCloseCurrentFile(uf);
    entryOpen = entryDone = false;
    unzClose(uf);
    uf = nullptr;
}

bool UnzipFile::HasEntry(const StrPtr &name) {
    if (!uf) return false;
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
    unz_file_info64 info;
    r = unzGetCurrentFileInfo64(uf, &info, nullptr, 0, nullptr, 0, nullptr, 0);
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
        if (entryGot > entrySize) {
            // More than the entry declares: damaged, whatever comes next.
            entryDone = true;
            unzCloseCurrentFile(uf);
            e->Set(MsgZip::Damaged) << entryName << path << StrNum((int64_t)entryGot) << StrNum((int64_t)entrySize);
            return UNZ_CRCERROR;
        }
    }
    if (r == 0 && n > 0) {
        entryDone = true;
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
