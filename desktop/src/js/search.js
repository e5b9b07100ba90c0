/* The search form, the searches the engine runs for the page, their merged
 * hits and their tabs. Hits are drawn with .text()/.attr() only, their
 * names and nicks (other users' texts) without bidirectional controls. */

var delaySearchRes = 751;
var MAX_SEARCH_ROWS = 250;
var SearchList = {};
var currentActiveSearchID;

var DictionarySearch = {
    type: {
        AUDIO: "Аудио", ARCHIVE: "Сжатый", DOC: "Документ", EXE: "Исполняемый", IMAGE: "Изображение",
        VIDEO: "Видео", CD: "CD-DVD", FOLDER: "Папка", TTH: "TTH", UNKNOWN: "", ANY: "Любой"
    },
    size: { BIGGER: "не менее", LOWER: "не более" },
    unit: { bite: "Б", kbite: "КБ", mbite: "МБ", gbite: "ГБ" }
};

var conformityArr = {
    col1: { field: "total", kind: "number" },
    col2: { field: "name", kind: "string" },
    col3: { field: "size", kind: "number" },
    col4: { field: "type", kind: "string" }
};

function searchPanel(id) {
    return $(document.getElementById("res" + id));
}

function searchTab(id) {
    return $("#search_tabs li").filter(function () { return $(this).data("searchId") === id; });
}

function onSizeKindChange() {
    var none = $("#search_size_kind").val() === "";
    $("#search_size").val("").prop("disabled", none).prop("readonly", none);
    $("#search_unit").prop("disabled", none);
}

function getSearchQuery() {
    if (url_toXML === undefined)
        return false;
    var query = $("#search_query").val();
    var type = $("#search_type").val();
    var sizeKind = $("#search_size_kind").val();
    var sizeField = $("#search_size");
    var sizeText = sizeField.val();
    if (sizeText !== "" && !/^[0-9]+$/.test(sizeText)) {
        sizeField.addClass("bad").val("");
        return false;
    }
    sizeField.removeClass("bad");
    var unit = $("#search_unit").val();
    var bytes = sizeText === "" ? 0 : Math.floor(Number(sizeText)) * size_dictionary[unit];
    var request = "/search/add?q=" + encodeURIComponent(query) + "&type=" + encodeURIComponent(type) +
        "&rt=" + sizeKind + "&rs=" + (bytes === 0 ? "" : bytes) + "&auth_token=" + auth_token;
    engineRequest(request, {
        dataType: "text",
        success: function (answer) {
            $($.parseXML(answer)).find("id").each(function () {
                openSearch($(this).text(), query, type, sizeKind, sizeText, unit);
            });
        },
        error: function () { logError("JS can not done \"" + request + "\""); }
    });
    return false;
}

function openSearch(id, query, type, sizeKind, sizeText, unit) {
    $("#no_searches").hide();
    currentActiveSearchID = id;
    SearchList[id] = { waitTime: "", expireTime: "", search: [], timeOutID: 0, TTHList: {} };
    $("#search_panels .search_panel").hide();
    $("#search_tabs li").removeClass("active");
    var tab = $("<li class='active'></li>").data("searchId", id).attr("title", query);
    tab.append($("<span class='search_tab_text'></span>").text(query),
        $("<a href='#' class='search_tab_close'>×</a>").attr("title", "удалить"));
    $("#search_tabs").append(tab);
    var panel = $("#search_template").clone().attr("id", "res" + id).addClass("search_panel").show();
    panel.find(".search_summary").text(searchSummary(query, type, sizeKind, sizeText, unit));
    $("#search_panels").append(panel);
    get_SearchRes(id);
    $("#search_query").val("");
    $("#search_type").val("ANY");
    $("#search_size_kind").val("");
    $("#search_size").val("");
    $("#search_unit").val("bite");
}

function searchSummary(query, type, sizeKind, sizeText, unit) {
    var text = "Вы искали \"" + query + "\"";
    text += type !== "ANY" ? "  с типом \"" + DictionarySearch.type[type] + "\"" : "  любого типа";
    if (sizeKind === "" || sizeText === "")
        text += ", любого размера";
    else
        text += ", размером " + DictionarySearch.size[sizeKind] + " " + sizeText + DictionarySearch.unit[unit];
    return text;
}

