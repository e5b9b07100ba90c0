#include "virtualfile/SafeFileWriter.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "File.h"
#include "Util.h"

const char* const SafeFileWriter::TEMP_SUFFIX = ".new";

namespace {

// Failures that say the folder cannot be synced here at all, not that a
// sync was lost.
bool cannotSyncHere(int aError) {
    return aError == EACCES || aError == EPERM || aError == EINVAL || aError == ENOTSUP ||
           aError == EOPNOTSUPP || aError == ENOSYS;
}

} // namespace

int SafeFileWriter::syncFolderOf(const std::string& aPath) {
    const std::string::size_type slash = aPath.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : aPath.substr(0, slash + 1);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd == -1)
        return cannotSyncHere(errno) ? 0 : errno;
    int error = 0;
    while (::fsync(fd) != 0) {
        if (errno == EINTR)
            continue;
        error = cannotSyncHere(errno) ? 0 : errno;
        break;
    }
    ::close(fd);
    return error;
}

void SafeFileWriter::replace(const std::string& aPath, const std::string& aContent) {
    const std::string tempName = aPath + TEMP_SUFFIX;
    try {
        File out(tempName, File::WRITE, File::CREATE | File::TRUNCATE);
        out.write(aContent);
        out.flush();
    } catch (const FileException&) {
        ::unlink(tempName.c_str());
        throw;
    }
    // Not File::renameFile: its copy fallback is not atomic, and both names
    // are in one folder, so a plain rename never needs it.
    if (::rename(tempName.c_str(), aPath.c_str()) != 0) {
        const int err = errno;
        ::unlink(tempName.c_str());
        throw FileException(aPath + ": " + Util::translateError(err), err);
    }
    syncFolderOf(aPath);
}
