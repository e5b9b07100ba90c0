/* Page globals, tabs, the status poll that drives every list, list loading,
 * the magnet queue, the control bar and row clicks, and the layout rule.
 * Everything here runs on the page's one script thread. */

var url_toXML;            // the engine's base URL (ends with "/"); undefined until the plug-in answers
var auth_token = "";
var UserDirectory = "";
var TotalShareSize = 0;
var uploads_status = "enabled";
var magnetArray = [];
var isCheckingStatus = 0;
var isCheckingDownloads = 0;
var isCheckingCompletedDownloads = 0;
var isChangeLastStatus = 0;
var isDisplayDownload = 1;

var Download_list = {};
var Download_list_old = {};
var Completed_Download_list = {};
var Completed_Download_list_old = {};
var countCompleteDownloads = 0;
var isFirstCheckingData = 1;
var isFirstCheckingCompletedData = 1;
var delayAnimated = 300;

var TTH_PREFIX_LENGTH = "urn:tree:tiger:".length;

/* One engine request: a GET of the base URL plus `path`, whose query
 * already holds the token. Skipped (returns null) while the engine is not
 * known. */
function engineRequest(path, options) {
    if (url_toXML === undefined)
        return null;
    var settings = { url: url_toXML + path, type: "GET" };
    for (var key in options)
        if (options.hasOwnProperty(key))
            settings[key] = options[key];
    return $.ajax(settings);
}

// ---------------------------------------------------------------- status

function check_StatusVelmoClient() {
    if (url_toXML === undefined || isCheckingStatus)
        return;
    isCheckingStatus = 1;
    engineRequest("status?auth_token=" + auth_token, {
        dataType: "xml",
        success: success_StatusVelmoClient,
        error: function () { error_StatusVelmoClient("status"); },
        complete: function () { isCheckingStatus = 0; }
    });
}

function statusText(status, name) {
    return $(status).children(name).first().text();
}

function success_StatusVelmoClient(answer) {
    isChangeLastStatus = 1;
    $("#global_message").hide();
    $("#settings_link").addClass("avaliable");
    $("#open_folder").removeClass("disabled");

    var status = $(answer).find("Status").first();
    var hubConnection = statusText(status, "HubConnection");
    uploads_status = statusText(status, "Uploads");
    UserDirectory = statusText(status, "DownloadDir");
    TotalShareSize = statusText(status, "ShareSize");
    var hubMode = statusText(status, "HubMode");

    $("#connection_mode").val(HubModeArray.hasOwnProperty(hubMode) ? HubModeArray[hubMode] : "неизвестен");
    $("#download_speed").text(checkBit(statusText(status, "DownloadSpeed"), speedArray));
    $("#upload_speed").text(checkBit(statusText(status, "UploadSpeed"), speedArray));
    if (hubConnection === "disconnected")
        error_StatusVelmoClient("hub_status_disconnected");
    $("#tab3 b").text("(" + checkBit(TotalShareSize, downloadArray) + ")");

    Load_CompletedData();
    sendMagnetList();
    Load_DownloadData();
    getShareList(showShareList);
}

/* The settings stay usable while the engine answers, hub or no hub: the
 * engine stores them either way. Only a failed status request locks them. */
function error_StatusVelmoClient(kind) {
    window.scrollTo(0, 0);
    $("#b_hello, .empty_note").hide();
    if (kind === "hub_status_disconnected") {
        $("#global_message").text(errorArray.errorHub).show();
        logError("Js get a HubConnection, its disconnected");
    } else if (kind === "status") {
        $("#settings_link").removeClass("avaliable");
        $("#connection_mode").val("неизвестен");
        if (isChangeLastStatus === 1) {
            $("#global_message").text(errorArray.errorTalvorn).show();
            isChangeLastStatus = 0;
        }
        $("#open_folder").addClass("disabled");
    }
}

// ---------------------------------------------------------------- magnets

/* The shell's list of links: each one that is a magnet link with a valid
 * TTH urn, a name and a size in digits waits in `magnetArray`. */
function magnetListReceived(links) {
    for (var i = 0; i < links.length; i++) {
        var link = String(links[i]);
        if (link.indexOf("magnet:") !== 0)
            continue;
        var args = get_args(link);
        if (!args || typeof args.dn !== "string" || !isTTHUrn(args.xt) || !isSizeText(args.xl))
            continue;
        magnetArray.push(args);
    }
}

