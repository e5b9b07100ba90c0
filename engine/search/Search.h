#pragma once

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
};
