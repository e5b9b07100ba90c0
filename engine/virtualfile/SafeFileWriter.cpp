#include "virtualfile/SafeFileWriter.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "File.h"
#include "Util.h"

const char* const SafeFileWriter::TEMP_SUFFIX = ".new";

void SafeFileWriter::syncFolderOf(const std::string& aPath) {
    const std::string::size_type slash = aPath.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : aPath.substr(0, slash + 1);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd == -1)
        return;
    ::fsync(fd);
    ::close(fd);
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