function magnetQuery(args) {
    return "&xt=" + args.xt + "&dn=" + encodeURIComponent(args.dn) + "&xl=" + args.xl;
}

function playUrl(query) {
    return url_toXML + "play?auth_token=" + auth_token + query;
}

/* Sends the queued links, the last received first. A link leaves the queue
 * when it is sent, whatever the answer. */
function sendMagnetList() {
    if (url_toXML === undefined)
        return;
    while (magnetArray.length > 0) {
        var args = magnetArray.pop();
        if (args.hasOwnProperty("video")) {
            if (window.VelmoPlayer)
                VelmoPlayer.play(playUrl(magnetQuery(args)));
            continue;
        }
        sendMagnet(args);
    }
}

function sendMagnet(args) {
    var request = "downloads/add?auth_token=" + auth_token + magnetQuery(args);
    engineRequest(request, {
        dataType: "text",
        error: function (xhr) {
            if (xhr.status === 409)
                console.log("Файл " + args.dn + " уже есть в папке загрузок");
            logError("JS can not done \"" + request + "\"");
        }
    });
}

// ---------------------------------------------------------------- tabs

function ChangeTabs(tab) {
    var tabId = tab.id;
    var event = document.createEvent("CustomEvent");
    event.initCustomEvent("velmo:sectionChange", false, false, { tab_id: tabId });
    document.dispatchEvent(event);

    $("#control_bar .bar_button").hide();
    $("#open_folder").show();
    $("#tabs .tab").removeClass("active");
    $(tab).addClass("active");
    window.scrollTo(0, 0);

    if (tabId === "tab1") {
        $("#downloads").show();
        $("#share_manager, #search_results, #search_form").hide();
        $("#tree_wr").empty();
        isDisplayDownload = 1;
        $("#resume_all, #pause_all").addClass("hidden").show();
    } else if (tabId === "tab3") {
        $("#downloads, #search_results, #search_form").hide();
        isDisplayDownload = 0;
        $("#share_tree_btn, #share_list_btn").show();
        $("#open_folder").hide();
        if ($("#share_manager").is(":hidden")) {
            $("#share_manager").show();
            getTree($("#tree_wr"), "");
        }
    } else if (tabId === "tab4") {
        $("#search_results, #search_form").show();
        $("#share_manager, #downloads").hide();
        isDisplayDownload = 0;
        $("#open_folder, #share_tree_btn, #share_list_btn").hide();
        $("#tree_wr").empty();
    }
}

// ---------------------------------------------------------------- layout

function applyLayout() {
    var bodyHeight = $("body").height();
    $("#content").height(Math.floor(bodyHeight - 118 - $("#bottom600_90").height()));
    applyDialogLayout();
    var pathWidth = $("#content").width() - 326;
    $("#share_list .share_path").each(function () {
        if ($(this).width() > pathWidth)
            $(this).width(pathWidth);
    });
}

/* A dialog never reaches below the window: its fields scroll inside it
 * (their buttons stay in view) when the height left is too small. */
function applyDialogLayout() {
    var bodyHeight = $("body").height();
    var low = bodyHeight < 650;
    var top = low ? 0 : 70;
    $(".dialog_content").css({ top: top + "px", maxHeight: (bodyHeight - top) + "px" });
    var form = $("#common_tune .dialog_content");
    form.toggleClass("short", low && form.outerHeight() > 402);
}

// ---------------------------------------------------------------- downloads

function Load_DownloadData() {
    if (url_toXML === undefined || isCheckingDownloads)
        return;
    isCheckingDownloads = 1;
    engineRequest("downloads/list?auth_token=" + auth_token, {
        dataType: "xml",
        success: showDownloadList,
        complete: function () { isCheckingDownloads = 0; }
    });
}

/* The text of each child element of an answer's element, by tag name:
 * one pass over the children instead of a query per field. */
function childTexts(node) {
    var texts = {};
    for (var child = node.firstChild; child; child = child.nextSibling)
        if (child.nodeType === 1 && !texts.hasOwnProperty(child.nodeName))
            texts[child.nodeName] = child.textContent;
    return texts;
}

