/* The player popup around the VLC web plug-in (`fbvlc`, type
 * "application/x-fb-vlc"): showing and hiding it, the control panel, keys,
 * auto-hiding controls, the loading note (while a film loads, and while the
 * plug-in waits for more of it to arrive) and the error note, and `VelmoPlayer`,
 * through which the other views start playback. The plug-in fetches the
 * engine's "play" URL itself. Every load first goes through the pre-roll
 * (vlc_adv.js). Page script thread only; the plug-in's events arrive there.
 *
 * Without a working plug-in (no `version`) the popup stays hidden and
 * `VelmoPlayer` is never defined, so every play action does nothing. */

var VLC_HOVER_MS = 2000;

var vlc = {
    node: null,
    plugin: false,
    fullscreen: false,
    movie: false,
    visible: false,
    waiting: null,          // {movie, play} until the first "MediaPlayerPlaying" of a load
    hover_lock: false,
    hover_timer: 0,
    hover_enabled: false,
    volume_slider: null,
    select_audio: null,
    select_subtitle: null,
    popups: {},
    parts: {},

    init: function (node) {
        if (!node)
            return;
        vlc.node = node;
        vlc.findParts();
        vlc.bindControls();
        vlc.fullscreen = false;
        vlc.movie = false;
        var object = document.getElementById("fbvlc");
        vlc.plugin = object && object.version !== undefined && object.version !== null ? object : false;
        vlc.hide();
        if (!vlc.plugin)
            return;

        vlc.volume_slider = new cSlider(vlc.parts.volume[0]);
        vlc.volume_slider.onchange = function (value) { vlc.setVolume(value); };
        vlc.select_audio.change(function () { vlc.plugin.audio.track = Number($(this).val()); });
        vlc.select_subtitle.change(function () { vlc.plugin.subtitle.track = Number($(this).val()); });
        vlc.setVolume(0.25);
        vlc.volume_slider.set(0.25);
        if (window.localStorage.getItem("vlcDeinterlace") !== null)
            vlc.plugin.video.deinterlace.enable("blend");
        else
            vlc.plugin.video.deinterlace.disable();

        window.VelmoPlayer = window.VelmoPlayer || {};
        window.VelmoPlayer.play = function (url) { vlc.velmoPlay(url); };

        vlc.plugin.addEventListener("MediaPlayerTimeChanged", function () { vlc.timechange(); }, false);
        vlc.plugin.addEventListener("MediaPlayerPlaying", function () { vlc.onPlaying(); }, false);
        vlc.plugin.addEventListener("MediaPlayerPaused", function () { vlc.updatePlayButton(); }, false);
        vlc.plugin.addEventListener("MediaPlayerEncounteredError", function () { vlc.onError(); }, false);
        vlc.plugin.addEventListener("MediaPlayerBuffering", function (percent) { vlc.onBuffering(percent); }, false);

        vlc.hover_init();
        if (vlc.adv_init)
            vlc.adv_init();
        logInfo("VLC plugin " + vlc.pluginVersion());
    },

    pluginVersion: function () {
        var version = vlc.plugin.version;
        return typeof version === "function" ? version.call(vlc.plugin) : version;
    },

    findParts: function () {
        var node = $(vlc.node);
        var find = function (name) { return node.find("." + name); };
        vlc.parts = {
            title: find("vlc_title"), controls: find("vlc_controls"), progress: find("vlc_progress"),
            progressLine: find("vlc_progress_line"), exit: find("vlc_exit"), full: find("vlc_full"),
            play: find("vlc_play"), volume: find("vlc_volume"), mute: find("vlc_mute"), time: find("vlc_time"),
            timeCurrent: find("vlc_time_current"), timeFull: find("vlc_time_full")
        };
        vlc.select_audio = find("vlc_audio");
        vlc.select_subtitle = find("vlc_subtitle");
        vlc.popups = { error: find("vlc_error"), loading: find("vlc_loading") };
    },

    bindControls: function () {
        var parts = vlc.parts;
        parts.play.click(function () { if (vlc.plugin) vlc.plugin.playlist.togglePause(); return false; });
        parts.mute.click(function () { vlc.toggleMute(); return false; });
        parts.full.click(function () { vlc.full(!vlc.fullscreen); return false; });
        parts.exit.click(function () { vlc.exit(); return false; });
        parts.progress.click(function (event) { vlc.seek(event); return false; });
        $(document).keydown(function (event) { return vlc.onKey(event); });
    },

    show: function () {
        $("#vlc-popup").removeClass("hidden");
        vlc.visible = true;
    },

    hide: function () {
        $("#vlc-popup").addClass("hidden");
        vlc.visible = false;
    },

    velmoPlay: function (url) {
        vlc.show();
        vlc.play({ src: url });
    },

    play: function (movie, skipAdvert) {
        vlc.load(movie, true, skipAdvert);
    },

    load: function (movie, play, skipAdvert) {
        if (!vlc.plugin)
            return;
        if (!skipAdvert && vlc.advert && vlc.advert(movie))
            return;
        vlc.popups.loading.show();
        vlc.hide_error();
        vlc.parts.timeFull.text("00:00:00");
        vlc.parts.progressLine.css("width", "0%");
        vlc.parts.timeCurrent.text("00:00:00");
        vlc.movie = movie;
        vlc.parts.title.text("Loading").hide();
        vlc.select_update(vlc.select_audio, null);
        vlc.select_update(vlc.select_subtitle, null);
        vlc.hover_stop();
        vlc.waiting = { movie: movie, play: play };
        vlc.plugin.play(movie.src);
    },

    onPlaying: function () {
        vlc.updatePlayButton();
        var waiting = vlc.waiting;
        if (!waiting)
            return;
        vlc.waiting = null;
        vlc.popups.loading.hide();
        if (!waiting.play)
            vlc.plugin.playlist.togglePause();
        vlc.hover_start();
        vlc._hover_hide();
        vlc.onload(waiting.movie);
    },

    /* The plug-in waits for more of the film to arrive (below 100) or plays
     * on (100): the loading note shows meanwhile. A load shows its own note
     * until it plays. */
    onBuffering: function (percent) {
        if (vlc.waiting)
            return;
        if (Number(percent) < 100)
            vlc.popups.loading.show();
        else
            vlc.popups.loading.hide();
        vlc.updatePlayButton();
    },

    onload: function (movie) {
        var length = Number(movie.length || vlc.plugin.input.length) || 0;
        var description = vlc.plugin.mediaDescription;
        var title = movie.title || (description && description.title) || "";
        var name = withoutBidiControls(vlc.movieName(String(title)));
        movie.length = length;
        movie.time = time2time(length);
        movie.title = name;
        vlc.movie = movie;
        if (name)
            vlc.parts.title.text(name).show();
        else
            vlc.parts.title.text("Untitled").hide();
        vlc.select_update(vlc.select_audio, vlc.plugin.audio);
        vlc.select_update(vlc.select_subtitle, vlc.plugin.subtitle);
        if (length > 0) {
            vlc.parts.timeFull.text(movie.time);
            vlc.parts.time.show();
            vlc.timechange();
        } else {
            vlc.parts.time.hide();
        }
    },

    /* The name a title stands for: a play URL's "dn" value (decoded; the
     * page encodes it), otherwise the title itself. */
    movieName: function (title) {
        var at = title.indexOf("&dn=");
        if (at < 0)
            return title;
        var name = title.substring(at + 4);
        var end = name.indexOf("&");
        if (end >= 0)
            name = name.substring(0, end);
        try {
            return decodeURIComponent(name);
        } catch (e) {
            return name;
        }
    },

    select_update: function (select, tracks) {
        var label = $(previousSibling(select[0]));
        select.empty();
        var count = tracks ? Number(tracks.count) : 0;
        if (!(count > 1)) {
            select.hide();
            label.hide();
            return;
        }
        for (var i = 0; i < count; i++) {
            var text = String(tracks.description(i));
            var option = $("<option>").text(text).attr({ title: text, value: i });
            if (i === Number(tracks.track))
                option.attr("selected", "selected");
            select.append(option);
        }
        select.show();
        label.show();
    },

    timechange: function () {
        var input = vlc.plugin.input;
        var time = Number(input.time) || 0;
        var p = Number(input.position) || (vlc.movie && vlc.movie.length ? time / vlc.movie.length : 0) || 0;
        vlc.parts.progressLine.css("width", Math.round(p * 10000) / 100 + "%");
        vlc.parts.timeCurrent.text(time2time(time));
    },

    seek: function (event) {
        if (!vlc.plugin)
            return;
        var bar = vlc.parts.progress;
        var width = bar.width();
        if (!(width > 0))
            return;
        var x = event.pageX - bar.offset().left;
        vlc.plugin.input.position = Math.round(10000 * x / width) / 10000;
        vlc.timechange();
    },

    setVolume: function (value) {
        vlc.plugin.audio.volume = Math.round(value * 200);
    },

    toggleMute: function () {
        if (!vlc.plugin)
            return;
        vlc.plugin.audio.mute = !vlc.plugin.audio.mute;
        vlc.parts.mute.toggleClass("muted", !!vlc.plugin.audio.mute);
    },

    updatePlayButton: function () {
        var playing = !!vlc.plugin.playlist.isPlaying;
        vlc.parts.play.text(playing ? "pause" : "play").toggleClass("played", playing);
    },

    full: function (on) {
        if (on === vlc.fullscreen)
            return;
        var node = vlc.node;
        if (on) {
            if (node.requestFullScreen)
                node.requestFullScreen();
            else if (node.webkitRequestFullScreen)
                node.webkitRequestFullScreen();
        } else {
            if (node.cancelFullScreen)
                node.cancelFullScreen();
            else if (document.webkitCancelFullScreen)
                document.webkitCancelFullScreen();
        }
        $(node).toggleClass("fullscreen", on);
        vlc.fullscreen = on;
    },

    exit: function () {
        vlc.hide_error();
        vlc.full(false);
        vlc.hide();
        vlc.waiting = null;
        if (vlc.adv_cancel)
            vlc.adv_cancel();
        if (vlc.plugin)
            vlc.plugin.stop();
    },

    onKey: function (event) {
        if (!vlc.visible || !vlc.plugin)
            return true;
        if (event.which === 32) {
            vlc.plugin.playlist.togglePause();
            return false;
        }
        if (event.which === 27) {
            if (vlc.fullscreen)
                vlc.full(false);
            else
                vlc.exit();
            return false;
        }
        return true;
    },

    onError: function () {
        vlc.popups.loading.hide();
        vlc.popups.error.show();
        vlc.hover_stop();
        // A file that is not media may be reported playing before it fails.
        vlc.updatePlayButton();
    },

    hide_error: function () {
        vlc.popups.error.hide();
        vlc.hover_start();
        vlc._hover_hide();
    },

    // ------------------------------------------------ auto-hiding controls

    hover_init: function () {
        $(vlc.node).mousemove(function () { vlc.hover_show(); });
        vlc.parts.controls
            .mouseenter(function () { vlc.hover_lock = true; vlc.hover_clear(); })
            .mouseleave(function () { vlc.hover_lock = false; vlc.hover_show(); });
        vlc.hover_stop();
    },

    hover_clear: function () {
        if (vlc.hover_timer)
            clearTimeout(vlc.hover_timer);
        vlc.hover_timer = 0;
    },

    /* Shows the title bar and the controls; they hide again after a while
     * without mouse movement, unless the pointer rests on the controls. */
    hover_show: function () {
        $(vlc.node).removeClass("standby");
        vlc.hover_clear();
        if (vlc.hover_enabled && !vlc.hover_lock)
            vlc.hover_timer = setTimeout(function () {
                vlc.hover_timer = 0;
                vlc._hover_hide();
            }, VLC_HOVER_MS);
    },

    _hover_hide: function () {
        vlc.hover_clear();
        $(vlc.node).addClass("standby");
    },

    hover_stop: function () {
        vlc.hover_enabled = false;
        vlc.hover_clear();
        $(vlc.node).removeClass("standby");
    },

    hover_start: function () {
        vlc.hover_enabled = true;
    }
};

document.addEventListener("DOMContentLoaded", function () {
    vlc.init(document.getElementById("vlcplayer"));
}, false);
