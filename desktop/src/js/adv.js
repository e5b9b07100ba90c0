/* Banners of the outside advertising network (host in velmoServices): a
 * `velmoBanner` asks the network for a description, reads it as XML, and
 * shows or hands out the media it names. The bottom banner above the header
 * is renewed at every change of tab.
 *
 * Everything the network sends is data. Its descriptions are fetched as
 * text (bounded in size and time) and parsed as XML apart from the page:
 * never loaded as a document, so no script or navigation of theirs runs,
 * whatever type they claim. Addresses are used only when they are http or
 * https, and nodes are built through the DOM, never from the network's text
 * as markup. Page script thread only. */

var BANNER_FAIL_MS = 5000;

/* A description is a few hundred bytes; a longer answer is not one. */
var BANNER_MAX_BYTES = 256 * 1024;

var bannerDefaults = { sz: "test_velmo3", target: "top", bt: "54", pz: "0" };

var bannerCountingFields = ["ar_ntype", "ar_bid", "ar_sid", "ar_bt", "ar_ad", "ar_nid", "ar_rnd", "ar_sliceid"];

/* The trimmed address when it is an http or https URL, otherwise "". */
function bannerHttpAddress(value) {
    if (typeof value !== "string")
        return "";
    var address = value.replace(/^\s+|\s+$/g, "");
    return /^https?:\/\/[^\s]+$/i.test(address) ? address : "";
}

/* A field of the network's item as the text it sends in a counting
 * request: numbers and texts as they are, anything else 0. */
function bannerCountingValue(value) {
    return typeof value === "number" || typeof value === "string" ? String(value) : "0";
}

function bannerList(value) {
    return Object.prototype.toString.call(value) === "[object Array]" ? value : [value];
}

function velmoBanner(params) {
    this.ready = false;
    this.params = params || {};
    this._json_item = null;
    this._json_root = null;
    this._media = {};
    this._pixel = [];
    this._onload = [];
    this._onfail = [];
    this._failTimer = 0;
    this._stages = [false, false, false, false, false, false, false, false, false, false];
    this._node = null;
    this._shown = null;
    this._waiting = null;   // "description" or "content" while an answer is awaited
    this._xhr = null;
    this.load();
}

velmoBanner.prototype.param = function (key) {
    if (this.params.hasOwnProperty(key))
        return this.params[key];
    return bannerDefaults.hasOwnProperty(key) ? bannerDefaults[key] : "";
};

velmoBanner.prototype.descriptionAddress = function () {
    return velmoServices.adNetwork + "/cgi-bin/erle.cgi?sid=" + (this.params.sid || velmoServices.siteId) +
        "&sz=" + this.param("sz") + "&bn=" + this.param("bn") + "&target=" + this.param("target") +
        "&bt=" + this.param("bt") + "&pz=" + this.param("pz") + "&rnd=" + new Date().getTime();
};

velmoBanner.prototype.load = function () {
    var url = this.descriptionAddress();
    console.log("Adv load: " + url);
    this._request("description", url);
};

velmoBanner.prototype.reload = function () {
    this.ready = false;
    this._json_item = null;
    this._json_root = null;
    this._media = {};
    this._pixel = [];
    this._node = null;
    this._stages = [false, false, false, false, false, false, false, false, false, false];
    this.load();
};

/* Fetches an answer of the network; either answer is bounded in time and
 * size, so a lost, slow or endless one fails instead of leaving its callers
 * waiting. */
velmoBanner.prototype._request = function (what, url) {
    var banner = this;
    this._cancelRequest();
    this._waiting = what;
    this._failTimer = setTimeout(function () {
        banner._failTimer = 0;
        banner._cancelRequest();
        banner._fail("request_iframe killed by timeout", "5s");
    }, BANNER_FAIL_MS);
    var request = new XMLHttpRequest();
    this._xhr = request;
    var tooLarge = function () {
        banner._cancelRequest();
        banner._fail("description too large", url);
    };
    request.onreadystatechange = function () {
        if (banner._xhr !== request)
            return;
        if (request.readyState === 2 && Number(request.getResponseHeader("Content-Length")) > BANNER_MAX_BYTES)
            tooLarge();
        else if (request.readyState === 3 && request.responseText.length > BANNER_MAX_BYTES)
            tooLarge();
        else if (request.readyState === 4)
            banner._answered(what, request);
    };
    request.onprogress = function (event) {
        if (banner._xhr === request && event.loaded > BANNER_MAX_BYTES)
            tooLarge();
    };
    request.open("GET", url, true);
    request.send(null);
};

