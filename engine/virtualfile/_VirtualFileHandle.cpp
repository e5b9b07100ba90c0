/*
 * Builds a handle on aFileInfo whose read position starts at zero.
 */
#include "virtualfile/_VirtualFileHandle.h"

_VirtualFileHandle::_VirtualFileHandle(VirtualFileInfo* aFileInfo)
    : _fileInfo(aFileInfo), _offset(0) {}

_VirtualFileHandle::~_VirtualFileHandle() = default;
