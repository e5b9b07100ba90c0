/* The settings dialog and its download-folder chooser. A save sends its
 * writes asynchronously, one after another in the order the dialog lists the
 * settings: the engine answers a write only once it is on disk, and a
 * synchronous request would hold the page's thread (velmo3's GUI thread)
 * for as long as the disk does. */

var TALVORNSettings = {
    DownloadDirectory: "", TCPPort: "", UDPPort: "", DownloadSlots: "", UploadSlots: "",
    DownloadSpeedLimit: "", UploadSpeedLimit: "", UploadStatus: "enabled"
};
var UploadsStatusArray = { enabled: false, disabled: true };
var COUNT_SETTINGS = ["TCPPort", "UDPPort", "DownloadSlots", "UploadSlots"];
var SPEED_SETTINGS = ["DownloadSpeedLimit", "UploadSpeedLimit"];
var GREY_BORDER = "1px solid #adadaf";
var RED_BORDER = "1px solid red";
// True from a save's first request until its last answer is in.
var isSavingSettings = false;

function settingField(name) {
    return $("#common_tune [name='" + name + "']");
}

function initSettings() {
    if (!$("#settings_link").hasClass("avaliable"))
        return false;
    // A save still waiting for answers keeps the dialog as it stands, closed
    // meanwhile or not: its answers land there, and the fields keep what it
    // sends.
    if (isSavingSettings) {
        $("#common_tune").show();
        applyDialogLayout();
        return false;
    }
    loadLocalSettings();
    loadCurSettings();
    showSettings();
    return false;
}

function loadLocalSettings() {
    $("#vlcDeinterlace").prop("checked", window.localStorage.getItem("vlcDeinterlace") !== null);
}

function saveLocalSettings() {
    if ($("#vlcDeinterlace").prop("checked"))
        window.localStorage.setItem("vlcDeinterlace", "blend");
    else
        window.localStorage.removeItem("vlcDeinterlace");
}

function loadCurSettings() {
    $("#common_tune .error_line").hide();
    $("#common_tune .field_error").remove();
    // The connection mode is not a setting: it follows the engine's status
    // and keeps what the last status said.
    $("#common_tune input[type=text]").not("#connection_mode").val("");
    var request = "settings/list?auth_token=" + auth_token;
    var sent = engineRequest(request, {
        dataType: "xml",
        success: function (answer) {
            $("#common_tune .error_line").hide();
            var settings = $(answer).find("Settings").first();
            $.each(["DownloadDirectory", "TCPPort", "UDPPort", "DownloadSlots", "UploadSlots",
                "DownloadSpeedLimit", "UploadSpeedLimit"], function (n, name) {
                TALVORNSettings[name] = settings.children(name).first().text();
            });
            TALVORNSettings.UploadStatus = uploads_status;
        },
        error: function () { logError("JS can not done \"" + request + "\""); },
        complete: fillSettingFields
    });
    if (!sent)
        fillSettingFields();
}

function fillSettingFields() {
    settingField("DownloadDirectory").val(TALVORNSettings.DownloadDirectory);
    $.each(COUNT_SETTINGS, function (n, name) { settingField(name).val(TALVORNSettings[name]); });
    $.each(SPEED_SETTINGS, function (n, name) {
        var shown = checkBiForTune(TALVORNSettings[name]);
        settingField(name).val(shown.value);
        $("#" + name + "_unit").val(shown.unit);
    });
    $("#controlUploads").prop("checked", UploadsStatusArray[TALVORNSettings.UploadStatus] === true);
}

function checkBiForTune(count) {
    var b = Math.floor(Number(count)) || 0;
    if (b >= 1048576)
        return { value: Math.floor(100 * b / 1048576) / 100, unit: "mbite" };
    if (b >= 1024)
        return { value: Math.floor(100 * b / 1024) / 100, unit: "kbite" };
    return { value: b, unit: "kbite" };
}

function showSettings() {
    $("#common_tune > .dialog_content > .error_line").hide();
    $("#common_tune input, #common_tune select").css("border", GREY_BORDER);
    $("#common_tune .dialog_content").removeClass("short");
    $("#common_tune").show();
    applyDialogLayout();
}

