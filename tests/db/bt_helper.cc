#include "tests/db/bt_helper.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

TempDir::TempDir() {
    char tmpl[] = "/tmp/q9db.XXXXXX";
    char *d = mkdtemp(tmpl);
    if (d) dir = d;
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}
