/* The video pre-roll: before every film the user starts, the player plays
 * an advertisement of the outside network (a `velmoBanner` with the video
 * parameters), with a skip button that unlocks after a countdown, and
 * reports the advertisement's progress back to the network. Its members are
 * copied into the player object `vlc` (where it has no member of the same
 * name), so `this` below is the player. Page script thread only. */

var VLC_ADV_SKIP_TEXT = "Пропустить рекламу";

/* The click-through address with its "custom" parameter set to `value`:
 * an existing one is replaced in place, otherwise one is added (with "?"
 * when the address has no query yet). */
function advCustomAddress(address, value) {
    var hash = address.indexOf("#");
    var fragment = hash >= 0 ? address.substring(hash) : "";
    var base = hash >= 0 ? address.substring(0, hash) : address;
    var existing = /([?&])custom=[^&]*/;
    if (existing.test(base))
        return base.replace(existing, "$1custom=" + value) + fragment;
    return base + (base.indexOf("?") >= 0 ? "&" : "?") + "custom=" + value + fragment;
}

var vlcadv = {
    adv_skip: false,
    adv_delay: 10,
    adv_debug: false,
    adv_params: { sz: "video", bn: "300" },
    adv_stage: null,
    adv_link: null,
    adv_button: null,
    adv_banner: null,
    adv_movie: null,
    adv_timers: [],
    adv_countdown: 0,
    adv_listening: false,
    adv_handlers: null,

    adv_init: function () {
        var player = this;
        this.adv_skip = false;
        this.adv_delay = 10;
        this.adv_params = { sz: "video", bn: "300" };
        this.adv_stage = $("<div class='advrt'></div>").hide();
        this.adv_link = $("<a class='advrt_link' target='_blank'></a>");
        this.adv_button = $("<button type='button' class='advrt_skip' disabled></button>").text(VLC_ADV_SKIP_TEXT);
        this.adv_stage.append(this.adv_link, this.adv_button).appendTo(this.node);
        // The player's controls stay hidden under the advertisement.
        this.adv_stage.mousemove(function () { return false; });
        this.adv_button.click(function () { player.adv_abort(); return false; });
        this.adv_link.click(function () { player.adv_click(); return true; });
        this.adv_handlers = {
            MediaPlayerPlaying: function () { player.adv_play(); },
            MediaPlayerStopped: function () { player.adv_done(); },
            MediaPlayerEndReached: function () { player.adv_done(); },
            // An advertisement that cannot play must not hold the film back.
            MediaPlayerEncounteredError: function () { player.adv_done(); }
        };
    },

    /* Takes the movie for the pre-roll (true) or lets it play at once. */
    advert: function (movie) {
        if (this.adv_skip || !this.adv_stage)
            return false;
        this.adv_stop();
        this.adv_movie = movie;
        this.adv_lock(true, 0, "Loading commercial");
        this.adv_link.removeAttr("href");
        this._hover_hide();
        this.adv_load();
        return true;
    },

    adv_load: function () {
        var player = this;
        var banner = new velmoBanner(this.adv_params);
        this.adv_banner = banner;
        banner.onload(function () {
            if (player.adv_banner !== banner)
                return;
            var video = banner.getVideoParams();
            if (banner.is_empty() || !video.film)
                player.adv_done();
            else
                player.adv_onload(video.film, video.href);
        }).onfail(function () {
            if (player.adv_banner === banner)
                player.adv_done();
        });
    },

    adv_onload: function (film, href) {
        this.adv_lock(true, this.adv_delay);
        this.adv_listen(true);
        if (href)
            this.adv_link.attr("href", href);
        this.adv_started = false;
        this.plugin.play(film);
    },

    /* The advertisement started: its stages 0 to 4 are reported at each
     * quarter of its length. */
    adv_play: function () {
        if (this.adv_started || !this.adv_banner)
            return;
        this.adv_started = true;
        var banner = this.adv_banner;
        var quarter = Math.floor((Number(this.plugin.input.length) || 0) / 4);
        banner.trackStage(0);
        for (var i = 1; i <= 4; i++)
            this.adv_timers.push(setTimeout(this.adv_stageReport(banner, i), i * quarter));
    },

    adv_stageReport: function (banner, stage) {
        return function () { banner.trackStage(stage); };
    },

    adv_abort: function () {
        if (this.adv_banner)
            this.adv_banner.trackStage(9);
        return this.adv_done();
    },

    adv_click: function () {
        var href = this.adv_link.attr("href");
        if (href && this.adv_banner) {
            var seconds = Math.ceil((Number(this.plugin.input.time) || 0) / 1000);
            var value = encodeURIComponent(String(this.adv_banner.getCompanyId()) + "_" + seconds);
            this.adv_link.attr("href", advCustomAddress(href, value));
        }
        // The link itself opens (the shell hands it to the system browser).
        return this.adv_done();
    },

    /* Ends the pre-roll and plays the film that waited for it. */
    adv_done: function () {
        var movie = this.adv_movie;
        if (!movie)
            return true;
        this.adv_stop();
        this.play(movie, true);
        return true;
    },

    /* Ends the pre-roll without playing the film (the player was closed). */
    adv_cancel: function () {
        this.adv_stop();
    },

    adv_stop: function () {
        this.adv_movie = null;
        this.adv_lock(false);
        this.adv_listen(false);
        while (this.adv_timers.length)
            clearTimeout(this.adv_timers.pop());
        if (this.adv_banner)
            this.adv_banner.dispose();
    },

    adv_listen: function (on) {
        if (on === this.adv_listening || !this.plugin)
            return;
        for (var name in this.adv_handlers)
            if (this.adv_handlers.hasOwnProperty(name)) {
                if (on)
                    this.plugin.addEventListener(name, this.adv_handlers[name], false);
                else
                    this.plugin.removeEventListener(name, this.adv_handlers[name], false);
            }
        this.adv_listening = on;
    },

    /* Shows (or hides) the stage with its button disabled; with a wait the
     * button counts the whole seconds down and then offers the skip. */
    adv_lock: function (on, wait, text) {
        var button = this.adv_button;
        if (!button)
            return;
        text = text || VLC_ADV_SKIP_TEXT;
        if (this.adv_countdown)
            clearInterval(this.adv_countdown);
        this.adv_countdown = 0;
        button.text(text).prop("disabled", true);
        this.adv_stage.toggle(!!on);
        if (!(on && wait > 0))
            return;
        var player = this;
        var left = wait * 1000;
        var tick = function () {
            left -= 1000;
            if (left > 0) {
                button.text(String(Math.floor(left / 1000)));
                return;
            }
            clearInterval(player.adv_countdown);
            player.adv_countdown = 0;
            button.text(text).prop("disabled", false);
        };
        tick();
        this.adv_countdown = setInterval(tick, 1000);
    }
};

(function () {
    for (var name in vlcadv)
        if (vlcadv.hasOwnProperty(name) && !(name in vlc))
            vlc[name] = vlcadv[name];
})();
