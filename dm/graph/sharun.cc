/*
 * Sorts and sums more entries than are kept in memory by writing sorted runs to disk and merging
 * them. Added entries collect in a run that is flushed to a file when full; the last flush and the
 * merge passes happen when the caller asks for the result. Merging sends its sums through the same
 * run buffer, and whether an output file is already open tells a flush if it is writing a new run
 * or continuing a merged file. Readers delete their files when destroyed, so the number of files
 * in the directory shows how much merging is left.
 */
#include "dm/graph/sharun.h"

#include <algorithm>
#include <cstring>

#include "support/strarray.h"
#include "sys/filesys.h"

namespace {

// Shifting an unsigned copy makes the bytes independent of the host's byte order and works for
// negative values: 258 is stored as 0, 0, 1, 2 and -1 as four 255 bytes.
void Encode(const ShaRunEntry &en, char *out) {
    memcpy(out, en.id.bytes, GraphSha::Size);
    const uint32_t v = (uint32_t)en.value;
    out[20] = (char)(v >> 24);
    out[21] = (char)(v >> 16);
    out[22] = (char)(v >> 8);
    out[23] = (char)v;
}

void Decode(const char *in, ShaRunEntry &en) {
    memcpy(en.id.bytes, in, GraphSha::Size);
    // Read as unsigned, since a plain char of 128 or more could sign-extend and spoil the higher
    // bytes.
    const unsigned char *b = (const unsigned char *)in + 20;
    en.value = (int32_t)((uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | (uint32_t)b[3]);
}

}   // namespace

const char *ShaRunEntry::KindName() const {
    // The value is a type code here, not a count; negative values and those above 3 also fall to
    // "blob".
    switch (value) {
    case 0: return "commit";
    case 1: return "tree";
    case 2: return "tag";
    case 3: return "NULL";
    default: return "blob";
    }
}

// ---- reader -------------------------------------------------------------------

ShaRunReader::ShaRunReader(const StrPtr &dir, int pass, int number, Error *e) {
    StrBuf name;
    ShaRunSorter::FileName(dir, pass, number, name);
    file = FileSys::Create(FST_BINARY);
    file->Set(name);
    file->Open(FOM_READ, e);
    open = !e->Test();
}

ShaRunReader::~ShaRunReader() {
    if (!file) return;
    Error ignored;
    if (open) file->Close(&ignored);
    // A file read is a file done with.
    file->Unlink(&ignored);
}

// Refills up to 1000 entries (24000 bytes) and invalidates pointers that Peek or Next gave out
// earlier. After an error the buffer stays empty, so Peek returns null.
void ShaRunReader::Fill(Error *e) {
    buffer.clear();
    next = 0;
    if (eof || !open) return;
    std::vector<char> bytes(BufferEntries * ShaRunSorter::EntrySize);
    int have = 0;
    // Whole entries only: a short read ends in the middle of one.
    while (have < (int)bytes.size()) {
        const int n = file->Read(bytes.data() + have, (int)bytes.size() - have, e);
        if (e->Test()) return;
        if (n <= 0) break;
        have += n;
    }
    if (!have) {
        eof = true;
        return;
    }
    for (int at = 0; at + ShaRunSorter::EntrySize <= have; at += ShaRunSorter::EntrySize) {
        ShaRunEntry en;
        Decode(bytes.data() + at, en);
        buffer.push_back(en);
    }
    // A block that is not full means the file has ended, which saves another read; a file of
    // exactly 1000 entries is found to be at its end by the next Fill.
    if (have < (int)bytes.size()) eof = true;
}

const ShaRunEntry *ShaRunReader::Peek(Error *e) {
    if (next >= buffer.size()) Fill(e);
    if (e->Test() || next >= buffer.size()) return nullptr;
    return &buffer[next];
}

const ShaRunEntry *ShaRunReader::Next(Error *e) {
    const ShaRunEntry *en = Peek(e);
    if (en) ++next;
    return en;
}

// ---- sorter -------------------------------------------------------------------

void ShaRunSorter::FileName(const StrPtr &dir, int pass, int number, StrBuf &out) {
    out.Set(dir);
    out << "/run-" << pass << "-" << number << ".dat";
}

ShaRunSorter::ShaRunSorter(const StrPtr &d, Error *e) : dir(d), buffer(WriteBufferSize) {
    run.reserve(RunEntries);
    std::unique_ptr<FileSys> f = FileSys::Create(FST_BINARY);
    f->Set(dir);
    // Leftovers must go before the first run is written, because CountFiles counts whatever the
    // directory holds.
    if (f->Stat() & FSF_EXISTS) f->PurgeDir(dir, e);
    if (e->Test()) return;
    StrBuf probe(dir);
    probe << "/x";
    f->MkDir(probe, e);
}

// The reader from Finish uses a file in this directory, so finish with it before the sorter is
// destroyed.
ShaRunSorter::~ShaRunSorter() {
    Error ignored;
    if (output) output->Close(&ignored);
    output.reset();
    std::unique_ptr<FileSys> f = FileSys::Create(FST_BINARY);
    f->Set(dir);
    if (f->Stat() & FSF_EXISTS) f->PurgeDir(dir, &ignored);
}

void ShaRunSorter::Add(const GraphSha &id, int32_t value, Error *e) {
    ShaRunEntry en;
    en.id = id;
    en.value = value;
    Push(en, e);
}

void ShaRunSorter::Push(const ShaRunEntry &entry, Error *e) {
    // The flush waits for the entry after the 10000th, so a full run is never left empty for
    // Finish to flush.
    if ((int)run.size() >= RunEntries) FlushRun(e);
    if (e->Test()) return;
    ++tempRecs;
    run.push_back(entry);
}

void ShaRunSorter::FlushRun(Error *e) {
    // With no output open this is a new run, to be sorted and closed here. During a merge the file
    // is already open and the entries arrive in id order, so they are appended and MergePass
    // closes the file.
    const bool opened = !output;
    if (opened) {
        std::stable_sort(run.begin(), run.end(), ShaRunEntry::ById);
        OpenOutput(e);
    }
    for (size_t i = 0; i < run.size() && !e->Test(); ++i) WriteEntry(run[i], e);
    if (opened && !e->Test()) CloseOutput(e);
    run.clear();
}

void ShaRunSorter::OpenOutput(Error *e) {
    StrBuf name;
    FileName(dir, pass, ++fileNumber, name);
    output = FileSys::Create(FST_BINARY);
    output->Set(name);
    output->MkDir(name, e);
    if (!e->Test()) output->Open(FOM_WRITE, e);
    if (e->Test()) output.reset();
    used = 0;
}

void ShaRunSorter::WriteEntry(const ShaRunEntry &entry, Error *e) {
    if (!output) return;
    // 65536 bytes hold 2730 whole entries (65520 bytes); the 16 left over are too few, so the next
    // entry writes the buffer out first.
    if (WriteBufferSize - used < EntrySize) {
        output->Write(buffer.data(), used, e);
        used = 0;
        if (e->Test()) return;
    }
    Encode(entry, buffer.data() + used);
    used += EntrySize;
}

void ShaRunSorter::CloseOutput(Error *e) {
    if (!output) return;
    if (used) output->Write(buffer.data(), used, e);
    used = 0;
    output->Close(e);
    output.reset();
}

int ShaRunSorter::CountFiles(Error *e) {
    std::unique_ptr<FileSys> f = FileSys::Create(FST_BINARY);
    f->Set(dir);
    std::unique_ptr<StrArray> names = f->ScanDir(e);
    return names ? names->Count() : 0;
}

void ShaRunSorter::MergePass(Error *e) {
    // Counted before the first output is opened, since the outputs go into the same directory.
    const int inputs = CountFiles(e);
    if (e->Test()) return;
    ++pass;
    mergeCount = 0;
    fileNumber = 0;
    for (int taken = 0; taken < inputs && !e->Test();) {
        // With 40 inputs the groups are 32 and 8, giving two files and so one more pass.
        const int group = std::min(FanIn, inputs - taken);
        std::vector<std::unique_ptr<ShaRunReader>> readers;
        for (int i = 1; i <= group && !e->Test(); ++i)
            readers.push_back(std::make_unique<ShaRunReader>(dir, pass - 1, taken + i, e));
        taken += group;
        if (e->Test()) return;
        OpenOutput(e);
        while (!e->Test()) {
            // The smallest current id; the earliest reader wins a tie.
            const ShaRunEntry *least = nullptr;
            for (auto &r : readers) {
                const ShaRunEntry *en = r->Peek(e);
                if (en && (!least || ShaRunEntry::ById(*en, *least))) least = en;
            }
            if (!least || e->Test()) break;
            ShaRunEntry sum;
            // Copied first, because least points into a reader's buffer that a refill in the loop
            // below may overwrite.
            sum.id = least->id;
            for (auto &r : readers)
                for (const ShaRunEntry *en = r->Peek(e); en && en->id == sum.id; en = r->Peek(e)) {
                    sum.value += en->value;
                    r->Next(e);
                }
            Push(sum, e);
            ++mergeCount;
        }
        // Destroying the readers deletes this group's input files, so that CountFiles later sees
        // only the outputs.
        readers.clear();
        if (e->Test()) return;
        FlushRun(e);
        if (!e->Test()) CloseOutput(e);
    }
}

std::unique_ptr<ShaRunReader> ShaRunSorter::Finish(Error *e) {
    // Without any entries this still creates an empty run file, so there is a file for the reader
    // to open.
    FlushRun(e);
    while (!e->Test() && CountFiles(e) > 1) MergePass(e);
    if (e->Test()) return nullptr;
    auto reader = std::make_unique<ShaRunReader>(dir, pass, 1, e);
    if (e->Test()) return nullptr;
    return reader;
}
