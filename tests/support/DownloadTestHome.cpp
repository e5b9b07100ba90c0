#include "support/DownloadTestHome.h"

#include <sys/stat.h>

#include "Settings.h"
#include "Util.h"
#include "virtualfile/VirtualFile.h"

namespace {

std::string withoutSlash(const std::string& aPath) {
    return aPath.substr(0, aPath.size() - 1);
}

void setDefaults(const std::string& aDownloadFolder) {
    Settings* settings = Settings::instance();
    settings->set(Settings::DOWNLOAD_BUFFER_SIZE, DownloadTestHome::DEFAULT_BUFFER_SIZE);
    settings->set(Settings::DOWNLOAD_MIN_CHUNK_SIZE, DownloadTestHome::DEFAULT_MIN_CHUNK);
    settings->set(Settings::DOWNLOAD_MAX_CHUNK_SIZE, DownloadTestHome::DEFAULT_MAX_CHUNK);
    settings->set(Settings::DOWNLOAD_DIRECTORY, aDownloadFolder);
}

} // namespace

DownloadTestHome::DownloadTestHome()
    : home(withoutSlash(dir.path())), homeEnv("HOME", home.c_str()),
      savedInterval(VirtualFile::getStateSaveInterval()) {
    Util::initialize();
    ::mkdir(downloads().c_str(), 0700);
    setDefaults(downloads());
}

DownloadTestHome::~DownloadTestHome() {
    VirtualFile::setStateSaveInterval(savedInterval);
    setDefaults(std::string());
}

std::string DownloadTestHome::incomplete() const {
    return Util::getIncompletePath();
}

void DownloadTestHome::setBufferSize(int32_t aBytes) {
    Settings::instance()->set(Settings::DOWNLOAD_BUFFER_SIZE, aBytes);
}

void DownloadTestHome::setMinChunk(int32_t aBytes) {
    Settings::instance()->set(Settings::DOWNLOAD_MIN_CHUNK_SIZE, aBytes);
}

void DownloadTestHome::setMaxChunk(int32_t aBytes) {
    Settings::instance()->set(Settings::DOWNLOAD_MAX_CHUNK_SIZE, aBytes);
}
