// Fuzz target: the RCS metadata dump over any archive that parses (damaged
// revision trees, symbols and branches), written to /dev/null.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "lbr/rcsdump.h"
#include "support/errorlog.h"
#include "sys/filesys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The dump reports each failure to the process log: keep it quiet
    // (sanitizer reports still reach standard error).
    static const bool quiet = (ErrorLog::Process().SetLog("/dev/null"), true);
    (void)quiet;
    RcsSource src;
    src.SetMemory((const char *)data, (int64_t)size);
    RcsArchive a;
    Error e;
    a.Parse(&src, nullptr, &e);
    if (e.Test()) return 0;
    std::unique_ptr<FileSys> out(FileSys::Create(FST_BINARY));
    out->Set(StrRef("/dev/null"));
    out->Open(FOM_WRITE, &e);
    if (e.Test()) return 0;
    RcsMetaDump dump(out.get(), &e, &a, StrRef("//depot/sub/Attic/f"));
    dump.Dump();
    return 0;
}