function hideSettings() {
    $("#common_tune").hide();
    return false;
}

/* A whole number the engine takes, from the field's text, or NaN. Only
 * digits (and a leading minus, refused below) count: "12abc" is not 12. */
function parseSettingNumber(text) {
    var trimmed = $.trim(text);
    return /^-?[0-9]+$/.test(trimmed) ? Math.floor(Number(trimmed)) : NaN;
}

function markField(name, message) {
    var field = settingField(name);
    $("#common_tune .field_error." + name).remove();
    if (!message) {
        field.css("border", GREY_BORDER);
        return;
    }
    field.css("border", RED_BORDER);
    var line = $("#common_tune > .dialog_content > .error_line").first().clone()
        .addClass("field_error " + name).text(message).show();
    $("#common_tune form").prepend(line);
}

/* `answered(taken)` runs once the engine has answered. */
function sendSetting(name, value, answered) {
    var request = "/settings/set?name=" + name + "&value=" + encodeURIComponent(value) + "&auth_token=" + auth_token;
    var sent = engineRequest(request, {
        dataType: "text",
        success: function () { answered(true); },
        error: function () {
            logError("JS can not done \"" + request + "\"");
            answered(false);
        }
    });
    if (!sent)
        answered(false);
}

/* Sends the changes ({name, value}) one at a time, each once the one before
 * is answered, so that a refused folder is known before the next goes out;
 * then `done(allTaken)`. */
function sendSettings(changes, allTaken, done) {
    var change = changes.shift();
    if (!change) {
        done(allTaken);
        return;
    }
    sendSetting(change.name, change.value, function (taken) {
        if (taken)
            settingTaken(change.name, change.value);
        else
            refuseByEngine(change.name);
        sendSettings(changes, allTaken && taken, done);
    });
}

/* An accepted folder becomes the one the engine holds, which the chooser
 * marks and the next save compares with. */
function settingTaken(name, value) {
    markField(name, null);
    if (name === "DownloadDirectory")
        TALVORNSettings.DownloadDirectory = value;
}

/* The dialog's own error line tells that the engine refused a setting. */
function refuseByEngine(name) {
    settingField(name).css("border", RED_BORDER);
    $("#common_tune > .dialog_content > .error_line").text(errorArray.errorGlobalSettings).show();
}

/* Checks one changed number setting and queues it in `changes`; a value
 * the page refuses is marked at once and gives false. */
function checkNumberSetting(name, value, maximum, changes) {
    if (isNaN(value) || value < 0 || (maximum !== undefined && value > maximum)) {
        markField(name, errorArray[name]);
        return false;
    }
    markField(name, null);
    changes.push({ name: name, value: String(value) });
    return true;
}

function saveGlobalSettings() {
    saveLocalSettings();
    if (url_toXML === undefined || isSavingSettings)
        return false;
    // The dialog's error line speaks of this save's refusals only.
    $("#common_tune > .dialog_content > .error_line").hide();
    var checked = true;
    var changes = [];
    $.each(COUNT_SETTINGS, function (n, name) {
        var text = settingField(name).val();
        if (text === TALVORNSettings[name]) {
            markField(name, null);
            return;
        }
        var isPort = name === "TCPPort" || name === "UDPPort";
        if (!checkNumberSetting(name, parseSettingNumber(text), isPort ? 65535 : undefined, changes))
            checked = false;
    });
    var folder = settingField("DownloadDirectory").val();
    if (folder === TALVORNSettings.DownloadDirectory)
        markField("DownloadDirectory", null);
    else
        changes.push({ name: "DownloadDirectory", value: folder });
    $.each(SPEED_SETTINGS, function (n, name) {
        var number = parseSettingNumber(String(settingField(name).val()).split(".")[0]);
        var value = number * size_dictionary[$("#" + name + "_unit").val()];
        if (value === Number(TALVORNSettings[name]) || shownUnchanged(name)) {
            markField(name, null);
            return;
        }
        if (!checkNumberSetting(name, value, undefined, changes))
            checked = false;
    });
    showSaving(true);
    sendSettings(changes, checked, function (success) {
        saveUploadsSwitch(function () {
            showSaving(false);
            if (success)
                $("#common_tune").hide();
            applyDialogLayout();
        });
    });
    applyDialogLayout();
    return false;
}