function readDownloadItem(node) {
    var field = childTexts(node);
    var text = function (name) { return field.hasOwnProperty(name) ? field[name] : ""; };
    var sizeText = text("Size");
    var speedText = text("Speed");
    return {
        tth: "urn:tree:tiger:" + text("TTH"),
        fileName: text("FileName"),
        size: sizeText === "" ? -1 : Math.floor(Number(sizeText)),
        downloaded: text("Downloaded"),
        priority: text("Priority"),
        speed: speedText === "" ? NaN : Math.floor(Number(speedText)),
        type: text("Type"),
        sources: text("Sources"),
        velmo: text("Velmo"),
        error: text("Error")
    };
}

/* The answer's elements of one tag name, in document order. */
function answerElements(answer, name) {
    return answer && answer.getElementsByTagName ? answer.getElementsByTagName(name) : [];
}

function showDownloadList(answer) {
    Download_list_old = Download_list;
    Download_list = {};
    $("#resume_all, #pause_all").addClass("hidden");
    var downloads = answerElements(answer, "Download");
    var activeCount = 0;
    for (var i = 0; i < downloads.length; i++) {
        var item = readDownloadItem(downloads[i]);
        if (item.priority !== "pause")
            activeCount++;
        if (item.fileName !== "" && item.size >= 0) {
            Download_list[item.tth] = item;
            if (hasActiveRow(item.tth))
                updateDownloadHTML(item.tth);
        }
    }
    $("#tab1 b").text("(" + downloads.length + ")");
    showGreetingIfEmpty(downloads.length);
    updateAllButtons(downloads.length, activeCount);
    checkForUpdateData();
}

function showGreetingIfEmpty(downloadCount) {
    var greeting = $("#b_hello");
    if (downloadCount === 0 && countCompleteDownloads === 0 && isDisplayDownload === 1) {
        greeting.removeClass("dtm-night dtm-morning dtm-day dtm-evening").addClass("dtm-" + getDayTime()).show();
    } else {
        greeting.hide();
    }
}

function updateAllButtons(downloadCount, activeCount) {
    var resume = $("#resume_all"), pause = $("#pause_all");
    if (downloadCount > 0) {
        $("#active_heading").show();
        if (activeCount === 0) {
            pause.addClass("hidden");
            resume.removeClass("hidden");
        } else {
            resume.toggleClass("hidden", activeCount === downloadCount);
            pause.removeClass("hidden");
        }
    } else {
        $("#active_heading").hide();
        resume.toggleClass("hidden", isDisplayDownload === 1);
        pause.toggleClass("hidden", isDisplayDownload === 1);
    }
}

function checkForUpdateData() {
    var added = [];
    var key;
    for (key in Download_list)
        if (Download_list.hasOwnProperty(key) && !Download_list_old.hasOwnProperty(key)) {
            addDownloadHTML(Download_list[key], isFirstCheckingData === 1);
            added.push(Download_list[key].fileName);
        }
    for (key in Download_list_old)
        if (Download_list_old.hasOwnProperty(key) && !Download_list.hasOwnProperty(key))
            collapseRow(findActiveRow(key));
    if (isFirstCheckingData === 1) {
        isFirstCheckingData = 0;
        return;
    }
    if (added.length)
        logInfo("add download:" + "В список загрузок добавлены файлы: " + added.join(", "));
}

function Load_CompletedData() {
    if (url_toXML === undefined || isCheckingCompletedDownloads)
        return;
    isCheckingCompletedDownloads = 1;
    engineRequest("downloads/completed/list?auth_token=" + auth_token, {
        dataType: "xml",
        success: showCompletedList,
        complete: function () { isCheckingCompletedDownloads = 0; }
    });
}

function showCompletedList(answer) {
    countCompleteDownloads = 0;
    Completed_Download_list_old = Completed_Download_list;
    Completed_Download_list = {};
    $(answer).find("Download").each(function () {
        var el = $(this);
        var field = function (name) { return el.children(name).first().text(); };
        countCompleteDownloads = 1;
        var key = "urn:tree:tiger:" + field("TTH");
        Completed_Download_list[key] = { tth: key, fileName: field("FileName"), size: field("Size"), type: field("Type") };
    });
    $("#completed_heading").toggle(countCompleteDownloads === 1);
    checkForUpdateCompletedData();
}

