/* The connection to the engine through the plug-in object "velmo3": it
 * starts the engine (or finds it running) and hands the page the engine's
 * base URL and access token. Runs on the page's script thread. */

var talv = {
    retryDelay: 5000,
    currentState: "wait",
    retryTimer: 0,
    plugin: null,

    state: function (name, note) {
        if (name) {
            this.currentState = name;
            if (note)
                logInfo("Talv state " + name + ": " + note);
        }
        return this.currentState;
    },

    init: function () {
        talv.state("wait");
        var element = document.getElementById("velmo3");
        if (!element) {
            talv.state("error", "object not found");
            return;
        }
        if (!element.getTalvornInfo) {
            talv.state("error", "plugin not found");
            return;
        }
        element.getTalvornInfo(function (info) {
            talv.onready(element, info);
        });
    },

    onready: function (element, info) {
        if (info && info.error) {
            talv.onerror(info.error);
            return;
        }
        talv.state("running");
        talv.plugin = element;
        url_toXML = info.address;
        auth_token = info.auth_token;
        talv.set_default_dir(element.getDefaultDownloadDir());
        // The token stays out of the log: the log box is visible to anyone
        // at the screen and the token guards the whole engine.
        logInfo("Talv Plugin > ver:" + element.version() + " address:" + url_toXML);
    },

    onerror: function (code) {
        talv.state("error", code);
        url_toXML = undefined;
        auth_token = undefined;
        if (talv.retryTimer)
            clearTimeout(talv.retryTimer);
        talv.retryTimer = setTimeout(function () {
            talv.retryTimer = 0;
            talv.init();
        }, talv.retryDelay);
    },

    /* The first start (no `first_start` in local storage) points the engine
     * at the plug-in's default download folder, once. A plug-in that knows
     * no folder leaves the step for a later start. */
    set_default_dir: function (folder) {
        if (window.localStorage.getItem("first_start"))
            return;
        if (!folder)
            return;
        // Not waited for: the engine answers once the folder's probe and the
        // settings file's save are done on its disk thread, which may hang.
        $.ajax({
            url: url_toXML + "/settings/set?name=DownloadDirectory&value=" + encodeURIComponent(folder) +
                "&auth_token=" + auth_token
        });
        window.localStorage.setItem("first_start", "1");
    }
};

document.addEventListener("DOMContentLoaded", talv.init, false);
