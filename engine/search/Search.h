#pragma once

#include <cstdint>
#include <string>

// One search query as the engine sends it to the hub. toString builds its
// $Search text; the pattern is UTF-8 here and goes out in the hubs' code
// page. Plain data: copy it freely, use it on one thread at a time.
class Search {
public:
    // The numbers go into $Search as decimal text; the order is the protocol's.
    enum FileType {
        TYPE_UNKNOWN = 0,
        TYPE_ANY,
        TYPE_AUDIO,
        TYPE_ARCHIVE,
        TYPE_DOC,
        TYPE_EXE,
        TYPE_IMAGE,
        TYPE_VIDEO,
        TYPE_FOLDER,
        TYPE_TTH,
        TYPE_CD
    };

    // Active searchers get results by UDP at their address, passive ones
    // through the hub under their nick.
    enum Type { ACTIVE = 0, PASSIVE = 1 };

    static const int FILE_TYPE_COUNT = TYPE_CD + 1;
    // The names of the file types, by value.
    static const char* const FileTypeStr[FILE_TYPE_COUNT];

    Search();
    Search(const Search& other) = default;
    Search& operator=(const Search& other) = default;
    virtual ~Search();

    void setType(Type aType) { type = aType; }
    void setIp(const std::string& aIp) { ip = aIp; }
    void setPort(uint16_t aPort) { port = aPort; }
    void setNick(const std::string& aNick) { nick = aNick; }
    // "LOWER" asks for at most `aSize` bytes, any other type for at least.
    void setRestriction(const std::string& aRestrictionType, uint64_t aSize);
    void setFileType(FileType aFileType) { fileType = aFileType; }
    // UTF-8; for TYPE_TTH the 39-character base32 text.
    void setSearchString(const std::string& aPattern) { pattern = aPattern; }

    std::string getSearhString() const { return pattern; }
    Type getType() const { return type; }
    const std::string& getIp() const { return ip; }
    FileType getFileType() const { return fileType; }

    std::string toString() const;
    // The pattern as $Search carries it, in the hubs' code page: "$", "|"
    // and "&" become "_" and blanks become "$".
    std::string patternText() const;

    // The type whose name equals the text exactly; TYPE_UNKNOWN otherwise.
    static FileType StringToFileType(const std::string& name);

private:
    std::string restrictionText() const;

    Type type;
    std::string ip;
    uint16_t port;
    std::string nick;
    bool restricted;
    std::string restrictionType;
    uint64_t size;
    FileType fileType;
    std::string pattern;
};
