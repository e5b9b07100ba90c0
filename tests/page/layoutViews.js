/* The page's views filled with the longest texts they meet, and a check of
 * their layout: loaded into the page both in headless Chromium (layout.test.js)
 * and inside velmo3's own web view (desktop/tests), so ES5 only.
 *
 * The views are drawn by the page's own functions from engine answers made
 * here; no engine is needed. `velmoLayout.show(view)` opens one view,
 * `velmoLayout.problems()` lists what is laid out wrong in what is shown. */
(function () {
    var NAMES = [
        "Очень длинное название фильма с субтитрами и тремя звуковыми дорожками (2026) BDRip 1080p.mkv",
        "Сериал — сезон 1, серия 12 из 24, русская озвучка и оригинал.avi",
        "song.mp3"
    ];
    var LONG_PATH = "/home/user/Видео/Фильмы и сериалы, которые я собирал долгие годы/" +
        "Зарубежные/Классика кино/Очень длинное название папки с фильмами/";
    // Just under a terabyte: the widest figure the header shows.
    var SHARE_SIZE = "1099511627775";
    var SPEED = "1072668082176";

    function tth(letter) {
        return new Array(40).join(letter);
    }

    function xml(text) {
        return new DOMParser().parseFromString(text, "text/xml");
    }

    function element(name, value) {
        var node = document.createElement("x");
        node.appendChild(document.createTextNode(value));
        return "<" + name + ">" + node.innerHTML + "</" + name + ">";
    }

    function statusAnswer(hub) {
        return xml("<Status>" + element("HubConnection", hub) + element("Uploads", "enabled") +
            element("DownloadDir", LONG_PATH) + element("ShareSize", SHARE_SIZE) +
            element("HubMode", "passive") + element("DownloadSpeed", SPEED) +
            element("UploadSpeed", SPEED) + "</Status>");
    }

    function download(letter, name, priority, error) {
        return "<Download>" + element("TTH", tth(letter)) + element("FileName", name) +
            element("Size", "1073741824000") + element("Downloaded", "536870912000") +
            element("Priority", priority) + element("Speed", "1048576000") + element("Type", "VIDEO") +
            element("Sources", "1234") + element("Velmo", "1000") + element("Error", error) + "</Download>";
    }

    function completed(letter, name) {
        return "<Download>" + element("TTH", tth(letter)) + element("FileName", name) +
            element("Size", "1073741824000") + element("Type", "VIDEO") + "</Download>";
    }

    function searchAnswer() {
        var results = "";
        for (var i = 0; i < 12; i++)
            results += "<Result>" + element("Type", i % 2 ? "VIDEO" : "AUDIO") +
                element("Name", NAMES[i % NAMES.length]) + element("TTH", tth("BCDEFGHIJKLMN".charAt(i))) +
                element("File", LONG_PATH + NAMES[i % NAMES.length]) + element("Size", "1073741824000") +
                element("Nick", "очень_длинный_ник_пользователя_" + i) + element("Slots", "3") +
                element("FreeSlots", "1") + "</Result>";
        return "<Search>" + element("WaitTime", "0") + element("ExpireTime", "60") +
            "<Results>" + results + "</Results></Search>";
    }

    // A loaded 600 x 90 banner in the strip above the header, as the
    // advertising network gives one.
    function putBanner() {
        if ($("#bottom600_90 .layout-banner").length)
            return;
        $("#bottom600_90").append($("<div class='abver-banner layout-banner'></div>")
            .css({ width: "600px", height: "90px", background: "#c8ccd2" }));
    }

    function fillDownloads(withRows) {
        success_StatusVelmoClient(statusAnswer("connected"));
        showCompletedList(xml("<Downloads>" + (withRows ?
            completed("P", NAMES[0]) + completed("Q", NAMES[2]) : "") + "</Downloads>"));
        showDownloadList(xml("<Downloads>" + (withRows ?
            download("C", NAMES[0], "normal", "") + download("D", NAMES[1], "pause", "") +
            download("E", NAMES[0], "normal", "Не удалось открыть файл для записи: нет места на диске") : "") +
            "</Downloads>"));
    }

    function fillShareList() {
        ShareList = [
            { url: LONG_PATH, name: "Фильмы", size: SHARE_SIZE, type: "dir" },
            { url: LONG_PATH + NAMES[0], name: "film", size: "1073741824000", type: "file" },
            { url: "/home/user/music/", name: "music", size: "1024", type: "dir" }
        ];
    }

    var views = {
        greeting: function () {
            ChangeTabs(document.getElementById("tab1"));
            fillDownloads(false);
        },
        downloads: function () {
            ChangeTabs(document.getElementById("tab1"));
            fillDownloads(true);
        },
        search: function () {
            success_StatusVelmoClient(statusAnswer("connected"));
            ChangeTabs(document.getElementById("tab4"));
            if (!SearchList.layout1) {
                openSearch("layout1", NAMES[0], "VIDEO", "BIGGER", "700", "mbite");
                searchAnswered("layout1", searchAnswer());
                openSearch("layout2", NAMES[1], "ANY", "", "", "bite");
                searchAnswered("layout2", searchAnswer());
            }
            $("#search_query").val(NAMES[0]);
        },
        share: function () {
            success_StatusVelmoClient(statusAnswer("connected"));
            fillShareList();
            ChangeTabs(document.getElementById("tab3"));
            showShareView(false);
        },
        settings: function () {
            success_StatusVelmoClient(statusAnswer("disconnected"));
            TALVORNSettings.DownloadDirectory = LONG_PATH;
            TALVORNSettings.DownloadSpeedLimit = "1610612736";
            TALVORNSettings.UploadSpeedLimit = "2048";
            $.each(["TCPPort", "UDPPort"], function (n, name) { TALVORNSettings[name] = "65535"; });
            $.each(["DownloadSlots", "UploadSlots"], function (n, name) { TALVORNSettings[name] = "100"; });
            initSettings();
            $("#common_tune .error_line").first().text(errorArray.errorGlobalSettings).show();
        },
        player: function () {
            $("#vlc-popup").removeClass("hidden");
            $("#vlcplayer").removeClass("standby");
            $("#vlcplayer .vlc_title").text(NAMES[0]).show();
            $("#vlcplayer .vlc_time_current").text("01:23:45");
            $("#vlcplayer .vlc_time_full").text("02:34:56");
            $("#vlcplayer .vlc_select_label, #vlcplayer .vlc_audio, #vlcplayer .vlc_subtitle").show();
            $("#vlcplayer .vlc_audio").append("<option>Русский</option>");
            $("#vlcplayer .vlc_subtitle").append("<option>Английские</option>");
        }
    };

    function closeAll() {
        $(".dialog").hide();
        $("#vlc-popup").addClass("hidden");
    }

    function show(view) {
        // Rows appear and go at once: a row caught mid-animation is no layout.
        $.fx.off = true;
        putBanner();
        closeAll();
        views[view]();
        applyLayout();
    }

    // ------------------------------------------------------------ checks

    function box(node) {
        var r = node.getBoundingClientRect();
        return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    }

    function visible(node) {
        var r = node.getBoundingClientRect();
        return r.width > 0 && r.height > 0 && $(node).is(":visible") &&
            window.getComputedStyle(node).visibility !== "hidden";
    }

    function overlap(a, b) {
        // One pixel of touching is no overlap.
        return Math.min(a.right, b.right) - Math.max(a.left, b.left) > 1 &&
            Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 1;
    }

    function describe(node) {
        return node.id ? "#" + node.id : (node.className ? "." + String(node.className).split(" ")[0] : node.nodeName) +
            (node.textContent ? " \"" + $.trim(node.textContent).substring(0, 30) + "\"" : "");
    }

    function noOverlaps(nodes, where, problems) {
        for (var i = 0; i < nodes.length; i++)
            for (var j = i + 1; j < nodes.length; j++)
                if (overlap(box(nodes[i]), box(nodes[j])))
                    problems.push(where + ": " + describe(nodes[i]) + " overlaps " + describe(nodes[j]));
    }

    function inside(node, frame, what, problems) {
        var b = box(node);
        if (b.left < frame.left - 0.5 || b.top < frame.top - 0.5 || b.right > frame.right + 0.5 ||
            b.bottom > frame.bottom + 0.5)
            problems.push(what + ": " + describe(node) + " is outside [" + [frame.left, frame.top, frame.right,
                frame.bottom].join(",") + "]: " + [b.left, b.top, b.right, b.bottom].join(","));
    }

    function shown(selector) {
        return $(selector).filter(function () { return visible(this); }).get();
    }

    var WINDOW = function () {
        return { left: 0, top: 0, right: document.documentElement.clientWidth,
            bottom: document.documentElement.clientHeight };
    };

    // Text cut off at a box's bottom or right edge.
    function notClipped(selector, what, problems) {
        $.each(shown(selector), function (n, node) {
            if (node.scrollHeight > node.clientHeight + 1)
                problems.push(what + ": " + describe(node) + " cuts its text off at the bottom (" +
                    node.scrollHeight + " > " + node.clientHeight + ")");
        });
    }

    // Every part of a settings row on the line of its label.
    function rowsOnOneLine(problems) {
        $.each(shown("#common_tune .row"), function (n, row) {
            var parts = $(row).children().filter(function () { return visible(this); }).get();
            var top = -Infinity, bottom = Infinity;
            $.each(parts, function (m, part) {
                var b = box(part);
                top = Math.max(top, b.top);
                bottom = Math.min(bottom, b.bottom);
            });
            if (parts.length > 1 && top >= bottom)
                problems.push("settings: a part of the row " + describe(row) + " wraps under its label");
        });
    }

    function problems() {
        var list = [];
        var screen = WINDOW();
        var header = shown("#header .logo, #header .speed, #settings_link, #tabs .tab");
        noOverlaps(header, "header", list);
        $.each(header, function (n, node) { inside(node, screen, "header", list); });
        var bar = shown("#control_bar .bar_button, #search_form input, #search_form select, #search_form label");
        noOverlaps(shown("#control_bar .bar_button, #search_form label, #search_form > input, #search_form > select"),
            "control bar", list);
        $.each(bar, function (n, node) { inside(node, screen, "control bar", list); });
        inside($("#content")[0], screen, "content", list);
        notClipped(".download_row, .completed_row, #b_hello .tile", "downloads", list);
        $.each(shown(".download_row, .completed_row"), function (n, row) {
            noOverlaps($(row).children().filter(function () { return visible(this); }).get(), "download row", list);
        });
        $.each(shown(".share_row"), function (n, row) {
            noOverlaps($(row).children().filter(function () { return visible(this); }).get(), "share list", list);
            inside(row, screen, "share list", list);
        });
        var content = $("#content")[0];
        if (content.scrollWidth > content.clientWidth + 1)
            list.push("content: wider than the window (" + content.scrollWidth + " > " + content.clientWidth + ")");
        if ($("#common_tune").is(":visible")) {
            rowsOnOneLine(list);
            $.each(shown("#save_settings, #common_tune .cancel, #common_tune .close"), function (n, node) {
                inside(node, screen, "settings", list);
            });
            inside($("#common_tune .dialog_content")[0], screen, "settings", list);
        }
        if (!$("#vlc-popup").hasClass("hidden")) {
            inside($("#vlcplayer")[0], screen, "player", list);
            var controls = shown("#vlcplayer .vlc_play, #vlcplayer .vlc_volume, #vlcplayer .vlc_mute, " +
                "#vlcplayer .vlc_time, #vlcplayer .vlc_full, #vlcplayer .vlc_exit, #vlcplayer select");
            noOverlaps(controls, "player", list);
            $.each(controls, function (n, node) { inside(node, box($("#vlcplayer")[0]), "player", list); });
        }
        return list;
    }

    window.velmoLayout = {
        views: ["greeting", "downloads", "search", "share", "settings", "player"],
        show: show,
        problems: problems
    };
})();
