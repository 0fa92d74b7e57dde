/*
 * Makes binary file objects that the caller must own, and rewrites scratch files by unlinking them
 * first.
 */
#include "diff_helper.h"

#include <unistd.h>

FileSys *TextFile(const std::string &path) {
    FileSys *f = FileSys::Create(FST_BINARY).release();
    f->Set(StrRef(path.c_str()));
    return f;
}

std::string WriteNew(const ScratchDir &d, const std::string &name, const std::string &bytes) {
    unlink(d.Path(name).c_str());
    return d.Write(name, bytes);
}
