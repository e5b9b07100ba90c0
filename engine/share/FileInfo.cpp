/*
 * Stores a shared root's path and total size, with default copying.
 */
#include "FileInfo.h"

FileInfo::FileInfo(const Path& aPath, uint64_t aSize) : sharedPath(aPath), totalSize(aSize) {}

FileInfo::~FileInfo() = default;