/* While a save's answers are out, its button starts no second save. */
function showSaving(saving) {
    isSavingSettings = saving;
    $("#save_settings").prop("disabled", saving);
}

/* A limit the user did not edit is not sent again, even when the dialog
 * shows it rounded (2.5 KB/s of 2600 bytes/s). */
function shownUnchanged(name) {
    var shown = checkBiForTune(TALVORNSettings[name]);
    return String(settingField(name).val()) === String(shown.value) && $("#" + name + "_unit").val() === shown.unit;
}

/* Then `done`, once the engine has answered (or at once when the switch is
 * unchanged). */
function saveUploadsSwitch(done) {
    var stopped = $("#controlUploads").prop("checked");
    if (stopped === UploadsStatusArray[TALVORNSettings.UploadStatus]) {
        done();
        return;
    }
    var request = "uploads/" + (stopped ? "disable" : "enable") + "?auth_token=" + auth_token;
    var sent = engineRequest(request, {
        dataType: "text",
        success: function () {
            TALVORNSettings.UploadStatus = stopped ? "disabled" : "enabled";
            logSuccess("JS DONE \"" + request + "\"");
        },
        error: function () { logError("JS can not done \"" + request + "\""); },
        complete: done
    });
    if (!sent)
        done();
}

// ---------------------------------------------------------------- folder chooser

function folderTextMatches(a, b) {
    return stripTrailingSeparator(a) === stripTrailingSeparator(b);
}

/* Opens the tree down to the folder the engine holds and marks it: a folder
 * picked but not saved yet, or refused, is not the current one. */
function findPathToFolder(item, path) {
    var target = TALVORNSettings.DownloadDirectory;
    getFolderTree(item, path, function () {
        item.children(".tree_children").children(".tree_item").each(function () {
            var child = $(this);
            var childPath = child.attr("alt");
            if (!pathContains(childPath, target))
                return;
            if (!folderTextMatches(childPath, target)) {
                child.addClass("open");
                findPathToFolder(child, childPath);
            } else {
                var inner = child.children(".inner").addClass("shared");
                inner.children(".choose_link").remove();
                inner.append($("<span class='share_note'>текущая выбранная папка</span>"));
            }
        });
    });
}

function getFolderTree(item, path, done) {
    if (url_toXML === undefined)
        return;
    item.children(".tree_children").remove();
    var request = "filesystem?path=" + encodeURIComponent(path) + "&auth_token=" + auth_token;
    engineRequest(request, {
        dataType: "xml",
        success: function (answer) {
            var location = $(answer).find("Location").first();
            var prefix = location.attr("path") || "";
            var children = $("<div class='tree_children'></div>");
            $.each(["MountPoint", "Dir"], function (n, kind) {
                location.children(kind).each(function () {
                    var name = $(this).text();
                    var child = makeTreeItem(prefix + name, name, kind);
                    child.children(".inner").append(
                        $("<a href='#' class='choose_link'>выбрать эту папку для загрузок</a>").data("path", prefix + name));
                    children.append(child);
                });
            });
            item.append(children);
        },
        error: function () { logError("JS can not done \"" + request + "\""); },
        complete: function () {
            if (done)
                done();
        }
    });
}

function selectNewFolder(link) {
    settingField("DownloadDirectory").val(link.data("path"));
    $("#folder_tune").hide();
    return false;
}

$(document).ready(function () {
    $("#settings_link").click(initSettings);
    $("#save_settings").click(saveGlobalSettings);
    $("#common_tune .cancel, #common_tune .close").click(hideSettings);
    $("#common_tune form").submit(saveGlobalSettings);
    $("#change_folder").click(function () {
        var tree = $("#folder_tree").empty();
        $("#folder_tune").show();
        findPathToFolder(tree, "");
        return false;
    });
    $("#folder_tune .close").click(function () { $("#folder_tune").hide(); return false; });
    $("#folder_tree")
        .on("click", ".tree_name", function () {
            ShareTreeManager($(this).closest(".tree_item"), getFolderTree);
            return false;
        })
        .on("click", ".choose_link", function () { return selectNewFolder($(this)); });
});
