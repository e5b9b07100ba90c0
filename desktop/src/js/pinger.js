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

/* A registry may ask for any interval; the page never reports more often
 * than this (seconds). */
cPinger.MIN_INTERVAL = 60;

/* The ping address with a cache-defeating time stamp. */
cPinger.pingAddress = function (url, now) {
    return url + (url.indexOf("?") >= 0 ? "&" : "?") + "tm=" + now;
};

/* The pinger's entry of a registry answer as {interval, url} with the
 * interval clamped to MIN_INTERVAL, or null when the answer has no pinger
 * entry with a positive whole interval and an address. */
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
        if (location === "")
            return null;
        return { interval: Math.max(interval, cPinger.MIN_INTERVAL), url: location };
    }
    return null;
};

cPinger.prototype.registry_load = function () {
    var pinger = this;
    var request = new XMLHttpRequest();
    request.onreadystatechange = function () {
        if (request.readyState !== 4)
            return;
        if (request.status !== 200) {
            console.log("pinger > registry_load error " + request.status);
            return;
        }
        var data = null;
        try {
            data = JSON.parse(request.responseText);
        } catch (e) {
            data = null;
        }
        var entry = cPinger.readRegistry(data);
        if (!entry) {
            console.log("pinger > incorrect registry data " + request.responseText);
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
