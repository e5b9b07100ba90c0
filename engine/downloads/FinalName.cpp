#include "downloads/FinalName.h"

#include <cerrno>
#include <cstdio>

#include <sys/stat.h>

#include "File.h"
#include "Path.h"
#include "Util.h"
#include "downloads/Download.h"
#include "virtualfile/SafeFileWriter.h"

namespace {

bool exists(const std::string& aPath) {
    struct stat info;
    return ::lstat(aPath.c_str(), &info) == 0;
}

bool isEmptyRegularFile(const std::string& aPath) {
    struct stat info;
    return ::lstat(aPath.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0;
}

} // namespace

std::string FinalName::numbered(const std::string& aName, uint64_t aNumber) {
    if (aNumber == 0)
        return aName;
    const Path asFile(aName, Path::TYPE_FILE);
    std::string name = asFile.baseName(false) + "(" + std::to_string(aNumber) + ")";
    const std::string ext = asFile.Ext();
    if (!ext.empty())
        name += "." + ext;
    return name;
}

std::string FinalName::place(const std::string& aPartPath, const std::string& aWanted,
                             const std::set<std::string>& aTakenParts, std::string& aError) {
    const std::string::size_type slash = aPartPath.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : aPartPath.substr(0, slash + 1);
    for (uint64_t n = 0;; ++n) {
        const std::string target = folder + numbered(aWanted, n);
        const std::string part = target + Download::PART_SUFFIX;
        if (part != aPartPath && (aTakenParts.count(part) || exists(part)))
            continue;
        int error = File::renameWithoutReplacing(aPartPath, target);
        if (error == EEXIST && isEmptyRegularFile(target))
            error = ::rename(aPartPath.c_str(), target.c_str()) == 0 ? 0 : errno;
        if (error == EEXIST)
            continue;
        if (error != 0) {
            aError = target + ": " + Util::translateError(error);
            return std::string();
        }
        SafeFileWriter::syncFolderOf(target);
        return target;
    }
}
