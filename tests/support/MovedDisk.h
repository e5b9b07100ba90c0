#pragma once

#include <string>

// Plays, for the files under one folder, a disk of their own that leaves
// and comes back: mounted again under another device number (as XFS and
// ntfs-3g disks are, re-plugged or through another loop device), with its
// inode numbers made up anew (as FAT and exFAT make them at each mount),
// or another disk at the same device number. The test program's own
// definitions of stat, lstat, fstat, statfs, fstatfs, statx and ioctl stand in
// for the C library's (the engine is linked in statically): for a path
// under the folder, or a descriptor open on one, the device number is
// 240:<mount>, the statfs identity (f_fsid) that device number (as XFS
// gives it), the inode numbers shifted by the mount's offset, and the
// kernel's file system UUID (FS_IOC_GETFSUUID) the disk's identity, or
// none, and its mount none that the mount table shows (statx refuses).
// Everything else goes to the C library unchanged.
//
// Arm and remount while the engine's jobs are back; the calls themselves
// may come from any thread.
namespace moved_disk {

// aFolder: without a final "/". aVolume: 32 hexadecimal digits, or empty
// for a disk without a lasting identity.
void arm(const std::string& aFolder, const std::string& aVolume);
// The disk mounted again: under another device number, its inode numbers
// made up anew, and with the identity aVolume (another disk has another).
void remount(bool aNewDevice, bool aNewInodes, const std::string& aVolume);
void disarm();

} // namespace moved_disk
