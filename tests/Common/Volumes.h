/*
 * Images opened the way the volume suites open them: on a caller's byte buffer or a host file, then
 * analysed; and the questions every suite asks of the volume it found.
 */
#ifndef KORVANE_TESTS_COMMON_VOLUMES_H
#define KORVANE_TESTS_COMMON_VOLUMES_H

#include "DiskImgDetail.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testcommon {

using namespace DiskImgLib;

/* Opens the image on the bytes, which must outlive it. */
inline DIError OpenBuffer(DiskImg* pImg, std::vector<uint8_t>& bytes, bool readOnly)
{
    return readOnly ? pImg->OpenImageFromBufferRO(bytes.data(), (long) bytes.size())
                    : pImg->OpenImageFromBufferRW(bytes.data(), (long) bytes.size());
}

/* Opens the image on the bytes and analyses it. */
inline DIError OpenAnalyzed(DiskImg* pImg, std::vector<uint8_t>& bytes, bool readOnly)
{
    DIError dierr = OpenBuffer(pImg, bytes, readOnly);
    return dierr != kDIErrNone ? dierr : pImg->AnalyzeImage();
}

/* Opens the host file as an image and analyses it. */
inline DIError OpenPathAnalyzed(DiskImg* pImg, const std::string& path, bool readOnly)
{
    DIError dierr = pImg->OpenImage(path.c_str(), '/', readOnly);
    return dierr != kDIErrNone ? dierr : pImg->AnalyzeImage();
}

/* An image and the volume found on it; the volume is closed before the image. */
class ImageVolume {
public:
    ImageVolume() = default;
    ~ImageVolume() { Close(); }
    ImageVolume(const ImageVolume&) = delete;
    ImageVolume& operator=(const ImageVolume&) = delete;

    void Close()
    {
        fFS.reset();
        fImg.reset();
    }

    DiskImg* Img() const { return fImg.get(); }

protected:
    /* Closes what is open, then opens a fresh image on the bytes (which must outlive it) and analyses it. */
    DIError OpenImageOn(std::vector<uint8_t>& bytes, bool readOnly)
    {
        Close();
        fImg = std::make_unique<DiskImg>();
        return OpenAnalyzed(fImg.get(), bytes, readOnly);
    }

    /* Closes what is open, then opens the host file as a fresh image and analyses it. */
    DIError OpenImageAt(const std::string& path, bool readOnly)
    {
        Close();
        fImg = std::make_unique<DiskImg>();
        return OpenPathAnalyzed(fImg.get(), path, readOnly);
    }

    std::unique_ptr<DiskImg> fImg;
    std::unique_ptr<DiskFS> fFS;
};

/* The path names of the volume's entries, in list order. */
inline std::vector<std::string> FileNames(const DiskFS* pFS)
{
    std::vector<std::string> names;
    for (A2File* p = pFS->GetNextFile(nullptr); p != nullptr; p = pFS->GetNextFile(p))
        names.push_back(p->GetPathName());
    return names;
}

/* The volume's free space, which it must count in 512-byte blocks. */
inline long FreeBlocks(const DiskFS* pFS)
{
    long total = 0, freeUnits = -1;
    int unit = 0;
    EXPECT_EQ(pFS->GetFreeSpaceCount(&total, &freeUnits, &unit), kDIErrNone);
    EXPECT_EQ(unit, 512);
    return freeUnits;
}

}  // namespace testcommon

#endif
