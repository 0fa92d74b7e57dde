#include "support/digest.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

#include "support/strops.h"

DigestBase::DigestBase(const evp_md_st *m) : md(m) { Init(); }

DigestBase::~DigestBase() { EVP_MD_CTX_free(ctx); }

void DigestBase::Init() {
    if (!ctx) ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex(ctx, md, nullptr) != 1) abort();
}

void DigestBase::Update(const void *bytes, int n) {
    if (n <= 0) return;
    if (!ctx) Init();
    if (EVP_DigestUpdate(ctx, bytes, (size_t)n) != 1) abort();
}

void DigestBase::FinalBytes(unsigned char *out) {
    if (!ctx) Init();
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx, out, &len) != 1) abort();
    Init();
}

MD5::MD5() : DigestBase(EVP_md5()) {}

void MD5::Final(StrBuf &out) {
    unsigned char d[Size];
    FinalBytes(d);
    StrOps::OtoX(d, Size, out);
}

namespace {

// One pass: walks read an id from every commit and parent line.
bool FromHexN(const StrPtr &hex, unsigned char *out, int n) {
    if (hex.Length() != 2 * n || n > 64) return false;
    const auto digit = [](unsigned char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        c |= 0x20;   // either case
        return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    const unsigned char *p = (const unsigned char *)hex.Text();
    unsigned char bytes[64];
    int bad = 0;
    for (int i = 0; i < n; ++i) {
        const int hi = digit(p[2 * i]), lo = digit(p[2 * i + 1]);
        bad |= hi | lo;
        bytes[i] = (unsigned char)(hi << 4 | lo);
    }
    if (bad < 0) return false;
    memcpy(out, bytes, (size_t)n);
    return true;
}

}   // namespace

Sha1::Sha1() : DigestBase(EVP_sha1()) {}

void Sha1::FmtHex(const unsigned char digest[Size], StrBuf &out) { StrOps::OtoXLower(digest, Size, out); }

bool Sha1::FromHex(const StrPtr &hex, unsigned char out[Size]) { return FromHexN(hex, out, Size); }

bool Sha1::IsSet(const unsigned char digest[Size]) {
    for (int i = 0; i < Size; ++i)
        if (digest[i]) return true;
    return false;
}

Sha256::Sha256() : DigestBase(EVP_sha256()) {}

void Sha256::FmtHex(const unsigned char digest[Size], StrBuf &out) { StrOps::OtoXLower(digest, Size, out); }

bool Sha256::FromHex(const StrPtr &hex, unsigned char out[Size]) { return FromHexN(hex, out, Size); }
