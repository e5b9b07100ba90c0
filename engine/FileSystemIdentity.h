#pragma once

#include <cstdint>
#include <string>

// The identity a file system keeps across its mounts, so that a disk
// unmounted and mounted again (re-plugged, re-enumerated after a suspend,
// through another loop device) is known for the same disk, and another disk
// that gets the same device number for another one. Device numbers are
// handed out anew at each mount (FUSE, another loop or USB device) and
// reused; the identity is written on the disk itself.
//
// Read, in this order: the kernel's own (FS_IOC_GETFSUUID, Linux 6.10 on:
// ext4 and XFS among others, and tmpfs, whose is drawn anew at each mount);
// else the superblock of the block device the mount table
// (/proc/self/mountinfo) names for the file's mount, through libblkid
// (btrfs's UUID, an NTFS volume serial under ntfs-3g, a FAT or exFAT
// serial, the UUID of any file system the kernel does not tell); else the udev link in /dev/disk/by-uuid that names
// that device (where the block device cannot be read, as by a user who is
// not in the "disk" group). An all-zero UUID is none. A file system that
// has none (NFS, most FUSE file systems, one whose device cannot be read)
// is told apart by its device number alone.
//
// Static, no state: every call reads the disk's own answer anew (a cache
// keyed by device number would keep the identity of a disk that left for
// the next one at the same number). The calls touch the disk, so they run
// on the job threads.
class FileSystemIdentity {
public:
    struct Found {
        // Lower-case hexadecimal digits (a UUID or serial without its
        // dashes); empty when the file system has none.
        std::string volume;
        // Whether the file system keeps a file's inode number across its
        // mounts: FAT and exFAT make them up at each mount (and when an
        // inode leaves the cache), and a FUSE file system other than
        // ntfs-3g may too.
        bool inodesLast = true;
    };

    // Of the file system aFd lies on; aDevice is its st_dev.
    static Found of(int aFd, uint64_t aDevice);
    // Of the file system the folder aFolder is on (a final link followed);
    // aDevice is its st_dev. Nothing known when it cannot be opened.
    static Found ofFolder(const std::string& aFolder, uint64_t aDevice);
};
