#include "FileSystemIdentity.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <sstream>

#include <blkid/blkid.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/types.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

// <linux/fs.h> of Linux 6.10; older headers lack it. A kernel that does not
// know it answers ENOTTY, as one whose file system has no UUID to give.
struct KernelUuid {
    __u8 length;
    __u8 bytes[16];
};
const unsigned long GET_FILE_SYSTEM_UUID = _IOR(0x15, 0, KernelUuid);

// <linux/magic.h> lacks some of these in older headers.
const long MSDOS_MAGIC = 0x4d44;
const long EXFAT_MAGIC = 0x2011BAB0;
const long FUSE_MAGIC = 0x65735546;

const char* const BY_UUID = "/dev/disk/by-uuid/";

std::string hexOf(const __u8* aBytes, size_t aLength) {
    static const char DIGITS[] = "0123456789abcdef";
    std::string text;
    bool zero = true;
    for (size_t i = 0; i < aLength; ++i) {
        text += DIGITS[aBytes[i] >> 4];
        text += DIGITS[aBytes[i] & 0xf];
        zero = zero && aBytes[i] == 0;
    }
    return zero ? std::string() : text;
}

// A UUID or serial as libblkid or a by-uuid link names it: its hexadecimal
// digits in lower case, so that the kernel's answer and libblkid's agree.
// Anything but hexadecimal digits and dashes is no identity of ours.
std::string normalised(const std::string& aText) {
    std::string text;
    for (const char c : aText) {
        if (c == '-')
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return std::string();
        text += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (std::all_of(text.begin(), text.end(), [](char c) { return c == '0'; }))
        return std::string();
    return text;
}

std::string kernelVolume(int aFd) {
    KernelUuid uuid{};
    if (::ioctl(aFd, GET_FILE_SYSTEM_UUID, &uuid) != 0 || uuid.length == 0 ||
        uuid.length > sizeof(uuid.bytes))
        return std::string();
    return hexOf(uuid.bytes, uuid.length);
}

// The mount table escapes blanks, tabs, newlines and backslashes as \ooo.
std::string unescaped(const std::string& aField) {
    std::string text;
    for (size_t i = 0; i < aField.size(); ++i) {
        if (aField[i] == '\\' && i + 3 < aField.size()) {
            const std::string octal = aField.substr(i + 1, 3);
            if (std::all_of(octal.begin(), octal.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                text += static_cast<char>(std::stoi(octal, nullptr, 8));
                i += 3;
                continue;
            }
        }
        text += aField[i];
    }
    return text;
}

struct Mount {
    std::string type;
    std::string source;
};

// The mount table line of the mount aFd lies on: the one of its device
// number, else (btrfs gives each subvolume a device number of its own,
// which the table does not show) of its mount's id (statx, Linux 5.8 on).
// Its type and source follow the " - " that ends the optional fields.
bool mountOf(int aFd, uint64_t aDevice, Mount& aMount) {
    const std::string device =
        std::to_string(major(aDevice)) + ":" + std::to_string(minor(aDevice));
    struct statx status {};
    const bool mountKnown =
        ::statx(aFd, "", AT_EMPTY_PATH, STATX_MNT_ID, &status) == 0 && (status.stx_mask & STATX_MNT_ID);
    const std::string mountId = mountKnown ? std::to_string(status.stx_mnt_id) : std::string();
    Mount byId;
    bool idFound = false;
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, numbers;
        if (!(fields >> id >> parent >> numbers) || (numbers != device && id != mountId))
            continue;
        std::string field;
        while (fields >> field && field != "-") {
        }
        Mount mount;
        if (field != "-" || !(fields >> mount.type >> field))
            continue;
        mount.source = unescaped(field);
        if (numbers == device) {
            aMount = mount;
            return true;
        }
        byId = mount;
        idFound = true;
    }
    if (idFound)
        aMount = byId;
    return idFound;
}

struct Probed {
    std::string volume;
    std::string type;
};

// The superblock's own words, read from the block device now. Only the
// type the mount table names is looked for (fuseblk: those a FUSE driver
// mounts from a block device), so that the other types' signatures are not
// read: a disk of a few dozen MB costs tens of milliseconds to probe whole.
Probed probe(const std::string& aDevice, const std::string& aType) {
    Probed probed;
    std::unique_ptr<blkid_struct_probe, void (*)(blkid_probe)> pr(
        blkid_new_probe_from_filename(aDevice.c_str()), blkid_free_probe);
    if (!pr)
        return probed;
    blkid_probe_enable_superblocks(pr.get(), 1);
    blkid_probe_set_superblocks_flags(pr.get(), BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE);
    const std::string kernelType = aType == "ntfs3" ? "ntfs" : aType == "msdos" ? "vfat" : aType;
    char* fuseTypes[] = {const_cast<char*>("ntfs"), const_cast<char*>("exfat"),
                         const_cast<char*>("vfat"), nullptr};
    char* oneType[] = {const_cast<char*>(kernelType.c_str()), nullptr};
    blkid_probe_filter_superblocks_type(pr.get(), BLKID_FLTR_ONLYIN,
                                        aType == "fuseblk" ? fuseTypes : oneType);
    if (blkid_do_safeprobe(pr.get()) != 0)
        return probed;
    const char* value = nullptr;
    if (blkid_probe_lookup_value(pr.get(), "UUID", &value, nullptr) == 0 && value)
        probed.volume = normalised(value);
    if (blkid_probe_lookup_value(pr.get(), "TYPE", &value, nullptr) == 0 && value)
        probed.type = value;
    return probed;
}

// The udev link that names aDevice, where udev keeps them.
std::string linkedVolume(const std::string& aDevice) {
    struct stat device;
    if (::stat(aDevice.c_str(), &device) != 0 || !S_ISBLK(device.st_mode))
        return std::string();
    std::unique_ptr<DIR, int (*)(DIR*)> links(::opendir(BY_UUID), ::closedir);
    if (!links)
        return std::string();
    while (const dirent* entry = ::readdir(links.get())) {
        struct stat linked;
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || ::stat((BY_UUID + name).c_str(), &linked) != 0)
            continue;
        if (S_ISBLK(linked.st_mode) && linked.st_rdev == device.st_rdev)
            return normalised(name);
    }
    return std::string();
}

