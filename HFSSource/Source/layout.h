/*
 * layout.h: facts of the HFS on-disk format that the library and the volume check both read:
 * catalog node ids, fork types, B*-tree node kinds, and the layout of catalog keys and records.
 * Constants only; the library's structures stay in internal.h.
 */
#ifndef KORVANE_HFS_LAYOUT_H
#define KORVANE_HFS_LAYOUT_H

#include <cstdint>

namespace hfsi {

constexpr unsigned kMaxDepth = 16;  // B*-tree levels

// Catalog node ids with a fixed meaning.
constexpr uint32_t kRootParentId = 1;
constexpr uint32_t kRootDirId = 2;
constexpr uint32_t kExtentsFileId = 3;
constexpr uint32_t kCatalogFileId = 4;
constexpr uint32_t kFirstUserId = 16;

// Fork types as they appear in extents keys.
constexpr uint8_t kDataFork = 0x00;
constexpr uint8_t kRsrcFork = 0xFF;

// B*-tree node descriptor and header record layout.
constexpr int8_t kNodeIndex = 0;
constexpr int8_t kNodeHeader = 1;
constexpr int8_t kNodeMap = 2;
constexpr int8_t kNodeLeaf = -1;
constexpr unsigned kNodeDescSize = 14;

// Catalog data record types and lengths.
constexpr uint8_t kCatDir = 1;
constexpr uint8_t kCatFile = 2;
constexpr uint8_t kCatDirThread = 3;
constexpr uint8_t kCatFileThread = 4;
constexpr unsigned kCatDirLen = 70;
constexpr unsigned kCatFileLen = 102;
constexpr unsigned kCatThreadLen = 46;

// Field offsets inside catalog data records.
namespace cat {
// directory record
constexpr int kDirFlags = 2, kDirVal = 4, kDirID = 6, kDirCrDat = 10, kDirMdDat = 14, kDirBkDat = 18;
constexpr int kDirRect = 22, kDirFrFlags = 30, kDirLocation = 32;
// file record
constexpr int kFilFlags = 2, kFilUsrWds = 4, kFilFlNum = 20, kFilStBlk = 24, kFilLgLen = 26;
constexpr int kFilPyLen = 30, kFilRStBlk = 34, kFilRLgLen = 36, kFilRPyLen = 40, kFilCrDat = 44;
constexpr int kFilMdDat = 48, kFilBkDat = 52, kFilClpSize = 72, kFilExtRec = 74, kFilRExtRec = 86;
constexpr int kFdType = kFilUsrWds, kFdCreator = kFilUsrWds + 4, kFdFlags = kFilUsrWds + 8;
constexpr int kFdLocation = kFilUsrWds + 10;
constexpr uint8_t kFilLocked = 0x01, kFilThreadExists = 0x02;
// thread record
constexpr int kThdParID = 10, kThdCName = 14;
}  // namespace cat

// Catalog key: length, reserved byte, parent id, name as a length-prefixed string.
constexpr int kCatKeyParID = 2;
constexpr int kCatKeyName = 6;
constexpr unsigned kCatKeyMinLen = 6;

}  // namespace hfsi

#endif
