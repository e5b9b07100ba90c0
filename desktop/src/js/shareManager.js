/* The share tab: a tree of the computer's folders, browsed through the
 * engine, in which items are shared and withdrawn, and the list of every
 * shared item. Names and paths are set with .text()/.attr() only, and
 * shown without bidirectional controls (a file's name may come from
 * anyone); an item's path, kept in "alt", stays whole. An item is shared
 * under the name it shows. */

var ShareList = [];
var isShareInProcess = 0;
var isShareDeleteInProcess = 0;
var index = 0;
var MAX_SHARE_RENAMES = 50;

var STATE_FREE = "free", STATE_COVERED = "covered", STATE_CONTAINS = "contains-shared", STATE_SHARED = "shared";

/* The first shared entry that is the path itself ("shared") or lies inside
 * it ("contains-shared"), compared on a separator boundary. */
function checkIsShared(path) {
    for (var i = 0; i < ShareList.length; i++) {
        var entry = ShareList[i];
        if (stripTrailingSeparator(entry.url) === stripTrailingSeparator(path))
            return { state: STATE_SHARED, name: entry.name };
        if (pathContains(path, entry.url))
            return { state: STATE_CONTAINS, name: entry.name };
    }
    return { state: STATE_FREE };
}

function getShareList(done) {
    var request = engineRequest("/share/list/?auth_token=" + auth_token, {
        dataType: "xml",
        success: function (answer) {
            var list = [];
            $(answer).find("Share").each(function () {
                var el = $(this);
                list.push({
                    url: el.children("Path").first().text(), name: el.children("Name").first().text(),
                    size: el.children("Size").first().text(), type: el.attr("type")
                });
            });
            ShareList = list;
        },
        complete: function () {
            if (done)
                done();
        }
    });
    if (!request && done)
        done();
}

// ---------------------------------------------------------------- tree

function treeItemInner(item) {
    return item.children(".inner");
}

function treeItemPath(item) {
    return item.attr("alt");
}

function shareLink(path) {
    return $("<a href='#' class='share_link'>поделиться</a>").data("path", path);
}

function unshareLink(name) {
    return $("<a href='#' class='unshare_link'>удалить из общего доступа</a>").data("name", name);
}

/* Shows an item's state: its marks, note and link. */
function setItemState(item, state, name) {
    var inner = treeItemInner(item);
    inner.removeClass("share_exist shared");
    inner.children(".share_link, .unshare_link, .share_note").remove();
    if (state === STATE_FREE) {
        inner.append(shareLink(treeItemPath(item)));
    } else if (state === STATE_CONTAINS) {
        inner.addClass("share_exist").append(shareLink(treeItemPath(item)));
    } else if (state === STATE_SHARED) {
        inner.addClass("shared").append($("<span class='share_note'>в общем доступе</span>"), unshareLink(name));
    }
    item.data("state", state);
}

function makeTreeItem(fullPath, name, kind) {
    var item = $("<div class='tree_item'></div>").attr("alt", fullPath);
    var label = $("<span class='tree_name'></span>").text(withoutBidiControls(name));
    if (kind === "MountPoint")
        label.addClass("mount_point");
    else if (kind === "File") {
        label.addClass("file");
        item.addClass("null");
    }
    item.append($("<div class='inner'></div>").append(label));
    return item;
}

function isCoveringState(item) {
    return item.data("state") === STATE_SHARED;
}

/* Whether an item or any loaded item above it is shared. */
function isCovered(item) {
    var covered = false;
    item.parents(".tree_item").andSelf().each(function () {
        if ($(this).is(".tree_item") && isCoveringState($(this)))
            covered = true;
    });
    return covered;
}

function getTree(item, path) {
    if (url_toXML === undefined)
        return;
    item.children(".tree_children").remove();
    var covered = item.is(".tree_item") && isCovered(item);
    var request = "filesystem?path=" + encodeURIComponent(path) + "&auth_token=" + auth_token;
    engineRequest(request, {
        dataType: "xml",
        success: function (answer) {
            var doc = $(answer);
            var prefix = doc.find("Location").first().attr("path") || "";
            var children = $("<div class='tree_children'></div>");
            $.each(["MountPoint", "Dir", "File"], function (n, kind) {
                doc.find("Location").children(kind).each(function () {
                    var name = $(this).text();
                    var child = makeTreeItem(prefix + name, name, kind);
                    var shared = checkIsShared(prefix + name);
                    var state = shared.state !== STATE_FREE ? shared.state : (covered ? STATE_COVERED : STATE_FREE);
                    setItemState(child, state, shared.name);
                    children.append(child);
                });
            });
            item.children(".tree_children").remove();
            item.append(children);
        },
        error: function () { logError("JS can not done \"" + request + "\""); }
    });
}

/* Opens or closes a tree item; `loader` loads its children (the share
 * tree's getTree or the folder chooser's getFolderTree). */
function ShareTreeManager(item, loader) {
    if (item.hasClass("null")) {
        item.toggleClass("open");
        return;
    }
    if (item.hasClass("open")) {
        item.removeClass("open");
        item.children(".tree_children").hide();
        return;
    }
    item.addClass("open");
    loader(item, treeItemPath(item));
}

