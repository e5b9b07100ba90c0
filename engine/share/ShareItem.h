#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CHash.h"
#include "File.h"
#include "Path.h"
#include "TTHValue.h"

// One node of the share tree: a shared folder or file. A folder's size is
// the sum of the sizes of every file below it; AddChild and DelChild keep
// that true up the whole chain of ancestors.
//
// Items are reached only through ShareTree, under its lock; an item owns its
// children and destroys them with itself.
class ShareItem {
public:
    typedef CHash<ShareItem*> Children;

    ShareItem(const Path& aPath, const std::string& aName);
    virtual ~ShareItem();

    ShareItem(const ShareItem&) = delete;
    ShareItem& operator=(const ShareItem&) = delete;

    // The given name, or when it is empty the path's base name (extension kept).
    std::string getName() const;
    // Names from the root down to this item joined by "/"; a root's is its name.
    std::string virtualPath() const;

    // False (and nothing changes) when a child of that name exists.
    bool AddChild(ShareItem* child);
    // Unhooks the child without destroying it; false when there is none.
    bool DelChild(const std::string& name);
    bool HasChild(const std::string& name) const;
    ShareItem* getChild(const std::string& name) const;
    ShareItem* getRootItem();
    const Children& getChilds() const;
    // The entries of a folder's children (or of the roots) in name order,
    // so that what is written of the same share is the same whatever the
    // hash table's order. The names are the table's keys.
    static std::vector<std::pair<const char*, const ShareItem*>> byName(const Children& aTable);

    bool isFile() const { return itemPath.type() == Path::TYPE_FILE; }

    ShareItem* parent() const { return parentItem; }
    const Path& path() const { return itemPath; }
    uint64_t size() const { return itemSize; }
    int64_t mtime() const { return itemMtime; }
    const TTHValue& tth() const { return itemTTH; }
    // The file as it was when hashed (device, inode, size, times); an
    // upload sends it only while the file on disk still has this stamp.
    // All zero when not known (an entry of an older "share.xml").
    const File::Stamp& stamp() const { return itemStamp; }
    bool stamped() const { return itemStamp.device != 0 || itemStamp.inode != 0; }
    int64_t updateTime() const { return itemUpdateTime; }

    void setParent(ShareItem* aParent) { parentItem = aParent; }
    // Own size only; a hooked item changes size through DelChild, set, AddChild.
    void setSize(uint64_t aSize) { itemSize = aSize; }
    void setMtime(int64_t aMtime) { itemMtime = aMtime; }
    void setTTH(const TTHValue& aTTH) { itemTTH = aTTH; }
    void setStamp(const File::Stamp& aStamp) { itemStamp = aStamp; }
    void setUpdateTime(int64_t aTime) { itemUpdateTime = aTime; }
    // Only for an item that is not hooked under a parent (a root that moves
    // into another root takes its folder's own name).
    void setName(const std::string& aName) { itemName = aName; }

    // Whether a name found on disk (or given for a root) may enter the
    // share: valid UTF-8 with no control characters and no "/", not empty,
    // not "." or "..". Every name in the share therefore travels in the XML
    // file list and in search results as it is.
    static bool isShareableName(const std::string& name);

private:
    void addSizeToAncestors(uint64_t amount);
    void subtractSizeFromAncestors(uint64_t amount);

    ShareItem* parentItem = nullptr;
    // Made with the first child: most items are files, and an empty table
    // still costs a few hundred bytes.
    std::unique_ptr<Children> children;
    int64_t itemUpdateTime = 0;
    Path itemPath;
    std::string itemName;
    uint64_t itemSize = 0;
    int64_t itemMtime = 0;
    TTHValue itemTTH;
    File::Stamp itemStamp;
};
