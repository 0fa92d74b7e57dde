#include "diff_helper.h"

FileSys *TextFile(const std::string &path) {
    FileSys *f = FileSys::Create(FST_BINARY);
    f->Set(StrRef(path.c_str()));
    return f;
}