function checkForUpdateCompletedData() {
    var added = [];
    var key;
    for (key in Completed_Download_list_old)
        if (Completed_Download_list_old.hasOwnProperty(key) && !Completed_Download_list.hasOwnProperty(key))
            findCompletedRow(key).remove();
    for (key in Completed_Download_list)
        if (Completed_Download_list.hasOwnProperty(key) && !Completed_Download_list_old.hasOwnProperty(key)) {
            addDownloadCompletedHTML(Completed_Download_list[key], isFirstCheckingCompletedData === 1);
            added.push(Completed_Download_list[key].fileName);
        }
    if (isFirstCheckingCompletedData === 1) {
        isFirstCheckingCompletedData = 0;
        return;
    }
    if (added.length)
        logInfo("finish download: " + "Загрузка завершена: " + added.join(", "));
}

// ------------------------------------------------------- row and bar actions

function rowRequest(what, request, onSuccess) {
    logInfo("USER PRESS " + what + " \"" + request + "\"");
    engineRequest(request, {
        dataType: "text",
        success: function () {
            onSuccess();
            logSuccess("JS DONE \"" + request + "\"");
        },
        error: function () { logError("JS can not done \"" + request + "\""); }
    });
}

function onStatusButtonClick() {
    var button = $(this);
    var row = button.closest(".download_row");
    if (!row.hasClass("visible"))
        return false;
    var key = row.attr("alt");
    if (button.hasClass("pause"))
        rowRequest("PAUSE", "downloads/pause?auth_token=" + auth_token + "&xt=" + key, function () {
            setStatusButton(button, "pause");
        });
    else
        rowRequest("CONTINUE", "downloads/continue?auth_token=" + auth_token + "&xt=" + key, function () {
            setStatusButton(button, "normal");
        });
    return false;
}

function onDeleteButtonClick() {
    var row = $(this).closest(".download_row, .completed_row");
    if (!row.hasClass("visible"))
        return false;
    var path = row.hasClass("completed_row") ? "downloads/completed/del" : "downloads/del";
    rowRequest("DELETE", path + "?auth_token=" + auth_token + "&xt=" + row.attr("alt"), function () {
        collapseRow(row);
    });
    return false;
}

function onPlayButtonClick() {
    var button = $(this);
    var row = button.closest(".download_row, .completed_row");
    if (!row.hasClass("visible") || !button.hasClass("visible"))
        return false;
    var key = row.attr("alt");
    var item = row.hasClass("completed_row") ? Completed_Download_list[key] : Download_list[key];
    if (item && window.VelmoPlayer)
        VelmoPlayer.play(playUrl("&xt=" + key + "&dn=" + encodeURIComponent(item.fileName) + "&xl=" + item.size));
    return false;
}

function onResumeAll() {
    rowRequest("CONTINUE", "downloads/continue?auth_token=" + auth_token + "&xt=all", function () {
        $("#active_list .status_button.play").each(function () { setStatusButton($(this), "normal"); });
    });
    return false;
}

function onPauseAll() {
    rowRequest("PAUSE", "downloads/pause?auth_token=" + auth_token + "&xt=all", function () {
        $("#active_list .status_button.pause").each(function () { setStatusButton($(this), "pause"); });
    });
    return false;
}

/* The folder link: "file://" and the download folder with each piece after
 * the first URI-encoded; the shell opens it with the system. */
function downloadFolderUrl(folder) {
    var pieces = String(folder).replace(/\\/g, "/").split("/");
    for (var i = 1; i < pieces.length; i++)
        pieces[i] = encodeURIComponent(pieces[i]);
    if (pieces[0] !== "")
        pieces.unshift("");
    return "file://" + pieces.join("/");
}

// ---------------------------------------------------------------- start

$(document).ready(function () {
    if (window.VelmoBrowser && VelmoBrowser.onMagnetListReceived)
        VelmoBrowser.onMagnetListReceived.connect(magnetListReceived);

    $("#tabs .tab").click(function () { ChangeTabs(this); return false; });
    $("#active_list, #completed_list")
        .on("click", ".status_button", onStatusButtonClick)
        .on("click", ".delete_button", onDeleteButtonClick)
        .on("click", ".play_button", onPlayButtonClick);
    $("#resume_all").click(onResumeAll);
    $("#pause_all").click(onPauseAll);
    $("#open_folder a").click(function () {
        $(this).attr("href", downloadFolderUrl(UserDirectory));
    });

    $(window).resize(applyLayout);
    applyLayout();
    check_StatusVelmoClient();
    setInterval(check_StatusVelmoClient, delayAskTalvorn);
});
