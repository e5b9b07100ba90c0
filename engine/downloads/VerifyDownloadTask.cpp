#include "downloads/VerifyDownloadTask.h"

#include "Exception.h"
#include "Util.h"
#include "share/ShareManager.h"

const char* const VerifyDownloadTask::MISMATCH_ERROR = "TTH mismatch";

VerifyDownloadTask::VerifyDownloadTask(Poller* aMainPoller, Poller* aSharePoller)
    : AsyncTask(aMainPoller, aSharePoller) {}

VerifyDownloadTask::~VerifyDownloadTask() = default;

// Share thread. A hash that ends while the flag is set counts as stopped
// even if the file was the cause: it is checked again anyway, and a file
// must never be taken for bad because the engine was stopping.
void VerifyDownloadTask::run() {
    try {
        const TTHValue actual =
            stop ? TTHValue::calculate(result.path, *stop) : TTHValue::calculate(result.path);
        // Compared as text without case: a TTH typed into a magnet link in
        // lower case still names the same content.
        valid = actual.Valid() && Util::stricmp(actual.toBase32(), result.tth.toBase32()) == 0;
        result.outcome = valid ? VERIFIED : MISMATCH;
        if (!valid) {
            result.actualTTH = actual;
            result.error = MISMATCH_ERROR;
        }
    } catch (const Exception& e) {
        valid = false;
        if (isStopping()) {
            result.outcome = STOPPED;
            return;
        }
        result.outcome = UNREADABLE;
        result.error = e.what().empty() ? std::string("Unable to read the file") : e.what();
    }
}

// Engine loop thread.
void VerifyDownloadTask::postExecute() {
    if (valid)
        result.shared =
            ShareManager::instance()->Add(result.name, result.path, result.tth, result.size);
    if (finished)
        finished(result);
}
