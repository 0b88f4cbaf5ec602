/*
 * Whole forks of a file written and read through its open descriptor, for the volume suites.
 */
#ifndef KORVANE_TESTS_COMMON_FORKS_H
#define KORVANE_TESTS_COMMON_FORKS_H

#include "DiskImgDetail.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace testcommon {

using namespace DiskImgLib;

/* Writes one whole fork. */
inline DIError WriteFork(A2File* pFile, const std::vector<uint8_t>& data, bool rsrc = false)
{
    A2FileDescr* pOpen = nullptr;
    DIError dierr = pFile->Open(&pOpen, false, rsrc);
    if (dierr != kDIErrNone)
        return dierr;
    dierr = pOpen->Write(data.data(), data.size());
    DIError closeErr = pOpen->Close();
    return dierr != kDIErrNone ? dierr : closeErr;
}

/* Writes the data fork, then the resource fork when one is given. */
inline DIError WriteForks(A2File* pFile, const std::vector<uint8_t>& data, const std::vector<uint8_t>* pRsrc)
{
    DIError dierr = WriteFork(pFile, data);
    if (dierr == kDIErrNone && pRsrc != nullptr)
        dierr = WriteFork(pFile, *pRsrc, true);
    return dierr;
}

/* One whole fork through an open descriptor. */
inline std::vector<uint8_t> ReadFork(A2File* pFile, bool rsrc = false, DIError* pErr = nullptr)
{
    std::vector<uint8_t> data;
    A2FileDescr* pOpen = nullptr;
    DIError dierr = pFile->Open(&pOpen, true, rsrc);
    if (dierr == kDIErrNone) {
        dierr = pOpen->Seek(0, kSeekEnd);
        const di_off_t len = pOpen->Tell();
        if (dierr == kDIErrNone)
            dierr = pOpen->Seek(0, kSeekSet);
        data.resize((size_t) len);
        size_t actual = 0;
        if (dierr == kDIErrNone)
            dierr = pOpen->Read(data.data(), data.size(), &actual);
        if (dierr == kDIErrNone && actual != data.size())
            dierr = kDIErrReadFailed;
        pOpen->Close();
    }
    if (pErr != nullptr) {
        *pErr = dierr;
    } else {
        EXPECT_EQ(dierr, kDIErrNone) << pFile->GetPathName();
    }
    return data;
}

}  // namespace testcommon

#endif
