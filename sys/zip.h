// Zip archives over minizip: ZipWriter writes entries one after another,
// UnzipFile reads entries by name, UnzipStream is an ObjStream over the
// open entry.
//
// Format: PKWARE zip as minizip writes it; every entry deflated (method 8)
// at zlib's default level with zip64 extra fields, an all-zero file-info
// block (no times, no attributes), no extra fields and no comments.
#pragma once

#include <cstdint>
#include <vector>

#include "support/error.h"
#include "support/strbuf.h"
#include "sys/zlstream.h"

class ZipWriter {
public:
    ZipWriter() = default;
    ~ZipWriter();
    ZipWriter(const ZipWriter &) = delete;
    ZipWriter &operator=(const ZipWriter &) = delete;

    // Creates the zip; an existing path is refused.
    void Open(const StrPtr &path, Error *e);
    void OpenEntry(const StrPtr &name, Error *e);
    void Write(const char *p, int n, Error *e);
    void CloseEntry(Error *e);
    // Writes the central directory (no global comment).
    void Close(Error *e);
    bool IsOpen() const { return zf != nullptr; }

private:
    StrBuf path;
    void *zf = nullptr;
    bool entryOpen = false;
};

class UnzipFile {
public:
    UnzipFile() = default;
    // Opens the zip at once; failures in the Error.
    UnzipFile(const StrPtr &file, Error *e) { Open(file, e); }
    virtual ~UnzipFile();
    UnzipFile(const UnzipFile &) = delete;
    UnzipFile &operator=(const UnzipFile &) = delete;

    void Open(const StrPtr &path, Error *e);
    void Close();
    // True when the zip holds an entry of that name; other lookup
    // failures are logged and give false.
    bool HasEntry(const StrPtr &name);
    // Makes the entry current (linear lookup by name).
    virtual void OpenEntry(const StrPtr &name, Error *e);
    // Up to n bytes of the open entry; 0 at its end; a negative code on
    // failure with the Error set (also at the end of an entry whose data
    // does not match its checksum).
    int Read(char *buf, int n, Error *e);
    void CloseEntry();
    bool IsOpen() const { return uf != nullptr || emptyZip; }

protected:
    // Opens the entry the zip is positioned on (name: for messages).
    void OpenCurrent(const StrPtr &name, Error *e);
    static bool IsEmptyZip(const StrPtr &file);

    StrBuf path;
    void *uf = nullptr;      // minizip's unzFile
    bool emptyZip = false;   // opened: a zip of no entries (no library handle)
    bool entryOpen = false;
    bool entryDone = false;   // read to its end and its checksum checked
    // The open entry's name, declared size and checksum, and what its
    // data gave so far: the library checks neither when the data ends
    // before the size.
    StrBuf entryName;
    uint64_t entrySize = 0, entryGot = 0;
    unsigned long entryCrc = 0, gotCrc = 0;
};

// A zip reader that finds entries through a sorted index of the central
// directory, read once on first use: the next index entry when entries are
// opened in name order, else a binary search, each under the server's case
// mode; then a direct seek to the entry.
class SearchableUnzipFile : public UnzipFile {
public:
    SearchableUnzipFile() = default;
    SearchableUnzipFile(const StrPtr &file, Error *e) : UnzipFile(file, e) {}
    ~SearchableUnzipFile() override;

    struct Entry {
        StrBuf name;
        uint64_t pos = 0;   // minizip's saved position in the directory
        uint64_t num = 0;
    };

    // Builds the index once; later calls do nothing.
    void BuildIndex(Error *e);
    // The index entry of the name, or "Input zip file does not contain an
    // archive entry for %archiveEntry%.".
    void Find(const StrPtr &name, Entry &out, Error *e);
    void OpenEntry(const StrPtr &name, Error *e) override;

    // The index, and how many lookups took the binary search.
    const std::vector<Entry> &Index() const { return index; }
    int Searches() const { return searches; }

private:
    std::vector<Entry> index;
    bool built = false;
    int last = -1;
    int searches = 0;
};

// The open entry of an UnzipFile as a byte stream.
class UnzipStream : public ObjStream {
public:
    explicit UnzipStream(UnzipFile *z) : zip(z) {}
    int GetChar(Error *e) override;

private:
    UnzipFile *zip;
    char buf[65536];
    int pos = 0, len = 0;
};

struct MsgZip {
    // clang-format off
    static constexpr ErrorId OutputExists = {ErrorOf(MsgGroup::Sys, 40, E_FAILED, EV_USAGE, 1), "Output zip file %file% already exists."};
    static constexpr ErrorId InputMissing = {ErrorOf(MsgGroup::Sys, 41, E_FAILED, EV_USAGE, 1), "Input zip file %file% is missing."};
    static constexpr ErrorId NewEntry = {ErrorOf(MsgGroup::Sys, 42, E_FAILED, EV_FAULT, 2), "Error %errorcode% creating new entry %entry% in zip"};
    static constexpr ErrorId WriteEntry = {ErrorOf(MsgGroup::Sys, 43, E_FAILED, EV_FAULT, 2), "Error %errorcode% writing buffer of length %len% in zip"};
    static constexpr ErrorId CloseEntry = {ErrorOf(MsgGroup::Sys, 44, E_FAILED, EV_FAULT, 1), "Error %errorcode% closing entry in zip"};
    static constexpr ErrorId OpenEntry = {ErrorOf(MsgGroup::Sys, 45, E_FAILED, EV_FAULT, 2), "Error %errorcode% opening entry %entry% in zip."};
    static constexpr ErrorId ReadEntry = {ErrorOf(MsgGroup::Sys, 46, E_FAILED, EV_FAULT, 2), "Error %errorcode% reading buffer of length %len% from zip."};
    static constexpr ErrorId NotZip = {ErrorOf(MsgGroup::Sys, 47, E_FAILED, EV_FAULT, 1), "Input zip file %file% is not a readable zip file."};
    static constexpr ErrorId NoEntry = {ErrorOf(MsgGroup::Sys, 48, E_FAILED, EV_FAULT, 0), "No zip entry is open."};
    static constexpr ErrorId CloseZip = {ErrorOf(MsgGroup::Sys, 49, E_FAILED, EV_FAULT, 2), "Error %errorcode% closing zip file %file%"};
    static constexpr ErrorId LocateEntry = {ErrorOf(MsgGroup::Sys, 50, E_FAILED, EV_FAULT, 2), "Error %errorcode% locating entry %entry% in zip."};
    static constexpr ErrorId NoArchiveEntry = {ErrorOf(MsgGroup::Sys, 52, E_FAILED, EV_FAULT, 1), "Input zip file does not contain an archive entry for %archiveEntry%."};
    static constexpr ErrorId Damaged = {ErrorOf(MsgGroup::Sys, 51, E_FAILED, EV_FAULT, 4), "Zip entry %entry% in %file% is damaged: %got% bytes read of %size%, or their checksum differs."};
    // clang-format on
};
