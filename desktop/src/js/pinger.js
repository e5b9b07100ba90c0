/* The presence pinger: asks the registry once where the presence service
 * is and how often to report, then requests that address as an image at
 * that interval for as long as the page lives. Nothing is read back from a
 * ping. Page script thread only. */

function cPinger(registryBase) {
    this.registryBase = registryBase;
    this.image = new Image();
    this.image.onload = this.image.onerror = this.image.onabort = function () {};
    this.timer = 0;
    this.interval = 0;
    this.url = "";
    this.registry_load();
}

/* The page follows the registry's interval, but never reports more often
 * than this (seconds). */
cPinger.MIN_INTERVAL = 10;

/* The registry's answer is a few hundred bytes: a longer one is refused
 * before it is read, and a console line quotes at most LOG_PREFIX
 * characters of what came. */
cPinger.MAX_ANSWER_BYTES = 64 * 1024;
cPinger.LOG_PREFIX = 200;

cPinger.logPrefix = function (text) {
    text = String(text);
    return text.length > cPinger.LOG_PREFIX ? text.substring(0, cPinger.LOG_PREFIX) + "…" : text;
};

/* The ping address with a cache-defeating time stamp. */
cPinger.pingAddress = function (url, now) {
    return url + (url.indexOf("?") >= 0 ? "&" : "?") + "tm=" + now;
};

/* The pinger's entry of a registry answer as {interval, url} with the
 * interval raised to MIN_INTERVAL, or null when the answer has no pinger
 * entry with a positive whole interval and an http or https address. */
cPinger.readRegistry = function (data) {
    var services = data && data.services;
    if (Object.prototype.toString.call(services) !== "[object Array]")
        return null;
    for (var i = 0; i < services.length; i++) {
        var entry = services[i];
        if (!entry || entry.type !== "pinger")
            continue;
        var interval = parseInt(entry.pingInterval, 10);
        var versions = entry.apiVersions;
        var location = versions && versions[0] && versions[0].location;
        if (!(interval > 0) || typeof location !== "string")
            return null;
        location = location.replace(/^\s+|\s+$/g, "");
        // Only a web address is pinged, as with every address from outside.
        if (!/^https?:\/\/[^\s]+$/i.test(location))
            return null;
        return { interval: Math.max(interval, cPinger.MIN_INTERVAL), url: location };
    }
    return null;
};

cPinger.prototype.registry_load = function () {
    var pinger = this;
    var request = new XMLHttpRequest();
    var refused = false;
    // Stops reading at the bound: by the announced length, or by what came.
    var refuse = function (size) {
        refused = true;
        request.onreadystatechange = null;
        request.onprogress = null;
        request.abort();
        console.log("pinger > registry answer too large: " + size + " bytes or more");
    };
    request.onprogress = function (event) {
        if (!refused && event.loaded > cPinger.MAX_ANSWER_BYTES)
            refuse(event.loaded);
    };
    request.onreadystatechange = function () {
        if (refused)
            return;
        if (request.readyState === 2) {
            var announced = Number(request.getResponseHeader("Content-Length"));
            if (announced > cPinger.MAX_ANSWER_BYTES)
                refuse(announced);
            return;
        }
        if (request.readyState === 3) {
            if (request.responseText.length > cPinger.MAX_ANSWER_BYTES)
                refuse(request.responseText.length);
            return;
        }
        if (request.readyState !== 4)
            return;
        if (request.status !== 200) {
            console.log("pinger > registry_load error " + request.status);
            return;
        }
        var text = request.responseText;
        if (text.length > cPinger.MAX_ANSWER_BYTES) {
            refuse(text.length);
            return;
        }
        var data = null;
        try {
            data = JSON.parse(text);
        } catch (e) {
            data = null;
        }
        var entry = cPinger.readRegistry(data);
        if (!entry) {
            console.log("pinger > incorrect registry data " + cPinger.logPrefix(text));
            return;
        }
        pinger.interval = entry.interval;
        pinger.url = entry.url;
        pinger.start();
    };
    request.open("GET", this.registryBase + "/registry/2/whereami.json", true);
    request.send(null);
};

cPinger.prototype.start = function () {
    var pinger = this;
    this.stop();
    this.timer = setInterval(function () { pinger.ping(pinger.url); }, this.interval * 1000);
    this.ping(this.url);
};

cPinger.prototype.stop = function () {
    if (this.timer)
        clearInterval(this.timer);
    this.timer = 0;
};

cPinger.prototype.ping = function (url) {
    this.image.src = cPinger.pingAddress(url, new Date().getTime());
};

var pinger = new cPinger(velmoServices.registry);
