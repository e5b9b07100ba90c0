#include "downloads/FinalName.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include "Exception.h"
#include "File.h"
#include "FileRecord.h"
#include "Path.h"
#include "Util.h"
#include "downloads/Download.h"
#include "virtualfile/OwnDataFile.h"
#include "virtualfile/SafeFileWriter.h"
#include "virtualfile/VirtualFile.h"

namespace {

const char* const RECORD_EXTENSION = ".name";
const char* const RESERVED_TAG = "reserved ";

bool exists(const std::string& aPath) {
    struct stat info;
    return ::lstat(aPath.c_str(), &info) == 0;
}

// Whether the name holds the reservation as it was made: empty, and not
// changed since (a chmod, a link or a write moves its change time).
bool holdsReservation(const std::string& aPath, const File::Stamp& aReservation) {
    File::Stamp now;
    return FileRecord::atName(aPath, now) &&
           FileRecord::tell(aReservation, now, FileRecord::UNCHANGED) == FileRecord::OWN;
}

bool parseNumber(const char*& aText, const char* aEnd, int64_t& aValue) {
    while (aText != aEnd && *aText == ' ')
        ++aText;
    const auto result = std::from_chars(aText, aEnd, aValue);
    if (result.ec != std::errc() || result.ptr == aText)
        return false;
    aText = result.ptr;
    return true;
}

// An older record's line: "reserved <device> <inode> <modified ns>
// <changed ns>".
bool parsePositional(const std::string& aFields, std::map<std::string, std::string>& aValues) {
    const char* text = aFields.data();
    const char* end = aFields.data() + aFields.size();
    const char* const NAMES[] = {"device", "inode", "mtime_ns", "ctime_ns"};
    for (const char* name : NAMES) {
        int64_t value = 0;
        if (!parseNumber(text, end, value) || value < 0)
            return false;
        aValues[name] = std::to_string(value);
    }
    return text == end;
}

// "reserved volume=... device=... inode=... mtime_ns=... ctime_ns=...", as
// FileRecord names the fields; inode 0 when the line is anything else.
File::Stamp parseReservation(const std::string& aLine) {
    if (aLine.compare(0, std::strlen(RESERVED_TAG), RESERVED_TAG) != 0)
        return File::Stamp();
    const std::string fields = aLine.substr(std::strlen(RESERVED_TAG));
    std::map<std::string, std::string> values;
    if (fields.find('=') == std::string::npos) {
        if (!parsePositional(fields, values))
            return File::Stamp();
    } else {
        std::istringstream words(fields);
        std::string word;
        while (words >> word) {
            const std::string::size_type equals = word.find('=');
            if (equals == std::string::npos)
                return File::Stamp();
            values[word.substr(0, equals)] = word.substr(equals + 1);
        }
    }
    return FileRecord::fromFields(
        [&](const char* aName) {
            const auto found = values.find(aName);
            return found == values.end() ? std::string() : found->second;
        },
        0);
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
    // The reservation an earlier end made and a stop left, if any: the one
    // file at a name that is the engine's to take over.
    const Record left = aRecord.empty() ? Record() : read(aRecord);
    for (uint64_t n = 0; n <= MAX_NUMBER; ++n) {
        const std::string name = numbered(aWanted, n);
        const std::string target = folder + name;
        const std::string part = target + Download::PART_SUFFIX;
        if (part != aPartPath && (aTakenParts.count(part) || exists(part)))
            continue;
        const bool ours = left.name == name && holdsReservation(target, left.reservation);
        // A name that holds anything but the engine's reservation is passed
        // over before a record is synced for it: the rename would refuse it.
        if (!ours && exists(target))
            continue;
        std::string recordError;
        // The record keeps naming the reservation until it is taken over.
        if (!aRecord.empty() &&
            !writeRecord(aRecord, name, ours ? left.reservation : File::Stamp(), recordError)) {
            aError = recordError;
            return std::string();
        }
        // A reservation the rename makes first is recorded before the
        // rename replaces it.
        const File::Reserved recordReservation = [&](const File::Stamp& aReservation) {
            const bool recorded =
                aRecord.empty() || writeRecord(aRecord, name, aReservation, recordError);
            return recorded ? 0 : EIO;
        };
        int error = File::renameWithoutReplacing(aPartPath, target, recordReservation);
        if (!recordError.empty()) {
            aError = recordError;
            return std::string();
        }
        // Only the engine's own reservation is swapped out to be looked at:
        // another program's file never leaves its name, not even for a
        // moment in which a reader of the name would get the download.
        if (error == EEXIST && ours)
            error = File::takeOverEmpty(aPartPath, target, left.reservation);
        if (error == EEXIST)
            continue;
        if (error != 0) {
            aError = target + ": " + Util::translateError(error);
            return std::string();
        }
        // A reservation left at a name the file did not get is of no use.
        if (left.name != name && holdsReservation(folder + left.name, left.reservation))
            ::unlink((folder + left.name).c_str());
        // The rename is made, but only a synced folder keeps it through a
        // crash of the machine: a sync that failed is the end's error (the
        // caller holds the download and syncs again), never let pass.
        if (const int synced = SafeFileWriter::syncFolderOf(target))
            aError = OwnDataFile::folderOf(target) + ": " + Util::translateError(synced);
        return target;
    }
    aError =
        folder + numbered(aWanted, 0) + ": no free name up to " + numbered(aWanted, MAX_NUMBER);
    return std::string();
}

bool FinalName::writeRecord(const std::string& aRecord, const std::string& aName,
                            const File::Stamp& aReservation, std::string& aError) {
    try {
        SafeFileWriter::replace(aRecord, recordText(aName, aReservation));
        return true;
    } catch (const Exception& e) {
        aError = aRecord + ": " + e.what();
        return false;
    }
}

std::string FinalName::recordText(const std::string& aName, const File::Stamp& aReservation) {
    if (aReservation.inode == 0)
        return aName;
    std::string line = RESERVED_TAG;
    for (const auto& field : FileRecord::fields(aReservation))
        line += field.first + "=" + field.second + " ";
    line.pop_back();
    return aName + "\n" + line;
}

std::string FinalName::recordOf(const TTHValue& aTTH) {
    return Util::getIncompletePath() + aTTH.toBase32() + RECORD_EXTENSION;
}

FinalName::Record FinalName::read(const std::string& aRecord) {
    Record record;
    std::string text;
    try {
        text = File(aRecord, File::READ, File::OPEN).read();
    } catch (const Exception&) {
        return record;
    }
    const std::string::size_type lineEnd = text.find('\n');
    const std::string name = text.substr(0, lineEnd);
    if (!VirtualFile::isPlainFileName(name))
        return record;
    record.name = name;
    if (lineEnd != std::string::npos)
        record.reservation = parseReservation(text.substr(lineEnd + 1));
    return record;
}

std::string FinalName::recorded(const TTHValue& aTTH) {
    return read(recordOf(aTTH)).name;
}
