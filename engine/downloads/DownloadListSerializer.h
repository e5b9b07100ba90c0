#pragma once

#include <string>

class DownloadList;

// The queue file "downloads.xml" in the incomplete folder:
//
//   <Downloads><Download tth size path name priority time_sec time_usec
//                        [error]/>...
//
// one entry per download kept on disk, in queue order. "error" is the text
// a held download is shown with (its file's error, or the one its end
// left), so that a start shows why it is paused; a file without it (an
// older engine's) loads as before. Static operations; loop thread only.
class DownloadListSerializer {
public:
    static std::string QueueFile();

    // Makes a download of each entry on its own: an entry that cannot be
    // loaded (a TTH that cannot name a file, a size of 0 or not a number, no
    // folder, a data file that cannot be opened) is kept aside in the queue
    // and written back by every save; an entry for a TTH already queued is
    // dropped; a download whose file is already complete is loaded and
    // finished by the download manager; one whose ".part" is gone but whose
    // final file is there at full size is kept as a finished entry
    // (DownloadList::FinishedUnlisted) for the manager to check. A "high"
    // download comes back as "low"; one whose file is in error as "pause".
    // A paused download whose file is not complete gets its stored "error"
    // back (its file's own error, at this opening, wins). A download whose
    // folder is away (a disk not mounted, a folder renamed away) is loaded
    // too, held with its file's error, and nothing is made there.
    // Then the queue is sorted and saved. A file that cannot be read or
    // parsed at all loads nothing and is first copied to "downloads.xml.bad".
    static void LoadState(DownloadList& aList);
    // Queued on the sync executor; a write that fails keeps the old file
    // and reaches DownloadManager::listFileFailed.
    static void SaveState(const DownloadList& aList);
};
