/* Rows of the download and completed lists. Every text that comes from the
 * engine (names, errors) is set with .text() or .attr(), never as HTML;
 * names without bidirectional controls (withoutBidiControls). */

var supported_for_play = ["asf", "avi", "divx", "f4v", "flv", "mkv", "mov", "mp3", "mp4", "mpeg", "mpg", "wav", "wma", "wmv"];

var GlobalLoadsArray = {
    play_download: "Продолжить загрузку",
    pause_download: "Приостановить загрузку",
    delete_download: "Удалить из списка загрузок",
    play_now: "Смотреть сейчас"
};

function findActiveRow(key) {
    return $(document.getElementById(key.substring(TTH_PREFIX_LENGTH)));
}

function hasActiveRow(key) {
    return activeRowParts.hasOwnProperty(key);
}

function findCompletedRow(key) {
    return $(document.getElementById("c" + key.substring(TTH_PREFIX_LENGTH)));
}

function isPlayableType(type) {
    return type === "AUDIO" || type === "VIDEO";
}

function hasPlayableExtension(name) {
    var dot = name.lastIndexOf(".");
    return dot >= 0 && supported_for_play.in_array(name.substring(dot + 1).toLowerCase()) !== undefined;
}

function displayName(item) {
    if (item.fileName === "")
        return "Поиск источников для " + item.tth.substring(0, 30) + "...";
    return withoutBidiControls(item.fileName);
}

/* The status button shows "play" for a paused download and "pause" for
 * one that runs; `priority` is the engine's word. */
function setStatusButton(button, priority) {
    if (priority === "pause")
        button.removeClass("pause").addClass("play").attr("title", GlobalLoadsArray.play_download);
    else
        button.removeClass("play").addClass("pause").attr("title", GlobalLoadsArray.pause_download);
}

function percentOf(item) {
    return item.size === 0 ? 100 : Number(item.downloaded) * 100 / item.size;
}

function speedPart(item) {
    return isNaN(item.speed) ? "" : " — " + checkBit(item.speed, speedArray);
}

function processText(item) {
    if (item.error !== "")
        return "Ошибка! " + item.error;
    var sources = Number(item.sources);
    return "Скачивается от " + item.velmo + " из " + item.sources + pluralize(sources, usersPluralArray) + speedPart(item);
}

function remainText(item) {
    var sizeText = item.size === -1 ? " ? " : checkBit(item.size, downloadArray);
    var percent = percentOf(item);
    var remain = isNaN(item.speed) ? "оставшееся время неизвестно" : countTimeRemain(item, timeArray);
    return checkBit(item.downloaded, downloadArray) + " из " + sizeText + " (" + Math.floor(percent) + "%) — " + remain;
}

/* The parts of each active row, kept so that a redraw touches the DOM
 * only where a value changed (hundreds of rows are redrawn at every poll). */
var activeRowParts = {};

function rowParts(row) {
    var node = row[0];
    var find = function (className) { return node.getElementsByClassName(className)[0]; };
    return {
        row: node, status: find("status_button"), del: find("delete_button"), play: find("play_button"),
        title: find("title"), process: find("process"), fill: find("bar_fill"), remain: find("remain")
    };
}

/* Writes a property of a node only when its value changed: reading these
 * costs no layout, writing an equal value would still restyle the row. */
function setPart(parts, node, what, value) {
    if (what === "text") {
        if (node.textContent !== value)
            node.textContent = value;
    } else if (what === "title") {
        if (node.title !== value)
            node.title = value;
    } else if (node.style[what] !== value) {
        node.style[what] = value;
    }
}

function setClass(node, name, on) {
    var has = (" " + node.className + " ").indexOf(" " + name + " ") >= 0;
    if (on && !has)
        node.className += " " + name;
    else if (!on && has)
        node.className = $.trim((" " + node.className + " ").replace(" " + name + " ", " "));
}

function fillProgress(parts, item) {
    setPart(parts, parts.process, "text", processText(item));
    setClass(parts.process, "error", item.error !== "");
    setPart(parts, parts.fill, "width", Math.min(100, percentOf(item)) + "%");
    setPart(parts, parts.remain, "text", remainText(item));
}

function setTitle(parts, item) {
    var name = displayName(item);
    setPart(parts, parts.title, "text", name);
    setPart(parts, parts.title, "title", name);
}

function addDownloadHTML(item, isFirst) {
    var row = $("<div class='download_row'></div>")
        .attr("id", item.tth.substring(TTH_PREFIX_LENGTH))
        .attr("alt", item.tth);
    row.append("<a href='#' class='status_button'></a><a href='#' class='delete_button'></a>" +
        "<a href='#' class='play_button'></a><div class='title'></div><div class='process'></div>" +
        "<div class='bar'><div class='bar_fill'></div></div><div class='remain'></div>");
    var parts = rowParts(row);
    activeRowParts[item.tth] = parts;
    setStatusButton($(parts.status), item.priority);
    parts.del.title = GlobalLoadsArray.delete_download;
    parts.play.title = GlobalLoadsArray.play_now;
    if (item.priority === "high") {
        setPart(parts, parts.status, "display", "none");
        setPart(parts, parts.del, "display", "none");
    }
    setClass(parts.play, "visible", item.fileName !== "" && isPlayableType(item.type));
    setTitle(parts, item);
    fillProgress(parts, item);
    $("#active_list").append(row);
    appearRow(row, isFirst, 96);
}

function updateDownloadHTML(key) {
    var item = Download_list[key];
    var parts = activeRowParts[key];
    if (!parts)
        return;
    var paused = item.priority === "pause";
    setClass(parts.status, "play", paused);
    setClass(parts.status, "pause", !paused);
    setPart(parts, parts.status, "title", paused ? GlobalLoadsArray.play_download : GlobalLoadsArray.pause_download);
    var display = item.priority === "high" ? "none" : "";
    setPart(parts, parts.status, "display", display);
    setPart(parts, parts.del, "display", display);
    setTitle(parts, item);
    setClass(parts.play, "visible", item.fileName !== "" && hasPlayableExtension(item.fileName));
    fillProgress(parts, item);
}

function addDownloadCompletedHTML(item, isFirst) {
    var name = withoutBidiControls(item.fileName);
    var row = $("<div class='completed_row'></div>")
        .attr("id", "c" + item.tth.substring(TTH_PREFIX_LENGTH))
        .attr("alt", item.tth);
    row.append(
        $("<a href='#' class='delete_button'></a>").attr("title", GlobalLoadsArray.delete_download),
        $("<div class='title'></div>").text(name).attr("title", name),
        $("<a href='#' class='play_button'></a>").attr("title", GlobalLoadsArray.play_now)
            .toggleClass("visible", isPlayableType(item.type)));
    $("#completed_list").append(row);
    appearRow(row, isFirst, 43);
}

/* The first answer draws at once; later rows grow in and react to clicks
 * only once they have fully appeared. */
function appearRow(row, isFirst, height) {
    if (isFirst) {
        row.addClass("visible");
        return;
    }
    row.css({ height: 0, opacity: 0 }).animate({ height: height, opacity: 1 }, delayAnimated, function () {
        row.addClass("visible");
    });
}

function collapseRow(row) {
    var key = row.attr("alt");
    if (key && activeRowParts[key] && activeRowParts[key].row === row[0])
        delete activeRowParts[key];
    row.removeClass("visible").animate({ height: 0, opacity: 0 }, delayAnimated, function () {
        row.remove();
    });
}