function get_SearchRes(id) {
    if (url_toXML === undefined)
        return;
    engineRequest("/search/get?auth_token=" + auth_token + "&id=" + id + "&count=" + MAX_SEARCH_ROWS, {
        dataType: "text",
        success: function (answer) { searchAnswered(id, answer); },
        error: function () { searchEnded(id); }
    });
}

function searchAnswered(id, answer) {
    var record = SearchList[id];
    if (!record)
        return;
    var doc = $($.parseXML(answer));
    record.waitTime = doc.find("WaitTime").first().text();
    record.expireTime = doc.find("ExpireTime").first().text();
    if (record.waitTime !== "" && record.waitTime !== "0") {
        drawWaitTime(id, Number(record.waitTime));
        return;
    }
    searchPanel(id).find(".search_wait").text("");
    doc.find("Results").children("Result").each(function () {
        addHit(record, readHit(this));
    });
    record.timeOutID = setTimeout(function () { get_SearchRes(id); }, delaySearchRes);
    drawResults(id);
}

function readHit(node) {
    var el = $(node);
    var field = function (name) { return el.children(name).first().text(); };
    return {
        tth: "urn:tree:tiger:" + field("TTH"), file: field("File"), name: field("Name"), type: field("Type"),
        size: field("Size"), nick: field("Nick"), slots: field("Slots"), freeSlots: field("FreeSlots"), total: 1
    };
}

/* Folders and hits without a usable TTH or size cannot be downloaded or
 * played, so they are not shown. */
function addHit(record, hit) {
    if (hit.type === "Folder" || hit.type === "FOLDER" || !isTTHUrn(hit.tth) || !isSizeText(hit.size))
        return;
    if (record.TTHList.hasOwnProperty(hit.tth)) {
        record.search[record.TTHList[hit.tth]].total++;
        return;
    }
    record.TTHList[hit.tth] = record.search.length;
    record.search.push(hit);
}

function rebuildTTHList(record) {
    record.TTHList = {};
    for (var i = 0; i < record.search.length; i++)
        record.TTHList[record.search[i].tth] = i;
}

function searchEnded(id) {
    var record = SearchList[id];
    if (!record)
        return;
    clearTimeout(record.timeOutID);
    if (record.timeOutID > 0) {
        record.timeOutID = -1;
        var panel = searchPanel(id);
        var arrow = panel.find(".sort_arrow").not(".hidden").first();
        if (!arrow.length)
            arrow = panel.find(".col1 .sort_arrow");
        var direction = flipArrow(arrow);
        sortHits(record, arrow.closest("th").data("col"), direction);
        panel.find(".sort_arrow").addClass("hidden");
        drawResults(id);
        arrow.removeClass("hidden");
    }
    logError("JS can not done \"/search/get id=" + id + "\"");
}

function drawWaitTime(id, n) {
    var record = SearchList[id];
    var tick = function () {
        if (!SearchList[id])
            return;
        searchPanel(id).find(".search_wait").text("До начала поиска осталось " + n + " сек");
        if (n === 0) {
            get_SearchRes(id);
            return;
        }
        n--;
        record.timeOutID = setTimeout(tick, 1000);
    };
    tick();
}

function drawResults(id) {
    var record = SearchList[id];
    var table = searchPanel(id).find("table.search_table");
    table.find("tr.hit").remove();
    var rows = document.createDocumentFragment();
    for (var i = 0; i < record.search.length && i < MAX_SEARCH_ROWS; i++)
        rows.appendChild(hitRow(record.search[i])[0]);
    (table.children("tbody")[0] || table[0]).appendChild(rows);
}