/* Ends the pending request and its fail timer without a word. */
velmoBanner.prototype._cancelRequest = function () {
    this._stopTimer();
    this._waiting = null;
    var request = this._xhr;
    this._xhr = null;
    if (request) {
        request.onreadystatechange = null;
        request.onprogress = null;
        request.abort();
    }
};

velmoBanner.prototype._stopTimer = function () {
    if (this._failTimer)
        clearTimeout(this._failTimer);
    this._failTimer = 0;
};

/* The answer's text parsed as an XML document apart from the page (a
 * parsed document runs no script and loads nothing), or null when it is
 * no well-formed XML or not an answer at all. */
function bannerDocument(request) {
    if (request.status !== 200 || request.responseText.length > BANNER_MAX_BYTES)
        return null;
    var doc = null;
    try {
        doc = new DOMParser().parseFromString(request.responseText, "text/xml");
    } catch (e) {
        return null;
    }
    if (!doc || !doc.documentElement || doc.getElementsByTagName("parsererror").length > 0)
        return null;
    return doc;
}

velmoBanner.prototype._answered = function (what, request) {
    this._stopTimer();
    this._waiting = null;
    this._xhr = null;
    var doc = bannerDocument(request);
    var data = xml2json(doc);
    var item = data.multibanner && typeof data.multibanner === "object" ? bannerList(data.multibanner.item)[0] : null;
    // Only the first answer may point on to a second one.
    if (what === "description" && item && typeof item === "object") {
        this._json_item = item;
        var content = bannerHttpAddress(String(item.ar_comppath || "") + String(item.ar_name || ""));
        if (content) {
            this._request("content", content);
            return;
        }
    } else if (data.root && typeof data.root === "object") {
        this._json_root = data.root;
        this._extend();
        this.ready = true;
        this._run(this._onload);
        return;
    }
    this._fail(doc ? "no description" : "no XML answer (status " + request.status + ")", data);
};

velmoBanner.prototype._fail = function (what, data) {
    console.log("request_iframe_fail:", what, data);
    this._run(this._onfail);
};

velmoBanner.prototype._run = function (queue) {
    var callbacks = queue.slice();
    for (var i = 0; i < callbacks.length; i++)
        callbacks[i].call(this);
};

function bannerQueue(queue, callback) {
    for (var i = 0; i < queue.length; i++)
        if (queue[i] === callback)
            return;
    queue.push(callback);
}

velmoBanner.prototype.onload = function (callback) {
    bannerQueue(this._onload, callback);
    return this;
};

velmoBanner.prototype.onfail = function (callback) {
    bannerQueue(this._onfail, callback);
    return this;
};

/* Media by type and the counting pixels of the description's root. */
velmoBanner.prototype._extend = function () {
    var root = this._json_root;
    var zero = this._json_item && typeof this._json_item.ar_zero_comppath === "string" ? this._json_item.ar_zero_comppath : "";
    this._media = {};
    this._pixel = [];
    for (var name in root) {
        if (!root.hasOwnProperty(name))
            continue;
        var values = bannerList(root[name]);
        var i;
        if (name.indexOf("pixelCounter") >= 0) {
            for (i = 0; i < values.length; i++) {
                var pixel = bannerHttpAddress(values[i]);
                if (pixel)
                    this._pixel.push(pixel);
            }
        } else if (name.indexOf("content_") >= 0) {
            var type = name.substring(name.indexOf("content_") + "content_".length);
            for (i = 0; i < values.length && !this._media[type]; i++) {
                var content = values[i];
                if (!content || typeof content !== "object")
                    continue;
                var address = typeof content.locationUrl === "string" && content.locationUrl !== ""
                    ? content.locationUrl
                    : (typeof content.localUrl === "string" && content.localUrl !== "" ? zero + content.localUrl : "");
                address = bannerHttpAddress(address);
                if (address)
                    this._media[type] = address;
            }
        } else {
            console.log("Banner root > " + name, root[name]);
        }
    }
};

velmoBanner.prototype.is_empty = function () {
    for (var type in this._media)
        if (this._media.hasOwnProperty(type) && this._media[type])
            return false;
    return true;
};

velmoBanner.prototype.clickAddress = function () {
    return this._json_item ? bannerHttpAddress(this._json_item.ar_cgihref) : "";
};

velmoBanner.prototype.getVideoParams = function () {
    return { film: this._media.video || this._media.flv || "", href: this.clickAddress(), pixels: this._pixel.slice() };
};

velmoBanner.prototype.getCompanyId = function () {
    return this._json_item ? this._json_item.ar_adid : undefined;
};