function AddToShareManager(path, name, link, renames) {
    if (url_toXML === undefined || isShareInProcess)
        return;
    isShareInProcess = 1;
    var request = "share/add?path=" + encodeURIComponent(path) + "&name=" + encodeURIComponent(name) +
        "&auth_token=" + auth_token;
    engineRequest(request, {
        dataType: "text",
        complete: function () { isShareInProcess = 0; },
        success: function () { itemShared(link.closest(".tree_item"), name); },
        error: function (xhr) {
            if (xhr.status === 409 && (renames || 0) < MAX_SHARE_RENAMES) {
                shareNameTaken(path, name, link, (renames || 0) + 1);
                return;
            }
            logError("JS can not share object " + name + " " + path);
        }
    });
}

/* A clash may be this very path, already shared under that name: the
 * share list is read again first, and such an item simply shows as shared.
 * Otherwise the name is taken by another item and the next "~N" is tried. */
function shareNameTaken(path, name, link, renames) {
    getShareList(function () {
        var item = link.closest(".tree_item");
        var shared = checkIsShared(path);
        if (shared.state === STATE_SHARED) {
            itemShared(item, shared.name);
            return;
        }
        index++;
        AddToShareManager(path, name + "~" + index, link, renames);
    });
}

function itemShared(item, name) {
    setItemState(item, STATE_SHARED, name);
    item.parents(".tree_item").each(function () { treeItemInner($(this)).addClass("share_exist"); });
    item.find(".tree_item").each(function () { setItemState($(this), STATE_COVERED); });
    getShareList(showShareList);
}

function withdrawFromTree(link) {
    if (isShareDeleteInProcess)
        return;
    isShareDeleteInProcess = 1;
    var name = link.data("name");
    var request = "share/del?name=" + encodeURIComponent(name) + "&auth_token=" + auth_token;
    engineRequest(request, {
        dataType: "text",
        complete: function () { isShareDeleteInProcess = 0; },
        success: function () {
            DeleteFromShareManager(link);
            logSuccess("JS DONE \"" + request + "\"");
        },
        error: function () { logError("JS can not done \"" + request + "\""); }
    });
}

function DeleteFromShareManager(link) {
    var item = link.closest(".tree_item");
    var inner = treeItemInner(item);
    inner.children(".share_note, .unshare_link").remove();
    getShareList(function () {
        setItemState(item, STATE_FREE);
        item.parents(".tree_item").each(function () {
            var above = $(this);
            if (checkIsShared(treeItemPath(above)).state === STATE_FREE)
                treeItemInner(above).removeClass("share_exist");
        });
        item.find(".tree_item").each(function () {
            var below = $(this);
            var shared = checkIsShared(treeItemPath(below));
            setItemState(below, shared.state, shared.name);
        });
        showShareList();
    });
}

// ---------------------------------------------------------------- list

function showShareList() {
    var list = $("#share_list_rows").empty();
    if (!ShareList.length) {
        list.append($("<div class='share_empty'>У вас нет расшаренных файлов.</div>"));
        return;
    }
    for (var i = 0; i < ShareList.length; i++) {
        var entry = ShareList[i];
        var shownPath = withoutBidiControls(entry.url);
        list.append($("<div class='share_row'></div>").attr("title", shownPath).append(
            $("<span class='share_size'></span>").text(checkBit(entry.size, downloadArray)),
            $("<span class='share_path'></span>").text(shownPath),
            unshareLink(entry.name)));
    }
    applyLayout();
}

function withdrawFromList(link) {
    var name = link.data("name");
    var request = "share/del?name=" + encodeURIComponent(name) + "&auth_token=" + auth_token;
    engineRequest(request, {
        dataType: "text",
        success: function () {
            $("#tree_wr .unshare_link").filter(function () { return $(this).data("name") === name; })
                .each(function () { DeleteFromShareManager($(this)); });
            link.closest(".share_row").remove();
            getShareList(showShareList);
            logSuccess("JS DONE \"" + request + "\"");
        },
        error: function () { logError("JS can not done \"" + request + "\""); }
    });
}

function showShareView(showTree) {
    window.scrollTo(0, 0);
    $("#share_tree_btn").toggleClass("active", showTree);
    $("#share_list_btn").toggleClass("active", !showTree);
    $("#tree_wr").toggle(showTree);
    $("#share_list").toggle(!showTree);
    if (!showTree)
        showShareList();
}

$(document).ready(function () {
    $("#tree_wr")
        .on("click", ".tree_name", function () {
            ShareTreeManager($(this).closest(".tree_item"), getTree);
            return false;
        })
        .on("click", ".share_link", function () {
            var link = $(this);
            AddToShareManager(link.data("path"), link.closest(".inner").children(".tree_name").text(), link);
            return false;
        })
        .on("click", ".unshare_link", function () {
            withdrawFromTree($(this));
            return false;
        });
    $("#share_list").on("click", ".unshare_link", function () {
        withdrawFromList($(this));
        return false;
    });
    $("#share_tree_btn").click(function () { showShareView(true); return false; });
    $("#share_list_btn").click(function () { showShareView(false); return false; });
});