bool inodesLastOn(long aMagic, const std::string& aProbedType) {
    if (aMagic == MSDOS_MAGIC || aMagic == EXFAT_MAGIC)
        return false;
    // Only ntfs-3g among the FUSE file systems is known to hand out the
    // disk's own record numbers.
    if (aMagic == FUSE_MAGIC)
        return aProbedType == "ntfs";
    return true;
}

} // namespace

FileSystemIdentity::Found FileSystemIdentity::of(int aFd, uint64_t aDevice) {
    Found found;
    struct statfs fs;
    const long magic = ::fstatfs(aFd, &fs) == 0 ? static_cast<long>(fs.f_type) : 0;
    found.volume = kernelVolume(aFd);
    std::string probedType;
    Mount mount;
    if (found.volume.empty() && mountOf(aFd, aDevice, mount) && mount.source.rfind("/dev/", 0) == 0) {
        const Probed probed = probe(mount.source, mount.type);
        found.volume = probed.volume.empty() ? linkedVolume(mount.source) : probed.volume;
        probedType = probed.type;
    }
    found.inodesLast = inodesLastOn(magic, probedType);
    return found;
}

FileSystemIdentity::Found FileSystemIdentity::ofFolder(const std::string& aFolder,
                                                        uint64_t aDevice) {
    const int fd = ::open(aFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        Found none;
        none.inodesLast = false;
        return none;
    }
    const Found found = of(fd, aDevice);
    ::close(fd);
    return found;
}
