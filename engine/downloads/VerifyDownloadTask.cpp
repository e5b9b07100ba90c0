#include "downloads/VerifyDownloadTask.h"

#include <cerrno>

#include <sys/stat.h>

#include "Exception.h"
#include "FileException.h"
#include "Util.h"
#include "share/ShareManager.h"
#include "virtualfile/OwnDataFile.h"

const char* const VerifyDownloadTask::MISMATCH_ERROR = "TTH mismatch";
std::atomic<uint64_t> VerifyDownloadTask::wholeHashes{0};

namespace {

// Compared as text without case: a TTH typed into a magnet link in lower
// case still names the same content.
bool sameRoot(const TTHValue& aActual, const TTHValue& aExpected) {
    return aActual.Valid() && Util::stricmp(aActual.toBase32(), aExpected.toBase32()) == 0;
}

} // namespace

VerifyDownloadTask::VerifyDownloadTask(Poller* aMainPoller, Poller* aSharePoller)
    : AsyncTask(aMainPoller, aSharePoller) {}

VerifyDownloadTask::~VerifyDownloadTask() = default;

// Share thread. A hash that ends while the flag is set counts as stopped
// even if the file was the cause: it is checked again anyway, and a file
// must never be taken for bad because the engine was stopping. A hash
// counts only for a file that kept its stamp from before its first byte
// read to after its last: one written meanwhile is hashed again, and one
// that changes under every hash is not what the TTH names.
void VerifyDownloadTask::run() {
    ++wholeHashes;
    for (int round = 0; round < HASH_ROUNDS; ++round) {
        if (hashOnce())
            return;
    }
    valid = false;
    result.outcome = MISMATCH;
    result.error = MISMATCH_ERROR;
}

bool VerifyDownloadTask::hashOnce() {
    static const std::atomic<bool> neverStopped{false};
    try {
        File file(result.path.nativePath(), File::READ, File::OPEN);
        if (!File::stampOf(file.descriptor(), result.stamp))
            throw FileException("Unable to read the file");
        const TTHValue actual = TTHValue::calculate(file, stop ? *stop : neverStopped);
        hashRead();
        File::Stamp after;
        if (!File::stampOf(file.descriptor(), after))
            throw FileException("Unable to read the file");
        if (after != result.stamp)
            return false;
        valid = sameRoot(actual, result.tth);
        result.outcome = valid ? VERIFIED : MISMATCH;
        if (!valid) {
            result.actualTTH = actual;
            result.error = MISMATCH_ERROR;
        }
    } catch (const Exception& e) {
        valid = false;
        if (isStopping()) {
            result.outcome = STOPPED;
            return true;
        }
        if (folderAway()) {
            result.outcome = FOLDER_AWAY;
            result.error = OwnDataFile::FOLDER_NOT_AVAILABLE + OwnDataFile::folderOf(result.path.nativePath());
            return true;
        }
        result.outcome = UNREADABLE;
        result.error = e.what().empty() ? std::string("Unable to read the file") : e.what();
    }
    return true;
}

bool VerifyDownloadTask::folderAway() const {
    const std::string path = result.path.nativePath();
    struct stat status;
    if (::lstat(path.c_str(), &status) == 0 || (errno != ENOENT && errno != ENOTDIR))
        return false;
    return !OwnDataFile::folderThere(path, placed);
}

// Engine loop thread.
void VerifyDownloadTask::postExecute() {
    if (valid)
        offerToShare(result);
    if (finished)
        finished(result);
}

// Engine loop thread. The stamp is read just before the share takes the
// file, on the thread that shares it: a file written since the last sync
// of the download (by anybody else) is hashed whole instead.
bool VerifyDownloadTask::checkArrived(Result& aResult, const TTHValue& aRoot,
                                      const File::Stamp& aWritten) {
    if (!sameRoot(aRoot, aResult.tth))
        return false;
    File::Stamp now;
    if (!File::stampOf(aResult.path.nativePath(), now) || now != aWritten)
        return false;
    aResult.stamp = now;
    aResult.outcome = VERIFIED;
    aResult.error.clear();
    offerToShare(aResult);
    return true;
}

void VerifyDownloadTask::offerToShare(Result& aResult) {
    aResult.shareError.clear();
    aResult.shared = ShareManager::instance()->Add(aResult.name, aResult.path, aResult.tth,
                                                   aResult.size, &aResult.stamp, &aResult.shareError);
}