function hitRow(hit) {
    var magnet = "xt=" + hit.tth + "&dn=" + encodeURIComponent(hit.name) + "&xl=" + hit.size;
    var users = $("<td class='col1'></td>");
    var nick = withoutBidiControls(hit.nick);
    if (hit.total === 1)
        users.text(nick).attr("title", nick);
    else
        users.text(hit.total + pluralize(hit.total, usersPluralArray1));
    var name = $("<td class='col2'></td>");
    if (isPlayableType(hit.type))
        name.append($("<a href='#' class='hit_play'></a>").attr("title", "Смотреть сейчас").data("magnet", magnet));
    var shown = withoutBidiControls(hit.name);
    name.append($("<a href='#' class='hit_link'></a>").text(shown).attr("title", shown).data("magnet", magnet));
    var type = DictionarySearch.type.hasOwnProperty(hit.type) ? DictionarySearch.type[hit.type] : "";
    return $("<tr class='hit'></tr>").append(users, name,
        $("<td class='col3'></td>").text(checkBit(hit.size, downloadArray)),
        $("<td class='col4'></td>").text(type));
}

/* Trades "up" for "down" (or back) and gives the direction to sort in. */
function flipArrow(arrow) {
    if (arrow.hasClass("up")) {
        arrow.removeClass("up").addClass("down");
        return 1;
    }
    arrow.removeClass("down").addClass("up");
    return -1;
}

function Comparator(field, direction, kind) {
    return function (a, b) {
        if (kind === "number")
            return direction * (Number(a[field]) - Number(b[field]));
        return direction * String(a[field]).localeCompare(String(b[field]));
    };
}

function sortHits(record, col, direction) {
    var sort = conformityArr[col];
    record.search.sort(Comparator(sort.field, direction, sort.kind));
    rebuildTTHList(record);
}

function onSortClick() {
    var arrow = $(this);
    var id = $("#search_tabs li.active").data("searchId");
    var record = SearchList[id];
    if (!record)
        return false;
    currentActiveSearchID = id;
    var direction = flipArrow(arrow);
    clearTimeout(record.timeOutID);
    sortHits(record, arrow.closest("th").data("col"), direction);
    var panel = searchPanel(id);
    panel.find(".sort_arrow").addClass("hidden");
    drawResults(id);
    arrow.removeClass("hidden");
    get_SearchRes(id);
    return false;
}

function onSearchTabClick() {
    var tab = $(this).closest("li");
    $("#search_panels .search_panel").hide();
    searchPanel(tab.data("searchId")).show();
    $("#search_tabs li").removeClass("active");
    tab.addClass("active");
    return false;
}

function onSearchTabClose() {
    var tab = $(this).closest("li");
    var id = tab.data("searchId");
    var wasActive = tab.hasClass("active");
    // Its poll ends with it: an answer still on its way finds no record,
    // and the engine's 404 for the deleted search finds no panel to sort.
    if (SearchList[id]) {
        clearTimeout(SearchList[id].timeOutID);
        delete SearchList[id];
    }
    tab.remove();
    searchPanel(id).remove();
    if (wasActive) {
        $("#search_tabs li").first().addClass("active");
        $("#search_panels .search_panel").first().show();
    }
    if (!$("#search_tabs li").length)
        $("#no_searches").show();
    var request = "/search/del?auth_token=" + auth_token + "&id=" + id;
    engineRequest(request, {
        dataType: "text",
        success: function () { logSuccess("JS DONE \"" + request + "\""); },
        error: function () { logError("JS can not done \"" + request + "\""); }
    });
    return false;
}

function onHitClick() {
    var request = "downloads/add?auth_token=" + auth_token + "&" + $(this).data("magnet");
    engineRequest(request, {
        dataType: "text",
        error: function (xhr) {
            if (xhr.status !== 409)
                logError("JS can not done \"" + request + "\"");
        }
    });
    return false;
}

function onHitPlayClick() {
    if (window.VelmoPlayer)
        VelmoPlayer.play(url_toXML + "play?auth_token=" + auth_token + "&" + $(this).data("magnet"));
    return false;
}

$(document).ready(function () {
    $("#search_form").submit(getSearchQuery);
    $("#search_size_kind").change(onSizeKindChange);
    $("#search_tabs")
        .on("click", ".search_tab_text", onSearchTabClick)
        .on("click", ".search_tab_close", onSearchTabClose);
    $("#search_panels")
        .on("click", ".sort_arrow", onSortClick)
        .on("click", ".hit_link", onHitClick)
        .on("click", ".hit_play", onHitPlayClick);
});
