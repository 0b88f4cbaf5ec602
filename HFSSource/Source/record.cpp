// record.cpp: catalog and extents keys, their order, and building leaf records and thread records.
// A key is kept as stored: a length byte followed by that many bytes.

#include "internal.h"

#include <cstring>

namespace hfsi {

namespace {
// Extents key: length, fork type, file id, starting allocation block within the fork.
constexpr int kExtKeyFork = 1;
constexpr int kExtKeyFileID = 2;
constexpr int kExtKeyStart = 6;
}  // namespace

Key MakeCatKey(uint32_t parid, const uint8_t* name, unsigned nameLen) {
    Key k;
    if (nameLen > kMaxNameLen) nameLen = kMaxNameLen;
    k.b[0] = uint8_t(kCatKeyMinLen + nameLen);
    Put32(&k.b[kCatKeyParID], parid);
    k.b[kCatKeyName] = uint8_t(nameLen);
    if (nameLen) memcpy(&k.b[kCatKeyName + 1], name, nameLen);
    return k;
}

Key MakeExtKey(uint8_t fork, uint32_t fileId, uint16_t fabn) {
    Key k;
    k.b[0] = uint8_t(kExtMaxKeyLen);
    k.b[kExtKeyFork] = fork;
    Put32(&k.b[kExtKeyFileID], fileId);
    Put16(&k.b[kExtKeyStart], fabn);
    return k;
}

int CompareCatKeys(const uint8_t* a, const uint8_t* b) {
    const uint32_t pa = CatKeyParent(a), pb = CatKeyParent(b);
    if (pa != pb) return pa < pb ? -1 : 1;
    const uint8_t *na, *nb;
    const unsigned la = CatKeyName(a, &na), lb = CatKeyName(b, &nb);
    return CompareNames(na, la, nb, lb);
}

int CompareExtKeys(const uint8_t* a, const uint8_t* b) {
    if (a[kExtKeyFork] != b[kExtKeyFork]) return a[kExtKeyFork] < b[kExtKeyFork] ? -1 : 1;
    const uint32_t fa = Get32(a + kExtKeyFileID), fb = Get32(b + kExtKeyFileID);
    if (fa != fb) return fa < fb ? -1 : 1;
    const uint16_t sa = Get16(a + kExtKeyStart), sb = Get16(b + kExtKeyStart);
    if (sa != sb) return sa < sb ? -1 : 1;
    return 0;
}

// Key, a pad byte when needed so the data starts on an even offset, then the data.
Bytes MakeLeafRecord(const Key& key, const uint8_t* data, unsigned len) {
    const unsigned klen = key.size();
    const unsigned dataOff = (klen + 1) & ~1u;
    Bytes rec(dataOff + len, 0);
    memcpy(rec.data(), key.b.data(), klen);
    if (len) memcpy(rec.data() + dataOff, data, len);
    return rec;
}

void MakeThread(CatRec& rec, uint8_t type, uint32_t parid, const uint8_t* name, unsigned nameLen) {
    rec.d.fill(0);
    if (nameLen > kMaxNameLen) nameLen = kMaxNameLen;
    rec.d[0] = type;
    Put32(&rec.d[cat::kThdParID], parid);
    rec.d[cat::kThdCName] = uint8_t(nameLen);
    if (nameLen) memcpy(&rec.d[cat::kThdCName + 1], name, nameLen);
}

}  // namespace hfsi
