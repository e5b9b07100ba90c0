#include "downloads/FinalName.h"

#include <cerrno>
#include <cstdio>

#include <sys/stat.h>

#include "Exception.h"
#include "File.h"
#include "Path.h"
#include "Util.h"
#include "downloads/Download.h"
#include "virtualfile/SafeFileWriter.h"
#include "virtualfile/VirtualFile.h"

namespace {

const char* const RECORD_EXTENSION = ".name";

bool exists(const std::string& aPath) {
    struct stat info;
    return ::lstat(aPath.c_str(), &info) == 0;
}

bool looksEmpty(const std::string& aPath) {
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
                             const std::set<std::string>& aTakenParts, std::string& aError,
                             const std::string& aRecord) {
    const std::string::size_type slash = aPartPath.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : aPartPath.substr(0, slash + 1);
    for (uint64_t n = 0; n <= MAX_NUMBER; ++n) {
        const std::string target = folder + numbered(aWanted, n);
        const std::string part = target + Download::PART_SUFFIX;
        if (part != aPartPath && (aTakenParts.count(part) || exists(part)))
            continue;
        // A name whose file holds anything is passed over before a record
        // is synced for it: the rename would refuse it anyway.
        if (exists(target) && !looksEmpty(target))
            continue;
        if (!aRecord.empty()) {
            try {
                SafeFileWriter::replace(aRecord, numbered(aWanted, n));
            } catch (const Exception& e) {
                aError = aRecord + ": " + e.what();
                return std::string();
            }
        }
        int error = File::renameWithoutReplacing(aPartPath, target);
        // Only a file that looks empty is swapped out to be looked at:
        // another program's file never leaves its name, not even for a
        // moment in which a reader of the name would get the download.
        if (error == EEXIST && looksEmpty(target))
            error = File::takeOverEmpty(aPartPath, target);
        if (error == EEXIST)
            continue;
        if (error != 0) {
            aError = target + ": " + Util::translateError(error);
            return std::string();
        }
        SafeFileWriter::syncFolderOf(target);
        return target;
    }
    aError =
        folder + numbered(aWanted, 0) + ": no free name up to " + numbered(aWanted, MAX_NUMBER);
    return std::string();
}

std::string FinalName::recordOf(const TTHValue& aTTH) {
    return Util::getIncompletePath() + aTTH.toBase32() + RECORD_EXTENSION;
}

std::string FinalName::recorded(const TTHValue& aTTH) {
    try {
        const std::string name = File(recordOf(aTTH), File::READ, File::OPEN).read();
        return VirtualFile::isPlainFileName(name) ? name : std::string();
    } catch (const Exception&) {
        return std::string();
    }
}