/* Reports a stage (0 to 9) of the advertisement once, as an image request. */
velmoBanner.prototype.trackStage = function (stage) {
    var banner = this;
    if (!this.ready) {
        this.onload(function () { banner.trackStage(stage); });
        return;
    }
    if (typeof stage !== "number" || stage % 1 !== 0 || stage < 0 || stage > 9 || this._stages[stage])
        return;
    this._stages[stage] = true;
    var item = this._json_item || {};
    var names = ["ntype", "bid", "sid", "bt", "ad", "nid", "rnd", "sliceid"];
    var query = [];
    for (var i = 0; i < names.length; i++)
        query.push(names[i] + "=" + encodeURIComponent(bannerCountingValue(item[bannerCountingFields[i]])));
    query.push("type=" + stage);
    new Image().src = velmoServices.adNetwork + "/cgi-bin/event.cgi?" + query.join("&");
};

velmoBanner.prototype.append = function (container) {
    var banner = this;
    if (!this.ready) {
        this.onload(this._appendCallback(container));
        return this;
    }
    var target = typeof container === "string" ? document.getElementById(container) : container;
    if (!target || !target.parentNode) {
        console.log("Banner append > container not found");
        return this;
    }
    if (this._shown && this._shown.parentNode)
        this._shown.parentNode.removeChild(this._shown);
    this._shown = this.getNode();
    target.insertBefore(this._shown, target.firstChild);
    $(window).trigger("resize");
    return this;
};

/* One queued append per container, so waiting twice shows one banner. */
velmoBanner.prototype._appendCallback = function (container) {
    this._appendCallbacks = this._appendCallbacks || [];
    for (var i = 0; i < this._appendCallbacks.length; i++)
        if (this._appendCallbacks[i].container === container)
            return this._appendCallbacks[i].callback;
    var banner = this;
    var callback = function () { banner.append(container); };
    this._appendCallbacks.push({ container: container, callback: callback });
    return callback;
};

velmoBanner.prototype.getNode = function () {
    if (this._node)
        return this._node;
    var node = document.createElement("div");
    node.className = "abver-banner";
    if (this.params.w)
        node.style.width = this.params.w;
    if (this.params.h)
        node.style.height = this.params.h;
    for (var i = 0; i < this._pixel.length; i++) {
        var pixel = document.createElement("img");
        pixel.className = "abver-pixel";
        pixel.width = 1;
        pixel.height = 1;
        pixel.src = this._pixel[i];
        node.appendChild(pixel);
    }
    if (this._media.image)
        node.appendChild(this._imageNode());
    else if (this._media.swf)
        node.appendChild(this._flashNode());
    else
        node.appendChild(document.createTextNode(this._media.flv ? "#Banner flv node"
            : this._media.video ? "#Banner video node" : "#Banner node"));
    this._node = node;
    return node;
};

velmoBanner.prototype._imageNode = function () {
    var link = document.createElement("a");
    link.target = "_blank";
    var href = this.clickAddress();
    if (href)
        link.href = href;
    var image = document.createElement("img");
    image.src = this._media.image;
    link.appendChild(image);
    return link;
};

/* The Flash banner gets its click-through and the item's fields through
 * FlashVars, and no access to the page's script. */
velmoBanner.prototype._flashNode = function () {
    var object = document.createElement("object");
    object.type = "application/x-shockwave-flash";
    object.width = "100%";
    object.height = "100%";
    object.data = this._media.swf;
    var vars = ["link1=" + encodeURIComponent(this.clickAddress())];
    var item = this._json_item || {};
    for (var name in item)
        if (item.hasOwnProperty(name) && typeof item[name] === "string")
            vars.push(name + "=" + encodeURIComponent(item[name]));
    var params = [["movie", this._media.swf], ["wmode", "opaque"], ["quality", "best"], ["play", "true"],
        ["loop", "true"], ["menu", "false"], ["allowscriptaccess", "never"], ["FlashVars", vars.join("&")]];
    for (var i = 0; i < params.length; i++) {
        var param = document.createElement("param");
        param.name = params[i][0];
        param.value = params[i][1];
        object.appendChild(param);
    }
    return object;
};

/* Ends the banner's requests: for banners made for one use (each pre-roll
 * makes one), so that an answer after the end changes nothing. */
velmoBanner.prototype.dispose = function () {
    this._cancelRequest();
    this._onload = [];
    this._onfail = [];
};

// ------------------------------------------------------------ bottom banner

var bottomBanner = null;

/* Made once the page itself has loaded, so that the page's own start
 * comes first. */
window.addEventListener("load", function () {
    bottomBanner = new velmoBanner({ sz: "velmo3", bn: "16", w: "600px", h: "90px" });
    bottomBanner.append("bottom600_90");
    document.addEventListener("velmo:sectionChange", function () { bottomBanner.reload(); }, false);
}, false);
